/*
 * Implements the preprocessor's operations. Those that replace the configuration or store build
 * the replacement aside and swap it in through install, which rebuilds the cycle finder over the
 * new store; updateGraph and enrichFeatureVectors check their rows and then add them in place.
 * Those batches enter in admissionOrder. Enrichment then runs the pattern counters and vertex
 * statistics over the admitted edge ids, and lays the results after each copied input row:
 * patterns in enum order, then source and target statistics. exportGraph and importGraph share one
 * layout: edge rows, then optionally a NaN-led header and rows of vertex ids that fix the
 * numbering, counted by vertexIdRows.
 */
#include "GraphFeaturePreprocessor.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "PatternCounters.h"
#include "VertexStatistics.h"

namespace GraphFeatures {

namespace {

// Every store placed in graph_ comes from newStore, through the constructor or install, so the
// downcast holds for each shown assignment.
DynamicGraph* dynamicOf(Graph* g) { return static_cast<DynamicGraph*>(g); }

// A null array is accepted only when there are no rows to read from it.
void requireRows(const void* p, uint64_t numRows)
{
    if (p == nullptr && numRows > 0)
        throw std::invalid_argument("Invalid array dimensions.");
}

// The first row of every id (firstRowsOfIds) by timestamp, ties in row order.
std::vector<uint64_t> admissionOrder(const double* rows, uint64_t numRows, uint64_t numCols)
{
    // When firstRowsOfIds yields no rows, every row index is taken in array order instead.
    std::vector<uint64_t> order = firstRowsOfIds(rows, numRows, numCols);
    if (order.empty()) {
        order.resize(numRows);
        for (uint64_t i = 0; i < numRows; i++)
            order[i] = i;
    }
    // Timestamps in column 3 are compared as int32, and stable_sort keeps rows with equal
    // timestamps in array order. Example: timestamps 5, 3, 5 in rows 0, 1, 2 give the order 1, 0,
    // 2.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return static_cast<int32_t>(rows[a * numCols + 3]) < static_cast<int32_t>(rows[b * numCols + 3]);
    });
    return order;
}

// The vertex rows that end an export when an import of its edges alone would
// number the vertices otherwise: a header [NaN, V, NaN, ...], then the V
// vertex ids in the graph's numbering order, numCols - 1 to a row after a
// NaN, the last row padded with NaN. numCols is at least 4.
uint64_t vertexIdRows(uint64_t vertices, uint64_t numCols) { return (vertices + numCols - 2) / (numCols - 1); }

// Whether the configuration reads the vertex numbers: the same-second rule
// of length-constrained cycles, and minimum, maximum and median of the
// vertex columns (every statistic of them when recomputed).
bool readsVertexNumbers(const runSettings& s)
{
    // Length-constrained cycles need the numbering whatever the statistics settings are.
    if (s.has(Pattern::LCCycle))
        return true;
    // Columns 1 and 2 hold the source and target ids; without statistics on either of them, no
    // statistic sees a vertex number.
    if (!s.vertexStats
        || std::none_of(s.vertexStatsCols.begin(), s.vertexStatsCols.end(), [](int c) { return c == 1 || c == 2; }))
        return false;
    // Recomputed statistics read the vertex columns whenever any statistic is configured;
    // incremental ones only for min, max or median.
    if (s.nonIncVertStatComputation)
        return !s.vertexStatsColumnStats.empty();
    for (StatFeatures f : { StatFeatures::min, StatFeatures::max, StatFeatures::median })
        if (s.vertexStatsColumnStats.count(f) != 0)
            return true;
    return false;
}

// V when row `first`, whose id is NaN, is such a header, else 0.
uint64_t vertexHeader(const double* rows, uint64_t first, uint64_t numRows, uint64_t numCols)
{
    const double* h = rows + first * numCols;
    // The count must be a whole number from 1 to below 2^53, where every integer is exact as a
    // double; a NaN count fails the range test and is no header.
    if (!(h[1] >= 1 && h[1] < 0x1p53) || h[1] != std::floor(h[1]))
        return 0;
    for (uint64_t c = 2; c < numCols; c++)
        if (!std::isnan(h[c]))
            return 0;
    const uint64_t v = static_cast<uint64_t>(h[1]);
    // A header at row 0 means no edge rows precede it, which an export never writes.
    if (first == 0)
        throw std::invalid_argument("Vertex rows from row 0: they end an export, after its edge rows, and the array "
                                    "has no edge row (a graph without edges exports as a 0 x 0 array).");
    // The rows after the header must be exactly ceil(V / (numCols - 1)). Example: V = 5 with
    // numCols = 4 needs 2 rows, so a header at row 7 requires numRows = 10.
    if (numRows - first - 1 != vertexIdRows(v, numCols))
        throw std::invalid_argument("Vertex rows from row " + std::to_string(first) + ": the header counts "
                                    + std::to_string(v) + " vertices, which take " + std::to_string(vertexIdRows(v, numCols))
                                    + " rows after it, and the array has " + std::to_string(numRows - first - 1)
                                    + " (the vertex rows end an export).");
    return v;
}

