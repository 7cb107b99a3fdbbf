"""Hostile data and bytes for trees, forests and boosters: non-finite labels
and weights, split scores beyond the float range, kernel-ridge rounds on
values their random features cannot hold, repeated predictions, huge class
counts, forest leaves that are no probabilities and unknown objective names.
Each is refused with the module's error or gives the right model; sound
data keep their models. Calls that could exhaust memory run in a child."""
import os
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from conftest import BUILD_DIR
from test_forest import model_bytes, put_bytes
from test_linear_hostile import run_child as run_linear_child

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)

X = np.random.default_rng(0).normal(size=(60, 5)).astype(np.float32)
Y = X[:, 0].copy()
YC = (X[:, 0] > 0).astype(np.float32)


def f32(a):
    return np.ascontiguousarray(a, np.float32)


def dtc_fit(mod, X, y, *, task="regression", sw=EF, hist=0, depth=4, k=2, threads=1, cap=None):
    cap = mod.model_allocate() if cap is None else cap
    n, f = X.shape
    crit = "mse" if task == "regression" else "gini"
    imp = mod.dtc_fit(task, crit, depth, 1, 0, 7, 0, threads, hist, 32, 0, 0, n, f, k, E64, E32, f32(X).ravel(),
                      f32(y), sw, cap)
    return cap, imp


def dtc_predict(mod, cap, X, proba=0, k=2):
    n, f = X.shape
    return mod.dtc_predict(n, f, E64, E32, f32(X).ravel(), 1, proba, k, cap)


def rfc_fit(mod, X, y, *, task="regression", sw=EF, hist=0, n_trees=4, bootstrap=1, depth=4, k=2):
    cap = mod.model_allocate()
    n, f = X.shape
    crit = "mse" if task == "regression" else "gini"
    imp, _ = mod.rfc_fit(task, n_trees, crit, depth, 1, 0, bootstrap, 2, 42, 0, hist, 32, 0, E32, 0, n, f, k, E64,
                         E32, f32(X).ravel(), f32(y), sw, cap)
    return cap, imp


def rfc_predict(mod, cap, X, proba=0, k=2):
    n, f = X.shape
    return mod.rfc_predict(n, f, 1, E64, E32, f32(X).ravel(), proba, k, 0, cap)[0]


def booster_fit(mod, X, y, general=None, trees=None, ridge=None, feats=None, *, sw=EF, Xv=None, yv=EF, swv=EF,
                k=2):
    cap = mod.model_allocate()
    n, f = X.shape
    vn, vf, vX = (0, 0, EF) if Xv is None else (len(Xv), Xv.shape[1], f32(Xv).ravel())
    imp, nreg, _ = mod.booster_fit(general or {}, trees or {}, ridge or {}, feats or {}, n, f, E64, E32,
                                   f32(X).ravel(), f32(y), vn, vf, E64, E32, vX, f32(yv), sw, swv, k, E32, 1, cap)
    return cap, imp, nreg


def booster_predict(mod, cap, X, threads=1, proba=0, k=2):
    n, f = X.shape
    return mod.booster_predict(n, f, threads, E64, E32, f32(X).ravel(), proba, k, 0, cap)[0]


def with_value(a, i, v):
    a = np.array(a, np.float32)
    a[i] = v
    return a


NAN, INF = float("nan"), float("inf")
ONES = np.ones(60, np.float32)
ZEROS = np.zeros(60, np.float32)

# ---- non-finite labels and weights ---------------------------------------------

TARGETS = "The regression targets must be finite numbers."
WEIGHTS = "The sample weights must be finite and not negative."
ZERO_W = "The sample weights must not all be zero."
VAL_TARGETS = "The validation regression targets must be finite numbers."
VAL_WEIGHTS = "The validation sample weights must be finite and not negative."
VAL_ZERO_W = "The validation sample weights must not all be zero."

BAD_TREE_DATA = [
    ("regression", with_value(Y, 5, NAN), EF, TARGETS),
    ("regression", with_value(Y, 5, INF), EF, TARGETS),
    ("regression", with_value(Y, 5, -INF), EF, TARGETS),
    ("regression", Y, with_value(ONES, 3, INF), WEIGHTS),
    ("regression", Y, with_value(ONES, 3, NAN), WEIGHTS),
    ("regression", Y, with_value(ONES, 3, -1.0), WEIGHTS),
    ("regression", Y, ZEROS, ZERO_W),
    ("classification", YC, with_value(ONES, 3, INF), WEIGHTS),
    ("classification", YC, with_value(ONES, 3, NAN), WEIGHTS),
    ("classification", YC, ZEROS, ZERO_W),
]


