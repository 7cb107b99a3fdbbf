#include "AdjacencySnapshot.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace Gyrex {

namespace {

    // Ties in neighbour and position order: a fixed order for every run.
    bool before(const SnapEdge& x, const SnapEdge& y)
    {
        if (x.ts != y.ts)
            return x.ts < y.ts;
        if (x.nbr != y.nbr)
            return x.nbr < y.nbr;
        return x.pos < y.pos;
    }

    // The entries of every vertex, in vertex order, into entries (offsets
    // from the map sizes). The map nodes lie all over the heap and each
    // holds the pointer to the next: the walk follows the entry lists of
    // kLanes vertices at once, asking for the node each list goes to next,
    // so that their misses overlap.
    void gatherEntries(const std::vector<ColElemMap>& maps, size_t first, size_t last,
                       const std::vector<int64_t>& entryOffsets, const ColElem** entries)
    {
        constexpr size_t           kLanes = 16;
        ColElemMap::const_iterator it[kLanes], end[kLanes];
        const ColElem**            dst[kLanes];
        for (size_t v0 = first; v0 < last; v0 += kLanes) {
            const size_t lanes = std::min(kLanes, last - v0);
            // The first nodes of the next block, while this one is walked.
            for (size_t v = v0 + kLanes; v < std::min(last, v0 + 2 * kLanes); v++) {
                if (!maps[v].empty())
                    __builtin_prefetch(&*maps[v].begin());
            }
            for (size_t k = 0; k < lanes; k++) {
                it[k]  = maps[v0 + k].begin();
                end[k] = maps[v0 + k].end();
                dst[k] = entries + entryOffsets[v0 + k];
            }
            for (bool more = true; more;) {
                more = false;
                for (size_t k = 0; k < lanes; k++) {
                    if (it[k] == end[k])
                        continue;
                    *dst[k]++ = &it[k]->second;
                    if (++it[k] != end[k]) {
                        __builtin_prefetch(&*it[k]);
                        more = true;
                    }
                }
            }
        }
    }

    // Writes the records of one vertex (entries [e0, e1)) into [out, end),
    // sorted; false when they do not fit exactly.
    bool fillVertex(const ColElem* const* entries, int64_t e0, int64_t e1, int64_t eTotal, SnapEdge* out,
                    SnapEdge* end)
    {
        SnapEdge* const b = out;
        for (int64_t j = e0; j < e1; j++) {
            // Entries ahead: first the entry, then (once it has arrived) its timestamps.
            if (j + 32 < eTotal)
                __builtin_prefetch(entries[j + 32]);
            if (j + 16 < eTotal)
                __builtin_prefetch(entries[j + 16]->tstamps.data());
            const ColElem& ce = *entries[j];
            const int      n  = static_cast<int>(ce.tstamps.size());
            if (end - out < n)
                return false;
            const int* ts = ce.tstamps.data();
            for (int i = 0; i < n; i++)
                *out++ = SnapEdge { &ce, ts[i], ce.vertex, i, n, i > 0 ? ts[i - 1] : 0, i + 1 < n ? ts[i + 1] : 0 };
        }
        if (out != end)
            return false;
        std::sort(b, out, before);
        return true;
    }

    // The records of every vertex, each vertex's in time order. The degrees
    // the graph keeps give the offsets up front, so that the threads can
    // fill their vertices at once; should they not match the maps, the
    // records are counted first.
    void flatten(const std::vector<ColElemMap>& maps, const std::vector<int>& degrees, size_t nv, int numThreads,
                 std::vector<int64_t>& offsets, std::unique_ptr<SnapEdge[]>& edges)
    {
        std::vector<int64_t> entryOffsets(nv + 1, 0);
        for (size_t v = 0; v < nv; v++)
            entryOffsets[v + 1] = entryOffsets[v] + static_cast<int64_t>(maps[v].size());
        const int64_t                  eTotal = entryOffsets[nv];
        std::unique_ptr<const ColElem*[]> entries(new const ColElem*[static_cast<size_t>(eTotal) + 1]);
        entries[static_cast<size_t>(eTotal)] = nullptr;
        {
            // Vertex blocks over the threads; nothing in the region throws.
            const int64_t blocks = static_cast<int64_t>((nv + 4095) / 4096);
#pragma omp parallel for schedule(dynamic, 1) num_threads(numThreads) if (numThreads > 1)
            for (int64_t b = 0; b < blocks; b++) {
                const size_t first = static_cast<size_t>(b) * 4096;
                gatherEntries(maps, first, std::min(nv, first + 4096), entryOffsets, entries.get());
            }
        }
        offsets.assign(nv + 1, 0);
        const bool haveDegrees = degrees.size() >= nv;
        for (int pass = haveDegrees ? 0 : 1; pass < 2; pass++) {
            for (size_t v = 0; v < nv; v++) {
                int64_t n = 0;
                if (pass == 0) {
                    n = std::max(degrees[v], 0);
                } else {
                    for (int64_t j = entryOffsets[v]; j < entryOffsets[v + 1]; j++)
                        n += static_cast<int64_t>(entries[static_cast<size_t>(j)]->tstamps.size());
                }
                offsets[v + 1] = offsets[v] + n;
            }
            edges.reset(new SnapEdge[static_cast<size_t>(offsets[nv])]);
            // Nothing in the region throws: it only copies and sorts records.
            std::atomic<bool> mismatch { false };
            const int64_t     nvs = static_cast<int64_t>(nv);
            SnapEdge*         e   = edges.get();
            const ColElem**   en  = entries.get();
#pragma omp parallel for schedule(dynamic, 2048) num_threads(numThreads) if (numThreads > 1)
            for (int64_t v = 0; v < nvs; v++) {
                const size_t u = static_cast<size_t>(v);
                if (!fillVertex(en, entryOffsets[u], entryOffsets[u + 1], eTotal, e + offsets[u], e + offsets[u + 1]))
                    mismatch.store(true, std::memory_order_relaxed);
            }
            if (!mismatch.load())
                return;
        }
    }

} // namespace

AdjacencySnapshot::AdjacencySnapshot(const CompressedGraph& g, int numThreads)
{
    const size_t         nv = std::min(g.outEdges.size(), g.inEdges.size());
    const int            th = std::max(1, numThreads);
    std::vector<int64_t> outOffsets, inOffsets;
    flatten(g.outEdges, g.outDegree, nv, th, outOffsets, outEdges_);
    flatten(g.inEdges, g.inDegree, nv, th, inOffsets, inEdges_);
    spans_.resize(nv + 1);
    for (size_t v = 0; v <= nv; v++)
        spans_[v] = Span { outOffsets[v], inOffsets[v] };
}

} // namespace Gyrex
