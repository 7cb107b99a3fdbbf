"""Temporal-cycle features do not depend on the thread count.

The graph features count temporal cycles with the fine-grained parallel
search. On a graph whose edges each close many cycles, idle threads take over
tasks of one search while the thread they were taken from goes on; every run
on any number of threads must give the features of a one-thread run.
"""
import numpy as np

from test_cycle_engine_networkx import les_miserables_interactions


def les_miserables_rows(seed=0, span=1000):
    """les_miserables_interactions as rows (id, source, target, time)."""
    edges = les_miserables_interactions(seed, span)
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
