"""Writes the PMML files of the import tests with the real converter.

sklearn2pmml needs Java (17 works) and is not a test requirement, so its
files are kept in the repository; run this to remake them:

    .venv/bin/python -m pip install sklearn2pmml==0.133.1
    .venv/bin/python tests/python/data/model_import/make_pmml.py

For every model it stores the PMML file and, in expected.npz, the rows the
test feeds (random rows plus rows on, just below and just above every split
value of the file) with the producer's predictions for them.
"""

import os
import re
import warnings

import lightgbm as lgb
import numpy as np
import xgboost as xgb
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn2pmml import PMMLPipeline, sklearn2pmml

HERE = os.path.dirname(os.path.abspath(__file__))
warnings.filterwarnings("ignore")


def split_rows(pmml_text, X, rs):
    """Rows on and around every split value of the document."""
    rows = []
    for field, value in re.findall(r'SimplePredicate field="x(\d+)" operator="\w+" value="([^"]+)"', pmml_text):
        v = np.float32(float(value))
        for x in (np.nextafter(v, np.float32(-np.inf)), v, np.nextafter(v, np.float32(np.inf))):
            r = X[rs.randint(len(X))].copy()
            r[int(field) - 1] = x
            rows.append(r)
    return np.array(rows, dtype=np.float32)


def main():
    rs = np.random.RandomState(7)
    # Values on a 1/16 grid: scikit-learn's split values (midpoints) are then
    # exact in float32, so the file and the producer agree on every row.
    X = (rs.randint(0, 64, size=(400, 5)) / 16.0).astype(np.float32)
    y = X[:, 0] + 2 * X[:, 1] - X[:, 3] + 0.1 * rs.randn(400)
    yb = (y > np.median(y)).astype(int)
    Xc = rs.rand(400, 5).astype(np.float32)
    yc = Xc[:, 0] + 2 * Xc[:, 1] - Xc[:, 3]
    ycb = (yc > np.median(yc)).astype(int)

    models = {
        "rf_reg": (RandomForestRegressor(n_estimators=4, max_depth=4, random_state=0), X, y, "reg"),
        "rf_bin": (RandomForestClassifier(n_estimators=4, max_depth=4, random_state=0), X, yb, "proba"),
        "xgb_reg": (xgb.XGBRegressor(n_estimators=4, max_depth=3), Xc, yc, "reg"),
        "xgb_bin": (xgb.XGBClassifier(n_estimators=4, max_depth=3), Xc, ycb, "proba"),
        "lgbm_reg": (lgb.LGBMRegressor(n_estimators=4, num_leaves=6, verbose=-1), Xc, yc, "reg"),
    }
    expected = {}
    for name, (model, Xt, yt, kind) in models.items():
        path = os.path.join(HERE, name + ".pmml")
        sklearn2pmml(PMMLPipeline([("model", model)]).fit(Xt, yt), path)
        rows = np.vstack([Xt[:40], split_rows(open(path).read(), Xt, rs)])
        pred = model.predict_proba(rows)[:, 1] if kind == "proba" else model.predict(rows)
        expected[name + "_rows"] = rows
        expected[name + "_pred"] = np.asarray(pred, dtype=np.float64)
    np.savez_compressed(os.path.join(HERE, "expected.npz"), **expected)


if __name__ == "__main__":
    main()
