// Histogram tree building on a GPU, with the host finishing the small nodes.
//
// The tree grows level by level on the device (HistSolver): all sibling
// pairs of a level are processed by up to eight OpenMP threads, one stream
// each, and split there. A pair whose children are both small (examples x
// features at most kCpuWork) leaves the device: the children's example lists
// are copied to the host and pushed onto a LIFO, from which one CPU worker
// thread builds their whole subtrees depth-first while the device levels go
// on. Nodes split on the device take their children's indices upward from 1;
// the worker takes its children downward from the top of node_info_, which is
// sized for the largest possible tree so that the two never meet and it is
// never reallocated while the worker runs.
//
// The device and the worker follow the split rules of the node types and of
// the CPU histogram builder: on the same bins they grow the same tree (up to
// the rounding of sums taken in another order).
#pragma once

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stack>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "GpuTreeKernels.h"
#include "HistSolver.h"
#include "HistSolverGPUFactory.h"
#include "HistTreeBuilder.h"
#include "TreePredictor.h"

namespace tree {

// What the last build of a GPU tree builder did.
struct gpu_tree_build_stats_t {
    uint32_t nodes_to_cpu = 0; // nodes whose subtrees the CPU worker built
    uint32_t gpu_levels   = 0; // levels processed on the device after the root
};

template <class N> class GpuHistTreeBuilder : public HistTreeBuilder<N> {
    static_assert(std::is_same<N, RegTreeNode>::value || std::is_same<N, ClTreeNode>::value,
                  "GPU trees are regression or binary classification trees");

public:
    using invariants_t = typename HistTreeBuilder<N>::invariants_t;
    using hist_t       = typename HistTreeBuilder<N>::hist_t;
    using ex_list_t    = typename HistTreeBuilder<N>::ex_list_t;
    using hist_bin_t   = typename N::hist_bin_t;
    using lifo_entry_t = std::tuple<uint32_t, uint32_t, std::unique_ptr<ex_list_t>, std::unique_ptr<hist_t>>;
    using lifo_t       = std::stack<lifo_entry_t, std::deque<lifo_entry_t>>;

    // Histogram work (examples x listed features) up to which a pair of
    // children leaves the device for the CPU worker.
    static constexpr uint64_t kCpuWork = 9999;

    // Own invariants; with use_gpu the solver of device gpu_id from the factory.
    GpuHistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params)
        : HistTreeBuilder<N>(data, params)
    {
        if (params.use_gpu)
            hist_solver_ = HistSolverGPUFactory().make<N>(this->tree_invariants_, params.gpu_id);
    }

    GpuHistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams* params)
        : GpuHistTreeBuilder(data, *checked(params))
    {
    }

    // Shared invariants and a solver (forests and boosters): the solver's
    // init has run or runs in init_invariants.
    GpuHistTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                       std::shared_ptr<invariants_t> invariants, std::shared_ptr<HistSolver<N>> solver)
        : HistTreeBuilder<N>(data, params, std::move(invariants))
        , hist_solver_(std::move(solver))
    {
    }

    ~GpuHistTreeBuilder() override = default;

    static bool cpu_sized(uint32_t num, uint64_t num_fts) { return num >= 2 && uint64_t(num) * num_fts <= kCpuWork; }

    // Node slots of a tree of depth at most max_depth (the cap of the build
    // applied) over num_ex examples: 2 num_ex, and 2^(max_depth + 1) when
    // smaller. Refused when child indices could not address them.
    static uint64_t tree_node_slots(uint64_t num_ex, uint32_t max_depth)
    {
        uint64_t n = 2 * num_ex;
        if (max_depth <= 62)
            n = std::min<uint64_t>(n, uint64_t(1) << (max_depth + 1));
        if (n > uint64_t(std::numeric_limits<int32_t>::max()))
            throw std::runtime_error("The tree's node array cannot be indexed: lower max_depth or use fewer examples.");
        return n;
    }

    using build_stats_t = gpu_tree_build_stats_t;

    std::shared_ptr<HistSolver<N>> hist_solver_;
    build_stats_t                  stats_;

