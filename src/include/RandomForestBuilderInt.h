// Random forest training: n_trees decision trees of node type N, each grown
// by its own tree builder (own seed, own bootstrap sample when asked) over
// one shared set of dataset invariants, gathered in tree order into a
// tree::ForestModel. Trees are the unit of parallel work: one tree per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Builder.h"
#include "DecisionTreeBuilderInt.h"
#include "ForestModel.h"
#include "HistSolver.h"
#include "TreeParams.h"

namespace dravik {

struct RandomForestParams {
    uint32_t              n_threads        = 1; // 0: every core
    task_t                task             = task_t::classification;
    uint32_t              max_depth        = 0; // 0: the tree builders' limit
    split_t               split_criterion  = split_t::gini;
    uint32_t              min_samples_leaf = 1;
    uint32_t              random_state     = 0;
    bool                  bootstrap        = false; // false: every tree sees every row once
    uint32_t              max_features     = 0;     // features tried per split, 0 = all
    bool                  use_histograms   = false;
    uint32_t              hist_nbins       = 64;
    bool                  use_gpu          = false;
    uint32_t              spare_count      = 0; // handed on to the trees, read by no builder
    uint32_t              num_classes      = 2;
    uint32_t              n_trees          = 10;
    std::vector<uint32_t> gpu_ids;
    bool                  spare_flag = false; // carried, read by nothing
};

} // namespace dravik

namespace tree {

template <class N> class RandomForestBuilder : public Builder<ForestModel> {
public:
    using invariants_t = glm::TreeInvariants<glm::DenseDataset>;

    // Checks the parameters and makes every tree's builder; throws
    // std::runtime_error on refused parameters.
    RandomForestBuilder(glm::DenseDataset* data, dravik::RandomForestParams params);
    ~RandomForestBuilder() override;

    // Labels, sorted columns and (with histograms) bins, shared by all trees.
    void init() override;
    // Builds every tree with the given training weights (or unit weights);
    // the other two arguments are not used.
    void build(const float* sample_weight, const float* sample_weight_val = nullptr,
               const double* labels = nullptr) override;

    // The record each tree is built with, for the given seed.
    dravik::DecisionTreeParams tree_params(uint32_t seed) const;
    // The seed of tree i.
    uint32_t tree_seed(uint32_t i) const;

    dravik::RandomForestParams                        params_;
    uint32_t                                          tree_seed_ = 0;
    std::shared_ptr<invariants_t>                     tree_invariants_;
    std::vector<std::shared_ptr<HistSolver<N>>>          hist_solvers_; // one per GPU id (use_gpu)
    // The builders of the batch of trees from batch_first_ on.
    std::vector<std::shared_ptr<DecisionTreeBuilder<N>>> tree_builders_;
    uint32_t                                             batch_first_ = 0;

private:
    // Draws of a tree's bootstrap sample before the fit gives up on finding weight in one.
    static constexpr uint32_t kMaxSampleDraws = 64;

    uint32_t batch_size() const;
    // The GPU solver of tree i (null without GPUs).
    std::shared_ptr<HistSolver<N>> solver_of(uint64_t i) const;
    // Makes the builders of the batch that starts at tree first.
    void make_batch(uint32_t first);

    bool built_ = false;
};

extern template class RandomForestBuilder<RegTreeNode>;
extern template class RandomForestBuilder<ClTreeNode>;
extern template class RandomForestBuilder<MultiClTreeNode>;

} // namespace tree
