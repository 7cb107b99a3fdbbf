/*
 * Grows one decision tree by exhaustive search over presorted feature columns, for regression,
 * binary and multiclass nodes. build_tree_impl gives each row a draw count, label bits and weight,
 * and sums the root. It then works level by level: scan_level walks each sampled feature's sorted
 * column once for all open nodes, with every thread keeping private copies of those nodes, and
 * split_level creates children and reroutes rows by reading the dense data. Once the drawn rows
 * still in open nodes fall to 5% of all rows or fewer, run_depth_first copies each open node's
 * rows into per-feature sorted lists, and node_dfs splits those nodes one at a time by
 * partitioning the lists. With sample weights, each new right child's sums are checked against a
 * rebuild from its own rows.
 */
#include "ExactTreeBuilder.h"

#include <cmath>
#include <cstring>
#include <numeric>

namespace tree {

namespace {

    constexpr float kEps = 1.1920929e-7f; // single-precision epsilon

    // Two values are cut apart only when they differ by more than the
    // float epsilon relative to the larger of |p|, |v| and 1.
    inline bool distinct(float p, float v)
    {
        // The first test is relative: for p = 100 and v = 100.00001 the gap 1e-5 is below 1.19e-5,
        // so no cut is tried. The second clause is needed because a finite value against an
        // infinity gives inf > eps·inf, which is false.
        return std::fabs(p - v) > kEps * std::max(std::fabs(p), std::max(std::fabs(v), 1.0f))
            || (p != v && (std::isinf(p) || std::isinf(v)));
    }

    // Regression cuts at a point between the two neighbouring values. The other node types cut at
    // v itself, so with the routing rule x < threshold, every value up to p goes left.
    template <class N> inline float threshold_of(float p, float v)
    {
        if constexpr (std::is_same<N, RegTreeNode>::value)
            return glm::split_midpoint(p, v);
        else
            return v;
    }

    // The example's target as the node formulas take it: the regression
    // target (float bits) or the class.
    template <class N> inline void add_example(N& s, uint32_t m, double w, uint32_t lab)
    {
        // Regression label bits hold a float; memcpy reinterprets them without breaking aliasing
        // rules.
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            float y;
            std::memcpy(&y, &lab, 4);
            s.add_left(m, w, static_cast<double>(y));
        } else {
            s.add_left(m, w, lab);
        }
    }

    // |weight x label| of a regression row (its part in the scale of the
    // rounding a node's label sum holds); 0 for a class.
    template <class N> inline double label_mag(double w, uint32_t lab)
    {
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            float y;
            std::memcpy(&y, &lab, 4);
            return std::abs(w * static_cast<double>(y));
        } else {
            return 0.0;
        }
    }

    // One entry of a scan in value order: evaluate the cut between the
    // node's previous value and v, then add the example to the left side.
    template <class N>
    inline void visit(N& s, double& best_d, float v, uint32_t e, uint32_t m, double w, uint32_t lab, uint32_t msl,
                      double lambda, int32_t f)
    {
        // last_ex is -1 after a reset, so the first entry of a column only feeds the left side:
        // there is nothing before it to cut from.
        if (s.last_ex != -1) {
            const float p = s.last_val;
            if (distinct(p, v)) {
                double score;
                // try_split judges the cut from the left sums accumulated so far. Only when it
                // reports success are the threshold and this thread's best score, later passed to
                // merge_best, replaced.
                if (s.try_split(msl, lambda, f, score)) {
                    s.best_threshold = threshold_of<N>(p, v);
                    best_d           = score;
                }
            }
        }
        // The example joins the left side only after its cut has been evaluated, so the cut
        // separates values up to p from v onward. m is its multiplicity, which exceeds 1 for a row
        // drawn several times.
        add_example(s, m, w, lab);
        s.last_ex  = static_cast<int32_t>(e);
        s.last_val = v;
    }

    // Packs one row's target into 32 bits: regression keeps the double rounded to float, binary
    // maps y > 0 to 1 and everything else to 0, and multiclass uses class_of.
    template <class N> uint32_t label_bits(const double* labels, uint32_t e, uint32_t num_classes)
    {
        const double y = labels[e];
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            const float yf = static_cast<float>(y);
            uint32_t    b;
            std::memcpy(&b, &yf, 4);
            return b;
        } else if constexpr (std::is_same<N, ClTreeNode>::value) {
            return y > 0 ? 1u : 0u;
        } else {
            (void)num_classes;
            return class_of(y);
        }
    }

} // namespace

