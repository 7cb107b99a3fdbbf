// Checks of sparse points given by a caller: every index in range and none
// twice in a point (see find_repeated_index for why a repeat is refused).
// Points whose indices rise, as canonical CSR, cost one comparison per entry;
// a point out of order costs a pass over a marker on the thread that meets
// it, so no order of the entries makes the check serial or sorting.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "OMP.h"
#include "SparseDataset.h"

namespace glm {

// Finds an index that a point out of order holds twice, for one thread over
// many points. A marker per index (the stamp of the last point that held it)
// finds it in one pass, which a reader may fuse with its own pass over the
// entries (start_point). The marker is as long as the index range, so it is
// kept only where that range is small (64 KiB at most), or no longer than the
// entries the thread reads and at most kMaxMarker (64 MiB): its memory and
// its clearing then cost no more than reading those entries. Otherwise (2^32
// - 1 features and ten rows, say) each point out of order is sorted as a
// copy. A thread that meets no point out of order allocates nothing.
class RepeatFinder {
public:
    static constexpr uint64_t kSmallRange = uint64_t(1) << 14;
    static constexpr uint64_t kMaxMarker  = uint64_t(1) << 24;

    RepeatFinder(uint32_t bound, uint64_t entries)
        : bound_(bound)
        , use_marker_(bound <= kSmallRange || (bound <= entries && bound <= kMaxMarker))
    {
    }

    // For a pass over a point of indices below the bound that marks them
    // itself: index j was met before in the point when mark[j] == stamp,
    // else the pass sets mark[j] = stamp. Null when there is no marker.
    uint32_t* start_point(uint32_t& stamp)
    {
        if (!use_marker_)
            return nullptr;
        if (mark_.empty())
            mark_.assign(bound_, 0);
        if (++stamp_ == 0) {
            std::fill(mark_.begin(), mark_.end(), 0u);
            stamp_ = 1;
        }
        stamp = stamp_;
        return mark_.data();
    }

