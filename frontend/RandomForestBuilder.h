// Front class that trains a random forest: it chooses the engine forest
// builder for the task and class count of the parameters and forwards the
// calls to it under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Builder.h"
#include "DenseDatasetInt.h"
#include "RandomForestBuilderInt.h"
#include "RandomForestModel.h"

namespace dravik {

class RandomForestBuilder {
public:
    // The dataset must outlive init and build: the engine keeps a plain pointer.
    RandomForestBuilder(DenseDataset data, const RandomForestParams* params);

    void init();
    void build(const float* sample_weight, const float* sample_weight_val, const double* labels);
    // Shares the engine's forest (empty before build).
    RandomForestModel get_model();
    // Importances scaled to sum 1 (all zero when no split was made);
    // num_ft must be the feature count.
    void get_feature_importances(double* out, uint32_t num_ft);
    // The raw importance of one feature.
    double get_feature_importance(uint32_t ft);

    std::shared_ptr<tree::Builder<tree::ForestModel>> builder_;
    std::shared_ptr<std::mutex>                       mtx_;
};

} // namespace dravik
