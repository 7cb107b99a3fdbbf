"""Loading svmlight text files and vorn binary files."""
import os
import re
import struct

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import dump_svmlight_file, load_svmlight_file

from test_linear_fit import fit
from test_linear_predict import predict_args

VORN_LOADERS = [
    "load_from_dense_vorn_format",
    "load_from_sparse_vorn_format",
    "load_from_l2sparse_vorn_format",
]
ALL_LOADERS = VORN_LOADERS + ["load_svmlight_file", "load_from_svmlight_format"]

# ---------------------------------------------------------------- helpers


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def vorn_header(kind, transpose, num_ex, num_ft):
    return struct.pack("<IBII", kind, 1 if transpose else 0, num_ex, num_ft)


def dense_vorn(labels, values, transpose=False):
    """values: examples x features; stored feature by feature when transposed."""
    values = np.asarray(values, dtype=np.float32)
    num_ex, num_ft = values.shape
    body = values.T if transpose else values
    return (vorn_header(0, transpose, num_ex, num_ft) + np.asarray(labels, "<f4").tobytes()
            + np.ascontiguousarray(body, dtype="<f4").tobytes())


def sparse_vorn(labels, matrix, transpose=False, l2=False):
    """matrix: scipy matrix of examples x features; points are columns when transposed."""
    num_ex, num_ft = matrix.shape
    m = sp.csc_matrix(matrix) if transpose else sp.csr_matrix(matrix)
    m.sort_indices()
    counts = np.diff(m.indptr).astype("<u4")
    out = (vorn_header(2 if l2 else 1, transpose, num_ex, num_ft) + counts.tobytes()
           + np.asarray(labels, "<f4").tobytes() + m.indices.astype("<u4").tobytes())
    if not l2:
        out += m.data.astype("<f4").tobytes()
    return out


def exact_labels_check(core, handle, labels):
    """The labels behind a handle equal `labels` exactly (accuracy compares exactly)."""
    labels = np.asarray(labels, dtype=np.float32).astype(np.float64)
    empty = np.zeros(0, dtype=np.float32)
    return core.accuracy(0, empty, handle, 0, labels) == 1.0


# A 2 x 3 example: labels {1, -1}, six values.
EX_LABELS = [1.0, -1.0]
EX_VALUES = [[1.0, 0.0, 2.0], [0.0, 3.0, 4.0]]


def vorn_example(kind, transpose):
    if kind == 0:
        return dense_vorn(EX_LABELS, EX_VALUES, transpose)
    return sparse_vorn(EX_LABELS, sp.csr_matrix(np.array(EX_VALUES)), transpose, l2=(kind == 2))


# ---------------------------------------------------------------- svmlight vs scikit-learn


def random_svmlight_files(tmp_path):
    rng = np.random.default_rng(7)
    files = []
    # Written by scikit-learn: rows without entries, regression and class labels.
    for i, (n, d, density) in enumerate([(9, 6, 0.4), (6, 12, 0.15), (12, 3, 0.7)]):
        X = sp.random(n, d, density=density, format="csr", random_state=i, dtype=np.float64)
        X.data = np.round(X.data * 20 - 10, 3)
        y = rng.integers(-1, 3, size=n).astype(np.float64) if i != 1 else rng.normal(size=n).round(4)
        path = tmp_path / f"sk{i}.svm"
        dump_svmlight_file(X, y, str(path), zero_based=False)
        files.append(str(path))
    # Written by hand: empty lines, a label-only line, '+' signs, exponents,
    # several spaces, tabs, CRLF and a last line without newline.
    text = ("+1 3:0.5   7:2e0\n"
            "\n"
            "-1 1:1\t2:-0.125\n"
            "2\n"
            "0 2:-3.25 5:1e-3\r\n"
            "\n"
            "-7.5e-1 6:+4\n"
            "3 1:1 2:2 3:3 4:4 5:5 6:6 7:7")
    files.append(write_bytes(tmp_path / "hand.svm", text.encode()))
    return files


