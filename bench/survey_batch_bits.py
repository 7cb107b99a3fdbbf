"""Random forests and boosters: does a plain batch give the same bytes at
every thread count? Each model (family, objective, rounds or trees, depth,
learning rate, base score and the data's scale drawn at random) predicts a
batch of --rows rows at 2, 3, 4 and 8 threads, compared with 1 thread (the
leaves added one by one). Prints, per build and kind, the models with some
differing row and the largest relative difference.

    .venv/bin/python bench/survey_batch_bits.py --libs /work/baseline/build/lib,build/lib --models 600

Batches of 513 to 2048 rows on two or more threads are summed by shares of
the trees; they keep the one-by-one sums wherever no partial sum rounds.

With --compressed, each model is compressed (the optimize method) and its
rows are predicted in batches of 1 to 37 rows at 1, 2, 4 and 8 threads, and
its bytes in the other deliverable, each compared with one call at 1 thread:

    .venv/bin/python bench/survey_batch_bits.py --libs build/lib --models 300 --compressed
"""
import argparse
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from bench_sparse_rows import load  # noqa: E402  (builds side by side)
from test_forest import model_bytes  # noqa: E402
from test_forest import put_bytes  # noqa: E402

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)


def fit_random(mod, rng):
    """A model fitted on random data: (capsule, predict method, proba, classes, kind, features)."""
    n, f = int(rng.integers(300, 3000)), int(rng.integers(3, 20))
    X = (rng.normal(size=(n, f)) * 10.0 ** rng.uniform(-3, 3)).astype(np.float32)
    z = X[:, 0] * 10.0 ** rng.uniform(-4, 4) + rng.normal(size=n) * 10.0 ** rng.uniform(-6, 1)
    cap = mod.model_allocate()
    if rng.integers(2) == 0:
        obj = str(rng.choice(["mse", "logloss", "softmax"]))
        k = 3 if obj == "softmax" else 2
        if k == 3:
            y = np.digitize(z, np.quantile(z, [0.33, 0.66]))
        else:
            y = (z > np.median(z)) if obj == "logloss" else z
        d = int(rng.integers(1, 9))
        general = dict(num_threads=2, num_round=int(rng.integers(10, 400)), objective=obj,
                       base_score=float(rng.uniform(-1, 1)), learning_rate=float(10 ** rng.uniform(-2, 0)),
                       min_max_depth=d, max_max_depth=d)
        trees = dict(use_histograms=bool(rng.integers(2)), hist_nbins=64)
        mod.booster_fit(general, trees, {}, {}, n, f, E64, E32, X.ravel(), y.astype(np.float32), 0, 0, E64, E32, EF,
                        EF, EF, EF, k, E32, 1, cap)
        return cap, X, mod.booster_predict, 0 if obj == "mse" else 1, k, "booster-" + obj
    task = str(rng.choice(["regression", "classification"]))
    k = 2 if task == "regression" else int(rng.integers(2, 4))
    y = z if task == "regression" else np.digitize(z, np.quantile(z, np.linspace(0, 1, k + 1)[1:-1]))
    mod.rfc_fit(task, int(rng.integers(10, 300)), "mse" if task == "regression" else "gini", int(rng.integers(2, 12)),
                1, 0, 1, 0, int(rng.integers(1000)), 0, 1, 64, 0, E32, 0, n, f, k, E64, E32, X.ravel(),
                y.astype(np.float32), EF, cap)
    return cap, X, mod.rfc_predict, 0 if task == "regression" else 1, k, "forest-" + task


def compare(got, ref):
    """Whether some output differs in its bits, and the largest relative difference."""
    if np.array_equal(got.view(np.uint64), ref.view(np.uint64)):
        return False, 0.0
    return True, float(np.max(np.abs(got - ref) / np.maximum(np.abs(ref), 1e-300)))


def tally(kinds, kind, found, worst):
    """Counts a model under its kind (found: its comparisons); returns the largest relative difference."""
    counts = kinds.setdefault(kind, [0, 0])
    counts[0] += 1
    counts[1] += any(d for d, _ in found)
    return max([worst] + [r for _, r in found])


def report(lib, what, kinds, worst):
    """kinds: kind -> [models, models with a differing row]."""
    total = sum(c[1] for c in kinds.values())
    models = sum(c[0] for c in kinds.values())
    print(f"{lib}: {total} of {models} {what} (largest relative difference {worst:.3g})")
    for kind, (n, d) in sorted(kinds.items()):
        print(f"  {kind:24s} {n:4d} models, {d:4d} differ")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--libs", default=os.path.join(ROOT, "build", "lib"), help="build/lib directories, comma-separated")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--models", type=int, default=200)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--compressed", action="store_true", help="compressed models, by batch size, threads and module")
    a = ap.parse_args()
    if a.compressed:
        return survey_compressed(a)
    for lib in a.libs.split(","):
        mod = load(lib, a.module)
        rng = np.random.default_rng(a.seed)  # the same models in every build
        kinds, worst = {}, 0.0
        for _ in range(a.models):
            cap, X, fn, proba, k, kind = fit_random(mod, rng)
            f = X.shape[1]
            rows = X[rng.integers(0, len(X), a.rows)] * (1 + 0.01 * rng.normal(size=(a.rows, f)))
            flat = np.ascontiguousarray(rows, np.float32).ravel()
            ref = fn(a.rows, f, 1, E64, E32, flat, proba, k, 0, cap)[0]
            found = [compare(fn(a.rows, f, threads, E64, E32, flat, proba, k, 0, cap)[0], ref)
                     for threads in (2, 3, 4, 8)]
            worst = tally(kinds, kind, found, worst)
        report(lib, "models with a row that differs at 2 to 8 threads", kinds, worst)
    return 0


BATCHES = (1, 2, 3, 7, 8, 13, 31, 37)
OTHER = {"libdravikcore_avx2": "libdravikcore", "libdravikcore": "libdravikcore_avx2"}


def survey_compressed(a):
    for lib in a.libs.split(","):
        mod, other = load(lib, a.module), load(lib, OTHER[a.module])
        rng = np.random.default_rng(a.seed)
        kinds, worst = {}, 0.0
        for _ in range(a.models):
            cap, X, fn, proba, k, kind = fit_random(mod, rng)
            n, f = X.shape
            opt = mod.booster_optimize_trees if kind.startswith("booster") else mod.rfc_optimize_trees
            cid, _ = opt(n, f, np.ascontiguousarray(X, np.float32).ravel(), 0, cap, None)
            rows = X[rng.integers(0, n, a.rows)] * (1 + 0.01 * rng.normal(size=(a.rows, f)))
            rows = np.ascontiguousarray(rows, np.float32)

            def call(m, c, i, r, threads):
                out = getattr(m, fn.__name__)(len(r), f, threads, E64, E32, r.ravel(), proba, k, i, c)[0]
                return out.reshape(k, len(r)).T if kind == "booster-softmax" else out.reshape(len(r), -1)

            ref = call(mod, cap, cid, rows, 1)
            outs = [call(other, put_bytes(other, model_bytes(mod, cap)), 0, rows, 1)]
            for threads in (1, 2, 4, 8):
                size = int(rng.choice(BATCHES))
                outs.append(np.concatenate([call(mod, cap, cid, rows[s:s + size], threads)
                                            for s in range(0, len(rows), size)]))
            worst = tally(kinds, kind, [compare(got, ref) for got in outs], worst)
        report(lib, "compressed models with a row that differs by batch, thread count or module", kinds, worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
