"""rfc_import / booster_import / generic_import of the real producers' files
predict what the producer predicts (also on rows that sit on, just below and
just above every split value); rfc_export / booster_export write PMML that
reads back into models predicting bit-identically; refusals of the import and
export methods."""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import BUILD_DIR
from test_model_import import (DATA, cb_splits, edge_rows, lgb_splits, sk_splits, to_onnx, xgb_splits)

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)
RTOL, ATOL = 1e-5, 1e-6


def f32(a):
    return np.ascontiguousarray(a, np.float32)


def rf_predict(mod, cap, X, proba=0):
    n, f = X.shape
    return mod.rfc_predict(n, f, 1, E64, E32, f32(X).ravel(), proba, 2, 0, cap)[0]


def bst_predict(mod, cap, X, proba=0, k=2):
    n, f = X.shape
    return mod.booster_predict(n, f, 1, E64, E32, f32(X).ravel(), proba, k, 0, cap)[0]


def generic_predict(mod, path, ftype, X):
    """Imports a file with generic_import and predicts X as the file says:
    probabilities of a classifier, values of a regressor."""
    cap = mod.model_allocate()
    task, kind, _, k, _, _ = mod.generic_import(str(path), ftype, 0, cap)
    proba = int(task == "classification")
    if kind == "forest":
        return rf_predict(mod, cap, X, proba)
    return bst_predict(mod, cap, X, proba, k)


def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def expit(z):
    return 1.0 / (1.0 + np.exp(-z))


@pytest.fixture(scope="module")
def data():
    rs = np.random.RandomState(3)
    X = rs.rand(300, 5).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(300)
    yb = (y > np.median(y)).astype(int)
    return X, y, yb


@pytest.fixture(scope="module")
def grid_data():
    # A 1/16 grid keeps scikit-learn's double split values exact in float32.
    rs = np.random.RandomState(4)
    X = (rs.randint(0, 64, size=(300, 5)) / 16.0).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(300)
    yb = (y > np.median(y)).astype(int)
    return X, y, yb


def check_booster(mod, path, fmt, rows, want, proba, task):
    """booster_import and generic_import of path predict want on rows."""
    cap = mod.model_allocate()
    classes, k = mod.booster_import(str(path), fmt, cap)
    assert k == 2 and (classes is None) == (task == "regression")
    np.testing.assert_allclose(bst_predict(mod, cap, rows, proba), want, rtol=RTOL, atol=ATOL)
    cap2 = mod.model_allocate()
    got_task, kind, classes2, k2, used, desc = mod.generic_import(str(path), fmt, 0, cap2)
    assert (got_task, kind, k2) == (task, "boosting", 2)
    assert model_bytes(mod, cap2) == model_bytes(mod, cap)
    return cap


# ---- XGBoost, LightGBM, CatBoost: boosters ----------------------------------------

@pytest.mark.parametrize("case", ["regression", "binary", "poisson", "dart", "dart_binary"])
def test_xgboost_files_predict_as_xgboost(mod, tmp_path, data, case):
    xgb = pytest.importorskip("xgboost")
    X, y, yb = data
    kw = dict(n_jobs=1, n_estimators=6, max_depth=3)
    # dart predicts each tree times its weight_drop entry (here not all 1).
    dart = dict(booster="dart", rate_drop=0.5, skip_drop=0.0, random_state=1)
    model = {"regression": lambda: xgb.XGBRegressor(**kw).fit(X, y),
             "binary": lambda: xgb.XGBClassifier(**kw).fit(X, yb),
             "poisson": lambda: xgb.XGBRegressor(objective="count:poisson", **kw).fit(X, np.exp(y)),
             "dart": lambda: xgb.XGBRegressor(**kw, **dart).fit(X, y),
             "dart_binary": lambda: xgb.XGBClassifier(**kw, **dart).fit(X, yb)}[case]()
    path = tmp_path / "model.json"
    model.save_model(path)
    if case.startswith("dart"):
        assert len(set(json.load(open(path))["learner"]["gradient_booster"]["weight_drop"])) > 1
    rows = np.vstack([X[:50], edge_rows(X, xgb_splits(path), np.random.RandomState(0))])
    if case.endswith("binary"):
        check_booster(mod, path, "xgb_json", rows, model.predict_proba(rows)[:, 1], 1, "regression")
    else:
        check_booster(mod, path, "xgb_json", rows, model.predict(rows), 0, "regression")


def test_xgboost_file_saved_after_early_stopping_predicts_all_its_trees(core, tmp_path, data):
    """Such a file holds every tree and the best_iteration: booster_import
    uses all the trees, as xgboost.Booster(model_file=...) predicts, while
    the scikit-learn wrapper's predict stops at best_iteration; the file of
    booster[:best_iteration + 1] gives the latter."""
    xgb = pytest.importorskip("xgboost")
    X, y, _ = data
    model = xgb.XGBRegressor(n_estimators=200, max_depth=4, learning_rate=0.5, early_stopping_rounds=3, n_jobs=1)
    model.fit(X[:200], y[:200] + np.random.RandomState(0).randn(200), eval_set=[(X[200:], y[200:])], verbose=False)
    booster = model.get_booster()
    assert booster.best_iteration + 1 < booster.num_boosted_rounds()
    path, cut = tmp_path / "all.json", tmp_path / "best.json"
    model.save_model(path)
    booster[:booster.best_iteration + 1].save_model(cut)
    for file, want in ((path, xgb.Booster(model_file=str(path)).predict(xgb.DMatrix(X))), (cut, model.predict(X))):
        cap = core.model_allocate()
        core.booster_import(str(file), "xgb_json", cap)
        np.testing.assert_allclose(bst_predict(core, cap, X), want, rtol=RTOL, atol=ATOL)
    assert not np.allclose(model.predict(X), xgb.Booster(model_file=str(path)).predict(xgb.DMatrix(X)))


@pytest.mark.parametrize("case", ["regression", "binary"])
def test_lightgbm_files_predict_as_lightgbm(mod, tmp_path, data, case):
    lgb = pytest.importorskip("lightgbm")
    X, y, yb = data
    kw = dict(n_jobs=1, n_estimators=6, num_leaves=7, verbose=-1)
    model = lgb.LGBMRegressor(**kw).fit(X, y) if case == "regression" else lgb.LGBMClassifier(**kw).fit(X, yb)
    path = tmp_path / "model.txt"
    model.booster_.save_model(path)
    rows = np.vstack([X[:50], edge_rows(X, lgb_splits(model.booster_), np.random.RandomState(0))])
    if case == "binary":
        check_booster(mod, path, "lightgbm", rows, model.predict_proba(rows)[:, 1], 1, "regression")
    else:
        check_booster(mod, path, "lightgbm", rows, model.predict(rows), 0, "regression")


@pytest.mark.parametrize("case", ["regression", "binary"])
def test_catboost_files_predict_as_catboost(mod, tmp_path, data, case):
    cb = pytest.importorskip("catboost")
    X, y, yb = data
    kw = dict(iterations=6, depth=3, verbose=0, thread_count=1, allow_writing_files=False)
    model = cb.CatBoostRegressor(**kw).fit(X, y) if case == "regression" else cb.CatBoostClassifier(**kw).fit(X, yb)
    path = tmp_path / "model.json"
    model.save_model(str(path), format="json")
    rows = np.vstack([X[:50], edge_rows(X, cb_splits(path), np.random.RandomState(0))])
    if case == "binary":
        check_booster(mod, path, "cb_json", rows, model.predict_proba(rows)[:, 1], 1, "regression")
    else:
        check_booster(mod, path, "cb_json", rows, model.predict(rows), 0, "regression")


# ---- ONNX (skl2onnx): forests and boosters ----------------------------------------

