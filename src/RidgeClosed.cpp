// Scalar Eigen: the AVX2 deliverable would otherwise fuse multiply-adds in
// the factorisation, and the two deliverables must fit the same coefficients.
#define EIGEN_DONT_VECTORIZE
#define EIGEN_DONT_PARALLELIZE
#include "RidgeClosed.h"

#include <omp.h>

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "OMP.h"

namespace glm {

namespace {

    using clock_type = std::chrono::system_clock;

    // Wall-clock seconds since t0, taken from a nanosecond count.
    double seconds_since(clock_type::time_point t0)
    {
        return static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count())
             * 1e-9;
    }

    // sum_k a[k] * b[k]: products in single precision, the sum in double
    // (four running sums, added pairwise at the end).
    double dot(const float* a, const float* b, uint64_t n)
    {
        // The four sums keep a fixed summation order that does not depend on the thread count.
        // With n = 6, elements 0 to 3 go one to each sum, and elements 4 and 5 both go to s0.
        double   s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        uint64_t k  = 0;
        for (; k + 4 <= n; k += 4) {
            s0 += static_cast<double>(a[k] * b[k]);
            s1 += static_cast<double>(a[k + 1] * b[k + 1]);
            s2 += static_cast<double>(a[k + 2] * b[k + 2]);
            s3 += static_cast<double>(a[k + 3] * b[k + 3]);
        }
        for (; k < n; k++)
            s0 += static_cast<double>(a[k] * b[k]);
        return (s0 + s1) + (s2 + s3);
    }

    // sum_k (a[k] * w[k]) * b[k], the products in single precision.
    double wdot(const float* a, const float* w, const float* b, uint64_t n)
    {
        // Each term is (a * w) * b rounded in float, then added in double, in the same four-sum
        // order as dot.
        double   s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        uint64_t k  = 0;
        for (; k + 4 <= n; k += 4) {
            s0 += static_cast<double>(a[k] * w[k] * b[k]);
            s1 += static_cast<double>(a[k + 1] * w[k + 1] * b[k + 1]);
            s2 += static_cast<double>(a[k + 2] * w[k + 2] * b[k + 2]);
            s3 += static_cast<double>(a[k + 3] * w[k + 3] * b[k + 3]);
        }
        for (; k < n; k++)
            s0 += static_cast<double>(a[k] * w[k] * b[k]);
        return (s0 + s1) + (s2 + s3);
    }

    // Pair p of the lower triangle in row order: (0,0), (1,0), (1,1), (2,0), ...
    void pair_of(uint64_t p, uint64_t& i, uint64_t& j)
    {
        // Inverts p = i(i+1)/2 + j through the square root, then corrects i by whole steps in case
        // rounding misses. For p = 4: sqrt(33) is about 5.745, giving i = 2 and j = 4 - 3 = 1, the
        // pair (2, 1).
        i = static_cast<uint64_t>((std::sqrt(8.0 * static_cast<double>(p) + 1.0) - 1.0) * 0.5);
        while (i * (i + 1) / 2 > p)
            i--;
        while ((i + 1) * (i + 2) / 2 <= p)
            i++;
        j = p - i * (i + 1) / 2;
    }

} // namespace

RidgeClosed::profile_t& RidgeClosed::profile_t::operator+=(const profile_t& o)
{
    t_means += o.t_means;
    t_subtract += o.t_subtract;
    t_gramm += o.t_gramm;
    t_uvec += o.t_uvec;
    t_reg += o.t_reg;
    t_solve += o.t_solve;
    t_intercept += o.t_intercept;
    return *this;
}

double RidgeClosed::profile_t::total() const
{
    return t_means + t_subtract + t_gramm + t_uvec + t_reg + t_solve + t_intercept;
}

void RidgeClosed::profile_t::print() const
{
    // Each phase is shown as its share of the accumulated total.
    const double inv = 1.0 / total();
    std::printf("RidgeClosed::profile\n");
    std::printf("t_means:     %e (%4.1f%%)\n", t_means, t_means * 100.0 * inv);
    std::printf("t_subtract:  %e (%4.1f%%)\n", t_subtract, t_subtract * 100.0 * inv);
    std::printf("t_gramm:     %e (%4.1f%%)\n", t_gramm, t_gramm * 100.0 * inv);
    std::printf("t_uvec:      %e (%4.1f%%)\n", t_uvec, t_uvec * 100.0 * inv);
    std::printf("t_reg:       %e (%4.1f%%)\n", t_reg, t_reg * 100.0 * inv);
    std::printf("t_solve:     %e (%4.1f%%)\n", t_solve, t_solve * 100.0 * inv);
    std::printf("t_intercept: %e (%4.1f%%)\n", t_intercept, t_intercept * 100.0 * inv);
}

