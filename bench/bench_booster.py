"""Gradient boosting: 200 rounds of depth-6 histogram trees, 256 bins,
learning rate 0.1, on a binary classification set of 1M rows x 28 float32
features (a synthetic set shaped like HIGGS: a nonlinear logit over the
columns plus label noise), against LightGBM and XGBoost (hist) with the same
settings, at all cores. Prints fit time, held-out AUC, the ratios and the
core count.

    PYTHONPATH=build/lib .venv/bin/python bench/bench_booster.py
    PYTHONPATH=build/lib .venv/bin/python bench/bench_booster.py --rows 200000 --rounds 50
    .venv/bin/python bench/bench_booster.py --only ours --split exact --weights wide --lib /path/to/other/build/lib

--weights gives every row a sample weight (uniform: 0.5 to 1.5; wide: 10^U(-20, 0),
which histogram differences cannot hold); --split exact uses exact trees;
--lib measures another build. Ours reports CPU seconds and the process's peak
resident memory as well. --objective fits ours to another objective on labels
drawn from the same logit (mse: the logit plus noise; cross_entropy: its
probability; softmax: three classes by its terciles; poisson: counts of mean
exp(logit / 2)); the peers run for logloss only.

Settings made equal: depth-wise trees of depth 6 (LightGBM: max_depth 6 and
num_leaves 64), L2 leaf penalty 0 (XGBoost's default 1 set to 0), no minimum
child weight or leaf size beyond one example where the peers allow it (LightGBM
min_data_in_leaf 1, min_sum_hessian_in_leaf 0; XGBoost min_child_weight 0),
no sampling, base score 0 (probability 0.5). Fit times include binning.
"""
import argparse
import importlib
import os
import resource
import sys
import time

import numpy as np

from bench_forest_fit import sample_weights  # beside this script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def make_data(n, f, seed=0, as_logit=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[:, 21:] = np.abs(X[:, 21:]) + 0.1 * X[:, :7] ** 2  # skewed "derived" columns
    logit = (X[:, 0] - 0.8 * X[:, 1] + 0.6 * X[:, 2] * X[:, 3] + 0.5 * np.sin(2 * X[:, 4]) + 0.4 * X[:, 21]
             - 0.3 * X[:, 22] * X[:, 5] + 0.3 * np.abs(X[:, 6]) - 0.2 * X[:, 23] + 0.1 * X[:, 7:14].sum(1))
    if as_logit:
        return logit
    y = (logit + rng.logistic(size=n) * 0.8 > 0.2).astype(np.float32)
    return X, y


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def auc(y, s):
    from sklearn.metrics import roc_auc_score

    return roc_auc_score(y, s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--bins", type=int, default=256)
    ap.add_argument("--lr", type=float, default=0.1)
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--only", default="ours,lightgbm,xgboost")
    ap.add_argument("--split", choices=("hist", "exact"), default="hist", help="ours: histogram or exact trees")
    ap.add_argument("--weights", choices=("none", "uniform", "wide"), default="none")
    ap.add_argument("--objective", choices=("logloss", "mse", "cross_entropy", "softmax", "poisson"),
                    default="logloss", help="ours; the peers run for logloss only")
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "lib"), help="directory of our modules")
    a = ap.parse_args()
    sys.path.insert(0, a.lib)

    mod = importlib.import_module(a.module)
    cores = os.cpu_count()
    threads = a.threads or cores
    X, y = make_data(a.rows, a.features)
    w = sample_weights(a.weights, len(X))
    Xt, yt = make_data(200_000, a.features, seed=1)
    k, base = 2, 0.0
    if a.objective != "logloss":
        a.only = "ours"
        logit = make_data(a.rows, a.features, as_logit=True)
        y = {"mse": logit + np.random.default_rng(3).normal(size=len(logit)),
             "cross_entropy": 1 / (1 + np.exp(-logit)),
             "softmax": np.digitize(logit, np.quantile(logit, [1 / 3, 2 / 3])),
             "poisson": np.random.default_rng(3).poisson(np.exp(logit / 2))}[a.objective].astype(np.float32)
        k = 3 if a.objective == "softmax" else 2
        base = float(y.mean()) if a.objective == "poisson" else 0.0
    n, f = X.shape
    results = {}
    print(f"{n} x {f} rows, {a.rounds} rounds of depth {a.depth}, {a.bins} bins, learning rate {a.lr}, "
          f"{threads} threads of {cores} cores ({a.module})", flush=True)

    def report(name, dt, s):
        results[name] = (dt, s)
        print(f"  {name:9s} fit {dt:8.2f} s   held-out AUC {s:.4f}", flush=True)

    if "ours" in a.only:
        cap = mod.model_allocate()
        general = dict(num_threads=threads, num_round=a.rounds, objective=a.objective, min_max_depth=a.depth,
                       max_max_depth=a.depth, learning_rate=a.lr, base_score=base)
        trees = dict(use_histograms=a.split == "hist", hist_nbins=a.bins, lambda_l2=0.0)
        t, c = time.perf_counter(), cpu_seconds()
        mod.booster_fit(general, trees, {}, {}, n, f, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, w, EF, k,
                        E32, 1, cap)
        dt, dc = time.perf_counter() - t, cpu_seconds() - c
        if a.objective == "logloss":
            p, _ = mod.booster_predict(len(Xt), f, threads, E64, E32, Xt.ravel(), 1, 2, 0, cap)
            report("ours", dt, auc(yt, p))
        else:
            print(f"  ours      fit {dt:8.2f} s   ({a.objective})", flush=True)
        print(f"  ours      CPU {dc:8.2f} s   peak resident {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB "
              f"({a.split}, weights {a.weights})", flush=True)

    if "lightgbm" in a.only:
        import lightgbm as lgb

        params = dict(objective="binary", learning_rate=a.lr, max_depth=a.depth, num_leaves=2 ** a.depth,
                      max_bin=a.bins - 1, lambda_l2=0.0, min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0,
                      min_gain_to_split=0.0, bagging_fraction=1.0, feature_fraction=1.0, num_threads=threads,
                      boost_from_average=False, verbose=-1, force_row_wise=True)
        t = time.perf_counter()
        bst = lgb.train(params, lgb.Dataset(X, label=y, weight=w if len(w) else None, params=params),
                        num_boost_round=a.rounds)
        dt = time.perf_counter() - t
        report("lightgbm", dt, auc(yt, bst.predict(Xt, num_threads=threads)))

    if "xgboost" in a.only:
        import xgboost as xgb

        params = dict(objective="binary:logistic", tree_method="hist", max_depth=a.depth, max_bin=a.bins, eta=a.lr,
                      reg_lambda=0.0, min_child_weight=0, gamma=0, subsample=1, colsample_bytree=1, base_score=0.5,
                      nthread=threads)
        t = time.perf_counter()
        bst = xgb.train(params, xgb.DMatrix(X, label=y, weight=w if len(w) else None, nthread=threads), a.rounds)
        dt = time.perf_counter() - t
        report("xgboost", dt, auc(yt, bst.predict(xgb.DMatrix(Xt, nthread=threads))))

    if "ours" in results:
        for peer in ("lightgbm", "xgboost"):
            if peer in results:
                print(f"  time ours / {peer}: {results['ours'][0] / results[peer][0]:.2f}   "
                      f"AUC ours - {peer}: {results['ours'][1] - results[peer][1]:+.4f}")


if __name__ == "__main__":
    main()
