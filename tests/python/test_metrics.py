"""The metric methods: log_loss, accuracy, mean_squared_error, hinge_loss."""
import math

import numpy as np
import pytest
from sklearn import metrics as skm

MAX_LOG_LOSS = 34.538776394910684  # -ln(1e-15)
NO_LABELS = np.zeros(0, dtype=np.float32)
MULTI_CLASS_MSG = ("Only accuracy_score and mean_squared_error metrics support in multi-class classification "
                   "or regression mode. User input: {}.")


def call(core, method, labels, preds, handle=b"", num_ex=None):
    labels = np.asarray(labels, dtype=np.float32) if labels is not None else NO_LABELS
    if num_ex is None:
        num_ex = labels.size
    return getattr(core, method)(num_ex, labels, handle, 0, np.asarray(preds, dtype=np.float64))


def write_svmlight_labels(tmp_path, labels):
    path = tmp_path / "labels.svm"
    path.write_text("".join(f"{float(y)!r} 1:1\n" for y in np.asarray(labels, dtype=np.float64)))
    return str(path)


# ---------------------------------------------------------------- agreement with scikit-learn

RNG = np.random.default_rng(11)
N = 57
BIN_PM = RNG.choice([-1.0, 1.0], size=N)
BIN_01 = RNG.choice([0.0, 1.0], size=N)
MULTI = RNG.integers(0, 4, size=N).astype(np.float64)
REGR = RNG.normal(size=N).astype(np.float32).astype(np.float64)
PROBS = RNG.uniform(0.001, 0.999, size=N)
SCORES = RNG.normal(scale=2.0, size=N)


SKLEARN_CASES = [
    ("log_loss", BIN_PM, PROBS, lambda y, p: skm.log_loss(y, p, labels=[-1.0, 1.0])),
    ("log_loss", BIN_01, PROBS, lambda y, p: skm.log_loss(y, p, labels=[0.0, 1.0])),
    ("hinge_loss", BIN_PM, SCORES, skm.hinge_loss),
    ("hinge_loss", BIN_01, SCORES, skm.hinge_loss),
    ("accuracy", MULTI, RNG.integers(0, 4, size=N).astype(np.float64), skm.accuracy_score),
    ("accuracy", BIN_PM, np.where(SCORES > 0, 1.0, -1.0), skm.accuracy_score),
    ("mean_squared_error", REGR, SCORES, skm.mean_squared_error),
    ("mean_squared_error", MULTI, SCORES, skm.mean_squared_error),
]


@pytest.mark.parametrize("method, labels, preds, reference", SKLEARN_CASES)
def test_metrics_agree_with_sklearn(mod, tmp_path, method, labels, preds, reference):
    expected = reference(labels, preds)
    assert call(mod, method, labels, preds) == pytest.approx(expected, rel=1e-12, abs=1e-15)
    # The same labels through a dataset loaded from a file.
    handle = mod.load_from_svmlight_format(write_svmlight_labels(tmp_path, labels), 0, 3)
    assert call(mod, method, None, preds, handle=handle) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_log_loss_clipping(core):
    # A certain wrong answer costs -ln(1e-15) on either side.
    y = np.array([1.0, -1.0, 1.0, -1.0])
    p = np.array([0.0, 1.0, 1e-15, 0.999999999999999])
    assert call(core, "log_loss", y, p) == MAX_LOG_LOSS
    # scikit-learn with probabilities clipped at 1e-15 agrees: exactly on the
    # positive side; on the negative side its clip 1 - 1e-15 rounds slightly
    # differently from the constant.
    clipped = np.clip(p, 1e-15, 1 - 1e-15)
    assert call(core, "log_loss", y[:1], p[:1]) == skm.log_loss([1.0], clipped[:1], labels=[-1.0, 1.0])
    assert call(core, "log_loss", y, p) == pytest.approx(skm.log_loss(y, clipped, labels=[-1.0, 1.0]), rel=1e-4)
    # Just inside the clip bounds the real logarithm is used.
    inside = np.array([2e-15, 1 - 1e-14])
    assert call(core, "log_loss", [1.0, -1.0], inside) == pytest.approx(
        skm.log_loss([1.0, -1.0], inside, labels=[-1.0, 1.0]), rel=1e-9)


