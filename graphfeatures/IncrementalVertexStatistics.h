// Running moments per vertex, direction and configured edge column, over the
// edges inside the statistics window: updated in constant time as edges enter
// (addEdge) and leave (removeEdge) the window. A record whose running sums
// may have cancelled (values that left were large against those that stay)
// is queued; the owner recounts it from the values in its window
// (recountQueued) before the records are read.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct Edge;

struct VertexStat {
    int64_t count = 0;
    double  sum   = 0;
    double  mean  = 0;
    double  m2    = 0; // sums of the 2nd, 3rd and 4th powers of the deviations from the mean
    double  m3    = 0;
    double  m4    = 0;
    // A bound of the rounding that the updates since the record was last
    // empty (or recounted) have left in m2, with the error of the mean that
    // they read. Removals cancel: after values of a larger spread (or a
    // larger mean) have left, m2 can hold nothing but this rounding.
    double m2Rounding = 0;
    // What the recount (IncrementalVertexStatistics::recount) judges by: the
    // sum of |x|, a bound of the error in sum, absSum and count * mean, and
    // bounds of the errors of m3 and m4, each first order in the roundings
    // and in the errors that the updates read.
    double  absSum      = 0;
    double  sumRounding = 0;
    double  m3Rounding  = 0;
    double  m4Rounding  = 0;
    int32_t nonFinite   = 0;     // counted values that are not finite
    bool    queued      = false; // waiting for a recount
};

// Rounding-level tolerances of the moments. A second moment that an update
// shrinks to within kMomentCancellation of its previous value is cancellation
// noise and becomes 0; a variance below (kFlatRelativeStd * mean)^2, a spread
// of about a thousand units in the last place of the mean, counts as flat.
constexpr double kMomentCancellation = 64 * DBL_EPSILON;
constexpr double kFlatRelativeStd    = 1024 * DBL_EPSILON;
// Rounding of one update of m2, per unit of the magnitudes it combines (the
// old and new m2, the squared deviation, and the deviation times the mean,
// through which the mean's own rounding enters); a margin of 4 over the
// largest error seen on random and adversarial streams.
constexpr double kM2RoundingPerUpdate = 4 * DBL_EPSILON;
// A record is recounted from the values in its window when the error bound
// of a tracked value exceeds this fraction of the value's scale: the sum of
// |x| for the sum and the mean; for the k-th central moment sum, the larger
// of the sum itself and n sd^(k-1) (sd + |mean|) (what its updates round at
// while the values stay), n sd^k in windows of at most kSpreadOnlyCount
// values. A recount keeps a running value within half of it.
constexpr double kRecountTolerance = 0x1p-40;
constexpr double kSpreadOnlyCount  = 16;

// Maps +-infinity to the largest finite magnitudes and NaN to 0.
inline double clampMoment(double v)
{
    if (std::isnan(v))
        return 0;
    if (v < -DBL_MAX)
        return -DBL_MAX;
    if (v > DBL_MAX)
        return DBL_MAX;
    return v;
}

// Moves the central sums s2, s3, s4 of n values, taken about a mean that is c
// below the exact one (c: their first central sum over n), to the exact mean.
inline void shiftCentralSums(double c, double n, double& s2, double& s3, double& s4)
{
    s4 = s4 - 4 * c * s3 + 6 * c * c * s2 - 3 * n * c * c * c * c;
    s3 = s3 - 3 * c * s2 + 2 * n * c * c * c;
    s2 = s2 - n * c * c;
}

// True when the variance of a record is indistinguishable from 0 at the
// precision of its mean.
inline bool isFlatVariance(double m2, double mean, double n)
{
    const double floor = kFlatRelativeStd * mean;
    return std::fabs(m2) <= n * floor * floor;
}

// True when a record's variance, skewness and kurtosis read as 0: at most one
// value, a second moment within the rounding its updates left (so never a
// negative variance), or a variance flat at the precision of the mean.
inline bool isFlatRecord(int64_t count, double m2, double m2Rounding, double mean)
{
    return count <= 1 || m2 <= m2Rounding || isFlatVariance(m2, mean, static_cast<double>(count));
}

// The value of an edge column: 0 edge id, 1 source id, 2 target id (external
// ids), 3 timestamp, k >= 4 raw feature k - 4 (std::out_of_range "Raw feature
// column k does not exist." when the edge has none).
double edgeColumnValue(const Edge* e, int column);

class IncrementalVertexStatistics {
public:
    std::vector<std::vector<VertexStat>> outStats; // per vertex index, per column position
    std::vector<std::vector<VertexStat>> inStats;
    int32_t                              numVertices = 0;
    std::vector<int>                     columns;
    std::unordered_map<int, int>         columnPosition;
    bool                                 computeMean = false;
    bool                                 computeSum  = false;
    bool                                 computeM2   = false;
    bool                                 computeM3   = false;
    bool                                 computeM4   = false;

    // Installs a column list; when it differs from the current one every
    // tracked vertex's records are reset.
    void setColumns(const std::vector<int>& cols);

    // Counts (uncounts) the values of e for its source (out) and target (in).
    // The edge's columns are checked before any record changes.
    void addEdge(const Edge* e);
    void removeEdge(const Edge* e);

    static void addValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3, bool m4);
    static void removeValue(VertexStat& r, double x, bool mean, bool sum, bool m2, bool m3, bool m4);

    // True when the error bound of a tracked value exceeds kRecountTolerance
    // of its scale: values that left were large against those that stay (or
    // errors have added up over many updates), so that the running sums may
    // have cancelled. The central moments of fewer than two values read as 0
    // whatever they hold; they are judged once a second value comes.
    static bool needsRecount(const VertexStat& r, bool mean, bool sum, bool m2, bool m3, bool m4);
    // Recomputes a record from the values in its window (x, any order). A
    // running value within half the tolerance of the recomputed one stays bit
    // for bit; the others are replaced. Values that are not all finite leave
    // the record as it is.
    static void recount(VertexStat& r, const std::vector<double>& x, bool mean, bool sum, bool m2, bool m3, bool m4);

    // Records that addEdge or removeEdge found in need of a recount, each once.
    struct Slot {
        int32_t vertex;
        int32_t position;
        bool    out;
    };
    std::vector<Slot> queue;
    // Recounts the queued records; values(vertex, out, column, x) appends to
    // x the column's values of the edges that the record counts.
    template <typename Values> void recountQueued(Values values)
    {
        std::vector<double> x;
        for (const Slot& q : queue) {
            VertexStat& r = (q.out ? outStats : inStats)[static_cast<size_t>(q.vertex)][static_cast<size_t>(q.position)];
            r.queued      = false;
            x.clear();
            values(q.vertex, q.out, columns[static_cast<size_t>(q.position)], x);
            recount(r, x, computeMean, computeSum, computeM2, computeM3, computeM4);
        }
        queue.clear();
    }

private:
    void checkColumns(const Edge* e) const;
    void queueIfNeeded(VertexStat& r, int vertex, size_t position, bool out, bool force);
};
