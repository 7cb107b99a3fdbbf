"""Model files of the real producers, imported and walked by the reference
driver (tests/tools/import_predict), must predict what the producer predicts,
also for rows that sit on, just below and just above every split value.

XGBoost, LightGBM, CatBoost and skl2onnx files are made here; the PMML files
come from sklearn2pmml and are kept in data/model_import (see make_pmml.py
there).
"""

import json
import os
import re
import subprocess
import warnings

import numpy as np
import pytest

from conftest import BUILD_DIR

DRIVER = os.path.join(os.path.dirname(BUILD_DIR), "bin", "import_predict")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "model_import")

RTOL = 1e-5
ATOL = 1e-6


class Refused(Exception):
    pass


def run_import(tmp_path, fmt, path, X, kind="boosting"):
    """Imports path; returns (metadata dict, leaf sums per row of X)."""
    assert os.path.exists(DRIVER), f"build the import driver first ({DRIVER})"
    X = np.ascontiguousarray(X, dtype=np.float32)
    rows = tmp_path / "rows.f32"
    X.tofile(rows)
    out = subprocess.run([DRIVER, fmt, str(path), kind, str(rows), str(X.shape[1])],
                         capture_output=True, text=True, timeout=60)
    if out.returncode == 2:
        raise Refused(out.stdout[len("error "):].strip())
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    k = lines.index(next(l for l in lines if l.startswith("sums ")))
    meta = {l.split()[0]: l.split()[1:] for l in lines[:k]}
    sums = np.array([float(v) for v in lines[k + 1:]])
    assert len(sums) == len(X)
    return meta, sums


def margin(meta, sums):
    return float(meta["base_score"][0]) + float(meta["learning_rate"][0]) * sums


def forest_mean(meta, sums):
    return sums / int(meta["trees"][0])


def expit(z):
    return 1.0 / (1.0 + np.exp(-z))


def edge_rows(X, splits, rs):
    """For every (feature, split value): rows whose feature is the largest
    float32 not above the value, the one below it and the one above it."""
    rows = []
    for f, v in splits:
        x = np.float32(v)
        if float(x) > v:
            x = np.nextafter(x, np.float32(-np.inf))
        for value in (np.nextafter(x, np.float32(-np.inf)), x, np.nextafter(x, np.float32(np.inf))):
            r = X[rs.randint(len(X))].copy()
            r[f] = value
            rows.append(r)
    return np.array(rows, dtype=np.float32).reshape(-1, X.shape[1])


@pytest.fixture(scope="module")
def data():
    rs = np.random.RandomState(3)
    X = rs.rand(300, 5).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(300)
    yb = (y > np.median(y)).astype(int)
    return X, y, yb


@pytest.fixture(scope="module")
def grid_data():
    # A 1/16 grid keeps scikit-learn's double split values exact in float32,
    # so a converted file and its scikit-learn model agree on every row.
    rs = np.random.RandomState(4)
    X = (rs.randint(0, 64, size=(300, 5)) / 16.0).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(300)
    yb = (y > np.median(y)).astype(int)
    return X, y, yb


# ---------------------------------------------------------------- XGBoost

def xgb_splits(path):
    model = json.load(open(path))
    splits = []
    booster = model["learner"]["gradient_booster"]
    for t in booster.get("gbtree", booster)["model"]["trees"]:  # dart keeps its trees within "gbtree"
        for left, f, v in zip(t["left_children"], t["split_indices"], t["split_conditions"]):
            if left != -1:
                splits.append((f, v))
    return splits


