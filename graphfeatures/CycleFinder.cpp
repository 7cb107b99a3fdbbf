/*
 * Counts the cycles the cycle engine reports into a PerThreadDataFrame, per edge or per vertex,
 * binned by cycle size. The engine calls plain function pointers, so each run first points the
 * file-scope state (frame, settings, batch sets, pattern flag) at its arguments and only then
 * installs the matching callback, which reads that state through countCycle. DynamicCycleFinder
 * keeps one enumerator over the graph's compressed adjacency, turns stored edge ids into a batch
 * of CompressedEdge records, and restores a no-op callback when the run ends. computeTempCycles
 * and computeLCCycles build a fresh enumerator for one whole-graph run and record its time in the
 * settings.
 */
#include "CycleFinder.h"

#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include "ParallelCycleEnumerator.h"
#include "OMP.h"
#include "PatternCounters.h"

namespace {

// The cycle engine counts in integers, and its parallel regions start their
// new threads from this thread: during a method it takes the caller's
// floating-point mode around a run, so that no pooled thread is started in
// the module's (and idles in it after the call).
using CallerModeForEngine = OMP::RegionStart;

// State of the callbacks, which the engine calls through plain function
// pointers. One cycle computation runs at a time in the process (the
// engine's own rule), and these do not change during one.
PerThreadDataFrame*         ptNodeDf = nullptr;
// Settings of the current run: the bin lists, and for the batch callbacks the restrictToBatch and
// vertexCentric switches.
runSettings*                gConfig  = nullptr;
// Ids of the batch edges, filled only in edge mode with restrictToBatch; countCycle then counts an
// edge id only when it is here.
std::unordered_set<int64_t> setEdgeIDs;
// Internal indices of the batch edges' endpoints, filled only in vertex mode with restrictToBatch;
// other vertices of a cycle then go uncounted.
std::unordered_set<int>     setVertexIDs;
// Read only by the whole-graph callbacks to choose TempCycle or LCCycle; wholeGraph sets it and
// the batch callbacks ignore it.
bool                        tempCycles = true;

// Adds one to bin findBin(bins of p, number of cycle vertices) for each vertex (vertex mode) or
// for each edge id of each hop (edge mode), skipping elements outside the batch sets when
// batchRule holds. A hop may list several ids and each one counts.
void countCycle(Pattern p, std::vector<int>& vertices, std::vector<std::vector<long>>& hops, bool batchRule,
                bool vertexMode)
{
    // Nothing is counted until a run has set both the frame and the settings.
    if (ptNodeDf == nullptr || gConfig == nullptr)
        return;
    const int bin = findBin(gConfig->binsOf(p), static_cast<int64_t>(vertices.size()));
    if (vertexMode) {
        for (int b : vertices)
            if (!batchRule || setVertexIDs.count(b) != 0)
                ptNodeDf->incrementPatternCount(b, p, bin);
        return;
    }
    for (const std::vector<long>& hop : hops)
        for (long id : hop)
            if (!batchRule || setEdgeIDs.count(id) != 0)
                ptNodeDf->incrementPatternCount(id, p, bin);
}

// Batch callbacks take the batch rule and the counting mode from the settings, not from the
// caller.
void tempCycleCallbackBatch(std::vector<int>& vertices, std::vector<std::vector<long>>& hops)
{
    if (gConfig != nullptr)
        countCycle(Pattern::TempCycle, vertices, hops, gConfig->restrictToBatch, gConfig->vertexCentric);
}

void lcCycleCallbackBatch(std::vector<int>& vertices, std::vector<std::vector<long>>& hops)
{
    if (gConfig != nullptr)
        countCycle(Pattern::LCCycle, vertices, hops, gConfig->restrictToBatch, gConfig->vertexCentric);
}

// Whole graph, network type "type1": every vertex of every cycle counts, with no batch filter.
void type1CycleCallback(std::vector<int>& vertices, std::vector<std::vector<long>>& hops)
{
    countCycle(tempCycles ? Pattern::TempCycle : Pattern::LCCycle, vertices, hops, false, true);
}

// Whole graph, any other network type: every edge id of every hop counts, with no batch filter.
void type2CycleCallback(std::vector<int>& vertices, std::vector<std::vector<long>>& hops)
{
    countCycle(tempCycles ? Pattern::TempCycle : Pattern::LCCycle, vertices, hops, false, false);
}

// Installed by CallbackReset after a batch, so a later engine call counts nothing into a finished
// run's frame.
void noCycleCallback(std::vector<int>&, std::vector<std::vector<long>>&) { }

// Whole milliseconds as seconds: 1234.9 ms elapsed gives 1.234.
double secondsSince(std::chrono::system_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count()
           * 0.001;
}

// Resets the engine's callback even when the run throws.
struct CallbackReset {
    Gyrex::ParallelCycleEnumerator& e;
    ~CallbackReset() { e.setCycleBundleFoundCallback(noCycleCallback); }
};

} // namespace

