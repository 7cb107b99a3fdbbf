"""docs/methods.md against the module: every method has an entry whose
argument table has as many rows as the method takes arguments, the booster
dictionary keys it lists are read from the dictionary it names, and the file
types it lists are the ones the import and export methods accept and name
when they refuse another. Then the reference's statements that surprise new
users, each tried on the module: Python's own TypeError, two-class labels and
accuracy, lambda against scikit-learn, dictionary keys nobody reads, the layout and
batch semantics of gf_transform, and what export refuses."""
import ast
import contextlib
import inspect
import io
import json
import os
import re
import struct
import subprocess
import warnings

import numpy as np
import pytest

from conftest import ROOT

DOC = os.path.join(ROOT, "docs", "methods.md")
E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
IMPORT_TYPES = ["pmml", "onnx", "xgb_json", "lightgbm", "cb_json"]


def sections():
    """method name -> lines of its section (a heading may name several methods)."""
    out, names = {}, []
    for line in open(DOC).read().splitlines():
        if line.startswith("#"):
            names = re.findall(r"`(\w+)`", line) if line.startswith("### ") else []
            for n in names:
                out[n] = []
        for n in names:
            out[n].append(line)
    return out


def argument_rows(lines):
    return [line for line in lines if re.match(r"\| \d+ \|", line)]


def methods(mod):
    return sorted(n for n in dir(mod) if type(getattr(mod, n)).__name__ == "builtin_function_or_method")


def positional_count(fn):
    """The number of arguments the method's parser asks for."""
    try:
        fn(*([None] * 60))
    except TypeError as e:
        msg = str(e)
        if "takes no arguments" in msg:
            return 0
        if "takes exactly one argument" in msg:
            return 1
        return int(re.search(r"takes exactly (\d+) argument", msg).group(1))
    return 0  # ignores its arguments


def test_every_method_has_an_entry_with_all_its_arguments(core):
    docs = sections()
    names = methods(core)
    assert len(names) == 49
    assert sorted(docs) == names
    for name in names:
        assert len(argument_rows(docs[name])) == positional_count(getattr(core, name)), name


def booster_keys():
    rows = [line.split("|")[1:4] for line in sections()["booster_fit"] if re.match(r'\| \w+ \| "', line)]
    return [(d.strip(), k.strip().strip('"'), t.strip()) for d, k, t in rows]


@pytest.mark.parametrize("dict_name, key, kind", booster_keys(), ids=[k for _, k, _ in booster_keys()])
def test_booster_keys_are_read_from_the_dictionary_named(core, raises, dict_name, key, kind):
    # A value of the wrong type under the key is refused with the key's name.
    bad = 5 if kind == "str" else "?"
    dicts = [dict({key: bad} if d == dict_name else {}) for d in ("general", "trees", "ridge", "features")]
    X = np.zeros((4, 2), np.float32)
    with raises("TypeError", match=f'"{key}"'):
        core.booster_fit(*dicts, 4, 2, E64, E32, X.ravel(), np.zeros(4, np.float32), 0, 0, E64, E32, EF, EF, EF, EF,
                         2, E32, 1, core.model_allocate())


def test_every_key_listed_is_read_without_a_warning(core):
    # A quantile fit with validation data and kernel-ridge rounds uses every key.
    dicts = {name: {} for name in ("general", "trees", "ridge", "features")}
    for dict_name, key, kind in booster_keys():
        dicts[dict_name][key] = (False if kind == "bool" else "quantile" if kind == "str" else 1 if kind[:3] == "int"
                                 else 0.5)
    X = np.random.default_rng(0).normal(size=(8, 2)).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        core.booster_fit(*dicts.values(), 8, 2, E64, E32, X.ravel(), X[:, 0].copy(), 8, 2, E64, E32, X.ravel(),
                         X[:, 0].copy(), EF, EF, 2, E32, 1, core.model_allocate())


def test_the_file_types_listed_are_the_accepted_ones(core, raises, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    doc = open(DOC).read()
    for t in IMPORT_TYPES:
        assert f'`"{t}"`' in doc
        # Each type reaches its reader, which refuses the empty file in its own words.
        with raises("Error") as info:
            core.generic_import(str(empty), t, 0, core.model_allocate())
        assert "non-supported input file type" not in str(info.value)
    accepted = ", ".join(IMPORT_TYPES)
    for call in (lambda: core.generic_import(str(empty), "csv", 0, core.model_allocate()),
                 lambda: core.booster_import(str(empty), "csv", core.model_allocate()),
                 lambda: core.rfc_import(str(empty), "csv", "regression", core.model_allocate())):
        with raises("Error", match=re.escape(f"non-supported input file type (accepted types: {accepted})")):
            call()
    booster = core.model_allocate()
    X = np.arange(8, dtype=np.float32).reshape(4, 2)
    core.booster_fit({"num_round": 2}, {}, {}, {}, 4, 2, E64, E32, X.ravel(), X[:, 0].copy(), 0, 0, E64, E32, EF, EF,
                     EF, EF, 2, E32, 1, booster)
    with raises("Error", match=re.escape("non-supported output file type (accepted types: pmml)")):
        core.booster_export(str(tmp_path / "out"), "csv", 0, np.zeros(0), "", booster)


# ---------------------------------------------------------------- the reference's claims, tried on the module
# Each test below quotes what the reference says (so it fails when the reference stops
# saying it) and then checks the module does that.

def under(heading):
    """Lines under a heading up to the next heading."""
    lines = open(DOC).read().splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("#")), len(lines))
    return lines[start:end]


def doc_says(*phrases, section=None, heading=None):
    text = "\n".join(sections()[section] if section else under(heading)) if section or heading else open(DOC).read()
    flat = " ".join(text.split())
    for phrase in phrases:
        assert " ".join(phrase.split()) in flat, phrase


def arg_types(name):
    return [[c.strip() for c in line.split("|")[1:-1]][2] for line in argument_rows(sections()[name])]


def sound_args(core, name):
    """Values of the documented types; the call may fail later, but not on its types."""
    array = {"f32[]": np.float32, "u32[]": np.uint32, "u64[]": np.uint64, "u8[]": np.uint8}
    plain = {"int": 0, "float": 0.0, "str": "x", "bytes": b"", "str or None": None, "dict": {}}
    args = []
    for t in arg_types(name):
        if t in plain:
            args.append(plain[t])
        elif t == "capsule":
            args.append(core.gf_allocate() if name.startswith("gf_") else core.model_allocate())
        else:
            args.append(np.zeros((0, 0) if name.startswith("gf_") else 0, array.get(t, np.float64)))
    return args


def test_wrong_python_types(core):
    doc_says("A wrong number of arguments raises Python's own `TypeError`, and so does a value of the wrong "
             "Python type for an `int`, `float`, `str` or `bytes` argument (a `str` or a float where an `int` "
             "is expected; an `int` is fine for a `float`, `True` for an `int`), or an object that is not a "
             "numpy array (or not a `dict`) where one is expected. The `gf_` methods refuse such arrays and "
             "dictionaries with `DravikLibrary.TypeError`. A capsule argument that is not a capsule of the "
             "right kind raises `DravikLibrary.TypeError`",
             "`booster_apply` raises `DravikLibrary.Error` there.")
    from conftest import dravik_kind
    checked = 0
    for name in methods(core):
        types = arg_types(name)
        for i, t in enumerate(types):
            if t == "int":
                wrong = ["1", 1.0]
            elif t == "float":
                wrong = ["1.0"]
            elif t in ("str", "bytes", "str or None", "dict"):
                wrong = [1]
            else:  # arrays and capsules
                wrong = ["x"]
            for bad in wrong:
                args = sound_args(core, name)
                args[i] = bad
                with pytest.raises(Exception) as info:
                    getattr(core, name)(*args)
                got = dravik_kind(info.value) or type(info.value).__name__
                if t == "capsule":
                    want = "Error" if name == "booster_apply" else "TypeError"
                    assert dravik_kind(info.value) == want, (name, i + 1)
                elif name.startswith("gf_") and t not in ("int", "float", "str", "bytes"):
                    assert dravik_kind(info.value) == "TypeError", (name, i + 1)
                else:
                    assert type(info.value) is TypeError, (name, i + 1, t, bad, got, info.value)
                checked += 1
    assert checked > 400
    # The accepted substitutes: True for an int, ints for every float (lambda, tol, eta, ...).
    assert core.accuracy(True, np.ones(1, np.float32), b"", 0, np.ones(1)) == 1.0
    X = np.zeros((2, 1), np.float32)
    core.linear_fit(5, 1, 0, 0, 0, 0, 1, 1, 2, 1, 2, E64, E32, X.ravel(), np.array([1, 2], np.float32), 0, 0, 0,
                    E32, b"", 0, "l2", 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, "")


# ---------------------------------------------------------------- two-class labels

N2, F2 = 200, 4
X2 = np.random.default_rng(0).normal(size=(N2, F2)).astype(np.float32)
Y01 = (X2[:, 0] + 0.3 * X2[:, 1] > 0).astype(np.float32)


def tree_predictions(core, labels, num_classes, kind):
    cap = core.model_allocate()
    if kind == "dtc":
        core.dtc_fit("classification", "gini", 0, 1, 0, 1, 0, 1, 0, 64, 0, 0, N2, F2, num_classes, E64, E32,
                     X2.ravel(), labels, EF, cap)
        return core.dtc_predict(N2, F2, E64, E32, X2.ravel(), 1, 0, num_classes, cap)
    if kind == "rfc":
        core.rfc_fit("classification", 3, "gini", 0, 1, 0, 0, 1, 1, 0, 0, 64, 0, E32, 0, N2, F2, num_classes, E64,
                     E32, X2.ravel(), labels, EF, cap)
        return core.rfc_predict(N2, F2, 1, E64, E32, X2.ravel(), 0, num_classes, 0, cap)[0]
    objective = "logloss" if num_classes == 2 else "softmax"
    core.booster_fit({"objective": objective, "num_round": 30, "learning_rate": 0.5}, {}, {}, {}, N2, F2, E64, E32,
                     X2.ravel(), labels, 0, 0, E64, E32, EF, EF, EF, EF, num_classes, E32, 1, cap)
    return core.booster_predict(N2, F2, 1, E64, E32, X2.ravel(), 0, num_classes, 0, cap)[0]


@pytest.mark.parametrize("kind", ["dtc", "rfc", "booster"])
def test_two_class_labels_and_accuracy(core, kind):
    doc_says("every label above 0 is the positive class, any other label the negative one. With `proba` 0, "
             "`dtc_predict`, `rfc_predict` and `booster_predict` (boosters trained with \"logloss\" or "
             "\"softmax\") return -1/+1 for two classes and the class 0..K-1 for more",
             "`accuracy` compares predictions with labels exactly, so 0/1 labels against -1/+1 predictions "
             "score only the share of examples labelled 1 and predicted +1")
    pm = np.where(Y01 > 0, 1, -1).astype(np.float32)
    pred = tree_predictions(core, Y01, 2, kind)
    assert set(np.unique(pred)) == {-1.0, 1.0}
    assert core.accuracy(N2, pm, b"", 0, pred) == 1.0  # fits its data
    assert core.accuracy(N2, Y01, b"", 0, pred) == np.count_nonzero(Y01) / N2  # 0.465 here
    # Any label above 0 is positive, any other negative.
    odd = np.where(Y01 > 0, 0.5, -3.0).astype(np.float32)
    assert np.array_equal(tree_predictions(core, odd, 2, kind), pred)
    y3 = np.digitize(X2[:, 0], [-0.5, 0.5]).astype(np.float32)
    assert set(np.unique(tree_predictions(core, y3, 3, kind))) == {0.0, 1.0, 2.0}


def test_linear_predictions_for_two_and_three_classes(core):
    doc_says("`lr_predict` and `svm_predict` return -1/+1 for two classes (probabilities for more)")
    for labels, k in ((Y01, 2), (np.digitize(X2[:, 0], [-0.5, 0.5]).astype(np.float32), 3)):
        models = core.lr_fit(20, 1.0, 0.0, 0, 0, 0, 1, 0, N2, F2, N2 * F2, E64, E32, X2.ravel(), labels.copy(), 0, 0,
                             0, E32, b"", 0, "l2", 1e-4, 0, 0, 0.1, 10, 1.0, 1.0, 0, 1, 1.0, "")[0]
        for method in ("lr_predict", "svm_predict"):
            out = getattr(core, method)(N2, F2, E64, E32, X2.ravel(), models, b"", 0, F2 + 1, k, 0, 1, 1, 1.0)
            if k == 2:
                assert set(np.unique(out)) == {-1.0, 1.0}
            else:
                assert out.shape == (3, N2) and 0 < out.min() and out.max() < 1


# ---------------------------------------------------------------- lambda against scikit-learn's C

NL, FL, BIAS = 300, 5, 2.0
_rng = np.random.default_rng(3)
XL = _rng.normal(size=(NL, FL)).astype(np.float32)
_w = _rng.normal(size=FL)
YC = np.where(XL @ _w + 0.8 * _rng.normal(size=NL) + 0.7 > 0, 1.0, -1.0).astype(np.float32)
YR = (XL @ _w + 0.3 * _rng.normal(size=NL) + 0.5).astype(np.float32)
XB = np.hstack([XL.astype(np.float64), np.full((NL, 1), BIAS)])  # the bias feature as a last column


def linear_model(core, method, selector, lam, labels, primal, balanced=0, tol=1e-12, epochs=100000):
    data = np.ascontiguousarray(XL.T).ravel() if primal else XL.ravel()
    single = 1 if method == "linear_fit" else 0
    return getattr(core, method)(epochs, lam, 0.0, 0, balanced, 0, 1, primal, NL, FL, NL * FL, E64, E32, data,
                                 labels.copy(), 0, 0, 0, E32, b"", 0, selector, tol, 0, 0, 0.1, 10, 1.0, 1.0, single,
                                 1, BIAS, "")[0][0]


def sklearn_weights(model):
    """scikit-learn's weights with the bias as the weight of a feature of value BIAS."""
    coef = np.ravel(model.coef_)
    return np.r_[coef, np.ravel(model.intercept_) / BIAS] if model.fit_intercept else coef


def relative(a, b):
    return np.max(np.abs(a - b)) / np.max(np.abs(b))


LAMBDA_CASES = [
    # method, selector, primal, scikit-learn model for this lambda
    ("lr_fit", "l2", 1, lambda lam: _sk("LogisticRegression", C=1 / lam, solver="liblinear", intercept_scaling=BIAS)),
    ("lr_fit", "l2", 0, lambda lam: _sk("LogisticRegression", C=1 / lam, solver="liblinear", intercept_scaling=BIAS)),
    ("lr_fit", "l1", 1, lambda lam: _sk("LogisticRegression", penalty="l1", C=1 / lam, solver="liblinear",
                                        intercept_scaling=BIAS)),
    ("svm_fit", "hinge", 0, lambda lam: _sk("LinearSVC", loss="hinge", C=1 / lam, intercept_scaling=BIAS)),
    ("svm_fit", "squared_hinge", 0, lambda lam: _sk("LinearSVC", loss="squared_hinge", C=1 / lam,
                                                    intercept_scaling=BIAS)),
    ("linear_fit", "l2", 1, lambda lam: _sk("Ridge", alpha=lam, fit_intercept=False)),
    ("linear_fit", "l2", 0, lambda lam: _sk("Ridge", alpha=lam, fit_intercept=False)),
    ("linear_fit", "l1", 1, lambda lam: _sk("Lasso", alpha=lam / NL, fit_intercept=False)),
]


def _sk(name, **kw):
    from sklearn import linear_model, svm
    cls = getattr(linear_model, name, None) or getattr(svm, name)
    if name in ("LogisticRegression", "LinearSVC", "Lasso"):
        # liblinear never stops at a tol of 1e-12, and then drifts
        kw.update(tol=1e-10, max_iter=10**6)
    if name in ("LogisticRegression", "LinearSVC"):
        kw.update(random_state=0)
    return cls(**kw)


# The dual logistic regression at lambda 0.5 stops short of the optimum: test_dual_logistic_box.
LAMBDA_RUNS = [(*case, lam) for case in LAMBDA_CASES for lam in (4.0, 0.5)
               if case[:3] != ("lr_fit", "l2", 0) or lam > 1]


@pytest.mark.parametrize("method, selector, primal, sk, lam", LAMBDA_RUNS,
                         ids=[f"{m}-{s}-{'primal' if p else 'dual'}-{lam}" for m, s, p, _, lam in LAMBDA_RUNS])
def test_lambda_against_sklearn(core, method, selector, primal, sk, lam):
    doc_says("minimise sum of loss + lambda/2 ||w||² (lambda ||w||₁ for \"l1\"). The bias weight (the model's last "
             "value; its feature has the value `bias_val`) is penalised like the other weights.",
             '| `lr_fit` | `LogisticRegression(penalty="l2" or "l1", C=1/lambda, solver="liblinear", '
             'intercept_scaling=bias_val)` |',
             '| `svm_fit` | `LinearSVC(loss="hinge" or "squared_hinge", C=1/lambda, intercept_scaling=bias_val)` |',
             "| `linear_fit` ridge | `Ridge(alpha=lambda, fit_intercept=False)` on the data plus a last column of "
             "`bias_val` |",
             "| `linear_fit` lasso | `Lasso(alpha=lambda/num_ex, fit_intercept=False)` on the same data |",
             section="lr_fit")
    labels = YR if method == "linear_fit" else YC
    ours = linear_model(core, method, selector, lam, labels, primal)
    ref = sk(lam)
    if method == "linear_fit":
        ref.fit(XB, labels)
    else:
        ref.fit(XL, labels)
    assert relative(ours, sklearn_weights(ref)) < 1e-5


