#include "BoosterBuilderInt.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "BoosterObjectives.h"
#include "CpuHistTreeBuilder.h"
#include "ExactTreeBuilder.h"
#include "GpuTreeBuilderFactory.h"
#include "HistSolverGPUFactory.h"
#include "OMP.h"
#include "RBFSampler.h"
#include "TreeEnsembleModel.h"
#include "TreePredictor.h"
#include "TreeSampleWeight.h"

namespace tree {

namespace {

    using clock_type = std::chrono::system_clock;

    double seconds_since(clock_type::time_point t0)
    {
        return static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count())
             * 1e-9;
    }

    int team(uint32_t n) { return static_cast<int>(std::max<uint32_t>(n, 1)); }

    // margins[i] += lr * preds[i], the product formed first.
    void add_scaled(double* margins, const double* preds, uint32_t n, double lr)
    {
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const double d = lr * preds[i];
            margins[i] += d;
        });
    }

    // Smallest index in [0, n) for which bad(i) holds, or n; every thread
    // scans a contiguous block.
    template <class F> uint64_t first_where(uint64_t n, F&& bad)
    {
        std::vector<uint64_t> first(static_cast<size_t>(std::max(omp_get_max_threads(), 1)), n);
        OMP::parallel([&](std::exception_ptr&) {
            const uint64_t T = static_cast<uint64_t>(omp_get_num_threads());
            const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
            uint64_t       lo, hi;
            OMP::detail::static_block<uint64_t>(n, T, t, lo, hi);
            for (uint64_t i = lo; i < hi; i++)
                if (bad(i)) {
                    first[t] = i;
                    break;
                }
        });
        return *std::min_element(first.begin(), first.end());
    }

    // The or of block(lo, hi) over the threads' contiguous blocks of [0, n).
    template <class F> uint32_t flag_blocks(uint64_t n, F&& block)
    {
        std::vector<uint32_t> flags(static_cast<size_t>(std::max(omp_get_max_threads(), 1)), 0);
        OMP::parallel([&](std::exception_ptr&) {
            const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
            uint64_t       lo, hi;
            OMP::detail::static_block<uint64_t>(n, static_cast<uint64_t>(omp_get_num_threads()), t, lo, hi);
            flags[t] = block(lo, hi);
        });
        uint32_t f = 0;
        for (const uint32_t v : flags)
            f |= v;
        return f;
    }

    // The smallest positive and the largest of v(i) over [0, n) (lo 0 where
    // none is positive); every thread scans a contiguous block.
    template <class F> void positive_range(uint64_t n, F&& v, double& lo, double& hi)
    {
        const size_t        T = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
        std::vector<double> los(T, std::numeric_limits<double>::infinity()), his(T, 0.0);
        OMP::parallel([&](std::exception_ptr&) {
            const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
            uint64_t       b, e;
            OMP::detail::static_block<uint64_t>(n, static_cast<uint64_t>(omp_get_num_threads()), t, b, e);
            for (uint64_t i = b; i < e; i++) {
                const double x = v(i);
                if (x > 0.0) {
                    los[t] = std::min(los[t], x);
                    his[t] = std::max(his[t], x);
                }
            }
        });
        lo = *std::min_element(los.begin(), los.end());
        hi = *std::max_element(his.begin(), his.end());
        if (!(lo <= hi))
            lo = 0.0;
    }

    const float* row_of(const glm::DenseDataset* d, uint64_t r)
    {
        return d->data_.val + r * d->data_.pt_len - d->data_.offset;
    }

    std::string value_at(const glm::DenseDataset* d, uint64_t r, uint32_t c, const char* which)
    {
        char buf[160];
        std::snprintf(buf, sizeof(buf), "the %s data holds %g at row %llu, column %u.", which,
                      static_cast<double>(row_of(d, r)[c]), static_cast<unsigned long long>(r), c);
        return buf;
    }

    // Kernel-ridge rounds fit on the random features of the rows: a value
    // that is not finite, or one whose features overflow, would make every
    // coefficient NaN. Refused with the row and column that cause it.
    void check_random_features(const glm::DenseDataset* d, const std::vector<float>& feats, const char* which)
    {
        const uint64_t n = d->num_ex, f = d->num_ft;
        const uint64_t r = first_where(n, [&](uint64_t i) {
            const float* x = row_of(d, i);
            for (uint64_t c = 0; c < f; c++)
                if (!std::isfinite(x[c]))
                    return true;
            return false;
        });
        if (r < n) {
            const float* x = row_of(d, r);
            uint32_t     c = 0;
            while (std::isfinite(x[c]))
                c++;
            throw std::runtime_error("Kernel-ridge rounds need finite feature values: " + value_at(d, r, c, which));
        }
        if (n == 0)
            return;
        // Features are component-major: entry k belongs to row k mod n.
        const uint64_t k = first_where(feats.size(), [&](uint64_t i) { return !std::isfinite(feats[i]); });
        if (k == feats.size())
            return;
        uint64_t bad_row = k % n;
        for (uint64_t i = k; i < feats.size(); i++)
            if (!std::isfinite(feats[i]))
                bad_row = std::min(bad_row, i % n);
        const float* x = row_of(d, bad_row);
        uint32_t     c = 0;
        for (uint32_t j = 1; j < f; j++)
            if (std::fabs(x[j]) > std::fabs(x[c]))
                c = j;
        throw std::runtime_error("Kernel-ridge rounds need feature values whose random features are finite: "
                                 + value_at(d, bad_row, c, which));
    }

    // Kernel-ridge rounds of poisson are bounded as its tree rounds are: no
    // step beyond max_delta_step, on any row. Without it the Newton step of a
    // count far from the current mean throws the margins far past the labels,
    // and their exp out of range (the other links do not overflow, and their
    // steps stay as they were). A random feature is at most
    // RBFSampler::max_feature in magnitude, so |b| + that * sum |c| bounds the
    // learner on every input, not only on the training rows (where the
    // features may cancel); the float products may round up by 2^-24 each.
    // A learner above the bound is scaled as a whole, to just below it, so the
    // model keeps its form; one within it is left as it is.
    void bound_step(glm::RidgeClosed& ridge, uint32_t n_components, double max_step)
    {
        if (!(max_step > 0.0))
            return;
        double sum = 0.0;
        for (const float c : ridge.coef)
            sum += std::fabs(static_cast<double>(c));
        const double fmax  = static_cast<double>(RBFSampler::max_feature(n_components)) * (1.0 + 0x1p-23);
        const double bound = std::fabs(static_cast<double>(ridge.intercept)) + fmax * sum;
        if (bound <= max_step)
            return;
        // Each scaled value rounds to float (up by 2^-24 at most): aimed below.
        const double s  = max_step / bound * (1.0 - 0x1p-22);
        ridge.intercept = static_cast<float>(static_cast<double>(ridge.intercept) * s);
        for (float& c : ridge.coef)
            c = static_cast<float>(static_cast<double>(c) * s);
    }

    // The alpha-quantile of the labels with weights w (null: 1 each): the
    // smallest label whose weight at or below it reaches alpha times the
    // total, a constant that minimises the weighted pinball loss.
    double weighted_quantile(const std::vector<double>& y, const float* w, double alpha)
    {
        const uint64_t n = y.size();
        if (w == nullptr) {
            const uint64_t k = std::min<uint64_t>(
                n, std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(alpha * static_cast<double>(n)))));
            std::vector<double> v(y);
            std::nth_element(v.begin(), v.begin() + static_cast<int64_t>(k - 1), v.end());
            return v[k - 1];
        }
        std::vector<std::pair<double, float>> v(n);
        for (uint64_t i = 0; i < n; i++)
            v[i] = { y[i], w[i] };
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        double total = 0.0;
        for (const auto& e : v)
            total += static_cast<double>(e.second);
        const double target = alpha * total;
        double       cum    = 0.0, last = v.back().first;
        for (const auto& e : v) {
            if (e.second <= 0.0f)
                continue;
            cum += static_cast<double>(e.second);
            last = e.first;
            if (cum >= target)
                return e.first;
        }
        return last;
    }

    // Whether every margin gives a finite prediction: a finite number, and
    // for the exp link (poisson) one whose exp is finite.
    bool margins_in_range(const std::vector<double>& m, bool exp_link)
    {
        const double lo = -std::numeric_limits<double>::max();
        const double hi = exp_link ? std::log(std::numeric_limits<double>::max()) : std::numeric_limits<double>::max();
        uint64_t     out = 0; // a count, which vectorises
        for (const double v : m)
            out += static_cast<uint64_t>(!((v >= lo) & (v <= hi)));
        return out == 0;
    }

    bool is_class_index(float y, uint32_t K)
    {
        const double v = static_cast<double>(y);
        return v >= 0.0 && v < static_cast<double>(K) && v == std::floor(v);
    }

} // namespace

