// Forests and boosters asked to build their trees on GPUs, on the
// host-execution layer: one solver per GPU id on the shared invariants, and
// the same predictions as the same ensembles built on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BoosterBuilderInt.h"
#include "BoosterModelInt.h"
#include "ForestModel.h"
#include "RandomForestBuilderInt.h"
#include "tree_test_util.h"

using namespace tree_test;
using glm::emu::op_t;

namespace {

class EmulatedGpuForest : public EmulatedTreeFixture {
protected:
    // Small devices: every tree clears the histogram slots that fit.
    void SetUp() override
    {
        EmulatedTreeFixture::SetUp();
        glm::emu::configure(3, size_t(16) << 20, 256);
    }
};
class EmulatedGpuBooster : public EmulatedTreeFixture { };

dravik::RandomForestParams forest_params(bool regression, uint32_t trees, uint32_t depth, bool bootstrap,
                                         std::vector<uint32_t> gpu_ids)
{
    dravik::RandomForestParams p;
    p.n_threads       = 3;
    p.task            = regression ? dravik::regression : dravik::classification;
    p.split_criterion = regression ? dravik::mse : dravik::gini;
    p.max_depth       = depth;
    p.random_state    = 12;
    p.bootstrap       = bootstrap;
    p.use_histograms  = true;
    p.hist_nbins      = 16;
    p.n_trees         = trees;
    p.use_gpu         = !gpu_ids.empty();
    p.gpu_ids         = std::move(gpu_ids);
    return p;
}

template <class N> struct ForestRun {
    std::vector<double> preds, proba, importances;
};

template <class N> ForestRun<N> run_forest(const Problem& prob, const dravik::RandomForestParams& p)
{
    tree::RandomForestBuilder<N> b(prob.data(), p);
    b.init();
    b.build(prob.weights(), nullptr, nullptr);
    tree::ForestPredictor pred(b.get_model());
    ForestRun<N>          r;
    r.preds.assign(prob.n, 0.0);
    pred.predict(prob.data(), r.preds.data(), 2);
    if (!std::is_same<N, tree::RegTreeNode>::value) {
        r.proba.assign(prob.n, 0.0);
        pred.predict_proba(prob.data(), r.proba.data(), 2);
    }
    r.importances = b.feature_importances_;
    return r;
}

template <class N> void compare_forests(const Problem& prob, dravik::RandomForestParams p, const std::string& what)
{
    dravik::RandomForestParams cpu = p;
    cpu.use_gpu                    = false;
    cpu.gpu_ids.clear();
    const ForestRun<N> a = run_forest<N>(prob, cpu);
    const ForestRun<N> b = run_forest<N>(prob, p);
    EXPECT_EQ(a.preds, b.preds) << what;
    EXPECT_EQ(a.proba, b.proba) << what;
    ASSERT_EQ(a.importances.size(), b.importances.size());
    for (size_t i = 0; i < a.importances.size(); i++)
        EXPECT_NEAR(a.importances[i], b.importances[i], 1e-9 * (1 + std::fabs(a.importances[i]))) << what;
}

} // namespace

// Trees i of GPU i mod G, with and without bootstrap, regression and binary:
// the forest predicts as the CPU forest of the same seeds.
TEST_F(EmulatedGpuForest, PredictsAsTheCpuForest)
{
    for (bool regression : { true, false }) {
        auto prob = make_problem(1500, 10, regression, 40, true);
        for (const auto& ids : { std::vector<uint32_t> { 0 }, std::vector<uint32_t> { 2, 0, 1 } }) {
            for (bool bootstrap : { true, false }) {
                const auto p    = forest_params(regression, 5, bootstrap ? 0 : 7, bootstrap, ids);
                const auto what = std::string(regression ? "regression" : "binary") + " gpus "
                                + std::to_string(ids.size()) + " bootstrap " + std::to_string(bootstrap);
                if (regression)
                    compare_forests<tree::RegTreeNode>(*prob, p, what);
                else
                    compare_forests<tree::ClTreeNode>(*prob, p, what);
            }
        }
    }
}

