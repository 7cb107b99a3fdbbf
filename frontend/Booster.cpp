/*
 * Front classes for a gradient-boosting machine: a builder, a model and a predictor, each holding
 * engine objects through shared pointers and serialising its own calls with its own mutex through
 * lock_front. The builder forwards init and build to tree::BoosterBuilder, and get_model hands out
 * a BoosterModel that shares the engine's booster pointer. A model can also be filled from bytes
 * (put) or from a model file (import_model); both assemble the new booster completely before
 * installing it. A predictor shares the model's booster pointer but locks a mutex of its own, so
 * its calls are not serialised against the model's.
 */
#include <cmath>
#include <stdexcept>

#include "BoosterBuilder.h"
#include "BoosterBuilderInt.h"
#include "BoosterModel.h"
#include "ComprTreeEnsembleModel.h"
#include "DecisionTreeModel.h"
#include "ModelExport.h"
#include "ModelImport.h"
#include "TreeEnsembleModel.h"

namespace dravik {

namespace {

    // Throws when the DenseDataset holds no inner dataset; otherwise returns the raw pointer the
    // engine works on, while the DenseDataset keeps ownership.
    glm::DenseDataset* checked(const DenseDataset& data)
    {
        if (!data.data_)
            throw std::runtime_error("The dataset is empty.");
        return data.data_.get();
    }

