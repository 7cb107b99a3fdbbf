// Factory of the GPU linear solvers. This build has no GPU solver yet: every
// request fails with an error that the training driver reports to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Solver.h"

namespace glm {

template <class D, class O>
std::shared_ptr<Solver> make_device_solver(D* data, O* obj, double sigma, double tol, std::vector<uint32_t> device_ids,
                                           uint32_t n_threads, bool add_bias, double bias_val)
{
    (void)data;
    (void)obj;
    (void)sigma;
    (void)tol;
    (void)device_ids;
    (void)n_threads;
    (void)add_bias;
    (void)bias_val;
    throw std::runtime_error("GPU support is not available yet.");
}

} // namespace glm

using glm::make_device_solver;
