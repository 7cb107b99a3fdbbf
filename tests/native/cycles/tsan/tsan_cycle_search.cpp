// The parallel searches under ThreadSanitizer: fine- and coarse-grained
// temporal, time-window and length-constrained searches on 8 threads over
// graphs whose root searches are large enough for idle threads to take over
// tasks (and copy their search state), checked against the brute force; and
// a callback that throws inside the tasks. Root edges with many cycles each
// keep the fine-grained tasks of one search moving between threads.
#include <gtest/gtest.h>

#include <stdexcept>

#include "temporal_enumeration.h"

using namespace oracle;

namespace {

// Converts test edges to the CompressedEdge form the batch searches take, keeping their order;
// both the batch runs and the whole-graph edge list are filled this way.
std::vector<CompressedEdge> asBatch(const std::vector<TEdge>& edges)
{
    std::vector<CompressedEdge> b;
    for (const TEdge& e : edges)
        b.push_back(CompressedEdge { e.src, e.dst, e.t, e.id });
    return b;
}

// Every parallel run here uses this many threads, so that idle threads are present to take over
// tasks of the larger root searches.
const int kThreads = 8;

} // namespace

TEST(CycleSearchTsan, TemporalFineAndCoarse)
{
    SettingsGuard guard;
    for (uint32_t seed : { 300u, 301u }) {
        const TGraph    g = randomGraph(seed, 8, 9, 40, 7, 5);
        CompressedGraph cg;
        fill(cg, g);
        Gyrex::ExternalGraph view(&cg);
        // The Gyrex settings are globals read by the searches, so each must be set before the run
        // that depends on it; window 1000 and length -1 (no bound, as in the other tests) match
        // the temporalAll call below.
        Gyrex::timeWindow          = 1000;
        Gyrex::maxTempCycle        = -1;
        Gyrex::disablePathBundling = false;
        for (bool invert : { false, true }) {
            // The brute force runs once per direction, and expandAll gets the same flag, so the
            // inverted search's reports are compared in the form the brute force gives for that
            // direction.
            const TemporalResult want = temporalAll(g, g.edges, invert, 1000, -1);
            Gyrex::invertSearch       = invert;
            for (bool fine : { true, false }) {
                for (bool unions : { true, false }) {
                    // Cycle unions are switched between runs on the same view, so one graph is
                    // checked under all four fine/coarse and union combinations.
                    Gyrex::useCUnion = unions;
                    Gyrex::CycleHist hist;
                    auto             got = collected([&] {
                        if (fine)
                            Gyrex::allCyclesTempJohnsonFineGrained(&view, hist, kThreads);
                        else
                            Gyrex::allCyclesTempJohnsonCoarseGrained(&view, hist, kThreads);
                    });
                    EXPECT_EQ(expandAll(g, got, invert), want.cycles) << "seed " << seed << " fine " << fine;
                    EXPECT_EQ(histString(hist), histString(want.hist));
                }
            }
        }
        // Every edge becomes a batch edge, and batch runs search backward from their batch edges,
        // so the expected cycles are those of the inverted brute force.
        std::vector<CompressedEdge> batch = asBatch(g.edges);
        const TemporalResult        want  = temporalAll(g, g.edges, true, 1000, -1);
        Gyrex::ParallelCycleEnumerator e(&cg);
        e.setCycleBundleFoundCallback(collect);
        // Drains reports left from earlier runs so that only this batch run's reports reach the
        // comparison.
        takeReports();
        // Arguments: window 1000, no length bound, kThreads threads, algorithm 0.
        e.runCycleEnumerationBatch(batch, 1000, -1, kThreads, 0);
        EXPECT_EQ(expandAll(g, takeReports(), true), want.cycles);
    }
}

