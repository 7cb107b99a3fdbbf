"""Graph features through the gf_ methods: the worked examples of each
pattern, batch and streamed one row at a time, and random edge streams
against the brute-force reference of gf_reference.py."""
import math
from fractions import Fraction

import numpy as np
import pytest

from gf_reference import (DEG_IN, DEG_OUT, FAN_IN, FAN_OUT, LC_CYCLE, SCAT_GAT, TEMP_CYCLE, Reference,
                          batches_of, find_bin, stream)


class Pre:
    """One preprocessor handle."""

    def __init__(self, mod, params):
        self.mod = mod
        self.h = mod.gf_allocate()
        assert mod.gf_set_params(self.h, params) == -1
        self.E = mod.gf_get_num_engineered_features(self.h)

    def transform(self, rows):
        x = np.ascontiguousarray(rows, dtype=np.float64)
        out = np.full((x.shape[0], x.shape[1] + self.E), np.nan)
        assert self.mod.gf_transform(self.h, x, out) == -1
        return out

    def partial_fit(self, rows):
        assert self.mod.gf_partial_fit(self.h, np.ascontiguousarray(rows, dtype=np.float64)) == -1

    def export(self):
        out = np.zeros(self.mod.gf_get_output_array_dims(self.h))
        self.mod.gf_export_graph(self.h, out)
        return out


def same(got, want):
    """Counts exactly; statistics up to the rounding of running moments against numpy."""
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def run(mod, params, batches):
    pre = Pre(mod, params)
    return [pre.transform(b) for b in batches]


def group(name, tw, bins, **extra):
    p = {name: 1, name + "_tw": tw, name + "_bins": list(bins)}
    p.update({name + "_" + k: v for k, v in extra.items()})
    return p


def columns(params, pattern, n_in=4):
    """Columns of a pattern's bins in an output row."""
    ref = Reference(params)
    start = n_in
    for q in sorted(ref.patterns):
        if q == pattern:
            return slice(start, start + len(ref.bins[q]))
        start += len(ref.bins[q])
    raise KeyError(pattern)


def both_modes(mod, params, rows):
    """Outputs of one batch and of one row per batch, each checked against the reference."""
    rows = [list(map(float, r)) for r in rows]
    got_batch = run(mod, params, [rows])[0]
    got_stream = np.vstack(run(mod, params, [[r] for r in rows]))
    same(got_batch, stream(params, [rows])[0])
    same(got_stream, np.vstack(stream(params, [[r] for r in rows])))
    return got_batch, got_stream


# ---------------------------------------------------------------- worked examples

FAN_DEG = {"time_window": 100, **group("fan", 10, [2, 5]), **group("degree", 10, [2, 5])}


def test_fan_degree_single_edge_counts_nothing(mod):
    b, s = both_modes(mod, FAN_DEG, [[1, 7, 8, 50]])
    assert not b[:, 4:].any() and not s[:, 4:].any()


def test_parallel_edges_are_a_degree_but_not_a_fan(mod):
    b, s = both_modes(mod, FAN_DEG, [[1, 7, 8, 45], [2, 7, 8, 50]])
    for pat in (DEG_OUT, DEG_IN):
        c = columns(FAN_DEG, pat)
        np.testing.assert_array_equal(b[:, c], [[1, 0], [1, 0]])   # both edges credited
        np.testing.assert_array_equal(s[:, c], [[0, 0], [1, 0]])   # streamed: only the edge of its own batch
    for pat in (FAN_OUT, FAN_IN):
        assert not b[:, columns(FAN_DEG, pat)].any()


def test_fan_out_credits_each_edge_once_and_only_from_the_later_edge(mod):
    b, s = both_modes(mod, FAN_DEG, [[1, 7, 8, 47], [2, 7, 9, 50]])
    c = columns(FAN_DEG, FAN_OUT)
    np.testing.assert_array_equal(b[:, c], [[1, 0], [1, 0]])
    np.testing.assert_array_equal(s[:, c], [[0, 0], [1, 0]])


@pytest.mark.parametrize("earlier, inside", [(40, False), (41, True)])
def test_fan_window_is_open_at_its_lower_end(mod, earlier, inside):
    b, _ = both_modes(mod, FAN_DEG, [[1, 7, 8, earlier], [2, 7, 9, 50]])
    assert b[1, columns(FAN_DEG, FAN_OUT)][0] == (1 if inside else 0)


def test_self_loops_take_part_in_no_fan_or_degree(mod):
    b, _ = both_modes(mod, FAN_DEG, [[1, 7, 7, 48], [2, 7, 7, 49], [3, 7, 8, 50]])
    assert not b[:, 4:].any()


def test_disabled_patterns_take_no_columns(mod):
    params = {"time_window": 100, **group("degree", 10, [2])}
    b, _ = both_modes(mod, params, [[1, 7, 8, 45], [2, 7, 8, 50]])
    assert b.shape == (2, 4 + 2)                       # DegIn, DegOut: one bin each
    np.testing.assert_array_equal(b[:, 4:], [[1, 1], [1, 1]])


SG = {"time_window": 100, **group("scatter-gather", 50, [2, 3])}


def test_scatter_gather_instance_with_two_intermediates(mod):
    s_, a, b_, t = 1, 2, 3, 4
    earlier = [[10, s_, b_, 1], [11, a, t, 2], [12, b_, t, 3]]
    pre = Pre(mod, SG)
    pre.transform(earlier)
    out = pre.transform([[13, s_, a, 4]])             # s -> a is the latest edge
    assert out[0, columns(SG, SCAT_GAT)].tolist() == [1, 0]
    # All four in one batch: every edge is credited, each by several of the handled edges.
    np.testing.assert_array_equal(run(mod, SG, [earlier + [[13, s_, a, 4]]])[0],
                                  stream(SG, [earlier + [[13, s_, a, 4]]])[0])


