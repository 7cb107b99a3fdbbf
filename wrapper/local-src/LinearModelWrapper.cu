// Linear models from Python: lr_fit, svm_fit, linear_fit, their predict
// methods, and the training driver that runs one model on the CPU, on GPUs or
// by private SGD.
#include "Common.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "DeviceSolverCuda.cuh"
#include "DeviceSolverFactory.h"
#include "FiniteValues.h"
#include "Objective.h"
#include "Predictors.h"
#include "Privacy.h"
#include "SGDSolver.h"
#include "Solver.h"
#include "TrainModel.h"

using namespace glm;

namespace {

// The dual solvers turn their shared vector into weights by dividing by lambda.
template <class O> struct is_dual_objective : std::false_type { };
template <> struct is_dual_objective<glm::DualLogisticRegression> : std::true_type { };
template <> struct is_dual_objective<glm::DualRidgeRegression> : std::true_type { };
template <> struct is_dual_objective<glm::DualL1SupportVectorMachine> : std::true_type { };
template <> struct is_dual_objective<glm::DualL2SupportVectorMachine> : std::true_type { };

// The squared-loss fits read their labels as regression targets; the others
// only by their sign.
template <class O> struct is_squared_loss : std::false_type { };
template <> struct is_squared_loss<glm::PrimalRidgeRegression> : std::true_type { };
template <> struct is_squared_loss<glm::PrimalLassoRegression> : std::true_type { };

void type_error(PyObject* m, const char* msg) { PyErr_SetString(dravik_type_error_type(m), msg); }

bool fits_u32(long long v) { return v >= 0 && static_cast<unsigned long long>(v) <= UINT32_MAX; }

double seconds_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) * 1e-9;
}

history_t make_record(uint32_t epoch, double t, double f)
{
    history_t r;
    r.epoch      = epoch;
    r.t_elap_sec = t;
    r.train_obj  = f;
    return r;
}

// The private path's own epoch loop: privacy accounting, then every epoch
// (the private solver never reports convergence).
template <class D, class O>
void train_private(D* data, double lambda, double w_pos, double w_neg, uint32_t num_ex, uint32_t num_epochs,
                   std::vector<double>& model, std::vector<history_t>& history, uint32_t history_mode,
                   uint32_t verbose, double tol, double eta, int64_t batch_size, double grad_clip,
                   double privacy_epsilon)
{
    // The accounting is only as good as the example count it is given.
    if (num_ex != data->get_num_ex())
        throw std::runtime_error("The number of examples given does not match the training dataset.");

    const uint32_t batch = static_cast<uint32_t>(batch_size);
    const double   sigma = glm::privacy::find_sigma_for_privacy(num_epochs, num_ex, batch, privacy_epsilon, 0.01);

    auto obj    = std::make_shared<O>(lambda, w_pos, w_neg);
    auto solver
        = std::make_shared<glm::SGDSolver<D, O>>(data, obj.get(), 1.0, tol, eta, batch, grad_clip, sigma, num_ex);

    if (verbose) {
        std::cout << "--------------------------------" << std::endl;
        std::cout << "Training objective per iteration" << std::endl;
        std::cout << "--------------------------------" << std::endl;
    }

    auto t0 = std::chrono::system_clock::now();
    solver->init(nullptr);
    auto   t1 = std::chrono::system_clock::now();
    double t  = seconds_between(t0, t1);

    if (history_mode == 2 || verbose) {
        const double f = solver->partial_cost();
        if (verbose)
            std::printf("epoch: %5d, t_elap_sec: %10.2f, train_obj: %e\n", 0, t, f);
        if (history_mode == 2)
            history.push_back(make_record(0, t, f));
    }

    uint32_t e = 0;
    while (e < num_epochs) {
        t0              = std::chrono::system_clock::now();
        const bool stop = solver->get_update(nullptr);
        t1              = std::chrono::system_clock::now();
        e++;
        t += seconds_between(t0, t1);
        const bool last = stop || e == num_epochs;
        if (history_mode == 2 || verbose || (history_mode == 1 && last)) {
            const double f = solver->partial_cost();
            if (verbose)
                std::printf("epoch: %5d, t_elap_sec: %10.2f, train_obj: %e\n", static_cast<int>(e), t, f);
            if (history_mode == 2 || (history_mode == 1 && last))
                history.push_back(make_record(e, t, f));
        }
        if (stop)
            break;
    }
    std::fflush(stdout);

    std::vector<double> result(data->get_num_ft(), 0.0);
    solver->get_model(result.data());
    model = std::move(result);
}

template <class D, class O>
void train_coordinate_descent(D* data, double lambda, double w_pos, double w_neg, uint32_t num_epochs, bool use_gpu,
                              const std::vector<uint32_t>& device_ids, uint32_t& n_iter,
                              std::vector<uint32_t>& nz_coords, std::vector<double>& model,
                              std::vector<history_t>& history, uint32_t history_mode, uint64_t n_threads,
                              uint32_t verbose, bool add_bias, double tol, double bias_val)
{
    auto                obj    = std::make_shared<O>(lambda, w_pos, w_neg);
    std::vector<double> result = train_model<D, O>(data, obj.get(), num_epochs, use_gpu, device_ids, n_iter,
                                                   nz_coords, history, history_mode, n_threads, verbose ? 1u : 0u,
                                                   add_bias, tol, bias_val);
    model = std::move(result);
}

} // namespace

