/*
 * Glue between the Python extension's entry points and the glm engine. These helpers check NumPy
 * arrays for dtype, layout, size and writeability, check counts, thread numbers and labels, wrap
 * caller arrays into dense or sparse datasets, resolve 8-byte dataset handles and scan features
 * for non-finite values. Each check that fails sets a Python exception and returns nonzero or
 * false, and the caller must return straight to Python with that exception pending. Faults in the
 * caller's input use the module's type-error type, while exceptions thrown by the engine use its
 * error type through set_engine_error. check_finite_features keeps a process-wide cache of
 * verdicts for loaded datasets.
 */
#include "Common.h"

#include "FiniteValues.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

// The text is decoded with backslashreplace, so bytes that are not valid UTF-8 appear as escapes
// such as \xff instead of making the decode fail. PyErr_SetObject takes its own reference, which
// is why text is released afterwards.
void set_engine_error(PyObject* type, const char* msg)
{
    PyObject* text = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::strlen(msg)), "backslashreplace");
    if (text == nullptr)
        return; // out of memory: that error stays set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// A result that is not null, or any error other than UnicodeDecodeError, passes through unchanged.
// Otherwise the raw bytes that failed to decode are raised again as the module's error, with
// invalid bytes escaped. When the bytes cannot be recovered, the original error is put back.
PyObject* engine_error_as_module_error(PyObject* m, PyObject* result)
{
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return result;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // Normalizing turns value into an exception instance, which PyUnicodeDecodeError_GetObject
    // needs.
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject* bytes = value != nullptr ? PyUnicodeDecodeError_GetObject(value) : nullptr;
    if (bytes == nullptr || !PyBytes_Check(bytes)) {
        Py_XDECREF(bytes);
        // PyErr_Restore steals the three references, so they are not released here.
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    // The bytes are read as a C string, so set_engine_error's strlen stops at the first zero byte.
    set_engine_error(dravik_error_type(m), PyBytes_AS_STRING(bytes));
    Py_DECREF(bytes);
    return nullptr;
}

// An empty buffer means no dataset: out is null and the call succeeds. An 8-byte buffer holds an
// address, which is accepted only if it equals a dataset held in datasetManager. Any other address
// is refused without being dereferenced. Every other length is refused as well.
int get_dataset_from_handle(PyObject* m, const char* buf, Py_ssize_t len, glm::Dataset*& out)
{
    out = nullptr;
    if (len == 0)
        return 0;
    if (len == 8 && buf != nullptr) {
        uintptr_t addr;
        std::memcpy(&addr, buf, sizeof(addr));
        for (const auto& d : datasetManager) {
            if (reinterpret_cast<uintptr_t>(d.get()) == addr) {
                out = d.get();
                return 0;
            }
        }
    }
    PyErr_SetString(dravik_type_error_type(m), "Invalid dataset handle.");
    return 1;
}

// n is accepted only within [0, kMaxThreadCount], and the message states that bound.
bool check_thread_count(PyObject* m, long long n, const char* name)
{
    if (n >= 0 && n <= kMaxThreadCount)
        return true;
    char msg[256];
    std::snprintf(msg, sizeof(msg), "%s must be between 0 and %lld.", name, kMaxThreadCount);
    PyErr_SetString(dravik_type_error_type(m), msg);
    return false;
}

// Returns 1 with a type error when the dtype differs, or when the array is not C-contiguous, not
// aligned or byte-swapped. The dtype is checked first, so the message names the first problem
// found. Passing these checks is what lets callers read PyArray_DATA as a plain array of that
// type.
int check_array(PyObject* m, PyArrayObject* a, int typenum, const char* name, const char* type_name)
{
    char msg[256];
    if (PyArray_TYPE(a) != typenum) {
        std::snprintf(msg, sizeof(msg), "The elements of %s have the wrong type. Expected type: %s.", name, type_name);
        PyErr_SetString(dravik_type_error_type(m), msg);
        return 1;
    }
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a)) {
        std::snprintf(msg, sizeof(msg), "The array %s must be C-contiguous, aligned and in native byte order.", name);
        PyErr_SetString(dravik_type_error_type(m), msg);
        return 1;
    }
    return 0;
}

