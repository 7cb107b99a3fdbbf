// The eight gf_ methods: one graph feature preprocessor per capsule.
// Arguments are checked here (TypeError); engine failures become Error.
#include "Common.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "GraphFeaturePreprocessor.h"

namespace {

using GraphFeatures::GraphFeaturePreprocessor;

// Capsule destructor for preprocessors made by gf_allocate. Its address also tags those capsules,
// so preprocessor_of can compare against it; the capsules are created with a null name, which is
// why the pointer is read with nullptr.
void preprocessor_delete(PyObject* capsule)
{
    delete static_cast<GraphFeaturePreprocessor*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The preprocessor of a handle made by gf_allocate; null after raising
// TypeError for anything else (other capsules included).
GraphFeaturePreprocessor* preprocessor_of(PyObject* m, PyObject* handle)
{
    // Only an exact capsule whose destructor is preprocessor_delete is accepted, so capsules from
    // other modules are refused even when they hold a pointer.
    if (PyCapsule_CheckExact(handle) && PyCapsule_GetDestructor(handle) == preprocessor_delete) {
        void* p = PyCapsule_GetPointer(handle, nullptr);
        if (p != nullptr)
            return static_cast<GraphFeaturePreprocessor*>(p);
    }
    // Drops any error the capsule lookup set, so the caller sees only this TypeError.
    PyErr_Clear();
    PyErr_SetString(dravik_type_error_type(m), "The graph preprocessor is not available.");
    return nullptr;
}

// The three texts float64_rows needs for one argument: the message for the wrong rank, the message
// for the wrong dtype, and the name passed on to check_array.
struct ArrayMessages {
    const char* rank;
    const char* dtype;
    const char* name;
};
const ArrayMessages kInput { "Input features must be a two-dimensional numpy array.",
                             "The input features array uses the wrong data type. Expected data type: float64.",
                             "input features" };
const ArrayMessages kOutput { "Output features must be a two-dimensional numpy array.",
                              "The output features array uses the wrong data type. Expected data type: float64.",
                              "output features" };

// A two-dimensional float64 array in one C-ordered, aligned, native block.
PyArrayObject* float64_rows(PyObject* m, PyObject* obj, const ArrayMessages& msg)
{
    // Rank is checked before the cast, so a non-array object is refused here with the rank
    // message.
    if (!PyArray_Check(obj) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) != 2) {
        PyErr_SetString(dravik_type_error_type(m), msg.rank);
        return nullptr;
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
    // The dtype must already be float64: no conversion is attempted, so a float32 array is refused
    // rather than copied.
    if (PyArray_TYPE(a) != NPY_DOUBLE) {
        PyErr_SetString(dravik_type_error_type(m), msg.dtype);
        return nullptr;
    }
    // The remaining layout checks are left to check_array; a nonzero result refuses the array.
    if (check_array(m, a, NPY_DOUBLE, msg.name, "float64"))
        return nullptr;
    return a;
}

// Row count and column count of a two-dimensional array; the engine receives these together with
// the raw data pointer.
uint64_t rows_of(PyArrayObject* a) { return static_cast<uint64_t>(PyArray_DIM(a, 0)); }
uint64_t cols_of(PyArrayObject* a) { return static_cast<uint64_t>(PyArray_DIM(a, 1)); }
double*  data_of(PyArrayObject* a) { return static_cast<double*>(PyArray_DATA(a)); }

// Every gf_ method that mutates the preprocessor returns the integer -1 on success.
PyObject* success() { return PyLong_FromLong(-1); }

// Returns false so bool helpers can write `return set_type_error(...)` in one step.
bool set_type_error(PyObject* m, const std::string& msg)
{
    PyErr_SetString(dravik_type_error_type(m), msg.c_str());
    return false;
}

// repr(v) (shortened) and its type, for a message.
std::string described(PyObject* v)
{
    // Held while its repr runs, which may change the container it came from.
    Py_INCREF(v);
    // Stays "?" when repr raises or its result cannot be read as UTF-8.
    std::string text = "?";
    if (PyObject* r = PyObject_Repr(v)) {
        if (const char* u = PyUnicode_AsUTF8(r))
            text = u;
        Py_DECREF(r);
    }
    // Errors from repr are discarded so they cannot mask the TypeError built from this text.
    PyErr_Clear();
    // Texts over 60 bytes are cut to 57 bytes plus "...", which makes 60. The loop steps back over
    // UTF-8 continuation bytes (10xxxxxx) so the cut never splits a multibyte character.
    if (text.size() > 60) {
        size_t cut = 57; // at a character's first byte
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            cut--;
        text = text.substr(0, cut) + "...";
    }
    text += std::string(" (") + Py_TYPE(v)->tp_name + ")";
    Py_DECREF(v);
    return text;
}

// An int (bool included) that fits 32 bits: the value of `key`, or its
// item `index` when index >= 0.
bool int32_value(PyObject* m, PyObject* v, const std::string& key, Py_ssize_t index, int& out)
{
    // Builds the message for a key or a list item. For example, key "a_bins" with item 300 at
    // index 2 gives "...: \"a_bins\" holds 300 (int) at position 2."
    auto refuse = [&](const char* rule) {
        return set_type_error(m, std::string(rule) + ": \"" + key + "\"" + (index < 0 ? " is " : " holds ") + described(v)
                                     + (index < 0 ? "" : " at position " + std::to_string(index)) + ".");
    };
    // bool is a subclass of int, so True and False pass here as 1 and 0.
    if (!PyLong_Check(v))
        return refuse("Value of params must be an integer or a list of integers");
    int             overflow = 0;
    // The overflow flag covers values beyond long long; the range test then narrows the value to
    // int. For example, 2147483648 is refused.
    const long long x        = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || x < INT_MIN || x > INT_MAX) {
        PyErr_Clear();
        return refuse("Value of params does not fit in 32 bits");
    }
    out = static_cast<int>(x);
    return true;
}

// True when s ends with suffix; a suffix longer than s never matches.
bool ends_with(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Splits the dictionary into the int and the list-of-int maps.
bool convert_params(PyObject* m, PyObject* dict, std::unordered_map<std::string, int>& ints,
                    std::unordered_map<std::string, std::vector<int>>& lists)
{
    if (!PyDict_Check(dict))
        return set_type_error(m, "The input argument is not a dictionary.");
    PyObject*  key   = nullptr;
    PyObject*  value = nullptr;
    Py_ssize_t pos   = 0;
    // PyDict_Next yields borrowed references in the dictionary's order.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            return set_type_error(m, "Key of params must be a string: " + described(key) + ".");
        // Can return null for strings that cannot be encoded as UTF-8, such as those holding lone
        // surrogates.
        const char* utf8 = PyUnicode_AsUTF8(key);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return set_type_error(m, "Key of params must be a string: " + described(key) + " cannot be read as UTF-8.");
        }
        const std::string k(utf8);
        // The int test comes before the list test, so bools land in the int map.
        if (PyLong_Check(value)) {
            int x = 0;
            if (!int32_value(m, value, k, -1, x))
                return false;
            ints[k] = x;
        } else if (PyList_Check(value)) {
            std::vector<int> items;
            const Py_ssize_t n = PyList_GET_SIZE(value);
            for (Py_ssize_t i = 0; i < n; i++) {
                int x = 0;
                if (!int32_value(m, PyList_GET_ITEM(value, i), k, i, x))
                    return false;
                items.push_back(x);
            }
            // Only keys ending in "_bins" must be non-empty; an empty list under any other key is
            // kept.
            if (items.empty() && ends_with(k, "_bins"))
                return set_type_error(m, "Bins must not be empty: \"" + k + "\" is [].");
            lists[k] = std::move(items);
        } else {
            // Floats, tuples, None and every other type are refused, naming the key and the
            // value's repr and type.
            return set_type_error(m, "Value of params must be an integer or a list of integers: \"" + k + "\" is "
                                         + described(value) + ".");
        }
    }
    return true;
}

