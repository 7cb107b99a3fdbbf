#include "RunSettings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void runSettings::reset()
{
    runSettings fresh;
    fresh.networkType     = std::move(networkType);
    fresh.simulator       = std::move(simulator);
    fresh.numThreads      = numThreads;
    fresh.outputDir       = std::move(outputDir);
    fresh.vertexStatsTime = vertexStatsTime;
    *this                 = std::move(fresh);
}

void runSettings::selectStatistic(StatFeatures f)
{
    const int v = static_cast<int>(f);
    if (isFanDegFeature(f)) {
        vertexStatsFanDeg.insert(f);
        fanDegPositions[static_cast<size_t>(v)] = 0; // selected; numbered below
        int next = 0;
        for (int& pos : fanDegPositions)
            if (pos != -1)
                pos = next++;
    } else {
        vertexStatsColumnStats.insert(f);
        columnStatPositions[static_cast<size_t>(v - kFirstColumnStat)] = 0;
        int next = 0;
        for (int& pos : columnStatPositions)
            if (pos != -1)
                pos = next++;
    }
}

const std::vector<int>& runSettings::binsOf(Pattern p) const
{
    static const std::vector<int> none;
    auto it = patternBins.find(p);
    return it == patternBins.end() ? none : it->second;
}

int runSettings::windowOf(Pattern p) const
{
    auto it = patternTimeWindows.find(p);
    return it == patternTimeWindows.end() ? 0 : it->second;
}

int runSettings::lengthOf(Pattern p) const
{
    auto it = patternLengths.find(p);
    return it == patternLengths.end() ? 0 : it->second;
}

uint32_t getNumFeats(runSettings& settings)
{
    uint64_t n = 0;
    for (int v = 0; v < kNumPatterns; v++)
        if (settings.has(static_cast<Pattern>(v)))
            n += settings.patternBins[static_cast<Pattern>(v)].size();
    return static_cast<uint32_t>(n);
}

namespace {

struct PatternGroup {
    const char*          key;
    std::vector<Pattern> patterns;
};

// The groups a dictionary enables, each with its "_tw", "_len" and "_bins"
// keys.
const std::vector<PatternGroup>& patternGroups()
{
    static const std::vector<PatternGroup> groups = {
        { "fan", { Pattern::FanIn, Pattern::FanOut } },
        { "degree", { Pattern::DegIn, Pattern::DegOut } },
        { "scatter-gather", { Pattern::ScatGat } },
        { "temp-cycle", { Pattern::TempCycle } },
        { "lc-cycle", { Pattern::LCCycle } },
    };
    return groups;
}

void refuse(const char* message) { throw std::invalid_argument(message); }

} // namespace

int configParamKind(const std::string& key)
{
    static const char* const ints[]  = { "time_window", "max_no_edges", "num_threads", "vertex_stats",
                                         "vertex_stats_tw" };
    static const char* const lists[] = { "vertex_stats_cols", "vertex_stats_feats" };
    for (const char* i : ints)
        if (key == i)
            return 1;
    for (const char* l : lists)
        if (key == l)
            return 2;
    for (const PatternGroup& g : patternGroups()) {
        const size_t n = std::strlen(g.key);
        if (key.compare(0, n, g.key) != 0)
            continue;
        const std::string rest = key.substr(n);
        if (rest.empty() || rest == "_tw" || rest == "_len")
            return 1;
        if (rest == "_bins")
            return 2;
    }
    return 0;
}

