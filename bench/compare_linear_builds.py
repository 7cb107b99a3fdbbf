#!/usr/bin/env python3
"""Whether two builds fit linear models alike, to the bit, and what the fits
cost on each.

Default: random fits of every objective on each of its paths (primal, dual,
private SGD), dense or sparse (indices in order or shuffled within a row),
with or without a bias, balanced or not, on 1 to 4 threads, with labels
{-1, 1}, {0, 1}, three classes or regression targets, run by each build in a
process of its own; compared are the result tuples (models' bytes, histories
without their times, non-zero coordinates, epochs, info; of the private fits,
whose noise comes from the system's entropy, only the form) or the messages
of refusals.

    .venv/bin/python bench/compare_linear_builds.py --lib /work/baseline/build/lib --lib build/lib [--fits 400] \
        [--module libdravikcore_avx2]

--time: CPU seconds of one large dense and one large sparse fit call, of 1
and of 10 epochs (a fresh process per run, the builds alternating), and the
peak resident memory of each process less that of a process that only makes
the data:

    .venv/bin/python bench/compare_linear_builds.py --lib ... --lib ... --time [--repeats 5] [--epochs 1 10]
"""
import argparse
import importlib
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

E32, E64 = np.zeros(0, np.uint32), np.zeros(0, np.uint64)
# (method, selector, use_primal, private_sgd)
PATHS = [("linear_fit", "l2", 1, 0), ("linear_fit", "l2", 0, 0), ("linear_fit", "l1", 1, 0),
         ("lr_fit", "l2", 1, 0), ("lr_fit", "l2", 0, 0), ("lr_fit", "l1", 1, 0),
         ("svm_fit", "hinge", 0, 0), ("svm_fit", "squared_hinge", 0, 0),
         ("lr_fit", "l2", 0, 1), ("linear_fit", "l2", 0, 1), ("svm_fit", "hinge", 0, 1)]


def load(libdir, name="libdravikcore"):
    sys.path.insert(0, libdir)
    return importlib.import_module(name)


def arrays(X, primal, rng, shuffle):
    n, d = X.shape
    if not sp.issparse(X):
        return E64, E32, np.ascontiguousarray(X.T if primal else X, np.float32).ravel(), n * d
    M = sp.csc_matrix(X) if primal else sp.csr_matrix(X)
    M.sort_indices()
    ind, val = M.indices.astype(np.uint32), M.data.astype(np.float32)
    if shuffle:
        for p in range(M.shape[1] if primal else M.shape[0]):
            b, e = M.indptr[p], M.indptr[p + 1]
            perm = b + rng.permutation(e - b)
            ind[b:e], val[b:e] = ind[perm], val[perm]
    return M.indptr.astype(np.uint64), ind, val, M.nnz


def case(k, seed):
    """The k-th random fit: its arguments, made from its own generator."""
    rng = np.random.default_rng([seed, k])
    method, selector, primal, private = PATHS[k % len(PATHS)]
    n, d = int(rng.integers(5, 400)), int(rng.integers(1, 25))
    X = (rng.standard_normal((n, d)) * rng.choice([0.1, 1.0, 10.0])).astype(np.float32)
    sparse = rng.random() < 0.4
    if sparse:
        X[rng.random((n, d)) < 0.7] = 0.0
        X = sp.csr_matrix(X)
    kind = str(rng.choice(["pm1", "01", "multi", "target"]))
    t = (X @ rng.standard_normal(d)).ravel() + 0.3 * rng.standard_normal(n)
    y = {"pm1": np.where(t > 0, 1.0, -1.0), "01": (t > 0) * 1.0, "multi": np.digitize(t, [-0.5, 0.5]) * 1.0,
         "target": t}[kind].astype(np.float32)
    single = 1 if kind == "target" else 0
    indptr, ind, val, nnz = arrays(X, primal, rng, sparse and rng.random() < 0.5)
    lam = float(10.0 ** rng.uniform(-2, 1))
    args = (int(rng.integers(1, 300)), lam, 0.0, 0, int(rng.random() < 0.2 and kind != "target"), 0,
            int(rng.integers(1, 5)), primal, n, d, nnz, indptr, ind, val, y, 0, 0, 0, E32, b"", 0, selector,
            float(10.0 ** rng.uniform(-6, -1)), int(rng.integers(0, 3)), private, 0.05, int(rng.integers(1, 20)),
            1.0, 10.0, single, int(rng.integers(0, 2)), float(rng.choice([1.0, 0.5, 3.0])), "")
    return method, args


def outcome(mod, method, args):
    try:
        models, hist, nz, n_iter, info = getattr(mod, method)(*args)
    except Exception as e:
        return ("refused", type(e).__name__, str(e))
    # Times differ from run to run; everything else must not, but for the
    # private fits, whose noise is drawn from the system's entropy: of them
    # only the form of the result is compared.
    if args[24]:
        return (models.shape, bool(np.isfinite(models).all()), len(hist), nz, n_iter, repr(info))
    hist = [{k: v for k, v in h.items() if k != "t_elap_sec"} for h in hist]
    return (models.tobytes(), models.shape, repr(hist), nz, n_iter, repr(info))


