"""booster_fit / booster_predict / booster_apply / booster_optimize_trees /
booster_cache / booster_delete: agreement with XGBoost and numpy, model
bytes in both deliverables, early stopping, compression, and refused
arguments."""
import re

import numpy as np
import pytest

E32 = np.zeros(0, np.uint32)
E64 = np.zeros(0, np.uint64)
EF = np.zeros(0, np.float32)


def f32(a):
    return np.ascontiguousarray(a, np.float32)


def fit(mod, X, y, general=None, trees=None, ridge=None, feats=None, *, k=2, sw=EF, Xv=None, yv=None, swv=EF,
        aggregate=1, gpu_ids=E32, cap=None):
    cap = mod.model_allocate() if cap is None else cap
    n, f = X.shape
    if Xv is None:
        vn, vf, vX, vy = 0, 0, EF, EF
    else:
        vn, vf = Xv.shape
        vX, vy = f32(Xv).ravel(), f32(yv)
    imp, nreg, cid = mod.booster_fit(general or {}, trees or {}, ridge or {}, feats or {}, n, f, E64, E32,
                                     f32(X).ravel(), f32(y), vn, vf, E64, E32, vX, vy, sw, swv, k, gpu_ids,
                                     aggregate, cap)
    return cap, imp, nreg, cid


def predict(mod, cap, X, proba=0, k=2, cid=0, threads=2):
    n, f = X.shape
    out, rid = mod.booster_predict(n, f, threads, E64, E32, f32(X).ravel(), proba, k, cid, cap)
    assert rid == cid
    return out


def margins(mod, cap, X, name, k=2):
    """Raw margins (n, k or 1) through the public outputs of each link."""
    n = len(X)
    if name == "softmax":
        p = predict(mod, cap, X, 1, k).reshape(k, n).T
        return np.log(p)  # up to a per-row constant
    if name == "logloss":
        p = predict(mod, cap, X, 1)
        return np.log(p / (1 - p))[:, None]
    if name == "poisson":
        return np.log(predict(mod, cap, X))[:, None]
    return predict(mod, cap, X)[:, None]


def model_bytes(mod, cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n, f = 2000, 6
    X = rng.normal(size=(n, f)).astype(np.float32)
    Xt = rng.normal(size=(1000, f)).astype(np.float32)
    w = rng.uniform(0.5, 1.5, n).astype(np.float32)
    z = X[:, 0] + 0.5 * X[:, 1] ** 2 - 0.3 * X[:, 2]
    ys = {
        "mse": z + 0.3 * rng.normal(size=n),
        "logloss": (z + 0.5 * rng.normal(size=n) > 0.4).astype(float),
        "softmax": np.digitize(z + 0.3 * rng.normal(size=n), [0.0, 0.8]).astype(float),
    }
    ys["cross_entropy"] = 1.0 / (1.0 + np.exp(-z))  # probabilities, drawn after the rest
    # Counts near their mean: no Newton step reaches the 0.7 leaf clip.
    ys["poisson"] = rng.poisson(20 * np.exp(0.15 * z)).astype(float)
    return dict(X=X, Xt=Xt, w=w, y={k: v.astype(np.float32) for k, v in ys.items()})


# ---- agreement with XGBoost -----------------------------------------------------

# XGBoost objective, its base score for ours (raw margin or, for poisson, the
# mean), XGBoost's base score, class count.
XGB = {
    "mse": ("reg:squarederror", 0.7, 0.7, 2),
    "logloss": ("binary:logistic", 0.0, 0.5, 2),
    "cross_entropy": ("reg:logistic", 0.0, 0.5, 2),
    "softmax": ("multi:softprob", 0.5, 0.5, 3),
    "poisson": ("count:poisson", None, None, 2),
}


@pytest.mark.parametrize("name,weighted", [("mse", False), ("mse", True), ("logloss", True), ("cross_entropy", True),
                                           ("softmax", True), ("poisson", True)])
def test_exact_trees_reproduce_xgboost(core, data, name, weighted):
    """Exact trees, same depth, learning rate and L2 penalty, min_child_weight
    0, gamma 0, no sampling, matching base score.

    Settings that cannot be matched and that the data here avoids:
    - ties: XGBoost compares float gains and keeps the lower feature index,
      our builders compare a double candidate with the float best, so
      exactly or nearly equal gains may pick another split (held-out rows
      then differ where two features cut the training rows alike: a node of
      two rows, split one and one, is cut alike by every feature that
      separates them, which the data cannot avoid; so every training row is
      compared and held-out rows but one in 200);
      continuous sample weights remove the ties that the constant first-round
      curvature of logloss and softmax would cause;
    - poisson: XGBoost's max_delta_step also scores splits with the clipped
      leaf weights, ours scores them unclipped, so the data keeps every
      Newton step below the 0.7 clip.
    A row weighs its sample weight times the curvature (1 under mse) in both,
    so the same lambda serves weighted and unweighted fits."""
    xgb = pytest.importorskip("xgboost")
    X, Xt, y = data["X"], data["Xt"], data["y"][name]
    w = data["w"] if weighted else EF
    xobj, ours_base, xgb_base, k = XGB[name]
    if name == "poisson":
        ours_base = xgb_base = float(y.mean())
    depth, lr, lam, rounds = 3, 0.3, 1.0, 12
    general = dict(num_threads=3, num_round=rounds, objective=name, min_max_depth=depth, max_max_depth=depth,
                   learning_rate=lr, base_score=float(ours_base))
    cap, _, nreg, _ = fit(core, X, y, general, dict(lambda_l2=lam), k=k, sw=w)
    assert nreg == rounds
    params = dict(tree_method="exact", max_depth=depth, eta=lr, reg_lambda=lam, min_child_weight=0, gamma=0, subsample=1, colsample_bytree=1, objective=xobj, base_score=xgb_base,
                  nthread=2)
    if k > 2:
        params["num_class"] = k
    if name == "poisson":
        params["max_delta_step"] = 0.7
    bst = xgb.train(params, xgb.DMatrix(X, label=y, weight=w if weighted else None), rounds)
    for XX in (X, Xt):
        theirs = bst.predict(xgb.DMatrix(XX), output_margin=True).reshape(len(XX), -1).astype(np.float64)
        ours = margins(core, cap, XX, name, k)
        if name == "softmax":  # class log-probabilities: compare margins up to the row's log-sum-exp
            theirs = theirs - np.log(np.exp(theirs).sum(1, keepdims=True))
        if XX is X:
            np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5)
        else:
            apart = ~np.isclose(ours, theirs, rtol=1e-5, atol=1e-5).all(1)
            assert apart.sum() <= len(XX) // 200, np.flatnonzero(apart)


def xgb_margins(xgb, params, X, y, w, rounds, XX):
    bst = xgb.train(params, xgb.DMatrix(X, label=y, weight=w), rounds)
    return bst.predict(xgb.DMatrix(XX), output_margin=True).astype(np.float64)


