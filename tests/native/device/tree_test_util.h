// Helpers of the emulated GPU tree tests: the emulated machine with the GPU
// tree solvers installed, training problems whose sums are exact in any
// order (labels and weights are small dyadic numbers), trees flattened from
// the root for comparison, and builds on the CPU histogram builder and on the
// emulated device.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CpuHistTreeBuilder.h"
#include "DeviceEmu.h"
#include "GpuHistTreeBuilder.h"
#include "HistSolverGPU.h"
#include "TreeInvariants.h"
#include "TreePredictor.h"

namespace tree_test {

using Emu = glm::emu::EmuLayer;
template <class N> using EmuSolver = tree::HistSolverGPU<glm::DenseDataset, N, Emu>;
using invariants_t                 = glm::TreeInvariants<glm::DenseDataset>;

} // namespace tree_test

// The emulated solvers are compiled once, in test_emulated_trees.cpp.
extern template class tree::HistSolverGPU<glm::DenseDataset, tree::RegTreeNode, glm::emu::EmuLayer>;
extern template class tree::HistSolverGPU<glm::DenseDataset, tree::ClTreeNode, glm::emu::EmuLayer>;

namespace tree_test {

// A fresh emulated machine per test, the GPU tree solvers running on it
// (small devices: the histogram slots take whatever memory is free, and
// every tree clears them); every test must give back what it took.
class EmulatedTreeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        glm::emu::configure(2, size_t(64) << 20, 256);
        tree::install_gpu_solvers<Emu>();
    }
    void TearDown() override
    {
        glm::emu::clear_faults();
        const glm::emu::resources_t r = glm::emu::resources();
        EXPECT_EQ(r.device_allocs, 0u);
        EXPECT_EQ(r.pinned_allocs, 0u);
        EXPECT_EQ(r.streams, 0u);
        glm::emu::release_all();
    }
};

// A dense training set over owned arrays.
struct Problem {
    uint32_t                           n = 0, f = 0;
    std::vector<float>                 x, y, w;
    std::shared_ptr<glm::DenseDataset> d;

    Problem(uint32_t n_, uint32_t f_, std::vector<float> x_, std::vector<float> y_, std::vector<float> w_ = {})
        : n(n_)
        , f(f_)
        , x(std::move(x_))
        , y(std::move(y_))
        , w(std::move(w_))
    {
        d = std::make_shared<glm::DenseDataset>(false, n, f, n, 1, 0, 0, uint64_t(n) * f, 0, 0, y.data(), x.data(),
                                                false);
    }
    Problem(const Problem&)            = delete;
    Problem& operator=(const Problem&) = delete;

    glm::DenseDataset* data() const { return d.get(); }
    const float*       weights() const { return w.empty() ? nullptr : w.data(); }
};

// Feature j takes 2 + (5 j mod 37) distinct values (some features have more
// values than bins); labels depend on a few features with a little noise and
// are multiples of 1/8 (regression) or 0/1; weights (when asked) are 1/4 to 2.
inline std::unique_ptr<Problem> make_problem(uint32_t n, uint32_t f, bool regression, uint32_t seed,
                                             bool weighted = false)
{
    std::mt19937       rng(seed);
    std::vector<float> x(uint64_t(n) * f), y(n), w;
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = 0; j < f; j++) {
            const uint32_t levels = 2 + (5 * j) % 37;
            x[uint64_t(i) * f + j] = float(rng() % levels) * 0.5f - float(j);
        }
        const float* r     = &x[uint64_t(i) * f];
        const float  a     = f > 0 ? r[0] : 0.0f;
        const float  b     = f > 1 ? r[1] + 1.0f : 0.0f;
        const float  c     = f > 2 ? r[2] + 2.0f : 0.0f;
        const int    noise = int(rng() % 5) - 2;
        if (regression)
            y[i] = float(int(a * 4.0f) + int(b) * 3 - int(c) + noise) * 0.125f;
        else
            y[i] = ((a > 0.4f) != (b > 1.4f)) != (noise == 2) ? 1.0f : 0.0f;
    }
    if (weighted) {
        w.resize(n);
        const float choices[4] = { 0.25f, 0.5f, 1.0f, 2.0f };
        for (uint32_t i = 0; i < n; i++)
            w[i] = choices[rng() % 4];
    }
    return std::make_unique<Problem>(n, f, std::move(x), std::move(y), std::move(w));
}

