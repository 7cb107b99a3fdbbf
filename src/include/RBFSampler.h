// Random Fourier features approximating the RBF kernel exp(-gamma |x - y|^2):
// x -> sqrt(2 / n_components) * cos(W^T x + b), W ~ N(0, 2 gamma), b ~ U[0, 2 pi).
//
// Users that keep only (gamma, n_components, random_state) with a model refit
// a fresh sampler whenever they need the features, so fit() draws exactly the
// same values in every build and on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "DenseDatasetInt.h"

struct RBFSamplerParams {
    float    gamma;
    uint32_t n_components;
    uint32_t random_state;
    uint32_t n_threads; // set by users before transforming; not read here
};

class RBFSampler {
public:
    // Components per sampler: beyond 2^24 one example's features alone take
    // 64 MiB. Refused with 0 by the constructor from parameters.
    static constexpr uint32_t kMaxComponents = 1u << 24;

    explicit RBFSampler(RBFSamplerParams params);

    // Rebuilds a fitted sampler from stored weights (feature-major) and offsets.
    RBFSampler(RBFSamplerParams params, const float* weights, size_t weights_len, const float* offsets,
               size_t offsets_len);

    // Draws weights_ for num_ft features, then offsets_, from a fresh engine;
    // num_ft * n_components must stay below 2^32.
    void fit(uint32_t num_ft);

    // Features of every example, component-major: component c of example e at
    // c * num_ex + e. Runs on the calling thread's OpenMP thread count.
    std::vector<float> transform_impl(glm::DenseDataset* data);

    // The factor sqrt(2 / n_components) of every feature, and the largest
    // magnitude a feature can take (the factor rounded to float).
    static double feature_scale(uint32_t n_components);
    static float  max_feature(uint32_t n_components);

    RBFSamplerParams params_;
    // Weight of feature k for component c at k * n_components + c.
    std::vector<float> weights_;
    std::vector<float> offsets_;
};

namespace rbf_detail {

// Single-precision variates of the sampler; exposed so that tests can check
// them one by one.

// r * 2^-32, with the values that round up to 1 mapped to the largest float below 1.
float unit_variate(uint32_t r);

// ln(s) rounded to float, computed through the double logarithm so that the
// result does not depend on which float libm variant the CPU selects.
float log_f(float s);

// cos(t) rounded to float, for the same reason.
float cos_f(float t);

// Polar-method standard normals with one value held over between calls.
class PolarNormal {
public:
    float operator()(std::mt19937& engine);

private:
    bool  held_ = false;
    float held_value_ = 0.0f;
};

} // namespace rbf_detail
