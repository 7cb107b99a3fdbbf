// The GPU histogram tree builder and its solver on the host-execution layer:
// whole trees against the CPU histogram builder (depths, feature and example
// subsets, weights, thread counts, nodes finished by the CPU worker and
// nodes kept on the device, scratch slots, chained reductions), the small-node
// hand-over, the memory plan, the solver's slot and example bookkeeping, and
// what happens when a device call or the worker fails.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GpuTreeBuilderFactory.h"
#include "tree_test_util.h"

template class tree::HistSolverGPU<glm::DenseDataset, tree::RegTreeNode, glm::emu::EmuLayer>;
template class tree::HistSolverGPU<glm::DenseDataset, tree::ClTreeNode, glm::emu::EmuLayer>;

using namespace tree_test;
using glm::emu::op_t;
using tree::ClTreeNode;
using tree::RegTreeNode;

namespace {

class EmulatedGpuTree : public EmulatedTreeFixture { };
class EmulatedTreeSolver : public EmulatedTreeFixture { };
class EmulatedTreeMemoryPlan : public EmulatedTreeFixture { };
class EmulatedTreeFailures : public EmulatedTreeFixture { };

template <class N> void expect_same_tree(const Built<N>& cpu, const Built<N>& gpu, const std::string& what)
{
    ASSERT_TRUE(cpu.model && gpu.model) << what;
    EXPECT_EQ(tree_difference(*cpu.model, *gpu.model), "") << what;
    EXPECT_EQ(cpu.model->num_leaves, gpu.model->num_leaves) << what;
    ASSERT_EQ(cpu.preds.size(), gpu.preds.size()) << what;
    for (size_t i = 0; i < cpu.preds.size(); i++)
        ASSERT_EQ(cpu.preds[i], gpu.preds[i]) << what << ", training prediction " << i;
    ASSERT_EQ(cpu.importances.size(), gpu.importances.size()) << what;
    for (size_t i = 0; i < cpu.importances.size(); i++)
        EXPECT_NEAR(cpu.importances[i], gpu.importances[i], 1e-9 * (1.0 + std::fabs(cpu.importances[i]))) << what;
}

struct TreeCase {
    bool     regression;
    uint32_t n, f, depth, threads, msl;
    float    colsample, subsample;
    double   lambda, max_delta_step;
    bool     weighted;
    uint32_t nbins;
    bool     bootstrap = false;
};

std::string describe(const TreeCase& c)
{
    return std::string(c.regression ? "regression" : "binary") + " n=" + std::to_string(c.n) + " f="
         + std::to_string(c.f) + " depth=" + std::to_string(c.depth) + " threads=" + std::to_string(c.threads)
         + " msl=" + std::to_string(c.msl) + " colsample=" + std::to_string(c.colsample)
         + " subsample=" + std::to_string(c.subsample) + " lambda=" + std::to_string(c.lambda)
         + " weighted=" + std::to_string(c.weighted);
}

dravik::DecisionTreeParams params_of(const TreeCase& c, uint32_t seed)
{
    dravik::DecisionTreeParams p = tree_params(c.regression, c.depth, c.threads);
    p.min_samples_leaf           = c.msl;
    p.colsample_bytree           = c.colsample;
    p.subsample                  = c.subsample;
    p.lambda                     = c.regression ? c.lambda : 0.0;
    p.max_delta_step             = c.regression ? c.max_delta_step : 0.0;
    p.random_state               = seed;
    p.hist_nbins                 = c.nbins;
    p.bootstrap                  = c.bootstrap;
    p.compute_training_predictions = !c.bootstrap;
    return p;
}

template <class N> Built<N> compare_case(const TreeCase& c, uint32_t seed)
{
    auto                       prob = make_problem(c.n, c.f, c.regression, seed, c.weighted);
    dravik::DecisionTreeParams p    = params_of(c, seed);
    Built<N>                   cpu  = build_cpu<N>(*prob, p);
    Built<N>                   gpu  = build_gpu<N>(*prob, p);
    expect_same_tree(cpu, gpu, describe(c));
    EXPECT_GT(flatten(*gpu.model).size(), c.depth == 1 || c.depth == 2 ? 2u : 7u) << describe(c);
    return gpu;
}

} // namespace

// The device, and the CPU worker for the small nodes, grow the tree the CPU
// histogram builder grows on the same bins: same splits, leaf values,
// training predictions and importances.
TEST_F(EmulatedGpuTree, MatchesCpuHistogramBuilder)
{
    const TreeCase cases[] = {
        // regression, n, f, depth, threads, msl, colsample, subsample, lambda, mds, weighted, nbins
        { true, 3000, 12, 6, 1, 1, 1.0f, 1.0f, 0.0, 0.0, false, 16 },
        { true, 3000, 12, 2, 4, 1, 1.0f, 1.0f, 0.0, 0.0, true, 16 },
        { true, 2500, 20, 0, 12, 3, 0.5f, 1.0f, 1.5, 0.0, true, 32 },
        { true, 1500, 9, 4, 3, 1, 1.0f, 0.7f, 0.5, 0.25, false, 8 },
        { true, 800, 40, 8, 2, 2, 0.3f, 1.0f, 0.0, 0.0, false, 64 },
        { false, 3000, 12, 6, 1, 1, 1.0f, 1.0f, 0.0, 0.0, false, 16 },
        { false, 3000, 12, 3, 8, 1, 1.0f, 1.0f, 0.0, 0.0, true, 16 },
        { false, 2000, 25, 0, 12, 5, 0.6f, 1.0f, 0.0, 0.0, true, 32 },
        { false, 1200, 7, 1, 2, 1, 1.0f, 0.5f, 0.0, 0.0, false, 256 },
        { true, 2000, 10, 9, 4, 1, 1.0f, 1.0f, 0.0, 0.0, true, 16, true },
        { false, 2000, 10, 0, 4, 2, 0.7f, 1.0f, 0.0, 0.0, false, 64, true },
    };
    uint32_t seed            = 11;
    bool     saw_cpu_nodes   = false;
    bool     saw_device_only = false;
    for (const TreeCase& c : cases) {
        const auto s = c.regression ? compare_case<RegTreeNode>(c, seed++).stats
                                    : compare_case<ClTreeNode>(c, seed++).stats;
        saw_cpu_nodes |= s.nodes_to_cpu > 0 && s.gpu_levels > 0;
        saw_device_only |= s.nodes_to_cpu == 0 && s.gpu_levels > 0;
    }
    EXPECT_TRUE(saw_cpu_nodes);
    EXPECT_TRUE(saw_device_only);
    // More draws of the data and the seeds.
    for (uint32_t k = 0; k < 12; k++) {
        TreeCase c { k % 2 == 0, 1500 + 300 * k, 6 + 3 * k, k % 4 == 0 ? 0u : 3 + k % 5, 1 + k % 9, 1 + k % 3,
                     k % 3 == 0 ? 0.5f : 1.0f, k % 5 == 1 ? 0.8f : 1.0f, 0.25 * (k % 3), k % 4 == 3 ? 0.5 : 0.0,
                     k % 2 == 1, k % 2 ? 16u : 48u };
        if (c.regression)
            compare_case<RegTreeNode>(c, 1000 + k);
        else
            compare_case<ClTreeNode>(c, 1000 + k);
    }
}

