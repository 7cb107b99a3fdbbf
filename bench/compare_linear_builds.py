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

--predict: random calls of the five predict methods (dense or sparse rows,
indices in order or shuffled, one model, one per class or a regression
model, with or without a bias, 1 to 4 threads, now and then values or
weights near the double range, a value or weight that is not finite),
compared between the builds as --fits compares fits; calls the second build
refuses and the first answers are counted apart:

    .venv/bin/python bench/compare_linear_builds.py --lib ... --lib ... --predict [--calls 2000]

--time-predict: CPU seconds of predict calls on 1000000 x 50 dense rows (and
1000000 sparse rows of ~40 entries), each build in fresh processes that
alternate (OMP_WAIT_POLICY=passive, so waiting threads count nothing); a
process makes the data, then times --calls calls and keeps their median.
With --callgrind, instructions inside the method instead, counted by
callgrind over one call on 100000 rows, per row:

    .venv/bin/python bench/compare_linear_builds.py --lib ... --lib ... --time-predict [--repeats 8] \
        [--threads 1 4] [--module libdravikcore] [--callgrind]
"""
import argparse
import importlib
import os
import pickle
import re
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


def child_calls(what, lib, count, seed, out, name):
    """In a process of its own: the outcomes of the first `count` random fits or predict calls."""
    mod = load(lib, name)
    make, judge = (case, outcome) if what == "fits" else (predict_case, predict_outcome)
    results = [judge(mod, *make(k, seed)) for k in range(count)]
    with open(out, "wb") as f:
        pickle.dump(results, f)


def outcomes_of_builds(what, libs, count, seed, name):
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, lib in enumerate(libs):
            out = os.path.join(tmp, f"{i}.pkl")
            subprocess.run([sys.executable, __file__, "--child-calls", what, lib, str(count), str(seed), out, name],
                           check=True)
            with open(out, "rb") as f:
                results.append(pickle.load(f))
    return results


def compare(libs, fits, seed, name):
    results = outcomes_of_builds("fits", libs, fits, seed, name)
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


PREDICT_METHODS = ["linear_predict", "svm_decision_function", "svm_predict", "lr_predict", "lr_predict_proba"]


def predict_case(k, seed):
    """The k-th random predict call: method and arguments, from its own generator."""
    rng = np.random.default_rng([seed, k, 7])
    method = PREDICT_METHODS[k % len(PREDICT_METHODS)]
    n, d = int(rng.integers(0, 300)), int(rng.integers(1, 30))
    X = (rng.standard_normal((n, d)) * rng.choice([0.01, 1.0, 100.0])).astype(np.float32)
    bias = int(rng.integers(0, 2))
    kind = int(rng.integers(0, 3))  # one model, one per class, regression
    rows = int(rng.integers(3, 6)) if kind == 1 else 1
    W = rng.standard_normal((rows, d + bias)) * rng.choice([0.1, 1.0, 10.0])
    trouble = rng.random()
    if trouble < 0.05:
        W *= 1e305  # scores beyond the double range, from finite values
    elif trouble < 0.1:
        W[rng.integers(rows), rng.integers(d + bias)] = rng.choice([np.nan, np.inf, -np.inf])
    elif trouble < 0.15 and n > 0:
        X[rng.integers(n), rng.integers(d)] = rng.choice([np.nan, np.inf, -np.inf])
    sparse = rng.random() < 0.4
    if sparse:
        X[rng.random((n, d)) < 0.6] = 0.0
    indptr, ind, val, _ = arrays(sp.csr_matrix(X) if sparse else X, False, rng, sparse and rng.random() < 0.5)
    num_classes = rows if kind == 1 else 2
    args = (n, d, indptr, ind, val, np.ascontiguousarray(W), b"", int(sparse), d + bias, num_classes,
            1 if kind == 2 else 0, int(rng.integers(1, 5)), bias, float(rng.choice([1.0, 0.5, 3.0])))
    return method, args


def predict_outcome(mod, method, args):
    try:
        out = getattr(mod, method)(*args)
    except Exception as e:
        return ("refused", type(e).__name__, str(e))
    return (out.tobytes(), out.shape)


def compare_predicts(libs, calls, seed, name):
    results = outcomes_of_builds("predicts", libs, calls, seed, name)
    a, b = results
    now_refused = [k for k in range(calls) if a[k][0] != "refused" and b[k][0] == "refused"]
    differ = [k for k in range(calls) if a[k] != b[k] and k not in now_refused]
    both = sum(a[k][0] == "refused" and b[k][0] == "refused" for k in range(calls))
    print(f"{calls} predict calls: {len(differ)} differ, {both} refused by both, {len(now_refused)} refused by the "
          f"second build only")
    kinds = {}
    for k in now_refused:
        head = re.sub(r"\d+", "N", re.split(r"[;:]", b[k][2])[0])
        kinds[head] = kinds.get(head, 0) + 1
    for head, count in sorted(kinds.items()):
        print(f"  refused now, {count}: {head}")
    for k in differ[:5]:
        print("  differ:", k, predict_case(k, seed)[0], [str(r[k])[:160] for r in results])
    return len(differ)


# (name, rows, features, entries per row or None for dense)
PREDICT_TIMED = [("dense 1000000 x 50", 1000000, 50, None), ("sparse 1000000 x 5000, ~40 a row", 1000000, 5000, 40)]


def predict_timed_child(lib, name, which, method, threads, calls, rows):
    _, n, d, k = PREDICT_TIMED[which]
    n = rows or n
    rng = np.random.default_rng(0)
    if k is None:
        indptr, ind, val = E64, E32, rng.standard_normal(n * d, dtype=np.float32)
    else:
        indptr, ind, val = sparse_rows(rng, n, d, k)
    w = rng.standard_normal((1, d))
    mod = load(lib, name)
    args = (n, d, indptr, ind, val, w, b"", int(k is not None), d, 2, 0, threads, 0, 1.0)
    times = []
    for _ in range(calls):
        t0 = time.process_time()
        getattr(mod, method)(*args)
        times.append(time.process_time() - t0)
    print(np.median(times))


def predict_timing(libs, name, repeats, threads, calls, callgrind):
    env = dict(os.environ, OMP_WAIT_POLICY="passive")
    what = "instructions a row (callgrind, 100000 rows)" if callgrind else f"CPU s, median of {calls} calls"
    print(f"predict, {name}: {what}; per build the median over " + ("one process" if callgrind else f"{repeats} fresh processes"))
    for which, row in enumerate(PREDICT_TIMED):
        for method in ("linear_predict", "lr_predict", "lr_predict_proba"):
            for nt in threads:
                runs = [[] for _ in libs]
                for r in range(repeats):
                    order = list(enumerate(libs)) if r % 2 == 0 else list(enumerate(libs))[::-1]
                    for i, lib in order:
                        cmd = [sys.executable, __file__, "--child-predict-time", lib, name, str(which), method,
                               str(nt), str(1 if callgrind else calls), str(100000 if callgrind else 0)]
                        if callgrind:
                            with tempfile.TemporaryDirectory() as tmp:
                                out = os.path.join(tmp, "cg.out")
                                subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                                "--collect-atstart=no", f"--toggle-collect={method}(_object*, _object*)"]
                                               + cmd, check=True, capture_output=True, env=env)
                                with open(out) as f:
                                    text = f.read()
                                total = int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
                            runs[i].append(total / 100000)
                        else:
                            out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
                            runs[i].append(float(out.split()[-1]))
                    if callgrind:
                        break  # counts do not vary
                cells = "  ".join(("%10.2f" if callgrind else "%8.4f") % np.median(r) for r in runs)
                ratio = np.median(runs[1]) / np.median(runs[0])
                detail = "" if callgrind else "   (" + " | ".join(" ".join("%.4f" % v for v in r) for r in runs) + ")"
                print("%-34s %-17s %2d threads  %s  second/first %.3f%s" % (row[0], method, nt, cells, ratio, detail),
                      flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child-calls":
        child_calls(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child-predict-time":
        predict_timed_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
                            int(sys.argv[7]), int(sys.argv[8]))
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
    ap.add_argument("--threads", type=int, nargs="+", default=None, help="fits: one count (2); predictions: 1 4")
    ap.add_argument("--predict", action="store_true")
    ap.add_argument("--calls", type=int, default=None, help="--predict: 2000 calls; --time-predict: 5 a process")
    ap.add_argument("--time-predict", action="store_true")
    ap.add_argument("--callgrind", action="store_true")
    a = ap.parse_args()
    if len(a.lib) != 2:
        ap.error("give --lib twice")
    libs = [os.path.abspath(p) for p in a.lib]
    if a.time_predict:
        predict_timing(libs, a.module, a.repeats, a.threads or [1, 4], a.calls or 5, a.callgrind)
    elif a.predict:
        sys.exit(1 if compare_predicts(libs, a.calls or 2000, a.seed, a.module) else 0)
    elif a.time:
        timing(libs, a.repeats, a.epochs, (a.threads or [2])[0])
    else:
        sys.exit(1 if compare(libs, a.fits, a.seed, a.module) else 0)


if __name__ == "__main__":
    main()
