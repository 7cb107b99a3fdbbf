// Boosting engine: objectives, closed-form ridge, kernel-ridge ensemble,
// booster bytes, builder set-up, the boosting loop and the predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "BoosterBuilderInt.h"
#include "BoosterModelInt.h"
#include "BoosterObjectives.h"
#include "DecisionTreeBuilderInt.h"
#include "KernelRidgeEnsembleModel.h"
#include "RBFSampler.h"
#include "RidgeClosed.h"
#include "TreeEnsembleModel.h"
#include "test_util.h"

namespace obj = tree::booster_objective;

namespace {

// A dataset over owned rows (row-major, num_ft per row).
struct Data {
    // The DenseDataset in d is built over x.data() and y.data(), so both vectors must stay alive
    // and unresized for as long as d is used.
    std::vector<float>                 x, y;
    std::shared_ptr<glm::DenseDataset> d;
    Data(uint32_t num_ex, uint32_t num_ft, std::vector<float> x_, std::vector<float> y_)
        : x(std::move(x_))
        , y(std::move(y_))
    {
        // The value count is num_ex * num_ft, taken in 64 bits so that large sets such as 2^18
        // rows of 4 features cannot overflow a 32-bit product.
        d = std::make_shared<glm::DenseDataset>(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0,
                                                0, y.data(), x.data(), false);
    }
};

// y = x0 + 0.5 x1^2 (regression), or class by thresholds on it.
Data make_data(uint32_t n, uint32_t f, uint32_t seed, int kind)
{
    // A fixed seed makes each (n, f, seed, kind) give the same rows, so tests can compare exact
    // outputs between runs and thread counts.
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    x(uint64_t(n) * f), y(n);
    for (auto& v : x)
        v = u(rng);
    for (uint32_t i = 0; i < n; i++) {
        // The target reads features 0 and 1 of each row, so callers need f of at least 2. Noise of
        // up to 0.2 either way keeps the labels from being an exact function of x.
        const float z = x[uint64_t(i) * f] + 0.5f * x[uint64_t(i) * f + 1] * x[uint64_t(i) * f + 1] + 0.2f * u(rng);
        // kind 0 keeps z as a regression label. kind 1 gives class 1 when z > 0.2. Any other kind
        // gives three classes: z < -0.2 is 0, z < 0.4 is 1, the rest is 2. For example z = 0.3
        // falls in class 1.
        if (kind == 0)
            y[i] = z;
        else if (kind == 1)
            y[i] = z > 0.2f ? 1.0f : 0.0f;
        else
            y[i] = z < -0.2f ? 0.0f : (z < 0.4f ? 1.0f : 2.0f);
    }
    return Data(n, f, std::move(x), std::move(y));
}

// Serialises a model through a Getter that writes into b, so two models can be compared byte for
// byte.
std::vector<uint8_t> bytes_of(tree::Model& m)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    m.get(g);
    return b;
}

// Reads b into a fresh BoosterModel, declaring all of b.size() as its length. The result is ""
// when the bytes are accepted, otherwise the message of the exception thrown.
std::string put_error(const std::vector<uint8_t>& b)
{
    return error_of([&] {
        tree::BoosterModel  m;
        tree::Model::Setter s(b);
        m.put(s, b.size());
    });
}

// The validation set is optional. Importances are copied out only after build(), which is when the
// builder fills them.
std::shared_ptr<tree::BoosterModel> train(Data& d, dravik::BoosterParams p, Data* val = nullptr,
                                          std::vector<double>* importances = nullptr)
{
    tree::BoosterBuilder b(d.d.get(), val ? val->d.get() : nullptr, p);
    b.init();
    b.build(nullptr, nullptr, nullptr);
    if (importances)
        *importances = b.feature_importances_;
    return b.get_model();
}

// Returns class labels or values by default. With proba it returns probabilities, using two
// threads.
std::vector<double> predict(const std::shared_ptr<tree::BoosterModel>& m, Data& d, bool proba = false)
{
    tree::BoosterPredictor p(m);
    // A probability output with several regressors holds one block of num_ex values per regressor,
    // class-major: class c of row i sits at c * num_ex + i, as the softmax test reads it.
    const uint64_t         n = uint64_t(d.d->num_ex) * (proba && m->num_regressors() > 1 ? m->num_regressors() : 1);
    std::vector<double>    out(n);
    if (proba)
        p.predict_proba(d.d.get(), out.data(), 2);
    else
        p.predict(d.d.get(), out.data(), 2);
    return out;
}

// Returns the raw margin of class c, before any link. An empty feature vector is passed here; the
// softmax test passes the kernel-ridge random features in that place instead.
std::vector<double> margin(const std::shared_ptr<tree::BoosterModel>& m, Data& d, uint32_t c = 0)
{
    tree::BoosterPredictor p(m);
    std::vector<double>    out(d.d->num_ex);
    std::vector<float>     none;
    p.predict_margin<double>(d.d.get(), none, out.data(), c, 2);
    return out;
}

} // namespace

// ---- objectives -----------------------------------------------------------------

