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
#include <memory>
#include <vector>

#include "FloatBits.h"
#include "OMP.h"

#include <emmintrin.h>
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

    // The range of leaves whose largest magnitude is most and smallest
    // nonzero one least, as bits (least all ones: no nonzero leaf). As add:
    // a subnormal counts as exponent 1.
    static LeafRange of_magnitudes(uint32_t least, uint32_t most)
    {
        return LeafRange(-0.0, 0, least == 0xffffffffu ? 0xffu : std::max<uint32_t>(least >> 23, 1),
                         most == 0 ? 0u : std::max<uint32_t>(most >> 23, 1));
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
        if (!exact_from(start))
            return false;
        *total = start + sum_;
        return true;
    }

    // Whether no order of adding start and the leaves can round: as
    // exact_total, for any leaves within this range (no more of them, none
    // of a magnitude outside it).
    bool exact_from(double start) const
    {
        if (hi_ == 0xff)
            return false;
        // A nonzero leaf of biased exponent x is below 2^(x - 126) in magnitude.
        return exact_within(start, lo_, static_cast<double>(n_) * pow2(static_cast<int>(hi_) - 126));
    }

    // Whether start and leaves whose nonzero ones have biased exponents of
    // lo or more (as counted by add; 0xff: no nonzero leaf) and whose
    // magnitudes add up to at most bound (in a sum that may round down by a
    // few units of 2^-53 of it) add up alike in any order.
    static bool exact_within(double start, uint32_t lo, double bound)
    {
        if (lo == 0xff) // no leaf but zeros: a signed zero, as one by one
            return true;
        // A nonzero leaf of biased exponent x is a multiple of 2^(x - 150).
        int e = static_cast<int>(lo) - 150;
        if (start != 0.0) {
            uint64_t b;
            std::memcpy(&b, &start, 8);
            const int x = static_cast<int>((b >> 52) & 0x7ff);
            if (x == 0 || x == 0x7ff)
                return false;
            const uint64_t m = (b & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
            e                = std::min(e, x - 1075 + __builtin_ctzll(m));
            bound += pow2(x - 1022);
        }
        // Partial sums are then multiples of 2^e, normal (no flush to zero)
        // and at most 2^52 2^e (half of 2^53 2^e: room for the bound's rounding).
        return e >= -1022 && bound <= pow2(52 + e);
    }

private:
    // 2^k for k in -1022 .. 1023, infinity above.
    static double pow2(int k)
    {
        if (k > 1023)
            return HUGE_VAL;
        const uint64_t b = uint64_t(k + 1023) << 52;
        double         d;
        std::memcpy(&d, &b, 8);
        return d;
    }

    double   sum_ = -0.0; // adds nothing to any value, -0.0 included
    uint64_t n_   = 0;
    uint32_t lo_  = 0xff; // smallest and largest biased exponent of the nonzero leaves
    uint32_t hi_  = 0;
};

#ifdef __AVX2__
// Eight leaves (f32 bits) into two sums of four lanes, with their largest
// magnitude and smallest nonzero one (a zero counts as all ones) by lane.
inline void add_eight(__m256i v, __m256d& s0, __m256d& s1, __m256i& lo, __m256i& hi)
{
    const __m256i mag = _mm256_and_si256(v, _mm256_set1_epi32(0x7fffffff));
    hi                = _mm256_max_epu32(hi, mag);
    lo                = _mm256_min_epu32(lo, _mm256_or_si256(mag, _mm256_cmpeq_epi32(mag, _mm256_setzero_si256())));
    const __m256 f    = _mm256_castsi256_ps(v);
    s0                = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
    s1                = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
}
#endif

