// Makes the GPU histogram tree builder for a tree whose parameters ask for
// histograms on a GPU. This build has no GPU tree builder yet: every request
// fails with an error that the caller reports.
#pragma once

#include <memory>
#include <stdexcept>

#include "DecisionTreeBuilderInt.h"

namespace tree {

template <class N>
std::shared_ptr<DecisionTreeBuilder<N>> make_gpu_tree_builder(glm::DenseDataset* data,
                                                              const dravik::DecisionTreeParams& params)
{
    (void)data;
    (void)params;
    throw std::runtime_error("GPU support is not available yet.");
}

} // namespace tree
