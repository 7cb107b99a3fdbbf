"""What the "poisson" and "quantile" boosters predict, beside XGBoost and LightGBM.

poisson: on two strongly correlated features whose counts grow with their
difference, the largest prediction on the training rows and on 300 rows outside
them (first feature above 0, second below), and the bound that the steps put on
every row, ln(base_score) + rounds x learning_rate x max_delta_step.

quantile: the share of test labels below the prediction (coverage, which should
be alpha) and the RMSE to the true alpha-quantile, with N(0, 1) noise on a
constant feature and on sin(x0) * 3 + x1; ours plain, with labels scaled by 100
(predictions divided back), and scaled with early stopping on a validation set.

    .venv/bin/python bench/survey_booster_objectives.py [--case poisson|quantile] [--lib build/lib]
"""
import argparse
import importlib
import os
import sys
import warnings

import numpy as np

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)


def fit_predict(dv, general, trees, X, y, rows, val=None):
    n, d = X.shape
    cap = dv.model_allocate()
    v = (0, 0, E64, E32, EF, EF) if val is None else (len(val[0]), d, E64, E32, val[0].ravel(), val[1])
    dv.booster_fit(dict(num_threads=4, **general), trees, {}, {}, n, d, E64, E32, X.ravel(), y, *v, EF, EF, 2, E32, 1,
                   cap)
    return [dv.booster_predict(len(A), d, 4, E64, E32, np.ascontiguousarray(A).ravel(), 0, 2, 0, cap)[0] for A in rows]


def poisson(dv):
    import lightgbm as lgb
    import xgboost as xgb
    rng = np.random.default_rng(0)
    n = 2000
    z = rng.normal(size=n)
    X = np.column_stack([z + 0.1 * rng.normal(size=n), z + 0.1 * rng.normal(size=n)]).astype(np.float32)
    y = rng.poisson(0.3 * np.exp(5 * (X[:, 0] - X[:, 1]))).astype(np.float32)
    a = rng.uniform(-3, 3, size=(300, 2))
    far = np.column_stack([np.abs(a[:, 0]), -np.abs(a[:, 1])]).astype(np.float32)
    base = float(y.mean())
    print(f"poisson: {n} rows, labels 0..{y.max():.0f}, mean {base:.3f}; largest prediction on the training rows / "
          "on the 300 other rows")
    for rounds, lr, mds in [(100, 0.1, 0.7), (1500, 0.1, 0.7), (3000, 0.1, 0.7), (400, 1.0, 2.0)]:
        ours = fit_predict(dv, dict(objective="poisson", base_score=base, num_round=rounds, learning_rate=lr),
                           dict(max_delta_step=mds), X, y, [X, far])
        bst = xgb.train(dict(objective="count:poisson", eta=lr, max_delta_step=mds, max_depth=6, nthread=4,
                             base_score=base), xgb.DMatrix(X, label=y), rounds)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            lgbm = lgb.train(dict(objective="poisson", learning_rate=lr, poisson_max_delta_step=mds, num_threads=4,
                                  verbose=-1, max_depth=6, num_leaves=63), lgb.Dataset(X, y), rounds)
        cells = [f"{name} {tr.max():8.3g} / {fr.max():8.3g}" for name, (tr, fr) in
                 (("ours", ours), ("XGBoost", [bst.predict(xgb.DMatrix(A)) for A in (X, far)]),
                  ("LightGBM", [lgbm.predict(A) for A in (X, far)]))]
        bound = np.log10(base) + rounds * lr * mds / np.log(10)
        print(f"  {rounds:5d} rounds, learning rate {lr}, max_delta_step {mds}: " + "   ".join(cells)
              + f"   bound 1e{bound:.0f}")


def quantile(dv):
    import lightgbm as lgb
    from scipy.stats import norm
    rng = np.random.default_rng(0)
    d = 3

    def make(k, const):
        X = np.ones((k, d), np.float32) if const else rng.uniform(0, 10, size=(k, d)).astype(np.float32)
        f = np.sin(X[:, 0]) * 3 + X[:, 1]
        return X, f, (f + rng.normal(size=k)).astype(np.float32)

    for const in (True, False):
        X, _, y = make(5000, const)
        Xv, _, yv = make(2000, const)
        Xt, ft, yt = make(20000, const)
        print("quantile, " + ("a constant feature" if const else "sin(x0) * 3 + x1") + " + N(0, 1): coverage, RMSE to "
              "the true quantile (depth 4, learning rate 0.1)")
        for alpha in (0.05, 0.5, 0.95):
            q = ft + norm.ppf(alpha)
            for rounds in (100, 1000):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    lgbm = lgb.train(dict(objective="quantile", alpha=alpha, learning_rate=0.1, num_leaves=16,
                                          max_depth=4, verbose=-1, num_threads=4), lgb.Dataset(X, y), rounds)
                runs = [("LightGBM", lgbm.predict(Xt))]
                general = dict(objective="quantile", num_round=rounds, learning_rate=0.1, min_max_depth=4,
                               max_max_depth=4, early_stopping_rounds=20)
                for title, scale, val in (("ours", 1, None), ("ours, labels x100", 100, None),
                                          ("ours, x100, early stop", 100, (Xv, yv * 100))):
                    p = fit_predict(dv, general, dict(alpha=alpha), X, y * np.float32(scale), [Xt], val)[0] / scale
                    runs.append((title, p))
                cells = [f"{t} {np.mean(yt < p):.3f} {np.sqrt(np.mean((p - q) ** 2)):.3f}" for t, p in runs]
                print(f"  alpha {alpha:4} {rounds:5d} rounds: " + "   ".join(cells), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=["poisson", "quantile", "all"], default="all")
    ap.add_argument("--lib", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                  "build", "lib"))
    args = ap.parse_args()
    sys.path.insert(0, args.lib)
    dv = importlib.import_module("libdravikcore")
    if args.case in ("poisson", "all"):
        poisson(dv)
    if args.case in ("quantile", "all"):
        quantile(dv)


if __name__ == "__main__":
    main()
