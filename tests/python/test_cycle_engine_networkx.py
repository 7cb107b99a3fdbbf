"""The cycle engine against networkx.

No Python method reaches the engine, so these tests run its command-line
driver (build/bin/gyrex_cycles) on edge-list files. For every root edge the
static graph of the hops that the time-window rule admits is handed to
networkx.simple_cycles (with length_bound for the length-constrained
search); the cycles through the root hop are what the engine must report
from that root. Temporal cycle counts are checked on the same networkx
cycles by counting their time-increasing edge choices.
"""
import collections
import itertools
import os
import subprocess

import networkx as nx
import numpy as np
import pytest

from conftest import BUILD_DIR

DRIVER = os.path.join(os.path.dirname(BUILD_DIR), "bin", "gyrex_cycles")


def random_edges(seed, n, m, t_range):
    """Random temporal multigraph: parallel edges, equal timestamps, self loops."""
    rng = np.random.default_rng(seed)
    edges = []
    for _ in range(m):
        s, d = (int(x) for x in rng.integers(0, n, 2))
        t = int(rng.integers(0, t_range))
        edges.append((s, d, t))
        if rng.random() < 0.2:
            edges.append((s, d, t if rng.random() < 0.5 else int(rng.integers(0, t_range))))
    return edges  # the id of an edge is its position


def write_edges(tmp_path, edges):
    path = tmp_path / "edges.txt"
    path.write_text("# src dst t\n" + "".join(f"{s} {d} {t}\n" for s, d, t in edges))
    return str(path)


def run_driver(path, algo, window, *args):
    out = subprocess.run([DRIVER, path, algo, str(window), *map(str, args)], capture_output=True, text=True,
                         check=True, env={**os.environ, "OMP_WAIT_POLICY": "passive"}).stdout
    cycles, hist = [], {}
    for line in out.splitlines():
        if line.startswith("C "):
            parts = line[2:].split(" ;")
            verts = tuple(int(v) for v in parts[0].split())
            hops = tuple(tuple(sorted(int(i) for i in p.split(",") if i.strip())) for p in parts[1:])
            cycles.append((verts, hops))
        elif line.startswith("H "):
            _, k, c = line.split()
            hist[int(k)] = int(c)
    return sorted(cycles), hist


def qualifies(t, t0, w, s, x, invert):
    """The time-window rule: the hop tested at vertex x for the root (t0, s)."""
    if not invert:
        return (t > t0 if s < x else t >= t0) and t <= t0 + w
    return (t < t0 if s < x else t <= t0) and t >= t0 - w


def held_before_batch(edges, i, batch):
    """An inverted batch run also admits an edge of the root's second that came before the batch's edges of
    its hop and second (and is none of them)."""
    return all(not (j in batch and edges[j] == edges[i]) for j in range(i + 1))


def window_cycles(edges, roots, window, invert, length_bound=None, batch=False):
    """Per root edge, networkx's simple cycles of the admitted hops through the root hop (batch: the roots
    are the batch of a batch run)."""
    cycles, hist = [], collections.Counter()
    batch = set(roots) if batch else None
    for rid in roots:
        src, dst, t0 = edges[rid]
        if src == dst:
            continue
        s, u = (dst, src) if invert else (src, dst)
        # search-direction hops a -> b with their admitted edge ids
        hops = collections.defaultdict(list)
        for i, (a, b, t) in enumerate(edges):
            if a == b:
                continue
            frm, to = (b, a) if invert else (a, b)
            if qualifies(t, t0, window, s, frm, invert) or (
                    batch is not None and invert and t == t0 and held_before_batch(edges, i, batch)):
                hops[(frm, to)].append(i)
        g = nx.DiGraph()
        g.add_edges_from(hops)
        g.add_edge(s, u)
        for cyc in nx.simple_cycles(g, length_bound=length_bound):
            if s not in cyc:
                continue
            k = cyc.index(s)
            cyc = cyc[k:] + cyc[:k]
            if len(cyc) < 2 or cyc[1] != u:
                continue
            ids = [(rid,)] + [tuple(sorted(hops[(cyc[j], cyc[(j + 1) % len(cyc)])]))
                              for j in range(1, len(cyc))]
            cycles.append((tuple(cyc), tuple(ids)))
            hist[len(cyc)] += 1
    return sorted(cycles), dict(hist)