protected:
    void init_invariants() override
    {
        require_solver();
        invariants_t& inv = *this->tree_invariants_;
        inv.init(this->data_, this->params_.task, this->params_.n_threads, this->params_.num_classes);
        inv.init_hist(this->data_, this->params_.task, this->hist_nbins_, false);
        hist_solver_->init(this->data_, this->params_);
    }

    void build_tree_impl(const float* sample_weight) override;

private:
    // State shared by the device threads and the CPU worker during one build.
    struct shared_t {
        std::mutex              mtx;
        std::condition_variable cv;
        lifo_t                  lifo;
        std::atomic<uint32_t>   idx_alloc { 1 };
        std::atomic<uint32_t>   num_active_ex { 0 };
        std::atomic<uint32_t>   lifo_count { 0 };
        std::atomic<uint32_t>   nodes_to_cpu { 0 };
        bool                    gpu_done = false; // under mtx
        std::atomic<bool>       cancel { false };
        std::exception_ptr      error; // the first failure, under mtx

        void fail(std::exception_ptr e)
        {
            {
                std::lock_guard<std::mutex> lk(mtx);
                if (!error)
                    error = e;
                cancel.store(true);
            }
            cv.notify_all();
        }
        void push(uint32_t idx, uint32_t depth, std::unique_ptr<ex_list_t> ex)
        {
            {
                std::lock_guard<std::mutex> lk(mtx);
                lifo.emplace(idx, depth, std::move(ex), std::unique_ptr<hist_t>());
                lifo_count.fetch_add(1);
            }
            nodes_to_cpu.fetch_add(1);
            cv.notify_all();
        }
        void push_pair(uint32_t l, uint32_t r, uint32_t depth, std::unique_ptr<ex_list_t> lex,
                       std::unique_ptr<ex_list_t> rex)
        {
            {
                std::lock_guard<std::mutex> lk(mtx);
                lifo.emplace(l, depth, std::move(lex), std::unique_ptr<hist_t>());
                lifo.emplace(r, depth, std::move(rex), std::unique_ptr<hist_t>());
                lifo_count.fetch_add(2);
            }
            nodes_to_cpu.fetch_add(2);
            cv.notify_all();
        }
    };

    static const dravik::DecisionTreeParams* checked(const dravik::DecisionTreeParams* p)
    {
        if (p == nullptr)
            throw std::runtime_error("The tree parameters are missing.");
        return p;
    }

    void require_solver() const
    {
        if (!hist_solver_)
            throw std::runtime_error("The GPU tree builder has no GPU solver.");
    }

    [[noreturn]] static void invariant(const char* what)
    {
        throw std::logic_error(std::string("src/include/GpuHistTreeBuilder: ") + what);
    }

    bool is_leaf_node(const N& n) const
    {
        if constexpr (std::is_same<N, ClTreeNode>::value)
            return n.get_best_feature() == -1 || n.num_pos == 0 || n.num_neg == 0;
        else
            return n.get_best_feature() == -1;
    }

    std::unique_ptr<ex_list_t> fetch_examples(const N& node, uint32_t idx, uint32_t depth)
    {
        auto ex = std::make_unique<ex_list_t>(node.get_num());
        hist_solver_->retrieve_nex(&node, idx, depth, ex);
        return ex;
    }

    // Seed of a child's feature draw from its parent's: the CPU worker draws
    // each node's subset from its own engine, so that the tree does not
    // depend on the order in which nodes reach the worker.
    static uint32_t child_seed(uint32_t parent, uint32_t side)
    {
        uint64_t z = (uint64_t(parent) << 1 | side) + 0x9E3779B97F4A7C15ull;
        z          = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z          = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
    void set_child_seeds(uint32_t node_idx, uint32_t l, uint32_t r)
    {
        if (!node_seeds_.empty()) {
            node_seeds_[l] = child_seed(node_seeds_[node_idx], 0);
            node_seeds_[r] = child_seed(node_seeds_[node_idx], 1);
        }
    }

    void split_node_gpu(uint32_t node_idx, uint32_t depth, shared_t& sh);
    void node_pair_step(uint32_t i, uint32_t depth, uint32_t node_min, shared_t& sh);
    void cpu_worker(shared_t& sh, std::vector<N>& thread_nodes) noexcept;
    void cpu_node_step(uint32_t node_idx, uint32_t depth, std::unique_ptr<ex_list_t> ex, uint32_t& node_alloc_idx,
                       shared_t& sh, std::vector<N>& thread_nodes, lifo_t& local);

    using row_sums_t = typename HistTreeBuilder<N>::row_sums_t;
    using origin_t   = typename HistTreeBuilder<N>::origin_t;

    std::vector<uint32_t> node_seeds_; // per node, with level sampling only
    std::vector<uint32_t> fts_base_;   // the feature order each worker draw starts from
    // Weights given: each child's statistics are checked against its rows
    // where they may be off, and origin_[node] is the origin of the sums the
    // node's statistics and histogram are differences of (as the CPU
    // builder's); the device and the worker write other nodes.
    bool                  verify_ = false;
    std::vector<origin_t> origin_;
};

