// Closed-form, optionally sample-weighted ridge regression:
//
//   min_{coef, b}  sum_k w_k (y_k - b - coef . x_k)^2 + regularizer |coef|^2
//
// With fit_intercept the features and targets are centred on their weighted
// means (the intercept is not penalised), so the normal equations are
//   (sum_k w_k (x_k - m)(x_k - m)^T + regularizer I) coef = sum_k w_k (x_k - m)(y_k - ybar)
// and b = ybar - m . coef; without it, b = 0 and nothing is centred.
// The Gram matrix and the right-hand side are single precision with every sum
// over the examples accumulated in double; the system is solved by an LDLT
// factorisation with symmetric pivoting (Eigen). Pivots that vanish (not above
// the smallest normal float) give zero in their direction instead of failing.
//
// The booster's kernel-ridge learner fits one per regressor and round on the
// random Fourier features.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace glm {

class RidgeClosed {
public:
    // Wall-clock seconds of the phases of fit, added up over fits.
    struct profile_t {
        double t_means     = 0.0;
        double t_subtract  = 0.0;
        double t_gramm     = 0.0;
        double t_uvec      = 0.0;
        double t_reg       = 0.0;
        double t_solve     = 0.0;
        double t_intercept = 0.0;

        profile_t& operator+=(const profile_t& o);
        double     total() const;
        // "RidgeClosed::profile" and one line per phase with its share.
        void print() const;
    };

    RidgeClosed(double regularizer, bool fit_intercept, uint32_t n_threads, std::shared_ptr<profile_t> profile);

    // x: num_ft x num_ex features, feature-major (feature c of example k at
    // c * num_ex + k); num_ft = x.size() / num_ex. y: num_ex targets;
    // w: num_ex weights or null (unit weights).
    void fit(uint32_t num_ex, const std::vector<float>& x, const double* y, const float* w);

    // out[i] = intercept + sum_c x[c * rows + i] * coef[c], rows = x.size() / num_ft.
    void predict(const std::vector<float>& x, double* out) const;

    double                     regularizer;
    bool                       fit_intercept;
    uint32_t                   n_threads;
    std::shared_ptr<profile_t> profile;
    uint32_t                   num_ex = 0;
    uint32_t                   num_ft = 0;
    std::vector<float>         coef;
    float                      intercept = 0.0f;

private:
    // Feature means, target mean ybar and weight sum W (num_ex without weights).
    void compute_means(const std::vector<float>& x, const double* y, std::vector<float>& means, float& ybar,
                       float& W) const;
    void compute_weighted_means(const std::vector<float>& x, const double* y, const float* w,
                                std::vector<float>& means, float& ybar, float& W) const;
    // Row-major num_ft x num_ft Gram matrix (lower triangle computed, then mirrored).
    void compute_gramm_matrix(const std::vector<float>& x, std::vector<float>& G) const;
    void compute_weighted_gramm_matrix(const std::vector<float>& x, const float* w, std::vector<float>& G) const;
};

} // namespace glm