// Labels and weights of any value: the device sums a node's examples in
// another order (right children reversed), so sums agree to rounding; the
// splits are the same and the values agree closely.
TEST_F(EmulatedGpuTree, GeneralDataAgreesToRounding)
{
    for (bool regression : { true, false }) {
        const uint32_t     n = 4000, f = 15;
        std::mt19937       rng(77);
        std::normal_distribution<float> g;
        std::vector<float> x(uint64_t(n) * f), y(n), w(n);
        for (uint32_t i = 0; i < n; i++) {
            for (uint32_t j = 0; j < f; j++)
                x[uint64_t(i) * f + j] = g(rng);
            const float* r = &x[uint64_t(i) * f];
            y[i]           = regression ? 3.0f * r[0] - r[1] * r[2] + 0.3f * g(rng)
                                        : (r[0] + 0.5f * r[3] + 0.2f * g(rng) > 0 ? 1.0f : 0.0f);
            w[i]           = 0.2f + std::fabs(g(rng));
        }
        Problem                    prob(n, f, x, y, w);
        dravik::DecisionTreeParams p = tree_params(regression, 8, 4);
        p.hist_nbins                 = 64;
        p.lambda                     = regression ? 0.1 : 0.0;
        auto check = [&](auto tag) {
            using N          = decltype(tag);
            const Built<N> c = build_cpu<N>(prob, p);
            const Built<N> d = build_gpu<N>(prob, p);
            const auto     a = flatten(*c.model), b = flatten(*d.model);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_EQ(a[i].leaf, b[i].leaf) << i;
                ASSERT_EQ(a[i].feature, b[i].feature) << i;
                ASSERT_EQ(a[i].threshold, b[i].threshold) << i;
                ASSERT_NEAR(a[i].value, b[i].value, 1e-5 * (1.0 + std::fabs(a[i].value))) << i;
            }
            for (uint32_t i = 0; i < n; i++)
                ASSERT_NEAR(c.preds[i], d.preds[i], 1e-5 * (1.0 + std::fabs(c.preds[i]))) << i;
            EXPECT_GT(d.stats.nodes_to_cpu, 0u);
        };
        if (regression)
            check(RegTreeNode());
        else
            check(ClTreeNode());
    }
}

// Labels (regression) or weights (binary) scaled by a power of two that
// takes the split scores beyond the float range: the device grows the CPU
// builder's tree, and that is the unscaled tree with its leaves scaled.
TEST_F(EmulatedGpuTree, ScoresBeyondTheFloatRange)
{
    for (bool regression : { true, false }) {
        auto               base  = make_problem(3000, 12, regression, 41, true);
        const float        scale = std::ldexp(1.0f, regression ? 66 : 118);
        std::vector<float> y = base->y, w = base->w;
        for (float& v : regression ? y : w)
            v *= scale;
        Problem                    big(base->n, base->f, base->x, y, w);
        dravik::DecisionTreeParams p = tree_params(regression, 6, 3);
        auto check = [&](auto tag) {
            using N                 = decltype(tag);
            const Built<N> small    = build_cpu<N>(*base, p);
            const Built<N> cpu      = build_cpu<N>(big, p);
            const Built<N> gpu      = build_gpu<N>(big, p);
            expect_same_tree(cpu, gpu, regression ? "scaled regression" : "scaled binary");
            const auto a = flatten(*small.model), b = flatten(*cpu.model);
            ASSERT_EQ(a.size(), b.size());
            ASSERT_GT(a.size(), 31u);
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_EQ(a[i].leaf, b[i].leaf) << i;
                ASSERT_EQ(a[i].feature, b[i].feature) << i;
                ASSERT_EQ(a[i].threshold, b[i].threshold) << i;
                ASSERT_EQ(regression ? a[i].value * scale : a[i].value, b[i].value) << i;
            }
            for (double v : cpu.importances)
                ASSERT_TRUE(std::isfinite(v));
        };
        if (regression)
            check(RegTreeNode());
        else
            check(ClTreeNode());
    }
}

// Nodes the solver reports it could not process (pairs and single nodes)
// go to the CPU worker whatever their size; the tree stays the same.
namespace {
template <class N> class RefusingSolver : public tree::HistSolver<N> {
public:
    explicit RefusingSolver(std::shared_ptr<tree::HistSolver<N>> inner)
        : in_(std::move(inner))
    {
    }
    void init(glm::Dataset* d, dravik::DecisionTreeParams p) override { in_->init(d, p); }
    void set_thread_context() override { in_->set_thread_context(); }
    double* retrieve_preds() override { return in_->retrieve_preds(); }
    void    retrieve_nex(const N* n, uint32_t i, uint32_t d, std::unique_ptr<std::vector<tree::ex_lab_t>>& o) override
    {
        in_->retrieve_nex(n, i, d, o);
        if (corrupt_ && !o->empty())
            for (auto& e : *o)
                e.ex = (*o)[0].ex; // every example the same: no split can divide them as counted
    }
    void update_node_size(uint32_t n, bool r) override { in_->update_node_size(n, r); }
    void init_fts(const std::vector<uint32_t>& f, uint32_t k, uint32_t s) override { in_->init_fts(f, k, s); }
    void init_nex_labs(const std::vector<uint32_t>& i, const float* w, const double* l) override
    {
        in_->init_nex_labs(i, w, l);
    }
    void update_training_preds(const N* n, uint32_t i, uint32_t d) override { in_->update_training_preds(n, i, d); }
    void process_initial_node(uint32_t len, uint32_t r, N* n) override { in_->process_initial_node(len, r, n); }
    int  process_node_pair(uint32_t d, uint32_t p, uint32_t l, uint32_t r, N* ln, N* rn) override
    {
        if (l % 6 == 3)
            return 1;
        return in_->process_node_pair(d, p, l, r, ln, rn);
    }
    int process_single_node(uint32_t len, uint32_t d, uint32_t i, N* n, bool s, int32_t p, int32_t sib) override
    {
        if (!s && i % 6 == 4)
            return 1;
        return in_->process_single_node(len, d, i, n, s, p, sib);
    }
    void split_single_node(uint32_t ft, float t, uint32_t d, const N* l, const N* r, uint32_t p, uint32_t li,
                           uint32_t ri) override
    {
        in_->split_single_node(ft, t, d, l, r, p, li, ri);
    }
    void node_sums(uint32_t i, uint32_t d, uint32_t n, tree::node_sums_t<typename N::hist_bin_t>* o) override
    {
        in_->node_sums(i, d, n, o);
    }
    void rows_only(uint32_t i) override { in_->rows_only(i); }
    void check_dataset(uint32_t n, uint32_t f) const override { in_->check_dataset(n, f); }

    std::shared_ptr<tree::HistSolver<N>> in_;
    bool                                 corrupt_ = false;
};
} // namespace

