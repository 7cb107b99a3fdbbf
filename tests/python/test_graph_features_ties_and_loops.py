"""Length-constrained cycles closed on a timestamp tie and scatter-gather
around self loops, through the gf_ methods: the worked examples, and random
streams with ties, parallel edges and self loops against brute-force counts
written from the patterns' definitions (one row per call) and against the
reference of gf_reference.py (batches, one call)."""
import itertools

import numpy as np
import pytest

from gf_reference import batches_of, find_bin, stream

LC = {"time_window": 10 ** 6, "lc-cycle": 1, "lc-cycle_tw": 10, "lc-cycle_bins": [2, 3, 4], "lc-cycle_len": 4}
SG = {"time_window": 10 ** 6, "scatter-gather": 1, "scatter-gather_tw": 10, "scatter-gather_bins": [2, 3]}


def features(mod, params, calls, threads=1):
    """Engineered columns of every row, the calls given one gf_transform each."""
    h = mod.gf_allocate()
    assert mod.gf_set_params(h, dict(params, num_threads=threads)) == -1
    n = mod.gf_get_num_engineered_features(h)
    outs = []
    for rows in calls:
        x = np.array(rows, np.float64)
        out = np.zeros((len(x), x.shape[1] + n))
        assert mod.gf_transform(h, x, out) == -1
        outs.append(out[:, x.shape[1]:])
    return np.vstack(outs)


def one_per_call(rows):
    return [[r] for r in rows]


# ---------------------------------------------------------------- worked examples

# (params, rows, last row one per call, all rows in one call)
EXAMPLES = {
    # 0 -> 1 and 1 -> 0 in the same second: the call of the second edge
    # completes the cycle, whichever of the two vertices the graph met first.
    "lc tie": (LC, [[0, 0, 1, 5], [1, 1, 0, 5]], [1, 0, 0], [[1, 0, 0], [1, 0, 0]]),
    "lc tie, 1 met first": (LC, [[9, 9, 1, 4], [0, 0, 1, 5], [1, 1, 0, 5]], [1, 0, 0], None),
    "lc tie, 0 met first": (LC, [[9, 9, 0, 4], [0, 0, 1, 5], [1, 1, 0, 5]], [1, 0, 0], None),
    # 1 -> {2, 4}, 2 -> 4: one intermediate; the source's self loop makes
    # no second one.
    "sg source self loop": (SG, [[0, 1, 2, 0], [1, 1, 1, 0], [2, 1, 4, 0], [3, 2, 4, 1]], [0, 0], None),
    # 1 -> {2, 4}, 2 -> 4, the target's self loop, 1 -> 2 last: the same
    # instance seen from its first hop.
    "sg target self loop": (SG, [[0, 2, 4, 0], [1, 4, 4, 0], [2, 1, 4, 0], [3, 1, 2, 1]], [0, 0], None),
    "sg two intermediates": (SG, [[0, 1, 2, 0], [1, 1, 3, 0], [2, 3, 4, 0], [3, 2, 4, 1]], [1, 0], None),
}


@pytest.mark.parametrize("name", EXAMPLES)
def test_worked_examples(mod, name):
    params, rows, last, together = EXAMPLES[name]
    np.testing.assert_array_equal(features(mod, params, one_per_call(rows))[-1], last)
    if together is not None:
        np.testing.assert_array_equal(features(mod, params, [rows]), together)


# ---------------------------------------------------------------- brute force, one row per call

def tie_stream(seed, n, vertices, loops=0.15):
    """Rows in time order, about three a second, vertex pairs repeating, self loops on a share of them."""
    rng = np.random.default_rng(seed)
    rows, t = [], 0
    for i in range(n):
        t += int(rng.random() < 0.35)
        s, d = (int(x) for x in rng.integers(0, vertices, 2))
        if s == d and rng.random() >= loops:
            d = (s + 1) % vertices
        rows.append([100 + i, 7 * s, 7 * d, t])
    return rows


