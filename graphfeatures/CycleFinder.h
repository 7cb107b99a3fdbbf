// Cycle features: every cycle that a batch edge closes is counted, its size
// (number of vertices) binned, for every edge of the cycle (edge mode) or
// every vertex of it (vertex mode). Temporal cycles: strictly increasing
// timestamps, the batch edge the latest, all within its window. Length-
// constrained cycles: simple cycles of at most the configured length whose
// edges lie in the batch edge's window. The enumeration is the cycle engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Graph.h"
#include "PerThreadDataFrame.h"
#include "RunSettings.h"

namespace Gyrex {
class ParallelCycleEnumerator;
}

class DynamicCycleFinder {
public:
    // An enumerator over graph->compressedGraph (a view); graph and settings
    // must outlive the finder.
    DynamicCycleFinder(Graph* graph, runSettings& settings);
    ~DynamicCycleFinder();
    DynamicCycleFinder(const DynamicCycleFinder&) = delete;
    DynamicCycleFinder& operator=(const DynamicCycleFinder&) = delete;

    // Cycles closed by the listed (stored) edges; the frame needs a slot per
    // thread. Return the elapsed seconds.
    double computeTempCyclesBatchAPI(std::vector<int64_t> ids, PerThreadDataFrame& frame, int numThreads);
    double computeLCCyclesBatchAPI(std::vector<int64_t> ids, PerThreadDataFrame& frame, int numThreads);

    Graph* graph() const { return graph_; }

private:
    double runBatch(std::vector<int64_t>& ids, PerThreadDataFrame& frame, int numThreads, Pattern pattern);

    std::unique_ptr<Gyrex::ParallelCycleEnumerator> enumerator_;
    Graph*                                          graph_;
    runSettings*                                    settings_;
};

// Cycles of a whole graph, counted per vertex for network type "type1" and per
// edge otherwise (no batch rule); the time is recorded in settings.patternTimes.
void computeTempCycles(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, int numThreads);
void computeLCCycles(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, int numThreads);
