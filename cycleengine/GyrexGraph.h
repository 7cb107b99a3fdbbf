// Graph views of the cycle engine and the temporal edge-list file.
//
// The edge-list file: one edge per line, "source target timestamp" as
// integers separated by white space (a missing timestamp reads as 0; further
// fields are ignored). '#' starts a comment wherever it stands; lines that
// start with '%', and lines with nothing before a '#', are skipped. Edge ids
// count the edge lines from 0, in file order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AdjacencySnapshot.h"
#include "CompressedGraph.h"

namespace Gyrex {

// Reads an edge-list file. A line that is not "source target [timestamp]"
// with integer fields, a negative or too large vertex index, or a timestamp
// outside the int32 range is refused with std::runtime_error naming the file
// and line; so is a file that cannot be opened or read.
std::vector<CompressedEdge> readTemporalEdgeFile(const std::string& path);

// Numbers the vertices that occur in the edges 0, 1, 2, ... in ascending
// order of their indices, rewrites the edges with those numbers and returns
// the index each number stands for. A graph of the rewritten edges holds only
// the vertices that occur, where one of the file's indices gives a vertex to
// every index up to the largest; it has the same cycles, and since the order
// is kept, the window rule breaks ties between vertices as before. Negative
// indices are refused with std::out_of_range.
std::vector<int> numberVertices(std::vector<CompressedEdge>& edges);

// A graph in compressed-sparse-row form, loaded from an edge-list file.
class CSRGraph {
public:
    CSRGraph() = default;
    virtual ~CSRGraph() = default;

    CSRGraph(const CSRGraph&) = delete;
    CSRGraph& operator=(const CSRGraph&) = delete;

    int64_t vertexNo = 0; // largest index read plus 1
    int64_t pairNo   = 0; // distinct (source, target) pairs, self loops excluded
    int64_t edgeNo   = 0; // edges read, self loops excluded

    std::vector<int64_t> outOffsets; // vertexNo + 1 entries
    std::vector<ColElem> outElems;   // per vertex, targets ascending
    std::vector<int64_t> inOffsets;
    std::vector<ColElem> inElems;    // per vertex, sources ascending

    std::vector<CompressedEdge> edgeList; // every edge line, in file order, self loops included

    // Fills the arrays from the file and prints "VertexNo = ...; edgeNo = ...".
    // The offsets take 16 bytes for every index up to the largest; when they
    // do not fit, std::runtime_error names the index and its line.
    virtual void readTemporalGraph(std::string path);
    virtual int  getVertexNo();
    // Distinct targets (sources) of v.
    virtual int numNeighbors(int v);
    virtual int numInEdges(int v);
};

// The engine's read-only view of a CompressedGraph (never owned).
class ExternalGraph : public CSRGraph {
public:
    explicit ExternalGraph(CompressedGraph* g)
        : graph(g)
    {
    }
    ~ExternalGraph() override { graph = nullptr; }

    CompressedGraph* graph;

    // Adds the file's edges to the wrapped graph, keeping them in edgeList.
    // Every index up to the largest becomes a vertex (some 120 bytes each);
    // when they do not fit, std::runtime_error names the index and its line.
    void readTemporalGraph(std::string path) override;
    int  getVertexNo() override;
    // Out- and in-degree of v, parallel edges counted.
    int numNeighbors(int v) override;
    int numInEdges(int v) override;

    // Adjacency used by the searches (no bounds check: v comes from the graph).
    const ColElemMap& out(int v) const { return graph->outEdges[static_cast<size_t>(v)]; }
    const ColElemMap& in(int v) const { return graph->inEdges[static_cast<size_t>(v)]; }
    const ColElemMap& adj(int v, bool invert) const { return invert ? in(v) : out(v); }

    // The run's flat copy of the adjacency, if it took one (see SnapshotScope).
    const AdjacencySnapshot* snapshot = nullptr;

    void prefetchEdges(int v, bool inDir) const
    {
        if (snapshot != nullptr)
            snapshot->prefetchEdges(v, inDir);
    }

    // f(entry) for the entries of v's in-edges (inDir) or out-edges that the
    // searches test against the interval [lo, hi]: with a snapshot only those
    // holding an edge inside it, else every entry. Callers still test the
    // timestamps of each entry; the snapshot only skips entries that would
    // fail.
    template <class F> void forEachEntry(int v, bool inDir, int64_t lo, int64_t hi, F&& f) const
    {
        if (snapshot != nullptr) {
            snapshot->forEachEntry(v, inDir, lo, hi, f);
            return;
        }
        for (const auto& kv : inDir ? in(v) : out(v))
            f(EntryRef { &kv.second, nullptr, kv.second.vertex });
    }
};

// A batch of few root edges searches a small part of the graph: copying all
// of it (every vertex and edge) would cost more than the searches save.
inline bool snapshotPaysOff(const ExternalGraph* g, size_t rootEdges)
{
    return g != nullptr && g->graph != nullptr
        && static_cast<int64_t>(rootEdges) * 8
               >= static_cast<int64_t>(g->graph->edgeNo) + static_cast<int64_t>(g->graph->vertexNo);
}

extern bool useAdjacencySnapshot; // run setting (GyrexCommon.h)

// False when the root edge s -> u (u -> s in an inverted search) with the
// window [lo, hi] can lie on no cycle: no edge of the window leads back into
// s, or none leaves u. Only a snapshot answers this cheaply; without one the
// search finds out itself.
inline bool rootMayClose(const ExternalGraph* g, int s, int u, int64_t lo, int64_t hi, bool invert)
{
    const AdjacencySnapshot* sn = g->snapshot;
    if (sn == nullptr || !sn->holds(s) || !sn->holds(u))
        return true;
    const SnapEdge *b, *e;
    sn->range(s, !invert, lo, hi, b, e);
    if (b == e)
        return false;
    sn->range(u, invert, lo, hi, b, e);
    return b != e;
}

// Takes a snapshot of the graph's adjacency for one run and drops it again
// when the run ends, however it ends.
class SnapshotScope {
public:
    SnapshotScope(ExternalGraph* g, int numThreads, bool wanted)
        : g_(g)
    {
        if (wanted && useAdjacencySnapshot && g != nullptr && g->graph != nullptr && g->snapshot == nullptr) {
            snap_.reset(new AdjacencySnapshot(*g->graph, numThreads));
            g->snapshot = snap_.get();
        }
    }
    ~SnapshotScope()
    {
        if (snap_)
            g_->snapshot = nullptr;
    }
    SnapshotScope(const SnapshotScope&) = delete;
    SnapshotScope& operator=(const SnapshotScope&) = delete;

private:
    ExternalGraph*                     g_;
    std::unique_ptr<AdjacencySnapshot> snap_;
};

} // namespace Gyrex
