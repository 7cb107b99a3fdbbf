"""A slow reference of the graph features, written from their definitions:
the windowed edge store, fan and degree, scatter-gather, temporal and
length-constrained cycles, and the vertex statistics of the incremental path.
Every count is found by brute force over the stored edges; it serves as the
oracle of tests/python/test_graph_features*.py on small random streams.
"""
import itertools
import math
from collections import defaultdict

import numpy as np

FAN_IN, FAN_OUT, DEG_IN, DEG_OUT, SCAT_GAT, TEMP_CYCLE, LC_CYCLE = range(7)
GROUPS = {
    "fan": (FAN_IN, FAN_OUT),
    "degree": (DEG_IN, DEG_OUT),
    "scatter-gather": (SCAT_GAT,),
    "temp-cycle": (TEMP_CYCLE,),
    "lc-cycle": (LC_CYCLE,),
}
FAN, DEG, RATIO, AVG, SUM, MIN, MAX, MEDIAN, VAR, SKEW, KURT = range(11)


def find_bin(bins, v):
    for i, b in enumerate(bins):
        if v <= b:
            return i
    return len(bins) - 1


class Edge:
    __slots__ = ("id", "src", "dst", "ts", "raw", "s", "t", "counted", "seq")

    def __init__(self, row, s, t):
        self.id, self.src, self.dst, self.ts = int(row[0]), int(row[1]), int(row[2]), int(row[3])
        self.raw = [float(x) for x in row[4:]]
        self.s, self.t = s, t          # internal vertex indices
        self.counted = False           # in the incremental statistics
        self.seq = None                # insertion order, kept through re-sorts


