// The GPU solvers on the host-execution layer reach the CPU solver's optimum:
// every objective, dense and sparse data, with and without a bias, on one,
// two and three devices, each device holding less memory than its data so
// that the chunks rotate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "device_test_util.h"

using namespace device_test;

namespace {

constexpr uint32_t kMaxEpochs = 8000;

struct Outcome {
    DeviceFit             dev;
    Fit                   host;
    std::vector<uint32_t> chunks; // per device
    uint32_t              devices = 0;
};

// Trains O on dense or sparse data on K emulated devices whose memory holds
// about 60% of what their part of the data and their solver need whole.
template <class D, class O> Outcome run(const Problem& p, double lambda, bool bias, uint32_t K)
{
    const double w_pos = 1.5, w_neg = 0.75;
    auto         h = Data<D, O>::make(p);
    O            obj(lambda, w_pos, w_neg);

    Outcome out;
    out.host = fit<D, O>(h->get(), lambda, w_pos, w_neg, 20000, 1, bias, 1e-12, 1.0, 1);

    // Memory per device from the parts the multi-device solver will make.
    size_t mem = 0;
    if (K == 1) {
        mem = chunking_memory<D, O>(h->get(), &obj, bias);
    } else {
        auto parts = h->get()->partition(K);
        for (auto& part : parts)
            mem = std::max(mem, chunking_memory<D, O>(part.get(), &obj, bias));
    }
    for (uint32_t k = 0; k < 4; k++)
        glm::emu::set_device_memory(int(k), mem);

    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < K && K > 1; k++)
        ids.push_back(k);
    auto solver = glm::make_device_solver_with<Emu, D, O>(h->get(), &obj, 1.0, 1e-7, ids, 32, bias, 1.0);
    if (K == 1) {
        out.chunks.push_back(dynamic_cast<DevSolver<D, O>&>(*solver).num_chunks());
        out.devices = 1;
    } else {
        auto& multi = dynamic_cast<MultiSolver<D, O>&>(*solver);
        out.devices = multi.num_devices();
        for (const auto& s : multi.solvers())
            out.chunks.push_back(s->num_chunks());
    }
    out.dev = drive(*solver, p.d, bias, kMaxEpochs);
    return out;
}

struct ObjCase {
    const char*                                                  name;
    std::function<Outcome(const Problem&, bool, bool, uint32_t)> train;
    bool                                                         classification;
    bool                                                         l1_primal;
};

template <class O> std::function<Outcome(const Problem&, bool, bool, uint32_t)> trainer(double lambda)
{
    return [lambda](const Problem& p, bool sparse_data, bool bias, uint32_t K) {
        return sparse_data ? run<glm::SparseDataset, O>(p, lambda, bias, K)
                           : run<glm::DenseDataset, O>(p, lambda, bias, K);
    };
}

const ObjCase kObjectives[] = {
    { "PrimalRidge", trainer<glm::PrimalRidgeRegression>(2.0), false, false },
    { "PrimalLasso", trainer<glm::PrimalLassoRegression>(4.0), false, true },
    { "PrimalLogistic", trainer<glm::PrimalLogisticRegression>(1.0), true, false },
    { "PrimalSparseLogistic", trainer<glm::PrimalSparseLogisticRegression>(2.0), true, true },
    { "DualRidge", trainer<glm::DualRidgeRegression>(2.0), false, false },
    { "DualLogistic", trainer<glm::DualLogisticRegression>(1.0), true, false },
    { "DualL1SVM", trainer<glm::DualL1SupportVectorMachine>(4.0), true, false },
    { "DualL2SVM", trainer<glm::DualL2SupportVectorMachine>(2.0), true, false },
};

using Param = std::tuple<int, bool, bool, uint32_t>;

class EmulatedConvergence : public EmulatedFixture, public ::testing::WithParamInterface<Param> { };

} // namespace

