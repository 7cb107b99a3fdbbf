// Dense data already in device memory, which the fit methods cannot read on
// the host, is refused by the GPU solvers before training as the fits refuse
// such data on the host: the first feature value that is not finite in
// row-major order, then the first label the objective cannot read.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FiniteValues.h"
#include "TrainModel.h"
#include "device_test_util.h"

using namespace device_test;
using glm::emu::op_t;

namespace {

class EmulatedOnDeviceChecks : public EmulatedFixture { };

const char* shown(float v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// What the fits say of the data, by brute force over the example-by-example
// matrix; "" when it can be trained on.
std::string expected_refusal(const Problem& p, bool targets)
{
    for (uint32_t i = 0; i < p.n; i++)
        for (uint32_t j = 0; j < p.d; j++)
            if (!std::isfinite(p.at(i, j)))
                return "The feature values must be finite numbers; row " + std::to_string(i) + ", column "
                    + std::to_string(j) + " is " + shown(p.at(i, j)) + ".";
    for (uint32_t i = 0; i < p.n; i++) {
        const float y = p.y[i];
        if (targets && !std::isfinite(y))
            return "The regression targets must be finite numbers; label " + std::to_string(i) + " is " + shown(y)
                + ".";
        if (!targets && std::isnan(y))
            return "The labels in the train dataset must not be NaN; label " + std::to_string(i) + " is nan.";
    }
    return "";
}

struct Placement {
    std::vector<uint32_t> ids; // empty: one DeviceSolver; else a MultiDeviceSolver
    uint32_t              threads = 1;
    bool                  bias    = false;
};

// Builds the factory's solver of O on ds; the refusal's text, or "" with the
// model of a few epochs in model.
template <class O>
std::string build(glm::DenseDataset* ds, uint32_t num_ft, const Placement& s, std::vector<double>& model)
{
    O obj(0.5, 1.0, 1.0);
    try {
        auto solver = glm::make_device_solver_with<Emu, glm::DenseDataset, O>(ds, &obj, 1.0, 1e-6, s.ids, s.threads,
                                                                            s.bias, 1.0);
        model = drive(*solver, num_ft, s.bias, 4).model;
    } catch (const glm::NonFiniteError& e) {
        return e.what();
    }
    return "";
}

// The refusal on data in device memory; finite data must train to the very
// model of the same data in host memory.
template <class O> std::string check(const Problem& p, const Placement& s, std::string& trouble)
{
    std::vector<double> on_dev, on_host;
    std::string         said;
    {
        OnDevice od(p, O::primal);
        said = build<O>(od.ds.get(), p.d, s, on_dev);
    }
    if (said.empty()) {
        auto h = dense(p, O::primal);
        build<O>(h->get(), p.d, s, on_host);
        // Bytes: values as large as FLT_MAX may train to NaN, alike on both.
        if (on_dev.size() != on_host.size() || std::memcmp(on_dev.data(), on_host.data(), 8 * on_dev.size()) != 0)
            trouble = "the model differs from the one of the data in host memory";
    }
    return said;
}

} // namespace

// Random shapes, layouts, objectives, thread counts and one to three parts
// (several parts on device 0, where the data lives), with NaN (of either
// sign), infinities, subnormals and the largest floats among the values and
// labels; the message must name what the brute force above names.
TEST_F(EmulatedOnDeviceChecks, NamesWhatTheFitsNameOnTheHost)
{
    const float  nan   = std::numeric_limits<float>::quiet_NaN();
    const float  inf   = std::numeric_limits<float>::infinity();
    const float  bad[] = { nan, -nan, inf, -inf };
    const float  odd[] = { 1e-40f, -1e-45f, FLT_MAX, -FLT_MAX, -0.0f };
    std::mt19937 gen(20240611);
    auto         pick = [&](uint32_t n) { return uint32_t(gen() % n); };
    int          cases = 0, refused = 0, wrong = 0;
    ::testing::internal::CaptureStdout(); // parts that cannot be formed are reported there
    for (; cases < 400; cases++) {
        const uint32_t objective = pick(8);
        const bool     targets   = objective == 0 || objective == 1 || objective == 4;
        Problem        p         = make_problem(1 + pick(30), 1 + pick(10), !targets, 1000 + cases);
        for (uint32_t k = pick(4); k > 0; k--)
            p.x[pick(uint32_t(p.x.size()))] = odd[pick(5)];
        for (uint32_t k = pick(2) == 0 ? 0 : 1 + pick(3); k > 0; k--)
            p.x[pick(uint32_t(p.x.size()))] = bad[pick(4)];
        if (pick(2) == 0)
            for (uint32_t k = 1 + pick(2); k > 0; k--)
                p.y[pick(p.n)] = pick(2) == 0 ? bad[pick(4)] : odd[pick(5)];
        Placement s;
        s.ids.assign(pick(3) == 0 ? 0 : 2 + pick(2), 0u);
        s.threads = std::vector<uint32_t> { 1, 2, 3, 8, 32 }[pick(5)];
        s.bias    = pick(2) == 0;
        glm::emu::set_reverse_blocks(pick(2) == 0);

        std::string trouble, said;
        switch (objective) {
        case 0: said = check<glm::PrimalRidgeRegression>(p, s, trouble); break;
        case 1: said = check<glm::PrimalLassoRegression>(p, s, trouble); break;
        case 2: said = check<glm::PrimalLogisticRegression>(p, s, trouble); break;
        case 3: said = check<glm::PrimalSparseLogisticRegression>(p, s, trouble); break;
        case 4: said = check<glm::DualRidgeRegression>(p, s, trouble); break;
        case 5: said = check<glm::DualLogisticRegression>(p, s, trouble); break;
        case 6: said = check<glm::DualL1SupportVectorMachine>(p, s, trouble); break;
        default: said = check<glm::DualL2SupportVectorMachine>(p, s, trouble); break;
        }
        const std::string want = expected_refusal(p, targets);
        refused += !want.empty();
        if (said != want || !trouble.empty()) {
            wrong++;
            ADD_FAILURE() << "case " << cases << " (objective " << objective << ", " << p.n << " x " << p.d << ", "
                          << s.ids.size() << " parts, " << s.threads << " threads): said \"" << said
                          << "\", expected \"" << want << "\" " << trouble;
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong, 0) << "of " << cases << " cases";
    // Both kinds of case were drawn often.
    EXPECT_GT(refused, 200);
    EXPECT_GT(cases - refused, 100);
}

// The check's own device calls fail like every other call of the
// construction: the message after the runtime's text, nothing left held.
TEST_F(EmulatedOnDeviceChecks, FailedCheckGivesEverythingBack)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        bool        nan;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::memcpy, 1, false, "[DeviceSolver::DeviceSolver] Could not copy labels from device to host" },
        { op_t::memcpy, 2, false, "[DeviceSolver::DeviceSolver] Could not copy the finiteness check onto device" },
        { op_t::launch, 1, false, "[DeviceSolver::DeviceSolver] Could not launch dev_find_nonfinite" },
        { op_t::memcpy, 3, false,
          "[DeviceSolver::DeviceSolver] Could not copy the finiteness check from device to host" },
        { op_t::memcpy, 4, true, "[DeviceSolver::DeviceSolver] Could not copy a feature value from device to host" },
    };
    for (const Case& c : cases) {
        Problem p = make_problem(12, 5, true, 7);
        if (c.nan)
            p.x[17] = std::numeric_limits<float>::quiet_NaN();
        OnDevice                    od(p);
        glm::DualLogisticRegression obj(1.0, 1.0, 1.0);
        glm::emu::inject(c.op, c.nth);
        ::testing::internal::CaptureStdout();
        std::string msg;
        try {
            DevSolver<glm::DenseDataset, glm::DualLogisticRegression> s(od.ds.get(), &obj, 1.0, 1e-6, 0, 0, 8, true,
                                                                        1.0, true);
        } catch (const std::exception& e) {
            msg = e.what();
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(out, std::string(Emu::error_string(glm::emu::injected)) + "\n") << c.msg;
        glm::emu::clear_faults();
        const glm::emu::resources_t r = glm::emu::resources();
        EXPECT_EQ(r.device_allocs, 2u) << c.msg; // the data's own two
        EXPECT_EQ(r.pinned_allocs, 0u) << c.msg;
        EXPECT_EQ(r.streams, 0u) << c.msg;
    }
}

// The training driver lets the refusal through as it is, so that the
// binding can raise it as an argument error.
TEST_F(EmulatedOnDeviceChecks, TrainingDriverPassesTheRefusalOn)
{
    Problem p = make_problem(20, 4, false, 9);
    p.x[uint64_t(3) * p.d + 2] = -std::numeric_limits<float>::infinity();
    OnDevice                   od(p, true);
    glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
    uint32_t                   n_iter = 0;
    std::vector<uint32_t>      nz;
    std::vector<glm::history_t> hist;
    try {
        glm::train_model<glm::DenseDataset, glm::PrimalRidgeRegression>(od.ds.get(), &obj, 10, true, {}, n_iter, nz,
                                                                         hist, 0, 1, 0, false, 1e-6, 1.0);
        ADD_FAILURE() << "trained on an infinite value";
    } catch (const glm::NonFiniteError& e) {
        EXPECT_STREQ(e.what(), "The feature values must be finite numbers; row 3, column 2 is -inf.");
    }
}
