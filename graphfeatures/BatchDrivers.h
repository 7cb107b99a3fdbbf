// File-based drivers for native callers: compute the graph features of a
// whole edge set offline and write them to a comma-separated file, with
// progress and timing reports on standard output (unless silent).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Graph.h"
#include "RunSettings.h"

// Replays a bulk-loaded store batch by batch. The store's edges must carry the
// ids 0 .. Q-1 in their (timestamp-sorted) order, which is checked. Output:
// outputDir + "/output_<type>_batch<b>.csv" in per-batch mode, else
// "/output_<type>_accumulated.csv"; outputDir must be an existing directory
// unless settings.noOutputFile.
void computeFeaturesBatched(Graph* graph, runSettings& settings, int batchSize, int numThreads, bool silent);

// Streams the rows (each as long as the first, at least 4 values) through a
// preprocessor configured from the configuration file, after loading the
// initial graph file (none when the path is empty), and writes each enriched
// row to the output file (none when the path is empty), with its label when
// the label map is not empty.
void computeFeaturesDynamicAPI(std::vector<std::vector<double>> rows, std::string configPath, std::string graphPath,
                               int batchSize, bool silent, std::string outputPath,
                               std::unordered_map<int64_t, int32_t> labels);
