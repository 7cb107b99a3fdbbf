// Argument and result helpers of the model import and export methods
// (rfc_import, rfc_export, booster_import, booster_export, generic_import).
#pragma once

#include "Common.h"

#include <cstdint>
#include <vector>

// TypeError unless the path and the file type (format) were given as text:
// None for either is refused. `what` names the path ("model file" or
// "output file").
bool check_file_args(PyObject* m, const char* path, const char* type, const char* what);

// The class labels of an export: a one-dimensional float64 array in native
// byte order (any stride), copied into out. TypeError otherwise.
bool class_labels_from_array(PyObject* m, PyArrayObject* a, std::vector<double>& out);

// A new one-dimensional float32 array holding the first n labels; Error
// when there are fewer. nullptr with the Python error set on failure.
PyObject* class_labels_array(PyObject* m, const std::vector<float>& labels, uint32_t n);
