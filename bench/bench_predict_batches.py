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

A model may carry its own size, name:trees or name:trees:depth
(--models booster-mse:2000:4,forest-binary:100).

On a shared, loaded machine, --processes N measures CPU time instead: each
build runs in a fresh process, N processes per build and model, the builds'
processes alternating (ABC CBA ...); a process times blocks of calls by its
CPU time (OMP_WAIT_POLICY=passive, so waiting threads count nothing) and
keeps the median block. --builds names any number of builds, the last one
compared with each other. Prints, per case, each build's median over its
processes and, per comparison, the median and the range of the ratios of
processes run side by side. bench/compressed_few_rows.sh builds two
earlier revisions and prints their few-rows table of compressed models:

    .venv/bin/python bench/bench_predict_batches.py --processes 12 --kinds compressed --rows 1,7 --threads 1 \\
        --builds earlier=/tmp/earlier/build/lib,after=build/lib --models booster-mse:2000:4,forest-binary

--callgrind counts instructions instead (load-independent): one process
per build and model under callgrind counts, case by case, the
instructions inside the predict method over 221 calls (its argument
checks included; the interpreter's call, the fit and the compression
not).

For instruction counts of everything (compression included), run one build
alone under callgrind (model read from the cache, so the fit is not
counted), with OMP_WAIT_POLICY=passive so that waiting threads do not spin:

    OMP_WAIT_POLICY=passive valgrind --tool=callgrind --callgrind-out-file=/dev/null \\
        .venv/bin/python bench/bench_predict_batches.py --after build/lib --models forest-binary --rows 1 ...
