"""lr_fit, svm_fit and linear_fit: objectives against scikit-learn, label
analysis, one-vs-rest, histories, loaded datasets and argument checks."""
import re
import struct
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize
import scipy.sparse as sp
from scipy.special import expit, xlogy
from sklearn.datasets import dump_svmlight_file
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Lasso, LogisticRegression, Ridge
from sklearn.svm import LinearSVC

LABELS_MSG = "^" + re.escape("The labels in the train dataset should be {-1, 1} or {0, 1}.") + "$"
EMPTY_U32 = np.zeros(0, dtype=np.uint32)
EMPTY_U64 = np.zeros(0, dtype=np.uint64)
EMPTY_F32 = np.zeros(0, dtype=np.float32)

# ---------------------------------------------------------------- helpers


def make_data(n=200, d=10, seed=0, density=None):
    """float32-exact features, dense or scipy CSR."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(np.float32)
    if density is not None:
        X[rng.random((n, d)) > density] = 0.0
        return sp.csr_matrix(X)
    return X


def classes(X, seed=1, noise=0.5):
    rng = np.random.default_rng(seed)
    Xd = X.toarray() if sp.issparse(X) else X
    w = rng.standard_normal(Xd.shape[1])
    return np.where(Xd @ w + noise * rng.standard_normal(Xd.shape[0]) > 0, 1.0, -1.0).astype(np.float32)


def fit_args(X, y, *, primal=False, lam=1.0, epochs=3000, tol=1e-12, selector="", verbose=0, balanced=0,
             use_gpu=0, n_threads=1, history_mode=0, private_sgd=0, eta=0.1, batch_size=10, grad_clip=1.0,
             eps=10.0, single_model=0, add_bias=0, bias_val=1.0, device_ids=EMPTY_U32, handle=b"", is_sparse=0,
             data_on_gpu=0, num_ex=None, num_ft=None, num_nz=None, arrays=None):
    """The 33 positional arguments; primal data goes feature by feature (CSC for sparse)."""
    n, d = X.shape
    if arrays is not None:
        indptr, indices, data = arrays
        nnz = data.size
    elif handle:
        indptr, indices, data, nnz = EMPTY_U64, EMPTY_U32, EMPTY_F32, 0
    elif sp.issparse(X):
        M = sp.csc_matrix(X) if primal else sp.csr_matrix(X)
        M.sort_indices()
        indptr = M.indptr.astype(np.uint64)
        indices = M.indices.astype(np.uint32)
        data = M.data.astype(np.float32)
        nnz = M.nnz
    else:
        data = np.ascontiguousarray(X.T if primal else X, dtype=np.float32).ravel()
        indptr, indices, nnz = EMPTY_U64, EMPTY_U32, n * d
    labs = y if (isinstance(y, np.ndarray) and y.dtype == np.float32) else np.asarray(y, dtype=np.float32)
    return (epochs, lam, 0.0, verbose, balanced, use_gpu, n_threads, int(primal),
            n if num_ex is None else num_ex, d if num_ft is None else num_ft, nnz if num_nz is None else num_nz,
            indptr, indices, data, labs, 0, 0, data_on_gpu, device_ids, handle, is_sparse, selector, tol,
            history_mode, private_sgd, eta, batch_size, grad_clip, eps, single_model, add_bias, bias_val, "")


def fit(core, method, X, y, **kw):
    return getattr(core, method)(*fit_args(X, y, **kw))


def dense(X):
    return (X.toarray() if sp.issparse(X) else X).astype(np.float64)


def with_bias(X, bias_val):
    Xd = dense(X)
    return np.hstack([Xd, np.full((Xd.shape[0], 1), bias_val)])


def reference(method, selector, X, y, lam, class_weight=None):
    """scikit-learn's coefficients for the same objective (a weighted sum of losses plus the regulariser)."""
    n = X.shape[0]
    if method == "linear_fit" and selector == "l1":
        est = Lasso(alpha=lam / n, fit_intercept=False, tol=1e-12, max_iter=200000).fit(X, y)
    elif method == "linear_fit":
        est = Ridge(alpha=lam, fit_intercept=False, solver="cholesky").fit(X, y)
    elif method == "lr_fit" and selector == "l1":
        est = LogisticRegression(penalty="l1", C=1.0 / lam, solver="liblinear", fit_intercept=False, tol=1e-10,
                                 max_iter=100000, class_weight=class_weight).fit(X, y)
    elif method == "lr_fit":
        est = LogisticRegression(C=1.0 / lam, fit_intercept=False, solver="newton-cg", tol=1e-12, max_iter=100000,
                                 class_weight=class_weight).fit(X, y)
    else:
        loss = "hinge" if selector == "hinge" else "squared_hinge"
        est = LinearSVC(loss=loss, C=1.0 / lam, fit_intercept=False, dual=True, tol=1e-10, max_iter=100000,
                        random_state=0, class_weight=class_weight).fit(X, y)
    return np.ravel(est.coef_)


# (method, selector, primal, lambda, coefficient tolerance)
OBJECTIVES = [
    ("linear_fit", "l2", True, 5.0, 1e-9),      # PrimalRidgeRegression
    ("linear_fit", "l2", False, 5.0, 1e-9),     # DualRidgeRegression
    ("linear_fit", "l1", True, 20.0, 1e-9),     # PrimalLassoRegression
    ("lr_fit", "l2", True, 2.0, 1e-9),          # PrimalLogisticRegression
    ("lr_fit", "l2", False, 2.0, 1e-4),         # DualLogisticRegression: duals kept 1e-4 inside their box
    ("lr_fit", "l1", True, 5.0, 1e-8),          # PrimalSparseLogisticRegression
    ("svm_fit", "hinge", False, 2.0, 1e-7),     # DualL1SupportVectorMachine
    ("svm_fit", "squared_hinge", False, 2.0, 1e-8),  # DualL2SupportVectorMachine
]
LAYOUTS = [(False, 0), (True, 0), (False, 1)]  # (sparse, add_bias)
OBJECTIVE_CASES = [obj + layout for obj in OBJECTIVES for layout in LAYOUTS]


def regression_target(X, seed=3):
    rng = np.random.default_rng(seed)
    Xd = dense(X)
    y = Xd @ rng.standard_normal(Xd.shape[1]) + 0.3 * rng.standard_normal(Xd.shape[0])
    y[::7] = 1.0  # exact 1.0 labels get w_pos in the balanced weighting
    return y.astype(np.float32)


# ---------------------------------------------------------------- objectives against scikit-learn


@pytest.mark.parametrize("method, selector, primal, lam, tol, sparse, add_bias", OBJECTIVE_CASES)
def test_objective_matches_sklearn(core, method, selector, primal, lam, tol, sparse, add_bias):
    X = make_data(density=0.5 if sparse else None)
    y = regression_target(X) if method == "linear_fit" else classes(X)
    bias_val = 2.0
    models, hist, nz, n_iter, info = fit(core, method, X, y, primal=primal, lam=lam, selector=selector,
                                         add_bias=add_bias, bias_val=bias_val,
                                         single_model=1 if method == "linear_fit" else 0)
    assert models.shape == (1, X.shape[1] + add_bias)
    Xs = with_bias(X, bias_val) if add_bias else dense(X)
    ref = reference(method, selector, Xs, y.astype(np.float64), lam)
    np.testing.assert_allclose(models[0], ref, rtol=0, atol=tol * max(1.0, np.abs(ref).max()))
    assert info["model_size"] == X.shape[1] + add_bias
    if (method, selector, primal) == ("lr_fit", "l2", False):
        # The box holds the fit 9e-10 of the objective above the optimum on
        # the dense data, 1e-12 on the sparse data; tol 1e-12 asks for 1e-11.
        assert (n_iter < 3000) == sparse
    else:
        assert 0 < n_iter < 3000  # converged before the limit


