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
"""
import argparse
import importlib
import os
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--accounts", type=int, default=500_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--threads", type=int, nargs="*", default=None, help="thread counts (default: 1 and all cores)")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--per-batch", action="store_true", help="print every batch")
    a = ap.parse_args()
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
