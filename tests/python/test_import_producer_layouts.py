"""Layouts that ONNX Runtime, CatBoost and LightGBM read their own way: each
file is scored as its producer scores it (the producer itself is the judge)
or refused with a message that names what stands in the way. ONNX: operators
after the tree ensemble, the *_as_tensor attributes, the class-weight
layouts of a binary classifier, leaves listed twice; CatBoost: NaN under
"AsTrue", borders out of order or beyond the float range; LightGBM: a
num_class below 1."""
import json
import re

import numpy as np
import pytest

from test_model_exchange import bst_predict, generic_predict

ROWS = np.array([[0.0], [1.0], [np.nan], [0.5], [np.inf]], np.float32)


# ---- ONNX ------------------------------------------------------------------------

def stump(op, entries, post="NONE", base=None, extra=None, tensors=()):
    """One tree: x0 <= 0.5 to leaf 1, else leaf 2; entries (node, class, weight)."""
    from onnx import helper, numpy_helper
    pre = "class" if op == "TreeEnsembleClassifier" else "target"
    kw = dict(nodes_treeids=[0, 0, 0], nodes_nodeids=[0, 1, 2], nodes_featureids=[0, 0, 0],
              nodes_values=[0.5, 0.0, 0.0], nodes_modes=["BRANCH_LEQ", "LEAF", "LEAF"],
              nodes_truenodeids=[1, 0, 0], nodes_falsenodeids=[2, 0, 0], post_transform=post,
              **{f"{pre}_treeids": [0] * len(entries), f"{pre}_nodeids": [e[0] for e in entries],
                 f"{pre}_ids": [e[1] for e in entries], f"{pre}_weights": [float(e[2]) for e in entries]})
    if base is not None:
        kw["base_values"] = list(base)
    if pre == "class":
        kw["classlabels_int64s"] = [0, 1]
    else:
        kw["n_targets"] = 1
    kw.update(extra or {})
    for name in tensors:
        kw[name + "_as_tensor"] = numpy_helper.from_array(np.array(kw.pop(name), np.float32))
    return helper.make_node(op, ["X"], ["L", "P"] if pre == "class" else ["Y"], domain="ai.onnx.ml", **kw)


def save(path, nodes, outputs, initializers=(), inputs=()):
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 1])]
                              + [helper.make_tensor_value_info(*i) for i in inputs],
                              [helper.make_tensor_value_info(n, t, None) for n, t in outputs],
                              initializer=list(initializers))
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                      helper.make_opsetid("ai.onnx.ml", 3)]), str(path))


def ort_run(path):
    ort = pytest.importorskip("onnxruntime")
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return sess.run(None, {"X": ROWS})


def ours(mod, path):
    return generic_predict(mod, path, "onnx", ROWS)


def constant(name, value, form, dtype=np.float32):
    """([nodes], [initializers]) giving value under name: a Constant node
    ("value" tensor or "value_float") or an initializer."""
    from onnx import helper, numpy_helper
    if form == "initializer":
        return [], [numpy_helper.from_array(np.array(value, dtype), name)]
    if form == "value_float":
        return [helper.make_node("Constant", [], [name], value_float=float(value))], []
    return [helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype), "k"))], []


