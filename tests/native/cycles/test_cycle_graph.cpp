// The cycle engine's graph, edge files, window rule, cycle recording and
// per-thread tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "cycle_oracle.h"

namespace {

// Builds the path under the gtest temporary directory with the process id in the name, so test
// processes running at once write separate files; binary mode writes the text byte for byte, so
// the "\r\n" in the first edge file reaches the reader unchanged.
std::string writeFile(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + "gyrex_" + std::to_string(getpid()) + "_" + name;
    std::ofstream     f(path, std::ios::binary);
    f << text;
    return path;
}

// Returns the message of the runtime_error that reading the file throws, or an empty string when
// the read succeeds; callers look for a fragment in it with find, so an empty result fails their
// check.
std::string errorOf(const std::string& path)
{
    try {
        Gyrex::readTemporalEdgeFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

// addTempEdge takes (id, timestamp, source, target), as the first call shows: edge 7 at time 100
// from 2 to 5.
TEST(CompressedGraph, AddsEdgesInTimeOrder)
{
    CompressedGraph g;
    EXPECT_EQ(g.addTempEdge(7, 100, 2, 5), 0);
    // The vertex count becomes the largest endpoint plus one: target 5 gives 6 vertices, and every
    // vertex below it gets empty maps and zero degrees.
    EXPECT_EQ(g.vertexNo, 6);
    EXPECT_EQ(g.edgeNo, 1);
    EXPECT_EQ(g.lastTimestamp, 100);
    ASSERT_EQ(g.outEdges.size(), 6u);
    for (int v = 0; v < 6; v++) {
        EXPECT_EQ(g.outDegree[v], v == 2 ? 1 : 0);
        EXPECT_EQ(g.inDegree[v], v == 5 ? 1 : 0);
    }

    // Equal timestamps go after the stored ones.
    CompressedGraph h;
    // Inserted at times 100, 50, 100 with ids 1, 2, 3, the lists read times 50, 100, 100 and ids
    // 2, 1, 3: sorted by time, and id 3 lands after id 1 because its time equals one already
    // stored.
    h.addTempEdge(1, 100, 2, 5);
    h.addTempEdge(2, 50, 2, 5);
    h.addTempEdge(3, 100, 2, 5);
    // The out-entry 2 -> 5 and the in-entry of 5 from 2 hold the same time and id lists.
    for (const ColElem* c : { &h.outEdges[2].at(5), &h.inEdges[5].at(2) }) {
        EXPECT_EQ(c->tstamps, (std::vector<int> { 50, 100, 100 }));
        EXPECT_EQ(c->eids, (std::vector<int64_t> { 2, 1, 3 }));
    }
    EXPECT_EQ(h.outEdges[2].at(5).vertex, 5);
    EXPECT_EQ(h.inEdges[5].at(2).vertex, 2);
    // Degrees count parallel edges, so the three edges from 2 to 5 give out-degree 3.
    EXPECT_EQ(h.outDegree[2], 3);

    // A self loop is stored in both maps and counts in both degrees.
    h.addTempEdge(4, 7, 4, 4);
    EXPECT_EQ(h.outEdges[4].count(4), 1u);
    EXPECT_EQ(h.inEdges[4].count(4), 1u);
    EXPECT_EQ(h.outDegree[4], 1);
    EXPECT_EQ(h.inDegree[4], 1);

    // A negative source throws out_of_range; vertex 6 is one past the six vertices 0 to 5, the
    // self loop on 4 having added none.
    EXPECT_THROW(h.addTempEdge(9, 1, -1, 2), std::out_of_range);
    EXPECT_THROW(h.getOutEdges(6), std::out_of_range);
}

// Two parallel edges 0 -> 1 give a two-vertex graph; -1 and 2 lie on either side of the valid
// indices 0 and 1.
TEST(CompressedGraph, ViewsCheckVertexIndices)
{
    CompressedGraph g;
    g.addTempEdge(0, 9, 0, 1);
    g.addTempEdge(1, 3, 0, 1);
    Gyrex::ExternalGraph view(&g);
    EXPECT_EQ(view.getVertexNo(), 2);
    EXPECT_EQ(view.numNeighbors(0), 2); // parallel edges counted
    EXPECT_EQ(view.numInEdges(1), 2);
    for (int v : { -1, 2 }) {
        EXPECT_THROW(view.numNeighbors(v), std::out_of_range);
        EXPECT_THROW(view.numInEdges(v), std::out_of_range);
    }

    // The iteration interface: every parallel edge, ascending in time.
    IterableAdjacencyList<CompressedGraph, DynIteratorImpl> it(g);
    std::vector<std::tuple<int, int, int64_t>>               seen;
    // Each out-edge comes as (neighbour, time, id): id 1 at time 3 before id 0 at time 9, by time
    // rather than by insertion.
    it.foreachOutEdge(0, [&](int nb, int t, int64_t id) { seen.emplace_back(nb, t, id); });
    EXPECT_EQ(seen, (std::vector<std::tuple<int, int, int64_t>> { { 1, 3, 1 }, { 1, 9, 0 } }));
    seen.clear();
    it.foreachInEdge(1, [&](int nb, int t, int64_t id) { seen.emplace_back(nb, t, id); });
    EXPECT_EQ(seen.size(), 2u);
    // Vertex 5 lies outside the graph, so iteration throws instead of visiting nothing.
    EXPECT_THROW(it.foreachOutEdge(5, [](int, int, int64_t) {}), std::out_of_range);
}

TEST(EdgeFile, ReadsRecordsCommentsAndALastLineWithoutNewline)
{
    // Whole-line comments start with # or %, even after indentation; blank lines are skipped;
    // fields after the third are ignored ("extra 7"); a "\r\n" ending is accepted; "5 6" with two
    // integers reads timestamp 0; # or % ends a record mid-line with or without a space before it;
    // the last line has no newline.
    const std::string path = writeFile("a.txt", "# header\n1 2 30\n% note\n\n  2 1 40 extra 7\r\n3 3 50\n5 6\n"
                                                "  # indented\n0 1 # note\n4 0 9# 1 2 3\n1 4 2 % 7 # x\n7 8 -1");
    const std::vector<CompressedEdge> e = Gyrex::readTemporalEdgeFile(path);
    ASSERT_EQ(e.size(), 8u);
    const int want[8][4] = { { 1, 2, 30, 0 }, { 2, 1, 40, 1 }, { 3, 3, 50, 2 }, { 5, 6, 0, 3 },
                             { 0, 1, 0, 4 },  { 4, 0, 9, 5 },  { 1, 4, 2, 6 },  { 7, 8, -1, 7 } };
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(e[i].src, want[i][0]);
        EXPECT_EQ(e[i].dst, want[i][1]);
        EXPECT_EQ(e[i].tstamp, want[i][2]);
        EXPECT_EQ(e[i].eid, want[i][3]);
    }

    // The CSR loader leaves self loops out of its arrays and counts, the
    // view adds every edge to its graph.
    const std::string p2 = writeFile("b.txt", "# c\n1 2 30\n# d\n2 1 40\n3 3 50\n");
    // The CSR reader prints its counts to stdout, which is captured so the exact line can be
    // checked and kept out of the test log.
    Gyrex::CSRGraph   csr;
    ::testing::internal::CaptureStdout();
    csr.readTemporalGraph(p2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "VertexNo = 3; edgeNo = 2\n");
    EXPECT_EQ(csr.vertexNo, 3);
    EXPECT_EQ(csr.edgeNo, 2);
    EXPECT_EQ(csr.pairNo, 2);
    // edgeNo and pairNo above leave the self loop 3 -> 3 out, while edgeList keeps all three
    // records, the third with id 2.
    EXPECT_EQ(csr.edgeList.size(), 3u);
    EXPECT_EQ(csr.edgeList[2].eid, 2);

    CompressedGraph      g;
    Gyrex::ExternalGraph view(&g);
    // Reading through the view fills the CompressedGraph it wraps, so the self loop is counted
    // there: three edges.
    view.readTemporalGraph(p2);
    EXPECT_EQ(g.edgeNo, 3);
    EXPECT_EQ(g.outEdges[3].count(3), 1u);
    EXPECT_EQ(view.edgeList.size(), 3u);

    // Parallel edges become one CSR entry in time order.
    const std::string p3 = writeFile("c.txt", "0 1 9\n0 1 3\n");
    // The file gives 0 -> 1 at 9 (id 0) before 0 -> 1 at 3 (id 1); the single CSR entry holds
    // times 3, 9 and ids 1, 0, the ids following their times.
    Gyrex::CSRGraph   csr2;
    ::testing::internal::CaptureStdout();
    csr2.readTemporalGraph(p3);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(csr2.outElems.size(), 1u);
    EXPECT_EQ(csr2.outElems[0].tstamps, (std::vector<int> { 3, 9 }));
    EXPECT_EQ(csr2.outElems[0].eids, (std::vector<int64_t> { 1, 0 }));
    EXPECT_EQ(csr2.numNeighbors(0), 1);
    EXPECT_EQ(csr2.numInEdges(1), 1);
    // Only vertices 0 and 1 exist, so index 2 throws.
    EXPECT_THROW(csr2.numNeighbors(2), std::out_of_range);
    std::remove(path.c_str());
    std::remove(p2.c_str());
    std::remove(p3.c_str());
}

// Every message must hold both its fragment and the file's path; the cases cover a line that is
// not three integers, a single field, a non-integer or decimal timestamp, commas, a comment that
// cuts a record to one field, negative vertices, vertex indices that are too large and timestamps
// outside the int range.
TEST(EdgeFile, RefusesMalformedLinesNamingFileAndLine)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        { "1 2 3\nfoo bar\n", "Expected a source vertex, a target vertex and a timestamp as integers on line 2" },
        { "1\n", "on line 1" },
        { "1 2 x\n", "on line 1" },
        { "1 2 3.5\n", "on line 1" },
        { "1,2,3\n", "on line 1" },
        { "0 1 5\n0 # 1 5\n", "on line 2" },
        { "# c\n-1 2 3\n", "Negative vertex index on line 2" },
        { "1 -2 3\n", "Negative vertex index on line 1" },
        { "2147483647 1 0\n", "Vertex index too large on line 1" },
        { "1 99999999999999999999999 0\n", "Vertex index too large on line 1" },
        { "1 2 2147483648\n", "Timestamp outside the 32-bit range on line 1" },
        { "1 2 -2147483649\n", "Timestamp outside the 32-bit range on line 1" },
    };
    // k gives each case a file name of its own.
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = writeFile("bad" + std::to_string(k++) + ".txt", c.text);
        const std::string msg  = errorOf(path);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(path), std::string::npos) << msg;
        std::remove(path.c_str());
    }
    // A file that cannot be opened is reported with its path.
    EXPECT_NE(errorOf("/nonexistent/gyrex.txt").find("Could not open the edge file /nonexistent/gyrex.txt"),
              std::string::npos);
    // The enumerator built from a path lets the reader's runtime_error through.
    EXPECT_THROW(Gyrex::ParallelCycleEnumerator("/nonexistent/gyrex.txt"), std::runtime_error);

    // Extremes that are valid.
    const std::string ok = writeFile("ok.txt", "0 2147483646 -2147483648\n+3 4 2147483647\n");
    // A leading "+" is accepted, 2147483646 is accepted as a vertex index where 2147483647 was
    // refused, and both ends of the int range are accepted as timestamps.
    const auto        e  = Gyrex::readTemporalEdgeFile(ok);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].dst, 2147483646);
    EXPECT_EQ(e[0].tstamp, std::numeric_limits<int>::min());
    EXPECT_EQ(e[1].tstamp, std::numeric_limits<int>::max());
    std::remove(ok.c_str());
}

