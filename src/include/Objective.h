// The eight objectives of the linear models and their arithmetic.
//
// An objective object only carries its three numbers (lambda, w_pos, w_neg);
// everything else about it is compile-time: the solvers are templates over the
// objective class and call the static formulas below, so nothing is dispatched
// per coordinate or per example. The formulas are plain functions of doubles,
// usable from host code and (later) from device kernels.
//
// Notation: y the float label, m a margin, c the example weight, s the label
// sign, a the current coordinate value, A and Q the two point sums of a
// coordinate step (A = sum h z x, Q = sum h x^2), sigma the aggregation factor,
// sf the step factor (1 on the CPU; the GPU solver halves it after an epoch
// that it had to reject).
#pragma once

#include <math.h>

#include <cstdint>

#ifndef GLM_HD
#if defined(__CUDACC__)
#define GLM_HD __host__ __device__
#else
#define GLM_HD
#endif
#endif

namespace glm {

class Objective {
public:
    virtual ~Objective() {}
};

namespace objf {

    constexpr double kDblMax = 1.7976931348623157e308;

    // Weight of an example: squared-loss objectives compare with 1.0 exactly,
    // the others test the sign.
    GLM_HD inline bool   is_pos_eq(float y) { return y == 1.0f; }
    GLM_HD inline bool   is_pos_sign(float y) { return y > 0.0f; }
    GLM_HD inline double sign_of(float y) { return y > 0.0f ? 1.0 : -1.0; }

    // ---- primal losses: derivatives with respect to the margin ----

    // Squared loss c/2 (m - y)^2.
    GLM_HD inline void squared_derivatives(double c, float y, double m, double& g, double& h)
    {
        g = (m - double(y)) * c;
        h = c;
    }

    // Logistic loss c log(1 + exp(-s m)). Beyond about |m| = 709 exp()
    // overflows; the limits are then g = c t (the saturated gradient) and h = 0.
    // Everything in range is computed as written.
    GLM_HD inline void logistic_derivatives(double c, bool pos, double m, double& g, double& h)
    {
        double e, t;
        if (pos) {
            e = exp(-m);
            t = -1.0;
        } else {
            e = exp(m);
            t = 1.0;
        }
        if (e > kDblMax) {
            g = c * t;
            h = 0.0;
            return;
        }
        g = e * c * t / (1.0 + e);
        h = e * c / ((1.0 + e) * (1.0 + e));
    }

    // ---- primal coordinate steps (also used for the bias term) ----

    // Newton step on  lambda/2 a^2 + (quadratic model of the loss).
    GLM_HD inline double newton_l2_step(double lambda, double a, double A, double Q, double sigma, double sf = 1.0)
    {
        const double grad = lambda * a + A;
        const double H    = lambda + sigma * Q;
        // No curvature at all (lambda 0 and a point without weight): keep a.
        if (H == 0.0)
            return a;
        return a - (grad * sf) / H;
    }

    // Proximal (soft-threshold) step on  lambda |a| + (quadratic model).
    GLM_HD inline double soft_threshold_step(double lambda, double a, double A, double Q, double sigma,
                                             double sf = 1.0)
    {
        const double u   = sigma * Q + 1e-6;
        const double t   = a - (A * sf) / u;
        const double thr = fabs(t) - lambda / (u / sf);
        const double mag = thr > 0.0 ? thr : 0.0;
        return t < 0.0 ? -mag : mag;
    }

    // The three numbers of an objective, in the form device kernels receive by value.
    struct params_t {
        double lambda;
        double w_pos;
        double w_neg;
    };

    // ---- the working vector of the GPU epoch ----
    //
    // Per shared element the epoch keeps g (first derivative), h (curvature)
    // and z, which starts at g / h and moves by sigma x delta with every step.
    // An element without curvature (a saturated logistic term, a zero weight)
    // starts at 0 and contributes its gradient g instead of h z.
    GLM_HD inline double working_base(double g, double h) { return h != 0.0 ? g / h : 0.0; }
    GLM_HD inline double working_gradient(double g, double h, double z) { return h != 0.0 ? h * z : g; }

