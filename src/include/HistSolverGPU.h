// The GPU histogram tree solver of one device and node type.
//
// It keeps on the device what a histogram tree build needs: the bin matrix
// in example-major order, the per-feature bin thresholds, the example lists
// of the open nodes (two ping-pong buffers by depth parity: splitting a node
// moves its range, at the same positions, into the other buffer, left
// examples first in their order, right ones after them reversed), one
// histogram slot per node, per-stream node records and candidate blocks, and
// the training predictions. Up to MAX_STREAM_NR OpenMP threads of the builder
// work at once, thread t on stream t and its own per-stream resources.
//
// Histogram slots are handed out by one atomic counter and zeroed once per
// tree; the larger child of a pair takes over its parent's slot and
// subtracts its sibling's histogram (when it has at least twice as many
// examples as there are bins), and a node that finds no free slot uses its
// thread's scratch slot. The number of slots follows the memory plan of
// plan_hist_slots.
//
// Dev is the device layer (DeviceLayer.h): CudaLayer in the module, the
// host-execution layer in the tests.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "DecisionTreeBuilderInt.h"
#include "DenseDatasetInt.h"
#include "DeviceLayer.h"
#include "GpuTreeKernels.h"
#include "HistSolver.h"
#include "HistSolverGPUFactory.h"
#include "OMP.h"
#include "TreeInvariants.h"
#include "TreeNodes.h"
#include "TreeParams.h"

namespace tree {

// Internal invariants of the solver: obligations of the tree builder that no
// user input reaches. Reported as an error rather than ending the process.
[[noreturn]] inline void hist_solver_invariant(const char* what)
{
    throw std::logic_error(std::string("src/include/HistSolverGPU: ") + what);
}

template <class D, class N, class Dev = glm::dev::CudaLayer> class HistSolverGPU : public HistSolver<N> {
    static_assert(std::is_same<D, glm::DenseDataset>::value, "the GPU tree solver runs on dense data");
    static_assert(std::is_same<N, RegTreeNode>::value || std::is_same<N, ClTreeNode>::value,
                  "the GPU tree solver builds regression and binary classification trees");

public:
    using stream_t     = typename Dev::stream_t;
    using hist_bin_t   = typename N::hist_bin_t;
    using invariants_t = glm::TreeInvariants<D>;
    using ex_list_t    = std::vector<ex_lab_t>;

    static constexpr uint32_t MAX_STREAM_NR = 8;
    static constexpr uint32_t GPU_INVAL_NEX = 0xFFFFFFFFu;

    // Where a builder node's examples and histogram live on the device, and
    // whether its histogram is to come from its rows (rows_only).
    struct node_dev_md {
        uint32_t nex_idx   = GPU_INVAL_NEX;
        uint32_t hist_idx  = 0xFFFFFFFFu;
        bool     rows_only = false;
    };

    // Nothing touches the device until init.
    HistSolverGPU(std::shared_ptr<invariants_t> invariants, uint32_t gpu_id)
        : tree_invariants_(std::move(invariants))
        , gpu_id_(gpu_id)
        , ex_to_bin_(tree_invariants_->ex_to_bin_)
        , hist_val_(tree_invariants_->hist_val_)
        , rng_(5489u)
    {
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++) {
            streams_[t]          = stream_t {};
            dev_tmp_storage_[t]  = nullptr;
            dev_nodes_[t]        = nullptr;
            dev_node_[t]         = nullptr;
            host_nodes_[t]       = nullptr;
        }
    }

    HistSolverGPU(const HistSolverGPU&)            = delete;
    HistSolverGPU& operator=(const HistSolverGPU&) = delete;

    // Waits for the device and releases what init acquired; a solver whose
    // init never ran (or failed, and gave everything back) does not touch
    // the device. Failures are reported on standard output.
    ~HistSolverGPU() override { release(); }

    // ---- memory plan ----

    // Upper bound of the regular histogram slots for trees of max_depth:
    // 2^max_depth + 7 for depths 1 to 30, else 2^31 + 7 (memory decides).
    static uint64_t hist_slot_cap(uint32_t max_depth)
    {
        return (max_depth >= 1 && max_depth <= 30) ? (uint64_t(1) << max_depth) + 7 : 0x80000007ull;
    }

    // Regular histogram slots of S = slot_B bytes that fit in free_B bytes of
    // device memory, after a reserve of 8 bytes per example and rounded down
    // to whole granules, besides the MAX_STREAM_NR scratch slots; 0 when
    // fewer than nine slots fit.
    static uint32_t plan_hist_slots(uint32_t max_depth, uint64_t free_B, uint64_t num_ex, uint64_t slot_B,
                                    uint64_t granule_B)
    {
        const uint64_t reserve = 8 * num_ex;
        uint64_t       avail   = free_B > reserve ? free_B - reserve : 0;
        if (granule_B > 0)
            avail = avail / granule_B * granule_B;
        if (slot_B == 0 || avail / slot_B < MAX_STREAM_NR + 1)
            return 0;
        return uint32_t(std::min<uint64_t>(hist_slot_cap(max_depth), (avail - MAX_STREAM_NR * slot_B) / slot_B));
    }

    // ---- set-up ----

