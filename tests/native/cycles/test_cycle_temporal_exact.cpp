// The temporal searches, cycle for cycle, against the enumeration of
// temporal_enumeration.h: with length bounds (which must cut longer cycles
// and never one of the bound's length or shorter) and on several threads
// (fine-grained tasks taken over by idle threads continue on a copy of the
// search state, while the state they were taken from goes on). Every
// variant (fine, coarse; forward, inverted, batch; bundled, unbundled; with
// and without cycle unions) on 1, 2 and 4 threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temporal_enumeration.h"

using namespace oracle;
using namespace enumeration;

namespace {

enum class Mode { Forward, Inverted, Batch };

struct Variant {
    bool fine, bundled, unions;
    Mode mode;
};

std::string name(const Variant& v)
{
    return std::string(v.fine ? "fine" : "coarse") + (v.bundled ? " bundled" : " unbundled")
        + (v.unions ? "" : " no-unions")
        + (v.mode == Mode::Forward ? " forward" : v.mode == Mode::Inverted ? " inverted" : " batch");
}

// Fine grain always bundles.
std::vector<Variant> allVariants()
{
    std::vector<Variant> out;
    for (Mode m : { Mode::Forward, Mode::Inverted, Mode::Batch }) {
        for (bool unions : { true, false }) {
            out.push_back({ true, true, unions, m });
            out.push_back({ false, true, unions, m });
            out.push_back({ false, false, unions, m });
        }
    }
    return out;
}

struct Found {
    CycleSet         cycles; // bundled: edge ids; unbundled: vertex sequences
    Gyrex::CycleHist hist;
};

// One run set up as the command-line driver sets it up: whole-graph runs
// take their root edges from the edge list (a graph read from a file),
// batch runs search backward from the batch edges. collect false: counts
// only, with no callback to serialise the threads.
Found runVariant(const std::vector<TEdge>& edges, const std::vector<TEdge>& batchEdges, const Variant& v, int W,
                 int maxLen, int threads, bool collect = true)
{
    CompressedGraph             cg;
    Gyrex::ExternalGraph        view(&cg);
    std::vector<CompressedEdge> batch;
    for (const TEdge& e : edges)
        cg.addTempEdge(e.id, e.t, e.src, e.dst);
    for (const TEdge& e : v.mode == Mode::Batch ? batchEdges : edges)
        (v.mode == Mode::Batch ? batch : view.edgeList).push_back(CompressedEdge { e.src, e.dst, e.t, e.id });
    Gyrex::timeWindow          = W;
    Gyrex::maxTempCycle        = maxLen;
    Gyrex::useCUnion           = v.unions;
    Gyrex::invertSearch        = v.mode == Mode::Inverted;
    Gyrex::disablePathBundling = !v.bundled;
    Found f;
    auto  run = [&] {
        if (v.mode == Mode::Batch) {
            Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
            c.resize(threads);
            if (v.fine)
                Gyrex::allCyclesTempJohnsonFineGrainedBatch(&view, batch, c, threads, true);
            else
                Gyrex::allCyclesTempJohnsonCoarseGrainedBatch(&view, batch, c, threads, true);
            Gyrex::combineCycleHistogram(c, f.hist);
        } else if (v.fine) {
            Gyrex::allCyclesTempJohnsonFineGrained(&view, f.hist, threads);
        } else {
            Gyrex::allCyclesTempJohnsonCoarseGrained(&view, f.hist, threads);
        }
    };
    if (!collect) {
        run();
        return f;
    }
    const std::vector<Report> got = collected(run);
    if (v.bundled) {
        f.cycles = cyclesOfBundles(edges, got, v.mode != Mode::Forward);
    } else {
        for (const Report& r : got)
            f.cycles[CycleKey(r.vertices.begin(), r.vertices.end())]++;
    }
    return f;
}

// Every variant on every thread count, each run against the enumeration.
void checkAllVariants(const std::vector<TEdge>& edges, const std::vector<TEdge>& batch, int W, int maxLen,
                      const std::vector<int>& threadCounts, const std::string& label)
{
    const Expected whole   = expected(edges, W, maxLen, nullptr);
    const Expected inBatch = expected(edges, W, maxLen, &batch);
    for (const Variant& v : allVariants()) {
        const Expected& want       = v.mode == Mode::Batch ? inBatch : whole;
        const CycleSet  wantCycles
            = v.bundled ? want.cycles : vertexCycles(edges, want.cycles, v.mode != Mode::Forward);
        for (int threads : threadCounts) {
            SCOPED_TRACE(label + " " + name(v) + " len " + std::to_string(maxLen) + " threads "
                         + std::to_string(threads));
            const Found got = runVariant(edges, batch, v, W, maxLen, threads);
            EXPECT_EQ(histString(got.hist), histString(want.hist));
            EXPECT_TRUE(got.cycles == wantCycles) << difference(wantCycles, got.cycles);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace

// A bound of 5 hid a cycle of exactly 5 edges in the fine-grained search on
// A (1 9 0 10 2) and in the bundled inverted coarse search on B (1 3 7 2 6);
// removing any edge of either graph hides the miss.
TEST(TemporalExact, LengthBoundKeepsCyclesOfThatLength)
{
    SettingsGuard            guard;
    const std::vector<TEdge> a = edgeList({ { 1, 9, 15 },   { 9, 0, 115 },  { 0, 10, 315 }, { 10, 2, 694 },
                                            { 2, 1, 942 },  { 6, 4, 297 },  { 4, 2, 361 },  { 9, 2, 202 },
                                            { 5, 2, 476 },  { 2, 5, 382 },  { 2, 3, 964 },  { 7, 8, 197 },
                                            { 5, 6, 581 },  { 2, 10, 242 }, { 3, 7, 43 },   { 6, 3, 908 },
                                            { 8, 4, 260 } });
    const std::vector<TEdge> b = edgeList({ { 7, 8, 641 }, { 0, 4, 61 },  { 0, 4, 524 }, { 4, 5, 632 },
                                            { 3, 4, 581 }, { 5, 3, 642 }, { 4, 0, 908 }, { 3, 6, 129 },
                                            { 6, 1, 977 }, { 8, 3, 791 }, { 3, 7, 334 }, { 2, 6, 602 },
                                            { 1, 3, 254 }, { 3, 6, 835 }, { 7, 2, 344 }, { 4, 3, 218 } });
    EXPECT_EQ(histString(expected(a, 1000, 5, nullptr).hist), "2:2 3:1 4:1 5:2 ");
    EXPECT_EQ(histString(expected(b, 1000, 5, nullptr).hist), "2:3 3:3 5:1 ");
    for (int len : { 5, 4, 6, -1 }) {
        checkAllVariants(a, a, 1000, len, { 1, 2 }, "A");
        checkAllVariants(b, b, 1000, len, { 1, 2 }, "B");
        if (HasFailure())
            return;
    }
}

// Dense interaction graphs and multigraphs with equal timestamps, under
// tight length bounds and none; the batch is the later half of the edges.
// One thread and, in turn, two or four.
TEST(TemporalExact, RandomGraphsWithTightLengthBounds)
{
    SettingsGuard guard;
    for (uint32_t seed = 0; seed < 12; seed++) {
        const TGraph g = seed % 3 == 2 ? randomGraph(700 + seed, 6, 10, 30, 5, 3)
                                       : socialGraph(700 + seed, 9 + static_cast<int>(seed % 2), 24, 1000);
        const std::vector<TEdge> batch(g.edges.begin() + static_cast<std::ptrdiff_t>(g.edges.size() / 2),
                                       g.edges.end());
        const int W = seed % 3 == 2 ? 12 : seed % 4 == 1 ? 600 : 1000;
        for (int len : { 2, 3, 4, 5, 6, -1 }) {
            checkAllVariants(g.edges, batch, W, len, { 1, seed % 2 == 0 ? 2 : 4 },
                             "seed " + std::to_string(700 + seed));
            if (HasFailure())
                return;
        }
    }
}

// Root edges with many cycles each: idle threads take over tasks of the
// fine-grained search, whose own state goes on without what the taken
// tasks find. Every run counts what one thread counts.
TEST(TemporalExact, ManyCyclesPerRootOnSeveralThreads)
{
    SettingsGuard            guard;
    const TGraph             g = hubGraph(1, 40, 6, 1000);
    const std::vector<TEdge> last(g.edges.end() - 10, g.edges.end());
    struct Case {
        Mode mode;
        int  W;
    };
    for (const Case c : { Case { Mode::Batch, 1000 }, Case { Mode::Forward, 600 }, Case { Mode::Inverted, 600 } }) {
        const Variant    coarse { false, true, true, c.mode }, fine { true, true, true, c.mode };
        const std::string want = histString(runVariant(g.edges, last, coarse, c.W, -1, 1, false).hist);
        EXPECT_EQ(histString(runVariant(g.edges, last, fine, c.W, -1, 1, false).hist), want);
        for (int threads : { 2, 4 }) {
            for (int rep = 0; rep < 3; rep++) {
                SCOPED_TRACE(name(fine) + " threads " + std::to_string(threads) + " run " + std::to_string(rep));
                EXPECT_EQ(histString(runVariant(g.edges, last, fine, c.W, -1, threads, false).hist), want);
            }
        }
        if (HasFailure())
            return;
    }
}
