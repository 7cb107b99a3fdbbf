// The vocabulary of the graph features: pattern and statistic enumerations,
// their display names, the configuration-file keys that select them, and the
// layout of an engineered output row.
//
// Layout of an engineered row (I input columns):
//   columns 0 .. I-1          the input row unchanged;
//   then, per enabled Pattern in ascending value, one column per bin of the
//   pattern's bin list (instances counted in that bin for the row's edge);
//   then, with vertex statistics on, the statistics block of the row's source
//   vertex followed by that of its target vertex (VertexStatistics.h).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

enum class Pattern : int {
    FanIn     = 0,
    FanOut    = 1,
    DegIn     = 2,
    DegOut    = 3,
    ScatGat   = 4,
    TempCycle = 5,
    LCCycle   = 6,
    Biclique  = 7,
    Clique    = 8,
    TypeII    = 9,
    TypeIIa   = 10,
};
constexpr int kNumPatterns = 11;

enum class StatFeatures : int {
    fan      = 0,
    deg      = 1,
    ratio    = 2,
    avg      = 3,
    sum      = 4,
    min      = 5,
    max      = 6,
    median   = 7,
    var      = 8,
    skew     = 9,
    kurtosis = 10,
};
constexpr int kNumStatFeatures    = 11;
constexpr int kNumFanDegFeatures  = 3; // fan, deg, ratio
constexpr int kNumColumnStats     = 8; // avg .. kurtosis
constexpr int kFirstColumnStat    = 3;

// Hash of an enumerator: its integer value.
struct EnumClassHash {
    template <typename T> std::size_t operator()(T t) const { return static_cast<std::size_t>(t); }
};

// Display names, indexed by enumerator value.
extern const std::vector<std::string> PatternNames;
extern const std::vector<std::string> StatFeaturesNames;

// Configuration-file pattern switches ("fans", "degrees", ...) and parameter
// prefixes ("fan", "deg", "sg", ...).
extern const std::unordered_map<std::string, std::set<Pattern>> patternMap;
extern const std::unordered_map<std::string, std::set<Pattern>> patternParamMap;

// Statistic keys ("fan" .. "kurtosis"). Constant: readers look names up with
// find(), an unknown name is an error and never enters the table.
extern const std::unordered_map<std::string, StatFeatures> statFeatureMap;

// The vertex-level statistics (fan, deg, ratio); every other one is a column statistic.
extern const std::unordered_set<StatFeatures, EnumClassHash> fanDegFeatureSet;

inline bool isFanDegFeature(StatFeatures f) { return static_cast<int>(f) < kNumFanDegFeatures; }
