// The epoch driver of coordinate-descent training: builds the CPU or GPU
// solver, runs epochs until convergence or the epoch limit, keeps the history
// the caller asked for and returns the model.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSolverFactory.h"
#include "HostSolver.h"
#include "Solver.h"

namespace glm {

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
        t0                   = clock::now();
        const bool converged = solver->get_update(nullptr);
        t1                   = clock::now();
        t_sec += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-9;
        epoch++;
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