"""
import argparse
import hashlib
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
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


def model_specs(a):
    """--models as (label, name, trees, depth); a name may carry :trees or :trees:depth."""
    out = []
    for item in a.models.split(","):
        name, *size = item.split(":")
        if name not in MODELS or len(size) > 2:
            raise SystemExit(f"unknown model {item!r} (known: {', '.join(MODELS)}, each as name[:trees[:depth]])")
        trees = int(size[0]) if size else a.trees
        depth = int(size[1]) if len(size) > 1 else a.depth
        out.append((f"{name}:{trees}:{depth}", name, trees, depth))
    return out


def prepared(mod, name, plain, kind, X):
    """(capsule of the plain bytes, cache id), compressed by mod itself for kind "compressed"."""
    cap, cid = capsule(mod, plain), 0
    if kind == "compressed":
        opt = mod.booster_optimize_trees if MODELS[name][0] == "booster" else mod.rfc_optimize_trees
        cid, _ = opt(len(X), X.shape[1], X.ravel(), 0, cap, None)
    return cap, cid


def caller(mod, name, cap, cid, rows, threads, Xp):
    family, objective, k = MODELS[name]
    fn = mod.booster_predict if family == "booster" else mod.rfc_predict
    proba = 0 if objective in ("mse", "regression") else 1
    flat = np.ascontiguousarray(Xp[:rows]).ravel()
    return lambda: fn(rows, 30, threads, E64, E32, flat, proba, k, cid, cap)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", help="build/lib directory of the build before (optional)")
    ap.add_argument("--after", default=os.path.join(ROOT, "build", "lib"))
    ap.add_argument("--builds", help="label=build/lib,... for --processes and --callgrind (the last one compared with "
                    "each)")
    ap.add_argument("--modules", default="libdravikcore,libdravikcore_avx2")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--kinds", default="plain,compressed")
    ap.add_argument("--rows", default="1,3,7,31,2000")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=0, help="calls per build and case (0: about 0.2 s of calls)")
    ap.add_argument("--cache-dir", default="/tmp/dravik_bench_predict_batches")
    ap.add_argument("--processes", type=int, default=0, help="CPU time in N fresh processes per build, alternating")
    ap.add_argument("--blocks", type=int, default=15, help="--processes: timed blocks of calls in each process")
    ap.add_argument("--callgrind", action="store_true", help="instructions of one call, counted by callgrind")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        return worker(a)
    if a.processes or a.callgrind:
        return by_processes(a)

    builds = {"after": a.after} if not a.before else {"before": a.before, "after": a.after}
    X, z = table(20000, 30, 0)
    Xp, _ = table(max(int(r) for r in a.rows.split(",")), 30, 1)
    ratios = []
    print(f"{a.trees} trees of depth {a.depth} unless said; builds: "
          + ", ".join(f"{k} {v}" for k, v in builds.items()), flush=True)
    for mod_name in a.modules.split(","):
        mods = {b: load(d, mod_name) for b, d in builds.items()}
        for label, name, trees, depth in model_specs(a):
            plain = fitted(mods["after"], name, trees, depth, X, z, a.cache_dir)
            for kind in a.kinds.split(","):
                caps = {b: prepared(mod, name, plain, kind, X) for b, mod in mods.items()}
                for rows in (int(r) for r in a.rows.split(",")):
                    for threads in (int(t) for t in a.threads.split(",")):
                        calls = {b: caller(mods[b], name, *caps[b], rows, threads, Xp) for b in builds}
                        outs = {b: calls[b]() for b in builds}  # warm-up, and the outputs compared
                        t0 = time.perf_counter()
                        calls["after"]()
                        one = time.perf_counter() - t0
                        reps = a.repeat or max(3, min(2000, int(0.2 / max(one, 1e-7))))
                        times = {b: [] for b in builds}
                        for _ in range(reps):
                            for b in builds:
                                t0 = time.perf_counter()
                                calls[b]()
                                times[b].append(time.perf_counter() - t0)
                        cells = "  ".join(f"{b} {statistics.median(t) * 1e6:10.1f} ({min(t) * 1e6:10.1f}) us"
                                          for b, t in times.items())
                        line = f"{mod_name:19s} {label:22s} {kind:10s} rows {rows:6d} threads {threads}  {cells}"
                        if "before" in builds:
                            r = statistics.median(times["after"]) / statistics.median(times["before"])
                            ratios.append(r)
                            same = np.array_equal(outs["before"].view(np.uint64), outs["after"].view(np.uint64))
                            line += f"  after/before {r:5.2f}" + ("" if same else "  (outputs differ)")
                        print(line, flush=True)
    if ratios:
        print(f"geometric mean of after/before over {len(ratios)} cases: {geomean(ratios):.3f}")
    return 0


WARM_UP = 20  # calls before the timed ones
CALLGRIND_CALLS = 200


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def cases(a):
    return [(kind, int(r), int(t)) for kind in a.kinds.split(",") for r in a.rows.split(",")
            for t in a.threads.split(",")]


def worker(a):
    """One build, module and model in this process: one JSON line per case, with the CPU
    time of one call in each timed block (or, with --calls, just that many calls)."""
    (label, name, trees, depth), = model_specs(a)
    mod = load(a.after, a.modules)
    X, z = table(20000, 30, 0)
    Xp, _ = table(max(int(r) for r in a.rows.split(",")), 30, 1)
    plain = fitted(mod, name, trees, depth, X, z, a.cache_dir)
    for kind, rows, threads in cases(a):
        cap, cid = prepared(mod, name, plain, kind, X)
        call = caller(mod, name, cap, cid, rows, threads, Xp)
        digest = hashlib.sha1(call().tobytes()).hexdigest()
        for _ in range(WARM_UP):
            call()
        per_call = []
        if a.calls:
            for _ in range(a.calls):
                call()
        else:
            t0 = time.process_time()
            call()
            n = max(5, int(0.02 / max(time.process_time() - t0, 2e-6)))  # blocks of about 20 ms
            for _ in range(a.blocks):
                c0 = time.process_time_ns()
                for _ in range(n):
                    call()
                per_call.append((time.process_time_ns() - c0) / n / 1e3)
        print(json.dumps(dict(kind=kind, rows=rows, threads=threads, us=per_call, digest=digest)), flush=True)
    return 0


def run_worker(a, lib, mod_name, item, calls=0):
    """The worker's lines for one build, module and model, keyed by case. With a number of
    calls, runs under callgrind and adds each case's instructions inside the predict method."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--after", lib, "--modules", mod_name,
           "--models", item, "--kinds", a.kinds, "--rows", a.rows, "--threads", a.threads,
           "--blocks", str(a.blocks), "--calls", str(calls), "--cache-dir", a.cache_dir]
    env = dict(os.environ, OMP_WAIT_POLICY="passive", PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        if calls:
            # Counted only inside the predict methods (not the start, the fit or the compression), and
            # dumped as each case starts (it allocates a capsule): part 1 is empty, part i + 1 is case i.
            cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
                   "--toggle-collect=rfc_predict(_object*, _object*)",
                   "--toggle-collect=booster_predict(_object*, _object*)",
                   "--dump-before=model_allocate(_object*, _object*)"] + cmd
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise SystemExit(f"worker failed: {' '.join(cmd)}\n{done.stderr}")
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        if calls:
            parts = {}
            for name in os.listdir(tmp):
                with open(os.path.join(tmp, name)) as fh:
                    text = fh.read()
                parts[int(re.search(r"^part: (\d+)", text, re.M).group(1))] = \
                    int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
            counts = [parts[k] for k in sorted(parts)][1:]
            assert len(counts) == len(lines), (len(counts), len(lines))
            for d, n in zip(lines, counts):
                d["instructions"] = n
    return {(d["kind"], d["rows"], d["threads"]): d for d in lines}