def test_bias_is_penalised_and_balanced_weights(core):
    doc_says("`balanced` gives scikit-learn's `class_weight=\"balanced\"`. Scikit-learn's own intercept "
             "(`fit_intercept=True` in `Ridge`, `Lasso`, and `LogisticRegression` with other solvers) is not "
             "penalised, so it differs.", section="lr_fit")
    from sklearn.linear_model import LogisticRegression, Ridge
    ours = linear_model(core, "linear_fit", "l2", 4.0, YR, 1)
    free = Ridge(alpha=4.0).fit(XL, YR)
    assert relative(ours, sklearn_weights(free)) > 1e-4
    ours = linear_model(core, "lr_fit", "l2", 4.0, YC, 1)
    free = LogisticRegression(C=0.25, tol=1e-12, max_iter=10**5).fit(XL, YC)
    assert relative(ours, sklearn_weights(free)) > 1e-4
    yb = np.where(XL[:, 0] + 0.6 > 0, 1.0, -1.0).astype(np.float32)  # 3 positives to 1
    ours = linear_model(core, "lr_fit", "l2", 0.5, yb, 1, balanced=1)
    ref = LogisticRegression(C=2.0, solver="liblinear", intercept_scaling=BIAS, class_weight="balanced", tol=1e-12,
                             max_iter=10**5).fit(XL, yb)
    assert relative(ours, sklearn_weights(ref)) < 1e-6


def test_dual_logistic_box(core):
    doc_says("The dual solvers (`use_primal` 0) keep each example's dual variable inside its box, [0, c] for the "
             "hinge loss, at least 0 for the squared hinge and [1e-4, c - 1e-4] for the logistic loss",
             "so the dual logistic regression stays a small distance from the optimum when examples are fitted "
             "with margins beyond about 9.2 (ln 9999), whatever `tol`", section="lr_fit")
    from sklearn.linear_model import LogisticRegression
    for lam, far in ((0.5, True), (4.0, False)):
        ref = LogisticRegression(C=1 / lam, solver="liblinear", intercept_scaling=BIAS, tol=1e-12,
                                 max_iter=10**5).fit(XL, YC)
        margins = YC * ref.decision_function(XL)
        assert (margins.max() > np.log(9999)) == far
        # (with far margins tol 1e-12 asks for more than the box allows: the dual fits run to their limit)
        dual = relative(linear_model(core, "lr_fit", "l2", lam, YC, 0, epochs=3000), sklearn_weights(ref))
        primal = relative(linear_model(core, "lr_fit", "l2", lam, YC, 1), sklearn_weights(ref))
        assert primal < 1e-6
        assert (dual > 1e-5) == far, (lam, dual)
        if far:  # a tighter tol does not help
            tighter = linear_model(core, "lr_fit", "l2", lam, YC, 0, tol=1e-15, epochs=3000)
            assert relative(tighter, sklearn_weights(ref)) > 1e-5


def with_bias_column(X):
    X = X.toarray() if hasattr(X, "toarray") else X
    return np.hstack([X.astype(np.float64), np.ones((X.shape[0], 1))])


def logistic_objective(X, y, w, lam):
    return float(np.sum(np.logaddexp(0.0, -y * (with_bias_column(X) @ w))) + 0.5 * lam * w @ w)


def logistic_optimum(X, y, lam):
    """scikit-learn's optimum with the bias (of value 1) penalised like the weights."""
    from sklearn.linear_model import LogisticRegression
    Xb = with_bias_column(X)
    return LogisticRegression(C=1 / lam, fit_intercept=False, solver="newton-cg", tol=1e-12,
                              max_iter=10**5).fit(Xb, y).coef_.ravel()


def logistic_fit(core, X, y, lam, tol, primal=0, epochs=20000, threads=1):
    """A logistic fit with a bias of value 1: (weights, epochs run)."""
    import scipy.sparse as sp
    n, d = X.shape
    if sp.issparse(X):
        M = (X.tocsc() if primal else X.tocsr()).astype(np.float32)
        M.sort_indices()
        indptr, indices, data, nnz = M.indptr.astype(np.uint64), M.indices.astype(np.uint32), M.data, M.nnz
    else:
        indptr, indices, nnz = E64, E32, n * d
        data = np.ascontiguousarray(X.T if primal else X, np.float32).ravel()
    models, _, _, n_iter, _ = core.lr_fit(epochs, lam, 0.0, 0, 0, 0, threads, primal, n, d, nnz, indptr, indices, data,
                                          y.astype(np.float32), 0, 0, 0, E32, b"", 0, "l2", tol, 0, 0, 0.1, 10,
                                          1.0, 1.0, 0, 1, 1.0, "")
    return models[0], int(n_iter)


def breast_cancer():
    from sklearn.datasets import load_breast_cancer
    X, y = load_breast_cancer(return_X_y=True)
    return ((X - X.mean(0)) / X.std(0)).astype(np.float32), np.where(y > 0, 1.0, -1.0)


