// The enumerator's runs: batch streaming, worked examples, the faults the
// engine mends (lost cycles of the unions, sentinel timestamps, window
// overflow, thread slots, exceptions in the parallel region) and the
// histogram and callback lifecycle.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "cycle_oracle.h"

using namespace oracle;

namespace {

std::vector<CompressedEdge> asBatch(const std::vector<TEdge>& edges)
{
    std::vector<CompressedEdge> b;
    for (const TEdge& e : edges)
        b.push_back(CompressedEdge { e.src, e.dst, e.t, e.id });
    return b;
}

// Reports of one run of the enumerator.
std::vector<Report> runBatch(Gyrex::ParallelCycleEnumerator& e, std::vector<CompressedEdge> batch, int tw, int len,
                             int threads, int algo)
{
    takeReports();
    e.setCycleBundleFoundCallback(collect);
    e.runCycleEnumerationBatch(batch, tw, len, threads, algo);
    return takeReports();
}

std::vector<Report> runWhole(Gyrex::ParallelCycleEnumerator& e, int tw, int len, int threads, int algo)
{
    takeReports();
    e.setCycleBundleFoundCallback(collect);
    e.runCycleEnumeration(tw, len, threads, algo);
    return takeReports();
}

TGraph graphOf(std::initializer_list<TEdge> edges)
{
    TGraph g;
    g.edges = edges;
    for (const TEdge& e : g.edges)
        g.n = std::max(g.n, std::max(e.src, e.dst) + 1);
    return g;
}

} // namespace

// The reproduction: y -> q at 0, x -> y at 5, y -> z at 6, z -> x
// at 7. Vertex y's best time in the inverted union is 0, which the union's
// map took for "absent": y fell out and the cycle x -> y -> z -> x was lost.
TEST(CycleRuns, UnionKeepsVerticesWhoseTimeIsZero)
{
    SettingsGuard guard;
    const int     x = 0, y = 1, z = 2, q = 3;
    const TGraph  g = graphOf({ { y, q, 0, 10 }, { x, y, 5, 11 }, { y, z, 6, 12 }, { z, x, 7, 13 } });
    CompressedGraph cg;
    fill(cg, g);
    Gyrex::ParallelCycleEnumerator e(&cg);
    const std::vector<Report>      want { { { x, z, y }, { { 13 }, { 12 }, { 11 } } } };
    for (int algo : { 0, 1, 2, 3 }) {
        for (int threads : { 1, 4 }) {
            EXPECT_EQ(runBatch(e, { { z, x, 7, 13 } }, 100, 3, threads, algo), want) << algo;
        }
    }
    Gyrex::HashSet*      u = nullptr;
    Gyrex::ExternalGraph view(&cg);
    Gyrex::findCycleUnions(&view, Gyrex::EdgeData { z, 7 }, x, 100, u, true, true);
    EXPECT_TRUE(u->contains(y) && u->contains(z) && u->contains(x));
    delete u;
}

// An inverted time-window search restricted to a union of temporal
// descendants loses cycles whose timestamps do not fall along the path:
// s -> c at 1, c -> b at 9, b -> a at 2, a -> u at 3, root u -> s at 10.
TEST(CycleRuns, InvertedTimeWindowUnionKeepsCycles)
{
    SettingsGuard guard;
    const int     s = 0, c = 1, b = 2, a = 3, u = 4;
    const TGraph  g = graphOf({ { s, c, 1, 1 }, { c, b, 9, 2 }, { b, a, 2, 3 }, { a, u, 3, 4 }, { u, s, 10, 5 } });
    CompressedGraph cg;
    fill(cg, g);
    Gyrex::ExternalGraph view(&cg);
    Gyrex::timeWindow   = 100;
    Gyrex::invertSearch = true;
    const WindowResult want = windowAll(g, g.edges, true, 100, -1);
    ASSERT_EQ(want.cycles.size(), 1u);
    for (bool unions : { true, false }) {
        Gyrex::useCUnion = unions;
        for (bool fine : { true, false }) {
            Gyrex::CycleHist hist;
            auto             got = collected([&] {
                fine ? Gyrex::allCyclesJohnsonFineGrainedTW(&view, hist, 2)
                     : Gyrex::allCyclesJohnsonCoarseGrainedTW(&view, hist, 2);
            });
            EXPECT_EQ(got, verticesOnly(want.cycles)) << unions << fine;
            EXPECT_EQ(hist[5], 1u);
        }
    }
}

