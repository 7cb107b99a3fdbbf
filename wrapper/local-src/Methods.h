// Handlers of the module's methods, in the order of the method table.
#pragma once

#include <Python.h>

// Each expansion of this list applies the macro passed as X to every method name, in the order
// written here. The declarations below and any other expansion of the list therefore see the same
// names in the same order. Adding a method means one more X(name) line here and a definition of
// that name with the shape declared below. A name that is listed but never defined leaves the
// declaration unresolved at link time.
#define DRAVIK_METHODS(X)                                                                                              \
    X(load_svmlight_file)                                                                                              \
    X(load_from_svmlight_format)                                                                                       \
    X(load_from_dense_vorn_format)                                                                                     \
    X(load_from_sparse_vorn_format)                                                                                    \
    X(load_from_l2sparse_vorn_format)                                                                                  \
    X(lr_fit)                                                                                                          \
    X(lr_predict_proba)                                                                                                \
    X(lr_predict)                                                                                                      \
    X(svm_fit)                                                                                                         \
    X(svm_predict)                                                                                                     \
    X(svm_decision_function)                                                                                           \
    X(linear_fit)                                                                                                      \
    X(linear_predict)                                                                                                  \
    X(dtc_fit)                                                                                                         \
    X(dtc_predict)                                                                                                     \
    X(rfc_fit)                                                                                                         \
    X(rfc_predict)                                                                                                     \
    X(rfc_optimize_trees)                                                                                              \
    X(rfc_import)                                                                                                      \
    X(rfc_export)                                                                                                      \
    X(rfc_cache)                                                                                                       \
    X(rfc_delete)                                                                                                      \
    X(booster_fit)                                                                                                     \
    X(booster_predict)                                                                                                 \
    X(booster_optimize_trees)                                                                                          \
    X(booster_import)                                                                                                  \
    X(booster_export)                                                                                                  \
    X(booster_cache)                                                                                                   \
    X(booster_delete)                                                                                                  \
    X(booster_apply)                                                                                                   \
    X(rbf_fit)                                                                                                         \
    X(rbf_transform)                                                                                                   \
    X(get_gpu_count)                                                                                                   \
    X(log_loss)                                                                                                        \
    X(accuracy)                                                                                                        \
    X(mean_squared_error)                                                                                              \
    X(hinge_loss)                                                                                                      \
    X(model_allocate)                                                                                                  \
    X(model_get)                                                                                                       \
    X(model_put)                                                                                                       \
    X(generic_import)                                                                                                  \
    X(gf_set_params)                                                                                                   \
    X(gf_allocate)                                                                                                     \
    X(gf_transform)                                                                                                    \
    X(gf_partial_fit)                                                                                                  \
    X(gf_get_num_engineered_features)                                                                                  \
    X(gf_get_output_array_dims)                                                                                        \
    X(gf_import_graph)                                                                                                 \
    X(gf_export_graph)

// Each name becomes a prototype of the CPython handler shape. m is the module object, which the
// handlers use to reach the module's error types. The second parameter is whatever Python passed:
// model_get, for one, treats it as the capsule itself, while the metric and model_put handlers
// unpack it as a tuple.
#define DRAVIK_DECLARE_METHOD(name) PyObject* name(PyObject* m, PyObject* args);
// Declares all 49 handlers in one go. The helper macro is undefined right after, so its name does
// not leak into the files that include this header.
DRAVIK_METHODS(DRAVIK_DECLARE_METHOD)
#undef DRAVIK_DECLARE_METHOD
