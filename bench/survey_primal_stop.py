#!/usr/bin/env python3
"""Survey of the primal solvers' stop rule: a primal fit that reports
convergence (n_iter below the epoch limit) must lie within 10 tol of the
optimum, and a fit that is there should stop rather than run to its limit.

Random primal fits (ridge, logistic, lasso and "l1" logistic, cycled; 1, 2 and
4 threads, cycled; 100 to 1500 examples of 2 to 29 features, independent,
correlated (AR(1) columns, rho 0.9 or 0.99) or scaled column by column over
three decades; dense, or sparse at 30%; with and without a bias; lambda
log-uniform in [1e-4, 10]; tol 1e-1 to 1e-4) run on two builds, typically the
one before a change (--before) and the one after it (--after). The optimum is
found independently of the library: the normal equations (ridge), Newton's
method (logistic) and L-BFGS-B on the split weights w = a - b, a, b >= 0 ("l1"
objectives), each then polished by Newton steps on the non-zero weights. Each
reference carries a certified lower bound on the optimum, the dual objective at
the loss derivatives of its margins less one exact Newton step (numpy), so a
fit counts as a false claim only when its objective lies above 1 + 10 tol times
the reference's, and as at the optimum only when it lies below 1 + 10 tol
times the bound; anything between is reported as undecided.

Per objective and thread count the summary gives, for each build, the fits
that report convergence, the false claims and undecided ones, the fits that
ran to the epoch limit although within 10 tol of the optimum, the epochs of all
fits and those run past the first epoch within 10 tol (found from the history
of a run without a stop), and the CPU seconds of the fit calls; then how many
of the fits that stop at the same epoch on both builds keep their bits, and the
median epochs and CPU milliseconds of a fit.

--time instead times fits on large data, each in a fresh process, the two
builds interleaved (median CPU time of the fit call, and peak resident memory
of the process less that of a process that only makes the data).

    python bench/survey_primal_stop.py --before /work/baseline/build/lib --after build/lib [--fits 2400] [--jobs 3]
    python bench/survey_primal_stop.py --before ... --after ... --time [--repeats 5]
"""
import argparse
import importlib.util
import json
import multiprocessing
import os
import resource
import subprocess
import sys
import warnings
from collections import defaultdict

import numpy as np
import scipy.sparse as sp

# The references of the tests: Newton's method and L-BFGS-B on the split weights.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from test_linear_fit import PrimalProblem  # noqa: E402

E32, E64 = np.zeros(0, np.uint32), np.zeros(0, np.uint64)
KINDS = [("ridge", "linear_fit", "l2"), ("logistic", "lr_fit", "l2"), ("lasso", "linear_fit", "l1"),
         ("l1-logistic", "lr_fit", "l1")]
THREADS = [1, 2, 4]