std::string numberText(double v)
{
    char buf[32];
    // %.17g prints enough digits that the reported value reads back as the same double.
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// The V ids of the vertex rows after the header at row `first`, checked.
std::vector<int64_t> vertexRowIds(const double* rows, uint64_t first, uint64_t vertices, uint64_t numCols)
{
    std::vector<int64_t> ids;
    ids.reserve(vertices);
    const uint64_t per = numCols - 1;
    auto           at  = [&](uint64_t r, uint64_t c) {
        return "Vertex row " + std::to_string(r) + ", column " + std::to_string(c) + ": ";
    };
    // k walks every id slot of the vertex rows, padding included; slot k sits at row first + 1 + k
    // / per, column 1 + k % per. Example: per = 3 puts k = 4 in the second vertex row, column 2.
    for (uint64_t k = 0; k < vertexIdRows(vertices, numCols) * per; k++) {
        const uint64_t r = first + 1 + k / per, c = 1 + k % per;
        const double   v = rows[r * numCols + c];
        // The NaN first column is checked once per row, on the row's first slot.
        if (c == 1 && !std::isnan(rows[r * numCols]))
            throw std::invalid_argument("Vertex row " + std::to_string(r) + ": the first column must be NaN.");
        // Slots past the V counted ids are padding and must stay NaN.
        if (k >= vertices) {
            if (!std::isnan(v))
                throw std::invalid_argument(at(r, c) + "the header counts " + std::to_string(vertices)
                                            + " vertices; the rest of the last row must be NaN.");
            continue;
        }
        // An export writes whole numbers: anything else is not one.
        if (!(v >= -0x1p63 && v < 0x1p63) || v != std::trunc(v))
            throw std::invalid_argument(at(r, c) + "a vertex id must be a whole number within the 64-bit integer "
                                                   "range; got "
                                        + numberText(v) + ".");
        // The range and whole-number checks make this conversion to int64_t exact.
        ids.push_back(static_cast<int64_t>(v));
    }
    // Duplicates are sought on a sorted copy so that ids is returned in vertex-row order.
    std::vector<int64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
        // The first two occurrences, in row order, are located in ids so the message names both
        // places.
        const uint64_t a = static_cast<uint64_t>(std::find(ids.begin(), ids.end(), *twice) - ids.begin());
        const uint64_t b = static_cast<uint64_t>(std::find(ids.begin() + static_cast<std::ptrdiff_t>(a) + 1, ids.end(),
                                                           *twice) - ids.begin());
        auto place = [&](uint64_t k) {
            return "row " + std::to_string(first + 1 + k / per) + ", column " + std::to_string(1 + k % per);
        };
        throw std::invalid_argument("Vertex id " + std::to_string(*twice) + " is listed twice in the vertex rows (" + place(a)
                                    + " and " + place(b) + ").");
    }
    return ids;
}

} // namespace

GraphFeaturePreprocessor::GraphFeaturePreprocessor()
    : settings_(new runSettings())
{
    // Until a configuration arrives the store has the record's windows: a
    // window of -1 expires every edge at the end of each call.
    graph_       = newStore(*settings_);
    // The finder is built over both the store and the settings record, so both must exist first.
    cycleFinder_ = std::make_unique<DynamicCycleFinder>(graph_.get(), *settings_);
}

GraphFeaturePreprocessor::~GraphFeaturePreprocessor()
{
    // The finder was built over the store and the record, so it is released before them.
    cycleFinder_.reset();
    graph_.reset();
    settings_.reset();
}