// A key the configuration does not read, or reads as the other kind of
// value, changes nothing: name each in a UserWarning before the graph is
// replaced. False when the warning is raised as an error (-W error).
bool warn_unread_keys(const std::unordered_map<std::string, int>& ints,
                      const std::unordered_map<std::string, std::vector<int>>& lists, PyObject* dict)
{
    // Fast path: every key is read as the kind given (1 for int, 2 for list), so no warning is
    // raised. A kind of 0 means the key is not read at all.
    if (std::all_of(ints.begin(), ints.end(), [](const auto& e) { return configParamKind(e.first) == 1; })
        && std::all_of(lists.begin(), lists.end(), [](const auto& e) { return configParamKind(e.first) == 2; }))
        return true;
    // In the dictionary's order; its keys are strings (convert_params).
    std::string unread;
    PyObject*   key   = nullptr;
    PyObject*   value = nullptr;
    Py_ssize_t  pos   = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Cannot be null here, since convert_params already read every key as UTF-8.
        const std::string k(PyUnicode_AsUTF8(key));
        const int         given = PyList_Check(value) ? 2 : 1;
        const int         read  = configParamKind(k);
        if (read == given)
            continue;
        // Builds a list such as 'x', 'y' (read as an int, given a list). The kind note is added
        // only for keys the configuration does read.
        unread += (unread.empty() ? "'" : ", '") + k + "'";
        if (read != 0)
            unread += read == 1 ? " (read as an int, given a list)" : " (read as a list, given an int)";
    }
    const std::string msg = "gf_set_params does not read these keys, which change nothing: " + unread + ".";
    // PyErr_WarnEx returns nonzero when the warning is raised as an exception; gf_set_params then
    // returns before setParams is called.
    return PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) == 0;
}

