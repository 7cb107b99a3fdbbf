"""Files that the producers read, or refuse, in a form of their own: a
LightGBM text model with CR LF line ends, an XGBoost JSON tree without
"default_left" or with a base_score XGBoost reads its own way, a CatBoost
JSON leaf or bias written -0, and skl2onnx files edited into graphs that
onnxruntime refuses or reads otherwise; checked against the real LightGBM,
XGBoost, CatBoost and onnxruntime."""
import json
import math
import random
import re
from decimal import Decimal

import numpy as np
import pytest

from test_model_exchange import bst_predict


def nan_rows(seed=0, n=300):
    rs = np.random.RandomState(seed)
    X = rs.rand(n, 3)
    X[rs.rand(n, 3) < 0.15] = np.nan
    return X, np.nan_to_num(X[:, 0]) * 3 + np.nan_to_num(X[:, 1]) + rs.rand(n)


def test_lightgbm_crlf_without_tree_sizes_reads_as_lightgbm(mod, tmp_path, raises):
    lgb = pytest.importorskip("lightgbm")
    X, y = nan_rows()
    b = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 7}, lgb.Dataset(X, y), 5)
    lf = re.sub(r"(?m)^tree_sizes=.*\n", "", b.model_to_string())
    paths = {}
    for name, text in [("lf", lf), ("crlf", lf.replace("\n", "\r\n"))]:
        paths[name] = tmp_path / f"{name}.txt"
        paths[name].write_bytes(text.encode())
    assert lgb.Booster(model_file=str(paths["crlf"])).predict(X).tolist() == b.predict(X).tolist()
    X32 = X.astype(np.float32)
    got = {}
    for name, path in paths.items():
        cap = mod.model_allocate()
        mod.booster_import(str(path), "lightgbm", cap)
        got[name] = bst_predict(mod, cap, X32)
    assert got["crlf"].tolist() == got["lf"].tolist()
    np.testing.assert_allclose(got["crlf"], b.predict(X32.astype(np.float64)), rtol=1e-6, atol=1e-6)
    # With "tree_sizes=" the CRs move every tree off its offset: LightGBM
    # cannot load the file, ours names the line ends.
    path = tmp_path / "sizes.txt"
    path.write_bytes(b.model_to_string().replace("\n", "\r\n").encode())
    with raises("Error", match="CR LF line ends"):
        mod.booster_import(str(path), "lightgbm", mod.model_allocate())


@pytest.mark.parametrize("edit", ["removed", "nul_in_key"])
def test_xgboost_tree_without_default_left_is_refused_as_xgboost_refuses_it(mod, tmp_path, raises, edit):
    xgb = pytest.importorskip("xgboost")
    X, y = nan_rows(1)
    b = xgb.train({"max_depth": 3, "nthread": 1}, xgb.DMatrix(X, y), 3)
    path = tmp_path / "m.json"
    b.save_model(str(path))
    if edit == "removed":
        doc = json.loads(path.read_text())
        del doc["learner"]["gradient_booster"]["model"]["trees"][1]["default_left"]
        path.write_text(json.dumps(doc))
    else:
        text = path.read_text()
        at = [m.start() for m in re.finditer('"default_left"', text)][1]
        path.write_text(text[:at] + '"default_left\\u0000"' + text[at + len('"default_left"'):])
    with pytest.raises(xgb.core.XGBoostError):
        xgb.Booster(model_file=str(path))
    with raises("Error", match='no "default_left" list defined for tree 1'):
        mod.booster_import(str(path), "xgb_json", mod.model_allocate())


@pytest.mark.parametrize("booster", ["gbtree", "dart"])
def test_xgboost_ubjson_file_is_named_as_such(core, tmp_path, raises, booster):
    """save_model to a ".ubj" name writes UBJSON, XGBoost's binary JSON,
    which was reported as malformed JSON ("Missing a name for object
    member.")."""
    xgb = pytest.importorskip("xgboost")
    X, y = nan_rows(2)
    b = xgb.train({"max_depth": 2, "nthread": 1, "booster": booster}, xgb.DMatrix(X, y), 2)
    path = tmp_path / "m.ubj"
    b.save_model(str(path))
    with raises("Error", match=r'^the file is UBJSON \(XGBoost\'s binary JSON, which save_model writes for a "\.ubj" '
                               r'name\), which is not read: save the model with a "\.json" name in /'):
        core.booster_import(str(path), "xgb_json", core.model_allocate())