template <class N> void ExactTreeBuilder<N>::init_invariants()
{
    this->tree_invariants_->init(this->data_, this->params_.task, this->params_.n_threads, this->params_.num_classes);
}

// Sums the root over the rows in use: those listed in indices_ when it is non-empty, otherwise
// rows 0..used-1. The multiclass branch counts serially.
template <class N> void ExactTreeBuilder<N>::init_root(const float* sample_weight, uint32_t used)
{
    N&                     root    = this->node_info_[0];
    const uint32_t*        idx     = this->indices_.empty() ? nullptr : this->indices_.data();
    const double*          labels  = this->labels_ptr_;
    if constexpr (std::is_same<N, MultiClTreeNode>::value) {
        root.num_classes = this->num_classes_;
        root.allocate_memory();
        for (uint32_t i = 0; i < used; i++) {
            const uint32_t e = idx ? idx[i] : i;
            const uint32_t c = class_of(labels[e]);
            root.num_by_class[c] += 1;
            root.w_by_class[c] += sample_weight ? static_cast<double>(sample_weight[e]) : 1.0;
        }
    } else {
        // Partial sums over fixed chunks added in chunk order: the same sums
        // whatever the thread count.
        const int64_t       kChunk = 16384;
        // With used = 40000 there are 3 chunks: 0–16383, 16384–32767 and 32768–39999.
        const int64_t       nch    = (int64_t(used) + kChunk - 1) / kChunk;
        // Three slots per chunk hold the weight total, the weighted label sum (or positive weight)
        // and the positive count.
        std::vector<double> part(3 * static_cast<size_t>(nch), 0.0);
        OMP::parallel_for(int64_t(0), nch, [&](int64_t c) {
            double         a = 0, b = 0, cnt = 0;
            const uint32_t lo = static_cast<uint32_t>(c * kChunk);
            const uint32_t hi = static_cast<uint32_t>(std::min<int64_t>(int64_t(used), (c + 1) * kChunk));
            for (uint32_t i = lo; i < hi; i++) {
                const uint32_t e = idx ? idx[i] : i;
                const double   y = labels[e];
                if constexpr (std::is_same<N, RegTreeNode>::value) {
                    // The scans' terms: the label rounded to float (a booster's
                    // targets are doubles), times the weight, exact in double.
                    const double yf = static_cast<float>(y);
                    if (sample_weight) {
                        const double w = sample_weight[e];
                        a += w;
                        b += w * yf;
                    } else {
                        b += yf;
                    }
                } else {
                    const double w = sample_weight ? static_cast<double>(sample_weight[e]) : 1.0;
                    a += w; // total weight
                    if (y > 0) {
                        b += w;
                        cnt += 1;
                    }
                }
            }
            part[3 * c] = a;
            part[3 * c + 1] = b;
            part[3 * c + 2] = cnt;
        });
        double a = 0, b = 0, cnt = 0;
        for (int64_t c = 0; c < nch; c++) {
            a += part[3 * c];
            b += part[3 * c + 1];
            cnt += part[3 * c + 2];
        }
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            root.num    = used;
            root.sum_w  = sample_weight ? a : static_cast<double>(used);
            root.sum_wl = b;
        } else {
            root.num_classes = this->num_classes_;
            root.num_pos     = static_cast<uint32_t>(cnt);
            // Negatives are the rows that are not positive, and their weight is the total minus
            // the positive weight.
            root.num_neg     = used - root.num_pos;
            root.w_pos       = b;
            root.w_neg       = a - b;
        }
    }
}

