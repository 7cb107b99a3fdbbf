/*
 * Holds a boosted model made of per-regressor ensembles of up to three kinds (plain trees,
 * compressed trees, kernel ridge over random features) with a base score and learning rate; it
 * writes and reads the model's bytes, validates it and predicts from it. get writes the fields in
 * a fixed order that put reads back, refusing bad counts, lengths or leftover bytes before calling
 * validate. Each BoosterPredictor prediction checks the data and model, draws the random features
 * once, then calls predict_margin per regressor, which sums that regressor's ensembles and applies
 * the learning rate and base score. The caller maps those margins to values, labels or
 * probabilities, while apply walks the plain trees directly. compress swaps the plain trees for
 * compressed ones, after which apply refuses the model.
 */
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "BoosterModelInt.h"
#include "ComprTreeEnsembleModel.h"
#include "OMP.h"
#include "RBFSampler.h"
#include "TreeEnsembleModel.h"

namespace tree {

namespace {

    // A classifier with more classes than this cannot come from a fit (its
    // margins alone would not fit in memory); such bytes are refused.
    constexpr uint32_t kMaxClasses = 1u << 24;

    // A positive request is used as is, zero means one thread per processor, and the result is
    // never below one.
    int team(uint32_t n) { return n > 0 ? static_cast<int>(n) : std::max(omp_get_num_procs(), 1); }

    // A nested record: u64 length, then exactly that many bytes read by M::put.
    template <class M> std::shared_ptr<M> read_nested(Model::Setter& setter)
    {
        uint64_t len = 0;
        setter.get(&len);
        // A zero length is refused as well as one past the remaining bytes, so M::put always gets
        // a nonempty slice the buffer can supply.
        if (len == 0 || len > setter.bytes_left())
            throw_inconsistent_model();
        auto m = std::make_shared<M>();
        m->put(setter, len);
        return m;
    }