def by_processes(a):
    if a.builds:
        builds = dict(item.split("=", 1) for item in a.builds.split(","))
    else:
        builds = {"before": a.before, "after": a.after} if a.before else {"after": a.after}
    labels = list(builds)
    last, others = labels[-1], labels[:-1]
    X, z = table(20000, 30, 0)
    measure = f"instructions of one call inside the method (callgrind, {CALLGRIND_CALLS} calls)" if a.callgrind else \
        f"CPU us of one call: median of {a.processes} fresh processes per build, alternating"
    print(f"{measure}; builds: " + ", ".join(f"{k} {v}" for k, v in builds.items()), flush=True)
    for mod_name in a.modules.split(","):
        summary = {o: [] for o in others}
        fitter = load(builds[last], mod_name)
        for label, name, trees, depth in model_specs(a):
            fitted(fitter, name, trees, depth, X, z, a.cache_dir)  # once, then read by every process
            item = f"{name}:{trees}:{depth}"
            per = {b: {} for b in labels}      # build -> case -> per-process values
            digests = {b: {} for b in labels}
            if a.callgrind:
                for b in labels:
                    for case, d in run_worker(a, builds[b], mod_name, item, calls=CALLGRIND_CALLS).items():
                        per[b][case] = [d["instructions"] / (CALLGRIND_CALLS + WARM_UP + 1)]
                        digests[b][case] = d["digest"]
            else:
                for rep in range(a.processes):
                    for b in (labels if rep % 2 == 0 else labels[::-1]):
                        for case, d in run_worker(a, builds[b], mod_name, item).items():
                            per[b].setdefault(case, []).append(statistics.median(d["us"]))
                            digests[b][case] = d["digest"]
            for case in per[last]:
                kind, rows, threads = case
                cells = "  ".join(f"{b} {statistics.median(per[b][case]):{'12.0f' if a.callgrind else '8.2f'}}"
                                  for b in labels)
                line = f"{mod_name:19s} {label:22s} {kind:10s} rows {rows:4d} threads {threads}  {cells}"
                for o in others:
                    pairs = [x / y for x, y in zip(per[last][case], per[o][case])]
                    r = statistics.median(pairs)
                    summary[o].append(r)
                    line += f"  {last}/{o} {r:5.3f}"
                    if len(pairs) > 1:
                        line += f" ({min(pairs):.2f}-{max(pairs):.2f})"
                    if digests[o][case] != digests[last][case]:
                        line += " (outputs differ)"
                print(line, flush=True)
        for o, rs in summary.items():
            if rs:
                print(f"{mod_name}: {last}/{o} {min(rs):.3f} to {max(rs):.3f} over {len(rs)} cases, geometric mean "
                      f"{geomean(rs):.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