TEST(BoosterObjective, WorkedValues)
{
    // At the label itself the mse step is 0, with the weight an unweighted row would carry.
    const obj::step_t m = obj::mse(1.5, 1.5);
    EXPECT_EQ(m.target, 0.0);
    EXPECT_EQ(m.weight, 1.0f); // a row of weight 1 weighs what an unweighted row weighs

    // At margin 0, p = 0.5. The expected weight 0.25 is p(1 - p), and the target 2 is the Newton
    // step 0.5 / 0.25.
    const obj::step_t l = obj::logloss(0.0, 1.0);
    EXPECT_DOUBLE_EQ(l.target, 2.0);
    EXPECT_EQ(l.weight, 0.25f);

    const obj::step_t ce = obj::cross_entropy(0.0, 1.0);
    EXPECT_DOUBLE_EQ(ce.target, 2.0);
    EXPECT_EQ(ce.weight, 0.25f);

    // The third argument enters the curvature as exp(margin + 0.7). Label 1 at margin 0 has zero
    // gradient, so the target is 0. Label 3 has gradient 1 - 3 = -2, which gives a target of 2 /
    // exp(0.7).
    const obj::step_t p1 = obj::poisson(0.0, 1.0, 0.7);
    EXPECT_EQ(p1.target, 0.0);
    EXPECT_EQ(p1.weight, static_cast<float>(std::exp(0.7)));
    EXPECT_DOUBLE_EQ(obj::poisson(0.0, 3.0, 0.7).target, 2.0 / std::exp(0.7));

    // At the label the step is 0. The weight, 0.3 * 0.3 here, is raised to min_h (the fourth
    // argument) when min_h is larger, as with 0.5 on the next line.
    const obj::step_t q = obj::quantile(2.0, 2.0, 0.3, 0.0, 0.1);
    EXPECT_EQ(q.target, 0.0);
    EXPECT_EQ(q.weight, static_cast<float>(0.3 * 0.3));
    EXPECT_EQ(obj::quantile(2.0, 2.0, 0.3, 0.5, 0.1).weight, 0.5f);

    // Quantile, alpha 0.5, d = 1: the Newton step sinh(1) / 1 = 1.18 passes the
    // label at learning rate 1 (the reweighted step: t = d, w = G / d), not at 0.5.
    const double G1 = 0.5 * std::tanh(0.5), h1 = 0.25 / (std::cosh(0.5) * std::cosh(0.5));
    // Both learning rates keep target times weight equal to G1: G1 / h1 times h1 at rate 0.5, and
    // 1 times G1 at rate 1. What changes is only where the step lands.
    EXPECT_NEAR(obj::quantile(0.0, 1.0, 0.5, 0.0, 0.5).target, G1 / h1, 1e-12);
    EXPECT_EQ(obj::quantile(0.0, 1.0, 0.5, 0.0, 0.5).weight, static_cast<float>(h1));
    EXPECT_NEAR(obj::quantile(0.0, 1.0, 0.5, 0.0, 1.0).target, 1.0, 1e-15);
    EXPECT_EQ(obj::quantile(0.0, 1.0, 0.5, 0.0, 1.0).weight, static_cast<float>(G1));
    EXPECT_EQ(obj::quantile(0.0, 1.0, 0.5, 0.3, 1.0).weight, 0.3f); // min_h still bounds the weight

    // Three equal margins: p = 1/3 each.
    const double m3[3] = { 0.4, 0.4, 0.4 };
    // e is scratch space that softmax fills alongside the steps.
    double       e[3];
    obj::step_t  s[3];
    // With label 1 and p = 1/3 for each class, the weight 4/9 is 2p(1 - p). The label's class gets
    // (1 - p) / (4/9) = 1.5, and each other class gets -p / (4/9) = -0.75.
    obj::softmax(m3, 3, 1.0, e, s);
    EXPECT_NEAR(s[1].target, 1.5, 1e-12);
    EXPECT_NEAR(s[0].target, -0.75, 1e-12);
    EXPECT_NEAR(s[2].target, -0.75, 1e-12);
    for (const auto& v : s)
        EXPECT_FLOAT_EQ(v.weight, 4.0f / 9.0f);

    EXPECT_EQ(obj::mse_loss(3.0, 3.0), 0.0);
    // At margin 0 the loss is log 2 for labels 1, -1 and 0 alike, so 0 and -1 both count as the
    // negative class.
    EXPECT_DOUBLE_EQ(obj::logloss_loss(0.0, 1.0), std::log(2.0));
    EXPECT_DOUBLE_EQ(obj::logloss_loss(0.0, -1.0), std::log(2.0));
    EXPECT_DOUBLE_EQ(obj::logloss_loss(0.0, 0.0), std::log(2.0));
    // softmax_loss of equal margins is log 3 whatever the label. poisson_loss at margin log 4 with
    // label 4 is exp(f) + lgamma(y + 1) - f y = 4 + lgamma(5) - 4 log 4.
    EXPECT_NEAR(obj::softmax_loss(m3, 3, 2), std::log(3.0), 1e-12);
    EXPECT_NEAR(obj::poisson_loss(std::log(4.0), 4.0), 4.0 + std::lgamma(5.0) - std::log(4.0) * 4.0, 1e-12);
}

TEST(BoosterObjective, LimitValuesAreFinite)
{
    // A huge y * f: p -> 0, the curvature is floored.
    const obj::step_t small = obj::logloss(800.0, 1.0);
    // Margin 800 with label 1 is far on the right side, so the curvature would vanish; the weight
    // stops at kWeightFloor instead.
    EXPECT_EQ(small.weight, obj::kWeightFloor);
    EXPECT_TRUE(std::isfinite(small.target));
    // exp(-y f) overflows: p is 1 in the limit, not inf / inf.
    for (double f : { -800.0, -1e300 }) {
        const obj::step_t big = obj::logloss(f, 1.0);
        EXPECT_EQ(big.weight, obj::kWeightFloor);
        // A margin of -800 or -1e300 against label 1 gives a step that saturates at exactly 1e20
        // (and at -1e20 for the mirrored negative row), not an inf or a NaN.
        EXPECT_EQ(big.target, 1e20);
        const obj::step_t neg = obj::logloss(-f, -1.0);
        EXPECT_EQ(neg.target, -1e20);
        const obj::step_t ce = obj::cross_entropy(f, 1.0);
        EXPECT_TRUE(std::isfinite(ce.target));
        EXPECT_EQ(ce.weight, obj::kWeightFloor);
        EXPECT_TRUE(std::isfinite(obj::logloss_loss(f, 1.0)));
        // Far on the wrong side the logistic loss is linear in the margin, so it must come out
        // near |f|. That holds for label 1 and equally for label 0 as the negative class.
        EXPECT_NEAR(obj::logloss_loss(f, 1.0), -f, 1e-9 * std::fabs(f));
        EXPECT_NEAR(obj::logloss_loss(-f, 0.0), -f, 1e-9 * std::fabs(f));
        EXPECT_TRUE(std::isfinite(obj::cross_entropy_loss(f, 1.0)));
        EXPECT_TRUE(std::isfinite(obj::cross_entropy_loss(-f, 0.0)));
        // Far on the right side the cross-entropy loss for label 1 is exactly 0, not a tiny
        // rounding residue.
        EXPECT_EQ(obj::cross_entropy_loss(-f, 1.0), 0.0);
        EXPECT_TRUE(std::isfinite(obj::quantile_loss(f, 0.0, 0.5)));
        EXPECT_TRUE(std::isfinite(obj::quantile(f, 0.0, 0.5, 0.0, 0.1).target));
    }
    // Quantile far from the label (cosh beyond the double range from 710,
    // evaluated as 0 * inf beyond 745): a finite step toward the label, never
    // past it, of the learning rate times at most the distance.
    for (double d : { 10.0, 400.0, 800.0, 1e6, 1e30 })
        for (double sign : { 1.0, -1.0 })
            for (double lr : { 0.1, 1.0 }) {
                const obj::step_t q = obj::quantile(0.0, sign * d, 0.3, 0.0, lr);
                EXPECT_TRUE(std::isfinite(q.target) && q.weight > 0.0f) << d;
                EXPECT_GT(q.target * sign, 0.0) << d;
                EXPECT_LE(lr * std::fabs(q.target), d) << d;
            }
    // log(exp(1000) + exp(-1000)) - (-1000) is 2000. exp(1000) overflows a double, so the loss
    // must be formed without it.
    const double big[2] = { 1000.0, -1000.0 };
    EXPECT_NEAR(obj::softmax_loss(big, 2, 1), 2000.0, 1e-9);
}

// ---- closed-form ridge ------------------------------------------------------------