BoosterBuilder::BoosterBuilder(glm::DenseDataset* data, glm::DenseDataset* val_data, dravik::BoosterParams params)
    : Builder<BoosterModel>(data, params.num_classes)
    , val_data_(val_data)
    , params_(std::move(params))
    , ridge_profile_(std::make_shared<glm::RidgeClosed::profile_t>())
{
    dravik::BoosterParams& p = params_;
    if (data == nullptr)
        throw std::runtime_error("The training dataset is missing.");
    if (val_data_ != nullptr && val_data_->num_ft != num_ft_)
        throw std::runtime_error("The validation data must have as many features as the training data.");
    // 0 threads: every core (the worker split below divides by the thread count).
    if (p.n_threads == 0)
        p.n_threads = static_cast<uint32_t>(std::max(omp_get_num_procs(), 1));
    if (p.objective > dravik::BoosterParams::quantile)
        throw std::runtime_error("Invalid objective");
    if (!(p.learning_rate > 0.0) || !std::isfinite(p.learning_rate))
        throw std::runtime_error("The learning rate must be a positive finite number.");
    if (p.min_max_depth > p.max_max_depth)
        throw std::runtime_error("min_max_depth must not exceed max_max_depth.");
    if (!(p.select_probability >= 0.0f && p.select_probability <= 1.0f))
        throw std::runtime_error("select_probability must be between 0 and 1.");

    // Objective against class count.
    if (p.objective == dravik::BoosterParams::softmax && num_classes_ == 2)
        throw std::runtime_error("For binary classification please use logloss objective.");
    if (p.objective == dravik::BoosterParams::softmax && num_classes_ < 2)
        throw std::runtime_error("For softmax the number of classes must be at least 3.");
    if (p.objective == dravik::BoosterParams::logloss && num_classes_ > 2)
        throw std::runtime_error("For multi-class classification please use softmax objective.");
    // One ensemble, margin vector and target vector per class: bounded before any is allocated.
    if (p.objective == dravik::BoosterParams::softmax && num_classes_ > dravik::max_num_classes)
        throw std::runtime_error("The number of classes must be at most " + std::to_string(dravik::max_num_classes)
                                 + ".");
    if (p.objective == dravik::BoosterParams::poisson) {
        if (!(p.base_score > 0.0))
            throw std::runtime_error("For poisson regression the base score must be strictly positive");
        p.base_score = std::log(p.base_score);
        if (p.max_delta_step == 0.0)
            p.max_delta_step = 0.7;
    }
    if (p.objective == dravik::BoosterParams::quantile && !(p.alpha >= 0.0 && p.alpha <= 1.0))
        throw std::runtime_error("For quantile regression alpha must be between 0 and 1.");
    base_from_labels_ = p.objective == dravik::BoosterParams::quantile && std::isnan(p.base_score);
    if (!base_from_labels_ && !std::isfinite(p.base_score))
        throw std::runtime_error("The base score must be a finite number.");

    // GPU selection.
    if (!p.gpu_ids.empty())
        p.use_gpu = true;
    if (p.use_gpu && p.gpu_ids.empty())
        p.gpu_ids.push_back(0);
    if (p.use_gpu && !p.use_histograms)
        throw std::runtime_error("GPU acceleration only supported for histograms");
    const uint32_t G = p.use_gpu ? static_cast<uint32_t>(p.gpu_ids.size()) : 0;

    if (p.objective == dravik::BoosterParams::softmax) {
        n_regressors_ = num_classes_;
        if (num_classes_ < G) {
            std::printf("[Warning] Will not use more GPUs than the number of classes.\n");
            std::fflush(stdout);
        }
    } else {
        n_regressors_ = 1;
        if (G > 1)
            throw std::runtime_error("Multi-GPU is not supported for binary classification / regression");
    }
    if (p.n_threads < G)
        throw std::runtime_error("Need at least one thread per GPU");
    // On small data the per-node and per-round parallel regions cost more
    // than their work, and spinning teams stall whenever a core is busy
    // elsewhere: beyond one thread per class, at most one thread per
    // kCellsPerThread cells. The model is the same for every thread count.
    if (G == 0) {
        constexpr uint64_t kCellsPerThread = uint64_t(1) << 17;
        const uint64_t     useful = std::max<uint64_t>(1, uint64_t(num_ex_) * num_ft_ / kCellsPerThread);
        p.n_threads = std::max(std::min(p.n_threads, n_regressors_),
                               static_cast<uint32_t>(std::min<uint64_t>(p.n_threads, useful)));
    }
    n_outer_threads_ = G > 0 ? std::min(n_regressors_, G) : std::min(p.n_threads, n_regressors_);
    n_inner_threads_ = p.n_threads < n_outer_threads_ ? 1 : p.n_threads / n_outer_threads_;
}

