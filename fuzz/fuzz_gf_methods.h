// Shared by the fuzzers of the graph preprocessor's array methods: the
// input's bytes pick a configuration (set as gf_set_params sets it), a
// history of calls and the array of the call under test, of every shape (0
// to 8 columns, 0 to 39 rows) and over values a method must judge (NaN,
// infinities, huge, negative, fractional ids, vertex-row headers anywhere).
// A refused call must leave the preprocessor's state as it was: held edges,
// vertex numbering, statistics, windows and settings.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "GraphFeaturePreprocessor.h"
#include "fuzz_common.h"

namespace gffuzz {

using GraphFeatures::GraphFeaturePreprocessor;

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size)
        : p_(data)
        , n_(size)
    {
    }
    uint8_t next() { return n_ > 0 ? (n_--, *p_++) : 0; }
    bool    more() const { return n_ > 0; }

private:
    const uint8_t* p_;
    size_t         n_;
};

// Values next to what the checks decide: small ids and timestamps mostly.
inline double value(Bytes& b)
{
    static const double special[] = { std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      1e300,
                                      -1e300,
                                      0x1p63,
                                      -0x1p63,
                                      0x1p31,
                                      -0x1p31 - 1,
                                      0x1p53,
                                      -1,
                                      0.5,
                                      5.5,
                                      -0.0,
                                      5e-324 };
    const uint8_t k = b.next();
    if (k < 176)
        return static_cast<double>(k % 12);
    return special[(k - 176) % (sizeof(special) / sizeof(special[0]))];
}

