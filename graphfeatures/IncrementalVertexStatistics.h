// Running moments per vertex, direction and configured edge column, over the
// edges inside the statistics window.
//
// A vertex keeps the values of its window in a queue of two stacks of
// mergeable summaries: a value enters and leaves in amortised constant time,
// whatever the vertex's degree or the graph's window, and no value that
// leaves is ever subtracted, so the moments are those of the values that
// stay, as accurate as computing them afresh from the window's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct Edge;

// Count, sum, mean and central moment sums of a set of values. The sum and
// the mean are kept as unevaluated pairs (sum + sumLo, mean + meanLo): the sum
// is compensated, and a merge reads the difference of two means far below
// their rounding, which is what keeps the moments of values whose mean is
// large against their spread.
struct Moments {
    double n      = 0;
    double sum    = 0;
    double sumLo  = 0;
    double mean   = 0;
    double meanLo = 0;
    double m2     = 0; // sums of the 2nd, 3rd and 4th powers of the deviations from the mean
    double m3     = 0;
    double m4     = 0;

    static Moments of(double x) { return Moments { 1, x, 0, x, 0, 0, 0, 0 }; }
};

// The summary of the union of two sets of values: with d = mean b - mean a
// and n = na + nb (Chan, Golub and LeVeque; Pebay), mean = mean a + d nb / n,
//   m2 = m2a + m2b + d^2 na nb / n
//   m3 = m3a + m3b + d^3 na nb (na - nb) / n^2 + 3 d (na m2b - nb m2a) / n
//   m4 = m4a + m4b + d^4 na nb (na^2 - na nb + nb^2) / n^3
//        + 6 d^2 (na^2 m2b + nb^2 m2a) / n^2 + 4 d (na m3b - nb m3a) / n
Moments merge(const Moments& a, const Moments& b);

// The values of one vertex's counted edges in one direction, oldest first, C
// columns per edge, as a queue of two stacks: new values go onto the back
// stack, whose summary (one per column) is kept; the front stack's entry j is
// the summary of its newest j values, its oldest value on top. The oldest
// value leaves from the top; when the front stack is empty the back stack is
// turned over onto it, each value merged once.
//
// Of the front stack's entries only every stride-th is kept, and those of the
// stride the top is in: when the top comes down to a kept entry, the stride
// below it is merged again from its values, in the order of the turn, so its
// entries are the same to the last bit. A stride is about the square root of
// the values turned over (at least kMinStride, below which every entry is
// kept), so a window of n values holds its values and about 2 sqrt(n)
// summaries per column, and merges each value about once more.
//
// A window of one or two values keeps them in place of the stacks, noting
// how many of them are on the front stack: their summaries are those the
// stacks give, and accounts that hold a value or two touch no buffer. Of
// more than two columns it keeps their edges and reads the values from them
// (the graph holds an edge while it is counted), so that two values fit
// whatever the column count. An emptied window gives its stacks back. The
// stacks' positions take the place of the values in place, so that a window
// reaches its stacks without a record of their own.
class MomentWindow {
public:
    // Counts e, whose values of the columns are x.
    void push(const Edge* e, const double* x, const std::vector<int>& columns);
    // Uncounts the oldest edge; no-op when empty.
    void pop(const std::vector<int>& columns);
    bool   empty() const { return size() == 0; }
    size_t size() const { return ring_ ? small_.at.end - small_.at.head : smallCount_; }
    // The summary of column position p (of the columns the edges were
    // counted with).
    Moments summary(const std::vector<int>& columns, size_t p) const;
    // Bytes the window holds outside itself.
    size_t heapBytes(size_t C) const;

private:
    static constexpr size_t kMinStride = 32;
    // Running positions in the ring (they wrap): [head, split) the front
    // stack, its top (the oldest value) first; [split, end) the back stack,
    // oldest first.
    struct Positions {
        uint32_t head, split, end, stride;
    };
    // In place of the stacks, oldest first: the values themselves when two
    // of them fit (smallWidth_ columns each), else their edges; on the
    // stacks, the positions.
    union Small {
        double      values[4];
        const Edge* edges[2];
        Positions   at;
    } small_ = { { 0, 0, 0, 0 } };
    // The stacks: a ring of 2^ringBits_ entries of C values, and sumsRoom_
    // summaries: C of the back stack; then the front stack's entries stride,
    // 2 stride, ..., marks_ stride; then its entries from marks_ stride + 1
    // up to at least the top. C per entry.
    std::unique_ptr<double[]>  ring_; // null while in place
    std::unique_ptr<Moments[]> sums_;
    uint32_t                   marks_    = 0; // kept entries below the top's stride
    uint32_t                   sumsRoom_ = 0;
    uint8_t                    ringBits_ = 0;
    uint8_t                    smallCount_ = 0;
    uint8_t                    smallFront_ = 0; // of them on the front stack
    uint8_t                    smallWidth_ = 0; // columns of the values in place; 0: edges in place