@pytest.mark.parametrize("method, selector, primal", [("lr_fit", "l2", True), ("linear_fit", "l2", False),
                                                      ("svm_fit", "squared_hinge", False)])
@pytest.mark.parametrize("n_threads", [3, 0])
def test_threaded_fits_reach_the_same_optimum(core, method, selector, primal, n_threads):
    X = make_data(density=0.6)
    y = regression_target(X) if method == "linear_fit" else classes(X)
    models, *_ = fit(core, method, X, y, primal=primal, lam=2.0, selector=selector, n_threads=n_threads,
                     single_model=1 if method == "linear_fit" else 0)
    ref = reference(method, selector, dense(X), y.astype(np.float64), 2.0)
    np.testing.assert_allclose(models[0], ref, rtol=0, atol=1e-7)


@pytest.mark.parametrize("primal", [True, False])
def test_ridge_balanced_weights_are_sample_weights(core, primal):
    X = make_data()
    y = regression_target(X)
    n = y.size
    num_pos = int((y > 0).sum())
    w_pos, w_neg = n * 0.5 / num_pos, n * 0.5 / (n - num_pos)
    models, *_ = fit(core, "linear_fit", X, y, primal=primal, lam=3.0, balanced=1, single_model=1)
    # Ridge objectives weight only labels exactly 1.0 as positive.
    sw = np.where(y == 1.0, w_pos, w_neg)
    ref = Ridge(alpha=3.0, fit_intercept=False, solver="cholesky").fit(dense(X), y.astype(np.float64),
                                                                       sample_weight=sw).coef_
    np.testing.assert_allclose(models[0], ref, rtol=0, atol=1e-6)


@pytest.mark.parametrize("method, selector, primal, tol", [
    ("lr_fit", "l2", True, 1e-9),
    ("lr_fit", "l2", False, 1e-4),
    ("svm_fit", "hinge", False, 1e-6),  # slow to converge here: several thousand epochs
    ("svm_fit", "squared_hinge", False, 1e-8),
])
def test_balanced_classification_matches_class_weight(core, method, selector, primal, tol):
    X = make_data()
    y = classes(X)
    y[np.flatnonzero(y > 0)[:60]] = -1.0  # unbalanced classes
    models, *_ = fit(core, method, X, y, primal=primal, lam=2.0, selector=selector, balanced=1, epochs=20000)
    ref = reference(method, selector, dense(X), y.astype(np.float64), 2.0, class_weight="balanced")
    np.testing.assert_allclose(models[0], ref, rtol=0, atol=tol)


def primal_objective(method, selector, X, y, w, lam):
    """The objective every fit minimises: sum of the examples' losses + lam/2 |w|^2."""
    m = dense(X) @ w
    y = y.astype(np.float64)
    if method == "linear_fit":
        loss = 0.5 * (m - y) ** 2
    elif method == "lr_fit":
        loss = np.logaddexp(0.0, -y * m)
    elif selector == "hinge":
        loss = np.maximum(0.0, 1.0 - y * m)
    else:
        loss = np.maximum(0.0, 1.0 - y * m) ** 2
    return float(np.sum(loss) + 0.5 * lam * w @ w)


def converged_reference(method, selector, X, y, lam):
    """scikit-learn's optimum, refused unless scikit-learn reports convergence."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        if method == "svm_fit":
            # The squared hinge loss by liblinear's primal Newton solver.
            hinge = selector == "hinge"
            return np.ravel(LinearSVC(loss="hinge" if hinge else "squared_hinge", C=1.0 / lam, fit_intercept=False,
                                      dual=hinge, tol=1e-12, max_iter=1000000, random_state=0)
                            .fit(dense(X), y.astype(np.float64)).coef_)
        return reference(method, selector, dense(X), y.astype(np.float64), lam)


# Dual fits with a small lambda: their duals settle (the relative-change rule
# holds) while the weights v / lambda are still far from the optimum, and they
# used to report convergence 20% to 180% above the optimal objective. A dual
# fit now reports convergence only with a duality gap of at most 10 tol of its
# dual objective, so within 1 + 10 tol of the optimum; the others run to their
# epoch limit. (method, selector, examples, features, scale, lambda, tol,
# epoch limit, threads, seed, converges within the limit)
DUAL_STOP_CASES = [
    ("lr_fit", "l2", 300, 4, 1.0, 1e-3, 1e-3, 3000, 1, 0, True),
    ("lr_fit", "l2", 300, 4, 1.0, 1e-3, 1e-4, 3000, 1, 0, False),
    ("linear_fit", "l2", 200, 5, 1.0, 1e-3, 1e-3, 5000, 1, 0, False),
    ("svm_fit", "hinge", 200, 5, 1.0, 1e-2, 1e-3, 2000, 2, 1, False),
    ("svm_fit", "hinge", 200, 5, 1.0, 1e-2, 1e-3, 3000, 2, 1, True),
] + [("svm_fit", "squared_hinge", 200, 5, 10.0, 1e-2, 1e-3, 2000, t, 0, False) for t in (1, 2, 4)]


@pytest.mark.parametrize("method, selector, n, d, scale, lam, tol, epochs, n_threads, seed, converges",
                         DUAL_STOP_CASES)
def test_dual_fit_claims_convergence_only_near_the_optimum(core, method, selector, n, d, scale, lam, tol, epochs,
                                                           n_threads, seed, converges):
    rng = np.random.default_rng(seed)
    X = (scale * rng.standard_normal((n, d))).astype(np.float32)
    t = X @ rng.standard_normal(d) / scale + 0.5 * rng.standard_normal(n)
    y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    best = primal_objective(method, selector, X, y, converged_reference(method, selector, X, y, lam), lam)
    models, _, _, n_iter, _ = fit(core, method, X, y, primal=False, lam=lam, selector=selector, epochs=epochs,
                                  tol=tol, n_threads=n_threads, single_model=1)
    assert (n_iter < epochs) == converges
    if n_iter < epochs:
        assert primal_objective(method, selector, X, y, models[0], lam) <= (1.0 + 10.0 * tol) * best


# Dual logistic regression with a tiny lambda: the box that keeps every dual
# 1e-4 inside its bounds holds the weights orders of magnitude away from the
# optimum, where the duals settle within a few epochs; such fits run to the
# epoch limit, where the primal solver converges.
@pytest.mark.parametrize("lam", [1e-300, 1e-12, 1e-9, 1e-4, 1e-3, 0.1, 1.0])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_dual_logistic_claims_convergence_only_near_the_optimum(core, lam, n_threads):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((60, 4)).astype(np.float32)
    y = np.where(X @ rng.standard_normal(4) + 0.5 * rng.standard_normal(60) > 0, 1.0, -1.0).astype(np.float32)
    ref = np.ravel(LogisticRegression(C=1.0 / lam, fit_intercept=False, tol=1e-10, max_iter=10000).fit(X, y).coef_)
    best = primal_objective("lr_fit", "l2", X, y, ref, lam)
    primal, *_ = fit(core, "lr_fit", X, y, primal=True, lam=lam, epochs=1000, tol=1e-6, n_threads=n_threads)
    assert primal_objective("lr_fit", "l2", X, y, primal[0], lam) == pytest.approx(best, rel=1e-6)

    models, _, _, n_iter, _ = fit(core, "lr_fit", X, y, primal=False, lam=lam, epochs=1000, tol=1e-3,
                                  n_threads=n_threads)
    if n_iter < 1000:
        assert primal_objective("lr_fit", "l2", X, y, models[0], lam) <= 1.01 * best
    if lam <= 1e-9:
        assert n_iter == 1000
    if lam >= 0.1:
        assert n_iter < 1000
        np.testing.assert_allclose(models[0], ref, rtol=0, atol=1e-2 * np.abs(ref).max())


def newton(Xd, s, lam, loss):
    """The minimiser of sum loss(s * Xd w) + lam/2 |w|^2, by Newton's method with backtracking."""
    w = np.zeros(Xd.shape[1])

    def objective(v):
        return np.sum(loss(s * (Xd @ v))[0]) + 0.5 * lam * v @ v
    for _ in range(100):
        _, d1, d2 = loss(s * (Xd @ w))
        # (scipy's solve: numpy's crashes in a process where the JPMML tests have started a JVM)
        step = scipy.linalg.solve((Xd * d2[:, None]).T @ Xd + lam * np.eye(w.size), Xd.T @ (d1 * s) + lam * w,
                                  assume_a="pos")
        t, before = 1.0, objective(w)
        while objective(w - t * step) > before and t > 1e-12:
            t /= 2
        if t <= 1e-12 or not np.any(t * step):
            break
        w = w - t * step
    return w


