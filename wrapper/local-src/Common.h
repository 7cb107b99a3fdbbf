// Shared binding layer: Python and numpy set-up, the module's exception types,
// dataset handles, numpy argument checks and the model-byte capsule.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL VORN_ARRAY_API
#ifndef DRAVIK_NUMPY_DEFINE
#define NO_IMPORT_ARRAY
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <numpy/arrayobject.h>
#pragma GCC diagnostic pop

#include <omp.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "DenseDatasetInt.h"
#include "SparseDataset.h"
#include "SparsePointCheck.h"
#include "Methods.h"

// 0 success, 1 failure with the Python error already set.
typedef int wrapperError_t;

// Per-module state: slot 0 TypeError, slot 1 Error.
struct module_state {
    PyObject* type_error;
    PyObject* error;
};

inline module_state* dravik_state(PyObject* m) { return static_cast<module_state*>(PyModule_GetState(m)); }
inline PyObject*     dravik_type_error_type(PyObject* m) { return dravik_state(m)->type_error; }
inline PyObject*     dravik_error_type(PyObject* m) { return dravik_state(m)->error; }

// Datasets loaded from files; alive until the process exits.
extern std::vector<std::shared_ptr<glm::Dataset>> datasetManager;

// Resolves an 8-byte dataset handle. Length 0: no handle, out = null. Only
// addresses of datasets held in datasetManager are accepted; anything else
// raises TypeError "Invalid dataset handle." before it is dereferenced.
int get_dataset_from_handle(PyObject* m, const char* buf, Py_ssize_t len, glm::Dataset*& out);

// As above, and the dataset must be of type D (the caller's sparse flag may lie).
template <class D> int get_typed_dataset_from_handle(PyObject* m, const char* buf, Py_ssize_t len, D*& out)
{
    glm::Dataset* base = nullptr;
    out                = nullptr;
    if (get_dataset_from_handle(m, buf, len, base))
        return 1;
    if (base == nullptr)
        return 0;
    out = dynamic_cast<D*>(base);
    if (out == nullptr) {
        PyErr_SetString(dravik_type_error_type(m), "The dataset handle does not refer to a dataset of the given kind "
                                                   "(check the sparse flag).");
        return 1;
    }
    return 0;
}

// Thread counts: 0 means every core; more than kMaxThreadCount is refused
// (OpenMP would try to start them all and take the process down).
constexpr long long kMaxThreadCount = 1024;
// TypeError "<name> must be between 0 and 1024." outside [0, kMaxThreadCount].
bool check_thread_count(PyObject* m, long long n, const char* name = "n_threads");
// TypeError "<name> must be between 0 and 4294967295." unless v fits an
// unsigned 32-bit count.
bool check_u32(PyObject* m, long long v, const char* name);
// Checks the arrays as check_numpy_args does and refuses sparse data (any
// indices or offsets) with TypeError `refusal`.
bool check_dense_only(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                      PyArrayObject* py_labs, const std::string& refusal);
// The OpenMP team size for a checked thread count.
inline int omp_threads_for(long long n) { return n > 0 ? static_cast<int>(n) : omp_get_num_procs(); }

// Number of elements (product of the dimensions).
inline uint64_t array_size(PyArrayObject* a) { return static_cast<uint64_t>(PyArray_SIZE(a)); }

// dtype by type number, C-contiguous, aligned, native byte order. type_name
// is used in the message "The elements of <name> have the wrong type. Expected type: <type_name>.".
int check_array(PyObject* m, PyArrayObject* a, int typenum, const char* name, const char* type_name);
// Exactly `expected` elements: "The size of the <name> array should be <expected>.".
int check_array_size(PyObject* m, PyArrayObject* a, uint64_t expected, const char* name);
// The array can be written in place (labels relabelled during a fit).
int check_writeable(PyObject* m, PyArrayObject* a, const char* name);

int check_numpy_args(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                     PyArrayObject* py_labs, bool& is_sparse);
int check_numpy_sample_weight(PyObject* m, PyArrayObject* py_sample_weight, uint64_t num_ex);
int count_num_pos_neg(PyObject* m, PyArrayObject* py_labs, uint32_t& num_pos, uint32_t& num_neg);