BoosterBuilder::~BoosterBuilder() = default;

void BoosterBuilder::init() { init_impl(); }

void BoosterBuilder::init_impl()
{
    if (initialised_)
        throw std::runtime_error("The booster builder has been initialised already.");
    const dravik::BoosterParams& p = params_;
    const uint32_t               R = n_regressors_;
    const uint64_t               n = num_ex_;
    const uint64_t               V = val_data_ != nullptr ? val_data_->num_ex : 0;
    const uint64_t               W = n_outer_threads_;

    omp_set_num_threads(team(p.n_threads));
    rng_.seed(p.random_state);
    auto t0   = clock_type::now();
    rbf_seed_ = static_cast<uint32_t>(rng_());

    const float* labs = data_->get_labs();
    if (labs == nullptr)
        throw std::runtime_error("The training data has no labels.");
    const float* val_labs = nullptr;
    if (val_data_ != nullptr) {
        val_labs = val_data_->get_labs();
        if (val_labs == nullptr && V > 0)
            throw std::runtime_error("The validation data has no labels.");
    }

    margins_.assign(R * n, p.base_score);
    weights_.assign(R * n, 1.0f);
    targets_.assign(R * n, 0.0);
    worker_preds_.assign(W * n, 0.0);
    if (val_data_ != nullptr) {
        val_margins_.assign(R * V, p.base_score);
        worker_val_preds_.assign(W * V, 0.0);
    }

    // logloss reads y > 0 and softmax class indices; every other objective
    // takes the labels as numbers, which must be finite, in the validation
    // set too (its loss decides the early stop).
    if (p.objective != dravik::BoosterParams::logloss && p.objective != dravik::BoosterParams::softmax) {
        check_finite_targets(labs, n);
        if (val_labs != nullptr)
            check_finite_targets(val_labs, V, "validation ");
    }
    labels_.resize(n);
    OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) { labels_[i] = static_cast<double>(labs[i]); });
    if (p.objective == dravik::BoosterParams::logloss) {
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) { labels_[i] = labels_[i] > 0.0 ? 1.0 : -1.0; });
    } else if (p.objective == dravik::BoosterParams::poisson) {
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            if (labels_[i] < 0.0)
                throw std::runtime_error("Poisson Objective: Labels cannot be negative");
        });
        OMP::parallel_for(int64_t(0), int64_t(V), [&](int64_t i) {
            if (val_labs[i] < 0.0f)
                throw std::runtime_error("Poisson Objective: Labels cannot be negative");
        });
    } else if (p.objective == dravik::BoosterParams::cross_entropy) {
        // Probabilities, in the validation set too: beyond [0, 1] the loss has
        // no minimum and the margins run off to +-inf.
        uint64_t bad = 0;
        OMP::parallel_for_reduction(int64_t(0), int64_t(n), bad, [&](int64_t i, uint64_t& b) {
            if (!(labs[i] >= 0.0f && labs[i] <= 1.0f))
                b++;
        });
        OMP::parallel_for_reduction(int64_t(0), int64_t(V), bad, [&](int64_t i, uint64_t& b) {
            if (!(val_labs[i] >= 0.0f && val_labs[i] <= 1.0f))
                b++;
        });
        if (bad > 0)
            throw std::runtime_error("Cross-entropy objective: the labels must be between 0 and 1.");
    } else if (p.objective == dravik::BoosterParams::softmax) {
        // Class indices, in the validation set too (its loss reads them as indices).
        uint64_t bad = 0;
        OMP::parallel_for_reduction(int64_t(0), int64_t(n), bad, [&](int64_t i, uint64_t& b) {
            if (!is_class_index(labs[i], R))
                b++;
        });
        OMP::parallel_for_reduction(int64_t(0), int64_t(V), bad, [&](int64_t i, uint64_t& b) {
            if (!is_class_index(val_labs[i], R))
                b++;
        });
        if (bad > 0)
            throw std::runtime_error("Softmax objective: the labels must be integers from 0 to num_classes - 1.");
    }

    // The learner schedule takes one draw per round from the engine as it
    // stands here, and the trees' draws come after all of them. The rounds
    // draw their kind (schedule_rng_) and their trees' depth and seeds as
    // they run, from engines placed as if all had been drawn up front: the
    // same fit, and a huge num_round holds nothing for rounds not run.
    schedule_rng_ = rng_;
    bool any_tree = false, any_linear = false;
    if (p.num_round > 0) {
        if (p.select_probability >= 1.0f) { // every draw is below 1
            any_tree = true;
        } else if (p.select_probability <= 0.0f) {
            any_linear = true;
        } else {
            std::mt19937 scan = schedule_rng_;
            for (uint32_t i = 0; i < p.num_round && !(any_tree && any_linear); i++)
                (is_tree_round(scan) ? any_tree : any_linear) = true;
        }
    }
    if (any_tree)
        rng_.discard(p.num_round);
    learner_kinds_.clear();
    tree_params_.clear();

    // Per tree round blocks (aggregate_importances false) are added as the rounds run.
    cls_feature_importances_.assign(R, std::vector<double>(p.aggregate_importances ? num_ft_ : 0, 0.0));

    profile_.t_init_booster += seconds_since(t0);
    t0 = clock_type::now();
    if (any_tree)
        init_trees();
    profile_.t_init_trees += seconds_since(t0);
    t0 = clock_type::now();

    if (any_linear) {
        // Before the features and any ridge matrix are allocated.
        if (p.n_components > kMaxRidgeComponents)
            throw std::runtime_error("Kernel-ridge rounds need n_components of at most "
                                     + std::to_string(kMaxRidgeComponents)
                                     + ": the ridge of a round factorises an n_components^2 matrix.");
        for (uint32_t j = 0; j < R; j++)
            kernel_ridge_ensembles_.push_back(std::make_shared<KernelRidgeEnsembleModel>(p.n_components));
        RBFSamplerParams sp { p.gamma, p.n_components, rbf_seed_, p.n_threads };
        RBFSampler       sampler(sp);
        sampler.fit(num_ft_);
        omp_set_num_threads(team(sp.n_threads));
        rbf_features_ = sampler.transform_impl(data_);
        check_random_features(data_, rbf_features_, "training");
        if (val_data_ != nullptr) {
            omp_set_num_threads(team(sp.n_threads));
            rbf_val_features_ = sampler.transform_impl(val_data_);
            check_random_features(val_data_, rbf_val_features_, "validation");
        }
    }
    profile_.t_init_linear += seconds_since(t0);
    initialised_ = true;
}

bool BoosterBuilder::is_tree_round(std::mt19937& engine) const
{
    const float u = rbf_detail::unit_variate(static_cast<uint32_t>(engine()));
    return params_.select_probability > u;
}

