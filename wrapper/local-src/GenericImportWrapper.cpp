// generic_import: reads a tree-ensemble model file of any supported format,
// lets the file decide between forest and booster and between classification
// and regression, and writes the model it built into the model-byte capsule.
// Also the argument and result helpers of the other import and export methods.
#include "ModelExchange.h"

#include <cstring>
#include <limits>
#include <string>

#include "BoosterModel.h"
#include "ModelImport.h"
#include "RandomForestModel.h"

// path and type come from "z" formats, so None arrives as null and is refused here with TypeError;
// `what` completes the message, as in "The output file path must be a string, not None.".
bool check_file_args(PyObject* m, const char* path, const char* type, const char* what)
{
    if (path == nullptr) {
        PyErr_SetString(dravik_type_error_type(m), (std::string("The ") + what + " path must be a string, not None.").c_str());
        return false;
    }
    if (type == nullptr) {
        PyErr_SetString(dravik_type_error_type(m), "The file type must be a string, not None.");
        return false;
    }
    return true;
}

// Copies a float64 vector into out after checking dtype, one dimension and native byte order;
// contiguity and alignment are not required.
bool class_labels_from_array(PyObject* m, PyArrayObject* a, std::vector<double>& out)
{
    if (PyArray_TYPE(a) != NPY_DOUBLE) {
        PyErr_SetString(dravik_type_error_type(m),
                        "The elements of class_labels have the wrong type. Expected type: float64.");
        return false;
    }
    if (PyArray_NDIM(a) != 1) {
        PyErr_SetString(dravik_type_error_type(m), "The class_labels array must be one-dimensional.");
        return false;
    }
    if (!PyArray_ISNOTSWAPPED(a)) {
        PyErr_SetString(dravik_type_error_type(m), "The array class_labels must be in native byte order.");
        return false;
    }
    // Read by stride (a slice will do); memcpy copes with any alignment.
    const npy_intp  n      = PyArray_DIM(a, 0);
    // Element i sits at base + i * stride, so a slice with step 2 (stride 16) or a reversed view
    // (negative stride) is read correctly; n of 0 leaves out empty.
    const npy_intp  stride = PyArray_STRIDE(a, 0);
    const char*     base   = static_cast<const char*>(PyArray_DATA(a));
    out.resize(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; i++)
        std::memcpy(&out[static_cast<size_t>(i)], base + i * stride, sizeof(double));
    return true;
}

// Returns the first n labels as float32; extra labels are ignored, and fewer than n raise the
// module's Error. Three labels for a 2-class model give 2.
PyObject* class_labels_array(PyObject* m, const std::vector<float>& labels, uint32_t n)
{
    if (labels.size() < n) {
        PyErr_SetString(dravik_error_type(m), "The model file declares fewer class labels than classes.");
        return nullptr;
    }
    npy_intp  dims[1] = { static_cast<npy_intp>(n) };
    PyObject* arr     = PyArray_SimpleNew(1, dims, NPY_FLOAT);
    if (arr == nullptr)
        return nullptr;
    if (n > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), labels.data(), sizeof(float) * n);
    return arr;
}

// What __generic_import hands back, built into Python objects afterwards.
struct generic_result_t {
    dravik::task_t           task       = dravik::regression;
    bool                     forest     = false;
    // Stays 2 unless the imported model reports another count.
    uint32_t                 num_classes = 2;
    std::vector<float>       class_labels;
    std::vector<uint32_t>    used_features;
    // Nine string lists in a fixed order: name, data type and op type of the features (0-2), of
    // the target (3-5) and of the outputs (6-8), as filled in __generic_import and read back in
    // generic_import.
    std::vector<std::string> lists[9];
};

