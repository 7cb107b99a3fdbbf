// Exact split search: every distinct value of every candidate feature is
// tried as a threshold, over the feature columns that the invariants keep
// presorted. Growth is level-wise (one pass per candidate feature and level
// serves every node of the level, the features split over the threads) until
// at most 5 % of the examples remain in open nodes; then each remaining node
// grows depth-first over its own per-feature sorted lists.
#pragma once

#include <deque>
#include <memory>
#include <tuple>
#include <vector>

#include "DecisionTreeBuilderInt.h"

namespace tree {

template <class N> class ExactTreeBuilder : public DecisionTreeBuilder<N> {
public:
    using invariants_t = typename DecisionTreeBuilder<N>::invariants_t;
    using ex_info_t    = typename invariants_t::ex_info_t;
    using lists_t      = std::vector<std::vector<ex_info_t>>;

    ExactTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                     std::shared_ptr<invariants_t> invariants = nullptr)
        : DecisionTreeBuilder<N>(data, params, std::move(invariants))
    {
    }

    ExactTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams* params,
                     std::shared_ptr<invariants_t> invariants = nullptr)
        : DecisionTreeBuilder<N>(data, *params, std::move(invariants))
    {
    }

    ~ExactTreeBuilder() override = default;

    // Per-example state of one build: multiplicity in the sample, node, and
    // the example's target and weight as the scans read them.
    struct ex_state_t {
        uint32_t count;
        int32_t  node;
        uint32_t lab;    // float bits of the regression target, or the class
        float    weight;
    };

protected:
    void build_tree_impl(const float* sample_weight) override;
    void init_invariants() override;

    uint32_t node_dfs(uint32_t node, uint32_t depth, std::unique_ptr<lists_t>&& lists, uint32_t& num_nodes,
                      const float* sample_weight);

private:
    void     init_root(const float* sample_weight, uint32_t used);
    void     scan_level(uint32_t lo, uint32_t hi);
    uint32_t split_level(uint32_t lo, uint32_t hi, uint32_t& active);
    void     run_depth_first(uint32_t lo, uint32_t hi, uint32_t depth, uint32_t& num_nodes,
                             const float* sample_weight);
    void     search_node(uint32_t t, const lists_t& lists);
    // The statistics of the right children of [lo, hi) from their rows.
    void     resum_level(uint32_t lo, uint32_t hi);
    // A node's statistics formed as a difference, settled against its rows
    // added to its running left side (mag: the sum of their |weight x label|):
    // kept within kSumTolerance of those, replaced by them beyond it.
    void     settle_row_sums(N& node, double mag);

    std::vector<ex_state_t> ex_;        // per example, during the build
    std::vector<N>          slots_;     // per-thread candidate nodes
    std::vector<double>     slot_score_; // double score of each slot's best
    std::vector<uint8_t>    go_left_;   // per example, depth-first partitions
    const float*            sw_ = nullptr;
    // With weights a right child's statistics, its parent's minus its
    // sibling's, are checked against its rows: they keep the rounding of the
    // sums they came from, which rows of other weights and labels can make
    // larger than the child itself. A left child's are its rows' already
    // (the scan adds them), and so every node's are within kSumTolerance of
    // the sums of its rows' products, the products the scans add; where the
    // difference is that close it stays, as it is without weights.
    bool                    resum_ = false;
    // Weights of 0 beside sums that round (weight_sums): a scan of a node
    // ends at its last row of weight in the column. A candidate past it has
    // a right side of rows of weight 0, whose sums, the node's less the left
    // side's, would be rounding residue (and a leaf summed from them 0 / 0).
    bool                    zero_tails_ = false;
};

extern template class ExactTreeBuilder<RegTreeNode>;
extern template class ExactTreeBuilder<ClTreeNode>;
extern template class ExactTreeBuilder<MultiClTreeNode>;

} // namespace tree