@pytest.mark.parametrize("hist", [0, 1])
@pytest.mark.parametrize("task,y,sw,match", BAD_TREE_DATA)
def test_trees_refuse_non_finite_labels_and_weights(mod, raises, task, y, sw, match, hist):
    with raises("Error", match=match):
        dtc_fit(mod, X, y, task=task, sw=sw, hist=hist)
    # The forest says the same.
    with raises("Error", match=match):
        rfc_fit(mod, X, y, task=task, sw=sw, hist=hist)


def test_trees_keep_zero_weights_beside_positive_ones(core):
    sw = with_value(ONES, slice(0, 30), 0.0)
    for hist in (0, 1):
        cap, _ = dtc_fit(core, X, Y, sw=sw, hist=hist)
        assert np.isfinite(dtc_predict(core, cap, X)).all()
        cap, _ = rfc_fit(core, X, Y, sw=sw, hist=hist, bootstrap=0)
        assert np.isfinite(rfc_predict(core, cap, X)).all()


OBJECTIVES = ["mse", "logloss", "cross_entropy", "poisson", "quantile"]


def objective_labels(objective):
    if objective in ("logloss", "cross_entropy"):
        return YC
    return np.abs(Y) if objective == "poisson" else Y


def objective_general(objective, **kw):
    g = dict(objective=objective, num_round=5)
    if objective == "poisson":
        g["base_score"] = 1.0
    g.update(kw)
    return g


BAD_BOOSTER_DATA = [
    # (label edit, weight, validation label edit, validation weight, message, objectives)
    (None, with_value(ONES, 3, NAN), None, EF, WEIGHTS, OBJECTIVES),
    (None, with_value(ONES, 3, INF), None, EF, WEIGHTS, OBJECTIVES),
    (None, with_value(ONES, 3, -2.0), None, EF, WEIGHTS, OBJECTIVES),
    (None, ZEROS, None, EF, ZERO_W, OBJECTIVES),
    ((5, NAN), EF, None, EF, TARGETS, ["mse", "cross_entropy", "poisson", "quantile"]),
    ((5, INF), EF, None, EF, TARGETS, ["mse", "cross_entropy", "poisson", "quantile"]),
    (None, EF, (5, NAN), EF, VAL_TARGETS, ["mse", "cross_entropy", "poisson", "quantile"]),
    (None, EF, (5, -INF), EF, VAL_TARGETS, ["mse", "cross_entropy", "poisson", "quantile"]),
    (None, EF, None, with_value(ONES, 3, NAN), VAL_WEIGHTS, OBJECTIVES),
    (None, EF, None, with_value(ONES, 3, -1.0), VAL_WEIGHTS, OBJECTIVES),
    (None, EF, None, ZEROS, VAL_ZERO_W, OBJECTIVES),
]


@pytest.mark.parametrize("label,sw,vlabel,swv,match,objectives", BAD_BOOSTER_DATA)
def test_booster_refuses_non_finite_labels_and_weights(core, raises, label, sw, vlabel, swv, match, objectives):
    for objective in objectives:
        y = objective_labels(objective)
        yv = y.copy()
        if label is not None:
            y = with_value(y, *label)
        if vlabel is not None:
            yv = with_value(yv, *vlabel)
        for trees in ({}, {"use_histograms": True}):
            with raises("Error", match=match):
                booster_fit(core, X, y, objective_general(objective), trees, sw=sw, Xv=X, yv=yv, swv=swv)


def test_poisson_validation_labels_cannot_be_negative(core, raises):
    # Their loss would be infinite, and the early stop would follow it.
    y = np.abs(Y)
    with raises("Error", match="Poisson Objective: Labels cannot be negative"):
        booster_fit(core, X, y, objective_general("poisson"), Xv=X, yv=with_value(y, 5, -1.0))


