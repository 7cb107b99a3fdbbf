// A trained gradient-boosting machine and its predictor.
//
// A booster has R regressors: one per class for a multi-class classifier
// (softmax), one otherwise. Regressor c's margin is
//   (sum of its learners' outputs + base_score / learning_rate) * learning_rate,
// the sum formed from 0 (trees one by one in order, then kernel ridge),
// its learners being regression trees (plain or compressed) and kernel-ridge
// models over random Fourier features. The model keeps only the seed and the
// settings of the feature map; the predictor refits the same map.
//
// Byte form (little-endian, no padding): u32 task, u32 exp_link,
// u32 num_classes, f64 base_score, f64 learning_rate, u32 rbf_random_state,
// u32 n_components, f32 gamma; u32 T and T records (u64 length + tree
// ensemble bytes); u32 C and C records (compressed ensembles); u32 flags
// (bit 0: float_result, read for a regressor; the other bits are reserved,
// written 0 and not read); u32 K and K records (kernel-ridge ensembles). It
// must end exactly at the end of the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DenseDatasetInt.h"
#include "KernelRidgeEnsembleModel.h"
#include "TreeModel.h"
#include "TreePredictor.h"

namespace tree {

class TreeEnsembleModel;
class ComprTreeEnsembleModel;

class BoosterModel : public Model {
public:
    BoosterModel();
    BoosterModel(uint32_t task, uint32_t exp_link, uint32_t num_classes, double base_score, double learning_rate,
                 uint32_t rbf_random_state, uint32_t n_components, float gamma,
                 const std::vector<std::shared_ptr<TreeEnsembleModel>>&        tree_ensembles,
                 const std::vector<std::shared_ptr<KernelRidgeEnsembleModel>>& krr_ensembles);
    ~BoosterModel() override;

    void get(Getter& getter) override;
    // Reads the byte form to the end of the setter's buffer (len is not
    // used) and checks it: every count against the bytes left, the ensemble
    // counts against the regressor count, every nested ensemble a
    // single-output regression ensemble, the kernel-ridge component counts.
    void put(Setter& setter, uint64_t len) override;

    // Replaces the tree ensembles by compressed ones (rows of data guide the
    // layout). A booster already compressed, or without trees, is left as it is.
    void compress(const std::shared_ptr<glm::DenseDataset>& data);

    // One per class for a multi-class classifier, else 1.
    uint32_t num_regressors() const;
    // Throws "Inconsistent model data." unless the model is one the
    // predictor can evaluate.
    void validate() const;

    uint32_t task             = 0;
    uint32_t exp_link         = 0;
    uint32_t num_classes      = 0;
    double   base_score       = 0.0;
    double   learning_rate    = 0.0;
    uint32_t rbf_random_state = 0;
    uint32_t n_components     = 0;
    float    gamma            = 0.0f;
    // 1: a regressor's prediction is rounded to float32 (an imported model
    // whose file says so); 0 otherwise.
    uint32_t float_result = 0;

    std::vector<std::shared_ptr<TreeEnsembleModel>>        tree_ensemble_models;
    std::vector<std::shared_ptr<ComprTreeEnsembleModel>>   compr_tree_ensemble_models;
    std::vector<std::shared_ptr<KernelRidgeEnsembleModel>> krr_ensemble_models;
};

class BoosterPredictor : public Predictor {
public:
    explicit BoosterPredictor(std::shared_ptr<BoosterModel> model);
    ~BoosterPredictor() override;

    // Regression: the margin (exp(margin) with the exponential link, rounded
    // to float32 with float_result); two
    // classes: +1 / -1 by margin > 0; more: the class of the largest margin
    // (ties to the lower index). One value per example.
    void predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const override;
    // One regressor: 1 / (1 + exp(-margin)), one value per example; more:
    // softmax of the class margins, class-major (class c of example i at
    // c * num_ex + i).
    void predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const override;

    // Regressor c's margin of every example into out[0 .. num_ex).
    template <typename T>
    void predict_margin(glm::DenseDataset* data, std::vector<float> rbf_features, T* out, uint32_t c,
                        uint32_t n_threads) const;

    // Leaf index and leaf value of every tree for every example: at
    // i * T + j (T trees in the first ensemble), or (i * T + j) * K + k for
    // class k's tree j of a K-class booster. Plain trees only.
    void apply(glm::DenseDataset* data, uint32_t* leaf_idx, float* leaf_val, uint32_t n_threads) const;

    // The number of trees apply reports per class.
    uint32_t num_trees() const;

    std::shared_ptr<BoosterModel> get_model() const { return model; }

private:
    std::vector<float> random_features(glm::DenseDataset* data, uint32_t n_threads) const;
    void               check(const glm::DenseDataset* data) const;

    std::shared_ptr<BoosterModel> model;
};

extern template void BoosterPredictor::predict_margin<double>(glm::DenseDataset*, std::vector<float>, double*,
                                                              uint32_t, uint32_t) const;

} // namespace tree
