"""Throughput of the graph features over a long transaction stream.

A synthetic stream of 5M edges over 500k accounts, one transaction per second
on average, with planted fan-in/fan-out bursts, scatter-gather structures and
cycles, is fed to gf_transform in batches of 10k rows with every pattern and
the vertex statistics enabled. The graph store keeps a one-day window, so the
work per batch depends on the window and not on the history: edges per second
must stay flat over the run. Prints edges per second per tenth of the run (and
per batch with --per-batch), at one thread and at all cores, with the CPU
time per edge beside it (wall times are noisy on a shared machine).

    PYTHONPATH=build/lib .venv/bin/python bench/bench_graph_features.py
    ... --edges 1000000 --threads 1 4   # shorter run, chosen thread counts

The vertex statistics have cases of their own (--case), each run in a child
process per build given with --libs, the builds interleaved and the runs
repeated (--repeats, medians reported):

    hub     every edge leaves one vertex, one edge a second, statistics window
            5 s, graph windows 10 s and 1e7 s, 8k/16k/32k edges, N(0,1)
            amounts or the timestamp column, one edge per call and batches of
            100: the time per edge must not grow with the edges or the graph
            window;
    zipf    100k edges, Zipf-distributed sources and targets over 5000
            accounts each, batches of 100, graph window 7 days, statistics
            window 1 day, columns [3, 4], statistics 0-3 and 8-10, one thread;
    import  gf_import_graph of 64k hub edges (graph window 1e7 s);
    order   minimum, maximum and median of one column over every held
            edge (graph window 1e7 s): a hub's 20k edges in batches of 100,
            200k edges over 10k accounts in batches of 1000, one thread: CPU
            seconds;
    accounts  1M edges over 100k accounts and 500k over 50k, uniform sources
            and targets, ten edges a second, graph window 1 h, statistics
            window 10 min on one column (fan, degree, average, sum,
            variance, skewness, kurtosis), batches of 1000, one thread: CPU
            seconds of the statistics run and of the degree-only run (degree
            alone, no column), and their ratio; most accounts hold a value
            or none, so their windows empty and fill again all the time;
    long    every edge stays in both windows (graph and statistics windows
            1e7 s): 500k edges, ten a second, over 50k and 5k accounts, so
            that each vertex holds about 10 and 100 values per direction, at
            one and four columns (the statistics of "accounts"), batches of
            1000, one thread: CPU seconds against the degree-only run;
    patterns  length-constrained cycles (length 4) and scatter-gather on 10
            busy accounts, 10k edges, 50 a second (most pairs repeat
            within a second), 5% self loops, every edge in every window
            (1e6 s), one thread, one row per call and batches of 100: CPU
            seconds, and the peak resident size of the process (--arg N:
            N edges, for a run under callgrind);
    stats-memory  resident memory of a fresh process running a stream, the
            statistics run against the same stream with the degree alone
            (rows made batch by batch, so the process holds only the store):
            "busy", 50 accounts, 300k edges one a second, graph and
            statistics windows 75,000 s, raw columns 4-7 as statistics
            columns; "accounts", 1M edges over 100k accounts, ten a second,
            windows 1 h, one to four columns; "long" and "long-100", the
            streams of "long" (every edge stays, about 10 and 100 values per
            vertex and direction), one to four columns; all with the
            statistics of "accounts" and batches of 1000. Reported: the peak
            resident size (VmHWM) of each process and its growth over the
            process before the stream, their ratios, the statistics' extra
            bytes per held edge, and the CPU seconds of each run;
    ingest  the admission of rows: gf_partial_fit of 1M edges over 10k
            accounts (every edge held, window 1e7 s) in batches of 1000 and
            100,000, gf_import_graph of the 1M rows, and gf_transform of
            200k of them with the degree alone in batches of 1000, one
            thread: CPU seconds of each (and of gf_export_graph of the
            imported rows), and the peak resident size (--arg N: N edges,
            for a run under callgrind);
    fresh-accounts  every edge between two new accounts, ten a second,
            "time_window" 10, batches of 1000, the degree alone and with
            length-constrained cycles (which read the vertex numbers): the
            peak resident size of a fresh process against the stream's length
            (--arg "N,..."), after the stream and after its export is
            imported into a second handle, and the export's rows;
    random-streams  --arg N (default 400) random streams (3 to 30 accounts,
            20 to 300 edges with ties, late edges and self loops, 0 to 3 raw
            columns, random patterns, windows, statistics, calls and thread
            counts) run by each build and module: the rows of every call
            and the held edges compared bit for bit with the first build's
            generic module, on NaN-free streams and on streams with NaN raw
            values; and the exports that an import refuses;
    busy-pair  fan or degree alone on one vertex pair: K edges from one
            vertex to another in one second, in one call and one row per
            call, one and two threads, pattern window 10 s, bins [2, 5, 10],
            "time_window" 10: CPU and wall seconds of the transform calls in
            a fresh process per run (--arg "K,...": the sizes, default
            10000,20000). Every edge walks the pair's edges and a degree
            credits them all: the cost is the square of K.
    memory  resident bytes after 1M edges with ~82k held, accounts drawn from
            pools of 100k, 472k and 1.07M, against networkx holding the same
            window: bytes per vertex whose windows have emptied and per held
            edge (a least-squares fit over the runs), and the CPU seconds of
            each run (the idle-account stream: most accounts are seen a few
            times and their windows empty for good).

    .venv/bin/python bench/bench_graph_features.py --case hub \
        --libs /work/prerecount/build/lib /work/baseline/lib build/lib
"""
import argparse
import gc
import importlib
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

