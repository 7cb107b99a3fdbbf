// Prediction of compressed ensembles: the scalar walks and thread policies
// of both deliverables and, in the AVX2 deliverable only, the eight-lane
// walks (eight trees for one row, or one tree for eight rows).
//
// Every walk sends a row right when its go-left test fails, NaN included:
// the scalar tests are ordered comparisons (false for NaN) and the vector
// ones compute the go-right mask with unordered predicates (true for NaN).
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ComprTreeEnsembleModel.h"
#include "FloatBits.h"
#include "LeafSums.h"
#include "OMP.h"
#include "TreePredictor.h"

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace tree {

namespace {

    template <typename I> struct entry_bits {
        static constexpr uint32_t top  = 1u << (8 * sizeof(I) - 1);
        static constexpr uint32_t next = 1u << (8 * sizeof(I) - 2);
        static constexpr uint32_t mask = next - 1;
        static constexpr uint32_t wi   = sizeof(I) == 1 ? 0 : (sizeof(I) == 2 ? 1 : 2);
    };

    template <typename I> inline uint32_t entry_at(const I* base, uint64_t k)
    {
        I v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(base) + k * sizeof(I), sizeof(I));
        return v;
    }

    inline uint32_t word_at(const void* p)
    {
        uint32_t u;
        std::memcpy(&u, p, 4);
        return u;
    }

    inline float float_at(const void* p)
    {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }

    inline uint32_t resolve_threads(uint32_t n_threads)
    {
        return n_threads != 0 ? n_threads : static_cast<uint32_t>(std::max(omp_get_num_procs(), 1));
    }

    // Rows per tile of the row-parallel and row-block work: the tile's rows
    // and outputs stay in the first cache level while the trees pass over it.
    constexpr uint64_t kRowTile = 128;

    // Rows whose walks of one perfect-binary tree the scalar code interleaves.
    constexpr int kScalarRows = 16;

} // namespace

inline bool ComprTreeEnsembleModel::nan_left_at(const float* t) const
{
    const uint64_t k = static_cast<uint64_t>(reinterpret_cast<const uint32_t*>(t) - compr_tree_ensemble_);
    return ((nan_left_[k >> 5] >> (k & 31)) & 1u) != 0;
}

template <bool b1, bool b3> inline bool ComprTreeEnsembleModel::go_left(float x, const float* t) const
{
    const float v    = float_at(t);
    const bool  left = b1 ? x <= v : x < v;
    if constexpr (b3)
        return left || (x != x && nan_left_at(t));
    return left;
}

template <typename I, bool b1, bool b3>
bool ComprTreeEnsembleModel::proc_seq_cnode(uint32_t* next, uint32_t last, const I* entries,
                                            const float* thresholds, const uint32_t* children, const float* row,
                                            uint32_t* leaf) const
{
    using B = entry_bits<I>;
    for (uint8_t i = 0; i < last; i++) {
        const uint32_t e    = entry_at(entries, i);
        const bool     left = go_left<b1, b3>(row[e & B::mask], thresholds + i);
        if (left == ((e & B::top) != 0)) {
            const uint32_t c = word_at(children + i);
            if (e & B::next) {
                *leaf = c;
                return false;
            }
            *next = c;
            return true;
        }
    }
    const uint32_t e = entry_at(entries, last);
    uint32_t       c;
    bool           is_leaf;
    if (go_left<b1, b3>(row[e & B::mask], thresholds + last)) {
        c       = word_at(children + last);
        is_leaf = (e & B::next) != 0;
    } else {
        c       = word_at(children + last + 1);
        is_leaf = (e & B::top) != 0;
    }
    if (is_leaf) {
        *leaf = c;
        return false;
    }
    *next = c;
    return true;
}

template <typename I, bool b1, bool b3> uint32_t ComprTreeEnsembleModel::tree_leaf(uint32_t t, const float* row) const
{
    const I*     P = static_cast<const I*>(root_entries_[t]);
    const float* B = thr_base_[t];
    const uint32_t L = root_len_[t];
    if (perfect_bin_[t]) {
        uint32_t a = 1;
        for (uint32_t l = 0; l < L; l++)
            a = 2 * a + (go_left<b1, b3>(row[entry_at(P, a)], B + a) ? 0 : 1);
        return word_at(B + a);
    }
    constexpr uint32_t wi = entry_bits<I>::wi;
    uint32_t           next, leaf;
    if (!proc_seq_cnode<I, b1, b3>(&next, L - 1, P + 1, B + 1, child_base_[t] + 1, row, &leaf))
        return leaf;
    const uint32_t* w = compr_tree_ensemble_;
    for (;;) {
        const uint32_t* N    = w + next;
        const uint32_t  type = word_at(N) & 0x1f;
        if (!proc_seq_cnode<I, b1, b3>(&next, type - 17, reinterpret_cast<const I*>(N) + 1,
                                   reinterpret_cast<const float*>(N + offsets.thr[wi][type]),
                                   N + offsets.child[wi][type], row, &leaf))
            return leaf;
    }
}

