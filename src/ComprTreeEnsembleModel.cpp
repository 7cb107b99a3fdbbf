// Compressed ensemble: byte form, validation of loaded words, and
// compression of a plain ensemble.
#include "ComprTreeEnsembleModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <xmmintrin.h>

#include "FloatBits.h"
#include "TreePredictor.h"

namespace tree {

constexpr compr_offsets_t ComprTreeEnsembleModel::offsets;

namespace {

    constexpr uint32_t kMaxPerfectDepth = 12; // deepest tree written as one perfect-binary node
    constexpr uint32_t kMaxChainTests   = 7;
    constexpr uint32_t kNoChild         = 0xFFFFFFFFu;

    [[noreturn]] void compression_error(const std::string& why = "")
    {
        throw std::runtime_error(why.empty() ? "compression error" : "compression error: " + why);
    }

    // Top bit and the bit below it of an entry, and its feature mask, by width index.
    constexpr uint32_t kTopBit[3]   = { 0x80u, 0x8000u, 0x80000000u };
    constexpr uint32_t kNextBit[3]  = { 0x40u, 0x4000u, 0x40000000u };
    constexpr uint32_t kFtMask[3]   = { 0x3fu, 0x3fffu, 0x3fffffffu };
    constexpr uint32_t kEntryLen[3] = { 1, 2, 4 };

    inline uint32_t read_entry(const uint32_t* words, uint32_t wi, uint64_t node, uint64_t k)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(words + node) + k * kEntryLen[wi];
        switch (wi) {
        case 0:
            return p[0];
        case 1: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        }
    }

    inline void write_entry(uint32_t* words, uint32_t wi, uint64_t node, uint64_t k, uint32_t v)
    {
        uint8_t* p = reinterpret_cast<uint8_t*>(words + node) + k * kEntryLen[wi];
        switch (wi) {
        case 0:
            p[0] = static_cast<uint8_t>(v);
            break;
        case 1: {
            const uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(p, &s, 2);
            break;
        }
        default:
            std::memcpy(p, &v, 4);
            break;
        }
    }

} // namespace

ComprTreeEnsembleModel::ComprTreeEnsembleModel() = default;

ComprTreeEnsembleModel::~ComprTreeEnsembleModel() = default;

void ComprTreeEnsembleModel::swap_state(ComprTreeEnsembleModel& o)
{
    // Swapping the vectors keeps the buffers (and the pointers into them).
    std::swap(task, o.task);
    std::swap(num_classes, o.num_classes);
    storage_.swap(o.storage_);
    std::swap(compr_tree_ensemble_, o.compr_tree_ensemble_);
    std::swap(num_words, o.num_words);
    std::swap(n_trees, o.n_trees);
    std::swap(layout_code, o.layout_code);
    perfect_bin_.swap(o.perfect_bin_);
    root_len_.swap(o.root_len_);
    root_entries_.swap(o.root_entries_);
    thr_base_.swap(o.thr_base_);
    child_base_.swap(o.child_base_);
    group_uniform_.swap(o.group_uniform_);
    std::swap(max_feature_, o.max_feature_);
    std::swap(nan_left_, o.nan_left_);
    std::swap(leaves_unit_, o.leaves_unit_);
    std::swap(leaf_lo_, o.leaf_lo_);
    std::swap(leaf_mag_sum_, o.leaf_mag_sum_);
}

void ComprTreeEnsembleModel::place_words(uint64_t n_words)
{
    // 16 spare words for the 64-byte boundary (at most 15 words in) and 16
    // more, so that the eight-lane walks may load a full vector from any
    // position inside the array.
    storage_.assign(n_words + 32, 0u);
    const uintptr_t addr    = reinterpret_cast<uintptr_t>(storage_.data());
    const uintptr_t aligned = (addr + 63) & ~uintptr_t(63);
    compr_tree_ensemble_    = storage_.data() + (aligned - addr) / 4;
}

void ComprTreeEnsembleModel::get(Getter& getter)
{
    if (num_words > 0)
        getter.add_bytes(compr_tree_ensemble_, 4 * uint64_t(num_words));
    getter.add(task);
    getter.add(num_classes);
}