// ---------------------------------------------------------------------

template <class N> void GpuHistTreeBuilder<N>::build_tree_impl(const float* sample_weight)
{
    require_solver();
    invariants_t&                     inv    = *this->tree_invariants_;
    const dravik::DecisionTreeParams& P      = this->params_;
    const uint32_t                    num_ex = this->num_ex_;
    const uint32_t                    num_ft = this->num_ft_;
    auto&                             nodes  = this->node_info_;
    HistSolver<N>&                    solver = *hist_solver_;
    const int                         team   = tree_team_size(P.n_threads);

    omp_set_num_threads(team);
    if (!this->training_predictions_.empty())
        throw std::runtime_error("A GPU tree builder builds one tree: make a new builder for the next.");
    solver.check_dataset(num_ex, num_ft);
    // The worker bins its nodes on the host.
    if (inv.ex_to_bin_.size() != num_ft || inv.hist_val_.size() != num_ft)
        throw std::runtime_error("The histogram bins are missing: the invariants were not built or were released.");
    for (uint32_t f = 0; f < num_ft; f++)
        if (inv.ex_to_bin_[f].size() != num_ex)
            throw std::runtime_error("The histogram bins do not match the training data.");

    this->training_predictions_.assign(num_ex, HistTreeBuilder<N>::kNoPrediction);
    if (!P.invariants_given)
        inv.clear_sorted_matrix();
    if (this->max_depth_ == 0 || this->max_depth_ > 100)
        this->max_depth_ = 100;
    const uint32_t max_depth  = this->max_depth_;
    const uint64_t full_nodes = tree_node_slots(num_ex, max_depth);
    nodes.clear();
    nodes.resize(std::min<uint64_t>({ 2 * uint64_t(num_ex) - 1, full_nodes, 2048 }));

    shared_t       sh;
    std::vector<N> thread_nodes(size_t(std::max(omp_get_max_threads(), 1)));
    const bool     level_sampling = this->level_sampling();
    const uint32_t n_eff          = this->num_ex_effective_;
    const bool     record         = P.compute_training_predictions;

    // With weights each child's statistics are checked against its rows
    // (HistTreeBuilder::check_child), summed as the bins take them on the
    // device and in the worker: label x weight by weighted_label_term.
    const weight_sums_t ws  = weight_sums(sample_weight, num_ex);
    verify_                 = sample_weight != nullptr;
    this->wide_products_    = true;
    this->zero_tails_       = ws.inexact && ws.zeros;
    origin_.assign(verify_ ? full_nodes : 0, origin_t());
    if (verify_) {
        // The root's rows in sample order.
        ex_list_t root(n_eff);
        for (uint32_t i = 0; i < n_eff; i++)
            root[i] = make_ex_lab(this->indices_.empty() ? i : this->indices_[i], this->labels_ptr_, sample_weight,
                                  P.task == dravik::regression);
        origin_[0] = this->origin_of(root);
    }
    solver.set_thread_context();
    const uint32_t seed = static_cast<uint32_t>(this->rng_());
    node_seeds_.clear();
    if (level_sampling) {
        node_seeds_.assign(full_nodes, 0);
        node_seeds_[0] = child_seed(seed, 0);
        fts_base_      = this->fts_;
    }
    const uint32_t subset
        = this->max_features_ < this->num_ft_ ? this->max_features_ : static_cast<uint32_t>(this->fts_.size());
    solver.init_fts(this->fts_, subset, seed);
    solver.init_nex_labs(this->indices_, sample_weight, this->labels_ptr_);
    if (level_sampling)
        solver.update_node_size(0, true);
    if constexpr (std::is_same<N, ClTreeNode>::value)
        nodes[0].num_classes = this->num_classes_;
    solver.process_initial_node(n_eff, 0, &nodes[0]);
    if (nodes[0].get_num() != n_eff)
        invariant("root->get_num() == this->num_ex_effective_");

    uint32_t depth    = 0;
    uint32_t node_max = 1;
    sh.num_active_ex.store(n_eff);
    if (n_eff == 1) {
        if (record)
            solver.update_training_preds(&nodes[0], 0, 0);
    } else {
        if (nodes.size() < 3)
            invariant("3 <= this->node_info_.size()");
        sh.idx_alloc.store(1);
        split_node_gpu(0, 0, sh);
        node_max = sh.idx_alloc.load();
        depth    = 1;
    }
    this->indices_.clear();
    this->indices_.shrink_to_fit();

    // The level phase: the device threads and the CPU worker.
    const int saved_threads = omp_get_max_threads();
    omp_set_num_threads(std::min(team, 8));
    sh.idx_alloc.store(node_max);
    sh.num_active_ex.store(n_eff);
    nodes.resize(full_nodes);

    std::thread worker([this, &sh, &thread_nodes] { cpu_worker(sh, thread_nodes); });
    auto        finish = [&] {
        {
            std::lock_guard<std::mutex> lk(sh.mtx);
            sh.gpu_done = true;
        }
        sh.cv.notify_all();
        if (worker.joinable())
            worker.join();
    };

    try {
        if (uint64_t(n_eff) >= 2 * uint64_t(P.min_samples_leaf) && node_max > 1) {
            uint32_t node_min = 1;
            while (depth < max_depth && !sh.cancel.load()) {
                // The level's pairs add at most two nodes each, and a tree of
                // n rows has at most 2 n - 1 nodes.
                if (uint64_t(nodes.size()) < std::min(uint64_t(node_max) + 2 * uint64_t(node_max - node_min),
                                                      2 * uint64_t(n_eff) - 1))
                    invariant("the node array holds the next level");
                solver.update_node_size(static_cast<uint32_t>(nodes.size()), level_sampling);
                sh.idx_alloc.store(node_max);
                if (!(node_max - node_min >= 2 && (node_max - node_min) % 2 == 0))
                    invariant("2 <= node_max - node_min && (node_max - node_min) % 2 == 0");
                const uint32_t d = depth;
                const uint32_t lo = node_min;
                OMP::parallel_for_sched_dynamic(int64_t(node_min), int64_t(node_max) - 1, int64_t(2),
                                                [&](int64_t i) { node_pair_step(uint32_t(i), d, lo, sh); });
                depth++;
                stats_.gpu_levels++;
                const uint32_t next = sh.idx_alloc.load();
                if (next <= node_max)
                    break;
                node_min = node_max;
                node_max = next;
            }
        }
        omp_set_num_threads(saved_threads);
        if (sh.num_active_ex.load() > n_eff)
            invariant("num_active_ex <= this->num_ex_effective_ || lifo.empty()");

        if (record) {
            const double* preds = solver.retrieve_preds();
            double*       out   = this->training_predictions_.data();
            OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t ex) {
                if (preds[ex] != HistTreeBuilder<N>::kNoPrediction) {
                    if (out[ex] != HistTreeBuilder<N>::kNoPrediction)
                        invariant("this->training_predictions_[ex] == std::numeric_limits<double>::max()");
                    out[ex] = preds[ex];
                }
            });
        }
    } catch (...) {
        omp_set_num_threads(saved_threads);
        sh.fail(std::current_exception());
    }
    finish();
    stats_.nodes_to_cpu = sh.nodes_to_cpu.load();
    if (sh.error)
        std::rethrow_exception(sh.error);
    if (!sh.lifo.empty())
        invariant("lifo.empty()");

    this->model = std::make_shared<TreeModel>(P.task, this->num_classes_, static_cast<uint32_t>(nodes.size()));
    this->create_tree(0);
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
    nodes.clear();
    nodes.shrink_to_fit();
    node_seeds_.clear();
    node_seeds_.shrink_to_fit();
    if (!P.invariants_given)
        inv.clear_ex_to_bin();
}