def control_character_file(fmt, tmp_path):
    """A file of fmt whose refusal quotes a text holding a NUL, an escape
    and a line feed ("a\\x00b\\x1b\\n")."""
    text = "a\x00b\x1b\n"
    path = tmp_path / f"m.{fmt}"
    if fmt == "xgb_json":
        xgb = pytest.importorskip("xgboost")
        X, y = nan_rows(3)
        doc = json.loads(xgb.train({"max_depth": 2, "nthread": 1}, xgb.DMatrix(X, y), 1).save_raw("json"))
        doc["learner"]["objective"]["name"] = text
        path.write_text(json.dumps(doc))
    elif fmt == "lightgbm":
        lgb = pytest.importorskip("lightgbm")
        X, y = nan_rows(3)
        model = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4}, lgb.Dataset(X, y), 1)
        path.write_bytes(re.sub(r"(?m)^objective=.*$", "objective=" + text[:-1], model.model_to_string()).encode())
    elif fmt == "cb_json":
        cb = pytest.importorskip("catboost")
        X, y = nan_rows(3)
        model = cb.CatBoostRegressor(iterations=1, depth=2, verbose=0, allow_writing_files=False).fit(X, y)
        model.save_model(str(path), format="json")
        doc = json.loads(path.read_text())
        doc["model_info"]["params"]["loss_function"]["type"] = text
        path.write_text(json.dumps(doc))
    else:
        pytest.importorskip("onnx")
        from onnx import TensorProto, helper
        a = dict(nodes_treeids=[0], nodes_nodeids=[0], nodes_featureids=[0], nodes_values=[0.0], nodes_modes=["LEAF"],
                 nodes_truenodeids=[0], nodes_falsenodeids=[0], target_treeids=[0], target_nodeids=[0],
                 target_ids=[0], target_weights=[1.0], n_targets=1)
        nodes = [helper.make_node("TreeEnsembleRegressor", ["X"], ["Y"], domain="ai.onnx.ml", name=text, **a),
                 helper.make_node("Identity", ["Y"], ["Z"], name=text)]
        g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 1])],
                              [helper.make_tensor_value_info("Z", TensorProto.FLOAT, [None, 1])])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 3)])
        path.write_bytes(m.SerializeToString())
    return path


@pytest.mark.parametrize("fmt,message", [
    ("xgb_json", r"non-supported objective a\\x00b\\x1b\\n"),
    ("lightgbm", r"non-supported objective a\\x00b\\x1b"),
    ("cb_json", r"non-supported objective a\\x00b\\x1b\\n"),
    ("onnx", r'node name "a\\x00b\\x1b\\n" given twice'),
])
def test_messages_show_the_control_characters_they_quote(mod, tmp_path, raises, fmt, message):
    """A NUL in quoted file text ended the message there (no reason, no
    path); every control character is now written as an escape."""
    path = control_character_file(fmt, tmp_path)
    with raises("Error", match="^" + message + " in " + re.escape(str(path)) + "$"):
        mod.booster_import(str(path), fmt, mod.model_allocate())


# ---- XGBoost base_score texts -----------------------------------------------

