// The graph store, its incremental statistics, the edge-list files, the
// configuration file and the per-thread pattern counts.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "Graph.h"
#include "PerThreadDataFrame.h"
#include "RunSettings.h"
#include "VertexStatistics.h"
#include "test_util.h"

namespace {

// A scratch directory per test process, removed with its files at exit.
std::string scratch(const std::string& name)
{
    static const std::string dir = [] {
        char        tmpl[] = "/tmp/dravik_graph_XXXXXX";
        const char* d      = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "");
    }();
    // Registered once dir is built, so that it runs before dir is destroyed.
    static const bool removed_at_exit = !dir.empty() && std::atexit([] { std::filesystem::remove_all(dir); }) == 0;
    (void)removed_at_exit;
    return (dir.empty() ? std::string("/tmp") : dir) + "/" + name;
}

std::string write(const std::string& name, const std::string& text)
{
    const std::string p = scratch(name);
    std::ofstream(p) << text;
    return p;
}

// Moments of x computed afresh in long double: mean, then the central sums.
Moments exactMoments(const std::vector<double>& x)
{
    long double sum = 0;
    for (double v : x)
        sum += v;
    const long double n = static_cast<long double>(x.size()), mean = sum / n;
    long double       m2 = 0, m3 = 0, m4 = 0;
    for (double v : x) {
        const long double d = v - mean;
        m2 += d * d;
        m3 += d * d * d;
        m4 += d * d * d * d;
    }
    Moments r;
    r.n    = static_cast<double>(x.size());
    r.sum  = static_cast<double>(sum);
    r.mean = static_cast<double>(mean);
    r.m2   = static_cast<double>(m2);
    r.m3   = static_cast<double>(m3);
    r.m4   = static_cast<double>(m4);
    return r;
}

// A summary against the moments of x, each to rel of its scale (the k-th
// central sum against n sd^k).
void expectMomentsOf(const Moments& r, const std::vector<double>& x, double rel)
{
    const Moments e  = exactMoments(x);
    const double  sd = std::sqrt(e.m2 / e.n);
    EXPECT_EQ(r.n, e.n);
    EXPECT_NEAR(r.mean + r.meanLo, e.mean, rel * (std::fabs(e.mean) + sd));
    EXPECT_NEAR(r.m2, e.m2, rel * e.m2);
    EXPECT_NEAR(r.m3, e.m3, rel * e.m2 * sd);
    EXPECT_NEAR(r.m4, e.m4, rel * e.m2 * sd * sd);
}

} // namespace

// ------------------------------------------------------ incremental moments

TEST(IncrementalStatistics, MergeExample)
{
    // 1, 2, 3 one by one, and as {1} with {2, 3}.
    Moments r;
    for (double x : { 1.0, 2.0, 3.0 })
        r = merge(r, Moments::of(x));
    const Moments halves = merge(Moments::of(1), merge(Moments::of(2), Moments::of(3)));
    for (const Moments& m : { r, halves }) {
        EXPECT_EQ(m.n, 3);
        EXPECT_EQ(m.sum + m.sumLo, 6);
        EXPECT_EQ(m.mean + m.meanLo, 2);
        EXPECT_EQ(m.m2, 2);
        EXPECT_EQ(m.m3, 0);
        EXPECT_EQ(m.m4, 2);
    }
    // An empty summary is the identity.
    EXPECT_EQ(merge(Moments(), r).m4, r.m4);
    EXPECT_EQ(merge(r, Moments()).m2, r.m2);
}

namespace {

// Edges whose raw features are the values a window counts (columns 4, 5, ...).
class ValueEdges {
public:
    explicit ValueEdges(size_t C)
    {
        for (size_t c = 0; c < C; c++)
            columns.push_back(static_cast<int>(4 + c));
    }
    const Edge* add(std::vector<double> x)
    {
        edges_.emplace_back();
        Edge& e       = edges_.back();
        e.id          = static_cast<int64_t>(edges_.size());
        e.source      = &node_;
        e.target      = &node_;
        e.rawFeatures = std::move(x);
        return &e;
    }
    void push(MomentWindow& w, const Edge* e) const { w.push(e, e->rawFeatures.data(), columns); }
    void push(MomentWindow& w, std::vector<double> x) { push(w, add(std::move(x))); }

    std::vector<int> columns;

private:
    std::deque<Edge> edges_; // addresses stay
    Node             node_;
};

// A queue of two stacks kept plainly: the front stack's summary merged
// afresh from its values, newest first, the back stack's oldest first.
class PlainStacks {
public:
    void push(const std::vector<double>& x) { back_.push_back(x); }
    void pop()
    {
        if (front_.empty())
            front_.swap(back_);
        front_.pop_front();
    }
    size_t  size() const { return front_.size() + back_.size(); }
    Moments summary(size_t p) const
    {
        Moments older, newer;
        for (auto it = front_.rbegin(); it != front_.rend(); ++it)
            older = merge(Moments::of((*it)[p]), older);
        for (const auto& x : back_)
            newer = merge(newer, Moments::of(x[p]));
        return merge(older, newer);
    }

private:
    std::deque<std::vector<double>> front_, back_; // oldest first
};

} // namespace

