// Every search of the cycle engine against a brute-force enumeration written
// from the definitions, on random small temporal multigraphs (parallel
// edges, equal timestamps, self loops): fine and coarse grain, with and
// without cycle unions, bundled and unbundled, whole-graph runs in both
// directions and batch runs, on 1, 2, 8 and 16 threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycle_oracle.h"

using namespace oracle;

namespace {

// Thread counts handed out in turn by ThreadRotation; the dense-graph test at the end uses only
// the two largest.
const int kThreads[] = { 1, 2, 8, 16 };

// Thread counts taken in turn, so that every variant meets every count over
// the seeds without running the whole matrix on every graph. Runs also take
// turns (four on, four off) to search the flat snapshot of the adjacency or
// the adjacency maps themselves, so both meet every count.
struct ThreadRotation {
    // Call counter. Each test keeps one rotation across all its seeds, so the position carries
    // over from one graph to the next.
    int next = 0;
    // Has a side effect: it sets the global snapshot flag before returning a count. It must
    // therefore be called before the SCOPED_TRACE that prints that flag. Calls 0–3 give snapshot
    // with 1, 2, 8, 16 threads, calls 4–7 give maps with 1, 2, 8, 16, and call 8 starts over.
    int operator()()
    {
        // Blocks of four calls alternate. For example, next = 5 gives (5 / 4) % 2 = 1, which
        // selects the maps.
        Gyrex::useAdjacencySnapshot = (next / 4) % 2 == 0;
        // The post-increment happens after indexing, so the first call returns kThreads[0] = 1.
        return kThreads[next++ % 4];
    }
};

// Forward and Inverted take every edge of the graph as a root. Batch takes the roots from batchOf
// and also runs with the search inverted.
enum class Mode { Forward, Inverted, Batch };

// Used only to build the trace text that names a failing run.
const char* modeName(Mode m) { return m == Mode::Forward ? "forward" : m == Mode::Inverted ? "inverted" : "batch"; }

// Copies source, destination, timestamp and id into CompressedEdge in that field order. The edge
// order of the input is kept.
std::vector<CompressedEdge> asBatch(const std::vector<TEdge>& edges)
{
    std::vector<CompressedEdge> b;
    for (const TEdge& e : edges)
        b.push_back(CompressedEdge { e.src, e.dst, e.t, e.id });
    return b;
}

// A batch: the edges added last plus every third edge.
std::vector<TEdge> batchOf(const TGraph& g)
{
    // Each edge is tested once, so the batch has no duplicates and keeps the order of g.edges.
    std::vector<TEdge> b;
    for (size_t i = 0; i < g.edges.size(); i++) {
        // With 10 edges, i % 3 == 0 picks 0, 3, 6 and 9, and i + 4 >= 10 picks 6 to 9, so the
        // batch is {0, 3, 6, 7, 8, 9}. A graph with four or fewer edges goes into the batch whole.
        if (i % 3 == 0 || i + 4 >= g.edges.size())
            b.push_back(g.edges[i]);
    }
    return b;
}

// The view the whole-graph runs take their root edges from: the adjacency,
// or (like a graph read from a file) the edge list.
struct Views {
    // A single compressed graph, shared by both views through its address. It is filled in the
    // constructor body after the views are built.
    CompressedGraph      cg;
    Gyrex::ExternalGraph byAdjacency { &cg };
    // Differs from byAdjacency only by the edgeList assigned in the constructor.
    Gyrex::ExternalGraph byEdgeList { &cg };
    explicit Views(const TGraph& g)
    {
        fill(cg, g);
        // Only this view gets an edge list, in the same order as g.edges.
        byEdgeList.edgeList = asBatch(g.edges);
    }
};

} // namespace