// The sum of n leaves given as f32 bits, with their range, which comes from
// the largest magnitude and the smallest nonzero one, as bits (a zero counts
// as all ones for the smallest); sums and magnitudes go in four or eight
// independent lanes.
inline LeafRange leaf_range(const uint32_t* bits, uint64_t n)
{
    double   s[4]  = { -0.0, -0.0, -0.0, -0.0 };
    uint32_t least = 0xffffffffu, most = 0;
    uint64_t i     = 0;
#ifdef __AVX2__
    if (n >= 8) {
        __m256d s0 = _mm256_set1_pd(-0.0), s1 = s0;
        __m256i lo = _mm256_set1_epi32(-1), hi = _mm256_setzero_si256();
        for (; i + 8 <= n; i += 8)
            add_eight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i)), s0, s1, lo, hi);
        alignas(32) uint32_t l[8], h[8];
        _mm256_storeu_pd(s, _mm256_add_pd(s0, s1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
        least = *std::min_element(l, l + 8);
        most  = *std::max_element(h, h + 8);
    }
#else
    if (n >= 4) {
        // SSE2 has signed comparisons only: magnitudes are below 2^31, and
        // a zero counts as 0x7fffffff (a NaN's, which the largest catches).
        const __m128i mask = _mm_set1_epi32(0x7fffffff);
        __m128d       s0 = _mm_set1_pd(-0.0), s1 = s0;
        __m128i       lo = mask, hi = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
            const __m128i mag = _mm_and_si128(v, mask);
            const __m128i gt  = _mm_cmpgt_epi32(mag, hi);
            hi                = _mm_or_si128(_mm_and_si128(gt, mag), _mm_andnot_si128(gt, hi));
            const __m128i nz  = _mm_or_si128(mag, _mm_and_si128(_mm_cmpeq_epi32(mag, _mm_setzero_si128()), mask));
            const __m128i lt  = _mm_cmplt_epi32(nz, lo);
            lo                = _mm_or_si128(_mm_and_si128(lt, nz), _mm_andnot_si128(lt, lo));
            const __m128 f = _mm_castsi128_ps(v);
            s0             = _mm_add_pd(s0, _mm_cvtps_pd(f));
            s1             = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
        }
        uint32_t l[4], h[4];
        _mm_storeu_pd(s, s0);
        _mm_storeu_pd(s + 2, s1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h), hi);
        least = *std::min_element(l, l + 4);
        most  = *std::max_element(h, h + 4);
        if (least == 0x7fffffffu)
            least = 0xffffffffu;
    }
#endif
    auto range = [&](uint32_t b) {
        const uint32_t mag = b & 0x7fffffff;
        most               = std::max(most, mag);
        least              = std::min(least, mag != 0 ? mag : 0xffffffffu);
    };
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; k++) {
            s[k] += static_cast<double>(f32_from_bits(bits[i + k]));
            range(bits[i + k]);
        }
    }
    for (; i < n; i++) {
        s[0] += static_cast<double>(f32_from_bits(bits[i]));
        range(bits[i]);
    }
    LeafRange r(s[0] + s[1] + (s[2] + s[3]), n, 0xff, 0);
    r.merge(LeafRange::of_magnitudes(least, most));
    return r;
}

// out plus the leaves value(0), value(1), ... (f32 bits) one by one.
template <class V> inline double add_in_order(double out, uint64_t n, V value)
{
    for (uint64_t i = 0; i < n; i++)
        out += static_cast<double>(f32_from_bits(value(i)));
    return out;
}

// M of the sums of add_in_order_many, from item i0 on, as M chains.
template <int M, class At, class Value>
void add_in_order_set(uint64_t i0, uint64_t n_trees, uint64_t W, At& at, Value& value)
{
    double*         o[M];
    const uint32_t* w[M];
    uint64_t        c[M];
    double          s[M];
    for (int k = 0; k < M; k++) {
        at(i0 + k, &o[k], &w[k], &c[k]);
        s[k] = *o[k];
    }
    for (uint64_t t = 0; t < n_trees; t++)
        for (int k = 0; k < M; k++)
            s[k] += static_cast<double>(f32_from_bits(value(t, w[k] + t * W, c[k])));
    for (int k = 0; k < M; k++)
        *o[k] = s[k];
}

