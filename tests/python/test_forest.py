"""Random forests: rfc_fit / rfc_predict / rfc_optimize_trees and the forest
cache. Seeds and bootstrap, agreement with scikit-learn's forests on held-out
data, means against a reference walk of the trees in the model bytes, the
byte form, compressed against plain prediction, both deliverables, and
refused arguments."""
import struct

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def fit(mod, X, y, *, task="classification", n_trees=10, depth=6, msl=1, max_features=0, bootstrap=1, threads=2,
        seed=42, hist=0, nbins=64, k=2, sw=EF, compress=0, gpu=0, gpu_ids=E32, cap=None):
    cap = mod.model_allocate() if cap is None else cap
    n, f = X.shape
    crit = "mse" if task == "regression" else "gini"
    imp, cid = mod.rfc_fit(task, n_trees, crit, depth, msl, max_features, bootstrap, threads, seed, 0, hist, nbins,
                           gpu, gpu_ids, compress, n, f, k, E64, E32, np.ascontiguousarray(X, np.float32).ravel(),
                           np.ascontiguousarray(y, np.float32), sw, cap)
    return cap, imp, cid


def predict(mod, cap, X, proba=0, k=2, threads=0, cid=0):
    n, f = X.shape
    out, got_id = mod.rfc_predict(n, f, threads, E64, E32, np.ascontiguousarray(X, np.float32).ravel(), proba, k, cid,
                                  cap)
    assert got_id == cid
    return out


def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def put_bytes(mod, b):
    cap = mod.model_allocate()
    mod.model_put(np.frombuffer(b, np.uint8).copy(), len(b), cap)
    return cap


def parse_forest(b):
    """Reference reader of the forest bytes: (task, k, plain tree records, compressed record, reserved)."""
    task, k, l1 = struct.unpack_from("<IIQ", b, 0)
    off, trees = 16, []
    if l1:
        et, ek, n = struct.unpack_from("<IIQ", b, off)
        assert (et, ek) == (task, k)
        lens = struct.unpack_from(f"<{n}Q", b, off + 16)
        pos = off + 16 + 8 * n
        for ln in lens:
            trees.append(b[pos:pos + ln])
            pos += ln
        assert pos == off + l1
    off += l1
    (l2,) = struct.unpack_from("<Q", b, off)
    compr = b[off + 8:off + 8 + l2]
    off += 8 + l2
    (reserved,) = struct.unpack_from("<Q", b, off)
    assert off + 8 == len(b)
    return task, k, trees, compr, reserved


def tree_values(rec, X):
    """Leaf values each row reaches in one tree record (left when below the
    threshold; NaN goes right): (rows,) or (rows, k - 1) for multi-class."""
    _, k, nn, _ = struct.unpack_from("<IIII", rec, 0)
    off, nodes = 16, []
    for _ in range(nn):
        thr, word, left, right = struct.unpack_from("<fIII", rec, off)
        off += 24
        probs = None
        if word >> 31 and k > 2:
            probs = np.frombuffer(rec[off:off + 4 * (k - 1)], np.float32).astype(np.float64)
            off += 4 * (k - 1)
        nodes.append((thr, word, left, right, probs))
    out = []
    for x in X:
        j = 0
        while not nodes[j][1] >> 31:
            thr, word, left, right, _ = nodes[j]
            j = left if x[word & 0x7FFFFFFF] < thr else right
        out.append(nodes[j][4] if k > 2 else struct.unpack("<f", struct.pack("<I", nodes[j][2]))[0])
    return np.array(out, np.float64)


def reference_mean(b, X):
    _, _, trees, _, _ = parse_forest(b)
    return sum(tree_values(t, X) for t in trees) / len(trees)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    n, f = 1500, 8
    X = rng.normal(size=(n, f)).astype(np.float32)
    z = X[:, 0] + 0.7 * X[:, 1] - 0.5 * X[:, 2] + 0.4 * rng.normal(size=n)
    return dict(X=X, yr=(z + 0.1 * X[:, 3]).astype(np.float32), yc=(z > 0).astype(np.float32),
                y3=np.digitize(z, [-0.5, 0.6]).astype(np.float32),
                y5=np.digitize(z, [-1.0, -0.3, 0.3, 1.0]).astype(np.float32),
                w=rng.uniform(0.5, 2.0, n).astype(np.float32))


