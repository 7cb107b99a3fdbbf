// Stochastic coordinate descent on one GPU.
//
// The solver keeps its arrays and its partition of the data in one device
// allocation sized by a memory plan. Data larger than the budget is cut into
// chunks of consecutive points; the device holds two of them, and every epoch
// works on the current chunk while the next one is copied in. An epoch sorts
// the chunk's points by random keys (made on the host while the device
// works), steps every point in that order, one block per point, and is
// rejected (model and bias restored, steps halved from then on) when the
// decrease of its objective model comes out negative or NaN.
//
// Dev is the device layer (DeviceLayer.h): CudaLayer in the module, the
// host-execution layer in the tests. DeviceSolverCore holds everything that
// does not depend on the objective; DeviceSolver<D, O, Dev> adds the epoch
// kernel and the cost and model formulas of objective O.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "DenseDatasetInt.h"
#include "DeviceKernels.h"
#include "DeviceLayer.h"
#include "OMP.h"
#include "Objective.h"
#include "Solver.h"
#include "SparseDataset.h"

namespace glm {

// What the objective-independent part needs to know of an objective.
struct objective_traits_t {
    enum class loss_t { squared, logistic, dual };
    bool   primal;      // solved over features (transposed data)
    bool   l1;          // primal: L1 regulariser (soft-threshold step)
    loss_t loss;        // the transform of the shared elements
    bool   label_start;  // starts at +-0.001 by label (dual logistic)
    bool   reports_nz;   // get_nz_coordinates lists the non-zero coordinates
    bool   interior_box; // the stop rule releases the box (release_box, Solver.h)
    bool   targets;      // labels are regression targets, not classes read by their sign