// Evaluates every candidate cut for the open nodes [lo, hi) in a single pass per feature. Each
// thread scans a contiguous block of feature positions into its own L node copies, and the copies
// are merged afterwards.
template <class N> void ExactTreeBuilder<N>::scan_level(uint32_t lo, uint32_t hi)
{
    const uint32_t L      = hi - lo;
    const uint32_t F      = this->max_features_;
    const uint32_t n      = this->num_ex_;
    const uint32_t msl    = this->params_.min_samples_leaf;
    const double   lambda = this->params_.lambda;
    const int      team   = std::max(omp_get_max_threads(), 1);
    // One slot per thread and node. Scores start at 0 for every pass.
    slots_.resize(static_cast<size_t>(team) * L);
    slot_score_.assign(static_cast<size_t>(team) * L, 0.0);
    // Positions of a column from which a node's entries are no longer
    // visited: 0 for a node of one class, which cannot gain from a split.
    std::vector<uint32_t> ends(L);
    for (uint32_t j = 0; j < L; j++)
        ends[j] = this->node_info_[lo + j].is_pure() ? 0 : n;
    // Threads whose feature block is empty never touch their slots, so only slots marked here are
    // merged.
    std::vector<uint8_t> used_slot(team, 0);

    const auto& sorted = this->tree_invariants_->sorted_ex_;
    const auto* ex     = ex_.data();
    const bool  tails  = zero_tails_;
    OMP::parallel([&](std::exception_ptr& eptr) {
        try {
            const uint32_t T = static_cast<uint32_t>(omp_get_num_threads());
            const uint32_t t = static_cast<uint32_t>(omp_get_thread_num());
            uint32_t       first, last;
            OMP::detail::static_block<uint32_t>(F, T, t, first, last);
            if (first == last)
                return;
            used_slot[t] = 1;
            N*      st   = slots_.data() + static_cast<size_t>(t) * L;
            double* bd   = slot_score_.data() + static_cast<size_t>(t) * L;
            for (uint32_t j = 0; j < L; j++)
                st[j] = this->node_info_[lo + j];
            // Private copy, because the tails pass rewrites end for every feature while the
            // original ends still marks pure nodes.
            std::vector<uint32_t> end(ends);
            for (uint32_t p = first; p < last; p++) {
                const uint32_t f = this->fts_[p];
                for (uint32_t j = 0; j < L; j++)
                    st[j].reset_left();
                const ex_info_t* col = sorted[f].data();
                // For each node, end becomes one past its last drawn, positively weighted entry in
                // this column, so trailing zero-weight entries are not scanned. Pure nodes stay at
                // 0.
                if (tails) {
                    // A node's entries end after its last row of weight in this column.
                    for (uint32_t j = 0; j < L; j++)
                        end[j] = 0;
                    for (uint32_t i = 0; i < n; i++) {
                        const ex_state_t& r = ex[col[i].ex];
                        if (r.count != 0 && r.node >= static_cast<int32_t>(lo) && r.weight > 0.0f
                            && ends[uint32_t(r.node) - lo] != 0)
                            end[static_cast<uint32_t>(r.node) - lo] = i + 1;
                    }
                }
                for (uint32_t i = 0; i < n; i++) {
                    // Rows are reached through the column in value order, so ex_ is accessed at
                    // random; fetching 16 entries ahead hides that latency.
                    if (i + 16 < n)
                        __builtin_prefetch(ex + col[i + 16].ex);
                    const ex_info_t&  en = col[i];
                    const ex_state_t& r  = ex[en.ex];
                    // Undrawn rows and rows already settled in a leaf have count 0. The node check
                    // skips any row outside this level.
                    if (r.count == 0 || r.node < static_cast<int32_t>(lo))
                        continue;
                    const uint32_t j = static_cast<uint32_t>(r.node) - lo;
                    if (i >= end[j])
                        continue;
                    visit(st[j], bd[j], en.value, en.ex, r.count, static_cast<double>(r.weight), r.lab, msl, lambda,
                          static_cast<int32_t>(f));
                }
            }
        } catch (...) {
            OMP::store_exception(eptr);
        }
    });

    // Threads are merged in index order, so each node's result does not depend on which thread
    // finished first.
    for (uint32_t j = 0; j < L; j++) {
        N& node = this->node_info_[lo + j];
        for (int t = 0; t < team; t++)
            if (used_slot[t])
                node.merge_best(slots_[static_cast<size_t>(t) * L + j], slot_score_[static_cast<size_t>(t) * L + j]);
    }
}