template <bool b2> inline void ComprTreeEnsembleModel::add_leaf(uint32_t leaf, double* out_row) const
{
    if (!b2) {
        *out_row += static_cast<double>(f32_from_bits(leaf));
    } else {
        const uint32_t* block = compr_tree_ensemble_ + leaf;
        for (uint32_t c = 0; c + 1 < num_classes; c++)
            out_row[c] += static_cast<double>(float_at(block + c));
    }
}

inline void ComprTreeEnsembleModel::add_to_sums(uint32_t leaf, uint32_t lane, double* sums, uint32_t* mags) const
{
    const uint32_t k1 = num_classes > 2 ? num_classes - 1 : 1;
    for (uint32_t c = 0; c < k1; c++) {
        const uint32_t v = num_classes > 2 ? compr_tree_ensemble_[leaf + c] : leaf;
        sums[4 * uint64_t(c) + lane] += static_cast<double>(f32_from_bits(v));
        if (mags != nullptr) {
            const uint32_t mag = v & 0x7fffffff;
            mags[0]            = std::min(mags[0], mag != 0 ? mag : 0xffffffffu);
            mags[8]            = std::max(mags[8], mag);
        }
    }
}

bool ComprTreeEnsembleModel::order_free(const double* starts, uint64_t n) const
{
    // A row's leaves lie within the model's range.
    for (uint64_t i = 0; i < n; i++)
        if (!LeafRange::exact_within(starts[i], leaf_lo_, leaf_mag_sum_))
            return false;
    return true;
}

template <typename I, bool b1, bool b2, bool b3>
void ComprTreeEnsembleModel::tree_predict(uint32_t t, const float* row, double* out_row) const
{
    add_leaf<b2>(tree_leaf<I, b1, b3>(t, row), out_row);
}

template <typename I, bool b1, bool b2, bool b3, int N>
void ComprTreeEnsembleModel::perfect_rows(uint32_t t, const float* x, uint64_t nf, double* out) const
{
    const I*       P = static_cast<const I*>(root_entries_[t]);
    const float*   B = thr_base_[t];
    const uint32_t L = root_len_[t];
    uint32_t       a[N];
    for (int r = 0; r < N; r++)
        a[r] = 1;
    for (uint32_t l = 0; l < L; l++)
        for (int r = 0; r < N; r++)
            a[r] = 2 * a[r] + (go_left<b1, b3>(x[r * nf + entry_at(P, a[r])], B + a[r]) ? 0 : 1);
    const uint64_t K1 = b2 ? uint64_t(num_classes) - 1 : 1;
    for (int r = 0; r < N; r++) {
        const uint32_t leaf = word_at(B + a[r]);
        if (!b2) {
            out[r] += static_cast<double>(f32_from_bits(leaf));
        } else {
            const uint32_t* block = compr_tree_ensemble_ + leaf;
            for (uint64_t c = 0; c < K1; c++)
                out[r * K1 + c] += static_cast<double>(float_at(block + c));
        }
    }
}