// numberVertices rewrites src and dst in place so the indices that occur become 0 to n-1 in
// ascending order, leaves times and ids alone, and returns the old index of each new number; edges
// 5 -> 3, 3 -> 5, 9 -> 9 become 1 -> 0, 0 -> 1, 2 -> 2 with indices 3, 5, 9.
TEST(EdgeFile, NumbersTheVerticesThatOccurInTheirOrder)
{
    using E = std::vector<std::pair<int, int>>;
    struct Case {
        E                given; // edges as read
        E                numbered;
        std::vector<int> indices;
    } cases[] = {
        { {}, {}, {} },
        { { { 0, 1 }, { 1, 2 }, { 2, 0 } }, { { 0, 1 }, { 1, 2 }, { 2, 0 } }, { 0, 1, 2 } }, // dense: unchanged
        { { { 5, 3 }, { 3, 5 }, { 9, 9 } }, { { 1, 0 }, { 0, 1 }, { 2, 2 } }, { 3, 5, 9 } }, // gaps, a self loop
        { { { 2147483646, 7 }, { 7, 2147483646 } }, { { 1, 0 }, { 0, 1 } }, { 7, 2147483646 } },
        { { { 0, 100000000 }, { 100000000, 0 }, { 40, 0 } }, { { 0, 2 }, { 2, 0 }, { 1, 0 } }, { 0, 40, 100000000 } },
        { { { 0, 0 } }, { { 0, 0 } }, { 0 } },
        { { { 3, 3 }, { 3, 3 } }, { { 0, 0 }, { 0, 0 } }, { 3 } },
    };
    for (const Case& c : cases) {
        std::vector<CompressedEdge> edges;
        // Times are 10 times the position and ids the position, so the checks below can see that
        // the numbering touches neither.
        for (size_t i = 0; i < c.given.size(); i++)
            edges.push_back(CompressedEdge { c.given[i].first, c.given[i].second, static_cast<int>(10 * i),
                                             static_cast<int64_t>(i) });
        const std::vector<int> indices = Gyrex::numberVertices(edges);
        EXPECT_EQ(indices, c.indices);
        ASSERT_EQ(edges.size(), c.numbered.size());
        for (size_t i = 0; i < edges.size(); i++) {
            EXPECT_EQ(std::make_pair(edges[i].src, edges[i].dst), c.numbered[i]) << i;
            EXPECT_EQ(edges[i].tstamp, static_cast<int>(10 * i));
            EXPECT_EQ(edges[i].eid, static_cast<int64_t>(i));
        }
    }

    // Random indices, few or many per edge: the numbers keep the order of the
    // indices they stand for, and every one of them is used.
    std::mt19937 gen(11);
    // Even rounds draw indices from 0 to 3m, so vertices repeat across edges; odd rounds draw from
    // the whole range up to 2147483646, where they are sparse and far apart.
    for (int round = 0; round < 200; round++) {
        const int                          m   = 1 + static_cast<int>(gen() % 40);
        const int                          top = round % 2 == 0 ? 3 * m : 2147483646;
        std::uniform_int_distribution<int> vd(0, top);
        std::vector<CompressedEdge>        edges, read;
        for (int i = 0; i < m; i++)
            edges.push_back(CompressedEdge { vd(gen), vd(gen), i, i });
        // The edges as read are kept, to map each new number back to its old index.
        read                           = edges;
        const std::vector<int> indices = Gyrex::numberVertices(edges);
        ASSERT_TRUE(std::is_sorted(indices.begin(), indices.end()));
        std::set<int> used;
        for (size_t i = 0; i < edges.size(); i++) {
            // at() also checks that every new number is a valid position in the returned list.
            ASSERT_EQ(indices.at(static_cast<size_t>(edges[i].src)), read[i].src);
            ASSERT_EQ(indices.at(static_cast<size_t>(edges[i].dst)), read[i].dst);
            used.insert(edges[i].src);
            used.insert(edges[i].dst);
        }
        // Every number is used and no old index appears twice, so the numbering is one to one onto
        // 0 to n-1.
        ASSERT_EQ(used.size(), indices.size());
        ASSERT_TRUE(std::adjacent_find(indices.begin(), indices.end()) == indices.end());
    }

    // A negative index is refused with out_of_range.
    std::vector<CompressedEdge> bad { CompressedEdge { 0, -1, 0, 0 } };
    EXPECT_THROW(Gyrex::numberVertices(bad), std::out_of_range);
}

