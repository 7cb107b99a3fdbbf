/*
 * Computes graph-pattern features for an edge set and writes them as comma-separated rows,
 * reporting progress and timings on standard output unless silent. computeFeaturesBatched replays
 * a bulk-loaded graph in big batches cut into small batches. Each enabled pattern's batch routine
 * runs over every small batch in turn, adding rows to a fresh frame per small batch in per-batch
 * mode or to one run-wide frame otherwise. Per-batch rows are combined and written after each big
 * batch; accumulated rows are combined and written once at the end. computeFeaturesDynamicAPI
 * instead streams raw rows through a GraphFeaturePreprocessor in batches and writes each enriched
 * row.
 */
#include "BatchDrivers.h"

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "CycleFinder.h"
#include "FeatureWriters.h"
#include "GraphFeaturePreprocessor.h"
#include "PatternCounters.h"
#include "VertexStatistics.h"

namespace {

using sysclock = std::chrono::system_clock;

// Milliseconds elapsed on the system clock since t.
int64_t msSince(sysclock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(sysclock::now() - t).count();
}

// count / seconds, truncated; 0 when no time has passed.
uint64_t perSecond(double count, double seconds)
{
    // The negated test also sends negative and NaN durations to 0, not only zero.
    if (!(seconds > 0))
        return 0;
    const double v = count / seconds;
    // Converting a double beyond the 64-bit unsigned range is undefined, so rates near 2^64 (about
    // 1.84e19) are capped; 5000 events over 2 s give 2500.
    return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Separator lines for the console reports.
const std::string kLine48(48, '-');
const std::string kLine46(46, '-');

// Prints the per-pattern times already stored in the settings, one block per enabled pattern,
// followed by postprocessing and, when a file was written, write time.
void reportFeatureEngineeringTimes(runSettings& s)
{
    // Windows are kept in seconds, so integer division truncates: 5400 s prints as 1h.
    auto hours = [&](Pattern p) { return s.patternTimeWindows[p] / 3600; };
    std::cout << "**************** Running Times ****************" << std::endl;
    std::cout << "Feature extraction time: " << s.featureExtractionTime << "s" << std::endl;
    // The four fan and degree patterns share one timing, stored under FanIn, so they get a single
    // block.
    if (s.has(Pattern::FanIn) || s.has(Pattern::FanOut) || s.has(Pattern::DegIn) || s.has(Pattern::DegOut)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Fans/degrees time window: " << hours(Pattern::FanIn) << "h" << std::endl;
        std::cout << "Fans/degrees time: " << s.patternTimes[Pattern::FanIn] << " s" << std::endl;
    }
    if (s.has(Pattern::ScatGat)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Scatter Gather time window: " << hours(Pattern::ScatGat) << "h" << std::endl;
        std::cout << "Scatter Gather time: " << s.patternTimes[Pattern::ScatGat] << " s" << std::endl;
    }
    if (s.has(Pattern::TempCycle)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Temporal cycle window: " << hours(Pattern::TempCycle) << "h" << std::endl;
        std::cout << "Temporal cycle time: " << s.patternTimes[Pattern::TempCycle] << " s" << std::endl;
    }
    if (s.has(Pattern::LCCycle)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Length-constrained cycle window: " << hours(Pattern::LCCycle) << "h" << std::endl;
        std::cout << "Maximum cycle size: " << s.patternLengths[Pattern::LCCycle] << std::endl;
        std::cout << "Length-constrained cycle time: " << s.patternTimes[Pattern::LCCycle] << " s" << std::endl;
    }
    if (s.has(Pattern::Biclique)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Biclique time window: " << hours(Pattern::Biclique) << "h" << std::endl;
        std::cout << "Biclique time: " << s.patternTimes[Pattern::Biclique] << " s" << std::endl;
    }
    if (s.has(Pattern::Clique)) {
        std::cout << kLine48 << std::endl;
        std::cout << "Clique time: " << s.patternTimes[Pattern::Clique] << " s" << std::endl;
    }
    if (s.vertexStats) {
        std::cout << kLine48 << std::endl;
        std::cout << "Shallow feature computation time: " << s.vertexStatsTime << " s" << std::endl;
    }
    std::cout << kLine48 << std::endl;
    std::cout << "Postprocessing time: " << s.postprocessingTime << " s" << std::endl;
    if (!s.noOutputFile) {
        std::cout << kLine48 << std::endl;
        std::cout << "TIme to write to file: " << s.writeTime << " s" << std::endl;
    }
    std::cout << kLine48 << std::endl;
}

// Throws naming the file once the stream has entered a failed state; it is called after each burst
// of writes so the first failure surfaces there.
void checkStream(const std::ostream& out, const std::string& path)
{
    if (!out)
        throw std::runtime_error("Could not write the feature file " + path + ".");
}

// False both when the path cannot be stat'ed and when it exists but is not a directory.
bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The endpoints of edge numbers [lo, hi), ascending, and their time span.
std::vector<int> endpointsOf(Graph* g, int64_t lo, int64_t hi, int32_t* minTs, int32_t* maxTs)
{
    // The set removes duplicate vertices and yields them ascending.
    std::set<int> vs;
    // For an empty range the span stays at INT32_MAX / INT32_MIN; callers skip empty batches
    // before using it.
    int32_t       mn = INT32_MAX, mx = INT32_MIN;
    for (int64_t k = lo; k < hi; k++) {
        const Edge* e = g->getEdge(k);
        vs.insert(e->source->index);
        vs.insert(e->target->index);
        mn = std::min(mn, e->timestamp);
        mx = std::max(mx, e->timestamp);
    }
    // Either output pointer may be null when only the vertices are wanted.
    if (minTs != nullptr)
        *minTs = mn;
    if (maxTs != nullptr)
        *maxTs = mx;
    return std::vector<int>(vs.begin(), vs.end());
}

} // namespace

void computeFeaturesBatched(Graph* graph, runSettings& s, int batchSize, int numThreads, bool silent)
{
    if (graph == nullptr)
        throw std::runtime_error("Graph object does not exist.");
    if (batchSize < 1)
        throw std::invalid_argument("The batch size must be at least 1.");
    if (numThreads < 1 || numThreads > kMaxGraphThreads)
        throw std::invalid_argument("The thread count must be between 1 and 1024.");
    if (s.networkType != "type1" && s.networkType != "type2" && s.networkType != "type3")
        throw std::invalid_argument("The network type must be type1, type2 or type3, not \"" + s.networkType + "\".");
    const int64_t Q = graph->numEdges();
    // Edge numbers serve both as indices and as ids.
    if (Q > 0 && graph->edgeList.front()->index != 0)
        throw std::invalid_argument("The batch driver needs a bulk-loaded graph whose edge indices start at 0.");
    // Every position k must hold an edge whose id and index are both k, so that getEdge(k),
    // edgeIdMap and the ranges written to the file all refer to the same edge.
    for (int64_t k = 0; k < Q; k++) {
        const Edge* e = graph->edgeList[static_cast<size_t>(k)];
        if (e->id != k || e->index != k)
            throw std::invalid_argument("The batch driver needs the edge ids 0 to " + std::to_string(Q - 1)
                                        + " in timestamp order; position " + std::to_string(k) + " holds id "
                                        + std::to_string(e->id) + ".");
    }

    // Sets the OpenMP thread count used by the parallel pattern code for the rest of the run.
    omp_set_num_threads(numThreads);
    // W is the widest window among enabled patterns; vertex statistics look back this far before
    // each batch's earliest timestamp.
    int W = 0;
    for (Pattern p : s.patterns)
        W = std::max(W, s.windowOf(p));
    const bool perBatch = s.restrictToBatch;

    std::ofstream file;
    std::string   fileName;
    if (!s.noOutputFile) {
        if (!isDirectory(s.outputDir))
            throw std::invalid_argument("The output directory \"" + s.outputDir + "\" does not exist.");
        // With outputDir "out", type2 and batch size 100: "out/output_type2_batch100.csv" in
        // per-batch mode, "out/output_type2_accumulated.csv" otherwise.
        fileName = s.outputDir + "/output_" + s.networkType
                   + (perBatch ? "_batch" + std::to_string(batchSize) + ".csv" : "_accumulated.csv");
        if (!silent)
            std::cout << "output file location: " << fileName << std::endl;
        file.open(fileName, std::ios::trunc);
        if (!file.is_open())
            throw std::runtime_error("Could not open the feature file " + fileName + " for writing.");
        // The final flag is the one the dynamic driver sets only when labels exist; here it is
        // always on.
        writeHeader(file, s, graph->columnNames, true);
        checkStream(file, fileName);
    }

    // Used as the event count for the average-tps report at the end.
    s.numEdgesProcessed = Q;
    // Built once and reused for every small batch, so whatever state it keeps carries over from
    // batch to batch.
    DynamicCycleFinder finder(graph, s);
    const int64_t      b = batchSize;
    // G is the largest multiple of b not above 1% of Q: Q = 1,000,000 and b = 300 give 10000 / 300
    // = 33, so G = 9900. When Q < 100·b the quotient is 0 and G falls back to b.
    int64_t            G = b * ((Q / 100) / b);
    if (G == 0)
        G = b;
    if (!silent)
        std::cout << "Big batch size = " << G << std::endl;

    // Per-pattern milliseconds, indexed by the Pattern value.
    int64_t            totalMs = 0, patternMs[kNumPatterns] = {}, statsMs = 0, postMs = 0;
    int64_t            rowTotal = 0;
    PerThreadDataFrame runFrame(numThreads);
    VertexStatRows     runStats;
    const bool fanDeg = s.has(Pattern::FanIn) || s.has(Pattern::FanOut) || s.has(Pattern::DegIn) || s.has(Pattern::DegOut);
    const auto runStart = sysclock::now();

    // Each pass handles edges [start, bigEnd); the last pass may be shorter than G.
    for (int64_t start = 0; start < Q; start += G) {
        const int64_t bigEnd = std::min(start + G, Q);
        // G is a multiple of b, so G / b is exact, but the same count is used for the shorter last
        // big batch too.
        const int64_t nSmall = G / b;
        if (!silent)
            std::cout << "numSmallBatches = " << nSmall << std::endl;
        std::vector<std::pair<int64_t, int64_t>> small(static_cast<size_t>(nSmall));
        for (int64_t j = 0; j < nSmall; j++) {
            // Clamping lo turns surplus small batches into empty ranges: Q = 10050 and b = 50 give
            // G = 100, and the last big batch [10000, 10050) splits into [10000, 10050) and an
            // empty [10050, 10050).
            const int64_t lo = std::min(start + j * b, bigEnd);
            // The last small batch always ends at bigEnd, absorbing any remainder.
            const int64_t hi = j == nSmall - 1 ? bigEnd : std::min(start + (j + 1) * b, bigEnd);
            small[static_cast<size_t>(j)] = { lo, hi };
        }
        // Per-batch mode keeps one frame per small batch alive until this big batch has been
        // written; they are freed on the next pass.
        std::vector<std::unique_ptr<PerThreadDataFrame>> frames;
        if (perBatch)
            for (int64_t j = 0; j < nSmall; j++)
                frames.emplace_back(new PerThreadDataFrame(numThreads));
        std::vector<VertexStatRows> stats(static_cast<size_t>(nSmall));
        auto frameOf = [&](int64_t j) -> PerThreadDataFrame& { return perBatch ? *frames[static_cast<size_t>(j)] : runFrame; };
        // Maps each edge number of small batch j through edgeIdMap; at() throws std::out_of_range
        // for a number missing from the map.
        auto idsOf   = [&](int64_t j) {
            std::vector<int64_t> ids;
            for (int64_t k = small[static_cast<size_t>(j)].first; k < small[static_cast<size_t>(j)].second; k++)
                ids.push_back(graph->edgeIdMap.at(k));
            return ids;
        };
        // Runs work, adds its elapsed milliseconds to both the given counter and totalMs, and
        // returns them.
        auto timed = [&](int64_t* into, auto&& work) {
            const auto t = sysclock::now();
            work();
            const int64_t ms = msSince(t);
            *into += ms;
            totalMs += ms;
            return ms;
        };

        if (fanDeg) {
            // One call computes all four fan and degree patterns; its time is charged to FanIn and
            // copied to the other three below, so totalMs counts it once.
            const int64_t ms = timed(&patternMs[static_cast<int>(Pattern::FanIn)], [&] {
                for (int64_t j = 0; j < nSmall; j++)
                    computeFanDegBatchAPI(graph, frameOf(j), s, idsOf(j));
            });
            for (Pattern p : { Pattern::FanOut, Pattern::DegIn, Pattern::DegOut })
                patternMs[static_cast<int>(p)] += ms;
        }
        // In accumulated mode vertex statistics are instead computed once over the whole graph
        // after the loop.
        if (s.vertexStats && perBatch)
            timed(&statsMs, [&] {
                for (int64_t j = 0; j < nSmall; j++) {
                    int32_t mn = 0, mx = 0;
                    const auto& sb = small[static_cast<size_t>(j)];
                    std::vector<int> vs = endpointsOf(graph, sb.first, sb.second, &mn, &mx);
                    if (vs.empty())
                        continue;
                    // The statistics range starts W seconds before the batch's earliest timestamp,
                    // clamped at 0: mn = 10000 and W = 3600 give 6400, mn = 1000 gives 0.
                    const int lo = static_cast<int>(std::max<int64_t>(static_cast<int64_t>(mn) - W, 0));
                    computeVertexStatisticsFeatures(graph, stats[static_cast<size_t>(j)], s, vs, { lo, mx });
                }
            });
        if (s.has(Pattern::ScatGat))
            timed(&patternMs[static_cast<int>(Pattern::ScatGat)], [&] {
                for (int64_t j = 0; j < nSmall; j++)
                    computeScatterGatherBatchAPI(graph, frameOf(j), s, idsOf(j));
            });
        if (s.has(Pattern::TempCycle))
            timed(&patternMs[static_cast<int>(Pattern::TempCycle)], [&] {
                for (int64_t j = 0; j < nSmall; j++)
                    finder.computeTempCyclesBatchAPI(idsOf(j), frameOf(j), numThreads);
            });
        if (s.has(Pattern::LCCycle))
            timed(&patternMs[static_cast<int>(Pattern::LCCycle)], [&] {
                for (int64_t j = 0; j < nSmall; j++)
                    finder.computeLCCyclesBatchAPI(idsOf(j), frameOf(j), numThreads);
            });

        // Runs only after every pattern has filled the frames of all small batches in this big
        // batch.
        if (perBatch)
            timed(&postMs, [&] {
                for (int64_t j = 0; j < nSmall; j++) {
                    const auto&          sb = small[static_cast<size_t>(j)];
                    std::vector<int64_t> ids;
                    // Vertex-centric output keys rows by the batch's endpoint vertex indices;
                    // otherwise by the batch's edge ids.
                    if (s.vertexCentric) {
                        for (int v : endpointsOf(graph, sb.first, sb.second, nullptr, nullptr))
                            ids.push_back(v);
                    } else {
                        ids = idsOf(j);
                    }
                    IdFeatureRows rows;
                    frameOf(j).combineAPI(rows, ids);
                    // Rows are counted even when nothing is written.
                    rowTotal += static_cast<int64_t>(rows.size());
                    if (s.noOutputFile || sb.first >= sb.second)
                        continue;
                    // The edge range is passed inclusive, so [lo, hi) becomes {lo, hi - 1}.
                    if (s.networkType == "type3")
                        writeType3Data(file, graph, rows, s, { sb.first, sb.second - 1 });
                    else
                        writeData(file, graph, rows, stats[static_cast<size_t>(j)], s, { sb.first, sb.second - 1 });
                    checkStream(file, fileName);
                }
            });

        if (!silent) {
            const int64_t n  = std::min(start + b - 1, Q - 1);
            const int64_t ms = msSince(runStart);
            std::cout << kLine46 << std::endl;
            std::cout << "Processed transactions: " << n << std::endl;
            // Rate = count × 1000 / elapsed ms since the run began.
            std::cout << "Throughput: " << perSecond(static_cast<double>(n) * 1000, static_cast<double>(ms))
                      << " trans/s" << std::endl;
            std::cout << "Execution time per pattern: " << std::endl;
            if (s.has(Pattern::FanIn))
                std::cout << "    Fans/degrees: " << patternMs[0] * 0.001 << " s" << std::endl;
            if (s.has(Pattern::ScatGat))
                std::cout << "    Scatter-Gather: " << patternMs[4] * 0.001 << " s" << std::endl;
            if (s.has(Pattern::TempCycle))
                std::cout << "    Temporal cycle: " << patternMs[5] * 0.001 << " s" << std::endl;
            if (s.has(Pattern::LCCycle))
                std::cout << "    HC cycle: " << patternMs[6] * 0.001 << " s" << std::endl;
            std::cout << "Postprocessing time: " << postMs * 0.001 << " s" << std::endl;
        }
    }

    // Accumulated mode computes vertex statistics once, with an empty vertex list and the range
    // {-1, -1}.
    if (s.vertexStats && !perBatch) {
        if (!silent)
            std::cout << "Computation of static shallow features: " << std::endl;
        const auto t = sysclock::now();
        computeVertexStatisticsFeatures(graph, runStats, s, {}, { -1, -1 });
        const int64_t ms = msSince(t);
        statsMs += ms;
        totalMs += ms;
    }

    if (!perBatch) {
        const auto t = sysclock::now();
        if (!silent)
            std::cout << "GLOBAL POSTPROCESSING" << std::endl;
        IdFeatureRows rows;
        // The combined frame is sized by vertex count for vertex-centric output, else by edge
        // count.
        runFrame.combine(rows, s.vertexCentric ? graph->numVertices() : Q);
        rowTotal = static_cast<int64_t>(rows.size());
        if (!silent) {
            std::cout << "Total number of edges: " << Q << std::endl;
            std::cout << "Total number of vertices: " << graph->numVertices() << std::endl;
        }
        if (!s.noOutputFile) {
            if (!silent)
                std::cout << "resNodeDF size after combining: " << rows.size() << std::endl;
            // type3 writes by edge range only when there are edges, since Q = 0 would give {0,
            // -1}; type2 uses the edge range, type1 the vertex range.
            if (s.networkType == "type3") {
                if (Q > 0)
                    writeType3Data(file, graph, rows, s, { 0, Q - 1 });
            } else if (s.networkType == "type2") {
                writeData(file, graph, rows, runStats, s, { 0, Q - 1 });
            } else {
                writeData(file, graph, rows, runStats, s, { 0, graph->numVertices() - 1 });
            }
            checkStream(file, fileName);
        }
        const int64_t ms = msSince(t);
        postMs += ms;
        totalMs += ms;
    }

    // Stores a time only for patterns that ran or are enabled, leaving the others as they were in
    // the settings.
    for (int p = 0; p < kNumPatterns; p++)
        if (patternMs[p] != 0 || s.has(static_cast<Pattern>(p)))
            s.patternTimes[static_cast<Pattern>(p)] = patternMs[p] * 0.001;
    // Milliseconds become seconds for the report and for the caller.
    s.featureExtractionTime = totalMs * 0.001;
    s.vertexStatsTime       = statsMs * 0.001;
    s.postprocessingTime    = postMs * 0.001;

    if (!silent) {
        const double E = static_cast<double>(s.numEdgesProcessed);
        std::cout << "Total number of rows with non-zero features: " << rowTotal << std::endl;
        std::cout << "Total processing time: " << msSince(runStart) * 0.001 << " s" << std::endl;
        reportFeatureEngineeringTimes(s);
        std::cout << "**************** Transactions per second ****************" << std::endl;
        // Prints processed edges per second of one phase; a zero time prints 0 rather than
        // dividing by zero.
        auto entry = [&](const char* label, double seconds) {
            std::cout << kLine48 << std::endl;
            std::cout << label << perSecond(E, seconds) << std::endl;
        };
        if (fanDeg)
            entry("Fans/degrees average tps: ", s.patternTimes[Pattern::FanIn]);
        if (s.has(Pattern::ScatGat))
            entry("Scatter Gather average tps: ", s.patternTimes[Pattern::ScatGat]);
        if (s.has(Pattern::TempCycle))
            entry("Temporal cycle average tps: ", s.patternTimes[Pattern::TempCycle]);
        if (s.has(Pattern::LCCycle))
            entry("Length-constrained cycle average tps: ", s.patternTimes[Pattern::LCCycle]);
        if (s.has(Pattern::Biclique))
            entry("Biclique average tps: ", s.patternTimes[Pattern::Biclique]);
        if (s.has(Pattern::Clique))
            entry("Clique average tps: ", s.patternTimes[Pattern::Clique]);
        if (s.vertexStats)
            entry("Shallow feature computation average tps: ", s.vertexStatsTime);
        entry("Postprocessing average tps: ", s.postprocessingTime);
        entry("Overall average tps: ", s.featureExtractionTime);
        std::cout << kLine48 << std::endl;
    }
    // Closing flushes buffered rows, so a write error may only show up here.
    if (file.is_open()) {
        file.close();
        if (file.fail())
            throw std::runtime_error("Could not write the feature file " + fileName + ".");
    }
}

void computeFeaturesDynamicAPI(std::vector<std::vector<double>> rows, std::string configPath, std::string graphPath,
                               int batchSize, bool silent, std::string outputPath,
                               std::unordered_map<int64_t, int32_t> labels)
{
    // All rows must share the first row's width, which must hold edge id, source, target and
    // timestamp.
    if (rows.empty())
        throw std::invalid_argument("The dynamic driver needs at least one edge row.");
    const uint64_t I = rows.front().size();
    if (I < 4)
        throw std::invalid_argument("Edge rows need at least 4 values (edge id, source, target, timestamp).");
    for (size_t r = 0; r < rows.size(); r++)
        if (rows[r].size() != I)
            throw std::invalid_argument("Edge row " + std::to_string(r) + " has " + std::to_string(rows[r].size())
                                        + " values; every row needs " + std::to_string(I) + ".");
    if (batchSize < 1)
        throw std::invalid_argument("The batch size must be at least 1.");

    std::ofstream file;
    if (!outputPath.empty()) {
        if (!silent)
            std::cout << "output file location: " << outputPath << std::endl;
        std::vector<std::string> rawNames;
        // Columns after the first four are named RawFeat4, RawFeat5 and so on.
        for (uint64_t k = 4; k < I; k++)
            rawNames.push_back("RawFeat" + std::to_string(k));
        // A separate settings object, parsed from the same file, only shapes the header; it is
        // forced to type2 with vertex statistics on.
        runSettings header;
        parseConfigFile(configPath, header);
        header.networkType = "type2";
        header.vertexStats = true;
        file.open(outputPath, std::ios::trunc);
        if (!file.is_open())
            throw std::runtime_error("Could not open the feature file " + outputPath + " for writing.");
        writeHeader(file, header, rawNames, !labels.empty());
        checkStream(file, outputPath);
    }

    // The preprocessor reads the configuration itself, independent of the header settings.
    GraphFeatures::GraphFeaturePreprocessor pre;
    pre.loadConfigFile(configPath);
    if (!graphPath.empty()) {
        uint64_t                  cols    = 0;
        // The initial graph comes back as one flat row-major array, so its row count is size /
        // cols.
        const std::vector<double> initial = readInitialGraphFile(graphPath, cols);
        if (!initial.empty())
            pre.loadGraph(initial.data(), initial.size() / cols, cols);
    }

    const uint64_t      n = rows.size();
    const uint64_t      b = static_cast<uint64_t>(batchSize);
    // Output width = input width plus the preprocessor's engineered features.
    const uint64_t      O = I + pre.getNumEngineeredFeatures();
    // Buffers hold at most one batch and are reused; with n = 250 and b = 100 the batches are 100,
    // 100 and 50 rows.
    std::vector<double> in(std::min(b, n) * I), out(std::min(b, n) * O);
    const auto          start   = sysclock::now();
    uint64_t            batches = 0;
    // Twenty significant digits keep the double features from being rounded in the text.
    file.precision(20);
    for (uint64_t s = 0; s < n; s += b) {
        const uint64_t cnt = std::min(b, n - s);
        for (uint64_t r = 0; r < cnt; r++)
            std::copy(rows[s + r].begin(), rows[s + r].end(), in.begin() + static_cast<std::ptrdiff_t>(r * I));
        pre.enrichFeatureVectors(cnt, in.data(), I, out.data(), O);
        if (file.is_open()) {
            for (uint64_t r = 0; r < cnt; r++) {
                const double* o = out.data() + r * O;
                for (uint64_t c = 0; c < O; c++) {
                    if (c > 0)
                        file << ",";
                    // The first four columns (edge id, source, target, timestamp) are printed as
                    // integers.
                    if (c < 4)
                        file << static_cast<int64_t>(o[c]);
                    else
                        file << o[c];
                }
                if (!labels.empty()) {
                    // Labels are looked up by the edge id in column 0; edges without a label get
                    // 0.
                    auto it = labels.find(static_cast<int64_t>(o[0]));
                    file << "," << (it == labels.end() ? 0 : it->second);
                }
                file << "\n";
                file.flush();
            }
            checkStream(file, outputPath);
        }
        batches++;
        // Progress is printed once every 10000 batches.
        if (!silent && batches % 10000 == 0) {
            const int64_t ms = msSince(start);
            std::cout << kLine46 << std::endl;
            std::cout << "Processed transactions: " << s + b << std::endl;
            // Average milliseconds per batch since the start.
            std::cout << "Feature engineering latency: " << (batches ? static_cast<double>(ms) / batches : 0.0) << " ms"
                      << std::endl;
            std::cout << "Throughput: " << perSecond(static_cast<double>(batches * b) * 1000, static_cast<double>(ms))
                      << " trans/s" << std::endl;
        }
    }
    if (!silent) {
        const double sec = msSince(start) * 0.001;
        std::cout << "Total processing time: " << sec << " s" << std::endl;
        std::cout << "Overall average tps: " << perSecond(static_cast<double>(n), sec) << std::endl;
    }
    // Closing flushes the stream; a failure then still raises an error.
    if (file.is_open()) {
        file.close();
        if (file.fail())
            throw std::runtime_error("Could not write the feature file " + outputPath + ".");
    }
}