    // A count of nested records, each at least 8 bytes: refused before
    // anything is allocated when the bytes cannot hold it, or when it is
    // neither 0 nor the regressor count.
    uint32_t read_count(Model::Setter& setter, uint32_t regressors)
    {
        uint32_t n = 0;
        setter.get(&n);
        // Each ensemble list is either absent or holds one ensemble per regressor: for a 5-class
        // classifier only 0 or 5 passes.
        if (n != 0 && n != regressors)
            throw_inconsistent_model();
        // With 40 bytes left, at most 5 records can be announced.
        if (uint64_t(n) > setter.bytes_left() / 8)
            throw_inconsistent_model();
        return n;
    }

} // namespace

BoosterModel::BoosterModel() = default;

BoosterModel::BoosterModel(uint32_t task_, uint32_t exp_link_, uint32_t num_classes_, double base_score_,
                           double learning_rate_, uint32_t rbf_random_state_, uint32_t n_components_, float gamma_,
                           const std::vector<std::shared_ptr<TreeEnsembleModel>>&        tree_ensembles,
                           const std::vector<std::shared_ptr<KernelRidgeEnsembleModel>>& krr_ensembles)
    : task(task_)
    , exp_link(exp_link_)
    , num_classes(num_classes_)
    , base_score(base_score_)
    , learning_rate(learning_rate_)
    , rbf_random_state(rbf_random_state_)
    , n_components(n_components_)
    , gamma(gamma_)
    , tree_ensemble_models(tree_ensembles)
    , krr_ensemble_models(krr_ensembles)
{
}

BoosterModel::~BoosterModel() = default;

// One regressor per class only for a classifier of three or more classes: num_classes 2 gives 1
// and 3 gives 3, and a regressor always has 1.
uint32_t BoosterModel::num_regressors() const
{
    return task == dravik::classification && num_classes > 2 ? num_classes : 1u;
}

// This write order is put's read order: eight scalar fields, then the tree, compressed and kernel
// ridge lists, each as a u32 count followed by nested records, with float_result between the
// second and third list.
void BoosterModel::get(Getter& getter)
{
    getter.add(task);
    getter.add(exp_link);
    getter.add(num_classes);
    getter.add(base_score);
    getter.add(learning_rate);
    getter.add(rbf_random_state);
    getter.add(n_components);
    getter.add(gamma);
    getter.add(static_cast<uint32_t>(tree_ensemble_models.size()));
    for (const auto& e : tree_ensemble_models)
        getter.add_model(e);
    getter.add(static_cast<uint32_t>(compr_tree_ensemble_models.size()));
    for (const auto& e : compr_tree_ensemble_models)
        getter.add_model(e);
    getter.add(float_result);
    getter.add(static_cast<uint32_t>(krr_ensemble_models.size()));
    for (const auto& e : krr_ensemble_models)
        getter.add_model(e);
}

void BoosterModel::put(Setter& setter, uint64_t)
{
    setter.get(&task);
    setter.get(&exp_link);
    setter.get(&num_classes);
    setter.get(&base_score);
    setter.get(&learning_rate);
    setter.get(&rbf_random_state);
    setter.get(&n_components);
    setter.get(&gamma);
    if (task != dravik::classification && task != dravik::regression)
        throw_inconsistent_model();
    // Checked before num_regressors, since the regressor count taken from num_classes is what
    // every list count read next must match.
    if (task == dravik::classification && num_classes > kMaxClasses)
        throw_inconsistent_model();
    const uint32_t R = num_regressors();

    const uint32_t T = read_count(setter, R);
    for (uint32_t i = 0; i < T; i++)
        tree_ensemble_models.push_back(read_nested<TreeEnsembleModel>(setter));
    const uint32_t C = read_count(setter, R);
    for (uint32_t i = 0; i < C; i++)
        compr_tree_ensemble_models.push_back(read_nested<ComprTreeEnsembleModel>(setter));
    uint32_t flags = 0;
    setter.get(&flags);
    // Only bit 0 of the flags word is kept, and only for regression; a classifier always loads
    // float_result as 0, as validate requires.
    float_result     = task == dravik::regression ? (flags & 1u) : 0u;
    const uint32_t K = read_count(setter, R);
    for (uint32_t i = 0; i < K; i++)
        krr_ensemble_models.push_back(read_nested<KernelRidgeEnsembleModel>(setter));
    // Bytes after the last nested record make the whole record inconsistent, so put must consume
    // its slice exactly.
    if (setter.bytes_left() != 0)
        throw_inconsistent_model();
    validate();
}

void BoosterModel::validate() const
{
    if (task != dravik::classification && task != dravik::regression)
        throw_inconsistent_model();
    // exp_link and float_result are 0/1 flags that only a regressor may set.
    if (exp_link > 1 || (exp_link == 1 && task != dravik::regression))
        throw_inconsistent_model();
    if (float_result > 1 || (float_result == 1 && task != dravik::regression))
        throw_inconsistent_model();
    // Written as !(x > 0) so that a NaN learning rate fails too.
    if (!(learning_rate > 0.0) || !std::isfinite(learning_rate) || !std::isfinite(base_score))
        throw_inconsistent_model();
    const uint64_t R = num_regressors();
    auto           count_ok = [&](size_t n) { return n == 0 || n == R; };
    // Each of the three lists on its own must be empty or hold exactly num_regressors ensembles.
    if (!count_ok(tree_ensemble_models.size()) || !count_ok(compr_tree_ensemble_models.size())
        || !count_ok(krr_ensemble_models.size()))
        throw_inconsistent_model();
    // Every ensemble of a booster is a single-output regression ensemble.
    for (const auto& e : tree_ensemble_models)
        if (!e || e->task != dravik::regression || e->num_classes != 2)
            throw_inconsistent_model();
    for (const auto& e : compr_tree_ensemble_models)
        if (!e || e->task != dravik::regression || e->num_classes != 2)
            throw_inconsistent_model();
    if (!krr_ensemble_models.empty()) {
        // The random-feature settings matter only when kernel ridge ensembles exist; !(gamma >= 0)
        // also rejects NaN. Each such ensemble must share the booster's component count and have
        // one intercept and one coefficient entry per learner.
        if (n_components == 0 || !(gamma >= 0.0f) || !std::isfinite(gamma))
            throw_inconsistent_model();
        for (const auto& e : krr_ensemble_models)
            if (!e || e->n_components != n_components || e->intercepts.size() != e->num_learners
                || e->coefficients.size() != e->num_learners)
                throw_inconsistent_model();
    }
}

void BoosterModel::compress(const std::shared_ptr<glm::DenseDataset>& data)
{
    // Returns without work when already compressed or when there are no plain trees, so a second
    // call does nothing.
    if (!compr_tree_ensemble_models.empty() || tree_ensemble_models.empty())
        return;
    // An early stop may have cut every tree: nothing to compress then.
    if (tree_ensemble_models[0]->get_num_trees() == 0)
        return;
    if (!data)
        throw std::runtime_error("The dataset is empty.");
    // Installed only when every ensemble compressed.
    std::vector<std::shared_ptr<ComprTreeEnsembleModel>> compressed;
    for (const auto& e : tree_ensemble_models) {
        auto c = std::make_shared<ComprTreeEnsembleModel>();
        c->compress(e, data);
        compressed.push_back(std::move(c));
    }
    compr_tree_ensemble_models = std::move(compressed);
    // Once compressed, the plain trees are released; num_trees then reports 0 and apply refuses
    // the model.
    tree_ensemble_models.clear();
    tree_ensemble_models.shrink_to_fit();
}

BoosterPredictor::BoosterPredictor(std::shared_ptr<BoosterModel> model_)
    : model(std::move(model_))
{
    if (!model)
        throw std::runtime_error("The booster model is empty.");
}

BoosterPredictor::~BoosterPredictor() = default;

void BoosterPredictor::check(const glm::DenseDataset* data) const
{
    if (data == nullptr)
        throw std::runtime_error("The dataset is empty.");
    if (data->transpose)
        throw std::runtime_error("The booster predicts from untransposed data only.");
    // validate runs on every prediction, not only after put, so a model built by the constructor
    // is checked too.
    model->validate();
    // Starting at -1 lets a model without tree ensembles accept any feature count; otherwise the
    // data needs more columns than the largest index, so a largest index of 9 needs num_ft of at
    // least 10.
    int64_t max_feature = -1;
    for (const auto& e : model->tree_ensemble_models)
        max_feature = std::max<int64_t>(max_feature, e->get_max_feature());
    for (const auto& e : model->compr_tree_ensemble_models)
        max_feature = std::max<int64_t>(max_feature, e->get_max_feature());
    if (int64_t(data->num_ft) <= max_feature)
        throw std::runtime_error("The data has fewer features than the booster's trees use.");
}

// Computed once per predict call and shared by every class; when no learner reads features, no
// sampler is fitted at all.
std::vector<float> BoosterPredictor::random_features(glm::DenseDataset* data, uint32_t n_threads) const
{
    // Features only when some learner reads them: a component count without
    // learners is not bounded by the model's bytes.
    bool any = false;
    for (const auto& e : model->krr_ensemble_models)
        any = any || e->num_learners > 0;
    if (!any)
        return {};
    const uint32_t   nt = static_cast<uint32_t>(team(n_threads));
    RBFSamplerParams sp { model->gamma, model->n_components, model->rbf_random_state, nt };
    RBFSampler       sampler(sp);
    sampler.fit(data->num_ft);
    omp_set_num_threads(team(nt));
    return sampler.transform_impl(data);
}

// Adds the class-c ensembles of each kind into out, then maps the sum s to base_score +
// learning_rate * s; rbf_features is taken by value so the kernel ridge ensemble may consume it.
template <typename T>
void BoosterPredictor::predict_margin(glm::DenseDataset* data, std::vector<float> rbf_features, T* out, uint32_t c,
                                      uint32_t n_threads) const
{
    const BoosterModel& m      = *model;
    const uint32_t      num_ex = data->num_ex;
    // With base 0.5 and lr 0.1, m0 = 5, and a sum s = 2 gives (2 + 5) * 0.1 = 0.7, the same as 2 *
    // 0.1 + 0.5.
    const double        m0     = m.base_score / m.learning_rate;
    // A base score far beyond the learning rate (1e10 with 1e-300, say) gives
    // a quotient out of range, every margin infinite (or the base score lost
    // when it underflows): the base score is added after the scaling then.
    const bool folded = m.base_score == 0.0 || std::isnormal(m0);
    // The learners' sums start from 0 and the base score comes after them,
    // at one point whatever way the trees' sums are formed.
    omp_set_num_threads(team(n_threads));
    // out is caller memory of num_ex values; it is zeroed first because every ensemble below adds
    // into it.
    OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = 0.0; });
    // at(c) throws for a class index past the list instead of reading out of bounds.
    if (!m.tree_ensemble_models.empty())
        m.tree_ensemble_models.at(c)->aggregate_impl(data, out, false, n_threads);
    if (!m.compr_tree_ensemble_models.empty()) {
        omp_set_num_threads(team(n_threads));
        m.compr_tree_ensemble_models.at(c)->predict_impl<false>(TreePredictor::row_of(data, 0), num_ex, data->num_ft, out,
                                                                 n_threads);
    }
    // A kernel ridge ensemble without learners adds nothing and is skipped, matching the empty
    // feature vector random_features returns then.
    if (!m.krr_ensemble_models.empty() && m.krr_ensemble_models.at(c)->num_learners > 0)
        m.krr_ensemble_models[c]->aggregate_impl(std::move(rbf_features), out, n_threads);
    const double lr = m.learning_rate;
    const double b  = m.base_score;
    omp_set_num_threads(team(n_threads));
    if (folded)
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = (out[i] + m0) * lr; });
    else
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = out[i] * lr + b; });
}

