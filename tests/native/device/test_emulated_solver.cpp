// The single- and multi-device solvers on the host-execution layer: what
// they do when a device call fails (messages, nothing left behind, later fits
// work), the rejection of a bad epoch, numeric corner cases, thread counts,
// chunk rotation, data already on the device, and the factory.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "TrainModel.h"
#include "device_test_util.h"

using namespace device_test;
using glm::emu::op_t;

namespace {

class EmulatedDeviceSolver : public EmulatedFixture { };
class EmulatedMultiDevice : public EmulatedFixture { };
class EmulatedFactory : public EmulatedFixture { };

using DenseRidgeDual   = DevSolver<glm::DenseDataset, glm::DualRidgeRegression>;
using DensePrimalRidge = DevSolver<glm::DenseDataset, glm::PrimalRidgeRegression>;
using SparseDualL1     = DevSolver<glm::SparseDataset, glm::DualL1SupportVectorMachine>;

// A model trained on the CPU for reference.
template <class D, class O>
std::vector<double> host_model(D* data, double lambda, bool bias, double w_pos = 1.0, double w_neg = 1.0)
{
    return fit<D, O>(data, lambda, w_pos, w_neg, 20000, 1, bias, 1e-12, 1.0, 0).model;
}

std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// Every failing call of the construction gives its message after the
// runtime's text, leaves nothing held (pinned buffers, device memory,
// registrations, streams), and a later solver on the same data works.
TEST_F(EmulatedDeviceSolver, FailedConstructionGivesEverythingBack)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::properties, 1, "failed to get device properties." },
        { op_t::set_device, 1, "[DeviceSolver::DeviceSolver] Could not set device" },
        { op_t::mem_info, 1, "[DeviceSolver::DeviceSolver] Could not get GPU memory info" },
        { op_t::sort_size, 1, "[DeviceSolver::count_tmp_storage_bytes] Could not count temp storage bytes" },
        { op_t::sum_size, 1, "[DeviceSolver::count_tmp_storage_bytes_reduce] Could not count temp storage bytes" },
        { op_t::host_alloc, 1, "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for model" },
        { op_t::host_alloc, 2, "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for shared vector" },
        { op_t::host_alloc, 3,
          "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for cached shared vector" },
        { op_t::host_alloc, 4, "[DeviceSolver::DeviceSolver] Could not alloacte pinned memory for keygen" },
        { op_t::malloc, 1, "[DeviceSolver::DeviceSolver] Could not allocate device memory" },
        { op_t::host_register, 1, "[DenseDataset::pin_memory] Could not pin host memory" },
        { op_t::host_register, 2, "[DenseDataset::pin_memory] Could not pin host memory" },
        { op_t::memcpy, 1, "[DenseDataset::gpu_init] Could not copy labs onto device" },
        { op_t::memcpy, 2, "[DenseDataset::gpu_init] Could not copy val onto device" },
        { op_t::memcpy, 3, "[DeviceSolver::DeviceSolver] Could not copy perms onto device" },
        { op_t::stream_create, 1, "[DeviceSolver::DeviceSolver] Could not create stream1" },
        { op_t::stream_create, 2, "[DeviceSolver::DeviceSolver] Could not create stream2" },
    };
    const Problem            p = make_problem(30, 6, false, 3);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    for (const Case& c : cases) {
        glm::emu::inject(c.op, c.nth);
        ::testing::internal::CaptureStdout();
        const std::string msg
            = message_of([&] { DenseRidgeDual s(h->get(), &obj, 1.0, 1e-6, 0, 0, 8, true, 1.0, true, 0); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(out, std::string(Emu::error_string(glm::emu::injected)) + "\n") << c.msg;
        EXPECT_EQ(glm::emu::resources(), glm::emu::resources_t()) << c.msg;
        glm::emu::clear_faults();
    }
    DenseRidgeDual s(h->get(), &obj, 1.0, 1e-6, 0, 0, 8, true, 1.0, true, 0);
    EXPECT_EQ(glm::emu::resources().registrations, 2u);
    EXPECT_EQ(drive(s, p.d, true, 2000).converged, true);
}

// The layout checks come before anything is reserved, and print nothing.
TEST_F(EmulatedDeviceSolver, OrientationAndSizeChecks)
{
    const Problem              p  = make_problem(20, 5, false, 3);
    auto                       ht = dense(p, true);
    auto                       hu = dense(p, false);
    glm::DualRidgeRegression   dual(1.0, 1.0, 1.0);
    glm::PrimalRidgeRegression primal(1.0, 1.0, 1.0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] { DenseRidgeDual s(ht->get(), &dual, 1.0, 1e-6, 0, 0, 8, false, 1.0, true); }),
              "[DeviceSolver::DeviceSolver] Dual Objective can only be solved with a non-transposed dataset.");
    EXPECT_EQ(message_of([&] { DensePrimalRidge s(hu->get(), &primal, 1.0, 1e-6, 0, 0, 8, false, 1.0, true); }),
              "[DeviceSolver::DeviceSolver] Primal Objective can only be solved with a transposed dataset.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(glm::emu::calls(op_t::malloc), 0u);
    // Threads per block: 1 up to the device's limit.
    EXPECT_EQ(message_of([&] { DenseRidgeDual s(hu->get(), &dual, 1.0, 1e-6, 0, 0, 0, false, 1.0, true); }),
              "[DeviceSolver::DeviceSolver] The number of threads per block must be between 1 and 1024.");
    glm::emu::set_max_threads_per_block(0, 64);
    EXPECT_EQ(message_of([&] { DenseRidgeDual s(hu->get(), &dual, 1.0, 1e-6, 0, 0, 65, false, 1.0, true); }),
              "[DeviceSolver::DeviceSolver] The number of threads per block must be between 1 and 64.");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] { DenseRidgeDual s(hu->get(), &dual, 1.0, 1e-6, 9, 0, 8, false, 1.0, true); }),
              "failed to get device properties.");
    ::testing::internal::GetCapturedStdout();
}

