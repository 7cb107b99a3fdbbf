// GraphFeatures::GraphFeaturePreprocessor turns a stream of timestamped edges
// into engineered features: it owns the configuration, a time-windowed graph
// store and a cycle finder over that store. Batches of edge rows (float64,
// row-major: edge id, source id, target id, timestamp, raw features) replace
// the store (loadGraph), extend it (updateGraph), or extend it and come back
// enriched with their features (enrichFeatureVectors).
//
// Every operation checks its rows before storing any of them, and a refused
// configuration or import leaves the preprocessor as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CycleFinder.h"
#include "Graph.h"
#include "RunSettings.h"

namespace GraphFeatures {

class GraphFeaturePreprocessor {
public:
    GraphFeaturePreprocessor();
    ~GraphFeaturePreprocessor();
    GraphFeaturePreprocessor(const GraphFeaturePreprocessor&) = delete;
    GraphFeaturePreprocessor& operator=(const GraphFeaturePreprocessor&) = delete;

    // New configuration from the two dictionaries (keys: RunSettings.cpp);
    // the held edges are discarded. std::invalid_argument when refused.
    int setParams(std::unordered_map<std::string, int> intParams,
                  std::unordered_map<std::string, std::vector<int>> listParams);
    // The same from a configuration text file (ConfigFile.cpp).
    int loadConfigFile(const std::string& path);

    // Replaces the store by one holding the rows (array order) or the edges
    // of a white-space edge-list file, then applies the windows.
    int loadGraph(const double* rows, uint64_t numRows, uint64_t numCols);
    int loadGraph(const std::string& path);
    // loadGraph of the rows of exportGraph: edge rows, then the vertex rows
    // that carry the numbering (numbered first, in their order). A refused
    // array leaves the preprocessor as it was.
    int importGraph(const double* rows, uint64_t numRows, uint64_t numCols);

    // Adds the rows in timestamp order, then applies the windows. A repeated
    // id in the rows must repeat its first row (one edge); an id the store
    // already holds is refused (std::invalid_argument), before any row is stored.
    int updateGraph(const double* rows, uint64_t numRows, uint64_t numCols);

    // Adds the rows as updateGraph does and writes, per input row, the row
    // followed by its engineered features; outCols - inCols must equal
    // getNumEngineeredFeatures() and the output must hold numRows rows.
    int enrichFeatureVectors(uint64_t numRows, const double* in, uint64_t inCols, double* out, uint64_t outCols);

    // The held edges in list order and, when the configuration reads the
    // vertex numbers and they do not follow the edges, vertex rows after
    // them (importGraph); the dimensions are getOutputArrayDimensions().
    int exportGraph(double* out, uint64_t numRows, uint64_t numCols);
    // The held edges as a white-space edge-list file, with the vertex
    // numbering in comment lines where needed (loadGraph(path) reads it).
    int saveGraph(const std::string& path);

    uint64_t                      getNumEngineeredFeatures();
    std::pair<uint64_t, uint64_t> getOutputArrayDimensions();

    void enableNonIncVertStatComputation() { settings_->nonIncVertStatComputation = true; }
    void disableNonIncVertStatComputation() { settings_->nonIncVertStatComputation = false; }

    const runSettings& settings() const { return *settings_; }
    runSettings&       settings() { return *settings_; }
    Graph*             graph() const { return graph_.get(); }

private:
    // Makes a store configured from the record.
    std::unique_ptr<DynamicGraph> newStore(const runSettings& s) const;
    // Installs a new record and store and rebuilds the cycle finder.
    void install(std::unique_ptr<runSettings> s, std::unique_ptr<DynamicGraph> g);
    void install(std::unique_ptr<DynamicGraph> g);
    void addBatch(const double* rows, const std::vector<uint64_t>& order, uint64_t numCols);
    // Refuses rows without a configured statistics column, naming its key.
    void checkStatisticsColumns(uint64_t numRows, uint64_t numCols) const;

    std::unique_ptr<runSettings>        settings_;
    std::unique_ptr<Graph>              graph_;
    std::unique_ptr<DynamicCycleFinder> cycleFinder_;
    const char*                         columnsKey_ = "vertex_stats_cols"; // as the configuration names it
};

} // namespace GraphFeatures
