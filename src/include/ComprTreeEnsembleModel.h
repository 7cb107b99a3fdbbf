// A tree ensemble recoded for fast batch prediction: every tree packed into
// one 64-byte-aligned array of 32-bit words.
//
// Word array: word 0 the layout code (g + 2p + 4w: g the go-left test, 1 for
// x <= threshold and 0 for x < threshold; p set when tree 0's root, and with
// it every root, is a perfect-binary node; w the entry width, 0/1/2 for
// 8/16/32-bit entries), word 1 the tree count, word 2 zero, word 3 the class
// count, then one root offset per tree, then the trees' nodes and, for more
// than two classes, the leaves' class-value blocks.
//
// A node starts with entries of the layout's width: entry 0 the header (node
// type in bits 0-4, then a byte 1 for a perfect-binary node and 0 for a
// chain), entry i + 1 the feature of test i. Types 0-16 are perfect-binary
// roots of that depth (thresholds and leaves in one heap-ordered array);
// types 17-23 chains of 1-7 tests that follow the branch most rows take,
// the exit directions and leaf flags in the top two bits of each entry.
//
// Word 2 is 0, or, for trees imported with nodes that send a missing (NaN)
// value left, the start of a bitmap that closes the array: bit k set when
// the test whose threshold is word k sends NaN to its left child. Only those
// models walk with the bitmap; every other model is walked as before.
//
// The byte form is the word array followed by u32 task and u32 class count.
// put() validates every word a prediction can read (node types, spans,
// child positions, class blocks, finite leaf values, the largest feature
// index), so prediction
// never reads outside the model; a model is also checked group by group for
// the eight-tree lockstep of the AVX2 deliverable, and groups that do not
// fit it are walked tree by tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DenseDatasetInt.h"
#include "TreeEnsembleModel.h"
#include "TreeModel.h"

namespace tree {

// Word offsets of a node by entry width (8, 16, 32 bits) and node type: the
// first threshold, the first child word, and the node's size. A node with s
// tests (2^d - 1 for a perfect-binary node of depth d = type <= 16, type - 16
// for a chain) keeps s + 1 entries in ceil((s + 1) * bytes / 4) words, then s
// thresholds, then s + 1 child words.
struct compr_offsets_t {
    uint32_t thr[3][24];
    uint32_t child[3][24];
    uint32_t size[3][24];
};

constexpr compr_offsets_t make_compr_offsets()
{
    compr_offsets_t o {};
    for (uint32_t w = 0; w < 3; w++) {
        const uint64_t b = uint64_t(1) << w;
        for (uint32_t type = 0; type < 24; type++) {
            const uint64_t s = type <= 16 ? (uint64_t(1) << type) - 1 : uint64_t(type) - 16;
            const uint64_t t = ((s + 1) * b + 3) / 4;
            o.thr[w][type]   = static_cast<uint32_t>(t);
            o.child[w][type] = type == 0 ? 0 : static_cast<uint32_t>(t + s);
            o.size[w][type]  = static_cast<uint32_t>(t + 2 * s + 1);
        }
    }
    return o;
}

class ComprTreeEnsembleModel : public Model {
public:
    ComprTreeEnsembleModel();
    ~ComprTreeEnsembleModel() override;

    void get(Getter& getter) override;
    // Reads len bytes of byte form; fails with "Inconsistent model data."
    // (short, or words that a prediction could not walk safely) or
    // "(de)serialisation error" (len not a multiple of 4).
    void put(Setter& setter, uint64_t len) override;

    // Derives the header copies and the per-tree root tables from the word
    // array, after checking every tree it describes.
    void set_compr_root_params();

    // Recodes the ensemble (which is not changed), profiling the branches
    // with up to 1000 rows of data. Trees are ordered deepest first. Fails
    // with std::out_of_range for an ensemble without trees and with
    // std::runtime_error ("compression error...") for trees it cannot
    // encode (a feature index of 2^30 or more, a word array beyond 2^32 words).
    void compress(std::shared_ptr<TreeEnsembleModel> ensemble, std::shared_ptr<glm::DenseDataset> data);

    // Adds, for every row of x (num_ex rows of num_ft floats, row-major),
    // the sum over all trees of the leaf values into out: one value per row
    // (multi_class false, at most two classes) or num_classes - 1 values per
    // row, row-major (multi_class true, more than two classes). out is not
    // cleared. n_threads 0 means all cores; the calling thread's OpenMP
    // thread count is left at the resolved count. Throws when num_ft does
    // not cover the model's features or multi_class does not match the
    // model's class count.
    template <bool multi_class>
    void predict_impl(const float* x, uint32_t num_ex, uint32_t num_ft, double* out, uint32_t n_threads) const;

    // predict_impl for a dataset, with the variant the class count needs.
    void aggregate_impl(const glm::DenseDataset* data, double* out, uint32_t n_threads) const;

    uint32_t get_num_trees() const { return n_trees; }
    uint32_t get_num_words() const { return num_words; }
    uint32_t get_layout_code() const { return layout_code; }
    // Whether some test sends a missing value left (the bitmap of word 2).
    bool has_missing_left() const { return nan_left_ != nullptr; }
    const uint32_t* get_words() const { return compr_tree_ensemble_; }
    // Whether every leaf value lies in [0, 1] (models of at most two classes;
    // a forest's two-class leaves are probabilities).
    bool leaves_in_unit_interval() const { return leaves_unit_; }
    // Largest feature index a prediction reads, -1 when none.
    int64_t get_max_feature() const { return max_feature_; }
    // Whether tree group g (trees 8g .. 8g + 7) can be walked in the
    // eight-tree lockstep: eight perfect-binary roots of one depth.
    bool group_is_uniform(uint32_t g) const { return g < group_uniform_.size() && group_uniform_[g] != 0; }