namespace {

// Solves A x = b (n x n, row-major) by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<double> A, std::vector<double> b)
{
    // A and b are taken by value, so the caller's system is left as it was. A must be nonsingular;
    // the reference only passes a weighted Gram matrix plus lambda I.
    const size_t n = b.size();
    for (size_t c = 0; c < n; c++) {
        // Partial pivoting: the row with the largest |A[r][c]| at or below the diagonal is swapped
        // up before elimination, to keep the multipliers at most 1 in size.
        size_t p = c;
        for (size_t r = c + 1; r < n; r++)
            if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c]))
                p = r;
        for (size_t k = 0; k < n; k++)
            std::swap(A[c * n + k], A[p * n + k]);
        std::swap(b[c], b[p]);
        // Every row below the pivot has f times the pivot row subtracted, which zeroes column c. b
        // gets the same update so the system stays equivalent.
        for (size_t r = c + 1; r < n; r++) {
            const double f = A[r * n + c] / A[c * n + c];
            for (size_t k = c; k < n; k++)
                A[r * n + k] -= f * A[c * n + k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    // Back substitution from the last row up. The loop is written c-- > 0 so the unsigned index
    // ends at 0 instead of wrapping around.
    for (size_t c = n; c-- > 0;) {
        double s = b[c];
        for (size_t k = c + 1; k < n; k++)
            s -= A[c * n + k] * x[k];
        x[c] = s / A[c * n + c];
    }
    return x;
}

// 400 rows of 6 features, stored feature-major: feature c of row k is at x[c * n + k], the layout
// RidgeClosed::fit and predict take.
struct RidgeProblem {
    uint32_t            n = 400, D = 6;
    std::vector<float>  x; // feature-major
    std::vector<double> y;
    std::vector<float>  w;
    RidgeProblem()
    {
        std::mt19937                          rng(3);
        std::normal_distribution<float>       g;
        std::uniform_real_distribution<float> u(0.5f, 2.0f);
        x.resize(uint64_t(n) * D);
        for (auto& v : x)
            v = g(rng) + 0.3f;
        y.resize(n);
        w.resize(n);
        for (uint32_t k = 0; k < n; k++) {
            y[k] = 1.5;
            for (uint32_t c = 0; c < D; c++)
                y[k] += (c + 1.0) * 0.3 * x[uint64_t(c) * n + k];
            y[k] += 0.1 * g(rng);
            w[k] = u(rng);
        }
    }
    // Reference in double: centred (weighted) normal equations.
    void reference(double lambda, bool icpt, bool weighted, std::vector<double>& coef, double& b0) const
    {
        std::vector<double> mean(D, 0.0);
        double              W = 0.0, ybar = 0.0;
        for (uint32_t k = 0; k < n; k++) {
            const double wk = weighted ? w[k] : 1.0;
            W += wk;
            ybar += wk * y[k];
            for (uint32_t c = 0; c < D; c++)
                mean[c] += wk * x[uint64_t(c) * n + k];
        }
        for (auto& v : mean)
            v = icpt ? v / W : 0.0;
        ybar = icpt ? ybar / W : 0.0;
        std::vector<double> A(D * D, 0.0), b(D, 0.0);
        for (uint32_t k = 0; k < n; k++) {
            const double wk = weighted ? w[k] : 1.0;
            for (uint32_t i = 0; i < D; i++) {
                const double xi = x[uint64_t(i) * n + k] - mean[i];
                b[i] += wk * xi * (y[k] - ybar);
                for (uint32_t j = 0; j < D; j++)
                    A[i * D + j] += wk * xi * (x[uint64_t(j) * n + k] - mean[j]);
            }
        }
        for (uint32_t i = 0; i < D; i++)
            A[i * D + i] += lambda;
        coef = solve(A, b);
        b0   = ybar;
        for (uint32_t i = 0; i < D; i++)
            b0 -= mean[i] * coef[i];
    }
};

} // namespace

TEST(RidgeClosed, MatchesTheNormalEquations)
{
    RidgeProblem P;
    for (bool icpt : { false, true })
        for (bool weighted : { false, true })
            for (double lambda : { 0.0, 3.0 }) {
                auto             prof = std::make_shared<glm::RidgeClosed::profile_t>();
                glm::RidgeClosed r(lambda, icpt, 3, prof);
                r.fit(P.n, P.x, P.y.data(), weighted ? P.w.data() : nullptr);
                std::vector<double> coef;
                double              b0;
                P.reference(lambda, icpt, weighted, coef, b0);
                ASSERT_EQ(r.coef.size(), P.D);
                for (uint32_t c = 0; c < P.D; c++)
                    EXPECT_NEAR(r.coef[c], coef[c], 2e-4 * (1.0 + std::fabs(coef[c]))) << icpt << weighted << lambda;
                if (icpt)
                    EXPECT_NEAR(r.intercept, b0, 1e-3);
                else
                    EXPECT_EQ(r.intercept, 0.0f);
                EXPECT_GT(prof->t_gramm + prof->t_solve, 0.0);
                // Time is spent on means only when there is an intercept to centre for.
                EXPECT_EQ(prof->t_means > 0.0, icpt);

                std::vector<double> out(P.n);
                // The prediction must equal exactly a double sum that starts at the intercept and
                // adds each float product x * coef in feature order. Any other order or precision
                // would break the EXPECT_EQ.
                r.predict(P.x, out.data());
                for (uint32_t k = 0; k < P.n; k += 37) {
                    double e = static_cast<double>(r.intercept);
                    for (uint32_t c = 0; c < P.D; c++)
                        e += static_cast<double>(P.x[uint64_t(c) * P.n + k] * r.coef[c]);
                    EXPECT_EQ(out[k], e);
                }
            }
}

TEST(RidgeClosed, ShiftAndUnitWeightsAndSingularSystems)
{
    RidgeProblem     P;
    glm::RidgeClosed a(1.0, true, 2, nullptr), b(1.0, true, 2, nullptr), c(1.0, true, 2, nullptr);
    // The three fits share lambda and intercept: a plain, b with every label shifted by 5, c with
    // all weights 1. Centring should absorb the shift into the intercept, and unit weights should
    // match no weights.
    a.fit(P.n, P.x, P.y.data(), nullptr);
    std::vector<double> y5 = P.y;
    for (auto& v : y5)
        v += 5.0;
    b.fit(P.n, P.x, y5.data(), nullptr);
    std::vector<float> ones(P.n, 1.0f);
    c.fit(P.n, P.x, P.y.data(), ones.data());
    for (uint32_t i = 0; i < P.D; i++) {
        EXPECT_NEAR(a.coef[i], b.coef[i], 1e-4);
        EXPECT_NEAR(a.coef[i], c.coef[i], 1e-5);
    }
    EXPECT_NEAR(b.intercept - a.intercept, 5.0, 1e-3);

    // Two equal features and no penalty: finite coefficients, no failure.
    std::vector<float> x2(P.x.begin(), P.x.begin() + P.n);
    x2.insert(x2.end(), P.x.begin(), P.x.begin() + P.n);
    glm::RidgeClosed s(0.0, false, 1, nullptr);
    s.fit(P.n, x2, P.y.data(), nullptr);
    ASSERT_EQ(s.coef.size(), 2u);
    EXPECT_TRUE(std::isfinite(s.coef[0]) && std::isfinite(s.coef[1]));

    // One feature: u / (G + lambda).
    glm::RidgeClosed one(2.0, false, 1, nullptr);
    std::vector<float> x1(P.x.begin(), P.x.begin() + P.n);
    one.fit(P.n, x1, P.y.data(), nullptr);
    double G = 0.0, u = 0.0;
    for (uint32_t k = 0; k < P.n; k++) {
        G += double(x1[k] * x1[k]);
        u += double(x1[k]) * P.y[k];
    }
    EXPECT_NEAR(one.coef[0], u / (G + 2.0), 1e-5);
    // Zero rows must raise an error instead of fitting.
    EXPECT_NE(error_of([&] { one.fit(0, x1, P.y.data(), nullptr); }), "");
}

// ---- kernel-ridge ensemble ------------------------------------------------------------