TEST(IncrementalStatistics, WindowFollowsItsValues)
{
    // Values enter and leave windows of 50, two columns: one around 1e6 with
    // a spread of 3 and an outlier passing through, one of small values
    // after a large one. The moments stay those of the window's values.
    std::mt19937                     rng(7);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double>              a, b;
    ValueEdges                       edges(2);
    MomentWindow                     w;
    for (int i = 0; i < 2000; i++) {
        a.push_back(i == 700 ? 1e6 + 2e4 : 1e6 + 3 * nd(rng));
        b.push_back(i == 0 ? 1.0 : 1e-6 * (1 + nd(rng)));
        edges.push(w, { a.back(), b.back() });
        if (a.size() > 50)
            w.pop(edges.columns);
        if (i % 97 == 0 || (i >= 700 && i < 760) || i < 60) {
            const size_t              from = a.size() > 50 ? a.size() - 50 : 0;
            const std::vector<double> wa(a.begin() + static_cast<std::ptrdiff_t>(from), a.end());
            const std::vector<double> wb(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
            SCOPED_TRACE("value " + std::to_string(i));
            if (wa.size() > 1) {
                expectMomentsOf(w.summary(edges.columns, 0), wa, 1e-13);
                expectMomentsOf(w.summary(edges.columns, 1), wb, 1e-13);
            }
        }
    }
    for (int i = 0; i < 50; i++) {
        ASSERT_FALSE(w.empty());
        w.pop(edges.columns);
    }
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.summary(edges.columns, 0).n, 0);
    w.pop(edges.columns); // nothing to take
    EXPECT_TRUE(w.empty());
}

TEST(IncrementalStatistics, WindowsMergeAsPlainStacksDo)
{
    // Windows that keep one or two values (or their edges) in place and that
    // keep a front stack's summaries in strides, merging a stride again when
    // its top reaches it, give every column the summaries of two plain
    // stacks to the last bit: random pushes and pops through windows that
    // empty, hold a few values, and hold thousands (strides above the
    // least), for one, two (values in place), three and six columns (edges).
    std::mt19937                     rng(13);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (size_t C : { 1, 2, 3, 6 }) {
        ValueEdges   edges(C);
        MomentWindow w;
        PlainStacks  plain;
        // Phases: around a few values, growing to thousands, shrinking to none.
        const size_t targets[] = { 3, 40, 5000, 2, 300, 0, 1500, 1 };
        for (size_t phase = 0; phase < 8; phase++) {
            const size_t target = targets[phase];
            for (int step = 0; step < 6000; step++) {
                const bool grow = plain.size() == 0 || (plain.size() < target ? rng() % 4 != 0 : rng() % 4 == 0);
                if (grow) {
                    std::vector<double> x(C);
                    for (size_t c = 0; c < C; c++)
                        x[c] = (c == 0 ? 1e3 : 0) + nd(rng);
                    plain.push(x);
                    edges.push(w, std::move(x));
                } else {
                    plain.pop();
                    w.pop(edges.columns);
                }
                ASSERT_EQ(w.size(), plain.size());
                // The plain stacks merge afresh: checked at every step while
                // small, now and then while large.
                if (plain.size() > 64 && step % 61 != 0)
                    continue;
                for (size_t p = 0; p < C; p++) {
                    const Moments a = plain.summary(p), b = w.summary(edges.columns, p);
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof(Moments)), 0)
                        << C << " columns, phase " << phase << ", step " << step << ", " << plain.size()
                        << " held, column " << p;
                }
            }
        }
    }
}

TEST(IncrementalStatistics, WindowsHoldTheirValuesAndFewSummaries)
{
    // A window of four columns holds its values and about 2 sqrt(n)
    // summaries per column, not a summary per value; one that has shrunk
    // gives its room back at the next turn, and an emptied one all it held.
    // A window that only grows, past the two values it keeps in place, holds
    // its values and the back stack's one summary per column.
    for (size_t C : { 1, 2, 3, 4 }) {
        ValueEdges   grows(C);
        MomentWindow g;
        for (size_t n = 1; n <= 40; n++) {
            grows.push(g, std::vector<double>(C, 1.0 * n));
            const size_t ring = std::max<size_t>(4, size_t(1) << static_cast<int>(std::ceil(std::log2(n))));
            EXPECT_EQ(g.heapBytes(C), n <= 2 ? 0 : ring * C * sizeof(double) + C * sizeof(Moments))
                << C << " columns, " << n << " values";
        }
    }
    ValueEdges   edges(4);
    MomentWindow w;
    for (int i = 0; i < 20000; i++)
        edges.push(w, { 1.0 * i, 2.0, 3.0, 4.0 });
    for (int i = 0; i < 10000; i++) {
        w.pop(edges.columns); // the first turns 20,000 values over
        edges.push(w, { 1.0 * i, 2.0, 3.0, 4.0 });
    }
    EXPECT_EQ(w.size(), 20000u);
    const size_t values = 4 * sizeof(double), entry = 4 * sizeof(Moments); // per value, per summary
    EXPECT_LT(w.heapBytes(4), 2 * 20000 * values + 3 * 142 * entry);
    while (w.size() > 100)
        w.pop(edges.columns);
    for (int i = 0; i < 200; i++) { // turns the 100 over
        w.pop(edges.columns);
        edges.push(w, { 1.0 * i, 2.0, 3.0, 4.0 });
    }
    EXPECT_LT(w.heapBytes(4), 4 * 100 * values + 2 * 100 * entry);
    while (!w.empty())
        w.pop(edges.columns);
    EXPECT_EQ(w.heapBytes(4), 0u);
}

TEST(IncrementalStatistics, EqualValuesLeftAfterOthersHaveNoSpread)
{
    // Values pushed in order; the first `removed` of them leave again.
    // Equal values left behind have m2, m3, m4 exactly 0, whatever left.
    struct Case {
        std::vector<double> values;
        size_t              removed;
        bool                flat;
    };
    const std::vector<Case> cases = {
        { { 3.56, -0.33, 3.25 }, 2, true },              // one value left
        { { 3.56, -0.33, 3.25, 3.25 }, 2, true },        // two equal values left
        { { 1e6, -2.5, 0.1, 0.1 }, 2, true },            // equal values after a large one
        { { 1e9 + 0.5, 1e9 + 0.25, 1e9, 1e9 }, 2, true }, // equal values at a large mean
        { { 1.0, 2.0, 3.0, 4.0 }, 1, false },
        { { 3.56, -0.33, 2.75, 2.76 }, 2, false },       // a small spread is still a spread
        { { 1e6, -2.5, 0.1, 5.0 }, 2, false },
    };
    for (const auto& c : cases) {
        for (size_t pushedBeforePop : { c.values.size(), size_t(1) }) {
            // All values in before the first leaves, or each pop as soon as possible.
            ValueEdges   edges(1);
            MomentWindow w;
            size_t       popped = 0;
            for (size_t i = 0; i < c.values.size(); i++) {
                edges.push(w, { c.values[i] });
                while (i + 1 >= pushedBeforePop && popped < c.removed && popped < i) {
                    w.pop(edges.columns);
                    popped++;
                }
            }
            for (; popped < c.removed; popped++)
                w.pop(edges.columns);
            const Moments r = w.summary(edges.columns, 0);
            const std::vector<double> left(c.values.begin() + static_cast<std::ptrdiff_t>(c.removed), c.values.end());
            EXPECT_EQ(r.n, static_cast<double>(left.size()));
            if (c.flat) {
                EXPECT_EQ(r.m2, 0) << "values " << c.values.front() << "...";
                EXPECT_EQ(r.m3, 0);
                EXPECT_EQ(r.m4, 0);
                EXPECT_EQ(r.mean + r.meanLo, left.back());
            } else {
                expectMomentsOf(r, left, 1e-14);
            }
        }
    }
}