TEST_F(EmulatedGpuTree, NodesTheSolverCannotProcessGoToTheWorker)
{
    for (bool regression : { true, false }) {
        auto                       prob = make_problem(4000, 30, regression, 5, true);
        dravik::DecisionTreeParams p    = tree_params(regression, 7, 6);
        auto                       inv  = make_invariants(*prob, p);
        auto                       check = [&](auto tag) {
            using N     = decltype(tag);
            auto inner  = std::make_shared<EmuSolver<N>>(inv, 0);
            auto solver = std::make_shared<RefusingSolver<N>>(inner);
            solver->init(prob->data(), p);
            Built<N> cpu = build_cpu<N>(*prob, p);
            Built<N> gpu = build_gpu_shared<N>(*prob, p, inv, solver);
            expect_same_tree(cpu, gpu, regression ? "regression" : "binary");
            EXPECT_GT(gpu.stats.nodes_to_cpu, 0u);
        };
        if (regression)
            check(RegTreeNode());
        else
            check(ClTreeNode());
    }
}

// A pair of children leaves the device when both hold at least 2 examples
// and examples x listed features <= 9999: with 9 features, 1111 examples
// each go, 1112 stay.
TEST_F(EmulatedGpuTree, SmallNodeHandOverThreshold)
{
    EXPECT_TRUE(tree::GpuHistTreeBuilder<RegTreeNode>::cpu_sized(1111, 9));
    EXPECT_FALSE(tree::GpuHistTreeBuilder<RegTreeNode>::cpu_sized(1112, 9));
    EXPECT_FALSE(tree::GpuHistTreeBuilder<RegTreeNode>::cpu_sized(1, 9));
    EXPECT_TRUE(tree::GpuHistTreeBuilder<RegTreeNode>::cpu_sized(2, 4999));
    for (uint32_t half : { 1111u, 1112u }) {
        const uint32_t     n = 2 * half, f = 9;
        std::vector<float> x(uint64_t(n) * f, 0.0f), y(n);
        for (uint32_t i = 0; i < n; i++) {
            const bool right = i >= half;
            x[uint64_t(i) * f] = right ? 1.0f : 0.0f;
            // Labels that the second split divides within each half.
            x[uint64_t(i) * f + 1] = float(i % 2);
            y[i]                   = (right ? 4.0f : 0.0f) + float(i % 2);
        }
        Problem                    prob(n, f, std::move(x), std::move(y));
        dravik::DecisionTreeParams p = tree_params(true, 5, 2);
        Built<RegTreeNode>         cpu = build_cpu<RegTreeNode>(prob, p);
        Built<RegTreeNode>         gpu = build_gpu<RegTreeNode>(prob, p);
        expect_same_tree(cpu, gpu, "half " + std::to_string(half));
        // 1111: the root's children go; 1112: they stay, and their children (556 each) go.
        EXPECT_EQ(gpu.stats.nodes_to_cpu, half == 1111 ? 2u : 4u);
        EXPECT_EQ(flatten(*gpu.model).size(), 7u); // root, two splits, four leaves
    }
}

// One solver and one set of invariants serve many trees one after another.
TEST_F(EmulatedGpuTree, SharedSolverBuildsTreeAfterTree)
{
    auto                       prob   = make_problem(2500, 16, true, 21, true);
    dravik::DecisionTreeParams p      = tree_params(true, 6, 4);
    auto                       inv    = make_invariants(*prob, p);
    auto                       solver = std::make_shared<EmuSolver<RegTreeNode>>(inv, 1);
    solver->init(prob->data(), p);
    const glm::emu::resources_t held = glm::emu::resources();
    for (uint32_t t = 0; t < 4; t++) {
        dravik::DecisionTreeParams q = p;
        q.random_state               = 100 + t;
        q.colsample_bytree           = t % 2 ? 0.5f : 1.0f;
        q.subsample                  = t == 2 ? 0.8f : 1.0f;
        q.invariants_given           = true;
        tree::CpuHistTreeBuilder<RegTreeNode> cb(prob->data(), q, inv);
        cb.init();
        cb.build(prob->weights(), nullptr, nullptr);
        Built<RegTreeNode> cpu { cb.model, cb.training_predictions_, cb.feature_importances_ };
        Built<RegTreeNode> gpu = build_gpu_shared<RegTreeNode>(*prob, q, inv, solver);
        expect_same_tree(cpu, gpu, "tree " + std::to_string(t));
        EXPECT_EQ(glm::emu::resources(), held);
    }
    // Shared invariants keep their bins.
    EXPECT_EQ(inv->ex_to_bin_.size(), 16u);
}

// A device with room for one or two regular histogram slots: nodes fall back
// to their thread's scratch slot, sibling subtraction never happens, and
// the tree is the same.
TEST_F(EmulatedGpuTree, ScratchSlotsWhenMemoryRunsOut)
{
    auto                       prob = make_problem(3000, 12, false, 8);
    dravik::DecisionTreeParams p    = tree_params(false, 6, 4);
    p.hist_nbins                    = 16;
    // The bytes held before the histograms, from a probe.
    size_t   base = 0;
    uint64_t S    = 0;
    {
        auto inv = make_invariants(*prob, p);
        EmuSolver<ClTreeNode> probe(inv, 0);
        probe.init(prob->data(), p);
        S    = probe.slot_bytes();
        base = glm::emu::resources().device_bytes - glm::emu::allocation_bytes(probe.histograms());
    }
    const Built<ClTreeNode> cpu = build_cpu<ClTreeNode>(*prob, p);
    for (uint32_t slots : { 1u, 2u, 3u }) {
        glm::emu::configure(2, base + 8 * uint64_t(prob->n) + (8 + slots) * S + S / 2, 1);
        auto                  inv    = make_invariants(*prob, p);
        auto                  solver = std::make_shared<EmuSolver<ClTreeNode>>(inv, 0);
        solver->init(prob->data(), p);
        EXPECT_EQ(solver->max_nodes_gpu(), slots);
        expect_same_tree(cpu, build_gpu_shared<ClTreeNode>(*prob, p, inv, solver), "slots " + std::to_string(slots));
    }
}