# Operators between the regressor's output Y and the graph's output Z:
# (ops as (operator, constant or None, form, constant first), refusal or None).
AFTER = [
    ([("Mul", 3.0, "Constant", False)], r"operator Mul after the tree ensemble \(by a constant other than 1\)"),
    ([("Add", 3.0, "Constant", False)], r"operator Add after the tree ensemble \(of a constant other than 0\)"),
    ([("Mul", 1.0, "initializer", False)], None),  # onnxmltools' LightGBM classifier without ZipMap
    ([("Mul", 1.0, "Constant", True)], None),
    ([("Div", 1.0, "value_float", False)], None),
    ([("Add", -0.0, "initializer", True)], None),
    ([("Sub", 0.0, "Constant", False)], None),
    ([("Sub", 0.0, "Constant", True)], r"operator Sub after the tree ensemble \(not with a constant\)"),  # -Y
    ([("Div", 1.0, "initializer", True)], r"operator Div after the tree ensemble \(not with a constant\)"),  # 1/Y
    ([("Mul", [[1.0, 1.0]], "initializer", False)], r"\(a constant that is not one value\)"),
    ([("Identity", None, None, False)], None),
    ([("Cast", np.float64, None, False), ("Sub", np.float64(0.0), "initializer", False)], None),
    ([("Cast", np.float16, None, False)], "non-supported Cast after the tree ensemble"),
    ([("Exp", None, None, False)], None),  # onnxmltools' LightGBM poisson, gamma and tweedie
    ([("Mul", 1.0, "initializer", False), ("Exp", None, None, False), ("Cast", np.float64, None, False)], None),
    ([("Exp", None, None, False), ("Exp", None, None, False)], "non-supported operator Exp after the tree ensemble"),
    ([("Exp", None, None, False), ("Mul", 2.0, "initializer", False)], r"\(by a constant other than 1\)"),
]


@pytest.mark.parametrize("ops,refusal", AFTER)
def test_onnx_operators_after_the_ensemble(mod, tmp_path, raises, ops, refusal):
    """Identity, Casts and arithmetic with a constant that keep every value
    may stand between the ensemble and the graph's output, and a regressor's
    one Exp (read as the exponential link); what changes a value is refused
    (with Mul by 3, onnxruntime gives three times the sum of the trees)."""
    pytest.importorskip("onnx")
    from onnx import helper
    nodes, inits, name, out_type = [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)])], [], "Y", np.float32
    for i, (op, value, form, first) in enumerate(ops):
        out = f"Z{i}"
        if op == "Cast":
            out_type = value
            nodes.append(helper.make_node("Cast", [name], [out], to=helper.np_dtype_to_tensor_dtype(np.dtype(value))))
        elif value is None:
            nodes.append(helper.make_node(op, [name], [out]))
        else:
            more, init = constant(f"k{i}", value, form, out_type)
            nodes += more
            inits += init
            nodes.append(helper.make_node(op, [f"k{i}", name] if first else [name, f"k{i}"], [out]))
        name = out
    path = tmp_path / "m.onnx"
    save(path, nodes, [(name, helper.np_dtype_to_tensor_dtype(np.dtype(out_type)))], inits)
    want = np.asarray(ort_run(path)[0], np.float64).reshape(len(ROWS), -1)[:, 0]
    if refusal is None:
        np.testing.assert_allclose(ours(mod, path), want, rtol=1e-6)
        return
    if ops[0][1] == 3.0:  # onnxruntime changes the score
        assert want[:2].tolist() == ([3.0, 6.0] if ops[0][0] == "Mul" else [4.0, 5.0])
    with raises("Error", match=refusal):
        ours(mod, path)


def test_onnx_exp_after_the_ensemble_is_the_exponential_link(mod, tmp_path, raises):
    """A regressor whose score passes Exp is a booster with the exponential
    link (booster_predict gives exp(margin)); a forest cannot hold it, and
    neither can a classifier's probabilities pass Exp, nor can the score
    leave the graph both with and without it."""
    pytest.importorskip("onnx")
    from onnx import TensorProto, helper
    path = tmp_path / "m.onnx"
    exp = [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)], base=[0.5]), helper.make_node("Exp", ["Y"], ["Z"])]
    save(path, exp, [("Z", TensorProto.FLOAT)])
    cap = mod.model_allocate()
    mod.booster_import(str(path), "onnx", cap)
    np.testing.assert_allclose(bst_predict(mod, cap, ROWS), ort_run(path)[0][:, 0], rtol=1e-6)
    np.testing.assert_allclose(bst_predict(mod, cap, ROWS[:2]), np.exp([1.5, 2.5]), rtol=1e-15)
    assert mod.generic_import(str(path), "onnx", 0, mod.model_allocate())[:2] == ("regression", "boosting")
    with raises("Error", match="holds a boosting model; import it as a booster"):
        mod.rfc_import(str(path), "onnx", "regression", mod.model_allocate())
    save(path, exp, [("Z", TensorProto.FLOAT), ("Y", TensorProto.FLOAT)])
    with raises("Error", match='graph outputs "Z" and "Y" give the tree ensemble\'s score with and without Exp'):
        ours(mod, path)
    save(path, [stump("TreeEnsembleClassifier", [(1, 0, 0.3), (2, 0, 0.7)]), helper.make_node("Exp", ["P"], ["Q"])],
         [("L", TensorProto.INT64), ("Q", TensorProto.FLOAT)])
    with raises("Error", match="non-supported operator Exp after the tree ensemble"):
        ours(mod, path)