TEST(KernelRidgeEnsemble, BytesAndSums)
{
    // Three components per learner. insert_linear takes the learner's intercept followed by one
    // coefficient per component.
    tree::KernelRidgeEnsembleModel k(3);
    k.insert_linear(0.5f, { 1.0f, -2.0f, 0.25f });
    k.insert_linear(-1.0f, { 0.5f, 0.5f, 0.5f });
    // A coefficient list of the wrong length (1 instead of 3) is refused.
    EXPECT_NE(error_of([&] { k.insert_linear(0.0f, { 1.0f }); }), "");
    std::vector<uint8_t> b = bytes_of(k);
    // 8 header bytes, plus 4 bytes per learner intercept, plus 4 per coefficient: 8 + 8 + 24 = 40
    // for 2 learners of 3 components.
    ASSERT_EQ(b.size(), 8u + 4u * 2 + 4u * 2 * 3);

    tree::KernelRidgeEnsembleModel r;
    tree::Model::Setter            s(b);
    r.put(s, b.size());
    EXPECT_EQ(r.num_learners, 2u);
    EXPECT_EQ(r.coefficients[1], k.coefficients[1]);
    EXPECT_EQ(bytes_of(r), b);

    // Two rows, component-major.
    std::vector<float>  feats = { 1.0f, 2.0f, 0.0f, 1.0f, 4.0f, -4.0f };
    std::vector<double> out   = { 10.0, 20.0 };
    k.aggregate_impl(feats, out.data(), 2);
    EXPECT_DOUBLE_EQ(out[0], 10.0 + (0.5 + 1.0 + 0.0 + 1.0) + (-1.0 + 0.5 + 0.0 + 2.0));
    EXPECT_DOUBLE_EQ(out[1], 20.0 + (0.5 + 2.0 - 2.0 - 1.0) + (-1.0 + 1.0 + 0.5 - 2.0));

    // Every length but the right one is refused, and a count that the bytes
    // cannot hold is refused before anything is allocated.
    for (uint64_t len : { b.size() - 1, b.size() + 1, uint64_t(4) }) {
        // The buffer is grown when needed so the reader has bytes to read. Only the declared
        // length is wrong, and that alone must be refused.
        std::vector<uint8_t> c = b;
        c.resize(std::max<uint64_t>(c.size(), len));
        tree::KernelRidgeEnsembleModel e;
        tree::Model::Setter            st(c);
        EXPECT_EQ(error_of([&] { e.put(st, len); }), "Inconsistent model data.") << len;
    }
    std::vector<uint8_t> huge = b;
    const uint32_t       big  = 0xFFFFFFFFu;
    // Both 4-byte header words are set to 0xFFFFFFFF. The length check must reject this before
    // sizing any array from them.
    std::memcpy(huge.data(), &big, 4);
    std::memcpy(huge.data() + 4, &big, 4);
    tree::KernelRidgeEnsembleModel e;
    tree::Model::Setter            st(huge);
    EXPECT_EQ(error_of([&] { e.put(st, huge.size()); }), "Inconsistent model data.");
}

// ---- booster bytes ---------------------------------------------------------------------

namespace {

// min and max depth are both 3, so every tree round has depth 3 and tests do not depend on a depth
// draw.
dravik::BoosterParams params(uint32_t objective, uint32_t rounds, uint32_t threads = 2)
{
    dravik::BoosterParams p;
    p.objective     = objective;
    p.num_round     = rounds;
    p.n_threads     = threads;
    p.min_max_depth = 3;
    p.max_max_depth = 3;
    return p;
}

} // namespace

TEST(BoosterModel, BytesRoundTripAndRefusals)
{
    Data                  d = make_data(300, 4, 1, 1);
    dravik::BoosterParams p = params(dravik::BoosterParams::logloss, 6);
    // A probability of 0.5 mixes tree and kernel-ridge rounds, so the bytes hold both kinds of
    // ensemble checked below.
    p.select_probability    = 0.5f;
    p.n_components          = 5;
    auto m                  = train(d, p);
    ASSERT_EQ(m->tree_ensemble_models.size(), 1u);
    ASSERT_EQ(m->krr_ensemble_models.size(), 1u);
    const std::vector<uint8_t> b = bytes_of(*m);
    EXPECT_EQ(put_error(b), "");

    auto                r = std::make_shared<tree::BoosterModel>();
    tree::Model::Setter s(b);
    r->put(s, 0);
    EXPECT_EQ(bytes_of(*r), b);
    EXPECT_EQ(margin(m, d), margin(r, d));

    // Every cut is refused, and so is a byte too many.
    for (size_t len = 0; len < b.size(); len++)
        EXPECT_EQ(put_error(std::vector<uint8_t>(b.begin(), b.begin() + len)), "Inconsistent model data.") << len;
    std::vector<uint8_t> longer = b;
    longer.push_back(0);
    EXPECT_EQ(put_error(longer), "Inconsistent model data.");

    // The reserved word is ignored.
    const uint64_t krr_len  = 8 + 8 + 4 * uint64_t(m->krr_ensemble_models[0]->num_learners) * (1 + 5);
    const uint64_t reserved = b.size() - krr_len - 4 - 4;
    std::vector<uint8_t> r7 = b;
    r7[reserved]            = 7;
    EXPECT_EQ(put_error(r7), "");

    // Counts that disagree with the regressor count, a huge count, a
    // component count that differs from the model's.
    std::vector<uint8_t> two = b;
    const uint32_t       T2  = 2;
    // The 4-byte word at offset 40 is set to 2, a count that no longer agrees with the regressor
    // count.
    std::memcpy(two.data() + 40, &T2, 4);
    EXPECT_EQ(put_error(two), "Inconsistent model data.");
    std::vector<uint8_t> huge = b;
    const uint32_t       big  = 0xFFFFFFF0u;
    std::memcpy(huge.data() + 8, &big, 4); // num_classes of a classifier
    EXPECT_EQ(put_error(huge), "Inconsistent model data.");
    std::vector<uint8_t> comp = b;
    const uint32_t       six  = 6;
    // The word at offset 32 is the component count, 5 in this model. Setting it to 6 makes it
    // disagree with the kernel-ridge block.
    std::memcpy(comp.data() + 32, &six, 4);
    EXPECT_EQ(put_error(comp), "Inconsistent model data.");
    std::vector<uint8_t> link = b;
    const uint32_t       one  = 1;
    std::memcpy(link.data() + 4, &one, 4); // exponential link on a classifier
    EXPECT_EQ(put_error(link), "Inconsistent model data.");
}

// ---- builder set-up ---------------------------------------------------------------------

