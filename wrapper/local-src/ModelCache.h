// In-memory caches of restored (compressed) forest and booster models,
// addressed by a 1-based id that the Python side keeps beside the model's
// capsule; 0 means "not cached". Ids are handed out in increasing order and
// never reused: deleting empties the slot, which stays in the array. The
// Python methods hold the interpreter lock, so the caches need no lock of
// their own; each entry's mutex still serialises work on its model.
//
// M is a model front class (dravik::RandomForestModel, dravik::BoosterModel):
// default-constructible, copyable (copies share the engine model), with
// put(bytes) and compressed_tree().
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.h"

template <class M> class ModelCache {
public:
    // Appends a copy (sharing the model) and returns its id.
    uint64_t remember(const M& model)
    {
        entries_.push_back(model);
        live_.push_back(1);
        return entries_.size();
    }

    // A copy of entry id, sharing the cached engine model.
    M get(uint64_t id) const
    {
        check(id);
        return entries_[id - 1];
    }

    // Empties slot id; the id is not handed out again.
    void forget(uint64_t id)
    {
        if (id == 0)
            throw std::runtime_error("Trying to remove a model from the cache that has not been cached.");
        check(id);
        entries_[id - 1] = M();
        live_[id - 1]    = 0;
    }

    uint64_t size() const { return entries_.size(); }

private:
    void check(uint64_t id) const
    {
        if (id == 0 || id > entries_.size())
            throw std::runtime_error("The model cache id " + std::to_string(id) + " does not name a cached model.");
        if (!live_[id - 1])
            throw std::runtime_error("The model cache id " + std::to_string(id)
                                     + " names a model that has been deleted from the cache.");
    }

    std::vector<M>       entries_;
    std::vector<uint8_t> live_;
};

// The model of a predict, optimize or export call: the cached entry for a
// non-zero id (the capsule is not looked at), else a new model restored from
// the capsule's bytes. Returns 1 with the Python error set on failure.
template <class M> wrapperError_t cached_or_restored(PyObject* m, ModelCache<M>& cache, uint64_t id, PyObject* capsule,
                                                     M& out)
{
    if (id == 0) {
        const std::vector<uint8_t>* bytes = model_bytes_for_read(m, capsule);
        if (bytes == nullptr)
            return 1;
        DRAVIK_TRY
        M model;
        model.put(*bytes);
        out = model;
        return 0;
        DRAVIK_CATCH(m, 1)
    }
    DRAVIK_TRY
    out = cache.get(id);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// rfc_cache / booster_cache: restores the capsule's model and caches it when
// it is compressed; returns the new id, or 0 when nothing was added.
template <class M> wrapperError_t cache_from_capsule(PyObject* m, ModelCache<M>& cache, PyObject* capsule, uint64_t& id)
{
    id                                = 0;
    const std::vector<uint8_t>* bytes = model_bytes_for_read(m, capsule);
    if (bytes == nullptr)
        return 1;
    DRAVIK_TRY
    M model;
    model.put(*bytes);
    if (model.compressed_tree())
        id = cache.remember(model);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// The Python methods rfc_cache/booster_cache ("O": the capsule; returns the
// id as "K") and rfc_delete/booster_delete ("K": the id; returns None).
template <class M> PyObject* cache_method(PyObject* m, PyObject* args, ModelCache<M>& cache)
{
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule))
        return nullptr;
    uint64_t id = 0;
    if (cache_from_capsule(m, cache, capsule, id))
        return nullptr;
    return Py_BuildValue("K", static_cast<unsigned long long>(id));
}

template <class M> PyObject* delete_method(PyObject* m, PyObject* args, ModelCache<M>& cache)
{
    unsigned long long id = 0;
    if (!PyArg_ParseTuple(args, "K", &id))
        return nullptr;
    DRAVIK_TRY
    cache.forget(id);
    DRAVIK_CATCH(m, nullptr)
    Py_RETURN_NONE;
}

// rfc_optimize_trees / booster_optimize_trees: compresses the cached model
// (non-zero id) or the capsule's, which is cached first and gets the
// compressed bytes back.
template <class M>
wrapperError_t optimize_cached(PyObject* m, ModelCache<M>& cache, dravik::DenseDataset data, uint64_t& cache_id,
                               PyObject* capsule, const char* tree_format)
{
    if (model_bytes_for_read(m, capsule) == nullptr)
        return 1;
    M model;
    if (cached_or_restored(m, cache, cache_id, capsule, model))
        return 1;
    DRAVIK_TRY
    if (cache_id == 0)
        cache_id = cache.remember(model);
    const std::string format = tree_format != nullptr ? tree_format : "auto";
    if (format.compare(0, 13, "kavel_tensors") == 0)
        throw std::runtime_error("Kavel library supported only in Merrow systems");
    model.compress(data);
    std::vector<uint8_t>* bytes = model_bytes_for_write(m, capsule);
    if (bytes == nullptr)
        return 1;
    model.get(*bytes);
    return 0;
    DRAVIK_CATCH(m, 1)
}

// Arguments of the optimize methods: (num_ex, num_ft, float32 rows, cache id,
// capsule, tree format or None); returns (id, "compress_trees").
using optimize_fn_t = wrapperError_t (*)(PyObject*, dravik::DenseDataset, uint64_t&, PyObject*, const char*);
PyObject* optimize_method(PyObject* m, PyObject* args, optimize_fn_t optimize_fn);

namespace dravik {
class RandomForestModel;
class BoosterModel;
} // namespace dravik

// The forest cache (forest bindings) and the booster cache (booster
// bindings), each with the function that appends to it and returns the id.
extern ModelCache<dravik::RandomForestModel> forestManager;
extern ModelCache<dravik::BoosterModel>      boosterManager;
uint64_t                                     remember_forest(dravik::RandomForestModel model);
uint64_t                                     remember_booster(dravik::BoosterModel model);
