#include "VertexStatistics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

#include "OMP.h"

namespace {

// Maps +-infinity to the largest finite magnitudes and NaN to 0.
double clampMoment(double v)
{
    if (std::isnan(v))
        return 0;
    return std::max(-DBL_MAX, std::min(DBL_MAX, v));
}

// Population variance, skewness and kurtosis of n values from their mean and
// central moment sums. Equal values, up to the precision of their mean (a
// variance below (1024 eps mean)^2), read as flat: all three 0.
struct CentralStatistics {
    double var = 0, skew = 0, kurtosis = 0;

    CentralStatistics(double n, double mean, double m2, double m3, double m4)
    {
        m2                 = clampMoment(m2);
        m3                 = clampMoment(m3);
        m4                 = clampMoment(m4);
        const double floor = 1024 * DBL_EPSILON * mean;
        if (m2 <= 0 || m2 <= n * floor * floor)
            return;
        var      = m2 / n;
        skew     = clampMoment(std::sqrt(n) * m3 / (m2 * std::sqrt(m2)));
        kurtosis = clampMoment(n * m4 / (m2 * m2));
    }
};

// Moves the central sums s2, s3, s4 of n values, taken about a mean that is c
// below the exact one (c: their first central sum over n), to the exact mean.
void shiftCentralSums(double c, double n, double& s2, double& s3, double& s4)
{
    s4 = s4 - 4 * c * s3 + 6 * c * c * s2 - 3 * n * c * c * c * c;
    s3 = s3 - 3 * c * s2 + 2 * n * c * c * c;
    s2 = s2 - n * c * c;
}

struct Layout {
    size_t A, B, C, H;
    const runSettings* s;

    explicit Layout(const runSettings& st)
        : A(st.vertexStatsFanDeg.size())
        , B(st.vertexStatsColumnStats.size())
        , C(st.vertexStatsCols.size())
        , H(A + C * B)
        , s(&st)
    {
    }

    bool has(StatFeatures f) const
    {
        const int v = static_cast<int>(f);
        return isFanDegFeature(f) ? s->fanDegPositions[static_cast<size_t>(v)] != -1
                                  : s->columnStatPositions[static_cast<size_t>(v - kFirstColumnStat)] != -1;
    }
    size_t fanDegAt(size_t base, StatFeatures f) const
    {
        return base + static_cast<size_t>(s->fanDegPositions[static_cast<size_t>(f)]);
    }
    size_t columnAt(size_t base, size_t c, StatFeatures f) const
    {
        return base + A + c * B
               + static_cast<size_t>(s->columnStatPositions[static_cast<size_t>(f) - kFirstColumnStat]);
    }
    void set(std::vector<double>& row, size_t base, size_t c, StatFeatures f, double v) const
    {
        if (has(f))
            row[columnAt(base, c, f)] = v;
    }
    bool anyOrder() const { return has(StatFeatures::min) || has(StatFeatures::max) || has(StatFeatures::median); }
};

// Median of the values (reordered in place); 0 when there are none.
double medianOf(std::vector<double>& x)
{
    const size_t m = x.size();
    if (m == 0)
        return 0;
    const size_t h = m / 2;
    std::nth_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(h), x.end());
    if (m % 2 == 1)
        return x[h];
    const double below = *std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(h));
    const double mid   = (x[h] + below) * 0.5;
    // Two finite values whose sum overflows.
    return std::isinf(mid) && std::isfinite(x[h]) && std::isfinite(below) ? x[h] * 0.5 + below * 0.5 : mid;
}

// Minimum, maximum and median of values without NaN, which has no place in
// their order (NaN is left out, and every value NaN reads 0 as none does):
// the values come in the order of the adjacency, which the history decides.
void writeOrderStats(const Layout& L, std::vector<double>& row, size_t base, size_t c, std::vector<double>& x)
{
    if (L.has(StatFeatures::min))
        row[L.columnAt(base, c, StatFeatures::min)] = x.empty() ? 0.0 : *std::min_element(x.begin(), x.end());
    if (L.has(StatFeatures::max))
        row[L.columnAt(base, c, StatFeatures::max)] = x.empty() ? 0.0 : *std::max_element(x.begin(), x.end());
    if (L.has(StatFeatures::median))
        row[L.columnAt(base, c, StatFeatures::median)] = medianOf(x);
}

