/*
 * Defines the tables declared in FeatureNames.h: display names in enumerator order, and the
 * configuration keys that select patterns and statistics.
 */
#include "FeatureNames.h"

// Eleven names, one per Pattern from FanIn (0) to TypeIIa (10); a Pattern value is used directly
// as the index, so a new enumerator needs its name at the same position.
const std::vector<std::string> PatternNames = { "FanIn",   "FanOut",   "DegIn",    "DegOut", "ScatGat", "TempCycle",
                                                "LCCycle", "Biclique", "Clique",   "TypeII", "TypeIIa" };

// One name per StatFeatures value in order, so "Med" sits at index 7, the value of median, though
// its key in statFeatureMap is "median".
const std::vector<std::string> StatFeaturesNames = { "Fan", "Deg", "Ratio", "Avg",  "Sum",     "Min",
                                                     "Max", "Med", "Var",   "Skew", "Kurtosis" };

// Plural switch keys; "fans" and "degrees" each enable both directions. TypeII and TypeIIa have no
// key here.
const std::unordered_map<std::string, std::set<Pattern>> patternMap = {
    { "fans", { Pattern::FanIn, Pattern::FanOut } },
    { "degrees", { Pattern::DegIn, Pattern::DegOut } },
    { "scatter-gather", { Pattern::ScatGat } },
    { "temp-cycles", { Pattern::TempCycle } },
    { "lc-cycles", { Pattern::LCCycle } },
    { "bicliques", { Pattern::Biclique } },
    { "cliques", { Pattern::Clique } },
};

const std::unordered_map<std::string, StatFeatures> statFeatureMap = {
    { "fan", StatFeatures::fan },       { "deg", StatFeatures::deg },       { "ratio", StatFeatures::ratio },
    { "avg", StatFeatures::avg },       { "sum", StatFeatures::sum },       { "min", StatFeatures::min },
    { "max", StatFeatures::max },       { "median", StatFeatures::median }, { "var", StatFeatures::var },
    { "skew", StatFeatures::skew },     { "kurtosis", StatFeatures::kurtosis },
};

const std::unordered_set<StatFeatures, EnumClassHash> fanDegFeatureSet = { StatFeatures::fan, StatFeatures::deg,
                                                                           StatFeatures::ratio };

// Singular parameter prefixes mapping to the same pattern sets as patternMap, with "sg" for
// ScatGat.
const std::unordered_map<std::string, std::set<Pattern>> patternParamMap = {
    { "fan", { Pattern::FanIn, Pattern::FanOut } },
    { "deg", { Pattern::DegIn, Pattern::DegOut } },
    { "sg", { Pattern::ScatGat } },
    { "temp-cycle", { Pattern::TempCycle } },
    { "lc-cycle", { Pattern::LCCycle } },
    { "biclique", { Pattern::Biclique } },
    { "clique", { Pattern::Clique } },
};
