// Shared helpers of the solver tests: small problems, datasets built directly
// from arrays, and optimality measures computed independently of the solver.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DenseDatasetInt.h"
#include "HostSolver.h"
#include "Objective.h"
#include "SparseDataset.h"
#include "TrainModel.h"

namespace solver_test {

// A dense problem held row-major (example by example).
struct Problem {
    uint32_t           n = 0, d = 0;
    std::vector<float> x; // n * d
    std::vector<float> y; // n
    float at(uint32_t i, uint32_t j) const { return x[uint64_t(i) * d + j]; }
};

// Random n x d matrix with about a third of the values zero; labels either
// +-1 (classification) or real targets, from a planted weight vector and
// gaussian noise.
inline Problem make_problem(uint32_t n, uint32_t d, bool classification, uint32_t seed, float noise_sd = 0.5f)
{
    std::mt19937                          gen(seed);
    std::normal_distribution<float>       nd(0.0f, 1.0f);
    std::uniform_real_distribution<float> ud(0.0f, 1.0f);
    Problem                               p;
    p.n = n;
    p.d = d;
    p.x.resize(uint64_t(n) * d);
    p.y.resize(n);
    std::vector<float> w(d);
    for (auto& v : w)
        v = nd(gen);
    for (uint32_t i = 0; i < n; i++) {
        float m = 0.0f;
        for (uint32_t j = 0; j < d; j++) {
            const float v     = ud(gen) < 0.33f ? 0.0f : nd(gen);
            p.x[uint64_t(i) * d + j] = v;
            m += v * w[j];
        }
        const float noise = noise_sd * nd(gen);
        p.y[i]            = classification ? ((m + noise) > 0.0f ? 1.0f : -1.0f) : m + noise;
    }
    return p;
}

// Owns the arrays a dataset views.
template <class D> struct Held {
    std::vector<float>    labs, val;
    std::vector<uint64_t> start;
    std::vector<uint32_t> ind;
    std::shared_ptr<D>    ds;
    D*                    get() { return ds.get(); }
};

inline uint32_t count_pos(const std::vector<float>& y)
{
    uint32_t c = 0;
    for (float v : y)
        c += v > 0.0f;
    return c;
}

// Dense dataset; transposed: stored feature by feature.
inline std::shared_ptr<Held<glm::DenseDataset>> dense(const Problem& p, bool transpose)
{
    auto h  = std::make_shared<Held<glm::DenseDataset>>();
    h->labs = p.y;
    if (!transpose) {
        h->val = p.x;
    } else {
        h->val.resize(p.x.size());
        for (uint32_t j = 0; j < p.d; j++)
            for (uint32_t i = 0; i < p.n; i++)
                h->val[uint64_t(j) * p.n + i] = p.at(i, j);
    }
    const uint32_t npt = transpose ? p.d : p.n;
    const uint32_t pos = count_pos(p.y);
    h->ds = std::make_shared<glm::DenseDataset>(transpose, p.n, p.d, npt, 1, 0, 0, uint64_t(p.n) * p.d, pos,
                                                p.n - pos, h->labs.data(), h->val.data(), false);
    return h;
}

// Sparse dataset of the non-zeros: CSR of examples, or CSC (points are
// features) when transposed.
inline std::shared_ptr<Held<glm::SparseDataset>> sparse(const Problem& p, bool transpose)
{
    auto h  = std::make_shared<Held<glm::SparseDataset>>();
    h->labs = p.y;
    const uint32_t npt = transpose ? p.d : p.n;
    const uint32_t len = transpose ? p.n : p.d;
    h->start.push_back(0);
    for (uint32_t a = 0; a < npt; a++) {
        for (uint32_t b = 0; b < len; b++) {
            const float v = transpose ? p.at(b, a) : p.at(a, b);
            if (v != 0.0f) {
                h->ind.push_back(b);
                h->val.push_back(v);
            }
        }
        h->start.push_back(h->ind.size());
    }
    const uint32_t pos = count_pos(p.y);
    h->ds = std::make_shared<glm::SparseDataset>(transpose, p.n, p.d, npt, 1, 0, 0, uint64_t(h->ind.size()), pos,
                                                 p.n - pos, h->labs.data(), h->start.data(), h->ind.data(),
                                                 h->val.data());
    return h;
}

// Everything a fit returns.
struct Fit {
    std::vector<double>         model;
    uint32_t                    n_iter = 0;
    std::vector<uint32_t>       nz;
    std::vector<glm::history_t> hist;
};

template <class D, class O>
Fit fit(D* ds, double lambda, double w_pos, double w_neg, uint32_t epochs, uint64_t threads, bool bias, double tol,
        double bias_val = 1.0, uint32_t history_mode = 2, uint32_t verbose = 0)
{
    O   obj(lambda, w_pos, w_neg);
    Fit f;
    f.model = glm::train_model<D, O>(ds, &obj, epochs, false, {}, f.n_iter, f.nz, f.hist, history_mode, threads,
                                     verbose, bias, tol, bias_val);
    return f;
}

// Margins x_i . w (+ bias * bias_val).
inline std::vector<double> margins(const Problem& p, const std::vector<double>& w, bool bias, double bias_val)
{
    std::vector<double> m(p.n, 0.0);
    for (uint32_t i = 0; i < p.n; i++) {
        double s = 0.0;
        for (uint32_t j = 0; j < p.d; j++)
            s += double(p.at(i, j)) * w[j];
        if (bias)
            s += w[p.d] * bias_val;
        m[i] = s;
    }
    return m;
}

// The loss family of an objective, evaluated without the solver.
enum class Loss { Squared, Logistic, Hinge, SquaredHinge };

inline double weight_of(bool eq_test, float y, double w_pos, double w_neg)
{
    return (eq_test ? y == 1.0f : y > 0.0f) ? w_pos : w_neg;
}

// Primal objective of weights w: sum of weighted losses + regulariser
// (L1 or L2 over every weight, the bias included).
inline double primal_objective(const Problem& p, const std::vector<double>& w, Loss loss, bool l1, double lambda,
                               double w_pos, double w_neg, bool bias, double bias_val)
{
    const auto m   = margins(p, w, bias, bias_val);
    double     obj = 0.0;
    for (uint32_t i = 0; i < p.n; i++) {
        const double s = p.y[i] > 0.0f ? 1.0 : -1.0;
        switch (loss) {
        case Loss::Squared:
            obj += weight_of(true, p.y[i], w_pos, w_neg) * 0.5 * (m[i] - p.y[i]) * (m[i] - p.y[i]);
            break;
        case Loss::Logistic:
            obj += weight_of(false, p.y[i], w_pos, w_neg) * std::log1p(std::exp(-s * m[i]));
            break;
        case Loss::Hinge:
            obj += weight_of(false, p.y[i], w_pos, w_neg) * std::max(0.0, 1.0 - s * m[i]);
            break;
        case Loss::SquaredHinge: {
            const double h = std::max(0.0, 1.0 - s * m[i]);
            obj += weight_of(false, p.y[i], w_pos, w_neg) * h * h;
            break;
        }
        }
    }
    for (double v : w)
        obj += l1 ? lambda * std::fabs(v) : 0.5 * lambda * v * v;
    return obj;
}

// Gradient of the smooth data term (squared or logistic loss) with respect to
// every weight, bias last.
inline std::vector<double> loss_gradient(const Problem& p, const std::vector<double>& w, Loss loss, double w_pos,
                                         double w_neg, bool bias, double bias_val)
{
    const auto          m = margins(p, w, bias, bias_val);
    std::vector<double> g(w.size(), 0.0);
    for (uint32_t i = 0; i < p.n; i++) {
        double dm;
        if (loss == Loss::Squared) {
            dm = weight_of(true, p.y[i], w_pos, w_neg) * (m[i] - p.y[i]);
        } else {
            const double s = p.y[i] > 0.0f ? 1.0 : -1.0;
            dm             = weight_of(false, p.y[i], w_pos, w_neg) * (-s) / (1.0 + std::exp(s * m[i]));
        }
        for (uint32_t j = 0; j < p.d; j++)
            g[j] += dm * p.at(i, j);
        if (bias)
            g[p.d] += dm * bias_val;
    }
    return g;
}

// Largest violation of the optimality conditions of loss + lambda/2 |w|^2
// (l1 false) or loss + lambda |w|_1 (l1 true).
inline double optimality_violation(const Problem& p, const std::vector<double>& w, Loss loss, bool l1, double lambda,
                                   double w_pos, double w_neg, bool bias, double bias_val)
{
    const auto g   = loss_gradient(p, w, loss, w_pos, w_neg, bias, bias_val);
    double     viol = 0.0;
    for (size_t j = 0; j < w.size(); j++) {
        double v;
        if (!l1)
            v = std::fabs(g[j] + lambda * w[j]);
        else if (w[j] != 0.0)
            v = std::fabs(g[j] + lambda * (w[j] > 0 ? 1.0 : -1.0));
        else
            v = std::max(0.0, std::fabs(g[j]) - lambda);
        viol = std::max(viol, v);
    }
    return viol;
}

inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b)
{
    double m = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return a.size() == b.size() ? m : INFINITY;
}