TEST(IncrementalStatistics, ValuesThatAreNotFiniteLeaveNoTrace)
{
    // While an infinity or a NaN is in the window the sums are not finite;
    // once it has left they are those of the values that stay.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x = { 4, inf, std::nan(""), -inf, 1e308, 1e308, 0.5, 1.5, 2.5 };
    ValueEdges   edges(1);
    MomentWindow w;
    for (double v : x)
        edges.push(w, { v });
    EXPECT_FALSE(std::isfinite(w.summary(edges.columns, 0).sum));
    for (int i = 0; i < 4; i++)
        w.pop(edges.columns);
    EXPECT_EQ(w.summary(edges.columns, 0).sum, inf); // 1e308 + 1e308 overflows
    w.pop(edges.columns);
    w.pop(edges.columns);
    const Moments r = w.summary(edges.columns, 0);
    expectMomentsOf(r, { 0.5, 1.5, 2.5 }, 0);
    EXPECT_EQ(r.sum + r.sumLo, 4.5);
}

// ---------------------------------------------------------------- the store

namespace {

void addEdge(DynamicGraph& g, int64_t id, int32_t ts, int64_t s, int64_t t, std::vector<double> raw = {})
{
    g.addTempEdge(id, ts, s, t, raw);
}

std::vector<int64_t> heldIds(const Graph& g)
{
    std::vector<int64_t> ids;
    for (const Edge* e : g.edgeList)
        ids.push_back(e->id);
    return ids;
}

} // namespace

TEST(GraphStore, TimeAndEdgeWindows)
{
    DynamicGraph g;
    g.timeWindow = 10;
    addEdge(g, 1, 0, 1, 2);
    addEdge(g, 2, 12, 1, 2);
    addEdge(g, 3, 20, 2, 3);
    g.removeOldEdges();
    EXPECT_EQ(heldIds(g), (std::vector<int64_t> { 2, 3 }));
    // The expired edge left the adjacency too.
    EXPECT_EQ(g.compressedGraph.outEdges[0].at(1).eids, (std::vector<int64_t> { 2 }));
    EXPECT_EQ(g.compressedGraph.outDegree[0], 1);
    EXPECT_EQ(g.compressedGraph.edgeNo, 2);

    DynamicGraph h;
    h.timeWindow = 1000;
    h.maxNoEdges = 3;
    for (int i = 0; i < 5; i++)
        addEdge(h, i, i, 1, 2);
    h.removeOldEdges();
    EXPECT_EQ(heldIds(h), (std::vector<int64_t> { 2, 3, 4 }));

    DynamicGraph unconfigured; // window -1 expires everything
    addEdge(unconfigured, 1, 5, 1, 2);
    unconfigured.removeOldEdges();
    EXPECT_TRUE(unconfigured.edgeList.empty());
    EXPECT_TRUE(unconfigured.compressedGraph.outEdges[0].empty());
}

TEST(GraphStore, RepeatedIdIsANoOp)
{
    DynamicGraph g;
    g.timeWindow = 100;
    addEdge(g, 1, 10, 1, 2, { 0.5 });
    const int64_t counter = g.edgeCounter;
    addEdge(g, 1, 5, 3, 4, { 9.0 });
    EXPECT_EQ(g.edgeList.size(), 1u);
    EXPECT_EQ(g.edgeCounter, counter);
    EXPECT_EQ(g.outOfOrderCount, 0);
    EXPECT_EQ(g.compressedGraph.edgeNo, 1);
    EXPECT_EQ(g.compressedGraph.outEdges.size(), 2u); // no vertices of the refused row either
}

TEST(GraphStore, NumberingFollowsTheEdgesUntilAVertexOutlivesItsFirstEdge)
{
    // Each case: edges (id, time, source, target) streamed in order, window 10.
    struct Case {
        const char*                         what;
        std::vector<std::array<int64_t, 4>> edges;
        bool                                follows;
    };
    const Case cases[] = {
        { "in the order met", { { 1, 0, 7, 8 }, { 2, 1, 8, 9 }, { 3, 2, 9, 7 } }, true },
        { "self loop first", { { 1, 0, 5, 5 }, { 2, 1, 5, 6 } }, true },
        { "a vertex whose edges all left", { { 1, 0, 7, 8 }, { 2, 20, 8, 9 } }, false },
        { "the first edge left, its source stays", { { 1, 0, 7, 8 }, { 2, 11, 9, 6 }, { 3, 12, 7, 6 } }, false },
        { "the first edge left, its vertices met again first", { { 1, 0, 7, 8 }, { 2, 12, 7, 8 } }, true },
    };
    for (const Case& c : cases) {
        DynamicGraph g;
        g.timeWindow = 10;
        for (const auto& e : c.edges) {
            addEdge(g, e[0], static_cast<int32_t>(e[1]), e[2], e[3]);
            g.removeOldEdges();
        }
        EXPECT_EQ(g.numberingFollowsEdges(), c.follows) << c.what;
        // Preset in number order, the held edges give every vertex its number again.
        DynamicGraph copy;
        copy.timeWindow = 10;
        std::vector<int64_t> ids;
        for (const Node& n : g.vertexList)
            ids.push_back(n.id);
        copy.presetVertices(ids);
        for (const Edge* e : g.edgeList)
            addEdge(copy, e->id, e->timestamp, e->source->id, e->target->id);
        ASSERT_EQ(copy.vertexList.size(), g.vertexList.size()) << c.what;
        for (size_t v = 0; v < g.vertexList.size(); v++)
            EXPECT_EQ(copy.vertexList[v].id, g.vertexList[v].id) << c.what;
        EXPECT_EQ(copy.compressedGraph.vertexNo, g.compressedGraph.vertexNo) << c.what;
        EXPECT_TRUE(copy.numberingFollowsEdges() == c.follows) << c.what;
    }
}