TEST(CycleSearch, TemporalMatchesBruteForce)
{
    // Lives for the whole test, including the early returns on failure.
    SettingsGuard  guard;
    ThreadRotation rotation;
    for (uint32_t seed = 0; seed < 16; seed++) {
        // Seeds 0–7 use randomGraph's default shape. Seeds 8–15 pass explicit shape arguments.
        const TGraph g = seed < 8 ? randomGraph(seed) : randomGraph(seed, 6, 10, 24, 6);
        Views        views(g);
        for (int W : { 4, 1000 }) {
            for (Mode mode : { Mode::Forward, Mode::Inverted, Mode::Batch }) {
                const bool               invert = mode != Mode::Forward;
                // Seeds divisible by 3 (0, 3, 6, 9, 12, 15) cap the cycle length at 3, and the
                // rest pass -1. The oracle and Gyrex::maxTempCycle get the same value.
                const int                maxLen = seed % 3 == 0 ? 3 : -1;
                const std::vector<TEdge> roots  = mode == Mode::Batch ? batchOf(g) : g.edges;
                std::vector<CompressedEdge> batch = asBatch(roots);
                // The brute-force result depends only on seed, W and mode. It is computed once and
                // checked against all six engine runs below.
                const TemporalResult     want   = temporalAll(g, roots, invert, W, maxLen);
                // Even seeds take roots from the adjacency and odd seeds from the edge list, so
                // each view meets every mode and window.
                Gyrex::ExternalGraph*    view   = seed % 2 == 0 ? &views.byAdjacency : &views.byEdgeList;
                // The fine-grained search is only run bundled. Variant 2 is the one run with path
                // bundling disabled.
                for (int variant = 0; variant < 3; variant++) { // fine, coarse bundled, coarse unbundled
                    const bool fine = variant == 0, bundled = variant != 2;
                    for (bool unions : { true, false }) {
                        {
                            // Exactly one rotation step per engine run, so the thread count and
                            // the snapshot flag change on every run.
                            const int threads = rotation();
                            SCOPED_TRACE("seed " + std::to_string(seed) + " W " + std::to_string(W) + " " + modeName(mode)
                                         + (fine ? " fine" : " coarse") + (bundled ? " bundled" : " unbundled")
                                         + (unions ? " unions" : " no-unions") + " threads " + std::to_string(threads)
                                         + (Gyrex::useAdjacencySnapshot ? " snapshot" : " maps"));
                            // All five settings are assigned before every run, since the previous
                            // run left its own values in these globals.
                            Gyrex::timeWindow          = W;
                            Gyrex::maxTempCycle        = maxLen;
                            Gyrex::useCUnion           = unions;
                            Gyrex::invertSearch        = invert;
                            Gyrex::disablePathBundling = !bundled;
                            Gyrex::CycleHist hist;
                            // collected runs the search and returns the reports it gathered, and
                            // those are compared below.
                            std::vector<Report> got = collected([&] {
                                if (mode != Mode::Batch) {
                                    if (fine)
                                        Gyrex::allCyclesTempJohnsonFineGrained(view, hist, threads);
                                    else
                                        Gyrex::allCyclesTempJohnsonCoarseGrained(view, hist, threads);
                                } else {
                                    // The batch entry points fill one histogram slot per thread,
                                    // so the container is sized to the thread count before the
                                    // call.
                                    Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
                                    c.resize(threads);
                                    if (fine)
                                        Gyrex::allCyclesTempJohnsonFineGrainedBatch(view, batch, c, threads, true);
                                    else
                                        Gyrex::allCyclesTempJohnsonCoarseGrainedBatch(view, batch, c, threads, true);
                                    // Merges the per-thread slots so that batch runs are checked
                                    // the same way as whole-graph runs.
                                    Gyrex::combineCycleHistogram(c, hist);
                                }
                            });
                            // Histograms are compared through their string form, which prints the
                            // whole content in a failure message.
                            EXPECT_EQ(histString(hist), histString(want.hist));
                            // Bundled reports are expanded against g, taking the search direction
                            // into account, before being compared cycle by cycle. Unbundled runs
                            // are compared on vertex sequences only, on both sides.
                            if (bundled)
                                EXPECT_EQ(expandAll(g, got, invert), want.cycles);
                            else
                                EXPECT_EQ(verticesOnly(got), verticesOnly(want.cycles));
                            // Ends the test at the first failing run, so one fault does not flood
                            // the output with failures from later runs.
                            if (HasFailure())
                                return;
                        }
                    }
                }
            }
        }
    }
}