// A release that fails in the destructor is reported and the others still happen.
TEST_F(EmulatedDeviceSolver, DestructorReportsFailuresAndGoesOn)
{
    const Problem            p = make_problem(20, 5, false, 3);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    auto*                    s = new DenseRidgeDual(h->get(), &obj, 1.0, 1e-6, 0, 0, 8, false, 1.0, true);
    glm::emu::inject(op_t::host_unregister, 1);
    glm::emu::inject(op_t::stream_destroy, 1);
    glm::emu::inject(op_t::free_host, 2);
    glm::emu::inject(op_t::free, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(delete s);
    const std::string out  = ::testing::internal::GetCapturedStdout();
    const std::string text = Emu::error_string(glm::emu::injected);
    EXPECT_EQ(out,
              text + "\n[DenseDataset::pin_memory] Could not unpin host memory\n" + text
                  + "\n[DeviceSolver::~DeviceSolver] Could not destroy stream1\n" + text
                  + "\n[DeviceSolver::~DeviceSolver] Could not free host memory for shared vector\n" + text
                  + "\n[DeviceSolver::~DeviceSolver] Could not free device memory\n");
    const glm::emu::resources_t r = glm::emu::resources();
    EXPECT_EQ(r.streams, 1u);       // stream1 only
    EXPECT_EQ(r.pinned_allocs, 1u); // the shared vector only
    EXPECT_EQ(r.device_allocs, 1u);
    EXPECT_EQ(r.registrations, 1u); // the values; the labels' unpinning failed
    glm::emu::release_all();
}

// A failing call of an epoch, a launch included, stops it with its message.
TEST_F(EmulatedDeviceSolver, EveryEpochCallIsChecked)
{
    struct Case {
        op_t        op;
        uint64_t    nth;
        const char* msg;
    };
    const Case cases[] = {
        { op_t::launch, 1, "[DeviceSolver::get_update] Could not launch dev_transform" },
        { op_t::launch, 2, "[DeviceSolver::get_update] Could not launch dev_epoch_bias_primal" },
        { op_t::launch, 3, "[DeviceSolver::get_update] Could not launch dev_epoch" },
        { op_t::launch, 4, "[DeviceSolver::get_update] Could not launch dev_subtract" },
        { op_t::memcpy_async, 1, "[DeviceSolver::get_update] Could not copy keygen onto device" },
        { op_t::memcpy_async, 2, "[SparseDataset::copy_next_chunk] Could not copy ind onto device" },
        { op_t::memcpy_async, 3, "[SparseDataset::copy_next_chunk] Could not copy val onto device" },
        { op_t::stream_sync, 1, "[DeviceSolver::get_update] Could not synchronize stream1" },
        { op_t::sort, 1, "[DeviceSolver::get_update] Could not generate permutation" },
        { op_t::device_sync, 1, "[DeviceSolver::get_update] Could not synchronize device" },
        { op_t::sum, 2, "[DeviceSolver::get_update] Could not reduce" },
        { op_t::memcpy, 1, "[DeviceSolver::get_update] Could not cache model" },
        { op_t::set_device, 1, "[DeviceSolver::get_update] Could not set device" },
    };
    const Problem              p = make_problem(30, 12, false, 5);
    auto                       h = sparse(p, true);
    glm::PrimalLassoRegression obj(1.0, 1.0, 1.0);
    const size_t mem = chunking_memory<glm::SparseDataset, glm::PrimalLassoRegression>(h->get(), &obj, true);
    for (const Case& c : cases) {
        DevSolver<glm::SparseDataset, glm::PrimalLassoRegression> s(h->get(), &obj, 1.0, 1e-6, 0, mem, 8, true, 1.0,
                                                                    false);
        ASSERT_GE(s.num_chunks(), 2u);
        s.init(nullptr);
        glm::emu::inject(c.op, c.nth);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(message_of([&] { s.get_update(nullptr); }), c.msg);
        ::testing::internal::GetCapturedStdout();
        glm::emu::clear_faults();
    }
    // And in the measurement of a dual objective's duality gap, once every
    // chunk has settled (at once here: with all labels 0 nothing moves).
    Problem z = p;
    std::fill(z.y.begin(), z.y.end(), 0.0f);
    auto                     hz = sparse(z, false);
    glm::DualRidgeRegression dual(1.0, 1.0, 1.0);
    const size_t             zmem = chunking_memory<glm::SparseDataset, glm::DualRidgeRegression>(hz->get(), &dual, true);
    const Case               gap_cases[] = {
        { op_t::launch, 4, "[DeviceSolver::measure_gap] Could not launch dev_gap" },
        { op_t::sum, 5, "[DeviceSolver::measure_gap] Could not reduce" },
        { op_t::memcpy, 6, "[DeviceSolver::measure_gap] Could not copy duality gap from device to host" },
        { op_t::device_sync, 2, "[DeviceSolver::measure_gap] Could not synchronize device" },
    };
    for (const Case& c : gap_cases) {
        DevSolver<glm::SparseDataset, glm::DualRidgeRegression> d(hz->get(), &dual, 1.0, 1e-6, 0, zmem, 8, true, 1.0,
                                                                  false);
        ASSERT_GE(d.num_chunks(), 2u);
        d.init(nullptr);
        for (uint32_t e = 1; e < d.num_chunks(); e++)
            ASSERT_FALSE(d.get_update(nullptr));
        glm::emu::inject(c.op, c.nth);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(message_of([&] { d.get_update(nullptr); }), c.msg);
        ::testing::internal::GetCapturedStdout();
        glm::emu::clear_faults();
    }
    // And at the start of training.
    DevSolver<glm::SparseDataset, glm::PrimalLassoRegression> s(h->get(), &obj, 1.0, 1e-6, 0, mem, 8, true, 1.0, false);
    glm::emu::inject(op_t::launch, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] { s.init(nullptr); }), "[DeviceSolver::init] Could not launch dev_init_bias_primal");
    glm::emu::inject(op_t::device_sync, 1);
    EXPECT_EQ(message_of([&] { s.init(nullptr); }), "[DeviceSolver::init] Could not synchronize device");
    ::testing::internal::GetCapturedStdout();
}