template void BoosterPredictor::predict_margin<double>(glm::DenseDataset*, std::vector<float>, double*, uint32_t,
                                                       uint32_t) const;

// out receives num_ex doubles: the regression value, +1 or -1 for a binary classifier, or the
// class index for a multiclass one.
void BoosterPredictor::predict(glm::DenseDataset* data, double* out, uint32_t n_threads) const
{
    omp_set_num_threads(team(n_threads));
    check(data);
    const BoosterModel& m      = *model;
    const uint32_t      num_ex = data->num_ex;
    const uint32_t      R      = m.num_regressors();
    std::vector<float>  feats  = random_features(data, n_threads);

    if (m.task == dravik::regression) {
        predict_margin<double>(data, std::move(feats), out, 0, n_threads);
        // exp_link turns the margin into exp(margin); float_result then rounds each value through
        // float.
        if (m.exp_link == 1)
            OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = std::exp(out[i]); });
        if (m.float_result == 1)
            OMP::parallel_for(int64_t(0), int64_t(num_ex),
                              [&](int64_t i) { out[i] = static_cast<double>(static_cast<float>(out[i])); });
    } else if (R == 1) {
        predict_margin<double>(data, std::move(feats), out, 0, n_threads);
        // The sign decides, and a margin of exactly 0 is labelled -1.
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = out[i] > 0.0 ? 1.0 : -1.0; });
    } else {
        // out serves as scratch for each class's margins before it receives the labels; strict >
        // keeps the lower class on a tie, and a row whose margins are all NaN stays at class 0.
        std::vector<double>   best(num_ex, -std::numeric_limits<double>::max());
        std::vector<uint32_t> cls(num_ex, 0);
        for (uint32_t c = 0; c < R; c++) {
            // feats is copied, not moved, because every class needs the same features.
            predict_margin<double>(data, feats, out, c, n_threads);
            OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) {
                if (out[i] > best[i]) {
                    best[i] = out[i];
                    cls[i]  = c;
                }
            });
        }
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = static_cast<double>(cls[i]); });
    }
}

