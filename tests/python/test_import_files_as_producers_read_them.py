"""Files that the producers read, or refuse, in a form of their own: a
LightGBM text model with CR LF line ends and an XGBoost JSON tree without
"default_left", checked against the real LightGBM and XGBoost."""
import json
import re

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
