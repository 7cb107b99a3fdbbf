// Gradient boosting. Every round turns the current margins into a Newton
// step per example (the objective's targets and weights, BoosterObjectives.h)
// and fits, for each regressor (one per class for softmax, else one), either
// a regression tree or a closed-form kernel-ridge model on random Fourier
// features; learning_rate times its predictions is added to the margins.
// Which kind a round uses, and each tree round's depth, come from one seeded
// engine (drawn as the rounds run, in a fixed order), so a seed fixes the
// whole fit for any thread count.
// With a validation set the fit stops once the validation loss has not
// improved for early_stopping_rounds rounds and keeps the learners up to the
// best round.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BoosterModelInt.h"
#include "BoosterParams.h"
#include "Builder.h"
#include "HistSolver.h"
#include "KernelRidgeEnsembleModel.h"
#include "RidgeClosed.h"
#include "TreeInvariants.h"
#include "TreeParams.h"

namespace tree {

class TreeEnsembleModel;

class BoosterBuilder : public Builder<BoosterModel> {
public:
    // Random features a kernel-ridge round may use: its ridge forms and
    // factorises an n_components^2 matrix (two float copies, n_components^3 / 3
    // operations), which at 2^14 already takes 2 GiB and some 1.5e12
    // operations a round.
    static constexpr uint32_t kMaxRidgeComponents = 1u << 14;

    // Seconds spent per phase; printed by the profile report.
    struct profile_t {
        double t_init_booster = 0.0;
        double t_init_trees   = 0.0;
        double t_init_linear  = 0.0;
        double t_target       = 0.0;
        double t_tree_fit     = 0.0;
        double t_tree_pred    = 0.0;
        double t_tree_val     = 0.0;
        double t_linear_fit   = 0.0;
        double t_linear_save  = 0.0;
        double t_linear_pred  = 0.0;
        double t_linear_val   = 0.0;
        double t_val_loss     = 0.0;
        double t_stop         = 0.0;
        double t_free         = 0.0;
    };

    // Checks the parameters (std::runtime_error) and decides how a round's
    // work is split over worker threads. val_data may be null. Neither
    // dataset is owned: both must outlive build.
    BoosterBuilder(glm::DenseDataset* data, glm::DenseDataset* val_data, dravik::BoosterParams params);
    ~BoosterBuilder() override;

    // Labels, margins, the learner schedule, the trees' invariants and the
    // random features. Once, before build.
    void init() override;
    // The boosting rounds; labels is not used (the training data's own labels are).
    void build(const float* sample_weight, const float* sample_weight_val = nullptr,
               const double* labels = nullptr) override;

    // num_ft when importances are aggregated, else num_ft per kept tree round.
    uint32_t get_full_feature_importances_size() override;
    // Per entry the sum over the regressors (not normalised).
    void get_full_feature_importances(double* out, uint32_t len) override;

    // The objective step of one round over all regressors (targets_, weights_).
    void compute_target_weights(const float* sample_weight);
    // Weighted mean loss of n examples with margins (regressor-major) and the
    // dataset's float labels, divided by weight_sum.
    double compute_loss(uint32_t n, const std::vector<double>& margins, const float* sample_weight,
                        const float* labels, double weight_sum) const;

    // The loss of example i of n (margins regressor-major, scratch of
    // n_regressors entries).
    double row_loss(uint64_t i, uint64_t n, const double* margins, const float* labels, double* scratch) const;

    uint32_t n_regressors() const { return n_regressors_; }
    uint32_t n_outer_threads() const { return n_outer_threads_; }
    uint32_t n_inner_threads() const { return n_inner_threads_; }
    const dravik::BoosterParams& params() const { return params_; }

    glm::DenseDataset*                                     val_data_ = nullptr;
    dravik::BoosterParams                                  params_;
    std::mt19937                                           rng_;
    profile_t                                              profile_;
    std::shared_ptr<glm::RidgeClosed::profile_t>           ridge_profile_;
    uint32_t                                               n_regressors_    = 1;
    uint32_t                                               n_inner_threads_ = 1;
    uint32_t                                               n_outer_threads_ = 1;
    uint32_t                                               gpu_seed_        = 0;
    uint32_t                                               rbf_seed_        = 0;
    std::exception_ptr                                     pending_exception_;
    std::vector<double>                                    margins_;
    std::vector<double>                                    val_margins_;
    std::vector<float>                                     weights_;
    // Per regressor, the power of two by which this round's weights_ stand
    // for curvature x sample weight (1 unless that product leaves the normal
    // float range); the round's lambda_l2 and ridge regularizer go with it.
    std::vector<double>                                    weight_scale_;
    std::vector<double>                                    targets_;
    std::vector<double>                                    labels_;
    std::vector<double>                                    worker_preds_;
    std::vector<double>                                    worker_val_preds_;
    std::mt19937                                           schedule_rng_; // the next round's kind
    std::vector<uint8_t>                                   learner_kinds_; // of the rounds run: 0 tree, 1 kernel ridge
    std::vector<float>                                     rbf_features_;
    std::vector<float>                                     rbf_val_features_;
    std::shared_ptr<glm::TreeInvariants<glm::DenseDataset>> tree_invariants_;
    std::vector<std::shared_ptr<HistSolver<RegTreeNode>>>  hist_solvers_; // one per GPU id; worker w uses solver w
    dravik::DecisionTreeParams                             tree_param_template_;
    std::vector<dravik::DecisionTreeParams>                tree_params_; // [tree round * R + regressor], as run
    std::vector<std::shared_ptr<TreeEnsembleModel>>        tree_ensembles_;
    std::vector<std::shared_ptr<KernelRidgeEnsembleModel>> kernel_ridge_ensembles_;
    std::vector<std::vector<double>>                       cls_feature_importances_;

private:
    void init_impl();
    // Invariants, GPU solvers and the trees' parameter record.
    void init_trees();
    // Whether the engine's next draw makes a tree round.
    bool is_tree_round(std::mt19937& engine) const;
    // The next tree round's depth and seeds (tree_params_), and its block of importances.
    void draw_tree_round();
    void build_impl(const float* sample_weight, const float* sample_weight_val);
    // Learners of one round for regressors first, first + step, ... below R.
    void build_tree(bool use_weights, uint32_t tree_round, uint32_t step, uint32_t first, uint32_t n_threads);
    void build_linear(bool use_weights, uint32_t linear_round, uint32_t step, uint32_t first, uint32_t n_threads);
    // Runs learner(first = w, step = W) on W threads, or on the calling thread when R = 1.
    template <class F> void run_round(F&& learner);
    // Regressor j's round weights from the curvatures in weights_ and the
    // sample weights (null: none) times the power of two that keeps them
    // normal floats, recorded in weight_scale_.
    void scale_round_weights(uint32_t j, const float* sample_weight);
    // The objective's targets_ and curvatures (weights_ before the sample weights).
    void objective_steps();
    // Refuses a model of the logistic links whose margins ran beyond
    // kRunawayMargin of the base score and whose weighted mean training loss
    // after its rounds is above that of the base score.
    void check_training_loss(const float* sample_weight, uint32_t rounds) const;
    static constexpr double kRunawayMargin = 1000.0;
    void store_exception();
    // The settings that may let a failed fit proceed, appended to its error ("" if none).
    std::string remedy() const;
    void print_profile() const;

    std::mutex exception_mtx_;
    std::mutex ridge_profile_mtx_;
    bool       initialised_ = false;
    bool       base_from_labels_ = false; // quantile: base_score from the labels, set by build
    bool       built_       = false;
};

} // namespace tree
