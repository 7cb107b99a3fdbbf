// The feature file writers and the two file-based batch drivers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BatchDrivers.h"
#include "FeatureWriters.h"
#include "GraphFeaturePreprocessor.h"
#include "test_util.h"

namespace {

// A scratch directory per test process, removed with its files at exit.
std::string scratchDir()
{
    // mkdtemp replaces the XXXXXX and creates the directory; if it fails the name is empty and the
    // helpers fall back to /tmp.
    static const std::string dir = [] {
        char        tmpl[] = "/tmp/dravik_drivers_XXXXXX";
        const char* d      = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "");
    }();
    // Registered once dir is built, so that it runs before dir is destroyed.
    static const bool removed_at_exit = !dir.empty() && std::atexit([] { std::filesystem::remove_all(dir); }) == 0;
    (void)removed_at_exit;
    // The /tmp fallback is not removed at exit.
    return dir.empty() ? std::string("/tmp") : dir;
}

std::string scratch(const std::string& name) { return scratchDir() + "/" + name; }

// The ofstream is a temporary, so it is flushed and closed before the path is returned and read.
std::string write(const std::string& name, const std::string& text)
{
    std::ofstream(scratch(name)) << text;
    return scratch(name);
}

// Every line of the file, without its newline; a file that cannot be opened gives no lines.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream            in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Splits on commas and parses each field with std::stod, which throws on a header or an empty
// field; callers skip header lines.
std::vector<double> numbers(const std::string& line)
{
    std::vector<double> v;
    std::stringstream   ss(line);
    for (std::string f; std::getline(ss, f, ',');)
        v.push_back(std::stod(f));
    return v;
}

// Fan-in and fan-out, each with a 50 window and bins 2 and 4, so each pattern has columns [2:4)
// and [4:inf); type1 and type3 are vertex-centric.
runSettings fanSettings(const std::string& type)
{
    runSettings s;
    s.networkType     = type;
    s.restrictToBatch = true;
    s.vertexCentric   = type == "type1" || type == "type3";
    s.timeWindow      = 1000;
    for (Pattern p : { Pattern::FanIn, Pattern::FanOut }) {
        s.patterns.insert(p);
        s.patternTimeWindows[p] = 50;
        s.patternBins[p]        = { 2, 4 };
    }
    return s;
}

// Edges 0 .. n-1 in time order over a few vertices, one raw feature.
std::vector<double> orderedRows(int n, int vertices, unsigned seed)
{
    // Five values per row: id i, source and destination 100 plus a random vertex, timestamp i / 3
    // (so three edges share each time), and a raw value in steps of 1/8.
    std::mt19937        rng(seed);
    std::vector<double> rows;
    for (int i = 0; i < n; i++) {
        const double s = static_cast<double>(rng() % vertices), t = static_cast<double>(rng() % vertices);
        rows.insert(rows.end(), { static_cast<double>(i), 100 + s, 100 + t, static_cast<double>(i / 3),
                                  static_cast<double>(rng() % 1000) / 8 });
    }
    return rows;
}

} // namespace

// ------------------------------------------------------------------ writers