def test_booster_keeps_the_labels_it_maps(core):
    # logloss reads y > 0: a NaN label is the negative class, as for
    # classification trees, and is named in a warning.
    with pytest.warns(UserWarning, match="1 of the 60 labels is NaN, read as the negative class"):
        cap, _, nreg = booster_fit(core, X, with_value(YC, 5, NAN), dict(objective="logloss", num_round=5))
    assert nreg == 5 and np.isfinite(booster_predict(core, cap, X, proba=1)).all()


# ---- split scores beyond the float range ---------------------------------------------

SCALE = float(2 ** 66)  # scores of y * SCALE are 2^132 times larger: beyond the float range


def tree_nodes(b):
    """(threshold, feature word, left, right) of every node, leaf values apart, of tree bytes."""
    _, k, nn, _ = struct.unpack_from("<IIII", b)
    assert k == 2
    nodes = [struct.unpack_from("<fIII", b, 16 + 24 * i) for i in range(nn)]
    leaves = [struct.unpack_from("<f", b, 16 + 24 * i + 8)[0] for i in range(nn) if nodes[i][1] >> 31]
    return [(t, w, l if not w >> 31 else 0, r) for t, w, l, r in nodes], np.array(leaves, np.float64)


@pytest.mark.parametrize("hist", [0, 1])
def test_split_scores_beyond_float_keep_the_exact_split(core, hist):
    y = ((X[:, 0] > 0) * 1e20).astype(np.float32)
    cap, imp = dtc_fit(core, X, y, hist=hist)
    np.testing.assert_array_equal(imp, [1, 0, 0, 0, 0])
    ref = DecisionTreeRegressor(max_depth=4).fit(X, y)
    np.testing.assert_array_equal(dtc_predict(core, cap, X), ref.predict(X))
    assert set(dtc_predict(core, cap, X)) == {0.0, float(np.float32(1e20))}


@pytest.mark.parametrize("hist", [0, 1])
def test_scaled_targets_give_the_scaled_tree(core, hist):
    # A power-of-two scale changes no decision: the same nodes, the leaves scaled exactly.
    rng = np.random.default_rng(5)
    Xs = rng.normal(size=(400, 6)).astype(np.float32)
    y = (Xs[:, 0] - Xs[:, 1] ** 2 + 0.3 * rng.normal(size=400)).astype(np.float32)
    a, ia = dtc_fit(core, Xs, y, hist=hist, depth=6)
    b, ib = dtc_fit(core, Xs, y * np.float32(SCALE), hist=hist, depth=6)
    na, la = tree_nodes(model_bytes(core, a))
    nb, lb = tree_nodes(model_bytes(core, b))
    assert na == nb and len(na) > 20
    np.testing.assert_array_equal(lb, la * SCALE)
    np.testing.assert_array_equal(ib, ia)


def test_scaled_targets_give_the_scaled_forest_and_booster(core):
    rng = np.random.default_rng(6)
    Xs = rng.normal(size=(400, 6)).astype(np.float32)
    y = (Xs[:, 0] - Xs[:, 1] ** 2 + 0.3 * rng.normal(size=400)).astype(np.float32)
    ys = y * np.float32(SCALE)
    for hist in (0, 1):
        fa, ia = rfc_fit(core, Xs, y, hist=hist, n_trees=3, depth=5)
        fb, ib = rfc_fit(core, Xs, ys, hist=hist, n_trees=3, depth=5)
        np.testing.assert_array_equal(rfc_predict(core, fb, Xs), rfc_predict(core, fa, Xs) * SCALE)
        np.testing.assert_array_equal(ib, ia)
        general = dict(num_round=6, max_max_depth=4, base_score=0.25)
        ba, _, _ = booster_fit(core, Xs, y, general, dict(use_histograms=bool(hist)))
        bb, _, _ = booster_fit(core, Xs, ys, dict(general, base_score=0.25 * SCALE), dict(use_histograms=bool(hist)))
        np.testing.assert_array_equal(booster_predict(core, bb, Xs), booster_predict(core, ba, Xs) * SCALE)


def test_classification_scores_beyond_float(core):
    # Weights that sum beyond the float range: the same tree as unit weights.
    sw = np.full(60, 2.0 ** 124, np.float32)
    for hist in (0, 1):
        a, ia = dtc_fit(core, X, YC, task="classification", sw=sw, hist=hist)
        b, ib = dtc_fit(core, X, YC, task="classification", hist=hist)
        np.testing.assert_array_equal(ia, [1, 0, 0, 0, 0])
        np.testing.assert_array_equal(ia, ib)
        assert model_bytes(core, a) == model_bytes(core, b)


