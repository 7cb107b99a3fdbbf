// The coordinate-descent solver and its epoch driver on problems small enough
// to solve by hand, plus sizing, lifecycle, error messages and the degenerate
// arithmetic (exp() overflow, zero curvature).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "test_solver_util.h"

using namespace solver_test;

namespace glm {
// Reaches into the solver where a behaviour cannot be set up from outside.
struct HostSolverTestAccess {
    template <class S> static double* model(S& s) { return s.model_; }
    // The stop rule's gap sums at the solver's current shared vector.
    template <class S> static objf::gap_sums_t gap(S& s) { return s.measure_gap(s.shared_cached_); }
    template <class S>
    static void bucket_share(S& s, uint32_t tid, uint32_t n, uint32_t nb, uint32_t& first, uint32_t& count)
    {
        s.trainer_thread_init_bkts(tid, n, nb, first, count);
    }
};
} // namespace glm

namespace {

using glm::DenseDataset;
using glm::SparseDataset;

template <class D, class O> using Host = glm::HostSolver<D, O>;

// One feature, four examples: x = (1, 2, 3, -1), y = (1, 0.5, 2, -1).
Problem one_feature()
{
    Problem p;
    p.n = 4;
    p.d = 1;
    p.x = { 1.0f, 2.0f, 3.0f, -1.0f };
    p.y = { 1.0f, 0.5f, 2.0f, -1.0f };
    return p;
}

// One example with three features, label 3.
Problem one_example()
{
    Problem p;
    p.n = 1;
    p.d = 3;
    p.x = { 1.0f, 2.0f, -2.0f };
    p.y = { 3.0f };
    return p;
}

std::string captured_run(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

// ---------------------------------------------------------------------------
// Problems solvable by hand.

// Primal ridge on one feature: the first Newton step is the exact minimiser
// a = sum(c y x) / (lambda + sum(c x^2)) = 10 / 16.5 (the label 1.0 weighs
// w_pos = 2, the others w_neg = 1); the second epoch changes nothing and stops.
TEST(SolverHandSolved, OneFeaturePrimalRidge)
{
    const Problem p        = one_feature();
    const double  lambda   = 0.5;
    const double  expected = 10.0 / 16.5;
    auto          cost     = [&](double a) {
        double s = 0.0;
        for (uint32_t i = 0; i < p.n; i++) {
            const double c = p.y[i] == 1.0f ? 2.0 : 1.0;
            s += c * 0.5 * (a * p.x[i] - p.y[i]) * (a * p.x[i] - p.y[i]);
        }
        return s + 0.5 * lambda * a * a;
    };
    auto hd = dense(p, true);
    auto hs = sparse(p, true);
    for (int sp = 0; sp < 2; sp++) {
        const Fit f = sp ? fit<SparseDataset, glm::PrimalRidgeRegression>(hs->get(), lambda, 2.0, 1.0, 50, 1, false,
                                                                          1e-6)
                         : fit<DenseDataset, glm::PrimalRidgeRegression>(hd->get(), lambda, 2.0, 1.0, 50, 1, false,
                                                                         1e-6);
        ASSERT_EQ(f.model.size(), 1u);
        EXPECT_NEAR(f.model[0], expected, 1e-15);
        EXPECT_EQ(f.n_iter, 2u);
        ASSERT_EQ(f.hist.size(), 3u);
        for (uint32_t e = 0; e < 3; e++)
            EXPECT_EQ(f.hist[e].epoch, e);
        EXPECT_DOUBLE_EQ(f.hist[0].train_obj, 3.625); // sum c y^2 / 2 at a = 0
        EXPECT_NEAR(f.hist[1].train_obj, cost(expected), 1e-13);
        EXPECT_NEAR(f.hist[2].train_obj, cost(expected), 1e-13);
        EXPECT_LE(f.hist[0].t_elap_sec, f.hist[2].t_elap_sec);
        EXPECT_TRUE(f.nz.empty());
    }
}

// Dual ridge on one example: alpha = y / (1/c + |x|^2 / lambda) in one step;
// the model is alpha x / lambda (bias feature included), and the final dual
// objective is minus the primal one: -alpha^2 (1/c + Q) / 2.
TEST(SolverHandSolved, OneExampleDualRidge)
{
    const Problem p      = one_example();
    const double  lambda = 2.0, c = 0.5; // label 3 is not 1.0: weight w_neg
    auto          hd     = dense(p, false);
    auto          hs     = sparse(p, false);
    for (bool bias : { false, true }) {
        const double Q     = (9.0 + (bias ? 1.0 : 0.0)) / lambda;
        const double alpha = 3.0 / (1.0 / c + Q);
        for (int sp = 0; sp < 2; sp++) {
            const Fit f = sp ? fit<SparseDataset, glm::DualRidgeRegression>(hs->get(), lambda, 4.0, c, 50, 1, bias,
                                                                            1e-6)
                             : fit<DenseDataset, glm::DualRidgeRegression>(hd->get(), lambda, 4.0, c, 50, 1, bias,
                                                                           1e-6);
            ASSERT_EQ(f.model.size(), bias ? 4u : 3u);
            for (uint32_t j = 0; j < 3; j++)
                EXPECT_NEAR(f.model[j], alpha * p.x[j] / lambda, 1e-15);
            if (bias) {
                EXPECT_NEAR(f.model[3], alpha / lambda, 1e-15);
            }
            EXPECT_EQ(f.n_iter, 2u);
            ASSERT_EQ(f.hist.size(), 3u);
            EXPECT_EQ(f.hist[0].train_obj, 0.0);
            const double dual_opt = -0.5 * alpha * alpha * (1.0 / c + Q);
            EXPECT_NEAR(f.hist[2].train_obj, dual_opt, 1e-14);
            const double primal = primal_objective(p, f.model, Loss::Squared, false, lambda, 4.0, c, bias, 1.0);
            EXPECT_NEAR(f.hist[2].train_obj, -primal, 1e-14);
        }
    }
}

// ---------------------------------------------------------------------------
// The epoch driver.

TEST(SolverDriver, VerboseLinesAndTheClosingNote)
{
    const Problem p  = one_feature();
    auto          hd = dense(p, true);
    struct Case {
        uint32_t    epochs;
        const char* closing;
    };
    // Converging in the last permitted epoch still counts as not converged.
    const Case cases[] = {
        { 50, "[Info] Tolerance 1e-06 attained after 2 epochs.\n" },
        { 2, "[Info] Warning: did not converge within tolerance 1e-06\n" },
    };
    for (const Case& c : cases) {
        Fit               f;
        const std::string out = captured_run([&] {
            f = fit<DenseDataset, glm::PrimalRidgeRegression>(hd->get(), 0.5, 2.0, 1.0, c.epochs, 1, false, 1e-6, 1.0,
                                                              0, 1);
        });
        const std::string header = std::string(32, '-') + "\nTraining objective per iteration\n" + std::string(32, '-')
            + "\n";
        EXPECT_EQ(out.rfind(header, 0), 0u) << out;
        EXPECT_NE(out.find("epoch:     0, t_elap_sec:       0.00, train_obj: 3.625000e+00\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("epoch:     2, t_elap_sec: "), std::string::npos) << out;
        EXPECT_EQ(out.find("epoch:     3,"), std::string::npos) << out;
        ASSERT_GE(out.size(), std::strlen(c.closing));
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.closing)), c.closing);
        EXPECT_TRUE(f.hist.empty()); // verbose alone records nothing
        EXPECT_EQ(f.n_iter, 2u);
    }
}

TEST(SolverDriver, HistoryModes)
{
    const Problem p  = one_feature();
    auto          hd = dense(p, true);
    struct Case {
        uint32_t              mode, epochs;
        std::vector<uint32_t> recorded;
    };
    const Case cases[] = {
        { 2, 50, { 0, 1, 2 } }, // converges after 2 epochs
        { 1, 50, { 2 } },
        { 0, 50, {} },
        { 3, 50, {} },
        { 2, 1, { 0, 1 } }, // the limit stops after one epoch
        { 1, 1, { 1 } },
    };
    for (const Case& c : cases) {
        glm::PrimalRidgeRegression  obj(0.5, 2.0, 1.0);
        std::vector<glm::history_t> hist { { 77, 1.0, 2.0 } }; // kept: records are appended
        std::vector<uint32_t>       nz { 5, 6 };               // cleared by the driver
        uint32_t                    n_iter = 0;
        glm::train_model<DenseDataset, glm::PrimalRidgeRegression>(hd->get(), &obj, c.epochs, false, {}, n_iter, nz,
                                                                   hist, c.mode, 1, 0, false, 1e-6, 1.0);
        EXPECT_EQ(n_iter, std::min<uint32_t>(2, c.epochs));
        EXPECT_TRUE(nz.empty());
        ASSERT_EQ(hist.size(), c.recorded.size() + 1) << "mode " << c.mode;
        EXPECT_EQ(hist[0].epoch, 77u);
        for (size_t r = 0; r < c.recorded.size(); r++)
            EXPECT_EQ(hist[r + 1].epoch, c.recorded[r]);
    }
}

TEST(SolverDriver, ZeroEpochsIsRefusedAndZeroThreadsUsesEveryCore)
{
    const Problem p  = make_problem(40, 5, true, 2);
    auto          hd = dense(p, false);
    try {
        fit<DenseDataset, glm::DualL2SupportVectorMachine>(hd->get(), 1.0, 1.0, 1.0, 0, 1, false, 1e-6);
        FAIL() << "0 epochs accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The number of epochs must be at least 1.");
    }
    const Fit one = fit<DenseDataset, glm::DualL2SupportVectorMachine>(hd->get(), 1.0, 1.0, 1.0, 5000, 1, true, 1e-9);
    const Fit all = fit<DenseDataset, glm::DualL2SupportVectorMachine>(hd->get(), 1.0, 1.0, 1.0, 5000, 0, true, 1e-9);
    ASSERT_LT(all.n_iter, 5000u);
    EXPECT_LT(max_abs_diff(one.model, all.model), 1e-6);