    // Derivatives of the dual shared term v^2 / (2 lambda).
    GLM_HD inline void dual_derivatives(double lambda, double v, double& g, double& h)
    {
        h = 1.0 / lambda;
        g = v * h;
    }

    // ---- the two loss families of the primal objectives ----

    // c/2 (m - y)^2, positive when y equals 1.0 exactly.
    struct SquaredLoss {
        GLM_HD static double weight(const params_t& p, float y) { return is_pos_eq(y) ? p.w_pos : p.w_neg; }
        GLM_HD static void   derivatives(const params_t& p, float y, double m, double& g, double& h)
        {
            squared_derivatives(weight(p, y), y, m, g, h);
        }
        GLM_HD static double loss(const params_t& p, float y, double m)
        {
            const double r = m - double(y);
            return weight(p, y) * 0.5 * (r * r);
        }
        // The convex conjugate of the loss at a derivative value z.
        GLM_HD static double conj(const params_t& p, float y, double z)
        {
            const double c = weight(p, y);
            return c == 0.0 ? 0.0 : z * z * 0.5 / c + z * double(y);
        }
    };

    // c log(1 + exp(-s m)), positive when y > 0. The value is evaluated as
    // written: a margin beyond about 709 on the wrong side costs inf.
    struct LogisticLoss {
        GLM_HD static double weight(const params_t& p, float y) { return is_pos_sign(y) ? p.w_pos : p.w_neg; }
        GLM_HD static void   derivatives(const params_t& p, float y, double m, double& g, double& h)
        {
            logistic_derivatives(weight(p, y), is_pos_sign(y), m, g, h);
        }
        GLM_HD static double loss(const params_t& p, float y, double m)
        {
            return weight(p, y) * log(exp(-sign_of(y) * m) + 1.0);
        }
        // The convex conjugate of the loss at a derivative value z = -s c q,
        // q in [0, 1]: c (q ln q + (1 - q) ln(1 - q)).
        GLM_HD static double conj(const params_t& p, float y, double z)
        {
            const double c = weight(p, y);
            if (c == 0.0)
                return 0.0;
            const double q = fmin(1.0, fmax(0.0, -sign_of(y) * z / c));
            return c * ((q > 0.0 ? q * log(q) : 0.0) + (q < 1.0 ? (1.0 - q) * log1p(-q) : 0.0));
        }
    };

    // ---- the two regularisers, each with its coordinate step ----

    struct L2Regularizer {
        static constexpr bool l1_reg = false;
        GLM_HD static double  step(const params_t& p, double a, double A, double Q, double sigma, double sf = 1.0)
        {
            return newton_l2_step(p.lambda, a, A, Q, sigma, sf);
        }
        GLM_HD static double regularizer(const params_t& p, double u) { return 0.5 * p.lambda * (u * u); }
    };

    struct L1Regularizer {
        static constexpr bool l1_reg = true;
        GLM_HD static double  step(const params_t& p, double a, double A, double Q, double sigma, double sf = 1.0)
        {
            return soft_threshold_step(p.lambda, a, A, Q, sigma, sf);
        }
        GLM_HD static double regularizer(const params_t& p, double u) { return p.lambda * fabs(u); }
    };

