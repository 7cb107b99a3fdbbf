// fuzz-sources: graphfeatures/Graph.cpp graphfeatures/IncrementalVertexStatistics.cpp cycleengine/CompressedGraph.cpp
// libFuzzer harness for the edge-list readers of the graph store. The first
// byte picks the reader (streaming white-space, bulk white-space, bulk CSV,
// labels, the batch driver's initial-graph reader) and the window; the rest is
// the file. A read must throw std::exception or leave a store whose maps,
// indices and adjacency agree; a streamed store saved and read again holds
// the same edges.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Graph.h"
#include "fuzz_common.h"

namespace {

void checkStore(const Graph& g, bool streamed)
{
    FUZZ_CHECK(g.edgeIdMap.size() == g.edgeList.size());
    FUZZ_CHECK(g.vertexIdMap.size() == g.vertexList.size());
    int64_t adjacency = 0;
    for (size_t v = 0; v < g.compressedGraph.outEdges.size(); v++)
        for (const auto& kv : g.compressedGraph.outEdges[v])
            adjacency += static_cast<int64_t>(kv.second.eids.size());
    FUZZ_CHECK(adjacency == static_cast<int64_t>(g.edgeList.size()));
    for (size_t p = 0; p < g.edgeList.size(); p++) {
        const Edge* e = g.edgeList[p];
        FUZZ_CHECK(e->index == g.edgeList.front()->index + static_cast<int64_t>(p));
        FUZZ_CHECK(g.edgeIdMap.at(e->id) == e->index);
        FUZZ_CHECK(g.getEdge(e->index) == e);
        FUZZ_CHECK(&g.vertexList[static_cast<size_t>(e->source->index)] == e->source);
        FUZZ_CHECK(g.vertexIdMap.at(e->target->id) == e->target->index);
        if (streamed)
            FUZZ_CHECK(e->rawFeatures.size() == g.edgeList.front()->rawFeatures.size());
    }
    if (streamed && !g.edgeList.empty()) {
        // The windows' reference and the late-edge count are those of the held list.
        int32_t newest = g.edgeList.front()->timestamp;
        for (const Edge* e : g.edgeList)
            newest = std::max(newest, e->timestamp);
        FUZZ_CHECK(g.latestTimestamp == newest);
        FUZZ_CHECK(g.outOfOrderCount == g.getNoOutOfOrderEdges());
    }
}

const std::string& csvPath()
{
    static const std::string p = fuzz::scratch_path() + ".csv";
    // Registered once p is built, so that it runs before p is destroyed.
    static const bool removed_at_exit = std::atexit([] { std::remove(csvPath().c_str()); }) == 0;
    (void)removed_at_exit;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static std::ostringstream sink; // the bulk readers print a summary
    std::cout.rdbuf(sink.rdbuf());
    sink.str("");
    const int          mode = data[0] % 5;
    const std::string& path = fuzz::write_input(data + 1, size - 1);
    std::ofstream(csvPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    try {
        if (mode == 0) {
            DynamicGraph g;
            g.timeWindow         = data[0] / 5;
            g.maxNoEdges         = data[0] / 5 % 4 - 1; // none, or 0 to 2 edges
            g.vertexStatsEnabled = true;
            g.vertexStatsWindow  = 3;
            g.incStats.setColumns({ 0, 3 });
            g.readDynamicGraph(path);
            checkStore(g, true);
            g.removeOldEdges();
            checkStore(g, true);
            const std::string saved = fuzz::scratch_path() + ".saved";
            g.saveGraph(saved, true);
            DynamicGraph again;
            again.timeWindow = g.timeWindow;
            again.readDynamicGraph(saved);
            std::remove(saved.c_str());
            FUZZ_CHECK(again.edgeList.size() == g.edgeList.size());
            // The saved numbering gives every vertex its number again.
            if (!g.edgeList.empty()) {
                FUZZ_CHECK(again.vertexList.size() == g.vertexList.size());
                for (size_t v = 0; v < g.vertexList.size(); v++)
                    FUZZ_CHECK(again.vertexList[v].id == g.vertexList[v].id);
            }
            for (size_t i = 0; i < g.edgeList.size(); i++) {
                FUZZ_CHECK(again.edgeList[i]->id == g.edgeList[i]->id);
                FUZZ_CHECK(again.edgeList[i]->timestamp == g.edgeList[i]->timestamp);
                FUZZ_CHECK(again.edgeList[i]->rawFeatures.size() == g.edgeList[i]->rawFeatures.size());
            }
        } else if (mode == 1 || mode == 2) {
            Graph g; // the extension picks the reader
            g.readGraph(mode == 1 ? path : csvPath());
            checkStore(g, false);
        } else if (mode == 3) {
            Graph        g;
            const double rows[] = { 1, 1, 2, 10, 2, 2, 3, 11 };
            g.loadGraph(rows, 2, 4);
            g.readLabels(path);
            checkStore(g, false);
        } else {
            uint64_t                  cols = 0;
            const std::vector<double> rows = readInitialGraphFile(data[0] % 2 ? csvPath() : path, cols);
            FUZZ_CHECK(rows.empty() || (cols > 0 && rows.size() % cols == 0));
        }
    } catch (const std::exception&) {
    }
    return 0;
}