// Gives each node that found a split two consecutive children starting at hi, in node order. Left
// children therefore sit at even offsets from hi and right children at odd ones, which resum_level
// relies on. Returns the new node count.
template <class N> uint32_t ExactTreeBuilder<N>::split_level(uint32_t lo, uint32_t hi, uint32_t& active)
{
    auto&    nodes = this->node_info_;
    uint32_t s     = 0;
    for (uint32_t j = lo; j < hi; j++)
        s += nodes[j].best_feature != -1 ? 1 : 0;
    if (nodes.size() < uint64_t(hi) + 2 * uint64_t(s))
        nodes.resize(uint64_t(hi) + std::max<uint64_t>(2 * uint64_t(s), 2048));
    uint32_t c = hi;
    for (uint32_t j = lo; j < hi; j++) {
        N& p = nodes[j];
        if (p.best_feature == -1)
            continue;
        p.left_child  = static_cast<int32_t>(c);
        p.right_child = static_cast<int32_t>(c + 1);
        N::make_children(p, static_cast<int32_t>(j), nodes[c], nodes[c + 1]);
        c += 2;
    }

    const glm::DenseDataset* data    = this->data_;
    const float*             val     = data->data_.val;
    const uint64_t           stride  = data->data_.pt_len;
    const uint64_t           off     = data->data_.offset;
    uint64_t                 removed = 0;
    // Rows of nodes that did not split become finished: their draw counts are added to removed and
    // zeroed. All other rows move to a child.
    OMP::parallel_for_reduction(int64_t(0), int64_t(this->num_ex_), removed, [&](int64_t e, uint64_t& part) {
        ex_state_t& r = ex_[e];
        if (r.count == 0)
            return;
        const N& t = nodes[r.node];
        if (t.left_child == -1) {
            part += r.count;
            r.count = 0;
            r.node  = 0;
            return;
        }
        // Row e's value of the split feature, read from the row-major dense matrix with stride
        // pt_len after subtracting the dataset offset.
        const float x = val[uint64_t(e) * stride - off + static_cast<uint32_t>(t.best_feature)];
        // The same rule the scan's cut assumed: strictly below the threshold goes left.
        r.node        = x < t.best_threshold ? t.left_child : t.right_child;
    });
    active -= static_cast<uint32_t>(removed);
    if (resum_)
        resum_level(hi, c);
    return c;
}

// Rebuilds the sums of each right child in [lo, hi) from its rows and settles them through
// settle_row_sums.
template <class N> void ExactTreeBuilder<N>::resum_level(uint32_t lo, uint32_t hi)
{
    auto& nodes = this->node_info_;
    if (lo == hi)
        return;
    for (uint32_t r = lo + 1; r < hi; r += 2)
        nodes[r].reset_left();
    std::vector<double> mag(hi - lo, 0.0);
    // Rows in index order: the same sums whatever the thread count.
    for (uint32_t e = 0; e < this->num_ex_; e++) {
        const ex_state_t& r = ex_[e];
        if (r.count != 0 && r.node >= static_cast<int32_t>(lo) && ((uint32_t(r.node) - lo) & 1u) != 0) {
            add_example(nodes[r.node], r.count, static_cast<double>(r.weight), r.lab);
            // mag accumulates count·|w·y| per node as the scale for the tolerance check; it stays
            // 0 for class nodes.
            mag[uint32_t(r.node) - lo] += r.count * label_mag<N>(static_cast<double>(r.weight), r.lab);
        }
    }
    for (uint32_t r = lo + 1; r < hi; r += 2)
        settle_row_sums(nodes[r], mag[r - lo]);
}

