// The model-byte capsule: serialised tree, forest and booster models owned by Python.
#include "Common.h"

#include <string>

#include "BoosterModel.h"
#include "DecisionTreeModel.h"
#include "RandomForestModel.h"

namespace {

// PyCapsule_IsValid and PyCapsule_GetPointer match on these names. A capsule made by model_get for
// an array's base is therefore refused where a model capsule is expected, and the reverse holds
// too.
const char* const kModelCapsule = "dravik.model";
const char* const kModelView    = "dravik.model_view";

// The capsule owns a shared byte vector; arrays from model_get hold another
// reference, so refilling the capsule never frees memory an array still views.
struct ModelBuffer {
    // Every buffer starts with a non-null empty vector, so buf->bytes can be dereferenced without
    // a null check.
    std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
};

// PyCapsule_GetPointer sets an exception when the pointer cannot be fetched. That exception is
// cleared because a capsule destructor must not leave one pending.
void model_delete(PyObject* capsule)
{
    auto* buf = static_cast<ModelBuffer*>(PyCapsule_GetPointer(capsule, kModelCapsule));
    if (buf == nullptr) {
        PyErr_Clear();
        return;
    }
    delete buf;
}

// Drops one reference held by an array. The vector is freed when the last of the capsule and its
// arrays lets go.
void model_view_delete(PyObject* capsule)
{
    delete static_cast<std::shared_ptr<std::vector<uint8_t>>*>(PyCapsule_GetPointer(capsule, kModelView));
}

// Raises TypeError for anything that is not a model capsule.
ModelBuffer* get_buffer(PyObject* m, PyObject* capsule)
{
    if (!PyCapsule_IsValid(capsule, kModelCapsule)) {
        PyErr_SetString(dravik_type_error_type(m), "No model_ptr available.");
        return nullptr;
    }
    return static_cast<ModelBuffer*>(PyCapsule_GetPointer(capsule, kModelCapsule));
}

} // namespace

// Copy-on-write. A use count above one means an array from model_get still views the vector. For
// example, after one model_get the count is 2, so the next write gives the capsule a new empty
// vector and the array keeps seeing the old bytes. The caller must fill the returned vector
// completely.
std::vector<uint8_t>* model_bytes_for_write(PyObject* m, PyObject* capsule)
{
    ModelBuffer* buf = get_buffer(m, capsule);
    if (buf == nullptr)
        return nullptr;
    // Arrays still view the current bytes: give the capsule a fresh vector.
    if (buf->bytes.use_count() > 1)
        buf->bytes = std::make_shared<std::vector<uint8_t>>();
    return buf->bytes.get();
}

// Never detaches. The pointer stays tied to the capsule's current vector only until a later
// model_bytes_for_write on the same capsule replaces it.
const std::vector<uint8_t>* model_bytes_for_read(PyObject* m, PyObject* capsule)
{
    ModelBuffer* buf = get_buffer(m, capsule);
    return buf == nullptr ? nullptr : buf->bytes.get();
}

// Arguments are ignored. The allocation sits inside the try block so that a failed new becomes a
// Python error. If PyCapsule_New fails, no destructor will ever run, so the buffer is freed here.
PyObject* model_allocate(PyObject* m, PyObject*)
{
    ModelBuffer* buf = nullptr;
    DRAVIK_TRY
    buf = new ModelBuffer();
    DRAVIK_CATCH(m, nullptr)
    PyObject* capsule = PyCapsule_New(buf, kModelCapsule, model_delete);
    if (capsule == nullptr)
        delete buf;
    return capsule;
}

// Returns (array, byte count). The array is built over the vector's own storage rather than a
// copy. An empty vector yields a zero-length array with a null data pointer and no base.
PyObject* model_get(PyObject* m, PyObject* capsule)
{
    ModelBuffer* buf = get_buffer(m, capsule);
    if (buf == nullptr)
        return nullptr;
    std::vector<uint8_t>& bytes = *buf->bytes;
    npy_intp              dims[1] = { static_cast<npy_intp>(bytes.size()) };
    PyObject* arr = PyArray_New(&PyArray_Type, 1, dims, NPY_UBYTE, nullptr, bytes.empty() ? nullptr : bytes.data(), 0,
                                NPY_ARRAY_CARRAY, nullptr);
    if (arr == nullptr)
        return nullptr;
    if (!bytes.empty()) {
        // The array keeps the bytes alive through its base object.
        auto*     ref  = new std::shared_ptr<std::vector<uint8_t>>(buf->bytes);
        PyObject* base = PyCapsule_New(ref, kModelView, model_view_delete);
        if (base == nullptr) {
            delete ref;
            Py_DECREF(arr);
            return nullptr;
        }
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) {
            Py_DECREF(base);
            Py_DECREF(arr);
            return nullptr;
        }
    }
    // The "O" format adds its own reference to arr, so the local reference is released afterwards.
    PyObject* result = Py_BuildValue("OK", arr, static_cast<unsigned long long>(bytes.size()));
    Py_DECREF(arr);
    return result;
}