// Trains one model; 0 on success, 1 with the module's Error set.
template <class O_p, class O_d>
wrapperError_t __train_model(PyObject* module, glm::Dataset* data, uint64_t use_primal, bool is_sparse, double lambda,
                             double w_pos, double w_neg, uint32_t num_ex, uint32_t num_epochs, uint64_t use_gpu,
                             std::vector<uint32_t> device_ids, uint32_t& n_iter, std::vector<uint32_t>& nz_coords,
                             std::vector<double>& model, std::vector<history_t>& history, uint32_t history_mode,
                             uint64_t n_threads, uint32_t verbose, uint32_t add_bias, double tol, double bias_val,
                             int64_t private_sgd, double eta, int64_t batch_size, double grad_clip,
                             double privacy_epsilon)
{
    try {
        if (private_sgd != 0) {
            if (is_sparse)
                train_private<glm::SparseDataset, O_p>(static_cast<glm::SparseDataset*>(data), lambda, w_pos, w_neg,
                                                       num_ex, num_epochs, model, history, history_mode, verbose, tol,
                                                       eta, batch_size, grad_clip, privacy_epsilon);
            else
                train_private<glm::DenseDataset, O_p>(static_cast<glm::DenseDataset*>(data), lambda, w_pos, w_neg,
                                                      num_ex, num_epochs, model, history, history_mode, verbose, tol,
                                                      eta, batch_size, grad_clip, privacy_epsilon);
        } else if (use_primal != 0) {
            if (is_sparse)
                train_coordinate_descent<glm::SparseDataset, O_p>(
                    static_cast<glm::SparseDataset*>(data), lambda, w_pos, w_neg, num_epochs, use_gpu != 0,
                    device_ids, n_iter, nz_coords, model, history, history_mode, n_threads, verbose, add_bias != 0,
                    tol, bias_val);
            else
                train_coordinate_descent<glm::DenseDataset, O_p>(
                    static_cast<glm::DenseDataset*>(data), lambda, w_pos, w_neg, num_epochs, use_gpu != 0,
                    device_ids, n_iter, nz_coords, model, history, history_mode, n_threads, verbose, add_bias != 0,
                    tol, bias_val);
        } else {
            if (is_sparse)
                train_coordinate_descent<glm::SparseDataset, O_d>(
                    static_cast<glm::SparseDataset*>(data), lambda, w_pos, w_neg, num_epochs, use_gpu != 0,
                    device_ids, n_iter, nz_coords, model, history, history_mode, n_threads, verbose, add_bias != 0,
                    tol, bias_val);
            else
                train_coordinate_descent<glm::DenseDataset, O_d>(
                    static_cast<glm::DenseDataset*>(data), lambda, w_pos, w_neg, num_epochs, use_gpu != 0,
                    device_ids, n_iter, nz_coords, model, history, history_mode, n_threads, verbose, add_bias != 0,
                    tol, bias_val);
        }
        return 0;
    } catch (const glm::NonFiniteError& e) {
        // Data in device memory, which only the GPU solver reads.
        PyErr_SetString(dravik_type_error_type(module), e.what());
        return 1;
    } catch (const std::exception& e) {
        set_engine_error(dravik_error_type(module), e.what());
        return 1;
    } catch (...) {
        PyErr_SetString(dravik_error_type(module), "Unknown engine error.");
        return 1;
    }
}