def test_onnx_constants_onnxruntime_cannot_bind_or_the_caller_may_replace_are_refused(mod, tmp_path, raises):
    """A double constant for a float score (onnxruntime cannot load the
    file), and an initializer that is also a graph input (the caller may
    feed another value)."""
    pytest.importorskip("onnxruntime")
    from onnx import TensorProto, helper
    path = tmp_path / "m.onnx"
    _, init = constant("one", 1.0, "initializer", np.float64)
    save(path, [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)]), helper.make_node("Mul", ["Y", "one"], ["Z"])],
         [("Z", TensorProto.FLOAT)], init)
    with pytest.raises(Exception):
        ort_run(path)
    with raises("Error", match=r"operator Mul after the tree ensemble \(a constant of another element type\)"):
        ours(mod, path)
    _, init = constant("one", 1.0, "initializer")
    save(path, [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)]), helper.make_node("Mul", ["Y", "one"], ["Z"])],
         [("Z", TensorProto.FLOAT)], init, inputs=[("one", TensorProto.FLOAT, [])])
    with raises("Error", match=r"operator Mul after the tree ensemble \(not with a constant\)"):
        ours(mod, path)


@pytest.mark.parametrize("names", [("base_values",), ("nodes_values", "target_weights", "base_values")])
def test_onnx_attributes_as_tensors_read_as_onnxruntime_reads_them(mod, tmp_path, names):
    pytest.importorskip("onnx")
    from onnx import TensorProto
    path = tmp_path / "m.onnx"
    save(path, [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)], base=[10.0], tensors=names)],
         [("Y", TensorProto.FLOAT)])
    want = ort_run(path)[0][:, 0]
    assert want[0] == 11.0
    np.testing.assert_allclose(ours(mod, path), want, rtol=1e-6)


def test_onnx_tensor_attribute_twice_or_in_another_type_is_refused_by_name(core, tmp_path, raises):
    pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper
    node = stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0)])
    double = numpy_helper.from_array(np.array([-1.0, 0.0, 0.0], np.float64))
    node.attribute.append(helper.make_attribute("nodes_values_as_tensor", double))
    path = tmp_path / "m.onnx"
    save(path, [node], [("Y", TensorProto.FLOAT)])
    with raises("Error", match='both "nodes_values" and "nodes_values_as_tensor"'):
        ours(core, path)
    del node.attribute[[a.name for a in node.attribute].index("nodes_values")]
    save(path, [node], [("Y", TensorProto.FLOAT)])
    with pytest.raises(Exception):
        ort_run(path)  # a double tensor for a float input
    with raises("Error", match='"nodes_values_as_tensor" is not of the element type'):
        ours(core, path)


@pytest.mark.parametrize("op,declared", [
    ("TreeEnsembleRegressor", ("DOUBLE",)),
    ("TreeEnsembleClassifier", ("INT64", "DOUBLE")),
    ("TreeEnsembleClassifier", ("FLOAT", "FLOAT")),
    ("TreeEnsembleClassifier", ("INT64", "FLOAT")),
])
def test_onnx_graph_output_in_another_element_type_is_refused(mod, tmp_path, raises, op, declared):
    """onnxruntime refuses a graph output declared in another element type
    than the ensemble gives (float scores, int64 labels)."""
    pytest.importorskip("onnx")
    from onnx import TensorProto
    path = tmp_path / "m.onnx"
    entries = [(1, 0, 0.3), (2, 0, 0.7)]
    names = ["L", "P"] if op == "TreeEnsembleClassifier" else ["Y"]
    save(path, [stump(op, entries)], [(n, getattr(TensorProto, t)) for n, t in zip(names, declared)])
    if declared[-1] == "FLOAT" and declared[0] != "FLOAT":
        np.testing.assert_allclose(ours(mod, path), ort_run(path)[1][:, 1])
        return
    with pytest.raises(Exception, match="does not match expected type"):
        ort_run(path)
    with raises("Error", match=r'graph output "(L|P|Y)" is declared (double|float) where the tree ensemble gives '
                               r'(float|int64) in '):
        ours(mod, path)


