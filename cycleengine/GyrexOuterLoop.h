// The parallel outer loop: one root search per root edge, spread over the
// threads of the enclosing OpenMP region as tasks.
//
// Both loops must be called by every thread of the team; one thread creates
// the tasks, the others take them at the closing barrier of the single
// construct. A root edge reaches the root-edge function as (start, next, t,
// eid): the search path starts at start and its first hop is the edge to
// next. An inverted loop swaps the ends of every edge.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "GyrexCommon.h"
#include "GyrexGraph.h"

namespace Gyrex {

namespace detail {

    inline void checkSplit(int part, int nParts)
    {
        if (nParts < 1 || part < 0 || part >= nParts)
            throw std::invalid_argument("The root edges must be split into at least one part, and the part taken "
                                        "must be one of them.");
    }

    // Enough tasks for the threads to balance uneven root searches, few
    // enough that creating them costs little.
    inline int64_t rootTaskCount(int64_t roots)
    {
        const int64_t perThread = 64;
        return std::max<int64_t>(1, std::min<int64_t>(roots, perThread * omp_get_num_threads()));
    }

    template <class F> inline void callRoot(F* f, const CompressedEdge& e, bool invert)
    {
        if (e.src == e.dst)
            return; // self loops are never root edges
        guarded([&] {
            if (invert)
                (*f)(e.dst, e.src, static_cast<int64_t>(e.tstamp), e.eid);
            else
                (*f)(e.src, e.dst, static_cast<int64_t>(e.tstamp), e.eid);
        });
    }

    // Prefetch distances, in root edges, of a vertex's spans and records.
    constexpr int64_t kSpanAhead  = 16;
    constexpr int64_t kEdgesAhead = 8;

    // Asks for the memory the roots ahead of position i will read: the
    // search starts at one end of each and the hop-bounded ancestors or
    // cycle union at the other.
    inline void prefetchRoots(const AdjacencySnapshot* sn, const CompressedEdge* edges, int64_t i, int64_t step,
                              int64_t n, bool invert)
    {
        if (sn == nullptr)
            return;
        const int64_t a = i + kSpanAhead * step;
        if (a < n) {
            sn->prefetchSpan(edges[a].src);
            sn->prefetchSpan(edges[a].dst);
        }
        const int64_t b = i + kEdgesAhead * step;
        if (b < n) {
            const int s = invert ? edges[b].dst : edges[b].src;
            const int u = invert ? edges[b].src : edges[b].dst;
            sn->prefetchEdges(s, !invert);
            sn->prefetchEdges(u, invert);
        }
    }

    template <class F> inline void rootsOfEntry(const ColElem* c, int v, int part, int nParts, F* f)
    {
        for (size_t i = 0; i < c->tstamps.size(); i++) {
            if ((static_cast<int64_t>(i) + v) % nParts == part)
                (*f)(v, c->vertex, static_cast<int64_t>(c->tstamps[i]), c->eids[i]);
        }
    }

    // Above this many neighbours a vertex hands its entries out as tasks of
    // their own, so that one hub cannot hold up the run.
    constexpr size_t kInlineEntries = 32;

    // Root edges of vertex v: every edge of its adjacency in the search
    // direction, self loops excluded; the parallel edges of one neighbour
    // are taken in time order by one task.
    template <class F> void outerLoopVertex(ExternalGraph* g, int v, bool invert, int part, int nParts, F* f)
    {
        if (g->numNeighbors(v) == 0 || g->numInEdges(v) == 0)
            return; // v lies on no cycle
        const ColElemMap& adj    = g->adj(v, invert);
        const bool        inline_ = adj.size() <= kInlineEntries;
        for (const auto& kv : adj) {
            const ColElem* c = &kv.second;
            if (c->vertex == v)
                continue;
            if (inline_) {
                guarded([&] { rootsOfEntry(c, v, part, nParts, f); });
            } else {
#pragma omp task firstprivate(c, v, part, nParts, f)
                guarded([c, v, part, nParts, f] { rootsOfEntry(c, v, part, nParts, f); });
            }
        }
    }

} // namespace detail

// Root edges from the graph: the edge list of a graph read from a file, in
// file order, else every edge of the adjacency, vertex by vertex.
template <class F> void parallelOuterLoop(ExternalGraph* g, bool invert, int part, int nParts, F&& f)
{
    using Fn = typename std::remove_reference<F>::type;
    Fn* fp   = &f;
#pragma omp single
    {
        try {
            detail::checkSplit(part, nParts);
            const int64_t n = static_cast<int64_t>(g->edgeList.size());
            if (n > 0) {
                const int64_t         numTasks = detail::rootTaskCount((n - part + nParts - 1) / nParts);
                const CompressedEdge* edges    = g->edgeList.data();
                const int64_t         first    = part;
                const int64_t         step     = nParts;
                const AdjacencySnapshot* sn    = g->snapshot;
#pragma omp taskloop untied num_tasks(numTasks) firstprivate(edges, invert, fp, sn, step, n)
                for (int64_t i = first; i < n; i += step) {
                    detail::prefetchRoots(sn, edges, i, step, n, invert);
                    detail::callRoot(fp, edges[i], invert);
                }
            } else {
                // Vertices in chunks; a chunk's vertices create the tasks of
                // their hub neighbourhoods themselves.
                const int     nv       = g->getVertexNo();
                const int64_t numTasks = detail::rootTaskCount(nv);
#pragma omp taskloop num_tasks(numTasks) firstprivate(g, invert, part, nParts, fp)
                for (int v = 0; v < nv; v++)
                    detail::guarded([g, v, invert, part, nParts, fp] {
                        detail::outerLoopVertex(g, v, invert, part, nParts, fp);
                    });
            }
        } catch (...) {
            detail::runErrors().capture();
        }
    }
}

// Root edges from a batch: its first n edges.
template <class F>
void parallelOuterLoopBatch(std::vector<CompressedEdge>* batch, int n, bool invert, int part, int nParts, F&& f)
{
    using Fn = typename std::remove_reference<F>::type;
    Fn* fp   = &f;
#pragma omp single
    {
        try {
            detail::checkSplit(part, nParts);
            const int64_t size  = batch != nullptr ? static_cast<int64_t>(batch->size()) : 0;
            const int64_t count = std::min<int64_t>(std::max(n, 0), size);
            if (count > 0) {
                const int64_t         numTasks = detail::rootTaskCount((count - part + nParts - 1) / nParts);
                const CompressedEdge* edges    = batch->data();
                const int64_t         first    = part;
                const int64_t         step     = nParts;
#pragma omp taskloop num_tasks(numTasks) firstprivate(edges, invert, fp)
                for (int64_t i = first; i < count; i += step)
                    detail::callRoot(fp, edges[i], invert);
            }
        } catch (...) {
            detail::runErrors().capture();
        }
    }
}

} // namespace Gyrex