namespace {

// The 33 positional arguments of the fit methods.
struct fit_args_t {
    long long      num_epochs      = 0;
    double         lambda          = 0.0;
    double         unused_d        = 0.0;
    long long      verbose         = 0;
    long long      balanced        = 0;
    long long      use_gpu         = 0;
    long long      n_threads       = 0;
    long long      use_primal      = 0;
    long long      num_ex          = 0;
    long long      num_ft          = 0;
    long long      num_nz          = 0;
    PyArrayObject* py_indptr       = nullptr;
    PyArrayObject* py_indices      = nullptr;
    PyArrayObject* py_data         = nullptr;
    PyArrayObject* py_labs         = nullptr;
    long long      gpu_data_ptr    = 0;
    long long      gpu_labs_ptr    = 0;
    long long      data_on_gpu     = 0;
    PyArrayObject* py_device_ids   = nullptr;
    const char*    handle          = nullptr;
    Py_ssize_t     handle_len      = 0;
    long long      is_sparse       = 0;
    const char*    selector        = nullptr;
    double         tol             = 0.0;
    long long      history_mode    = 0;
    long long      private_sgd     = 0;
    double         eta             = 0.0;
    long long      batch_size      = 0;
    double         grad_clip       = 0.0;
    double         privacy_epsilon = 0.0;
    long long      single_model    = 0;
    long long      add_bias        = 0;
    double         bias_val        = 0.0;
    const char*    unused_s        = nullptr;
};

bool parse_fit_args(PyObject* args, fit_args_t& a)
{
    return PyArg_ParseTuple(args, "LddLLLLLLLLO!O!O!O!LLLO!s#LsdLLdLddLLds", &a.num_epochs, &a.lambda, &a.unused_d,
                            &a.verbose, &a.balanced, &a.use_gpu, &a.n_threads, &a.use_primal, &a.num_ex, &a.num_ft,
                            &a.num_nz, &PyArray_Type, &a.py_indptr, &PyArray_Type, &a.py_indices, &PyArray_Type,
                            &a.py_data, &PyArray_Type, &a.py_labs, &a.gpu_data_ptr, &a.gpu_labs_ptr, &a.data_on_gpu,
                            &PyArray_Type, &a.py_device_ids, &a.handle, &a.handle_len, &a.is_sparse, &a.selector,
                            &a.tol, &a.history_mode, &a.private_sgd, &a.eta, &a.batch_size, &a.grad_clip,
                            &a.privacy_epsilon, &a.single_model, &a.add_bias, &a.bias_val, &a.unused_s)
        != 0;
}

// Puts the original labels back on every way out of a fit that relabelled.
struct label_guard_t {
    glm::Dataset* data = nullptr;
    ~label_guard_t()
    {
        if (data != nullptr)
            data->restore_labs();
    }
};

// Refuses a label that the fit cannot read: one that is not finite as a
// regression target, NaN (which has no sign) as a class.
bool check_labels(PyObject* m, const glm::Dataset* data, const float* labs, bool targets)
{
    const uint64_t n = data->get_num_labs();
    const uint64_t i = glm::first_unreadable_label(labs, n, targets);
    if (i == n)
        return true;
    type_error(m, glm::unreadable_label_message(i, labs[i], targets).c_str());
    return false;
}

// Class-balanced example weights; both classes must be present.
bool balanced_weights(PyObject* m, glm::Dataset* data, double& w_pos, double& w_neg)
{
    const uint32_t num_pos = data->get_num_pos();
    const uint32_t num_neg = data->get_num_neg();
    if (num_pos == 0 || num_neg == 0) {
        type_error(m, "Balanced class weights need examples of both classes (positive and negative labels).");
        return false;
    }
    w_pos = data->get_num_ex() * 0.5 / num_pos;
    w_neg = data->get_num_ex() * 0.5 / num_neg;
    return true;
}

// The shortest form that reads back as the same float.
std::string shortest(float v)
{
    char buf[32];
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(buf, sizeof(buf), "%.*g", digits, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v)
            break;
    }
    return buf;
}

// The refusal of a label set (at most two values) that is neither {-1, 1}
// nor {0, 1}; callers match its first sentence, the second says what the
// labels hold instead.
std::string labels_refused(const std::set<float>& uniq_labs)
{
    const std::string msg = "The labels in the train dataset should be {-1, 1} or {0, 1}.";
    if (uniq_labs.empty())
        return msg + " There are none: the train dataset has no examples.";
    if (uniq_labs.size() == 1)
        return msg + " They hold one class only (" + shortest(*uniq_labs.begin()) + ").";
    return msg + " They hold " + shortest(*uniq_labs.begin()) + " and " + shortest(*uniq_labs.rbegin()) + ".";
}