# ---- kernel-ridge rounds ---------------------------------------------------------------------

KRR = ({}, {"select_probability": 0.0}, {}, {"n_components": 10})


@pytest.mark.parametrize("value", [NAN, INF, 3.4e38])
def test_kernel_ridge_rounds_refuse_values_without_random_features(mod, raises, value):
    Xn = X.copy()
    Xn[7, 2] = value
    with raises("Error", match="row 7, column 2"):
        booster_fit(mod, Xn, Y, *KRR)
    # The validation set too.
    with raises("Error", match="validation.*row 7, column 2"):
        booster_fit(mod, X, Y, *KRR, Xv=Xn, yv=Y)
    # Rounds of trees only take the value (a NaN goes right).
    cap, _, nreg = booster_fit(mod, Xn, Y, {}, {"select_probability": 1.0})
    assert nreg == 10 and np.isfinite(booster_predict(mod, cap, X)).all()


def test_kernel_ridge_bytes_with_non_finite_coefficients_are_refused(mod, raises):
    cap, _, _ = booster_fit(mod, X, Y, *KRR)
    b = model_bytes(mod, cap)
    assert np.isfinite(booster_predict(mod, put_bytes(mod, b), X)).all()
    # The record ends with 10 intercepts and 10 x 10 coefficients.
    for value in (NAN, INF):
        for pos in (len(b) - 4, len(b) - 4 * 100 - 4):  # the last coefficient, the last intercept
            bad = b[:pos] + struct.pack("<f", value) + b[pos + 4:]
            with raises("Error", match="Inconsistent model data."):
                booster_predict(mod, put_bytes(mod, bad), X)
            with raises("Error", match="Inconsistent model data."):
                mod.booster_cache(put_bytes(mod, bad))


# ---- repeated predictions -------------------------------------------------------------------


def thread_ordered_margins(leaves, m0, lr, threads):
    """The margins with the trees split over the threads in contiguous blocks,
    each block summed apart and the blocks added in thread order."""
    n = leaves.shape[1]
    out = np.full(len(leaves), m0)
    q, r = divmod(n, threads)
    first = 0
    for t in range(threads):
        last = first + q + (1 if t < r else 0)
        acc = np.zeros(len(leaves))
        for j in range(first, last):
            acc += leaves[:, j].astype(np.float64)
        out += acc
        first = last
    return out * lr


def test_booster_predictions_repeat_bit_for_bit(core):
    rng = np.random.default_rng(1)
    Xs = rng.normal(size=(500, 5)).astype(np.float32)
    y = (Xs[:, 0] + Xs[:, 1] ** 2).astype(np.float32)
    cap, _, _ = booster_fit(core, Xs, y, dict(num_round=30, base_score=0.3))
    _, leaves = core.booster_apply(500, 5, f32(Xs).ravel(), 1, cap)
    for threads in (2, 3, 4, 8):
        ref = thread_ordered_margins(leaves, 0.3 / 0.1, 0.1, threads)
        for _ in range(60):
            np.testing.assert_array_equal(booster_predict(core, cap, Xs, threads=threads), ref)
        # One row is tree-parallel too.
        np.testing.assert_array_equal(booster_predict(core, cap, Xs[:1], threads=threads), ref[:1])


# ---- class counts ------------------------------------------------------------------------------