@pytest.mark.parametrize("case", ["forest_regression", "forest_binary", "boosting_regression", "boosting_binary"])
def test_onnx_files_predict_as_scikit_learn(mod, tmp_path, grid_data, case):
    pytest.importorskip("skl2onnx")
    from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                                  RandomForestRegressor)
    X, y, yb = grid_data
    model = {
        "forest_regression": lambda: RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0).fit(X, y),
        "forest_binary": lambda: RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X, yb),
        "boosting_regression": lambda: GradientBoostingRegressor(n_estimators=5, max_depth=3).fit(X, y),
        "boosting_binary": lambda: GradientBoostingClassifier(n_estimators=5, max_depth=3).fit(X, yb),
    }[case]()
    path = tmp_path / "model.onnx"
    to_onnx(model, X.shape[1], path)
    rows = np.vstack([X[:50], edge_rows(X, sk_splits(model), np.random.RandomState(0))])
    binary = case.endswith("binary")
    want = model.predict_proba(rows)[:, 1] if binary else model.predict(rows)
    task = "classification" if binary else "regression"
    if case.startswith("forest"):
        cap = mod.model_allocate()
        classes, k = mod.rfc_import(str(path), "onnx", task, cap)
        assert k == 2
        if binary:
            assert classes.dtype == np.float32 and list(classes) == [0.0, 1.0]
        else:
            assert classes is None
        np.testing.assert_allclose(rf_predict(mod, cap, rows, int(binary)), want, rtol=RTOL, atol=ATOL)
        cap2 = mod.model_allocate()
        got = mod.generic_import(str(path), "onnx", 0, cap2)
        assert got[0] == task and got[3] == 2
        if binary:
            # The leaves hold class probabilities: generic_import builds the forest
            # (a sum of its trees would not be the probability), a booster refuses it.
            assert got[1] == "forest" and model_bytes(mod, cap2) == model_bytes(mod, cap)
            with pytest.raises(Exception, match="random forest"):
                mod.booster_import(str(path), "onnx", mod.model_allocate())
        else:
            # A regression forest is a sum of scaled trees for a booster.
            assert got[1] == "boosting"
            np.testing.assert_allclose(bst_predict(mod, cap2, rows), want, rtol=RTOL, atol=ATOL)
    else:
        cap = mod.model_allocate()
        classes, k = mod.booster_import(str(path), "onnx", cap)
        assert k == 2 and (classes is None) != binary
        np.testing.assert_allclose(bst_predict(mod, cap, rows, int(binary)), want, rtol=RTOL, atol=ATOL)
        got = mod.generic_import(str(path), "onnx", 0, mod.model_allocate())
        assert got[:2] == (task, "boosting")
        if binary:  # a sum of margins behind a sigmoid is no forest
            with pytest.raises(Exception, match="boosting model"):
                mod.rfc_import(str(path), "onnx", task, mod.model_allocate())


STRING_LABELLED = ["tree", "forest", "extra_trees", "gradient_boosting", "hist_gradient_boosting", "lightgbm"]


def string_labelled_onnx(kind, X, y, zipmap):
    """A classifier trained on string labels and converted by skl2onnx (by
    onnxmltools for LightGBM): (ONNX model, the classifier)."""
    import warnings
    from sklearn.ensemble import (ExtraTreesClassifier, GradientBoostingClassifier, HistGradientBoostingClassifier,
                                  RandomForestClassifier)
    from sklearn.tree import DecisionTreeClassifier
    if kind == "lightgbm":
        import lightgbm as lgb
        from onnxmltools.convert import convert_lightgbm
        from onnxmltools.convert.common.data_types import FloatTensorType
        model = lgb.LGBMClassifier(n_estimators=5, num_leaves=7, verbose=-1, n_jobs=1).fit(X, y)
        return convert_lightgbm(model, initial_types=[("x", FloatTensorType([None, X.shape[1]]))], zipmap=zipmap,
                                target_opset=15), model
    from skl2onnx import convert_sklearn
    from skl2onnx.common.data_types import FloatTensorType
    from threadpoolctl import threadpool_limits
    with threadpool_limits(1):  # a busy machine's cores would slow HistGradientBoosting a thousandfold
        model = {"tree": lambda: DecisionTreeClassifier(max_depth=4, random_state=0),
                 "forest": lambda: RandomForestClassifier(n_estimators=4, max_depth=4, random_state=0),
                 "extra_trees": lambda: ExtraTreesClassifier(n_estimators=4, max_depth=4, random_state=0),
                 "gradient_boosting": lambda: GradientBoostingClassifier(n_estimators=4, max_depth=3, random_state=0),
                 "hist_gradient_boosting": lambda: HistGradientBoostingClassifier(max_iter=4, max_depth=3)}[kind]().fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return convert_sklearn(model, initial_types=[("x", FloatTensorType([None, X.shape[1]]))],
                               options={id(model): {"zipmap": zipmap}}), model


@pytest.mark.parametrize("zipmap", [True, False])
@pytest.mark.parametrize("kind", STRING_LABELLED)
def test_onnx_string_labelled_classifiers_score_as_onnx_runtime(mod, tmp_path, raises, grid_data, kind, zipmap):
    """Classifiers trained on the labels "no" and "yes", as the converters
    write them (classlabels_strings), were refused: two classes now score as
    onnxruntime scores them, the probability of the second label of the
    file, and their labels array holds the classes' positions 0 and 1 (the
    prediction +1 for "yes"); three classes are refused as multi-class."""
    pytest.importorskip("onnxmltools" if kind == "lightgbm" else "skl2onnx")
    ort = pytest.importorskip("onnxruntime")
    X, y, yb = grid_data
    onx, model = string_labelled_onnx(kind, X, np.where(yb == 1, "yes", "no"), zipmap)
    path = tmp_path / "model.onnx"
    path.write_bytes(onx.SerializeToString())
    ensemble = next(n for n in onx.graph.node if n.op_type.startswith("TreeEnsemble"))
    assert [list(a.strings) for a in ensemble.attribute if a.name == "classlabels_strings"] == [[b"no", b"yes"]]
    rows = np.vstack([X[:50], edge_rows(X, onnx_splits(onx), np.random.RandomState(0))])
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    labels, probs = sess.run(None, {sess.get_inputs()[0].name: rows})
    want = np.array([p["yes"] for p in probs]) if zipmap else probs[:, 1]
    cap = mod.model_allocate()
    task, ensemble_kind, classes, k, _, _ = mod.generic_import(str(path), "onnx", 0, cap)
    assert (task, k, classes.tolist()) == ("classification", 2, [0.0, 1.0])
    forest = ensemble_kind == "forest"
    assert forest == (kind in ("tree", "forest", "extra_trees"))
    predict = rf_predict if forest else bst_predict
    np.testing.assert_allclose(predict(mod, cap, rows, 1), want, rtol=RTOL, atol=ATOL)
    # onnxruntime's label where the probability is not a tie
    clear = np.abs(want - 0.5) > 1e-6
    assert (predict(mod, cap, rows, 0)[clear] == np.where(labels[clear] == "yes", 1, -1)).all()
    # three classes, as with int64 labels
    onx3, _ = string_labelled_onnx(kind, X, np.array(["no", "yes", "maybe"])[yb + (X[:, 2] > 2)], zipmap)
    path.write_bytes(onx3.SerializeToString())
    with raises("Error", match="^non-supported multi-class model in "):
        mod.generic_import(str(path), "onnx", 0, mod.model_allocate())


# ---- ONNX (onnxmltools): LightGBM and XGBoost boosters ------------------------------

def onnx_splits(onx):
    node = next(n for n in onx.graph.node if n.op_type.startswith("TreeEnsemble"))
    a = {x.name: x for x in node.attribute}
    return [(f, v) for f, v, m in zip(a["nodes_featureids"].ints, a["nodes_values"].floats, a["nodes_modes"].strings)
            if m != b"LEAF"]