// Sizes are compared as uint64_t and printed with PRIu64.
int check_array_size(PyObject* m, PyArrayObject* a, uint64_t expected, const char* name)
{
    if (array_size(a) != expected) {
        char msg[256];
        std::snprintf(msg, sizeof(msg), "The size of the %s array should be %" PRIu64 ".", name, expected);
        PyErr_SetString(dravik_type_error_type(m), msg);
        return 1;
    }
    return 0;
}

int check_writeable(PyObject* m, PyArrayObject* a, const char* name)
{
    if (!PyArray_ISWRITEABLE(a)) {
        char msg[256];
        std::snprintf(msg, sizeof(msg), "The array %s must be writeable.", name);
        PyErr_SetString(dravik_type_error_type(m), msg);
        return 1;
    }
    return 0;
}

// A nonempty indptr marks the input as sparse. Empty indices are not checked, and empty data skips
// the layout check, but not the dtype check: an empty float32 data array passes, while an empty
// float64 one fails data_type_ok and is refused by check_array.
int check_numpy_args(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                     PyArrayObject* py_labs, bool& is_sparse)
{
    is_sparse = array_size(py_indptr) > 0;
    if (is_sparse && check_array(m, py_indptr, NPY_ULONG, "py_indptr", "uint64"))
        return 1;
    if (array_size(py_indices) > 0 && check_array(m, py_indices, NPY_UINT, "indices", "uint32"))
        return 1;
    // An empty value array (CSR without stored values) has no layout to check.
    const bool data_type_ok = PyArray_TYPE(py_data) == NPY_FLOAT;
    if ((!data_type_ok || array_size(py_data) > 0) && check_array(m, py_data, NPY_FLOAT, "data", "float32"))
        return 1;
    if (py_labs != nullptr && check_array(m, py_labs, NPY_FLOAT, "labs (labels)", "float32"))
        return 1;
    return 0;
}

// A size of 0 means no weights and returns at once. Any other size must equal num_ex and the array
// must be float32 and C-contiguous.
int check_numpy_sample_weight(PyObject* m, PyArrayObject* py_sample_weight, uint64_t num_ex)
{
    const uint64_t n = array_size(py_sample_weight);
    if (n != 0 && n != num_ex) {
        PyErr_SetString(dravik_type_error_type(m),
                        "The size of the sample_weight array should be equal to the number of examples in the train "
                        "set.");
        return 1;
    }
    if (n == 0)
        return 0;
    return check_array(m, py_sample_weight, NPY_FLOAT, "the sample_weight array", "float32");
}

// The NpyIter reads the labels in any layout or stride. Values above 0 count as positive, and
// everything else, including 0 and NaN, counts as negative. The counts are added to num_pos and
// num_neg rather than stored, so the caller sets their starting values. Empty labels are refused.
int count_num_pos_neg(PyObject* m, PyArrayObject* py_labs, uint32_t& num_pos, uint32_t& num_neg)
{
    NpyIter* iter = nullptr;
    if (array_size(py_labs) > 0)
        iter = NpyIter_New(py_labs, NPY_ITER_READONLY | NPY_ITER_EXTERNAL_LOOP, NPY_KEEPORDER, NPY_NO_CASTING,
                           PyArray_DescrFromType(NPY_FLOAT));
    if (iter == nullptr) {
        PyErr_Clear();
        PyErr_SetString(dravik_type_error_type(m), array_size(py_labs) == 0
                            ? "Cannot count number of pos/neg labels. The labels array is empty: every example "
                              "needs one label."
                            : "Cannot count number of pos/neg labels.");
        return 1;
    }
    NpyIter_IterNextFunc* next = NpyIter_GetIterNext(iter, nullptr);
    if (next == nullptr) {
        NpyIter_Deallocate(iter);
        PyErr_Clear();
        PyErr_SetString(dravik_type_error_type(m), "Cannot count number of pos/neg labels.");
        return 1;
    }
    char**    dataptr    = NpyIter_GetDataPtrArray(iter);
    npy_intp* strideptr  = NpyIter_GetInnerStrideArray(iter);
    npy_intp* sizeptr    = NpyIter_GetInnerLoopSizePtr(iter);
    uint64_t  pos = 0, neg = 0;
    do {
        char*    p      = *dataptr;
        npy_intp stride = *strideptr;
        // Each pass covers one inner run of *sizeptr elements, stepping by the stride. The memcpy
        // reads a float at any alignment.
        for (npy_intp k = 0, n = *sizeptr; k < n; k++, p += stride) {
            float v;
            std::memcpy(&v, p, sizeof(v));
            if (v > 0)
                pos++;
            else
                neg++;
        }
    } while (next(iter));
    NpyIter_Deallocate(iter);
    num_pos += static_cast<uint32_t>(pos);
    num_neg += static_cast<uint32_t>(neg);
    return 0;
}