def logistic(u):
    """The logistic loss of s * margin with its first and second derivative."""
    return np.logaddexp(0.0, -u), -expit(-u), expit(u) * expit(-u)


def boxed_logistic(u):
    """The loss whose conjugate keeps the dual variable in [1e-4, 1 - 1e-4]: the dual solver's own problem."""
    t = expit(-u)
    a = np.clip(t, 1e-4, 1 - 1e-4)
    return -a * u - (a * np.log(a) + (1 - a) * np.log1p(-a)), -a, np.where(a == t, t * (1 - t), 0.0)


def logistic_lower_bound(Xd, s, lam, w):
    """The dual objective at the dual point that w's margins give: at most the optimum."""
    a = np.clip(expit(-s * (Xd @ w)), 1e-300, 1 - 1e-16)
    v = Xd.T @ (s * a)
    return float(-np.sum(a * np.log(a) + (1 - a) * np.log1p(-a)) - v @ v / (2 * lam))


# The dual logistic regression keeps every dual variable in [1e-4, 1 - 1e-4],
# so on data fitted with margins beyond 9.2 its dual objective D(alpha) stays
# below the optimum even where P(w) is at its own (boxed) optimum, which lies
# a little above the true one. Its stop rule bounds the optimum by releasing
# the variables the box holds. Seeded random fits on such data (gaussian,
# sparse and binary features scaled up to x4 with little noise; lambda 0.3 to
# 3, tol 1e-4 and 1e-5, 1 and 2 threads, with and without a bias), against the
# optimum by Newton's method and liblinear's dual solver through scikit-learn:
# no fit reports convergence outside 10 tol of the optimum; every fit whose
# boxed optimum lies within tol of the optimum converges, within twice
# liblinear's iterations (+ 10); and most that converge do so while P(w) -
# D(alpha) is still above 10 tol of D(alpha), where a rule on that gap alone
# would have run them to the limit. Both builds stop at the same epoch with
# the same bits.
def test_dual_logistic_stops_near_the_optimum_on_box_held_data(core, core_avx2):
    rng = np.random.default_rng(0)
    counts = dict(outside=0, stuck=0, slow=0, converged=0, released=0, builds_differ=0)
    for _ in range(40):
        n, d = int(rng.integers(100, 301)), int(rng.integers(3, 16))
        kind = rng.choice(["gaussian", "sparse", "binary"])
        lam, tol = float(rng.choice([0.3, 1.0, 3.0])), float(rng.choice([1e-4, 1e-5]))
        threads, bias = int(rng.choice([1, 2])), int(rng.random() < 0.5)
        noise, scale = float(rng.choice([0.03, 0.1, 0.3])), float(rng.choice([1.0, 2.0, 4.0]))
        X = rng.standard_normal((n, d))
        if kind != "gaussian":
            X[rng.random((n, d)) > 0.3] = 0.0
            if kind == "binary":
                X = (X != 0).astype(float)
        y = np.where(X @ rng.standard_normal(d) + noise * rng.standard_normal(n) > 0, 1.0, -1.0).astype(np.float32)
        X = (scale * X).astype(np.float32)
        data = X if kind == "gaussian" else sp.csr_matrix(X)
        Xd = with_bias(X, 1.0) if bias else dense(X)
        s = y.astype(np.float64)
        best = newton(Xd, s, lam, logistic)
        lower = logistic_lower_bound(Xd, s, lam, best)
        assert primal_objective("lr_fit", "l2", Xd, y, best, lam) - lower < 1e-12 * lower
        boxed = primal_objective("lr_fit", "l2", Xd, y, newton(Xd, s, lam, boxed_logistic), lam) / lower - 1
        liblinear = LogisticRegression(C=1 / lam, solver="liblinear", dual=True, tol=tol, fit_intercept=bool(bias),
                                       intercept_scaling=1.0, max_iter=100000, random_state=0).fit(data, y).n_iter_[0]
        args = dict(lam=lam, tol=tol, epochs=2000, n_threads=threads, add_bias=bias, history_mode=1)
        models, hist, _, n_iter, _ = fit(core, "lr_fit", data, y, **args)
        avx2 = fit(core_avx2, "lr_fit", data, y, **args)
        counts["builds_differ"] += not (np.array_equal(avx2[0], models) and avx2[3] == n_iter)
        primal = primal_objective("lr_fit", "l2", Xd, y, models[0], lam)
        dual = -np.ravel(hist[0]["train_obj"])[-1]
        if n_iter < 2000:
            counts["converged"] += 1
            counts["outside"] += primal > (1 + 10 * tol) * lower
            counts["slow"] += n_iter > 2 * liblinear + 10
            counts["released"] += primal - dual > 10 * tol * dual
        else:
            counts["stuck"] += boxed <= tol
    assert (counts["outside"], counts["stuck"], counts["slow"], counts["builds_differ"]) == (0, 0, 0, 0), counts
    assert counts["converged"] >= 35 and counts["released"] >= 15, counts  # 38 and 17


