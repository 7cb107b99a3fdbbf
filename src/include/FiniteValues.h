// Finding feature values that are not finite in a caller's dataset. The
// linear solvers would train on them without complaint: a NaN spreads into
// the weights, while the l1 solvers may drop its feature and report
// convergence, so the fits look before they train.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "SparseDataset.h"

namespace glm {

// Whether a float is an infinity or a NaN, from its bits: the test is the
// same in any floating-point mode and vectorises as an integer compare.
GLM_HD inline bool nonfinite_bits(uint32_t bits) { return int32_t(bits & 0x7fffffffu) > int32_t(0x7f7fffffu); }

// Whether any of n floats is not finite; branch-free within a block so the
// compiler vectorises it.
inline bool block_has_nonfinite(const float* v, uint64_t n)
{
    uint32_t bad = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t bits;
        std::memcpy(&bits, v + i, sizeof(bits));
        bad |= uint32_t(nonfinite_bits(bits));
    }
    return bad != 0;
}

// Whether any of n floats is not finite, read once on num_threads threads
// (the caller's team size is left as it was). Threads stop once one has found
// a value, so a fault costs no more than a clean pass.
inline bool any_nonfinite(const float* v, uint64_t n, int num_threads)
{
    constexpr uint64_t kBlock = 1 << 14;
    if (n == 0)
        return false;
    if (n <= kBlock || num_threads <= 1)
        return block_has_nonfinite(v, n);
    struct team_t {
        int saved = omp_get_max_threads();
        ~team_t() { omp_set_num_threads(saved); }
    } team;
    // Fewer threads than blocks would leave some idle for nothing.
    const uint64_t blocks = (n + kBlock - 1) / kBlock;
    omp_set_num_threads(int(std::min<uint64_t>(uint64_t(num_threads), blocks)));
    std::atomic<bool> found { false };
    OMP::parallel([&](std::exception_ptr&) {
        uint64_t lo = 0, hi = 0;
        OMP::detail::static_block<uint64_t>(n, uint64_t(omp_get_num_threads()), uint64_t(omp_get_thread_num()), lo,
                                            hi);
        for (uint64_t b = lo; b < hi && !found.load(std::memory_order_relaxed); b += kBlock)
            if (block_has_nonfinite(v + b, std::min(kBlock, hi - b)))
                found.store(true, std::memory_order_relaxed);
    });
    return found.load();
}

// A value that is not finite and where it stands: its example (row) and
// feature (column), and its position in the value array.
struct nonfinite_at_t {
    uint64_t row   = 0;
    uint64_t col   = 0;
    uint64_t pos   = 0;
    float    value = 0.0f;
};

namespace detail {

    // Over every non-finite entry: keeps the one of smallest (row, column).
    // Only a faulty dataset is walked this way, so it may be sequential.
    template <class EntryIndex>
    nonfinite_at_t smallest_nonfinite(const float* val, const uint64_t* start, uint64_t pt_len, uint32_t num_pt,
                                      uint32_t pt_offset, bool transpose, EntryIndex index_of)
    {
        nonfinite_at_t best;
        bool           any = false;
        for (uint32_t p = 0; p < num_pt; p++) {
            const uint64_t b = start != nullptr ? start[p] : uint64_t(p) * pt_len;
            const uint64_t e = start != nullptr ? start[p + 1] : b + pt_len;
            for (uint64_t k = b; k < e; k++) {
                uint32_t bits;
                std::memcpy(&bits, val + k, sizeof(bits));
                if (!nonfinite_bits(bits))
                    continue;
                const uint64_t pt  = uint64_t(p) + pt_offset;
                const uint64_t ind = index_of(k, b);
                const uint64_t row = transpose ? ind : pt;
                const uint64_t col = transpose ? pt : ind;
                if (!any || row < best.row || (row == best.row && col < best.col)) {
                    best.row   = row;
                    best.col   = col;
                    best.pos   = k;
                    best.value = val[k];
                    any        = true;
                }
            }
        }
        return best;
    }

} // namespace detail

// The feature value that is not finite of smallest row and then column
// (whatever the layout), or false when every value is finite.
inline bool find_nonfinite(const DenseDataset& d, int num_threads, nonfinite_at_t& at)
{
    const uint64_t n = d.get_num_nz();
    if (!any_nonfinite(d.data_.val, n, num_threads))
        return false;
    at = detail::smallest_nonfinite(d.data_.val, nullptr, d.data_.pt_len, d.get_this_num_pt(),
                                    d.get_this_pt_offset(), d.transpose,
                                    [](uint64_t k, uint64_t b) { return k - b; });
    return true;
}

