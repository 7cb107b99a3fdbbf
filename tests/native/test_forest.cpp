// Random forest engine: builder set-up (seeds, bootstrap, refusals), the
// forest model's bytes, and the forest predictor's means and class rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ExactTreeBuilder.h"
#include "ForestModel.h"
#include "RandomForestBuilderInt.h"
#include "TreeModel.h"
#include "test_util.h"

namespace {

using tree::TreeModel;

// A random dense table that owns its values and labels, with a dataset view built over them.
struct Data {
    std::vector<float>                 x, y;
    std::shared_ptr<glm::DenseDataset> d;
    // classes == 0 gives a regression target; otherwise the classes come from a noisy copy of
    // feature 0.
    Data(uint32_t num_ex, uint32_t num_ft, uint32_t seed = 1, uint32_t classes = 2)
    {
        std::mt19937                          rng(seed);
        std::normal_distribution<float>       normal;
        x.resize(uint64_t(num_ex) * num_ft);
        y.resize(num_ex);
        for (float& v : x)
            v = normal(rng);
        for (uint32_t i = 0; i < num_ex; i++) {
            const float z = x[uint64_t(i) * num_ft] + 0.5f * normal(rng);
            // z <= 0 gives 0, z in (0, 1] gives 1 and z > 1 gives 2, capped at classes - 1; with
            // classes = 2, z = 1.5 gives min(1, 2) = 1.
            y[i]          = classes == 0 ? z : static_cast<float>(std::min<uint32_t>(classes - 1, z > 0 ? (z > 1 ? 2 : 1) : 0));
        }
        // Built from pointers into x and y, so the view expects these vectors to keep their
        // storage.
        d = std::make_shared<glm::DenseDataset>(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0,
                                                0, y.data(), x.data(), false);
    }
};

// A tree that is one leaf; multi-class leaves carry k - 1 values.
std::shared_ptr<TreeModel> leaf_tree(dravik::task_t task, uint32_t k, std::vector<float> values)
{
    // One node, which is the root and the only leaf.
    auto t                 = std::make_shared<TreeModel>(task, k, 1);
    t->nodes[0].is_leaf    = 1;
    t->num_leaves          = 1;
    // leaf_label always takes values[0], so values must hold at least one entry even for
    // multi-class trees.
    t->nodes[0].leaf_label = values[0];
    if (k > 2) {
        // Multi-class leaves get k - 1 values from values; the last class has no stored value.
        t->nodes[0].leaf_proba = new float[k - 1];
        for (uint32_t c = 0; c + 1 < k; c++)
            t->nodes[0].leaf_proba[c] = values[c];
    }
    t->validate();
    return t;
}

// One single-leaf tree per inner vector, so each tree predicts a constant and the forest's results
// are the means of these constants.
std::shared_ptr<tree::ForestModel> forest_of(dravik::task_t task, uint32_t k,
                                             const std::vector<std::vector<float>>& leaves)
{
    auto ens = std::make_shared<tree::TreeEnsembleModel>(task, k);
    for (const auto& v : leaves)
        ens->insert_tree(leaf_tree(task, k, v));
    return std::make_shared<tree::ForestModel>(ens);
}

// Writes the model through a Getter into a byte vector, which the round-trip checks compare.
std::vector<uint8_t> bytes_of(tree::ForestModel& f)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    f.get(g);
    return b;
}

// max_depth 4 keeps trees small; the split criterion follows the task, since regression accepts
// only mse.
dravik::RandomForestParams params(uint32_t n_trees, uint32_t seed, dravik::task_t task = dravik::classification,
                                  uint32_t k = 2)
{
    dravik::RandomForestParams p;
    p.n_trees         = n_trees;
    p.random_state    = seed;
    p.task            = task;
    p.num_classes     = k;
    p.split_criterion = task == dravik::regression ? dravik::mse : dravik::gini;
    p.max_depth       = 4;
    return p;
}

} // namespace