TEST(BoosterBuilder, ConstructionChecks)
{
    Data d = make_data(50, 3, 2, 2);
    // These errors are raised by the constructor itself; init() is never reached.
    auto make = [&](dravik::BoosterParams p) {
        return error_of([&] { tree::BoosterBuilder b(d.d.get(), nullptr, p); });
    };
    dravik::BoosterParams p = params(dravik::BoosterParams::softmax, 2);
    p.num_classes           = 2;
    EXPECT_EQ(make(p), "For binary classification please use logloss objective.");
    p.num_classes = 1;
    EXPECT_EQ(make(p), "For softmax the number of classes must be at least 3.");
    p = params(dravik::BoosterParams::logloss, 2);
    p.num_classes = 3;
    EXPECT_EQ(make(p), "For multi-class classification please use softmax objective.");
    p = params(dravik::BoosterParams::poisson, 2);
    p.base_score = 0.0;
    EXPECT_EQ(make(p), "For poisson regression the base score must be strictly positive");
    p.base_score = std::nan("");
    EXPECT_EQ(make(p), "For poisson regression the base score must be strictly positive");
    p = params(dravik::BoosterParams::quantile, 2);
    for (double a : { -0.1, 1.5, std::nan("") }) {
        p.alpha = a;
        EXPECT_EQ(make(p), "For quantile regression alpha must be between 0 and 1.") << a;
    }
    p = params(dravik::BoosterParams::mse, 2);
    p.use_gpu = true;
    EXPECT_EQ(make(p), "GPU acceleration only supported for histograms");
    p.gpu_ids = { 0, 1 };
    p.use_histograms = true;
    EXPECT_EQ(make(p), "Multi-GPU is not supported for binary classification / regression");
    p = params(dravik::BoosterParams::mse, 2);
    p.min_max_depth = 5;
    p.max_max_depth = 4;
    EXPECT_EQ(make(p), "min_max_depth must not exceed max_max_depth.");
    p = params(dravik::BoosterParams::mse, 2);
    // Objective numbers run past the named values; 6 is outside them.
    p.objective = 6;
    EXPECT_EQ(make(p), "Invalid objective");

    // Softmax with 3 classes and 8 threads runs 3 class workers of 2 threads each, since 8 / 3
    // rounds down to 2.
    p             = params(dravik::BoosterParams::softmax, 2, 8);
    p.num_classes = 3;
    {
        // Threads split between classes and trees; on small data a tree runs on one thread.
        Data                 big = make_data(1u << 18, 4, 3, 2); // 2^20 cells: eight threads are useful
        tree::BoosterBuilder b8(big.d.get(), nullptr, p);
        EXPECT_EQ(b8.n_outer_threads(), 3u);
        EXPECT_EQ(b8.n_inner_threads(), 2u);
        // 24 threads still give 3 × 2 on this data, so the inner count does not simply grow with
        // n_threads.
        p.n_threads = 24;
        tree::BoosterBuilder b24(big.d.get(), nullptr, p);
        EXPECT_EQ(b24.n_outer_threads(), 3u);
        EXPECT_EQ(b24.n_inner_threads(), 2u);
        p.n_threads = 8;
    }
    // The same softmax settings on 50 rows of 3 features drop to one thread per tree.
    tree::BoosterBuilder b8(d.d.get(), nullptr, p);
    EXPECT_EQ(b8.n_outer_threads(), 3u);
    EXPECT_EQ(b8.n_inner_threads(), 1u);
    p.objective = dravik::BoosterParams::mse;
    p.num_classes = 2;
    // A single-regressor objective has one outer worker.
    tree::BoosterBuilder b1(d.d.get(), nullptr, p);
    EXPECT_EQ(b1.n_outer_threads(), 1u);
    EXPECT_EQ(b1.n_inner_threads(), 1u);
    p = params(dravik::BoosterParams::softmax, 2, 8);
    p.num_classes = 3;
    p.n_threads = 0; // every core, no division by zero
    tree::BoosterBuilder b0(d.d.get(), nullptr, p);
    EXPECT_GE(b0.n_inner_threads(), 1u);

    // Poisson: the base score becomes its logarithm, max_delta_step 0 becomes 0.7.
    p            = params(dravik::BoosterParams::poisson, 2);
    p.base_score = 1.0;
    tree::BoosterBuilder bp(d.d.get(), nullptr, p);
    EXPECT_EQ(bp.params().base_score, 0.0);
    EXPECT_EQ(bp.params().max_delta_step, 0.7);
}

TEST(BoosterBuilder, LabelChecks)
{
    Data                  d = make_data(50, 3, 2, 2);
    dravik::BoosterParams p = params(dravik::BoosterParams::softmax, 2);
    p.num_classes           = 3;
    // Row 7 gets a bad label in turn: 3 equals num_classes, -1 is negative, 0.5 is not an integer,
    // and NaN fails every comparison. These labels are checked in init(), not in the constructor.
    for (float bad : { 3.0f, -1.0f, 0.5f, std::nanf("") }) {
        std::vector<float> y = d.y;
        y[7]                 = bad;
        Data e(50, 3, d.x, y);
        tree::BoosterBuilder b(e.d.get(), nullptr, p);
        EXPECT_EQ(error_of([&] { b.init(); }),
                  "Softmax objective: the labels must be integers from 0 to num_classes - 1.")
            << bad;
    }
    p = params(dravik::BoosterParams::cross_entropy, 2);
    for (float bad : { 2.0f, -1.0f, 1.5f, -0.0001f }) {
        std::vector<float> y(50, 0.5f);
        y[7] = bad;
        // v trains on all-1 labels but validates on the bad set, so validation labels must be
        // checked too.
        Data e(50, 3, d.x, y), ok(50, 3, d.x, std::vector<float>(50, 1.0f));
        tree::BoosterBuilder b(e.d.get(), nullptr, p), v(ok.d.get(), e.d.get(), p);
        EXPECT_EQ(error_of([&] { b.init(); }), "Cross-entropy objective: the labels must be between 0 and 1.") << bad;
        EXPECT_EQ(error_of([&] { v.init(); }), "Cross-entropy objective: the labels must be between 0 and 1.") << bad;
    }
    p      = params(dravik::BoosterParams::poisson, 2);
    p.base_score = 1.0;
    // kind 0 gives real-valued labels of either sign, and the builder is expected to find a
    // negative one.
    Data r = make_data(50, 3, 2, 0);
    tree::BoosterBuilder b(r.d.get(), nullptr, p);
    EXPECT_EQ(error_of([&] { b.init(); }), "Poisson Objective: Labels cannot be negative");
}

TEST(BoosterBuilder, KernelRidgeComponentsAreBoundedBeforeAnyAllocation)
{
    Data                  d = make_data(20, 2, 4, 0);
    dravik::BoosterParams p = params(dravik::BoosterParams::mse, 2);
    p.select_probability    = 0.0f;
    // Both the first count over the limit and 0xFFFFFFFF are refused in init(). rbf_features_
    // staying empty shows the check comes before any allocation, since n_components^2 would be
    // huge.
    for (uint32_t nc : { tree::BoosterBuilder::kMaxRidgeComponents + 1, 0xffffffffu }) {
        p.n_components = nc;
        tree::BoosterBuilder b(d.d.get(), nullptr, p);
        EXPECT_EQ(error_of([&] { b.init(); }),
                  "Kernel-ridge rounds need n_components of at most 16384: the ridge of a round factorises an "
                  "n_components^2 matrix.");
        EXPECT_TRUE(b.rbf_features_.empty());
    }
    // select_probability is the chance that a round is a tree: at 1 no kernel-ridge round runs, so
    // the component count is not checked.
    p.select_probability = 1.0f; // unused without kernel-ridge rounds
    tree::BoosterBuilder b(d.d.get(), nullptr, p);
    EXPECT_NO_THROW(b.init());
}

TEST(BoosterBuilder, QuantileStartsFromTheLabelsWhenAsked)
{
    // The weighted alpha-quantile: the smallest label whose share of the
    // weight at or below it reaches alpha.
    Data d(5, 1, { 0, 1, 2, 3, 4 }, { 4.0f, -1.0f, 2.5f, 7.0f, 0.5f });
    // Total weight is 6 and the label with weight 0 is never chosen. Cumulative shares in sorted
    // order are 0.5: 1/6, 2.5: 4/6, 4: 5/6, 7: 1. So alpha 0.6 picks 2.5 and 0.7 picks 4.
    // Unweighted, each label holds 1/5: alpha 0.4 reaches it at 0.5, while 0.41 needs 2.5.
    const float           w[5] = { 1.0f, 0.0f, 3.0f, 1.0f, 1.0f }; // sorted: -1 (0), 0.5 (1), 2.5 (3), 4 (1), 7 (1)
    dravik::BoosterParams p    = params(dravik::BoosterParams::quantile, 0);
    p.base_score               = dravik::BoosterParams::base_score_from_labels;
    const struct {
        double       alpha;
        const float* w;
        double       q;
    } cases[] = { { 0.0, nullptr, -1.0 }, { 0.4, nullptr, 0.5 }, { 0.41, nullptr, 2.5 }, { 1.0, nullptr, 7.0 },
                  { 0.0, w, 0.5 },        { 0.6, w, 2.5 },        { 0.7, w, 4.0 },        { 1.0, w, 7.0 } };
    for (const auto& c : cases) {
        p.alpha = c.alpha;
        tree::BoosterBuilder b(d.d.get(), nullptr, p);
        b.init();
        // Zero rounds, so the model and every training margin are just the starting quantile.
        b.build(c.w, nullptr, nullptr);
        EXPECT_EQ(b.get_model()->base_score, c.q) << c.alpha;
        EXPECT_EQ(b.margins_[0], c.q) << c.alpha;
    }
    // Other objectives still refuse a base score that is not a number.
    p.objective = dravik::BoosterParams::mse;
    EXPECT_EQ(error_of([&] { tree::BoosterBuilder b(d.d.get(), nullptr, p); }),
              "The base score must be a finite number.");
}

