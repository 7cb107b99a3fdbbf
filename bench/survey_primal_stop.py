#!/usr/bin/env python3
"""Survey of the primal solvers' stop rule: does a primal fit that reports
convergence (n_iter below the epoch limit) lie within 10 tol of the optimum,
and what does the duality-gap check cost?

Random primal fits (ridge, logistic, lasso and "l1" logistic; lambda 0.01 to
10; tol 1e-2 to 1e-4; 1, 2, 4 or 8 threads; dense and sparse; with and without
a bias) run on two builds, typically the one before a change (--before) and the
one after it (--after). The optimum is found independently of the library: the
normal equations (ridge), Newton's method (logistic) and L-BFGS-B on the split
weights w = a - b, a, b >= 0 ("l1" objectives). Per objective the summary gives
the converged fits, how many lie above 10 tol of the optimum, the worst, and
the epochs of all fits; then how many of the fits that the 'before' build
stopped within 10 tol keep their bits.

--time instead times fits that converge on large data, each in a fresh process
(CPU time of the fit call, and peak resident memory of the process less that of
a process that only makes the data), for both builds.

    python bench/survey_primal_stop.py --before /work/baseline/lib --after build/lib [--fits 200]
    python bench/survey_primal_stop.py --before ... --after ... --time
"""
import argparse
import importlib.util
import os
import resource
import subprocess
import sys
from collections import defaultdict

import numpy as np
import scipy.sparse as sp

# The references of the tests: Newton's method and L-BFGS-B on the split weights.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from test_linear_fit import l1_optimum, logistic, newton  # noqa: E402

E32, E64 = np.zeros(0, np.uint32), np.zeros(0, np.uint64)
KINDS = [("ridge", "linear_fit", "l2"), ("logistic", "lr_fit", "l2"), ("lasso", "linear_fit", "l1"),
         ("l1-logistic", "lr_fit", "l1")]


