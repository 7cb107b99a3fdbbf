"""Random forest training: 100 trees of depth 10 on dense float32 rows
(default 1M x 50), ours (histogram and exact split search) against
scikit-learn's RandomForestClassifier and LightGBM's random-forest mode
(boosting="rf"), all with the same depth, per-split feature fraction (sqrt of
the feature count), bootstrap-style row sampling and thread count. Prints
wall and CPU seconds, the load average around each fit, held-out accuracy,
the ratios and the core count.

    PYTHONPATH=build/lib .venv/bin/python bench/bench_forest_fit.py
    PYTHONPATH=build/lib .venv/bin/python bench/bench_forest_fit.py --rows 200000 --trees 20
    .venv/bin/python bench/bench_forest_fit.py --only ours-hist --weights wide --lib /path/to/other/build/lib

--weights gives every row a sample weight (uniform: 0.5 to 1.5; wide: 10^U(-20, 0),
which histogram differences cannot hold), --lib measures another build, and
every contender also reports its process's peak resident memory.

Each contender runs in its own process (fresh OpenMP runtime, no thread pool
left over from another library, a timeout that can stop it) on the same data,
regenerated from the same seed. Every fit includes its own data preparation
(our presorting or binning, LightGBM's Dataset construction); data generation
and accuracy scoring are not timed.

Row sampling: ours and scikit-learn draw n rows with replacement per tree;
LightGBM cannot, so it takes the nearest equivalent, a 63.2% subsample without
replacement every round (bagging_freq=1). num_leaves is 2^depth so that the
depth, not the leaf count, bounds its trees.

OpenMP wait policy: LightGBM (and our builder) use libgomp, whose default
busy-waiting at barriers collapses when the machine is oversubscribed by other
work (LightGBM's thousands of short parallel regions per tree went from 0.1 s
to over 30 s per tree at 200k rows under a load of 14 on 8 cores). The
benchmark therefore runs every contender with OMP_WAIT_POLICY=PASSIVE unless
the caller set it; scikit-learn's forest uses joblib threads and is not
affected. Pass --wait-policy ACTIVE for the runtime default on a quiet machine.
"""
import argparse
import importlib
import json
import math
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTENDERS = ("ours-hist", "ours-exact", "lightgbm", "sklearn")
LABELS = {"ours-hist": "ours, histogram", "ours-exact": "ours, exact", "lightgbm": "LightGBM rf",
          "sklearn": "scikit-learn"}


def make_data(n, f):
    import numpy as np
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n + 100_000, f)).astype(np.float32)
    y = (X[:, :5].sum(1) + 0.5 * X[:, 5] * X[:, 6] + rng.normal(size=len(X)) > 0).astype(np.float32)
    return np.ascontiguousarray(X[:n]), y[:n], np.ascontiguousarray(X[n:]), y[n:]