class XGBoostBase:
    """A 3-tree XGBoost model per objective whose base_score text is
    replaced; XGBoost's margin of it, and the float XGBoost reads the text
    as (its margin under binary:logitraw with leaves 0)."""

    IDENTITY = ("reg:squarederror", "reg:absoluteerror", "reg:quantileerror", "binary:logitraw", "rank:pairwise")
    EXPONENTIAL = ("count:poisson", "reg:gamma", "reg:tweedie", "survival:cox", "survival:aft")

    def __init__(self, xgb, path):
        self.xgb, self.path = xgb, path
        rs = np.random.RandomState(0)
        self.X = rs.rand(50, 3).astype(np.float32)
        y = self.X[:, 0] * 2 + self.X[:, 1]
        self.docs = {}
        for obj, rounds in [("reg:squarederror", 3), ("reg:logistic", 3), ("count:poisson", 3),
                            ("binary:logitraw", 3), ("binary:logistic", 3), ("reg:absoluteerror", 3),
                            ("reg:quantileerror", 3), ("rank:pairwise", 3), ("reg:gamma", 3), ("reg:tweedie", 3),
                            ("survival:cox", 3), ("survival:aft", 3)]:
            label = (y > 1.5).astype(float) if obj in ("reg:logistic", "binary:logitraw", "binary:logistic",
                                                        "rank:pairwise") else y
            d = xgb.DMatrix(self.X, np.where(rs.rand(50) < 0.3, -label, label) if obj == "survival:cox" else label)
            if obj == "rank:pairwise":
                d.set_group([25, 25])
            elif obj == "survival:aft":
                d.set_float_info("label_lower_bound", label)
                d.set_float_info("label_upper_bound", np.where(rs.rand(50) < 0.3, np.inf, label))
            alpha = {"quantile_alpha": 0.3} if obj == "reg:quantileerror" else {}
            b = xgb.train({"objective": obj, "max_depth": 2, "nthread": 1, **alpha}, d, rounds)
            self.docs[obj] = json.loads(b.save_raw("json"))

    def predictions(self, objective, text):
        """XGBoost's margins and predictions (float32) of the model whose
        leaves are 0, so that they are the base score's alone."""
        b = self.xgb.Booster(params={"nthread": 1}, model_file=self.write(objective, text, flat=True))
        d = self.xgb.DMatrix(self.X, nthread=1)
        return b.predict(d, output_margin=True), b.predict(d)

    def write(self, objective, text, flat=False):
        """The model's file with the base_score text; flat: its leaves 0,
        so that the margin is the base score's alone."""
        doc = json.loads(json.dumps(self.docs[objective]))
        doc["learner"]["learner_model_param"]["base_score"] = text
        if flat:
            for t in doc["learner"]["gradient_booster"]["model"]["trees"]:
                t["split_conditions"] = [0.0 if l == -1 else c for l, c in zip(t["left_children"], t["split_conditions"])]
        self.path.write_text(json.dumps(doc))
        return str(self.path)

    def margin(self, objective, text, flat=False):
        """XGBoost's margins (None where it refuses the file)."""
        try:
            b = self.xgb.Booster(params={"nthread": 1}, model_file=self.write(objective, text, flat))
            return b.predict(self.xgb.DMatrix(self.X, nthread=1), output_margin=True).astype(np.float64)
        except self.xgb.core.XGBoostError:
            return None

    def read_as(self, text):
        return np.float32(self.margin("binary:logitraw", text, flat=True)[0])


    def explains_refusal(self, objective, text):
        """Whether XGBoost refuses the file, gives a margin that is not
        finite, or reads the text as another number than it says (its
        default 0.5 for a text it does not read as a number, inf or 0 beyond
        the float range)."""
        want = self.margin(objective, text)
        if want is None or not np.all(np.isfinite(want)):
            return True
        try:
            value = float(text)
        except ValueError:
            return True
        with np.errstate(over="ignore"):
            f = np.float32(value)
        return self.read_as(text) != f or np.isinf(f) or (f == 0 and Decimal(text) != 0)


@pytest.fixture(scope="module")
def xgb_base(tmp_path_factory):
    return XGBoostBase(pytest.importorskip("xgboost"), tmp_path_factory.mktemp("xgb") / "m.json")


def our_margin(mod, path):
    cap = mod.model_allocate()
    mod.booster_import(path, "xgb_json", cap)
    X = np.random.RandomState(0).rand(50, 3).astype(np.float32)
    margin = bst_predict(mod, cap, X)
    return margin if '"count:poisson"' not in open(path).read() else np.log(margin)