TEST(FeatureWriters, FeatureColumnsAndHeaders)
{
    std::ostringstream f;
    // Counts {bin 1: 7} over 3 bins: each bin gets a comma and its count, and missing bins give 0.
    writeFeature(f, { { 1, 7 } }, 3);
    EXPECT_EQ(f.str(), ",0,7,0");

    // type2 edge header: the raw columns, one column per bin range ending in inf, then " Is
    // Laundering" because the flag is true.
    runSettings s = fanSettings("type2");
    s.patterns.erase(Pattern::FanOut);
    s.patternBins[Pattern::FanIn] = { 1, 5, 10 };
    std::vector<std::string> raw { "amount" };
    std::ostringstream       h2;
    writeHeader(h2, s, raw, true);
    EXPECT_EQ(h2.str(), "EdgeID,SourceVertexID,DestinationVertexID,Timestamp,amount,"
                        "FanIn [1:5),FanIn [5:10),FanIn [10:inf), Is Laundering\n");

    // type3 writes each pattern column twice, for the source and for the destination; false leaves
    // out the label column.
    s.networkType                 = "type3";
    s.patternBins[Pattern::FanIn] = { 3 };
    std::ostringstream h3;
    writeHeader(h3, s, raw, false);
    EXPECT_EQ(h3.str(), "EdgeID,SourceVertexID,DestinationVertexID,Timestamp,amount,"
                        "Source FanIn [3:inf),Destination FanIn [3:inf)\n");

    // type1 rows start with NodeID and have no raw columns; with statistics on but none selected,
    // only the ", " separator follows the pattern columns.
    s.networkType = "type1";
    s.vertexStats = true; // nothing selected: the separator alone
    std::ostringstream h1;
    writeHeader(h1, s, raw, true);
    EXPECT_EQ(h1.str(), "NodeID,FanIn [3:inf), \n");

    // Statistics for raw column 5: fan and avg for the out direction, then the same for the in
    // direction.
    s.vertexStatsCols = { 5 };
    s.selectStatistic(StatFeatures::fan);
    s.selectStatistic(StatFeatures::avg);
    std::ostringstream hs1, hs2;
    writeHeader(hs1, s, raw, false);
    EXPECT_EQ(hs1.str(), "NodeID,FanIn [3:inf), Fan Out,Avg RawFeat5 Out,Fan In,Avg RawFeat5 In\n");
    // type2 repeats the vertex statistics for the source and then the destination.
    s.networkType = "type2";
    writeHeader(hs2, s, raw, false);
    EXPECT_EQ(hs2.str(), "EdgeID,SourceVertexID,DestinationVertexID,Timestamp,amount,FanIn [3:inf), "
                         "Source Fan Out,Source Avg RawFeat5 Out,Source Fan In,Source Avg RawFeat5 In,"
                         "Destination Fan Out,Destination Avg RawFeat5 Out,Destination Fan In,"
                         "Destination Avg RawFeat5 In\n");
}

TEST(FeatureWriters, DataLines)
{
    Graph        g;
    const double rows[] = { 10, 1, 2, 100, 0.25, 11, 2, 3, 101, 0.5, 12, 3, 1, 102, 1,
                            13, 1, 3, 103, 2,    14, 2, 1, 104, 4 };
    // 5 edges of 5 values (id, source, destination, time, raw); vertices are numbered in order of
    // first appearance, 1, 2, 3.
    g.loadEdgeList(rows, 5, 5);
    // The edge at index 1, id 11, is labelled 1.
    g.edgeList[1]->label = 1;
    runSettings   s = fanSettings("type2");
    // Counts for edges 11 and 13 only: fan-out bin 1 = 3 and fan-in bin 0 = 2.
    IdFeatureRows counts(2);
    counts[0].first                                    = 11;
    counts[0].second.patternCounts[Pattern::FanOut][1] = 3;
    counts[1].first                                    = 13;
    counts[1].second.patternCounts[Pattern::FanIn][0]  = 2;
    std::ostringstream out;
    // Counted edges come first in the order of counts, then the other edges with zero counts;
    // FanIn columns precede FanOut, and the label ends each row.
    writeData(out, &g, counts, {}, s, { 10, 14 });
    EXPECT_EQ(out.str(), "11,2,3,101,0.5,0,0,0,3,1\n"
                         "13,1,3,103,2,2,0,0,0,0\n"
                         "10,1,2,100,0.25,0,0,0,0,0\n"
                         "12,3,1,102,1,0,0,0,0,0\n"
                         "14,2,1,104,4,0,0,0,0,0\n");

    // Vertex rows, per batch: the rows, then the end marker.
    runSettings v = fanSettings("type1");
    v.vertexStats = true;
    v.selectStatistic(StatFeatures::deg);
    IdFeatureRows vc(1);
    // Vertex id 3 has index 2, since vertices are numbered from 0 in order of first appearance.
    vc[0].first                                   = 2; // internal index of vertex 3
    vc[0].second.patternCounts[Pattern::FanIn][1] = 1;
    std::ostringstream vout;
    // The row is id 3, FanIn (0, 1), FanOut (0, 0), then the statistics 2.5 and 1 for index 2,
    // followed by the end-of-batch line.
    writeData(vout, &g, vc, { { 2, { 2.5, 1.0 } } }, v, { 0, 2 });
    EXPECT_EQ(vout.str(), "3,0,1,0,0,2.5,1\n##### END OF BATCH #####\n");
    // A counted vertex without an entry in the statistics map is an error.
    EXPECT_NE(error_of([&] { writeData(vout, &g, vc, {}, v, { 0, 2 }); }).find("No vertex statistics"),
              std::string::npos);

    runSettings        t3 = fanSettings("type3");
    std::ostringstream tout;
    // Each type3 row holds 5 raw values, four source counts, four destination counts and the
    // label.
    writeType3Data(tout, &g, vc, t3, { 0, 1 });
    // Edge 11 (vertex 2 -> vertex 3): no counts for its source, vertex 3's for its destination, label 1.
    EXPECT_EQ(tout.str(), "10,1,2,100,0.25,0,0,0,0,0,0,0,0,0\n11,2,3,101,0.5,0,0,0,0,0,1,0,0,1\n");
}

