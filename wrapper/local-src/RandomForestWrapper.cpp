// Random-forest methods: rfc_fit, rfc_predict, rfc_optimize_trees, rfc_import,
// rfc_export, and the forest cache's rfc_cache and rfc_delete. A forest travels between them as
// bytes in the model-byte capsule; a compressed forest may also sit in the
// forest cache, whose id the Python side passes beside the capsule.
#include "Common.h"

#include <cstring>
#include <string>

#include "ModelCache.h"
#include "ModelExchange.h"
#include "RandomForestBuilder.h"
#include "RandomForestModel.h"

// Process-wide store of compressed forests, keyed by the 64-bit id that remember returns. The
// cache, delete, predict, optimize and export paths all look forests up here.
ModelCache<dravik::RandomForestModel> forestManager;

// Takes the model by value and returns the id that forestManager assigns to it.
uint64_t remember_forest(dravik::RandomForestModel model) { return forestManager.remember(model); }

namespace {

// Dense arrays only: a non-empty indices or offsets array means sparse data.
bool check_dense(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                 PyArrayObject* py_labs)
{
    // rfc_fit passes its labels array to this check, while rfc_predict passes nullptr for labs.
    return check_dense_only(m, py_indptr, py_indices, py_data, py_labs,
                            "Random forests take dense data only: indptr and indices must be empty.");
}

void type_error(PyObject* m, const char* msg) { PyErr_SetString(dravik_type_error_type(m), msg); }

// Returns an uninitialised float64 array of n values. If allocation fails, it returns nullptr with
// numpy's error pending.
PyObject* new_double_array(uint64_t n)
{
    npy_intp dims[1] = { static_cast<npy_intp>(n) };
    return PyArray_SimpleNew(1, dims, NPY_DOUBLE);
}

double* double_data(PyObject* arr) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))); }

} // namespace

