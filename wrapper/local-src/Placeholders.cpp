// Methods whose engine is not built yet raise the module's Error.
#include "Common.h"

// Expands to a method with the usual (module, args) signature that ignores both arguments, sets
// the module's Error with the method's own name in the message, and returns nullptr so Python
// raises that error.
#define DRAVIK_PLACEHOLDER(name)                                                                                       \
    PyObject* name(PyObject* m, PyObject*)                                                                             \
    {                                                                                                                  \
        PyErr_SetString(dravik_error_type(m), #name " is not available yet.");                                         \
        return nullptr;                                                                                                \
    }

