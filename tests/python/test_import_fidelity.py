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


def onnx_one_split(path, mode, tracks):
    """A regressor of one split of x0 at 0.5 (true branch 1, false branch 2);
    tracks None leaves nodes_missing_value_tracks_true out."""
    import onnx
    from onnx import TensorProto, helper
    kw = {} if tracks is None else {"nodes_missing_value_tracks_true": [tracks, 0, 0]}
    node = helper.make_node(
        "TreeEnsembleRegressor", ["X"], ["Y"], domain="ai.onnx.ml", n_targets=1,
        nodes_falsenodeids=[2, 0, 0], nodes_featureids=[0, 0, 0], nodes_modes=[mode, "LEAF", "LEAF"],
        nodes_nodeids=[0, 1, 2], nodes_treeids=[0, 0, 0], nodes_truenodeids=[1, 0, 0], nodes_values=[0.5, 0.0, 0.0],
        post_transform="NONE", target_ids=[0, 0], target_nodeids=[1, 2], target_treeids=[0, 0],
        target_weights=[1.0, 2.0], **kw)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 1])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 3)]),
              str(path))


@pytest.mark.parametrize("tracks", [None, 0, 1, 2, -1, 7])
@pytest.mark.parametrize("mode", ["BRANCH_LT", "BRANCH_LEQ"])
def test_onnx_missing_value_tracks_true(mod, tmp_path, mode, tracks):
    """A split whose nodes_missing_value_tracks_true is 1 sends NaN to its
    true branch, as ONNX Runtime does; any other value, or none, to the
    false branch."""
    ort = pytest.importorskip("onnxruntime")
    path = tmp_path / "m.onnx"
    onnx_one_split(path, mode, tracks)
    rows = np.array([[np.nan, 1], [0.25, 1], [0.5, 1], [0.75, 1], [np.nan, np.nan], [1, np.nan]], np.float32)
    want = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {"X": rows})[0][:, 0]
    assert want[0] == (1.0 if tracks == 1 else 2.0)
    for got in booster_all_ways(mod, path, "onnx", rows) + forest_all_ways(mod, path, "onnx", "regression", rows):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_onnx_hist_gradient_boosting_nan_rows_predict_as_scikit_learn(mod, tmp_path, task):
    """skl2onnx writes scikit-learn's direction for missing values of a
    HistGradientBoosting model as nodes_missing_value_tracks_true."""
    pytest.importorskip("skl2onnx")
    ort = pytest.importorskip("onnxruntime")
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from test_model_import import to_onnx
    X, y = nan_data(seed=2)
    Xtr, Xte = X[:672], X[672:]
    if task == "regression":
        model = HistGradientBoostingRegressor(max_iter=10, max_depth=3).fit(Xtr, y[:672])
        want = model.predict(Xte)
    else:
        model = HistGradientBoostingClassifier(max_iter=10, max_depth=3).fit(Xtr, y[:672] > np.median(y))
        want = model.predict_proba(Xte)[:, 1]
    path = tmp_path / "hgb.onnx"
    to_onnx(model, X.shape[1], path)
    import onnx
    ens = [n for n in onnx.load(str(path)).graph.node if n.op_type.startswith("TreeEnsemble")][0]
    assert any(a.name == "nodes_missing_value_tracks_true" and any(a.ints) for a in ens.attribute)
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    out = sess.run(None, {sess.get_inputs()[0].name: Xte})
    theirs = out[0][:, 0] if task == "regression" else out[1][:, 1]
    np.testing.assert_allclose(theirs, want, rtol=RTOL, atol=ATOL)
    for got in booster_all_ways(mod, path, "onnx", Xte, proba=int(task != "regression")):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)


def sklearn_forest_onnx(path, task, seed=3):
    """A scikit-learn forest trained on data with NaN, as ONNX: skl2onnx 1.18
    writes zeros for a forest's nodes_missing_value_tracks_true, so the trees'
    own missing_go_to_left are put in (ONNX Runtime then scores it as
    scikit-learn). Returns the model and held-out rows."""
    pytest.importorskip("skl2onnx")
    import onnx
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from test_model_import import to_onnx
    X, y = nan_data(seed=seed)
    if task == "regression":
        model = RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0).fit(X[:672], y[:672])
    else:
        model = RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X[:672], y[:672] > np.median(y))
    to_onnx(model, X.shape[1], path)
    m = onnx.load(str(path))
    ens = [n for n in m.graph.node if n.op_type.startswith("TreeEnsemble")][0]
    tracks = [a for a in ens.attribute if a.name == "nodes_missing_value_tracks_true"][0]
    go_left = np.concatenate([e.tree_.missing_go_to_left for e in model.estimators_]).astype(int)
    assert len(tracks.ints) == len(go_left) and not any(tracks.ints) and go_left.any()
    del tracks.ints[:]
    tracks.ints.extend(go_left.tolist())
    onnx.save(m, str(path))
    return model, X[672:]


def sklearn_predict(model, X):
    return model.predict_proba(X)[:, 1] if hasattr(model, "classes_") else model.predict(X)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_onnx_forest_nan_rows_predict_as_scikit_learn(mod, tmp_path, task):
    ort = pytest.importorskip("onnxruntime")
    path = tmp_path / "rf.onnx"
    model, Xte = sklearn_forest_onnx(path, task)
    want = sklearn_predict(model, Xte)
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    out = sess.run(None, {sess.get_inputs()[0].name: Xte})
    theirs = out[0][:, 0] if task == "regression" else out[1][:, 1]
    np.testing.assert_allclose(theirs, want, rtol=RTOL, atol=ATOL)
    for got in forest_all_ways(mod, path, "onnx", task, Xte, proba=int(task != "regression")):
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
    # Without "tree_sizes=", whose byte offsets the edit would move.
    text = re.sub(r"(?m)^tree_sizes=.*\n", "", b.model_to_string())
    text = re.sub(r"(?m)^leaf_value=(\S+)", lambda m: "leaf_value=" + value, text, count=1)
    path = tmp_path / "m.txt"
    path.write_text(text)
    for call in (lambda: core.booster_import(str(path), "lightgbm", core.model_allocate()),
                 lambda: core.generic_import(str(path), "lightgbm", 0, core.model_allocate())):
        with raises("Error", match="leaf without a finite value"):
            call()


# ---- item: "<=" splits at zero and around the subnormal range --------------------------
# Thresholds are never subnormal (a method may run with denormals-are-zero,
# which would read them as 0), so rows at -0, 0 and +-FLT_MIN take the
# producer's branch in every floating-point mode; a row of subnormal values
# gets the producer's answer for its value or, read as 0, for 0.

