// Ensembles for the ensemble and compression tests: trees trained by the
// exact builder on random tables, and hand-made trees of chosen shapes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "DenseDatasetInt.h"
#include "ExactTreeBuilder.h"
#include "TreeEnsembleModel.h"
#include "TreeModel.h"

namespace ens_test {

// A table over owned rows. Labels: regression targets, or classes 0 .. k-1.
struct Table {
    uint32_t                           num_ex = 0, num_ft = 0;
    std::vector<float>                 x, y;
    std::shared_ptr<glm::DenseDataset> d;

    Table() = default;
    Table(uint32_t num_ex_, uint32_t num_ft_, std::vector<float> x_, std::vector<float> y_ = {})
        : num_ex(num_ex_)
        , num_ft(num_ft_)
        , x(std::move(x_))
        , y(std::move(y_))
    {
        if (y.size() < num_ex)
            y.resize(num_ex, 0.0f);
        d = std::make_shared<glm::DenseDataset>(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0,
                                                0, y.data(), x.data(), false);
    }
    // Copies view their own rows.
    Table(const Table& o)
        : Table(o.num_ex, o.num_ft, o.x, o.y)
    {
    }
    Table& operator=(const Table& o)
    {
        if (this != &o)
            *this = Table(o.num_ex, o.num_ft, o.x, o.y);
        return *this;
    }
    Table(Table&&)            = default;
    Table& operator=(Table&&) = default;