def sklearn_arrays(path):
    X, y = load_svmlight_file(path, zero_based=False)
    return X, y


def test_svmlight_matches_sklearn_for_every_chunk_count(core, tmp_path):
    for path in random_svmlight_files(tmp_path):
        X, y = sklearn_arrays(path)
        num_ex = X.shape[0]
        for chunks in range(1, num_ex + 1):
            shape, val, ind, start, labs = core.load_svmlight_file(path, 0, chunks)
            assert shape.dtype == np.uint32 and list(shape) == [num_ex, X.shape[1]]
            assert val.dtype == np.float32 and ind.dtype == np.uint32
            assert start.dtype == np.uint64 and labs.dtype == np.float32
            np.testing.assert_array_equal(start, X.indptr)
            np.testing.assert_array_equal(ind, X.indices)
            np.testing.assert_array_equal(val, X.data.astype(np.float32))
            np.testing.assert_array_equal(labs, y.astype(np.float32))
            handle = core.load_from_svmlight_format(path, 0, chunks)
            assert exact_labels_check(core, handle, y)


def test_svmlight_result_arrays_are_owned_and_writeable(core, tmp_path):
    path = write_bytes(tmp_path / "a.svm", b"1 3:0.5 7:2\n-1 1:1\n")
    for arr in core.load_svmlight_file(path, 0, 1):
        assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.owndata
        arr[...] = 0  # memory of its own


# ---------------------------------------------------------------- the svmlight examples

TWO_LINES = b"1 3:0.5 7:2\n-1 1:1\n"  # 19 bytes


@pytest.mark.parametrize("num_ft, chunks, expect_ft", [
    (0, 1, 7), (10, 1, 10), (0, 2, 7), (3, 2, 7), (0, 19, 7), (0, 50, 7), (0, 10**12, 7)])
def test_svmlight_example_two_lines(core, tmp_path, num_ft, chunks, expect_ft):
    path = write_bytes(tmp_path / "a.svm", TWO_LINES)
    shape, val, ind, start, labs = core.load_svmlight_file(path, num_ft, chunks)
    assert list(shape) == [2, expect_ft]
    assert list(start) == [0, 2, 3]
    assert list(ind) == [2, 6, 0]
    assert list(val) == [0.5, 2.0, 1.0]
    assert list(labs) == [1.0, -1.0]


@pytest.mark.parametrize("chunks", [1, 2, 3, 4, 8, 9, 100])
def test_svmlight_example_label_only_line(core, tmp_path, chunks):
    path = write_bytes(tmp_path / "b.svm", b"1 1:1\n1\n")  # 8 bytes; second line starts at 6
    shape, val, ind, start, labs = core.load_svmlight_file(path, 0, chunks)
    assert list(shape) == [2, 1]
    assert list(start) == [0, 1, 1]
    assert list(labs) == [1.0, 1.0]


def test_svmlight_empty_file(core, tmp_path):
    path = write_bytes(tmp_path / "empty.svm", b"\n\n")
    shape, val, ind, start, labs = core.load_svmlight_file(path, 4, 3)
    assert list(shape) == [0, 4] and list(start) == [0] and val.size == ind.size == labs.size == 0
    # Its handle predicts nothing and fits nothing: a model of zeros was returned as a fit.
    handle = core.load_from_svmlight_format(path, 4, 3)
    X = sp.csr_matrix((0, 4), dtype=np.float32)
    assert core.linear_predict(*predict_args(X, np.ones((1, 4)), handle=handle, is_sparse=1)).shape == (0,)
    for method in ("lr_fit", "svm_fit", "linear_fit"):
        for primal, private in ((0, 0), (1, 0), (0, 1)):
            # One model on the labels as they are (classes are refused by their labels, as before).
            assert fit_outcome(core, X, np.zeros(0, np.float32), primal, handle=handle, is_sparse=1,
                               private_sgd=private, method=method) == (
                "TypeError: The dataset of the handle holds no examples: a fit needs at least one.")