inline double max_abs(const std::vector<double>& a)
{
    double m = 0.0;
    for (double v : a)
        m = std::max(m, std::fabs(v));
    return m;
}

// Solves the k x k system held in a (k rows of k coefficients and the right
// side) by Gaussian elimination with pivoting.
inline std::vector<double> solve_linear(std::vector<std::vector<double>> a)
{
    const uint32_t k = uint32_t(a.size());
    for (uint32_t col = 0; col < k; col++) {
        uint32_t piv = col;
        for (uint32_t r = col + 1; r < k; r++)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col]))
                piv = r;
        std::swap(a[col], a[piv]);
        for (uint32_t r = 0; r < k; r++) {
            if (r == col)
                continue;
            const double f = a[r][col] / a[col][col];
            for (uint32_t s = col; s <= k; s++)
                a[r][s] -= f * a[col][s];
        }
    }
    std::vector<double> w(k);
    for (uint32_t r = 0; r < k; r++)
        w[r] = a[r][k] / a[r][r];
    return w;
}

// An example's features with the bias feature last.
inline std::vector<double> row_of(const Problem& p, uint32_t i, bool bias, double bias_val)
{
    std::vector<double> row(p.d + (bias ? 1 : 0));
    for (uint32_t j = 0; j < p.d; j++)
        row[j] = p.at(i, j);
    if (bias)
        row[p.d] = bias_val;
    return row;
}

