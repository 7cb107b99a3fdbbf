// Base of the histogram tree builders (CPU and GPU): the bin count, one
// training prediction per example, per-example scratch, and the histogram
// operations both use: filling a node's histogram from its example list,
// recording a leaf's value as the training prediction of its examples, and
// the split search over a node's histogram.
#pragma once

#include <omp.h>

#include <limits>
#include <memory>
#include <vector>

#include "DecisionTreeBuilderInt.h"

namespace tree {

template <class N> class HistTreeBuilder : public DecisionTreeBuilder<N> {
public:
    using invariants_t = typename DecisionTreeBuilder<N>::invariants_t;
    using hist_bin_t   = typename N::hist_bin_t;
    using hist_t       = std::vector<std::vector<hist_bin_t>>; // [feature][bin]
    using ex_list_t    = std::vector<ex_lab_t>;

    static constexpr double kNoPrediction = std::numeric_limits<double>::max();

    HistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                    std::shared_ptr<invariants_t> invariants = nullptr)
        : DecisionTreeBuilder<N>(data, params, std::move(invariants))
        , hist_nbins_(params.hist_nbins <= 256 ? params.hist_nbins : 256)
    {
        if (hist_nbins_ == 0)
            throw std::runtime_error("The number of histogram bins must be between 1 and 256.");
    }

    ~HistTreeBuilder() override = default;

    // A zero bin of this node type.
    hist_bin_t zero_bin() const
    {
        if constexpr (std::is_same<N, MultiClTreeNode>::value)
            return hist_bin_t(this->num_classes_);
        else
            return hist_bin_t();
    }

    // Adds every example of ex into the bins of features fts_[0 .. num_fts-1]
    // (each thread owns whole rows). counts_known: the bins' counts are set
    // already; only labels and weights are added.
    template <bool counts_known>
    void recompute_hist_bin(const ex_list_t& ex, const std::vector<std::vector<uint8_t>>& ex_to_bin,
                            std::unique_ptr<hist_t>& hist, uint32_t num_fts)
    {
        if (ex.empty())
            return;
        const ex_lab_t* e   = ex.data();
        const size_t    len = ex.size();
        auto            row = [&](int64_t i) {
            const uint32_t f    = this->fts_[i];
            hist_bin_t*    bins = (*hist)[f].data();
            const uint8_t* bin  = ex_to_bin[f].data();
            for (size_t k = 0; k < len; k++)
                bins[bin[e[k].ex]].add(e[k], !counts_known);
        };
        // Small nodes are cheaper on one thread than with a parallel region.
        if (uint64_t(len) * num_fts >= (1u << 17))
            OMP::parallel_for(int64_t(0), int64_t(num_fts), row);
        else
            for (int64_t i = 0; i < int64_t(num_fts); i++)
                row(i);
    }

    // recompute_hist_bin over the example-major bin matrix rows (stride
    // num_ft_): one pass over the examples fills every feature a thread
    // owns. Threads own contiguous blocks of fts_[0 .. num_fts-1]; each bin
    // still adds its examples one by one in list order, so the sums are the
    // same bits as the column-wise fill's for every thread count.
    template <bool counts_known>
    void recompute_hist_bin_rows(const ex_list_t& ex, const uint8_t* rows, std::unique_ptr<hist_t>& hist,
                                 uint32_t num_fts)
    {
        if (ex.empty() || num_fts == 0)
            return;
        const ex_lab_t* e      = ex.data();
        const size_t    len    = ex.size();
        const size_t    stride = this->num_ft_;
        auto            block  = [&](uint32_t first, uint32_t last) {
            // Features in chunks so that the bin pointers stay in registers or L1.
            constexpr uint32_t kChunk = 32;
            hist_bin_t*        hp[kChunk];
            uint32_t           fo[kChunk];
            for (uint32_t c0 = first; c0 < last; c0 += kChunk) {
                const uint32_t m = std::min(last - c0, kChunk);
                for (uint32_t j = 0; j < m; j++) {
                    fo[j] = this->fts_[c0 + j];
                    hp[j] = (*hist)[fo[j]].data();
                }
                for (size_t k = 0; k < len; k++) {
                    if (k + 16 < len)
                        __builtin_prefetch(rows + size_t(e[k + 16].ex) * stride);
                    const uint8_t* r = rows + size_t(e[k].ex) * stride;
                    if constexpr (std::is_same<hist_bin_t, hist_bin_rc_t>::value) {
                        const double w  = static_cast<double>(e[k].weight);
                        const double wl = static_cast<double>(e[k].label * e[k].weight);
                        // Regression nodes never read the label sums.
                        const int32_t lab = std::is_same<N, RegTreeNode>::value
                                              ? 0
                                              : static_cast<int32_t>(static_cast<uint32_t>(trunc_to_i64(e[k].label)));
                        for (uint32_t j = 0; j < m; j++) {
                            hist_bin_rc_t& b = hp[j][r[fo[j]]];
                            if (!counts_known)
                                b.num += 1;
                            if (!std::is_same<N, RegTreeNode>::value)
                                b.lab_sum += lab;
                            b.sum_w += w;
                            b.sum_wl += wl;
                        }
                    } else {
                        for (uint32_t j = 0; j < m; j++)
                            hp[j][r[fo[j]]].add(e[k], !counts_known);
                    }
                }
            }
        };
        if (uint64_t(len) * num_fts >= (1u << 17)) {
            OMP::parallel([&](std::exception_ptr& eptr) {
                try {
                    uint32_t first, last;
                    OMP::detail::static_block<uint32_t>(num_fts, static_cast<uint32_t>(omp_get_num_threads()),
                                                        static_cast<uint32_t>(omp_get_thread_num()), first, last);
                    if (first < last)
                        block(first, last);
                } catch (...) {
                    OMP::store_exception(eptr);
                }
            });
        } else {
            block(0, num_fts);
        }
    }

