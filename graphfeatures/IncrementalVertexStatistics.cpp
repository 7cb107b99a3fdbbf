#include "IncrementalVertexStatistics.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Graph.h"

double edgeColumnValue(const Edge* e, int column)
{
    switch (column) {
    case 0:
        return static_cast<double>(e->id);
    case 1:
        return static_cast<double>(e->source->id);
    case 2:
        return static_cast<double>(e->target->id);
    case 3:
        return static_cast<double>(e->timestamp);
    default:
        break;
    }
    const size_t k = static_cast<size_t>(column) - 4;
    if (column < 4 || k >= e->rawFeatures.size())
        throw std::out_of_range("Raw feature column " + std::to_string(column) + " does not exist.");
    return e->rawFeatures[k];
}

void IncrementalVertexStatistics::setColumns(const std::vector<int>& cols)
{
    if (cols == columns)
        return;
    columns = cols;
    columnPosition.clear();
    for (size_t i = 0; i < columns.size(); i++)
        columnPosition[columns[i]] = static_cast<int>(i);
    for (auto& r : outStats)
        r.assign(columns.size(), VertexStat());
    for (auto& r : inStats)
        r.assign(columns.size(), VertexStat());
}

void IncrementalVertexStatistics::checkColumns(const Edge* e) const
{
    for (int c : columns)
        (void)edgeColumnValue(e, c);
}

namespace {

// What one update of m2 may add to its rounding: t = a * b + m2O rounds by
// about eps (|m2O| + |t|), and the update reads the mean, whose rounding
// (about eps |mean|) enters through the deviation d.
double withM2UpdateRounding(double rounding, double m2O, double t, double d, double mean)
{
    const double magnitude = std::fabs(m2O) + std::fabs(t) + d * d + std::fabs(d) * std::fabs(mean);
    return clampMoment(rounding + kM2RoundingPerUpdate * magnitude);
}

} // namespace

void IncrementalVertexStatistics::addValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3, bool m4)
{
    const double n     = static_cast<double>(r.count + 1);
    const double meanO = r.mean, m2O = r.m2, m3O = r.m3;
    r.count += 1;
    if (sum)
        r.sum = clampMoment(r.sum + x);
    const double d = x - meanO;
    if (mean)
        r.mean = clampMoment(meanO + d / n);
    if (m2) {
        const double t = clampMoment((x - r.mean) * d + m2O);
        r.m2           = std::fabs(t) <= kMomentCancellation * std::fabs(m2O) ? 0.0 : t;
        // The first value sets m2 to 0 exactly.
        if (r.count > 1)
            r.m2Rounding = withM2UpdateRounding(r.m2Rounding, m2O, t, d, r.mean);
    }
    if (m3)
        r.m3 = clampMoment(m3O + ((n - 1) * (n - 2) * d * d / n - 3 * m2O) * d / n);
    if (m4)
        r.m4 = clampMoment(r.m4 + (((n * n - 3 * n + 3) * (n - 1) * d * d / n + 6 * m2O) * d / n - 4 * m3O) * d / n);
}

void IncrementalVertexStatistics::removeValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3,
                                              bool m4)
{
    const double N     = static_cast<double>(r.count);
    const double n     = N - 1;
    const double meanO = r.mean, m2O = r.m2;
    r.count -= 1;
    if (sum)
        r.sum = clampMoment(r.sum - x);
    if (mean)
        r.mean = r.count == 0 ? 0.0 : clampMoment((meanO - x) / n + meanO);
    const double d = x - r.mean;
    if (m2) {
        const double t = r.count == 0 ? 0.0 : clampMoment((meanO - x) * d + m2O);
        r.m2           = std::fabs(t) <= kMomentCancellation * std::fabs(m2O) ? 0.0 : t;
        r.m2Rounding = withM2UpdateRounding(r.m2Rounding, m2O, t, meanO - x, r.mean);
    }
    const double m2N = r.m2;
    if (m3)
        r.m3 = r.count == 0 ? 0.0 : clampMoment(r.m3 + (d / N) * ((1 - n) * n * d * d / N + 3 * m2N));
    const double m3N = r.m3;
    if (m4)
        r.m4 = r.count == 0
                   ? 0.0
                   : clampMoment(r.m4 + (d / N) * ((d / N) * (((1 - n) * n - 1) * n * d * d / N - 6 * m2N) + 4 * m3N));
    if (r.count == 0) {
        r.mean = 0;
        r.m2 = r.m3 = r.m4 = 0;
        r.m2Rounding = 0;
    }
}

void IncrementalVertexStatistics::addEdge(const Edge* e)
{
    checkColumns(e);
    const int s = e->source->index, t = e->target->index;
    const int need = std::max(s, t) + 1;
    if (need > numVertices) {
        numVertices = need;
        outStats.resize(static_cast<size_t>(numVertices), std::vector<VertexStat>(columns.size()));
        inStats.resize(static_cast<size_t>(numVertices), std::vector<VertexStat>(columns.size()));
    }
    for (size_t i = 0; i < columns.size(); i++) {
        const double x = edgeColumnValue(e, columns[i]);
        addValue(outStats[static_cast<size_t>(s)][i], x, computeMean, computeSum, computeM2, computeM3, computeM4);
        addValue(inStats[static_cast<size_t>(t)][i], x, computeMean, computeSum, computeM2, computeM3, computeM4);
    }
}

void IncrementalVertexStatistics::removeEdge(const Edge* e)
{
    if (e == nullptr || columns.empty())
        return;
    checkColumns(e);
    const int s = e->source->index, t = e->target->index;
    if (s >= numVertices || t >= numVertices)
        return;
    for (size_t i = 0; i < columns.size(); i++) {
        const double x = edgeColumnValue(e, columns[i]);
        removeValue(outStats[static_cast<size_t>(s)][i], x, computeMean, computeSum, computeM2, computeM3, computeM4);
        removeValue(inStats[static_cast<size_t>(t)][i], x, computeMean, computeSum, computeM2, computeM3, computeM4);
    }
}
