// Prediction with one decision tree, and the prediction interface shared with
// the forest and booster predictors.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "TreeModel.h"

namespace tree {

class Predictor {
public:
    virtual ~Predictor() = default;
    virtual void predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const       = 0;
    virtual void predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const = 0;
};

class TreePredictor : public Predictor {
public:
    explicit TreePredictor(std::shared_ptr<TreeModel> model)
        : model_(std::move(model))
    {
    }

    // Leaf reached by row x (an example goes left exactly when its value is
    // below the threshold; NaN goes right).
    static inline const TreeModel::node_t* walk(const TreeModel::node_t* nodes, const float* x)
    {
        const TreeModel::node_t* n = nodes;
        while (!n->is_leaf)
            n = nodes + (x[n->feature] < n->threshold ? n->left_child : n->right_child);
        return n;
    }

    // The same, but NaN goes left at the nodes whose flags say so (trees
    // imported from producers that send missing values left there).
    static inline const TreeModel::node_t* walk_missing(const TreeModel::node_t* nodes, const float* x)
    {
        const TreeModel::node_t* n = nodes;
        while (!n->is_leaf) {
            const float v    = x[n->feature];
            const bool  left = v < n->threshold || (v != v && (n->split_flags & TreeModel::kMissingLeft) != 0);
            n                = nodes + (left ? n->left_child : n->right_child);
        }
        return n;
    }

    // Leaf reached by row x in tree m, by the rule its nodes carry.
    static inline const TreeModel::node_t* walk(const TreeModel& m, const float* x)
    {
        return m.missing_left ? walk_missing(m.nodes.data(), x) : walk(m.nodes.data(), x);
    }

    static inline const float* row_of(const glm::DenseDataset* data, uint32_t ex)
    {
        return data->data_.val + static_cast<uint64_t>(ex) * data->data_.pt_len - data->data_.offset;
    }

    // One example; only out[ex] is touched. Regression adds the leaf value;
    // a binary tree writes +1/-1 by (out[ex] + leaf value) > 0.5; a
    // multi-class tree writes the most likely class.
    template <typename T> void predict(const glm::DenseDataset* data, uint32_t ex, T* out) const
    {
        const TreeModel& m = *model_;
        const float*     x = row_of(data, ex);
        if (m.task == dravik::regression) {
            out[ex] += static_cast<T>(walk(m, x)->leaf_label);
        } else if (m.num_classes == 2) {
            const double s = static_cast<double>(out[ex]) + walk(m, x)->leaf_label;
            out[ex]        = s > 0.5 ? T(1) : T(-1);
        } else if (m.num_classes < 2) {
            out[ex] = T(0);
        } else {
            const float*   p = walk(m, x)->leaf_proba;
            const uint32_t k = m.num_classes - 1;
            double         best = 0.0, sum = 0.0;
            uint32_t       arg = 0;
            for (uint32_t c = 0; c < k; c++) {
                const double v = p != nullptr ? static_cast<double>(p[c]) : 0.0;
                if (v > best) {
                    best = v;
                    arg  = c;
                }
                sum += v;
            }
            out[ex] = best < 1.0 - sum ? static_cast<T>(k) : static_cast<T>(arg);
        }
    }

    void predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const override
    {
        check(data, false);
        const uint32_t num_ex = data->num_ex;
        if (num_ex > 0)
            std::memset(out, 0, sizeof(double) * num_ex);
        set_threads(n_threads);
        OMP::parallel_for(int64_t(0), int64_t(num_ex),
                          [&](int64_t e) { predict<double>(data, static_cast<uint32_t>(e), out); });
    }

    // num_classes - 1 values per example (one for a binary tree); the last
    // class is implied.
    void predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const override
    {
        check(data, true);
        const TreeModel& m      = *model_;
        const uint64_t   k      = uint64_t(m.num_classes) - 1;
        const uint64_t   num_ex = data->num_ex;
        if (num_ex > 0)
            std::memset(out, 0, sizeof(double) * num_ex * k);
        set_threads(n_threads);
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t e) {
            const TreeModel::node_t* leaf = walk(m, row_of(data, static_cast<uint32_t>(e)));
            if (k == 1) {
                out[e] += leaf->leaf_label;
            } else if (leaf->leaf_proba != nullptr) {
                double* o = out + static_cast<uint64_t>(e) * k;
                for (uint64_t c = 0; c < k; c++)
                    o[c] += leaf->leaf_proba[c];
            }
        });
    }

    std::shared_ptr<TreeModel> get_model() const { return model_; }

private:
    static void set_threads(uint32_t n_threads)
    {
        if (n_threads == 0) {
            n_threads = std::thread::hardware_concurrency();
            if (n_threads == 0)
                n_threads = 1;
        }
        omp_set_num_threads(static_cast<int>(n_threads));
    }

    void check(const glm::DenseDataset* data, bool proba) const
    {
        if (!model_ || model_->num_nodes == 0 || model_->nodes.size() < model_->num_nodes)
            throw std::runtime_error("The tree model is empty: it has not been built or loaded.");
        if (proba && model_->task != dravik::classification)
            throw std::runtime_error("Class probabilities are only available for classification trees.");
        if (model_->task == dravik::classification && model_->num_classes < 2)
            throw std::runtime_error("A classification tree needs at least 2 classes.");
        if (int64_t(data->num_ft) <= int64_t(model_->max_feature))
            throw std::runtime_error("The data has fewer features than the tree model uses.");
    }

    std::shared_ptr<TreeModel> model_;
};

} // namespace tree
