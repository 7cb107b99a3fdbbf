// Serialisable models: the byte frame (tree::Model with its Getter and
// Setter), one decision tree (tree::TreeModel) and its plain per-node view
// (tree::SimpleTreeModel).
//
// Byte forms are raw little-endian scalars without magic, version or padding.
// Model bytes come from outside (Python keeps them), so every reader checks
// each length against the bytes that remain before it allocates, and fails
// with "Inconsistent model data.".
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "TreeParams.h"

namespace tree {

[[noreturn]] inline void throw_inconsistent_model() { throw std::runtime_error("Inconsistent model data."); }

class Model {
public:
    // Appends raw scalars to a byte vector owned by the caller.
    class Getter {
    public:
        explicit Getter(std::vector<uint8_t>& vec)
            : vec_(&vec)
        {
        }

        template <typename T> void add(const T& value)
        {
            static_assert(std::is_trivially_copyable<T>::value, "raw scalars only");
            add_bytes(&value, sizeof(T));
        }

        void add_bytes(const void* src, uint64_t len)
        {
            const uint8_t* p = static_cast<const uint8_t*>(src);
            vec_->insert(vec_->end(), p, p + len);
        }

        // A nested model as its byte length (u64) and its bytes; an empty
        // pointer is the length 0 alone.
        template <typename M> void add_model(const std::shared_ptr<M>& model)
        {
            if (!model) {
                add(uint64_t(0));
                return;
            }
            std::vector<uint8_t> local;
            Getter               nested(local);
            model->get(nested);
            add(static_cast<uint64_t>(local.size()));
            add_bytes(local.data(), local.size());
        }

        std::vector<uint8_t>& bytes() { return *vec_; }

    private:
        std::vector<uint8_t>* vec_;
    };

    // Reads raw scalars from a byte vector owned by the caller, with bounds checks.
    class Setter {
    public:
        explicit Setter(const std::vector<uint8_t>& vec)
            : vec_(&vec)
            , offset_(0)
        {
        }

        template <typename T> void get(T* out)
        {
            static_assert(std::is_trivially_copyable<T>::value, "raw scalars only");
            get_bytes(out, sizeof(T));
        }

        void get_bytes(void* out, uint64_t len)
        {
            if (bytes_left() < len)
                throw_inconsistent_model();
            if (len > 0)
                std::memcpy(out, vec_->data() + offset_, len);
            offset_ += len;
        }

        void skip(uint64_t len)
        {
            if (bytes_left() < len)
                throw_inconsistent_model();
            offset_ += len;
        }

        uint64_t get_offset() const { return offset_; }
        uint64_t bytes_left() const { return vec_->size() - offset_; }
        uint64_t size() const { return vec_->size(); }

    private:
        const std::vector<uint8_t>* vec_;
        uint64_t                    offset_;
    };

    virtual ~Model() = default;
    virtual void get(Getter& getter)             = 0;
    virtual void put(Setter& setter, uint64_t len) = 0;
};

class TreeModel : public Model {
public:
    // 24 bytes, exactly as in the byte form (the pointer slot is written as zero).
    struct node_t {
        float    threshold;
        uint32_t feature : 31;
        uint32_t is_leaf : 1;
        union {
            uint32_t left_child;
            float    leaf_label;
        };
        uint32_t right_child;
        union {
            // Multi-class leaf: num_classes - 1 probabilities, owned by the model.
            float* leaf_proba;
            // Inner node: kMissingLeft set when a missing (NaN) value goes to
            // the left child. Only imported trees whose producer sends NaN
            // left there set it; every other writer leaves the word zero.
            uint64_t split_flags;
        };
    };
    static constexpr uint64_t kMissingLeft = 1;
    static_assert(sizeof(node_t) == 24, "node_t is 24 bytes");

    TreeModel() = default;
    TreeModel(dravik::task_t task, uint32_t num_classes, uint32_t num_nodes);
    TreeModel(const TreeModel& other);
    TreeModel& operator=(const TreeModel& other);
    ~TreeModel() override;

    void get(Getter& getter) override;
    // Restores the tree from exactly len bytes. The model changes only when
    // the whole record is consistent.
    void put(Setter& setter, uint64_t len) override;

    // Checks what a tree walk relies on (task, class count, at least one
    // node, children of every reachable split inside the node array and no
    // node reached twice) and recomputes max_feature and missing_left. Throws
    // "Inconsistent model data.". Code that fills the nodes from outside
    // calls it before the model is used.
    void validate();

    // Multi-class leaves own probability arrays.
    bool has_leaf_arrays() const { return num_classes > 2; }

    uint32_t            task        = 0;
    uint32_t            num_classes = 0;
    uint32_t            num_nodes   = 0;
    uint32_t            num_leaves  = 0;
    std::vector<node_t> nodes;
    // Largest feature index used by a split, -1 when the tree is one leaf:
    // a dataset must have more features than this.
    int32_t max_feature = -1;
    // Some reachable inner node sends a missing value left (set by validate).
    bool missing_left = false;

private:
    void release_leaf_arrays();
};

// The same tree as plain per-node arrays, read by the compressor and the
// model exporter. It has no byte form.
class SimpleTreeModel : public Model {
public:
    explicit SimpleTreeModel(const std::shared_ptr<TreeModel>& model);

    void get(Getter&) override;
    void put(Setter&, uint64_t) override;

    uint32_t                        task        = 0;
    uint32_t                        num_classes = 0;
    uint32_t                        num_nodes   = 0;
    std::vector<uint32_t>           node_id;
    std::vector<bool>               is_leaf;
    std::vector<std::vector<float>> leaf_values;
    std::vector<uint32_t>           feature;
    std::vector<float>              threshold;
    std::vector<uint32_t>           left_child;
    std::vector<uint32_t>           right_child;
    // Per node: a missing (NaN) value goes to the left child (inner nodes).
    std::vector<bool>               missing_left;
};

} // namespace tree
