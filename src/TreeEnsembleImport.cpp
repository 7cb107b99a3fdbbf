// Tree models built from the node arrays of a model file (tree::ModelImport).
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "ModelImport.h"
#include "TreeEnsembleModel.h"

namespace tree {

namespace {

    // Every leaf value of the tree is a finite number.
    bool finite_leaves(const TreeModel& t)
    {
        // k counts the class values a multi-class leaf holds (num_classes - 1); 0 means a single
        // label. E.g. 4 classes give 3 values and 2 classes give 0.
        const uint32_t k = t.num_classes > 2 ? t.num_classes - 1 : 0;
        for (const TreeModel::node_t& n : t.nodes) {
            if (!n.is_leaf)
                continue;
            if (k == 0 && !std::isfinite(n.leaf_label))
                return false;
            // Only the k class values are checked here; a multi-class leaf whose leaf_proba is
            // null passes.
            for (uint32_t c = 0; k > 0 && n.leaf_proba != nullptr && c < k; c++)
                if (!std::isfinite(n.leaf_proba[c]))
                    return false;
        }
        return true;
    }

} // namespace

// Imports trees [part * per, part * per + per) of the file, where per = T / n_parts; e.g. T = 10,
// n_parts = 3, part = 2 imports trees 6 to 8.
void TreeEnsembleModel::import(const std::shared_ptr<ModelImport>& model, uint32_t n_parts, uint32_t part)
{
    if (!model)
        throw std::logic_error("src/TreeEnsembleImport: model != nullptr");
    if (n_parts == 0 || part >= n_parts)
        throw std::logic_error("src/TreeEnsembleImport: part < n_parts");

    const auto& is_leaf   = model->tree_node_is_leaf();
    const auto& feature   = model->tree_node_feature();
    const auto& threshold = model->tree_node_threshold();
    const auto& left      = model->tree_node_left_child();
    const auto& right     = model->tree_node_right_child();
    const auto& leaves    = model->tree_node_leaf_vector();
    const auto& missing   = model->tree_node_missing_left();

    // The tree count comes from the is_leaf array; the other arrays are read with at(), which
    // throws std::out_of_range when one has fewer trees.
    const uint64_t T   = is_leaf.size();
    const uint64_t per = T / n_parts;
    const uint64_t k   = num_classes > 2 ? uint64_t(num_classes) - 1 : 0;

    // Built aside and appended only when every tree of the part is sound.
    std::vector<std::shared_ptr<TreeModel>> built;
    built.reserve(per);
    for (uint64_t i = 0; i < per; i++) {
        const uint64_t t = uint64_t(part) * per + i;
        const auto&    L = is_leaf.at(t);
        const uint64_t n = L.size();
        const auto&    F = feature.at(t);
        const auto&    H = threshold.at(t);
        const auto&    A = left.at(t);
        const auto&    B = right.at(t);
        const auto&    V = leaves.at(t);
        const auto&    M = missing.at(t);
        // All node arrays of a tree must have one entry per node, and n must fit in 31 bits before
        // the cast to uint32_t below.
        if (n == 0 || n > 0x7FFFFFFFu || F.size() != n || H.size() != n || A.size() != n || B.size() != n
            || V.size() != n || M.size() != n)
            throw std::runtime_error("The imported tree " + std::to_string(t) + " is malformed.");

        auto tm = std::make_shared<TreeModel>(task, num_classes, static_cast<uint32_t>(n));
        for (uint64_t j = 0; j < n; j++) {
            TreeModel::node_t& node = tm->nodes[j];
            node.threshold          = H[j];
            // Only the low 31 bits of the feature index are kept.
            node.feature            = F[j] & 0x7FFFFFFFu;
            node.is_leaf            = L[j] ? 1u : 0u;
            if (!L[j]) {
                node.left_child  = A[j];
                node.right_child = B[j];
                node.split_flags = M[j] ? TreeModel::kMissingLeft : 0;
                continue;
            }
            tm->num_leaves++;
            // A leaf needs at least max(k, 1) values; any beyond that are ignored.
            if (V[j].size() < (k == 0 ? 1 : k))
                throw std::runtime_error("The imported tree " + std::to_string(t) + " has a leaf with too few values.");
            if (k == 0) {
                node.leaf_label = V[j][0];
            } else {
                node.leaf_label = 0.0f;
                // Holds the k class values; leaf_label is left at 0 for these leaves.
                node.leaf_proba = new float[k];
                std::copy(V[j].begin(), V[j].begin() + k, node.leaf_proba);
            }
        }
        // Any validation failure is reported as a malformed tree with its index.
        try {
            tm->validate();
        } catch (const std::exception&) {
            throw std::runtime_error("The imported tree " + std::to_string(t) + " is malformed.");
        }
        // Forests and boosters alike: a leaf without a finite value would
        // answer predictions with NaN.
        if (!finite_leaves(*tm)) {
            // The model can give its own message for tree t; an empty one falls back to the
            // generic text.
            const std::string why = model->leaf_without_value(t);
            throw std::runtime_error(why.empty() ? "The model file holds a tree leaf without a finite value." : why);
        }
        built.push_back(std::move(tm));
    }
    // Capacity for the whole part is reserved once before insert_tree pushes onto both vectors.
    trees.reserve(trees.size() + built.size());
    tree_predictors.reserve(tree_predictors.size() + built.size());
    for (auto& tm : built)
        insert_tree(std::move(tm));
}

} // namespace tree