// The one-by-one sums of outputs whose order matters: item i of n stands
// for output c of the row whose words start at words (value as for
// spread_trees, W words a tree); at(i, &o, &words, &c) gives them, o the
// output, which receives its start plus the row's n_trees leaves in tree
// order. Each is a chain of dependent additions: up to eight go together
// in a thread (enough to keep the adder busy), and the threads share them
// when there is more to add than starting them costs.
template <class At, class Value>
void add_in_order_many(uint64_t n, uint64_t n_trees, uint64_t W, At at, Value value)
{
    auto set = [&](int64_t q) {
        const uint64_t i0 = 8 * uint64_t(q);
        switch (std::min<uint64_t>(8, n - i0)) {
        case 1: return add_in_order_set<1>(i0, n_trees, W, at, value);
        case 2: return add_in_order_set<2>(i0, n_trees, W, at, value);
        case 3: return add_in_order_set<3>(i0, n_trees, W, at, value);
        case 4: return add_in_order_set<4>(i0, n_trees, W, at, value);
        case 5: return add_in_order_set<5>(i0, n_trees, W, at, value);
        case 6: return add_in_order_set<6>(i0, n_trees, W, at, value);
        case 7: return add_in_order_set<7>(i0, n_trees, W, at, value);
        default: return add_in_order_set<8>(i0, n_trees, W, at, value);
        }
    };
    const int64_t sets = static_cast<int64_t>((n + 7) / 8);
    if (sets > 1 && uint64_t(sets) * n_trees >= (uint64_t(1) << 12) && omp_get_max_threads() > 1)
        OMP::parallel_for(int64_t(0), sets, set);
    else
        for (int64_t q = 0; q < sets; q++)
            set(q);
}

// *out plus n leaves given as f32 bits, in order.
inline void add_leaves(const uint32_t* bits, uint64_t n, double* out)
{
    if (!leaf_range(bits, n).exact_total(*out, out))
        *out = add_in_order(*out, n, [&](uint64_t i) { return bits[i]; });
}

// Leaf words: a row's trees t0 .. t1 - 1 have their words at words + t * W,
// and value(t, words + t * W, c) is output c of tree t as f32 bits (with
// one output and W = 1, the word itself). part[c] receives the sum of
// output c over those trees, in any order, with one range for all outputs.
template <class Value>
void leaf_parts(const uint32_t* words, uint64_t W, uint64_t t0, uint64_t t1, uint64_t k1, Value value, LeafRange* part)
{
    if (k1 == 1 && W == 1) {
        part[0] = leaf_range(words + t0, t1 - t0);
        return;
    }
    // Output by output, four independent sums over the trees.
    uint32_t least = 0xffffffffu, most = 0;
    auto     range = [&](uint32_t b) {
        const uint32_t mag = b & 0x7fffffff;
        most               = std::max(most, mag);
        least              = std::min(least, mag != 0 ? mag : 0xffffffffu);
    };
    for (uint64_t c = 0; c < k1; c++) {
        double   s[4] = { -0.0, -0.0, -0.0, -0.0 };
        uint64_t t    = t0;
        for (; t + 4 <= t1; t += 4) {
            for (uint64_t k = 0; k < 4; k++) {
                const uint32_t b = value(t + k, words + (t + k) * W, c);
                s[k] += static_cast<double>(f32_from_bits(b));
                range(b);
            }
        }
        for (; t < t1; t++) {
            const uint32_t b = value(t, words + t * W, c);
            s[0] += static_cast<double>(f32_from_bits(b));
            range(b);
        }
        part[c] = LeafRange(s[0] + s[1] + (s[2] + s[3]), t1 - t0, 0xff, 0);
    }
    const LeafRange bounds = LeafRange::of_magnitudes(least, most);
    for (uint64_t c = 0; c < k1; c++)
        part[c].merge(bounds);
}

// Leaf words of a compressed model (one word a tree): the leaf value itself
// (blocks null), or the start of its class values in blocks (size words).
struct ClassBlocks {
    const uint32_t* blocks;
    uint64_t        size;
    uint32_t        operator()(uint64_t, const uint32_t* word, uint64_t c) const
    {
        return blocks != nullptr ? blocks[*word + c] : *word;
    }
};

