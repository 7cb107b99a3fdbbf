// The module frame: global objects built at load, the method table, the two
// exception types and the hand-written binding of numpy's C API.
#define DRAVIK_NUMPY_DEFINE
#include "Common.h"

#include <cuda_runtime_api.h>

#include "OMP.h"

// Globals of the system, built at load in this order (one unit, so the order
// is the order of definition).
std::vector<std::shared_ptr<glm::Dataset>> datasetManager;

// The two-level form makes DRAVIK_MODULE_NAME expand before # turns it into a string; a single
// level would stringise the macro's own name.
#define DRAVIK_STR2(x) #x
#define DRAVIK_STR(x) DRAVIK_STR2(x)
// The same two-level form applies to token pasting, so PyInit_ is joined with the expanded module
// name rather than with the macro's name.
#define DRAVIK_CAT2(a, b) a##b
#define DRAVIK_CAT(a, b) DRAVIK_CAT2(a, b)

namespace {

// Every method runs behind this: a method may size the OpenMP team of the
// calling thread for its regions, and that choice must not outlive the call.
class OmpThreadCountRestore {
public:
    // Records the calling thread's OpenMP team size as the method starts.
    OmpThreadCountRestore()
        : saved_(omp_get_max_threads())
    {
    }
    // Restores that size on every way out of the method, including early error returns and after a
    // method has called omp_set_num_threads.
    ~OmpThreadCountRestore() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// The frame of every method: the module's floating-point mode (flush-to-zero,
// denormals-are-zero) and OpenMP team size for the call only, and every
// message reaching Python as the module's Error even when the engine quotes
// bytes that are not UTF-8. Nothing is switched at load, so code run at load
// sees the loader's mode.
template <PyCFunction F> PyObject* guarded(PyObject* m, PyObject* args)
{
    // restore is built before fp and destroyed after it, so the floating-point mode is undone
    // first and the thread count last.
    OmpThreadCountRestore restore;
    OMP::MethodFpMode     fp;
    // The method's result, or nullptr with an error pending, passes through
    // engine_error_as_module_error before Python sees it.
    return engine_error_as_module_error(m, F(m, args));
}

// The numpy C ABI version and the minimum C API feature level this module was built for.
// bind_numpy compares the running numpy against both.
constexpr unsigned kNumpyAbiVersion      = 0x1000009;
constexpr unsigned kNumpyMinFeatureLevel = 14;

// Every entry is wrapped in guarded. METH_NOARGS methods are still called as (module, args) with
// args null, and METH_O methods get their single argument as args. The all-null entry ends the
// table.
PyMethodDef module_methods[] = {
    { "load_svmlight_file", guarded<load_svmlight_file>, METH_VARARGS, "Load libsvm" },
    { "load_from_svmlight_format", guarded<load_from_svmlight_format>, METH_VARARGS, "Load svm file in vorn format" },
    { "load_from_dense_vorn_format", guarded<load_from_dense_vorn_format>, METH_VARARGS, "Load dense vorn format" },
    { "load_from_sparse_vorn_format", guarded<load_from_sparse_vorn_format>, METH_VARARGS, "Load sparse vorn format" },
    { "load_from_l2sparse_vorn_format", guarded<load_from_l2sparse_vorn_format>, METH_VARARGS, "Load l2sparse vorn format" },
    { "lr_fit", guarded<lr_fit>, METH_VARARGS, "Fit model (LogisticRegression)" },
    { "lr_predict_proba", guarded<lr_predict_proba>, METH_VARARGS, "Predict probabilities (LogisticRegression)" },
    { "lr_predict", guarded<lr_predict>, METH_VARARGS, "Predict classes (LogisticRegression)" },
    { "svm_fit", guarded<svm_fit>, METH_VARARGS, "Fit model (SupportVectorMachine)" },
    { "svm_predict", guarded<svm_predict>, METH_VARARGS, "Predict (SupportVectorMachine)" },
    { "svm_decision_function", guarded<svm_decision_function>, METH_VARARGS, "Decision function (SupportVectorMachine)" },
    { "linear_fit", guarded<linear_fit>, METH_VARARGS, "Fit model (LinearRegression)" },
    { "linear_predict", guarded<linear_predict>, METH_VARARGS, "Predict (LinearRegression)" },
    { "dtc_fit", guarded<dtc_fit>, METH_VARARGS, "Fit model (DecisionTreeClassifier)" },
    { "dtc_predict", guarded<dtc_predict>, METH_VARARGS, "Predict classes (DecisionTreeClassifier)" },
    { "rfc_fit", guarded<rfc_fit>, METH_VARARGS, "Fit model (RandomForestClassifier)" },
    { "rfc_predict", guarded<rfc_predict>, METH_VARARGS, "Predict classes (RandomForestClassifier)" },
    { "rfc_optimize_trees", guarded<rfc_optimize_trees>, METH_VARARGS, "Optimize_trees (Forest)" },
    { "rfc_import", guarded<rfc_import>, METH_VARARGS, "Import trees (Forest)" },
    { "rfc_export", guarded<rfc_export>, METH_VARARGS, "Export trees (Forest)" },
    { "rfc_cache", guarded<rfc_cache>, METH_VARARGS, "Cache forest model" },
    { "rfc_delete", guarded<rfc_delete>, METH_VARARGS, "Remove forest model from cache" },
    { "booster_fit", guarded<booster_fit>, METH_VARARGS, "Fit model (Booster)" },
    { "booster_predict", guarded<booster_predict>, METH_VARARGS, "Predict (Booster)" },
    { "booster_optimize_trees", guarded<booster_optimize_trees>, METH_VARARGS, "Optimize trees (Booster)" },
    { "booster_import", guarded<booster_import>, METH_VARARGS, "Import trees (Booster)" },
    { "booster_export", guarded<booster_export>, METH_VARARGS, "Export trees (Booster)" },
    { "booster_cache", guarded<booster_cache>, METH_VARARGS, "Cache booster model" },
    { "booster_delete", guarded<booster_delete>, METH_VARARGS, "Remove booster model from cache." },
    { "booster_apply", guarded<booster_apply>, METH_VARARGS, "Get leaf indices for batch of examples." },
    { "rbf_fit", guarded<rbf_fit>, METH_VARARGS, "Fit kernel approximator (RBF Sampler)" },
    { "rbf_transform", guarded<rbf_transform>, METH_VARARGS, "Transformer (RBF Sampler)" },
    { "get_gpu_count", guarded<get_gpu_count>, METH_VARARGS, "Get GPU Count if available" },
    { "log_loss", guarded<log_loss>, METH_VARARGS, "Logistic Loss (vorn format data)" },
    { "accuracy", guarded<accuracy>, METH_VARARGS, "Accuracy (vorn format data)" },
    { "mean_squared_error", guarded<mean_squared_error>, METH_VARARGS, "Mean squared error (vorn format data)" },
    { "hinge_loss", guarded<hinge_loss>, METH_VARARGS, "Hinge loss (vorn format data)" },
    { "model_allocate", guarded<model_allocate>, METH_NOARGS, "Allocate memory for the model data" },
    { "model_get", guarded<model_get>, METH_O, "Get model data to store elsewhere" },
    { "model_put", guarded<model_put>, METH_VARARGS, "Create a vector based on a numpy array" },
    { "generic_import", guarded<generic_import>, METH_VARARGS, "Import trees (generic)" },
    { "gf_set_params", guarded<gf_set_params>, METH_VARARGS, "Set parameters of the graph preprocessor" },
    { "gf_allocate", guarded<gf_allocate>, METH_NOARGS, "Allocate memory for the graph preprocessor" },
    { "gf_transform", guarded<gf_transform>, METH_VARARGS, "Engineer topological features to enrich feature representation" },
    { "gf_partial_fit", guarded<gf_partial_fit>, METH_VARARGS, "Update the graph" },
    { "gf_get_num_engineered_features", guarded<gf_get_num_engineered_features>, METH_VARARGS,
      "Retrieve the number of new features engineered" },
    { "gf_get_output_array_dims", guarded<gf_get_output_array_dims>, METH_VARARGS,
      "Retrieve the number dimensions of the output array used by export_graph" },
    { "gf_import_graph", guarded<gf_import_graph>, METH_VARARGS, "Import graph from a numpy array" },
    { "gf_export_graph", guarded<gf_export_graph>, METH_VARARGS, "Export graph into a numpy array" },
    { nullptr, nullptr, 0, nullptr },
};

// Reports both exception types held in module state to the garbage collector. Py_VISIT skips a
// field that is still null.
int mytraverse(PyObject* m, visitproc visit, void* arg)
{
    module_state* st = dravik_state(m);
    Py_VISIT(st->type_error);
    Py_VISIT(st->error);
    return 0;
}

// Py_CLEAR drops each reference and nulls the field, so a repeated clear or a later traverse finds
// nothing to touch.
int myclear(PyObject* m)
{
    module_state* st = dravik_state(m);
    Py_CLEAR(st->type_error);
    Py_CLEAR(st->error);
    return 0;
}

// Python zeroes the sizeof(module_state) block of per-module state, so traverse and clear work
// even before init fills it in. m_free is null.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    DRAVIK_STR(DRAVIK_MODULE_NAME),
    nullptr,
    sizeof(module_state),
    module_methods,
    nullptr,
    mytraverse,
    myclear,
    nullptr,
};

// numpy's import macro cannot express our exact checks and messages, so the
// table is bound by hand. Returns 0 with VORN_ARRAY_API set, or -1 with a
// Python error pending.
int bind_numpy()
{
    // Imports numpy's internal C module by name. If it is missing, the import error is left
    // pending and returned as -1.
    PyObject* numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (numpy == nullptr)
        return -1;
    PyObject* c_api = PyObject_GetAttrString(numpy, "_ARRAY_API");
    // PyImport_ImportModule leaves numpy in sys.modules, which keeps the table alive after these
    // local references are dropped.
    Py_DECREF(numpy);
    if (c_api == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return -1;
    }
    if (!PyCapsule_CheckExact(c_api)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(c_api);
        return -1;
    }
    // A null name matches a capsule created without one. A mismatch yields null with an error set,
    // which the message below then replaces.
    VORN_ARRAY_API = static_cast<void**>(PyCapsule_GetPointer(c_api, nullptr));
    Py_DECREF(c_api);
    if (VORN_ARRAY_API == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    // These queries go through the table just bound, so they must come after VORN_ARRAY_API is
    // set.
    const unsigned abi = PyArray_GetNDArrayCVersion();
    // The ABI version must match exactly, while the feature level need only reach the minimum, so
    // a newer numpy with the same ABI is accepted.
    if (abi != kNumpyAbiVersion) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kNumpyAbiVersion, abi);
        return -1;
    }
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < kNumpyMinFeatureLevel) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kNumpyMinFeatureLevel, feature);
        return -1;
    }
    const int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    // Only little-endian hosts pass; an unknown byte order is refused separately above with its
    // own message.
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as little endian, but detected different "
                                            "endianness at runtime");
        return -1;
    }
    return 0;
}

} // namespace

