/*
 * Fills and serves the temporal adjacency. addTempEdge first grows the per-vertex vectors to cover
 * both endpoints. It then records the edge twice: in the source's out-entry for the target and in
 * the target's in-entry for the source, each through insertEdge. The getters bounds-check a vertex
 * and return its map by reference.
 */
#include "CompressedGraph.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Keeps tstamps sorted; an edge whose timestamp equals stored ones goes after them.
void insertEdge(ColElem& ce, int tstamp, int64_t eid)
{
    // Appending in time order is the common case and needs no search; the <= keeps equal
    // timestamps in arrival order.
    if (ce.tstamps.empty() || ce.tstamps.back() <= tstamp) {
        ce.tstamps.push_back(tstamp);
        ce.eids.push_back(eid);
        return;
    }
    // upper_bound lands after every stored equal stamp: inserting 5 into 3,5,5,8 gives position 3.
    const auto   it  = std::upper_bound(ce.tstamps.begin(), ce.tstamps.end(), tstamp);
    const size_t pos = static_cast<size_t>(it - ce.tstamps.begin());
    ce.tstamps.insert(it, tstamp);
    // The id goes to the same position, so eids[i] stays the id of tstamps[i].
    ce.eids.insert(ce.eids.begin() + static_cast<std::ptrdiff_t>(pos), eid);
}

} // namespace

int CompressedGraph::addTempEdge(int64_t eid, int tstamp, int src, int dst)
{
    // A negative index would address memory before the vectors; an index of
    // INT_MAX cannot be covered by an int vertex count.
    if (src < 0 || dst < 0 || src == INT32_MAX || dst == INT32_MAX)
        throw std::out_of_range("Vertex index out of bounds.");
    // For example, vertexNo 4 and an edge 2 -> 9 give n = 10.
    const int n = std::max(vertexNo, std::max(src, dst) + 1);
    if (n > vertexNo) {
        outEdges.resize(static_cast<size_t>(n));
        inEdges.resize(static_cast<size_t>(n));
        outDegree.resize(static_cast<size_t>(n), 0);
        inDegree.resize(static_cast<size_t>(n), 0);
        vertexNo = n;
    }

    // operator[] creates the entry on first use; vertex is rewritten with the same neighbour on
    // later calls.
    ColElem& out = outEdges[static_cast<size_t>(src)][dst];
    out.vertex   = dst;
    insertEdge(out, tstamp, eid);
    // Each parallel edge counts, so a second edge 1 -> 2 raises outDegree[1] to 2.
    outDegree[static_cast<size_t>(src)]++;

    ColElem& in = inEdges[static_cast<size_t>(dst)][src];
    in.vertex   = src;
    insertEdge(in, tstamp, eid);
    inDegree[static_cast<size_t>(dst)]++;

    edgeNo++;
    // Takes the stamp of the latest call, not the largest stamp seen.
    lastTimestamp = tstamp;
    return 0;
}

const ColElemMap& CompressedGraph::getOutEdges(int v) const
{
    if (v < 0 || static_cast<size_t>(v) >= outEdges.size())
        throw std::out_of_range("Vertex index out of bounds.");
    return outEdges[static_cast<size_t>(v)];
}

const ColElemMap& CompressedGraph::getInEdges(int v) const
{
    if (v < 0 || static_cast<size_t>(v) >= inEdges.size())
        throw std::out_of_range("Vertex index out of bounds.");
    return inEdges[static_cast<size_t>(v)];
}
