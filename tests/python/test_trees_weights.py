"""Weighted trees, forests and boosters against exact sums, over a seeded
generator of weight vectors of many kinds (10^U spreads up to 20 decades,
shares of zeros, whole numbers up to 2^40, a few heavy rows with large
labels, tied feature values): every leaf of exact and histogram trees,
forests without bootstrap and one-round boosters (learning rate 1, lambda 0)
is its rows' weighted mean or class share by math.fsum, and the first split
has the largest exact gain of its candidates (Fractions), as scikit-learn's
and XGBoost's choices are judged by the same gain. The issue's own cases sit
beside the generator."""
import math
import struct
from fractions import Fraction

import numpy as np
import pytest

from test_forest import parse_forest
from test_trees import leaf_ids, parse

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)
F32_EPS = np.float32(1.1920929e-7)
# A chosen split may trail the best by the float rounding its score is kept in.
NEAR = 2.0 ** -23


def f32(a):
    return np.ascontiguousarray(a, np.float32)


# ---- the generator ------------------------------------------------------------------------------


KINDS = ["decades", "whole", "counts", "heavy", "plain"]


def weights_of(rng, n, kind):
    """Weights of a kind of KINDS, a share of them 0 four times in ten."""
    if kind == "decades":  # 10^U(-a, 0), a up to 20
        w = 10.0 ** rng.uniform(-float(rng.integers(1, 21)), 0.0, n)
    elif kind == "whole":  # frequency weights up to 10^12
        w = np.round(10.0 ** rng.uniform(0.0, float(rng.integers(1, 13)), n))
    elif kind == "counts":
        w = rng.integers(1, 1001, n).astype(np.float64)
    elif kind == "heavy":  # a few heavy rows beside weights 0.5 .. 1
        w = rng.uniform(0.5, 1.0, n)
        w[rng.choice(n, size=min(n, int(rng.integers(1, 6))), replace=False)] = float(rng.choice([1e5, 1e9, 2.0 ** 40]))
    else:  # ordinary
        w = rng.uniform(0.1, 3.0, n)
    if rng.random() < 0.4:
        w[rng.random(n) < rng.uniform(0.05, 0.3)] = 0.0
    if not (w > 0).any():
        w[0] = 1.0
    return w.astype(np.float32)


def make_case(seed):
    """One weighted training set: rows, labels of the task, weights."""
    rng = np.random.default_rng([63, seed])
    n, f = int(rng.integers(3, 400)), int(rng.integers(1, 5))
    X = rng.normal(size=(n, f))
    if rng.random() < 0.5:  # few distinct values: ties, and bins that are the values themselves
        X = np.round(X * float(rng.choice([1, 2, 4])))
    X = X.astype(np.float32)
    kind = str(rng.choice(KINDS))
    w = weights_of(rng, n, kind)
    z = X[:, 0] + np.sin(2 * X[:, -1]) + 0.3 * rng.normal(size=n)
    task = str(rng.choice(["regression", "binary", "classes"]))
    if task == "regression":
        y, k = z * float(rng.choice([1.0, 1e3])), 2
        if kind == "heavy":  # heavy rows carry large labels
            y[w > 1e4] = float(rng.choice([1e6, -3e5]))
    elif task == "binary":
        y, k = (z > 0) * 1.0, 2
    else:
        y, k = np.digitize(z, [-0.5, 0.6]) * 1.0, 3
    return dict(X=X, y=f32(y), w=w, task=task, k=k, kind=kind, rng=rng)


# ---- fits ---------------------------------------------------------------------------------------


def dtc(mod, c, hist, depth, nbins=256):
    cap = mod.model_allocate()
    n, f = c["X"].shape
    task, crit = ("regression", "mse") if c["task"] == "regression" else ("classification", "gini")
    mod.dtc_fit(task, crit, depth, 1, 0, 3, 0, 2, hist, nbins, 0, 0, n, f, c["k"], E64, E32, c["X"].ravel(), c["y"],
                c["w"], cap)
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