std::unique_ptr<DynamicGraph> GraphFeaturePreprocessor::newStore(const runSettings& s) const
{
    // Windows are set on the store and its compressedGraph alike; statistics columns are set only
    // when vertex statistics are on.
    auto g                           = std::make_unique<DynamicGraph>();
    g->timeWindow                    = s.timeWindow;
    g->maxNoEdges                    = s.maxNoEdges;
    g->compressedGraph.timeWindow    = s.timeWindow;
    g->compressedGraph.maxNoEdges    = s.maxNoEdges;
    g->vertexStatsWindow             = s.vertexStatsTimeWindow;
    if (s.vertexStats) {
        g->incStats.setColumns(s.vertexStatsCols);
        g->vertexStatsEnabled = true;
    }
    return g;
}

void GraphFeaturePreprocessor::install(std::unique_ptr<runSettings> s, std::unique_ptr<DynamicGraph> g)
{
    // The finder reads the store in place: it goes before the store does.
    cycleFinder_.reset();
    graph_.reset();
    // The old finder is already gone when the record it was built on is replaced.
    settings_    = std::move(s);
    graph_       = std::move(g);
    cycleFinder_ = std::make_unique<DynamicCycleFinder>(graph_.get(), *settings_);
}

void GraphFeaturePreprocessor::install(std::unique_ptr<DynamicGraph> g)
{
    // Only the store changes; the finder is still rebuilt because it points at the store.
    cycleFinder_.reset();
    graph_       = std::move(g);
    cycleFinder_ = std::make_unique<DynamicCycleFinder>(graph_.get(), *settings_);
}

int GraphFeaturePreprocessor::setParams(std::unordered_map<std::string, int> intParams,
                                        std::unordered_map<std::string, std::vector<int>> listParams)
{
    // The new record is built aside from a copy of the current one, so a throw from
    // loadConfigParams leaves settings_, the store and columnsKey_ as they were.
    auto s = std::make_unique<runSettings>(*settings_);
    s->reset();
    loadConfigParams(*s, std::move(intParams), std::move(listParams));
    omp_set_num_threads(s->numThreads);
    // A fresh store drops the held edges; its windows and statistics columns follow the new
    // record.
    auto g = newStore(*s);
    install(std::move(s), std::move(g));
    // checkStatisticsColumns names the key as the dictionaries spell it.
    columnsKey_ = "vertex_stats_cols";
    return 0;
}

int GraphFeaturePreprocessor::loadConfigFile(const std::string& path)
{
    auto s = std::make_unique<runSettings>(*settings_);
    s->reset();
    // As in setParams, a refused file throws before anything is installed.
    parseConfigFile(path, *s);
    omp_set_num_threads(s->numThreads);
    auto g = newStore(*s);
    install(std::move(s), std::move(g));
    // The configuration file spells the same key differently from the dictionaries.
    columnsKey_ = "vertstat_cols";
    return 0;
}

void GraphFeaturePreprocessor::checkStatisticsColumns(uint64_t numRows, uint64_t numCols) const
{
    // The column count is known only when rows come: the key is named here.
    if (numRows == 0 || !settings_->vertexStats)
        return;
    // A negative entry converts to a large unsigned value and is refused as well.
    for (int c : settings_->vertexStatsCols)
        if (static_cast<uint64_t>(c) >= numCols)
            throw std::out_of_range("Raw feature column " + std::to_string(c) + " does not exist: \"" + columnsKey_
                                    + "\" holds " + std::to_string(c) + ", and the rows have " + std::to_string(numCols)
                                    + " columns.");
}

int GraphFeaturePreprocessor::loadGraph(const double* rows, uint64_t numRows, uint64_t numCols)
{
    // Unlike requireRows, a null array is refused here even with zero rows.
    if (rows == nullptr)
        throw std::invalid_argument("Invalid array dimensions.");
    validateEdgeRows(rows, numRows, numCols);
    checkStatisticsColumns(numRows, numCols);
    // The rows load into a fresh store that is installed only after loading and expiry succeed, so
    // a throw keeps the old store.
    auto g = newStore(*settings_);
    g->loadDynamicGraph(rows, numRows, numCols);
    g->removeOldEdges();
    install(std::move(g));
    return 0;
}

