// The device kernels of the GPU coordinate-descent solver, as functors whose
// phases (see DeviceLayer.h) run on a GPU through CudaLayer and on the host
// through the host-execution layer alike. The arithmetic of the objectives
// comes from Objective.h, shared with the CPU solver.
//
// Element kernels run one thread per element (ModelInit, Transform,
// Subtract, Gap); per-point kernels one block per point (Init, Epoch); the bias
// kernels of the primal objectives one block in all. Kernels are templates
// only over what changes their code (the dataset's layout, the objective's
// step or loss family), so that few instances are compiled.
#pragma once

#include <cstdint>

#include "DenseDatasetInt.h"
#include "DeviceLayer.h"
#include "FiniteValues.h"
#include "Objective.h"
#include "SparseDataset.h"

namespace glm {
namespace kern {

    // The entries (value x, shared element j) of a point of the staged chunk.
    template <class D> struct points;

    template <> struct points<DenseDataset> {
        using data_t = DenseDataset::data_t;
        GLM_HD static uint32_t len(const data_t& d, uint32_t) { return d.pt_len; }
        GLM_HD static void     entry(const data_t& d, uint32_t p, uint32_t k, double& x, uint32_t& j)
        {
            x = double(dev::flush_subnormal(d.val[uint64_t(p) * d.pt_len + k - d.offset]));
            j = k;
        }
    };

    template <> struct points<SparseDataset> {
        using data_t = SparseDataset::data_t;
        GLM_HD static uint32_t len(const data_t& d, uint32_t p) { return uint32_t(d.start[p + 1] - d.start[p]); }
        GLM_HD static void     entry(const data_t& d, uint32_t p, uint32_t k, double& x, uint32_t& j)
        {
            const uint64_t q = d.start[p] + k - d.offset;
            x                = double(dev::flush_subnormal(d.val[q]));
            j                = d.ind[q];
        }
    };

    GLM_HD inline float label(const float* labs, uint32_t i) { return dev::flush_subnormal(labs[i]); }

    // Starting values of the coordinates: 0 for seven objectives; the dual
    // logistic loss starts strictly inside its box, at +-0.001 by label.
    struct ZeroStart {
        GLM_HD static double value(const objf::params_t&, const float*, uint32_t) { return 0.0; }
    };
    struct LabelStart {
        GLM_HD static double value(const objf::params_t& p, const float* labs, uint32_t pt)
        {
            return DualLogisticRegression::init_value(p, label(labs, pt));
        }
    };
    template <class O> struct start_of {
        using type =
            typename std::conditional<std::is_same<O, DualLogisticRegression>::value, LabelStart, ZeroStart>::type;
    };
    template <class O> GLM_HD inline double init_value(const objf::params_t& p, const float* labs, uint32_t pt)
    {
        return start_of<O>::type::value(p, labs, pt);
    }

    // What the transform of a shared element depends on: the loss family of
    // a primal objective, or the common dual term.
    struct DualTerm { };
    template <class O, bool primal = O::primal> struct transform_of {
        using type = typename O::loss_t;
    };
    template <class O> struct transform_of<O, false> {
        using type = DualTerm;
    };

} // namespace kern

// ---------------------------------------------------------------------
// Dense data already on the device, before training (the host cannot read
// it): the first value that is not finite in row-major order, as the key
// row * num_ft + column, folded into *first by atomic minimum (*first starts
// at kNoneFound). Each thread strides over the values, so one pass of a grid
// of at most num_blocks blocks covers any count.
struct dev_find_nonfinite {
    using block_shared_t = dev::none_t;
    using thread_state_t = dev::none_t;

    static constexpr uint64_t kNoneFound = ~uint64_t(0);

