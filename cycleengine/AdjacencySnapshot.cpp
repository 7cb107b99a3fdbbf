#include "AdjacencySnapshot.h"

#include <omp.h>

#include <algorithm>

namespace Gyrex {

namespace {

    void flatten(const std::vector<ColElemMap>& maps, size_t nv, int64_t edgeHint, int numThreads,
                 std::vector<int64_t>& offsets, std::vector<SnapEdge>& edges)
    {
        // One walk over the maps (their nodes lie all over the heap), then
        // each vertex's records sorted in parallel.
        offsets.assign(nv + 1, 0);
        edges.clear();
        edges.reserve(static_cast<size_t>(std::max<int64_t>(edgeHint, 0)));
        for (size_t v = 0; v < nv; v++) {
            // The first entry of a vertex a few ahead, and the timestamps of
            // one nearer (its entry has arrived by now).
            if (v + 8 < nv && !maps[v + 8].empty())
                __builtin_prefetch(&*maps[v + 8].begin());
            if (v + 4 < nv && !maps[v + 4].empty())
                __builtin_prefetch(maps[v + 4].begin()->second.tstamps.data());
            for (const auto& kv : maps[v]) {
                const ColElem& ce = kv.second;
                const int      n  = static_cast<int>(ce.tstamps.size());
                const int*     ts = ce.tstamps.data();
                for (int i = 0; i < n; i++)
                    edges.push_back(
                        SnapEdge { &ce, ts[i], ce.vertex, i, n, i > 0 ? ts[i - 1] : 0, i + 1 < n ? ts[i + 1] : 0 });
            }
            offsets[v + 1] = static_cast<int64_t>(edges.size());
        }
        // Nothing below throws: the region only sorts records.
        const int64_t nvs = static_cast<int64_t>(nv);
#pragma omp parallel for schedule(dynamic, 4096) num_threads(numThreads) if (numThreads > 1)
        for (int64_t v = 0; v < nvs; v++) {
            SnapEdge* b = edges.data() + offsets[static_cast<size_t>(v)];
            SnapEdge* e = edges.data() + offsets[static_cast<size_t>(v) + 1];
            // Ties in neighbour and position order: a fixed order for every run.
            std::sort(b, e, [](const SnapEdge& x, const SnapEdge& y) {
                if (x.ts != y.ts)
                    return x.ts < y.ts;
                if (x.nbr != y.nbr)
                    return x.nbr < y.nbr;
                return x.pos < y.pos;
            });
        }
    }

} // namespace

AdjacencySnapshot::AdjacencySnapshot(const CompressedGraph& g, int numThreads)
{
    const size_t         nv = std::min(g.outEdges.size(), g.inEdges.size());
    const int            th = std::max(1, numThreads);
    std::vector<int64_t> outOffsets, inOffsets;
    flatten(g.outEdges, nv, g.edgeNo, th, outOffsets, outEdges_);
    flatten(g.inEdges, nv, g.edgeNo, th, inOffsets, inEdges_);
    spans_.resize(nv + 1);
    for (size_t v = 0; v <= nv; v++)
        spans_[v] = Span { outOffsets[v], inOffsets[v] };
}

} // namespace Gyrex