// Batches streamed into a growing graph: each batch run reports exactly the
// cycles closed by the batch's edges, and the runs add up in the histogram.
TEST(CycleRuns, BatchesFindTheCyclesTheirEdgesClose)
{
    for (uint32_t seed : { 1u, 2u, 3u }) {
        TGraph all = randomGraph(seed, 6, 8, 30, 6, 4);
        std::stable_sort(all.edges.begin(), all.edges.end(), [](const TEdge& a, const TEdge& b) { return a.t < b.t; });
        for (int algo : { 0, 1, 2, 3 }) {
            CompressedGraph                cg;
            Gyrex::ParallelCycleEnumerator e(&cg);
            TGraph                         sofar;
            sofar.n = all.n;
            Gyrex::CycleHist total;
            const int        W = 12, len = algo < 2 ? -1 : 4;
            for (size_t first = 0; first < all.edges.size(); first += 7) {
                std::vector<TEdge> batch(all.edges.begin() + first,
                                         all.edges.begin() + std::min(first + 7, all.edges.size()));
                for (const TEdge& x : batch) {
                    cg.addTempEdge(x.id, x.t, x.src, x.dst);
                    sofar.edges.push_back(x);
                }
                const std::vector<Report> got = runBatch(e, asBatch(batch), W, len, 1 + static_cast<int>(first % 3) * 4, algo);
                if (algo < 2) {
                    const TemporalResult want = temporalAll(sofar, batch, true, W, len);
                    EXPECT_EQ(expandAll(sofar, got, true), want.cycles) << "seed " << seed << " algo " << algo;
                    for (const auto& kv : want.hist)
                        total[kv.first] += kv.second;
                } else {
                    const WindowResult want = windowAll(sofar, batch, true, W, len, true);
                    EXPECT_EQ(got, want.cycles) << "seed " << seed << " algo " << algo;
                    for (const auto& kv : want.hist)
                        total[kv.first] += kv.second;
                }
            }
            EXPECT_EQ(histString(e.cycleHist), histString(total));
            EXPECT_FALSE(total.empty()) << "seed " << seed;
        }
    }
}

// A length-constrained cycle whose latest edges share their second, a -> b
// and b -> a at 5: the tie-break finds it from the edge whose target has the
// larger index. Streamed one edge per batch, that edge may have come first,
// when the cycle was not complete; then the edge held from before qualifies,
// so the last batch finds the cycle whichever vertex the graph numbered
// first, and a batch of both edges finds it once.
TEST(CycleRuns, CycleClosedOnATieIsFoundOnceWhateverTheNumbering)
{
    SettingsGuard guard;
    for (bool snapshot : { true, false }) {
        Gyrex::useAdjacencySnapshot = snapshot;
        for (bool aFirst : { true, false }) {
            const int a = aFirst ? 0 : 1, b = 1 - a;
            for (int algo : { 2, 3 }) {
                for (int threads : { 1, 4 }) {
                    SCOPED_TRACE(std::string(snapshot ? "snapshot" : "maps") + (aFirst ? " a first" : " b first")
                                 + " algo " + std::to_string(algo) + " threads " + std::to_string(threads));
                    CompressedGraph                streamed;
                    Gyrex::ParallelCycleEnumerator e(&streamed);
                    streamed.addTempEdge(1, 5, a, b);
                    EXPECT_TRUE(runBatch(e, { { a, b, 5, 1 } }, 10, 4, threads, algo).empty());
                    streamed.addTempEdge(2, 5, b, a);
                    const std::vector<Report> want { { { a, b }, { { 2 }, { 1 } } } };
                    EXPECT_EQ(runBatch(e, { { b, a, 5, 2 } }, 10, 4, threads, algo), want);

                    CompressedGraph                together;
                    Gyrex::ParallelCycleEnumerator f(&together);
                    together.addTempEdge(1, 5, a, b);
                    together.addTempEdge(2, 5, b, a);
                    EXPECT_EQ(runBatch(f, { { a, b, 5, 1 }, { b, a, 5, 2 } }, 10, 4, threads, algo).size(), 1u);
                    EXPECT_EQ(histString(f.cycleHist), "2:1 ");
                }
            }
        }
    }
}