// An epoch whose cost comes out NaN is rejected: the model and the primal
// bias term are what they were before it, and later steps are halved.
TEST_F(EmulatedDeviceSolver, RejectedEpochRestoresModelAndBias)
{
    Problem p                    = make_problem(20, 6, false, 9);
    p.x[7]                       = NAN;
    auto                       h = dense(p, true);
    glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
    DensePrimalRidge           s(h->get(), &obj, 1.0, 1e-6, 0, 0, 8, true, 1.0, false);
    s.init(nullptr);
    for (int e = 1; e <= 3; e++) {
        EXPECT_FALSE(s.get_update(nullptr));
        EXPECT_EQ(s.step_factor(), std::ldexp(1.0, -e));
        std::vector<double> w(p.d + 1, 0.0);
        s.get_model(w.data());
        for (double v : w)
            EXPECT_EQ(v, 0.0);
    }
}

// Logistic terms whose exp() under- or overflows take the limit values: the
// solver still reaches the CPU solver's optimum, with no NaN on the way.
TEST_F(EmulatedDeviceSolver, SaturatedLogisticTermsTakeTheirLimits)
{
    // Two more examples: copies of the first two far out on their own side,
    // whose margins reach thousands (exp() of minus the margin is 0).
    Problem p = make_problem(30, 5, true, 4);
    for (uint32_t k = 0; k < 2; k++) {
        for (uint32_t j = 0; j < p.d; j++)
            p.x.push_back(p.x[uint64_t(k) * p.d + j] * 1e4f);
        p.y.push_back(p.y[k]);
    }
    p.n += 2;
    for (bool primal : { true, false }) {
        std::vector<double> ref, got;
        if (primal) {
            auto                          h = dense(p, true);
            glm::PrimalLogisticRegression obj(0.5, 1.0, 1.0);
            ref = host_model<glm::DenseDataset, glm::PrimalLogisticRegression>(h->get(), 0.5, true);
            DevSolver<glm::DenseDataset, glm::PrimalLogisticRegression> s(h->get(), &obj, 1.0, 1e-9, 0, 0, 8, true, 1.0,
                                                                          false);
            got = drive(s, p.d, true, 20000).model;
        } else {
            auto                        h = dense(p, false);
            glm::DualLogisticRegression obj(0.5, 1.0, 1.0);
            ref = host_model<glm::DenseDataset, glm::DualLogisticRegression>(h->get(), 0.5, true);
            DevSolver<glm::DenseDataset, glm::DualLogisticRegression> s(h->get(), &obj, 1.0, 1e-9, 0, 0, 8, true, 1.0,
                                                                        false);
            got = drive(s, p.d, true, 20000).model;
        }
        for (double v : got)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_LT(max_abs_diff(got, ref), 1e-6 * std::max(1.0, max_abs(ref))) << (primal ? "primal" : "dual");
    }
}