def l1_optimum(Xd, s, lam, logistic_loss):
    """The minimiser of sum loss(s * Xd w) + lam |w|_1, by L-BFGS-B on w = a - b with a, b >= 0."""
    d = Xd.shape[1]

    def f(z):
        m = Xd @ (z[:d] - z[d:])
        if logistic_loss:
            val, g = np.sum(np.logaddexp(0.0, -s * m)), -s * expit(-s * m)
        else:
            val, g = 0.5 * np.sum((m - s) ** 2), m - s
        gw = Xd.T @ g
        return val + lam * z.sum(), np.concatenate([gw + lam, lam - gw])
    z = scipy.optimize.minimize(f, np.zeros(2 * d), jac=True, method="L-BFGS-B", bounds=[(0, None)] * (2 * d),
                                options=dict(maxiter=100000, ftol=1e-15, gtol=1e-12, maxcor=30)).x
    return z[:d] - z[d:]


class PrimalProblem:
    """sum loss(s, Xd w) + lam R(w) as the primal objectives define it (example weights 1): the squared or the
    logistic loss, lam/2 |w|^2 or (l1) lam |w|_1; a bias is a column of Xd."""

    def __init__(self, Xd, s, lam, logistic_loss, l1):
        self.Xd, self.s, self.lam, self.logistic, self.l1 = Xd, s, lam, logistic_loss, l1

    def derivatives(self, m):
        if self.logistic:
            q = expit(-self.s * m)
            return -self.s * q, q * (1.0 - q)
        return m - self.s, np.ones_like(m)

    def objective(self, w):
        m = self.Xd @ w
        loss = np.sum(np.logaddexp(0.0, -self.s * m)) if self.logistic else 0.5 * np.sum((m - self.s) ** 2)
        return loss + (self.lam * np.abs(w).sum() if self.l1 else 0.5 * self.lam * w @ w)

    def dual(self, u):
        """D(u) = -sum conj(u_i) - R*(X^T u), u scaled into the l1 box."""
        a = self.Xd.T @ u
        if self.l1:
            top = np.max(np.abs(a), initial=0.0)
            if top > self.lam:
                u, a = u * (self.lam / top), a * (self.lam / top)
        if self.logistic:
            q = np.clip(-self.s * u, 0.0, 1.0)
            conj = np.sum(xlogy(q, q) + xlogy(1 - q, 1 - q))
        else:
            conj = np.sum(0.5 * u * u + u * self.s)
        return -conj - (0.0 if self.l1 else a @ a / (2 * self.lam))

    def optimum(self):
        """The optimum of Newton's method, the normal equations or (l1) L-BFGS-B on the split weights."""
        if self.l1:
            return l1_optimum(self.Xd, self.s, self.lam, self.logistic)
        if self.logistic:
            return newton(self.Xd, self.s, self.lam, logistic)
        return scipy.linalg.solve(self.Xd.T @ self.Xd + self.lam * np.eye(self.Xd.shape[1]), self.Xd.T @ self.s,
                                  assume_a="pos")

    def newton_step(self, w, sign=None):
        """v solving H v = grad P (for l1 on the weights of non-zero sign, at those signs); None when singular."""
        g, h = self.derivatives(self.Xd @ w)
        if sign is None:
            sign = np.sign(w)
        act = (sign != 0) if self.l1 else np.ones(w.size, bool)
        Xa = self.Xd[:, act]
        grad = Xa.T @ g + (self.lam * sign[act] if self.l1 else self.lam * w)
        H = (Xa * h[:, None]).T @ Xa + (0.0 if self.l1 else self.lam) * np.eye(Xa.shape[1])
        v = np.zeros_like(w)
        try:
            v[act] = scipy.linalg.solve(H, grad, assume_a="sym")
        except (np.linalg.LinAlgError, ValueError):
            return None
        return v if np.all(np.isfinite(v)) else None

    def bound(self, w):
        """A certified lower bound on the optimum: D at the derivatives of w's margins, and of w - v's."""
        g, _ = self.derivatives(self.Xd @ w)
        best = self.dual(g)
        v = self.newton_step(w)
        if v is not None:
            best = max(best, self.dual(self.derivatives(self.Xd @ (w - v))[0]))
        return best

    def polish(self, w, rounds=100):
        """Newton steps while they lower the objective; for l1 on the weights of non-zero sign, a weight that
        crosses 0 stopping there, and a zero weight whose subgradient condition fails joining at its sign."""
        w, sign = w.copy(), np.sign(w)
        for _ in range(rounds):
            joined = False
            if self.l1:
                a = self.Xd.T @ self.derivatives(self.Xd @ w)[0]
                viol = np.where(sign == 0, np.abs(a) - self.lam * (1 + 1e-9), 0.0)
                if np.max(viol, initial=0.0) > 0:
                    j = int(np.argmax(viol))
                    sign[j], joined = -np.sign(a[j]), True
            v = self.newton_step(w, sign)
            if v is None or not np.any(v):
                if joined:
                    continue
                break
            t, f0 = 1.0, self.objective(w)
            while t > 1e-8:
                cand = w - t * v
                if self.l1:
                    cross = (sign != 0) & (np.sign(cand) != sign)
                    cand[cross] = 0.0
                if self.objective(cand) < f0:
                    w = cand
                    if self.l1:
                        sign[cross] = 0.0
                    break
                t /= 2
            else:
                if not joined:
                    break
        return w



# Primal fits used to stop by the relative-change rule alone, and a threaded
# epoch's steps shrink with the thread count, so its coordinates settled far
# from the optimum: seeded random fits like these reported convergence at up
# to 2.5 (ridge), 4.5 (logistic), 12 (lasso) and 32 ("l1" logistic) times the
# optimal objective, "l1" logistic ones on one thread too. A primal fit with
# lambda above 0 now also needs its duality gap within 10 tol (HostSolver's
# measure_primal_gap); its objective is then within 1 + 10 tol of the optimum,
# found here by Newton's method, the normal equations and L-BFGS-B.
def test_primal_fit_claims_convergence_only_near_the_optimum(core, core_avx2):
    rng = np.random.default_rng(1)
    counts = dict(outside=0, converged=0, builds_differ=0)
    for k in range(40):
        method, selector = [("linear_fit", "l2"), ("lr_fit", "l2"), ("linear_fit", "l1"), ("lr_fit", "l1")][k % 4]
        n, d = int(rng.integers(100, 600)), int(rng.integers(3, 20))
        X = (rng.standard_normal((n, d)) * rng.choice([0.3, 1.0, 3.0])).astype(np.float32)
        if rng.random() < 0.3:
            X[rng.random((n, d)) > 0.3] = 0.0
        t = X @ rng.standard_normal(d) + rng.choice([0.1, 1.0]) * rng.standard_normal(n)
        y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
        lam, tol = float(rng.choice([0.01, 0.1, 1.0, 10.0])), float(rng.choice([1e-2, 1e-3, 1e-4]))
        bias = int(rng.random() < 0.5)
        data = sp.csr_matrix(X) if rng.random() < 0.3 else X
        args = dict(primal=True, lam=lam, tol=tol, epochs=2000, n_threads=int(rng.choice([1, 2, 4, 8])),
                    add_bias=bias, selector=selector, single_model=1)
        models, _, _, n_iter, _ = fit(core, method, data, y, **args)
        avx2 = fit(core_avx2, method, data, y, **args)
        counts["builds_differ"] += not (np.array_equal(avx2[0], models) and avx2[3] == n_iter)
        if n_iter == 2000:
            continue
        Xd, s = (with_bias(X, 1.0) if bias else dense(X)), y.astype(np.float64)
        prob = PrimalProblem(Xd, s, lam, method == "lr_fit", selector == "l1")
        counts["converged"] += 1
        counts["outside"] += prob.objective(models[0]) > (1 + 10 * tol) * prob.objective(prob.optimum())
    assert counts["outside"] == 0 and counts["builds_differ"] == 0, counts
    assert counts["converged"] >= 35, counts  # 39