def onnxmltools_file(case, X, y, yb):
    """An onnxmltools conversion: (ONNX model, the producer's model). The
    ZipMap of an XGBoost classifier comes from skl2onnx with onnxmltools'
    converter registered, as onnxmltools documents it."""
    import lightgbm as lgb
    import xgboost as xgb
    from onnxmltools.convert import convert_lightgbm, convert_xgboost
    from onnxmltools.convert.common.data_types import FloatTensorType
    lib, kind = case.split("_", 1)
    types = [("X", FloatTensorType([None, X.shape[1]]))]
    if lib == "lgb":
        kw = dict(n_estimators=8, num_leaves=7, verbose=-1, n_jobs=1)
        model = (lgb.LGBMClassifier(**kw).fit(X, yb) if kind.startswith("binary")
                 else lgb.LGBMRegressor(objective=kind, **kw).fit(X, np.exp(y) if kind == "poisson" else y))
        return convert_lightgbm(model, initial_types=types, zipmap=kind == "binary_zipmap", target_opset=15), model
    kw = dict(n_estimators=8, max_depth=3, n_jobs=1)
    model = (xgb.XGBClassifier(**kw).fit(X, yb) if kind.startswith("binary")
             else xgb.XGBRegressor(objective="count:poisson" if kind == "poisson" else "reg:squarederror", **kw)
             .fit(X, np.exp(y) if kind == "poisson" else y))
    if kind != "binary_zipmap":
        return convert_xgboost(model, initial_types=types, target_opset=15), model
    from onnxmltools.convert.xgboost.operator_converters.XGBoost import convert_xgboost as xgb_converter
    from skl2onnx import convert_sklearn, update_registered_converter
    from skl2onnx.common.data_types import FloatTensorType as SklFloat
    from skl2onnx.common.shape_calculator import calculate_linear_classifier_output_shapes
    update_registered_converter(xgb.XGBClassifier, "XGBoostXGBClassifier", calculate_linear_classifier_output_shapes,
                                xgb_converter, options={"nocl": [True, False], "zipmap": [True, False, "columns"]})
    return convert_sklearn(model, initial_types=[("X", SklFloat([None, X.shape[1]]))],
                           target_opset={"": 15, "ai.onnx.ml": 3}), model


@pytest.mark.parametrize("case", ["lgb_binary", "lgb_binary_zipmap", "lgb_regression", "lgb_poisson", "xgb_binary",
                                  "xgb_binary_zipmap", "xgb_regression", "xgb_poisson"])
def test_onnxmltools_files_predict_as_onnx_runtime(mod, tmp_path, raises, data, case):
    """LightGBM and XGBoost boosters converted by onnxmltools score as
    onnxruntime scores them on rows on and around every split value (and as
    their producer predicts away from them: onnxmltools rounds LightGBM's
    double split values to float32): LightGBM's classifier without ZipMap multiplies
    its probabilities by a constant 1, its Poisson regressor passes Exp (the
    exponential link). XGBoost's Poisson regressor also multiplies by its
    base score, which no link of ours gives: it is refused by name."""
    pytest.importorskip("onnxmltools")
    ort = pytest.importorskip("onnxruntime")
    ort.set_default_logger_severity(3)
    X, y, yb = data
    onx, model = onnxmltools_file(case, X, y, yb)
    path = tmp_path / "model.onnx"
    path.write_bytes(onx.SerializeToString())
    rows = np.vstack([X[:50], edge_rows(X, onnx_splits(onx), np.random.RandomState(0))])
    out = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {"X": rows})
    if case == "xgb_poisson":
        with raises("Error", match=r"non-supported operator Mul after the tree ensemble \(by a constant other than 1\)"):
            mod.booster_import(str(path), "onnx", mod.model_allocate())
        return
    binary = "binary" in case
    if binary:
        want = np.array([p[1] for p in out[1]]) if case.endswith("zipmap") else out[1][:, 1]
        producer = model.predict_proba(rows)[:, 1]
    else:
        want, producer = out[0][:, 0], model.predict(rows)
    cap = check_booster(mod, path, "onnx", rows, want, int(binary), "classification" if binary else "regression")
    np.testing.assert_allclose(bst_predict(mod, cap, rows, int(binary))[:50], producer[:50], rtol=RTOL, atol=ATOL)


# ---- PMML (sklearn2pmml files) ------------------------------------------------------

@pytest.mark.parametrize("name", ["rf_reg", "rf_bin", "xgb_reg", "xgb_bin", "lgbm_reg", "xgb_nan_reg", "xgb_nan_bin_dc",
                                  "lgbm_nan_bin", "lgbm_nan_reg_dc"])
def test_pmml_files_predict_as_producer(mod, name):
    """Also rows with missing values, where the document gives them the
    producer's direction: by the order of a split's predicates (missing
    values fail a comparison), or by the Nodes' defaultChild (the *_dc files,
    binary splits written with compact=False)."""
    expected = np.load(os.path.join(DATA, "expected.npz"))
    rows, want = expected[name + "_rows"], expected[name + "_pred"]
    if name + "_nan_rows" in expected:
        rows = np.vstack([rows, expected[name + "_nan_rows"]])
        want = np.concatenate([want, expected[name + "_nan_pred"]])
    path = os.path.join(DATA, name + ".pmml")
    binary = "_bin" in name
    task = "classification" if binary else "regression"
    cap = mod.model_allocate()
    got_task, kind, classes, k, used, desc = mod.generic_import(path, "pmml", 0, cap)
    assert (got_task, k) == (task, 2)
    # sklearn2pmml declares the columns the trees use
    assert list(used) == [int(n[1:]) - 1 for n in desc["features"]["name"]]
    assert desc["target_field"]["name"] == ["y"]
    if binary:
        assert list(classes) == [0.0, 1.0]
    if name.startswith("rf"):
        assert kind == "forest"
        np.testing.assert_allclose(rf_predict(mod, cap, rows, int(binary)), want, rtol=RTOL, atol=ATOL)
        cap2 = mod.model_allocate()
        assert mod.rfc_import(path, "pmml", task, cap2)[1] == 2
    else:
        assert kind == "boosting"
        np.testing.assert_allclose(bst_predict(mod, cap, rows, int(binary)), want, rtol=RTOL, atol=ATOL)
        cap2 = mod.model_allocate()
        assert mod.booster_import(path, "pmml", cap2)[1] == 2
    assert model_bytes(mod, cap2) == model_bytes(mod, cap)
    if name.startswith("rf"):
        # missingValueStrategy="nullPrediction": the document gives no
        # prediction where a missing value meets a split (JPMML returns none).
        # The tree form has no such outcome; the import keeps the trees' own
        # rule there, the comparison fails as for +inf.
        nan_rows = rows.copy()
        nan_rows[::2, 1] = np.nan
        nan_rows[1::3, 3] = np.nan
        inf_rows = np.where(np.isnan(nan_rows), np.float32(np.inf), nan_rows)
        np.testing.assert_array_equal(rf_predict(mod, cap, nan_rows, int(binary)),
                                      rf_predict(mod, cap, inf_rows, int(binary)))


def two_tree_document(algorithm, method, target=""):
    """Two regression trees on x1 < 0.5: the first scores 1 or else 2, the
    second 3 or else 4; the model's segmentation combines them by method (a
    chain's last tree names the target y, under which its value is found)."""
    def segment(i, a, b):
        y = '\t\t\t\t\t\t<MiningField name="y" usageType="target"/>\n' if method == "modelChain" and i == 2 else ""
        return (f'\t\t\t<Segment id="{i}">\n\t\t\t\t<True/>\n'
                '\t\t\t\t<TreeModel functionName="regression" noTrueChildStrategy="returnLastPrediction">\n'
                f'\t\t\t\t\t<MiningSchema>\n{y}\t\t\t\t\t\t<MiningField name="x1"/>\n\t\t\t\t\t</MiningSchema>\n'
                f'\t\t\t\t\t<Node score="{b}">\n\t\t\t\t\t\t<True/>\n\t\t\t\t\t\t<Node score="{a}">\n'
                '\t\t\t\t\t\t\t<SimplePredicate field="x1" operator="lessThan" value="0.5"/>\n'
                '\t\t\t\t\t\t</Node>\n\t\t\t\t\t</Node>\n\t\t\t\t</TreeModel>\n\t\t\t</Segment>\n')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">\n'
            '\t<Header/>\n\t<DataDictionary>\n\t\t<DataField name="y" optype="continuous" dataType="double"/>\n'
            '\t\t<DataField name="x1" optype="continuous" dataType="float"/>\n\t</DataDictionary>\n'
            f'\t<MiningModel functionName="regression" algorithmName="{algorithm}">\n'
            '\t\t<MiningSchema>\n\t\t\t<MiningField name="y" usageType="target"/>\n'
            '\t\t\t<MiningField name="x1"/>\n\t\t</MiningSchema>\n'
            f'{target}\t\t<Segmentation multipleModelMethod="{method}">\n'
            + segment(1, 1, 2) + segment(2, 3, 4) + '\t\t</Segmentation>\n\t</MiningModel>\n</PMML>\n')