    // A primal objective is a loss family plus a regulariser; the L1 ones report
    // their non-zero coordinates.
    template <class Loss, class Reg> struct Primal : Loss, Reg {
        using loss_t                     = Loss;
        using reg_t                      = Reg;
        static constexpr bool primal     = true;
        static constexpr bool reports_nz   = Reg::l1_reg;
        static constexpr bool shrinks      = false;
        static constexpr bool interior_box = false;
    };

} // namespace objf

// Common shape of the objective classes: three doubles, and params_t holding
// the same three in the same order (the form device kernels receive).
#define GLM_OBJECTIVE_FIELDS(Name)                                                                                     \
public:                                                                                                                \
    using params_t = objf::params_t;                                                                                   \
    Name(double lambda_, double w_pos_, double w_neg_)                                                                 \
        : lambda(lambda_)                                                                                              \
        , w_pos(w_pos_)                                                                                                \
        , w_neg(w_neg_)                                                                                                \
    {                                                                                                                  \
    }                                                                                                                  \
    ~Name() override {}                                                                                                \
    params_t get_params() const { return params_t { lambda, w_pos, w_neg }; }                                          \
    double   lambda;                                                                                                   \
    double   w_pos;                                                                                                    \
    double   w_neg;

// ======================= primal objectives (transposed data) =======================

// Squared loss, L2 regulariser.
class PrimalRidgeRegression : public Objective, public objf::Primal<objf::SquaredLoss, objf::L2Regularizer> {
    GLM_OBJECTIVE_FIELDS(PrimalRidgeRegression)
};

// Squared loss, L1 regulariser.
class PrimalLassoRegression : public Objective, public objf::Primal<objf::SquaredLoss, objf::L1Regularizer> {
    GLM_OBJECTIVE_FIELDS(PrimalLassoRegression)
};

// Logistic loss, L2 regulariser.
class PrimalLogisticRegression : public Objective, public objf::Primal<objf::LogisticLoss, objf::L2Regularizer> {
    GLM_OBJECTIVE_FIELDS(PrimalLogisticRegression)
};

// Logistic loss, L1 regulariser.
class PrimalSparseLogisticRegression : public Objective,
                                       public objf::Primal<objf::LogisticLoss, objf::L1Regularizer> {
    GLM_OBJECTIVE_FIELDS(PrimalSparseLogisticRegression)
};

// ======================= dual objectives (untransposed data) =======================
//
// One variable alpha per example; the primal weights are v / lambda with
// v = sum alpha_i x_i. The step gets A = x_j . v / lambda (the margin) and
// Q = |x_j|^2 / lambda (bias feature included). pg and shrink are written by the
// two hinge machines only. loss is the example's weighted loss at margin m,
// for the duality gap of the stop rule (Solver.h).

// Squared loss: alpha unbounded.
class DualRidgeRegression : public Objective {
    GLM_OBJECTIVE_FIELDS(DualRidgeRegression)

    static constexpr bool primal       = false;
    static constexpr bool reports_nz   = false;
    static constexpr bool shrinks      = false;
    static constexpr bool interior_box = false;

    GLM_HD static double weight(const params_t& p, float y) { return objf::is_pos_eq(y) ? p.w_pos : p.w_neg; }
    GLM_HD static double init_value(const params_t&, float) { return 0.0; }
    GLM_HD static double step(const params_t& p, float y, double a, double A, double Q, double sigma, double, double,
                              double&, bool&, double sf = 1.0)
    {
        const double c = weight(p, y);
        // A weight of 0 pins alpha to 0 (the limit of the step as c -> 0).
        if (c == 0.0)
            return 0.0;
        const double grad = a / c + A - double(y);
        return a - (grad * sf) / (1.0 / c + sigma * Q);
    }
    GLM_HD static double dual_term(const params_t& p, float y, double alpha)
    {
        const double c = weight(p, y);
        if (c == 0.0)
            return 0.0;
        return alpha * alpha * 0.5 / c - double(y) * alpha;
    }
    GLM_HD static double loss(const params_t& p, float y, double m)
    {
        const double r = m - double(y);
        return weight(p, y) * 0.5 * (r * r);
    }
};

// Logistic loss: s*alpha kept in [1e-4, c - 1e-4].
class DualLogisticRegression : public Objective {
    GLM_OBJECTIVE_FIELDS(DualLogisticRegression)

    static constexpr bool primal     = false;
    static constexpr bool reports_nz = false;
    static constexpr bool shrinks    = false;
    // The box keeps every alpha 1e-4 away from both ends of [0, c], so the
    // stop rule's lower bound releases the alphas it holds (release below).
    static constexpr bool interior_box = true;