void ComprTreeEnsembleModel::put(Setter& setter, uint64_t len)
{
    if (setter.bytes_left() < len)
        throw_inconsistent_model();
    if (len % 4 != 0)
        throw std::runtime_error("(de)serialisation error");
    if (len < 8)
        throw_inconsistent_model();
    const uint64_t start = setter.get_offset();
    const uint64_t nw    = (len - 8) / 4;
    if (nw > uint64_t(UINT32_MAX) - 16)
        throw_inconsistent_model();

    ComprTreeEnsembleModel m;
    m.place_words(nw);
    m.num_words = static_cast<uint32_t>(nw);
    setter.get_bytes(m.compr_tree_ensemble_, 4 * nw);
    setter.get(&m.task);
    setter.get(&m.num_classes);
    if (setter.get_offset() - start != len)
        throw_inconsistent_model();
    m.set_compr_root_params();
    swap_state(m);
}

void ComprTreeEnsembleModel::set_compr_root_params()
{
    perfect_bin_.clear();
    root_len_.clear();
    root_entries_.clear();
    thr_base_.clear();
    child_base_.clear();
    group_uniform_.clear();
    max_feature_ = -1;
    n_trees      = 0;
    layout_code  = 0;
    nan_left_    = nullptr;
    leaf_lo_     = 0xff;
    leaf_mag_sum_ = 0.0;

    if (task != dravik::classification && task != dravik::regression)
        throw_inconsistent_model();
    if (num_words == 0)
        return; // no words: an ensemble of no trees
    const uint32_t* w  = compr_tree_ensemble_;
    uint64_t        nw = num_words;
    if (nw < 4)
        throw_inconsistent_model();
    const uint32_t code = w[0];
    const uint64_t nt   = w[1];
    const uint64_t K    = w[3];
    // A class-value block (K - 1 words) must fit the array, with or without trees.
    if (code > 11 || K < 2 || 4 + nt > nw || K - 1 > nw)
        throw_inconsistent_model();
    // The missing-value bitmap closes the array and covers the words before
    // it, in which every node and class block must lie.
    const uint64_t map = w[2];
    if (map != 0 && ((code & 1) != 0 || map < 4 + nt || map >= nw || nw - map != (map + 31) / 32))
        throw_inconsistent_model();
    if (map != 0)
        nw = map;
    const uint32_t wi   = code >> 2;
    const uint64_t top  = kTopBit[wi];
    const uint64_t next = kNextBit[wi];
    const uint64_t mask = kFtMask[wi];
    const uint64_t data_begin = 4 + nt;
    int64_t        max_ft     = -1;

    // A leaf word of a multi-class model is the index of its class values,
    // of any other model the value itself. Every value a prediction can add
    // must be finite; nonfinite[i] counts the non-finite words before word i,
    // so that a class block is checked in one step however many leaves share it.
    std::vector<uint32_t> nonfinite;
    if (K > 2) {
        nonfinite.assign(nw + 1, 0);
        for (uint64_t i = 0; i < nw; i++)
            nonfinite[i + 1] = nonfinite[i] + (std::isfinite(f32_from_bits(w[i])) ? 0 : 1);
    }
    bool unit = true;
    // Whether a row's leaves add up alike in any order: the smallest nonzero
    // magnitude of the leaf values (bits, less one, so that a zero counts as
    // the largest), and per tree the largest magnitude of its values, where
    // the tree's nodes are not shared with an earlier tree (else all trees'
    // largest). Branch-free, so that the loops over leaves vectorise.
    uint32_t              least = 0xffffffffu, most = 0, tree_most = 0;
    bool                  shared = false;
    std::vector<uint32_t> mags(nt, 0);
    std::vector<uint8_t>  shares(nt, 0);
    auto                  note = [&](uint32_t bits) {
        const uint32_t mag = bits & 0x7fffffff;
        least              = std::min(least, mag - 1);
        tree_most          = std::max(tree_most, mag);
    };
    const uint32_t neg_zero_max = (_mm_getcsr() & 0x40) != 0 ? 0x807fffffu : 0x80000000u;
    // A checked leaf's values.
    auto note_leaf = [&](uint32_t leaf) {
        if (K > 2) {
            for (uint64_t c = 0; c + 1 < K; c++)
                note(w[leaf + c]);
        } else {
            note(leaf);
        }
    };
    auto check_leaf = [&](uint32_t leaf) {
        if (K > 2) {
            if (uint64_t(leaf) + (K - 1) > nw || nonfinite[leaf + (K - 1)] != nonfinite[leaf])
                throw_inconsistent_model();
            return;
        }
        const float v = f32_from_bits(leaf);
        if (!std::isfinite(v))
            throw_inconsistent_model();
        unit = unit && v >= 0.0f && v <= 1.0f;
    };

    // Chains are checked once per node word (trees may share nodes); every
    // child node lies after its parent, so each walk ends.
    std::vector<uint8_t>  seen(nw, 0);
    std::vector<uint32_t> stack;
    auto                  check_chains = [&](uint32_t first) {
        stack.assign(1, first);
        while (!stack.empty()) {
            const uint64_t N = stack.back();
            stack.pop_back();
            // The type first: a perfect-binary root is never a chain node.
            const uint32_t type = w[N] & 0x1f;
            if (type <= 16 || type > 23 || N + offsets.size[wi][type] > nw)
                throw_inconsistent_model();
            if (seen[N]) {
                shared = true;
                continue;
            }
            seen[N] = 1;
            const uint32_t ns = type - 16;
            const uint64_t C  = N + offsets.child[wi][type];
            for (uint32_t i = 0; i <= ns; i++) {
                const uint32_t e = read_entry(w, wi, N, i < ns ? i + 1 : ns);
                if (i < ns)
                    max_ft = std::max<int64_t>(max_ft, e & mask);
                const bool     leaf  = i < ns ? (e & next) != 0 : (e & top) != 0;
                const uint32_t child = w[C + i];
                if (leaf) {
                    check_leaf(child);
                    note_leaf(child);
                }
                else if (child <= N || child >= nw)
                    throw_inconsistent_model();
                else
                    stack.push_back(child);
            }
        }
    };

    std::vector<std::pair<uint64_t, uint64_t>> perfect_spans; // distinct perfect-binary roots
    perfect_bin_.resize(nt);
    root_len_.resize(nt);
    root_entries_.resize(nt);
    thr_base_.resize(nt);
    child_base_.resize(nt);
    for (uint64_t t = 0; t < nt; t++) {
        const uint64_t R = w[4 + t];
        if (R < data_begin || R >= nw)
            throw_inconsistent_model();
        const uint32_t type = w[R] & 0x1f;
        if (type > 23 || R + offsets.size[wi][type] > nw)
            throw_inconsistent_model();
        const bool perfect = type <= 16;
        tree_most          = 0;
        shared             = false;
        if (perfect) {
            shared = seen[R] != 0;
            if (!seen[R]) {
                seen[R] = 1;
                perfect_spans.emplace_back(R, R + offsets.size[wi][type]);
                const uint64_t tests = (uint64_t(1) << type) - 1;
                for (uint64_t a = 1; a <= tests; a++)
                    max_ft = std::max<int64_t>(max_ft, read_entry(w, wi, R, a));
                const uint64_t base = R + offsets.thr[wi][type] - 1;
                if (K <= 2) {
                    // The leaf values lie together: one branch-free pass.
                    // In bits: finite below 0x7f800000 in magnitude; in [0, 1]
                    // (as v >= 0 && v <= 1 compares) from +0 to 0x3f800000,
                    // or -0 and, where denormals count as zero, the negative ones.
                    uint32_t l = least, m = 0, outside = 0;
                    for (uint64_t a = tests + 1; a <= 2 * tests + 1; a++) {
                        const uint32_t bits = w[base + a], mag = bits & 0x7fffffff;
                        outside |= bits <= 0x3f800000u || (bits >= 0x80000000u && bits <= neg_zero_max) ? 0u : 1u;
                        l = std::min(l, mag - 1);
                        m = std::max(m, mag);
                    }
                    if (m >= 0x7f800000u)
                        throw_inconsistent_model();
                    unit      = unit && outside == 0;
                    least     = l;
                    tree_most = m;
                } else {
                    for (uint64_t a = tests + 1; a <= 2 * tests + 1; a++) {
                        check_leaf(w[base + a]);
                        note_leaf(w[base + a]);
                    }
                }
            }
        } else {
            check_chains(static_cast<uint32_t>(R));
        }
        mags[t]   = tree_most;
        shares[t] = shared ? 1 : 0;
        most      = std::max(most, tree_most);
        perfect_bin_[t]  = perfect;
        root_len_[t]     = static_cast<uint8_t>(perfect ? type : type - 16);
        root_entries_[t] = w + R;
        thr_base_[t]     = reinterpret_cast<const float*>(w + R - 1 + offsets.thr[wi][type]);
        child_base_[t]   = w + R - 1 + offsets.child[wi][type];
    }
    // Perfect-binary roots must not overlap one another, which bounds the
    // work of this check by the size of the array.
    std::sort(perfect_spans.begin(), perfect_spans.end());
    for (size_t i = 1; i < perfect_spans.size(); i++)
        if (perfect_spans[i].first < perfect_spans[i - 1].second)
            throw_inconsistent_model();

    // Groups of eight that the eight-tree lockstep may walk together.
    group_uniform_.assign(nt / 8, 0);
    for (uint64_t g = 0; g < nt / 8; g++) {
        bool uniform = true;
        for (uint64_t k = 0; k < 8 && uniform; k++)
            uniform = perfect_bin_[8 * g + k] && root_len_[8 * g + k] == root_len_[8 * g];
        group_uniform_[g] = uniform ? 1 : 0;
    }

    layout_code  = code;
    n_trees      = static_cast<uint32_t>(nt);
    num_classes  = static_cast<uint32_t>(K);
    max_feature_ = max_ft;
    nan_left_    = map != 0 ? w + map : nullptr;
    leaves_unit_ = unit;
    leaf_lo_     = least == 0xffffffffu ? 0xff : std::max<uint32_t>((least + 1) >> 23, 1);
    leaf_mag_sum_ = 0.0;
    for (uint64_t t = 0; t < nt; t++)
        leaf_mag_sum_ += static_cast<double>(f32_from_bits(shares[t] ? most : mags[t]));
}

