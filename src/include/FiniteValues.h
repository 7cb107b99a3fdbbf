// Finding feature values that are not finite in a caller's dataset. The
// linear solvers would train on them without complaint: a NaN spreads into
// the weights, while the l1 solvers may drop its feature and report
// convergence, so the fits look before they train.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "SparseDataset.h"

namespace glm {

// Whether a float is an infinity or a NaN, from its bits: the test is the
// same in any floating-point mode and vectorises as an integer compare.
inline bool nonfinite_bits(uint32_t bits) { return int32_t(bits & 0x7fffffffu) > int32_t(0x7f7fffffu); }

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

} // namespace glm
