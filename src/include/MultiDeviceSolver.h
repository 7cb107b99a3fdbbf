// Coordinate descent on several GPUs: the dataset cut into one run of points
// per device, one DeviceSolver per run (sigma scaled by the device count, so
// that the devices' independent steps add up safely), and after every epoch
// the devices' shares of the shared vector summed on the host and installed
// on every device. To its caller it is one glm::Solver.
//
// Every per-device step is one OpenMP region with one iteration per device;
// a failing device does not stop the others, and its failure is thrown after
// the region, before anything is combined.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "DeviceLayer.h"
#include "DeviceSolver.h"
#include "FiniteValues.h"
#include "OMP.h"
#include "Solver.h"

namespace glm {

// The objective-independent part; MultiDeviceSolver<D, O, Dev> below only
// says which device solvers to build.
template <class D, class Dev = dev::CudaLayer> class MultiDeviceSolverCore : public Solver {
public:
    using device_solver_t = DeviceSolverCore<D, Dev>;
    // Builds the device solver of a part: (part, sigma for it, device id).
    using maker_t
        = std::shared_ptr<device_solver_t> (*)(D*, Objective*, double, double, uint32_t, uint32_t, bool, double);

    MultiDeviceSolverCore(D* data, Objective* obj, maker_t make, double sigma, double tol,
                          std::vector<uint32_t> device_ids, uint32_t threads, bool add_bias, double bias_val)
        : Solver(data, obj, sigma, tol, add_bias, bias_val)
        , d_(data)
        , primal_(data->get_transpose()) // primal objectives train on transposed data
        , device_ids_(std::move(device_ids))
        , num_devices_(uint32_t(device_ids_.size()))
    {
        // The host arrays are page-locked once for all devices.
        pinned_data_.pin(d_);
        partitions_  = d_->partition(num_devices_);
        num_devices_ = uint32_t(partitions_.size());

        const uint32_t K   = num_devices_;
        const double   sig = sigma * double(K);
        solvers_.resize(K);
        // Each part names its own first value that cannot be trained on; the
        // data's first is the one of them that the fits would name.
        std::vector<std::unique_ptr<NonFiniteError>> refused(K);
        omp_set_num_threads(int(K));
        OMP::parallel_for(uint32_t(0), K, [&](uint32_t k) {
            try {
                solvers_[k] = make(partitions_[k].get(), obj, sig, tol, device_ids_[k], threads, add_bias, bias_val);
            } catch (const NonFiniteError& e) {
                refused[k] = std::make_unique<NonFiniteError>(e);
            }
        });
        const NonFiniteError* first = nullptr;
        for (const auto& r : refused)
            if (r != nullptr && (first == nullptr || r->precedes(*first)))
                first = r.get();
        if (first != nullptr)
            throw *first;

        shared_bufs_.resize(K);
        for (uint32_t k = 0; k < K; k++)
            shared_bufs_[k] = solvers_[k]->shared_cached_host();
        costs_.assign(K, 0.0);
        models_.assign(K, std::vector<double>(uint64_t(d_->get_num_ft()) + (add_bias ? 1 : 0), 0.0));
    }

    ~MultiDeviceSolverCore() override { pinned_data_.release(); }

    void init(double* shared_out) override
    {
        gap_schedule_.restart();
        per_device([&](uint32_t k) {
            solvers_[k]->init(nullptr);
            fetch_shared(k);
        });
        reduce(shared_out);
        if (shared_out == nullptr)
            broadcast(shared_bufs_[0]);
    }

    void set_shared(const double* shared) override { broadcast(shared); }

    // Converged when every device's coordinates have settled and, for a dual
    // objective, the duality gap summed over the devices is closed (Solver.h).
    // The devices measure it at the combined vector once it is installed; a
    // caller that takes the vector (shared_out) installs it itself, and then
    // only the relative-change rule is checked.
    bool get_update(double* shared_out) override
    {
        per_device([&](uint32_t k) {
            solvers_[k]->get_update(nullptr);
            fetch_shared(k);
        });
        reduce(shared_out);
        if (shared_out == nullptr)
            broadcast(shared_bufs_[0]);
        for (const auto& s : solvers_)
            if (!s->settled())
                return false;
        if (primal_ || shared_out != nullptr)
            return true;
        if (!gap_schedule_.due())
            return false;
        const bool                    release = solvers_[0]->traits().interior_box;
        std::vector<objf::gap_sums_t> parts(num_devices_);
        std::vector<double*>          released(num_devices_, nullptr);
        per_device([&](uint32_t k) {
            parts[k] = solvers_[k]->measure_gap(solvers_[k]->shared_cached_device());
            if (release)
                released[k] = solvers_[k]->released_change();
        });
        objf::gap_sums_t g;
        for (const auto& part : parts)
            g += part;
        if (release) {
            // The devices' parts share the features: the released change is
            // the sum of theirs (summed into device 0's staging buffer).
            for (uint32_t k = 1; k < num_devices_; k++)
                for (uint32_t j = 0; j < shared_len_; j++)
                    released[0][j] += released[k][j];
            g = release_box(g, solvers_[0]->objective_params(),
                            device_solver_t::squared_norm(released[0], shared_len_));
        }
        if (duality_gap_closed(tol_, g))
            return true;
        gap_schedule_.found_open();
        return false;
    }

    double partial_cost() override
    {
        per_device([&](uint32_t k) { costs_[k] = solvers_[k]->partial_cost(); });
        double c = 0.0;
        for (double v : costs_)
            c += v;
        return c;
    }

    void get_model(double* model_out) override
    {
        per_device([&](uint32_t k) { solvers_[k]->get_model(models_[k].data()); });
        const uint64_t L = models_.empty() ? 0 : models_[0].size();
        for (uint64_t j = 0; j < L; j++) {
            double v = models_[0][j];
            for (uint32_t k = 1; k < num_devices_; k++)
                v += models_[k][j];
            model_out[j] = v;
        }
    }

    void get_nz_coordinates(std::vector<uint32_t>& nz) override
    {
        for (uint32_t k = 0; k < num_devices_; k++)
            solvers_[k]->get_nz_coordinates(nz);
    }

    uint32_t                                             num_devices() const { return num_devices_; }
    const std::vector<uint32_t>&                         device_ids() const { return device_ids_; }
    const std::vector<std::shared_ptr<device_solver_t>>& solvers() const { return solvers_; }
    const std::vector<std::shared_ptr<D>>&               partitions() const { return partitions_; }

private:
    template <class F> void per_device(F&& body)
    {
        omp_set_num_threads(int(num_devices_));
        OMP::parallel_for(uint32_t(0), num_devices_, body);
    }

    // Device k's current shared vector into its host buffer, on the device that
    // the solver's last operation made current on this thread.
    void fetch_shared(uint32_t k)
    {
        cuda_safe<Dev>(Dev::memcpy(shared_bufs_[k], solvers_[k]->shared_cached_device(), 8 * uint64_t(shared_len_),
                                   dev::copy_kind_t::device_to_host),
                       "[DeviceSolver::init] Could not copy shared vector from device to host");
    }

    // The element-wise sum of the devices' vectors, in device order, into
    // shared_out or (null) buffer 0.
    void reduce(double* shared_out)
    {
        double* sum = shared_out != nullptr ? shared_out : shared_bufs_[0];
        if (shared_out != nullptr)
            std::memcpy(shared_out, shared_bufs_[0], 8 * uint64_t(shared_len_));
        if (num_devices_ < 2)
            return;
        auto add = [&](uint32_t j) {
            double v = sum[j];
            for (uint32_t k = 1; k < num_devices_; k++)
                v += shared_bufs_[k][j];
            sum[j] = v;
        };
        // Eight threads for long vectors; a short one is summed on this thread.
        omp_set_num_threads(8);
        if (shared_len_ >= kParallelSumLen)
            OMP::parallel_for(uint32_t(0), shared_len_, add);
        else
            for (uint32_t j = 0; j < shared_len_; j++)
                add(j);
    }

    static constexpr uint32_t kParallelSumLen = 1u << 16;

    void broadcast(const double* shared)
    {
        per_device([&](uint32_t k) { solvers_[k]->set_shared(shared); });
    }

    D*         d_;
    const bool primal_;

    dev::pinned_dataset_t<D, Dev>                 pinned_data_;
    gap_check_schedule_t                          gap_schedule_;
    std::vector<uint32_t>                         device_ids_;
    uint32_t                                      num_devices_;
    std::vector<std::shared_ptr<D>>               partitions_;
    std::vector<std::shared_ptr<device_solver_t>> solvers_;
    std::vector<double*>                          shared_bufs_;
    std::vector<std::vector<double>>              models_;
    std::vector<double>                           costs_;
};

template <class D, class O, class Dev = dev::CudaLayer> class MultiDeviceSolver : public MultiDeviceSolverCore<D, Dev> {
public:
    MultiDeviceSolver(D* data, O* obj, double sigma, double tol, std::vector<uint32_t> device_ids, uint32_t threads,
                      bool add_bias, double bias_val)
        : MultiDeviceSolverCore<D, Dev>(data, obj, &make_part_solver, sigma, tol, std::move(device_ids), threads,
                                        add_bias, bias_val)
    {
    }

private:
    // A part's solver: the host arrays are page-locked already, the budget is
    // the device's free memory.
    static std::shared_ptr<DeviceSolverCore<D, Dev>> make_part_solver(D* part, Objective* obj, double sigma, double tol,
                                                                      uint32_t id, uint32_t threads, bool add_bias,
                                                                      double bias_val)
    {
        return std::make_shared<DeviceSolver<D, O, Dev>>(part, static_cast<O*>(obj), sigma, tol, id, 0, threads,
                                                         add_bias, bias_val, false, size_t(536870912));
    }
};

// The selection rule of the GPU solver factory, over device layer Dev: no id
// or one id gives one DeviceSolver (device 0, or that id) that page-locks the
// data for its life; two or more ids give a MultiDeviceSolver over all of them.
template <class Dev, class D, class O>
std::shared_ptr<Solver> make_device_solver_with(D* data, O* obj, double sigma, double tol,
                                                const std::vector<uint32_t>& device_ids, uint32_t threads,
                                                bool add_bias, double bias_val)
{
    if (device_ids.size() < 2) {
        const uint32_t id = device_ids.empty() ? 0 : device_ids[0];
        return std::make_shared<DeviceSolver<D, O, Dev>>(data, obj, sigma, tol, id, 0, threads, add_bias, bias_val,
                                                         true, size_t(536870912));
    }
    return std::make_shared<MultiDeviceSolver<D, O, Dev>>(data, obj, sigma, tol, device_ids, threads, add_bias,
                                                          bias_val);
}

} // namespace glm
