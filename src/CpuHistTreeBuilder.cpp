/*
 * Builds one decision tree on the CPU from pre-binned features. The shared tree invariants supply
 * each example's bin per feature and each bin's threshold value, and each node's split is chosen
 * from per-feature histograms of bin statistics. build_tree_impl grows nodes depth-first from a
 * stack of (node, depth, example list, histogram) entries. A split node hands its list to its
 * larger child, partition_children moves the smaller child's examples into a new list, and
 * child_hists fills the smaller child's histogram from its rows while deriving the larger one's as
 * the parent's minus the smaller's, refilling from rows when that may lose weight. Histograms are
 * recycled through hist_pool_ by acquire_hist and release_hist.
 */
#include "CpuHistTreeBuilder.h"

#include "TreePredictor.h"

namespace tree {

// Prepares the shared invariants before a build: the per-example data first, then the histogram
// bins with hist_nbins_ bins per feature, sized for the thread team that tree_team_size derives
// from n_threads.
template <class N> void CpuHistTreeBuilder<N>::init_invariants()
{
    auto& inv = *this->tree_invariants_;
    inv.init(this->data_, this->params_.task, this->params_.n_threads, this->params_.num_classes);
    inv.init_hist(this->data_, this->params_.task, this->hist_nbins_, false,
                  static_cast<uint32_t>(tree_team_size(this->params_.n_threads)));
}

// Returns a histogram whose rows for the features in fts_ are zeroed. Each row is as long as
// shape's row for that feature, or hist_nbins_ long when shape is null; rows of features outside
// fts_ keep their old contents. A pooled histogram is reused when available, so a pooled row of
// 300 bins for a shape row of 255 is cut to 255 and its bins zeroed.
template <class N> std::unique_ptr<typename CpuHistTreeBuilder<N>::hist_t> CpuHistTreeBuilder<N>::acquire_hist(const hist_t* shape)
{
    std::unique_ptr<hist_t> h;
    if (!hist_pool_.empty()) {
        h = std::move(hist_pool_.back());
        hist_pool_.pop_back();
    } else {
        h = std::make_unique<hist_t>();
    }
    h->resize(this->num_ft_);
    const auto zero = this->zero_bin();
    for (uint32_t f : this->fts_) {
        auto&        row = (*h)[f];
        const size_t len = shape != nullptr ? (*shape)[f].size() : this->hist_nbins_;
        if (row.size() > len)
            row.resize(len);
        // Multi-class bins are reset with clear(); the other node kinds take a copy of zero_bin().
        for (auto& b : row) {
            if constexpr (std::is_same<N, MultiClTreeNode>::value)
                b.clear();
            else
                b = zero;
        }
        // Growing only after the reset means the kept prefix was zeroed above and the new tail is
        // built from zero.
        if (row.size() < len)
            row.resize(len, zero);
    }
    return h;
}

// Builds a histogram of only the first count features of fts_, each row as long as that feature's
// threshold list, and fills it from the examples in ex. After fts_ is shuffled this covers a
// random draw of count features. The root passes 1, because a single feature's bins already give
// the node totals.
template <class N>
std::unique_ptr<typename CpuHistTreeBuilder<N>::hist_t> CpuHistTreeBuilder<N>::sampled_hist(const ex_list_t& ex,
                                                                                           uint32_t         count)
{
    std::unique_ptr<hist_t> h;
    if (!hist_pool_.empty()) {
        h = std::move(hist_pool_.back());
        hist_pool_.pop_back();
    } else {
        h = std::make_unique<hist_t>();
    }
    h->resize(this->num_ft_);
    const auto  zero = this->zero_bin();
    const auto& thr  = this->tree_invariants_->hist_val_;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t f   = this->fts_[i];
        auto&          row = (*h)[f];
        const size_t   len = thr[f].size();
        if (row.size() > len)
            row.resize(len);
        for (auto& b : row) {
            if constexpr (std::is_same<N, MultiClTreeNode>::value)
                b.clear();
            else
                b = zero;
        }
        if (row.size() < len)
            row.resize(len, zero);
    }
    fill_hist<false>(ex, h, count);
    return h;
}

