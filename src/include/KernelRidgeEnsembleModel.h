// The kernel-ridge learners of one booster regressor: linear models over the
// random Fourier features, each an intercept and n_components coefficients,
// fitted one per kernel-ridge round.
//
// Byte form (little-endian): u32 K learners, u32 D components, K f32
// intercepts, then K x D f32 coefficients learner after learner.
#pragma once

#include <cstdint>
#include <vector>

#include "TreeModel.h"

namespace tree {

class KernelRidgeEnsembleModel : public Model {
public:
    KernelRidgeEnsembleModel() = default;
    explicit KernelRidgeEnsembleModel(uint32_t n_components_)
        : n_components(n_components_)
    {
    }

    // Appends one learner; coef must hold n_components values.
    void insert_linear(float intercept, std::vector<float> coef);

    // Keeps the first n learners (the early stop of the boosting loop).
    void resize(uint32_t n);

    // Adds, for every row, the sum of all learners' outputs to out[row].
    // features: n_components x rows, component-major (component c of row i at
    // c * rows + i), rows = features.size() / n_components.
    void aggregate_impl(std::vector<float> features, double* out, uint32_t n_threads) const;

    void get(Getter& getter) override;
    // Reads exactly len bytes; every count is checked against the bytes left
    // before anything is allocated.
    void put(Setter& setter, uint64_t len) override;

    uint32_t                        task         = 1;
    uint32_t                        num_classes  = 2;
    uint32_t                        num_learners = 0;
    uint32_t                        n_components = 0;
    std::vector<float>              intercepts;
    std::vector<std::vector<float>> coefficients;
};

} // namespace tree
