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
    return run_driver_output(out)


def run_driver_output(out):
    """Reports ("C" lines, ids of each hop sorted) and histogram of one run."""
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


@pytest.mark.parametrize("args,says", [
    (["lc", "10", "--len", "3"], "unknown algorithm lc"), (["tw", "10"], "unknown algorithm"),
    (["x", "10"], "unknown algorithm"), (["lc-", "10", "--len", "3"], "unknown algorithm"),
    (["lcfine", "10", "--len", "3"], "unknown algorithm"), (["lc-fine-coarse", "10", "--len", "3"], "unknown algorithm"),
    (["lc-fine", "-1", "--len", "3"], "WINDOW must be"), (["temporal-fine", "-5"], "WINDOW must be"),
    (["tw-coarse", "1x"], "WINDOW must be"), (["tw-coarse", "2147483648"], "WINDOW must be"),
    (["tw-coarse", " 5"], "WINDOW must be"), (["tw-coarse", ""], "WINDOW must be"),
    (["temporal-fine", "10", "--threads", "0"], "--threads must be an integer from 1 to 1024, got '0'"),
    (["temporal-fine", "10", "--threads", "-1"], "--threads must be"),
    (["temporal-fine", "10", "--threads", "100000"], "--threads must be"),
    (["temporal-fine", "10", "--threads", "1025"], "--threads must be"),
    (["temporal-fine", "10", "--threads", "2x"], "--threads must be"),
    (["temporal-fine", "10", "--threads", "99999999999999999999"], "--threads must be"),
    (["lc-fine", "10", "--len", "0"], "--len must be an integer of 2 or more, got '0'"),
    (["lc-fine", "10", "--len", "1"], "--len must be"), (["lc-fine", "10", "--len", "-1"], "--len must be"),
    (["temporal-coarse", "10", "--len", "1"], "--len must be"), (["lc-fine", "10", "--len", "3.0"], "--len must be"),
    (["lc-fine", "10", "--len"], "--len needs a value"), (["lc-fine", "10", "--threads", "2", "--len"], "needs a value"),
    (["lc-fine", "10"], "lc needs --len"), (["lc-fine", "10", "--len", "--threads", "2"], "--len must be"),
    (["temporal-fine", "10", "--batch", "-5"], "--batch must be an integer of 0 or more"),
    (["temporal-fine", "10", "--repeat", "0"], "--repeat must be an integer of 1 or more"),
    (["temporal-fine", "10", "--repeat", "-3"], "--repeat must be"),
    (["temporal-fine", "10", "--len", "3", "--len", "4"], "--len given twice"),
    (["temporal-fine", "10", "--cycles", "--cycles"], "--cycles given twice"),
    (["tw-fine", "10", "--len", "3"], "the tw searches take no --len"),
    (["tw-coarse", "10", "--batch", "1"], "the tw searches have no batch form"),
    (["lc-coarse", "10", "--len", "3", "--batch", "1", "--invert"], "--invert does not apply to a batch"),
    (["temporal-fine", "10", "--unbundled"], "--unbundled applies to temporal-coarse only"),
    (["lc-coarse", "10", "--len", "3", "--unbundled"], "--unbundled applies"),
    (["temporal-fine", "10", "--verbose"], "unknown option --verbose"),
])
def test_driver_refuses_bad_arguments_with_its_usage(tmp_path, args, says):
    path = write_edges(tmp_path, [(0, 1, 5), (1, 0, 6)])
    res = subprocess.run([DRIVER, path, *args], capture_output=True, text=True)
    assert res.returncode == 2, res.stderr
    assert res.stdout == ""
    assert says in res.stderr
    assert "usage: gyrex_cycles FILE ALGO WINDOW" in res.stderr
    assert "lc-fine, lc-coarse" in res.stderr


@pytest.mark.parametrize("args", [["temporal-fine", "0", "--threads", "1024", "--len", "2"],
                                  ["lc-coarse", "+10", "--len", "2147483647", "--batch", "0", "--repeat", "2"],
                                  ["temporal-coarse", "2147483647", "--batch", "9", "--unbundled", "--no-unions"]])
def test_driver_takes_the_ends_of_its_ranges(tmp_path, args):
    path = write_edges(tmp_path, [(0, 1, 5), (1, 0, 6)])
    res = subprocess.run([DRIVER, path, *args], capture_output=True, text=True,
                         env={**os.environ, "OMP_WAIT_POLICY": "passive"})
    assert res.returncode == 0, res.stderr
    hist = [line for line in res.stdout.splitlines() if line.startswith("H ")]
    assert hist == ([] if args[0] == "lc-coarse" or args[1] == "0" else ["H 2 1"])