TEST(GraphStore, FirstRowsOfIdsAgainstAPlainMap)
{
    // Random batches of 5-column rows over few ids (many repeats, ids near 2^62 and negative ones), each
    // repeat a copy of its first row; in half of them one repeat is altered in one value.
    std::mt19937_64 rng(11);
    int             refused = 0, withRepeats = 0;
    for (int trial = 0; trial < 400; trial++) {
        const uint64_t      n    = 1 + rng() % 300;
        const int64_t       base = (trial % 3 == 0) ? (int64_t(1) << 62) : (trial % 3 == 1 ? -1000 : 0);
        std::vector<double> rows;
        std::map<int64_t, uint64_t> firstOf;
        std::vector<uint64_t>       want;
        for (uint64_t r = 0; r < n; r++) {
            // Near 2^62 doubles are 1024 apart: a step the doubles keep.
            const int64_t id = base + static_cast<int64_t>(rng() % (1 + n / 2)) * (trial % 3 == 0 ? 4096 : 4);
            auto          f  = firstOf.find(id);
            if (f == firstOf.end()) {
                firstOf.emplace(id, r);
                want.push_back(r);
                const double row[5] = { static_cast<double>(id), double(rng() % 7), double(rng() % 7),
                                        double(rng() % 100), double(rng() % 3) };
                rows.insert(rows.end(), row, row + 5);
            } else {
                rows.insert(rows.end(), rows.begin() + static_cast<long>(f->second * 5),
                            rows.begin() + static_cast<long>(f->second * 5 + 5));
            }
        }
        // The first altered repeat in row order is the one named.
        std::string expected;
        if (trial % 2 == 1 && want.size() < n) {
            uint64_t r = n - 1;
            while (std::find(want.begin(), want.end(), r) != want.end())
                r--;
            const int c = 1 + static_cast<int>(rng() % 4);
            rows[r * 5 + static_cast<uint64_t>(c)] += 1;
            const int64_t id = static_cast<int64_t>(rows[r * 5]);
            expected = "Edge with the ID = " + std::to_string(id) + " appears twice with different ";
            expected += "rows " + std::to_string(firstOf.at(id)) + " and " + std::to_string(r) + " of the batch";
        }
        std::string err;
        std::vector<uint64_t> got;
        try {
            got = firstRowsOfIds(rows.data(), n, 5);
        } catch (const std::invalid_argument& e) {
            err = e.what();
        }
        if (!expected.empty()) {
            refused++;
            EXPECT_EQ(err.rfind(expected.substr(0, expected.find("different") + 10), 0), 0u) << err;
            EXPECT_NE(err.find(expected.substr(expected.find("rows "))), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(err.empty()) << err;
        if (want.size() == n) {
            EXPECT_TRUE(got.empty());
        } else {
            withRepeats++;
            EXPECT_EQ(got, want);
        }
    }
    EXPECT_GT(refused, 100);
    EXPECT_GT(withRepeats, 100);
}

TEST(GraphStore, RawFeatureCountAndAccessErrors)
{
    DynamicGraph g;
    g.timeWindow = 100;
    addEdge(g, 1, 10, 1, 2, { 0.5, 1.5 });
    EXPECT_EQ(error_of([&] { addEdge(g, 2, 11, 3, 4, { 1, 2, 3 }); }),
              "All edges must have the same number of raw features: 3 != 2");
    EXPECT_EQ(g.vertexList.size(), 2u);
    EXPECT_EQ(error_of([&] { g.getEdge(1); }), "Edge does not exist.");
    EXPECT_EQ(error_of([&] { g.getVertex(2); }), "Vertex does not exist.");
    EXPECT_EQ(g.getNextEdge(g.edgeList.back()), nullptr);
    g.timeWindow = -1;
    g.removeOldEdges();
    EXPECT_EQ(error_of([&] { g.getEdge(0); }), "The edge list is empty.");
    EXPECT_EQ(error_of([&] { g.popEdge(); }), "No edges to be removed.");
}

TEST(GraphStore, ReSortOrdersByTimeThenId)
{
    DynamicGraph g;
    g.timeWindow = 100;
    addEdge(g, 9, 5, 1, 2);
    addEdge(g, 4, 5, 1, 2);
    addEdge(g, 7, 3, 1, 2);
    EXPECT_EQ(g.getNoOutOfOrderEdges(), 1);
    EXPECT_FALSE(g.isEdgeListSorted());
    g.reSortEdges();
    EXPECT_EQ(heldIds(g), (std::vector<int64_t> { 7, 4, 9 }));
    EXPECT_EQ(g.getEdge(0)->id, 7);
    EXPECT_EQ(g.edgeIdMap.at(9), 2);
    EXPECT_EQ(g.outOfOrderCount, 0);
}

// The windows are measured from the newest timestamp held, and the count of
// late edges that decides a re-sort is that of the held list, so that a graph
// holds nothing that its held edges do not show: checked after every call of
// random streams whose count window takes late and newest edges alike.
TEST(GraphStore, OrderBookkeepingIsThatOfTheHeldList)
{
    std::mt19937 rng(11);
    for (int run = 0; run < 40; run++) {
        DynamicGraph g;
        g.timeWindow = 5 + static_cast<int>(rng() % 60);
        g.maxNoEdges = 1 + static_cast<int>(rng() % 40); // re-sort threshold maxNoEdges / 10
        int64_t id   = 0;
        int32_t t    = static_cast<int32_t>(rng() % 3) * -1000; // negative timestamps too
        for (int call = 0; call < 60; call++) {
            for (int k = static_cast<int>(rng() % 5); k >= 0; k--) {
                t += static_cast<int32_t>(rng() % 4);
                addEdge(g, id++, t - (rng() % 3 == 0 ? static_cast<int32_t>(rng() % 50) : 0), rng() % 5, rng() % 5);
            }
            g.removeOldEdges();
            SCOPED_TRACE("run " + std::to_string(run) + " call " + std::to_string(call));
            ASSERT_FALSE(g.edgeList.empty());
            int32_t newest = g.edgeList.front()->timestamp;
            for (const Edge* e : g.edgeList)
                newest = std::max(newest, e->timestamp);
            ASSERT_EQ(g.latestTimestamp, newest);
            ASSERT_EQ(g.outOfOrderCount, g.getNoOutOfOrderEdges());
        }
    }
}

TEST(GraphStore, CountWindowTakingTheNewestEdge)
{
    // One edge kept: the late edge replaces the newest, and the windows are
    // measured from the late edge's time, as for a graph imported with it
    // alone.
    DynamicGraph g;
    g.timeWindow = 30;
    g.maxNoEdges = 1;
    addEdge(g, 1, 100, 1, 2);
    g.removeOldEdges();
    addEdge(g, 2, 50, 1, 2);
    g.removeOldEdges();
    EXPECT_EQ(heldIds(g), (std::vector<int64_t> { 2 }));
    EXPECT_EQ(g.latestTimestamp, 50);
    addEdge(g, 3, 45, 1, 2); // within 30 s of the newest held
    g.removeOldEdges();
    EXPECT_EQ(heldIds(g), (std::vector<int64_t> { 3 }));
    EXPECT_EQ(g.latestTimestamp, 45);
}

namespace {

DynamicGraph& withStatistics(DynamicGraph& g, int timeWindow, int statsWindow, int maxNoEdges = -1)
{
    g.timeWindow         = timeWindow;
    g.maxNoEdges         = maxNoEdges;
    g.vertexStatsWindow  = statsWindow;
    g.vertexStatsEnabled = true;
    g.incStats.setColumns({ 4 });
    return g;
}

// Every vertex's summaries against the values of its counted edges.
void expectSummariesOfCountedEdges(const DynamicGraph& g, double rel)
{
    std::vector<std::vector<double>> values[2]; // out, in; per vertex
    std::vector<char>                finite[2];
    for (int d = 0; d < 2; d++) {
        values[d].resize(static_cast<size_t>(g.incStats.numVertices()));
        finite[d].assign(values[d].size(), 1);
    }
    for (const Edge* e : g.edgeList)
        if (e->statsCounted)
            for (int d = 0; d < 2; d++) {
                const size_t v = static_cast<size_t>((d == 0 ? e->source : e->target)->index);
                values[d].at(v).push_back(e->rawFeatures[0]);
                finite[d][v] = finite[d][v] && std::isfinite(e->rawFeatures[0]);
            }
    for (int v = 0; v < g.incStats.numVertices(); v++) {
        double counted = 0;
        for (int d = 0; d < 2; d++) {
            const std::vector<double>& x = values[d][static_cast<size_t>(v)];
            const Moments              r = g.incStats.summary(v, d == 0, 0);
            SCOPED_TRACE("vertex " + std::to_string(v) + (d == 0 ? " out" : " in"));
            ASSERT_EQ(r.n, static_cast<double>(x.size()));
            counted += r.n;
            if (finite[d][static_cast<size_t>(v)] && !x.empty())
                expectMomentsOf(r, x, rel);
        }
        EXPECT_EQ(g.incStats.holdsValues(v), counted > 0) << "vertex " << v;
    }
}

} // namespace

// Every held edge is counted in the statistics at most once, and an edge that
// leaves them is taken out exactly once, also across the re-sort of a mostly
// out-of-order window (after which the values leave in the new order).
TEST(GraphStore, StatisticsCountEveryEdgeOnceAcrossReSorts)
{
    DynamicGraph g;
    withStatistics(g, 1000, 15, 60); // re-sort threshold 6 edges
    std::mt19937 rng(3);
    int64_t      id = 0;
    for (int batch = 0; batch < 40; batch++) {
        // Later rows of a batch mostly carry earlier timestamps.
        for (int k = 0; k < 6; k++) {
            const int32_t ts = batch * 5 + (5 - k) * 3 - static_cast<int32_t>(rng() % 3);
            addEdge(g, id++, ts, rng() % 4, 4 + rng() % 4, { static_cast<double>(rng() % 100) });
        }
        g.removeOldEdges();
        SCOPED_TRACE("batch " + std::to_string(batch));
        expectSummariesOfCountedEdges(g, 1e-13);
    }
    EXPECT_GT(g.incStats.numVertices(), 0);
}

TEST(GraphStore, StatisticsRecordsStayThoseOfTheCountedEdges)
{
    // Heavy-tailed values, NaNs and rare large ones through short statistics
    // windows: after every call, each summary is that of the values of its
    // counted edges, whatever has left.
    DynamicGraph g;
    withStatistics(g, 40, 4);
    std::mt19937                     rng(5);
    std::cauchy_distribution<double> cauchy;
    std::uniform_real_distribution<> unit;
    int64_t                          id = 0;
    int32_t                          t  = 0;
    for (int call = 0; call < 300; call++) {
        t += static_cast<int32_t>(rng() % 3);
        const double u = unit(rng);
        const double v = u < 0.05 ? 1e9 : u < 0.1 ? std::nan("") : u < 0.5 ? 1e-6 * cauchy(rng) : cauchy(rng);
        addEdge(g, id++, t, static_cast<int64_t>(rng() % 4), static_cast<int64_t>(rng() % 4), { v });
        g.removeOldEdges();
        SCOPED_TRACE("call " + std::to_string(call));
        expectSummariesOfCountedEdges(g, 1e-13);
    }
}

TEST(GraphStore, ManyAccountsFillingAndEmptyingTheirWindows)
{
    // Thousands of accounts, most holding a value or none: the windows of
    // emptied vertices are reused, given up and packed away as the accounts
    // in use rise and fall, and every summary stays that of its edges.
    DynamicGraph g;
    withStatistics(g, 30, 3);
    std::mt19937 rng(17);
    int64_t      id = 0;
    for (int call = 0; call < 120; call++) {
        // Busy stretches and quiet ones.
        const int n = call % 40 < 10 ? 3000 : 8;
        for (int k = 0; k < n; k++)
            addEdge(g, id++, call, rng() % 20000, rng() % 20000, { static_cast<double>(rng() % 1000) / 8 });
        g.removeOldEdges();
        SCOPED_TRACE("call " + std::to_string(call));
        if (call % 5 == 0)
            expectSummariesOfCountedEdges(g, 1e-13);
    }
}

TEST(GraphStore, VerticesWhoseWindowsEmptyReleaseTheirRecords)
{
    // A stream of ever new accounts: once a vertex's edges have left both
    // windows it holds no statistics and no adjacency map of its own.
    DynamicGraph g;
    withStatistics(g, 20, 5);
    for (int i = 0; i < 200; i++) {
        addEdge(g, i, i, 1000 + 2 * i, 1001 + 2 * i, { 0.5 * i });
        g.removeOldEdges();
    }
    for (int32_t v = 0; v < static_cast<int32_t>(g.numVertices()); v++) {
        const int32_t i = v / 2; // the edge of the vertex, at time i
        EXPECT_EQ(g.incStats.holdsValues(v), 199 - i <= 5) << v;
        const bool held = 199 - i <= 20;
        EXPECT_EQ(g.compressedGraph.outEdges[static_cast<size_t>(v)].bucket_count() > 1, held && v % 2 == 0) << v;
        EXPECT_EQ(g.compressedGraph.inEdges[static_cast<size_t>(v)].bucket_count() > 1, held && v % 2 == 1) << v;
    }
}

TEST(VertexStatistics, RecomputedMomentsOfEqualAndOfCloseValues)
{
    // Equal values read as flat; three values 1e-9 apart at 2.5 keep their
    // skewness and kurtosis (1.5 for any three values) against the rounding
    // of their mean.
    runSettings s;
    s.vertexStats     = true;
    s.vertexStatsCols = { 4 };
    for (StatFeatures f : { StatFeatures::var, StatFeatures::skew, StatFeatures::kurtosis })
        s.selectStatistic(f);
    auto outRow = [&](const std::vector<double>& values) {
        std::vector<double> rows;
        for (size_t i = 0; i < values.size(); i++)
            rows.insert(rows.end(), { static_cast<double>(i), 1, static_cast<double>(2 + i), static_cast<double>(i),
                                      values[i] });
        Graph g;
        g.loadGraph(rows.data(), values.size(), 5);
        VertexStatRows out;
        computeVertexStatisticsFeatures(&g, out, s, { 0 }, { -1, -1 });
        return std::vector<double>(out[0].second.begin(), out[0].second.begin() + 3);
    };
    EXPECT_EQ(outRow({ 0.1, 0.1, 0.1 }), (std::vector<double> { 0, 0, 0 }));
    const std::vector<double> close = outRow({ 2.5, 2.5 + 1e-9, 2.5 + 3e-9 });
    EXPECT_NEAR(close[0], 1.5555553195376015e-18, 1e-27);
    EXPECT_NEAR(close[1], 0.3818016760614657, 1e-9);
    EXPECT_NEAR(close[2], 1.5, 1e-9);
}

TEST(GraphStore, StatisticsColumnMissingIsRefusedBeforeStoring)
{
    DynamicGraph g;
    g.timeWindow         = 100;
    g.vertexStatsEnabled = true;
    g.incStats.setColumns({ 4, 6 });
    EXPECT_EQ(error_of([&] { addEdge(g, 1, 1, 1, 2, { 1.0, 2.0 }); }), "Raw feature column 6 does not exist.");
    EXPECT_TRUE(g.edgeList.empty());
    EXPECT_TRUE(g.vertexList.empty());
}

// ---------------------------------------------------------- edge-list files

TEST(EdgeFiles, BulkLoadSortsAndRefusesRepeatedIds)
{
    Graph        g;
    const double rows[] = { 7, 1, 2, 100, 3, 2, 1, 50 };
    g.loadGraph(rows, 2, 4);
    EXPECT_EQ(g.edgeList[0]->id, 3);
    EXPECT_EQ(g.edgeList[0]->index, 0);
    EXPECT_EQ(g.edgeIdMap.at(7), 1);
    // The adjacency of a bulk load names edges by index.
    EXPECT_EQ(g.compressedGraph.outEdges[0].at(1).eids, (std::vector<int64_t> { 1 }));

    Graph        h;
    const double twice[] = { 7, 1, 2, 100, 7, 2, 1, 50 };
    EXPECT_EQ(error_of([&] { h.loadGraph(twice, 2, 4); }), "Edge with the same ID = 7 already exists.");
}

TEST(EdgeFiles, WhitespaceFile)
{
    const std::string p = write("edges.txt", "# id, src, dst, ts, Amount, Kind\n"
                                             "1 2 3 100 0.5 x 7\n"
                                             "% comment\n"
                                             "2 3 4 90 1.5\n"
                                             "3 4 2 95 2.5"); // no final newline: still read
    Graph g;
    g.readGraph(p);
    ASSERT_EQ(g.edgeList.size(), 3u);
    EXPECT_EQ(g.edgeList[0]->id, 2);
    EXPECT_EQ(g.getEdge(g.edgeIdMap.at(1))->rawFeatures, (std::vector<double> { 0.5 }));
    EXPECT_EQ(g.columnNames, (std::vector<std::string> { " Amount", " Kind" }));

    const std::string bad = write("bad.txt", "1 2 3 100\n1 2 x 4\n");
    Graph             h;
    EXPECT_EQ(error_of([&] { h.readGraph(bad); }), bad + ":2: Input file not formatted correctly.");
    Graph missing;
    EXPECT_NE(error_of([&] { missing.readGraph(scratch("none.txt")); }).find(scratch("none.txt")), std::string::npos);
    const std::string big = write("big.txt", "1 2 3 1e12\n");
    EXPECT_NE(error_of([&] { Graph().readGraph(big); }).find("timestamp"), std::string::npos);
}

TEST(EdgeFiles, CsvFile)
{
    Graph g;
    g.readGraph(write("e.csv", "id,src,dst,ts,amount\n1,2,3,100,0.5\n2,3,4,101,1e3\n"));
    ASSERT_EQ(g.edgeList.size(), 2u);
    EXPECT_EQ(g.columnNames, (std::vector<std::string> { "amount" }));
    EXPECT_EQ(g.edgeList[1]->rawFeatures[0], 1000);
    const std::string four = write("four.csv", "h\n1,2,3,100\n");
    EXPECT_EQ(error_of([&] { Graph().readGraph(four); }), four + ":2: Input file not formatted correctly.");
    const std::string trailing = write("trailing.csv", "h\n1,2,3,100,\n");
    EXPECT_NE(error_of([&] { Graph().readGraph(trailing); }).find("is not a number"), std::string::npos);
    Graph headerless; // the first line is taken as the header
    headerless.readGraph(write("noheader.csv", "1,2,3,100,0.5\n2,3,4,101,1\n"));
    EXPECT_EQ(headerless.edgeList.size(), 1u);
}

TEST(EdgeFiles, LabelsAndSavedGraphRoundTrip)
{
    DynamicGraph g;
    g.timeWindow = 1000;
    addEdge(g, 5, 10, 1, 2, { 0.1 + 0.2, 1.0 / 3 });
    addEdge(g, 6, 11, 2, 3, { -1e-300, 123456789.123456789 });
    g.readLabels(write("labels.txt", "id label\n5 1\n99 1\n"));
    EXPECT_EQ(g.getEdge(g.edgeIdMap.at(5))->label, 1);
    EXPECT_EQ(g.getEdge(g.edgeIdMap.at(6))->label, 0);
    EXPECT_NE(error_of([&] { g.readLabels(write("l.csv", "h\n5,x\n")); }).find("l.csv:2"), std::string::npos);

    const std::string p = scratch("saved.txt");
    g.saveGraph(p);
    DynamicGraph r;
    r.timeWindow = 1000;
    r.readDynamicGraph(p);
    ASSERT_EQ(r.edgeList.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(r.edgeList[i]->id, g.edgeList[i]->id);
        EXPECT_EQ(r.edgeList[i]->rawFeatures, g.edgeList[i]->rawFeatures); // exact
    }
    EXPECT_NE(error_of([&] { g.saveGraph("/nonexistent-dir/x.txt"); }).find("/nonexistent-dir/x.txt"),
              std::string::npos);
}

TEST(EdgeFiles, StreamingReaderIsAllOrNothing)
{
    const std::string p = write("mixed.txt", "1 2 3 10 0.5\n2 3 4 11 0.5 0.7\n");
    DynamicGraph      g;
    g.timeWindow = 100;
    EXPECT_NE(error_of([&] { g.readDynamicGraph(p); }).find("same number of raw features"), std::string::npos);
    EXPECT_TRUE(g.edgeList.empty());
    const std::string empty = write("blank.txt", "1 2 3 10\n\n");
    EXPECT_EQ(error_of([&] { g.readDynamicGraph(empty); }), empty + ":2: Input file not formatted correctly.");
}

TEST(EdgeFiles, StreamingReaderRefusesAnIdRepeatedWithAnotherRow)
{
    DynamicGraph g;
    g.timeWindow           = 100;
    const std::string late = write("repeat.txt", "1 2 3 10 0.5\n# note\n2 3 4 10 0.5\n1 2 3 11 0.5\n");
    EXPECT_EQ(error_of([&] { g.readDynamicGraph(late); }),
              late + ": Edge with the ID = 1 appears twice with different timestamps (10 and 11), in lines 1 and 4.");
    EXPECT_TRUE(g.edgeList.empty());
    // The same row again is the same edge.
    g.readDynamicGraph(write("again.txt", "1 2 3 10 0.5\n2 3 4 10 0.5\n1 2 3 10 0.5\n"));
    EXPECT_EQ(g.edgeList.size(), 2u);
}

// ---------------------------------------------------------- configuration

TEST(ConfigFile, ExampleAndUnits)
{
    runSettings s;
    parseConfigFile(write("cfg.txt", "network_type:type2\n time_window : 2\nnum_threads:8\nend_global_params\n"
                                     "fans:true\nfan_dt:1\nfan_bins:2,3,5,10\nvertstat_cols:9\nvertstat:true\n"
                                     "vertstat_cols:5,4,5\nvertstat_feats:var,avg\nvertstat_tw:2\n"
                                     "fan_bins:17\ndegrees:yes\n"),
                    s);
    EXPECT_TRUE(s.restrictToBatch);
    EXPECT_FALSE(s.vertexCentric);
    EXPECT_EQ(s.timeWindow, 7200);
    EXPECT_EQ(s.numThreads, 8);
    EXPECT_EQ(s.patterns, (std::set<Pattern> { Pattern::FanIn, Pattern::FanOut }));
    EXPECT_EQ(s.patternTimeWindows[Pattern::FanOut], 3600);
    EXPECT_EQ(s.patternBins[Pattern::FanIn], (std::vector<int> { 2, 3, 5, 10, 17 }));
    EXPECT_EQ(s.vertexStatsCols, (std::vector<int> { 4, 5 }));
    EXPECT_EQ(s.vertexStatsTimeWindow, 7200);
    EXPECT_EQ(s.columnStatPositions, (std::vector<int> { 0, -1, -1, -1, -1, 1, -1, -1 }));

    runSettings w; // no global window: the largest pattern window
    parseConfigFile(write("w.txt", "network_type: type3\nend_global_params\nfans:true\nfan_dt:1\nfan_bins:2\n"
                                   "sg_dt:3\n"),
                    w);
    EXPECT_EQ(w.timeWindow, 10800);
    EXPECT_TRUE(w.vertexCentric);
    EXPECT_EQ(w.networkType, "type3");
}

TEST(ConfigFile, ErrorsNameTheFile)
{
    const size_t tableSize = statFeatureMap.size();
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        { "num_threads:eight\n", ":1: \"eight\" is not an integer (key \"num_threads\")" },
        { "time_window:99999999\n", ":1: \"99999999\" hours is out of the 32-bit range" },
        { "num_threads:0\n", ":1: num_threads must be between 1 and 1024" },
        { "network_type:type4\n", ":1: network_type must be type1, type2 or type3" },
        { "network_type:type2\n", ": Time window size must be greater than zero." },
        { "time_window:1\nend_global_params\nvertstat:true\nvertstat_feats:avg,mode\n",
          ":4: unknown vertex statistic \"mode\"" },
        { "time_window:1\nend_global_params\nvertstat:true\nvertstat_cols:4,-2\n",
          ":4: Columns used for vertex statistics must be greater than or equal to zero" },
        { "time_window:1\nend_global_params\nfans:true\n", ": Bins do not exist for the enabled pattern FanIn." },
        { "time_window:1\nend_global_params\ntemp-cycles:true\ntemp-cycle_bins:3,2\n",
          ": Bin values must be sorted in increasing order (TempCycle)." },
    };
    for (const Case& c : cases) {
        const std::string p = write("bad.cfg", c.text);
        runSettings       s;
        const std::string got = error_of([&] { parseConfigFile(p, s); });
        EXPECT_EQ(got.substr(0, p.size() + std::strlen(c.message)), p + c.message) << c.text;
    }
    EXPECT_EQ(statFeatureMap.size(), tableSize);
    runSettings s;
    EXPECT_EQ(error_of([&] { parseConfigFile(scratch("missing.cfg"), s); }),
              "Could not find config file, provide the correct path: " + scratch("missing.cfg"));
}

TEST(ConfigDictionary, PositionsAndReset)
{
    runSettings s;
    s.numThreads = 3;
    s.outputDir  = "out";
    loadConfigParams(s, { { "time_window", 5 }, { "vertex_stats", 1 }, { "vertex_stats_tw", 2 } },
                     { { "vertex_stats_cols", { 5, 4, 5 } }, { "vertex_stats_feats", { 10, 0, 2 } } });
    EXPECT_EQ(s.vertexStatsCols, (std::vector<int> { 4, 5 }));
    EXPECT_EQ(s.fanDegPositions, (std::vector<int> { 0, -1, 1 }));
    EXPECT_EQ(s.columnStatPositions, (std::vector<int> { -1, -1, -1, -1, -1, -1, -1, 0 }));
    s.nonIncVertStatComputation = true;
    s.reset();
    EXPECT_EQ(s.numThreads, 3);
    EXPECT_EQ(s.outputDir, "out");
    EXPECT_FALSE(s.vertexStats);
    EXPECT_FALSE(s.nonIncVertStatComputation);
    EXPECT_EQ(s.timeWindow, -1);
    EXPECT_EQ(s.fanDegPositions, (std::vector<int> { -1, -1, -1 }));
}

// --------------------------------------------------------- pattern counts

TEST(PatternCounts, BinsAndMergeAcrossThreads)
{
    const std::vector<int> bins { 2, 5, 10 };
    for (auto c : { std::make_pair(1, 0), { 2, 0 }, { 3, 1 }, { 5, 1 }, { 6, 2 }, { 10, 2 }, { 11, 2 }, { 1000, 2 } })
        EXPECT_EQ(findBin(bins, c.first), c.second) << c.first;
    EXPECT_EQ(findBin({ 4 }, 100), 0);

    PerThreadDataFrame frame(4);
    IdFeatureRows      rows;
    frame.combineAPI(rows, { 1, 2 });
    EXPECT_TRUE(rows.empty()); // nothing counted: untouched

    const int64_t big  = (int64_t(1) << 32) + 7; // ids keep all 64 bits
    int           team = 0;
#pragma omp parallel num_threads(4)
    {
        frame.incrementPatternCount(big, Pattern::FanIn, 1);
        if (omp_get_thread_num() == 0) {
            team = omp_get_num_threads();
            frame.incrementPatternCount(7, Pattern::ScatGat, 0);
        }
    }
    frame.combineAPI(rows, { 7, big, 99 });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, 7);
    EXPECT_EQ(rows[0].second.patternCounts.at(Pattern::ScatGat).at(0), 1);
    EXPECT_EQ(rows[1].first, big);
    EXPECT_EQ(rows[1].second.patternCounts.at(Pattern::FanIn).at(1), team);
    EXPECT_EQ(rows[1].second.patternCounts.size(), 1u);

    // A thread beyond the slots is refused, not written out of range.
    PerThreadDataFrame small(1);
    std::string        refused;
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == 1)
            refused = error_of([&] { small.incrementPatternCount(1, Pattern::FanIn, 0); });
    }
    if (team > 1) {
        EXPECT_EQ(refused, "PerThreadDataFrame: thread 1 has no slot (1 slots).");
    }
}
