"""Engine messages that quote bytes of the caller's files reach Python as the
module's Error, whatever those bytes are: bytes that are not UTF-8 come out
escaped, valid UTF-8 (the file's path here) as it is."""
import warnings

import numpy as np
import pytest

pytest.importorskip("skl2onnx")


def onnx_bytes(model, n_features):
    from skl2onnx import convert_sklearn
    from skl2onnx.common.data_types import FloatTensorType
    options = {id(model): {"zipmap": False}} if hasattr(model, "classes_") else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        onx = convert_sklearn(model, initial_types=[("x", FloatTensorType([None, n_features]))], options=options)
    return onx.SerializeToString()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """skl2onnx files with one attribute word's first byte replaced by 0xff."""
    from sklearn.ensemble import GradientBoostingClassifier, RandomForestRegressor
    rs = np.random.RandomState(0)
    X = rs.rand(120, 3).astype(np.float32)
    d = tmp_path_factory.mktemp("msg-ü")
    out = {}
    for name, model, word in [
        ("boosting", GradientBoostingClassifier(n_estimators=3, max_depth=2).fit(X, X[:, 0] > 0.5), b"LOGISTIC"),
        ("forest", RandomForestRegressor(n_estimators=3, max_depth=2, random_state=0).fit(X, X[:, 1]), b"NONE"),
    ]:
        raw = onnx_bytes(model, 3)
        assert raw.count(word) == 1
        path = d / f"{name}-ü.onnx"
        path.write_bytes(raw.replace(word, b"\xff" + word[1:]))
        out[name] = (str(path), "\\xff" + word[1:].decode())
    return out


CASES = [
    ("generic_import", "boosting", "non-supported post transform",
     lambda m, p: m.generic_import(p, "onnx", 0, m.model_allocate())),
    ("booster_import", "boosting", "non-supported post transform",
     lambda m, p: m.booster_import(p, "onnx", m.model_allocate())),
    ("rfc_import", "forest", "non-supported post transform",
     lambda m, p: m.rfc_import(p, "onnx", "regression", m.model_allocate())),
    ("generic_import", "forest", "non-supported post transform",
     lambda m, p: m.generic_import(p, "onnx", 0, m.model_allocate())),
]


@pytest.mark.parametrize("method, kind, prefix, call", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_undecodable_bytes_in_a_message_are_escaped(mod, raises, files, method, kind, prefix, call):
    path, escaped = files[kind]
    with raises("Error") as info:
        call(mod, path)
    assert str(info.value) == f"{prefix} {escaped} in {path}"


def test_tree_forest_and_booster_fits_name_the_first_non_finite_target(mod, raises):
    # As the linear fits name it: "label I is V", the first such row, for the
    # training targets and the booster's validation targets alike.
    from test_trees_hostile import X, Y, booster_fit, dtc_fit, objective_general, rfc_fit
    rng = np.random.default_rng(11)
    for case in range(6):
        i = int(rng.integers(0, Y.size - 1))
        bad = [np.nan, np.inf, -np.inf][case % 3]

        def spoilt(good):
            y = good.copy()
            y[i], y[-1] = bad, np.nan
            return y

        y = spoilt(Y)
        shown = {np.inf: "inf", -np.inf: "-inf"}.get(bad, "nan")
        want = rf"^The regression targets must be finite numbers; label {i} is {shown}\.$"
        for hist in (0, 1):
            with raises("Error", match=want):
                dtc_fit(mod, X, y, hist=hist)
            with raises("Error", match=want):
                rfc_fit(mod, X, y, hist=hist)
        for objective in ("mse", "quantile", "poisson"):
            g = objective_general(objective)
            good = np.abs(Y) if objective == "poisson" else Y
            yy = spoilt(good)
            with raises("Error", match=want):
                booster_fit(mod, X, yy, g)
            with raises("Error", match=want.replace("The regression", "The validation regression")):
                booster_fit(mod, X, good, g, Xv=X, yv=yy)
