// Histogram split search on CPU threads. Every open node carries its example
// list and its histogram; after a split only the smaller child's histogram
// is built from its examples, the larger child's is the parent's minus it,
// computed in place. Nodes are expanded depth-first from a work stack, the
// larger child first.
#pragma once

#include <deque>
#include <memory>
#include <tuple>
#include <vector>

#include "HistTreeBuilder.h"

namespace tree {

template <class N> class CpuHistTreeBuilder : public HistTreeBuilder<N> {
public:
    using invariants_t = typename HistTreeBuilder<N>::invariants_t;
    using hist_t       = typename HistTreeBuilder<N>::hist_t;
    using ex_list_t    = typename HistTreeBuilder<N>::ex_list_t;

    CpuHistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                       std::shared_ptr<invariants_t> invariants = nullptr)
        : HistTreeBuilder<N>(data, params, std::move(invariants))
    {
    }

    CpuHistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams* params,
                       std::shared_ptr<invariants_t> invariants = nullptr)
        : HistTreeBuilder<N>(data, *params, std::move(invariants))
    {
    }

    ~CpuHistTreeBuilder() override = default;

protected:
    void build_tree_impl(const float* sample_weight) override;
    void init_invariants() override;

    using row_sums_t = typename HistTreeBuilder<N>::row_sums_t;
    using origin_t   = typename HistTreeBuilder<N>::origin_t;

    // Partitions the node's list between its children: the node's list
    // becomes the larger child's, the smaller one's is filled.
    void partition_children(uint32_t best_feature, float threshold, bool left_gt, const N* left, const N* right,
                            std::unique_ptr<ex_list_t>& left_ex, std::unique_ptr<ex_list_t>& right_ex);
    // The children's histograms: the smaller one's from its rows, the larger
    // one's as the parent's (hist_bins_p) less it, or from its rows where a
    // child has a single row, too_light holds or a bin of the difference may
    // have lost its weight (gt_refilled_ then set).
    void child_hists(bool left_gt, bool too_light, const ex_list_t& left_ex, const ex_list_t& right_ex,
                     std::unique_ptr<hist_t>& hist_bins_p, std::unique_ptr<hist_t>& new_hist_lt,
                     std::unique_ptr<hist_t>& new_hist_gt);
    // Whether a bin of the difference may have lost its weight (bin_lost
    // below parent_hist_floor_; checked only when check_bins_).
    bool recompute_hist_bin_sibling(const hist_t& new_hist_lt, std::unique_ptr<hist_t>& new_hist_gt);
    // A split of node index whose children are leaves: each example of the
    // node's list gets its leaf's value as training prediction, no child
    // lists are made.
    void split_into_leaves(uint32_t index, N& left, N& right, const ex_list_t& list);

private:
    // Histograms are recycled within a build: at most depth + 1 are live.
    std::unique_ptr<hist_t> acquire_hist(const hist_t* shape);
    // The histogram of ex over the first count features of fts_ only.
    std::unique_ptr<hist_t> sampled_hist(const ex_list_t& ex, uint32_t count);
    void                    release_hist(std::unique_ptr<hist_t>& h);
    // The histogram of ex over fts_[0 .. num_fts-1]: row-wise when the
    // invariants hold the example-major bins, column-wise otherwise.
    template <bool counts_known>
    void fill_hist(const ex_list_t& ex, std::unique_ptr<hist_t>& hist, uint32_t num_fts)
    {
        const auto& inv = *this->tree_invariants_;
        if (inv.bin_groups_.size() == uint64_t(this->num_ex_) * this->num_ft_ && inv.bin_group_first_.size() >= 2
            && inv.bin_group_first_.back() == this->num_ft_)
            this->template recompute_hist_bin_groups<counts_known>(ex, inv, hist, num_fts);
        else
            this->template recompute_hist_bin<counts_known>(ex, inv.ex_to_bin_, hist, num_fts);
    }

    std::vector<std::unique_ptr<hist_t>> hist_pool_;
    // With weights (verify_) each child's statistics are checked against its
    // rows where they may be off (HistTreeBuilder::check_child);
    // origin_[node] and hist_origin_[node] are the origins of the sums the
    // node's statistics and its histogram are differences of (the node
    // itself once they come from its rows). parent_hist_floor_: kDiffFloor
    // times the weight of the histogram origin of the node being split;
    // gt_refilled_: whether its larger child's histogram was filled from its
    // rows. check_bins_: weights whose sums a
    // difference can lose (weight_sums), so that every bin of a difference is
    // checked against the floor (diff_lost). clean_zero_bins_: exact weight
    // sums with rows of weight 0, whose bins of weight 0 take no
    // weighted-label residue of a difference.
    bool                  verify_            = false;
    bool                  check_bins_        = false;
    bool                  clean_zero_bins_   = false;
    std::vector<origin_t> origin_;
    std::vector<origin_t> hist_origin_;
    double                parent_hist_floor_ = 0.0;
    bool                  gt_refilled_       = false;
    std::vector<uint8_t>  row_lost_;
    // Partition scratch: per-block left counts and a list of the larger side.
    std::vector<uint32_t>       block_left_;
    ex_list_t                   scratch_;
};

extern template class CpuHistTreeBuilder<RegTreeNode>;
extern template class CpuHistTreeBuilder<ClTreeNode>;
extern template class CpuHistTreeBuilder<MultiClTreeNode>;

} // namespace tree