// leaf_parts for such words: class values gathered eight trees at a time
// (by 32-bit signed positions, so for blocks below 2^31 words).
inline void leaf_parts(const uint32_t* words, uint64_t W, uint64_t t0, uint64_t t1, uint64_t k1, ClassBlocks value,
                       LeafRange* part)
{
    if (value.blocks == nullptr || W != 1 || value.size > 0x7fffffffu) {
        leaf_parts<ClassBlocks&>(words, W, t0, t1, k1, value, part);
        return;
    }
#ifdef __AVX2__
    __m256i  lo = _mm256_set1_epi32(-1), hi = _mm256_setzero_si256();
    uint32_t least = 0xffffffffu, most = 0;
    for (uint64_t c = 0; c < k1; c++) {
        const int* base = reinterpret_cast<const int*>(value.blocks + c);
        __m256d    s0 = _mm256_set1_pd(-0.0), s1 = s0;
        double     rest = -0.0;
        uint64_t   t    = t0;
        for (; t + 8 <= t1; t += 8) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + t));
            add_eight(_mm256_i32gather_epi32(base, w, 4), s0, s1, lo, hi);
        }
        for (; t < t1; t++) {
            const uint32_t b   = value.blocks[words[t] + c];
            const uint32_t mag = b & 0x7fffffff;
            rest += static_cast<double>(f32_from_bits(b));
            most  = std::max(most, mag);
            least = std::min(least, mag != 0 ? mag : 0xffffffffu);
        }
        double s[4];
        _mm256_storeu_pd(s, _mm256_add_pd(s0, s1));
        part[c] = LeafRange(s[0] + s[1] + (s[2] + s[3]) + rest, t1 - t0, 0xff, 0);
    }
    alignas(32) uint32_t l[8], h[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    least                  = std::min(least, *std::min_element(l, l + 8));
    most                   = std::max(most, *std::max_element(h, h + 8));
    const LeafRange bounds = LeafRange::of_magnitudes(least, most);
    for (uint64_t c = 0; c < k1; c++)
        part[c].merge(bounds);
#else
    leaf_parts<ClassBlocks&>(words, W, t0, t1, k1, value, part);
#endif
}

// o[0 .. k1) plus a row's leaves in tree order (nt trees, words and value
// as for leaf_parts): the exact totals where no order rounds, the leaves one
// by one otherwise.
template <class Value> void add_row(const uint32_t* words, uint64_t nt, uint64_t W, uint64_t k1, double* o, Value value)
{
    if (k1 == 1 && W == 1) {
        add_leaves(words, nt, o);
        return;
    }
    LeafRange  one[8];
    LeafRange* part = one;
    std::vector<LeafRange> many(k1 > 8 ? k1 : 0);
    if (k1 > 8)
        part = many.data();
    leaf_parts(words, W, 0, nt, k1, value, part);
    for (uint64_t c = 0; c < k1; c++) {
        if (!part[c].exact_total(o[c], o + c))
            o[c] = add_in_order(o[c], nt, [&](uint64_t t) { return value(t, words + t * W, c); });
    }
}