// ----------------------------------------------------------- batch driver

namespace {

// Fan counts of the dynamic preprocessor fed the same consecutive batches.
std::vector<std::vector<double>> dynamicFanRows(const std::vector<double>& rows, int n, int b)
{
    // The same window, fan window and bins as fanSettings, so the streaming rows match the batch
    // driver's columns.
    GraphFeatures::GraphFeaturePreprocessor pre;
    pre.setParams({ { "time_window", 1000 }, { "fan", 1 }, { "fan_tw", 50 }, { "num_threads", 2 } },
                  { { "fan_bins", { 2, 4 } } });
    std::vector<std::vector<double>> out;
    // Output width: the 5 input columns plus the engineered columns.
    const uint64_t                   O = 5 + pre.getNumEngineeredFeatures();
    for (int s = 0; s < n; s += b) {
        // 250 rows in batches of 100 give 100, 100 and 50.
        const int           cnt = std::min(b, n - s);
        std::vector<double> o(static_cast<size_t>(cnt) * O);
        pre.enrichFeatureVectors(static_cast<uint64_t>(cnt), rows.data() + s * 5, 5, o.data(), O);
        for (int r = 0; r < cnt; r++)
            out.emplace_back(o.begin() + r * static_cast<long>(O), o.begin() + (r + 1) * static_cast<long>(O));
    }
    return out;
}

} // namespace