// A node whose best split the device has just computed: a leaf, a split on
// the device, and children that wait for the next level or go to the worker.
template <class N> void GpuHistTreeBuilder<N>::split_node_gpu(uint32_t node_idx, uint32_t depth, shared_t& sh)
{
    auto&          nodes  = this->node_info_;
    N&             node   = nodes[node_idx];
    const bool     record = this->params_.compute_training_predictions;
    HistSolver<N>& solver = *hist_solver_;

    if (is_leaf_node(node)) {
        sh.num_active_ex.fetch_sub(node.get_num());
        if (record)
            solver.update_training_preds(&node, node_idx, depth);
        return;
    }
    const uint32_t l = sh.idx_alloc.fetch_add(2), r = l + 1;
    if (uint64_t(r) >= nodes.size())
        invariant("the children's indices lie inside node_info_");
    node.left_child  = static_cast<int32_t>(l);
    node.right_child = static_cast<int32_t>(r);
    N& left          = nodes[l];
    N& right         = nodes[r];
    N::make_children(node, static_cast<int32_t>(node_idx), left, right);
    set_child_seeds(node_idx, l, r);
    if (uint64_t(left.get_num()) + right.get_num() != node.get_num())
        invariant("left->get_num() + right->get_num() == node->get_num()");
    const uint32_t n_eff = this->num_ex_effective_;
    if (!(node.get_num() <= n_eff && left.get_num() < n_eff && right.get_num() < n_eff))
        invariant("node->get_num() <= this->num_ex_effective_ && left->get_num() < this->num_ex_effective_ && "
                  "right->get_num() < this->num_ex_effective_");
    solver.split_single_node(static_cast<uint32_t>(node.get_best_feature()), node.best_threshold, depth, &left,
                             &right, node_idx, l, r);
    if (verify_) {
        // The children's statistics checked against their rows on the
        // device; the larger one (the right one on equal counts) too light
        // for a difference of the parent's histogram takes its own.
        const origin_t o = origin_[node_idx];
        row_sums_t     rows[2];
        bool           known[2];
        origin_t       co[2];
        N*             child[2] = { &left, &right };
        for (int c = 0; c < 2; c++)
            co[c] = this->check_child(*child[c], o,
                                      [&] {
                                          row_sums_t s;
                                          solver.node_sums(c == 0 ? l : r, depth + 1, child[c]->get_num(), &s);
                                          return s;
                                      },
                                      &rows[c], &known[c]);
        const int  large = left.get_num() > right.get_num() ? 0 : 1;
        const bool light = this->too_light(rows[large], known[large], o);
        if (light)
            solver.rows_only(large == 0 ? l : r);
        origin_[l] = large != 0 || light ? co[0] : o;
        origin_[r] = large != 1 || light ? co[1] : o;
    }
    if (depth + 1 >= this->max_depth_) {
        sh.num_active_ex.fetch_sub(left.get_num() + right.get_num());
        if (record) {
            solver.update_training_preds(&left, l, depth + 1);
            solver.update_training_preds(&right, r, depth + 1);
        }
        return;
    }
    const uint64_t nfts = this->fts_.size();
    if (cpu_sized(left.get_num(), nfts) && cpu_sized(right.get_num(), nfts)) {
        auto lex = fetch_examples(left, l, depth + 1);
        auto rex = fetch_examples(right, r, depth + 1);
        sh.push_pair(l, r, depth + 1, std::move(lex), std::move(rex));
    }
}

