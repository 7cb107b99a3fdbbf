// Front classes of a gradient-boosting machine: the model (serialisable,
// compressible) and its predictor. Like every front class they hold only
// shared pointers; copies share the engine object and the mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoosterModelInt.h"
#include "DenseDatasetInt.h"

namespace tree {
class ModelImport;
}

namespace dravik {

class BoosterModel {
public:
    BoosterModel();
    // Shares the given booster (empty until a builder has built it).
    explicit BoosterModel(std::shared_ptr<tree::BoosterModel> model);

    // Replaces the vector's contents with the booster's bytes.
    void get(std::vector<uint8_t>& bytes);
    // Restores the booster from all of the bytes; refuses inconsistent bytes.
    void put(const std::vector<uint8_t>& bytes);
    // Compresses the tree learners (rows of data guide the layout); a
    // compressed booster is left as it is.
    void compress(DenseDataset data);
    bool compressed_tree();
    // Trees of the first (plain) tree ensemble; 0 without one.
    uint32_t get_num_trees();
    // Learners per regressor: plain trees + compressed trees + kernel-ridge learners.
    uint32_t get_n_regressors();
    uint32_t get_num_classes();
    task_t   get_task_type();

    // Class labels of the model file the booster was imported from (only for
    // imported boosters); valid when the file declared its classes.
    bool               get_class_labels_valid();
    std::vector<float> get_class_labels();

    // Reads a model file (type: "pmml", "onnx", "xgb_json", "lightgbm",
    // "cb_json") into a new booster; a file without a task gives a
    // regression booster, which predicts margins (or exp(margin) for an
    // exponential link). Random-forest files are refused. The booster and
    // the import record are replaced only when the whole import succeeds.
    void import_model(const std::string& path, const std::string& type);
    // The same from a record already read (with the boosting ensemble kind).
    void import_model(std::shared_ptr<tree::ModelImport> record);
    // Writes the booster as a PMML document (format "pmml"). Classification
    // needs one class label per class. Boosters with kernel-ridge learners,
    // compressed trees or an exponential link are refused.
    void export_model(const std::string& path, const std::string& format, const std::vector<double>& class_labels,
                      const std::string& version);

    bool mbit_tree() const { return false; }
    bool check_if_xpau_installed() const { return false; }
    void convert_mbit(DenseDataset) const { }

    std::shared_ptr<tree::BoosterModel> model_;
    std::shared_ptr<tree::ModelImport>  import_;
    std::shared_ptr<std::mutex>         mtx_;
};

class BoosterPredictor {
public:
    explicit BoosterPredictor(BoosterModel model);

    void predict(DenseDataset data, double* out, uint32_t n_threads) const;
    void predict_proba(DenseDataset data, double* out, uint32_t n_threads) const;
    // Leaf index and value of every tree for every example (see tree::BoosterPredictor::apply).
    void apply(DenseDataset data, uint32_t* leaf_idx, float* leaf_val, uint32_t n_threads) const;

    std::shared_ptr<tree::BoosterPredictor> predictor_;
    std::shared_ptr<std::mutex>             mtx_;
};

} // namespace dravik
