// Front classes of the exported interface for a random forest: the model
// (serialisable, compressible) and its predictor. Like every front class they
// hold only shared pointers; copies share them and exclude one another
// through the shared mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DenseDatasetInt.h"
#include "ForestModel.h"
#include "TreeParams.h"

namespace tree {
class ModelImport;
}

namespace dravik {

class RandomForestModel {
public:
    // An empty forest, to be filled by put.
    RandomForestModel();
    // Shares the given forest (empty until a builder has built it).
    explicit RandomForestModel(std::shared_ptr<tree::ForestModel> model);

    // Replaces the vector's contents with the forest's bytes.
    void get(std::vector<uint8_t>& bytes);
    // Restores the forest from all of the bytes; refuses inconsistent bytes
    // and leaves the forest unchanged then.
    void put(const std::vector<uint8_t>& bytes);
    // Replaces the plain trees by their compressed form, profiled on the
    // rows of data; a compressed forest stays as it is.
    void compress(DenseDataset data);
    bool compressed_tree();

    uint32_t get_num_classes();
    task_t   get_task_type();

    // Class labels of the model file the forest was imported from (only for
    // imported forests); valid when the file declared its classes.
    bool               get_class_labels_valid();
    std::vector<float> get_class_labels();

    // Reads a model file (type: "pmml", "onnx", ...) into a new forest of the
    // requested task. Files of another task, multi-class classifiers and
    // boosting models are refused. The forest and the import record are
    // replaced only when the whole import succeeds.
    void import_model(const std::string& path, const std::string& type, task_t task);
    // The same from a record already read (with the forest ensemble kind).
    void import_model(std::shared_ptr<tree::ModelImport> record, task_t task);
    // Writes the forest as a PMML document (format "pmml"). Classification
    // needs one class label per class (2). Compressed and multi-class
    // forests are refused.
    void export_model(const std::string& path, const std::string& format, const std::vector<double>& class_labels,
                      const std::string& version);

    bool mbit_tree() { return false; }
    bool check_if_xpau_installed() { return false; }
    void convert_mbit(DenseDataset) { }

    std::shared_ptr<tree::ForestModel> model_;
    // The model file the forest was imported from; empty for a trained or
    // deserialised forest.
    std::shared_ptr<tree::ModelImport> import_;
    std::shared_ptr<std::mutex>        mtx_;
};

class RandomForestPredictor {
public:
    explicit RandomForestPredictor(RandomForestModel model);

    // One value per example: the mean for regression, +1/-1 for two
    // classes, the class index otherwise. 0 threads: every core.
    void predict(DenseDataset data, double* out, uint32_t n_threads) const;
    // Classification only: num_classes - 1 mean class values per example
    // (one for two classes).
    void predict_proba(DenseDataset data, double* out, uint32_t n_threads) const;

    std::shared_ptr<tree::ForestPredictor> predictor_;
    std::shared_ptr<std::mutex>            mtx_;
};

} // namespace dravik