namespace {

// Split features from input-column indices to positions in the list of
// used columns.
void renumber_features(tree::ModelImport& record, const std::string& path)
{
    // used[i] is the input column of the i-th used feature.
    const std::vector<uint32_t>& used = record.used_features();
    if (used.empty())
        throw std::runtime_error("Feature renumbering needs the list of used features, which only PMML files give ("
                                 + path + ").");
    // The largest uint32_t marks columns that are not in the list.
    const uint32_t        none = std::numeric_limits<uint32_t>::max();
    uint64_t              m    = 0;
    // The table covers the largest column plus one: used = {4, 1, 7} gives m = 8 and table[4] = 0,
    // table[1] = 1, table[7] = 2, so a split on column 7 becomes feature 2.
    for (uint32_t u : used)
        m = std::max<uint64_t>(m, uint64_t(u) + 1);
    std::vector<uint32_t> table(m, none);
    for (size_t i = 0; i < used.size(); i++) {
        // A column listed twice cannot map to one position and throws.
        if (table[used[i]] != none)
            throw std::runtime_error("internal error in feature (re)mapping for " + path);
        table[used[i]] = static_cast<uint32_t>(i);
    }
    auto&       features = record.tree_node_feature();
    const auto& is_leaf  = record.tree_node_is_leaf();
    for (size_t t = 0; t < is_leaf.size(); t++) {
        for (size_t n = 0; n < is_leaf[t].size(); n++) {
            // Leaves carry no split feature and are skipped.
            if (is_leaf[t][n])
                continue;
            const uint32_t f = features.at(t).at(n);
            // A split on a column absent from the list, or beyond the table, cannot be renumbered
            // and throws.
            if (f >= m || table[f] == none)
                throw std::runtime_error("internal error in feature (re)mapping for " + path);
            features[t][n] = table[f];
        }
    }
}

PyObject* string_list(const std::vector<std::string>& v)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (list == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++) {
        // Names from the file: bytes that are not UTF-8 become replacement characters.
        PyObject* s = PyUnicode_DecodeUTF8(v[i].data(), static_cast<Py_ssize_t>(v[i].size()), "replace");
        // Decoding with "replace" does not fail on bad bytes, so null here means allocation
        // failed; the half-built list is dropped.
        if (s == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

} // namespace

// Stores a new list of the strings under key; the dictionary keeps the only reference.
int add_to_dict(PyObject* dict, const char* key, const std::vector<std::string>& v)
{
    PyObject* list = string_list(v);
    if (list == nullptr)
        return 1;
    // PyDict_SetItemString takes its own reference, so ours is dropped either way; the result is 1
    // on failure and 0 on success.
    const int rc = PyDict_SetItemString(dict, key, list);
    Py_DECREF(list);
    return rc != 0;
}

// Fills out and replaces the capsule's bytes with the imported model; returns 1 with a Python
// error set on failure.
wrapperError_t __generic_import(PyObject* m, const std::string& path, const std::string& type, bool renumber,
                                generic_result_t& out, PyObject* capsule)
{
    // The capsule is checked before the work, not after.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return 1;
    DRAVIK_TRY
    auto record = std::make_shared<tree::ModelImport>(path, type, dravik::ensemble_t::boosting);
    // An ONNX forest's leaves are scaled for averaging only when it is read as a forest.
    if (type.compare(0, 4, "onnx") == 0 && record->ensemble_type_valid() && record->ensemble_type() == 1)
        record = std::make_shared<tree::ModelImport>(path, type, dravik::ensemble_t::forest);
    // Renumbering rewrites only the record's split features, before the model is built from the
    // record.
    if (renumber)
        renumber_features(*record, path);

    out.used_features = record->used_features();
    out.lists[0]      = record->feature_names();
    out.lists[1]      = record->feature_data_types();
    out.lists[2]      = record->feature_op_types();
    out.lists[3]      = record->target_names();
    out.lists[4]      = record->target_data_types();
    out.lists[5]      = record->target_op_types();
    out.lists[6]      = record->output_names();
    out.lists[7]      = record->output_data_types();
    out.lists[8]      = record->output_op_types();
    // Any nonzero ensemble type is handled as a forest.
    out.forest        = record->ensemble_type() != 0;

    std::vector<uint8_t> bytes;
    if (out.forest) {
        dravik::RandomForestModel model;
        // For a forest the record's task picks the model: nonzero means regression. The booster's
        // import takes no task argument.
        model.import_model(record, record->task() != 0 ? dravik::regression : dravik::classification);
        out.task        = model.get_task_type();
        out.num_classes = model.get_num_classes();
        model.get(bytes);
    } else {
        dravik::BoosterModel model;
        model.import_model(record);
        out.task        = model.get_task_type();
        out.num_classes = model.get_num_classes();
        model.get(bytes);
    }
    // Labels are kept only for classification; for regression generic_import returns None in their
    // place.
    if (out.task == dravik::classification)
        out.class_labels = record->class_labels();
    // The model was serialised into a local vector and is swapped in only here, so a failed import
    // leaves the capsule's earlier bytes in place; the old bytes end up in `bytes` and are freed
    // on return.
    std::vector<uint8_t>* dst = model_bytes_for_write(m, capsule);
    if (dst == nullptr)
        return 1;
    dst->swap(bytes);
    return 0;
    DRAVIK_CATCH(m, 1)
}

PyObject* generic_import(PyObject* m, PyObject* args)
{
    const char* path     = nullptr;
    const char* type     = nullptr;
    long long   renumber = 0;
    PyObject*   capsule  = nullptr;
    // path and type may be None and are refused next; any nonzero renumber turns renumbering on.
    if (!PyArg_ParseTuple(args, "zzLO", &path, &type, &renumber, &capsule))
        return nullptr;
    if (!check_file_args(m, path, type, "model file"))
        return nullptr;

    generic_result_t r;
    if (__generic_import(m, path, type, renumber != 0, r, capsule))
        return nullptr;

    PyObject* classes = nullptr;
    if (r.task == dravik::classification) {
        classes = class_labels_array(m, r.class_labels, r.num_classes);
        if (classes == nullptr)
            return nullptr;
    } else {
        classes = Py_None;
        Py_INCREF(classes);
    }
    npy_intp  dims[1] = { static_cast<npy_intp>(r.used_features.size()) };
    // A uint32 array of the used column indices, which may be empty; memcpy is skipped then.
    PyObject* used    = PyArray_SimpleNew(1, dims, NPY_UINT32);
    if (used == nullptr) {
        Py_DECREF(classes);
        return nullptr;
    }
    if (!r.used_features.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(used)), r.used_features.data(),
                    sizeof(uint32_t) * r.used_features.size());

    PyObject* description = PyDict_New();
    PyObject* features    = PyDict_New();
    PyObject* target      = PyDict_New();
    PyObject* output      = PyDict_New();
    // failed short-circuits: after the first failure no further dictionary work runs and the
    // Python error stays set.
    bool      failed      = description == nullptr || features == nullptr || target == nullptr || output == nullptr;
    failed = failed || add_to_dict(features, "name", r.lists[0]) || add_to_dict(features, "data_type", r.lists[1])
        || add_to_dict(features, "op_types", r.lists[2]);
    failed = failed || add_to_dict(target, "name", r.lists[3]) || add_to_dict(target, "data_type", r.lists[4])
        || add_to_dict(target, "op_type", r.lists[5]);
    failed = failed || add_to_dict(output, "name", r.lists[6]) || add_to_dict(output, "data_type", r.lists[7])
        || add_to_dict(output, "op_type", r.lists[8]);
    failed = failed || PyDict_SetItemString(description, "features", features) != 0
        || PyDict_SetItemString(description, "target_field", target) != 0
        || PyDict_SetItemString(description, "output_field", output) != 0;
    // Once stored, description holds its own references to the three inner dictionaries, so ours
    // are dropped; Py_XDECREF copes with a failed PyDict_New.
    Py_XDECREF(features);
    Py_XDECREF(target);
    Py_XDECREF(output);
    PyObject* result = nullptr;
    // The tuple holds task, ensemble kind, class labels or None, class count, used features and
    // description. "O" adds references, so the locals are released below on success and failure
    // alike.
    if (!failed)
        result = Py_BuildValue("ssOIOO", r.task == dravik::classification ? "classification" : "regression",
                               r.forest ? "forest" : "boosting", classes, static_cast<unsigned int>(r.num_classes),
                               used, description);
    Py_DECREF(classes);
    Py_DECREF(used);
    Py_XDECREF(description);
    return result;
}

// Parses the export methods' shared arguments, "zzKO!zO": path, format, cache id, float64 class
// labels array, optional version and capsule. It hands them to export_fn, with a None version
// passed as an empty string.
PyObject* export_method(PyObject* m, PyObject* args, export_fn_t export_fn)
{
    const char*        path      = nullptr;
    const char*        format    = nullptr;
    const char*        version   = nullptr;
    unsigned long long cache_id  = 0;
    PyArrayObject*     py_labels = nullptr;
    PyObject*          capsule   = nullptr;
    if (!PyArg_ParseTuple(args, "zzKO!zO", &path, &format, &cache_id, &PyArray_Type, &py_labels, &version, &capsule))
        return nullptr;
    if (!check_file_args(m, path, format, "output file"))
        return nullptr;
    std::vector<double> labels;
    if (!class_labels_from_array(m, py_labels, labels))
        return nullptr;
    uint64_t id = cache_id;
    // A nonzero return from export_fn means its error is already set; success returns None.
    if (export_fn(m, path, format, id, labels, version != nullptr ? version : "", capsule))
        return nullptr;
    Py_RETURN_NONE;
}

// Parses num_ex, num_ft, the float32 data array, cache id, capsule and an optional tree format,
// then builds a dense dataset without labels for optimize_fn.
PyObject* optimize_method(PyObject* m, PyObject* args, optimize_fn_t optimize_fn)
{
    long long          num_ex, num_ft;
    unsigned long long cache_id    = 0;
    PyArrayObject*     py_data     = nullptr;
    PyObject*          capsule     = nullptr;
    const char*        tree_format = nullptr;
    if (!PyArg_ParseTuple(args, "LLO!KOz", &num_ex, &num_ft, &PyArray_Type, &py_data, &cache_id, &capsule,
                          &tree_format))
        return nullptr;
    // Only the dtype is checked here, before the dataset is built.
    if (PyArray_TYPE(py_data) != NPY_FLOAT) {
        PyErr_SetString(dravik_type_error_type(m), "The elements of data have the wrong type. Expected type: float32.");
        return nullptr;
    }
    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft"))
        return nullptr;
    // No rows to profile: the model is compressed without them.
    PyArrayObject*       values = array_size(py_data) == 0 && num_ex == 0 ? nullptr : py_data;
    dravik::DenseDataset data;
    // values is null only when the array is empty and num_ex is 0; an empty array with num_ex
    // above 0 is passed on as it is.
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), values, nullptr, data))
        return nullptr;
    uint64_t id = cache_id;
    if (optimize_fn(m, data, id, capsule, tree_format))
        return nullptr;
    // Returns the id as it stands after optimize_fn, paired with the fixed string
    // "compress_trees"; "K" keeps all 64 bits.
    return Py_BuildValue("Ks", static_cast<unsigned long long>(id), "compress_trees");
}