// An epoch that changes nothing has converged: an L1 model that stays all
// zero (0 / 0), also with tol 0, stops after its first epoch as on the CPU.
TEST_F(EmulatedDeviceSolver, EpochThatChangesNothingConverges)
{
    const Problem p = make_problem(30, 5, false, 6);
    for (double tol : { 1e-6, 0.0 }) {
        for (bool sp : { false, true }) {
            glm::PrimalLassoRegression obj(1e5, 1.0, 1.0);
            if (sp) {
                auto                                                     h = sparse(p, true);
                DevSolver<glm::SparseDataset, glm::PrimalLassoRegression> s(h->get(), &obj, 1.0, tol, 0, 0, 8, false,
                                                                           1.0, false);
                s.init(nullptr);
                EXPECT_TRUE(s.get_update(nullptr)) << "tol " << tol;
            } else {
                auto                                                    h = dense(p, true);
                DevSolver<glm::DenseDataset, glm::PrimalLassoRegression> s(h->get(), &obj, 1.0, tol, 0, 0, 8, false,
                                                                          1.0, false);
                s.init(nullptr);
                EXPECT_TRUE(s.get_update(nullptr)) << "tol " << tol;
            }
        }
    }
}

// Coordinates without entries and without curvature: a ridge step with
// lambda 0 keeps the value, a dual ridge example whose weight is 0 stays at 0;
// no 0/0 reaches the model or the cost.
TEST_F(EmulatedDeviceSolver, EmptyPointsWithoutCurvatureStayFinite)
{
    Problem p = make_problem(40, 6, false, 2);
    for (uint32_t i = 0; i < p.n; i++)
        p.x[uint64_t(i) * p.d + 2] = 0.0f; // feature 2 empty
    {
        auto                                                      h = sparse(p, true);
        glm::PrimalRidgeRegression                                obj(0.0, 1.0, 1.0);
        DevSolver<glm::SparseDataset, glm::PrimalRidgeRegression> s(h->get(), &obj, 1.0, 1e-10, 0, 0, 8, false, 1.0,
                                                                    false);
        const DeviceFit                                           f = drive(s, p.d, false, 5000);
        EXPECT_TRUE(f.converged);
        EXPECT_EQ(f.model[2], 0.0);
        EXPECT_TRUE(std::isfinite(f.cost));
        const auto ref = ridge_closed_form(p, 1e-12, 1.0, 1.0, false, 1.0);
        EXPECT_LT(max_abs_diff(f.model, ref), 1e-6);
    }
    {
        Problem q = p;
        for (uint32_t j = 0; j < q.d; j++)
            q.x[j] = 0.0f; // example 0 empty
        auto                                                    h = sparse(q, false);
        glm::DualRidgeRegression                                obj(1.0, 1.0, 0.0);
        DevSolver<glm::SparseDataset, glm::DualRidgeRegression> s(h->get(), &obj, 1.0, 1e-10, 0, 0, 8, true, 1.0,
                                                                  false);
        const DeviceFit                                         f = drive(s, q.d, true, 5000);
        for (double v : f.model)
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_TRUE(std::isfinite(f.cost));
    }
}