template <typename I, bool b1, bool b2, bool b3>
void ComprTreeEnsembleModel::ensemble_predict(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                                              uint32_t T) const
{
    const uint64_t K1 = b2 ? uint64_t(num_classes) - 1 : 1;
    const uint64_t nf = num_ft;
    const uint64_t E  = num_ex;
    const uint32_t nt = n_trees;

    // Rows [r0, r1): every row adds the trees in order (tile by tile, trees
    // outside, rows inside).
    auto rows = [&](uint64_t r0, uint64_t r1) {
        for (uint64_t c0 = r0; c0 < r1; c0 += kRowTile) {
            const uint64_t c1 = std::min(c0 + kRowTile, r1);
            for (uint32_t t = 0; t < nt; t++) {
                if (perfect_bin_[t]) {
                    uint64_t r = c0;
                    for (; r + kScalarRows <= c1; r += kScalarRows)
                        perfect_rows<I, b1, b2, b3, kScalarRows>(t, x + r * nf, nf, out + r * K1);
                    for (; r < c1; r++)
                        perfect_rows<I, b1, b2, b3, 1>(t, x + r * nf, nf, out + r * K1);
                } else {
                    for (uint64_t r = c0; r < c1; r++)
                        tree_predict<I, b1, b2, b3>(t, x + r * nf, out + r * K1);
                }
            }
        }
    };

    if (T == 1) {
        rows(0, E);
    } else if (E > 31) {
        const int64_t tiles = static_cast<int64_t>((E + kRowTile - 1) / kRowTile);
        OMP::parallel_for(int64_t(0), tiles, [&](int64_t k) {
            const uint64_t r0 = uint64_t(k) * kRowTile;
            rows(r0, std::min(r0 + kRowTile, E));
        });
    } else {
        // Few rows: the trees split over the threads.
        spread_trees(
            0, E, nt, [](uint32_t i) { return uint64_t(i); }, nt, 1, K1, out,
            [&](uint32_t t, uint64_t r, uint32_t* base) { base[t] = tree_leaf<I, b1, b3>(t, x + r * nf); },
            ClassBlocks { b2 ? compr_tree_ensemble_ : nullptr, num_words });
    }
}

#ifdef __AVX2__

namespace {

    // Entries at entry positions e (in entry units from the start of the
    // word array), read as the 32-bit words that hold them.
    template <typename I> inline __m256i gather_entries(const uint32_t* w, __m256i e)
    {
        const int* base = reinterpret_cast<const int*>(w);
        if constexpr (sizeof(I) == 4) {
            return _mm256_i32gather_epi32(base, e, 4);
        } else if constexpr (sizeof(I) == 2) {
            const __m256i g  = _mm256_i32gather_epi32(base, _mm256_srli_epi32(e, 1), 4);
            const __m256i sh = _mm256_slli_epi32(_mm256_and_si256(e, _mm256_set1_epi32(1)), 4);
            return _mm256_and_si256(_mm256_srlv_epi32(g, sh), _mm256_set1_epi32(0xffff));
        } else {
            const __m256i g  = _mm256_i32gather_epi32(base, _mm256_srli_epi32(e, 2), 4);
            const __m256i sh = _mm256_slli_epi32(_mm256_and_si256(e, _mm256_set1_epi32(3)), 3);
            return _mm256_and_si256(_mm256_srlv_epi32(g, sh), _mm256_set1_epi32(0xff));
        }
    }

    // Entry units per word: log2 of 4 / sizeof(I).
    template <typename I> constexpr int kUnitShift = sizeof(I) == 4 ? 0 : (sizeof(I) == 2 ? 1 : 2);

    // Go-right mask of eight lanes: the go-left test fails, NaN included.
    template <bool b1> inline __m256i go_right(__m256 v, __m256 t)
    {
        return _mm256_castps_si256(_mm256_cmp_ps(v, t, b1 ? _CMP_NLE_UQ : _CMP_NLT_UQ));
    }

    // Go-right mask with the lanes whose value is NaN sent left where the
    // bitmap marks their test (threshold word indexes in w).
    inline __m256i nan_fix_lanes(__m256i right, __m256 v, __m256i w, const uint32_t* bitmap)
    {
        const int nan = _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        if (nan == 0)
            return right;
        alignas(32) int32_t r[8];
        alignas(32) uint32_t k[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(r), right);
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), w);
        for (int lane = 0; lane < 8; lane++)
            if (((nan >> lane) & 1) && ((bitmap[k[lane] >> 5] >> (k[lane] & 31)) & 1u))
                r[lane] = 0;
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(r));
    }

} // namespace

