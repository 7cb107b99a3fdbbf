// Methods whose engine is not built yet raise the module's Error.
#include "Common.h"

#define DRAVIK_PLACEHOLDER(name)                                                                                       \
    PyObject* name(PyObject* m, PyObject*)                                                                             \
    {                                                                                                                  \
        PyErr_SetString(dravik_error_type(m), #name " is not available yet.");                                         \
        return nullptr;                                                                                                \
    }

DRAVIK_PLACEHOLDER(rfc_import)
DRAVIK_PLACEHOLDER(rfc_export)
DRAVIK_PLACEHOLDER(booster_import)
DRAVIK_PLACEHOLDER(booster_export)
DRAVIK_PLACEHOLDER(generic_import)
DRAVIK_PLACEHOLDER(gf_set_params)
DRAVIK_PLACEHOLDER(gf_allocate)
DRAVIK_PLACEHOLDER(gf_transform)
DRAVIK_PLACEHOLDER(gf_partial_fit)
DRAVIK_PLACEHOLDER(gf_get_num_engineered_features)
DRAVIK_PLACEHOLDER(gf_get_output_array_dims)
DRAVIK_PLACEHOLDER(gf_import_graph)
DRAVIK_PLACEHOLDER(gf_export_graph)