    glm::DualL2SupportVectorMachine obj(1.0, 1.0, 1.0);
    Host<DenseDataset, glm::DualL2SupportVectorMachine> s(hd->get(), &obj, 0.0, 1e-6, 0, true, 1.0);
    const uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(s.get_num_threads(), std::min<uint32_t>({ hw, 40u, 64u }));
    EXPECT_EQ(s.get_sigma(), double(s.get_num_threads()));
}

// (Here the device solvers run on the host-execution layer's one device.)
TEST(SolverDriver, GpuRequestGoesToTheDeviceSolvers)
{
    const Problem                   p  = make_problem(10, 3, true, 2);
    auto                            hd = dense(p, false);
    glm::DualL1SupportVectorMachine obj(1.0, 1.0, 1.0);
    std::vector<glm::history_t>     hist;
    std::vector<uint32_t>           nz;
    uint32_t                        n_iter = 0;
    try {
        glm::train_model<DenseDataset, glm::DualL1SupportVectorMachine>(hd->get(), &obj, 10, true, { 3 }, n_iter, nz,
                                                                        hist, 2, 1, 0, false, 1e-6, 1.0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to get device properties.");
    }
}

// ---------------------------------------------------------------------------
// Orientation.

namespace {
template <class O> std::string refusal(bool use_sparse, bool verbose_driver)
{
    const Problem p = make_problem(6, 3, true, 1);
    // The wrong orientation for O.
    auto      hd = dense(p, !O::primal);
    auto      hs = sparse(p, !O::primal);
    O         obj(1.0, 1.0, 1.0);
    std::string msg;
    try {
        if (verbose_driver) {
            std::vector<glm::history_t> hist;
            std::vector<uint32_t>       nz;
            uint32_t                    n_iter = 0;
            if (use_sparse)
                glm::train_model<SparseDataset, O>(hs->get(), &obj, 5, false, {}, n_iter, nz, hist, 2, 4, 1, true,
                                                   1e-3, 1.0);
            else
                glm::train_model<DenseDataset, O>(hd->get(), &obj, 5, false, {}, n_iter, nz, hist, 2, 4, 1, true,
                                                  1e-3, 1.0);
        } else if (use_sparse) {
            Host<SparseDataset, O> s(hs->get(), &obj, 4.0, 1e-3, 4, true, 1.0);
        } else {
            Host<DenseDataset, O> s(hd->get(), &obj, 4.0, 1e-3, 4, true, 1.0);
        }
    } catch (const std::runtime_error& e) {
        msg = e.what();
    }
    return msg;
}
} // namespace

TEST(SolverOrientation, WrongOrientationIsRefusedBeforeAnythingStarts)
{
    const std::string primal = "Primal Objective can only be solved with a transposed dataset.";
    const std::string dual   = "Dual Objective can only be solved with a non-transposed dataset.";
    struct Case {
        const char*                             name;
        std::function<std::string(bool, bool)> run;
        const std::string&                      expected;
    };
    const Case cases[] = {
        { "PrimalRidge", refusal<glm::PrimalRidgeRegression>, primal },
        { "PrimalLasso", refusal<glm::PrimalLassoRegression>, primal },
        { "PrimalLogistic", refusal<glm::PrimalLogisticRegression>, primal },
        { "PrimalSparseLogistic", refusal<glm::PrimalSparseLogisticRegression>, primal },
        { "DualRidge", refusal<glm::DualRidgeRegression>, dual },
        { "DualLogistic", refusal<glm::DualLogisticRegression>, dual },
        { "DualL1SVM", refusal<glm::DualL1SupportVectorMachine>, dual },
        { "DualL2SVM", refusal<glm::DualL2SupportVectorMachine>, dual },
    };
    for (const Case& c : cases) {
        for (bool sp : { false, true }) {
            EXPECT_EQ(c.run(sp, false), c.expected) << c.name;
            std::string       msg;
            const std::string out = captured_run([&] { msg = c.run(sp, true); });
            EXPECT_EQ(msg, c.expected) << c.name;
            EXPECT_EQ(out, "") << c.name << ": a refused dataset prints nothing";
        }
    }
}

// ---------------------------------------------------------------------------
// Non-zero coordinates.

// |value| > 1e-5 strictly, global indices (partition offset added), appended.
TEST(SolverNonZero, StrictThresholdGlobalIndicesAppended)
{
    // Features 10..13 of 14, as partition 1 of 2.
    std::vector<float> labs(3, 1.0f), val(12, 1.0f);
    DenseDataset       part(true, 3, 14, 4, 2, 1, 10, 12, 3, 0, labs.data(), val.data(), false);
    const double       values[] = { 0.0, 2e-5, -1e-5, 1e-5 };

    glm::PrimalLassoRegression             lasso(1.0, 1.0, 1.0);
    Host<DenseDataset, glm::PrimalLassoRegression> sl(&part, &lasso, 1.0, 1e-3, 1, false, 1.0);
    std::memcpy(glm::HostSolverTestAccess::model(sl), values, sizeof(values));
    std::vector<uint32_t> nz { 3 };
    sl.get_nz_coordinates(nz);
    EXPECT_EQ(nz, (std::vector<uint32_t> { 3, 11 }));
    sl.get_nz_coordinates(nz);
    EXPECT_EQ(nz, (std::vector<uint32_t> { 3, 11, 11 }));

    glm::PrimalRidgeRegression             ridge(1.0, 1.0, 1.0);
    Host<DenseDataset, glm::PrimalRidgeRegression> sr(&part, &ridge, 1.0, 1e-3, 1, false, 1.0);
    std::memcpy(glm::HostSolverTestAccess::model(sr), values, sizeof(values));
    nz = { 3 };
    sr.get_nz_coordinates(nz);
    EXPECT_EQ(nz, (std::vector<uint32_t> { 3 }));
}

// After training, the driver's list is exactly the coordinates above 1e-5:
// the kept features of a lasso and the support vectors of a hinge machine.
TEST(SolverNonZero, TrainedListsMatchTheModel)
{
    const Problem p   = make_problem(60, 12, false, 8);
    auto          hd  = dense(p, true);
    const Fit     fl  = fit<DenseDataset, glm::PrimalLassoRegression>(hd->get(), 25.0, 1.0, 1.0, 3000, 2, true, 1e-9);
    std::vector<uint32_t> expected;
    for (uint32_t j = 0; j < p.d; j++)
        if (std::fabs(fl.model[j]) > 1e-5)
            expected.push_back(j);
    EXPECT_EQ(fl.nz, expected);
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), size_t(p.d)); // lambda large enough to drop some

    // Hinge machine: support vectors are the examples with margin <= 1.
    const Problem q  = make_problem(50, 4, true, 9);
    auto          hq = dense(q, false);
    const Fit     fs = fit<DenseDataset, glm::DualL1SupportVectorMachine>(hq->get(), 1.0, 1.0, 1.0, 5000, 1, true,
                                                                          1e-10);
    const auto    m  = margins(q, fs.model, true, 1.0);
    for (uint32_t i : fs.nz)
        EXPECT_LT((q.y[i] > 0 ? 1.0 : -1.0) * m[i], 1.0 + 1e-4) << "example " << i;
    for (uint32_t i = 0; i < q.n; i++) {
        if (std::find(fs.nz.begin(), fs.nz.end(), i) == fs.nz.end()) {
            EXPECT_GT((q.y[i] > 0 ? 1.0 : -1.0) * m[i], 1.0 - 1e-4) << "example " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Cost and model read-out at set shared vectors.

TEST(SolverCost, ValuesAtGivenSharedVectors)
{
    // Primal ridge, one example with label 2.0 (not 1.0: weight w_neg = 1), margin 0.
    {
        std::vector<float> labs { 2.0f }, val { 1.0f };
        DenseDataset       ds(true, 1, 1, 1, 1, 0, 0, 1, 1, 0, labs.data(), val.data(), false);
        glm::PrimalRidgeRegression obj(1.0, 5.0, 1.0);
        Host<DenseDataset, glm::PrimalRidgeRegression> s(&ds, &obj, 1.0, 1e-3, 1, false, 1.0);
        s.init(nullptr);
        EXPECT_DOUBLE_EQ(s.partial_cost(), 2.0);
    }
    // Primal logistic: margins 0 cost n ln 2; a positive example at margin -800 costs inf.
    {
        std::vector<float> labs { 1.0f, -1.0f, 0.5f }, val { 1.0f, 1.0f, 1.0f };
        DenseDataset       ds(true, 3, 1, 1, 1, 0, 0, 3, 2, 1, labs.data(), val.data(), false);
        glm::PrimalLogisticRegression obj(1.0, 1.0, 1.0);
        Host<DenseDataset, glm::PrimalLogisticRegression> s(&ds, &obj, 1.0, 1e-3, 1, false, 1.0);
        s.init(nullptr);
        EXPECT_NEAR(s.partial_cost(), 3.0 * std::log(2.0), 1e-15);
        const double m[] = { -800.0, 0.0, 0.0 };
        s.set_shared(m);
        EXPECT_EQ(s.partial_cost(), std::numeric_limits<double>::infinity());
    }
    // Dual model: v / (P lambda); lambda 2, v = (4, -2) gives (2, -1).
    {
        std::vector<float> labs { 1.0f }, val { 1.0f, 1.0f };
        DenseDataset       ds(false, 1, 2, 1, 1, 0, 0, 2, 1, 0, labs.data(), val.data(), false);
        glm::DualL2SupportVectorMachine obj(2.0, 1.0, 1.0);
        Host<DenseDataset, glm::DualL2SupportVectorMachine> s(&ds, &obj, 1.0, 1e-3, 1, false, 1.0);
        s.init(nullptr);
        const double v[] = { 4.0, -2.0 };
        s.set_shared(v);
        double model[2] = { 0.0, 0.0 };
        s.get_model(model);
        EXPECT_EQ(model[0], 2.0);
        EXPECT_EQ(model[1], -1.0);
    }
}

// The lower bound of the dual logistic stop rule (alphas the box holds
// released) never exceeds the optimum, found by Newton's method, at any epoch
// of a run from its start to its end: on one worker and on three whose
// measurement runs in blocks, dense and sparse, and with a weight so small
// (5e-5) that the box lies outside [0, c]. The gap is taken against P(w) of
// the solver's weights.
TEST(SolverCost, DualLogisticLowerBoundNeverExceedsTheOptimum)
{
    using O = glm::DualLogisticRegression;
    struct Case {
        Problem  p;
        double   lambda, w_pos, w_neg;
        uint32_t threads;
        bool     bias, sparse_data;
    };
    const Problem small = make_problem(300, 5, true, 3, 0.1f);
    const Problem large = make_problem(3000, 60, true, 5, 0.1f); // 60000 values per worker: blocks
    const Case    cases[] = {
        { small, 0.5, 1.5, 0.75, 1, true, false }, { small, 0.5, 1.5, 0.75, 3, false, true },
        { small, 0.5, 1.0, 5e-5, 1, true, false }, { large, 1.0, 1.0, 1.0, 3, true, false },
    };
    for (const Case& c : cases) {
        const auto   best   = logistic_newton(c.p, c.lambda, c.w_pos, c.w_neg, c.bias, 1.0);
        const double p_star
            = primal_objective(c.p, best, Loss::Logistic, false, c.lambda, c.w_pos, c.w_neg, c.bias, 1.0);
        ASSERT_LT(optimality_violation(c.p, best, Loss::Logistic, false, c.lambda, c.w_pos, c.w_neg, c.bias, 1.0),
                  1e-9);
        O    obj(c.lambda, c.w_pos, c.w_neg);
        auto check = [&](auto& s) {
            s.init(nullptr);
            for (int e = 0; e <= 80; e++) {
                const glm::objf::gap_sums_t g = glm::HostSolverTestAccess::gap(s);
                std::vector<double>         w(c.p.d + (c.bias ? 1 : 0), 0.0);
                s.get_model(w.data());
                const double primal
                    = primal_objective(c.p, w, Loss::Logistic, false, c.lambda, c.w_pos, c.w_neg, c.bias, 1.0);
                EXPECT_LE(g.dual, p_star + 1e-12 * p_star) << "epoch " << e << ", " << c.threads << " threads";
                EXPECT_NEAR(g.gap + g.dual, primal, 1e-9 * primal) << "epoch " << e;
                s.get_update(nullptr);
            }
        };
        if (c.sparse_data) {
            auto                   h = sparse(c.p, false);
            Host<SparseDataset, O> s(h->get(), &obj, 0.0, 1e-12, c.threads, c.bias, 1.0);
            check(s);
        } else {
            auto                  h = dense(c.p, false);
            Host<DenseDataset, O> s(h->get(), &obj, 0.0, 1e-12, c.threads, c.bias, 1.0);
            check(s);
        }
    }
}

// Dual logistic starts at alpha = +-0.001 (sign of the label); sequential and
// threaded set-up agree, and so do the shared vector's bias entry.
TEST(SolverInit, DualLogisticStartingPoint)
{
    const Problem p  = make_problem(30, 4, true, 6);
    auto          hd = dense(p, false);
    std::vector<double> expected(p.d + 1, 0.0);
    for (uint32_t i = 0; i < p.n; i++) {
        const double a = p.y[i] > 0 ? 0.001 : -0.001;
        for (uint32_t j = 0; j < p.d; j++)
            expected[j] += a * p.at(i, j);
        expected[p.d] += a * 2.5;
    }
    for (double& v : expected)
        v /= 4.0; // lambda
    for (uint32_t threads : { 1u, 3u }) {
        glm::DualLogisticRegression obj(4.0, 1.0, 1.0);
        Host<DenseDataset, glm::DualLogisticRegression> s(hd->get(), &obj, 1.0, 1e-3, threads, true, 2.5);
        s.init(nullptr);
        std::vector<double> model(p.d + 1, 0.0);
        s.get_model(model.data());
        EXPECT_LT(max_abs_diff(model, expected), 1e-15) << threads << " threads";
        const double* alpha = glm::HostSolverTestAccess::model(s);
        for (uint32_t i = 0; i < p.n; i++)
            EXPECT_EQ(alpha[i], p.y[i] > 0 ? 0.001 : -0.001);
    }
}

// ---------------------------------------------------------------------------
// Degenerate arithmetic: the model never becomes NaN.

// Margins beyond the range of exp(): a misclassified example contributes its
// saturated gradient -c s (curvature 0), a far correctly classified one
// nothing; the margins follow the step exactly.
TEST(SolverDegenerate, LogisticMarginsBeyondExpRange)
{
    // Feature 0 as below, feature 1 without values (so two workers can run).
    std::vector<float> labs { 1.0f, 1.0f, -1.0f, -1.0f, 1.0f };
    std::vector<float> val { 1.0f, 2.0f, -1.0f, 0.5f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    DenseDataset       ds(true, 5, 2, 2, 1, 0, 0, 10, 3, 2, labs.data(), val.data(), false);
    // 300: in range; -800 / +800 on the wrong side: exp() overflows;
    // -800 on the right side: exp() is 0; -400: exp() fine but h underflows to 0.
    const double m[] = { 300.0, -800.0, 800.0, -800.0, -400.0 };
    for (uint32_t threads : { 1u, 2u }) {
        glm::PrimalLogisticRegression obj(1.0, 1.0, 1.0);
        Host<DenseDataset, glm::PrimalLogisticRegression> s(&ds, &obj, 1.0, 1e-6, threads, false, 1.0);
        ASSERT_EQ(s.get_num_threads(), threads);
        double buf[5];
        s.init(buf);
        s.set_shared(m);
        double out[5];
        s.get_update(out);
        // A = sum g x = -1*2 + 1*(-1) + 0 - 1*3 (+ a term of 1e-130) = -6; Q about 0.
        double w[2] = { 0.0, 0.0 };
        s.get_model(w);
        EXPECT_EQ(w[0], 6.0);
        EXPECT_EQ(w[1], 0.0);
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(out[k], m[k] + 6.0 * val[k]) << k;
    }
    // Sparse logistic (soft threshold) at the same point.
    {
        glm::PrimalSparseLogisticRegression obj(0.5, 1.0, 1.0);
        Host<DenseDataset, glm::PrimalSparseLogisticRegression> s(&ds, &obj, 1.0, 1e-6, 1, true, 1.0);
        double buf[5];
        s.init(buf);
        s.set_shared(m);
        double out[5];
        s.get_update(out);
        double w[3] = { 0.0, 0.0, 0.0 };
        s.get_model(w);
        EXPECT_TRUE(std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2]));
        EXPECT_NE(w[0], 0.0);
        for (int k = 0; k < 5; k++)
            EXPECT_TRUE(std::isfinite(out[k])) << k;
    }
}

// Zero curvature: lambda 0 with a feature without values, and example weights
// of 0, in primal and dual form.
TEST(SolverDegenerate, ZeroCurvatureKeepsTheModelFinite)
{
    // Feature 0 is all zeros; examples with a label other than 1.0 weigh 0.
    Problem p;
    p.n = 5;
    p.d = 2;
    p.x = { 0, 1, 0, 2, 0, -1, 0, 3, 0, 0.5f };
    p.y = { 1.0f, 1.0f, 4.0f, 1.0f, -2.0f };
    // Least squares over the weighted examples only: sum(x) / sum(x^2) over labels 1.0.
    const double w1 = (1.0 + 2.0 + 3.0) / (1.0 + 4.0 + 9.0);
    for (int sp = 0; sp < 2; sp++) {
        auto      hd = dense(p, true);
        auto      hs = sparse(p, true);
        const Fit f  = sp ? fit<SparseDataset, glm::PrimalRidgeRegression>(hs->get(), 0.0, 1.0, 0.0, 100, 1, false,
                                                                          1e-12)
                          : fit<DenseDataset, glm::PrimalRidgeRegression>(hd->get(), 0.0, 1.0, 0.0, 100, 1, false,
                                                                         1e-12);
        EXPECT_EQ(f.model[0], 0.0);
        EXPECT_NEAR(f.model[1], w1, 1e-12);
        EXPECT_LT(f.n_iter, 100u);
    }
    {
        // Dual ridge with w_neg 0: only the label-1.0 examples have a say.
        auto      hd    = dense(p, false);
        const Fit f     = fit<DenseDataset, glm::DualRidgeRegression>(hd->get(), 1.0, 1.0, 0.0, 3000, 1, true, 1e-12);
        const auto exact = ridge_closed_form(p, 1.0, 1.0, 0.0, true, 1.0);
        EXPECT_LT(max_abs_diff(f.model, exact), 1e-9);
    }
    {
        // Primal logistic with w_neg 0: negatives have neither gradient nor curvature.
        const Problem q  = make_problem(40, 3, true, 12);
        auto          hq = dense(q, true);
        const Fit     f  = fit<DenseDataset, glm::PrimalLogisticRegression>(hq->get(), 1.0, 1.0, 0.0, 3000, 1, true,
                                                                       1e-10);
        EXPECT_LT(optimality_violation(q, f.model, Loss::Logistic, false, 1.0, 1.0, 0.0, true, 1.0), 1e-6);
    }
    {
        // Hinge machine with an example without values and no bias feature.
        Problem q = make_problem(20, 3, true, 13);
        for (uint32_t j = 0; j < q.d; j++)
            q.x[j] = 0.0f;
        auto      hq = dense(q, false);
        const Fit f  = fit<DenseDataset, glm::DualL1SupportVectorMachine>(hq->get(), 1.0, 1.0, 1.0, 500, 1, false,
                                                                         1e-8);
        for (double v : f.model)
            EXPECT_TRUE(std::isfinite(v));
    }
}

// An epoch that changes nothing has converged, also when the model it leaves
// is all zero (the relative change is then 0 / 0) and whatever tol says.
template <class O> void expect_first_epoch_stops(const Problem& p, double lambda, const char* name)
{
    for (int sp = 0; sp < 2; sp++) {
        for (uint64_t threads : { 1u, 3u }) {
            for (double tol : { 1e-3, 0.0 }) {
                auto      hd = dense(p, true);
                auto      hs = sparse(p, true);
                const Fit f  = sp ? fit<SparseDataset, O>(hs->get(), lambda, 1.0, 1.0, 100000, threads, false, tol)
                                  : fit<DenseDataset, O>(hd->get(), lambda, 1.0, 1.0, 100000, threads, false, tol);
                EXPECT_EQ(f.n_iter, 1u) << name << " sparse " << sp << " threads " << threads << " tol " << tol;
                for (double v : f.model)
                    EXPECT_EQ(v, 0.0) << name;
            }
        }
    }
}

TEST(SolverDegenerate, EpochThatChangesNothingConverges)
{
    Problem zeros;
    zeros.n = 1;
    zeros.d = 6;
    zeros.x.assign(6, 0.0f);
    zeros.y = { 1.0f };
    expect_first_epoch_stops<glm::PrimalRidgeRegression>(zeros, 1.0, "ridge, all-zero data");
    expect_first_epoch_stops<glm::PrimalLassoRegression>(zeros, 1.0, "lasso, all-zero data");
    expect_first_epoch_stops<glm::PrimalLogisticRegression>(zeros, 1.0, "logistic, all-zero data");
    expect_first_epoch_stops<glm::PrimalSparseLogisticRegression>(zeros, 1.0, "sparse logistic, all-zero data");
    // Penalties above every |x_j . y|: every L1 weight stays at 0.
    const Problem reg = make_problem(50, 4, false, 3);
    expect_first_epoch_stops<glm::PrimalLassoRegression>(reg, 1e4, "lasso, large lambda");
    const Problem cls = make_problem(50, 4, true, 3);
    expect_first_epoch_stops<glm::PrimalSparseLogisticRegression>(cls, 1e3, "sparse logistic, large lambda");

    EXPECT_TRUE(glm::relative_change_converged(1e-3, 0.0, 0.0));
    EXPECT_TRUE(glm::relative_change_converged(0.0, 0.0, 5.0));
    EXPECT_TRUE(glm::relative_change_converged(1e-3, 1e-4, 1.0));
    EXPECT_FALSE(glm::relative_change_converged(1e-3, 1e-3, 1.0));
    EXPECT_FALSE(glm::relative_change_converged(0.0, 1e-300, 1.0));
    EXPECT_FALSE(glm::relative_change_converged(1e-3, NAN, 1.0));
}

// ---------------------------------------------------------------------------
// Lifecycle.

TEST(SolverLifecycle, DestroyAtAnyPointReturns)
{
    const Problem p  = make_problem(20, 3, true, 3);
    auto          hd = dense(p, false);
    for (uint32_t threads : { 2u, 4u, 8u }) {
        glm::DualL1SupportVectorMachine obj(1.0, 1.0, 1.0);
        {
            Host<DenseDataset, glm::DualL1SupportVectorMachine> s(hd->get(), &obj, 1.0, 1e-3, threads, true, 1.0);
            EXPECT_EQ(s.get_num_threads(), threads);
        } // never initialised
        {
            Host<DenseDataset, glm::DualL1SupportVectorMachine> s(hd->get(), &obj, 1.0, 1e-3, threads, true, 1.0);
            s.init(nullptr);
        } // initialised, no epoch
        {
            Host<DenseDataset, glm::DualL1SupportVectorMachine> s(hd->get(), &obj, 1.0, 1e-3, threads, true, 1.0);
            s.init(nullptr);
            for (int e = 0; e < 3; e++)
                s.get_update(nullptr);
        }
    }
}

// A model read before init is zero; a second init goes back to the starting
// point (threaded solvers too) and the run reaches the same optimum again.
TEST(SolverLifecycle, ReadBeforeInitAndSecondInit)
{
    const Problem p  = make_problem(40, 6, true, 4);
    auto          hd = dense(p, false);
    for (uint32_t threads : { 1u, 4u }) {
        glm::DualLogisticRegression obj(1.0, 1.0, 1.0);
        Host<DenseDataset, glm::DualLogisticRegression> s(hd->get(), &obj, double(threads), 1e-10, threads, true,
                                                          1.0);
        auto model = [&]() {
            std::vector<double> m(p.d + 1, 0.0);
            s.get_model(m.data());
            return m;
        };
        auto train = [&]() {
            for (int e = 0; e < 3000; e++)
                if (s.get_update(nullptr))
                    return true;
            return false;
        };
        EXPECT_EQ(max_abs(model()), 0.0);
        s.init(nullptr);
        const auto start = model();
        ASSERT_TRUE(train());
        const auto optimum = model();
        s.init(nullptr);
        EXPECT_EQ(max_abs_diff(model(), start), 0.0) << threads << " threads";
        EXPECT_EQ(s.get_epoch(), 0u);
        ASSERT_TRUE(train());
        EXPECT_LT(max_abs_diff(model(), optimum), 1e-6) << threads << " threads";
    }
}

// ---------------------------------------------------------------------------
// The epoch walk: bucket order drawn with k = (r + i) mod (nb - i) from a
// generator seeded with the epoch number, continued from the previous order;
// each worker takes a fixed block of positions against its own copy; the
// output is the start vector / P plus every copy's change / sigma. Checked
// against a plain step-by-step replay of a hinge machine with a bias feature,
// long enough for coordinates to be shrunk and skipped.
TEST(SolverEpoch, VisitOrderAndOutputFollowTheReplay)
{
    const Problem p = make_problem(31, 4, true, 12);
    auto          hd = dense(p, false);
    auto          hs = sparse(p, false);
    const double  lambda = 0.7, wp = 1.3, wn = 0.8, b = 1.5, kMax = std::numeric_limits<double>::max();
    const uint32_t n = p.n, d = p.d, L = d + 1;
    for (uint32_t T : { 1u, 3u }) {
        for (int sp = 0; sp < 2; sp++) {
            const double                    sigma = T;
            glm::DualL1SupportVectorMachine obj(lambda, wp, wn);
            using SvmS = Host<SparseDataset, glm::DualL1SupportVectorMachine>;
            using SvmD = Host<DenseDataset, glm::DualL1SupportVectorMachine>;
            std::unique_ptr<glm::Solver> s;
            if (sp)
                s.reset(new SvmS(hs->get(), &obj, sigma, 0.0, T, true, b));
            else
                s.reset(new SvmD(hd->get(), &obj, sigma, 0.0, T, true, b));
            s->init(nullptr);

            // Replay. Worker t owns positions [first[t], first[t] + cnt[t]).
            std::vector<double>   alpha(n, 0.0), m(L, 0.0), base(L);
            std::vector<uint32_t> perm(n), first(T), cnt(T);
            std::vector<uint8_t>  shrunk(n, 0);
            for (uint32_t i = 0; i < n; i++)
                perm[i] = i;
            uint32_t r = n - (n / T) * T, pos = 0;
            for (uint32_t t = 0; t < T; t++) {
                cnt[t]   = n / T + (r > 0 ? 1 : 0);
                r        = r > 0 ? r - 1 : 0;
                first[t] = pos;
                pos += cnt[t];
            }
            double pg_max_old = kMax, pg_min_old = -kMax;
            for (uint32_t e = 0; e < 25; e++) {
                std::mt19937 gen(e);
                for (uint64_t i = 0; i + 1 < n; i++) {
                    const uint64_t k = (uint64_t(gen()) + i) % (n - i);
                    std::swap(perm[i], perm[k]);
                }
                for (uint32_t k = 0; k < L; k++)
                    base[k] = m[k];
                const double h = 1.0 / lambda;
                std::vector<std::vector<double>> z(T, base);
                double pg_max = -kMax, pg_min = kMax;
                uint32_t updated = 0;
                for (uint32_t t = 0; t < T; t++) {
                    for (uint32_t q = first[t]; q < first[t] + cnt[t]; q++) {
                        const uint32_t j = perm[q];
                        const double   a = alpha[j];
                        if (shrunk[j])
                            continue;
                        double A = b * h * z[t][d], Q = b * b * h;
                        for (uint32_t k = 0; k < d; k++) {
                            A += h * z[t][k] * p.at(j, k);
                            Q += h * double(p.at(j, k)) * p.at(j, k);
                        }
                        const double c = p.y[j] > 0 ? wp : wn, sg = p.y[j] > 0 ? 1.0 : -1.0, ab = sg * a;
                        const double G = sg * A - 1.0;
                        double       PG = ab == 0.0 ? std::min(0.0, G) : G;
                        if (ab == c)
                            PG = std::max(0.0, PG);
                        shrunk[j]       = (ab == 0.0 && G > pg_max_old) || (ab == c && G < pg_min_old);
                        const double nv = a - sg * G / (sigma * Q);
                        const double a2 = sg > 0 ? std::max(0.0, std::min(nv, c)) : std::max(-c, std::min(nv, 0.0));
                        alpha[j]        = a2;
                        for (uint32_t k = 0; k < d; k++)
                            z[t][k] += sigma * (a2 - a) * p.at(j, k);
                        z[t][d] += sigma * (a2 - a) * b;
                        updated++;
                        pg_max = std::max(pg_max, PG);
                        pg_min = std::min(pg_min, PG);
                    }
                }
                for (uint32_t k = 0; k < L; k++)
                    for (uint32_t t = 0; t < T; t++)
                        m[k] += (z[t][k] - base[k]) / sigma;
                pg_max_old = pg_max > 0.0 ? pg_max : kMax;
                pg_min_old = pg_min < 0.0 ? pg_min : -kMax;
                ASSERT_GT(updated, 0u);
                EXPECT_FALSE(s->get_update(nullptr)); // tol 0: never below

                std::vector<double> model(L, 0.0);
                s->get_model(model.data());
                double* got = sp ? glm::HostSolverTestAccess::model(static_cast<SvmS&>(*s))
                                 : glm::HostSolverTestAccess::model(static_cast<SvmD&>(*s));
                for (uint32_t k = 0; k < L; k++)
                    EXPECT_NEAR(model[k], m[k] / lambda, 1e-12) << T << " threads, sparse " << sp << ", epoch " << e;
                for (uint32_t j = 0; j < n; j++)
                    EXPECT_NEAR(got[j], alpha[j], 1e-12) << T << " threads, sparse " << sp << ", epoch " << e;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Sizing.

TEST(SolverSizing, WorkersNeverOutnumberBucketsOr64)
{
    struct Case {
        uint32_t examples, requested, expected;
    };
    const Case cases[] = { { 5, 8, 5 }, { 100, 100, 64 }, { 10, 1, 1 }, { 0, 4, 1 }, { 3, 3, 3 } };
    for (const Case& c : cases) {
        std::vector<float> labs(c.examples, 1.0f), val(c.examples, 1.0f);
        DenseDataset       ds(false, c.examples, 1, c.examples, 1, 0, 0, c.examples, c.examples, 0, labs.data(),
                              val.data(), false);
        glm::DualL2SupportVectorMachine obj(1.0, 1.0, 1.0);
        Host<DenseDataset, glm::DualL2SupportVectorMachine> s(&ds, &obj, 1.0, 1e-3, c.requested, false, 1.0);
        EXPECT_EQ(s.get_num_threads(), c.expected) << c.examples << " examples, " << c.requested << " requested";
        EXPECT_EQ(s.get_bucket_size(), 1u);
        s.init(nullptr);
        EXPECT_TRUE(s.get_update(nullptr) || c.examples > 0);
        // Sigma 0 follows the workers started, not the count asked for; an
        // explicit sigma is kept.
        Host<DenseDataset, glm::DualL2SupportVectorMachine> z(&ds, &obj, 0.0, 1e-3, c.requested, false, 1.0);
        EXPECT_EQ(z.get_sigma(), double(c.expected)) << c.examples << " examples, " << c.requested << " requested";
        EXPECT_EQ(s.get_sigma(), 1.0);
    }
}

TEST(SolverSizing, BucketsAreOneCacheLineFrom500000Coordinates)
{
    for (uint32_t features : { 499999u, 500000u }) {
        // Transposed, no stored values: one point per feature.
        std::vector<float>    labs { 1.0f, -1.0f };
        std::vector<uint64_t> start(uint64_t(features) + 1, 0);
        SparseDataset         ds(true, 2, features, features, 1, 0, 0, 0, 1, 1, labs.data(), start.data(), nullptr,
                                 nullptr);
        glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
        Host<SparseDataset, glm::PrimalRidgeRegression> s(&ds, &obj, 1.0, 1e-3, 1, false, 1.0);
        EXPECT_EQ(s.get_bucket_size(), features < 500000 ? 1u : s.get_cache_line_B() / 8);
        s.init(nullptr);
        s.get_update(nullptr);
    }
}

TEST(SolverSizing, BucketPositionsPerWorker)
{
    struct Case {
        uint32_t                                  features, workers;
        std::vector<std::pair<uint32_t, uint32_t>> shares; // first position, count
    };
    const Case cases[] = {
        { 10, 3, { { 0, 4 }, { 4, 3 }, { 7, 3 } } },
        { 1000001, 4, { { 0, 31251 }, { 31251, 31250 }, { 62501, 31250 }, { 93751, 31250 } } },
    };
    for (const Case& c : cases) {
        std::vector<float>    labs { 1.0f };
        std::vector<uint64_t> start(uint64_t(c.features) + 1, 0);
        SparseDataset ds(true, 1, c.features, c.features, 1, 0, 0, 0, 1, 0, labs.data(), start.data(), nullptr,
                         nullptr);
        glm::PrimalRidgeRegression obj(1.0, 1.0, 1.0);
        Host<SparseDataset, glm::PrimalRidgeRegression> s(&ds, &obj, 1.0, 1e-3, c.workers, false, 1.0);
        if (c.features >= 500000 && s.get_bucket_size() != 8)
            continue; // the case assumes 64-byte cache lines
        const uint32_t nb = (c.features + s.get_bucket_size() - 1) / s.get_bucket_size();
        for (uint32_t t = 0; t < c.workers; t++) {
            uint32_t first = 0, count = 0;
            glm::HostSolverTestAccess::bucket_share(s, t, c.workers, nb, first, count);
            EXPECT_EQ(first, c.shares[t].first) << c.features << " worker " << t;
            EXPECT_EQ(count, c.shares[t].second) << c.features << " worker " << t;
        }
    }
}

TEST(SolverSizing, CacheLineFile)
{
    struct Case {
        const char* content; // null: no file
        uint32_t    expected;
    };
    const Case cases[] = { { nullptr, 64 }, { "", 64 },  { "abc\n", 64 }, { "0\n", 64 },   { "48\n", 64 },
                           { "256\n", 64 }, { "16\n", 64 }, { "32\n", 32 }, { "64\n", 64 }, { "128\n", 128 } };
    char       dir[]   = "/tmp/solver_cache_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/coherency_line_size";
    for (const Case& c : cases) {
        std::remove(path.c_str());
        if (c.content != nullptr)
            std::ofstream(path) << c.content;
        EXPECT_EQ(glm::read_cache_line_size_file(path.c_str()), c.expected) << (c.content ? c.content : "(none)");
    }
    std::remove(path.c_str());
    rmdir(dir);
    const uint32_t line = glm::cpu_l1d_cache_line_size();
    EXPECT_TRUE(line == 32 || line == 64 || line == 128);
}