def rfc_trees(mod, c, hist, depth, max_features):
    cap = mod.model_allocate()
    n, f = c["X"].shape
    task, crit = ("regression", "mse") if c["task"] == "regression" else ("classification", "gini")
    mod.rfc_fit(task, 3, crit, depth, 1, max_features, 0, 2, 5, 0, hist, 256, 0, E32, 0, n, f, c["k"], E64, E32,
                c["X"].ravel(), c["y"], c["w"], cap)
    arr, size = mod.model_get(cap)
    return parse_forest(bytes(arr[:size]))[2]


def booster_leaves(mod, c, hist, depth, objective):
    """Leaf index and value of every row in a one-round booster."""
    cap = mod.model_allocate()
    n, f = c["X"].shape
    y = c["y"] if objective == "mse" else f32(c["y"] > 0)
    mod.booster_fit(dict(objective=objective, num_round=1, learning_rate=1.0, min_max_depth=depth,
                         max_max_depth=depth), dict(use_histograms=bool(hist), hist_nbins=256, lambda_l2=0.0),
                    {}, {}, n, f, E64, E32, c["X"].ravel(), y, 0, 0, E64, E32, EF, EF, c["w"], EF, 2, E32, 1, cap)
    idx, val = mod.booster_apply(n, f, c["X"].ravel(), 1, cap)
    return np.asarray(idx).reshape(n, -1)[:, 0], np.asarray(val, np.float64).reshape(n, -1)[:, 0]


# ---- leaves against math.fsum -------------------------------------------------------------------


def stat_of_rows(task, k, ws, ys):
    """The rows' weighted mean (regression) or class shares, from exact sums,
    with the scale a leaf's rounding is measured by; None for rows of no weight."""
    total = math.fsum(ws)
    if total == 0.0:
        return None, 0.0
    if task == "regression":
        mean = math.fsum(a * b for a, b in zip(ws, ys)) / total
        return [mean], math.fsum(a * abs(b) for a, b in zip(ws, ys)) / total
    if k == 2:
        return [math.fsum(a for a, b in zip(ws, ys) if b > 0) / total], 1.0
    return [math.fsum(a for a, b in zip(ws, ys) if b == j) / total for j in range(k - 1)], 1.0


def leaf_faults(groups, values, task, k, y, w):
    """Leaves (row groups with their values) that are not their rows' statistic."""
    bad = []
    for rows, got in zip(groups, values):
        want, scale = stat_of_rows(task, k, [float(v) for v in w[rows]], [float(v) for v in y[rows]])
        if want is None:
            bad.append(("no weight", int(rows.sum())))
            continue
        # The leaf is a float: its rounding, and the products' (label x weight
        # in float); a statistic below the normal floats is 0 or its float.
        tol = 2.0 ** -21 * scale + 2.0 ** -126
        if not all(np.isfinite(g) and abs(g - v) <= tol for g, v in zip(got, want)):
            bad.append((list(got), want, scale))
    return bad


def tree_leaf_faults(b, c):
    _, _, nodes, _ = parse(b)
    leaf = leaf_ids(b, c["X"])
    groups, values = [], []
    for j in np.unique(leaf):
        groups.append(leaf == j)
        values.append(list(nodes[j][4]) if nodes[j][4] is not None else
                      [struct.unpack("<f", struct.pack("<I", nodes[j][2]))[0]])
    return leaf_faults(groups, values, c["task"], c["k"], c["y"], c["w"]), len(groups)


# ---- first splits against exact gains -----------------------------------------------------------


def distinct(p, v):
    p, v = np.float32(p), np.float32(v)
    return bool(np.abs(p - v) > F32_EPS * max(abs(p), abs(v), np.float32(1.0)))


def exact_gain(left, c, terms):
    """Exact gain of the partition left | rest (None where a side has no weight)."""
    def side(mask):
        return [sum((t[i] for i in np.flatnonzero(mask)), Fraction(0)) for t in terms]

    def score(s):
        if c["task"] == "regression":
            return s[1] * s[1] / s[0]
        return sum(x * x for x in s[1:]) / s[0]
    sl, sr, sa = side(left), side(~left), side(np.ones(len(left), bool))
    if sl[0] == 0 or sr[0] == 0:
        return None
    return score(sl) + score(sr) - score(sa)


