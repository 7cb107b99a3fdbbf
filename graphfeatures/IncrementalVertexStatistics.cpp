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
    queue.clear();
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

// Scales of the central moment sums: n sd^(k-1) (sd + |mean|), or the sum
// itself when larger (a skewness or kurtosis beyond 1 is judged relative to
// itself). The running updates round at the mean, so that a mean large
// against the spread would ask for a recount at every update; small windows,
// whose recounts are cheap, are judged at their spread alone (their skewness
// and kurtosis, near the bounds that few values allow, need it).
struct MomentScales {
    double m2, m3, m4;
    MomentScales(double m2Sum, double m3Sum, double m4Sum, double mu, double n)
    {
        const double v  = std::max(m2Sum, 0.0);
        const double sd = std::sqrt(v / n);
        const double a  = n <= kSpreadOnlyCount ? 0.0 : std::fabs(mu);
        const double s  = sd + a;
        m2              = v + n * sd * a;
        m3              = std::max(v * s, std::fabs(m3Sum));
        m4              = std::max(v * sd * s, std::fabs(m4Sum));
    }
};

// What one update adds to the bound of sum, absSum and count * mean: each is
// rounded at most at the larger absSum of before and after the update, and
// the mean's update rounds its deviation from x.
double withSumUpdateRounding(double bound, double absSum, double deviation)
{
    return bound + kM2RoundingPerUpdate * (absSum + std::fabs(deviation));
}

// What one update adds to the bounds of m3 and m4. Both updates are
// polynomials in the deviation a = |x - mean| of the value, divided by k (the
// count after an addition, before a removal), and read m2Ref and m3Ref (m2
// and m3 before an addition, after a removal) with the error bounds m2Error
// and m3Error: their own rounding, plus the errors they read times the
// derivatives. deviationError bounds the error of a, from the mean's error.
inline void withHigherMomentErrors(VertexStat& r, bool m3, bool m4, bool removal, double a, double k, double m3Old,
                                   double m4Old, double m2Ref, double m2Error, double m3Ref, double deviationError)
{
    const double ak = a / k, q = std::fabs(m2Ref) / k, a2 = a * a;
    const double m3Error = r.m3Rounding; // before an addition; a removal's m4 reads the new m3
    if (m3) {
        const double terms = a2 * a + 3 * q * a;
        const double slope = 3 * (a2 + q);
        r.m3Rounding += kM2RoundingPerUpdate * (std::fabs(m3Old) + std::fabs(r.m3) + terms) + slope * deviationError
                        + 3 * ak * m2Error;
    }
    if (m4) {
        const double c     = std::fabs(m3Ref) / k;
        const double terms = a2 * a2 + 6 * q * a * ak + 4 * c * a;
        const double slope = 4 * a2 * a + 12 * q * ak + 4 * c;
        r.m4Rounding += kM2RoundingPerUpdate * (std::fabs(m4Old) + std::fabs(r.m4) + terms) + slope * deviationError
                        + 6 * ak * ak * m2Error + 4 * ak * (removal ? r.m3Rounding : m3Error);
    }
}

// The test of needsRecount, inlined into the updates.
inline bool recountNeeded(const VertexStat& r, bool mean, bool sum, bool m2, bool m3, bool m4)
{
    // Records that hold a value that is not finite have no scale; the
    // removal of the last such value asks for a recount, as does a bound
    // that such a value has left not a number.
    auto within = [](double bound, double scale) { return bound <= kRecountTolerance * scale; };
    if (r.count == 0 || r.nonFinite > 0)
        return false;
    if ((sum || mean) && !within(r.sumRounding, r.absSum))
        return true;
    if (!m2 || r.count < 2)
        return false;
    // Each scale is at least the moment's own magnitude: most records pass
    // on that alone.
    if (within(r.m2Rounding, r.m2) && (!m3 || within(r.m3Rounding, std::fabs(r.m3)))
        && (!m4 || within(r.m4Rounding, std::fabs(r.m4))))
        return false;
    const MomentScales scale(r.m2, r.m3, r.m4, r.mean, static_cast<double>(r.count));
    return !within(r.m2Rounding, scale.m2) || (m3 && !within(r.m3Rounding, scale.m3))
           || (m4 && !within(r.m4Rounding, scale.m4));
}

} // namespace