// Hands a histogram back to the pool for acquire_hist or sampled_hist to reuse. A null pointer is
// ignored, and h is null afterwards in either case.
template <class N> void CpuHistTreeBuilder<N>::release_hist(std::unique_ptr<hist_t>& h)
{
    if (h)
        hist_pool_.push_back(std::move(h));
}

// Turns new_hist_gt, which holds the parent's histogram, into the larger child's by subtracting
// the smaller child's bins for each feature in fts_. When check_bins_ is set, each feature is
// flagged if N::bin_lost reports any of its resulting bins against parent_hist_floor_. The method
// returns true if any feature was flagged, telling the caller to refill from rows. With checking
// off, row_lost_ is empty and the result is false.
template <class N>
bool CpuHistTreeBuilder<N>::recompute_hist_bin_sibling(const hist_t& new_hist_lt, std::unique_ptr<hist_t>& new_hist_gt)
{
    hist_t&       gt    = *new_hist_gt;
    const auto&   fts   = this->fts_;
    const bool    check = check_bins_;
    row_lost_.assign(check ? fts.size() : 0, 0);
    auto          row = [&](int64_t i) {
        const uint32_t f = fts[i];
        auto&          g = gt[f];
        const auto&    l = new_hist_lt[f];
        for (size_t b = 0, nb = g.size(); b < nb; b++)
            g[b].sub(l[b]);
        if (check) {
            uint8_t lost = 0;
            for (size_t b = 0, nb = g.size(); b < nb; b++)
                lost |= N::bin_lost(g[b], parent_hist_floor_) ? 1 : 0;
            row_lost_[i] = lost;
        }
        // For regression with clean_zero_bins_, a bin left with zero weight also gets its weighted
        // label sum zeroed, so subtraction residue does not stay in an empty bin.
        if constexpr (std::is_same<N, RegTreeNode>::value)
            if (clean_zero_bins_)
                for (size_t b = 0, nb = g.size(); b < nb; b++)
                    if (g[b].sum_w == 0.0)
                        g[b].sum_wl = 0.0;
    };
    size_t bins = 0;
    for (uint32_t f : fts)
        bins += gt[f].size();
    // Features run in parallel only when all rows together hold at least 16384 bins; smaller
    // histograms are done serially.
    if (bins >= (1u << 14))
        OMP::parallel_for(int64_t(0), int64_t(fts.size()), row);
    else
        for (int64_t i = 0; i < int64_t(fts.size()); i++)
            row(i);
    return std::any_of(row_lost_.begin(), row_lost_.end(), [](uint8_t v) { return v != 0; });
}