TEST_P(EmulatedConvergence, ReachesTheHostOptimum)
{
    const ObjCase& c    = kObjectives[std::get<0>(GetParam())];
    const bool     sp   = std::get<1>(GetParam());
    const bool     bias = std::get<2>(GetParam());
    const uint32_t K    = std::get<3>(GetParam());
    const Problem  p    = make_problem(40, 30, c.classification, 7);
    // Host access to device memory is caught on one device; the multi-device
    // runs leave the pages open (their threads make protection changes slow).
    if (K > 1)
        glm::emu::set_guard(false);
    const Outcome o = c.train(p, sp, bias, K);

    ASSERT_EQ(o.devices, K);
    for (uint32_t n : o.chunks)
        EXPECT_GE(n, 2u) << "the data should not fit a device whole";
    ASSERT_TRUE(o.dev.converged) << c.name << " ran " << o.dev.epochs << " epochs";
    ASSERT_EQ(o.dev.model.size(), o.host.model.size());
    const double scale = std::max(1.0, max_abs(o.host.model));
    EXPECT_LT(max_abs_diff(o.dev.model, o.host.model), 1e-5 * scale) << c.name;
    EXPECT_NEAR(o.dev.cost, o.host.hist.back().train_obj, 1e-6 * std::fabs(o.host.hist.back().train_obj)) << c.name;
    if (c.l1_primal) {
        EXPECT_EQ(o.dev.nz, o.host.nz) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(AllObjectives, EmulatedConvergence,
                         ::testing::Combine(::testing::Range(0, int(std::size(kObjectives))), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Values(1u, 2u, 3u)),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(kObjectives[std::get<0>(info.param)].name)
                                 + (std::get<1>(info.param) ? "_sparse" : "_dense")
                                 + (std::get<2>(info.param) ? "_bias" : "_nobias") + "_"
                                 + std::to_string(std::get<3>(info.param)) + "dev";
                         });

namespace {

class EmulatedDualStop : public EmulatedFixture { };

// Runs check(solver, what) on the three ways data reaches the devices:
// already in device memory, streamed in chunks (sparse), and over two devices.
template <class O, class F> void on_each_placement(const Problem& p, O& obj, double tol, bool bias, F check)
{
    auto hd = dense(p, false);
    auto hs = sparse(p, false);
    {
        OnDevice                        od(p);
        DevSolver<glm::DenseDataset, O> s(od.ds.get(), &obj, 1.0, tol, 0, 0, 2, bias, 1.0, true);
        check(s, "data on the device");
    }
    {
        const size_t mem = chunking_memory<glm::SparseDataset, O>(hs->get(), &obj, bias, 0.5, 2);
        DevSolver<glm::SparseDataset, O> s(hs->get(), &obj, 1.0, tol, 0, mem, 2, bias, 1.0, false);
        ASSERT_GE(s.num_chunks(), 2u);
        check(s, "chunks");
    }
    {
        glm::emu::set_guard(false); // thousands of epochs; the page guard makes each slow
        auto         parts = hd->get()->partition(2);
        const size_t mem   = std::max(chunking_memory<glm::DenseDataset, O>(parts[0].get(), &obj, bias, 0.5, 2),
                                      chunking_memory<glm::DenseDataset, O>(parts[1].get(), &obj, bias, 0.5, 2));
        for (int k = 0; k < 2; k++)
            glm::emu::set_device_memory(k, mem);
        auto s = glm::make_device_solver_with<Emu, glm::DenseDataset, O>(hd->get(), &obj, 1.0, tol, { 0, 1 }, 2, bias,
                                                                         1.0);
        check(*s, "two devices");
    }
}

} // namespace

// A dual fit on the devices reports convergence only with its duality gap
// closed, however its data reaches them: already in device memory, streamed
// in chunks, or over two devices. With a small lambda the hinge machine's
// duals settle (their relative change falls below tol) long before the fit
// nears the optimum; a reported convergence must be within 1 + 10 tol of the
// optimum, bounded below here by the CPU solver's dual objective at tol 1e-12.
// The dual logistic regression with a tiny lambda settles on weights orders
// of magnitude off and must run to its epoch limit.
TEST_F(EmulatedDualStop, ConvergenceOnlyNearTheOptimum)
{
    using O              = glm::DualL1SupportVectorMachine;
    const double  lambda = 0.01, tol = 1e-3;
    const Problem p      = make_problem(60, 4, true, 3);
    auto          hd     = dense(p, false);
    const Fit     host   = fit<glm::DenseDataset, O>(hd->get(), lambda, 1.0, 1.0, 100000, 1, false, 1e-12, 1.0, 1);
    const double  best   = primal_objective(p, host.model, Loss::Hinge, false, lambda, 1.0, 1.0, false, 1.0);
    const double  lower  = -host.hist.back().train_obj; // the dual objective: at most the optimum
    ASSERT_LT(best - lower, 1e-9 * best);
    {
        OnDevice                                                  od(make_problem(60, 4, true, 21));
        glm::DualLogisticRegression                               tiny(1e-9, 1.0, 1.0);
        DevSolver<glm::DenseDataset, glm::DualLogisticRegression> s(od.ds.get(), &tiny, 1.0, tol, 0, 0, 2, false,
                                                                    1.0, true);
        EXPECT_FALSE(drive(s, p.d, false, 400).converged);
    }
    O obj(lambda, 1.0, 1.0);
    on_each_placement(p, obj, tol, false, [&](glm::Solver& s, const char* what) {
        const DeviceFit f = drive(s, p.d, false, 20000);
        EXPECT_TRUE(f.converged) << what;
        EXPECT_LE(primal_objective(p, f.model, Loss::Hinge, false, lambda, 1.0, 1.0, false, 1.0),
                  (1.0 + 10.0 * tol) * lower)
            << what << ", " << f.epochs << " epochs";
    });
}

// The dual logistic regression on the devices stops by the same rule as on
// CPU threads: its box holds P(w) - D(alpha) above 10 tol of D(alpha) here,
// yet with its data on the device, streamed in chunks, or over two devices
// the fit reports convergence, within 10 tol of the optimum found by Newton's
// method.
TEST_F(EmulatedDualStop, DualLogisticStopsWhenCertifiedNearTheOptimum)
{
    using O              = glm::DualLogisticRegression;
    const double  lambda = 0.5, tol = 1e-5;
    const Problem p      = make_problem(300, 5, true, 3, 0.1f);
    const auto    best   = logistic_newton(p, lambda, 1.0, 1.0, true, 1.0);
    ASSERT_LT(optimality_violation(p, best, Loss::Logistic, false, lambda, 1.0, 1.0, true, 1.0), 1e-9);
    const double p_star = primal_objective(p, best, Loss::Logistic, false, lambda, 1.0, 1.0, true, 1.0);
    O            obj(lambda, 1.0, 1.0);
    on_each_placement(p, obj, tol, true, [&](glm::Solver& s, const char* what) {
        const DeviceFit f = drive(s, p.d, true, 2000);
        EXPECT_TRUE(f.converged) << what;
        const double primal = primal_objective(p, f.model, Loss::Logistic, false, lambda, 1.0, 1.0, true, 1.0);
        EXPECT_LE(primal, (1.0 + 10.0 * tol) * p_star) << what << ", " << f.epochs << " epochs";
        EXPECT_GT(primal + f.cost, 10.0 * tol * -f.cost) << what; // the cost is -D(alpha)
    });
}
