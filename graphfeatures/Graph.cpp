/*
 * Stores a temporal edge list whose external edge and vertex ids map to dense internal numbers,
 * and loads it from arrays, white-space files or CSV files. BaseGraph owns each Edge and deletes
 * it on pop or destruction; held edges carry consecutive indices, so getEdge finds one by its
 * offset from the front. Bulk loaders add rows with bulkAdd, then finishBulkLoad sorts them by
 * timestamp and id and renumbers them, after which Graph builds its compressed adjacency.
 * DynamicGraph inserts edges one by one, tracks edges that arrive after a later timestamp, and
 * drops front edges that leave the time or count window, keeping adjacency and vertex statistics
 * in step.
 */
#include "Graph.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

// Accepts [-2^63, 2^63): 2^63 is not an int64 value, while -2^63 is exactly INT64_MIN. NaN and
// infinities fail.
bool fitsInt64(double x) { return std::isfinite(x) && x >= -0x1p63 && x < 0x1p63; }
bool fitsInt32(double x) { return std::isfinite(x) && x > -2147483649.0 && x < 2147483648.0; }

// Empty when the row is a valid edge, else what is wrong with it.
std::string rowProblem(const double* row)
{
    static const char* names[3] = { "the edge id (column 0)", "the source vertex id (column 1)",
                                    "the target vertex id (column 2)" };
    // The first failing column is the one reported. Fractions pass here and are truncated by
    // edgeRowAt, so an id of 3.7 becomes 3.
    for (int c = 0; c < 3; c++)
        if (!fitsInt64(row[c]))
            return std::string(names[c]) + " must be a finite value within the 64-bit integer range";
    if (!fitsInt32(row[3]))
        return "the timestamp (column 3) must be a finite value within the 32-bit integer range";
    return std::string();
}

// Orders by timestamp and breaks ties by external id, so edges sharing a timestamp get the same
// order in every sort.
bool compareEdges(const Edge* a, const Edge* b)
{
    if (a->timestamp != b->timestamp)
        return a->timestamp < b->timestamp;
    return a->id < b->id;
}

// The text after the last dot, or the whole path when there is none; "data/edges.csv" gives "csv",
// and a dot in a directory name gives a string containing a slash.
std::string extensionOf(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// An empty line is not a comment; the edge loaders then refuse it as a badly formed line.
bool isComment(const std::string& l) { return !l.empty() && (l[0] == '#' || l[0] == '%'); }

std::string where(const std::string& path, long line) { return path + ":" + std::to_string(line) + ": "; }

// A whole white-space token as a number.
bool tokenNumber(const std::string& tok, double& v)
{
    const char* p   = tok.c_str();
    char*       end = nullptr;
    errno           = 0;
    v               = std::strtod(p, &end);
    return end != p && *end == '\0';
}

// String-to-double as std::stod: leading white space skipped, trailing
// characters ignored; no digits or a value out of the double range fails.
bool fieldNumber(const std::string& field, double& v)
{
    const char* p   = field.c_str();
    char*       end = nullptr;
    errno           = 0;
    v               = std::strtod(p, &end);
    // An underflow sets ERANGE with a finite result and is accepted, so "1e-400" reads as a value
    // at or near zero.
    return end != p && !(errno == ERANGE && std::isinf(v));
}

// Keeps empty fields: "a,,b" gives three fields with an empty middle one, and an empty line gives
// one empty field.
std::vector<std::string> splitAll(const std::string& line, char sep)
{
    std::vector<std::string> out;
    size_t                   start = 0;
    for (;;) {
        const size_t pos = line.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, pos - start));
        start = pos + 1;
    }
}

// Data line of the white-space format: four numbers, then raw features up
// to the first token that is not a number.
bool parseWhitespaceLine(const std::string& line, double head[4], std::vector<double>& raw)
{
    // With "7 1 2 100 0.5 x 3" the head is 7, 1, 2, 100 and raw is {0.5}; "x" ends the raw
    // features and the rest is ignored. Fewer than four leading numbers fail.
    std::istringstream ss(line);
    std::string        tok;
    for (int c = 0; c < 4; c++)
        if (!(ss >> tok) || !tokenNumber(tok, head[c]))
            return false;
    raw.clear();
    double v;
    while (ss >> tok && tokenNumber(tok, v))
        raw.push_back(v);
    return true;
}

// The stream is returned by move; the message names what was being opened.
std::ifstream openForReading(const std::string& path, const char* what)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error(std::string("Could not open the ") + what + " " + path + ".");
    return in;
}

// Drops the carriage return a CRLF file leaves at each line's end, before the comment and field
// checks see it.
void stripCR(std::string& l)
{
    if (!l.empty() && l.back() == '\r')
        l.pop_back();
}

} // namespace

// An empty batch passes with any column count.
void requireEdgeColumns(uint64_t numRows, uint64_t numCols)
{
    if (numRows > 0 && numCols < 4)
        throw std::invalid_argument("Edge rows need at least 4 columns (edge id, source, target, timestamp); got "
                                    + std::to_string(numCols) + ".");
}

// rows is row-major, row r starting at rows + r * numCols. Loaders validate every row before
// adding the first, so a bad row leaves the graph unchanged.
void validateEdgeRows(const double* rows, uint64_t numRows, uint64_t numCols)
{
    if (numRows == 0)
        return;
    requireEdgeColumns(numRows, numCols);
    for (uint64_t r = 0; r < numRows; r++) {
        const std::string p = rowProblem(rows + r * numCols);
        if (!p.empty())
            throw std::invalid_argument("Edge row " + std::to_string(r) + ": " + p + ".");
    }
}

// Casts truncate toward zero (3.7 becomes 3, -2.5 becomes -2); callers pass only rows rowProblem
// accepted, since casting an out-of-range double is undefined.
EdgeRow edgeRowAt(const double* row)
{
    return EdgeRow { static_cast<int64_t>(row[0]), static_cast<int64_t>(row[1]), static_cast<int64_t>(row[2]),
                     static_cast<int32_t>(row[3]) };
}