// Splits the node's examples between its children on best_feature: an example goes left when
// threshold > the value of its bin. The larger child's list must be the node's full list, and the
// smaller child's list must already be sized to the smaller count. On return the larger list is
// cut to its own count, and both children keep the node's relative order. Throws logic_error when
// the counts from the split's statistics and from the data disagree.
template <class N>
void CpuHistTreeBuilder<N>::partition_children(uint32_t best_feature, float threshold, bool left_gt, const N* left,
                                               const N* right, std::unique_ptr<ex_list_t>& left_ex,
                                               std::unique_ptr<ex_list_t>& right_ex)
{
    const auto&    inv       = *this->tree_invariants_;
    const float*   th        = inv.hist_val_[best_feature].data();
    const uint8_t* bin       = inv.ex_to_bin_[best_feature].data();
    const uint32_t left_num  = left->get_num();
    const uint32_t right_num = right->get_num();

    // The node's list is the larger child's: compact it in place, copy the
    // smaller child's entries to its own list, both in the node's order.
    ex_list_t&     src     = left_gt ? *left_ex : *right_ex;
    ex_list_t&     small   = left_gt ? *right_ex : *left_ex;
    const uint32_t n       = static_cast<uint32_t>(src.size());
    const uint32_t new_nr  = static_cast<uint32_t>(small.size());
    ex_lab_t*      s       = src.data();
    ex_lab_t*      d       = small.data();
    uint32_t       lfi = 0, rfi = 0;
    if (n != uint64_t(left_num) + right_num)
        throw std::logic_error("src/include/CpuHistTreeBuilder: children counts do not add up");
    // Writes one example to its side. The larger side is written into src at its running index,
    // which never passes the read index, so in-place compaction never overwrites an unread entry.
    // The smaller side goes into d, bounded by new_nr.
    auto place = [&](const ex_lab_t x, bool gl) {
        if (gl) {
            if (left_gt)
                s[lfi] = x;
            else if (lfi < new_nr)
                d[lfi] = x;
            lfi++;
        } else {
            if (!left_gt)
                s[rfi] = x;
            else if (rfi < new_nr)
                d[rfi] = x;
            rfi++;
        }
    };
    if (n >= (1u << 15)) {
        // Stable partition in blocks: count each block's sides, then every
        // block writes its entries at its offsets; the larger side goes
        // through the scratch list and is copied back.
        constexpr uint32_t B       = 1u << 14;
        // Example: with B = 16384 and n = 40000 there are 3 blocks. If they send 10000, 5000 and
        // 3000 examples left, the left offsets are 0, 10000 and 15000, and block 1 writes its
        // right entries from 16384 − 10000 = 6384.
        const uint32_t     nblocks = (n + B - 1) / B;
        uint8_t*           go      = this->go_left_.data();
        std::vector<uint32_t>& cnt = block_left_;
        cnt.assign(nblocks + 1, 0);
        OMP::parallel_for(int64_t(0), int64_t(nblocks), [&](int64_t blk) {
            const uint32_t lo = static_cast<uint32_t>(blk) * B, hi = std::min(n, lo + B);
            uint32_t       c  = 0;
            for (uint32_t i = lo; i < hi; i++) {
                // Prefetches the bin of the example 32 ahead, because bin lookups follow example
                // indices in scattered order.
                if (i + 32 < hi)
                    __builtin_prefetch(bin + s[i + 32].ex);
                const uint8_t g = threshold > th[bin[s[i].ex]] ? 1 : 0;
                go[i]           = g;
                c += g;
            }
            cnt[blk + 1] = c;
        });
        // Turns per-block left counts into exclusive offsets: cnt[b] counts the left entries
        // before block b, and cnt[nblocks] is the total, which is checked against left_num before
        // any entry moves.
        for (uint32_t b = 0; b < nblocks; b++)
            cnt[b + 1] += cnt[b];
        if (cnt[nblocks] != left_num)
            throw std::logic_error("src/include/CpuHistTreeBuilder: left->get_num() == left_fill_idx");
        // A scratch list that is too small is replaced by a freshly sized one instead of being
        // resized, so its old contents are not copied.
        if (scratch_.capacity() < n) {
            ex_list_t fresh;
            fresh.resize(n);
            scratch_.swap(fresh);
        }
        scratch_.resize(n);
        ex_lab_t* tmp = scratch_.data();
        OMP::parallel_for(int64_t(0), int64_t(nblocks), [&](int64_t blk) {
            const uint32_t lo = static_cast<uint32_t>(blk) * B, hi = std::min(n, lo + B);
            // A block's right entries start after those of earlier blocks, and there are lo minus
            // cnt[blk] of them.
            uint32_t       l = cnt[blk], r = lo - cnt[blk];
            ex_lab_t*      L = left_gt ? tmp : d;
            ex_lab_t*      R = left_gt ? d : tmp;
            for (uint32_t i = lo; i < hi; i++) {
                if (go[i])
                    L[l++] = s[i];
                else
                    R[r++] = s[i];
            }
        });
        // The larger side's list becomes the scratch: the node's old list is
        // the next scratch.
        src.swap(scratch_);
        // s pointed into the old list, which is now the scratch, so it must not be read again. The
        // fill indices are set to the counts, which the second pass meets once the total was
        // checked above.
        s = nullptr;
        lfi = left_num;
        rfi = right_num;
    } else {
        for (uint32_t i = 0; i < n; i++)
            place(s[i], threshold > th[bin[s[i].ex]]);
    }
    if (lfi != left_num || rfi != right_num)
        throw std::logic_error("src/include/CpuHistTreeBuilder: left->get_num() == left_fill_idx");
    // Only the smaller list was sized exactly; the larger list still has the node's length and is
    // cut to its child's count.
    src.resize(left_gt ? left_num : right_num);
}

