/*
 * Front classes for one decision tree plus lock_front, the lock helper every front class uses. The
 * builder picks the engine's node type from the task and class count and the engine kind from the
 * histogram and GPU flags, then forwards each call under its mutex. get_model shares the engine's
 * tree with a DecisionTreeModel, and a DecisionTreePredictor wraps that tree for batch prediction
 * and for locating the leaf one example reaches.
 */
#include <stdexcept>
#include <system_error>

#include "CpuHistTreeBuilder.h"
#include "DecisionTreeBuilder.h"
#include "DecisionTreeModel.h"
#include "ExactTreeBuilder.h"
#include "GpuTreeBuilderFactory.h"

namespace dravik {

std::unique_lock<std::mutex> lock_front(const std::shared_ptr<std::mutex>& mtx)
{
    // A null mutex means a moved-from front object; such calls fail before touching the engine.
    if (!mtx)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    return std::unique_lock<std::mutex>(*mtx);
}

namespace {

    template <class N>
    std::shared_ptr<tree::Builder<tree::TreeModel>> make_engine_builder(glm::DenseDataset* data,
                                                                        const DecisionTreeParams& p)
    {
        // Without histograms the exact builder is used even when use_gpu is set; the GPU path
        // exists only for histograms.
        if (!p.use_histograms)
            return std::make_shared<tree::ExactTreeBuilder<N>>(data, p);
        if (p.use_gpu) {
            // if constexpr keeps the GPU factory from being instantiated for the multi-class node
            // type, so that case can only throw.
            if constexpr (std::is_same<N, tree::MultiClTreeNode>::value)
                throw std::runtime_error("Multi-class tree building is not currently supported on GPU.");
            else
                return tree::make_gpu_tree_builder<N>(data, p);
        }
        return std::make_shared<tree::CpuHistTreeBuilder<N>>(data, p);
    }

    const glm::DenseDataset* checked(const DenseDataset& data)
    {
        if (!data.data_)
            throw std::runtime_error("The dataset is empty.");
        return data.data_.get();
    }

} // namespace

DecisionTreeBuilder::DecisionTreeBuilder(DenseDataset data, const DecisionTreeParams* params)
{
    mtx_ = std::shared_ptr<std::mutex>(new std::mutex());
    // The mutex is made before the checks, so the object is lockable even if construction later
    // throws.
    if (params == nullptr)
        throw std::runtime_error("The tree parameters are missing.");
    if (!data.data_)
        throw std::runtime_error("The training dataset is missing.");
    glm::DenseDataset* d = data.data_.get();
    // Every task other than classification uses regression nodes; classification uses binary nodes
    // for exactly 2 classes and multi-class nodes for any other count.
    if (params->task != task_t::classification)
        builder_ = make_engine_builder<tree::RegTreeNode>(d, *params);
    else if (params->num_classes == 2)
        builder_ = make_engine_builder<tree::ClTreeNode>(d, *params);
    else
        builder_ = make_engine_builder<tree::MultiClTreeNode>(d, *params);
}

void DecisionTreeBuilder::init()
{
    auto lock = lock_front(mtx_);
    builder_->init();
}

void DecisionTreeBuilder::build(const float* sample_weight, const float* sample_weight_val, const double* labels)
{
    auto lock = lock_front(mtx_);
    builder_->build(sample_weight, sample_weight_val, labels);
}

DecisionTreeModel DecisionTreeBuilder::get_model()
{
    auto lock = lock_front(mtx_);
    // Shares the engine's tree with a fresh mutex, so builder and model calls do not exclude each
    // other.
    return DecisionTreeModel(builder_->model);
}

void DecisionTreeBuilder::get_feature_importances(double* out, uint32_t num_ft)
{
    auto lock = lock_front(mtx_);
    builder_->get_feature_importances(out, num_ft);
}

double DecisionTreeBuilder::get_feature_importance(uint32_t ft)
{
    auto lock = lock_front(mtx_);
    // Bounds check against the engine's importance vector, which is empty until the engine fills
    // it.
    if (ft >= builder_->feature_importances_.size())
        throw std::runtime_error("The feature index is out of range.");
    return builder_->feature_importances_[ft];
}

DecisionTreeModel::DecisionTreeModel()
    : mtx_(new std::mutex())
{
    model_ = std::make_shared<tree::TreeModel>();
}

DecisionTreeModel::DecisionTreeModel(std::shared_ptr<tree::TreeModel> model)
    : model_(std::move(model))
    , mtx_(new std::mutex())
{
}

void DecisionTreeModel::get(std::vector<uint8_t>& bytes)
{
    auto lock = lock_front(mtx_);
    // A tree with no nodes is treated as empty and is not serialised.
    if (!model_ || model_->num_nodes == 0)
        throw std::runtime_error("The tree model is empty: it has not been built or loaded.");
    bytes.clear();
    tree::Model::Getter getter(bytes);
    model_->get(getter);
}

void DecisionTreeModel::put(const std::vector<uint8_t>& bytes)
{
    auto lock = lock_front(mtx_);
    if (!model_)
        throw std::runtime_error("The tree model has not been built yet.");
    tree::Model::Setter setter(bytes);
    // Reads straight into the shared tree, so every holder of model_ sees the restored tree.
    model_->put(setter, bytes.size());
}

DecisionTreePredictor::DecisionTreePredictor(DecisionTreeModel model)
{
    if (!model.model_)
        throw std::runtime_error("The tree model has not been built yet.");
    predictor_ = std::make_shared<tree::TreePredictor>(model.model_);
    mtx_       = std::shared_ptr<std::mutex>(new std::mutex());
}

void DecisionTreePredictor::predict(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    // Called only for its throw on an empty dataset.
    checked(data);
    predictor_->predict(data.data_.get(), out, n_threads);
}

void DecisionTreePredictor::predict_proba(DenseDataset data, double* out, uint32_t n_threads) const
{
    auto lock = lock_front(mtx_);
    checked(data);
    predictor_->predict_proba(data.data_.get(), out, n_threads);
}

void DecisionTreePredictor::apply(DenseDataset data, uint32_t ex, uint32_t& leaf_idx, float& leaf_label) const
{
    auto                     lock = lock_front(mtx_);
    const glm::DenseDataset* d    = checked(data);
    const tree::TreeModel&   m    = *predictor_->get_model();
    // The node vector must hold at least num_nodes entries for the walk to stay inside it.
    if (m.num_nodes == 0 || m.nodes.size() < m.num_nodes)
        throw std::runtime_error("The tree model is empty: it has not been built or loaded.");
    if (ex >= d->num_ex)
        throw std::runtime_error("The example index is out of range.");
    // Compared as signed 64-bit so neither side wraps; a tree whose max_feature is 4 needs at
    // least 5 features.
    if (int64_t(d->num_ft) <= int64_t(m.max_feature))
        throw std::runtime_error("The data has fewer features than the tree model uses.");
    const tree::TreeModel::node_t* leaf = tree::TreePredictor::walk(m, tree::TreePredictor::row_of(d, ex));
    // The leaf's index is its offset from the start of the node array: a leaf at nodes.data() + 7
    // gives 7.
    leaf_idx                            = static_cast<uint32_t>(leaf - m.nodes.data());
    leaf_label                          = leaf->leaf_label;
}

} // namespace dravik