// dict(key -> value) with the value's reference handed to the dict.
bool dict_set_new(PyObject* dict, const char* key, PyObject* value)
{
    if (value == nullptr)
        return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// One record: an int and two floats; otherwise three lists (empty when no
// record was kept, so every entry of the history list is the same kind of dict).
PyObject* history_to_dict(const std::vector<history_t>& h)
{
    PyObject* d = PyDict_New();
    if (d == nullptr)
        return nullptr;
    bool ok = true;
    if (h.size() == 1) {
        ok = dict_set_new(d, "epochs", PyLong_FromUnsignedLong(h[0].epoch))
            && dict_set_new(d, "t_elap_sec", PyFloat_FromDouble(h[0].t_elap_sec))
            && dict_set_new(d, "train_obj", PyFloat_FromDouble(h[0].train_obj));
    } else {
        const Py_ssize_t n      = static_cast<Py_ssize_t>(h.size());
        PyObject*        epochs = PyList_New(n);
        PyObject*        times  = PyList_New(n);
        PyObject*        objs   = PyList_New(n);
        ok                      = epochs != nullptr && times != nullptr && objs != nullptr;
        for (Py_ssize_t i = 0; ok && i < n; i++) {
            PyObject* e = PyLong_FromUnsignedLong(h[i].epoch);
            PyObject* t = PyFloat_FromDouble(h[i].t_elap_sec);
            PyObject* f = PyFloat_FromDouble(h[i].train_obj);
            if (e == nullptr || t == nullptr || f == nullptr) {
                Py_XDECREF(e);
                Py_XDECREF(t);
                Py_XDECREF(f);
                ok = false;
                break;
            }
            PyList_SET_ITEM(epochs, i, e);
            PyList_SET_ITEM(times, i, t);
            PyList_SET_ITEM(objs, i, f);
        }
        if (ok) {
            ok = dict_set_new(d, "epochs", epochs) && dict_set_new(d, "t_elap_sec", times)
                && dict_set_new(d, "train_obj", objs);
        } else {
            Py_XDECREF(epochs);
            Py_XDECREF(times);
            Py_XDECREF(objs);
        }
    }
    if (!ok) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject* build_fit_result(PyObject* m, const std::vector<std::vector<double>>& models,
                           const std::vector<std::vector<history_t>>& histories, const std::vector<uint32_t>& nz_coords,
                           uint32_t n_iter, const std::set<float>& uniq_labs, bool analysed, int labs_converted)
{
    const uint64_t n_models   = models.size();
    const uint64_t model_size = models.empty() ? 0 : models[0].size();
    for (const auto& mdl : models) {
        if (mdl.size() != model_size) {
            PyErr_SetString(dravik_error_type(m), "The trained models differ in length.");
            return nullptr;
        }
    }

    npy_intp  dims[2] = { static_cast<npy_intp>(n_models), static_cast<npy_intp>(model_size) };
    PyObject* py_models = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (py_models == nullptr)
        return nullptr;
    double* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(py_models)));
    for (uint64_t i = 0; i < n_models; i++) {
        if (model_size > 0)
            std::memcpy(dst + i * model_size, models[i].data(), model_size * sizeof(double));
    }

    PyObject* py_hist = PyList_New(static_cast<Py_ssize_t>(histories.size()));
    PyObject* py_nz   = PyList_New(static_cast<Py_ssize_t>(nz_coords.size()));
    PyObject* info    = PyDict_New();
    PyObject* py_uniq = PyList_New(analysed ? static_cast<Py_ssize_t>(uniq_labs.size()) : 0);
    bool      ok      = py_hist != nullptr && py_nz != nullptr && info != nullptr && py_uniq != nullptr;

    for (size_t i = 0; ok && i < histories.size(); i++) {
        PyObject* h = history_to_dict(histories[i]);
        ok          = h != nullptr;
        if (ok)
            PyList_SET_ITEM(py_hist, static_cast<Py_ssize_t>(i), h);
    }
    for (size_t i = 0; ok && i < nz_coords.size(); i++) {
        PyObject* v = PyFloat_FromDouble(static_cast<double>(nz_coords[i]));
        ok          = v != nullptr;
        if (ok)
            PyList_SET_ITEM(py_nz, static_cast<Py_ssize_t>(i), v);
    }
    if (ok && analysed) {
        Py_ssize_t i = 0;
        for (float lab : uniq_labs) {
            PyObject* v = PyFloat_FromDouble(static_cast<double>(lab));
            ok          = v != nullptr;
            if (!ok)
                break;
            PyList_SET_ITEM(py_uniq, i++, v);
        }
    }
    if (ok) {
        ok = dict_set_new(info, "num_uniq_labs", PyLong_FromSize_t(analysed ? uniq_labs.size() : 0));
        if (ok) {
            ok      = PyDict_SetItemString(info, "uniq_labs", py_uniq) == 0;
            Py_CLEAR(py_uniq);
        }
        ok = ok && dict_set_new(info, "labs_converted", PyLong_FromLong(labs_converted))
            && dict_set_new(info, "model_size", PyLong_FromUnsignedLongLong(model_size));
    }
    PyObject* py_n_iter = ok ? PyLong_FromUnsignedLong(n_iter) : nullptr;
    if (!ok || py_n_iter == nullptr) {
        Py_XDECREF(py_models);
        Py_XDECREF(py_hist);
        Py_XDECREF(py_nz);
        Py_XDECREF(info);
        Py_XDECREF(py_uniq);
        return nullptr;
    }
    // "N": the tuple takes over our references.
    return Py_BuildValue("NNNNN", py_models, py_hist, py_nz, py_n_iter, info);
}

// device_ids: uint32, at most one dimension, any stride.
bool read_device_ids(PyObject* m, PyArrayObject* a, std::vector<uint32_t>& out)
{
    if (PyArray_TYPE(a) != NPY_UINT) {
        type_error(m, "The elements device_ids have the wrong type. Expected type: uint32.");
        return false;
    }
    if (PyArray_NDIM(a) > 1 || !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a)) {
        type_error(m, "device_ids must be a one-dimensional, aligned uint32 array in native byte order.");
        return false;
    }
    const npy_intp n      = PyArray_SIZE(a);
    const npy_intp stride = PyArray_NDIM(a) == 1 ? PyArray_STRIDE(a, 0) : 0;
    const char*    base   = static_cast<const char*>(PyArray_DATA(a));
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, base + i * stride, sizeof(v));
        out.push_back(v);
    }
    return true;
}