void IncrementalVertexStatistics::addValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3, bool m4)
{
    const double n     = static_cast<double>(r.count + 1);
    const double meanO = r.mean, m2O = r.m2, m3O = r.m3, m4O = r.m4;
    const double m2Error = r.m2Rounding;
    r.count += 1;
    if (!std::isfinite(x))
        r.nonFinite += 1;
    if (sum)
        r.sum = clampMoment(r.sum + x);
    const double d = x - meanO;
    if (mean)
        r.mean = clampMoment(meanO + d / n);
    if (sum || mean) {
        r.absSum      = clampMoment(r.absSum + std::fabs(x));
        r.sumRounding = withSumUpdateRounding(r.sumRounding, r.absSum, d);
    }
    double t2 = 0; // what the cut to 0 took away joins the bound below
    if (m2) {
        const double t = clampMoment((x - r.mean) * d + m2O);
        r.m2           = std::fabs(t) <= kMomentCancellation * std::fabs(m2O) ? 0.0 : t;
        t2             = t;
        // The first value sets m2 to 0 exactly.
        if (r.count > 1)
            r.m2Rounding = withM2UpdateRounding(r.m2Rounding, m2O, t, d, r.mean);
    }
    if (m3)
        r.m3 = clampMoment(m3O + ((n - 1) * (n - 2) * d * d / n - 3 * m2O) * d / n);
    if (m4)
        r.m4 = clampMoment(m4O + (((n * n - 3 * n + 3) * (n - 1) * d * d / n + 6 * m2O) * d / n - 4 * m3O) * d / n);
    if (r.count == 1)
        return;
    // The error of the deviations the update reads, from the mean's (which
    // m2's product of two deviations takes on as well).
    const double deviationError = kM2RoundingPerUpdate * std::fabs(r.mean) + r.sumRounding / (n - 1);
    if (m2)
        r.m2Rounding += (std::fabs(x - r.mean) + std::fabs(d)) * deviationError + std::fabs(t2 - r.m2);
    withHigherMomentErrors(r, m3, m4, false, std::fabs(d), n, m3O, m4O, m2O, m2Error, m3O, deviationError);
}

void IncrementalVertexStatistics::removeValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3,
                                              bool m4)
{
    const double N     = static_cast<double>(r.count);
    const double n     = N - 1;
    const double meanO = r.mean, m2O = r.m2, m3O = r.m3, m4O = r.m4;
    r.count -= 1;
    if (!std::isfinite(x) && r.nonFinite > 0)
        r.nonFinite -= 1;
    if (sum)
        r.sum = clampMoment(r.sum - x);
    if (sum || mean) {
        const double before = r.absSum;
        r.absSum            = clampMoment(r.absSum - std::fabs(x));
        r.sumRounding       = withSumUpdateRounding(r.sumRounding, before, meanO - x);
    }
    if (r.count == 0) {
        // Mean and moments of no values are exactly 0 again. The sum keeps
        // what rounding left in it, under its bound, for the values to come.
        r.mean = r.m2 = r.m3 = r.m4 = 0;
        r.m2Rounding = r.m3Rounding = r.m4Rounding = 0;
        return;
    }
    if (mean)
        r.mean = clampMoment((meanO - x) / n + meanO);
    const double d              = x - r.mean;
    const double deviationError = kM2RoundingPerUpdate * std::fabs(r.mean) + r.sumRounding / n;
    if (m2) {
        const double t = clampMoment((meanO - x) * d + m2O);
        r.m2           = std::fabs(t) <= kMomentCancellation * std::fabs(m2O) ? 0.0 : t;
        r.m2Rounding = withM2UpdateRounding(r.m2Rounding, m2O, t, meanO - x, r.mean)
                       + (std::fabs(meanO - x) + std::fabs(d)) * deviationError + std::fabs(t - r.m2);
    }
    const double m2N = r.m2;
    if (m3)
        r.m3 = clampMoment(m3O + (d / N) * ((1 - n) * n * d * d / N + 3 * m2N));
    const double m3N = r.m3;
    if (m4)
        r.m4 = clampMoment(m4O + (d / N) * ((d / N) * (((1 - n) * n - 1) * n * d * d / N - 6 * m2N) + 4 * m3N));
    withHigherMomentErrors(r, m3, m4, true, std::fabs(d), N, m3O, m4O, m2N, r.m2Rounding, m3N, deviationError);
}

bool IncrementalVertexStatistics::needsRecount(const VertexStat& r, bool mean, bool sum, bool m2, bool m3, bool m4)
{
    return recountNeeded(r, mean, sum, m2, m3, m4);
}