THRESHOLDS = [0.0, -0.0, float(FLT_MIN), -float(FLT_MIN), float(SUB), -float(SUB)]


def edge_rows():
    rows = np.concatenate([ZERO_ROWS, TINY_ROWS]).reshape(-1, 1)
    return np.hstack([rows, np.ones_like(rows)]).astype(np.float32)


def check_edge_rows(got, producer, rows):
    """got: our predictions of rows; producer(rows) the producer's."""
    k = len(ZERO_ROWS)
    np.testing.assert_allclose(got[:k], producer(rows[:k]), rtol=RTOL, atol=ATOL)
    as_zero = rows[k:].copy()
    as_zero[:, 0] = 0.0
    exact, zero = producer(rows[k:]), producer(as_zero)
    ok = np.isclose(got[k:], exact, rtol=RTOL, atol=ATOL) | np.isclose(got[k:], zero, rtol=RTOL, atol=ATOL)
    assert ok.all(), (got[k:], exact, zero)


@pytest.mark.parametrize("t", THRESHOLDS)
def test_onnx_leq_split_at_edge_thresholds(mod, tmp_path, t):
    onnx = pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    from onnx import TensorProto, helper
    node = helper.make_node(
        "TreeEnsembleRegressor", ["X"], ["Y"], domain="ai.onnx.ml", n_targets=1,
        nodes_falsenodeids=[2, 0, 0], nodes_featureids=[0, 0, 0], nodes_modes=["BRANCH_LEQ", "LEAF", "LEAF"],
        nodes_nodeids=[0, 1, 2], nodes_treeids=[0, 0, 0], nodes_truenodeids=[1, 0, 0], nodes_values=[t, 0.0, 0.0],
        post_transform="NONE", target_ids=[0, 0], target_nodeids=[1, 2], target_treeids=[0, 0],
        target_weights=[1.0, 2.0])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 1])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 3)])
    path = tmp_path / "m.onnx"
    onnx.save(model, str(path))
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    rows = edge_rows()
    cap = mod.model_allocate()
    mod.booster_import(str(path), "onnx", cap)
    check_edge_rows(bst_predict(mod, cap, rows), lambda r: sess.run(None, {"X": f32(r)})[0][:, 0], rows)


@pytest.mark.parametrize("t", THRESHOLDS)
def test_lightgbm_split_at_edge_thresholds(mod, tmp_path, t):
    lgb = pytest.importorskip("lightgbm")
    rs = np.random.RandomState(0)
    X = rs.rand(200, 2).astype(np.float32) - 0.5
    b = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 2, "min_data_in_leaf": 5},
                  lgb.Dataset(X, label=(X[:, 0] > 0).astype(float), params={"feature_pre_filter": False}), 1)
    text = re.sub(r"(?m)^threshold=\S+", "threshold=" + repr(t), b.model_to_string(), count=1)
    text = re.sub(r"(?m)^split_feature=\S+", "split_feature=0", text, count=1)
    path = tmp_path / "m.txt"
    path.write_text(text)
    producer = lgb.Booster(model_str=text)
    rows = edge_rows()
    cap = mod.model_allocate()
    mod.booster_import(str(path), "lightgbm", cap)
    check_edge_rows(bst_predict(mod, cap, rows), lambda r: producer.predict(r), rows)


# LightGBM reads every value within its zero band (|x| <= 1e-35f, the float
# constant widened) as 0; its own files put splits at the band's edges.
KZ = float(np.float32(1e-35))
ZERO_BAND_THRESHOLDS = [KZ, -KZ, 1e-35, -1e-35, np.nextafter(KZ, 1), np.nextafter(KZ, 0), np.nextafter(-KZ, -1),
                        np.nextafter(-KZ, 0), 1e-36, -1e-36, 0.0, -0.0]


@pytest.mark.parametrize("t", ZERO_BAND_THRESHOLDS)
def test_lightgbm_zero_band_predicts_as_lightgbm(mod, tmp_path, t):
    lgb = pytest.importorskip("lightgbm")
    b = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 2, "min_data_in_leaf": 1},
                  lgb.Dataset(np.array([[-1.0], [1.0]] * 5, np.float32), label=[5.0, 7.0] * 5,
                              params={"feature_pre_filter": False}), 1)
    text = re.sub(r"(?m)^threshold=\S+", "threshold=" + repr(t), b.model_to_string(), count=1)
    path = tmp_path / "m.txt"
    path.write_text(text)
    x = np.float32(1e-35)
    values = [x, -x, np.nextafter(x, np.float32(1)), np.nextafter(x, np.float32(0)), -np.nextafter(x, np.float32(1)),
              -np.nextafter(x, np.float32(0)), 1e-36, -1e-36, 0.0, -0.0, FLT_MIN, -FLT_MIN, 1.0, -1.0]
    rows = np.array(values, np.float32).reshape(-1, 1)
    cap = mod.model_allocate()
    mod.booster_import(str(path), "lightgbm", cap)
    want = lgb.Booster(model_str=text).predict(rows)
    assert len(np.unique(want)) == 2  # both leaves are reached
    np.testing.assert_allclose(bst_predict(mod, cap, rows), want, rtol=1e-6)


# CatBoost reads borders and inputs of the subnormal range its own way; the
# borders at and around zero are those its quantisation writes.
@pytest.mark.parametrize("t", [0.0, -0.0, 0.5, -0.5])
def test_catboost_split_at_edge_thresholds(mod, tmp_path, t):
    cb = pytest.importorskip("catboost")
    rs = np.random.RandomState(0)
    X = rs.rand(200, 2).astype(np.float32) - 0.5
    model = cb.CatBoostRegressor(iterations=1, depth=1, verbose=0, allow_writing_files=False, thread_count=1,
                                 border_count=1).fit(X, X[:, 0] > 0)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    text = path.read_text()
    split = json.loads(text)["oblivious_trees"][0]["splits"][0]
    assert split["float_feature_index"] == 0
    b0 = re.search(r'"border":([-0-9.eE+]+)', text).group(1)
    path.write_text(text.replace(b0, repr(t)))
    producer = cb.CatBoostRegressor().load_model(str(path), format="json")
    rows = edge_rows()
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    check_edge_rows(bst_predict(mod, cap, rows), lambda r: producer.predict(r), rows)