// More candidates than a block holds are reduced by chained launches.
TEST_F(EmulatedGpuTree, ChainedCandidateReduction)
{
    auto                       prob = make_problem(1500, 70, true, 4);
    dravik::DecisionTreeParams p    = tree_params(true, 5, 2);
    const Built<RegTreeNode>   cpu  = build_cpu<RegTreeNode>(*prob, p);
    for (uint32_t max_threads : { 32u, 33u, 69u, 70u, 1024u }) {
        glm::emu::set_max_threads_per_block(0, max_threads);
        expect_same_tree(cpu, build_gpu<RegTreeNode>(*prob, p), "block " + std::to_string(max_threads));
    }
}

// Features drawn per level on the device and per node on the CPU: not the
// CPU builder's tree, but a valid one whose training predictions are its
// own predictions, the same for the same seed (one thread).
TEST_F(EmulatedGpuTree, LevelSampling)
{
    auto                       prob = make_problem(3000, 20, true, 9);
    dravik::DecisionTreeParams p    = tree_params(true, 7, 1);
    p.max_features                  = 6;
    p.random_state                  = 3;
    const Built<RegTreeNode> a      = build_gpu<RegTreeNode>(*prob, p);
    const Built<RegTreeNode> b      = build_gpu<RegTreeNode>(*prob, p);
    EXPECT_EQ(tree_difference(*a.model, *b.model), "");
    EXPECT_GT(a.stats.nodes_to_cpu, 0u);
    tree::TreePredictor pred(a.model);
    std::vector<double> own(prob->n, 0.0);
    for (uint32_t i = 0; i < prob->n; i++)
        pred.predict<double>(prob->data(), i, own.data());
    EXPECT_EQ(own, a.preds);
    std::set<uint32_t> used;
    for (const auto& n : flatten(*a.model))
        if (!n.leaf)
            used.insert(n.feature);
    EXPECT_GT(used.size(), 6u); // subsets differ from level to level
    // Several threads: still a consistent tree.
    p.n_threads                   = 10;
    const Built<RegTreeNode> c    = build_gpu<RegTreeNode>(*prob, p);
    tree::TreePredictor      pc(c.model);
    std::vector<double>      out(prob->n, 0.0);
    for (uint32_t i = 0; i < prob->n; i++)
        pc.predict<double>(prob->data(), i, out.data());
    EXPECT_EQ(out, c.preds);
}

// A root that cannot be split: one drawn example, or fewer than twice
// min_samples_leaf; the undrawn examples get the tree's prediction.
TEST_F(EmulatedGpuTree, RootLeaf)
{
    auto                       prob = make_problem(10, 3, true, 2);
    dravik::DecisionTreeParams p    = tree_params(true, 4, 2);
    p.subsample                     = 0.1f; // one example
    expect_same_tree(build_cpu<RegTreeNode>(*prob, p), build_gpu<RegTreeNode>(*prob, p), "one example");
    p.subsample        = 1.0f;
    p.min_samples_leaf = 6;
    const Built<RegTreeNode> g = build_gpu<RegTreeNode>(*prob, p);
    expect_same_tree(build_cpu<RegTreeNode>(*prob, p), g, "min_samples_leaf");
    EXPECT_EQ(flatten(*g.model).size(), 1u);
    // The model keeps a node slot per possible node (here 2 x 10 examples).
    EXPECT_EQ(g.model->num_nodes, 20u);
}

// Trees of a few rows: the node array (2 slots a row) holds every tree they
// can grow, though a level's pairs could in general add two nodes each (3
// rows at depth 7 failed with an internal error).
TEST_F(EmulatedGpuTree, FewRows)
{
    for (uint32_t n = 2; n <= 6; n++)
        for (bool regression : { true, false })
            for (uint32_t d : { 0u, 3u, 7u }) {
                auto                       prob = make_problem(n, 1 + n % 2, regression, 40 + n, n % 2 == 0);
                dravik::DecisionTreeParams p    = tree_params(regression, d, 2);
                const std::string          what = std::to_string(n) + " rows, depth " + std::to_string(d);
                if (regression)
                    expect_same_tree(build_cpu<RegTreeNode>(*prob, p), build_gpu<RegTreeNode>(*prob, p), what);
                else
                    expect_same_tree(build_cpu<ClTreeNode>(*prob, p), build_gpu<ClTreeNode>(*prob, p), what);
            }
}

// max_depth 0 and 150 grow to depth 100; max_depth 1 splits the root only.
TEST_F(EmulatedGpuTree, DepthLimits)
{
    auto prob = make_problem(600, 5, false, 31);
    for (uint32_t d : { 0u, 1u, 150u }) {
        dravik::DecisionTreeParams p = tree_params(false, d, 3);
        const Built<ClTreeNode>    g = build_gpu<ClTreeNode>(*prob, p);
        expect_same_tree(build_cpu<ClTreeNode>(*prob, p), g, "depth " + std::to_string(d));
        if (d == 1) {
            EXPECT_EQ(flatten(*g.model).size(), 3u);
        }
    }
    dravik::DecisionTreeParams p = tree_params(false, 6, 1);
    EXPECT_EQ(build_gpu<ClTreeNode>(*make_problem(100, 5, false, 1), p).model->num_nodes, 128u);
}

// Node arrays are sized in 64 bits and refused when child indices cannot
// address them.
TEST_F(EmulatedGpuTree, NodeArraySizes)
{
    using B = tree::GpuHistTreeBuilder<RegTreeNode>;
    EXPECT_EQ(B::tree_node_slots(1000, 100), 2000u);
    EXPECT_EQ(B::tree_node_slots(1000, 6), 128u);
    EXPECT_EQ(B::tree_node_slots(uint64_t(1) << 31, 29), uint64_t(1) << 30);
    EXPECT_EQ(B::tree_node_slots(uint64_t(1) << 29, 62), uint64_t(1) << 30);
    EXPECT_EQ(B::tree_node_slots(0xFFFFFFFFull, 29), uint64_t(1) << 30);
    EXPECT_EQ(message_of([] { B::tree_node_slots(0xFFFFFFFFull, 30); }),
              "The tree's node array cannot be indexed: lower max_depth or use fewer examples.");
    EXPECT_EQ(message_of([] { B::tree_node_slots(uint64_t(1) << 30, 100); }),
              "The tree's node array cannot be indexed: lower max_depth or use fewer examples.");
}