    uint32_t     num_threads;
    uint32_t     num_blocks;
    const float* val;
    uint64_t     num_val;
    uint32_t     pt_len;
    uint32_t     pt_offset;
    uint32_t     num_ft;
    bool         transpose;
    uint64_t*    first;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return num_blocks; }
    GLM_HD void     phase(uint32_t, const dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t b = c.block();
        if (b >= num_blocks)
            return;
        const uint64_t stride = uint64_t(num_blocks) * num_threads;
        uint64_t       best   = kNoneFound;
        for (uint64_t k = uint64_t(b) * num_threads + c.thread; k < num_val; k += stride) {
            if (!nonfinite_bits(dev::float_bits(val[k])))
                continue;
            const uint64_t pt  = pt_offset + k / pt_len;
            const uint64_t j   = k % pt_len;
            const uint64_t key = transpose ? j * num_ft + pt : pt * num_ft + j;
            best               = key < best ? key : best;
        }
        if (best != kNoneFound)
            dev::atomic_min(first, best);
    }
};

// ---------------------------------------------------------------------
// Model start (data already on the device): model[i] = starting value.
template <class S> struct dev_model_init {
    using block_shared_t = dev::none_t;
    using thread_state_t = dev::none_t;

    uint32_t       num_threads;
    uint32_t       model_len;
    const float*   labs;
    double*        model;
    objf::params_t params;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(model_len) + num_threads - 1) / num_threads); }
    GLM_HD void     phase(uint32_t, const dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(num_threads);
        if (i < model_len)
            model[i] = S::value(params, labs, i);
    }
};

// ---------------------------------------------------------------------
// Start of training, one block per point of a chunk: writes the point's
// starting value and adds its contribution to the shared vector (and, for
// a dual objective with a bias, to the bias column's element).
template <class D, class S> struct dev_init {
    struct block_shared_t {
        uint32_t this_pt;
        uint32_t this_len;
        double   delta;
    };
    using thread_state_t = dev::none_t;

    uint32_t           num_threads;
    bool               dual_bias;
    typename D::data_t data;
    objf::params_t     params;
    double*            model;
    double*            shared;
    const uint32_t*    chunk_pts;
    uint32_t           num_chunk_pts;
    uint32_t           shared_len;
    double             bias_val;

    GLM_HD uint32_t num_phases() const { return dual_bias ? 3 : 2; }
    GLM_HD uint32_t active_blocks() const { return num_chunk_pts; }
    GLM_HD void     phase(uint32_t ph, const dev::thread_ctx_t& c, block_shared_t& sh, thread_state_t&, void*) const
    {
        const uint32_t b = c.block();
        if (b >= num_chunk_pts)
            return;
        const uint32_t t = c.thread;
        if (ph == 0) {
            if (t == 0) {
                sh.this_pt        = chunk_pts[b];
                sh.this_len       = kern::points<D>::len(data, sh.this_pt);
                sh.delta          = S::value(params, data.labs, sh.this_pt);
                model[sh.this_pt] = sh.delta;
            }
        } else if (ph == 1) {
            for (uint32_t k = t; k < sh.this_len; k += num_threads) {
                double   x;
                uint32_t j;
                kern::points<D>::entry(data, sh.this_pt, k, x, j);
                dev::atomic_add(&shared[j], sh.delta * x);
            }
        } else if (t == 0) {
            dev::atomic_add(&shared[shared_len - 1], sh.delta * bias_val);
        }
    }
};

// Primal bias term at its start (0) and its contribution to every shared element.
struct dev_init_bias_primal {
    struct block_shared_t {
        uint32_t this_len;
        double   delta;
    };
    using thread_state_t = dev::none_t;

    uint32_t num_threads;
    double*  bias_term;
    double*  shared;
    uint32_t shared_len;
    double   bias_val;

    GLM_HD uint32_t num_phases() const { return 2; }
    GLM_HD uint32_t active_blocks() const { return 1; }
    GLM_HD void     phase(uint32_t ph, const dev::thread_ctx_t& c, block_shared_t& sh, thread_state_t&, void*) const
    {
        if (c.block() != 0)
            return;
        if (ph == 0) {
            if (c.thread == 0) {
                sh.this_len  = shared_len;
                sh.delta     = 0.0;
                bias_term[0] = 0.0;
            }
        } else {
            for (uint32_t k = c.thread; k < sh.this_len; k += num_threads)
                shared[k] = shared[k] + sh.delta * bias_val;
        }
    }
};

