"""Hostile arguments to the loaders and the linear and RBF methods: each is
refused with the module's error, or gives the right model, instead of
crashing, hanging or returning NaN as success. Calls that could take the
process down or hang run in a child process."""
import math
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.linear_model import Lasso, LogisticRegression, Ridge
from sklearn.utils import check_array

from conftest import BUILD_DIR
from test_linear_fit import EMPTY_F32, classes, dense, fit, make_data
from test_linear_predict import make_X, predict_args

PREDICT_METHODS = ["linear_predict", "svm_decision_function", "svm_predict", "lr_predict", "lr_predict_proba"]

# Imported by every child: the module, and a call that reports the module's
# error as "<kind>: <text>" on one line.
CHILD_PRELUDE = """
import os, sys
import numpy as np
import libdravikcore as core
def outcome(f, *args, **kw):
    try:
        f(*args, **kw)
        return "ok"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
"""


def run_child(code, timeout=60):
    """Runs code after CHILD_PRELUDE in a fresh interpreter; returns its stdout lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_DIR, os.path.dirname(__file__)]))
    try:
        r = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)], capture_output=True,
                           text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s")
    assert r.returncode == 0, f"child exited with {r.returncode}: {r.stderr[-2000:]}"
    return r.stdout.splitlines()


# ---------------------------------------------------------------- thread counts


def test_thread_counts_beyond_the_limit_refused_by_every_method():
    # 2^31 - 1 and 50000 used to end the process inside libgomp, 100000 to segfault.
    lines = run_child("""
        from test_linear_predict import make_X, predict_args
        from test_linear_fit import fit_args, classes, make_data
        X = make_X()
        Xf = make_data(n=50, d=4)
        yf = classes(Xf)
        for nt in [1025, 20000, 50000, 100000, 2**31 - 1, 2**63 - 1, -1]:
            for name in %r:
                print(name, nt, outcome(getattr(core, name), *predict_args(X, np.zeros((1, 7)), n_threads=nt)))
            for name in ["lr_fit", "svm_fit", "linear_fit"]:
                for primal in [0, 1]:
                    print(name, nt, outcome(getattr(core, name), *fit_args(Xf, yf, primal=primal, n_threads=nt)))
        # The limit itself is a legal count.
        print("limit", outcome(core.linear_predict, *predict_args(X, np.zeros((1, 7)), n_threads=1024)))
    """ % PREDICT_METHODS, timeout=120)
    assert lines[-1] == "limit ok"
    assert len(lines) == 7 * 11 + 1
    for line in lines[:-1]:
        assert line.endswith("TypeError: n_threads must be between 0 and 1024."), line


def test_team_size_does_not_outlive_a_method():
    # The caller's OpenMP setting, read from libgomp itself, is what it was
    # before each call, whatever count the call used.
    lines = run_child("""
        import ctypes
        gomp = ctypes.CDLL("libgomp.so.1")
        from test_linear_predict import make_X, predict_args
        from test_linear_fit import fit_args, classes, make_data
        gomp.omp_set_num_threads(3)
        X = make_X(n=400)
        Xf = make_data(n=300, d=12)
        yf = np.resize(np.array([0, 1, 2], np.float32), 300)
        for nt in [7, 0, 1, 5]:
            core.linear_predict(*predict_args(X, np.zeros((2, 7)), n_threads=nt, num_classes=2, single_model=2))
            print("predict", nt, gomp.omp_get_max_threads())
            core.lr_fit(*fit_args(Xf, yf, primal=1, n_threads=nt, epochs=5))
            print("fit", nt, gomp.omp_get_max_threads())
            core.rbf_transform(2, 3, np.ones(6, np.float32), np.ones(6, np.float32), 6, np.zeros(2, np.float32),
                               nt, 1.0, 2, 0)
            print("rbf", nt, gomp.omp_get_max_threads())
        # A refused count changes nothing either.
        print(outcome(core.lr_predict, *predict_args(X, np.zeros((1, 7)), n_threads=20000)).split(":")[0],
              gomp.omp_get_max_threads())
    """)
    assert len(lines) == 13
    for line in lines:
        assert line.split()[-1] == "3", lines


# ---------------------------------------------------------------- loaders


LOADERS = ["load_svmlight_file", "load_from_svmlight_format", "load_from_dense_vorn_format",
           "load_from_sparse_vorn_format", "load_from_l2sparse_vorn_format"]


def test_loaders_refuse_named_pipes_and_other_non_files(tmp_path):
    # A named pipe with no writer used to block the loader forever.
    lines = run_child(f"""
        fifo = {str(tmp_path / "pipe")!r}
        os.mkfifo(fifo)
        for path in [fifo, {str(tmp_path)!r}, "/dev/null", "/dev/zero"]:
            for name in {LOADERS!r}:
                print(name, path, outcome(getattr(core, name), path, 0, 1))
    """, timeout=30)
    assert len(lines) == 4 * len(LOADERS)
    for line in lines:
        name, path = line.split()[:2]
        why = "it is a directory" if path == str(tmp_path) else "it is not a regular file"
        assert line.endswith(f'Error: Could not open file "{path}": {why}.'), line


# ---------------------------------------------------------------- sigma


def objective(core, nt):
    X = make_data(n=1000, d=6, seed=5)
    y = classes(X)
    models, hist, _, n_iter, _ = fit(core, "lr_fit", X, y, primal=True, lam=1.0, n_threads=nt, history_mode=1,
                                     tol=1e-9, epochs=3000)
    assert n_iter < 3000, nt
    return models, hist[0]["train_obj"], n_iter


def test_sigma_follows_the_workers_started(core):
    # 6 features: at most 6 workers. Asking for more used to keep sigma at the
    # requested count, so 1000 threads stopped at the epoch limit with an
    # objective of 253.9 instead of 186.6, reported as success.
    _, ref, _ = objective(core, 1)
    six, f_six, n_six = objective(core, 6)
    assert f_six == pytest.approx(ref, rel=1e-12)
    # A count the solver can honour trains exactly as it always did.
    assert (n_six, six[0, 0], six[0, 1]) == (813, 0.9066171809781842, 2.6136577126895286)
    for nt in [7, 64, 1000, 1024]:
        models, f, n_iter = objective(core, nt)
        np.testing.assert_array_equal(models, six)  # the same 6 workers, the same arithmetic
        assert (f, n_iter) == (f_six, n_six)


def test_dual_sigma_follows_the_workers_started(core):
    # 5 examples: at most 5 workers on the dual path.
    X = make_data(n=5, d=3, seed=2)
    y = np.array([1, -1, 1, -1, 1], np.float32)
    want, *_ = fit(core, "svm_fit", X, y, lam=1.0, n_threads=1, tol=1e-12, epochs=20000)
    five, *_ = fit(core, "svm_fit", X, y, lam=1.0, n_threads=5, tol=1e-12, epochs=20000)
    many, *_ = fit(core, "svm_fit", X, y, lam=1.0, n_threads=900, tol=1e-12, epochs=20000)
    np.testing.assert_array_equal(many, five)
    np.testing.assert_allclose(many, want, atol=1e-8)


# ---------------------------------------------------------------- lambda and bias


INF, NAN = float("inf"), float("nan")
# (method, selector, use_primal, private_sgd, lambda) for refused strengths
BAD_LAMBDAS = [
    ("lr_fit", "l2", 1, 0, INF),
    ("lr_fit", "l2", 1, 0, NAN),
    ("lr_fit", "l2", 1, 0, -1.0),
    ("lr_fit", "l2", 1, 0, -INF),
    ("lr_fit", "l1", 1, 0, INF),
    ("linear_fit", "l1", 1, 0, NAN),
    ("linear_fit", "l2", 1, 0, -0.5),
    ("lr_fit", "l2", 0, 0, INF),      # dual paths
    ("svm_fit", "hinge", 0, 0, INF),
    ("svm_fit", "squared_hinge", 1, 0, INF),
    ("linear_fit", "l2", 0, 0, INF),
    ("lr_fit", "l2", 0, 1, INF),      # private path
    ("lr_fit", "l2", 0, 1, NAN),
    ("svm_fit", "hinge", 0, 1, -1.0),
]


@pytest.mark.parametrize("method, selector, primal, private, lam", BAD_LAMBDAS)
def test_non_finite_or_negative_lambda_refused(core, raises, method, selector, primal, private, lam):
    X = make_data(n=100, d=4)
    y = classes(X)
    with raises("TypeError", match=r"regularization strength \(lambda\)"):
        fit(core, method, X, y, selector=selector, primal=bool(primal), private_sgd=private, lam=lam, epochs=5,
            single_model=1)


@pytest.mark.parametrize("method, selector, primal", [("lr_fit", "l2", True), ("lr_fit", "l2", False),
                                                      ("svm_fit", "hinge", False), ("linear_fit", "l1", True)])
@pytest.mark.parametrize("bias_val", [INF, -INF, NAN])
def test_non_finite_bias_value_refused(core, raises, method, selector, primal, bias_val):
    X = make_data(n=100, d=4)
    y = classes(X)
    with raises("TypeError", match=r"^The bias feature value \(bias_val\) must be finite\.$"):
        fit(core, method, X, y, selector=selector, primal=primal, add_bias=1, bias_val=bias_val, epochs=5)
    # Without a bias term the value is not used.
    models, *_ = fit(core, method, X, y, selector=selector, primal=primal, add_bias=0, bias_val=bias_val, epochs=5)
    assert np.all(np.isfinite(models))


@pytest.mark.parametrize("method", PREDICT_METHODS)
def test_predict_refuses_non_finite_bias_value(core, raises, method):
    X = make_X()
    for bias_val in [INF, NAN]:
        with raises("TypeError", match=r"bias_val"):
            getattr(core, method)(*predict_args(X, np.ones((1, 8)), add_bias=1, bias_val=bias_val))
    out = getattr(core, method)(*predict_args(X, np.ones((1, 7)), add_bias=0, bias_val=NAN))
    assert np.all(np.isfinite(out))


def test_extreme_finite_lambdas_still_train(core):
    # Huge but finite strengths give finite (near zero) models on every path.
    X = make_data(n=100, d=4)
    y = classes(X)
    for primal in [True, False]:
        models, *_ = fit(core, "lr_fit", X, y, primal=primal, lam=1e300, epochs=20)
        assert np.all(np.isfinite(models)) and np.abs(models).max() < 1e-200


# ---------------------------------------------------------------- RBF gamma


@pytest.mark.parametrize("gamma", [NAN, INF, -INF, -1.0, -1e-30, 1e300, 3e38])
def test_rbf_fit_refuses_bad_gamma(mod, raises, gamma):
    # 1e300 does not fit a float; 3e38 does, but 2 gamma does not.
    with raises("Error", match=r"^\[RBFSampler\] invalid gamma parameter value given\.$"):
        mod.rbf_fit(gamma, 4, 1, 3)


@pytest.mark.parametrize("gamma", [0.0, -0.0, 1e-30, 1e30, 1.7e38])
def test_rbf_fit_keeps_finite_gammas(mod, gamma):
    w, o, count = mod.rbf_fit(gamma, 4, 1, 3)
    assert count == 12 and np.all(np.isfinite(w)) and np.all(np.isfinite(o))


# ---------------------------------------------------------------- empty models


def test_empty_model_class_count_bounded_by_the_model_rows():
    # An empty model (no features, no bias) used to take any class count and
    # work through them one at a time: 2^32 - 1 would run for half an hour.
    lines = run_child("""
        def empty(model, num_classes, single_model=0, method="linear_predict"):
            args = (3, 0, np.zeros(0, np.uint64), np.zeros(0, np.uint32), np.zeros(0, np.float32), model, b"", 0, 0,
                    num_classes, single_model, 1, 0, 1.0)
            return getattr(core, method)(*args)
        for nc, model in [(2**32 - 1, np.zeros((1, 0))), (2**22, np.zeros(0)), (4, np.zeros((3, 0))),
                          (3, np.zeros((0, 5)))]:
            print(outcome(empty, model, nc))
        print(empty(np.zeros((3, 0)), 3).tolist())
        print(empty(np.zeros((3, 0)), 3, method="lr_predict_proba").tolist())
        print(empty(np.zeros(0), 2).tolist(), empty(np.zeros(0), 2**40, 1).tolist())
    """)
    assert len(lines) == 7
    for line in lines[:4]:
        assert line.startswith("TypeError: The model array must hold at least"), line
    assert lines[4] == str([[0.0] * 3] * 3)
    assert lines[5] == str([[0.5] * 3] * 3)
    assert lines[6] == str([0.0] * 3) + " " + str([0.0] * 3)


# ---------------------------------------------------------------- duplicate indices


def split_entries(M, order):
    """Each stored value of a canonical CSR/CSC matrix as two halves under its index: side by side
    ("adjacent"), or the second halves of a point after all its first halves ("out_of_order")."""
    indptr, indices, data = [0], [], []
    for p in range(M.shape[0] if sp.isspmatrix_csr(M) else M.shape[1]):
        ind = M.indices[M.indptr[p]:M.indptr[p + 1]]
        val = M.data[M.indptr[p]:M.indptr[p + 1]].astype(np.float32) / 2
        if order == "adjacent":
            indices += list(np.repeat(ind, 2))
            data += list(np.repeat(val, 2))
        else:
            indices += list(ind) + list(ind)
            data += list(val) + list(val)
        indptr.append(len(indices))
    return np.array(indptr, np.uint64), np.array(indices, np.uint32), np.array(data, np.float32)


DUPLICATE_FITS = [("lr_fit", "l2", True), ("lr_fit", "l2", False), ("lr_fit", "l1", True),
                  ("svm_fit", "hinge", False), ("svm_fit", "squared_hinge", False), ("linear_fit", "l1", True),
                  ("linear_fit", "l2", True), ("linear_fit", "l2", False)]
DUPLICATE_MSG = r"holds (feature|example) index \d+ more than once .*sum_duplicates\(\)"


@pytest.mark.parametrize("order", ["adjacent", "out_of_order"])
@pytest.mark.parametrize("method, selector, primal", DUPLICATE_FITS)
def test_fits_refuse_duplicate_indices(core, raises, method, selector, primal, order):
    # Predictions added duplicates up while the L1 and hinge fits did not
    # (their steps sum x^2 over the entries): the same data trained to other
    # models. Every method refuses them now and says how to mend the data.
    X = make_data(n=60, d=5, density=0.6)
    y = classes(X)
    M = sp.csc_matrix(X) if primal else sp.csr_matrix(X)
    arrays = split_entries(M, order)
    with raises("TypeError", match=DUPLICATE_MSG):
        fit(core, method, X, y, primal=primal, selector=selector, arrays=arrays, epochs=50, single_model=1)
    # Mended as the message says, the data trains the model of the canonical matrix, to the bit.
    mended = (sp.csc_matrix if primal else sp.csr_matrix)((arrays[2], arrays[1], arrays[0].astype(np.int64)),
                                                          shape=M.shape)
    mended.sum_duplicates()
    want, *_ = fit(core, method, X, y, primal=primal, selector=selector, epochs=50, single_model=1)
    got, *_ = fit(core, method, X, y, primal=primal, selector=selector, epochs=50, single_model=1,
                  arrays=(mended.indptr.astype(np.uint64), mended.indices.astype(np.uint32), mended.data))
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("order", ["adjacent", "out_of_order"])
@pytest.mark.parametrize("method", PREDICT_METHODS)
def test_predictions_refuse_duplicate_indices(core, raises, method, order):
    X = make_X(sparse=True)
    with raises("TypeError", match=DUPLICATE_MSG.replace("(feature|example)", "feature")):
        getattr(core, method)(*predict_args(X, np.ones((1, 7)), arrays=split_entries(X, order)))


def test_lasso_on_one_feature_with_halved_entries(core, raises):
    # The reported case: values 1..4 and labels twice the value give 1.6667
    # (scikit-learn's Lasso agrees); the same values as two halves each gave
    # 0.0221 after every epoch. They are refused now.
    X = np.array([[1.0], [2.0], [3.0], [4.0]], np.float32)
    y = (2 * X[:, 0]).astype(np.float32)
    ref = Lasso(alpha=10.0 / 4, fit_intercept=False).fit(X.astype(np.float64), y.astype(np.float64)).coef_
    models, _, _, n_iter, _ = fit(core, "linear_fit", X, y, primal=True, lam=10.0, selector="l1", single_model=1,
                                  epochs=100000, tol=1e-6,
                                  arrays=(np.array([0, 4], np.uint64), np.arange(4, dtype=np.uint32), X[:, 0].copy()))
    np.testing.assert_allclose(models[0], ref, rtol=1e-12)
    assert n_iter < 100000
    halves = (np.array([0, 8], np.uint64), np.repeat(np.arange(4), 2).astype(np.uint32),
              np.repeat(X[:, 0] / 2, 2).astype(np.float32))
    with raises("TypeError", match=r"^Feature 0 holds example index 0 more than once"):
        fit(core, "linear_fit", X, y, primal=True, lam=10.0, selector="l1", single_model=1, epochs=100000,
            arrays=halves)


@pytest.mark.parametrize("primal", [True, False])
def test_unique_indices_out_of_order_are_accepted(core, primal):
    # Only repeated indices are refused; a point's entries in any order train
    # the same model (up to the order of the additions).
    X = make_data(n=60, d=5, density=0.6)
    y = classes(X)
    M = sp.csc_matrix(X) if primal else sp.csr_matrix(X)
    indices, data = M.indices.copy(), M.data.copy()
    for p in range(len(M.indptr) - 1):
        b, e = M.indptr[p], M.indptr[p + 1]
        indices[b:e], data[b:e] = indices[b:e][::-1], data[b:e][::-1]
    method, selector = ("lr_fit", "l1") if primal else ("svm_fit", "hinge")
    want, *_ = fit(core, method, X, y, primal=primal, selector=selector, epochs=200, tol=1e-9)
    got, *_ = fit(core, method, X, y, primal=primal, selector=selector, epochs=200, tol=1e-9,
                  arrays=(M.indptr.astype(np.uint64), indices.astype(np.uint32), data.astype(np.float32)))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)


@pytest.mark.parametrize("row", [[4, 0], [0, 4], [1, 4, 0], [2, 1, 7, 0]])
def test_index_out_of_range_refused_in_any_position(core, raises, row):
    # The range check reads only the last index of a rising row; rows out of
    # order are checked entry by entry. 4 features (dual) or 4 examples (primal).
    X = make_data(n=4, d=4)
    y = np.array([1, -1, 1, -1], np.float32)
    arrays = (np.array([0, len(row), len(row), len(row), len(row)], np.uint64), np.array(row, np.uint32),
              np.ones(len(row), np.float32))
    for primal, what in [(False, "features"), (True, "examples")]:
        with raises("TypeError", match=rf"^The elements of indices must be smaller than the number of {what}\.$"):
            fit(core, "lr_fit", X, y, primal=primal, arrays=arrays, epochs=5)
    with raises("TypeError", match=r"^The elements of indices must be smaller than the number of features\.$"):
        core.linear_predict(*predict_args(X, np.ones((1, 4)), arrays=arrays))


# 40 points (examples; features on the primal path) of indices below 10, each out of order.
# The faulty points lie beyond the first thread's block at 2, 3 and 4 threads.
FIRST_FAULT_CASES = [
    ({29: [9, 4, 9, 4], 35: [3, 3]}, (29, 4)),
    ({29: [5, 1, 5], 35: [10]}, (29, 5)),
    ({25: [10, 0], 35: [5, 1, 5]}, None),
    ({29: [5, 1, 5, 10]}, None),
]


@pytest.mark.parametrize("faulty, repeat", FIRST_FAULT_CASES)
@pytest.mark.parametrize("path", ["predict", "dual", "primal"])
def test_first_faulty_point_named_whatever_the_threads(core, raises, path, faulty, repeat):
    # The check runs on every thread over its own points; whichever thread finds a fault,
    # the first point at fault is named (an index out of range before a repeat), with its
    # smallest repeated index.
    indices, indptr = [], [0]
    for p in range(40):
        indices += faulty.get(p, [(p + 3) % 10, (p + 2) % 10, p % 10])
        indptr.append(len(indices))
    arrays = np.array(indptr, np.uint64), np.array(indices, np.uint32), np.ones(len(indices), np.float32)
    point, other = ("Feature", "example") if path == "primal" else ("Example", "feature")
    if repeat is None:
        msg = f"The elements of indices must be smaller than the number of {other}s."
    else:
        msg = (f"{point} {repeat[0]} holds {other} index {repeat[1]} more than once (duplicate entries). "
               "Sum the duplicates first, e.g. with scipy.sparse's sum_duplicates().")
    y = np.tile(np.array([1, -1], np.float32), 20)
    for nt in (1, 2, 3, 4):
        with raises("TypeError", match="^" + re.escape(msg) + "$"):
            if path == "predict":
                core.linear_predict(*predict_args(np.zeros((40, 10)), np.zeros((1, 10)), arrays=arrays, n_threads=nt))
            else:
                X = np.zeros((10, 40)) if path == "primal" else np.zeros((40, 10))
                fit(core, "lr_fit", X, y[:X.shape[0]], primal=path == "primal", arrays=arrays, n_threads=nt,
                    epochs=5)


@pytest.mark.parametrize("order", ["reversed", "random"])
def test_rows_in_any_order_predict_as_sorted_rows_and_peers(core, order):
    rng = np.random.default_rng(3)
    X = sp.random(300, 60, density=0.3, format="csr", random_state=3, dtype=np.float32)
    indices, perm = X.indices.copy(), np.arange(X.nnz)
    for p in range(X.shape[0]):
        b, e = X.indptr[p], X.indptr[p + 1]
        perm[b:e] = perm[b:e][::-1] if order == "reversed" else rng.permutation(perm[b:e])
    indices = X.indices[perm].astype(np.uint32)
    indptr = X.indptr.astype(np.uint64)
    # Integer values and weights keep every sum exact: the bits of numpy's product, in any order.
    values = rng.integers(-8, 9, X.nnz).astype(np.float32)
    w = rng.integers(-5, 6, (1, 60)).astype(np.float64)
    want = sp.csr_matrix((values, X.indices, X.indptr), shape=X.shape).astype(np.float64) @ w[0]
    for nt in (1, 3):
        got = core.linear_predict(*predict_args(X, w, arrays=(indptr, indices, values[perm]), n_threads=nt))
        np.testing.assert_array_equal(got, want)
    # Real values against scikit-learn's logistic model on the same unsorted matrix.
    values = rng.standard_normal(X.nnz).astype(np.float32)
    M = sp.csr_matrix((values[perm], indices, indptr), shape=X.shape)
    assert not M.has_sorted_indices
    clf = LogisticRegression()
    clf.classes_, clf.coef_, clf.intercept_ = np.array([-1, 1]), rng.standard_normal((1, 60)), np.zeros(1)
    got = core.lr_predict_proba(*predict_args(X, clf.coef_, arrays=(indptr, indices, values[perm]), n_threads=2))
    np.testing.assert_allclose(got, clf.predict_proba(M.astype(np.float64))[:, 1], rtol=1e-13, atol=0)


# ---------------------------------------------------------------- values that are not finite

# A NaN or infinite value used to train a model of NaN weights, or (l1) one
# whose fit reported convergence; scikit-learn refuses such input too.
NOT_FINITE = [np.nan, np.inf, -np.inf]
FEATURE_MSG = re.compile(r"^The feature values must be finite numbers; row (\d+), column (\d+)"
                         r"(?: \(data\[(\d+)\]\))? is (nan|inf|-inf)\.$")
# (method, selector, use_primal, private_sgd): every objective on each of its paths
FITS_OF_EVERY_PATH = [
    ("linear_fit", "l2", True, 0), ("linear_fit", "l2", False, 0), ("linear_fit", "l1", True, 0),
    ("lr_fit", "l2", True, 0), ("lr_fit", "l2", False, 0), ("lr_fit", "l1", True, 0),
    ("svm_fit", "hinge", False, 0), ("svm_fit", "squared_hinge", False, 0),
    ("lr_fit", "l2", False, 1), ("linear_fit", "l2", False, 1), ("svm_fit", "hinge", False, 1),
]


def shown(v):
    return "nan" if np.isnan(v) else ("inf" if v > 0 else "-inf")


def first_nonfinite(X, primal):
    """(row, column, value, position in the CSR/CSC value array) of the first bad value in row-major order."""
    Xd = X.toarray() if sp.issparse(X) else X
    r, c = np.argwhere(~np.isfinite(Xd))[0]
    pos = None
    if sp.issparse(X):
        M = sp.csc_matrix(X) if primal else sp.csr_matrix(X)
        M.sort_indices()
        point, index = (c, r) if primal else (r, c)
        b, e = M.indptr[point], M.indptr[point + 1]
        pos = b + int(np.searchsorted(M.indices[b:e], index))
    return int(r), int(c), shown(Xd[r, c]), pos


def test_non_finite_features_refused_on_every_path_naming_the_first(core):
    # Random shapes, layouts, thread counts and faults; the row and column
    # named are the first in row-major order, computed here from the matrix.
    rng = np.random.default_rng(59)
    tried = wrong = 0
    for trial in range(160):
        method, selector, primal, private = FITS_OF_EVERY_PATH[trial % len(FITS_OF_EVERY_PATH)]
        # Every fifth case is large enough for the values to be read on several threads.
        n, d = (int(rng.integers(2000, 4000)), int(rng.integers(8, 20))) if trial % 5 == 0 else \
            (int(rng.integers(1, 60)), int(rng.integers(1, 9)))
        X = rng.standard_normal((n, d)).astype(np.float32)
        sparse = bool(rng.integers(0, 2))
        if sparse:
            X[rng.random((n, d)) < 0.6] = 0.0
        for _ in range(int(rng.integers(1, 4))):
            X[rng.integers(n), rng.integers(d)] = NOT_FINITE[rng.integers(3)]
        with pytest.raises(ValueError):
            check_array(X.astype(np.float64))
        y = np.where(rng.random(n) < 0.5, 1.0, -1.0).astype(np.float32)
        r, c, value, pos = first_nonfinite(sp.csr_matrix(X) if sparse else X, primal)
        try:
            fit(core, method, sp.csr_matrix(X) if sparse else X, y, selector=selector, primal=primal,
                private_sgd=private, epochs=5, n_threads=int(rng.choice([1, 2, 3, 0])), single_model=1)
            got = None
        except Exception as e:
            got = (type(e).__name__, str(e))
        tried += 1
        want = f"The feature values must be finite numbers; row {r}, column {c}" + \
            (f" (data[{pos}])" if sparse else "") + f" is {value}."
        if got != ("TypeError", want):
            wrong += 1
            print(method, selector, primal, private, n, d, sparse, got, want)
    assert (tried, wrong) == (160, 0)


def write_svmlight_text(path, rows):
    path.write_text("".join(f"{y} " + " ".join(f"{j}:{v}" for j, v in pairs) + "\n" for y, pairs in rows))
    return str(path)


def test_loaded_datasets_with_non_finite_values_refused_at_the_fit(core, raises, tmp_path):
    # The files load (the metrics read only their labels); the fits name the value.
    svm = write_svmlight_text(tmp_path / "a.svm", [(1, [(1, 0.5), (3, 2)]), (-1, [(2, 1), (3, "nan")]),
                                                   (1, [(1, "-inf")])])
    handle = core.load_from_svmlight_format(svm, 0, 1)
    X = np.zeros((3, 3), np.float32)
    y = np.array([1, -1, 1], np.float32)
    # The second fit and those after it take the first one's verdict.
    for method, selector in [("lr_fit", "l2"), ("svm_fit", "hinge"), ("linear_fit", "l2"), ("lr_fit", "l2")]:
        with raises("TypeError", match=r"^The feature values must be finite numbers; row 1, column 2 is nan\.$"):
            fit(core, method, X, y, selector=selector, handle=handle, is_sparse=1, single_model=1, epochs=5)
    assert core.accuracy(0, EMPTY_F32, handle, 0, y.astype(np.float64)) == 1.0
    # A dense file stored feature by feature, for the primal solvers.
    Xd = np.arange(12, dtype=np.float32).reshape(4, 3)
    Xd[3, 0], Xd[2, 2] = np.inf, np.nan
    path = tmp_path / "t.vorn"
    path.write_bytes(struct.pack("<IBII", 0, 1, 4, 3) + np.ones(4, "<f4").tobytes() + Xd.T.astype("<f4").tobytes())
    handle = core.load_from_dense_vorn_format(str(path), 0, 1)
    with raises("TypeError", match=r"^The feature values must be finite numbers; row 2, column 2 is nan\.$"):
        fit(core, "lr_fit", Xd, y[:1].repeat(4), primal=True, handle=handle, is_sparse=0, single_model=1)


@pytest.mark.parametrize("bad", NOT_FINITE)
@pytest.mark.parametrize("selector, primal, private, sparse", [
    ("l2", True, 0, False), ("l2", False, 0, True), ("l1", True, 0, True), ("l2", False, 1, False)])
def test_non_finite_regression_targets_refused(core, raises, tmp_path, bad, selector, primal, private, sparse):
    # As the trees refuse them; a target of inf or NaN gave a model of NaN
    # after the epoch limit.
    X = make_data(n=40, d=3, density=0.8 if sparse else None)
    y = np.random.default_rng(1).standard_normal(40).astype(np.float32)
    y[7], y[30] = bad, bad
    with pytest.raises(ValueError):
        Ridge().fit(dense(X), y)
    msg = rf"^The regression targets must be finite numbers; label 7 is {re.escape(shown(bad))}\.$"
    with raises("TypeError", match=msg):
        fit(core, "linear_fit", X, y, selector=selector, primal=primal, private_sgd=private, single_model=1)
    if sparse and not primal:
        Xd = dense(X)
        rows = [(shown(t) if not np.isfinite(t) else repr(float(t)), [(j + 1, repr(v)) for j, v in enumerate(r) if v])
                for t, r in zip(y, Xd)]
        handle = core.load_from_svmlight_format(write_svmlight_text(tmp_path / "t.svm", rows), 3, 1)
        with raises("TypeError", match=msg):
            fit(core, "linear_fit", X, y, handle=handle, is_sparse=1, single_model=1)


@pytest.mark.parametrize("method, selector, single_model", [("lr_fit", "l2", 1), ("svm_fit", "hinge", 1),
                                                            ("lr_fit", "l1", 0), ("linear_fit", "l2", 0)])
def test_nan_class_labels_refused_and_infinite_ones_read_by_their_sign(core, raises, method, selector,
                                                                       single_model):
    X = make_data(n=50, d=3)
    y = classes(X)
    primal = selector == "l1"
    bad = y.copy()
    bad[4] = np.nan
    with raises("TypeError", match=r"^The labels in the train dataset must not be NaN; label 4 is nan\.$"):
        fit(core, method, X, bad, selector=selector, primal=primal, single_model=single_model, epochs=5)
    if single_model:
        # A class label is read by its sign alone, so inf is the class of 1.
        signed = np.where(y > 0, np.inf, -np.inf).astype(np.float32)
        got = fit(core, method, X, signed, selector=selector, single_model=1, epochs=50)[0]
        np.testing.assert_array_equal(got, fit(core, method, X, y, selector=selector, single_model=1,
                                               epochs=50)[0])


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("method", PREDICT_METHODS)
def test_predictions_refuse_rows_with_non_finite_values(core, raises, sparse, method):
    # A class or probability would hide the value (a NaN row used to be class
    # -1), so every predict method refuses it as the fits do: first row, then
    # column, whatever the thread count; an infinity against a weight of 0 too.
    X = make_X(n=600, d=4, seed=2)
    X[401, 2], X[4, 0], X[4, 3] = np.nan, np.inf, -np.inf
    w = np.array([[0.5, -1.0, 2.0, 0.0]])
    Xs = sp.csr_matrix(X) if sparse else X
    where = r"row 4, column 0 \(data\[16\]\) is inf" if sparse else r"row 4, column 0 is inf"
    for nt in (1, 3):
        with raises("TypeError", match=rf"^The feature values must be finite numbers; {where}\.$"):
            getattr(core, method)(*predict_args(Xs, w, n_threads=nt))
    X[4] = 1.0
    X[401, 2] = 0.0
    X[7, 3] = np.nan  # weight 0: still NaN
    Xs = sp.csr_matrix(X) if sparse else X
    with raises("TypeError", match=r"row 7, column 3"):
        getattr(core, method)(*predict_args(Xs, w))
    # Finite values whose score overflows are scored as they are.
    big = np.full((2, 4), 3e38, np.float32)
    out = getattr(core, method)(*predict_args(big, np.array([[1e300, 1e300, 1e300, 1e300]])))
    assert out.shape == (2,) and not np.isnan(out).any()


def in_order_scores(X, W, add_bias, bias_val, sparse):
    """Scores as the kernels add them: products in the order of a row's
    entries (a sparse row reads its stored entries only), then the bias."""
    S = np.zeros((W.shape[0], X.shape[0]))
    for r, w in enumerate(W):
        s = np.zeros(X.shape[0])
        for k in range(X.shape[1]):
            p = X[:, k].astype(np.float64) * w[k]
            s = s + (np.where(X[:, k] != 0, p, 0.0) if sparse else p)
        if add_bias:
            s = s + w[-1] * bias_val
        S[r] = s
    return S


def exp_or_inf(x):
    """The C library's exp, as the kernels call it (inf past the double range)."""
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def expected_prediction(method, X, W, kind, add_bias, bias_val, sparse):
    """What a predict call gives against this oracle: ("refused", message
    pattern) or the output array."""
    with np.errstate(all="ignore"):
        S = in_order_scores(X, W, add_bias, bias_val, sparse)
    if not np.isfinite(S).all():
        bad = np.flatnonzero(~np.isfinite(W.ravel()))
        if bad.size:
            r, k = divmod(int(bad[0]), W.shape[1])
            who = f"model {r}, " if W.shape[0] > 1 else ""
            bias = r" \(the bias weight\)" if add_bias and k == W.shape[1] - 1 else ""
            return "refused", f"^The model weights must be finite numbers; {who}weight {k}{bias} is {shown(W[r, k])}\\.$"
        rows, cols = np.nonzero(~np.isfinite(X))
        if rows.size:
            return "refused", f"^The feature values must be finite numbers; row {rows[0]}, column {cols[0]} "
        nan = np.argwhere(np.isnan(S))
        if nan.size:
            r, i = nan[np.lexsort((nan[:, 1], nan[:, 0]))][0]
            who = f" of model {r}" if W.shape[0] > 1 else ""
            return "refused", f"^The score of row {i}{who} is NaN: its products pass the double range"
    raw = method in ("linear_predict", "svm_decision_function")
    proba = method == "lr_predict_proba" or (kind == "per-class" and not raw)
    if raw:
        out = S
    elif proba:
        out = np.array([[1.0 / (1.0 + exp_or_inf(-s)) for s in row] for row in S]).reshape(S.shape)
    else:
        out = np.where(S > 0, 1.0, -1.0)
    return out if W.shape[0] > 1 else out[0]


