"""Batch prediction of a random forest (default 500 trees of depth 8) on
100k rows of dense float32 features, in ns per tree and row, at 1 thread and
at all cores: our plain forest and our compressed forest (rfc_optimize_trees)
against scikit-learn, LightGBM, XGBoost (inplace_predict) and ONNX Runtime on
the same forest converted with skl2onnx.

The peers predict their own forests of the same shape (scikit-learn's forest
is the one converted for ONNX Runtime; LightGBM and XGBoost train
random-forest models of the same tree count and depth), so every engine walks
500 trees of depth 8. Prints the times, the ratio of the fastest peer to our
compressed forest (goal: at least 2) and the core count.

    PYTHONPATH=build/lib .venv/bin/python bench/bench_forest_predict.py
    .venv/bin/python -m pip install onnxruntime     # for the ONNX Runtime row
"""
import argparse
import importlib
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def best_of(fn, repeat):
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--train-rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--module", default="libdravikcore_avx2")
    a = ap.parse_args()

    mod = importlib.import_module(a.module)
    cores = os.cpu_count()
    rng = np.random.default_rng(0)
    n, f, m = a.train_rows, a.features, a.rows
    X = rng.normal(size=(n, f)).astype(np.float32)
    y = (X[:, :5].sum(1) + 0.5 * X[:, 5] * X[:, 6] + rng.normal(size=n) > 0).astype(np.float32)
    Xp = rng.normal(size=(m, f)).astype(np.float32)
    flat = Xp.ravel()
    work = float(a.trees) * m
    print(f"predict {m} rows x {f} features with {a.trees} trees of depth {a.depth}; {cores} cores; module {a.module}")

    cap = mod.model_allocate()
    mod.rfc_fit("classification", a.trees, "gini", a.depth, 1, 7, 1, 0, 42, 0, 1, 256, 0, E32, 0, n, f, 2, E64, E32,
                X.ravel(), y, EF, cap)
    comp = mod.model_allocate()
    arr, size = mod.model_get(cap)
    mod.model_put(np.array(arr[:size]), size, comp)
    cid, _ = mod.rfc_optimize_trees(n, f, X.ravel(), 0, comp, None)

    engines = {}
    engines["ours, plain"] = lambda t: mod.rfc_predict(m, f, t, E64, E32, flat, 1, 2, 0, cap)[0]
    engines["ours, compressed"] = lambda t: mod.rfc_predict(m, f, t, E64, E32, flat, 1, 2, cid, comp)[0]

    from sklearn.ensemble import RandomForestClassifier

    sk = RandomForestClassifier(n_estimators=a.trees, max_depth=a.depth, max_features=7, n_jobs=-1,
                                random_state=0).fit(X, y)

    def sk_pred(t):
        sk.set_params(n_jobs=t)
        return sk.predict_proba(Xp)[:, 1]

    engines["scikit-learn"] = sk_pred
    try:
        import lightgbm as lgb

        params = dict(objective="binary", boosting="rf", bagging_freq=1, bagging_fraction=0.632,
                      feature_fraction_bynode=7 / f, max_depth=a.depth, num_leaves=2 ** a.depth, verbose=-1,
                      min_data_in_leaf=1, seed=1)
        booster = lgb.train(params, lgb.Dataset(X, y), num_boost_round=a.trees)
        engines["LightGBM"] = lambda t: booster.predict(Xp, num_threads=t)
    except ImportError:
        pass
    try:
        import xgboost as xgb

        xm = xgb.XGBRFClassifier(n_estimators=a.trees, max_depth=a.depth, subsample=0.632, colsample_bynode=7 / f,
                                 tree_method="hist", random_state=0).fit(X, y)
        xb = xm.get_booster()

        def xgb_pred(t):
            xb.set_param({"nthread": t})
            return xb.inplace_predict(Xp)

        engines["XGBoost inplace_predict"] = xgb_pred
    except ImportError:
        pass
    try:
        import onnx.helper
        import onnxruntime as ort
        from skl2onnx import to_onnx

        # skl2onnx 1.18 hands scikit-learn 1.5's per-node missing-value flags
        # (booleans) to an integer list attribute: pass them as integers.
        make_attribute = onnx.helper.make_attribute

        def ints_for_bools(key, value, *args, **kw):
            if isinstance(value, (list, tuple, np.ndarray)) and len(value) and isinstance(value[0], (bool, np.bool_)):
                value = [int(v) for v in value]
            return make_attribute(key, value, *args, **kw)

        onnx.helper.make_attribute = ints_for_bools

        onx = to_onnx(sk, X[:1], options={id(sk): {"zipmap": False}}).SerializeToString()
        sessions = {}

        def ort_pred(t):
            if t not in sessions:
                so = ort.SessionOptions()
                so.intra_op_num_threads = t
                so.inter_op_num_threads = 1
                sessions[t] = ort.InferenceSession(onx, so, providers=["CPUExecutionProvider"])
            s = sessions[t]
            return s.run(None, {s.get_inputs()[0].name: Xp})[1][:, 1]

        engines["ONNX Runtime (skl2onnx)"] = ort_pred
    except ImportError:
        print("  (onnxruntime is not installed: no ONNX Runtime row)")

    plain = engines["ours, plain"](cores)
    fast = engines["ours, compressed"](cores)
    print(f"  compressed against plain: largest difference {np.abs(fast - plain).max():.2e}")
    for threads in (1, cores):
        print(f"-- {threads} thread{'s' if threads > 1 else ''}")
        times = {}
        for name, fn in engines.items():
            fn(threads)  # warm-up (thread pools, sessions)
            times[name], _ = best_of(lambda: fn(threads), a.repeat)
            print(f"  {name:26s} {times[name] * 1e3:9.1f} ms   {times[name] * 1e9 / work:7.2f} ns per tree-row",
                  flush=True)
        peers = {k: v for k, v in times.items() if not k.startswith("ours")}
        best = min(peers, key=peers.get)
        print(f"  fastest peer ({best}) / ours compressed: {peers[best] / times['ours, compressed']:6.2f}x   "
              f"ours plain / ours compressed: {times['ours, plain'] / times['ours, compressed']:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