// Throws when the rebuilt row count differs from the node's count. The stored sums are replaced by
// the rebuilt ones unless left_sums_near accepts them at scale mag. The left side is then emptied
// for the next scan.
template <class N> void ExactTreeBuilder<N>::settle_row_sums(N& node, double mag)
{
    if (node.get_left_num() != node.get_num())
        throw std::logic_error("src/include/ExactTreeBuilder: a node's rows add up to its count");
    if (!node.left_sums_near(mag, kSumTolerance))
        node.take_left_sums();
    node.reset_left();
}

// Finds the best split of one node from its per-feature lists. Threads are used only when rows ×
// features reach 65536: for example, 1000 rows × 100 features = 100000 qualifies.
template <class N> void ExactTreeBuilder<N>::search_node(uint32_t t, const lists_t& lists)
{
    const uint32_t F      = this->max_features_;
    const uint32_t msl    = this->params_.min_samples_leaf;
    const double   lambda = this->params_.lambda;
    const float*   sw     = sw_;
    N&             node   = this->node_info_[t];
    const uint64_t work   = uint64_t(node.get_num()) * F;
    const int      team   = work >= (1u << 16) ? std::max(omp_get_max_threads(), 1) : 1;

    auto scan = [&](N& s, double& bd, uint32_t p) {
        const uint32_t                f    = this->fts_[p];
        const std::vector<ex_info_t>& list = lists[f];
        s.reset_left();
        // With zero_tails_ the scan ends at the list's last row of weight.
        size_t end = list.size();
        // Drops trailing entries whose weight is not positive, so scanning stops at the list's
        // last weighted row.
        if (zero_tails_)
            while (end > 0 && !(sw[list[end - 1].ex] > 0.0f))
                end--;
        for (size_t i = 0; i < end; i++) {
            const ex_info_t& en = list[i];
            const double w = sw ? static_cast<double>(sw[en.ex]) : 1.0;
            // The multiplicity is 1 because the lists already repeat a row once per draw.
            visit(s, bd, en.value, en.ex, 1u, w, en.label, msl, lambda, static_cast<int32_t>(f));
        }
    };

    // A single thread scans directly into the node, so no merge is needed.
    if (team == 1) {
        double bd = 0.0;
        for (uint32_t p = 0; p < F; p++)
            scan(node, bd, p);
        return;
    }
    if (slots_.size() < static_cast<size_t>(team))
        slots_.resize(team);
    slot_score_.assign(team, 0.0);
    std::vector<uint8_t> used_slot(team, 0);
    OMP::parallel([&](std::exception_ptr& eptr) {
        try {
            const uint32_t T = static_cast<uint32_t>(omp_get_num_threads());
            const uint32_t th = static_cast<uint32_t>(omp_get_thread_num());
            uint32_t       first, last;
            OMP::detail::static_block<uint32_t>(F, T, th, first, last);
            if (first == last)
                return;
            used_slot[th] = 1;
            N& s          = slots_[th];
            // Each thread starts from the node's current state, and the copies are merged in
            // thread order below.
            s             = node;
            for (uint32_t p = first; p < last; p++)
                scan(s, slot_score_[th], p);
        } catch (...) {
            OMP::store_exception(eptr);
        }
    });
    for (int th = 0; th < team; th++)
        if (used_slot[th])
            node.merge_best(slots_[th], slot_score_[th]);
}