// More GPUs than a solver has streams: the builder thread of GPU g is thread
// g of the forest's team, alone on its solver, and the forest is the same.
TEST_F(EmulatedGpuForest, MoreGpusThanStreams)
{
    auto prob = make_problem(600, 6, false, 43);
    std::vector<uint32_t> ids;
    for (uint32_t g = 0; g < 10; g++)
        ids.push_back(g % 3);
    compare_forests<tree::ClTreeNode>(*prob, forest_params(false, 11, 5, true, ids), "ten gpus");
}

// Every GPU solver is initialised once and serves all of its trees; a failure
// on one GPU ends the fit with its message and leaves nothing held.
TEST_F(EmulatedGpuForest, SolversPerGpuAndFailures)
{
    auto       prob = make_problem(1500, 8, false, 41);
    const auto p    = forest_params(false, 6, 6, true, { 1, 0 });
    {
        tree::RandomForestBuilder<tree::ClTreeNode> b(prob->data(), p);
        ASSERT_EQ(b.hist_solvers_.size(), 2u);
        EXPECT_EQ(glm::emu::calls(op_t::malloc), 0u); // nothing on a device before init
        b.init();
        auto* s0 = dynamic_cast<EmuSolver<tree::ClTreeNode>*>(b.hist_solvers_[0].get());
        auto* s1 = dynamic_cast<EmuSolver<tree::ClTreeNode>*>(b.hist_solvers_[1].get());
        ASSERT_TRUE(s0 && s1);
        EXPECT_EQ(s0->gpu_id(), 1u);
        EXPECT_EQ(s1->gpu_id(), 0u);
        EXPECT_TRUE(s0->initialised() && s1->initialised());
        const uint64_t inits = glm::emu::calls(op_t::properties);
        b.build(nullptr, nullptr, nullptr);
        EXPECT_EQ(glm::emu::calls(op_t::properties), inits);
        EXPECT_EQ(b.get_model()->num_trees(), 6u);
    }
    for (auto fault : { op_t::properties, op_t::launch, op_t::partition }) {
        tree::RandomForestBuilder<tree::ClTreeNode> b(prob->data(), p);
        glm::emu::inject(fault, fault == op_t::partition ? 3 : fault == op_t::properties ? 2 : 9);
        testing::internal::CaptureStdout();
        const std::string msg = message_of([&] {
            b.init();
            b.build(nullptr, nullptr, nullptr);
        });
        testing::internal::GetCapturedStdout();
        glm::emu::clear_faults();
        EXPECT_NE(msg, "");
        if (fault == op_t::properties) {
            EXPECT_EQ(msg, "failed to get device properties.");
        }
    }
    EXPECT_EQ(glm::emu::resources().device_allocs, 0u);
    // Without histograms GPUs are not used: exact trees, solvers never initialised.
    auto q           = p;
    q.use_histograms = false;
    tree::RandomForestBuilder<tree::ClTreeNode> b(prob->data(), q);
    const uint64_t                              mallocs = glm::emu::calls(op_t::malloc);
    b.init();
    b.build(nullptr, nullptr, nullptr);
    EXPECT_FALSE(dynamic_cast<EmuSolver<tree::ClTreeNode>*>(b.hist_solvers_[0].get())->initialised());
    EXPECT_EQ(glm::emu::calls(op_t::malloc), mallocs);
}

// A forest drawing features per level on its GPUs is the same for the same seed.
TEST_F(EmulatedGpuForest, FeatureDrawsAreReproducible)
{
    auto prob           = make_problem(1200, 12, true, 42);
    auto p              = forest_params(true, 4, 0, true, { 0, 1 });
    p.max_features      = 4;
    const auto a        = run_forest<tree::RegTreeNode>(*prob, p);
    const auto b        = run_forest<tree::RegTreeNode>(*prob, p);
    EXPECT_EQ(a.preds, b.preds);
    for (double v : a.preds)
        ASSERT_TRUE(std::isfinite(v));
}

