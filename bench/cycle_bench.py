"""Benchmark of the cycle-enumeration engine (not a test).

Synthetic transaction graph: 100k accounts in communities of 100, 1M
timestamped edges (90% inside a community, 10% from a community to a later
one, so that cycles stay within communities), distinct (source, target)
pairs, timestamps uniform over the span.

1. Single thread against networkx: on the static graph of the edges inside
   one time window, networkx simple_cycles(length_bound) for bounds 4 to 6;
   the engine's length-constrained search over the same edges with that
   window must count the same cycles. Temporal cycles (bounded the same way)
   are compared with the networkx cycles whose timestamps increase from one
   of their edges.
2. Scaling on the whole graph: coarse- and fine-grained length-constrained
   and temporal searches with the same window on 1, 2, 4 and all cores.

The engine runs through its command-line driver (build/bin/gyrex_cycles).

    python bench/cycle_bench.py [--edges 1000000] [--window 200000] [--skip-networkx]
                                [--driver PATH]   (another build of the driver, say an older one)

--process measures whole runs of the driver instead (reading the file,
numbering its vertices, building the graph, searching, exiting): processor
time and peak resident memory of each fresh process, from the kernel's
accounting, on the random graph above, on one whose vertex 0 takes part in
a third of the edges (a busy vertex), and on the random graph with its
vertex indices spread apart (times --spread). With --against OTHER_DRIVER
the two drivers run alternately, so that load on a shared machine falls on
both alike, and their histograms must agree.

    python bench/cycle_bench.py --process [--against OLD_DRIVER] [--repeat 5] [--threads 1 2 4]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bin", "gyrex_cycles")


def make_graph(vertices, edges, community, span, seed):
    rng = np.random.default_rng(seed)
    groups = vertices // community
    n_in = int(edges * 0.9)

    def dedupe(p):
        p = p[p[:, 0] != p[:, 1]]
        _, idx = np.unique(p[:, 0] * vertices + p[:, 1], return_index=True)
        return p[np.sort(idx)]

    c = rng.integers(0, groups, n_in * 2)
    intra = np.stack([c * community + rng.integers(0, community, c.size),
                      c * community + rng.integers(0, community, c.size)], 1)
    c1 = rng.integers(0, groups - 1, edges)
    c2 = c1 + 1 + (rng.random(edges) * (groups - 1 - c1)).astype(np.int64)
    inter = np.stack([c1 * community + rng.integers(0, community, edges),
                      c2 * community + rng.integers(0, community, edges)], 1)
    intra, inter = dedupe(intra)[:n_in], dedupe(inter)[: edges - n_in]
    pairs = np.concatenate([intra, inter])
    rng.shuffle(pairs)
    t = rng.integers(0, span, len(pairs))
    order = np.argsort(t, kind="stable")
    return pd.DataFrame({"s": pairs[order, 0], "d": pairs[order, 1], "t": t[order]})


def write(df, path):
    df.to_csv(path, sep=" ", header=False, index=False)


def set_driver(path):
    global DRIVER
    DRIVER = os.path.abspath(path)


def engine(path, algo, window, threads, length=None, repeat=1):
    args = [DRIVER, path, algo, str(window), "--threads", str(threads), "--repeat", str(repeat)]
    if length is not None:
        args += ["--len", str(length)]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    hist, secs, cpu = {}, None, None
    for line in out.splitlines():
        if line.startswith("H "):
            _, k, c = line.split()
            hist[int(k)] = int(c)
        elif line.startswith("S "):
            secs = float(line.split()[1])
        elif line.startswith("U "):
            cpu = float(line.split()[1])
    return hist, secs, cpu


def busy_vertex_graph(vertices, edges, span, seed):
    """Random edges, a third of them leaving or entering vertex 0."""
    rng = np.random.default_rng(seed)
    s, d = rng.integers(1, vertices, edges), rng.integers(1, vertices, edges)
    hub = rng.random(edges) < 1 / 3
    out = rng.random(edges) < 0.5
    s[hub & out], d[hub & ~out] = 0, 0
    t = np.sort(rng.integers(0, span, edges))
    return pd.DataFrame({"s": s, "d": d, "t": t})


def whole_run(driver, path, args):
    """One fresh process: its histogram lines, processor seconds (user + system, all threads) and peak
    resident MB, from the kernel's accounting of that process alone."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([driver, path, *args], stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            sys.exit(f"{driver} {path} {' '.join(args)}: {err.read().strip()}")
        hist = [line for line in out.read().splitlines() if line.startswith("H ")]
    return hist, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def process_bench(a, cores):
    drivers = [("this", DRIVER)] + ([("against", os.path.abspath(a.against))] if a.against else [])
    threads = a.threads or [1, 2, 4]
    tmp = tempfile.mkdtemp(prefix="gyrex_bench_")
    df = make_graph(a.vertices, a.edges, a.community, a.span, a.seed)
    files = {"random": df, "busy vertex": busy_vertex_graph(a.vertices, a.edges, a.span, a.seed),
             f"random, indices x{a.spread}": df.assign(s=df.s * a.spread, d=df.d * a.spread)}
    searches = [("temporal-coarse", []), ("temporal-fine", []), ("lc-coarse", ["--len", "4"])]
    print(f"cores: {cores}; load average at start: {load()}")
    for name, path in drivers:
        print(f"{name}: {path}")
    print(f"{a.edges} edges, window {a.process_window}; {a.repeat} fresh processes per driver and case, the "
          "drivers alternating;\nmedian processor seconds (user + system, all threads) and median peak resident MB")
    print(f"{'file':>22} {'search':>18} {'threads':>7} "
          + " ".join(f"{n + ' cpu s':>13} {n + ' MB':>10}" for n, _ in drivers))
    for fname, frame in files.items():
        path = os.path.join(tmp, fname.replace(" ", "_").replace(",", "") + ".txt")
        write(frame, path)
        for algo, extra in searches:
            for th in threads:
                args = [algo, str(a.process_window), "--threads", str(th), *extra]
                cpu, rss, hists = ({n: [] for n, _ in drivers} for _ in range(3))
                for _ in range(a.repeat):
                    for n, drv in drivers:
                        h, c, m = whole_run(drv, path, args)
                        hists[n].append(tuple(h))
                        cpu[n].append(c)
                        rss[n].append(m)
                flag = "" if len({h for v in hists.values() for h in v}) == 1 else "  COUNTS DIFFER"
                print(f"{fname:>22} {algo + ' '.join([''] + extra):>18} {th:7d} "
                      + " ".join(f"{np.median(cpu[n]):13.3f} {np.median(rss[n]):10.1f}" for n, _ in drivers)
                      + flag, flush=True)
        os.remove(path)
    print(f"\nload average at end: {load()}")


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vertices", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--community", type=int, default=100)
    ap.add_argument("--span", type=int, default=1_000_000)
    ap.add_argument("--window", type=int, default=200_000)
    ap.add_argument("--lens", type=int, nargs="+", default=[4, 5, 6])
    ap.add_argument("--threads", type=int, nargs="+", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-networkx", action="store_true")
    ap.add_argument("--skip-single", action="store_true", help="only the whole-graph runs")
    ap.add_argument("--searches", nargs="+", default=["lc-coarse:5", "lc-fine:5", "lc-coarse:6", "temporal-coarse",
                                                        "temporal-fine"], help="search[:bound] of the whole-graph runs")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--driver", default=DRIVER, help="the gyrex_cycles binary to measure")
    ap.add_argument("--process", action="store_true", help="whole runs of fresh processes: cpu time and peak memory")
    ap.add_argument("--against", help="--process: a second driver to run alternately with the first")
    ap.add_argument("--process-window", type=int, default=20_000, help="--process: the window of the searches")
    ap.add_argument("--spread", type=int, default=100, help="--process: factor that spreads the vertex indices")
    a = ap.parse_args()
    set_driver(a.driver)
    if not os.path.exists(DRIVER):
        sys.exit(f"build the driver first: {DRIVER}")
    cores = os.cpu_count()
    if a.process:
        process_bench(a, cores)
        return
    threads = a.threads or sorted({1, 2, 4, cores})
    print(f"cores: {cores}; load average at start: {load()}; driver: {DRIVER}")

    df = make_graph(a.vertices, a.edges, a.community, a.span, a.seed)
    win = df[df.t <= a.window]
    print(f"graph: {a.vertices} vertices, {len(df)} edges over [0, {a.span}); window {a.window}: "
          f"{len(win)} edges in [0, {a.window}]")
    tmp = tempfile.mkdtemp(prefix="gyrex_bench_")
    full_path, win_path = os.path.join(tmp, "full.txt"), os.path.join(tmp, "window.txt")
    write(df, full_path)
    write(win, win_path)

    if a.skip_single:
        a.lens = []
    print("\n== single thread against networkx on the static graph of one window")
    if not a.skip_networkx and a.lens:
        import networkx as nx
        g = nx.DiGraph()
        g.add_edges_from(zip(win.s.tolist(), win.d.tolist()))
        tstamp = {(s, d): t for s, d, t in zip(win.s.tolist(), win.d.tolist(), win.t.tolist())}
    print("(seconds of wall clock and, in brackets, of processor time: the machine may be shared)")
    print(f"{'bound':>5} {'search':>16} {'cycles':>8} {'networkx':>9} {'engine s':>16} {'networkx s':>16} "
          f"{'speed-up':>13}")
    for length in a.lens:
        nx_lc = nx_temporal = nx_secs = nx_cpu = None
        if not a.skip_networkx:
            start, cpu0 = time.perf_counter(), time.process_time()
            cycles = list(nx.simple_cycles(g, length_bound=length))
            nx_secs, nx_cpu = time.perf_counter() - start, time.process_time() - cpu0
            nx_lc = len(cycles)
            nx_temporal = 0
            for cyc in cycles:
                ts = [tstamp[(cyc[i], cyc[(i + 1) % len(cyc)])] for i in range(len(cyc))]
                k = len(ts)
                nx_temporal += sum(all(ts[(r + i) % k] < ts[(r + i + 1) % k] for i in range(k - 1)) for r in range(k))
        for algo, want in (("lc-coarse", nx_lc), ("lc-fine", nx_lc), ("temporal-coarse", nx_temporal),
                           ("temporal-fine", nx_temporal)):
            hist, secs, cpu = engine(win_path, algo, a.window, 1, length, a.repeat)
            got = sum(hist.values())
            same = "" if want is None else ("" if got == want else "  COUNTS DIFFER")
            ratio = f"{nx_secs / secs:5.0f} [{nx_cpu / max(cpu, 1e-9):5.0f}]" if nx_secs else f"{'-':>13}"
            nxs = f"{nx_secs:7.2f} [{nx_cpu:6.2f}]" if nx_secs else f"{'-':>16}"
            print(f"{length:5d} {algo:>16} {got:8d} {want if want is not None else '-':>9} {secs:7.3f} [{cpu:6.3f}] "
                  f"{nxs} {ratio}{same}")

    print(f"\n== whole graph, window {a.window}: time per run (best of {a.repeat}), speed-up and efficiency;")
    print("   processor seconds of all threads, against one thread's, show the parallel overhead when the")
    print("   machine has fewer cores free than threads")
    print(f"{'search':>16} {'bound':>5} {'threads':>7} {'cycles':>8} {'seconds':>8} {'speed-up':>8} {'efficiency':>10} "
          f"{'cpu s':>8} {'cpu ratio':>9}")
    for search in a.searches:
        algo, _, bound = search.partition(":")
        length = int(bound) if bound else None
        base = base_cpu = counts = None
        for th in threads:
            hist, secs, cpu = engine(full_path, algo, a.window, th, length, a.repeat)
            base, base_cpu = base or secs, base_cpu or cpu
            counts = counts or hist
            flag = "" if hist == counts else "  COUNTS DIFFER"
            print(f"{algo:>16} {length or '-':>5} {th:7d} {sum(hist.values()):8d} {secs:8.3f} {base / secs:8.2f} "
                  f"{base / secs / th:10.2f} {cpu:8.2f} {cpu / base_cpu:9.2f}{flag}")
    print(f"\nload average at end: {load()}")


if __name__ == "__main__":
    main()
