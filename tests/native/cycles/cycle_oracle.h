// Brute-force cycle enumeration written from the definitions, and helpers to
// run the engine and collect what it reports, for the cycle-engine tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ParallelCycleEnumerator.h"

namespace oracle {

struct TEdge {
    int     src, dst;
    int     t;
    int64_t id;
};

struct TGraph {
    int                n = 0;
    std::vector<TEdge> edges; // in insertion order
};

// Random temporal multigraph: few vertices, timestamps from a small range
// (many ties), parallel edges and the odd self loop.
inline TGraph randomGraph(uint32_t seed, int minV = 3, int maxV = 8, int tRange = 10, int edgeFactor = 4,
                          int minEdgeFactor = 1)
{
    std::mt19937                       gen(seed);
    TGraph                             g;
    std::uniform_int_distribution<int> nv(minV, maxV);
    g.n = nv(gen);
    std::uniform_int_distribution<int> vd(0, g.n - 1), td(0, tRange - 1);
    std::uniform_int_distribution<int> md(minEdgeFactor * g.n, edgeFactor * g.n);
    const int                          m = md(gen);
    for (int i = 0; i < m; i++) {
        TEdge e { vd(gen), vd(gen), td(gen), 1000 + i };
        if (e.src == e.dst && gen() % 4 != 0)
            e.dst = (e.src + 1) % g.n;
        g.edges.push_back(e);
        if (gen() % 5 == 0) // a parallel edge, maybe with the same time
            g.edges.push_back(TEdge { e.src, e.dst, gen() % 2 == 0 ? e.t : td(gen), 5000 + i });
    }
    return g;
}

inline void fill(CompressedGraph& cg, const TGraph& g)
{
    for (const TEdge& e : g.edges)
        cg.addTempEdge(e.id, e.t, e.src, e.dst);
}

// ---- reports

struct Report {
    std::vector<int>               vertices;
    std::vector<std::vector<long>> ids; // per hop, sorted