// One OpenMP iteration of a level: the sibling pair (i, i + 1) at depth d.
template <class N>
void GpuHistTreeBuilder<N>::node_pair_step(uint32_t i, uint32_t d, uint32_t node_min, shared_t& sh)
{
    if (sh.cancel.load())
        return;
    auto&          nodes = this->node_info_;
    N&             left  = nodes[i];
    N&             right = nodes[i + 1];
    const uint64_t nfts  = this->fts_.size();
    // Queued for the worker by the parent's split.
    if (cpu_sized(left.get_num(), nfts) && cpu_sized(right.get_num(), nfts))
        return;
    HistSolver<N>& solver = *hist_solver_;
    solver.set_thread_context();
    if (!(left.get_parent() == right.get_parent() && uint32_t(left.get_parent()) < node_min))
        invariant("pleft->get_parent() == pright->get_parent() && (uint32_t)pleft->get_parent() < node_min");
    const uint32_t parent     = static_cast<uint32_t>(left.get_parent());
    const bool     left_leaf  = left.get_num() <= 1;
    const bool     right_leaf = right.get_num() <= 1;

    if (!left_leaf && !right_leaf) {
        if (solver.process_node_pair(d, parent, i, i + 1, &left, &right) == 0) {
            split_node_gpu(i, d, sh);
            split_node_gpu(i + 1, d, sh);
        } else {
            auto lex = fetch_examples(left, i, d);
            auto rex = fetch_examples(right, i + 1, d);
            sh.push_pair(i, i + 1, d, std::move(lex), std::move(rex));
        }
        return;
    }
    // One child alone: the left one when the right one is a leaf child (also
    // when both are); the other is finished as a leaf.
    const uint32_t p  = right_leaf ? i : i + 1;
    const uint32_t l  = right_leaf ? i + 1 : i;
    N&             P_ = nodes[p];
    N&             L_ = nodes[l];
    if (solver.process_single_node(P_.get_num(), d, p, &P_, false, -1, -1) == 0)
        split_node_gpu(p, d, sh);
    else
        sh.push(p, d, fetch_examples(P_, p, d));
    sh.num_active_ex.fetch_sub(L_.get_num());
    if (this->params_.compute_training_predictions)
        solver.update_training_preds(&L_, l, d);
}