void IncrementalVertexStatistics::recount(VertexStat& r, const std::vector<double>& x, bool mean, bool sum, bool m2,
                                          bool m3, bool m4)
{
    for (double v : x)
        if (!std::isfinite(v))
            return; // no scale to judge the rounding by
    if (static_cast<int64_t>(x.size()) != r.count) {
        // Not the values the record counts: take them as they are.
        VertexStat fresh;
        for (double v : x)
            addValue(fresh, v, mean, sum, m2, m3, m4);
        r = fresh;
    }
    if (x.empty())
        return;
    const double n = static_cast<double>(x.size());
    // Neumaier's compensated sum, so that the mean is right to its last bits.
    double total = 0, carry = 0, absTotal = 0;
    for (double v : x) {
        const double t = total + v;
        carry += std::fabs(total) >= std::fabs(v) ? (total - t) + v : (v - t) + total;
        total = t;
        absTotal += std::fabs(v);
    }
    if (!std::isfinite(absTotal)) {
        // Sums beyond the doubles: the running ones are clamped, and their
        // bounds would ask again at every update.
        r.sumRounding = r.m3Rounding = r.m4Rounding = 0;
        return;
    }
    const double mu = clampMoment((total + carry) / n);
    // Sums about the rounded mean, then moved by the mean's rounding c: the
    // third and fourth moments of a spread far below the mean would keep it
    // to first order.
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (double v : x) {
        const double e = v - mu, e2 = e * e;
        s1 += e;
        s2 += e2;
        s3 += e2 * e;
        s4 += e2 * e2;
    }
    shiftCentralSums(s1 / n, n, s2, s3, s4);

    // A running value within half the tolerance of the recount stays bit
    // for bit, its distance from the recount becoming its bound.
    auto settle = [](double& running, double exact, double distanceScale, double scale) {
        const double off = std::fabs(running - exact) * distanceScale;
        if (off <= 0.5 * kRecountTolerance * scale)
            return off;
        running = exact;
        return 0.0;
    };
    if (sum || mean) {
        const double absSum = clampMoment(absTotal);
        double       off    = 0;
        if (sum)
            off = settle(r.sum, clampMoment(total + carry), 1.0, absSum);
        if (mean)
            off = std::max(off, settle(r.mean, mu, n, absSum));
        r.absSum      = absSum;
        r.sumRounding = clampMoment(off + kM2RoundingPerUpdate * absSum);
    }
    if (!m2)
        return;
    if (r.count < 2) {
        // The moments of one value read as 0 whatever they hold; what they
        // hold stays unless a value that is not finite has left no bound.
        if (!std::isfinite(r.m2Rounding + r.m3Rounding + r.m4Rounding)) {
            r.m2 = r.m3 = r.m4 = 0;
            r.m2Rounding = r.m3Rounding = r.m4Rounding = 0;
        }
        return;
    }
    const MomentScales scale(clampMoment(s2), clampMoment(s3), clampMoment(s4), mu, n);
    r.m2Rounding = clampMoment(settle(r.m2, clampMoment(s2), 1.0, scale.m2) + kM2RoundingPerUpdate * scale.m2);
    if (m3)
        r.m3Rounding = clampMoment(settle(r.m3, clampMoment(s3), 1.0, scale.m3) + kM2RoundingPerUpdate * scale.m3);
    if (m4)
        r.m4Rounding = clampMoment(settle(r.m4, clampMoment(s4), 1.0, scale.m4) + kM2RoundingPerUpdate * scale.m4);
}

void IncrementalVertexStatistics::queueIfNeeded(VertexStat& r, int vertex, size_t position, bool out, bool force)
{
    if (r.queued || r.count == 0
        || !(force || recountNeeded(r, computeMean, computeSum, computeM2, computeM3, computeM4)))
        return;
    r.queued = true;
    queue.push_back(Slot { vertex, static_cast<int32_t>(position), out });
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
        VertexStat&  o = outStats[static_cast<size_t>(s)][i];
        VertexStat&  n = inStats[static_cast<size_t>(t)][i];
        addValue(o, x, computeMean, computeSum, computeM2, computeM3, computeM4);
        queueIfNeeded(o, s, i, true, false);
        addValue(n, x, computeMean, computeSum, computeM2, computeM3, computeM4);
        queueIfNeeded(n, t, i, false, false);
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
        // After the last value that is not finite, no bound is left to
        // judge the others by.
        VertexStat& o = outStats[static_cast<size_t>(s)][i];
        VertexStat& n = inStats[static_cast<size_t>(t)][i];
        const bool  f = !std::isfinite(x);
        removeValue(o, x, computeMean, computeSum, computeM2, computeM3, computeM4);
        queueIfNeeded(o, s, i, true, f && o.nonFinite == 0);
        removeValue(n, x, computeMean, computeSum, computeM2, computeM3, computeM4);
        queueIfNeeded(n, t, i, false, f && n.nonFinite == 0);
    }
}