// ---------------------------------------------------------------------------
// Compression

namespace {

    // Working copy of one tree, indexed by node id (ids only grow, by padding).
    struct tree_work_t {
        std::vector<uint8_t>  is_leaf;
        std::vector<uint32_t> feature;
        std::vector<float>    threshold;
        std::vector<uint32_t> left, right;
        std::vector<uint8_t>  nan_left; // inner node: NaN goes left
        std::vector<float>    values;   // vk values per node (leaves only)
        std::vector<uint32_t> visits;
        std::vector<uint32_t> leaf_word;
        uint32_t              depth = 0;

        uint32_t size() const { return static_cast<uint32_t>(is_leaf.size()); }
    };

    // Index of the first position >= from whose value exceeds v (n if none),
    // with point updates: a max tree over the depths.
    class MaxTree {
    public:
        explicit MaxTree(const std::vector<uint32_t>& v)
            : n_(v.size())
        {
            while (size_ < n_)
                size_ *= 2;
            t_.assign(2 * size_, 0);
            for (size_t i = 0; i < n_; i++)
                t_[size_ + i] = v[i];
            for (size_t i = size_; i-- > 1;)
                t_[i] = std::max(t_[2 * i], t_[2 * i + 1]);
        }

        void set(size_t i, uint32_t v)
        {
            i += size_;
            t_[i] = v;
            for (i /= 2; i >= 1; i /= 2)
                t_[i] = std::max(t_[2 * i], t_[2 * i + 1]);
        }