@pytest.mark.parametrize("earlier, expected", [
    ([[10, 1, 3, 1], [11, 2, 4, 2]], 0),                   # one intermediate path only
    ([[10, 1, 3, 1], [11, 2, 4, 2], [12, 3, 4, 3], [14, 2, 4, 5]], 0),  # a -> t again after the handled edge
    ([[10, 1, 3, 1], [11, 2, 4, -60], [12, 3, 4, 3]], 0),  # a -> t older than the window
    ([[10, 1, 3, 1], [11, 2, 4, 2], [12, 3, 4, 3]], 1),
])
def test_scatter_gather_rules(mod, earlier, expected):
    pre = Pre(mod, SG)
    pre.transform(earlier)
    assert pre.transform([[13, 1, 2, 4]])[0, columns(SG, SCAT_GAT)][0] == expected


TC = {"time_window": 4000, **group("temp-cycle", 3600, [2, 3, 4])}


@pytest.mark.parametrize("closing, found", [(30, True), (3610, True), (3611, False)])
def test_temporal_cycle_and_its_window(mod, closing, found):
    rows = [[1, 100, 200, 10], [2, 200, 300, 20], [3, 300, 100, closing]]
    b, s = both_modes(mod, TC, rows)
    c = columns(TC, TEMP_CYCLE)
    bin3 = find_bin([2, 3, 4], 3)
    want = np.zeros((3, 3))
    if found:
        want[:, bin3] = 1
    np.testing.assert_array_equal(b[:, c], want)
    np.testing.assert_array_equal(s[:, c], want * [[0], [0], [1]])


def test_temporal_cycle_needs_strictly_increasing_times(mod):
    b, _ = both_modes(mod, TC, [[1, 100, 200, 10], [2, 200, 100, 10]])
    assert not b[:, 4:].any()


def test_temporal_cycle_bundle_credits_every_parallel_edge_once(mod):
    rows = [[1, 100, 200, 10], [2, 200, 300, 20], [3, 200, 300, 25], [4, 300, 100, 30]]
    b, _ = both_modes(mod, TC, rows)
    np.testing.assert_array_equal(b[:, columns(TC, TEMP_CYCLE)], [[0, 1, 0]] * 4)


def test_temporal_cycle_with_a_three_and_a_five_cycle(mod):
    # Closed by 55 -> 51 at 25: the 3-cycle 51 53 55 and the 5-cycle 51 53 54 50 55.
    rows = [[1012, 51, 53, 11], [1020, 53, 54, 14], [1022, 54, 50, 16], [1025, 50, 53, 17],
            [1033, 53, 55, 20], [1043, 50, 55, 24], [1048, 55, 51, 25]]
    params = {"time_window": 60, **group("temp-cycle", 40, [2, 3, 4, 5, 6])}
    b, _ = both_modes(mod, params, rows)
    np.testing.assert_array_equal(b[:, 4:], [[0, 1, 0, 1, 0], [0, 1, 0, 1, 0], [0, 1, 0, 1, 0], [0, 1, 0, 0, 0],
                                             [0, 1, 0, 0, 0], [0, 0, 0, 1, 0], [0, 1, 0, 1, 0]])


LC = {"time_window": 100, **group("lc-cycle", 50, [3, 5], len=4)}


@pytest.mark.parametrize("ring, bin_", [(2, 0), (3, 0), (4, 1), (5, None)])
def test_length_constrained_cycles_by_length(mod, ring, bin_):
    # A ring of `ring` vertices, closed by its last edge; edges need not follow in time.
    times = [5, 3, 8, 1, 9][:ring]
    rows = [[i + 1, 100 + i, 100 + (i + 1) % ring, t] for i, t in enumerate(times)]
    b, _ = both_modes(mod, LC, rows)
    want = np.zeros((ring, 2))
    if bin_ is not None:
        want[:, bin_] = 1
    np.testing.assert_array_equal(b[:, columns(LC, LC_CYCLE)], want)


def test_length_constrained_hop_outside_the_window_breaks_the_cycle(mod):
    rows = [[1, 100, 200, 10], [2, 200, 100, 70]]     # 70 - 50 > 10
    b, _ = both_modes(mod, LC, rows)
    assert not b[:, 4:].any()


VS = {"time_window": 1000, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_tw": 1000,
      "vertex_stats_feats": list(range(11))}


def stat_block(out_row, n_in, half, A=3, B=8):
    """(vertex-level, column statistics) of the source's out (half 0) or in (half 1) block."""
    H = A + B
    base = n_in + half * H
    return out_row[base:base + A], out_row[base + A:base + H]


def test_vertex_statistics_of_four_values(mod):
    rows = [[i + 1, 7, 8 + (i % 2), i + 1, v] for i, v in enumerate([3.0, 1.0, 4.0, 2.0])]
    b, _ = both_modes(mod, VS, rows)
    vl, cs = stat_block(b[-1], 5, 0)
    assert vl.tolist() == [2, 4, 2]                   # fan, deg, ratio of vertex 7's out-edges
    avg, sum_, mn, mx, med, var, skew, kurt = cs
    assert (avg, sum_, mn, mx, med) == (2.5, 10, 1, 4, 2.5)
    assert var == pytest.approx(1.25, rel=1e-15)      # the running moments round in the last bit
    assert abs(skew) < 1e-12 and kurt == pytest.approx(1.64)