// Splits a subtree depth first, using an explicit LIFO stack in place of recursion. Each stack
// item owns the per-feature sorted lists of its node's rows. Children are pushed left then right,
// so the right subtree is processed first.
template <class N>
uint32_t ExactTreeBuilder<N>::node_dfs(uint32_t node, uint32_t depth, std::unique_ptr<lists_t>&& lists,
                                       uint32_t& num_nodes, const float* sample_weight)
{
    using item_t = std::tuple<uint32_t, uint32_t, std::unique_ptr<lists_t>>;
    sw_          = sample_weight;
    std::deque<item_t> stack;
    stack.emplace_back(node, depth, std::move(lists));
    auto&          nodes = this->node_info_;
    const uint32_t limit = this->max_depth_;

    while (!stack.empty()) {
        item_t item = std::move(stack.back());
        stack.pop_back();
        const uint32_t           t = std::get<0>(item);
        const uint32_t           d = std::get<1>(item);
        std::unique_ptr<lists_t> L = std::move(std::get<2>(item));

        if (nodes[t].is_pure())
            continue;
        // With level sampling, the feature order is reshuffled for every node here.
        if (this->level_sampling())
            fisher_yates(this->fts_, this->rng_);
        if (nodes[t].best_feature != -1)
            throw std::logic_error("src/include/ExactTreeBuilder: -1 == node->get_best_feature()");
        search_node(t, *L);
        // No acceptable split was found, so the node stays a leaf.
        if (nodes[t].best_feature == -1)
            continue;

        // Grows by 131072 entries whenever fewer than two free entries remain past num_nodes.
        if (nodes.size() < uint64_t(num_nodes) + 2)
            nodes.resize(nodes.size() + 131072);
        const uint32_t l = num_nodes, r = num_nodes + 1;
        {
            N& p          = nodes[t];
            p.left_child  = static_cast<int32_t>(l);
            p.right_child = static_cast<int32_t>(r);
            N::make_children(p, static_cast<int32_t>(t), nodes[l], nodes[r]);
        }
        num_nodes += 2;
        const uint32_t left_num = nodes[l].get_num(), right_num = nodes[r].get_num();
        // The smaller child's rows are copied into fresh lists, while the larger child keeps the
        // parent's lists, compacted in place. For example, left 30 and right 70 copies 30 entries
        // per feature and keeps 70.
        const bool     smaller_left = left_num <= right_num;
        const uint32_t new_nr       = smaller_left ? left_num : right_num;

        // One go-left flag per example, from the split feature's own list.
        const uint32_t bf  = static_cast<uint32_t>(nodes[t].best_feature);
        const float    thr = nodes[t].best_threshold;
        // Indexed by example id. A repeated row gets the same flag each time.
        for (const ex_info_t& en : (*L)[bf])
            go_left_[en.ex] = en.value < thr ? 1 : 0;

        auto fresh = std::make_unique<lists_t>(this->num_ft_);
        auto part  = [&](int64_t p) {
            const uint32_t          f   = this->fts_[p];
            std::vector<ex_info_t>& src = (*L)[f];
            std::vector<ex_info_t>& dst = (*fresh)[f];
            dst.resize(new_nr);
            uint32_t k = 0, q = 0, lf = 0, rf = 0;
            // Both sides keep their relative order, so each child's lists stay sorted by value.
            for (size_t i = 0, sz = src.size(); i < sz; i++) {
                const ex_info_t en = src[i];
                const bool      gl = go_left_[en.ex] != 0;
                lf += gl ? 1 : 0;
                rf += gl ? 0 : 1;
                if (gl == smaller_left) {
                    if (q >= new_nr)
                        throw std::logic_error("src/include/ExactTreeBuilder: partition overflow");
                    dst[q++] = en;
                } else {
                    src[k++] = en;
                }
            }
            // Every list must split exactly into the children's counts; otherwise the lists
            // disagree with the split feature's routing.
            if (lf != left_num || rf != right_num)
                throw std::logic_error("src/include/ExactTreeBuilder: left->get_num() == left_fill_idx");
            src.resize(k);
        };
        const int64_t nf = static_cast<int64_t>(this->fts_.size());
        // The partition runs in parallel only when rows × features reach 65536.
        if (uint64_t(left_num + right_num) * this->fts_.size() >= (1u << 16))
            OMP::parallel_for(int64_t(0), nf, part);
        else
            for (int64_t p = 0; p < nf; p++)
                part(p);

        std::unique_ptr<lists_t> left_lists  = smaller_left ? std::move(fresh) : std::move(L);
        std::unique_ptr<lists_t> right_lists = smaller_left ? std::move(L) : std::move(fresh);
        if (resum_) {
            // The right child's statistics from its rows (each sorted list holds them all).
            N& rn = nodes[r];
            rn.reset_left();
            double mag = 0.0;
            // Any single feature's list holds all of the child's rows, so the first sampled
            // feature is enough. resum_ implies that weights exist.
            for (const ex_info_t& en : (*right_lists)[this->fts_[0]]) {
                add_example(rn, 1u, static_cast<double>(sw_[en.ex]), en.label);
                mag += label_mag<N>(static_cast<double>(sw_[en.ex]), en.label);
            }
            settle_row_sums(rn, mag);
        }
        // At the depth limit the children stay leaves, and their lists are freed when this
        // iteration ends.
        if (d + 1 < limit) {
            stack.emplace_back(l, d + 1, std::move(left_lists));
            stack.emplace_back(r, d + 1, std::move(right_lists));
        }
    }
    return num_nodes;
}