int GraphFeaturePreprocessor::importGraph(const double* rows, uint64_t numRows, uint64_t numCols)
{
    // The shape first: the vertex rows are read by the column count.
    requireRows(rows, numRows);
    requireEdgeColumns(numRows, numCols);
    // The vertex rows start at the first row whose id is NaN; a row that is
    // no header there is an edge row, refused as such by loadGraph.
    uint64_t edges = 0;
    // edges counts the leading rows whose id is not NaN.
    while (edges < numRows && !std::isnan(rows[edges * numCols]))
        edges++;
    // vertices stays 0 when every row has an id, or when the first NaN row is no header.
    const uint64_t vertices = edges < numRows ? vertexHeader(rows, edges, numRows, numCols) : 0;
    if (vertices == 0)
        return loadGraph(rows, numRows, numCols);
    // Only the leading rows are validated as edges; vertexRowIds checks the rows after them.
    validateEdgeRows(rows, edges, numCols);
    checkStatisticsColumns(edges, numCols);
    const std::vector<int64_t> ids = vertexRowIds(rows, edges, vertices, numCols);
    auto                       g   = newStore(*settings_);
    // The listed ids are preset before any edge loads.
    g->presetVertices(ids);
    // An export lists every vertex its graph has met.
    for (uint64_t r = 0; r < edges; r++)
        for (uint64_t c = 1; c <= 2; c++) {
            const int64_t id = static_cast<int64_t>(rows[r * numCols + c]);
            // An endpoint missing from the preset ids is refused before loading, with the
            // installed store untouched.
            if (g->vertexIdMap.count(id) == 0)
                throw std::invalid_argument("Edge row " + std::to_string(r) + ", column " + std::to_string(c)
                                            + ": vertex " + std::to_string(id)
                                            + " is not in the vertex rows, which list every vertex of an export.");
        }
    g->loadDynamicGraph(rows, edges, numCols);
    g->removeOldEdges();
    install(std::move(g));
    return 0;
}

int GraphFeaturePreprocessor::loadGraph(const std::string& path)
{
    auto g = newStore(*settings_);
    g->readDynamicGraph(path);
    g->removeOldEdges();
    install(std::move(g));
    return 0;
}

void GraphFeaturePreprocessor::addBatch(const double* rows, const std::vector<uint64_t>& order, uint64_t numCols)
{
    // raw is reused across rows; each edge takes the row's columns from 4 onward as its raw
    // features, in the given order.
    DynamicGraph*       g = dynamicOf(graph_.get());
    std::vector<double> raw;
    for (uint64_t r : order) {
        const double* row = rows + r * numCols;
        const EdgeRow e   = edgeRowAt(row);
        raw.assign(row + 4, row + numCols);
        g->addTempEdge(e.id, e.timestamp, e.source, e.target, raw);
    }
}

int GraphFeaturePreprocessor::updateGraph(const double* rows, uint64_t numRows, uint64_t numCols)
{
    requireRows(rows, numRows);
    if (!graph_)
        throw std::runtime_error("Graph object does not exist.");
    validateEdgeRows(rows, numRows, numCols);
    checkStatisticsColumns(numRows, numCols);
    // checkRows runs over every row before addBatch stores any of them.
    dynamicOf(graph_.get())->checkRows(rows, numRows, numCols, true);
    // Each id enters at its first row, in timestamp order.
    addBatch(rows, admissionOrder(rows, numRows, numCols), numCols);
    // The windows are applied only once the whole batch is in.
    dynamicOf(graph_.get())->removeOldEdges();
    return 0;
}