MALFORMED_LINES = [
    ("abc 1:2", "label"),
    ("1x 1:2", "label"),
    ("1 0:3", "feature index"),
    ("1 -2:3", "feature index"),
    ("1 4294967296:1", "feature index"),
    ("1 99999999999999999999999:1", "feature index"),
    ("1 2a:1", "feature index"),
    ("1 :1", "feature index"),
    ("1 3", "pair index:value"),
    ("1 3:0.5 junk", "pair index:value"),
    ("1 3:abc", "feature value"),
    ("1 3:4x", "feature value"),
    ("1 3:", "feature value"),
    ("1 3:+-4", "feature value"),
    ("1 qid:3 1:2", r"qid: pairs \(query ids\) are not read"),
    ("1 1:#2", "feature value"),
    ("1 3:1\x002:1", "feature value"),
]


@pytest.mark.parametrize("line, what", MALFORMED_LINES)
@pytest.mark.parametrize("method", ["load_svmlight_file", "load_from_svmlight_format"])
def test_svmlight_malformed_line_names_its_number(core, raises, tmp_path, line, what, method):
    text = "1 1:1\n\n-1 2:2\n" + line + "\n1 1:1\n"  # the bad line is line 4
    path = write_bytes(tmp_path / "bad.svm", text.encode("latin-1"))
    for chunks in (1, 2, 5):
        with raises("Error", match=r"Malformed svmlight file, line 4: .*" + what):
            getattr(core, method)(path, 0, chunks)


# '#' starts a comment that runs to the end of the line; lines of comments or
# blanks only hold no example. Read as scikit-learn reads them (it writes
# such header lines itself), with every chunk count.
COMMENTED_FILES = [
    b"# written by hand\n1 1:2\n",
    b"1 1:2 # trailing\n-1 2:3\n",
    b"1 1:2#glued\n-1 2:3#x:9 4:4\n",
    b"1#no pairs 1:2\n-1 # none either\n1 2:1\n",
    b"   \n\t\n1 1:2   \n  # indented\n",
    b"#\n# two\r\n1 1:2\r\n-1 2:5 # x \r\n#",
]


def assert_reads_as_sklearn(core, path):
    X, y = sklearn_arrays(path)
    for chunks in range(1, os.path.getsize(path) + 2):
        shape, val, ind, start, labs = core.load_svmlight_file(path, 0, chunks)
        assert list(shape) == [X.shape[0], X.shape[1]]
        np.testing.assert_array_equal(start, X.indptr)
        np.testing.assert_array_equal(ind, X.indices)
        np.testing.assert_array_equal(val, X.data.astype(np.float32))
        np.testing.assert_array_equal(labs, y.astype(np.float32))
        assert exact_labels_check(core, core.load_from_svmlight_format(path, 0, chunks), y)


@pytest.mark.parametrize("text", COMMENTED_FILES)
def test_svmlight_comments_and_blank_lines_read_as_sklearn(core, tmp_path, text):
    assert_reads_as_sklearn(core, write_bytes(tmp_path / "c.svm", text))


def test_svmlight_random_comments_read_as_sklearn(core, tmp_path):
    # Random rows with comment lines, trailing comments, blank lines and
    # spaces or tabs around them, and a header written by scikit-learn itself.
    rng = np.random.default_rng(5)
    for trial in range(25):
        n, d = int(rng.integers(1, 12)), int(rng.integers(1, 8))
        X = sp.random(n, d, density=0.5, format="csr", random_state=trial, dtype=np.float64)
        X.data = np.round(X.data * 8 - 4, 2)
        y = rng.integers(-1, 2, n).astype(np.float64)
        path = str(tmp_path / f"r{trial}.svm")
        dump_svmlight_file(X, y, path, zero_based=False, comment=f"trial {trial}\nsecond line")
        lines = []
        for line in open(path).read().splitlines():
            pick = rng.integers(0, 5)
            if pick == 0:
                lines.append(str(rng.choice(["", " ", "\t", "#", "# note 1:2", "  # x"])))
            if pick == 1 and not line.startswith("#"):
                line += str(rng.choice([" # tail", "#tail 3:4", "\t#", " #"]))
            lines.append(line + str(rng.choice(["", " ", "\t"])))
        write_bytes(path, "\n".join(lines).encode() + (b"\n" if trial % 2 else b""))
        assert_reads_as_sklearn(core, path)


