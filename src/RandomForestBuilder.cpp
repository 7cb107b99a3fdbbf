#include "RandomForestBuilderInt.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "GpuTreeBuilderFactory.h"
#include "HistSolverGPUFactory.h"
#include "OMP.h"
#include "TreeBuilderFactory.h"
#include "TreeSampleWeight.h"

namespace tree {

template <class N>
RandomForestBuilder<N>::RandomForestBuilder(glm::DenseDataset* data, dravik::RandomForestParams params)
    : Builder<ForestModel>(data, params.num_classes)
    , params_(std::move(params))
    , tree_seed_(params_.random_state)
    , tree_invariants_(std::make_shared<invariants_t>())
{
    const dravik::RandomForestParams& p = params_;
    if (data == nullptr)
        throw std::runtime_error("The training dataset is missing.");
    if (p.task != dravik::classification && p.task != dravik::regression)
        throw std::runtime_error("The task must be classification (0) or regression (1).");
    // Before any tree's builder exists: their nodes and leaves hold arrays of the class count.
    if (p.task == dravik::classification && p.num_classes > dravik::max_num_classes)
        throw std::runtime_error("The number of classes must be at most " + std::to_string(dravik::max_num_classes)
                                 + ".");
    constexpr bool reg   = std::is_same<N, RegTreeNode>::value;
    constexpr bool multi = std::is_same<N, MultiClTreeNode>::value;
    if (reg != (p.task == dravik::regression) || (!reg && multi == (p.num_classes == 2)))
        throw std::runtime_error("The forest's node type does not match its task and class count.");
    if (p.n_trees == 0)
        throw std::runtime_error("A random forest needs at least one tree (n_trees >= 1).");

    if (p.use_gpu) {
        if (p.num_classes != 2)
            throw std::runtime_error(
                "RandomForestBuilder only supports GPU acceleration for regression or binary classification tasks");
        // Tree i takes GPU i mod (number of GPUs): at least one id is needed.
        if (p.gpu_ids.empty())
            throw std::runtime_error("use_gpu is set but the list of GPU ids is empty.");
        // One solver per GPU, on the shared invariants; nothing touches a
        // device before init.
        auto solvers = std::make_shared<HistSolverGPUFactory>();
        for (uint32_t id : p.gpu_ids)
            hist_solvers_.push_back(solvers->template make<N>(tree_invariants_, id));
    }

    // The seed of the last tree: the GPU solvers are set up with it.
    tree_seed_ = tree_seed(p.n_trees - 1);
    // Tree builders are made a batch at a time as the trees are built, so
    // that a huge tree count holds no more than a batch of them; the first
    // batch here, which checks the tree parameters.
    make_batch(0);
}

template <class N> uint32_t RandomForestBuilder<N>::tree_seed(uint32_t i) const
{
    // random_state + i(i+1)/2, wrapping; i(i+1) < 2^64 for every u32 i.
    const uint64_t t = uint64_t(i) * (uint64_t(i) + 1) / 2;
    return static_cast<uint32_t>(uint64_t(params_.random_state) + t);
}

template <class N> uint32_t RandomForestBuilder<N>::batch_size() const
{
    // Enough trees per batch that the threads rarely wait at its end.
    return std::max<uint32_t>(256, 16u * static_cast<uint32_t>(tree_team_size(params_.n_threads)));
}

template <class N> void RandomForestBuilder<N>::make_batch(uint32_t first)
{
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(batch_size(), uint64_t(params_.n_trees) - first));
    TreeBuilderFactory factory;
    tree_builders_.clear();
    tree_builders_.reserve(count);
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t i = first + k;
        tree_builders_.push_back(
            factory.make<N>(data_, tree_params(tree_seed(i)), tree_invariants_, params_.use_gpu, solver_of(i)));
    }
    batch_first_ = first;
}

template <class N> std::shared_ptr<HistSolver<N>> RandomForestBuilder<N>::solver_of(uint64_t i) const
{
    if (!params_.use_gpu)
        return nullptr;
    std::shared_ptr<HistSolver<N>> solver = hist_solvers_[i % hist_solvers_.size()];
    if (!solver)
        throw std::logic_error("src/include/RandomForestBuilderInt: hist_solver_gpu != nullptr");
    return solver;
}

template <class N> RandomForestBuilder<N>::~RandomForestBuilder()
{
    tree_builders_.clear();
    hist_solvers_.clear();
    tree_invariants_.reset();
}

template <class N> dravik::DecisionTreeParams RandomForestBuilder<N>::tree_params(uint32_t seed) const
{
    dravik::DecisionTreeParams t;
    t.n_threads                    = 1;
    t.task                         = params_.task;
    t.max_depth                    = params_.max_depth;
    t.split_criterion              = params_.split_criterion;
    t.min_samples_leaf             = params_.min_samples_leaf;
    t.random_state                 = seed;
    t.bootstrap                    = params_.bootstrap;
    t.max_features                 = params_.max_features;
    t.use_histograms               = params_.use_histograms;
    t.hist_nbins                   = params_.hist_nbins;
    t.use_gpu                      = false;
    t.gpu_id                       = 0;
    t.invariants_given             = true;
    t.spare_count                  = params_.spare_count;
    t.compute_training_predictions = false;
    t.colsample_bytree             = 1.0f;
    t.subsample                    = 1.0f;
    t.lambda                       = 0.0;
    t.max_delta_step               = 0.0;
    t.spare_fraction               = 1.0f;
    t.num_classes                  = params_.num_classes;
    return t;
}

