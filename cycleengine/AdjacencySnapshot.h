// A flat, read-only copy of the temporal adjacency taken at the start of a run.
//
// The graph store keeps one hash map per vertex and direction, which a search
// can only walk whole: every neighbour, in whatever order the map holds them,
// though most entries of a vertex lie outside the window of the root edge.
// The snapshot lists each vertex's edges (one record per parallel edge) in
// timestamp order in one array, so that the edges inside a time interval are
// one binary search away and lie next to each other in memory. A record
// points back at its adjacency entry, whose timestamps and edge ids the
// searches use as before; the graph must not change while a snapshot of it
// is in use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "CompressedGraph.h"

namespace Gyrex {

// One edge. The neighbouring timestamps of its entry are copied in, so that
// the common tests need not reach into the entry.
struct SnapEdge {
    const ColElem* elem;   // the entry this edge belongs to
    int            ts;     // its timestamp
    int            nbr;    // elem->vertex
    int            pos;    // its position in elem->tstamps
    int            size;   // elem->tstamps.size()
    int            prevTs; // the entry's timestamp at pos - 1 (when pos > 0)
    int            nextTs; // the entry's timestamp at pos + 1 (when pos + 1 < size)
};

// An adjacency entry as a walk meets it: with a snapshot, also the record of
// its earliest edge inside the interval walked.
struct EntryRef {
    const ColElem*  elem;
    const SnapEdge* rec; // null without a snapshot
    int             nbr; // elem->vertex
};

class AdjacencySnapshot {
public:
    // Copies the adjacency of g using up to numThreads threads.
    AdjacencySnapshot(const CompressedGraph& g, int numThreads);

    bool holds(int v) const { return v >= 0 && static_cast<size_t>(v) + 1 < spans_.size(); }

    // The records of v's out-edges (inDir false) or in-edges with
    // lo <= timestamp <= hi, as [first, last).
    void range(int v, bool inDir, int64_t lo, int64_t hi, const SnapEdge*& first, const SnapEdge*& last) const
    {
        const Span*     sp  = spans_.data() + v;
        const SnapEdge* b   = inDir ? inEdges_.get() + sp[0].in : outEdges_.get() + sp[0].out;
        const SnapEdge* end = inDir ? inEdges_.get() + sp[1].in : outEdges_.get() + sp[1].out;
        if (b == end || b->ts > hi || (end - 1)->ts < lo) {
            first = last = b;
            return;
        }
        first = b->ts >= lo ? b : std::partition_point(b, end, [lo](const SnapEdge& r) { return r.ts < lo; });
        last  = (end - 1)->ts <= hi ? end
                                    : std::partition_point(first, end, [hi](const SnapEdge& r) { return r.ts <= hi; });
    }

    // True when r is the earliest edge of its entry at or after lo: a walk
    // over [lo, hi] meets each entry there first.
    static bool firstOfEntry(const SnapEdge& r, int64_t lo)
    {
        return r.pos == 0 || r.prevTs < lo;
    }

    // f(entry) once for every entry of v with an edge inside [lo, hi], in
    // the order of their earliest such edges.
    template <class F> void forEachEntry(int v, bool inDir, int64_t lo, int64_t hi, F&& f) const
    {
        const SnapEdge *it, *end;
        range(v, inDir, lo, hi, it, end);
        prefetchSpans(it, end);
        for (; it != end; ++it) {
            if (firstOfEntry(*it, lo))
                f(EntryRef { it->elem, it, it->nbr });
        }
    }

    // Searches start at vertices all over the graph: a root loop asks for
    // the memory of roots a few steps ahead, first the vertex's spans, then
    // (once those have arrived) the start of its records.
    void prefetchSpan(int v) const
    {
        if (static_cast<size_t>(v) < spans_.size())
            __builtin_prefetch(spans_.data() + v);
    }
    // The spans of the neighbours of records [first, last): a walk is about
    // to enter some of them.
    void prefetchSpans(const SnapEdge* first, const SnapEdge* last) const
    {
        if (last - first < 2)
            return;
        for (; first != last; ++first)
            __builtin_prefetch(spans_.data() + first->nbr);
    }
    void prefetchEdges(int v, bool inDir) const
    {
        if (static_cast<size_t>(v) + 1 >= spans_.size())
            return;
        const Span& sp = spans_[static_cast<size_t>(v)];
        __builtin_prefetch(inDir ? inEdges_.get() + sp.in : outEdges_.get() + sp.out);
    }

private:
    // Where each vertex's out- and in-records begin (vertexNo + 1 entries,
    // both directions side by side: a search at a vertex reads both).
    struct Span {
        int64_t out, in;
    };
    std::vector<Span>     spans_;
    std::unique_ptr<SnapEdge[]> outEdges_, inEdges_; // filled without being zeroed first
};

} // namespace Gyrex
