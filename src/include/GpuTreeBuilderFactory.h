// Makes the GPU histogram tree builder for a tree whose parameters ask for
// histograms on a GPU: with its own invariants and its own solver of the
// parameters' gpu_id (single trees), or with shared invariants and a shared
// solver (the trees of forests and boosters). Multi-class trees are not
// built on GPUs.
#pragma once

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "DecisionTreeBuilderInt.h"
#include "GpuHistTreeBuilder.h"
#include "HistSolver.h"

namespace tree {

template <class N>
std::shared_ptr<DecisionTreeBuilder<N>> make_gpu_tree_builder(glm::DenseDataset* data,
                                                              const dravik::DecisionTreeParams& params)
{
    if constexpr (std::is_same<N, MultiClTreeNode>::value) {
        (void)data;
        (void)params;
        throw std::runtime_error("Multi-class tree building is not currently supported on GPU.");
    } else {
        dravik::DecisionTreeParams p = params;
        p.use_gpu                    = true;
        return std::make_shared<GpuHistTreeBuilder<N>>(data, p);
    }
}

template <class N>
std::shared_ptr<DecisionTreeBuilder<N>>
make_gpu_tree_builder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                      const std::shared_ptr<glm::TreeInvariants<glm::DenseDataset>>& invariants,
                      const std::shared_ptr<HistSolver<N>>&                           solver)
{
    if constexpr (std::is_same<N, MultiClTreeNode>::value) {
        (void)data;
        (void)params;
        (void)invariants;
        (void)solver;
        throw std::runtime_error("Multi-class tree building is not currently supported on GPU.");
    } else {
        if (!solver)
            throw std::runtime_error("The GPU tree builder has no GPU solver.");
        return std::make_shared<GpuHistTreeBuilder<N>>(data, params, invariants, solver);
    }
}

} // namespace tree