def demo_data():
    """The training part of examples/demo.py's data."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20000, 50)).astype(np.float32)
    y = np.where(X @ rng.normal(size=50) + 0.5 * rng.normal(size=20000) > 0, 1.0, -1.0)
    return X[:15000], y[:15000]


def sparse_binary():
    import scipy.sparse as sp
    rng = np.random.default_rng(5)
    X = sp.random(3000, 2000, density=0.01, format="csr", random_state=5, data_rvs=np.ones).astype(np.float32)
    return X, np.where(X @ rng.normal(size=2000) + 0.5 * rng.normal(size=3000) > 0, 1.0, -1.0)


def separable():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(400, 10)).astype(np.float32)
    return X, np.where(X @ rng.normal(size=10) > 0, 1.0, -1.0)


def above_optimum(X, y, lam, w, best):
    """(objective over the optimum's - 1, largest weight difference over the largest weight)."""
    return (logistic_objective(X, y, w, lam) / logistic_objective(X, y, best, lam) - 1,
            np.abs(w - best).max() / np.abs(best).max())


def test_dual_logistic_box_measured(core):
    doc_says("Measured at `tol` 1e-4 with a bias: the objective 1.2e-5 above the optimum and the weights 4e-3 off "
             "(largest difference over largest weight) on scikit-learn's breast cancer data (standardised, lambda 1), "
             "1.4e-4 and 1.4e-2 on the 15000 x 50 training data of `examples/demo.py` (lambda 1).", section="lr_fit")
    for (X, y), objective, weights in ((breast_cancer(), 1.2e-5, 4e-3), (demo_data(), 1.4e-4, 1.4e-2)):
        best = logistic_optimum(X, y, 1.0)
        w, n_iter = logistic_fit(core, X, y, 1.0, 1e-4)
        assert n_iter < 20000
        got = above_optimum(X, y, 1.0, w, best)
        assert objective * 0.9 < got[0] < objective * 1.1 and weights * 0.8 < got[1] < weights * 1.2, got


def test_primal_logistic_accuracy_by_tol_and_threads(core):
    doc_says("The primal solver is no closer at the same `tol`: on the demo's data at 1e-4 it ends 1.5e-5 above the "
             "optimum with one thread (weights 4e-3 off) and 1.0e-4 with two (1.1e-2), since its steps shrink with "
             "the thread count, and every tenfold smaller `tol` takes it about a hundredfold closer: 1e-8 above at "
             "`tol` 1e-6 with two threads, its weights within 1e-9 at `tol` 1e-12.", section="lr_fit")
    X, y = demo_data()
    best = logistic_optimum(X, y, 1.0)
    # (tol, threads, objective above the optimum, weights off)
    for tol, threads, objective, weights in ((1e-4, 1, 1.5e-5, 4e-3), (1e-4, 2, 1.0e-4, 1.1e-2),
                                             (1e-6, 2, 1e-8, None), (1e-12, 1, None, 1e-9)):
        got = above_optimum(X, y, 1.0, logistic_fit(core, X, y, 1.0, tol, primal=1, threads=threads)[0], best)
        if objective is not None:
            assert objective * 0.8 < got[0] < objective * 1.2, (tol, threads, got)
        if weights is not None:
            assert got[1] < weights if tol < 1e-6 else weights * 0.8 < got[1] < weights * 1.2, (tol, threads, got)


def test_threaded_primal_fits_show_their_gap(core):
    doc_says("A primal fit (`use_primal` 1) on the CPU with `lambda` above 0 must show the same, with D the best of "
             "the bounds found since the fit started, each the dual objective at a point: first the one its loss "
             "derivatives give, P(w) - |grad P(w)|² / (2 lambda) for the L2 penalty, and for \"l1\" those derivatives "
             "scaled down until no feature's (bias included) sum of them times its values exceeds lambda; then, "
             "where that one stays open, the loss derivatives at the margins of the point w - v one Newton step ahead",
             "Threaded primal fits need the gap most", "With `lambda` 0 and on GPUs a primal fit keeps the first rule "
             "alone.", section="lr_fit")
    import scipy.linalg
    from test_linear_fit import fit, l1_optimum, logistic, newton
    X, y = demo_data()
    X, y = X[:2000], y[:2000].astype(np.float32)
    t = (X @ np.linspace(-1.0, 1.0, X.shape[1])).astype(np.float32)
    Xd = X.astype(np.float64)
    # Eight threads at tol 1e-2 stopped 8 (ridge), 2.8 (lasso), 0.6 and 0.75 ("l1") times the optimal objective
    # above it; now each stops within 10 tol of it.
    for method, selector, labels in (("linear_fit", "l2", t), ("linear_fit", "l1", t), ("lr_fit", "l2", y),
                                     ("lr_fit", "l1", y)):
        s = labels.astype(np.float64)
        w, _, _, n_iter, _ = fit(core, method, X, labels, primal=True, lam=1.0, tol=1e-2, epochs=3000, n_threads=8,
                                 selector=selector, single_model=1)
        if selector == "l1":
            best = l1_optimum(Xd, s, 1.0, method == "lr_fit")
        else:
            # (scipy's solve: numpy's crashes in a process where the JPMML tests have started a JVM)
            best = (newton(Xd, s, 1.0, logistic) if method == "lr_fit"
                    else scipy.linalg.solve(Xd.T @ Xd + np.eye(50), Xd.T @ s, assume_a="pos"))

        def objective(v):
            m = Xd @ v
            loss = np.sum(np.logaddexp(0.0, -s * m)) if method == "lr_fit" else 0.5 * np.sum((m - s) ** 2)
            return loss + (np.abs(v).sum() if selector == "l1" else 0.5 * v @ v)
        assert n_iter < 3000 and objective(w[0]) <= 1.1 * objective(best), (method, selector, n_iter)
    # Two threads take more than twice the epochs of one on this dense fit (6, 13; 27 on four).
    doc_says("two threads can take several times the epochs of one on dense primal fits", section="lr_fit")
    runs = [fit(core, "linear_fit", X, t, primal=True, lam=1.0, tol=1e-2, epochs=3000, n_threads=k,
                single_model=1)[3] for k in (1, 2)]
    assert runs[1] >= 2 * runs[0], runs
    # lambda 0: no bound, the first rule alone.
    _, _, _, n_iter, _ = fit(core, "linear_fit", X, t, primal=True, lam=0.0, tol=1e-2, epochs=3000, n_threads=8,
                             single_model=1)
    assert n_iter < 40


def test_dual_logistic_stop_rule_and_its_limits(core):
    doc_says("D a lower bound on its optimum: the dual objective (the history's \"train_obj\" is its negative) or, "
             "for the dual logistic regression, the dual objective at a point its box does not hold",
             "so the fit runs to the epoch limit when 10 `tol` is below what remains: measured, 8e-5 of D on the "
             "breast cancer data above, 4e-4 on sparse 3000 x 2000 binary data (density 0.01, lambda 0.01) and 6e-4 "
             "on the demo's data; the last two converge at `tol` 1e-4 and run to the limit at 1e-5, though the "
             "sparse fit's objective is then only 6e-5 above the optimum.",
             "(5e-2 on 400 x 10 separable gaussian data at lambda 1e-3), and such fits run to the epoch limit; the "
             "primal solver converges there.", section="lr_fit")
    # (data, lambda, epoch limit, tol: converges, the objective's distance from the optimum at the limit)
    cases = [(breast_cancer(), 1.0, 600, {1e-4: True, 1e-5: True}, None),
             (sparse_binary(), 0.01, 600, {1e-4: True, 1e-5: False}, 6e-5),
             (demo_data(), 1.0, 600, {1e-4: True, 1e-5: False}, None),
             (separable(), 1e-3, 2000, {1e-4: False}, 5e-2)]
    for (X, y), lam, epochs, converges, above in cases:
        best = logistic_optimum(X, y, lam)
        for tol, conv in converges.items():
            w, n_iter = logistic_fit(core, X, y, lam, tol, epochs=epochs)
            gap = above_optimum(X, y, lam, w, best)[0]
            assert (n_iter < epochs) == conv, (X.shape, tol, n_iter)
            assert gap <= 10 * tol if conv else above is None or above * 0.9 < gap < above * 1.2, (X.shape, tol, gap)
    X, y = separable()
    w, n_iter = logistic_fit(core, X, y, 1e-3, 1e-4, primal=1, epochs=5000)
    assert n_iter < 5000 and above_optimum(X, y, 1e-3, w, logistic_optimum(X, y, 1e-3))[0] < 1e-3


def test_primal_and_dual_solvers_by_objective(core, raises):
    doc_says("\"l1\" fits need `use_primal` 1 and `svm_fit` needs 0 (else `DravikLibrary.Error`).", section="lr_fit")
    for method, selector, primal in (("lr_fit", "l1", 0), ("linear_fit", "l1", 0), ("svm_fit", "hinge", 1),
                                     ("svm_fit", "squared_hinge", 1)):
        with raises("Error", match="Objective can only be solved with a"):
            linear_model(core, method, selector, 1.0, YC, primal)


# ---------------------------------------------------------------- dictionary keys nobody reads


def booster_rounds(core, *dicts):
    cap = core.model_allocate()
    core.booster_fit(*dicts, N2, F2, E64, E32, X2.ravel(), Y01, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, cap)
    return core.booster_apply(N2, F2, X2.ravel(), 1, cap)[0].shape[1]


def booster_bytes(core, *dicts):
    cap = core.model_allocate()
    core.booster_fit(*dicts, N2, F2, E64, E32, X2.ravel(), Y01, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, cap)
    return core.model_get(cap)[0].tobytes()


def test_unknown_booster_keys_warn_and_change_nothing(core):
    doc_says("Keys not listed here, or given in another dictionary than the one listed, change nothing and are "
             "named in a `UserWarning` before the fit: a misspelt \"num_roudn\" trains the default 10 rounds and "
             "warns \"booster_fit does not read these dictionary keys, which change nothing: 'num_roudn' in "
             "general.\", a key of another dictionary is named with it (\"'num_round' in trees (a key of general)\")",
             "Under `python -W error` (or a `warnings` filter \"error\") the warning is raised as the exception "
             "instead, and nothing is trained.", section="booster_fit")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the keys of the tables warn nothing
        assert booster_rounds(core, {"num_round": 3}, {}, {}, {}) == 3
        default = booster_bytes(core, {}, {}, {}, {})
    head = "booster_fit does not read these dictionary keys, which change nothing: "
    # (dictionaries, what the warning names)
    cases = [(({"num_roudn": 3}, {}, {}, {}), "'num_roudn' in general."),
             (({}, {"num_round": 3}, {}, {}), "'num_round' in trees (a key of general)."),
             (({"bogus": "not even a number", 7: 1}, {}, {"n_components": 2}, {"x": None}),
              "'bogus' in general, 7 in general, 'n_components' in ridge (a key of features), 'x' in features.")]
    for dicts, named in cases:
        with pytest.warns(UserWarning) as caught:
            assert booster_bytes(core, *dicts) == default
        assert [str(w.message) for w in caught] == [head + named]
        assert caught[0].filename == __file__  # attributed to the caller's line
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            cap = core.model_allocate()
            with pytest.raises(UserWarning, match=re.escape(named)):
                core.booster_fit(*dicts, N2, F2, E64, E32, X2.ravel(), Y01, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1,
                                 cap)
            assert core.model_get(cap)[1] == 0


def peer_key_rows():
    """(peer key, our dictionary or None for an argument, our key) from the reference's table."""
    rows = []
    for line in sections()["booster_fit"]:
        m = re.match(r'\| ("[^|]*") \| (?:(general|trees) "(\w+)"|the argument (\w+)) \|$', line)
        if m:
            rows += [(peer, m.group(2), m.group(3) or m.group(4)) for peer in re.findall(r'"([^"]+)"', m.group(1))]
    return rows


def unread_warning(core, *dicts):
    with pytest.warns(UserWarning) as caught:
        booster_bytes(core, *dicts)
    assert len(caught) == 1  # one warning per call
    return str(caught[0].message)


def test_peer_booster_keys_name_the_key_to_use(core):
    doc_says("A key that XGBoost, LightGBM or scikit-learn uses for one of ours is named with the key to use in its "
             "place: \"'eta' in general (use \"learning_rate\" in general)\"", section="booster_fit")
    rows = peer_key_rows()
    assert len(rows) == 46
    default = booster_bytes(core, {}, {}, {}, {})
    # Every peer key, in either dictionary, names ours and changes nothing.
    for where in ("general", "trees"):
        dicts = [{}, {}, {}, {}]
        dicts[0 if where == "general" else 1] = {peer: 1 for peer, _, _ in rows}
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            assert booster_bytes(core, *dicts) == default
        msg = unread_warning(core, *dicts)
        for peer, d, key in rows:
            use = f'use "{key}" in {d}' if d else f"use the argument {key}"
            assert f"'{peer}' in {where} ({use}" in msg, (peer, msg)
    head = "booster_fit does not read these dictionary keys, which change nothing: "
    # (dictionaries, what the warning names in full)
    cases = [(({"eta": 0.3, "n_estimators": 5}, {"reg_lambda": 1.0}, {}, {}),
              "'eta' in general (use \"learning_rate\" in general), 'n_estimators' in general (use \"num_round\" in "
              "general), 'reg_lambda' in trees (use \"lambda_l2\" in trees)."),
             (({"max_depth": 4}, {}, {}, {}),
              "'max_depth' in general (use \"max_max_depth\" in general, and \"min_max_depth\": each round draws its "
              "depth from \"min_max_depth\", 1 by default, to \"max_max_depth\", so \"max_max_depth\" alone gives "
              "rounds of random depth)."),
             (({}, {"tree_method": "hist", "device": "cuda"}, {}, {}),
              "'tree_method' in trees (use \"use_histograms\" in trees: True for histograms, False for the exact "
              "search), 'device' in trees (use \"use_gpu\" in trees, and the argument gpu_ids)."),
             (({"num_class": 3, "alpha": 0.1, "gamma": 0.5}, {}, {}, {}),
              "'num_class' in general (use the argument num_classes), 'alpha' in general (a key of trees: the quantile "
              "level, not an L1 penalty), 'gamma' in general (a key of features: the random features' kernel width, "
              "not a split's least loss reduction)."),
             (({"min_child_weight": 1}, {}, {}, {}), "'min_child_weight' in general.")]
    for dicts, named in cases:
        assert unread_warning(core, *dicts) == head + named


# A LightGBM parameter per key of ours: a peer key named beside ours is one of its aliases, or a key
# that XGBoost or scikit-learn uses for the same parameter (checked by hand against their documents).
LIGHTGBM_PARAM = {"num_round": "num_iterations", "learning_rate": "learning_rate", "random_state": "seed",
                  "num_threads": "num_threads", "objective": "objective", "early_stopping_rounds":
                  "early_stopping_round", "max_max_depth": "max_depth", "num_classes": "num_class", "hist_nbins":
                  "max_bin", "lambda_l2": "lambda_l2", "subsample": "bagging_fraction", "colsample_bytree":
                  "feature_fraction", "max_delta_step": "max_delta_step", "alpha": "alpha", "use_gpu": "device_type"}
# XGBoost's own keys, with the parameters under which it uses them.
XGBOOST_ONLY = {"tree_method": {"tree_method": "exact"},
                "quantile_alpha": {"objective": "reg:quantileerror", "quantile_alpha": 0.3}}
SKLEARN_ONLY = {"quantile"}  # HistGradientBoostingRegressor's quantile level


def xgboost_uses(xgb, params):
    """XGBoost trains with the parameters and names none of them as not used."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        xgb.train(params, xgb.DMatrix(X2, label=X2[:, 0]), 1)
    return "not used" not in out.getvalue() + " ".join(str(w.message) for w in caught)


def test_the_peer_keys_named_are_the_peers_names_of_the_same_parameter():
    lgb = pytest.importorskip("lightgbm")
    xgb = pytest.importorskip("xgboost")
    from sklearn.ensemble import HistGradientBoostingRegressor
    aliases = lgb.basic._ConfigAliases._get_all_param_aliases()
    assert not xgboost_uses(xgb, {"bogus": 1})
    for peer, _, key in peer_key_rows():
        if peer == "verbose_eval":
            assert peer in inspect.signature(xgb.train).parameters
        elif peer in XGBOOST_ONLY:
            assert xgboost_uses(xgb, XGBOOST_ONLY[peer]), peer
        elif peer in SKLEARN_ONLY:
            assert peer in HistGradientBoostingRegressor().get_params(), peer
        else:
            assert peer in aliases[LIGHTGBM_PARAM[key]], (peer, key)


# (a peer's objective, what the refusal says to give)
PEER_OBJECTIVES = [("binary:logistic", '"logloss"'), ("binary:logitraw", '"logloss"'), ("binary", '"logloss"'),
                   ("reg:squarederror", '"mse"'), ("regression", '"mse"'), ("regression_l2", '"mse"'), ("l2", '"mse"'),
                   ("mean_squared_error", '"mse"'), ("squared_error", '"mse"'), ("reg:logistic", '"cross_entropy"'),
                   ("xentropy", '"cross_entropy"'), ("multi:softprob", '"softmax"'), ("multi:softmax", '"softmax"'),
                   ("multiclass", '"softmax"'), ("count:poisson", '"poisson"'), ("reg:quantileerror", '"quantile"'),
                   ("log_loss", '"logloss" for two classes, "softmax" for more'), ("hinge", None)]


@pytest.mark.parametrize("peer, ours", PEER_OBJECTIVES)
def test_peer_objective_names_are_refused_with_ours(core, raises, peer, ours):
    doc_says("Objectives under the peers' names are refused, with the name to give", section="booster_fit")
    assert ours is None or f'"{peer}"' in "\n".join(sections()["booster_fit"])
    accepted = 'The value of "objective" must be one of "logloss", "mse", "cross_entropy", "softmax", "poisson", ' \
               '"quantile"'
    with raises("TypeError") as e:
        booster_bytes(core, {"objective": peer}, {}, {}, {})
    assert str(e.value) == accepted + (f'; for "{peer}" give {ours}.' if ours else ".")


def booster_leaf_counts(core, general):
    """Leaves reached per tree round (a round of depth d reaches at most 2^d)."""
    rng = np.random.default_rng(1)
    X, y = rng.normal(size=(2000, 4)).astype(np.float32), rng.normal(size=2000).astype(np.float32)
    cap = core.model_allocate()
    core.booster_fit(general, {}, {}, {}, 2000, 4, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1,
                     cap)
    leaves = core.booster_apply(2000, 4, X.ravel(), 1, cap)[0]
    return [len(np.unique(leaves[:, t])) for t in range(leaves.shape[1])]


def test_max_max_depth_alone_gives_rounds_of_random_depth(core):
    doc_says("each tree round draws its depth from \"min_max_depth\" (1 by default) to \"max_max_depth\", so "
             "\"max_max_depth\" alone gives rounds of random depth; give both the same value for the peers' fixed "
             "largest depth", section="booster_fit")
    # Rounds of depth 1 (two leaves) beside rounds of depth 4 (more than eight).
    alone = booster_leaf_counts(core, {"num_round": 30, "max_max_depth": 4})
    assert min(alone) == 2 and max(alone) > 8
    assert min(booster_leaf_counts(core, {"num_round": 30, "min_max_depth": 4, "max_max_depth": 4})) > 8


def booster_predictions(core, general, trees, ridge, features, labels=Y01, val=False):
    cap = core.model_allocate()
    v = (N2, F2, E64, E32, X2.ravel(), labels) if val else (0, 0, E64, E32, EF, EF)
    core.booster_fit(general, trees, ridge, features, N2, F2, E64, E32, X2.ravel(), labels, *v, EF, EF, 2, E32, 1, cap)
    return core.booster_predict(N2, F2, 1, E64, E32, X2.ravel(), 0, 2, 0, cap)[0]


# (the four dictionaries, with validation data, what the warning names or None: no warning)
UNUSED_BOOSTER_KEYS = [
    (({}, {"alpha": 0.2, "min_h_quantile": 0.5}, {}, {}), False,
     "'alpha' in trees (read by the \"quantile\" objective only, not \"mse\"), 'min_h_quantile' in trees (read by "
     "the \"quantile\" objective only, not \"mse\")"),
    (({"objective": "logloss"}, {"alpha": 0.2}, {}, {}), False,
     "'alpha' in trees (read by the \"quantile\" objective only, not \"logloss\")"),
    (({"objective": "quantile"}, {"alpha": 0.2, "min_h_quantile": 0.5}, {}, {}), False, None),
    (({}, {}, {"regularizer": 2.0}, {"gamma": 0.5, "n_components": 20}), False,
     "'regularizer' in ridge (read by kernel-ridge rounds only; \"select_probability\" 1 makes every round a tree), "
     "'gamma' in features (read by kernel-ridge rounds only; \"select_probability\" 1 makes every round a tree), "
     "'n_components' in features (read by kernel-ridge rounds only; \"select_probability\" 1 makes every round a "
     "tree)"),
    (({}, {"select_probability": 0.5}, {"regularizer": 2.0}, {"gamma": 0.5}), False, None),
    (({"early_stopping_rounds": 3}, {}, {}, {}), False, "'early_stopping_rounds' in general (no validation data given)"),
    (({"early_stopping_rounds": 3}, {}, {}, {}), True, None),
]


@pytest.mark.parametrize("dicts, val, named", UNUSED_BOOSTER_KEYS)
def test_booster_keys_the_fit_makes_no_use_of_warn(core, dicts, val, named):
    doc_says("Keys that are read but that the fit makes no use of are named in a `UserWarning` of their own, as "
             "XGBoost names the parameters its chosen objective does not use: \"alpha\" and \"min_h_quantile\" under "
             "any objective but \"quantile\", the ridge and features keys when \"select_probability\" is 1 (every "
             "round a tree), and \"early_stopping_rounds\" without validation data", section="booster_fit")
    labels = Y01 if dicts[0].get("objective") == "logloss" else X2[:, 0].copy()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = booster_predictions(core, *dicts, labels=labels, val=val)
    assert [str(w.message) for w in caught] == ([] if named is None else [
        "booster_fit makes no use of these dictionary keys in this fit, which change no prediction: " + named + "."])
    if named is not None:
        # The keys change no prediction; under -W error nothing is trained.
        plain = [{k: v for k, v in d.items() if f"'{k}'" not in named} for d in dicts]
        assert np.array_equal(got, booster_predictions(core, *plain, labels=labels, val=val))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                booster_predictions(core, *dicts, labels=labels, val=val)


def test_graph_feature_refusals_name_the_rows_and_keys(core):
    doc_says("within one call a later row of an id must repeat its first row as read (endpoints, timestamp, raw "
             "features; NaN matches NaN): it is then the same edge", "(\"Edge with the ID = 1 appears twice with "
             "different timestamps (5 and 9), in rows 0 and 1 of the batch.\"). A refused call stores nothing.",
             heading="## Graph features")
    doc_says("\"time_window\" -5 reads \"Time window size must be greater than zero: \"time_window\" is -5.\"",
             "({\"fans\": 1}: \"... (keys not read: \"fans\").\")", section="gf_set_params")
    fan = {"time_window": 50, "fan": 1, "fan_tw": 50, "fan_bins": [2], "num_threads": 1}
    h = core.gf_allocate()
    core.gf_set_params(h, fan)
    x = np.array([[1, 1, 2, 5], [1, 1, 2, 9]], np.float64)
    with pytest.raises(Exception, match=re.escape("Edge with the ID = 1 appears twice with different timestamps "
                                                  "(5 and 9), in rows 0 and 1 of the batch.")):
        core.gf_transform(h, x, np.zeros((2, 4 + core.gf_get_num_engineered_features(h))))
    assert core.gf_get_output_array_dims(h) == [0, 0]
    with pytest.raises(Exception, match=re.escape("Time window size must be greater than zero: \"time_window\" is -5.")):
        core.gf_set_params(h, dict(fan, time_window=-5))
    with pytest.warns(UserWarning), pytest.raises(Exception, match=re.escape("(keys not read: \"fans\").")):
        core.gf_set_params(h, {"fans": 1})
    assert core.gf_get_num_engineered_features(h) == 2          # the fan configuration stays in force


def test_unknown_graph_feature_keys_warn_and_change_nothing(core):
    doc_says("Keys not listed below change nothing and are named in a `UserWarning` before the configuration is "
             "replaced (under `python -W error` the warning is raised instead and nothing changes): a misspelt "
             "\"fans\" enables nothing and warns \"gf_set_params does not read these keys, which change nothing: "
             "'fans'.\"; a key given as a list where an int is read, or the other way round, is named with it (\"'fan' "
             "(read as an int, given a list)\")", section="gf_set_params")
    rows = np.array([[1, 10, 20, 100], [2, 10, 21, 101], [3, 11, 20, 102]], np.float64)
    fan = {"fan": 1, "fan_tw": 50, "fan_bins": [2, 3], "num_threads": 1}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # every key of the table, "_len" of any pattern included
        plain = gf_run(core, dict(fan, fan_len=2, time_window=60, max_no_edges=-1), [rows])
    head = "gf_set_params does not read these keys, which change nothing: "
    # (keys added to the fan configuration, what the warning names)
    cases = [({"fan_window": 3, "nonsense": [1, 2]}, "'fan_window', 'nonsense'"),
             ({"degree": [1], "degree_bins": 4}, "'degree' (read as an int, given a list), 'degree_bins' (read as a list, "
                                                 "given an int)")]
    for extra, named in cases:
        with pytest.warns(UserWarning) as caught:
            assert np.array_equal(gf_run(core, dict(fan, **extra), [rows]), plain)
        assert [str(w.message) for w in caught] == [head + named + "."]
    h = core.gf_allocate()
    with pytest.warns(UserWarning, match="^" + re.escape(head + "'fans'.") + "$"):
        core.gf_set_params(h, {"time_window": 50, "fans": 1, "fan_tw": 50, "fan_bins": [2]})
    assert core.gf_get_num_engineered_features(h) == 0
    # Raised as an error, the warning leaves the configuration in force.
    core.gf_set_params(h, fan)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            core.gf_set_params(h, {"time_window": 50, "fans": 1})
    assert core.gf_get_num_engineered_features(h) == 4


# ---------------------------------------------------------------- gf_transform: batches and output layout


def gf_run(core, params, batches):
    h = core.gf_allocate()
    core.gf_set_params(h, dict(params, num_threads=1))
    outs = []
    for rows in batches:
        rows = np.asarray(rows, np.float64)
        out = np.zeros((rows.shape[0], rows.shape[1] + core.gf_get_num_engineered_features(h)))
        core.gf_transform(h, rows, out)
        outs.append(out)
    return np.vstack(outs)


FAN_ROWS = [[1, 10, 20, 100], [2, 10, 21, 101], [3, 10, 22, 102], [4, 11, 20, 103]]


def test_rows_of_one_call_see_each_other(core):
    doc_says("All rows of a call are added to the graph before any row's features are computed, so a row's "
             "features also see the later rows of the same call", section="gf_transform")
    fan = {"fan": 1, "fan_tw": 50, "fan_bins": [2, 3]}
    # Columns: fan-in bins <=2, 3+; fan-out bins <=2, 3+.
    one_call = gf_run(core, fan, [FAN_ROWS])[:, 4:]
    row_by_row = gf_run(core, fan, [[r] for r in FAN_ROWS])[:, 4:]
    assert one_call.tolist() == [[1, 0, 1, 1], [0, 0, 1, 1], [0, 0, 0, 1], [1, 0, 0, 0]]
    assert row_by_row.tolist() == [[0, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [1, 0, 0, 0]]
    # Vertex statistics too: the first row's source already has its three out-edges.
    vs = {"vertex_stats": 1, "vertex_stats_cols": [3], "vertex_stats_feats": [1], "vertex_stats_tw": 50,
          "time_window": 50}
    assert gf_run(core, vs, [FAN_ROWS])[0, 4] == 3
    assert gf_run(core, vs, [[r] for r in FAN_ROWS])[0, 4] == 1


def test_output_layout_of_the_pattern_families(core):
    doc_says("then one block per enabled pattern in the order fan-in, fan-out, in-degree, out-degree, "
             "scatter-gather, temporal cycles, length-constrained cycles, with one column per bin of the pattern's "
             "\"_bins\" (so \"fan\" and \"degree\" write two blocks)",
             "for fan-in (fan-out) the number of distinct vertices that sent to the target (that the source sent "
             "to), for degree the number of edges, parallel ones included, for scatter-gather the number of "
             "intermediate vertices between one source and one target, for cycles the number of edges of the "
             "cycle",
             "An instance of size v falls in the first bin whose bound is at least v (the last bin when v exceeds "
             "every bound); fan, degree and scatter-gather instances have size 2 or more.",
             section="gf_transform")
    fan_deg = {"fan": 1, "fan_tw": 50, "fan_bins": [5], "degree": 1, "degree_tw": 50, "degree_bins": [2, 9]}
    rows = FAN_ROWS + [[5, 10, 22, 104]]
    out = gf_run(core, fan_deg, [rows])
    assert out.shape == (5, 4 + 2 * 1 + 2 * 2)
    # fan-in | fan-out | in-degree (<=2, 3+) | out-degree (<=2, 3+)
    assert out[:, 4:].tolist() == [[1, 3, 1, 0, 1, 2], [0, 3, 0, 0, 1, 2], [0, 2, 1, 0, 0, 2], [1, 0, 1, 0, 0, 0],
                                   [0, 1, 1, 0, 0, 1]]
    cycles = [[1, 1, 2, 100], [2, 2, 3, 101], [3, 3, 1, 102], [4, 5, 6, 103], [5, 6, 5, 104]]
    out = gf_run(core, {"temp-cycle": 1, "temp-cycle_tw": 50, "temp-cycle_bins": [2, 3, 4],
                        "lc-cycle": 1, "lc-cycle_tw": 50, "lc-cycle_len": 3, "lc-cycle_bins": [2, 3]}, [cycles])
    assert out[:, 4:].tolist() == [[0, 1, 0, 0, 1]] * 3 + [[1, 0, 0, 1, 0]] * 2
    # s=1 sends to 2, 3 and 4, which send to t=9: three intermediates.
    sg = [[1, 1, 2, 100], [2, 1, 3, 101], [3, 2, 9, 102], [4, 3, 9, 103], [5, 1, 4, 104], [6, 4, 9, 105]]
    out = gf_run(core, {"scatter-gather": 1, "scatter-gather_tw": 50, "scatter-gather_bins": [2, 3]}, [sg])
    assert out[:, 4:].tolist() == [[0, 1]] * 6
    # One edge alone is no fan, degree or scatter-gather.
    alone = gf_run(core, dict(fan_deg, **{"scatter-gather": 1, "scatter-gather_tw": 50,
                                          "scatter-gather_bins": [1]}), [[[1, 1, 2, 100]]])
    assert not alone[:, 4:].any()


def test_output_layout_of_vertex_statistics(core):
    doc_says("with \"vertex_stats\", four blocks: the source's out-edges, the source's in-edges, the target's "
             "out-edges and the target's in-edges. Each of these four holds the selected fan, degree and ratio (in "
             "this order), then, for each column of \"vertex_stats_cols\" in ascending order, its selected "
             "statistics in the order of their numbers: four columns per statistic (and column).",
             section="gf_transform")
    params = {"vertex_stats": 1, "vertex_stats_cols": [5, 4], "vertex_stats_feats": [6, 3, 0, 1, 2],
              "vertex_stats_tw": 50, "time_window": 50}
    rows = [[1, 10, 20, 100, 1, 10], [2, 10, 21, 101, 3, 30], [3, 10, 20, 102, 5, 50], [4, 11, 10, 103, 7, 70]]
    out = gf_run(core, params, [rows])
    assert out.shape == (4, 6 + 4 * (3 + 2 * 2))
    # fan, deg, ratio, then column 4 (avg, max), then column 5 (avg, max)
    src_out = [2, 3, 1.5, 3, 5, 30, 50]      # vertex 10 sent rows 1 to 3
    src_in = [1, 1, 1, 7, 7, 70, 70]         # and received row 4
    none = [0] * 7
    assert out[0, 6:].tolist() == src_out + src_in + none + [1, 2, 2, 3, 5, 30, 50]  # target 20: rows 1 and 3
    assert out[3, 6:].tolist() == [1, 1, 1, 7, 7, 70, 70] + none + src_out + src_in


# ---------------------------------------------------------------- what export refuses


# (svmlight text, what load_svmlight_file gives: (indices, values, labels) or the end of its refusal);
# scikit-learn reads every one of them, the comments and blank lines as ours do
SVMLIGHT_CASES = [
    (b"1 1:1\t3:3\r\n\n-1 2:2\n", ([0, 2, 1], [1, 3, 2], [1, -1])),
    (b"1 0:1 2:3\n", "line 1: a feature index must be an integer from 1 to 4294967295."),
    (b"# a comment\n1 1:1\n", ([0], [1], [1])),
    (b"1 1:1 # a comment\n-1#2:2\n", ([0], [1], [1, -1])),
    (b"1 qid:3 1:1\n", "line 1: qid: pairs (query ids) are not read; remove them."),
    (b"1\x0b1:1\n", "line 1: the label cannot be read."),
    (b"1\x0c1:1\n", "line 1: the label cannot be read."),
    (b"1 1:1\r2:2\n", "line 1: a feature value cannot be read."),
    (b"   \n\t\n1 1:1\n", ([0], [1], [1])),
    (b"1e-40 1:1e-40 2:1e-30\n", ([0, 1], [0, np.float32(1e-30)], [np.float32(1e-40)])),
]


@pytest.mark.parametrize("text, ours", SVMLIGHT_CASES)
def test_svmlight_files_read_as_the_reference_says(core, raises, tmp_path, text, ours):
    doc_says("Indices count from 1: an index 0 is refused", "A `#` starts a comment that runs to the end of the "
             "line, on a line of its own or after the label or the pairs", "a line that holds only a comment, spaces "
             "or tabs, or nothing, is skipped", "Refused too, where scikit-learn reads them, are `qid:` pairs",
             "and a vertical tab, form feed or lone carriage return between fields", "A feature value below the "
             "smallest normal float (1.1754944e-38) in magnitude is stored as 0, its entry kept",
             section="load_svmlight_file")
    from sklearn.datasets import load_svmlight_file
    path = str(tmp_path / "f.svm")
    with open(path, "wb") as f:
        f.write(text)
    load_svmlight_file(path)
    if isinstance(ours, str):
        with raises("Error", match=re.escape("Malformed svmlight file, " + ours)):
            core.load_svmlight_file(path, 0, 1)
        return
    _, values, indices, _, labels = core.load_svmlight_file(path, 0, 1)
    assert indices.tolist() == ours[0]
    assert values.tobytes() == np.array(ours[1], np.float32).tobytes()
    assert labels.tobytes() == np.array(ours[2], np.float32).tobytes()


def vorn_file(path, kind, transpose, labels, counts=None, indices=None, values=None, num_ex=0, num_ft=0):
    """A vorn file laid out as the reference's table says."""
    parts = [struct.pack("<IBII", kind, transpose, num_ex, num_ft)]
    if kind > 0:
        parts.append(np.array(counts, "<u4").tobytes())
    parts.append(np.array(labels, "<f4").tobytes())
    if kind > 0:
        parts.append(np.array(indices, "<u4").tobytes())
    if kind < 2:
        parts.append(np.array(values, "<f4").tobytes())
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return str(path)


def test_vorn_layouts_and_what_takes_an_implicit_value_handle(core, raises, tmp_path):
    doc_says("| dense (0) | f32 labels (num_ex); f32 values, point by point", "| sparse (1) | u32 entries per point "
             "(num_pt); f32 labels (num_ex); u32 indices of all entries, point by point", "A handle from "
             "`load_from_l2sparse_vorn_format` is taken by the metrics only, which read its labels; the fit and predict "
             "methods refuse it", section="load_from_dense_vorn_format")
    X = np.array([[1, 0, 2], [0, 3, 0]], np.float32)
    y = np.array([1, -1], np.float32)
    w = np.array([[0.5, 0.25, 2.0]])
    files = {  # method, file: the same two examples in every layout
        "dense": ("load_from_dense_vorn_format", vorn_file(tmp_path / "d", 0, 0, y, values=X, num_ex=2, num_ft=3), 0),
        "dense, by feature": ("load_from_dense_vorn_format",
                              vorn_file(tmp_path / "dt", 0, 1, y, values=X.T, num_ex=2, num_ft=3), 0),
        "sparse": ("load_from_sparse_vorn_format", vorn_file(tmp_path / "s", 1, 0, y, [2, 1], [0, 2, 1], [1, 2, 3],
                                                             num_ex=2, num_ft=3), 1),
    }
    for name, (method, path, sparse) in files.items():
        h = getattr(core, method)(path, 0, 1)
        if name == "dense, by feature":  # data for the primal solvers: fits as the same arrays do
            fits = [core.linear_fit(5, 1.0, 0.0, 0, 0, 0, 1, 1, 2, 3, 6, E64, E32, data, labels, 0, 0, 0, E32, handle,
                                    0, "", 1e-3, 1, 0, 0.1, 10, 1.0, 1.0, 1, 0, 1.0, "")[0]
                    for data, labels, handle in ((X.T.ravel(), y.copy(), b""), (EF, EF, h))]
            np.testing.assert_array_equal(fits[0], fits[1])
            continue
        assert core.accuracy(2, EF, h, 0, y.astype(np.float64)) == 1.0, name
        got = core.linear_predict(2, 3, E64, E32, EF, w, h, sparse, 3, 2, 1, 1, 0, 1.0)
        np.testing.assert_array_equal(got, X @ w[0], err_msg=name)
    h = core.load_from_l2sparse_vorn_format(vorn_file(tmp_path / "l", 2, 0, y, [2, 1], [0, 2, 1], num_ex=2, num_ft=3),
                                            0, 1)
    assert core.accuracy(2, EF, h, 0, y.astype(np.float64)) == 1.0
    assert core.hinge_loss(2, EF, h, 0, 2 * y.astype(np.float64)) == 0.0
    refusal = "The dataset handle does not refer to a dataset of the given kind (check the sparse flag)."
    for sparse in (0, 1):
        with raises("TypeError", match=re.escape(refusal)):
            core.linear_predict(2, 3, E64, E32, EF, w, h, sparse, 3, 2, 1, 1, 0, 1.0)
        for fit in ("lr_fit", "svm_fit", "linear_fit"):
            for primal in (0, 1):
                with raises("TypeError", match=re.escape(refusal)):
                    getattr(core, fit)(10, 1.0, 0.0, 0, 0, 0, 1, primal, 2, 3, 3, E64, E32, EF, EF, 0, 0, 0, E32, h,
                                       sparse, "", 1e-3, 1, 0, 0.1, 10, 1.0, 1.0, 0, 0, 1.0, "")


def goes_right(core, family, task, hist, nbins, x, y, probe, w=EF, msl=1):
    """Whether each probe value falls on the right of a one-feature model's single split (depth 1)."""
    n, x, y, probe = len(x), np.asarray(x, np.float32), np.asarray(y, np.float32), np.asarray(probe, np.float32)
    cap = core.model_allocate()
    if family == "dtc":
        core.dtc_fit(task, "mse" if task == "regression" else "gini", 1, msl, 0, 0, 0, 1, hist, nbins, 0, 0, n, 1, 2,
                     E64, E32, x, y, w, cap)
        out = core.dtc_predict(len(probe), 1, E64, E32, probe, 1, 0, 2, cap)
    elif family == "rfc":
        core.rfc_fit(task, 1, "mse" if task == "regression" else "gini", 1, msl, 0, 0, 1, 0, 0, hist, nbins, 0, E32, 0,
                     n, 1, 2, E64, E32, x, y, w, cap)
        out = core.rfc_predict(len(probe), 1, 1, E64, E32, probe, 0, 2, 0, cap)[0]
    else:
        core.booster_fit({"num_round": 1, "max_max_depth": 1, "learning_rate": 1.0},
                         {"use_histograms": bool(hist), "hist_nbins": nbins}, {}, {}, n, 1, E64, E32, x, y, 0, 0, E64,
                         E32, EF, EF, w, EF, 2, E32, 1, cap)
        out = core.booster_predict(len(probe), 1, 1, E64, E32, probe, 0, 2, 0, cap)[0]
    return (out > 0.5).tolist()


V4, C4, P4 = [0, 1, 2, 3], [0, 0, 1, 1], [1.4, 1.5, 1.6, 1.99, 2.0]
V6, C6, P6 = [0, 1, 2, 3, 10, 11], [0, 0, 0, 1, 1, 1], [2.4, 2.5, 2.99, 3.0]
AT_W, MIDPOINT = [False, False, False, False, True], [False, True, True, True, True]
# (families, task, histograms, bins, values, classes, probes, which probes go right)
SPLIT_CASES = [
    (("dtc", "rfc"), "classification", 0, 256, V4, C4, P4, AT_W),
    (("dtc", "rfc", "booster"), "regression", 0, 256, V4, C4, P4, MIDPOINT),
    (("dtc", "rfc", "booster"), "classification", 1, 256, V4, C4, P4, MIDPOINT),
    (("dtc", "rfc", "booster"), "classification", 1, 256, V6, C6, P6, [False, True, True, True]),
    (("dtc", "rfc", "booster"), "classification", 1, 4, V6, C6, P6, [False, False, False, True]),
]


@pytest.mark.parametrize("families, task, hist, nbins, x, y, probe, right", SPLIT_CASES)
def test_where_the_builders_place_a_split(core, families, task, hist, nbins, x, y, probe, right):
    doc_says("an exact classification tree splits at w, so on the values 0, 1, 2, 3 with classes 0, 0, 1, 1 it sends "
             "x < 2 left, where scikit-learn splits at 1.5 (x <= 1.5 left)", "an exact regression tree splits at the "
             "midpoint of v and w in single precision, as scikit-learn does, but a row at the midpoint itself goes "
             "right (scikit-learn: left); the histogram builders split at a bin edge, the midpoint of neighbouring "
             "values while a feature has at most `hist_nbins` distinct values, else the smallest value of the bin on "
             "the right. Forests split as trees do, and boosters as regression trees.", section="dtc_fit")
    for family in families:
        assert goes_right(core, family, task, hist, nbins, x, y, probe) == right, family
    if (hist, x) == (0, V4):
        from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
        sk = (DecisionTreeRegressor if task == "regression" else DecisionTreeClassifier)(max_depth=1)
        sk.fit(np.reshape(x, (-1, 1)), y)
        assert sk.tree_.threshold[0] == 1.5
        assert (sk.predict(np.reshape(probe, (-1, 1))) > 0.5).tolist() == [False, False, True, True, True]


def test_rows_of_weight_0_count_towards_the_smallest_leaf(core):
    doc_says("Rows of weight 0 count towards `min_samples_leaf`: on the values 0 to 5 with classes 0, 0, 0, 1, 1, 1, "
             "the weights 1, 1, 1, 1, 0, 0 and `min_samples_leaf` 2, the tree splits at 3, where scikit-learn, which "
             "leaves rows of weight 0 out first, predicts class 0 everywhere.", section="dtc_fit")
    from sklearn.tree import DecisionTreeClassifier
    x, y, w = np.arange(6), [0, 0, 0, 1, 1, 1], np.array([1, 1, 1, 1, 0, 0], np.float32)
    for family in ("dtc", "rfc"):
        assert goes_right(core, family, "classification", 0, 256, x, y, x, w=w, msl=2) == [False] * 3 + [True] * 3
    sk = DecisionTreeClassifier(min_samples_leaf=2).fit(x.reshape(-1, 1), y, sample_weight=w)
    assert sk.predict(x.reshape(-1, 1)).tolist() == [0] * 6


def test_num_ft_is_checked_against_the_features_used(core, raises):
    doc_says("`num_ft` is checked only against the features the model uses", section="dtc_predict")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 5)).astype(np.float32)
    E = np.zeros(0, np.float32)
    for f, fits in ((0, True), (3, False)):
        y = (X[:, f] > 0).astype(np.float32)
        caps = {k: core.model_allocate() for k in ("tree", "forest", "booster")}
        core.dtc_fit("classification", "gini", 1, 1, 0, 0, 0, 1, 0, 64, 0, 0, 300, 5, 2, E64, E32, X.ravel(), y, E,
                     caps["tree"])
        core.rfc_fit("classification", 3, "gini", 1, 1, 0, 0, 1, 0, 0, 0, 64, 0, E32, 0, 300, 5, 2, E64, E32, X.ravel(),
                     y, E, caps["forest"])
        core.booster_fit({"num_round": 3, "max_max_depth": 1}, {}, {}, {}, 300, 5, E64, E32, X.ravel(), y, 0, 0, E64,
                         E32, EF, EF, EF, EF, 2, E32, 1, caps["booster"])
        predict = {"tree": lambda nf, x: core.dtc_predict(300, nf, E64, E32, x, 1, 1, 2, caps["tree"]),
                   "forest": lambda nf, x: core.rfc_predict(300, nf, 1, E64, E32, x, 1, 2, 0, caps["forest"])[0],
                   "booster": lambda nf, x: core.booster_predict(300, nf, 1, E64, E32, x, 0, 2, 0, caps["booster"])[0]}
        refusal = {"tree": "than the tree model uses.", "forest": "than the forest model uses.",
                   "booster": "than the booster's trees use."}
        narrow = np.ascontiguousarray(X[:, :2]).ravel()
        for kind, p in predict.items():
            if fits:  # the model splits on feature 0 alone: two values per row do
                assert p(2, narrow).tobytes() == p(5, X.ravel()).tobytes(), kind
            else:
                with raises("Error", match=re.escape("The data has fewer features " + refusal[kind])):
                    p(2, narrow)


