// The interface of every linear solver, and the training-history record.
//
// Partition protocol: each solver hands out its contribution to the shared
// vector (init, get_update); the caller sums the contributions element-wise
// and hands the sum back with set_shared. A solver over the whole dataset may
// be given null buffers instead and then keeps the shared vector itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Dataset.h"
#include "Objective.h"

namespace glm {

// One record per reported epoch.
struct history_t {
    uint32_t epoch;      // epochs completed (0: right after init)
    double   t_elap_sec; // training time so far
    double   train_obj;  // partial_cost at that point
};

// Stop rule of the coordinate-descent epochs: the coordinates' summed change
// is below tol of their summed size. An epoch that changed nothing has
// converged whatever tol says, also when every coordinate is 0 (0 / 0).
inline bool relative_change_converged(double tol, double change, double size)
{
    return change == 0.0 || tol > change / size;
}

// The dual objectives' coordinates can settle long before they solve the
// problem (with a small lambda they move little while the weights v / lambda
// are still far off), and so can a threaded primal run's (its steps shrink
// with the thread count), so a run must also show that it is near the
// optimum (HostSolver::near_optimum says which runs). For dual variables
// alpha and the weights w = v / lambda they give, weak duality
// D(alpha) <= P* <= P(w) bounds the distance by the duality gap
// P(w) - D(alpha), a sum of one term per example that is >= 0 and is 0 at the
// optimum (objf::gap_sums_t). A dual run has converged when the
// relative-change rule holds and the gap is at most kGapPerTol tol of
// D(alpha): then P(w) <= (1 + kGapPerTol tol) P*, within 1% at tol 1e-3. A
// primal run takes its dual point from its loss derivatives.
constexpr double kGapPerTol = 10.0;

// Sums beyond double (a margin that overflows) confirm nothing.
inline bool duality_gap_closed(double tol, const objf::gap_sums_t& s)
{
    return std::isfinite(s.dual) && s.gap <= kGapPerTol * tol * s.dual;
}

// The dual logistic regression keeps every alpha in [1e-4, c - 1e-4], so
// D(alpha) stays below the optimum by what the box holds back, and the gap
// above cannot close on data fitted with margins beyond about 9.2 even when
// P(w) is at the optimum. Its lower bound is therefore taken at a point the
// box does not hold: alpha + t delta, where delta releases every alpha at an
// end of the box to its best value at its current margin (O::release) and is
// 0 elsewhere. That point lies in [0, c] for t in [0, 1] (between alpha and
// the released values), so weak duality makes D(alpha + t delta) a lower
// bound on P*. With Delta = sum delta_i x_i (bias feature included) and
// v . Delta / lambda = sum delta_i m_i,
//   D(alpha + t delta) = D(alpha) + sum_i phi_i(t) - t^2 |Delta|^2 / (2 lambda),
//   phi_i(t) = conj(a_i) - conj(a_i + t delta_i) - t delta_i m_i,
// and each phi_i is concave with phi_i(0) = 0, so phi_i(t) >= t phi_i(1) =
// t gain_i. Hence P* >= D(alpha) + t G - t^2 K with G = sum gain_i and
// K = |Delta|^2 / (2 lambda), for every t in [0, 1]; the best one,
// min(1, G / (2 K)), is taken.
// With a weight below 1e-3 an alpha may lie outside [0, c] (D(alpha) is then
// no bound), and only t = 1, where every such alpha is released, is used.
// Returns the sums with the gap and the dual objective measured against that
// bound; delta_sq is |Delta|^2.
inline objf::gap_sums_t release_box(const objf::gap_sums_t& s, const objf::params_t& p, double delta_sq)
{
    const double G = s.gain, K = delta_sq / (2.0 * p.lambda);
    double       up;
    if (!DualLogisticRegression::alphas_feasible(p))
        up = G - K;
    else if (!(G > 0.0))
        up = 0.0;
    else if (2.0 * K <= G)
        up = G - K;
    else
        up = G * (G / (4.0 * K)); // t = G / (2 K)
    objf::gap_sums_t r = s;
    r.gap -= up;
    r.dual += up;
    return r;
}

// The gap needs every example's margin, a pass over the data, so it is
// measured only in epochs that meet the relative-change rule, and after a
// measurement that finds it open the next one waits one such epoch longer than
// the last wait (0, 1, 2, ...): a run that settles long before it nears the
// optimum spends about sqrt(2 E) passes on E such epochs.
class gap_check_schedule_t {
public:
    void restart()
    {
        wait_ = 0;
        skip_ = 0;
    }
    // Called in an epoch that meets the relative-change rule: measure now?
    bool due()
    {
        if (skip_ == 0)
            return true;
        skip_--;
        return false;
    }
    void found_open() { skip_ = ++wait_; }

private:
    uint32_t wait_ = 0;
    uint32_t skip_ = 0;
};

class Solver {
public:
    // sgd_layout: only the private SGD solver sets it (shared vector over the
    // examples, one model entry per feature, untransposed data).
    Solver(Dataset* data, Objective* obj, double sigma, double tol, bool add_bias, double bias_val,
           bool sgd_layout = false)
        : data_(data)
        , obj_(obj)
        , sigma_(sigma)
        , tol_(tol)
        , add_bias_(add_bias)
        , bias_val_(bias_val)
    {
        if (data == nullptr || obj == nullptr)
            throw std::runtime_error("A solver needs a dataset and an objective.");
        if (sgd_layout) {
            shared_len_ = data->get_num_ex();
            model_len_  = data->get_num_ft();
        } else {
            shared_len_ = data->get_transpose() ? data->get_num_ex() : data->get_num_ft() + (add_bias ? 1u : 0u);
            model_len_  = data->get_this_num_pt();
        }
    }

    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    virtual ~Solver() {}

    // Starts a run: model at its starting point, contribution to the shared
    // vector written to shared_out (null: kept as the agreed vector).
    virtual void init(double* shared_out) = 0;
    // The element-wise sum of all partitions' contributions.
    virtual void set_shared(const double* shared) = 0;
    // One epoch; true when converged. shared_delta as shared_out of init.
    virtual bool get_update(double* shared_delta) = 0;
    // This partition's share of the training objective.
    virtual double partial_cost() = 0;
    // Writes this partition's part of the model (primal-weight form) into a
    // zero-filled array of num_ft (+1 with a bias) doubles.
    virtual void get_model(double* model) = 0;
    // Appends the global indices of the coordinates with |value| > 1e-5.
    virtual void get_nz_coordinates(std::vector<uint32_t>& indices) = 0;

protected:
    Dataset*   data_;
    Objective* obj_;
    double     sigma_;
    double     tol_;
    bool       add_bias_;
    double     bias_val_;
    double*    model_         = nullptr;
    double     bias_          = 0.0;
    double*    shared_        = nullptr;
    double*    shared_cached_ = nullptr;
    uint32_t   shared_len_    = 0;
    uint32_t   model_len_     = 0;
};

} // namespace glm