// ---------------------------------------------------------------------
// The solver's own bookkeeping.

// Root, a split, and a pair: slot hand-out (fresh, sibling, scratch), the
// example order after a partition and the records of update_node_size.
TEST_F(EmulatedTreeSolver, SlotsSiblingsAndExampleOrder)
{
    for (uint64_t memory : { uint64_t(1) << 30, uint64_t(0) }) {
        auto                       prob = make_problem(400, 6, true, 3);
        dravik::DecisionTreeParams p    = tree_params(true, 4);
        p.hist_nbins                    = 8;
        auto     inv                    = make_invariants(*prob, p);
        uint64_t S = 0, base = 0;
        if (memory == 0) {
            EmuSolver<RegTreeNode> probe(inv, 0);
            probe.init(prob->data(), p);
            S    = probe.slot_bytes();
            base = glm::emu::resources().device_bytes - glm::emu::allocation_bytes(probe.histograms());
        }
        if (memory == 0) // two regular slots
            glm::emu::configure(2, base + 8 * 400 + 10 * S, 1);
        EmuSolver<RegTreeNode> s(inv, 0);
        s.init(prob->data(), p);
        const uint32_t M = s.max_nodes_gpu();
        EXPECT_EQ(M, memory == 0 ? 2u : 23u); // 2^4 + 7 by the depth cap
        std::vector<uint32_t> fts { 0, 1, 2, 3, 4, 5 };
        s.init_fts(fts, 6, 1);
        s.init_nex_labs({}, nullptr, inv->labels_.data());
        std::vector<RegTreeNode> nodes(3);
        s.process_initial_node(400, 0, &nodes[0]);
        EXPECT_EQ(nodes[0].get_num(), 400u);
        ASSERT_NE(nodes[0].get_best_feature(), -1);
        EXPECT_EQ(s.next_hist_idx(), 1u);
        EXPECT_EQ(s.node_dev_md_records().size(), 1024u);

        nodes[0].left_child = 1;
        nodes[0].right_child = 2;
        RegTreeNode::make_children(nodes[0], 0, nodes[1], nodes[2]);
        const uint32_t ft = uint32_t(nodes[0].best_feature);
        s.split_single_node(ft, nodes[0].best_threshold, 0, &nodes[1], &nodes[2], 0, 1, 2);
        // The parent's examples split: left in order, right reversed.
        std::vector<uint32_t> left, right;
        for (uint32_t e = 0; e < 400; e++) {
            const float v = inv->hist_val_[ft][inv->ex_to_bin_[ft][e]];
            (v < nodes[0].best_threshold ? left : right).push_back(e);
        }
        ASSERT_EQ(left.size(), nodes[1].get_num());
        auto rl = std::make_unique<std::vector<tree::ex_lab_t>>(nodes[1].get_num());
        auto rr = std::make_unique<std::vector<tree::ex_lab_t>>(nodes[2].get_num());
        s.retrieve_nex(&nodes[1], 1, 1, rl);
        s.retrieve_nex(&nodes[2], 2, 1, rr);
        for (size_t i = 0; i < left.size(); i++)
            ASSERT_EQ((*rl)[i].ex, left[i]);
        for (size_t i = 0; i < right.size(); i++)
            ASSERT_EQ((*rr)[i].ex, right[right.size() - 1 - i]);
        EXPECT_EQ((*rl)[0].label, float(inv->labels_[left[0]]));
        EXPECT_EQ((*rl)[0].weight, 1.0f);

        s.update_node_size(3, false);
        EXPECT_EQ(s.node_dev_md_records().size(), 1024u); // never shrinks
        s.update_node_size(2000, false);
        EXPECT_EQ(s.node_dev_md_records().size(), 2000u);
        EXPECT_EQ(s.node_dev_md_records()[1500].nex_idx, 0xFFFFFFFFu);
        ASSERT_EQ(s.process_node_pair(1, 0, 1, 2, &nodes[1], &nodes[2]), 0);
        const auto&    md      = s.node_dev_md_records();
        const bool     l_small = nodes[1].get_num() <= nodes[2].get_num();
        const uint32_t small = l_small ? 1 : 2, large = l_small ? 2 : 1;
        if (M > 2) {
            EXPECT_EQ(md[small].hist_idx, 1u); // fresh slot
            EXPECT_EQ(md[large].hist_idx, 0u); // the parent's, by subtraction
        } else {
            // The fetch returns 1 and brings the counter to 2: scratch slots.
            EXPECT_EQ(md[small].hist_idx, M + 0);
            EXPECT_EQ(md[large].hist_idx, M + 0);
        }
        // Both children's best splits, as the CPU finds them from their examples.
        for (uint32_t c : { 1u, 2u }) {
            RegTreeNode                 ref = nodes[c];
            ref.best_feature            = -1;
            auto                        ex  = c == 1 ? std::move(rl) : std::move(rr);
            dravik::DecisionTreeParams            q = p;
            q.invariants_given                      = true;
            tree::CpuHistTreeBuilder<RegTreeNode> helper(prob->data(), q, inv);
            helper.fts_         = fts;
            helper.max_features_ = 6;
            auto hist = std::make_unique<tree::CpuHistTreeBuilder<RegTreeNode>::hist_t>(6);
            for (uint32_t f = 0; f < 6; f++)
                (*hist)[f].assign(inv->hist_val_[f].size(), tree::hist_bin_rc_t());
            helper.recompute_hist_bin<false>(*ex, inv->ex_to_bin_, hist, 6);
            std::vector<RegTreeNode> slots(1);
            helper.find_best_split(&ref, *hist, slots);
            EXPECT_EQ(ref.best_feature, nodes[c].best_feature);
            EXPECT_EQ(ref.best_threshold, nodes[c].best_threshold);
            EXPECT_EQ(ref.best_score, nodes[c].best_score);
            EXPECT_EQ(ref.best_left_num, nodes[c].best_left_num);
        }
    }
}

