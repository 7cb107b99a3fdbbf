// The GPU tree solvers on the CUDA layer: the device code of the histogram
// tree kernels, compiled once per deliverable, and the installation of the
// solvers' makers for HistSolverGPUFactory when the module is loaded.
#include "DeviceCuda.cuh"
#include "HistSolverGPU.h"

namespace tree {

template class HistSolverGPU<glm::DenseDataset, RegTreeNode, glm::dev::CudaLayer>;
template class HistSolverGPU<glm::DenseDataset, ClTreeNode, glm::dev::CudaLayer>;

namespace {
    const bool cuda_solvers_installed = install_gpu_solvers<glm::dev::CudaLayer>();
}

} // namespace tree