def test_svmlight_bad_last_line_without_newline(core, raises, tmp_path):
    path = write_bytes(tmp_path / "bad.svm", b"1 1:1\n1 1:")
    with raises("Error", match="line 2"):
        core.load_svmlight_file(path, 0, 1)


# A feature index twice in one line: scikit-learn's loader refuses it, and so
# do ours (they used to keep both entries, which the linear fits and their
# predictions then read differently). Line 4 repeats index 4 out of order.
@pytest.mark.parametrize("method", ["load_svmlight_file", "load_from_svmlight_format"])
@pytest.mark.parametrize("text, line, index", [
    ("1 1:0.5 3:1\n-1 2:1 2:3\n", 2, 2),
    ("1 1:1\n\n-1 2:2\n1 4:1 2:2 4:5\n1 1:1\n", 4, 4),
])
def test_svmlight_repeated_index_refused_like_sklearn(core, raises, tmp_path, method, text, line, index):
    path = write_bytes(tmp_path / "dup.svm", text.encode())
    with pytest.raises(ValueError, match="sorted and unique"):
        load_svmlight_file(path)
    for chunks in (1, 2, 5):
        with raises("Error", match=rf"^Malformed svmlight file, line {line}: the feature index {index} appears "
                                   r"more than once; sum the duplicate entries into one\.$"):
            getattr(core, method)(path, 0, chunks)


def test_svmlight_unique_indices_out_of_order_are_read(core, tmp_path):
    # scikit-learn's loader refuses these as well; ours keeps reading them as
    # written (every method sums a point's entries in any order).
    path = write_bytes(tmp_path / "order.svm", b"1 3:1 1:2\n-1 2:4\n")
    num, val, ind, start, labs = core.load_svmlight_file(path, 0, 1)
    assert num.tolist() == [2, 3] and ind.tolist() == [2, 0, 1] and val.tolist() == [1.0, 2.0, 4.0]
    assert start.tolist() == [0, 2, 3] and labs.tolist() == [1.0, -1.0]


@pytest.mark.parametrize("num_ft", [-1, 2**32])
def test_svmlight_feature_count_out_of_range(core, raises, tmp_path, num_ft):
    path = write_bytes(tmp_path / "a.svm", TWO_LINES)
    with raises("Error", match="number of features"):
        core.load_svmlight_file(path, num_ft, 1)


# ---------------------------------------------------------------- arguments shared by every loader


@pytest.mark.parametrize("method", ALL_LOADERS)
@pytest.mark.parametrize("chunks", [0, -1, -(2**62)])
def test_chunk_count_below_one_refused_before_opening(core, raises, tmp_path, method, chunks):
    with raises("Error", match="The number of chunks must be at least 1."):
        getattr(core, method)(str(tmp_path / "missing"), 0, chunks)


@pytest.mark.parametrize("method", ALL_LOADERS)
def test_missing_file_and_directory(core, raises, tmp_path, method):
    # The message names the path and the system's reason.
    unreadable = tmp_path / "unreadable"
    unreadable.write_bytes(b"")
    unreadable.chmod(0)
    cases = [(tmp_path / "missing", "No such file or directory"), (tmp_path, "it is a directory"),
             (tmp_path / "missing" / "x", "No such file or directory"), (tmp_path / "caf\xe9 \"q\"", None)]
    if os.geteuid() != 0:
        cases.append((unreadable, "Permission denied"))
    for path, why in cases:
        why = why or "No such file or directory"
        with raises("Error", match="^" + re.escape(f'Could not open file "{path}": {why}.') + "$"):
            getattr(core, method)(str(path), 0, 1)


