/*
 * Reads a text file of temporal edges, one "source target [timestamp]" record per line, into
 * CompressedEdge records and builds graphs from them. readEdgeFile parses the lines, refuses a
 * malformed one with an error naming its line and the path, numbers the edges in file order and
 * notes the largest vertex index. CSRGraph groups the edges that are no self loop by vertex pair
 * into timestamp-sorted out and in rows indexed by per-vertex offsets, while ExternalGraph passes
 * every edge to its graph's addTempEdge. numberVertices maps the used vertex indices onto 0..k-1.
 * When a build runs out of memory, the error names the largest index and the line holding it.
 */
#include "GyrexGraph.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

namespace Gyrex {

namespace {

    // The line feed is missing here because lines are split at it beforehand; '\r' counts as
    // space, so CRLF files read like LF files.
    bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

    [[noreturn]] void refuseLine(const std::string& path, uint64_t lineNo, const char* what)
    {
        throw std::runtime_error(std::string(what) + " on line " + std::to_string(lineNo) + " in " + path);
    }

    // Parses one integer token at s[pos...]: optional sign and decimal digits,
    // ended by white space or the end of the line. Returns false when the
    // token is not such an integer; out of int64 range counts as too large.
    bool parseToken(const std::string& s, size_t& pos, int64_t& value, bool& tooLarge)
    {
        // The sign is optional, but a sign alone, as in "+" or "-", has no digits and is refused
        // below.
        size_t i   = pos;
        bool   neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            neg = s[i] == '-';
            i++;
        }
        const size_t digits = i;
        uint64_t     mag    = 0;
        tooLarge            = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Past (UINT64_MAX - 9) / 10, about 1.8e18, one more digit makes the magnitude exceed
            // INT64_MAX, so the flag loses nothing; the remaining digits are still consumed.
            if (mag > (UINT64_MAX - 9) / 10)
                tooLarge = true;
            else
                mag = mag * 10 + static_cast<uint64_t>(s[i] - '0');
            i++;
        }
        // The token must have a digit and end at white space or the line end: "12a" and "12,3" are
        // refused.
        if (i == digits || (i < s.size() && !isSpace(s[i])))
            return false;
        // The limit is INT64_MAX for either sign, so the smallest accepted value is -INT64_MAX.
        if (mag > static_cast<uint64_t>(INT64_MAX))
            tooLarge = true;
        // A value that is too large reads as 0, so callers must test tooLarge before the value.
        value = tooLarge ? 0 : (neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
        // pos moves only on success; on failure the caller refuses the line anyway.
        pos   = i;
        return true;
    }

    void skipSpace(const std::string& s, size_t& pos)
    {
        while (pos < s.size() && isSpace(s[pos]))
            pos++;
    }

    int vertexField(const std::string& path, uint64_t lineNo, const std::string& line, size_t& pos)
    {
        int64_t v        = 0;
        bool    tooLarge = false;
        skipSpace(line, pos);
        // A line that ends after its first vertex, such as "4", fails here on the second vertex.
        if (pos >= line.size() || !parseToken(line, pos, v, tooLarge))
            refuseLine(path, lineNo, "Expected a source vertex, a target vertex and a timestamp as integers");
        // Huge negative values are reported as too large, since tooLarge is tested first.
        if (!tooLarge && v < 0)
            refuseLine(path, lineNo, "Negative vertex index");
        // Vertex counts are int: the largest index must leave room for index + 1.
        if (tooLarge || v >= INT32_MAX)
            refuseLine(path, lineNo, "Vertex index too large");
        return static_cast<int>(v);
    }

    // The largest vertex index of a file and the line that holds it.
    struct IndexExtent {
        // -1 until a record is noted.
        int      index = -1;
        uint64_t line  = 0;

        void note(int v, uint64_t lineNo)
        {
            // The comparison is strict, so line keeps the first line where the largest index
            // appears.
            if (v > index) {
                index = v;
                line  = lineNo;
            }
        }
    };

    struct EdgeFileRead {
        std::vector<CompressedEdge> edges;
        // Used by ExternalGraph, which keeps self loops.
        IndexExtent                 all;    // every record
        // Used by CSRGraph, whose adjacency leaves self loops out.
        IndexExtent                 linked; // records that are no self loop
    };

    EdgeFileRead readEdgeFile(const std::string& path);

    // The loaders give every index up to the largest a vertex: when that
    // does not fit, say which index and line asked for it.
    [[noreturn]] void noRoomForVertices(const std::string& path, const IndexExtent& x, size_t edges)
    {
        throw std::runtime_error("Not enough memory for the graph of " + path + " (" + std::to_string(edges)
                                 + " edges): every vertex index up to the largest is given a vertex, and the largest, "
                                 + std::to_string(x.index) + ", is on line " + std::to_string(x.line));
    }

} // namespace

std::vector<CompressedEdge> readTemporalEdgeFile(const std::string& path) { return readEdgeFile(path).edges; }