// Labels and weights of the example entries, leaf values in the training
// predictions (clipped, rounded to float; 0 for classification), and the
// unset mark of the examples no leaf covers.
TEST_F(EmulatedTreeSolver, ExamplesAndLeafValues)
{
    const uint32_t     n = 6;
    std::vector<float> x { 0, 1, 2, 3, 4, 5 }, y { -2.0f, 0.0f, 0.5f, 3.0f, -0.25f, 7.0f }, w { 1, 2, 3, 4, 5, 6 };
    Problem            prob(n, 1, x, y, w);
    for (bool regression : { true, false }) {
        dravik::DecisionTreeParams p = tree_params(regression, 3);
        p.max_delta_step             = 1.0;
        auto inv                     = make_invariants(prob, p);
        auto run                     = [&](auto tag) {
            using N = decltype(tag);
            EmuSolver<N> s(inv, 1);
            s.init(prob.data(), p);
            s.init_fts({ 0 }, 1, 7);
            s.init_nex_labs({ 5, 1, 3 }, w.data(), inv->labels_.data());
            N root;
            s.process_initial_node(3, 0, &root);
            auto ex = std::make_unique<std::vector<tree::ex_lab_t>>(3);
            s.retrieve_nex(&root, 0, 0, ex);
            const uint32_t ids[3] = { 5, 1, 3 };
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ((*ex)[i].ex, ids[i]);
                EXPECT_EQ((*ex)[i].weight, w[ids[i]]);
                EXPECT_EQ((*ex)[i].label, regression ? y[ids[i]] : (y[ids[i]] > 0 ? 1.0f : 0.0f));
            }
            s.update_training_preds(&root, 0, 0);
            const double* preds = s.retrieve_preds();
            double        expect = 0.0;
            if (regression) {
                const double raw = (7.0 * 6 + 0.0 * 2 + 3.0 * 4) / 12.0; // 4.5, clipped to 1
                EXPECT_GT(raw, 1.0);
                expect = 1.0;
            }
            for (uint32_t e = 0; e < n; e++)
                EXPECT_EQ(preds[e], (e == 5 || e == 1 || e == 3) ? expect : DBL_MAX) << e;
        };
        if (regression)
            run(RegTreeNode());
        else
            run(ClTreeNode());
    }
    // A leaf value not exact in float is written rounded to float.
    RegTreeNode leaf;
    leaf.num    = 10;
    leaf.sum_w  = 10.0;
    leaf.sum_wl = 1.0;
    EXPECT_EQ(double(leaf.leaf_value(0.0, 0.0)), double(0.1f));
}

// The memory plan: slot caps by depth, the reserve of 8 bytes per example,
// whole granules, and nine slots at least.
TEST_F(EmulatedTreeMemoryPlan, WorkedExamples)
{
    using S_ = EmuSolver<RegTreeNode>;
    EXPECT_EQ(S_::hist_slot_cap(1), 9u);
    EXPECT_EQ(S_::hist_slot_cap(30), (uint64_t(1) << 30) + 7);
    EXPECT_EQ(S_::hist_slot_cap(0), 0x80000007ull);
    EXPECT_EQ(S_::hist_slot_cap(31), 0x80000007ull);
    EXPECT_EQ(S_::hist_slot_cap(100), 0x80000007ull);
    const uint64_t S = 1000, E = 50, G = uint64_t(1) << 30;
    EXPECT_EQ(S_::plan_hist_slots(0, 9 * S + 8 * E, E, S, 1), 1u);
    EXPECT_EQ(S_::plan_hist_slots(0, 9 * S + 8 * E - 1, E, S, 1), 0u);
    EXPECT_EQ(S_::plan_hist_slots(0, 8 * E - 1, E, S, 1), 0u);
    EXPECT_EQ(S_::plan_hist_slots(0, 0, E, S, 1), 0u);
    EXPECT_EQ(S_::plan_hist_slots(1, 100 * S + 8 * E, E, S, 1), 9u);
    EXPECT_EQ(S_::plan_hist_slots(0, 100 * S + 8 * E, E, S, 1), 92u);
    // Whole GiB: 2.5 GiB free -> 2 GiB -> (2 GiB - 8 S) / S.
    EXPECT_EQ(S_::plan_hist_slots(0, 5 * G / 2 + 8 * E, E, G / 64, G), 120u);
    EXPECT_EQ(S_::plan_hist_slots(3, 5 * G / 2, E, G / 64, G), 15u);
    EXPECT_EQ(S_::plan_hist_slots(0, 5 * G, E, 0, G), 0u);
}

// On the device: free memory of exactly nine slots plus the reserve gives
// one regular slot and nine slots allocated; a byte less is "not enough GPU
// memory." with nothing held; the parameters' depth caps the slots.
TEST_F(EmulatedTreeMemoryPlan, OnTheDevice)
{
    auto                       prob = make_problem(300, 7, true, 6);
    dravik::DecisionTreeParams p    = tree_params(true, 0);
    auto                       inv  = make_invariants(*prob, p);
    size_t                     base = 0;
    uint64_t                   S    = 0;
    {
        EmuSolver<RegTreeNode> probe(inv, 0);
        probe.init(prob->data(), p);
        S    = probe.slot_bytes();
        base = glm::emu::resources().device_bytes - glm::emu::allocation_bytes(probe.histograms());
    }
    EXPECT_EQ(S, 7u * 16u * 24u);
    const uint64_t reserve = 8 * 300;
    glm::emu::configure(1, base + reserve + 9 * S, 1);
    {
        EmuSolver<RegTreeNode> s(inv, 0);
        s.init(prob->data(), p);
        EXPECT_EQ(s.max_nodes_gpu(), 1u);
        EXPECT_EQ(glm::emu::allocation_bytes(s.histograms()), 9 * S);
        EXPECT_EQ(glm::emu::regions_of(s.histograms()).size(), 9u); // slot 0 and eight scratch slots
    }
    glm::emu::configure(1, base + reserve + 9 * S - 1, 1);
    {
        EmuSolver<RegTreeNode> s(inv, 0);
        EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }), "not enough GPU memory.");
        EXPECT_EQ(glm::emu::resources().device_allocs, 0u);
        EXPECT_FALSE(s.initialised());
    }
    glm::emu::configure(1, size_t(64) << 20, 256);
    for (uint32_t d : { 1u, 5u }) {
        p.max_depth = d;
        EmuSolver<RegTreeNode> s(inv, 0);
        s.init(prob->data(), p);
        EXPECT_EQ(s.max_nodes_gpu(), (1u << d) + 7);
    }
    // The parameters' gpu_id does not choose the device; the factory's does.
    p.gpu_id = 1;
    glm::emu::configure(2, size_t(64) << 20, 256);
    {
        EmuSolver<RegTreeNode> s(inv, 0);
        s.init(prob->data(), p);
        int dev = -1;
        ASSERT_EQ(Emu::get_device(&dev), glm::emu::success);
        EXPECT_EQ(dev, 0);
        EXPECT_EQ(s.gpu_id(), 0u);
    }
}