// Ridge solution by the normal equations (X'CX + lambda I) w = X'Cy, with the
// bias as one more column of value bias_val.
inline std::vector<double> ridge_closed_form(const Problem& p, double lambda, double w_pos, double w_neg, bool bias,
                                             double bias_val)
{
    const uint32_t                   k = p.d + (bias ? 1 : 0);
    std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
    for (uint32_t i = 0; i < p.n; i++) {
        const double c   = weight_of(true, p.y[i], w_pos, w_neg);
        const auto   row = row_of(p, i, bias, bias_val);
        for (uint32_t r = 0; r < k; r++) {
            for (uint32_t s = 0; s < k; s++)
                a[r][s] += c * row[r] * row[s];
            a[r][k] += c * row[r] * p.y[i];
        }
    }
    for (uint32_t r = 0; r < k; r++)
        a[r][r] += lambda;
    return solve_linear(a);
}

// The optimum of weighted logistic loss + lambda/2 |w|^2 (bias included) by
// Newton's method with a backtracking line search, until the steps vanish or
// none lowers the objective any more.
inline std::vector<double> logistic_newton(const Problem& p, double lambda, double w_pos, double w_neg, bool bias,
                                           double bias_val)
{
    const uint32_t      k = p.d + (bias ? 1 : 0);
    std::vector<double> w(k, 0.0);
    auto obj = [&](const std::vector<double>& v) {
        return primal_objective(p, v, Loss::Logistic, false, lambda, w_pos, w_neg, bias, bias_val);
    };
    for (int it = 0; it < 200; it++) {
        const auto                       g = loss_gradient(p, w, Loss::Logistic, w_pos, w_neg, bias, bias_val);
        const auto                       m = margins(p, w, bias, bias_val);
        std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
        for (uint32_t i = 0; i < p.n; i++) {
            const double e   = std::exp(-std::fabs(m[i]));
            const double h   = weight_of(false, p.y[i], w_pos, w_neg) * e / ((1.0 + e) * (1.0 + e));
            const auto   row = row_of(p, i, bias, bias_val);
            for (uint32_t r = 0; r < k; r++)
                for (uint32_t s = 0; s < k; s++)
                    a[r][s] += h * row[r] * row[s];
        }
        for (uint32_t r = 0; r < k; r++) {
            a[r][r] += lambda;
            a[r][k] = g[r] + lambda * w[r];
        }
        const auto          step = solve_linear(a);
        const double        f0   = obj(w);
        std::vector<double> next(k);
        bool                lower = false;
        for (double t = 1.0; t > 1e-12 && !lower; t *= 0.5) {
            for (uint32_t r = 0; r < k; r++)
                next[r] = w[r] - t * step[r];
            lower = obj(next) <= f0 + 1e-13 * std::fabs(f0); // rounding near the optimum
        }
        if (!lower || max_abs_diff(next, w) <= 1e-15 * (1.0 + max_abs(w)))
            break;
        w = next;
    }
    return w;
}

} // namespace solver_test
