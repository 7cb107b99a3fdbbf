// Sums of leaf values into a row's prediction, the same whatever the batch,
// the thread count and the deliverable.
//
// A row's output is its start value plus its trees' leaves (float) added one
// by one in tree order, in double: the sum of the serial walk. Where threads
// or vector lanes produce the leaves, adding them one by one is a chain of
// dependent additions. It is spared where no addition can round: if the start
// value and every leaf are multiples of one power of two 2^e and their
// magnitudes add up to at most 2^53 2^e, every partial sum is exact in any
// order, so a sum in any order equals the one-by-one sum (LeafRange).
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FloatBits.h"
#include "OMP.h"

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace tree {

// Leaves gathered in any order, with what tells whether that order matters.
class LeafRange {
public:
    LeafRange() = default;
    LeafRange(double sum, uint64_t n, uint32_t lo, uint32_t hi)
        : sum_(sum)
        , n_(n)
        , lo_(lo)
        , hi_(hi)
    {
    }

    void add(uint32_t bits)
    {
        if ((bits & 0x7fffffff) != 0) {
            // A subnormal counts as exponent 1 (its grid, 2^-149), whether
            // or not the thread converts it to zero.
            const uint32_t ex = std::max<uint32_t>((bits >> 23) & 0xff, 1);
            lo_               = std::min(lo_, ex);
            hi_               = std::max(hi_, ex);
        }
        sum_ += static_cast<double>(f32_from_bits(bits));
        n_++;
    }

    // The range alone: no leaf counted, nothing summed.
    LeafRange bounds() const { return LeafRange(-0.0, 0, lo_, hi_); }

    // A leaf of a known range: its value only.
    void add_value(uint32_t bits)
    {
        sum_ += static_cast<double>(f32_from_bits(bits));
        n_++;
    }

    void merge(const LeafRange& o)
    {
        sum_ += o.sum_;
        n_ += o.n_;
        lo_ = std::min(lo_, o.lo_);
        hi_ = std::max(hi_, o.hi_);
    }

    // start plus the leaves into *total, when no order of the additions can
    // round; false otherwise (and for leaves that are not finite).
    bool exact_total(double start, double* total) const
    {
        if (hi_ == 0xff)
            return false;
        if (lo_ == 0xff) { // no leaf but zeros: a signed zero, as one by one
            *total = start + sum_;
            return true;
        }
        // A nonzero leaf of biased exponent x is a multiple of 2^(x - 150)
        // below 2^(x - 126) in magnitude.
        int    e     = static_cast<int>(lo_) - 150;
        double bound = std::ldexp(static_cast<double>(n_), static_cast<int>(hi_) - 126);
        if (start != 0.0) {
            uint64_t b;
            std::memcpy(&b, &start, 8);
            const int x = static_cast<int>((b >> 52) & 0x7ff);
            if (x == 0 || x == 0x7ff)
                return false;
            const uint64_t m = (b & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
            e                = std::min(e, x - 1075 + __builtin_ctzll(m));
            bound += std::ldexp(1.0, x - 1022);
        }
        // Partial sums are then multiples of 2^e, normal (no flush to zero)
        // and below 2^53 2^e (with room for the bound's rounding).
        if (e < -1022 || bound > std::ldexp(1.0, 51 + e))
            return false;
        *total = start + sum_;
        return true;
    }

private:
    double   sum_ = -0.0; // adds nothing to any value, -0.0 included
    uint64_t n_   = 0;
    uint32_t lo_  = 0xff; // smallest and largest biased exponent of the nonzero leaves
    uint32_t hi_  = 0;
};

// The sum of n leaves given as f32 bits, with their range (Ranges) or
// without it (for leaves whose range is known beforehand).
template <bool Ranges> inline LeafRange leaf_sum(const uint32_t* bits, uint64_t n)
{
    LeafRange r;
    uint64_t  i = 0;
#ifdef __AVX2__
    if (n >= 8) {
        // The largest magnitude and the smallest nonzero one, as bits (a
        // zero counts as all ones for the smallest): their exponents after.
        const __m256i mask = _mm256_set1_epi32(0x7fffffff);
        __m256d       s0 = _mm256_set1_pd(-0.0), s1 = s0;
        __m256i       lo = _mm256_set1_epi32(-1), hi = _mm256_setzero_si256();
        for (; i + 8 <= n; i += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i));
            if (Ranges) {
                const __m256i mag = _mm256_and_si256(v, mask);
                hi                = _mm256_max_epu32(hi, mag);
                lo = _mm256_min_epu32(lo, _mm256_or_si256(mag, _mm256_cmpeq_epi32(mag, _mm256_setzero_si256())));
            }
            const __m256 f = _mm256_castsi256_ps(v);
            s0             = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
            s1             = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
        }
        alignas(32) double   s[4];
        alignas(32) uint32_t l[8], h[8];
        _mm256_store_pd(s, _mm256_add_pd(s0, s1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
        const uint32_t least = *std::min_element(l, l + 8), most = *std::max_element(h, h + 8);
        // As LeafRange::add: a subnormal counts as exponent 1.
        r = LeafRange(s[0] + s[1] + (s[2] + s[3]), i, least == 0xffffffffu ? 0xffu : std::max<uint32_t>(least >> 23, 1),
                      most == 0 ? 0u : std::max<uint32_t>(most >> 23, 1));
    }
#endif
    // Four ranges side by side: four independent chains of additions.
    LeafRange q[4];
    for (; i < n; i++) {
        if (Ranges)
            q[i & 3].add(bits[i]);
        else
            q[i & 3].add_value(bits[i]);
    }
    for (const LeafRange& p : q)
        r.merge(p);
    return r;
}

inline LeafRange leaf_range(const uint32_t* bits, uint64_t n) { return leaf_sum<true>(bits, n); }

// out plus the leaves value(0), value(1), ... (f32 bits) one by one.
template <class V> inline double add_in_order(double out, uint64_t n, V value)
{
    for (uint64_t i = 0; i < n; i++)
        out += static_cast<double>(f32_from_bits(value(i)));
    return out;
}

// *out plus n leaves given as f32 bits, in order. known: a range that
// holds every leaf (of a model whose leaves never round), or null.
inline void add_leaves(const uint32_t* bits, uint64_t n, double* out, const LeafRange* known = nullptr)
{
    LeafRange r = known != nullptr ? leaf_sum<false>(bits, n) : leaf_sum<true>(bits, n);
    if (known != nullptr)
        r.merge(*known);
    if (!r.exact_total(*out, out))
        *out = add_in_order(*out, n, [&](uint64_t i) { return bits[i]; });
}

// o[0 .. k1) plus a row's leaves in tree order: nt leaf words, output c of
// tree t's word being value(t, word, c) (f32 bits; with one output the word
// itself).
template <class Value>
void add_row(const uint32_t* words, uint64_t nt, uint64_t k1, double* o, Value value, const LeafRange* known = nullptr)
{
    if (k1 == 1) {
        add_leaves(words, nt, o, known);
        return;
    }
    for (uint64_t c = 0; c < k1; c++) {
        LeafRange r;
        for (uint64_t t = 0; t < nt; t++)
            r.add(value(t, words[t], c));
        if (!r.exact_total(o[c], o + c))
            o[c] = add_in_order(o[c], nt, [&](uint64_t t) { return value(t, words[t], c); });
    }
}

// Rows [r0, r1) of out (k1 values a row) with the trees split over the
// threads. Item i stands for trees first_tree(i) .. first_tree(i + 1) - 1
// (first_tree(items) = n_trees). Per chunk of rows, one parallel region in
// which each thread walks the items of its contiguous share for every row:
// leaves(i, r, words) writes the leaf words of item i's trees at
// words[tree], and the thread notes, per row and output, the range of its
// leaves; value(t, word, c) is output c of tree t's leaf word as f32 bits
// (with one output a leaf word must be those bits). Each row then gets the
// exact total where no order rounds, otherwise its leaves one by one from
// the table: the serial walk's sum either way. known, with one output: a
// range that holds every leaf (the threads then only sum), or null.
template <class FirstTree, class Leaves, class Value>
void spread_trees(uint64_t r0, uint64_t r1, uint32_t items, FirstTree first_tree, uint32_t n_trees, uint64_t k1,
                  double* out, Leaves leaves, Value value, const LeafRange* known = nullptr)
{
    if (r1 <= r0 || items == 0)
        return;
    // The table of leaf words holds about a MiB; many rows (64 or more) are
    // totalled by all threads after a barrier, few by the calling thread.
    const uint64_t         nt    = n_trees;
    const uint64_t         chunk = std::max<uint64_t>(1, (uint64_t(1) << 18) / std::max<uint64_t>(nt, 1));
    const uint64_t         rows  = std::min(chunk, r1 - r0);
    const uint64_t         slots = static_cast<uint64_t>(std::max(omp_get_max_threads(), 1));
    std::vector<uint32_t>  table(rows * nt);
    std::vector<LeafRange> parts(slots * rows * k1);
    for (uint64_t c0 = r0; c0 < r1; c0 += chunk) {
        const uint64_t c1 = std::min(c0 + chunk, r1);
        const uint64_t nr = c1 - c0;
        std::fill(parts.begin(), parts.end(), LeafRange());
        auto total = [&](uint64_t j) {
            const uint32_t* words = table.data() + j * nt;
            double*         o     = out + (c0 + j) * k1;
            for (uint64_t c = 0; c < k1; c++) {
                LeafRange all = k1 == 1 && known != nullptr ? *known : LeafRange();
                for (uint64_t k = 0; k < slots; k++)
                    all.merge(parts[(k * rows + j) * k1 + c]);
                if (!all.exact_total(o[c], o + c))
                    o[c] = add_in_order(o[c], nt, [&](uint64_t t) { return value(t, words[t], c); });
            }
        };
        OMP::parallel([&](std::exception_ptr& eptr) {
            const uint64_t nthreads = std::min<uint64_t>(static_cast<uint64_t>(omp_get_num_threads()), slots);
            const uint64_t tid      = static_cast<uint64_t>(omp_get_thread_num());
            uint64_t       first = 0, last = 0;
            if (tid < nthreads)
                OMP::detail::static_block<uint64_t>(items, nthreads, tid, first, last);
            try {
                // Items outside, rows inside: an item's trees stay in cache.
                for (uint64_t i = first; i < last; i++)
                    for (uint64_t r = c0; r < c1; r++)
                        leaves(static_cast<uint32_t>(i), r, table.data() + (r - c0) * nt);
                const uint64_t t0 = first < last ? first_tree(static_cast<uint32_t>(first)) : 0;
                const uint64_t t1 = first < last ? first_tree(static_cast<uint32_t>(last)) : 0;
                for (uint64_t j = 0; j < nr && t0 < t1; j++) {
                    const uint32_t* words = table.data() + j * nt;
                    LeafRange*      own   = parts.data() + (tid * rows + j) * k1;
                    if (k1 == 1) {
                        own[0] = known != nullptr ? leaf_sum<false>(words + t0, t1 - t0) : leaf_range(words + t0, t1 - t0);
                        continue;
                    }
                    for (uint64_t t = t0; t < t1; t++)
                        for (uint64_t c = 0; c < k1; c++)
                            own[c].add(value(t, words[t], c));
                }
            } catch (...) {
                OMP::store_exception(eptr);
            }
            if (nr < 64)
                return;
            // Every thread of the team reaches the barrier.
#pragma omp barrier
            if (tid >= nthreads || eptr)
                return;
            uint64_t j0, j1;
            OMP::detail::static_block<uint64_t>(nr, nthreads, tid, j0, j1);
            for (uint64_t j = j0; j < j1; j++)
                total(j);
        });
        for (uint64_t j = 0; nr < 64 && j < nr; j++)
            total(j);
    }
}

} // namespace tree