@pytest.mark.parametrize("estimator,zipmap", [
    ("tree.DecisionTreeRegressor", None), ("tree.DecisionTreeClassifier", False), ("tree.DecisionTreeClassifier", True),
    ("ensemble.ExtraTreesClassifier", True), ("ensemble.GradientBoostingClassifier", True),
    ("ensemble.HistGradientBoostingClassifier", True),
])
def test_onnx_skl2onnx_double_conversion_refused_as_onnxruntime_refuses_it(mod, tmp_path, raises, estimator, zipmap):
    """skl2onnx converts a model for a double input with a double output (a
    ZipMap's seq(map(int64,tensor(double))) by default), which the operators
    give as float: onnxruntime cannot load the file."""
    pytest.importorskip("onnxruntime")
    skl2onnx = pytest.importorskip("skl2onnx")
    import importlib
    from skl2onnx.common.data_types import DoubleTensorType
    rs = np.random.RandomState(0)
    X = rs.rand(50, 2)
    family, name = estimator.split(".")
    cls = getattr(importlib.import_module("sklearn." + family), name)
    rounds = {"max_iter": 2} if name.startswith("Hist") else {"n_estimators": 2} if family == "ensemble" else {}
    model = cls(max_depth=2, **rounds).fit(X, X[:, 0] > 0.5)
    options = None if zipmap is None else {id(model): {"zipmap": zipmap}}
    onx = skl2onnx.convert_sklearn(model, initial_types=[("X", DoubleTensorType([None, 2]))], options=options)
    path = tmp_path / "m.onnx"
    path.write_bytes(onx.SerializeToString())
    with pytest.raises(Exception, match="does not match expected type"):
        ort_run(path)
    declared = r"seq\(map\(int64,tensor\(double\)\)\) where the ZipMap gives seq\(map\(int64,tensor\(float\)\)\)" \
        if zipmap else "double where the tree ensemble gives float"
    with raises("Error", match=r'graph output "\w+" is declared ' + declared):
        ours(mod, path)


# Binary classifiers: (entries, post transform, base values). onnxruntime
# adds one base value to class 0 and gives class 1 its own score (or its
# logistic function); with weights of one class it applies LOGISTIC only when
# a weight is negative; two base values it reads in ways no sum of trees gives.
LAYOUTS = [
    ([(1, 0, 0.3), (2, 0, 0.7)], "NONE", None),  # skl2onnx's forest
    ([(1, 0, -0.3), (2, 0, 0.7)], "LOGISTIC", [0.1]),  # skl2onnx's boosting
    ([(1, 0, 0.3), (2, 0, 0.7)], "LOGISTIC", [0.1]),  # no negative weight: no logistic function
    ([(1, 1, 0.25), (2, 1, -0.5)], "LOGISTIC", [1.0]),  # on class 1: the base goes to class 0
    ([(1, 1, 0.25), (2, 1, 0.5)], "NONE", [0.2]),
    ([(1, 1, 0.25), (2, 1, 0.5)], "SOFTMAX", [0.2]),
    ([(1, 0, 0.3), (2, 0, 0.7), (1, 1, 0.2), (2, 1, -0.4)], "LOGISTIC", [0.1]),
    ([(1, 0, 0.3), (2, 0, 0.7), (1, 1, 0.2), (2, 1, -0.4)], "SOFTMAX", [0.1]),
    ([(1, 0, 0.1), (2, 0, 0.2), (1, 0, 0.3)], "NONE", None),  # a leaf listed twice: summed
    ([(1, 1, 0.25), (2, 1, -0.5)], "LOGISTIC", [1.0, 1.0]),  # a constant 0.731
    ([(1, 0, 0.3), (2, 0, 0.7)], "NONE", [0.1, 0.25]),
    ([(1, 0, 0.3), (2, 0, 0.7)], "PROBIT", None),
    ([(1, 1, 0.25)], "LOGISTIC", None),  # rows that meet no weight of class 1 get 0
    ([(1, 1, -0.25)], "LOGISTIC", None),  # ... and 0.5 with a negative weight, as sigmoid(0)
    ([(1, 0, 0.3)], "NONE", [0.1]),  # rows that meet no weight get no base value
]