namespace {

// Missing or empty labels leave labs null and succeed. Otherwise the labels must be float32,
// C-contiguous and exactly num_ex long.
int check_labels_arg(PyObject* m, PyArrayObject* py_labs, uint32_t num_ex, float*& labs)
{
    labs = nullptr;
    if (py_labs == nullptr || array_size(py_labs) == 0)
        return 0;
    if (check_array(m, py_labs, NPY_FLOAT, "labs (labels)", "float32") || check_array_size(m, py_labs, num_ex, "labs"))
        return 1;
    labs = static_cast<float*>(PyArray_DATA(py_labs));
    return 0;
}

} // namespace

// num_nz must equal num_ex * num_ft, computed in 64 bits. For example, 100000 x 50000 = 5e9, which
// would not fit in 32 bits. transpose selects the point count: num_ft for feature-major data,
// num_ex otherwise. A null py_data leaves val null.
wrapperError_t make_dense_dataset(PyObject* m, uint32_t num_ex, uint32_t num_ft, uint64_t num_nz, uint32_t num_pos,
                                  uint32_t num_neg, PyArrayObject* py_data, PyArrayObject* py_labs,
                                  std::shared_ptr<glm::DenseDataset>& data, bool transpose)
{
    if (num_nz != static_cast<uint64_t>(num_ex) * num_ft) {
        PyErr_SetString(dravik_type_error_type(m),
                        "The number of values of dense data must equal the number of examples times the number of "
                        "features.");
        return 1;
    }
    float* val = nullptr;
    if (py_data != nullptr) {
        if (check_array(m, py_data, NPY_FLOAT, "data", "float32") || check_array_size(m, py_data, num_nz, "data"))
            return 1;
        val = static_cast<float*>(PyArray_DATA(py_data));
    }
    float* labs = nullptr;
    if (check_labels_arg(m, py_labs, num_ex, labs))
        return 1;
    DRAVIK_TRY
    data = std::make_shared<glm::DenseDataset>(transpose, num_ex, num_ft, transpose ? num_ft : num_ex, 1, 0, 0, num_nz,
                                               num_pos, num_neg, labs, val, false);
    return 0;
    DRAVIK_CATCH(m, 1)
}