namespace {

EdgeFileRead readEdgeFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("Could not open the edge file " + path);
    EdgeFileRead                r;
    std::vector<CompressedEdge>& edges = r.edges;
    std::string                 line;
    uint64_t                    lineNo = 0;
    int64_t                     nextId = 0;
    // Set when EOF ends a line, so a final line without a line feed is still parsed before the
    // loop stops.
    bool                        atEnd  = false;
    try {
        while (!atEnd) {
            // One line, the last one with or without its line feed.
            line.clear();
            int c;
            // The file is this thread's alone: no stream lock per character.
            while ((c = getc_unlocked(f)) != EOF && c != '\n')
                line.push_back(static_cast<char>(c));
            if (c == EOF) {
                if (std::ferror(f))
                    throw std::runtime_error("Could not read the edge file " + path);
                atEnd = true;
                // A file ending in a line feed yields an empty last read that is not counted as a
                // line.
                if (line.empty())
                    break;
            }
            // Every physical line is counted, blank and comment lines included, so error line
            // numbers match the file.
            lineNo++;

            // '#' starts a comment wherever it stands, '%' only at the start.
            const size_t hash = line.find('#');
            // For example "1 2 5 # note" becomes "1 2 5 ".
            if (hash != std::string::npos)
                line.resize(hash);
            size_t pos = 0;
            skipSpace(line, pos);
            // '%' is tested after leading space is skipped, so "  % header" is a comment too.
            if (pos == line.size() || line[pos] == '%')
                continue;
            // The NUL test runs after comment removal, so a NUL inside a comment is accepted.
            if (line.find('\0') != std::string::npos)
                refuseLine(path, lineNo, "Unexpected NUL character");

            CompressedEdge e;
            e.src = vertexField(path, lineNo, line, pos);
            e.dst = vertexField(path, lineNo, line, pos);
            skipSpace(line, pos);
            // A line with only two fields gets timestamp 0; text after the timestamp is not read.
            e.tstamp = 0;
            if (pos < line.size()) {
                int64_t t        = 0;
                bool    tooLarge = false;
                if (!parseToken(line, pos, t, tooLarge))
                    refuseLine(path, lineNo, "Expected a source vertex, a target vertex and a timestamp as integers");
                if (tooLarge || t < INT32_MIN || t > INT32_MAX)
                    refuseLine(path, lineNo, "Timestamp outside the 32-bit range");
                e.tstamp = static_cast<int>(t);
            }
            // Ids count every record, self loops included, from 0 in file order.
            e.eid = nextId++;
            edges.push_back(e);
            r.all.note(std::max(e.src, e.dst), lineNo);
            if (e.src != e.dst)
                r.linked.note(std::max(e.src, e.dst), lineNo);
        }
    } catch (...) {
        // Closes the file on any refusal or failure before rethrowing.
        std::fclose(f);
        throw;
    }
    std::fclose(f);
    return r;
}

} // namespace