// A configuration from the keys gf_set_params reads, values mostly valid;
// false when refused.
inline bool configure(GraphFeaturePreprocessor& pre, Bytes& b)
{
    static const char* const ints[] = { "time_window", "max_no_edges", "num_threads", "vertex_stats", "vertex_stats_tw",
                                        "fan", "fan_tw", "degree", "degree_tw", "scatter-gather",
                                        "scatter-gather_tw", "temp-cycle", "temp-cycle_tw", "temp-cycle_len",
                                        "lc-cycle", "lc-cycle_tw", "lc-cycle_len", "fan_len" };
    static const char* const lists[] = { "vertex_stats_cols", "vertex_stats_feats", "fan_bins", "degree_bins",
                                         "scatter-gather_bins", "temp-cycle_bins", "lc-cycle_bins" };
    static const int         small[] = { 0, 1, 2, 3, 4, 5, 6, 8, 10, 20, -1, -5, 1024, 1025, 100000, 2147483647 };
    std::unordered_map<std::string, int>              ip;
    std::unordered_map<std::string, std::vector<int>> lp;
    const uint8_t                                     keys = b.next() % 12;
    if (b.next() < 192) // mostly a window, without which nothing is held
        ip["time_window"] = 1 + b.next() % 40;
    for (uint8_t k = 0; k < keys; k++) {
        const uint8_t which = b.next();
        if (which % 3 != 2) {
            ip[ints[which % (sizeof(ints) / sizeof(ints[0]))]] = small[b.next() % 16];
        } else {
            std::vector<int>& l = lp[lists[which % (sizeof(lists) / sizeof(lists[0]))]];
            l.clear();
            for (uint8_t i = 0, n = b.next() % 5; i < n; i++)
                l.push_back(small[b.next() % 16] % 12);
        }
    }
    try {
        pre.setParams(ip, lp);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// Rows in a buffer of exactly their size (a zero-size one when empty), so
// that a read past them is caught.
struct Array {
    std::unique_ptr<double[]> buf;
    uint64_t                  rows = 0, cols = 0;

    Array() = default;
    Array(const std::vector<double>& v, uint64_t r, uint64_t c)
        : buf(new double[v.size()])
        , rows(r)
        , cols(c)
    {
        std::copy(v.begin(), v.end(), buf.get());
    }
    const double* data() const { return buf.get(); }
    double*       data() { return buf.get(); }
    size_t        size() const { return rows * cols; }
};

// An array of 0 to 8 columns and 0 to 39 rows; now and then NaN ids from a
// row on with a header [NaN, count, NaN...] (the vertex rows of an export).
inline Array array(Bytes& b)
{
    const uint64_t      cols = b.next() % 9, rows = b.next() % 40;
    std::vector<double> v(rows * cols);
    for (double& x : v)
        x = value(b);
    const uint8_t header = b.next();
    if (rows > 1 && cols >= 2 && header < 96) {
        const uint64_t k = header % rows;
        for (uint64_t r = k; r < rows; r++)
            v[r * cols] = std::numeric_limits<double>::quiet_NaN();
        v[k * cols + 1] = static_cast<double>(1 + b.next() % (3 * (rows - k)));
        for (uint64_t c = 2; c < cols; c++)
            v[k * cols + c] = std::numeric_limits<double>::quiet_NaN();
    }
    return Array(v, rows, cols);
}

// Valid rows of w columns: ids from `first`, a few vertices, times near t.
inline Array stream(Bytes& b, uint64_t w, int64_t first, int t)
{
    const uint64_t      rows = b.next() % 24;
    std::vector<double> v;
    for (uint64_t r = 0; r < rows; r++) {
        v.push_back(static_cast<double>(first + static_cast<int64_t>(r)));
        v.push_back(static_cast<double>(b.next() % 7));
        v.push_back(static_cast<double>(b.next() % 7));
        v.push_back(static_cast<double>(t + b.next() % 9));
        for (uint64_t c = 4; c < w; c++)
            v.push_back(b.next() < 32 ? std::numeric_limits<double>::quiet_NaN() : value(b));
    }
    return Array(v, rows, w);
}

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Checks that the preprocessor holds what it held when the state was taken.
class State {
public:
    explicit State(GraphFeaturePreprocessor& p)
        : pre_(p)
        , graph_(p.graph())
        , settings_(&p.settings())
    {
        take(p, edges_, vertices_, moments_, windows_);
    }

    void checkUnchanged() const
    {
        FUZZ_CHECK(pre_.graph() == graph_ && &pre_.settings() == settings_);
        std::vector<double> edges, moments;
        std::vector<int64_t> vertices, windows;
        take(pre_, edges, vertices, moments, windows);
        FUZZ_CHECK(edges.size() == edges_.size() && vertices == vertices_ && windows == windows_);
        FUZZ_CHECK(moments.size() == moments_.size());
        for (size_t i = 0; i < edges.size(); i++)
            FUZZ_CHECK(sameBits(edges[i], edges_[i]));
        for (size_t i = 0; i < moments.size(); i++)
            FUZZ_CHECK(sameBits(moments[i], moments_[i]));
    }

private:
    static void take(GraphFeaturePreprocessor& p, std::vector<double>& edges, std::vector<int64_t>& vertices,
                     std::vector<double>& moments, std::vector<int64_t>& windows)
    {
        const Graph*       g = p.graph();
        const auto*        d = static_cast<const DynamicGraph*>(g);
        const runSettings& s = p.settings();
        for (const Edge* e : g->edgeList) {
            edges.insert(edges.end(), { static_cast<double>(e->id), static_cast<double>(e->index),
                                        static_cast<double>(e->source->index), static_cast<double>(e->target->index),
                                        static_cast<double>(e->timestamp), e->statsCounted ? 1.0 : 0.0 });
            edges.insert(edges.end(), e->rawFeatures.begin(), e->rawFeatures.end());
        }
        for (const Node& n : g->vertexList)
            vertices.push_back(n.id);
        for (int32_t v = 0; v < d->incStats.numVertices(); v++)
            for (bool out : { true, false })
                for (size_t c = 0; c < d->incStats.columns.size(); c++) {
                    const Moments m = d->incStats.summary(v, out, c);
                    moments.insert(moments.end(), { m.n, m.sum, m.sumLo, m.mean, m.meanLo, m.m2, m.m3, m.m4 });
                }
        windows = { g->latestTimestamp, g->edgeCounter, g->outOfOrderCount, d->statsCursor, d->timeWindow,
                    d->maxNoEdges, d->vertexStatsWindow, s.timeWindow, s.maxNoEdges, s.numThreads,
                    s.vertexStats ? 1 : 0, static_cast<int64_t>(s.patterns.size()),
                    static_cast<int64_t>(p.getNumEngineeredFeatures()) };
        windows.insert(windows.end(), s.vertexStatsCols.begin(), s.vertexStatsCols.end());
    }

    GraphFeaturePreprocessor& pre_;
    const Graph*              graph_;
    const runSettings*        settings_;
    std::vector<double>       edges_, moments_;
    std::vector<int64_t>      vertices_, windows_;
};

// The export of a preprocessor (its dimensions as it reports them).
inline Array exported(GraphFeaturePreprocessor& p)
{
    const auto d = p.getOutputArrayDimensions();
    Array      a(std::vector<double>(d.first * d.second), d.first, d.second);
    p.exportGraph(a.data(), a.rows, a.cols);
    return a;
}

// Whether two arrays hold the same values (NaN matching NaN), the statistics
// to the last bits that a merge in another order may move.
inline bool close(const Array& a, const Array& b)
{
    if (a.rows != b.rows || a.cols != b.cols)
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        const double x = a.data()[i], y = b.data()[i];
        if (std::isnan(x) || std::isnan(y) ? !(std::isnan(x) && std::isnan(y))
                                           : !(x == y || std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y))))
            return false;
    }
    return true;
}

// A preprocessor of p's settings that imported `held`.
inline std::unique_ptr<GraphFeaturePreprocessor> importedCopy(const GraphFeaturePreprocessor& p, const Array& held)
{
    auto copy        = std::make_unique<GraphFeaturePreprocessor>();
    copy->settings() = p.settings();
    copy->importGraph(held.data(), held.rows, held.cols);
    return copy;
}