def temporal_hist(edges, roots, window, invert, length_bound):
    """Temporal cycles per length: networkx's simple cycles of the edges in the
    root's window, each counted once per time-increasing choice of edges."""
    hist = collections.Counter()
    for rid in roots:
        src, dst, t0 = edges[rid]
        if src == dst:
            continue
        s, u = (dst, src) if invert else (src, dst)
        by_hop = collections.defaultdict(list)
        for a, b, t in edges:
            if a == b:
                continue
            frm, to = (b, a) if invert else (a, b)
            if (t0 < t <= t0 + window) if not invert else (t0 - window <= t < t0):
                by_hop[(frm, to)].append(t)
        g = nx.DiGraph()
        g.add_edges_from(by_hop)
        g.add_edge(s, u)
        for cyc in nx.simple_cycles(g, length_bound=length_bound):
            if s not in cyc:
                continue
            k = cyc.index(s)
            cyc = cyc[k:] + cyc[:k]
            if cyc[1] != u:
                continue
            times = [by_hop[(cyc[j], cyc[(j + 1) % len(cyc)])] for j in range(1, len(cyc))]
            n = sum(1 for choice in itertools.product(*times)
                    if all((a < b) if not invert else (a > b) for a, b in zip((t0,) + choice, choice)))
            if n:
                hist[len(cyc)] += n
    return dict(hist)


pytestmark = pytest.mark.skipif(not os.path.exists(DRIVER), reason="the cycle engine driver is not built")

CASES = [(seed, n, m, t_range, window) for seed, (n, m, t_range, window) in enumerate(
    [(6, 30, 10, 4), (8, 40, 20, 1000), (10, 45, 30, 12), (7, 35, 8, 0), (12, 60, 50, 20)])]


@pytest.mark.parametrize("seed,n,m,t_range,window", CASES)
@pytest.mark.parametrize("mode", ["forward", "inverted", "batch"])
def test_length_constrained_cycles_match_networkx(tmp_path, seed, n, m, t_range, window, mode):
    edges = random_edges(seed, n, m, t_range)
    path = write_edges(tmp_path, edges)
    invert = mode != "forward"
    batch = len(edges) // 3
    roots = range(len(edges) - batch, len(edges)) if mode == "batch" else range(len(edges))
    for length in (2, 3, 5):
        want, want_hist = window_cycles(edges, roots, window, invert, length_bound=length, batch=mode == "batch")
        for algo, threads in (("lc-fine", 1), ("lc-coarse", 4), ("lc-fine", 8)):
            extra = ["--batch", batch] if mode == "batch" else (["--invert"] if invert else [])
            got, hist = run_driver(path, algo, window, "--len", length, "--threads", threads, "--cycles", *extra)
            assert got == want, (algo, length, threads)
            assert hist == want_hist


@pytest.mark.parametrize("seed,n,m,t_range,window", CASES[:4])
@pytest.mark.parametrize("invert", [False, True])
def test_time_window_cycles_match_networkx(tmp_path, seed, n, m, t_range, window, invert):
    edges = random_edges(seed, n, m, t_range)
    path = write_edges(tmp_path, edges)
    want, want_hist = window_cycles(edges, range(len(edges)), window, invert)
    want = sorted((v, tuple(() for _ in v)) for v, _ in want)
    for algo, threads, unions in (("tw-fine", 4, True), ("tw-coarse", 1, True), ("tw-fine", 2, False)):
        args = ["--threads", threads, "--cycles"] + (["--invert"] if invert else []) + ([] if unions else ["--no-unions"])
        got, hist = run_driver(path, algo, window, *args)
        assert got == want, (algo, threads, unions)
        assert hist == want_hist


@pytest.mark.parametrize("seed,n,m,t_range,window", CASES)
@pytest.mark.parametrize("mode", ["forward", "inverted", "batch"])
def test_temporal_cycle_counts_match_networkx(tmp_path, seed, n, m, t_range, window, mode):
    edges = random_edges(seed, n, m, t_range)
    path = write_edges(tmp_path, edges)
    invert = mode != "forward"
    batch = len(edges) // 3
    roots = range(len(edges) - batch, len(edges)) if mode == "batch" else range(len(edges))
    length = 6
    want = temporal_hist(edges, roots, window, invert, length)
    for algo, threads, extra in (("temporal-fine", 4, []), ("temporal-coarse", 1, []),
                                 ("temporal-coarse", 8, ["--unbundled"]), ("temporal-coarse", 2, ["--no-unions"])):
        where = ["--batch", batch] if mode == "batch" else (["--invert"] if invert else [])
        _, hist = run_driver(path, algo, window, "--len", length, "--threads", threads, *extra, *where)
        assert hist == want, (algo, threads, extra)