// Without a given profile the solver owns a fresh one; a shared profile lets several fits add
// their timings to the same counters.
RidgeClosed::RidgeClosed(double regularizer_, bool fit_intercept_, uint32_t n_threads_,
                         std::shared_ptr<profile_t> profile_)
    : regularizer(regularizer_)
    , fit_intercept(fit_intercept_)
    , n_threads(n_threads_)
    , profile(profile_ ? std::move(profile_) : std::make_shared<profile_t>())
{
}

// x is feature-major: feature c occupies x[c * num_ex] up to x[c * num_ex + num_ex - 1]. Each
// feature's mean is summed in double within one parallel iteration. W is the example count, the
// total weight of an unweighted fit.
void RidgeClosed::compute_means(const std::vector<float>& x, const double* y, std::vector<float>& means, float& ybar,
                                float& W) const
{
    const uint64_t n   = num_ex;
    const double   inv = 1.0 / static_cast<double>(n);
    OMP::parallel_for(int64_t(0), int64_t(num_ft), [&](int64_t c) {
        const float* xc = x.data() + static_cast<uint64_t>(c) * n;
        double       s  = 0.0;
        for (uint64_t k = 0; k < n; k++)
            s += static_cast<double>(xc[k]);
        means[c] = static_cast<float>(inv * s);
    });
    double sy = 0.0;
    for (uint64_t k = 0; k < n; k++)
        sy += y[k];
    ybar = static_cast<float>(sy / static_cast<double>(n));
    W    = static_cast<float>(n);
}

// W is the weight total and the divisor of every mean; each x * w product is rounded to float
// before the double sum.
void RidgeClosed::compute_weighted_means(const std::vector<float>& x, const double* y, const float* w,
                                         std::vector<float>& means, float& ybar, float& W) const
{
    const uint64_t n  = num_ex;
    double         Wd = 0.0;
    for (uint64_t k = 0; k < n; k++)
        Wd += static_cast<double>(w[k]);
    W                = static_cast<float>(Wd);
    const double inv = 1.0 / Wd;
    OMP::parallel_for(int64_t(0), int64_t(num_ft), [&](int64_t c) {
        const float* xc = x.data() + static_cast<uint64_t>(c) * n;
        double       s  = 0.0;
        for (uint64_t k = 0; k < n; k++)
            s += static_cast<double>(xc[k] * w[k]);
        means[c] = static_cast<float>(inv * s);
    });
    double sy = 0.0;
    for (uint64_t k = 0; k < n; k++)
        sy += static_cast<double>(w[k]) * y[k];
    ybar = static_cast<float>(sy / Wd);
}

void RidgeClosed::compute_gramm_matrix(const std::vector<float>& x, std::vector<float>& G) const
{
    const uint64_t n = num_ex, D = num_ft;
    // Only the D(D + 1)/2 lower-triangle entries are computed, one dot product each (6 for D = 3).
    // They are then copied to the upper triangle so G is symmetric in row-major order.
    OMP::parallel_for(int64_t(0), int64_t(D * (D + 1) / 2), [&](int64_t p) {
        uint64_t i, j;
        pair_of(static_cast<uint64_t>(p), i, j);
        G[i * D + j] = static_cast<float>(dot(x.data() + i * n, x.data() + j * n, n));
    });
    OMP::parallel_for(int64_t(0), int64_t(D), [&](int64_t i) {
        for (uint64_t j = static_cast<uint64_t>(i) + 1; j < D; j++)
            G[static_cast<uint64_t>(i) * D + j] = G[j * D + static_cast<uint64_t>(i)];
    });
}