HOUR = 3600
PARAMS = {
    "time_window": 24 * HOUR,
    "fan": 1, "fan_tw": 6 * HOUR, "fan_bins": [2, 3, 5, 10, 20],
    "degree": 1, "degree_tw": 6 * HOUR, "degree_bins": [2, 3, 5, 10, 20],
    "scatter-gather": 1, "scatter-gather_tw": 6 * HOUR, "scatter-gather_bins": [2, 3, 5, 10],
    "temp-cycle": 1, "temp-cycle_tw": 12 * HOUR, "temp-cycle_bins": [2, 3, 4, 5, 6],
    "lc-cycle": 1, "lc-cycle_tw": 6 * HOUR, "lc-cycle_len": 6, "lc-cycle_bins": [2, 3, 4, 5, 6],
    "vertex_stats": 1, "vertex_stats_cols": [4, 5], "vertex_stats_feats": list(range(11)),
    "vertex_stats_tw": 12 * HOUR,
}


def make_stream(n_edges, n_accounts, seed=0):
    """Rows (id, source, target, timestamp, amount, kind), sorted by time, ids 0..n-1."""
    rng = np.random.default_rng(seed)
    parts = []
    n_bg = int(n_edges * 0.8)
    t_end = n_edges  # about one edge per second
    # Background: skewed account activity.
    w = rng.pareto(1.5, n_accounts) + 1
    w /= w.sum()
    src = rng.choice(n_accounts, n_bg, p=w)
    dst = rng.integers(0, n_accounts, n_bg)
    parts.append(np.column_stack([src, dst, rng.integers(0, t_end, n_bg), rng.lognormal(5, 1.5, n_bg),
                                  np.zeros(n_bg)]))
    planted = []
    left = n_edges - n_bg
    while left > 0:
        kind = rng.integers(0, 3)
        t0 = int(rng.integers(0, t_end - 6 * HOUR))
        accts = rng.choice(n_accounts, 12, replace=False)
        amount = rng.lognormal(8, 1)
        if kind == 0:      # fan-out then fan-in through 5-10 mules
            k = int(rng.integers(5, 11))
            for i in range(k):
                planted.append((accts[0], accts[1 + i % 10], t0 + 60 * i, amount / k, 1))
                planted.append((accts[1 + i % 10], accts[11], t0 + 1800 + 60 * i, amount / k * 0.97, 1))
            left -= 2 * k
        elif kind == 1:    # scatter-gather with 2-4 intermediates
            k = int(rng.integers(2, 5))
            for i in range(k):
                planted.append((accts[0], accts[1 + i], t0 + 30 * i, amount / k, 2))
                planted.append((accts[1 + i], accts[11], t0 + 900 + 30 * i, amount / k * 0.98, 2))
            left -= 2 * k
        else:              # a ring of 3-6 accounts with increasing times
            k = int(rng.integers(3, 7))
            for i in range(k):
                planted.append((accts[i], accts[(i + 1) % k], t0 + 600 * i, amount * 0.99 ** i, 3))
            left -= k
    parts.append(np.array(planted, dtype=np.float64))
    body = np.vstack(parts)[:n_edges]
    body = body[np.argsort(body[:, 2], kind="stable")]
    rows = np.empty((len(body), 6))
    rows[:, 0] = np.arange(len(body))
    rows[:, 1:3] = body[:, 0:2] + 1_000_000  # external account ids
    rows[:, 3] = body[:, 2]
    rows[:, 4] = np.round(body[:, 3], 2)
    rows[:, 5] = body[:, 4]
    return rows


def run(mod, rows, batch, threads, per_batch):
    h = mod.gf_allocate()
    mod.gf_set_params(h, dict(PARAMS, num_threads=threads))
    E = mod.gf_get_num_engineered_features(h)
    out = np.empty((batch, rows.shape[1] + E))
    eps, cpu = [], []
    t_all = time.perf_counter()
    for s in range(0, len(rows), batch):
        x = rows[s:s + batch]
        o = out[:len(x)]
        t0, c0 = time.perf_counter(), time.process_time()
        mod.gf_transform(h, x, o)
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
        eps.append(len(x) / dt if dt > 0 else float("inf"))
        cpu.append(dc / len(x) * 1e6)
        if per_batch:
            print(f"    batch {len(eps):5d}  {eps[-1]:12.0f} edges/s  {cpu[-1]:7.2f} CPU us/edge  "
                  f"held {mod.gf_get_output_array_dims(h)[0]}")
    total = time.perf_counter() - t_all
    return np.array(eps), np.array(cpu), total, E


# ------------------------------------------------------------ vertex statistics

T0 = 1_600_000_000        # timestamps of the statistics cases: realistic epoch seconds
DAY = 24 * HOUR


def stats_params(tw, stats_tw, cols, feats):
    return {"time_window": tw, "num_threads": 1, "vertex_stats": 1, "vertex_stats_cols": cols,
            "vertex_stats_feats": feats, "vertex_stats_tw": stats_tw}


