// Shared by the model-import fuzzers: a read must either throw a
// std::exception or give trees that pass every check the consumers rely on.
#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "ModelImport.h"
#include "fuzz_common.h"

namespace fuzz {

// Walks each tree depth-first from node 0 with an explicit stack, so the per-tree arrays must
// match in length and every node must be reached exactly once.
inline void check_import(const tree::ModelImport& m)
{
    const size_t T = m.tree_node_is_leaf().size();
    FUZZ_CHECK(T > 0 && m.get_num_trees() == T);
    FUZZ_CHECK(m.tree_node_id().size() == T && m.tree_node_leaf_value().size() == T
               && m.tree_node_leaf_vector().size() == T && m.tree_node_feature().size() == T
               && m.tree_node_threshold().size() == T && m.tree_node_left_child().size() == T
               && m.tree_node_right_child().size() == T);
    // One more than the largest feature index used by any split node; leaves do not count. For
    // example, splits on features 0 and 3 give 4.
    uint32_t need = 0;
    for (size_t t = 0; t < T; t++) {
        const auto&  leaf = m.tree_node_is_leaf()[t];
        const size_t n    = leaf.size();
        FUZZ_CHECK(n > 0);
        FUZZ_CHECK(m.tree_node_id()[t].size() == n && m.tree_node_leaf_value()[t].size() == n
                   && m.tree_node_leaf_vector()[t].size() == n && m.tree_node_feature()[t].size() == n
                   && m.tree_node_threshold()[t].size() == n && m.tree_node_left_child()[t].size() == n
                   && m.tree_node_right_child()[t].size() == n);
        std::vector<int> reached(n, 0);
        std::vector<uint32_t> stack { 0 };
        size_t                count = 0;
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            // The bound is tested before reached[i] is read; a node reached twice means a cycle or
            // a child shared by two parents.
            FUZZ_CHECK(i < n && reached[i] == 0);
            reached[i] = 1;
            count++;
            FUZZ_CHECK(m.tree_node_leaf_vector()[t][i].size() == 1);
            // With this bound, the +1 below cannot wrap a uint32_t.
            FUZZ_CHECK(m.tree_node_feature()[t][i] <= 0x7FFFFFFFu);
            if (!leaf[i]) {
                const float thr = m.tree_node_threshold()[t][i];
                FUZZ_CHECK(std::fpclassify(thr) != FP_SUBNORMAL || thr < 0.0f); // never read as a 0 that sends 0 right
                need = std::max(need, m.tree_node_feature()[t][i] + 1);
                stack.push_back(m.tree_node_left_child()[t][i]);
                stack.push_back(m.tree_node_right_child()[t][i]);
            }
        }
        // Every node must hang from the root, and the check above means each one is reached only
        // once.
        FUZZ_CHECK(count == n);
    }
    // The reader's minimum must equal the value derived from the splits exactly, not just cover
    // it.
    FUZZ_CHECK(m.get_min_num_features() == need);
    if (m.num_features_valid())
        FUZZ_CHECK(need <= m.num_features());
    if (m.num_classes_valid())
        FUZZ_CHECK(m.class_labels().size() == m.num_classes());
}

// The first byte picks the ensemble kind, the rest is the file.
inline int import_one(const char* type, const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // An odd first byte reads the file as a forest, an even one as boosting.
    const dravik::ensemble_t kind = data[0] & 1 ? dravik::ensemble_t::forest : dravik::ensemble_t::boosting;
    const std::string&       path = write_input(data + 1, size - 1);
    try {
        tree::ModelImport m(path, type, kind);
        check_import(m);
    } catch (const std::exception&) {
    }
    return 0;
}

} // namespace fuzz
