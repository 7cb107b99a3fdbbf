// Parameters of one decision tree, and the task and criterion enumerations.
// Forest and booster builders fill one record per tree.
#pragma once

#include <cstdint>

namespace dravik {

enum task_t : uint32_t { classification = 0, regression = 1 };

enum split_t : uint32_t { gini = 0, mse = 1 };

// The largest class count of a classifier. Trees keep num_classes - 1 values
// per leaf and several arrays of num_classes entries per node; boosters one
// ensemble per class.
constexpr uint32_t max_num_classes = 1u << 24;

struct DecisionTreeParams {
    uint32_t n_threads        = 1;
    task_t   task             = task_t::classification;
    uint32_t max_depth        = 0; // 0: unlimited (capped at 100 by the builders)
    split_t  split_criterion  = split_t::gini;
    uint32_t min_samples_leaf = 1;
    uint32_t random_state     = 0;
    bool     bootstrap        = false;
    uint32_t max_features     = 0; // 0: all
    bool     use_histograms   = false;
    uint32_t hist_nbins       = 64;
    bool     use_gpu          = false;
    uint32_t gpu_id           = 0;
    // The invariants are supplied (and owned) by the caller: the builder
    // neither builds nor clears them.
    bool     invariants_given = false;
    uint32_t spare_count      = 0; // carried, read by no builder
    // Histogram builders record one training prediction per example.
    bool     compute_training_predictions = false;
    float    colsample_bytree             = 1.0f;
    float    subsample                    = 1.0f;
    double   lambda                       = 0.0;
    double   max_delta_step               = 0.0;
    float    spare_fraction               = 1.0f; // carried, read by no builder
    uint32_t num_classes                  = 2;
};

} // namespace dravik