# The bound a primal fit used to show (the dual objective at its loss
# derivatives) overstates its distance to the optimum by up to the Hessian's
# largest eigenvalue over lambda, and for "l1" is only first order in it, so
# fits with many examples or correlated columns went on long after they were
# within 10 tol of the optimum, the first of these to the epoch limit. The
# bound at a Newton point shows it within the epochs allowed here past the
# first within 10 tol (found from the same fit without a stop); they ran 2828,
# 17, 195, 153, 480 and 131 past it. Both modules stop at the same epoch with
# the same bits, and the claim holds against the optimum of Newton's method,
# the normal equations or L-BFGS-B, polished by Newton steps and certified by a
# dual bound of its own.
# (method, selector, examples, features, column correlation, threads, lambda, tol, bias, epochs allowed past)
STOP_CASES = [
    ("linear_fit", "l1", 2000, 6, 0.99, 2, 1e-3, 1e-3, 0, 20),
    ("linear_fit", "l2", 20000, 20, 0.0, 4, 1.0, 1e-4, 0, 12),
    ("linear_fit", "l2", 5000, 20, 0.9, 4, 1.0, 1e-3, 1, 20),
    ("lr_fit", "l2", 10000, 20, 0.0, 4, 1.0, 1e-2, 0, 80),
    ("lr_fit", "l1", 10000, 20, 0.0, 2, 1.0, 1e-3, 0, 250),
    ("linear_fit", "l1", 1000, 8, 0.9, 1, 1e-2, 1e-4, 0, 60),
]


