// The booster's objectives, one example at a time. Each round turns margin f
// and label y into a Newton step: weight w = the loss's curvature h and
// target t = -g / h (g the gradient), which the round's learner fits by
// weighted least squares. Curvatures below 1e-20 are floored: w = the float
// nearest 1e-20 and t = -g * 1e20.
//
//   mse            (y - f)^2 / 2 per unit weight:   t = y - f,  w = 1, so that
//                  a row of sample weight 1 weighs what a row without weights
//                  weighs (the learners fit mse unweighted unless sample
//                  weights are given), as in XGBoost
//   logloss        ln(1 + exp(-y f)), y = +-1:      p = 1 / (1 + exp(y f)),
//                  t = p y / (p (1 - p)),  w = p (1 - p)
//   cross_entropy  -(y ln p + (1 - y) ln(1 - p)), p = sigmoid(f), y in [0, 1]
//   softmax        -ln p_y over the class margins:  t_k = -(p_k - [k = y]) / (2 p_k (1 - p_k)),
//                  w_k = 2 p_k (1 - p_k)
//   poisson        exp(f) - y f:                    t = (y - e^f) / e^(f + mds), w = e^(f + mds)
//   quantile       ln cosh(alpha d) for d = y - f >= 0, ln cosh((alpha - 1) d) else
//                  (a smooth pinball loss): t = G / h, h = c / cosh^2(a), bounded
//                  below by min_h_quantile; where learning_rate * t would pass the
//                  label, t = d and w = G / d instead
//
// Every formula stays finite when exp() overflows: the logistic terms use
// their limit values there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tree {
namespace booster_objective {

    constexpr double kHessFloor    = 1e-20;
    constexpr float  kWeightFloor  = 1e-20f;
    constexpr double kTargetFactor = 1e20;

    struct step_t {
        double target;
        float  weight;
    };

    // ln(1 + exp(x)) without overflow.
    inline double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

    inline step_t floored(double neg_grad, double h)
    {
        if (h < kHessFloor)
            return { neg_grad * kTargetFactor, kWeightFloor };
        return { neg_grad / h, static_cast<float>(h) };
    }

    inline step_t mse(double f, double y) { return { y - f, 1.0f }; }

    // y = +1 or -1.
    inline step_t logloss(double f, double y)
    {
        const double e = std::exp(-(y * f));
        // e = inf: p is 1 in the limit (inf / inf would give NaN).
        const double p = std::isinf(e) ? 1.0 : e / (e + 1.0);
        const double h = (1.0 - p) * p;
        if (h < kHessFloor)
            return { p * y * kTargetFactor, kWeightFloor };
        return { p * y / h, static_cast<float>(h) };
    }

    inline step_t cross_entropy(double f, double y)
    {
        const double p = 1.0 / (std::exp(-f) + 1.0);
        return floored(y - p, (1.0 - p) * p);
    }

    inline double poisson_curvature(double f, double max_delta_step) { return std::exp(f + max_delta_step); }

    inline step_t poisson(double f, double y, double max_delta_step)
    {
        const double e = std::exp(f);
        return floored(y - e, poisson_curvature(f, max_delta_step));
    }

    // The smooth pinball loss is flat far from the label (its curvature falls
    // like 1 / cosh^2), so there its Newton step G / h grows like
    // sinh(2a) / (2 alpha) in the distance a and throws the margin far past
    // the label. A step that, times the learning rate lr, would carry the
    // example past its label (lr |t| > |d|) is replaced by the reweighted
    // least-squares step of the loss: target d, weight G / d (the example
    // pulls a leaf with the same G, and its target is its distance to the
    // label). Every other step is the Newton step. min_h bounds the weights
    // below in either case.
    inline step_t quantile(double f, double y, double alpha, double min_h, double lr)
    {
        const double d = y - f;
        double       a, G, c, C;
        if (d < 0.0) {
            a = (alpha - 1.0) * d;
            G = -((1.0 - alpha) * std::tanh(a));
            c = (alpha - 1.0) * (alpha - 1.0);
            C = std::exp(-a) * 0.5 * (1.0 + std::exp(2.0 * a));
        } else {
            a = alpha * d;
            G = alpha * std::tanh(a);
            c = alpha * alpha;
            C = std::exp(a) * 0.5 * (1.0 + std::exp(-2.0 * a));
        }
        double h = (1.0 / (C * C)) * c;
        // cosh beyond the double range evaluates as 0 * inf = NaN: the floor.
        if (!(h >= kHessFloor))
            h = kHessFloor;
        if (min_h > h)
            h = min_h;
        double t = G / h;
        if (lr * std::fabs(t) > std::fabs(d)) {
            h = std::max(G / d, std::max(kHessFloor, min_h)); // G / d > 0: G has the sign of d
            t = G / h;
        }
        return { t, static_cast<float>(h) };
    }

    // Softmax over K margins m (scratch e of K entries): writes the step of
    // every class k for label y.
    inline void softmax(const double* m, uint32_t K, double y, double* e, step_t* out)
    {
        if (K == 0)
            return;
        double M = -std::numeric_limits<double>::max();
        for (uint32_t k = 0; k < K; k++)
            if (m[k] > M)
                M = m[k];
        double S = 0.0;
        for (uint32_t k = 0; k < K; k++) {
            e[k] = std::exp(m[k] - M);
            S += e[k];
        }
        const double inv = 1.0 / S;
        for (uint32_t k = 0; k < K; k++) {
            const double p = inv * e[k];
            const double g = static_cast<double>(k) == y ? p - 1.0 : p;
            const double v = (1.0 - p) * p;
            if (v < 5e-21)
                out[k] = { -g * kTargetFactor, kWeightFloor };
            else
                out[k] = { -g / (2.0 * v), static_cast<float>(2.0 * v) };
        }
    }

    // Per-example losses (compute_loss averages them with the sample weights).
    inline double mse_loss(double f, double y) { return (y - f) * (y - f); }

    // Labels 0/1 and -1/+1 alike: y > 0 is the positive class.
    inline double logloss_loss(double f, double y) { return y > 0.0 ? softplus(-f) : softplus(f); }

    // ln(1 - p) = -softplus(f), ln p = -softplus(-f): finite for every margin.
    inline double cross_entropy_loss(double f, double y) { return (1.0 - y) * softplus(f) + y * softplus(-f); }

    inline double poisson_loss(double f, double y) { return std::exp(f) + std::lgamma(y + 1.0) - f * y; }

    // ln cosh(x) = |x| + ln(1 + exp(-2 |x|)) - ln 2, finite where cosh overflows.
    inline double log_cosh(double x)
    {
        const double a = std::fabs(x);
        return a + std::log1p(std::exp(-2.0 * a)) - 0.69314718055994531;
    }

    inline double quantile_loss(double f, double y, double alpha)
    {
        const double d = y - f;
        return d >= 0.0 ? log_cosh(d * alpha) : log_cosh(d * (alpha - 1.0));
    }

    // -ln(p_c) over K margins, c the class index of the label.
    inline double softmax_loss(const double* m, uint32_t K, uint32_t c)
    {
        double M = -std::numeric_limits<double>::max();
        for (uint32_t k = 0; k < K; k++)
            if (m[k] > M)
                M = m[k];
        double S = 0.0;
        for (uint32_t k = 0; k < K; k++)
            S += std::exp(m[k] - M);
        return -((m[c] - M) - std::log(S));
    }

} // namespace booster_objective
} // namespace tree
