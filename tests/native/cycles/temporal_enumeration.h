// Temporal cycles enumerated from their definition alone, for the tests of
// the temporal searches: every simple cycle whose edges have strictly
// increasing timestamps, the latest at most the window after the earliest,
// found by walking simple paths from every edge. No search direction, root
// task, closing time or bundle is involved: a forward and an inverted
// whole-graph run must both report exactly these cycles, a batch run those
// whose latest edge is a batch edge.
//
// Also the graphs that make the searches work hard: interactions over an
// undirected graph (every pair of neighbours exchanges one to three
// timestamped edges each way), and the same over a graph grown by
// preferential attachment, whose hubs give each root edge many cycles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cycle_oracle.h"

namespace enumeration {

using oracle::TEdge;
using oracle::TGraph;

// A cycle as the ids of its edges in time order, from its earliest edge.
using CycleKey = std::vector<int64_t>;
using CycleSet = std::map<CycleKey, int>; // cycle -> times met

// maxLen < 0: no bound on the number of edges.
inline CycleSet temporalCycles(const std::vector<TEdge>& edges, int64_t W, int maxLen)
{
    CycleSet out;
    for (const TEdge& e0 : edges) {
        if (e0.src == e0.dst)
            continue;
        const int64_t        end = static_cast<int64_t>(e0.t) + W;
        std::vector<int64_t> ids { e0.id };
        std::vector<int>     visited { e0.src, e0.dst };
        // Depth-first over edge indices; per depth the next index to try.
        std::vector<size_t> next { 0 };
        std::vector<int64_t> arrived { e0.t };
        while (!next.empty()) {
            const size_t i = next.back()++;
            if (i == edges.size()) {
                next.pop_back();
                arrived.pop_back();
                if (!next.empty()) {
                    ids.pop_back();
                    visited.pop_back();
                }
                continue;
            }
            const TEdge& e = edges[i];
            if (e.src != visited.back() || e.src == e.dst || e.t <= arrived.back() || e.t > end)
                continue;
            if (maxLen >= 0 && static_cast<int>(ids.size()) + 1 > maxLen)
                continue;
            if (e.dst == e0.src) {
                CycleKey k = ids;
                k.push_back(e.id);
                out[k]++;
                continue;
            }
            if (std::find(visited.begin(), visited.end(), e.dst) != visited.end())
                continue;
            ids.push_back(e.id);
            visited.push_back(e.dst);
            next.push_back(0);
            arrived.push_back(e.t);
        }
    }
    return out;
}

struct Expected {
    CycleSet         cycles;
    Gyrex::CycleHist hist;
};

// batch null: every cycle; else those whose latest edge is in the batch.
inline Expected expected(const std::vector<TEdge>& edges, int64_t W, int maxLen, const std::vector<TEdge>* batch)
{
    std::set<int64_t> latest;
    if (batch != nullptr) {
        for (const TEdge& e : *batch)
            latest.insert(e.id);
    }
    Expected x;
    for (const auto& kv : temporalCycles(edges, W, maxLen)) {
        if (batch != nullptr && latest.count(kv.first.back()) == 0)
            continue;
        x.cycles[kv.first] += kv.second;
        x.hist[static_cast<int>(kv.first.size())] += static_cast<uint64_t>(kv.second);
    }
    return x;
}

// The cycles of the engine's bundle reports: one edge per hop, timestamps
// strictly increasing in time order (path order forward, reverse path order
// inverted).
inline CycleSet cyclesOfBundles(const std::vector<TEdge>& edges, const std::vector<oracle::Report>& bundles,
                                bool invert)
{
    std::map<int64_t, int64_t> timeOf;
    for (const TEdge& e : edges)
        timeOf[e.id] = e.t;
    CycleSet out;
    for (const oracle::Report& b : bundles) {
        std::vector<std::vector<long>> hops = b.ids;
        if (invert)
            std::reverse(hops.begin(), hops.end());
        CycleKey                             pick;
        std::function<void(size_t, int64_t)> rec = [&](size_t h, int64_t prev) {
            if (h == hops.size()) {
                out[pick]++;
                return;
            }
            for (long id : hops[h]) {
                const int64_t t = timeOf.at(id);
                if (h > 0 && t <= prev)
                    continue;
                pick.push_back(id);
                rec(h + 1, t);
                pick.pop_back();
            }
        };
        rec(0, INT64_MIN);
    }
    return out;
}

// The vertex sequences the searches report for these cycles (the unbundled
// search reports no edge ids): forward from the earliest edge's source;
// inverted from the latest edge's target, backward in time.
inline CycleSet vertexCycles(const std::vector<TEdge>& edges, const CycleSet& cycles, bool invert)
{
    std::map<int64_t, const TEdge*> byId;
    for (const TEdge& e : edges)
        byId[e.id] = &e;
    CycleSet out;
    for (const auto& kv : cycles) {
        CycleKey verts;
        if (!invert) {
            for (int64_t id : kv.first)
                verts.push_back(byId.at(id)->src);
        } else {
            for (size_t i = kv.first.size(); i-- > 0;)
                verts.push_back(byId.at(kv.first[i])->dst);
        }
        out[verts] += kv.second;
    }
    return out;
}

inline std::string describe(const CycleSet& s, size_t maxChars = 400)
{
    std::string out;
    for (const auto& kv : s) {
        out += "[";
        for (size_t i = 0; i < kv.first.size(); i++)
            out += (i ? " " : "") + std::to_string(kv.first[i]);
        out += "]x" + std::to_string(kv.second) + " ";
        if (out.size() > maxChars)
            return out + "...";
    }
    return out;
}

// What one set lacks and has too much of, for a failure message.
inline std::string difference(const CycleSet& want, const CycleSet& got)
{
    CycleSet missing, extra;
    for (const auto& kv : want) {
        const auto it = got.find(kv.first);
        const int  n  = it == got.end() ? 0 : it->second;
        if (n < kv.second)
            missing[kv.first] = kv.second - n;
    }
    for (const auto& kv : got) {
        const auto it = want.find(kv.first);
        const int  n  = it == want.end() ? 0 : it->second;
        if (n < kv.second)
            extra[kv.first] = kv.second - n;
    }
    return "missing " + std::to_string(missing.size()) + ": " + describe(missing) + "\nextra "
        + std::to_string(extra.size()) + ": " + describe(extra);
}

// Edges (source, target, time) with ids 0, 1, ... in list order.
inline std::vector<TEdge> edgeList(const std::vector<std::vector<int>>& rows)
{
    std::vector<TEdge> out;
    for (const auto& r : rows)
        out.push_back(TEdge { r[0], r[1], r[2], static_cast<int64_t>(out.size()) });
    return out;
}

// One to three edges each way between the two ends of every pair, at
// random times in [0, tRange); edges in time order.
inline void interact(std::mt19937& gen, int a, int b, int tRange, TGraph& g)
{
    std::uniform_int_distribution<int> td(0, tRange - 1), md(1, 3);
    for (int dir = 0; dir < 2; dir++) {
        for (int k = md(gen); k > 0; k--)
            g.edges.push_back(TEdge { dir ? b : a, dir ? a : b, td(gen), static_cast<int64_t>(g.edges.size()) });
    }
}

inline void sortByTime(TGraph& g)
{
    std::stable_sort(g.edges.begin(), g.edges.end(), [](const TEdge& a, const TEdge& b) { return a.t < b.t; });
}

// Interactions over `pairs` random pairs of n vertices.
inline TGraph socialGraph(uint32_t seed, int n, int pairs, int tRange)
{
    std::mt19937                       gen(seed);
    std::uniform_int_distribution<int> vd(0, n - 1);
    std::set<std::pair<int, int>>      seen;
    TGraph                             g;
    g.n = n;
    while (static_cast<int>(seen.size()) < pairs) {
        const int a = vd(gen), b = vd(gen);
        if (a != b && seen.insert({ std::min(a, b), std::max(a, b) }).second)
            interact(gen, a, b, tRange, g);
    }
    sortByTime(g);
    return g;
}

// Interactions over a graph of n vertices grown by preferential attachment,
// each new vertex linked to up to m earlier ones.
inline TGraph hubGraph(uint32_t seed, int n, int m, int tRange)
{
    std::mt19937                  gen(seed);
    std::vector<int>              ends; // every end of every link: picking one favours hubs
    std::set<std::pair<int, int>> seen;
    TGraph                        g;
    g.n       = n;
    auto link = [&](int a, int b) {
        if (a == b || !seen.insert({ std::min(a, b), std::max(a, b) }).second)
            return;
        ends.push_back(a);
        ends.push_back(b);
        interact(gen, a, b, tRange, g);
    };
    for (int v = 1; v <= m && v < n; v++)
        link(0, v);
    for (int v = m + 1; v < n; v++) {
        for (int k = 0; k < m; k++)
            link(v, ends[std::uniform_int_distribution<size_t>(0, ends.size() - 1)(gen)]);
    }
    sortByTime(g);
    return g;
}

} // namespace enumeration