template <typename I, bool b1, bool b3, int NG, bool Rg>
void ComprTreeEnsembleModel::lockstep_trees(uint32_t g0, const float* xr, uint32_t* leaves, double* sums,
                                            uint32_t* mags) const
{
    // NG groups of eight trees, all of one root type (checked by the
    // caller), walked together for one row: NG independent lane sets. The
    // leaf values are added, in any order, to four doubles per output
    // (output c at sums + 4 c). With Rg, the leaf words also go to leaves in
    // tree order, for the caller to sum as the per-tree walks would, and the
    // values' smallest nonzero and largest magnitude are kept in eight lanes
    // each (mags, mags + 8), from which the caller learns whether the order
    // matters.
    const uint32_t* w    = compr_tree_ensemble_;
    const uint32_t  type = w[w[4 + 8 * uint64_t(g0)]] & 0x1f;
    const uint32_t  d    = root_len_[8 * uint64_t(g0)];
    const int       T    = int(offsets.thr[entry_bits<I>::wi][type]);
    const float*    wf   = reinterpret_cast<const float*>(w);
    __m256i         a[NG], e[NG], h[NG];
    for (int k = 0; k < NG; k++) {
        const __m256i R = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 4 + 8 * (uint64_t(g0) + k)));
        a[k]            = _mm256_set1_epi32(1);
        e[k]            = _mm256_add_epi32(_mm256_slli_epi32(R, kUnitShift<I>), a[k]);
        h[k]            = _mm256_add_epi32(R, _mm256_set1_epi32(T));
    }
    for (uint32_t l = 0; l < d; l++) {
        for (int k = 0; k < NG; k++) {
            const __m256i f     = gather_entries<I>(w, e[k]);
            const __m256  v     = _mm256_i32gather_ps(xr, f, 4);
            const __m256  th    = _mm256_i32gather_ps(wf, h[k], 4);
            __m256i       right = go_right<b1>(v, th);
            if constexpr (b3)
                right = nan_fix_lanes(right, v, h[k], nan_left_);
            const __m256i delta = _mm256_sub_epi32(a[k], right);
            a[k]                = _mm256_add_epi32(a[k], delta);
            e[k]                = _mm256_add_epi32(e[k], delta);
            h[k]                = _mm256_add_epi32(h[k], delta);
        }
    }
    __m256i L[NG];
    for (int k = 0; k < NG; k++) {
        L[k] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(w), h[k], 4);
        if constexpr (Rg)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaves + 8 * k), L[k]);
    }
    const __m256i mask = _mm256_set1_epi32(0x7fffffff);
    __m256i       lo   = Rg ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mags)) : _mm256_setzero_si256();
    __m256i       hi   = Rg ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mags + 8)) : lo;
    auto          add  = [&](__m256d acc, __m256i v) {
        if constexpr (Rg) {
            const __m256i mag = _mm256_and_si256(v, mask);
            hi                = _mm256_max_epu32(hi, mag);
            lo = _mm256_min_epu32(lo, _mm256_or_si256(mag, _mm256_cmpeq_epi32(mag, _mm256_setzero_si256())));
        }
        const __m256 f = _mm256_castsi256_ps(v);
        return _mm256_add_pd(acc, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)),
                                                _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1))));
    };
    if (num_classes <= 2) { // one output: the leaf words are the values
        __m256d acc = _mm256_loadu_pd(sums);
        for (int k = 0; k < NG; k++)
            acc = add(acc, L[k]);
        _mm256_storeu_pd(sums, acc);
    } else { // output c: word c of the leaf's class block
        for (uint32_t c = 0; c + 1 < num_classes; c++) {
            __m256d acc = _mm256_loadu_pd(sums + 4 * uint64_t(c));
            for (int k = 0; k < NG; k++)
                acc = add(acc, _mm256_i32gather_epi32(reinterpret_cast<const int*>(w),
                                                      _mm256_add_epi32(L[k], _mm256_set1_epi32(int(c))), 4));
            _mm256_storeu_pd(sums + 4 * uint64_t(c), acc);
        }
    }
    if constexpr (Rg) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mags), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mags + 8), hi);
    }
}

template <typename I, bool b1, bool b3, bool Rg>
void ComprTreeEnsembleModel::walk_groups(uint32_t g0, uint32_t g1, const float* xr, uint32_t* leaves,
                                         double* sums, uint32_t* mags) const
{
    // Trees 8 g0 .. 8 g1 - 1 for one row, as lockstep_trees takes them (with
    // Rg their leaf words from leaves[0] on). Runs of four lockstep groups of
    // one root type go together; other uniform groups alone; groups that
    // are not uniform tree by tree.
    const uint32_t* w         = compr_tree_ensemble_;
    auto            root_word = [&](uint32_t g) { return w[w[4 + 8 * uint64_t(g)]] & 0x1f; };
    for (uint32_t g = g0; g < g1;) {
        uint32_t* out = Rg ? leaves + 8 * uint64_t(g - g0) : nullptr;
        if (!group_uniform_[g]) {
            for (uint32_t k = 0; k < 8; k++) {
                const uint32_t leaf = tree_leaf<I, b1, b3>(8 * g + k, xr);
                if constexpr (Rg)
                    out[k] = leaf;
                add_to_sums(leaf, k & 3, sums, Rg ? mags : nullptr);
            }
            g++;
            continue;
        }
        uint32_t run = 1;
        while (run < 4 && g + run < g1 && group_uniform_[g + run] && root_word(g + run) == root_word(g))
            run++;
        if (run == 4) {
            lockstep_trees<I, b1, b3, 4, Rg>(g, xr, out, sums, mags);
            g += 4;
        } else {
            lockstep_trees<I, b1, b3, 1, Rg>(g, xr, out, sums, mags);
            g++;
        }
    }
}