// In a parallel region over the trees: the calling thread's index and its
// items, those whose first tree lies in its share of the trees, so that
// items of unequal sizes still spread evenly (item i as for spread_trees).
// False for a thread beyond slots, which has no share.
template <class FirstTree>
bool region_items(uint64_t items, FirstTree first_tree, uint64_t nt, uint64_t slots, uint64_t* tid, uint64_t* first,
                  uint64_t* last)
{
    const uint64_t nthreads = std::min<uint64_t>(static_cast<uint64_t>(omp_get_num_threads()), slots);
    *tid                    = static_cast<uint64_t>(omp_get_thread_num());
    if (*tid >= nthreads)
        return false;
    auto item_from = [&](uint64_t k) {
        const uint64_t t  = k * nt / nthreads;
        uint64_t       lo = 0, hi = items;
        while (lo < hi) {
            const uint64_t mid = (lo + hi) / 2;
            if (first_tree(static_cast<uint32_t>(mid)) < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    *first = item_from(*tid);
    *last  = item_from(*tid + 1);
    return true;
}

// Rows [r0, r1) of out (k1 values a row) with the trees split over the
// threads. Item i stands for trees first_tree(i) .. first_tree(i + 1) - 1
// (first_tree(items) = n_trees). Per chunk of rows, one parallel region in
// which each thread walks its contiguous share of the items (about as many
// trees as every other thread) for every row:
// leaves(i, r, base) writes the W leaf words of each of item i's trees t
// at base + t * W; value(t, words, c) is output c of tree t, whose words are
// at words, as f32 bits. A row's words lie together; each
// thread also sums its leaves per row and output, with their range, and the
// calling thread gives each row the exact total where no order rounds,
// otherwise its leaves one by one: the serial walk's sum.
template <class FirstTree, class Leaves, class Value>
void spread_trees(uint64_t r0, uint64_t r1, uint32_t items, FirstTree first_tree, uint32_t n_trees, uint64_t W,
                  uint64_t k1, double* out, Leaves leaves, Value value)
{
    if (r1 <= r0 || items == 0)
        return;
    // The table of leaf words, about a MiB, every word written by a walk
    // before it is read.
    const uint64_t              nt    = n_trees;
    const uint64_t              rw    = nt * W; // words a row
    const uint64_t              chunk = std::max<uint64_t>(1, (uint64_t(1) << 18) / std::max<uint64_t>(rw, 1));
    const uint64_t              rows  = std::min(chunk, r1 - r0);
    const uint64_t              slots = static_cast<uint64_t>(std::max(omp_get_max_threads(), 1));
    std::unique_ptr<uint32_t[]> table(new uint32_t[rows * rw]);
    std::vector<LeafRange>      parts(slots * rows * k1);
    std::vector<uint64_t>       pending; // outputs (j k1 + c) whose order matters
    for (uint64_t c0 = r0; c0 < r1; c0 += chunk) {
        const uint64_t c1 = std::min(c0 + chunk, r1);
        const uint64_t nr = c1 - c0;
        std::fill(parts.begin(), parts.end(), LeafRange());
        OMP::parallel([&](std::exception_ptr& eptr) {
            uint64_t tid, first, last;
            if (!region_items(items, first_tree, nt, slots, &tid, &first, &last) || first >= last)
                return;
            try {
                // Items outside, rows inside: an item's trees stay in cache.
                for (uint64_t i = first; i < last; i++)
                    for (uint64_t r = c0; r < c1; r++)
                        leaves(static_cast<uint32_t>(i), r, table.get() + (r - c0) * rw);
                const uint64_t t0 = first_tree(static_cast<uint32_t>(first));
                const uint64_t t1 = first_tree(static_cast<uint32_t>(last));
                for (uint64_t j = 0; j < nr && t0 < t1; j++)
                    leaf_parts(table.get() + j * rw, W, t0, t1, k1, value, parts.data() + (tid * rows + j) * k1);
            } catch (...) {
                OMP::store_exception(eptr);
            }
        });
        pending.clear();
        for (uint64_t j = 0; j < nr; j++) {
            double* o = out + (c0 + j) * k1;
            for (uint64_t c = 0; c < k1; c++) {
                LeafRange all;
                for (uint64_t k = 0; k < slots; k++)
                    all.merge(parts[(k * rows + j) * k1 + c]);
                if (!all.exact_total(o[c], o + c))
                    pending.push_back(j * k1 + c);
            }
        }
        add_in_order_many(
            pending.size(), nt, W,
            [&](uint64_t i, double** o, const uint32_t** words, uint64_t* c) {
                const uint64_t j = pending[i] / k1;
                *c               = pending[i] % k1;
                *o               = out + (c0 + j) * k1 + *c;
                *words           = table.get() + j * rw;
            },
            value);
    }
}

// spread_trees with walks that add as they go, for few rows. add(i, r,
// lanes, mags, words) adds item i's leaves for row r to the 4 k1 doubles at
// lanes (output c at lanes + 4 c), in any order. With ranged false, every
// row's leaves add up alike in any order from its start (LeafRange::exact_from
// for the model's range): each row takes the total of its lanes. Otherwise
// add also keeps the smallest nonzero and the largest leaf magnitude (bits)
// in eight lanes each at mags and mags + 8, and writes the row's leaf word
// of each tree t at words + t; a row takes its total where its range allows
// it, its leaves one by one (value as for spread_trees, one word a tree)
// otherwise.
template <class FirstTree, class Add, class Value>
void spread_sums(uint64_t r0, uint64_t r1, uint32_t items, FirstTree first_tree, uint32_t n_trees, uint64_t k1,
                 double* out, bool ranged, Add add, Value value)
{
    if (r1 <= r0 || items == 0)
        return;
    const uint64_t nt    = n_trees;
    const uint64_t lw    = 4 * k1; // lanes a row
    const uint64_t slots = static_cast<uint64_t>(std::max(omp_get_max_threads(), 1));
    // Rows a chunk: the table of leaf words within a MiB or so.
    const uint64_t chunk = ranged ? std::max<uint64_t>(1, (uint64_t(1) << 18) / std::max<uint64_t>(nt, 1)) : r1 - r0;
    const uint64_t rows  = std::min(chunk, r1 - r0);
    // Each thread's lanes and magnitudes a cache line or more apart from
    // the next thread's, so that their adds do not contend for lines.
    const uint64_t              ls = (rows * lw + 7) / 8 * 8 + 8, ms = rows * 16 + 16;
    std::vector<double>         lanes(slots * ls);
    std::vector<uint32_t>       mags(ranged ? slots * ms : 0);
    std::unique_ptr<uint32_t[]> table(ranged ? new uint32_t[rows * nt] : nullptr);
    std::vector<uint64_t>       pending; // outputs (j k1 + c) whose order matters
    for (uint64_t c0 = r0; c0 < r1; c0 += chunk) {
        const uint64_t c1 = std::min(c0 + chunk, r1);
        const uint64_t nr = c1 - c0;
        std::fill(lanes.begin(), lanes.end(), -0.0);
        for (uint64_t m = 0; m < mags.size(); m += 16) {
            std::fill(mags.begin() + m, mags.begin() + m + 8, 0xffffffffu);
            std::fill(mags.begin() + m + 8, mags.begin() + m + 16, 0u);
        }
        pending.clear();
        OMP::parallel([&](std::exception_ptr& eptr) {
            uint64_t tid, first, last;
            if (!region_items(items, first_tree, nt, slots, &tid, &first, &last))
                return;
            double*   own  = lanes.data() + tid * ls;
            uint32_t* mine = ranged ? mags.data() + tid * ms : nullptr;
            try {
                // Items outside, rows inside: an item's trees stay in cache.
                for (uint64_t i = first; i < last; i++)
                    for (uint64_t j = 0; j < nr; j++)
                        add(static_cast<uint32_t>(i), c0 + j, own + j * lw, ranged ? mine + j * 16 : nullptr,
                            ranged ? table.get() + j * nt : nullptr);
            } catch (...) {
                OMP::store_exception(eptr);
            }
        });
        for (uint64_t j = 0; j < nr; j++) {
            uint32_t least = 0xffffffffu, most = 0;
            for (uint64_t k = 0; ranged && k < slots; k++) {
                const uint32_t* m = mags.data() + k * ms + j * 16;
                least             = std::min(least, *std::min_element(m, m + 8));
                most              = std::max(most, *std::max_element(m + 8, m + 16));
            }
            double* o = out + (c0 + j) * k1;
            for (uint64_t c = 0; c < k1; c++) {
                double sum = -0.0;
                for (uint64_t k = 0; k < slots; k++)
                    for (uint64_t l = 0; l < 4; l++)
                        sum += lanes[k * ls + j * lw + 4 * c + l];
                if (!ranged) {
                    o[c] += sum;
                    continue;
                }
                LeafRange row(sum, nt, 0xff, 0);
                row.merge(LeafRange::of_magnitudes(least, most));
                if (!row.exact_total(o[c], o + c))
                    pending.push_back(j * k1 + c);
            }
        }
        add_in_order_many(
            pending.size(), nt, 1,
            [&](uint64_t i, double** o, const uint32_t** words, uint64_t* c) {
                const uint64_t j = pending[i] / k1;
                *c               = pending[i] % k1;
                *o               = out + (c0 + j) * k1 + *c;
                *words           = table.get() + j * nt;
            },
            value);
    }
}

} // namespace tree
