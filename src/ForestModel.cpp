/*
 * Keeps a forest as plain trees, compressed trees or both, together with the task and class count
 * they must share, and predicts from it. put reads back the fields get writes, in the same order:
 * task, class count, a length-prefixed plain record, a length-prefixed compressed record and a
 * flag word. It validates all of them before any member changes. compress turns the plain trees
 * into the compressed form and drops them. ForestPredictor checks model and dataset, lets each
 * tree set add its leaf values into one output array and divides by the combined tree count, and
 * predict then turns those averages into a value or a class label.
 */
#include "ForestModel.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "OMP.h"

namespace tree {

namespace {

    // Regression is accepted only with num_classes 2, and classification with 2 up to
    // dravik::max_num_classes classes; any other task value fails. For example, classification
    // with 1 class or regression with 3 classes is refused.
    bool class_count_allowed(uint32_t task, uint32_t num_classes)
    {
        if (task == dravik::regression)
            return num_classes == 2;
        return task == dravik::classification && num_classes >= 2 && num_classes <= dravik::max_num_classes;
    }

} // namespace

// A forest must never answer a prediction with NaN: its leaves are checked
// when it is built and when it is read.
bool leaves_finite(const TreeModel& t)
{
    // k is the length of leaf_proba in forests of more than two classes (num_classes - 1, e.g. 3
    // for four classes); otherwise it is 0 and the single leaf_label carries the leaf's value.
    const uint32_t k = t.num_classes > 2 ? t.num_classes - 1 : 0;
    for (const TreeModel::node_t& n : t.nodes) {
        if (!n.is_leaf)
            continue;
        if (k == 0) {
            if (!std::isfinite(n.leaf_label))
                return false;
        } else if (n.leaf_proba != nullptr) {
            for (uint32_t c = 0; c < k; c++)
                if (!std::isfinite(n.leaf_proba[c]))
                    return false;
        }
    }
    return true;
}

// A two-class forest averages its trees' probabilities of the positive class.
bool leaves_are_probabilities(const TreeModel& t)
{
    // Only two-class classification leaves must lie in [0, 1]; regression and multi-class trees
    // pass unchecked here.
    if (t.task != dravik::classification || t.num_classes != 2)
        return true;
    // The range test is negated so that a NaN label, for which both comparisons are false, is
    // refused too.
    for (const TreeModel::node_t& n : t.nodes)
        if (n.is_leaf && !(n.leaf_label >= 0.0f && n.leaf_label <= 1.0f))
            return false;
    return true;
}

// Throws logic_error on a null ensemble, then takes task and num_classes from it so that the
// forest-level fields match the plain model.
ForestModel::ForestModel(std::shared_ptr<TreeEnsembleModel> ensemble)
    : tree_ensemble_model(std::move(ensemble))
{
    if (!tree_ensemble_model)
        throw std::logic_error("src/include/ForestModel: tree_ensemble_model != nullptr");
    task        = static_cast<dravik::task_t>(tree_ensemble_model->task);
    num_classes = tree_ensemble_model->num_classes;
}

ForestModel::~ForestModel()
{
    compr_tree_ensemble_model.reset();
    tree_ensemble_model.reset();
}

// The last field is a 64-bit flag word whose bit 0 is float_result; put reads the same sequence
// back.
void ForestModel::get(Getter& getter)
{
    getter.add(static_cast<uint32_t>(task));
    getter.add(num_classes);
    getter.add_model(tree_ensemble_model);
    getter.add_model(compr_tree_ensemble_model);
    getter.add(uint64_t(float_result ? 1 : 0));
}

// Reads into locals and validates everything before assigning any member, so a form refused by
// throw_inconsistent_model leaves the forest as it was. len is not needed because the check after
// the flag word demands that the form end exactly at the setter's end.
void ForestModel::put(Setter& setter, uint64_t len)
{
    (void)len; // the form runs to the end of the whole buffer
    uint32_t t = 0, k = 0;
    setter.get(&t);
    setter.get(&k);
    // The header's task and class count are checked first, since both nested records are built and
    // compared against them.
    if (!class_count_allowed(t, k))
        throw_inconsistent_model();
    const dravik::task_t task_in = static_cast<dravik::task_t>(t);

    uint64_t l1 = 0;
    setter.get(&l1);
    // A declared length beyond the remaining bytes is refused before any record is built; a length
    // of 0 means no plain trees.
    if (l1 > setter.bytes_left())
        throw_inconsistent_model();
    std::shared_ptr<TreeEnsembleModel> plain;
    if (l1 != 0) {
        plain = std::make_shared<TreeEnsembleModel>(task_in, k);
        plain->put(setter, l1);
        // The record as a whole must repeat the header's task and class count.
        if (plain->task != t || plain->num_classes != k)
            throw_inconsistent_model();
        // Each tree must be non-null, repeat the header's task and class count, have finite leaves
        // and, in a two-class classifier, have leaves within [0, 1].
        for (const auto& tr : plain->trees)
            if (!tr || tr->task != t || tr->num_classes != k || !leaves_finite(*tr) || !leaves_are_probabilities(*tr))
                throw_inconsistent_model();
    }

    uint64_t l2 = 0;
    setter.get(&l2);
    if (l2 > setter.bytes_left())
        throw_inconsistent_model();
    std::shared_ptr<ComprTreeEnsembleModel> compr;
    if (l2 != 0) {
        compr = std::make_shared<ComprTreeEnsembleModel>();
        compr->put(setter, l2);
        if (compr->task != t || compr->num_classes != k)
            throw_inconsistent_model();
        // Compressed two-class classifiers are held to the same [0, 1] rule through
        // leaves_in_unit_interval.
        if (task_in == dravik::classification && k == 2 && !compr->leaves_in_unit_interval())
            throw_inconsistent_model();
    }

    uint64_t flags = 0;
    setter.get(&flags);
    // Any bytes left after the flag word make the form inconsistent.
    if (setter.get_offset() != setter.size())
        throw_inconsistent_model();
    // At least one tree is required across the two records; a form with both lengths 0 is refused.
    const uint64_t n = (plain ? plain->trees.size() : 0) + (compr ? uint64_t(compr->get_num_trees()) : 0);
    if (n == 0)
        throw_inconsistent_model();

    task         = task_in;
    num_classes  = k;
    // Bit 0 of the flags counts only for regression; a classifier never gets float_result,
    // whatever the stored bit.
    float_result = task_in == dravik::regression && (flags & 1u) != 0;
    if (plain)
        tree_ensemble_model = std::move(plain);
    if (compr)
        compr_tree_ensemble_model = std::move(compr);
}

// A forest that is already compressed is left alone, unless plain trees sit beside the compressed
// ones, which is refused. Otherwise plain trees and a dataset are required. With at least one
// example, the data must have more features than the largest feature index used: max_feature 9
// needs num_ft of 10 or more. A dataset with no examples skips that test.
void ForestModel::compress(const std::shared_ptr<glm::DenseDataset>& data)
{
    if (compr_tree_ensemble_model) {
        if (tree_ensemble_model)
            throw std::runtime_error("The forest holds both plain and compressed trees: it cannot be compressed.");
        return;
    }
    if (!tree_ensemble_model || tree_ensemble_model->trees.empty())
        throw std::runtime_error("The forest holds no trees to compress.");
    if (!data)
        throw std::runtime_error("The dataset is empty.");
    if (data->num_ex > 0 && int64_t(data->num_ft) <= max_feature())
        throw std::runtime_error("The data has fewer features than the forest model uses.");
    // Installed only once it is complete: a failed compression leaves the
    // forest as it was.
    auto compr = std::make_shared<ComprTreeEnsembleModel>();
    compr->compress(tree_ensemble_model, data);
    compr_tree_ensemble_model = std::move(compr);
    tree_ensemble_model.reset();
}

uint64_t ForestModel::num_trees() const
{
    return (tree_ensemble_model ? tree_ensemble_model->trees.size() : 0)
        + (compr_tree_ensemble_model ? uint64_t(compr_tree_ensemble_model->get_num_trees()) : 0);
}

// Returns -1 when there are no trees, so the tests num_ft <= max_feature in compress and check
// pass any dataset; otherwise it returns the largest index over both tree sets.
int64_t ForestModel::max_feature() const
{
    int64_t mf = -1;
    if (tree_ensemble_model)
        for (const auto& t : tree_ensemble_model->trees)
            mf = std::max<int64_t>(mf, t->max_feature);
    if (compr_tree_ensemble_model)
        mf = std::max<int64_t>(mf, compr_tree_ensemble_model->get_max_feature());
    return mf;
}

ForestPredictor::ForestPredictor(std::shared_ptr<ForestModel> model)
    : model_(std::move(model))
{
    if (!model_)
        throw std::runtime_error("The forest model has not been built yet.");
}

// Refuses an empty or ill-typed model, a null dataset, transposed or partitioned data, missing
// values and data narrower than the model. Unlike in compress, the feature test applies even with
// zero examples.
void ForestPredictor::check(const glm::DenseDataset* data) const
{
    const ForestModel& f = *model_;
    if (f.num_trees() == 0)
        throw std::runtime_error("The forest model is empty: it has not been built or loaded.");
    if (!class_count_allowed(f.task, f.num_classes))
        throw std::runtime_error("The forest model's task or class count is invalid.");
    if (data == nullptr)
        throw std::runtime_error("The dataset is empty.");
    // Only one untransposed partition is accepted: data_.pt_len must equal num_ft and data_.offset
    // must be 0.
    if (data->transpose || data->data_.pt_len != data->num_ft || data->data_.offset != 0)
        throw std::runtime_error("Forests predict on untransposed data of one partition.");
    if (data->num_ex > 0 && data->data_.val == nullptr)
        throw std::runtime_error("The dataset has no values.");
    if (int64_t(data->num_ft) <= f.max_feature())
        throw std::runtime_error("The data has fewer features than the forest model uses.");
}

// out must hold (num_classes - 1) values per example. It is zeroed, each tree set adds its leaf
// values over all its trees, and the sums are divided by the combined tree count, giving averages.
template <typename T>
void ForestPredictor::predict_impl(glm::DenseDataset* data, T* out, bool proba, uint32_t n_threads) const
{
    check(data);
    const ForestModel& f       = *model_;
    // A thread count of 0 means one thread per processor, and never fewer than one.
    const uint32_t     threads = n_threads > 0 ? n_threads : static_cast<uint32_t>(std::max(omp_get_num_procs(), 1));
    omp_set_num_threads(static_cast<int>(threads));
    const uint64_t num_ex = data->num_ex;
    // m is num_ex for two classes or regression, and (num_classes - 1) x num_ex otherwise: 100
    // examples of five classes need 400 slots.
    const uint64_t m      = (uint64_t(f.num_classes) - 1) * num_ex;
    if (m != 0)
        std::fill(out, out + m, T(0));
    // With no examples the function returns before dividing. Later, total cannot be 0, since check
    // has required at least one tree.
    if (num_ex == 0)
        return;
    uint64_t total = 0;
    if (f.tree_ensemble_model) {
        f.tree_ensemble_model->aggregate_impl(data, out, proba, threads);
        total += f.tree_ensemble_model->trees.size();
    }
    if (f.compr_tree_ensemble_model) {
        const ComprTreeEnsembleModel& c = *f.compr_tree_ensemble_model;
        omp_set_num_threads(static_cast<int>(threads));
        // Leaf values whatever proba says: the compressed trees keep nothing else.
        if (c.num_classes > 2)
            c.template predict_impl<true>(data->data_.val, data->num_ex, data->num_ft, out, threads);
        else
            c.template predict_impl<false>(data->data_.val, data->num_ex, data->num_ft, out, threads);
        total += c.get_num_trees();
    }
    omp_set_num_threads(static_cast<int>(threads));
    // For example, 3 plain and 5 compressed trees give total 8 and inv 0.125, turning each sum
    // into the mean leaf value.
    const double inv = 1.0 / static_cast<double>(total);
    uint64_t     bad = 0;
    // All m outputs are scaled and non-finite ones are counted per thread; any count above zero
    // throws after the scaling.
    OMP::parallel_for_reduction(int64_t(0), int64_t(m), bad, [&](int64_t i, uint64_t& partial) {
        out[i] *= inv;
        if (!std::isfinite(out[i]))
            partial++;
    });
    if (bad != 0)
        throw std::runtime_error("The forest's predictions are not finite: the model holds non-finite leaf values.");
}

void ForestPredictor::predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const
{
    check(data);
    if (model_->task != dravik::classification)
        throw std::runtime_error("Class probabilities are only available for classification forests.");
    predict_impl<double>(data, out, true, n_threads);
}

// Regression returns the mean leaf value per example. Classification turns averaged probabilities
// into labels: -1.0 or 1.0 for two classes, or a class index for more.
void ForestPredictor::predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const
{
    check(data);
    const ForestModel& f = *model_;
    if (f.task == dravik::regression) {
        predict_impl<double>(data, out, false, n_threads);
        // float_result rounds each mean through float, so 0.1 comes back as the double nearest to
        // float 0.1.
        if (f.float_result)
            OMP::parallel_for(int64_t(0), int64_t(data->num_ex),
                              [&](int64_t i) { out[i] = static_cast<double>(static_cast<float>(out[i])); });
        return;
    }
    const int64_t num_ex = int64_t(data->num_ex);
    if (f.num_classes == 2) {
        predict_impl<double>(data, out, true, n_threads);
        // A mean probability strictly above 0.5 gives 1.0; exactly 0.5 or below gives -1.0.
        OMP::parallel_for(int64_t(0), num_ex, [&](int64_t i) { out[i] = 0.5 < out[i] ? 1.0 : -1.0; });
        return;
    }
    const uint64_t      k = uint64_t(f.num_classes) - 1;
    // p holds k = num_classes - 1 probabilities per example; the probability of class k is taken
    // as 1 minus their sum.
    std::vector<double> p(k * uint64_t(num_ex), 0.0);
    predict_impl<double>(data, p.data(), true, n_threads);
    OMP::parallel_for(int64_t(0), num_ex, [&](int64_t i) {
        const double* q    = p.data() + uint64_t(i) * k;
        // Picks the largest stored probability, the first one on ties since the test is strict,
        // and compares it with rest = 1 - sum; class k wins only if rest is strictly larger. With
        // three classes, q = {0.2, 0.3} gives max 0.3, best 1 and rest 0.5, so the label is 2.
        double        max  = 0.0, rest = 1.0;
        uint64_t      best = 0;
        for (uint64_t c = 0; c < k; c++) {
            if (q[c] > max)
                best = c;
            max = std::max(q[c], max);
            rest -= q[c];
        }
        out[i] = rest > max ? static_cast<double>(k) : static_cast<double>(best);
    });
}

// Explicit instantiation for double, the element type every caller here uses.
template void ForestPredictor::predict_impl<double>(glm::DenseDataset*, double*, bool, uint32_t) const;

} // namespace tree