TEST(CycleSearch, TimeWindowMatchesBruteForce)
{
    SettingsGuard  guard;
    ThreadRotation rotation;
    for (uint32_t seed = 100; seed < 116; seed++) {
        // Seeds 100–107 build small graphs and 108–115 larger ones, each with its own shape
        // arguments.
        const TGraph g = seed < 108 ? randomGraph(seed, 3, 7, 10, 3) : randomGraph(seed, 6, 9, 20, 4);
        Views        views(g);
        // W = 0 is included along with a narrow and a wide window.
        for (int W : { 0, 3, 1000 }) {
            for (bool invert : { false, true }) {
                // Computed without a length cap (-1) once per seed, W and direction, then reused
                // for the four grain and union runs.
                const WindowResult  want     = windowAll(g, g.edges, invert, W, -1);
                const auto          wantVert = verticesOnly(want.cycles);
                // Same parity rule as in the temporal test: even seeds search from the adjacency,
                // odd seeds from the edge list.
                Gyrex::ExternalGraph* view   = seed % 2 == 0 ? &views.byAdjacency : &views.byEdgeList;
                for (bool fine : { true, false }) {
                    for (bool unions : { true, false }) {
                        {
                            const int threads = rotation();
                            SCOPED_TRACE("seed " + std::to_string(seed) + " W " + std::to_string(W)
                                         + (invert ? " inverted" : " forward") + (fine ? " fine" : " coarse")
                                         + (unions ? " unions" : " no-unions") + " threads " + std::to_string(threads)
                                         + (Gyrex::useAdjacencySnapshot ? " snapshot" : " maps"));
                            // The time-window searches get only these three settings from this
                            // loop.
                            Gyrex::timeWindow   = W;
                            Gyrex::useCUnion    = unions;
                            Gyrex::invertSearch = invert;
                            Gyrex::CycleHist    hist;
                            std::vector<Report> got = collected([&] {
                                if (fine)
                                    Gyrex::allCyclesJohnsonFineGrainedTW(view, hist, threads);
                                else
                                    Gyrex::allCyclesJohnsonCoarseGrainedTW(view, hist, threads);
                            });
                            EXPECT_EQ(histString(hist), histString(want.hist));
                            // Engine reports are compared directly with the brute-force vertex
                            // sequences, with no expansion step.
                            EXPECT_EQ(got, wantVert);
                            if (HasFailure())
                                return;
                        }
                    }
                }
            }
        }
    }
}