@pytest.mark.parametrize("text,objective,refusal", [
    # ten digits and more: XGBoost reads its default 0.5 (nine agree)
    ("2147483647", "reg:squarederror", r'"base_score" "2147483647" is not a number \(XGBoost 2.1 reads it as 0.5\)'),
    ("2147483648", "reg:squarederror", "is not a number"),
    ("-2147483649", "reg:squarederror", "is not a number"),
    ("99999999999", "reg:squarederror", "is not a number"),
    ("0.7000000000", "reg:squarederror", "is not a number"),
    ("123456789", "reg:squarederror", None),
    ("0.700000000", "reg:squarederror", None),
    (" 0.7", "reg:squarederror", "is not a number"),
    ("+0.7", "reg:squarederror", "is not a number"),
    ("7e", "reg:squarederror", None),  # the exponent's digits left out: 7
    ("-", "reg:squarederror", r'"base_score" "-" has no digits \(XGBoost 2.1 reads it as 0\)'),
    ("1e39", "reg:squarederror", r"is beyond the float range \(XGBoost 2.1 reads it as inf\)"),
    ("1e-46", "count:poisson", r"is below the float range \(XGBoost 2.1 reads it as 0\)"),
    # XGBoost's logit of the float: -inf at 2^-128 and below
    ("1E-45", "reg:logistic", "base_score 1E-45 gives XGBoost 2.1 a margin of -inf for objective reg:logistic"),
    ("2.9387359e-39", "reg:logistic", "margin of -inf"),
    ("2.94e-39", "reg:logistic", None),
    ("0.99999999", "reg:logistic", r"base_score outside \(0, 1\) for objective reg:logistic"),  # 1 in float
    ("[5E-1]", "reg:logistic", None),  # XGBoost 3's form
    # the same refusals in XGBoost 3's brackets, with XGBoost 2.1's reading of those
    ("[1E-60]", "reg:squarederror", r'"base_score" "\[1E-60\]" is below the float range \(XGBoost 2.1 reads any '
                                    r'bracketed text as 0.5\) in /'),
    ("[-3.4e+51]", "reg:squarederror", r"is beyond the float range \(XGBoost 2.1 reads any bracketed text as 0.5\)"),
    ("[5E-1x]", "reg:squarederror", r"is not a number \(XGBoost 2.1 reads any bracketed text as 0.5\)"),
    ("[1E-45]", "binary:logistic", r"base_score \[1E-45\] gives a margin of -inf for objective binary:logistic "
                                   r"\(XGBoost 2.1 reads any bracketed text as 0.5\)"),
    # a NUL in the text is shown, and the message goes on after it
    ("0.5\u0000", "reg:squarederror", r'"base_score" "0.5\\x00" is not a number \(XGBoost 2.1 reads it as 0.5\) in /'),
])
def test_xgboost_base_score_texts_read_as_xgboost_reads_them(mod, xgb_base, raises, text, objective, refusal):
    m = xgb_base
    path = m.write(objective, text)
    if refusal is None:
        np.testing.assert_allclose(our_margin(mod, path), m.margin(objective, text), rtol=1e-6, atol=1e-6)
        return
    assert m.explains_refusal(objective, text)
    with raises("Error", match=refusal):
        our_margin(mod, m.write(objective, text))


def random_number_text(r):
    """A decimal text of XGBoost's forms and others: signs, blanks, digits
    around a point (leading zeros too), exponents with and without digits."""
    digits = lambda n: "".join(r.choice("0123456789") for _ in range(n))
    odd = r.random() < 0.3  # else near XGBoost's own forms
    text = r.choice(("-", "+", " ", "")) if odd else r.choice(("", "", "", "-"))
    text += r.choice(("0", "000")) * (r.random() < 0.3) + digits(r.choice((0, 1, 2, 5, 9, 10, 12) if odd else (0, 1, 1)))
    if r.random() < 0.7:
        text += "." + digits(r.choice((0, 3, 8, 9, 10, 13) if odd else (1, 3, 6, 8)))
    if r.random() < 0.5:
        text += r.choice("eE") + r.choice(("", "+", "-") if odd else ("-", "-", "")) + "0" * (r.random() < 0.2) \
            + digits(r.choice((0, 1, 2, 4, 5) if odd else (1, 1, 2)))
    return text + r.choice(("",) * 6 + (" ", "x", ",")) * odd