namespace {

    // The eight entries of heap indexes base .. base + 7, widened to 32 bits.
    template <typename I> inline __m256i load_entries8(const uint32_t* w, uint64_t pos)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(w) + pos * sizeof(I);
        if constexpr (sizeof(I) == 1)
            return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        else if constexpr (sizeof(I) == 2)
            return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        else
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }

    // Levels with at most this many nodes pick entries and thresholds out of
    // registers (permutes) instead of gathering them.
    constexpr uint32_t kPermuteLevels = 5; // levels 0 .. 4: 1 .. 16 nodes

    // Lane sets (row blocks of eight) that walk one tree together: enough
    // independent gathers in flight to hide their latency.
    constexpr int kLaneSets = 8;

} // namespace

template <typename I, bool b1, bool b2, bool b3, int NB>
void ComprTreeEnsembleModel::tree_predict_i(uint32_t t, const float* xb, uint32_t num_ft, double* ob) const
{
    // NB row blocks (8 * NB rows) walk the tree together: NB independent
    // lane sets, so that the gathers of one set overlap those of the others.
    // Lane state is the heap index a; the entry of a lies at entry position
    // eR + a and its threshold (or leaf word) at word hR + a.
    const uint32_t* w    = compr_tree_ensemble_;
    const uint32_t  R    = w[4 + uint64_t(t)];
    const uint32_t  type = w[R] & 0x1f;
    const uint32_t  d    = root_len_[t];
    const int       nf   = static_cast<int>(num_ft);
    const float*    wf   = reinterpret_cast<const float*>(w);
    const uint64_t  eR   = uint64_t(R) << kUnitShift<I>;
    const uint64_t  hR   = uint64_t(R) + offsets.thr[entry_bits<I>::wi][type] - 1;
    const __m256i   veR  = _mm256_set1_epi32(int(eR));
    const __m256i   vhR  = _mm256_set1_epi32(int(hR));
    __m256i         offs[NB], a[NB];
    for (int b = 0; b < NB; b++) {
        offs[b] = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(nf));
        offs[b] = _mm256_add_epi32(offs[b], _mm256_set1_epi32(8 * b * nf));
        a[b]    = _mm256_set1_epi32(1);
    }
    for (uint32_t l = 0; l < d; l++) {
        __m256i f[NB];
        __m256  th[NB];
        if (l < kPermuteLevels) {
            const uint32_t base = 1u << l;
            const __m256i  vb   = _mm256_set1_epi32(int(base));
            const __m256i  e0   = load_entries8<I>(w, eR + base);
            const __m256   t0   = _mm256_loadu_ps(wf + hR + base);
            if (base <= 8) {
                for (int b = 0; b < NB; b++) {
                    const __m256i idx = _mm256_sub_epi32(a[b], vb);
                    f[b]              = _mm256_permutevar8x32_epi32(e0, idx);
                    th[b]             = _mm256_permutevar8x32_ps(t0, idx);
                }
            } else {
                const __m256i e1    = load_entries8<I>(w, eR + base + 8);
                const __m256  t1    = _mm256_loadu_ps(wf + hR + base + 8);
                const __m256i seven = _mm256_set1_epi32(7);
                for (int b = 0; b < NB; b++) {
                    const __m256i idx  = _mm256_sub_epi32(a[b], vb);
                    const __m256i high = _mm256_cmpgt_epi32(idx, seven);
                    f[b]  = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(e0, idx), _mm256_permutevar8x32_epi32(e1, idx),
                                               high);
                    th[b] = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t0, idx), _mm256_permutevar8x32_ps(t1, idx),
                                             _mm256_castsi256_ps(high));
                }
            }
        } else {
            for (int b = 0; b < NB; b++) {
                f[b]  = gather_entries<I>(w, _mm256_add_epi32(veR, a[b]));
                th[b] = _mm256_i32gather_ps(wf, _mm256_add_epi32(vhR, a[b]), 4);
            }
        }
        for (int b = 0; b < NB; b++) {
            const __m256 v = _mm256_i32gather_ps(xb, _mm256_add_epi32(offs[b], f[b]), 4);
            __m256i      right = go_right<b1>(v, th[b]);
            if constexpr (b3)
                right = nan_fix_lanes(right, v, _mm256_add_epi32(vhR, a[b]), nan_left_);
            a[b] = _mm256_sub_epi32(_mm256_add_epi32(a[b], a[b]), right);
        }
    }
    for (int b = 0; b < NB; b++) {
        double*       o = ob + uint64_t(b) * 8 * (b2 ? uint64_t(num_classes) - 1 : 1);
        const __m256i h = _mm256_add_epi32(vhR, a[b]);
        if (!b2) {
            // Each lane widened and added to its own row, as the scalar walk does.
            const __m256  lv = _mm256_i32gather_ps(wf, h, 4);
            const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(lv));
            const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(lv, 1));
            _mm256_storeu_pd(o, _mm256_add_pd(_mm256_loadu_pd(o), lo));
            _mm256_storeu_pd(o + 4, _mm256_add_pd(_mm256_loadu_pd(o + 4), hi));
        } else {
            const uint64_t K1 = uint64_t(num_classes) - 1;
            alignas(32) uint32_t L[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(L),
                               _mm256_i32gather_epi32(reinterpret_cast<const int*>(w), h, 4));
            for (uint64_t k = 0; k < 8; k++) {
                const uint32_t* block = w + L[k];
                for (uint64_t c = 0; c < K1; c++)
                    o[k * K1 + c] += static_cast<double>(float_at(block + c));
            }
        }
    }
}