def test_vertex_statistics_of_equal_values_and_parallel_edges(mod):
    rows = [[i + 1, 7, 8, i + 1, 5.0] for i in range(3)]
    b, _ = both_modes(mod, VS, rows)
    vl, cs = stat_block(b[-1], 5, 0)
    assert vl.tolist() == [1, 3, 3]                   # one neighbour, three edges
    assert cs[5:].tolist() == [0, 0, 0]               # var, skew, kurtosis of a flat column
    in_vl, _ = stat_block(b[-1], 5, 1)
    assert in_vl.tolist() == [0, 0, 0]                # vertex 7 has no in-edges


def test_large_mean_column_keeps_its_variance(mod):
    vals = 1e9 + np.array([0.0, 1.0, 2.0, 3.0])
    rows = [[i + 1, 7, 8, i + 1, v] for i, v in enumerate(vals)]
    out = run(mod, VS, [rows])[0]
    _, cs = stat_block(out[-1], 5, 0)
    assert cs[5] == pytest.approx(1.25, rel=1e-9)     # population variance of 0, 1, 2, 3


def test_the_one_value_left_after_removals_is_flat(mod):
    # Two of vertex 1's three out-edges leave the statistics window: one
    # value is left, so variance, skewness and kurtosis are 0.
    params = {"time_window": 20, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [8, 9, 10],
              "vertex_stats_tw": 2}
    batches = [[[1, 1, 1, 2, 3.56], [2, 1, 0, -1, -0.33], [3, 1, 0, 8, 3.25]], [[4, 0, 1, 9, -1.37]]]
    got = run(mod, params, batches)
    for g, w in zip(got, stream(params, batches)):
        same(g, w)
    assert got[1][0, 5 + 6:5 + 9].tolist() == [0, 0, 0]   # the target's (vertex 1) out block


ONE_WINDOW = {"time_window": 10, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [8, 9, 10],
              "vertex_stats_tw": 1}


@pytest.mark.parametrize("values, var, skew", [
    ([1.0, 1e-6, 2e-6, 3e-6], 2e-12 / 3, 0.0),
    ([1.0, 2e-6, 1e-6, 1e-6], 2e-12 / 9, 0.5 ** 0.5),
])
def test_moments_of_small_values_after_a_large_one_left(mod, values, var, skew):
    # One edge a second; the window keeps the last three values, so the
    # last row sees the three small ones (the kurtosis of three values is 1.5).
    batches = [[[i + 1, 1, 2, i + 1, v]] for i, v in enumerate(values)]
    got = run(mod, ONE_WINDOW, batches)
    for g, w in zip(got, stream(ONE_WINDOW, batches)):
        same(g, w)
    var_, skew_, kurt = got[-1][0, 5:8]                 # the source's out block
    assert var_ == pytest.approx(var, rel=1e-9)
    assert skew_ == pytest.approx(skew, abs=1e-9) and kurt == pytest.approx(1.5, rel=1e-9)


@pytest.mark.parametrize("large, near", [(1e8, 3.0), (1e10, 1000.0)])
def test_variance_after_a_large_value_left_is_no_rounding(mod, large, near):
    # The large value leaves in the first call; the variance of the values
    # near `near` is theirs from the next edge on, as long as the vertex
    # keeps values in its window.
    params = dict(ONE_WINDOW, time_window=100, vertex_stats_tw=2)
    batches = [[[1, 1, 2, 1, large], [2, 1, 3, 10, near]], [[3, 1, 4, 11, near + 2]]]
    batches += [[[4 + i, 1, 5 + i, 12 + i, near + i % 3]] for i in range(200)]
    got = run(mod, params, batches)
    for g, w in zip(got, stream(params, batches)):
        same(g, w)
    assert got[1][0, 5:8].tolist() == pytest.approx([1.0, 0.0, 1.0], abs=1e-9)   # values near, near + 2


def heavy_tailed_stream(seed, dist):
    rng = np.random.default_rng(seed)
    draw = {"cauchy": rng.standard_cauchy, "pareto": lambda: rng.pareto(0.8) + 1,
            "lognormal": lambda: rng.lognormal(0, 3),
            "spikes": lambda: rng.choice([1e8, -3e7, 1e-6 * rng.normal(), 2.5 + 1e-9 * rng.normal()])}[dist]
    rows, t = [], 0
    for i in range(150):
        t += int(rng.integers(0, 3))
        rows.append([i + 1, int(rng.integers(0, 5)), int(rng.integers(0, 5)), t, float(draw())])
    params = {"time_window": 30, "vertex_stats": 1, "vertex_stats_cols": [3, 4],
              "vertex_stats_feats": [3, 4, 8, 9, 10], "vertex_stats_tw": int(rng.integers(1, 8)),
              "num_threads": int(rng.integers(1, 4))}
    return params, rows, batches_of(rows, int(rng.integers(1, 5)))