def test_driver_reads_hash_as_a_comment_wherever_it_stands(tmp_path):
    plain = tmp_path / "plain.txt"
    plain.write_text("0 1\n1 2 7\n2 0 9\n1 0 8\n")
    noted = tmp_path / "noted.txt"
    noted.write_text("# header\n0 1 # no timestamp\n   # indented\n1 2 7# at once\n2 0 9 4 # a fourth field\n"
                     "% matrix-market style\n1 0 8\n")
    for algo, extra in (("lc-fine", ["--len", "3"]), ("tw-coarse", []), ("temporal-coarse", [])):
        want = run_driver(str(plain), algo, 10, "--cycles", *extra)
        assert want[1]
        assert run_driver(str(noted), algo, 10, "--cycles", *extra) == want
    noted.write_text("0 1 5\n0 # 1 5\n")
    res = subprocess.run([DRIVER, str(noted), "tw-fine", "10"], capture_output=True, text=True)
    assert res.returncode == 1
    assert f"on line 2 in {noted}" in res.stderr


def cap_memory():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@pytest.mark.parametrize("seed", range(6))
def test_vertex_indices_far_apart_match_networkx_in_little_memory(tmp_path, seed):
    # The file's indices spread up to the largest one the format takes; a
    # vertex per index up to it would need hundreds of gigabytes.
    rng = np.random.default_rng(100 + seed)
    n, m, t_range, window = int(rng.integers(4, 12)), int(rng.integers(15, 50)), int(rng.integers(3, 40)), int(
        rng.integers(0, 15))
    spread = np.sort(rng.choice(2147483646, n - 1, replace=False)).tolist() + [2147483646]
    edges = [(spread[s], spread[d], t) for s, d, t in random_edges(seed, n, m, t_range)]
    path = write_edges(tmp_path, edges)
    batch = len(edges) // 3

    def run(algo, *args):
        out = subprocess.run([DRIVER, path, algo, str(window), "--cycles", *map(str, args)], capture_output=True,
                             text=True, preexec_fn=cap_memory, env={**os.environ, "OMP_WAIT_POLICY": "passive"})
        assert out.returncode == 0, out.stderr
        return run_driver_output(out.stdout)

    for mode in ("forward", "inverted", "batch"):
        invert = mode != "forward"
        roots = range(len(edges) - batch, len(edges)) if mode == "batch" else range(len(edges))
        where = ["--batch", batch] if mode == "batch" else (["--invert"] if invert else [])
        for length in (2, 4):
            want = window_cycles(edges, roots, window, invert, length_bound=length, batch=mode == "batch")
            for algo, threads in (("lc-fine", 3), ("lc-coarse", 1)):
                assert run(algo, "--len", length, "--threads", threads, *where) == want, (mode, algo, length)
        want = temporal_hist(edges, roots, window, invert, 5)
        for algo in ("temporal-fine", "temporal-coarse"):
            assert run(algo, "--len", 5, "--threads", 2, *where)[1] == want, (mode, algo)
        if mode != "batch":
            cycles, hist = window_cycles(edges, roots, window, invert)
            cycles = sorted((v, tuple(() for _ in v)) for v, _ in cycles)
            for algo in ("tw-fine", "tw-coarse"):
                assert run(algo, "--threads", 2, *where) == (cycles, hist), (mode, algo)


def reversed_edges(edges, span):
    """Every edge turned round and its time mirrored: what an inverted search sees, run forward."""
    return [(d, s, span - t) for s, d, t in edges]


# Two 4-cycles 2 1 3 0 over the parallel edges 2 -> 1 at 18 and 11. Forward,
# each is found from its earliest edge (11 and 12): two reports. Inverted,
# both from their latest, the edge 1 -> 3 at 18: one report whose hop 2 -> 1
# holds both edges.
INVERT_FIXTURE = [(2, 1, 18), (2, 1, 11), (3, 0, 12), (0, 2, 16), (1, 3, 18)]


@pytest.mark.parametrize("seed", range(8))
def test_inverted_search_is_the_forward_search_of_the_reversed_graph(tmp_path, seed):
    edges = INVERT_FIXTURE if seed == 0 else random_edges(200 + seed, 5 + seed, 12 + 6 * seed, 4 + 3 * seed)
    window = 10 if seed == 0 else seed + 1
    path = write_edges(tmp_path, edges)
    back = tmp_path / "reversed.txt"
    back.write_text("".join(f"{s} {d} {t}\n" for s, d, t in reversed_edges(edges, 100)))
    for algo, extra in (("tw-fine", []), ("tw-coarse", []), ("lc-fine", ["--len", 4]), ("lc-coarse", ["--len", 3]),
                        ("temporal-fine", []), ("temporal-coarse", []), ("temporal-coarse", ["--unbundled"])):
        inverted = run_driver(path, algo, window, "--cycles", "--invert", *extra)
        assert inverted == run_driver(str(back), algo, window, "--cycles", *extra), algo
        if algo.startswith("tw"):
            assert inverted[1] == window_cycles(edges, range(len(edges)), window, True)[1]
    if seed == 0:
        assert run_driver(path, "tw-coarse", 10)[1] == {4: 2}
        assert run_driver(path, "tw-coarse", 10, "--invert")[1] == {4: 1}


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