def gain_terms(c):
    """Per row: weight, and weight x label (regression) or weight per class, exactly."""
    w = [Fraction(float(v)) for v in c["w"]]
    if c["task"] == "regression":
        return [w, [a * Fraction(float(b)) for a, b in zip(w, c["y"])]]
    return [w] + [[a if b == j else Fraction(0) for a, b in zip(w, c["y"])] for j in range(c["k"])]


def best_exact_gain(c, terms):
    """The largest exact gain over every cut between distinct values (the
    exact builder's candidates, and the histogram builder's while a feature
    has no more distinct values than bins), by prefix sums."""
    X, n = c["X"], len(c["y"])
    best = None
    for f in range(X.shape[1]):
        order = np.argsort(X[:, f], kind="stable")
        vals = X[order, f]
        tot = [sum(t, Fraction(0)) for t in terms]
        pre = [Fraction(0)] * len(terms)
        for i in range(n - 1):
            pre = [p + t[order[i]] for p, t in zip(pre, terms)]
            if not distinct(vals[i], vals[i + 1]):
                continue
            rest = [a - b for a, b in zip(tot, pre)]
            if pre[0] == 0 or rest[0] == 0:
                continue
            if c["task"] == "regression":
                g = pre[1] ** 2 / pre[0] + rest[1] ** 2 / rest[0] - tot[1] ** 2 / tot[0]
            else:
                g = (sum(x * x for x in pre[1:]) / pre[0] + sum(x * x for x in rest[1:]) / rest[0]
                     - sum(x * x for x in tot[1:]) / tot[0])
            best = g if best is None or g > best else best
    return best


def judge(gain, best):
    """'best', 'near' (within the float rounding of a kept score), 'worse', or 'none'."""
    if gain is None or best is None:
        return "none" if (gain is None) == (best is None) else "worse"
    if gain >= best:
        return "best"
    return "near" if (best - gain) <= NEAR * abs(best) else "worse"


def root_split(b, X):
    _, _, nodes, _ = parse(b)
    thr, word, _, _, _ = nodes[0]
    if word >> 31:
        return None
    return X[:, word & 0x7FFFFFFF] < np.float32(thr)


def sklearn_split(c):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    est = DecisionTreeRegressor(max_depth=1) if c["task"] == "regression" else DecisionTreeClassifier(max_depth=1)
    est.fit(c["X"], c["y"], sample_weight=c["w"].astype(np.float64))
    if est.tree_.node_count == 1:
        return None
    return c["X"][:, est.tree_.feature[0]] <= np.float32(est.tree_.threshold[0])


def xgboost_split(c):
    import xgboost as xgb
    d = xgb.DMatrix(c["X"], label=c["y"], weight=c["w"])
    bst = xgb.train(dict(objective="reg:squarederror", max_depth=1, eta=1.0, reg_lambda=0.0, base_score=0.0,
                         min_child_weight=0.0, tree_method="exact", nthread=1), d, 1)
    df = bst.trees_to_dataframe()
    root = df[df["Node"] == 0].iloc[0]
    if root["Feature"] == "Leaf":
        return None
    return c["X"][:, int(root["Feature"][1:])] < np.float32(root["Split"])


# ---- one pass of the generator ------------------------------------------------------------------