CASES = [("regression", "yr", 2), ("classification", "yc", 2), ("classification", "y3", 3),
         ("classification", "y5", 5)]


@pytest.mark.parametrize("hist", [0, 1])
def test_seed_fixes_the_forest_for_every_thread_count(core, data, hist):
    X = data["X"]
    for task, key, k in CASES:
        runs = [fit(core, X, data[key], task=task, k=k, hist=hist, seed=s, threads=t, max_features=3, n_trees=6)
                for s, t in [(3, 1), (3, 4), (3, 0), (4, 4)]]
        b = [model_bytes(core, cap) for cap, _, _ in runs]
        assert b[0] == b[1] == b[2], (task, k)
        assert b[3] != b[0], (task, k)
        np.testing.assert_array_equal(runs[0][1], runs[1][1])


def test_bootstrap_off_every_tree_is_the_single_tree(core, data):
    """Without bootstrap and with every feature tried, each tree sees every row
    once: exactly the tree dtc_fit grows."""
    X = data["X"]
    for task, key, k in CASES:
        for hist in (0, 1):
            y = data[key]
            cap, imp, _ = fit(core, X, y, task=task, k=k, hist=hist, bootstrap=0, n_trees=3, depth=5, sw=data["w"])
            single = core.model_allocate()
            dimp = core.dtc_fit(task, "mse" if task == "regression" else "gini", 5, 1, 0, 42, 0, 1, hist, 64, 0, 0,
                                len(X), X.shape[1], k, E64, E32, X.ravel(), y, data["w"], single)
            _, _, trees, compr, _ = parse_forest(model_bytes(core, cap))
            assert len(trees) == 3 and compr == b""
            assert all(t == model_bytes(core, single) for t in trees), (task, k, hist)
            np.testing.assert_allclose(imp, dimp, rtol=1e-12)
            # With bootstrap the trees see different samples.
            cap_b, _, _ = fit(core, X, y, task=task, k=k, hist=hist, bootstrap=1, n_trees=3, depth=5)
            _, _, trees_b, _, _ = parse_forest(model_bytes(core, cap_b))
            assert len(set(trees_b)) == 3


@pytest.mark.parametrize("task,key,k", CASES)
def test_bootstrap_samples_without_weight_are_drawn_again(core, data, task, key, k):
    """One row weighs 1 and the others 0: a bootstrap sample that misses it
    (about a third do) is drawn again, with a seed from the tree's engine,
    where its leaves were 0 / 0 and the fit failed. Every tree is then that
    row's leaf: the forest predicts its label (its class, with probability
    1) everywhere, the same for every thread count."""
    X, y = data["X"], data[key]
    w = np.zeros(len(y), np.float32)
    w[11] = 1.0
    for hist in (0, 1):
        caps = [fit(core, X, y, task=task, k=k, hist=hist, n_trees=20, threads=t, sw=w)[0] for t in (1, 3)]
        assert model_bytes(core, caps[0]) == model_bytes(core, caps[1])
        expect = y[11] if task == "regression" or k > 2 else 2.0 * y[11] - 1.0  # two classes predict -1, +1
        assert np.all(predict(core, caps[0], X) == expect)
        if task == "classification":
            p = predict(core, caps[0], X, 1, k)
            assert np.all((p == 0.0) | (p == 1.0))


def test_a_tree_does_not_depend_on_the_tree_count(core, data):
    """Tree i's seed is random_state + i(i+1)/2 whatever the tree count, and
    the builders are made as the trees are built, a few hundred at a time: a
    forest of 600 trees begins with the 300 trees of a forest of 300, for
    every thread count."""
    X, y = data["X"][:200], data["yc"][:200]
    cap3, _, _ = fit(core, X, y, n_trees=300, depth=3, max_features=2)
    _, _, trees3, _, _ = parse_forest(model_bytes(core, cap3))
    for threads in (1, 3, 40):
        cap6, _, _ = fit(core, X, y, n_trees=600, depth=3, max_features=2, threads=threads)
        _, _, trees6, _, _ = parse_forest(model_bytes(core, cap6))
        assert len(trees6) == 600
        assert trees6[:300] == trees3
        assert len(set(trees6[300:]) - set(trees3)) > 0