@pytest.mark.parametrize("entries,post,base", LAYOUTS)
def test_onnx_binary_classifier_layouts_score_as_onnxruntime_or_are_refused(mod, tmp_path, entries, post, base):
    pytest.importorskip("onnx")
    from onnx import TensorProto
    path = tmp_path / "m.onnx"
    save(path, [stump("TreeEnsembleClassifier", entries, post, base)],
         [("L", TensorProto.INT64), ("P", TensorProto.FLOAT)])
    want = ort_run(path)[1][:, 1]
    try:
        got = ours(mod, path)
    except Exception as e:
        assert re.search(r"non-supported (base values|post transform)|rows that meet no", str(e)), e
        return
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("post", ["LOGISTIC", "NONE"])
def test_onnx_probabilities_no_forest_gives_are_refused_with_one_message(mod, tmp_path, raises, post):
    """Class-0 weights without a negative one: onnxruntime gives their sum
    (plus the base) as the probability, unscaled also under LOGISTIC, here
    above 1. Such a file is read as a forest of probabilities, which cannot
    hold it; booster_import and rfc_import say why with the same message."""
    pytest.importorskip("onnx")
    from onnx import TensorProto
    path = tmp_path / "m.onnx"
    save(path, [stump("TreeEnsembleClassifier", [(1, 0, 0.8), (2, 0, 0.9)], post, [0.5])],
         [("L", TensorProto.INT64), ("P", TensorProto.FLOAT)])
    assert ort_run(path)[1][:2, 1].tolist() == pytest.approx([1.3, 1.4])
    message = (r"non-supported class weights: tree 0 has a leaf outside \[0, 1\] as a forest's probability, and "
               r"onnxruntime gives the weights' sum as the probability of class 1")
    if post == "LOGISTIC":
        message += r" \(LOGISTIC applies only where a weight is negative\)"
    for read in (lambda cap: mod.booster_import(str(path), "onnx", cap),
                 lambda cap: mod.rfc_import(str(path), "onnx", "classification", cap),
                 lambda cap: mod.generic_import(str(path), "onnx", 0, cap)):
        with raises("Error", match=message + " in "):
            read(mod.model_allocate())


def test_onnx_regressor_leaf_listed_twice_takes_its_first_entry(mod, tmp_path):
    pytest.importorskip("onnx")
    from onnx import TensorProto
    path = tmp_path / "m.onnx"
    save(path, [stump("TreeEnsembleRegressor", [(1, 0, 1.0), (2, 0, 2.0), (2, 0, 2.0)])], [("Y", TensorProto.FLOAT)])
    want = ort_run(path)[0][:, 0]
    assert want[:2].tolist() == [1.0, 2.0]
    np.testing.assert_allclose(ours(mod, path), want)


# ---- CatBoost -------------------------------------------------------------------

def catboost_stump(path, borders, border, index, treatment, has_nans):
    ff = {"borders": borders, "feature_index": 0, "flat_feature_index": 0, "has_nans": has_nans,
          "nan_value_treatment": treatment}
    doc = {"features_info": {"float_features": [ff]},
           "oblivious_trees": [{"leaf_values": [1.0, 2.0], "leaf_weights": [1, 1],
                                "splits": [{"border": border, "float_feature_index": 0, "split_index": index,
                                            "split_type": "FloatFeature"}]}],
           "scale_and_bias": [1, [0.0]]}
    path.write_text(json.dumps(doc))


