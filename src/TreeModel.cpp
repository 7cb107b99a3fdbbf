/*
 * Holds one decision tree as a flat node array, copies it deeply, writes it to and reads it from a
 * byte record, and checks it. Leaves own a heap array of num_classes - 1 floats when
 * has_leaf_arrays() holds, so copying, releasing, writing and reading each branch on that test as
 * evaluated for the current task and class count. release_leaf_arrays must therefore run before
 * those fields change. put decodes into a temporary, validates it and only then swaps it in, and
 * validate also derives max_feature and missing_left. SimpleTreeModel unpacks a TreeModel into one
 * vector per node field and has no byte form.
 */
#include "TreeModel.h"

#include <algorithm>

namespace tree {

// Starts with num_nodes value-initialised nodes and no leaves counted.
TreeModel::TreeModel(dravik::task_t task_, uint32_t num_classes_, uint32_t num_nodes_)
    : task(task_)
    , num_classes(num_classes_)
    , num_nodes(num_nodes_)
    , num_leaves(0)
    , nodes(num_nodes_, node_t {})
{
}

// Default-constructs the base and leaves the deep copy to operator=.
TreeModel::TreeModel(const TreeModel& other)
    : Model()
{
    *this = other;
}

TreeModel& TreeModel::operator=(const TreeModel& other)
{
    if (this == &other)
        return *this;
    // Frees this tree's arrays while task and num_classes still describe them; has_leaf_arrays is
    // then evaluated again with other's fields.
    release_leaf_arrays();
    task        = other.task;
    num_classes = other.num_classes;
    num_nodes   = other.num_nodes;
    num_leaves  = other.num_leaves;
    max_feature  = other.max_feature;
    missing_left = other.missing_left;
    // The nodes arrive with other's pointers, so each leaf still points at other's array until the
    // loop below gives it its own.
    nodes        = other.nodes;
    if (has_leaf_arrays()) {
        // One float fewer than classes: 3 classes give 2 floats per leaf, the last class being
        // implied (see SimpleTreeModel).
        const uint64_t k = uint64_t(num_classes) - 1;
        for (node_t& n : nodes) {
            if (n.is_leaf && n.leaf_proba != nullptr) {
                const float* src = n.leaf_proba;
                // Cleared before the allocation so the node never holds other's array if new
                // throws.
                n.leaf_proba     = nullptr;
                n.leaf_proba     = new float[k];
                std::copy(src, src + k, n.leaf_proba);
            } else if (n.is_leaf) {
                n.leaf_proba = nullptr;
            }
        }
    } else {
        // Without leaf arrays no leaf keeps other's pointer.
        for (node_t& n : nodes)
            if (n.is_leaf)
                n.leaf_proba = nullptr;
    }
    return *this;
}

TreeModel::~TreeModel() { release_leaf_arrays(); }

void TreeModel::release_leaf_arrays()
{
    if (!has_leaf_arrays())
        return;
    for (node_t& n : nodes) {
        if (n.is_leaf) {
            delete[] n.leaf_proba;
            n.leaf_proba = nullptr;
        }
    }
}

void TreeModel::get(Getter& getter)
{
    getter.add(task);
    getter.add(num_classes);
    getter.add(num_nodes);
    getter.add(num_leaves);
    const bool     arrays = has_leaf_arrays();
    const uint64_t k      = arrays ? uint64_t(num_classes) - 1 : 0;
    // Reserve once: the record size is known.
    uint64_t size = 16 + 24 * uint64_t(num_nodes);
    // Each node takes 24 bytes (16 raw plus the 8-byte slot) after the 16 header bytes, and each
    // leaf 4 * k more: 5 nodes with 3 leaves and 3 classes give 16 + 120 + 24 = 160.
    if (arrays)
        for (uint32_t i = 0; i < num_nodes; i++)
            size += nodes[i].is_leaf ? 4 * k : 0;
    getter.bytes().reserve(getter.bytes().size() + size);
    std::vector<float> zeros;
    for (uint32_t i = 0; i < num_nodes; i++) {
        const node_t& n = nodes[i];
        getter.add_bytes(&n, 16);
        // The pointer slot of a leaf carries no information (zero); that of
        // an inner node its flags (zero for every tree trained here).
        getter.add(n.is_leaf ? uint64_t(0) : (n.split_flags & kMissingLeft));
        if (arrays && n.is_leaf) {
            if (n.leaf_proba != nullptr) {
                getter.add_bytes(n.leaf_proba, 4 * k);
            } else {
                // A leaf without an array is written as k zeros, keeping the record length
                // reserved above.
                zeros.resize(k, 0.0f);
                getter.add_bytes(zeros.data(), 4 * k);
            }
        }
    }
}

void TreeModel::put(Setter& setter, uint64_t len)
{
    const uint64_t start = setter.get_offset();
    // len must fit in the remaining buffer and cover the 16 header bytes; every later read is
    // measured against start + len.
    if (setter.bytes_left() < len || len < 16)
        throw_inconsistent_model();
    const uint64_t end  = start + len;
    auto           left = [&]() { return end - setter.get_offset(); };

    // Decoding goes into a temporary so a throw leaves this tree unchanged.
    TreeModel t;
    setter.get(&t.task);
    setter.get(&t.num_classes);
    setter.get(&t.num_nodes);
    setter.get(&t.num_leaves);
    // Bounds num_nodes by the bytes left before the resize, so an oversized count cannot force a
    // large allocation.
    if (uint64_t(t.num_nodes) * 24 > left())
        throw_inconsistent_model();
    t.nodes.resize(t.num_nodes);
    const bool     arrays = t.has_leaf_arrays();
    const uint64_t k      = arrays ? uint64_t(t.num_classes) - 1 : 0;
    for (uint32_t i = 0; i < t.num_nodes; i++) {
        node_t& n = t.nodes[i];
        if (left() < 24)
            throw_inconsistent_model();
        setter.get_bytes(&n, 16);
        uint64_t slot = 0; // never a pointer taken from the bytes
        setter.get(&slot);
        // A leaf's slot is cleared; an inner node keeps only the kMissingLeft bit.
        if (n.is_leaf)
            n.leaf_proba = nullptr;
        else
            n.split_flags = slot & kMissingLeft;
        if (arrays && n.is_leaf) {
            if (left() < 4 * k)
                throw_inconsistent_model();
            n.leaf_proba = new float[k];
            setter.get_bytes(n.leaf_proba, 4 * k);
        }
    }
    // The record must be consumed exactly; short or trailing bytes are rejected.
    if (setter.get_offset() != end)
        throw_inconsistent_model();
    // Besides rejecting bad structure, this sets t's max_feature and missing_left, copied below.
    t.validate();

    // Released before num_classes is overwritten, since which nodes own arrays depends on it.
    release_leaf_arrays();
    task        = t.task;
    num_classes = t.num_classes;
    num_nodes   = t.num_nodes;
    num_leaves  = t.num_leaves;
    max_feature  = t.max_feature;
    missing_left = t.missing_left;
    nodes.swap(t.nodes);
    // t now holds the old nodes, whose arrays were released above; keep its
    // destructor from walking them with the new class count.
    t.num_classes = 0;
}

void TreeModel::validate()
{
    if (task != dravik::classification && task != dravik::regression)
        throw_inconsistent_model();
    if (task == dravik::classification && num_classes < 2)
        throw_inconsistent_model();
    if (num_nodes == 0 || nodes.size() != num_nodes)
        throw_inconsistent_model();
    // Walk the tree from the root: every split's children inside the node
    // array, no node reached twice (so every walk ends at a leaf). Nodes
    // not reachable from the root are never read by a walk.
    std::vector<uint8_t>  seen(num_nodes, 0);
    std::vector<uint32_t> stack;
    // A child is marked when pushed, so each node enters the stack at most once and the walk ends
    // even if the links form a cycle.
    stack.push_back(0);
    seen[0]        = 1;
    int32_t max_ft  = -1;
    bool    nan_left = false;
    while (!stack.empty()) {
        const node_t& n = nodes[stack.back()];
        stack.pop_back();
        if (n.is_leaf) {
            // A reachable classification leaf must own its array when leaf arrays are in use.
            if (task == dravik::classification && has_leaf_arrays() && n.leaf_proba == nullptr)
                throw_inconsistent_model();
            continue;
        }
        const uint32_t l = n.left_child, r = n.right_child;
        // Out-of-range, equal or already reached children are rejected, so the reachable nodes
        // form a tree.
        if (l >= num_nodes || r >= num_nodes || seen[l] || seen[r] || l == r)
            throw_inconsistent_model();
        seen[l] = seen[r] = 1;
        // Right is pushed first so the left subtree is walked first; max_ft and nan_left do not
        // depend on this order.
        stack.push_back(r);
        stack.push_back(l);
        max_ft   = std::max(max_ft, static_cast<int32_t>(n.feature));
        nan_left = nan_left || (n.split_flags & kMissingLeft) != 0;
    }
    // Stays -1 when the root is a leaf.
    max_feature  = max_ft;
    missing_left = nan_left;
}

SimpleTreeModel::SimpleTreeModel(const std::shared_ptr<TreeModel>& model)
    : task(model->task)
    , num_classes(model->num_classes)
    , num_nodes(model->num_nodes)
{
    node_id.resize(num_nodes);
    is_leaf.resize(num_nodes);
    leaf_values.resize(num_nodes);
    feature.resize(num_nodes);
    threshold.resize(num_nodes);
    left_child.resize(num_nodes);
    right_child.resize(num_nodes);
    missing_left.resize(num_nodes);
    const bool arrays = model->has_leaf_arrays();
    for (uint32_t i = 0; i < num_nodes; i++) {
        const TreeModel::node_t& n = model->nodes[i];
        node_id[i]                 = i;
        is_leaf[i]                 = n.is_leaf;
        feature[i]                 = n.feature;
        threshold[i]               = n.threshold;
        if (n.is_leaf) {
            // 0xFFFFFFFF marks a leaf's absent children.
            left_child[i]  = 0xFFFFFFFFu;
            right_child[i] = 0xFFFFFFFFu;
            if (arrays) {
                std::vector<float>& v   = leaf_values[i];
                float               sum = 0.0f;
                // Copies the k stored probabilities and appends 1 - their sum for the last class:
                // {0.2, 0.5} with 3 classes gives {0.2, 0.5, 0.3}; a null array gives zeros and a
                // final 1.
                for (uint32_t c = 0; c + 1 < num_classes; c++) {
                    const float p = n.leaf_proba != nullptr ? n.leaf_proba[c] : 0.0f;
                    v.push_back(p);
                    sum += p;
                }
                v.push_back(1.0f - sum);
            } else {
                leaf_values[i].assign(1, n.leaf_label);
            }
        } else {
            left_child[i]   = n.left_child;
            right_child[i]  = n.right_child;
            missing_left[i] = (n.split_flags & TreeModel::kMissingLeft) != 0;
            // Inner nodes get a single 0, so no entry of leaf_values is empty.
            leaf_values[i].assign(1, 0.0f);
        }
    }
}

void SimpleTreeModel::get(Getter&)
{
    // Always throws, as put does below.
    throw std::runtime_error(
        "SimpleTreeModels are just for testing; serialization/de-serialization API not implemented.");
}

void SimpleTreeModel::put(Setter&, uint64_t)
{
    throw std::runtime_error(
        "SimpleTreeModels are just for testing; serialization/de-serialization API not implemented.");
}

} // namespace tree