def hub_rows(n, seed=1):
    """Every edge leaves vertex 7 for one of 1000 accounts, one edge a second, N(0,1) amounts."""
    rng = np.random.default_rng(seed)
    rows = np.empty((n, 5))
    rows[:, 0] = np.arange(n)
    rows[:, 1] = 7
    rows[:, 2] = 100 + rng.integers(0, 1000, n)
    rows[:, 3] = T0 + np.arange(n)
    rows[:, 4] = rng.normal(size=n)
    return rows


def zipf_rows(n=100_000, accounts=5000, seed=2, days=30):
    """Zipf-distributed (exponent 1.1) sources and targets over two pools of accounts, Poisson arrivals over
    `days` days, lognormal amounts."""
    rng = np.random.default_rng(seed)
    w = 1.0 / np.arange(1, accounts + 1) ** 1.1
    w /= w.sum()
    rows = np.empty((n, 5))
    rows[:, 0] = np.arange(n)
    rows[:, 1] = rng.permutation(accounts)[rng.choice(accounts, n, p=w)]
    rows[:, 2] = accounts + rng.permutation(accounts)[rng.choice(accounts, n, p=w)]
    rows[:, 3] = T0 + np.sort(rng.integers(0, days * DAY, n))
    rows[:, 4] = np.round(rng.lognormal(4, 1.5, n), 2)
    return rows


def timed_transform(mod, params, rows, batch, clock=time.perf_counter):
    h = mod.gf_allocate()
    mod.gf_set_params(h, params)
    out = np.empty((batch, rows.shape[1] + mod.gf_get_num_engineered_features(h)))
    t0 = clock()
    for s in range(0, len(rows), batch):
        x = rows[s:s + batch]
        mod.gf_transform(h, x, out[:len(x)])
    return clock() - t0


def case_hub(mod):
    res = {}
    base = hub_rows(32_000)
    for col, name in ((4, "N(0,1)"), (3, "timestamp")):
        for tw in (10, 10 ** 7):
            for batch in (1, 100):
                for n in (8000, 16000, 32000):
                    p = stats_params(tw, 5, [col], [8, 9, 10])
                    res[f"hub {name:9s} window {tw:>8d} s, batch {batch:3d}, {n // 1000:2d}k edges"] = \
                        timed_transform(mod, p, base[:n], batch)
    return res


def case_order(mod):
    """Minimum, maximum and median of a column over every held edge: a hub's 20k edges in batches of 100,
    and 200k edges over 10k accounts in batches of 1000 (graph window 1e7 s), one thread, CPU seconds."""
    p = stats_params(10 ** 7, 10, [4], [5, 6, 7])
    return {"order statistics, hub 20k edges, batches of 100": timed_transform(mod, p, hub_rows(20_000), 100,
                                                                               time.process_time),
            "order statistics, 200k edges over 10k accounts, batches of 1000": timed_transform(
                mod, p, account_rows(200_000, 10_000), 1000, time.process_time)}


def case_zipf(mod):
    rows = zipf_rows()
    p = stats_params(7 * DAY, DAY, [3, 4], [0, 1, 2, 3, 8, 9, 10])
    return {"zipf 100k edges, batches of 100": timed_transform(mod, p, rows, 100)}


def case_import(mod):
    rows = hub_rows(64_000)
    res = {}
    for col in (3, 4):
        h = mod.gf_allocate()
        mod.gf_set_params(h, stats_params(10 ** 7, 5, [col], [8, 9, 10]))
        t0 = time.perf_counter()
        mod.gf_import_graph(h, rows)
        res[f"gf_import_graph 64k hub edges, column {col}"] = time.perf_counter() - t0
    return res


def account_rows(n, accounts, raw=1, seed=4):
    """Uniform sources and targets over the accounts, ten edges a second, lognormal amounts."""
    rng = np.random.default_rng(seed)
    rows = np.empty((n, 4 + raw))
    rows[:, 0] = np.arange(n)
    rows[:, 1:3] = rng.integers(0, accounts, (n, 2))
    rows[:, 3] = T0 + np.arange(n) // 10
    rows[:, 4:] = np.round(rng.lognormal(4, 1.5, (n, raw)), 2)
    return rows


ACCOUNT_FEATS = [0, 1, 3, 4, 8, 9, 10]


def case_accounts(mod):
    res = {}
    for n, accounts in ((1_000_000, 100_000), (500_000, 50_000)):
        rows = account_rows(n, accounts)
        name = f"accounts {n // 1000}k/{accounts // 1000}k"
        stats = timed_transform(mod, stats_params(HOUR, 600, [4], ACCOUNT_FEATS), rows, 1000, time.process_time)
        degree = timed_transform(mod, stats_params(HOUR, 600, [], [1]), rows, 1000, time.process_time)
        res[f"{name} statistics (CPU s)"] = stats
        res[f"{name} degree only (CPU s)"] = degree
        res[f"{name} statistics / degree only"] = stats / degree
    return res


