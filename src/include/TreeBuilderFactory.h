// Makes the builder of one tree of an ensemble (forest or booster round):
// histograms on a GPU, histograms on CPU threads, or exact split search.
#pragma once

#include <memory>

#include "CpuHistTreeBuilder.h"
#include "ExactTreeBuilder.h"
#include "GpuTreeBuilderFactory.h"

namespace tree {

class TreeBuilderFactory {
public:
    // On a GPU the tree builder uses the given solver (initialised or
    // initialised by the builder's init), one tree at a time.
    template <class N>
    std::shared_ptr<DecisionTreeBuilder<N>>
    make(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
         const std::shared_ptr<glm::TreeInvariants<glm::DenseDataset>>& invariants, bool on_gpu,
         const std::shared_ptr<HistSolver<N>>& solver = nullptr) const
    {
        if (params.use_histograms && on_gpu)
            return make_gpu_tree_builder<N>(data, params, invariants, solver);
        if (params.use_histograms)
            return std::make_shared<CpuHistTreeBuilder<N>>(data, params, invariants);
        return std::make_shared<ExactTreeBuilder<N>>(data, params, invariants);
    }
};

} // namespace tree
