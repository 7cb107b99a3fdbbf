#!/usr/bin/env python3
"""Linear models against scikit-learn: time to reach the objective of
scikit-learn's best solver.

For each problem (logistic regression, ridge regression, linear SVM with the
squared hinge loss) and dataset (dense, sparse high-dimensional) this script

1. runs every suitable scikit-learn solver with its default tolerance and
   takes as "best" the fastest one whose objective is within 1e-3 (relative)
   of the lowest objective any of them reached;
2. finds the smallest epoch count with which our fit reaches that objective
   within 1e-3 relative (primal and dual formulation where both exist, the
   faster one counts) and times a whole fit call with that epoch count;
3. prints the ratio  t(scikit-learn best) / t(ours)  at 1 thread and at all
   cores (scikit-learn's BLAS threads limited to 1 in the first case).

The objectives are the same on both sides: a plain sum of losses plus the
regulariser, so lambda maps to C = 1/lambda (LogisticRegression, LinearSVC)
and alpha = lambda (Ridge). Data layouts (feature-major copies for the primal
solvers, float64 for scikit-learn) are prepared before timing.

    python bench/bench_linear_vs_sklearn.py [--small] [--build-dir build/lib]
"""
import argparse
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REL_GAP = 1e-3
EMPTY_U32 = np.zeros(0, dtype=np.uint32)
EMPTY_U64 = np.zeros(0, dtype=np.uint64)


# ---------------------------------------------------------------- data


def dense_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d), dtype=np.float32)
    w = rng.standard_normal(d).astype(np.float32) / np.sqrt(d)
    s = X @ w
    y_cls = np.where(s + 0.5 * rng.standard_normal(n).astype(np.float32) > 0, 1.0, -1.0).astype(np.float32)
    y_reg = (s + 0.3 * rng.standard_normal(n).astype(np.float32)).astype(np.float32)
    return X, y_cls, y_reg


def sparse_data(n, d, nnz_per_row, seed=0):
    """CSR with about nnz_per_row entries per row; feature frequencies follow a power law."""
    rng = np.random.default_rng(seed)
    cols = (d * rng.power(0.3, size=n * nnz_per_row)).astype(np.int64) % d
    rows = np.repeat(np.arange(n), nnz_per_row)
    vals = np.ones(n * nnz_per_row, dtype=np.float32)
    X = sp.csr_matrix((vals, (rows, cols)), shape=(n, d), dtype=np.float32)
    X.sum_duplicates()
    X.data[:] = 1.0 / np.sqrt(np.repeat(np.diff(X.indptr), np.diff(X.indptr)).astype(np.float32))
    w = rng.standard_normal(d).astype(np.float32)
    s = X @ w
    y_cls = np.where(s + 0.3 * rng.standard_normal(n).astype(np.float32) > 0, 1.0, -1.0).astype(np.float32)
    y_reg = (s + 0.1 * rng.standard_normal(n).astype(np.float32)).astype(np.float32)
    return X, y_cls, y_reg


# ---------------------------------------------------------------- objectives (numpy, double)


def margins(X, w):
    return np.asarray(X @ w, dtype=np.float64).ravel()


def objective(problem, X, y, w, lam):
    m = margins(X, w)
    y = y.astype(np.float64)
    reg = 0.5 * lam * float(w @ w)
    if problem == "logistic":
        return float(np.logaddexp(0.0, -y * m).sum()) + reg
    if problem == "ridge":
        return 0.5 * float(((m - y) ** 2).sum()) + reg
    return float((np.maximum(0.0, 1.0 - y * m) ** 2).sum()) + reg


# ---------------------------------------------------------------- scikit-learn side


def sklearn_candidates(problem, is_sparse, lam):
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.svm import LinearSVC

    C = 1.0 / lam
    if problem == "logistic":
        solvers = ["lbfgs", "newton-cg", "liblinear", "sag"] + ([] if is_sparse else ["newton-cholesky"])
        return {f"LogisticRegression({s})": (lambda s=s: LogisticRegression(C=C, solver=s, fit_intercept=False,
                                                                           max_iter=1000)) for s in solvers}
    if problem == "ridge":
        solvers = ["lsqr", "sparse_cg", "sag"] + ([] if is_sparse else ["cholesky"])
        return {f"Ridge({s})": (lambda s=s: Ridge(alpha=lam, solver=s, fit_intercept=False)) for s in solvers}
    return {f"LinearSVC(dual={dual})": (lambda dual=dual: LinearSVC(C=C, dual=dual, fit_intercept=False,
                                                                    max_iter=10000)) for dual in (True, False)}


def run_sklearn(problem, X64, y, lam, threads):
    results = []
    with threadpool_limits(limits=threads), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, make in sklearn_candidates(problem, sp.issparse(X64), lam).items():
            est = make()
            t0 = time.perf_counter()
            est.fit(X64, y.astype(np.float64))
            t = time.perf_counter() - t0
            results.append((name, t, objective(problem, X64, y, np.ravel(est.coef_), lam)))
    f_min = min(f for _, _, f in results)
    good = [r for r in results if r[2] <= f_min + REL_GAP * abs(f_min)]
    best = min(good, key=lambda r: r[1])
    return best, results


# ---------------------------------------------------------------- our side