PMML_DOC = """<?xml version="1.0" encoding="UTF-8"?>
<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">
	<DataDictionary>
		<DataField name="y" optype="continuous" dataType="double"/>
		<DataField name="x1" optype="continuous" dataType="{dt}"/>
		<DataField name="x2" optype="continuous" dataType="{dt}"/>
	</DataDictionary>
	<MiningModel functionName="regression" algorithmName="XGBoost">
		<MiningSchema>
			<MiningField name="y" usageType="target"/>
			<MiningField name="x1"/>
			<MiningField name="x2"/>
		</MiningSchema>
		<Segmentation multipleModelMethod="sum">
			<Segment id="1">
				<True/>
				<TreeModel functionName="regression" noTrueChildStrategy="returnLastPrediction">
					<MiningSchema>
						<MiningField name="x1"/>
					</MiningSchema>
					<Node score="2">
						<True/>
						<Node score="1">
							<SimplePredicate field="x1" operator="lessOrEqual" value="{t}"/>
						</Node>
					</Node>
				</TreeModel>
			</Segment>
		</Segmentation>
	</MiningModel>
</PMML>
"""


@pytest.mark.parametrize("dt", ["float", "double"])
@pytest.mark.parametrize("t", THRESHOLDS)
def test_pmml_less_or_equal_at_edge_thresholds(mod, tmp_path, dt, t):
    # PMML compares in the field's type: the reference is that comparison.
    text = repr(float(np.float32(t))) if dt == "float" else repr(t)
    path = tmp_path / "m.pmml"
    path.write_text(PMML_DOC.format(dt=dt, t=text))
    rows = edge_rows()
    cap = mod.model_allocate()
    mod.booster_import(str(path), "pmml", cap)
    ref = (lambda r: np.where(r[:, 0] <= np.float32(t), 1.0, 2.0)) if dt == "float" else \
        (lambda r: np.where(r[:, 0].astype(np.float64) <= t, 1.0, 2.0))
    check_edge_rows(bst_predict(mod, cap, rows), ref, rows)


def test_onnx_forest_with_a_split_at_zero_predicts_as_scikit_learn(mod, tmp_path):
    """A random forest on a column of odd multiples of 0.25 splits at exactly
    0.0; rows at 0 must take the "<=" branch, as scikit-learn and ONNX Runtime do."""
    pytest.importorskip("skl2onnx")
    ort = pytest.importorskip("onnxruntime")
    from sklearn.ensemble import RandomForestClassifier
    from test_model_import import to_onnx
    rs = np.random.RandomState(5)
    X = rs.rand(400, 4).astype(np.float32)
    X[:, 2] = rs.choice([-0.75, -0.25, 0.25, 0.75], 400)
    y = ((X[:, 2] > 0) ^ (rs.rand(400) < 0.1)).astype(int)
    model = RandomForestClassifier(n_estimators=10, max_depth=4, random_state=0).fit(X, y)
    assert any((e.tree_.threshold == 0.0).any() for e in model.estimators_)
    path = tmp_path / "rf.onnx"
    to_onnx(model, X.shape[1], path)
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    rows = np.repeat(X[:40], 3, axis=0)
    rows[:, 2] = np.tile([0.0, -0.0, FLT_MIN], 40)
    want = model.predict_proba(rows)[:, 1]
    ort_out = sess.run(None, {sess.get_inputs()[0].name: rows})[1]
    ort_p1 = np.array([p[1] for p in ort_out]) if isinstance(ort_out, list) else ort_out[:, 1]
    np.testing.assert_allclose(ort_p1, want, rtol=RTOL, atol=ATOL)
    for got in forest_all_ways(mod, path, "onnx", "classification", rows, proba=1):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)
    cap = mod.model_allocate()
    mod.rfc_import(str(path), "onnx", "classification", cap)
    np.testing.assert_array_equal(rf_predict(mod, cap, rows) > 0, model.predict(rows) == 1)


# ---- export: the document follows the model, and the Part's Target -------------------

def test_export_of_a_huge_feature_index_follows_the_model(core, tmp_path):
    from test_model_exchange import EF, rf_fit
    rs = np.random.RandomState(0)
    X = rs.rand(200, 3).astype(np.float32)
    y = X[:, 0] + X[:, 1]
    cap = rf_fit(core, X, y, "regression", n_trees=1, depth=2)
    arr, size = core.model_get(cap)
    b = bytearray(bytes(arr[:size]))
    # forest header 16, ensemble header 16, one record length 8, tree header 16: node 0 at 56
    word = int.from_bytes(b[60:64], "little")
    assert word >> 31 == 0  # an inner node
    b[60:64] = (1 << 30).to_bytes(4, "little")
    cap2 = core.model_allocate()
    core.model_put(np.frombuffer(bytes(b), np.uint8), len(b), cap2)
    path = str(tmp_path / "f.pmml")
    core.rfc_export(path, "pmml", 0, np.zeros(0, np.float64), "1.0", cap2)
    text = open(path).read()
    assert len(text) < 20000
    assert f'name="x{(1 << 30) + 1}"' in text
    # and it reads back (the split on the declared field)
    cap3 = core.model_allocate()
    core.rfc_import(path, "pmml", "regression", cap3)


def test_booster_export_writes_the_regression_target_of_the_part(core, tmp_path):
    from test_model_exchange import bst_fit
    rs = np.random.RandomState(0)
    X = rs.rand(200, 3).astype(np.float32)
    y = X[:, 0] + X[:, 1]
    cap = bst_fit(core, X, y, "mse", lr=1.0, base=0.0)
    path = str(tmp_path / "b.pmml")
    core.booster_export(path, "pmml", 0, np.zeros(0, np.float64), "1.0", cap)
    assert '<Target field="y" rescaleConstant="0.0"/>' in open(path).read()


