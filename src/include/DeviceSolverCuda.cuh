// The GPU solver factory on the CUDA layer, and its exported form for native
// callers. Included by exactly one CUDA unit of the module (the linear-model
// bindings), which instantiates what the training driver uses.
#pragma once

#include "DenseDatasetInt.h"
#include "DeviceCuda.cuh"
#include "DeviceSolverFactory.h"
#include "MultiDeviceSolver.h"
#include "Objective.h"
#include "SparseDataset.h"

namespace glm {

template <class D, class O>
std::shared_ptr<Solver> make_device_solver(D* data, O* obj, double sigma, double tol, std::vector<uint32_t> device_ids,
                                           uint32_t n_threads, bool add_bias, double bias_val)
{
    return make_device_solver_with<dev::CudaLayer, D, O>(data, obj, sigma, tol, device_ids, n_threads, add_bias,
                                                         bias_val);
}

} // namespace glm

// The exported factory for dense data (ridge regression in either form).
template <class O>
std::shared_ptr<glm::Solver> make_device_solver_(glm::DenseDataset* data, O* obj, double sigma, double tol,
                                                 const std::vector<uint32_t>& device_ids, uint32_t n_threads,
                                                 bool add_bias, double bias_val)
{
    return glm::make_device_solver_with<glm::dev::CudaLayer, glm::DenseDataset, O>(data, obj, sigma, tol, device_ids,
                                                                                   n_threads, add_bias, bias_val);
}

template std::shared_ptr<glm::Solver>
make_device_solver_<glm::DualRidgeRegression>(glm::DenseDataset*, glm::DualRidgeRegression*, double, double,
                                              const std::vector<uint32_t>&, uint32_t, bool, double);
template std::shared_ptr<glm::Solver>
make_device_solver_<glm::PrimalRidgeRegression>(glm::DenseDataset*, glm::PrimalRidgeRegression*, double, double,
                                                const std::vector<uint32_t>&, uint32_t, bool, double);