@pytest.mark.parametrize("method, selector, n, d, rho, threads, lam, tol, bias, past", STOP_CASES)
def test_primal_fit_stops_once_within_its_bound(core, core_avx2, method, selector, n, d, rho, threads, lam, tol,
                                                bias, past):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d))
    for j in range(1, d):
        X[:, j] = rho * X[:, j - 1] + np.sqrt(1 - rho * rho) * X[:, j]
    X = X.astype(np.float32)
    t = X @ rng.standard_normal(d) + 0.5 * rng.standard_normal(n)
    y = (t if method == "linear_fit" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    Xd, s = (with_bias(X, 1.0) if bias else dense(X)), y.astype(np.float64)
    prob = PrimalProblem(Xd, s, lam, method == "lr_fit", selector == "l1")
    best = prob.polish(prob.optimum())
    p_star = prob.objective(best)
    assert p_star - prob.bound(best) <= 1e-12 * p_star
    args = dict(primal=True, lam=lam, tol=tol, epochs=3000, n_threads=threads, add_bias=bias, selector=selector,
                single_model=1)
    models, _, _, n_iter, _ = fit(core, method, X, y, **args)
    avx2 = fit(core_avx2, method, X, y, **args)
    assert np.array_equal(avx2[0], models) and avx2[3] == n_iter
    assert n_iter < 3000 and prob.objective(models[0]) <= (1 + 10 * tol) * p_star
    _, hist, _, _, _ = fit(core, method, X, y, **dict(args, tol=0.0, epochs=n_iter, history_mode=2))
    first = int(np.argmax(np.asarray(hist[0]["train_obj"]) <= (1 + 10 * tol) * p_star))
    assert n_iter <= first + past, (first, n_iter)


def test_lasso_reports_nonzero_coordinates(core):
    X = make_data()
    y = regression_target(X)
    models, _, nz, _, _ = fit(core, "linear_fit", X, y, primal=True, lam=150.0, selector="l1", single_model=1)
    expect = [float(j) for j in np.flatnonzero(np.abs(models[0]) > 1e-5)]
    assert nz == expect and 0 < len(nz) < X.shape[1]
    assert all(isinstance(v, float) for v in nz)


def test_both_builds_train_identical_models(core, core_avx2):
    X = make_data(n=100, d=6)
    y = classes(X)
    generic, *_ = fit(core, "lr_fit", X, y, primal=True, lam=1.0, epochs=50)
    avx2, *_ = fit(core_avx2, "lr_fit", X, y, primal=True, lam=1.0, epochs=50)
    np.testing.assert_array_equal(generic, avx2)


# ---------------------------------------------------------------- label analysis and one-vs-rest


def test_zero_one_labels_are_converted_and_restored(core):
    X = make_data()
    y_pm = classes(X)
    y01 = np.where(y_pm > 0, 1.0, 0.0).astype(np.float32)
    before = y01.copy()
    models, hist, nz, n_iter, info = fit(core, "lr_fit", X, y01, primal=True, lam=1.0)
    assert np.array_equal(y01, before)
    assert info == {"num_uniq_labs": 2, "uniq_labs": [0.0, 1.0], "labs_converted": 1, "model_size": 10}
    assert list(info) == ["num_uniq_labs", "uniq_labs", "labs_converted", "model_size"]
    same, *_ = fit(core, "lr_fit", X, y_pm, primal=True, lam=1.0)
    np.testing.assert_array_equal(models, same)


def test_minus_one_one_labels_used_as_they_are(core):
    X = make_data()
    y = classes(X)
    _, _, _, _, info = fit(core, "svm_fit", X, y, lam=1.0)
    assert info == {"num_uniq_labs": 2, "uniq_labs": [-1.0, 1.0], "labs_converted": 0, "model_size": 10}


@pytest.mark.parametrize("method, selector, primal", [("lr_fit", "l2", True), ("svm_fit", "hinge", False),
                                                      ("linear_fit", "l2", False)])
@pytest.mark.parametrize("sparse", [False, True])
def test_one_vs_rest_in_ascending_order(core, method, selector, primal, sparse):
    X = make_data(density=0.6 if sparse else None)
    rng = np.random.default_rng(5)
    y = rng.choice(np.array([2.0, 0.0, 7.5], dtype=np.float32), size=X.shape[0])
    before = y.copy()
    models, hist, nz, n_iter, info = fit(core, method, X, y, primal=primal, lam=2.0, selector=selector,
                                         history_mode=1)
    assert np.array_equal(y, before)
    assert models.shape == (3, X.shape[1])
    assert info["num_uniq_labs"] == 3 and info["uniq_labs"] == [0.0, 2.0, 7.5] and info["labs_converted"] == 0
    assert len(hist) == 3
    for row, c in zip(models, [0.0, 2.0, 7.5]):
        binary = np.where(y == c, 1.0, -1.0).astype(np.float32)
        one, *_ = fit(core, method, X, binary, primal=primal, lam=2.0, selector=selector)
        np.testing.assert_array_equal(row, one[0])
    if method == "lr_fit":
        for row, c in zip(models, [0.0, 2.0, 7.5]):
            ref = reference(method, selector, dense(X), np.where(y == c, 1.0, -1.0), 2.0)
            np.testing.assert_allclose(row, ref, atol=1e-4)


def iris():
    from sklearn.datasets import load_iris
    X, y = load_iris(return_X_y=True)
    return ((X - X.mean(0)) / X.std(0)).astype(np.float32), y.astype(np.float32)


# (method, selector, primal, lambda, epoch limit, private SGD): one class runs to the limit, the last does not
@pytest.mark.parametrize("method, selector, primal, lam, epochs, private", [
    ("lr_fit", "l2", False, 1.0, 20, 0), ("lr_fit", "l2", False, 0.02, 2000, 0),
    ("svm_fit", "hinge", False, 0.02, 1000, 0), ("linear_fit", "l2", False, 0.02, 1200, 0),
    ("lr_fit", "l2", False, 1.0, 20, 1)])
def test_one_vs_rest_reports_the_largest_epoch_count(mod, method, selector, primal, lam, epochs, private):
    X, y = iris()
    _, hist, _, n_iter, _ = fit(mod, method, X, y, primal=primal, lam=lam, tol=1e-4, epochs=epochs,
                                selector=selector, history_mode=1, add_bias=1, private_sgd=private, batch_size=15)
    per_class = [h["epochs"] for h in hist]
    assert n_iter == max(per_class) == epochs
    assert private or per_class[-1] < epochs, per_class


# labels, what the message says after its first sentence
@pytest.mark.parametrize("labels, added", [([1.0, 2.0], " They hold 1 and 2."), ([-1.0, 0.0], " They hold -1 and 0."),
                                           ([0.5, 1.0], " They hold 0.5 and 1."), ([2.0, -1.0], " They hold -1 and 2."),
                                           ([1.0, 0.1], " They hold 0.1 and 1."),
                                           ([1.0], " They hold one class only (1)."),
                                           ([-1.0], " They hold one class only (-1)."),
                                           ([0.0], " They hold one class only (0)."),
                                           ([0.1], " They hold one class only (0.1)."),
                                           ([3e-7], " They hold one class only (3e-07).")])
def test_invalid_label_sets_refused(core, raises, labels, added):
    X = make_data(n=20, d=3)
    y = np.resize(np.array(labels, dtype=np.float32), 20)
    before = y.copy()
    with raises("TypeError", match=LABELS_MSG[:-1] + re.escape(added) + "$"):
        fit(core, "lr_fit", X, y, primal=True)
    assert np.array_equal(y, before)


def test_single_model_trains_labels_as_they_are(core):
    X = make_data()
    y = np.where(classes(X) > 0, 1.0, 0.0).astype(np.float32)
    models, _, _, _, info = fit(core, "linear_fit", X, y, primal=True, lam=1.0, single_model=1)
    assert info == {"num_uniq_labs": 0, "uniq_labs": [], "labs_converted": 0, "model_size": 10}
    ref = Ridge(alpha=1.0, fit_intercept=False, solver="cholesky").fit(dense(X), y.astype(np.float64)).coef_
    np.testing.assert_allclose(models[0], ref, atol=1e-6)


@pytest.mark.parametrize("method, word, other, primal", [("lr_fit", "l1", "L1", True),
                                                         ("linear_fit", "l1", "l1 ", True),
                                                         ("svm_fit", "hinge", "Hinge", False)])
def test_selector_is_compared_exactly(core, method, word, other, primal):
    X = make_data()
    y = classes(X)
    exact, *_ = fit(core, method, X, y, primal=primal, lam=5.0, selector=word)
    near, *_ = fit(core, method, X, y, primal=primal, lam=5.0, selector=other)
    default, *_ = fit(core, method, X, y, primal=primal, lam=5.0, selector="")
    np.testing.assert_array_equal(near, default)
    assert not np.array_equal(exact, default)


def test_loaded_dataset_without_examples_refused(core, raises, tmp_path):
    path = tmp_path / "empty.svm"
    path.write_bytes(b"")
    handle = core.load_from_svmlight_format(str(path), 3, 1)
    with raises("TypeError", match=LABELS_MSG[:-1] + re.escape(" There are none: the train dataset has no examples.")):
        fit(core, "svm_fit", make_data(n=2, d=3), np.ones(2, np.float32), handle=handle, is_sparse=1)


def test_labels_restored_after_failure_in_one_vs_rest(core, raises):
    """A privacy request that cannot be met fails the first model after the labels were rewritten."""
    X = make_data(n=60, d=4)
    y = np.resize(np.array([0.0, 1.0, 2.0], dtype=np.float32), 60)
    before = y.copy()
    with raises("Error", match="Could not satisfy requested privacy guarantee"):
        fit(core, "lr_fit", X, y, private_sgd=1, batch_size=60, eps=1.0, epochs=2)
    assert np.array_equal(y, before)


def test_loaded_dataset_relabelled_and_restored(core, tmp_path):
    X = make_data(n=90, d=5, density=0.7)
    y = np.resize(np.array([3.0, 1.0, 2.0], dtype=np.float32), 90)
    path = str(tmp_path / "train.svm")
    dump_svmlight_file(X, y, path, zero_based=False)
    handle = core.load_from_svmlight_format(path, 5, 1)
    # Arrays beside a handle are not examined.
    by_handle = fit(core, "svm_fit", X, y, lam=1.0, selector="hinge", handle=handle, is_sparse=1,
                    arrays=(EMPTY_U64, EMPTY_U32, np.zeros(3, np.float64)))
    by_arrays = fit(core, "svm_fit", X, y, lam=1.0, selector="hinge")
    np.testing.assert_array_equal(by_handle[0], by_arrays[0])
    assert by_handle[4]["uniq_labs"] == [1.0, 2.0, 3.0]
    # mean squared error against zero predictions is the mean of the squared labels: restored.
    msq = core.mean_squared_error(0, EMPTY_F32, handle, 0, np.zeros(90))
    assert msq == pytest.approx(float(np.mean(y.astype(np.float64) ** 2)))


def write_transposed_dense_vorn(path, X, y):
    num_ex, num_ft = X.shape
    body = struct.pack("<IBII", 0, 1, num_ex, num_ft) + np.asarray(y, "<f4").tobytes()
    body += np.ascontiguousarray(X.T, dtype="<f4").tobytes()
    path.write_bytes(body)
    return str(path)


@pytest.mark.parametrize("method, selector, primal", [("linear_fit", "l2", True), ("lr_fit", "l1", True),
                                                      ("lr_fit", "l2", False)])
def test_loaded_dense_dataset_matches_arrays(core, raises, tmp_path, method, selector, primal):
    X = make_data(n=80, d=6)
    y = classes(X)
    if primal:
        handle = core.load_from_dense_vorn_format(write_transposed_dense_vorn(tmp_path / "t.vorn", X, y), 0, 1)
    else:
        path = str(tmp_path / "d.svm")
        dump_svmlight_file(X, y, path, zero_based=False)
        handle = core.load_from_svmlight_format(path, 6, 1)
    is_sparse = 0 if primal else 1
    kw = dict(primal=primal, lam=2.0, selector=selector, single_model=1 if method == "linear_fit" else 0)
    by_handle = fit(core, method, X, y, handle=handle, is_sparse=is_sparse, **kw)
    by_arrays = fit(core, method, X if primal else sp.csr_matrix(X), y, **kw)
    np.testing.assert_allclose(by_handle[0], by_arrays[0], rtol=0, atol=1e-12)
    # The wrong orientation for the solver is the engine's refusal.
    other = "Dual Objective can only be solved with a non-transposed dataset." if primal else \
        "Primal Objective can only be solved with a transposed dataset."
    if method == "lr_fit" and selector == "l2":
        with raises("Error", match=other):
            fit(core, method, X, y, handle=handle, is_sparse=is_sparse, **dict(kw, primal=not primal))


def test_handle_of_wrong_kind_refused(core, raises, tmp_path):
    X = make_data(n=30, d=4, density=0.7)
    y = classes(X)
    path = str(tmp_path / "k.svm")
    dump_svmlight_file(X, y, path, zero_based=False)
    handle = core.load_from_svmlight_format(path, 4, 1)
    with raises("TypeError"):
        fit(core, "svm_fit", X, y, handle=handle, is_sparse=0)
    with raises("TypeError"):
        fit(core, "svm_fit", X, y, handle=b"\x00" * 8, is_sparse=1)
    with raises("TypeError"):
        fit(core, "svm_fit", X, y, handle=b"abc", is_sparse=1)


# ---------------------------------------------------------------- result tuple and histories


def test_result_tuple_layout(core):
    X = make_data()
    y = classes(X)
    res = fit(core, "svm_fit", X, y, lam=1.0, selector="hinge", add_bias=1)
    assert isinstance(res, tuple) and len(res) == 5
    models, hist, nz, n_iter, info = res
    assert models.dtype == np.float64 and models.shape == (1, 11)
    assert models.flags.c_contiguous and models.flags.owndata and models.flags.writeable and models.flags.aligned
    assert isinstance(hist, list) and isinstance(nz, list) and isinstance(n_iter, int) and isinstance(info, dict)
    # Support vectors of the hinge machine are examples.
    assert nz and all(0 <= v < X.shape[0] and v == int(v) for v in nz)


@pytest.mark.parametrize("method, selector, primal", [("lr_fit", "l2", True), ("svm_fit", "hinge", False)])
def test_history_modes(core, method, selector, primal):
    X = make_data()
    y = classes(X)
    _, h0, _, n0, _ = fit(core, method, X, y, primal=primal, lam=1.0, selector=selector, history_mode=0)
    _, h1, _, n1, _ = fit(core, method, X, y, primal=primal, lam=1.0, selector=selector, history_mode=1)
    _, h2, _, n2, _ = fit(core, method, X, y, primal=primal, lam=1.0, selector=selector, history_mode=2)
    assert n0 == n1 == n2
    assert h0 == [{"epochs": [], "t_elap_sec": [], "train_obj": []}]
    (r1,) = h1
    assert list(r1) == ["epochs", "t_elap_sec", "train_obj"]
    assert isinstance(r1["epochs"], int) and r1["epochs"] == n1
    assert isinstance(r1["t_elap_sec"], float) and isinstance(r1["train_obj"], float)
    (r2,) = h2
    assert r2["epochs"] == list(range(n2 + 1))
    assert len(r2["t_elap_sec"]) == len(r2["train_obj"]) == n2 + 1
    assert all(b >= a for a, b in zip(r2["t_elap_sec"], r2["t_elap_sec"][1:]))
    assert r2["train_obj"][-1] == pytest.approx(r1["train_obj"], rel=1e-12)
    assert r2["train_obj"][-1] < r2["train_obj"][0]


def test_epoch_limit_is_returned_iteration_count(core):
    X = make_data()
    y = classes(X)
    _, hist, _, n_iter, _ = fit(core, "lr_fit", X, y, primal=True, lam=0.01, epochs=3, tol=0.0, history_mode=2)
    assert n_iter == 3 and hist[0]["epochs"] == [0, 1, 2, 3]


# Fits whose optimum is the zero model: the first epoch changes nothing, which
# is convergence (the relative change is 0 / 0 there). They used to run every
# epoch and report the epoch limit as n_iter.
ZERO_OPTIMUM_CASES = [
    ("linear_fit", "l1", "lasso", 1e4, 1),
    ("lr_fit", "l1", "classes", 100.0, 1),
] + [(method, selector, "zeros", 1.0, threads) for method in ("lr_fit", "linear_fit")
     for selector in ("l1", "l2") for threads in (1, 3)]


@pytest.mark.parametrize("method, selector, data, lam, n_threads", ZERO_OPTIMUM_CASES)
def test_zero_model_optimum_stops_after_one_epoch(core, method, selector, data, lam, n_threads):
    if data == "zeros":
        X, y = np.zeros((1, 6), np.float32), np.ones(1, np.float32)
    else:
        X = make_data()
        y = (X @ np.arange(10) + 0.1).astype(np.float32) if data == "lasso" else classes(X)
        n = X.shape[0]
        if method == "linear_fit":
            ref = Lasso(alpha=lam / n, fit_intercept=False).fit(X, y).coef_
        else:
            ref = LogisticRegression(penalty="l1", C=1.0 / lam, solver="liblinear", fit_intercept=False).fit(X, y).coef_
        assert not np.any(ref), "scikit-learn's optimum is the zero model as well"
    models, _, nz, n_iter, _ = fit(core, method, X, y, primal=True, lam=lam, selector=selector, epochs=20000,
                                   tol=1e-3, n_threads=n_threads, single_model=1)
    assert n_iter == 1
    assert not np.any(models) and nz == []


def test_verbose_prints_epoch_lines(core, capfd):
    X = make_data(n=50, d=4)
    y = classes(X)
    fit(core, "lr_fit", X, y, primal=True, lam=1.0, epochs=2, tol=0.0, verbose=1)
    out = capfd.readouterr().out
    assert "Training objective per iteration" in out
    assert out.count("epoch: ") == 3


# ---------------------------------------------------------------- private path


def test_private_path_result(core, capfd):
    X = make_data(n=200, d=5)
    y = classes(X)
    models, hist, nz, n_iter, info = fit(core, "lr_fit", X, y, private_sgd=1, epochs=4, eps=10.0, batch_size=20,
                                         add_bias=1, history_mode=2)
    out = capfd.readouterr().out
    assert out.startswith("eps:") and "lam_opt:" in out
    assert n_iter == 4 and nz == [] and info["model_size"] == 5 and models.shape == (1, 5)
    assert hist[0]["epochs"] == [0, 1, 2, 3, 4]
    assert np.all(np.isfinite(models))


@pytest.mark.parametrize("epochs, history_mode, expect", [(0, 2, 0), (3, 1, 3), (0, 1, None), (2, 0, None)])
def test_private_path_histories(core, epochs, history_mode, expect):
    X = make_data(n=100, d=4)
    y = classes(X)
    models, hist, nz, n_iter, info = fit(core, "svm_fit", X, y, private_sgd=1, epochs=epochs, eps=50.0,
                                         batch_size=10, history_mode=history_mode)
    assert n_iter == epochs and nz == []
    if expect is None:
        assert hist[0]["epochs"] == []
    else:
        assert hist[0]["epochs"] == expect
    if epochs == 0:
        assert np.all(models == 0.0)


def test_private_path_refuses_transposed_data(core, raises):
    X = make_data(n=100, d=3)
    y = classes(X)
    with raises("Error", match="SGDSolver can only be used with a non-transposed dataset."):
        fit(core, "linear_fit", X, y, primal=True, private_sgd=1, single_model=1, epochs=2, batch_size=10)


def test_private_path_refuses_wrong_example_count(core, raises, tmp_path):
    X = make_data(n=60, d=3, density=0.8)
    y = classes(X)
    path = str(tmp_path / "p.svm")
    dump_svmlight_file(X, y, path, zero_based=False)
    handle = core.load_from_svmlight_format(path, 3, 1)
    with raises("Error", match="number of examples"):
        fit(core, "lr_fit", X, y, handle=handle, is_sparse=1, private_sgd=1, epochs=2, batch_size=6, num_ex=61)


# ---------------------------------------------------------------- argument checks


def test_device_ids_checked_before_anything_else(core, raises):
    X = make_data(n=10, d=2)
    y = np.arange(10, dtype=np.float64)  # would be refused later
    with raises("TypeError", match=r"^The elements device_ids have the wrong type\. Expected type: uint32\.$"):
        fit(core, "lr_fit", X, y.astype(np.float32), device_ids=np.zeros(2, dtype=np.int32), n_threads=-1)


@pytest.mark.parametrize("change, kind, pattern", [
    (dict(n_threads=-1), "TypeError", r"^n_threads must be between 0 and 1024\.$"),
    (dict(epochs=-1), "TypeError", "num_epochs"),
    (dict(lam=0.0, primal=False), "TypeError", "lambda"),
    (dict(lam=-1.0, method="svm_fit", selector="hinge"), "TypeError", "lambda"),
    (dict(data_on_gpu=1), "TypeError", "GPU memory"),
    (dict(data_on_gpu=1, use_gpu=1, private_sgd=1), "TypeError", "GPU memory"),
    (dict(use_gpu=1), "Error", r"^failed to get device properties\.$"),
    (dict(use_gpu=1, device_ids=np.array([0, 1], dtype=np.uint32)), "Error", r"^\[DenseDataset::pin_memory\] Could not pin host memory$"),
    (dict(num_ex=199), "TypeError", None),
    (dict(num_nz=5), "TypeError", None),
    (dict(num_ft=-3), "TypeError", None),
])
def test_argument_refusals(core, raises, change, kind, pattern):
    X = make_data()
    y = classes(X)
    before = y.copy()
    method = change.pop("method", "lr_fit")
    with raises(kind, match=pattern):
        fit(core, method, X, y, **change)
    assert np.array_equal(y, before)


def test_primal_lambda_zero_is_allowed(core):
    X = make_data()
    y = regression_target(X)
    models, *_ = fit(core, "linear_fit", X, y, primal=True, lam=0.0, single_model=1)
    ref, *_ = np.linalg.lstsq(dense(X), y.astype(np.float64), rcond=None)
    np.testing.assert_allclose(models[0], ref, atol=1e-6)


@pytest.mark.parametrize("bad, pattern", [
    ("indptr", "The elements of py_indptr have the wrong type. Expected type: uint64."),
    ("indices", "The elements of indices have the wrong type. Expected type: uint32."),
    ("data", "The elements of data have the wrong type. Expected type: float32."),
    ("labs", r"The elements of labs \(labels\) have the wrong type. Expected type: float32."),
])
def test_dtype_messages(core, raises, bad, pattern):
    X = make_data(n=20, d=3, density=0.7)
    y = classes(X)
    args = list(fit_args(X, y))
    M = sp.csr_matrix(X)
    args[11], args[12], args[13] = M.indptr.astype(np.uint64), M.indices.astype(np.uint32), M.data.astype(np.float32)
    args[10] = M.nnz
    pos = {"indptr": 11, "indices": 12, "data": 13, "labs": 14}[bad]
    args[pos] = args[pos].astype(np.int64 if bad == "indptr" else np.float64)
    with raises("TypeError", match=pattern):
        core.lr_fit(*args)


def test_empty_labels_refused(core, raises):
    X = make_data(n=4, d=2)
    with raises("TypeError", match=re.escape("Cannot count number of pos/neg labels. The labels array is empty: "
                                             "every example needs one label.")):
        core.lr_fit(*fit_args(X, EMPTY_F32))


@pytest.mark.parametrize("labels", [[0.0, 1.0, 2.0], [0.0, 1.0]])
def test_read_only_labels_refused_when_relabelled(core, raises, labels):
    X = make_data(n=30, d=3)
    y = np.resize(np.array(labels, dtype=np.float32), 30)
    y.setflags(write=False)
    with raises("TypeError", match="writeable"):
        fit(core, "lr_fit", X, y, primal=True)
    pm = np.where(y > 0, 1.0, -1.0).astype(np.float32)
    pm.setflags(write=False)
    fit(core, "lr_fit", X, pm, primal=True, epochs=5)  # nothing to rewrite: accepted


def test_balanced_with_one_class_refused(core, raises):
    X = make_data(n=30, d=3)
    y = np.full(30, 2.5, dtype=np.float32)
    with raises("TypeError", match="both classes"):
        fit(core, "linear_fit", X, y, single_model=1, balanced=1)


def test_nan_labels_refused(core, raises):
    X = make_data(n=30, d=3)
    y = classes(X)
    y[3] = np.nan
    with raises("TypeError", match="NaN"):
        fit(core, "lr_fit", X, y, primal=True)


@pytest.mark.parametrize("mutate", ["strided", "big_endian", "short_indices"])
def test_malformed_arrays_refused(core, raises, mutate):
    X = make_data(n=20, d=4, density=0.6)
    y = classes(X)
    M = sp.csr_matrix(X)
    indptr, indices, data = M.indptr.astype(np.uint64), M.indices.astype(np.uint32), M.data.astype(np.float32)
    if mutate == "strided":
        data = np.repeat(data, 2)[::2]
    elif mutate == "big_endian":
        data = data.astype(">f4")
    else:
        indices = indices[:-1]
    with raises("TypeError"):
        fit(core, "svm_fit", X, y, arrays=(indptr, indices, data), num_nz=M.nnz)


def test_arguments_are_positional_and_counted(core):
    X = make_data(n=10, d=2)
    y = classes(X)
    with pytest.raises(TypeError):
        core.lr_fit(*fit_args(X, y)[:-1])


def test_relabelled_loaded_dataset_gets_its_counts_back(core, tmp_path):
    """After one-vs-rest on a loaded dataset, a balanced fit sees the file's own label counts."""
    X = make_data(n=120, d=6, seed=5)
    y = np.repeat(np.array([0.0, 1.0, 2.0], np.float32), [20, 40, 60])
    path = str(tmp_path / "three.svm")
    dump_svmlight_file(dense(X), y, path, zero_based=False)
    used = core.load_from_svmlight_format(path, 6, 1)
    fresh = core.load_from_svmlight_format(path, 6, 1)
    common = dict(lam=2.0, balanced=1, is_sparse=1, epochs=500, tol=1e-10)
    fit(core, "lr_fit", X, y, handle=used, **common)  # one-vs-rest relabels and restores
    after = fit(core, "lr_fit", X, y, handle=used, single_model=1, **common)[0]
    reference_model = fit(core, "lr_fit", X, y, handle=fresh, single_model=1, **common)[0]
    np.testing.assert_array_equal(after, reference_model)