// Refuses, with TypeError, a dataset holding a feature value that is not
// finite: the message names the value of smallest row and then column and,
// for arrays of the caller (from_arrays), its position in the data array.
// One pass over the values on `threads` threads; a loaded dataset is read at
// its first check only.
bool check_finite_features(PyObject* m, glm::Dataset* data, bool is_sparse, int threads, bool from_arrays);

// Two-class labels are positive above 0 and negative otherwise, NaN included:
// labels all on one side, or NaN among them, train a model without complaint
// but seldom the one meant, so they are named in a UserWarning. False when the
// warning is raised as an error (-W error).
bool warn_two_class_labels(const char* method, const float* labs, uint64_t n);

// The builders check the arrays' lengths against the dimensions and, for
// sparse data, that the offsets start at 0, never decrease and end at num_nz
// and that every index is in range and none repeated within a point: on
// check_threads OpenMP threads, or, with 0, where the points are read (the
// prediction kernels check them as they go; SparsePointError, raised as
// TypeError, with the same messages). With transpose set the points are the
// features: dense values feature by feature, sparse data CSC (num_ft + 1
// offsets, example indices below num_ex). Labels always hold num_ex entries;
// an absent (null) or empty labels array leaves the labels pointer null.
wrapperError_t make_dense_dataset(PyObject* m, uint32_t num_ex, uint32_t num_ft, uint64_t num_nz, uint32_t num_pos,
                                  uint32_t num_neg, PyArrayObject* py_data, PyArrayObject* py_labs,
                                  std::shared_ptr<glm::DenseDataset>& data, bool transpose = false);
wrapperError_t make_sparse_dataset(PyObject* m, uint32_t num_ex, uint32_t num_ft, uint64_t num_nz, uint32_t num_pos,
                                   uint32_t num_neg, PyArrayObject* py_indptr, PyArrayObject* py_indices,
                                   PyArrayObject* py_data, PyArrayObject* py_labs,
                                   std::shared_ptr<glm::SparseDataset>& data, int check_threads,
                                   bool transpose = false);
wrapperError_t make_dense_dataset_api(PyObject* m, uint32_t num_ex, uint32_t num_ft, PyArrayObject* py_data,
                                      PyArrayObject* py_labs, dravik::DenseDataset& data);

// Model-byte capsule access for the methods that serialise models into it.
// Both raise TypeError "No model_ptr available." for anything but a model
// capsule. Writing detaches the bytes from arrays handed out by model_get.
std::vector<uint8_t>*       model_bytes_for_write(PyObject* m, PyObject* capsule);
const std::vector<uint8_t>* model_bytes_for_read(PyObject* m, PyObject* capsule);

// The kinds of model a capsule carries.
enum class model_kind_t { decision_tree, random_forest, booster };

// For a method that failed while it restored a `wanted` model from the
// capsule's bytes (cache_id 0: the capsule was read): the module's Error
// "Inconsistent model data." becomes one that says which model the method
// reads and what the capsule holds instead (another kind of model, nothing,
// or bytes of no model). Any other failure is left as it is. Returns 1.
wrapperError_t name_capsule_model(PyObject* m, PyObject* capsule, uint64_t cache_id, model_kind_t wanted,
                                  const char* method);

// Raises `type` with an engine message. Messages may quote bytes of the
// caller's files, which need not be UTF-8: those bytes are escaped (\xff)
// rather than turning the error into a UnicodeDecodeError.
void set_engine_error(PyObject* type, const char* msg);

// A method that failed with a UnicodeDecodeError of its own making (a message
// whose bytes are not UTF-8 given to the interpreter unescaped) raises the
// module's Error with those bytes escaped instead. Returns `result`.
PyObject* engine_error_as_module_error(PyObject* m, PyObject* result);

// Wraps an engine call: std::exception (and anything else) becomes the module's Error.
#define DRAVIK_TRY try {
#define DRAVIK_CATCH(m, failure_value)                                                                                 \
    }                                                                                                                  \
    catch (const std::exception& e)                                                                                    \
    {                                                                                                                  \
        set_engine_error(dravik_error_type(m), e.what());                                                              \
        return failure_value;                                                                                          \
    }                                                                                                                  \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        PyErr_SetString(dravik_error_type(m), "Unknown engine error.");                                                \
        return failure_value;                                                                                          \
    }
