// fuzz-sources: graphfeatures/ConfigFile.cpp graphfeatures/RunSettings.cpp graphfeatures/FeatureNames.cpp
// libFuzzer harness for the graph feature configuration file. A parse must
// either throw std::exception or leave a record the feature code can use:
// a positive window, a thread count the counters can serve, non-empty
// increasing bins for every enabled pattern, sorted non-negative statistics
// columns and positions that number the selected statistics.
#include <set>
#include <stdexcept>

#include "RunSettings.h"
#include "fuzz_common.h"

namespace {

void checkPositions(const std::vector<int>& pos, const std::set<StatFeatures>& selected, int first)
{
    int next = 0;
    for (size_t j = 0; j < pos.size(); j++) {
        const bool on = selected.count(static_cast<StatFeatures>(first + static_cast<int>(j))) != 0;
        FUZZ_CHECK(on ? pos[j] == next++ : pos[j] == -1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t       names = statFeatureMap.size();
    const std::string& path  = fuzz::write_input(data, size);
    runSettings        s;
    try {
        parseConfigFile(path, s);
    } catch (const std::exception&) {
        FUZZ_CHECK(statFeatureMap.size() == names);
        return 0;
    }
    FUZZ_CHECK(statFeatureMap.size() == names);
    FUZZ_CHECK(s.timeWindow >= 1);
    FUZZ_CHECK(s.numThreads >= 1 && s.numThreads <= kMaxGraphThreads);
    FUZZ_CHECK(s.restrictToBatch);
    FUZZ_CHECK(s.vertexCentric == (s.networkType == "type1" || s.networkType == "type3"));
    for (Pattern p : s.patterns) {
        const std::vector<int>& b = s.binsOf(p);
        FUZZ_CHECK(!b.empty() && b[0] >= 1);
        for (size_t i = 1; i < b.size(); i++)
            FUZZ_CHECK(b[i] > b[i - 1]);
    }
    for (size_t i = 0; i < s.vertexStatsCols.size(); i++) {
        FUZZ_CHECK(s.vertexStatsCols[i] >= 0);
        FUZZ_CHECK(i == 0 || s.vertexStatsCols[i] > s.vertexStatsCols[i - 1]);
    }
    checkPositions(s.fanDegPositions, s.vertexStatsFanDeg, 0);
    checkPositions(s.columnStatPositions, s.vertexStatsColumnStats, kFirstColumnStat);
    return 0;
}