SCALED_TARGET = '\t\t<Targets>\n\t\t\t<Target field="y" rescaleFactor="2" rescaleConstant="0.5"/>\n\t\t</Targets>\n'
# (algorithm, method, Target): the two rows x1 = 0.25 and 0.75 score as JPMML scores them.
SEGMENTATION_CASES = [
    ("XGBoost", "sum", "", [4.0, 6.0]),
    ("XGBoost", "average", "", [2.0, 3.0]),
    ("LightGBM", "average", "", [2.0, 3.0]),
    ("Dravik Boosting", "average", SCALED_TARGET, [4.5, 6.5]),
    ("sklearn.ensemble._forest.RandomForestRegressor", "average", "", [2.0, 3.0]),
    ("sklearn.ensemble._forest.RandomForestRegressor", "sum", "", [4.0, 6.0]),
    ("Dravik Forest", "sum", "", [4.0, 6.0]),
    ("XGBoost", "modelChain", "", [3.0, 4.0]),  # a chain gives its last segment's value
]


@pytest.mark.parametrize("algorithm,method,target,want", SEGMENTATION_CASES,
                         ids=[f"{a.split('.')[-1]}-{m}{'-target' if t else ''}" for a, m, t, _ in SEGMENTATION_CASES])
def test_pmml_segmentation_method_is_applied(mod, tmp_path, algorithm, method, target, want):
    """A booster sums its trees and a forest averages them; a document that
    combines its trees the other way is read with leaves scaled so that the
    model gives the document's combination."""
    path = tmp_path / "m.pmml"
    path.write_text(two_tree_document(algorithm, method, target))
    rows = np.array([[0.25], [0.75]], np.float32)
    cap = mod.model_allocate()
    got_task, kind, _, _, _, _ = mod.generic_import(str(path), "pmml", 0, cap)
    forest = "Forest" in algorithm
    assert (got_task, kind) == ("regression", "forest" if forest else "boosting")
    cap2 = mod.model_allocate()
    if forest:
        np.testing.assert_array_equal(rf_predict(mod, cap, rows), want)
        mod.rfc_import(str(path), "pmml", "regression", cap2)
    else:
        np.testing.assert_array_equal(bst_predict(mod, cap, rows), want)
        mod.booster_import(str(path), "pmml", cap2)
    assert model_bytes(mod, cap2) == model_bytes(mod, cap)


def test_pmml_segmentation_cases_score_so_in_jpmml(jpmml, tmp_path):
    for algorithm, method, target, want in SEGMENTATION_CASES:
        path = tmp_path / "m.pmml"
        path.write_text(two_tree_document(algorithm, method, target))
        ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
        # The result of a chain is named after its last model's target (y), of the others y.
        got = [ev.evaluate({"x1": x})["y"] for x in (0.25, 0.75)]
        assert got == want, (algorithm, method)


def cancelling_booster_document():
    """Two trees whose scores cancel at 3e38, under a Target of factor 10
    and constant 0.5."""
    doc = two_tree_document("XGBoost", "sum",
                            '\t\t<Targets>\n\t\t\t<Target field="y" rescaleFactor="10" rescaleConstant="0.5"/>'
                            '\n\t\t</Targets>\n')
    for score, value in (("1", "3e38"), ("2", "3e38"), ("3", "-3e38"), ("4", "-3e38")):
        doc = doc.replace(f'score="{score}"', f'score="{value}"')
    return doc


def test_pmml_base_score_comes_after_cancelling_trees(mod, tmp_path):
    """The base score is added after the trees' scores, as JPMML adds the
    constant, whatever the batch and thread count."""
    path = tmp_path / "m.pmml"
    path.write_text(cancelling_booster_document())
    cap = mod.model_allocate()
    mod.booster_import(str(path), "pmml", cap)
    rows = np.tile(np.array([[0.25], [0.75]], np.float32), (100, 1))
    for threads in (1, 2, 4):
        got = mod.booster_predict(len(rows), 1, threads, E64, E32, rows.ravel(), 0, 2, 0, cap)[0]
        np.testing.assert_array_equal(got, 0.5)


def test_pmml_cancelling_trees_score_so_in_jpmml(jpmml, tmp_path):
    path = tmp_path / "m.pmml"
    path.write_text(cancelling_booster_document())
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    assert [next(iter(ev.evaluate({"x1": x}).values())) for x in (0.25, 0.75)] == [0.5, 0.5]


@pytest.mark.parametrize("name,old,new", [
    ("rf_reg", 'multipleModelMethod="average"', 'multipleModelMethod="sum"'),
    ("xgb_bin", 'multipleModelMethod="sum"', 'multipleModelMethod="average"'),
])
def test_converter_files_with_the_other_method_score_as_in_jpmml(core, jpmml, tmp_path, name, old, new):
    """sklearn2pmml documents whose trees are combined the other way."""
    pd = pytest.importorskip("pandas")
    expected = np.load(os.path.join(DATA, "expected.npz"))
    rows = expected[name + "_rows"]
    text = open(os.path.join(DATA, name + ".pmml")).read()
    assert text.count(old) == 1
    path = tmp_path / "m.pmml"
    path.write_text(text.replace(old, new))
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    out = ev.evaluateAll(pd.DataFrame(rows.astype(np.float64), columns=[f"x{i + 1}" for i in range(rows.shape[1])]))
    cap = core.model_allocate()
    if name == "rf_reg":
        core.rfc_import(str(path), "pmml", "regression", cap)
        np.testing.assert_allclose(rf_predict(core, cap, rows), out["y"], rtol=RTOL, atol=ATOL)
    else:
        core.booster_import(str(path), "pmml", cap)
        np.testing.assert_allclose(bst_predict(core, cap, rows, 1), out["probability(1)"], rtol=RTOL, atol=ATOL)


def test_pmml_segmentation_methods_the_model_cannot_carry(mod, tmp_path, raises):
    path = tmp_path / "m.pmml"
    # A forest's class probabilities are averaged (JPMML refuses a sum for classification).
    rf_bin = open(os.path.join(DATA, "rf_bin.pmml")).read()
    path.write_text(rf_bin.replace('multipleModelMethod="average"', 'multipleModelMethod="sum"'))
    with raises("Error", match="non-supported multipleModelMethod sum for the classification trees of a forest"):
        mod.rfc_import(str(path), "pmml", "classification", mod.model_allocate())
    # Every method but sum, average and modelChain (the README's list).
    for method in ["majorityVote", "max", "median", "weightedAverage", "weightedMajorityVote", "selectFirst",
                   "selectAll", "weightedSum", "x-weightedMedian"]:
        path.write_text(two_tree_document("XGBoost", method))
        with raises("Error", match="non-supported multipleModelMethod attribute in line 13"):
            mod.generic_import(str(path), "pmml", 0, mod.model_allocate())


# ---- PMML round trips of this system's own models --------------------------------------

def rf_fit(mod, X, y, task, n_trees=4, depth=4):
    cap = mod.model_allocate()
    mod.rfc_fit(task, n_trees, "mse" if task == "regression" else "gini", depth, 1, 0, 1, 2, 42, 0, 0, 64, 0, E32, 0,
                X.shape[0], X.shape[1], 2, E64, E32, f32(X).ravel(), f32(y), EF, cap)
    return cap


def bst_fit(mod, X, y, objective, k=2, rounds=6, depth=3, lr=0.3, base=0.0, trees=None):
    cap = mod.model_allocate()
    mod.booster_fit({"num_round": rounds, "objective": objective, "learning_rate": lr, "base_score": base,
                     "max_max_depth": depth, "min_max_depth": depth}, trees or {}, {}, {}, X.shape[0], X.shape[1],
                    E64, E32, f32(X).ravel(), f32(y), 0, 0, E64, E32, EF, EF, EF, EF, k, E32, 1, cap)
    return cap