// Parallel edges in the cycle's latest second, some held and some in the
// batch, in either order within their entry: the batch's root finds the
// cycle with the held ones that come before the batch's edges of its hop.
TEST(CycleRuns, HeldAndBatchEdgesOfOneSecondOnOneHop)
{
    SettingsGuard guard;
    struct Case {
        std::vector<TEdge>   edges; // in insertion order
        std::vector<int64_t> batch;
        size_t               reports;
    };
    const int  a = 0, b = 1, c = 2;
    const Case cases[] = {
        // Two-cycle, held a -> b (1), then the batch's a -> b (2) and b -> a
        // (3): the pair (1, 3) from root 3, the pair (2, 3) from root 2 (the
        // tie-break among the batch's edges).
        { { { a, b, 5, 1 }, { a, b, 5, 2 }, { b, a, 5, 3 } }, { 2, 3 }, 2 },
        // The batch's a -> b (1) comes before the held one (2): from root 3
        // no edge of its hop counts, and the pair (2, 3) is not found.
        { { { a, b, 5, 1 }, { a, b, 5, 2 }, { b, a, 5, 3 } }, { 1, 3 }, 1 },
        { { { b, a, 5, 1 }, { a, b, 5, 2 }, { a, b, 5, 3 } }, { 1, 3 }, 2 },
        // Triangle, every hop at second 5, held edges on two hops.
        { { { a, b, 5, 1 }, { b, c, 5, 2 }, { b, c, 5, 3 }, { c, a, 5, 4 } }, { 3, 4 }, 2 },
        { { { c, a, 5, 1 }, { a, b, 5, 2 }, { b, c, 5, 3 }, { a, b, 5, 4 } }, { 3 }, 1 },
    };
    for (bool snapshot : { true, false }) {
        Gyrex::useAdjacencySnapshot = snapshot;
        for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
            const Case& cs = cases[k];
            TGraph      g;
            g.edges = cs.edges;
            g.n     = 3;
            std::vector<TEdge> roots;
            for (const TEdge& e : g.edges)
                if (std::find(cs.batch.begin(), cs.batch.end(), e.id) != cs.batch.end())
                    roots.push_back(e);
            const WindowResult want = windowAll(g, roots, true, 10, 4, true);
            ASSERT_EQ(want.cycles.size(), cs.reports) << k;
            CompressedGraph cg;
            fill(cg, g);
            Gyrex::ParallelCycleEnumerator e(&cg);
            for (int algo : { 2, 3 })
                for (int threads : { 1, 4 })
                    EXPECT_EQ(runBatch(e, asBatch(roots), 10, 4, threads, algo), want.cycles)
                        << "case " << k << " algo " << algo << " threads " << threads
                        << (snapshot ? " snapshot" : " maps");
        }
    }
}