// ---------------------------------------------------------------------
// Before an epoch, per shared element: derivatives g and h of its term at
// the current shared value, and the working value z = g / h.
template <class F> struct dev_transform {
    using block_shared_t = dev::none_t;
    using thread_state_t = dev::none_t;

    uint32_t       num_threads;
    uint32_t       shared_len;
    const float*   labs;
    objf::params_t params;
    double*        shared;
    const double*  shared_cached;
    double*        grad;
    double*        curv;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(shared_len) + num_threads - 1) / num_threads); }
    GLM_HD void     phase(uint32_t, const dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(num_threads);
        if (i >= shared_len)
            return;
        const double s = shared_cached[i];
        double       g, h;
        if constexpr (std::is_same<F, kern::DualTerm>::value)
            objf::dual_derivatives(params.lambda, s, g, h);
        else
            F::derivatives(params, kern::label(labs, i), s, g, h);
        grad[i]   = g;
        curv[i]   = h;
        shared[i] = objf::working_base(g, h);
    }
};

// After an epoch, per shared element: this partition's share of the new
// shared vector (the current one divided by the partitions, plus the
// change of the working value over sigma) and the element's cost term.
struct dev_subtract {
    using block_shared_t = dev::none_t;
    using thread_state_t = dev::none_t;

    uint32_t      num_threads;
    uint32_t      shared_len;
    uint32_t      num_partitions;
    double*       shared;
    double*       shared_cached;
    const double* grad;
    const double* curv;
    double        sigma;
    double*       cost_terms;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(shared_len) + num_threads - 1) / num_threads); }
    GLM_HD void     phase(uint32_t, const dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(num_threads);
        if (i >= shared_len)
            return;
        const double sc  = shared_cached[i] / double(num_partitions);
        shared_cached[i] = sc;
        const double t   = objf::working_base(grad[i], curv[i]);
        const double d   = (shared[i] - t) / sigma;
        shared[i]        = d + sc;
        cost_terms[i]    = -(d * ::fma((0.5 * sigma * curv[i]), d, grad[i]));
    }
};