def export_import(mod, cap, tmp_path, kind, labels, task):
    path = str(tmp_path / f"{kind}.pmml")
    if kind == "forest":
        mod.rfc_export(path, "pmml", 0, np.asarray(labels, np.float64), "1.0", cap)
        back = mod.model_allocate()
        classes, k = mod.rfc_import(path, "pmml", task, back)
    else:
        mod.booster_export(path, "pmml", 0, np.asarray(labels, np.float64), "1.0", cap)
        back = mod.model_allocate()
        classes, k = mod.booster_import(path, "pmml", back)
    ET.parse(path)  # well-formed
    gen = mod.model_allocate()
    got = mod.generic_import(path, "pmml", 0, gen)
    assert got[0] == task and got[1] == kind and got[3] == k
    assert model_bytes(mod, gen) == model_bytes(mod, back)
    return back, classes, k, path


def same_predictions(got, want, exact):
    """Bit for bit, or within the float rounding of a booster's scores: its
    learning rate is folded into the exported trees' scores."""
    if exact:
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


# (case, learning rate, base score); learning rate 1 reads back bit for bit, whatever the base score.
ROUND_TRIP_CASES = [("forest_regression", 1.0, 0.0), ("forest_binary", 1.0, 0.0),
                    ("booster_regression", 0.3, 0.7), ("booster_regression", 1.0, 0.0),
                    ("booster_regression", 1.0, -3.5), ("booster_binary", 0.1, -0.2), ("booster_binary", 1.0, 0.0),
                    ("booster_binary", 1.0, 1 / 3), ("booster_3_classes", 0.2, 0.25), ("booster_3_classes", 1.0, 0.0),
                    ("booster_3_classes", 1.0, 1e4)]


@pytest.mark.parametrize("case,lr,base", ROUND_TRIP_CASES, ids=[f"{c}-{lr}-{b}" for c, lr, b in ROUND_TRIP_CASES])
def test_pmml_round_trip_predicts_the_same(mod, tmp_path, data, case, lr, base):
    X, y, yb = data
    rs = np.random.RandomState(1)
    Xt = np.vstack([rs.rand(200, 5), X[:50]]).astype(np.float32)
    exact = lr == 1.0
    if case == "forest_regression":
        cap = rf_fit(mod, X, y, "regression")
        back, classes, k, _ = export_import(mod, cap, tmp_path, "forest", [], "regression")
        assert classes is None
        np.testing.assert_array_equal(rf_predict(mod, back, Xt), rf_predict(mod, cap, Xt))
    elif case == "forest_binary":
        cap = rf_fit(mod, X, yb, "classification")
        back, classes, k, _ = export_import(mod, cap, tmp_path, "forest", [0.0, 1.0], "classification")
        assert list(classes) == [0.0, 1.0]
        np.testing.assert_array_equal(rf_predict(mod, back, Xt, 1), rf_predict(mod, cap, Xt, 1))
        np.testing.assert_array_equal(rf_predict(mod, back, Xt), rf_predict(mod, cap, Xt))
    elif case == "booster_regression":
        cap = bst_fit(mod, X, y, "mse", lr=lr, base=base)
        back, classes, k, _ = export_import(mod, cap, tmp_path, "boosting", [], "regression")
        same_predictions(bst_predict(mod, back, Xt), bst_predict(mod, cap, Xt), exact)
    elif case == "booster_binary":
        cap = bst_fit(mod, X, yb, "logloss", lr=lr, base=base)
        back, classes, k, _ = export_import(mod, cap, tmp_path, "boosting", [0.0, 1.0], "classification")
        assert list(classes) == [0.0, 1.0] and k == 2
        same_predictions(bst_predict(mod, back, Xt, 1), bst_predict(mod, cap, Xt, 1), exact)
    else:
        y3 = np.digitize(y, np.quantile(y, [0.33, 0.66])).astype(np.float32)
        cap = bst_fit(mod, X, y3, "softmax", k=3, lr=lr, base=base)
        back, classes, k, _ = export_import(mod, cap, tmp_path, "boosting", [0.0, 1.0, 2.0], "classification")
        assert k == 3 and list(classes) == [0.0, 1.0, 2.0]
        same_predictions(bst_predict(mod, back, Xt, 1, 3), bst_predict(mod, cap, Xt, 1, 3), exact)
        if exact:
            np.testing.assert_array_equal(bst_predict(mod, back, Xt, 0, 3), bst_predict(mod, cap, Xt, 0, 3))
        # One ensemble per class: leaves of (example, tree, class), as the
        # original's, each scaled by the learning rate in single precision
        # (the base score is the final model's intercept).
        idx, val = mod.booster_apply(2, 5, f32(Xt[:2]).ravel(), 1, back)
        idx0, val0 = mod.booster_apply(2, 5, f32(Xt[:2]).ravel(), 1, cap)
        assert idx.shape == (2, 6, 3)
        np.testing.assert_array_equal(val, np.float32(lr) * np.asarray(val0, np.float32))


def test_pmml_round_trip_of_single_leaf_trees(mod, tmp_path, data):
    X, y, yb = data
    # Constant labels: every tree is one leaf.
    cap = rf_fit(mod, X, np.full(len(X), 2.5), "regression")
    back, _, _, path = export_import(mod, cap, tmp_path, "forest", [], "regression")
    text = open(path).read()
    assert "SimplePredicate" not in text and text.count('<DataField name="x') == 1
    np.testing.assert_array_equal(rf_predict(mod, back, X), rf_predict(mod, cap, X))
    with pytest.warns(UserWarning, match="one class only"):
        cap = rf_fit(mod, X, np.ones(len(X)), "classification")
    back, _, _, _ = export_import(mod, cap, tmp_path, "forest", [0.0, 1.0], "classification")
    np.testing.assert_array_equal(rf_predict(mod, back, X, 1), rf_predict(mod, cap, X, 1))
    for lr, base in [(0.3, 0.5), (1.0, 0.0)]:
        cap = bst_fit(mod, X, np.full(len(X), 1.25), "mse", lr=lr, base=base)
        back, _, _, _ = export_import(mod, cap, tmp_path, "boosting", [], "regression")
        same_predictions(bst_predict(mod, back, X), bst_predict(mod, cap, X), lr == 1.0 and base == 0.0)


def test_exported_thresholds_read_back_exactly(core, tmp_path, data):
    X, y, yb = data
    cap = bst_fit(core, X, y, "mse")
    path = tmp_path / "b.pmml"
    core.booster_export(str(path), "pmml", 0, np.zeros(0), "", cap)
    values = re.findall(r'SimplePredicate field="x\d+" operator="lessThan" value="([^"]+)"', path.read_text())
    assert values
    for v in values:
        # float fields: at most 9 significant digits, the float32 read back exactly
        assert len(re.sub(r"[^0-9]", "", v.split("e")[0]).lstrip("0")) <= 9
        assert float(np.float32(v)) == float(np.float32(float(v)))
    assert "," not in "".join(values)


# ---- refusals ---------------------------------------------------------------------------