@pytest.mark.parametrize("labels, probs", [
    ([1], [1.5]),
    ([-1], [-0.5]),
    ([0], [-1e300]),
    ([1, -1], [1.0, 0.0]),
    ([1, 0, 1, 0], [1 - 1e-16, 1e-16, 0.3, 0.3]),
])
def test_log_loss_clips_both_sides(mod, labels, probs):
    # A probability beyond 1 - 1e-15 (or below 1e-15) on the right side costs
    # what the bound costs, never less, never a negative loss; as in
    # scikit-learn given the same clip.
    got = call(mod, "log_loss", labels, probs)
    classes = [0.0, 1.0] if min(labels) == 0 else [-1.0, 1.0]
    expected = skm.log_loss(np.asarray(labels, float), np.clip(probs, 1e-15, 1 - 1e-15), labels=classes)
    assert got > 0
    assert got == pytest.approx(expected, rel=1e-12)


NOT_FINITE = [float("nan"), float("inf"), float("-inf")]


@pytest.mark.parametrize("method, what", [("log_loss", "probabilities"), ("hinge_loss", "decision values")])
@pytest.mark.parametrize("bad", NOT_FINITE)
@pytest.mark.parametrize("at", [0, 2])
def test_non_finite_predictions_refused(mod, raises, tmp_path, method, what, bad, at):
    # scikit-learn refuses them too; a NaN must not pass as a clipped or a zero loss.
    labels, preds = [1, -1, 1], [0.5, 0.5, 0.5]
    preds[at] = bad
    with pytest.raises(ValueError):
        getattr(skm, method)(labels, preds)
    shown = "nan" if math.isnan(bad) else ("inf" if bad > 0 else "-inf")
    msg = f"^The {what} must be finite numbers; value {at} is {shown}\\.$"
    with raises("Error", match=msg):
        call(mod, method, labels, preds)
    handle = mod.load_from_svmlight_format(write_svmlight_labels(tmp_path, labels), 0, 1)
    with raises("Error", match=msg):
        call(mod, method, None, preds, handle=handle)


@pytest.mark.parametrize("method", ["log_loss", "hinge_loss"])
@pytest.mark.parametrize("bad", NOT_FINITE)
def test_non_finite_labels_refused(core, raises, method, bad):
    # A NaN label is not the negative class.
    with raises("Error", match=r"^The labels must be finite numbers; label 1 is -?(nan|inf)\.$"):
        call(core, method, [1, bad], [0.5, 0.5])


@pytest.mark.parametrize("method, labels, preds, expected", [
    ("log_loss", [1, -1], [0.5, 0.5], math.log(2)),
    ("log_loss", [1, 0], [0.0, 1.0], MAX_LOG_LOSS),
    ("accuracy", [0, 1, 2], [0.0, 1.0, 1.0], 2 / 3),
    ("accuracy", [0.1], [np.float32(0.1)], 1.0),  # label widened to double, then compared exactly
    ("hinge_loss", [1], [0.3], 0.7),
    ("hinge_loss", [1], [2.0], 0.0),
    ("hinge_loss", [0, -1], [0.5, -3.0], 0.75),
    ("mean_squared_error", [1, 2, 3], [1.0, 2.0, 5.0], 4 / 3),
])
def test_metric_examples(core, method, labels, preds, expected):
    assert call(core, method, labels, preds) == pytest.approx(expected, rel=1e-15)


# ---------------------------------------------------------------- multi-class labels