    // The smallest index that n entries hold more than once, or -1, from a
    // sorted copy: for a point without marker, or one whose marking met a
    // repeat (a point at fault is searched again, so the index named depends
    // neither on the order of its entries nor on the scheme).
    int64_t smallest_repeat(const uint32_t* ind, uint64_t n) { return smallest_repeated_index(ind, n, scratch_); }

private:
    uint32_t              bound_;
    bool                  use_marker_;
    uint32_t              stamp_ = 0;
    std::vector<uint32_t> mark_;    // per index, the stamp of the last point that held it
    std::vector<uint32_t> scratch_; // a point's indices, sorted
};

// What is wrong with a point: its offsets lie outside the entries (only a
// reader over unchecked offsets sees this), an index is not below the bound,
// or an index is held twice.
enum class point_fault_t { none, offsets, out_of_range, repeated };

// Whether n indices rise strictly: one comparison each (which vectorises).
inline bool point_rises(const uint32_t* ind, uint64_t n)
{
    uint32_t falls = 0;
    for (uint64_t k = 1; k < n; k++)
        falls |= uint32_t(ind[k] <= ind[k - 1]);
    return falls == 0;
}

// The largest of n (> 0) indices.
inline uint32_t largest_index(const uint32_t* ind, uint64_t n)
{
    uint32_t hi = ind[0];
    for (uint64_t k = 1; k < n; k++)
        hi = std::max(hi, ind[k]);
    return hi;
}

// What a pass over one point found: its fault, the smallest index it holds
// twice (with a repeat) and the sum of its terms (without a fault).
struct point_scan_t {
    point_fault_t fault    = point_fault_t::none;
    uint32_t      repeated = 0;
    double        sum      = 0.0;
};

// The term of a check that sums nothing.
struct no_term_t {
};

// term(k, ind[k]) over n entries, added up in their order.
template <class Term> double sum_terms(const uint32_t* ind, uint64_t n, Term term)
{
    double sum = 0.0;
    if constexpr (!std::is_same<Term, no_term_t>::value)
        for (uint64_t k = 0; k < n; k++)
            sum += term(k, ind[k]);
    return sum;
}

// A point of n indices that do not rise, checked and summed: with a marker,
// in one pass that tests each index against the bound and the marker and
// adds up term(k, j) of every entry k with index j in the order of the
// entries; without, searched first (from a sorted copy) and summed after. An
// index out of range is the point's fault before a repeat.
template <class Term>
__attribute__((noinline)) point_scan_t scan_unordered(const uint32_t* ind, uint64_t n, uint32_t bound,
                                                      RepeatFinder& finder, Term term)
{
    // The running sum never lives across a call: x86-64 keeps no double in a
    // register there, and it would then live in memory through the loop.
    point_scan_t    r;
    uint32_t        stamp = 0;
    uint32_t* const mark  = finder.start_point(stamp);
    if (mark == nullptr) {
        if (largest_index(ind, n) >= bound) {
            r.fault = point_fault_t::out_of_range;
            return r;
        }
        const int64_t repeated = finder.smallest_repeat(ind, n);
        if (repeated >= 0) {
            r.fault    = point_fault_t::repeated;
            r.repeated = uint32_t(repeated);
            return r;
        }
        r.sum = sum_terms(ind, n, term);
        return r;
    }
    double sum = 0.0;
    for (uint64_t k = 0; k < n; k++) {
        const uint32_t j = ind[k];
        if (j >= bound) {
            r.fault = point_fault_t::out_of_range;
            return r;
        }
        if (mark[j] == stamp) {
            r.fault = largest_index(ind, n) >= bound ? point_fault_t::out_of_range : point_fault_t::repeated;
            if (r.fault == point_fault_t::repeated)
                r.repeated = uint32_t(finder.smallest_repeat(ind, n));
            return r;
        }
        mark[j] = stamp;
        if constexpr (!std::is_same<Term, no_term_t>::value)
            sum += term(k, j);
    }
    r.sum = sum;
    return r;
}

// A point of n indices checked and, without a fault, term(k, j) of its
// entries summed in their order: an index not below `bound` first, then the
// smallest index held twice. Rising indices cost one comparison each, and
// only the last is compared with the bound.
template <class Term>
point_scan_t scan_point(const uint32_t* ind, uint64_t n, uint32_t bound, RepeatFinder& finder, Term term)
{
    point_scan_t r;
    if (n == 0)
        return r;
    if (!point_rises(ind, n))
        return scan_unordered(ind, n, bound, finder, term);
    if (ind[n - 1] >= bound) {
        r.fault = point_fault_t::out_of_range;
        return r;
    }
    r.sum = sum_terms(ind, n, term);
    return r;
}

// The fault of one point of n indices, if any, as scan_point finds it.
inline point_scan_t check_point(const uint32_t* ind, uint64_t n, uint32_t bound, RepeatFinder& finder)
{
    return scan_point(ind, n, bound, finder, no_term_t());
}

// An index out of range or repeated in a caller's sparse point; the bindings
// raise it as an argument error. Points are examples (CSR) or, transposed,
// features (CSC).
class SparsePointError : public std::runtime_error {
public:
    SparsePointError(point_fault_t fault, bool transpose, uint32_t point, uint32_t index)
        : std::runtime_error(message(fault, transpose, point, index))
    {
    }

private:
    static std::string message(point_fault_t fault, bool transpose, uint32_t point, uint32_t index)
    {
        if (fault == point_fault_t::out_of_range)
            return transpose ? "The elements of indices must be smaller than the number of examples."
                             : "The elements of indices must be smaller than the number of features.";
        char msg[320];
        std::snprintf(msg, sizeof(msg),
                      "%s %u holds %s index %u more than once (duplicate entries). Sum the duplicates first, "
                      "e.g. with scipy.sparse's sum_duplicates().",
                      transpose ? "Feature" : "Example", point, transpose ? "example" : "feature", index);
        return msg;
    }
};

// Walks points 0 .. num_pt - 1 on the calling thread's OpenMP team, each
// thread over a contiguous block with one RepeatFinder; visit(p, finder)
// returns the point's fault. A thread stops at its first fault, or at a point
// after one already found, so the smallest faulty point is always found and
// returned (num_pt when there is none) whatever the number of threads.
// `start` gives the points' offsets, used only to size each thread's finder.
template <class Visit>
uint32_t first_faulty_point(const uint64_t* start, uint32_t num_pt, uint32_t bound, Visit& visit)
{
    std::atomic<uint32_t> first { num_pt };
    if (num_pt == 0)
        return num_pt;
    OMP::parallel([&](std::exception_ptr&) {
        uint32_t b = 0, e = 0;
        OMP::detail::static_block<uint32_t>(num_pt, static_cast<uint32_t>(omp_get_num_threads()),
                                            static_cast<uint32_t>(omp_get_thread_num()), b, e);
        RepeatFinder finder(bound, start[e] > start[b] ? start[e] - start[b] : 0);
        for (uint32_t p = b; p < e && p < first.load(std::memory_order_relaxed); p++) {
            if (visit(p, finder) == point_fault_t::none)
                continue;
            uint32_t seen = first.load(std::memory_order_relaxed);
            while (p < seen && !first.compare_exchange_weak(seen, p, std::memory_order_relaxed))
                ;
            break;
        }
    });
    return first.load();
}

// Checks num_pt points of caller arrays whose offsets are already checked, on
// num_threads threads; throws SparsePointError for the first point at fault.
// The caller's OpenMP team size is left as it was.
inline void check_sparse_points(const uint64_t* start, const uint32_t* ind, uint32_t num_pt, uint32_t bound,
                                bool transpose, int num_threads)
{
    struct team_t {
        int saved = omp_get_max_threads();
        ~team_t() { omp_set_num_threads(saved); }
    } team;
    omp_set_num_threads(std::max(num_threads, 1));
    auto visit = [&](uint32_t p, RepeatFinder& finder) {
        return check_point(ind + start[p], start[p + 1] - start[p], bound, finder).fault;
    };
    const uint32_t bad = first_faulty_point(start, num_pt, bound, visit);
    if (bad == num_pt)
        return;
    const uint64_t     n = start[bad + 1] - start[bad];
    RepeatFinder       finder(bound, n);
    const point_scan_t r = check_point(ind + start[bad], n, bound, finder);
    throw SparsePointError(r.fault, transpose, bad, r.repeated);
}

} // namespace glm
