/*
 * Wraps the tree engine's forest builder, model and predictor in three front-end classes. Each
 * class holds its engine object through a shared_ptr and has a mutex of its own that its methods
 * lock through lock_front. RandomForestBuilder picks a node type from the task and class count,
 * trains, and hands out the built forest as a RandomForestModel that shares it. The model
 * serializes, loads, compresses, imports and exports that forest. RandomForestPredictor runs
 * predictions on the forest of the model it was given.
 */
#include <cmath>
#include <stdexcept>

#include "DecisionTreeModel.h"
#include "ModelExport.h"
#include "ModelImport.h"
#include "RandomForestBuilder.h"
#include "RandomForestModel.h"

namespace dravik {

namespace {

    // N is the engine's node type. The result is returned through the common Builder interface, so
    // the rest of the builder never names N again.
    template <class N>
    std::shared_ptr<tree::Builder<tree::ForestModel>> make_engine_builder(glm::DenseDataset* data,
                                                                          const RandomForestParams& p)
    {
        return std::make_shared<tree::RandomForestBuilder<N>>(data, p);
    }

    // A DenseDataset without underlying data becomes an exception here instead of reaching the
    // engine as a null pointer.
    glm::DenseDataset* checked(const DenseDataset& data)
    {
        if (!data.data_)
            throw std::runtime_error("The dataset is empty.");
        return data.data_.get();
    }