// Switches the open nodes [lo, hi) to depth-first growth. It builds per-feature sorted lists for
// each node from the presorted columns, then runs node_dfs on each node below the depth limit.
template <class N>
void ExactTreeBuilder<N>::run_depth_first(uint32_t lo, uint32_t hi, uint32_t depth, uint32_t& num_nodes,
                                          const float* sample_weight)
{
    const uint32_t                        L = hi - lo;
    std::vector<std::unique_ptr<lists_t>> lists(L);
    std::vector<uint32_t>                 sizes(L);
    for (uint32_t j = 0; j < L; j++) {
        sizes[j] = this->node_info_[lo + j].get_num();
        // An open node with no rows would mean its sums and the row states disagree.
        if (sizes[j] == 0)
            throw std::logic_error("src/include/ExactTreeBuilder: 0 < ex_nr");
        lists[j] = std::make_unique<lists_t>(this->num_ft_);
        for (uint32_t f : this->fts_)
            (*lists[j])[f].resize(sizes[j]);
    }
    const auto& sorted = this->tree_invariants_->sorted_ex_;
    const uint32_t n   = this->num_ex_;
    // Each node's lists in the order of the presorted columns; an example
    // drawn k times occurs k times. The label field carries the example's
    // target as this build reads it.
    OMP::parallel_for(int64_t(0), int64_t(this->fts_.size()), [&](int64_t p) {
        const uint32_t        f = this->fts_[p];
        // Fill positions are per feature and per task, so tasks for different features never share
        // counters.
        std::vector<uint32_t> fill(L, 0);
        const ex_info_t*      col = sorted[f].data();
        for (uint32_t i = 0; i < n; i++) {
            const ex_state_t& r = ex_[col[i].ex];
            if (r.count == 0)
                continue;
            if (r.node < static_cast<int32_t>(lo) || r.node >= static_cast<int32_t>(hi))
                throw std::logic_error("src/include/ExactTreeBuilder: previous_num_nodes <= node");
            const uint32_t j = static_cast<uint32_t>(r.node) - lo;
            ex_info_t      en { col[i].value, col[i].ex, r.lab };
            auto&          dst = (*lists[j])[f];
            for (uint32_t k = 0; k < r.count; k++) {
                if (fill[j] >= sizes[j])
                    throw std::logic_error("src/include/ExactTreeBuilder: list overflow");
                dst[fill[j]++] = en;
            }
        }
        // Each list must be exactly as long as the node's count.
        for (uint32_t j = 0; j < L; j++)
            if (fill[j] != sizes[j])
                throw std::logic_error(
                    "src/include/ExactTreeBuilder: node_fill_idx[node - previous_num_nodes] == get_num()");
    });
    // The per-row state is no longer needed from here on, since the lists now carry every row.
    ex_.clear();
    ex_.shrink_to_fit();
    // One flag per example id, overwritten at each split in node_dfs.
    go_left_.assign(n, 0);
    for (uint32_t j = 0; j < L; j++) {
        if (depth < this->max_depth_)
            node_dfs(lo + j, depth, std::move(lists[j]), num_nodes, sample_weight);
        else
            lists[j].reset();
    }
}