def child_fits(lib, fits, seed, out, name):
    mod = load(lib, name)
    results = [outcome(mod, *case(k, seed)) for k in range(fits)]
    with open(out, "wb") as f:
        pickle.dump(results, f)


def compare(libs, fits, seed, name):
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, lib in enumerate(libs):
            out = os.path.join(tmp, f"{i}.pkl")
            subprocess.run([sys.executable, __file__, "--child-fits", lib, str(fits), str(seed), out, name],
                           check=True)
            with open(out, "rb") as f:
                results.append(pickle.load(f))
    differ = [k for k in range(fits) if results[0][k] != results[1][k]]
    refused = sum(r[0] == "refused" for r in results[1])
    print(f"{fits} fits: {len(differ)} differ, {refused} refused by both builds alike" if not differ else
          f"{fits} fits: {len(differ)} differ: {differ[:20]}")
    for k in differ[:5]:
        print(k, case(k, seed)[0], [str(r[k])[:200] for r in results])
    return len(differ)


# (name, examples, features, entries per row or None for dense, method, selector, use_primal)
TIMED = [("ridge dense 1000000 x 50, primal", 1000000, 50, None, "linear_fit", "l2", 1),
         ("logistic sparse 1000000 x 5000, ~40 a row, dual", 1000000, 5000, 40, "lr_fit", "l2", 0)]


def sparse_rows(rng, n, d, k):
    """CSR of about k distinct random indices a row (drawn 2k at a time, repeats dropped), standard normal values."""
    draw = np.sort(rng.integers(0, d, (n, 2 * k), dtype=np.uint32), axis=1)
    keep = np.ones(draw.shape, bool)
    keep[:, 1:] = draw[:, 1:] != draw[:, :-1]
    keep &= np.cumsum(keep, axis=1) <= k
    indptr = np.zeros(n + 1, np.uint64)
    indptr[1:] = np.cumsum(keep.sum(axis=1))
    ind = draw[keep]
    return indptr, ind, rng.standard_normal(ind.size, dtype=np.float32)


def timed_child(lib, which, plain, epochs, threads):
    name, n, d, k, method, selector, primal = TIMED[which]
    rng = np.random.default_rng(0)
    w = rng.standard_normal(d).astype(np.float32)
    if k is None:
        X = rng.standard_normal((n, d), dtype=np.float32)
        t = X @ w
        indptr, ind, val, nnz = E64, E32, np.ascontiguousarray(X.T).ravel(), n * d
        del X
    else:
        indptr, ind, val = sparse_rows(rng, n, d, k)
        t = sp.csr_matrix((val, ind, indptr), shape=(n, d)) @ w
        nnz = val.size
    y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    cpu = 0.0
    if not plain:
        mod = load(lib)
        args = (epochs, 1.0, 0.0, 0, 0, 0, threads, primal, n, d, nnz, indptr, ind, val, y, 0, 0, 0, E32, b"", 0,
                selector, 1e-12, 0, 0, 0.1, 10, 1.0, 1.0, 1, 1, 1.0, "")
        t0 = time.process_time()
        getattr(mod, method)(*args)
        cpu = time.process_time() - t0
    print(cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def run_timed(lib, which, plain, epochs, threads):
    out = subprocess.run([sys.executable, __file__, "--child-time", lib, str(which), str(int(plain)), str(epochs),
                          str(threads)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def timing(libs, repeats, epoch_counts, threads):
    print("%-50s %6s %5s %9s %9s" % ("fit (fresh processes, medians)", "epochs", "build", "CPU s", "RSS MiB"))
    for which, row in enumerate(TIMED):
        base = np.median([run_timed(libs[0], which, True, 0, threads)[1] for _ in range(3)])
        for epochs in epoch_counts:
            runs = [[], []]
            for _ in range(repeats):
                for i, lib in enumerate(libs):
                    runs[i].append(run_timed(lib, which, False, epochs, threads))
            for i in range(2):
                cpu = np.median([r[0] for r in runs[i]])
                rss = np.median([r[1] for r in runs[i]])
                print("%-50s %6d %5d %9.3f %9.1f   (CPU s: %s)" % (
                    row[0], epochs, i + 1, cpu, (rss - base) / 1024, " ".join("%.3f" % r[0] for r in runs[i])),
                    flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child-fits":
        child_fits(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child-time":
        timed_child(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5]), int(sys.argv[6]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", action="append", required=True, help="a build's lib directory (twice)")
    ap.add_argument("--fits", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--module", default="libdravikcore", help="or libdravikcore_avx2")
    ap.add_argument("--time", action="store_true")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--epochs", type=int, nargs="+", default=[1, 10])
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    if len(a.lib) != 2:
        ap.error("give --lib twice")
    libs = [os.path.abspath(p) for p in a.lib]
    if a.time:
        timing(libs, a.repeats, a.epochs, a.threads)
    else:
        sys.exit(1 if compare(libs, a.fits, a.seed, a.module) else 0)


if __name__ == "__main__":
    main()
