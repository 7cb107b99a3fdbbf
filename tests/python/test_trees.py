"""dtc_fit / dtc_predict: agreement with scikit-learn, histogram against exact
building, model bytes, both deliverables, and refused arguments."""
import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def fit(mod, X, y, *, task="classification", crit="gini", depth=6, msl=1, max_features=0, seed=42, threads=2,
        hist=0, nbins=256, k=2, sw=EF, cap=None):
    cap = mod.model_allocate() if cap is None else cap
    n, f = X.shape
    imp = mod.dtc_fit(task, crit, depth, msl, max_features, seed, 0, threads, hist, nbins, 0, 0, n, f, k, E64, E32,
                      np.ascontiguousarray(X, np.float32).ravel(), np.ascontiguousarray(y, np.float32), sw, cap)
    return cap, imp


def predict(mod, cap, X, proba=0, k=2, threads=0):
    n, f = X.shape
    return mod.dtc_predict(n, f, E64, E32, np.ascontiguousarray(X, np.float32).ravel(), threads, proba, k, cap)


def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def parse(b):
    """Reference reader of the tree bytes: header, 24-byte nodes, leaf arrays."""
    task, k, nn, nl = np.frombuffer(b[:16], np.uint32)
    off, nodes = 16, []
    for _ in range(nn):
        thr = float(np.frombuffer(b[off:off + 4], np.float32)[0])
        word, left, right = (int(v) for v in np.frombuffer(b[off + 4:off + 16], np.uint32))
        assert b[off + 16:off + 24] == bytes(8)
        off += 24
        probs = None
        if word >> 31 and k > 2:
            probs = np.frombuffer(b[off:off + 4 * (k - 1)], np.float32)
            off += 4 * (k - 1)
        nodes.append((thr, word, left, right, probs))
    assert off == len(b)
    return int(task), int(k), nodes, int(nl)


def leaf_ids(b, X):
    """The leaf each row reaches (left when the value is below the threshold)."""
    _, _, nodes, _ = parse(b)
    out = np.empty(len(X), np.int64)
    for i, x in enumerate(X):
        j = 0
        while not nodes[j][1] >> 31:
            thr, word, left, right, _ = nodes[j]
            j = left if x[word & 0x7FFFFFFF] < thr else right
        out[i] = j
    return out


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def tie_free(rng, n, f):
    """Every column a permutation of distinct float32 values."""
    return np.stack([rng.permutation(n) for _ in range(f)], 1).astype(np.float32) / n


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    n, f = 3000, 8
    X = tie_free(rng, n, f)
    z = X[:, 0] + 0.5 * X[:, 1] + 0.3 * rng.normal(size=n)
    return dict(X=X, yr=rng.normal(size=n).astype(np.float32), yc=(z > 0.8).astype(np.float32),
                y3=np.digitize(z, [0.5, 0.9]).astype(np.float32), y5=np.digitize(z, [0.3, 0.6, 0.9, 1.2]).astype(np.float32),
                w=rng.uniform(0.5, 2.0, n).astype(np.float32))


@pytest.mark.parametrize("depth", [3, 6, 10])
def test_exact_builder_matches_sklearn(core, data, depth):
    X, w = data["X"], data["w"]
    # min_samples_leaf 5 avoids splits that cut one row off, which several
    # features can make with the same score (sklearn then picks at random).
    cases = [("regression", "mse", data["yr"], 2, EF, DecisionTreeRegressor),
             ("classification", "gini", data["yc"], 2, w, DecisionTreeClassifier),
             ("classification", "gini", data["y3"], 3, w, DecisionTreeClassifier),
             ("classification", "gini", data["y5"], 5, w, DecisionTreeClassifier)]
    for task, crit, y, k, sw, peer in cases:
        cap, imp = fit(core, X, y, task=task, crit=crit, depth=depth, msl=5, k=k, sw=sw)
        sk = peer(max_depth=depth, min_samples_leaf=5, random_state=0).fit(X, y, sample_weight=sw if sw.size else None)
        b = model_bytes(core, cap)
        assert same_partition(leaf_ids(b, X), sk.apply(X)), (task, k)
        # Deeper nodes can hold exact ties between features (several cut off
        # the same rows), which sklearn breaks by its random feature order.
        np.testing.assert_allclose(imp, sk.feature_importances_, atol=1e-6 if depth <= 3 else 5e-3,
                                   err_msg=f"{task} {k}")
        if task == "regression":
            np.testing.assert_allclose(predict(core, cap, X), sk.predict(X), rtol=1e-5, atol=1e-5)
        else:
            proba = predict(core, cap, X, proba=1, k=k).reshape(len(X), k - 1)
            np.testing.assert_allclose(proba, sk.predict_proba(X)[:, 1:] if k == 2 else sk.predict_proba(X)[:, :-1],
                                       atol=1e-6)
            labels = predict(core, cap, X, k=k)
            expected = sk.predict(X) if k > 2 else np.where(sk.predict_proba(X)[:, 1] > 0.5, 1.0, -1.0)
            assert (labels == expected).mean() > 0.999


