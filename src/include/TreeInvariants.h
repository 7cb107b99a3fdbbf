// What every tree trained on one dataset needs and what does not change from
// tree to tree: the labels as doubles, every feature column sorted by value
// (exact split search) and, for histogram building, at most 256 bins per
// feature with the bin of every example. Built once per dataset and shared
// read-only by all trees of an ensemble.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DenseDatasetInt.h"
#include "TreeParams.h"

namespace glm {

template <class D> class TreeInvariants {
public:
    struct ex_info_t {
        float    value;
        uint32_t ex;
        uint32_t label; // class for classification, 0 for regression
    };

    // Labels and sorted columns. NaN values sort after every number. For
    // multi-class data (num_classes > 2) every label must be an integer in
    // [0, num_classes).
    void init(Dataset* data, dravik::task_t task, uint32_t n_threads, uint32_t num_classes);

    // Bins from the sorted columns (init must have run); 1 <= nbins <= 256.
    // flag selects the layout of ex_to_bin_ and must be false (feature-major).
    // n_groups: feature groups of bin_groups_, best the thread count of the
    // trees that read them (clamped to [1, num_ft]).
    void init_hist(Dataset* data, dravik::task_t task, uint32_t nbins, bool flag = false, uint32_t n_groups = 1);

    void clear_sorted_matrix()
    {
        sorted_ex_.clear();
        sorted_ex_.shrink_to_fit();
    }

    void clear_ex_to_bin()
    {
        ex_to_bin_.clear();
        ex_to_bin_.shrink_to_fit();
        bin_groups_.clear();
        bin_groups_.shrink_to_fit();
        bin_group_first_.clear();
    }

    std::vector<double>                  labels_;
    std::vector<std::vector<ex_info_t>>  sorted_ex_;
    std::vector<std::vector<uint8_t>>    ex_to_bin_;  // [feature][example]
    // The same bins example-major within groups of adjacent features: group g
    // holds features [bin_group_first_[g], bin_group_first_[g + 1]) as one
    // row of that many bytes per example, from byte num_ex * bin_group_first_[g]
    // on. One pass over a node's examples fills the histograms of a whole
    // group; with a group per thread each thread reads only its own bytes.
    std::vector<uint8_t>                 bin_groups_;
    std::vector<uint32_t>                bin_group_first_;
    std::vector<std::vector<float>>      hist_val_;   // [feature][bin]: lower bin boundary, ascending
    std::vector<std::vector<uint32_t>>   hist_weights_; // [feature][bin]: examples in the bin

private:
    void sort_matrix(Dataset* data, dravik::task_t task, uint32_t num_classes);
};

extern template class TreeInvariants<DenseDataset>;

// Threshold between two adjacent values lo < hi of a feature: their midpoint
// when it lies in (lo, hi], else hi, so that lo goes left and hi right.
inline float split_midpoint(float lo, float hi)
{
    float t = (lo + hi) * 0.5f;
    if (t > lo && t <= hi)
        return t;
    t = lo * 0.5f + hi * 0.5f; // no overflow near the float limits
    if (t > lo && t <= hi)
        return t;
    return hi;
}

} // namespace glm