def test_xgboost_random_base_score_texts_read_as_xgboost_or_refused_with_reason(core, xgb_base):
    """Seeded random texts under three objectives: every one we read gives
    XGBoost's margins; every one we refuse XGBoost refuses, gives a margin
    that is not finite, or reads as another number than the text's (its
    default 0.5 for a text it does not read as a number, 0 beyond the float
    range)."""
    m, mod = xgb_base, core
    r = random.Random(57)
    counts = {"read": 0, "refused": 0}
    unexplained, differ = [], []
    for _ in range(150):
        text, objective = random_number_text(r), r.choice(("reg:squarederror", "reg:logistic", "count:poisson"))
        try:
            value = float(text)
        except ValueError:
            value = None
        if value == 0.5:
            continue  # XGBoost's default: a text it does not read is not told apart
        try:
            got = our_margin(mod, m.write(objective, text))
        except Exception:
            counts["refused"] += 1
            if not m.explains_refusal(objective, text):
                unexplained.append((text, objective))
            continue
        want = m.margin(objective, text)
        counts["read"] += 1
        if want is None or not np.allclose(got, want, rtol=1e-6, atol=1e-6):
            differ.append((text, objective))
    assert differ == [] and unexplained == [], (differ[:5], unexplained[:5])
    assert counts["read"] >= 40 and counts["refused"] >= 40, counts


def number_text(r, v):
    """v's text of 1 to 9 significant digits, written as "%g" or as XGBoost
    writes it ("9.999E-1")."""
    digits = r.randint(1, 9)
    if r.random() < 0.5:
        return f"{v:.{digits}g}"
    return re.sub(r"E([+-])0*(\d)", r"E\1\2", f"{v:.{digits - 1}E}").replace("E+", "E")


def logistic_base_text(r):
    """A probability's text near 0, near 1 or between."""
    region = r.choice(("near 0", "near 1", "between"))
    v = {"near 0": lambda: 10 ** -r.uniform(1, 38.6), "near 1": lambda: 1 - 10 ** -r.uniform(1, 8.5),
         "between": lambda: r.uniform(0.001, 0.999)}[region]()
    return number_text(r, v)


def test_xgboost_logistic_base_scores_give_xgboosts_margin(core, xgb_base):
    """Seeded probabilities near 0, near 1 and between, under both objectives
    XGBoost takes the logit for, plain and in XGBoost 3's brackets: the margin
    is XGBoost's float -log(1 / b - 1), bit for bit (a model whose leaves are
    0, so that the margin is the base score's; a bracketed text against
    XGBoost 2.1's margin of the plain one). The logit of the decimal in
    double differed by up to 1.4 near 1 (17.322 against 15.942 for "0.99999997")."""
    m = xgb_base
    r = random.Random(64)
    compared, differ, far = 0, [], 0
    for _ in range(200):
        text, objective = logistic_base_text(r), r.choice(("binary:logistic", "reg:logistic"))
        want = m.margin(objective, text, flat=True)
        if want is None or not np.all(np.isfinite(want)):
            continue  # refused by the table's cases
        got = our_margin(core, m.write(objective, f"[{text}]" if r.random() < 0.3 else text, flat=True))
        compared += 1
        if got.tolist() != want.tolist():
            differ.append((text, objective, got[0], want[0]))
            far += not np.allclose(got, want, rtol=1e-6, atol=0)
    assert differ == [] and compared >= 160, (compared, len(differ), far, differ[:5])


def base_score_text(r, positive):
    """A number's text that XGBoost reads as a float other than 0 (positive:
    above 0): near 0, near 1, between, large, tiny (subnormal as a float
    below 1.2e-38) or whole."""
    region = r.choice(("near 0", "near 1", "between", "large", "tiny", "whole"))
    v = {"near 0": lambda: 10 ** -r.uniform(1, 12), "near 1": lambda: 1 + r.choice((-1, 1)) * 10 ** -r.uniform(1, 9),
         "between": lambda: r.uniform(0.01, 100), "large": lambda: 10 ** r.uniform(3, 38.5),
         "tiny": lambda: 10 ** -r.uniform(12, 44.8), "whole": lambda: float(r.randint(1, 10 ** r.randint(1, 9)))}[region]()
    return number_text(r, v if positive or r.random() < 0.7 else -v)


