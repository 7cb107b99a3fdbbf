// Pattern counts collected without locks: every counting thread adds to its
// own slot (indexed by its OpenMP thread number), and the slots are merged
// once per batch. Ids are external edge ids (edge mode) or internal vertex
// indices (vertex mode), 64-bit throughout; counts are 64-bit.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FeatureNames.h"

// The counts of one id: pattern -> (bin index -> count).
struct nodeFeatures {
    std::unordered_map<Pattern, std::unordered_map<int, int64_t>, EnumClassHash> patternCounts;

    // Empties the counts and releases their storage.
    void clear() { std::unordered_map<Pattern, std::unordered_map<int, int64_t>, EnumClassHash>().swap(patternCounts); }
};

// A list of (count, pattern) pairs; part of the exported class set, unused by the counters.
struct PatternCount {
    std::list<std::pair<int, Pattern>> counts;
};

using IdFeatures     = std::unordered_map<int64_t, nodeFeatures>;
using IdFeatureRows  = std::vector<std::pair<int64_t, nodeFeatures>>;

// One value per thread slot, each on its own cache lines.
template <typename T> class ConcurrentContainer {
public:
    struct alignas(64) Slot {
        T value;
    };

    explicit ConcurrentContainer(int n)
        : perThread(static_cast<size_t>(n > 0 ? n : 0))
        , threadUsed(static_cast<size_t>(n > 0 ? n : 0), 0)
        , numThreads(n > 0 ? n : 0)
    {
    }

    std::vector<Slot> perThread;
    std::vector<int>  threadUsed;
    int               numThreads;
};

// Bin of a pattern instance of size v: the first bound not below v, or the
// last bin when v exceeds every bound. bins is non-empty and increasing.
int findBin(const std::vector<int>& bins, int64_t v);

class PerThreadDataFrame : public ConcurrentContainer<IdFeatures> {
public:
    explicit PerThreadDataFrame(int n)
        : ConcurrentContainer<IdFeatures>(n)
    {
    }

    // Adds 1 to (id, pattern, bin) in the calling thread's slot. Throws
    // std::logic_error when the calling thread has no slot (a team larger
    // than the frame).
    int64_t& incrementPatternCount(int64_t id, Pattern pattern, int bin);

    // Merges the counts of the listed (distinct) ids over all used slots into
    // result, one element per id that has a count, in list order. Leaves
    // result untouched when no slot was used.
    void combineAPI(IdFeatureRows& result, std::vector<int64_t> ids);

    // The same for the ids 0 .. n-1.
    void combine(IdFeatureRows& result, int64_t n);
};