TEST(CycleSearch, LengthConstrainedMatchesBruteForce)
{
    SettingsGuard  guard;
    ThreadRotation rotation;
    for (uint32_t seed = 200; seed < 216; seed++) {
        // Seeds 200–207 use small graphs and 208–215 larger ones.
        const TGraph g = seed < 208 ? randomGraph(seed, 3, 8, 10, 3) : randomGraph(seed, 6, 10, 20, 5);
        Views        views(g);
        for (int W : { 2, 1000 }) {
            // The length bound goes to the engine as an argument and to the oracle as its length
            // limit.
            for (int len : { 2, 4, 6 }) {
                for (Mode mode : { Mode::Forward, Mode::Inverted, Mode::Batch }) {
                    const bool                  invert = mode != Mode::Forward;
                    const std::vector<TEdge>    roots  = mode == Mode::Batch ? batchOf(g) : g.edges;
                    std::vector<CompressedEdge> batch  = asBatch(roots);
                    // Unlike the temporal oracle call, this one is also told whether the run is a
                    // batch run.
                    const WindowResult          want   = windowAll(g, roots, invert, W, len, mode == Mode::Batch);
                    // Even seeds use the adjacency view, odd seeds the edge-list view.
                    Gyrex::ExternalGraph*       view   = seed % 2 == 0 ? &views.byAdjacency : &views.byEdgeList;
                    for (bool fine : { true, false }) {
                        for (bool unions : { true, false }) {
                            {
                            // One rotation step per run, taken before the trace that reports the
                            // snapshot flag.
                            const int threads = rotation();
                                SCOPED_TRACE("seed " + std::to_string(seed) + " W " + std::to_string(W) + " len "
                                             + std::to_string(len) + " " + modeName(mode) + (fine ? " fine" : " coarse")
                                             + (unions ? " unions" : " no-unions") + " threads "
                                             + std::to_string(threads)
                                             + (Gyrex::useAdjacencySnapshot ? " snapshot" : " maps"));
                                Gyrex::timeWindow   = W;
                                Gyrex::useCUnion    = unions;
                                Gyrex::invertSearch = invert;
                                Gyrex::CycleHist    hist;
                                std::vector<Report> got = collected([&] {
                                    if (mode != Mode::Batch) {
                                        if (fine)
                                            Gyrex::allLenConstrainedCyclesFineGrained(view, len, hist, threads);
                                        else
                                            Gyrex::allLenConstrainedCyclesCoarseGrained(view, len, hist, threads);
                                    } else {
                                        // One histogram slot per thread, merged into hist after
                                        // the batch call.
                                        Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
                                        c.resize(threads);
                                        if (fine)
                                            Gyrex::allLenConstrainedCyclesFineGrainedBatch(view, len, batch, c, threads,
                                                                                           true);
                                        else
                                            Gyrex::allLenConstrainedCyclesCoarseGrainedBatch(view, len, batch, c,
                                                                                             threads, true);
                                        Gyrex::combineCycleHistogram(c, hist);
                                    }
                                });
                                EXPECT_EQ(histString(hist), histString(want.hist));
                                // Reports are compared directly with the oracle's cycles, with no
                                // expansion.
                                EXPECT_EQ(got, want.cycles);
                                if (HasFailure())
                                    return;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Dense graphs, large root searches: idle threads take over tasks of the
// fine-grained searches and continue on copies of the search state.
TEST(CycleSearch, DenseGraphsOnManyThreads)
{
    SettingsGuard guard;
    for (uint32_t seed = 300; seed < 303; seed++) {
        // Built with five shape arguments, unlike the other tests.
        const TGraph g = randomGraph(seed, 8, 9, 40, 7, 5);
        Views        views(g);
        // These settings stay fixed for every run on the graph. Only invertSearch changes, in the
        // loop below.
        Gyrex::timeWindow   = 1000;
        Gyrex::maxTempCycle = -1;
        Gyrex::useCUnion    = true;
        for (bool invert : { false, true }) {
            Gyrex::invertSearch        = invert;
            // All three brute-force results are built once per direction and reused for the four
            // thread and grain combinations. The length-constrained one uses bound 5, which
            // matches the engine calls below.
            const TemporalResult temporal = temporalAll(g, g.edges, invert, 1000, -1);
            const WindowResult   tw       = windowAll(g, g.edges, invert, 1000, -1);
            const WindowResult   lc       = windowAll(g, g.edges, invert, 1000, 5);
            // Only 8 and 16 threads run here, so there are idle threads to take over work from the
            // fine-grained searches.
            for (int threads : { 8, 16 }) {
                for (bool fine : { true, false }) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + (invert ? " inverted" : " forward")
                                 + (fine ? " fine" : " coarse") + " threads " + std::to_string(threads)
                                         + (Gyrex::useAdjacencySnapshot ? " snapshot" : " maps"));
                    // Here the view follows the grain: fine runs use the adjacency and coarse runs
                    // the edge list.
                    Gyrex::ExternalGraph* view = fine ? &views.byAdjacency : &views.byEdgeList;
                    // Each of the three searches writes its own histogram.
                    Gyrex::CycleHist      h1, h2, h3;
                    // Both branches of the conditional return void. It is used only to pick which
                    // search runs.
                    auto got1 = collected([&] {
                        fine ? Gyrex::allCyclesTempJohnsonFineGrained(view, h1, threads)
                             : Gyrex::allCyclesTempJohnsonCoarseGrained(view, h1, threads);
                    });
                    EXPECT_EQ(expandAll(g, got1, invert), temporal.cycles);
                    EXPECT_EQ(histString(h1), histString(temporal.hist));
                    auto got2 = collected([&] {
                        fine ? Gyrex::allCyclesJohnsonFineGrainedTW(view, h2, threads)
                             : Gyrex::allCyclesJohnsonCoarseGrainedTW(view, h2, threads);
                    });
                    EXPECT_EQ(got2, verticesOnly(tw.cycles));
                    auto got3 = collected([&] {
                        // The bound 5 must equal the length given to windowAll for lc, or the
                        // comparison below would not match.
                        fine ? Gyrex::allLenConstrainedCyclesFineGrained(view, 5, h3, threads)
                             : Gyrex::allLenConstrainedCyclesCoarseGrained(view, 5, h3, threads);
                    });
                    EXPECT_EQ(got3, lc.cycles);
                    EXPECT_EQ(histString(h3), histString(lc.hist));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}
