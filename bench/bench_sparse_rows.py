#!/usr/bin/env python3
"""Sparse rows in any order: prediction and fit time with rows sorted, reversed
and shuffled, for one or two builds.

Every method that takes CSR arrays refuses a row that holds an index twice.
Rows whose indices rise cost that check one comparison per entry; this script
shows what rows out of order cost on top (scipy leaves a matrix unsorted after
many operations). The times are medians (and minima) of --repeats calls, and
each median against that of sorted rows; with two build directories the calls
of the two alternate, over the same arrays, whose results must agree bit for
bit.

    python bench/bench_sparse_rows.py [--build-dir build/lib] [--against OTHER_BUILD/lib]
                                      [--threads 1,2,4] [--cases predict,short,wide,fit] [--scale 1.0]

Cases (numbers of rows scale with --scale):
  predict  1e6 rows x 1e3 features, 100 entries a row, linear_predict;
  short    3e5 rows x 1e3 features, 50 entries a row, linear_predict;
  wide     3e5 rows x 1e5 features, 50 entries a row, linear_predict (a marker per
           feature no longer stays in the first-level cache);
  fit      2e5 examples x 1e3 features, 50 entries a row, lr_fit with one epoch on the
           dual path (CSR, rows of examples) and the primal path (CSC, 1e3 columns of
           about 1e4 example indices each).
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


def timed(calls, repeats):
    """Median and minimum seconds of each call, all calls alternating in every round."""
    times = {key: [] for key in calls}
    for _ in range(repeats):
        for key, call in calls.items():
            t0 = time.perf_counter()
            call()
            times[key].append(time.perf_counter() - t0)
    return {key: (statistics.median(t), min(t)) for key, t in times.items()}


def report(label, threads, t, names):
    """One line per order: median (minimum) per build, and the median against sorted rows."""
    for order in ORDERS:
        cells = "  ".join(f"{name} {t[order, name][0] * 1e3:8.1f} ({t[order, name][1] * 1e3:7.1f}) ms "
                          f"x{t[order, name][0] / t['sorted', name][0]:.2f}" for name in names)
        print(f"{label:36s} threads={threads}  {order:8s}  {cells}", flush=True)


def run_orders(label, mods, threads, repeats, arrays, call):
    """Times call(mod, arrays[order], nt) for every order and build at each thread count."""
    for order, a in arrays.items():
        outs = [call(mod, a, threads[0]) for mod in mods.values()]
        for o in outs[1:]:
            assert np.array_equal(o, outs[0]), f"the builds disagree on {order} rows"
    for nt in threads:
        calls = {(order, name): (lambda mod=mod, a=a: call(mod, a, nt))
                 for order, a in arrays.items() for name, mod in mods.items()}
        report(label, nt, timed(calls, repeats), list(mods))


def predict_case(mods, label, n, d, per_row, threads, repeats, seed=0):
    rng = np.random.default_rng(seed)
    base = rising_rows(rng, n, d, per_row)
    data = rng.standard_normal(n * per_row, dtype=np.float32)
    model = rng.standard_normal((1, d))
    arrays = {order: csr_arrays(reorder(base, order, rng)) for order in ORDERS}
    del base

    def call(mod, a, nt):
        return mod.linear_predict(n, d, a[0], a[1], data, model, b"", 0, d, 2, 0, nt, 0, 1.0)

    run_orders(label, mods, threads, repeats, arrays, call)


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

    def columns(order):
        """Column offsets, indices and values, each column in the given order."""
        perm = np.arange(col_ind.size)
        if order != "sorted":
            for j in range(d):
                b, e = int(col_ptr[j]), int(col_ptr[j + 1])
                perm[b:e] = perm[b:e][::-1] if order == "reversed" else rng.permutation(perm[b:e])
        return col_ptr, col_ind[perm], col_val[perm]

    def rows_in(order):
        """Row offsets, indices and values, each row in the given order."""
        perm = reorder(np.arange(n * per_row).reshape(n, per_row), order, rng).reshape(-1)
        return csr_arrays(base)[0], base.reshape(-1)[perm], data[perm]

    for primal in (False, True):
        arrays = {order: (columns if primal else rows_in)(order) for order in ORDERS}

        def call(mod, a, nt):
            return mod.lr_fit(1, 1.0, 0.0, 0, 0, 0, nt, int(primal), n, d, a[2].size, a[0], a[1], a[2], y, 0, 0, 0,
                              EMPTY_U32, b"", 0, "l2", 0.0, 0, 0, 0.0, 0, 0.0, 0.0, 1, 0, 1.0, "")[0]

        label = f"lr_fit 1 epoch {'primal (CSC)' if primal else 'dual (CSR)'} {n}x{d}"
        run_orders(label, mods, threads, repeats, arrays, call)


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