        size_t first_above(size_t from, uint32_t v) const
        {
            const size_t r = find(1, 0, size_, from, v);
            return r < n_ ? r : n_;
        }

    private:
        size_t find(size_t node, size_t lo, size_t hi, size_t from, uint32_t v) const
        {
            if (hi <= from || t_[node] <= v)
                return SIZE_MAX;
            if (hi - lo == 1)
                return lo;
            const size_t mid = (lo + hi) / 2;
            const size_t r   = find(2 * node, lo, mid, from, v);
            return r != SIZE_MAX ? r : find(2 * node + 1, mid, hi, from, v);
        }

        size_t                n_;
        size_t                size_ = 1;
        std::vector<uint32_t> t_;
    };

} // namespace

// The order of trees, deepest first, exactly as the exchange procedure
//   for i < T - 1, for j = i + 1 .. T - 1: if depth[i] < depth[j] swap(i, j)
// leaves it (trees of equal depth in that procedure's order). Each pass of
// i swaps only at the successive depths that exceed the one at i, found
// with a max tree, so the cost is O(T * distinct depths * log T).
std::vector<uint32_t> compr_deepest_first_order(const std::vector<uint32_t>& depth)
{
    const size_t          T = depth.size();
    std::vector<uint32_t> order(T), d(depth);
    for (size_t i = 0; i < T; i++)
        order[i] = static_cast<uint32_t>(i);
    if (T < 2)
        return order;
    MaxTree mt(d);
    for (size_t i = 0; i + 1 < T; i++) {
        size_t j = i;
        for (;;) {
            j = mt.first_above(j + 1, d[i]);
            if (j >= T)
                break;
            std::swap(d[i], d[j]);
            std::swap(order[i], order[j]);
            mt.set(i, d[i]);
            mt.set(j, d[j]);
        }
    }
    return order;
}

class ComprEnsembleWriter {
public:
    ComprEnsembleWriter(ComprTreeEnsembleModel& m, uint32_t K)
        : m_(m)
        , K_(K)
        , vk_(K > 2 ? K - 1 : 1)
    {
    }