TEST(BoosterBuilder, ScheduleIsFixedBySeed)
{
    Data                  d = make_data(200, 3, 5, 0);
    dravik::BoosterParams p = params(dravik::BoosterParams::mse, 20, 1);
    p.min_max_depth         = 1;
    p.max_max_depth         = 6;
    p.select_probability    = 0.5f;
    p.n_components          = 4;
    tree::BoosterBuilder a(d.d.get(), nullptr, p);
    a.init();
    // The rounds draw their kind, depth and seeds as they run.
    EXPECT_TRUE(a.learner_kinds_.empty());
    EXPECT_TRUE(a.tree_params_.empty());
    a.build(nullptr, nullptr, nullptr);
    // A second builder with 4 threads instead of 1 must draw the same schedule, so the draws
    // cannot depend on threading.
    p.n_threads = 4;
    tree::BoosterBuilder b(d.d.get(), nullptr, p);
    b.init();
    b.build(nullptr, nullptr, nullptr);
    EXPECT_EQ(a.learner_kinds_, b.learner_kinds_);
    EXPECT_EQ(a.rbf_seed_, b.rbf_seed_);
    ASSERT_EQ(a.tree_params_.size(), b.tree_params_.size());
    for (size_t i = 0; i < a.tree_params_.size(); i++) {
        EXPECT_EQ(a.tree_params_[i].max_depth, b.tree_params_[i].max_depth);
        EXPECT_EQ(a.tree_params_[i].random_state, b.tree_params_[i].random_state);
    }
    // The first output of the engine seeds the random features.
    std::mt19937 rng(p.random_state);
    EXPECT_EQ(a.rbf_seed_, static_cast<uint32_t>(rng()));
    const size_t kr = std::count(a.learner_kinds_.begin(), a.learner_kinds_.end(), 1);
    EXPECT_GT(kr, 0u);
    EXPECT_LT(kr, 20u);
    EXPECT_EQ(a.tree_params_.size(), 20 - kr);
    // As if drawn up front: one draw per round for its kind, then after all
    // of them, per tree round its depth and its seed.
    std::mt19937 trees = rng;
    trees.discard(20);
    size_t t = 0;
    for (size_t i = 0; i < 20; i++) {
        const bool is_tree = p.select_probability > rbf_detail::unit_variate(static_cast<uint32_t>(rng()));
        ASSERT_EQ(a.learner_kinds_[i], is_tree ? 0 : 1) << i;
        if (is_tree) {
            // Each tree round draws its depth in [min_max_depth, max_max_depth] = [1, 6], then its
            // seed, from the trees engine.
            EXPECT_EQ(a.tree_params_[t].max_depth, tree::uniform_draw(trees, 1, 6)) << i;
            EXPECT_EQ(a.tree_params_[t].random_state, static_cast<uint32_t>(trees())) << i;
            t++;
        }
    }
}

// ---- the loop ------------------------------------------------------------------------

TEST(BoosterLoop, EarlyStoppingKeepsTheBestRound)
{
    Data train_d = make_data(400, 4, 7, 0);
    // Validation targets of opposite sign: every round after the first makes
    // the validation loss worse.
    Data val = make_data(200, 4, 8, 0);
    // Negating the validation labels means only the first round can improve the validation loss.
    for (auto& v : val.y)
        v = -v;
    for (bool aggregate : { true, false }) {
        dravik::BoosterParams p = params(dravik::BoosterParams::mse, 30);
        p.early_stopping_rounds  = 3;
        p.select_probability     = 0.7f;
        p.n_components           = 4;
        p.aggregate_importances  = aggregate;
        tree::BoosterBuilder b(train_d.d.get(), val.d.get(), p);
        b.init();
        b.build(nullptr, nullptr, nullptr);
        auto m = b.get_model();
        // Rounds 0 .. 3 ran; round 0 is the best: one learner is kept.
        const uint32_t kept_trees = static_cast<uint32_t>(m->tree_ensemble_models[0]->trees.size());
        const uint32_t kept_krr   = m->krr_ensemble_models.empty() ? 0 : m->krr_ensemble_models[0]->num_learners;
        EXPECT_EQ(kept_trees + kept_krr, 1u);
        EXPECT_EQ(m->tree_ensemble_models[0]->tree_predictors.size(), kept_trees);

        p.num_round = 1;
        auto one    = train(train_d, p);
        // Cutting back to the best round must leave the same model as training a single round.
        EXPECT_EQ(margin(m, val), margin(one, val));
        // The importances are those of the kept round.
        if (aggregate) {
            std::vector<double> imp_one;
            train(train_d, p, nullptr, &imp_one);
            EXPECT_EQ(b.feature_importances_, imp_one);
        } else {
            // Without aggregation the full importances hold one row of 4 features per kept tree.
            EXPECT_EQ(b.get_full_feature_importances_size(), kept_trees * 4u);
        }
    }
}

TEST(BoosterLoop, PoissonKernelRidgeStepsAreBoundedOnEveryRow)
{
    // Counts near 473 from a starting mean of 1: the raw Newton steps are
    // in the hundreds. No kernel-ridge learner can move any row by more than
    // max_delta_step (0.7 by default, or as given): its intercept plus the
    // largest feature times its coefficients' absolute sum stays within it;
    // the first one reaches it. The margins the loop kept are the model's.
    Data d = make_data(100, 4, 3, 0);
    for (auto& v : d.y)
        v = std::round(473.0f + 100.0f * v);
    for (double mds : { 0.0, 2.5 }) {
        dravik::BoosterParams p = params(dravik::BoosterParams::poisson, 6);
        p.base_score            = 1.0;
        p.max_delta_step        = mds;
        // At probability 0 every round is kernel-ridge.
        p.select_probability    = 0.0f;
        p.n_components          = 4;
        p.fit_intercept         = true;
        tree::BoosterBuilder b(d.d.get(), nullptr, p);
        b.init();
        b.build(nullptr, nullptr, nullptr);
        const double bound = mds > 0.0 ? mds : 0.7;
        const double fmax  = RBFSampler::max_feature(4);
        // The largest value one random feature can take, pinned here at sqrt(0.5) for 4
        // components.
        EXPECT_EQ(fmax, static_cast<float>(std::sqrt(0.5)));
        const auto& krr = *b.get_model()->krr_ensemble_models.at(0);
        ASSERT_EQ(krr.num_learners, 6u);
        for (uint32_t k = 0; k < krr.num_learners; k++) {
            // By the triangle inequality, |b + sum c_j f_j| is at most |b| + fmax · sum |c_j|, so
            // this bounds the move of any row.
            double any_row = std::fabs(krr.intercepts[k]);
            for (uint32_t c = 0; c < 4; c++)
                any_row += fmax * std::fabs(krr.coefficients[k][c]);
            EXPECT_LE(any_row, bound) << k;
            // The first step is clipped from hundreds down to the bound, so it must sit at the
            // bound, not below it.
            if (k == 0) {
                EXPECT_GE(any_row, bound * (1 - 1e-6));
            }
        }
        const std::vector<double> mean = predict(b.get_model(), d);
        // Predictions of a Poisson model are exp of the margin, so the log of the prediction must
        // equal the margin the loop kept.
        for (uint32_t i = 0; i < 100; i++)
            EXPECT_NEAR(b.margins_[i], std::log(mean[i]), 1e-9) << i;
    }
}