    bool operator<(const Report& o) const { return vertices != o.vertices ? vertices < o.vertices : ids < o.ids; }
    bool operator==(const Report& o) const { return vertices == o.vertices && ids == o.ids; }
};

inline void PrintTo(const Report& r, std::ostream* os)
{
    *os << "[";
    for (size_t i = 0; i < r.vertices.size(); i++)
        *os << (i ? " " : "") << r.vertices[i];
    *os << " |";
    for (const auto& h : r.ids) {
        *os << " {";
        for (size_t i = 0; i < h.size(); i++)
            *os << (i ? "," : "") << h[i];
        *os << "}";
    }
    *os << "]";
}

inline std::mutex& reportMutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<Report>& reports()
{
    static std::vector<Report> r;
    return r;
}

inline void collect(std::vector<int>& vertices, std::vector<std::vector<long>>& ids)
{
    Report r { vertices, ids };
    for (auto& h : r.ids)
        std::sort(h.begin(), h.end());
    std::lock_guard<std::mutex> lock(reportMutex());
    reports().push_back(std::move(r));
}

inline std::vector<Report> takeReports()
{
    std::lock_guard<std::mutex> lock(reportMutex());
    std::vector<Report>         r;
    r.swap(reports());
    std::sort(r.begin(), r.end());
    return r;
}

// ---- temporal cycles

struct TemporalResult {
    std::vector<Report> cycles; // one per cycle, one id per hop
    Gyrex::CycleHist    hist;
};

// Temporal cycles of one root edge. Forward: start = root.src; hops leave
// the current vertex at strictly later times, the last at most t0 + W.
// Inverted: start = root.dst, the search walks into the current vertex at
// strictly earlier times, the earliest at least t0 - W. maxLen < 0: no bound.
inline void temporalFrom(const TGraph& g, const TEdge& root, bool invert, int64_t W, int maxLen, TemporalResult& out)
{
    if (root.src == root.dst)
        return;
    const int        s  = invert ? root.dst : root.src;
    const int64_t    t0 = root.t;
    std::vector<int> path { s, invert ? root.src : root.dst };
    std::vector<long> ids { root.id };
    std::function<void(int64_t)> dfs = [&](int64_t tc) {
        const int c = path.back();
        for (const TEdge& e : g.edges) {
            if (e.src == e.dst)
                continue;
            const int from = invert ? e.dst : e.src, to = invert ? e.src : e.dst;
            if (from != c)
                continue;
            if (!invert && !(e.t > tc && e.t <= t0 + W))
                continue;
            if (invert && !(e.t < tc && e.t >= t0 - W))
                continue;
            const int k = static_cast<int>(path.size()); // edges of the cycle closed by e
            if (to == s) {
                if (maxLen >= 0 && k > maxLen)
                    continue;
                Report r { path, {} };
                for (long id : ids)
                    r.ids.push_back({ id });
                r.ids.push_back({ e.id });
                out.cycles.push_back(r);
                out.hist[k] += 1;
                continue;
            }
            if (std::find(path.begin(), path.end(), to) != path.end())
                continue;
            if (maxLen >= 0 && k + 1 > maxLen)
                continue;
            path.push_back(to);
            ids.push_back(e.id);
            dfs(e.t);
            path.pop_back();
            ids.pop_back();
        }
    };
    dfs(t0);
}

inline TemporalResult temporalAll(const TGraph& g, const std::vector<TEdge>& roots, bool invert, int64_t W, int maxLen)
{
    TemporalResult r;
    for (const TEdge& e : roots)
        temporalFrom(g, e, invert, W, maxLen, r);
    std::sort(r.cycles.begin(), r.cycles.end());
    return r;
}

// ---- windowed simple cycles (time-window and length-constrained)

// Does an edge at time t of a hop tested at vertex x qualify for the root
// (t0, s)? Written out from the rule, no bisection.
inline bool qualifies(int64_t t, int64_t t0, int64_t W, int s, int x, bool invert)
{
    if (!invert)
        return (s < x ? t > t0 : t >= t0) && t <= t0 + W;
    return (s < x ? t < t0 : t <= t0) && t >= t0 - W;
}

struct WindowResult {
    std::vector<Report> cycles; // per hop all qualifying ids (root hop: the root)
    Gyrex::CycleHist    hist;
};

// In an inverted batch run an edge at the root's own second also qualifies
// when the graph held it before the batch's edges of its hop and second (it
// was inserted before all of them, and is none of them).
inline bool heldBeforeBatch(const TGraph& g, const TEdge& e, const std::set<int64_t>& batchIds)
{
    for (const TEdge& f : g.edges) {
        if (f.src == e.src && f.dst == e.dst && f.t == e.t && batchIds.count(f.id) != 0)
            return false; // a batch edge of the hop and second comes first (or is e)
        if (&f == &e)
            return true;
    }
    return false;
}

// batchIds: the batch of an inverted batch run, else null.
inline void windowFrom(const TGraph& g, const TEdge& root, bool invert, int64_t W, int maxLen, WindowResult& out,
                       const std::set<int64_t>* batchIds = nullptr)
{
    if (root.src == root.dst)
        return;
    const int        s  = invert ? root.dst : root.src;
    const int64_t    t0 = root.t;
    std::vector<int> path { s, invert ? root.src : root.dst };
    std::vector<std::vector<long>> hops { { root.id } };
    std::function<void()> dfs = [&]() {
        const int c = path.back();
        // neighbour -> qualifying ids of the hop from c (into c, inverted)
        std::map<int, std::vector<long>> nb;
        for (const TEdge& e : g.edges) {
            if (e.src == e.dst)
                continue;
            const int from = invert ? e.dst : e.src, to = invert ? e.src : e.dst;
            if (from != c)
                continue;
            if (!qualifies(e.t, t0, W, s, c, invert)
                && !(batchIds != nullptr && invert && e.t == t0 && heldBeforeBatch(g, e, *batchIds)))
                continue;
            nb[to].push_back(e.id);
        }
        for (auto& kv : nb) {
            const int w = kv.first;
            std::sort(kv.second.begin(), kv.second.end());
            const int k = static_cast<int>(path.size());
            if (w == s) {
                if (maxLen >= 0 && k > maxLen)
                    continue;
                Report r { path, hops };
                r.ids.push_back(kv.second);
                out.cycles.push_back(r);
                out.hist[k] += 1;
                continue;
            }
            if (std::find(path.begin(), path.end(), w) != path.end())
                continue;
            if (maxLen >= 0 && k + 1 > maxLen)
                continue;
            path.push_back(w);
            hops.push_back(kv.second);
            dfs();
            path.pop_back();
            hops.pop_back();
        }
    };
    dfs();
}

// batch: the roots are the batch of a batch run.
inline WindowResult windowAll(const TGraph& g, const std::vector<TEdge>& roots, bool invert, int64_t W, int maxLen,
                              bool batch = false)
{
    WindowResult      r;
    std::set<int64_t> ids;
    for (const TEdge& e : roots)
        ids.insert(e.id);
    for (const TEdge& e : roots)
        windowFrom(g, e, invert, W, maxLen, r, batch ? &ids : nullptr);
    std::sort(r.cycles.begin(), r.cycles.end());
    return r;
}

// Vertices only (the time-window searches report no ids).
inline std::vector<Report> verticesOnly(std::vector<Report> v)
{
    for (auto& r : v)
        r.ids.assign(r.vertices.size(), {});
    std::sort(v.begin(), v.end());
    return v;
}

// ---- engine reports of temporal bundles

inline const TEdge* edgeById(const TGraph& g, long id)
{
    for (const TEdge& e : g.edges) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

// Every cycle a bundle holds: one id per hop, timestamps strictly increasing
// in time order (path order forward, reverse path order inverted). Each id
// must join the hop's two vertices in the search direction.
inline void expandBundle(const TGraph& g, const Report& b, bool invert, std::vector<Report>& out)
{
    const size_t n = b.vertices.size();
    ASSERT_EQ(b.ids.size(), n);
    for (size_t i = 0; i < n; i++) {
        const int a = b.vertices[i], c = b.vertices[(i + 1) % n];
        for (long id : b.ids[i]) {
            const TEdge* e = edgeById(g, id);
            ASSERT_NE(e, nullptr) << "unknown edge id " << id;
            if (!invert)
                ASSERT_TRUE(e->src == a && e->dst == c) << "edge " << id << " is not on hop " << i;
            else
                ASSERT_TRUE(e->src == c && e->dst == a) << "edge " << id << " is not on hop " << i;
        }
    }
    std::vector<long> pick(n);
    std::function<void(size_t, int64_t)> rec = [&](size_t i, int64_t prev) {
        if (i == n) {
            Report r { b.vertices, {} };
            for (long id : pick)
                r.ids.push_back({ id });
            out.push_back(r);
            return;
        }
        for (long id : b.ids[i]) {
            const int64_t t = edgeById(g, id)->t;
            if (i > 0 && (invert ? !(t < prev) : !(t > prev)))
                continue;
            pick[i] = id;
            rec(i + 1, t);
        }
    };
    rec(0, 0);
}

inline std::vector<Report> expandAll(const TGraph& g, const std::vector<Report>& bundles, bool invert)
{
    std::vector<Report> out;
    for (const Report& b : bundles)
        expandBundle(g, b, invert, out);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string histString(const Gyrex::CycleHist& h)
{
    std::string s;
    for (const auto& kv : h)
        s += std::to_string(kv.first) + ":" + std::to_string(kv.second) + " ";
    return s;
}

// Installs the collecting callback, runs f, restores the do-nothing one.
template <class F> std::vector<Report> collected(F&& f)
{
    takeReports();
    Gyrex::setGlobalCycleBundleCallback(collect);
    try {
        f();
    } catch (...) {
        Gyrex::setGlobalCycleBundleCallback(Gyrex::noCycleBundleCallback);
        throw;
    }
    Gyrex::setGlobalCycleBundleCallback(Gyrex::noCycleBundleCallback);
    return takeReports();
}

// Restores the engine's run settings after a test.
struct SettingsGuard {
    int  tw = Gyrex::timeWindow, mtc = Gyrex::maxTempCycle;
    bool cu = Gyrex::useCUnion, inv = Gyrex::invertSearch, dpb = Gyrex::disablePathBundling;
    bool snap = Gyrex::useAdjacencySnapshot;
    ~SettingsGuard()
    {
        Gyrex::timeWindow          = tw;
        Gyrex::maxTempCycle        = mtc;
        Gyrex::useCUnion           = cu;
        Gyrex::invertSearch        = inv;
        Gyrex::disablePathBundling = dpb;
        Gyrex::useAdjacencySnapshot = snap;
    }
};

} // namespace oracle