def run_child(code, timeout=120, names=""):
    """Runs code in a fresh interpreter whose address space is capped at 4 GiB."""
    return run_linear_child(textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from test_trees_hostile import X, Y, YC, dtc_fit, rfc_fit
    """) + (f"from test_trees_hostile import {names}\n" if names else "") + textwrap.dedent(code), timeout)


def test_class_counts_beyond_the_limit_are_refused_before_any_allocation():
    lines = run_child("""
        for k in [2**24 + 1, 2**31, 2**32 - 1]:
            for hist in [0, 1]:
                print(outcome(dtc_fit, core, X, YC * 2, task="classification", k=k, hist=hist))
                print(outcome(rfc_fit, core, X, YC * 2, task="classification", k=k, hist=hist))
    """)
    assert len(lines) == 12
    for line in lines:
        assert line == "Error: The number of classes must be at most 16777216.", line


# ---- sizes that would exhaust memory -----------------------------------------------------------


def test_no_rows_with_a_huge_feature_count_is_refused_before_any_allocation():
    """Without rows, 2^31 - 1 to 2^32 - 1 features asked for 16-32 GB (the
    builders' per-feature vector) before the data were checked."""
    lines = run_child("""
        E0, E32, E64 = np.zeros(0, np.float32), np.zeros(0, np.uint32), np.zeros(0, np.uint64)
        for f in [10**8, 2**31 - 1, 2**32 - 1]:
            for hist in [0, 1]:
                print(outcome(core.dtc_fit, "regression", "mse", 4, 1, 0, 7, 0, 1, hist, 32, 0, 0, 0, f, 2, E64, E32,
                              E0, E0, E0, core.model_allocate()))
                print(outcome(core.rfc_fit, "classification", 4, "gini", 4, 1, 0, 1, 2, 42, 0, hist, 32, 0, E32, 0,
                              0, f, 2, E64, E32, E0, E0, E0, core.model_allocate()))
                print(outcome(core.booster_fit, {}, dict(use_histograms=bool(hist)), {}, {}, 0, f, E64, E32, E0, E0,
                              0, 0, E64, E32, E0, E0, E0, E0, 2, E32, 1, core.model_allocate()))
    """)
    assert len(lines) == 18
    for line in lines:
        assert line == "Error: The training data must hold at least one example and one feature.", line


def test_component_counts_beyond_the_limits_are_refused_before_any_allocation():
    """n_components 2^32 - 1 asked for 48 GB (the random features' weights
    and offsets) before any check, in kernel-ridge rounds of booster_fit and
    in rbf_fit. A sampler takes at most 2^24 components and fewer than 2^32
    weights (num_ft x n_components); a kernel-ridge round, whose ridge
    factorises an n_components^2 matrix, at most 2^14 components. Counts
    within the limits still fit under 4 GiB."""
    lines = run_child("""
        for nc, nf in [(2**32 - 1, 2), (2**32 - 1, 0), (2**24 + 1, 1), (2**16, 2**16), (2**24, 1)]:
            print(outcome(core.rbf_fit, 1.0, nc, 7, nf))
        for nc, p in [(2**32 - 1, 0.0), (2**14 + 1, 0.5), (2**24, 1.0)]:
            print(outcome(booster_fit, core, X[:40, :2], Y[:40], {}, dict(select_probability=p), {},
                          dict(n_components=nc)))
    """, names="booster_fit")
    sampler = "Error: [RBFSampler] n_components must be at most 16777216."
    ridge = ("Error: Kernel-ridge rounds need n_components of at most 16384: the ridge of a round factorises an "
             "n_components^2 matrix.")
    assert lines == [sampler] * 3 + ["Error: [RBFSampler] num_ft * n_components is too large (at most 4294967295).",
                                     "ok", ridge, ridge, "ok"]


def test_a_huge_round_count_runs_until_the_early_stop():
    """num_round up to 2^32 - 1 used to reserve every round's schedule entry
    and tree record at once (4 GB and more); the rounds now draw them as they
    run. Validation labels of the opposite sign stop the fit after a few
    rounds, with the model of the same fit asked for 10 rounds."""
    lines = run_child("""
        for rounds, p in [(2**32 - 1, 0.0), (2**26, 1.0), (2**26, 0.5)]:
            fits = []
            for r in [10, rounds]:
                general = dict(num_round=r, early_stopping_rounds=2, min_max_depth=3, max_max_depth=3)
                try:
                    cap, _, _ = booster_fit(core, X, Y, general, dict(select_probability=p), Xv=X, yv=-Y)
                    fits.append(model_bytes(core, cap))
                except Exception as e:
                    fits.append(type(e).__name__ + ": " + str(e))
            print(rounds, p, "same" if fits[0] == fits[1] else fits[1][:200])
    """, timeout=120, names="booster_fit, model_bytes")
    assert lines == ["4294967295 0.0 same", "67108864 1.0 same", "67108864 0.5 same"]


def test_a_huge_tree_count_starts_building():
    """n_trees = 2^32 - 1 used to reserve a builder for every tree at once and
    fail in the allocator; the builders are now made as the trees are built,
    so the fit runs (in a child capped at 4 GiB, stopped after a while)."""
    code = textwrap.dedent("""
        import os, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import libdravikcore as core
        from test_trees_hostile import X, Y, rfc_fit
        print("fitting", flush=True)
        try:
            rfc_fit(core, X, Y, n_trees=2**32 - 1, depth=2)
            print("done", flush=True)
        except Exception as e:
            print(type(e).__name__ + ": " + str(e), flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, os.path.dirname(__file__)]))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline() == "fitting\n"
        time.sleep(1.5)
        alive = child.poll() is None
    finally:
        child.kill()
        out, err = child.communicate()
    assert alive, f"the fit ended: {out} {err[-2000:]}"


# ---- forest leaves that are no probabilities --------------------------------------------------


def forest_of(trees, task=0, k=2):
    ens = struct.pack("<IIQ", task, k, len(trees))
    ens += b"".join(struct.pack("<Q", len(t)) for t in trees) + b"".join(trees)
    return struct.pack("<IIQ", task, k, len(ens)) + ens + struct.pack("<QQ", 0, 0)


def stump(task, left, right):
    """A tree of one split (feature 0 at 0.0) and two leaves."""
    head = struct.pack("<IIII", task, 2, 3, 2)
    return head + b"".join(struct.pack("<fIII", *n) + bytes(8) for n in [
        (0.0, 0, 1, 2),
        (0.0, 1 << 31, struct.unpack("<I", struct.pack("<f", left))[0], 0),
        (0.0, 1 << 31, struct.unpack("<I", struct.pack("<f", right))[0], 0)])


@pytest.mark.parametrize("left,right", [(1.5, 0.0), (0.0, -0.25), (NAN, 1.0), (0.5, INF), (1.0 + 2 ** -23, 0.0)])
def test_two_class_forest_leaves_outside_zero_one_are_refused(mod, raises, left, right):
    with raises("Error", match="Inconsistent model data."):
        rfc_predict(mod, put_bytes(mod, forest_of([stump(0, 0.0, 1.0), stump(0, left, right)])), X)
    with raises("Error", match="Inconsistent model data."):
        mod.rfc_cache(put_bytes(mod, forest_of([stump(0, left, right)])))


def compressed_forest_bytes(mod, trees, task=0):
    cap = put_bytes(mod, forest_of(trees, task=task))
    mod.rfc_optimize_trees(0, 5, EF, 0, cap, None)
    return model_bytes(mod, cap)


def with_word(b, old, new):
    """b with every float word old replaced by new."""
    o, n = struct.pack("<f", old), struct.pack("<f", new)
    assert o in b
    return b.replace(o, n)


@pytest.mark.parametrize("value", [1.5, -0.25, NAN, INF])
def test_compressed_forest_leaves_outside_zero_one_are_refused(mod, raises, value):
    b = compressed_forest_bytes(mod, [stump(0, 0.25, 0.75)])
    np.testing.assert_array_equal(rfc_predict(mod, put_bytes(mod, b), X, proba=1), np.where(X[:, 0] < 0, 0.25, 0.75))
    with raises("Error", match="Inconsistent model data."):
        rfc_predict(mod, put_bytes(mod, with_word(b, 0.75, value)), X)


@pytest.mark.parametrize("value", [NAN, INF, -INF])
def test_compressed_regression_leaves_must_be_finite(mod, raises, value):
    b = compressed_forest_bytes(mod, [stump(1, -0.25, 1.5)], task=1)
    rfc_predict(mod, put_bytes(mod, with_word(b, 1.5, 7.0)), X)
    with raises("Error", match="Inconsistent model data."):
        rfc_predict(mod, put_bytes(mod, with_word(b, 1.5, value)), X)


def test_forest_leaves_at_the_bounds_and_regression_leaves_load(mod):
    p = rfc_predict(mod, put_bytes(mod, forest_of([stump(0, 0.0, 1.0)])), X, proba=1)
    np.testing.assert_array_equal(p, (X[:, 0] >= 0).astype(np.float64))
    p = rfc_predict(mod, put_bytes(mod, forest_of([stump(1, -0.25, 1.5)], task=1)), X)
    np.testing.assert_array_equal(p, np.where(X[:, 0] < 0, -0.25, 1.5))


# ---- unknown objective names ------------------------------------------------------------------


@pytest.mark.parametrize("name", ["binary:logistic", "LogLoss", "nonsense", "", "mse "])
def test_unknown_objective_names_are_refused(mod, raises, name):
    with raises("TypeError", match='"objective".*"logloss".*"mse".*"cross_entropy".*"softmax".*"poisson".*"quantile"'):
        booster_fit(mod, X, YC, dict(objective=name))


# ---- sample weights across the float range ------------------------------------------------------


def leaf_rows_check(b, Xs, y, w, k):
    """Leaves whose value is not the weighted mean (regression), positive
    share or class shares of the rows that reach it, summed exactly: the
    model's leaves against sums of its own partition, formed in Python.
    Also the leaf count and the count of leaves of weight below 1e-12."""
    import math
    from test_trees import leaf_ids, parse
    _, _, nodes, _ = parse(b)
    leaf = leaf_ids(b, Xs)
    bad = light = 0
    for j in np.unique(leaf):
        rows = leaf == j
        ws = [float(v) for v in w[rows]]
        total = math.fsum(ws)
        light += total < 1e-12
        if k == 2 and nodes[j][4] is None and b[:4] == struct.pack("<I", 1):  # regression
            want = [math.fsum(a * float(v) for a, v in zip(ws, y[rows])) / total]
            got = [struct.unpack("<f", struct.pack("<I", nodes[j][2]))[0]]
            scale = float(np.abs(y).max())
        elif k == 2:
            want = [math.fsum(a for a, v in zip(ws, y[rows]) if v > 0) / total]
            got = [struct.unpack("<f", struct.pack("<I", nodes[j][2]))[0]]
            scale = 1.0
        else:
            want = [math.fsum(a for a, v in zip(ws, y[rows]) if v == c) / total for c in range(k - 1)]
            got = list(nodes[j][4])
            scale = 1.0
        bad += int(not np.allclose(got, want, rtol=1e-5, atol=1e-6 * scale))
    return bad, len(np.unique(leaf)), light


def wide_data(seed, n=4000, f=10, lo=-20.0):
    rng = np.random.default_rng(seed)
    Xs = rng.normal(size=(n, f)).astype(np.float32)
    z = Xs[:, 0] + np.sin(2 * Xs[:, 1]) + 0.3 * rng.normal(size=n)
    w = (10.0 ** rng.uniform(lo, 0, n)).astype(np.float32)
    return Xs, w, {"regression": (z.astype(np.float32), 2), "binary": ((z > 0.2).astype(np.float32), 2),
                   "classes": (np.digitize(z, [-0.5, 0.6]).astype(np.float32), 3)}


@pytest.mark.parametrize("hist", [0, 1])
def test_weights_of_twenty_decades_give_each_leaf_its_rows_mean(core, hist):
    """Weights 10^U(-20, 0): a child's sums were its parent's minus its
    sibling's, which such weights cannot hold (a leaf of weight 0 and a
    residue made an infinite leaf, class shares fell outside [0, 1], a
    light leaf took a residue for its value).
    Every leaf of single trees, on several data sets and depths, must be the
    exact weighted statistic of the rows that reach it; forests and boosters
    of the same data fit and predict finite values."""
    bad = leaves = light = 0
    for seed in range(3):
        Xs, w, ys = wide_data(7 + seed, n=[4000, 1500, 700][seed], f=[10, 4, 2][seed])
        for name, (y, k) in ys.items():
            task = "regression" if name == "regression" else "classification"
            for depth in (6, 10):
                cap, _ = dtc_fit(core, Xs, y, task=task, sw=w, hist=hist, depth=depth, k=k, threads=2)
                b, n, t = leaf_rows_check(model_bytes(core, cap), Xs, y, w, k)
                bad, leaves, light = bad + b, leaves + n, light + t
    # Tiny-weight leaves (most of a single row) are among them.
    assert leaves > 2000 and light > 100 and bad == 0, (bad, leaves, light)

    Xs, w, ys = wide_data(7)
    for name, (y, k) in ys.items():
        task = "regression" if name == "regression" else "classification"
        cap, _ = rfc_fit(core, Xs, y, task=task, sw=w, hist=hist, depth=0, k=k)
        p = rfc_predict(core, cap, Xs, proba=int(task != "regression"), k=k)
        assert np.isfinite(p).all() and (task == "regression" or ((p >= 0) & (p <= 1)).all())
    y = ys["regression"][0]
    cap, _, _ = booster_fit(core, Xs, y, dict(num_round=10, min_max_depth=8, max_max_depth=8),
                            dict(use_histograms=bool(hist)), sw=w)
    assert np.isfinite(booster_predict(core, cap, Xs)).all()


def exact_weights(rng, n):
    # Few significant bits: every product and sum below is exact at any scale.
    return (rng.integers(8, 33, n) / 16).astype(np.float32)


@pytest.mark.parametrize("exponent", [-125, -100, -60, 60, 100, 126])
def test_power_of_two_weight_scales_keep_the_model(core, exponent):
    """Scaling every weight by 2^e changes no decision and no leaf: the same
    bytes from the smallest normal float to the top of the range, where
    label x weight leaves the float range, scores fall below or beyond it and
    class totals overflow a float. Classification scores below the float
    range read as no gain (nodes weighing below about 1e-36 in all), so its
    trees start at 2^-100."""
    rng = np.random.default_rng(11)
    Xs = rng.normal(size=(500, 4)).astype(np.float32)
    z = Xs[:, 0] - Xs[:, 1] ** 2
    w = exact_weights(rng, 500)
    ws = (w.astype(np.float64) * 2.0 ** exponent).astype(np.float32)
    cases = [("regression", (np.round(z * 8) / 8).astype(np.float32), 2),
             ("classification", (z > 0).astype(np.float32), 2),
             ("classification", np.digitize(z, [-1, 0]).astype(np.float32), 3)]
    for task, y, k in cases if exponent >= -100 else cases[:1]:
        for hist in (0, 1):
            a, _ = dtc_fit(core, Xs, y, task=task, sw=w, hist=hist, depth=0, k=k)
            b, _ = dtc_fit(core, Xs, y, task=task, sw=ws, hist=hist, depth=0, k=k)
            assert model_bytes(core, a) == model_bytes(core, b), (task, k, hist)
            a, _ = rfc_fit(core, Xs, y, task=task, sw=w, hist=hist, depth=8, k=k)
            b, _ = rfc_fit(core, Xs, y, task=task, sw=ws, hist=hist, depth=8, k=k)
            assert model_bytes(core, a) == model_bytes(core, b), (task, k, hist)


@pytest.mark.parametrize("which", ["dtc", "rfc", "booster", "booster validation"])
def test_subnormal_weights_are_refused_by_row(mod, raises, which):
    # Denormals read as zero in the fits' arithmetic: the row is named.
    sw = with_value(ONES, 3, 1e-40)
    match = (r"sample weights must be 0 or at least 1\.17549435e-38, the smallest normal float: row 3 holds "
             r"9\.9999461e-41, a subnormal float that the fits would read as 0\.")
    with raises("Error", match=match):
        if which == "dtc":
            dtc_fit(mod, X, Y, sw=sw)
        elif which == "rfc":
            rfc_fit(mod, X, Y, sw=sw)
        elif which == "booster":
            booster_fit(mod, X, Y, dict(num_round=2), sw=sw)
        else:
            booster_fit(mod, X, Y, dict(num_round=2), Xv=X, yv=Y, swv=sw)


def test_trees_and_forests_take_weights_of_one_as_none(core):
    # Seeded data of varying shape: every task, both split searches.
    for seed in range(3):
        rng = np.random.default_rng(30 + seed)
        n, f = int(rng.integers(40, 800)), int(rng.integers(1, 8))
        Xs = rng.normal(size=(n, f)).astype(np.float32)
        z = Xs[:, 0] + 0.3 * rng.normal(size=n)
        ones = np.ones(n, np.float32)
        for task, y, k in (("regression", z, 2), ("classification", z > 0, 2),
                           ("classification", np.digitize(z, [-0.5, 0.5]), 3)):
            y = y.astype(np.float32)
            for hist in (0, 1):
                for fitter in (dtc_fit, rfc_fit):
                    a, _ = fitter(core, Xs, y, task=task, hist=hist, k=k)
                    b, _ = fitter(core, Xs, y, task=task, hist=hist, k=k, sw=ones)
                    assert model_bytes(core, a) == model_bytes(core, b), (seed, task, k, hist)