// Installing the solver's own host buffer as the shared vector changes nothing.
TEST_F(EmulatedDeviceSolver, SetSharedWithItsOwnBuffer)
{
    const Problem            p = make_problem(20, 5, false, 3);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    DenseRidgeDual           s(h->get(), &obj, 1.0, 1e-6, 0, 0, 8, false, 1.0, false);
    s.init(nullptr);
    s.get_update(nullptr);
    const double before = s.partial_cost();
    s.set_shared(s.shared_cached_host());
    EXPECT_EQ(s.partial_cost(), before);
}

// Any block size reaches the optimum: the reduction adds every partial sum.
TEST_F(EmulatedDeviceSolver, AnyThreadCountReachesTheOptimum)
{
    const Problem            p = make_problem(30, 40, false, 8);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(2.0, 1.0, 1.0);
    const auto               ref = ridge_closed_form(p, 2.0, 1.0, 1.0, true, 1.0);
    for (uint32_t T : { 1u, 5u, 6u, 7u, 12u, 33u, 100u }) {
        DenseRidgeDual  s(h->get(), &obj, 1.0, 1e-10, 0, 0, T, true, 1.0, false);
        const DeviceFit f = drive(s, p.d, true, 5000);
        EXPECT_TRUE(f.converged) << "T = " << T;
        EXPECT_LT(max_abs_diff(f.model, ref), 1e-7) << "T = " << T;
    }
}

// Chunks come in turn, one per epoch; the start of training visits them all
// and ends on chunk 0; each epoch prefetches the next chunk.
TEST_F(EmulatedDeviceSolver, ChunksRotateOnePerEpoch)
{
    const Problem                   p = make_problem(40, 30, true, 6);
    auto                            h = sparse(p, false);
    glm::DualL1SupportVectorMachine obj(1.0, 1.0, 1.0);
    const size_t mem = chunking_memory<glm::SparseDataset, glm::DualL1SupportVectorMachine>(h->get(), &obj, false, 0.5);
    SparseDualL1 s(h->get(), &obj, 1.0, 1e-6, 0, mem, 8, false, 1.0, false);
    const uint32_t k = s.num_chunks();
    ASSERT_GE(k, 3u);
    s.init(nullptr);
    EXPECT_EQ(h->get()->cur_chunk_, 0u);
    EXPECT_EQ(h->get()->next_chunk_, 1u);
    for (uint32_t e = 0; e < 2 * k; e++) {
        EXPECT_EQ(h->get()->cur_chunk_, e % k);
        const uint64_t copies = glm::emu::calls(op_t::memcpy_async);
        s.get_update(nullptr);
        EXPECT_EQ(glm::emu::calls(op_t::memcpy_async) - copies, 3u); // keys, then indices and values
    }
}

