"""One decision tree of depth 8 on dense float32 rows: our exact and histogram
builders against scikit-learn's DecisionTreeClassifier and a single LightGBM
tree of the same depth and bin count (num_boost_round 1), at 1 thread and at
all cores. Prints times, ratios and the core count.

    PYTHONPATH=build/lib .venv/bin/python bench/bench_tree.py            # 1M x 50
    PYTHONPATH=build/lib .venv/bin/python bench/bench_tree.py --rows 200000 --skip-sklearn-1t

Timings include everything a fit does: for our builders presorting and
binning the columns, for LightGBM the Dataset construction (binning), which
is also reported apart.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def best_of(fn, repeat):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--bins", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--skip-sklearn-1t", action="store_true", help="sklearn is single-threaded: run it once")
    ap.add_argument("--no-sklearn", action="store_true", help="leave scikit-learn out (minutes at 1M rows)")
    a = ap.parse_args()

    import importlib

    import lightgbm as lgb
    from sklearn.tree import DecisionTreeClassifier

    mod = importlib.import_module(a.module)
    cores = os.cpu_count()
    rng = np.random.default_rng(0)
    n, f = a.rows, a.features
    X = rng.normal(size=(n, f)).astype(np.float32)
    y = (X[:, :5].sum(1) + 0.5 * X[:, 5] * X[:, 6] + rng.normal(size=n) > 0).astype(np.float32)
    flat = X.ravel()
    print(f"rows {n}, features {f}, depth {a.depth}, bins {a.bins}, cores {cores}, module {a.module}")

    def ours(hist, threads):
        cap = mod.model_allocate()
        mod.dtc_fit("classification", "gini", a.depth, 1, 0, 42, 0, threads, hist, a.bins, 0, 0, n, f, 2, E64, E32,
                    flat, y, EF, cap)
        return cap

    def lgb_fit(threads):
        params = dict(objective="binary", max_depth=a.depth, num_leaves=2 ** a.depth - 1, max_bin=a.bins,
                      learning_rate=1.0, num_threads=threads, verbose=-1, min_data_in_leaf=1,
                      min_sum_hessian_in_leaf=0.0, feature_pre_filter=False, force_col_wise=True)
        t0 = time.perf_counter()
        ds = lgb.Dataset(X, y, params=params)
        ds.construct()
        t1 = time.perf_counter()
        booster = lgb.train(params, ds, num_boost_round=1)
        return t1 - t0, booster

    results = {}
    for threads in (1, cores):
        label = f"{threads} thread" + ("s" if threads > 1 else "")
        t_exact, cap = best_of(lambda: ours(0, threads), a.repeat)
        acc_exact = ((mod.dtc_predict(n, f, E64, E32, flat, threads, 0, 2, cap) > 0) == (y > 0)).mean()
        t_hist, cap = best_of(lambda: ours(1, threads), a.repeat)
        acc_hist = ((mod.dtc_predict(n, f, E64, E32, flat, threads, 0, 2, cap) > 0) == (y > 0)).mean()
        t_lgb, (t_lgb_data, booster) = best_of(lambda: lgb_fit(threads), a.repeat)
        acc_lgb = ((booster.predict(X, raw_score=True) > 0) == (y > 0)).mean()
        results[threads] = (t_exact, t_hist, t_lgb, t_lgb_data)
        print(f"-- {label}")
        print(f"  exact builder      {t_exact:8.3f} s   train accuracy {acc_exact:.4f}")
        print(f"  histogram builder  {t_hist:8.3f} s   train accuracy {acc_hist:.4f}")
        print(f"  LightGBM 1 tree    {t_lgb:8.3f} s   (Dataset construction {t_lgb_data:.3f} s, "
              f"training {t_lgb - t_lgb_data:.3f} s)   train accuracy {acc_lgb:.4f}")
        print(f"  LightGBM / histogram: {t_lgb / t_hist:6.2f}x", flush=True)

    if a.no_sklearn:
        return 0
    sk_repeat = 1 if a.skip_sklearn_1t else a.repeat
    t_sk, sk = best_of(lambda: DecisionTreeClassifier(max_depth=a.depth, random_state=0).fit(X, y), sk_repeat)
    print(f"-- scikit-learn DecisionTreeClassifier (single-threaded) {t_sk:8.3f} s   "
          f"train accuracy {sk.score(X, y):.4f}")
    for threads in (1, cores):
        t_exact = results[threads][0]
        print(f"  sklearn / exact builder at {threads} thread(s): {t_sk / t_exact:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
