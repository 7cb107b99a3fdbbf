#include <stdexcept>

#include "BoosterBuilder.h"
#include "BoosterBuilderInt.h"
#include "BoosterModel.h"
#include "ComprTreeEnsembleModel.h"
#include "DecisionTreeModel.h"
#include "TreeEnsembleModel.h"

namespace dravik {

namespace {

    glm::DenseDataset* checked(const DenseDataset& data)
    {
        if (!data.data_)
            throw std::runtime_error("The dataset is empty.");
        return data.data_.get();
    }

    tree::BoosterModel& built(const std::shared_ptr<tree::BoosterModel>& m)
    {
        if (!m)
            throw std::runtime_error("The booster model has not been built yet.");
        return *m;
    }

} // namespace

BoosterBuilder::BoosterBuilder(DenseDataset data, DenseDataset val_data, BoosterParams params)
{
    builder_ = std::make_shared<tree::BoosterBuilder>(checked(data), val_data.data_.get(), std::move(params));
    mtx_     = std::shared_ptr<std::mutex>(new std::mutex());
}

void BoosterBuilder::init()
{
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
    bytes.clear();
    tree::Model::Getter getter(bytes);
    m.get(getter);
}

void BoosterModel::put(const std::vector<uint8_t>& bytes)
{
    auto lock = lock_front(mtx_);
    built(model_);
    // Read into a fresh booster and install it in place only when the bytes
    // are sound: predictors sharing the object never see a half-read model.
    tree::BoosterModel  fresh;
    tree::Model::Setter setter(bytes);
    fresh.put(setter, bytes.size());
    *model_ = std::move(fresh);
}

void BoosterModel::compress(DenseDataset data)
{
    auto lock = lock_front(mtx_);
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

BoosterPredictor::BoosterPredictor(BoosterModel model)
{
    predictor_ = std::make_shared<tree::BoosterPredictor>(model.model_);
    mtx_       = std::shared_ptr<std::mutex>(new std::mutex());
}

void BoosterPredictor::predict(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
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