void BoosterBuilder::init_trees()
{
    const dravik::BoosterParams& p = params_;
    const uint32_t               R = n_regressors_;

    dravik::DecisionTreeParams tp;
    tp.n_threads                    = n_inner_threads_;
    tp.task                         = dravik::regression;
    tp.max_depth                    = p.max_max_depth;
    tp.split_criterion              = dravik::mse;
    tp.min_samples_leaf             = 1;
    tp.random_state                 = gpu_seed_;
    tp.bootstrap                    = false;
    tp.max_features                 = 0;
    tp.use_histograms               = p.use_histograms;
    tp.hist_nbins                   = p.hist_nbins;
    tp.use_gpu                      = p.use_gpu;
    tp.gpu_id                       = 0;
    tp.invariants_given             = true;
    tp.spare_count                  = 0;
    tp.compute_training_predictions = true;
    tp.colsample_bytree             = p.colsample_bytree;
    tp.subsample                    = p.subsample;
    tp.lambda                       = p.lambda_l2;
    tp.max_delta_step               = p.max_delta_step;
    tp.spare_fraction               = p.select_probability;
    tp.num_classes                  = 2;

    tree_invariants_ = std::make_shared<glm::TreeInvariants<glm::DenseDataset>>();
    if (p.use_gpu) {
        // One solver per GPU id on the shared invariants (nothing touches a
        // device before the solver's init below).
        HistSolverGPUFactory factory;
        for (uint32_t id : p.gpu_ids)
            hist_solvers_.push_back(factory.make<RegTreeNode>(tree_invariants_, id));
    }
    tree_invariants_->init(data_, dravik::regression, p.n_threads, 2);
    if (p.use_histograms) {
        if (p.hist_nbins == 0)
            throw std::runtime_error("The number of histogram bins must be between 1 and 256.");
        // A bin group per thread of a tree.
        tree_invariants_->init_hist(data_, dravik::regression, std::min<uint32_t>(p.hist_nbins, 256), false,
                                    n_inner_threads_);
        for (auto& solver : hist_solvers_) {
            gpu_seed_       = static_cast<uint32_t>(rng_());
            tp.random_state = gpu_seed_;
            solver->init(data_, tp);
        }
        tree_invariants_->clear_sorted_matrix();
    }

    tree_param_template_ = tp;
    for (uint32_t j = 0; j < R; j++)
        tree_ensembles_.push_back(std::make_shared<TreeEnsembleModel>(dravik::regression, 2));
}

void BoosterBuilder::draw_tree_round()
{
    const dravik::BoosterParams& p = params_;
    // The round's depth, then one seed per regressor.
    const uint32_t d = uniform_draw(rng_, p.min_max_depth, p.max_max_depth);
    for (uint32_t j = 0; j < n_regressors_; j++) {
        dravik::DecisionTreeParams e = tree_param_template_;
        e.max_depth                  = d;
        e.random_state               = static_cast<uint32_t>(rng_());
        tree_params_.push_back(e);
    }
    if (!p.aggregate_importances)
        for (auto& v : cls_feature_importances_)
            v.resize(v.size() + num_ft_, 0.0);
}

void BoosterBuilder::build(const float* sample_weight, const float* sample_weight_val, const double* labels)
{
    (void)labels;
    if (!initialised_)
        throw std::runtime_error("The booster builder must be initialised (init) before build.");
    if (built_)
        throw std::runtime_error("The booster has been built already.");
    built_ = true;
    build_impl(sample_weight, sample_weight_val);
}

std::string BoosterBuilder::remedy() const
{
    if (params_.objective != dravik::BoosterParams::quantile)
        return "";
    return " For the quantile objective, give a base_score nearer the labels' alpha-quantile or a min_h_quantile "
           "above 0.";
}

void BoosterBuilder::store_exception()
{
    std::lock_guard<std::mutex> lock(exception_mtx_);
    pending_exception_ = std::current_exception();
}

template <class F> void BoosterBuilder::run_round(F&& learner)
{
    if (n_regressors_ <= 1) {
        omp_set_num_threads(team(params_.n_threads));
        learner(0u, 1u, params_.n_threads);
        return;
    }
    const uint32_t           W = n_outer_threads_;
    std::vector<std::thread> workers;
    workers.reserve(W);
    try {
        for (uint32_t w = 0; w < W; w++)
            workers.emplace_back([&, w]() { learner(w, W, n_inner_threads_); });
    } catch (...) {
        for (auto& t : workers)
            t.join();
        throw;
    }
    for (auto& t : workers)
        t.join();
}

void BoosterBuilder::build_tree(bool use_weights, uint32_t t, uint32_t step, uint32_t first, uint32_t n_threads)
{
    try {
        omp_set_num_threads(team(n_inner_threads_));
        const uint32_t R  = n_regressors_;
        const uint32_t n  = num_ex_;
        const uint32_t V  = val_data_ != nullptr ? val_data_->num_ex : 0;
        const double   lr = params_.learning_rate;
        for (uint32_t j = first; j < R; j += step) {
            dravik::DecisionTreeParams tp = tree_params_.at(uint64_t(t) * R + j);
            if (tp.n_threads != n_inner_threads_)
                throw std::logic_error("src/include/BoosterBuilderInt: tree_params.n_threads == n_inner_threads_");
            const double scale = use_weights ? weight_scale_.at(j) : 1.0;
            const float* wj    = use_weights ? weights_.data() + uint64_t(j) * n : nullptr;
            tp.lambda *= scale;
            // A GPU solver keeps the lambda it was set up with: a round of
            // scaled weights and lambda is built by the CPU on the same bins.
            auto make = [&](bool gpu) -> std::shared_ptr<DecisionTreeBuilder<RegTreeNode>> {
                if (tp.use_histograms && gpu && !hist_solvers_.empty())
                    return make_gpu_tree_builder<RegTreeNode>(data_, tp, tree_invariants_, hist_solvers_.at(first));
                if (tp.use_histograms)
                    return std::make_shared<CpuHistTreeBuilder<RegTreeNode>>(data_, tp, tree_invariants_);
                return std::make_shared<ExactTreeBuilder<RegTreeNode>>(data_, tp, tree_invariants_);
            };
            std::shared_ptr<DecisionTreeBuilder<RegTreeNode>> builder = make(scale == 1.0 || tp.lambda == 0.0);
            builder->init();
            // A subsample without a row of weight makes no step, as a leaf
            // without curvature is 0 in XGBoost: any lambda above 0 gives
            // that single leaf (the subsample depends on the seed alone).
            if (!sample_holds_weight(builder->indices_, wj)) {
                tp.lambda = 1.0;
                builder   = make(false);
                builder->init();
            }
            builder->build(wj, nullptr, targets_.data() + uint64_t(j) * n);
            std::shared_ptr<TreeModel> tree = builder->model;
            if (!tree)
                throw std::logic_error("src/include/BoosterBuilderInt: the tree builder made no tree");
            // Checked data keep the leaves finite; whatever slips through
            // must not reach the model.
            if (!leaves_finite(*tree))
                throw std::runtime_error("A tree of the booster has non-finite leaf values." + remedy());

            double* m = margins_.data() + uint64_t(j) * n;
            if (tp.use_histograms) {
                // Every example's leaf value as the builder recorded it.
                const auto&         hb = static_cast<HistTreeBuilder<RegTreeNode>&>(*builder);
                const double* const tr = hb.training_predictions_.data();
                if (hb.training_predictions_.size() != n)
                    throw std::logic_error("src/include/BoosterBuilderInt: training_predictions_.size() == num_ex");
                omp_set_num_threads(team(n_inner_threads_));
                OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
                    if (tr[i] == HistTreeBuilder<RegTreeNode>::kNoPrediction)
                        throw std::logic_error("src/include/BoosterBuilderInt: a training prediction is missing");
                    const double d = lr * tr[i];
                    m[i] += d;
                });
            } else {
                double* buf = worker_preds_.data() + uint64_t(first) * n;
                TreePredictor(tree).predict(data_, buf, n_threads);
                omp_set_num_threads(team(n_inner_threads_));
                add_scaled(m, buf, n, lr);
            }
            if (val_data_ != nullptr && V > 0) {
                double* buf = worker_val_preds_.data() + uint64_t(first) * V;
                TreePredictor(tree).predict(val_data_, buf, n_threads);
                omp_set_num_threads(team(n_inner_threads_));
                add_scaled(val_margins_.data() + uint64_t(j) * V, buf, V, lr);
            }
            tree_ensembles_[j]->insert_tree(tree);

            std::vector<double>&       imp = cls_feature_importances_[j];
            const std::vector<double>& fi  = builder->feature_importances_;
            // Gains scale with the weights.
            if (params_.aggregate_importances) {
                for (uint32_t k = 0; k < num_ft_; k++)
                    imp[k] += fi[k] / scale;
            } else {
                for (uint32_t k = 0; k < num_ft_; k++)
                    imp[uint64_t(t) * num_ft_ + k] = fi[k] / scale;
            }
        }
    } catch (...) {
        store_exception();
    }
}

