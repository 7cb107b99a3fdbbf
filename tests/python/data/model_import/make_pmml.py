"""Writes the PMML files of the import tests with the real converter.

sklearn2pmml needs Java (17 works) and is not a test requirement, so its
files are kept in the repository; run this to remake them:

    .venv/bin/python -m pip install sklearn2pmml==0.133.1
    .venv/bin/python tests/python/data/model_import/make_pmml.py

For every model it stores the PMML file and, in expected.npz, the rows the
test feeds (random rows plus rows on, just below and just above every split
value of the file) with the producer's predictions for them. Where the
document defines a prediction for rows with missing values (XGBoost and
LightGBM send them along a direction of their own, which the converter
writes into the predicates' order, a CompoundPredicate or the Nodes'
defaultChild), the same rows with some values set to NaN go in as well, as
<name>_nan_rows / <name>_nan_pred; JPMML must score them as the producer.
The forests' documents declare no prediction for such rows
(missingValueStrategy="nullPrediction").
"""

import os
import re
import warnings

import lightgbm as lgb
import numpy as np
import pandas as pd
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


def with_nan(rows, rs, frac=0.3):
    """The rows again, each value NaN with probability frac (at least one per row)."""
    out = rows.copy()
    out[rs.rand(*out.shape) < frac] = np.nan
    out[np.arange(len(out)), rs.randint(out.shape[1], size=len(out))] = np.nan
    return out


def jpmml_scores(path, rows, kind):
    from jpmml_evaluator import make_evaluator
    ev = make_evaluator(path, backend="jpype").verify()
    out = ev.evaluateAll(pd.DataFrame(rows.astype(np.float64), columns=[f"x{i + 1}" for i in range(rows.shape[1])]))
    return np.asarray(out["probability(1)"] if kind == "proba" else out["y"], dtype=np.float64)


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
    # Trained on data with missing values: the producers choose a direction per split.
    # (Their own random state, so that the rows of the other files stay as they were.)
    rs_nan = np.random.RandomState(11)
    Xm = Xc.copy()
    Xm[rs_nan.rand(*Xm.shape) < 0.2] = np.nan

    # name: (model, X, y, kind, compact form, rows with NaN have a prediction)
    models = {
        "rf_reg": (RandomForestRegressor(n_estimators=4, max_depth=4, random_state=0), X, y, "reg", True, False),
        "rf_bin": (RandomForestClassifier(n_estimators=4, max_depth=4, random_state=0), X, yb, "proba", True, False),
        "xgb_reg": (xgb.XGBRegressor(n_estimators=4, max_depth=3), Xc, yc, "reg", True, True),
        "xgb_bin": (xgb.XGBClassifier(n_estimators=4, max_depth=3), Xc, ycb, "proba", True, True),
        "lgbm_reg": (lgb.LGBMRegressor(n_estimators=4, num_leaves=6, verbose=-1), Xc, yc, "reg", True, True),
        "xgb_nan_reg": (xgb.XGBRegressor(n_estimators=4, max_depth=3), Xm, yc, "reg", True, True),
        "xgb_nan_bin_dc": (xgb.XGBClassifier(n_estimators=4, max_depth=3), Xm, ycb, "proba", False, True),
        "lgbm_nan_bin": (lgb.LGBMClassifier(n_estimators=4, num_leaves=6, verbose=-1), Xm, ycb, "proba", True, True),
        "lgbm_nan_reg_dc": (lgb.LGBMRegressor(n_estimators=4, num_leaves=6, verbose=-1), Xm, yc, "reg", False, True),
    }
    expected = {}
    for name, (model, Xt, yt, kind, compact, nan_defined) in models.items():
        path = os.path.join(HERE, name + ".pmml")
        pipeline = PMMLPipeline([("model", model)]).fit(Xt, yt)
        if not compact:
            pipeline.configure(compact=False)  # binary splits whose Nodes name a defaultChild
        sklearn2pmml(pipeline, path)
        Xf = np.nan_to_num(Xt, nan=0.5)
        rows = np.vstack([Xf[:40], split_rows(open(path).read(), Xf, rs)])

        def predict(r):
            return np.asarray(model.predict_proba(r)[:, 1] if kind == "proba" else model.predict(r), np.float64)

        expected[name + "_rows"] = rows
        expected[name + "_pred"] = predict(rows)
        if nan_defined:
            nan_rows = with_nan(rows, rs_nan)
            want = predict(nan_rows)
            np.testing.assert_allclose(jpmml_scores(path, nan_rows, kind), want, rtol=1e-5, atol=1e-6)
            expected[name + "_nan_rows"] = nan_rows
            expected[name + "_nan_pred"] = want
    np.savez_compressed(os.path.join(HERE, "expected.npz"), **expected)


if __name__ == "__main__":
    main()