def test_export_refusals_touch_no_file(mod, tmp_path, data, raises):
    X, y, yb = data
    rf = rf_fit(mod, X, yb, "classification", n_trees=2, depth=2)
    out = tmp_path / "keep.pmml"
    out.write_text("previous")
    cases = [
        ((str(out), "pmml", 0, np.zeros(3), "", rf), "Error", "2 classes, but 3 class labels"),
        ((str(out), "pmml", 0, np.zeros(1), "", rf), "Error", "2 classes, but 1 class labels"),
        ((str(out), "pmml", 0, np.array([1.0, 1.0]), "", rf), "Error", "distinct"),
        ((str(out), "pmml", 0, np.array([0.0, np.nan]), "", rf), "Error", "finite"),
        ((str(out), "PMML", 0, np.zeros(2), "", rf), "Error", "non-supported output file type"),
        ((str(out), "pmml", 0, np.zeros(2, np.float32), "", rf), "TypeError", "class_labels"),
        ((str(out), "pmml", 0, np.zeros((2, 1)), "", rf), "TypeError", "one-dimensional"),
        ((None, "pmml", 0, np.zeros(2), "", rf), "TypeError", "not None"),
        ((str(out), None, 0, np.zeros(2), "", rf), "TypeError", "not None"),
        ((str(tmp_path / "no" / "dir.pmml"), "pmml", 0, np.array([0.0, 1.0]), "", rf), "Error",
         "could not open file " + re.escape(str(tmp_path / "no" / "dir.pmml"))),
    ]
    for a, kind, match in cases:
        with raises(kind, match=match):
            mod.rfc_export(*a)
    assert out.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["keep.pmml"]
    # A strided slice of float64 labels is read as it stands.
    mod.rfc_export(str(out), "pmml", 0, np.array([7.0, 0.0, 9.0, 1.0])[1::2], "", rf)
    assert '<Value value="0"/>' in out.read_text() and '<Value value="1"/>' in out.read_text()
    out.write_text("previous")

    # Links that PMML cannot express, kernel-ridge rounds and compressed trees.
    poisson = bst_fit(mod, X, np.exp(y).astype(np.float32), "poisson", base=1.0)
    with raises("Error", match="exponential link"):
        mod.booster_export(str(out), "pmml", 0, np.zeros(0), "", poisson)
    bst = bst_fit(mod, X, y, "mse")
    mod.booster_optimize_trees(len(X), 5, f32(X).ravel(), 0, bst, None)
    with raises("Error", match="Export is not supported for compressed trees."):
        mod.booster_export(str(out), "pmml", 0, np.zeros(0), "", bst)
    bst3 = bst_fit(mod, X, np.digitize(y, [1.0, 1.5]).astype(np.float32), "softmax", k=3, rounds=2)
    with raises("Error", match="3 classes, but 2 class labels"):
        mod.booster_export(str(out), "pmml", 0, np.zeros(2), "", bst3)
    assert out.read_text() == "previous"


def with_float_replaced(mod, cap, old, new):
    """A model capsule whose bytes hold new where the original's held the float32 old (once)."""
    b = bytearray(model_bytes(mod, cap))
    pattern = np.float32(old).tobytes()
    i = b.find(pattern)
    assert i >= 0 and b.find(pattern, i + 1) < 0
    b[i:i + 4] = np.float32(new).tobytes()
    out = mod.model_allocate()
    mod.model_put(np.frombuffer(bytes(b), np.uint8).copy(), len(b), out)
    return out


def test_export_never_writes_what_pmml_cannot_say(mod, tmp_path, raises):
    """Model bytes can hold a NaN threshold ("x < NaN" holds for no row, a
    PMML consumer may read value="NaN" as anything) or a leaf without a
    finite value: the export refuses them and leaves no file. A split at
    infinity has a meaning and is written."""
    X = np.array([[0.0], [1.0]] * 20, np.float32)
    bst = bst_fit(mod, X, np.array([0.0, 3.0] * 20, np.float32), "mse", rounds=1, depth=1, lr=1.0)
    out = tmp_path / "m.pmml"
    cases = [(mod.booster_export, bst, 0.5, np.nan, np.zeros(0), "a split whose threshold is not a number"),
             (mod.booster_export, bst, 3.0, np.nan, np.zeros(0), "a tree leaf without a finite value"),
             (mod.booster_export, bst, 3.0, -np.inf, np.zeros(0), "a tree leaf without a finite value")]
    for export, cap, old, new, labels, message in cases:
        with raises("Error", match="Export is not supported for " + message):
            export(str(out), "pmml", 0, labels, "", with_float_replaced(mod, cap, old, new))
        assert not os.listdir(tmp_path)
    mod.booster_export(str(out), "pmml", 0, np.zeros(0), "", with_float_replaced(mod, bst, 0.5, np.inf))
    assert 'value="INF"' in out.read_text()


def chain_tree_lightgbm(n):
    """A LightGBM model of one tree of n splits on x1, each split's left child the next split."""
    lc = [i + 1 for i in range(n - 1)] + [-(n + 1)]
    j = lambda v: " ".join(str(x) for x in v)
    tree = (f"Tree=0\nnum_leaves={n + 1}\nnum_cat=0\nsplit_feature={j([0] * n)}\nsplit_gain={j([1] * n)}\n"
            f"threshold={j([1.0 - (i + 1) / (n + 1) for i in range(n)])}\ndecision_type={j([2] * n)}\n"
            f"left_child={j(lc)}\nright_child={j([-(i + 1) for i in range(n)])}\n"
            f"leaf_value={j([0.001 * (i + 1) for i in range(n + 1)])}\nleaf_weight={j([1] * (n + 1))}\n"
            f"leaf_count={j([1] * (n + 1))}\ninternal_value={j([0] * n)}\ninternal_weight={j([0] * n)}\n"
            f"internal_count={j([1] * n)}\nis_linear=0\nshrinkage=1\n\n\n")
    return ("tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=1\n"
            "objective=regression\nfeature_names=Column_0 Column_1\nfeature_infos=[0:1] [0:1]\n"
            f"tree_sizes={len(tree)}\n\n" + tree + "end of trees\n\nparameters:\n[objective: regression]\n"
            "end of parameters\n")


def test_deep_chain_exports_in_linear_size_and_reads_back(mod, tmp_path):
    """Nodes nest as deep as the chain is long; their indentation stops
    growing, so the document stays linear in the number of nodes, and the
    reader takes the depth without recursion."""
    n = 6000
    src, out = tmp_path / "chain.txt", tmp_path / "chain.pmml"
    src.write_text(chain_tree_lightgbm(n))
    cap, back = mod.model_allocate(), mod.model_allocate()
    mod.booster_import(str(src), "lightgbm", cap)
    mod.booster_export(str(out), "pmml", 0, np.zeros(0), "", cap)
    text = out.read_text()
    assert text.count("<Node") == n + 1 and len(text) < 1000 * n  # fully indented: 54 MB
    assert max(len(line) - len(line.lstrip("\t")) for line in text.splitlines()) == 128
    mod.booster_import(str(out), "pmml", back)
    rows = np.random.RandomState(0).rand(500, 2).astype(np.float32)
    np.testing.assert_array_equal(bst_predict(mod, back, rows), bst_predict(mod, cap, rows))


def test_failed_write_leaves_no_truncated_file(tmp_path):
    """A write that fails (here: the file size limit) raises "could not write
    file <path>" and leaves neither a partial document nor a temporary file;
    a file of that name keeps its previous content."""
    out = tmp_path / "out.pmml"
    out.write_text("previous")
    script = f"""
import resource, signal, sys
sys.path.insert(0, {BUILD_DIR!r})
import numpy as np, libdravikcore as m
cap = m.model_allocate()
m.booster_import({os.path.join(DATA, "xgb_reg.pmml")!r}, "pmml", cap)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
try:
    m.booster_export({str(out)!r}, "pmml", 0, np.zeros(0), "", cap)
except Exception as e:
    print(e)
"""
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert res.stdout.strip() == f"could not write file {out}", res.stdout + res.stderr
    assert out.read_text() == "previous"
    assert os.listdir(tmp_path) == ["out.pmml"]


def test_version_text_is_escaped_and_numbers_ignore_the_locale(core, tmp_path, data):
    X, y, yb = data
    cap = rf_fit(core, X, yb, "classification", n_trees=2, depth=3)
    version = 'v1 <beta> & "quoted" \'x\''
    path = tmp_path / "f.pmml"
    core.rfc_export(str(path), "pmml", 0, np.array([0.0, 1.0]), version, cap)
    root = ET.parse(path).getroot()
    ns = {"p": "http://www.dmg.org/PMML-4_4"}
    assert root.find("p:Header/p:Application", ns).get("version") == version
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", root.find("p:Header/p:Timestamp", ns).text)
    with pytest.raises(Exception, match="control character"):
        core.rfc_export(str(path), "pmml", 0, np.array([0.0, 1.0]), "a\x01b", cap)


