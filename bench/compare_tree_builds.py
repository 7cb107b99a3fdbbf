#!/usr/bin/env python3
"""Whether two builds fit trees, forests and boosters alike, to the bit, and
what the fits cost on each.

Default: random fits (single trees of every task, forests with and without
bootstrap, boosters of the six objectives; exact and histogram split
search; depth, shape, threads, bins, sampling and the booster's settings
drawn per fit), run by each build in a process of its own; compared are the
models' bytes (or the messages of refusals). --weights picks the weights:
"none" (the default), "ones", or "spread" (10^U spreads, zeros, whole
numbers, heavy rows, as tests/python/test_trees_weights.py draws them: the
fits the weight mends may change) or "plain" (0.1 to 3 and counts 1 to
1000, with or without zeros).

    .venv/bin/python bench/compare_tree_builds.py --lib /work/main/build/lib --lib build/lib [--fits 600] \
        [--weights none] [--module libdravikcore_avx2]

--time: CPU seconds of large fits (a fresh process per run, the builds
alternating) and the peak resident memory of each process; with --callgrind
the instructions of the fit call instead (load-independent; one process per
build and case under callgrind, counted inside the method only):

    .venv/bin/python bench/compare_tree_builds.py --lib ... --lib ... --time [--repeats 5] [--rows 200000]
    .venv/bin/python bench/compare_tree_builds.py --lib ... --lib ... --time --callgrind --rows 50000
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

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python")

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
OBJECTIVES = ["mse", "logloss", "cross_entropy", "softmax", "poisson", "quantile"]


def load(libdir, name):
    sys.path.insert(0, libdir)
    return importlib.import_module(name)


def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def case(k, seed, weights):
    """The k-th random fit: a method name and its arguments."""
    rng = np.random.default_rng([seed, k])
    n, f = int(rng.integers(20, 1500)), int(rng.integers(1, 12))
    X = rng.normal(size=(n, f))
    if rng.random() < 0.3:
        X = np.round(X * rng.choice([1, 4]))  # ties
    X = X.astype(np.float32)
    t = X[:, 0] + np.sin(2 * X[:, min(1, f - 1)]) + 0.3 * rng.normal(size=n)
    if weights == "none":
        sw = EF
    elif weights == "ones":
        sw = np.ones(n, np.float32)
    else:
        # The weighted-fit generator's weights (imported here: the timed children stay lean).
        sys.path.insert(0, TESTS)
        from test_trees_weights import KINDS, weights_of
        sw = weights_of(rng, n, str(rng.choice(["counts", "plain"] if weights == "plain" else KINDS)))
    hist = int(rng.random() < 0.5)
    nbins = int(rng.choice([8, 32, 64, 256]))
    threads = int(rng.choice([1, 2, 4]))
    flat = np.ascontiguousarray(X).ravel()
    kind = k % 3
    if kind == 0:  # a single tree
        task = str(rng.choice(["regression", "binary", "classes"]))
        y, ncls = {"regression": (t * float(rng.choice([1.0, 1e3])), 2), "binary": ((t > 0) * 1.0, 2),
                   "classes": (np.digitize(t, [-0.5, 0.5, 1.2]) * 1.0, 4)}[task]
        tk, crit = ("regression", "mse") if task == "regression" else ("classification", "gini")
        depth = int(rng.choice([0, 2, 4, 8, 12]))
        return "dtc_fit", (tk, crit, depth, int(rng.choice([1, 1, 3])), 0, int(rng.integers(0, 99)), 0, threads,
                           hist, nbins, 0, 0, n, f, ncls, E64, E32, flat, y.astype(np.float32), sw)
    if kind == 1:  # a forest
        task = str(rng.choice(["regression", "binary", "classes"]))
        y, ncls = {"regression": (t, 2), "binary": ((t > 0) * 1.0, 2),
                   "classes": (np.digitize(t, [-0.5, 0.5]) * 1.0, 3)}[task]
        tk, crit = ("regression", "mse") if task == "regression" else ("classification", "gini")
        return "rfc_fit", (tk, int(rng.integers(2, 8)), crit, int(rng.choice([0, 3, 6, 10])), 1,
                           int(rng.choice([0, 0, max(1, f // 2)])), int(rng.integers(0, 2)), threads,
                           int(rng.integers(0, 99)), 0, hist, nbins, 0, E32, 0, n, f, ncls, E64, E32, flat,
                           y.astype(np.float32), sw)
    obj = OBJECTIVES[(k // 3) % len(OBJECTIVES)]
    ncls = 2
    if obj == "mse" or obj == "quantile":
        y = t * float(rng.choice([1.0, 10.0]))
    elif obj in ("logloss", "cross_entropy"):
        y = (t > 0) * 1.0
        if obj == "cross_entropy" and rng.random() < 0.5:
            y = 1 / (1 + np.exp(-t))
    elif obj == "softmax":
        ncls = int(rng.integers(3, 5))
        y = np.digitize(t, np.linspace(-1, 1, ncls - 1)) * 1.0
    else:
        y = rng.poisson(np.exp(0.5 * t)) * 1.0
    lo = int(rng.integers(1, 6))
    general = dict(objective=obj, num_round=int(rng.integers(3, 40)), min_max_depth=lo,
                   max_max_depth=lo + int(rng.integers(0, 4)), learning_rate=float(rng.choice([0.1, 0.3, 0.7, 1.0])),
                   random_state=int(rng.integers(0, 99)), num_threads=threads)
    if obj == "poisson":
        general["base_score"] = float(max(y.mean(), 0.1))
    trees = dict(use_histograms=bool(hist), hist_nbins=nbins, lambda_l2=float(rng.choice([0.0, 0.0, 1.0, 5.0])),
                 colsample_bytree=float(rng.choice([1.0, 1.0, 0.6])), subsample=float(rng.choice([1.0, 1.0, 0.7])))
    if obj == "quantile":
        trees["alpha"] = float(rng.choice([0.2, 0.5, 0.9]))
    if obj != "quantile" and rng.random() < 0.3:
        trees["max_delta_step"] = float(rng.choice([0.5, 2.0]))
    return "booster_fit", (general, trees, {}, {}, n, f, E64, E32, flat, y.astype(np.float32), 0, 0, E64, E32, EF,
                           EF, sw, EF, ncls, E32, 1)


def child_fits(libdir, module, fits, seed, weights, out):
    import warnings
    warnings.simplefilter("ignore")
    mod = load(libdir, module)
    res = []
    for k in range(fits):
        name, args = case(k, seed, weights)
        cap = mod.model_allocate()
        try:
            getattr(mod, name)(*args, cap)
            res.append(model_bytes(mod, cap))
        except Exception as e:  # a refusal is a result too
            res.append("%s: %s" % (type(e).__name__, e))
    with open(out, "wb") as fh:
        pickle.dump(res, fh)


def time_case(name, rows, feats, weighted, depth):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(rows, feats)).astype(np.float32)
    t = X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=rows)
    sw = (10.0 ** rng.uniform(-3, 3, rows)).astype(np.float32) if weighted else EF
    flat = X.ravel()
    if name.startswith("dtc"):
        hist = int(name.endswith("hist"))
        return "dtc_fit", ("regression", "mse", depth, 1, 0, 1, 0, 1, hist, 256, 0, 0, rows, feats, 2, E64, E32,
                           flat, t.astype(np.float32), sw)
    if name.startswith("rfc"):
        hist = int(name.endswith("hist"))
        return "rfc_fit", ("classification", 8, "gini", depth, 1, 0, 0, 1, 1, 0, hist, 256, 0, E32, 0, rows, feats,
                           2, E64, E32, flat, (t > 0).astype(np.float32), sw)
    obj = name.split("_")[1]
    hist = name.endswith("hist")
    y = (t > 0) * 1.0 if obj == "logloss" else t
    return "booster_fit", (dict(objective=obj, num_round=20, min_max_depth=depth, max_max_depth=depth,
                                learning_rate=0.3, num_threads=1),
                           dict(use_histograms=hist, hist_nbins=256), {}, {}, rows, feats, E64, E32, flat,
                           y.astype(np.float32), 0, 0, E64, E32, EF, EF, sw, EF, 2, E32, 1)


def child_time(libdir, module, name, rows, feats, weighted, depth, out):
    mod = load(libdir, module)
    meth, args = time_case(name, rows, feats, weighted, depth)
    cap = mod.model_allocate()
    t0 = time.process_time()
    getattr(mod, meth)(*args, cap)
    cpu = time.process_time() - t0
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    with open(out, "w") as fh:
        fh.write("%r %r" % (cpu, rss))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", action="append", required=True)
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--fits", type=int, default=600)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--weights", choices=["none", "ones", "plain", "spread"], default="none")
    ap.add_argument("--time", action="store_true")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--cases", nargs="*", default=["dtc_exact", "dtc_hist", "rfc_exact", "rfc_hist",
                                                   "booster_mse_exact", "booster_mse_hist",
                                                   "booster_logloss_exact", "booster_logloss_hist"])
    ap.add_argument("--child", nargs="*", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        if a.child[0] == "fits":
            child_fits(a.child[1], a.module, int(a.child[2]), int(a.child[3]), a.child[4], a.child[5])
        else:
            child_time(a.child[1], a.module, a.child[2], int(a.child[3]), int(a.child[4]), a.child[5] == "1",
                       int(a.child[6]), a.child[7])
        return
    me = os.path.abspath(__file__)
    py = sys.executable
    if not a.time:
        outs = []
        for lib in a.lib:
            fd, path = tempfile.mkstemp()
            os.close(fd)
            subprocess.run([py, me, "--lib", lib, "--module", a.module, "--child", "fits", lib, str(a.fits),
                            str(a.seed), a.weights, path], check=True)
            with open(path, "rb") as fh:
                outs.append(pickle.load(fh))
            os.unlink(path)
        same = sum(x == y for x, y in zip(*outs))
        differ = [k for k, (x, y) in enumerate(zip(*outs)) if x != y]
        refused = sum(isinstance(x, str) for x in outs[0]), sum(isinstance(x, str) for x in outs[1])
        print("%d fits (weights %s): %d identical, %d differ %s; refused %d / %d"
              % (a.fits, a.weights, same, len(differ), differ[:40], *refused))
        for k in differ[:10]:
            x, y = outs[0][k], outs[1][k]
            print("  fit %d %s: %s | %s" % (k, case(k, a.seed, a.weights)[0],
                                             x if isinstance(x, str) else "%d bytes" % len(x),
                                             y if isinstance(y, str) else "%d bytes" % len(y)))
        return
    print("%s: %d x %d, one thread%s" % ("instructions of the fit call (callgrind)" if a.callgrind else
                                          "CPU seconds, median of %d fresh processes per build, alternating; "
                                          "peak RSS" % a.repeats, a.rows, a.features, "" if a.callgrind else ""),
          flush=True)
    for name in a.cases:
        for weighted in (0, 1):
            depth = 6 if name.startswith("booster") else 12
            res = {lib: [] for lib in a.lib}
            for r in range(1 if a.callgrind else a.repeats):
                for lib in (a.lib if r % 2 == 0 else a.lib[::-1]):
                    fd, path = tempfile.mkstemp()
                    os.close(fd)
                    cmd = [py, me, "--lib", lib, "--module", a.module, "--child", "time", lib, name, str(a.rows),
                           str(a.features), str(weighted), str(depth), path]
                    if a.callgrind:
                        with tempfile.TemporaryDirectory() as tmp:
                            out = os.path.join(tmp, "cg.out")
                            method = name.split("_")[0] + "_fit(_object*, _object*)"
                            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                            "--collect-atstart=no", "--toggle-collect=" + method] + cmd, check=True,
                                           capture_output=True, env=dict(os.environ, OMP_WAIT_POLICY="passive"))
                            with open(out) as fh:
                                ins = int(re.search(r"^(?:summary|totals): (\d+)", fh.read(), re.M).group(1))
                        res[lib].append((float(ins), 0.0))
                    else:
                        subprocess.run(cmd, check=True)
                        with open(path) as fh:
                            res[lib].append(tuple(float(v) for v in fh.read().split()))
                    os.unlink(path)
            line = "%-22s %-8s" % (name, "weighted" if weighted else "plain")
            base = None
            for lib in a.lib:
                cpu = sorted(c for c, _ in res[lib])
                med = cpu[len(cpu) // 2]
                if a.callgrind:
                    line += "  %14.0f" % med
                else:
                    rss = max(m for _, m in res[lib])
                    line += "  %7.3f s (min %7.3f) %7.1f MB" % (med, cpu[0], rss)
                base = med if base is None else base
            line += "  ratio %.4f" % (med / base)
            print(line, flush=True)


if __name__ == "__main__":
    main()
