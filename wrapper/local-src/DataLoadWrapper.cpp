// Methods that load vorn and svmlight data files.
#include <cstring>

#include "Common.h"
#include "Loaders.h"

namespace {

const char* const kChunksMsg = "The number of chunks must be at least 1.";

// Keeps the dataset alive for the rest of the process and returns its handle.
PyObject* register_dataset(std::shared_ptr<glm::Dataset> data)
{
    // The handle is the dataset's address, taken before the move. Pushing into datasetManager
    // first is what lets get_dataset_from_handle accept these bytes later, and it keeps the
    // dataset alive even if building the bytes object fails.
    glm::Dataset* addr = data.get();
    datasetManager.push_back(std::move(data));
    // The buffer is sizeof(addr) bytes, 8 on a 64-bit build: the raw pointer value copied byte by
    // byte and returned as a Python bytes object.
    char buf[sizeof(addr)];
    std::memcpy(buf, &addr, sizeof(addr));
    return Py_BuildValue("y#", buf, static_cast<Py_ssize_t>(sizeof(buf)));
}

// L is a loader class built from (path, chunk count) whose get_data result is registered; all
// three vorn methods share this body.
template <class L> PyObject* load_vorn(PyObject* m, PyObject* args)
{
    const char* path   = nullptr;
    long long   unused = 0;
    long long   chunks = 0;
    if (!PyArg_ParseTuple(args, "sLL", &path, &unused, &chunks))
        return nullptr;
    // A chunk count below 1 raises the module's Error, not TypeError, as in the svmlight methods.
    if (chunks < 1) {
        PyErr_SetString(dravik_error_type(m), kChunksMsg);
        return nullptr;
    }
    // This check comes before the narrowing cast below: 4294967296 chunks would otherwise become 0
    // in uint32_t.
    if (chunks > static_cast<long long>(UINT32_MAX)) {
        // No file holds more than 2^32 - 1 points.
        PyErr_SetString(dravik_error_type(m), "Number of partitions cannot be bigger than number of examples (in the "
                                              "dual) or features (in the primal).");
        return nullptr;
    }
    // Any exception from the loader, such as an unreadable file, becomes the module's Error via
    // set_engine_error.
    DRAVIK_TRY
    L loader(path, static_cast<uint32_t>(chunks));
    return register_dataset(loader.get_data());
    DRAVIK_CATCH(m, nullptr)
}

// Parses "sLL" (path, feature count, chunk count) for the svmlight methods.
bool parse_svmlight_args(PyObject* m, PyObject* args, const char*& path, uint32_t& num_ft, uint64_t& chunks)
{
    long long ft = 0, ch = 0;
    if (!PyArg_ParseTuple(args, "sLL", &path, &ft, &ch))
        return false;
    if (ch < 1) {
        PyErr_SetString(dravik_error_type(m), kChunksMsg);
        return false;
    }
    // The feature count must fit uint32_t; 0 passes this check.
    if (ft < 0 || ft > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(dravik_error_type(m), "The number of features must be between 0 and 4294967295.");
        return false;
    }
    num_ft = static_cast<uint32_t>(ft);
    chunks = static_cast<uint64_t>(ch);
    return true;
}

// New 1-d array owning a copy of n elements.
PyObject* copy_to_array(int typenum, const void* src, uint64_t n, size_t elem_B)
{
    npy_intp  dims[1] = { static_cast<npy_intp>(n) };
    PyObject* arr     = PyArray_SimpleNew(1, dims, typenum);
    // With n of 0 the array is empty and memcpy is skipped, so src may be null then; a null arr
    // leaves the numpy error set.
    if (arr != nullptr && n > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), src, n * elem_B);
    return arr;
}

} // namespace

PyObject* load_from_dense_vorn_format(PyObject* m, PyObject* args) { return load_vorn<glm::DenseVornLoader>(m, args); }

PyObject* load_from_sparse_vorn_format(PyObject* m, PyObject* args)
{
    return load_vorn<glm::SparseVornLoader>(m, args);
}

PyObject* load_from_l2sparse_vorn_format(PyObject* m, PyObject* args)
{
    return load_vorn<glm::L2SparseVornLoader>(m, args);
}

PyObject* load_from_svmlight_format(PyObject* m, PyObject* args)
{
    const char* path   = nullptr;
    uint32_t    num_ft = 0;
    uint64_t    chunks = 0;
    if (!parse_svmlight_args(m, args, path, num_ft, chunks))
        return nullptr;
    DRAVIK_TRY
    glm::SvmLightLoader loader(path, chunks, num_ft);
    return register_dataset(loader.get_data());
    DRAVIK_CATCH(m, nullptr)
}

PyObject* load_svmlight_file(PyObject* m, PyObject* args)
{
    const char* path   = nullptr;
    uint32_t    num_ft = 0;
    uint64_t    chunks = 0;
    if (!parse_svmlight_args(m, args, path, num_ft, chunks))
        return nullptr;
    // Declared outside the try block so the dataset outlives the loader. It is never registered,
    // so it is freed when this method returns, after its contents were copied below.
    std::shared_ptr<glm::SparseDataset> data;
    DRAVIK_TRY
    glm::SvmLightLoader loader(path, chunks, num_ft);
    data = loader.get_data();
    DRAVIK_CATCH(m, nullptr)

    const uint32_t num_ex = data->num_ex;
    const uint64_t nnz    = data->num_nz;
    const uint32_t shape[2] = { num_ex, data->num_ft };

    // Five copies in this order: shape [num_ex, num_ft], values, feature indices, num_ex + 1 row
    // offsets and labels; 3 points with 7 nonzeros give arrays of 2, 7, 7, 4 and 3 elements.
    PyObject* items[5] = {
        copy_to_array(NPY_UINT, shape, 2, sizeof(uint32_t)),
        copy_to_array(NPY_FLOAT, data->data_.val, nnz, sizeof(float)),
        copy_to_array(NPY_UINT, data->data_.ind, nnz, sizeof(uint32_t)),
        copy_to_array(NPY_ULONG, data->data_.start, uint64_t(num_ex) + 1, sizeof(uint64_t)),
        copy_to_array(NPY_FLOAT, data->data_.labs, num_ex, sizeof(float)),
    };
    PyObject* list = nullptr;
    bool      ok   = true;
    // ok turns false at the first null array and stays false.
    for (PyObject* it : items)
        ok = ok && it != nullptr;
    if (ok)
        list = PyList_New(5);
    // PyList_New is skipped when an array failed; a failed array or list drops every array made,
    // while on success the list owns them.
    if (list != nullptr) {
        for (int i = 0; i < 5; i++)
            PyList_SET_ITEM(list, i, items[i]); // steals the reference
        return list;
    }
    for (PyObject* it : items)
        Py_XDECREF(it);
    return nullptr;
}
