// Convergence of the coordinate-descent solver: every objective reaches its
// optimum (checked by optimality conditions and duality gaps computed without
// the solver), primal and dual forms agree, dense and sparse data agree, and
// every thread count reaches the same optimum, bit-for-bit repeatably.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "test_solver_util.h"

using namespace solver_test;

namespace {

constexpr uint32_t kEpochs = 3000;
constexpr double   kTol    = 1e-10;

// One training through train_model, for objective O, on dense or sparse data
// in the orientation O needs.
template <class O>
Fit run(const Problem& p, bool use_sparse, uint64_t threads, double lambda, bool bias, double w_pos = 1.0,
        double w_neg = 1.0, uint32_t history_mode = 1, double tol = kTol)
{
    if (use_sparse) {
        auto h = sparse(p, O::primal);
        return fit<glm::SparseDataset, O>(h->get(), lambda, w_pos, w_neg, kEpochs, threads, bias, tol, 1.0,
                                          history_mode);
    }
    auto h = dense(p, O::primal);
    return fit<glm::DenseDataset, O>(h->get(), lambda, w_pos, w_neg, kEpochs, threads, bias, tol, 1.0, history_mode);
}

struct ObjCase {
    const char*                                                    name;
    std::function<Fit(const Problem&, bool, uint64_t, double, bool)> train;
    bool                                                           dual;
    Loss                                                           loss;
    bool                                                           l1;
    bool                                                           classification;
    double                                                         lambda;
};

template <class O> std::function<Fit(const Problem&, bool, uint64_t, double, bool)> trainer()
{
    return [](const Problem& p, bool sp, uint64_t t, double l, bool b) { return run<O>(p, sp, t, l, b, 1.5, 0.75); };
}

const ObjCase kObjectives[] = {
    { "PrimalRidge", trainer<glm::PrimalRidgeRegression>(), false, Loss::Squared, false, false, 2.0 },
    { "PrimalLasso", trainer<glm::PrimalLassoRegression>(), false, Loss::Squared, true, false, 4.0 },
    { "PrimalLogistic", trainer<glm::PrimalLogisticRegression>(), false, Loss::Logistic, false, true, 1.0 },
    { "PrimalSparseLogistic", trainer<glm::PrimalSparseLogisticRegression>(), false, Loss::Logistic, true, true, 2.0 },
    { "DualRidge", trainer<glm::DualRidgeRegression>(), true, Loss::Squared, false, false, 2.0 },
    { "DualLogistic", trainer<glm::DualLogisticRegression>(), true, Loss::Logistic, false, true, 1.0 },
    { "DualL1SVM", trainer<glm::DualL1SupportVectorMachine>(), true, Loss::Hinge, false, true, 1.0 },
    { "DualL2SVM", trainer<glm::DualL2SupportVectorMachine>(), true, Loss::SquaredHinge, false, true, 1.0 },
};

class AllObjectives : public ::testing::TestWithParam<std::tuple<int, bool>> { };

} // namespace