// The CPU worker: takes the most recently queued node and builds its whole
// subtree depth-first on the host, until the device phase is over and the
// LIFO is empty (or the build is cancelled). A failure is kept for the
// builder, which rethrows it after joining.
template <class N> void GpuHistTreeBuilder<N>::cpu_worker(shared_t& sh, std::vector<N>& thread_nodes) noexcept
{
    try {
        const int all = tree_team_size(this->params_.n_threads);
        omp_set_num_threads(all > 8 ? all - 8 : 1);
        uint32_t node_alloc_idx = static_cast<uint32_t>(this->node_info_.size());
        bool     widened        = false;
        lifo_t   local;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(sh.mtx);
                sh.cv.wait(lk, [&] { return sh.cancel.load() || sh.lifo_count.load() > 0 || sh.gpu_done; });
                if (sh.cancel.load() || sh.lifo_count.load() == 0)
                    return;
                if (sh.gpu_done && !widened) {
                    omp_set_num_threads(all);
                    widened = true;
                }
                local.push(std::move(sh.lifo.top()));
                sh.lifo.pop();
                sh.lifo_count.fetch_sub(1);
            }
            while (!local.empty()) {
                lifo_entry_t e = std::move(local.top());
                local.pop();
                cpu_node_step(std::get<0>(e), std::get<1>(e), std::move(std::get<2>(e)), node_alloc_idx, sh,
                              thread_nodes, local);
                if (sh.cancel.load())
                    return;
            }
        }
    } catch (...) {
        sh.fail(std::current_exception());
    }
}

