#!/usr/bin/env python3
"""Sparse rows in any order: prediction and fit time with rows sorted, reversed
and shuffled, for one or two builds.

Every method that takes CSR arrays refuses a row that holds an index twice.
Rows whose indices rise cost that check one comparison per entry; this script
shows what rows out of order cost on top (scipy leaves a matrix unsorted after
many operations). The times are medians of --repeats calls; with two build
directories the calls of the two alternate, over the same arrays.

    python bench/bench_sparse_rows.py [--build-dir build/lib] [--against /work/baseline/lib]
                                      [--threads 1,2,4] [--cases predict,short,wide,fit] [--scale 1.0]

Cases (numbers of rows scale with --scale):
  predict  1e6 rows x 1e3 features, 100 entries a row, linear_predict;
  short    3e5 rows x 1e3 features, 50 entries a row, linear_predict;
  wide     3e5 rows x 1e5 features, 50 entries a row, linear_predict (a marker per
           feature no longer stays in the first-level cache);
  fit      2e5 examples x 1e3 features, 50 entries a row, lr_fit with one epoch on the
           dual path (CSR, rows of examples) and the primal path (CSC, columns of 2e5
           example indices each).
"""
import argparse
import importlib.machinery
import importlib.util
import os
import statistics
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMPTY_U32 = np.zeros(0, dtype=np.uint32)
ORDERS = ("sorted", "reversed", "random")


def load(build_dir, name):
    """The module of one build directory; two builds may be loaded side by side."""
    path = os.path.join(build_dir, name + ".so")
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    mod = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(mod)
    return mod


def rising_rows(rng, n_pt, bound, per_pt):
    """n_pt points of per_pt distinct indices below bound, each rising (a uniform subset)."""
    draw = np.sort(rng.integers(0, bound - per_pt + 1, size=(n_pt, per_pt), dtype=np.uint32), axis=1)
    draw += np.arange(per_pt, dtype=np.uint32)
    return draw


def reorder(rows, order, rng):
    if order == "sorted":
        return rows
    if order == "reversed":
        return np.ascontiguousarray(rows[:, ::-1])
    out = rows.copy()
    rng.permuted(out, axis=1, out=out)
    return out


def csr_arrays(rows):
    n_pt, per_pt = rows.shape
    indptr = np.arange(0, n_pt * per_pt + 1, per_pt, dtype=np.uint64)
    return indptr, rows.reshape(-1)


def timed(call, repeats, mods):
    """Median seconds per module, the modules' calls alternating."""
    times = {name: [] for name in mods}
    for _ in range(repeats):
        for name, mod in mods.items():
            t0 = time.perf_counter()
            call(mod)
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def report(label, threads, by_order, names):
    sorted_t = by_order["sorted"]
    for order, t in by_order.items():
        cells = "  ".join(f"{name} {t[name] * 1e3:8.1f} ms (x{t[name] / sorted_t[name]:.2f})" for name in names)
        print(f"{label:34s} threads={threads}  {order:8s}  {cells}", flush=True)


def predict_case(mods, label, n, d, per_row, threads, repeats, seed=0):
    rng = np.random.default_rng(seed)
    base = rising_rows(rng, n, d, per_row)
    data = rng.standard_normal(n * per_row, dtype=np.float32)
    model = rng.standard_normal((1, d))
    results = {t: {} for t in threads}
    for order in ORDERS:
        indptr, indices = csr_arrays(reorder(base, order, rng))
        args = lambda nt: (n, d, indptr, indices, data, model, b"", 0, d, 2, 0, nt, 0, 1.0)
        outs = [mod.linear_predict(*args(threads[0])) for mod in mods.values()]
        for o in outs[1:]:
            assert np.array_equal(o, outs[0]), "the builds disagree"
        for nt in threads:
            results[nt][order] = timed(lambda mod: mod.linear_predict(*args(nt)), repeats, mods)
        del indptr, indices
    for nt in threads:
        report(label, nt, results[nt], list(mods))


def fit_case(mods, n, d, per_row, threads, repeats, seed=1):
    rng = np.random.default_rng(seed)
    base = rising_rows(rng, n, d, per_row)
    data = rng.standard_normal(n * per_row, dtype=np.float32)
    y = np.where(rng.standard_normal(n) > 0, 1.0, -1.0).astype(np.float32)
    # The same matrix by columns: rising example indices within each column.
    rows = np.repeat(np.arange(n, dtype=np.uint32), per_row)
    cols = base.reshape(-1)
    by_col = np.lexsort((rows, cols))
    col_ind, col_val = rows[by_col], data[by_col]
    col_ptr = np.zeros(d + 1, dtype=np.uint64)
    np.cumsum(np.bincount(cols, minlength=d), out=col_ptr[1:])

    def shuffled_columns(order):
        """Column indices and values, each column in the given order."""
        if order == "sorted":
            return col_ind, col_val
        perm = np.arange(col_ind.size)
        for j in range(d):
            b, e = int(col_ptr[j]), int(col_ptr[j + 1])
            perm[b:e] = perm[b:e][::-1] if order == "reversed" else rng.permutation(perm[b:e])
        return col_ind[perm], col_val[perm]

    def args(primal, indptr, indices, values, nt):
        return (1, 1.0, 0.0, 0, 0, 0, nt, int(primal), n, d, values.size, indptr, indices, values, y, 0, 0, 0,
                EMPTY_U32, b"", 0, "l2", 0.0, 0, 0, 0.0, 0, 0.0, 0.0, 1, 0, 1.0, "")

    for primal in (False, True):
        results = {t: {} for t in threads}
        for order in ORDERS:
            if primal:
                indptr, (indices, values) = col_ptr, shuffled_columns(order)
            else:
                indptr, rows_ind = csr_arrays(reorder(base, order, rng))
                indices, values = rows_ind, data
            for nt in threads:
                results[nt][order] = timed(lambda mod: mod.lr_fit(*args(primal, indptr, indices, values, nt)),
                                           repeats, mods)
        label = f"lr_fit 1 epoch {'primal (CSC)' if primal else 'dual (CSR)'} {n}x{d}"
        for nt in threads:
            report(label, nt, results[nt], list(mods))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("DRAVIK_BUILD_DIR", os.path.join(ROOT, "build", "lib")))
    ap.add_argument("--against", default=None, help="a second build directory, e.g. the baseline")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--cases", default="predict,short,wide,fit")
    ap.add_argument("--scale", type=float, default=1.0, help="factor on the numbers of rows")
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()

    mods = {"new": load(args.build_dir, args.module)}
    if args.against:
        mods = {"old": load(args.against, args.module), **mods}
    threads = [int(t) for t in args.threads.split(",")]
    cases = args.cases.split(",")
    print(f"module {args.module}; builds: " + ", ".join(f"{k} = {m.__file__}" for k, m in mods.items()))
    if "predict" in cases:
        n = int(1_000_000 * args.scale)
        predict_case(mods, f"linear_predict {n}x1000, 100/row", n, 1000, 100, threads, args.repeats)
    if "short" in cases:
        n = int(300_000 * args.scale)
        predict_case(mods, f"linear_predict {n}x1000, 50/row", n, 1000, 50, threads, args.repeats)
    if "wide" in cases:
        n = int(300_000 * args.scale)
        predict_case(mods, f"linear_predict {n}x100000, 50/row", n, 100_000, 50, threads, args.repeats)
    if "fit" in cases:
        fit_case(mods, int(200_000 * args.scale), 1000, 50, threads, max(3, args.repeats // 2))


if __name__ == "__main__":
    main()
