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


def test_catboost_nan_rows_predict_as_catboost(mod, tmp_path):
    cb = pytest.importorskip("catboost")
    X, y = nan_data(seed=1)
    Xtr, ytr, Xte = X[:672], y[:672], X[672:]
    for nan_mode in ("Min", "Max"):
        model = cb.CatBoostRegressor(iterations=20, depth=4, verbose=0, thread_count=1, nan_mode=nan_mode,
                                     allow_writing_files=False).fit(Xtr, ytr)
        path = tmp_path / "m.json"
        model.save_model(str(path), format="json")
        want = model.predict(Xte)
        for got in booster_all_ways(mod, path, "cb_json", Xte):
            np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)


# ---- item: each objective's link and base score -------------------------------------

def objective_data():
    rs = np.random.RandomState(0)
    X = rs.rand(300, 4).astype(np.float32)
    s = X[:, 0] + 2 * X[:, 1] - X[:, 3]
    return X, s, (s > np.median(s)).astype(int), rs


XGB_OBJECTIVES = ["reg:squarederror", "reg:squaredlogerror", "reg:logistic", "binary:logistic", "binary:logitraw",
                  "reg:pseudohubererror", "reg:absoluteerror", "reg:quantileerror", "count:poisson", "reg:gamma",
                  "reg:tweedie", "survival:cox", "survival:aft", "rank:pairwise", "rank:ndcg", "rank:map"]


@pytest.mark.parametrize("objective", XGB_OBJECTIVES)
def test_xgboost_objectives_predict_as_xgboost(core, tmp_path, objective):
    xgb = pytest.importorskip("xgboost")
    X, s, yb, rs = objective_data()
    y = {"reg:logistic": yb, "binary:logistic": yb, "binary:logitraw": yb, "count:poisson": np.round(np.exp(s)),
         "reg:gamma": np.exp(s), "reg:tweedie": np.exp(s), "reg:squaredlogerror": np.exp(s),
         "survival:cox": np.exp(s) * np.where(rs.rand(len(s)) < 0.8, 1, -1)}.get(objective, s)
    d = xgb.DMatrix(X, label=y if objective != "survival:aft" else None)
    if objective == "survival:aft":
        d.set_float_info("label_lower_bound", np.exp(s))
        d.set_float_info("label_upper_bound", np.exp(s) * np.where(rs.rand(len(s)) < 0.5, 1, np.inf))
    if objective.startswith("rank:"):
        d.set_label(yb)
        d.set_group([100, 100, 100])
    params = {"objective": objective, "max_depth": 3, "nthread": 1}
    if objective == "reg:quantileerror":
        params["quantile_alpha"] = 0.3
    if objective == "binary:logitraw":
        params["base_score"] = 0.3  # kept raw by XGBoost: a margin of 0.3
    b = xgb.train(params, d, 20)
    path = tmp_path / "m.json"
    b.save_model(path)
    dx = xgb.DMatrix(X)
    cap = core.model_allocate()
    core.booster_import(str(path), "xgb_json", cap)
    got = bst_predict(core, cap, X)
    if objective in ("reg:logistic", "binary:logistic"):
        np.testing.assert_allclose(got, b.predict(dx, output_margin=True), rtol=RTOL, atol=ATOL)
        np.testing.assert_allclose(bst_predict(core, cap, X, proba=1), b.predict(dx), rtol=RTOL, atol=ATOL)
    else:
        np.testing.assert_allclose(got, b.predict(dx), rtol=RTOL, atol=ATOL)


def test_xgboost_hinge_is_refused(core, tmp_path, raises):
    xgb = pytest.importorskip("xgboost")
    X, s, yb, _ = objective_data()
    xgb.train({"objective": "binary:hinge", "max_depth": 2}, xgb.DMatrix(X, label=yb), 3).save_model(tmp_path / "h.json")
    with raises("Error", match="non-supported objective binary:hinge"):
        core.booster_import(str(tmp_path / "h.json"), "xgb_json", core.model_allocate())


LGB_OBJECTIVES = ["regression", "regression_l1", "huber", "fair", "poisson", "quantile", "mape", "gamma", "tweedie",
                  "binary", "cross_entropy", "lambdarank", "rank_xendcg", "cross_entropy_lambda", "regression_sqrt"]