// Produces the children's histograms from the parent's, which is moved into new_hist_gt. The
// smaller child's histogram is filled from its rows only when both children have more than one
// example, and the larger's becomes the parent's minus it. The larger's is instead refilled from
// its rows when a child has at most one example, when too_light is set, or when subtraction
// reports a lost bin; gt_refilled_ records which happened. When not filled, new_hist_lt is left
// unchanged; that child has one example and becomes a leaf on pop.
template <class N>
void CpuHistTreeBuilder<N>::child_hists(bool left_gt, bool too_light, const ex_list_t& left_ex,
                                        const ex_list_t& right_ex, std::unique_ptr<hist_t>& hist_bins_p,
                                        std::unique_ptr<hist_t>& new_hist_lt, std::unique_ptr<hist_t>& new_hist_gt)
{
    new_hist_gt             = std::move(hist_bins_p);
    const ex_list_t& larger = left_gt ? left_ex : right_ex;
    const ex_list_t& small  = left_gt ? right_ex : left_ex;
    const uint32_t   nf     = static_cast<uint32_t>(this->fts_.size());
    const bool       both   = larger.size() > 1 && small.size() > 1;
    if (both) {
        new_hist_lt = acquire_hist(new_hist_gt.get());
        fill_hist<false>(small, new_hist_lt, nf);
    }
    // Rounding took a bin's weight: the larger child's histogram from its rows.
    gt_refilled_ = !both || too_light || recompute_hist_bin_sibling(*new_hist_lt, new_hist_gt);
    if (gt_refilled_) {
        // Also where one child has a single example and will be a leaf.
        std::unique_ptr<hist_t> fresh = acquire_hist(new_hist_gt.get());
        release_hist(new_hist_gt);
        new_hist_gt = std::move(fresh);
        fill_hist<false>(larger, new_hist_gt, nf);
    }
}

// Finishes a split whose children are both leaves, without partitioning the list or building
// histograms. It counts the examples going left to check left's count. When training predictions
// are recorded, it writes each example's leaf value and throws if an example already has one, so
// every example is assigned once. Regression leaf values come from lambda and max_delta_step.
template <class N>
void CpuHistTreeBuilder<N>::split_into_leaves(uint32_t index, N& left, N& right, const ex_list_t& list)
{
    const N&       node      = this->node_info_[index];
    const auto&    inv       = *this->tree_invariants_;
    const uint32_t f         = static_cast<uint32_t>(node.best_feature);
    const float    threshold = node.best_threshold;
    const float*   th        = inv.hist_val_[f].data();
    const uint8_t* bin       = inv.ex_to_bin_[f].data();
    const bool     record    = this->params_.compute_training_predictions;
    const int64_t  n         = static_cast<int64_t>(list.size());
    if (uint64_t(n) != uint64_t(left.get_num()) + right.get_num())
        throw std::logic_error("src/include/CpuHistTreeBuilder: children counts do not add up");
    // With weights, each child's statistics are checked against sums over its rows, selected by
    // the same threshold test as the split.
    if (verify_) {
        const origin_t o = this->wider(origin_[index], hist_origin_[index]);
        row_sums_t     rows;
        bool           known;
        this->check_child(
            left, o, [&] { return this->sum_rows(list, [&](const ex_lab_t& x) { return threshold > th[bin[x.ex]]; }); },
            &rows, &known);
        this->check_child(
            right, o,
            [&] { return this->sum_rows(list, [&](const ex_lab_t& x) { return !(threshold > th[bin[x.ex]]); }); },
            &rows, &known);
    }
    double vl = 0.0, vr = 0.0;
    if constexpr (std::is_same<N, RegTreeNode>::value) {
        vl = static_cast<double>(left.leaf_value(this->params_.lambda, this->params_.max_delta_step));
        vr = static_cast<double>(right.leaf_value(this->params_.lambda, this->params_.max_delta_step));
    }
    const ex_lab_t* e  = list.data();
    double*         tp = this->training_predictions_.data();
    uint64_t        nl = 0;
    auto            body = [&](int64_t i, uint64_t& c) {
        if (i + 32 < n) {
            __builtin_prefetch(bin + e[i + 32].ex);
            if (record)
                __builtin_prefetch(tp + e[i + 32].ex, 1);
        }
        const bool gl = threshold > th[bin[e[i].ex]];
        c += gl ? 1 : 0;
        if (record) {
            double& slot = tp[e[i].ex];
            if (slot != HistTreeBuilder<N>::kNoPrediction)
                throw std::logic_error(
                    "src/include/HistTreeBuilder: std::numeric_limits<double>::max() == training_predictions_[ex]");
            slot = gl ? vl : vr;
        }
    };
    // Lists of 4096 or more examples run in parallel, summing the left count by reduction.
    if (n >= 4096)
        OMP::parallel_for_reduction(int64_t(0), n, nl, body);
    else
        for (int64_t i = 0; i < n; i++)
            body(i, nl);
    if (nl != left.get_num())
        throw std::logic_error("src/include/CpuHistTreeBuilder: left->get_num() == left_fill_idx");
}