// Builds the forest, fills a new float64 array with one importance per feature, optionally
// compresses and caches the model, and serialises it into the capsule. Returns 0 with importances
// owning a new reference, or 1 with a Python error set. params is a local copy, and the builder is
// given its address.
wrapperError_t __rfc_fit(dravik::RandomForestParams params, PyObject* m, dravik::DenseDataset data,
                         const float* sample_weight, PyObject*& importances, bool compress, uint64_t& cache_id,
                         PyObject* capsule)
{
    DRAVIK_TRY
    dravik::RandomForestBuilder builder(data, &params);
    builder.init();
    builder.build(sample_weight, nullptr, nullptr);
    const uint32_t num_ft = data.data_->num_ft;
    PyObject*      arr    = new_double_array(num_ft);
    // Returning here happens before any model is written, so the capsule and the cache are left
    // untouched.
    if (arr == nullptr)
        return 1;
    // If any later step throws, the inner catch releases arr and then rethrows, so the outer
    // DRAVIK_CATCH still handles the exception.
    try {
        builder.get_feature_importances(double_data(arr), num_ft);
        dravik::RandomForestModel model = builder.get_model();
        if (compress) {
            // Compression uses the training data and runs before get, so the cached forest and the
            // serialised bytes are both in compressed form. When compress is false, cache_id keeps
            // the 0 its caller set.
            model.compress(data);
            cache_id = remember_forest(model);
        }
        std::vector<uint8_t>* bytes = model_bytes_for_write(m, capsule);
        if (bytes == nullptr) {
            // The catch below covers only thrown exceptions, so arr must be released by hand on
            // this plain return.
            Py_DECREF(arr);
            return 1;
        }
        model.get(*bytes);
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    importances = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

// Parses fifteen integers, two strings, six arrays and a capsule. It validates them, builds
// RandomForestParams and a dense dataset, and returns (feature importances, cache id), with the
// model bytes written into the capsule.
PyObject* rfc_fit(PyObject* m, PyObject* args)
{
    const char *   task = nullptr, *criterion = nullptr;
    long long      n_trees, max_depth, min_samples_leaf, max_features, bootstrap, n_threads, random_state, spare,
        use_histograms, hist_nbins, use_gpu, compress, num_ex, num_ft, num_classes;
    PyArrayObject *py_gpu_ids = nullptr, *py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr,
                  *py_labs = nullptr, *py_sample_weight = nullptr;
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "sLsLLLLLLLLLLO!LLLLO!O!O!O!O!O", &task, &n_trees, &criterion, &max_depth,
                          &min_samples_leaf, &max_features, &bootstrap, &n_threads, &random_state, &spare,
                          &use_histograms, &hist_nbins, &use_gpu, &PyArray_Type, &py_gpu_ids, &compress, &num_ex,
                          &num_ft, &num_classes, &PyArray_Type, &py_indptr, &PyArray_Type, &py_indices, &PyArray_Type,
                          &py_data, &PyArray_Type, &py_labs, &PyArray_Type, &py_sample_weight, &capsule))
        return nullptr;

    // gpu_ids must be uint32 even when it is empty or GPU use is off, because the fuller array
    // check below runs only when the ids are actually used.
    if (PyArray_TYPE(py_gpu_ids) != NPY_UINT) {
        type_error(m, "The elements gpu_ids have the wrong type. Expected type: uint32.");
        return nullptr;
    }
    // random_state, bootstrap, use_histograms, use_gpu and compress are not range-checked. The
    // flags are read as nonzero, and the seed keeps only its low 32 bits.
    if (!check_u32(m, n_trees, "n_trees") || !check_u32(m, max_depth, "max_depth")
        || !check_u32(m, min_samples_leaf, "min_samples_leaf") || !check_u32(m, max_features, "max_features")
        || !check_u32(m, hist_nbins, "hist_nbins") || !check_u32(m, spare, "the spare value")
        || !check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft")
        || !check_u32(m, num_classes, "num_classes") || !check_thread_count(m, n_threads))
        return nullptr;
    // When histograms are on, at least one bin is required. hist_nbins = 0 is accepted only when
    // use_histograms is 0.
    if (use_histograms != 0 && hist_nbins < 1) {
        type_error(m, "hist_nbins must be at least 1 when histograms are used.");
        return nullptr;
    }
    if (!check_dense(m, py_indptr, py_indices, py_data, py_labs))
        return nullptr;

    dravik::RandomForestParams params;
    // Any task string other than "regression" means classification, and any criterion other than
    // "mse" means gini.
    params.task             = std::strcmp(task, "regression") == 0 ? dravik::regression : dravik::classification;
    params.n_trees          = static_cast<uint32_t>(n_trees);
    params.split_criterion  = std::strcmp(criterion, "mse") == 0 ? dravik::mse : dravik::gini;
    params.max_depth        = static_cast<uint32_t>(max_depth);
    params.min_samples_leaf = static_cast<uint32_t>(min_samples_leaf);
    params.max_features     = static_cast<uint32_t>(max_features);
    params.bootstrap        = bootstrap != 0;
    params.n_threads        = static_cast<uint32_t>(omp_threads_for(n_threads));
    params.random_state     = static_cast<uint32_t>(random_state); // any integer seed: its low 32 bits
    params.spare_count      = static_cast<uint32_t>(spare);
    params.use_histograms   = use_histograms != 0;
    params.hist_nbins       = static_cast<uint32_t>(hist_nbins);
    params.use_gpu          = use_gpu != 0;
    // Regression forces num_classes to 2, whatever the caller passed.
    params.num_classes      = params.task == dravik::regression ? 2u : static_cast<uint32_t>(num_classes);
    params.spare_flag       = false;
    // Ids are copied only for a GPU fit with a non-empty array. Otherwise params.gpu_ids is left
    // as constructed.
    if (params.use_gpu && array_size(py_gpu_ids) > 0) {
        if (check_array(m, py_gpu_ids, NPY_UINT, "gpu_ids", "uint32"))
            return nullptr;
        const uint32_t* ids = static_cast<const uint32_t*>(PyArray_DATA(py_gpu_ids));
        params.gpu_ids.assign(ids, ids + array_size(py_gpu_ids));
    }

    if (check_numpy_sample_weight(m, py_sample_weight, static_cast<uint64_t>(num_ex)))
        return nullptr;
    // An empty sample_weight array means unweighted and is passed on as nullptr.
    const float* sample_weight
        = array_size(py_sample_weight) > 0 ? static_cast<const float*>(PyArray_DATA(py_sample_weight)) : nullptr;
    // labs is checked against num_ex before any dataset is built over it.
    if (check_array_size(m, py_labs, static_cast<uint64_t>(num_ex), "labs"))
        return nullptr;
    // Check the capsule before the work, not after.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return nullptr;

    dravik::DenseDataset data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, py_labs,
                               data))
        return nullptr;
    // This label check runs only for two-class classification, and a false result stops the fit
    // before any training starts.
    if (params.task == dravik::classification && params.num_classes == 2
        && !warn_two_class_labels("rfc_fit", static_cast<const float*>(PyArray_DATA(py_labs)),
                                  static_cast<uint64_t>(num_ex)))
        return nullptr;

    PyObject* importances = nullptr;
    // cache_id stays 0 unless compress is set, so the caller gets 0 when no forest was cached.
    uint64_t  cache_id    = 0;
    if (__rfc_fit(params, m, data, sample_weight, importances, compress != 0, cache_id, capsule))
        return nullptr;
    // "K" returns the id as an unsigned Python int. The tuple holds its own reference to
    // importances, so the local one is dropped.
    PyObject* result = Py_BuildValue("OK", importances, static_cast<unsigned long long>(cache_id));
    Py_DECREF(importances);
    return result;
}

