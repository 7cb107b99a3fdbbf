// rbf_fit and rbf_transform: random Fourier features from Python. The Python
// side keeps the weights and offsets between the two calls.
#include "Common.h"

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "RBFSampler.h"

namespace {


// A new 1-D float32 array that owns a copy of n values.
PyObject* new_float_array(const float* src, uint64_t n)
{
    // npy_intp is signed, so n must fit it. PyArray_SimpleNew leaves the contents uninitialised,
    // and the copy fills them. With n == 0 the copy is skipped, so the pointer from an empty
    // vector is never read.
    npy_intp  dims[1] = { static_cast<npy_intp>(n) };
    PyObject* arr     = PyArray_SimpleNew(1, dims, NPY_FLOAT);
    if (arr != nullptr && n > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), src, n * sizeof(float));
    return arr;
}

// Accepts 0 through 4294967295 inclusive. The negative test comes first, so the cast to unsigned
// never sees a negative value: -1 is refused rather than turning into a huge count.
bool fits_u32(long long v) { return v >= 0 && static_cast<unsigned long long>(v) <= UINT32_MAX; }

} // namespace

// Fits a sampler from the parsed parameters and returns a tuple of fresh float32 weights, fresh
// float32 offsets, and num_ft * n_components. The "l" codes read C longs, whose range depends on
// the platform, so the range checks below decide what reaches the casts.
PyObject* rbf_fit(PyObject* m, PyObject* args)
{
    double gamma;
    long   n_components, random_state, num_ft;
    if (!PyArg_ParseTuple(args, "dlll", &gamma, &n_components, &random_state, &num_ft))
        return nullptr;
    // A count that does not fit 32 bits would otherwise wrap to some other count.
    if (!fits_u32(n_components)) {
        PyErr_SetString(dravik_error_type(m), "[RBFSampler] invalid n_components parameter value given.");
        return nullptr;
    }
    // Unlike a bad n_components, a bad num_ft raises the module's TypeError rather than its Error.
    if (!fits_u32(num_ft)) {
        PyErr_SetString(dravik_type_error_type(m), "num_ft must be between 0 and 4294967295.");
        return nullptr;
    }
    // Beyond the float range the conversion below is undefined; NaN, negative
    // and infinite values the sampler refuses with the same message.
    if (std::fabs(gamma) > static_cast<double>(FLT_MAX)) {
        PyErr_SetString(dravik_error_type(m), "[RBFSampler] invalid gamma parameter value given.");
        return nullptr;
    }
    // The seed keeps its low 32 bits, as any integer seed is meant to be usable.
    const RBFSamplerParams params { static_cast<float>(gamma), static_cast<uint32_t>(n_components),
                                    static_cast<uint32_t>(random_state), 1 };

    // Declared outside the DRAVIK_TRY block so the fitted sampler is still in scope for the copies
    // below.
    std::shared_ptr<RBFSampler> sampler;
    DRAVIK_TRY
    sampler = std::make_shared<RBFSampler>(params);
    sampler->fit(static_cast<uint32_t>(num_ft));
    DRAVIK_CATCH(m, nullptr)

    PyObject* weights = new_float_array(sampler->weights_.data(), sampler->weights_.size());
    // numpy's allocation error is already pending, so nullptr is returned as it is.
    if (weights == nullptr)
        return nullptr;
    PyObject* offsets = new_float_array(sampler->offsets_.data(), sampler->offsets_.size());
    if (offsets == nullptr) {
        // weights is released here, so a failed second allocation leaks nothing.
        Py_DECREF(weights);
        return nullptr;
    }
    // num_ft is widened to long long before the multiply. For example, 100000 features × 100000
    // components gives 10^10, which is kept here but would wrap in a 32-bit long.
    const long long count  = static_cast<long long>(num_ft) * n_components;
    // "O" makes the tuple take its own references, so the local ones are dropped right after. If
    // building fails, result is nullptr and these decrefs free both arrays.
    PyObject*       result = Py_BuildValue("OOL", weights, offsets, count);
    Py_DECREF(weights);
    Py_DECREF(offsets);
    return result;
}

// Rebuilds a sampler from the weights and offsets the Python side kept, maps the num_ex × num_ft
// dense data through it on the requested OpenMP threads, and returns the features as a new float32
// array.
PyObject* rbf_transform(PyObject* m, PyObject* args)
{
    long long      num_ex, num_ft, weights_len, n_threads, n_components, random_state;
    double         gamma;
    PyArrayObject* py_data    = nullptr;
    PyArrayObject* py_weights = nullptr;
    PyArrayObject* py_offsets = nullptr;
    // O! only ensures each array object is an ndarray; the element types and sizes are checked
    // separately below.
    if (!PyArg_ParseTuple(args, "LLO!O!LO!LdLL", &num_ex, &num_ft, &PyArray_Type, &py_data, &PyArray_Type,
                          &py_weights, &weights_len, &PyArray_Type, &py_offsets, &n_threads, &gamma, &n_components,
                          &random_state))
        return nullptr;

    PyObject* type_error = dravik_type_error_type(m);
    if (!fits_u32(num_ex) || !fits_u32(num_ft)) {
        PyErr_SetString(type_error, "num_ex and num_ft must be between 0 and 4294967295.");
        return nullptr;
    }
    if (!fits_u32(n_components)) {
        PyErr_SetString(type_error, "n_components must be between 0 and 4294967295.");
        return nullptr;
    }
    if (!check_thread_count(m, n_threads))
        return nullptr;
    if (check_array(m, py_weights, NPY_FLOAT, "weights", "float32")
        || check_array(m, py_offsets, NPY_FLOAT, "offsets", "float32"))
        return nullptr;
    // weights_len may be shorter than the weights array but never longer, so the sampler reads
    // only inside it. A value of 0 is allowed.
    if (weights_len < 0 || static_cast<uint64_t>(weights_len) > array_size(py_weights)) {
        PyErr_SetString(type_error, "weights_len must be between 0 and the size of the weights array.");
        return nullptr;
    }
    // n_components serves both as the component count and as the offsets length handed to the
    // sampler, so the array must hold at least that many values.
    if (static_cast<uint64_t>(n_components) > array_size(py_offsets)) {
        PyErr_SetString(type_error, "The offsets array holds fewer than n_components values.");
        return nullptr;
    }

    std::shared_ptr<glm::DenseDataset> data;
    // The element count is formed in 64 bits. For example, 70000 × 70000 = 4.9 × 10^9 does not
    // wrap, even though each factor alone fits 32 bits.
    if (make_dense_dataset(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft),
                           static_cast<uint64_t>(num_ex) * static_cast<uint64_t>(num_ft), 0, 0, py_data, nullptr,
                           data))
        return nullptr;

    const RBFSamplerParams params { static_cast<float>(gamma), static_cast<uint32_t>(n_components),
                                    static_cast<uint32_t>(random_state), 1 };
    std::vector<float>     out;
    DRAVIK_TRY
    RBFSampler sampler(params, static_cast<const float*>(PyArray_DATA(py_weights)), static_cast<size_t>(weights_len),
                       static_cast<const float*>(PyArray_DATA(py_offsets)), static_cast<size_t>(n_components));
    // This sets the team size for the transform's parallel regions. The guarded method frame in
    // ModuleInit.cpp puts the caller's setting back when the call ends.
    omp_set_num_threads(omp_threads_for(n_threads));
    out = sampler.transform_impl(data.get());
    DRAVIK_CATCH(m, nullptr)

    return new_float_array(out.data(), out.size());
}
