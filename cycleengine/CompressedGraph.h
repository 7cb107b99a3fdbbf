// The temporal adjacency that the graph store fills and the cycle engine reads.
//
// A directed temporal multigraph over dense vertex indices: per vertex one
// hash map of out-entries keyed by target and one of in-entries keyed by
// source; an entry holds the parallel edges between the two vertices with
// their timestamps kept in non-decreasing order (ties in insertion order) and
// their ids at the same positions, so that the searches find the edges of a
// time interval by bisection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// All edges between one vertex and one neighbour, in one direction.
struct ColElem {
    int                  vertex = -1; // the neighbour (target of an out-entry, source of an in-entry)
    std::vector<int>     tstamps;     // non-decreasing
    std::vector<int64_t> eids;        // parallel to tstamps
};

// One edge of a batch handed to the batch searches.
struct CompressedEdge {
    int     src    = -1;
    int     dst    = -1;
    int     tstamp = -1;
    int64_t eid    = -1;
};

using ColElemMap = std::unordered_map<int, ColElem>;

class CompressedGraph {
public:
    std::vector<ColElemMap> outEdges;   // per vertex, keyed by target
    std::vector<ColElemMap> inEdges;    // per vertex, keyed by source
    std::vector<int>        outDegree;  // parallel edges counted one by one
    std::vector<int>        inDegree;
    int                     vertexNo      = 0;
    int                     edgeNo        = 0;
    int                     lastTimestamp = 0;
    // Window length and edge limit of the graph store; the engine does not read them.
    int timeWindow = 0;
    int maxNoEdges = 0;

    // Adds the edge src -> dst; vertex indices must be >= 0 (std::out_of_range
    // otherwise). Grows the vertex range to cover both ends. Returns 0.
    int addTempEdge(int64_t eid, int tstamp, int src, int dst);

    // The adjacency maps of v; std::out_of_range "Vertex index out of bounds."
    // for an index outside the graph.
    const ColElemMap& getOutEdges(int v) const;
    const ColElemMap& getInEdges(int v) const;
};

// Iterator policy over the hash-map adjacency of CompressedGraph.
struct DynIteratorImpl {
    // f(neighbour, timestamp, edge id) for every parallel edge of every entry,
    // entry by entry, each entry's edges in ascending timestamp order.
    template <class Map, class F> static void forEachEdge(const Map& adjacency, F& f)
    {
        for (const auto& kv : adjacency) {
            const ColElem& ce = kv.second;
            for (size_t i = 0; i < ce.tstamps.size(); i++)
                f(ce.vertex, ce.tstamps[i], ce.eids[i]);
        }
    }
};

// Edge-by-edge iteration over the adjacency of a graph.
template <class Graph, class IteratorImpl> class IterableAdjacencyList {
public:
    explicit IterableAdjacencyList(const Graph& graph)
        : graph_(graph)
    {
    }

    template <class F> void foreachOutEdge(int v, F&& f) const { IteratorImpl::forEachEdge(graph_.getOutEdges(v), f); }
    template <class F> void foreachInEdge(int v, F&& f) const { IteratorImpl::forEachEdge(graph_.getInEdges(v), f); }

private:
    const Graph& graph_;
};
