// Parameters of a gradient-boosting machine; the Python binding fills them
// from its dictionaries, native callers directly.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace dravik {

struct BoosterParams {
    // Objective codes.
    enum objective_t : uint32_t { mse = 0, logloss = 1, cross_entropy = 2, softmax = 3, poisson = 4, quantile = 5 };

    // A quantile fit given this base score starts from the training labels'
    // weighted alpha-quantile (the Python binding's default for quantile).
    static constexpr double base_score_from_labels = std::numeric_limits<double>::quiet_NaN();

    uint32_t              n_threads             = 1;
    uint32_t              num_round             = 10;
    uint32_t              num_classes           = 2;
    uint32_t              objective             = mse;
    double                max_delta_step        = 0.0; // poisson: weight exponent shift; bounds leaves, poisson ridge steps
    double                alpha                 = 0.5; // quantile level
    double                min_h_quantile        = 0.0; // quantile: lower bound of the weights
    uint32_t              min_max_depth         = 1;
    uint32_t              max_max_depth         = 6;
    uint32_t              early_stopping_rounds = 10;
    uint32_t              random_state          = 42;
    double                base_score            = 0.0;
    double                learning_rate         = 0.1;
    bool                  verbose               = false;
    bool                  enable_profile        = false;
    bool                  use_gpu               = false;
    std::vector<uint32_t> gpu_ids;
    bool                  aggregate_importances = true; // false: one block of importances per tree round
    bool                  use_histograms        = false;
    uint32_t              hist_nbins            = 64;
    float                 colsample_bytree      = 1.0f;
    float                 subsample             = 1.0f;
    float                 select_probability    = 1.0f; // probability of a tree round (else kernel ridge)
    double                lambda_l2             = 0.0;
    float                 gamma                 = 1.0f; // random Fourier features
    uint32_t              n_components          = 10;
    double                regularizer           = 1.0; // kernel-ridge penalty
    bool                  fit_intercept         = false;
};

} // namespace dravik
