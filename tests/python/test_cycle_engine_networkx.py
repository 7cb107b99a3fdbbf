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


def window_cycles(edges, roots, window, invert, length_bound=None):
    """Per root edge, networkx's simple cycles of the admitted hops through the root hop."""
    cycles, hist = [], collections.Counter()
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
            if qualifies(t, t0, window, s, frm, invert):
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
        want, want_hist = window_cycles(edges, roots, window, invert, length_bound=length)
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
