/*
 * Tests glm::SGDSolver, a minibatch gradient solver with per-example gradient clipping and
 * optional Gaussian noise, against Replay, a plain rewrite of the same steps over the dense
 * matrix. The typed test runs every objective on dense and sparse data with noise switched off,
 * seeding rand() the same way before each solver epoch and each replay epoch so both shuffle
 * alike. The noise tests check the noise scale and independence on an all-zero problem, and the
 * rest check skipped batches, overflow, divergence and constructor refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SGDSolver.h"

using glm::DenseDataset;
using glm::SparseDataset;

namespace {

// A small problem held densely, with the CSR form of the same values.
struct Problem {
    // n examples by d features, with X row-major and one label in y per row.
    uint32_t              n = 0, d = 0;
    std::vector<float>    X, y;
    std::vector<uint64_t> start;
    std::vector<uint32_t> ind;
    std::vector<float>    val;

    std::unique_ptr<DenseDataset> dense()
    {
        return std::make_unique<DenseDataset>(false, n, d, n, 1, 0, 0, uint64_t(n) * d, 0, 0, y.data(), X.data(),
                                              false);
    }
    // Rebuilds the CSR arrays from X on every call, skipping zeros, and gives the dataset pointers
    // into these members.
    std::unique_ptr<SparseDataset> sparse()
    {
        start.assign(1, 0);
        ind.clear();
        val.clear();
        for (uint32_t i = 0; i < n; i++) {
            for (uint32_t j = 0; j < d; j++)
                if (X[i * d + j] != 0.0f) {
                    ind.push_back(j);
                    val.push_back(X[i * d + j]);
                }
            start.push_back(ind.size());
        }
        return std::make_unique<SparseDataset>(false, n, d, n, 1, 0, 0, uint64_t(ind.size()), 0, 0, y.data(),
                                               start.data(), ind.data(), val.data());
    }
};

enum class Kind { logistic_l2, logistic_l1, ridge, lasso, hinge, sq_hinge };

// Only ridge and lasso get real-valued labels and the exact-equality rule for the positive class
// weight.
bool is_regression(Kind k) { return k == Kind::ridge || k == Kind::lasso; }

// Features in [-2, 2] with about a quarter zeros and one empty row; labels
// +-1 for classification, reals with some exact 1.0 for regression.
Problem make_problem(Kind kind, uint32_t n = 23, uint32_t d = 5)
{
    Problem p;
    p.n = n;
    p.d = d;
    // A fixed seed, so the same arguments always yield the same problem; it also resets the rand()
    // stream.
    std::srand(7);
    auto u = [] { return double(std::rand()) / RAND_MAX; };
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = 0; j < d; j++) {
            const double r = u();
            // Row 3 is forced to all zeros; for other entries a first draw below 0.25 gives zero,
            // and otherwise a second draw gives a value in [-2, 2].
            p.X.push_back(i == 3 || r < 0.25 ? 0.0f : float(4.0 * u() - 2.0));
        }
        if (is_regression(kind))
            p.y.push_back(i % 4 == 0 ? 1.0f : float(3.0 * u() - 1.5));
        else
            p.y.push_back(u() < 0.5 ? -1.0f : 1.0f);
    }
    return p;
}

struct Params {
    // eta, clip, lambda and batch go to both the solver and Replay; lambda, w_pos and w_neg also
    // go to the objective's constructor.
    double   lambda = 0.3, w_pos = 1.5, w_neg = 0.7, eta = 0.2, clip = 0.5;
    uint32_t batch  = 5;
};

// The algorithm written out plainly over the dense matrix.
struct Replay {
    Kind                  kind;
    Params                prm;
    const Problem&        p;
    std::vector<double>   w;
    // Carried across epochs: each shuffle starts from the previous permutation.
    std::vector<uint32_t> perm;

    Replay(Kind k, const Params& q, const Problem& pr)
        : kind(k)
        , prm(q)
        , p(pr)
        , w(pr.d, 0.0)
        , perm(pr.n)
    {
        for (uint32_t i = 0; i < pr.n; i++)
            perm[i] = i;
    }

    double weight(float y) const
    {
        // For regression only a label of exactly 1.0 counts as positive; for classification any
        // label above 0 does.
        const bool pos = is_regression(kind) ? y == 1.0f : y > 0.0f;
        return pos ? prm.w_pos : prm.w_neg;
    }
    double margin(uint32_t v) const
    {
        double m = 0.0;
        for (uint32_t j = 0; j < p.d; j++)
            m += double(p.X[v * p.d + j]) * w[j];
        return m;
    }
    // The derivative of the weighted loss with respect to the margin m, with s the label's sign.
    // For logistic it is c * (-s) * e / (e + 1) with e = exp(-s m), which is -c s / 2 at m = 0.
    // The hinge kinds give zero once s m reaches 1.
    double factor(float y, double m) const
    {
        const double c = weight(y), s = y > 0.0f ? 1.0 : -1.0;
        switch (kind) {
        case Kind::logistic_l2:
        case Kind::logistic_l1: {
            const double z = -s, e = std::exp(z * m);
            return c * z * e / (e + 1.0);
        }
        case Kind::ridge:
        case Kind::lasso:
            return c * (m - y);
        case Kind::hinge:
            return 1.0 - s * m > 0.0 ? -c * s : 0.0;
        case Kind::sq_hinge:
            return 1.0 - s * m > 0.0 ? -2.0 * c * s * (1.0 - s * m) : 0.0;
        }
        return 0.0;
    }
    bool l2() const { return kind != Kind::logistic_l1 && kind != Kind::lasso; }

    void epoch()
    {
        const uint32_t n = p.n, d = p.d, B = prm.batch;
        // The shuffle uses rand() % (i + 1) and consumes n - 1 values of the rand() stream.
        for (uint32_t i = 1; i < n; i++)
            std::swap(perm[i], perm[std::rand() % (i + 1)]);
        std::vector<double> G(d, 0.0), g(d);
        // Only whole batches are used: with n = 23 and B = 5, 20 examples form 4 batches and the
        // last 3 of the permutation are skipped.
        for (uint32_t i = 0; i < B * (n / B); i++) {
            const uint32_t v = perm[i];
            const double   f = factor(p.y[v], margin(v));
            double         ss = 0.0;
            for (uint32_t j = 0; j < d; j++) {
                g[j] = f * p.X[v * d + j];
                ss += g[j] * g[j];
            }
            // Scales the gradient so its norm is at most clip, e.g. a norm of 2 with clip 0.5
            // gives r = 4 and divides g by 4; norms at or below clip are left unchanged.
            const double r = std::sqrt(ss) / prm.clip;
            for (uint32_t j = 0; j < d; j++)
                G[j] += g[j] / std::max(1.0, r);
            if ((i + 1) % B == 0)
                for (uint32_t j = 0; j < d; j++) {
                    // Averages over the batch; the L2 objectives then add lambda * w / n, while
                    // the L1 objectives get no regularization term in this step.
                    G[j] /= B;
                    if (l2())
                        G[j] += prm.lambda * w[j] / n;
                    w[j] -= prm.eta * G[j];
                    G[j] = 0.0;
                }
        }
    }

    // The full objective is the sum of the weighted losses plus 0.5 lambda w^2 per weight for L2
    // or lambda |w| for L1, with no division by n.
    double cost() const
    {
        double loss = 0.0, reg = 0.0;
        for (uint32_t i = 0; i < p.n; i++) {
            const double m = margin(i), c = weight(p.y[i]), s = p.y[i] > 0.0f ? 1.0 : -1.0;
            switch (kind) {
            case Kind::logistic_l2:
            case Kind::logistic_l1:
                loss += c * std::log1p(std::exp(-s * m));
                break;
            case Kind::ridge:
            case Kind::lasso:
                loss += c * 0.5 * (m - p.y[i]) * (m - p.y[i]);
                break;
            case Kind::hinge:
                loss += c * std::max(0.0, 1.0 - s * m);
                break;
            case Kind::sq_hinge:
                loss += c * std::pow(std::max(0.0, 1.0 - s * m), 2);
                break;
            }
        }
        for (double wj : w)
            reg += l2() ? 0.5 * prm.lambda * wj * wj : prm.lambda * std::fabs(wj);
        return loss + reg;
    }
};

template <class D_, class O_, Kind K> struct Case {
    using D                    = D_;
    using O                    = O_;
    static constexpr Kind kind = K;
    // Picks the dataset form at compile time; both forms come from the same Problem, so the sparse
    // one leaves out the zeros of X.
    static std::unique_ptr<D> make(Problem& p)
    {
        if constexpr (std::is_same<D, DenseDataset>::value)
            return p.dense();
        else
            return p.sparse();
    }
};

template <class C> class SGDReplay : public testing::Test {};

using Cases = testing::Types<
    Case<DenseDataset, glm::PrimalLogisticRegression, Kind::logistic_l2>,
    Case<SparseDataset, glm::PrimalLogisticRegression, Kind::logistic_l2>,
    Case<DenseDataset, glm::PrimalSparseLogisticRegression, Kind::logistic_l1>,
    Case<SparseDataset, glm::PrimalSparseLogisticRegression, Kind::logistic_l1>,
    Case<DenseDataset, glm::PrimalRidgeRegression, Kind::ridge>,
    Case<SparseDataset, glm::PrimalRidgeRegression, Kind::ridge>,
    Case<DenseDataset, glm::PrimalLassoRegression, Kind::lasso>,
    Case<SparseDataset, glm::PrimalLassoRegression, Kind::lasso>,
    Case<DenseDataset, glm::DualL1SupportVectorMachine, Kind::hinge>,
    Case<SparseDataset, glm::DualL1SupportVectorMachine, Kind::hinge>,
    Case<DenseDataset, glm::DualL2SupportVectorMachine, Kind::sq_hinge>,
    Case<SparseDataset, glm::DualL2SupportVectorMachine, Kind::sq_hinge>>;
TYPED_TEST_SUITE(SGDReplay, Cases);

// Without noise, every epoch equals the formula replayed independently: shuffle
// by rand(), clipped per-example gradients, whole batches only, the L2 term on
// the L2 objectives; and the cost, the model and the non-zero report follow.
TYPED_TEST(SGDReplay, NoiselessEpochsEqualTheReplay)
{
    using D = typename TypeParam::D;
    using O = typename TypeParam::O;
    const Kind kind = TypeParam::kind;
    Problem    p    = make_problem(kind);
    auto       data = TypeParam::make(p);
    Params     prm;
    O          obj(prm.lambda, prm.w_pos, prm.w_neg);

    // eta, batch, clip and n match the values Replay uses.
    glm::SGDSolver<D, O> solver(data.get(), &obj, 1.0, 1e-3, prm.eta, prm.batch, prm.clip, 3.0, p.n);
    glm::testing::switch_off_noise(solver);
    solver.init(nullptr);
    Replay ref(kind, prm, p);
    // Both models are still zero here, so this checks the cost formula alone.
    EXPECT_NEAR(solver.partial_cost(), ref.cost(), 1e-12);

    for (int e = 0; e < 4; e++) {
        // Reseeding before each side gives the solver and Replay the same rand() sequence for
        // their shuffles.
        std::srand(100 + e);
        EXPECT_FALSE(solver.get_update(nullptr));
        std::srand(100 + e);
        ref.epoch();
    }
    std::vector<double> model(p.d, 0.0);
    solver.get_model(model.data());
    double moved = 0.0;
    for (uint32_t j = 0; j < p.d; j++) {
        EXPECT_NEAR(model[j], ref.w[j], 1e-13 * (1.0 + std::fabs(ref.w[j]))) << j;
        moved += std::fabs(model[j]);
    }
    // Guards against the comparison passing because both models stayed at zero.
    EXPECT_GT(moved, 1e-3);
    EXPECT_NEAR(solver.partial_cost(), ref.cost(), 1e-10 * (1.0 + ref.cost()));

    // Both lists start with 99, so get_nz_coordinates is expected to append after existing entries
    // rather than replace them.
    std::vector<uint32_t> nz { 99 }, expected { 99 };
    solver.get_nz_coordinates(nz);
    // Only objectives with reports_nz and the two SVM kinds list nonzero coordinates; for the
    // others the expected list stays {99}.
    if (O::reports_nz || kind == Kind::hinge || kind == Kind::sq_hinge)
        for (uint32_t j = 0; j < p.d; j++)
            if (std::fabs(ref.w[j]) > 1e-5)
                expected.push_back(j);
    EXPECT_EQ(nz, expected);
}

// Noise-only problem: all features zero, so each step is w -= eta * nu / B.
struct NoiseRun {
    std::vector<double> after1, after2;
};

// Every feature is zero, so each example's gradient is zero, and batch = n gives exactly one batch
// per epoch; any movement of the lasso weights must then come from noise.
NoiseRun noise_run(uint32_t d, double eta, double clip, double mult, uint32_t n, bool noise)
{
    Problem p;
    p.n = n;
    p.d = d;
    p.X.assign(size_t(n) * d, 0.0f);
    p.y.assign(n, 1.0f);
    auto                     data = p.dense();
    glm::PrimalLassoRegression obj(0.1, 1.0, 1.0);
    glm::SGDSolver<DenseDataset, glm::PrimalLassoRegression> s(data.get(), &obj, 1.0, 0.0, eta, n, clip, mult, n);
    if (!noise)
        glm::testing::switch_off_noise(s);
    NoiseRun r;
    r.after1.assign(d, 0.0);
    r.after2.assign(d, 0.0);
    s.init(nullptr);
    // after1 holds the model after one epoch and after2 after two, so after2 - after1 is the
    // second epoch's step alone.
    s.get_update(nullptr);
    s.get_model(r.after1.data());
    s.get_update(nullptr);
    s.get_model(r.after2.data());
    return r;
}

} // namespace

TEST(SGDNoise, NoiseHasTheRequestedScaleAndDiffersBetweenFitsAndEpochs)
{
    const uint32_t d = 4000, n = 8;
    const double   eta = 0.5, clip = 0.3, mult = 2.0;
    const NoiseRun a = noise_run(d, eta, clip, mult, n, true);
    const NoiseRun b = noise_run(d, eta, clip, mult, n, true);

    // One batch of n examples per epoch: w = -eta * nu / n, nu ~ N(0, (clip * mult)^2).
    const double sd = eta * clip * mult / n;
    double       sum = 0.0, sq = 0.0, cross_fit = 0.0, cross_epoch = 0.0;
    size_t       equal_fit = 0, equal_epoch = 0;
    for (uint32_t j = 0; j < d; j++) {
        const double step2 = a.after2[j] - a.after1[j];
        sum += a.after1[j];
        sq += a.after1[j] * a.after1[j];
        cross_fit += a.after1[j] * b.after1[j];
        cross_epoch += a.after1[j] * step2;
        equal_fit += a.after1[j] == b.after1[j];
        equal_epoch += a.after1[j] == step2;
    }
    // The mean of 4000 draws must lie within five standard errors of 0, and the sample deviation
    // within 6% of sd.
    EXPECT_NEAR(sum / d, 0.0, 5.0 * sd / std::sqrt(double(d)));
    EXPECT_NEAR(std::sqrt(sq / d) / sd, 1.0, 0.06);
    // Two fits draw unrelated noise, and so do two epochs of one fit.
    EXPECT_EQ(equal_fit, 0u);
    EXPECT_EQ(equal_epoch, 0u);
    // Correlations, normalized by the sum of squares, must stay under 0.1 both between the two
    // fits and between two epochs of fit a.
    EXPECT_LT(std::fabs(cross_fit / sq), 0.1);
    EXPECT_LT(std::fabs(cross_epoch / sq), 0.1);
}

TEST(SGDNoise, SwitchedOffNoiseLeavesAZeroProblemAtZero)
{
    const NoiseRun r = noise_run(50, 0.5, 0.3, 2.0, 8, false);
    for (double w : r.after2)
        EXPECT_EQ(w, 0.0);
}

TEST(SGDSolver, IncompleteOrMissingBatchesLeaveTheWeights)
{
    Problem p = make_problem(Kind::logistic_l2, 6, 3);
    auto    data = p.dense();
    glm::PrimalLogisticRegression obj(0.1, 1.0, 1.0);
    // Batch 0, and batch sizes above n = 6, form no whole batch, so after three epochs the weights
    // are still exactly zero.
    for (uint32_t batch : { 0u, 7u, 100u }) {
        glm::SGDSolver<DenseDataset, glm::PrimalLogisticRegression> s(data.get(), &obj, 1.0, 0.0, 0.5, batch, 1.0,
                                                                       1.0, p.n);
        s.init(nullptr);
        for (int e = 0; e < 3; e++)
            EXPECT_FALSE(s.get_update(nullptr));
        std::vector<double> w(p.d, 0.0);
        s.get_model(w.data());
        for (double v : w)
            EXPECT_EQ(v, 0.0) << batch;
    }
}

TEST(SGDSolver, OverflowingLogisticMarginGivesFiniteWeights)
{
    // With w < 0 after the first example, the second's margin is about -1e30 * |w|:
    // exp() overflows for its positive label.
    Problem p;
    p.n = 2;
    p.d = 1;
    // With lambda 0 and batch 1, the first example (x = 1, label -1) makes w negative; then x =
    // 1e30 gives a huge negative margin for a positive label.
    p.X = { 1.0f, 1e30f };
    p.y = { -1.0f, 1.0f };
    for (auto make_sparse : { false, true }) {
        glm::PrimalLogisticRegression obj(0.0, 1.0, 1.0);
        std::vector<double>           w(1, 0.0);
        if (make_sparse) {
            auto data = p.sparse();
            glm::SGDSolver<SparseDataset, glm::PrimalLogisticRegression> s(data.get(), &obj, 1.0, 0.0, 1.0, 1, 1.0,
                                                                            1e-3, p.n);
            s.init(nullptr);
            for (int e = 0; e < 6; e++)
                EXPECT_NO_THROW(s.get_update(nullptr));
            s.get_model(w.data());
        } else {
            auto data = p.dense();
            glm::SGDSolver<DenseDataset, glm::PrimalLogisticRegression> s(data.get(), &obj, 1.0, 0.0, 1.0, 1, 1.0,
                                                                           1e-3, p.n);
            s.init(nullptr);
            for (int e = 0; e < 6; e++)
                EXPECT_NO_THROW(s.get_update(nullptr));
            s.get_model(w.data());
            // partial_cost is checked only for the dense run.
            EXPECT_TRUE(std::isfinite(s.partial_cost()));
        }
        EXPECT_TRUE(std::isfinite(w[0]));
    }
    // The saturated factor is the limit of the formula.
    EXPECT_EQ(glm::sgd::logistic_factor(2.0, true, -1e6), -2.0);
    EXPECT_EQ(glm::sgd::logistic_factor(2.0, false, 1e6), 2.0);
    EXPECT_EQ(glm::sgd::logistic_factor(2.0, false, 0.0), 1.0);
}

TEST(SGDSolver, DivergenceIsAnErrorNotAModel)
{
    // eta * lambda / n far above 2: the L2 term alone makes the weights explode.
    Problem p = make_problem(Kind::ridge, 4, 2);
    auto    data = p.dense();
    // Here eta * lambda / n = 1e3 * 1e3 / 4 = 250000.
    glm::PrimalRidgeRegression obj(1e3, 1.0, 1.0);
    glm::SGDSolver<DenseDataset, glm::PrimalRidgeRegression> s(data.get(), &obj, 1.0, 0.0, 1e3, 1, 1.0, 1.0, p.n);
    s.init(nullptr);
    std::string error;
    try {
        // Runs up to 200 epochs; the loop ends at the first throw, whose message must say the
        // weights are no longer finite.
        for (int e = 0; e < 200; e++)
            s.get_update(nullptr);
    } catch (const std::runtime_error& ex) {
        error = ex.what();
    }
    EXPECT_NE(error.find("no longer finite"), std::string::npos) << error;
}

namespace {

// Returns the message of a thrown runtime_error, or an empty string when the call succeeds; other
// exception types pass through.
std::string construction_error(std::function<void()> make)
{
    try {
        make();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SGDSolver, RefusesWhatWouldBreakTheGuarantee)
{
    Problem p = make_problem(Kind::logistic_l2, 6, 3);
    using S   = glm::SGDSolver<DenseDataset, glm::PrimalLogisticRegression>;
    glm::PrimalLogisticRegression obj(0.1, 1.0, 1.0);
    auto ok = p.dense();

    DenseDataset transposed(true, p.n, p.d, p.d, 1, 0, 0, uint64_t(p.n) * p.d, 0, 0, p.y.data(), p.X.data(), false);
    // Built over the same arrays with different partition arguments; the solver refuses it as
    // distributed.
    DenseDataset part(false, p.n, p.d, 3, 2, 0, 0, 3ull * p.d, 0, 0, p.y.data(), p.X.data(), false);
    EXPECT_EQ(construction_error([&] { S(&transposed, &obj, 1, 0, 0.1, 2, 1.0, 1.0, p.n); }),
              "SGDSolver can only be used with a non-transposed dataset.");
    EXPECT_EQ(construction_error([&] { S(&part, &obj, 1, 0, 0.1, 2, 1.0, 1.0, p.n); }),
              "SGDSolver can only be used with a non-distributed dataset.");
    // A clip that is zero, negative, NaN or infinite is refused with a message naming grad_clip.
    for (double clip : { 0.0, -1.0, std::nan(""), HUGE_VAL })
        EXPECT_NE(construction_error([&] { S(ok.get(), &obj, 1, 0, 0.1, 2, clip, 1.0, p.n); }).find("grad_clip"),
                  std::string::npos)
            << clip;
    // The count given for the accounting must equal the dataset's number of examples; 7 against 6
    // is refused, with both numbers in the text.
    EXPECT_EQ(construction_error([&] { S(ok.get(), &obj, 1, 0, 0.1, 2, 1.0, 1.0, p.n + 1); }),
              "SGDSolver: the number of examples given for the privacy accounting (7) differs from the dataset's (6).");
    // A NaN noise multiplier is refused, whatever the message says.
    EXPECT_NE(construction_error([&] { S(ok.get(), &obj, 1, 0, 0.1, 2, 1.0, std::nan(""), p.n); }), "");
    EXPECT_EQ(construction_error([&] { S(ok.get(), &obj, 1, 0, 0.1, 2, 1.0, 1.0, p.n); }), "");

    S s(ok.get(), &obj, 1, 0, 0.1, 2, 1.0, 1.0, p.n);
    // This solver throws on any call to set_shared.
    EXPECT_EQ(construction_error([&] { s.set_shared(nullptr); }), "Should never call this");
}

TEST(SGDSolver, RefusesSparseRowsOutsideTheArrays)
{
    std::vector<float>    y { 1.0f, -1.0f };
    std::vector<uint32_t> ind { 0, 5 };
    std::vector<float>    val { 1.0f, 2.0f };
    glm::PrimalLassoRegression obj(0.1, 1.0, 1.0);
    using S = glm::SGDSolver<SparseDataset, glm::PrimalLassoRegression>;

    std::vector<uint64_t> start { 0, 1, 2 };
    // Index 5 is out of range for 3 features.
    SparseDataset         bad_index(false, 2, 3, 2, 1, 0, 0, 2, 0, 0, y.data(), start.data(), ind.data(), val.data());
    EXPECT_NE(construction_error([&] { S(&bad_index, &obj, 1, 0, 0.1, 1, 1.0, 1.0, 2); }), "");

    ind[1]                          = 2;
    // The last offset, 3, runs past the 2 stored entries; ind[1] is now 2, a valid index, so only
    // the offsets are wrong.
    std::vector<uint64_t> past_end { 0, 1, 3 };
    SparseDataset past(false, 2, 3, 2, 1, 0, 0, 2, 0, 0, y.data(), past_end.data(), ind.data(), val.data());
    EXPECT_NE(construction_error([&] { S(&past, &obj, 1, 0, 0.1, 1, 1.0, 1.0, 2); }), "");

    // Offsets 2 then 1 go backwards.
    std::vector<uint64_t> falling { 0, 2, 1 };
    SparseDataset down(false, 2, 3, 2, 1, 0, 0, 2, 0, 0, y.data(), falling.data(), ind.data(), val.data());
    EXPECT_NE(construction_error([&] { S(&down, &obj, 1, 0, 0.1, 1, 1.0, 1.0, 2); }), "");

    // The same index and value arrays with offsets {0, 1, 2} are accepted.
    SparseDataset good(false, 2, 3, 2, 1, 0, 0, 2, 0, 0, y.data(), start.data(), ind.data(), val.data());
    EXPECT_EQ(construction_error([&] { S(&good, &obj, 1, 0, 0.1, 1, 1.0, 1.0, 2); }), "");
}