// ---------------------------------------------------------------------
// One coordinate step per point of the chunk, one block per point, in the
// order of perm. The threads sum the point's gradient and curvature over
// its entries; thread 0 makes the step of objective O; the threads add
// its effect to the shared vector atomically.
//
// Phases: 0 set-up; 1 partial sums into the dynamic shared memory (2T
// doubles); then the reduction passes; then the step; then the update;
// (dual objectives with a bias) the bias column's update.
template <class D, class O> struct dev_epoch {
    struct block_shared_t {
        uint32_t this_pt;
        uint32_t this_len;
        float    this_lab;
        double   old_model;
        double   delta;
    };
    using thread_state_t = dev::none_t;

    uint32_t           num_threads;
    bool               dual_bias;
    typename D::data_t data;
    objf::params_t     params;
    double*            model;
    double*            shared;
    const double*      grad;
    const double*      curv;
    double             step_factor;
    double             sigma;
    const uint32_t*    perm;
    uint32_t           num_chunk_pts;
    double*            cost_terms;
    double*            rdiff_terms;
    uint32_t           shared_len;
    double             bias_val;

    GLM_HD uint32_t passes() const { return dev::reduction_passes(num_threads); }
    GLM_HD uint32_t num_phases() const { return 2 + passes() + 2 + (dual_bias ? 1 : 0); }
    GLM_HD uint32_t active_blocks() const { return num_chunk_pts; }

    GLM_HD void phase(uint32_t ph, const dev::thread_ctx_t& c, block_shared_t& sh, thread_state_t&, void* dyn) const
    {
        const uint32_t b = c.block();
        if (b >= num_chunk_pts)
            return;
        const uint32_t T     = num_threads;
        const uint32_t t     = c.thread;
        double*        cache = static_cast<double*>(dyn);
        const uint32_t R     = passes();
        if (ph == 0) {
            if (t == 0) {
                sh.this_pt   = perm[b];
                sh.old_model = model[sh.this_pt];
                sh.this_len  = kern::points<D>::len(data, sh.this_pt);
                sh.this_lab  = O::primal ? 0.0f : kern::label(data.labs, sh.this_pt);
            }
        } else if (ph == 1) {
            double G = 0.0, H = 0.0;
            for (uint32_t k = t; k < sh.this_len; k += T) {
                double   x;
                uint32_t j;
                kern::points<D>::entry(data, sh.this_pt, k, x, j);
                G = ::fma(x, objf::working_gradient(grad[j], curv[j], shared[j]), G);
                H = ::fma(x, x * curv[j], H);
            }
            if (dual_bias && t == 0) {
                const uint32_t l = shared_len - 1;
                G                = ::fma(objf::working_gradient(grad[l], curv[l], shared[l]), bias_val, G);
                H                = ::fma(curv[l] * bias_val, bias_val, H);
            }
            cache[t]     = G;
            cache[T + t] = H;
        } else if (ph < 2 + R) {
            dev::reduction_pass(cache, T, ph - 2, t);
        } else if (ph == 2 + R) {
            if (t == 0)
                step(b, cache[0], cache[T], sh);
        } else if (ph == 3 + R) {
            const double sd = sh.delta;
            for (uint32_t k = t; k < sh.this_len; k += T) {
                double   x;
                uint32_t j;
                kern::points<D>::entry(data, sh.this_pt, k, x, j);
                dev::atomic_add(&shared[j], (x * sd) * sigma);
            }
        } else if (t == 0) {
            dev::atomic_add(&shared[shared_len - 1], (sh.delta * bias_val) * sigma);
        }
    }

    GLM_HD void step(uint32_t b, double G, double H, block_shared_t& sh) const
    {
        const double a = sh.old_model;
        double       a2, cost;
        if constexpr (O::primal) {
            a2                = O::step(params, a, G, H, sigma, step_factor);
            const double anew = a + (a2 - a);
            cost              = O::regularizer(params, a) - O::regularizer(params, anew);
        } else {
            double pg     = 0.0;
            bool   shrink = false;
            a2 = O::step(params, sh.this_lab, a, G, H, sigma, objf::kDblMax, -objf::kDblMax, pg, shrink, step_factor);
            const double anew = a + (a2 - a);
            cost              = O::dual_term(params, sh.this_lab, a) - O::dual_term(params, sh.this_lab, anew);
        }
        const double delta             = a2 - a;
        sh.delta                       = delta;
        cost_terms[b]                  = cost;
        rdiff_terms[b]                 = fabs(delta);
        rdiff_terms[num_chunk_pts + b] = fabs(a2);
        model[sh.this_pt]              = delta + model[sh.this_pt];
    }
};

