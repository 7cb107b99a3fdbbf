// A trained random forest (task, class count and its trees, as a plain
// ensemble, a compressed one, or both after reading bytes) with its byte
// form, and the forest predictor: means over all trees.
//
// Forest byte form (little-endian): u32 task, u32 num_classes, u64 L1 and L1
// bytes of the plain ensemble (L1 = 0: none), u64 L2 and L2 bytes of the
// compressed ensemble (L2 = 0: none), u64 flags (bit 0: float_result, read
// for a regression forest; the other bits are reserved, written 0 and not
// read). The form must end exactly at the end of the buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "ComprTreeEnsembleModel.h"
#include "DenseDatasetInt.h"
#include "TreeEnsembleModel.h"
#include "TreeModel.h"
#include "TreeParams.h"
#include "TreePredictor.h"

namespace tree {

// Every leaf value of the tree is a finite number.
bool leaves_finite(const TreeModel& tree);
// Whether every leaf of a two-class classification tree lies in [0, 1]
// (other trees: true).
bool leaves_are_probabilities(const TreeModel& tree);

class ForestModel : public Model {
public:
    ForestModel() = default;
    // A forest over a finished plain ensemble: task and class count from it.
    explicit ForestModel(std::shared_ptr<TreeEnsembleModel> ensemble);
    ~ForestModel() override;

    void get(Getter& getter) override;
    // Reads one forest byte form that ends exactly at the end of the
    // setter's buffer (len is not used). Refuses with "Inconsistent model
    // data." any short or inconsistent form, a task other than
    // classification or regression, a class count the task does not allow,
    // sub-ensembles of another task or class count, a forest without trees
    // and non-finite leaf values. The forest changes only on success.
    void put(Setter& setter, uint64_t len) override;

    // Replaces the plain ensemble by its compressed form; the rows of data
    // teach the compressor which branches are taken most. A forest that is
    // compressed already stays as it is.
    void compress(const std::shared_ptr<glm::DenseDataset>& data);

    // Trees of both ensembles.
    uint64_t num_trees() const;
    // Largest feature index any tree tests, -1 when none does.
    int64_t max_feature() const;

    dravik::task_t                          task        = dravik::classification;
    uint32_t                                num_classes = 0;
    // A regression forest's mean is rounded to float32 (an imported model
    // whose file says so).
    bool                                    float_result = false;
    std::shared_ptr<TreeEnsembleModel>      tree_ensemble_model;
    std::shared_ptr<ComprTreeEnsembleModel> compr_tree_ensemble_model;
};

class ForestPredictor : public Predictor {
public:
    explicit ForestPredictor(std::shared_ptr<ForestModel> model);

    // One value per row: the mean for regression (rounded to float32 with
    // float_result), +1/-1 by mean probability
    // above 0.5 for two classes, the most likely class index otherwise.
    void predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const override;
    // Classification only: the mean positive-class value per row for two
    // classes, else num_classes - 1 mean class values per row (row-major).
    void predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const override;
    // Common work: zeroes out, adds every tree's leaf values, divides by the
    // tree count. A thread count of 0 means every core.
    template <typename T> void predict_impl(glm::DenseDataset* data, T* out, bool proba, uint32_t n_threads) const;

    std::shared_ptr<ForestModel> get_model() const { return model_; }

private:
    void check(const glm::DenseDataset* data) const;

    std::shared_ptr<ForestModel> model_;
};

} // namespace tree