// Worked examples of the searches.
TEST(CycleRuns, WorkedExamples)
{
    SettingsGuard guard;
    struct Case {
        const char*            name;
        std::vector<TEdge>     edges;
        int                    algo; // 0 temporal, 2 length-constrained, 4 time-window (whole graph)
        bool                   invert;
        int                    W, len, maxTemp;
        std::vector<int>       want; // histogram entries (length, count) flattened
    } cases[] = {
        { "triangle", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } }, 0, false, 3600, 0, -1, { 3, 1 } },
        { "window inclusive", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 3610, 3 } }, 0, false, 3600, 0, -1, { 3, 1 } },
        { "beyond window", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 3611, 3 } }, 0, false, 3600, 0, -1, {} },
        { "equal times", { { 0, 1, 10, 1 }, { 1, 0, 10, 2 } }, 0, false, 3600, 0, -1, {} },
        { "parallel middle", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 1, 2, 25, 3 }, { 2, 0, 30, 4 } }, 0, false, 3600, 0,
          -1, { 3, 2 } },
        { "depth bound", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 }, { 3, 4, 10, 4 }, { 4, 3, 20, 5 } }, 0,
          false, 3600, 0, 2, { 2, 1 } },
        { "inverted", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } }, 0, true, 3600, 0, -1, { 3, 1 } },
        { "inverted short window", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } }, 0, true, 15, 0, -1, {} },
        { "lc triangle", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } }, 2, false, 100, 3, -1, { 3, 1 } },
        { "lc too long", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } }, 2, false, 100, 2, -1, {} },
        { "lc two-cycle", { { 0, 1, 5, 1 }, { 1, 0, 6, 2 } }, 2, false, 100, 2, -1, { 2, 1 } },
        { "lc bundle", { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 1, 2, 25, 4 }, { 2, 0, 30, 3 } }, 2, false, 100, 3, -1,
          { 3, 1 } },
        { "tw equal times", { { 0, 1, 5, 1 }, { 1, 0, 5, 2 } }, 4, false, 3600, 0, -1, { 2, 1 } },
        { "tw parallel roots", { { 0, 1, 1, 1 }, { 0, 1, 2, 2 }, { 1, 0, 3, 3 } }, 4, false, 3600, 0, -1, { 2, 2 } },
        { "tw window end", { { 0, 1, 1, 1 }, { 1, 0, 11, 2 } }, 4, false, 10, 0, -1, { 2, 1 } },
        { "tw beyond window", { { 0, 1, 1, 1 }, { 1, 0, 12, 2 } }, 4, false, 10, 0, -1, {} },
    };
    for (const Case& c : cases) {
        CompressedGraph cg;
        for (const TEdge& e : c.edges)
            cg.addTempEdge(e.id, e.t, e.src, e.dst);
        Gyrex::ExternalGraph view(&cg);
        for (bool fine : { true, false }) {
            Gyrex::timeWindow   = c.W;
            Gyrex::maxTempCycle = c.maxTemp;
            Gyrex::invertSearch = c.invert;
            Gyrex::useCUnion    = true;
            Gyrex::CycleHist h;
            if (c.algo == 0)
                fine ? Gyrex::allCyclesTempJohnsonFineGrained(&view, h, 2)
                     : Gyrex::allCyclesTempJohnsonCoarseGrained(&view, h, 2);
            else if (c.algo == 2)
                fine ? Gyrex::allLenConstrainedCyclesFineGrained(&view, c.len, h, 2)
                     : Gyrex::allLenConstrainedCyclesCoarseGrained(&view, c.len, h, 2);
            else
                fine ? Gyrex::allCyclesJohnsonFineGrainedTW(&view, h, 2) : Gyrex::allCyclesJohnsonCoarseGrainedTW(&view, h, 2);
            Gyrex::CycleHist want;
            for (size_t i = 0; i + 1 < c.want.size(); i += 2)
                want[c.want[i]] = static_cast<uint64_t>(c.want[i + 1]);
            EXPECT_EQ(histString(h), histString(want)) << c.name << (fine ? " fine" : " coarse");
        }
    }

    // The inverted triangle is listed from the batch edge's target backward.
    CompressedGraph cg;
    for (const TEdge& e : std::vector<TEdge> { { 0, 1, 10, 1 }, { 1, 2, 20, 2 }, { 2, 0, 30, 3 } })
        cg.addTempEdge(e.id, e.t, e.src, e.dst);
    Gyrex::ParallelCycleEnumerator e(&cg);
    const std::vector<Report>      want { { { 0, 2, 1 }, { { 3 }, { 2 }, { 1 } } } };
    EXPECT_EQ(runBatch(e, { { 2, 0, 30, 3 } }, 100, 3, 1, 2), want);
    EXPECT_EQ(runBatch(e, { { 2, 0, 30, 3 } }, 100, -1, 1, 0), want);
}