// Binary models fill num_ex probabilities of the positive class; multiclass ones fill R * num_ex
// values in class-major slabs, with class c of row i at c * num_ex + i.
void BoosterPredictor::predict_proba(glm::DenseDataset* data, double* out, uint32_t n_threads) const
{
    omp_set_num_threads(team(n_threads));
    check(data);
    const BoosterModel& m      = *model;
    const uint64_t      num_ex = data->num_ex;
    const uint32_t      R      = m.num_regressors();
    std::vector<float>  feats  = random_features(data, n_threads);

    if (R == 1) {
        predict_margin<double>(data, std::move(feats), out, 0, n_threads);
        // Logistic of the margin: a margin of 0 gives 0.5.
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { out[i] = 1.0 / (1.0 + std::exp(-out[i])); });
        return;
    }
    std::vector<double> mx(num_ex, -std::numeric_limits<double>::max());
    std::vector<double> sum(num_ex, 0.0);
    for (uint32_t c = 0; c < R; c++) {
        double* slab = out + uint64_t(c) * num_ex;
        predict_margin<double>(data, feats, slab, c, n_threads);
        // The per-row maximum over classes is found before any exp, so exp(margin - max) never
        // exceeds 1; margins 1000 and 1001 become exp(-1) and 1, about 0.269 and 0.731 after
        // normalising.
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { mx[i] = std::max(mx[i], slab[i]); });
    }
    for (uint32_t c = 0; c < R; c++) {
        double* slab = out + uint64_t(c) * num_ex;
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) {
            slab[i] = std::exp(slab[i] - mx[i]);
            sum[i] += slab[i];
        });
    }
    for (uint32_t c = 0; c < R; c++) {
        double* slab = out + uint64_t(c) * num_ex;
        OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { slab[i] = slab[i] / sum[i]; });
    }
}