int GraphFeaturePreprocessor::enrichFeatureVectors(uint64_t numRows, const double* in, uint64_t inCols, double* out,
                                                   uint64_t outCols)
{
    runSettings& s = *settings_;
    // The record's thread count is applied on each call, covering changes made through settings().
    omp_set_num_threads(s.numThreads);
    requireRows(in, numRows);
    requireRows(out, numRows);
    if (!graph_)
        throw std::runtime_error("Graph object does not exist.");
    // outCols < inCols is tested first so that the unsigned subtraction cannot wrap.
    if (outCols < inCols || outCols - inCols != getNumEngineeredFeatures())
        throw std::invalid_argument("Not enough output features allocated.");
    // An empty batch returns after the shape checks, without validating rows or touching the
    // store.
    if (numRows == 0)
        return 0;
    DynamicGraph* g = dynamicOf(graph_.get());
    validateEdgeRows(in, numRows, inCols);
    checkStatisticsColumns(numRows, inCols);
    g->checkRows(in, numRows, inCols, true);

    // Admission: the first row of every id, in timestamp order (ties in row
    // order); a repeated id must repeat its row, so that no row is lost.
    const std::vector<uint64_t> order = admissionOrder(in, numRows, inCols);
    // batchIds holds the admitted ids, one per id, sorted ascending; every counter and combineAPI
    // work over this list.
    std::vector<int64_t>        batchIds(order.size());
    for (size_t i = 0; i < order.size(); i++)
        batchIds[i] = edgeRowAt(in + order[i] * inCols).id;
    std::sort(batchIds.begin(), batchIds.end());
    addBatch(in, order, inCols);

    // Copy every input row; note the endpoints for the statistics.
    std::set<int> vertexSet;
    for (uint64_t r = 0; r < numRows; r++) {
        const double* row = in + r * inCols;
        const EdgeRow e   = edgeRowAt(row);
        if (g->edgeIdMap.find(e.id) == g->edgeIdMap.end())
            throw std::runtime_error("No edge with the given ID = " + std::to_string(e.id) + " exists.");
        if (s.vertexStats) {
            // vertexSet collects store indices, not ids, sorted and without repeats.
            vertexSet.insert(g->vertexIdMap.at(e.source));
            vertexSet.insert(g->vertexIdMap.at(e.target));
        }
        double* o = out + r * outCols;
        // Each output row starts as its input row followed by zeros, so a bin with no count reads
        // 0.
        std::memcpy(o, row, inCols * sizeof(double));
        std::fill(o + inCols, o + outCols, 0.0);
    }
    const std::vector<int64_t>& edgeList = batchIds;
    const std::vector<int>      vertexList(vertexSet.begin(), vertexSet.end());

    PerThreadDataFrame frame(s.numThreads);
    if (s.has(Pattern::FanIn) || s.has(Pattern::FanOut) || s.has(Pattern::DegIn) || s.has(Pattern::DegOut))
        computeFanDegBatchAPI(g, frame, s, edgeList);
    if (s.has(Pattern::ScatGat))
        computeScatterGatherBatchAPI(g, frame, s, edgeList);
    if (s.has(Pattern::TempCycle))
        cycleFinder_->computeTempCyclesBatchAPI(edgeList, frame, s.numThreads);
    if (s.has(Pattern::LCCycle))
        cycleFinder_->computeLCCyclesBatchAPI(edgeList, frame, s.numThreads);

    VertexStatRows stats;
    if (s.vertexStats) {
        if (s.nonIncVertStatComputation)
            computeVertexStatisticsFeatures(g, stats, s, vertexList, { -1, -1 });
        else
            computeIncrementalStatisticsFeatures(g, stats, s, vertexList);
    }

    IdFeatureRows counts;
    // combineAPI merges the per-thread counts into one feature record per edge id of edgeList.
    frame.combineAPI(counts, edgeList);

    // These maps from edge id and from vertex index to result position let each output row find
    // its results directly; rows with a repeated id share one record.
    std::unordered_map<int64_t, size_t> countAt;
    countAt.reserve(counts.size());
    for (size_t i = 0; i < counts.size(); i++)
        countAt.emplace(counts[i].first, i);
    std::unordered_map<int, size_t> statAt;
    statAt.reserve(stats.size());
    for (size_t i = 0; i < stats.size(); i++)
        statAt.emplace(stats[i].first, i);

    // base is the first statistics column. Example: inCols = 6 with FanIn at 3 bins and DegOut at
    // 2 gives base = 11. With S = 4, the source statistics fill columns 11 to 14 and the target's
    // fill 15 to 18, so outCols = 19.
    uint64_t base = inCols;
    for (int p = 0; p < kNumPatterns; p++)
        if (s.has(static_cast<Pattern>(p)))
            base += s.binsOf(static_cast<Pattern>(p)).size();
    const size_t S = vertexStatRowLength(s);

    for (uint64_t r = 0; r < numRows; r++) {
        double*       o = out + r * outCols;
        const EdgeRow e = edgeRowAt(in + r * inCols);
        auto          c = countAt.find(e.id);
        // A row whose id has no counts keeps zeros in every pattern column.
        if (c != countAt.end()) {
            const nodeFeatures& f     = counts[c->second].second;
            uint64_t            index = inCols;
            // Patterns take their configured bin counts in enum order, the same order base and
            // getNumEngineeredFeatures count.
            for (int p = 0; p < kNumPatterns; p++) {
                const Pattern pat = static_cast<Pattern>(p);
                if (!s.has(pat))
                    continue;
                const size_t nb = s.binsOf(pat).size();
                auto         pc = f.patternCounts.find(pat);
                // A bin outside 0..nb-1 is dropped, so a count never lands in another pattern's
                // columns.
                if (pc != f.patternCounts.end())
                    for (const auto& bc : pc->second)
                        if (bc.first >= 0 && static_cast<size_t>(bc.first) < nb)
                            o[index + static_cast<uint64_t>(bc.first)] = static_cast<double>(bc.second);
                index += nb;
            }
        }
        if (s.vertexStats && S > 0) {
            // Statistics are keyed by store index, so the row's source and target ids go through
            // vertexIdMap first.
            const std::vector<double>& src = stats[statAt.at(g->vertexIdMap.at(e.source))].second;
            const std::vector<double>& dst = stats[statAt.at(g->vertexIdMap.at(e.target))].second;
            std::memcpy(o + base, src.data(), S * sizeof(double));
            std::memcpy(o + base + S, dst.data(), S * sizeof(double));
        }
    }

    // Expiry comes only after the features are written, so the batch's own edges count before any
    // window removes them.
    g->removeOldEdges();
    return 0;
}

