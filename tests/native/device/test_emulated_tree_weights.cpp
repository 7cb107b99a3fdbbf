// Weighted GPU trees on the emulated device against exact sums: over a seeded
// generator of weight vectors of many kinds (10^U spreads up to 20 decades,
// shares of zeros, whole numbers up to 2^40, a few heavy rows with large
// labels, tied feature values), every leaf of the device-and-worker build
// and of the CPU histogram build is its rows' weighted mean (regression) or
// class share, summed exactly; no leaf has rows of weight 0 only.
#include <cmath>
#include <random>
#include <vector>

#include "tree_sums_check.h"
#include "tree_test_util.h"

using namespace tree_test;
using tree::ClTreeNode;
using tree::RegTreeNode;

namespace {

class EmulatedTreeWeights : public EmulatedTreeFixture { };

struct WeightedCase {
    std::unique_ptr<Problem> prob;
    bool                     regression;
    uint32_t                 depth;
    std::string              what;
};

WeightedCase make_case(uint32_t seed)
{
    std::mt19937                           rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double>       normal(0.0, 1.0);
    // Mostly small sets (the root on the device, the rest in the worker),
    // some large enough for device levels and sibling differences.
    const bool     large = seed % 4 == 0;
    const uint32_t n     = large ? 6000 + rng() % 6000 : 3 + rng() % 600;
    const uint32_t f     = 1 + rng() % 4;
    const bool     ties  = u(rng) < 0.5;
    const double   scale = double(1 + rng() % 4);
    std::vector<float> x(uint64_t(n) * f), y(n), w(n);
    for (auto& v : x)
        v = float(ties ? std::round(normal(rng) * scale) : normal(rng));
    const uint32_t kind = rng() % 4;
    const int      a    = 1 + int(rng() % 20);
    const int      e    = 1 + int(rng() % 12);
    for (uint32_t i = 0; i < n; i++) {
        if (kind == 0)
            w[i] = float(std::pow(10.0, -a * u(rng)));
        else if (kind == 1)
            w[i] = float(std::round(std::pow(10.0, e * u(rng))));
        else
            w[i] = float(0.5 + 0.5 * u(rng));
    }
    if (kind == 2) // a few heavy rows
        for (uint32_t k = 0; k < 1 + rng() % 5; k++)
            w[rng() % n] = float(std::vector<double> { 1e5, 1e9, std::ldexp(1.0, 40) }[rng() % 3]);
    if (u(rng) < 0.4) {
        const double share = 0.05 + 0.25 * u(rng);
        for (auto& v : w)
            if (u(rng) < share)
                v = 0.0f;
    }
    bool any = false;
    for (float v : w)
        any = any || v > 0.0f;
    if (!any)
        w[0] = 1.0f;
    const bool regression = u(rng) < 0.5;
    for (uint32_t i = 0; i < n; i++) {
        const float* r = &x[uint64_t(i) * f];
        const double z = r[0] + std::sin(2.0 * r[f - 1]) + 0.3 * normal(rng);
        y[i]           = regression ? float(z * (kind == 2 && w[i] > 1e4f ? 1e6 : 1.0)) : (z > 0.0 ? 1.0f : 0.0f);
    }
    const uint32_t depths[] = { 1, 2, 4, 8, 0 };
    WeightedCase   c;
    c.regression = regression;
    c.depth      = depths[rng() % 5];
    c.prob       = std::make_unique<Problem>(n, f, std::move(x), std::move(y), std::move(w));
    c.what       = "seed " + std::to_string(seed) + ": n=" + std::to_string(n) + " f=" + std::to_string(f)
           + " kind=" + std::to_string(kind) + (regression ? " regression" : " binary")
           + " depth=" + std::to_string(c.depth);
    return c;
}

template <class N> void check_builders(const WeightedCase& c, uint32_t& leaves, uint32_t& device_levels)
{
    dravik::DecisionTreeParams p = tree_params(c.regression, c.depth, 2);
    p.hist_nbins                 = 64;
    const Built<N> gpu           = build_gpu<N>(*c.prob, p);
    const Built<N> cpu           = build_cpu<N>(*c.prob, p);
    for (const Built<N>* b : { &gpu, &cpu }) {
        ASSERT_TRUE(b->model) << c.what;
        const Problem&                  pr = *c.prob;
        const tree_check::leaf_report_t r
            = tree_check::leaf_faults(*b->model, pr.x.data(), pr.y.data(), pr.w.data(), pr.n, pr.f, c.regression);
        const std::string what = c.what + (b == &gpu ? " (device)" : " (cpu)");
        EXPECT_EQ(r.weightless, 0u) << what << ": leaves whose rows all weigh 0";
        EXPECT_EQ(r.bad, 0u) << what << ": leaf " << r.got << " for its rows' " << r.want << " (scale " << r.scale
                             << ")";
        leaves += r.leaves;
    }
    device_levels += gpu.stats.gpu_levels;
}

} // namespace

TEST_F(EmulatedTreeWeights, LeavesAreTheirRowsStatistics)
{
    uint32_t leaves = 0, device_levels = 0;
    for (uint32_t seed = 0; seed < 48; seed++) {
        const WeightedCase c = make_case(seed);
        if (c.regression)
            check_builders<RegTreeNode>(c, leaves, device_levels);
        else
            check_builders<ClTreeNode>(c, leaves, device_levels);
    }
    // Leaves enough, and device levels beyond the root among them.
    EXPECT_GT(leaves, 2000u);
    EXPECT_GT(device_levels, 20u);
}