// Each objective converges (dense and sparse, with a bias) to a point that
// satisfies its optimality conditions; the two dual-only losses are checked by
// the duality gap: the reported dual objective is minus the primal objective.
TEST_P(AllObjectives, ConvergeToTheOptimum)
{
    const ObjCase& c     = kObjectives[std::get<0>(GetParam())];
    const bool     bias  = std::get<1>(GetParam());
    const Problem  p     = make_problem(80, 7, c.classification, 11);
    const Fit      dense_fit  = c.train(p, false, 1, c.lambda, bias);
    const Fit      sparse_fit = c.train(p, true, 1, c.lambda, bias);

    for (const Fit* f : { &dense_fit, &sparse_fit }) {
        ASSERT_LT(f->n_iter, kEpochs) << c.name << " did not converge";
        ASSERT_EQ(f->model.size(), p.d + (bias ? 1u : 0u));
        ASSERT_EQ(f->hist.size(), 1u);
        const double primal
            = primal_objective(p, f->model, c.loss, c.l1, c.lambda, 1.5, 0.75, bias, 1.0);
        if (c.loss == Loss::Squared || c.loss == Loss::Logistic) {
            EXPECT_LT(optimality_violation(p, f->model, c.loss, c.l1, c.lambda, 1.5, 0.75, bias, 1.0), 1e-5)
                << c.name;
        }
        if (c.dual) {
            // Dual logistic keeps every alpha 1e-4 inside its box, which costs a little.
            const double gap_tol = c.loss == Loss::Logistic ? 1e-3 : 1e-6;
            EXPECT_NEAR(f->hist.back().train_obj, -primal, gap_tol * std::fabs(primal)) << c.name;
        } else {
            EXPECT_NEAR(f->hist.back().train_obj, primal, 1e-9 * std::fabs(primal)) << c.name;
        }
    }
    EXPECT_LT(max_abs_diff(dense_fit.model, sparse_fit.model), 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Solver, AllObjectives,
                         ::testing::Combine(::testing::Range(0, int(std::size(kObjectives))), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(kObjectives[std::get<0>(info.param)].name)
                                 + (std::get<1>(info.param) ? "_bias" : "_nobias");
                         });

// Primal and dual ridge reach the closed-form solution of the normal equations.
TEST(SolverConvergence, RidgePrimalAndDualMatchTheClosedForm)
{
    const Problem p = make_problem(60, 6, false, 5);
    for (bool bias : { false, true }) {
        const auto exact  = ridge_closed_form(p, 3.0, 1.5, 0.75, bias, 1.0);
        const Fit  primal = run<glm::PrimalRidgeRegression>(p, false, 1, 3.0, bias, 1.5, 0.75);
        const Fit  dual   = run<glm::DualRidgeRegression>(p, true, 1, 3.0, bias, 1.5, 0.75);
        EXPECT_LT(max_abs_diff(primal.model, exact), 1e-7) << "bias " << bias;
        EXPECT_LT(max_abs_diff(dual.model, exact), 1e-7) << "bias " << bias;
    }
}

// Primal and dual logistic regression reach the same weights, and the final
// dual objective is minus the primal one.
TEST(SolverConvergence, LogisticPrimalAndDualAgree)
{
    const Problem p      = make_problem(90, 5, true, 7);
    const Fit     primal = run<glm::PrimalLogisticRegression>(p, false, 1, 2.0, true);
    const Fit     dual   = run<glm::DualLogisticRegression>(p, false, 1, 2.0, true);
    EXPECT_LT(max_abs_diff(primal.model, dual.model), 2e-4 * (1.0 + max_abs(primal.model)));
    EXPECT_NEAR(dual.hist.back().train_obj, -primal.hist.back().train_obj, 1e-3 * primal.hist.back().train_obj);
}

// 1, 2, 4 and 8 worker threads reach the same optimum; every thread count
// gives the same bits on every run.
TEST(SolverConvergence, ThreadCountsAgreeAndAreRepeatable)
{
    const Problem p_primal = make_problem(120, 40, true, 3);
    const Problem p_dual   = make_problem(160, 10, true, 4);
    struct Run {
        const char*                    name;
        std::function<Fit(uint64_t)> train;
        double                         tol;
    };
    const Run runs[] = {
        { "primal logistic dense",
          [&](uint64_t t) { return run<glm::PrimalLogisticRegression>(p_primal, false, t, 1.0, true, 1.0, 1.0, 2, 1e-9); },
          1e-6 },
        { "primal lasso sparse",
          [&](uint64_t t) { return run<glm::PrimalLassoRegression>(p_primal, true, t, 3.0, true, 1.0, 1.0, 2, 1e-9); },
          1e-6 },
        { "dual squared-hinge svm dense",
          [&](uint64_t t) { return run<glm::DualL2SupportVectorMachine>(p_dual, false, t, 1.0, true, 1.0, 1.0, 2, 1e-9); },
          1e-6 },
        { "dual ridge sparse",
          [&](uint64_t t) { return run<glm::DualRidgeRegression>(p_dual, true, t, 1.0, true, 1.0, 1.0, 2, 1e-9); },
          1e-6 },
    };
    for (const Run& r : runs) {
        const Fit reference = r.train(1);
        for (uint64_t threads : { 1, 2, 4, 8 }) {
            const Fit a = r.train(threads);
            const Fit b = r.train(threads);
            ASSERT_LT(a.n_iter, kEpochs) << r.name << " threads " << threads;
            EXPECT_LT(max_abs_diff(a.model, reference.model), r.tol * (1.0 + max_abs(reference.model)))
                << r.name << " threads " << threads;
            // Repeatable to the bit: model, epochs and every recorded objective.
            ASSERT_EQ(a.model.size(), b.model.size());
            EXPECT_EQ(0, std::memcmp(a.model.data(), b.model.data(), sizeof(double) * a.model.size()))
                << r.name << " threads " << threads;
            EXPECT_EQ(a.n_iter, b.n_iter);
            EXPECT_EQ(a.nz, b.nz);
            ASSERT_EQ(a.hist.size(), b.hist.size());
            for (size_t e = 0; e < a.hist.size(); e++)
                EXPECT_EQ(0, std::memcmp(&a.hist[e].train_obj, &b.hist[e].train_obj, sizeof(double)));
        }
    }
}

// A dual logistic run reports convergence once its objective is certified
// within 10 tol of the optimum. The box keeps every alpha 1e-4 inside [0, c],
// which holds the dual objective D(alpha) (minus train_obj) below the optimum
// where examples are fitted with margins beyond 9.2; here P(w) - D(alpha)
// stays above 10 tol of D(alpha) (a rule on that gap never stops), yet every
// run stops within 200 epochs (about 50 on one worker), within 10 tol of the
// optimum found by Newton's method. With a tiny lambda the box holds the
// weights themselves far from the optimum: such runs go on to their limit.
TEST(SolverConvergence, DualLogisticStopsWhenCertifiedNearTheOptimum)
{
    using O               = glm::DualLogisticRegression;
    const uint32_t epochs = 400;
    const double   tol    = 1e-5;
    const Problem  p      = make_problem(300, 5, true, 3, 0.1f);
    auto           hd     = dense(p, false);
    auto           hs     = sparse(p, false);
    for (bool sp : { false, true }) {
        for (uint64_t threads : { 1u, 3u }) {
            auto train = [&](double lambda, bool bias, double w_pos, double w_neg) {
                return sp ? fit<glm::SparseDataset, O>(hs->get(), lambda, w_pos, w_neg, epochs, threads, bias, tol,
                                                       1.0, 1)
                          : fit<glm::DenseDataset, O>(hd->get(), lambda, w_pos, w_neg, epochs, threads, bias, tol,
                                                      1.0, 1);
            };
            const std::string what = std::string(sp ? "sparse" : "dense") + ", threads " + std::to_string(threads);
            for (double lambda : { 1e-9, 1e-300 })
                EXPECT_EQ(train(lambda, false, 1.0, 1.0).n_iter, epochs) << "lambda " << lambda << ", " << what;
            for (bool bias : { false, true }) {
                const double lambda = 0.5;
                const auto   best   = logistic_newton(p, lambda, 1.5, 0.75, bias, 1.0);
                ASSERT_LT(optimality_violation(p, best, Loss::Logistic, false, lambda, 1.5, 0.75, bias, 1.0), 1e-9);
                const double p_star = primal_objective(p, best, Loss::Logistic, false, lambda, 1.5, 0.75, bias, 1.0);
                const Fit    f      = train(lambda, bias, 1.5, 0.75);
                const double primal = primal_objective(p, f.model, Loss::Logistic, false, lambda, 1.5, 0.75, bias, 1.0);
                const double dual   = -f.hist.back().train_obj;
                EXPECT_LT(f.n_iter, 200u) << what << ", bias " << bias;
                EXPECT_LE(primal, (1.0 + 10.0 * tol) * p_star) << what << ", bias " << bias;
                EXPECT_GT(primal - dual, 10.0 * tol * dual) << what << ", bias " << bias;
            }
        }
    }
}

// Drives two partitions through the partition protocol until both report
// convergence (contributions summed and handed back to both); returns whether
// they converged and the whole model as the element-wise sum of theirs.
static bool run_two_partitions(glm::Solver& s0, glm::Solver& s1, uint32_t shared_len, uint32_t model_len,
                               std::vector<double>& model)
{
    std::vector<double> b0(shared_len), b1(shared_len), sum(shared_len);
    auto                combine = [&]() {
        for (uint32_t k = 0; k < shared_len; k++)
            sum[k] = b0[k] + b1[k];
        s0.set_shared(sum.data());
        s1.set_shared(sum.data());
    };
    s0.init(b0.data());
    s1.init(b1.data());
    combine();
    bool done = false;
    for (int e = 0; e < 5000 && !done; e++) {
        const bool c0 = s0.get_update(b0.data());
        const bool c1 = s1.get_update(b1.data());
        combine();
        done = c0 && c1;
    }
    std::vector<double> m1(model_len, 0.0);
    model.assign(model_len, 0.0);
    s0.get_model(model.data());
    s1.get_model(m1.data());
    for (uint32_t j = 0; j < model_len; j++)
        model[j] += m1[j];
    return done;
}

// Two partitions driven by the partition protocol (contributions summed and
// handed back) converge to the single-solver optimum, and their partial costs
// add up to the whole objective.
TEST(SolverConvergence, PartitionProtocolSumsToTheWholeProblem)
{
    const Problem p = make_problem(50, 6, false, 9);
    const double  lambda = 2.0;
    const auto    exact  = ridge_closed_form(p, lambda, 1.0, 1.0, true, 1.0);

    // Primal: features 0-2 and 3-5 of the transposed data.
    {
        auto                        whole = dense(p, true);
        std::vector<float>&         val   = whole->val;
        glm::DenseDataset           part0(true, p.n, p.d, 3, 2, 0, 0, uint64_t(3) * p.n, 0, 0, whole->labs.data(),
                                          val.data(), false);
        glm::DenseDataset           part1(true, p.n, p.d, 3, 2, 1, 3, uint64_t(3) * p.n, 0, 0, whole->labs.data(),
                                          val.data() + uint64_t(3) * p.n, false);
        glm::PrimalRidgeRegression  obj(lambda, 1.0, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::PrimalRidgeRegression> s0(&part0, &obj, 2.0, kTol, 1, true, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::PrimalRidgeRegression> s1(&part1, &obj, 2.0, kTol, 1, true, 1.0);
        std::vector<double> model;
        ASSERT_TRUE(run_two_partitions(s0, s1, p.n, p.d + 1, model));
        EXPECT_LT(max_abs_diff(model, exact), 1e-6);
        const double whole_cost = primal_objective(p, model, Loss::Squared, false, lambda, 1.0, 1.0, true, 1.0);
        EXPECT_NEAR(s0.partial_cost() + s1.partial_cost(), whole_cost, 1e-9 * whole_cost);
    }

    // Dual: examples 0-24 and 25-49 of the sparse data.
    {
        auto                      whole = sparse(p, false);
        glm::SparseDataset        part0(false, p.n, p.d, 25, 2, 0, 0, 0, 0, 0, whole->labs.data(),
                                        whole->start.data(), whole->ind.data(), whole->val.data());
        glm::SparseDataset        part1(false, p.n, p.d, 25, 2, 1, 25, 0, 0, 0, whole->labs.data() + 25,
                                        whole->start.data() + 25, whole->ind.data(), whole->val.data());
        glm::DualRidgeRegression  obj(lambda, 1.0, 1.0);
        glm::HostSolver<glm::SparseDataset, glm::DualRidgeRegression> s0(&part0, &obj, 2.0, kTol, 1, true, 1.0);
        glm::HostSolver<glm::SparseDataset, glm::DualRidgeRegression> s1(&part1, &obj, 2.0, kTol, 3, true, 1.0);
        const uint32_t      len = p.d + 1;
        std::vector<double> model;
        ASSERT_TRUE(run_two_partitions(s0, s1, len, len, model));
        EXPECT_LT(max_abs_diff(model, exact), 1e-6);
        const double whole_primal = primal_objective(p, model, Loss::Squared, false, lambda, 1.0, 1.0, true, 1.0);
        EXPECT_NEAR(s0.partial_cost() + s1.partial_cost(), -whole_primal, 1e-7 * whole_primal);
    }
}

namespace {

// n x d gaussian values whose columns follow each other with correlation rho
// (rho 0: independent), labels from planted weights and noise.
Problem make_correlated(uint32_t n, uint32_t d, double rho, bool classification, uint32_t seed)
{
    std::mt19937                     gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    Problem                          p;
    p.n = n;
    p.d = d;
    p.x.resize(uint64_t(n) * d);
    p.y.resize(n);
    std::vector<double> w(d);
    for (auto& v : w)
        v = nd(gen);
    for (uint32_t i = 0; i < n; i++) {
        double prev = 0.0, m = 0.0;
        for (uint32_t j = 0; j < d; j++) {
            const double v = j == 0 ? nd(gen) : rho * prev + std::sqrt(1.0 - rho * rho) * nd(gen);
            p.x[uint64_t(i) * d + j] = float(v);
            m += double(float(v)) * w[j];
            prev = v;
        }
        const double t = m + 0.5 * nd(gen);
        p.y[i]         = classification ? (t > 0.0 ? 1.0f : -1.0f) : float(t);
    }
    return p;
}

// The lasso optimum by cyclic coordinate descent with exact steps, run until
// a sweep changes no weight by more than 1e-15 of its size.
std::vector<double> lasso_reference(const Problem& p, double lambda)
{
    std::vector<double> w(p.d, 0.0), r(p.n), sq(p.d, 0.0);
    for (uint32_t i = 0; i < p.n; i++)
        r[i] = p.y[i];
    for (uint32_t j = 0; j < p.d; j++)
        for (uint32_t i = 0; i < p.n; i++)
            sq[j] += double(p.at(i, j)) * p.at(i, j);
    for (int sweep = 0; sweep < 1000000; sweep++) {
        double change = 0.0, size = 0.0;
        for (uint32_t j = 0; j < p.d; j++) {
            double a = 0.0;
            for (uint32_t i = 0; i < p.n; i++)
                a += double(p.at(i, j)) * r[i];
            const double t  = w[j] + a / sq[j];
            const double nw = t > 0.0 ? std::max(0.0, t - lambda / sq[j]) : std::min(0.0, t + lambda / sq[j]);
            for (uint32_t i = 0; i < p.n; i++)
                r[i] -= (nw - w[j]) * p.at(i, j);
            change = std::max(change, std::fabs(nw - w[j]));
            size   = std::max(size, std::fabs(nw));
            w[j]   = nw;
        }
        if (change <= 1e-15 * size)
            break;
    }
    return w;
}

struct StopCase {
    const char* name;
    Loss        loss;
    bool        l1;
    uint32_t    n, d;
    double      rho;
    uint64_t    threads;
    double      lambda, tol;
    uint32_t    past; // epochs the run may go on past the first within 10 tol
};

template <class O> Fit run_stop_case(const StopCase& c, const Problem& p, double tol, uint32_t epochs,
                                     uint32_t history_mode)
{
    auto h = dense(p, true);
    return fit<glm::DenseDataset, O>(h->get(), c.lambda, 1.0, 1.0, epochs, c.threads, false, tol, 1.0, history_mode);
}

} // namespace

// A primal run with lambda above 0 claims convergence only with P(w) within
// 10 tol of a lower bound on the optimum. The bound at the loss derivatives
// alone overstates the distance by up to the ratio of the Hessian's largest
// eigenvalue to lambda (thousands with many examples) and, for l1, is first
// order in it, so threaded runs like these went on for many epochs, or to the
// limit, at the optimum. The bound at a Newton point shows it within a few
// epochs of the first one within 10 tol (found from a run without a stop),
// and the claim holds against an optimum found without the solver.
TEST(SolverConvergence, PrimalRunsStopOnceWithinTheirBound)
{
    // Epochs run past the first within 10 tol, before and after the Newton
    // point: 23 and 9, 245 and 2, 216 and 69, 181 and 55, the limit (2917)
    // and 121, 117 and 40.
    const StopCase cases[] = {
        { "ridge, 100000 examples, 4 threads", Loss::Squared, false, 100000, 20, 0.0, 4, 1.0, 1e-4, 12 },
        { "ridge, correlated columns, 4 threads", Loss::Squared, false, 20000, 20, 0.9, 4, 1.0, 1e-3, 20 },
        { "logistic, 4 threads", Loss::Logistic, false, 20000, 20, 0.0, 4, 1.0, 1e-2, 100 },
        { "logistic, correlated columns, 2 threads", Loss::Logistic, false, 20000, 20, 0.9, 2, 0.1, 1e-3, 100 },
        { "lasso, correlated columns, 2 threads", Loss::Squared, true, 2000, 6, 0.99, 2, 1e-3, 1e-3, 200 },
        { "lasso, correlated columns, 1 thread", Loss::Squared, true, 2000, 10, 0.9, 1, 1e-2, 1e-4, 70 },
    };
    for (const StopCase& c : cases) {
        const Problem p = make_correlated(c.n, c.d, c.rho, c.loss == Loss::Logistic, 17);
        std::vector<double> best;
        if (c.l1)
            best = lasso_reference(p, c.lambda);
        else if (c.loss == Loss::Logistic)
            best = logistic_newton(p, c.lambda, 1.0, 1.0, false, 1.0);
        else
            best = ridge_closed_form(p, c.lambda, 1.0, 1.0, false, 1.0);
        ASSERT_LT(optimality_violation(p, best, c.loss, c.l1, c.lambda, 1.0, 1.0, false, 1.0), 1e-10 * c.n) << c.name;
        const double p_star = primal_objective(p, best, c.loss, c.l1, c.lambda, 1.0, 1.0, false, 1.0);
        auto train = [&](double tol, uint32_t epochs, uint32_t history_mode) {
            if (c.l1)
                return run_stop_case<glm::PrimalLassoRegression>(c, p, tol, epochs, history_mode);
            if (c.loss == Loss::Logistic)
                return run_stop_case<glm::PrimalLogisticRegression>(c, p, tol, epochs, history_mode);
            return run_stop_case<glm::PrimalRidgeRegression>(c, p, tol, epochs, history_mode);
        };
        const Fit f = train(c.tol, kEpochs, 0);
        ASSERT_LT(f.n_iter, kEpochs) << c.name;
        const double obj = primal_objective(p, f.model, c.loss, c.l1, c.lambda, 1.0, 1.0, false, 1.0);
        EXPECT_LE(obj, (1.0 + 10.0 * c.tol) * p_star) << c.name;
        // The same iterates without a stop: the first epoch within 10 tol.
        const Fit all   = train(0.0, f.n_iter, 2);
        uint32_t  first = f.n_iter;
        for (const glm::history_t& r : all.hist)
            if (r.train_obj <= (1.0 + 10.0 * c.tol) * p_star) {
                first = r.epoch;
                break;
            }
        EXPECT_LE(f.n_iter, first + c.past) << c.name << ": within 10 tol from epoch " << first;
    }
}
