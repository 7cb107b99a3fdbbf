// dtc_fit and dtc_predict: one decision tree trained on numpy arrays and
// applied to them. The tree travels between the two as bytes in the
// model-byte capsule.
#include "Common.h"

#include <cstring>
#include <string>

#include "DecisionTreeBuilder.h"
#include "DecisionTreeModel.h"

namespace {

// Dense arrays only: a non-empty indices or offsets array means sparse data.
bool check_dense(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                 PyArrayObject* py_labs)
{
    // Labels are optional (dtc_predict passes null); the message is the TypeError raised when
    // indptr or indices hold anything.
    return check_dense_only(m, py_indptr, py_indices, py_data, py_labs,
                            "Decision trees take dense data only: indptr and indices must be empty.");
}

void type_error(PyObject* m, const char* msg) { PyErr_SetString(dravik_type_error_type(m), msg); }

// An uninitialised float64 vector of n elements, filled by the engine; null with the numpy error
// set on failure.
PyObject* new_double_array(uint64_t n)
{
    npy_intp dims[1] = { static_cast<npy_intp>(n) };
    return PyArray_SimpleNew(1, dims, NPY_DOUBLE);
}

} // namespace

// Trains, fills a new importances array and serialises the tree into the capsule. On success
// importances holds a reference the caller owns; on failure it is left untouched and a Python
// error is set.
wrapperError_t _dtc_fit(dravik::DecisionTreeParams params, PyObject* m, dravik::DenseDataset data,
                        const float* sample_weight, PyObject*& importances, PyObject* capsule)
{
    DRAVIK_TRY
    dravik::DecisionTreeBuilder builder(data, &params);
    builder.init();
    builder.build(sample_weight, nullptr, nullptr);
    const uint32_t num_ft = data.data_->num_ft;
    // One importance per feature, written in place by get_feature_importances.
    PyObject*      arr    = new_double_array(num_ft);
    if (arr == nullptr)
        return 1;
    builder.get_feature_importances(static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))),
                                    num_ft);
    dravik::DecisionTreeModel model = builder.get_model();
    // The capsule is reached only after training succeeded, so a build that throws never touches
    // its bytes.
    std::vector<uint8_t>*     bytes = model_bytes_for_write(m, capsule);
    if (bytes == nullptr) {
        Py_DECREF(arr);
        return 1;
    }
    // The inner catch releases the importances array before the exception reaches DRAVIK_CATCH,
    // which would otherwise leave that array with no owner.
    try {
        model.get(*bytes);
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    importances = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

PyObject* dtc_fit(PyObject* m, PyObject* args)
{
    const char *   task = nullptr, *criterion = nullptr;
    long long      max_depth, min_samples_leaf, max_features, random_state, spare, n_threads, use_histograms,
        hist_nbins, use_gpu, gpu_id, num_ex, num_ft, num_classes;
    PyArrayObject *py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr, *py_labs = nullptr,
                  *py_sample_weight = nullptr;
    PyObject* capsule = nullptr;
    // Two strings, thirteen integers, five numpy arrays (indptr, indices, data, labels, sample
    // weights) and the capsule, in that order.
    if (!PyArg_ParseTuple(args, "ssLLLLLLLLLLLLLO!O!O!O!O!O", &task, &criterion, &max_depth, &min_samples_leaf,
                          &max_features, &random_state, &spare, &n_threads, &use_histograms, &hist_nbins, &use_gpu,
                          &gpu_id, &num_ex, &num_ft, &num_classes, &PyArray_Type, &py_indptr, &PyArray_Type,
                          &py_indices, &PyArray_Type, &py_data, &PyArray_Type, &py_labs, &PyArray_Type,
                          &py_sample_weight, &capsule))
        return nullptr;

    // Counts are range-checked before the uint32_t casts below, so a negative max_depth is refused
    // rather than wrapping.
    if (!check_u32(m, max_depth, "max_depth") || !check_u32(m, min_samples_leaf, "min_samples_leaf")
        || !check_u32(m, max_features, "max_features") || !check_u32(m, hist_nbins, "hist_nbins")
        || !check_u32(m, gpu_id, "gpu_id") || !check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft")
        || !check_u32(m, num_classes, "num_classes") || !check_thread_count(m, n_threads))
        return nullptr;
    // hist_nbins of 0 passes only when histograms are off.
    if (use_histograms != 0 && hist_nbins < 1) {
        type_error(m, "hist_nbins must be at least 1 when histograms are used.");
        return nullptr;
    }

    dravik::DecisionTreeParams params;
    // Any task other than "regression" trains a classifier, and any criterion other than "mse"
    // uses gini.
    params.task            = std::strcmp(task, "regression") == 0 ? dravik::regression : dravik::classification;
    params.split_criterion = std::strcmp(criterion, "mse") == 0 ? dravik::mse : dravik::gini;
    params.max_depth       = static_cast<uint32_t>(max_depth);
    params.min_samples_leaf = static_cast<uint32_t>(min_samples_leaf);
    params.max_features     = static_cast<uint32_t>(max_features);
    params.random_state     = static_cast<uint32_t>(random_state); // any integer seed: its low 32 bits
    params.spare_count      = static_cast<uint32_t>(spare);
    params.n_threads        = static_cast<uint32_t>(omp_threads_for(n_threads));
    params.use_histograms   = use_histograms != 0;
    params.hist_nbins       = static_cast<uint32_t>(hist_nbins);
    params.use_gpu          = use_gpu != 0;
    params.gpu_id           = static_cast<uint32_t>(gpu_id);
    // Regression ignores the caller's num_classes and stores 2.
    params.num_classes = params.task == dravik::regression ? 2u : static_cast<uint32_t>(num_classes);
    // The remaining fields are fixed for a single tree: no bootstrap, every column and example
    // sampled, no lambda or max_delta_step.
    params.bootstrap                    = false;
    params.invariants_given             = false;
    params.compute_training_predictions = false;
    params.colsample_bytree             = 1.0f;
    params.subsample                    = 1.0f;
    params.lambda                       = 0.0;
    params.max_delta_step               = 0.0;
    params.spare_fraction               = 1.0f;

    if (check_numpy_sample_weight(m, py_sample_weight, static_cast<uint64_t>(num_ex)))
        return nullptr;
    // An empty weights array means no weights: the builder gets a null pointer.
    const float* sample_weight
        = array_size(py_sample_weight) > 0 ? static_cast<const float*>(PyArray_DATA(py_sample_weight)) : nullptr;
    if (!check_dense(m, py_indptr, py_indices, py_data, py_labs))
        return nullptr;
    if (check_array_size(m, py_labs, static_cast<uint64_t>(num_ex), "labs"))
        return nullptr;
    // Check the capsule before the work, not after.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return nullptr;

    dravik::DenseDataset data;
    // num_ex and num_ft were range-checked above, so these casts keep their values.
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, py_labs,
                               data))
        return nullptr;
    // Only binary classification is checked. warn_two_class_labels returns false only when -W
    // error turned the warning into an exception, which then propagates from here.
    if (params.task == dravik::classification && params.num_classes == 2
        && !warn_two_class_labels("dtc_fit", static_cast<const float*>(PyArray_DATA(py_labs)),
                                  static_cast<uint64_t>(num_ex)))
        return nullptr;

    PyObject* importances = nullptr;
    if (_dtc_fit(params, m, data, sample_weight, importances, capsule))
        return nullptr;
    // Py_BuildValue("O") returns importances itself with one more reference; dropping ours leaves
    // the caller the only one.
    PyObject* result = Py_BuildValue("O", importances);
    Py_DECREF(importances);
    return result;
}