def test_weights_of_one_are_no_weights_as_in_xgboost(core):
    """An mse booster with lambda_l2 2 and sample weights of 1 is the booster
    without weights, byte for byte, and both are XGBoost's (exact trees,
    reg_lambda 2), which also gives the same model either way; weights of 1
    once gave rows twice the weight of rows without weights."""
    xgb = pytest.importorskip("xgboost")
    rng = np.random.default_rng(0)
    X = rng.standard_normal((3000, 5)).astype(np.float32)
    y = (2 * X[:, 0] + np.sin(3 * X[:, 1])).astype(np.float32)
    general = dict(num_round=20, min_max_depth=3, max_max_depth=3, learning_rate=0.3, num_threads=2)
    none, *_ = fit(core, X, y, general, dict(lambda_l2=2.0))
    ones, *_ = fit(core, X, y, general, dict(lambda_l2=2.0), sw=np.ones(3000, np.float32))
    assert model_bytes(core, none) == model_bytes(core, ones)
    params = dict(tree_method="exact", max_depth=3, eta=0.3, reg_lambda=2.0, base_score=0.0, min_child_weight=0,
                  nthread=2)
    theirs = xgb_margins(xgb, params, X, y, None, 20, X)
    np.testing.assert_array_equal(xgb_margins(xgb, params, X, y, np.ones(3000), 20, X), theirs)
    np.testing.assert_allclose(predict(core, none, X), theirs, rtol=1e-5, atol=1e-5)


# XGBoost objective and base score for ours (margin) and theirs.
XGB_RANDOM = [("mse", "reg:squarederror", 0.3, 0.3), ("logloss", "binary:logistic", 0.0, 0.5),
              ("cross_entropy", "reg:logistic", 0.0, 0.5), ("poisson", "count:poisson", None, None),
              ("softmax", "multi:softprob", 0.5, 0.5)]


@pytest.mark.parametrize("scale", [1.0, 2.0 ** -122, 2.0 ** 124], ids=["1", "2^-122", "2^124"])
def test_weighted_boosters_of_random_shapes_are_xgboosts(core, scale):
    """Seeded random data sets of varying shape, depth, lambda and sample
    weights, for every objective XGBoost shares: each training row's margin
    against XGBoost's exact method. Rows that differ are counted; none may.
    Weights and lambda scaled to either end of the float range give the
    same model (XGBoost, fitting its gradients in float, is given them
    unscaled)."""
    xgb = pytest.importorskip("xgboost")
    differ = rows = 0
    for case in range(10):
        rng = np.random.default_rng(100 + case)
        name, xobj, ours_base, xgb_base = XGB_RANDOM[case % len(XGB_RANDOM)]
        n, f = int(rng.integers(200, 1500)), int(rng.integers(2, 8))
        X = rng.standard_normal((n, f)).astype(np.float32)
        z = X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.3 * rng.standard_normal(n)
        y = {"mse": z, "logloss": z > 0.5, "cross_entropy": 1 / (1 + np.exp(-z)),
             "poisson": rng.poisson(5 * np.exp(0.1 * z)), "softmax": np.digitize(z, [0.2, 1.0])}[name]
        y = y.astype(np.float32)
        w = rng.uniform(0.2, 3.0, n).astype(np.float32)
        k = 3 if name == "softmax" else 2
        if name == "poisson":
            ours_base = xgb_base = float(np.average(y, weights=w))
        depth, lam, rounds = int(rng.integers(1, 5)), float(rng.choice([0.0, 1.0, 3.0])), int(rng.integers(4, 10))
        general = dict(num_threads=2, num_round=rounds, objective=name, min_max_depth=depth, max_max_depth=depth,
                       learning_rate=0.3, base_score=float(ours_base))
        cap, *_ = fit(core, X, y, general, dict(lambda_l2=lam * scale), k=k, sw=f32(w * scale))
        params = dict(tree_method="exact", max_depth=depth, eta=0.3, reg_lambda=lam, min_child_weight=0, gamma=0,
                      objective=xobj, base_score=xgb_base, nthread=2)
        if k > 2:
            params["num_class"] = k
        if name == "poisson":
            params["max_delta_step"] = 0.7
        theirs = xgb_margins(xgb, params, X, y, w, rounds, X).reshape(n, -1)
        ours = margins(core, cap, X, name, k)
        if name == "softmax":
            theirs = theirs - np.log(np.exp(theirs).sum(1, keepdims=True))
        differ += int((~np.isclose(ours, theirs, rtol=1e-4, atol=1e-4)).any(1).sum())
        rows += n
    assert rows > 5000 and differ == 0, (differ, rows)


OBJECTIVE_LABELS = {"mse": "mse", "logloss": "logloss", "cross_entropy": "cross_entropy", "softmax": "softmax",
                    "poisson": "poisson", "quantile": "mse"}


def objective_fit(core, data, name, general=None, trees=None, ridge=None, sw=EF, swv=EF):
    X, y = data["X"], data["y"][OBJECTIVE_LABELS[name]]
    g = dict(num_round=8, objective=name, max_max_depth=4, learning_rate=0.3, num_threads=2)
    if name == "poisson":
        g["base_score"] = float(y.mean())
    g.update(general or {})
    t = dict(select_probability=0.6, lambda_l2=2.0)
    t.update(trees or {})
    return fit(core, X, y, g, t, dict(dict(regularizer=2.0), **(ridge or {})), dict(n_components=8),
               k=3 if name == "softmax" else 2, sw=sw, Xv=data["Xt"][:300], yv=y[:300], swv=swv)[0]


@pytest.mark.parametrize("name", ["mse", "logloss", "cross_entropy", "softmax", "poisson", "quantile"])
def test_weights_of_one_give_the_bytes_of_no_weights(core, data, name):
    """Tree and kernel-ridge rounds, exact and histogram trees, training and
    validation weights of 1: the model without weights, byte for byte."""
    ones = np.ones(len(data["X"]), np.float32)
    for hist in (False, True):
        a = objective_fit(core, data, name, trees=dict(use_histograms=hist))
        b = objective_fit(core, data, name, trees=dict(use_histograms=hist), sw=ones, swv=ones[:300])
        assert model_bytes(core, a) == model_bytes(core, b), hist