    template <class O> static objective_traits_t of()
    {
        objective_traits_t t;
        t.primal = O::primal;
        if constexpr (O::primal) {
            t.l1   = O::reg_t::l1_reg;
            t.loss = std::is_same<typename O::loss_t, objf::LogisticLoss>::value ? loss_t::logistic : loss_t::squared;
        } else {
            t.l1   = false;
            t.loss = loss_t::dual;
        }
        t.label_start = std::is_same<O, DualLogisticRegression>::value;
        t.reports_nz   = O::reports_nz;
        t.interior_box = O::interior_box;
        t.targets      = O::primal ? t.loss == loss_t::squared : std::is_same<O, DualRidgeRegression>::value;
        return t;
    }
};

// Dense data that already lives in device memory, made readable by one
// device: in place when it is that device's memory (or no one device's);
// across, once peer access is enabled, where the two devices allow it (a
// kernel cannot read another device's memory without); else copied into
// the device's memory, a view of the copy taking the data's place.
template <class Dev> class data_on_device_t {
public:
    // The dataset the solver on `device` (the current device) is to read.
    DenseDataset* reach(DenseDataset* d, int device)
    {
        const char* where_msg = "[DeviceSolver::DeviceSolver] Could not find the device of the data";
        int         labs_at = -1, val_at = -1;
        cuda_safe<Dev>(Dev::pointer_device(d->data_.labs, &labs_at), where_msg);
        cuda_safe<Dev>(Dev::pointer_device(d->data_.val, &val_at), where_msg);
        bool copy = false;
        for (const int owner : { labs_at, val_at }) {
            if (owner < 0 || owner == device)
                continue;
            int can = 0;
            cuda_safe<Dev>(Dev::can_access_peer(&can, device, owner),
                           "[DeviceSolver::DeviceSolver] Could not ask for peer access to the device of the data");
            if (can != 0)
                cuda_safe<Dev>(Dev::enable_peer_access(owner),
                               "[DeviceSolver::DeviceSolver] Could not enable peer access to the device of the data");
            else
                copy = true;
        }
        if (!copy)
            return d;
        const uint64_t labs_B = 4 * uint64_t(d->get_num_labs());
        const uint64_t val_B  = 4 * d->get_num_nz();
        uint8_t*       p      = static_cast<uint8_t*>(
            mem_.allocate(size_t(labs_B + val_B),
                                     "[DeviceSolver::DeviceSolver] Could not allocate device memory for a copy of the data"));
        Dev::annotate(p, size_t(labs_B), "copied labels");
        Dev::annotate(p + labs_B, size_t(val_B), "copied values");
        fetch(p, device, d->data_.labs, labs_at, labs_B);
        fetch(p + labs_B, device, d->data_.val, val_at, val_B);
        view_ = std::make_unique<DenseDataset>(d->get_transpose(), d->get_num_ex(), d->get_num_ft(),
                                               d->get_this_num_pt(), d->get_num_partitions(), d->get_partition_id(),
                                               d->get_this_pt_offset(), d->get_num_nz(), d->get_num_pos(),
                                               d->get_num_neg(), reinterpret_cast<float*>(p),
                                               reinterpret_cast<float*>(p + labs_B), true);
        return view_.get();
    }

    void release() noexcept
    {
        view_.reset();
        mem_.release();
    }

private:
    static void fetch(uint8_t* dst, int device, const float* src, int owner, uint64_t bytes)
    {
        const char* msg = "[DeviceSolver::DeviceSolver] Could not copy the data from the device that holds it";
        if (owner < 0)
            cuda_safe<Dev>(Dev::memcpy(dst, src, size_t(bytes), dev::copy_kind_t::host_to_device), msg);
        else
            cuda_safe<Dev>(Dev::memcpy_peer(dst, device, src, owner, size_t(bytes)), msg);
    }

    dev::device_memory_t<Dev>     mem_ { "[DeviceSolver::~DeviceSolver] Could not free the copy of the data" };
    std::unique_ptr<DenseDataset> view_;
};

template <class D, class Dev = dev::CudaLayer> class DeviceSolverCore : public Solver {
    static_assert(std::is_same<D, DenseDataset>::value || std::is_same<D, SparseDataset>::value,
                  "DeviceSolver runs on dense or sparse datasets");

public:
    using stream_t = typename Dev::stream_t;
    using params_t = objf::params_t;

    DeviceSolverCore(D* data, Objective* obj, const objective_traits_t& traits, double sigma, double tol,
                     uint32_t device_id, size_t gpu_mem_B, uint32_t num_threads, bool add_bias, double bias_val,
                     bool pin, size_t reserved_B)
        : Solver(data, obj, sigma, tol, add_bias, bias_val)
        , d_(data)
        , traits_(traits)
        , primal_(traits.primal)
        , device_id_(device_id)
        , pin_(pin)
    {
        (void)reserved_B;
        dev::device_props_t props {};
        cuda_safe<Dev>(Dev::get_device_properties(&props, int(device_id)), "failed to get device properties.");
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::DeviceSolver] Could not set device");
        if (primal_ && !data->get_transpose())
            throw std::runtime_error(
                "[DeviceSolver::DeviceSolver] Primal Objective can only be solved with a transposed dataset.");
        if (!primal_ && data->get_transpose())
            throw std::runtime_error(
                "[DeviceSolver::DeviceSolver] Dual Objective can only be solved with a non-transposed dataset.");
        // The epoch kernels take 16 bytes of block memory per thread, besides 64 of their own.
        const uint64_t by_memory   = props.shared_mem_per_block_B > 64 ? (props.shared_mem_per_block_B - 64) / 16 : 0;
        const uint32_t max_threads = uint32_t(std::min<uint64_t>(props.max_threads_per_block, by_memory));
        if (num_threads == 0 || num_threads > max_threads)
            throw std::runtime_error("[DeviceSolver::DeviceSolver] The number of threads per block must be between 1 "
                                     "and "
                                     + std::to_string(max_threads) + ".");
        if (model_len_ == 0)
            throw std::runtime_error("[DeviceSolver::DeviceSolver] The dataset partition holds no points.");
        if (shared_len_ == 0)
            throw std::runtime_error("[DeviceSolver::DeviceSolver] The dataset has no examples or no features.");
        num_threads_ = num_threads;
        step_factor_ = 1.0;
        if constexpr (std::is_same<D, DenseDataset>::value)
            if (d_->is_data_on_gpu())
                d_ = data_on_device_.reach(d_, int(device_id_));

        size_t free_B = 0, total_B = 0;
        cuda_safe<Dev>(Dev::mem_get_info(&free_B, &total_B),
                       "[DeviceSolver::DeviceSolver] Could not get GPU memory info");
        if (gpu_mem_B == 0) {
            const size_t g = Dev::mem_budget_granule_B();
            gpu_mem_B      = free_B / g * g;
        }

        uint32_t P           = 0;
        size_t   max_nz      = 0;
        size_t   data_size_B = 0;
        size_t   solv_size_B = 0;
        fit_memory(gpu_mem_B, P, max_nz, data_size_B, solv_size_B);
        d_->make_chunks(max_nz, chunks_, chunk_start_, chunk_len_);
        for (const auto& c : chunks_)
            assert(c.size() <= P);
        max_num_pt_per_chunk_ = P;

        sort_tmp_B_   = count_tmp_storage_bytes(P);
        reduce_tmp_B_ = count_tmp_storage_bytes_reduce(uint64_t(P) + shared_len_);

        model_  = static_cast<double*>(model_buf_.allocate(
             8 * uint64_t(model_len_), "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for model"));
        shared_ = static_cast<double*>(
            shared_buf_.allocate(8 * uint64_t(shared_len_),
                                 "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for shared vector"));
        shared_cached_ = static_cast<double*>(shared_cached_buf_.allocate(
            8 * uint64_t(shared_len_),
            "[DeviceSolver::DeviceSolver] Could not allocate pinned memory for cached shared vector"));
        keygen_        = static_cast<uint32_t*>(
            keygen_buf_.allocate(4 * uint64_t(std::max<uint32_t>(P, 1)),
                                        "[DeviceSolver::DeviceSolver] Could not alloacte pinned memory for keygen"));

        const bool on_gpu = d_->is_data_on_gpu();
        mem_dev_
            = static_cast<uint8_t*>(mem_.allocate(on_gpu ? solv_size_B : solv_size_B + data_size_B,
                                                  "[DeviceSolver::DeviceSolver] Could not allocate device memory"));
        if (pin_)
            pinned_data_.pin(d_);

        // Regions 1 to 11.
        size_t pos   = 0;
        auto   carve = [&](uint64_t bytes, const char* name) {
            uint8_t* p = mem_dev_ + pos;
            pos += bytes;
            Dev::annotate(p, bytes, name);
            return p;
        };
        const uint64_t L   = shared_len_;
        model_dev_         = reinterpret_cast<double*>(carve(8 * uint64_t(model_len_), "model"));
        model_cache_dev_   = reinterpret_cast<double*>(carve(8 * uint64_t(model_len_), "model cache"));
        shared_dev_        = reinterpret_cast<double*>(carve(8 * L, "working shared vector"));
        shared_cached_dev_ = reinterpret_cast<double*>(carve(8 * L, "shared vector"));
        grad_dev_          = reinterpret_cast<double*>(carve(8 * L, "derivatives"));
        curv_dev_          = reinterpret_cast<double*>(carve(8 * L, "curvatures"));
        cost_dev_          = reinterpret_cast<double*>(carve(8, "cost"));
        rdiff_dev_         = reinterpret_cast<double*>(carve(8, "relative difference"));
        cost_terms_dev_    = reinterpret_cast<double*>(carve(8 * (uint64_t(P) + L), "cost terms"));
        rdiff_terms_dev_   = reinterpret_cast<double*>(carve(16 * uint64_t(P), "relative-difference terms"));
        if (primal_ && add_bias_) {
            bias_term_dev_  = reinterpret_cast<double*>(carve(8, "bias term"));
            bias_cache_dev_ = reinterpret_cast<double*>(carve(8, "bias term cache"));
            bias_cost_dev_  = reinterpret_cast<double*>(carve(8, "bias cost"));
            bias_rdiff_dev_ = reinterpret_cast<double*>(carve(16, "bias relative difference"));
        }
        // Region 12: the data.
        d_->template gpu_init<Dev>(pos, mem_dev_, chunk_len_, chunk_start_);
        // Regions 13 to 16.
        keys_dev_        = reinterpret_cast<uint32_t*>(carve(4 * uint64_t(P), "keys"));
        keys_sorted_dev_ = reinterpret_cast<uint32_t*>(carve(4 * uint64_t(P), "sorted keys"));
        perm_dev_        = reinterpret_cast<uint32_t*>(carve(4 * uint64_t(P), "permutation"));
        perms_dev_.resize(chunks_.size());
        for (size_t i = 0; i < chunks_.size(); i++)
            perms_dev_[i] = reinterpret_cast<uint32_t*>(carve(4 * uint64_t(chunks_[i].size()), "chunk points"));
        sort_tmp_dev_   = carve(sort_tmp_B_, "sort storage");
        reduce_tmp_dev_ = carve(reduce_tmp_B_, "sum storage");
        if (on_gpu)
            assert(pos == solv_size_B);
        else
            assert(pos == data_size_B + solv_size_B);
        (void)data_size_B;

        // Labels for the cost on the host, when they live on the device.
        if (on_gpu) {
            labs_host_.resize(d_->get_num_labs());
            cuda_safe<Dev>(Dev::memcpy(labs_host_.data(), d_->data_.labs, 4 * uint64_t(labs_host_.size()),
                                       dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::DeviceSolver] Could not copy labels from device to host");
            check_data_on_device();
        }

        for (size_t i = 0; i < chunks_.size(); i++)
            cuda_safe<Dev>(Dev::memcpy(perms_dev_[i], chunks_[i].data(), 4 * uint64_t(chunks_[i].size()),
                                       dev::copy_kind_t::host_to_device),
                           "[DeviceSolver::DeviceSolver] Could not copy perms onto device");

        chunk_grids_.resize(chunks_.size());
        for (size_t i = 0; i < chunks_.size(); i++)
            chunk_grids_[i] = dev::grid_for_blocks(chunks_[i].size());
        shared_grid_ = dev::grid_for_elements(shared_len_, num_threads_);
        model_grid_  = dev::grid_for_elements(model_len_, num_threads_);

        num_rng_threads_ = 4;
        seeds_.assign(num_rng_threads_, 0);
        chunk_converged_.assign(chunks_.size(), false);
        generate_rng(0);

        stream1_ = stream1_h_.create("[DeviceSolver::DeviceSolver] Could not create stream1");
        stream2_ = stream2_h_.create("[DeviceSolver::DeviceSolver] Could not create stream2");
    }

    // Releases in a fixed order; a failed release is reported and the rest go on.
    ~DeviceSolverCore() override
    {
        dev::report<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::~DeviceSolver] Could not set device");
        pinned_data_.release();
        stream1_h_.release();
        stream2_h_.release();
        model_buf_.release();
        shared_buf_.release();
        shared_cached_buf_.release();
        keygen_buf_.release();
        mem_.release();
        data_on_device_.release();
    }