// With k chunks no epoch before the k-th can report convergence; a problem
// whose solution is the start (zero labels) reports it at the k-th.
TEST_F(EmulatedDeviceSolver, ConvergenceNeedsEveryChunk)
{
    Problem p = make_problem(40, 30, false, 6);
    std::fill(p.y.begin(), p.y.end(), 0.0f);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    const size_t   mem = chunking_memory<glm::DenseDataset, glm::DualRidgeRegression>(h->get(), &obj, false, 0.5);
    DenseRidgeDual s(h->get(), &obj, 1.0, 1e-6, 0, mem, 8, false, 1.0, false);
    const uint32_t k = s.num_chunks();
    ASSERT_GE(k, 2u);
    s.init(nullptr);
    for (uint32_t e = 1; e < k; e++)
        EXPECT_FALSE(s.get_update(nullptr)) << "epoch " << e;
    EXPECT_TRUE(s.get_update(nullptr));
}

// The whole grid (every block of the 8192-wide grids) gives the same result
// as the active blocks alone; blocks in reverse order reach the same optimum.
TEST_F(EmulatedDeviceSolver, InactiveBlocksAndBlockOrder)
{
    const Problem                 p = make_problem(12, 4, true, 1);
    auto                          h = sparse(p, true);
    glm::PrimalLogisticRegression obj(1.0, 1.0, 1.0);
    auto                          run = [&](bool full, bool reverse) {
        glm::emu::set_full_grid(full);
        glm::emu::set_reverse_blocks(reverse);
        DevSolver<glm::SparseDataset, glm::PrimalLogisticRegression> s(h->get(), &obj, 1.0, 1e-12, 0, 0, 4, true, 1.0,
                                                                                                false);
        return drive(s, p.d, true, full ? 8 : 3000).model;
    };
    const auto a = run(false, false);
    const auto b = run(true, false);
    glm::emu::set_full_grid(false);
    const auto partial = [&] {
        DevSolver<glm::SparseDataset, glm::PrimalLogisticRegression> s(h->get(), &obj, 1.0, 1e-12, 0, 0, 4, true, 1.0,
                                                                       false);
        return drive(s, p.d, true, 8).model;
    }();
    EXPECT_EQ(b, partial);
    const auto c = run(false, true);
    EXPECT_LT(max_abs_diff(a, c), 1e-8);
}

// Dense data that already lives on the device is used in place: nothing is
// pinned, the model starts on the device, and the result is the one of the
// same data on the host.
TEST_F(EmulatedDeviceSolver, DataAlreadyOnTheDevice)
{
    const Problem p  = make_problem(30, 8, true, 12);
    auto          h  = dense(p, false);
    void*         dl = nullptr;
    void*         dv = nullptr;
    ASSERT_EQ(Emu::malloc(&dl, 4 * p.n), glm::emu::success);
    ASSERT_EQ(Emu::malloc(&dv, 4 * uint64_t(p.n) * p.d), glm::emu::success);
    ASSERT_EQ(Emu::memcpy(dl, h->labs.data(), 4 * p.n, glm::dev::copy_kind_t::host_to_device), glm::emu::success);
    ASSERT_EQ(Emu::memcpy(dv, h->val.data(), 4 * uint64_t(p.n) * p.d, glm::dev::copy_kind_t::host_to_device),
              glm::emu::success);
    {
        glm::DenseDataset on_dev(false, p.n, p.d, p.n, 1, 0, 0, uint64_t(p.n) * p.d, 0, 0, static_cast<float*>(dl),
                                 static_cast<float*>(dv), true);
        glm::DualLogisticRegression                               obj(1.0, 1.0, 1.0);
        DevSolver<glm::DenseDataset, glm::DualLogisticRegression> a(&on_dev, &obj, 1.0, 1e-9, 0, 0, 8, true, 1.0, true);
        EXPECT_EQ(glm::emu::resources().registrations, 0u);
        const DeviceFit                                           fa = drive(a, p.d, true, 5000);
        DevSolver<glm::DenseDataset, glm::DualLogisticRegression> b(h->get(), &obj, 1.0, 1e-9, 0, 0, 8, true, 1.0,
                                                                    false);
        const DeviceFit                                           fb = drive(b, p.d, true, 5000);
        EXPECT_EQ(fa.model, fb.model);
        EXPECT_EQ(fa.cost, fb.cost);
        // Such data is never chunked.
        EXPECT_EQ(message_of([&] {
                      DevSolver<glm::DenseDataset, glm::DualLogisticRegression> c(&on_dev, &obj, 1.0, 1e-9, 0, 900, 8,
                                                                                  true, 1.0, true);
                  }),
                  "No valid chunking configuration found.");
    }
    EXPECT_EQ(Emu::free(dl), glm::emu::success);
    EXPECT_EQ(Emu::free(dv), glm::emu::success);
}