    // Copies the tree's nodes; the depth and largest feature index come from
    // one walk over the nodes reachable from the root.
    void load(const TreeModel& src, tree_work_t& w, int64_t& max_ft) const
    {
        const uint32_t n = src.num_nodes;
        if (n == 0 || src.nodes.size() < n)
            throw std::out_of_range("compression: a tree has no nodes");
        w.is_leaf.resize(n);
        w.feature.resize(n);
        w.threshold.resize(n);
        w.left.resize(n);
        w.right.resize(n);
        w.nan_left.assign(n, 0);
        w.values.assign(uint64_t(n) * vk_, 0.0f);
        for (uint32_t i = 0; i < n; i++) {
            const TreeModel::node_t& s = src.nodes[i];
            w.is_leaf[i]               = s.is_leaf;
            w.feature[i]               = s.feature;
            w.threshold[i]             = s.threshold;
            if (s.is_leaf) {
                w.left[i] = w.right[i] = kNoChild;
                if (K_ > 2) {
                    if (s.leaf_proba != nullptr)
                        std::copy(s.leaf_proba, s.leaf_proba + vk_, w.values.begin() + uint64_t(i) * vk_);
                } else {
                    w.values[i] = s.leaf_label;
                }
            } else {
                w.left[i]     = s.left_child;
                w.right[i]    = s.right_child;
                w.nan_left[i] = (s.split_flags & TreeModel::kMissingLeft) != 0 ? 1 : 0;
            }
        }
        // Depth-first over the reachable nodes, without recursion.
        std::vector<uint8_t>                         seen(n, 0);
        std::vector<std::pair<uint32_t, uint32_t>>   stack { { 0u, 0u } };
        uint32_t                                     depth = 0;
        seen[0]                                              = 1;
        while (!stack.empty()) {
            const auto [v, d] = stack.back();
            stack.pop_back();
            if (w.is_leaf[v]) {
                depth = std::max(depth, d);
                continue;
            }
            max_ft = std::max<int64_t>(max_ft, w.feature[v]);
            for (const uint32_t c : { w.right[v], w.left[v] }) {
                if (c >= n)
                    throw std::out_of_range("compression: a child index lies outside its tree");
                if (seen[c])
                    compression_error("a tree node is reached twice");
                seen[c] = 1;
                stack.emplace_back(c, d + 1);
            }
        }
        w.depth = depth;
    }

    // Pads the tree so that every leaf lies at depth D: a leaf above D
    // becomes a test repeating its parent's comparison, with two copies of
    // the leaf as children (predictions do not change).
    void extend_tree(tree_work_t& w, uint32_t D) const
    {
        struct item_t {
            uint32_t v, parent, level;
        };
        std::vector<item_t> stack { { 0u, kNoChild, 0u } };
        while (!stack.empty()) {
            const item_t it = stack.back();
            stack.pop_back();
            const uint32_t v = it.v;
            if (w.is_leaf[v] && it.level < D) {
                const uint32_t n = w.size();
                for (uint32_t k = 0; k < 2; k++) {
                    w.is_leaf.push_back(1);
                    w.feature.push_back(0);
                    w.threshold.push_back(0.0f);
                    w.left.push_back(kNoChild);
                    w.right.push_back(kNoChild);
                    w.nan_left.push_back(0);
                    for (uint32_t c = 0; c < vk_; c++)
                        w.values.push_back(w.values[uint64_t(v) * vk_ + c]);
                }
                w.is_leaf[v]   = 0;
                w.feature[v]   = it.parent == kNoChild ? 0 : w.feature[it.parent];
                w.threshold[v] = it.parent == kNoChild ? 0.0f : w.threshold[it.parent];
                w.left[v]      = n;
                w.right[v]     = n + 1;
                std::fill(w.values.begin() + uint64_t(v) * vk_, w.values.begin() + uint64_t(v + 1) * vk_, 0.0f);
            }
            if (!w.is_leaf[v]) {
                stack.push_back({ w.right[v], v, it.level + 1 });
                stack.push_back({ w.left[v], v, it.level + 1 });
            }
        }
        w.depth = D;
    }

    // Visit counts of up to 1000 rows (x < threshold goes left; NaN right).
    static void count_visits(tree_work_t& w, const glm::DenseDataset* data, uint32_t rows)
    {
        w.visits.assign(w.size(), 0);
        for (uint32_t r = 0; r < rows; r++) {
            const float* x = TreePredictor::row_of(data, r);
            uint32_t     v = 0;
            while (!w.is_leaf[v]) {
                w.visits[v]++;
                v = x[w.feature[v]] < w.threshold[v] ? w.left[v] : w.right[v];
            }
            w.visits[v]++;
        }
    }

