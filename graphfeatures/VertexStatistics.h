// Vertex statistics: for each requested vertex, over its out-edges and then
// its in-edges, the selected vertex-level statistics (fan: distinct
// neighbours, deg: edges, ratio: deg / fan) and, per configured column, the
// selected column statistics (avg, sum, min, max, median, population var,
// skew and kurtosis; kurtosis is not the excess).
//
// Row of one vertex, A selected vertex-level and B selected column
// statistics, C columns, H = A + C * B: the out half at [0, H), the in half at
// [H, 2H); within a half the vertex-level statistics at their positions, then
// column c's statistics at A + c * B + position.
#pragma once

#include <utility>
#include <vector>

#include "Graph.h"
#include "RunSettings.h"

using VertexStatRows = std::vector<std::pair<int, std::vector<double>>>;

// Length of one vertex's row.
size_t vertexStatRowLength(const runSettings& s);

// From the running moments of the store (a DynamicGraph); min, max and median
// from the edges the store holds. An empty vertex list asks for every vertex.
void computeIncrementalStatisticsFeatures(Graph* graph, VertexStatRows& out, runSettings& settings,
                                          std::vector<int> vertices);

// Recomputed from the adjacency, over the edges whose timestamp lies in the
// inclusive interval (all edges when interval.first is -1). Columns 1 and 2
// read internal vertex indices here.
void computeVertexStatisticsFeatures(Graph* graph, VertexStatRows& out, runSettings& settings,
                                     std::vector<int> vertices, std::pair<int, int> interval);