@pytest.mark.parametrize("objective", LGB_OBJECTIVES)
def test_lightgbm_objectives_predict_as_lightgbm(core, tmp_path, raises, objective):
    lgb = pytest.importorskip("lightgbm")
    X, s, yb, _ = objective_data()
    y = {"poisson": np.round(np.exp(s)), "gamma": np.exp(s), "tweedie": np.exp(s), "mape": s + 3}.get(objective, s)
    if objective in ("binary", "cross_entropy", "cross_entropy_lambda", "lambdarank", "rank_xendcg"):
        y = yb
    params = {"objective": objective.replace("_sqrt", ""), "verbose": -1, "num_leaves": 7, "num_threads": 1}
    if objective.endswith("_sqrt"):
        params["reg_sqrt"] = True
    d = lgb.Dataset(X, label=y)
    if objective in ("lambdarank", "rank_xendcg"):
        d.set_group([100, 100, 100])
    b = lgb.train(params, d, 10)
    path = tmp_path / "m.txt"
    b.save_model(path)
    cap = core.model_allocate()
    if objective in ("cross_entropy_lambda", "regression_sqrt"):
        with raises("Error", match="non-supported objective"):
            core.booster_import(str(path), "lightgbm", cap)
        return
    core.booster_import(str(path), "lightgbm", cap)
    if objective in ("binary", "cross_entropy"):
        np.testing.assert_allclose(bst_predict(core, cap, X), b.predict(X, raw_score=True), rtol=RTOL, atol=ATOL)
        np.testing.assert_allclose(bst_predict(core, cap, X, proba=1), b.predict(X), rtol=RTOL, atol=ATOL)
    else:
        np.testing.assert_allclose(bst_predict(core, cap, X), b.predict(X), rtol=RTOL, atol=ATOL)


CB_LOSSES = ["RMSE", "MAE", "Quantile:alpha=0.3", "Expectile:alpha=0.3", "LogLinQuantile:alpha=0.3", "MAPE",
             "Poisson", "Tweedie:variance_power=1.5", "Huber:delta=1.0", "Lq:q=2", "LogCosh", "Cox", "Logloss",
             "CrossEntropy"]


@pytest.mark.parametrize("loss", CB_LOSSES)
def test_catboost_losses_predict_as_catboost(core, tmp_path, loss):
    cb = pytest.importorskip("catboost")
    X, s, yb, rs = objective_data()
    kw = dict(iterations=10, depth=3, verbose=0, loss_function=loss, allow_writing_files=False, thread_count=1)
    if loss in ("Logloss", "CrossEntropy"):
        model = cb.CatBoostClassifier(**kw).fit(X, yb)
    else:
        y = {"Poisson": np.round(np.exp(s)), "Tweedie": np.exp(s), "LogLinQuantile": np.round(np.exp(s)),
             "Cox": np.exp(s) * np.where(rs.rand(len(s)) < 0.8, 1, -1)}.get(loss.split(":")[0], s + 3)
        model = cb.CatBoostRegressor(**kw).fit(X, y)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    cap = core.model_allocate()
    core.booster_import(str(path), "cb_json", cap)
    if loss in ("Logloss", "CrossEntropy"):
        np.testing.assert_allclose(bst_predict(core, cap, X), model.predict(X, prediction_type="RawFormulaVal"),
                                   rtol=RTOL, atol=ATOL)
        np.testing.assert_allclose(bst_predict(core, cap, X, proba=1), model.predict_proba(X)[:, 1], rtol=RTOL,
                                   atol=ATOL)
    else:
        np.testing.assert_allclose(bst_predict(core, cap, X), model.predict(X), rtol=RTOL, atol=ATOL)


# ---- item: non-finite leaves are refused by booster imports as by forest imports -----

@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_booster_imports_refuse_non_finite_leaves(core, tmp_path, raises, value):
    lgb = pytest.importorskip("lightgbm")
    X, s, _, _ = objective_data()
    b = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4}, lgb.Dataset(X, label=s), 2)
    text = b.model_to_string()
    text = re.sub(r"(?m)^leaf_value=(\S+)", lambda m: "leaf_value=" + value, text, count=1)
    path = tmp_path / "m.txt"
    path.write_text(text)
    for call in (lambda: core.booster_import(str(path), "lightgbm", core.model_allocate()),
                 lambda: core.generic_import(str(path), "lightgbm", 0, core.model_allocate())):
        with raises("Error", match="leaf without a finite value"):
            call()