    // Starting model on the device and the starting shared vector of this
    // partition, chunk by chunk; ends with chunk 0 current again.
    void init(double* shared_out) override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::init] Could not set device");
        const params_t p = params();
        gap_schedule_.restart();

        if (d_->is_data_on_gpu()) {
            if (traits_.label_start)
                launch(dev_model_init<kern::LabelStart> { num_threads_, model_len_, d_->data_.labs, model_dev_, p },
                       model_grid_, 0, stream_t {}, "[DeviceSolver::init] Could not launch dev_model_init");
            else
                launch(dev_model_init<kern::ZeroStart> { num_threads_, model_len_, d_->data_.labs, model_dev_, p },
                       model_grid_, 0, stream_t {}, "[DeviceSolver::init] Could not launch dev_model_init");
            cuda_safe<Dev>(Dev::device_synchronize(), "[DeviceSolver::init] Could not synchronize device");
        } else {
            for (uint32_t i = 0; i < model_len_; i++)
                model_[i] = traits_.label_start ? kern::LabelStart::value(p, d_->data_.labs, i) : 0.0;
            cuda_safe<Dev>(Dev::memcpy(model_dev_, model_, 8 * uint64_t(model_len_), dev::copy_kind_t::host_to_device),
                           "[DeviceSolver::init] Could not copy model onto device");
        }

        std::memset(shared_, 0, 8 * uint64_t(shared_len_));
        cuda_safe<Dev>(Dev::memcpy(shared_dev_, shared_, 8 * uint64_t(shared_len_), dev::copy_kind_t::host_to_device),
                       "[DeviceSolver::init] Could not copy shared vector onto device");

        const bool multi = d_->num_chunks_ > 1;
        for (;;) {
            const uint32_t c    = d_->cur_chunk_;
            const uint32_t next = d_->next_chunk_;
            const auto     view = d_->gpu_data_;
            const uint32_t n    = uint32_t(chunks_[c].size());
            if (primal_ && add_bias_ && c == 0 && d_->partition_id == 0)
                launch(dev_init_bias_primal { num_threads_, bias_term_dev_, shared_dev_, shared_len_, bias_val_ },
                       dev::grid_t(), 0, stream1_, "[DeviceSolver::init] Could not launch dev_init_bias_primal");
            const bool dual_bias = !primal_ && add_bias_;
            if (traits_.label_start)
                launch(dev_init<D, kern::LabelStart> { num_threads_, dual_bias, view, p, model_dev_, shared_dev_,
                                                       perms_dev_[c], n, shared_len_, bias_val_ },
                       chunk_grids_[c], 0, stream1_, "[DeviceSolver::init] Could not launch dev_init");
            else
                launch(dev_init<D, kern::ZeroStart> { num_threads_, dual_bias, view, p, model_dev_, shared_dev_,
                                                      perms_dev_[c], n, shared_len_, bias_val_ },
                       chunk_grids_[c], 0, stream1_, "[DeviceSolver::init] Could not launch dev_init");
            if (multi)
                d_->template copy_next_chunk<Dev>(stream2_);
            cuda_safe<Dev>(Dev::device_synchronize(), "[DeviceSolver::init] Could not synchronize device");
            if (multi)
                d_->rotate_chunks();
            if (next == 0)
                break;
        }

        if (shared_out != nullptr) {
            cuda_safe<Dev>(
                Dev::memcpy(shared_, shared_dev_, 8 * uint64_t(shared_len_), dev::copy_kind_t::device_to_host),
                "[DeviceSolver::init] Could not copy shared vector from device to host");
            std::memcpy(shared_out, shared_, 8 * uint64_t(shared_len_));
        } else {
            cuda_safe<Dev>(Dev::memcpy(shared_cached_dev_, shared_dev_, 8 * uint64_t(shared_len_),
                                       dev::copy_kind_t::device_to_device),
                           "[DeviceSolver::get_update] Could not copy shared vector from device to device");
        }
    }

    // Installs a shared vector as the current one (on the host and the device).
    void set_shared(const double* shared) override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::set_shared] Could not set device");
        if (shared != shared_cached_)
            std::memmove(shared_cached_, shared, 8 * uint64_t(shared_len_));
        cuda_safe<Dev>(Dev::memcpy(shared_cached_dev_, shared_cached_, 8 * uint64_t(shared_len_),
                                   dev::copy_kind_t::host_to_device),
                       "[DeviceSolver::set_shared] Could not copy shared vector onto device");
    }

    // One epoch over the current chunk; true when every chunk has converged.
    bool get_update(double* shared_out) override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::get_update] Could not set device");
        const auto     view      = d_->gpu_data_;
        const params_t p         = params();
        const uint32_t c         = d_->cur_chunk_;
        const uint32_t m         = d_->next_chunk_;
        const uint32_t n         = uint32_t(chunks_[c].size());
        const uint32_t T         = num_threads_;
        const bool     bias_step = primal_ && add_bias_ && c == 0 && d_->partition_id == 0;

        cuda_safe<Dev>(
            Dev::memcpy(model_cache_dev_, model_dev_, 8 * uint64_t(model_len_), dev::copy_kind_t::device_to_device),
            "[DeviceSolver::get_update] Could not cache model");
        if (bias_step)
            cuda_safe<Dev>(Dev::memcpy(bias_cache_dev_, bias_term_dev_, 8, dev::copy_kind_t::device_to_device),
                           "[DeviceSolver::get_update] Could not cache model");

        launch_transform(view.labs, p);
        cuda_safe<Dev>(
            Dev::memcpy_async(keys_dev_, keygen_, 4 * uint64_t(n), dev::copy_kind_t::host_to_device, stream1_),
            "[DeviceSolver::get_update] Could not copy keygen onto device");
        cuda_safe<Dev>(Dev::stream_synchronize(stream1_), "[DeviceSolver::get_update] Could not synchronize stream1");

        d_->template copy_next_chunk<Dev>(stream2_);

        size_t sort_B = sort_tmp_B_;
        cuda_safe<Dev>(Dev::template sort_pairs<uint32_t, uint32_t>(sort_tmp_dev_, sort_B, keys_dev_, keys_sorted_dev_,
                                                                    perms_dev_[c], perm_dev_, n, 0, 32, stream1_),
                       "[DeviceSolver::get_update] Could not generate permutation");

        if (bias_step) {
            if (traits_.l1)
                launch(dev_epoch_bias_primal<objf::L1Regularizer> { T, p, bias_term_dev_, shared_dev_, grad_dev_,
                                                                    curv_dev_, step_factor_, sigma_, bias_cost_dev_,
                                                                    bias_rdiff_dev_, shared_len_, bias_val_ },
                       dev::grid_t(), 16 * size_t(T), stream1_,
                       "[DeviceSolver::get_update] Could not launch dev_epoch_bias_primal");
            else
                launch(dev_epoch_bias_primal<objf::L2Regularizer> { T, p, bias_term_dev_, shared_dev_, grad_dev_,
                                                                    curv_dev_, step_factor_, sigma_, bias_cost_dev_,
                                                                    bias_rdiff_dev_, shared_len_, bias_val_ },
                       dev::grid_t(), 16 * size_t(T), stream1_,
                       "[DeviceSolver::get_update] Could not launch dev_epoch_bias_primal");
        }
        launch_epoch(view, p, c, n);

        // The next chunk's keys, while the device works.
        generate_rng(m);

        cuda_safe<Dev>(Dev::device_synchronize(), "[DeviceSolver::get_update] Could not synchronize device");

        launch(dev_subtract { T, shared_len_, d_->get_num_partitions(), shared_dev_, shared_cached_dev_, grad_dev_,
                              curv_dev_, sigma_, cost_terms_dev_ + n },
               shared_grid_, 0, stream_t {}, "[DeviceSolver::get_update] Could not launch dev_subtract");

        double cost = device_sum(cost_terms_dev_, n + shared_len_, cost_dev_,
                                 "[DeviceSolver::get_update] Could not copy local cost from device to host");
        double num  = device_sum(rdiff_terms_dev_, n, rdiff_dev_,
                                 "[DeviceSolver::get_update] Could not copy max rdiff from device to host");
        double den  = device_sum(rdiff_terms_dev_ + n, n, rdiff_dev_,
                                 "[DeviceSolver::get_update] Could not copy max rdiff from device to host");
        if (bias_step) {
            double b[2];
            cuda_safe<Dev>(Dev::memcpy(b, bias_cost_dev_, 8, dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::get_update] Could not copy local cost (bias) from device to host");
            cost += b[0];
            cuda_safe<Dev>(Dev::memcpy(b, bias_rdiff_dev_, 8, dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::get_update] Could not copy max rdiff (bias) from device to host");
            num += b[0];
            cuda_safe<Dev>(Dev::memcpy(b + 1, bias_rdiff_dev_ + 1, 8, dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::get_update] Could not copy max rdiff (bias) from device to host");
            den += b[1];
        }

        const bool rejected = std::isnan(cost) || cost < 0.0;
        if (rejected) {
            // Rejected: back to the model (and bias term) before the epoch.
            std::swap(model_dev_, model_cache_dev_);
            if (bias_step)
                cuda_safe<Dev>(Dev::memcpy(bias_term_dev_, bias_cache_dev_, 8, dev::copy_kind_t::device_to_device),
                               "[DeviceSolver::get_update] Could not restore bias term");
            if (shared_out != nullptr)
                hand_out(shared_cached_dev_, shared_out);
            step_factor_ *= 0.5;
        } else {
            if (shared_out != nullptr)
                hand_out(shared_dev_, shared_out);
            else
                std::swap(shared_dev_, shared_cached_dev_);
            chunk_converged_[c] = relative_change_converged(tol_, num, den);
        }

        d_->rotate_chunks();
        if (!settled())
            return false;
        // A dual run over the whole dataset has converged when its duality
        // gap is closed (Solver.h), measured at the vector this epoch leaves;
        // a partition's gap needs the combined vector, which the multi-GPU
        // solver installs and measures.
        if (primal_ || d_->get_num_partitions() != 1)
            return true;
        if (!gap_schedule_.due())
            return false;
        const double*    v = shared_out != nullptr && !rejected ? shared_dev_ : shared_cached_dev_;
        objf::gap_sums_t g = measure_gap(v);
        if (traits_.interior_box)
            g = release_box(g, p, squared_norm(released_change(), shared_len_));
        if (duality_gap_closed(tol_, g))
            return true;
        gap_schedule_.found_open();
        return false;
    }

    static double squared_norm(const double* x, uint32_t n)
    {
        double s = 0.0;
        for (uint32_t k = 0; k < n; k++)
            s += x[k] * x[k];
        return s;
    }

    // Every chunk's coordinates have settled (the relative-change rule).
    bool settled() const
    {
        return std::all_of(chunk_converged_.begin(), chunk_converged_.end(), [](bool b) { return b; });
    }

    // The duality gap and the dual objective (objf::gap_sums_t) at shared
    // vector v (on the device), which must be the whole problem's: the gap
    // kernel over each chunk in turn, staged as the epochs stage them, its
    // terms summed into the relative-difference terms and then on the host.
    // Ends with the chunk it started from current again. An objective whose
    // box the stop rule releases also sums its gains (in the cost terms) and
    // gathers the released change in the derivatives' region, both free
    // between epochs (the next epoch's transform rewrites the derivatives);
    // released_change hands that vector out.
    objf::gap_sums_t measure_gap(const double* v)
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::measure_gap] Could not set device");
        const params_t   p     = params();
        const bool       multi = d_->num_chunks_ > 1;
        const char*      msg   = "[DeviceSolver::measure_gap] Could not copy duality gap from device to host";
        const char*      sum   = "[DeviceSolver::measure_gap] Could not reduce";
        objf::gap_sums_t g;
        if (traits_.interior_box)
            cuda_safe<Dev>(Dev::memset(grad_dev_, 0, 8 * uint64_t(shared_len_)),
                           "[DeviceSolver::measure_gap] Could not clear the released change");
        for (size_t i = 0; i < chunks_.size(); i++) {
            const uint32_t c = d_->cur_chunk_;
            const uint32_t n = uint32_t(chunks_[c].size());
            launch_gap(d_->gpu_data_, p, v, c, n);
            if (multi)
                d_->template copy_next_chunk<Dev>(stream2_);
            g.gap += device_sum(rdiff_terms_dev_, n, rdiff_dev_, msg, sum);
            g.dual += device_sum(rdiff_terms_dev_ + n, n, rdiff_dev_, msg, sum);
            if (traits_.interior_box)
                g.gain += device_sum(cost_terms_dev_, n, rdiff_dev_, msg, sum);
            if (multi) {
                cuda_safe<Dev>(Dev::device_synchronize(), "[DeviceSolver::measure_gap] Could not synchronize device");
                d_->rotate_chunks();
            }
        }
        return g;
    }

    // The change Delta of the alphas that the last measure_gap released, in
    // this solver's host staging buffer (valid until its next operation).
    double* released_change()
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::measure_gap] Could not set device");
        cuda_safe<Dev>(Dev::memcpy(shared_, grad_dev_, 8 * uint64_t(shared_len_), dev::copy_kind_t::device_to_host),
                       "[DeviceSolver::measure_gap] Could not copy the released change from device to host");
        return shared_;
    }

    void get_nz_coordinates(std::vector<uint32_t>& nz) override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::get_model] Could not set device");
        cuda_safe<Dev>(Dev::memcpy(model_, model_dev_, 8 * uint64_t(model_len_), dev::copy_kind_t::device_to_host),
                       "[DeviceSolver::get_model] Could not copy model from device to host");
        if (traits_.reports_nz) {
            const uint32_t off = d_->get_this_pt_offset();
            for (uint32_t i = 0; i < model_len_; i++)
                if (std::fabs(model_[i]) > 1e-5)
                    nz.push_back(off + i);
        }
    }

    // ---- what the multi-GPU solver and the tests read ----
    const objective_traits_t&                 traits() const { return traits_; }
    params_t                                  objective_params() const { return params(); }
    uint32_t                                  device_id() const { return device_id_; }
    double*                                   shared_cached_host() const { return shared_cached_; }
    const double*                             shared_cached_device() const { return shared_cached_dev_; }
    uint32_t                                  num_chunks() const { return uint32_t(chunks_.size()); }
    uint32_t                                  max_num_pt_per_chunk() const { return max_num_pt_per_chunk_; }
    double                                    step_factor() const { return step_factor_; }
    double                                    sigma() const { return sigma_; }
    uint32_t                                  num_threads() const { return num_threads_; }
    const std::vector<std::vector<uint32_t>>& chunks() const { return chunks_; }
    const std::vector<uint64_t>&              chunk_start() const { return chunk_start_; }
    const std::vector<uint64_t>&              chunk_len() const { return chunk_len_; }
    const std::vector<bool>&                  chunk_converged() const { return chunk_converged_; }
    const uint32_t*                           keygen() const { return keygen_; }
    const uint8_t*                            device_memory() const { return mem_dev_; }

    // Temporary storage of the radix sort of n key/value pairs (uint32 each).
    size_t count_tmp_storage_bytes(uint32_t n) const
    {
        size_t bytes = 0;
        cuda_safe<Dev>(Dev::template sort_pairs<uint32_t, uint32_t>(nullptr, bytes, nullptr, nullptr, nullptr, nullptr,
                                                                    n, 0, 32, stream_t {}),
                       "[DeviceSolver::count_tmp_storage_bytes] Could not count temp storage bytes");
        return bytes;
    }

    // Temporary storage of the sum of n doubles.
    size_t count_tmp_storage_bytes_reduce(uint64_t n) const
    {
        size_t bytes = 0;
        cuda_safe<Dev>(Dev::template sum<double>(nullptr, bytes, nullptr, nullptr, uint32_t(n), stream_t {}),
                       "[DeviceSolver::count_tmp_storage_bytes_reduce] Could not count temp storage bytes");
        return bytes;
    }

    // Device bytes of the solver's own arrays for chunks of at most m points.
    size_t solver_bytes(uint32_t m) const
    {
        const uint64_t L = shared_len_;
        uint64_t       b = 20 * uint64_t(model_len_) + 40 * L + 36 * uint64_t(m) + 16;
        if (primal_ && add_bias_)
            b += 40;
        return size_t(b) + count_tmp_storage_bytes(m) + count_tmp_storage_bytes_reduce(uint64_t(m) + L);
    }

    // The memory plan: the data whole when it fits the budget with the
    // solver's arrays, else the largest of eight chunk sizes (1/16 to 8/16 of
    // the budget per chunk) that fits, counted on the plan make_chunks makes.
    void fit_memory(size_t gpu_mem_B, uint32_t& max_num_pt_per_chunk, size_t& max_num_nz_per_chunk, size_t& data_size_B,
                    size_t& solv_size_B)
    {
        const uint32_t npt = d_->get_this_num_pt();
        data_size_B        = d_->get_total_size_B();
        solv_size_B        = solver_bytes(npt);
        if (d_->is_data_on_gpu()) {
            // Such data cannot be chunked; it takes no room of its own.
            if (solv_size_B > gpu_mem_B)
                throw std::runtime_error("No valid chunking configuration found.");
            max_num_pt_per_chunk = npt;
            max_num_nz_per_chunk = d_->get_num_nz();
            return;
        }
        if (data_size_B + solv_size_B <= gpu_mem_B) {
            max_num_pt_per_chunk = npt;
            max_num_nz_per_chunk = d_->get_num_nz();
            return;
        }

        struct candidate_t {
            uint64_t kmax = 0, vmax = 0, data_B = 0, solv_B = 0;
        };
        candidate_t    cand[8];
        const uint64_t sixteenth = gpu_mem_B / 16;
        omp_set_num_threads(8);
        OMP::parallel_for(uint32_t(0), uint32_t(8), [&](uint32_t t) {
            // The size queries run on this solver's device.
            cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::DeviceSolver] Could not set device");
            const uint64_t vmax = chunk_values_for_bytes(d_, (uint64_t(t) + 1) * sixteenth);
            // The plan make_chunks cuts with that value budget decides the sizes.
            uint32_t plan_pts = 0, plan_chunks = 0;
            uint64_t plan_vals = 0;
            d_->chunk_maxima(vmax, plan_pts, plan_vals, plan_chunks);
            cand[t].kmax   = plan_pts;
            cand[t].vmax   = plan_vals;
            cand[t].data_B = plan_chunks == 1 ? d_->get_total_size_B() : d_->get_chunked_size_B(plan_vals);
            cand[t].solv_B = solver_bytes(plan_pts);
        });

        uint64_t total_B[8];
        for (int t = 0; t < 8; t++)
            total_B[t] = cand[t].data_B + cand[t].solv_B;
        const int chosen = choose_candidate(total_B, 8, gpu_mem_B);
        if (chosen < 0)
            throw std::runtime_error("No valid chunking configuration found.");
        max_num_pt_per_chunk = uint32_t(cand[chosen].kmax);
        max_num_nz_per_chunk = size_t(cand[chosen].vmax);
        data_size_B          = size_t(cand[chosen].data_B);
        solv_size_B          = size_t(cand[chosen].solv_B);
    }

    // The value budget of a candidate chunk size of b bytes: the points, in
    // order, are cut where their running bytes would reach b (a point whose
    // bytes reach b alone is a chunk of its own); the largest value count of
    // those chunks.
    static uint64_t chunk_values_for_bytes(D* data, uint64_t b)
    {
        uint64_t       B = 0, V = 0, vmax = 0;
        const uint32_t npt = data->get_this_num_pt();
        for (uint32_t i = 0; i < npt; i++) {
            const uint64_t len  = data->get_pt_len(i);
            const uint64_t lenB = data->get_pt_len_B(i);
            B += lenB;
            if (B < b) {
                V += len;
            } else {
                vmax = std::max(vmax, V);
                B    = lenB;
                V    = len;
            }
        }
        return std::max(vmax, V);
    }

    // The candidates come in growing sizes: the last one that fits (its bytes
    // below the budget) before the first that does not; -1 when none does.
    static int choose_candidate(const uint64_t* total_B, int n, uint64_t budget)
    {
        int chosen = -1;
        for (int t = 0; t < n && total_B[t] < budget; t++)
            chosen = t;
        return chosen;
    }

    // Sort keys of chunk c into keygen_: four xorshift32 streams over
    // consecutive ranges, seeded from rng_.
    void generate_rng(uint32_t c)
    {
        for (uint32_t i = 0; i < num_rng_threads_; i++)
            seeds_[i] = uint32_t(rng_());
        omp_set_num_threads(int(num_rng_threads_));
        const uint64_t  n     = chunks_[c].size();
        const uint64_t  per   = (n + num_rng_threads_ - 1) / num_rng_threads_;
        uint32_t*       keys  = keygen_;
        const uint32_t* seeds = seeds_.data();
        OMP::parallel_for(uint32_t(0), num_rng_threads_, [&](uint32_t i) {
            const uint64_t lo = std::min<uint64_t>(uint64_t(i) * per, n);
            const uint64_t hi = std::min<uint64_t>(lo + per, n);
            uint32_t       x  = seeds[i];
            for (uint64_t j = lo; j < hi; j++) {
                keys[j] = x;
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
            }
        });
    }

