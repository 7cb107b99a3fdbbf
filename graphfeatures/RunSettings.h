// runSettings: the one configuration record of the graph features, filled
// from two dictionaries (loadConfigParams) or from a configuration text file
// (parseConfigFile), and read by the graph store, the counters, the vertex
// statistics, the batch drivers and the file writers.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FeatureNames.h"

// Largest thread count a configuration accepts (each counting thread owns a slot).
constexpr int kMaxGraphThreads = 1024;

struct runSettings {
    std::string networkType;   // "type1", "type2" or "type3" (file-based drivers)
    std::string simulator;     // read from the configuration file, not used
    int         timeWindow = -1; // graph store window, timestamp units
    int         maxNoEdges = -1; // graph store edge limit; negative: none
    int         numThreads = 12;
    bool        restrictToBatch = false; // count only for the current batch's edges (vertices)
    bool        vertexCentric   = false; // counts go to vertices instead of edges

    std::set<Pattern>                                       patterns;
    std::unordered_map<Pattern, int, EnumClassHash>              patternTimeWindows;
    std::unordered_map<Pattern, std::vector<int>, EnumClassHash> patternBins;
    std::unordered_map<Pattern, int, EnumClassHash>              patternLengths;

    bool                   vertexStats           = false;
    int                    vertexStatsTimeWindow = 0;
    std::set<StatFeatures> vertexStatsFanDeg;      // fan, deg, ratio
    std::set<StatFeatures> vertexStatsColumnStats; // avg .. kurtosis
    std::vector<int>       vertexStatsCols;        // ascending, no repeats
    std::vector<int>       fanDegPositions     = std::vector<int>(kNumFanDegFeatures, -1);
    std::vector<int>       columnStatPositions = std::vector<int>(kNumColumnStats, -1);

    bool        noOutputFile = false;
    std::string outputDir;
    int64_t     numEdgesProcessed = 1;

    std::unordered_map<Pattern, double, EnumClassHash> patternTimes;
    double featureExtractionTime = 0;
    double postprocessingTime    = 0;
    double vertexStatsTime       = 0;
    double writeTime             = 0;

    bool nonIncVertStatComputation = false;

    // The reset before a new configuration: every field back to its
    // constructed value except networkType, simulator, numThreads, outputDir
    // and vertexStatsTime.
    void reset();

    // Selects a statistic and renumbers the positions of its group: every
    // selected statistic holds its rank among the selected ones of its group.
    void selectStatistic(StatFeatures f);

    // The bin list of an enabled pattern (empty when it has none).
    const std::vector<int>& binsOf(Pattern p) const;
    int                     windowOf(Pattern p) const; // 0 when absent
    int                     lengthOf(Pattern p) const; // 0 when absent
    bool                    has(Pattern p) const { return patterns.count(p) != 0; }
};

// Fills the record from the dictionaries, without resetting it first; keys and
// messages in RunSettings.cpp. Throws std::invalid_argument on the first
// refused value (the keys read before it have been applied).
int loadConfigParams(runSettings& settings, std::unordered_map<std::string, int> intParams,
                     std::unordered_map<std::string, std::vector<int>> listParams);

// How loadConfigParams reads a dictionary key: 1 as an int, 2 as a list, 0 not
// at all.
int configParamKind(const std::string& key);

// Reads the configuration text file into the record (ConfigFile.cpp).
void parseConfigFile(const std::string& path, runSettings& settings);

// Number of pattern-count columns of one row: the bins of every enabled pattern.
uint32_t getNumFeats(runSettings& settings);