// The interface's array forms: a vector handed out by init and get_update and
// installed with set_shared gives the same training as the null forms.
TEST_F(EmulatedMultiDevice, SharedVectorArrayFormsMatchTheNullForms)
{
    const Problem            p = make_problem(40, 12, false, 4);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    for (uint32_t K : { 1u, 2u, 3u }) {
        std::vector<uint32_t> ids;
        for (uint32_t k = 0; k < K && K > 1; k++)
            ids.push_back(k);
        std::vector<double> ma(p.d + 1, 0.0), mb(p.d + 1, 0.0);
        double              ca = 0.0, cb = 0.0;
        {
            auto a = glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-9, ids, 8, true, 1.0);
            a->init(nullptr);
            for (int e = 0; e < 6; e++)
                a->get_update(nullptr);
            a->get_model(ma.data());
            ca = a->partial_cost();
        }
        {
            auto                b = glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-9, ids, 8, true, 1.0);
            std::vector<double> v(p.d + 1);
            b->init(v.data());
            b->set_shared(v.data());
            for (int e = 0; e < 6; e++) {
                b->get_update(v.data());
                b->set_shared(v.data());
            }
            b->get_model(mb.data());
            cb = b->partial_cost();
        }
        EXPECT_EQ(ma, mb) << K << " devices";
        EXPECT_EQ(ca, cb);
    }
}

// A device that fails while the solvers are built: the others are built and
// torn down again, the registration is undone, and the failure is thrown.
TEST_F(EmulatedMultiDevice, FailingDeviceLeavesNothingBehind)
{
    const Problem              p = make_problem(40, 12, false, 4);
    auto                       h = dense(p, true);
    glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] {
                  glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-6, { 0, 7 }, 8, true, 1.0);
              }),
              "failed to get device properties.");
    EXPECT_EQ(glm::emu::resources(), glm::emu::resources_t());
    glm::emu::inject(op_t::host_register, 2);
    EXPECT_EQ(message_of([&] {
                  glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-6, { 0, 1 }, 8, true, 1.0);
              }),
              "[DenseDataset::pin_memory] Could not pin host memory");
    EXPECT_EQ(glm::emu::resources(), glm::emu::resources_t());
    // A device whose epoch fails: the others finish theirs, the failure is thrown.
    auto s = glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-6, { 0, 1 }, 8, true, 1.0);
    s->init(nullptr);
    glm::emu::inject(op_t::sort, 2);
    EXPECT_EQ(message_of([&] { s->get_update(nullptr); }), "[DeviceSolver::get_update] Could not generate permutation");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(glm::emu::calls(op_t::sort), 2u);
}

// Three ids for data that makes two parts: two devices, sigma doubled, a
// warning; the data is pinned once for all of them while the solver lives.
TEST_F(EmulatedMultiDevice, FewerPartsThanDevices)
{
    Problem                    p = make_problem(40, 2, false, 4);
    auto                       h = dense(p, true);
    glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
    ::testing::internal::CaptureStdout();
    auto s = glm::make_device_solver_with<Emu>(h->get(), &obj, 1.0, 1e-6, { 2, 3, 1 }, 8, true, 1.0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Warn] Not enough coordinates to form 3 partitions; Using 2 instead.\n");
    auto& m = dynamic_cast<MultiSolver<glm::DenseDataset, glm::PrimalRidgeRegression>&>(*s);
    ASSERT_EQ(m.num_devices(), 2u);
    EXPECT_EQ(m.device_ids().size(), 3u);
    EXPECT_EQ(m.solvers()[0]->device_id(), 2u);
    EXPECT_EQ(m.solvers()[1]->device_id(), 3u);
    EXPECT_EQ(m.solvers()[0]->sigma(), 2.0);
    EXPECT_EQ(glm::emu::resources().registrations, 2u);
    const DeviceFit f = drive(*s, p.d, true, 5000);
    EXPECT_TRUE(f.converged);
    EXPECT_LT(max_abs_diff(f.model, ridge_closed_form(p, 1.0, 1.0, 1.0, true, 1.0)), 1e-6);
}