protected:
    // The objective's numbers, fetched for every operation.
    virtual params_t params() const = 0;
    // The epoch kernel over chunk c (n points), on stream1_.
    virtual void launch_epoch(const typename D::data_t& view, const params_t& p, uint32_t c, uint32_t n) = 0;
    // The duality-gap kernel of a dual objective over chunk c (n points) at
    // shared vector v, on the default stream.
    virtual void launch_gap(const typename D::data_t& view, const params_t& p, const double* v, uint32_t c,
                            uint32_t n)
        = 0;

    // The fit that hands over data in device memory cannot read it: refuses
    // what the fits refuse on the host, the first value that is not finite in
    // row-major order (one pass on the device; the cost slot, unused until
    // the first epoch, takes the result), then the first label that cannot be
    // read (from the host copy).
    void check_data_on_device()
    {
        if constexpr (std::is_same<D, DenseDataset>::value) {
            using find_t     = dev_find_nonfinite;
            const uint32_t T = num_threads_;
            const uint64_t n = d_->get_num_nz();
            // The threads stride over the values, so the grid need not cover them all.
            const uint64_t blocks = std::min<uint64_t>((n + T - 1) / T, uint64_t(dev::kGridWidth) * 65535);
            const bool     tr     = d_->get_transpose();
            const uint32_t off    = d_->get_this_pt_offset();
            uint64_t*      first  = reinterpret_cast<uint64_t*>(cost_dev_);
            uint64_t       key    = find_t::kNoneFound;
            cuda_safe<Dev>(Dev::memcpy(first, &key, 8, dev::copy_kind_t::host_to_device),
                           "[DeviceSolver::DeviceSolver] Could not copy the finiteness check onto device");
            if (blocks > 0)
                launch(find_t { T, uint32_t(blocks), d_->data_.val, n, d_->data_.pt_len, off, d_->get_num_ft(), tr,
                                first },
                       dev::grid_for_blocks(blocks), 0, stream_t {},
                       "[DeviceSolver::DeviceSolver] Could not launch dev_find_nonfinite");
            cuda_safe<Dev>(Dev::memcpy(&key, first, 8, dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::DeviceSolver] Could not copy the finiteness check from device to host");
            if (key != find_t::kNoneFound) {
                const uint64_t row = key / d_->get_num_ft();
                const uint64_t col = key % d_->get_num_ft();
                const uint64_t pos = tr ? (col - off) * d_->data_.pt_len + row : (row - off) * d_->data_.pt_len + col;
                float          v   = 0.0f;
                cuda_safe<Dev>(Dev::memcpy(&v, d_->data_.val + pos, 4, dev::copy_kind_t::device_to_host),
                               "[DeviceSolver::DeviceSolver] Could not copy a feature value from device to host");
                throw NonFiniteError::feature(row, col, v);
            }
            const uint64_t i = first_unreadable_label(labs_host_.data(), labs_host_.size(), traits_.targets);
            if (i < labs_host_.size())
                throw NonFiniteError::label(tr ? i : off + i, labs_host_[i], traits_.targets);
        }
    }

    void launch_transform(const float* labs, const params_t& p)
    {
        const char* msg = "[DeviceSolver::get_update] Could not launch dev_transform";
        switch (traits_.loss) {
        case objective_traits_t::loss_t::squared:
            launch(dev_transform<objf::SquaredLoss> { num_threads_, shared_len_, labs, p, shared_dev_,
                                                      shared_cached_dev_, grad_dev_, curv_dev_ },
                   shared_grid_, 0, stream1_, msg);
            break;
        case objective_traits_t::loss_t::logistic:
            launch(dev_transform<objf::LogisticLoss> { num_threads_, shared_len_, labs, p, shared_dev_,
                                                       shared_cached_dev_, grad_dev_, curv_dev_ },
                   shared_grid_, 0, stream1_, msg);
            break;
        case objective_traits_t::loss_t::dual:
            launch(dev_transform<kern::DualTerm> { num_threads_, shared_len_, labs, p, shared_dev_, shared_cached_dev_,
                                                   grad_dev_, curv_dev_ },
                   shared_grid_, 0, stream1_, msg);
            break;
        }
    }

    template <class K> void launch(const K& k, dev::grid_t g, size_t dyn_B, stream_t s, const char* msg)
    {
        cuda_safe<Dev>(Dev::launch(g, num_threads_, dyn_B, s, k), msg);
    }

    double device_sum(const double* in, uint64_t n, double* out, const char* copy_msg,
                      const char* sum_msg = "[DeviceSolver::get_update] Could not reduce")
    {
        size_t tmp_B = reduce_tmp_B_;
        cuda_safe<Dev>(Dev::template sum<double>(reduce_tmp_dev_, tmp_B, in, out, uint32_t(n), stream_t {}), sum_msg);
        double v = 0.0;
        cuda_safe<Dev>(Dev::memcpy(&v, out, 8, dev::copy_kind_t::device_to_host), copy_msg);
        return v;
    }

    void hand_out(const double* src_dev, double* shared_out)
    {
        cuda_safe<Dev>(Dev::memcpy(shared_, src_dev, 8 * uint64_t(shared_len_), dev::copy_kind_t::device_to_host),
                       "[DeviceSolver::get_update] Could not copy shared delta from device to host");
        std::memcpy(shared_out, shared_, 8 * uint64_t(shared_len_));
    }

    // Host copies of the bias term, the model and the shared vector.
    void refresh(const char* model_msg)
    {
        if (primal_ && add_bias_ && d_->partition_id == 0)
            cuda_safe<Dev>(Dev::memcpy(&bias_, bias_term_dev_, 8, dev::copy_kind_t::device_to_host),
                           "[DeviceSolver::partial_cost] Could not copy bias term from device to host");
        cuda_safe<Dev>(Dev::memcpy(model_, model_dev_, 8 * uint64_t(model_len_), dev::copy_kind_t::device_to_host),
                       model_msg);
        cuda_safe<Dev>(Dev::memcpy(shared_cached_, shared_cached_dev_, 8 * uint64_t(shared_len_),
                                   dev::copy_kind_t::device_to_host),
                       "[DeviceSolver::init] Could not copy shared vector from device to host");
    }

    const float* host_labels() const { return d_->is_data_on_gpu() ? labs_host_.data() : d_->data_.labs; }

    D*                 d_;
    objective_traits_t traits_;
    const bool         primal_;

    uint32_t                           num_threads_ = 1;
    uint32_t                           device_id_   = 0;
    double                             step_factor_ = 1.0;
    std::vector<dev::grid_t>           chunk_grids_;
    dev::grid_t                        shared_grid_;
    dev::grid_t                        model_grid_;
    double*                            model_dev_         = nullptr;
    double*                            model_cache_dev_   = nullptr;
    double*                            shared_cached_dev_ = nullptr;
    double*                            shared_dev_        = nullptr;
    double*                            grad_dev_          = nullptr;
    double*                            curv_dev_          = nullptr;
    double*                            cost_dev_          = nullptr;
    double*                            cost_terms_dev_    = nullptr;
    double*                            rdiff_terms_dev_   = nullptr;
    double*                            rdiff_dev_         = nullptr;
    double*                            bias_term_dev_     = nullptr;
    double*                            bias_cache_dev_    = nullptr;
    double*                            bias_cost_dev_     = nullptr;
    double*                            bias_rdiff_dev_    = nullptr;
    std::vector<std::vector<uint32_t>> chunks_;
    std::vector<uint64_t>              chunk_start_;
    std::vector<uint64_t>              chunk_len_;
    stream_t                           stream1_ {};
    stream_t                           stream2_ {};
    uint8_t*                           mem_dev_         = nullptr;
    uint32_t*                          keygen_          = nullptr;
    uint32_t*                          keys_dev_        = nullptr;
    uint32_t*                          keys_sorted_dev_ = nullptr;
    uint32_t*                          perm_dev_        = nullptr;
    std::vector<uint32_t*>             perms_dev_;
    void*                              sort_tmp_dev_   = nullptr;
    void*                              reduce_tmp_dev_ = nullptr;
    size_t                             sort_tmp_B_     = 0;
    size_t                             reduce_tmp_B_   = 0;
    std::mt19937                       rng_;
    std::vector<uint32_t>              seeds_;
    uint32_t                           num_rng_threads_ = 4;
    bool                               pin_             = false;
    std::vector<bool>                  chunk_converged_;
    gap_check_schedule_t               gap_schedule_;
    uint32_t                           max_num_pt_per_chunk_ = 0;
    std::vector<float>                 labs_host_;

    // What the solver owns; released in the destructor's order, or by the
    // holders themselves when construction fails half-way.
    dev::pinned_memory_t<Dev> model_buf_ { "[DeviceSolver::~DeviceSolver] Could not free host memory for model" };
    dev::pinned_memory_t<Dev> shared_buf_ {
        "[DeviceSolver::~DeviceSolver] Could not free host memory for shared vector"
    };
    dev::pinned_memory_t<Dev> shared_cached_buf_ {
        "[DeviceSolver::~DeviceSolver] Could not free host memory for cached shared vector"
    };
    dev::pinned_memory_t<Dev>     keygen_buf_ { "[DeviceSolver::~DeviceSolver] Could not free host memory for keygen" };
    dev::device_memory_t<Dev>     mem_ { "[DeviceSolver::~DeviceSolver] Could not free device memory" };
    data_on_device_t<Dev>         data_on_device_;
    dev::pinned_dataset_t<D, Dev> pinned_data_;
    dev::stream_handle_t<Dev>     stream1_h_ { "[DeviceSolver::~DeviceSolver] Could not destroy stream1" };
    dev::stream_handle_t<Dev>     stream2_h_ { "[DeviceSolver::~DeviceSolver] Could not destroy stream2" };
};

