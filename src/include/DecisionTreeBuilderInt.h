// Common base of the single-tree builders (exact, CPU histogram, GPU
// histogram) for each node type: parameters and their checks, the tree's
// example and feature samples drawn from its own random engine, and the
// conversion of the finished builder nodes into a tree::TreeModel.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Builder.h"
#include "OMP.h"
#include "TreeInvariants.h"
#include "TreeModel.h"
#include "TreeNodes.h"
#include "TreeParams.h"

namespace tree {

// OpenMP team size for a thread count of the parameters (0: every core).
inline int tree_team_size(uint32_t n_threads)
{
    return n_threads > 0 ? static_cast<int>(std::min<uint32_t>(n_threads, 1u << 20)) : std::max(omp_get_num_procs(), 1);
}

// Uniform draw in [a, b] from the engine's 32-bit outputs by rejection:
// scaling = floor((2^32 - 1) / (r + 1)), draws below (r + 1) * scaling are
// kept and divided by scaling. A fixed procedure, so one seed gives the same
// samples with every standard library.
inline uint32_t uniform_draw(std::mt19937& rng, uint32_t a, uint32_t b)
{
    const uint64_t r = uint64_t(b) - a;
    if (r == 0xFFFFFFFFull)
        return static_cast<uint32_t>(rng());
    const uint32_t range   = static_cast<uint32_t>(r + 1);
    const uint32_t scaling = 0xFFFFFFFFu / range;
    const uint32_t limit   = range * scaling;
    uint32_t       x;
    do {
        x = static_cast<uint32_t>(rng());
    } while (x >= limit);
    return a + x / scaling;
}

// Whether every leaf value of the tree is finite (ForestModel.cpp).
bool leaves_finite(const TreeModel& tree);

// Checks of the training data that every builder shares, run with the
// calling thread's team. which is "" for the training set or "validation "
// for a validation set. Non-finite labels or weights would give a model of
// NaN; weights that are all zero, leaves of 0 / 0.
template <typename T> void check_finite_targets(const T* y, uint64_t n, const char* which = "")
{
    uint64_t bad = 0;
    OMP::parallel_for_reduction(int64_t(0), int64_t(n), bad, [&](int64_t i, uint64_t& partial) {
        if (!std::isfinite(y[i]))
            partial++;
    });
    if (bad == 0)
        return;
    // Named by its row, as the linear fits name it.
    uint64_t i = 0;
    while (i + 1 < n && std::isfinite(y[i]))
        i++;
    throw std::runtime_error(std::string("The ") + which + "regression targets must be finite numbers; label "
                             + std::to_string(i) + " is " + (std::isnan(y[i]) ? "nan" : y[i] > 0 ? "inf" : "-inf")
                             + ".");
}

inline bool is_subnormal(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return (bits & 0x7F800000u) == 0 && (bits & 0x7FFFFFu) != 0;
}

inline void check_sample_weights(const float* w, uint64_t n, const char* which = "")
{
    uint64_t bad = 0, positive = 0;
    OMP::parallel_for_reduction(int64_t(0), int64_t(n), bad, [&](int64_t i, uint64_t& partial) {
        if (!(std::isfinite(w[i]) && w[i] >= 0.0f))
            partial++;
    });
    if (bad != 0)
        throw std::runtime_error(std::string("The ") + which + "sample weights must be finite and not negative.");
    // A subnormal weight reads as 0 in the fits' arithmetic (denormals are
    // zero there), where the caller means a row of weight: refused by its
    // bits, which that mode does not touch.
    uint64_t subnormal = 0;
    OMP::parallel_for_reduction(int64_t(0), int64_t(n), subnormal,
                                [&](int64_t i, uint64_t& partial) { partial += is_subnormal(w[i]) ? 1 : 0; });
    if (subnormal != 0) {
        uint64_t first = 0;
        while (!is_subnormal(w[first]))
            first++;
        uint32_t bits;
        std::memcpy(&bits, &w[first], sizeof(bits));
        char buf[224];
        std::snprintf(buf, sizeof(buf),
                      "The %ssample weights must be 0 or at least 1.17549435e-38, the smallest normal float: row %llu "
                      "holds %.9g, a subnormal float that the fits would read as 0.",
                      which, static_cast<unsigned long long>(first),
                      static_cast<double>(bits & 0x7FFFFFu) * 0x1p-149 * ((bits >> 31) ? -1.0 : 1.0));
        throw std::runtime_error(buf);
    }
    OMP::parallel_for_reduction(int64_t(0), int64_t(n), positive, [&](int64_t i, uint64_t& partial) {
        if (w[i] > 0.0f)
            partial++;
    });
    if (n != 0 && positive == 0)
        throw std::runtime_error(std::string("The ") + which + "sample weights must not all be zero.");
}

// Whether every weight is exactly 1: such weights are no weights, and the
// fits take the unweighted path for them.
inline bool all_ones(const float* w, uint64_t n)
{
    uint64_t other = 0;
    OMP::parallel_for_reduction(int64_t(0), int64_t(n), other,
                                [&](int64_t i, uint64_t& partial) { partial += w[i] != 1.0f ? 1 : 0; });
    return other == 0;
}

// What differences of sums of these weights (null: 1 each) can lose.
struct weight_sums_t {
    // Not whole numbers of a total below 2^53, which sum exactly in any order.
    bool inexact = false;
    // Inexact, with rows of weight 0 or below kDiffFloor of the total: only
    // then can a sum of rows fall below a node's floor (diff_lost).
    bool lossy = false;
    // Some row weighs 0.
    bool zeros = false;
};

inline weight_sums_t weight_sums(const float* w, uint64_t n)
{
    weight_sums_t r;
    if (w == nullptr)
        return r;
    // Whole numbers are rare: the first fraction ends the scan.
    for (uint64_t i = 0; i < n && !r.inexact; i++)
        r.inexact = w[i] != std::floor(w[i]);
    // The total, and the smallest weight by its bits (weights are not
    // negative, so their bits order as they do; 0 stands for a weight of 0).
    const size_t          T = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
    std::vector<double>   total(T, 0.0);
    std::vector<uint32_t> low(T, 0x7F800000u);
    OMP::parallel([&](std::exception_ptr&) {
        const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
        uint64_t       lo, hi;
        OMP::detail::static_block<uint64_t>(n, static_cast<uint64_t>(omp_get_num_threads()), t, lo, hi);
        double   s = 0.0;
        uint32_t m = 0x7F800000u;
        for (uint64_t i = lo; i < hi; i++) {
            uint32_t bits;
            std::memcpy(&bits, w + i, sizeof(bits));
            bits &= 0x7FFFFFFFu; // -0 is a weight of 0
            s += static_cast<double>(w[i]);
            m = bits < m ? bits : m;
        }
        total[t] = s;
        low[t]   = m;
    });
    double   sum = 0.0;
    uint32_t m   = 0x7F800000u;
    for (size_t t = 0; t < T; t++) {
        sum += total[t];
        m = std::min(m, low[t]);
    }
    float min_w;
    std::memcpy(&min_w, &m, sizeof(min_w));
    r.zeros   = m == 0;
    r.inexact = r.inexact || !(sum < 0x1p53);
    r.lossy   = r.inexact && (r.zeros || !(static_cast<double>(min_w) >= sum * kDiffFloor));
    return r;
}

// In-place shuffle: for i from size - 1 down to 1 swap v[i] with v[j], j uniform in [0, i].
inline void fisher_yates(std::vector<uint32_t>& v, std::mt19937& rng)
{
    for (size_t i = v.size(); i-- > 1;) {
        const uint32_t j = uniform_draw(rng, 0, static_cast<uint32_t>(i));
        std::swap(v[i], v[j]);
    }
}

template <class N> class DecisionTreeBuilder : public Builder<TreeModel> {
public:
    using invariants_t = glm::TreeInvariants<glm::DenseDataset>;

    DecisionTreeBuilder(glm::DenseDataset* data, const dravik::DecisionTreeParams& params,
                        std::shared_ptr<invariants_t> invariants = nullptr)
        : Builder<TreeModel>(data, params.num_classes)
        , params_(params)
        , tree_invariants_(params.invariants_given && invariants ? invariants : std::make_shared<invariants_t>())
    {
        if (data == nullptr)
            throw std::runtime_error("The training dataset is missing.");
        if (params_.invariants_given && !invariants)
            throw std::runtime_error("invariants_given is set but no invariants were supplied.");
        validate_parameters();
    }

    // Derived sizes and parameter checks; may be called again by a creator.
    void validate_parameters()
    {
        const dravik::DecisionTreeParams& p = params_;
        max_depth_                          = p.max_depth;
        max_features_                       = p.max_features != 0 ? p.max_features : num_ft_;
        if (!(p.subsample >= 0.0f && p.subsample <= 1.0f && p.colsample_bytree >= 0.0f && p.colsample_bytree <= 1.0f))
            throw std::runtime_error("invalid sample parameters given.");
        if (p.max_features != 0 && p.subsample < 1.0f)
            throw std::runtime_error("only one of subsample or max_features parameter can be set.");
        if (p.bootstrap && p.subsample < 1.0f)
            throw std::runtime_error("only one of subsample or bootstrap parameter can be set.");
        // Training predictions are one per example: a bootstrap sample, which
        // repeats examples, cannot give them.
        if (p.bootstrap && p.compute_training_predictions)
            throw std::runtime_error("only one of bootstrap or compute_training_predictions can be set.");
        if (p.colsample_bytree < 1.0f) {
            const float f = static_cast<float>(num_ft_) * p.colsample_bytree;
            max_features_ = std::min<uint32_t>(static_cast<uint32_t>(f), num_ft_);
            if (max_features_ == 0)
                max_features_ = 1;
        }
        // A feature limit beyond the feature count means every feature.
        max_features_   = std::min(max_features_, num_ft_);
        subsample_size_ = std::min<uint32_t>(num_ex_, static_cast<uint32_t>(static_cast<float>(num_ex_) * p.subsample));
        if (p.task == dravik::classification && p.split_criterion != dravik::gini)
            throw std::runtime_error("Valid splitting criteria for classification are: [gini]");
        if (p.task == dravik::regression && p.split_criterion != dravik::mse)
            throw std::runtime_error("Valid splitting criteria for regression are: [mse]");
        if (p.task != dravik::classification && p.task != dravik::regression)
            throw std::runtime_error("The task must be classification (0) or regression (1).");
        if (p.task == dravik::classification && num_classes_ < 2)
            throw std::runtime_error("A classification tree needs at least 2 classes.");
        if (p.task == dravik::classification && num_classes_ > dravik::max_num_classes)
            throw std::runtime_error("The number of classes must be at most "
                                     + std::to_string(dravik::max_num_classes) + ".");
        if (num_ex_ == 0 || num_ft_ == 0)
            throw std::runtime_error("The training data must hold at least one example and one feature.");
    }

    void init() override { init_impl(); }

    void build(const float* sample_weight, const float* sample_weight_val = nullptr,
               const double* labels = nullptr) override
    {
        (void)sample_weight_val;
        omp_set_num_threads(tree_team_size(params_.n_threads));
        if (fts_.empty())
            throw std::runtime_error("The tree builder must be initialised (init) before build.");
        if (labels == nullptr) {
            if (tree_invariants_->labels_.size() != num_ex_)
                throw std::runtime_error("The tree builder has no labels: the invariants hold none.");
            labels_ptr_ = tree_invariants_->labels_.data();
        } else {
            labels_ptr_ = labels;
            if (std::is_same<N, MultiClTreeNode>::value)
                check_class_labels(labels);
        }
        // A tree that owns its invariants is a fit of its own; forests and
        // boosters check their data once for all their trees.
        const bool own_fit = !params_.invariants_given;
        if (own_fit) {
            if (params_.task == dravik::regression)
                check_finite_targets(labels_ptr_, num_ex_);
            if (sample_weight != nullptr) {
                check_sample_weights(sample_weight, num_ex_);
                if (!indices_.empty() && !sample_has_weight(sample_weight))
                    throw std::runtime_error("The sample weights of the tree's sample must not all be zero.");
            }
        }
        build_tree_impl(sample_weight);
        if (own_fit && !(model && leaves_finite(*model)))
            throw std::runtime_error("The tree has non-finite leaf values.");
    }

    // Writes model node i from builder node i for the subtree of node (left
    // subtrees by recursion, right ones iteratively), with the leaf values
    // and the importances of the splits.
    void create_tree(uint32_t node)
    {
        TreeModel&     m         = *model;
        const uint32_t num_nodes = m.num_nodes;
        for (;;) {
            if (node >= num_nodes)
                throw std::logic_error("src/include/DecisionTreeBuilderInt: node_index < num_nodes");
            const N&           p = node_info_[node];
            TreeModel::node_t& t = m.nodes[node];
            t.threshold          = p.best_threshold;
            if (p.left_child == -1) {
                t.feature    = 0;
                t.is_leaf    = 1;
                t.leaf_proba = nullptr;
                write_leaf(p, t);
                m.num_leaves++;
                return;
            }
            if (p.right_child == -1 || uint32_t(p.left_child) >= num_nodes || uint32_t(p.right_child) >= num_nodes
                || p.best_feature == -1)
                throw std::logic_error("src/include/DecisionTreeBuilderInt: inconsistent split node");
            t.feature     = static_cast<uint32_t>(p.best_feature);
            t.is_leaf     = 0;
            t.left_child  = static_cast<uint32_t>(p.left_child);
            t.right_child = static_cast<uint32_t>(p.right_child);
            t.leaf_proba  = nullptr;
            feature_importances_[p.best_feature] -= static_cast<double>(p.best_score);
            m.max_feature = std::max(m.max_feature, p.best_feature);
            create_tree(static_cast<uint32_t>(p.left_child));
            node = static_cast<uint32_t>(p.right_child);
        }
    }

    dravik::DecisionTreeParams    params_;
    std::shared_ptr<invariants_t> tree_invariants_;
    std::vector<N>                node_info_;
    std::mt19937                  rng_;
    std::vector<uint32_t>         indices_;
    std::vector<uint32_t>         fts_;
    uint32_t                      max_depth_        = 0;
    uint32_t                      max_features_     = 0;
    uint32_t                      subsample_size_   = 0;
    uint32_t                      num_ex_effective_ = 0;
    const double*                 labels_ptr_       = nullptr;

protected:
    virtual void build_tree_impl(const float* sample_weight) = 0;
    virtual void init_invariants()                           = 0;

    void init_impl()
    {
        rng_.seed(params_.random_state);
        omp_set_num_threads(tree_team_size(params_.n_threads));
        if (subsample_size_ < num_ex_) {
            std::vector<uint32_t> all(num_ex_);
            OMP::parallel_for(int64_t(0), int64_t(num_ex_), [&](int64_t i) { all[i] = static_cast<uint32_t>(i); });
            fisher_yates(all, rng_);
            indices_.resize(subsample_size_);
            OMP::parallel_for(int64_t(0), int64_t(subsample_size_), [&](int64_t i) { indices_[i] = all[i]; });
            std::sort(indices_.begin(), indices_.end());
        } else if (params_.bootstrap) {
            indices_.resize(num_ex_);
            for (uint32_t i = 0; i < num_ex_; i++)
                indices_[i] = uniform_draw(rng_, 0, num_ex_ - 1);
            std::sort(indices_.begin(), indices_.end());
        }
        fts_.resize(num_ft_);
        for (uint32_t f = 0; f < num_ft_; f++)
            fts_[f] = f;
        if (params_.colsample_bytree < 1.0f) {
            fisher_yates(fts_, rng_);
            fts_.resize(max_features_);
        }
        num_ex_effective_ = indices_.empty() ? num_ex_ : static_cast<uint32_t>(indices_.size());
        if (!params_.invariants_given)
            init_invariants();
    }

    // Multi-class labels must be class indices before any training.
    void check_class_labels(const double* labels) const
    {
        uint64_t bad = 0;
        const double k = static_cast<double>(num_classes_);
        OMP::parallel_for_reduction(int64_t(0), int64_t(num_ex_), bad, [&](int64_t i, uint64_t& partial) {
            const double l = labels[i];
            if (!(l >= 0.0 && l < k && l == std::floor(l)))
                partial++;
        });
        if (bad > 0)
            throw std::runtime_error(
                "The labels of a multi-class tree must be integers from 0 to the number of classes - 1.");
    }

    bool sample_has_weight(const float* sample_weight) const
    {
        uint64_t positive = 0;
        OMP::parallel_for_reduction(int64_t(0), int64_t(indices_.size()), positive,
                                    [&](int64_t i, uint64_t& partial) {
                                        if (sample_weight[indices_[i]] > 0.0f)
                                            partial++;
                                    });
        return positive != 0;
    }

    // The leaf level sampling of features: a fresh subset per level or node
    // when a feature limit is set without a per-tree column sample.
    bool level_sampling() const { return max_features_ < num_ft_ && params_.colsample_bytree == 1.0f; }

private:
    void write_leaf(const N& p, TreeModel::node_t& t)
    {
        if constexpr (std::is_same<N, RegTreeNode>::value) {
            t.leaf_label = p.leaf_value(params_.lambda, params_.max_delta_step);
        } else if constexpr (std::is_same<N, ClTreeNode>::value) {
            t.leaf_label = p.leaf_value();
        } else {
            t.left_child = 0;
            if (num_classes_ > 1) {
                t.leaf_proba = new float[num_classes_ - 1];
                p.leaf_proba(t.leaf_proba);
            }
        }
        if constexpr (!std::is_same<N, MultiClTreeNode>::value) {
            // A model with more than two classes keeps an array at every leaf.
            if (model->has_leaf_arrays()) {
                t.leaf_proba = new float[num_classes_ - 1]();
            }
        }
    }
};

} // namespace tree