// Entry point: fits the tree on the presorted columns and then frees the working buffers.
template <class N> void ExactTreeBuilder<N>::build_tree_impl(const float* sample_weight)
{
    auto&          inv = *this->tree_invariants_;
    const uint32_t n   = this->num_ex_;
    // The presorted columns must exist for every feature and hold every row.
    if (inv.sorted_ex_.size() != this->num_ft_ || (this->num_ft_ > 0 && inv.sorted_ex_[0].size() != n))
        throw std::runtime_error("The presorted feature columns are missing: the invariants were not built or were "
                                 "released.");
    sw_                = sample_weight;
    // Right-child sums are rebuilt only when sample weights are given.
    resum_             = sample_weight != nullptr;
    const weight_sums_t ws = weight_sums(sample_weight, n);
    zero_tails_            = ws.inexact && ws.zeros;
    const bool sampled = this->params_.bootstrap || this->subsample_size_ < n;
    const uint32_t used = sampled ? static_cast<uint32_t>(this->indices_.size()) : n;

    ex_.assign(n, ex_state_t { 0, 0, 0, 1.0f });
    const double* labels = this->labels_ptr_;
    OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t e) {
        ex_state_t& r = ex_[e];
        // Sampled runs start each row at 0 draws and add one per occurrence in indices_, so a
        // bootstrap row drawn twice gets count 2.
        r.count       = sampled ? 0 : 1;
        r.lab         = label_bits<N>(labels, static_cast<uint32_t>(e), this->num_classes_);
        r.weight      = sample_weight ? sample_weight[e] : 1.0f;
    });
    if (sampled)
        for (uint32_t e : this->indices_)
            ex_[e].count++;

    this->node_info_.clear();
    // A binary tree over n rows has at most 2n-1 nodes. The start is capped at 2048 entries, and
    // for n = 0 the subtraction wraps, so the cap applies too.
    const uint64_t initial = 2 * uint64_t(n) - 1;
    this->node_info_.resize(initial <= 2047 ? initial : 2048);
    init_root(sample_weight, used);
    // A depth of 0, or one above 100, is treated as 100.
    if (this->max_depth_ == 0 || this->max_depth_ > 100)
        this->max_depth_ = 100;

    uint32_t num_nodes = 1;
    // Fewer than 2·min_samples_leaf rows cannot give two valid leaves: with min_samples_leaf = 5
    // and n = 9 only the root is built.
    if (uint64_t(n) >= 2 * uint64_t(this->params_.min_samples_leaf)) {
        uint32_t lo = 0, hi = 1, d = 0, active = used;
        for (;;) {
            // With level sampling, the full feature order is reset and reshuffled before each
            // level.
            if (this->level_sampling()) {
                std::iota(this->fts_.begin(), this->fts_.end(), 0u);
                fisher_yates(this->fts_, this->rng_);
            }
            scan_level(lo, hi);
            num_nodes = split_level(lo, hi, active);
            d++;
            lo = hi;
            hi = num_nodes;
            if (lo == hi)
                break;
            // For example, with n = 100000, the breadth-first phase ends once 5000 or fewer drawn
            // rows remain in open nodes.
            if (double(n) * 0.05 >= double(active)) {
                run_depth_first(lo, hi, d, num_nodes, sample_weight);
                break;
            }
            if (d >= this->max_depth_)
                break;
        }
    }

    // The model is sized by num_nodes and filled from node 0 by create_tree.
    this->model = std::make_shared<TreeModel>(this->params_.task, this->num_classes_, num_nodes);
    this->create_tree(0);
    this->node_info_.clear();
    this->node_info_.shrink_to_fit();
    this->indices_.clear();
    this->indices_.shrink_to_fit();
    ex_.clear();
    ex_.shrink_to_fit();
    go_left_.clear();
    go_left_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
    // The presorted columns are kept only when the caller supplied the invariants.
    if (!this->params_.invariants_given) {
        inv.clear_sorted_matrix();
        inv.clear_ex_to_bin();
    }
}

// Explicit instantiations for the three node types, because the template's definitions live in
// this file.
template class ExactTreeBuilder<RegTreeNode>;
template class ExactTreeBuilder<ClTreeNode>;
template class ExactTreeBuilder<MultiClTreeNode>;

} // namespace tree
