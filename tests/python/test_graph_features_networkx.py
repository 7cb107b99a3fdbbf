"""Cycle counts per edge against networkx's simple-cycle enumeration."""
from collections import Counter

import networkx as nx
import numpy as np
import pytest

BINS = list(range(2, 12))


def random_digraph(seed, n, m):
    """A directed graph without parallel edges or self loops, with distinct timestamps."""
    rng = np.random.default_rng(seed)
    pairs = set()
    while len(pairs) < m:
        a, b = (int(x) for x in rng.integers(0, n, 2))
        if a != b:
            pairs.add((a, b))
    pairs = sorted(pairs)
    times = rng.permutation(len(pairs)) + 1
    return [(i, a, b, int(t)) for i, ((a, b), t) in enumerate(zip(pairs, times))]


def engine_counts(mod, params, edges, threads):
    h = mod.gf_allocate()
    mod.gf_set_params(h, dict(params, num_threads=threads))
    x = np.array(edges, dtype=np.float64)
    out = np.zeros((len(edges), 4 + mod.gf_get_num_engineered_features(h)))
    mod.gf_transform(h, x, out)
    return {int(r[0]): r[4:] for r in out}


def per_edge(cycles, edges):
    """Count per (edge id, length bin) over the given vertex cycles."""
    eid = {(a, b): i for i, a, b, _ in edges}
    counts = Counter()
    for c in cycles:
        for a, b in zip(c, c[1:] + c[:1]):
            counts[(eid[(a, b)], BINS.index(min(len(c), BINS[-1])))] += 1
    return counts


def as_counter(got):
    return Counter({(i, b): int(v) for i, row in got.items() for b, v in enumerate(row) if v})


@pytest.mark.parametrize("seed, threads", [(1, 1), (2, 3)])
def test_length_constrained_cycles_equal_networkx(core, seed, threads):
    edges = random_digraph(seed, 12, 40)
    g = nx.DiGraph([(a, b) for _, a, b, _ in edges])
    params = {"time_window": 10_000, "lc-cycle": 1, "lc-cycle_tw": 10_000, "lc-cycle_len": 5, "lc-cycle_bins": BINS}
    want = per_edge(list(nx.simple_cycles(g, length_bound=5)), edges)
    got = as_counter(engine_counts(core, params, edges, threads))
    assert sum(want.values()) > 50
    assert got == want


@pytest.mark.parametrize("seed", [3, 4])
def test_temporal_cycles_equal_time_ordered_networkx_cycles(core, seed):
    edges = random_digraph(seed, 11, 38)
    g = nx.DiGraph([(a, b) for _, a, b, _ in edges])
    ts = {(a, b): t for _, a, b, t in edges}

    def temporal(c):
        # Some rotation of the cycle has strictly increasing timestamps.
        hops = [ts[(a, b)] for a, b in zip(c, c[1:] + c[:1])]
        k = hops.index(min(hops))
        rot = hops[k:] + hops[:k]
        return all(x < y for x, y in zip(rot, rot[1:]))

    cycles = [c for c in nx.simple_cycles(g) if temporal(c)]
    params = {"time_window": 10_000, "temp-cycle": 1, "temp-cycle_tw": 10_000, "temp-cycle_bins": BINS}
    want = per_edge(cycles, edges)
    got = as_counter(engine_counts(core, params, edges, 2))
    assert len(cycles) > 5
    assert got == want