class Ours:
    def __init__(self, mod, X, y_cls, y_reg):
        self.mod = mod
        self.n, self.d = X.shape
        self.y = {"logistic": y_cls, "svm": y_cls, "ridge": y_reg}
        if sp.issparse(X):
            csr = sp.csr_matrix(X)
            csc = sp.csc_matrix(X)
            csc.sort_indices()
            self.layout = {
                False: (csr.indptr.astype(np.uint64), csr.indices.astype(np.uint32), csr.data.astype(np.float32)),
                True: (csc.indptr.astype(np.uint64), csc.indices.astype(np.uint32), csc.data.astype(np.float32)),
            }
            self.nnz = csr.nnz
        else:
            self.layout = {
                False: (EMPTY_U64, EMPTY_U32, np.ascontiguousarray(X, dtype=np.float32).ravel()),
                True: (EMPTY_U64, EMPTY_U32, np.ascontiguousarray(X.T, dtype=np.float32).ravel()),
            }
            self.nnz = self.n * self.d

    def fit(self, problem, primal, lam, epochs, threads):
        method, selector = {"logistic": ("lr_fit", "l2"), "ridge": ("linear_fit", "l2"),
                            "svm": ("svm_fit", "squared_hinge")}[problem]
        indptr, indices, data = self.layout[primal]
        args = (epochs, lam, 0.0, 0, 0, 0, threads, int(primal), self.n, self.d, self.nnz, indptr, indices, data,
                self.y[problem], 0, 0, 0, EMPTY_U32, b"", 0, selector, 0.0, 0, 0, 0.0, 0, 0.0, 0.0,
                1 if problem == "ridge" else 0, 0, 1.0, "")
        return getattr(self.mod, method)(*args)[0][0]

    def epochs_to_reach(self, problem, primal, lam, target, threads, X64, max_epochs):
        """Smallest epoch count whose model is within the target (doubling, then bisection)."""
        def reached(k):
            return objective(problem, X64, self.y[problem], self.fit(problem, primal, lam, k, threads), lam) <= target

        lo, hi = 0, 1
        while not reached(hi):
            lo, hi = hi, hi * 2
            if hi > max_epochs:
                return None
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if reached(mid):
                hi = mid
            else:
                lo = mid
        return hi

    def time_to_reach(self, problem, lam, target, threads, X64, max_epochs, repeats):
        best = None
        for primal in ([True, False] if problem != "svm" else [False]):
            k = self.epochs_to_reach(problem, primal, lam, target, threads, X64, max_epochs)
            if k is None:
                continue
            t = min(self._timed(problem, primal, lam, k, threads) for _ in range(repeats))
            if best is None or t < best[0]:
                best = (t, "primal" if primal else "dual", k)
        return best

    def _timed(self, problem, primal, lam, k, threads):
        t0 = time.perf_counter()
        self.fit(problem, primal, lam, k, threads)
        return time.perf_counter() - t0


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--small", action="store_true", help="quick run on reduced datasets")
    ap.add_argument("--build-dir", default=os.environ.get("DRAVIK_BUILD_DIR", os.path.join(ROOT, "build", "lib")))
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--problems", default="logistic,ridge,svm")
    ap.add_argument("--datasets", default="dense,sparse")
    ap.add_argument("--repeats", type=int, default=2)
    args = ap.parse_args()

    sys.path.insert(0, args.build_dir)
    mod = __import__(args.module)
    cores = os.cpu_count() or 1
    if args.small:
        dense_shape, sparse_shape = (100_000, 100), (100_000, 100_000)
    else:
        dense_shape, sparse_shape = (1_000_000, 100), (1_000_000, 1_000_000)
    print(f"cores: {cores}  module: {args.module}  small: {args.small}")

    for kind in args.datasets.split(","):
        if kind == "dense":
            X, y_cls, y_reg = dense_data(*dense_shape)
            X64 = X.astype(np.float64)
            lam = 1e-4 * X.shape[0]
            desc = f"dense {X.shape[0]}x{X.shape[1]}"
        else:
            X, y_cls, y_reg = sparse_data(*sparse_shape, nnz_per_row=40)
            X64 = X.astype(np.float64)
            lam = 1.0
            desc = f"sparse {X.shape[0]}x{X.shape[1]}, {X.nnz / X.shape[0]:.1f} nnz/row"
        ours = Ours(mod, X, y_cls, y_reg)
        print(f"\n== {desc}, lambda = {lam:g}")
        for problem in args.problems.split(","):
            y = y_reg if problem == "ridge" else y_cls
            for threads in (1, cores):
                (name, t_sk, f_sk), all_runs = run_sklearn(problem, X64, y, lam, threads)
                target = f_sk + REL_GAP * abs(f_sk)
                got = ours.time_to_reach(problem, lam, target, threads, X64, max_epochs=4096, repeats=args.repeats)
                runs = ", ".join(f"{n} {t:.2f}s" for n, t, _ in all_runs)
                print(f"{problem:8s} threads={threads:2d}  sklearn best {name} {t_sk:.3f}s (obj {f_sk:.6e});"
                      f" all: {runs}")
                if got is None:
                    print(f"{'':8s}            ours: target not reached")
                    continue
                t_ours, form, k = got
                print(f"{'':8s}            ours ({form}, {k} epochs) {t_ours:.3f}s  ->  speed-up x{t_sk / t_ours:.2f}")


if __name__ == "__main__":
    main()