template <typename I, bool b1, bool b2, bool b3>
void ComprTreeEnsembleModel::ensemble_predict_simd(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                                                   uint32_t T) const
{
    // Gather indexes are signed 32-bit: word positions, and row offsets plus
    // feature indexes within the rows walked together (8 * kLaneSets).
    // Beyond that, walk tree by tree.
    if (num_words >= (1u << 29)
        || max_feature_ + (8 * kLaneSets - 1) * int64_t(num_ft) >= int64_t(INT32_MAX)) {
        ensemble_predict<I, b1, b2, b3>(x, num_ex, num_ft, out, T);
        return;
    }
    const uint64_t K1 = b2 ? uint64_t(num_classes) - 1 : 1;
    const uint64_t nf = num_ft;
    const uint64_t E  = num_ex;
    const uint32_t nt = n_trees;
    const uint32_t G  = nt / 8;

    // Row blocks [j0, j1): every row adds the trees in order. Perfect-binary
    // trees walk up to kLaneSets blocks at a time.
    auto blocks = [&](uint64_t j0, uint64_t j1) {
        for (uint32_t t = 0; t < nt; t++) {
            if (!perfect_bin_[t]) {
                for (uint64_t r = 8 * j0; r < 8 * j1; r++)
                    tree_predict<I, b1, b2, b3>(t, x + r * nf, out + r * K1);
                continue;
            }
            uint64_t j = j0;
            for (; j + kLaneSets <= j1; j += kLaneSets)
                tree_predict_i<I, b1, b2, b3, kLaneSets>(t, x + 8 * j * nf, num_ft, out + 8 * j * K1);
            for (; j < j1; j++)
                tree_predict_i<I, b1, b2, b3, 1>(t, x + 8 * j * nf, num_ft, out + 8 * j * K1);
        }
    };
    const uint64_t nb = E / 8;
    // Items of the few-rows work: runs of up to four tree groups (32 trees,
    // so that a thread can interleave their locksteps), then the tail trees.
    const uint32_t n_runs     = (G + 3) / 4;
    auto           run_end    = [&](uint32_t i) { return std::min(4 * i + 4, G); };
    auto           first_tree = [&](uint32_t i) { return i < n_runs ? 32 * uint64_t(i) : 8 * uint64_t(G) + (i - n_runs); };
    const ClassBlocks value { b2 ? compr_tree_ensemble_ : nullptr, num_words };
    // An item's leaves for a row, added to its lanes (spread_sums).
    auto add_item = [&](uint32_t i, uint64_t r, double* lanes, uint32_t* mags, uint32_t* words) {
        const float* xr = x + r * nf;
        if (i >= n_runs) {
            const uint32_t t    = 8 * G + (i - n_runs);
            const uint32_t leaf = tree_leaf<I, b1, b3>(t, xr);
            if (words != nullptr)
                words[t] = leaf;
            add_to_sums(leaf, t & 3, lanes, mags);
            return;
        }
        if (words != nullptr)
            walk_groups<I, b1, b3, true>(4 * i, run_end(i), xr, words + 32 * uint64_t(i), lanes, mags);
        else
            walk_groups<I, b1, b3, false>(4 * i, run_end(i), xr, nullptr, lanes, nullptr);
    };
    if (T == 1 && E <= 7) {
        // The walks sum the leaves as they come: the exact total where no
        // order rounds (for the model's range of leaves, or else the row's),
        // otherwise the row's leaves one by one. Sums of up to eight outputs
        // on the stack; more, and the leaf words where the row's range
        // decides, in buffers that the thread keeps.
        thread_local std::vector<uint32_t> words;
        thread_local std::vector<double>   many;
        double                             few[32];
        double*                            sums = few;
        if (K1 > 8) {
            many.resize(4 * K1);
            sums = many.data();
        }
        uint64_t pending[7 * 8], n_pending = 0; // outputs (r K1 + c) whose order matters (K1 <= 8)
        for (uint64_t r = 0; r < E; r++) {
            const float* xr   = x + r * nf;
            double*      o    = out + r * K1;
            const bool   any  = order_free(o, K1); // any order gives the row's sums
            uint32_t*    wd   = nullptr;
            uint32_t     mags[16];
            if (!any) {
                if (words.size() < E * uint64_t(nt))
                    words.resize(E * uint64_t(nt));
                wd = words.data() + r * nt;
                std::fill(mags, mags + 8, 0xffffffffu);
                std::fill(mags + 8, mags + 16, 0u);
            }
            uint32_t* const m = any ? nullptr : mags;
            std::fill(sums, sums + 4 * K1, -0.0);
            if (any)
                walk_groups<I, b1, b3, false>(0, G, xr, nullptr, sums, nullptr);
            else
                walk_groups<I, b1, b3, true>(0, G, xr, wd, sums, mags);
            for (uint32_t t = 8 * G; t < nt; t++) {
                const uint32_t leaf = tree_leaf<I, b1, b3>(t, xr);
                if (wd != nullptr)
                    wd[t] = leaf;
                add_to_sums(leaf, t & 3, sums, m);
            }
            if (any) {
                for (uint64_t c = 0; c < K1; c++) {
                    const double* s4 = sums + 4 * c;
                    o[c] += s4[0] + s4[1] + (s4[2] + s4[3]);
                }
                continue;
            }
            const LeafRange bounds =
                LeafRange::of_magnitudes(*std::min_element(mags, mags + 8), *std::max_element(mags + 8, mags + 16));
            for (uint64_t c = 0; c < K1; c++) {
                const double* s4 = sums + 4 * c;
                LeafRange     row(s4[0] + s4[1] + (s4[2] + s4[3]), nt, 0xff, 0);
                row.merge(bounds);
                if (row.exact_total(o[c], o + c))
                    continue;
                if (K1 <= 8)
                    pending[n_pending++] = r * K1 + c;
                else
                    o[c] = add_in_order(o[c], nt, [&](uint64_t t) { return value(t, wd + t, c); });
            }
        }
        add_in_order_many(
            n_pending, nt, 1,
            [&](uint64_t i, double** o, const uint32_t** w, uint64_t* c) {
                *c = pending[i] % K1;
                *o = out + pending[i];
                *w = words.data() + pending[i] / K1 * nt;
            },
            value);
    } else if (T >= 2 && E <= 31) {
        spread_sums(0, E, n_runs + (nt - 8 * G), first_tree, nt, K1, out, !order_free(out, E * K1), add_item, value);
    } else if (T == 1) {
        constexpr uint64_t tile = kRowTile / 8;
        for (uint64_t j = 0; j < nb; j += tile)
            blocks(j, std::min(j + tile, nb));
        for (uint64_t r = 8 * nb; r < E; r++)
            for (uint32_t t = 0; t < nt; t++)
                tree_predict<I, b1, b2, b3>(t, x + r * nf, out + r * K1);
    } else {
        constexpr uint64_t tile  = kRowTile / 8;
        const int64_t      tiles = static_cast<int64_t>((nb + tile - 1) / tile);
        OMP::parallel_for(int64_t(0), tiles, [&](int64_t k) {
            const uint64_t j0 = uint64_t(k) * tile;
            blocks(j0, std::min(j0 + tile, nb));
        });
        spread_sums(8 * nb, E, n_runs + (nt - 8 * G), first_tree, nt, K1, out,
                    !order_free(out + 8 * nb * K1, (E - 8 * nb) * K1), add_item, value);
    }
}

