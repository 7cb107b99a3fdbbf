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
