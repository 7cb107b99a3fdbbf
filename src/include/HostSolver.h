// Multi-threaded stochastic coordinate descent on the CPU.
//
// Coordinates (features for a primal objective, examples for a dual one) are
// grouped into buckets, visited in a random bucket order that is reshuffled
// every epoch. With n > 1 trainer threads every worker owns a fixed range of
// positions of that order and updates its coordinates against a private copy
// of the shared vector; the copies are combined once per epoch. Workers live as
// long as the solver and meet the calling thread only at one barrier.
//
// All arrays live in one allocation aligned to the L1 line, each array
// starting on a line, so the workers' private vectors never share a line.
#pragma once

#include <omp.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "Objective.h"
#include "Solver.h"
#include "SparseDataset.h"

namespace glm {

// Reads a coherency_line_size file: 32, 64 or 128 are taken, anything else
// (missing file, no number, not a power of two in range) gives 64.
static inline uint32_t read_cache_line_size_file(const char* path)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return 64;
    unsigned int v = 0;
    if (fscanf(f, "%u", &v) != 1) {
        fclose(f);
        return 64;
    }
    fclose(f);
    if (v == 0 || (v & (v - 1)) != 0 || v < 32 || v > 128)
        return 64;
    return v;
}

static inline uint32_t cpu_l1d_cache_line_size()
{
    return read_cache_line_size_file("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
}

// One record per possible worker.
struct alignas(64) trainer_slot_t {
    std::thread thread;
    double      delta_abs_sum   = 0.0;
    double      value_abs_sum   = 0.0;
    double      skipped_abs_sum = 0.0;
    double      pg_min          = 0.0;
    double      pg_max          = 0.0;
    uint32_t    num_updated     = 0;
    double*     shared_priv     = nullptr;
};

#if defined(__GNUC__)
#define HS_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define HS_ALWAYS_INLINE inline
#endif

namespace hs_detail {

    constexpr uint32_t kMaxThreads = 64;

    // A = sum h z x and Q = sum h x^2 over a dense point. Four lanes so the
    // loop vectorises without reassociation. SAT: elements with h = 0 carry
    // their saturated gradient g instead of h z (see compute_derivatives).
    template <bool SAT, bool HCONST>
    inline void dense_sums(const float* __restrict x, uint64_t n, const double* __restrict z,
                           const double* __restrict h, const double* __restrict g, double hc, double& A, double& Q)
    {
        double   a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        double   q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
        uint64_t k  = 0;
#define HS_LANE(acc_a, acc_q, idx)                                                                                     \
    {                                                                                                                  \
        const double xk = double(x[idx]);                                                                              \
        const double hk = HCONST ? hc : h[idx];                                                                        \
        double       t  = hk * z[idx];                                                                                 \
        if (SAT)                                                                                                       \
            t += (hk == 0.0 ? g[idx] : 0.0);                                                                           \
        acc_a += t * xk;                                                                                               \
        acc_q += hk * (xk * xk);                                                                                       \
    }
        for (; k + 4 <= n; k += 4) {
            HS_LANE(a0, q0, k)
            HS_LANE(a1, q1, k + 1)
            HS_LANE(a2, q2, k + 2)
            HS_LANE(a3, q3, k + 3)
        }
        for (; k < n; k++)
            HS_LANE(a0, q0, k)
#undef HS_LANE
        A = (a0 + a1) + (a2 + a3);
        Q = (q0 + q1) + (q2 + q3);
    }

#if defined(__GNUC__) && !defined(__CUDACC__)
#define HS_VECTOR_SUMS 1
    typedef double v4d_t __attribute__((vector_size(32)));
    typedef float  v4f_t __attribute__((vector_size(16)));

    // dense_sums<false, HCONST> in vector form: lane i adds the elements
    // k = i mod 4 in the same order, so the result is the same to the bit.
    template <bool HCONST>
    inline void dense_sums_vec(const float* __restrict x, uint64_t n, const double* __restrict z,
                               const double* __restrict h, double hc, double& A, double& Q)
    {
        v4d_t       a  = { 0.0, 0.0, 0.0, 0.0 };
        v4d_t       q  = { 0.0, 0.0, 0.0, 0.0 };
        const v4d_t hv = { hc, hc, hc, hc };
        uint64_t    k  = 0;
        for (; k + 4 <= n; k += 4) {
            v4f_t xf;
            v4d_t zk, hk;
            std::memcpy(&xf, x + k, sizeof(xf));
            std::memcpy(&zk, z + k, sizeof(zk));
            if (HCONST)
                hk = hv;
            else
                std::memcpy(&hk, h + k, sizeof(hk));
            const v4d_t xk = __builtin_convertvector(xf, v4d_t);
            a += (hk * zk) * xk;
            q += hk * (xk * xk);
        }
        double a0 = a[0], q0 = q[0];
        for (; k < n; k++) {
            const double xk = double(x[k]);
            const double hk = HCONST ? hc : h[k];
            a0 += (hk * z[k]) * xk;
            q0 += hk * (xk * xk);
        }
        A = (a0 + a[1]) + (a[2] + a[3]);
        Q = (q0 + q[1]) + (q[2] + q[3]);
    }
#endif

    template <bool SAT, bool HCONST>
    inline void sparse_sums(const uint32_t* __restrict ind, const float* __restrict val, uint64_t p0, uint64_t p1,
                            const double* __restrict z, const double* __restrict h, const double* __restrict g,
                            double hc, double& A, double& Q)
    {
        double   a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        double   q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
        uint64_t p  = p0;
#define HS_LANE(acc_a, acc_q, idx)                                                                                     \
    {                                                                                                                  \
        const uint32_t k  = ind[idx];                                                                                  \
        const double   xk = double(val[idx]);                                                                          \
        const double   hk = HCONST ? hc : h[k];                                                                        \
        double         t  = hk * z[k];                                                                                 \
        if (SAT)                                                                                                       \
            t += (hk == 0.0 ? g[k] : 0.0);                                                                             \
        acc_a += t * xk;                                                                                               \
        acc_q += hk * (xk * xk);                                                                                       \
    }
        for (; p + 4 <= p1; p += 4) {
            HS_LANE(a0, q0, p)
            HS_LANE(a1, q1, p + 1)
            HS_LANE(a2, q2, p + 2)
            HS_LANE(a3, q3, p + 3)
        }
        for (; p < p1; p++)
            HS_LANE(a0, q0, p)
#undef HS_LANE
        A = (a0 + a1) + (a2 + a3);
        Q = (q0 + q1) + (q2 + q3);
    }

} // namespace hs_detail

template <class D, class O> class HostSolver : public Solver {
    static_assert(std::is_same<D, DenseDataset>::value || std::is_same<D, SparseDataset>::value,
                  "HostSolver runs on dense or sparse datasets");
    static_assert(std::is_base_of<Objective, O>::value, "O must be one of the objectives");

    static constexpr bool kDense = std::is_same<D, DenseDataset>::value;

public:
    // n_threads 0 means the hardware concurrency; sigma 0 means the number of
    // workers actually started (the usual choice: a larger sigma only damps
    // the steps, so asking for more threads than there are buckets would slow
    // convergence). The last argument is unused.
    HostSolver(D* data, O* obj, double sigma, double tol, uint32_t n_threads, bool add_bias, double bias_val,
               int = 0)
        : Solver(data, obj, sigma, tol, add_bias, bias_val)
        , d_(data)
        , o_(obj)
    {
        // Sizing.
        cache_line_B_ = cpu_l1d_cache_line_size();
        bucket_size_  = model_len_ >= 500000 ? cache_line_B_ / 8 : 1;
        uint32_t req  = n_threads;
        if (req == 0) {
            req = std::thread::hardware_concurrency();
            if (req == 0)
                req = 1;
        }
        if (model_len_ == 0)
            num_threads_ = std::min<uint32_t>(req, 1);
        else
            num_threads_ = std::min<uint32_t>({ req, model_len_ / bucket_size_, hs_detail::kMaxThreads });

        // Orientation.
        if (O::primal && !data->get_transpose())
            throw std::runtime_error("Primal Objective can only be solved with a transposed dataset.");
        if (!O::primal && data->get_transpose())
            throw std::runtime_error("Dual Objective can only be solved with a non-transposed dataset.");

        // Shapes the arithmetic below relies on.
        if (data->get_num_partitions() == 0 || data->get_partition_id() >= data->get_num_partitions())
            throw std::runtime_error("The dataset's partition id must be smaller than its number of partitions.");
        const uint64_t num_global_pt = data->get_transpose() ? data->get_num_ft() : data->get_num_ex();
        if (uint64_t(data->get_this_pt_offset()) + data->get_this_num_pt() > num_global_pt)
            throw std::runtime_error("The dataset's partition lies outside its points.");
        if (!O::primal && add_bias && data->get_num_ft() == UINT32_MAX)
            throw std::runtime_error("Too many features to add a bias term.");
        if (!(sigma_ > 0.0)) {
            if (sigma_ == 0.0)
                sigma_ = double(num_threads_);
            else
                throw std::runtime_error("The aggregation parameter sigma must be positive.");
        }

        shrunk_.assign(model_len_, 0);
        allocate_buffer();

        if (num_threads_ == 1)
            return;

        if (pthread_barrier_init(&barrier_, nullptr, num_threads_ + 1) != 0) {
            std::free(buf_);
            throw std::runtime_error("Could not set up the trainer threads' barrier.");
        }
        stop_.store(false, std::memory_order_seq_cst);
        // Workers wait at the gate until all of them exist, so that a failed
        // thread start can still send the started ones home.
        std::unique_lock<std::mutex> gate(start_mtx_);
        uint32_t                     started = 0;
        try {
            for (uint32_t t = 0; t < num_threads_; t++) {
                slots_[t].thread = std::thread(&HostSolver::trainer_thread_uepoch_rnd_bkt, this, t);
                started++;
            }
        } catch (...) {
            start_failed_ = true;
            stop_.store(true, std::memory_order_seq_cst);
            gate.unlock();
            for (uint32_t t = 0; t < started; t++)
                slots_[t].thread.join();
            pthread_barrier_destroy(&barrier_);
            std::free(buf_);
            throw;
        }
        gate.unlock();
    }

    ~HostSolver() override
    {
        if (num_threads_ != 1) {
            // Workers between operations sit at the first wait of a phase,
            // before init as well; this wait releases them into the stop check.
            stop_.store(true, std::memory_order_seq_cst);
            pthread_barrier_wait(&barrier_);
            for (uint32_t t = 0; t < num_threads_; t++)
                if (slots_[t].thread.joinable())
                    slots_[t].thread.join();
            pthread_barrier_destroy(&barrier_);
        }
        std::free(buf_);
    }

    void init(double* shared_out) override
    {
        assert(1 == data_->get_num_partitions() || shared_out != nullptr);
        params_ = o_->get_params();
        if (num_threads_ == 1)
            init_impl(shared_out);
        else
            init_impl_par(shared_out);
    }

    void set_shared(const double* shared) override
    {
        if (shared == nullptr)
            throw std::runtime_error("set_shared needs a shared vector.");
        std::memcpy(shared_cached_, shared, sizeof(double) * uint64_t(shared_len_));
    }

    bool get_update(double* shared_delta) override
    {
        assert(1 == data_->get_num_partitions() || shared_delta != nullptr);
        params_       = o_->get_params();
        const bool cv = num_threads_ == 1 ? get_update_impl_seq(shared_delta) : reduction(shared_delta);
        epoch_++;
        return cv;
    }

    double partial_cost() override
    {
        const typename O::params_t p    = o_->get_params();
        const double               P    = double(data_->get_num_partitions());
        const float*               labs = d_->data_.labs;
        if constexpr (O::primal) {
            double data_term = 0.0;
            for (uint32_t i = 0; i < shared_len_; i++)
                data_term += O::loss(p, labs[i], shared_cached_[i]);
            data_term /= P;
            double model_term = 0.0;
            for (uint32_t j = 0; j < model_len_; j++)
                model_term += O::regularizer(p, model_[j]);
            double cost = data_term + model_term;
            if (add_bias_ && data_->get_partition_id() == 0)
                cost += O::regularizer(p, bias_);
            return cost;
        } else {
            const double inv_lambda  = 1.0 / p.lambda;
            double       shared_term = 0.0;
            for (uint32_t k = 0; k < shared_len_; k++) {
                const double v = shared_cached_[k];
                shared_term += 0.5 * inv_lambda * (v * v);
            }
            shared_term /= P;
            double dual_term = 0.0;
            for (uint32_t j = 0; j < model_len_; j++)
                dual_term += O::dual_term(p, labs[j], model_[j]);
            return shared_term + dual_term;
        }
    }

    void get_model(double* model) override
    {
        if constexpr (O::primal) {
            const uint64_t off = data_->get_this_pt_offset();
            for (uint32_t j = 0; j < model_len_; j++)
                model[off + j] = model_[j];
            if (add_bias_ && data_->get_partition_id() == 0)
                model[data_->get_num_ft()] = bias_;
        } else {
            const double f = 1.0 / (double(data_->get_num_partitions()) * o_->lambda);
            for (uint32_t k = 0; k < shared_len_; k++)
                model[k] = shared_cached_[k] * f;
        }
    }

    void get_nz_coordinates(std::vector<uint32_t>& indices) override
    {
        if constexpr (O::reports_nz) {
            const uint32_t off = data_->get_this_pt_offset();
            for (uint32_t j = 0; j < model_len_; j++)
                if (std::fabs(model_[j]) > 1e-5)
                    indices.push_back(off + j);
        }
    }

    uint32_t get_num_threads() const { return num_threads_; }
    uint32_t get_bucket_size() const { return bucket_size_; }
    uint32_t get_cache_line_B() const { return cache_line_B_; }
    uint32_t get_epoch() const { return epoch_; }
    double   get_sigma() const { return sigma_; }

private:
    friend struct HostSolverTestAccess;

    enum phase_t : uint32_t { PHASE_INIT = 0, PHASE_EPOCH = 1 };

    // Per-epoch sums of one thread (or of the sequential epoch).
    struct epoch_acc_t {
        double   delta_abs_sum = 0.0;
        double   value_abs_sum = 0.0;
        double   pg_min        = objf::kDblMax;
        double   pg_max        = -objf::kDblMax;
        uint32_t num_updated   = 0;
    };

    static uint64_t round_up(uint64_t bytes, uint64_t line) { return (bytes + line - 1) / line * line; }

    uint64_t num_buckets() const { return (uint64_t(model_len_) + bucket_size_ - 1) / bucket_size_; }

    void allocate_buffer()
    {
        const uint64_t cl      = cache_line_B_;
        const uint64_t model_b = round_up(sizeof(double) * uint64_t(model_len_), cl);
        const uint64_t shard_b = round_up(sizeof(double) * uint64_t(shared_len_), cl);
        const uint64_t perm_b  = round_up(sizeof(uint32_t) * num_buckets(), cl);
        const uint64_t priv_n  = num_threads_ > 1 ? num_threads_ : 0;
        const uint64_t tot_b   = model_b + 4 * shard_b + perm_b + priv_n * shard_b;
        if (tot_b > uint64_t(SIZE_MAX) - cl)
            throw std::bad_alloc();
        void* ptr = nullptr;
        if (posix_memalign(&ptr, cl, std::max<uint64_t>(tot_b, cl)) != 0 || ptr == nullptr)
            throw std::bad_alloc();
        buf_          = ptr;
        buf_bytes_    = tot_b;
        char*    base = static_cast<char*>(ptr);
        uint64_t bytes = 0;
        model_         = reinterpret_cast<double*>(base + bytes);
        bytes += model_b;
        shared_ = reinterpret_cast<double*>(base + bytes);
        bytes += shard_b;
        shared_cached_ = reinterpret_cast<double*>(base + bytes);
        bytes += shard_b;
        work1_ = reinterpret_cast<double*>(base + bytes);
        bytes += shard_b;
        work2_ = reinterpret_cast<double*>(base + bytes);
        bytes += shard_b;
        bucket_perm_ = reinterpret_cast<uint32_t*>(base + bytes);
        bytes += perm_b;
        for (uint64_t t = 0; t < priv_n; t++) {
            slots_[t].shared_priv = reinterpret_cast<double*>(base + bytes);
            bytes += shard_b;
        }
        assert(bytes == tot_b);
        const uint64_t nb = num_buckets();
        for (uint64_t q = 0; q < nb; q++)
            bucket_perm_[q] = uint32_t(q);
        // A model read before init is zero, never leftover memory.
        std::memset(model_, 0, sizeof(double) * uint64_t(model_len_));
        std::memset(shared_, 0, sizeof(double) * uint64_t(shared_len_));
        std::memset(shared_cached_, 0, sizeof(double) * uint64_t(shared_len_));
        bias_ = 0.0;
    }

    // OpenMP loop over [0, n) with nthr threads; one thread runs inline.
    template <class F> static void run_loop(uint32_t nthr, uint32_t n, F& body)
    {
        omp_set_num_threads(int(nthr));
        if (nthr <= 1) {
            for (uint32_t k = 0; k < n; k++)
                body(k);
        } else {
            OMP::parallel_for(uint32_t(0), n, body);
        }
    }

    // Threads of a loop over the shared vector whose per-thread share is `share`.
    uint32_t loop_threads(uint64_t share) const { return (num_threads_ > 1 && share > 50000) ? num_threads_ : 1; }

    void reset_epoch_state()
    {
        skipped_abs_sum_ = 0.0;
        pg_max_old_      = objf::kDblMax;
        pg_min_old_      = -objf::kDblMax;
        shrunk_.assign(model_len_, 0);
        epoch_ = 0;
        gap_schedule_.restart();
        best_dual_        = -std::numeric_limits<double>::infinity();
        newton_ratio_     = -1.0;
        newton_gap_first_ = 0.0;
        newton_passes_    = 0;
    }

    // Starting bias weight and its (zero) contribution to the margins.
    void init_bias_term_primal()
    {
        bias_          = 0.0;
        const double c = bias_val_ * bias_;
        auto         body = [&](uint32_t k) { shared_[k] += c; };
        run_loop(loop_threads(shared_len_ / num_threads_), shared_len_, body);
    }

    // Point j of this partition as a range of entries.
    const float* dense_point(uint32_t j) const
    {
        return d_->data_.val + (uint64_t(j) * d_->data_.pt_len - d_->data_.offset);
    }

    void init_coordinate(uint32_t j, double* z)
    {
        const double v = O::primal ? 0.0 : init_value(j);
        model_[j]      = v;
        if (v == 0.0)
            return;
        if constexpr (kDense) {
            const float*   x = dense_point(j);
            const uint64_t n = d_->data_.pt_len;
            for (uint64_t k = 0; k < n; k++)
                z[k] += double(x[k]) * v;
        } else {
            const uint64_t* st = d_->data_.start;
            const uint64_t  o  = d_->data_.offset;
            for (uint64_t p = st[j] - o; p < st[j + 1] - o; p++)
                z[d_->data_.ind[p]] += double(d_->data_.val[p]) * v;
        }
        if (!O::primal && add_bias_)
            z[shared_len_ - 1] += v * bias_val_;
    }

    double init_value(uint32_t j) const
    {
        if constexpr (O::primal)
            return 0.0;
        else
            return O::init_value(params_, d_->data_.labs[j]);
    }

    void init_impl(double* shared_out)
    {
        for (uint32_t k = 0; k < shared_len_; k++)
            shared_[k] = 0.0;
        reset_epoch_state();
        if (O::primal && add_bias_ && data_->get_partition_id() == 0)
            init_bias_term_primal();
        for (uint32_t j = 0; j < model_len_; j++)
            init_coordinate(j, shared_);
        double* out = shared_out != nullptr ? shared_out : shared_cached_;
        std::memcpy(out, shared_, sizeof(double) * uint64_t(shared_len_));
    }

    void init_impl_par(double* shared_out)
    {
        phase_    = PHASE_INIT;
        auto zero = [&](uint32_t k) { shared_[k] = 0.0; };
        run_loop(loop_threads(shared_len_ / num_threads_), shared_len_, zero);
        reset_epoch_state();
        if (O::primal && add_bias_ && data_->get_partition_id() == 0)
            init_bias_term_primal();
        pthread_barrier_wait(&barrier_);
        pthread_barrier_wait(&barrier_);
        const uint32_t n   = num_threads_;
        auto           sum = [&](uint32_t k) {
            double s = shared_[k];
            for (uint32_t t = 0; t < n; t++)
                s += slots_[t].shared_priv[k];
            shared_[k] = s;
        };
        run_loop(loop_threads(shared_len_), shared_len_, sum);
        double* out = shared_out != nullptr ? shared_out : shared_cached_;
        std::memcpy(out, shared_, sizeof(double) * uint64_t(shared_len_));
    }

    // Derivatives of every shared element's term and the working vector
    // z = g / h. An element whose curvature is 0 (exp() overflow in the
    // logistic loss, a zero example weight) has no finite g / h: it gets z = 0
    // as its base, and if its gradient is not 0 (a saturated logistic term) the
    // epoch's steps add that gradient in place of h z.
    uint64_t derivatives_range(uint32_t k0, uint32_t k1)
    {
        uint64_t saturated = 0;
        if constexpr (O::primal) {
            const float* labs = d_->data_.labs;
            for (uint32_t k = k0; k < k1; k++) {
                double g, h;
                O::derivatives(params_, labs[k], shared_cached_[k], g, h);
                work1_[k] = g;
                work2_[k] = h;
                if (h != 0.0) {
                    shared_[k] = g / h;
                } else {
                    shared_[k] = 0.0;
                    saturated += (g != 0.0);
                }
            }
        } else {
            const double inv_lambda = 1.0 / params_.lambda;
            const double lambda     = params_.lambda;
            for (uint32_t k = k0; k < k1; k++) {
                const double g = shared_cached_[k] * inv_lambda;
                work1_[k]      = g;
                work2_[k]      = inv_lambda;
                shared_[k]     = lambda * g;
            }
        }
        return saturated;
    }

    void compute_derivatives()
    {
        h_dual_           = O::primal ? 0.0 : 1.0 / params_.lambda;
        uint64_t saturated = 0;
        if (num_threads_ == 1) {
            saturated = derivatives_range(0, shared_len_);
        } else {
            const uint32_t nt = loop_threads(shared_len_ / num_threads_);
            omp_set_num_threads(int(nt));
            if (nt <= 1) {
                saturated = derivatives_range(0, shared_len_);
            } else {
                OMP::parallel_for_reduction(uint32_t(0), shared_len_, saturated,
                                            [&](uint32_t k, uint64_t& part) { part += derivatives_range(k, k + 1); });
            }
        }
        sat_ = O::primal && saturated != 0;
    }

    // Value from which the working vector started at element k.
    double z_base(uint32_t k) const { return work2_[k] != 0.0 ? work1_[k] / work2_[k] : 0.0; }

    // Bucket order for this epoch: a walk seeded with the epoch number,
    // continuing from the previous epoch's order.
    void shuffle_buckets()
    {
        const uint64_t nb = num_buckets();
        if (nb <= 1)
            return;
        std::mt19937 gen(epoch_);
        for (uint64_t i = 0; i + 1 < nb; i++) {
            const uint64_t r = gen();
            const uint64_t k = (r + i) % (nb - i);
            std::swap(bucket_perm_[i], bucket_perm_[k]);
        }
    }

    // Step on the primal bias term against working vector z.
    template <bool SAT> void update_bias_term_primal_impl(double* z, double& delta_sum, double& value_sum)
    {
        const double b = bias_val_;
        double       F = 0.0, B = 0.0;
        for (uint32_t k = 0; k < shared_len_; k++) {
            const double hk = work2_[k];
            double       t  = hk * z[k];
            if (SAT)
                t += (hk == 0.0 ? work1_[k] : 0.0);
            F += t * b;
            B += hk * (b * b);
        }
        const double beta  = bias_;
        const double beta2 = O::step(params_, beta, F, B, sigma_);
        bias_              = beta2;
        const double d     = sigma_ * b * (beta2 - beta);
        if (d != 0.0)
            for (uint32_t k = 0; k < shared_len_; k++)
                z[k] += d;
        delta_sum += std::fabs(beta2 - beta);
        value_sum += std::fabs(beta2);
    }

    void update_bias_term_primal(double* z, double& delta_sum, double& value_sum)
    {
        if constexpr (O::primal) {
            if (sat_)
                update_bias_term_primal_impl<true>(z, delta_sum, value_sum);
            else
                update_bias_term_primal_impl<false>(z, delta_sum, value_sum);
        }
    }

    // One coordinate step on j against working vector z.
    template <bool SAT> inline void coordinate_step(uint32_t j, double* z, epoch_acc_t& acc, double& skipped)
    {
        const double a = model_[j];
        if constexpr (O::shrinks) {
            if (shrunk_[j]) {
                skipped += std::fabs(a);
                return;
            }
        }
        constexpr bool HCONST = !O::primal;
        double         A, Q;
        if constexpr (kDense) {
#if defined(HS_VECTOR_SUMS)
            if constexpr (!SAT)
                hs_detail::dense_sums_vec<HCONST>(dense_point(j), d_->data_.pt_len, z, work2_, h_dual_, A, Q);
            else
#endif
                hs_detail::dense_sums<SAT, HCONST>(dense_point(j), d_->data_.pt_len, z, work2_, work1_, h_dual_, A,
                                                   Q);
        } else {
            const uint64_t* st = d_->data_.start;
            const uint64_t  o  = d_->data_.offset;
            hs_detail::sparse_sums<SAT, HCONST>(d_->data_.ind, d_->data_.val, st[j] - o, st[j + 1] - o, z, work2_,
                                                work1_, h_dual_, A, Q);
        }
        double a2;
        if constexpr (O::primal) {
            a2 = O::step(params_, a, A, Q, sigma_);
        } else {
            const uint32_t last = shared_len_ - 1;
            const double   b    = bias_val_;
            if (add_bias_) {
                A += b * h_dual_ * z[last];
                Q += (b * b) * h_dual_;
            }
            double pg     = 0.0;
            bool   shrink = false;
            a2            = O::step(params_, d_->data_.labs[j], a, A, Q, sigma_, pg_max_old_, pg_min_old_, pg, shrink);
            if constexpr (O::shrinks) {
                shrunk_[j] = shrink ? 1 : 0;
                acc.pg_max = std::max(acc.pg_max, pg);
                acc.pg_min = std::min(acc.pg_min, pg);
            }
        }
        model_[j]      = a2;
        const double d = a2 - a;
        acc.delta_abs_sum += std::fabs(d);
        acc.value_abs_sum += std::fabs(a2);
        acc.num_updated++;
        if (d != 0.0)
            add_point(j, sigma_ * d, z);
    }

    // z += sd x_j, the bias feature of a dual objective included.
    HS_ALWAYS_INLINE void add_point(uint32_t j, double sd, double* z) const
    {
        if constexpr (kDense) {
            const float*   x = dense_point(j);
            const uint64_t n = d_->data_.pt_len;
            for (uint64_t k = 0; k < n; k++)
                z[k] += sd * double(x[k]);
        } else {
            const uint64_t* st  = d_->data_.start;
            const uint64_t  o   = d_->data_.offset;
            const uint32_t* ind = d_->data_.ind;
            const float*    val = d_->data_.val;
            for (uint64_t p = st[j] - o; p < st[j + 1] - o; p++)
                z[ind[p]] += sd * double(val[p]);
        }
        if (!O::primal && add_bias_)
            z[shared_len_ - 1] += sd * bias_val_;
    }

    // Prefetch helpers are inlined on purpose: as calls, the compiler takes
    // them for side-effect free functions and drops them.
    HS_ALWAYS_INLINE static void prefetch(const void* addr)
    {
#if defined(__GNUC__)
        __builtin_prefetch(addr, 0, 3);
#else
        (void)addr;
#endif
    }

    // The buckets come in random order, so the hardware cannot guess the next
    // point; fetch it (its first lines; streams continue by themselves) and
    // its per-coordinate entries a few buckets ahead. Sparse offsets are
    // fetched one stage earlier, since the entries' addresses depend on them.
    static constexpr uint64_t kPrefetchAhead = 4;
    static constexpr uint64_t kPrefetchLines = 32;

    HS_ALWAYS_INLINE void prefetch_bucket(uint32_t u) const
    {
        const uint64_t B  = bucket_size_;
        const uint64_t j0 = uint64_t(u) * B;
        const uint64_t j1 = std::min<uint64_t>(j0 + B, model_len_);
        prefetch(&model_[j0]);
        if constexpr (!O::primal)
            prefetch(&d_->data_.labs[j0]);
        if constexpr (O::shrinks)
            prefetch(&shrunk_[j0]);
        const char* first;
        uint64_t    bytes;
        if constexpr (kDense) {
            first = reinterpret_cast<const char*>(dense_point(uint32_t(j0)));
            bytes = (j1 - j0) * d_->data_.pt_len * sizeof(float);
            for (uint64_t off = 0; off < bytes && off < kPrefetchLines * 64; off += 64)
                prefetch(first + off);
        } else {
            const uint64_t o  = d_->data_.offset;
            const uint64_t e0 = d_->data_.start[j0] - o, e1 = d_->data_.start[j1] - o;
            bytes             = (e1 - e0) * sizeof(float);
            const char* iv    = reinterpret_cast<const char*>(d_->data_.ind + e0);
            const char* vv    = reinterpret_cast<const char*>(d_->data_.val + e0);
            for (uint64_t off = 0; off < bytes && off < kPrefetchLines * 64; off += 64) {
                prefetch(iv + off);
                prefetch(vv + off);
            }
            (void)first;
        }
    }

    HS_ALWAYS_INLINE void prefetch_offsets(uint32_t u) const
    {
        if constexpr (!kDense) {
            const uint64_t j0 = uint64_t(u) * bucket_size_;
            prefetch(&d_->data_.start[j0]);
            prefetch(&d_->data_.start[std::min<uint64_t>(j0 + bucket_size_, model_len_)]);
        }
    }

    // Steps on every coordinate of the buckets at positions [p0, p1).
    template <bool SAT> void sweep_impl(uint64_t p0, uint64_t p1, double* z, epoch_acc_t& acc, double& skipped)
    {
        const uint64_t B = bucket_size_;
        for (uint64_t p = p0; p < p1; p++) {
            if (p + 2 * kPrefetchAhead < p1)
                prefetch_offsets(bucket_perm_[p + 2 * kPrefetchAhead]);
            if (p + kPrefetchAhead < p1)
                prefetch_bucket(bucket_perm_[p + kPrefetchAhead]);
            const uint64_t j0 = uint64_t(bucket_perm_[p]) * B;
            const uint64_t j1 = std::min<uint64_t>(j0 + B, model_len_);
            for (uint64_t j = j0; j < j1; j++)
                coordinate_step<SAT>(uint32_t(j), z, acc, skipped);
        }
    }

    void sweep(uint64_t p0, uint64_t p1, double* z, epoch_acc_t& acc, double& skipped)
    {
        if constexpr (O::primal) {
            if (sat_) {
                sweep_impl<true>(p0, p1, z, acc, skipped);
                return;
            }
        }
        sweep_impl<false>(p0, p1, z, acc, skipped);
    }

    void store_thresholds(double pg_max, double pg_min)
    {
        pg_max_old_ = pg_max > 0.0 ? pg_max : objf::kDblMax;
        pg_min_old_ = pg_min < 0.0 ? pg_min : -objf::kDblMax;
    }

    // Shrinking skips a coordinate for the rest of the run, so a run that
    // looks converged may still have skipped coordinates that should move:
    // before it may stop, every coordinate gets examined again.
    bool stop_after_unshrink(bool converged)
    {
        if constexpr (O::shrinks) {
            if (converged && std::find(shrunk_.begin(), shrunk_.end(), uint8_t(1)) != shrunk_.end()) {
                std::fill(shrunk_.begin(), shrunk_.end(), uint8_t(0));
                pg_max_old_ = objf::kDblMax;
                pg_min_old_ = -objf::kDblMax;
                return false;
            }
        }
        return converged;
    }

    bool get_update_impl_seq(double* shared_delta)
    {
        shuffle_buckets();
        compute_derivatives();
        epoch_acc_t acc;
        if (O::primal && add_bias_ && data_->get_partition_id() == 0)
            update_bias_term_primal(shared_, acc.delta_abs_sum, acc.value_abs_sum);
        sweep(0, num_buckets(), shared_, acc, skipped_abs_sum_);

        double* shared_to_upd = shared_delta != nullptr ? shared_delta : shared_cached_;
        assert(nullptr != shared_to_upd);
        const double inv_p = 1.0 / double(data_->get_num_partitions());
        for (uint32_t k = 0; k < shared_len_; k++)
            shared_to_upd[k] = (shared_[k] - z_base(k)) / sigma_ + shared_cached_[k] * inv_p;

        store_thresholds(acc.pg_max, acc.pg_min);
        return near_optimum(stop_after_unshrink(acc.num_updated == 0
                                                || relative_change_converged(tol_, acc.delta_abs_sum,
                                                                             acc.value_abs_sum + skipped_abs_sum_)),
                            shared_to_upd);
    }

    // The threaded epoch, on the calling thread.
    bool reduction(double* shared_to_upd_arg)
    {
        double* shared_to_upd = shared_to_upd_arg != nullptr ? shared_to_upd_arg : shared_cached_;
        assert(nullptr != shared_to_upd);
        const double inv_p = 1.0 / double(data_->get_num_partitions());

        phase_ = PHASE_EPOCH;
        pthread_barrier_wait(&barrier_);
        compute_derivatives();
        shuffle_buckets();
        pthread_barrier_wait(&barrier_);
        // The workers run the epoch.
        pthread_barrier_wait(&barrier_);

        const uint32_t n       = num_threads_;
        auto           combine = [&](uint32_t k) {
            const double base = z_base(k);
            double       out  = inv_p * shared_cached_[k];
            for (uint32_t t = 0; t < n; t++)
                out += (slots_[t].shared_priv[k] - base) / sigma_;
            shared_to_upd[k] = out;
        };
        run_loop(loop_threads(shared_len_), shared_len_, combine);

        double   s_delta = 0.0, s_value = 0.0, s_skipped = 0.0;
        double   pg_max = -objf::kDblMax, pg_min = objf::kDblMax;
        uint32_t n_upd = 0;
        for (uint32_t t = 0; t < n; t++) {
            const trainer_slot_t& s = slots_[t];
            s_delta += s.delta_abs_sum;
            s_value += s.value_abs_sum;
            s_skipped += s.skipped_abs_sum;
            n_upd += s.num_updated;
            pg_max = std::max(pg_max, s.pg_max);
            pg_min = std::min(pg_min, s.pg_min);
        }
        skipped_abs_sum_ += s_skipped;
        store_thresholds(pg_max, pg_min);
        return near_optimum(
            stop_after_unshrink(n_upd == 0 || relative_change_converged(tol_, s_delta, skipped_abs_sum_ + s_value)),
            shared_to_upd);
    }

    // A run whose coordinates have settled has converged when its duality gap
    // is closed (Solver.h): a dual run's, and a primal run's with lambda above
    // 0 (primal_gap_closed), whose threaded epochs take steps shrunk by the
    // thread count and so settle far from the optimum too. The gap is measured
    // at the shared vector the epoch has just made, so a solver over one of
    // several partitions, whose output is only its share, keeps the
    // relative-change rule: the caller that combines the shares holds the
    // vector. A primal run with lambda 0 has no dual bound and keeps it too.
    bool near_optimum(bool settled, const double* shared)
    {
        if (!settled || data_->get_num_partitions() != 1)
            return settled;
        if constexpr (O::primal) {
            if (!(params_.lambda > 0.0))
                return settled;
        }
        if (!gap_schedule_.due())
            return false;
        bool closed;
        if constexpr (O::primal)
            closed = primal_gap_closed(shared);
        else
            closed = duality_gap_closed(tol_, measure_gap(shared));
        if (closed)
            return true;
        gap_schedule_.found_open();
        return false;
    }

    // x_j . v over the stored values of point j (bias feature excluded).
    double point_dot(uint32_t j, const double* v) const
    {
        double m0 = 0.0, m1 = 0.0;
        if constexpr (kDense) {
            const float*   x = dense_point(j);
            const uint64_t n = d_->data_.pt_len;
            uint64_t       k = 0;
            for (; k + 2 <= n; k += 2) {
                m0 += double(x[k]) * v[k];
                m1 += double(x[k + 1]) * v[k + 1];
            }
            if (k < n)
                m0 += double(x[k]) * v[k];
        } else {
            const uint64_t  o   = d_->data_.offset;
            const uint32_t* ind = d_->data_.ind;
            const float*    val = d_->data_.val;
            for (uint64_t p = d_->data_.start[j] - o; p < d_->data_.start[j + 1] - o; p++)
                m0 += double(val[p]) * v[ind[p]];
        }
        return m0 + m1;
    }

    // Margin of example j under the weights v / lambda (bias feature included).
    double margin(uint32_t j, const double* v) const
    {
        double m = point_dot(j, v);
        if (add_bias_)
            m += bias_val_ * v[shared_len_ - 1];
        return m / params_.lambda;
    }

    // ---- the certificate of a primal run ----
    //
    // P(w) = sum_i loss_i(m_i) + R(w) with m = X w (the bias weight counts as
    // a feature of value bias_val_ and is regularised like the others). Every
    // dual point u bounds the optimum from below (weak duality):
    //   P* >= D(u) = -sum_i conj_i(u_i) - R*(X^T u),
    // R*(a) = |a|^2 / (2 lambda) for the L2 penalty; for l1, R*(a) is 0 when
    // |a|_inf <= lambda and infinite otherwise, so u is scaled down until it
    // is. A run has converged when P(w) lies within kGapPerTol tol of the best
    // bound found since init (an earlier bound is as good as a new one).
    //
    // Two dual points:
    // - the first, the loss derivatives g at the margins (measure_primal_gap):
    //   one pass over the data. Its gap, |grad P|^2 / (2 lambda) for L2,
    //   overstates P - P* (about grad^T H^-1 grad / 2, H the Hessian of P) by
    //   up to H's largest eigenvalue over lambda (some 1e5 with 200000
    //   examples and lambda 1), and for l1 it is only first order in the
    //   distance to the optimum: such runs met the bound long before they
    //   showed it.
    // - the Newton point, the derivatives at the margins m - X v of w - v, v
    //   from conjugate-gradient steps on H v = grad P (Jacobi-preconditioned;
    //   for l1 on the non-zero weights, at the subgradient of their signs).
    //   Once v solves the Newton model its gap is about P - P* itself. It
    //   costs a pass for grad P and H's diagonal, two a step and one for each
    //   bound taken (after 2, 4, 8 and 16 steps, until one closes the gap), so
    //   it is taken only where it may close the gap: at the first open
    //   measurement, and later when the first point's gap times the ratio of
    //   the two gaps at the last Newton point predicts closure, or when that
    //   gap has halved since. Its passes never exceed a quarter of the
    //   epochs' (two an epoch), and its four vectors over the weights never
    //   take more memory than the solver's own arrays.
    //
    // The blocks of features and examples are fixed by the thread count and
    // summed in order, so that a run repeats to the bit. Scratch, all rebuilt
    // by the next epoch: g in work1_ and then the margins' shift X v, the
    // curvatures h in work2_, the products X p and the dual point in shared_.
    struct primal_bound_t {
        double primal = 0.0; // P(w)
        double dual   = 0.0; // D at the first point
        double gap    = 0.0; // P - D as the stop takes it
    };
    static constexpr uint32_t kNewtonFirstBound = 2;  // steps before the first bound
    static constexpr uint32_t kNewtonSteps      = 16; // and at most

    uint32_t gap_threads() const
    {
        return (num_threads_ > 1 && data_->get_num_nz() / num_threads_ > 50000) ? num_threads_ : 1;
    }

    // Weight j of the certificate's vectors: a feature's, or the bias's last.
    double cert_weight(uint64_t j) const { return j < model_len_ ? model_[j] : bias_; }

    // Sums over [0, len) in T fixed blocks: body(k0, k1, part) adds block
    // [k0, k1)'s share to its zeroed part, and the parts are added in order.
    template <uint32_t N, class F> void block_sums(uint32_t T, uint64_t len, double (&sum)[N], F body)
    {
        double part[hs_detail::kMaxThreads][N];
        auto   block = [&](uint32_t t) {
            for (uint32_t c = 0; c < N; c++)
                part[t][c] = 0.0;
            body(len * t / T, len * (t + 1) / T, part[t]);
        };
        run_loop(T, T, block);
        for (uint32_t c = 0; c < N; c++) {
            sum[c] = 0.0;
            for (uint32_t t = 0; t < T; t++)
                sum[c] += part[t][c];
        }
    }

    // f(k, x_jk) for the stored entries of point j, in order.
    template <class F> HS_ALWAYS_INLINE void for_entries(uint32_t j, F f) const
    {
        if constexpr (kDense) {
            const float*   x = dense_point(j);
            const uint64_t n = d_->data_.pt_len;
            for (uint64_t k = 0; k < n; k++)
                f(k, double(x[k]));
        } else {
            const uint64_t  o   = d_->data_.offset;
            const uint32_t* ind = d_->data_.ind;
            const float*    val = d_->data_.val;
            for (uint64_t p = d_->data_.start[j] - o; p < d_->data_.start[j + 1] - o; p++)
                f(ind[p], double(val[p]));
        }
    }

    // out = X c (the bias's c_last times bias_val_ included): the T blocks of
    // features each add theirs into a private vector, summed in order.
    void scatter_features(uint32_t T, const double* c, double* out)
    {
        const double cb   = add_bias_ ? c[model_len_] * bias_val_ : 0.0;
        auto         into = [&](uint32_t t, double* dst) {
            std::memset(dst, 0, sizeof(double) * uint64_t(shared_len_));
            const uint64_t j0 = uint64_t(model_len_) * t / T, j1 = uint64_t(model_len_) * (t + 1) / T;
            for (uint64_t j = j0; j < j1; j++)
                if (c[j] != 0.0)
                    add_point(uint32_t(j), c[j], dst);
        };
        if (T == 1) {
            into(0, out);
            for (uint32_t i = 0; i < shared_len_; i++)
                out[i] += cb;
            return;
        }
        auto fill = [&](uint32_t t) { into(t, slots_[t].shared_priv); };
        run_loop(T, T, fill);
        auto sum = [&](uint32_t t) {
            const uint64_t i0 = uint64_t(shared_len_) * t / T, i1 = uint64_t(shared_len_) * (t + 1) / T;
            for (uint64_t i = i0; i < i1; i++) {
                double s = cb;
                for (uint32_t b = 0; b < T; b++)
                    s += slots_[b].shared_priv[i];
                out[i] = s;
            }
        };
        run_loop(T, T, sum);
    }

    // The first point's bound: P(w), the dual objective and the gap of a
    // primal run at the margins m of its weights w (bias weight included),
    // with g_i the derivative of example i's loss at m_i:
    //   L2: u = -g is a dual point at which Fenchel-Young holds with equality
    //       for every example, so D(u) = P(w) - |lambda w + X^T g|^2 / (2 lambda):
    //       the gap is the squared gradient of P over 2 lambda;
    //   L1: the dual point must have |X^T u|_inf <= lambda, so u = -s g with
    //       s = min(1, lambda / |X^T g|_inf), and D(u) = -sum conj_i(s g_i).
    // Either gap is 0 only at the optimum. g goes into work1_, which the next
    // epoch rebuilds; the features are taken in fixed blocks summed in order,
    // so that a run repeats to the bit.
    primal_bound_t measure_primal_gap(const double* m)
    {
        const float* labs = d_->data_.labs;
        double       loss = 0.0, g_sum = 0.0;
        for (uint32_t i = 0; i < shared_len_; i++) {
            double g, h;
            O::derivatives(params_, labs[i], m[i], g, h);
            work1_[i] = g;
            g_sum += g;
            loss += O::loss(params_, labs[i], m[i]);
        }
        const double   lambda = params_.lambda;
        const uint32_t T = gap_threads();
        constexpr bool l1 = O::reg_t::l1_reg;
        // Per block: the squared gradient (L2) or the largest |x_j . g| (L1),
        // and the regulariser.
        double     sq[hs_detail::kMaxThreads], reg[hs_detail::kMaxThreads];
        auto       block = [&](uint32_t t) {
            const uint64_t j0 = uint64_t(model_len_) * t / T, j1 = uint64_t(model_len_) * (t + 1) / T;
            double         s = 0.0, r = 0.0;
            for (uint64_t j = j0; j < j1; j++) {
                const double xg = point_dot(uint32_t(j), work1_);
                if constexpr (l1) {
                    s = std::max(s, std::fabs(xg));
                } else {
                    const double grad = lambda * model_[j] + xg;
                    s += grad * grad;
                }
                r += O::regularizer(params_, model_[j]);
            }
            sq[t]  = s;
            reg[t] = r;
        };
        run_loop(T, T, block);
        double s_all = 0.0, reg_sum = 0.0;
        for (uint32_t t = 0; t < T; t++) {
            s_all = l1 ? std::max(s_all, sq[t]) : s_all + sq[t];
            reg_sum += reg[t];
        }
        if (add_bias_) {
            const double xg = bias_val_ * g_sum;
            if constexpr (l1)
                s_all = std::max(s_all, std::fabs(xg));
            else
                s_all += (lambda * bias_ + xg) * (lambda * bias_ + xg);
            reg_sum += O::regularizer(params_, bias_);
        }
        primal_bound_t r;
        r.primal = loss + reg_sum;
        if constexpr (l1) {
            const double scale = s_all > lambda ? lambda / s_all : 1.0;
            double       dual  = 0.0;
            for (uint32_t i = 0; i < shared_len_; i++)
                dual -= O::loss_t::conj(params_, labs[i], scale * work1_[i]);
            r.dual = dual;
            r.gap  = (loss + reg_sum) - dual;
        } else {
            r.gap  = s_all / (2.0 * lambda);
            r.dual = (loss + reg_sum) - r.gap;
        }
        return r;
    }

    // The stop's test of a primal run at the margins m of its weights.
    bool primal_gap_closed(const double* m)
    {
        const primal_bound_t first = measure_primal_gap(m);
        if (first.dual > best_dual_)
            best_dual_ = first.dual;
        if (gap_closed_at(first))
            return true;
        const double gap_first = first.primal - first.dual;
        const bool   wanted    = !(newton_ratio_ >= 0.0)
                            || newton_ratio_ * gap_first <= 4.0 * kGapPerTol * tol_ * best_dual_
                            || gap_first <= 0.5 * newton_gap_first_;
        if (!wanted || !newton_affordable(2 * kNewtonFirstBound + 2) || !newton_fits())
            return false;
        const double dn   = newton_dual(m, first.primal);
        newton_ratio_     = (first.primal - dn) / gap_first;
        newton_gap_first_ = gap_first;
        if (dn > best_dual_)
            best_dual_ = dn;
        return gap_closed_at(first);
    }

    // P within kGapPerTol tol of the best bound; while that is the first
    // point's, its gap as measure_primal_gap gives it.
    bool gap_closed_at(const primal_bound_t& first) const
    {
        if (best_dual_ == first.dual)
            return duality_gap_closed(tol_, objf::gap_sums_t { first.gap, first.dual });
        return duality_gap_closed(tol_, objf::gap_sums_t { first.primal - best_dual_, best_dual_ });
    }

    // May the Newton point take this many more passes over the data?
    bool newton_affordable(uint64_t passes) const
    {
        return 4 * (newton_passes_ + passes) <= 2 * (uint64_t(epoch_) + 1);
    }

    // Room for the Newton point's four vectors over the weights, where they
    // take no more memory than the solver's own arrays.
    bool newton_fits()
    {
        const uint64_t L = uint64_t(model_len_) + (add_bias_ ? 1 : 0);
        if (4 * L * sizeof(double) > buf_bytes_)
            return false;
        if (cert_.size() != 4 * L)
            cert_.assign(4 * L, 0.0);
        return true;
    }

    // The bound at the Newton point, the best of those taken.
    double newton_dual(const double* m, double P)
    {
        constexpr bool l1     = O::reg_t::l1_reg;
        const double   lambda = params_.lambda;
        const double   ridge  = l1 ? 0.0 : lambda; // the regulariser's curvature
        const double   b      = bias_val_;
        const float*   labs   = d_->data_.labs;
        const uint32_t T      = gap_threads();
        const uint64_t L      = uint64_t(model_len_) + (add_bias_ ? 1 : 0);
        double* const  diag   = cert_.data();
        double* const  r      = diag + L; // grad P, then the residual grad P - H v
        double* const  p      = r + L;
        double* const  q      = p + L; // H p
        double* const  g      = work1_; // as the first point left it
        double* const  h      = work2_;
        double* const  xv     = work1_; // once g has served
        double* const  u      = shared_;

        // x_j . g and H's diagonal x_j^2 . h per weight.
        double sums[2]; // sum g, sum h
        block_sums(T, shared_len_, sums, [&](uint64_t i0, uint64_t i1, double* s) {
            for (uint64_t i = i0; i < i1; i++) {
                double gi;
                O::derivatives(params_, labs[i], m[i], gi, h[i]);
                s[0] += g[i];
                s[1] += h[i];
            }
        });
        auto gather = [&](uint32_t t) {
            const uint64_t j0 = uint64_t(model_len_) * t / T, j1 = uint64_t(model_len_) * (t + 1) / T;
            for (uint64_t j = j0; j < j1; j++) {
                double xg = 0.0, xxh = 0.0;
                for_entries(uint32_t(j), [&](uint64_t k, double x) {
                    xg += x * g[k];
                    xxh += (x * x) * h[k];
                });
                r[j]    = xg;
                diag[j] = xxh;
            }
        };
        run_loop(T, T, gather);
        if (add_bias_) {
            r[model_len_]    = b * sums[0];
            diag[model_len_] = (b * b) * sums[1];
        }
        newton_passes_ += 1;

        // The residual starts at grad P; a weight that takes no part (l1: a
        // zero weight, or one without curvature) gets diag 0.
        double rho = 0.0;
        for (uint64_t j = 0; j < L; j++) {
            const double w = cert_weight(j);
            if constexpr (l1) {
                if (w == 0.0 || !(diag[j] > 0.0)) {
                    diag[j] = 0.0;
                    r[j]    = 0.0;
                } else {
                    r[j] += w < 0.0 ? -lambda : lambda;
                }
            } else {
                diag[j] += lambda;
                r[j] += lambda * w;
            }
            p[j] = diag[j] > 0.0 ? r[j] / diag[j] : 0.0;
            rho += r[j] * p[j];
        }
        std::memset(xv, 0, sizeof(double) * uint64_t(shared_len_));

        // A partial solution can bound worse than a shorter one where H is
        // ill-conditioned, so the best bound taken counts.
        const double rho0  = rho;
        double       best  = -std::numeric_limits<double>::infinity();
        uint32_t     taken = 0, bound_at = 0, next_bound = kNewtonFirstBound;
        for (uint32_t k = 1; k <= kNewtonSteps && rho > 1e-30 * rho0; k++) {
            scatter_features(T, p, u); // u = X p
            double pq[1];
            block_sums(T, model_len_, pq, [&](uint64_t j0, uint64_t j1, double* s) {
                for (uint64_t j = j0; j < j1; j++) {
                    double xhu = 0.0;
                    if (diag[j] > 0.0)
                        for_entries(uint32_t(j), [&](uint64_t i, double x) { xhu += x * (h[i] * u[i]); });
                    q[j] = diag[j] > 0.0 ? xhu + ridge * p[j] : 0.0;
                    s[0] += p[j] * q[j];
                }
            });
            if (add_bias_) {
                double hu[1];
                block_sums(T, shared_len_, hu, [&](uint64_t i0, uint64_t i1, double* s) {
                    for (uint64_t i = i0; i < i1; i++)
                        s[0] += h[i] * u[i];
                });
                const uint64_t jb = model_len_;
                q[jb]             = diag[jb] > 0.0 ? b * hu[0] + ridge * p[jb] : 0.0;
                pq[0] += p[jb] * q[jb];
            }
            newton_passes_ += 2;
            if (!(pq[0] > 0.0) || !std::isfinite(pq[0]))
                break;
            const double alpha = rho / pq[0];
            auto         add   = [&](uint32_t t) {
                const uint64_t i0 = uint64_t(shared_len_) * t / T, i1 = uint64_t(shared_len_) * (t + 1) / T;
                for (uint64_t i = i0; i < i1; i++)
                    xv[i] += alpha * u[i];
            };
            run_loop(T, T, add);
            double rho_next = 0.0;
            for (uint64_t j = 0; j < L; j++) {
                r[j] -= alpha * q[j];
                rho_next += diag[j] > 0.0 ? r[j] * r[j] / diag[j] : 0.0;
            }
            const double beta = rho_next / rho;
            for (uint64_t j = 0; j < L; j++)
                p[j] = (diag[j] > 0.0 ? r[j] / diag[j] : 0.0) + beta * p[j];
            rho   = rho_next;
            taken = k;
            if (k == next_bound) {
                best     = std::max(best, dual_at_shift(m, xv, T, u, q));
                bound_at = k;
                newton_passes_ += 1;
                next_bound       = std::min(2 * next_bound, kNewtonSteps);
                const double top = std::max(best, best_dual_);
                if (duality_gap_closed(tol_, objf::gap_sums_t { P - top, top }) || k == kNewtonSteps
                    || !newton_affordable(2 * (next_bound - k) + 1))
                    return best;
            }
        }
        if (taken > bound_at) {
            best = std::max(best, dual_at_shift(m, xv, T, u, q));
            newton_passes_ += 1;
        }
        return best;
    }

    // D at the loss derivatives of the margins m - xv, taken into u, with
    // X^T u into xu.
    double dual_at_shift(const double* m, const double* xv, uint32_t T, double* u, double* xu)
    {
        constexpr bool l1     = O::reg_t::l1_reg;
        const double   lambda = params_.lambda;
        const float*   labs   = d_->data_.labs;
        const uint64_t L      = uint64_t(model_len_) + (add_bias_ ? 1 : 0);
        double         us[1];
        block_sums(T, shared_len_, us, [&](uint64_t i0, uint64_t i1, double* s) {
            for (uint64_t i = i0; i < i1; i++) {
                double hi;
                O::derivatives(params_, labs[i], m[i] - xv[i], u[i], hi);
                s[0] += u[i];
            }
        });
        double sq[1];
        block_sums(T, model_len_, sq, [&](uint64_t j0, uint64_t j1, double* s) {
            for (uint64_t j = j0; j < j1; j++) {
                xu[j] = point_dot(uint32_t(j), u);
                s[0] += xu[j] * xu[j];
            }
        });
        if (add_bias_) {
            xu[model_len_] = bias_val_ * us[0];
            sq[0] += xu[model_len_] * xu[model_len_];
        }
        double scale = 1.0;
        if constexpr (l1) {
            double top = 0.0;
            for (uint64_t j = 0; j < L; j++)
                top = std::max(top, std::fabs(xu[j]));
            scale = top > lambda ? lambda / top : 1.0;
        }
        double conj[1];
        block_sums(T, shared_len_, conj, [&](uint64_t i0, uint64_t i1, double* s) {
            for (uint64_t i = i0; i < i1; i++)
                s[0] += O::loss_t::conj(params_, labs[i], scale * u[i]);
        });
        return l1 ? -conj[0] : -conj[0] - sq[0] / (2.0 * lambda);
    }

    // The duality gap and the dual objective (objf::gap_sums_t) of the
    // current dual variables and shared vector v: a pass over the data, in
    // fixed blocks summed in order, so that a run repeats to the bit. For the
    // dual logistic regression they are taken against the bound that releases
    // the box (release_box, Solver.h): each block gathers the change Delta of
    // its released alphas in a scratch vector of its own (work1_, which the
    // next epoch rebuilds, and the workers' private vectors, which they
    // overwrite at its start).
    objf::gap_sums_t measure_gap(const double* v)
    {
        const uint32_t   T = gap_threads();
        objf::gap_sums_t part[hs_detail::kMaxThreads];
        auto             scratch = [&](uint32_t t) { return t == 0 ? work1_ : slots_[t].shared_priv; };
        auto             block   = [&](uint32_t t) {
            const uint64_t   j0 = uint64_t(model_len_) * t / T, j1 = uint64_t(model_len_) * (t + 1) / T;
            const float*     labs = d_->data_.labs;
            objf::gap_sums_t s;
            if constexpr (O::interior_box) {
                double* delta_v = scratch(t);
                std::memset(delta_v, 0, sizeof(double) * uint64_t(shared_len_));
                for (uint64_t j = j0; j < j1; j++) {
                    const double m = margin(uint32_t(j), v);
                    s.template add<O>(params_, labs[j], model_[j], m);
                    double delta, gain;
                    if (O::release(params_, labs[j], model_[j], m, delta, gain)) {
                        s.gain += gain;
                        if (delta != 0.0)
                            add_point(uint32_t(j), delta, delta_v);
                    }
                }
            } else {
                for (uint64_t j = j0; j < j1; j++)
                    s.template add<O>(params_, labs[j], model_[j], margin(uint32_t(j), v));
            }
            part[t] = s;
        };
        run_loop(T, T, block);
        objf::gap_sums_t sum;
        for (uint32_t t = 0; t < T; t++)
            sum += part[t];
        if constexpr (O::interior_box) {
            double sq[hs_detail::kMaxThreads];
            auto   norm_block = [&](uint32_t b) {
                const uint64_t k0 = uint64_t(shared_len_) * b / T, k1 = uint64_t(shared_len_) * (b + 1) / T;
                double         s  = 0.0;
                for (uint64_t k = k0; k < k1; k++) {
                    double d = 0.0;
                    for (uint32_t t = 0; t < T; t++)
                        d += scratch(t)[k];
                    s += d * d;
                }
                sq[b] = s;
            };
            run_loop(T, T, norm_block);
            double delta_sq = 0.0;
            for (uint32_t b = 0; b < T; b++)
                delta_sq += sq[b];
            return release_box(sum, params_, delta_sq);
        }
        return sum;
    }

    // A worker's share of the bucket positions: the first r workers own one more.
    void trainer_thread_init_bkts(uint32_t tid, uint32_t nthr, uint32_t bkt_nr, uint32_t& first, uint32_t& count)
    {
        const uint32_t q       = (model_len_ / bucket_size_) / nthr;
        uint32_t       r       = bkt_nr - q * nthr;
        uint32_t       bkt_idx = 0;
        for (uint32_t t = 0; t < nthr; t++) {
            uint32_t cnt = q;
            if (r > 0) {
                cnt++;
                r--;
            }
            if (t == tid) {
                first = bkt_idx;
                count = cnt;
            }
            bkt_idx += cnt;
        }
        assert(bkt_idx == bkt_nr);
        (void)bkt_idx;
    }

    // Life of worker tid.
    void trainer_thread_uepoch_rnd_bkt(uint32_t tid)
    {
        assert(tid < num_threads_);
        const uint32_t bkt_nr          = uint32_t(num_buckets());
        const uint64_t per_thr_den     = uint64_t(bucket_size_) * num_threads_;
        const uint32_t max_per_thr_bkt = uint32_t((uint64_t(model_len_) + per_thr_den - 1) / per_thr_den);
        uint32_t       min_bkt_base = 0, per_thr_bkt = 0;
        trainer_thread_init_bkts(tid, num_threads_, bkt_nr, min_bkt_base, per_thr_bkt);
        assert(min_bkt_base < bkt_nr && per_thr_bkt <= max_per_thr_bkt);
        (void)max_per_thr_bkt;

        // Only a failed start sends a worker home here; a stop request of the
        // destructor arrives through the barrier like every other phase.
        {
            std::lock_guard<std::mutex> gate(start_mtx_);
            if (start_failed_)
                return;
        }

        trainer_slot_t& slot = slots_[tid];
        double* const   zp   = slot.shared_priv;
        for (;;) {
            pthread_barrier_wait(&barrier_);
            if (stop_.load(std::memory_order_seq_cst))
                return;
            if (phase_ == PHASE_INIT) {
                std::memcpy(zp, shared_, sizeof(double) * uint64_t(shared_len_));
                const uint64_t j0 = uint64_t(min_bkt_base) * bucket_size_;
                const uint64_t j1
                    = std::min<uint64_t>((uint64_t(min_bkt_base) + per_thr_bkt) * bucket_size_, model_len_);
                for (uint64_t j = j0; j < j1; j++)
                    init_coordinate(uint32_t(j), zp);
                pthread_barrier_wait(&barrier_);
                continue;
            }
            epoch_acc_t acc;
            double      skipped = 0.0;
            pthread_barrier_wait(&barrier_);
            std::memcpy(zp, shared_, sizeof(double) * uint64_t(shared_len_));
            if (O::primal && add_bias_ && tid == 0 && data_->get_partition_id() == 0)
                update_bias_term_primal(zp, acc.delta_abs_sum, acc.value_abs_sum);
            sweep(min_bkt_base, uint64_t(min_bkt_base) + per_thr_bkt, zp, acc, skipped);
            slot.delta_abs_sum   = acc.delta_abs_sum;
            slot.value_abs_sum   = acc.value_abs_sum;
            slot.skipped_abs_sum = skipped;
            slot.pg_min          = acc.pg_min;
            slot.pg_max          = acc.pg_max;
            slot.num_updated     = acc.num_updated;
            pthread_barrier_wait(&barrier_);
        }
    }

    D*                   d_;
    O*                   o_;
    typename O::params_t params_ {};

    uint32_t             cache_line_B_    = 64;
    uint32_t             bucket_size_     = 1;
    uint32_t             num_threads_     = 1;
    uint32_t             epoch_           = 0;
    double*              work1_           = nullptr;
    double*              work2_           = nullptr;
    uint32_t*            bucket_perm_     = nullptr;
    double               pg_max_old_      = objf::kDblMax;
    double               pg_min_old_      = -objf::kDblMax;
    double               skipped_abs_sum_ = 0.0;
    std::vector<uint8_t> shrunk_;
    gap_check_schedule_t gap_schedule_;
    // The primal certificate's state since init: the best lower bound on the
    // optimum, the ratio of the Newton point's gap to the first point's at the
    // last Newton point and the latter gap then (ratio < 0: none yet), and the
    // passes over the data the Newton points took.
    std::vector<double>  cert_;
    double               best_dual_        = -std::numeric_limits<double>::infinity();
    double               newton_ratio_     = -1.0;
    double               newton_gap_first_ = 0.0;
    uint64_t             newton_passes_    = 0;
    std::atomic<bool>    stop_ { false };
    pthread_barrier_t    barrier_;
    trainer_slot_t       slots_[hs_detail::kMaxThreads];

    void*      buf_    = nullptr;
    uint64_t   buf_bytes_ = 0;
    std::mutex start_mtx_;
    bool       start_failed_ = false; // guarded by start_mtx_
    phase_t    phase_  = PHASE_EPOCH;
    bool       sat_    = false;
    double     h_dual_ = 0.0;
};

} // namespace glm