def test_xgboost_base_scores_give_xgboosts_margin(core, xgb_base):
    """Seeded base scores under the objectives whose base score XGBoost takes
    as it is (identity link) and those it takes the log of (exponential
    link), plain and in XGBoost 3's brackets, on a model whose leaves are 0:
    the margin is XGBoost's bit for bit, the float XGBoost reads, and under
    the exponential link that float's log in float (glibc's logf, which
    XGBoost calls: "0.99486" gives -0.005153262 where the float nearest the
    log is -0.0051532616); the prediction is its exp, XGBoost's prediction
    in float32. The decimal in double, and its log in double, gave 162 of
    these 206 cases another margin, 61 another prediction in float32 (by up
    to 3.5e-6 relative: the log's rounding to float)."""
    m = xgb_base
    r = random.Random(643)
    # ties between floats, and the floats around the smallest normal one
    cases = [("reg:squarederror", "16777219"), ("reg:absoluteerror", "-16777217"), ("count:poisson", "16777219"),
             ("reg:gamma", "0.99486"), ("reg:tweedie", "1.1754942E-38"), ("survival:cox", "1.17549435e-38")]
    for _ in range(200):
        objective = r.choice(m.IDENTITY + m.EXPONENTIAL)
        cases.append((objective, base_score_text(r, positive=objective in m.EXPONENTIAL)))
    differ = []
    for objective, text in cases:
        exponential = objective in m.EXPONENTIAL
        margin, prediction = m.predictions(objective, text)
        cap = core.model_allocate()
        core.booster_import(m.write(objective, f"[{text}]" if r.random() < 0.3 else text, flat=True), "xgb_json", cap)
        got = bst_predict(core, cap, m.X)
        want = [math.exp(v) for v in margin.tolist()] if exponential else margin.tolist()
        if got.tolist() != want or got.astype(np.float32).tolist() != prediction.tolist():
            differ.append((objective, text, got[0], margin[0]))
    assert differ == [], (len(differ), differ[:5])


# ---- CatBoost -0 ------------------------------------------------------------

@pytest.fixture(scope="module")
def catboost_json(tmp_path_factory):
    """A CatBoost regressor's JSON text and its rows."""
    catboost = pytest.importorskip("catboost")
    X = np.random.RandomState(0).rand(200, 3).astype(np.float32)
    model = catboost.CatBoostRegressor(iterations=3, depth=2, verbose=0, random_seed=0, thread_count=1,
                                       allow_writing_files=False)
    model.fit(X, X[:, 0] * 2 + X[:, 1])
    path = tmp_path_factory.mktemp("cb") / "m.json"
    model.save_model(str(path), format="json")
    return path.read_text(), X


@pytest.mark.parametrize("form", ["-0", "0", "-0.0", "0.0", "-0e0", "-0E+0", "0e5", "-9007199254740992"])
@pytest.mark.parametrize("where", ["leaf", "bias"])
def test_catboost_zero_forms_read_as_catboost_reads_them(mod, tmp_path, catboost_json, form, where):
    import catboost
    text, X = catboost_json
    path = tmp_path / "m.json"
    if where == "leaf":
        at = re.search(r'"leaf_values":\s*\[\s*([^,\s]+)', text)
    else:
        at = re.search(r'"scale_and_bias":\s*\[\s*[^,]+,\s*\[\s*([^\]\s]+)', text)
    path.write_text(text[:at.start(1)] + form + text[at.end(1):])
    theirs = catboost.CatBoost()
    theirs.load_model(str(path), format="json")
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    np.testing.assert_allclose(bst_predict(mod, cap, X), theirs.predict(X, prediction_type="RawFormulaVal"),
                               rtol=1e-6, atol=1e-6)


# ---- ONNX graphs around a skl2onnx regressor ----------------------------------

def with_initializer(g, name, value, dtype=np.float32):
    from onnx import numpy_helper
    g.initializer.append(numpy_helper.from_array(np.array(value, dtype), name))


def after_score(g, op, constant=None, domain=""):
    """The score through op (with the constant "c" as its second input)."""
    from onnx import helper
    g.node.append(helper.make_node(op, [g.output[0].name] + (["c"] if constant else []), ["Z"], domain=domain))
    g.output[0].name = "Z"