template <class N>
void GpuHistTreeBuilder<N>::cpu_node_step(uint32_t node_idx, uint32_t depth, std::unique_ptr<ex_list_t> ex,
                                          uint32_t& node_alloc_idx, shared_t& sh, std::vector<N>& thread_nodes,
                                          lifo_t& local)
{
    auto&          nodes  = this->node_info_;
    const auto&    inv    = *this->tree_invariants_;
    const bool     record = this->params_.compute_training_predictions;
    N&             node   = nodes[node_idx];
    const uint32_t n_eff  = this->num_ex_effective_;

    if (node.get_num() > n_eff)
        invariant("node->get_num() <= this->num_ex_effective_");
    if (!ex || ex->size() < node.get_num())
        invariant("the node's example list holds its examples");
    if (depth >= this->max_depth_ || node.get_num() < 2 || node.is_pure()) {
        if (record)
            this->update_training_predictions(&node, ex);
        return;
    }
    if (!node_seeds_.empty()) {
        std::mt19937 engine(node_seeds_[node_idx]);
        this->fts_ = fts_base_;
        fisher_yates(this->fts_, engine);
    }

    // Histograms of the node's feature subset only, from its own examples.
    const uint32_t          k    = this->max_features_;
    std::unique_ptr<hist_t> hist = std::make_unique<hist_t>(this->num_ft_);
    for (uint32_t p = 0; p < k; p++) {
        const uint32_t f = this->fts_[p];
        (*hist)[f].assign(inv.hist_val_[f].size(), hist_bin_t());
    }
    this->template recompute_hist_bin<false>(*ex, inv.ex_to_bin_, hist, k);
    if (node.get_best_feature() != -1)
        invariant("-1 == node->get_best_feature()");
    this->find_best_split(&node, *hist, thread_nodes);
    hist.reset();
    if (node.get_best_feature() == -1) {
        if (record)
            this->update_training_predictions(&node, ex);
        return;
    }

    const uint32_t l = node_alloc_idx - 2, r = node_alloc_idx - 1;
    if (!(sh.idx_alloc.load() <= l))
        invariant("idx_alloc <= node_alloc_idx - 2");
    node_alloc_idx   = l;
    node.left_child  = static_cast<int32_t>(l);
    node.right_child = static_cast<int32_t>(r);
    N& left          = nodes[l];
    N& right         = nodes[r];
    N::make_children(node, static_cast<int32_t>(node_idx), left, right);
    set_child_seeds(node_idx, l, r);
    const uint32_t left_num = left.get_num(), right_num = right.get_num();
    if (left_num > n_eff || right_num > n_eff || uint64_t(left_num) + right_num != node.get_num())
        invariant("left_num + right_num == node->get_num()");
    const uint32_t new_ex_nr = std::min(left_num, right_num);
    if (new_ex_nr == 0)
        invariant("0 < new_ex_nr");

    // The larger child keeps the node's list (the right one on equal
    // counts), compacted in place; the smaller one gets its own. Both keep
    // the node's order.
    const bool                 left_keeps = left_num > right_num;
    std::unique_ptr<ex_list_t> other      = std::make_unique<ex_list_t>(new_ex_nr);
    const uint32_t             f          = static_cast<uint32_t>(node.get_best_feature());
    const float                threshold  = node.best_threshold;
    const float*               thr        = inv.hist_val_[f].data();
    const uint8_t*             bin        = inv.ex_to_bin_[f].data();
    ex_lab_t*                  kept       = ex->data();
    ex_lab_t*                  own        = other->data();
    uint32_t                   lfi = 0, rfi = 0;
    const uint32_t             n = node.get_num();
    for (uint32_t i = 0; i < n; i++) {
        const ex_lab_t x = kept[i];
        if (goes_left(thr[bin[x.ex]], threshold)) {
            if (left_keeps)
                kept[lfi] = x;
            else if (lfi < new_ex_nr)
                own[lfi] = x;
            lfi++;
        } else {
            if (!left_keeps)
                kept[rfi] = x;
            else if (rfi < new_ex_nr)
                own[rfi] = x;
            rfi++;
        }
    }
    if (lfi != left_num || rfi != right_num)
        invariant("left_num == left_fill_idx && right_num == right_fill_idx");
    std::unique_ptr<ex_list_t> left_ex  = left_keeps ? std::move(ex) : std::move(other);
    std::unique_ptr<ex_list_t> right_ex = left_keeps ? std::move(other) : std::move(ex);
    (left_keeps ? left_ex : right_ex)->resize(left_keeps ? left_num : right_num);
    if (verify_) {
        // Every worker node's histogram comes from its rows.
        const auto every = [](const ex_lab_t&) { return true; };
        row_sums_t rows;
        bool       known;
        origin_[l] = this->check_child(left, origin_[node_idx], [&] { return this->sum_rows(*left_ex, every); },
                                       &rows, &known);
        origin_[r] = this->check_child(right, origin_[node_idx], [&] { return this->sum_rows(*right_ex, every); },
                                       &rows, &known);
    }

    if (depth + 1 >= this->max_depth_ || (left_num < 2 && right_num < 2)) {
        if (record) {
            this->update_training_predictions(&left, left_ex);
            this->update_training_predictions(&right, right_ex);
        }
        return;
    }
    local.emplace(r, depth + 1, std::move(right_ex), std::unique_ptr<hist_t>());
    local.emplace(l, depth + 1, std::move(left_ex), std::unique_ptr<hist_t>());
}

extern template class GpuHistTreeBuilder<RegTreeNode>;
extern template class GpuHistTreeBuilder<ClTreeNode>;

} // namespace tree