void RidgeClosed::compute_weighted_gramm_matrix(const std::vector<float>& x, const float* w,
                                                std::vector<float>& G) const
{
    const uint64_t n = num_ex, D = num_ft;
    OMP::parallel_for(int64_t(0), int64_t(D * (D + 1) / 2), [&](int64_t p) {
        uint64_t i, j;
        pair_of(static_cast<uint64_t>(p), i, j);
        G[i * D + j] = static_cast<float>(wdot(x.data() + i * n, w, x.data() + j * n, n));
    });
    OMP::parallel_for(int64_t(0), int64_t(D), [&](int64_t i) {
        for (uint64_t j = static_cast<uint64_t>(i) + 1; j < D; j++)
            G[static_cast<uint64_t>(i) * D + j] = G[j * D + static_cast<uint64_t>(i)];
    });
}

// Runs in order: optional weight rescaling, means (only with an intercept), the Gram matrix X^T W
// X, the right side u = X^T W y, centring by the means, the regularizer on the diagonal, an LDLT
// solve for coef, and the intercept. x is feature-major, and its length fixes the feature count as
// x.size() / num_ex_.
void RidgeClosed::fit(uint32_t num_ex_, const std::vector<float>& x, const double* y, const float* w)
{
    // With zero examples, the feature count below would be a division by zero.
    if (num_ex_ == 0)
        throw std::runtime_error("RidgeClosed: there are no examples to fit.");
    // A thread count of 0 means one thread per processor.
    omp_set_num_threads(n_threads > 0 ? static_cast<int>(n_threads) : omp_get_num_procs());
    num_ex = num_ex_;
    const uint64_t D64 = x.size() / num_ex;
    if (D64 > UINT32_MAX)
        throw std::runtime_error("RidgeClosed: too many features.");
    num_ft           = static_cast<uint32_t>(D64);
    const uint64_t D = num_ft;
    profile_t&     pr = *profile;

    // The Gram matrix is a float, in which the products of weights far from 1
    // overflow or vanish. Such weights are scaled by a power of two that
    // brings the largest to [1, 2), and the regularizer with them: the same
    // coefficients.
    double             reg = regularizer;
    std::vector<float> scaled;
    if (w != nullptr) {
        float wmax = 0.0f;
        for (uint64_t k = 0; k < num_ex; k++)
            wmax = std::max(wmax, w[k]);
        // With wmax = 2^100, ilogb gives 100 and e = -100: the largest weight becomes 1 and the
        // regularizer shrinks by 2^100. Both sides of (X^T W X + reg I) c = X^T W y scale by 2^e,
        // and weighted means do not change, so in exact arithmetic coef and the intercept are the
        // same.
        if (wmax > 0x1p90f || (wmax > 0.0f && wmax < 0x1p-90f)) {
            const int e = -std::ilogb(wmax);
            scaled.resize(num_ex);
            for (uint64_t k = 0; k < num_ex; k++)
                scaled[k] = static_cast<float>(std::ldexp(static_cast<double>(w[k]), e));
            w   = scaled.data();
            reg = std::ldexp(regularizer, e);
        }
    }

    std::vector<float> means(D, 0.0f);
    float              ybar = 0.0f, W = 0.0f;
    auto               t0   = clock_type::now();
    if (fit_intercept) {
        if (w != nullptr)
            compute_weighted_means(x, y, w, means, ybar, W);
        else
            compute_means(x, y, means, ybar, W);
        // Means are computed and timed only when an intercept is fitted; otherwise means, ybar and
        // W stay zero and the centring step is skipped.
        pr.t_means += seconds_since(t0);
    }

    std::vector<float> G(D * D);
    t0 = clock_type::now();
    if (w != nullptr)
        compute_weighted_gramm_matrix(x, w, G);
    else
        compute_gramm_matrix(x, G);
    pr.t_gramm += seconds_since(t0);

    std::vector<float> u(D);
    t0 = clock_type::now();
    {
        const uint64_t n = num_ex;
        // u[c] = sum_k x[c][k] w[k] y[k], summed in double for each feature.
        OMP::parallel_for(int64_t(0), int64_t(D), [&](int64_t c) {
            const float* xc = x.data() + static_cast<uint64_t>(c) * n;
            double       s  = 0.0;
            if (w != nullptr) {
                for (uint64_t k = 0; k < n; k++)
                    s += static_cast<double>(xc[k] * w[k]) * y[k];
            } else {
                for (uint64_t k = 0; k < n; k++)
                    s += static_cast<double>(xc[k]) * y[k];
            }
            u[c] = static_cast<float>(s);
        });
    }
    pr.t_uvec += seconds_since(t0);

    if (fit_intercept) {
        t0 = clock_type::now();
        // Centring without forming centred data: sum_k w_k (x_ak - m_a)(x_ik - m_i) equals G[a][i]
        // - W m_a m_i when the m are the weighted means; u is centred the same way below.
        OMP::parallel_for_collapse_2(int64_t(0), int64_t(D), int64_t(0), int64_t(D), [&](int64_t a, int64_t i) {
            G[static_cast<uint64_t>(a) * D + static_cast<uint64_t>(i)] -= (means[i] * means[a]) * W;
        });
        const float yw = ybar * W;
        OMP::parallel_for(int64_t(0), int64_t(D), [&](int64_t i) { u[i] -= yw * means[i]; });
        pr.t_subtract += seconds_since(t0);
    }

    t0 = clock_type::now();
    OMP::parallel_for(int64_t(0), int64_t(D), [&](int64_t i) {
        float& g = G[static_cast<uint64_t>(i) * D + static_cast<uint64_t>(i)];
        // The regularizer, scaled along with the weights when they were scaled, is added in double
        // and rounded once to float.
        g        = static_cast<float>(static_cast<double>(g) + reg);
    });
    pr.t_reg += seconds_since(t0);

    coef.assign(D, 0.0f);
    t0 = clock_type::now();
    if (D > 0) {
        using mat_t = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        // G is viewed in place as row-major, and the LDLT factorisation, which pivots, reads its
        // lower triangle. With D = 0 the solve is skipped and coef stays empty.
        Eigen::Map<const mat_t>           Gm(G.data(), static_cast<Eigen::Index>(D), static_cast<Eigen::Index>(D));
        Eigen::LDLT<mat_t, Eigen::Lower>  ldlt(Gm);
        Eigen::Map<const Eigen::VectorXf> um(u.data(), static_cast<Eigen::Index>(D));
        Eigen::Map<Eigen::VectorXf>       cm(coef.data(), static_cast<Eigen::Index>(D));
        cm = ldlt.solve(um);
    }
    pr.t_solve += seconds_since(t0);

    t0        = clock_type::now();
    intercept = 0.0f;
    if (fit_intercept) {
        // intercept = ybar - sum_i m_i coef_i, accumulated in float in feature order.
        intercept = ybar;
        for (uint64_t i = 0; i < D; i++)
            intercept = intercept - means[i] * coef[i];
    }
    pr.t_intercept += seconds_since(t0);
}