template <class O_p, class O_d> PyObject* __fit(PyObject* m, const fit_args_t& a)
{
    // device_ids first, as callers expect that message before any other.
    std::vector<uint32_t> device_ids;
    if (!read_device_ids(m, a.py_device_ids, device_ids))
        return nullptr;

    if (!check_thread_count(m, a.n_threads))
        return nullptr;
    if (!fits_u32(a.num_epochs)) {
        type_error(m, "The number of epochs (num_epochs) must be between 0 and 4294967295.");
        return nullptr;
    }
    if (!fits_u32(a.num_ex) || !fits_u32(a.num_ft)) {
        type_error(m, "num_ex and num_ft must be between 0 and 4294967295.");
        return nullptr;
    }
    if (a.num_nz < 0) {
        type_error(m, "num_nz must not be negative.");
        return nullptr;
    }
    if (a.data_on_gpu != 0 && (a.use_gpu == 0 || a.private_sgd != 0)) {
        type_error(m, "Data in GPU memory (data_on_gpu) can only be trained on the GPU (use_gpu), without private "
                      "SGD.");
        return nullptr;
    }
    // The dual solvers divide by lambda to form the weights.
    const bool dual_path = a.private_sgd == 0
        && (a.use_primal != 0 ? is_dual_objective<O_p>::value : is_dual_objective<O_d>::value);
    if (dual_path && !(a.lambda > 0.0 && std::isfinite(a.lambda))) {
        type_error(m, "The regularization strength (lambda) must be positive and finite for the dual solver.");
        return nullptr;
    }
    // A negative or non-finite strength would train a NaN model reported as success.
    if (!dual_path && !(a.lambda >= 0.0 && std::isfinite(a.lambda))) {
        type_error(m, "The regularization strength (lambda) must be finite and not negative.");
        return nullptr;
    }
    // The private path has no bias term.
    if (a.add_bias != 0 && a.private_sgd == 0 && !std::isfinite(a.bias_val)) {
        type_error(m, "The bias feature value (bias_val) must be finite.");
        return nullptr;
    }

    const bool     transpose = a.use_primal != 0;
    const uint32_t num_ex    = static_cast<uint32_t>(a.num_ex);
    const uint32_t num_ft    = static_cast<uint32_t>(a.num_ft);

    // Declared before the label guard so that the labels are restored while
    // the dataset still exists.
    std::shared_ptr<glm::Dataset> owned;
    glm::Dataset*                 data      = nullptr;
    bool                          is_sparse = false;
    bool                          from_arrays = false;

    if (a.handle_len != 0) {
        is_sparse = a.is_sparse == 1;
        if (is_sparse) {
            glm::SparseDataset* d = nullptr;
            if (get_typed_dataset_from_handle(m, a.handle, a.handle_len, d))
                return nullptr;
            data = d;
        } else {
            glm::DenseDataset* d = nullptr;
            if (get_typed_dataset_from_handle(m, a.handle, a.handle_len, d))
                return nullptr;
            data = d;
        }
    } else {
        from_arrays = true;
        if (check_numpy_args(m, a.py_indptr, a.py_indices, a.py_data, a.py_labs, is_sparse))
            return nullptr;
        uint32_t num_pos = 0, num_neg = 0;
        if (count_num_pos_neg(m, a.py_labs, num_pos, num_neg))
            return nullptr;
        const uint64_t num_nz = static_cast<uint64_t>(a.num_nz);
        if (is_sparse) {
            std::shared_ptr<glm::SparseDataset> d;
            if (make_sparse_dataset(m, num_ex, num_ft, num_nz, num_pos, num_neg, a.py_indptr, a.py_indices,
                                    a.py_data, a.py_labs, d, omp_threads_for(a.n_threads), transpose))
                return nullptr;
            owned = d;
        } else if (a.data_on_gpu != 0) {
            try {
                owned = std::make_shared<glm::DenseDataset>(
                    transpose, num_ex, num_ft, transpose ? num_ft : num_ex, 1, 0, 0, num_nz, num_pos, num_neg,
                    reinterpret_cast<float*>(static_cast<uintptr_t>(a.gpu_labs_ptr)),
                    reinterpret_cast<float*>(static_cast<uintptr_t>(a.gpu_data_ptr)), true);
            } catch (const std::exception& e) {
                set_engine_error(dravik_error_type(m), e.what());
                return nullptr;
            }
        } else {
            std::shared_ptr<glm::DenseDataset> d;
            if (make_dense_dataset(m, num_ex, num_ft, num_nz, num_pos, num_neg, a.py_data, a.py_labs, d, transpose))
                return nullptr;
            owned = d;
        }
        data = owned.get();
    }

    // Values in device memory cannot be read here: the GPU solver checks them.
    if (a.data_on_gpu == 0 && !check_finite_features(m, data, is_sparse, omp_threads_for(a.n_threads), from_arrays))
        return nullptr;

    // Balanced weights are worked out where each model is trained: from the
    // counts as they stand, or per class after relabelling for one-vs-rest.
    double w_pos = 1.0, w_neg = 1.0;
    // The largest epoch count over the trainings: one class that ran to the
    // limit must not be reported as converged because the last one did.
    uint32_t              n_iter = 0;
    std::vector<uint32_t> nz_coords;

    std::vector<std::vector<double>>    models;
    std::vector<std::vector<history_t>> histories;
    std::set<float>                     uniq_labs;
    bool                                analysed       = false;
    int                                 labs_converted = 0;
    label_guard_t                       guard;

    auto train = [&](double wp, double wn) -> bool {
        std::vector<double>    model;
        std::vector<history_t> history;
        // The private path runs every epoch and does not write the count.
        uint32_t epochs = static_cast<uint32_t>(a.num_epochs);
        if (__train_model<O_p, O_d>(m, data, static_cast<uint64_t>(a.use_primal), is_sparse, a.lambda, wp, wn,
                                    static_cast<uint32_t>(a.num_ex), static_cast<uint32_t>(a.num_epochs),
                                    static_cast<uint64_t>(a.use_gpu), device_ids, epochs, nz_coords, model, history,
                                    static_cast<uint32_t>(a.history_mode), static_cast<uint64_t>(a.n_threads),
                                    static_cast<uint32_t>(a.verbose), a.add_bias != 0 ? 1u : 0u, a.tol, a.bias_val,
                                    static_cast<int64_t>(a.private_sgd), a.eta, static_cast<int64_t>(a.batch_size),
                                    a.grad_clip, a.privacy_epsilon))
            return false;
        n_iter = std::max(n_iter, epochs);
        models.push_back(std::move(model));
        histories.push_back(std::move(history));
        return true;
    };
    // Relabelling rewrites the caller's label buffer in place.
    auto may_relabel = [&]() -> bool { return !from_arrays || check_writeable(m, a.py_labs, "labs") == 0; };

    try {
        if (a.single_model == 1 || a.data_on_gpu != 0) {
            // A loaded empty file: the solvers would return zeros as a model.
            // (Arrays of no labels are refused before, and the class labels
            // below say the same of a dataset without examples.)
            if (data->get_num_ex() == 0) {
                type_error(m, "The dataset of the handle holds no examples: a fit needs at least one.");
                return nullptr;
            }
            // Labels in device memory are checked by the GPU solver.
            if (a.data_on_gpu == 0 && !check_labels(m, data, data->get_labs(), is_squared_loss<O_p>::value))
                return nullptr;
            if (a.balanced != 0 && !balanced_weights(m, data, w_pos, w_neg))
                return nullptr;
            if (!train(w_pos, w_neg))
                return nullptr;
        } else {
            analysed              = true;
            const float*   labs   = data->get_labs();
            const uint32_t n_labs = data->get_num_labs();
            if (!check_labels(m, data, labs, false))
                return nullptr;
            for (uint32_t i = 0; i < n_labs; i++)
                uniq_labs.insert(labs[i]);
            if (uniq_labs.size() > 2) {
                if (!may_relabel())
                    return nullptr;
                guard.data = data;
                for (float c : uniq_labs) {
                    data->set_labs(c);
                    if (a.balanced != 0 && !balanced_weights(m, data, w_pos, w_neg))
                        return nullptr;
                    if (!train(w_pos, w_neg))
                        return nullptr;
                }
            } else {
                bool has_zero = false, has_one = false, has_minus_one = false;
                for (float lab : uniq_labs) {
                    has_zero      = has_zero || lab == 0.0f;
                    has_one       = has_one || lab == 1.0f;
                    has_minus_one = has_minus_one || lab == -1.0f;
                }
                if (has_zero && has_one) {
                    if (a.balanced != 0 && !balanced_weights(m, data, w_pos, w_neg))
                        return nullptr;
                    if (!may_relabel())
                        return nullptr;
                    guard.data = data;
                    data->set_labs(1.0f);
                    labs_converted = 1;
                    if (!train(w_pos, w_neg))
                        return nullptr;
                } else if (has_one && has_minus_one) {
                    if (a.balanced != 0 && !balanced_weights(m, data, w_pos, w_neg))
                        return nullptr;
                    if (!train(w_pos, w_neg))
                        return nullptr;
                } else {
                    type_error(m, labels_refused(uniq_labs).c_str());
                    return nullptr;
                }
            }
        }
    } catch (const std::exception& e) {
        // set_labs itself (memory); the guard restores what it rewrote.
        set_engine_error(dravik_error_type(m), e.what());
        return nullptr;
    }

    return build_fit_result(m, models, histories, nz_coords, n_iter, uniq_labs, analysed, labs_converted);
}

} // namespace

