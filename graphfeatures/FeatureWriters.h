// Comma-separated feature files of the file-based batch drivers: one header
// line, then one line per vertex ("type1") or per edge ("type2", "type3").
//
// Data line columns: identification ("type1": vertex id; otherwise edge id,
// source id, destination id, timestamp, raw features), pattern counts (one
// column per bin of each enabled pattern; "type3": the source's then the
// destination's counts), vertex statistics ("type1": the vertex's; "type2":
// the source's then the destination's; "type3": none), label ("type2",
// "type3"). Floating-point values are written with 20 significant digits.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Graph.h"
#include "PerThreadDataFrame.h"
#include "RunSettings.h"
#include "VertexStatistics.h"

// Writes "," and the count of every bin 0 .. n-1 (0 when absent).
void writeFeature(std::ostream& out, std::unordered_map<int, int64_t> counts, int n);

std::ostream& writeHeader(std::ostream& out, runSettings& settings, std::vector<std::string>& rawNames, bool label);

// Rows of the pattern rows' ids, then ("type2", or "type1" outside per-batch
// mode) zero-count rows for every other number of the inclusive range.
void writeData(std::ostream& out, Graph* graph, IdFeatureRows& rows, VertexStatRows stats, runSettings& settings,
               std::pair<int64_t, int64_t> range);

// One row per edge index of the inclusive range with the pattern counts of
// its two endpoints (vertex-keyed rows).
void writeType3Data(std::ostream& out, Graph* graph, IdFeatureRows& rows, runSettings& settings,
                    std::pair<int64_t, int64_t> range);
