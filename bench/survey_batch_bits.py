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

With --bound, each model (boosters of six objectives here) is checked
against the rounding bound of its leaf sums: two sums of a row's n leaves
in any order differ by at most 2(n-1) x 2^-53 times the sum of the
leaves' magnitudes (the leaves each row reaches taken from booster_apply,
or from the forest's bytes), carried through the output (times the
learning rate, the mean, the link) with a few ulps of the output for the
last steps. Compared: the compressed model against the plain one, and a
plain batch at 2, 4 and 8 threads against one thread. Prints, per kind,
how many rows differ, the largest share of the bound taken, and the row
with the largest relative difference:

    .venv/bin/python bench/survey_batch_bits.py --libs build/lib --models 200 --bound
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
from test_forest import parse_forest, put_bytes, tree_values  # noqa: E402

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)


def fit_random(mod, rng, objectives=("mse", "logloss", "softmax"), settings=None):
    """A model fitted on random data: (capsule, predict method, proba, classes, kind, features).
    settings, when given, receives a booster's base score and learning rate."""
    n, f = int(rng.integers(300, 3000)), int(rng.integers(3, 20))
    X = (rng.normal(size=(n, f)) * 10.0 ** rng.uniform(-3, 3)).astype(np.float32)
    z = X[:, 0] * 10.0 ** rng.uniform(-4, 4) + rng.normal(size=n) * 10.0 ** rng.uniform(-6, 1)
    cap = mod.model_allocate()
    if rng.integers(2) == 0:
        obj = str(rng.choice(objectives))
        k = 3 if obj == "softmax" else 2
        if k == 3:
            y = np.digitize(z, np.quantile(z, [0.33, 0.66]))
        elif obj == "poisson":
            y = rng.poisson(np.exp(np.clip((z - z.mean()) / z.std(), -3, 3)))
        else:
            y = (z > np.median(z)) if obj in ("logloss", "cross_entropy") else z
        d = int(rng.integers(1, 9))
        general = dict(num_threads=2, num_round=int(rng.integers(10, 400)), objective=obj,
                       base_score=float(rng.uniform(-1, 1)), learning_rate=float(10 ** rng.uniform(-2, 0)),
                       min_max_depth=d, max_max_depth=d)
        if obj == "poisson":
            general["base_score"] = float(y.mean())
        elif obj == "quantile" and rng.integers(2):
            del general["base_score"]  # from the labels' quantile, as users leave it
        trees = dict(use_histograms=bool(rng.integers(2)), hist_nbins=64)
        mod.booster_fit(general, trees, {}, {}, n, f, E64, E32, X.ravel(), y.astype(np.float32), 0, 0, E64, E32, EF,
                        EF, EF, EF, k, E32, 1, cap)
        if settings is not None:
            settings.update(base_score=general.get("base_score"), learning_rate=general["learning_rate"])
        return cap, X, mod.booster_predict, 0 if obj in ("mse", "quantile", "poisson") else 1, k, "booster-" + obj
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
    ap.add_argument("--bound", action="store_true", help="compressed and threaded sums against the rounding bound")
    a = ap.parse_args()
    if a.compressed:
        return survey_compressed(a)
    if a.bound:
        return survey_bound(a)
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


U = 2.0 ** -53
BOUND_OBJECTIVES = ("mse", "logloss", "softmax", "quantile", "poisson", "cross_entropy")


def row_leaves(mod, cap, kind, rows):
    """The leaf values each row reaches, (rows, trees, outputs) in float64."""
    if kind.startswith("booster"):
        _, values = mod.booster_apply(len(rows), rows.shape[1], rows.ravel(), 1, cap)
        v = values.astype(np.float64)
        return v if v.ndim == 3 else v[:, :, None]
    _, _, trees, _, _ = parse_forest(model_bytes(mod, cap))
    v = np.stack([tree_values(t, rows) for t in trees], axis=1)
    return v if v.ndim == 3 else v[:, :, None]


def output_bound(kind, leaves, out, settings):
    """The largest difference the rounding of the leaf sums allows in each output."""
    n = leaves.shape[1]
    mag = np.abs(leaves).sum(1)                         # (rows, outputs)
    sums = 2 * max(n - 1, 0) * U * mag                  # two orders of the same leaves
    ulps = 8 * np.spacing(np.abs(out))
    if kind.startswith("forest"):
        return (sums / n).reshape(out.shape) + ulps
    lr, base = settings["learning_rate"], settings["base_score"] or 0.0
    # The margin adds base / lr (ln base / lr for poisson) after the leaves and is scaled by lr.
    start = abs(base) / lr + (abs(np.log(base)) / lr if base > 0 else 0.0)
    margin = lr * (sums + 4 * U * (mag + start))
    if kind == "booster-softmax":
        return 2 * margin.max(1).repeat(leaves.shape[2]).reshape(-1, leaves.shape[2]).T.ravel() + ulps
    margin = margin.ravel()
    if kind in ("booster-logloss", "booster-cross_entropy"):
        return margin / 4 + ulps
    if kind == "booster-poisson":
        return np.abs(out) * np.expm1(margin) * (1 + 1e-9) + ulps
    return margin + ulps


def survey_bound(a):
    for lib in a.libs.split(","):
        mod = load(lib, a.module)
        rng = np.random.default_rng(a.seed)
        kinds = {}  # kind -> [models, rows compared, rows differing, largest share of the bound]
        worst = (0.0, None)
        for _ in range(a.models):
            settings = {}
            cap, X, fn, proba, k, kind = fit_random(mod, rng, BOUND_OBJECTIVES, settings)
            n, f = X.shape
            rows = X[rng.integers(0, n, a.rows)] * (1 + 0.01 * rng.normal(size=(a.rows, f)))
            rows = np.ascontiguousarray(rows, np.float32)
            plain = put_bytes(mod, model_bytes(mod, cap))

            def call(c, cid, threads):
                return fn(len(rows), f, threads, E64, E32, rows.ravel(), proba, k, cid, c)[0]

            ref = call(plain, 0, 1)
            bound = output_bound(kind, row_leaves(mod, plain, kind, rows), ref, settings)
            opt = mod.booster_optimize_trees if kind.startswith("booster") else mod.rfc_optimize_trees
            cid, _ = opt(n, f, np.ascontiguousarray(X, np.float32).ravel(), 0, cap, None)
            tally_ = kinds.setdefault(kind, [0, 0, 0, 0.0])
            tally_[0] += 1
            for got in [call(cap, cid, 1)] + [call(plain, 0, t) for t in (2, 4, 8)]:
                diff = np.abs(got - ref)
                tally_[1] += diff.size
                tally_[2] += int(np.count_nonzero(diff))
                tally_[3] = max(tally_[3], float(np.max(diff / bound)))
                rel = diff / np.maximum(np.abs(ref), 1e-300)
                i = int(np.argmax(rel))
                if rel[i] > worst[0]:
                    worst = (float(rel[i]), (kind, ref[i], got[i], diff[i], bound[i]))
        print(f"{lib}: outputs against the rounding bound (compressed and at 2, 4, 8 threads against plain at 1)")
        for kind, (models, compared, differ, share) in sorted(kinds.items()):
            print(f"  {kind:24s} {models:4d} models, {differ:7d} of {compared:8d} outputs differ, "
                  f"largest share of the bound {share:.3g}" + ("  (BOUND EXCEEDED)" if share > 1 else ""))
        if worst[1]:
            kind, r, g, d, b = worst[1]
            print(f"  largest relative difference {worst[0]:.3g}: {kind} {r:.6g} against {g:.6g}, "
                  f"{d:.3g} apart, bound {b:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