// The factory: makers of the layer that holds the device code, no solver
// for multi-class trees, nothing on the device before init, and a clear
// refusal in a binary without device code.
TEST_F(EmulatedTreeSolver, Factory)
{
    auto                       prob = make_problem(50, 3, false, 1);
    dravik::DecisionTreeParams p    = tree_params(false, 3);
    auto                       inv  = make_invariants(*prob, p);
    tree::HistSolverGPUFactory f;
    const uint64_t             before = glm::emu::calls(op_t::malloc) + glm::emu::calls(op_t::set_device);
    EXPECT_EQ(f.make<tree::MultiClTreeNode>(inv, 0), nullptr);
    {
        auto s = f.make<ClTreeNode>(inv, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(dynamic_cast<EmuSolver<ClTreeNode>*>(s.get()), nullptr);
        EXPECT_EQ(dynamic_cast<EmuSolver<ClTreeNode>*>(s.get())->gpu_id(), 1u);
    }
    // Made and destroyed without init: the device was never touched.
    EXPECT_EQ(glm::emu::calls(op_t::malloc) + glm::emu::calls(op_t::set_device), before);
    EXPECT_EQ(glm::emu::calls(op_t::device_sync), 0u);
    EXPECT_EQ(message_of([&] { f.make<RegTreeNode>(nullptr, 0); }), "The GPU solver needs the dataset invariants.");
    tree::gpu_solver_makers() = tree::gpu_solver_makers_t();
    EXPECT_EQ(message_of([&] { f.make<RegTreeNode>(inv, 0); }), "GPU support is not available in this build.");
    EXPECT_EQ(message_of([&] { tree::make_gpu_tree_builder<RegTreeNode>(prob->data(), p); }),
              "GPU support is not available in this build.");
    tree::install_gpu_solvers<Emu>();
    EXPECT_EQ(message_of([&] { tree::make_gpu_tree_builder<tree::MultiClTreeNode>(prob->data(), p); }),
              "Multi-class tree building is not currently supported on GPU.");
}

// ---------------------------------------------------------------------
// Failures.

// Every failing call of init gives its message (after the layer's text),
// leaves nothing held, and a later init of the same solver works.
TEST_F(EmulatedTreeFailures, FailedInitGivesEverythingBack)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::properties, 1, "failed to get device properties." },
        { op_t::set_device, 1, "[HistSolverGPU] could not set device" },
        { op_t::set_device, 2, "[HistSolverGPU] could not set device" }, // the side thread's
        { op_t::malloc, 1, "[HistSolverGPU] cuda call failed" },
        { op_t::malloc, 4, "[HistSolverGPU] cuda call failed" },
        { op_t::malloc, 7, "[HistSolverGPU] cuda call failed" },
        { op_t::malloc, 10, "[HistSolverGPU] cuda call failed" },
        { op_t::malloc, 11, "[HistSolverGPU] cuda call failed" },
        { op_t::malloc, 12, "[HistSolverGPU::init] failed to allocate histograms" },
        { op_t::host_alloc, 1, "[HistSolverGPU] cuda call failed" },
        { op_t::host_alloc, 2, "[HistSolverGPU] cuda call failed" },
        { op_t::memcpy, 1, "[HistSolverGPU] cuda call failed" },
        { op_t::memcpy, 2, "[HistSolverGPU] cuda call failed" },
        { op_t::partition_size, 1, "[HistSolverGPU] cuda call failed" },
        { op_t::stream_create, 1, "[HistSolverGPU::init] Could not create stream" },
        { op_t::stream_create, 8, "[HistSolverGPU::init] Could not create stream" },
        { op_t::mem_info, 1, "[HistSolverGPU::init] Could not get GPU memory info" },
    };
    auto                       prob = make_problem(200, 5, true, 3);
    dravik::DecisionTreeParams p    = tree_params(true, 4, 2);
    auto                       inv  = make_invariants(*prob, p);
    for (const Case& c : cases) {
        const std::string what = std::to_string(int(c.op)) + "#" + std::to_string(c.nth);
        EmuSolver<RegTreeNode> s(inv, 0);
        glm::emu::inject(c.op, c.nth);
        testing::internal::CaptureStdout();
        const std::string msg = message_of([&] { s.init(prob->data(), p); });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg, c.msg) << what;
        EXPECT_NE(out.find("emulated device: injected failure"), std::string::npos) << what;
        glm::emu::clear_faults();
        const glm::emu::resources_t r = glm::emu::resources();
        EXPECT_EQ(r.device_allocs, 0u) << what;
        EXPECT_EQ(r.pinned_allocs, 0u) << what;
        EXPECT_EQ(r.streams, 0u) << what;
        EXPECT_FALSE(s.initialised()) << what;
        s.init(prob->data(), p);
        EXPECT_TRUE(s.initialised()) << what;
    }
}

// Bins the device split cannot follow are refused before the device is
// touched: thresholds that do not increase strictly, a bin beyond its
// feature's thresholds, more thresholds than bins.
TEST_F(EmulatedTreeFailures, BinsAreChecked)
{
    auto                       prob = make_problem(100, 3, true, 3);
    dravik::DecisionTreeParams p    = tree_params(true, 4);
    const uint64_t             sets = glm::emu::calls(op_t::set_device);
    {
        auto inv         = make_invariants(*prob, p);
        inv->hist_val_[1] = { 0.0f, 1.0f, 1.0f, 2.0f };
        EmuSolver<RegTreeNode> s(inv, 0);
        EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }),
                  "[HistSolverGPU::init] The bin thresholds of feature 1 are not strictly increasing.");
        inv->hist_val_[1] = { 0.0f, NAN };
        EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }),
                  "[HistSolverGPU::init] The bin thresholds of feature 1 are not strictly increasing.");
        inv->hist_val_[1] = std::vector<float>(17, 0.0f);
        for (int b = 0; b < 17; b++)
            inv->hist_val_[1][b] = float(b);
        EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }),
                  "[HistSolverGPU::init] A feature has more bins than the histograms hold.");
        inv->hist_val_[1] = { 0.0f, 1.0f };
        inv->ex_to_bin_[2].pop_back();
        EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }),
                  "The histogram bins do not match the training data.");
    }
    EXPECT_EQ(glm::emu::calls(op_t::set_device), sets);
    auto inv = make_invariants(*prob, p);
    inv->ex_to_bin_[0][17] = uint8_t(inv->hist_val_[0].size());
    EmuSolver<RegTreeNode> s(inv, 0);
    EXPECT_EQ(message_of([&] { s.init(prob->data(), p); }),
              "[HistSolverGPU::init] A bin index lies beyond its feature's thresholds.");
    EXPECT_EQ(glm::emu::resources().device_allocs, 0u);
}

