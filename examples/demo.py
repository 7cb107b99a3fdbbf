"""Trains and applies linear models on data made here, with both deliverables.

Run through scripts/run_demo.sh, which builds the modules into build/lib first.
"""
import importlib
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

NO_U32 = np.zeros(0, np.uint32)
NO_U64 = np.zeros(0, np.uint64)


def fit(mod, method, X, y, *, lam, primal, selector="", threads=0, add_bias=1, epochs=200, tol=1e-4):
    """Dense fit: primal solvers take the data feature by feature. Regression
    trains one model on the targets as they are (no label analysis)."""
    n, d = X.shape
    single = 1 if method == "linear_fit" else 0
    data = np.ascontiguousarray(X.T if primal else X, np.float32).ravel()
    args = (epochs, lam, 0.0, 0, 0, 0, threads, int(primal), n, d, n * d, NO_U64, NO_U32, data, y.copy(),
            0, 0, 0, NO_U32, b"", 0, selector, tol, 1, 0, 0.1, 10, 1.0, 1.0, single, add_bias, 1.0, "")
    models, history, _nz, n_iter, info = getattr(mod, method)(*args)
    return models, history[0], n_iter, info


def predict(mod, method, X, models, add_bias=1):
    n, d = X.shape
    data = np.ascontiguousarray(X, np.float32).ravel()
    return getattr(mod, method)(n, d, NO_U64, NO_U32, data, models, b"", 0, models.shape[1], 2, 1, 0, add_bias, 1.0)


def main():
    rng = np.random.default_rng(0)
    n, d = 20000, 50
    X = rng.normal(size=(n, d)).astype(np.float32)
    w = rng.normal(size=d)
    y_cls = np.where(X @ w + 0.5 * rng.normal(size=n) > 0, 1.0, 0.0).astype(np.float32)
    y_reg = (X @ w + 0.1 * rng.normal(size=n)).astype(np.float32)
    train, test = slice(0, 15000), slice(15000, n)
    y_pm = np.where(y_cls > 0, 1.0, -1.0).astype(np.float32)

    for name in ("libdravikcore_avx2", "libdravikcore"):
        mod = importlib.import_module(name)
        print(f"== {name} (GPUs: {mod.get_gpu_count()})")
        cases = [
            ("logistic regression, dual", "lr_fit", "lr_predict_proba", y_cls, dict(lam=1.0, primal=False)),
            ("logistic regression, L1 primal", "lr_fit", "lr_predict_proba", y_cls,
             dict(lam=5.0, primal=True, selector="l1")),
            ("linear SVM, hinge", "svm_fit", "svm_decision_function", y_pm, dict(lam=1.0, primal=False,
                                                                                  selector="hinge")),
            ("ridge regression, primal", "linear_fit", "linear_predict", y_reg, dict(lam=1.0, primal=True)),
        ]
        for title, fit_name, pred_name, y, kw in cases:
            t0 = time.perf_counter()
            models, hist, n_iter, info = fit(mod, fit_name, X[train], y[train], **kw)
            secs = time.perf_counter() - t0
            pred = predict(mod, pred_name, X[test], models)
            labels = np.ascontiguousarray(y[test])
            if fit_name == "linear_fit":
                score = f"test MSE {mod.mean_squared_error(labels.size, labels, b'', 0, pred):.4f}"
            elif fit_name == "lr_fit":
                score = f"test log-loss {mod.log_loss(labels.size, labels, b'', 0, pred):.4f}"
            else:
                score = f"test hinge loss {mod.hinge_loss(labels.size, labels, b'', 0, pred):.4f}"
            print(f"  {title:34s} {n_iter:4d} epochs {secs * 1000:8.1f} ms  "
                  f"train objective {hist['train_obj']:.4e}  {score}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
