// The device kernels of the GPU histogram tree solver, as functors whose
// phases (see DeviceLayer.h) run on a GPU through CudaLayer and on the host
// through the host-execution layer alike. The split statistics and scores
// are the node types' own (TreeNodes.h), the same code the CPU builders run,
// so a tree's GPU nodes and its CPU-finished nodes follow one rule.
//
// Records shared by host and device: tree::ex_lab_t (a node's example
// entry), N::hist_bin_t (one histogram bin), the node records N, the
// example-major bin matrix (entry (e, f) at e * num_ft + f) and the per-feature
// threshold rows (feature f's at f * nbins).
//
// Every kernel runs blocks of one warp (kWarp threads) except the candidate
// reduction. Kernels are templates only where the node type changes their
// code: the histogram kernels depend on the bin type alone, which both node
// types share, so that few instances are compiled.
#pragma once

#include <cmath>
#include <cstdint>

#include "DeviceLayer.h"
#include "TreeNodes.h"
#include "TreeParams.h"

namespace tree {

namespace kern {

    constexpr uint32_t kWarp = 32;

    // Warp-wide blocks for n items: ceil(n / 32) computed in double.
    inline uint32_t warp_blocks(uint64_t n) { return uint32_t(std::ceil(double(n) / double(kWarp))); }

    GLM_HD inline uint32_t clamp_blocks(uint64_t n) { return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n); }

} // namespace kern

// The split rule shared by the device partition and the host: an example
// goes left when its bin's threshold is below the split threshold. Within a
// feature thresholds increase strictly with the bin, so a split recorded at
// the first bin of its right side sends exactly the bins before it left.
GLM_HD inline bool goes_left(float bin_threshold, float threshold) { return bin_threshold < threshold; }

// Example entry of example e: regression keeps the label (as float), binary
// classification maps it to 1 (label > 0) or 0; unit weight without weights.
GLM_HD inline ex_lab_t make_ex_lab(uint32_t e, const double* labels, const float* sample_weight, bool is_regression)
{
    ex_lab_t x;
    x.ex     = e;
    x.label  = is_regression ? float(labels[e]) : (labels[e] > 0.0 ? 1.0f : 0.0f);
    x.weight = sample_weight != nullptr ? sample_weight[e] : 1.0f;
    return x;
}

// ---------------------------------------------------------------------
// nex[i] = entry of example i, for every i < n.
struct dev_init_nex {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t      n;
    const double* labels;
    const float*  sample_weight;
    bool          is_regression;
    ex_lab_t*     nex;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(n) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i < n)
            nex[i] = make_ex_lab(i, labels, sample_weight, is_regression);
    }
};

// nex[i] = entry of example indices[i], for every i < n.
struct dev_init_nex_subsample {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        n;
    const uint32_t* indices;
    const double*   labels;
    const float*    sample_weight;
    bool            is_regression;
    ex_lab_t*       nex;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(n) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i < n)
            nex[i] = make_ex_lab(indices[i], labels, sample_weight, is_regression);
    }
};

// preds[i] = value, for every i < n.
struct dev_init_preds {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t n;
    double   value;
    double*  preds;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(n) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i < n)
            preds[i] = value;
    }
};

// A leaf's value becomes the prediction of each of its n examples.
struct dev_update_train_preds {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        n;
    const ex_lab_t* nex;
    double          value;
    double*         preds;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(n) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i < n)
            preds[nex[i].ex] = value;
    }
};

// ---------------------------------------------------------------------
// Histogram of a node from its examples, grid (len, ceil(num_fts / 32)):
// block x adds example entry x into the bins of the listed features at
// positions 32 * y + thread (one row of the example-major bin matrix per
// block, read by neighbouring threads). Blocks meet in the same bins, so
// the additions are atomic.
template <class B> struct dev_recompute_hist_bin {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint64_t        num_ft;
    uint64_t        num_fts;
    uint32_t        nbins;
    const uint32_t* fts;
    const ex_lab_t* nex;
    const uint8_t*  ex_to_bin;
    B*              hist;
    uint32_t        len; // the grid's x extent

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const
    {
        return kern::clamp_blocks(uint64_t(len) * ((num_fts + kern::kWarp - 1) / kern::kWarp));
    }
    GLM_HD void phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint64_t pos = uint64_t(c.block_y) * kern::kWarp + c.thread;
        if (pos >= num_fts || c.block_x >= len)
            return;
        const ex_lab_t e   = nex[c.block_x];
        const uint32_t f   = fts[pos];
        const uint8_t  b   = ex_to_bin[uint64_t(e.ex) * num_ft + f];
        B*             bin = hist + uint64_t(f) * nbins + b;
        glm::dev::atomic_add(&bin->num, 1u);
        // The count's arithmetic modulo 2^32 (count_sum).
        glm::dev::atomic_add(reinterpret_cast<uint32_t*>(&bin->lab_sum), B::label_term(e));
        glm::dev::atomic_add(&bin->sum_w, B::weight_term(e));
        glm::dev::atomic_add(&bin->sum_wl, B::weighted_label_term(e));
    }
};

