// The epoch driver of coordinate-descent training: builds the CPU or GPU
// solver, runs epochs until convergence or the epoch limit, keeps the history
// the caller asked for and returns the model.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSolverFactory.h"
#include "HostSolver.h"
#include "Predictors.h"
#include "Solver.h"

namespace glm {

namespace train_detail {

    // Most objectives' stop rule needs no second opinion.
    template <class D, class O> bool convergence_confirmed(D*, O*, Solver&, bool, double, uint32_t) { return true; }

    // Dual logistic regression: the stop rule watches the dual variables, and
    // with a small lambda they move little while the weights v / lambda are
    // still far from the optimum; the box that keeps every dual 1e-4 inside
    // its bounds then makes the solver settle on weights that do not solve the
    // problem at all. So a run that meets the rule must also show a duality
    // gap of at most half the primal objective. (The box alone leaves a gap
    // of a few percent on runs that have converged.) Data in device memory
    // cannot be read here; such runs keep the plain rule.
    constexpr double kDualLogisticGapShare = 0.5;

    template <class D>
    bool convergence_confirmed(D* data, DualLogisticRegression* obj, Solver& solver, bool add_bias, double bias_val,
                               uint32_t threads)
    {
        if (data->is_data_on_gpu())
            return true;
        const uint32_t      num_ft = data->get_num_ft();
        std::vector<double> w(uint64_t(num_ft) + (add_bias ? 1 : 0), 0.0);
        solver.get_model(w.data());
        const double minus_dual = solver.partial_cost();

        std::vector<double> margin(data->get_num_labs());
        predictors::jni::linear_prediction(data, w.data(), uint32_t(w.size()), margin.data(), threads, add_bias,
                                           bias_val);
        const auto   p    = obj->get_params();
        const float* labs = data->get_labs();
        double       loss = 0.0;
        for (uint64_t i = 0; i < margin.size(); i++) {
            // c log(1 + exp(-u)) without overflow.
            const double u = objf::sign_of(labs[i]) * margin[i];
            const double c = DualLogisticRegression::weight(p, labs[i]);
            loss += c * (std::max(-u, 0.0) + std::log1p(std::exp(-std::fabs(u))));
        }
        double reg = 0.0;
        for (double v : w)
            reg += 0.5 * (p.lambda * v) * v;
        // An objective beyond double confirms nothing (and inf <= inf would).
        const double primal = loss + reg;
        return std::isfinite(primal) && primal + minus_dual <= kDualLogisticGapShare * primal;
    }

} // namespace train_detail

// history_mode: 2 records epoch 0 and every epoch, 1 the last epoch, anything
// else nothing. Records are appended to `history`. n_threads 0 means the
// hardware concurrency. Returns num_ft (+1 with add_bias) doubles, bias last.
template <class D, class O>
std::vector<double> train_model(D* data, O* obj, uint32_t num_epochs, bool use_gpu, std::vector<uint32_t> device_ids,
                                uint32_t& n_iter, std::vector<uint32_t>& nz_coords, std::vector<history_t>& history,
                                uint32_t history_mode, uint64_t n_threads, uint32_t verbose, bool add_bias, double tol,
                                double bias_val)
{
    using clock = std::chrono::system_clock;

    // The limit is checked after each epoch, so 0 would never stop a run
    // that does not converge.
    if (num_epochs == 0)
        throw std::runtime_error("The number of epochs must be at least 1.");

    uint32_t threads = uint32_t(std::min<uint64_t>(n_threads, UINT32_MAX));
    if (threads == 0) {
        threads = std::thread::hardware_concurrency();
        if (threads == 0)
            threads = 1;
    }

    std::shared_ptr<Solver> solver;
    if (use_gpu)
        solver = make_device_solver<D, O>(data, obj, 1.0, tol, device_ids, threads, add_bias, bias_val);
    else
        solver = std::make_shared<HostSolver<D, O>>(data, obj, 0.0, tol, threads, add_bias, bias_val);

    if (verbose) {
        std::cout << std::string(32, '-') << std::endl;
        std::cout << "Training objective per iteration" << std::endl;
        std::cout << std::string(32, '-') << std::endl;
    }

    auto   t0    = clock::now();
    solver->init(nullptr);
    auto   t1    = clock::now();
    double t_sec = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-9;

    const bool record_all = history_mode == 2 || verbose;
    if (record_all) {
        const double cost = solver->partial_cost();
        if (verbose)
            printf("epoch: %5d, t_elap_sec: %10.2f, train_obj: %e\n", 0, t_sec, cost);
        if (history_mode == 2)
            history.push_back(history_t { 0, t_sec, cost });
    }

    uint32_t epoch = 0;
    for (;;) {
        t0             = clock::now();
        bool converged = solver->get_update(nullptr);
        t1             = clock::now();
        t_sec += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-9;
        epoch++;
        if (converged)
            converged = train_detail::convergence_confirmed(data, obj, *solver, add_bias, bias_val, threads);
        const bool stop = converged || epoch == num_epochs;
        if (record_all || (history_mode == 1 && stop)) {
            const double cost = solver->partial_cost();
            if (verbose)
                printf("epoch: %5d, t_elap_sec: %10.2f, train_obj: %e\n", int(epoch), t_sec, cost);
            if (history_mode == 2 || (history_mode == 1 && stop))
                history.push_back(history_t { epoch, t_sec, cost });
        }
        if (stop)
            break;
    }

    if (verbose) {
        if (epoch < num_epochs)
            std::cout << "[Info] Tolerance " << tol << " attained after " << epoch << " epochs." << std::endl;
        else
            std::cout << "[Info] Warning: did not converge within tolerance " << tol << std::endl;
    }

    n_iter = epoch;
    std::vector<double> model(uint64_t(data->get_num_ft()) + (add_bias ? 1 : 0), 0.0);
    solver->get_model(model.data());
    nz_coords.clear();
    solver->get_nz_coordinates(nz_coords);
    solver.reset();
    return model;
}

} // namespace glm

using glm::train_model;
