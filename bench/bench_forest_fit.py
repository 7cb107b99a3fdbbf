"""Random forest training: 100 trees of depth 10 on dense float32 rows
(default 1M x 50), ours (histogram and exact split search) against
scikit-learn's RandomForestClassifier (n_jobs=-1) and LightGBM's random-forest
mode (boosting="rf") with the same depth, bootstrap sampling and per-split
feature fraction (sqrt of the feature count). Prints times, held-out
accuracy, the ratios and the core count.

    PYTHONPATH=build/lib .venv/bin/python bench/bench_forest_fit.py
    PYTHONPATH=build/lib .venv/bin/python bench/bench_forest_fit.py --rows 200000 --no-exact

Every fit includes its own data preparation (our presorting or binning,
LightGBM's Dataset construction).
"""
import argparse
import importlib
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--depth", type=int, default=10)
    ap.add_argument("--bins", type=int, default=256)
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--no-exact", action="store_true", help="leave our exact builder out")
    ap.add_argument("--no-sklearn", action="store_true", help="leave scikit-learn out (minutes at 1M rows)")
    a = ap.parse_args()

    import lightgbm as lgb
    from sklearn.ensemble import RandomForestClassifier

    mod = importlib.import_module(a.module)
    cores = os.cpu_count()
    threads = a.threads or cores
    n, f = a.rows, a.features
    mf = max(1, int(math.sqrt(f)))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n + 100_000, f)).astype(np.float32)
    y = (X[:, :5].sum(1) + 0.5 * X[:, 5] * X[:, 6] + rng.normal(size=len(X)) > 0).astype(np.float32)
    Xte, yte = X[n:], y[n:]
    X, y = np.ascontiguousarray(X[:n]), y[:n]
    flat, flat_te = X.ravel(), Xte.ravel()
    print(f"rows {n}, features {f}, trees {a.trees}, depth {a.depth}, features per split {mf}, bins {a.bins}, "
          f"threads {threads} of {cores} cores, module {a.module}")

    def ours(hist):
        cap = mod.model_allocate()
        mod.rfc_fit("classification", a.trees, "gini", a.depth, 1, mf, 1, threads, 42, 0, hist, a.bins, 0, E32, 0, n, f,
                    2, E64, E32, flat, y, EF, cap)
        return cap

    def ours_acc(cap):
        p = mod.rfc_predict(len(Xte), f, threads, E64, E32, flat_te, 0, 2, 0, cap)[0]
        return ((p > 0) == (yte > 0)).mean()

    def lgb_fit():
        params = dict(objective="binary", boosting="rf", bagging_freq=1, bagging_fraction=1.0 - 1.0 / math.e,
                      feature_fraction_bynode=mf / f, max_depth=a.depth, num_leaves=2 ** a.depth, max_bin=a.bins,
                      num_threads=threads, verbose=-1, min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0,
                      feature_pre_filter=False, seed=42)
        return lgb.train(params, lgb.Dataset(X, y, params=params), num_boost_round=a.trees)

    rows = []
    t, cap = timed(lambda: ours(1))
    rows.append(("ours, histogram", t, ours_acc(cap)))
    print(f"  ours, histogram   {t:8.2f} s   held-out accuracy {rows[-1][2]:.4f}", flush=True)
    if not a.no_exact:
        t, cap = timed(lambda: ours(0))
        rows.append(("ours, exact", t, ours_acc(cap)))
        print(f"  ours, exact       {t:8.2f} s   held-out accuracy {rows[-1][2]:.4f}", flush=True)
    t, booster = timed(lgb_fit)
    rows.append(("LightGBM rf", t, ((booster.predict(Xte) > 0.5) == (yte > 0)).mean()))
    print(f"  LightGBM rf       {t:8.2f} s   held-out accuracy {rows[-1][2]:.4f}", flush=True)
    if not a.no_sklearn:
        sk = RandomForestClassifier(n_estimators=a.trees, max_depth=a.depth, max_features=mf, n_jobs=threads,
                                    random_state=0)
        t, _ = timed(lambda: sk.fit(X, y))
        rows.append(("scikit-learn", t, sk.score(Xte, yte)))
        print(f"  scikit-learn      {t:8.2f} s   held-out accuracy {rows[-1][2]:.4f}", flush=True)
    ours_best = min(t for name, t, _ in rows if name.startswith("ours"))
    for name, t, _ in rows:
        if not name.startswith("ours"):
            print(f"  {name} / fastest ours: {t / ours_best:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