def onnx_edit(g, edit):
    from onnx import TensorProto, helper
    if edit == "dead Add of an int64 constant":
        with_initializer(g, "k", 1, np.int64)
        g.node.append(helper.make_node("Add", [g.output[0].name, "k"], ["unused"]))
    elif edit == "dead Add of a float constant":
        with_initializer(g, "k", 1.0)
        g.node.append(helper.make_node("Add", [g.output[0].name, "k"], ["unused"]))
    elif edit == "initializer twice":
        with_initializer(g, "c", 1.0)
        with_initializer(g, "c", 2.0)
        after_score(g, "Mul", "c")
    elif edit in ("com.example:Mul", "ai.onnx.ml:Exp"):
        domain, op = edit.split(":")
        if op == "Mul":
            with_initializer(g, "c", 1.0)
        after_score(g, op, op == "Mul", domain)
    elif edit == "node name twice":
        g.node.append(helper.make_node("Identity", [g.output[0].name], ["Z"], name=g.node[0].name))
        g.output[0].name = "Z"
    elif edit == "value twice":
        g.node.append(helper.make_node("Identity", [g.input[0].name], [g.output[0].name]))
    elif edit == "second input unused":
        g.input.append(helper.make_tensor_value_info("X2", TensorProto.FLOAT, [None, 3]))
    elif edit == "input twice":
        g.input.append(g.input[0])
    elif edit.startswith("Add "):
        with_initializer(g, "c", np.float32(float(edit.split()[1])))
        after_score(g, "Add", "c")


# edit, what onnxruntime does ("refuses" or "reads"), our refusal (None: we read it as onnxruntime)
ONNX_EDITS = [
    ("none", "reads", None),
    ("dead Add of an int64 constant", "refuses", r'node 1 \(Add\) feeds no graph output'),
    ("dead Add of a float constant", "reads", r'node 1 \(Add\) feeds no graph output'),  # checked, run, unused
    ("initializer twice", "reads", 'initializer "c" given twice'),  # onnxruntime takes the last: twice the score
    ("com.example:Mul", "refuses", 'operator Mul of domain "com.example" after the tree ensemble'),
    ("ai.onnx.ml:Exp", "refuses", 'operator Exp of domain "ai.onnx.ml" after the tree ensemble'),
    ("node name twice", "refuses", 'node name "TreeEnsembleRegressor" given twice'),
    ("value twice", "refuses", r'value "variable" of node 1 \(Identity\) given twice'),
    ("second input unused", "refuses", 'graph input "X2" feeds no graph output'),  # onnxruntime asks for it
    ("input twice", "refuses", 'graph input "X" given twice'),
    ("Add 1.4e-45", "reads", r"operator Add after the tree ensemble \(of a constant other than 0\)"),
    ("Add -1.4e-45", "reads", r"operator Add after the tree ensemble \(of a constant other than 0\)"),
    ("Add -0.0", "reads", None),
]


@pytest.fixture(scope="module")
def skl2onnx_regressor():
    """A scikit-learn booster as skl2onnx converts it, its rows and its
    predictions."""
    pytest.importorskip("onnxruntime")
    skl2onnx = pytest.importorskip("skl2onnx")
    from sklearn.ensemble import GradientBoostingRegressor
    X = np.random.RandomState(3).rand(100, 3).astype(np.float32)
    model = GradientBoostingRegressor(n_estimators=5, max_depth=2, random_state=0).fit(X, X[:, 0] * 2 + X[:, 1])
    return skl2onnx.to_onnx(model, X[:1], target_opset={"": 17, "ai.onnx.ml": 3}), X, model.predict(X)


@pytest.mark.parametrize("edit,onnxruntime,refusal", ONNX_EDITS)
def test_onnx_graph_faults_around_a_skl2onnx_regressor_are_refused_by_name(mod, tmp_path, raises, skl2onnx_regressor,
                                                                          edit, onnxruntime, refusal):
    import onnx
    import onnxruntime as ort
    converted, X, predicted = skl2onnx_regressor
    onx = onnx.ModelProto()
    onx.CopyFrom(converted)
    onnx_edit(onx.graph, edit)
    path = str(tmp_path / "m.onnx")
    onnx.save(onx, path)
    ort.set_default_logger_severity(4)
    try:
        sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        want = sess.run(None, {"X": X})[0][:, 0].astype(np.float64)
    except Exception:
        want = None
    assert (want is None) == (onnxruntime == "refuses"), edit
    if edit == "initializer twice":
        np.testing.assert_allclose(want, 2 * predicted, rtol=1e-5)
    cap = mod.model_allocate()
    if refusal is not None:
        with raises("Error", match=refusal):
            mod.booster_import(path, "onnx", cap)
        return
    mod.booster_import(path, "onnx", cap)
    np.testing.assert_allclose(bst_predict(mod, cap, X), want, rtol=1e-6)