    double   smallValue(size_t i, const std::vector<int>& columns, size_t p) const; // of the i-th in place
    void     spill(const std::vector<int>& columns); // the values in place go onto the stacks
    double*  at(uint32_t pos, size_t C) const { return ring_.get() + (pos & ((uint32_t(1) << ringBits_) - 1)) * C; }
    Moments* entry(size_t j, size_t C) const { return sums_.get() + (1 + marks_ + (j - marks_ * small_.at.stride - 1)) * C; }
    size_t   front() const { return small_.at.split - small_.at.head; }
    void     resizeRing(size_t entries, size_t C); // a power of two, at least size()
    void     counted(size_t C);                     // the entry at end, written, goes onto the back stack
    void     turn(size_t C);
    void     refold(size_t C);
};

// The value of an edge column: 0 edge id, 1 source id, 2 target id (external
// ids), 3 timestamp, k >= 4 raw feature k - 4 (std::out_of_range "Raw feature
// column k does not exist." when the edge has none).
double edgeColumnValue(const Edge* e, int column);

class IncrementalVertexStatistics {
public:
    std::vector<int>             columns;
    std::unordered_map<int, int> columnPosition;

    // Installs a column list; when it differs from the current one every
    // vertex's values are forgotten.
    void setColumns(const std::vector<int>& cols);

    // Counts the values of e for its source (out) and target (in); the
    // edge's columns are checked before anything changes. The edge must stay
    // in the graph while it is counted.
    void addEdge(const Edge* e);
    // Uncounts e, which must be the oldest counted edge of its source's
    // out-edges and of its target's in-edges (values leave in the order they
    // came). A vertex whose windows empty releases what it held.
    void removeEdge(const Edge* e);
    // Forgets every value (before the counted edges are added again in a
    // new order).
    void clear()
    {
        slotOf_.clear();
        slots_.clear();
        freeSlots_.clear();
    }

    // Vertices that have (or had) a record: the largest index counted + 1.
    int32_t numVertices() const { return static_cast<int32_t>(slotOf_.size()); }
    // Whether vertex v holds values (in either direction).
    bool holdsValues(int32_t v) const
    {
        return v >= 0 && static_cast<size_t>(v) < slotOf_.size() && slotOf_[static_cast<size_t>(v)] != 0;
    }
    // The summary of the values of column position p counted for vertex v
    // (v below numVertices()), out- or in-edges; no values when none.
    Moments summary(int32_t v, bool out, size_t p) const;

private:
    struct VertexWindows {
        int32_t      vertex = -1; // the vertex using it, -1 while spare
        uint32_t     held   = 0;  // values in both windows
        MomentWindow out, in;
    };
    // The windows of vertices holding values live in slots that are reused
    // as vertices empty and fill again; an emptied window has given its
    // buffers back. The slots are packed once the spare ones are thousands
    // and twice those in use, so a vertex whose windows emptied holds only
    // its slot number.
    static constexpr size_t    kPackAbove = 4096;
    std::vector<uint32_t>      slotOf_; // per vertex: 1 + its slot, 0 while both windows are empty
    std::vector<VertexWindows> slots_;
    std::vector<uint32_t>      freeSlots_;
    std::vector<double>        scratch_; // one edge's values

    VertexWindows& windowsOf(size_t v); // the vertex's slot, taken when it has none
    void           release(size_t v);   // v's windows emptied: its slot becomes spare
    void           pack();              // drops the spare slots
};