template <class N> void RandomForestBuilder<N>::init()
{
    invariants_t& inv = *tree_invariants_;
    inv.init(data_, params_.task, params_.n_threads, params_.num_classes);
    if (params_.task == dravik::regression)
        check_finite_targets(inv.labels_.data(), num_ex_);
    if (!params_.use_histograms)
        return;
    inv.init_hist(data_, params_.task, std::min<uint32_t>(params_.hist_nbins, 256));
    if (params_.use_gpu && !hist_solvers_.empty()) {
        // Each GPU takes its bins, the GPUs side by side.
        const dravik::DecisionTreeParams tp = tree_params(tree_seed_);
        omp_set_num_threads(static_cast<int>(hist_solvers_.size()));
        OMP::parallel_for(int64_t(0), int64_t(hist_solvers_.size()),
                          [&](int64_t g) { hist_solvers_[g]->init(data_, tp); });
    }
    // Histogram trees read only the bins.
    inv.clear_sorted_matrix();
}

template <class N>
void RandomForestBuilder<N>::build(const float* sample_weight, const float* sample_weight_val, const double* labels)
{
    (void)sample_weight_val;
    (void)labels; // every tree takes its labels from the shared invariants
    if (tree_invariants_->labels_.size() != num_ex_ || num_ex_ == 0)
        throw std::runtime_error("The forest builder must be initialised (init) before build.");
    if (built_)
        throw std::runtime_error("The forest builder has been built already.");
    const int team = tree_team_size(params_.n_threads);
    omp_set_num_threads(team);
    if (sample_weight != nullptr)
        check_sample_weights(sample_weight, num_ex_);
    built_ = true;

    const uint32_t      n = params_.n_trees;
    auto                ensemble = std::make_shared<TreeEnsembleModel>(params_.task, params_.num_classes);
    std::vector<double> importance_sum(num_ft_, 0.0);
    // Batch by batch (the first made at construction); the trees join the
    // ensemble, and their importances the sum, in tree order.
    for (uint64_t first = 0; first < n; first += tree_builders_.size()) {
        if (first != batch_first_)
            make_batch(static_cast<uint32_t>(first));
        const uint32_t                          count = static_cast<uint32_t>(tree_builders_.size());
        std::vector<std::shared_ptr<TreeModel>> trees(count);
        std::vector<std::vector<double>>        importances(count);
        auto                                    build_tree = [&](int64_t k) {
            std::shared_ptr<DecisionTreeBuilder<N>>& b = tree_builders_[k];
            if (!b)
                throw std::runtime_error("The forest builder has been built already.");
            b->init();
            // A bootstrap sample without a row of weight would give leaves of
            // 0 / 0: drawn again, with a seed from the tree's engine, until it
            // holds one (each draw does with probability 1 - e^-m or more, m
            // the rows of weight).
            for (uint32_t draws = 1; !sample_holds_weight(b->indices_, sample_weight); draws++) {
                if (draws == kMaxSampleDraws)
                    throw std::runtime_error("No bootstrap sample of a tree of the forest held a row of weight in "
                                             + std::to_string(kMaxSampleDraws) + " draws.");
                const uint32_t seed = static_cast<uint32_t>(b->rng_());
                b = TreeBuilderFactory().make<N>(data_, tree_params(seed), tree_invariants_, params_.use_gpu,
                                                 solver_of(first + static_cast<uint64_t>(k)));
                b->init();
            }
            b->build(sample_weight, nullptr, nullptr);
            trees[k]       = b->model;
            importances[k] = std::move(b->feature_importances_);
            // The model and the importances are all a finished tree leaves: free
            // its per-example scratch at once.
            b.reset();
        };
        if (params_.use_gpu) {
            // One thread per GPU builds that GPU's trees in turn (tree i on GPU
            // i mod G, whose solver it holds); its tree builders open regions of
            // their own, so nesting is on meanwhile. A failure ends that GPU's
            // sequence.
            const int64_t G      = static_cast<int64_t>(hist_solvers_.size());
            const int64_t skew   = static_cast<int64_t>(first % uint64_t(G));
            const int     levels = omp_get_max_active_levels();
            omp_set_num_threads(static_cast<int>(G));
            omp_set_max_active_levels(std::max(levels, 2));
            try {
                OMP::parallel_for(int64_t(0), G, [&](int64_t g) {
                    for (int64_t k = (g - skew + G) % G; k < int64_t(count); k += G)
                        build_tree(k);
                });
            } catch (...) {
                omp_set_max_active_levels(levels);
                omp_set_num_threads(team);
                throw;
            }
            omp_set_max_active_levels(levels);
        } else {
            // Trees differ in cost (bootstrap, feature draws): hand them out one
            // at a time. Each tree builder runs on one thread and depends only on
            // its own seed, so the forest is the same for every thread count.
            OMP::parallel_for_sched_dynamic(int64_t(0), int64_t(count), int64_t(1), build_tree);
        }
        omp_set_num_threads(team);

        for (uint32_t k = 0; k < count; k++) {
            if (!trees[k] || !leaves_finite(*trees[k]))
                throw std::runtime_error("A tree of the forest has non-finite leaf values.");
            ensemble->insert_tree(trees[k]);
        }
        for (uint32_t k = 0; k < count; k++)
            for (uint32_t f = 0; f < num_ft_ && f < importances[k].size(); f++)
                importance_sum[f] += importances[k][f];
    }
    model                = std::make_shared<ForestModel>(ensemble);
    feature_importances_ = std::move(importance_sum);
}

template class RandomForestBuilder<RegTreeNode>;
template class RandomForestBuilder<ClTreeNode>;
template class RandomForestBuilder<MultiClTreeNode>;

} // namespace tree