    void init(glm::Dataset* data, dravik::DecisionTreeParams params) override
    {
        if (live_)
            throw std::runtime_error("[HistSolverGPU::init] The solver has been initialised already.");
        if (data == nullptr)
            throw std::runtime_error("[HistSolverGPU::init] The training dataset is missing.");
        params_      = params;
        num_ex_      = data->num_ex;
        num_ft_      = data->num_ft;
        hist_nbins_  = std::min<uint32_t>(params.hist_nbins, 256);
        if (hist_nbins_ == 0)
            throw std::runtime_error("The number of histogram bins must be between 1 and 256.");
        if (num_ex_ == 0 || num_ft_ == 0)
            throw std::runtime_error("The training data must hold at least one example and one feature.");
        check_bins();

        glm::dev::device_props_t props {};
        glm::cuda_safe<Dev>(Dev::get_device_properties(&props, int(gpu_id_)), "failed to get device properties.");
        glm::cuda_safe<Dev>(Dev::set_device(int(gpu_id_)), "[HistSolverGPU] could not set device");
        gpu_prop_ = props;
        live_     = true;

        // The bin matrix is transposed and uploaded by a side thread while
        // this thread allocates and uploads the rest.
        std::exception_ptr side_error;
        std::thread        side;
        auto               join_side = [&] {
            if (side.joinable())
                side.join();
        };
        try {
            side = std::thread([this, &side_error] {
                try {
                    upload_bins();
                } catch (...) {
                    side_error = std::current_exception();
                }
            });
            allocate();
            join_side();
            if (side_error)
                std::rethrow_exception(side_error);
            allocate_histograms();
        } catch (...) {
            join_side();
            release();
            throw;
        }
    }

    void set_thread_context() override
    {
        glm::cuda_safe<Dev>(Dev::set_device(int(gpu_id_)), "[HistSolverGPU] could not set device");
    }

    void check_dataset(uint32_t num_ex, uint32_t num_ft) const override
    {
        if (!live_)
            throw std::runtime_error("The GPU solver has not been initialised (init).");
        if (num_ex != num_ex_ || num_ft != num_ft_)
            throw std::runtime_error("The GPU solver was initialised for a dataset of another shape.");
    }

    // ---- examples, features and predictions ----

    double* retrieve_preds() override
    {
        require_live();
        glm::cuda_safe<Dev>(Dev::device_synchronize(), "[HistSolverGPU] cuda call failed");
        glm::cuda_safe<Dev>(
            Dev::memcpy(host_preds_, dev_preds_, 8 * num_ex_, glm::dev::copy_kind_t::device_to_host),
            "[HistSolverGPU] cuda call failed");
        return host_preds_;
    }

    void retrieve_nex(const N* node, uint32_t node_idx, uint32_t depth, std::unique_ptr<ex_list_t>& nex_out) override
    {
        const uint32_t t   = thread_slot();
        const uint32_t num = node->get_num();
        const uint32_t p   = placed(node_idx, num);
        if (!nex_out || nex_out->size() < num)
            hist_solver_invariant("the example vector holds the node's examples");
        glm::cuda_safe<Dev>(Dev::memcpy_async(nex_out->data(), nex_buffer(depth) + p, sizeof(ex_lab_t) * num,
                                              glm::dev::copy_kind_t::device_to_host, streams_[t]),
                            "[HistSolverGPU] cuda call failed");
        glm::cuda_safe<Dev>(Dev::stream_synchronize(streams_[t]), "[HistSolverGPU::retrieve_nex] Could not retrieve nex");
    }

    void update_node_size(uint32_t num_nodes, bool reshuffle) override
    {
        require_live();
        if (num_nodes > node_dev_md_.size())
            node_dev_md_.resize(num_nodes);
        if (reshuffle) {
            fisher_yates(fts_, rng_);
            if (!(num_ft_effective_ < fts_.size()))
                hist_solver_invariant("num_ft_effective_ < fts_.size()");
            upload_fts();
        }
    }

    void init_fts(const std::vector<uint32_t>& fts, uint32_t num_ft_effective, uint32_t seed) override
    {
        require_live();
        if (fts.empty() || fts.size() > num_ft_ || num_ft_effective == 0 || num_ft_effective > fts.size())
            hist_solver_invariant("0 < num_ft_effective_ <= fts_.size() <= num_ft_");
        for (uint32_t f : fts)
            if (f >= num_ft_)
                hist_solver_invariant("feature ids below num_ft_");
        rng_.seed(seed);
        num_ft_effective_ = num_ft_effective;
        fts_              = fts;
        upload_fts();
    }

    void init_nex_labs(const std::vector<uint32_t>& indices, const float* sample_weight,
                       const double* labels) override
    {
        require_live();
        if (labels == nullptr)
            throw std::runtime_error("[HistSolverGPU::init_nex_labs] The labels are missing.");
        if (indices.size() > num_ex_)
            hist_solver_invariant("indices.size() <= num_ex_");
        for (uint32_t e : indices)
            if (e >= num_ex_)
                hist_solver_invariant("example indices below num_ex_");
        const char* msg = "[HistSolverGPU] cuda call failed";
        glm::cuda_safe<Dev>(Dev::memcpy(dev_preds_, labels, 8 * num_ex_, glm::dev::copy_kind_t::host_to_device), msg);
        // Temporary arrays, given back however this ends (the weights first).
        glm::dev::device_memory_t<Dev> idx_mem("[HistSolverGPU] cudaFree failed [indices]");
        glm::dev::device_memory_t<Dev> w_mem("[HistSolverGPU] cudaFree failed [sample_weight]");
        float*                         w = nullptr;
        if (sample_weight != nullptr) {
            w = static_cast<float*>(w_mem.allocate(4 * num_ex_, msg));
            glm::cuda_safe<Dev>(Dev::memcpy(w, sample_weight, 4 * num_ex_, glm::dev::copy_kind_t::host_to_device),
                                msg);
        }
        const weight_sums_t ws = weight_sums(sample_weight, num_ex_);
        lossy_                 = ws.lossy;
        zero_tails_            = ws.inexact && ws.zeros;
        const bool reg         = params_.task == dravik::regression;
        if (!indices.empty()) {
            const uint32_t n   = uint32_t(indices.size());
            uint32_t*      idx = static_cast<uint32_t*>(idx_mem.allocate(4 * uint64_t(n), msg));
            glm::cuda_safe<Dev>(Dev::memcpy(idx, indices.data(), 4 * uint64_t(n), glm::dev::copy_kind_t::host_to_device),
                                msg);
            launch(dev_init_nex_subsample { n, idx, dev_preds_, w, reg, dev_nex_ }, warp_grid(n), kern::kWarp,
                   stream_t {}, "[HistSolverGPU::init_nex_labs] Could not launch dev_init_nex_subsample");
        } else {
            launch(dev_init_nex { uint32_t(num_ex_), dev_preds_, w, reg, dev_nex_ }, warp_grid(num_ex_), kern::kWarp,
                   stream_t {}, "[HistSolverGPU::init_nex_labs] Could not launch dev_init_nex");
        }
        w_mem.release();
        idx_mem.release();
    }