@pytest.mark.parametrize("method", ALL_LOADERS)
def test_parser_errors_pass_through(core, method):
    with pytest.raises(TypeError):
        getattr(core, method)(b"path", 0, 1)
    with pytest.raises(TypeError):
        getattr(core, method)("path", 0)


# ---------------------------------------------------------------- vorn files


@pytest.mark.parametrize("kind, method", list(enumerate(VORN_LOADERS)))
@pytest.mark.parametrize("transpose, max_chunks", [(False, 2), (True, 3)])
def test_vorn_examples(core, raises, tmp_path, kind, method, transpose, max_chunks):
    path = write_bytes(tmp_path / "ex.vorn", vorn_example(kind, transpose))
    load = getattr(core, method)
    handles = set()
    for chunks in range(1, max_chunks + 1):
        handle = load(path, 0, chunks)
        assert isinstance(handle, bytes) and len(handle) == 8
        handles.add(handle)
        if transpose:
            with raises("Error", match="Cannot perform inference on transposed data."):
                core.mean_squared_error(0, np.zeros(0, np.float32), handle, 0, np.zeros(2))
        else:
            assert exact_labels_check(core, handle, EX_LABELS)
    assert len(handles) == max_chunks  # every load is a dataset of its own


def fit_outcome(core, X, y, primal, method="linear_fit", **kw):
    """A fit (by default ridge on regression targets, so any labels train), or its refusal."""
    try:
        models = fit(core, method, X, y, primal=primal, single_model=1, lam=0.5, epochs=50, **kw)[0]
        return models.tobytes()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)


@pytest.mark.parametrize("kind, method", list(enumerate(VORN_LOADERS)))
def test_vorn_any_chunk_count_reads_one_dataset(core, tmp_path, kind, method):
    # Chunks only cut the reading, all into one dataset, so a count above the
    # points reads what one chunk reads (as the svmlight loaders do), and a
    # file of no points loads as an empty dataset. Downstream every load
    # behaves as the data given in arrays: fits (primal on transposed files),
    # predictions and labels.
    rng = np.random.default_rng(kind)
    load = getattr(core, method)
    for n, d, transpose in [(0, 2, False), (0, 2, True), (1, 3, False), (3, 2, False), (2, 3, True), (4, 1, True)]:
        X = rng.standard_normal((n, d)).astype(np.float32)
        if kind:
            X[rng.random((n, d)) < 0.4] = 0.0
        if kind == 2:
            X[X != 0] = 1.0
        y = rng.standard_normal(n).astype(np.float32)
        path = write_bytes(tmp_path / "f.vorn", dense_vorn(y, X, transpose) if kind == 0 else
                           sparse_vorn(y, sp.csr_matrix(X), transpose, l2=(kind == 2)))
        num_pt = d if transpose else n
        Xa = sp.csr_matrix(X) if kind == 1 else X
        want = fit_outcome(core, Xa, y, transpose) if kind != 2 else None
        for chunks in sorted({1, 2, num_pt, num_pt + 1, num_pt + 5, 2**32 - 1} - {0}):
            handle = load(path, 0, chunks)
            if not transpose:
                assert n == 0 or exact_labels_check(core, handle, y), (n, d, chunks)
            if kind == 2:
                continue
            got = fit_outcome(core, Xa, y, transpose, handle=handle, is_sparse=kind, num_ex=n, num_ft=d)
            if n == 0:  # arrays: "The labels array is empty"
                assert want.startswith("TypeError") and got == (
                    "TypeError: The dataset of the handle holds no examples: a fit needs at least one.")
            else:
                assert got == want, (n, d, transpose, chunks, got, want)
            if not transpose:
                w = rng.standard_normal((1, d))
                by_handle = core.linear_predict(*predict_args(X, w, handle=handle, is_sparse=kind, single_model=1))
                by_arrays = core.linear_predict(*predict_args(Xa, w, single_model=1))
                assert by_handle.tobytes() == by_arrays.tobytes() and by_handle.shape == (n,)