// Value of column k of an adjacency edge of v (neighbour u) as the
// recomputed statistics read it: columns 1 and 2 are internal indices.
double adjacencyValue(const Graph* g, int k, bool out, int v, int u, int ts, int64_t eid)
{
    switch (k) {
    case 0:
        return static_cast<double>(eid);
    case 1:
        return static_cast<double>(out ? v : u);
    case 2:
        return static_cast<double>(out ? u : v);
    case 3:
        return static_cast<double>(ts);
    default:
        break;
    }
    auto it = g->edgeIdMap.find(eid);
    if (it == g->edgeIdMap.end())
        throw std::runtime_error("Edge does not exist.");
    const Edge* e = g->getEdge(it->second);
    if (static_cast<size_t>(k - 4) >= e->rawFeatures.size())
        throw std::out_of_range("Raw feature column " + std::to_string(k) + " does not exist.");
    return e->rawFeatures[static_cast<size_t>(k - 4)];
}

const ColElemMap& adjacencyOf(const Graph* g, int v, bool out)
{
    const auto& adj = out ? g->compressedGraph.outEdges : g->compressedGraph.inEdges;
    if (v < 0 || static_cast<size_t>(v) >= adj.size())
        throw std::out_of_range("Vertex index out of bounds.");
    return adj[static_cast<size_t>(v)];
}

// Values of every configured column over the edges of v in one direction
// (without NaN when orderOnly: for minimum, maximum and median alone).
void gatherValues(const Graph* g, const runSettings& s, int v, bool out, std::pair<int, int> interval,
                  std::vector<std::vector<double>>& values, std::unordered_set<int>* neighbours, int64_t* degree,
                  bool orderOnly = false)
{
    const ColElemMap& adj = adjacencyOf(g, v, out);
    for (const auto& kv : adj) {
        const ColElem& ce = kv.second;
        for (size_t i = 0; i < ce.tstamps.size(); i++) {
            const int ts = ce.tstamps[i];
            if (interval.first != -1 && (ts < interval.first || ts > interval.second))
                continue;
            if (degree != nullptr)
                (*degree)++;
            if (neighbours != nullptr)
                neighbours->insert(ce.vertex);
            for (size_t c = 0; c < values.size(); c++) {
                const double x = adjacencyValue(g, s.vertexStatsCols[c], out, v, ce.vertex, ts, ce.eids[i]);
                if (!orderOnly || !std::isnan(x))
                    values[c].push_back(x);
            }
        }
    }
}

void incrementalRow(const Graph* g, const DynamicGraph* dg, const runSettings& s, const Layout& L, int v,
                    std::vector<double>& row)
{
    row.assign(2 * L.H, 0.0);
    std::vector<std::vector<double>> values;
    for (int dir = 0; dir < 2; dir++) {
        const bool        out  = dir == 0;
        const size_t      base = out ? 0 : L.H;
        const ColElemMap& adj  = adjacencyOf(g, v, out);
        const double      fan  = static_cast<double>(adj.size());
        const double      deg  = static_cast<double>(
            (out ? g->compressedGraph.outDegree : g->compressedGraph.inDegree)[static_cast<size_t>(v)]);
        if (L.has(StatFeatures::fan))
            row[L.fanDegAt(base, StatFeatures::fan)] = fan;
        if (L.has(StatFeatures::deg))
            row[L.fanDegAt(base, StatFeatures::deg)] = deg;
        if (L.has(StatFeatures::ratio))
            row[L.fanDegAt(base, StatFeatures::ratio)] = deg == 0 ? 0.0 : deg / fan;

        const bool tracked = dg != nullptr && dg->vertexStatsEnabled;
        for (size_t c = 0; c < L.C && tracked; c++) {
            Moments r;
            try {
                auto pos = dg->incStats.columnPosition.find(s.vertexStatsCols[c]);
                if (pos == dg->incStats.columnPosition.end())
                    throw std::invalid_argument("IncrementalVertexStatistics: Feature index does not exist.");
                if (v >= dg->incStats.numVertices())
                    throw std::out_of_range("IncrementalVertexStatistics: Vertex does not exist.");
                r = dg->incStats.summary(v, out, static_cast<size_t>(pos->second));
            } catch (const std::invalid_argument& e) {
                std::cerr << e.what() << std::endl;
                break; // this and the later columns keep 0
            } catch (const std::out_of_range& e) {
                std::cerr << e.what() << std::endl;
                continue;
            }
            if (r.n == 0)
                continue;
            // The average is the compensated sum over n, unless finite
            // values overflow the sum and not the mean.
            const double            sum  = r.sum + r.sumLo;
            const double            mean = r.mean + r.meanLo;
            const CentralStatistics st(r.n, mean, r.m2, r.m3, r.m4);
            const double avg = std::isfinite(sum) || !std::isfinite(mean) ? sum / r.n : mean;
            L.set(row, base, c, StatFeatures::avg, clampMoment(avg));
            L.set(row, base, c, StatFeatures::sum, clampMoment(sum));
            L.set(row, base, c, StatFeatures::var, st.var);
            L.set(row, base, c, StatFeatures::skew, st.skew);
            L.set(row, base, c, StatFeatures::kurtosis, st.kurtosis);
        }

        if (L.anyOrder()) {
            values.assign(L.C, std::vector<double>());
            gatherValues(g, s, v, out, { -1, -1 }, values, nullptr, nullptr, true);
            for (size_t c = 0; c < L.C; c++)
                writeOrderStats(L, row, base, c, values[c]);
        }
    }
}