def test_the_last_class_can_fall_below_0(core):
    doc_says("so one minus a row's sum can fall a few 1e-8 below 0: a leaf of one example of class 0 and two of class 1 "
             "gives 0.3333333433 and 0.6666666865, and 1 minus their sum is -2.98e-8", section="dtc_predict")
    cap = core.model_allocate()
    core.dtc_fit("classification", "gini", 0, 1, 0, 0, 0, 1, 0, 64, 0, 0, 3, 1, 3, E64, E32, np.zeros(3, np.float32),
                 np.array([0, 1, 1], np.float32), EF, cap)
    P = core.dtc_predict(1, 1, E64, E32, np.zeros(1, np.float32), 1, 1, 3, cap).reshape(1, 2)
    assert P[0].tolist() == [np.float32(1 / 3), np.float32(2 / 3)]
    assert round(float(1 - P.sum()), 10) == -2.98e-8


PIPELINE = "## Preprocessing pipeline (native callers)"


def pipeline_step(kind, columns, **members):
    return dict({"type": kind, "columns": columns}, **members)


def kbins(columns, edges):
    return pipeline_step("KBinsDiscretizer", columns, params={}, data={"bin_edges": edges})


def onehot(columns, *categories):
    return pipeline_step("OneHotEncoder", columns, params={}, data={"categories": list(categories)})