@pytest.mark.parametrize("hist", [0, 1])
def test_predictions_are_the_mean_of_the_trees(mod, data, hist):
    X = data["X"][:300].copy()
    X[::9, 0] = np.nan  # NaN goes right
    X[::13, 1] = np.nan
    for task, key, k in CASES:
        cap, _, _ = fit(mod, data["X"], data[key], task=task, k=k, hist=hist, n_trees=7, max_features=4)
        b = model_bytes(mod, cap)
        mean = reference_mean(b, X)
        if task == "regression":
            np.testing.assert_allclose(predict(mod, cap, X), mean, rtol=1e-12, atol=1e-12)
            continue
        proba = predict(mod, cap, X, proba=1, k=k)
        np.testing.assert_allclose(proba, mean.ravel(), rtol=1e-12, atol=1e-12)
        labels = predict(mod, cap, X, k=k)
        if k == 2:
            np.testing.assert_array_equal(labels, np.where(proba > 0.5, 1.0, -1.0))
        else:
            p = proba.reshape(len(X), k - 1)
            rest = 1.0 - p.sum(1)
            expected = np.where(rest > np.maximum(p.max(1), 0.0), k - 1, p.argmax(1))
            np.testing.assert_array_equal(labels, expected)
        for threads in (1, 3, 0):
            np.testing.assert_allclose(predict(mod, cap, X, proba=1, k=k, threads=threads), proba, rtol=1e-13)


def test_deliverables_give_identical_models(core, core_avx2, data):
    X = data["X"]
    for task, key, k in CASES:
        for hist in (0, 1):
            got = []
            for mod in (core, core_avx2):
                cap, imp, _ = fit(mod, X, data[key], task=task, k=k, hist=hist, n_trees=5, max_features=3, seed=11)
                got.append((model_bytes(mod, cap), imp.tobytes(), predict(mod, cap, X, k=k, threads=1).tobytes()))
            assert got[0] == got[1], (task, k, hist)


def test_accuracy_close_to_scikit_learn(core):
    X, y = make_classification(n_samples=6000, n_features=20, n_informative=8, n_redundant=4, n_classes=3,
                               random_state=0)
    Xtr, Xte, ytr, yte = train_test_split(X.astype(np.float32), y.astype(np.float32), random_state=0)
    for hist in (0, 1):
        cap, imp, _ = fit(core, Xtr, ytr, k=3, n_trees=60, depth=12, max_features=4, hist=hist, nbins=256, threads=0)
        ours = accuracy_score(yte, predict(core, cap, Xte, k=3))
        sk = RandomForestClassifier(n_estimators=60, max_depth=12, max_features=4, random_state=0, n_jobs=-1)
        theirs = accuracy_score(yte, sk.fit(Xtr, ytr).predict(Xte))
        assert ours > theirs - 0.02, (hist, ours, theirs)
        assert abs(imp.sum() - 1.0) < 1e-9
        assert np.argsort(imp)[-4:].tolist() != [] and np.corrcoef(imp, sk.feature_importances_)[0, 1] > 0.9


def test_r2_close_to_scikit_learn(core):
    X, y = make_regression(n_samples=5000, n_features=12, n_informative=6, noise=10.0, random_state=1)
    Xtr, Xte, ytr, yte = train_test_split(X.astype(np.float32), y.astype(np.float32), random_state=1)
    for hist in (0, 1):
        cap, _, _ = fit(core, Xtr, ytr, task="regression", n_trees=60, depth=14, max_features=4, hist=hist,
                        nbins=256, threads=0)
        ours = r2_score(yte, predict(core, cap, Xte))
        sk = RandomForestRegressor(n_estimators=60, max_depth=14, max_features=4, random_state=0, n_jobs=-1)
        theirs = r2_score(yte, sk.fit(Xtr, ytr).predict(Xte))
        assert ours > theirs - 0.02, (hist, ours, theirs)


