"""Prediction time of forests and boosters, plain and compressed, by batch
size and thread count: single rows, the few-rows walks (up to 31 rows) and
batches, at 1, 2, 4 and 8 threads, in both deliverables, for two builds side
by side (calls of the builds alternate, so that both see the same load).

    PYTHONPATH=build/lib .venv/bin/python bench/bench_predict_batches.py --before /work/baseline/build/lib
    .venv/bin/python bench/bench_predict_batches.py --models forest-binary --rows 1 --threads 8 --repeat 400

Models: forests of --trees trees of depth --depth (binary, regression, three
classes) and boosters of --trees rounds of depth --depth from base score 0.3
(mse, logloss, softmax over three classes), fitted once on 20000 x 30
gaussian rows (kept in --cache-dir) and compressed by each build and
deliverable itself. Prints, per case, the median (and minimum) time of one
call in each build and the ratio after / before, and at the end the
geometric mean of the ratios. Every call's output is compared across builds
too: builds that disagree are named.

For instruction counts, run one build alone under callgrind (model read from
the cache, so the fit is not counted), with OMP_WAIT_POLICY=passive so that
waiting threads do not spin:

    OMP_WAIT_POLICY=passive valgrind --tool=callgrind --callgrind-out-file=/dev/null \\
        .venv/bin/python bench/bench_predict_batches.py --after build/lib --models forest-binary --rows 1 ...
"""
import argparse
import math
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from bench_sparse_rows import load  # noqa: E402  (two builds side by side)
from test_forest import model_bytes  # noqa: E402
from test_forest import put_bytes as capsule  # noqa: E402

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)

# name: (family, objective or task, classes)
MODELS = {
    "forest-binary": ("forest", "classification", 2),
    "forest-regression": ("forest", "regression", 2),
    "forest-3class": ("forest", "classification", 3),
    "booster-mse": ("booster", "mse", 2),
    "booster-logloss": ("booster", "logloss", 2),
    "booster-softmax": ("booster", "softmax", 3),
}


def table(n, f, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    z = X[:, 0] + 0.5 * X[:, 1] ** 2 - 0.3 * X[:, 2] * X[:, 3] + 0.2 * X[:, 4:10].sum(1)
    return X, z


def labels(z, objective, k):
    if k > 2:
        return np.digitize(z, [-0.3, 0.8]).astype(np.float32)
    if objective in ("logloss", "classification"):
        return (z > 0.4).astype(np.float32)
    return z.astype(np.float32)


def fitted(mod, name, trees, depth, X, z, cache_dir):
    """Plain model bytes, fitted by mod or read from the cache."""
    path = os.path.join(cache_dir, f"{name}-{trees}-{depth}.bin")
    if os.path.exists(path):
        with open(path, "rb") as fh:
            return fh.read()
    family, objective, k = MODELS[name]
    n, f = X.shape
    y = labels(z, objective, k)
    cap = mod.model_allocate()
    if family == "forest":
        crit = "mse" if objective == "regression" else "gini"
        mod.rfc_fit(objective, trees, crit, depth, 1, 0, 1, 0, 42, 0, 1, 64, 0, E32, 0, n, f, k, E64, E32, X.ravel(),
                    y, EF, cap)
    else:
        general = dict(num_threads=0, num_round=trees, objective=objective, base_score=0.3, learning_rate=0.1,
                       min_max_depth=depth, max_max_depth=depth)
        mod.booster_fit(general, dict(use_histograms=True, hist_nbins=64), {}, {}, n, f, E64, E32, X.ravel(), y, 0,
                        0, E64, E32, EF, EF, EF, EF, k, E32, 1, cap)
    b = model_bytes(mod, cap)
    os.makedirs(cache_dir, exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(b)
    return b


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", help="build/lib directory of the build before (optional)")
    ap.add_argument("--after", default=os.path.join(ROOT, "build", "lib"))
    ap.add_argument("--modules", default="libdravikcore,libdravikcore_avx2")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--kinds", default="plain,compressed")
    ap.add_argument("--rows", default="1,3,7,31,2000")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=0, help="calls per build and case (0: about 0.2 s of calls)")
    ap.add_argument("--cache-dir", default="/tmp/dravik_bench_predict_batches")
    a = ap.parse_args()

    builds = {"after": a.after} if not a.before else {"before": a.before, "after": a.after}
    X, z = table(20000, 30, 0)
    Xp, _ = table(max(int(r) for r in a.rows.split(",")), 30, 1)
    ratios = []
    print(f"{a.trees} trees of depth {a.depth}; builds: " + ", ".join(f"{k} {v}" for k, v in builds.items()),
          flush=True)
    for mod_name in a.modules.split(","):
        mods = {b: load(d, mod_name) for b, d in builds.items()}
        for name in a.models.split(","):
            family, objective, k = MODELS[name]
            plain = fitted(mods["after"], name, a.trees, a.depth, X, z, a.cache_dir)
            proba = 0 if objective in ("mse", "regression") else 1
            for kind in a.kinds.split(","):
                caps = {}
                for b, mod in mods.items():
                    cap, cid = capsule(mod, plain), 0
                    if kind == "compressed":
                        opt = mod.booster_optimize_trees if family == "booster" else mod.rfc_optimize_trees
                        cid, _ = opt(len(X), X.shape[1], X.ravel(), 0, cap, None)
                    caps[b] = (cap, cid)
                fn = {b: (m.booster_predict if family == "booster" else m.rfc_predict) for b, m in mods.items()}
                for rows in (int(r) for r in a.rows.split(",")):
                    flat = np.ascontiguousarray(Xp[:rows]).ravel()
                    for threads in (int(t) for t in a.threads.split(",")):
                        def call(b, rows=rows, flat=flat, threads=threads):
                            cap, cid = caps[b]
                            return fn[b](rows, 30, threads, E64, E32, flat, proba, k, cid, cap)[0]

                        outs = {b: call(b) for b in builds}  # warm-up, and the outputs compared
                        t0 = time.perf_counter()
                        call("after")
                        one = time.perf_counter() - t0
                        reps = a.repeat or max(3, min(2000, int(0.2 / max(one, 1e-7))))
                        times = {b: [] for b in builds}
                        for _ in range(reps):
                            for b in builds:
                                t0 = time.perf_counter()
                                call(b)
                                times[b].append(time.perf_counter() - t0)
                        cells = "  ".join(f"{b} {statistics.median(t) * 1e6:10.1f} ({min(t) * 1e6:10.1f}) us"
                                          for b, t in times.items())
                        line = f"{mod_name:19s} {name:17s} {kind:10s} rows {rows:6d} threads {threads}  {cells}"
                        if "before" in builds:
                            r = statistics.median(times["after"]) / statistics.median(times["before"])
                            ratios.append(r)
                            same = np.array_equal(outs["before"].view(np.uint64), outs["after"].view(np.uint64))
                            line += f"  after/before {r:5.2f}" + ("" if same else "  (outputs differ)")
                        print(line, flush=True)
    if ratios:
        gm = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"geometric mean of after/before over {len(ratios)} cases: {gm:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