# (numeric columns, categorical columns, steps, data, the driver's output or the end of its refusal)
PIPELINE_CASES = {
    "layout": ([0, 2], [1], [onehot([1], ["x", "y", "z"])], "1.5,y,3\n2,q,4\n",
               [[1.5, 0, 1, 0, 3], [2, 0, 0, 0, 4]]),
    "unencoded category": ([0], [1], [], "1,q\n", "Non-numeric value in pre-processed data: q"),
    "edge lists by ascending column": ([0, 1, 2], [], [kbins([2, 0], [[0, 10, 20, 30], [0, 1, 2, 3]])],
                                       "1.5,7,1.5\n25,7,25\n", [[0, 7, 1], [2, 7, 2]]),
    "edges in float32": ([0], [], [kbins([0], [[0, 0.7, 1.5]])], "0.69999999\n0.6999999\n", [[1], [0]]),
    "numeric categories": ([], [0], [onehot([0], [1.0000001, 7, 2.5])], "1\n007\n2\n", [[1, 0, 0], [0, 1, 0],
                                                                                         [0, 0, 0]]),
    "one category twice": ([], [0], [onehot([0], [1.0000001, 1])], "1\n",
                           "category 1.000000 is repeated in list 0"),
    "categories of two kinds": ([], [0], [onehot([0], ["a", "b", 7])], "a\n",
                                'Could not parse categories in OneHotEncoder: list 0 mixes strings and numbers: '
                                'entry 0 is the string "a", entry 2 the number 7'),
    "encoded twice": ([], [0], [onehot([0], ["a", "b", "c"]), onehot([0], ["c", "b", "a"])], "a\nb\nz\n",
                      [[1, 0, 1], [0, 1, 0], [0, 0, 0]]),
    "encoded twice, shorter": ([], [0], [onehot([0], ["a", "b", "c"]), onehot([0], ["b", "a"])], "a\nc\n",
                               [[1, 1], [0, 0]]),
}


@pytest.mark.parametrize("name", list(PIPELINE_CASES))
def test_the_pipeline_as_the_reference_says(tmp_path, name):
    from test_pipeline_sklearn import DRIVER, Runner
    doc_says("with \"columns\" [2, 0] the first list bins column 0", "0.69999999 falls in the bin above an edge of 0.7",
             "1.0000001 and 1 are one category (a list holding both is refused, \"category 1.000000 is repeated in list "
             "0\"), a data field of digits only (\"7\", \"007\") matches the number 7, and a number with a fraction "
             "(2.5) matches no field", "with the lists a, b, c and then c, b, a, the field a reads 1, 0, 1",
             "the columns in ascending column order, a numeric column as one value and a categorical column as its "
             "one-hot vector", "a category list of strings and numbers with \"Could not parse categories in "
             "OneHotEncoder: list 0 mixes strings and numbers: entry 0 is the string \"a\", entry 2 the number 7\"",
             heading=PIPELINE)
    num, cat, steps, data, want = PIPELINE_CASES[name]
    run = Runner(DRIVER, tmp_path)
    desc = {"data_schema": {"num_indices": num, "cat_indices": cat}, "transformers": {"g": steps}}
    if isinstance(want, str):
        assert run.error(desc, data).endswith(want)
    else:
        np.testing.assert_array_equal(run.transform(desc, data), np.array(want, np.float32))
        # Inline behind the marker, as the driver's --inline gives it.
        np.testing.assert_array_equal(run.transform(json.dumps(desc), data, inline=True), want)
    if name == "edges in float32":  # scikit-learn compares in double: the bin below
        from sklearn.preprocessing import KBinsDiscretizer
        sk = KBinsDiscretizer(n_bins=2, encode="ordinal", strategy="uniform").fit([[0.0], [1.5]])
        sk.bin_edges_ = np.array([np.array([0, 0.7, 1.5])], dtype=object)
        assert sk.transform([[0.69999999]]).tolist() == [[0.0]]


def test_the_inline_marker_is_the_one_the_reference_names(tmp_path):
    from test_pipeline_sklearn import DRIVER
    doc_says("the marker is the 49 characters \"dravik-pipeline::inline-json-description-follows:\"",
             heading=PIPELINE)
    marker = "dravik-pipeline::inline-json-description-follows:"
    assert len(marker) == 49
    data = tmp_path / "d.csv"
    data.write_text("3,4\n")
    desc = json.dumps({"data_schema": {"num_indices": [0, 1]}, "transformers": {"g": [pipeline_step("Normalizer", [])]}})
    # The marker given by hand, without --inline: JSON behind it; one character short: a path.
    run = [subprocess.run([DRIVER, text + desc, str(data), "-"], capture_output=True, text=True)
           for text in (marker, marker[:-1])]
    assert (run[0].returncode, run[0].stdout) == (0, "0.600000024,0.800000012\n")
    assert run[1].stderr.startswith("error: could not open file " + marker[:-1])


def test_what_export_refuses(core, raises, tmp_path):
    doc_says("Export refuses, with `DravikLibrary.Error`, multi-class forests (\"Export is not supported for "
             "multi-class random forest classification.\"), boosters with kernel-ridge rounds, and models held "
             "only in compressed form (\"Export is not supported for compressed trees.\"): a cache id, or a "
             "capsule after `rfc_optimize_trees`, `booster_optimize_trees`, `rfc_fit` with `compress` or "
             "`booster_fit` with \"compress_trees\" (these put the compressed form into the capsule).")
    out = str(tmp_path / "m.pmml")
    labels2, labels3 = np.array([0.0, 1.0]), np.array([0.0, 1.0, 2.0])
    y3 = np.digitize(X2[:, 0], [-0.5, 0.5]).astype(np.float32)

    def forest(k, y, compress=0):
        cap = core.model_allocate()
        cid = core.rfc_fit("classification", 3, "gini", 3, 1, 0, 1, 1, 1, 0, 0, 64, 0, E32, compress, N2, F2, k, E64,
                           E32, X2.ravel(), y, EF, cap)[1]
        return cap, cid

    def booster(general, trees={}, k=2, y=Y01):
        cap = core.model_allocate()
        cid = core.booster_fit(general, trees, {}, {}, N2, F2, E64, E32, X2.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF,
                               k, E32, 1, cap)[2]
        return cap, cid

    cap, _ = forest(2, Y01)
    core.rfc_export(out, "pmml", 0, labels2, "1", cap)
    cap, _ = booster({"objective": "softmax"}, k=3, y=y3)
    core.booster_export(out, "pmml", 0, labels3, "1", cap)
    cap, _ = forest(3, y3)
    with raises("Error", match="^Export is not supported for multi-class random forest classification.$"):
        core.rfc_export(out, "pmml", 0, labels3, "1", cap)
    cap, _ = booster({}, {"select_probability": 0.0}, y=X2[:, 1].copy())
    with raises("Error", match="kernel ridge"):
        core.booster_export(out, "pmml", 0, np.zeros(0), "1", cap)
    compressed = []
    cap, cid = forest(2, Y01, compress=1)
    compressed += [(core.rfc_export, cap, cid), (core.rfc_export, cap, 0)]
    cap, _ = forest(2, Y01)
    compressed += [(core.rfc_export, cap, 0),
                   (core.rfc_export, cap, core.rfc_optimize_trees(0, F2, EF, 0, cap, None)[0])]
    cap, cid = booster({"objective": "logloss", "compress_trees": True})
    compressed += [(core.booster_export, cap, cid), (core.booster_export, cap, 0)]
    cap, _ = booster({"objective": "logloss"})
    compressed += [(core.booster_export, cap, 0),
                   (core.booster_export, cap, core.booster_optimize_trees(0, F2, EF, 0, cap, None)[0])]
    for export, cap, cid in compressed:
        with raises("Error", match="^Export is not supported for compressed trees.$"):
            export(out, "pmml", cid, labels2, "1", cap)


def pmml_body(path):
    """A written document without its Timestamp, which follows the clock."""
    return re.sub(r"<Timestamp>.*</Timestamp>", "", open(path).read())


def test_compression_replaces_the_plain_model_which_model_get_keeps(core, raises, tmp_path, monkeypatch):
    doc_says("The compressed forest replaces the plain one in the capsule, and nothing turns it back",
             "Keep the plain bytes before compressing, with `model_get` (its array keeps the bytes it was given)",
             "(`model_put(plain, size, cap)` makes `cap` itself the plain forest again; the cache id keeps the "
             "compressed one.)", section="rfc_optimize_trees")
    doc_says("`booster_apply` and `booster_export` then refuse it (\"Apply is only supported for uncompressed "
             "ensembles.\", \"Export is not supported for compressed trees.\")", section="booster_optimize_trees")
    doc_says("a later fit into the capsule, or its compression, does not change it", section="model_get")
    monkeypatch.chdir(tmp_path)
    labels = np.array([0.0, 1.0])
    compressed = "^Export is not supported for compressed trees.$"

    cap = core.model_allocate()
    core.rfc_fit("classification", 5, "gini", 3, 1, 0, 1, 1, 1, 0, 0, 64, 0, E32, 0, N2, F2, 2, E64, E32, X2.ravel(),
                 Y01, EF, cap)
    core.rfc_export("before.pmml", "pmml", 0, labels, None, cap)
    plain_bytes = bytes(core.model_get(cap)[0])
    run_examples(sections()["rfc_optimize_trees"], dravik=core, cap=cap, X=X2)
    assert pmml_body("forest.pmml") == pmml_body("before.pmml")
    cid = core.rfc_cache(cap)
    want = core.rfc_predict(N2, F2, 1, E64, E32, X2.ravel(), 1, 2, cid, cap)[0]
    for c in (0, cid):
        with raises("Error", match=compressed):
            core.rfc_export("x.pmml", "pmml", c, labels, None, cap)
    arr, size = core.model_get(cap)
    assert bytes(arr[:size]) != plain_bytes
    core.model_put(np.frombuffer(plain_bytes, np.uint8).copy(), len(plain_bytes), cap)
    core.rfc_export("again.pmml", "pmml", 0, labels, None, cap)
    assert pmml_body("again.pmml") == pmml_body("before.pmml")
    np.testing.assert_array_equal(core.rfc_predict(N2, F2, 1, E64, E32, X2.ravel(), 1, 2, cid, cap)[0], want)

    cap = core.model_allocate()
    core.booster_fit({"objective": "logloss", "num_round": 4}, {}, {}, {}, N2, F2, E64, E32, X2.ravel(), Y01, 0, 0,
                     E64, E32, EF, EF, EF, EF, 2, E32, 1, cap)
    leaves = core.booster_apply(N2, F2, X2.ravel(), 1, cap)
    core.booster_export("before.pmml", "pmml", 0, labels, None, cap)
    plain, size = core.model_get(cap)
    core.booster_optimize_trees(N2, F2, X2.ravel(), 0, cap, None)
    with raises("Error", match="^Apply is only supported for uncompressed ensembles.$"):
        core.booster_apply(N2, F2, X2.ravel(), 1, cap)
    with raises("Error", match=compressed):
        core.booster_export("x.pmml", "pmml", 0, labels, None, cap)
    kept = core.model_allocate()
    core.model_put(plain, size, kept)
    for got, was in zip(core.booster_apply(N2, F2, X2.ravel(), 1, kept), leaves):
        np.testing.assert_array_equal(got, was)
    core.booster_export("again.pmml", "pmml", 0, labels, None, kept)
    assert pmml_body("again.pmml") == pmml_body("before.pmml")


def test_compressed_outputs_near_zero_keep_the_absolute_bound(mod):
    doc_says("the two sums of a row's n leaves differ by at most 2(n-1) x 2^-53 times the sum of the leaves' "
             "magnitudes (a forest's mean by that over n, a booster's margin by that times the learning rate)",
             "A squared-error booster of 400 rounds of depth 5 (learning rate 0.1, base score 1000, labels of order "
             "1e-7) predicts -1.5825e-11 plain and -1.7099e-11 compressed for one row of 20,000: 8% of the value "
             "apart, yet only 1.3e-12, within that row's bound of 8.9e-11 (19,331 of the rows differ, by up to "
             "2.9e-12).")
    X = np.random.default_rng(5).normal(size=(3000, 4)).astype(np.float32)
    y = (1e-7 * (X[:, 0] + 0.3 * np.sin(3 * X[:, 1]))).astype(np.float32)
    R = np.random.default_rng(6).normal(size=(20000, 4)).astype(np.float32)
    cap = mod.model_allocate()
    general = dict(objective="mse", num_round=400, learning_rate=0.1, min_max_depth=5, max_max_depth=5,
                   base_score=1000.0)
    mod.booster_fit(general, {}, {}, {}, 3000, 4, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1,
                    cap)
    plain = mod.model_allocate()
    mod.model_put(*mod.model_get(cap), plain)
    cid, _ = mod.booster_optimize_trees(3000, 4, X.ravel(), 0, cap, None)
    want = mod.booster_predict(len(R), 4, 1, E64, E32, R.ravel(), 0, 2, 0, plain)[0]
    got = mod.booster_predict(len(R), 4, 1, E64, E32, R.ravel(), 0, 2, cid, cap)[0]
    # The bound from the leaves each row reaches, as the plain model's apply gives them.
    leaves = mod.booster_apply(len(R), 4, R.ravel(), 1, plain)[1].astype(np.float64)
    bound = 0.1 * 2 * (leaves.shape[1] - 1) * 2.0 ** -53 * np.abs(leaves).sum(1)
    diff = np.abs(got - want)
    assert np.all(diff <= bound)
    i = int(np.argmax(diff / np.abs(want)))
    assert (f"{want[i]:.5g}", f"{got[i]:.5g}", f"{diff[i]:.2g}", f"{bound[i]:.2g}") == \
        ("-1.5825e-11", "-1.7099e-11", "1.3e-12", "8.9e-11")
    assert (np.count_nonzero(diff), f"{diff.max():.2g}") == (19331, "2.9e-12")


# ---------------------------------------------------------------- the reference's examples, run


def run_examples(lines, **names):
    """Runs the indented code of the lines; an expression whose line ends in a comment
    "# [values]" must give those values. Returns the number of values checked."""
    code = "\n".join(line[4:] for line in lines if line.startswith("    "))
    source = code.splitlines()
    ns = dict(np=np, **names)
    checked = 0
    for node in ast.parse(code).body:
        if isinstance(node, ast.Expr):
            value = eval(compile(ast.Expression(node.value), "<reference>", "eval"), ns)
            said = re.search(r"# (\[[^\]]*\])", source[node.end_lineno - 1])
            if said:
                assert np.asarray(value).tolist() == ast.literal_eval(said.group(1)), source[node.end_lineno - 1]
                checked += 1
        else:
            exec(compile(ast.Module([node], []), "<reference>", "exec"), ns)
    return checked


def test_catching_the_module_errors(core, core_avx2):
    doc_says("`DravikLibrary.Error` and `DravikLibrary.TypeError` are not attributes of the module",
             "`DravikLibrary.TypeError` does not derive from Python's `TypeError`",
             "Each deliverable has its own pair of classes", heading="## Catching the module's errors")
    run_examples(under("## Catching the module's errors"), dravik=core)
    caught = {}
    for mod in (core, core_avx2):
        assert not hasattr(mod, "Error") and not hasattr(mod, "TypeError")
        for kind, call in (("TypeError", lambda: mod.accuracy(2, np.zeros(2), b"", 0, np.zeros(2))),
                           ("Error", lambda: mod.log_loss(1, np.array([np.nan], np.float32), b"", 0, np.ones(1)))):
            with pytest.raises(Exception) as info:
                call()
            t = type(info.value)
            assert (t.__module__, t.__name__) == ("DravikLibrary", kind) and not isinstance(info.value, TypeError)
            caught[mod.__name__, kind] = t
    assert caught["libdravikcore", "Error"] is not caught["libdravikcore_avx2", "Error"]
    # A class taken from a caught exception serves in an except clause for its deliverable.
    try:
        core.accuracy(2, np.zeros(2), b"", 0, np.zeros(2))
    except caught["libdravikcore", "TypeError"]:
        pass


@pytest.mark.parametrize("kind", ["dtc", "rfc", "booster"])
def test_labels_above_zero_are_one_class(core, raises, kind):
    doc_says("**Labels {1, 2}** (or any two labels above 0) are one class for `dtc_fit`, `rfc_fit` and "
             "`booster_fit` (\"logloss\"): the model predicts +1 for every example. Nothing is refused, but these "
             "three fits (two classes) name labels all on one side of 0, and NaN labels (read as the negative class), "
             "in a `UserWarning`", "`lr_fit`, `svm_fit` and `linear_fit` (with `single_model` 0) refuse them with "
             "`DravikLibrary.TypeError` \"The labels in the train dataset should be {-1, 1} or {0, 1}. They hold 1 and "
             "2.\"", "multi-class trees, forests and softmax boosters refuse other labels with `DravikLibrary.Error`.")
    y12 = Y01 + 1
    with pytest.warns(UserWarning, match="all 200 labels are above 0, so the model learns one class only"):
        assert set(tree_predictions(core, y12, 2, kind)) == {1.0}
    mapped = (y12 == y12.max()).astype(np.float32)
    assert np.array_equal(tree_predictions(core, mapped, 2, kind), tree_predictions(core, Y01, 2, kind))
    y3 = np.digitize(X2[:, 0], [-0.5, 0.5]).astype(np.float32)
    with raises("Error"):
        tree_predictions(core, y3 + 1, 3, kind)
    remedy = np.unique(y3 + 1, return_inverse=True)[1].astype(np.float32)
    assert np.array_equal(tree_predictions(core, remedy, 3, kind), tree_predictions(core, y3, 3, kind))
    if kind == "dtc":
        for method in ("lr_fit", "svm_fit", "linear_fit"):
            with raises("TypeError", match=re.escape("The labels in the train dataset should be {-1, 1} or {0, 1}. "
                                                     "They hold 1 and 2.")):
                getattr(core, method)(5, 1.0, 0.0, 0, 0, 0, 1, 0, N2, F2, N2 * F2, E64, E32, X2.ravel(), y12.copy(),
                                      0, 0, 0, E32, b"", 0, "", 1e-4, 0, 0, 0.1, 10, 1.0, 1.0, 0, 1, 1.0, "")


