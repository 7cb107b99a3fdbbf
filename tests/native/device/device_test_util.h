// Helpers of the emulated GPU solver tests: the emulated machine, sizing of
// its memory so that data is streamed in chunks, and fits on the device
// solvers and on the CPU solver for reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceEmu.h"
#include "DeviceSolver.h"
#include "MultiDeviceSolver.h"
#include "test_solver_util.h"

namespace device_test {

using Emu = glm::emu::EmuLayer;
using namespace solver_test;

template <class D, class O> using DevSolver   = glm::DeviceSolver<D, O, Emu>;
template <class D, class O> using MultiSolver = glm::MultiDeviceSolver<D, O, Emu>;
template <class D> using CoreSolver           = glm::DeviceSolverCore<D, Emu>;

// Every test starts from a fresh emulated machine and must give back
// everything it took.
class EmulatedFixture : public ::testing::Test {
protected:
    void SetUp() override { glm::emu::configure(4, size_t(1) << 30, 256); }
    void TearDown() override
    {
        glm::emu::clear_faults();
        const glm::emu::resources_t r = glm::emu::resources();
        EXPECT_EQ(r.device_allocs, 0u);
        EXPECT_EQ(r.pinned_allocs, 0u);
        EXPECT_EQ(r.registrations, 0u);
        EXPECT_EQ(r.streams, 0u);
    }
};

// Device memory that holds the solver's arrays but only part of the data
// (frac of it), so that the data goes in chunks.
template <class D, class O> size_t chunking_memory(D* data, O* obj, bool bias, double frac = 0.6, uint32_t threads = 32)
{
    DevSolver<D, O> probe(data, obj, 1.0, 1e-6, 0, size_t(1) << 30, threads, bias, 1.0, false);
    return probe.solver_bytes(data->get_this_num_pt()) + size_t(double(data->get_total_size_B()) * frac);
}

// Dataset in the orientation objective O needs.
template <class D, class O> struct Data;
template <class O> struct Data<glm::DenseDataset, O> {
    static std::shared_ptr<Held<glm::DenseDataset>> make(const Problem& p) { return dense(p, O::primal); }
};
template <class O> struct Data<glm::SparseDataset, O> {
    static std::shared_ptr<Held<glm::SparseDataset>> make(const Problem& p) { return sparse(p, O::primal); }
};

// Dense data copied into the memory of an emulated device (by default 0,
// where the single-device solvers run), example by example or (transposed)
// feature by feature; freed with the holder.
struct OnDevice {
    void*                              labs = nullptr;
    void*                              vals = nullptr;
    std::unique_ptr<glm::DenseDataset> ds;
    explicit OnDevice(const Problem& p, bool transpose = false, int device = 0)
    {
        const auto     h = dense(p, transpose);
        const uint64_t n = uint64_t(p.n) * p.d;
        EXPECT_EQ(Emu::set_device(device), glm::emu::success);
        EXPECT_EQ(Emu::malloc(&labs, 4 * p.n), glm::emu::success);
        EXPECT_EQ(Emu::malloc(&vals, 4 * n), glm::emu::success);
        EXPECT_EQ(Emu::memcpy(labs, h->labs.data(), 4 * p.n, glm::dev::copy_kind_t::host_to_device),
                  glm::emu::success);
        EXPECT_EQ(Emu::memcpy(vals, h->val.data(), 4 * n, glm::dev::copy_kind_t::host_to_device), glm::emu::success);
        ds = std::make_unique<glm::DenseDataset>(transpose, p.n, p.d, transpose ? p.d : p.n, 1, 0, 0, n, 0, 0,
                                                 static_cast<float*>(labs), static_cast<float*>(vals), true);
        EXPECT_EQ(Emu::set_device(0), glm::emu::success);
    }
    ~OnDevice()
    {
        ds.reset();
        EXPECT_EQ(Emu::free(labs), glm::emu::success);
        EXPECT_EQ(Emu::free(vals), glm::emu::success);
    }
};

// A fit through the glm::Solver interface as train_model drives it.
struct DeviceFit {
    std::vector<double>   model;
    std::vector<uint32_t> nz;
    uint32_t              epochs    = 0;
    bool                  converged = false;
    double                cost      = 0.0;
};

inline DeviceFit drive(glm::Solver& s, uint32_t num_ft, bool bias, uint32_t max_epochs)
{
    DeviceFit f;
    s.init(nullptr);
    for (f.epochs = 1; f.epochs <= max_epochs; f.epochs++)
        if (s.get_update(nullptr)) {
            f.converged = true;
            break;
        }
    f.cost = s.partial_cost();
    f.model.assign(num_ft + (bias ? 1 : 0), 0.0);
    s.get_model(f.model.data());
    s.get_nz_coordinates(f.nz);
    return f;
}

} // namespace device_test