// The factory: no id or one id gives a single solver (device 0, or that id),
// more give a multi-device solver over every id, repetitions included; the
// single solver pins the data for its life.
TEST_F(EmulatedFactory, SelectionRule)
{
    const Problem            p = make_problem(30, 6, false, 3);
    auto                     h = dense(p, false);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    {
        auto s = glm::make_device_solver<glm::DenseDataset, glm::DualRidgeRegression>(h->get(), &obj, 1.0, 1e-6, {}, 8,
                                                                                      false, 1.0);
        EXPECT_EQ(dynamic_cast<DenseRidgeDual&>(*s).device_id(), 0u);
        EXPECT_EQ(glm::emu::resources().registrations, 2u);
    }
    EXPECT_EQ(glm::emu::resources().registrations, 0u);
    {
        auto s = glm::make_device_solver<glm::DenseDataset, glm::DualRidgeRegression>(h->get(), &obj, 1.0, 1e-6, { 3 },
                                                                                      8, false, 1.0);
        EXPECT_EQ(dynamic_cast<DenseRidgeDual&>(*s).device_id(), 3u);
    }
    {
        const std::vector<uint32_t> ids = { 0, 0 };
        auto s = glm::make_device_solver<glm::DenseDataset, glm::DualRidgeRegression>(h->get(), &obj, 1.0, 1e-6, ids, 8,
                                                                                      false, 1.0);
        auto& m = dynamic_cast<MultiSolver<glm::DenseDataset, glm::DualRidgeRegression>&>(*s);
        EXPECT_EQ(m.num_devices(), 2u);
        EXPECT_EQ(m.solvers()[1]->device_id(), 0u);
        EXPECT_EQ(ids, (std::vector<uint32_t> { 0, 0 }));
        s->init(nullptr);
        EXPECT_EQ(s->partial_cost(), s->partial_cost());
    }
}

// Training through train_model with use_gpu runs the device solvers (here on
// the host-execution layer) and reaches the CPU optimum, with its history.
TEST_F(EmulatedFactory, TrainModelOnTheDevice)
{
    const Problem p = make_problem(40, 8, true, 21);
    for (bool sp : { false, true }) {
        std::vector<uint32_t>               nz;
        std::vector<glm::history_t>         hist;
        uint32_t                            n_iter = 0;
        glm::PrimalSparseLogisticRegression obj(1.0, 1.0, 1.0);
        std::vector<double>                 got, ref;
        if (sp) {
            auto h = sparse(p, true);
            got    = glm::train_model<glm::SparseDataset, glm::PrimalSparseLogisticRegression>(
                h->get(), &obj, 3000, true, { 0, 1 }, n_iter, nz, hist, 2, 8, 0, true, 1e-9, 1.0);
            ref = host_model<glm::SparseDataset, glm::PrimalSparseLogisticRegression>(h->get(), 1.0, true);
        } else {
            auto h = dense(p, true);
            got    = glm::train_model<glm::DenseDataset, glm::PrimalSparseLogisticRegression>(
                h->get(), &obj, 3000, true, {}, n_iter, nz, hist, 2, 8, 0, true, 1e-9, 1.0);
            ref = host_model<glm::DenseDataset, glm::PrimalSparseLogisticRegression>(h->get(), 1.0, true);
        }
        EXPECT_LT(n_iter, 3000u);
        EXPECT_EQ(hist.size(), n_iter + 1);
        EXPECT_LT(max_abs_diff(got, ref), 1e-5);
        EXPECT_EQ(glm::emu::resources(), glm::emu::resources_t());
    }
}
