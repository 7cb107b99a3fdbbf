// Dense data already in the memory of one device, trained on by solvers on
// other devices: a kernel cannot read another device's memory, so each solver
// reads across with peer access where the two devices allow it and works on a
// copy in its own memory where they do not. Either way the model is the one
// of the same data in host memory, bit for bit, and the refusals of values
// that are not finite name what the fits name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FiniteValues.h"
#include "device_test_util.h"

using namespace device_test;
using glm::emu::op_t;

namespace {

class EmulatedDataPlacement : public EmulatedFixture { };

struct Placement {
    int                   owner = 0;  // the device whose memory holds the data
    std::vector<uint32_t> ids;        // empty: one DeviceSolver on device 0; else the factory's choice
    uint32_t              threads = 8;
    bool                  bias    = false;
};

// The factory's solver of O over ds, a few epochs: the model, or the refusal's text.
template <class O>
std::string fit(glm::DenseDataset* ds, uint32_t num_ft, const Placement& s, std::vector<double>& model)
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

// The outcome on the device-resident data against the one on host data:
// "" when both agree (the model to the bit, or the same refusal).
template <class O> std::string compare(const Problem& p, const Placement& s)
{
    std::vector<double> on_dev, on_host;
    std::string         said_dev, said_host;
    {
        OnDevice od(p, O::primal, s.owner);
        said_dev = fit<O>(od.ds.get(), p.d, s, on_dev);
    }
    {
        auto h    = dense(p, O::primal);
        said_host = fit<O>(h->get(), p.d, s, on_host);
    }
    // The host data is checked by the bindings, not by the solvers: what the
    // fits say of it is worked out here.
    glm::nonfinite_at_t at;
    auto                h = dense(p, false);
    if (glm::find_nonfinite(*h->get(), 1, at))
        said_host = glm::nonfinite_feature_message(at, false);
    if (said_dev != said_host)
        return "said \"" + said_dev + "\", the fits say \"" + said_host + "\"";
    if (said_dev.empty()
        && (on_dev.size() != on_host.size() || std::memcmp(on_dev.data(), on_host.data(), 8 * on_dev.size()) != 0))
        return "the model differs from the one of the data in host memory";
    return "";
}

} // namespace

// Random shapes, objectives, owners, device lists (repetitions and the
// owner itself included) and machines on which some pairs of devices allow
// peer access and others do not; now and then a value that is not finite.
TEST_F(EmulatedDataPlacement, EveryPlacementTrainsTheModelOfHostData)
{
    std::mt19937 gen(65);
    auto         pick  = [&](uint32_t n) { return uint32_t(gen() % n); };
    int          wrong = 0, copied = 0, peered = 0, cases = 0;
    ::testing::internal::CaptureStdout(); // parts that cannot be formed are reported there
    for (; cases < 160; cases++) {
        glm::emu::configure(4, size_t(1) << 30, 256);
        const uint32_t rule = pick(3); // every pair allows peer access, none does, or a random half
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                glm::emu::set_peer_access_possible(a, b, rule == 0 || (rule == 2 && pick(2) == 0));
        const uint32_t objective = pick(4);
        Problem        p         = make_problem(4 + pick(30), 1 + pick(8), objective >= 2, 500 + cases);
        if (pick(5) == 0)
            p.x[pick(uint32_t(p.x.size()))] = std::numeric_limits<float>::infinity();
        Placement s;
        s.owner = int(pick(4));
        for (uint32_t k = pick(4); k > 0; k--)
            s.ids.push_back(pick(4));
        s.threads = std::vector<uint32_t> { 1, 8, 32 }[pick(3)];
        s.bias    = pick(2) == 0;
        const uint64_t copies_before = glm::emu::calls(op_t::memcpy_peer);

        std::string trouble;
        switch (objective) {
        case 0: trouble = compare<glm::PrimalRidgeRegression>(p, s); break;
        case 1: trouble = compare<glm::DualRidgeRegression>(p, s); break;
        case 2: trouble = compare<glm::PrimalLogisticRegression>(p, s); break;
        default: trouble = compare<glm::DualL2SupportVectorMachine>(p, s); break;
        }
        copied += glm::emu::calls(op_t::memcpy_peer) > copies_before;
        for (int d = 0; d < 4; d++)
            peered += glm::emu::peer_access_enabled(d, s.owner);
        if (!trouble.empty()) {
            wrong++;
            ADD_FAILURE() << "case " << cases << " (objective " << objective << ", " << p.n << " x " << p.d
                          << ", data on device " << s.owner << ", " << s.ids.size() << " ids, peer rule " << rule
                          << "): " << trouble;
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong, 0) << "of " << cases << " cases";
    // Both ways across were taken often.
    EXPECT_GT(copied, 20);
    EXPECT_GT(peered, 20);
}

// Peer access is used where it is allowed and the data copied only where it
// is not: a solver on device 1 reads device 0's memory in place; one on
// device 2, which may not, copies it into its own memory and frees the copy.
TEST_F(EmulatedDataPlacement, PeerAccessWhereAllowedCopyOtherwise)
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

// The calls that reach or copy the data fail like every other call of the
// construction: the message after the runtime's text, nothing left held.
TEST_F(EmulatedDataPlacement, FailedReachGivesEverythingBack)
{
    struct Case {
        op_t        op;
        bool        allowed;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::pointer_device, true, "[DeviceSolver::DeviceSolver] Could not find the device of the data" },
        { op_t::peer_query, true,
          "[DeviceSolver::DeviceSolver] Could not ask for peer access to the device of the data" },
        { op_t::peer_enable, true,
          "[DeviceSolver::DeviceSolver] Could not enable peer access to the device of the data" },
        { op_t::malloc, false,
          "[DeviceSolver::DeviceSolver] Could not allocate device memory for a copy of the data" },
        { op_t::memcpy_peer, false,
          "[DeviceSolver::DeviceSolver] Could not copy the data from the device that holds it" },
    };
    for (const Case& c : cases) {
        glm::emu::configure(4, size_t(1) << 30, 256);
        glm::emu::set_peer_access_possible(3, 1, c.allowed);
        Problem                    p = make_problem(12, 5, false, 7);
        OnDevice                   od(p, true, 1);
        glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
        glm::emu::inject(c.op, 1);
        ::testing::internal::CaptureStdout();
        std::string msg;
        try {
            DevSolver<glm::DenseDataset, glm::PrimalRidgeRegression> s(od.ds.get(), &obj, 1.0, 1e-6, 3, 0, 8, false,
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