@pytest.mark.parametrize("treatment,has_nans,border", [
    ("AsTrue", False, 0.5),  # the treatment is ignored without NaNs
    ("AsTrue", True, 0.5),
    ("AsTrue", True, 1e300),  # NaN is +inf, which this border keeps on the "0" side
    ("AsTrue", True, -1e300),
    ("AsFalse", True, 1e300),
    ("AsIs", False, -1e300),
])
def test_catboost_nan_rows_score_as_catboost(mod, tmp_path, treatment, has_nans, border):
    cb = pytest.importorskip("catboost")
    path = tmp_path / "m.json"
    catboost_stump(path, [border], border, 0, treatment, has_nans)
    want = cb.CatBoost().load_model(str(path), format="json").predict(ROWS, prediction_type="RawFormulaVal")
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    np.testing.assert_allclose(bst_predict(mod, cap, ROWS), want)


def catboost_read_or_refused(mod, raises, path, rows, want, message=None):
    """booster_import of path refuses it with message, or predicts want on
    rows, bit for bit."""
    if message:
        with raises("Error", match=message):
            mod.booster_import(str(path), "cb_json", mod.model_allocate())
        return
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    np.testing.assert_array_equal(bst_predict(mod, cap, rows), want)


@pytest.mark.parametrize("index", [0, 1])
def test_catboost_borders_out_of_order(mod, tmp_path, raises, index):
    """catboost places a value against the whole list: the split with
    split_index k tests the k-th border in ascending order. At 0.6 the split
    on 0.5 (index 1 of [0.8, 0.5]) scores as if its border were 0.8, which
    is refused; index 0 of [0.5, 0.8, 0.2] is read as the border 0.2."""
    cb = pytest.importorskip("catboost")
    path = tmp_path / "m.json"
    borders = [[0.5, 0.8, 0.2], [0.8, 0.5]][index]
    catboost_stump(path, borders, sorted(borders)[index] if index == 0 else 0.5, index, "AsIs", False)
    rows = np.array([[0.1], [0.3], [0.6], [0.9]], np.float32)
    want = cb.CatBoost().load_model(str(path), format="json").predict(rows)
    if index == 1:
        assert want[2] == 1.0
    catboost_read_or_refused(mod, raises, path, rows, want, index == 1 and (
        'split does not match the border its "split_index" names among "borders" out of ascending order in line 1 in'))


@pytest.mark.parametrize("params,message", [
    (dict(loss_function="MultiRMSE"), r"non-supported model of 2 values per leaf \(loss MultiRMSE\)"),
    (dict(loss_function="RMSEWithUncertainty"), r"2 values per leaf \(loss RMSEWithUncertainty\)"),
    (dict(loss_function="MultiClass"), "non-supported multi-class model"),
    (dict(cat_features=[1], one_hot_max_size=4), r'non-supported split type "OneHotFeature" in line \d+'),
])
def test_catboost_models_we_cannot_hold_are_refused_by_name(core, tmp_path, raises, params, message):
    """Models catboost writes that our boosters cannot hold: the refusal names
    what stands in the way (several values per leaf by the loss that gives
    them, categorical splits by their type)."""
    cb = pytest.importorskip("catboost")
    rs = np.random.RandomState(0)
    X = rs.rand(60, 2)
    y = np.c_[X[:, 0], -X[:, 0]] if params.get("loss_function") == "MultiRMSE" else X[:, 0]
    if params.get("loss_function") == "MultiClass":
        y = (X[:, 0] * 3).astype(int)
    if "cat_features" in params:
        y = (X[:, 1] * 3).astype(int).astype(float)
        X = np.c_[X[:, :1], y.astype(int).astype(str)].astype(object)
    model = cb.CatBoost(dict(iterations=2, depth=2, verbose=0, thread_count=1, allow_writing_files=False,
                             **params)).fit(X, y)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    with raises("Error", match=message + " in "):
        core.booster_import(str(path), "cb_json", core.model_allocate())