def case_long(mod):
    """Every edge stays: CPU seconds of the statistics against the degree-only run."""
    res = {}
    for accounts in (50_000, 5_000):
        name = f"long 500k/{accounts // 1000}k"
        degree = timed_stream(mod, stats_params(10 ** 7, 10 ** 7, [], [1]), account_batches(500_000, accounts, 10))
        res[f"{name} degree only (CPU s)"] = degree
        for columns in (1, 4):
            p = stats_params(10 ** 7, 10 ** 7, list(range(4, 4 + columns)), ACCOUNT_FEATS)
            stats = timed_stream(mod, p, account_batches(500_000, accounts, 10))
            res[f"{name} {columns} col statistics (CPU s)"] = stats
            res[f"{name} {columns} col statistics / degree only"] = stats / degree
    return res


def account_batches(n, accounts, per_second, raw=4, batch=1000, seed=4):
    """Batches of uniform sources and targets over the accounts, per_second edges a second, lognormal
    amounts, made one at a time so that the process holds no more than a batch of the stream."""
    rng = np.random.default_rng(seed)
    for s in range(0, n, batch):
        m = min(batch, n - s)
        rows = np.empty((m, 4 + raw))
        rows[:, 0] = np.arange(s, s + m)
        rows[:, 1:3] = rng.integers(0, accounts, (m, 2))
        rows[:, 3] = T0 + np.arange(s, s + m) // per_second
        rows[:, 4:] = np.round(rng.lognormal(4, 1.5, (m, raw)), 2)
        yield rows


def timed_stream(mod, params, batches, h=None):
    """CPU seconds of gf_transform over the batches (making them not counted), on a new handle unless one
    is given."""
    if h is None:
        h = mod.gf_allocate()
        mod.gf_set_params(h, params)
    cpu = 0.0
    out = None
    for x in batches:
        if out is None:
            out = np.empty((len(x), x.shape[1] + mod.gf_get_num_engineered_features(h)))
        c0 = time.process_time()
        mod.gf_transform(h, x, out[:len(x)])
        cpu += time.process_time() - c0
    return cpu


STATS_MEMORY_STREAMS = {
    # name: (edges, accounts, edges a second, window)
    "busy": (300_000, 50, 1, 75_000),
    "accounts": (1_000_000, 100_000, 10, HOUR),
    "long": (500_000, 50_000, 10, 10 ** 7),
    "long-100": (500_000, 5_000, 10, 10 ** 7),
}


def case_stats_memory(mod, stream, columns):
    """Resident memory of this (fresh) process running one stream; columns 0 is the degree-only run."""
    n, accounts, per_second, window = STATS_MEMORY_STREAMS[stream]
    p = stats_params(window, window, list(range(4, 4 + columns)), ACCOUNT_FEATS if columns else [1])
    gc.collect()
    before = resident_bytes()
    h = mod.gf_allocate()
    mod.gf_set_params(h, p)
    cpu = timed_stream(mod, p, account_batches(n, accounts, per_second), h)
    return {"peak": peak_resident_bytes(), "before": before, "held": int(mod.gf_get_output_array_dims(h)[0]),
            "cpu": cpu}


def stats_memory(libs):
    runs = [("busy", 4)] + [(s, c) for s in ("accounts", "long", "long-100") for c in (1, 2, 3, 4)]
    for lib in libs:
        print(f"{lib}:")
        base = {}
        for stream, columns in runs:
            if stream not in base:
                base[stream] = in_child("stats-memory", lib, f"{stream},0")
            d, r = base[stream], in_child("stats-memory", lib, f"{stream},{columns}")
            grow_d, grow_r = d["peak"] - d["before"], r["peak"] - r["before"]
            print(f"  {stream:8s} {columns} col: peak {r['peak'] / 2 ** 20:6.1f} MB against {d['peak'] / 2 ** 20:6.1f} MB "
                  f"degree only ({r['peak'] / d['peak']:.2f}x); growth {grow_r / 2 ** 20:6.1f} MB against "
                  f"{grow_d / 2 ** 20:5.1f} MB ({grow_r / grow_d:.2f}x); {(grow_r - grow_d) / r['held']:5.0f} bytes "
                  f"per held edge ({r['held']} held); CPU {r['cpu']:5.2f} s against {d['cpu']:5.2f} s")


# ------------------------------------------------------------ patterns on ties

def tie_rows(n, accounts=10, per_second=50, self_loops=0.05, seed=5):
    """Uniform sources and targets over a few accounts, `per_second` edges a second, self loops on a share."""
    rng = np.random.default_rng(seed)
    rows = np.empty((n, 4))
    rows[:, 0] = np.arange(n)
    src, dst = rng.integers(0, accounts, n), rng.integers(0, accounts, n)
    moved = (src == dst) & (rng.random(n) >= self_loops)
    dst[moved] = (dst[moved] + 1) % accounts
    rows[:, 1], rows[:, 2] = src, dst
    rows[:, 3] = T0 + np.arange(n) // per_second
    return rows


def case_patterns(mod, arg):
    rows = tie_rows(int(arg) if arg else 10_000)
    w = 10 ** 6
    res = {}
    for name, extra in (("lc-cycle", {"lc-cycle_len": 4}), ("scatter-gather", {})):
        p = {"time_window": w, "num_threads": 1, name: 1, name + "_tw": w, name + "_bins": [2, 3, 4, 5, 10], **extra}
        for batch in (1, 100):
            res[f"{name:14s} batches of {batch:3d}, CPU s"] = timed_transform(mod, p, rows, batch, time.process_time)
    res["peak resident MB"] = peak_resident_bytes() / 2 ** 20
    return res