int GraphFeaturePreprocessor::exportGraph(double* out, uint64_t numRows, uint64_t numCols)
{
    if (out == nullptr && numRows > 0)
        throw std::invalid_argument("Invalid array dimensions.");
    if (!graph_)
        throw std::runtime_error("Graph object does not exist.");
    const std::pair<uint64_t, uint64_t> d = getOutputArrayDimensions();
    // The array must have exactly the shape getOutputArrayDimensions reports, so a null array
    // passes only for a store without edges.
    if (numRows != d.first || numCols != d.second)
        throw std::invalid_argument(
            "The dimensions of the array do not match the values required for exporting the graph.");
    const uint64_t edges = static_cast<uint64_t>(graph_->edgeList.size());
    // With no edges the width passed is 0, matching the 0 x 0 array.
    graph_->exportGraph(out, edges, edges == 0 ? 0 : numCols);
    if (numRows == edges)
        return 0;
    // The vertex numbering, which an import of the edges alone would not
    // reproduce (importGraph).
    const double   nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t per = numCols - 1;
    double*        v   = out + edges * numCols;
    // Every vertex row starts as NaN; this leaves the header's other columns and the last row's
    // padding NaN, as vertexHeader and vertexRowIds require.
    std::fill(v, out + numRows * numCols, nan);
    v[1]       = static_cast<double>(graph_->vertexList.size());
    uint64_t k = 0;
    for (const Node& n : graph_->vertexList) {
        // Vertex k goes to row 1 + k / per below the header, column 1 + k % per, in vertexList
        // order. Example: per = 3 puts k = 4 two rows below the header, in column 2.
        v[(1 + k / per) * numCols + 1 + k % per] = static_cast<double>(n.id);
        k++;
    }
    return 0;
}

int GraphFeaturePreprocessor::saveGraph(const std::string& path)
{
    if (!graph_)
        throw std::runtime_error("Graph object does not exist.");
    // The flag tells the store whether the saved file must carry the vertex numbering.
    graph_->saveGraph(path, readsVertexNumbers(*settings_));
    return 0;
}

uint64_t GraphFeaturePreprocessor::getNumEngineeredFeatures()
{
    const runSettings& s = *settings_;
    uint64_t           n = 0;
    // The count is the bins of every enabled pattern, plus S statistics for each of the source and
    // target.
    for (int p = 0; p < kNumPatterns; p++)
        if (s.has(static_cast<Pattern>(p)))
            n += s.binsOf(static_cast<Pattern>(p)).size();
    if (s.vertexStats)
        n += 2 * static_cast<uint64_t>(vertexStatRowLength(s));
    return n;
}

std::pair<uint64_t, uint64_t> GraphFeaturePreprocessor::getOutputArrayDimensions()
{
    // No store or no edges gives 0 x 0, which exportGraph treats as nothing to write.
    if (!graph_ || graph_->edgeList.empty())
        return { 0, 0 };
    const uint64_t edges = static_cast<uint64_t>(graph_->edgeList.size());
    const uint64_t cols  = 4 + static_cast<uint64_t>(graph_->rawFeatureCount());
    if (!readsVertexNumbers(*settings_) || graph_->numberingFollowsEdges())
        return { edges, cols };
    // Example: 10 edges, 7 vertices and 5 columns give per = 4 and vertexIdRows = 2, so the array
    // has 10 + 1 + 2 = 13 rows.
    return { edges + 1 + vertexIdRows(static_cast<uint64_t>(graph_->vertexList.size()), cols), cols };
}

} // namespace GraphFeatures
