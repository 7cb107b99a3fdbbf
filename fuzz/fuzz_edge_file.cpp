// fuzz-sources: cycleengine/GyrexGraph.cpp cycleengine/CompressedGraph.cpp cycleengine/AdjacencySnapshot.cpp cycleengine/GyrexCommon.cpp cycleengine/CycleUnions.cpp cycleengine/TemporalCycles.cpp cycleengine/LenConstrainedCycles.cpp cycleengine/TimeWindowCycles.cpp cycleengine/ParallelCycleEnumerator.cpp
// libFuzzer harness for the cycle engine's temporal edge-list reader. The
// first input byte picks a time window and a length bound, the rest is the
// file. A read must either throw std::runtime_error or give consistent
// edges; small graphs are then loaded by both loaders and searched, and the
// fine- and coarse-grained searches must agree.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include "ParallelCycleEnumerator.h"
#include "fuzz_common.h"

namespace {

// Vertex indices address dense arrays, so memory grows with the largest one
// by design; the loaders and searches are exercised on small ones.
constexpr int kMaxIndex = 4096;
constexpr size_t kMaxSearchEdges = 64;

void checkGraph(const CompressedGraph& g, const std::vector<CompressedEdge>& edges)
{
    FUZZ_CHECK(g.edgeNo == static_cast<int>(edges.size()));
    int64_t outSum = 0, inSum = 0;
    for (int v = 0; v < g.vertexNo; v++) {
        int64_t outCount = 0, inCount = 0;
        for (const auto& kv : g.outEdges[static_cast<size_t>(v)]) {
            FUZZ_CHECK(kv.first == kv.second.vertex && kv.second.tstamps.size() == kv.second.eids.size());
            for (size_t i = 1; i < kv.second.tstamps.size(); i++)
                FUZZ_CHECK(kv.second.tstamps[i - 1] <= kv.second.tstamps[i]);
            outCount += static_cast<int64_t>(kv.second.tstamps.size());
        }
        for (const auto& kv : g.inEdges[static_cast<size_t>(v)])
            inCount += static_cast<int64_t>(kv.second.tstamps.size());
        FUZZ_CHECK(outCount == g.outDegree[static_cast<size_t>(v)] && inCount == g.inDegree[static_cast<size_t>(v)]);
        outSum += outCount;
        inSum += inCount;
    }
    FUZZ_CHECK(outSum == g.edgeNo && inSum == g.edgeNo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int          window = data[0];
    const int          len    = 2 + data[0] % 5;
    const std::string& path   = fuzz::write_input(data + 1, size - 1);

    std::vector<CompressedEdge> edges;
    try {
        edges = Gyrex::readTemporalEdgeFile(path);
    } catch (const std::runtime_error&) {
        return 0;
    }
    int maxIndex = 0;
    for (size_t i = 0; i < edges.size(); i++) {
        const CompressedEdge& e = edges[i];
        FUZZ_CHECK(e.eid == static_cast<int64_t>(i));
        FUZZ_CHECK(e.src >= 0 && e.dst >= 0 && e.src < INT32_MAX && e.dst < INT32_MAX);
        maxIndex = std::max(maxIndex, std::max(e.src, e.dst));
    }
    // The driver's numbering of the vertices that occur: any index, and the
    // numbers stand for the indices in their order.
    std::vector<CompressedEdge> numbered = edges;
    const std::vector<int>      indices  = Gyrex::numberVertices(numbered);
    FUZZ_CHECK(indices.size() <= 2 * edges.size() && std::is_sorted(indices.begin(), indices.end()));
    for (size_t i = 0; i < edges.size(); i++) {
        FUZZ_CHECK(numbered[i].src >= 0 && static_cast<size_t>(numbered[i].src) < indices.size());
        FUZZ_CHECK(numbered[i].dst >= 0 && static_cast<size_t>(numbered[i].dst) < indices.size());
        FUZZ_CHECK(indices[static_cast<size_t>(numbered[i].src)] == edges[i].src);
        FUZZ_CHECK(indices[static_cast<size_t>(numbered[i].dst)] == edges[i].dst);
        FUZZ_CHECK(numbered[i].tstamp == edges[i].tstamp && numbered[i].eid == edges[i].eid);
    }
    if (maxIndex > kMaxIndex)
        return 0;

    Gyrex::ParallelCycleEnumerator enumerator(path);
    checkGraph(*enumerator.graph->graph, edges);
    FUZZ_CHECK(enumerator.graph->edgeList.size() == edges.size());

    Gyrex::CSRGraph csr;
    std::FILE*      saved = stdout; // the CSR loader prints a summary line
    stdout                = std::fopen("/dev/null", "w");
    csr.readTemporalGraph(path);
    std::fclose(stdout);
    stdout = saved;
    FUZZ_CHECK(csr.outOffsets.size() == static_cast<size_t>(csr.vertexNo) + 1);
    FUZZ_CHECK(csr.outOffsets.back() == csr.pairNo && static_cast<int64_t>(csr.outElems.size()) == csr.pairNo);
    int64_t csrEdges = 0;
    for (const ColElem& c : csr.outElems)
        csrEdges += static_cast<int64_t>(c.tstamps.size());
    FUZZ_CHECK(csrEdges == csr.edgeNo);

    if (edges.size() > kMaxSearchEdges)
        return 0;
    // Fine and coarse grain on one thread must count the same cycles, and
    // so must the graph of the numbered vertices.
    CompressedGraph numberedGraph;
    for (const CompressedEdge& e : numbered)
        numberedGraph.addTempEdge(e.eid, e.tstamp, e.src, e.dst);
    for (int algo : { 0, 2 }) {
        Gyrex::ParallelCycleEnumerator fine(path), coarse(path), renumbered(&numberedGraph);
        renumbered.graph->edgeList = numbered;
        Gyrex::maxTempCycle        = len;
        fine.runCycleEnumeration(window, len, 1, algo);
        coarse.runCycleEnumeration(window, len, 1, algo + 1);
        renumbered.runCycleEnumeration(window, len, 1, algo + 1);
        FUZZ_CHECK(fine.cycleHist == coarse.cycleHist && renumbered.cycleHist == coarse.cycleHist);
        fine.cycleHist.clear();
        coarse.cycleHist.clear();
        fine.runCycleEnumerationBatch(edges, window, len, 1, algo);
        coarse.runCycleEnumerationBatch(edges, window, len, 1, algo + 1);
        FUZZ_CHECK(fine.cycleHist == coarse.cycleHist);
    }
    return 0;
}