inline bool find_nonfinite(const SparseDataset& d, int num_threads, nonfinite_at_t& at)
{
    const uint64_t n = d.get_num_nz();
    if (!any_nonfinite(d.data_.val, n, num_threads))
        return false;
    const uint32_t* ind = d.data_.ind;
    at = detail::smallest_nonfinite(d.data_.val, d.data_.start, 0, d.get_this_num_pt(), d.get_this_pt_offset(),
                                    d.transpose, [ind](uint64_t k, uint64_t) { return uint64_t(ind[k]); });
    return true;
}

// nan, inf or -inf, without the sign that printf gives some NaNs.
inline const char* nonfinite_name(float v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// The first of n labels that a fit cannot read (n when there is none): one
// that is not finite as a regression target, NaN (which has no sign) as a class.
inline uint64_t first_unreadable_label(const float* labs, uint64_t n, bool targets)
{
    uint64_t i = 0;
    if (targets)
        while (i < n && std::isfinite(labs[i]))
            i++;
    else
        while (i < n && !std::isnan(labs[i]))
            i++;
    return i;
}

// The fits' refusals, worded alike wherever the value was read; a value of
// a caller's sparse arrays may also be named by its position in them.
inline std::string nonfinite_feature_message(const nonfinite_at_t& at, bool with_pos)
{
    char msg[256];
    if (with_pos)
        std::snprintf(msg, sizeof(msg),
                      "The feature values must be finite numbers; row %" PRIu64 ", column %" PRIu64
                      " (data[%" PRIu64 "]) is %s.",
                      at.row, at.col, at.pos, nonfinite_name(at.value));
    else
        std::snprintf(msg, sizeof(msg), "The feature values must be finite numbers; row %" PRIu64 ", column %" PRIu64
                      " is %s.", at.row, at.col, nonfinite_name(at.value));
    return msg;
}

inline std::string unreadable_label_message(uint64_t i, float v, bool targets)
{
    char msg[160];
    std::snprintf(msg, sizeof(msg),
                  targets ? "The regression targets must be finite numbers; label %" PRIu64 " is %s."
                          : "The labels in the train dataset must not be NaN; label %" PRIu64 " is %s.",
                  i, nonfinite_name(v));
    return msg;
}

// The predict methods' refusal of a model weight that is not finite; several:
// the model array holds one model per class, named by its row.
inline std::string nonfinite_weight_message(uint64_t model, uint64_t weight, double v, bool several, bool bias)
{
    char msg[200];
    char which[48] = "";
    if (several)
        std::snprintf(which, sizeof(which), "model %" PRIu64 ", ", model);
    std::snprintf(msg, sizeof(msg), "The model weights must be finite numbers; %sweight %" PRIu64 "%s is %s.", which,
                  weight, bias ? " (the bias weight)" : "", nonfinite_name(float(v)));
    return msg;
}

// A score of finite values and weights that comes out NaN: its products pass
// the double range as infinities of both signs, and no class or probability
// can be told.
inline std::string nan_score_message(uint64_t row, uint64_t model, bool several)
{
    char msg[240];
    char which[48] = "";
    if (several)
        std::snprintf(which, sizeof(which), " of model %" PRIu64, model);
    std::snprintf(msg, sizeof(msg),
                  "The score of row %" PRIu64 "%s is NaN: its products pass the double range and cancel as "
                  "infinities of both signs.",
                  row, which);
    return msg;
}

// A feature value or label that a fit refuses, found where the binding could
// not look (data in device memory); the bindings raise it as an argument error.
class NonFiniteError : public std::runtime_error {
public:
    static NonFiniteError feature(uint64_t row, uint64_t col, float value)
    {
        nonfinite_at_t at;
        at.row   = row;
        at.col   = col;
        at.value = value;
        return NonFiniteError(nonfinite_feature_message(at, false), false, row, col);
    }
    static NonFiniteError label(uint64_t i, float value, bool targets)
    {
        return NonFiniteError(unreadable_label_message(i, value, targets), true, i, 0);
    }

    // The one of two faults (of parts of one dataset) that the fits name:
    // a feature value before a label, as they check them, then the smaller
    // row and column.
    bool precedes(const NonFiniteError& o) const
    {
        if (is_label_ != o.is_label_)
            return !is_label_;
        return row_ < o.row_ || (row_ == o.row_ && col_ < o.col_);
    }

private:
    NonFiniteError(const std::string& msg, bool is_label, uint64_t row, uint64_t col)
        : std::runtime_error(msg)
        , is_label_(is_label)
        , row_(row)
        , col_(col)
    {
    }

    bool     is_label_;
    uint64_t row_;
    uint64_t col_;
};

} // namespace glm