@pytest.mark.parametrize("case", ["regression", "binary", "poisson", "forest", "pruned"])
def test_xgboost_predicts_as_xgboost(tmp_path, data, case):
    xgb = pytest.importorskip("xgboost")
    X, y, yb = data
    if case == "regression":
        model = xgb.XGBRegressor(n_jobs=1, n_estimators=6, max_depth=3).fit(X, y)
    elif case == "binary":
        model = xgb.XGBClassifier(n_jobs=1, n_estimators=6, max_depth=3).fit(X, yb)
    elif case == "poisson":
        model = xgb.XGBRegressor(n_jobs=1, n_estimators=6, max_depth=3, objective="count:poisson").fit(X, np.exp(y))
    elif case == "forest":
        model = xgb.XGBRFRegressor(n_jobs=1, n_estimators=5, max_depth=3).fit(X, y)
    else:  # pruned nodes stay in XGBoost's arrays without a parent
        model = xgb.XGBRegressor(n_jobs=1, n_estimators=4, max_depth=5, tree_method="exact", gamma=2.0).fit(X, y)
    path = tmp_path / "model.json"
    model.save_model(path)
    rows = np.vstack([X[:50], edge_rows(X, xgb_splits(path), np.random.RandomState(0))])
    meta, sums = run_import(tmp_path, "xgb_json", path, rows)
    m = margin(meta, sums)
    np.testing.assert_allclose(m, model.predict(rows, output_margin=True), rtol=RTOL, atol=ATOL)
    if case == "binary":
        np.testing.assert_allclose(expit(m), model.predict_proba(rows)[:, 1], rtol=RTOL, atol=ATOL)
        assert meta["link"] == ["1", "1"]
    elif case == "poisson":
        np.testing.assert_allclose(np.exp(m), model.predict(rows), rtol=RTOL, atol=ATOL)
        assert meta["link"] == ["2", "1"]
    else:
        np.testing.assert_allclose(m, model.predict(rows), rtol=RTOL, atol=ATOL)


def test_xgboost_refusals(tmp_path, data):
    xgb = pytest.importorskip("xgboost")
    pd = pytest.importorskip("pandas")
    X, y, yb = data
    cases = [
        (xgb.XGBClassifier(n_jobs=1, n_estimators=2, max_depth=2).fit(X, (y * 3).astype(int) % 3), "non-supported multi-class model"),
        (xgb.XGBRegressor(n_jobs=1, n_estimators=2, booster="gblinear").fit(X, y), "non-supported booster gblinear"),
    ]
    frame = pd.DataFrame({"a": pd.Categorical((X[:, 0] * 4).astype(int)), "b": X[:, 1]})
    cases.append((xgb.XGBRegressor(n_jobs=1, n_estimators=2, max_depth=2, enable_categorical=True, tree_method="hist")
                  .fit(frame, frame["a"].cat.codes * 1.0 + X[:, 1]), "non-supported categorical split"))
    for model, message in cases:
        path = tmp_path / "model.json"
        model.save_model(path)
        with pytest.raises(Refused, match=message + " in " + re.escape(str(path))):
            run_import(tmp_path, "xgb_json", path, X[:2])


# ---------------------------------------------------------------- LightGBM

def lgb_splits(booster):
    splits = []

    def walk(node):
        if "split_feature" in node:
            splits.append((node["split_feature"], node["threshold"]))
            walk(node["left_child"])
            walk(node["right_child"])

    for t in booster.dump_model()["tree_info"]:
        walk(t["tree_structure"])
    return splits


@pytest.mark.parametrize("case", ["regression", "binary", "poisson"])
def test_lightgbm_predicts_as_lightgbm(tmp_path, data, case):
    lgb = pytest.importorskip("lightgbm")
    X, y, yb = data
    if case == "regression":
        model = lgb.LGBMRegressor(n_jobs=1, n_estimators=6, num_leaves=7, verbose=-1).fit(X, y)
    elif case == "binary":
        model = lgb.LGBMClassifier(n_jobs=1, n_estimators=6, num_leaves=7, verbose=-1).fit(X, yb)
    else:
        model = lgb.LGBMRegressor(n_jobs=1, n_estimators=6, num_leaves=7, objective="poisson", verbose=-1).fit(X, np.exp(y))
    path = tmp_path / "model.txt"
    model.booster_.save_model(path)
    rows = np.vstack([X[:50], edge_rows(X, lgb_splits(model.booster_), np.random.RandomState(0))])
    meta, sums = run_import(tmp_path, "lightgbm", path, rows)
    m = margin(meta, sums)
    np.testing.assert_allclose(m, model.predict(rows, raw_score=True), rtol=RTOL, atol=ATOL)
    if case == "binary":
        np.testing.assert_allclose(expit(m), model.predict_proba(rows)[:, 1], rtol=RTOL, atol=ATOL)
    elif case == "poisson":
        np.testing.assert_allclose(np.exp(m), model.predict(rows), rtol=RTOL, atol=ATOL)