@pytest.mark.parametrize("objective,k", [("mse", 2), ("logloss", 2), ("softmax", 3)])
@pytest.mark.parametrize("base", [0.0, 0.25, 1 / 3, 12345.678])
def test_booster_export_puts_the_learning_rate_into_the_scores_and_keeps_the_base_score(core, tmp_path, objective,
                                                                                         k, base):
    """The learning rate is in every tree's scores (no rescaleFactor: a
    reader that takes a learning rate of 1 reads the booster's margin); the
    base score is written as the double it is, a regression document's
    Target constant or the intercept of a classifier's final tables (the
    second class's alone for the logit), and read back so. A base score of
    0 writes the document as it always was: Target constant "0.0", final
    tables of intercept "0.0" in float."""
    from test_model_exchange import bst_fit, f32
    rs = np.random.RandomState(0)
    X = rs.rand(200, 3).astype(np.float32)
    y = (X[:, 0] + X[:, 1]).astype(np.float32)
    y = {"mse": y, "logloss": (y > 1).astype(np.float32), "softmax": np.digitize(y, [0.7, 1.3]).astype(np.float32)}[objective]
    lr = 0.3
    cap = bst_fit(core, X, y, objective, k=k, lr=lr, base=base)
    labels = np.arange(k, dtype=np.float64) if objective != "mse" else np.zeros(0)
    path = tmp_path / "b.pmml"
    core.booster_export(str(path), "pmml", 0, labels, "1.0", cap)
    text = path.read_text()
    assert "rescaleFactor" not in text
    targets = re.findall(r'<Target\b[^>]*rescaleConstant="([^"]*)"', text)
    intercepts = re.findall(r'<RegressionTable intercept="([^"]*)"', text)
    if objective == "mse":
        assert len(targets) == 1 and float(targets[0]) == base and intercepts == []
        assert (targets[0] == "0.0") == (base == 0)
    else:
        assert targets == []
        assert [float(v) for v in intercepts] == [base] * (k if k > 2 else 1) + [0.0] * (k == 2)
        assert ("x-mathContext" in text[text.index("<RegressionModel"):]) == (base == 0)
    back = core.model_allocate()
    core.booster_import(str(path), "pmml", back)
    _, val = core.booster_apply(5, 3, f32(X[:5]).ravel(), 1, back)
    _, val0 = core.booster_apply(5, 3, f32(X[:5]).ravel(), 1, cap)
    val0 = np.asarray(val0, np.float32).reshape(val.shape)
    np.testing.assert_array_equal(val, np.float32(lr) * val0)


def jpmml_scores(jpmml, path, X, column):
    pd = pytest.importorskip("pandas")
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    out = ev.evaluateAll(pd.DataFrame(X.astype(np.float64), columns=[f"x{i + 1}" for i in range(X.shape[1])]))
    return np.asarray(out[column], np.float64)


NAN_LEFT_CASES = ["xgboost", "lightgbm", "hgb_binary", "forest_regression", "forest_binary"]


@pytest.mark.parametrize("case", NAN_LEFT_CASES)
def test_pmml_export_keeps_the_direction_of_missing_values(mod, jpmml, tmp_path, case):
    """Trees that send missing values left are written with the left branch's
    predicate true for a missing value (or isMissing); the document reads back
    into the same predictions, NaN rows included, and JPMML scores it as the
    producer."""
    from test_model_import import to_onnx
    X, y = nan_data(seed=4)
    Xtr, Xte = X[:672], X[672:]
    forest = case.startswith("forest")
    binary = case.endswith("binary")
    src = tmp_path / {"xgboost": "src.json", "lightgbm": "src.txt"}.get(case, "src.onnx")
    if case == "xgboost":
        xgb = pytest.importorskip("xgboost")
        model = xgb.XGBRegressor(n_estimators=10, max_depth=4, n_jobs=1).fit(Xtr, y[:672])
        model.save_model(src)
        fmt, want = "xgb_json", model.predict(Xte)
    elif case == "lightgbm":
        lgb = pytest.importorskip("lightgbm")
        model = lgb.LGBMRegressor(n_estimators=10, num_leaves=15, verbose=-1, n_jobs=1).fit(Xtr, y[:672])
        model.booster_.save_model(src)
        fmt, want = "lightgbm", model.predict(Xte)
    elif case == "hgb_binary":
        pytest.importorskip("skl2onnx")
        from sklearn.ensemble import HistGradientBoostingClassifier
        model = HistGradientBoostingClassifier(max_iter=10, max_depth=3).fit(Xtr, y[:672] > np.median(y))
        to_onnx(model, X.shape[1], src)
        fmt, want = "onnx", model.predict_proba(Xte)[:, 1]
    else:
        model, Xte = sklearn_forest_onnx(src, "classification" if binary else "regression", seed=4)
        fmt, want = "onnx", sklearn_predict(model, Xte)
    task = "classification" if binary else "regression"
    labels = np.array([0.0, 1.0] if binary else [], np.float64)
    proba = int(binary)
    cap, back = mod.model_allocate(), mod.model_allocate()
    out = tmp_path / "m.pmml"
    if forest:
        mod.rfc_import(str(src), fmt, task, cap)
        mod.rfc_export(str(out), "pmml", 0, labels, "1", cap)
        mod.rfc_import(str(out), "pmml", task, back)
        ways = lambda c: all_ways(lambda c, x, **kw: rf_predict(mod, c, x, proba, **kw), mod.rfc_optimize_trees,
                                  mod.rfc_delete, c, Xte)
    else:
        mod.booster_import(str(src), fmt, cap)
        mod.booster_export(str(out), "pmml", 0, labels, "1", cap)
        mod.booster_import(str(out), "pmml", back)
        ways = lambda c: all_ways(lambda c, x, **kw: bst_predict(mod, c, x, proba, **kw), mod.booster_optimize_trees,
                                  mod.booster_delete, c, Xte)
    text = out.read_text()
    assert text.count('operator="isMissing"') > 0
    # XGBoost's base score and the gradient boosting's baseline are written
    # as the doubles they are: read back bit for bit too.
    for ours, again in zip(ways(cap), ways(back)):
        np.testing.assert_allclose(ours, want, rtol=RTOL, atol=ATOL)
        np.testing.assert_array_equal(again, ours)
    np.testing.assert_allclose(jpmml_scores(jpmml, out, Xte, "probability(1)" if binary else "y"), want,
                               rtol=RTOL, atol=ATOL)


# ---- item: LightGBM random forests average their trees ------------------------------

def lgb_rf_data():
    rs = np.random.RandomState(6)
    X = rs.rand(400, 4).astype(np.float32)
    s = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(400)
    return X, s


