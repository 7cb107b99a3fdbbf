// The GPU solver factory of the native tests: the solvers run on the
// host-execution device layer, so train_model(use_gpu) works here as it does
// on a GPU. The emulated machine is configured by each test (DeviceEmu.h).
#include "DenseDatasetInt.h"
#include "DeviceEmu.h"
#include "DeviceSolverFactory.h"
#include "MultiDeviceSolver.h"
#include "Objective.h"
#include "SparseDataset.h"

namespace glm {

template <class D, class O>
std::shared_ptr<Solver> make_device_solver(D* data, O* obj, double sigma, double tol, std::vector<uint32_t> device_ids,
                                           uint32_t n_threads, bool add_bias, double bias_val)
{
    return make_device_solver_with<emu::EmuLayer, D, O>(data, obj, sigma, tol, device_ids, n_threads, add_bias,
                                                        bias_val);
}

#define GLM_EMULATED_FACTORY(D, O)                                                                                     \
    template std::shared_ptr<Solver> make_device_solver<D, O>(D*, O*, double, double, std::vector<uint32_t>, uint32_t, \
                                                              bool, double);
#define GLM_EMULATED_FACTORY_BOTH(O)                                                                                   \
    GLM_EMULATED_FACTORY(DenseDataset, O)                                                                              \
    GLM_EMULATED_FACTORY(SparseDataset, O)

GLM_EMULATED_FACTORY_BOTH(PrimalRidgeRegression)
GLM_EMULATED_FACTORY_BOTH(PrimalLassoRegression)
GLM_EMULATED_FACTORY_BOTH(PrimalLogisticRegression)
GLM_EMULATED_FACTORY_BOTH(PrimalSparseLogisticRegression)
GLM_EMULATED_FACTORY_BOTH(DualRidgeRegression)
GLM_EMULATED_FACTORY_BOTH(DualLogisticRegression)
GLM_EMULATED_FACTORY_BOTH(DualL1SupportVectorMachine)
GLM_EMULATED_FACTORY_BOTH(DualL2SupportVectorMachine)

#undef GLM_EMULATED_FACTORY_BOTH
#undef GLM_EMULATED_FACTORY

} // namespace glm
