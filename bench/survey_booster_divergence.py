"""Boosters that run away: learning rate 1 without an L2 penalty on separable
data, beside XGBoost and LightGBM with the same settings.

Seeded data sets of three well separated classes (scikit-learn's
make_classification, class_sep 3, 4 features, 600 to 2,500 rows), 51 rounds of
histogram trees of one depth (2, 3 or 4), learning rate 1, lambda 0: "softmax"
on the classes, "logloss" on class 0 against the rest, "cross_entropy" on soft
labels sigmoid(2 x0). For each fit, whether ours trains or refuses it ("The
booster diverged"), and for every library whether the fit ran away: its
margins beyond 1000 and its mean training loss above that of the constant start
(base score 0). XGBoost runs with min_child_weight 0 (ours has no such bound)
and with its default 1 (refused_xgb_sound: the fits ours refuses where XGBoost
with min_child_weight 0 does not run away); LightGBM with min_sum_hessian_in_leaf 0 and its default
1e-3 (min_data_in_leaf 1); a LightGBM fit that fails counts as run away. Then
ours again with lambda_l2 1 and with learning rate 0.3.

    .venv/bin/python bench/survey_booster_divergence.py [--cases 20] [--lib build/lib]
"""
import argparse
import importlib
import os
import sys
import warnings

import numpy as np

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)


def data(seed, name):
    from sklearn.datasets import make_classification
    rng = np.random.default_rng(seed)
    n = int(rng.integers(600, 2500))
    X, c = make_classification(n, 4, n_informative=3, n_redundant=0, n_classes=3, n_clusters_per_class=1,
                               class_sep=3.0, random_state=seed)
    X = X.astype(np.float32)
    y = {"softmax": c, "logloss": c == 0, "cross_entropy": 1 / (1 + np.exp(-2 * X[:, 0]))}[name]
    return X, y.astype(np.float32), 3 if name == "softmax" else 2


def loss(m, y, name):
    """Mean training loss of margins m (rows x classes or rows)."""
    if name == "softmax":
        top = m.max(1, keepdims=True)
        return float(np.mean(np.log(np.exp(m - top).sum(1)) + top[:, 0] - m[np.arange(len(y)), y.astype(int)]))
    m = m.reshape(-1)
    sp = lambda v: np.logaddexp(0.0, v)  # ln(1 + e^v)
    if name == "logloss":
        return float(np.mean(np.where(y > 0, sp(-m), sp(m))))
    return float(np.mean((1 - y) * sp(m) + y * sp(-m)))


def start_loss(y, name, k):
    return float(np.log(k)) if name == "softmax" else loss(np.zeros(len(y)), y, name)


def ours(dv, X, y, k, name, depth, lam=0.0, lr=1.0):
    n, d = X.shape
    cap = dv.model_allocate()
    general = dict(num_threads=2, num_round=51, objective=name, learning_rate=lr, min_max_depth=depth,
                   max_max_depth=depth)
    try:
        dv.booster_fit(general, dict(use_histograms=True, lambda_l2=lam), {}, {}, n, d, E64, E32, X.ravel(), y, 0, 0,
                       E64, E32, EF, EF, EF, EF, k, E32, 1, cap)
    except Exception as e:
        if "diverged" not in str(e):
            raise
        return None
    _, vals = dv.booster_apply(n, d, X.ravel(), 2, cap)
    m = lr * np.asarray(vals, np.float64).reshape(n, -1, k if k > 2 else 1).sum(1)
    return m if k > 2 else m[:, 0]


def runaway(m, y, name, k):
    return m is None or (np.abs(m).max() > 1000 and loss(m, y, name) > start_loss(y, name, k))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=20)
    ap.add_argument("--lib", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                  "build", "lib"))
    a = ap.parse_args()
    sys.path.insert(0, a.lib)
    dv = importlib.import_module("libdravikcore_avx2")
    import lightgbm as lgb
    import xgboost as xgb
    warnings.simplefilter("ignore")
    print("fits run away (margins beyond 1000, training loss above the start's) of", a.cases, "per row")
    for name in ("softmax", "logloss", "cross_entropy"):
        for depth in (2, 3, 4):
            count = dict(ours_refused=0, ours_far=0, xgb_mcw0=0, refused_xgb_sound=0, xgb_mcw1=0, lgb_msh0=0,
                         lgb_default=0, ours_lambda1=0, ours_lr03=0)
            for seed in range(a.cases):
                X, y, k = data(seed, name)
                m = ours(dv, X, y, k, name, depth)
                count["ours_refused"] += m is None
                count["ours_far"] += m is not None and bool(np.abs(m).max() > 1000)
                count["ours_lambda1"] += runaway(ours(dv, X, y, k, name, depth, lam=1.0), y, name, k)
                count["ours_lr03"] += runaway(ours(dv, X, y, k, name, depth, lr=0.3), y, name, k)
                xobj = {"softmax": "multi:softprob", "logloss": "binary:logistic", "cross_entropy": "reg:logistic"}
                for key, mcw in (("xgb_mcw0", 0), ("xgb_mcw1", 1)):
                    p = dict(objective=xobj[name], tree_method="hist", max_depth=depth, eta=1.0, reg_lambda=0.0,
                             min_child_weight=mcw, max_bin=64, base_score=0.5 if k == 2 else 0.0, nthread=2)
                    if k > 2:
                        p["num_class"] = k
                    bst = xgb.train(p, xgb.DMatrix(X, label=y), 51)
                    away = runaway(bst.predict(xgb.DMatrix(X), output_margin=True), y, name, k)
                    count[key] += away
                    count["refused_xgb_sound"] += key == "xgb_mcw0" and m is None and not away
                lobj = {"softmax": "multiclass", "logloss": "binary", "cross_entropy": "cross_entropy"}
                for key, msh in (("lgb_msh0", 0.0), ("lgb_default", 1e-3)):
                    p = dict(objective=lobj[name], max_depth=depth, num_leaves=2 ** depth, learning_rate=1.0,
                             lambda_l2=0.0, min_sum_hessian_in_leaf=msh, min_data_in_leaf=1, max_bin=64,
                             boost_from_average=False, verbose=-1, num_threads=2)
                    if k > 2:
                        p["num_class"] = k
                    try:
                        m = lgb.train(p, lgb.Dataset(X, y), 51).predict(X, raw_score=True)
                    except Exception:
                        m = None
                    count[key] += runaway(m, y, name, k)
            print(f"{name:13s} depth {depth}: " + ", ".join(f"{key} {v}" for key, v in count.items()), flush=True)


if __name__ == "__main__":
    main()