@pytest.mark.parametrize("objective", ["regression", "binary", "poisson"])
def test_lightgbm_random_forest_predicts_as_lightgbm(mod, tmp_path, objective):
    """boosting=rf writes "average_output": LightGBM divides the trees' sum by
    their count, then applies the objective's link. Our margin is that average
    (LightGBM's raw_score of such a model is the sum before the division)."""
    lgb = pytest.importorskip("lightgbm")
    X, s = lgb_rf_data()
    y = {"binary": (s > np.median(s)).astype(int), "poisson": np.round(np.exp(s))}.get(objective, s)
    params = {"boosting": "rf", "bagging_fraction": 0.7, "bagging_freq": 1, "objective": objective, "num_leaves": 7,
              "verbose": -1, "num_threads": 1}
    b = lgb.train(params, lgb.Dataset(X, label=y), 10)
    path = tmp_path / "rf.txt"
    b.save_model(path)
    assert "\naverage_output\n" in path.read_text()
    raw = b.predict(X, raw_score=True) / 10
    if objective == "binary":
        for got in booster_all_ways(mod, path, "lightgbm", X):
            np.testing.assert_allclose(got, raw, rtol=RTOL, atol=ATOL)
        for got in booster_all_ways(mod, path, "lightgbm", X, proba=1):
            np.testing.assert_allclose(got, b.predict(X), rtol=RTOL, atol=ATOL)
    else:
        for got in booster_all_ways(mod, path, "lightgbm", X):
            np.testing.assert_allclose(got, b.predict(X), rtol=RTOL, atol=ATOL)
    cap = mod.model_allocate()
    assert mod.generic_import(str(path), "lightgbm", 0, cap)[1] == "boosting"
    np.testing.assert_allclose(bst_predict(mod, cap, X), raw if objective == "binary" else b.predict(X),
                               rtol=RTOL, atol=ATOL)


def test_lightgbm_multi_class_random_forest_is_refused(core, tmp_path, raises):
    lgb = pytest.importorskip("lightgbm")
    X, s = lgb_rf_data()
    params = {"boosting": "rf", "bagging_fraction": 0.7, "bagging_freq": 1, "objective": "multiclass", "num_class": 3,
              "num_leaves": 7, "verbose": -1, "num_threads": 1}
    lgb.train(params, lgb.Dataset(X, label=np.digitize(s, np.quantile(s, [1 / 3, 2 / 3]))), 4).save_model(
        tmp_path / "rf.txt")
    with raises("Error", match="non-supported multi-class model"):
        core.booster_import(str(tmp_path / "rf.txt"), "lightgbm", core.model_allocate())


# ---- item: LightGBM tree keys in any order -----------------------------------------

def test_lightgbm_tree_keys_in_any_order_predict_as_lightgbm(mod, tmp_path):
    """LightGBM reads a tree's keys in any order (without tree_sizes): moved to
    the front, shuffled, the trees predict as LightGBM predicts them."""
    lgb = pytest.importorskip("lightgbm")
    X, y = nan_data(n=400, seed=7)
    b = lgb.train({"objective": "regression", "num_leaves": 15, "verbose": -1, "num_threads": 1},
                  lgb.Dataset(X, label=y), 6)
    text = re.sub(r"(?m)^tree_sizes=.*\n", "", b.model_to_string())
    blocks = re.split(r"(?m)^(?=Tree=)", text)
    rs = np.random.RandomState(0)
    for k in range(1, len(blocks)):
        head, body = blocks[k].split("\n", 1)
        keys, rest = body.split("\n\n", 1)
        keys = keys.split("\n")
        if k == 2:  # threshold= just after Tree=, as first found
            keys.insert(0, keys.pop(next(i for i, l in enumerate(keys) if l.startswith("threshold="))))
        elif k > 2:
            keys = [keys[i] for i in rs.permutation(len(keys))]
        blocks[k] = head + "\n" + "\n".join(keys) + "\n\n" + rest
    edited = "".join(blocks)
    assert edited != text
    path = tmp_path / "m.txt"
    path.write_text(edited)
    want = lgb.Booster(model_str=edited).predict(X)
    np.testing.assert_allclose(want, b.predict(X), rtol=1e-12)
    for got in booster_all_ways(mod, path, "lightgbm", X):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)


# ---- item: "<=" splits at +inf hold for every number ----------------------------------

INF_VALUES = np.array([1.0, 3.4e38, np.finfo(np.float32).max, np.inf, -np.inf, np.nan], np.float32)


def inf_rows(X, rs, n=40):
    """n rows of X, then for every feature and every value of INF_VALUES a row
    of X with that feature set to it."""
    rows = [X[:n]]
    for f in range(X.shape[1]):
        r = X[rs.randint(len(X), size=len(INF_VALUES))].copy()
        r[:, f] = INF_VALUES
        rows.append(r)
    return f32(np.vstack(rows))


def inf_data(n=600, f=4, seed=8):
    """Features in [-1, 1] with NaN, the target mostly telling NaN of x0 from
    every number: the producers split "numbers against NaN" at +inf."""
    rs = np.random.RandomState(seed)
    X = (rs.rand(n, f) * 2 - 1).astype(np.float32)
    missing = rs.rand(n) < 0.3
    y = np.where(missing, 3.0, 0.0) + X[:, 1] + 0.1 * rs.randn(n)
    X[missing, 0] = np.nan
    X[rs.rand(n, f) < 0.05] = np.nan
    return X, y, rs


def onnx_split(path, mode, value, tracks):
    """One split of x0 at value (true branch 1, false branch 2)."""
    import onnx
    from onnx import TensorProto, helper
    kw = {} if tracks is None else {"nodes_missing_value_tracks_true": [tracks, 0, 0]}
    node = helper.make_node(
        "TreeEnsembleRegressor", ["X"], ["Y"], domain="ai.onnx.ml", n_targets=1,
        nodes_falsenodeids=[2, 0, 0], nodes_featureids=[0, 0, 0], nodes_modes=[mode, "LEAF", "LEAF"],
        nodes_nodeids=[0, 1, 2], nodes_treeids=[0, 0, 0], nodes_truenodeids=[1, 0, 0],
        nodes_values=[value, 0.0, 0.0], post_transform="NONE", target_ids=[0, 0], target_nodeids=[1, 2],
        target_treeids=[0, 0], target_weights=[1.0, 2.0], **kw)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 1])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 3)]),
              str(path))


@pytest.mark.parametrize("tracks", [None, 0, 1])
@pytest.mark.parametrize("mode,value", [("BRANCH_LEQ", np.inf), ("BRANCH_LEQ", -np.inf), ("BRANCH_LT", np.inf),
                                        ("BRANCH_LT", -np.inf)])
def test_onnx_split_at_infinity_predicts_as_onnx_runtime(mod, tmp_path, mode, value, tracks):
    ort = pytest.importorskip("onnxruntime")
    path = tmp_path / "m.onnx"
    onnx_split(path, mode, value, tracks)
    rows = f32(np.column_stack([INF_VALUES, np.zeros(len(INF_VALUES))]))
    want = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {"X": rows})[0][:, 0]
    for got in booster_all_ways(mod, path, "onnx", rows) + forest_all_ways(mod, path, "onnx", "regression", rows):
        np.testing.assert_array_equal(got, want)