def test_lightgbm_refusals(tmp_path, data):
    lgb = pytest.importorskip("lightgbm")
    X, y, yb = data
    Xc = X.copy()
    Xc[:, 0] = (X[:, 0] * 5).astype(int)
    cases = [
        (lgb.LGBMClassifier(n_jobs=1, n_estimators=2, num_leaves=3, verbose=-1).fit(X, (y * 3).astype(int) % 3),
         "non-supported multi-class model"),
        (lgb.LGBMRegressor(n_jobs=1, n_estimators=2, num_leaves=3, linear_tree=True, verbose=-1).fit(X, y),
         "non-supported linear tree"),
        (lgb.LGBMRegressor(n_jobs=1, n_estimators=2, num_leaves=4, min_child_samples=5, verbose=-1)
         .fit(Xc, Xc[:, 0] * 3, categorical_feature=[0]), "non-supported categorical split"),
    ]
    for model, message in cases:
        path = tmp_path / "model.txt"
        model.booster_.save_model(path)
        with pytest.raises(Refused, match=message + " in " + re.escape(str(path))):
            run_import(tmp_path, "lightgbm", path, X[:2])


# ---------------------------------------------------------------- CatBoost

def cb_splits(path):
    splits = []
    for t in json.load(open(path))["oblivious_trees"]:
        for s in t["splits"]:
            splits.append((s["float_feature_index"], s["border"]))
    return splits


@pytest.mark.parametrize("case", ["regression", "binary"])
def test_catboost_predicts_as_catboost(tmp_path, data, case):
    cb = pytest.importorskip("catboost")
    X, y, yb = data
    if case == "regression":
        model = cb.CatBoostRegressor(iterations=6, depth=3, verbose=0, thread_count=1, allow_writing_files=False).fit(X, y)
    else:
        model = cb.CatBoostClassifier(iterations=6, depth=3, verbose=0, thread_count=1, allow_writing_files=False).fit(X, yb)
    path = tmp_path / "model.json"
    model.save_model(str(path), format="json")
    rows = np.vstack([X[:50], edge_rows(X, cb_splits(path), np.random.RandomState(0))])
    meta, sums = run_import(tmp_path, "cb_json", path, rows)
    m = margin(meta, sums)
    np.testing.assert_allclose(m, model.predict(rows, prediction_type="RawFormulaVal"), rtol=RTOL, atol=ATOL)
    if case == "binary":
        np.testing.assert_allclose(expit(m), model.predict_proba(rows)[:, 1], rtol=RTOL, atol=ATOL)


def test_catboost_refuses_multi_class(tmp_path, data):
    cb = pytest.importorskip("catboost")
    X, y, yb = data
    model = cb.CatBoostClassifier(iterations=2, depth=2, verbose=0, thread_count=1, allow_writing_files=False).fit(X, (y * 3).astype(int) % 3)
    path = tmp_path / "model.json"
    model.save_model(str(path), format="json")
    with pytest.raises(Refused, match="non-supported multi-class model in " + re.escape(str(path))):
        run_import(tmp_path, "cb_json", path, X[:2])


# ---------------------------------------------------------------- ONNX (skl2onnx)

def to_onnx(model, n_features, path):
    from skl2onnx import convert_sklearn
    from skl2onnx.common.data_types import FloatTensorType
    options = {id(model): {"zipmap": False}} if hasattr(model, "classes_") else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        onx = convert_sklearn(model, initial_types=[("x", FloatTensorType([None, n_features]))], options=options)
    path.write_bytes(onx.SerializeToString())


def sk_splits(model):
    estimators = np.ravel(getattr(model, "estimators_", [model]))
    return [(f, t) for e in estimators for f, t in zip(e.tree_.feature, e.tree_.threshold) if f >= 0]