    GLM_HD static double weight(const params_t& p, float y) { return objf::is_pos_sign(y) ? p.w_pos : p.w_neg; }
    GLM_HD static double init_value(const params_t&, float y) { return y > 0.0f ? 0.001 : -0.001; }
    GLM_HD static double step(const params_t& p, float y, double a, double A, double Q, double sigma, double, double,
                              double&, bool&, double sf = 1.0)
    {
        const double c    = weight(p, y);
        const double s    = objf::sign_of(y);
        const double abar = s * a;
        const double grad = s * (log(abar / c) - log(1.0 - abar / c)) + A;
        const double nv   = a - (grad * sf) / (1.0 / (c - abar) + 1.0 / abar + sigma * Q);
        // fmin/fmax return the defined operand, so an undefined step ends in the box.
        if (y > 0.0f)
            return fmax(1e-4, fmin(nv, c - 1e-4));
        return fmax(1e-4 - c, fmin(nv, -1e-4));
    }
    GLM_HD static double dual_term(const params_t& p, float y, double alpha)
    {
        const double c = weight(p, y);
        if (c == 0.0)
            return 0.0;
        const double t  = objf::sign_of(y) * alpha / c;
        const double pp = fmax(t, 1e-15);
        const double qq = fmax(1.0 - t, 1e-15);
        return c * (pp * log(pp) + qq * log(qq));
    }
    // c log(1 + exp(-s m)), without overflow.
    GLM_HD static double loss(const params_t& p, float y, double m)
    {
        const double u = objf::sign_of(y) * m;
        return weight(p, y) * (fmax(-u, 0.0) + log1p(exp(-fabs(u))));
    }

    // An alpha that sits at an end of the box (or outside [0, c], which only
    // a weight below 1e-3 allows) is released to a_hat = s c sigma(-s m), the
    // minimiser of conj(a) + a m at its margin m: delta = a_hat - a, and
    // gain = conj(a) + a m - conj(a_hat) - a_hat m >= 0. Returns false, and
    // leaves both alone, for an alpha strictly inside the box. conj(a_hat) is
    // -c (t softplus(u) + (1 - t) softplus(-u)) with u = s m, t = sigma(-u),
    // exact where the clamped entropy of dual_term would not be.
    GLM_HD static bool release(const params_t& p, float y, double a, double m, double& delta, double& gain)
    {
        const double c    = weight(p, y);
        const double s    = objf::sign_of(y);
        const double abar = s * a;
        if (abar > 1e-4 && abar < c - 1e-4)
            return false;
        const double u        = s * m;
        const double t        = 1.0 / (1.0 + exp(u));
        const double one_t    = 1.0 / (1.0 + exp(-u));
        const double sp_pos   = fmax(u, 0.0) + log1p(exp(-fabs(u)));
        const double sp_neg   = fmax(-u, 0.0) + log1p(exp(-fabs(u)));
        const double conj_hat = -c * (t * sp_pos + one_t * sp_neg);
        delta                 = s * c * t - a;
        gain                  = (dual_term(p, y, a) - conj_hat) - delta * m;
        return true;
    }
    // Every alpha lies in [0, c]: the start (+-0.001) and the box fit inside it.
    GLM_HD static bool alphas_feasible(const params_t& p) { return p.w_pos >= 1e-3 && p.w_neg >= 1e-3; }
};

// Hinge loss: s*alpha in [0, c], with shrinking at both ends.
class DualL1SupportVectorMachine : public Objective {
    GLM_OBJECTIVE_FIELDS(DualL1SupportVectorMachine)

    static constexpr bool primal       = false;
    static constexpr bool reports_nz   = true;
    static constexpr bool shrinks      = true;
    static constexpr bool interior_box = false;

