import gc
import re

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


E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
KIND_NAMES = {"tree": "a decision tree", "forest": "a random forest", "booster": "a booster"}
READERS = {"tree": "dtc_predict", "forest": "rfc_predict", "booster": "booster_predict"}


def capsules_of_every_kind(mod, X, y):
    """Capsules of each kind of model (plain and compressed), an empty one,
    and each model's bytes cut short, all filled through model_get and model_put."""
    from test_booster import fit as booster_fit
    from test_forest import fit as forest_fit
    n, f = X.shape
    flat = np.ascontiguousarray(X, np.float32).ravel()
    y3 = np.digitize(X[:, 2], [-0.5, 0.5]).astype(np.float32)
    caps = {"tree": [], "forest": [], "booster": []}
    for task, crit, labels, k in (("classification", "gini", y, 2), ("classification", "gini", y3, 3),
                                  ("regression", "mse", X[:, 3].copy(), 2)):
        tree = mod.model_allocate()
        mod.dtc_fit(task, crit, 3, 1, 0, 0, 0, 1, 0, 64, 0, 0, n, f, k, E64, E32, flat, labels, EF, tree)
        caps["tree"].append(tree)
        caps["forest"].append(forest_fit(mod, X, labels, task=task, n_trees=3, depth=3, k=k)[0])
    for general, labels, k, more in ((dict(objective="logloss"), y, 2, ()),
                                     (dict(objective="softmax"), y3, 3, ()),
                                     (dict(objective="mse"), X[:, 3].copy(), 2,
                                      (dict(select_probability=0.5), dict(regularizer=1.0), dict(n_components=4)))):
        caps["booster"].append(booster_fit(mod, X, labels, dict(general, num_round=4), *more, k=k)[0])
    for kind, make in (("forest", mod.rfc_optimize_trees), ("booster", mod.booster_optimize_trees)):
        c = mod.model_allocate()
        arr, size = mod.model_get(caps[kind][0])
        mod.model_put(arr, size, c)
        make(n, f, flat, 0, c, None)  # compressed, in a fresh capsule
        caps[kind].append(c)
    cut = {}
    for kind, cs in caps.items():
        arr, size = mod.model_get(cs[0])
        copy = mod.model_allocate()
        mod.model_put(arr.copy(), size, copy)  # the model_get / model_put path
        cs.append(copy)
        short = mod.model_allocate()
        mod.model_put(arr.copy(), size - 1, short)
        cut[kind] = (short, size - 1)
    return caps, cut


def capsule_readers(mod, X, tmp_path):
    """(kind the method reads, name, call of the method on a capsule)."""
    n, f = X.shape
    flat = np.ascontiguousarray(X, np.float32).ravel()
    out = str(tmp_path / "out.pmml")
    labels = np.array([0.0, 1.0])
    return [
        ("tree", "dtc_predict", lambda c: mod.dtc_predict(n, f, E64, E32, flat, 1, 0, 2, c)),
        ("forest", "rfc_predict", lambda c: mod.rfc_predict(n, f, 1, E64, E32, flat, 0, 2, 0, c)),
        ("forest", "rfc_optimize_trees", lambda c: mod.rfc_optimize_trees(n, f, flat, 0, c, None)),
        ("forest", "rfc_export", lambda c: mod.rfc_export(out, "pmml", 0, labels, None, c)),
        ("forest", "rfc_cache", lambda c: mod.rfc_cache(c)),
        ("booster", "booster_predict", lambda c: mod.booster_predict(n, f, 1, E64, E32, flat, 0, 2, 0, c)),
        ("booster", "booster_apply", lambda c: mod.booster_apply(n, f, flat, 1, c)),
        ("booster", "booster_optimize_trees", lambda c: mod.booster_optimize_trees(n, f, flat, 0, c, None)),
        ("booster", "booster_export", lambda c: mod.booster_export(out, "pmml", 0, labels, None, c)),
        ("booster", "booster_cache", lambda c: mod.booster_cache(c)),
    ]


def test_methods_name_the_model_a_capsule_holds(mod, raises, tmp_path):
    # "Inconsistent model data." alone sent users looking for corrupt bytes
    # where they had given a forest to a booster method, or nothing at all.
    rng = np.random.default_rng(3)
    X = rng.standard_normal((80, 4)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] > 0).astype(np.float32)
    caps, cut = capsules_of_every_kind(mod, X, y)
    for reads, method, call in capsule_readers(mod, X, tmp_path):
        head = f"Inconsistent model data: {method} reads {KIND_NAMES[reads]}, and "
        with raises("Error", match="^" + re.escape(head + "the model capsule is empty.") + "$"):
            call(mod.model_allocate())
        for kind, cs in caps.items():
            for c in cs:
                if kind == reads:
                    try:  # read (export and apply take plain models only)
                        call(c)
                    except Exception as e:
                        assert "Inconsistent" not in str(e), (method, str(e))
                    continue
                want = head + f"the model capsule holds {KIND_NAMES[kind]} ({READERS[kind]} reads it)."
                with raises("Error", match="^" + re.escape(want) + "$"):
                    call(c)
        short, size = cut[reads]
        want = head + f"the {size} bytes of the model capsule are not one, nor any other model of the module."
        with raises("Error", match="^" + re.escape(want) + "$"):
            call(short)