@pytest.mark.parametrize("grow_policy,nan_mode,loss", [
    ("Depthwise", "Min", "RMSE"), ("Depthwise", "Max", "Logloss"), ("Lossguide", "Max", "RMSE"),
    ("Lossguide", "Min", "Poisson"),
])
def test_catboost_non_symmetric_trees_score_as_catboost(mod, tmp_path, grow_policy, nan_mode, loss):
    """The trees of the grow policies Depthwise and Lossguide, with NaN rows
    and rows on every border."""
    cb = pytest.importorskip("catboost")
    rs = np.random.RandomState(1)
    X = rs.rand(200, 3).astype(np.float32)
    X[rs.rand(200, 3) < 0.1] = np.nan
    y = np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1]) * 2
    y = {"Logloss": (y > 1).astype(int), "Poisson": rs.poisson(np.exp(y))}.get(loss, y)
    model = cb.CatBoost(dict(iterations=4, max_depth=4, grow_policy=grow_policy, nan_mode=nan_mode, loss_function=loss,
                             verbose=0, thread_count=1, allow_writing_files=False, random_seed=0)).fit(X, y)
    path = tmp_path / "m.json"
    model.save_model(str(path), format="json")
    borders = [(f, b) for f, ff in enumerate(json.load(open(path))["features_info"]["float_features"])
               for b in ff["borders"]]
    rows = np.repeat(X[:1], 3 * len(borders) + 1, axis=0)
    with np.errstate(over="ignore"):  # nan_mode Min adds a border at the lowest float
        for i, (f, b) in enumerate(borders):
            b32 = np.float32(b)
            rows[3 * i:3 * i + 3, f] = [np.nextafter(b32, np.float32(-np.inf)), b32,
                                        np.nextafter(b32, np.float32(np.inf))]
    rows[-1] = np.nan
    loaded = cb.CatBoost().load_model(str(path), format="json")
    want = loaded.predict(rows, prediction_type="Exponent" if loss == "Poisson" else "RawFormulaVal")
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    np.testing.assert_allclose(bst_predict(mod, cap, rows), want, rtol=1e-5, atol=1e-6)
    if loss == "Logloss":
        proba = loaded.predict(rows, prediction_type="Probability")[:, 1]
        np.testing.assert_allclose(bst_predict(mod, cap, rows, 1), proba, rtol=1e-5, atol=1e-6)


def catboost_doc(path, leaves="[1.0, 2.0]", weights="[1, 1]", bias="0.0", non_symmetric=False):
    """One split of x0 at 0.5 ("0" side: the first leaf), its numbers
    written as the texts given."""
    split = {"border": 0.5, "float_feature_index": 0, "split_index": 0, "split_type": "FloatFeature"}
    ff = {"borders": [0.5], "feature_index": 0, "flat_feature_index": 0, "has_nans": False,
          "nan_value_treatment": "AsIs"}
    doc = {"features_info": {"float_features": [ff]}, "scale_and_bias": [1, ["BIAS"]]}
    if non_symmetric:
        doc["trees"] = [{"left": {"value": "LEAF0", "weight": "WEIGHT0"}, "right": {"value": 2.0, "weight": 1},
                         "split": split}]
        values = {"LEAF0": leaves.strip("[]").split(",")[0], "WEIGHT0": weights.strip("[]").split(",")[0]}
    else:
        doc["oblivious_trees"] = [{"leaf_values": "LEAVES", "leaf_weights": "WEIGHTS", "splits": [split]}]
        values = {"LEAVES": leaves, "WEIGHTS": weights}
    text = json.dumps(doc)
    for key, value in dict(values, BIAS=bias).items():
        text = text.replace(f'"{key}"', value)
    path.write_text(text)