void BoosterBuilder::build_linear(bool use_weights, uint32_t, uint32_t step, uint32_t first, uint32_t n_threads)
{
    auto prof = std::make_shared<glm::RidgeClosed::profile_t>();
    try {
        omp_set_num_threads(team(n_threads));
        const uint32_t R  = n_regressors_;
        const uint32_t n  = num_ex_;
        const uint32_t V  = val_data_ != nullptr ? val_data_->num_ex : 0;
        const double   lr = params_.learning_rate;
        for (uint32_t j = first; j < R; j += step) {
            const double     scale = use_weights ? weight_scale_.at(j) : 1.0;
            glm::RidgeClosed ridge(params_.regularizer * scale, params_.fit_intercept, n_inner_threads_, prof);
            ridge.fit(n, rbf_features_, targets_.data() + uint64_t(j) * n,
                      use_weights ? weights_.data() + uint64_t(j) * n : nullptr);
            if (!std::isfinite(ridge.intercept)
                || !std::all_of(ridge.coef.begin(), ridge.coef.end(), [](float c) { return std::isfinite(c); }))
                throw std::runtime_error("A kernel-ridge learner of the booster has non-finite coefficients."
                                         + remedy());
            if (params_.objective == dravik::BoosterParams::poisson)
                bound_step(ridge, params_.n_components, params_.max_delta_step);
            double* buf = worker_preds_.data() + uint64_t(first) * n;
            ridge.predict(rbf_features_, buf);
            add_scaled(margins_.data() + uint64_t(j) * n, buf, n, lr);
            if (val_data_ != nullptr && V > 0) {
                double* vbuf = worker_val_preds_.data() + uint64_t(first) * V;
                ridge.predict(rbf_val_features_, vbuf);
                add_scaled(val_margins_.data() + uint64_t(j) * V, vbuf, V, lr);
            }
            if (ridge.coef.size() != params_.n_components)
                throw std::logic_error("src/include/BoosterBuilderInt: coef.size() == n_components");
            kernel_ridge_ensembles_[j]->insert_linear(ridge.intercept, ridge.coef);
        }
    } catch (...) {
        store_exception();
    }
    // The fits' timings reach the report; workers add one after another.
    std::lock_guard<std::mutex> lock(ridge_profile_mtx_);
    *ridge_profile_ += *prof;
}

void BoosterBuilder::compute_target_weights(const float* sample_weight)
{
    const dravik::BoosterParams& p = params_;
    const uint64_t               n = num_ex_;
    const uint32_t               R = n_regressors_;
    if (p.objective > dravik::BoosterParams::quantile)
        throw std::runtime_error("Invalid objective");
    objective_steps();

    // A row weighs its curvature times its sample weight, a float. Where that
    // product leaves the normal floats (0 below them here, which flushes to
    // zero, inf above), or a curvature alone exceeds them, the regressor's
    // weights are scaled as a whole by a power of two instead, with its
    // lambda_l2 and ridge regularizer: the same leaves, and no row of weight
    // left out.
    weight_scale_.assign(R, 1.0);
    std::vector<uint8_t> out(R, 0);
    bool                 any = false;
    for (uint32_t j = 0; j < R; j++) {
        float* const wj  = weights_.data() + uint64_t(j) * n;
        uint32_t     bad = 0;
        if (sample_weight != nullptr)
            bad = flag_blocks(n, [&](uint64_t lo, uint64_t hi) {
                uint32_t b = 0; // a flag per block, which vectorises
                for (uint64_t i = lo; i < hi; i++) {
                    const float v = sample_weight[i];
                    const float q = wj[i] * v;
                    wj[i]         = q;
                    b |= static_cast<uint32_t>(!(q <= FLT_MAX)) | (static_cast<uint32_t>(v != 0.0f)
                                                                   & static_cast<uint32_t>(!(q >= FLT_MIN)));
                }
                return b;
            });
        else if (p.objective == dravik::BoosterParams::poisson || p.objective == dravik::BoosterParams::quantile)
            bad = flag_blocks(n, [&](uint64_t lo, uint64_t hi) {
                uint32_t b = 0;
                for (uint64_t i = lo; i < hi; i++)
                    b |= static_cast<uint32_t>(!(wj[i] <= FLT_MAX));
                return b;
            });
        out[j] = bad != 0 ? 1 : 0;
        any    = any || bad != 0;
    }
    if (!any)
        return;
    // The curvatures again (the products replaced them), for the regressors
    // scaled; the others take their products as before.
    objective_steps();
    for (uint32_t j = 0; j < R; j++) {
        float* const wj = weights_.data() + uint64_t(j) * n;
        if (out[j])
            scale_round_weights(j, sample_weight);
        else if (sample_weight != nullptr)
            OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) { wj[i] = wj[i] * sample_weight[i]; });
    }
}

