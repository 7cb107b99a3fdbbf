// Front class that trains a gradient-boosting machine over a dense training
// set and an optional validation set (a default-constructed DenseDataset
// means none), forwarding to the engine builder under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "BoosterModel.h"
#include "BoosterParams.h"
#include "DenseDatasetInt.h"

namespace tree {
class BoosterBuilder;
}

namespace dravik {

class BoosterBuilder {
public:
    // Checks the parameters (std::runtime_error). Both datasets must outlive
    // init and build: the engine keeps plain pointers.
    BoosterBuilder(DenseDataset data, DenseDataset val_data, BoosterParams params);

    void init();
    // Weights: one per training (validation) example, or null; labels is not used.
    void build(const float* sample_weight, const float* sample_weight_val, const double* labels);
    // Shares the engine's booster (empty before build).
    BoosterModel get_model();
    // Summed over the tree learners, scaled to sum 1; num_ft must be the feature count.
    void   get_feature_importances(double* out, uint32_t num_ft);
    double get_feature_importance(uint32_t ft);
    // Per tree round (when importances are not aggregated) and summed over
    // the classes, not normalised.
    uint32_t get_full_feature_importances_size();
    void     get_full_feature_importances(double* out, uint32_t len);

    std::shared_ptr<tree::BoosterBuilder> builder_;
    std::shared_ptr<std::mutex>           mtx_;
};

} // namespace dravik