// The destructor waits for the device, releases everything, reports a
// failed release on standard output and goes on.
TEST_F(EmulatedTreeFailures, DestructorReportsAndGoesOn)
{
    auto                       prob = make_problem(100, 3, true, 3);
    dravik::DecisionTreeParams p    = tree_params(true, 4);
    auto                       inv  = make_invariants(*prob, p);
    auto*                      s    = new EmuSolver<RegTreeNode>(inv, 0);
    s->init(prob->data(), p);
    const uint64_t syncs = glm::emu::calls(op_t::device_sync);
    glm::emu::inject(op_t::free, 1);
    glm::emu::inject(op_t::stream_destroy, 3);
    testing::internal::CaptureStdout();
    delete s;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[HistSolverGPU] cudaFree failed [dev_fts_]"), std::string::npos) << out;
    EXPECT_NE(out.find("[DeviceSolver::~DeviceSolver] Could not destroy stream"), std::string::npos) << out;
    EXPECT_EQ(glm::emu::calls(op_t::device_sync), syncs + 1);
    const glm::emu::resources_t r = glm::emu::resources();
    EXPECT_EQ(r.device_allocs, 1u); // dev_fts_, whose release failed
    EXPECT_EQ(r.streams, 1u);
    EXPECT_EQ(r.pinned_allocs, 0u);
    glm::emu::release_all();
}

// A device call that fails while a tree is built (the worker running or
// not) ends the build with its message: the worker is joined, the solver
// is left usable, and the next tree on it is right.
TEST_F(EmulatedTreeFailures, FailedBuildJoinsTheWorker)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::memcpy, 1, "[HistSolverGPU] cuda call failed" }, // init_fts
        { op_t::launch, 1, "[HistSolverGPU::init_nex_labs] Could not launch dev_init_nex" },
        { op_t::launch, 2, "[HistSolverGPU::process_initial_node] Could not launch dev_recompute_hist_bin" },
        { op_t::stream_sync, 1, "[HistSolverGPU::process_initial_node1] Could not synchronize stream" },
        { op_t::stream_sync, 4, "[HistSolverGPU::process_initial_node4] Could not synchronize stream" },
        { op_t::partition, 1, "[HistSolverGPU] cuda call failed" },
        { op_t::partition, 3, "[HistSolverGPU] cuda call failed" },
        // In the second level, where the worker has nodes.
        { op_t::launch, 25, "" },
        { op_t::stream_sync, 24, "" },
        { op_t::memcpy_async, 15, "" },
        { op_t::partition, 6, "[HistSolverGPU] cuda call failed" },
        { op_t::memset_async, 2, "[HistSolverGPU] cuda call failed" },
        { op_t::device_sync, 1, "[HistSolverGPU] cuda call failed" }, // retrieve_preds
    };
    auto                       prob = make_problem(6000, 12, true, 17);
    dravik::DecisionTreeParams p    = tree_params(true, 7, 6);
    auto                       inv  = make_invariants(*prob, p);
    auto                       solver = std::make_shared<EmuSolver<RegTreeNode>>(inv, 0);
    solver->init(prob->data(), p);
    const Built<RegTreeNode> cpu = build_cpu<RegTreeNode>(*prob, p);
    const glm::emu::resources_t held = glm::emu::resources();
    for (const Case& c : cases) {
        const std::string what = std::to_string(int(c.op)) + "#" + std::to_string(c.nth);
        glm::emu::inject(c.op, c.nth);
        testing::internal::CaptureStdout();
        const std::string msg = message_of([&] { build_gpu_shared<RegTreeNode>(*prob, p, inv, solver); });
        testing::internal::GetCapturedStdout();
        glm::emu::clear_faults();
        if (c.msg[0] != 0)
            EXPECT_EQ(msg, c.msg) << what;
        else
            EXPECT_NE(msg, "") << what;
        // Nothing was allocated or left queued for good.
        solver->set_thread_context();
        ASSERT_EQ(Emu::device_synchronize(), glm::emu::success);
        EXPECT_EQ(glm::emu::resources(), held) << what;
        expect_same_tree(cpu, build_gpu_shared<RegTreeNode>(*prob, p, inv, solver), what);
    }
}

// A failure on the worker thread reaches the builder, which stops and
// rethrows it after joining the worker; the solver builds the next tree.
TEST_F(EmulatedTreeFailures, WorkerFailureReachesTheBuilder)
{
    auto                       prob  = make_problem(3000, 12, false, 19);
    dravik::DecisionTreeParams p     = tree_params(false, 8, 4);
    auto                       inv   = make_invariants(*prob, p);
    auto                       inner = std::make_shared<EmuSolver<ClTreeNode>>(inv, 0);
    auto                       s     = std::make_shared<RefusingSolver<ClTreeNode>>(inner);
    s->init(prob->data(), p);
    s->corrupt_ = true;
    const std::string msg = message_of([&] { build_gpu_shared<ClTreeNode>(*prob, p, inv, s); });
    EXPECT_NE(msg.find("src/include/"), std::string::npos) << msg;
    s->corrupt_ = false;
    expect_same_tree(build_cpu<ClTreeNode>(*prob, p), build_gpu_shared<ClTreeNode>(*prob, p, inv, s), "after");
}

// A builder without a solver, a second build, and a solver without init are refused.
TEST_F(EmulatedTreeFailures, MisuseIsRefused)
{
    auto                       prob = make_problem(100, 3, true, 3);
    dravik::DecisionTreeParams p    = tree_params(true, 4);
    {
        tree::GpuHistTreeBuilder<RegTreeNode> b(prob->data(), p); // use_gpu not set: no solver
        EXPECT_EQ(message_of([&] { b.init(); }), "The GPU tree builder has no GPU solver.");
    }
    auto inv    = make_invariants(*prob, p);
    auto solver = std::make_shared<EmuSolver<RegTreeNode>>(inv, 0);
    EXPECT_EQ(message_of([&] { build_gpu_shared<RegTreeNode>(*prob, p, inv, solver); }),
              "The GPU solver has not been initialised (init).");
    solver->init(prob->data(), p);
    EXPECT_EQ(message_of([&] { solver->init(prob->data(), p); }),
              "[HistSolverGPU::init] The solver has been initialised already.");
    p.invariants_given = true;
    tree::GpuHistTreeBuilder<RegTreeNode> b(prob->data(), p, inv, solver);
    b.init();
    b.build(nullptr, nullptr, nullptr);
    EXPECT_EQ(message_of([&] { b.build(nullptr, nullptr, nullptr); }),
              "A GPU tree builder builds one tree: make a new builder for the next.");
    auto other = make_problem(120, 3, true, 4);
    EXPECT_EQ(message_of([&] { build_gpu_shared<RegTreeNode>(*other, p, make_invariants(*other, p), solver); }),
              "The GPU solver was initialised for a dataset of another shape.");
}
