"""Temporal-cycle features do not depend on the thread count.

The graph features count temporal cycles with the fine-grained parallel
search. On a graph whose edges each close many cycles, idle threads take over
tasks of one search while the thread they were taken from goes on; every run
on any number of threads must give the features of a one-thread run.
"""
import networkx as nx
import numpy as np


def les_miserables_rows(seed=0, span=1000):
    """networkx's Les Miserables graph, every pair of neighbours exchanging one to
    three edges in each direction at random times: rows (id, source, target, time)
    in time order."""
    g = nx.les_miserables_graph()
    index = {v: i for i, v in enumerate(sorted(g.nodes()))}
    rng = np.random.default_rng(seed)
    edges = []
    for a, b in sorted(g.edges()):
        for s, d in ((a, b), (b, a)):
            edges += [(index[s], index[d], int(rng.integers(0, span))) for _ in range(int(rng.integers(1, 4)))]
    edges.sort(key=lambda e: e[2])
    return np.array([[i, s, d, t] for i, (s, d, t) in enumerate(edges)], dtype=np.float64)


def temporal_cycle_features(mod, rows, window, threads):
    h = mod.gf_allocate()
    mod.gf_set_params(h, {"time_window": window, "temp-cycle": 1, "temp-cycle_tw": window,
                          "temp-cycle_bins": list(range(2, 12)), "num_threads": threads})
    out = np.zeros((len(rows), 4 + mod.gf_get_num_engineered_features(h)))
    mod.gf_transform(h, rows, out)
    return out


def test_temporal_cycle_features_equal_on_1_2_and_4_threads(core):
    rows = les_miserables_rows()
    want = temporal_cycle_features(core, rows, 600, 1)
    assert want[:, 4:].sum() > 2_000_000       # the cycles of many edges, counted on every edge
    for threads in (2, 4, 2, 4):
        got = temporal_cycle_features(core, rows, 600, threads)
        differ = np.flatnonzero((got != want).any(axis=1))
        assert differ.size == 0, f"{threads} threads: {differ.size} rows differ"
