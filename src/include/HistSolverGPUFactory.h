// Makes the GPU histogram solver of a device for a node type.
//
// The solvers' device code lives in one unit per binary: the CUDA unit of the
// module (src/HistSolverGPUFactory.cu) or the host-execution layer of the
// tests. That unit installs its makers when it is loaded; binaries without
// device code (native tools) keep none, and asking for a solver there fails.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "DenseDatasetInt.h"
#include "HistSolver.h"
#include "TreeInvariants.h"
#include "TreeNodes.h"

namespace tree {

using tree_invariants_ptr_t = std::shared_ptr<glm::TreeInvariants<glm::DenseDataset>>;

struct gpu_solver_makers_t {
    std::shared_ptr<HistSolver<RegTreeNode>> (*reg)(const tree_invariants_ptr_t&, uint32_t) = nullptr;
    std::shared_ptr<HistSolver<ClTreeNode>> (*cl)(const tree_invariants_ptr_t&, uint32_t)   = nullptr;
};

// Set once, at load time, by the unit that holds the device code.
inline gpu_solver_makers_t& gpu_solver_makers()
{
    static gpu_solver_makers_t makers;
    return makers;
}

class HistSolverGPUFactory {
public:
    // A new solver bound to device gpu_id and to the invariants (which must
    // hold their bins before the solver's init). Nothing touches the device
    // until init. Multi-class trees have no GPU solver: an empty pointer.
    template <class N>
    std::shared_ptr<HistSolver<N>> make(const tree_invariants_ptr_t& invariants, uint32_t gpu_id) const
    {
        if constexpr (std::is_same<N, MultiClTreeNode>::value) {
            (void)invariants;
            (void)gpu_id;
            return nullptr;
        } else {
            if (!invariants)
                throw std::runtime_error("The GPU solver needs the dataset invariants.");
            const gpu_solver_makers_t& m = gpu_solver_makers();
            std::shared_ptr<HistSolver<N>> (*fn)(const tree_invariants_ptr_t&, uint32_t) = nullptr;
            if constexpr (std::is_same<N, RegTreeNode>::value)
                fn = m.reg;
            else
                fn = m.cl;
            if (fn == nullptr)
                throw std::runtime_error("GPU support is not available in this build.");
            return fn(invariants, gpu_id);
        }
    }
};

} // namespace tree