// The terms of the dual objectives' duality gap (objf::gap_sums_t) of the
// points of a chunk, one thread per point (a measurement, made now and then):
// the point's margin under the weights shared / lambda, then its gap term at
// terms[i] and its share of the dual objective at terms[n + i]. For an
// objective whose box the stop rule releases (O::interior_box) also the
// point's gain at gains[i], and its change delta x added into released (the
// vector Delta of release_box, Solver.h).
template <class D, class O> struct dev_gap {
    using block_shared_t = dev::none_t;
    using thread_state_t = dev::none_t;

    uint32_t           num_threads;
    bool               dual_bias;
    typename D::data_t data;
    objf::params_t     params;
    const double*      model;
    const double*      shared;
    const uint32_t*    chunk_pts;
    uint32_t           num_chunk_pts;
    double*            terms;
    uint32_t           shared_len;
    double             bias_val;
    double*            gains;
    double*            released;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const
    {
        return uint32_t((uint64_t(num_chunk_pts) + num_threads - 1) / num_threads);
    }
    GLM_HD void phase(uint32_t, const dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(num_threads);
        if (i >= num_chunk_pts)
            return;
        const uint32_t pt  = chunk_pts[i];
        const uint32_t len = kern::points<D>::len(data, pt);
        double         m   = 0.0;
        for (uint32_t k = 0; k < len; k++) {
            double   x;
            uint32_t j;
            kern::points<D>::entry(data, pt, k, x, j);
            m = ::fma(x, shared[j], m);
        }
        if (dual_bias)
            m = ::fma(shared[shared_len - 1], bias_val, m);
        const float      y = kern::label(data.labs, pt);
        objf::gap_sums_t s;
        s.template add<O>(params, y, model[pt], m / params.lambda);
        terms[i]                 = s.gap;
        terms[num_chunk_pts + i] = s.dual;
        if constexpr (O::interior_box) {
            double delta = 0.0, gain = 0.0;
            if (!O::release(params, y, model[pt], m / params.lambda, delta, gain))
                delta = gain = 0.0;
            gains[i] = gain;
            if (delta != 0.0) {
                for (uint32_t k = 0; k < len; k++) {
                    double   x;
                    uint32_t j;
                    kern::points<D>::entry(data, pt, k, x, j);
                    dev::atomic_add(&released[j], delta * x);
                }
                if (dual_bias)
                    dev::atomic_add(&released[shared_len - 1], delta * bias_val);
            }
        }
    }
};

// The step on the primal bias term, one block over the whole shared
// vector (the bias column has the value bias_val in every example).
template <class Reg> struct dev_epoch_bias_primal {
    struct block_shared_t {
        uint32_t this_len;
        double   old_model;
        double   delta;
    };
    using thread_state_t = dev::none_t;

    uint32_t       num_threads;
    objf::params_t params;
    double*        bias_term;
    double*        shared;
    const double*  grad;
    const double*  curv;
    double         step_factor;
    double         sigma;
    double*        bias_cost;
    double*        bias_rdiff;
    uint32_t       shared_len;
    double         bias_val;

    GLM_HD uint32_t passes() const { return dev::reduction_passes(num_threads); }
    GLM_HD uint32_t num_phases() const { return 2 + passes() + 2; }
    GLM_HD uint32_t active_blocks() const { return 1; }

    GLM_HD void phase(uint32_t ph, const dev::thread_ctx_t& c, block_shared_t& sh, thread_state_t&, void* dyn) const
    {
        if (c.block() != 0)
            return;
        const uint32_t T     = num_threads;
        const uint32_t t     = c.thread;
        double*        cache = static_cast<double*>(dyn);
        const uint32_t R     = passes();
        const double   bv    = bias_val;
        if (ph == 0) {
            if (t == 0) {
                sh.old_model = bias_term[0];
                sh.this_len  = shared_len;
            }
        } else if (ph == 1) {
            double G = 0.0, H = 0.0;
            for (uint32_t i = t; i < sh.this_len; i += T) {
                G = ::fma(objf::working_gradient(grad[i], curv[i], shared[i]), bv, G);
                H = ::fma(curv[i] * bv, bv, H);
            }
            cache[t]     = G;
            cache[T + t] = H;
        } else if (ph < 2 + R) {
            dev::reduction_pass(cache, T, ph - 2, t);
        } else if (ph == 2 + R) {
            if (t == 0) {
                const double a    = sh.old_model;
                const double a2   = Reg::step(params, a, cache[0], cache[T], sigma, step_factor);
                const double d    = a2 - a;
                const double anew = a + d;
                sh.delta          = d;
                bias_cost[0]      = Reg::regularizer(params, a) - Reg::regularizer(params, anew);
                bias_rdiff[0]     = fabs(d);
                bias_rdiff[1]     = fabs(a2);
                bias_term[0]      = d + bias_term[0];
            }
        } else {
            const double sd = (sh.delta * bv) * sigma;
            for (uint32_t i = t; i < sh.this_len; i += T)
                shared[i] = shared[i] + sd;
        }
    }
};

} // namespace glm