// The enumerator is built once, over a pointer to graph->compressedGraph.
DynamicCycleFinder::DynamicCycleFinder(Graph* graph, runSettings& settings)
    : enumerator_(new Gyrex::ParallelCycleEnumerator(&graph->compressedGraph))
    , graph_(graph)
    , settings_(&settings)
{
}

DynamicCycleFinder::~DynamicCycleFinder() = default;

double DynamicCycleFinder::runBatch(std::vector<int64_t>& ids, PerThreadDataFrame& frame, int numThreads,
                                    Pattern pattern)
{
    // The state is set before the callback is installed, so the engine's first call finds this
    // run's frame and settings.
    ptNodeDf = &frame;
    gConfig  = settings_;
    enumerator_->setCycleBundleFoundCallback(pattern == Pattern::TempCycle ? tempCycleCallbackBatch
                                                                           : lcCycleCallbackBatch);
    // Declared after the callback is set, so its destructor restores the no-op callback on every
    // exit from runBatch, an exception included.
    CallbackReset reset { *enumerator_ };
    const auto    start = std::chrono::system_clock::now();

    std::vector<CompressedEdge> batch(ids.size());
    // The previous batch's sets are emptied; without restrictToBatch they stay empty and
    // countCycle does not consult them.
    setEdgeIDs.clear();
    setVertexIDs.clear();
    for (size_t i = 0; i < ids.size(); i++) {
        const Edge* e = storedEdge(graph_, ids[i]);
        // Vertex mode filters on endpoints: batch edges 3->7 and 7->9 admit vertices 3, 7 and 9.
        if (settings_->vertexCentric && settings_->restrictToBatch) {
            setVertexIDs.insert(e->source->index);
            setVertexIDs.insert(e->target->index);
        } else if (settings_->restrictToBatch) {
            setEdgeIDs.insert(ids[i]);
        }
        // Each record carries internal vertex indices, the timestamp and the caller's id, the same
        // value setEdgeIDs holds.
        batch[i].src    = e->source->index;
        batch[i].dst    = e->target->index;
        batch[i].tstamp = e->timestamp;
        batch[i].eid    = ids[i];
    }
    const bool temporal = pattern == Pattern::TempCycle;
    // Temporal cycles: fine-grained temporal search (0); length-constrained: fine-grained (2).
    {
        const CallerModeForEngine mode;
        enumerator_->runCycleEnumerationBatch(batch, settings_->windowOf(pattern),
                                              temporal ? -1 : settings_->lengthOf(pattern), numThreads,
                                              temporal ? 0 : 2);
    }
    // The time covers building the batch as well as the engine run, on the system clock.
    return secondsSince(start);
}

double DynamicCycleFinder::computeTempCyclesBatchAPI(std::vector<int64_t> ids, PerThreadDataFrame& frame,
                                                     int numThreads)
{
    // ids is taken by value and lent to runBatch, which only reads it.
    return runBatch(ids, frame, numThreads, Pattern::TempCycle);
}

double DynamicCycleFinder::computeLCCyclesBatchAPI(std::vector<int64_t> ids, PerThreadDataFrame& frame,
                                                   int numThreads)
{
    return runBatch(ids, frame, numThreads, Pattern::LCCycle);
}

namespace {

// Whole-graph counterpart of runBatch: a fresh enumerator that is destroyed at return, so no
// callback reset, and no batch sets. The steady-clock time goes to settings.patternTimes for the
// pattern.
void wholeGraph(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, int numThreads, bool temporal)
{
    ptNodeDf   = &frame;
    gConfig    = &settings;
    tempCycles = temporal;
    const Pattern                  p = temporal ? Pattern::TempCycle : Pattern::LCCycle;
    Gyrex::ParallelCycleEnumerator e(&graph->compressedGraph);
    // "type1" counts per vertex; every other network type counts per edge.
    e.setCycleBundleFoundCallback(settings.networkType == "type1" ? type1CycleCallback : type2CycleCallback);
    const auto start = std::chrono::steady_clock::now();
    {
        const CallerModeForEngine mode;
        e.runCycleEnumeration(settings.windowOf(p), temporal ? -1 : settings.lengthOf(p), numThreads,
                              temporal ? 0 : 2);
    }
    settings.patternTimes[p]
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
          * 0.001;
}

} // namespace

void computeTempCycles(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, int numThreads)
{
    wholeGraph(graph, frame, settings, numThreads, true);
}

void computeLCCycles(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, int numThreads)
{
    wholeGraph(graph, frame, settings, numThreads, false);
}