def test_forest_bytes(mod, data):
    X = data["X"]
    cap, _, _ = fit(mod, X, data["y3"], k=3, n_trees=4, depth=3)
    b = model_bytes(mod, cap)
    task, k, trees, compr, reserved = parse_forest(b)
    assert (task, k, len(trees), compr, reserved) == (0, 3, 4, b"", 0)
    (l1,) = struct.unpack_from("<Q", b, 8)
    assert len(b) == 32 + l1
    # Round trip, and a reserved word that is not 0 is accepted.
    again = put_bytes(mod, b[:-8] + struct.pack("<Q", 77))
    np.testing.assert_array_equal(predict(mod, again, X, proba=1, k=3), predict(mod, cap, X, proba=1, k=3))
    assert model_bytes(mod, put_bytes(mod, b)) == b


def forest_of(trees, task=0, k=2, ens_task=None, ens_k=None):
    ens = struct.pack("<IIQ", task if ens_task is None else ens_task, k if ens_k is None else ens_k, len(trees))
    ens += b"".join(struct.pack("<Q", len(t)) for t in trees) + b"".join(trees)
    return struct.pack("<IIQ", task, k, len(ens)) + ens + struct.pack("<QQ", 0, 0)


def leaf_tree(task, k, value):
    extra = np.full(k - 1, value, np.float32).tobytes() if k > 2 else b""
    return struct.pack("<IIII", task, k, 1, 1) + struct.pack("<fIfI", 0.0, 1 << 31, value, 0) + bytes(8) + extra


def test_refused_forest_bytes(mod, data, raises):
    X = data["X"][:20]
    cap, _, _ = fit(mod, data["X"], data["yc"], n_trees=3, depth=3)
    b = model_bytes(mod, cap)
    good = forest_of([leaf_tree(1, 2, 0.25)], task=1)
    np.testing.assert_array_equal(predict(mod, put_bytes(mod, good), X), 0.25)
    bad = [b + b"\0", b[:-1], b[:-8], b[:16], b[:7],
           b[:8] + struct.pack("<Q", 2 ** 63) + b[16:],                  # plain length beyond the buffer
           forest_of([]), forest_of([], task=1),                           # no trees
           forest_of([leaf_tree(1, 3, 1.0)], task=1, k=3),                 # regression with 3 classes
           forest_of([leaf_tree(0, 1, 1.0)], task=0, k=1),                 # classification with 1 class
           forest_of([leaf_tree(2, 2, 1.0)], task=2),                      # unknown task
           forest_of([leaf_tree(0, 2, 1.0)], task=0, k=2, ens_k=3),        # ensemble of another class count
           forest_of([leaf_tree(1, 2, 1.0)], task=0, k=2),                 # tree of another task
           forest_of([leaf_tree(1, 2, float("nan"))], task=1),             # a NaN leaf
           forest_of([leaf_tree(0, 3, float("inf"))], task=0, k=3)]
    for i, blob in enumerate(bad):
        with raises("Error", match="Inconsistent model data"):
            predict(mod, put_bytes(mod, blob), X, k=2)
        with raises("Error", match="Inconsistent model data"):
            mod.rfc_cache(put_bytes(mod, blob))