TEST(BoosterLoop, HistogramRoundsTrackTheTrainingMarginsAndBareRoots)
{
    Data d = make_data(500, 3, 11, 0);
    // A constant column set: every tree is a bare root.
    Data flat(500, 3, std::vector<float>(1500, 1.0f), d.y);
    for (Data* data : { &d, &flat }) {
        dravik::BoosterParams p = params(dravik::BoosterParams::mse, 5);
        p.use_histograms        = true;
        p.hist_nbins            = 32;
        p.learning_rate         = 0.5;
        p.base_score            = 0.25;
        tree::BoosterBuilder b(data->d.get(), nullptr, p);
        b.init();
        b.build(nullptr, nullptr, nullptr);
        // The margins the loop kept equal the model's margins.
        const std::vector<double> mm = margin(b.get_model(), *data);
        for (uint32_t i = 0; i < 500; i++)
            EXPECT_NEAR(b.margins_[i], mm[i], 1e-9) << i;
    }
    // A bare root moves every margin by learning_rate times the mean residual.
    double mean = 0.0;
    for (float v : flat.y)
        mean += v;
    mean /= 500.0;
    dravik::BoosterParams p = params(dravik::BoosterParams::mse, 1);
    p.use_histograms        = true;
    p.learning_rate         = 1.0;
    // With learning rate 1, a bare root sets every margin to base + (mean of y - base) = mean of
    // y, whatever the base score.
    auto m                  = train(flat, p);
    EXPECT_NEAR(margin(m, flat)[3], mean, 1e-5);
}

TEST(BoosterLoop, SoftmaxWorkersAndPredictions)
{
    Data d = make_data(600, 4, 13, 2);
    for (bool hist : { false, true }) {
        dravik::BoosterParams p = params(dravik::BoosterParams::softmax, 8, 4);
        p.num_classes           = 3;
        p.use_histograms        = hist;
        p.select_probability    = 0.8f;
        p.n_components          = 6;
        tree::BoosterBuilder b(d.d.get(), nullptr, p);
        b.init();
        b.build(nullptr, nullptr, nullptr);
        auto m = b.get_model();
        ASSERT_EQ(m->tree_ensemble_models.size(), 3u);
        for (uint32_t c = 0; c < 3; c++) {
            // the loop's margins match the model's (kernel-ridge rounds included)
            tree::BoosterPredictor pr(m);
            std::vector<double>    out(600);
            // Rebuilding the sampler from the model's gamma, component count and seed reproduces
            // the random features used in training. The margins then include the kernel-ridge
            // rounds.
            RBFSamplerParams       sp { m->gamma, m->n_components, m->rbf_random_state, 2 };
            RBFSampler             s(sp);
            s.fit(4);
            pr.predict_margin<double>(d.d.get(), s.transform_impl(d.d.get()), out.data(), c, 2);
            for (uint32_t i = 0; i < 600; i += 17)
                EXPECT_NEAR(b.margins_[uint64_t(c) * 600 + i], out[i], 1e-6);
        }
        const std::vector<double> cls   = predict(m, d);
        const std::vector<double> proba = predict(m, d, true);
        uint32_t                  right = 0;
        for (uint32_t i = 0; i < 600; i++) {
            double   s = 0.0, best = -1.0;
            uint32_t arg = 0;
            for (uint32_t c = 0; c < 3; c++) {
                s += proba[uint64_t(c) * 600 + i];
                // A strict > keeps the first of equal probabilities, matching the lower-index tie
                // rule of predict. The test also asks for more than 480 of 600 rows right, i.e.
                // 80%.
                if (proba[uint64_t(c) * 600 + i] > best) {
                    best = proba[uint64_t(c) * 600 + i];
                    arg  = c;
                }
            }
            EXPECT_NEAR(s, 1.0, 1e-12);
            EXPECT_EQ(cls[i], double(arg));
            right += cls[i] == d.y[i];
        }
        EXPECT_GT(right, 480u);
    }
}

TEST(BoosterPredictor, LinksAndEdgeCases)
{
    // A booster without learners predicts its base score.
    auto empty = std::make_shared<tree::BoosterModel>(1, 0, 2, 0.75, 0.1, 0, 0, 0.0f,
                                                      std::vector<std::shared_ptr<tree::TreeEnsembleModel>>(),
                                                      std::vector<std::shared_ptr<tree::KernelRidgeEnsembleModel>>());
    Data d = make_data(5, 2, 1, 0);
    for (double v : predict(empty, d))
        EXPECT_NEAR(v, 0.75, 1e-15);
    empty->exp_link = 1;
    // exp_link applies exp after the margin, so the empty model predicts exp(0.75).
    for (double v : predict(empty, d))
        EXPECT_NEAR(v, std::exp(0.75), 1e-14);
    // base_score / learning_rate beyond the double range, either way: the
    // base score is added after the (here absent) learners.
    for (const auto& bl : { std::pair<double, double>(1e10, 1e-300), { -1e300, 1e-10 }, { 1e-10, 1e300 } }) {
        empty->exp_link      = 0;
        empty->base_score    = bl.first;
        empty->learning_rate = bl.second;
        for (double v : predict(empty, d))
            EXPECT_EQ(v, bl.first);
    }

    // Two classes: a zero margin is -1 with probability 0.5.
    auto zero = std::make_shared<tree::BoosterModel>(0, 0, 2, 0.0, 0.3, 0, 0, 0.0f,
                                                     std::vector<std::shared_ptr<tree::TreeEnsembleModel>>(),
                                                     std::vector<std::shared_ptr<tree::KernelRidgeEnsembleModel>>());
    // A binary classifier at margin 0 predicts the negative class, reported as -1, with
    // probability 0.5.
    EXPECT_EQ(predict(zero, d)[0], -1.0);
    EXPECT_EQ(predict(zero, d, true)[0], 0.5);
    // Several classes with equal margins: the lower index, 1 / K each.
    auto three = std::make_shared<tree::BoosterModel>(0, 0, 3, 0.2, 0.3, 0, 0, 0.0f,
                                                      std::vector<std::shared_ptr<tree::TreeEnsembleModel>>(),
                                                      std::vector<std::shared_ptr<tree::KernelRidgeEnsembleModel>>());
    // Three equal margins give class 0 and 1/3 for each class.
    EXPECT_EQ(predict(three, d)[2], 0.0);
    for (double v : predict(three, d, true))
        EXPECT_NEAR(v, 1.0 / 3.0, 1e-15);
    // apply without trees reports none; fewer features than the trees use is refused.
    tree::BoosterPredictor pe(three);
    EXPECT_EQ(pe.num_trees(), 0u);
    Data                  big = make_data(100, 4, 3, 0);
    dravik::BoosterParams p   = params(dravik::BoosterParams::mse, 3);
    auto                  m   = train(big, p);
    // The booster's trees were trained on 4 features; one feature must be refused at predict time.
    Data                  narrow(5, 1, std::vector<float>(5, 0.0f), std::vector<float>(5, 0.0f));
    std::vector<double>   out(5);
    EXPECT_EQ(error_of([&] { tree::BoosterPredictor(m).predict(narrow.d.get(), out.data(), 1); }),
              "The data has fewer features than the booster's trees use.");
}