def test_failed_import_leaves_the_capsule_untouched(mod, tmp_path, data, raises):
    X, y, yb = data
    bad = tmp_path / "bad.json"
    bad.write_text('{"learner": ')
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    rf = rf_fit(mod, X, y, "regression", n_trees=2, depth=2)
    bst = bst_fit(mod, X, y, "mse", rounds=2)
    before_rf, before_bst = model_bytes(mod, rf), model_bytes(mod, bst)
    for fn, a in [(mod.booster_import, (str(bad), "xgb_json", bst)), (mod.booster_import, (str(empty), "lightgbm", bst)),
                  (mod.generic_import, (str(bad), "xgb_json", 0, bst)), (mod.generic_import, (str(empty), "pmml", 0, rf)),
                  (mod.rfc_import, (str(bad), "xgb_json", "regression", rf)),
                  (mod.rfc_import, (os.path.join(DATA, "rf_bin.pmml"), "pmml", "regression", rf)),
                  (mod.rfc_import, (os.path.join(DATA, "rf_reg.pmml"), "pmml", "classification", rf))]:
        with raises("Error"):
            fn(*a)
    assert model_bytes(mod, rf) == before_rf and model_bytes(mod, bst) == before_bst
    for fn, a in [(mod.booster_import, (None, "xgb_json", bst)), (mod.booster_import, (str(bad), None, bst)),
                  (mod.generic_import, (None, "pmml", 0, bst)), (mod.rfc_import, (str(bad), None, "regression", rf))]:
        with raises("TypeError", match="not None"):
            fn(*a)
    with raises("Error", match="Model file represents a classification model, but requested task is regression."):
        mod.rfc_import(os.path.join(DATA, "rf_bin.pmml"), "pmml", "Classification", rf)


def test_imported_model_refuses_data_with_too_few_features(mod, data, raises):
    X, y, yb = data
    cap = mod.model_allocate()
    mod.booster_import(os.path.join(DATA, "xgb_reg.pmml"), "pmml", cap)
    with raises("Error", match="fewer features"):
        bst_predict(mod, cap, X[:, :3])
    mod.rfc_import(os.path.join(DATA, "rf_reg.pmml"), "pmml", "regression", cap)
    with raises("Error", match="fewer features"):
        rf_predict(mod, cap, X[:, :2])


def test_generic_import_renumbers_split_features(mod, tmp_path, data):
    X, y, yb = data
    # A booster over columns 1 and 3 only, exported with the used columns renamed.
    cap = bst_fit(mod, X[:, [1, 3]], y, "mse", rounds=3)
    path = tmp_path / "b.pmml"
    mod.booster_export(str(path), "pmml", 0, np.zeros(0), "", cap)
    text = path.read_text().replace('"x2"', '"x4"').replace('"x1"', '"x2"')
    path.write_text(text)
    plain = mod.model_allocate()
    got = mod.generic_import(str(path), "pmml", 0, plain)
    assert list(got[4]) == [1, 3]
    same_predictions(bst_predict(mod, plain, X), bst_predict(mod, cap, X[:, [1, 3]]), False)
    packed = mod.model_allocate()
    got = mod.generic_import(str(path), "pmml", 1, packed)
    assert list(got[4]) == [1, 3]
    np.testing.assert_array_equal(bst_predict(mod, packed, X[:, [1, 3]]), bst_predict(mod, plain, X))
    xgb = pytest.importorskip("xgboost")
    other = tmp_path / "x.json"
    xgb.XGBRegressor(n_estimators=2, max_depth=2).fit(X, y).save_model(other)
    with pytest.raises(Exception, match="only PMML"):
        mod.generic_import(str(other), "xgb_json", 1, packed)


# ---- an independent PMML consumer ------------------------------------------------------

def split_rows(text, X, rs):
    """Rows on, just below and just above every split value of a document."""
    rows = []
    for field, value in re.findall(r'SimplePredicate field="(?:double\()?x(\d+)\)?" operator="\w+" value="([^"]+)"',
                                   text):
        v = np.float32(float(value))
        for x in (np.nextafter(v, np.float32(-np.inf)), v, np.nextafter(v, np.float32(np.inf))):
            r = X[rs.randint(len(X))].copy()
            r[int(field) - 1] = x
            rows.append(r)
    return np.array(rows, dtype=np.float32).reshape(-1, X.shape[1])


@pytest.mark.parametrize("case", ["forest_regression", "forest_binary", "booster_regression", "booster_binary",
                                  "booster_3_classes"])
def test_exported_pmml_scores_the_same_in_jpmml(core, jpmml, tmp_path, data, case):
    """The documents mean to other consumers what they mean to us: JPMML's
    scores equal our predictions, also on every split value and on rows with
    infinities, subnormals and missing values, with or without a Target's
    rescaleFactor (the booster's learning rate is in the scores). A forest's
    trees say missingValueStrategy "nullPrediction": JPMML gives no score for
    a row whose path meets its missing value, and ours elsewhere."""
    pd = pytest.importorskip("pandas")
    X, y, yb = data
    path = str(tmp_path / "m.pmml")
    if case.startswith("forest"):
        binary = case.endswith("binary")
        cap = rf_fit(core, X, yb if binary else y, "classification" if binary else "regression")
        core.rfc_export(path, "pmml", 0, np.array([0.0, 1.0] if binary else []), "1", cap)
    else:
        k = 3 if case.endswith("classes") else 2
        yy = {"booster_regression": y, "booster_binary": yb,
              "booster_3_classes": np.digitize(y, np.quantile(y, [0.33, 0.66]))}[case].astype(np.float32)
        obj = {"booster_regression": "mse", "booster_binary": "logloss", "booster_3_classes": "softmax"}[case]
        cap = bst_fit(core, X, yy, obj, k=k, lr=0.3, base=0.1)
        labels = [] if obj == "mse" else list(range(k))
        core.booster_export(path, "pmml", 0, np.array(labels, np.float64), "1", cap)
    text = open(path).read()
    rows = np.vstack([X[:40], split_rows(text, X, np.random.RandomState(0))])
    special = rows[:40].copy()
    for i, v in enumerate([np.nan, np.inf, -np.inf, 1e-40, -1e-40]):
        special[i::5, i % 5] = v
        special[i::10, (i + 2) % 5] = np.nan
    rows = np.vstack([rows, special])
    # Scored as a reader that takes a Target's rescaleConstant only (a learning rate of 1) reads it.
    with open(path, "w") as f:
        f.write(re.sub(r' rescaleFactor="[^"]*"', "", text))
    ev = jpmml.make_evaluator(path, backend="jpype").verify()
    out = ev.evaluateAll(pd.DataFrame(rows.astype(np.float64), columns=[f"x{i + 1}" for i in range(5)]))
    if case.startswith("forest"):
        got = np.asarray(out["y" if case == "forest_regression" else "probability(1)"], np.float64)
        ours = rf_predict(core, cap, rows) if case == "forest_regression" else rf_predict(core, cap, rows, 1)
        scored = ~np.isnan(got)
        assert scored[~np.isnan(rows).any(axis=1)].all() and not scored.all()
        np.testing.assert_allclose(got[scored], ours[scored], rtol=RTOL, atol=ATOL)
    elif case == "booster_regression":
        np.testing.assert_allclose(out["y"], bst_predict(core, cap, rows), rtol=RTOL, atol=ATOL)
    elif case == "booster_binary":
        np.testing.assert_allclose(out["probability(1)"], bst_predict(core, cap, rows, 1), rtol=RTOL, atol=ATOL)
    else:
        ours = bst_predict(core, cap, rows, 1, 3).reshape(3, -1).T
        theirs = np.stack([out[f"probability({c})"] for c in range(3)], axis=1)
        np.testing.assert_allclose(theirs, ours, rtol=RTOL, atol=ATOL)