// Takes the forest from the cache by cache_id or restores it from the capsule bytes, then predicts
// into a new float64 array. cache_id is passed by reference to cached_or_restored, and rfc_predict
// returns whatever value it holds afterward.
wrapperError_t __rfc_predict(PyObject* m, dravik::DenseDataset data, PyObject*& out, uint32_t n_threads, bool proba,
                             long long num_classes, uint64_t& cache_id, PyObject* capsule)
{
    dravik::RandomForestModel model;
    if (cached_or_restored(m, forestManager, cache_id, capsule, model))
        return 1;
    DRAVIK_TRY
    const uint64_t num_ex = data.data_->num_ex;
    uint64_t       len    = num_ex;
    if (proba) {
        if (model.get_task_type() != dravik::classification)
            throw std::runtime_error("Class probabilities are only available for classification forests.");
        const uint32_t k = model.get_num_classes();
        // The forest writes k - 1 values per example: the caller's count
        // sizes nothing.
        if (static_cast<unsigned long long>(num_classes) != k) {
            // A mismatch returns 1 directly. No array exists yet, so nothing needs releasing.
            type_error(m, ("num_classes does not match the model, which has " + std::to_string(k) + " classes.").c_str());
            return 1;
        }
        // Without proba there is one value per example. With proba, 1000 examples on a 3-class
        // forest give 1000 × (3 − 1) = 2000 values.
        len = num_ex * (uint64_t(k) - 1);
    }
    PyObject* arr = new_double_array(len);
    if (arr == nullptr)
        return 1;
    // If prediction throws, arr is released and the exception is passed on to DRAVIK_CATCH.
    try {
        dravik::RandomForestPredictor predictor(model);
        if (proba)
            predictor.predict_proba(data, double_data(arr), n_threads);
        else
            predictor.predict(data, double_data(arr), n_threads);
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    out = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

// Parses the data, the flags and a cache id, predicts through __rfc_predict, and returns
// (predictions, cache id after the call).
PyObject* rfc_predict(PyObject* m, PyObject* args)
{
    long long          num_ex, num_ft, n_threads, proba, num_classes;
    unsigned long long cache_id = 0;
    PyArrayObject *    py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr;
    PyObject*          capsule   = nullptr;
    if (!PyArg_ParseTuple(args, "LLLO!O!O!LLKO", &num_ex, &num_ft, &n_threads, &PyArray_Type, &py_indptr,
                          &PyArray_Type, &py_indices, &PyArray_Type, &py_data, &proba, &num_classes, &cache_id,
                          &capsule))
        return nullptr;
    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft") || !check_thread_count(m, n_threads))
        return nullptr;
    // Only 0 and 1 are accepted, so the proba == 1 test below is the same as a nonzero test.
    if (proba != 0 && proba != 1) {
        type_error(m, "proba must be 0 or 1.");
        return nullptr;
    }
    // Prediction takes no labels, so nullptr is passed for labs.
    if (!check_dense(m, py_indptr, py_indices, py_data, nullptr))
        return nullptr;
    dravik::DenseDataset data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, nullptr,
                               data))
        return nullptr;
    PyObject* out = nullptr;
    // A copy is handed down, so the id the caller sent is still at hand for the failure report
    // below.
    uint64_t  id  = cache_id;
    if (__rfc_predict(m, data, out, static_cast<uint32_t>(omp_threads_for(n_threads)), proba == 1, num_classes, id,
                      capsule)) {
        // On failure, name_capsule_model receives the id the caller passed in, not the one left
        // after the attempt.
        name_capsule_model(m, capsule, cache_id, model_kind_t::random_forest, "rfc_predict");
        return nullptr;
    }
    PyObject* result = Py_BuildValue("OK", out, static_cast<unsigned long long>(id));
    Py_DECREF(out);
    return result;
}