    // Guards every model call against a null booster pointer, which a BoosterModel taken from a
    // builder holds before build.
    tree::BoosterModel& built(const std::shared_ptr<tree::BoosterModel>& m)
    {
        if (!m)
            throw std::runtime_error("The booster model has not been built yet.");
        return *m;
    }

} // namespace

BoosterBuilder::BoosterBuilder(DenseDataset data, DenseDataset val_data, BoosterParams params)
{
    // Only the training set is checked: a default-constructed validation DenseDataset passes a
    // null pointer, which stands for no validation set.
    builder_ = std::make_shared<tree::BoosterBuilder>(checked(data), val_data.data_.get(), std::move(params));
    mtx_     = std::shared_ptr<std::mutex>(new std::mutex());
}

void BoosterBuilder::init()
{
    // lock_front throws std::system_error when mtx_ is null, as in a moved-from builder.
    auto lock = lock_front(mtx_);
    builder_->init();
}

void BoosterBuilder::build(const float* sample_weight, const float* sample_weight_val, const double* labels)
{
    auto lock = lock_front(mtx_);
    builder_->build(sample_weight, sample_weight_val, labels);
}

BoosterModel BoosterBuilder::get_model()
{
    auto lock = lock_front(mtx_);
    // The returned model shares builder_->model but gets a fresh mutex, so builder and model calls
    // do not exclude each other.
    return BoosterModel(builder_->model);
}

void BoosterBuilder::get_feature_importances(double* out, uint32_t num_ft)
{
    auto lock = lock_front(mtx_);
    builder_->get_feature_importances(out, num_ft);
}

double BoosterBuilder::get_feature_importance(uint32_t ft)
{
    auto lock = lock_front(mtx_);
    // Bounds check against the engine's importance vector, which is empty until the engine fills
    // it.
    if (ft >= builder_->feature_importances_.size())
        throw std::runtime_error("The feature index is out of range.");
    return builder_->feature_importances_[ft];
}

uint32_t BoosterBuilder::get_full_feature_importances_size()
{
    auto lock = lock_front(mtx_);
    return builder_->get_full_feature_importances_size();
}

void BoosterBuilder::get_full_feature_importances(double* out, uint32_t len)
{
    auto lock = lock_front(mtx_);
    builder_->get_full_feature_importances(out, len);
}

BoosterModel::BoosterModel()
    : mtx_(new std::mutex())
{
    model_ = std::make_shared<tree::BoosterModel>();
}

BoosterModel::BoosterModel(std::shared_ptr<tree::BoosterModel> model)
    : model_(std::move(model))
    , mtx_(new std::mutex())
{
}

void BoosterModel::get(std::vector<uint8_t>& bytes)
{
    auto                lock = lock_front(mtx_);
    tree::BoosterModel& m    = built(model_);
    // Cleared first so the getter writes the booster's bytes into an empty vector.
    bytes.clear();
    tree::Model::Getter getter(bytes);
    m.get(getter);
}

void BoosterModel::put(const std::vector<uint8_t>& bytes)
{
    auto lock = lock_front(mtx_);
    // Called only for its throw on a null booster; the reference is not used.
    built(model_);
    // Read into a fresh booster and install it in place only when the bytes
    // are sound: predictors sharing the object never see a half-read model.
    tree::BoosterModel  fresh;
    tree::Model::Setter setter(bytes);
    // If reading throws, *model_ is untouched; the move-assignment then replaces the object
    // itself, so every holder of the shared pointer sees the new booster.
    fresh.put(setter, bytes.size());
    *model_ = std::move(fresh);
}

void BoosterModel::compress(DenseDataset data)
{
    auto lock = lock_front(mtx_);
    // Called only for its throw; the engine receives the shared pointer rather than the raw one.
    checked(data);
    built(model_).compress(data.data_);
}

bool BoosterModel::compressed_tree()
{
    auto lock = lock_front(mtx_);
    return !built(model_).compr_tree_ensemble_models.empty();
}

uint32_t BoosterModel::get_num_trees()
{
    auto                lock = lock_front(mtx_);
    tree::BoosterModel& m    = built(model_);
    return m.tree_ensemble_models.empty() ? 0u : m.tree_ensemble_models[0]->get_num_trees();
}

uint32_t BoosterModel::get_n_regressors()
{
    auto                lock = lock_front(mtx_);
    tree::BoosterModel& m    = built(model_);
    // Summed in 64 bits and clamped, so counts whose sum exceeds UINT32_MAX return UINT32_MAX
    // instead of wrapping.
    uint64_t            n    = 0;
    if (!m.tree_ensemble_models.empty())
        n += m.tree_ensemble_models[0]->get_num_trees();
    if (!m.compr_tree_ensemble_models.empty())
        n += m.compr_tree_ensemble_models[0]->get_num_trees();
    if (!m.krr_ensemble_models.empty())
        n += m.krr_ensemble_models[0]->num_learners;
    return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

uint32_t BoosterModel::get_num_classes()
{
    auto lock = lock_front(mtx_);
    return built(model_).num_classes;
}

task_t BoosterModel::get_task_type()
{
    auto lock = lock_front(mtx_);
    return static_cast<task_t>(built(model_).task);
}

bool BoosterModel::get_class_labels_valid()
{
    auto lock = lock_front(mtx_);
    // import_ is set only by import_model; a booster that was built or restored from bytes has no
    // record.
    if (!import_)
        throw std::runtime_error("get_class_labels_valid() member function is only available for imported models.");
    return import_->num_classes_valid();
}

std::vector<float> BoosterModel::get_class_labels()
{
    auto lock = lock_front(mtx_);
    if (!import_)
        throw std::runtime_error("get_class_labels() member function is only available for imported models.");
    return import_->class_labels();
}

void BoosterModel::import_model(const std::string& path, const std::string& type)
{
    // Reads the file into a record tagged as boosting, then hands it to the record overload.
    import_model(std::make_shared<tree::ModelImport>(path, type, ensemble_t::boosting));
}

void BoosterModel::import_model(std::shared_ptr<tree::ModelImport> record)
{
    auto lock = lock_front(mtx_);
    if (!record)
        throw std::runtime_error("No model file has been read.");
    const tree::ModelImport& m = *record;
    // A forest's trees are averaged (and a forest classifier's leaves are
    // probabilities): as a sum of margins they would predict something else.
    if (m.ensemble_type_valid() && m.ensemble_type() == 1)
        throw std::runtime_error("The model file holds a random forest; import it as a forest.");

    // Without a task in the file the booster is a regression booster, whose
    // predictions are the margins.
    const task_t task = m.task_valid() && m.task() == task_t::classification ? task_t::classification
                                                                              : task_t::regression;
    // Regression keeps 2; classification takes the file's count and needs at least 2.
    uint32_t num_classes = 2;
    if (task == task_t::classification) {
        if (!m.num_classes_valid() || m.num_classes() < 2)
            throw std::runtime_error("Cannot detect number of classes from the model file.");
        num_classes = m.num_classes();
    }
    // Missing values default to base score 0 and learning rate 1; !(learning_rate > 0.0) also
    // refuses NaN, so a rate of 0 or NaN fails.
    const double base_score    = m.base_score_valid() ? m.base_score() : 0.0;
    const double learning_rate = m.learning_rate_valid() ? m.learning_rate() : 1.0;
    if (!std::isfinite(base_score) || !(learning_rate > 0.0) || !std::isfinite(learning_rate))
        throw std::runtime_error("The model file's base score or learning rate cannot be used.");
    // Set to 1 only for a regression file with an exponential link.
    uint32_t exp_link = 0;
    if (m.link_valid() && m.link() == tree::ModelImport::link_t::exponential) {
        if (task != task_t::regression)
            throw std::runtime_error("The model file's exponential link is only supported for regression.");
        exp_link = 1;
    }

    // Every ensemble of a booster sums single-output regression trees.
    std::vector<std::shared_ptr<tree::TreeEnsembleModel>> ensembles;
    const uint32_t                                        num_trees = m.get_num_trees();
    // More than two classes get one ensemble per class, each imported with the class count and its
    // index c; 30 trees over 3 classes pass, 31 are refused.
    if (task == task_t::classification && num_classes > 2) {
        if (num_trees % num_classes != 0)
            throw std::runtime_error("The model file's tree count is not a multiple of its class count.");
        for (uint32_t c = 0; c < num_classes; c++) {
            auto e = std::make_shared<tree::TreeEnsembleModel>(task_t::regression, 2);
            e->import(record, num_classes, c);
            ensembles.push_back(std::move(e));
        }
    } else {
        // Regression and binary classification use a single ensemble, imported with 1 and 0.
        auto e = std::make_shared<tree::TreeEnsembleModel>(task_t::regression, 2);
        e->import(record, 1, 0);
        ensembles.push_back(std::move(e));
    }
    // Only the first ensemble is checked for trees.
    if (ensembles[0]->trees.empty())
        throw std::runtime_error("The model file holds no trees.");
    // The remaining constructor arguments are zero and the kernel-ridge list is empty.
    auto booster = std::make_shared<tree::BoosterModel>(task, exp_link, num_classes, base_score, learning_rate, 0u, 0u,
                                                        0.0f, ensembles,
                                                        std::vector<std::shared_ptr<tree::KernelRidgeEnsembleModel>>());
    // The float-result flag is kept only for regression.
    booster->float_result = task == task_t::regression && m.float_result() ? 1 : 0;
    // The booster is validated before either member changes, so a failing import leaves the
    // previous booster and record in place.
    booster->validate();
    model_  = std::move(booster);
    import_ = std::move(record);
}

void BoosterModel::export_model(const std::string& path, const std::string& format,
                                const std::vector<double>& class_labels, const std::string& version)
{
    auto                      lock = lock_front(mtx_);
    const tree::BoosterModel& m    = built(model_);
    for (const auto& k : m.krr_ensemble_models)
        if (k && k->num_learners > 0)
            throw std::runtime_error("Export is not supported for ensembles containing kernel ridge regressors.");
    if (!m.compr_tree_ensemble_models.empty())
        throw std::runtime_error("Export is not supported for compressed trees.");
    // PMML has no exponential inverse link for a sum of trees.
    if (m.exp_link != 0)
        throw std::runtime_error("Export is not supported for boosters with an exponential link.");
    if (m.tree_ensemble_models.empty())
        throw std::runtime_error("Export is not supported for models without trees.");
    // Each regressor must have exactly one plain tree ensemble.
    if (m.tree_ensemble_models.size() != m.num_regressors())
        throw std::runtime_error("Inconsistent model data.");
    // The exporter writes the plain tree ensembles with the booster's base score, learning rate,
    // task and float-result flag, using the less-than comparison.
    tree::ModelExport(path, format, m.tree_ensemble_models, ensemble_t::boosting, m.base_score, m.learning_rate,
                      compare_t::less_than, class_labels, static_cast<task_t>(m.task), version, m.float_result == 1);
}

BoosterPredictor::BoosterPredictor(BoosterModel model)
{
    // The predictor shares the model's booster pointer but makes its own mutex, so it does not
    // lock the model's.
    predictor_ = std::make_shared<tree::BoosterPredictor>(model.model_);
    mtx_       = std::shared_ptr<std::mutex>(new std::mutex());
}

void BoosterPredictor::predict(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    // checked throws for an empty dataset before the engine is called.
    predictor_->predict(checked(data), out, n_threads);
}

void BoosterPredictor::predict_proba(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    predictor_->predict_proba(checked(data), out, n_threads);
}

void BoosterPredictor::apply(DenseDataset data, uint32_t* leaf_idx, float* leaf_val, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    predictor_->apply(checked(data), leaf_idx, leaf_val, n_threads);
}

} // namespace dravik