    static constexpr compr_offsets_t offsets = make_compr_offsets();

    uint32_t task        = 0;
    uint32_t num_classes = 0;

private:
    void place_words(uint64_t n_words); // sizes the storage (n_words + 16), aligns the array
    void swap_state(ComprTreeEnsembleModel& other);
    friend class ComprEnsembleWriter; // compression

    // The template arguments: I the entry type, b1 the go-left test (x <=
    // threshold), b2 multi-class, b3 NaN goes left at the tests the bitmap marks.

    // Go-left test of x against the threshold word t.
    template <bool b1, bool b3> bool go_left(float x, const float* t) const;
    bool nan_left_at(const float* t) const;

    // Leaf word that row reaches in tree t.
    template <typename I, bool b1, bool b3> uint32_t tree_leaf(uint32_t t, const float* row) const;

    // Evaluates a chain of last + 1 tests: false with the leaf word in leaf,
    // or true with the word index of the next chain node in next.
    template <typename I, bool b1, bool b3>
    bool proc_seq_cnode(uint32_t* next, uint32_t last, const I* entries, const float* thresholds,
                        const uint32_t* children, const float* row, uint32_t* leaf) const;

    // Walks a perfect-binary tree t for N rows (rows nf floats apart) level
    // by level, the rows' walks independent of one another, and adds each
    // row's leaf as tree_predict does.
    template <typename I, bool b1, bool b2, bool b3, int N>
    void perfect_rows(uint32_t t, const float* x, uint64_t nf, double* out) const;

    // Adds a leaf word's value (b2 false) or class values (b2 true) to a row.
    template <bool b2> void add_leaf(uint32_t leaf, double* out_row) const;
    // Adds a leaf's outputs to lane `lane` of four doubles per output (output
    // c at sums + 4 c), and their magnitudes to the smallest (nonzero) and
    // largest ones kept at mags[0] and mags[8] (unless mags is null).
    void add_to_sums(uint32_t leaf, uint32_t lane, double* sums, uint32_t* mags) const;

    // Whether n rows' outputs (k1 a row) that start from starts add up
    // their leaves alike in any order, for the model's range of leaves.
    bool order_free(const double* starts, uint64_t n) const;

    // Adds tree t's leaf value (b2 false) or class values (b2 true) for one row.
    template <typename I, bool b1, bool b2, bool b3>
    void tree_predict(uint32_t tree, const float* row, double* out_row) const;

    template <typename I, bool b1, bool b2, bool b3>
    void ensemble_predict(const float* x, uint32_t num_ex, uint32_t num_ft, double* out, uint32_t n_threads) const;

    // Eight-lane paths of the AVX2 deliverable (the generic one has none).
    template <typename I, bool b1, bool b2, bool b3>
    void ensemble_predict_simd(const float* x, uint32_t num_ex, uint32_t num_ft, double* out,
                               uint32_t n_threads) const;
    template <typename I, bool b1, bool b3, int NG, bool R>
    void lockstep_trees(uint32_t group, const float* row, uint32_t* leaves, double* sums, uint32_t* mags) const;
    template <typename I, bool b1, bool b3, bool R>
    void walk_groups(uint32_t g0, uint32_t g1, const float* row, uint32_t* leaves, double* sums, uint32_t* mags) const;
    template <typename I, bool b1, bool b2, bool b3, int NB>
    void tree_predict_i(uint32_t tree, const float* x_block, uint32_t num_ft, double* out_block) const;

    template <bool b2>
    void dispatch(const float* x, uint32_t num_ex, uint32_t num_ft, double* out, uint32_t n_threads) const;

    std::vector<uint32_t> storage_;
    uint32_t*             compr_tree_ensemble_ = nullptr; // the word array, 64-byte aligned inside storage_
    uint32_t              num_words            = 0;
    uint32_t              n_trees              = 0;
    uint32_t              layout_code          = 0;

    // Root tables, one element per tree.
    std::vector<bool>            perfect_bin_;
    std::vector<uint8_t>         root_len_;
    std::vector<const void*>     root_entries_;
    std::vector<const float*>    thr_base_;
    std::vector<const uint32_t*> child_base_;

    std::vector<uint8_t> group_uniform_;
    int64_t              max_feature_ = -1;
    const uint32_t*      nan_left_    = nullptr; // the bitmap of word 2, inside the word array
    bool                 leaves_unit_ = true;
    // Smallest biased exponent of the nonzero leaf values (0xff: none), as
    // LeafRange counts them, and the sum over the trees of their largest
    // leaf magnitude: what any row's sum can reach.
    uint32_t leaf_lo_      = 0xff;
    double   leaf_mag_sum_ = 0.0;
};

// Positions of the trees after compression's deepest-first ordering: tree
// order[i] goes to place i (the exchange order of the depths, which keeps
// trees of equal depth in a fixed order).
std::vector<uint32_t> compr_deepest_first_order(const std::vector<uint32_t>& depth);

extern template void ComprTreeEnsembleModel::predict_impl<false>(const float*, uint32_t, uint32_t, double*,
                                                                 uint32_t) const;
extern template void ComprTreeEnsembleModel::predict_impl<true>(const float*, uint32_t, uint32_t, double*,
                                                                uint32_t) const;

} // namespace tree