// x is feature-major like fit's input, and the row count is x.size() / num_ft; a num_ft of 0 is
// refused because that division would be by zero. Each output is intercept + sum_c x_c coef_c in
// double.
void RidgeClosed::predict(const std::vector<float>& x, double* out) const
{
    omp_set_num_threads(n_threads > 0 ? static_cast<int>(n_threads) : omp_get_num_procs());
    if (num_ft == 0)
        throw std::runtime_error("RidgeClosed: the model has not been fitted.");
    const uint64_t D    = num_ft;
    const uint64_t rows = x.size() / D;
    // Rows in blocks, components inside: each row's sum runs in component
    // order while the features are read contiguously.
    constexpr uint64_t B       = 256;
    // With 1000 rows and B = 256 there are 4 blocks, the last covering rows 768 to 999; each block
    // keeps its 256 sums on the stack.
    const uint64_t     nblocks = (rows + B - 1) / B;
    const double       b0      = static_cast<double>(intercept);
    OMP::parallel_for(int64_t(0), int64_t(nblocks), [&](int64_t blk) {
        const uint64_t lo = static_cast<uint64_t>(blk) * B;
        const uint64_t hi = std::min(rows, lo + B);
        double         acc[B];
        for (uint64_t i = lo; i < hi; i++)
            acc[i - lo] = b0;
        for (uint64_t c = 0; c < D; c++) {
            const float* xc = x.data() + c * rows;
            const float  cc = coef[c];
            for (uint64_t i = lo; i < hi; i++)
                acc[i - lo] += static_cast<double>(xc[i] * cc);
        }
        for (uint64_t i = lo; i < hi; i++)
            out[i] = acc[i - lo];
    });
}

} // namespace glm
