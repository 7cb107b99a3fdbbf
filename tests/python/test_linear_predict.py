"""linear_predict, svm_decision_function, svm_predict, lr_predict and
lr_predict_proba against numpy, and their argument checks."""
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import dump_svmlight_file

EMPTY_U32 = np.zeros(0, dtype=np.uint32)
EMPTY_U64 = np.zeros(0, dtype=np.uint64)
EMPTY_F32 = np.zeros(0, dtype=np.float32)


def make_X(n=40, d=7, sparse=False, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(np.float32)
    if sparse:
        X[rng.random((n, d)) > 0.5] = 0.0
        return sp.csr_matrix(X)
    return X


def predict_args(X, model, *, model_len=None, num_classes=2, single_model=0, n_threads=1, add_bias=0, bias_val=1.0,
                 handle=b"", is_sparse=0, num_ex=None, num_ft=None, arrays=None):
    n, d = X.shape
    if arrays is not None:
        indptr, indices, data = arrays
    elif handle:
        indptr, indices, data = EMPTY_U64, EMPTY_U32, EMPTY_F32
    elif sp.issparse(X):
        indptr, indices, data = X.indptr.astype(np.uint64), X.indices.astype(np.uint32), X.data.astype(np.float32)
    else:
        indptr, indices, data = EMPTY_U64, EMPTY_U32, np.ascontiguousarray(X, dtype=np.float32).ravel()
    if model_len is None:
        model_len = d + (1 if add_bias else 0)
    return (n if num_ex is None else num_ex, d if num_ft is None else num_ft, indptr, indices, data, model, handle,
            is_sparse, model_len, num_classes, single_model, n_threads, add_bias, bias_val)


def scores(X, model, add_bias, bias_val):
    """numpy reference: one row of scores per model row."""
    Xd = (X.toarray() if sp.issparse(X) else X).astype(np.float64)
    W = np.atleast_2d(model)
    d = Xd.shape[1]
    s = Xd @ W[:, :d].T
    if add_bias:
        s = s + W[:, d] * bias_val
    return s.T


METHOD_KIND = {
    "linear_predict": "raw",
    "svm_decision_function": "raw",
    "svm_predict": "labels",
    "lr_predict": "labels",
    "lr_predict_proba": "proba",
}


def expected(kind, s):
    if kind == "raw":
        return s
    if kind == "labels":
        return np.where(s > 0.0, 1.0, -1.0)
    return 1.0 / (1.0 + np.exp(-s))


@pytest.mark.parametrize("method", list(METHOD_KIND))
@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("add_bias, bias_val", [(0, 1.0), (1, 2.5)])
def test_binary_predictions_match_numpy(core, method, sparse, add_bias, bias_val):
    X = make_X(sparse=sparse)
    rng = np.random.default_rng(1)
    model = rng.standard_normal((1, X.shape[1] + add_bias))
    out = getattr(core, method)(*predict_args(X, model, add_bias=add_bias, bias_val=bias_val, n_threads=3))
    assert out.shape == (X.shape[0],) and out.dtype == np.float64
    assert out.flags.c_contiguous and out.flags.owndata and out.flags.writeable
    np.testing.assert_allclose(out, expected(METHOD_KIND[method], scores(X, model, add_bias, bias_val)[0]),
                               rtol=1e-12, atol=1e-12)


# (method, num_classes, single_model) -> (number of rows, kind actually computed)
ROWS = [
    ("lr_predict", 2, 0, 1, "labels"),
    ("lr_predict", 3, 0, 3, "proba"),       # class labels of several classes become probabilities
    ("svm_predict", 3, 0, 3, "proba"),
    ("lr_predict_proba", 2, 0, 1, "proba"),
    ("linear_predict", 5, 1, 1, "raw"),
    ("linear_predict", 2, 2, 2, "raw"),
    ("svm_decision_function", 4, 0, 4, "raw"),
    ("lr_predict", 3, 1, 1, "proba"),       # one row, but more than two classes
    ("svm_predict", 1, 0, 1, "labels"),
    ("linear_predict", -1, 1, 1, "raw"),    # one row: num_classes only decides the kind
    ("lr_predict", 2**40, 1, 1, "proba"),
]


@pytest.mark.parametrize("method, num_classes, single_model, rows, kind", ROWS)
@pytest.mark.parametrize("sparse", [False, True])
def test_model_rows_and_kinds(core, method, num_classes, single_model, rows, kind, sparse):
    X = make_X(sparse=sparse)
    rng = np.random.default_rng(2)
    model = rng.standard_normal((max(rows, 1), X.shape[1]))
    out = getattr(core, method)(*predict_args(X, model, num_classes=num_classes, single_model=single_model,
                                              n_threads=0))
    want = expected(kind, scores(X, model[:rows], 0, 1.0))
    if rows == 1:
        assert out.shape == (X.shape[0],)
        np.testing.assert_allclose(out, want[0], rtol=1e-12, atol=1e-12)
    else:
        assert out.shape == (rows, X.shape[0])
        np.testing.assert_allclose(out, want, rtol=1e-12, atol=1e-12)


def test_zero_score_is_negative_and_zero_model_is_half(core):
    X = make_X()
    zero = np.zeros((1, X.shape[1]))
    assert np.all(core.lr_predict(*predict_args(X, zero)) == -1.0)
    assert np.all(core.lr_predict_proba(*predict_args(X, zero)) == 0.5)


def test_loaded_dataset_by_handle(core, tmp_path):
    X = make_X(sparse=True)
    y = np.where(np.arange(X.shape[0]) % 2 == 0, 1.0, -1.0)
    path = str(tmp_path / "p.svm")
    dump_svmlight_file(X, y, path, zero_based=False)
    handle = core.load_from_svmlight_format(path, X.shape[1], 1)
    model = np.random.default_rng(3).standard_normal((3, X.shape[1] + 1))
    by_handle = core.svm_decision_function(*predict_args(X, model, handle=handle, is_sparse=1, num_classes=3,
                                                         add_bias=1, bias_val=0.5))
    by_arrays = core.svm_decision_function(*predict_args(X, model, num_classes=3, add_bias=1, bias_val=0.5))
    np.testing.assert_array_equal(by_handle, by_arrays)


def test_fit_then_predict(core):
    """The model array of a fit feeds the predict methods as it is."""
    from test_linear_fit import classes, fit

    X = make_X(n=120, d=5)
    y = np.resize(np.array([0.0, 1.0, 2.0], np.float32), 120)
    models, *_ = fit(core, "lr_fit", X, y, primal=True, lam=1.0, add_bias=1, bias_val=1.0)
    proba = core.lr_predict_proba(*predict_args(X, models, num_classes=3, add_bias=1))
    np.testing.assert_allclose(proba, expected("proba", scores(X, models, 1, 1.0)), rtol=1e-12)
    yb = classes(X)
    m2, *_ = fit(core, "svm_fit", X, yb, lam=1.0, add_bias=1)
    labels = core.svm_predict(*predict_args(X, m2, add_bias=1))
    assert np.mean(labels == yb) > 0.8


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("make_model, pattern", [
    (lambda d: np.zeros((1, d), dtype=np.float32), "The elements of model have the wrong type. Expected type: float64."),
    (lambda d: np.zeros((1, 2 * d))[:, ::2], "C-contiguous"),
    (lambda d: np.zeros((1, d), dtype=">f8"), "native byte order"),
    (lambda d: np.zeros(d - 1), "at least 7 values"),
    (lambda d: np.zeros(0), "at least 7 values"),
])
def test_model_array_checked(core, raises, make_model, pattern):
    X = make_X()
    with raises("TypeError", match=pattern):
        core.linear_predict(*predict_args(X, make_model(X.shape[1])))


def test_model_rows_counted_in_64_bits(core, raises):
    X = make_X(n=3, d=2)
    # 2^32 - 1 classes of 2^32 - 1 values would wrap in 32 bits.
    with raises("TypeError", match="at least"):
        core.linear_predict(*predict_args(X, np.zeros(4), model_len=2**32 - 1, num_classes=2**32 - 1))


@pytest.mark.parametrize("change, kind, pattern", [
    (dict(add_bias=0, model_len=8), "Error", "^Number of features in the data is not aligned with the model "
                                             r"dimensions\.$"),
    (dict(num_classes=0), "TypeError", "num_classes"),
    (dict(num_classes=-1, single_model=2), "TypeError", "num_classes"),
    (dict(n_threads=-2), "TypeError", r"^n_threads must be between 0 and 1024\.$"),
    (dict(model_len=-1), "TypeError", "model_len"),
    (dict(num_ex=41), "TypeError", None),
    (dict(num_ft=-1), "TypeError", None),
    (dict(handle=b"1234"), "TypeError", "Invalid dataset handle."),
    (dict(handle=b"\x00" * 8), "TypeError", "Invalid dataset handle."),
])
def test_argument_refusals(core, raises, change, kind, pattern):
    X = make_X()
    model = np.zeros((1, 8))
    change.setdefault("model_len", 7)
    with raises(kind, match=pattern):
        core.linear_predict(*predict_args(X, model, **change))


@pytest.mark.parametrize("mutate", ["short_data", "indices_out_of_range", "short_indptr", "indptr_int64",
                                    "data_float64"])
def test_malformed_data_refused(core, raises, mutate):
    X = make_X(sparse=True)
    indptr, indices, data = X.indptr.astype(np.uint64), X.indices.astype(np.uint32), X.data.astype(np.float32)
    if mutate == "short_data":
        data = data[:-1]
    elif mutate == "indices_out_of_range":
        indices = indices.copy()
        indices[0] = 1000
    elif mutate == "short_indptr":
        indptr = indptr[:-1]
    elif mutate == "indptr_int64":
        indptr = indptr.astype(np.int64)
    else:
        data = data.astype(np.float64)
    with raises("TypeError"):
        core.lr_predict(*predict_args(X, np.zeros((1, 7)), arrays=(indptr, indices, data)))


def test_dense_data_shorter_than_shape_refused(core, raises):
    X = make_X()
    data = np.ascontiguousarray(X).ravel()[:-3]
    with raises("TypeError"):
        core.lr_predict(*predict_args(X, np.zeros((1, 7)), arrays=(EMPTY_U64, EMPTY_U32, data)))


def test_transposed_loaded_dataset_refused(core, raises, tmp_path):
    import struct

    X = make_X(n=6, d=3)
    body = struct.pack("<IBII", 0, 1, 6, 3) + np.zeros(6, "<f4").tobytes() + np.ascontiguousarray(X.T, "<f4").tobytes()
    path = tmp_path / "t.vorn"
    path.write_bytes(body)
    handle = core.load_from_dense_vorn_format(str(path), 0, 1)
    with raises("Error", match="^Cannot perform inference on transposed data.$"):
        core.linear_predict(*predict_args(X, np.zeros(3), handle=handle, is_sparse=0))
    with raises("TypeError"):  # the flag says sparse, the dataset is dense
        core.linear_predict(*predict_args(X, np.zeros(3), handle=handle, is_sparse=1))