def case_ingest(mod, arg):
    rows = account_rows(int(arg) if arg else 1_000_000, 10_000)
    res = {}
    for batch in (1000, 100_000):
        h = mod.gf_allocate()
        mod.gf_set_params(h, {"time_window": 10 ** 7, "num_threads": 1})
        c0 = time.process_time()
        for s in range(0, len(rows), batch):
            mod.gf_partial_fit(h, rows[s:s + batch])
        res[f"partial_fit, batches of {batch:6d}, CPU s"] = time.process_time() - c0
        del h
    h = mod.gf_allocate()
    mod.gf_set_params(h, {"time_window": 10 ** 7, "num_threads": 1})
    c0 = time.process_time()
    mod.gf_import_graph(h, rows)
    res["import of the rows, CPU s"] = time.process_time() - c0
    held = np.zeros(mod.gf_get_output_array_dims(h))
    c0 = time.process_time()
    mod.gf_export_graph(h, held)
    res["export of the rows, CPU s"] = time.process_time() - c0
    del h, held
    p = {"time_window": 10 ** 7, "num_threads": 1, "degree": 1, "degree_tw": 600, "degree_bins": [2, 5, 10]}
    res["transform, degree, a fifth of the rows in batches of 1000, CPU s"] = timed_transform(
        mod, p, rows[:len(rows) // 5], 1000, time.process_time)
    res["peak resident MB"] = peak_resident_bytes() / 2 ** 20
    return res


def fresh_rows(n):
    """Every edge between two accounts never seen before, ten edges a second."""
    rows = np.empty((n, 4))
    rows[:, 0] = np.arange(n)
    rows[:, 1], rows[:, 2] = 2 * np.arange(n), 2 * np.arange(n) + 1
    rows[:, 3] = T0 + np.arange(n) // 10
    return rows


FRESH_PARAMS = {
    "degree": {"time_window": 10, "num_threads": 1, "degree": 1, "degree_tw": 10, "degree_bins": [2, 5]},
    "lc-cycle": {"time_window": 10, "num_threads": 1, "degree": 1, "degree_tw": 10, "degree_bins": [2, 5],
                 "lc-cycle": 1, "lc-cycle_tw": 10, "lc-cycle_bins": [2, 3], "lc-cycle_len": 3},
}


def case_fresh_accounts(mod, arg):
    """arg "N,params,import": N fresh-account edges through gf_partial_fit in batches of 1000, then (import
    "1") the export imported into a second handle: peak resident sizes and the export's rows."""
    n, which, imp = arg.split(",")
    rows = fresh_rows(int(n))
    res = {"start MB": peak_resident_bytes() / 2 ** 20}
    h = mod.gf_allocate()
    mod.gf_set_params(h, FRESH_PARAMS[which])
    c0 = time.process_time()
    for s in range(0, len(rows), 1000):
        mod.gf_partial_fit(h, rows[s:s + 1000])
    res["stream CPU s"] = time.process_time() - c0
    res["stream peak MB"] = peak_resident_bytes() / 2 ** 20
    held = np.zeros(mod.gf_get_output_array_dims(h))
    mod.gf_export_graph(h, held)
    res["export rows"] = held.shape[0]
    res["export MB"] = held.nbytes / 2 ** 20
    if imp == "1":
        copy = mod.gf_allocate()
        mod.gf_set_params(copy, FRESH_PARAMS[which])
        c0 = time.process_time()
        mod.gf_import_graph(copy, held)
        res["import CPU s"] = time.process_time() - c0
        res["import peak MB"] = peak_resident_bytes() / 2 ** 20
    return res


def fresh_accounts(libs, sizes):
    """Peak resident size against the length of a stream of new accounts, and what its export and import
    cost, a fresh process per run."""
    for lib in libs:
        print(f"{lib}: edges between new accounts, ten a second, \"time_window\" 10, batches of 1000")
        for which in FRESH_PARAMS:
            for n in sizes:
                r = in_child("fresh-accounts", lib, f"{n},{which},1")
                print(f"  {which:8s} {n:8d} edges: peak {r['start MB']:6.1f} MB at the start, "
                      f"{r['stream peak MB']:6.1f} after the stream ({r['stream CPU s']:.2f} CPU s), "
                      f"{r['import peak MB']:6.1f} after the import ({r['import CPU s']:.3f} CPU s); export "
                      f"{r['export rows']} rows, {r['export MB']:.2f} MB", flush=True)


def random_stream_case(seed, nan):
    """A random stream with its settings and its calls: 3 to 30 accounts, 20 to 300 edges with ties, late
    edges and self loops, 0 to 3 raw columns (NaN among them when nan), a random choice of patterns, windows
    and statistics, 1 to 3 threads."""
    rng = np.random.default_rng(seed)
    nv, n, raw = int(rng.integers(3, 31)), int(rng.integers(20, 301)), int(rng.integers(0, 4))
    rows, t = np.empty((n, 4 + raw)), 0
    for i in range(n):
        t += int(rng.integers(0, 4))
        rows[i, :4] = [1000 + i, int(rng.integers(0, nv)), int(rng.integers(0, nv)),
                       t - int(rng.integers(0, 6)) * (rng.random() < 0.15)]
        rows[i, 4:] = np.round(rng.normal(size=raw) * 10.0 ** rng.integers(-3, 4), 3)
    if nan and raw:
        rows[:, 4:][rng.random((n, raw)) < 0.15] = np.nan
    p = {"time_window": int(rng.integers(2, 40)), "num_threads": int(rng.integers(1, 4))}
    for g in ("fan", "degree", "scatter-gather", "temp-cycle", "lc-cycle"):
        if rng.random() < 0.5:
            bins = sorted({int(b) for b in rng.integers(1, 8, int(rng.integers(1, 4)))})
            p.update({g: 1, g + "_tw": int(rng.integers(1, 30)), g + "_bins": bins})
            if g == "lc-cycle" or rng.random() < 0.2:
                p[g + "_len"] = int(rng.integers(2, 6))
    if rng.random() < 0.6:
        p.update({"vertex_stats": 1, "vertex_stats_tw": int(rng.integers(1, 30)),
                  "vertex_stats_cols": sorted({int(c) for c in rng.integers(0, 4 + raw, int(rng.integers(1, 4)))}),
                  "vertex_stats_feats": sorted({int(f) for f in rng.integers(0, 11, int(rng.integers(1, 6)))})})
    if rng.random() < 0.2:
        p["max_no_edges"] = int(rng.integers(1, 50))
    cuts = sorted({int(c) for c in rng.integers(1, n, int(rng.integers(0, 12)))})
    return p, np.split(rows, cuts)


def case_random_streams(mod, arg):
    """arg "first,count,nan,dir": the rows of every call and the held edges, saved for the comparison."""
    first, count, nan, out = arg.split(",")
    res, cpu, refused = {}, 0.0, []
    for seed in range(int(first), int(first) + int(count)):
        p, calls = random_stream_case(seed, nan == "1")
        h = mod.gf_allocate()
        mod.gf_set_params(h, p)
        e = mod.gf_get_num_engineered_features(h)
        got = []
        c0 = time.process_time()
        for c in calls:
            o = np.empty((len(c), c.shape[1] + e))
            mod.gf_transform(h, c, o)
            got.append(o)
        cpu += time.process_time() - c0
        held = np.zeros(mod.gf_get_output_array_dims(h))
        mod.gf_export_graph(h, held)
        res[f"rows{seed}"] = np.vstack(got)
        res[f"held{seed}"] = held
        copy = mod.gf_allocate()
        mod.gf_set_params(copy, p)
        try:
            mod.gf_import_graph(copy, held)
        except Exception as e:                 # an export that its import refuses
            refused.append(f"{seed}: {e}")
    np.savez(out, **res)
    return {"cpu": cpu, "refused": refused}


def order_columns(p, in_cols):
    """The output columns of minimum, maximum and median under the settings p."""
    base = in_cols + sum(len(p[g + "_bins"]) * (2 if g in ("fan", "degree") else 1)
                         for g in ("fan", "degree", "scatter-gather", "temp-cycle", "lc-cycle") if p.get(g))
    if not p.get("vertex_stats"):
        return []
    feats = sorted(set(p["vertex_stats_feats"]))
    a, col_stats = [f for f in feats if f < 3], [f for f in feats if f >= 3]
    block = len(a) + len(p["vertex_stats_cols"]) * len(col_stats)
    return [base + k * block + len(a) + c * len(col_stats) + j for k in range(4)
            for c in range(len(p["vertex_stats_cols"])) for j, f in enumerate(col_stats) if f in (5, 6, 7)]


def random_streams(libs, count):
    """Random streams run by every build and module: rows and held edges bit for bit against the first
    build; NaN-free streams, then streams with NaN raw values (rows that differ counted)."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        for nan in ("0", "1"):
            saved, refused = {}, {}
            for lib in libs:
                for module in ("libdravikcore", "libdravikcore_avx2"):
                    path = os.path.join(tmp, f"{len(saved)}.npz")
                    cmd = [sys.executable, os.path.abspath(__file__), "--child", "random-streams", "--libs", lib,
                           "--module", module, "--arg", f"0,{count},{nan},{path}"]
                    ran = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
                    saved[(lib, module)] = np.load(path)
                    refused[(lib, module)] = ran["refused"]
            base = saved[(libs[0], "libdravikcore")]
            print(f"{count} random streams{' with NaN raw values' if nan == '1' else ''}, against "
                  f"{libs[0]} libdravikcore:")
            for key, got in saved.items():
                rows = differ = streams = held_differ = vertex_rows = elsewhere = 0
                for seed in range(count):
                    a, b = got[f"rows{seed}"], base[f"rows{seed}"]
                    bits = a.view(np.uint64) != b.view(np.uint64)
                    bad = bits.any(axis=1)
                    rows += len(a)
                    differ += int(bad.sum())
                    streams += bool(bad.any())
                    p, calls = random_stream_case(seed, nan == "1")
                    bits[:, order_columns(p, calls[0].shape[1])] = False
                    elsewhere += int(bits.any(axis=1).sum())
                    ha, hb = got[f"held{seed}"], base[f"held{seed}"]
                    ea, eb = ha[~np.isnan(ha[:, 0])] if ha.size else ha, hb[~np.isnan(hb[:, 0])] if hb.size else hb
                    held_differ += ea.shape != eb.shape or (ea.view(np.uint64) != eb.view(np.uint64)).any()
                    vertex_rows += ha.shape[0] != hb.shape[0]
                print(f"  {key[0]} {key[1]}: {differ} of {rows} rows differ (in {streams} streams; "
                      f"{elsewhere} outside minimum, maximum and median), held edges differ in {held_differ} "
                      f"streams, the vertex rows' presence in {vertex_rows}; exports their import refuses: "
                      f"{len(refused[key])} {refused[key][:3]}")


def busy_pair_rows(k):
    rows = np.empty((k, 4))
    rows[:, 0] = np.arange(k)
    rows[:, 1], rows[:, 2], rows[:, 3] = 1, 2, T0
    return rows


def case_busy_pair(mod, arg):
    """arg "pattern,K,calls,threads": calls "one" (every row in one call) or "rows" (one row per call)."""
    pattern, k, calls, threads = arg.split(",")
    rows = busy_pair_rows(int(k))
    p = {"time_window": 10, "num_threads": int(threads), pattern: 1, pattern + "_tw": 10, pattern + "_bins": [2, 5, 10]}
    h = mod.gf_allocate()
    mod.gf_set_params(h, p)
    batch = len(rows) if calls == "one" else 1
    out = np.empty((batch, 4 + mod.gf_get_num_engineered_features(h)))
    c0, t0 = time.process_time(), time.perf_counter()
    for s in range(0, len(rows), batch):
        mod.gf_transform(h, rows[s:s + batch], out)
    return {"cpu": time.process_time() - c0, "wall": time.perf_counter() - t0}


def busy_pair(libs, repeats, sizes):
    """CPU (and wall) seconds of fan and degree on one busy pair, a fresh process per run, builds interleaved."""
    import platform
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    print(f"busy-pair: {model}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; "
          f"medians (least) of {repeats} runs, CPU seconds [wall seconds]")
    runs = []
    for k in sizes:
        for calls in ("one", "rows"):
            for pattern in ("fan", "degree"):
                for threads in (1, 2):
                    runs.append(f"{pattern},{k},{calls},{threads}")
    for arg in runs:
        res = {lib: [] for lib in libs}
        for _ in range(repeats):
            for lib in libs:
                res[lib].append(in_child("busy-pair", lib, arg))
        pattern, k, calls, threads = arg.split(",")
        what = f"{pattern:6s} {int(k):6d} edges, {'one call' if calls == 'one' else 'a call per row'}, {threads} thr"
        print(f"  {what:45s}" + "".join(
            f" {np.median([r['cpu'] for r in res[lib]]):8.2f} ({min(r['cpu'] for r in res[lib]):.2f})"
            f" [{np.median([r['wall'] for r in res[lib]]):.2f}]" for lib in libs), flush=True)


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


MEMORY_RUNS = [(100_000, 82_000), (472_000, 82_000), (1_070_000, 82_000), (100_000, 41_000)]


def memory_rows(n, accounts, seed=3):
    rng = np.random.default_rng(seed)
    rows = np.empty((n, 5))
    rows[:, 0] = np.arange(n)
    rows[:, 1:3] = rng.integers(0, accounts, (n, 2))
    rows[:, 3] = T0 + np.arange(n)            # one edge a second
    rows[:, 4] = np.round(rng.lognormal(4, 1.5, n), 2)
    return rows


def case_memory(mod, accounts, window):
    """Resident bytes the store holds after 1M edges, its vertices and held edges."""
    rows = memory_rows(1_000_000, accounts)
    gc.collect()
    before = resident_bytes()
    h = mod.gf_allocate()
    mod.gf_set_params(h, stats_params(window, HOUR, [3, 4], [0, 1, 2, 3, 8, 9, 10]))
    batch = 1000
    out = np.empty((batch, 5 + mod.gf_get_num_engineered_features(h)))
    c0 = time.process_time()
    for s in range(0, len(rows), batch):
        mod.gf_transform(h, rows[s:s + batch], out)
    cpu = time.process_time() - c0
    used = resident_bytes() - before
    held = mod.gf_get_output_array_dims(h)[0]
    return {"bytes": used, "vertices": len(np.unique(rows[:, 1:3])), "held": int(held), "cpu": cpu}


def case_networkx_memory(window):
    """Resident bytes of a networkx MultiDiGraph holding the same window (edge id, time and amount per edge)."""
    import networkx as nx
    rows = memory_rows(1_000_000, 100_000)[-window:]
    gc.collect()
    before = resident_bytes()
    g = nx.MultiDiGraph()
    for r in rows:
        g.add_edge(int(r[1]), int(r[2]), key=int(r[0]), ts=int(r[3]), amount=float(r[4]))
    gc.collect()
    return {"bytes": resident_bytes() - before, "vertices": g.number_of_nodes(), "held": g.number_of_edges()}


def child(case, lib, arg, module="libdravikcore_avx2"):
    sys.path.insert(0, lib)
    if case == "networkx":
        return case_networkx_memory(int(arg))
    mod = importlib.import_module(module)
    if case == "random-streams":
        return case_random_streams(mod, arg)
    if case == "memory":
        accounts, window = (int(x) for x in arg.split(","))
        return case_memory(mod, accounts, window)
    if case == "stats-memory":
        stream, columns = arg.split(",")
        return case_stats_memory(mod, stream, int(columns))
    if case == "patterns":
        return case_patterns(mod, arg)
    if case == "busy-pair":
        return case_busy_pair(mod, arg)
    if case == "ingest":
        return case_ingest(mod, arg)
    if case == "fresh-accounts":
        return case_fresh_accounts(mod, arg)
    return {"hub": case_hub, "zipf": case_zipf, "import": case_import, "accounts": case_accounts,
            "long": case_long, "order": case_order}[case](mod)


def in_child(case, lib, arg=""):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case, "--libs", lib, "--arg", arg]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def compare(case, libs, repeats):
    """Timings of each build, interleaved, medians (and least values) over the repeats: on a shared machine
    the least is the run that others disturbed least."""
    runs = {lib: [] for lib in libs}
    for _ in range(repeats):
        for lib in libs:
            runs[lib].append(in_child(case, lib))
    keys = list(runs[libs[0]][0])
    print(f"{case}: medians (least) of {repeats} runs (seconds unless named); builds: " + ", ".join(libs))
    for k in keys:
        print(f"  {k:55s}" + "".join(f" {np.median([r[k] for r in runs[lib]]):7.3f} ({min(r[k] for r in runs[lib]):.3f})"
                                     for lib in libs))


def memory(libs):
    """Bytes per vertex and per held edge: resident = a vertices + b held edges + c, fitted per build."""
    for lib in libs:
        runs = [in_child("memory", lib, f"{a},{w}") for a, w in MEMORY_RUNS]
        A = np.array([[r["vertices"], r["held"], 1.0] for r in runs])
        a, b, c = np.linalg.lstsq(A, np.array([r["bytes"] for r in runs], dtype=float), rcond=None)[0]
        print(f"{lib}:")
        for (acc, w), r in zip(MEMORY_RUNS, runs):
            print(f"  {acc:9d} accounts, window {w:6d} s: {r['vertices']:8d} vertices, {r['held']:6d} held edges, "
                  f"{r['bytes'] / 2 ** 20:7.1f} MB, {r['cpu']:6.2f} CPU s")
        print(f"  fit: {a:6.0f} bytes per vertex, {b:6.0f} bytes per held edge (+ {c / 2 ** 20:.1f} MB)")
    r = in_child("networkx", libs[0], "82000")
    print(f"networkx MultiDiGraph of the same {r['held']}-edge window over {r['vertices']} vertices: "
          f"{r['bytes'] / r['held']:.0f} bytes per held edge")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--accounts", type=int, default=500_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--threads", type=int, nargs="*", default=None, help="thread counts (default: 1 and all cores)")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--per-batch", action="store_true", help="print every batch")
    ap.add_argument("--case", choices=["stream", "hub", "zipf", "import", "accounts", "long", "stats-memory",
                                           "memory", "patterns", "busy-pair", "ingest", "fresh-accounts", "order",
                                           "random-streams"],
                    default="stream")
    ap.add_argument("--libs", nargs="*", default=[os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "lib")], help="build directories to compare (statistics cases)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--arg", default="", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        print(json.dumps(child(a.child, a.libs[0], a.arg, a.module)))
        return 0
    if a.case == "memory":
        memory(a.libs)
        return 0
    if a.case == "stats-memory":
        stats_memory(a.libs)
        return 0
    if a.case == "random-streams":
        random_streams(a.libs, int(a.arg or 400))
        return 0
    if a.case == "fresh-accounts":
        fresh_accounts(a.libs, [int(k) for k in (a.arg or "100000,200000,400000,800000,1600000").split(",")])
        return 0
    if a.case == "busy-pair":
        busy_pair(a.libs, a.repeats, [int(k) for k in (a.arg or "10000,20000").split(",")])
        return 0
    if a.case != "stream":
        compare(a.case, a.libs, a.repeats)
        return 0
    mod = importlib.import_module(a.module)
    cores = os.cpu_count()
    threads = a.threads or [1, cores]
    t0 = time.perf_counter()
    rows = make_stream(a.edges, a.accounts)
    print(f"{a.module}: {len(rows)} edges over {a.accounts} accounts, batches of {a.batch}, "
          f"{cores} cores (load average {os.getloadavg()[0]:.1f}); stream made in {time.perf_counter() - t0:.1f} s")
    for n in threads:
        eps, cpu, total, E = run(mod, rows, a.batch, n, a.per_batch)
        med = [float(np.median(t)) for t in np.array_split(eps, 10)]
        cmed = [float(np.median(t)) for t in np.array_split(cpu, 10)]
        print(f"  {n:3d} threads: {E} engineered columns, {len(rows) / total:10.0f} edges/s overall, "
              f"batches median {np.median(eps):.0f}, slowest {eps.min():.0f}")
        print("      median edges/s per tenth of the run: " + " ".join(f"{m:.0f}" for m in med))
        print("      median CPU microseconds per edge (all threads) per tenth: " + " ".join(f"{m:.1f}" for m in cmed))
        # The first tenth holds the filling of the window.
        print(f"      last tenth / second tenth: {med[-1] / med[1]:.2f} (edges/s), "
              f"{cmed[-1] / cmed[1]:.2f} (CPU per edge)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
