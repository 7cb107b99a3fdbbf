// The graph store: timestamped directed edges with raw feature values, dense
// internal vertex and edge indices, the temporal adjacency (CompressedGraph)
// that the pattern counters and the cycle engine walk, and, in its dynamic
// form, a time window and an edge-count window with incremental per-vertex
// statistics.
//
// Edge rows, in arrays and files alike: edge id, source vertex id, target
// vertex id, timestamp, then raw feature values. Ids become int64 and the
// timestamp int32 by truncation toward zero; a value that is not finite or
// does not fit is refused. Column numbers address one value of a stored edge:
// 0 edge id, 1 source id, 2 target id, 3 timestamp, k >= 4 raw feature k - 4.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CompressedGraph.h"
#include "IncrementalVertexStatistics.h"

struct Node {
    int32_t index = -1; // position in vertexList
    int64_t id    = -1; // external id
};

struct Edge {
    int64_t             index     = -1; // running number, consecutive in list order
    int64_t             id        = -1; // external id
    int32_t             timestamp = -1;
    int32_t             label     = 0;
    Node*               source    = nullptr;
    Node*               target    = nullptr;
    std::vector<double> rawFeatures;
    bool                statsCounted = false; // its values are in the incremental statistics
    bool                inOrder      = true;  // no held edge before it has a later timestamp
    // Distance to the first later edge whose timestamp is not below this
    // one's; 0 while there is none.
    uint32_t nextNotEarlier = 0;
};

// Checks a block of float64 edge rows before any of them is stored: at least
// four columns, ids finite within int64, timestamps finite within int32.
// std::invalid_argument naming the row and column otherwise.
void validateEdgeRows(const double* rows, uint64_t numRows, uint64_t numCols);
// The column check of validateEdgeRows alone.
void requireEdgeColumns(uint64_t numRows, uint64_t numCols);

// The edge of a validated row.
struct EdgeRow {
    int64_t id;
    int64_t source;
    int64_t target;
    int32_t timestamp;
};
EdgeRow edgeRowAt(const double* row);

// The rows to store of validated rows: the first row of every edge id, in
// row order, or an empty vector when that is every row. A later row of an id
// is the same edge only when it repeats the first as read (endpoints,
// timestamp, raw features); otherwise std::invalid_argument names the id and
// both rows (the lines, when lineNumbers gives each row's line).
std::vector<uint64_t> firstRowsOfIds(const double* rows, uint64_t numRows, uint64_t numCols,
                                     const std::vector<long>* lineNumbers = nullptr);

class BaseGraph {
public:
    BaseGraph() = default;
    ~BaseGraph();
    BaseGraph(const BaseGraph&) = delete;
    BaseGraph& operator=(const BaseGraph&) = delete;

    std::unordered_map<int64_t, int64_t> edgeIdMap;   // external edge id -> edge index
    std::unordered_map<int64_t, int32_t> vertexIdMap; // external vertex id -> vertex index
    std::deque<Edge*>                    edgeList;    // oldest first; owns the records
    std::deque<Node>                     vertexList;  // never shrinks; addresses stay valid
    std::vector<std::string>             columnNames; // raw-feature names from a file header
    // The newest timestamp held, from which the windows are measured (the
    // last one held once the list has emptied; the next edge resets it).
    int32_t latestTimestamp        = 0;
    int32_t latestRemovedTimestamp = 0;
    int64_t edgeCounter            = 0; // index of the next edge
    // Held edges that some held edge before them is later than: a function
    // of the held list alone, so that a graph exported and imported again
    // counts the same.
    int64_t outOfOrderCount = 0;

    // Inserts one edge, registering unseen vertex ids (source first). An id
    // already held returns the held edge with inserted = false and changes
    // nothing. std::invalid_argument when the raw-feature count differs from
    // the held edges'.
    std::pair<Edge*, bool> insertEdge(int64_t id, int32_t timestamp, int64_t sourceId, int64_t targetId,
                                      const std::vector<double>& rawFeatures);
    // Removes the front edge. A DynamicGraph uncounts it from its statistics
    // first (removeOldEdges): a window of one or two values reads them from
    // its edges.
    void  popEdge();
    Edge* getEdge(int64_t index) const;
    Node* getVertex(int64_t index);
    const Node* getVertex(int64_t index) const;
    Edge* getNextEdge(const Edge* e) const;
    int64_t getNoOutOfOrderEdges() const;
    bool    isEdgeListSorted() const;
    void    reSortEdges();

    // True when streaming the held edges, in list order, into an empty graph
    // numbers the vertices as this graph does (and meets every one of them).
    bool numberingFollowsEdges() const;

    int64_t numEdges() const { return static_cast<int64_t>(edgeList.size()); }
    int64_t numVertices() const { return static_cast<int64_t>(vertexList.size()); }
    // Raw-feature count of the held edges (the front edge's), 0 when empty.
    size_t rawFeatureCount() const { return edgeList.empty() ? 0 : edgeList.front()->rawFeatures.size(); }