@pytest.mark.parametrize("name", ["mse", "logloss", "softmax", "poisson"])
def test_a_constant_weight_acts_as_lambda_over_it(core, data, name):
    """Every row weighing c, with lambda_l2 and the kernel-ridge regularizer
    times c, is the model without weights: byte for byte for a power of two,
    up to rounding for c = 3."""
    n = len(data["X"])
    base = objective_fit(core, data, name)
    for c in (2.0 ** -20, 2.0 ** 30, 3.0):
        cap = objective_fit(core, data, name, trees=dict(lambda_l2=2.0 * c), ridge=dict(regularizer=2.0 * c),
                            sw=np.full(n, c, np.float32))
        if c != 3.0:
            assert model_bytes(core, cap) == model_bytes(core, base), c
        else:
            k = 3 if name == "softmax" else 2
            np.testing.assert_allclose(predict(core, cap, data["Xt"], int(k > 2), k),
                                       predict(core, base, data["Xt"], int(k > 2), k), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("c", [2.0 ** -126, 3.4e38], ids=["2^-126", "3.4e38"])
@pytest.mark.parametrize("name", ["mse", "logloss", "cross_entropy", "softmax", "poisson", "quantile"])
def test_weights_at_the_ends_of_the_float_range_train(core, data, name, c):
    """Every row weighing the smallest normal float or 3.4e38, with lambda_l2
    and the ridge regularizer times that weight: the model without weights,
    in tree and kernel-ridge rounds, exact and histogram. Curvature x weight
    leaves the floats there (0 below them, inf above), and these fits once
    failed with non-finite leaves or coefficients."""
    k = 3 if name == "softmax" else 2
    n = len(data["X"])
    for hist in (False, True):
        base = objective_fit(core, data, name, trees=dict(use_histograms=hist))
        cap = objective_fit(core, data, name, trees=dict(use_histograms=hist, lambda_l2=2.0 * c),
                            ridge=dict(regularizer=2.0 * c), sw=np.full(n, c, np.float32))
        # 3.4e38 is no power of two: products round otherwise.
        np.testing.assert_allclose(predict(core, cap, data["Xt"], int(k > 2), k),
                                   predict(core, base, data["Xt"], int(k > 2), k), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("name", ["logloss", "softmax"])
def test_two_rows_of_tiny_weight_train_as_two_rows_of_weight_one(core, data, name):
    """Two rows weighing 1e-37 and the rest 0 fit as the two rows weighing 1:
    their curvature x weight falls below the floats as their margins grow,
    which once left the rounds without weight. Compared on the two rows:
    where the other rows fall rests on splits whose gains tie, broken by
    their rounding."""
    X, y = data["X"], data["y"][name]
    k = 3 if name == "softmax" else 2
    rows = [int(np.flatnonzero(y == 0)[0]), int(np.flatnonzero(y == 1)[0])]
    general = dict(num_round=20, objective=name, learning_rate=0.5, max_max_depth=3)
    on_rows = []
    for v in (1.0, 2.0 ** -123, 1e-37):
        w = np.zeros(len(y), np.float32)
        w[rows] = v
        on_rows.append(predict(core, fit(core, X, y, general, k=k, sw=w)[0], X[rows], 1, k))
    for p in on_rows[1:]:
        np.testing.assert_allclose(p, on_rows[0], rtol=1e-6, atol=1e-12)


def test_a_subsample_without_weight_is_a_round_without_step(core, data):
    """One row of weight, subsample 0.5: a round whose subsample misses it
    adds a tree of 0, as XGBoost's leaf without curvature is 0 (its leaves
    were 0 / 0). Every tree is a single leaf, so every row predicts alike,
    between the base score and the row's label."""
    X, y = data["X"], data["y"]["mse"]
    w = np.zeros(len(y), np.float32)
    w[7] = 1.0
    cap, *_ = fit(core, X, y, dict(num_round=12, learning_rate=0.5), dict(subsample=0.5), sw=w)
    out = predict(core, cap, X)
    assert np.all(out == out[0]) and 0.0 < out[0] / y[7] < 1.0


def random_weights(rng, n, kind):
    """Sample weights of one kind: spreads of up to 40 decades anywhere in the
    float range, a share of zeros, whole numbers up to 2^40, a few heavy rows."""
    lo = float(rng.uniform(-37.9, -1.0))
    w = {"spread": lambda: 10.0 ** rng.uniform(lo, min(38.5, lo + 40.0), n),
         "tiny": lambda: 10.0 ** rng.uniform(-37.9, -36.0, n),
         "huge": lambda: 10.0 ** rng.uniform(30.0, 38.5, n),
         "whole": lambda: np.round(2.0 ** rng.uniform(0.0, 40.0, n)),
         "heavy": lambda: np.where(rng.random(n) < 0.01, 1e30, rng.uniform(0.5, 2.0, n))}[kind]()
    w[rng.random(n) < 0.2] = 0.0
    w[0] = w.max()  # not all zero
    return f32(w)


def test_first_round_leaves_are_their_rows_weighted_means(core):
    """A first round (learning rate 1, lambda 0) at a constant base score:
    every row has the same curvature, so each leaf is the weighted mean of its
    rows' Newton targets, taken here with math.fsum, whatever the weights,
    where curvature x weight leaves the floats (tiny weights under logloss and
    softmax, huge ones under poisson of base score 1e30) too. Leaves that
    differ by more than float rounding are counted; none may."""
    import math
    differ = leaves = 0
    objectives = [("mse", 0.3), ("logloss", 0.0), ("softmax", 0.0), ("poisson", 1e30)]
    for case in range(40):
        rng = np.random.default_rng(700 + case)
        name, base = objectives[case % 4]
        kind = ["spread", "tiny", "huge", "whole", "heavy"][case // 4 % 5]
        n, f = int(rng.integers(50, 1200)), int(rng.integers(1, 4))
        X = f32(np.round(rng.normal(size=(n, f)), int(rng.integers(1, 4))))  # ties
        z = X[:, 0] + 0.5 * rng.normal(size=n)
        y = f32({"mse": 5 * z, "logloss": z > 0, "softmax": np.digitize(z, [-0.4, 0.4]),
                 "poisson": base * np.clip(1 + 0.2 * z, 0.1, None)}[name])
        w = random_weights(rng, n, kind)
        k = 3 if name == "softmax" else 2
        general = dict(num_round=1, objective=name, learning_rate=1.0, base_score=base,
                       min_max_depth=int(rng.integers(1, 4)), max_max_depth=3)
        hist = bool(case % 2)
        cap, *_ = fit(core, X, y, general, dict(use_histograms=hist), k=k, sw=w)
        idx, val = core.booster_apply(n, f, X.ravel(), 1, cap)
        idx, val = idx.reshape(n, -1), val.reshape(n, -1).astype(np.float64)
        for j in range(idx.shape[1]):
            if name == "mse":
                t = y - np.float32(base)
            elif name == "logloss":
                t = np.where(y > 0, 2.0, -2.0)
            elif name == "softmax":
                t = np.where(y == j, 1.5, -0.75)
            else:  # poisson: (y - e^f) / e^(f + 0.7)
                t = (y.astype(np.float64) - base) / (base * math.exp(0.7))
            t = f32(t).astype(np.float64)  # the trees' targets are floats
            for leaf in np.unique(idx[:, j]):
                rows = idx[:, j] == leaf
                ws = w[rows].astype(np.float64)
                mean = math.fsum(ws * t[rows]) / math.fsum(ws)
                # The weights are curvature x weight rounded to float: an
                # error of 2^-24 each, which cancelling targets magnify.
                scale = math.fsum(ws * np.abs(t[rows])) / math.fsum(ws)
                if name == "poisson":
                    mean = min(max(mean, -0.7), 0.7)
                leaves += 1
                differ += not abs(val[rows, j][0] - mean) <= 1e-6 * scale
    assert leaves > 300 and differ == 0, (differ, leaves)


def test_poisson_counts_near_the_float_maximum_train(core):
    """Counts up to 3e38: margins near ln(3.4e38) = 88.7 make the curvature
    e^(f + 0.7) larger than any float, which once ended the fit with
    non-finite leaves; its round is scaled as a whole instead."""
    rng = np.random.default_rng(0)
    X = f32(rng.normal(size=(300, 3)))
    y = f32(np.exp(rng.uniform(80.0, 88.6, 300)))
    cap, *_ = fit(core, X, y, dict(objective="poisson", base_score=1.0, num_round=200, learning_rate=1.0,
                                   max_max_depth=3))
    m = np.log(predict(core, cap, X))
    assert np.log(y.min()) - 1.0 < m.min() and m.max() < np.log(y.max()) + 1.0


def separable(seed, n=600):
    """Three well separated classes in four features."""
    from sklearn.datasets import make_classification
    X, c = make_classification(n, 4, n_informative=3, n_redundant=0, n_classes=3, n_clusters_per_class=1,
                               class_sep=3.0, random_state=seed)
    return X.astype(np.float32), c


def training_loss(core, cap, X, c, name):
    """Mean log loss of the training rows from the booster's probabilities."""
    with np.errstate(divide="ignore"):
        if name == "softmax":
            p = predict(core, cap, X, 1, 3).reshape(3, len(c)).T
            return -np.log(p[np.arange(len(c)), c]).mean()
        p = predict(core, cap, X, 1)
        return -np.log(np.where(c == 0, p, 1 - p)).mean()


@pytest.mark.parametrize("name", ["softmax", "logloss"])
def test_runaway_newton_steps_are_refused(core, raises, name):
    """Learning rate 1 without lambda_l2 on separable data, 51 rounds of depth
    2 on histograms: a row pushed far to the wrong side takes a Newton step of
    up to 1e20 (its curvature at the floor), which its leaf carries to the
    other rows. Such fits once returned margins of 1e20, training rows of
    probability 0 for their class and accuracy down to 77%; XGBoost runs away
    alike (margins of 1e16) unless min_child_weight bounds the leaves. Each
    fit either ends with a training loss below its base score's, as measured
    here, or is refused; lambda_l2 1 fits every one."""
    refused = 0
    for seed in range(8):
        X, c = separable(seed)
        y = f32(c if name == "softmax" else c == 0)
        k = 3 if name == "softmax" else 2
        start = np.log(k) if name == "softmax" else np.log(2.0)
        general = dict(num_round=51, objective=name, learning_rate=1.0, min_max_depth=2, max_max_depth=2)
        try:
            cap, *_ = fit(core, X, y, general, dict(use_histograms=True), k=k)
            assert training_loss(core, cap, X, c, name) < start, seed
        except Exception as e:
            assert "The booster diverged: after 51 rounds its mean training loss is" in str(e), e
            assert str(e).endswith("Lower learning_rate or give lambda_l2 above 0.")
            refused += 1
        cap, *_ = fit(core, X, y, general, dict(use_histograms=True, lambda_l2=1.0), k=k)
        assert training_loss(core, cap, X, c, name) < 0.01, seed
    assert refused > 0


def test_the_keys_named_for_xgboosts_train_its_trees(core, data):
    """XGBoost's parameters given to booster_fit as they are: the warning names
    the key to use for each; moved there ("max_depth" into both depth keys),
    they train the trees XGBoost's exact method trains."""
    xgb = pytest.importorskip("xgboost")
    X, y = data["X"], data["y"]["mse"]
    theirs = dict(eta=0.3, max_depth=3, reg_lambda=2.0, nthread=2, seed=1)
    with pytest.warns(UserWarning) as caught:
        fit(core, X, y, dict(theirs, n_estimators=12))
    named = re.findall(r"'(\w+)' in general \(use \"(\w+)\" in (\w+)", str(caught[0].message))
    assert sorted(peer for peer, _, _ in named) == sorted(list(theirs) + ["n_estimators"])
    moved = {"general": {}, "trees": {}}
    for peer, key, d in named:
        moved[d][key] = theirs.get(peer, 12)
    moved["general"]["min_max_depth"] = theirs["max_depth"]
    cap, *_ = fit(core, X, y, moved["general"], moved["trees"])
    bst = xgb.train(dict(theirs, tree_method="exact", min_child_weight=0, base_score=0.0), xgb.DMatrix(X, label=y), 12)
    for XX in (X, data["Xt"]):
        np.testing.assert_allclose(predict(core, cap, XX), bst.predict(xgb.DMatrix(XX)), rtol=1e-5, atol=1e-5)


# ---- kernel ridge --------------------------------------------------------------------


def test_kernel_ridge_round_is_numpys_ridge(core, data):
    """One kernel-ridge round with learning rate 1 on squared error fits the
    residuals by ridge regression on the random Fourier features: the
    prediction equals numpy's least-squares solution with the same penalty."""
    X, y = data["X"][:600], data["y"]["mse"][:600]
    n, f = X.shape
    D, gamma, lam, base, seed = 12, 0.3, 2.5, 0.25, 11
    for intercept in (False, True):
        cap, _, nreg, _ = fit(core, X, y, dict(num_round=1, learning_rate=1.0, base_score=base, random_state=seed,
                                               num_threads=2),
                              dict(select_probability=0.0), dict(regularizer=lam, fit_intercept=intercept),
                              dict(gamma=gamma, n_components=D))
        assert nreg == 1
        # The features: the sampler seeded with the first output of mt19937(random_state).
        rbf_seed = int(np.random.RandomState(seed).randint(0, 2 ** 32, dtype=np.uint64))
        wts, offs, _ = core.rbf_fit(gamma, D, rbf_seed, f)
        Z = core.rbf_transform(n, f, f32(X).ravel(), wts, len(wts), offs, 2, gamma, D, rbf_seed)
        Z = np.asarray(Z, np.float64).reshape(D, n).T
        r = y.astype(np.float64) - base
        if intercept:
            Zc, rc = Z - Z.mean(0), r - r.mean()
        else:
            Zc, rc = Z, r
        A = np.vstack([Zc, np.sqrt(lam) * np.eye(D)])
        coef = np.linalg.lstsq(A, np.concatenate([rc, np.zeros(D)]), rcond=None)[0]
        b0 = r.mean() - Z.mean(0) @ coef if intercept else 0.0
        expect = base + b0 + Z @ coef
        np.testing.assert_allclose(predict(core, cap, X), expect, rtol=2e-4, atol=2e-4)


def rbf_features(core, X, gamma, D, seed):
    """The booster's random Fourier features of X (rows x D): the sampler
    seeded with the first output of mt19937(random_state)."""
    n, f = X.shape
    rbf_seed = int(np.random.RandomState(seed).randint(0, 2 ** 32, dtype=np.uint64))
    wts, offs, _ = core.rbf_fit(gamma, D, rbf_seed, f)
    Z = core.rbf_transform(n, f, f32(X).ravel(), wts, len(wts), offs, 2, gamma, D, rbf_seed)
    return np.asarray(Z, np.float64).reshape(D, n).T


def weighted_ridge(Z, t, w, lam, intercept):
    """Intercept and coefficients of sum_k w_k (t_k - b - z_k c)^2 + lam |c|^2."""
    if intercept:
        mz, mt = w @ Z / w.sum(), w @ t / w.sum()
        Zc, tc = Z - mz, t - mt
    else:
        Zc, tc = Z, t
    coef = np.linalg.solve(Zc.T @ (w[:, None] * Zc) + lam * np.eye(Z.shape[1]), Zc.T @ (w * tc))
    return (mt - mz @ coef if intercept else 0.0), coef


# Counts far above the starting mean (base_score 1): near 473, and all near 5e9.
def far_counts(mean, n, rng):
    if mean < 1e6:
        return f32(rng.poisson(mean, n))
    return f32(mean * rng.uniform(0.5, 1.5, n))


def krr_learners(b):
    """Intercepts and coefficients (learners x components) of the first
    kernel-ridge ensemble of booster bytes without trees."""
    T, C, _, K = np.frombuffer(b[40:56], np.uint32)
    assert T == C == 0 and K >= 1
    L, D = np.frombuffer(b[64:72], np.uint32)
    icpt = np.frombuffer(b[72:72 + 4 * L], np.float32)
    coef = np.frombuffer(b[72 + 4 * L:72 + 4 * L + 4 * L * D], np.float32).reshape(L, D)
    return icpt.astype(np.float64), coef.astype(np.float64)


def any_row_bound(icpt, coef):
    """Per learner, the largest step it can make on any row: every random
    feature is at most sqrt(2 / D) (as float) in magnitude."""
    fmax = float(np.float32(np.sqrt(2.0) / np.sqrt(coef.shape[1])))
    return np.abs(icpt) + fmax * np.abs(coef).sum(1)


@pytest.mark.parametrize("mean,intercept", [(473.0, False), (473.0, True), (5e9, False), (5e9, True)])
def test_poisson_kernel_ridge_steps_are_bounded_on_every_row(core, mean, intercept):
    """A Poisson kernel-ridge round makes the Newton step of weighted ridge
    regression on the random features (targets (y - mu) / (mu e^0.7), weights
    mu e^0.7), scaled as a whole so that it moves no row, of the training set
    or any other, by more than max_delta_step (0.7), as Poisson tree leaves
    are clipped: with features of at most sqrt(2 / D), |b| + sqrt(2 / D) sum |c|
    bounds the step everywhere. Unbounded, one such round took the
    predictions from 1 to 1e12, or to +inf for counts near 5e9; bounded on
    the training rows only, other rows still reached +inf."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(100, 4)).astype(np.float32)
    y = far_counts(mean, 100, rng)
    D, lam, seed = 4, 1.0, 42
    general = dict(objective="poisson", num_round=1, learning_rate=1.0, base_score=1.0, random_state=seed)
    ridge, feats = dict(regularizer=lam, fit_intercept=intercept), dict(n_components=D)
    cap, _, _, _ = fit(core, X, y, general, dict(select_probability=0.0), ridge, feats)
    Z, h = rbf_features(core, X, 1.0, D, seed), np.exp(0.7)
    b0, coef = weighted_ridge(Z, (y - 1.0) / h, np.full(len(y), h), lam, intercept)
    bound = any_row_bound(np.array([b0]), coef[None, :])[0]
    assert bound > 10  # far beyond max_delta_step
    np.testing.assert_allclose(np.log(predict(core, cap, X)), (b0 + Z @ coef) * (0.7 / bound), rtol=1e-4, atol=1e-5)
    assert any_row_bound(*krr_learners(model_bytes(core, cap)))[0] <= 0.7
    # Ten rounds at the default learning rate: each moves any row by at most 0.07.
    cap, _, _, _ = fit(core, X, y, dict(general, num_round=10, learning_rate=0.1), dict(select_probability=0.0), ridge,
                       feats)
    assert (any_row_bound(*krr_learners(model_bytes(core, cap))) <= 0.7).all()
    for rows in (X, rng.normal(size=(500, 4)) * 100):
        assert np.abs(np.log(predict(core, cap, rows))).max() <= 10 * 0.07 * (1 + 1e-6)


@pytest.mark.parametrize("regularizer", [0.0, 1e-6])
def test_poisson_kernel_ridge_predictions_stay_finite_on_new_rows(core, regularizer):
    """The reported case: 40 rows of Poisson(3) counts, 30 kernel-ridge
    rounds of 40 random features at learning rate 1 from base score 3, with
    little or no ridge penalty. The learners interpolate the training rows
    with large coefficients that cancel there; scaled on the training rows
    only, some of 2000 new rows predicted +inf. Now each round is bounded on
    every row, and the new rows' predictions lie around the counts' mean as
    XGBoost's count:poisson trees (same rounds, learning rate and
    max_delta_step) do."""
    xgb = pytest.importorskip("xgboost")
    rng = np.random.default_rng(1)
    X, y = rng.normal(size=(40, 2)), f32(rng.poisson(3, 40))
    Xn = rng.normal(size=(2000, 2))
    cap, _, _, _ = fit(core, X, y, dict(objective="poisson", num_round=30, learning_rate=1.0, base_score=3.0),
                       dict(select_probability=0.0), dict(regularizer=regularizer), dict(n_components=40))
    ours = predict(core, cap, Xn)
    assert np.isfinite(ours).all()
    assert (any_row_bound(*krr_learners(model_bytes(core, cap))) <= 0.7).all()
    # Thirty rounds of at most 0.7 from ln 3, on any row at all.
    assert np.abs(np.log(predict(core, cap, Xn * 1e3)) - np.log(3.0)).max() <= 30 * 0.7 * (1 + 1e-6)
    bst = xgb.train(dict(objective="count:poisson", eta=1.0, base_score=3.0, max_delta_step=0.7, nthread=2),
                    xgb.DMatrix(X, y), 30)
    theirs = bst.predict(xgb.DMatrix(Xn)).astype(np.float64)
    for p in (ours, theirs):
        assert 2.4 < p.mean() < 3.6 and 1.0 < np.median(p) < 4.0, (p.mean(), np.median(p))


def test_poisson_kernel_ridge_rounds_reach_the_scale_of_xgboost(core):
    """From a starting mean far below the counts (base_score 1, counts near
    600), bounded kernel-ridge rounds climb to the counts' scale as XGBoost's
    Poisson trees do, whose leaves the same max_delta_step (0.7) bounds.
    Unbounded, these rounds ended near 1e12."""
    xgb = pytest.importorskip("xgboost")
    rng = np.random.default_rng(5)

    def mean_of(X):
        return 473 * np.exp(0.3 * (X[:, 0] + 0.5 * X[:, 1] ** 2))

    X, Xt = rng.normal(size=(1000, 4)), rng.normal(size=(1000, 4))
    y = f32(rng.poisson(mean_of(X)))
    rounds, lr = 300, 0.1
    cap, _, _, _ = fit(core, X, y, dict(objective="poisson", num_round=rounds, base_score=1.0, learning_rate=lr),
                       dict(select_probability=0.5), dict(fit_intercept=True), dict(n_components=20))
    ours = predict(core, cap, Xt)
    bst = xgb.train(dict(objective="count:poisson", eta=lr, max_depth=4, base_score=1.0, nthread=2),
                    xgb.DMatrix(X, y), rounds)
    theirs = bst.predict(xgb.DMatrix(Xt)).astype(np.float64)
    assert np.isfinite(ours).all()
    assert 0.9 < ours.mean() / theirs.mean() < 1.1
    assert ours.max() < 2 * theirs.max()
    assert np.corrcoef(np.log(ours), np.log(mean_of(Xt)))[0, 1] > 0.9


@pytest.mark.parametrize("select_probability", [1.0, 0.0])
def test_a_step_beyond_the_links_range_is_refused(core, raises, select_probability):
    """A learning rate of 2000 takes the Poisson margins past ln(DBL_MAX): the
    predictions would be +inf. Refused instead of returned."""
    rng = np.random.default_rng(4)
    X = rng.normal(size=(100, 4)).astype(np.float32)
    y = f32(rng.poisson(5, 100))
    with raises("Error", match="The booster diverged in round 0: a prediction is not a finite number"):
        fit(core, X, y, dict(objective="poisson", num_round=1, base_score=1.0, learning_rate=2000.0),
            dict(select_probability=select_probability))


# ---- labels, base scores and steps at the edges of the objectives ----------------------


@pytest.mark.parametrize("labels", [(0.0, 2.0), (0.0, -1.0), (0.0, 1.5)])
def test_cross_entropy_refuses_labels_outside_zero_one(core, raises, data, labels):
    """Beyond [0, 1] the loss has no minimum: labels {0, 2} took the margins
    to 3e19, {0, 1.5} to 1.4e6, reported as success. Refused, in the
    validation set too, as LightGBM refuses them."""
    lgb = pytest.importorskip("lightgbm")
    X = data["X"][:100]
    bad, good = f32(np.resize(labels, 100)), f32(np.resize([0.0, 1.0], 100))
    general = dict(objective="cross_entropy", num_round=3)
    with raises("Error", match=r"^Cross-entropy objective: the labels must be between 0 and 1\.$"):
        fit(core, X, bad, general)
    with raises("Error", match="Cross-entropy objective"):
        fit(core, X, good, general, Xv=X, yv=bad)
    with pytest.raises(lgb.basic.LightGBMError, match="outside"):
        lgb.train(dict(objective="cross_entropy", verbose=-1), lgb.Dataset(X, bad), 2)


@pytest.mark.parametrize("base,lr,rounds", [(1e10, 1e-300, 10), (-1e10, 1e-300, 10), (1e-10, 1e300, 0)])
def test_a_base_score_far_beyond_the_learning_rate_is_predicted(core, data, base, lr, rounds):
    """The predictor starts every margin at base_score / learning_rate and
    multiplies the sum by the learning rate: 1e10 / 1e-300 made every
    prediction +inf after an accepted fit, 1e-10 / 1e300 lost the base
    score. Such models, fitted or stored, now predict base_score plus the
    learning rate times their learners' sum."""
    X, y = data["X"][:200], data["y"]["mse"][:200]
    cap, _, _, _ = fit(core, X, f32(base + y), dict(num_round=rounds, base_score=base, learning_rate=lr))
    np.testing.assert_array_equal(predict(core, cap, X), base)


def pinball_truth_error(pred, truth):
    return np.sqrt(np.mean((pred - truth) ** 2))


@pytest.mark.parametrize("offset,scale,alpha", [(1000.0, 1.0, 0.5), (-500.0, 1.0, 0.5), (0.0, 1000.0, 0.9),
                                                (1e6, 100.0, 0.1)])
def test_quantile_fits_labels_of_any_scale_as_lightgbm_does(core, offset, scale, alpha):
    """Labels 1000 + N(0, 1) failed with non-finite leaves, labels near -500
    trained a model of 0 everywhere reported as success: from the default
    start 0 the smooth pinball loss is flat, and its Newton step, growing
    like sinh(2a) / (2 alpha) in the distance a, threw the margins far past
    the labels. A fit without a base score now starts from the labels'
    alpha-quantile (as LightGBM does), and a step that would carry an
    example past its label is the reweighted least-squares step. Twenty
    rounds come as close to the true quantile as LightGBM's (RMSE within 2x)."""
    lgb = pytest.importorskip("lightgbm")
    from scipy.stats import norm
    rng = np.random.default_rng(0)
    X, Xt = rng.normal(size=(1000, 4)), rng.normal(size=(1000, 4))
    y = f32(offset + scale * rng.normal(size=1000))
    truth = offset + scale * norm.ppf(alpha)
    cap, _, _, _ = fit(core, X, y, dict(objective="quantile", num_round=20, num_threads=2), dict(alpha=alpha))
    ours = predict(core, cap, Xt)
    bst = lgb.train(dict(objective="quantile", alpha=alpha, learning_rate=0.1, num_threads=2, verbose=-1),
                    lgb.Dataset(X, y), 20)
    assert pinball_truth_error(ours, truth) < 2 * pinball_truth_error(bst.predict(Xt), truth)


@pytest.mark.parametrize("alpha", [0.0, 0.3, 0.5, 1.0])
def test_quantile_starts_from_the_labels_weighted_quantile(core, data, alpha):
    """Without a base score: the smallest label whose share of the (sample)
    weight at or below it reaches alpha, the constant that minimises the
    pinball loss. A given base score is kept."""
    X, y, w = data["X"][:301], data["y"]["mse"][:301], data["w"][:301]
    general = dict(objective="quantile", num_round=0, learning_rate=1.0)
    for sw in (EF, w):
        cap, _, _, _ = fit(core, X, y, general, dict(alpha=alpha), sw=sw)
        order = np.argsort(y)
        cum = np.cumsum(np.ones(len(y)) if sw is EF else w[order].astype(np.float64))
        q = y[order][np.searchsorted(cum, alpha * cum[-1])]
        np.testing.assert_array_equal(predict(core, cap, X[:5]), np.float64(q))
    cap, _, _, _ = fit(core, X, y, dict(general, base_score=0.25), dict(alpha=alpha))
    np.testing.assert_array_equal(predict(core, cap, X[:5]), 0.25)


@pytest.mark.parametrize("base,offset", [(0.0, 1000.0), (0.0, -500.0), (1e6, 0.0)])
def test_quantile_steps_from_a_far_base_score_head_for_the_labels(core, base, offset):
    """From a given base score far from the labels every example sits where
    the loss is flat: each round now moves the margins toward the labels by
    at most the learning rate times the distance (no step past them, no
    non-finite leaf), 20 rounds at 0.1 covering most of the way."""
    rng = np.random.default_rng(2)
    X = rng.normal(size=(500, 3))
    y = f32(offset + rng.normal(size=500))
    cap, _, _, _ = fit(core, X, y, dict(objective="quantile", num_round=20, base_score=base))
    gone = (predict(core, cap, X) - base) / (offset - base)
    assert (gone > 1 - 0.9 ** 20 - 0.05).all() and (gone < 1.01).all()


def test_a_quantile_fit_that_cannot_proceed_names_its_settings(core, raises, data):
    X, y = data["X"][:200], data["y"]["mse"][:200]
    with raises("Error", match="diverged in round .* base_score .* min_h_quantile"):
        fit(core, X, y, dict(objective="quantile", num_round=5, learning_rate=1e300))


def test_kernel_ridge_booster_bytes_round_trip_bit_for_bit(mod, data):
    X, y = data["X"][:500], data["y"]["logloss"][:500]
    cap, _, _, _ = fit(mod, X, y, dict(num_round=6, objective="logloss", num_threads=2),
                       dict(select_probability=0.0), dict(regularizer=0.5, fit_intercept=True),
                       dict(gamma=0.2, n_components=16))
    b = model_bytes(mod, cap)
    # no tree ensembles, one kernel-ridge ensemble
    assert np.frombuffer(b[40:44], np.uint32)[0] == 0
    p1 = predict(mod, cap, data["Xt"], 1)
    cap2 = mod.model_allocate()
    mod.model_put(np.frombuffer(b, np.uint8).copy(), len(b), cap2)
    assert model_bytes(mod, cap2) == b
    np.testing.assert_array_equal(predict(mod, cap2, data["Xt"], 1), p1)
    np.testing.assert_array_equal(predict(mod, cap2, data["Xt"], 1, threads=5), p1)


def test_both_deliverables_write_the_same_bytes(core, core_avx2, data):
    X, y = data["X"][:400], data["y"]["softmax"][:400]
    args = (dict(num_round=5, objective="softmax", num_threads=3, max_max_depth=4),
            dict(select_probability=0.6), dict(fit_intercept=True), dict(n_components=8))
    a, _, _, _ = fit(core, X, y, *args, k=3)
    b, _, _, _ = fit(core_avx2, X, y, *args, k=3)
    assert model_bytes(core, a) == model_bytes(core_avx2, b)


# ---- the loop ------------------------------------------------------------------------


def test_early_stopping_keeps_the_best_round(core, data):
    X, y = data["X"], data["y"]["mse"]
    Xv, yv = data["Xt"][:300], -(data["Xt"][:300, 0])  # targets the training signal cannot help
    general = dict(num_round=40, num_threads=2, learning_rate=0.5, max_max_depth=3, min_max_depth=3)
    cap, imp, nreg, _ = fit(core, X, y, dict(general, early_stopping_rounds=4), Xv=Xv, yv=yv, aggregate=0)
    # Find the best round from the validation losses of shorter fits.
    losses = []
    for r in range(1, nreg + 5):
        c, _, _, _ = fit(core, X, y, dict(general, num_round=r))
        losses.append(np.mean((predict(core, c, Xv) - yv) ** 2))
    best = int(np.argmin(losses[:nreg + 4]))
    assert nreg == best + 1
    c, imp_best, _, _ = fit(core, X, y, dict(general, num_round=best + 1), aggregate=0)
    np.testing.assert_array_equal(predict(core, cap, Xv), predict(core, c, Xv))
    # the importances of the removed rounds are gone too
    assert imp.shape == (nreg, X.shape[1])
    np.testing.assert_array_equal(imp, imp_best)


def test_compressed_predictions_match_plain(core, data):
    X, Xt, y3 = data["X"], data["Xt"], data["y"]["softmax"]
    for name, y, k in (("logloss", data["y"]["logloss"], 2), ("softmax", y3, 3), ("mse", data["y"]["mse"], 2)):
        general = dict(num_round=15, objective=name, num_threads=2, max_max_depth=5, learning_rate=0.2)
        cap, _, _, _ = fit(core, X, y, general, dict(use_histograms=True, hist_nbins=64), k=k)
        plain_m = predict(core, cap, Xt, 1 if name != "mse" else 0, k)
        plain_c = predict(core, cap, Xt, 0, k)
        cid, fmt = core.booster_optimize_trees(len(X), X.shape[1], f32(X).ravel(), 0, cap, None)
        assert fmt == "compress_trees" and cid >= 1
        for use_id in (cid, 0):  # the cached model, and the compressed bytes
            comp_m = predict(core, cap, Xt, 1 if name != "mse" else 0, k, cid=use_id)
            np.testing.assert_allclose(comp_m, plain_m, rtol=1e-9, atol=1e-12)
            comp_c = predict(core, cap, Xt, 0, k, cid=use_id)
            # the same classes wherever the margin is not within rounding of a tie
            if name == "logloss":
                clear = np.abs(plain_m - 0.5) > 1e-9
            elif name == "softmax":
                p = np.sort(plain_m.reshape(k, -1), 0)
                clear = p[-1] - p[-2] > 1e-9
            else:
                clear = np.ones(len(Xt), bool)
            np.testing.assert_array_equal(comp_c[clear], plain_c[clear])
        core.booster_delete(cid)


def test_apply_leaves_are_the_trees_outputs(core, data):
    X, y = data["X"][:800], data["y"]["softmax"][:800]
    general = dict(num_round=5, objective="softmax", num_threads=2, learning_rate=0.3, base_score=0.1)
    cap, _, _, _ = fit(core, X, y, general, k=3)
    idx, val = core.booster_apply(len(X), X.shape[1], f32(X).ravel(), 2, cap)
    assert idx.shape == val.shape == (800, 5, 3) and idx.dtype == np.uint32 and val.dtype == np.float32
    # margin of class c = (base / lr + sum of its trees' leaf values) * lr
    m = (0.1 / 0.3 + val.astype(np.float64).sum(1)) * 0.3
    p = np.exp(m - m.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    np.testing.assert_allclose(predict(core, cap, X, 1, 3).reshape(3, -1).T, p, rtol=1e-9)
    cap2, _, _, _ = fit(core, X, data["y"]["mse"][:800], dict(num_round=4, num_threads=2))
    idx2, val2 = core.booster_apply(len(X), X.shape[1], f32(X).ravel(), 2, cap2)
    assert idx2.shape == (800, 4)


def test_cache_methods(core, data):
    X, y = data["X"][:300], data["y"]["logloss"][:300]
    cap, _, _, cid = fit(core, X, y, dict(num_round=3, objective="logloss", compress_trees=True))
    assert cid >= 1
    np.testing.assert_allclose(predict(core, cap, X, 1, cid=cid), predict(core, cap, X, 1), rtol=1e-9)
    # the capsule holds the compressed booster: cache it again, apply refuses it
    cid2 = core.booster_cache(cap)
    assert cid2 > cid
    plain, _, _, _ = fit(core, X, y, dict(num_round=3, objective="logloss"))
    assert core.booster_cache(plain) == 0
    core.booster_delete(cid)
    core.booster_delete(cid2)


# ---- refused arguments -----------------------------------------------------------------

BAD_DICTS = [
    ("general", "num_threads", -1), ("general", "num_threads", 5000), ("general", "num_threads", "4"),
    ("general", "num_round", -3), ("general", "num_round", 2.5), ("general", "num_round", True),
    ("general", "objective", 3), ("general", "min_max_depth", 1 << 40), ("general", "random_state", -1),
    ("general", "learning_rate", 0.0), ("general", "learning_rate", float("nan")),
    ("general", "base_score", float("inf")), ("general", "base_score", "0.5"), ("general", "verbose", 1),
    ("general", "compress_trees", "yes"), ("trees", "subsample", float("nan")), ("trees", "subsample", 0.0),
    ("trees", "colsample_bytree", 1.5), ("trees", "select_probability", -0.1),
    ("trees", "select_probability", float("nan")), ("trees", "lambda_l2", -1.0), ("trees", "hist_nbins", 0),
    ("trees", "max_delta_step", float("-inf")), ("trees", "use_histograms", 1), ("trees", "alpha", 2.0),
    ("ridge", "regularizer", -1.0), ("ridge", "fit_intercept", None), ("features", "gamma", -0.5),
    ("features", "gamma", 1e300), ("features", "n_components", -2), ("trees", "use_gpu", "no"),
]


@pytest.mark.parametrize("where,key,value", BAD_DICTS)
def test_malformed_dictionaries_name_the_key(core, raises, data, where, key, value):
    X, y = data["X"][:50], data["y"]["mse"][:50]
    dicts = dict(general={}, trees={}, ridge={}, features={})
    dicts[where][key] = value
    with raises("TypeError", match=f'"{key}"'):
        fit(core, X, y, dicts["general"], dicts["trees"], dicts["ridge"], dicts["features"])


def test_min_depth_above_max_is_refused(core, raises, data):
    with raises("TypeError", match="min_max_depth"):
        fit(core, data["X"][:50], data["y"]["mse"][:50], dict(min_max_depth=5, max_max_depth=2))


def test_missing_keys_keep_defaults_and_numpy_scalars_are_accepted(core, data):
    X, y = data["X"][:200], data["y"]["mse"][:200]
    a, _, na, _ = fit(core, X, y, {})
    with pytest.warns(UserWarning, match="'unknown_key' in general"):
        b, _, nb, _ = fit(core, X, y, dict(num_round=np.int64(10), learning_rate=np.float64(0.1),
                                           verbose=np.bool_(False), unknown_key=1))
    assert na == nb == 10
    assert model_bytes(core, a) == model_bytes(core, b)


def bad_calls(core, data):
    X, y = data["X"][:60], data["y"]["mse"][:60]
    n, f = X.shape
    Xr, yr = f32(X).ravel(), f32(y)
    good = [{}, {}, {}, {}, n, f, E64, E32, Xr, yr, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, None]

    def call(**changes):
        args = list(good)
        args[21] = core.model_allocate()
        for i, v in changes.items():
            args[int(i[1:])] = v
        return core.booster_fit(*args)
    return call


BAD_FIT_ARGS = [
    ("TypeError", dict(a8=np.zeros(60 * 6, np.float64)), "float32"),          # data dtype
    ("TypeError", dict(a8=np.zeros(59 * 6, np.float32)), "size"),             # data length
    ("TypeError", dict(a9=np.zeros(59, np.float32)), "size"),                 # label length
    ("TypeError", dict(a9=np.zeros(60, np.int32)), "labs"),                   # label dtype
    ("TypeError", dict(a7=np.ones(3, np.uint32)), "dense"),                   # sparse data
    ("TypeError", dict(a16=np.zeros(59, np.float32)), "sample_weight"),       # weight length
    ("TypeError", dict(a16=np.zeros(60, np.float64)), "sample_weight"),       # weight dtype
    ("TypeError", dict(a4=-1), "num_ex"),
    ("TypeError", dict(a5=1 << 33), "num_ft"),
    ("TypeError", dict(a18=-2), "num_classes"),
    ("TypeError", dict(a10=10, a11=5, a14=np.zeros(50, np.float32), a15=np.zeros(10, np.float32)),
     "features"),                                                             # validation feature count
    ("TypeError", dict(a10=10, a11=6, a14=np.zeros(60, np.float32), a15=np.zeros(9, np.float32)), "size"),
    ("TypeError", dict(a10=10, a11=6, a14=np.zeros(60, np.float32), a15=np.zeros(10, np.float32),
                       a17=np.zeros(3, np.float32)), "sample_weight"),        # validation weight length
    ("TypeError", dict(a21=object()), "model_ptr"),
    ("Error", dict(a18=2, a0={"objective": "softmax"}), "logloss"),
    ("Error", dict(a18=1, a0={"objective": "softmax"}), "at least 3"),
    ("Error", dict(a18=3, a0={"objective": "logloss"}), "softmax"),
    ("Error", dict(a18=3, a0={"objective": "softmax"}), "integers"),           # labels are not class indices
    ("Error", dict(a0={"objective": "poisson"}), "base score"),
    ("Error", dict(a1={"use_gpu": True}), "histograms"),
    ("TypeError", dict(a1={"use_gpu": True}, a19=np.zeros(1, np.float64)), "gpu_ids"),
    ("Error", dict(a3={"n_components": 0}, a1={"select_probability": 0.0}), "n_components"),
]


@pytest.mark.parametrize("kind,changes,match", BAD_FIT_ARGS)
def test_malformed_fit_arguments(core, raises, data, kind, changes, match):
    call = bad_calls(core, data)
    with raises(kind, match=match):
        call(**changes)


def test_malformed_predict_and_apply_arguments(core, raises, data):
    X, y = data["X"][:100], data["y"]["softmax"][:100]
    cap, _, _, _ = fit(core, X, y, dict(num_round=2, objective="softmax"), k=3)
    n, f = X.shape
    Xr = f32(X).ravel()
    with raises("TypeError", match="num_classes"):
        core.booster_predict(n, f, 1, E64, E32, Xr, 1, 2, 0, cap)        # the model has 3 classes
    with raises("TypeError", match="size"):
        core.booster_predict(n + 1, f, 1, E64, E32, Xr, 0, 3, 0, cap)
    with raises("TypeError", match="float32"):
        core.booster_predict(n, f, 1, E64, E32, Xr.astype(np.float64), 0, 3, 0, cap)
    with raises("TypeError", match="proba"):
        core.booster_predict(n, f, 1, E64, E32, Xr, 2, 3, 0, cap)
    with raises("TypeError", match="n_threads"):
        core.booster_predict(n, f, -1, E64, E32, Xr, 0, 3, 0, cap)
    with raises("Error", match="fewer features"):
        core.booster_predict(n * f, 1, 1, E64, E32, Xr, 0, 3, 0, cap)
    with raises("Error", match="cache"):
        core.booster_predict(n, f, 1, E64, E32, Xr, 0, 3, 10 ** 6, cap)
    with raises("TypeError", match="model_ptr"):
        core.booster_predict(n, f, 1, E64, E32, Xr, 0, 3, 0, object())
    # booster_apply: a missing capsule is an Error there
    with raises("Error", match="No model_ptr available."):
        core.booster_apply(n, f, Xr, 1, object())
    with raises("TypeError", match="float32"):
        core.booster_apply(n, f, Xr.astype(np.float64), 1, cap)
    with raises("TypeError", match="size"):
        core.booster_apply(n + 1, f, Xr, 1, cap)
    with raises("Error", match="Inconsistent model data."):
        bad = core.model_allocate()
        core.model_put(np.zeros(10, np.uint8), 10, bad)
        core.booster_apply(n, f, Xr, 1, bad)
    with raises("Error", match="Trying to remove a model from the cache that has not been cached."):
        core.booster_delete(0)
    cid, _ = core.booster_optimize_trees(n, f, Xr, 0, cap, None)
    with raises("Error", match="Apply is only supported for uncompressed ensembles."):
        core.booster_apply(n, f, Xr, 1, cap)
    with raises("Error", match="Kavel"):
        core.booster_optimize_trees(n, f, Xr, cid, cap, "kavel_tensors")
    core.booster_delete(cid)
    with raises("Error", match="deleted"):
        core.booster_predict(n, f, 1, E64, E32, Xr, 0, 3, cid, cap)


def test_verbose_and_profile_lines(core, data, capfd):
    X, y = data["X"][:300], data["y"]["mse"][:300]
    fit(core, X, y, dict(num_round=3, verbose=True, enable_profile=True, num_threads=1),
        dict(select_probability=0.5), {}, dict(n_components=4), Xv=X[:50], yv=y[:50])
    out = capfd.readouterr().out
    assert sum(line.startswith("it: ") for line in out.splitlines()) == 3 and "loss_val:" in out and "TreeBooster::profile" in out
    assert "learner: k" in out and "learner: t" in out
    # the kernel-ridge fits report their real timings
    block = out.split("RidgeClosed::profile")[1]
    assert float(block.split("t_gramm:")[1].split()[0]) > 0.0


@pytest.mark.parametrize("objective,k", [("logloss", 2), ("softmax", 3), ("mse", 2)])
def test_one_model_for_every_thread_count(core, objective, k):
    # Large enough that eight threads share the trees' work (small data runs on fewer).
    rng = np.random.default_rng(11)
    X = rng.normal(size=(140_000, 8)).astype(np.float32)
    y = {"logloss": X[:, 0] * X[:, 1] > 0, "softmax": np.digitize(X[:, 0], [-0.4, 0.4]),
         "mse": X[:, 0] + np.sin(X[:, 1])}[objective].astype(np.float32)
    general = dict(num_round=3, objective=objective, max_max_depth=4)
    trees = dict(use_histograms=True, subsample=0.8, colsample_bytree=0.7)
    ref = None
    for threads in (1, 3, 8):
        cap, _, _, _ = fit(core, X, y, dict(general, num_threads=threads), trees, k=k)
        got = model_bytes(core, cap)
        ref = got if ref is None else ref
        assert got == ref, threads
