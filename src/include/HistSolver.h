// The interface through which the GPU histogram tree builder reaches its
// device: one solver per GPU and node type keeps the examples, bins and node
// histograms of the tree being built in device memory and computes best
// splits there. A solver serves many builders one after another, never two
// at once.
//
// The order of calls within one tree: init_fts and init_nex_labs, optionally
// update_node_size with reshuffling, process_initial_node for the root; then
// per level update_node_size, process_node_pair (or process_single_node) for
// the new children, split_single_node for those split further,
// update_training_preds for leaves and retrieve_nex for nodes finished on the
// host; last retrieve_preds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Dataset.h"
#include "TreeNodes.h"
#include "TreeParams.h"

namespace tree {

template <class N> class HistSolver {
public:
    virtual ~HistSolver() = default;

    // Acquires the device state for trees of params (depth, bins) over the
    // invariants' bins; once per solver, after the bins are built.
    virtual void init(glm::Dataset* data, dravik::DecisionTreeParams params) = 0;
    // Makes the solver's device current on the calling host thread.
    virtual void set_thread_context() = 0;

    // Training predictions of the tree (num_ex values, DBL_MAX where unset).
    virtual double* retrieve_preds() = 0;
    // The node's examples into the vector held by nex_out (pre-sized).
    virtual void retrieve_nex(const N* node, uint32_t node_idx, uint32_t depth,
                              std::unique_ptr<std::vector<ex_lab_t>>& nex_out)
        = 0;
    // Per-node records for indices below num_nodes; reshuffle draws a new
    // feature subset.
    virtual void update_node_size(uint32_t num_nodes, bool reshuffle) = 0;
    virtual void init_fts(const std::vector<uint32_t>& fts, uint32_t num_ft_effective, uint32_t seed) = 0;
    // The tree's examples (indices: empty = every example) with their labels and weights.
    virtual void init_nex_labs(const std::vector<uint32_t>& indices, const float* sample_weight,
                               const double* labels)
        = 0;
    virtual void update_training_preds(const N* node, uint32_t node_idx, uint32_t depth) = 0;

    virtual void process_initial_node(uint32_t len, uint32_t root_idx, N* node) = 0;
    // 0: both records hold their best splits; anything else: not processed.
    virtual int process_node_pair(uint32_t depth, uint32_t parent_idx, uint32_t left_idx, uint32_t right_idx,
                                  N* left, N* right)
        = 0;
    virtual int process_single_node(uint32_t len, uint32_t depth, uint32_t node_idx, N* node, bool use_sibling,
                                    int32_t parent_idx, int32_t sibling_idx)
        = 0;
    // Partitions the parent's device examples between its two children.
    virtual void split_single_node(uint32_t ft, float threshold, uint32_t depth, const N* left, const N* right,
                                   uint32_t parent_idx, uint32_t left_idx, uint32_t right_idx)
        = 0;
    // The sums of the rows of a placed node (num of them, at depth), as its
    // histogram bins take them.
    virtual void node_sums(uint32_t node_idx, uint32_t depth, uint32_t num, node_sums_t<typename N::hist_bin_t>* out)
        = 0;
    // The node's histogram is to come from its rows, not as a difference of
    // its parent's.
    virtual void rows_only(uint32_t node_idx) = 0;

    // Throws unless init has run for a dataset of this shape.
    virtual void check_dataset(uint32_t num_ex, uint32_t num_ft) const = 0;
};

} // namespace tree
