/*
 * Fills and queries the runSettings record. loadConfigParams reads the general keys first, then
 * the vertex-statistics keys. It then enables pattern groups by their plain key, requires the
 * window and bins of each enabled group (and the length for lc-cycle), and finally derives the
 * store window, throwing std::invalid_argument at the first refused value. configParamKind mirrors
 * which keys that function reads, so the error for a missing window can list the keys it ignored.
 * selectStatistic keeps the numbered positions that place each selected vertex statistic in its
 * row group.
 */
#include "RunSettings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

void runSettings::reset()
{
    // Moving the kept fields into a freshly built record returns every other field, containers
    // included, to its default initialiser without naming each one.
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
        // Example in the three-entry fan-deg group: positions {-1, 0, -1} with index 2 newly
        // selected become {-1, 0, 0}, then renumber to {-1, 0, 1}; selecting the same statistic
        // again changes nothing.
        fanDegPositions[static_cast<size_t>(v)] = 0; // selected; numbered below
        int next = 0;
        for (int& pos : fanDegPositions)
            if (pos != -1)
                pos = next++;
    } else {
        vertexStatsColumnStats.insert(f);
        // Column statistics are numbered from kFirstColumnStat, so their positions are indexed
        // relative to it.
        columnStatPositions[static_cast<size_t>(v - kFirstColumnStat)] = 0;
        int next = 0;
        for (int& pos : columnStatPositions)
            if (pos != -1)
                pos = next++;
    }
}

