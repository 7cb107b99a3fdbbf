"""rbf_fit / rbf_transform: exact draws, layout, agreement with scikit-learn, refusals."""
import math

import numpy as np
import pytest
from sklearn.kernel_approximation import RBFSampler as SkRBFSampler

f32 = np.float32


class MT19937:
    """Plain 32-bit Mersenne Twister with the standard seeding and tempering."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.mt, self.index = mt, 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def unit(r):
    u = f32(r) * f32(2.0**-32)
    return u if u < f32(1.0) else f32(0.99999994)


class PolarNormal:
    def __init__(self, mt):
        self.mt, self.held = mt, None

    def __call__(self):
        if self.held is not None:
            z, self.held = self.held, None
            return z
        while True:
            v1 = f32(2.0) * unit(self.mt()) - f32(1.0)
            v2 = f32(2.0) * unit(self.mt()) - f32(1.0)
            s = v1 * v1 + v2 * v2
            if f32(0.0) < s <= f32(1.0):
                break
        m = np.sqrt(f32(-2.0) * f32(math.log(float(s))) / s)
        self.held = v1 * m
        return v2 * m


def reference_fit(gamma, n_components, random_state, num_ft):
    mt = MT19937(random_state)
    normal = PolarNormal(mt)
    g = f32(gamma)
    scale = np.sqrt(g + g)
    w = np.array([normal() * scale for _ in range(num_ft * n_components)], dtype=np.float32)
    o = np.array([unit(mt()) * f32(6.2831855) for _ in range(n_components)], dtype=np.float32)
    return w, o


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def test_reference_twister_matches_the_standard_check_value():
    mt = MT19937(5489)
    for _ in range(9999):
        mt()
    assert mt() == 4123659995


FIT_CASES = [
    # gamma, n_components, random_state, num_ft
    (0.5, 7, 42, 5),  # odd product: one normal value is held and dropped
    (1.0, 1, 3, 9),  # one component: weights are consecutive normals
    (2.5, 16, 123456789, 40),
    (0.1, 5, 0, 0),  # no features: offsets are the first engine outputs
    (0.0, 4, 7, 3),  # gamma 0: all weights zero
    (1e-3, 300, 4294967295, 3),
]


@pytest.mark.parametrize("gamma,nc,seed,num_ft", FIT_CASES)
def test_fit_draws_match_an_independent_replay(mod, gamma, nc, seed, num_ft):
    w, o, count = mod.rbf_fit(gamma, nc, seed, num_ft)
    rw, ro = reference_fit(gamma, nc, seed, num_ft)
    assert count == num_ft * nc
    assert w.shape == (num_ft * nc,) and o.shape == (nc,)
    assert np.array_equal(bits(w), bits(rw))
    assert np.array_equal(bits(o), bits(ro))
    assert np.all((o >= 0) & (o < 2 * np.pi + 1e-6))


def test_fit_is_reproducible_and_identical_in_both_builds(core, core_avx2):
    args = (0.7, 33, 2024, 17)
    w1, o1, _ = core.rbf_fit(*args)
    w2, o2, _ = core.rbf_fit(*args)
    w3, o3, _ = core_avx2.rbf_fit(*args)
    assert np.array_equal(bits(w1), bits(w2)) and np.array_equal(bits(o1), bits(o2))
    assert np.array_equal(bits(w1), bits(w3)) and np.array_equal(bits(o1), bits(o3))
    w4, o4, _ = core.rbf_fit(0.7, 33, 2025, 17)
    assert not np.array_equal(w1, w4) and not np.array_equal(o1, o4)
    # The offsets follow the weights in the random sequence.
    _, o5, _ = core.rbf_fit(0.7, 33, 2024, 18)
    assert not np.array_equal(o1, o5)


def test_fit_arrays_are_fresh_owned_float32(core):
    w, o, count = core.rbf_fit(1.0, 3, 1, 4)
    for a in (w, o):
        assert a.dtype == np.float32 and a.ndim == 1
        assert a.flags.c_contiguous and a.flags.aligned and a.flags.writeable and a.flags.owndata
    assert isinstance(count, int) and count == 12


def test_weights_have_the_kernel_variance(core):
    gamma = 0.3
    w, o, _ = core.rbf_fit(gamma, 500, 11, 40)
    assert abs(w.mean()) < 0.05
    assert abs(w.var() / (2 * gamma) - 1) < 0.05
    assert 2.5 < o.mean() < 3.8


TRANSFORM_CASES = [
    # num_ex, num_ft, n_components, gamma
    (3, 2, 2, 0.5),
    (2, 4, 3, 1.0),
    (50, 7, 129, 0.2),  # more components than one tile
    (9, 1, 5, 2.0),
]


def sklearn_features(X, w, o, num_ft, nc, gamma):
    sk = SkRBFSampler(gamma=gamma, n_components=nc, random_state=0).fit(X)
    sk.random_weights_ = w.reshape(num_ft, nc).astype(np.float64)
    sk.random_offset_ = o.astype(np.float64)
    return sk.transform(X.astype(np.float64))


@pytest.mark.parametrize("num_ex,num_ft,nc,gamma", TRANSFORM_CASES)
def test_transform_agrees_with_sklearn_component_major(mod, num_ex, num_ft, nc, gamma):
    rng = np.random.RandomState(num_ex * 31 + nc)
    X = rng.uniform(-1, 1, size=(num_ex, num_ft)).astype(np.float32)
    w, o, count = mod.rbf_fit(gamma, nc, 5, num_ft)
    out = mod.rbf_transform(num_ex, num_ft, X.ravel(), w, count, o, 2, gamma, nc, 5)
    assert out.dtype == np.float32 and out.shape == (num_ex * nc,)
    assert out.flags.owndata and out.flags.c_contiguous and out.flags.writeable
    expected = sklearn_features(X, w, o, num_ft, nc, gamma)  # (num_ex, nc)
    # Component c of example e sits at c * num_ex + e.
    np.testing.assert_allclose(out.reshape(nc, num_ex), expected.T, rtol=0, atol=2e-6)
    assert np.all(np.abs(out) <= math.sqrt(2.0 / nc) * (1 + 1e-6))


def test_rows_with_non_finite_values_give_nan_features_and_a_refused_fit(core, raises):
    # As the reference says: such a row's components are all NaN, the others
    # are scikit-learn's, and a fit on the features names the row.
    num_ex, num_ft, nc = 6, 3, 5
    X = np.random.RandomState(4).uniform(-1, 1, size=(num_ex, num_ft)).astype(np.float32)
    X[2, 1], X[4, 0] = np.nan, -np.inf
    w, o, count = core.rbf_fit(0.5, nc, 3, num_ft)
    out = core.rbf_transform(num_ex, num_ft, X.ravel(), w, count, o, 2, 0.5, nc, 3).reshape(nc, num_ex)
    assert np.isnan(out[:, [2, 4]]).all() and np.isfinite(np.delete(out, [2, 4], axis=1)).all()
    ok = np.isfinite(X).all(axis=1)
    np.testing.assert_allclose(out[:, ok], sklearn_features(X[ok], w, o, num_ft, nc, 0.5).T, rtol=0, atol=2e-6)
    y = np.where(X[:, 0] > 0, 1.0, -1.0).astype(np.float32)
    with raises("TypeError", match=r"^The feature values must be finite numbers; row 2, column 0 is nan\.$"):
        core.lr_fit(5, 1.0, 0.0, 0, 0, 0, 1, 1, num_ex, nc, num_ex * nc, np.zeros(0, np.uint64),
                    np.zeros(0, np.uint32), out.ravel(), y, 0, 0, 0, np.zeros(0, np.uint32), b"", 0, "l2", 1e-4, 0,
                    0, 0.1, 10, 1.0, 1.0, 1, 0, 1.0, "")


def test_transform_is_identical_across_builds_and_thread_counts(core, core_avx2):
    num_ex, num_ft, nc = 37, 11, 140
    X = np.random.RandomState(1).normal(size=(num_ex, num_ft)).astype(np.float32)
    w, o, count = core.rbf_fit(0.25, nc, 9, num_ft)
    outs = [
        m.rbf_transform(num_ex, num_ft, X.ravel(), w, count, o, t, 0.25, nc, 9)
        for m in (core, core_avx2)
        for t in (1, 3)
    ]
    for other in outs[1:]:
        assert np.array_equal(bits(outs[0]), bits(other))


def test_transform_without_features_is_the_cosine_of_the_offsets(core):
    nc, num_ex = 4, 3
    w, o, count = core.rbf_fit(1.0, nc, 8, 0)
    assert count == 0 and w.size == 0
    out = core.rbf_transform(num_ex, 0, np.zeros(0, np.float32), w, 0, o, 1, 1.0, nc, 8)
    expected = np.repeat(np.sqrt(2.0 / nc) * np.cos(o.astype(np.float64)), num_ex)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6)


def test_fit_refuses_zero_components(core, raises):
    with raises("Error", match=r"^\[RBFSampler\] invalid n_components parameter value given\.$"):
        core.rbf_fit(1.0, 0, 1, 3)
    with raises("Error", match="invalid n_components"):
        core.rbf_fit(1.0, -1, 1, 3)
    with raises("TypeError", match="num_ft"):
        core.rbf_fit(1.0, 2, 1, -3)
    # Sizes beyond the sampler's limits are refused before anything is drawn.
    with raises("Error", match=r"n_components must be at most 16777216\.$"):
        core.rbf_fit(1.0, 4294967295, 1, 4294967295)
    with raises("Error", match="too large"):
        core.rbf_fit(1.0, 4, 1, 2**31)


def _transform_args():
    X = np.ones(6, np.float32)
    w = np.ones(6, np.float32)
    o = np.zeros(2, np.float32)
    return [2, 3, X, w, 6, o, 1, 1.0, 2, 0]


def _with(**changes):
    names = ["num_ex", "num_ft", "data", "weights", "weights_len", "offsets", "n_threads", "gamma", "nc", "seed"]
    args = _transform_args()
    for k, v in changes.items():
        args[names.index(k)] = v
    return args


BAD_TRANSFORMS = [
    ("weights_len beyond the array", _with(weights_len=7), "TypeError", "weights_len"),
    ("weights_len not num_ft * nc", _with(weights_len=5), "Error", "number of weights"),
    ("too few offsets", _with(nc=3, weights_len=6), "TypeError", "offsets"),
    ("data too short", _with(data=np.ones(5, np.float32)), "TypeError", "data"),
    ("data float64", _with(data=np.ones(6)), "TypeError", "float32"),
    ("weights float64", _with(weights=np.ones(6)), "TypeError", "float32"),
    ("offsets int32", _with(offsets=np.zeros(2, np.int32)), "TypeError", "float32"),
    ("data not contiguous", _with(data=np.ones(12, np.float32)[::2]), "TypeError", "contiguous"),
    ("negative num_ex", _with(num_ex=-2), "TypeError", "num_ex"),
    ("num_ft beyond 32 bits", _with(num_ft=2**32), "TypeError", "num_ft"),
    ("negative n_components", _with(nc=-1), "TypeError", "n_components"),
    ("negative n_threads", _with(n_threads=-1), "TypeError", "n_threads"),
]


@pytest.mark.parametrize("label,args,kind,match", BAD_TRANSFORMS, ids=[c[0] for c in BAD_TRANSFORMS])
def test_transform_refuses_arrays_that_do_not_match(core, raises, label, args, kind, match):
    with raises(kind, match=match):
        core.rbf_transform(*args)


def test_transform_accepts_the_base_arguments(core):
    out = core.rbf_transform(*_transform_args())
    np.testing.assert_allclose(out, np.sqrt(2.0 / 2) * np.cos(np.full(4, 3.0)), atol=1e-6)
