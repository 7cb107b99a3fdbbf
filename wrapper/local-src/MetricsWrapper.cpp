// Metric methods: log_loss, accuracy, mean_squared_error, hinge_loss.
#include <memory>
#include <string>

#include "Common.h"
#include "Metrics.h"

namespace {

// Picks which metric the shared handler computes. It also decides the name shown in the
// multi-class error message.
enum metric_t { LOG_LOSS, ACCURACY, MEAN_SQUARED_ERROR, HINGE_LOSS };

// Only used to build that error message. The default branch covers HINGE_LOSS, so any value
// outside the first three is reported as hinge_loss.
const char* metric_name(metric_t which)
{
    switch (which) {
    case LOG_LOSS:
        return "log_loss";
    case ACCURACY:
        return "accuracy";
    case MEAN_SQUARED_ERROR:
        return "mean_squared_error";
    default:
        return "hinge_loss";
    }
}

// More than two distinct labels, compared as floats (each NaN counts as a new value).
bool more_than_two_labels(glm::Dataset* data)
{
    // Keeps at most two distinct labels in seen, so each label is compared with no more than two
    // values. For example, labels 0,1,0,2 fill seen with {0,1}, and the 2 then returns true.
    // Labels that are all 1 return false. With n == 0 the loop never runs and the answer is false.
    const float*   labs = data->get_labs();
    const uint32_t n    = data->num_labs;
    float          seen[2];
    uint32_t       num_seen = 0;
    for (uint32_t i = 0; i < n; i++) {
        const float y = labs[i];
        bool        known = false;
        for (uint32_t k = 0; k < num_seen; k++)
            known = known || seen[k] == y;
        if (known)
            continue;
        // A third distinct value ends the scan at once, so the rest of the labels are never read.
        if (num_seen == 2)
            return true;
        seen[num_seen++] = y;
    }
    return false;
}

// Argument tuple: num_ex, the float32 labels array, the dataset handle as bytes with their length,
// a long that is read and ignored, and the float64 predictions array.
PyObject* metric(PyObject* m, PyObject* args, metric_t which)
{
    long           num_ex  = 0;
    PyArrayObject* py_labs = nullptr;
    const char*    handle  = nullptr;
    Py_ssize_t     handle_len = 0;
    long           unused  = 0;
    PyArrayObject* py_pred = nullptr;
    if (!PyArg_ParseTuple(args, "lO!s#lO!", &num_ex, &PyArray_Type, &py_labs, &handle, &handle_len, &unused,
                          &PyArray_Type, &py_pred))
        return nullptr;

    glm::Dataset* data = nullptr;
    // A non-zero return means the Python error is already set. When the handle names no dataset,
    // data stays null and the labels array is used instead.
    if (get_dataset_from_handle(m, handle, handle_len, data))
        return nullptr;

    // Holds the labels-only dataset built below. It lives only for this call and is destroyed on
    // every return path.
    std::unique_ptr<glm::DenseDataset> local;
    if (data == nullptr) {
        if (check_array(m, py_labs, NPY_FLOAT, "labels", "float32"))
            return nullptr;
        if (array_size(py_labs) == 0) {
            PyErr_SetString(dravik_type_error_type(m), "The labels array is empty.");
            return nullptr;
        }
        // The dataset counts examples in 32 bits, so num_ex must lie in 1..UINT32_MAX before it is
        // narrowed at the cast below.
        if (num_ex < 1 || static_cast<unsigned long>(num_ex) > UINT32_MAX) {
            PyErr_SetString(dravik_type_error_type(m), "num_ex must be between 1 and 4294967295.");
            return nullptr;
        }
        if (check_array_size(m, py_labs, static_cast<uint64_t>(num_ex), "labels"))
            return nullptr;
        const uint32_t n_ex = static_cast<uint32_t>(num_ex);
        DRAVIK_TRY
        local.reset(new glm::DenseDataset(false, n_ex, 1, n_ex, 1, 0, 0, n_ex, 0, 0,
                                          static_cast<float*>(PyArray_DATA(py_labs)), nullptr, false));
        DRAVIK_CATCH(m, nullptr)
        data = local.get();
    }

    // The predictions are checked whether the labels came from a handle or from the array.
    if (check_array(m, py_pred, NPY_DOUBLE, "predictions", "float64"))
        return nullptr;
    const uint64_t n = array_size(py_pred);
    if (n == 0) {
        PyErr_SetString(dravik_type_error_type(m), "The predictions array is empty.");
        return nullptr;
    }

    // Log loss and hinge loss need binary labels. The check runs on whichever dataset was chosen
    // above. Regression targets such as 0.1, 0.2, 0.3 count as three labels and are refused here
    // too.
    if ((which == LOG_LOSS || which == HINGE_LOSS) && more_than_two_labels(data)) {
        std::string msg = "Only accuracy_score and mean_squared_error metrics support in multi-class classification "
                          "or regression mode. User input: ";
        msg += metric_name(which);
        msg += ".";
        PyErr_SetString(dravik_type_error_type(m), msg.c_str());
        return nullptr;
    }

    const double* values = static_cast<const double*>(PyArray_DATA(py_pred));
    double        result = 0.0;
    // The size check throws inside the try block, so DRAVIK_CATCH turns it into a Python error.
    // Log loss gets the message about probabilities, and the other metrics get the one about
    // predictions.
    DRAVIK_TRY
    if (n > UINT32_MAX)
        throw std::runtime_error(which == LOG_LOSS ? glm::metrics::jni::detail::kProbabilitiesMsg
                                                   : glm::metrics::jni::detail::kPredictionsMsg);
    // n fits in 32 bits once the check above has passed.
    const uint32_t n32 = static_cast<uint32_t>(n);
    switch (which) {
    case LOG_LOSS:
        result = glm::metrics::jni::logistic_loss(data, values, n32);
        break;
    case ACCURACY:
        result = glm::metrics::jni::accuracy_mpi(data, values, n32);
        break;
    case MEAN_SQUARED_ERROR:
        result = glm::metrics::jni::mean_squared_error(data, values, n32);
        break;
    case HINGE_LOSS:
        result = glm::metrics::jni::hinge_loss(data, values, n32);
        break;
    }
    DRAVIK_CATCH(m, nullptr)
    return PyFloat_FromDouble(result);
}

} // namespace

// The four public entries differ only in the metric selector they pass.
PyObject* log_loss(PyObject* m, PyObject* args) { return metric(m, args, LOG_LOSS); }
PyObject* accuracy(PyObject* m, PyObject* args) { return metric(m, args, ACCURACY); }
PyObject* mean_squared_error(PyObject* m, PyObject* args) { return metric(m, args, MEAN_SQUARED_ERROR); }
PyObject* hinge_loss(PyObject* m, PyObject* args) { return metric(m, args, HINGE_LOSS); }