// Arguments: the source array, the number of bytes to take from it, and the target capsule.
PyObject* model_put(PyObject* m, PyObject* args)
{
    PyArrayObject* py_arr  = nullptr;
    long long      count   = 0;
    PyObject*      capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O!LO", &PyArray_Type, &py_arr, &count, &capsule))
        return nullptr;
    // Zero is refused, so this method never leaves a capsule empty.
    if (count <= 0) {
        PyErr_SetString(dravik_type_error_type(m), "The number of model bytes must be larger than 0.");
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(py_arr)) {
        PyErr_SetString(dravik_type_error_type(m), "The model array must be C-contiguous.");
        return nullptr;
    }
    // The count is compared with the array's total byte size whatever its dtype. For example, a
    // float64 array of 4 elements holds 32 bytes, and a count of 10 copies only its first 10
    // bytes.
    if (static_cast<uint64_t>(count) > static_cast<uint64_t>(PyArray_NBYTES(py_arr))) {
        PyErr_SetString(dravik_type_error_type(m), "The number of model bytes is larger than the model array.");
        return nullptr;
    }
    // The write vector is fetched only after all checks pass, so a rejected call leaves the
    // capsule untouched. assign then replaces the whole contents.
    std::vector<uint8_t>* bytes = model_bytes_for_write(m, capsule);
    if (bytes == nullptr)
        return nullptr;
    const uint8_t* src = static_cast<const uint8_t*>(PyArray_DATA(py_arr));
    DRAVIK_TRY
    bytes->assign(src, src + count);
    DRAVIK_CATCH(m, nullptr)
    Py_RETURN_NONE;
}

namespace {

// One row per model kind, used to word the mismatch message.
struct model_kind_info_t {
    model_kind_t kind;
    const char*  name;
    const char*  reader; // the predict method of such a model
};

// The table order decides which kind is named when the bytes restore as more than one other kind.
const model_kind_info_t kModelKinds[] = {
    { model_kind_t::decision_tree, "a decision tree", "dtc_predict" },
    { model_kind_t::random_forest, "a random forest", "rfc_predict" },
    { model_kind_t::booster, "a booster", "booster_predict" },
};

// Whether the bytes restore as a model of that kind.
bool restores_as(model_kind_t kind, const std::vector<uint8_t>& bytes)
{
    // Any exception from put counts as "does not restore". The trial model is discarded either
    // way.
    try {
        switch (kind) {
        case model_kind_t::decision_tree: {
            dravik::DecisionTreeModel model;
            model.put(bytes);
            break;
        }
        case model_kind_t::random_forest: {
            dravik::RandomForestModel model;
            model.put(bytes);
            break;
        }
        case model_kind_t::booster: {
            dravik::BoosterModel model;
            model.put(bytes);
            break;
        }
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Always returns 1. It only rewrites the pending error when the id is zero, that error is the
// module's Error, and the capsule is a model capsule. In every other case the existing error is
// left as it is.
wrapperError_t name_capsule_model(PyObject* m, PyObject* capsule, uint64_t cache_id, model_kind_t wanted,
                                  const char* method)
{
    // Only a restore fails with the module's Error before anything else is
    // done; the cache is not the capsule.
    if (cache_id != 0 || !PyErr_ExceptionMatches(dravik_error_type(m)) || !PyCapsule_IsValid(capsule, kModelCapsule))
        return 1;
    // get_buffer cannot fail here, because the capsule was validated above.
    const std::vector<uint8_t>& bytes = *get_buffer(m, capsule)->bytes;
    // If the bytes restore as the wanted kind, the failure came from somewhere else, so the
    // original error stands.
    if (!bytes.empty() && restores_as(wanted, bytes))
        return 1;
    const model_kind_info_t* want = nullptr;
    for (const auto& k : kModelKinds)
        if (k.kind == wanted)
            want = &k;
    std::string msg = std::string("Inconsistent model data: ") + method + " reads " + want->name + ", and ";
    if (bytes.empty()) {
        msg += "the model capsule is empty.";
    } else {
        const model_kind_info_t* held = nullptr;
        // Finds the first other kind, in table order, whose restore succeeds. For example,
        // rfc_predict given booster bytes gives "Inconsistent model data: rfc_predict reads a
        // random forest, and the model capsule holds a booster (booster_predict reads it)."
        for (const auto& k : kModelKinds)
            if (k.kind != wanted && held == nullptr && restores_as(k.kind, bytes))
                held = &k;
        if (held != nullptr)
            msg += std::string("the model capsule holds ") + held->name + " (" + held->reader + " reads it).";
        else
            msg += "the " + std::to_string(bytes.size())
                + " bytes of the model capsule are not one, nor any other model of the module.";
    }
    // Replaces the pending error with the more specific message.
    PyErr_SetString(dravik_error_type(m), msg.c_str());
    return 1;
}