def test_predictions_against_an_in_order_oracle_refuse_what_would_hide(core, raises):
    # Random shapes, one model or one per class or a regression model, dense
    # or sparse, with a bias or not; now and then a weight or a value that is
    # not finite, or weights whose products pass the double range (NaN when
    # infinities of both signs meet, else an infinite score, returned as it
    # is). Every call must refuse what the oracle says hides a value (by
    # name) and give the oracle's output bit for bit otherwise.
    rng = np.random.default_rng(65)
    seen = {"output": 0, "weight": 0, "feature": 0, "score": 0, "infinite": 0}
    for case in range(600):
        method = PREDICT_METHODS[case % len(PREDICT_METHODS)]
        n, d = int(rng.integers(0, 40)), int(rng.integers(1, 7))
        kind = str(rng.choice(["one", "per-class", "regression"]))
        rows = int(rng.integers(3, 5)) if kind == "per-class" else 1
        add_bias, bias_val = int(rng.integers(0, 2)), float(rng.choice([1.0, 0.5, 3.0]))
        sparse = bool(rng.random() < 0.4)
        X = rng.standard_normal((n, d)).astype(np.float32)
        if sparse:
            X[rng.random((n, d)) < 0.5] = 0.0
        W = rng.standard_normal((rows, d + add_bias))
        trouble = int(rng.integers(0, 6))
        if trouble == 1:
            W[rng.integers(rows), rng.integers(d + add_bias)] = rng.choice([np.nan, np.inf, -np.inf])
        elif trouble == 2 and n:
            X[rng.integers(n), rng.integers(d)] = rng.choice([np.nan, np.inf, -np.inf])
        elif trouble == 3 and n:
            X[:, :] = np.where(X != 0, np.float32(3e38), X)
            W = W * 1e300
        elif trouble == 4:
            W = np.abs(W) * 1e300
            X = np.abs(X) * np.float32(1e30)
        Xs = sp.csr_matrix(X) if sparse else X
        args = predict_args(Xs, W, num_classes=rows if kind == "per-class" else 2,
                            single_model=1 if kind == "regression" else 0, add_bias=add_bias, bias_val=bias_val,
                            n_threads=int(rng.integers(1, 4)))
        want = expected_prediction(method, X, W, kind, add_bias, bias_val, sparse)
        if isinstance(want, tuple):
            key = "weight" if "weight" in want[1] else "feature" if "feature" in want[1] else "score"
            seen[key] += 1
            with raises("Error" if key == "score" else "TypeError", match=want[1]):
                getattr(core, method)(*args)
        else:
            got = getattr(core, method)(*args)
            seen["infinite" if not np.isfinite(want).all() else "output"] += 1
            assert got.shape == want.shape and got.tobytes() == want.astype(np.float64).tobytes(), (case, method)
    assert min(seen.values()) >= 10, seen