def sample_weights(kind, n):
    import numpy as np
    if kind == "none":
        return np.zeros(0, np.float32)
    rng = np.random.default_rng(2)
    if kind == "uniform":
        return rng.uniform(0.5, 1.5, n).astype(np.float32)
    return (10.0 ** rng.uniform(-20, 0, n)).astype(np.float32)


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def run_one(a):
    """Fits one contender in this process and prints one JSON line."""
    import numpy as np
    n, f = a.rows, a.features
    mf = max(1, int(math.sqrt(f)))
    threads = a.threads or os.cpu_count()
    X, y, Xte, yte = make_data(n, f)
    w = sample_weights(a.weights, n)

    if a.run.startswith("ours"):
        sys.path.insert(0, a.lib)
        mod = importlib.import_module(a.module)
        e32, e64, ef = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
        hist = 1 if a.run == "ours-hist" else 0

        def fit():
            cap = mod.model_allocate()
            # task, trees, criterion, depth, min leaf, features per split, bootstrap, threads, seed, spare,
            # histograms, bins, gpu, gpu ids, compress, rows, features, classes, dense data, labels, weights
            mod.rfc_fit("classification", a.trees, "gini", a.depth, 1, mf, 1, threads, 42, 0, hist, a.bins, 0,
                        e32, 0, n, f, 2, e64, e32, X.ravel(), y, w, cap)
            return cap

        def accuracy(cap):
            p = mod.rfc_predict(len(Xte), f, threads, e64, e32, Xte.ravel(), 0, 2, 0, cap)[0]
            return float(((p > 0) == (yte > 0)).mean())
    elif a.run == "lightgbm":
        import lightgbm as lgb

        params = dict(objective="binary", boosting="rf", bagging_freq=1, bagging_fraction=1.0 - 1.0 / math.e,
                      feature_fraction_bynode=mf / f, max_depth=a.depth, num_leaves=2 ** a.depth,
                      max_bin=a.bins - 1, num_threads=threads, verbose=-1, min_data_in_leaf=1,
                      min_sum_hessian_in_leaf=0.0, feature_pre_filter=False, seed=42)

        def fit():
            return lgb.train(params, lgb.Dataset(X, y, weight=w if len(w) else None, params=params),
                             num_boost_round=a.trees)

        def accuracy(booster):
            return float(((booster.predict(Xte, num_threads=threads) > 0.5) == (yte > 0)).mean())
    else:
        from sklearn.ensemble import RandomForestClassifier

        def fit():
            return RandomForestClassifier(n_estimators=a.trees, max_depth=a.depth, max_features=mf, bootstrap=True,
                                          min_samples_leaf=1, n_jobs=threads,
                                          random_state=0).fit(X, y, sample_weight=w if len(w) else None)

        def accuracy(model):
            return float(model.score(Xte, yte))

    load0 = os.getloadavg()[0]
    c0, t0 = cpu_seconds(), time.perf_counter()
    model = fit()
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    load1 = os.getloadavg()[0]
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(dict(run=a.run, wall=wall, cpu=cpu, rss=rss, load=[load0, load1], acc=accuracy(model))),
          flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--depth", type=int, default=10)
    ap.add_argument("--bins", type=int, default=256, help="bins per feature (LightGBM: max_bin = bins - 1)")
    ap.add_argument("--threads", type=int, default=0, help="0: all cores")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--only", default=",".join(CONTENDERS), help="comma-separated subset of " + ",".join(CONTENDERS))
    ap.add_argument("--timeout", type=float, default=1800.0, help="seconds per contender before it is stopped")
    ap.add_argument("--wait-policy", default=None, help="OMP_WAIT_POLICY for every contender (default PASSIVE)")
    ap.add_argument("--weights", choices=("none", "uniform", "wide"), default="none", help="sample weights")
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "lib"), help="directory of our modules")
    ap.add_argument("--run", choices=CONTENDERS, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.run:
        return run_one(a)

    cores = os.cpu_count()
    threads = a.threads or cores
    env = dict(os.environ)
    env["OMP_WAIT_POLICY"] = a.wait_policy or env.get("OMP_WAIT_POLICY", "PASSIVE")
    mf = max(1, int(math.sqrt(a.features)))
    print(f"rows {a.rows}, features {a.features}, trees {a.trees}, depth {a.depth}, features per split {mf}, "
          f"bins {a.bins}, threads {threads} of {cores} cores, module {a.module}, weights {a.weights}, "
          f"OMP_WAIT_POLICY {env['OMP_WAIT_POLICY']}", flush=True)
    results = {}
    for name in a.only.split(","):
        if name not in CONTENDERS:
            ap.error(f"unknown contender {name}")
        cmd = [sys.executable, os.path.abspath(__file__), "--run", name, "--rows", str(a.rows), "--features",
               str(a.features), "--trees", str(a.trees), "--depth", str(a.depth), "--bins", str(a.bins),
               "--threads", str(threads), "--module", a.module, "--weights", a.weights, "--lib", a.lib]
        try:
            out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print(f"  {LABELS[name]:<17} did not finish within {a.timeout:.0f} s (load {os.getloadavg()[0]:.1f})",
                  flush=True)
            continue
        if out.returncode != 0:
            print(f"  {LABELS[name]:<17} failed:\n{out.stderr}", flush=True)
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[name] = r
        print(f"  {LABELS[name]:<17} {r['wall']:8.2f} s wall {r['cpu']:9.2f} s CPU {r['rss']:7.0f} MiB peak   "
              f"held-out accuracy {r['acc']:.4f}   load {r['load'][0]:.1f} -> {r['load'][1]:.1f}", flush=True)
    ours = [results[k] for k in ("ours-hist", "ours-exact") if k in results]
    if ours:
        best = min(ours, key=lambda r: r["wall"])
        for name in ("sklearn", "lightgbm"):
            if name in results:
                r = results[name]
                print(f"  {LABELS[name]} / fastest ours: {r['wall'] / best['wall']:6.2f}x wall, "
                      f"{r['cpu'] / best['cpu']:6.2f}x CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