// The solver of objective O: its epoch kernel and its cost and model formulas.
template <class D, class O, class Dev = dev::CudaLayer> class DeviceSolver : public DeviceSolverCore<D, Dev> {
    static_assert(std::is_base_of<Objective, O>::value, "O must be one of the objectives");
    using core_t = DeviceSolverCore<D, Dev>;

public:
    using typename core_t::params_t;
    using typename core_t::stream_t;

    static constexpr bool kPrimal = O::primal;

    DeviceSolver(D* data, O* obj, double sigma, double tol, uint32_t device_id, size_t gpu_mem_B, uint32_t num_threads,
                 bool add_bias, double bias_val, bool pin, size_t reserved_B = 0)
        : core_t(data, obj, objective_traits_t::of<O>(), sigma, tol, device_id, gpu_mem_B, num_threads, add_bias,
                 bias_val, pin, reserved_B)
        , o_(obj)
    {
    }

    // This partition's share of the objective: the terms over the shared
    // vector divided by the partitions, the terms over its own coordinates,
    // and the primal bias term on partition 0.
    double partial_cost() override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::partial_cost] Could not set device");
        refresh("[DeviceSolver::partial_cost] Could not copy model from device to host");
        const params_t p    = o_->get_params();
        const double   K    = double(d_->get_num_partitions());
        const float*   labs = host_labels();
        if constexpr (kPrimal) {
            double loss = 0.0;
            for (uint32_t i = 0; i < shared_len_; i++)
                loss += O::loss(p, kern::label(labs, i), shared_cached_[i]);
            double reg = 0.0;
            for (uint32_t j = 0; j < model_len_; j++)
                reg += O::regularizer(p, model_[j]);
            double cost = loss / K + reg;
            if (add_bias_ && d_->partition_id == 0)
                cost += O::regularizer(p, bias_);
            return cost;
        } else {
            const double inv_lambda = 1.0 / p.lambda;
            double       q          = 0.0;
            for (uint32_t k = 0; k < shared_len_; k++) {
                const double v = shared_cached_[k];
                q += 0.5 * inv_lambda * (v * v);
            }
            double dual = 0.0;
            for (uint32_t j = 0; j < model_len_; j++)
                dual += O::dual_term(p, kern::label(labs, j), model_[j]);
            return q / K + dual;
        }
    }

    void get_model(double* model_out) override
    {
        cuda_safe<Dev>(Dev::set_device(int(device_id_)), "[DeviceSolver::get_model] Could not set device");
        refresh("[DeviceSolver::get_model] Could not copy model from device to host");
        if constexpr (kPrimal) {
            const uint32_t off = d_->get_this_pt_offset();
            for (uint32_t i = 0; i < model_len_; i++)
                model_out[uint32_t(off + i)] = model_[i];
            if (add_bias_ && d_->partition_id == 0)
                model_out[d_->get_num_ft()] = bias_;
        } else {
            const double f = 1.0 / (double(d_->get_num_partitions()) * o_->lambda);
            for (uint32_t j = 0; j < shared_len_; j++)
                model_out[j] = shared_cached_[j] * f;
        }
    }