PyObject* get_gpu_count(PyObject*, PyObject*)
{
    // The runtime leaves the count untouched on failure.
    int count = 0;
    // Any runtime failure, such as a missing driver, is reported as zero GPUs rather than raised
    // as an error.
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0)
        count = 0;
    return PyLong_FromLong(count);
}

extern "C" void python_cleanup() { }

// The module is created before numpy is bound. A numpy failure prints its detailed error, replaces
// it with ImportError, and releases the module if it was made.
PyMODINIT_FUNC DRAVIK_CAT(PyInit_, DRAVIK_MODULE_NAME)(void)
{
    PyObject* module = PyModule_Create2(&module_def, 1013);
    if (bind_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_XDECREF(module);
        return nullptr;
    }
    // This test comes after bind_numpy, so a failed create with numpy bound returns the create
    // call's own pending error.
    if (module == nullptr)
        return nullptr;
    module_state* st = dravik_state(module);
    // Both exception types are stored in module state, where mytraverse and myclear reach them. On
    // failure, the module is released together with that state.
    st->error        = PyErr_NewException("DravikLibrary.Error", nullptr, nullptr);
    if (st->error == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    st->type_error = PyErr_NewException("DravikLibrary.TypeError", nullptr, nullptr);
    if (st->type_error == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