// Both file loaders give every index up to the largest a vertex; one that
// does not fit is named with its line instead of an unexplained bad_alloc.
TEST(EdgeFileDeathTest, LoadersNameTheIndexThatDoesNotFit)
{
    // In a death test the body runs in a child process, so the address-space cap set inside load
    // binds only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = writeFile("wide.txt", "0 1 5\n# far\n2 2147483646 7\n2147483640 2147483640 9\n");
    auto load = [&path](bool csr) {
        // A 1 GiB address-space cap keeps a table with a slot for every index up to 2147483646
        // from being allocated.
        const rlimit cap { 1u << 30, 1u << 30 };
        setrlimit(RLIMIT_AS, &cap);
        try {
            if (csr) {
                Gyrex::CSRGraph g;
                g.readTemporalGraph(path);
            } else {
                CompressedGraph      g;
                Gyrex::ExternalGraph view(&g);
                view.readTemporalGraph(path);
            }
        } catch (const std::runtime_error& e) {
            // The message goes to stderr and the exit code is 3, so EXPECT_EXIT matches both; a
            // load that succeeds exits with 0 and fails the expectation.
            std::fprintf(stderr, "%s\n", e.what());
            std::exit(3);
        }
        std::exit(0);
    };
    EXPECT_EXIT(load(false), ::testing::ExitedWithCode(3),
                "Not enough memory for the graph of .*wide.txt \\(3 edges\\).* 2147483646, is on line 3");
    EXPECT_EXIT(load(true), ::testing::ExitedWithCode(3), "largest, 2147483646, is on line 3");
    std::remove(path.c_str());
}