@pytest.mark.parametrize("method", ["log_loss", "hinge_loss"])
@pytest.mark.parametrize("labels", [[0, 1, 2], [1, -1, 0.5, 1], [1, float("nan"), float("nan")]])
def test_multi_class_refused(core, raises, tmp_path, method, labels):
    preds = np.full(len(labels), 0.5)
    with raises("TypeError", match="^" + MULTI_CLASS_MSG.format(method).replace(".", r"\.") + "$"):
        call(core, method, labels, preds)
    if not any(math.isnan(v) for v in labels):
        handle = core.load_from_svmlight_format(write_svmlight_labels(tmp_path, labels), 0, 1)
        with raises("TypeError", match="User input: " + method):
            call(core, method, None, preds, handle=handle)


@pytest.mark.parametrize("method", ["accuracy", "mean_squared_error"])
def test_multi_class_accepted(core, method):
    assert isinstance(call(core, method, [0, 1, 2, 3], [0.0, 1.0, 2.0, 3.0]), float)


# ---------------------------------------------------------------- datasets by handle


@pytest.mark.parametrize("method", ["log_loss", "accuracy", "mean_squared_error", "hinge_loss"])
def test_predictions_not_aligned(core, raises, tmp_path, method):
    what = "probabilities" if method == "log_loss" else "predictions"
    msg = "^Number of examples in the partition is not aligned with the length of the " + what + "$"
    with raises("Error", match=msg):
        call(core, method, [1, -1, 1], [0.5, 0.5])
    handle = core.load_from_svmlight_format(write_svmlight_labels(tmp_path, [1, -1, 1]), 0, 1)
    for preds in ([0.5, 0.5], [0.5] * 4):
        with raises("Error", match=msg):
            call(core, method, None, preds, handle=handle)


@pytest.mark.parametrize("method", ["log_loss", "accuracy", "mean_squared_error", "hinge_loss"])
def test_transposed_dataset_refused(core, raises, tmp_path, method):
    import struct
    data = struct.pack("<IBII", 0, 1, 2, 1) + np.array([1, -1, 3, 4], "<f4").tobytes()
    path = tmp_path / "t.vorn"
    path.write_bytes(data)
    handle = core.load_from_dense_vorn_format(str(path), 0, 1)
    with raises("Error", match="^Cannot perform inference on transposed data.$"):
        call(core, method, None, [0.5, 0.5], handle=handle)


def test_handle_ignores_labels_and_num_ex(core, tmp_path):
    handle = core.load_from_svmlight_format(write_svmlight_labels(tmp_path, [1, -1]), 0, 1)
    junk_labels = np.arange(5, dtype=np.float64)[::2]  # would be refused without a handle
    assert core.accuracy(-7, junk_labels, handle, 0, np.array([1.0, -1.0])) == 1.0


# ---------------------------------------------------------------- malformed arguments


def _big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


GOOD_LABELS = np.array([1, -1, 1, -1], dtype=np.float32)
GOOD_PREDS = np.array([0.9, 0.2, 0.6, 0.4])