#else

template <typename I, bool b1, bool b2, bool b3>
void ComprTreeEnsembleModel::ensemble_predict_simd(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                                                   uint32_t T) const
{
    ensemble_predict<I, b1, b2, b3>(x, num_ex, num_ft, out, T);
}

#endif

template <bool b2>
void ComprTreeEnsembleModel::dispatch(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                                      uint32_t T) const
{
    using u8  = unsigned char;
    using u16 = unsigned short;
    using u32 = unsigned int;
    if (nan_left_ != nullptr) {
        // Only models compressed here carry the bitmap, always with x < threshold.
        switch (layout_code) {
        case 0:
            return ensemble_predict<u8, false, b2, true>(x, num_ex, num_ft, out, T);
        case 2:
            return ensemble_predict_simd<u8, false, b2, true>(x, num_ex, num_ft, out, T);
        case 4:
            return ensemble_predict<u16, false, b2, true>(x, num_ex, num_ft, out, T);
        case 6:
            return ensemble_predict_simd<u16, false, b2, true>(x, num_ex, num_ft, out, T);
        case 8:
            return ensemble_predict<u32, false, b2, true>(x, num_ex, num_ft, out, T);
        case 10:
            return ensemble_predict_simd<u32, false, b2, true>(x, num_ex, num_ft, out, T);
        default:
            return; // refused when loaded
        }
    }
    switch (layout_code) {
    case 0:
        return ensemble_predict<u8, false, b2, false>(x, num_ex, num_ft, out, T);
    case 1:
        return ensemble_predict<u8, true, b2, false>(x, num_ex, num_ft, out, T);
    case 2:
        return ensemble_predict_simd<u8, false, b2, false>(x, num_ex, num_ft, out, T);
    case 3:
        return ensemble_predict_simd<u8, true, b2, false>(x, num_ex, num_ft, out, T);
    case 4:
        return ensemble_predict<u16, false, b2, false>(x, num_ex, num_ft, out, T);
    case 5:
        return ensemble_predict<u16, true, b2, false>(x, num_ex, num_ft, out, T);
    case 6:
        return ensemble_predict_simd<u16, false, b2, false>(x, num_ex, num_ft, out, T);
    case 7:
        return ensemble_predict_simd<u16, true, b2, false>(x, num_ex, num_ft, out, T);
    case 8:
        return ensemble_predict<u32, false, b2, false>(x, num_ex, num_ft, out, T);
    case 9:
        return ensemble_predict<u32, true, b2, false>(x, num_ex, num_ft, out, T);
    case 10:
        return ensemble_predict_simd<u32, false, b2, false>(x, num_ex, num_ft, out, T);
    case 11:
        return ensemble_predict_simd<u32, true, b2, false>(x, num_ex, num_ft, out, T);
    default:
        return; // not produced, and refused when loaded
    }
}