// Grows the whole tree and builds the TreeModel. Weight flags are set first and decide checking
// and zero-bin handling; the invariants are then validated against the data. The root list and
// histogram are built next, and the loop pops nodes, finds splits and pushes children until the
// stack is empty. Examples outside the sample then get predictions from the finished model, and
// the per-build buffers are freed.
template <class N> void CpuHistTreeBuilder<N>::build_tree_impl(const float* sample_weight)
{
    using item_t = std::tuple<uint32_t, uint32_t, std::unique_ptr<ex_list_t>, std::unique_ptr<hist_t>>;
    auto&          inv    = *this->tree_invariants_;
    auto&          nodes  = this->node_info_;
    const uint32_t num_ex = this->num_ex_;
    const uint32_t num_ft = this->num_ft_;
    const auto&    P      = this->params_;

    omp_set_num_threads(tree_team_size(P.n_threads));
    // verify_ is on only with sample weights and check_bins_ only when the weight sums are lossy.
    // Exact weights with zeros let emptied bins be cleaned after subtraction; inexact weights with
    // zeros set zero_tails_ instead.
    const weight_sums_t ws  = weight_sums(sample_weight, num_ex);
    verify_                 = sample_weight != nullptr;
    check_bins_             = ws.lossy;
    clean_zero_bins_        = !ws.inexact && ws.zeros;
    this->zero_tails_       = ws.inexact && ws.zeros;
    // The build reads ex_to_bin_, hist_val_ and hist_weights_ for every feature, and needs a bin
    // for every example.
    if (inv.ex_to_bin_.size() != num_ft || inv.hist_val_.size() != num_ft || inv.hist_weights_.size() != num_ft)
        throw std::runtime_error("The histogram bins are missing: the invariants were not built or were released.");
    for (uint32_t f = 0; f < num_ft; f++)
        if (inv.ex_to_bin_[f].size() != num_ex)
            throw std::runtime_error("The histogram bins do not match the training data.");
    // Every build starts without recorded predictions.
    this->training_predictions_.assign(num_ex, HistTreeBuilder<N>::kNoPrediction);
    this->go_left_.resize(num_ex);
    if (!P.invariants_given)
        inv.clear_sorted_matrix();
    if (this->max_depth_ == 0 || this->max_depth_ > 100)
        this->max_depth_ = 100;
    // Initial node capacity is capped at 2048, at 2·num_ex−1 (the node count of a full binary tree
    // over num_ex leaves), and, for depth ≤ 30, at 2^(depth+1). For example, depth 5 with 1000
    // examples gives min(2048, 1999, 64) = 64; the loop grows the array in steps of 16384.
    uint64_t initial = std::min<uint64_t>(2048, static_cast<uint32_t>(2 * num_ex - 1));
    if (this->max_depth_ <= 30)
        initial = std::min<uint64_t>(initial, uint64_t(1) << (this->max_depth_ + 1));
    nodes.clear();
    nodes.resize(initial);

    // One scratch node per thread, passed to find_best_split.
    std::vector<N>     slots(static_cast<size_t>(std::max(omp_get_max_threads(), 1)));
    std::deque<item_t> stack;
    hist_pool_.clear();

    // Root list.
    const uint32_t  n_eff  = this->num_ex_effective_;
    const uint32_t* idx    = this->indices_.empty() ? nullptr : this->indices_.data();
    const double*   labels = this->labels_ptr_;
    auto            root_ex = std::make_unique<ex_list_t>(n_eff);
    const bool      binary  = P.task == dravik::classification && this->num_classes_ == 2;
    // Regression rows whose label x weight leaves the normal float range as a
    // float product are counted on the way (wide_products_).
    const bool reg  = std::is_same<N, RegTreeNode>::value && sample_weight != nullptr;
    uint64_t   wide = 0;
    // Each root entry holds the example index (taken from indices_ when given), its weight (1
    // without weights) and its label, which for binary classification becomes 1 when positive and
    // 0 otherwise.
    OMP::parallel_for_reduction(int64_t(0), int64_t(n_eff), wide, [&](int64_t i, uint64_t& c) {
        const uint32_t e = idx ? idx[i] : static_cast<uint32_t>(i);
        ex_lab_t&      x = (*root_ex)[i];
        x.ex             = e;
        x.weight         = sample_weight ? sample_weight[e] : 1.0f;
        x.label          = binary ? (labels[e] > 0 ? 1.0f : 0.0f) : static_cast<float>(labels[e]);
        if (reg)
            c += static_cast<double>(x.label * x.weight) != hist_bin_rc_t::weighted_label_term(x) ? 1 : 0;
    });
    this->wide_products_ = wide != 0;

    // Root histogram. A node that may split on only a few features drawn for
    // it (a forest's trees) gets a histogram of those features alone, built
    // from its own examples: far less work than every feature's histogram
    // with the sibling subtraction. The root's statistics then come from
    // the histogram of one feature.
    const bool              sampled   = this->level_sampling();
    std::unique_ptr<hist_t> root_hist = sampled ? nullptr : std::make_unique<hist_t>(num_ft);
    const uint32_t          nf        = static_cast<uint32_t>(this->fts_.size());
    const auto              zero      = this->zero_bin();
    if (sampled) {
        root_hist = sampled_hist(*root_ex, 1);
    } else if (!P.bootstrap && this->subsample_size_ >= num_ex) {
        OMP::parallel_for(int64_t(0), int64_t(num_ft), [&](int64_t f) {
            auto&       row = (*root_hist)[f];
            const auto& w   = inv.hist_weights_[f];
            row.assign(inv.hist_val_[f].size(), zero);
            for (size_t b = 0; b < row.size(); b++)
                row[b].num = w[b];
        });
        fill_hist<true>(*root_ex, root_hist, nf);
    } else {
        OMP::parallel_for(int64_t(0), int64_t(num_ft),
                          [&](int64_t f) { (*root_hist)[f].assign(this->hist_nbins_, zero); });
        fill_hist<false>(*root_ex, root_hist, nf);
    }

    {
        // The root's totals come from the bins of fts_[0], since one feature's bins cover every
        // example; the count check confirms this.
        N&          root = nodes[0];
        const auto& row  = (*root_hist)[this->fts_[0]];
        if constexpr (std::is_same<N, ClTreeNode>::value)
            root.num_classes = this->num_classes_;
        if constexpr (std::is_same<N, MultiClTreeNode>::value) {
            root.num_classes = this->num_classes_;
            root.allocate_memory();
        }
        root.init_from_hist(row.data(), static_cast<uint32_t>(row.size()));
        if (root.get_num() != n_eff)
            throw std::logic_error("src/include/CpuHistTreeBuilder: root->get_num() == this->num_ex_effective_");
        // Origins are tracked per node only with weights, and they grow together with nodes.
        origin_.assign(verify_ ? nodes.size() : 0, origin_t());
        hist_origin_.assign(verify_ ? nodes.size() : 0, origin_t());
        if (verify_)
            origin_[0] = hist_origin_[0] = this->origin_of(*root_ex);
    }
    stack.emplace_back(0u, 0u, std::move(root_ex), std::move(root_hist));
    // The subsample indices now live in the root list and are freed.
    this->indices_.clear();
    this->indices_.shrink_to_fit();
    uint32_t num_nodes = 1;

    const bool record = P.compute_training_predictions;
    auto       leaf   = [&](uint32_t index, std::unique_ptr<ex_list_t>& list) {
        if (record)
            this->update_training_predictions(&nodes[index], list);
    };

    // With fewer than 2·min_samples_leaf examples the root cannot be split.
    if (uint64_t(n_eff) >= 2 * uint64_t(P.min_samples_leaf)) {
        while (!stack.empty()) {
            // Popping from the back makes the search depth-first; the larger child, pushed last,
            // is taken next.
            item_t item = std::move(stack.back());
            stack.pop_back();
            const uint32_t          index = std::get<0>(item);
            const uint32_t          depth = std::get<1>(item);
            std::unique_ptr<ex_list_t> list = std::move(std::get<2>(item));
            std::unique_ptr<hist_t>    hist = std::move(std::get<3>(item));

            // A node of one class cannot gain from a split.
            if (depth >= this->max_depth_ || nodes[index].get_num() <= 1 || nodes[index].is_pure()) {
                leaf(index, list);
                release_hist(hist);
                continue;
            }
            // Outside sampling, every node arrives with its histogram, and no node is split twice.
            if ((!hist && !sampled) || nodes[index].best_feature != -1)
                throw std::logic_error("src/include/CpuHistTreeBuilder: -1 == node->get_best_feature()");
            // Shuffling fts_ makes its first max_features_ entries a fresh random draw for this
            // node, which sampled_hist reads.
            if (this->level_sampling())
                fisher_yates(this->fts_, this->rng_);
            if (sampled) {
                release_hist(hist);
                hist = sampled_hist(*list, this->max_features_);
            }
            this->find_best_split(&nodes[index], *hist, slots);
            if (nodes[index].best_feature == -1) {
                leaf(index, list);
                release_hist(hist);
                continue;
            }
            // Resizing may move the nodes, so node references are taken only after this point.
            if (nodes.size() < uint64_t(num_nodes) + 2) {
                nodes.resize(nodes.size() + 16384);
                if (verify_) {
                    origin_.resize(nodes.size());
                    hist_origin_.resize(nodes.size());
                }
            }
            if (verify_)
                parent_hist_floor_ = hist_origin_[index].w * kDiffFloor;
            const uint32_t l = num_nodes, r = num_nodes + 1;
            N&             node = nodes[index];
            node.left_child     = static_cast<int32_t>(l);
            node.right_child    = static_cast<int32_t>(r);
            N::make_children(node, static_cast<int32_t>(index), nodes[l], nodes[r]);
            const uint32_t left_num = nodes[l].get_num(), right_num = nodes[r].get_num();
            if (uint64_t(left_num) + right_num != node.get_num() || left_num == 0 || right_num == 0)
                throw std::logic_error("src/include/CpuHistTreeBuilder: children counts");
            // The larger child keeps the node's list; on a tie that child is the right one.
            const bool     left_gt = left_num > right_num;
            const uint32_t new_nr  = std::min(left_num, right_num);
            // Children are leaves at the depth limit, or when each has at most one example.
            const bool     children_are_leaves = depth + 1 >= this->max_depth_ || (left_num <= 1 && right_num <= 1);
            if (children_are_leaves) {
                split_into_leaves(index, nodes[l], nodes[r], *list);
                release_hist(hist);
                num_nodes += 2;
                continue;
            }

            std::unique_ptr<ex_list_t> left_ex, right_ex;
            if (left_gt) {
                left_ex  = std::move(list);
                right_ex = std::make_unique<ex_list_t>(new_nr);
            } else {
                right_ex = std::move(list);
                left_ex  = std::make_unique<ex_list_t>(new_nr);
            }
            partition_children(static_cast<uint32_t>(node.best_feature), node.best_threshold, left_gt, &nodes[l],
                               &nodes[r], left_ex, right_ex);
            // With weights, each child's statistics checked (check_child); a
            // larger child too light for a difference of its parent's
            // histogram, whose rounding it would keep, filled from its rows.
            origin_t   child_origin[2];
            row_sums_t rows[2];
            bool       known[2] = { false, false };
            const int  large_c  = left_gt ? 0 : 1;
            bool       too_light = false;
            if (verify_) {
                // The children's statistics keep the rounding of the node's and
                // of its histogram's bins.
                const origin_t o     = this->wider(origin_[index], hist_origin_[index]);
                const auto     every = [](const ex_lab_t&) { return true; };
                child_origin[0] = this->check_child(nodes[l], o, [&] { return this->sum_rows(*left_ex, every); },
                                                    &rows[0], &known[0]);
                child_origin[1] = this->check_child(nodes[r], o, [&] { return this->sum_rows(*right_ex, every); },
                                                    &rows[1], &known[1]);
                too_light = this->too_light(rows[large_c], known[large_c], hist_origin_[index]);
            }
            // lt and gt stay null under sampling, because each node then builds its own histogram
            // when popped.
            std::unique_ptr<hist_t> lt, gt;
            if (!sampled)
                child_hists(left_gt, too_light, *left_ex, *right_ex, hist, lt, gt);
            if (verify_) {
                // A histogram from the rows is an origin of its own; a
                // difference keeps its parent's.
                const bool fresh_large = gt_refilled_ || sampled;
                for (int c = 0; c < 2; c++) {
                    const uint32_t i = c == 0 ? l : r;
                    origin_[i]       = child_origin[c];
                    hist_origin_[i]  = c != large_c || fresh_large
                                           ? this->fresh_origin(nodes[i], rows[c], known[c], hist_origin_[index].mag)
                                           : hist_origin_[index];
                }
            }
            if (sampled)
                release_hist(hist);
            const uint32_t small_i = left_gt ? r : l, large_i = left_gt ? l : r;
            // The smaller child is pushed first, so the larger child is popped next.
            stack.emplace_back(small_i, depth + 1, std::move(left_gt ? right_ex : left_ex), std::move(lt));
            stack.emplace_back(large_i, depth + 1, std::move(left_gt ? left_ex : right_ex), std::move(gt));
            num_nodes += 2;
        }
    } else {
        // The root alone: it is a leaf like any other.
        leaf(0, std::get<2>(stack.back()));
        stack.clear();
    }

    // create_tree(0) builds the model from node 0; the model is sized for num_nodes nodes.
    this->model = std::make_shared<TreeModel>(P.task, this->num_classes_, num_nodes);
    this->create_tree(0);
    // Examples outside the sample were never placed in a leaf during the build. Each one still
    // marked is set to 0.0 and then given the finished model's prediction.
    if (record && this->subsample_size_ < num_ex) {
        TreePredictor pred(this->model);
        double*       out = this->training_predictions_.data();
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t e) {
            if (out[e] == HistTreeBuilder<N>::kNoPrediction) {
                out[e] = 0.0;
                pred.template predict<double>(this->data_, static_cast<uint32_t>(e), out);
            }
        });
    }
    // Per-build buffers are released so they do not hold memory between builds; without
    // caller-given invariants, the example bins are dropped as well.
    nodes.clear();
    nodes.shrink_to_fit();
    this->go_left_.clear();
    this->go_left_.shrink_to_fit();
    hist_pool_.clear();
    hist_pool_.shrink_to_fit();
    scratch_.clear();
    scratch_.shrink_to_fit();
    origin_.clear();
    origin_.shrink_to_fit();
    hist_origin_.clear();
    hist_origin_.shrink_to_fit();
    if (!P.invariants_given)
        inv.clear_ex_to_bin();
}

// Explicit instantiations for the regression, classification and multi-class node kinds.
template class CpuHistTreeBuilder<RegTreeNode>;
template class CpuHistTreeBuilder<ClTreeNode>;
template class CpuHistTreeBuilder<MultiClTreeNode>;

} // namespace tree