    GLM_HD static double weight(const params_t& p, float y) { return objf::is_pos_sign(y) ? p.w_pos : p.w_neg; }
    GLM_HD static double init_value(const params_t&, float) { return 0.0; }
    GLM_HD static double step(const params_t& p, float y, double a, double A, double Q, double sigma,
                              double pg_max_old, double pg_min_old, double& pg, bool& shrink, double sf = 1.0)
    {
        const double c    = weight(p, y);
        const double s    = objf::sign_of(y);
        const double abar = s * a;
        const double G    = s * A - 1.0;
        double       PG   = G;
        if (abar == 0.0)
            PG = fmin(0.0, G);
        if (abar == c)
            PG = fmax(0.0, PG);
        shrink = (abar == 0.0 && G > pg_max_old) || (abar == c && G < pg_min_old);
        pg     = PG;
        // With Q = 0 the quotient is infinite or undefined and the box decides.
        const double nv = a - (s * G * sf) / (sigma * Q);
        if (y > 0.0f)
            return fmax(0.0, fmin(nv, c));
        return fmax(-c, fmin(nv, 0.0));
    }
    GLM_HD static double dual_term(const params_t&, float y, double alpha) { return -objf::sign_of(y) * alpha; }
    GLM_HD static double loss(const params_t& p, float y, double m)
    {
        return weight(p, y) * fmax(0.0, 1.0 - objf::sign_of(y) * m);
    }
};

// Squared hinge loss: s*alpha >= 0, shrinking at 0.
class DualL2SupportVectorMachine : public Objective {
    GLM_OBJECTIVE_FIELDS(DualL2SupportVectorMachine)

    static constexpr bool primal       = false;
    static constexpr bool reports_nz   = true;
    static constexpr bool shrinks      = true;
    static constexpr bool interior_box = false;

    GLM_HD static double weight(const params_t& p, float y) { return objf::is_pos_sign(y) ? p.w_pos : p.w_neg; }
    GLM_HD static double init_value(const params_t&, float) { return 0.0; }
    GLM_HD static double step(const params_t& p, float y, double a, double A, double Q, double sigma,
                              double pg_max_old, double, double& pg, bool& shrink, double sf = 1.0)
    {
        const double c    = weight(p, y);
        const double s    = objf::sign_of(y);
        const double abar = s * a;
        const double grad = a * 0.5 / c - s + A;
        const double G    = s * grad;
        pg                = abar == 0.0 ? fmin(0.0, G) : G;
        shrink            = abar == 0.0 && G > pg_max_old;
        const double nv   = a - (grad * sf) / (0.5 / c + sigma * Q);
        if (y > 0.0f)
            return fmax(0.0, nv);
        return fmin(nv, 0.0);
    }
    GLM_HD static double dual_term(const params_t& p, float y, double alpha)
    {
        const double c = weight(p, y);
        if (c == 0.0)
            return 0.0;
        return alpha * alpha * 0.25 / c - objf::sign_of(y) * alpha;
    }
    GLM_HD static double loss(const params_t& p, float y, double m)
    {
        const double r = fmax(0.0, 1.0 - objf::sign_of(y) * m);
        return weight(p, y) * (r * r);
    }
};

namespace objf {

    // The duality gap P(w) - D(alpha) of a dual objective O and its dual
    // objective D(alpha), for the weights w = v / lambda that alpha gives, as
    // sums of one term per example, each taken at the example's value a and
    // margin m = x . w (Solver.h):
    //   gap:  c loss(m) + conj(a) + a m, which is >= 0 (Fenchel-Young) and 0
    //         when a is optimal for m;
    //   dual: -conj(a) - a m / 2 (the regulariser |v|^2 / (2 lambda) is the sum
    //         of a m / 2 over the examples).
    // conj is O::dual_term.
    //   gain: (dual logistic regression only) the summed gains of the
    //         alphas that the box holds, released (O::release; Solver.h).
    struct gap_sums_t {
        double gap  = 0.0;
        double dual = 0.0;
        double gain = 0.0;

        template <class O> GLM_HD void add(const params_t& p, float y, double a, double m)
        {
            const double conj = O::dual_term(p, y, a);
            const double am   = a * m;
            gap += (O::loss(p, y, m) + conj) + am;
            dual -= conj + 0.5 * am;
        }
        GLM_HD gap_sums_t& operator+=(const gap_sums_t& o)
        {
            gap += o.gap;
            dual += o.dual;
            gain += o.gain;
            return *this;
        }
    };

} // namespace objf

#undef GLM_OBJECTIVE_FIELDS

} // namespace glm