def load(libdir, name="libdravikcore"):
    spec = importlib.util.spec_from_file_location(name, os.path.join(libdir, name + ".so"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def fit(mod, method, selector, X, y, lam, tol, threads, bias, epochs):
    n, d = X.shape
    if sp.issparse(X):
        M = sp.csc_matrix(X)
        M.sort_indices()
        arrays = (M.indptr.astype(np.uint64), M.indices.astype(np.uint32), M.data.astype(np.float32), M.nnz)
    else:
        arrays = (E64, E32, np.ascontiguousarray(X.T, np.float32).ravel(), n * d)
    indptr, indices, data, nnz = arrays
    models, _, _, n_iter, _ = getattr(mod, method)(epochs, lam, 0.0, 0, 0, 0, threads, 1, n, d, nnz, indptr, indices,
                                                   data, y.copy(), 0, 0, 0, E32, b"", 0, selector, tol, 0, 0, 0.1, 10,
                                                   1.0, 1.0, 1, bias, 1.0, "")
    return models[0], int(n_iter)


def objective(kind, Xd, s, w, lam):
    m = Xd @ w
    loss = np.sum(np.logaddexp(0.0, -s * m)) if "logistic" in kind else 0.5 * np.sum((m - s) ** 2)
    return loss + (lam * np.abs(w).sum() if kind in ("lasso", "l1-logistic") else 0.5 * lam * w @ w)


def optimum(kind, Xd, s, lam):
    if kind == "ridge":
        return np.linalg.solve(Xd.T @ Xd + lam * np.eye(Xd.shape[1]), Xd.T @ s)
    if kind == "logistic":
        return newton(Xd, s, lam, logistic)
    return l1_optimum(Xd, s, lam, kind == "l1-logistic")


def survey(mods, fits, epochs, seed):
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(fits):
        kind, method, selector = KINDS[k % 4]
        n, d = int(rng.integers(100, 1500)), int(rng.integers(2, 30))
        X = (rng.standard_normal((n, d)) * rng.choice([0.3, 1.0, 3.0])).astype(np.float32)
        sparse = rng.random() < 0.3
        if sparse:
            X[rng.random((n, d)) > 0.3] = 0.0
        t = X @ rng.standard_normal(d) + rng.choice([0.1, 1.0]) * rng.standard_normal(n)
        y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
        lam, tol = float(rng.choice([0.01, 0.1, 1.0, 10.0])), float(rng.choice([1e-2, 1e-3, 1e-4]))
        threads, bias = int(rng.choice([1, 2, 4, 8])), int(rng.random() < 0.5)
        Xd = np.hstack([X, np.ones((n, 1))]) if bias else X.astype(np.float64)
        s = y.astype(np.float64)
        best = objective(kind, Xd, s, optimum(kind, Xd, s, lam), lam)
        r = dict(kind=kind, tol=tol)
        for name, mod in mods.items():
            w, it = fit(mod, method, selector, sp.csr_matrix(X) if sparse else X, y, lam, tol, threads, bias, epochs)
            r[name] = dict(w=w, n_iter=it, excess=objective(kind, Xd, s, w, lam) / best - 1)
        r["same"] = bool(np.array_equal(r["before"]["w"], r["after"]["w"]) and
                         r["before"]["n_iter"] == r["after"]["n_iter"])
        rows.append(r)
    print("%-12s %5s | %-38s | %-38s" % ("objective", "fits", "before: conv  >10 tol  worst/tol  epochs",
                                         "after: conv  >10 tol  worst/tol  epochs"))
    groups = defaultdict(list)
    for r in rows:
        groups[r["kind"]].append(r)
    for kind, g in groups.items():
        cells = []
        for name in ("before", "after"):
            conv = [r for r in g if r[name]["n_iter"] < epochs]
            over = sum(r[name]["excess"] > 10 * r["tol"] for r in conv)
            worst = max((r[name]["excess"] / r["tol"] for r in conv), default=float("nan"))
            cells.append("%4d %8d %10.3g %9d" % (len(conv), over, worst, sum(r[name]["n_iter"] for r in g)))
        print("%-12s %5d | %-38s | %-38s" % (kind, len(g), cells[0], cells[1]))
    good = [r for r in rows if r["before"]["n_iter"] < epochs and r["before"]["excess"] <= 10 * r["tol"]]
    print("\nFits the 'before' build stopped within 10 tol of the optimum: %d; same bits and n_iter after: %d"
          % (len(good), sum(r["same"] for r in good)))


# (name, objective, examples, features, density or None, threads, tol)
TIMED = [("ridge 200000 x 50, 1 thread", "ridge", 200000, 50, None, 1, 1e-4),
         ("ridge 200000 x 50, 2 threads", "ridge", 200000, 50, None, 2, 1e-4),
         ("logistic 200000 x 50, 2 threads", "logistic", 200000, 50, None, 2, 1e-4),
         ("l1 logistic 50000 x 50, 1 thread", "l1-logistic", 50000, 50, None, 1, 1e-3)]


def timed_child(build, case, plain):
    """One timed case in this process; prints its CPU seconds, peak RSS (KiB) and epochs."""
    name, kind, n, d, density, threads, tol = TIMED[case]
    rng = np.random.default_rng(0)
    if density is None:
        X = rng.standard_normal((n, d), dtype=np.float32)
    else:
        X = sp.random(n, d, density=density, format="csr", random_state=0, dtype=np.float32)
    t = X @ rng.standard_normal(d).astype(np.float32) + 0.5 * rng.standard_normal(n).astype(np.float32)
    y = (t if kind == "ridge" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    it, cpu = 0, 0.0
    if not plain:
        method, selector = {k: (m, s) for k, m, s in KINDS}[kind]
        mod = load(build)
        u0 = resource.getrusage(resource.RUSAGE_SELF)
        _, it = fit(mod, method, selector, X, y, 1.0, tol, threads, 1, 3000)
        u1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (u1.ru_utime + u1.ru_stime) - (u0.ru_utime + u0.ru_stime)
    print(cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, it)


def run_child(build, case, plain):
    out = subprocess.run([sys.executable, __file__, "--child", build, str(case), str(int(plain))], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def timing(builds, repeats):
    print("%-40s %-7s %12s %22s %7s" % ("case (fresh processes)", "build", "fit CPU s", "peak RSS MiB over data",
                                         "epochs"))
    for case, row in enumerate(TIMED):
        base_rss = min(run_child(builds["after"], case, True)[1] for _ in range(repeats))
        for name, build in builds.items():
            runs = [run_child(build, case, False) for _ in range(repeats)]
            print("%-40s %-7s %12.2f %22.1f %7d" % (row[0], name, min(r[0] for r in runs),
                                                     (min(r[1] for r in runs) - base_rss) / 1024, runs[0][2]))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        timed_child(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--fits", type=int, default=200)
    ap.add_argument("--epochs", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--time", action="store_true", help="time fits on large data in fresh processes")
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    builds = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    if a.time:
        timing(builds, a.repeats)
    else:
        survey({name: load(path) for name, path in builds.items()}, a.fits, a.epochs, a.seed)


if __name__ == "__main__":
    main()
