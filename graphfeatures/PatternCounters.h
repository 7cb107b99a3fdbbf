// Per-batch pattern counters: fan and degree, scatter-gather, and the cycle
// finder (CycleFinder.h). Each counts, for every listed edge, the pattern
// instances around it into the per-thread counts and returns its elapsed
// wall time in seconds (whole milliseconds).
//
// Counts go to the edges of an instance by external edge id (edge mode) or
// to its vertices by internal index (vertex mode, settings.vertexCentric).
// With settings.restrictToBatch only the listed edges (in vertex mode their
// endpoints) receive counts, while every stored edge still counts toward an
// instance's size.
#pragma once

#include <cstdint>
#include <vector>

#include "Graph.h"
#include "PerThreadDataFrame.h"
#include "RunSettings.h"

// Fan-in/out (distinct neighbours) and in/out-degree (edges) of the two
// endpoints of each listed edge within the pattern's window (ts - window, ts];
// an instance has size >= 2.
double computeFanDegBatchAPI(Graph* graph, PerThreadDataFrame& frame, runSettings& settings, std::vector<int64_t> ids);

// Scatter-gather instances s -> {w1, w2, ...} -> t in which a listed edge is a
// first or second hop, all edges within [ts - window, ts]; size = number of
// intermediates, >= 2.
double computeScatterGatherBatchAPI(Graph* graph, PerThreadDataFrame& frame, runSettings& settings,
                                    std::vector<int64_t> ids);

// The stored edge of an external id (std::runtime_error "Edge does not exist.").
const Edge* storedEdge(const Graph* graph, int64_t id);