protected:
    params_t params() const override { return o_->get_params(); }

    void launch_epoch(const typename D::data_t& view, const params_t& p, uint32_t c, uint32_t n) override
    {
        this->launch(dev_epoch<D, O> { num_threads_, !kPrimal && add_bias_, view, p, model_dev_, shared_dev_, grad_dev_,
                                       curv_dev_, step_factor_, sigma_, perm_dev_, n, cost_terms_dev_, rdiff_terms_dev_,
                                       shared_len_, bias_val_ },
                     chunk_grids_[c], 16 * size_t(num_threads_), stream1_,
                     "[DeviceSolver::get_update] Could not launch dev_epoch");
    }

    void launch_gap(const typename D::data_t& view, const params_t& p, const double* v, uint32_t c,
                    uint32_t n) override
    {
        if constexpr (!kPrimal)
            this->launch(dev_gap<D, O> { num_threads_, add_bias_, view, p, model_dev_, v, perms_dev_[c], n,
                                         rdiff_terms_dev_, shared_len_, bias_val_, cost_terms_dev_, grad_dev_ },
                         dev::grid_for_elements(n, num_threads_), 0, stream_t {},
                         "[DeviceSolver::measure_gap] Could not launch dev_gap");
    }

private:
    using core_t::add_bias_;
    using core_t::bias_;
    using core_t::bias_val_;
    using core_t::chunk_grids_;
    using core_t::cost_terms_dev_;
    using core_t::curv_dev_;
    using core_t::d_;
    using core_t::device_id_;
    using core_t::grad_dev_;
    using core_t::host_labels;
    using core_t::model_;
    using core_t::model_dev_;
    using core_t::model_len_;
    using core_t::num_threads_;
    using core_t::perm_dev_;
    using core_t::perms_dev_;
    using core_t::rdiff_terms_dev_;
    using core_t::refresh;
    using core_t::shared_cached_;
    using core_t::shared_dev_;
    using core_t::shared_len_;
    using core_t::sigma_;
    using core_t::step_factor_;
    using core_t::stream1_;

    O* o_;
};

} // namespace glm