    // The leaf's value (regression; 0 for classification) becomes the
    // training prediction of each of its examples.
    void update_training_predictions(N* node, const std::unique_ptr<ex_list_t>& ex)
    {
        double v = 0.0;
        if constexpr (std::is_same<N, RegTreeNode>::value)
            v = static_cast<double>(node->leaf_value(this->params_.lambda, this->params_.max_delta_step));
        const ex_lab_t* e   = ex->data();
        const int64_t   len = static_cast<int64_t>(node->get_num());
        if (static_cast<size_t>(len) > ex->size())
            throw std::logic_error("src/include/HistTreeBuilder: node count exceeds its example list");
        auto body = [&](int64_t i) {
            double& slot = training_predictions_[e[i].ex];
            if (slot != kNoPrediction)
                throw std::logic_error(
                    "src/include/HistTreeBuilder: std::numeric_limits<double>::max() == training_predictions_[ex]");
            slot = v;
        };
        if (len >= 4096)
            OMP::parallel_for(int64_t(0), len, body);
        else
            for (int64_t i = 0; i < len; i++)
                body(i);
    }

    // Best split of node over its histogram: the first max_features_
    // features of fts_ are divided among the threads, each keeps its best
    // candidate in its own slot, and the slots are merged in thread order
    // with the acceptance rule of the scan itself, so the chosen split does
    // not depend on the thread count. node->best_feature must be -1.
    void find_best_split(N* node, const hist_t& hist, std::vector<N>& slots)
    {
        const uint32_t F      = this->max_features_;
        const uint32_t msl    = this->params_.min_samples_leaf;
        const double   lambda = this->params_.lambda;
        const auto&    thr    = this->tree_invariants_->hist_val_;
        // The search costs F x bins whatever the node's size; below ~64k bins
        // a parallel region costs more than it saves.
        const int      team   = uint64_t(F) * hist_nbins_ >= 65536 ? std::max(omp_get_max_threads(), 1) : 1;
        if (slots.size() < static_cast<size_t>(team))
            slots.resize(team);
        slot_score_.assign(static_cast<size_t>(team), 0.0);
        slot_used_.assign(static_cast<size_t>(team), 0);

        auto search = [&](uint32_t t, uint32_t T) {
            uint32_t first, last;
            OMP::detail::static_block<uint32_t>(F, T, t, first, last);
            if (first == last)
                return;
            slot_used_[t] = 1;
            N&      s     = slots[t];
            double& sc    = slot_score_[t];
            s             = *node;
            for (uint32_t p = first; p < last; p++) {
                const uint32_t                 f   = this->fts_[p];
                const std::vector<hist_bin_t>& row = hist[f];
                const float*                   th  = thr[f].data();
                s.reset_left();
                for (size_t b = 0, nb = row.size(); b < nb; b++) {
                    if (row[b].num == 0)
                        continue;
                    double score;
                    if (s.try_split(msl, lambda, static_cast<int32_t>(f), score)) {
                        s.best_threshold = th[b];
                        sc               = score;
                    }
                    s.add_left_bin(row[b]);
                }
            }
        };
        if (team == 1) {
            search(0, 1);
        } else {
            OMP::parallel([&](std::exception_ptr& eptr) {
                try {
                    search(static_cast<uint32_t>(omp_get_thread_num()), static_cast<uint32_t>(omp_get_num_threads()));
                } catch (...) {
                    OMP::store_exception(eptr);
                }
            });
        }
        for (int t = 0; t < team; t++)
            if (slot_used_[t])
                node->merge_best(slots[t], slot_score_[t]);
    }

    uint32_t              hist_nbins_;
    std::vector<double>   training_predictions_;
    std::vector<uint8_t>  go_left_;

protected:
    std::vector<double>  slot_score_;
    std::vector<uint8_t> slot_used_;
};

} // namespace tree