TEST(RandomForestBuilder, TreeSeedsAndBootstrapFlag)
{
    Data d(64, 3);
    for (bool bootstrap : { false, true }) {
        auto p      = params(4, 7);
        p.bootstrap = bootstrap;
        tree::RandomForestBuilder<tree::ClTreeNode> rf(d.d.get(), p);
        // Seeds are random_state + i(i+1)/2: 7 + 0, 7 + 1, 7 + 3, 7 + 6.
        const uint32_t                              seeds[] = { 7, 8, 10, 13 };
        ASSERT_EQ(rf.tree_builders_.size(), 4u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(rf.tree_builders_[i]->params_.random_state, seeds[i]);
            EXPECT_EQ(rf.tree_builders_[i]->params_.bootstrap, bootstrap);
            // Each tree builder gets one thread and is told that the invariants are given.
            EXPECT_TRUE(rf.tree_builders_[i]->params_.invariants_given);
            EXPECT_EQ(rf.tree_builders_[i]->params_.n_threads, 1u);
        }
    }
    // The largest uint32 seed; the second tree's seed 0xFFFFFFFF + 1 wraps to 0.
    tree::RandomForestBuilder<tree::ClTreeNode> wrap(d.d.get(), params(2, 0xFFFFFFFFu));
    EXPECT_EQ(wrap.tree_builders_[0]->params_.random_state, 0xFFFFFFFFu);
    EXPECT_EQ(wrap.tree_builders_[1]->params_.random_state, 0u);
}

TEST(RandomForestBuilder, BuildersAreMadeABatchAtATime)
{
    // 2^32 - 1 trees: construction holds the first batch of builders only
    // (it used to reserve and make one per tree), with the seeds
    // random_state + i(i+1)/2; the GPU solvers' seed is the last tree's.
    Data                                        d(64, 3);
    tree::RandomForestBuilder<tree::ClTreeNode> rf(d.d.get(), params(0xFFFFFFFFu, 7));
    // A batch is at least 256 and at most 65536 builders, not one per tree.
    ASSERT_GE(rf.tree_builders_.size(), 256u);
    ASSERT_LE(rf.tree_builders_.size(), 1u << 16);
    // Up to i = 255, the seed formula is checked inside the first batch.
    for (uint32_t i : { 0u, 1u, 2u, 255u })
        EXPECT_EQ(rf.tree_builders_[i]->params_.random_state, uint32_t(7 + i * (i + 1) / 2)) << i;
    // For the last tree, i = 0xFFFFFFFE, i(i+1)/2 is 0x7FFFFFFF × 0xFFFFFFFF, which is 0x80000001
    // modulo 2^32.
    EXPECT_EQ(rf.tree_seed(0xFFFFFFFEu), 7u + 0x80000001u);
    EXPECT_EQ(rf.tree_seed_, 7u + 0x80000001u);
}

TEST(RandomForestBuilder, RefusedParameters)
{
    Data d(64, 3);
    // Builds the builder that matches the task and class count, and returns the message of any
    // exception it throws.
    auto make = [&](dravik::RandomForestParams p) {
        return error_of([&] {
            if (p.task == dravik::regression)
                tree::RandomForestBuilder<tree::RegTreeNode>(d.d.get(), p);
            else if (p.num_classes == 2)
                tree::RandomForestBuilder<tree::ClTreeNode>(d.d.get(), p);
            else
                tree::RandomForestBuilder<tree::MultiClTreeNode>(d.d.get(), p);
        });
    };
    EXPECT_NE(make(params(0, 1)).find("at least one tree"), std::string::npos);
    auto bad_task = params(2, 1);
    // 2 lies outside the two task values.
    bad_task.task = static_cast<dravik::task_t>(2);
    EXPECT_EQ(make(bad_task), "The task must be classification (0) or regression (1).");
    auto gpu     = params(2, 1);
    gpu.use_gpu  = true;
    // use_gpu without any ids is refused before GPU support is looked at.
    EXPECT_EQ(make(gpu), "use_gpu is set but the list of GPU ids is empty.");
    gpu.gpu_ids = { 0, 1 };
    // This binary holds no device code (the emulated tests build GPU forests).
    EXPECT_EQ(make(gpu), "GPU support is not available in this build.");
    // The GPU path takes regression or binary classification only, so 3 classes are refused.
    auto gpu3 = params(2, 1, dravik::classification, 3);
    gpu3.use_gpu = true;
    EXPECT_EQ(make(gpu3),
              "RandomForestBuilder only supports GPU acceleration for regression or binary classification tasks");
    auto crit            = params(2, 1, dravik::regression);
    crit.split_criterion = dravik::gini;
    // gini is refused for regression.
    EXPECT_EQ(make(crit), "Valid splitting criteria for regression are: [mse]");
    // Build before init.
    tree::RandomForestBuilder<tree::ClTreeNode> rf(d.d.get(), params(2, 1));
    // build on a builder that was never initialised throws with a message that names init.
    EXPECT_NE(error_of([&] { rf.build(nullptr); }).find("init"), std::string::npos);
}