def test_driver_reports_bad_files(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_text("0 1 5\n2 x 7\n")
    res = subprocess.run([DRIVER, str(path), "lc-fine", "10", "--len", "3"], capture_output=True, text=True)
    assert res.returncode == 1
    assert f"on line 2 in {path}" in res.stderr


@pytest.mark.parametrize("args", [["lc", "10", "--len", "3"], ["tw", "10"], ["x", "10"], ["lc-", "10", "--len", "3"],
                                  ["lcfine", "10", "--len", "3"], ["lc-fine-coarse", "10", "--len", "3"],
                                  ["lc-fine", "-1", "--len", "3"], ["temporal-fine", "-5"], ["tw-coarse", "1x"]])
def test_driver_refuses_bad_arguments_with_its_usage(tmp_path, args):
    path = write_edges(tmp_path, [(0, 1, 5), (1, 0, 6)])
    res = subprocess.run([DRIVER, path, *args], capture_output=True, text=True)
    assert res.returncode == 2, res.stderr
    assert "usage: gyrex_cycles FILE ALGO WINDOW" in res.stderr
    assert "lc-fine, lc-coarse" in res.stderr


# Two graphs on which a length bound of 5 hid a temporal cycle of exactly 5
# edges: the fine-grained search missed 1 9 0 10 2 in A, the bundled inverted
# coarse search 1 3 7 2 6 in B. Removing any edge hides the miss.
BOUND_FIXTURES = {
    "A": [(1, 9, 15), (9, 0, 115), (0, 10, 315), (10, 2, 694), (2, 1, 942), (6, 4, 297), (4, 2, 361), (9, 2, 202),
          (5, 2, 476), (2, 5, 382), (2, 3, 964), (7, 8, 197), (5, 6, 581), (2, 10, 242), (3, 7, 43), (6, 3, 908),
          (8, 4, 260)],
    "B": [(7, 8, 641), (0, 4, 61), (0, 4, 524), (4, 5, 632), (3, 4, 581), (5, 3, 642), (4, 0, 908), (3, 6, 129),
          (6, 1, 977), (8, 3, 791), (3, 7, 334), (2, 6, 602), (1, 3, 254), (3, 6, 835), (7, 2, 344), (4, 3, 218)],
}


@pytest.mark.parametrize("graph", sorted(BOUND_FIXTURES))
@pytest.mark.parametrize("length", [5, 4, 6])
def test_length_bound_keeps_temporal_cycles_of_that_length(tmp_path, graph, length):
    edges = BOUND_FIXTURES[graph]
    path = write_edges(tmp_path, edges)
    roots = range(len(edges))
    for where, invert in (([], False), (["--invert"], True), (["--batch", len(edges)], True)):
        want = temporal_hist(edges, roots, 1000, invert, length)
        if length >= 5:
            assert want[5] == (2 if graph == "A" else 1)
        for algo, extra in (("temporal-fine", []), ("temporal-coarse", []), ("temporal-coarse", ["--unbundled"])):
            for threads in (1, 2):
                _, hist = run_driver(path, algo, 1000, "--len", length, "--threads", threads, *extra, *where)
                assert hist == want, (algo, extra, where, threads)


def les_miserables_interactions(seed=0, span=1000):
    """networkx's Les Miserables graph, every pair of neighbours exchanging one to
    three edges in each direction at random times; edges in time order."""
    g = nx.les_miserables_graph()
    index = {v: i for i, v in enumerate(sorted(g.nodes()))}
    rng = np.random.default_rng(seed)
    edges = []
    for a, b in sorted(g.edges()):
        for s, d in ((a, b), (b, a)):
            edges += [(index[s], index[d], int(rng.integers(0, span))) for _ in range(int(rng.integers(1, 4)))]
    return sorted(edges, key=lambda e: e[2])


@pytest.mark.parametrize("mode", ["forward", "inverted", "batch"])
def test_fine_grained_temporal_search_counts_the_same_on_every_thread_count(tmp_path, mode):
    # Many cycles per root edge: idle threads take over tasks of a search
    # while the thread they were taken from goes on.
    path = write_edges(tmp_path, les_miserables_interactions())
    where = {"forward": [], "inverted": ["--invert"], "batch": ["--batch", 20]}[mode]
    window = 800 if mode == "batch" else 600
    _, want = run_driver(path, "temporal-coarse", window, *where)
    assert sum(want.values()) > 70_000
    for threads in (1, 2, 4, 2, 4):
        _, hist = run_driver(path, "temporal-fine", window, "--threads", threads, *where)
        assert hist == want, threads
