// Dense data already in device memory, which the fit methods cannot read on
// the host, is refused by the GPU solvers before training as the fits refuse
// such data on the host: the first feature value that is not finite in
// row-major order, then the first label the objective cannot read. A solver
// on another device than the data's reads it across with peer access where
// the two devices allow it, and works on a copy where they do not.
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
    int                   owner = 0; // the device whose memory holds the data
    std::vector<uint32_t> ids;       // empty: one DeviceSolver on device 0; else the factory's choice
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
        OnDevice od(p, O::primal, s.owner);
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

// Random shapes, layouts, objectives, thread counts and one to three parts,
// with NaN (of either sign), infinities, subnormals and the largest floats
// among the values and labels; the message must name what the brute force
// above names. The data lies on any device and the parts on any devices (the
// owner's or others, repeated): a device that cannot read another's memory
// reads across with peer access where the two devices allow it, and works on
// a copy where they do not; the model is the one of host data either way.
TEST_F(EmulatedOnDeviceChecks, NamesWhatTheFitsNameOnTheHost)
{
    const float  nan   = std::numeric_limits<float>::quiet_NaN();
    const float  inf   = std::numeric_limits<float>::infinity();
    const float  bad[] = { nan, -nan, inf, -inf };
    const float  odd[] = { 1e-40f, -1e-45f, FLT_MAX, -FLT_MAX, -0.0f };
    std::mt19937 gen(20240611);
    auto         pick = [&](uint32_t n) { return uint32_t(gen() % n); };
    int          cases = 0, refused = 0, wrong = 0, copied = 0, peered = 0;
    ::testing::internal::CaptureStdout(); // parts that cannot be formed are reported there
    for (; cases < 400; cases++) {
        glm::emu::configure(4, size_t(1) << 30, 256);
        const uint32_t rule = pick(3); // every pair of devices allows peer access, none does, or a random half
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                glm::emu::set_peer_access_possible(a, b, rule == 0 || (rule == 2 && pick(2) == 0));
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
        s.owner = int(pick(4));
        for (uint32_t k = pick(3) == 0 ? 0 : 2 + pick(2); k > 0; k--)
            s.ids.push_back(pick(4));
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
        copied += glm::emu::calls(op_t::memcpy_peer) > 0;
        for (int d = 0; d < 4; d++)
            peered += glm::emu::peer_access_enabled(d, s.owner);
        if (said != want || !trouble.empty()) {
            wrong++;
            ADD_FAILURE() << "case " << cases << " (objective " << objective << ", " << p.n << " x " << p.d << ", "
                          << "data on device " << s.owner << ", " << s.ids.size() << " ids, " << s.threads
                          << " threads): said \"" << said
                          << "\", expected \"" << want << "\" " << trouble;
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong, 0) << "of " << cases << " cases";
    // Both kinds of case were drawn often, and both ways across.
    EXPECT_GT(refused, 200);
    EXPECT_GT(cases - refused, 100);
    EXPECT_GT(copied, 50);
    EXPECT_GT(peered, 50);
}

// Peer access is used where it is allowed and the data copied only where it
// is not: a solver on device 1 reads device 0's memory in place; one on
// device 2, which may not, copies it into its own memory and frees the copy.
TEST_F(EmulatedOnDeviceChecks, PeerAccessWhereAllowedCopyOtherwise)
{
    glm::emu::set_peer_access_possible(2, 0, false);
    Problem                     p = make_problem(40, 6, true, 3);
    OnDevice                    od(p, false, 0);
    glm::DualLogisticRegression obj(0.5, 1.0, 1.0);
    const glm::emu::resources_t before = glm::emu::resources();
    {
        DevSolver<glm::DenseDataset, glm::DualLogisticRegression> s(od.ds.get(), &obj, 1.0, 1e-6, 1, 0, 8, false, 1.0,
                                                                    true);
        EXPECT_TRUE(glm::emu::peer_access_enabled(1, 0));
        EXPECT_EQ(glm::emu::calls(op_t::memcpy_peer), 0u);
        EXPECT_EQ(glm::emu::resources().device_allocs, before.device_allocs + 1); // the solver's own
    }
    {
        DevSolver<glm::DenseDataset, glm::DualLogisticRegression> s(od.ds.get(), &obj, 1.0, 1e-6, 2, 0, 8, false, 1.0,
                                                                    true);
        EXPECT_FALSE(glm::emu::peer_access_enabled(2, 0));
        EXPECT_EQ(glm::emu::calls(op_t::memcpy_peer), 2u); // labels and values
        EXPECT_EQ(glm::emu::resources().device_allocs, before.device_allocs + 2); // and the copy
        drive(s, p.d, false, 3);
    }
    EXPECT_EQ(glm::emu::resources().device_allocs, before.device_allocs);
}

// The check's own device calls, and those that reach data on another device
// (peer access, or a copy where the devices do not allow it), fail like every
// other call of the construction: the message after the runtime's text,
// nothing left held.
TEST_F(EmulatedOnDeviceChecks, FailedCheckGivesEverythingBack)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        bool        nan;
        int         owner; // the device of the data (the solver runs on device 0)
        bool        peer;  // whether device 0 may read the owner's memory
        const char* msg;
    };
    const Case cases[] = {
        { op_t::memcpy, 1, false, 0, true, "[DeviceSolver::DeviceSolver] Could not copy labels from device to host" },
        { op_t::memcpy, 2, false, 0, true,
          "[DeviceSolver::DeviceSolver] Could not copy the finiteness check onto device" },
        { op_t::launch, 1, false, 0, true, "[DeviceSolver::DeviceSolver] Could not launch dev_find_nonfinite" },
        { op_t::memcpy, 3, false, 0, true,
          "[DeviceSolver::DeviceSolver] Could not copy the finiteness check from device to host" },
        { op_t::memcpy, 4, true, 0, true,
          "[DeviceSolver::DeviceSolver] Could not copy a feature value from device to host" },
        { op_t::pointer_device, 1, false, 2, true,
          "[DeviceSolver::DeviceSolver] Could not find the device of the data" },
        { op_t::peer_query, 1, false, 2, true,
          "[DeviceSolver::DeviceSolver] Could not ask for peer access to the device of the data" },
        { op_t::peer_enable, 1, false, 2, true,
          "[DeviceSolver::DeviceSolver] Could not enable peer access to the device of the data" },
        { op_t::malloc, 1, false, 2, false,
          "[DeviceSolver::DeviceSolver] Could not allocate device memory for a copy of the data" },
        { op_t::memcpy_peer, 2, false, 2, false,
          "[DeviceSolver::DeviceSolver] Could not copy the data from the device that holds it" },
        { op_t::memcpy, 1, false, 2, false,
          "[DeviceSolver::DeviceSolver] Could not copy labels from device to host" },
    };
    for (const Case& c : cases) {
        glm::emu::configure(4, size_t(1) << 30, 256);
        glm::emu::set_peer_access_possible(0, c.owner, c.peer);
        Problem p = make_problem(12, 5, true, 7);
        if (c.nan)
            p.x[17] = std::numeric_limits<float>::quiet_NaN();
        OnDevice                    od(p, false, c.owner);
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
