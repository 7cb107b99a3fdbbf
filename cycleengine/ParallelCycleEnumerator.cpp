/*
 * ParallelCycleEnumerator wraps a compressed temporal graph in an ExternalGraph and dispatches
 * each run to one of four cycle searches chosen by algo, counting cycles per size in cycleHist.
 * Every run first sets the global timeWindow and useCUnion, and installs the stored callback
 * through a scope that restores the do-nothing callback however the run ends. Whole-graph runs
 * hand cycleHist to the search directly, while batch runs gather per-thread histograms and combine
 * them into cycleHist afterwards. printHist reports what has been gathered so far.
 */
#include "ParallelCycleEnumerator.h"

#include <iostream>
#include <stdexcept>

namespace Gyrex {

namespace {

    // Installs a callback for the duration of a run and puts the do-nothing
    // one back however the run ends.
    class CallbackScope {
    public:
        explicit CallbackScope(CycleBundleCallback cb) { setGlobalCycleBundleCallback(cb); }
        ~CallbackScope() { setGlobalCycleBundleCallback(noCycleBundleCallback); }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
    };

} // namespace

ParallelCycleEnumerator::ParallelCycleEnumerator(CompressedGraph* g)
    : graph(new ExternalGraph(g))
    , cycleBundleCallback(noCycleBundleCallback)
{
}

ParallelCycleEnumerator::ParallelCycleEnumerator(std::string path)
    : graph(nullptr)
    , cycleBundleCallback(noCycleBundleCallback)
{
    // If the allocation or the read throws, both objects are deleted; graph is still null if its
    // own allocation threw, so that delete does nothing.
    ownedGraph_ = new CompressedGraph();
    try {
        graph = new ExternalGraph(ownedGraph_);
        graph->readTemporalGraph(path);
    } catch (...) {
        delete graph;
        delete ownedGraph_;
        throw;
    }
}

ParallelCycleEnumerator::~ParallelCycleEnumerator()
{
    delete graph;
    delete ownedGraph_;
}

void ParallelCycleEnumerator::setCycleBundleFoundCallback(CycleBundleCallback cb)
{
    // A null callback becomes the do-nothing one, so the scope never installs null.
    cycleBundleCallback = cb != nullptr ? cb : noCycleBundleCallback;
}

void ParallelCycleEnumerator::printHist()
{
    if (cycleHist.empty())
        return;
    std::cout << "# cycle size, number of cycles\n";
    uint64_t total = 0;
    for (const auto& kv : cycleHist) {
        std::cout << kv.first << ", " << kv.second << "\n";
        total += kv.second;
    }
    std::cout << "Total, " << total << std::endl;
}

void ParallelCycleEnumerator::runCycleEnumeration(int tw, int len, int nthreads, int algo)
{
    // An unknown algo or a missing graph returns silently, leaving globals and cycleHist
    // untouched.
    if (graph == nullptr || algo < 0 || algo > 3)
        return;
    CallbackScope scope(cycleBundleCallback);
    timeWindow = tw;
    useCUnion  = true;
    switch (algo) {
    case 0:
        allCyclesTempJohnsonFineGrained(graph, cycleHist, nthreads);
        break;
    case 1:
        allCyclesTempJohnsonCoarseGrained(graph, cycleHist, nthreads);
        break;
    case 2:
        allLenConstrainedCyclesFineGrained(graph, len, cycleHist, nthreads);
        break;
    case 3:
        allLenConstrainedCyclesCoarseGrained(graph, len, cycleHist, nthreads);
        break;
    }
}

void ParallelCycleEnumerator::runCycleEnumerationBatch(std::vector<CompressedEdge>& batch, int tw, int maxLen,
                                                       int nthreads, int algo)
{
    if (graph == nullptr || algo < 0 || algo > 3)
        return;
    // The searches index the adjacency by the batch's vertices.
    const int64_t nv = graph->graph != nullptr ? static_cast<int64_t>(graph->graph->outEdges.size()) : 0;
    // Checked before any global is changed, so a bad batch throws out_of_range without touching
    // state; nv is 0 without a compressed graph, so any edge throws.
    for (const CompressedEdge& e : batch) {
        if (e.src < 0 || e.dst < 0 || e.src >= nv || e.dst >= nv)
            throw std::out_of_range("Vertex index out of bounds.");
    }
    timeWindow = tw;
    useCUnion  = true;
    CallbackScope                  scope(cycleBundleCallback);
    ConcurrentContainer<CycleHist> perThread;
    // A negative thread count gives zero slots; batchLC grows the container to numThreads when it
    // has fewer.
    perThread.resize(nthreads > 0 ? nthreads : 0);
    // Algorithms 0 and 1 read this global; 2 and 3 take maxLen as an argument and cut it to the
    // vertex count.
    maxTempCycle = maxLen;
    switch (algo) {
    case 0:
        // Each batch search runs inverted (true), which for 2 and 3 builds the BatchTies of the
        // batch.
        allCyclesTempJohnsonFineGrainedBatch(graph, batch, perThread, nthreads, true);
        break;
    case 1:
        allCyclesTempJohnsonCoarseGrainedBatch(graph, batch, perThread, nthreads, true);
        break;
    case 2:
        allLenConstrainedCyclesFineGrainedBatch(graph, maxLen, batch, perThread, nthreads, true);
        break;
    case 3:
        allLenConstrainedCyclesCoarseGrainedBatch(graph, maxLen, batch, perThread, nthreads, true);
        break;
    }
    combineCycleHistogram(perThread, cycleHist);
}

} // namespace Gyrex