    // Upper bound on the words of one tree.
    uint64_t estimate(const tree_work_t& w) const
    {
        const uint64_t n = w.size();
        if (w.depth <= kMaxPerfectDepth)
            return ComprTreeEnsembleModel::offsets.size[2][w.depth] + (K_ > 2 ? uint64_t(K_) * n : 0);
        return n * (K_ > 2 ? uint64_t(K_) + 5 : 5);
    }

    void begin(uint64_t capacity)
    {
        cap_ = capacity;
        m_.place_words(capacity);
        words_ = m_.compr_tree_ensemble_;
        pos_   = 0;
    }

    uint64_t pos() const { return pos_; }

    // Closes the array with the bitmap of the tests that send NaN left,
    // when there are any; returns its start (0: none).
    uint32_t write_nan_left_map()
    {
        if (nan_left_words_.empty())
            return 0;
        const uint64_t start = pos_;
        const uint32_t at    = take((start + 31) / 32);
        for (uint64_t k = at; k < pos_; k++)
            words_[k] = 0;
        for (uint64_t k : nan_left_words_)
            words_[at + (k >> 5)] |= 1u << (k & 31);
        return static_cast<uint32_t>(start);
    }
    void     set_pos(uint64_t p) { pos_ = p; }
    uint32_t* words() { return words_; }

    // Reserves n words at the write position and returns their index.
    uint32_t take(uint64_t n)
    {
        if (pos_ + n > cap_)
            compression_error("the size estimate was exceeded");
        const uint64_t at = pos_;
        pos_ += n;
        return static_cast<uint32_t>(at);
    }

    // Leaf words (and class blocks) of every leaf, in node-id order.
    void map_leaves(tree_work_t& w)
    {
        w.leaf_word.assign(w.size(), 0);
        for (uint32_t u = 0; u < w.size(); u++) {
            if (!w.is_leaf[u])
                continue;
            if (K_ <= 2) {
                w.leaf_word[u] = f32_bits(w.values[u]);
            } else {
                const uint32_t at = take(vk_);
                for (uint32_t c = 0; c < vk_; c++)
                    words_[uint64_t(at) + c] = f32_bits(w.values[uint64_t(u) * vk_ + c]);
                w.leaf_word[u] = at;
            }
        }
    }

    // Writes the tree rooted at node 0; returns the root's word index.
    uint32_t write_tree(const tree_work_t& w, uint32_t wi)
    {
        if (w.is_leaf[0]) {
            const uint32_t N = take(2);
            set_header(N, 0, true, wi);
            words_[uint64_t(N) + 1] = w.leaf_word[0];
            return N;
        }
        if (w.depth <= kMaxPerfectDepth)
            return write_perfect(w, wi);

        struct frame_t {
            uint32_t N, n;
            int32_t  i; // next child to write, from n down to 0
            uint32_t child[kMaxChainTests + 1];
        };
        std::vector<frame_t> stack;
        frame_t              root {};
        const uint32_t       R = write_chain(w, wi, 0, root);
        stack.push_back(root);
        while (!stack.empty()) {
            frame_t& f = stack.back();
            if (f.i < 0) {
                stack.pop_back();
                continue;
            }
            const uint32_t i    = static_cast<uint32_t>(f.i--);
            const uint32_t c    = f.child[i];
            const uint32_t type = 16 + f.n;
            const uint64_t cw   = uint64_t(f.N) + ComprTreeEnsembleModel::offsets.child[wi][type] + i;
            if (w.is_leaf[c]) {
                words_[cw] = w.leaf_word[c];
                // Leaf flags: the bit below the top of entry i + 1 for child
                // i < n, the top bit of entry n for the last test's right child.
                const uint32_t k = i < f.n ? i + 1 : f.n;
                const uint32_t e = read_entry(words_, wi, f.N, k);
                write_entry(words_, wi, f.N, k, e | (i < f.n ? kNextBit[wi] : kTopBit[wi]));
            } else {
                frame_t        sub {};
                const uint32_t at = write_chain(w, wi, c, sub);
                words_[cw]        = at; // f may move with the stack: write before the push
                stack.push_back(sub);
            }
        }
        return R;
    }

private:
    void set_header(uint32_t N, uint32_t type, bool perfect, uint32_t wi)
    {
        uint8_t* p = reinterpret_cast<uint8_t*>(words_ + N);
        p[0]       = static_cast<uint8_t>(type);
        p[1]       = perfect ? 1 : 0;
        (void)wi;
    }

