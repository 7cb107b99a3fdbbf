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

    void split_ex_and_recompute_hist_bins(uint32_t best_feature, float threshold, bool left_gt,
                                          bool children_are_leaves, const N* left, const N* right,
                                          std::unique_ptr<ex_list_t>& left_ex, std::unique_ptr<ex_list_t>& right_ex,
                                          std::unique_ptr<hist_t>& hist_bins_p, std::unique_ptr<hist_t>& new_hist_lt,
                                          std::unique_ptr<hist_t>& new_hist_gt);
    // Whether a bin of the difference may have lost its weight (bin_lost
    // below parent_hist_floor_; checked only when check_bins_).
    bool recompute_hist_bin_sibling(const hist_t& new_hist_lt, std::unique_ptr<hist_t>& new_hist_gt);
    // A split whose children are leaves: each example of the node's list
    // gets its leaf's value as training prediction, no child lists are made.
    void split_into_leaves(const N& node, N& left, N& right, const ex_list_t& list);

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

    // The statistics of node from the rows of list for which take(row) holds.
    template <class F> void sum_rows(N& node, const ex_list_t& list, F&& take);

    std::vector<std::unique_ptr<hist_t>> hist_pool_;
    // Whether differences of weight sums can be inexact, and lose their value
    // in a histogram bin (weight_sums); then floor_ and hist_floor_ hold each
    // node's floors (diff_lost) for its statistics and its histogram,
    // parent_floor_ and parent_hist_floor_ those of the node being split, and
    // gt_refilled_ whether its larger child's histogram was filled from its
    // rows. clean_zero_bins_: exact weight sums with rows of weight 0, whose
    // bins of weight 0 take no weighted-label residue of a difference (a
    // side of weight 0 would score -inf on it).
    bool                 check_diffs_       = false;
    bool                 check_bins_        = false;
    bool                 clean_zero_bins_   = false;
    std::vector<double>  floor_;
    std::vector<double>  hist_floor_;
    double               parent_floor_      = 0.0;
    double               parent_hist_floor_ = 0.0;
    bool                 gt_refilled_       = false;
    std::vector<uint8_t> row_lost_;
    // Partition scratch: per-block left counts and a list of the larger side.
    std::vector<uint32_t>       block_left_;
    ex_list_t                   scratch_;
};

extern template class CpuHistTreeBuilder<RegTreeNode>;
extern template class CpuHistTreeBuilder<ClTreeNode>;
extern template class CpuHistTreeBuilder<MultiClTreeNode>;

} // namespace tree
