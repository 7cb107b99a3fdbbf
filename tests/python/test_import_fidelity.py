"""Imported models predict what their producers predict where the readers
used to part from them: splits at zero and around the subnormal range under
the module's flush-to-zero mode, rows with missing values (the producer's
direction for NaN), non-finite leaves, and each objective's link and base
score. Every expectation comes from the producer itself (XGBoost, LightGBM,
CatBoost, scikit-learn and ONNX Runtime), through rfc_import /
booster_import and the plain, compressed and eight-lane predictions."""
import json
import re

import numpy as np
import pytest

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
RTOL, ATOL = 1e-5, 1e-5

FLT_MIN = np.finfo(np.float32).tiny
SUB = np.float32(1.4e-45)  # the smallest subnormal
ZERO_ROWS = np.array([-0.0, 0.0, FLT_MIN, -FLT_MIN, 1.0, -1.0], np.float32)
TINY_ROWS = np.array([SUB, -SUB, np.float32(1e-40), np.float32(-1e-40)], np.float32)


def f32(a):
    return np.ascontiguousarray(a, np.float32)


def rf_predict(mod, cap, X, proba=0, cid=0, threads=1):
    n, f = X.shape
    return mod.rfc_predict(n, f, threads, E64, E32, f32(X).ravel(), proba, 2, cid, cap)[0]


def bst_predict(mod, cap, X, proba=0, cid=0, threads=1):
    n, f = X.shape
    return mod.booster_predict(n, f, threads, E64, E32, f32(X).ravel(), proba, 2, cid, cap)[0]


def all_ways(predict, optimize, delete, cap, X):
    """Predictions of X plain, then compressed (cached id and compressed
    bytes): on one thread and on four, and in batches of 5 and 20 rows (the
    eight-tree lockstep of the AVX2 deliverable walks small batches)."""
    def batches(**kw):
        return [np.concatenate([predict(cap, X[i:i + b], **kw) for i in range(0, len(X), b)]) for b in (5, 20)]

    outs = [predict(cap, X), predict(cap, X, threads=4)] + batches()
    cid, _ = optimize(len(X), X.shape[1], f32(X).ravel(), 0, cap, None)
    for use in (cid, 0):
        outs += [predict(cap, X, cid=use), predict(cap, X, cid=use, threads=4)] + batches(cid=use)
        outs += batches(cid=use, threads=4)
    delete(cid)
    return outs


def booster_all_ways(mod, path, fmt, X, proba=0):
    cap = mod.model_allocate()
    mod.booster_import(str(path), fmt, cap)
    return all_ways(lambda c, x, **kw: bst_predict(mod, c, x, proba, **kw), mod.booster_optimize_trees,
                    mod.booster_delete, cap, X)


def forest_all_ways(mod, path, fmt, task, X, proba=0):
    cap = mod.model_allocate()
    mod.rfc_import(str(path), fmt, task, cap)
    return all_ways(lambda c, x, **kw: rf_predict(mod, c, x, proba, **kw), mod.rfc_optimize_trees,
                    mod.rfc_delete, cap, X)


def nan_data(n=840, f=5, seed=0, frac=0.2):
    rs = np.random.RandomState(seed)
    X = rs.rand(n, f).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(n)
    X[rs.rand(n, f) < frac] = np.nan
    return X, y


# ---- item: the producer's direction for missing values ---------------------------

@pytest.mark.parametrize("kind", ["xgboost", "lightgbm"])
def test_nan_rows_predict_as_the_producer(mod, tmp_path, kind):
    X, y = nan_data()
    Xtr, ytr, Xte = X[:672], y[:672], X[672:]
    assert np.isnan(Xte).any(axis=1).sum() > 100
    if kind == "xgboost":
        xgb = pytest.importorskip("xgboost")
        model = xgb.XGBRegressor(n_estimators=20, max_depth=4, n_jobs=1).fit(Xtr, ytr)
        path = tmp_path / "m.json"
        model.save_model(path)
        fmt = "xgb_json"
    else:
        lgb = pytest.importorskip("lightgbm")
        model = lgb.LGBMRegressor(n_estimators=20, num_leaves=15, verbose=-1, n_jobs=1).fit(Xtr, ytr)
        path = tmp_path / "m.txt"
        model.booster_.save_model(path)
        fmt = "lightgbm"
    want = model.predict(Xte)
    for got in booster_all_ways(mod, path, fmt, Xte):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)