// Read from the first plain ensemble; it is 0 once the model is compressed or when it has no tree
// ensembles.
uint32_t BoosterPredictor::num_trees() const
{
    return model->tree_ensemble_models.empty() ? 0u : model->tree_ensemble_models[0]->get_num_trees();
}

void BoosterPredictor::apply(glm::DenseDataset* data, uint32_t* leaf_idx, float* leaf_val, uint32_t n_threads) const
{
    omp_set_num_threads(team(n_threads));
    // Leaf indices exist only for plain trees, so a compressed model is refused before the data is
    // checked.
    if (!model->compr_tree_ensemble_models.empty())
        throw std::runtime_error("Apply is not supported for compressed ensembles.");
    check(data);
    const BoosterModel& m = *model;
    const uint64_t      T = num_trees();
    const uint32_t      K = m.num_regressors();
    if (T == 0)
        return;
    // Every regressor must have at least as many trees as the first, since each row walks tree j
    // of every ensemble.
    for (uint32_t k = 0; k < K; k++)
        if (m.tree_ensemble_models[k]->get_num_trees() < T)
            throw std::runtime_error("Invalid tree index.");
    OMP::parallel_for(int64_t(0), int64_t(data->num_ex), [&](int64_t i) {
        const float* x = TreePredictor::row_of(data, static_cast<uint32_t>(i));
        for (uint64_t j = 0; j < T; j++) {
            // Outputs run by row, then tree, then regressor: with T = 3 and K = 4, row 2, tree 1,
            // class 3 land at (2 * 3 + 1) * 4 + 3 = 31, so both buffers need num_ex * T * K
            // entries.
            const uint64_t f = static_cast<uint64_t>(i) * T + j;
            for (uint32_t k = 0; k < K; k++) {
                const TreeModel&         t    = *m.tree_ensemble_models[k]->trees[j];
                const TreeModel::node_t* leaf = TreePredictor::walk(t, x);
                const uint64_t           pos  = K > 1 ? f * K + k : f;
                // The leaf index is the leaf's position in its tree's node array, found by pointer
                // difference.
                leaf_idx[pos]                 = static_cast<uint32_t>(leaf - t.nodes.data());
                leaf_val[pos]                 = leaf->leaf_label;
            }
        }
    });
}

} // namespace tree