PyObject* lr_fit(PyObject* m, PyObject* args)
{
    fit_args_t a;
    if (!parse_fit_args(args, a))
        return nullptr;
    if (std::strcmp(a.selector, "l1") == 0)
        return __fit<glm::PrimalSparseLogisticRegression, glm::PrimalSparseLogisticRegression>(m, a);
    return __fit<glm::PrimalLogisticRegression, glm::DualLogisticRegression>(m, a);
}

PyObject* svm_fit(PyObject* m, PyObject* args)
{
    fit_args_t a;
    if (!parse_fit_args(args, a))
        return nullptr;
    if (std::strcmp(a.selector, "hinge") == 0)
        return __fit<glm::DualL1SupportVectorMachine, glm::DualL1SupportVectorMachine>(m, a);
    return __fit<glm::DualL2SupportVectorMachine, glm::DualL2SupportVectorMachine>(m, a);
}

PyObject* linear_fit(PyObject* m, PyObject* args)
{
    fit_args_t a;
    if (!parse_fit_args(args, a))
        return nullptr;
    if (std::strcmp(a.selector, "l1") == 0)
        return __fit<glm::PrimalLassoRegression, glm::PrimalLassoRegression>(m, a);
    return __fit<glm::PrimalRidgeRegression, glm::DualRidgeRegression>(m, a);
}