def export_cases(n):
    """Seeded random boosters: (objective, classes, learning rate, base score,
    rounds, depth, rows, features, seed); base scores from 0 to 1e6 of both
    signs, exact in float or not."""
    rs = np.random.RandomState(57)
    objectives = [("mse", 2), ("quantile", 2), ("cross_entropy", 2), ("logloss", 2), ("softmax", 3), ("softmax", 4)]
    bases = [0.0, 0.5, -0.25, 1 / 3, 100.0, 1e4, -1e4, 1e6, -1e6, 9999.826]
    cases = []
    for i in range(n):
        obj, k = objectives[i % len(objectives)]
        base = bases[rs.randint(len(bases))] if rs.rand() < 0.7 else float(np.sign(rs.randn()) * 10 ** rs.uniform(-3, 6))
        cases.append((obj, k, float(rs.choice([0.1, 0.3, 1.0])), base, int(rs.randint(2, 9)), int(rs.randint(1, 5)),
                      int(rs.randint(60, 300)), int(rs.randint(1, 6)), int(rs.randint(1 << 30))))
    return cases


def test_exported_base_score_keeps_its_double_value(core, jpmml, tmp_path):
    """JPMML and our import score an exported booster as booster_predict
    does, whatever its objective and base score, within the float rounding
    of the margin: the trees' float scores summed in float (JPMML) and, for a
    regression document, the base score added to that sum in float; it is
    never folded into a tree's float scores. Rows where a document scores
    otherwise are counted."""
    pd = pytest.importorskip("pandas")
    eps = 2.0 ** -22
    differ = []
    for case in export_cases(36):
        obj, k, lr, base, rounds, depth, n, d, seed = case
        rs = np.random.RandomState(seed)
        X = rs.randn(n, d).astype(np.float32)
        s = X[:, 0] + 0.5 * np.sin(3 * X[:, -1])
        y = {"mse": s, "quantile": s, "cross_entropy": 1 / (1 + np.exp(-s)), "logloss": (s > 0),
             "softmax": np.digitize(s, np.quantile(s, np.linspace(0, 1, k + 1)[1:-1]))}[obj].astype(np.float32)
        # lambda_l2: from a base score far from the labels the logistic links
        # would run away at learning rate 1, a fit that is refused.
        cap = bst_fit(core, X, y, obj, k=k, rounds=rounds, depth=depth, lr=lr, base=base, trees={"lambda_l2": 1.0})
        classify = obj in ("logloss", "softmax")
        labels = np.arange(k, dtype=np.float64) if classify else np.zeros(0)
        path = tmp_path / "b.pmml"
        core.booster_export(str(path), "pmml", 0, labels, "1", cap)
        back = core.model_allocate()
        core.booster_import(str(path), "pmml", back)
        rows = np.vstack([X[:50], rs.randn(30, d).astype(np.float32) * 2])
        # Per row: the value, the probability of class 1, or of each class.
        def predict(c):
            return bst_predict(core, c, rows, int(classify), k).reshape(-1, len(rows)).T
        ours, again = predict(cap), predict(back)
        ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
        out = ev.evaluateAll(pd.DataFrame(rows.astype(np.float64), columns=[f"x{i + 1}" for i in range(d)]))
        cols = ["y"] if not classify else ["probability(1)"] if k == 2 else [f"probability({c})" for c in range(k)]
        theirs = np.stack([np.asarray(out[c], np.float64) for c in cols], axis=1)
        # The size of the float sums: per row the largest sum of the trees'
        # scores' magnitudes over the classes.
        _, val = core.booster_apply(len(rows), d, f32(rows).ravel(), 1, cap)
        mass = (np.abs(np.float32(lr) * np.asarray(val, np.float64).reshape(len(rows), rounds, -1))).sum(axis=1)
        mass = mass.max(axis=1, keepdims=True)
        tol_jpmml = eps * ((rounds + 2) * mass + (0 if classify else np.abs(ours)))
        tol_back = eps * mass + 2.0 ** -50 * (abs(base) + np.abs(ours))
        for name, got, tol in (("jpmml", theirs, tol_jpmml), ("reimport", again, tol_back)):
            bad = ~(np.abs(got - ours) <= tol)
            if bad.any():
                differ.append((case, name, int(bad.sum()), float(np.abs(got - ours).max())))
    assert differ == [], differ[:5]


# Base scores, and scales of the features and labels, around JPMML's 32-bit
# integer literals and double's ends.
MAGNITUDES = [2.0 ** 31, 2.0 ** 32, 2.0 ** 53, 1e15, 3123456768.0, -2.0 ** 31, -(2.0 ** 32) - 2048, -1e15, 1e-30,
              -3e-38, 2.0 ** -1022, 3 * 2.0 ** -1074]


@pytest.mark.parametrize("obj,k", [("mse", 2), ("quantile", 2), ("logloss", 2), ("softmax", 3)])
def test_exported_numbers_of_every_magnitude_score_so_in_jpmml(core, jpmml, tmp_path, obj, k):
    """Every number of an exported document reads in JPMML as the double it
    is, whatever its magnitude: base scores (a Target's rescaleConstant, the
    final intercepts), and thresholds and scores of features and labels near
    3.1e9. No numeric attribute is an integer literal (JPMML reads those as
    a 32-bit int that wraps); our import reads every text back to the same
    double."""
    pd = pytest.importorskip("pandas")
    rs = np.random.RandomState(5)
    differ = []
    for base in MAGNITUDES + [None]:
        # None: the base score the booster finds, on labels near 3.12e9.
        scale = 3123456768.0 if base is None else 1.0
        X = (np.round(rs.randn(120, 3) * 4) * (2 ** 30 if base is None else 1)).astype(np.float32)
        s = X[:, 0] / (2 ** 30 if base is None else 1) + np.sin(X[:, 2])
        y = {"mse": s * 1e3 + scale, "quantile": s * 1e3 + scale, "logloss": s > 0,
             "softmax": np.digitize(s, np.quantile(s, [0.33, 0.66]))}[obj].astype(np.float32)
        cap = bst_fit(core, X, y, obj, k=k, rounds=4, depth=2, lr=1.0, base=0.0 if base is None else base,
                      trees={"lambda_l2": 1.0})  # else a logistic link would run away, a fit that is refused
        classify = obj in ("logloss", "softmax")
        labels = np.arange(k, dtype=np.float64) if classify else np.zeros(0)
        path = tmp_path / "b.pmml"
        core.booster_export(str(path), "pmml", 0, labels, "1", cap)
        text = path.read_text()
        # Numbers: scores, split values, Target and RegressionTable
        # constants (class labels are category values, typed by y's dataType).
        numbers = re.findall(r'<(?:Node|SimplePredicate|Target|RegressionTable|NumericPredictor)\b[^>]*?\b'
                             r'(?:score|value|rescaleConstant|intercept|coefficient)="([^"]*)"', text)
        assert numbers and all(re.search(r"[.e]", v) for v in numbers), (base, [v for v in numbers if "." not in v])
        rows = np.vstack([X[:60], split_rows(text, X, rs)])
        ours = bst_predict(core, cap, rows, int(classify), k).reshape(-1, len(rows)).T
        back = core.model_allocate()
        core.booster_import(str(path), "pmml", back)
        again = bst_predict(core, back, rows, int(classify), k).reshape(-1, len(rows)).T
        ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
        out = ev.evaluateAll(pd.DataFrame(rows.astype(np.float64), columns=["x1", "x2", "x3"]))
        cols = ["y"] if not classify else ["probability(1)"] if k == 2 else [f"probability({c})" for c in range(k)]
        theirs = np.stack([np.asarray(out[c], np.float64) for c in cols], axis=1)
        # Within the float rounding of the trees' sums (JPMML sums in float),
        # as in the test above.
        _, val = core.booster_apply(len(rows), 3, f32(rows).ravel(), 1, cap)
        mass = np.abs(np.asarray(val, np.float64).reshape(len(rows), 4, -1)).sum(axis=1).max(axis=1, keepdims=True)
        tol = 2.0 ** -22 * (6 * mass + (0 if classify else np.abs(ours)))
        for name, got in (("jpmml", theirs), ("reimport", again)):
            if not (np.abs(got - ours) <= tol).all():
                differ.append((obj, base, name, float(np.abs(got - ours).max())))
    assert differ == [], differ