namespace {

// NaN equals NaN here so that two copies of one row holding NaN count as one edge.
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// %.17g gives enough digits that two different doubles print differently in the message.
std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// What differs between two rows of one id, empty when they are one edge.
std::string rowDifference(const double* a, const double* b, uint64_t numCols)
{
    // Compares after truncation, so sources 5.2 and 5.7 are the same vertex; endpoints come first,
    // then timestamps, then raw columns from 4 on, and the first difference is named.
    const EdgeRow x = edgeRowAt(a), y = edgeRowAt(b);
    if (x.source != y.source || x.target != y.target)
        return "endpoints (" + std::to_string(x.source) + " -> " + std::to_string(x.target) + " and "
               + std::to_string(y.source) + " -> " + std::to_string(y.target) + ")";
    if (x.timestamp != y.timestamp)
        return "timestamps (" + std::to_string(x.timestamp) + " and " + std::to_string(y.timestamp) + ")";
    for (uint64_t c = 4; c < numCols; c++)
        if (!sameValue(a[c], b[c]))
            return "raw features (column " + std::to_string(c) + ": " + number(a[c]) + " and " + number(b[c]) + ")";
    return std::string();
}

} // namespace

// Returns an empty vector when no id repeats, meaning every row is a first row, and otherwise the
// index of each id's first row in ascending order. Identical repeats are dropped and a differing
// repeat throws: ids 7, 8, 7, 9 with the second 7 identical give {0, 1, 3}.
std::vector<uint64_t> firstRowsOfIds(const double* rows, uint64_t numRows, uint64_t numCols,
                                     const std::vector<long>* lineNumbers)
{
    std::vector<uint64_t> first;
    if (numRows <= 1)
        return first;
    // Open addressing over the ids, at most half full: a batch is checked
    // at a fraction of what storing it costs.
    size_t cap = 16;
    // cap becomes the smallest power of two at least 16 and at least 2 * numRows, and shift keeps
    // log2(cap) top bits of the 64-bit product: 10 rows give cap 32, shift 59 and slots 0..31.
    while (cap < 2 * numRows)
        cap *= 2;
    unsigned shift = 64;
    for (size_t c = cap; c > 1; c /= 2)
        shift--;
    std::vector<uint64_t> slot(cap, 0); // row + 1 of the first row of an id, 0 when empty
    for (uint64_t r = 0; r < numRows; r++) {
        const double* row = rows + r * numCols;
        const int64_t id  = static_cast<int64_t>(row[0]);
        size_t        i   = static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> shift);
        // Linear probing: a slot belongs to another id when its stored row's id differs, and the
        // mask wraps past the last slot. The table is at most half full, so an empty slot is
        // always reached.
        while (slot[i] != 0 && static_cast<int64_t>(rows[(slot[i] - 1) * numCols]) != id)
            i = (i + 1) & (cap - 1);
        if (slot[i] == 0) {
            slot[i] = r + 1;
            // Before the first repeat nothing is recorded, since every row so far is a first row;
            // after it each new id's row is appended.
            if (!first.empty())
                first.push_back(r);
            continue;
        }
        const uint64_t    f = slot[i] - 1;
        const std::string d = rowDifference(rows + f * numCols, row, numCols);
        if (d.empty()) {
            if (first.empty()) { // the first repeat: every row before it is a first row
                first.reserve(numRows - 1);
                for (uint64_t k = 0; k < r; k++)
                    first.push_back(k);
            }
            continue;
        }
        // Rows read from a file are named by their line numbers, others by their indices in the
        // batch.
        const std::string where = lineNumbers != nullptr
                                      ? "lines " + std::to_string((*lineNumbers)[f]) + " and "
                                            + std::to_string((*lineNumbers)[r])
                                      : "rows " + std::to_string(f) + " and " + std::to_string(r) + " of the batch";
        throw std::invalid_argument("Edge with the ID = " + std::to_string(id) + " appears twice with different "
                                    + d + ", in " + where + ".");
    }
    return first;
}

// ---------------------------------------------------------------- BaseGraph

BaseGraph::~BaseGraph()
{
    // Edges are owned through raw pointers and deleted here; vertices are held by value in
    // vertexList.
    for (Edge* e : edgeList)
        delete e;
}