@pytest.mark.parametrize("dist", ["cauchy", "pareto", "lognormal", "spikes"])
def test_heavy_tailed_streams_keep_the_moments_of_the_window(core, dist):
    # Large values enter and leave the windows; every statistic stays that
    # of the values in the window, the kurtosis of n values in [1, n].
    for seed in range(6):
        params, rows, batches = heavy_tailed_stream(seed, dist)
        scale = max(max(abs(r[4]), r[3]) for r in rows)
        for g, w in zip(run(core, params, batches), stream(params, batches)):
            got, want = (x[:, 5:].reshape(len(x), 2, 2, 2, 5) for x in (g, w))  # endpoint, direction, column
            avg, sum_, var, skew, kurt = (got[..., k] for k in range(5))
            np.testing.assert_allclose(avg, want[..., 0], rtol=1e-9, atol=1e-12 * scale)
            # An emptied window keeps in its sum the rounding of its last values.
            np.testing.assert_allclose(sum_, want[..., 1], rtol=1e-9, atol=1e-12 * scale)
            np.testing.assert_allclose(var, want[..., 2], rtol=1e-9)
            np.testing.assert_allclose(skew, want[..., 3], rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(kurt, want[..., 4], rtol=1e-9)
            assert (kurt[kurt != 0] >= 1 - 1e-9).all()


def windowed_value_stream(seed):
    """A short stream whose statistics window drops edges nearly every batch,
    with repeated and with rounded values on few vertices."""
    rng = np.random.default_rng(seed)
    pool = [3.25, -0.33, 3.56, 1.0, -1.37]
    rows, t = [], 0
    for i in range(int(rng.integers(3, 25))):
        t += int(rng.integers(0, 4))
        v = float(rng.choice(pool)) if seed % 2 else float(np.round(2 * rng.normal(), 2))
        rows.append([i + 1, int(rng.integers(0, 4)), int(rng.integers(0, 4)), t, v])
    params = {"time_window": int(rng.integers(5, 25)), "vertex_stats": 1, "vertex_stats_cols": [4],
              "vertex_stats_feats": [3, 8, 9, 10], "vertex_stats_tw": int(rng.integers(1, 6))}
    return params, batches_of(rows, int(rng.integers(1, 5)))


def test_windowed_streams_vertex_statistics_equal_brute_force(core):
    for seed in range(400):
        params, batches = windowed_value_stream(seed)
        for g, w in zip(run(core, params, batches), stream(params, batches)):
            variances = g[:, 5:].reshape(len(g), 4, 4)[:, :, 1]
            assert (variances >= 0).all(), seed
            same(g, w)


DBL_MAX = np.finfo(float).max


def exact_statistics(x):
    """Mean, sum, population variance, skewness and kurtosis of the doubles x, exactly (then rounded):
    the values as integers over one power of two."""
    n = len(x)
    ratios = [v.as_integer_ratio() for v in x]
    e = max(d.bit_length() - 1 for _, d in ratios)
    ints = [p << (e - (d.bit_length() - 1)) for p, d in ratios]
    total = sum(ints)
    dev = [n * v - total for v in ints]               # n 2^e (x - mean)
    p2, p3, p4 = (sum(d ** k for d in dev) for k in (2, 3, 4))
    mean = Fraction(total, n << e)
    if p2 == 0:
        return float(mean), float(Fraction(total, 1 << e)), 0.0, 0.0, 0.0
    skew = math.copysign(math.sqrt(Fraction(n * p3 * p3, p2 ** 3)), p3) if p3 else 0.0
    return (float(mean), float(Fraction(total, 1 << e)), float(Fraction(p2, n ** 3 << 2 * e)), skew,
            float(Fraction(n * p4, p2 * p2)))


def two_pass_statistics(x):
    """Variance, skewness and kurtosis computed afresh in double: a compensated mean, then the central
    sums about it."""
    n = len(x)
    mean = math.fsum(x) / n
    s2 = s3 = s4 = 0.0
    for v in x:
        d = v - mean
        s2 += d * d
        s3 += d * d * d
        s4 += d * d * d * d
    return s2 / n, math.sqrt(n) * s3 / (s2 * math.sqrt(s2)), n * s4 / (s2 * s2)


class WindowRecorder(Reference):
    """The reference, noting the values that each vertex's out-statistics count."""

    def vertex_row(self, v):
        self.counted[v] = [self.column_value(f, self.cols[0], False) for f in self.edges if f.s == v and f.counted]
        return super().vertex_row(v)


def hub_stream(values, times=None):
    """Every edge leaves vertex 7 (for one of 13 accounts), one a second unless times are given."""
    t0 = 1_600_000_000
    times = t0 + np.arange(len(values)) if times is None else times
    return [[i, 7, 100 + i % 13, int(t), float(v)] for i, (v, t) in enumerate(zip(values, times))]


def hostile_streams():
    rng = np.random.default_rng(17)
    gaps = 1_600_000_000 + np.cumsum(rng.integers(0, 3, 160))
    spikes = rng.choice([1e8, -3e7, 1e40, 2.5, 1e-6], 120, p=[.05, .05, .02, .48, .4]) * (1 + 0.1 * rng.random(120))
    return {
        "timestamps": (hub_stream(rng.normal(size=160), gaps), 3, 50),
        "-1e9 + N(0,1)": (hub_stream(-1e9 + rng.normal(size=260)), 4, 200),
        "1e6 + 1e-6 N(0,1)": (hub_stream(1e6 + 1e-6 * rng.normal(size=260)), 4, 200),
        "N(0,1)": (hub_stream(rng.normal(size=120)), 4, 30),
        "cauchy": (hub_stream(rng.standard_cauchy(120)), 4, 30),
        "spikes": (hub_stream(spikes), 4, 30),
        "equal, then spread": (hub_stream(np.r_[np.full(60, 0.1), rng.normal(size=60)]), 4, 30),
        "tiny": (hub_stream(1e-30 * rng.lognormal(0, 2, 120)), 4, 30),
    }


@pytest.mark.parametrize("name", list(hostile_streams()))
def test_vertex_statistics_are_those_of_the_window_at_every_row(core, name):
    # The hub's out-statistics at every row against the exact statistics of
    # the values in its window: to 1e-9 where the mean is at most 1e6 spreads
    # from 0, and never more than 10 times off the error of computing them
    # afresh in double where it is farther; for batches of 1, 100 and all rows.
    rows, col, window = hostile_streams()[name]
    params = {"time_window": 10 ** 7, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": [col],
              "vertex_stats_feats": [3, 4, 8, 9, 10], "vertex_stats_tw": window}
    for size in (1, 100, len(rows)):
        batches = batches_of(rows, size)
        ref = WindowRecorder(params)
        for got, batch in zip(run(core, params, batches), batches):
            ref.counted = {}
            ref.transform(batch)
            x = ref.counted[ref.vindex[7]]
            mean, total, *moments = exact_statistics(x)
            sd = math.sqrt(moments[0])
            assert got[0, 5] == pytest.approx(mean, rel=1e-15), (name, size)
            assert got[0, 6] == pytest.approx(total, rel=1e-15, abs=1e-300), (name, size)
            if sd == 0:
                assert not got[:, 7:10].any()
                continue
            # The skewness is judged against 1 (it reads off the spread), the others against themselves.
            scale = np.abs(moments) + [0, 1, 0]
            err = np.abs(got[0, 7:10] - moments) / scale
            if abs(mean) <= 1e6 * sd:
                assert (err <= 1e-9).all(), (name, size, err)
            else:
                fresh = np.abs(np.array(two_pass_statistics(x)) - moments) / scale
                assert (err <= 10 * fresh + 1e-15).all(), (name, size, err, fresh)


def test_long_windows_keep_the_statistics_of_their_values(core):
    # A hub holding about 1,100 values per window, two columns (one far from
    # 0 against its spread): windows of this length keep their summaries
    # only every few dozen values and merge the others again from the edges.
    # Each call's first row against the exact statistics of the window.
    rng = np.random.default_rng(23)
    n, window = 2600, 1100
    values = np.column_stack([1e6 + rng.normal(size=n), rng.lognormal(0, 2, n)])
    rows = [[i, 7, 100 + i % 13, 1_600_000_000 + i, *v] for i, v in enumerate(values)]
    params = {"time_window": 10 ** 7, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": [4, 5],
              "vertex_stats_feats": [3, 4, 8, 9, 10], "vertex_stats_tw": window}
    for k, got in enumerate(run(core, params, batches_of(rows, 100))):
        first = 100 * k                                 # the window: the last call's newest minus `window` on
        counted = values[max(0, first - 1 - window):first + 100]
        for c in range(2):
            mean, total, *moments = exact_statistics(counted[:, c].tolist())
            block = got[0, 6 + 5 * c:6 + 5 * c + 5]     # the source's out block
            assert block[0] == pytest.approx(mean, rel=1e-15) and block[1] == pytest.approx(total, rel=1e-15)
            np.testing.assert_allclose(block[2:], moments, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("bad, avg, sum_", [
    (np.inf, DBL_MAX, DBL_MAX),
    (-np.inf, -DBL_MAX, -DBL_MAX),
    (np.nan, 0.0, 0.0),
    (1e308, 1e308, DBL_MAX),            # finite values whose sum overflows: the mean does not
])
def test_values_that_are_not_finite_read_clamped_and_leave_no_trace(core, bad, avg, sum_):
    # One edge every 2 s, a window of 2 s (aged after each call): the second
    # row's window holds 1e308 and the bad value, the bad values stay up to
    # the sixth row, and the last row's window holds 2, 4 and 8.
    params = {"time_window": 100, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": [4],
              "vertex_stats_feats": [3, 4, 8, 9, 10], "vertex_stats_tw": 2}
    values = [1e308, bad, bad, bad, 2.0, 4.0, 8.0]
    got = np.vstack(run(core, params, [[[i, 7, 8, 2 * i, v]] for i, v in enumerate(values)]))[:, 5:10]
    assert got[1].tolist() == [avg, sum_, 0, 0, 0]
    assert not np.isnan(got).any()
    np.testing.assert_allclose(got[-1], [14 / 3, 14, 56 / 9, 0.3818017741606059, 1.5], rtol=1e-15)


# ------------------------------------------------------------ random streams

def random_stream(seed, n_edges, n_vertices, t_step, raw=1, self_loops=True):
    rng = np.random.default_rng(seed)
    rows = []
    t = 0
    for i in range(n_edges):
        t += int(rng.integers(0, t_step + 1))
        s, d = (int(x) for x in rng.integers(0, n_vertices, 2))
        if not self_loops and s == d:
            d = (d + 1) % n_vertices
        rows.append([1000 + i, 50 + s, 50 + d, t] + [float(x) for x in rng.normal(size=raw).round(3)])
    # Local disorder inside batches: the store admits each batch in time order.
    for i in range(0, n_edges - 1, 3):
        rows[i], rows[i + 1] = rows[i + 1], rows[i]
    return rows


ALL = {
    "time_window": 40,
    **group("fan", 20, [2, 3, 5]), **group("degree", 25, [2, 4]),
    **group("scatter-gather", 20, [2, 3]), **group("temp-cycle", 30, [2, 3, 4, 6]),
    **group("lc-cycle", 15, [2, 3, 4], len=4),
}


@pytest.mark.parametrize("batch", [1, 7, 40])
def test_random_stream_counts_equal_brute_force(core, batch):
    rows = random_stream(3, 160, 14, 2)
    got = run(core, dict(ALL, num_threads=4), batches_of(rows, batch))
    want = stream(ALL, batches_of(rows, batch))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    assert sum(np.count_nonzero(g[:, 5:]) for g in got) > 100   # the stream does form patterns


@pytest.mark.parametrize("seed, threads", [(31, 1), (32, 4)])
def test_dense_cycle_streams_equal_brute_force(core, seed, threads):
    # Few vertices, many parallel edges and equal timestamps: long cycles and big bundles.
    params = {"time_window": 60, "num_threads": threads, **group("temp-cycle", 40, [2, 3, 4, 5, 6, 8]),
              **group("lc-cycle", 30, [2, 3, 4, 6], len=6)}
    rows = random_stream(seed, 150, 8, 1, raw=0)
    for g, w in zip(run(core, params, batches_of(rows, 50)), stream(params, batches_of(rows, 50))):
        np.testing.assert_array_equal(g, w)


def test_vertex_mode_free_edge_limit_and_window(core):
    # Edge-count window on, a global window shorter than the pattern windows.
    params = dict(ALL, time_window=18, max_no_edges=45, num_threads=3)
    rows = random_stream(11, 150, 10, 1, raw=2)
    got = run(core, params, batches_of(rows, 9))
    for g, w in zip(got, stream(params, batches_of(rows, 9))):
        np.testing.assert_array_equal(g, w)


def test_same_features_for_1_2_and_8_threads(core):
    rows = random_stream(5, 240, 25, 1, raw=2)
    params = dict(ALL, vertex_stats=1, vertex_stats_cols=[3, 4, 5], vertex_stats_feats=list(range(11)),
                  vertex_stats_tw=30)
    outs = [np.vstack(run(core, dict(params, num_threads=n), batches_of(rows, 80))) for n in (1, 2, 8)]
    np.testing.assert_array_equal(outs[0], outs[1])
    np.testing.assert_array_equal(outs[0], outs[2])


def test_both_deliverables_agree(core, core_avx2):
    rows = random_stream(8, 200, 15, 2, raw=2)
    params = dict(ALL, vertex_stats=1, vertex_stats_cols=[4, 5], vertex_stats_feats=list(range(11)),
                  vertex_stats_tw=25)
    a = run(core, params, batches_of(rows, 20))
    b = run(core_avx2, params, batches_of(rows, 20))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_vertex_statistics_equal_numpy_over_the_window(core):
    # Statistics window shorter than the graph window: the moments cover the
    # last 12 time units, min, max and median every held edge.
    params = {"time_window": 30, "num_threads": 2, "vertex_stats": 1, "vertex_stats_cols": [0, 3, 4, 5, 6],
              "vertex_stats_feats": list(range(11)), "vertex_stats_tw": 12}
    rows = random_stream(21, 300, 6, 1, raw=3)
    for r in rows:
        r[6] += 1e7                                    # a column with a large mean
    got = run(core, params, batches_of(rows, 25))
    want = stream(params, batches_of(rows, 25))
    for g, w in zip(got, want):
        same(g, w)
    assert np.count_nonzero(np.vstack(got)[:, 7:]) > 1000


def test_export_then_import_gives_the_same_features(core):
    params = dict(ALL, vertex_stats=1, vertex_stats_cols=[4, 5], vertex_stats_feats=list(range(11)),
                  vertex_stats_tw=25, num_threads=2)
    rows = random_stream(13, 220, 12, 2, raw=2)
    for i, r in enumerate(rows):                       # distinct times: no tie-break on vertex numbering
        r[3] = 3 * i
    first, nxt = rows[:180], rows[180:]
    a = Pre(core, params)
    for b in batches_of(first, 30):
        a.transform(b)
    saved = a.export()
    assert saved.shape[1] == 6 and 0 < saved.shape[0] < 180
    b = Pre(core, params)
    assert core.gf_import_graph(b.h, saved) == -1
    np.testing.assert_array_equal(b.export(), saved)
    same(b.transform(nxt), a.transform(nxt))


def tie_streams(seed, count):
    """Short streams on 3 to 8 vertices with ties, self loops, parallel and late edges and NaN raw values,
    each with its own windows and split into calls; every pattern, or all but the length-constrained cycles,
    and vertex statistics of the vertex columns and the raw ones, minimum, maximum and median of the vertex
    columns or not (so that the vertex numbers are read, or not), and up to three cuts for a chain of
    exports."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        nv, n, raw = int(rng.integers(3, 9)), int(rng.integers(10, 50)), int(rng.integers(0, 3))
        t, rows = 0, []
        for i in range(n):
            t += int(rng.integers(0, 3))
            s, d = (int(x) for x in rng.integers(0, nv, 2))
            values = [float(x) for x in rng.normal(size=raw).round(2)]
            values = [np.nan if rng.random() < 0.2 else v for v in values]
            rows.append([1000 + i, 50 + s, 50 + d, t - int(rng.integers(0, 4)) * (rng.random() < 0.1)] + values)
        cols = [1, 2, 3] if rng.random() < 0.5 else [3]
        params = {"time_window": int(rng.integers(1, 6)), "num_threads": int(rng.choice([1, 2])),
                  **group("fan", int(rng.integers(1, 6)), [2, 3]), **group("degree", 3, [2, 4]),
                  **group("scatter-gather", int(rng.integers(1, 8)), [2, 3]),
                  **group("temp-cycle", int(rng.integers(2, 12)), [2, 4]),
                  "vertex_stats": 1, "vertex_stats_cols": cols + list(range(4, 4 + raw)),
                  "vertex_stats_feats": [0, 1, 3, 5, 6, 7] if rng.random() < 0.5 else [0, 1, 3, 4, 8],
                  "vertex_stats_tw": int(rng.integers(1, 6))}
        if rng.random() < 0.5:
            params.update(group("lc-cycle", int(rng.integers(2, 12)), [2, 3, 5], len=int(rng.integers(2, 7))))
        if rng.random() < 0.3:
            params["max_no_edges"] = int(rng.integers(1, 8))
        cuts = sorted({int(c) for c in rng.integers(1, n, int(rng.integers(1, 8)))})
        batches = [b.tolist() for b in np.split(np.array(rows, np.float64), cuts)]
        chain = sorted({int(c) for c in rng.integers(1, len(batches) + 1, int(rng.integers(1, 4)))})
        yield params, batches, chain


def reads_numbers(params):
    return bool(params.get("lc-cycle")) or (bool({1, 2} & set(params["vertex_stats_cols"]))
                                            and bool({5, 6, 7} & set(params["vertex_stats_feats"])))


@pytest.mark.parametrize("seed", [41, 42])
def test_a_chain_of_exports_continues_as_the_uninterrupted_run(core, seed):
    # Exported after up to three calls, each export imported into a new handle that goes on: every row as in
    # the uninterrupted run, NaN raw values included (the minimum, maximum and median leave NaN out, so they
    # do not depend on the order in which the values came). The vertex numbers decide which same-second edges
    # of a call take part in a length-constrained cycle and what minimum, maximum and median read of columns
    # 1 and 2: where they are read, the export carries them; elsewhere it holds the edges alone.
    differ = rows_after = with_vertex_rows = 0
    for params, batches, chain in tie_streams(seed, 150):
        got = run(core, params, batches)
        for g, w in zip(got, stream(params, batches)):
            same(g, w)
        h, done = Pre(core, params), 0
        for cut in chain:
            for b in batches[done:cut]:
                h.transform(b)
            done = cut
            saved = h.export()
            has_vertex_rows = bool(np.isnan(saved[:, 0]).any())
            assert has_vertex_rows <= reads_numbers(params)
            with_vertex_rows += has_vertex_rows
            h = Pre(core, params)
            assert core.gf_import_graph(h.h, saved) == -1
            np.testing.assert_array_equal(h.export(), saved)         # the copy numbers its vertices as the original
        for b, want in zip(batches[done:], got[done:]):
            g = h.transform(b)
            differ += int(np.sum(~np.isclose(g, want, rtol=1e-9, atol=1e-9, equal_nan=True).all(axis=1)))
            rows_after += len(b)
    assert differ == 0, f"{differ} of {rows_after} rows differ"
    assert with_vertex_rows > 40 and rows_after > 800, (with_vertex_rows, rows_after)


def test_the_order_statistics_of_a_resumed_stream_leave_nan_out(mod):
    # The in-edges of vertex 1 hold NaN, 7 and -3 at the last row; the uninterrupted run read the median
    # NaN and the resumed one 7.
    p = {"time_window": 100, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": [4],
         "vertex_stats_feats": [5, 6, 7], "vertex_stats_tw": 5}
    a = Pre(mod, p)
    for r in [[273, 9, 1, 50, 8.0], [366, 7, 1, 146, np.nan], [373, 9, 1, 149, 7.0], [424, 9, 2, 211, 4.0]]:
        a.transform([r])
    b = Pre(mod, p)
    mod.gf_import_graph(b.h, a.export())
    last = [[454, 6, 1, 225, -3.0]]
    assert a.transform(last)[0, -3:].tolist() == b.transform(last)[0, -3:].tolist() == [-3, 7, 2]


def exact_median(x):
    """Median of doubles, the mean of the middle two rounded once (infinities as IEEE adds them)."""
    x = sorted(x)
    n = len(x)
    if n % 2:
        return x[n // 2]
    a, b = x[n // 2 - 1], x[n // 2]
    if math.isinf(a) or math.isinf(b):
        return (a + b) * 0.5
    return float((Fraction(a) + Fraction(b)) / 2)


def flushed(x):
    """x as the module computes with it: a subnormal reads as a zero of its sign."""
    return [math.copysign(0.0, v) if abs(v) < np.finfo(float).tiny else v for v in x]


def test_minimum_maximum_and_median_against_exact_values(mod):
    # A hub's out-edges over values next to the edges of the order: zeros, whole numbers, ties, the largest
    # doubles, the smallest normal and subnormal ones, infinities and NaN; each call's row against the exact
    # statistics of the values held (NaN left out; 0 when none is left).
    rng = np.random.default_rng(31)
    tiny, dmin = 5e-324, np.finfo(float).tiny
    palette = [0.0, -0.0, 1.0, 2.0, 3.0, -1.0, 0.5, 1e308, -1e308, DBL_MAX, -DBL_MAX, np.nextafter(DBL_MAX, 0),
               tiny, -tiny, dmin, -dmin, 3 * dmin, np.inf, -np.inf, np.nan, 0.1, 0.2]
    p = {"time_window": 6, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": [4],
         "vertex_stats_feats": [5, 6, 7], "vertex_stats_tw": 6}
    checked = 0
    for trial in range(40):
        h = Pre(mod, p)
        values = rng.choice(palette, 30)
        held = []
        for i, v in enumerate(values):
            got = h.transform([[i, 7, 100 + i % 5, i, v]])[0, 5:8]     # the source's out block
            held = [(t, x) for t, x in held if t >= i - 7] + [(i, v)]  # left at the end of the last call
            x = flushed([float(x) for _, x in held if not math.isnan(x)])
            want = [min(x), max(x), exact_median(x)] if x else [0.0, 0.0, 0.0]
            np.testing.assert_array_equal(flushed(got), flushed(want), err_msg=f"trial {trial}, row {i}, held {held}")
            checked += 1
    assert checked == 1200


def test_vertex_rows_carry_the_numbering(mod):
    # Vertices 101 and 102 were met first by an edge that has left; a plain import of the two held edges
    # would number 103, 100, 102 and count the call's two-cycle otherwise.
    p = {"time_window": 2, "num_threads": 1, **group("lc-cycle", 10, [3, 5], len=6)}
    a = Pre(mod, p)
    a.transform([[224, 101, 102, 50], [214, 103, 100, 53]])
    a.transform([[217, 102, 100, 53]])
    saved = a.export()
    nan = float("nan")
    np.testing.assert_array_equal(saved, [[214, 103, 100, 53], [217, 102, 100, 53], [nan, 4, nan, nan],
                                          [nan, 101, 102, 103], [nan, 100, nan, nan]])
    copy, edges_only = Pre(mod, p), Pre(mod, p)
    mod.gf_import_graph(copy.h, saved)
    mod.gf_import_graph(edges_only.h, saved[:2].copy())
    last = [[216, 100, 102, 59], [220, 102, 100, 59]]
    assert a.transform(last)[:, 4].tolist() == copy.transform(last)[:, 4].tolist() == [2, 1]
    assert edges_only.transform(last)[:, 4].tolist() == [1, 1]


FRESH = {"time_window": 10, "num_threads": 1, **group("degree", 10, [2, 5])}
STATS = {"vertex_stats": 1, "vertex_stats_tw": 10}


@pytest.mark.parametrize("extra, vertex_rows", [
    ({}, False),
    (group("lc-cycle", 10, [2, 3], len=3), True),
    (dict(STATS, vertex_stats_cols=[1, 4], vertex_stats_feats=[6]), True),     # the maximum of column 1
    (dict(STATS, vertex_stats_cols=[2], vertex_stats_feats=[7]), True),        # the median of column 2
    (dict(STATS, vertex_stats_cols=[1, 2], vertex_stats_feats=[0, 1, 3, 4, 8]), False),  # the ids as given
    (dict(STATS, vertex_stats_cols=[3, 4], vertex_stats_feats=[5, 6, 7]), False),
])
def test_an_export_lists_the_vertices_only_where_their_numbers_are_read(mod, extra, vertex_rows):
    # 3,000 edges between fresh accounts, ten a second: the graph holds the last 110, its numbering
    # 6,000 vertices. The export lists them only where the configuration reads the numbers.
    rows = np.array([[i, 2 * i, 2 * i + 1, i // 10, 0.5] for i in range(3000)], np.float64)
    h = Pre(mod, dict(FRESH, **extra))
    for b in batches_of(rows, 100):
        h.partial_fit(b)
    held = h.export()
    assert held[:110].tolist() == rows[-110:].tolist()
    assert held.shape[0] == (110 + 1 + 6000 // 4 if vertex_rows else 110)
    copy = Pre(mod, dict(FRESH, **extra))
    mod.gf_import_graph(copy.h, held)
    nxt = [[9000, 1, 5990, 300, 1.0], [9001, 5990, 7, 300, 2.0], [9002, 5991, 1, 301, 3.0]]
    np.testing.assert_array_equal(copy.transform(nxt), h.transform(nxt))


def late_stream(seed, n=150, n_vertices=8):
    """One edge every 4 time units, a quarter of them up to 40 early or late, so that the edge-count window
    takes late edges and, now and then, the newest edge held; distinct timestamps."""
    rng = np.random.default_rng(seed)
    rows, used = [], set()
    for i in range(n):
        t, moved = 4 * i, rng.random() < 0.25
        while moved or t in used:
            t, moved = 4 * i + int(rng.integers(-40, 41)), False
        used.add(t)
        s, d = (int(x) for x in rng.integers(0, n_vertices, 2))
        rows.append([1000 + i, 50 + s, 50 + d, t, round(float(rng.normal()), 3)])
    return rows


@pytest.mark.parametrize("max_edges", [1, 2, 3])
def test_count_window_taking_the_newest_edge_and_export_continuity(core, max_edges):
    # The windows are measured from the newest timestamp held, which drops
    # when the edge-count window takes the newest edge: against brute force.
    # An export taken after any call, imported into a new handle, continues
    # as the original, except right after a re-sort has moved edges older
    # than the window to the front (the import drops them at once).
    params = dict(ALL, time_window=30, max_no_edges=max_edges, vertex_stats=1, vertex_stats_cols=[3, 4],
                  vertex_stats_feats=list(range(11)), vertex_stats_tw=10, num_threads=2)
    batches = batches_of(late_stream(max_edges), 3)
    got = run(core, params, batches)
    ref, newest, taken = Reference(params), -1, 0
    for b, g in zip(batches, got):
        same(g, ref.transform(b))
        newest = max([newest] + [r[3] for r in b])
        taken += max(e.ts for e in ref.edges) < newest
    assert taken > 5, taken
    a, continued = Pre(core, params), 0
    for k, b in enumerate(batches[:-1]):
        a.transform(b)
        saved = a.export()
        if saved[0, 3] < saved[:, 3].max() - 30:
            continue
        imported = Pre(core, params)
        assert core.gf_import_graph(imported.h, saved) == -1
        np.testing.assert_array_equal(imported.export(), saved)
        for later, want in zip(batches[k + 1:k + 11], got[k + 1:k + 11]):
            same(imported.transform(later), want)
        continued += 1
    assert continued > len(batches) // 2
