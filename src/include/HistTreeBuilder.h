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

    // recompute_hist_bin over the grouped example-major bins of the
    // invariants: the features fts_[0 .. num_fts-1] are cut into units of
    // features of one bin group, each filled by one pass over the examples,
    // and the threads share out the units. Every bin still adds its examples
    // one by one in list order, so the sums are the same bits as the
    // column-wise fill's for every thread count and grouping.
    template <bool counts_known>
    void recompute_hist_bin_groups(const ex_list_t& ex, const invariants_t& inv, std::unique_ptr<hist_t>& hist,
                                   uint32_t num_fts)
    {
        if (ex.empty() || num_fts == 0)
            return;
        const bool     parallel = uint64_t(ex.size()) * num_fts >= (1u << 17);
        const uint32_t T        = parallel ? static_cast<uint32_t>(std::max(omp_get_max_threads(), 1)) : 1u;
        make_hist_units(inv, num_fts, T);
        const uint32_t U = static_cast<uint32_t>(unit_first_.size()) - 1;
        if (parallel && U > 1) {
            OMP::parallel([&](std::exception_ptr& eptr) {
                try {
                    uint32_t first, last;
                    OMP::detail::static_block<uint32_t>(U, static_cast<uint32_t>(omp_get_num_threads()),
                                                        static_cast<uint32_t>(omp_get_thread_num()), first, last);
                    for (uint32_t u = first; u < last; u++)
                        fill_hist_unit<counts_known>(ex, inv, *hist, u);
                } catch (...) {
                    OMP::store_exception(eptr);
                }
            });
        } else {
            for (uint32_t u = 0; u < U; u++)
                fill_hist_unit<counts_known>(ex, inv, *hist, u);
        }
    }

    // With weights the statistics of every child are checked against its
    // rows where they may be off (check_child). A node's statistics and its
    // histogram are sums of rows or differences of such sums, which keep
    // some 2^-53 of the sums they came from as rounding; origin_t is the
    // weight and magnitude (row_sums_t::mag) of the rows whose sums those
    // last were, or bounds above them.
    using row_sums_t = node_sums_t<hist_bin_t>;
    struct origin_t {
        double w   = 0.0;
        double mag = 0.0;
    };

    static origin_t wider(const origin_t& a, const origin_t& b)
    {
        return origin_t { std::max(a.w, b.w), std::max(a.mag, b.mag) };
    }

    // The origin of a histogram filled from the rows of a node: its weight,
    // and its rows' magnitude where known (the weight, for classes), else
    // the bound mag.
    static origin_t fresh_origin(const N& node, const row_sums_t& rows, bool known, double mag)
    {
        if (known)
            return origin_t { rows.bin.sum_w, rows.mag };
        const double w = node.weight();
        return origin_t { w, std::is_same<N, RegTreeNode>::value ? mag : w };
    }
    // A child whose weight (each class's) or label sum lies below kCheckFloor
    // of its origin's is checked: above it the rounding of the differences
    // it came from, some 2^-53 of the origin's sums for every row and level
    // they round in, is far below kSumTolerance of its own. The histogram of
    // a larger child lighter than kDiffFloor of its origin's is filled from
    // its rows.
    static constexpr double kCheckFloor = 0x1p-14;

    row_sums_t zero_sums() const { return row_sums_t { zero_bin(), 0.0 }; }

    // A row's terms as the bins add them, and their magnitude.
    void add_row(row_sums_t& s, const ex_lab_t& e) const
    {
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            const double p = wide_products_ ? label_term<true>(e) : label_term<false>(e);
            s.bin.num += 1;
            s.bin.sum_w += static_cast<double>(e.weight);
            s.bin.sum_wl += p;
            s.mag += std::abs(p);
        } else {
            s.bin.add(e, true);
            s.mag += static_cast<double>(e.weight);
        }
    }

    // The sums of the rows of list for which take(row) holds, in list order.
    template <class Take> row_sums_t sum_rows(const ex_list_t& list, Take take) const
    {
        row_sums_t s = zero_sums();
        for (const ex_lab_t& e : list)
            if (take(e))
                add_row(s, e);
        return s;
    }

    // The origin of a histogram filled from the rows of list.
    origin_t origin_of(const ex_list_t& list) const
    {
        origin_t o;
        for (const ex_lab_t& e : list) {
            o.w += static_cast<double>(e.weight);
            if constexpr (std::is_same<N, RegTreeNode>::value)
                o.mag += std::abs(wide_products_ ? label_term<true>(e) : label_term<false>(e));
        }
        if constexpr (!std::is_same<N, RegTreeNode>::value)
            o.mag = o.w;
        return o;
    }

    // A child's statistics, differences of its parent's (make_children),
    // against the sums of its rows: kept within kSumTolerance (they are what
    // the build has always used), replaced by the rows' sums beyond it,
    // where they hold the rounding of rows that are not the child's.
    // Whether they were replaced.
    bool settle(N& node, const row_sums_t& s) const
    {
        N rows;
        if constexpr (!std::is_same<N, RegTreeNode>::value)
            rows.num_classes = node.num_classes;
        if constexpr (std::is_same<N, MultiClTreeNode>::value)
            rows.allocate_memory();
        rows.init_from_hist(&s.bin, 1);
        if (rows.get_num() != node.get_num())
            throw std::logic_error("src/include/HistTreeBuilder: a node's rows add up to its count");
        if (node.sums_near(rows, s.mag, kSumTolerance))
            return false;
        node.take_sums(rows);
        return true;
    }

    // The check of a child whose statistics came from sums of origin o: where
    // they may be off, settled against the sums of its rows, sums_of() (into
    // *rows, *known set). The origin of its statistics after it.
    template <class Sums>
    origin_t check_child(N& node, const origin_t& o, Sums sums_of, row_sums_t* rows, bool* known) const
    {
        *known = false;
        if (!node.sums_suspect(kCheckFloor * o.w, kCheckFloor * o.mag))
            return o;
        *rows  = sums_of();
        *known = true;
        return settle(node, *rows) ? origin_t { rows->bin.sum_w, rows->mag } : o;
    }

    // Whether a larger child whose rows' sums are rows (when known) is too
    // light for a difference of a histogram of origin o. A child not checked
    // weighs at least kCheckFloor of o.
    static bool too_light(const row_sums_t& rows, bool known, const origin_t& o)
    {
        return known && !(rows.bin.sum_w >= kDiffFloor * o.w && rows.mag >= kDiffFloor * o.mag);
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
                for (size_t b = 0, nb = weighted_bins(row); b < nb; b++) {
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
    // Whether some row's label x weight leaves the normal float range as a
    // float product (set by the builder for its example list).
    bool                  wide_products_ = false;
    // Weights of 0 beside sums that round (weight_sums): the split search of
    // a feature ends at its last bin of weight (weighted_bins).
    bool                  zero_tails_ = false;

    // The bins of a feature row the split search visits: all of them, or
    // with zero_tails_ those up to the last bin of weight. A candidate past
    // it has a right side of rows of weight 0, whose sums, the node's less
    // the left side's, would be rounding residue (a leaf summed from such
    // rows is 0 / 0). Such bins hold exact zeros: from rows, or refilled
    // where a difference left residue (check_bins_).
    size_t weighted_bins(const std::vector<hist_bin_t>& row) const
    {
        size_t nb = row.size();
        if (zero_tails_)
            while (nb > 0 && row[nb - 1].sum_w == 0.0)
                nb--;
        return nb;
    }
    std::vector<double>   training_predictions_;
    std::vector<uint8_t>  go_left_;

protected:
    std::vector<double>  slot_score_;
    std::vector<uint8_t> slot_used_;

private:
    // Units of recompute_hist_bin_groups: unit u fills features
    // unit_feat_[unit_first_[u] .. unit_first_[u + 1]) of bin group unit_group_[u].
    std::vector<uint32_t> unit_first_;
    std::vector<uint32_t> unit_group_;
    std::vector<uint32_t> unit_feat_;
    std::vector<uint8_t>  unit_sel_;

    // M adjacent bytes per example row (rows of w bytes from base) into the
    // regression bins hp[0 .. M-1], examples in list order.
    template <bool counts_known, bool wide, int M>
    static void fill_reg_adjacent(const ex_lab_t* e, size_t len, const uint8_t* base, size_t w,
                                  hist_bin_rc_t* const* hp)
    {
        constexpr size_t kAhead = 32;
        hist_bin_rc_t*   h[M];
        for (int j = 0; j < M; j++)
            h[j] = hp[j];
        for (size_t k = 0; k < len; k++) {
            if (k + kAhead < len)
                __builtin_prefetch(base + size_t(e[k + kAhead].ex) * w);
            const uint8_t* r  = base + size_t(e[k].ex) * w;
            const double   wv = static_cast<double>(e[k].weight);
            const double   wl = label_term<wide>(e[k]);
#pragma GCC unroll 8
            for (int j = 0; j < M; j++) {
                hist_bin_rc_t& b = h[j][r[j]];
                if (!counts_known)
                    b.num += 1;
                b.sum_w += wv;
                b.sum_wl += wl;
            }
        }
    }

    // Units of at most ceil(num_fts / T) features, none across two groups.
    void make_hist_units(const invariants_t& inv, uint32_t num_fts, uint32_t T)
    {
        const uint32_t F = this->num_ft_;
        const auto&    gf = inv.bin_group_first_;
        unit_sel_.assign(F, 0);
        for (uint32_t p = 0; p < num_fts; p++)
            unit_sel_[this->fts_[p]] = 1;
        const uint32_t cap = (num_fts + T - 1) / T;
        unit_first_.assign(1, 0);
        unit_group_.clear();
        unit_feat_.clear();
        for (uint32_t g = 0; g + 1 < gf.size(); g++) {
            uint32_t in_unit = 0;
            for (uint32_t f = gf[g]; f < gf[g + 1]; f++) {
                if (!unit_sel_[f])
                    continue;
                if (in_unit == cap) {
                    unit_first_.push_back(static_cast<uint32_t>(unit_feat_.size()));
                    unit_group_.push_back(g);
                    in_unit = 0;
                }
                unit_feat_.push_back(f);
                in_unit++;
            }
            if (in_unit > 0) {
                unit_first_.push_back(static_cast<uint32_t>(unit_feat_.size()));
                unit_group_.push_back(g);
            }
        }
    }

    // label x weight: weighted_label where some row's product leaves the
    // normal float range (wide_products_), else the float product, which is
    // the same value then.
    template <bool wide> static double label_term(const ex_lab_t& e)
    {
        return wide ? hist_bin_rc_t::weighted_label_term(e) : static_cast<double>(e.label * e.weight);
    }

    template <bool counts_known>
    void fill_hist_unit(const ex_list_t& ex, const invariants_t& inv, hist_t& hist, uint32_t u)
    {
        if (wide_products_)
            fill_hist_unit<counts_known, true>(ex, inv, hist, u);
        else
            fill_hist_unit<counts_known, false>(ex, inv, hist, u);
    }

    template <bool counts_known, bool wide>
    void fill_hist_unit(const ex_list_t& ex, const invariants_t& inv, hist_t& hist, uint32_t u)
    {
        constexpr uint32_t kChunk = 32;
        constexpr size_t   kAhead = 32;
        const uint32_t     g      = unit_group_[u];
        const uint32_t     f0     = inv.bin_group_first_[g];
        const size_t       w      = inv.bin_group_first_[g + 1] - f0;
        const uint8_t*     base   = inv.bin_groups_.data() + uint64_t(this->num_ex_) * f0;
        const ex_lab_t*    e      = ex.data();
        const size_t       len    = ex.size();
        hist_bin_t*        hp[kChunk];
        uint32_t           off[kChunk];
        for (uint32_t c0 = unit_first_[u]; c0 < unit_first_[u + 1]; c0 += kChunk) {
            const uint32_t m = std::min(unit_first_[u + 1] - c0, kChunk);
            for (uint32_t j = 0; j < m; j++) {
                const uint32_t f = unit_feat_[c0 + j];
                off[j]           = f - f0;
                hp[j]            = hist[f].data();
            }
            if constexpr (std::is_same<N, RegTreeNode>::value) {
                // Adjacent features (every feature of the group in use): the
                // offsets are constants of an unrolled body.
                bool adjacent = true;
                for (uint32_t j = 1; j < m; j++)
                    adjacent = adjacent && off[j] == off[0] + j;
                if (adjacent) {
                    uint32_t j = 0;
                    for (; j + 8 <= m; j += 8)
                        fill_reg_adjacent<counts_known, wide, 8>(e, len, base + off[0] + j, w, hp + j);
                    switch (m - j) {
                    case 7: fill_reg_adjacent<counts_known, wide, 7>(e, len, base + off[0] + j, w, hp + j); break;
                    case 6: fill_reg_adjacent<counts_known, wide, 6>(e, len, base + off[0] + j, w, hp + j); break;
                    case 5: fill_reg_adjacent<counts_known, wide, 5>(e, len, base + off[0] + j, w, hp + j); break;
                    case 4: fill_reg_adjacent<counts_known, wide, 4>(e, len, base + off[0] + j, w, hp + j); break;
                    case 3: fill_reg_adjacent<counts_known, wide, 3>(e, len, base + off[0] + j, w, hp + j); break;
                    case 2: fill_reg_adjacent<counts_known, wide, 2>(e, len, base + off[0] + j, w, hp + j); break;
                    case 1: fill_reg_adjacent<counts_known, wide, 1>(e, len, base + off[0] + j, w, hp + j); break;
                    default: break;
                    }
                    continue;
                }
            }
            for (size_t k = 0; k < len; k++) {
                if (k + kAhead < len)
                    __builtin_prefetch(base + size_t(e[k + kAhead].ex) * w);
                const uint8_t* r = base + size_t(e[k].ex) * w;
                if constexpr (std::is_same<hist_bin_t, hist_bin_rc_t>::value) {
                    const double w_  = static_cast<double>(e[k].weight);
                    const double wl  = label_term<wide>(e[k]);
                    // Regression nodes never read the label sums.
                    const uint32_t lab = std::is_same<N, RegTreeNode>::value ? 0u : hist_bin_rc_t::label_term(e[k]);
                    for (uint32_t j = 0; j < m; j++) {
                        hist_bin_rc_t& b = hp[j][r[off[j]]];
                        if (!counts_known)
                            b.num += 1;
                        if (!std::is_same<N, RegTreeNode>::value)
                            b.lab_sum = count_sum(b.lab_sum, lab);
                        b.sum_w += w_;
                        b.sum_wl += wl;
                    }
                } else {
                    for (uint32_t j = 0; j < m; j++)
                        hp[j][r[off[j]]].add(e[k], !counts_known);
                }
            }
        }
    }
};

} // namespace tree