    void update_training_preds(const N* node, uint32_t node_idx, uint32_t depth) override
    {
        const uint32_t t   = thread_slot();
        const uint32_t num = node->get_num();
        if (num == 0)
            hist_solver_invariant("a leaf holds at least one example");
        const uint32_t p = placed(node_idx, num);
        double         v = 0.0;
        if constexpr (std::is_same<N, RegTreeNode>::value)
            v = double(node->leaf_value(params_.lambda, params_.max_delta_step));
        launch(dev_update_train_preds { num, nex_buffer(depth) + p, v, dev_preds_ }, warp_grid(num), kern::kWarp,
               streams_[t], "[HistSolverGPU::update_training_preds] Could not launch dev_update_train_preds");
    }

    // ---- node processing ----

    void process_initial_node(uint32_t len, uint32_t root_idx, N* node) override
    {
        require_live();
        node_dev_md_.assign(1024, node_dev_md());
        if (root_idx != 0)
            hist_solver_invariant("root_idx == 0");
        node_dev_md_[root_idx].nex_idx  = root_idx;
        node_dev_md_[root_idx].hist_idx = root_idx;
        next_hist_idx_.store(root_idx + 1);
        const uint32_t t = thread_slot();
        if (len == 0 || len > num_ex_)
            hist_solver_invariant("0 < len <= num_ex_");
        // The slots are cleared on a second stream meanwhile (the next one,
        // so that any thread number below MAX_STREAM_NR works).
        const stream_t s  = streams_[t];
        const stream_t s2 = streams_[(t + 1) % MAX_STREAM_NR];
        const char*    cf = "[HistSolverGPU] cuda call failed";

        glm::cuda_safe<Dev>(Dev::memset_async(slot(0), 0, slot_B_, s), cf);
        upload_node(t, node, s);
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s),
                            "[HistSolverGPU::process_initial_node1] Could not synchronize stream");
        launch_hist(len, dev_nex_, slot(0), s, "[HistSolverGPU::process_initial_node] Could not launch dev_recompute_hist_bin");
        if (max_nodes_gpu_ > 1)
            glm::cuda_safe<Dev>(Dev::memset_async(slot(1), 0, slot_B_ * (max_nodes_gpu_ - 1), s2), cf);
        launch(dev_init_preds { uint32_t(num_ex_), DBL_MAX, dev_preds_ }, warp_grid(num_ex_), kern::kWarp, s2,
               "[HistSolverGPU::process_initial_node] Could not launch dev_init_preds");
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s),
                            "[HistSolverGPU::process_initial_node2] Could not synchronize stream");
        launch(dev_init_node_with_hist<N> { hist_nbins_, slot(0) + uint64_t(fts_[0]) * hist_nbins_, dev_node_[t] },
               warp_grid(hist_nbins_), kern::kWarp, s,
               "[HistSolverGPU::process_initial_node] Could not launch dev_init_node_with_hist");
        split_search(t, slot(0), s);
        glm::cuda_safe<Dev>(Dev::memcpy_async(host_nodes_[t], dev_nodes_[t] + fts_[0], sizeof(N),
                                              glm::dev::copy_kind_t::device_to_host, s),
                            cf);
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s),
                            "[HistSolverGPU::process_initial_node3] Could not synchronize stream");
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s2),
                            "[HistSolverGPU::process_initial_node4] Could not synchronize stream");
        *node = *host_nodes_[t];
    }

    // The child with fewer examples is built from its examples (the left one
    // on equal counts), the other from the parent's histogram.
    int process_node_pair(uint32_t depth, uint32_t parent_idx, uint32_t left_idx, uint32_t right_idx, N* left,
                          N* right) override
    {
        int rc;
        if (left->get_num() <= right->get_num()) {
            rc = this->process_single_node(left->get_num(), depth, left_idx, left, false, -1, -1);
            if (rc != 0)
                hist_solver_invariant("0 == rc");
            rc = this->process_single_node(right->get_num(), depth, right_idx, right, difference_ok(right_idx),
                                           int32_t(parent_idx), int32_t(left_idx));
        } else {
            rc = this->process_single_node(right->get_num(), depth, right_idx, right, false, -1, -1);
            if (rc != 0)
                hist_solver_invariant("0 == rc");
            rc = this->process_single_node(left->get_num(), depth, left_idx, left, difference_ok(left_idx),
                                           int32_t(parent_idx), int32_t(right_idx));
        }
        if (rc != 0)
            hist_solver_invariant("0 == rc");
        return 0;
    }

    int process_single_node(uint32_t len, uint32_t depth, uint32_t node_idx, N* node, bool use_sibling,
                            int32_t parent_idx, int32_t sibling_idx) override
    {
        const uint32_t t = thread_slot();
        if (node_idx >= node_dev_md_.size())
            hist_solver_invariant("node_idx < node_dev_md_.size()");
        if (len == 0)
            hist_solver_invariant("len > 0");
        const stream_t s = streams_[t];

        // The node's slot: its parent's (sibling mode), a fresh one, or the
        // thread's scratch slot when the regular slots have run out.
        bool     sibling = false;
        uint32_t h;
        if (use_sibling && uint64_t(len) >= 2 * uint64_t(hist_nbins_)) {
            if (parent_idx < 0 || uint32_t(parent_idx) >= node_dev_md_.size() || sibling_idx < 0
                || uint32_t(sibling_idx) >= node_dev_md_.size())
                hist_solver_invariant("parent and sibling records exist");
            h       = node_dev_md_[uint32_t(parent_idx)].hist_idx;
            sibling = true;
        } else {
            h = next_hist_idx_.fetch_add(1);
        }
        if (h >= max_nodes_gpu_ || next_hist_idx_.load() >= max_nodes_gpu_) {
            h       = max_nodes_gpu_ + t;
            sibling = false;
            glm::cuda_safe<Dev>(Dev::memset_async(slot(h), 0, slot_B_, s), "[HistSolverGPU] cuda call failed");
        }
        node_dev_md_[node_idx].hist_idx = h;
        const uint32_t p                = placed(node_idx, len);

        upload_node(t, node, s);
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s),
                            "[HistSolverGPU::process_single_node] Could not synchronize stream");
        if (sibling) {
            const uint32_t hs = node_dev_md_[uint32_t(sibling_idx)].hist_idx;
            if (hs == h || hs >= max_nodes_gpu_ + MAX_STREAM_NR)
                hist_solver_invariant("the sibling's slot differs from the node's");
            const uint32_t nfts = uint32_t(fts_.size());
            glm::dev::grid_t g;
            g.x = hist_nbins_;
            g.y = kern::warp_blocks(nfts);
            launch(dev_recompute_hist_bin_sibling<hist_bin_t> { nfts, hist_nbins_, dev_fts_, slot(h), slot(hs) }, g,
                   kern::kWarp, s,
                   "[HistSolverGPU::process_single_node] Could not launch dev_recompute_hist_bin_sibling");
        } else {
            launch_hist(len, nex_buffer(depth) + p, slot(h), s,
                        "[HistSolverGPU::process_single_node] Could not launch dev_recompute_hist_bin");
            // The node's statistics, differences of its parent's, from its own histogram.
            if (lossy_)
                launch(dev_init_node_with_hist<N> { hist_nbins_, slot(h) + uint64_t(fts_[0]) * hist_nbins_,
                                                    dev_node_[t] },
                       warp_grid(hist_nbins_), kern::kWarp, s,
                       "[HistSolverGPU::process_single_node] Could not launch dev_init_node_with_hist");
        }
        split_search(t, slot(h), s);
        glm::cuda_safe<Dev>(Dev::memcpy_async(host_nodes_[t], dev_nodes_[t] + fts_[0], sizeof(N),
                                              glm::dev::copy_kind_t::device_to_host, s),
                            "[HistSolverGPU] cuda call failed");
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s),
                            "[HistSolverGPU::process_single_node] Could not synchronize stream");
        *node = *host_nodes_[t];
        if (node->get_num() >= num_ex_)
            hist_solver_invariant("node->get_num() < num_ex_");
        return 0;
    }

    void split_single_node(uint32_t ft, float threshold, uint32_t depth, const N* left, const N* right,
                           uint32_t parent_idx, uint32_t left_idx, uint32_t right_idx) override
    {
        const uint32_t t        = thread_slot();
        const uint32_t left_num = left->get_num(), right_num = right->get_num();
        const uint64_t len      = uint64_t(left_num) + right_num;
        if (left_num < 1 || right_num < 1 || len > num_ex_)
            hist_solver_invariant("left_num >= 1 && right_num >= 1 && len <= num_ex_");
        if (ft >= num_ft_)
            hist_solver_invariant("ft < num_ft_");
        const uint32_t p = placed(parent_idx, uint32_t(len));
        if (left_idx >= node_dev_md_.size() || right_idx >= node_dev_md_.size())
            hist_solver_invariant("child indices < node_dev_md_.size()");
        if (node_dev_md_[left_idx].nex_idx != GPU_INVAL_NEX || node_dev_md_[right_idx].nex_idx != GPU_INVAL_NEX)
            hist_solver_invariant("both children are still absent");
        const stream_t  s   = streams_[t];
        const ex_lab_t* in  = nex_buffer(depth) + p;
        ex_lab_t*       out = nex_buffer(depth + 1) + p;
        const char*     msg = "[HistSolverGPU::split_single_node] Could not synchronize stream";

        launch(dev_split { uint32_t(len), in, dev_ex_to_bin_, dev_hist_val_ + uint64_t(ft) * hist_nbins_, num_ft_,
                           ft, threshold, dev_go_left_ + p },
               warp_grid(len), kern::kWarp, s, "[HistSolverGPU::split_single_node] Could not launch dev_split");
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s), msg);
        size_t tmp_B = tmp_storage_bytes_;
        glm::cuda_safe<Dev>(Dev::template partition_flagged<ex_lab_t, uint8_t>(dev_tmp_storage_[t], tmp_B, in,
                                                                               dev_go_left_ + p, out,
                                                                               dev_go_left_out_ + t, uint32_t(len), s),
                            "[HistSolverGPU] cuda call failed");
        // The count of left examples, to check the flags against the split.
        glm::cuda_safe<Dev>(Dev::memcpy_async(host_counts_ + t, dev_go_left_out_ + t, sizeof(uint32_t),
                                              glm::dev::copy_kind_t::device_to_host, s),
                            "[HistSolverGPU] cuda call failed");
        node_dev_md_[left_idx].nex_idx  = p;
        node_dev_md_[right_idx].nex_idx = p + left_num;
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s), msg);
        if (host_counts_[t] != left_num)
            throw std::runtime_error("[HistSolverGPU::split_single_node] The examples sent left do not match the "
                                     "split's left count.");
    }

    void node_sums(uint32_t node_idx, uint32_t depth, uint32_t num, node_sums_t<hist_bin_t>* out) override
    {
        const uint32_t t  = thread_slot();
        const stream_t s  = streams_[t];
        const char*    cf = "[HistSolverGPU] cuda call failed";
        hist_bin_rc_t* bin = dev_sums_ + t;
        double*        mag = dev_mags_ + t;
        const uint32_t p   = placed(node_idx, num);
        glm::cuda_safe<Dev>(Dev::memset_async(bin, 0, sizeof(hist_bin_rc_t), s), cf);
        glm::cuda_safe<Dev>(Dev::memset_async(mag, 0, sizeof(double), s), cf);
        launch(dev_row_sums { num, nex_buffer(depth) + p, params_.task == dravik::regression, bin, mag },
               warp_grid(num), kern::kWarp, s, "[HistSolverGPU] Could not launch dev_row_sums");
        glm::cuda_safe<Dev>(Dev::memcpy_async(host_sums_ + t, bin, sizeof(hist_bin_rc_t),
                                              glm::dev::copy_kind_t::device_to_host, s),
                            cf);
        glm::cuda_safe<Dev>(
            Dev::memcpy_async(host_mags_ + t, mag, sizeof(double), glm::dev::copy_kind_t::device_to_host, s), cf);
        glm::cuda_safe<Dev>(Dev::stream_synchronize(s), "[HistSolverGPU::node_sums] Could not synchronize stream");
        out->bin = host_sums_[t];
        out->mag = host_mags_[t];
    }

    void rows_only(uint32_t node_idx) override
    {
        if (node_idx >= node_dev_md_.size())
            hist_solver_invariant("node_idx < node_dev_md_.size()");
        node_dev_md_[node_idx].rows_only = true;
    }

    // ---- what the tests and the builder read ----
    uint32_t                        gpu_id() const { return gpu_id_; }
    uint32_t                        max_nodes_gpu() const { return max_nodes_gpu_; }
    uint32_t                        hist_nbins() const { return hist_nbins_; }
    uint64_t                        slot_bytes() const { return slot_B_; }
    uint64_t                        num_ft_effective() const { return num_ft_effective_; }
    size_t                          tmp_storage_bytes() const { return tmp_storage_bytes_; }
    const std::vector<uint32_t>&    fts() const { return fts_; }
    const std::vector<node_dev_md>& node_dev_md_records() const { return node_dev_md_; }
    uint32_t                        next_hist_idx() const { return next_hist_idx_.load(); }
    const dravik::DecisionTreeParams& params() const { return params_; }
    bool                            initialised() const { return live_; }
    const void*                     histograms() const { return hist_mem_.get(); }
    const void*                     node_block() const { return nodes_mem_.get(); }
    const float*                    device_thresholds() const { return dev_hist_val_; }
    const uint8_t*                  device_bins() const { return dev_ex_to_bin_; }
    const ex_lab_t*                 device_examples(uint32_t depth) const { return nex_buffer(depth); }