def survey(mod, seeds, peers=True):
    """Counts over the seeds: leaves checked and leaf faults per builder, and
    first-split verdicts of ours and the peers' against the best exact gain."""
    out = dict(leaves={}, faults={}, first={})

    def count(key, faults, leaves):
        out["leaves"][key] = out["leaves"].get(key, 0) + leaves
        out["faults"].setdefault(key, []).extend(faults)

    def verdict(key, v):
        d = out["first"].setdefault(key, {})
        d[v] = d.get(v, 0) + 1

    for seed in seeds:
        c = make_case(seed)
        rng = c["rng"]
        depth = int(rng.choice([1, 2, 4, 8, 0]))
        few = all(len(np.unique(c["X"][:, f])) <= 256 for f in range(c["X"].shape[1]))
        terms = gain_terms(c)
        best = best_exact_gain(c, terms)
        for hist in (0, 1):
            try:
                b = dtc(mod, c, hist, depth)
                faults, leaves = tree_leaf_faults(b, c)
                count(("tree", hist), faults, leaves)
                if hist == 0 or few:
                    split = root_split(b, c["X"])
                    verdict(("tree", hist), judge(None if split is None else exact_gain(split, c, terms), best))
            except Exception as e:  # a refusal of valid weights is a fault
                count(("tree", hist), [("refused", seed, str(e))], 0)
            try:
                for rec in rfc_trees(mod, c, hist, depth, int(rng.integers(0, c["X"].shape[1] + 1))):
                    count(("forest", hist), *tree_leaf_faults(rec, c))
            except Exception as e:
                count(("forest", hist), [("refused", seed, str(e))], 0)
            if c["task"] != "classes":
                objective = "mse" if c["task"] == "regression" else "logloss"
                if objective == "logloss" and c["w"][c["w"] > 0].min() < 1e-30:
                    continue  # curvature x weight below the float range: the booster's own matter
                try:
                    idx, val = booster_leaves(mod, c, hist, depth, objective)
                except Exception as e:
                    count(("booster", hist), [("refused", seed, str(e))], 0)
                    continue
                y = c["y"] if objective == "mse" else f32(np.where(c["y"] > 0, 2.0, -2.0))
                groups = [idx == j for j in np.unique(idx)]
                vals = [[val[g][0]] for g in groups]
                faults = leaf_faults(groups, vals, "regression", 2, y, c["w"])
                count(("booster", hist), faults, len(groups))
        if peers:
            split = sklearn_split(c)
            verdict(("sklearn", 0), judge(None if split is None else exact_gain(split, c, terms), best))
            if c["task"] == "regression":
                split = xgboost_split(c)
                verdict(("xgboost", 0), judge(None if split is None else exact_gain(split, c, terms), best))
    return out


# ---- tests --------------------------------------------------------------------------------------


def test_generator_leaves_are_their_rows_statistics_and_first_splits_the_best(core):
    """Leaves of every builder against math.fsum; first splits against the
    best exact gain (a near tie within the float rounding of a kept score is
    not a fault), on 60 seeded weighted sets."""
    out = survey(core, range(60), peers=False)
    assert all(not v for v in out["faults"].values()), {k: v[:3] for k, v in out["faults"].items() if v}
    assert sum(out["leaves"].values()) > 3000, out["leaves"]
    for key, d in out["first"].items():
        assert d.get("worse", 0) == 0, (key, d)


@pytest.mark.parametrize("hist", [0, 1])
def test_a_light_row_beside_a_heavy_one_keeps_its_own_leaf(core, hist):
    """x = 0, 1, 2, labels 1.1, 2, 2, weights 1e5, 1e-3, 1e-3, depth 1: the
    split after the first row leaves no error, and the right leaf is 2 (the
    exact builder put -0.384 there: the root summed label x weight rounded to
    float, its scan the exact products, and the right child kept the
    difference)."""
    c = dict(X=f32([[0], [1], [2]]), y=f32([1.1, 2, 2]), w=f32([1e5, 1e-3, 1e-3]), task="regression", k=2)
    cap = core.model_allocate()
    b = dtc(core, c, hist, 1)
    core.model_put(np.frombuffer(b, np.uint8).copy(), len(b), cap)
    p = core.dtc_predict(3, 1, E64, E32, c["X"].ravel(), 1, 0, 2, cap)
    np.testing.assert_allclose(p, [1.1, 2.0, 2.0], rtol=1e-7)