void BoosterBuilder::objective_steps()
{
    namespace obj                  = booster_objective;
    const dravik::BoosterParams& p = params_;
    const uint64_t               n = num_ex_;
    const uint32_t               R = n_regressors_;
    const double* f = margins_.data();
    const double* y = labels_.data();
    double*       t = targets_.data();
    float*        w = weights_.data();

    switch (p.objective) {
    case dravik::BoosterParams::mse:
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const obj::step_t s = obj::mse(f[i], y[i]);
            t[i]                = s.target;
            w[i]                = s.weight;
        });
        break;
    case dravik::BoosterParams::logloss:
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const obj::step_t s = obj::logloss(f[i], y[i]);
            t[i]                = s.target;
            w[i]                = s.weight;
        });
        break;
    case dravik::BoosterParams::cross_entropy:
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const obj::step_t s = obj::cross_entropy(f[i], y[i]);
            t[i]                = s.target;
            w[i]                = s.weight;
        });
        break;
    case dravik::BoosterParams::poisson:
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const obj::step_t s = obj::poisson(f[i], y[i], p.max_delta_step);
            t[i]                = s.target;
            w[i]                = s.weight;
        });
        break;
    case dravik::BoosterParams::quantile:
        OMP::parallel_for(int64_t(0), int64_t(n), [&](int64_t i) {
            const obj::step_t s = obj::quantile(f[i], y[i], p.alpha, p.min_h_quantile, p.learning_rate);
            t[i]                = s.target;
            w[i]                = s.weight;
        });
        break;
    case dravik::BoosterParams::softmax: {
        // Blocks of examples, one scratch per block.
        constexpr uint64_t B       = 1024;
        const uint64_t     nblocks = (n + B - 1) / B;
        OMP::parallel_for(int64_t(0), int64_t(nblocks), [&](int64_t blk) {
            std::vector<double>       m(R), e(R);
            std::vector<obj::step_t> s(R);
            const uint64_t            lo = static_cast<uint64_t>(blk) * B, hi = std::min(n, lo + B);
            for (uint64_t i = lo; i < hi; i++) {
                for (uint32_t k = 0; k < R; k++)
                    m[k] = f[uint64_t(k) * n + i];
                obj::softmax(m.data(), R, y[i], e.data(), s.data());
                for (uint32_t k = 0; k < R; k++) {
                    t[uint64_t(k) * n + i] = s[k].target;
                    w[uint64_t(k) * n + i] = s[k].weight;
                }
            }
        });
        break;
    }
    default:
        break;
    }
}

void BoosterBuilder::scale_round_weights(uint32_t j, const float* sample_weight)
{
    const dravik::BoosterParams& p  = params_;
    const uint64_t               n  = num_ex_;
    float* const                 wj = weights_.data() + uint64_t(j) * n;
    const double* const          f  = margins_.data() + uint64_t(j) * n;
    // Curvature x sample weight, exact in double: a float curvature times a
    // float weight has at most 48 significant bits. A curvature beyond the
    // floats is poisson's exp(f + max_delta_step) or quantile's min_h.
    auto product = [&](uint64_t i) -> double {
        const double s = sample_weight != nullptr ? static_cast<double>(sample_weight[i]) : 1.0;
        if (s == 0.0)
            return 0.0;
        double h = static_cast<double>(wj[i]);
        if (!(wj[i] <= FLT_MAX))
            h = p.objective == dravik::BoosterParams::poisson
                  ? booster_objective::poisson_curvature(f[i], p.max_delta_step)
                  : p.min_h_quantile;
        return h * s;
    };
    double lo = 0.0, hi = 0.0;
    positive_range(n, product, lo, hi);
    if (!(hi > 0.0 && hi <= std::numeric_limits<double>::max()))
        return; // beyond the doubles too: the leaves' check refuses the round
    // The heaviest row below 2^127, the lightest at 2^-126 or above where the
    // spread allows, centred between; a spread beyond it loses the lightest.
    const int    e_hi  = 126 - std::ilogb(hi);
    const int    e_lo  = -126 - std::ilogb(lo);
    const int    e     = e_lo <= e_hi ? e_lo + (e_hi - e_lo) / 2 : e_hi;
    const double scale = std::ldexp(1.0, e);
    OMP::parallel_for(int64_t(0), int64_t(n),
                      [&](int64_t i) { wj[i] = static_cast<float>(product(static_cast<uint64_t>(i)) * scale); });
    weight_scale_[j] = scale;
}

double BoosterBuilder::compute_loss(uint32_t n, const std::vector<double>& margins, const float* sw,
                                    const float* labels, double weight_sum) const
{
    const dravik::BoosterParams& p = params_;
    const uint32_t               R = n_regressors_;
    if (p.objective > dravik::BoosterParams::quantile)
        throw std::runtime_error("Invalid objective");
    if (margins.size() < uint64_t(n) * (p.objective == dravik::BoosterParams::softmax ? R : 1))
        throw std::logic_error("src/include/BoosterBuilderInt: margins.size() == n * n_regressors_");
    double              sum = 0.0;
    std::vector<double> m(R);
    for (uint32_t i = 0; i < n; i++) {
        const double l = row_loss(i, n, margins.data(), labels, m.data());
        sum += sw != nullptr ? static_cast<double>(sw[i]) * l : l;
    }
    return sum / weight_sum;
}

double BoosterBuilder::row_loss(uint64_t i, uint64_t n, const double* margins, const float* labels,
                                double* scratch) const
{
    namespace obj                  = booster_objective;
    const dravik::BoosterParams& p = params_;
    const uint32_t               R = n_regressors_;
    const double                 f = margins[i];
    const double                 y = static_cast<double>(labels[i]);
    switch (p.objective) {
    case dravik::BoosterParams::mse:
        return obj::mse_loss(f, y);
    case dravik::BoosterParams::logloss:
        return obj::logloss_loss(f, y);
    case dravik::BoosterParams::cross_entropy:
        return obj::cross_entropy_loss(f, y);
    case dravik::BoosterParams::softmax:
        if (!is_class_index(labels[i], R))
            throw std::runtime_error("Softmax objective: the labels must be integers from 0 to num_classes - 1.");
        for (uint32_t k = 0; k < R; k++)
            scratch[k] = margins[uint64_t(k) * n + i];
        return obj::softmax_loss(scratch, R, static_cast<uint32_t>(labels[i]));
    case dravik::BoosterParams::poisson:
        return obj::poisson_loss(f, y);
    case dravik::BoosterParams::quantile:
        return obj::quantile_loss(f, y, p.alpha);
    default:
        return 0.0;
    }
}

