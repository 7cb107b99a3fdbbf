// The leaves of a fitted tree against exact sums of the rows that reach
// them: each leaf must be its rows' weighted mean (regression) or the share
// of weight of class 1 (binary classification). Shared by the emulated-device
// tests and the weighted-fit fuzzer.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "TreeModel.h"

namespace tree_check {

// The sum of xs correctly rounded but for ties: the partials of Shewchuk's
// algorithm, as math.fsum keeps them, added from the largest.
inline double exact_sum(const std::vector<double>& xs)
{
    std::vector<double> partials;
    for (double x : xs) {
        size_t i = 0;
        for (double y : partials) {
            if (std::fabs(x) < std::fabs(y))
                std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0)
                partials[i++] = lo;
            x = hi;
        }
        partials.resize(i);
        partials.push_back(x);
    }
    double s = 0.0;
    for (size_t i = partials.size(); i-- > 0;)
        s += partials[i];
    return s;
}

struct leaf_report_t {
    uint32_t leaves     = 0;
    uint32_t bad        = 0; // leaves off their rows' statistic
    uint32_t weightless = 0; // leaves whose rows all weigh 0
    double   got = 0.0, want = 0.0, scale = 0.0; // the first bad leaf
};

// Rows of f values at x (row-major), labels y, weights w; a regression leaf
// is the rows' sum of label x weight over lambda plus their weight. A leaf
// may differ from its rows' statistic by its float rounding and that of the
// products the sums add (2^-21 of the scale: the rows' mean magnitude of
// label x weight per weight, or 1 for a class share), and a statistic below
// the normal floats is 0 or the float nearest it.
inline leaf_report_t leaf_faults(const tree::TreeModel& m, const float* x, const float* y, const float* w, uint32_t n,
                                 uint32_t f, bool regression, double lambda = 0.0)
{
    std::vector<std::vector<uint32_t>> rows(m.num_nodes);
    for (uint32_t i = 0; i < n; i++) {
        const float* r = x + uint64_t(i) * f;
        uint32_t     j = 0;
        while (!m.nodes[j].is_leaf)
            j = r[m.nodes[j].feature] < m.nodes[j].threshold ? m.nodes[j].left_child : m.nodes[j].right_child;
        rows[j].push_back(i);
    }
    leaf_report_t rep;
    for (uint32_t j = 0; j < m.num_nodes; j++) {
        if (rows[j].empty())
            continue;
        rep.leaves++;
        std::vector<double> ws, wys, mags;
        for (uint32_t i : rows[j]) {
            const double wi = w[i], yi = y[i];
            ws.push_back(wi);
            wys.push_back(regression ? wi * yi : (yi > 0.0 ? wi : 0.0)); // products of floats: exact
            mags.push_back(regression ? wi * std::fabs(yi) : wi);
        }
        const double total = exact_sum(ws);
        if (!(total > 0.0)) {
            rep.weightless++;
            continue;
        }
        const double want  = exact_sum(wys) / (regression ? lambda + total : total);
        const double scale = regression ? exact_sum(mags) / total : 1.0;
        const double got   = m.nodes[j].leaf_label;
        if (!(std::fabs(got - want) <= std::ldexp(scale, -21) + 0x1p-126)) {
            if (rep.bad == 0) {
                rep.got   = got;
                rep.want  = want;
                rep.scale = scale;
            }
            rep.bad++;
        }
    }
    return rep;
}

} // namespace tree_check