    const float* row(uint32_t r) const { return x.data() + uint64_t(r) * num_ft; }
};

// num_ex rows of num_ft normal values; classes (num_classes >= 2) or a
// regression target from a few features. Values are rounded to 1/8 so that
// rows often equal thresholds.
inline Table random_table(uint32_t num_ex, uint32_t num_ft, uint32_t num_classes, bool regression, uint32_t seed)
{
    std::mt19937                    g(seed);
    std::normal_distribution<float> nd;
    std::vector<float>              x(uint64_t(num_ex) * num_ft), y(num_ex);
    for (float& v : x)
        v = std::round(nd(g) * 8.0f) / 8.0f;
    for (uint32_t i = 0; i < num_ex; i++) {
        const float* r = x.data() + uint64_t(i) * num_ft;
        const float  s = r[0] + 0.5f * r[1 % num_ft] - r[2 % num_ft] * r[3 % num_ft] + 0.3f * nd(g);
        if (regression)
            y[i] = s;
        else
            y[i] = static_cast<float>(static_cast<uint32_t>(std::fabs(s) * 1.7f) % num_classes);
    }
    return Table(num_ex, num_ft, std::move(x), std::move(y));
}

// One tree trained by the exact builder on a bootstrap sample of the table.
inline std::shared_ptr<tree::TreeModel> train_tree(Table& t, bool regression, uint32_t num_classes, uint32_t max_depth,
                                                   uint32_t seed)
{
    dravik::DecisionTreeParams p;
    p.task            = regression ? dravik::regression : dravik::classification;
    p.split_criterion = regression ? dravik::mse : dravik::gini;
    p.num_classes     = regression ? 2 : num_classes;
    p.max_depth       = max_depth;
    p.random_state    = seed;
    p.bootstrap       = true;
    p.n_threads       = 1;
    if (regression) {
        tree::ExactTreeBuilder<tree::RegTreeNode> b(t.d.get(), p);
        b.init();
        b.build(nullptr);
        return b.get_model();
    }
    if (num_classes == 2) {
        tree::ExactTreeBuilder<tree::ClTreeNode> b(t.d.get(), p);
        b.init();
        b.build(nullptr);
        return b.get_model();
    }
    tree::ExactTreeBuilder<tree::MultiClTreeNode> b(t.d.get(), p);
    b.init();
    b.build(nullptr);
    return b.get_model();
}

inline std::shared_ptr<tree::TreeEnsembleModel> train_ensemble(Table& t, bool regression, uint32_t num_classes,
                                                               uint32_t n_trees, uint32_t max_depth, uint32_t seed)
{
    auto e = std::make_shared<tree::TreeEnsembleModel>(regression ? dravik::regression : dravik::classification,
                                                       regression ? 2 : num_classes);
    for (uint32_t i = 0; i < n_trees; i++)
        e->insert_tree(train_tree(t, regression, num_classes, max_depth, seed * 7919 + i));
    return e;
}

// Hand-made trees.
using node_t = tree::TreeModel::node_t;

inline node_t split_node(uint32_t feature, float thr, uint32_t l, uint32_t r)
{
    node_t n {};
    n.threshold   = thr;
    n.feature     = feature;
    n.is_leaf     = 0;
    n.left_child  = l;
    n.right_child = r;
    return n;
}

inline node_t leaf_node(float value)
{
    node_t n {};
    n.is_leaf    = 1;
    n.leaf_label = value;
    return n;
}

// Builds a tree from nodes; for num_classes > 2 every leaf gets class values
// (leaf value v gives v, v / 2, v / 4, ...).
inline std::shared_ptr<tree::TreeModel> make_tree(dravik::task_t task, uint32_t num_classes,
                                                  const std::vector<node_t>& nodes)
{
    auto m = std::make_shared<tree::TreeModel>(task, num_classes, static_cast<uint32_t>(nodes.size()));
    for (size_t i = 0; i < nodes.size(); i++) {
        m->nodes[i] = nodes[i];
        if (nodes[i].is_leaf) {
            m->num_leaves++;
            if (num_classes > 2) {
                float* p = new float[num_classes - 1];
                float  v = nodes[i].leaf_label;
                for (uint32_t c = 0; c + 1 < num_classes; c++, v *= 0.5f)
                    p[c] = v;
                m->nodes[i].leaf_proba = p;
            }
        }
    }
    m->validate();
    return m;
}

// A comb: depth tests on features f0 + (i mod span), each with a leaf on
// one side (alternating) and the rest of the comb on the other.
inline std::shared_ptr<tree::TreeModel> comb_tree(dravik::task_t task, uint32_t num_classes, uint32_t depth,
                                                  uint32_t f0, uint32_t span, float leaf0)
{
    std::vector<node_t> nodes;
    nodes.reserve(2 * size_t(depth) + 1);
    for (uint32_t i = 0; i < depth; i++) {
        const uint32_t self = static_cast<uint32_t>(nodes.size());
        const uint32_t leaf = self + 1, next = self + 2;
        const float    thr  = 0.25f * float(int(i % 7) - 3);
        if (i % 2 == 0)
            nodes.push_back(split_node(f0 + i % span, thr, leaf, next));
        else
            nodes.push_back(split_node(f0 + i % span, thr, next, leaf));
        nodes.push_back(leaf_node(leaf0 + float(i)));
    }
    nodes.push_back(leaf_node(leaf0 - 1.0f));
    // The last "next" is the final leaf at index 2 * depth.
    return make_tree(task, num_classes, nodes);
}

// Sum of the plain trees' outputs per row (the reference of every
// ensemble and compressed test), walking each tree with the plain rule:
// each output starts at its value in out and takes the trees in order.
inline std::vector<double> reference_sums(const tree::TreeEnsembleModel& e, const Table& t, bool multi,
                                          std::vector<double> out)
{
    const uint32_t k = multi ? e.num_classes - 1 : 1;
    for (uint32_t r = 0; r < t.num_ex; r++)
        for (const auto& tr : e.trees) {
            const node_t* leaf = tree::TreePredictor::walk(tr->nodes.data(), t.row(r));
            for (uint32_t c = 0; c < k; c++)
                out[uint64_t(r) * k + c] += multi ? double(leaf->leaf_proba[c]) : double(leaf->leaf_label);
        }
    return out;
}

inline std::vector<double> reference_sums(const tree::TreeEnsembleModel& e, const Table& t, bool multi,
                                          double init = 0.0)
{
    const uint32_t k = multi ? e.num_classes - 1 : 1;
    return reference_sums(e, t, multi, std::vector<double>(uint64_t(t.num_ex) * k, init));
}

// Moves the features of every tree: feature f becomes f * stride + offset.
inline void spread_features(tree::TreeEnsembleModel& e, uint32_t stride, uint32_t offset)
{
    for (auto& tr : e.trees) {
        for (auto& n : tr->nodes)
            if (!n.is_leaf)
                n.feature = n.feature * stride + offset;
        tr->validate();
    }
}

// The same rows with feature f placed at column f * stride + offset of a
// table of num_ft_wide columns (the others 0).
inline Table spread_table(const Table& t, uint32_t stride, uint32_t offset, uint32_t num_ft_wide)
{
    std::vector<float> x(uint64_t(t.num_ex) * num_ft_wide, 0.0f);
    for (uint32_t r = 0; r < t.num_ex; r++)
        for (uint32_t f = 0; f < t.num_ft; f++)
            x[uint64_t(r) * num_ft_wide + uint64_t(f) * stride + offset] = t.row(r)[f];
    return Table(t.num_ex, num_ft_wide, std::move(x), t.y);
}

} // namespace ens_test