    void set_threshold(uint64_t word, float t) { words_[word] = f32_bits(t); }

    uint32_t write_perfect(const tree_work_t& w, uint32_t wi)
    {
        const uint32_t d = w.depth; // 1 .. 12
        // Heap of node ids: position 1 the root, 2a and 2a + 1 the children
        // of a (a leaf above the bottom fills both with itself).
        uint32_t heap[1u << kMaxPerfectDepth];
        heap[1]              = 0;
        const uint32_t tests = (1u << d) - 1;
        for (uint32_t a = 1; 2 * a + 1 <= tests; a++) {
            const uint32_t v = heap[a];
            heap[2 * a]      = w.is_leaf[v] ? v : w.left[v];
            heap[2 * a + 1]  = w.is_leaf[v] ? v : w.right[v];
        }
        const uint32_t N    = take(ComprTreeEnsembleModel::offsets.size[wi][d]);
        const uint64_t base = uint64_t(N) + ComprTreeEnsembleModel::offsets.thr[wi][d] - 1;
        set_header(N, d, true, wi);
        for (uint32_t a = 1; a <= tests; a++) {
            const uint32_t v = heap[a];
            if (!w.is_leaf[v]) {
                write_entry(words_, wi, N, a, w.feature[v]);
                set_threshold(base + a, w.threshold[v]);
                if (w.nan_left[v])
                    nan_left_words_.push_back(base + a);
            } else {
                write_entry(words_, wi, N, a, read_entry(words_, wi, N, a / 2));
                set_threshold(base + a, 0.0f);
            }
        }
        for (uint32_t a = (tests + 1) / 2; a <= tests; a++) {
            const uint32_t v = heap[a];
            uint32_t       l, r;
            if (w.is_leaf[v]) {
                l = r = w.leaf_word[v];
            } else if (w.is_leaf[w.left[v]] && w.is_leaf[w.right[v]]) {
                l = w.leaf_word[w.left[v]];
                r = w.leaf_word[w.right[v]];
            } else {
                compression_error();
            }
            words_[base + 2 * a]     = l;
            words_[base + 2 * a + 1] = r;
        }
        return N;
    }

    // Writes the chain that starts at node v (entries, thresholds; child
    // words are filled by the caller) and fills its frame.
    template <class F> uint32_t write_chain(const tree_work_t& w, uint32_t wi, uint32_t v, F& f)
    {
        uint32_t tests[kMaxChainTests], dirs[kMaxChainTests];
        uint32_t n = 0;
        for (uint32_t cur = v;;) {
            const uint32_t l = w.left[cur], r = w.right[cur];
            const uint32_t dir = w.visits[l] < w.visits[r] ? 1 : 0;
            tests[n]           = cur;
            dirs[n]            = dir;
            n++;
            const uint32_t nxt = dir ? r : l;
            if (w.is_leaf[nxt] || n == kMaxChainTests)
                break;
            cur = nxt;
        }
        const uint32_t type = 16 + n;
        const uint32_t N    = take(ComprTreeEnsembleModel::offsets.size[wi][type]);
        set_header(N, type, false, wi);
        const uint64_t thr = uint64_t(N) + ComprTreeEnsembleModel::offsets.thr[wi][type];
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t t = tests[i];
            write_entry(words_, wi, N, i + 1, w.feature[t] | (i + 1 < n && dirs[i] ? kTopBit[wi] : 0u));
            set_threshold(thr + i, w.threshold[t]);
            if (w.nan_left[t])
                nan_left_words_.push_back(thr + i);
            if (i + 1 < n)
                f.child[i] = dirs[i] ? w.left[t] : w.right[t];
        }
        f.child[n - 1] = w.left[tests[n - 1]];
        f.child[n]     = w.right[tests[n - 1]];
        f.N            = N;
        f.n            = n;
        f.i            = static_cast<int32_t>(n);
        return N;
    }

    ComprTreeEnsembleModel& m_;
    const uint32_t          K_;
    const uint32_t          vk_;
    std::vector<uint64_t>   nan_left_words_; // threshold words of the tests that send NaN left
    uint64_t                cap_   = 0;
    uint64_t                pos_   = 0;
    uint32_t*               words_ = nullptr;
};