// Timestamps -1, 0 and the ends of the int range are ordinary timestamps,
// and windows reaching past the int range do not wrap.
TEST(CycleRuns, SentinelAndExtremeTimestamps)
{
    SettingsGuard guard;
    const int     kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
    struct Case {
        std::vector<TEdge> edges;
        int                W;
        size_t             cycles; // temporal cycles, in either direction
    } cases[] = {
        { { { 0, 1, -1, 1 }, { 1, 2, 0, 2 }, { 2, 0, 1, 3 } }, 10, 1 },
        { { { 0, 1, -3, 1 }, { 1, 2, -2, 2 }, { 1, 2, -1, 4 }, { 2, 0, 0, 3 } }, 10, 2 },
        { { { 0, 1, kMax - 2, 1 }, { 1, 2, kMax - 1, 2 }, { 2, 0, kMax, 3 } }, kMax, 1 },  // t0 + W > INT_MAX
        { { { 0, 1, kMin, 1 }, { 1, 2, kMin + 1, 2 }, { 2, 0, kMin + 2, 3 } }, kMax, 1 },  // t0 - W < INT_MIN
        { { { 0, 1, kMin, 1 }, { 1, 0, kMax, 2 } }, kMax, 0 },
    };
    for (const Case& c : cases) {
        TGraph gg;
        gg.edges = c.edges;
        for (const TEdge& e : c.edges)
            gg.n = std::max(gg.n, std::max(e.src, e.dst) + 1);
        CompressedGraph cg;
        fill(cg, gg);
        Gyrex::ExternalGraph view(&cg);
        for (bool invert : { false, true }) {
            const TemporalResult tw = temporalAll(gg, gg.edges, invert, c.W, -1);
            const WindowResult   lc = windowAll(gg, gg.edges, invert, c.W, 5);
            ASSERT_EQ(tw.cycles.size(), c.cycles);
            Gyrex::timeWindow   = c.W;
            Gyrex::maxTempCycle = -1;
            Gyrex::invertSearch = invert;
            for (bool fine : { true, false }) {
                Gyrex::CycleHist h1, h2;
                auto got1 = collected([&] {
                    fine ? Gyrex::allCyclesTempJohnsonFineGrained(&view, h1, 2)
                         : Gyrex::allCyclesTempJohnsonCoarseGrained(&view, h1, 2);
                });
                EXPECT_EQ(expandAll(gg, got1, invert), tw.cycles);
                EXPECT_EQ(histString(h1), histString(tw.hist));
                auto got2 = collected([&] {
                    fine ? Gyrex::allLenConstrainedCyclesFineGrained(&view, 5, h2, 2)
                         : Gyrex::allLenConstrainedCyclesCoarseGrained(&view, 5, h2, 2);
                });
                EXPECT_EQ(got2, lc.cycles);
            }
        }
    }
}

namespace {
void throwingCallback(std::vector<int>&, std::vector<std::vector<long>>&) { throw std::runtime_error("callback failed"); }
int  calls = 0;
void countingCallback(std::vector<int>&, std::vector<std::vector<long>>&)
{
#pragma omp atomic
    calls++;
}
} // namespace