def test_histogram_equals_exact_on_few_values(core):
    """With at most nbins distinct values per feature both builders try the
    same cuts in the same order; integer labels and weights keep the sums
    exact, so they grow the same partition."""
    rng = np.random.default_rng(7)
    n = 2500
    X = rng.integers(0, 20, size=(n, 6)).astype(np.float32) * 0.25
    yr = rng.integers(-4, 5, size=n).astype(np.float32)
    yc = (X[:, 0] + X[:, 1] + rng.integers(0, 3, size=n) > 5).astype(np.float32)
    y4 = rng.integers(0, 4, size=n).astype(np.float32)
    w = rng.integers(1, 4, size=n).astype(np.float32)
    for task, crit, y, k in [("regression", "mse", yr, 2), ("classification", "gini", yc, 2),
                             ("classification", "gini", y4, 4)]:
        for sw in (EF, w):
            exact, imp_e = fit(core, X, y, task=task, crit=crit, depth=7, msl=3, k=k, sw=sw)
            hist, imp_h = fit(core, X, y, task=task, crit=crit, depth=7, msl=3, k=k, sw=sw, hist=1, nbins=32)
            be, bh = model_bytes(core, exact), model_bytes(core, hist)
            assert same_partition(leaf_ids(be, X), leaf_ids(bh, X)), (task, k)
            np.testing.assert_array_equal(imp_e, imp_h)
            np.testing.assert_array_equal(predict(core, exact, X, k=k), predict(core, hist, X, k=k))


def test_deliverables_and_thread_counts_agree(core, core_avx2, data):
    X = data["X"]
    for hist in (0, 1):
        for task, crit, y, k in [("regression", "mse", data["yr"], 2), ("classification", "gini", data["y3"], 3)]:
            ref = None
            for mod in (core, core_avx2):
                for threads in (1, 2, 3):
                    cap, imp = fit(mod, X, y, task=task, crit=crit, depth=9, hist=hist, k=k, threads=threads,
                                   max_features=3, seed=9)
                    got = (model_bytes(mod, cap), imp.tobytes(), predict(mod, cap, X, k=k, threads=threads).tobytes())
                    ref = ref or got
                    assert got == ref, (mod.__name__, threads, hist, task)


def test_model_bytes_round_trip_and_sizes(mod, data):
    X, y3 = data["X"], data["y3"]
    cap, _ = fit(mod, X, y3, k=3, depth=4)
    b = model_bytes(mod, cap)
    task, k, nodes, nl = parse(b)
    leaves = sum(1 for n in nodes if n[1] >> 31)
    assert (task, k, nl) == (0, 3, leaves)
    assert len(b) == 16 + 24 * len(nodes) + 4 * (k - 1) * leaves
    other = mod.model_allocate()
    mod.model_put(np.frombuffer(b, np.uint8).copy(), len(b), other)
    np.testing.assert_array_equal(predict(mod, other, X, proba=1, k=3), predict(mod, cap, X, proba=1, k=3))
    # A tree that is one leaf: 16 + 24 bytes.
    one, imp = fit(mod, X, np.ones(len(X), np.float32), task="regression", crit="mse")
    assert len(model_bytes(mod, one)) == 40 and not imp.any()
    np.testing.assert_array_equal(predict(mod, one, X), 1.0)


def test_nan_features_go_right(mod):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(2000, 3)).astype(np.float32)
    y = (X[:, 0] > 0).astype(np.float32)
    X[::7, 0] = np.nan
    for hist in (0, 1):
        cap, _ = fit(mod, X, y, depth=3, hist=hist)
        b = model_bytes(mod, cap)
        # Every row of one leaf of the reference walk (NaN right) gets one value.
        p = predict(mod, cap, X)
        ids = leaf_ids(b, X)
        assert all(len(set(p[ids == j].tolist())) == 1 for j in set(ids.tolist()))
        assert ((p > 0) == (y > 0))[X[:, 0] == X[:, 0]].mean() > 0.95