TEST(BatchDriver, PerBatchEdgeRowsEqualTheStreamingCounts)
{
    const int           n = 250, b = 100;
    // 250 edges over 9 vertices, with ids 0 to 249 in time order.
    std::vector<double> rows = orderedRows(n, 9, 4);
    Graph               g;
    g.loadGraph(rows.data(), n, 5);
    runSettings s = fanSettings("type2");
    s.outputDir   = scratchDir();
    testing::internal::CaptureStdout();
    computeFeaturesBatched(&g, s, b, 2, false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Big batch size = 100\n"), std::string::npos);
    EXPECT_NE(printed.find("Processed transactions: 99\n"), std::string::npos);
    EXPECT_NE(printed.find("Overall average tps: "), std::string::npos);

    const std::vector<std::string> file = lines(scratch("output_type2_batch100.csv"));
    // A header plus one line per edge.
    ASSERT_EQ(file.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(file[0], "EdgeID,SourceVertexID,DestinationVertexID,Timestamp,FanIn [2:4),FanIn [4:inf),"
                       "FanOut [2:4),FanOut [4:inf), Is Laundering");
    const auto want = dynamicFanRows(rows, n, b);
    std::vector<std::vector<double>> got;
    for (size_t i = 1; i < file.size(); i++)
        got.push_back(numbers(file[i]));
    // Rows sort by their first value, the unique edge id, so sorting puts them in edge order to
    // match the streaming rows, which come in that order.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), want.size());
    double nonzero = 0;
    for (size_t i = 0; i < got.size(); i++) {
        std::vector<double> w = want[i];
        // No edge has a label, so each row ends in 0.
        w.push_back(0); // label
        EXPECT_EQ(got[i], w) << "edge " << i;
        for (size_t c = 5; c < 9; c++)
            nonzero += w[c];
    }
    // The four fan columns (5 to 8) must sum to more than 50, so the comparison covers real counts
    // and not only zeros.
    EXPECT_GT(nonzero, 50);
    EXPECT_GT(s.numEdgesProcessed, 0);
}

TEST(BatchDriver, AccumulatedVertexRowsAndChecks)
{
    const int           n = 60;
    std::vector<double> rows = orderedRows(n, 6, 9);
    Graph               g;
    g.loadGraph(rows.data(), n, 5);
    runSettings s     = fanSettings("type1");
    // Counts accumulate across batches, and the file has one row per vertex.
    s.restrictToBatch = false;
    s.outputDir       = scratchDir();
    s.vertexStats     = true;
    s.vertexStatsCols = { 4 };
    s.selectStatistic(StatFeatures::deg);
    s.selectStatistic(StatFeatures::max);
    // Biclique gets a column but is never computed, so its throughput prints 0.
    s.patterns.insert(Pattern::Biclique); // never computed: its throughput has no time
    s.patternBins[Pattern::Biclique] = { 2 };
    testing::internal::CaptureStdout();
    computeFeaturesBatched(&g, s, 7, 1, false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Biclique average tps: 0\n"), std::string::npos);
    const auto file = lines(scratch("output_type1_accumulated.csv"));
    ASSERT_EQ(file.size(), 1 + g.vertexList.size());
    // Each vertex row: id, 5 pattern columns, out (deg, max), in (deg, max).
    for (size_t i = 1; i < file.size(); i++)
        EXPECT_EQ(numbers(file[i]).size(), 1u + 5 + 4);

    s.noOutputFile = true;
    testing::internal::CaptureStdout();
    // With noOutputFile set and the last argument true, nothing is printed.
    computeFeaturesBatched(&g, s, 7, 1, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    runSettings bad = fanSettings("type2");
    bad.outputDir   = scratch("missing-dir");
    // An output directory that does not exist is refused.
    EXPECT_NE(error_of([&] { computeFeaturesBatched(&g, bad, 10, 1, true); }).find("does not exist"),
              std::string::npos);
    bad.outputDir   = scratchDir();
    bad.networkType = "type4";
    // An unknown network type is refused.
    EXPECT_NE(error_of([&] { computeFeaturesBatched(&g, bad, 10, 1, true); }).find("network type"),
              std::string::npos);

    Graph        other; // ids that are not the edge numbers
    const double twoRows[] = { 5, 1, 2, 10, 6, 2, 1, 11 };
    // Two edges with ids 5 and 6; the batch driver needs ids 0 to n - 1.
    other.loadEdgeList(twoRows, 2, 4);
    runSettings t = fanSettings("type2");
    t.outputDir   = scratchDir();
    EXPECT_NE(error_of([&] { computeFeaturesBatched(&other, t, 10, 1, true); }).find("needs the edge ids 0 to 1"),
              std::string::npos);
}

// --------------------------------------------------------- dynamic driver

TEST(DynamicDriver, WritesTheEnrichedRowsWithLabels)
{
    // type2, window 1, fan window 1, bins 2 and 4, in the configuration file's key:value form.
    const std::string cfg = write("fan.cfg", "network_type:type2\ntime_window:1\nnum_threads:2\nend_global_params\n"
                                             "fans:true\nfan_dt:1\nfan_bins:2,4\n");
    const int         n   = 40;
    std::vector<double>              flat = orderedRows(n, 5, 2);
    std::vector<std::vector<double>> rows;
    // The same edges as 5-value rows, the form computeFeaturesDynamicAPI takes.
    for (int i = 0; i < n; i++)
        rows.emplace_back(flat.begin() + i * 5, flat.begin() + (i + 1) * 5);
    // Initial graph: two earlier edges, the second line without a final newline.
    const std::string initial = write("initial.csv", "# id,src,dst,ts,amount\n1000,100,101,-5,1.5\n1001,100,102,-4,2");
    const std::string out     = scratch("dynamic.csv");
    // Batches of 16; edge 3 gets label 1 and edge 7 label 2, the rest 0.
    computeFeaturesDynamicAPI(rows, cfg, initial, 16, true, out, { { 3, 1 }, { 7, 2 } });

    GraphFeatures::GraphFeaturePreprocessor pre;
    pre.loadConfigFile(cfg);
    const double init[] = { 1000, 100, 101, -5, 1.5, 1001, 100, 102, -4, 2 };
    // The reference preprocessor starts from the same config and initial graph, so its rows must
    // match the file's.
    pre.loadGraph(init, 2, 5);
    const uint64_t O = 5 + pre.getNumEngineeredFeatures();
    const auto     file = lines(out);
    ASSERT_EQ(file.size(), static_cast<size_t>(n + 1));
    // Unnamed raw columns are called RawFeat plus their index; an empty ", " column precedes the
    // label.
    EXPECT_EQ(file[0], "EdgeID,SourceVertexID,DestinationVertexID,Timestamp,RawFeat4,FanIn [2:4),FanIn [4:inf),"
                       "FanOut [2:4),FanOut [4:inf), , Is Laundering");
    // The same batching as the driver, 16, 16 and 8, since counts depend on the batch limits.
    for (int s = 0; s < n; s += 16) {
        const int           cnt = std::min(16, n - s);
        std::vector<double> o(static_cast<size_t>(cnt) * O);
        pre.enrichFeatureVectors(static_cast<uint64_t>(cnt), flat.data() + s * 5, 5, o.data(), O);
        for (int r = 0; r < cnt; r++) {
            std::vector<double> want(o.begin() + r * static_cast<long>(O), o.begin() + (r + 1) * static_cast<long>(O));
            const int64_t       id = static_cast<int64_t>(want[0]);
            // The label from the map, or 0 for edges not listed.
            want.push_back(id == 3 ? 1 : id == 7 ? 2 : 0);
            EXPECT_EQ(numbers(file[static_cast<size_t>(s + r + 1)]), want) << "row " << s + r;
        }
    }

    EXPECT_EQ(error_of([&] { computeFeaturesDynamicAPI(rows, scratch("none.cfg"), "", 16, true, "", {}); }),
              "Could not find config file, provide the correct path: " + scratch("none.cfg"));
    EXPECT_EQ(error_of([&] { computeFeaturesDynamicAPI(rows, cfg, scratch("none.txt"), 16, true, "", {}); }),
              "Could not open the graph file " + scratch("none.txt") + ".");
    const std::string badGraph = write("bad.csv", "1,2,3,4,\n");
    EXPECT_NE(error_of([&] { computeFeaturesDynamicAPI(rows, cfg, badGraph, 16, true, "", {}); }).find(badGraph + ":1:"),
              std::string::npos);
    // Row 3 loses its last value and is refused by row number.
    rows[3].pop_back();
    EXPECT_NE(error_of([&] { computeFeaturesDynamicAPI(rows, cfg, "", 16, true, "", {}); }).find("Edge row 3"),
              std::string::npos);
    // An output path in a directory that does not exist is refused, and the message names the
    // path.
    EXPECT_NE(error_of([&] { computeFeaturesDynamicAPI({ { 1, 2, 3, 4 } }, cfg, "", 1, true, "/nonexistent/x.csv", {}); })
                  .find("/nonexistent/x.csv"),
              std::string::npos);
}

TEST(Preprocessor, ConfigAndGraphFilesKeepTheOldStateWhenRefused)
{
    const std::pair<uint64_t, uint64_t> kTwoByFour(2, 4);
    GraphFeatures::GraphFeaturePreprocessor pre;
    pre.setParams({ { "time_window", 100 } }, {});
    const double rows[] = { 1, 1, 2, 10, 2, 2, 3, 11 };
    // 2 edges of 4 columns, so the graph exports as 2 by 4.
    pre.updateGraph(rows, 2, 4);
    const std::string bad = write("bad2.cfg", "time_window:x\n");
    // A bad value is reported with the file and line, and the earlier window and graph stay.
    EXPECT_NE(error_of([&] { pre.loadConfigFile(bad); }).find(bad + ":1:"), std::string::npos);
    EXPECT_EQ(pre.getOutputArrayDimensions(), kTwoByFour);
    EXPECT_EQ(pre.settings().timeWindow, 100);
    const std::string graph = write("g.txt", "5 1 2 10\n6 1 2 x\n");
    EXPECT_NE(error_of([&] { pre.loadGraph(graph); }).find(graph + ":2:"), std::string::npos);
    EXPECT_EQ(pre.getOutputArrayDimensions(), kTwoByFour);
    pre.saveGraph(scratch("kept.txt"));
    // A saved graph loads back to the same size.
    pre.loadGraph(scratch("kept.txt"));
    EXPECT_EQ(pre.getOutputArrayDimensions(), kTwoByFour);
    // Non-incremental statistics: switched on after the configuration, cleared by the next one.
    pre.enableNonIncVertStatComputation();
    EXPECT_TRUE(pre.settings().nonIncVertStatComputation);
    pre.loadConfigFile(write("ok.cfg", "time_window:1\n"));
    EXPECT_FALSE(pre.settings().nonIncVertStatComputation);
    // Loading a configuration resets the non-incremental flag; window 1 in the file reads as 3600.
    EXPECT_EQ(pre.settings().timeWindow, 3600);
}

TEST(Preprocessor, SavedGraphFileAndExportKeepTheVertexNumbering)
{
    // Vertex 7 is met first by an edge that leaves (window 10), then comes back after 9. The
    // length-constrained cycles read the numbers; a configuration that reads none saves and exports the
    // edges alone.
    auto make = [](bool reads = true) {
        auto pre = std::make_unique<GraphFeatures::GraphFeaturePreprocessor>();
        if (reads)
            pre->setParams({ { "time_window", 10 }, { "num_threads", 1 }, { "lc-cycle", 1 }, { "lc-cycle_tw", 5 },
                             { "lc-cycle_len", 3 } },
                           { { "lc-cycle_bins", { 2, 3 } } });
        else
            pre->setParams({ { "time_window", 10 }, { "num_threads", 1 } }, {});
        return pre;
    };
    auto          a     = make();
    const double  r1[]  = { 1, 7, 8, 0 };
    const double  r2[]  = { 2, 9, 8, 20, 3, 7, 9, 21 };
    // Edge 1 (7 to 8 at time 0), then edges 2 (9 to 8 at 20) and 3 (7 to 9 at 21); vertices are
    // first seen in the order 7, 8, 9.
    a->updateGraph(r1, 1, 4);
    a->updateGraph(r2, 2, 4);
    auto ids = [](const GraphFeatures::GraphFeaturePreprocessor& p) {
        std::vector<int64_t> v;
        for (const Node& n : p.graph()->vertexList)
            v.push_back(n.id);
        return v;
    };
    const std::vector<int64_t> numbering = { 7, 8, 9 };
    ASSERT_EQ(ids(*a), numbering);
    const std::string saved = scratch("numbered.txt");
    a->saveGraph(saved);
    const std::vector<std::string> text = lines(saved);
    // One line before the vertex line, the "# vertices:" line, then the 2 edges still in the
    // window of 10.
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[1], "# vertices: 7 8 9");
    auto fromFile = make();
    fromFile->loadGraph(saved);
    EXPECT_EQ(ids(*fromFile), numbering);
    // The array export: two edges, a header and one row of three ids.
    const auto d = a->getOutputArrayDimensions();
    // Two edge rows, a header row and one row for the three ids, each 4 wide.
    ASSERT_EQ(d, (std::pair<uint64_t, uint64_t>(4, 4)));
    std::vector<double> held(16);
    a->exportGraph(held.data(), 4, 4);
    // The last three values of the fourth row are the ids in order.
    EXPECT_EQ(std::vector<double>(held.begin() + 13, held.end()), (std::vector<double> { 7, 8, 9 }));
    auto fromArray = make();
    fromArray->importGraph(held.data(), 4, 4);
    EXPECT_EQ(ids(*fromArray), numbering);
    // Without the numbering, the edges meet 9 first.
    auto plain = make();
    // Only the two edge rows, with no numbering, so 9 (edge 2's source) is seen first.
    plain->loadGraph(held.data(), 2, 4);
    EXPECT_EQ(ids(*plain), (std::vector<int64_t> { 9, 8, 7 }));
    auto unread = make(false);
    unread->updateGraph(r1, 1, 4);
    unread->updateGraph(r2, 2, 4);
    // Without a feature that reads the numbering, only the 2 edges are exported, with no extra
    // rows.
    EXPECT_EQ(unread->getOutputArrayDimensions(), (std::pair<uint64_t, uint64_t>(2, 4)));
    unread->saveGraph(saved);
    // And the saved file has no vertex line.
    EXPECT_EQ(lines(saved).size(), 3u);

    const std::string twice = write("twice.txt", "# vertices: 7 8\n# vertices: 7\n2 9 8 20\n");
    // Each id may appear in only one "# vertices:" line; the message names both lines.
    EXPECT_EQ(error_of([&] { make()->loadGraph(twice); }),
              twice + ": vertex id 7 is listed twice in the \"# vertices:\" lines (lines 1 and 2).");
    const std::string bad = write("badvertex.txt", "# vertices: 7 x\n2 9 8 20\n");
    // A value in a vertex line that is not an integer is refused with its line number.
    EXPECT_EQ(error_of([&] { make()->loadGraph(bad); }),
              bad + ":1: \"x\" is not a vertex id (a \"# vertices:\" line lists integers).");
}
