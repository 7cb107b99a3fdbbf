// Factory of the GPU linear solvers: one DeviceSolver for no device id or one
// id, a MultiDeviceSolver for two or more (make_device_solver_with in
// MultiDeviceSolver.h holds the rule).
//
// Declared here for every caller; defined per device layer: for CUDA in
// DeviceSolverCuda.cuh, which the module's linear-model unit includes, and for
// the host-execution layer by the emulated native tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Solver.h"

namespace glm {

template <class D, class O>
std::shared_ptr<Solver> make_device_solver(D* data, O* obj, double sigma, double tol, std::vector<uint32_t> device_ids,
                                           uint32_t n_threads, bool add_bias, double bias_val);

} // namespace glm

using glm::make_device_solver;
