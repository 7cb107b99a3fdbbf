// Whether a tree's sample holds weight: forests and boosters ask it of every
// tree they grow from a bootstrap sample or a subsample, whose leaves would
// otherwise be 0 / 0.
#pragma once

#include <cstdint>
#include <vector>

namespace tree {

// indices: the sample's rows, with repeats (empty: every row); w: the weights
// the tree is grown with (null: 1 each).
inline bool sample_holds_weight(const std::vector<uint32_t>& indices, const float* w)
{
    if (w == nullptr || indices.empty())
        return true;
    for (const uint32_t e : indices)
        if (w[e] > 0.0f)
            return true;
    return false;
}

} // namespace tree
