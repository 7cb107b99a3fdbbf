// The plain ensemble of decision trees that forests and boosters hold: the
// trees in insertion order, one predictor per tree, the byte form, and the
// per-row sum of the trees' outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DenseDatasetInt.h"
#include "TreeModel.h"
#include "TreePredictor.h"

namespace tree {

class ModelImport;

class TreeEnsembleModel : public Model {
public:
    // An ensemble to be read from bytes: put() sets the task and class count.
    TreeEnsembleModel() = default;
    TreeEnsembleModel(dravik::task_t task, uint32_t num_classes);
    ~TreeEnsembleModel() override;

    // Byte form: u32 task, u32 num_classes, u64 tree count n, n u64 record
    // lengths, then the n tree records.
    void get(Getter& getter) override;
    // Reads exactly len bytes and appends the trees. Every count is checked
    // against the bytes that remain before anything is allocated; a header
    // that no ensemble can have (unknown task, fewer than 2 classes, a
    // regression ensemble of other than 2) and a tree whose task or class
    // count differ from the header fail with "Inconsistent model data.".
    void put(Setter& setter, uint64_t len) override;

    // Appends a tree (of the ensemble's task and class count) and a
    // predictor over it.
    void insert_tree(std::shared_ptr<TreeModel> tree);

    // Fills the ensemble from imported node arrays (defined with the model
    // readers): the trees part * per .. part * per + per - 1, per = count / n_parts.
    void import(const std::shared_ptr<ModelImport>& model, uint32_t n_parts, uint32_t part);

    // Adds the outputs of all trees for every row of data into out, which is
    // not cleared: a row's leaves one by one in tree order, except in batches
    // of 513 to 2048 rows on two or more threads, summed by shares of the
    // trees (the same sums onto zeros where no partial sum rounds). proba with num_classes >= 3: num_classes - 1 values per
    // row (row-major, the last class implied) from the leaves' class
    // values; otherwise one value per row, the leaves' values. Sets the
    // calling thread's OpenMP thread count to n_threads (0: all cores).
    // Throws when the data has fewer features than the trees use, or when
    // proba is asked of regression trees.
    void aggregate_impl(const glm::DenseDataset* data, double* out, bool proba, uint32_t n_threads) const;

    uint32_t get_num_trees() const { return static_cast<uint32_t>(trees.size()); }
    // Largest feature index a split uses, -1 when there is none.
    int32_t get_max_feature() const;

    dravik::task_t task        = dravik::classification;
    uint32_t       num_classes = 0;
    // Declared before the predictors, which are therefore released first.
    std::vector<std::shared_ptr<TreeModel>>     trees;
    std::vector<std::shared_ptr<TreePredictor>> tree_predictors;
};

} // namespace tree