void recomputedRow(const Graph* g, const runSettings& s, const Layout& L, int v, std::pair<int, int> interval,
                   std::vector<double>& row)
{
    row.assign(2 * L.H, 0.0);
    std::vector<std::vector<double>> values;
    std::unordered_set<int>          neighbours;
    const bool moments = L.has(StatFeatures::var) || L.has(StatFeatures::skew) || L.has(StatFeatures::kurtosis);
    for (int dir = 0; dir < 2; dir++) {
        const bool   out  = dir == 0;
        const size_t base = out ? 0 : L.H;
        // Column values are gathered only when a column statistic is selected.
        values.assign(L.B > 0 ? L.C : 0, std::vector<double>());
        neighbours.clear();
        int64_t degree = 0;
        gatherValues(g, s, v, out, interval, values, &neighbours, &degree);
        const double fan = static_cast<double>(neighbours.size());
        const double deg = static_cast<double>(degree);
        if (L.has(StatFeatures::fan))
            row[L.fanDegAt(base, StatFeatures::fan)] = fan;
        if (L.has(StatFeatures::deg))
            row[L.fanDegAt(base, StatFeatures::deg)] = deg;
        if (L.has(StatFeatures::ratio))
            row[L.fanDegAt(base, StatFeatures::ratio)] = deg == 0 ? 0.0 : deg / fan;

        for (size_t c = 0; c < values.size(); c++) {
            std::vector<double>& x = values[c];
            const double         m = static_cast<double>(x.size());
            if (!x.empty()) {
                double total = 0;
                for (double xi : x)
                    total += xi;
                const double mean = total / m;
                L.set(row, base, c, StatFeatures::sum, clampMoment(total));
                L.set(row, base, c, StatFeatures::avg, mean);
                if (moments) {
                    double m1 = 0, m2 = 0, m3 = 0, m4 = 0;
                    for (double xi : x) {
                        const double d = xi - mean, d2 = d * d;
                        m1 += d;
                        m2 += d2;
                        m3 += d2 * d;
                        m4 += d2 * d2;
                    }
                    // The rounding of the mean moves the third and fourth
                    // moments to first order; where that is beyond about
                    // 1e-12 of the spread (a spread far below the mean), the
                    // sums are moved back by it.
                    const double shift = m1 / m;
                    if (std::fabs(shift) > 0x1p-40 * std::sqrt(m2 / m))
                        shiftCentralSums(shift, m, m2, m3, m4);
                    const CentralStatistics st(m, mean, m2, m3, m4);
                    L.set(row, base, c, StatFeatures::var, st.var);
                    L.set(row, base, c, StatFeatures::skew, st.skew);
                    L.set(row, base, c, StatFeatures::kurtosis, st.kurtosis);
                }
            }
            x.erase(std::remove_if(x.begin(), x.end(), [](double xi) { return std::isnan(xi); }), x.end());
            writeOrderStats(L, row, base, c, x);
        }
    }
}

template <typename RowFn> void forEachRequested(Graph* graph, VertexStatRows& out, std::vector<int>& vertices, RowFn fn)
{
    const int64_t n = vertices.empty() ? graph->numVertices() : static_cast<int64_t>(vertices.size());
    out.clear();
    out.resize(static_cast<size_t>(n));
    OMP::parallel_for_sched_dynamic(int64_t(0), n, int64_t(1), [&](int64_t i) {
        const int v = vertices.empty() ? static_cast<int>(i) : vertices[static_cast<size_t>(i)];
        std::vector<double> row;
        fn(v, row);
        out[static_cast<size_t>(i)] = std::make_pair(v, std::move(row));
    });
}

} // namespace

size_t vertexStatRowLength(const runSettings& s) { return 2 * Layout(s).H; }

void computeIncrementalStatisticsFeatures(Graph* graph, VertexStatRows& out, runSettings& settings,
                                          std::vector<int> vertices)
{
    const Layout        L(settings);
    const DynamicGraph* dg = dynamic_cast<const DynamicGraph*>(graph);
    forEachRequested(graph, out, vertices,
                     [&](int v, std::vector<double>& row) { incrementalRow(graph, dg, settings, L, v, row); });
}

void computeVertexStatisticsFeatures(Graph* graph, VertexStatRows& out, runSettings& settings,
                                     std::vector<int> vertices, std::pair<int, int> interval)
{
    const Layout L(settings);
    forEachRequested(graph, out, vertices,
                     [&](int v, std::vector<double>& row) { recomputedRow(graph, settings, L, v, interval, row); });
}