void ComprTreeEnsembleModel::compress(std::shared_ptr<TreeEnsembleModel> ensemble,
                                      std::shared_ptr<glm::DenseDataset> data)
{
    if (!ensemble)
        throw std::runtime_error("compression error: no ensemble given");
    const uint64_t T = ensemble->trees.size();
    if (T == 0)
        throw std::out_of_range("compression: the ensemble has no trees");
    const uint32_t K = ensemble->num_classes;
    if (K < 2)
        compression_error("the ensemble has fewer than two classes");
    if (T > (uint64_t(UINT32_MAX) - 20) / 2)
        compression_error("too many trees");

    ComprTreeEnsembleModel m;
    m.task        = static_cast<uint32_t>(ensemble->task);
    m.num_classes = K;
    ComprEnsembleWriter writer(m, K);

    // Working copies, depths and the largest feature index.
    std::vector<tree_work_t> work(T);
    int64_t                  max_ft = -1;
    for (uint64_t t = 0; t < T; t++) {
        if (!ensemble->trees[t])
            throw std::out_of_range("compression: a tree is missing");
        writer.load(*ensemble->trees[t], work[t], max_ft);
    }
    if (max_ft > int64_t(kFtMask[2]))
        compression_error("a feature index does not fit the compressed format (largest 2^30 - 1)");

    // Deepest first.
    {
        std::vector<uint32_t> depth(T);
        for (uint64_t t = 0; t < T; t++)
            depth[t] = work[t].depth;
        const std::vector<uint32_t> order = compr_deepest_first_order(depth);
        std::vector<tree_work_t>    sorted(T);
        for (uint64_t t = 0; t < T; t++)
            sorted[t] = std::move(work[order[t]]);
        work.swap(sorted);
    }

#ifdef __AVX2__
    // Groups of eight walked in lockstep need one depth: pad the shallower
    // trees of a group, but only when its deepest tree fits a perfect-binary
    // root (deeper groups are walked tree by tree anyway).
    for (uint64_t g = 0; g * 8 < T; g++) {
        const uint64_t b = g * 8, e = std::min<uint64_t>(b + 8, T);
        if (e - b < 2)
            continue;
        uint32_t lo = work[b].depth, hi = work[b].depth;
        for (uint64_t t = b; t < e; t++) {
            lo = std::min(lo, work[t].depth);
            hi = std::max(hi, work[t].depth);
        }
        if (lo != hi && hi <= kMaxPerfectDepth)
            for (uint64_t t = b; t < e; t++)
                if (work[t].depth < hi)
                    writer.extend_tree(work[t], hi);
    }
#endif

    // Branch profile.
    const glm::DenseDataset* d    = data.get();
    const uint32_t           rows = d != nullptr ? std::min<uint32_t>(d->num_ex, 1000) : 0;
    if (rows > 0 && int64_t(d->num_ft) <= max_ft)
        throw std::runtime_error("The data has fewer features than the model uses.");
    for (auto& w : work)
        ComprEnsembleWriter::count_visits(w, d, rows);

    // One allocation from an upper bound of the size.
    uint64_t estimate = 4 + 2 * T;
    for (const auto& w : work)
        estimate += writer.estimate(w);
    bool any_nan_left = false;
    for (const auto& w : work)
        for (uint8_t f : w.nan_left)
            any_nan_left = any_nan_left || f != 0;
    if (any_nan_left)
        estimate += estimate / 32 + 1;
    if (estimate > uint64_t(UINT32_MAX) - 16)
        compression_error("the compressed ensemble would exceed 2^32 - 17 words");
    writer.begin(estimate);

    const uint32_t wi = max_ft > 16383 ? 2 : (max_ft > 63 ? 1 : 0);
    uint32_t*      w  = writer.words();
    writer.take(4 + T);
    w[1] = static_cast<uint32_t>(T);
    w[2] = 0;
    w[3] = K;
    for (uint64_t t = 0; t < T; t++) {
        writer.map_leaves(work[t]);
        const uint32_t root = writer.write_tree(work[t], wi);
        w[4 + t]            = root;
        work[t] = tree_work_t(); // no longer needed
    }
    w[2] = writer.write_nan_left_map();
    // Go-left test: always x < threshold, the rule of the plain trees.
    const uint32_t g = 0;
    const uint32_t p = (w[w[4]] & 0x1f) <= 16 ? 1 : 0;
    w[0]             = g + 2 * p + 4 * wi;
    m.num_words      = static_cast<uint32_t>(writer.pos());
    try {
        m.set_compr_root_params();
    } catch (const std::runtime_error&) {
        compression_error("the written words do not verify");
    }
    swap_state(m);
}

} // namespace tree