wrapperError_t __rfc_optimize_trees(PyObject* m, dravik::DenseDataset data, uint64_t& cache_id, PyObject* capsule,
                                    const char* tree_format)
{
    // The incoming id is saved before optimize_cached can change it, so the failure report names
    // the id the caller sent. Success returns 0.
    const uint64_t id = cache_id;
    if (optimize_cached(m, forestManager, data, cache_id, capsule, tree_format))
        return name_capsule_model(m, capsule, id, model_kind_t::random_forest, "rfc_optimize_trees");
    return 0;
}

PyObject* rfc_optimize_trees(PyObject* m, PyObject* args)
{
    // optimize_method parses the arguments and hands the dataset, id, capsule and tree format to
    // __rfc_optimize_trees.
    return optimize_method(m, args, __rfc_optimize_trees);
}

PyObject* rfc_cache(PyObject* m, PyObject* args)
{
    PyObject* id = cache_method(m, args, forestManager);
    // When caching fails and exactly one argument was given, that argument is reported as the
    // capsule, with id 0.
    if (id == nullptr && PyTuple_Size(args) == 1)
        name_capsule_model(m, PyTuple_GET_ITEM(args, 0), 0, model_kind_t::random_forest, "rfc_cache");
    return id;
}

PyObject* rfc_delete(PyObject* m, PyObject* args) { return delete_method(m, args, forestManager); }

// Imports a forest from a file. classes becomes a label array for classification, or a new
// reference to None otherwise. The capsule's bytes are replaced only after every earlier step has
// succeeded.
wrapperError_t __rfc_import(PyObject* m, const std::string& path, const std::string& type, dravik::task_t task,
                            PyObject*& classes, uint32_t& num_classes, PyObject* capsule)
{
    // The capsule is checked before the work; it changes only when the import succeeded.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return 1;
    // The bytes are built in a local vector, so a failing import leaves the capsule's previous
    // contents unchanged.
    std::vector<uint8_t> bytes;
    std::vector<float>   labels;
    DRAVIK_TRY
    dravik::RandomForestModel model;
    model.import_model(path, type, task);
    num_classes = model.get_num_classes();
    // Class labels are read only from classification models; for any other model, labels stays
    // empty.
    if (model.get_task_type() == dravik::classification)
        labels = model.get_class_labels();
    model.get(bytes);
    DRAVIK_CATCH(m, 1)
    if (task == dravik::classification) {
        classes = class_labels_array(m, labels, num_classes);
        if (classes == nullptr)
            return 1;
    } else {
        classes = Py_None;
        Py_INCREF(classes);
    }
    // swap moves the new bytes in without copying them.
    model_bytes_for_write(m, capsule)->swap(bytes);
    return 0;
}

PyObject* rfc_import(PyObject* m, PyObject* args)
{
    const char* path    = nullptr;
    const char* type    = nullptr;
    const char* task    = nullptr;
    PyObject*   capsule = nullptr;
    // The "z" codes let path and type be None, which arrive as nullptr for check_file_args to
    // judge.
    if (!PyArg_ParseTuple(args, "zzsO", &path, &type, &task, &capsule))
        return nullptr;
    if (!check_file_args(m, path, type, "model file"))
        return nullptr;
    // Any task string other than "classification" imports as regression.
    const dravik::task_t t = std::strcmp(task, "classification") == 0 ? dravik::classification : dravik::regression;
    PyObject*            classes     = nullptr;
    uint32_t             num_classes = 0;
    if (__rfc_import(m, path, type, t, classes, num_classes, capsule))
        return nullptr;
    // "I" gives the class count as an unsigned Python int. The tuple holds a reference to classes,
    // so the local one is dropped.
    PyObject* result = Py_BuildValue("OI", classes, static_cast<unsigned int>(num_classes));
    Py_DECREF(classes);
    return result;
}

wrapperError_t __rfc_export(PyObject* m, const std::string& path, const std::string& format, uint64_t& cache_id,
                            const std::vector<double>& class_labels, const std::string& version, PyObject* capsule)
{
    // export_cached finds the forest in the cache or the capsule. On failure, the error is named
    // with cache_id as export_cached left it.
    if (export_cached(m, forestManager, path, format, cache_id, class_labels, version, capsule))
        return name_capsule_model(m, capsule, cache_id, model_kind_t::random_forest, "rfc_export");
    return 0;
}

// export_method parses the arguments and calls __rfc_export with them.
PyObject* rfc_export(PyObject* m, PyObject* args) { return export_method(m, args, __rfc_export); }