TEST(CycleSearchTsan, TimeWindowAndLengthConstrained)
{
    SettingsGuard guard;
    const TGraph  g = randomGraph(302, 8, 9, 40, 7, 5);
    CompressedGraph cg;
    fill(cg, g);
    Gyrex::ExternalGraph view(&cg);
    Gyrex::timeWindow = 1000;
    for (bool invert : { false, true }) {
        Gyrex::invertSearch = invert;
        const WindowResult tw = windowAll(g, g.edges, invert, 1000, -1);
        // The length-constrained reference uses bound 5, the same bound passed to both
        // length-constrained searches below.
        const WindowResult lc = windowAll(g, g.edges, invert, 1000, 5);
        for (bool fine : { true, false }) {
            Gyrex::CycleHist hist;
            auto             got = collected([&] {
                if (fine)
                    Gyrex::allCyclesJohnsonFineGrainedTW(&view, hist, kThreads);
                else
                    Gyrex::allCyclesJohnsonCoarseGrainedTW(&view, hist, kThreads);
            });
            // The time-window search is compared with the vertex sequences of the reference cycles
            // only, while the length-constrained search is compared with the full reference
            // cycles.
            EXPECT_EQ(got, verticesOnly(tw.cycles));
            Gyrex::CycleHist hist2;
            auto             got2 = collected([&] {
                if (fine)
                    Gyrex::allLenConstrainedCyclesFineGrained(&view, 5, hist2, kThreads);
                else
                    Gyrex::allLenConstrainedCyclesCoarseGrained(&view, 5, hist2, kThreads);
            });
            EXPECT_EQ(got2, lc.cycles);
        }
    }
}

// Counts only, without a callback that would serialise the threads.
TEST(CycleSearchTsan, ManyCyclesPerRoot)
{
    SettingsGuard                 guard;
    const enumeration::TGraph     g = enumeration::hubGraph(1, 40, 6, 1000);
    CompressedGraph               cg;
    fill(cg, g);
    Gyrex::ExternalGraph        view(&cg);
    // The last five hub edges serve as the batch of mode 0, so batch roots lie where many cycles
    // pass.
    std::vector<CompressedEdge> last = asBatch(std::vector<TEdge>(g.edges.end() - 5, g.edges.end()));
    // Whole-graph runs take their root edges from this list; without it the forward and inverted
    // modes would have no roots.
    view.edgeList                    = asBatch(g.edges);
    Gyrex::useCUnion                 = true;
    Gyrex::disablePathBundling       = false;
    for (int len : { -1, 5 }) {
        Gyrex::maxTempCycle = len;
        for (int mode = 0; mode < 3; mode++) { // batch, forward, inverted
            // Mode 0 is batch with window 800; modes 1 and 2 are forward and inverted with window
            // 400.
            Gyrex::timeWindow   = mode == 0 ? 800 : 400;
            Gyrex::invertSearch = mode == 2;
            auto run            = [&](bool fine, int threads) {
                Gyrex::CycleHist h;
                if (mode == 0) {
                    // Batch searches fill one histogram per thread, so the container is sized to
                    // the thread count before being merged into h.
                    Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
                    c.resize(threads);
                    fine ? Gyrex::allCyclesTempJohnsonFineGrainedBatch(&view, last, c, threads, true)
                         : Gyrex::allCyclesTempJohnsonCoarseGrainedBatch(&view, last, c, threads, true);
                    Gyrex::combineCycleHistogram(c, h);
                } else {
                    fine ? Gyrex::allCyclesTempJohnsonFineGrained(&view, h, threads)
                         : Gyrex::allCyclesTempJohnsonCoarseGrained(&view, h, threads);
                }
                return histString(h);
            };
            // The coarse search on one thread is the reference; the fine search on kThreads runs
            // twice, since which tasks move between threads varies from run to run.
            const std::string want = run(false, 1);
            for (int rep = 0; rep < 2; rep++)
                EXPECT_EQ(run(true, kThreads), want) << "mode " << mode << " len " << len << " run " << rep;
        }
    }
}

namespace {
// Throws on every call, so the first cycle found on any worker thread raises.
void throwingCallback(std::vector<int>&, std::vector<std::vector<long>>&) { throw std::runtime_error("callback failed"); }
} // namespace

TEST(CycleSearchTsan, CallbackExceptionReachesTheCaller)
{
    const TGraph    g = randomGraph(300, 8, 9, 40, 7, 5);
    CompressedGraph cg;
    fill(cg, g);
    std::vector<CompressedEdge>    batch = asBatch(g.edges);
    Gyrex::ParallelCycleEnumerator e(&cg);
    e.setCycleBundleFoundCallback(throwingCallback);
    // Each of the algorithm numbers 0 to 3 must pass the callback's exception out to the caller,
    // in both the batch and the whole-graph runs.
    for (int algo = 0; algo < 4; algo++) {
        EXPECT_THROW(e.runCycleEnumerationBatch(batch, 1000, 6, kThreads, algo), std::runtime_error) << algo;
        EXPECT_THROW(e.runCycleEnumeration(1000, 6, kThreads, algo), std::runtime_error) << algo;
    }
}