KIND_MESSAGES = {
    ("load_from_dense_vorn_format", 1): "File is in a sparse vorn format; please use glm::SparseVornLoader or glm::L2SparseVornLoader",
    ("load_from_dense_vorn_format", 2): "File is in a sparse vorn format; please use glm::SparseVornLoader or glm::L2SparseVornLoader",
    ("load_from_sparse_vorn_format", 0): "File is in dense vorn format; please use glm::DenseVornLoader.",
    ("load_from_sparse_vorn_format", 2): "File is in sparse vorn format with implicit values; please use glm::L2SparseVornLoader.",
    ("load_from_l2sparse_vorn_format", 0): "File is in dense vorn format; please use glm::DenseVornLoader.",
    ("load_from_l2sparse_vorn_format", 1): "File is in sparse vorn format without implicit values; please use glm::SparseVornLoader.",
}


@pytest.mark.parametrize("method, kind", sorted(KIND_MESSAGES))
def test_vorn_kind_mismatch(core, tmp_path, method, kind):
    path = write_bytes(tmp_path / "k.vorn", vorn_example(kind, False))
    with pytest.raises(Exception) as info:
        getattr(core, method)(path, 0, 1)
    assert type(info.value).__name__ == "Error" and str(info.value) == KIND_MESSAGES[(method, kind)]


@pytest.mark.parametrize("method", VORN_LOADERS)
@pytest.mark.parametrize("kind", [3, 7, 2**32 - 1])
def test_vorn_unknown_kind(core, raises, tmp_path, method, kind):
    path = write_bytes(tmp_path / "k.vorn", struct.pack("<I", kind) + vorn_example(0, False)[4:])
    with raises("Error", match=r"^Unrecognized data format\.$"):
        getattr(core, method)(path, 0, 1)


def _replace_u32(data, offset, value):
    return data[:offset] + struct.pack("<I", value) + data[offset + 4:]


def corrupted_vorn_files():
    """(id, kind, bytes, message pattern) of files that must be refused."""
    cases = []
    for kind in (0, 1, 2):
        for transpose in (False, True):
            good = vorn_example(kind, transpose)
            tag = f"k{kind}{'t' if transpose else ''}"
            cases += [
                (tag + "-empty", kind, b"", "does not match its header"),
                (tag + "-kind-only", kind, good[:4], "does not match its header"),
                (tag + "-cut-header", kind, good[:12], "does not match its header"),
                (tag + "-header-only", kind, good[:13], "does not match its header"),
                (tag + "-short-by-1", kind, good[:-1], "does not match its header"),
                (tag + "-short-by-4", kind, good[:-4], "does not match its header"),
                (tag + "-long-by-1", kind, good + b"\0", "does not match its header"),
                (tag + "-long-by-4", kind, good + b"\0" * 4, "does not match its header"),
                # Huge counts in a tiny file must be refused before allocating.
                (tag + "-huge-ex", kind, _replace_u32(good, 5, 2**32 - 1), "does not match its header"),
                (tag + "-huge-both", kind, _replace_u32(_replace_u32(good, 5, 2**32 - 1), 9, 2**32 - 1),
                 "does not match its header"),
            ]
            if kind == 0 or transpose:
                # num_ft counts points or dense values here (untransposed sparse files only bound indices).
                cases.append((tag + "-huge-ft", kind, _replace_u32(good, 9, 2**32 - 1), "does not match its header"))
            if kind != 0:
                num_pt = 3 if transpose else 2
                bound = 2 if transpose else 3
                ind_off = 13 + 4 * num_pt + 4 * 2
                cases += [
                    (tag + "-index-at-bound", kind, _replace_u32(good, ind_off, bound), "index out of range"),
                    (tag + "-index-max", kind, _replace_u32(good, ind_off + 4, 2**32 - 1), "index out of range"),
                    (tag + "-count-huge", kind, _replace_u32(good, 13, 2**32 - 1), "does not match its header"),
                    (tag + "-count-plus-1", kind, _replace_u32(good, 13, struct.unpack_from("<I", good, 13)[0] + 1),
                     "does not match its header"),
                ]
    return cases


CORRUPTED = corrupted_vorn_files()