// Restores the tree from the capsule's bytes and predicts into a new float64 array; dtc_predict
// passes failures to name_capsule_model.
wrapperError_t __dtc_predict(PyObject* m, dravik::DenseDataset data, PyObject*& out, uint32_t n_threads, bool proba,
                             long long num_classes, PyObject* capsule)
{
    // This read sits outside DRAVIK_TRY, and anything but a model capsule has already raised
    // TypeError here.
    const std::vector<uint8_t>* bytes = model_bytes_for_read(m, capsule);
    if (bytes == nullptr)
        return 1;
    DRAVIK_TRY
    dravik::DecisionTreeModel model;
    model.put(*bytes);
    const tree::TreeModel& tm     = *model.model_;
    const uint64_t         num_ex = data.data_->num_ex;
    uint64_t               len    = num_ex;
    if (proba) {
        // A regression tree refuses probabilities with the module's Error through DRAVIK_CATCH,
        // while a class-count mismatch below is a TypeError.
        if (tm.task != dravik::classification)
            throw std::runtime_error("Class probabilities are only available for classification trees.");
        // A negative num_classes becomes a huge unsigned value and so never matches.
        if (static_cast<unsigned long long>(num_classes) != tm.num_classes) {
            type_error(m, ("num_classes does not match the model, which has " + std::to_string(tm.num_classes)
                           + " classes.")
                              .c_str());
            return 1;
        }
        // One value per example for every class but one: 10 examples of a 3-class tree give 20
        // doubles, and a binary tree gives 10.
        len = num_ex * (uint64_t(tm.num_classes) - 1);
    }
    PyObject* arr = new_double_array(len);
    if (arr == nullptr)
        return 1;
    double* buf = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    // As in _dtc_fit, a failed prediction releases the array before the exception is rethrown.
    try {
        dravik::DecisionTreePredictor predictor(model);
        if (proba)
            predictor.predict_proba(data, buf, n_threads);
        else
            predictor.predict(data, buf, n_threads);
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    out = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

PyObject* dtc_predict(PyObject* m, PyObject* args)
{
    long long      num_ex, num_ft, n_threads, proba, num_classes;
    PyArrayObject *py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr;
    PyObject*      capsule   = nullptr;
    if (!PyArg_ParseTuple(args, "LLO!O!O!LLLO", &num_ex, &num_ft, &PyArray_Type, &py_indptr, &PyArray_Type,
                          &py_indices, &PyArray_Type, &py_data, &n_threads, &proba, &num_classes, &capsule))
        return nullptr;
    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft") || !check_thread_count(m, n_threads))
        return nullptr;
    // Exactly 0 or 1; 1 selects predict_proba.
    if (proba != 0 && proba != 1) {
        type_error(m, "proba must be 0 or 1.");
        return nullptr;
    }
    // Prediction takes no labels, so null is passed in their place.
    if (!check_dense(m, py_indptr, py_indices, py_data, nullptr))
        return nullptr;
    dravik::DenseDataset data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, nullptr,
                               data))
        return nullptr;
    PyObject* out = nullptr;
    if (__dtc_predict(m, data, out, static_cast<uint32_t>(omp_threads_for(n_threads)), proba == 1, num_classes,
                      capsule)) {
        // Rewrites only the "Inconsistent model data." Error into one naming what the capsule
        // holds; cache_id is 0 because the capsule itself was read.
        name_capsule_model(m, capsule, 0, model_kind_t::decision_tree, "dtc_predict");
        return nullptr;
    }
    PyObject* result = Py_BuildValue("O", out);
    Py_DECREF(out);
    return result;
}
