// Front class that trains one decision tree: it chooses the engine builder
// (exact or histogram on CPU, histogram on GPU) for the task and class count
// of the parameters and forwards the calls to it under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Builder.h"
#include "DecisionTreeModel.h"
#include "DenseDatasetInt.h"
#include "TreeParams.h"

namespace dravik {

class DecisionTreeBuilder {
public:
    // The dataset must outlive init and build: the engine keeps a plain pointer.
    DecisionTreeBuilder(DenseDataset data, const DecisionTreeParams* params);

    void init();
    void build(const float* sample_weight, const float* sample_weight_val, const double* labels);
    // Shares the engine's tree (empty before build).
    DecisionTreeModel get_model();
    // Importances scaled to sum 1 (all zero when no split was made);
    // num_ft must be the feature count.
    void get_feature_importances(double* out, uint32_t num_ft);
    // The raw importance of one feature.
    double get_feature_importance(uint32_t ft);

    std::shared_ptr<tree::Builder<tree::TreeModel>> builder_;
    std::shared_ptr<std::mutex>                     mtx_;
};

} // namespace dravik