// Renumbers the edge ends in place, keeping their order, and returns the old index of each new
// number. For example, edges (5,9) and (9,20) give indices [5,9,20] and become (0,1) and (1,2).
std::vector<int> numberVertices(std::vector<CompressedEdge>& edges)
{
    if (edges.empty())
        return {};
    int maxIndex = -1;
    for (const CompressedEdge& e : edges) {
        if (e.src < 0 || e.dst < 0)
            throw std::out_of_range("Vertex index out of bounds.");
        maxIndex = std::max(maxIndex, std::max(e.src, e.dst));
    }
    const size_t     ends = 2 * edges.size();
    std::vector<int> indices;
    // A table is used when maxIndex < 4 * edges.size(): (0,3),(3,1) has maxIndex 3 < 8, leaves
    // index 2 unused and becomes (0,2),(2,1).
    if (static_cast<size_t>(maxIndex) < 2 * ends) {
        // A table over the indices costs no more than the edges themselves.
        std::vector<int> number(static_cast<size_t>(maxIndex) + 1, -1);
        for (const CompressedEdge& e : edges)
            number[static_cast<size_t>(e.src)] = number[static_cast<size_t>(e.dst)] = 0;
        for (int v = 0; v <= maxIndex; v++) {
            if (number[static_cast<size_t>(v)] == 0) {
                number[static_cast<size_t>(v)] = static_cast<int>(indices.size());
                indices.push_back(v);
            }
        }
        // Every index up to the largest is used, so the numbering is the identity and the edges
        // stay as they are.
        if (indices.size() == number.size())
            return indices; // already dense
        for (CompressedEdge& e : edges) {
            e.src = number[static_cast<size_t>(e.src)];
            e.dst = number[static_cast<size_t>(e.dst)];
        }
        return indices;
    }
    // Few edges over a wide range: their own indices, sorted.
    indices.reserve(ends);
    for (const CompressedEdge& e : edges) {
        indices.push_back(e.src);
        indices.push_back(e.dst);
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    indices.shrink_to_fit();
    auto numberOf = [&indices](int v) {
        // Every endpoint is in indices, so lower_bound always lands on its exact position.
        return static_cast<int>(std::lower_bound(indices.begin(), indices.end(), v) - indices.begin());
    };
    for (CompressedEdge& e : edges) {
        e.src = numberOf(e.src);
        e.dst = numberOf(e.dst);
    }
    return indices;
}

// Self loops stay in edgeList but are kept out of edgeNo, vertexNo and both adjacencies. maxIndex
// starts at 0, so even an empty file gives vertexNo 1.
void CSRGraph::readTemporalGraph(std::string path)
{
    const EdgeFileRead                 r     = readEdgeFile(path);
    const std::vector<CompressedEdge>& edges = r.edges;

    // (source, target) -> its (timestamp, id) list, and the mirror by target.
    std::map<int, std::map<int, std::vector<std::pair<int, int64_t>>>> outMap, inMap;
    int                                                                maxIndex = 0;
    edgeNo                                                                      = 0;
    for (const CompressedEdge& e : edges) {
        if (e.src != e.dst) {
            edgeNo++;
            // The nested std::map yields each vertex's rows in increasing neighbour order.
            outMap[e.src][e.dst].emplace_back(e.tstamp, e.eid);
            inMap[e.dst][e.src].emplace_back(e.tstamp, e.eid);
            maxIndex = std::max(maxIndex, std::max(e.src, e.dst));
        }
    }
    edgeList.insert(edgeList.end(), edges.begin(), edges.end());
    vertexNo = static_cast<int64_t>(maxIndex) + 1;

    auto build = [&](std::map<int, std::map<int, std::vector<std::pair<int, int64_t>>>>& m,
                     std::vector<int64_t>& offsets, std::vector<ColElem>& elems) {
        // Rows offsets[v] to offsets[v + 1] of elems belong to vertex v.
        offsets.assign(static_cast<size_t>(vertexNo) + 1, 0);
        elems.clear();
        for (int64_t v = 0; v < vertexNo; v++) {
            auto it = m.find(static_cast<int>(v));
            if (it != m.end()) {
                for (auto& nb : it->second) {
                    auto& list = nb.second;
                    // The lists were filled in file order, so the stable sort keeps equal
                    // timestamps in increasing id order.
                    std::stable_sort(list.begin(), list.end(),
                                     [](const std::pair<int, int64_t>& a, const std::pair<int, int64_t>& b) {
                                         return a.first < b.first;
                                     });
                    ColElem ce;
                    ce.vertex = nb.first;
                    for (const auto& te : list) {
                        ce.tstamps.push_back(te.first);
                        ce.eids.push_back(te.second);
                    }
                    elems.push_back(std::move(ce));
                }
            }
            offsets[static_cast<size_t>(v) + 1] = static_cast<int64_t>(elems.size());
        }
    };
    try {
        build(outMap, outOffsets, outElems);
        // Adds the number of distinct (source, target) pairs, one per out row.
        pairNo += static_cast<int64_t>(outElems.size());
        build(inMap, inOffsets, inElems);
    } catch (const std::bad_alloc&) {
        // Only the CSR arrays are covered here; they span every index up to the largest that is no
        // self loop, hence r.linked.
        noRoomForVertices(path, r.linked, edges.size());
    }

    std::cout << "VertexNo = " << vertexNo << "; edgeNo = " << edgeNo << std::endl;
}

int CSRGraph::getVertexNo() { return static_cast<int>(vertexNo); }

int CSRGraph::numNeighbors(int v)
{
    // Before a graph is read outOffsets is empty, so every vertex is refused.
    if (v < 0 || v >= vertexNo || outOffsets.empty())
        throw std::out_of_range("Vertex index out of bounds.");
    // Counts distinct target neighbours (rows), not edges: three edges from 1 to 2 count as one.
    return static_cast<int>(outOffsets[static_cast<size_t>(v) + 1] - outOffsets[static_cast<size_t>(v)]);
}

int CSRGraph::numInEdges(int v)
{
    if (v < 0 || v >= vertexNo || inOffsets.empty())
        throw std::out_of_range("Vertex index out of bounds.");
    // Counts distinct source neighbours of v, one per in row.
    return static_cast<int>(inOffsets[static_cast<size_t>(v) + 1] - inOffsets[static_cast<size_t>(v)]);
}

void ExternalGraph::readTemporalGraph(std::string path)
{
    const EdgeFileRead r = readEdgeFile(path);
    edgeList.insert(edgeList.end(), r.edges.begin(), r.edges.end());
    try {
        for (const CompressedEdge& e : r.edges)
            graph->addTempEdge(e.eid, e.tstamp, e.src, e.dst);
    } catch (const std::bad_alloc&) {
        // Self loops reach this graph too, so the largest index of any record is reported.
        noRoomForVertices(path, r.all, r.edges.size());
    }
}

int ExternalGraph::getVertexNo() { return graph->vertexNo; }

int ExternalGraph::numNeighbors(int v)
{
    if (v < 0 || static_cast<size_t>(v) >= graph->outEdges.size())
        throw std::out_of_range("Vertex index out of bounds.");
    return graph->outDegree[static_cast<size_t>(v)];
}

int ExternalGraph::numInEdges(int v)
{
    if (v < 0 || static_cast<size_t>(v) >= graph->inEdges.size())
        throw std::out_of_range("Vertex index out of bounds.");
    return graph->inDegree[static_cast<size_t>(v)];
}

} // namespace Gyrex