private:
    // ---- set-up steps ----

    // The host bins must be those of this dataset, every threshold row at
    // most hist_nbins_ long and strictly increasing (the device split sends
    // an example left by comparing thresholds, so equal neighbours would
    // send more examples left than the split counted).
    void check_bins() const
    {
        if (ex_to_bin_.size() != num_ft_ || hist_val_.size() != num_ft_)
            throw std::runtime_error(
                "The histogram bins are missing: the invariants were not built or were released.");
        for (uint64_t f = 0; f < num_ft_; f++) {
            if (ex_to_bin_[f].size() != num_ex_)
                throw std::runtime_error("The histogram bins do not match the training data.");
            const std::vector<float>& thr = hist_val_[f];
            if (thr.size() > hist_nbins_)
                throw std::runtime_error("[HistSolverGPU::init] A feature has more bins than the histograms hold.");
            for (size_t b = 1; b < thr.size(); b++)
                if (!(thr[b - 1] < thr[b]))
                    throw std::runtime_error("[HistSolverGPU::init] The bin thresholds of feature "
                                             + std::to_string(f) + " are not strictly increasing.");
        }
    }

    // Side thread: the example-major bin matrix, built on the host in
    // parallel (each bin checked against its feature's thresholds) and
    // uploaded in one copy.
    void upload_bins()
    {
        glm::cuda_safe<Dev>(Dev::set_device(int(gpu_id_)), "[HistSolverGPU] could not set device");
        const uint64_t       E = num_ex_, F = num_ft_;
        std::vector<uint8_t> buf(E * F, 0);
        dev_ex_to_bin_ = static_cast<uint8_t*>(ex_to_bin_mem_.allocate(E * F, "[HistSolverGPU] cuda call failed"));
        Dev::annotate(dev_ex_to_bin_, E * F, "bin matrix");
        std::vector<uint32_t> nthr(F);
        for (uint64_t f = 0; f < F; f++)
            nthr[f] = uint32_t(hist_val_[f].size());
        // Tiles of examples, so that every thread reads runs of each feature column.
        const int64_t kTile  = 64;
        const int64_t tiles  = int64_t((E + kTile - 1) / kTile);
        uint64_t      bad    = 0;
        uint8_t*      out    = buf.data();
        OMP::parallel_for_reduction(int64_t(0), tiles, bad, [&](int64_t k, uint64_t& partial) {
            const uint64_t lo = uint64_t(k) * kTile, hi = std::min<uint64_t>(E, lo + kTile);
            for (uint64_t f = 0; f < F; f++) {
                const uint8_t* col = ex_to_bin_[f].data();
                for (uint64_t e = lo; e < hi; e++) {
                    const uint8_t b = col[e];
                    partial += b >= nthr[f] ? 1 : 0;
                    out[e * F + f] = b;
                }
            }
        });
        if (bad != 0)
            throw std::runtime_error("[HistSolverGPU::init] A bin index lies beyond its feature's thresholds.");
        glm::cuda_safe<Dev>(Dev::memcpy(dev_ex_to_bin_, buf.data(), E * F, glm::dev::copy_kind_t::host_to_device),
                            "[HistSolverGPU] cuda call failed");
    }

    void allocate()
    {
        const char*    cf = "[HistSolverGPU] cuda call failed";
        const uint64_t E = num_ex_, F = num_ft_, B = hist_nbins_;
        dev_hist_val_     = static_cast<float*>(hist_val_mem_.allocate(4 * F * B, cf));
        dev_fts_          = static_cast<uint32_t*>(fts_mem_.allocate(4 * F, cf));
        dev_nex_          = static_cast<ex_lab_t*>(nex_mem_.allocate(sizeof(ex_lab_t) * E, cf));
        dev_nex_out_      = static_cast<ex_lab_t*>(nex_out_mem_.allocate(sizeof(ex_lab_t) * E, cf));
        dev_go_left_      = static_cast<uint8_t*>(go_left_mem_.allocate(E, cf));
        // Four bytes of selected count per stream.
        dev_go_left_out_ = static_cast<uint32_t*>(
            go_left_out_mem_.allocate(std::max<uint64_t>(E, 4 * MAX_STREAM_NR), cf));
        dev_preds_       = static_cast<double*>(preds_mem_.allocate(8 * E, cf));
        host_preds_      = static_cast<double*>(host_preds_mem_.allocate(8 * E, cf));

        N* nodes = static_cast<N*>(nodes_mem_.allocate(sizeof(N) * MAX_STREAM_NR * (F + 1), cf));
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++) {
            dev_nodes_[t] = nodes + uint64_t(t) * F;
            dev_node_[t]  = nodes + uint64_t(MAX_STREAM_NR) * F + t;
            Dev::annotate(dev_nodes_[t], sizeof(N) * F, "candidate block");
        }
        Dev::annotate(dev_node_[0], sizeof(N) * MAX_STREAM_NR, "node records");
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++)
            Dev::annotate(dev_go_left_out_ + t, sizeof(uint32_t), "selected count");
        // Per stream: the row sums' bin and magnitude.
        uint8_t* sums = static_cast<uint8_t*>(
            sums_mem_.allocate((sizeof(hist_bin_rc_t) + sizeof(double)) * MAX_STREAM_NR, cf));
        dev_sums_ = reinterpret_cast<hist_bin_rc_t*>(sums);
        dev_mags_ = reinterpret_cast<double*>(sums + sizeof(hist_bin_rc_t) * MAX_STREAM_NR);
        Dev::annotate(sums, (sizeof(hist_bin_rc_t) + sizeof(double)) * MAX_STREAM_NR, "row sums");
        uint8_t* host = static_cast<uint8_t*>(host_nodes_mem_.allocate(
            (sizeof(N) + sizeof(hist_bin_rc_t) + sizeof(double) + sizeof(uint32_t)) * MAX_STREAM_NR, cf));
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++)
            host_nodes_[t] = reinterpret_cast<N*>(host) + t;
        host_sums_   = reinterpret_cast<hist_bin_rc_t*>(host + sizeof(N) * MAX_STREAM_NR);
        host_mags_   = reinterpret_cast<double*>(host + (sizeof(N) + sizeof(hist_bin_rc_t)) * MAX_STREAM_NR);
        host_counts_ = reinterpret_cast<uint32_t*>(host + (sizeof(N) + sizeof(hist_bin_rc_t) + sizeof(double))
                                                              * MAX_STREAM_NR);

        // Threshold rows, padded to hist_nbins_ (the padding belongs to no example).
        std::vector<float> rows(F * B, std::numeric_limits<float>::infinity());
        for (uint64_t f = 0; f < F; f++)
            std::copy(hist_val_[f].begin(), hist_val_[f].end(), rows.begin() + f * B);
        glm::cuda_safe<Dev>(Dev::memcpy(dev_hist_val_, rows.data(), 4 * F * B, glm::dev::copy_kind_t::host_to_device),
                            cf);

        // Temporary storage of one stream's partition of num_ex_ examples,
        // rounded to 256 bytes so that every stream's share stays aligned.
        size_t bytes = 0;
        glm::cuda_safe<Dev>(Dev::template partition_flagged<ex_lab_t, uint8_t>(
                                nullptr, bytes, nullptr, nullptr, nullptr, nullptr, uint32_t(E), stream_t {}),
                            cf);
        tmp_storage_bytes_ = std::max<size_t>((bytes + 255) / 256 * 256, 256);
        uint8_t* tmp = static_cast<uint8_t*>(tmp_mem_.allocate(tmp_storage_bytes_ * MAX_STREAM_NR, cf));
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++) {
            dev_tmp_storage_[t] = tmp + t * tmp_storage_bytes_;
            Dev::annotate(dev_tmp_storage_[t], tmp_storage_bytes_, "partition storage");
        }

        for (uint32_t t = 0; t < MAX_STREAM_NR; t++) {
            stream_h_[t].reset(new glm::dev::stream_handle_t<Dev>("[DeviceSolver::~DeviceSolver] Could not destroy stream"));
            streams_[t] = stream_h_[t]->create("[HistSolverGPU::init] Could not create stream");
        }
    }

    void allocate_histograms()
    {
        size_t free_B = 0, total_B = 0;
        glm::cuda_safe<Dev>(Dev::mem_get_info(&free_B, &total_B), "[HistSolverGPU::init] Could not get GPU memory info");
        slot_B_                = num_ft_ * hist_nbins_ * sizeof(hist_bin_t);
        const uint32_t max_d   = params_.max_depth;
        max_nodes_gpu_         = plan_hist_slots(max_d, free_B, num_ex_, slot_B_, Dev::mem_budget_granule_B());
        if (max_nodes_gpu_ == 0)
            throw std::runtime_error("not enough GPU memory.");
        const uint64_t slots = uint64_t(max_nodes_gpu_) + MAX_STREAM_NR;
        dev_hist_            = static_cast<hist_bin_t*>(
            hist_mem_.allocate(slots * slot_B_, "[HistSolverGPU::init] failed to allocate histograms"));
        Dev::annotate(slot(0), slot_B_, "histogram slot 0");
        if (max_nodes_gpu_ > 1)
            Dev::annotate(slot(1), slot_B_ * (max_nodes_gpu_ - 1), "histogram slots");
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++)
            Dev::annotate(slot(max_nodes_gpu_ + t), slot_B_, "scratch histogram slot");
    }

    // Releases in a fixed order after waiting for the device; a failure is
    // reported and the rest go on.
    void release() noexcept
    {
        if (!live_)
            return;
        glm::dev::report<Dev>(Dev::set_device(int(gpu_id_)), "[HistSolverGPU] could not set device");
        glm::dev::report<Dev>(Dev::device_synchronize(), "[HistSolverGPU] cudaDeviceSynchronize call failed");
        fts_mem_.release();
        nex_mem_.release();
        nex_out_mem_.release();
        go_left_mem_.release();
        go_left_out_mem_.release();
        ex_to_bin_mem_.release();
        hist_val_mem_.release();
        hist_mem_.release();
        tmp_mem_.release();
        preds_mem_.release();
        nodes_mem_.release();
        sums_mem_.release();
        host_preds_mem_.release();
        host_nodes_mem_.release();
        for (uint32_t t = 0; t < MAX_STREAM_NR; t++) {
            if (stream_h_[t])
                stream_h_[t]->release();
            stream_h_[t].reset();
            streams_[t]         = stream_t {};
            dev_tmp_storage_[t] = nullptr;
            dev_nodes_[t]       = nullptr;
            dev_node_[t]        = nullptr;
            host_nodes_[t]      = nullptr;
        }
        (void)Dev::profiler_stop();
        dev_fts_ = nullptr;
        dev_nex_ = dev_nex_out_ = nullptr;
        dev_go_left_            = nullptr;
        dev_go_left_out_        = nullptr;
        dev_ex_to_bin_          = nullptr;
        dev_hist_val_           = nullptr;
        dev_hist_               = nullptr;
        dev_preds_              = nullptr;
        host_preds_             = nullptr;
        host_counts_            = nullptr;
        dev_sums_               = nullptr;
        dev_mags_               = nullptr;
        host_sums_              = nullptr;
        host_mags_              = nullptr;
        max_nodes_gpu_          = 0;
        live_                   = false;
    }

    // ---- helpers of the node operations ----

    void require_live() const
    {
        if (!live_)
            throw std::runtime_error("The GPU solver has not been initialised (init).");
    }

    // The calling thread's stream and per-stream resources: thread t of a
    // level's team (never more than MAX_STREAM_NR threads) takes stream t.
    // Outside that team the builder thread may itself be thread g of an
    // outer team, one thread per GPU of a forest or booster with more GPUs
    // than streams; it is then alone on its solver and any stream serves.
    uint32_t thread_slot() const
    {
        require_live();
        const int t = omp_get_thread_num();
        if (t < 0)
            hist_solver_invariant("t >= 0");
        return uint32_t(t) % MAX_STREAM_NR;
    }

    // Start of a placed node's examples (len of them) in its depth's buffer.
    uint32_t placed(uint32_t node_idx, uint32_t len) const
    {
        if (node_idx >= node_dev_md_.size())
            hist_solver_invariant("node_idx < node_dev_md_.size()");
        const uint32_t p = node_dev_md_[node_idx].nex_idx;
        if (p == GPU_INVAL_NEX || uint64_t(p) + len > num_ex_)
            hist_solver_invariant("the node's examples are on the device");
        return p;
    }

    // Whether the larger child node may take its histogram as its parent's
    // less its sibling's.
    bool difference_ok(uint32_t node) const { return !lossy_ && !node_dev_md_[node].rows_only; }

    ex_lab_t* nex_buffer(uint32_t depth) const { return (depth & 1u) ? dev_nex_out_ : dev_nex_; }
    hist_bin_t* slot(uint64_t s) const { return dev_hist_ + s * (num_ft_ * hist_nbins_); }

    static glm::dev::grid_t warp_grid(uint64_t n)
    {
        glm::dev::grid_t g;
        g.x = std::max<uint32_t>(kern::warp_blocks(n), 1);
        return g;
    }

    template <class K> void launch(const K& k, glm::dev::grid_t g, uint32_t block, stream_t s, const char* msg)
    {
        glm::cuda_safe<Dev>(Dev::launch(g, block, 0, s, k), msg);
    }

    void launch_hist(uint32_t len, const ex_lab_t* nex, hist_bin_t* h, stream_t s, const char* msg)
    {
        glm::dev::grid_t g;
        g.x = len;
        g.y = kern::warp_blocks(fts_.size());
        launch(dev_recompute_hist_bin<hist_bin_t> { num_ft_, uint64_t(fts_.size()), hist_nbins_, dev_fts_, nex,
                                                    dev_ex_to_bin_, h, len },
               g, kern::kWarp, s, msg);
    }

    void upload_node(uint32_t t, const N* node, stream_t s)
    {
        *host_nodes_[t] = *node;
        glm::cuda_safe<Dev>(
            Dev::memcpy_async(dev_node_[t], host_nodes_[t], sizeof(N), glm::dev::copy_kind_t::host_to_device, s),
            "[HistSolverGPU] cuda call failed");
    }

    void upload_fts()
    {
        glm::cuda_safe<Dev>(Dev::memcpy(dev_fts_, fts_.data(), 4 * uint64_t(fts_.size()),
                                        glm::dev::copy_kind_t::host_to_device),
                            "[HistSolverGPU] cuda call failed");
    }

    // Best split over the first num_ft_effective_ features of fts_ from the
    // histogram in h, left in the candidate entry of fts_[0]. More
    // candidates than a block holds are reduced by chained launches from the
    // back of the list, each ending at the first position of the one before.
    void split_search(uint32_t t, const hist_bin_t* h, stream_t s)
    {
        const uint32_t nfe = uint32_t(num_ft_effective_);
        glm::dev::grid_t g;
        g.x = std::max<uint32_t>(kern::warp_blocks(nfe), 1);
        launch(dev_compute_best_split2<N> { nfe, hist_nbins_, params_.split_criterion, params_.min_samples_leaf,
                                           params_.lambda, dev_fts_, dev_hist_val_, h, dev_node_[t], dev_nodes_[t],
                                           zero_tails_ },
               g, kern::kWarp, s, "[HistSolverGPU] Could not launch dev_compute_best_split2");
        const uint32_t maxk = std::max<uint32_t>(gpu_prop_.max_threads_per_block, 2);
        uint32_t       R    = nfe;
        for (;;) {
            const uint32_t k = std::min(maxk, R);
            R -= k;
            launch(dev_reduce_best_split<N> { k, hist_nbins_, dev_fts_ + R, dev_nodes_[t], params_.lambda },
                   glm::dev::grid_t(), k, s, "[HistSolverGPU] Could not launch dev_reduce_best_split");
            if (R == 0)
                break;
            R += 1;
        }
    }

    // ---- state ----
    std::shared_ptr<invariants_t>            tree_invariants_;
    uint32_t                                 gpu_id_;
    const std::vector<std::vector<uint8_t>>& ex_to_bin_;
    const std::vector<std::vector<float>>&   hist_val_;
    dravik::DecisionTreeParams               params_;
    glm::dev::device_props_t                 gpu_prop_ {};
    uint64_t                                 num_ex_           = 0;
    uint64_t                                 num_ft_           = 0;
    uint64_t                                 num_ft_effective_ = 0;
    uint32_t                                 hist_nbins_       = 0;
    uint32_t                                 max_nodes_gpu_    = 0;
    uint64_t                                 slot_B_           = 0;
    bool                                     live_             = false;
    // Weights whose sums a histogram difference can lose (weight_sums):
    // every node's histogram and statistics then come from its own rows.
    bool                                     lossy_            = false;
    // Weights of 0 beside sums that round: the split search of a feature
    // ends at its last bin of weight (dev_compute_best_split2).
    bool                                     zero_tails_       = false;

    ex_lab_t*   dev_nex_         = nullptr;
    ex_lab_t*   dev_nex_out_     = nullptr;
    uint8_t*    dev_go_left_     = nullptr;
    uint32_t*   dev_go_left_out_ = nullptr;
    uint8_t*    dev_ex_to_bin_   = nullptr;
    float*      dev_hist_val_    = nullptr;
    size_t      tmp_storage_bytes_ = 0;
    void*       dev_tmp_storage_[MAX_STREAM_NR];
    hist_bin_t* dev_hist_ = nullptr;
    stream_t    streams_[MAX_STREAM_NR];
    N*          dev_nodes_[MAX_STREAM_NR];
    N*          dev_node_[MAX_STREAM_NR];
    N*          host_nodes_[MAX_STREAM_NR];
    uint32_t*   host_counts_ = nullptr;
    hist_bin_rc_t* dev_sums_  = nullptr;
    double*        dev_mags_  = nullptr;
    hist_bin_rc_t* host_sums_ = nullptr;
    double*        host_mags_ = nullptr;
    double*     dev_preds_   = nullptr;
    double*     host_preds_  = nullptr;
    uint32_t*   dev_fts_     = nullptr;

    std::vector<node_dev_md> node_dev_md_;
    std::vector<uint32_t>    fts_;
    std::atomic<uint32_t>    next_hist_idx_ { 0 };
    std::mt19937             rng_;

    // Owners of the device, pinned and stream resources (release order above).
    glm::dev::device_memory_t<Dev> fts_mem_ { "[HistSolverGPU] cudaFree failed [dev_fts_]" };
    glm::dev::device_memory_t<Dev> nex_mem_ { "[HistSolverGPU] cudaFree failed [dev_nex_]" };
    glm::dev::device_memory_t<Dev> nex_out_mem_ { "[HistSolverGPU] cudaFree failed [dev_nex_out_]" };
    glm::dev::device_memory_t<Dev> go_left_mem_ { "[HistSolverGPU] cudaFree failed [dev_go_left_]" };
    glm::dev::device_memory_t<Dev> go_left_out_mem_ { "[HistSolverGPU] cudaFree failed [dev_go_left_out_]" };
    glm::dev::device_memory_t<Dev> ex_to_bin_mem_ { "[HistSolverGPU] cudaFree failed [dev_ex_to_bin_]" };
    glm::dev::device_memory_t<Dev> hist_val_mem_ { "[HistSolverGPU] cudaFree failed [dev_hist_val_]" };
    glm::dev::device_memory_t<Dev> hist_mem_ { "[HistSolverGPU] cudaFree failed [dev_hist_]" };
    glm::dev::device_memory_t<Dev> tmp_mem_ { "[HistSolverGPU] cudaFree failed [dev_tmp_storage_]" };
    glm::dev::device_memory_t<Dev> preds_mem_ { "[HistSolverGPU] cudaFree failed [dev_preds_]" };
    glm::dev::device_memory_t<Dev> nodes_mem_ { "[HistSolverGPU] cudaFree failed [dev_nodes_]" };
    glm::dev::device_memory_t<Dev> sums_mem_ { "[HistSolverGPU] cudaFree failed [dev_sums_]" };
    glm::dev::pinned_memory_t<Dev> host_preds_mem_ { "[HistSolverGPU] cudaFreeHost failed [host_preds_]" };
    glm::dev::pinned_memory_t<Dev> host_nodes_mem_ { "[HistSolverGPU] cudaFreeHost failed [host_nodes_]" };
    std::unique_ptr<glm::dev::stream_handle_t<Dev>> stream_h_[MAX_STREAM_NR];
};

// The makers of layer Dev's solvers, for the factory.
template <class N, class Dev>
std::shared_ptr<HistSolver<N>> make_hist_solver_gpu(const std::shared_ptr<glm::TreeInvariants<glm::DenseDataset>>& inv,
                                                    uint32_t gpu_id)
{
    return std::make_shared<HistSolverGPU<glm::DenseDataset, N, Dev>>(inv, gpu_id);
}

template <class Dev> bool install_gpu_solvers()
{
    gpu_solver_makers_t& m = gpu_solver_makers();
    m.reg                  = &make_hist_solver_gpu<RegTreeNode, Dev>;
    m.cl                   = &make_hist_solver_gpu<ClTreeNode, Dev>;
    return true;
}

} // namespace tree