// An exception inside the parallel region reaches the caller once the
// region has ended; the process lives on and later runs are sound.
TEST(CycleRuns, ExceptionsReachTheCaller)
{
    SettingsGuard guard;
    const TGraph  g = randomGraph(300, 8, 9, 40, 7, 5);
    CompressedGraph cg;
    fill(cg, g);
    std::vector<CompressedEdge>    batch = asBatch(g.edges);
    Gyrex::ParallelCycleEnumerator e(&cg);
    for (int algo = 0; algo < 4; algo++) {
        for (int threads : { 1, 8 }) {
            e.setCycleBundleFoundCallback(throwingCallback);
            e.cycleHist.clear();
            try {
                e.runCycleEnumerationBatch(batch, 1000, 6, threads, algo);
                ADD_FAILURE() << "no exception, algo " << algo;
            } catch (const std::runtime_error& ex) {
                EXPECT_STREQ(ex.what(), "callback failed");
            }
            EXPECT_TRUE(e.cycleHist.empty());
            EXPECT_THROW(e.runCycleEnumeration(1000, 6, threads, algo), std::runtime_error);
            EXPECT_FALSE(Gyrex::cycleCallbackActive());
            // The next run counts what it should.
            e.setCycleBundleFoundCallback(countingCallback);
            calls = 0;
            e.runCycleEnumerationBatch(batch, 1000, 6, threads, algo);
            const uint64_t want = algo < 2 ? temporalAll(g, g.edges, true, 1000, 6).cycles.size()
                                           : windowAll(g, g.edges, true, 1000, 6, true).cycles.size();
            uint64_t total = 0;
            for (const auto& kv : e.cycleHist)
                total += kv.second;
            EXPECT_EQ(total, want) << algo;
            EXPECT_GT(calls, 0);
        }
    }
    Gyrex::setGlobalCycleBundleCallback(throwingCallback);
    Gyrex::ExternalGraph view(&cg);
    Gyrex::CycleHist     h;
    EXPECT_THROW(Gyrex::allCyclesJohnsonFineGrainedTW(&view, h, 8), std::runtime_error);
    EXPECT_THROW(Gyrex::allCyclesJohnsonCoarseGrainedTW(&view, h, 8), std::runtime_error);
    Gyrex::setGlobalCycleBundleCallback(Gyrex::noCycleBundleCallback);
    EXPECT_TRUE(h.empty());
}

// Thread counts the slot tables cannot serve are refused; counts above the
// 256 preallocated slots get tables sized for the team.
TEST(CycleRuns, ThreadCounts)
{
    const TGraph    g = randomGraph(5, 6, 8, 20, 5, 3);
    CompressedGraph cg;
    fill(cg, g);
    std::vector<CompressedEdge>    batch = asBatch(g.edges);
    Gyrex::ParallelCycleEnumerator e(&cg);
    for (int bad : { 0, -1, Gyrex::kMaxThreads + 1 }) {
        for (int algo = 0; algo < 4; algo++) {
            EXPECT_THROW(e.runCycleEnumerationBatch(batch, 100, 4, bad, algo), std::invalid_argument);
            EXPECT_THROW(e.runCycleEnumeration(100, 4, bad, algo), std::invalid_argument);
        }
    }
    e.runCycleEnumerationBatch(batch, 100, 4, 1, 2);
    const Gyrex::CycleHist one = e.cycleHist;
    e.cycleHist.clear();
    e.runCycleEnumerationBatch(batch, 100, 4, 300, 2);
    EXPECT_EQ(e.cycleHist, one);
    EXPECT_GE(Gyrex::vertexVisits.slots(), 300);
}