    // model_ is null only when the model was constructed from a null shared_ptr, such as one
    // get_model can pass on. The empty forest made by the default constructor passes this check.
    tree::ForestModel& built(const std::shared_ptr<tree::ForestModel>& model)
    {
        if (!model)
            throw std::runtime_error("The forest model has not been built yet.");
        return *model;
    }

} // namespace

RandomForestBuilder::RandomForestBuilder(DenseDataset data, const RandomForestParams* params)
{
    mtx_ = std::shared_ptr<std::mutex>(new std::mutex());
    if (params == nullptr)
        throw std::runtime_error("The forest parameters are missing.");
    glm::DenseDataset* d = data.data_.get();
    if (d == nullptr)
        throw std::runtime_error("The training dataset is missing.");
    // Regression uses RegTreeNode, classification with num_classes 2 uses ClTreeNode, and any
    // other class count, e.g. 3, uses MultiClTreeNode. A task that is neither is refused before
    // num_classes is looked at.
    if (params->task == task_t::regression)
        builder_ = make_engine_builder<tree::RegTreeNode>(d, *params);
    else if (params->task != task_t::classification)
        throw std::runtime_error("The task must be classification (0) or regression (1).");
    else if (params->num_classes == 2)
        builder_ = make_engine_builder<tree::ClTreeNode>(d, *params);
    else
        builder_ = make_engine_builder<tree::MultiClTreeNode>(d, *params);
}

void RandomForestBuilder::init()
{
    auto lock = lock_front(mtx_);
    builder_->init();
}

void RandomForestBuilder::build(const float* sample_weight, const float* sample_weight_val, const double* labels)
{
    auto lock = lock_front(mtx_);
    builder_->build(sample_weight, sample_weight_val, labels);
}

RandomForestModel RandomForestBuilder::get_model()
{
    auto lock = lock_front(mtx_);
    // The model shares builder_->model, so both see the same forest, but the model gets a new
    // mutex: holding the builder's lock does not guard the model, and the reverse holds too.
    return RandomForestModel(builder_->model);
}

void RandomForestBuilder::get_feature_importances(double* out, uint32_t num_ft)
{
    auto lock = lock_front(mtx_);
    builder_->get_feature_importances(out, num_ft);
}

double RandomForestBuilder::get_feature_importance(uint32_t ft)
{
    auto lock = lock_front(mtx_);
    // ft must be below the size of the importance vector; with 10 entries, ft 10 throws.
    if (ft >= builder_->feature_importances_.size())
        throw std::runtime_error("The feature index is out of range.");
    return builder_->feature_importances_[ft];
}

RandomForestModel::RandomForestModel()
    : mtx_(new std::mutex())
{
    // An empty forest: built() accepts it, but get refuses it because it has no trees.
    model_ = std::make_shared<tree::ForestModel>();
}

RandomForestModel::RandomForestModel(std::shared_ptr<tree::ForestModel> model)
    : model_(std::move(model))
    , mtx_(new std::mutex())
{
}

void RandomForestModel::get(std::vector<uint8_t>& bytes)
{
    auto               lock = lock_front(mtx_);
    tree::ForestModel& f    = built(model_);
    if (f.num_trees() == 0)
        throw std::runtime_error("The forest model is empty: it has not been built or loaded.");
    // bytes is emptied first, so after the call it holds only what the Getter wrote, with no old
    // contents in front.
    bytes.clear();
    tree::Model::Getter getter(bytes);
    f.get(getter);
}

void RandomForestModel::put(const std::vector<uint8_t>& bytes)
{
    auto                lock = lock_front(mtx_);
    tree::Model::Setter setter(bytes);
    built(model_).put(setter, bytes.size());
}

void RandomForestModel::compress(DenseDataset data)
{
    auto lock = lock_front(mtx_);
    built(model_).compress(data.data_);
}

bool RandomForestModel::compressed_tree()
{
    auto lock = lock_front(mtx_);
    return built(model_).compr_tree_ensemble_model != nullptr;
}

uint32_t RandomForestModel::get_num_classes()
{
    auto lock = lock_front(mtx_);
    return built(model_).num_classes;
}

task_t RandomForestModel::get_task_type()
{
    auto lock = lock_front(mtx_);
    return built(model_).task;
}

bool RandomForestModel::get_class_labels_valid()
{
    auto lock = lock_front(mtx_);
    // import_ is set only by a successful import_model, so a model from a builder or from the
    // default constructor throws here.
    if (!import_)
        throw std::runtime_error("get_class_labels_valid() member function is only available for imported models.");
    return import_->num_classes_valid();
}

std::vector<float> RandomForestModel::get_class_labels()
{
    auto lock = lock_front(mtx_);
    if (!import_)
        throw std::runtime_error("get_class_labels() member function is only available for imported models.");
    return import_->class_labels();
}

void RandomForestModel::import_model(const std::string& path, const std::string& type, task_t task)
{
    // The file is read into a record before the overload below takes the lock, so reading happens
    // without holding the mutex.
    import_model(std::make_shared<tree::ModelImport>(path, type, ensemble_t::forest), task);
}

void RandomForestModel::import_model(std::shared_ptr<tree::ModelImport> record, task_t task)
{
    auto lock = lock_front(mtx_);
    if (!record)
        throw std::runtime_error("No model file has been read.");
    const tree::ModelImport& m = *record;
    if (!m.task_valid())
        throw std::runtime_error("Could not detect model type (classification or regression) from file.");
    // Regression keeps num_classes at 2. Classification takes the file's count, which after the
    // checks below can only be 2.
    uint32_t num_classes = 2;
    if (task == task_t::regression) {
        if (m.task() == task_t::classification)
            throw std::runtime_error("Model file represents a classification model, but requested task is regression.");
    } else if (task == task_t::classification) {
        if (m.task() != task_t::classification)
            throw std::runtime_error("Model file represents a regression model, but requested task is classification.");
        if (!m.num_classes_valid() || m.num_classes() < 2)
            throw std::runtime_error("Cannot detect number of classes from the model file.");
        if (m.num_classes() > 2)
            throw std::runtime_error("ModelImport does not currently support multiclass classification.");
        num_classes = m.num_classes();
    } else {
        throw std::runtime_error("The task must be classification (0) or regression (1).");
    }
    // A forest averages its trees: the trees of a boosting model, which add
    // up to a margin, would predict something else.
    if (m.ensemble_type_valid() && m.ensemble_type() == 0)
        throw std::runtime_error("The model file holds a boosting model; import it as a booster.");
    // An absent base score or learning rate passes. A present one must be exactly 0.0 or 1.0,
    // respectively.
    if ((m.base_score_valid() && m.base_score() != 0.0) || (m.learning_rate_valid() && m.learning_rate() != 1.0))
        throw std::runtime_error("The model file's base score or learning rate cannot be expressed by a forest.");

    auto ensemble = std::make_shared<tree::TreeEnsembleModel>(task, num_classes);
    ensemble->import(record, 1, 0);
    if (ensemble->trees.empty())
        throw std::runtime_error("The model file holds no trees.");
    // Every check runs before model_ is assigned, so a failing import leaves the previous forest
    // and import_ as they were.
    for (const auto& t : ensemble->trees)
        if (!tree::leaves_finite(*t))
            throw std::runtime_error("The model file holds a tree leaf without a finite value.");
    for (const auto& t : ensemble->trees)
        if (!tree::leaves_are_probabilities(*t))
            throw std::runtime_error("The model file holds a classification leaf value outside [0, 1].");
    model_               = std::make_shared<tree::ForestModel>(ensemble);
    // float_result is taken from the file only for regression; a classification model always gets
    // false.
    model_->float_result = task == task_t::regression && m.float_result();
    import_              = std::move(record);
}

void RandomForestModel::export_model(const std::string& path, const std::string& format,
                                     const std::vector<double>& class_labels, const std::string& version)
{
    auto                     lock = lock_front(mtx_);
    const tree::ForestModel& f    = built(model_);
    // Only the uncompressed ensemble is exported. A compressed model, a classifier with more than
    // 2 classes and an ensemble without trees are each refused, in that order.
    if (f.compr_tree_ensemble_model)
        throw std::runtime_error("Export is not supported for compressed trees.");
    if (f.task == task_t::classification && f.num_classes > 2)
        throw std::runtime_error("Export is not supported for multi-class random forest classification.");
    if (!f.tree_ensemble_model || f.tree_ensemble_model->trees.empty())
        throw std::runtime_error("Export is not supported for models without trees.");
    tree::ModelExport(path, format, { f.tree_ensemble_model }, ensemble_t::forest, 0.0, 1.0, compare_t::less_than,
                      class_labels, f.task, version, f.float_result);
}

RandomForestPredictor::RandomForestPredictor(RandomForestModel model)
{
    // The predictor is built from the model's shared forest pointer and gets its own mutex,
    // distinct from the model's, so predicting and changing the model do not lock each other out.
    predictor_ = std::make_shared<tree::ForestPredictor>(model.model_);
    mtx_       = std::shared_ptr<std::mutex>(new std::mutex());
}

void RandomForestPredictor::predict(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    // checked throws for a dataset without data before the engine is called.
    predictor_->predict(checked(data), out, n_threads);
}

void RandomForestPredictor::predict_proba(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    predictor_->predict_proba(checked(data), out, n_threads);
}

} // namespace dravik