def test_malformed_arguments_are_clean_errors(mod, raises, data):
    X, y = data["X"][:200], data["yc"][:200]
    y3 = data["y3"][:200]
    n, f = X.shape
    cap, _, _ = fit(mod, X, y, n_trees=3, depth=3)
    reg, _, _ = fit(mod, X, data["yr"][:200], task="regression", n_trees=2, depth=3)

    def fit_args(**kw):
        a = dict(task="classification", n_trees=3, crit="gini", depth=3, msl=1, mf=0, bootstrap=1, threads=1, seed=1,
                 spare=0, hist=0, nbins=64, gpu=0, gpu_ids=E32, compress=0, n=n, f=f, k=2, indptr=E64, indices=E32,
                 data=X.ravel(), labels=y, sw=EF, cap=mod.model_allocate())
        a.update(kw)
        return tuple(a.values())

    nan_y = data["yr"][:200].copy()
    nan_y[5] = np.nan
    nan_w = np.ones(n, np.float32)
    nan_w[3] = np.nan
    fit_cases = [
        (dict(gpu_ids=np.zeros(1, np.int64)), "TypeError", "The elements gpu_ids have the wrong type"),
        (dict(gpu=1, gpu_ids=E32), "Error", "list of GPU ids is empty"),
        (dict(gpu=1, gpu_ids=np.zeros(1, np.uint32), k=3, labels=y3), "Error",
         "only supports GPU acceleration for regression or binary"),
        (dict(n_trees=0), "Error", "at least one tree"),
        (dict(n_trees=-1), "TypeError", "n_trees"),
        (dict(k=1), "Error", "at least 2 classes"),
        (dict(k=3, labels=y + 0.5), "Error", "integers"),
        (dict(crit="mse"), "Error", "Valid splitting criteria for classification"),
        (dict(task="regression", crit="mse", labels=nan_y), "Error", "finite"),
        (dict(sw=nan_w), "Error", "sample weights"),
        (dict(sw=np.ones(n + 1, np.float32)), "TypeError", "sample_weight"),
        (dict(threads=5000), "TypeError", "n_threads"),
        (dict(hist=1, nbins=0), "TypeError", "hist_nbins"),
        (dict(n=n + 1), "TypeError", "labs"),
        (dict(f=f + 1), "TypeError", "data"),
        (dict(data=X.astype(np.float64).ravel()), "TypeError", "data"),
        (dict(labels=y.astype(np.float64)), "TypeError", "labs"),
        (dict(indices=np.zeros(3, np.uint32)), "TypeError", "dense"),
        (dict(n=0, data=EF, labels=EF), "Error", "at least one example"),
        (dict(cap=object()), "TypeError", "No model_ptr available."),
    ]
    for kw, kind, match in fit_cases:
        with raises(kind, match=match):
            mod.rfc_fit(*fit_args(**kw))

    flat = X.ravel()
    predict_cases = [
        ((n, f, 0, E64, E32, flat, 1, 2, 0, reg), "Error", "only available for classification forests"),
        ((n, f, 0, E64, E32, flat, 1, 3, 0, cap), "TypeError", "num_classes does not match"),
        ((n, 1, 0, E64, E32, flat[:n], 0, 2, 0, cap), "Error", "fewer features"),
        ((n, f, 0, E64, E32, flat, 2, 2, 0, cap), "TypeError", "proba"),
        ((n, f, 2000, E64, E32, flat, 0, 2, 0, cap), "TypeError", "n_threads"),
        ((n, f, 0, E64, E32, flat, 0, 2, 0, object()), "TypeError", "No model_ptr available."),
        ((n, f, 0, E64, E32, flat, 0, 2, 0, mod.model_allocate()), "Error", "Inconsistent model data"),
        ((n, f, 0, E64, E32, flat, 0, 2, 10 ** 6, cap), "Error", "does not name a cached model"),
        ((n, f, 0, E64, E32, flat, 0, 2, 2 ** 64 - 1, cap), "Error", "does not name a cached model"),
        ((n + 1, f, 0, E64, E32, flat, 0, 2, 0, cap), "TypeError", "data"),
    ]
    for a, kind, match in predict_cases:
        with raises(kind, match=match):
            mod.rfc_predict(*a)

    other_cases = [
        (mod.rfc_delete, (0,), "Error", "Trying to remove a model from the cache that has not been cached."),
        (mod.rfc_delete, (10 ** 9,), "Error", "does not name a cached model"),
        (mod.rfc_cache, (object(),), "TypeError", "No model_ptr available."),
        (mod.rfc_optimize_trees, (n, f, X.astype(np.float64).ravel(), 0, cap, None), "TypeError",
         "The elements of data have the wrong type. Expected type: float32."),
        (mod.rfc_optimize_trees, (n, f, flat, 0, object(), None), "TypeError", "No model_ptr available."),
        (mod.rfc_optimize_trees, (n, f, flat, 10 ** 6, cap, None), "Error", "does not name a cached model"),
        (mod.rfc_import, ("x", "onnx", "classification", cap), "Error", "could not open file x"),
        (mod.rfc_import, (None, "onnx", "classification", cap), "TypeError", "must be a string, not None"),
        (mod.rfc_export, ("x", None, 0, np.zeros(2), None, cap), "TypeError", "must be a string, not None"),
        (mod.rfc_export, ("x", "pmml", 0, np.zeros(2, np.float32), None, cap), "TypeError", "class_labels"),
    ]
    for fn, a, kind, match in other_cases:
        with raises(kind, match=match):
            fn(*a)