void BoosterBuilder::check_training_loss(const float* sample_weight, uint32_t rounds) const
{
    const dravik::BoosterParams& p = params_;
    const uint64_t               n = num_ex_;
    const uint32_t               R = n_regressors_;
    const float*                 labels = data_->get_labs();
    if (n == 0 || rounds == 0)
        return;
    // Probabilities are 0 or 1 to the double's precision from margins of
    // about 37: margins beyond kRunawayMargin come from steps through
    // curvatures near the floor, and the check is for those fits alone.
    uint64_t far = 0; // a count, which vectorises
    OMP::parallel_for_reduction(int64_t(0), int64_t(margins_.size()), far, [&](int64_t i, uint64_t& c) {
        c += static_cast<uint64_t>(std::fabs(margins_[i] - p.base_score) > kRunawayMargin);
    });
    if (far == 0)
        return;
    // Weighted sums of the losses at the margins and at the base score (the
    // same for every class), in any order: they are compared, not kept.
    constexpr int64_t B       = 1024;
    const int64_t     nblocks = (static_cast<int64_t>(n) + B - 1) / B;
    std::vector<double> end(static_cast<size_t>(nblocks), 0.0), start(static_cast<size_t>(nblocks), 0.0),
        total(static_cast<size_t>(nblocks), 0.0);
    OMP::parallel_for(int64_t(0), nblocks, [&](int64_t blk) {
        std::vector<double> m(R), base(R, p.base_score); // one row of base margins
        const uint64_t      lo = static_cast<uint64_t>(blk) * B, hi = std::min<uint64_t>(n, lo + B);
        double              e = 0.0, s = 0.0, t = 0.0;
        for (uint64_t i = lo; i < hi; i++) {
            const double w = sample_weight != nullptr ? static_cast<double>(sample_weight[i]) : 1.0;
            e += w * row_loss(i, n, margins_.data(), labels, m.data());
            s += w * row_loss(0, 1, base.data(), labels + i, m.data());
            t += w;
        }
        end[blk]   = e;
        start[blk] = s;
        total[blk] = t;
    });
    double e = 0.0, s = 0.0, t = 0.0;
    for (int64_t b = 0; b < nblocks; b++) {
        e += end[b];
        s += start[b];
        t += total[b];
    }
    // Equal losses may differ in their last bits.
    if (!(e > s * (1.0 + 1e-9)))
        return;
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "The booster diverged: after %u rounds its mean training loss is %.6g, above the %.6g of its base "
                  "score: rows whose curvature had all but vanished took Newton steps of up to 1e20, which their "
                  "leaves carried to other rows. Lower learning_rate or give lambda_l2 above 0.",
                  rounds, e / t, s / t);
    throw std::runtime_error(buf);
}

void BoosterBuilder::build_impl(const float* sample_weight, const float* sample_weight_val)
{
    const dravik::BoosterParams& p = params_;
    const uint32_t               n = num_ex_;
    const uint32_t               V = val_data_ != nullptr ? val_data_->num_ex : 0;
    const bool                   has_val = val_data_ != nullptr && V > 0;
    omp_set_num_threads(team(p.n_threads));
    if (sample_weight != nullptr)
        check_sample_weights(sample_weight, n);
    if (has_val && sample_weight_val != nullptr)
        check_sample_weights(sample_weight_val, V, "validation ");
    // Weights of 1 are no weights: the same model, byte for byte.
    if (sample_weight != nullptr && all_ones(sample_weight, n))
        sample_weight = nullptr;
    if (sample_weight_val != nullptr && all_ones(sample_weight_val, V))
        sample_weight_val = nullptr;

    double train_wsum = 0.0, val_wsum = 0.0;
    if (p.verbose) {
        if (sample_weight != nullptr)
            OMP::parallel_for_reduction(int64_t(0), int64_t(n), train_wsum,
                                        [&](int64_t i, double& s) { s += static_cast<double>(sample_weight[i]); });
        else
            train_wsum = static_cast<double>(n);
    }
    if (has_val) {
        if (sample_weight_val != nullptr)
            OMP::parallel_for_reduction(int64_t(0), int64_t(V), val_wsum,
                                        [&](int64_t i, double& s) { s += static_cast<double>(sample_weight_val[i]); });
        else
            val_wsum = static_cast<double>(V);
    }
    const bool use_weights = !(p.objective == dravik::BoosterParams::mse && sample_weight == nullptr);
    if (base_from_labels_) {
        params_.base_score = weighted_quantile(labels_, sample_weight, p.alpha);
        std::fill(margins_.begin(), margins_.end(), p.base_score);
        std::fill(val_margins_.begin(), val_margins_.end(), p.base_score);
    }

    uint32_t                         tree_rounds = 0, linear_rounds = 0, rounds_run = 0;
    bool                             truncated = false;
    double                           best = 0.0;
    uint32_t                         it_since_best = 0, best_tree_rounds = 0, best_linear_rounds = 0;
    std::vector<std::vector<double>> best_importances;

    for (uint32_t i = 0; i < p.num_round;) {
        auto t0 = clock_type::now();
        omp_set_num_threads(team(p.n_threads));
        compute_target_weights(sample_weight);
        profile_.t_target += seconds_since(t0);

        t0                   = clock_type::now();
        const bool is_linear = !is_tree_round(schedule_rng_);
        learner_kinds_.push_back(is_linear ? 1 : 0);
        if (!is_linear)
            draw_tree_round();
        if (is_linear) {
            const uint32_t r = linear_rounds;
            run_round([&](uint32_t first, uint32_t step, uint32_t nt) { build_linear(use_weights, r, step, first, nt); });
            linear_rounds++;
            profile_.t_linear_fit += seconds_since(t0);
        } else {
            const uint32_t r = tree_rounds;
            run_round([&](uint32_t first, uint32_t step, uint32_t nt) { build_tree(use_weights, r, step, first, nt); });
            tree_rounds++;
            profile_.t_tree_fit += seconds_since(t0);
        }
        if (pending_exception_) {
            std::exception_ptr e = pending_exception_;
            pending_exception_   = nullptr;
            std::rethrow_exception(e);
        }
        // A step too large for the link (a learning rate far above 1, say)
        // would leave a model whose predictions are not finite.
        const bool exp_link = p.objective == dravik::BoosterParams::poisson;
        if (!margins_in_range(margins_, exp_link) || (has_val && !margins_in_range(val_margins_, exp_link)))
            throw std::runtime_error("The booster diverged in round " + std::to_string(i)
                                     + ": a prediction is not a finite number (lower learning_rate or max_delta_step)."
                                     + remedy());

        bool   stop     = false;
        double val_loss = 0.0;
        if (has_val) {
            t0       = clock_type::now();
            val_loss = compute_loss(V, val_margins_, sample_weight_val, val_data_->get_labs(), val_wsum);
            // A zero best admits no relative improvement.
            const bool improved = i == 0 || (best != 0.0 && (best - val_loss) / best > 1e-6);
            if (improved) {
                best               = val_loss;
                it_since_best      = 0;
                best_tree_rounds   = tree_rounds;
                best_linear_rounds = linear_rounds;
                if (p.aggregate_importances)
                    best_importances = cls_feature_importances_;
            } else {
                it_since_best++;
            }
            stop = it_since_best == p.early_stopping_rounds;
            profile_.t_val_loss += seconds_since(t0);
        }

        if (p.verbose) {
            const double train_loss = compute_loss(n, margins_, sample_weight, data_->get_labs(), train_wsum);
            const char   letter     = is_linear ? 'k' : 't';
            if (has_val)
                std::printf("it: %6d, learner: %c, loss_train: %e, loss_val: %e, it_since_best: %6d \n",
                            static_cast<int>(i), letter, train_loss, val_loss, static_cast<int>(it_since_best));
            else
                std::printf("it: %6d, learner: %c, loss_train: %e\n", static_cast<int>(i), letter, train_loss);
            std::fflush(stdout);
        }

        i++;
        rounds_run = i;
        if (i >= p.num_round)
            break;
        if (stop) {
            truncated = true;
            t0 = clock_type::now();
            if (p.verbose) {
                std::printf("Stopping early after %d boosting rounds with validation loss: %e\n", static_cast<int>(i),
                            best);
                std::fflush(stdout);
            }
            for (auto& ens : tree_ensembles_) {
                ens->trees.resize(best_tree_rounds);
                ens->tree_predictors.resize(best_tree_rounds);
            }
            for (auto& ens : kernel_ridge_ensembles_)
                ens->resize(best_linear_rounds);
            // The importances follow the learners that are kept.
            if (p.aggregate_importances)
                cls_feature_importances_ = std::move(best_importances);
            else
                for (auto& v : cls_feature_importances_)
                    v.resize(uint64_t(best_tree_rounds) * num_ft_);
            profile_.t_stop += seconds_since(t0);
            break;
        }
    }

    // Newton steps of the logistic links at a large learning_rate without
    // lambda_l2 can overshoot: a row pushed far to the wrong side (or past a
    // soft label) has a curvature near the floor and a step of up to 1e20,
    // which its leaf carries to its other rows. A model whose training loss
    // ends above that of its base score is no fit. (With early stopping the
    // validation loss chose the rounds kept.)
    if ((p.objective == dravik::BoosterParams::logloss || p.objective == dravik::BoosterParams::softmax
         || p.objective == dravik::BoosterParams::cross_entropy)
        && !truncated)
        check_training_loss(sample_weight, rounds_run);

    if (p.enable_profile)
        print_profile();

    const bool classification
        = p.objective == dravik::BoosterParams::logloss || p.objective == dravik::BoosterParams::softmax;
    model = std::make_shared<BoosterModel>(classification ? 0u : 1u,
                                           p.objective == dravik::BoosterParams::poisson ? 1u : 0u, num_classes_,
                                           p.base_score, p.learning_rate, rbf_seed_, p.n_components, p.gamma,
                                           tree_ensembles_, kernel_ridge_ensembles_);

    if (p.aggregate_importances)
        for (uint32_t j = 0; j < cls_feature_importances_.size(); j++)
            for (uint32_t k = 0; k < num_ft_; k++)
                feature_importances_[k] += cls_feature_importances_[j][k];
}