int loadConfigParams(runSettings& s, std::unordered_map<std::string, int> intParams,
                     std::unordered_map<std::string, std::vector<int>> listParams)
{
    // A key in the wrong map counts as absent.
    auto intValue = [&](const std::string& key, int& out) {
        auto it = intParams.find(key);
        if (it == intParams.end())
            return false;
        out = it->second;
        return true;
    };
    auto listValue = [&](const std::string& key) -> const std::vector<int>* {
        auto it = listParams.find(key);
        return it == listParams.end() ? nullptr : &it->second;
    };

    s.restrictToBatch = true;
    s.vertexCentric   = false;

    int v = 0;
    if (intValue("time_window", v)) {
        s.timeWindow = v;
        if (v == 0)
            refuse("Time window size cannot be zero.");
    }
    if (intValue("max_no_edges", v)) {
        s.maxNoEdges = v;
        if (v == 0)
            refuse("Max number of edges cannot be zero.");
    }
    if (intValue("num_threads", v)) {
        if (v < 1)
            refuse("Number of threads must be greater than zero.");
        if (v > kMaxGraphThreads)
            refuse("Number of threads must be at most 1024.");
        s.numThreads = v;
    }

    if (intValue("vertex_stats", v)) {
        if (v == 0) {
            s.vertexStats = false;
        } else {
            s.vertexStats   = true;
            int        tw   = 0;
            const auto cols = listValue("vertex_stats_cols");
            const auto fts  = listValue("vertex_stats_feats");
            if (cols == nullptr || fts == nullptr || !intValue("vertex_stats_tw", tw))
                refuse("vertex_stats_cols, vertex_stats_feats, or vertex_stats_tw does not exist.");
            s.vertexStatsTimeWindow = tw;
            if (tw < 1)
                refuse("Time window size must be greater than zero.");
            std::set<int> colSet;
            for (int c : *cols) {
                if (c < 0)
                    refuse("Columns used for vertex statistics must be greater than or equal to zero.");
                colSet.insert(c);
            }
            s.vertexStatsCols.insert(s.vertexStatsCols.end(), colSet.begin(), colSet.end());
            std::set<int> featSet;
            for (int f : *fts) {
                if (f < 0 || f >= kNumStatFeatures)
                    refuse("Invalid vertex statistics feature.");
                featSet.insert(f);
            }
            for (int f : featSet)
                s.selectStatistic(static_cast<StatFeatures>(f));
        }
    }

    const std::vector<PatternGroup>& groups = patternGroups();
    for (const PatternGroup& g : groups)
        if (intValue(g.key, v) && v != 0)
            s.patterns.insert(g.patterns.begin(), g.patterns.end());

    for (const PatternGroup& g : groups) {
        const bool enabled
            = std::all_of(g.patterns.begin(), g.patterns.end(), [&](Pattern p) { return s.has(p); });
        if (!enabled)
            continue;
        const std::string key = g.key;
        int               tw  = 0;
        if (!intValue(key + "_tw", tw))
            refuse("Time window size does not exist.");
        if (tw < 1)
            refuse("Time window size must be greater than zero.");
        for (Pattern p : g.patterns)
            s.patternTimeWindows[p] = tw;
        int len = 0;
        if (intValue(key + "_len", len)) {
            if (len < 2)
                refuse("Length constraint must be greater than one.");
            for (Pattern p : g.patterns)
                s.patternLengths[p] = len;
        } else if (key == "lc-cycle") {
            refuse("Length constraint for lc-cycles does not exist.");
        }
        const std::vector<int>* bins = listValue(key + "_bins");
        if (bins == nullptr)
            refuse("Bins do not exist.");
        // Every counter bins into the last bound when a size exceeds them all.
        if (bins->empty())
            refuse("Bins must not be empty.");
        for (size_t i = 0; i < bins->size(); i++) {
            if ((*bins)[i] < 1)
                refuse("Bin values must be greater than zero.");
            if (i > 0 && (*bins)[i] <= (*bins)[i - 1])
                refuse("Bin values must be sorted in increasing order.");
        }
        for (Pattern p : g.patterns)
            s.patternBins[p] = *bins;
    }

    if (s.timeWindow < 0) {
        for (const auto& kv : s.patternTimeWindows)
            s.timeWindow = std::max(s.timeWindow, kv.second);
    }
    if (s.timeWindow < 1)
        refuse("Time window size must be greater than zero.");
    return 0;
}
