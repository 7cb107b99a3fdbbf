// The exported entry point of the cycle-enumeration engine.
//
//   CompressedGraph g;                     // filled by the graph store
//   Gyrex::ParallelCycleEnumerator e(&g);  // a view, no copy
//   e.setCycleBundleFoundCallback(onCycle);
//   e.runCycleEnumerationBatch(batch, window, -1, threads, 0);  // temporal cycles closed by the batch
//
// Algorithms: 0 temporal fine-grained, 1 temporal coarse-grained, 2
// length-constrained fine-grained, 3 length-constrained coarse-grained; any
// other number runs nothing. Batch runs search backward in time from each
// batch edge (the latest edge of every cycle found); whole-graph runs take
// the direction from Gyrex::invertSearch.
//
// The run settings, the installed callback and the per-thread tables are
// process-wide: only one run may be active in the process at a time, and the
// graph must not change during a run. The callback is called concurrently
// from the searching threads. An exception thrown during a run (by the
// callback, say) is rethrown by the run entry point once the parallel work
// has stopped; the histogram then holds no counts of that run.
#pragma once

#include <string>
#include <vector>

#include "CompressedGraph.h"
#include "GyrexCommon.h"
#include "GyrexGraph.h"
#include "GyrexSearch.h"

namespace Gyrex {

class ParallelCycleEnumerator {
public:
    // A view over g, which must outlive the enumerator.
    explicit ParallelCycleEnumerator(CompressedGraph* g);
    // Reads the edge-list file into a graph of its own (see readTemporalEdgeFile).
    explicit ParallelCycleEnumerator(std::string path);
    ~ParallelCycleEnumerator();

    ParallelCycleEnumerator(const ParallelCycleEnumerator&) = delete;
    ParallelCycleEnumerator& operator=(const ParallelCycleEnumerator&) = delete;

    ExternalGraph*      graph;               // owned view
    CycleHist           cycleHist;           // lengths of every cycle found, over all runs
    CycleBundleCallback cycleBundleCallback; // reports of the following runs

    void setCycleBundleFoundCallback(CycleBundleCallback cb);

    // Prints the histogram ("# cycle size, number of cycles", one line per
    // length, "Total, n"); nothing when it is empty.
    void printHist();

    // Cycles of the whole graph; len bounds the length-constrained algorithms.
    void runCycleEnumeration(int tw, int len, int nthreads, int algo);

    // Cycles closed by the batch's edges, which must already be in the graph
    // (std::out_of_range for a vertex index outside it). maxLen bounds the
    // cycle length (-1: temporal cycles without bound).
    void runCycleEnumerationBatch(std::vector<CompressedEdge>& batch, int tw, int maxLen, int nthreads, int algo);

private:
    CompressedGraph* ownedGraph_ = nullptr; // the graph read from a file
};

} // namespace Gyrex