// getTimeInterval returns a half-open index range [lo, hi) into the sorted times: forward it
// admits times after t0 up to t0 + w, inverted times before t0 down to t0 - w, and a time equal to
// t0 only when s >= x. With t0 = 20, w = 10: s = 0, x = 1 gives index 3 only (30); s = 1, x = 0
// gives indices 1 to 3 (20, 20, 30).
TEST(TimeInterval, WindowRuleWithTieBreak)
{
    const std::vector<int> ts { 10, 20, 20, 30 };
    struct Case {
        int64_t t0, w;
        int     s, x;
        bool    invert;
        int     lo, hi;
    } cases[] = {
        { 20, 10, 0, 1, false, 3, 4 }, // s < x: only 30
        { 20, 10, 1, 0, false, 1, 4 }, // s >= x: 20, 20, 30
        { 20, 10, 1, 1, false, 1, 4 },
        { 20, 10, 0, 1, true, 0, 1 },  // s < x: only 10
        { 20, 10, 1, 0, true, 0, 3 },  // s >= x: 10, 20, 20
        { 20, 0, 1, 0, false, 1, 3 },  // w = 0, s >= x: exactly t0
        { 20, 0, 0, 1, false, 3, 3 },  // w = 0, s < x: none
        { 0, 30, 0, 1, false, 0, 4 },  // t0 + w inclusive
        { 0, 29, 0, 1, false, 0, 3 },
        { 40, 30, 0, 1, true, 0, 4 },  // t0 - w inclusive
        { 40, 29, 0, 1, true, 1, 4 },
        // no overflow at the ends of the int range
        { std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0, 1, false, 4, 4 },
        { std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, 1, true, 0, 0 },
    };
    for (const Case& c : cases) {
        const auto r = Gyrex::getTimeInterval(c.t0, c.w, c.s, c.x, ts, c.invert);
        EXPECT_EQ(r.first, c.lo) << c.t0 << " " << c.w << " " << c.s << " " << c.x << " " << c.invert;
        EXPECT_EQ(r.second, c.hi) << c.t0 << " " << c.w << " " << c.s << " " << c.x << " " << c.invert;
        // edgeInTimeInterval must be true exactly when that range is non-empty.
        EXPECT_EQ(Gyrex::edgeInTimeInterval(c.t0, c.w, c.s, c.x, ts, c.invert), c.lo < c.hi);
    }
    // No timestamps means no edge in the window.
    EXPECT_FALSE(Gyrex::edgeInTimeInterval(5, 100, 0, 1, {}, false));
    const std::vector<int> big { std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max() };
    // t0 = INT_MAX - 2 plus w = INT_MAX passes the int range, yet both entries are admitted, [0,
    // 2), with no wraparound.
    EXPECT_EQ(Gyrex::getTimeInterval(std::numeric_limits<int>::max() - 2, std::numeric_limits<int>::max(), 0, 1, big,
                                      false),
              std::make_pair(0, 2));
}