namespace {

dravik::BoosterParams booster_params(uint32_t objective, std::vector<uint32_t> gpu_ids, uint32_t threads)
{
    dravik::BoosterParams p;
    p.objective          = objective;
    p.num_round          = 8;
    p.n_threads          = threads;
    p.min_max_depth      = 4;
    p.max_max_depth      = 4;
    p.learning_rate      = 0.3;
    p.use_histograms     = true;
    p.hist_nbins         = 16;
    p.random_state       = 5;
    p.select_probability = 0.75f;
    p.n_components       = 8;
    p.lambda_l2          = 0.5;
    p.gpu_ids            = std::move(gpu_ids);
    p.use_gpu            = !p.gpu_ids.empty();
    return p;
}

std::vector<double> booster_preds(const Problem& prob, const dravik::BoosterParams& p, bool proba)
{
    tree::BoosterBuilder b(prob.data(), nullptr, p);
    b.init();
    b.build(prob.weights(), nullptr, nullptr);
    auto                   m = b.get_model();
    tree::BoosterPredictor pred(m);
    std::vector<double>    out(uint64_t(prob.n) * (proba && m->num_regressors() > 1 ? m->num_regressors() : 1));
    if (proba)
        pred.predict_proba(prob.data(), out.data(), 2);
    else
        pred.predict(prob.data(), out.data(), 2);
    return out;
}

} // namespace

// Boosters whose tree rounds run on GPUs (one solver per worker for
// softmax) predict as on the CPU: the targets after the first round are any
// doubles, which the device sums in another order, so to rounding.
TEST_F(EmulatedGpuBooster, PredictsAsTheCpuBooster)
{
    glm::emu::configure(3, size_t(16) << 20, 256);
    struct Case {
        uint32_t              objective;
        std::vector<uint32_t> ids;
        uint32_t              threads, classes;
    };
    const Case cases[] = {
        { dravik::BoosterParams::mse, { 0 }, 2, 2 },
        { dravik::BoosterParams::logloss, { 1 }, 4, 2 },
        { dravik::BoosterParams::softmax, { 0, 1, 2 }, 3, 3 },
        { dravik::BoosterParams::softmax, { 2, 1 }, 4, 3 },
    };
    for (const Case& c : cases) {
        const bool regression = c.objective == dravik::BoosterParams::mse;
        auto       prob       = make_problem(1500, 8, regression, 50 + c.objective, true);
        if (c.classes == 3)
            for (uint32_t i = 0; i < prob->n; i++)
                prob->y[i] = float(uint32_t(prob->x[uint64_t(i) * prob->f + 1] + 1.0f) % 3);
        dravik::BoosterParams gpu = booster_params(c.objective, c.ids, c.threads);
        gpu.num_classes           = c.classes == 3 ? 3 : 2;
        dravik::BoosterParams cpu = gpu;
        cpu.use_gpu               = false;
        cpu.gpu_ids.clear();
        for (bool proba : { false, true }) {
            if (proba && regression)
                continue;
            const auto a = booster_preds(*prob, cpu, proba);
            const auto b = booster_preds(*prob, gpu, proba);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++)
                ASSERT_NEAR(a[i], b[i], 1e-5 * (1.0 + std::fabs(a[i])))
                    << "objective " << c.objective << " gpus " << c.ids.size() << " entry " << i;
        }
    }
}

// A device failure in a boosting round (on the calling thread or a softmax
// worker) ends the fit with its message and leaves nothing held.
TEST_F(EmulatedGpuBooster, FailuresEndTheFit)
{
    glm::emu::configure(3, size_t(16) << 20, 256);
    auto prob = make_problem(800, 6, false, 51);
    for (uint32_t i = 0; i < prob->n; i++)
        prob->y[i] = float(i % 3);
    for (auto fault : { op_t::properties, op_t::malloc, op_t::stream_sync, op_t::launch }) {
        dravik::BoosterParams p = booster_params(dravik::BoosterParams::softmax, { 0, 1, 2 }, 3);
        p.num_classes           = 3;
        glm::emu::inject(fault, fault == op_t::properties ? 3 : 17);
        testing::internal::CaptureStdout();
        const std::string msg = message_of([&] { booster_preds(*prob, p, false); });
        testing::internal::GetCapturedStdout();
        glm::emu::clear_faults();
        EXPECT_NE(msg, "") << int(fault);
        EXPECT_EQ(glm::emu::resources().device_allocs, 0u) << int(fault);
    }
}