inline dravik::DecisionTreeParams tree_params(bool regression, uint32_t depth, uint32_t threads = 1)
{
    dravik::DecisionTreeParams p;
    p.task                         = regression ? dravik::regression : dravik::classification;
    p.split_criterion              = regression ? dravik::mse : dravik::gini;
    p.max_depth                    = depth;
    p.n_threads                    = threads;
    p.use_histograms               = true;
    p.hist_nbins                   = 16;
    p.compute_training_predictions = true;
    return p;
}

// A tree in preorder from its root: splits (feature, threshold) and leaves (value).
struct flat_node_t {
    bool     leaf;
    uint32_t feature;
    float    threshold;
    float    value;
};

inline std::vector<flat_node_t> flatten(const tree::TreeModel& m)
{
    std::vector<flat_node_t> out;
    std::vector<uint32_t>    stack { 0 };
    while (!stack.empty()) {
        const tree::TreeModel::node_t& n = m.nodes.at(stack.back());
        stack.pop_back();
        if (n.is_leaf) {
            out.push_back(flat_node_t { true, 0, 0.0f, n.leaf_label });
        } else {
            out.push_back(flat_node_t { false, n.feature, n.threshold, 0.0f });
            stack.push_back(n.right_child);
            stack.push_back(n.left_child);
        }
    }
    return out;
}

// "" when the two trees have the same splits and leaf values, else where they differ.
inline std::string tree_difference(const tree::TreeModel& a, const tree::TreeModel& b)
{
    const auto fa = flatten(a), fb = flatten(b);
    for (size_t i = 0; i < std::min(fa.size(), fb.size()); i++) {
        const flat_node_t &x = fa[i], &y = fb[i];
        if (x.leaf != y.leaf || x.feature != y.feature || x.threshold != y.threshold || x.value != y.value) {
            std::ostringstream s;
            s << "node " << i << " of the preorder: " << (x.leaf ? "leaf " : "split ") << x.feature << " "
              << x.threshold << " " << x.value << " vs " << (y.leaf ? "leaf " : "split ") << y.feature << " "
              << y.threshold << " " << y.value;
            return s.str();
        }
    }
    if (fa.size() != fb.size())
        return "node counts " + std::to_string(fa.size()) + " vs " + std::to_string(fb.size());
    return "";
}

template <class N> struct Built {
    std::shared_ptr<tree::TreeModel> model;
    std::vector<double>              preds;
    std::vector<double>              importances;
    typename tree::GpuHistTreeBuilder<N>::build_stats_t stats {};
};

template <class N> Built<N> build_cpu(const Problem& p, const dravik::DecisionTreeParams& params)
{
    tree::CpuHistTreeBuilder<N> b(p.data(), params);
    b.init();
    b.build(p.weights(), nullptr, nullptr);
    return Built<N> { b.model, b.training_predictions_, b.feature_importances_ };
}

// Through the factory (own invariants, own solver of params.gpu_id).
template <class N> Built<N> build_gpu(const Problem& p, dravik::DecisionTreeParams params)
{
    params.use_gpu = true;
    tree::GpuHistTreeBuilder<N> b(p.data(), params);
    b.init();
    b.build(p.weights(), nullptr, nullptr);
    return Built<N> { b.model, b.training_predictions_, b.feature_importances_, b.stats_ };
}

// With shared invariants and solver (as the ensembles build).
template <class N>
Built<N> build_gpu_shared(const Problem& p, dravik::DecisionTreeParams params, std::shared_ptr<invariants_t> inv,
                          std::shared_ptr<tree::HistSolver<N>> solver)
{
    params.invariants_given = true;
    tree::GpuHistTreeBuilder<N> b(p.data(), params, inv, solver);
    b.init();
    b.build(p.weights(), nullptr, nullptr);
    return Built<N> { b.model, b.training_predictions_, b.feature_importances_, b.stats_ };
}

// Invariants with bins, as the ensembles share them.
inline std::shared_ptr<invariants_t> make_invariants(const Problem& p, const dravik::DecisionTreeParams& params)
{
    auto inv = std::make_shared<invariants_t>();
    inv->init(p.data(), params.task, 1, params.num_classes);
    inv->init_hist(p.data(), params.task, std::min<uint32_t>(params.hist_nbins, 256));
    return inv;
}

template <class Fn> std::string message_of(Fn fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace tree_test