@pytest.mark.parametrize("hist", [0, 1])
@pytest.mark.parametrize("kind", ["power", "counts"])
def test_whole_number_weights_keep_light_rows_at_their_labels(core, hist, kind):
    """Frequency weights: five rows of weight 2^40 labelled 1e6 beside
    weights of 1, or counts round(10^U(0, 12)); unlimited depth puts every
    light row in a leaf of its own label (the sums of a difference lost the
    light rows' labels: -79.57 for 0.30, 1782.5 for 2.0)."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(500, 4)).astype(np.float32)
    y = f32(X[:, 0] + 0.3 * rng.normal(size=500))
    if kind == "power":
        w = np.ones(500, np.float32)
        y[:5], w[:5] = 1e6, 2.0 ** 40
    else:
        w = f32(np.round(10.0 ** rng.uniform(0, 12, 500)))
    c = dict(X=X, y=y, w=w, task="regression", k=2)
    faults, leaves = tree_leaf_faults(dtc(core, c, hist, 0), c)
    assert not faults and leaves > 400, (faults[:3], leaves)


@pytest.mark.parametrize("hist", [0, 1])
@pytest.mark.parametrize("decades", [9, 12, 15])
def test_weights_with_zeros_over_many_decades_fit(core, hist, decades):
    """Weights 10^U(-a, 0) with a fifth of them 0 (300 x 3 normal rows,
    y = x0 + noise): every fit ends in finite leaves equal to their rows'
    means (a side whose weight was rounding residue, summed again from its
    rows to 0, gave 0 / 0 and "non-finite leaf values")."""
    for seed in range(4):
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(300, 3)).astype(np.float32)
        y = f32(X[:, 0] + 0.3 * rng.normal(size=300))
        w = 10.0 ** rng.uniform(-decades, 0, 300)
        w[rng.random(300) < 0.2] = 0
        c = dict(X=X, y=y, w=f32(w), task="regression", k=2)
        faults, _ = tree_leaf_faults(dtc(core, c, hist, 0), c)
        assert not faults, (seed, faults[:3])
        idx, val = booster_leaves(core, c, hist, 10, "mse")
        groups = [idx == j for j in np.unique(idx)]
        assert not leaf_faults(groups, [[val[g][0]] for g in groups], "regression", 2, c["y"], c["w"])


@pytest.mark.parametrize("objective", ["mse", "logloss"])
def test_unweighted_booster_leaves_are_their_rows_means(core, objective):
    """A booster without weights: its trees' targets are doubles (label less
    margin), which the exact scans add as floats, and under "logloss" every
    row weighs its curvature p (1 - p), no power of two. An exact tree's leaf
    is the plain mean of its rows' targets all the same. A right child taken
    as its parent's sums less its sibling's kept the difference between the
    root's sums and the scans' of every row on the other side: leaves of a
    few rows in large nodes were off by up to 9e-5 ("mse") and 5e-4
    ("logloss") of their value."""
    leaves, faults = 0, []
    for seed in range(40):
        rng = np.random.default_rng([11, seed])
        n, f = int(rng.integers(200, 6000)), int(rng.integers(1, 5))
        X = rng.normal(size=(n, f))
        if rng.random() < 0.5:
            X = np.round(X * 4)  # ties
        X = f32(X)
        z = X[:, 0] + np.sin(2 * X[:, -1]) + 0.5 * rng.normal(size=n)
        depth = int(rng.integers(2, 11))
        if objective == "mse":
            y = f32(z * float(rng.choice([1.0, 1e3])))
            base = float(rng.uniform(-1, 1)) * float(np.abs(y).mean())
        else:
            y, base = f32(z > 0), float(rng.uniform(0.05, 0.95))
        cap = core.model_allocate()
        core.booster_fit(dict(objective=objective, num_round=1, learning_rate=1.0, base_score=base,
                              min_max_depth=depth, max_max_depth=depth), dict(use_histograms=False, lambda_l2=0.0),
                         {}, {}, n, f, E64, E32, X.ravel(), y, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, cap)
        idx, val = core.booster_apply(n, f, X.ravel(), 1, cap)
        idx, val = np.asarray(idx).reshape(n, -1)[:, 0], np.asarray(val, np.float64).reshape(n, -1)[:, 0]
        if objective == "mse":
            t = y.astype(np.float64) - base
        else:
            p = np.float32(1.0 / (1.0 + math.exp(-base)))  # the base score is a margin here
            t = f32((y - p) / np.float32(p * (np.float32(1) - p))).astype(np.float64)
        groups = [idx == j for j in np.unique(idx)]
        leaves += len(groups)
        faults += leaf_faults(groups, [[val[g][0]] for g in groups], "regression", 2, t, np.ones(n))
    assert not faults and leaves > 2000, (len(faults), faults[:3], leaves)