TEST(CycleRuns, HistogramAndCallbackLifecycle)
{
    const TGraph    g = randomGraph(4, 6, 8, 20, 5, 3);
    CompressedGraph cg;
    fill(cg, g);
    std::vector<CompressedEdge>    batch = asBatch(g.edges);
    Gyrex::ParallelCycleEnumerator e(&cg);

    ::testing::internal::CaptureStdout();
    e.printHist();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // Unknown algorithms run nothing and call nothing.
    e.setCycleBundleFoundCallback(countingCallback);
    calls = 0;
    for (int algo : { 4, -1 }) {
        e.runCycleEnumerationBatch(batch, 100, 4, 2, algo);
        e.runCycleEnumeration(100, 4, 2, algo);
    }
    EXPECT_TRUE(e.cycleHist.empty());
    EXPECT_EQ(calls, 0);

    // Two identical runs add up; the callback is active only during runs.
    e.runCycleEnumerationBatch(batch, 100, 4, 2, 2);
    const Gyrex::CycleHist once = e.cycleHist;
    ASSERT_FALSE(once.empty());
    EXPECT_FALSE(Gyrex::cycleCallbackActive());
    e.runCycleEnumerationBatch(batch, 100, 4, 2, 2);
    for (const auto& kv : e.cycleHist)
        EXPECT_EQ(kv.second, 2 * once.at(kv.first));

    Gyrex::ParallelCycleEnumerator p(&cg);
    p.cycleHist = { { 3, 2 }, { 5, 1 } };
    ::testing::internal::CaptureStdout();
    p.printHist();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "# cycle size, number of cycles\n3, 2\n5, 1\nTotal, 3\n");

    // A batch run's length bound also bounds later whole-graph temporal runs.
    p.cycleHist.clear();
    p.runCycleEnumerationBatch(batch, 1000, 4, 2, 0);
    p.cycleHist.clear();
    p.runCycleEnumeration(1000, 0, 2, 0);
    ASSERT_FALSE(p.cycleHist.empty());
    EXPECT_LE(p.cycleHist.rbegin()->first, 4);
    Gyrex::maxTempCycle = -1;

    // Batch vertices must lie in the graph.
    std::vector<CompressedEdge> outside { { 0, g.n + 5, 1, 1 } };
    EXPECT_THROW(e.runCycleEnumerationBatch(outside, 100, 4, 2, 0), std::out_of_range);
    std::vector<CompressedEdge> negative { { -1, 0, 1, 1 } };
    EXPECT_THROW(e.runCycleEnumerationBatch(negative, 100, 4, 2, 0), std::out_of_range);
    Gyrex::ExternalGraph                         view(&cg);
    Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
    EXPECT_THROW(Gyrex::allLenConstrainedCyclesCoarseGrainedBatch(&view, 4, outside, c, 2, true), std::out_of_range);
    EXPECT_THROW(Gyrex::allCyclesTempJohnsonFineGrainedBatch(&view, outside, c, 2, true), std::out_of_range);

    // A length bound beyond the vertex count is the vertex count.
    Gyrex::ParallelCycleEnumerator a(&cg), b(&cg);
    a.runCycleEnumerationBatch(batch, 1000, std::numeric_limits<int>::max(), 2, 2);
    b.runCycleEnumerationBatch(batch, 1000, g.n, 2, 3);
    EXPECT_EQ(a.cycleHist, b.cycleHist);
    EXPECT_FALSE(a.cycleHist.empty());
    Gyrex::maxTempCycle = -1;
}

// An enumerator built from a file takes its root edges from the file (self
// loops skipped) and finds what one over the same graph in memory finds.
TEST(CycleRuns, EnumeratorFromFile)
{
    SettingsGuard guard;
    const TGraph  g    = randomGraph(8, 6, 8, 20, 6, 4);
    std::string   text = "# edges\n";
    TGraph        renumbered; // file ids are line numbers
    renumbered.n = g.n;
    for (size_t i = 0; i < g.edges.size(); i++) {
        const TEdge& x = g.edges[i];
        text += std::to_string(x.src) + " " + std::to_string(x.dst) + " " + std::to_string(x.t) + "\n";
        renumbered.edges.push_back(TEdge { x.src, x.dst, x.t, static_cast<int64_t>(i) });
    }
    const std::string path = ::testing::TempDir() + "gyrex_enum_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(path);
        f << text;
    }
    Gyrex::ParallelCycleEnumerator fromFile(path);
    std::remove(path.c_str());
    ASSERT_EQ(fromFile.graph->edgeList.size(), g.edges.size());
    Gyrex::invertSearch = false;
    Gyrex::maxTempCycle = 4; // whole-graph temporal runs keep the bound they find
    for (int algo = 0; algo < 4; algo++) {
        const auto got = runWhole(fromFile, 15, 5, 4, algo);
        if (algo < 2)
            EXPECT_EQ(expandAll(renumbered, got, false), temporalAll(renumbered, renumbered.edges, false, 15, 4).cycles)
                << algo;
        else
            EXPECT_EQ(got, windowAll(renumbered, renumbered.edges, false, 15, 5).cycles) << algo;
    }
}