TEST(RandomForestBuilder, ImportancesAreTheTreesSum)
{
    // Without bootstrap and with every feature, every tree is the same tree.
    Data d(400, 4, 3, 0);
    // Regression on continuous targets (classes = 0 in Data), with 2 threads for the forest.
    auto p      = params(3, 5, dravik::regression);
    p.n_threads = 2;
    tree::RandomForestBuilder<tree::RegTreeNode> rf(d.d.get(), p);
    rf.init();
    rf.build(nullptr);
    // The forest's own parameters for tree 0, so the single tree is built with the same seed and
    // settings.
    dravik::DecisionTreeParams tp = rf.tree_params(0);
    // Cleared so the single builder works out its invariants itself.
    tp.invariants_given           = false;
    tree::ExactTreeBuilder<tree::RegTreeNode> single(d.d.get(), tp);
    single.init();
    single.build(nullptr);
    ASSERT_EQ(rf.model->tree_ensemble_model->trees.size(), 3u);
    for (uint32_t f = 0; f < 4; f++)
        EXPECT_DOUBLE_EQ(rf.feature_importances_[f], 3 * single.feature_importances_[f]) << f;
}

TEST(ForestModel, BytesRoundTripAndRefusals)
{
    auto f = forest_of(dravik::classification, 3, { { 0.5f, 0.25f }, { 0.25f, 0.25f } });
    auto b = bytes_of(*f);
    uint64_t l1;
    // The second 8-byte word holds a length; the total must be 32 bytes more than it.
    std::memcpy(&l1, b.data() + 8, 8);
    ASSERT_EQ(b.size(), 32 + l1);
    tree::ForestModel   back;
    tree::Model::Setter s(b);
    // Reading the bytes back and writing them again must give the same bytes.
    back.put(s, 0);
    EXPECT_EQ(bytes_of(back), b);
    EXPECT_EQ(back.num_trees(), 2u);

    auto refused = [](std::vector<uint8_t> bytes) {
        return error_of([&] {
            tree::ForestModel   m;
            tree::Model::Setter st(bytes);
            m.put(st, bytes.size());
        });
    };
    auto longer = b;
    longer.push_back(0);
    // One extra byte is refused.
    EXPECT_EQ(refused(longer), "Inconsistent model data.");
    // Removing the last 8 bytes is refused.
    EXPECT_EQ(refused(std::vector<uint8_t>(b.begin(), b.end() - 8)), "Inconsistent model data.");
    auto empty = forest_of(dravik::regression, 2, {});
    // A forest without trees serialises, but reading it back is refused.
    EXPECT_EQ(refused(bytes_of(*empty)), "Inconsistent model data.");
    // A failed put leaves the forest as it was.
    tree::ForestModel   keep;
    tree::Model::Setter s2(b);
    keep.put(s2, 0);
    EXPECT_NE(error_of([&] {
                  tree::Model::Setter st(longer);
                  keep.put(st, 0);
              }),
              "");
    // After the failed put, the forest still writes the bytes it loaded before.
    EXPECT_EQ(bytes_of(keep), b);
}