@pytest.mark.parametrize("name, kind, data, pattern", CORRUPTED, ids=[c[0] for c in CORRUPTED])
def test_vorn_corrupted_files_refused(core, raises, tmp_path, name, kind, data, pattern):
    path = write_bytes(tmp_path / "bad.vorn", data)
    with raises("Error", match=pattern):
        getattr(core, VORN_LOADERS[kind])(path, 0, 1)


def raw_sparse_vorn(kind, transpose, num_ex, num_ft, counts, labels, indices, values):
    out = (vorn_header(kind, transpose, num_ex, num_ft) + np.asarray(counts, "<u4").tobytes()
           + np.asarray(labels, "<f4").tobytes() + np.asarray(indices, "<u4").tobytes())
    return out + (np.asarray(values, "<f4").tobytes() if kind == 1 else b"")


@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("counts, indices, point, index", [([2, 2], [0, 2, 1, 1], 1, 1),
                                                           ([3, 1], [1, 0, 1, 2], 0, 1)])
def test_vorn_sparse_repeated_index_refused(core, raises, tmp_path, transpose, counts, indices, point, index):
    # Two points; one repeating an index (side by side or out of order) is
    # refused like a repeated svmlight index. Files with implicit values, which
    # no method trains on, are read as they are.
    num_ex, num_ft = (3, 2) if transpose else (2, 3)
    args = (transpose, num_ex, num_ft, counts, [1.0] * num_ex, indices, [1.0, 2.0, 3.0, 4.0])
    for chunks in (1, 2):
        path = write_bytes(tmp_path / "dup.vorn", raw_sparse_vorn(1, *args))
        with raises("Error", match=rf"^The vorn file holds index {index} more than once in point {point}; "
                                   r"sum the duplicate entries into one\.$"):
            core.load_from_sparse_vorn_format(path, 0, chunks)
        path = write_bytes(tmp_path / "dup_l2.vorn", raw_sparse_vorn(2, *args))
        assert len(core.load_from_l2sparse_vorn_format(path, 0, chunks)) == 8


def test_vorn_empty_points_and_labels(core, tmp_path):
    # An all-zero sparse matrix: every point empty, still loadable in any chunk count.
    labels = [0.0, -1.0, 2.0, 5.0]
    m = sp.csr_matrix((4, 3), dtype=np.float64)
    for l2 in (False, True):
        path = write_bytes(tmp_path / f"zero{l2}.vorn", sparse_vorn(labels, m, False, l2))
        method = VORN_LOADERS[2 if l2 else 1]
        for chunks in range(1, 5):
            handle = getattr(core, method)(path, 0, chunks)
            assert exact_labels_check(core, handle, labels)


def test_vorn_larger_file_labels_for_every_chunk_count(core, tmp_path):
    rng = np.random.default_rng(3)
    X = sp.random(11, 5, density=0.35, format="csr", random_state=4)
    y = rng.integers(-2, 3, size=11).astype(np.float32)
    files = {
        VORN_LOADERS[0]: dense_vorn(y, X.toarray()),
        VORN_LOADERS[1]: sparse_vorn(y, X),
        VORN_LOADERS[2]: sparse_vorn(y, X, l2=True),
    }
    for method, data in files.items():
        path = write_bytes(tmp_path / "big.vorn", data)
        for chunks in range(1, 12):
            assert exact_labels_check(core, getattr(core, method)(path, 0, chunks), y)
            mse = core.mean_squared_error(0, np.zeros(0, np.float32), getattr(core, method)(path, 0, chunks), 0,
                                          np.ones(11))
            assert mse == pytest.approx(np.mean((y.astype(np.float64) - 1) ** 2), rel=1e-12)


def test_vorn_loaded_in_both_builds(mod, tmp_path):
    path = write_bytes(tmp_path / "ex.vorn", vorn_example(1, False))
    handle = mod.load_from_sparse_vorn_format(path, 0, 2)
    assert mod.accuracy(0, np.zeros(0, np.float32), handle, 0, np.array(EX_LABELS)) == 1.0