// Tests whether the two half-open byte ranges intersect; an empty array never overlaps. For
// example, a at [0,80) and b at [40,120) overlap because 0<120 and 40<80.
bool overlaps(PyArrayObject* a, PyArrayObject* b)
{
    const char* a0 = static_cast<const char*>(PyArray_DATA(a));
    const char* b0 = static_cast<const char*>(PyArray_DATA(b));
    const char* a1 = a0 + PyArray_NBYTES(a);
    const char* b1 = b0 + PyArray_NBYTES(b);
    return PyArray_NBYTES(a) > 0 && PyArray_NBYTES(b) > 0 && a0 < b1 && b0 < a1;
}

} // namespace

PyObject* gf_allocate(PyObject* m, PyObject*)
{
    GraphFeaturePreprocessor* p = nullptr;
    DRAVIK_TRY
    p = new GraphFeaturePreprocessor();
    DRAVIK_CATCH(m, nullptr)
    PyObject* capsule = PyCapsule_New(p, nullptr, preprocessor_delete);
    // No destructor has run yet, so the preprocessor is freed here if the capsule cannot be made.
    if (capsule == nullptr)
        delete p;
    return capsule;
}

PyObject* gf_set_params(PyObject* m, PyObject* args)
{
    PyObject *handle, *dict;
    if (!PyArg_ParseTuple(args, "OO", &handle, &dict))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    std::unordered_map<std::string, int>              ints;
    std::unordered_map<std::string, std::vector<int>> lists;
    // The dictionary is validated and warned about before setParams, so a refused dictionary or a
    // warning raised as an error leaves the preprocessor as it was.
    if (!convert_params(m, dict, ints, lists) || !warn_unread_keys(ints, lists, dict))
        return nullptr;
    DRAVIK_TRY
    p->setParams(ints, lists);
    DRAVIK_CATCH(m, nullptr)
    return success();
}