uint32_t BoosterBuilder::get_full_feature_importances_size()
{
    return cls_feature_importances_.empty() ? 0u : static_cast<uint32_t>(cls_feature_importances_[0].size());
}

void BoosterBuilder::get_full_feature_importances(double* out, uint32_t len)
{
    if (len != get_full_feature_importances_size())
        throw std::runtime_error(
            "The length of the importance array must equal get_full_feature_importances_size().");
    if (num_ft_ == 0)
        return;
    for (uint32_t b = 0; b < len / num_ft_; b++) {
        double* o = out + uint64_t(b) * num_ft_;
        std::fill(o, o + num_ft_, 0.0);
        for (const auto& v : cls_feature_importances_)
            for (uint32_t k = 0; k < num_ft_; k++)
                o[k] += v[uint64_t(b) * num_ft_ + k];
    }
}

void BoosterBuilder::print_profile() const
{
    const profile_t& q = profile_;
    const double     T = q.t_init_booster + q.t_init_trees + q.t_init_linear + q.t_target + q.t_tree_fit
                   + q.t_tree_pred + q.t_tree_val + q.t_linear_fit + q.t_linear_save + q.t_linear_pred
                   + q.t_linear_val + q.t_val_loss + q.t_stop + q.t_free;
    const double inv = 1.0 / T;
    std::printf("TreeBooster::profile\n");
    std::printf("t_init_booster: %e (%4.1f%%)\n", q.t_init_booster, q.t_init_booster * 100.0 * inv);
    std::printf("t_init_trees:   %e (%4.1f%%)\n", q.t_init_trees, q.t_init_trees * 100.0 * inv);
    std::printf("t_init_linear:  %e (%4.1f%%)\n", q.t_init_linear, q.t_init_linear * 100.0 * inv);
    std::printf("t_target:       %e (%4.1f%%)\n", q.t_target, q.t_target * 100.0 * inv);
    std::printf("t_tree_fit:     %e (%4.1f%%)\n", q.t_tree_fit, q.t_tree_fit * 100.0 * inv);
    std::printf("t_tree_pred:    %e (%4.1f%%)\n", q.t_tree_pred, q.t_tree_pred * 100.0 * inv);
    std::printf("t_tree_val:     %e (%4.1f%%)\n", q.t_tree_val, q.t_tree_val * 100.0 * inv);
    std::printf("t_linear_fit:   %e (%4.1f%%)\n", q.t_linear_fit, q.t_linear_fit * 100.0 * inv);
    std::printf("t_linear_save:  %e (%4.1f%%)\n", q.t_linear_save, q.t_linear_save * 100.0 * inv);
    std::printf("t_linear_pred:  %e (%4.1f%%)\n", q.t_linear_pred, q.t_linear_pred * 100.0 * inv);
    std::printf("t_linear_val:   %e (%4.1f%%)\n", q.t_linear_val, q.t_linear_val * 100.0 * inv);
    std::printf("t_val_loss:     %e (%4.1f%%)\n", q.t_val_loss, q.t_val_loss * 100.0 * inv);
    std::printf("t_stop:         %e (%4.1f%%)\n", q.t_stop, q.t_stop * 100.0 * inv);
    std::printf("t_free:         %e (%4.1f%%)\n", q.t_free, q.t_free * 100.0 * inv);
    std::printf(">> t_tot:       %e\n", T);
    if (q.t_linear_fit > 0.0)
        ridge_profile_->print();
    std::fflush(stdout);
}

} // namespace tree