TEST(ForestPredictor, FloatResultRoundsARegressionMean)
{
    // Mean (0.1 + 0.2) / 2 of float leaves, then the float nearest to it.
    auto f = forest_of(dravik::regression, 2, { { 0.1f }, { 0.2f } });
    Data                d(1, 1);
    std::vector<double> out(1);
    tree::ForestPredictor(f).predict(d.d.get(), out.data(), 1);
    // The mean of the two float leaves, computed in double.
    const double mean = (double(0.1f) + double(0.2f)) * 0.5;
    // Checks that the mean is not a float, so rounding it changes the value.
    ASSERT_NE(mean, double(float(mean)));
    EXPECT_EQ(out[0], mean);
    // float_result makes the predictor return the nearest float to the mean.
    f->float_result = true;
    tree::ForestPredictor(f).predict(d.d.get(), out.data(), 1);
    EXPECT_EQ(out[0], double(float(mean)));

    // The flags word's bit 0, kept through the bytes; read only for regression.
    auto b = bytes_of(*f);
    // The last 8 bytes are the flags word; its first byte carries float_result.
    EXPECT_EQ(b[b.size() - 8], 1);
    tree::ForestModel   back;
    tree::Model::Setter s(b);
    back.put(s, 0);
    EXPECT_TRUE(back.float_result);
    auto cls = bytes_of(*forest_of(dravik::classification, 2, { { 0.25f } }));
    // The same flag set in a classification model's bytes is ignored on read.
    cls[cls.size() - 8] = 1;
    tree::ForestModel   c;
    tree::Model::Setter sc(cls);
    c.put(sc, 0);
    EXPECT_FALSE(c.float_result);
}

TEST(ForestPredictor, MeansAndClassRules)
{
    // K = 3: means (0.5, 0.25) -> 0; (0.25, 0.25) -> 2; (0.25, 0.375) -> 1.
    Data                                          d(2, 1);
    const std::vector<std::vector<std::vector<float>>> cases = {
        { { 0.5f, 0.25f } }, { { 0.25f, 0.25f } }, { { 0.25f, 0.5f }, { 0.25f, 0.25f } }
    };
    // Tree means (0.25, 0.375) leave 1 - 0.625 = 0.375 for class 2, a tie with class 1 that goes
    // to class 1.
    const double expected[] = { 0, 2, 1 };
    for (int c = 0; c < 3; c++) {
        tree::ForestPredictor pred(forest_of(dravik::classification, 3, cases[c]));
        // 1, 0 and 4 threads must give the same classes.
        for (uint32_t threads : { 1u, 0u, 4u }) {
            // Filled with -7 so that an unwritten row fails the check.
            std::vector<double> out(2, -7);
            pred.predict(d.d.get(), out.data(), threads);
            EXPECT_EQ(out[0], expected[c]) << c;
            EXPECT_EQ(out[1], expected[c]) << c;
        }
    }
    // Binary: a mean of exactly 0.5 gives -1.
    tree::ForestPredictor bin(forest_of(dravik::classification, 2, { { 0.25f }, { 0.75f } }));
    std::vector<double>   out(2);
    // The probability is the mean of the leaves, (0.25 + 0.75) / 2 = 0.5.
    bin.predict_proba(d.d.get(), out.data(), 2);
    EXPECT_EQ(out[0], 0.5);
    bin.predict(d.d.get(), out.data(), 2);
    // A probability of exactly 0.5 is not above 0.5, so the class is -1.
    EXPECT_EQ(out[0], -1.0);
    // Regression: the mean; probabilities refused.
    tree::ForestPredictor reg(forest_of(dravik::regression, 2, { { 1.0f }, { 2.0f }, { 4.5f } }));
    reg.predict(d.d.get(), out.data(), 0);
    // (1 + 2 + 4.5) / 3 = 2.5 for every row.
    EXPECT_DOUBLE_EQ(out[1], 2.5);
    EXPECT_EQ(error_of([&] { reg.predict_proba(d.d.get(), out.data(), 1); }),
              "Class probabilities are only available for classification forests.");
    // A forest without trees never divides by zero.
    tree::ForestPredictor none(std::make_shared<tree::ForestModel>());
    // The predictor reports an error with "empty" in its message instead of averaging over zero
    // trees.
    EXPECT_NE(error_of([&] { none.predict(d.d.get(), out.data(), 1); }).find("empty"), std::string::npos);
}
