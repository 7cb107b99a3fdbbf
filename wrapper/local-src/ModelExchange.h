// Argument and result helpers of the model import and export methods
// (rfc_import, rfc_export, booster_import, booster_export, generic_import).
#pragma once

#include "Common.h"
#include "ModelCache.h"

#include <cstdint>
#include <string>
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

// The export of a forest or booster: the cached model for a non-zero id, else
// the capsule's, written to path in the given format.
template <class M>
wrapperError_t export_cached(PyObject* m, ModelCache<M>& cache, const std::string& path, const std::string& format,
                             uint64_t cache_id, const std::vector<double>& class_labels, const std::string& version,
                             PyObject* capsule)
{
    M model;
    if (cached_or_restored(m, cache, cache_id, capsule, model))
        return 1;
    DRAVIK_TRY
    model.export_model(path, format, class_labels, version);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// Arguments of rfc_export and booster_export: (path, format, cache id,
// float64 class labels, version text or None, capsule).
using export_fn_t = wrapperError_t (*)(PyObject*, const std::string&, const std::string&, uint64_t&,
                                       const std::vector<double>&, const std::string&, PyObject*);
PyObject* export_method(PyObject* m, PyObject* args, export_fn_t export_fn);