// The flat snapshot the runs search: each walk over [lo, hi] meets exactly
// the entries with an edge inside, once each; its shortcuts of the window
// rule agree with the rule on the entry itself; degrees that disagree with
// the maps (the graph store keeps them by hand) do not corrupt it.
TEST(AdjacencySnapshot, WalksMeetTheEntriesOfAnIntervalAndKeepTheWindowRule)
{
    for (uint32_t seed = 0; seed < 6; seed++) {
        const oracle::TGraph g = oracle::randomGraph(seed, 4, 9, 12, 6);
        CompressedGraph      cg;
        oracle::fill(cg, g);
        // The first pass uses consistent degrees; the second raises vertex 0's out-degree by 2 and
        // zeroes the last vertex's in-degree before the snapshot is built.
        for (int corrupt = 0; corrupt < 2; corrupt++) {
            if (corrupt == 1) {
                cg.outDegree[0] += 2;
                cg.inDegree[static_cast<size_t>(cg.vertexNo - 1)] = 0;
            }
            const Gyrex::AdjacencySnapshot sn(cg, 1 + static_cast<int>(seed % 3));
            Gyrex::ExternalGraph           view(&cg);
            // The view is pointed at sn, which outlives every use of the view in this pass.
            view.snapshot = &sn;
            for (int v = 0; v < cg.vertexNo; v++) {
                for (bool inDir : { false, true }) {
                    const ColElemMap& m = inDir ? cg.inEdges[static_cast<size_t>(v)] : cg.outEdges[static_cast<size_t>(v)];
                    // lo from -1 to 12 and hi in steps of 3 up to 13 give intervals before, inside
                    // and beyond the timestamps; want holds each neighbour with at least one time
                    // in [lo, hi], once thanks to the break.
                    for (int64_t lo = -1; lo <= 12; lo++) {
                        for (int64_t hi = lo; hi <= 13; hi += 3) {
                            std::vector<int> want, got;
                            for (const auto& kv : m) {
                                for (int t : kv.second.tstamps) {
                                    if (t >= lo && t <= hi) {
                                        want.push_back(kv.first);
                                        break;
                                    }
                                }
                            }
                            view.forEachEntry(v, inDir, lo, hi, [&](const Gyrex::EntryRef& e) {
                                EXPECT_EQ(e.nbr, e.elem->vertex);
                                got.push_back(e.nbr);
                            });
                            // Both lists are sorted because the check is on the set met, not the
                            // walk order; an entry met twice still shows up as a duplicate.
                            std::sort(want.begin(), want.end());
                            std::sort(got.begin(), got.end());
                            ASSERT_EQ(got, want) << "seed " << seed << " v " << v << " in " << inDir << " [" << lo
                                                 << ", " << hi << "]";
                        }
                    }
                    // The window rule for every root time, window, start and
                    // tested vertex, as the searches walk it.
                    for (int64_t t0 = -1; t0 <= 12; t0++) {
                        for (int64_t w : { 0, 1, 4, 20 }) {
                            for (bool invert : { false, true }) {
                                for (int s = 0; s < cg.vertexNo; s++) {
                                    std::vector<int> met;
                                    // windowLo and windowHi bound the times the rule can admit for
                                    // t0, w and direction; for each entry met, the entry-level
                                    // shortcuts must agree with getTimeInterval on its times, with
                                    // both the walked vertex and the neighbour as x.
                                    view.forEachEntry(v, inDir, Gyrex::windowLo(t0, w, invert),
                                                      Gyrex::windowHi(t0, w, invert), [&](const Gyrex::EntryRef& e) {
                                                          met.push_back(e.nbr);
                                                          for (int x : { v, e.nbr }) {
                                                              const auto want = Gyrex::getTimeInterval(
                                                                  t0, w, s, x, e.elem->tstamps, invert);
                                                              const auto r
                                                                  = Gyrex::entryInterval(e, t0, w, s, x, invert);
                                                              EXPECT_EQ(Gyrex::entryInWindow(e, t0, w, s, x, invert),
                                                                        want.first < want.second);
                                                              EXPECT_EQ(r.first < r.second, want.first < want.second);
                                                              if (want.first < want.second) {
                                                                  EXPECT_EQ(r, want);
                                                                  // entryTs(e, i) must give the i-th timestamp of the
                                                                  // entry.
                                                                  EXPECT_EQ(Gyrex::entryTs(e, r.first),
                                                                            e.elem->tstamps[static_cast<size_t>(r.first)]);
                                                              }
                                                          }
                                                      });
                                    // Entries the walk skipped must have no edge the rule admits
                                    // for either x, so the window bounds never drop a qualifying
                                    // entry.
                                    for (const auto& kv : m) {
                                        if (std::find(met.begin(), met.end(), kv.first) != met.end())
                                            continue;
                                        for (int x : { v, kv.first })
                                            EXPECT_FALSE(Gyrex::edgeInTimeInterval(t0, w, s, x, kv.second.tstamps,
                                                                                   invert));
                                    }
                                }
                            }
                        }
                    }
                    // Stops at the first failing vertex instead of repeating the failure for every
                    // later one.
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

namespace {

// An edge path over ColElems built from (timestamp, id) lists.
struct Bundle {
    // The ColElems that the hop edges point to; pointers are taken only in the second loop, after
    // every element is in place.
    std::vector<ColElem>              elems;
    Gyrex::ConcurrentList<int>        path;
    Gyrex::ConcurrentList<Gyrex::TempEdge> edges;

    // hops[0] is the root: one (timestamp, id); the others are bundles.
    Bundle(int root_t, long root_id, const std::vector<std::vector<std::pair<int, long>>>& hops)
    {
        elems.reserve(hops.size());
        path.push_back(0);
        // The root hop has no ColElem; it carries its own time and id, with -1 in the last two
        // fields.
        edges.push_back(Gyrex::TempEdge { 1, root_t, root_id, nullptr, -1, -1 });
        for (size_t i = 0; i < hops.size(); i++) {
            ColElem c;
            c.vertex = static_cast<int>(i + 2);
            for (const auto& te : hops[i]) {
                c.tstamps.push_back(te.first);
                c.eids.push_back(te.second);
            }
            elems.push_back(c);
        }
        for (size_t i = 0; i < hops.size(); i++) {
            path.push_back(static_cast<int>(i + 1));
            // Each later hop points at its ColElem, with the last two values spanning its whole
            // timestamp list, 0 to its size.
            edges.push_back(Gyrex::TempEdge { static_cast<int>(i + 2), elems[i].tstamps[0], -1, &elems[i], 0,
                                              static_cast<int>(elems[i].tstamps.size()) });
        }
    }
};

} // namespace

// A bundle stands for every choice of one edge per hop whose times run in order after the root;
// countBundledCycles counts those choices and recordBundledCycle reports one bundle with the ids
// that take part in at least one.
TEST(CycleRecording, BundlesCountDistinctTemporalCycles)
{
    using oracle::Report;
    struct Case {
        int                                             root_t;
        std::vector<std::vector<std::pair<int, long>>> hops;
        bool                                            invert;
        std::vector<std::vector<long>>                  ids;
        uint64_t                                        count;
    } cases[] = {
        // root 10, middle 20 and 25, closing 30: two cycles
        { 10, { { { 20, 21 }, { 25, 22 } }, { { 30, 31 } } }, false, { { 1 }, { 21, 22 }, { 31 } }, 2 },
        // closing bundle of three after the root
        { 10, { { { 11, 1 }, { 12, 2 }, { 13, 3 } } }, false, { { 1 }, { 1, 2, 3 } }, 3 },
        // the middle edge at 40 is later than every closing edge: dropped
        { 10, { { { 20, 21 }, { 40, 22 } }, { { 30, 31 } } }, false, { { 1 }, { 21 }, { 31 } }, 1 },
        // inverted: root latest at 50, middle 30 and 45, closing 20 and 35
        { 50, { { { 30, 21 }, { 45, 22 } }, { { 20, 31 }, { 35, 32 } } }, true, { { 1 }, { 21, 22 }, { 31, 32 } }, 3 },
        // timestamps at and below -1 count like any other
        { -5, { { { -3, 21 }, { -1, 22 } }, { { 0, 31 } } }, false, { { 1 }, { 21, 22 }, { 31 } }, 2 },
    };
    // Inverted case traced: middle 30 or 45 must lie below root 50, closing below the middle; 30
    // -> 20, 45 -> 20 and 45 -> 35 qualify, 30 -> 35 does not: 3, and every listed id is used by
    // some choice.
    for (const Case& c : cases) {
        Bundle b(c.root_t, 1, c.hops);
        EXPECT_EQ(Gyrex::countBundledCycles(b.edges, c.invert), c.count);
        Gyrex::CycleHist hist;
        // collected gathers the reports the callback receives while the lambda runs: one report
        // per bundle, with the root's id list first.
        auto             got = oracle::collected([&] { Gyrex::recordBundledCycle(&b.path, &b.edges, hist, c.invert); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ids, c.ids);
        EXPECT_EQ(got[0].vertices.size(), c.hops.size() + 1);
        // The histogram is keyed by cycle length, hops plus root, and adds the bundle's count, not
        // 1.
        EXPECT_EQ(hist[static_cast<int>(c.hops.size() + 1)], c.count);
    }

    // A plain cycle without edge path: empty id lists, one count.
    Gyrex::ConcurrentList<int> path;
    for (int v : { 4, 2, 9 })
        path.push_back(v);
    Gyrex::CycleHist hist;
    // Without an edge path, recordCycle reports each of the three hops with an empty id list.
    auto             got = oracle::collected([&] { Gyrex::recordCycle(&path, hist, nullptr); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vertices, (std::vector<int> { 4, 2, 9 }));
    EXPECT_EQ(got[0].ids, (std::vector<std::vector<long>>(3)));
    EXPECT_EQ(hist[3], 1u);
    // Nothing is built for the do-nothing callback, but the cycle counts.
    Gyrex::recordCycle(&path, hist, nullptr);
    // The second call adds one more cycle of length 3 to the same histogram.
    EXPECT_EQ(hist[3], 2u);
}

TEST(SlotTables, ContainersCountersAndMerge)
{
    // A new container has 256 slots; use(i) marks slot i used and returns its value.
    Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
    EXPECT_EQ(c.slots(), 256);
    for (int i = 0; i < 6; i++)
        c.use(i)[3] = static_cast<uint64_t>(i + 1);
    // Shrinking to 4 keeps the first four slots marked used; growing to 8 brings slots 4 to 7 back
    // unused and empty, though slots 4 and 5 held counts before.
    c.resize(4);
    EXPECT_EQ(c.slots(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.used(i), 1);
    c.resize(8);
    for (int i = 4; i < 8; i++) {
        EXPECT_EQ(c.used(i), 0);
        EXPECT_TRUE(c.value(i).empty());
    }
    // A slot whose flag is 0 is skipped even when it holds counts.
    c.value(5)[3] = 100;
    // out starts at 1000 for length 3, so the merge must add to existing counts rather than
    // overwrite them.
    Gyrex::CycleHist out { { 3, 1000 } };
    Gyrex::combineCycleHistogram(c, out);
    // Slots 0 to 3 add 1, 2, 3 and 4; slot 5's 100 is left out because its flag is 0.
    EXPECT_EQ(out[3], 1000u + 1 + 2 + 3 + 4);
    EXPECT_THROW(c.resize(-1), std::invalid_argument);

    // A slot that was never added to reads 0 and is unused; add sums into it and marks it used.
    Gyrex::TConcurrentCounter<double> t;
    EXPECT_EQ(t.used(7), 0);
    EXPECT_EQ(t.value(7), 0.0);
    t.add(7, 1.5);
    t.add(7, 2.0);
    EXPECT_EQ(t.value(7), 3.5);
    EXPECT_EQ(t.used(7), 1);
    // Growing to 300 slots keeps slot 7's 3.5, so total is 3.5 plus slot 299's 1.0.
    t.ensureSlots(300);
    EXPECT_EQ(t.slots(), 300);
    EXPECT_EQ(t.value(7), 3.5);
    t.add(299, 1.0);
    EXPECT_EQ(t.total(), 4.5);

    // Locked appends from two threads each land once.
    Gyrex::ConcurrentList<int> list;
    // With concurrent set, two threads append 1000 items each; the checks see 2000 items with
    // exactly 1000 ones.
    list.concurrent = true;
    std::thread a([&] {
        for (int i = 0; i < 1000; i++)
            list.push_back(1);
    });
    std::thread b([&] {
        for (int i = 0; i < 1000; i++)
            list.push_back(2);
    });
    a.join();
    b.join();
    EXPECT_EQ(list.size(), 2000u);
    EXPECT_EQ(std::count(list.items.begin(), list.items.end(), 1), 1000);
    list.pop_back();
    list.push_back(5);
    EXPECT_EQ(list.back(), 5);
    // A copy keeps both the concurrent flag and the items.
    Gyrex::ConcurrentList<int> copy(list);
    EXPECT_TRUE(copy.concurrent);
    EXPECT_EQ(copy.items, list.items);
}

TEST(FlatTables, MatchAStandardMapUnderRandomOperations)
{
    std::mt19937                       gen(7);
    Gyrex::IntFlatMap<int64_t>         m;
    Gyrex::IntFlatSet                  s;
    std::map<int, int64_t>             ref;
    // Keys from 0 to 200 over 20000 random operations make inserts of present keys, erases of
    // absent ones and lookups of both frequent.
    std::uniform_int_distribution<int> key(0, 200), op(0, 2);
    for (int i = 0; i < 20000; i++) {
        const int k = key(gen);
        switch (op(gen)) {
        case 0:
            m[k] = i;
            s.insert(k);
            ref[k] = i;
            break;
        case 1:
            // erase reports whether a key was removed, as std::map's count of 1 does.
            EXPECT_EQ(m.erase(k), ref.erase(k) == 1);
            s.erase(k);
            break;
        default: {
            // find returns null for an absent key and a pointer to the stored value otherwise.
            const int64_t* v = m.find(k);
            ASSERT_EQ(v != nullptr, ref.count(k) == 1);
            if (v != nullptr) {
                EXPECT_EQ(*v, ref[k]);
            }
            EXPECT_EQ(s.contains(k), ref.count(k) == 1);
        }
        }
        // The sizes are checked after every operation, so a wrong count stops the test at the step
        // that caused it.
        ASSERT_EQ(m.size(), ref.size());
        ASSERT_EQ(s.size(), ref.size());
    }
    Gyrex::HashMap h(0);
    h.set(3, 5);
    h.set(3, 0); // storing noValue removes
    EXPECT_FALSE(h.contains(3));
    // After the key is removed, get gives 0 for it, the same value the store treats as no entry.
    EXPECT_EQ(h.get(3), 0);
}