// Returns the index already given to an external id, or appends the vertex with the next index, so
// indices run 0..n-1 in the order vertices are first met, up to INT32_MAX.
int32_t BaseGraph::vertexIndexOf(int64_t externalId)
{
    auto it = vertexIdMap.find(externalId);
    if (it != vertexIdMap.end())
        return it->second;
    if (vertexList.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("The graph cannot hold more than 2147483647 vertices.");
    const int32_t idx = static_cast<int32_t>(vertexList.size());
    vertexIdMap.emplace(externalId, idx);
    vertexList.push_back(Node { idx, externalId });
    return idx;
}

// A held id returns the held edge with false and changes nothing, even when its timestamp or
// endpoints differ. The raw-feature count must match the front edge's. The new index is
// edgeCounter, one past the newest held edge's.
std::pair<Edge*, bool> BaseGraph::insertEdge(int64_t id, int32_t timestamp, int64_t sourceId, int64_t targetId,
                                              const std::vector<double>& rawFeatures)
{
    auto held = edgeIdMap.find(id);
    if (held != edgeIdMap.end())
        return { getEdge(held->second), false };
    if (!edgeList.empty() && rawFeatures.size() != edgeList.front()->rawFeatures.size()) {
        char msg[160];
        std::snprintf(msg, sizeof(msg), "All edges must have the same number of raw features: %zu != %zu",
                      rawFeatures.size(), edgeList.front()->rawFeatures.size());
        throw std::invalid_argument(msg);
    }
    const int32_t s = vertexIndexOf(sourceId);
    const int32_t t = vertexIndexOf(targetId);

    Edge* e        = new Edge();
    e->index       = edgeCounter++;
    e->id          = id;
    e->timestamp   = timestamp;
    e->source      = &vertexList[static_cast<size_t>(s)];
    e->target      = &vertexList[static_cast<size_t>(t)];
    e->rawFeatures = rawFeatures;
    edgeIdMap.emplace(id, e->index);
    // An edge into an empty list sets the latest timestamp, so that negative
    // timestamps do not count as late.
    if (edgeList.empty())
        latestTimestamp = timestamp;
    // An edge is out of order when its timestamp is below latestTimestamp: inserting 5, 9, 7 marks
    // the 7, outOfOrderCount becomes 1 and latestTimestamp stays 9.
    e->inOrder = timestamp >= latestTimestamp;
    if (!e->inOrder)
        outOfOrderCount++;
    latestTimestamp = std::max(latestTimestamp, timestamp);
    edgeList.push_back(e);
    noteNewest(e);
    return { e, true };
}

// newest_ holds edges whose timestamps strictly fall from front to back, so its front has the
// highest held timestamp. Each new edge pops the back edges not later than it and sets on each its
// distance to this first later edge whose timestamp is at least its own; 0 means none, or a
// distance beyond 32 bits. Timestamps 5, 9, 7, 9 at indices 0..3 give links 1, 2, 1 to indices 0,
// 1, 2 and leave newest_ = [3].
void BaseGraph::noteNewest(Edge* e)
{
    while (!newest_.empty()) {
        Edge* b = newest_.back();
        if (b->timestamp > e->timestamp)
            break;
        const int64_t d   = e->index - b->index;
        b->nextNotEarlier = d <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(d) : 0;
        newest_.pop_back();
    }
    newest_.push_back(e);
}

// Rebuilds inOrder, outOfOrderCount, the links and newest_ from the held list alone, starting at
// the front edge's timestamp so the front edge is in order.
void BaseGraph::recountOrder()
{
    newest_.clear();
    outOfOrderCount = 0;
    int32_t top     = edgeList.empty() ? 0 : edgeList.front()->timestamp;
    for (Edge* e : edgeList) {
        e->inOrder        = e->timestamp >= top;
        e->nextNotEarlier = 0;
        outOfOrderCount += e->inOrder ? 0 : 1;
        top = std::max(top, e->timestamp);
        noteNewest(e);
    }
}

// Removes the front edge and deletes it at the end, so everything else that refers to it must be
// dropped first; removeOldEdges uncounts it and removes it from the adjacency before calling here.
void BaseGraph::popEdge()
{
    if (edgeList.empty())
        throw std::runtime_error("No edges to be removed.");
    Edge* e = edgeList.front();
    if (!newest_.empty() && newest_.front() == e)
        newest_.pop_front();
    edgeList.pop_front();
    edgeIdMap.erase(e->id);
    if (!e->inOrder)
        outOfOrderCount--;
    // The edges that only e was later than are in order now: the first
    // held edge, then each next edge not earlier than the one before.
    for (Edge* f = edgeList.empty() ? nullptr : edgeList.front(); f != nullptr && !f->inOrder;) {
        f->inOrder = true;
        outOfOrderCount--;
        f = f->nextNotEarlier == 0 ? nullptr : getEdge(f->index + f->nextNotEarlier);
    }
    // latestRemovedTimestamp only grows. latestTimestamp becomes the front of newest_, the highest
    // held timestamp, which falls when the removed edge held the maximum.
    latestRemovedTimestamp = std::max(latestRemovedTimestamp, e->timestamp);
    if (!newest_.empty())
        latestTimestamp = newest_.front()->timestamp;
    delete e;
}

// Held indices are consecutive, so the position is the offset from the front: with the front at
// 100 and 50 edges, 100..149 are valid and 120 is position 20.
Edge* BaseGraph::getEdge(int64_t index) const
{
    if (edgeList.empty())
        throw std::runtime_error("The edge list is empty.");
    const int64_t first = edgeList.front()->index;
    if (index < first || index - first >= static_cast<int64_t>(edgeList.size()))
        throw std::runtime_error("Edge does not exist.");
    return edgeList[static_cast<size_t>(index - first)];
}

// Looks up by dense internal index, not by external id.
Node* BaseGraph::getVertex(int64_t index)
{
    if (index < 0 || index >= static_cast<int64_t>(vertexList.size()))
        throw std::runtime_error("Vertex does not exist.");
    return &vertexList[static_cast<size_t>(index)];
}

// The const overload reuses the non-const one, which does not modify the graph.
const Node* BaseGraph::getVertex(int64_t index) const { return const_cast<BaseGraph*>(this)->getVertex(index); }

// Null after the last held edge, otherwise the edge with the next index.
Edge* BaseGraph::getNextEdge(const Edge* e) const
{
    if (e == nullptr)
        throw std::runtime_error("Input edge pointer cannot be NULL.");
    if (edgeList.empty() || e == edgeList.back())
        return nullptr;
    return getEdge(e->index + 1);
}

// Counts from scratch, apart from outOfOrderCount: an edge counts when an earlier edge in the list
// has a later timestamp. Timestamps 5, 9, 7, 8 give 2.
int64_t BaseGraph::getNoOutOfOrderEdges() const
{
    if (edgeList.size() < 2)
        return 0;
    int64_t n   = 0;
    int32_t top = edgeList.front()->timestamp;
    for (const Edge* e : edgeList) {
        if (e->timestamp < top)
            n++;
        top = std::max(top, e->timestamp);
    }
    return n;
}

// True when vertex indices follow exactly the order a walk of the edges, source before target,
// first meets them, and every vertex is met. Edges 0->1 and 2->0 over three vertices give true; a
// preset vertex with no edge gives false.
bool BaseGraph::numberingFollowsEdges() const
{
    int64_t next = 0;
    for (const Edge* e : edgeList)
        for (const int32_t v : { e->source->index, e->target->index }) {
            if (v > next)
                return false;
            if (v == next)
                next++;
        }
    return next == static_cast<int64_t>(vertexList.size());
}

// Checks timestamps only; equal timestamps in any id order count as sorted.
bool BaseGraph::isEdgeListSorted() const
{
    for (size_t i = 1; i < edgeList.size(); i++)
        if (edgeList[i]->timestamp < edgeList[i - 1]->timestamp)
            return false;
    return true;
}

// Sorts by timestamp and id and renumbers indices from 0, so any index kept outside the graph is
// stale afterwards, and every edge is in order after recountOrder. latestRemovedTimestamp becomes
// one below the earliest held timestamp (100 gives 99), or INT32_MIN itself.
void BaseGraph::reSortEdges()
{
    edgeIdMap.clear();
    if (edgeList.empty()) {
        edgeCounter     = 0;
        outOfOrderCount = 0;
        newest_.clear();
        return;
    }
    std::sort(edgeList.begin(), edgeList.end(), compareEdges);
    for (size_t p = 0; p < edgeList.size(); p++) {
        edgeList[p]->index = static_cast<int64_t>(p);
        edgeIdMap[edgeList[p]->id] = static_cast<int64_t>(p);
    }
    edgeCounter            = static_cast<int64_t>(edgeList.size());
    latestRemovedTimestamp = edgeList.front()->timestamp - (edgeList.front()->timestamp > INT32_MIN ? 1 : 0);
    recountOrder();
}

// Appends with index equal to list position and no order tracking; finishBulkLoad must follow
// before the graph is used. A repeated id throws, prefixed with where.
void BaseGraph::bulkAdd(const EdgeRow& r, std::vector<double>&& raw, const std::string& where)
{
    if (edgeIdMap.count(r.id) != 0)
        throw std::invalid_argument(where + "Edge with the same ID = " + std::to_string(r.id) + " already exists.");
    const int32_t s = vertexIndexOf(r.source);
    const int32_t t = vertexIndexOf(r.target);
    Edge*         e = new Edge();
    e->index        = static_cast<int64_t>(edgeList.size());
    e->id           = r.id;
    e->timestamp    = r.timestamp;
    e->source       = &vertexList[static_cast<size_t>(s)];
    e->target       = &vertexList[static_cast<size_t>(t)];
    e->rawFeatures  = std::move(raw);
    edgeIdMap.emplace(r.id, e->index);
    edgeList.push_back(e);
}

// latestTimestamp is the highest timestamp but at least 0, so all-negative timestamps leave it at
// 0.
void BaseGraph::finishBulkLoad(int32_t latest)
{
    std::sort(edgeList.begin(), edgeList.end(), compareEdges);
    edgeIdMap.clear();
    for (size_t p = 0; p < edgeList.size(); p++) {
        edgeList[p]->index         = static_cast<int64_t>(p);
        edgeIdMap[edgeList[p]->id] = static_cast<int64_t>(p);
    }
    edgeCounter     = static_cast<int64_t>(edgeList.size());
    latestTimestamp = std::max<int32_t>(latest, 0);
    recountOrder();
}

// Columns are id, source, target, timestamp, then raw features; every row is validated before the
// first is added.
int BaseGraph::loadEdgeList(const double* rows, uint64_t numRows, uint64_t numCols)
{
    if (numRows > 0 && rows == nullptr)
        throw std::invalid_argument("Invalid array dimensions.");
    if (!edgeList.empty())
        throw std::invalid_argument("Bulk loading needs an empty graph.");
    validateEdgeRows(rows, numRows, numCols);
    int32_t latest = 0;
    for (uint64_t j = 0; j < numRows; j++) {
        const double* row = rows + j * numCols;
        const EdgeRow r   = edgeRowAt(row);
        bulkAdd(r, std::vector<double>(row + 4, row + numCols), std::string());
        latest = std::max(latest, r.timestamp);
    }
    finishBulkLoad(latest);
    return 0;
}

int BaseGraph::readEdgeList(const std::string& path)
{
    if (!edgeList.empty())
        throw std::invalid_argument("Bulk loading needs an empty graph.");
    std::ifstream in = openForReading(path, "graph file");
    std::string   line;
    long          lineNo = 0;
    bool          seenData = false;
    int32_t       latest = 0, earliest = INT32_MAX;
    double        head[4];
    std::vector<double> raw;
    while (std::getline(in, line)) {
        lineNo++;
        stripCR(line);
        // Comment lines before the first data line are read as a comma-separated header whose
        // fields from the fifth on become column names: "# id,src,dst,ts,amount" adds "amount".
        // Later comments are skipped.
        if (isComment(line)) {
            if (!seenData) {
                std::vector<std::string> f = splitAll(line, ',');
                for (size_t i = 4; i < f.size(); i++)
                    columnNames.push_back(f[i]);
            }
            continue;
        }
        seenData = true;
        if (!parseWhitespaceLine(line, head, raw))
            throw std::invalid_argument(where(path, lineNo) + "Input file not formatted correctly.");
        const std::string p = rowProblem(head);
        if (!p.empty())
            throw std::invalid_argument(where(path, lineNo) + p + ".");
        const EdgeRow r = edgeRowAt(head);
        bulkAdd(r, std::move(raw), where(path, lineNo));
        // raw was moved into bulkAdd, so it is replaced by a fresh vector for the next line.
        raw      = std::vector<double>();
        latest   = std::max(latest, r.timestamp);
        earliest = std::min(earliest, r.timestamp);
    }
    if (in.bad())
        throw std::runtime_error("Could not read the graph file " + path + ".");
    finishBulkLoad(latest);
    std::cout << "Num vertices: " << vertexList.size() << " || Num edges: " << edgeList.size() << std::endl;
    // Timestamps taken as seconds and divided by 86400 with integer division, so a span of 1.9
    // days prints as 1.
    std::cout << "Total Duration: " << (static_cast<int64_t>(latest) - earliest) / 86400 << " days" << std::endl;
    return 0;
}

// The first non-comment line is the header, its fields from the fifth on becoming column names.
// Data lines need at least five fields, so each CSV edge carries at least one raw feature.
int BaseGraph::readCSVEdgeList(const std::string& path)
{
    if (!edgeList.empty())
        throw std::invalid_argument("Bulk loading needs an empty graph.");
    std::ifstream in = openForReading(path, "graph file");
    std::string   line;
    long          lineNo = 0;
    bool          header = true;
    int32_t       latest = 0, earliest = INT32_MAX;
    while (std::getline(in, line)) {
        lineNo++;
        stripCR(line);
        if (isComment(line))
            continue;
        std::vector<std::string> f = splitAll(line, ',');
        if (header) {
            header = false;
            for (size_t i = 4; i < f.size(); i++)
                columnNames.push_back(f[i]);
            continue;
        }
        if (f.size() < 5)
            throw std::invalid_argument(where(path, lineNo) + "Input file not formatted correctly.");
        std::vector<double> values(f.size());
        // Every field must parse; the message numbers fields from 1.
        for (size_t i = 0; i < f.size(); i++)
            if (!fieldNumber(f[i], values[i]))
                throw std::invalid_argument(where(path, lineNo) + "field " + std::to_string(i + 1) + " (\"" + f[i]
                                            + "\") is not a number.");
        const std::string p = rowProblem(values.data());
        if (!p.empty())
            throw std::invalid_argument(where(path, lineNo) + p + ".");
        const EdgeRow r = edgeRowAt(values.data());
        bulkAdd(r, std::vector<double>(values.begin() + 4, values.end()), where(path, lineNo));
        latest   = std::max(latest, r.timestamp);
        earliest = std::min(earliest, r.timestamp);
    }
    if (in.bad())
        throw std::runtime_error("Could not read the graph file " + path + ".");
    finishBulkLoad(latest);
    std::cout << "Num vertices: " << vertexList.size() << " || Num edges: " << edgeList.size() << std::endl;
    std::cout << "Total Duration: " << (static_cast<int64_t>(latest) - earliest) / 86400 << " days" << std::endl;
    return 0;
}

// The first line is skipped as a header and empty lines are ignored. Each line gives an external
// edge id and an integer label; ids not held are ignored and fractions truncate.
int BaseGraph::readLabels(const std::string& path)
{
    std::ifstream in  = openForReading(path, "label file");
    // Files ending in .csv are split on commas, others on white space.
    const bool    csv = extensionOf(path) == "csv";
    std::string   line;
    long          lineNo = 0;
    while (std::getline(in, line)) {
        lineNo++;
        stripCR(line);
        if (lineNo == 1 || line.empty())
            continue;
        double id = 0, label = 0;
        bool   ok = false;
        if (csv) {
            std::vector<std::string> f = splitAll(line, ',');
            ok = f.size() >= 2 && fieldNumber(f[0], id) && fieldNumber(f[1], label);
        } else {
            std::istringstream ss(line);
            std::string        a, b;
            ok = static_cast<bool>(ss >> a >> b) && tokenNumber(a, id) && tokenNumber(b, label);
        }
        if (!ok || !fitsInt64(id) || !fitsInt32(label))
            throw std::invalid_argument(where(path, lineNo) + "a label line needs an edge id and an integer label.");
        auto it = edgeIdMap.find(static_cast<int64_t>(id));
        if (it != edgeIdMap.end())
            getEdge(it->second)->label = static_cast<int32_t>(label);
    }
    if (in.bad())
        throw std::runtime_error("Could not read the label file " + path + ".");
    return 0;
}

// -------------------------------------------------------------------- Graph

void Graph::buildAdjacencyFromIndices()
{
    // The static graph's adjacency gets each edge's internal index, final once finishBulkLoad has
    // renumbered the sorted list, whereas DynamicGraph::addTempEdge passes the external id.
    for (const Edge* e : edgeList)
        compressedGraph.addTempEdge(e->index, e->timestamp, e->source->index, e->target->index);
}

// Loads into an empty graph, then builds the adjacency once from the sorted edges.
int Graph::loadGraph(const double* rows, uint64_t numRows, uint64_t numCols)
{
    loadEdgeList(rows, numRows, numCols);
    buildAdjacencyFromIndices();
    return 0;
}

// A .csv path is read as CSV and any other as the white-space format; both phases are timed and
// printed.
int Graph::readGraph(const std::string& path)
{
    using clock      = std::chrono::steady_clock;
    const auto start = clock::now();
    if (extensionOf(path) == "csv")
        readCSVEdgeList(path);
    else
        readEdgeList(path);
    const auto read = clock::now();
    std::cout << "Transaction list created in: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(read - start).count() / 1000.0 << " s"
              << std::endl;
    buildAdjacencyFromIndices();
    std::cout << "Compressed graph representation created in: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - read).count() / 1000.0 << " s"
              << std::endl;
    return 0;
}

// The array must be exactly edges x (4 + raw feature count), or 0 x 0 for an empty graph; row p is
// the edge at list position p, with external ids.
int Graph::exportGraph(double* out, uint64_t numRows, uint64_t numCols) const
{
    const uint64_t n    = edgeList.size();
    const uint64_t cols = n == 0 ? 0 : 4 + rawFeatureCount();
    if (numRows != n || numCols != cols)
        throw std::invalid_argument(
            "The dimensions of the array do not match the values required for exporting the graph.");
    if (n > 0 && out == nullptr)
        throw std::invalid_argument("Invalid array dimensions.");
    for (uint64_t p = 0; p < n; p++) {
        const Edge* e   = edgeList[p];
        double*     row = out + p * numCols;
        if (e->rawFeatures.size() < numCols - 4)
            throw std::out_of_range("Raw feature column does not exist.");
        row[0] = static_cast<double>(e->id);
        row[1] = static_cast<double>(e->source->id);
        row[2] = static_cast<double>(e->target->id);
        row[3] = static_cast<double>(e->timestamp);
        std::copy(e->rawFeatures.begin(), e->rawFeatures.begin() + static_cast<std::ptrdiff_t>(numCols - 4), row + 4);
    }
    return 0;
}

// Writes the white-space format that readEdgeList and readEdgeRowsFile read, at max_digits10 so
// each double reads back to the same value. The header line has four comma-separated fields, so
// readEdgeList takes no column names from it.
void Graph::saveGraph(const std::string& path, bool withNumbering) const
{
    std::ofstream out(path, std::ios::trunc);
    if (!out.is_open())
        throw std::runtime_error("Could not open " + path + " for writing the graph.");
    out.precision(std::numeric_limits<double>::max_digits10);
    out << "# edge ID, timestamp, source vertex ID, target vertex ID\n";
    // Vertex lines of 16 ids each are written only when the vertex order differs from the order
    // the edges meet them, so readDynamicGraph can preset the same indices.
    if (withNumbering && !edgeList.empty() && !numberingFollowsEdges())
        for (size_t i = 0; i < vertexList.size(); i += 16) {
            out << "# vertices:";
            for (size_t j = i; j < std::min(i + 16, vertexList.size()); j++)
                out << ' ' << vertexList[j].id;
            out << '\n';
        }
    for (const Edge* e : edgeList) {
        out << e->id << ' ' << e->source->id << ' ' << e->target->id << ' ' << e->timestamp;
        for (double v : e->rawFeatures)
            out << ' ' << v;
        out << '\n';
    }
    out.flush();
    if (!out)
        throw std::runtime_error("Could not write the graph to " + path + ".");
}

// ------------------------------------------------------------- DynamicGraph

void DynamicGraph::checkRows(const double* rows, uint64_t numRows, uint64_t numCols, bool refuseHeldIds) const
{
    if (numRows == 0)
        return;
    // Callers validate first, so numCols is at least 4. Statistics columns count from the row
    // start: column 6 is raw feature index 2, and columns below 4 need no raw feature.
    const size_t raw = static_cast<size_t>(numCols - 4);
    if (!edgeList.empty() && raw != rawFeatureCount()) {
        char msg[160];
        std::snprintf(msg, sizeof(msg), "All edges must have the same number of raw features: %zu != %zu", raw,
                      rawFeatureCount());
        throw std::invalid_argument(msg);
    }
    if (vertexStatsEnabled)
        for (int c : incStats.columns)
            if (c >= 4 && static_cast<size_t>(c - 4) >= raw)
                throw std::out_of_range("Raw feature column " + std::to_string(c) + " does not exist.");
    // Held ids are refused here, whereas addTempEdge ignores a held id.
    if (refuseHeldIds)
        for (uint64_t r = 0; r < numRows; r++) {
            const int64_t id = static_cast<int64_t>(rows[r * numCols]);
            if (edgeIdMap.count(id) != 0)
                throw std::invalid_argument("Edge with the same ID = " + std::to_string(id) + " already exists.");
        }
}

int DynamicGraph::addTempEdge(int64_t id, int32_t timestamp, int64_t sourceId, int64_t targetId,
                              const std::vector<double>& rawFeatures)
{
    // Statistics columns are checked first so that a refused edge leaves no trace.
    if (vertexStatsEnabled)
        for (int c : incStats.columns)
            if (c >= 4 && static_cast<size_t>(c - 4) >= rawFeatures.size())
                throw std::out_of_range("Raw feature column " + std::to_string(c) + " does not exist.");
    // A held id makes insertEdge return false, and the call then does nothing.
    const std::pair<Edge*, bool> r = insertEdge(id, timestamp, sourceId, targetId, rawFeatures);
    if (!r.second)
        return 0;
    Edge* e = r.first;
    // Only a new edge reaches the adjacency and the statistics; statsCounted records that the
    // statistics hold it, so uncount removes it at most once.
    compressedGraph.addTempEdge(e->id, e->timestamp, e->source->index, e->target->index);
    if (vertexStatsEnabled) {
        incStats.addEdge(e);
        e->statsCounted = true;
    }
    return 0;
}

// Removes e from both sides of its vertex pair: s's out-map keyed by t and t's in-map keyed by s,
// each entry holding parallel lists of ids and timestamps. A degree drops only when e's id is
// found, while edgeNo drops by one every call.
void DynamicGraph::removeFromAdjacency(const Edge* e)
{
    auto drop = [&](ColElemMap& map, int key, std::vector<int>& degree, int owner) {
        auto it = map.find(key);
        if (it == map.end())
            return;
        ColElem& ce  = it->second;
        auto     pos = std::find(ce.eids.begin(), ce.eids.end(), e->id);
        if (pos != ce.eids.end()) {
            const auto k = pos - ce.eids.begin();
            ce.eids.erase(pos);
            ce.tstamps.erase(ce.tstamps.begin() + k);
            degree[static_cast<size_t>(owner)]--;
        }
        if (ce.eids.empty() && ce.tstamps.empty())
            map.erase(it);
        if (map.empty())
            ColElemMap().swap(map); // an emptied map keeps its buckets
    };
    const int s = e->source->index, t = e->target->index;
    drop(compressedGraph.outEdges[static_cast<size_t>(s)], t, compressedGraph.outDegree, s);
    drop(compressedGraph.inEdges[static_cast<size_t>(t)], s, compressedGraph.inDegree, t);
    compressedGraph.edgeNo--;
}

void DynamicGraph::uncount(Edge* e)
{
    if (!e->statsCounted)
        return;
    incStats.removeEdge(e);
    e->statsCounted = false;
}

void DynamicGraph::removeOldEdges()
{
    // Both windows are measured from the newest timestamp held, which drops
    // when the edge-count window takes the newest edge: the held edges alone
    // say what a graph keeps.
    int64_t b = 10000;
    // b is the held-edge count a re-sort needs: a tenth of maxNoEdges when it lies in 0..100009,
    // else 10000; maxNoEdges 5000 gives 500, a negative one 10000.
    if (maxNoEdges >= 0 && maxNoEdges <= 100009)
        b = maxNoEdges / 10;

    while (!edgeList.empty()) {
        Edge*      f       = edgeList.front();
        // An edge leaves when its timestamp is more than timeWindow below the newest, or when more
        // than maxNoEdges newer indices exist: with edgeCounter 1000 and maxNoEdges 300, indices
        // below 700 go. Only the front is tested, so an expired edge behind a kept one stays until
        // it reaches the front. The sums are 64-bit.
        const bool expired = static_cast<int64_t>(f->timestamp) < static_cast<int64_t>(latestTimestamp) - timeWindow
                             || (maxNoEdges >= 0 && f->index < edgeCounter - maxNoEdges);
        if (!expired)
            break;
        // Statistics and adjacency read the edge, so they go before popEdge deletes it.
        uncount(f);
        removeFromAdjacency(f);
        popEdge();
    }

    const int64_t statsFloor = static_cast<int64_t>(latestTimestamp) - vertexStatsWindow;
    if (!edgeList.empty()) {
        const int64_t n = static_cast<int64_t>(edgeList.size());
        // Needs more than b held edges with more than half out of order: 600 held with 301 out of
        // order qualify when b is 500.
        if (n > b && 2 * outOfOrderCount > n) {
            // The sort moves edges across the statistics cursor, and the
            // counted values must leave in list order: the statistics are
            // counted again in the new order, without the edges that have
            // left their window, and the cursor walks the sorted list from
            // its front.
            reSortEdges();
            statsCursor = 0;
            if (vertexStatsEnabled) {
                incStats.clear();
                for (Edge* e : edgeList) {
                    if (static_cast<int64_t>(e->timestamp) < statsFloor)
                        e->statsCounted = false;
                    if (e->statsCounted)
                        incStats.addEdge(e);
                }
            }
        }
    }

    if (edgeList.empty()) {
        // With no edges the cursor points at the index the next new edge will get.
        statsCursor = edgeCounter;
        return;
    }
    // Popped edges take the cursor's old positions with them, so it restarts no earlier than the
    // front; edges before it have left the statistics window and been uncounted.
    statsCursor = std::max(statsCursor, edgeList.front()->index);
    if (!vertexStatsEnabled)
        return;
    // Uncounts edges from the cursor on while they are below the statistics floor, stopping at the
    // first inside it; an edge past that point stays counted until the cursor reaches it.
    while (statsCursor < edgeCounter) {
        Edge* e = getEdge(statsCursor);
        if (static_cast<int64_t>(e->timestamp) >= statsFloor)
            break;
        uncount(e);
        statsCursor++;
    }
}

// Gives the listed external ids indices 0..n-1 in list order before any edge arrives; a repeated
// id keeps its first index. The adjacency grows to n vertices so each preset vertex has an empty
// entry.
void DynamicGraph::presetVertices(const std::vector<int64_t>& ids)
{
    if (!vertexList.empty())
        throw std::logic_error("Vertices can only be preset in a graph without vertices.");
    for (int64_t id : ids)
        vertexIndexOf(id);
    // The adjacency covers every vertex, as in a graph that met them by their edges.
    const size_t n = vertexList.size();
    if (n > compressedGraph.outEdges.size()) {
        compressedGraph.outEdges.resize(n);
        compressedGraph.inEdges.resize(n);
        compressedGraph.outDegree.resize(n, 0);
        compressedGraph.inDegree.resize(n, 0);
        compressedGraph.vertexNo = static_cast<int>(n);
    }
}

// Every check runs before the first insertion, so a refused batch adds nothing. Identical repeats
// of an id are skipped through firstRowsOfIds, whose empty result means all rows are used.
int DynamicGraph::loadDynamicGraph(const double* rows, uint64_t numRows, uint64_t numCols,
                                   const std::vector<long>* lineNumbers)
{
    if (numRows == 0)
        return 0;
    validateEdgeRows(rows, numRows, numCols);
    checkRows(rows, numRows, numCols, true);
    std::vector<double>         raw;
    const std::vector<uint64_t> first = firstRowsOfIds(rows, numRows, numCols, lineNumbers);
    const uint64_t              n     = first.empty() ? numRows : first.size();
    for (uint64_t k = 0; k < n; k++) {
        const double* row = rows + (first.empty() ? k : first[k]) * numCols;
        const EdgeRow r   = edgeRowAt(row);
        // raw is one buffer reused across rows.
        raw.assign(row + 4, row + numCols);
        addTempEdge(r.id, r.timestamp, r.source, r.target, raw);
    }
    return 0;
}

// Reads the white-space format into one row-major array, numCols taken from the first data line (0
// with none). Vertex lines are collected with their line numbers when vertices is given and
// skipped as comments otherwise; lineNumbers gets each data row's line.
std::vector<double> readEdgeRowsFile(const std::string& path, uint64_t& numCols, std::vector<long>* lineNumbers,
                                     std::vector<std::pair<int64_t, long>>* vertices)
{
    static const std::string kVertices = "# vertices:";
    std::ifstream       in = openForReading(path, "graph file");
    std::vector<double> rows;
    std::string         line;
    long                lineNo = 0;
    double              head[4];
    std::vector<double> raw;
    numCols = 0;
    while (std::getline(in, line)) {
        lineNo++;
        stripCR(line);
        if (vertices != nullptr && line.compare(0, kVertices.size(), kVertices) == 0) {
            std::istringstream ss(line.substr(kVertices.size()));
            std::string        tok;
            double             v = 0;
            while (ss >> tok) {
                // Vertex ids must be integers within int64: "12" passes, "12.5" and "1e30" fail.
                if (!tokenNumber(tok, v) || !fitsInt64(v) || v != std::trunc(v))
                    throw std::invalid_argument(where(path, lineNo) + "\"" + tok
                                                + "\" is not a vertex id (a \"# vertices:\" line lists integers).");
                vertices->emplace_back(static_cast<int64_t>(v), lineNo);
            }
            continue;
        }
        if (isComment(line))
            continue;
        if (!parseWhitespaceLine(line, head, raw))
            throw std::invalid_argument(where(path, lineNo) + "Input file not formatted correctly.");
        const std::string p = rowProblem(head);
        if (!p.empty())
            throw std::invalid_argument(where(path, lineNo) + p + ".");
        if (numCols == 0)
            numCols = 4 + raw.size();
        if (4 + raw.size() != numCols) {
            char msg[160];
            std::snprintf(msg, sizeof(msg), "All edges must have the same number of raw features: %zu != %zu",
                          raw.size(), static_cast<size_t>(numCols - 4));
            throw std::invalid_argument(where(path, lineNo) + msg);
        }
        rows.insert(rows.end(), head, head + 4);
        rows.insert(rows.end(), raw.begin(), raw.end());
        if (lineNumbers != nullptr)
            lineNumbers->push_back(lineNo);
    }
    if (in.bad())
        throw std::runtime_error("Could not read the graph file " + path + ".");
    return rows;
}

// Listed vertices count only for a graph without vertices and are ignored otherwise. Repeats are
// found on a copy sorted by id and line, so the message names the two earliest lines of the id.
int DynamicGraph::readDynamicGraph(const std::string& path)
{
    uint64_t                              numCols = 0;
    std::vector<long>                     lines;
    std::vector<std::pair<int64_t, long>> listed;
    const std::vector<double>             rows = readEdgeRowsFile(path, numCols, &lines, &listed);
    if (!listed.empty() && vertexList.empty()) {
        std::vector<std::pair<int64_t, long>> sorted(listed);
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 1; i < sorted.size(); i++)
            if (sorted[i].first == sorted[i - 1].first)
                throw std::invalid_argument(path + ": vertex id " + std::to_string(sorted[i].first)
                                            + " is listed twice in the \"# vertices:\" lines (lines "
                                            + std::to_string(sorted[i - 1].second) + " and "
                                            + std::to_string(sorted[i].second) + ").");
    }
    // A file without data lines adds nothing and presets no vertex.
    if (rows.empty())
        return 0;
    const uint64_t n = rows.size() / numCols;
    try {
        // The whole file is checked before presetVertices; loadDynamicGraph then runs the same
        // checks again.
        if (!listed.empty() && vertexList.empty()) {
            // Checked first, so that a refused file leaves no vertex behind.
            validateEdgeRows(rows.data(), n, numCols);
            checkRows(rows.data(), n, numCols, true);
            firstRowsOfIds(rows.data(), n, numCols, &lines);
            std::vector<int64_t> ids;
            for (const auto& v : listed)
                ids.push_back(v.first);
            presetVertices(ids);
        }
        return loadDynamicGraph(rows.data(), n, numCols, &lines);
    } catch (const std::exception& e) {
        // Every error, whatever its type, is rethrown as invalid_argument prefixed with the path.
        throw std::invalid_argument(path + ": " + e.what());
    }
}