    // Bulk loading into an empty graph: ids must be unique; the edges end
    // sorted by (timestamp, id) and numbered from 0.
    int loadEdgeList(const double* rows, uint64_t numRows, uint64_t numCols);
    int readEdgeList(const std::string& path);
    int readCSVEdgeList(const std::string& path);
    // Labels of held edges: a first header line, then "edge id, label" per line
    // (','-separated for a .csv path, white space otherwise).
    int readLabels(const std::string& path);

protected:
    int32_t vertexIndexOf(int64_t externalId); // registers an unseen id
    // The held edges later than every edge after them, newest first: their
    // timestamps decrease strictly.
    std::deque<Edge*> newest_;
    void                noteNewest(Edge* e);  // e was appended
    void                recountOrder();       // after the list was reordered and renumbered
    void    finishBulkLoad(int32_t latest);
    void    bulkAdd(const EdgeRow& r, std::vector<double>&& raw, const std::string& where);
};

class Graph : public BaseGraph {
public:
    Graph() = default;
    virtual ~Graph() = default;

    CompressedGraph compressedGraph;

    // Bulk loads plus the adjacency; the adjacency of a bulk-loaded graph
    // identifies edges by their internal index.
    int  loadGraph(const double* rows, uint64_t numRows, uint64_t numCols);
    int  readGraph(const std::string& path);
    // One row per held edge, oldest first; rows and columns must be exactly
    // the held edge count and 4 + the raw-feature count (0 x 0 when empty).
    int  exportGraph(double* out, uint64_t numRows, uint64_t numCols) const;
    // The whitespace edge-list format, values written so that they read back
    // exactly. std::runtime_error naming the path when it cannot be written.
    // withNumbering: when streaming the edges back would number the vertices
    // otherwise, "# vertices:" comment lines list their ids in number order
    // (readDynamicGraph reads them, the other readers skip comments).
    void saveGraph(const std::string& path, bool withNumbering = false) const;

protected:
    void buildAdjacencyFromIndices();
};

class DynamicGraph : public Graph {
public:
    DynamicGraph() = default;
    ~DynamicGraph() override = default;

    int                         timeWindow         = -1; // expire edges older than latest - timeWindow
    int                         maxNoEdges         = -1; // keep at most the last maxNoEdges; negative: no limit
    bool                        vertexStatsEnabled = false;
    IncrementalVertexStatistics incStats;
    int64_t                     statsCursor       = 0; // edges below this index are out of the statistics
    int                         vertexStatsWindow = 0;

    // Refuses, before anything is stored, rows that the store cannot take:
    // a raw-feature count other than the held edges', a configured statistics
    // column the rows lack and, when refuseHeldIds, an id the store holds.
    void checkRows(const double* rows, uint64_t numRows, uint64_t numCols, bool refuseHeldIds) const;

    // Inserts one edge into the store, the adjacency and the statistics. A
    // held id is a no-op (the held edge stays as it is). Returns 0.
    int addTempEdge(int64_t id, int32_t timestamp, int64_t sourceId, int64_t targetId,
                    const std::vector<double>& rawFeatures);

    // Applies both windows, re-sorts a mostly out-of-order list and ages the statistics.
    void removeOldEdges();

    // Registers the vertex ids, in order, in a graph that has none yet, so
    // that edges streamed after them find these numbers.
    void presetVertices(const std::vector<int64_t>& ids);

    // Streams validated rows through addTempEdge, in array order; a repeated
    // id must repeat its first row (firstRowsOfIds).
    int loadDynamicGraph(const double* rows, uint64_t numRows, uint64_t numCols,
                         const std::vector<long>* lineNumbers = nullptr);
    // Streams the data lines of a whitespace edge-list file; the whole file is
    // checked before any edge is stored. Into a graph without vertices, the
    // ids of its "# vertices:" lines are numbered first, in their order.
    int readDynamicGraph(const std::string& path);

private:
    // Takes e out of the adjacency; a vertex whose adjacency empties in a
    // direction releases its map.
    void removeFromAdjacency(const Edge* e);
    void uncount(Edge* e); // takes e out of the statistics when counted
};

// Reads the data lines of a whitespace edge-list file into rows of 4 + r
// values (r the raw-feature count of the first data line; every data line
// must have it), and, when asked, the line number of each and the vertex ids
// of the "# vertices:" lines with their lines. Used by the streaming reader
// and the fuzzer.
std::vector<double> readEdgeRowsFile(const std::string& path, uint64_t& numCols,
                                     std::vector<long>* lineNumbers = nullptr,
                                     std::vector<std::pair<int64_t, long>>* vertices = nullptr);

// Reads an initial graph file of the dynamic driver: comment lines ('#', '%')
// skipped; a ".csv" path is split at ',' (every field a number), any other
// path read as white-space numbers up to the first non-number. Every row must
// be as long as the first.
std::vector<double> readInitialGraphFile(const std::string& path, uint64_t& numCols);