def inf_thresholds(path):
    import onnx
    ens = [n for n in onnx.load(str(path)).graph.node if n.op_type.startswith("TreeEnsemble")][0]
    a = {x.name: x for x in ens.attribute}
    return sum(1 for v, m in zip(a["nodes_values"].floats, a["nodes_modes"].strings)
               if v == np.inf and m == b"BRANCH_LEQ")


@pytest.mark.parametrize("case", ["hgb_regression", "hgb_binary", "forest_regression", "forest_binary"])
def test_skl2onnx_splits_at_infinity_predict_as_onnx_runtime(mod, tmp_path, case):
    """skl2onnx writes BRANCH_LEQ at inf for models trained on data with NaN."""
    pytest.importorskip("skl2onnx")
    ort = pytest.importorskip("onnxruntime")
    from sklearn.ensemble import (HistGradientBoostingClassifier, HistGradientBoostingRegressor,
                                  RandomForestClassifier, RandomForestRegressor)
    from test_model_import import to_onnx
    X, y, rs = inf_data()
    yb = y > np.median(y)
    model = {"hgb_regression": lambda: HistGradientBoostingRegressor(max_iter=10, max_depth=3).fit(X, y),
             "hgb_binary": lambda: HistGradientBoostingClassifier(max_iter=10, max_depth=3).fit(X, yb),
             "forest_regression": lambda: RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0).fit(X, y),
             "forest_binary": lambda: RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X, yb),
             }[case]()
    path = tmp_path / "m.onnx"
    to_onnx(model, X.shape[1], path)
    if case.startswith("forest"):
        # skl2onnx leaves a forest's directions for missing values out (see sklearn_forest_onnx)
        import onnx
        m = onnx.load(str(path))
        ens = [n for n in m.graph.node if n.op_type.startswith("TreeEnsemble")][0]
        tracks = [a for a in ens.attribute if a.name == "nodes_missing_value_tracks_true"][0]
        del tracks.ints[:]
        tracks.ints.extend(np.concatenate([e.tree_.missing_go_to_left for e in model.estimators_]).astype(int).tolist())
        onnx.save(m, str(path))
    assert inf_thresholds(path) > 0
    rows = inf_rows(X, rs)
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    out = sess.run(None, {sess.get_inputs()[0].name: rows})
    binary = case.endswith("binary")
    want = out[1][:, 1] if binary else out[0][:, 0]
    finite = np.isfinite(rows).all(axis=1) | np.isnan(rows).any(axis=1) & ~np.isinf(rows).any(axis=1)
    np.testing.assert_allclose(want[finite], sklearn_predict(model, rows[finite]), rtol=RTOL, atol=ATOL)
    if case.startswith("forest"):
        ways = forest_all_ways(mod, path, "onnx", "classification" if binary else "regression", rows, proba=int(binary))
    else:
        ways = booster_all_ways(mod, path, "onnx", rows, proba=int(binary))
    for got in ways:
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)


def lgb_inf_model(tmp_path):
    lgb = pytest.importorskip("lightgbm")
    X, y, rs = inf_data()
    b = lgb.train({"objective": "regression", "num_leaves": 7, "verbose": -1, "num_threads": 1},
                  lgb.Dataset(X, label=y), 10)
    path = tmp_path / "m.txt"
    b.save_model(path)
    assert re.search(r"(?m)^threshold=.*\binf\b", path.read_text())
    return b, path, inf_rows(X, rs)


def test_lightgbm_split_at_infinity_predicts_as_lightgbm(mod, tmp_path):
    """LightGBM writes threshold=inf for numbers against NaN; +inf <= inf holds."""
    b, path, rows = lgb_inf_model(tmp_path)
    for got in booster_all_ways(mod, path, "lightgbm", rows):
        np.testing.assert_allclose(got, b.predict(rows), rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("nan_mode", ["Min", "Max"])
def test_catboost_border_at_infinity_predicts_as_catboost(mod, tmp_path, nan_mode):
    """CatBoost keeps borders as float32 and sends "value > border" to its "1"
    side. JSON has no "inf": a border of 1e39 is float32 +inf for CatBoost."""
    cb = pytest.importorskip("catboost")
    rs = np.random.RandomState(0)
    X = (rs.rand(200, 2) - 0.5).astype(np.float32)
    model = cb.CatBoostRegressor(iterations=1, depth=1, verbose=0, allow_writing_files=False, thread_count=1,
                                 border_count=1, nan_mode=nan_mode).fit(X, X[:, 0] > 0)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    text = path.read_text()
    b0 = re.search(r'"border":([-0-9.eE+]+)', text).group(1)
    path.write_text(text.replace(b0, "1e39"))
    producer = cb.CatBoostRegressor().load_model(str(path), format="json")
    rows = f32(np.column_stack([INF_VALUES, np.zeros(len(INF_VALUES))]))
    want = producer.predict(rows)
    assert want[3] == want[0]  # +inf on the "0" side, with 1
    for got in booster_all_ways(mod, path, "cb_json", rows):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("missing", [False, True])
@pytest.mark.parametrize("dt", ["float", "double"])
@pytest.mark.parametrize("op,t", [("lessOrEqual", "INF"), ("greaterThan", "INF"), ("lessOrEqual", "-INF"),
                                  ("greaterThan", "-INF"), ("lessThan", "INF"), ("greaterOrEqual", "INF")])
def test_pmml_comparison_at_infinity_scores_as_jpmml(mod, jpmml, tmp_path, op, t, dt, missing):
    """A missing value fails the comparison (the parent's score), or holds it
    through an isMissing "or"."""
    simple = f'<SimplePredicate field="x1" operator="{op}" value="{t}"/>'
    doc = PMML_DOC.format(dt=dt, t=t).replace('<SimplePredicate field="x1" operator="lessOrEqual" value="' + t + '"/>',
                                              simple)
    if missing:
        doc = doc.replace(simple, '<CompoundPredicate booleanOperator="or">\n<SimplePredicate field="x1" '
                                  'operator="isMissing"/>\n' + simple + '\n</CompoundPredicate>')
    assert simple in doc
    path = tmp_path / "m.pmml"
    path.write_text(doc)
    rows = f32(np.column_stack([INF_VALUES, np.zeros(len(INF_VALUES))]))
    want = jpmml_scores(jpmml, path, rows, "y")
    for got in booster_all_ways(mod, path, "pmml", rows):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("case", ["lightgbm", "forest_binary"])
def test_pmml_export_of_splits_at_infinity(mod, jpmml, tmp_path, case):
    """The stored form of "x <= +inf" ("x >= -inf", NaN on its side) is
    written as PMML, read back bit for bit, and scored alike by JPMML."""
    if case == "lightgbm":
        b, src, rows = lgb_inf_model(tmp_path)
        want, fmt, task, proba = b.predict(rows), "lightgbm", "regression", 0
    else:
        pytest.importorskip("skl2onnx")
        from sklearn.ensemble import RandomForestClassifier
        from test_model_import import to_onnx
        X, y, rs = inf_data(seed=9)
        model = RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X, y > np.median(y))
        src = tmp_path / "m.onnx"
        to_onnx(model, X.shape[1], src)
        assert inf_thresholds(src) > 0
        rows = inf_rows(X, rs)
        ort = pytest.importorskip("onnxruntime")
        sess = ort.InferenceSession(str(src), providers=["CPUExecutionProvider"])
        want, fmt, task, proba = sess.run(None, {sess.get_inputs()[0].name: rows})[1][:, 1], "onnx", "classification", 1
    labels = np.array([0.0, 1.0] if proba else [], np.float64)
    cap, back = mod.model_allocate(), mod.model_allocate()
    out = tmp_path / "m.pmml"
    if case == "lightgbm":
        mod.booster_import(str(src), fmt, cap)
        mod.booster_export(str(out), "pmml", 0, labels, "1", cap)
        mod.booster_import(str(out), "pmml", back)
        ways = lambda c: all_ways(lambda c, x, **kw: bst_predict(mod, c, x, proba, **kw), mod.booster_optimize_trees,
                                  mod.booster_delete, c, rows)
    else:
        mod.rfc_import(str(src), fmt, task, cap)
        mod.rfc_export(str(out), "pmml", 0, labels, "1", cap)
        mod.rfc_import(str(out), "pmml", task, back)
        ways = lambda c: all_ways(lambda c, x, **kw: rf_predict(mod, c, x, proba, **kw), mod.rfc_optimize_trees,
                                  mod.rfc_delete, c, rows)
    assert 'value="-INF"' in out.read_text()
    for ours, again in zip(ways(cap), ways(back)):
        np.testing.assert_allclose(ours, want, rtol=RTOL, atol=ATOL)
        np.testing.assert_array_equal(again, ours)
    np.testing.assert_allclose(jpmml_scores(jpmml, out, rows, "probability(1)" if proba else "y"), want,
                               rtol=RTOL, atol=ATOL)