class Reference:
    def __init__(self, params):
        self.p = params
        self.patterns = set()
        for key, pats in GROUPS.items():
            if params.get(key, 0):
                self.patterns.update(pats)
        self.window = {}
        self.bins = {}
        for key, pats in GROUPS.items():
            for q in pats:
                if q in self.patterns:
                    self.window[q] = params[key + "_tw"]
                    self.bins[q] = params[key + "_bins"]
        self.lc_len = params.get("lc-cycle_len", 0)
        tw = params.get("time_window", -1)
        if tw < 0:
            tw = max(self.window.values())
        self.time_window = tw
        self.max_edges = params.get("max_no_edges", -1)
        self.vstats = bool(params.get("vertex_stats", 0))
        self.cols = sorted(set(params.get("vertex_stats_cols", []))) if self.vstats else []
        feats = sorted(set(params.get("vertex_stats_feats", []))) if self.vstats else []
        self.fandeg = [f for f in feats if f < 3]
        self.colstats = [f for f in feats if f >= 3]
        self.vs_window = params.get("vertex_stats_tw", 0)

        self.edges = []          # held edges, arrival order
        self.vindex = {}         # external vertex id -> internal index
        self.vids = []
        self.counter = 0         # running edge number
        self.inserted = 0        # edges ever inserted
        self.number = {}         # id(edge) -> running number
        self.cursor = 0          # statistics cursor (running number)

    # ------------------------------------------------------------ store
    def num_engineered(self):
        n = sum(len(self.bins[q]) for q in sorted(self.patterns))
        if self.vstats:
            n += 4 * (len(self.fandeg) + len(self.cols) * len(self.colstats))
        return n

    def _vertex(self, ext):
        if ext not in self.vindex:
            self.vindex[ext] = len(self.vids)
            self.vids.append(ext)
        return self.vindex[ext]

    def _add(self, row):
        if any(e.id == int(row[0]) for e in self.edges):
            return
        s = self._vertex(int(row[1]))
        t = self._vertex(int(row[2]))
        e = Edge(row, s, t)
        self.number[id(e)] = self.counter
        self.counter += 1
        e.seq = self.inserted
        self.inserted += 1
        e.counted = self.vstats
        self.edges.append(e)

    def _newest(self):
        """The windows are measured from the newest timestamp held."""
        return max(e.ts for e in self.edges)

    def _expire(self):
        while self.edges:
            f = self.edges[0]
            old = f.ts < self._newest() - self.time_window
            over = self.max_edges >= 0 and self.number[id(f)] < self.counter - self.max_edges
            if not (old or over):
                break
            f.counted = False
            self.edges.pop(0)
        if self.edges:
            self._resort_if_mostly_late()
        if not self.vstats:
            return
        first = self.number[id(self.edges[0])] if self.edges else self.counter
        self.cursor = max(self.cursor, first)
        while self.cursor < self.counter:
            e = self.edges[self.cursor - first]
            if e.ts >= self._newest() - self.vs_window:
                break
            e.counted = False
            self.cursor += 1

    def _resort_if_mostly_late(self):
        """More than half of the held edges behind an earlier-held later one (and more than b held): the
        list is sorted by time then id and renumbered; the statistics keep what is within their window."""
        b = self.max_edges // 10 if 0 <= self.max_edges <= 100009 else 10000
        top, late = self.edges[0].ts, 0
        for e in self.edges:
            late += e.ts < top
            top = max(top, e.ts)
        if not (len(self.edges) > b and 2 * late > len(self.edges)):
            return
        floor = self._newest() - self.vs_window
        self.edges.sort(key=lambda e: (e.ts, e.id))
        for i, e in enumerate(self.edges):
            self.number[id(e)] = i
            e.counted = e.counted and e.ts >= floor
        self.counter, self.cursor = len(self.edges), 0

    def partial_fit(self, rows):
        for r in sorted(range(len(rows)), key=lambda i: int(rows[i][3])):
            self._add(rows[r])
        self._expire()

    def transform(self, rows):
        """Expected output of gf_transform for one batch."""
        rows = [list(map(float, r)) for r in rows]
        seen, admitted = set(), []
        for i, r in enumerate(rows):
            if int(r[0]) not in seen:
                seen.add(int(r[0]))
                admitted.append(i)
        for i in sorted(admitted, key=lambda i: int(rows[i][3])):
            self._add(rows[i])
        batch = sorted(seen)
        counts = defaultdict(lambda: defaultdict(int))  # id -> (pattern, bin) -> count
        self._count(batch, counts)
        stats = {}
        if self.vstats:
            for r in rows:
                for ext in (int(r[1]), int(r[2])):
                    v = self.vindex[ext]
                    if v not in stats:
                        stats[v] = self.vertex_row(v)
        out = []
        for r in rows:
            row = list(r)
            c = counts.get(int(r[0]), {})
            for q in sorted(self.patterns):
                row += [float(c.get((q, b), 0)) for b in range(len(self.bins[q]))]
            if self.vstats:
                row += stats[self.vindex[int(r[1])]] + stats[self.vindex[int(r[2])]]
            out.append(row)
        self._expire()
        return np.array(out, dtype=np.float64).reshape(len(rows), len(rows[0]) + self.num_engineered())

    # --------------------------------------------------------- patterns
    def _count(self, batch, counts):
        bset = set(batch)
        by_id = {e.id: e for e in self.edges}
        credit = lambda eid, q, size: counts[eid].__setitem__(  # noqa: E731
            (q, find_bin(self.bins[q], size)), counts[eid][(q, find_bin(self.bins[q], size))] + 1)
        pairs = defaultdict(list)  # (src idx, dst idx) -> edges, ascending time
        for e in self.edges:
            pairs[(e.s, e.t)].append(e)
        for k in pairs:
            pairs[k].sort(key=lambda e: e.ts)
        out_n = defaultdict(set)
        in_n = defaultdict(set)
        for (a, b) in pairs:
            out_n[a].add(b)
            in_n[b].add(a)
        latest = lambda a, b: pairs[(a, b)][-1].ts if (a, b) in pairs else None  # noqa: E731

        for eid in batch:
            e = by_id[eid]
            if self.patterns & {FAN_IN, FAN_OUT, DEG_IN, DEG_OUT}:
                self._fan_deg(e, credit, bset)
            if SCAT_GAT in self.patterns:
                self._scatter_gather(e, credit, bset, pairs, out_n, in_n, latest)
            if TEMP_CYCLE in self.patterns:
                self._temporal_cycles(e, credit, bset, pairs, out_n)
            if LC_CYCLE in self.patterns:
                self._lc_cycles(e, credit, bset, pairs, out_n)

    def _fan_deg(self, e, credit, bset):
        for side in ("out", "in"):
            fan_q, deg_q = (FAN_OUT, DEG_OUT) if side == "out" else (FAN_IN, DEG_IN)
            if side == "out":
                near = [f for f in self.edges if f.s == e.s and f.t != e.s and f.ts <= e.ts]
                other = lambda f: f.t  # noqa: E731
            else:
                near = [f for f in self.edges if f.t == e.t and f.s != e.t and f.ts <= e.ts]
                other = lambda f: f.s  # noqa: E731
            for q, distinct in ((fan_q, True), (deg_q, False)):
                if q not in self.patterns:
                    continue
                inside = [f for f in near if f.ts > e.ts - self.window[q]]
                size = len({other(f) for f in inside}) if distinct else len(inside)
                if size >= 2:
                    for f in inside:
                        if f.id in bset:
                            credit(f.id, q, size)

    def _scatter_gather(self, e, credit, bset, pairs, out_n, in_n, latest):
        ts, u, v = e.ts, e.s, e.t
        h = ts - self.window[SCAT_GAT]
        recent = lambda a, b: [f.id for f in pairs[(a, b)] if f.ts >= h]  # noqa: E731
        # First hop: u -> w -> c for every candidate target c.
        # An intermediate is neither end: w = c would be c's own self loop.
        l1 = [w for w in out_n[u] if w != u and latest(u, w) >= h]
        if l1:
            for c in out_n[v]:
                if c in (u, v) or latest(v, c) < h:
                    continue
                self._sg_instance([(latest(u, w), latest(w, c), latest(w, c), recent(u, w) + recent(w, c))
                                   for w in l1 if w != c and (w, c) in pairs], ts, h, credit, bset)
        # Second hop: c -> w -> v for every candidate source c.
        l2 = [w for w in in_n[v] if w != v and latest(w, v) >= h]
        if l2:
            for c in in_n[u]:
                if c in (u, v) or latest(c, u) < h:
                    continue
                self._sg_instance([(latest(w, v), latest(c, w), latest(c, w), recent(c, w) + recent(w, v))
                                   for w in l2 if w != c and (c, w) in pairs], ts, h, credit, bset)

    def _sg_instance(self, links, ts, h, credit, bset):
        # links: (latest own hop, latest far hop, latest of the counted hop, ids)
        if any(a > ts or b > ts for a, b, _, _ in links):
            return
        counted = [ids for _, _, c, ids in links if c >= h]
        if len(counted) >= 2:
            for ids in counted:
                for i in ids:
                    if i in bset:
                        credit(i, SCAT_GAT, len(counted))

    def _cycle_paths(self, start, end, out_n, max_vertices):
        """Simple vertex paths start -> ... -> end (end last), at most max_vertices vertices."""
        def walk(path):
            x = path[-1]
            if x == end:
                yield list(path)
                return
            if max_vertices is not None and len(path) >= max_vertices:
                return
            for y in out_n[x]:
                if y not in path and y != x:
                    path.append(y)
                    yield from walk(path)
                    path.pop()
        yield from walk([start])

    def _temporal_cycles(self, e, credit, bset, pairs, out_n):
        if e.s == e.t:
            return
        lo = e.ts - self.window[TEMP_CYCLE]
        for path in self._cycle_paths(e.t, e.s, out_n, None):
            hops = [pairs[(a, b)] for a, b in zip(path, path[1:])]
            used = set()
            # every strictly increasing choice of one edge per hop, all in [lo, ts)
            def choose(i, after, chosen):
                if i == len(hops):
                    used.update(f.id for f in chosen)
                    return
                for f in hops[i]:
                    if f.ts > after and lo <= f.ts < e.ts:
                        choose(i + 1, f.ts, chosen + [f])
            choose(0, lo - 1, [])
            if used:
                used.add(e.id)
                for i in used:
                    if i in bset:
                        credit(i, TEMP_CYCLE, len(path))

    def _lc_cycles(self, e, credit, bset, pairs, out_n):
        """Every simple cycle of the row's edge, its other hops within [ts - window, ts]. An edge of the same
        second qualifies when its target's internal number is below the row's target (so that the call's
        edges of one second find the cycle once), or when the graph held it before the call's edges of its
        hop and second (so that a cycle closed on a tie is found by the call that completes it)."""
        if e.s == e.t:
            return
        lo = e.ts - self.window[LC_CYCLE]

        def held(f, hop):
            return f.id not in bset and not any(g.id in bset and g.ts == f.ts and g.seq < f.seq for g in hop)

        for path in self._cycle_paths(e.t, e.s, out_n, self.lc_len):
            ids = {e.id}
            ok = True
            for a, b in zip(path, path[1:]):
                q = [f.id for f in pairs[(a, b)]
                     if lo <= f.ts < e.ts or (f.ts == e.ts and (b < e.t or held(f, pairs[(a, b)])))]
                if not q:
                    ok = False
                    break
                ids.update(q)
            if ok:
                for i in ids:
                    if i in bset:
                        credit(i, LC_CYCLE, len(path))

    # ------------------------------------------------------- statistics
    def column_value(self, f, k, internal_ids):
        if k == 0:
            return float(f.id)
        if k == 1:
            return float(f.s if internal_ids else f.src)
        if k == 2:
            return float(f.t if internal_ids else f.dst)
        if k == 3:
            return float(f.ts)
        return f.raw[k - 4]

    def vertex_row(self, v):
        row = []
        for side in ("out", "in"):
            held = [f for f in self.edges if (f.s if side == "out" else f.t) == v]
            nbrs = {(f.t if side == "out" else f.s) for f in held}
            fan, deg = len(nbrs), len(held)
            vals = {FAN: fan, DEG: deg, RATIO: deg / fan if deg else 0.0}
            row += [float(vals[f]) for f in self.fandeg]
            counted = [f for f in held if f.counted]
            for k in self.cols:
                x = np.array([self.column_value(f, k, False) for f in counted], dtype=np.float64)
                allx = np.array([self.column_value(f, k, True) for f in held], dtype=np.float64)
                allx = allx[~np.isnan(allx)]       # NaN has no place in the order
                st = moment_stats(x)
                st[MIN] = allx.min() if allx.size else 0.0
                st[MAX] = allx.max() if allx.size else 0.0
                st[MEDIAN] = float(np.median(allx)) if allx.size else 0.0
                row += [float(st[f]) for f in self.colstats]
        return row