def test_malformed_arguments_are_clean_errors(mod, raises):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 4)).astype(np.float32)
    y = (X[:, 3] > 0).astype(np.float32)  # the tree splits on the last feature
    flat = X.ravel()
    cap = mod.model_allocate()

    def args(**kw):
        a = dict(task="classification", crit="gini", depth=3, msl=1, mf=0, seed=1, spare=0, threads=1, hist=0,
                 nbins=64, gpu=0, gpu_id=0, n=50, f=4, k=2, indptr=E64, indices=E32, data=flat, labels=y, sw=EF,
                 cap=cap)
        a.update(kw)
        return tuple(a.values())

    fit_cases = [
        (dict(n=-1), "TypeError", "num_ex"),
        (dict(n=51), "TypeError", "labs"),
        (dict(f=5), "TypeError", "data"),
        (dict(depth=-2), "TypeError", "max_depth"),
        (dict(msl=2 ** 40), "TypeError", "min_samples_leaf"),
        (dict(threads=-1), "TypeError", "n_threads"),
        (dict(threads=100000), "TypeError", "n_threads"),
        (dict(hist=1, nbins=0), "TypeError", "hist_nbins"),
        (dict(k=-3), "TypeError", "num_classes"),
        (dict(data=flat.astype(np.float64)), "TypeError", "data"),
        (dict(data=np.repeat(flat, 2)[::2]), "TypeError", "C-contiguous"),
        (dict(data=flat.byteswap().view(flat.dtype.newbyteorder())), "TypeError", "data"),
        (dict(labels=y.astype(np.int32)), "TypeError", "labs"),
        (dict(labels=EF), "TypeError", "labs"),
        (dict(sw=np.ones(49, np.float32)), "TypeError", "sample_weight"),
        (dict(sw=np.ones(50, np.float64)), "TypeError", "sample_weight"),
        (dict(indices=np.arange(3, dtype=np.uint32)), "TypeError", "dense"),
        (dict(indptr=np.arange(3, dtype=np.uint64)), "TypeError", "dense"),
        (dict(cap=object()), "TypeError", "No model_ptr available."),
        (dict(k=1), "Error", "at least 2 classes"),
        (dict(k=3, labels=np.where(y > 0, 3.0, 0.0).astype(np.float32)), "Error", "integers from 0"),
        (dict(k=3, labels=np.where(y > 0, 1.5, 0.0).astype(np.float32)), "Error", "integers from 0"),
        (dict(task="regression"), "Error", r"\[mse\]"),
        (dict(crit="mse"), "Error", r"\[gini\]"),
        (dict(hist=1, gpu=1, k=3, labels=np.zeros(50, np.float32)), "Error",
         "Multi-class tree building is not currently supported on GPU."),
        (dict(n=0, f=4, data=EF, labels=EF), "Error", "at least one example"),
    ]
    for kw, kind, match in fit_cases:
        with raises(kind, match=match):
            mod.dtc_fit(*args(**kw))

    # Multi-class on GPU is ignored without histograms: the exact builder runs.
    mod.dtc_fit(*args(gpu=1, k=3, labels=np.zeros(50, np.float32)))
    fit(mod, X, y, cap=cap)
    good = predict(mod, cap, X)

    def pargs(**kw):
        a = dict(n=50, f=4, indptr=E64, indices=E32, data=flat, threads=1, proba=0, k=2, cap=cap)
        a.update(kw)
        return tuple(a.values())

    b = model_bytes(mod, cap)
    broken = mod.model_allocate()
    bad = bytearray(b)
    bad[16 + 8:16 + 12] = np.uint32(10 ** 6).tobytes()  # root's left child far outside
    mod.model_put(np.frombuffer(bytes(bad), np.uint8).copy(), len(bad), broken)
    short = mod.model_allocate()
    mod.model_put(np.frombuffer(b[:-3], np.uint8).copy(), len(b) - 3, short)
    predict_cases = [
        (dict(proba=2), "TypeError", "proba"),
        (dict(k=3, proba=1), "TypeError", "num_classes"),
        (dict(n=51), "TypeError", "data"),
        (dict(f=2, n=100), "Error", "fewer features"),
        (dict(data=flat.astype(np.float64)), "TypeError", "data"),
        (dict(indices=np.arange(2, dtype=np.uint32)), "TypeError", "dense"),
        (dict(threads=-5), "TypeError", "n_threads"),
        (dict(cap=None), "TypeError", "No model_ptr available."),
        (dict(cap=mod.model_allocate()), "Error", "Inconsistent model data."),
        (dict(cap=broken), "Error", "Inconsistent model data."),
        (dict(cap=short), "Error", "Inconsistent model data."),
    ]
    for kw, kind, match in predict_cases:
        with raises(kind, match=match):
            mod.dtc_predict(*pargs(**kw))
    reg, _ = fit(mod, X, X[:, 1], task="regression", crit="mse")
    with raises("Error", match="only available for classification"):
        mod.dtc_predict(*pargs(cap=reg, proba=1))
    np.testing.assert_array_equal(mod.dtc_predict(*pargs()), good)


def test_feature_limit_and_histogram_bins(mod, data):
    X, y = data["X"], data["yc"]
    # A feature limit redraws features per level (exact) or node (histogram);
    # more than the feature count means all of them.
    for hist in (0, 1):
        cap_all, imp_all = fit(mod, X, y, depth=5, hist=hist)
        cap_big, imp_big = fit(mod, X, y, depth=5, hist=hist, max_features=100)
        assert model_bytes(mod, cap_all) == model_bytes(mod, cap_big)
        cap_one, imp_one = fit(mod, X, y, depth=5, hist=hist, max_features=1, seed=3)
        assert (imp_one > 0).sum() >= 2
    # More than 256 bins is capped at 256.
    a, _ = fit(mod, X, y, depth=5, hist=1, nbins=256)
    b, _ = fit(mod, X, y, depth=5, hist=1, nbins=5000)
    assert model_bytes(mod, a) == model_bytes(mod, b)