@pytest.mark.parametrize("leaves,bias,refused", [
    ("[9007199254740992, 2]", "0", None),
    ("[-9007199254740992, 2]", "0", None),
    ("[9007199254740993, 2]", "0", "leaf_values"),
    ("[-9223372036854775808, 2]", "0", "leaf_values"),
    ("[18446744073709551615, 2]", "0", "leaf_values"),
    ("[18446744073709551616, 2]", "0", None),  # beyond 64 bits: a double
    ("[9007199254740993.0, 2]", "0", None),
    ("[1, 2]", "9007199254740993", "scale_and_bias"),
])
def test_catboost_integers_it_reads_as_zero_are_refused(mod, tmp_path, raises, leaves, bias, refused):
    """catboost reads an integer written without fraction or exponent and
    beyond 2^53 in magnitude, up to what 64 bits hold, as 0: such leaf values
    and biases are refused by name; the others read as catboost reads them."""
    cb = pytest.importorskip("catboost")
    path = tmp_path / "m.json"
    catboost_doc(path, leaves=leaves, bias=bias)
    want = cb.CatBoost().load_model(str(path), format="json").predict(ROWS, prediction_type="RawFormulaVal")
    if refused:
        assert want[0] == (0.0 if refused == "leaf_values" else 1.0)
    catboost_read_or_refused(mod, raises, path, ROWS, want, refused and (
        f'non-supported integer beyond 2\\^53 in "{refused}" \\(CatBoost reads it as 0\\) in line 1 in '))


@pytest.mark.parametrize("weight", ["NaN", "-Infinity", "-1", "0", "1e300"])
def test_catboost_leaf_weights_that_are_not_finite_are_refused(mod, tmp_path, raises, weight):
    """A finite leaf weight changes nothing in catboost's scores; with NaN or
    an infinity among an oblivious tree's leaf_weights catboost no longer
    reads the tree as written (two values a leaf, which the one bias no
    longer fits), and a non-symmetric tree's "weight" of NaN or an infinity
    even crashes it."""
    cb = pytest.importorskip("catboost")
    path = tmp_path / "m.json"
    catboost_doc(path, weights=f"[{weight}, 1]")
    try:
        want = cb.CatBoost().load_model(str(path), format="json").predict(ROWS, prediction_type="RawFormulaVal")
    except cb.CatBoostError as e:  # "Inappropraite dimension of bias, should be 2 found 1"
        want = e
    finite = weight not in ("NaN", "-Infinity")
    if finite:
        np.testing.assert_array_equal(want[:2], [1.0, 2.0])
    else:
        assert isinstance(want, Exception) or want.shape != (len(ROWS),)
    for non_symmetric in (False, True):
        catboost_doc(path, weights=f"[{weight}, 1]", non_symmetric=non_symmetric)
        key = "weight" if non_symmetric else "leaf_weights"
        catboost_read_or_refused(mod, raises, path, ROWS, want, not finite and (
            f'non-finite "{key}" \\(CatBoost does not read the trees as written\\) in line 1'))


def test_catboost_non_symmetric_weight_not_finite_crashes_catboost(tmp_path):
    """What catboost makes of a non-symmetric tree whose leaf weight is NaN
    (run apart: it may crash)."""
    pytest.importorskip("catboost")
    import subprocess
    import sys
    path = tmp_path / "m.json"
    catboost_doc(path, weights="[NaN, 1]", non_symmetric=True)
    code = ("import sys, numpy as np, catboost as cb; m = cb.CatBoost().load_model(sys.argv[1], format='json'); "
            "print(m.predict(np.array([[0.0], [1.0]], np.float32), prediction_type='RawFormulaVal').tolist())")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0 or out.stdout.strip() != "[1.0, 2.0]", out.stdout


# ---- LightGBM -------------------------------------------------------------------

@pytest.mark.parametrize("value", ["0", "-1", "abc"])
def test_lightgbm_num_class_below_one_is_refused_by_key(core, tmp_path, raises, value):
    lgb = pytest.importorskip("lightgbm")
    rs = np.random.RandomState(0)
    X = rs.rand(100, 2)
    text = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4}, lgb.Dataset(X, X[:, 0]),
                     2).model_to_string()
    text = re.sub(r"(?m)^num_class=.*$", "num_class=" + value, text)
    if value != "-1":
        assert lgb.Booster(model_str=text).predict(X[:3]).shape == (3, 0)  # LightGBM predicts nothing
    path = tmp_path / "m.txt"
    path.write_text(text)
    with raises("Error", match=r'invalid "num_class" in line 3 in '):
        core.booster_import(str(path), "lightgbm", core.model_allocate())