// The sums of a node's n example entries as its bins take them (the terms
// of dev_recompute_hist_bin) into one bin, with the magnitudes of the label
// x weight terms (regression) or the weights: what a child's statistics,
// formed as differences, are checked against. The additions are atomic.
struct dev_row_sums {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        n;
    const ex_lab_t* nex;
    bool            is_regression;
    hist_bin_rc_t*  bin;
    double*         mag;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(n) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i >= n)
            return;
        const ex_lab_t e  = nex[i];
        const double   wl = hist_bin_rc_t::weighted_label_term(e);
        glm::dev::atomic_add(&bin->num, 1u);
        glm::dev::atomic_add(reinterpret_cast<uint32_t*>(&bin->lab_sum), hist_bin_rc_t::label_term(e));
        glm::dev::atomic_add(&bin->sum_w, hist_bin_rc_t::weight_term(e));
        glm::dev::atomic_add(&bin->sum_wl, wl);
        glm::dev::atomic_add(mag, is_regression ? (wl < 0.0 ? -wl : wl) : hist_bin_rc_t::weight_term(e));
    }
};

// Sibling subtraction in place, grid (nbins, ceil(num_fts / 32)): hist (the
// parent's histogram) minus sibling, bin by bin, for every listed feature.
template <class B> struct dev_recompute_hist_bin_sibling {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        num_fts;
    uint32_t        nbins;
    const uint32_t* fts;
    B*              hist;
    const B*        sibling;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const
    {
        return kern::clamp_blocks(uint64_t(nbins) * ((uint64_t(num_fts) + kern::kWarp - 1) / kern::kWarp));
    }
    GLM_HD void phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint64_t pos = uint64_t(c.block_y) * kern::kWarp + c.thread;
        if (pos >= num_fts || c.block_x >= nbins)
            return;
        const uint64_t k = uint64_t(fts[pos]) * nbins + c.block_x;
        hist[k].sub(sibling[k]);
    }
};

// The root's statistics from the bins of one feature. One thread sums them
// in bin order, as the CPU builders do, so the totals do not depend on the
// order in which a device schedules its threads.
template <class N> struct dev_init_node_with_hist {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;
    using bin_t          = typename N::hist_bin_t;

    uint32_t     nbins;
    const bin_t* bins;
    N*           node;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return 1; }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        if (c.block() == 0 && c.thread == 0)
            node->init_from_hist(bins, nbins);
    }
};

// Best split of each considered feature: thread i scans the bins of feature
// fts[i] in increasing order, skipping empty bins, and scores the candidate
// "bins before b | the rest" by the node type's rule before adding bin b to
// the left side; an accepted candidate records the threshold of bin b.
// With zero_tails the scan ends at the last bin of weight
// (HistTreeBuilder::weighted_bins). nodes[f] receives the node with the best
// split of feature f (feature -1 when f offers none).
template <class N> struct dev_compute_best_split2 {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;
    using bin_t          = typename N::hist_bin_t;

    uint32_t        num_fts_eff;
    uint32_t        nbins;
    dravik::split_t split_criterion; // the node type holds the criterion's formula
    uint32_t        min_samples_leaf;
    double          lambda;
    const uint32_t* fts;
    const float*    hist_val;
    const bin_t*    hist;
    const N*        node;
    N*              nodes;
    bool            zero_tails;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const
    {
        return uint32_t((uint64_t(num_fts_eff) + kern::kWarp - 1) / kern::kWarp);
    }
    GLM_HD void phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i >= num_fts_eff)
            return;
        const uint32_t f   = fts[i];
        const bin_t*   row = hist + uint64_t(f) * nbins;
        const float*   thr = hist_val + uint64_t(f) * nbins;
        N              n   = *node;
        n.best_feature     = -1;
        n.reset_left();
        uint32_t end = nbins;
        if (zero_tails)
            while (end > 0 && row[end - 1].sum_w == 0.0)
                end--;
        for (uint32_t b = 0; b < end; b++) {
            if (row[b].num == 0)
                continue;
            double score;
            if (n.try_split(min_samples_leaf, lambda, int32_t(f), score))
                n.best_threshold = thr[b];
            n.add_left_bin(row[b]);
        }
        nodes[f] = n;
    }
};

// Reduction of the candidates nodes[fts[0]] ... nodes[fts[k - 1]] into
// nodes[fts[0]]: merged in position order with the acceptance rule of the
// CPU scan (strict improvement, earlier position first on ties), so that the
// device picks the split a CPU builder picks. One block; launches can be
// chained over overlapping ranges (the last entry of a range holding the
// best of the launch before).
template <class N> struct dev_reduce_best_split {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        k;
    uint32_t        nbins;
    const uint32_t* fts;
    N*              nodes;
    double          lambda;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return 1; }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        if (c.block() != 0 || c.thread != 0)
            return;
        N& best = nodes[fts[0]];
        for (uint32_t j = 1; j < k; j++) {
            const N& o = nodes[fts[j]];
            best.merge_best(o, o.best_score_exact(lambda));
        }
    }
};

// Go-left flag of every example of a node for the split (ft, threshold).
struct dev_split {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;

    uint32_t        len;
    const ex_lab_t* nex;
    const uint8_t*  ex_to_bin;
    const float*    thresholds;
    uint64_t        num_ft;
    uint32_t        ft;
    float           threshold;
    uint8_t*        go_left;

    GLM_HD uint32_t num_phases() const { return 1; }
    GLM_HD uint32_t active_blocks() const { return uint32_t((uint64_t(len) + kern::kWarp - 1) / kern::kWarp); }
    GLM_HD void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        const uint32_t i = c.element(kern::kWarp);
        if (i >= len)
            return;
        const uint8_t b = ex_to_bin[uint64_t(nex[i].ex) * num_ft + ft];
        go_left[i]      = goes_left(thresholds[b], threshold) ? 1 : 0;
    }
};

} // namespace tree