// Reads a generic numeric table: a CSV field must begin with a number (trailing text is ignored),
// while a white-space row stops at its first non-number token. A CSV header must be a comment
// line, since every field must parse.
std::vector<double> readInitialGraphFile(const std::string& path, uint64_t& numCols)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("Could not open the graph file " + path + ".");
    const size_t dot = path.rfind('.');
    // The same extension test as extensionOf, written out.
    const bool   csv = (dot == std::string::npos ? path : path.substr(dot + 1)) == "csv";
    std::vector<double> rows, row;
    std::string         line;
    long                lineNo = 0;
    numCols                    = 0;
    while (std::getline(in, line)) {
        lineNo++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && (line[0] == '#' || line[0] == '%'))
            continue;
        row.clear();
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (csv) {
            size_t pos = 0;
            for (;;) {
                const size_t      comma = line.find(',', pos);
                const std::string f     = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                const char*       p     = f.c_str();
                char*             end   = nullptr;
                errno                   = 0;
                const double v          = std::strtod(p, &end);
                if (end == p || (errno == ERANGE && std::isinf(v)))
                    throw std::invalid_argument(where + "\"" + f + "\" is not a number.");
                row.push_back(v);
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
        } else {
            std::istringstream ss(line);
            std::string        tok;
            while (ss >> tok) {
                const char* p   = tok.c_str();
                char*       end = nullptr;
                const double v  = std::strtod(p, &end);
                if (end == p || *end != '\0')
                    break;
                row.push_back(v);
            }
        }
        // Every row needs the first row's width, so an empty white-space line, with zero values,
        // fails once a width is set.
        if (numCols == 0)
            numCols = row.size();
        if (row.size() != numCols)
            throw std::invalid_argument(where + "every row needs " + std::to_string(numCols) + " values, this one has "
                                        + std::to_string(row.size()) + ".");
        rows.insert(rows.end(), row.begin(), row.end());
    }
    if (in.bad())
        throw std::runtime_error("Could not read the graph file " + path + ".");
    return rows;
}