PyObject* gf_import_graph(PyObject* m, PyObject* args)
{
    PyObject *handle, *obj;
    if (!PyArg_ParseTuple(args, "OO", &handle, &obj))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    PyArrayObject* a = float64_rows(m, obj, kInput);
    if (a == nullptr)
        return nullptr;
    DRAVIK_TRY
    p->importGraph(data_of(a), rows_of(a), cols_of(a));
    DRAVIK_CATCH(m, nullptr)
    return success();
}

PyObject* gf_partial_fit(PyObject* m, PyObject* args)
{
    PyObject *handle, *obj;
    if (!PyArg_ParseTuple(args, "OO", &handle, &obj))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    PyArrayObject* a = float64_rows(m, obj, kInput);
    if (a == nullptr)
        return nullptr;
    DRAVIK_TRY
    p->updateGraph(data_of(a), rows_of(a), cols_of(a));
    DRAVIK_CATCH(m, nullptr)
    return success();
}

PyObject* gf_transform(PyObject* m, PyObject* args)
{
    PyObject *handle, *inObj, *outObj;
    if (!PyArg_ParseTuple(args, "OOO", &handle, &inObj, &outObj))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    PyArrayObject* in = float64_rows(m, inObj, kInput);
    if (in == nullptr)
        return nullptr;
    PyArrayObject* out = float64_rows(m, outObj, kOutput);
    if (out == nullptr || check_writeable(m, out, "output features"))
        return nullptr;
    // The output must match the input's row count. For example, 100 input rows and 99 output rows
    // give an error naming (100).
    if (rows_of(out) != rows_of(in)) {
        set_type_error(m, "The output features array must have as many rows as the input array ("
                              + std::to_string(rows_of(in)) + ").");
        return nullptr;
    }
    // enrichFeatureVectors reads the input while writing the output, so the two buffers must not
    // share any byte.
    if (overlaps(in, out)) {
        set_type_error(m, "The output features array must not share memory with the input array.");
        return nullptr;
    }
    DRAVIK_TRY
    p->enrichFeatureVectors(rows_of(in), data_of(in), cols_of(in), data_of(out), cols_of(out));
    DRAVIK_CATCH(m, nullptr)
    return success();
}

PyObject* gf_export_graph(PyObject* m, PyObject* args)
{
    PyObject *handle, *obj;
    if (!PyArg_ParseTuple(args, "OO", &handle, &obj))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    // The kInput messages also apply to this array, which the engine fills; check_writeable is
    // then given the name "output".
    PyArrayObject* a = float64_rows(m, obj, kInput);
    if (a == nullptr || check_writeable(m, a, "output"))
        return nullptr;
    DRAVIK_TRY
    p->exportGraph(data_of(a), rows_of(a), cols_of(a));
    DRAVIK_CATCH(m, nullptr)
    return success();
}

PyObject* gf_get_num_engineered_features(PyObject* m, PyObject* args)
{
    PyObject* handle;
    if (!PyArg_ParseTuple(args, "O", &handle))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    // The count is returned as a Python int through an unsigned conversion.
    return PyLong_FromUnsignedLongLong(p->getNumEngineeredFeatures());
}

PyObject* gf_get_output_array_dims(PyObject* m, PyObject* args)
{
    PyObject* handle;
    if (!PyArg_ParseTuple(args, "O", &handle))
        return nullptr;
    GraphFeaturePreprocessor* p = preprocessor_of(m, handle);
    if (p == nullptr)
        return nullptr;
    const std::pair<uint64_t, uint64_t> d = p->getOutputArrayDimensions();
    // The two dimensions are returned as a two-element list, each packed with K as an unsigned
    // long long.
    return Py_BuildValue("[KK]", static_cast<unsigned long long>(d.first), static_cast<unsigned long long>(d.second));
}