def test_cache_of_uncompressed_forest_adds_nothing(mod, data):
    cap, _, cid = fit(mod, data["X"][:300], data["yc"][:300], n_trees=2, depth=2)
    assert cid == 0
    assert mod.rfc_cache(cap) == 0


def shaped_data(width, n):
    """Rows whose labels depend on a feature beyond 63 (16-bit entries) or
    16383 (32-bit entries), so that the trees test it. Only a few columns
    vary: the others are constant, which keeps wide fits cheap."""
    f = {8: 10, 16: 120, 32: 16400}[width]
    key = {8: 3, 16: 100, 32: 16390}[width]
    rng = np.random.default_rng(width)
    X = np.zeros((n, f), np.float32)
    cols = sorted({0, 1, 2, key, f - 1})
    X[:, cols] = rng.normal(size=(n, len(cols)))
    z = X[:, key] + 0.6 * X[:, 1] + 0.3 * rng.normal(size=n)
    return X, z


def optimized(mod, cap, X):
    """A compressed copy of the forest in cap: (capsule, cache id)."""
    comp = put_bytes(mod, model_bytes(mod, cap))
    cid, fmt = mod.rfc_optimize_trees(len(X), X.shape[1], np.ascontiguousarray(X, np.float32).ravel(), 0, comp, None)
    assert fmt == "compress_trees" and cid > 0
    return comp, cid


THREADS = (1, 2, 4, 0)


@pytest.mark.parametrize("width", [8, 16, 32])
def test_compressed_predictions_equal_plain(core, core_avx2, width):
    """Compression reorders the trees, so the leaves are summed in another
    order: means agree within the rounding of a sum of 20 leaves in double,
    and labels wherever the margin is not within that rounding."""
    n = 400 if width == 32 else 1500
    X, z = shaped_data(width, n)
    f = X.shape[1]
    rows = np.concatenate([X, X])[:1000].copy()
    rows[::5, 1] = np.nan  # NaN goes right in every path
    tasks = [("regression", z.astype(np.float32), 2), ("classification", (z > 0).astype(np.float32), 2),
             ("classification", np.digitize(z, [-0.4, 0.5]).astype(np.float32), 3),
             ("classification", np.digitize(z, [-0.8, -0.2, 0.3, 0.9]).astype(np.float32), 5)]
    for task, y, k in tasks:
        for depth in (5, 0):  # perfect-binary roots; unlimited depth gives chained roots
            # One plain forest (the deliverables build identical ones), compressed by each.
            bytes_plain = model_bytes(core, fit(core, X, y, task=task, k=k, depth=depth, n_trees=20, max_features=0,
                                                hist=0, threads=0)[0])
            for mod in (core, core_avx2):
                cap = put_bytes(mod, bytes_plain)
                comp, cid = optimized(mod, cap, X)
                _, _, trees, compr, _ = parse_forest(model_bytes(mod, comp))
                assert trees == [] and len(compr) > 8
                proba = int(task != "regression")
                plain = predict(mod, cap, rows, proba=proba, k=k, threads=1).reshape(len(rows), -1)
                # Two orders of 20 leaves, none above the largest label or 1:
                # 2 x 19 x 2^-53 x their magnitudes, over 20 for the mean.
                atol = 2 * 19 * 2.0 ** -53 * max(1.0, float(np.abs(y).max()))
                # Every row count, each with two of the thread counts (the
                # capsule's model and the cached one).
                for i, m in enumerate((0, 1, 7, 8, 13, 31, 32, 35, 1000)):
                    R = rows[:m]
                    for j, (cap_or_id, t) in enumerate(((0, THREADS[i % 4]), (cid, THREADS[(i + 1) % 4]))):
                        got = predict(mod, comp, R, proba=proba, k=k, threads=t, cid=cap_or_id)
                        np.testing.assert_allclose(got.reshape(len(R), plain.shape[1]), plain[:m], rtol=0, atol=atol,
                                                   err_msg=f"{mod.__name__} {task} k={k} depth={depth} m={m} t={t}")
                if task == "regression":
                    continue
                p = plain
                full = np.column_stack([p, 1.0 - p.sum(1)]) if k > 2 else np.column_stack([1.0 - p[:, 0], p[:, 0]])
                top = np.sort(full, 1)
                clear = top[:, -1] - top[:, -2] > 1e-5
                lab_plain = predict(mod, cap, rows, k=k, threads=2)
                lab_comp = predict(mod, comp, rows, k=k, threads=2, cid=cid)
                np.testing.assert_array_equal(lab_comp[clear], lab_plain[clear])
                assert clear.mean() > 0.9