# (labels, what the warning says after the method's name, or None)
TWO_CLASS_LABEL_WARNINGS = [
    (Y01, None), (2 * Y01 - 1, None),
    (Y01 - 1, "all 200 labels are 0 or below, so the model learns one class only"),
    (np.where(np.arange(N2) % 50 == 0, np.nan, Y01), "4 of the 200 labels are NaN, read as the negative class"),
    (np.full(N2, np.nan), "200 of the 200 labels are NaN, read as the negative class; all 200 labels are 0 or below, "
                          "so the model learns one class only"),
]


@pytest.mark.parametrize("kind", ["dtc", "rfc", "booster"])
@pytest.mark.parametrize("labels, said", TWO_CLASS_LABEL_WARNINGS)
def test_two_class_fits_name_one_class_and_nan_labels(core, kind, labels, said):
    doc_says("\"dtc_fit: all 300 labels are above 0, so the model learns one class only (two-class labels are "
             "positive above 0 and negative otherwise).\"")
    labels = labels.astype(np.float32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = tree_predictions(core, labels, 2, kind)
    method = {"dtc": "dtc_fit", "rfc": "rfc_fit", "booster": "booster_fit"}[kind]
    assert [str(w.message) for w in caught] == ([] if said is None else [
        f"{method}: {said} (two-class labels are positive above 0 and negative otherwise)."])
    # The warning changes nothing: NaN trains as a negative label.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.array_equal(got, tree_predictions(core, np.nan_to_num(labels, nan=0.0), 2, kind))


def test_one_vs_rest_epochs_and_one_class_labels(core, raises):
    doc_says("with one model per class the largest count over the models, so that it is below `num_epochs` only when "
             "every model converged, each model's history holding its own", "Labels of one value are refused with the "
             "same message and a second sentence that names it (\"... or {0, 1}. They hold one class only (1).\")",
             section="lr_fit")
    from test_linear_fit import iris
    X, y = iris()
    n, d = X.shape
    run = lambda labels: core.lr_fit(20, 1.0, 0.0, 0, 0, 0, 1, 0, n, d, n * d, E64, E32, X.ravel(), labels, 0, 0, 0,
                                     E32, b"", 0, "l2", 1e-4, 1, 0, 0.1, 10, 1.0, 1.0, 0, 1, 1.0, "")
    _, hist, _, n_iter, _ = run(y)
    assert [h["epochs"] for h in hist] == [14, 20, 17] and n_iter == 20  # class 1 ran to the limit
    with raises("TypeError", match=re.escape("The labels in the train dataset should be {-1, 1} or {0, 1}. They hold "
                                             "one class only (1).")):
        run(np.ones(n, np.float32))


def test_regression_needs_single_model_1(core):
    doc_says("Continuous targets are all distinct, so `linear_fit` with `single_model` 0 on 300 examples returns "
             "300 models (`f64[300, num_ft + 1]`", "Fit regression with `single_model` 1", section="linear_fit")
    fit = [core.linear_fit(3, 1.0, 0.0, 0, 0, 0, 1, 1, NL, FL, NL * FL, E64, E32, np.ascontiguousarray(XL.T).ravel(),
                           YR.copy(), 0, 0, 0, E32, b"", 0, "l2", 1e-4, 0, 0, 0.1, 10, 1.0, 1.0, single, 1, 1.0, "")
           for single in (0, 1)]
    assert fit[0][0].shape == (NL, FL + 1) and fit[0][4]["uniq_labs"] == sorted(set(YR.tolist()))
    assert fit[1][0].shape == (1, FL + 1)


def test_multi_class_output_layouts(core):
    doc_says("`np.column_stack([P, 1 - P.sum(axis=1)])` is scikit-learn's `predict_proba` layout",
             section="dtc_predict")
    doc_says("`out.reshape(num_ex, K - 1)`, example by example, the last class left out", section="rfc_predict")
    doc_says("`out.reshape(num_classes, num_ex).T` gives one row of K probabilities per example",
             "With `proba` 0 and more than two classes the array holds each example's class 0..K-1.",
             section="booster_predict")
    from sklearn.tree import DecisionTreeClassifier
    y4 = np.digitize(X2[:, 0] + X2[:, 1], [-1, 0, 1]).astype(np.float32)
    ref = DecisionTreeClassifier(random_state=0).fit(X2, y4).predict_proba(X2)  # grown to pure leaves
    for kind in ("dtc", "rfc"):
        cap = core.model_allocate()
        if kind == "dtc":
            core.dtc_fit("classification", "gini", 0, 1, 0, 1, 0, 1, 0, 64, 0, 0, N2, F2, 4, E64, E32, X2.ravel(), y4,
                         EF, cap)
            out = core.dtc_predict(N2, F2, E64, E32, X2.ravel(), 1, 1, 4, cap)
        else:  # one tree on all rows and features
            core.rfc_fit("classification", 1, "gini", 0, 1, 0, 0, 1, 1, 0, 0, 64, 0, E32, 0, N2, F2, 4, E64, E32,
                         X2.ravel(), y4, EF, cap)
            out = core.rfc_predict(N2, F2, 1, E64, E32, X2.ravel(), 1, 4, 0, cap)[0]
        P = out.reshape(N2, 3)
        assert np.array_equal(np.column_stack([P, 1 - P.sum(axis=1)]), ref), kind
    cap = core.model_allocate()
    core.booster_fit({"objective": "softmax", "num_round": 5}, {}, {}, {}, N2, F2, E64, E32, X2.ravel(), y4, 0, 0,
                     E64, E32, EF, EF, EF, EF, 4, E32, 1, cap)
    proba = core.booster_predict(N2, F2, 1, E64, E32, X2.ravel(), 1, 4, 0, cap)[0].reshape(4, N2).T
    classes = core.booster_predict(N2, F2, 1, E64, E32, X2.ravel(), 0, 4, 0, cap)[0]
    np.testing.assert_allclose(proba.sum(axis=1), 1, rtol=1e-12)
    assert np.array_equal(proba.argmax(axis=1), classes)


def peer_files(tmp_path):
    """(name, path, type) of small files written by the real producers."""
    import catboost
    import lightgbm
    import xgboost
    from skl2onnx import convert_sklearn
    from skl2onnx.common.data_types import FloatTensorType
    from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier, RandomForestRegressor
    yr = X2[:, 0] + X2[:, 1]
    files = []
    for name, labels in (("binary", Y01), ("regression", yr)):
        path = tmp_path / f"xgb_{name}.json"
        xgboost.train({"max_depth": 2, "nthread": 1, "objective": "binary:logistic" if name == "binary" else
                       "reg:squarederror"}, xgboost.DMatrix(X2, label=labels), 2).save_model(path)
        files.append((f"xgb_{name}", str(path), "xgb_json"))
        path = tmp_path / f"lgb_{name}.txt"
        lightgbm.train({"objective": name, "num_leaves": 4, "verbose": -1, "num_threads": 1},
                       lightgbm.Dataset(X2, labels), 2).save_model(path)
        files.append((f"lgb_{name}", str(path), "lightgbm"))
        path = tmp_path / f"cb_{name}.json"
        model = catboost.CatBoostClassifier if name == "binary" else catboost.CatBoostRegressor
        model(iterations=2, depth=2, verbose=0, thread_count=1, allow_writing_files=False).fit(X2, labels).save_model(
            str(path), format="json")
        files.append((f"cb_{name}", str(path), "cb_json"))
    for name, model in (("onnx_forest_binary", RandomForestClassifier(3, max_depth=2, random_state=0).fit(X2, Y01)),
                        ("onnx_boosting_binary", GradientBoostingClassifier(n_estimators=3, max_depth=2).fit(X2, Y01)),
                        ("onnx_forest_regression", RandomForestRegressor(3, max_depth=2, random_state=0).fit(X2, yr))):
        options = {id(model): {"zipmap": False}} if hasattr(model, "classes_") else None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            onx = convert_sklearn(model, initial_types=[("x", FloatTensorType([None, F2]))], options=options)
        path = tmp_path / f"{name}.onnx"
        path.write_bytes(onx.SerializeToString())
        files.append((name, str(path), "onnx"))
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "model_import")
    files += [("pmml_forest_regression", os.path.join(data, "rf_reg.pmml"), "pmml"),
              ("pmml_boosting_binary", os.path.join(data, "xgb_bin.pmml"), "pmml")]
    return files


def test_what_imports_report(core, raises, tmp_path):
    doc_says("| XGBoost JSON, LightGBM text, CatBoost JSON (binary or regression) | \"regression\" | \"boosting\" | "
             "None, 2 | empty | nine empty lists |",
             "A regression model reports 2 classes and no labels",
             "An ONNX regressor reads as either, with the same predictions.", section="generic_import")
    pytest.importorskip("skl2onnx")
    empty = {"features": {"name": [], "data_type": [], "op_types": []},
             "target_field": {"name": [], "data_type": [], "op_type": []},
             "output_field": {"name": [], "data_type": [], "op_type": []}}
    want = {  # task, kind, labels, count
        "onnx_forest_binary": ("classification", "forest", [0, 1], 2),
        "onnx_boosting_binary": ("classification", "boosting", [0, 1], 2),
        "onnx_forest_regression": ("regression", "boosting", None, 2),
        "pmml_forest_regression": ("regression", "forest", None, 2),
        "pmml_boosting_binary": ("classification", "boosting", [0, 1], 2),
    }
    for name, path, fmt in peer_files(tmp_path):
        task, kind, labels, count, used, description = core.generic_import(path, fmt, 0, core.model_allocate())
        labels = None if labels is None else labels.tolist()
        assert (task, kind, labels, count) == want.get(name, ("regression", "boosting", None, 2)), name
        # rfc_import and booster_import report the same; each refuses the other's models.
        readers = {"forest": lambda: core.rfc_import(path, fmt, task, core.model_allocate()),
                   "boosting": lambda: core.booster_import(path, fmt, core.model_allocate())}
        for reader_kind, read in readers.items():
            if reader_kind == kind or name == "onnx_forest_regression":
                got = read()[0]
                assert (None if got is None else got.tolist()) == labels, (name, reader_kind)
            elif reader_kind == "boosting":
                with raises("Error", match=re.escape("The model file holds a random forest; import it as a forest.")):
                    read()
            elif fmt in ("pmml", "onnx"):
                with raises("Error", match=re.escape("The model file holds a boosting model; import it as a booster.")):
                    read()
        if fmt != "pmml":
            assert used.size == 0 and description == empty
            if fmt != "onnx":
                with raises("Error", match=re.escape("Feature renumbering needs the list of used features, which "
                                                     "only PMML files give")):
                    core.generic_import(path, fmt, 1, core.model_allocate())
                with raises("Error", match=re.escape("Could not detect model type (classification or regression) "
                                                     "from file.")):
                    core.rfc_import(path, fmt, "regression", core.model_allocate())
        elif kind == "forest":  # x1, x2, x4 and x5 of five fields
            assert used.tolist() == [0, 1, 3, 4] and description["features"]["name"] == ["x1", "x2", "x4", "x5"]


def export_refusal_cases(core, tmp_path):
    """(the table's message, the module's message, export call) for refusals not tried above."""
    import xgboost
    counts = np.random.default_rng(4).poisson(2, N2).astype(np.float32)
    xgb_path = str(tmp_path / "poisson.json")
    xgboost.train({"objective": "count:poisson", "max_depth": 2, "nthread": 1}, xgboost.DMatrix(X2, label=counts),
                  2).save_model(xgb_path)
    imported = core.model_allocate()
    core.generic_import(xgb_path, "xgb_json", 0, imported)

    def booster(general, labels=Y01):
        cap = core.model_allocate()
        core.booster_fit(general, {}, {}, {}, N2, F2, E64, E32, X2.ravel(), labels, 0, 0, E64, E32, EF, EF, EF, EF,
                         2, E32, 1, cap)
        return cap

    poisson = booster({"objective": "poisson", "base_score": 1.0, "num_round": 2}, counts)
    binary, regression = booster({"objective": "logloss", "num_round": 2}), booster({"num_round": 2})
    out, unwritable = str(tmp_path / "m.pmml"), str(tmp_path / "no" / "m.pmml")
    exp = "Export is not supported for boosters with an exponential link."
    labels = "The model has K classes, but N class labels were given."
    return [
        (exp, exp, lambda: core.booster_export(out, "pmml", 0, np.zeros(0), "1", poisson)),
        (exp, exp, lambda: core.booster_export(out, "pmml", 0, np.zeros(0), "1", imported)),
        ("Export is not supported for models without trees.",) * 2
        + (lambda: core.booster_export(out, "pmml", 0, np.zeros(0), "1", booster({"num_round": 0})),),
        (labels, "The model has 2 classes, but 0 class labels were given.",
         lambda: core.booster_export(out, "pmml", 0, np.zeros(0), "1", binary)),
        ("The class labels must be finite numbers.",) * 2
        + (lambda: core.booster_export(out, "pmml", 0, np.array([0.0, np.nan]), "1", binary),),
        ("The class labels must be distinct.",) * 2
        + (lambda: core.booster_export(out, "pmml", 0, np.array([1.0, 1.0]), "1", binary),),
        ("More than two class labels are only supported for boosting classification.",) * 2
        + (lambda: core.booster_export(out, "pmml", 0, np.arange(3.0), "1", regression),),
        ("The version text holds a control character.",) * 2
        + (lambda: core.booster_export(out, "pmml", 0, np.zeros(0), "a\x01", regression),),
        ('"could not open file " and the path', "could not open file " + unwritable,
         lambda: core.booster_export(unwritable, "pmml", 0, np.zeros(0), "1", regression)),
    ]


def test_every_export_refusal_has_its_reason(core, raises, tmp_path):
    table = [line.split(" | ") for line in open(DOC).read().splitlines() if line.startswith("| ")]
    for said, message, call in export_refusal_cases(core, tmp_path):
        # The table's row names the message and gives a reason.
        assert any(len(row) == 3 and said in row[1] and row[2].strip(" |") for row in table), said
        with raises("Error", match="^" + re.escape(message) + "$"):
            call()
    assert not os.path.exists(tmp_path / "m.pmml")


# ---------------------------------------------------------------- gf_transform: calls longer than a window