const std::vector<int>& runSettings::binsOf(Pattern p) const
{
    // A static empty list keeps the returned reference valid for patterns that have no bins.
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
    // Example: fan enabled with bins {2, 5} counts 2 for FanIn and 2 for FanOut, giving 4 columns;
    // operator[] adds an empty entry, worth 0, for an enabled pattern without bins.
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
    // The patterns of a group share one window, length and bin list, so fan and degree each set
    // two patterns at once.
    static const std::vector<PatternGroup> groups = {
        { "fan", { Pattern::FanIn, Pattern::FanOut } },
        { "degree", { Pattern::DegIn, Pattern::DegOut } },
        { "scatter-gather", { Pattern::ScatGat } },
        { "temp-cycle", { Pattern::TempCycle } },
        { "lc-cycle", { Pattern::LCCycle } },
    };
    return groups;
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// The rule, then the key and the value at fault.
[[noreturn]] void refuseValue(const char* rule, const std::string& key, long long value)
{
    refuse(std::string(rule) + ": " + quoted(key) + " is " + std::to_string(value) + ".");
}

[[noreturn]] void refuseItem(const char* rule, const std::string& key, long long item)
{
    refuse(std::string(rule) + ": " + quoted(key) + " holds " + std::to_string(item) + ".");
}

[[noreturn]] void refuseMissing(const char* rule, const std::string& key, const std::string& by)
{
    refuse(std::string(rule) + ": " + quoted(key) + " is required with " + quoted(by) + ".");
}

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
        // A group key is matched by prefix, then the rest must be empty or a known suffix:
        // "fan_tw" gives 1, "fan_bins" gives 2, and "fanx" matches no group and gives 0.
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

    // Every load switches to edge mode with counts restricted to the batch, whatever the record
    // held before.
    s.restrictToBatch = true;
    s.vertexCentric   = false;

    // An absent "time_window" is the largest pattern window; a given one
    // must be a window.
    int v = 0;
    // An absent time_window leaves the field as it was; a still negative value is replaced near
    // the end by the largest pattern window.
    if (intValue("time_window", v)) {
        if (v == 0)
            refuseValue("Time window size cannot be zero", "time_window", v);
        if (v < 0)
            refuseValue("Time window size must be greater than zero", "time_window", v);
        s.timeWindow = v;
    }
    // Any negative value passes and means no edge limit; only zero is refused.
    if (intValue("max_no_edges", v)) {
        s.maxNoEdges = v;
        if (v == 0)
            refuseValue("Max number of edges cannot be zero", "max_no_edges", v);
    }
    if (intValue("num_threads", v)) {
        if (v < 1)
            refuseValue("Number of threads must be greater than zero", "num_threads", v);
        if (v > kMaxGraphThreads)
            refuseValue("Number of threads must be at most 1024", "num_threads", v);
        s.numThreads = v;
    }

    // A nonzero vertex_stats requires all three keys below, and the error names each missing one,
    // e.g. only "vertex_stats_tw" when the two lists are given.
    if (intValue("vertex_stats", v)) {
        if (v == 0) {
            s.vertexStats = false;
        } else {
            s.vertexStats   = true;
            int        tw   = 0;
            const auto cols = listValue("vertex_stats_cols");
            const auto fts  = listValue("vertex_stats_feats");
            const bool hasTw = intValue("vertex_stats_tw", tw);
            if (cols == nullptr || fts == nullptr || !hasTw) {
                std::string missing;
                const std::pair<const char*, bool> keys[] = { { "vertex_stats_cols", cols != nullptr },
                                                              { "vertex_stats_feats", fts != nullptr },
                                                              { "vertex_stats_tw", hasTw } };
                for (const auto& k : keys)
                    if (!k.second)
                        missing += (missing.empty() ? "" : ", ") + quoted(k.first);
                refuse("vertex_stats_cols, vertex_stats_feats, or vertex_stats_tw does not exist: \"vertex_stats\" "
                       "needs "
                       + missing + ".");
            }
            s.vertexStatsTimeWindow = tw;
            if (tw < 1)
                refuseValue("Time window size must be greater than zero", "vertex_stats_tw", tw);
            // Columns pass through a set, so repeats collapse and the columns are appended in
            // ascending order.
            std::set<int> colSet;
            for (int c : *cols) {
                if (c < 0)
                    refuseItem("Columns used for vertex statistics must be greater than or equal to zero",
                               "vertex_stats_cols", c);
                colSet.insert(c);
            }
            s.vertexStatsCols.insert(s.vertexStatsCols.end(), colSet.begin(), colSet.end());
            std::set<int> featSet;
            for (int f : *fts) {
                if (f < 0 || f >= kNumStatFeatures)
                    refuseItem("Invalid vertex statistics feature (0 to 10)", "vertex_stats_feats", f);
                featSet.insert(f);
            }
            // Each distinct feature is selected in ascending order, and each selection renumbers
            // the positions of its group.
            for (int f : featSet)
                s.selectStatistic(static_cast<StatFeatures>(f));
        }
    }

    const std::vector<PatternGroup>& groups = patternGroups();
    // Any nonzero value enables every pattern of the group; a 0 or an absent key leaves the
    // patterns as they were.
    for (const PatternGroup& g : groups)
        if (intValue(g.key, v) && v != 0)
            s.patterns.insert(g.patterns.begin(), g.patterns.end());

    for (const PatternGroup& g : groups) {
        // A group counts as enabled only when all its patterns are, including patterns enabled
        // before this call.
        const bool enabled
            = std::all_of(g.patterns.begin(), g.patterns.end(), [&](Pattern p) { return s.has(p); });
        if (!enabled)
            continue;
        const std::string key = g.key;
        int               tw  = 0;
        if (!intValue(key + "_tw", tw))
            refuseMissing("Time window size does not exist", key + "_tw", key);
        if (tw < 1)
            refuseValue("Time window size must be greater than zero", key + "_tw", tw);
        for (Pattern p : g.patterns)
            s.patternTimeWindows[p] = tw;
        int len = 0;
        // A length is optional except for lc-cycle, but a given length must be at least 2.
        if (intValue(key + "_len", len)) {
            if (len < 2)
                refuseValue("Length constraint must be greater than one", key + "_len", len);
            for (Pattern p : g.patterns)
                s.patternLengths[p] = len;
        } else if (key == "lc-cycle") {
            refuseMissing("Length constraint for lc-cycles does not exist", key + "_len", key);
        }
        const std::vector<int>* bins = listValue(key + "_bins");
        if (bins == nullptr)
            refuseMissing("Bins do not exist", key + "_bins", key);
        // Every counter bins into the last bound when a size exceeds them all.
        if (bins->empty())
            refuse("Bins must not be empty: " + quoted(key + "_bins") + " is [].");
        // Example: {1, 3, 3} is refused at the second 3 and {0, 2} at 0, so every stored list is
        // strictly increasing from 1, as findBin needs.
        for (size_t i = 0; i < bins->size(); i++) {
            if ((*bins)[i] < 1)
                refuseItem("Bin values must be greater than zero", key + "_bins", (*bins)[i]);
            if (i > 0 && (*bins)[i] <= (*bins)[i - 1])
                refuse("Bin values must be sorted in increasing order: " + quoted(key + "_bins") + " holds "
                       + std::to_string((*bins)[i - 1]) + " before " + std::to_string((*bins)[i]) + ".");
        }
        for (Pattern p : g.patterns)
            s.patternBins[p] = *bins;
    }

    // Every "_len" key is read, a disabled group's too.
    for (const PatternGroup& g : groups) {
        const std::string key = std::string(g.key) + "_len";
        if (intValue(key, v) && v < 2)
            refuseValue("Length constraint must be greater than one", key, v);
    }

    // Example: with no time_window, fan_tw 50 and temp-cycle_tw 200 give a store window of 200.
    if (s.timeWindow < 0) {
        for (const auto& kv : s.patternTimeWindows)
            s.timeWindow = std::max(s.timeWindow, kv.second);
    }
    // Reaching this point means neither time_window nor any pattern set a window. The message
    // lists, sorted, each key whose kind does not match the map it arrived in, e.g. "fan_tw"
    // passed as a list or an unknown key.
    if (s.timeWindow < 1) {
        // Neither a window nor a pattern: a misspelt key is the likely cause.
        std::vector<std::string> unread;
        for (const auto& kv : intParams)
            if (configParamKind(kv.first) != 1)
                unread.push_back(kv.first);
        for (const auto& kv : listParams)
            if (configParamKind(kv.first) != 2)
                unread.push_back(kv.first);
        std::sort(unread.begin(), unread.end());
        std::string msg = "Time window size must be greater than zero: give \"time_window\" or enable a pattern, "
                          "whose largest window is then the default";
        for (size_t i = 0; i < unread.size(); i++)
            msg += (i == 0 ? " (keys not read: " : ", ") + quoted(unread[i]);
        refuse(msg + (unread.empty() ? "." : ")."));
    }
    return 0;
}
