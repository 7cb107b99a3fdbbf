/*
 * Bins pattern sizes and keeps lock-free pattern counts. incrementPatternCount adds to the slot of
 * the calling OpenMP thread and marks that slot used; combineAPI later merges, for each requested
 * id, the counts from every used slot into one row and drains those counts from the slots.
 * Counting has to finish before a merge starts, because the merge reads and clears the slot maps
 * from its own parallel loop.
 */
#include "PerThreadDataFrame.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

#include "OMP.h"

// Example with bins {2, 5, 10}: v = 5 gives 1 because lower_bound stops at the equal bound, v = 7
// gives 2, and v = 10 or 12 is not below the last bound, so it takes the last bin, 2.
int findBin(const std::vector<int>& bins, int64_t v)
{
    const int m = static_cast<int>(bins.size());
    if (v < bins[static_cast<size_t>(m - 1)])
        return static_cast<int>(std::lower_bound(bins.begin(), bins.end(), v) - bins.begin());
    return m - 1;
}

int64_t& PerThreadDataFrame::incrementPatternCount(int64_t id, Pattern pattern, int bin)
{
    // The slot is picked by OpenMP thread number, so a call from outside a parallel region uses
    // slot 0.
    const int t = omp_get_thread_num();
    if (t < 0 || t >= numThreads)
        throw std::logic_error("PerThreadDataFrame: thread " + std::to_string(t) + " has no slot ("
                               + std::to_string(numThreads) + " slots).");
    // Only marked slots are visited by combineAPI, so slots of threads that never counted cost
    // nothing at merge time.
    threadUsed[static_cast<size_t>(t)] = 1;
    // operator[] creates the id, pattern and bin entries at zero on first use, so the first
    // increment yields 1.
    int64_t& c = perThread[static_cast<size_t>(t)].value[id].patternCounts[pattern][bin];
    c += 1;
    return c;
}

namespace {

void addInto(nodeFeatures& into, const nodeFeatures& from)
{
    for (const auto& pc : from.patternCounts) {
        auto& bins = into.patternCounts[pc.first];
        for (const auto& bc : pc.second)
            bins[bc.first] += bc.second;
    }
}

} // namespace

void PerThreadDataFrame::combineAPI(IdFeatureRows& result, std::vector<int64_t> ids)
{
    std::vector<IdFeatures*> used;
    for (int t = 0; t < numThreads; t++)
        if (threadUsed[static_cast<size_t>(t)] != 0)
            used.push_back(&perThread[static_cast<size_t>(t)].value);
    if (used.empty())
        return;

    // Each id is merged by one thread: slot maps are only searched, and the
    // counts of an id leave the slots (moved or added, then cleared).
    const int64_t             n = static_cast<int64_t>(ids.size());
    std::vector<nodeFeatures> merged(ids.size());
    std::vector<char>         found(ids.size(), 0);
    OMP::parallel_for(int64_t(0), n, [&](int64_t i) {
        const int64_t id = ids[static_cast<size_t>(i)];
        for (IdFeatures* slot : used) {
            auto it = slot->find(id);
            if (it == slot->end())
                continue;
            // The first slot holding the id hands over its counts by move; each later slot is
            // summed in bin by bin.
            if (!found[static_cast<size_t>(i)]) {
                merged[static_cast<size_t>(i)] = std::move(it->second);
                found[static_cast<size_t>(i)]  = 1;
            } else {
                addInto(merged[static_cast<size_t>(i)], it->second);
            }
            it->second.clear();
        }
    });

    // result is emptied only after the merge, so rows of ids absent from every slot are dropped
    // rather than left as empty rows.
    result.clear();
    for (size_t i = 0; i < ids.size(); i++)
        if (found[i])
            result.emplace_back(ids[i], std::move(merged[i]));
}

void PerThreadDataFrame::combine(IdFeatureRows& result, int64_t n)
{
    // Example: n = 3 merges ids 0, 1, 2; a negative n gives an empty list, which still clears
    // result when some slot was used.
    std::vector<int64_t> ids(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (size_t i = 0; i < ids.size(); i++)
        ids[i] = static_cast<int64_t>(i);
    combineAPI(result, std::move(ids));
}