def test_plain_models_identical_between_deliverables_after_compression(core, core_avx2):
    """A model compressed by one deliverable predicts the same bytes in the other."""
    X, z = shaped_data(8, 1200)
    y = (z > 0).astype(np.float32)
    cap, _, _ = fit(core, X, y, n_trees=19, depth=6, hist=1, max_features=4)
    comp, _ = optimized(core, cap, X)
    b = model_bytes(core, comp)
    a = predict(core, put_bytes(core, b), X, proba=1, threads=3)
    v = predict(core_avx2, put_bytes(core_avx2, b), X, proba=1, threads=3)
    np.testing.assert_array_equal(v, a)
    comp2, _ = optimized(core_avx2, cap, X)
    np.testing.assert_array_equal(predict(core, put_bytes(core, model_bytes(core_avx2, comp2)), X, proba=1), a)


def test_cache_add_reuse_delete(mod, data, raises):
    X, y = data["X"][:400], data["y3"][:400]
    n, f = X.shape
    cap, _, cid = fit(mod, X, y, k=3, n_trees=9, depth=4, compress=1)
    assert cid > 0
    ref = predict(mod, cap, X, proba=1, k=3)  # the capsule holds the compressed forest
    _, _, trees, compr, _ = parse_forest(model_bytes(mod, cap))
    assert trees == [] and compr
    # With an id the cached forest predicts and the capsule is not looked at.
    unrelated, _, _ = fit(mod, X, data["yc"][:400], n_trees=2, depth=2)
    np.testing.assert_array_equal(predict(mod, unrelated, X, proba=1, k=3, cid=cid), ref)
    # rfc_cache adds a separate entry each time; an uncompressed capsule adds nothing.
    ids = [mod.rfc_cache(cap), mod.rfc_cache(cap)]
    assert ids[0] > cid and ids[1] == ids[0] + 1
    assert mod.rfc_cache(unrelated) == 0
    np.testing.assert_array_equal(predict(mod, unrelated, X, proba=1, k=3, cid=ids[1]), ref)
    # Optimizing with id 0 caches the capsule's forest first; with the
    # compressed bytes again it adds another entry.
    plain, _, _ = fit(mod, X, y, k=3, n_trees=9, depth=4)
    o1, fmt = mod.rfc_optimize_trees(n, f, X.ravel(), 0, plain, "auto")
    assert o1 == ids[1] + 1 and fmt == "compress_trees"
    o2, _ = mod.rfc_optimize_trees(0, f, EF, 0, plain, None)
    assert o2 == o1 + 1
    # An optimize with an id compresses the cached entry (already compressed: unchanged).
    assert mod.rfc_optimize_trees(n, f, X.ravel(), o1, plain, "whatever")[0] == o1
    with raises("Error", match="Kavel library supported only in Merrow systems"):
        mod.rfc_optimize_trees(n, f, X.ravel(), 0, plain, "kavel_tensors_x")
    # ... after the forest was cached: the next id skips one.
    assert mod.rfc_cache(cap) == o2 + 2
    # Deleting empties the slot; its id is not handed out again and is refused.
    mod.rfc_delete(ids[0])
    with raises("Error", match="deleted"):
        predict(mod, cap, X, proba=1, k=3, cid=ids[0])
    with raises("Error", match="deleted"):
        mod.rfc_delete(ids[0])
    np.testing.assert_array_equal(predict(mod, cap, X, proba=1, k=3, cid=ids[1]), ref)
    assert mod.rfc_cache(cap) > o2 + 2