template <bool multi_class>
void ComprTreeEnsembleModel::predict_impl(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                                          uint32_t n_threads) const
{
    const uint32_t T = resolve_threads(n_threads);
    omp_set_num_threads(static_cast<int>(T));
    if (n_trees == 0 || num_ex == 0)
        return;
    if (multi_class != (num_classes > 2))
        throw std::runtime_error(multi_class
                                     ? "Multi-class prediction needs a compressed model of more than two classes."
                                     : "A compressed model of more than two classes needs multi-class prediction.");
    if (x == nullptr || out == nullptr)
        throw std::runtime_error("Prediction needs feature and output arrays.");
    if (int64_t(num_ft) <= max_feature_)
        throw std::runtime_error("The data has fewer features than the compressed model uses.");
    dispatch<multi_class>(x, num_ex, num_ft, out, T);
}

void ComprTreeEnsembleModel::aggregate_impl(const glm::DenseDataset* data, double* out, uint32_t n_threads) const
{
    if (data == nullptr)
        throw std::runtime_error("No dataset given.");
    if (data->num_ex > 0 && data->data_.pt_len != data->num_ft)
        throw std::runtime_error("Compressed prediction needs a dataset of rows (not transposed).");
    const float* x = data->num_ex > 0 ? TreePredictor::row_of(data, 0) : nullptr;
    if (num_classes > 2)
        predict_impl<true>(x, data->num_ex, data->num_ft, out, n_threads);
    else
        predict_impl<false>(x, data->num_ex, data->num_ft, out, n_threads);
}

template void ComprTreeEnsembleModel::predict_impl<false>(const float*, uint32_t, uint32_t, double*, uint32_t) const;
template void ComprTreeEnsembleModel::predict_impl<true>(const float*, uint32_t, uint32_t, double*, uint32_t) const;

} // namespace tree