# ---- item: JSON files read as JSON, whatever their spacing and key order ---------------

def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def respaced(doc):
    """The document as Python's json module writes it: default spacing,
    indented, and indented with sorted keys."""
    return {"default": json.dumps(doc), "indent": json.dumps(doc, indent=2),
            "sorted": json.dumps(doc, indent="\t", sort_keys=True)}


@pytest.mark.parametrize("kind", ["xgboost", "catboost"])
def test_respaced_json_reads_the_same_and_predicts_as_the_producer(mod, tmp_path, kind):
    X, y = nan_data(n=400, seed=4)
    yb = (y > np.median(y)).astype(int)
    path = tmp_path / "m.json"
    if kind == "xgboost":
        xgb = pytest.importorskip("xgboost")
        xgb.XGBClassifier(n_jobs=1, n_estimators=8, max_depth=4).fit(X, yb).save_model(path)
        fmt = "xgb_json"
        load = lambda p: xgb.Booster(model_file=str(p))
        producer = lambda b: b.predict(xgb.DMatrix(X), output_margin=True)
    else:
        cb = pytest.importorskip("catboost")
        cb.CatBoostClassifier(iterations=8, depth=4, verbose=0, thread_count=1,
                              allow_writing_files=False).fit(X, yb).save_model(str(path), format="json")
        fmt = "cb_json"
        load = lambda p: cb.CatBoostClassifier().load_model(str(p), format="json")
        producer = lambda m: m.predict(X, prediction_type="RawFormulaVal")
    cap = mod.model_allocate()
    mod.booster_import(str(path), fmt, cap)
    want = model_bytes(mod, cap)
    for name, text in respaced(json.load(open(path))).items():
        other = tmp_path / f"{name}.json"
        other.write_text(text)
        cap = mod.model_allocate()
        mod.booster_import(str(other), fmt, cap)
        assert model_bytes(mod, cap) == want, name
        np.testing.assert_allclose(bst_predict(mod, cap, X), producer(load(other)), rtol=RTOL, atol=ATOL)


def test_xgboost_categorical_check_holds_whatever_the_spacing(core, tmp_path, raises):
    xgb = pytest.importorskip("xgboost")
    pd = pytest.importorskip("pandas")
    X, y = nan_data(n=300, seed=5)
    frame = pd.DataFrame({"a": pd.Categorical((np.nan_to_num(X[:, 0]) * 4).astype(int)), "b": X[:, 1]})
    path = tmp_path / "m.json"
    xgb.XGBRegressor(n_jobs=1, n_estimators=2, max_depth=2, enable_categorical=True, tree_method="hist").fit(
        frame, frame["a"].cat.codes * 1.0).save_model(path)
    for name, text in respaced(json.load(open(path))).items():
        path.write_text(text)
        with raises("Error", match="non-supported categorical split"):
            core.booster_import(str(path), "xgb_json", core.model_allocate())


# ---- item: files their producer reads otherwise than their text -------------------

def test_xgboost_right_child_other_than_left_plus_one_is_refused(core, tmp_path, raises):
    """XGBoost walks from a split to its left child + 1, whatever
    "right_children" says."""
    xgb = pytest.importorskip("xgboost")
    X, y = nan_data(n=300, seed=6)
    X = np.nan_to_num(X)
    model = xgb.XGBRegressor(n_jobs=1, n_estimators=2, max_depth=3).fit(X, y)
    path = tmp_path / "m.json"
    model.save_model(path)
    doc = json.load(open(path))
    tree = doc["learner"]["gradient_booster"]["model"]["trees"][1]
    tree["right_children"][0] = tree["left_children"][0]
    path.write_text(json.dumps(doc))
    assert np.array_equal(xgb.Booster(model_file=str(path)).predict(xgb.DMatrix(X)), model.predict(X))
    with raises("Error", match=re.escape('tree 1 has a right child that is not its left child + 1 ("right_children")')):
        core.booster_import(str(path), "xgb_json", core.model_allocate())