// A search cut by the depth bound reports success without a cycle; the
// unblocking that follows once opened a vertex still on the path, and the
// bundled search listed 1 -> 5 -> 0 -> 5 -> 1 as a cycle of 4 edges.
TEST(CycleRuns, DepthBoundKeepsPathsSimple)
{
    SettingsGuard guard;
    TGraph        g;
    g.n     = 6;
    g.edges = { { 1, 4, 30, 1000 }, { 1, 4, 17, 1001 }, { 0, 1, 21, 1002 }, { 5, 0, 15, 1003 }, { 3, 4, 25, 1004 },
                { 0, 5, 21, 1005 }, { 2, 3, 25, 1006 }, { 5, 2, 10, 1007 }, { 2, 3, 20, 1008 }, { 2, 0, 28, 1009 },
                { 5, 3, 10, 1010 }, { 5, 3, 5, 5010 },  { 1, 0, 3, 1011 },  { 1, 0, 8, 5011 },  { 4, 2, 26, 1012 },
                { 0, 1, 6, 1013 },  { 0, 1, 9, 5013 },  { 3, 5, 5, 1014 },  { 3, 5, 5, 5014 },  { 2, 1, 9, 1015 },
                { 2, 1, 24, 5015 }, { 1, 5, 7, 1016 },  { 3, 4, 10, 1017 }, { 5, 1, 0, 1018 },  { 5, 1, 31, 5018 },
                { 0, 0, 3, 1019 },  { 0, 0, 3, 5019 },  { 5, 3, 30, 1020 }, { 5, 3, 29, 1021 }, { 5, 3, 20, 5021 },
                { 5, 4, 23, 1022 }, { 3, 4, 31, 1023 }, { 5, 2, 9, 1024 },  { 5, 2, 17, 5024 }, { 3, 1, 23, 1025 },
                { 2, 3, 26, 1026 }, { 0, 2, 30, 1027 }, { 5, 3, 10, 1028 }, { 1, 0, 21, 1029 }, { 2, 1, 28, 1030 },
                { 3, 1, 19, 1031 }, { 3, 1, 18, 5031 }, { 4, 0, 13, 1032 }, { 5, 0, 15, 1033 }, { 3, 4, 22, 1034 },
                { 3, 4, 16, 1035 }, { 3, 4, 16, 5035 }, { 5, 1, 9, 1036 },  { 4, 4, 13, 1037 }, { 4, 5, 19, 1038 },
                { 4, 5, 24, 5038 }, { 5, 1, 20, 1039 }, { 0, 2, 15, 1040 }, { 3, 4, 18, 1041 }, { 3, 4, 18, 5041 } };
    CompressedGraph cg;
    fill(cg, g);
    Gyrex::ExternalGraph view(&cg);
    Gyrex::timeWindow   = 1000;
    Gyrex::maxTempCycle = 4;
    Gyrex::invertSearch = false;
    const TemporalResult want = temporalAll(g, g.edges, false, 1000, 4);
    for (bool bundled : { true, false }) {
        Gyrex::disablePathBundling = !bundled;
        for (bool fine : { true, false }) {
            if (fine && !bundled)
                continue;
            Gyrex::CycleHist h;
            auto             got = collected([&] {
                fine ? Gyrex::allCyclesTempJohnsonFineGrained(&view, h, 1)
                     : Gyrex::allCyclesTempJohnsonCoarseGrained(&view, h, 1);
            });
            if (bundled)
                EXPECT_EQ(expandAll(g, got, false), want.cycles) << fine;
            else
                EXPECT_EQ(verticesOnly(got), verticesOnly(want.cycles));
            EXPECT_EQ(histString(h), histString(want.hist)) << fine << bundled;
        }
    }
}