def test_long_calls_and_calls_within_the_window(core):
    doc_says("Edges leave the graph (\"time_window\", \"max_no_edges\") and the running moments "
             "(\"vertex_stats_tw\") only when a call ends",
             "A row is also credited with the instances that later rows of its call complete, so its counts "
             "(summed over a pattern's bins) are never below those of one row per call", section="gf_transform")
    assert run_examples(sections()["gf_transform"], dravik=core) == 6
    # On a random stream: calls within the window never count fewer fans, degrees or cycles
    # than one row per call, and cut every vertex statistic of a long call.
    rng = np.random.default_rng(7)
    n, window = 300, 60
    rows = np.column_stack([np.arange(n), rng.integers(0, 12, (n, 2)), np.sort(rng.integers(0, 3000, n))])
    rows = rows[rows[:, 1] != rows[:, 2]].astype(np.float64)
    params = {"time_window": window, "fan": 1, "fan_tw": window, "fan_bins": [2, 3], "degree": 1,
              "degree_tw": window, "degree_bins": [2, 3], "temp-cycle": 1, "temp-cycle_tw": window,
              "temp-cycle_bins": [2, 3, 4], "vertex_stats": 1, "vertex_stats_cols": [3], "vertex_stats_feats": [1],
              "vertex_stats_tw": window}
    cut = np.split(rows, np.flatnonzero(np.diff(rows[:, 3] // window)) + 1)
    outs = [gf_run(core, params, batches) for batches in ([rows], cut, [[r] for r in rows])]
    # Columns: fan-in, fan-out, in-degree, out-degree (two bins each), cycles (three bins).
    families = [outs[k][:, 4:12].reshape(-1, 4, 2).sum(axis=2) for k in (1, 2)]
    assert (families[0] >= families[1]).all() and (families[0] > families[1]).any()
    cycles = [outs[k][:, 12:15].sum(axis=1) for k in (1, 2)]
    assert (cycles[0] >= cycles[1]).all()
    # Source out-degree: the long call counts every edge of the source; calls within the window do not.
    assert (outs[0][:, 15] == [np.sum(rows[:, 1] == s) for s in rows[:, 1]]).all()
    assert outs[1][:, 15].max() < outs[0][:, 15].max()


def test_readme_example(core_avx2):
    readme = open(os.path.join(ROOT, "README.md")).read().splitlines()
    start = readme.index("## Calling it from Python")
    end = next(i for i in range(start + 1, len(readme)) if readme[i].startswith("**Every"))
    ns = {}
    exec("\n".join(line[4:] for line in readme[start:end] if line.startswith("    ")), ns)
    # single model 0 at the fit: {0, 1} converted, one model row for two classes.
    assert ns["info"]["labs_converted"] == 1 and ns["models"].shape == (1, 11)
    assert ns["n_iter"] == 9  # the fit converges, as the example says
    assert core_avx2.log_loss(1000, ns["y"], b"", 0, ns["proba"]) < 0.1


def test_readme_example_runs_from_the_root_with_the_environments_python(tmp_path):
    import subprocess
    import sys
    text = " ".join(open(os.path.join(ROOT, "README.md")).read().split())
    assert ("Run this from the repository root (it finds the modules at the relative path `build/lib`) with the "
            "environment's Python, `.venv/bin/python`: the modules are built against its numpy. The system's "
            "`python3` has no numpy, or another one, and fails at the import (\"No module named 'numpy'\", or "
            "\"numpy.core.multiarray failed to import\").") in text
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    head = 'import sys; sys.path.insert(0, "build/lib"); '
    run = lambda code, cwd: subprocess.run([sys.executable, "-c", head + code], cwd=cwd, env=env, capture_output=True,
                                           text=True)
    assert run("import libdravikcore_avx2", ROOT).returncode == 0
    assert "No module named 'libdravikcore_avx2'" in run("import libdravikcore_avx2", tmp_path).stderr
    # A Python without numpy (None in sys.modules makes its import fail) cannot load the module.
    assert "numpy.core.multiarray failed to import" in run("sys.modules['numpy'] = None; import libdravikcore_avx2",
                                                            ROOT).stderr


# ---------------------------------------------------------------- n_threads 0 by family

_THREADS_CHILD = r"""
import os, sys, numpy as np
sys.path.insert(0, sys.argv[1])
import libdravikcore as dv
E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
tasks = lambda: len(os.listdir("/proc/self/task"))
rng = np.random.default_rng(0)
n, d = 2000, 20
X = rng.normal(size=(n, d)).astype(np.float32)
y = (X @ rng.normal(size=d) + rng.normal(size=n) > 0).astype(np.float32)
start = tasks()
cap = dv.model_allocate()
dv.rfc_fit("classification", 4, "gini", 3, 1, 0, 1, 0, 0, 0, 0, 64, 0, E32, 0, n, d, 2, E64, E32, X.ravel(), y, EF, cap)
dv.booster_fit({"num_threads": 0, "num_round": 3}, {}, {}, {}, n, d, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF,
               EF, EF, 2, E32, 1, dv.model_allocate())
dv.rfc_predict(n, d, 0, E64, E32, X.ravel(), 1, 2, 0, cap)
forest_team = tasks() - start + 1
dv.lr_predict_proba(n, d, E64, E32, X.ravel(), np.ones((1, d + 1)), b"", 0, d + 1, 2, 1, 0, 1, 1.0)
linear_team = tasks() - start + 1
lr = lambda t: dv.lr_fit(5, 1.0, 0.0, 0, 0, 0, t, 0, n, d, n * d, E64, E32, X.ravel(), y, 0, 0, 0, E32, b"", 0, "l2",
                         1e-12, 0, 0, 0.1, 10, 1.0, 1.0, 0, 1, 1.0, "")[0]
models = {t: lr(t) for t in (0, 1, 2, os.cpu_count())}
print(forest_team, linear_team, int(np.array_equal(models[0], models[os.cpu_count()])),
      int(np.array_equal(models[0], models[2])), int(np.array_equal(models[1], models[2])))
"""


def test_n_threads_0_by_family(core):
    import subprocess
    import sys

    from conftest import BUILD_DIR
    doc_says("`n_threads` 0 means, for the linear fits and their predict methods (`lr_`, `svm_`, `linear_`), every "
             "hardware thread of the machine, whatever CPUs the process may run on",
             "For `rbf_transform`, trees, forests and boosters (fit, predict, apply; `booster_fit`'s \"num_threads\") "
             "it means the CPUs the process may run on", "A linear fit's model depends on its thread count",
             "Trees, forests and boosters give the same model for every thread count.")
    if len(os.sched_getaffinity(0)) < 2 or os.cpu_count() < 3:
        pytest.skip("needs more CPUs than the two the process is pinned to")
    # Pinned to two CPUs: OpenMP teams of forests and boosters have two threads, the linear
    # predictor's every CPU of the machine, and a linear fit with 0 is the fit with that many.
    out = subprocess.run([sys.executable, "-c", _THREADS_CHILD, BUILD_DIR], capture_output=True, text=True, check=True)
    forest_team, linear_team, same_as_all, same_as_two, one_as_two = map(int, out.stdout.split())
    assert (forest_team, linear_team) == (2, os.cpu_count())
    assert same_as_all and not same_as_two and not one_as_two
    # Forests and boosters, exact and histogram trees, do not depend on the thread count.
    y = (X2[:, 0] > 0).astype(np.float32)
    for hist in (0, 1):
        models = []
        for threads in (1, 3):
            forest, booster = core.model_allocate(), core.model_allocate()
            core.rfc_fit("classification", 8, "gini", 4, 1, 2, 1, threads, 3, 0, hist, 16, 0, E32, 0, N2, F2, 2, E64,
                         E32, X2.ravel(), y, EF, forest)
            core.booster_fit({"num_threads": threads, "num_round": 20}, {"use_histograms": bool(hist),
                             "subsample": 0.7, "colsample_bytree": 0.5}, {}, {}, N2, F2, E64, E32, X2.ravel(), X2[:, 1].copy(),
                             0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, booster)
            models.append([core.model_get(c)[0].tobytes() for c in (forest, booster)])
        assert models[0] == models[1]


# ---------------------------------------------------------------- poisson: what the steps bound

def correlated_counts(n, seed=0):
    """Two strongly correlated features whose counts grow with their difference, and rows
    outside the training rows: the first feature above 0, the second below."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n)
    X = np.column_stack([z + 0.1 * rng.normal(size=n), z + 0.1 * rng.normal(size=n)]).astype(np.float32)
    y = rng.poisson(0.3 * np.exp(5 * (X[:, 0] - X[:, 1]))).astype(np.float32)
    a = np.abs(rng.uniform(0, 3, size=(300, 2)))
    return X, y, np.column_stack([a[:, 0], -a[:, 1]]).astype(np.float32)


def test_poisson_predictions_are_bounded_by_the_steps(core):
    import lightgbm
    import xgboost
    doc_says("a \"poisson\" booster of R rounds has a margin within R x learning_rate x max_delta_step of "
             "ln(base_score)", "XGBoost and LightGBM bound each Poisson step as we do and their sum no more",
             section="booster_fit")
    X, y, far = correlated_counts(1000)
    n, base, R = len(X), float(y.mean()), 300
    wild = np.random.default_rng(1).normal(scale=1e3, size=(300, 2)).astype(np.float32)
    for lr, trees in ((0.1, {}), (0.5, {"select_probability": 0.3, "max_delta_step": 0.2})):
        cap = core.model_allocate()
        core.booster_fit({"objective": "poisson", "base_score": base, "num_round": R, "learning_rate": lr},
                         trees, {}, {"n_components": 20} if trees else {}, n, 2, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF,
                         2, E32, 1, cap)
        mds = trees.get("max_delta_step", 0.7)
        leaves = core.booster_apply(len(far), 2, far.ravel(), 1, cap)[1]
        assert np.abs(leaves).max() <= np.float32(mds)
        pred = {name: core.booster_predict(len(A), 2, 1, E64, E32, A.ravel(), 0, 2, 0, cap)[0]
                for name, A in (("train", X), ("far", far), ("wild", wild))}
        for p in pred.values():  # kernel-ridge rounds included, on rows of any size
            assert np.abs(np.log(p) - np.log(base)).max() <= R * lr * mds * (1 + 1e-6)
        if not trees:
            assert pred["far"].max() > 5 * pred["train"].max()
    # The peers, trained alike on the same rows, extrapolate the same way.
    bst = xgboost.train({"objective": "count:poisson", "eta": 0.1, "max_depth": 6, "nthread": 1, "base_score": base},
                        xgboost.DMatrix(X, label=y), R)
    gbm = lightgbm.train({"objective": "poisson", "learning_rate": 0.1, "max_depth": 6, "num_leaves": 63,
                          "num_threads": 1, "verbose": -1}, lightgbm.Dataset(X, y), R)
    for train, outside in ((bst.predict(xgboost.DMatrix(X)), bst.predict(xgboost.DMatrix(far))),
                           (gbm.predict(X), gbm.predict(far))):
        assert outside.max() > 5 * train.max()


def test_poisson_needs_a_base_score(core, raises):
    doc_says("A \"poisson\" booster needs a \"base_score\" above 0, its starting mean: the default 0.0 is refused with "
             "`DravikLibrary.Error` \"For poisson regression the base score must be strictly positive\". Give the "
             "training labels' mean", "(with the default \"learning_rate\" 0.1 and \"max_delta_step\" 0.7, from a "
             "\"base_score\" of 1: fewer than 10,140 rounds; from a mean of 100, fewer than 10,074)",
             section="booster_fit")
    X, y, _ = correlated_counts(300)
    fit = lambda general: core.booster_fit(dict(objective="poisson", num_round=20, **general), {}, {}, {}, len(X), 2,
                                           E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1,
                                           core.model_allocate())
    for general in ({}, {"base_score": 0.0}, {"base_score": -1.0}):
        with raises("Error", match="^For poisson regression the base score must be strictly positive"):
            fit(general)
    fit({"base_score": float(y.mean())})
    # The rounds bound: the largest R with ln(base_score) + R x 0.1 x 0.7 below ln of the largest double.
    for base, rounds in ((1.0, 10140), (100.0, 10074)):
        assert np.log(base) + (rounds - 1) * np.float64(0.1) * 0.7 < np.log(np.finfo(np.float64).max)
        assert np.log(base) + rounds * np.float64(0.1) * 0.7 > np.log(np.finfo(np.float64).max)


# ---------------------------------------------------------------- quantile: what it estimates

def quantile_fit(core, X, y, alpha, rounds, val=None):
    general = {"objective": "quantile", "num_round": rounds, "min_max_depth": 4, "max_max_depth": 4}
    v = (0, 0, E64, E32, EF, EF) if val is None else (len(val[0]), X.shape[1], E64, E32, val[0].ravel(), val[1])
    if val is not None:
        general["early_stopping_rounds"] = 20
    cap = core.model_allocate()
    core.booster_fit(general, {"alpha": alpha}, {}, {}, len(X), X.shape[1], E64, E32, X.ravel(), y, *v, EF, EF, 2,
                     E32, 1, cap)
    return lambda A: core.booster_predict(len(A), X.shape[1], 1, E64, E32, A.ravel(), 0, 2, 0, cap)[0]


def test_quantile_estimates_and_how_to_get_the_quantile(core):
    import lightgbm
    doc_says("the value that minimises the smooth loss, which is the alpha-quantile only where the labels lie far "
             "from it against 1/alpha and 1/(1 - alpha)", "To get the quantile, multiply the labels (validation labels "
             "too) by a factor", "With trees, more rounds fit the training labels ever closer",
             "Stop early on a validation set instead", section="booster_fit")
    rng = np.random.default_rng(0)
    noise = lambda k: rng.normal(size=k).astype(np.float32)  # noqa: E731
    # Unit-spread labels on a constant feature: the loss's minimiser lies beyond the quantile;
    # labels x100 give it, as LightGBM does.
    X1, y1 = np.ones((2000, 1), np.float32), noise(2000)
    for alpha in (0.05, 0.95):
        plain = np.mean(y1 < quantile_fit(core, X1, y1, alpha, 100)(X1[:1]))
        scaled = np.mean(y1 < quantile_fit(core, X1, y1 * 100, alpha, 100)(X1[:1]) / 100)
        gbm = lightgbm.train({"objective": "quantile", "alpha": alpha, "verbose": -1, "num_threads": 1},
                             lightgbm.Dataset(X1, y1), 100)
        peer = np.mean(y1 < gbm.predict(X1[:1]))
        assert abs(plain - alpha) > 0.02 and abs(scaled - alpha) < 0.01 and abs(scaled - peer) < 0.005
    # With trees, 1000 rounds drift towards one half; early stopping keeps the share as near alpha
    # as LightGBM's after the same 1000 rounds.
    make = lambda k: rng.uniform(0, 10, size=(k, 2)).astype(np.float32)  # noqa: E731
    signal = lambda X: (np.sin(X[:, 0]) * 3 + X[:, 1]).astype(np.float32)  # noqa: E731
    X, Xv, Xt = make(3000), make(1000), make(5000)
    y, yv, yt = signal(X) + noise(3000), signal(Xv) + noise(1000), signal(Xt) + noise(5000)
    cover = lambda p: np.mean(yt < p(Xt))  # noqa: E731
    assert cover(quantile_fit(core, X, y, 0.05, 1000)) > 0.2
    scaled = quantile_fit(core, X, y * 100, 0.05, 1000, (Xv, yv * 100))
    gbm = lightgbm.train({"objective": "quantile", "alpha": 0.05, "max_depth": 4, "num_leaves": 16, "verbose": -1,
                          "num_threads": 1}, lightgbm.Dataset(X, y), 1000)
    assert abs(cover(lambda A: scaled(A) / 100) - 0.05) <= abs(cover(gbm.predict) - 0.05) + 0.01


# ---------------------------------------------------------------- rbf_fit's weights, export labels, import messages

def test_rbf_fit_weight_layout_is_sklearns(core):
    from sklearn.kernel_approximation import RBFSampler
    doc_says("`weights.reshape(num_ft, n_components)` is scikit-learn's `RBFSampler.random_weights_`",
             section="rbf_fit")
    n, d, k, gamma = 40, 3, 7, 0.5
    weights, offsets, count = core.rbf_fit(gamma, k, 3, d)
    ours = core.rbf_transform(n, d, X2[:n, :d].ravel(), weights, count, offsets, 1, gamma, k, 3).reshape(k, n).T
    sk = RBFSampler(gamma=gamma, n_components=k).fit(X2[:n, :d])
    sk.random_weights_, sk.random_offset_ = weights.reshape(d, k).astype(np.float64), offsets.astype(np.float64)
    np.testing.assert_allclose(sk.transform(X2[:n, :d]), ours, atol=1e-6)


def test_class_labels_and_multi_class_imports(core, raises, tmp_path):
    doc_says("up to two `class_labels` are accepted and not used (the document is the same as with none)",
             section="rfc_export")
    doc_says("with `task` \"classification\" it is refused with \"ModelImport does not currently support multiclass "
             "classification.\", otherwise with \"Model file represents a classification model, but requested task is "
             "regression.\"", "(note the plural \"op_types\" under \"features\" alone)", section="generic_import")
    # A regression forest's document is the same with no, one or two class labels.
    forest, path = core.model_allocate(), str(tmp_path / "r.pmml")
    core.rfc_fit("regression", 3, "mse", 3, 1, 0, 1, 1, 0, 0, 0, 64, 0, E32, 0, N2, F2, 2, E64, E32, X2.ravel(),
                 X2[:, 0].copy(), EF, forest)
    docs = set()
    for labels in ([], [5.0], [0.0, 1.0]):
        core.rfc_export(path, "pmml", 0, np.array(labels), "v", forest)
        docs.add(pmml_body(path))
    assert len(docs) == 1
    # A three-class booster's document: booster_import and generic_import read it, rfc_import does not.
    booster, path = core.model_allocate(), str(tmp_path / "mc.pmml")
    core.booster_fit({"objective": "softmax", "num_round": 2}, {}, {}, {}, N2, F2, E64, E32, X2.ravel(),
                     (X2[:, 0] > 0) + (X2[:, 1] > 0).astype(np.float32), 0, 0, E64, E32, EF, EF, EF, EF, 3, E32, 1,
                     booster)
    core.booster_export(path, "pmml", 0, np.arange(3.0), "v", booster)
    assert core.booster_import(path, "pmml", core.model_allocate())[1] == 3
    for task, message in (("classification", "ModelImport does not currently support multiclass classification."),
                          ("regression", "Model file represents a classification model, but requested task is "
                                         "regression.")):
        with raises("Error", match="^" + re.escape(message) + "$"):
            core.rfc_import(path, "pmml", task, core.model_allocate())
    # The description of a two-class forest, as the reference gives it.
    forest, path = core.model_allocate(), str(tmp_path / "c.pmml")
    core.rfc_fit("classification", 3, "gini", 3, 1, 0, 1, 1, 0, 0, 0, 64, 0, E32, 0, N2, 3, 2, E64, E32,
                 np.ascontiguousarray(X2[:, :3]).ravel(), Y01, EF, forest)
    core.rfc_export(path, "pmml", 0, np.array([0.0, 1.0]), "v", forest)
    used, description = core.generic_import(path, "pmml", 0, core.model_allocate())[4:]
    assert used.tolist() == [0, 1] and description == {  # the trees split on x1 and x2 only
        "features": {"name": ["x1", "x2"], "data_type": ["float"] * 2, "op_types": ["continuous"] * 2},
        "target_field": {"name": ["y"], "data_type": ["float"], "op_type": ["categorical"]},
        "output_field": {"name": ["probability(0)", "probability(1)"], "data_type": ["double"] * 2,
                         "op_type": ["continuous"] * 2}}


def test_readme_argument_list_counts_the_arguments(core):
    readme = open(os.path.join(ROOT, "README.md")).read()
    listing = re.search(r"# (\d+) positional arguments: (.*?)\n    # single model 0", readme, re.S)
    items = " ".join(line.strip().lstrip("#") for line in listing.group(2).splitlines()).split(",")
    count = sum(int(m.group(1)) if (m := re.search(r"\((\d+)\)", item)) else 1 for item in items)
    assert int(listing.group(1)) == count == positional_count(core.lr_fit)


# ---------------------------------------------------------------- PMML documents the import reads, by field names

def pmml_field_cases():
    """(message the reference gives, document) per refusal of its field-name table."""
    from test_pmml_documents import CLS_Y, FOREST_CLASSIFIER, PROBA, REG_Y, doc, mining, seg, tree, tree_model
    reg = doc(mining("sum", [seg(tree(1, 2))]))
    forest = doc(mining("average", [seg(tree_model(
        '<Node score="0">\n<True/>\n<ScoreDistribution value="0" recordCount="9"/>\n'
        '<ScoreDistribution value="1" recordCount="1"/>\n</Node>\n', function="classification", fields=("x1",)))],
        "classification", FOREST_CLASSIFIER, head=PROBA), CLS_Y)
    return [
        ("undefined feature used at line", reg.replace(REG_Y, "").replace("</DataDictionary>", REG_Y + "</DataDictionary>")),
        ("no features could be parsed (might be due to non-supported format)", reg.replace('"x2"', '"age"')),
        ("Cannot detect number of classes from the model file.", forest.replace('name="y"', 'name="label"')),
        ("non-supported optype categorical of input field y",
         forest.replace(CLS_Y, "").replace("</DataDictionary>", CLS_Y + "</DataDictionary>")),
    ], forest


def test_pmml_field_names_the_import_reads(core, raises, tmp_path):
    text = " ".join(open(DOC).read().split())
    assert "lists the target first, names the inputs x1, x2, ..." in text
    cases, forest = pmml_field_cases()
    path = tmp_path / "m.pmml"
    for message, document in cases:
        assert f'| "{message}' in open(DOC).read(), message
        path.write_text(document)
        with raises("Error", match="^" + re.escape(message)):
            core.generic_import(str(path), "pmml", 0, core.model_allocate())
    # The same forest, its target named y, reads.
    path.write_text(forest)
    assert core.generic_import(str(path), "pmml", 0, core.model_allocate())[:2] == ("classification", "forest")


def pmml_difference_cases():
    """(document, row, our value, JPMML's value) per difference the reference gives."""
    from test_pmml_documents import doc, mining, seg, split, tree_model

    def one_leaf(score):
        return tree_model(f'<Node score="{score}">\n<True/>\n</Node>\n')

    le_zero = tree_model('<Node score="2">\n<True/>\n' + split(1, op="lessOrEqual", t="0") + '</Node>\n')
    return [(doc(mining("sum", [seg(one_leaf(1000000)), seg(one_leaf(-999999.9))])), [0.25, 0], 0.125, 0.1),
            (doc(mining("sum", [seg(one_leaf(0.1))])), [0.25, 0], 0.10000000149011612, 0.1),
            (doc(mining("sum", [seg(one_leaf(16777216)), seg(one_leaf(1)), seg(one_leaf(1))])), [0.25, 0],
             16777218, 16777218),
            (doc(mining("sum", [seg(one_leaf(16777216)), seg(one_leaf(1)), seg(one_leaf(-16777216))])).replace(
                "<MiningModel ", '<MiningModel x-mathContext="float" '), [0.25, 0], 1, 0),
            (doc(mining("sum", [seg(le_zero)])), [1e-40, 0], 1, 2),
            (doc(mining("sum", [seg(le_zero)])), [np.finfo(np.float32).tiny, 0], 2, 2)]


def test_pmml_scores_single_precision_leaves_and_flushed_inputs(core, tmp_path):
    doc_says("A booster of two one-leaf trees with scores 1000000 and -999999.9 predicts 0.125",
             "a score of 0.1 alone predicts 0.10000000149011612", "16777216 + 1 + 1 = 16777218",
             "16777216 + 1 - 16777216 gives 1 in ours and 0 in JPMML",
             "Inputs below the smallest normal float32 (1.17549435e-38 in magnitude) are compared as 0",
             "a tree that takes score 1 where x1 `lessOrEqual` 0 and 2 elsewhere predicts 1 for x1 = 1e-40 where "
             "JPMML gives 2", heading="## Model file formats")
    from test_model_exchange import bst_predict
    path = tmp_path / "m.pmml"
    for text, row, ours, _ in pmml_difference_cases():
        path.write_text(text)
        cap = core.model_allocate()
        core.booster_import(str(path), "pmml", cap)
        assert bst_predict(core, cap, np.array([row], np.float32)).tolist() == [ours], (row, ours)


def test_pmml_differences_are_jpmmls(jpmml, tmp_path):
    path = tmp_path / "m.pmml"
    for text, row, _, want in pmml_difference_cases():
        path.write_text(text)
        ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
        got = ev.evaluate({"x1": float(np.float32(row[0])), "x2": float(row[1])})["y"]
        assert abs(got - want) <= 1e-9 * abs(want), (row, got, want)


@pytest.mark.parametrize("case", ["classification_tree_alone_of_three_classes", "regression_model_alone",
                                  "integer_target_of_other_values", "chain_without_target_field",
                                  "text_after_the_root", "data_field_declared_twice"])
def test_pmml_refusals_the_reference_names(core, raises, tmp_path, case):
    from test_pmml_documents import REFUSED
    text, message, _ = REFUSED[case]
    doc_says(message, heading="## Model file formats")
    path = tmp_path / "m.pmml"
    path.write_text(text)
    with raises("Error", match="^" + re.escape(message) + " (?:in|at) line "):
        core.generic_import(str(path), "pmml", 0, core.model_allocate())


def test_exported_field_names(core, tmp_path):
    """Inputs x1 ... xd, target y, a classifier's outputs probability(k)."""
    assert "name the inputs x1 ... xd" in " ".join(open(DOC).read().split())
    rs = np.random.RandomState(0)
    X = rs.rand(300, 4).astype(np.float32)
    y = (X[:, 2] > 0.5).astype(np.float32)
    from test_model_exchange import bst_fit
    cap = bst_fit(core, X, y, "logloss", k=2, rounds=3, lr=0.3, base=0.0)
    out = tmp_path / "e.pmml"
    core.booster_export(str(out), "pmml", 0, np.array([0.0, 1.0]), "1", cap)
    doc = out.read_text()
    fields = re.findall(r'<DataField name="([^"]*)"', doc)
    assert fields[0] == "y" and fields[1:] == [f"x{i + 1}" for i in range(len(fields) - 1)]
    assert 1 <= len(fields) - 1 <= X.shape[1]
    finals = set(re.findall(r'<OutputField name="([^"]*)"', doc)) - {"resValue"}
    assert finals == {"probability(0)", "probability(1)"}
    # More classes: one margin field per class label.
    doc_says("with more than two classes one per class label k, resValue(k): resValue(0) ... resValue(K-1) for "
             "labels 0 ... K-1")
    y3 = np.floor(X[:, 2] * 3).astype(np.float32)
    cap = bst_fit(core, X, y3, "softmax", k=3, rounds=3, lr=0.3, base=0.0)
    for labels in ([0.0, 1.0, 2.0], [5.0, 6.0, 7.5]):
        core.booster_export(str(out), "pmml", 0, np.array(labels), "1", cap)
        names = set(re.findall(r'<OutputField name="([^"]*)"', out.read_text()))
        assert names == {f"{kind}({k:g})" for k in labels for kind in ("probability", "resValue")}, names


# ---------------------------------------------------------------- graph features: export, windows, vertex columns


def test_an_export_imported_continues_the_original(core):
    doc_says("measured from the newest timestamp held then; when \"max_no_edges\" takes the newest edge (a late "
             "edge arrived after it), from the newest edge that stays", section="gf_transform")
    doc_says("`gf_import_graph` of the whole array into a handle set with the same parameters continues the "
             "stream as the original does: the same vertex numbers, the same edges held and counted in the running "
             "moments, the same windows and pattern counts", section="gf_export_graph")
    doc_says("Arrays without vertex rows (those of earlier releases too) import as before, numbering the vertices "
             "as the rows meet them.", section="gf_export_graph")
    assert run_examples(sections()["gf_export_graph"], dravik=core) == 8


def test_edges_a_re_sort_brings_to_the_front_stay_a_call_the_import_drops(core):
    doc_says("when more than half of the edges held are late (and more than a tenth of \"max_no_edges\", or "
             "10,000, are held), the graph re-sorts them by time at the end of a call, and edges older than "
             "\"time_window\" that the sort brings to the front stay until the next call ends; an import drops "
             "them at once.", section="gf_export_graph")
    params = {"time_window": 10, "max_no_edges": 3, "vertex_stats": 1, "vertex_stats_cols": [3],
              "vertex_stats_feats": [1], "vertex_stats_tw": 10, "num_threads": 1}

    def handle(rows=None):
        h = core.gf_allocate()
        core.gf_set_params(h, params)
        if rows is not None:
            core.gf_import_graph(h, rows)
        return h

    def held(h):
        out = np.zeros(core.gf_get_output_array_dims(h))
        core.gf_export_graph(h, out)
        return out[:, 3].tolist()

    def out_degree(h, row):
        out = np.zeros((1, 4 + core.gf_get_num_engineered_features(h)))
        core.gf_transform(h, np.array([row], np.float64), out)
        return out[0, 4]

    h = handle()
    out_degree(h, [1, 7, 8, 100])
    core.gf_partial_fit(h, np.array([[2, 7, 8, 60], [3, 7, 8, 70]], np.float64))  # two of three late
    assert held(h) == [60, 70, 100]                     # sorted; 60 and 70 are older than the window
    saved = np.zeros(core.gf_get_output_array_dims(h))
    core.gf_export_graph(h, saved)
    copy = handle(saved)
    assert held(copy) == [100]
    assert (out_degree(h, [4, 7, 8, 101]), out_degree(copy, [4, 7, 8, 101])) == (4, 2)
    assert held(h) == held(copy) == [100, 101]


def test_vertex_columns_1_and_2_read_ids_and_internal_numbers(core):
    doc_says("Columns 1 and 2 are read in two ways: average, sum, variance, skewness and kurtosis take the vertex "
             "ids as given, minimum, maximum and median the graph's internal vertex numbers (0, 1, 2, ... in the "
             "order the graph first met the vertices; within a call the rows in timestamp order, the source before "
             "the target).", section="gf_set_params")
    assert run_examples(sections()["gf_set_params"], dravik=core) == 1
    # Target 30 is met third (after 500 -> 40 at time 5), 40 second: internal numbers 2 and 1.
    h = core.gf_allocate()
    core.gf_set_params(h, {"time_window": 60, "vertex_stats": 1, "vertex_stats_cols": [2], "num_threads": 1,
                           "vertex_stats_feats": [3, 4, 5, 6, 7], "vertex_stats_tw": 60})
    rows = np.array([[1, 500, 30, 9], [2, 500, 40, 5]], np.float64)
    out = np.zeros((2, 4 + core.gf_get_num_engineered_features(h)))
    core.gf_transform(h, rows, out)
    # The source's out-edges, column 2: average and sum of 30 and 40, min, max and median of 2 and 1.
    assert out[0, 4:9].tolist() == [35, 70, 1, 2, 1.5]


# ---------------------------------------------------------------- gf_transform: windows, expiry, self loops, ties


def gf_pattern(name, tw, bins, **extra):
    p = {"time_window": 1000, name: 1, name + "_tw": tw, name + "_bins": bins}
    p.update({name + "_" + k: v for k, v in extra.items()})
    return p


# (extra keys, rows one per call, the last one 10 after the first; its
# columns with a window of 10, of 11)
WINDOW_ENDS = {
    "fan": ({}, [[0, 1, 2, 0], [1, 1, 3, 10]], [0, 0, 0, 0], [0, 0, 1, 0]),        # fan-in, fan-out
    "degree": ({}, [[0, 1, 2, 0], [1, 1, 2, 10]], [0, 0, 0, 0], [1, 0, 1, 0]),
    "scatter-gather": ({}, [[0, 1, 2, 0], [1, 1, 3, 5], [2, 3, 4, 5], [3, 2, 4, 10]], [1, 0], [1, 0]),
    "temp-cycle": ({}, [[0, 1, 2, 0], [1, 2, 1, 10]], [1, 0], [1, 0]),
    "lc-cycle": ({"len": 3}, [[0, 1, 2, 0], [1, 2, 1, 10]], [1, 0], [1, 0]),
}


@pytest.mark.parametrize("name", WINDOW_ENDS)
def test_pattern_windows_at_their_ends(core, name):
    doc_says("fan and degree count the edges in (t - tw, t], the edge exactly tw earlier left out; scatter-gather "
             "and both cycle patterns take [t - tw, t], the edge exactly tw earlier included", section="gf_transform")
    extra, rows, at_10, at_11 = WINDOW_ENDS[name]
    for tw, want in ((10, at_10), (11, at_11), (9, [0] * len(at_10))):
        got = gf_run(core, gf_pattern(name, tw, [2, 3], **extra), [[r] for r in rows])[-1, 4:]
        assert got.tolist() == want, tw


def test_edges_leave_first_in_first_out_and_late_rows_complete_no_cycle(core):
    doc_says("with \"time_window\" 1 and a fan window of 13, the calls [0 -> 1 at 3], [1 -> 3 at 0], [2 -> 3 at 6] "
             "give the last row a fan-in of 2 (1 -> 3 is still held behind 0 -> 1), while the first two rows in one "
             "call (taken in timestamp order, 1 -> 3 first, which leaves at the end of that call) give it none",
             "a late row, whose cycle holds a later edge from an earlier call, completes no cycle count",
             section="gf_transform")
    fan = {"time_window": 1, "fan": 1, "fan_tw": 13, "fan_bins": [2]}    # fan-in, fan-out
    rows = [[0, 0, 1, 3], [1, 1, 3, 0], [2, 2, 3, 6]]
    assert gf_run(core, fan, [[r] for r in rows])[-1, 4:].tolist() == [1, 0]
    assert gf_run(core, fan, [rows[:2], rows[2:]])[-1, 4:].tolist() == [0, 0]
    cycles = {**gf_pattern("temp-cycle", 10, [2]), **gf_pattern("lc-cycle", 10, [2], len=2)}
    assert gf_run(core, cycles, [[[0, 1, 2, 3]], [[1, 2, 1, 5]]])[-1, 4:].tolist() == [1, 1]
    assert gf_run(core, cycles, [[[0, 1, 2, 5]], [[1, 2, 1, 3]]])[-1, 4:].tolist() == [0, 0]
    assert gf_run(core, cycles, [[[0, 1, 2, 5], [1, 2, 1, 3]]])[:, 4:].tolist() == [[1, 1], [1, 1]]


def test_fractional_timestamps_and_ids_are_read_truncated(core):
    doc_says("Ids and timestamps are read truncated toward zero, so a timestamp of 5.5 is second 5 and -0.5 "
             "second 0", heading="## Graph features")
    params = {**gf_pattern("fan", 5, [2]), **gf_pattern("lc-cycle", 5, [2], len=2)}
    whole = [[[0, 1, 2, 0]], [[1, 1, 3, 5]], [[2, 2, 1, 4]], [[3, 5, 6, 0]], [[4, 6, 5, 4]]]
    frac = [[[0.9, 1, 2, 0.0]], [[1.5, 1.2, 3, 5.5]], [[2.99, 2, 1.7, 4.9]], [[3, 5, 6, -0.5]], [[4, 6, 5, 4.9]]]
    got, want = gf_run(core, params, frac)[:, 4:], gf_run(core, params, whole)[:, 4:]
    assert got.tolist() == want.tolist() and want.any()


def test_which_rows_a_cycle_of_tied_edges_credits_follows_the_vertex_numbering(core):
    doc_says("the rows 1 -> 2 and 2 -> 1 at second 4 and again at second 5 in one call read [2, 2, 1, 2] when the "
             "graph met vertex 1 first and [2, 2, 2, 1] when it met vertex 2 first", section="gf_transform")
    lc = gf_pattern("lc-cycle", 10, [2], len=2)
    call = [[10, 1, 2, 4], [11, 2, 1, 4], [12, 1, 2, 5], [13, 2, 1, 5]]
    assert gf_run(core, lc, [call])[:, 4].tolist() == [2, 2, 1, 2]
    assert gf_run(core, lc, [[[0, 2, 7, 0]], call])[1:, 4].tolist() == [2, 2, 2, 1]


def test_a_self_loop_row_credits_the_other_rows_of_its_call(core):
    doc_says("rows 1 -> 2, 1 -> 3 and 1 -> 1 in one second and one call give each of the first two rows 3 counts "
             "in the fan-out and out-degree bins of size 2, against 2 without the self loop",
             "the scatter-gathers from its vertex to a vertex it sends to directly, or to it from a vertex that sends "
             "to it directly. With one row per call a self loop changes no pattern count", section="gf_transform")
    fd = {**gf_pattern("fan", 10, [2]), **gf_pattern("degree", 10, [2])}     # fan-in, fan-out, deg-in, deg-out
    rows = [[0, 1, 2, 1], [1, 1, 3, 1]]
    assert gf_run(core, fd, [rows])[:, 4:].tolist() == [[0, 2, 0, 2]] * 2
    assert gf_run(core, fd, [rows + [[2, 1, 1, 1]]])[:, 4:].tolist() == [[0, 3, 0, 3]] * 2 + [[0, 0, 0, 0]]
    # 1 -> {2, 3} -> 4 beside 1 -> 4, with a self loop at 1 or at 4
    sg = gf_pattern("scatter-gather", 10, [2, 3])
    rows = [[0, 1, 2, 0], [1, 1, 3, 0], [2, 2, 4, 1], [3, 3, 4, 1], [4, 1, 4, 1]]
    assert gf_run(core, sg, [rows])[:, 4].tolist() == [2, 2, 2, 2, 0]
    for loop in (1, 4):
        assert gf_run(core, sg, [rows + [[5, loop, loop, 1]]])[:, 4].tolist() == [3, 3, 3, 3, 0, 0]
        # one row per call: the same as without the self loop
        alone = gf_run(core, {**sg, **fd}, [[r] for r in rows])[:, 4:]
        looped = gf_run(core, {**sg, **fd}, [[r] for r in rows[:3] + [[5, loop, loop, 1]] + rows[3:]])[:, 4:]
        assert np.delete(looped, 3, axis=0).tolist() == alone.tolist() and not looped[3].any()
