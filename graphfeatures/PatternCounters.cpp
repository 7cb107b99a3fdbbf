#include "PatternCounters.h"

#include <omp.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "OMP.h"

const Edge* storedEdge(const Graph* graph, int64_t id)
{
    auto it = graph->edgeIdMap.find(id);
    if (it == graph->edgeIdMap.end())
        throw std::runtime_error("Edge does not exist.");
    return graph->getEdge(it->second);
}

namespace {

using clock_type = std::chrono::system_clock;

double secondsSince(clock_type::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count() * 0.001;
}

// First position whose timestamp is above t.
size_t upperPos(const std::vector<int>& ts, int64_t t)
{
    size_t lo = 0, hi = ts.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(ts[mid]) > t)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Runs body(i) for i in [0, n) as an OpenMP task loop of one region; the
// first exception is rethrown after the region.
template <typename F> void taskLoop(int64_t n, F&& body)
{
    std::exception_ptr eptr;
    OMP::RegionStart   start;
    const unsigned     mode = start.body_mode();
#pragma omp parallel
    {
        OMP::BodyMode fp(mode);
#pragma omp single
        {
#pragma omp taskloop shared(eptr, body)
            for (int64_t i = 0; i < n; i++) {
                try {
                    body(i, eptr);
                } catch (...) {
                    OMP::store_exception(eptr);
                }
            }
        }
    }
    if (eptr)
        std::rethrow_exception(eptr);
}

// One side (out: centre = source, in: centre = target) of the fan and degree
// counts around one edge.
struct FanDegSide {
    Pattern fan, deg;
    bool    fanOn, degOn;
    int64_t fanStart, degStart; // windows are (start, ts]
};

void countSide(const Graph* g, PerThreadDataFrame& frame, const runSettings& s, const FanDegSide& side,
               const ColElemMap& adj, int centre, int64_t ts, bool batchOnly,
               const std::unordered_set<int64_t>& batch)
{
    if (!side.fanOn && !side.degOn)
        return;
    int64_t              fan = 0, deg = 0;
    std::vector<int64_t> fanIds, degIds;
    const int64_t        lowest = std::min(side.fanOn ? side.fanStart : INT64_MAX, side.degOn ? side.degStart : INT64_MAX);
    for (const auto& kv : adj) {
        const ColElem& ce = kv.second;
        if (ce.vertex == centre)
            continue; // self loops take part in no fan or degree
        const size_t end  = upperPos(ce.tstamps, ts);
        bool         inFan = false;
        for (size_t j = upperPos(ce.tstamps, lowest); j < end; j++) {
            const int64_t t      = ce.tstamps[j];
            const int64_t id     = ce.eids[j];
            const bool    credit = !batchOnly || batch.count(id) != 0;
            if (side.degOn && t > side.degStart) {
                deg++;
                if (credit)
                    degIds.push_back(id);
            }
            if (side.fanOn && t > side.fanStart) {
                inFan = true;
                if (credit)
                    fanIds.push_back(id);
            }
        }
        if (inFan)
            fan++;
    }
    if (side.fanOn && fan >= 2) {
        const int bin = findBin(s.binsOf(side.fan), fan);
        if (s.vertexCentric)
            frame.incrementPatternCount(centre, side.fan, bin);
        else
            for (int64_t id : fanIds)
                frame.incrementPatternCount(id, side.fan, bin);
    }
    if (side.degOn && deg >= 2) {
        const int bin = findBin(s.binsOf(side.deg), deg);
        if (s.vertexCentric)
            frame.incrementPatternCount(centre, side.deg, bin);
        else
            for (int64_t id : degIds)
                frame.incrementPatternCount(id, side.deg, bin);
    }
}

} // namespace

double computeFanDegBatchAPI(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, std::vector<int64_t> ids)
{
    const auto                  start     = clock_type::now();
    const bool                  batchOnly = !settings.vertexCentric && settings.restrictToBatch;
    std::unordered_set<int64_t> batch;
    if (batchOnly)
        batch.insert(ids.begin(), ids.end());
    const runSettings& s   = settings;
    const Graph*       g   = graph;
    const bool         on[4] = { s.has(Pattern::FanIn), s.has(Pattern::FanOut), s.has(Pattern::DegIn),
                                 s.has(Pattern::DegOut) };

    taskLoop(static_cast<int64_t>(ids.size()), [&](int64_t i, std::exception_ptr&) {
        const Edge*   e  = storedEdge(g, ids[static_cast<size_t>(i)]);
        const int64_t ts = e->timestamp;
        const int     u = e->source->index, v = e->target->index;
        const FanDegSide out { Pattern::FanOut, Pattern::DegOut, on[1], on[3], ts - s.windowOf(Pattern::FanOut),
                               ts - s.windowOf(Pattern::DegOut) };
        const FanDegSide in { Pattern::FanIn, Pattern::DegIn, on[0], on[2], ts - s.windowOf(Pattern::FanIn),
                              ts - s.windowOf(Pattern::DegIn) };
        countSide(g, frame, s, out, g->compressedGraph.getOutEdges(u), u, ts, batchOnly, batch);
        countSide(g, frame, s, in, g->compressedGraph.getInEdges(v), v, ts, batchOnly, batch);
    });
    return secondsSince(start);
}