@pytest.mark.parametrize("case", ["forest_regression", "boosting_regression", "forest_binary", "boosting_binary"])
def test_onnx_predicts_as_scikit_learn(tmp_path, grid_data, case):
    pytest.importorskip("skl2onnx")
    from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                                  RandomForestRegressor)
    X, y, yb = grid_data
    model = {
        "forest_regression": lambda: RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0).fit(X, y),
        "boosting_regression": lambda: GradientBoostingRegressor(n_estimators=5, max_depth=3).fit(X, y),
        "forest_binary": lambda: RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X, yb),
        "boosting_binary": lambda: GradientBoostingClassifier(n_estimators=5, max_depth=3).fit(X, yb),
    }[case]()
    path = tmp_path / "model.onnx"
    to_onnx(model, X.shape[1], path)
    rows = np.vstack([X[:50], edge_rows(X, sk_splits(model), np.random.RandomState(0))])
    kind = case.split("_")[0]
    meta, sums = run_import(tmp_path, "onnx", path, rows, kind)
    if case == "forest_regression":
        np.testing.assert_allclose(forest_mean(meta, sums), model.predict(rows), rtol=RTOL, atol=ATOL)
        # Read for a booster, the same file sums to the same prediction.
        meta_b, sums_b = run_import(tmp_path, "onnx", path, rows, "boosting")
        np.testing.assert_allclose(margin(meta_b, sums_b), model.predict(rows), rtol=RTOL, atol=ATOL)
    elif case == "boosting_regression":
        np.testing.assert_allclose(margin(meta, sums), model.predict(rows), rtol=RTOL, atol=ATOL)
    elif case == "forest_binary":
        np.testing.assert_allclose(forest_mean(meta, sums), model.predict_proba(rows)[:, 1], rtol=RTOL, atol=ATOL)
        assert meta["ensemble_type"] == ["1", "1"] and meta["classes"] == ["2", "1", "0", "1"]
    else:
        np.testing.assert_allclose(expit(margin(meta, sums)), model.predict_proba(rows)[:, 1], rtol=RTOL, atol=ATOL)
        assert meta["ensemble_type"] == ["0", "1"] and meta["link"] == ["1", "1"]


def test_onnx_refusals(tmp_path, grid_data):
    pytest.importorskip("skl2onnx")
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    X, y, yb = grid_data
    cases = [
        (RandomForestClassifier(n_estimators=2, max_depth=2).fit(X, (y * 3).astype(int) % 3),
         "non-supported multi-class model"),
        (make_pipeline(StandardScaler(), RandomForestRegressor(n_estimators=2, max_depth=2)).fit(X, y),
         "non-supported operator in front of the tree ensemble"),
    ]
    for model, message in cases:
        path = tmp_path / "model.onnx"
        to_onnx(model, X.shape[1], path)
        with pytest.raises(Refused, match=message + " in " + re.escape(str(path))):
            run_import(tmp_path, "onnx", path, X[:2])


# ---------------------------------------------------------------- PMML (sklearn2pmml)

@pytest.mark.parametrize("name", ["rf_reg", "rf_bin", "xgb_reg", "xgb_bin", "lgbm_reg"])
def test_pmml_predicts_as_producer(tmp_path, name):
    expected = np.load(os.path.join(DATA, "expected.npz"))
    rows, pred = expected[name + "_rows"], expected[name + "_pred"]
    meta, sums = run_import(tmp_path, "pmml", os.path.join(DATA, name + ".pmml"), rows)
    if name.startswith("rf"):
        assert meta["ensemble_type"] == ["1", "1"]
        got = forest_mean(meta, sums)
    else:
        assert meta["ensemble_type"] == ["0", "1"]
        got = margin(meta, sums)
        if name.endswith("bin"):
            got = expit(got)
    np.testing.assert_allclose(got, pred, rtol=RTOL, atol=ATOL)
    if name.endswith("bin"):
        assert meta["classes"] == ["2", "1", "0", "1"]
