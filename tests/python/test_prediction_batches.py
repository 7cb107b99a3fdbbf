"""A row's prediction is the same bytes whatever rows come with it in the
call, whatever the thread count and in either deliverable: forests and
boosters, plain and compressed (the AVX2 deliverable's eight-lane walks
included), regression, binary and multi-class."""
import importlib

import numpy as np
import pytest

from test_forest import model_bytes
from test_forest import put_bytes as capsule

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)

MODULES = ("libdravikcore", "libdravikcore_avx2")
BATCHES = (1, 2, 3, 4, 7, 300)  # single rows and the few-rows walks (over the first FEW rows), 300: trees split
FEW = 37  # four row blocks of eight and five rows after them
WHOLE = 600  # rows of the whole set, which one call walks in row blocks
THREADS = (1, 2, 4, 8)

# family, objective or task, classes; boosters start from a base score of
# 0.3, which the sums must not take in at another point.
CASES = [
    ("booster", "mse", 2),
    ("booster", "logloss", 2),
    ("booster", "softmax", 3),
    ("forest", "regression", 2),
    ("forest", "classification", 2),
    ("forest", "classification", 3),
]


def f32(a):
    return np.ascontiguousarray(a, np.float32)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(51)
    X = rng.normal(size=(800, 8)).astype(np.float32)
    z = X[:, 0] + 0.5 * X[:, 1] ** 2 - 0.3 * X[:, 2] * X[:, 3]
    Xt = rng.normal(size=(WHOLE, 8)).astype(np.float32)
    Xt[::9, 4] = np.nan
    return X, z, Xt


def labels(z, objective, k):
    if k > 2:
        return np.digitize(z, [0.0, 0.8]).astype(np.float32)
    if objective in ("logloss", "classification"):
        return (z > 0.4).astype(np.float32)
    return z.astype(np.float32)


def fit(mod, family, objective, k, X, y):
    cap = mod.model_allocate()
    n, f = X.shape
    if family == "booster":
        # Rounds of random depth 1 to 6: groups of eight that compression pads, and tail trees.
        general = dict(num_threads=2, num_round=43, objective=objective, base_score=0.3, learning_rate=0.1,
                       min_max_depth=1, max_max_depth=6)
        mod.booster_fit(general, dict(use_histograms=True, hist_nbins=64), {}, {}, n, f, E64, E32, f32(X).ravel(),
                        y, 0, 0, E64, E32, EF, EF, EF, EF, k, E32, 1, cap)
    else:
        crit = "mse" if objective == "regression" else "gini"
        mod.rfc_fit(objective, 37, crit, 7, 1, 0, 1, 2, 42, 0, 0, 64, 0, E32, 0, n, f, k, E64, E32, f32(X).ravel(), y,
                    EF, cap)
    return cap


def compressed(mod, family, cap, X):
    """A compressed copy of the model: (capsule holding its bytes, cache id)."""
    comp = capsule(mod, model_bytes(mod, cap))
    opt = mod.booster_optimize_trees if family == "booster" else mod.rfc_optimize_trees
    cid, _ = opt(len(X), X.shape[1], f32(X).ravel(), 0, comp, None)
    return comp, cid


def predict(mod, family, cap, cid, X, k, proba, threads):
    """Rows of outputs (margins or probabilities), one row per example."""
    fn = mod.booster_predict if family == "booster" else mod.rfc_predict
    out = fn(len(X), X.shape[1], threads, E64, E32, f32(X).ravel(), proba, k, cid, cap)[0]
    if family == "booster" and k > 2:
        return out.reshape(k, len(X)).T  # class-major
    return out.reshape(len(X), -1)


def batched(mod, family, cap, cid, X, k, proba, threads, size):
    return np.concatenate([predict(mod, family, cap, cid, X[s:s + size], k, proba, threads)
                           for s in range(0, len(X), size)])


def differing_rows(got, want):
    """Rows whose outputs differ in any bit."""
    return np.flatnonzero((got.view(np.uint64) != want.view(np.uint64)).any(1)).tolist()


@pytest.mark.parametrize("family,objective,k", CASES)
def test_a_rows_prediction_depends_on_nothing_else(data, family, objective, k):
    X, z, Xt = data
    y = labels(z, objective, k)
    proba = 0 if objective in ("mse", "regression") else 1
    mods = {name: importlib.import_module(name) for name in MODULES}
    gen = mods["libdravikcore"]
    plain = model_bytes(gen, fit(gen, family, objective, k, X, y))
    want = {}  # per kind: the generic deliverable, all rows in one call, one thread
    for name, mod in mods.items():
        cap = capsule(mod, plain)
        comp, cid = compressed(mod, family, cap, X)
        other = mods[MODULES[1 - MODULES.index(name)]]
        # Plain and compressed in every batch size and thread count; the
        # compressed bytes, here and in the other deliverable (whose
        # compression pads no groups), one by one and in one call.
        kinds = [("plain", mod, cap, 0, BATCHES, THREADS), ("compressed", mod, comp, cid, BATCHES, THREADS),
                 ("compressed bytes", mod, comp, 0, (1,), (1, 4)),
                 ("compressed bytes in " + other.__name__, other, capsule(other, model_bytes(mod, comp)), 0, (1,),
                  (1, 4))]
        for kind, m, c, i, batches, threads_list in kinds:
            ref_kind = "plain" if kind == "plain" else "compressed"
            if ref_kind not in want:
                want[ref_kind] = predict(m, family, c, i, Xt, k, proba, 1)
            ref = want[ref_kind]
            assert np.isfinite(ref).all()
            for threads in threads_list:
                assert differing_rows(predict(m, family, c, i, Xt, k, proba, threads), ref) == [], \
                    (name, kind, "one call", threads)
                for size in batches:
                    n = FEW if size < FEW else WHOLE
                    assert differing_rows(batched(m, family, c, i, Xt[:n], k, proba, threads, size), ref[:n]) == [], \
                        (name, kind, size, threads)
    # Compression reorders the trees, so its sums may differ from the plain
    # ones in the last bits only.
    np.testing.assert_allclose(want["compressed"], want["plain"], rtol=1e-12, atol=1e-12)