def moment_stats(x):
    """avg, sum, population var, skew and kurtosis (not excess) of the values, correctly rounded sums
    about the mean moved by the mean's own rounding; 0 for a flat column."""
    out = {AVG: 0.0, SUM: 0.0, VAR: 0.0, SKEW: 0.0, KURT: 0.0}
    if x.size == 0:
        return out
    if not np.isfinite(x).all():
        # Infinities of one sign read as the largest double of that sign, a NaN or both signs as 0.
        inf = x[np.isinf(x)]
        if not np.isnan(x).any() and (inf > 0).all() != (inf < 0).all():
            out[AVG] = out[SUM] = float(np.sign(inf[0])) * np.finfo(float).max
        return out
    n = x.size
    total = math.fsum(x)
    mean = total / n
    out[AVG], out[SUM] = mean, total
    e = x - mean
    c = math.fsum(e) / n
    s2, s3, s4 = (math.fsum(e ** k) / n for k in (2, 3, 4))
    m2 = s2 - c * c
    m3 = s3 - 3 * c * s2 + 2 * c ** 3
    m4 = s4 - 4 * c * s3 + 6 * c * c * s2 - 3 * c ** 4
    if m2 > (1024 * np.finfo(float).eps * mean) ** 2:
        out[VAR], out[SKEW], out[KURT] = m2, m3 / m2 ** 1.5, m4 / m2 ** 2
    return out


def stream(ref_params, batches):
    """Expected outputs of gf_transform for a list of batches."""
    ref = Reference(ref_params)
    return [ref.transform(b) for b in batches]


def batches_of(rows, size):
    return [rows[i:i + size] for i in range(0, len(rows), size)]


__all__ = ["Reference", "stream", "batches_of", "find_bin", "moment_stats", "itertools"]