// The rows of a transform of `a`, or its refusal's text.
inline std::string transformed(GraphFeaturePreprocessor& p, const Array& a, Array& out)
{
    const uint64_t cols = a.cols + p.getNumEngineeredFeatures();
    out                 = Array(std::vector<double>(a.rows * cols), a.rows, cols);
    try {
        p.enrichFeatureVectors(a.rows, a.data(), a.cols, out.data(), out.cols);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

// Whether an import drops edges that p still holds: after a re-sort, edges
// older than the window may stay at the front until the next call ends.
inline bool holdsExpiredEdges(const GraphFeaturePreprocessor& p)
{
    const Graph* g = p.graph();
    return !g->edgeList.empty()
           && static_cast<int64_t>(g->edgeList.front()->timestamp)
                  < static_cast<int64_t>(g->latestTimestamp) - static_cast<const DynamicGraph*>(g)->timeWindow;
}

// A configuration and a history of calls, each of which may be refused.
inline std::unique_ptr<GraphFeaturePreprocessor> handle(Bytes& b)
{
    auto pre = std::make_unique<GraphFeaturePreprocessor>();
    configure(*pre, b);
    pre->settings().numThreads = 1 + b.next() % 2;
    const uint64_t w = 4 + b.next() % 3;
    for (int call = 0, calls = b.next() % 5; call < calls; call++) {
        const Array a = stream(b, w, 100 * call, 10 * call);
        try {
            if (b.next() % 2 == 0) {
                pre->updateGraph(a.data(), a.rows, a.cols);
            } else {
                std::vector<double> out(a.rows * (a.cols + pre->getNumEngineeredFeatures()));
                pre->enrichFeatureVectors(a.rows, a.data(), a.cols, out.data(),
                                          a.cols + pre->getNumEngineeredFeatures());
            }
        } catch (const std::exception&) {
        }
    }
    return pre;
}

// The store's maps, indices and late-edge count agree with its lists.
inline void checkHeld(const GraphFeaturePreprocessor& p)
{
    const Graph* g = p.graph();
    FUZZ_CHECK(g->edgeIdMap.size() == g->edgeList.size() && g->vertexIdMap.size() == g->vertexList.size());
    for (size_t i = 0; i < g->edgeList.size(); i++) {
        const Edge* e = g->edgeList[i];
        FUZZ_CHECK(e->index == g->edgeList.front()->index + static_cast<int64_t>(i));
        FUZZ_CHECK(g->edgeIdMap.at(e->id) == e->index && g->vertexIdMap.at(e->source->id) == e->source->index);
    }
    FUZZ_CHECK(g->outOfOrderCount == g->getNoOutOfOrderEdges());
}

// The export of p, imported into a preprocessor of its settings, holds the
// same edges and gives the next call's rows as p does.
inline void checkContinuation(GraphFeaturePreprocessor& p, Bytes& b)
{
    if (holdsExpiredEdges(p))
        return; // an import drops them at once
    const Array held = exported(p);
    auto        copy = importedCopy(p, held);
    FUZZ_CHECK(close(exported(*copy), held));
    const uint64_t w    = held.cols > 0 ? held.cols : 4 + b.next() % 3;
    const Array    next = stream(b, w, 1000000, p.graph()->latestTimestamp - 3);
    Array          a, c;
    const std::string ra = transformed(p, next, a), rc = transformed(*copy, next, c);
    FUZZ_CHECK(ra == rc);
    // The moments of finite values whose squares overflow read DBL_MAX / n
    // or 0 by the order their summaries merge in: not compared.
    auto huge = [](const Array& x) {
        for (uint64_t r = 0; r < x.rows; r++)
            for (uint64_t k = 4; k < x.cols; k++)
                if (std::fabs(x.data()[r * x.cols + k]) > 1e150 && std::isfinite(x.data()[r * x.cols + k]))
                    return true;
        return false;
    };
    FUZZ_CHECK(huge(held) || huge(next) || close(a, c));
}

// Runs `call` (the method under test, on an array from the input) on a
// preprocessor with a history: refused, the call leaves the state as it
// was; taken, the store is consistent and its export continues as it does.
template <typename Call> int drive(const uint8_t* data, size_t size, Call call)
{
    Bytes b(data, size);
    auto  pre = handle(b);
    if (b.next() < 64) {
        // Another configuration: a refused one leaves the state as it was.
        const State before(*pre);
        if (!configure(*pre, b))
            before.checkUnchanged();
    }
    pre->settings().numThreads = 1 + b.next() % 2;
    const State before(*pre);
    try {
        call(*pre, b);
    } catch (const std::exception&) {
        before.checkUnchanged();
        return 0;
    }
    checkHeld(*pre);
    checkContinuation(*pre, b);
    return 0;
}

} // namespace gffuzz