namespace {

enum prediction_t { RAW_SCORES = 0, CLASS_LABELS = 1, PROBABILITIES = 2 };

// Whether any row scored a value that is not finite.
template <class D>
bool predict_rows(D* data, prediction_t kind, const double* model, uint32_t model_len, uint64_t n_models,
                  double* out, uint64_t n, uint32_t n_threads, bool add_bias, double bias_val)
{
    bool nonfinite = false;
    for (uint64_t r = 0; r < n_models; r++) {
        const double* row   = model + r * model_len;
        double*       block = out + r * n;
        switch (kind) {
        case RAW_SCORES:
            nonfinite |= glm::predictors::jni::linear_prediction(data, row, model_len, block, n_threads, add_bias,
                                                                 bias_val);
            break;
        case CLASS_LABELS:
            nonfinite |= glm::predictors::jni::linear_classification(data, row, model_len, block, 0.0, n_threads,
                                                                     add_bias, bias_val);
            break;
        case PROBABILITIES:
            nonfinite |= glm::predictors::jni::logistic_probabilities(data, row, model_len, block, n_threads,
                                                                      add_bias, bias_val);
            break;
        default:
            throw std::runtime_error("Unrecognized prediction_t");
        }
    }
    return nonfinite;
}

// Some score came out NaN or infinite. A class or a probability would hide
// it (a NaN score is class -1), so what made it is refused by name, the way
// the fits refuse it: a weight that is not finite, then a feature value, then
// a NaN score of finite values and weights (products past the double range
// that cancel). True when only infinite scores of finite values remain:
// those are returned as they are.
bool explain_nonfinite_scores(PyObject* m, glm::Dataset* data, bool is_sparse, const double* model, uint32_t model_len,
                              uint64_t n_models, bool add_bias, double bias_val, int threads, bool from_arrays)
{
    const uint64_t total = n_models * model_len;
    for (uint64_t k = 0; k < total; k++) {
        if (std::isfinite(model[k]))
            continue;
        type_error(m, glm::nonfinite_weight_message(k / model_len, k % model_len, model[k], n_models > 1,
                                                    add_bias && k % model_len == model_len - 1)
                          .c_str());
        return false;
    }
    if (!check_finite_features(m, data, is_sparse, threads, from_arrays))
        return false;
    for (uint64_t r = 0; r < n_models; r++) {
        const double*  row = model + r * model_len;
        const uint32_t n   = data->get_this_num_pt();
        const uint32_t i   = is_sparse ? glm::predictors::jni::first_nan_score(static_cast<glm::SparseDataset*>(data),
                                                                                row, model_len, add_bias, bias_val)
                                       : glm::predictors::jni::first_nan_score(static_cast<glm::DenseDataset*>(data),
                                                                                row, model_len, add_bias, bias_val);
        if (i < n) {
            PyErr_SetString(dravik_error_type(m), glm::nan_score_message(i, r, n_models > 1).c_str());
            return false;
        }
    }
    return true;
}

PyObject* __predict(PyObject* m, PyObject* args, prediction_t kind)
{
    long long      num_ex = 0, num_ft = 0;
    PyArrayObject *py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr, *py_model = nullptr;
    const char*    handle     = nullptr;
    Py_ssize_t     handle_len = 0;
    long long      is_sparse_flag = 0, model_len = 0, num_classes = 0, single_model = 0, n_threads = 0,
              add_bias = 0;
    double bias_val = 0.0;
    if (!PyArg_ParseTuple(args, "LLO!O!O!O!s#LLLLLLd", &num_ex, &num_ft, &PyArray_Type, &py_indptr, &PyArray_Type,
                          &py_indices, &PyArray_Type, &py_data, &PyArray_Type, &py_model, &handle, &handle_len,
                          &is_sparse_flag, &model_len, &num_classes, &single_model, &n_threads, &add_bias,
                          &bias_val))
        return nullptr;

    if (!check_thread_count(m, n_threads))
        return nullptr;
    if (!fits_u32(model_len)) {
        type_error(m, "model_len must be between 0 and 4294967295.");
        return nullptr;
    }
    uint64_t n_models;
    if (single_model == 1 || (single_model == 0 && num_classes == 2)) {
        n_models = 1;
    } else {
        // Only here does num_classes count model rows.
        if (!fits_u32(num_classes)) {
            type_error(m, "num_classes must be between 0 and 4294967295.");
            return nullptr;
        }
        n_models = static_cast<uint64_t>(num_classes);
    }
    if (n_models == 0) {
        type_error(m, "num_classes must be positive when one model per class is applied.");
        return nullptr;
    }
    if (kind == CLASS_LABELS && num_classes > 2)
        kind = PROBABILITIES;

    // Both factors fit 32 bits, so the product fits 64.
    const uint64_t model_values = n_models * static_cast<uint64_t>(model_len);
    if (check_array(m, py_model, NPY_DOUBLE, "model", "float64"))
        return nullptr;
    if (array_size(py_model) < model_values) {
        char msg[256];
        std::snprintf(msg, sizeof(msg),
                      "The model array must hold at least %llu values (number of models times model_len).",
                      static_cast<unsigned long long>(model_values));
        type_error(m, msg);
        return nullptr;
    }
    // Rows of no values take no room, so for them the array's shape counts
    // the rows: without this bound any class count would pass and be worked
    // through one class at a time.
    if (model_len == 0) {
        const uint64_t rows = PyArray_NDIM(py_model) >= 2 ? static_cast<uint64_t>(PyArray_DIM(py_model, 0)) : 1;
        if (n_models > rows) {
            char msg[256];
            std::snprintf(msg, sizeof(msg),
                          "The model array must hold at least %llu rows (one model per class); it holds %llu.",
                          static_cast<unsigned long long>(n_models), static_cast<unsigned long long>(rows));
            type_error(m, msg);
            return nullptr;
        }
    }
    if (add_bias != 0 && !std::isfinite(bias_val)) {
        type_error(m, "The bias feature value (bias_val) must be finite.");
        return nullptr;
    }

    glm::DenseDataset*                  dense  = nullptr;
    glm::SparseDataset*                 sparse = nullptr;
    std::shared_ptr<glm::DenseDataset>  dense_owned;
    std::shared_ptr<glm::SparseDataset> sparse_owned;
    if (handle_len != 0) {
        if (is_sparse_flag == 1) {
            if (get_typed_dataset_from_handle(m, handle, handle_len, sparse))
                return nullptr;
        } else {
            if (get_typed_dataset_from_handle(m, handle, handle_len, dense))
                return nullptr;
        }
    } else {
        if (!fits_u32(num_ex) || !fits_u32(num_ft)) {
            type_error(m, "num_ex and num_ft must be between 0 and 4294967295.");
            return nullptr;
        }
        bool is_sparse = false;
        if (check_numpy_args(m, py_indptr, py_indices, py_data, nullptr, is_sparse))
            return nullptr;
        if (is_sparse) {
            // The stored-value count is that of the value array: the builder
            // checks the offsets against it, the kernels the indices as they
            // read them.
            if (make_sparse_dataset(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft),
                                    array_size(py_data), 0, 0, py_indptr, py_indices, py_data, nullptr, sparse_owned,
                                    0))
                return nullptr;
            sparse = sparse_owned.get();
        } else {
            if (make_dense_dataset(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft),
                                   static_cast<uint64_t>(num_ex) * static_cast<uint64_t>(num_ft), 0, 0, py_data,
                                   nullptr, dense_owned))
                return nullptr;
            dense = dense_owned.get();
        }
    }

    glm::Dataset*  data = dense != nullptr ? static_cast<glm::Dataset*>(dense) : static_cast<glm::Dataset*>(sparse);
    const uint64_t n    = data->get_num_labs();
    PyObject*      out;
    if (n_models == 1) {
        npy_intp dims[1] = { static_cast<npy_intp>(n) };
        out              = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    } else {
        npy_intp dims[2] = { static_cast<npy_intp>(n_models), static_cast<npy_intp>(n) };
        out              = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    }
    if (out == nullptr)
        return nullptr;
    double*       pred  = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    const double* model = static_cast<const double*>(PyArray_DATA(py_model));
    bool nonfinite;
    try {
        if (dense != nullptr)
            nonfinite = predict_rows(dense, kind, model, static_cast<uint32_t>(model_len), n_models, pred, n,
                                     static_cast<uint32_t>(n_threads), add_bias != 0, bias_val);
        else
            nonfinite = predict_rows(sparse, kind, model, static_cast<uint32_t>(model_len), n_models, pred, n,
                                     static_cast<uint32_t>(n_threads), add_bias != 0, bias_val);
    } catch (const glm::SparsePointError& e) {
        Py_DECREF(out);
        type_error(m, e.what());
        return nullptr;
    } catch (const std::exception& e) {
        Py_DECREF(out);
        set_engine_error(dravik_error_type(m), e.what());
        return nullptr;
    } catch (...) {
        Py_DECREF(out);
        PyErr_SetString(dravik_error_type(m), "Unknown engine error.");
        return nullptr;
    }
    if (nonfinite
        && !explain_nonfinite_scores(m, data, sparse != nullptr, model, static_cast<uint32_t>(model_len), n_models,
                                     add_bias != 0, bias_val, omp_threads_for(n_threads), handle_len == 0)) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

} // namespace

PyObject* linear_predict(PyObject* m, PyObject* args) { return __predict(m, args, RAW_SCORES); }
PyObject* svm_decision_function(PyObject* m, PyObject* args) { return __predict(m, args, RAW_SCORES); }
PyObject* svm_predict(PyObject* m, PyObject* args) { return __predict(m, args, CLASS_LABELS); }
PyObject* lr_predict(PyObject* m, PyObject* args) { return __predict(m, args, CLASS_LABELS); }
PyObject* lr_predict_proba(PyObject* m, PyObject* args) { return __predict(m, args, PROBABILITIES); }