wrapperError_t make_sparse_dataset(PyObject* m, uint32_t num_ex, uint32_t num_ft, uint64_t num_nz, uint32_t num_pos,
                                   uint32_t num_neg, PyArrayObject* py_indptr, PyArrayObject* py_indices,
                                   PyArrayObject* py_data, PyArrayObject* py_labs,
                                   std::shared_ptr<glm::SparseDataset>& data, int check_threads, bool transpose)
{
    // When transposed, the points are features and their indices address examples, so the index
    // bound swaps with the point count.
    const uint32_t num_pt    = transpose ? num_ft : num_ex;
    const uint32_t ind_bound = transpose ? num_ex : num_ft;
    // indptr must be present, uint64 and C-contiguous, with num_pt + 1 offsets. A missing indptr
    // gets a message of its own.
    if (py_indptr == nullptr || check_array(m, py_indptr, NPY_ULONG, "py_indptr", "uint64")
        || check_array_size(m, py_indptr, uint64_t(num_pt) + 1, "py_indptr"))
        return py_indptr == nullptr ? (PyErr_SetString(dravik_type_error_type(m), "py_indptr is missing."), 1) : 1;
    uint32_t* ind = nullptr;
    float*    val = nullptr;
    // With no values stored, indices and data may be absent, and ind and val stay null.
    if (num_nz > 0) {
        if (py_indices == nullptr || py_data == nullptr) {
            PyErr_SetString(dravik_type_error_type(m), "The indices and data arrays are missing.");
            return 1;
        }
        if (check_array(m, py_indices, NPY_UINT, "indices", "uint32") || check_array_size(m, py_indices, num_nz, "indices")
            || check_array(m, py_data, NPY_FLOAT, "data", "float32") || check_array_size(m, py_data, num_nz, "data"))
            return 1;
        ind = static_cast<uint32_t*>(PyArray_DATA(py_indices));
        val = static_cast<float*>(PyArray_DATA(py_data));
    }
    uint64_t* start = static_cast<uint64_t*>(PyArray_DATA(py_indptr));
    // These offset checks run before check_sparse_points reads start as offsets into ind. For
    // example, with num_pt = 2 and num_nz = 3, the offsets {0, 2, 3} pass, while {0, 4, 3} fail at
    // p = 1 because 4 > 3.
    bool      ok    = start[0] == 0 && start[num_pt] == num_nz;
    for (uint64_t p = 0; ok && p < num_pt; p++)
        ok = start[p] <= start[p + 1];
    if (!ok) {
        PyErr_SetString(dravik_type_error_type(m), "The offsets in py_indptr must start at 0, never decrease and end "
                                                   "at the number of values.");
        return 1;
    }
    // Every index in range, and none twice in a point; the first point at
    // fault is named, whatever the number of threads.
    if (check_threads > 0) {
        try {
            glm::check_sparse_points(start, ind, num_pt, ind_bound, transpose, check_threads);
        } catch (const glm::SparsePointError& e) {
            PyErr_SetString(dravik_type_error_type(m), e.what());
            return 1;
        } catch (const std::exception& e) {
            set_engine_error(dravik_error_type(m), e.what());
            return 1;
        }
    }
    float* labs = nullptr;
    if (check_labels_arg(m, py_labs, num_ex, labs))
        return 1;
    DRAVIK_TRY
    data = std::make_shared<glm::SparseDataset>(transpose, num_ex, num_ft, num_pt, 1, 0, 0, num_nz, num_pos, num_neg,
                                                labs, start, ind, val);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// The value count is the 64-bit product of the dimensions, and data must have exactly that many
// float32 values.
wrapperError_t make_dense_dataset_api(PyObject* m, uint32_t num_ex, uint32_t num_ft, PyArrayObject* py_data,
                                      PyArrayObject* py_labs, dravik::DenseDataset& data)
{
    const uint64_t num_nz = static_cast<uint64_t>(num_ex) * num_ft;
    float*         val    = nullptr;
    if (py_data != nullptr) {
        if (check_array(m, py_data, NPY_FLOAT, "data", "float32") || check_array_size(m, py_data, num_nz, "data"))
            return 1;
        val = static_cast<float*>(PyArray_DATA(py_data));
    }
    float* labs = nullptr;
    if (check_labels_arg(m, py_labs, num_ex, labs))
        return 1;
    DRAVIK_TRY
    data = dravik::DenseDataset(num_ex, num_ft, val, labs);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// A negative v is rejected first, so the unsigned comparison only ever sees values from 0 up.
bool check_u32(PyObject* m, long long v, const char* name)
{
    if (v >= 0 && static_cast<unsigned long long>(v) <= UINT32_MAX)
        return true;
    const std::string msg = std::string(name) + " must be between 0 and 4294967295.";
    PyErr_SetString(dravik_type_error_type(m), msg.c_str());
    return false;
}

// Runs the general array checks, then refuses any nonempty indptr or indices with the caller's
// refusal message. Returns false with an error set.
bool check_dense_only(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                      PyArrayObject* py_labs, const std::string& refusal)
{
    bool is_sparse = false;
    if (check_numpy_args(m, py_indptr, py_indices, py_data, py_labs, is_sparse))
        return false;
    if (is_sparse || array_size(py_indptr) > 0 || array_size(py_indices) > 0) {
        PyErr_SetString(dravik_type_error_type(m), refusal.c_str());
        return false;
    }
    return true;
}

// NaN labels fail the > 0 test and so count as negative. For example, {1, NaN, 2, 3} gives nan = 1
// and pos = 3, which warns only "1 of the 4 labels is NaN, read as the negative class". {NaN, NaN}
// gives pos = 0 as well, so both parts are joined by "; ". An empty array never warns. The return
// value is false only when PyErr_WarnEx raises, and the exception is then left set.
bool warn_two_class_labels(const char* method, const float* labs, uint64_t n)
{
    uint64_t pos = 0, nan = 0;
    for (uint64_t i = 0; i < n; i++) {
        pos += labs[i] > 0.0f;
        nan += std::isnan(labs[i]);
    }
    std::string what;
    if (nan > 0)
        what = std::to_string(nan) + " of the " + std::to_string(n) + " labels " + (nan == 1 ? "is" : "are")
            + " NaN, read as the negative class";
    if (n > 0 && (pos == 0 || pos == n))
        what += std::string(what.empty() ? "" : "; ") + "all " + std::to_string(n) + " labels are "
            + (pos == n ? "above 0" : "0 or below") + ", so the model learns one class only";
    if (what.empty())
        return true;
    const std::string msg = std::string(method) + ": " + what
        + " (two-class labels are positive above 0 and negative otherwise).";
    return PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) == 0;
}

// Datasets built from arrays are scanned on every call. A loaded dataset (from_arrays false) is
// scanned once, and its verdict is cached by address: an empty string means all values are finite,
// and anything else is the error message to raise again.
bool check_finite_features(PyObject* m, glm::Dataset* data, bool is_sparse, int threads, bool from_arrays)
{
    // A loaded dataset's values never change and it lives to the end of the
    // process, so it is read once, at its first fit; the caller's arrays may
    // change between calls.
    static std::unordered_map<const glm::Dataset*, std::string> loaded_verdicts;
    // A failed insert only loses the cache entry, so the dataset is scanned again next time.
    auto                                                        keep = [&](const char* verdict) {
        try {
            loaded_verdicts.emplace(data, verdict);
        } catch (const std::exception&) {
            // Out of memory: read again next time.
        }
    };
    if (!from_arrays) {
        const auto it = loaded_verdicts.find(data);
        if (it != loaded_verdicts.end()) {
            if (it->second.empty())
                return true;
            PyErr_SetString(dravik_type_error_type(m), it->second.c_str());
            return false;
        }
    }
    glm::nonfinite_at_t at;
    bool                found;
    try {
        // The cast follows is_sparse, so the caller's flag must match the dataset's real type.
        found = is_sparse ? glm::find_nonfinite(*static_cast<glm::SparseDataset*>(data), threads, at)
                          : glm::find_nonfinite(*static_cast<glm::DenseDataset*>(data), threads, at);
    } catch (const std::exception& e) {
        set_engine_error(dravik_error_type(m), e.what());
        return false;
    }
    if (!found) {
        if (!from_arrays)
            keep("");
        return true;
    }
    // The message form depends on whether the data is sparse and came from the caller's arrays.
    const std::string msg = glm::nonfinite_feature_message(at, is_sparse && from_arrays);
    if (!from_arrays)
        keep(msg.c_str());
    PyErr_SetString(dravik_type_error_type(m), msg.c_str());
    return false;
}