TEST(BoosterPredictor, FloatResultRoundsARegressorsPrediction)
{
    // Base score 0.1 (after the link), predicted as the float nearest to it.
    const std::vector<std::shared_ptr<tree::KernelRidgeEnsembleModel>> no_krr;
    auto reg = std::make_shared<tree::BoosterModel>(1, 0, 2, 0.1, 1.0, 0, 0, 0.0f,
                                                    std::vector<std::shared_ptr<tree::TreeEnsembleModel>>(), no_krr);
    Data d = make_data(3, 2, 1, 0);
    EXPECT_EQ(predict(reg, d)[0], 0.1);
    reg->float_result = 1;
    // float_result rounds the final value, after the link, to float: 0.1 becomes 0.1f, and
    // exp(0.1) becomes float(exp(0.1)).
    EXPECT_EQ(predict(reg, d)[0], double(0.1f));
    reg->exp_link = 1;
    EXPECT_EQ(predict(reg, d)[0], double(float(std::exp(0.1))));
    reg->exp_link = 0;

    // The flag is the bytes' bit 0 (after the compressed ensembles' count),
    // kept through them; a classifier reads it as 0 and is refused with it.
    const std::vector<uint8_t> b = bytes_of(*reg);
    // Without kernel-ridge ensembles the flags word sits 8 bytes before the end.
    const size_t               flags_at = b.size() - 8;
    EXPECT_EQ(b[flags_at], 1);
    tree::BoosterModel  back;
    tree::Model::Setter s(b);
    back.put(s, b.size());
    EXPECT_EQ(back.float_result, 1u);
    std::vector<uint8_t> cls = b;
    cls[0]                   = 0; // task classification
    tree::BoosterModel  c;
    tree::Model::Setter sc(cls);
    c.put(sc, cls.size());
    EXPECT_EQ(c.float_result, 0u);
    c.float_result = 1;
    // put() reads the classifier's flag as 0. Setting float_result by hand is then caught by
    // validate().
    EXPECT_EQ(error_of([&] { c.validate(); }), "Inconsistent model data.");
}

TEST(BoosterPredictor, ApplyMatchesTheTrees)
{
    Data                  d = make_data(300, 4, 17, 2);
    dravik::BoosterParams p = params(dravik::BoosterParams::softmax, 4);
    p.num_classes           = 3;
    auto                   m = train(d, p);
    tree::BoosterPredictor pr(m);
    const uint32_t         T = pr.num_trees();
    ASSERT_EQ(T, 4u);
    // The apply outputs are laid out row, then tree, then class: entry (i * T + j) * 3 + c.
    std::vector<uint32_t> idx(300 * T * 3);
    std::vector<float>    val(idx.size());
    pr.apply(d.d.get(), idx.data(), val.data(), 2);
    for (uint32_t c = 0; c < 3; c++) {
        // base / lr + the leaves' values, times lr, is the margin.
        const std::vector<double> mc = margin(m, d, c);
        for (uint32_t i = 0; i < 300; i++) {
            // The sum starts at base / lr so that multiplying by lr at the end gives base plus lr
            // times the leaf values.
            double s = m->base_score / m->learning_rate;
            for (uint32_t j = 0; j < T; j++) {
                const uint64_t          pos  = (uint64_t(i) * T + j) * 3 + c;
                const tree::TreeModel&  t    = *m->tree_ensemble_models[c]->trees[j];
                ASSERT_LT(idx[pos], t.num_nodes);
                EXPECT_TRUE(t.nodes[idx[pos]].is_leaf);
                EXPECT_EQ(val[pos], t.nodes[idx[pos]].leaf_label);
                s += val[pos];
            }
            EXPECT_NEAR(s * m->learning_rate, mc[i], 1e-9);
        }
    }
}

// ---- front classes ---------------------------------------------------------------------

#include "BoosterBuilder.h"
#include "BoosterModel.h"

TEST(BoosterFront, BuilderModelPredictor)
{
    Data                  d = make_data(300, 4, 21, 1);
    // The front dataset is built over d's arrays, so d must outlive train.
    dravik::DenseDataset  train(d.d->num_ex, d.d->num_ft, d.x.data(), d.y.data());
    dravik::BoosterParams p = params(dravik::BoosterParams::logloss, 15);
    p.select_probability    = 0.6f;
    p.n_components          = 4;
    dravik::BoosterBuilder b(train, dravik::DenseDataset(), p);
    // Asking a model before build() raises an error instead of reading an empty model.
    EXPECT_EQ(error_of([&] { b.get_model().get_num_classes(); }), "The booster model has not been built yet.");
    b.init();
    b.build(nullptr, nullptr, nullptr);
    dravik::BoosterModel m = b.get_model();
    // n tree rounds + n kernel-ridge rounds, before and after compression
    const uint32_t nt = m.get_num_trees(), nk = m.model_->krr_ensemble_models[0]->num_learners;
    // Every one of the 15 rounds is either a tree or a kernel-ridge learner.
    EXPECT_EQ(nt + nk, 15u);
    EXPECT_EQ(m.get_n_regressors(), 15u);
    std::vector<double> imp(4);
    b.get_feature_importances(imp.data(), 4);
    // The importances are normalised to sum to 1. A buffer of 3 for 4 features is refused.
    EXPECT_NEAR(imp[0] + imp[1] + imp[2] + imp[3], 1.0, 1e-12);
    EXPECT_NE(error_of([&] { b.get_feature_importances(imp.data(), 3); }), "");

    std::vector<uint8_t> bytes;
    m.get(bytes);
    dravik::BoosterPredictor pred(m);
    std::vector<double>      before(300), after(300);
    pred.predict_proba(train, before.data(), 2);
    // Bad bytes leave the model as it was.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    // A failed put() must leave the model untouched, so predictions before and after are equal
    // exactly.
    EXPECT_EQ(error_of([&] { m.put(cut); }), "Inconsistent model data.");
    pred.predict_proba(train, after.data(), 2);
    EXPECT_EQ(before, after);

    m.compress(train);
    EXPECT_TRUE(m.compressed_tree());
    EXPECT_EQ(m.get_n_regressors(), 15u);
    std::vector<uint8_t> compressed;
    m.get(compressed);
    // compress() on an already compressed model must produce the same bytes.
    m.compress(train); // a second compress changes nothing
    std::vector<uint8_t> again;
    m.get(again);
    EXPECT_EQ(compressed, again);
    pred.predict_proba(train, after.data(), 2);
    for (uint32_t i = 0; i < 300; i++)
        EXPECT_NEAR(before[i], after[i], 1e-12);
    std::vector<uint32_t> leaf(300 * nt);
    std::vector<float>    val(leaf.size());
    // After compression the individual trees are gone, so apply() is refused.
    EXPECT_EQ(error_of([&] { pred.apply(train, leaf.data(), val.data(), 1); }),
              "Apply is not supported for compressed ensembles.");

    // A fresh model from the uncompressed bytes predicts the same.
    dravik::BoosterModel r;
    r.put(bytes);
    // Exact equality with 3 threads against the 2 used before shows that the thread count does not
    // change the probabilities.
    dravik::BoosterPredictor(r).predict_proba(train, after.data(), 3);
    EXPECT_EQ(before, after);
}
