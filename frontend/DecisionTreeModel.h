// Front classes of the exported interface for one decision tree: a model
// (serialisable tree) and a predictor. Like every front class they hold only
// shared pointers (the engine object, then a mutex); copies share both and
// exclude one another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "DenseDatasetInt.h"
#include "TreeModel.h"
#include "TreePredictor.h"

namespace dravik {

// The lock of a front object; a moved-from object (no mutex) fails with
// std::system_error (operation not permitted).
std::unique_lock<std::mutex> lock_front(const std::shared_ptr<std::mutex>& mtx);

class DecisionTreeModel {
public:
    DecisionTreeModel();
    // Shares the given tree (empty until a builder has built it).
    explicit DecisionTreeModel(std::shared_ptr<tree::TreeModel> model);

    // Replaces the vector's contents with the tree's bytes.
    void get(std::vector<uint8_t>& bytes);
    // Restores the tree from all of the bytes; refuses inconsistent bytes.
    void put(const std::vector<uint8_t>& bytes);

    std::shared_ptr<tree::TreeModel> model_;
    std::shared_ptr<std::mutex>      mtx_;
};

class DecisionTreePredictor {
public:
    explicit DecisionTreePredictor(DecisionTreeModel model);

    void predict(DenseDataset data, double* out, uint32_t n_threads) const;
    // num_classes - 1 values per example; classification trees only.
    void predict_proba(DenseDataset data, double* out, uint32_t n_threads) const;
    // The index of the leaf that example ex reaches, and its value.
    void apply(DenseDataset data, uint32_t ex, uint32_t& leaf_idx, float& leaf_label) const;

    std::shared_ptr<tree::TreePredictor> predictor_;
    std::shared_ptr<std::mutex>          mtx_;
};

} // namespace dravik