def load(libdir, name="libdravikcore"):
    spec = importlib.util.spec_from_file_location(name, os.path.join(libdir, name + ".so"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def fit_arrays(X):
    """The library's primal layout: CSC arrays, or the dense values feature by feature."""
    n, d = X.shape
    if sp.issparse(X):
        M = sp.csc_matrix(X)
        M.sort_indices()
        return M.indptr.astype(np.uint64), M.indices.astype(np.uint32), M.data.astype(np.float32), M.nnz
    return E64, E32, np.ascontiguousarray(X.T, np.float32).ravel(), n * d


def fit(mod, method, selector, X, y, lam, tol, threads, bias, epochs, history_mode=0, arrays=None):
    n, d = X.shape
    indptr, indices, data, nnz = arrays if arrays is not None else fit_arrays(X)
    models, hist, _, n_iter, _ = getattr(mod, method)(epochs, lam, 0.0, 0, 0, 0, threads, 1, n, d, nnz, indptr,
                                                      indices, data, y.copy(), 0, 0, 0, E32, b"", 0, selector, tol,
                                                      history_mode, 0, 0.1, 10, 1.0, 1.0, 1, bias, 1.0, "")
    return models[0], int(n_iter), hist


def make_case(rng, k):
    kind, method, selector = KINDS[k % 4]
    threads = THREADS[(k // 4) % len(THREADS)]
    n, d = int(rng.integers(100, 1500)), int(rng.integers(2, 30))
    X = rng.standard_normal((n, d)) * rng.choice([0.3, 1.0, 3.0])
    shape = str(rng.choice(["independent", "correlated", "scaled"]))
    if shape == "correlated":
        rho = rng.choice([0.9, 0.99])
        for j in range(1, d):
            X[:, j] = rho * X[:, j - 1] + np.sqrt(1 - rho * rho) * X[:, j]
    elif shape == "scaled":
        X *= 10.0 ** rng.uniform(-2, 1, d)
    X = X.astype(np.float32)
    sparse = rng.random() < 0.3
    if sparse:
        X[rng.random((n, d)) > 0.3] = 0.0
    t = X @ rng.standard_normal(d) + rng.choice([0.1, 1.0]) * rng.standard_normal(n)
    y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    lam = float(np.exp(rng.uniform(np.log(1e-4), np.log(10.0))))
    tol = float(rng.choice([1e-1, 1e-2, 1e-3, 1e-4]))
    bias = int(rng.random() < 0.5)
    return dict(k=k, kind=kind, method=method, selector=selector, threads=threads, X=X, y=y, sparse=sparse,
                lam=lam, tol=tol, bias=bias, shape=shape)


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_case(args):
    k, seed, paths, epochs = args
    rng = np.random.default_rng([seed, k])
    c = make_case(rng, k)
    mods = {name: load(path) for name, path in paths.items()}
    X, y = c["X"], c["y"]
    Xd = np.hstack([X, np.ones((X.shape[0], 1))]) if c["bias"] else X.astype(np.float64)
    prob = PrimalProblem(Xd, y.astype(np.float64), c["lam"], "logistic" in c["kind"],
                         c["kind"] in ("lasso", "l1-logistic"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        w_ref = prob.polish(prob.optimum())
    p_ref = prob.objective(w_ref)
    d_ref = prob.bound(w_ref)
    data = sp.csr_matrix(X) if c["sparse"] else X
    r = dict(kind=c["kind"], threads=c["threads"], tol=c["tol"], shape=c["shape"], p_ref=p_ref, d_ref=d_ref)
    for name, mod in mods.items():
        t0 = cpu_seconds()
        w, it, _ = fit(mod, c["method"], c["selector"], data, y, c["lam"], c["tol"], c["threads"], c["bias"],
                       epochs)
        r[name] = dict(w=w, n_iter=it, cpu=cpu_seconds() - t0, p=prob.objective(w))
    # The first epoch within 10 tol, from the objectives of a run without a stop (the iterates do not depend on it).
    longest = max(r[name]["n_iter"] for name in mods)
    _, _, hist = fit(mods["after"], c["method"], c["selector"], data, y, c["lam"], 0.0, c["threads"], c["bias"],
                     longest, history_mode=2)
    within = np.nonzero(np.asarray(hist[0]["train_obj"]) <= (1 + 10 * c["tol"]) * p_ref)[0]
    r["first"] = int(within[0]) if within.size else None
    r["same_stop"] = r["before"]["n_iter"] == r["after"]["n_iter"]
    r["same_bits"] = bool(r["same_stop"] and np.array_equal(r["before"]["w"], r["after"]["w"]))
    for name in mods:
        del r[name]["w"]
    return r


def survey(paths, fits, epochs, seed, jobs, dump):
    tasks = [(k, seed, paths, epochs) for k in range(fits)]
    if jobs > 1:
        with multiprocessing.get_context("spawn").Pool(jobs) as pool:
            rows = pool.map(run_case, tasks, chunksize=4)
    else:
        rows = [run_case(t) for t in tasks]
    if dump:
        with open(dump, "w") as f:
            json.dump([dict(r, k=k) for k, r in enumerate(rows)], f)

    def cells(g, name):
        conv = [r for r in g if r[name]["n_iter"] < epochs]
        false = sum(r[name]["p"] > (1 + 10 * r["tol"]) * r["p_ref"] for r in conv)
        undecided = sum((1 + 10 * r["tol"]) * r["d_ref"] < r[name]["p"] <= (1 + 10 * r["tol"]) * r["p_ref"]
                        for r in conv)
        limit = sum(r[name]["n_iter"] >= epochs and r[name]["p"] <= (1 + 10 * r["tol"]) * r["d_ref"] for r in g)
        past = sum(max(0, r[name]["n_iter"] - r["first"]) for r in g if r["first"] is not None)
        return "%4d %3d %3d %4d %7d %7d %7.2f" % (len(conv), false, undecided, limit, sum(r[name]["n_iter"] for r in g),
                                                  past, sum(r[name]["cpu"] for r in g))

    head = "conv fal und lim  epochs    past   cpu s"
    print("%-12s %3s %5s | %-42s | %-42s" % ("objective", "thr", "fits", "before: " + head, "after: " + head))
    groups = defaultdict(list)
    for r in rows:
        groups[(KINDS.index(next(kd for kd in KINDS if kd[0] == r["kind"])), r["threads"])].append(r)
    for key in sorted(groups):
        g = groups[key]
        print("%-12s %3d %5d | %-42s | %-42s" % (KINDS[key[0]][0], key[1], len(g), "        " + cells(g, "before"),
                                                 "       " + cells(g, "after")))
    print("%-12s %3s %5d | %-42s | %-42s" % ("all", "", len(rows), "        " + cells(rows, "before"),
                                             "       " + cells(rows, "after")))
    loose = sum(r["p_ref"] - r["d_ref"] > 1e-6 * abs(r["d_ref"]) for r in rows)
    same = [r for r in rows if r["same_stop"]]
    print("\nconv: fits that report convergence; fal: of them above 1 + 10 tol times the optimum; und: undecided;"
          "\nlim: fits run to the epoch limit (%d) within 10 tol of the optimum; past: epochs run past the first"
          "\nwithin 10 tol. References whose certified bound is more than 1e-6 below them: %d of %d."
          % (epochs, loose, len(rows)))
    print("Fits that stop at the same epoch on both builds: %d; with the same bits: %d"
          % (len(same), sum(r["same_bits"] for r in same)))

    def medians(g):
        return " | ".join("%8.1f %8.2f" % (np.median([r[name]["n_iter"] for r in g]),
                                          1e3 * np.median([r[name]["cpu"] for r in g])) for name in ("before", "after"))

    print("\n%-12s %3s %5s | %-17s | %-17s" % ("medians", "thr", "fits", "before: epochs ms", "after: epochs ms"))
    for key in sorted(groups):
        print("%-12s %3d %5d | %s" % (KINDS[key[0]][0], key[1], len(groups[key]), medians(groups[key])))
    for t in THREADS:
        g = [r for r in rows if r["threads"] == t]
        print("%-12s %3d %5d | %s" % ("all", t, len(g), medians(g)))
    print("%-12s %3s %5d | %s" % ("all", "", len(rows), medians(rows)))


# (name, objective, examples, features, threads, tol); lambda 1, a bias, gaussian data.
TIMED = [("ridge 500000 x 50, 1 thread", "ridge", 500000, 50, 1, 1e-4),
         ("ridge 500000 x 50, 2 threads", "ridge", 500000, 50, 2, 1e-4),
         ("ridge 200000 x 50, 1 thread", "ridge", 200000, 50, 1, 1e-4),
         ("ridge 200000 x 50, 2 threads", "ridge", 200000, 50, 2, 1e-4),
         ("logistic 200000 x 50, 2 threads", "logistic", 200000, 50, 2, 1e-4),
         ("l1 logistic 50000 x 50, 1 thread", "l1-logistic", 50000, 50, 1, 1e-3),
         ("l1 logistic 50000 x 50, 2 threads", "l1-logistic", 50000, 50, 2, 1e-3)]


def timed_child(build, case, plain):
    """One timed case in this process; prints its CPU seconds, peak RSS (KiB) and epochs."""
    name, kind, n, d, threads, tol = TIMED[case]
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d), dtype=np.float32)
    t = X @ rng.standard_normal(d).astype(np.float32) + 0.5 * rng.standard_normal(n).astype(np.float32)
    y = (t if kind == "ridge" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    it, cpu = 0, 0.0
    if not plain:
        method, selector = {k: (m, s) for k, m, s in KINDS}[kind]
        mod = load(build)
        arrays = fit_arrays(X)
        t0 = cpu_seconds()
        _, it, _ = fit(mod, method, selector, X, y, 1.0, tol, threads, 1, 3000, arrays=arrays)
        cpu = cpu_seconds() - t0
    print(cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, it)


def run_child(build, case, plain):
    out = subprocess.run([sys.executable, __file__, "--child", build, str(case), str(int(plain))], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def timing(builds, repeats):
    print("%-36s %-7s %10s %10s %8s" % ("case (fresh processes, medians)", "build", "fit CPU s", "RSS MiB", "epochs"))
    for case, row in enumerate(TIMED):
        base_rss = np.median([run_child(builds["after"], case, True)[1] for _ in range(repeats)])
        runs = defaultdict(list)
        for _ in range(repeats):
            for name, build in builds.items():
                runs[name].append(run_child(build, case, False))
        for name in builds:
            cpu, rss, it = (np.median([r[i] for r in runs[name]]) for i in range(3))
            print("%-36s %-7s %10.2f %10.1f %8d" % (row[0], name, cpu, (rss - base_rss) / 1024, it), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        timed_child(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--fits", type=int, default=2400)
    ap.add_argument("--epochs", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1, help="worker processes (at most 3 on a shared machine)")
    ap.add_argument("--dump", help="write every fit's figures to this JSON file")
    ap.add_argument("--time", action="store_true", help="time fits on large data in fresh processes")
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    builds = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    if a.time:
        timing(builds, a.repeats)
    else:
        survey(builds, a.fits, a.epochs, a.seed, a.jobs, a.dump)


if __name__ == "__main__":
    main()