def test_catboost_split_other_than_its_split_index_names_is_refused(core, tmp_path, raises):
    """CatBoost takes a split from its "split_index" (the place of its border
    among the float features' borders), not from its own "border"."""
    cb = pytest.importorskip("catboost")
    X, y = nan_data(n=300, seed=9)
    model = cb.CatBoostRegressor(iterations=3, depth=2, verbose=0, thread_count=1, allow_writing_files=False).fit(X, y)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    doc = json.load(open(path))
    doc["oblivious_trees"][1]["splits"][0]["border"] += 0.25
    path.write_text(json.dumps(doc, indent=1))
    np.testing.assert_allclose(cb.CatBoostRegressor().load_model(str(path), format="json").predict(X),
                               model.predict(X), rtol=1e-12)
    with raises("Error", match=r'split does not match the border its "split_index" names in line \d+'):
        core.booster_import(str(path), "cb_json", core.model_allocate())


def test_lightgbm_tree_blocks_it_does_not_load_are_refused(core, tmp_path, raises):
    """A block "tree_sizes=" does not list, a block after the end of the
    trees, and the lines of a block beyond the 22 LightGBM reads: LightGBM
    skips them (its predictions stay those of the saved model)."""
    lgb = pytest.importorskip("lightgbm")
    X, y = nan_data(n=300, seed=7)
    b = lgb.train({"objective": "regression", "num_leaves": 4, "verbose": -1, "num_threads": 1}, lgb.Dataset(X, y), 3)
    text = b.model_to_string()
    unsized = re.sub(r"(?m)^tree_sizes=.*\n", "", text)
    tree = text[text.index("Tree=2"):text.index("end of trees")].replace("Tree=2", "Tree=3")
    k = unsized.index("Tree=0\n") + len("Tree=0\n")
    cases = {
        "listed": (text.replace("end of trees", tree + "end of trees"), r"is not one LightGBM loads \(see"),
        "after the end": (unsized + "\n" + tree, r"is not one LightGBM loads \(it follows the end of the trees\)"),
        "too long": (unsized[:k] + "".join(f"note_{i}=1\n" for i in range(8)) + unsized[k:],
                     "tree 0 has more than the 22 lines LightGBM reads"),
    }
    for name, (mutated, message) in cases.items():
        if name != "too long":
            np.testing.assert_array_equal(lgb.Booster(model_str=mutated).predict(X), b.predict(X))
        else:
            assert not np.array_equal(lgb.Booster(model_str=mutated).predict(X), b.predict(X))
        path = tmp_path / "m.txt"
        path.write_text(mutated)
        with raises("Error", match=message):
            core.booster_import(str(path), "lightgbm", core.model_allocate())


# ---- item: NaN split values are refused, by name, in every format ------------------

def nan_split_file(tmp_path, fmt):
    """A producer's file whose first split of tree 1 (tree 0 for PMML) has a
    NaN value; the field that names split values in the format."""
    X, y = nan_data(n=300, seed=8)
    X = np.nan_to_num(X)
    if fmt == "xgb_json":
        xgb = pytest.importorskip("xgboost")
        path = tmp_path / "m.json"
        xgb.XGBRegressor(n_jobs=1, n_estimators=2, max_depth=2).fit(X, y).save_model(path)
        doc = json.load(open(path))
        doc["learner"]["gradient_booster"]["model"]["trees"][1]["split_conditions"][0] = float("nan")
        path.write_text(json.dumps(doc))
        return path, "split_conditions", 1
    if fmt == "cb_json":
        cb = pytest.importorskip("catboost")
        path = tmp_path / "m.json"
        cb.CatBoostRegressor(iterations=2, depth=2, verbose=0, thread_count=1,
                             allow_writing_files=False).fit(X, y).save_model(str(path), format="json")
        doc = json.load(open(path))
        # CatBoost takes the border its split_index names among the features' borders.
        split = doc["oblivious_trees"][1]["splits"][0]
        split["border"] = float("nan")
        k = split["split_index"]
        for feature in doc["features_info"]["float_features"]:
            if k < len(feature["borders"]):
                feature["borders"][k] = float("nan")
                break
            k -= len(feature["borders"])
        path.write_text(json.dumps(doc))
        return path, "border", 1
    if fmt == "lightgbm":
        lgb = pytest.importorskip("lightgbm")
        text = lgb.train({"objective": "regression", "num_leaves": 4, "verbose": -1}, lgb.Dataset(X, y), 2).model_to_string()
        text = re.sub(r"(?m)^tree_sizes=.*\n", "", text)
        k = text.index("Tree=1")
        path = tmp_path / "m.txt"
        path.write_text(text[:k] + re.sub(r"(?m)^threshold=\S+", "threshold=nan", text[k:], count=1))
        return path, "threshold", 1
    if fmt == "onnx":
        onnx = pytest.importorskip("onnx")
        pytest.importorskip("skl2onnx")
        from sklearn.ensemble import GradientBoostingRegressor
        from test_model_import import to_onnx
        path = tmp_path / "m.onnx"
        to_onnx(GradientBoostingRegressor(n_estimators=2, max_depth=2).fit(X, y), X.shape[1], path)
        model = onnx.load(str(path))
        ens = [n for n in model.graph.node if n.op_type.startswith("TreeEnsemble")][0]
        attrs = {a.name: a for a in ens.attribute}
        first = list(attrs["nodes_treeids"].ints).index(1)
        attrs["nodes_values"].floats[first] = float("nan")
        onnx.save(model, str(path))
        return path, "nodes_values", 1
    from test_model_import import DATA
    path = tmp_path / "m.pmml"
    text = open(f"{DATA}/xgb_reg.pmml").read()
    path.write_text(re.sub(r'(<SimplePredicate [^>]*value=")[^"]*"', r'\1NaN"', text, count=1))
    return path, "SimplePredicate value", 0


@pytest.mark.parametrize("fmt", ["xgb_json", "lightgbm", "cb_json", "onnx", "pmml"])
def test_nan_split_values_are_refused(core, tmp_path, raises, fmt):
    path, field, tree = nan_split_file(tmp_path, fmt)
    message = re.escape(f'tree {tree} has a NaN split value ("{field}") in {path}')
    for call in (lambda: core.booster_import(str(path), fmt, core.model_allocate()),
                 lambda: core.generic_import(str(path), fmt, 0, core.model_allocate())):
        with raises("Error", match=message):
            call()
