import gc

import numpy as np
import pytest


def test_fresh_capsule_is_empty(mod):
    arr, size = mod.model_get(mod.model_allocate())
    assert size == 0 and arr.dtype == np.uint8 and arr.shape == (0,)


def test_round_trip_prefix_and_write_through(mod):
    cap = mod.model_allocate()
    src = np.arange(10, dtype=np.uint8)
    assert mod.model_put(src, 10, cap) is None
    arr, size = mod.model_get(cap)
    assert size == 10 and arr.tolist() == list(range(10))
    assert arr.flags.c_contiguous and arr.flags.aligned and arr.flags.writeable
    arr[0] = 99
    assert mod.model_get(cap)[0][0] == 99  # the array views the capsule's bytes

    mod.model_put(np.arange(20, 30, dtype=np.uint8), 3, cap)
    assert mod.model_get(cap)[0].tolist() == [20, 21, 22]


def test_any_dtype_is_read_as_raw_bytes(mod):
    cap = mod.model_allocate()
    src = np.array([1.5, -2.0], dtype=np.float64)
    mod.model_put(src, 16, cap)
    assert mod.model_get(cap)[0].tobytes() == src.tobytes()


def test_array_outlives_capsule_and_refill(mod):
    cap = mod.model_allocate()
    mod.model_put(np.full(1000, 7, np.uint8), 1000, cap)
    arr, _ = mod.model_get(cap)
    mod.model_put(np.full(5000, 3, np.uint8), 5000, cap)  # refill: arr keeps the old bytes
    assert (arr == 7).all() and arr.size == 1000
    assert (mod.model_get(cap)[0] == 3).all()
    del cap
    gc.collect()
    junk = [np.full(1000, 1, np.uint8) for _ in range(50)]
    assert (arr == 7).all()
    del junk


@pytest.mark.parametrize(
    "make_args,kind,match",
    [
        (lambda m, cap: (np.zeros(4, np.uint8), 0, cap), "TypeError", "larger than 0"),
        (lambda m, cap: (np.zeros(4, np.uint8), -3, cap), "TypeError", "larger than 0"),
        (lambda m, cap: (np.zeros(4, np.uint8), 5, cap), "TypeError", "larger than the model array"),
        (lambda m, cap: (np.zeros(8, np.uint8)[::2], 2, cap), "TypeError", "C-contiguous"),
        (lambda m, cap: (np.zeros(4, np.uint8), 4, object()), "TypeError", r"^No model_ptr available\.$"),
        (lambda m, cap: (np.zeros(4, np.uint8), 4, m.get_gpu_count), "TypeError", r"^No model_ptr available\.$"),
    ],
)
def test_model_put_refusals(mod, raises, make_args, kind, match):
    cap = mod.model_allocate()
    with raises(kind, match=match):
        mod.model_put(*make_args(mod, cap))


def test_model_put_parser_errors(mod):
    with pytest.raises(TypeError):
        mod.model_put([1, 2, 3], 3, mod.model_allocate())


def test_foreign_capsule_refused(mod, raises):
    import ctypes

    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    buf = ctypes.create_string_buffer(64)
    for name in (None, b"other.capsule"):
        foreign = new(ctypes.addressof(buf), name, None)
        with raises("TypeError", match=r"^No model_ptr available\.$"):
            mod.model_get(foreign)
        with raises("TypeError", match=r"^No model_ptr available\.$"):
            mod.model_put(np.zeros(4, np.uint8), 4, foreign)