MALFORMED = [
    # (id, num_ex, labels, handle, preds, kind, message pattern)
    ("labels-float64", 4, GOOD_LABELS.astype(np.float64), b"", GOOD_PREDS, "TypeError",
     r"^The elements of labels have the wrong type\. Expected type: float32\.$"),
    ("labels-int", 4, GOOD_LABELS.astype(np.int32), b"", GOOD_PREDS, "TypeError",
     r"^The elements of labels have the wrong type\. Expected type: float32\.$"),
    ("labels-strided", 4, np.repeat(GOOD_LABELS, 2)[::2], b"", GOOD_PREDS, "TypeError", "labels must be C-contiguous"),
    ("labels-big-endian", 4, _big_endian(GOOD_LABELS), b"", GOOD_PREDS, "TypeError", "native byte order"),
    ("labels-empty", 0, NO_LABELS, b"", GOOD_PREDS, "TypeError", "labels array is empty"),
    ("labels-short", 4, GOOD_LABELS[:3], b"", GOOD_PREDS, "TypeError", "size of the labels array"),
    ("labels-long", 3, GOOD_LABELS, b"", GOOD_PREDS[:3], "TypeError", "size of the labels array"),
    ("num-ex-zero", 0, GOOD_LABELS, b"", GOOD_PREDS, "TypeError", "num_ex"),
    ("num-ex-negative", -4, GOOD_LABELS, b"", GOOD_PREDS, "TypeError", "num_ex"),
    ("num-ex-too-big", 2**32 + 4, GOOD_LABELS, b"", GOOD_PREDS, "TypeError", "num_ex"),
    ("preds-float32", 4, GOOD_LABELS, b"", GOOD_PREDS.astype(np.float32), "TypeError",
     r"predictions have the wrong type\. Expected type: float64"),
    ("preds-strided", 4, GOOD_LABELS, b"", np.repeat(GOOD_PREDS, 2)[::2], "TypeError", "predictions must be C-contiguous"),
    ("preds-fortran-2d", 4, GOOD_LABELS, b"", np.asfortranarray(GOOD_PREDS.reshape(2, 2)), "TypeError",
     "predictions must be C-contiguous"),
    ("preds-big-endian", 4, GOOD_LABELS, b"", _big_endian(GOOD_PREDS), "TypeError", "native byte order"),
    ("preds-empty", 4, GOOD_LABELS, b"", np.zeros(0), "TypeError", "predictions array is empty"),
    ("preds-short", 4, GOOD_LABELS, b"", GOOD_PREDS[:3], "Error", "not aligned"),
    ("handle-3-bytes", 4, GOOD_LABELS, b"abc", GOOD_PREDS, "TypeError", "^Invalid dataset handle.$"),
    ("handle-unknown", 4, GOOD_LABELS, b"\x00" * 8, GOOD_PREDS, "TypeError", "^Invalid dataset handle.$"),
    ("handle-9-bytes", 4, GOOD_LABELS, b"\x01" * 9, GOOD_PREDS, "TypeError", "^Invalid dataset handle.$"),
]


def _misaligned_f8(values):
    buf = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    a = buf[1:].view(np.float64)
    a[:] = values
    return a


@pytest.mark.parametrize("method", ["log_loss", "accuracy", "mean_squared_error", "hinge_loss"])
@pytest.mark.parametrize("case", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_arguments(core, raises, method, case):
    _, num_ex, labels, handle, preds, kind, pattern = case
    with raises(kind, match=pattern):
        getattr(core, method)(num_ex, labels, handle, 0, preds)


def test_misaligned_predictions(core, raises):
    preds = _misaligned_f8(GOOD_PREDS)
    assert not preds.flags.aligned
    with raises("TypeError", match="aligned"):
        core.mean_squared_error(4, GOOD_LABELS, b"", 0, preds)


@pytest.mark.parametrize("method", ["log_loss", "accuracy", "mean_squared_error", "hinge_loss"])
def test_non_array_arguments_raise_parser_error(core, method):
    with pytest.raises(TypeError):
        getattr(core, method)(4, list(GOOD_LABELS), b"", 0, GOOD_PREDS)
    with pytest.raises(TypeError):
        getattr(core, method)(4, GOOD_LABELS, b"", 0, list(GOOD_PREDS))
    with pytest.raises(TypeError):
        getattr(core, method)(4, GOOD_LABELS, b"")


@pytest.mark.parametrize("method, reference", [
    ("log_loss", lambda y, p: skm.log_loss(y, p, labels=[-1.0, 1.0])),
    ("mean_squared_error", skm.mean_squared_error),
])
def test_read_only_inputs_are_accepted(core, method, reference):
    # The metrics only read their inputs.
    got = getattr(core, method)(4, _readonly(GOOD_LABELS), b"", 0, _readonly(GOOD_PREDS))
    assert got == pytest.approx(reference(GOOD_LABELS.astype(np.float64), GOOD_PREDS), rel=1e-12)