namespace {

// The neighbours of one view of an edge: (neighbour, its ColElem) pairs.
using HopList = std::vector<const ColElem*>;

struct ScatGatContext {
    const Graph*                      g;
    PerThreadDataFrame*               frame;
    const runSettings*                s;
    const std::vector<int>*           bins;
    bool                              vertexMode;
    bool                              batchOnly;
    const std::unordered_set<int>*    batchVertices;
    const std::unordered_set<int64_t>* batchEdges;
};

// Ids of the parallel edges of ce at or after h, newest first.
void appendRecent(const ColElem& ce, int64_t h, std::vector<int64_t>& out)
{
    for (size_t j = ce.tstamps.size(); j-- > 0;) {
        if (static_cast<int64_t>(ce.tstamps[j]) < h)
            break;
        out.push_back(ce.eids[j]);
    }
}

int64_t latestOf(const ColElem& ce) { return ce.tstamps.empty() ? INT64_MIN : static_cast<int64_t>(ce.tstamps.back()); }

// One instance candidate: the listed edge's view (first hop: hops = the
// source's out-records s -> w, other = the candidate target t; second hop:
// hops = the target's in-records w -> t, other = the candidate source s).
void scatterGatherCandidate(const ScatGatContext& c, const HopList& hops, int other, bool firstHop, int64_t h,
                            int64_t ts, int fixed)
{
    const Graph*         g = c.g;
    int64_t              k = 0;
    std::vector<int>     W;
    std::vector<int64_t> E;
    const ColElemMap&    otherAdj
        = firstHop ? g->compressedGraph.getInEdges(other) : g->compressedGraph.getOutEdges(other);
    for (const ColElem* rec : hops) {
        // The far end is no intermediate of its own (through a self loop of
        // it); the view's own end was left out of the records already.
        if (rec->vertex == other)
            continue;
        auto it = otherAdj.find(rec->vertex);
        if (it == otherAdj.end())
            continue;
        const ColElem& link = it->second; // w -> t (first hop) or s -> w (second hop)
        if (latestOf(*rec) > ts || latestOf(link) > ts)
            return; // counted from the instance's latest edge
        if (latestOf(link) >= h) {
            k++;
            W.push_back(rec->vertex);
            if (!c.vertexMode) {
                // first hop: w -> t then s -> w; second hop: s -> w then w -> t
                appendRecent(link, h, E);
                appendRecent(*rec, h, E);
            }
        }
    }
    if (k < 2)
        return;
    const int bin = findBin(*c.bins, k);
    if (c.vertexMode) {
        auto inBatch = [&](int x) { return !c.batchOnly || c.batchVertices->count(x) != 0; };
        for (int w : W)
            if (inBatch(w))
                c.frame->incrementPatternCount(w, Pattern::ScatGat, bin);
        c.frame->incrementPatternCount(fixed, Pattern::ScatGat, bin);
        if (inBatch(other))
            c.frame->incrementPatternCount(other, Pattern::ScatGat, bin);
    } else {
        for (int64_t id : E)
            if (!c.batchOnly || c.batchEdges->count(id) != 0)
                c.frame->incrementPatternCount(id, Pattern::ScatGat, bin);
    }
}

// One view of the edge u -> v at ts: its own hop records (first hop: the
// out-records of u; second hop: the in-records of v) and one child task per
// candidate for the far end. The tasks get everything by value: they run
// after this frame is gone.
void spawnView(const ScatGatContext* c, int u, int v, int64_t h, int64_t ts, bool firstHop, std::exception_ptr* eptr)
{
    const Graph*      g    = c->g;
    auto              hops = std::make_shared<HopList>();
    const ColElemMap& own  = firstHop ? g->compressedGraph.getOutEdges(u) : g->compressedGraph.getInEdges(v);
    const int         self = firstHop ? u : v;
    for (const auto& kv : own)
        if (kv.second.vertex != self && latestOf(kv.second) >= h)
            hops->push_back(&kv.second);
    if (hops->empty())
        return;
    const ColElemMap& far   = firstHop ? g->compressedGraph.getOutEdges(v) : g->compressedGraph.getInEdges(u);
    const int         fixed = firstHop ? u : v;
    for (const auto& kv : far) {
        const int cand = kv.second.vertex;
        if (cand == u || cand == v || latestOf(kv.second) < h)
            continue;
#pragma omp task firstprivate(c, hops, cand, fixed, firstHop, h, ts, eptr)
        {
            try {
                scatterGatherCandidate(*c, *hops, cand, firstHop, h, ts, fixed);
            } catch (...) {
                OMP::store_exception(*eptr);
            }
        }
    }
}

} // namespace

double computeScatterGatherBatchAPI(Graph* graph, PerThreadDataFrame& frame, runSettings& settings,
                                    std::vector<int64_t> ids)
{
    const auto                  start = clock_type::now();
    std::unordered_set<int>     batchVertices;
    std::unordered_set<int64_t> batchEdges;
    if (settings.vertexCentric && settings.restrictToBatch) {
        for (int64_t id : ids) {
            const Edge* e = storedEdge(graph, id);
            batchVertices.insert(e->source->index);
            batchVertices.insert(e->target->index);
        }
    } else if (settings.restrictToBatch) {
        batchEdges.insert(ids.begin(), ids.end());
    }
    const ScatGatContext ctx { graph,          &frame,       &settings,      &settings.binsOf(Pattern::ScatGat),
                               settings.vertexCentric, settings.restrictToBatch, &batchVertices, &batchEdges };
    const int64_t window = settings.windowOf(Pattern::ScatGat);
    const Graph*  g      = graph;

    taskLoop(static_cast<int64_t>(ids.size()), [&](int64_t i, std::exception_ptr& eptr) {
        const Edge*   e  = storedEdge(g, ids[static_cast<size_t>(i)]);
        const int64_t ts = e->timestamp;
        const int64_t h  = ts - window;
        spawnView(&ctx, e->source->index, e->target->index, h, ts, true, &eptr);
        spawnView(&ctx, e->source->index, e->target->index, h, ts, false, &eptr);
    });
    return secondsSince(start);
}