def lc_counts(rows, params):
    """Per row (one per call): the simple cycles of at most len edges through its edge whose every other
    hop has an edge in [t - window, t] among the rows up to it, by bin of their length."""
    tw, bins, k = params["lc-cycle_tw"], params["lc-cycle_bins"], params["lc-cycle_len"]
    out = []
    for i, (_, u, v, t) in enumerate(rows):
        counts = [0] * len(bins)
        if u != v:
            hops = {(a, b) for _, a, b, ts in rows[:i + 1] if a != b and t - tw <= ts <= t}
            verts = {a for a, _ in hops} | {b for _, b in hops}
            # paths v -> ... -> u over distinct vertices other than u and v
            for m in range(k - 1):
                for mid in itertools.permutations(verts - {u, v}, m):
                    path = (v,) + mid + (u,)
                    if all(h in hops for h in zip(path, path[1:])):
                        counts[find_bin(bins, m + 2)] += 1
        out.append(counts)
    return np.array(out, dtype=np.float64)


def sg_counts(rows, params):
    """Per row (one per call, rows in time order): the instances in which its edge u -> v is a first hop
    (source u, each target t) or a second hop (target v, each source c), with the intermediates w (neither
    end) whose two hops both have an edge in [t - window, t], when there are two or more."""
    tw, bins = params["scatter-gather_tw"], params["scatter-gather_bins"]
    out = []
    for i, (_, u, v, t) in enumerate(rows):
        counts = [0] * len(bins)
        if u != v:
            pairs = {(a, b) for _, a, b, ts in rows[:i + 1] if a != b and t - tw <= ts <= t}
            verts = {a for a, _ in pairs} | {b for _, b in pairs}
            views = [(u, c) for c in verts if (v, c) in pairs and c != u] + \
                    [(c, v) for c in verts if (c, u) in pairs and c != v]
            for s, d in views:
                mids = [w for w in verts if w not in (s, d) and (s, w) in pairs and (w, d) in pairs]
                if len(mids) >= 2:
                    counts[find_bin(bins, len(mids))] += 1
        out.append(counts)
    return np.array(out, dtype=np.float64)


STREAMS = [(seed, 18 + seed % 9, 3 + seed % 5) for seed in range(48)]


@pytest.mark.parametrize("threads", [1, 4])
def test_one_row_per_call_equals_brute_force(mod, threads):
    found = np.zeros(2)
    for seed, n, vertices in STREAMS[::threads]:   # a call per row: fewer streams on a team of four
        rows = tie_stream(seed, n, vertices)
        got = features(mod, {**LC, **SG}, one_per_call(rows), threads)   # scatter-gather columns first
        np.testing.assert_array_equal(got[:, :2], sg_counts(rows, SG), err_msg=f"scatter-gather, seed {seed}")
        np.testing.assert_array_equal(got[:, 2:], lc_counts(rows, LC), err_msg=f"lc-cycle, seed {seed}")
        found += [got[:, :2].sum(), got[:, 2:].sum()]
    assert found.min() > 20


def test_last_row_has_the_cycles_of_the_call_that_holds_all_rows(mod):
    # One call credits a row with every cycle of the call it lies on; one row
    # per call credits the last row with the cycles it completes, which are
    # all the cycles through it.
    for seed, n, vertices in STREAMS:
        rows = tie_stream(seed, n, vertices)
        last = features(mod, LC, one_per_call(rows))[-1]
        together = features(mod, LC, [rows])[-1]
        np.testing.assert_array_equal(last > 0, together > 0, err_msg=f"seed {seed}")


# ---------------------------------------------------------------- reference, batches and one call

ALL = {"time_window": 10 ** 6, "fan": 1, "fan_tw": 6, "fan_bins": [2, 3], "degree": 1, "degree_tw": 6,
       "degree_bins": [2, 4], "temp-cycle": 1, "temp-cycle_tw": 8, "temp-cycle_bins": [2, 3, 4],
       **LC, **{k: v for k, v in SG.items() if k != "time_window"}}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("batch", [1, 5, 1000])
def test_batches_equal_the_reference(mod, batch, threads):
    for seed in range(6):
        rows = tie_stream(100 + seed, 40, 4 + seed % 3, loops=0.3)
        calls = batches_of(rows, batch)
        np.testing.assert_array_equal(features(mod, ALL, calls, threads),
                                      np.vstack(stream(ALL, calls))[:, 4:], err_msg=f"seed {seed}")
