/*
 * Writes the comma-separated feature files: writeHeader builds the column names from the settings,
 * and writeData or writeType3Data write one line per vertex or edge in that column order. Pattern
 * columns follow the enabled patterns in ascending Pattern value with one column per bin, both in
 * writePatternNames for the header and in writeCounts for the data, so the two must change
 * together. The data writers flush after each line and add their elapsed time to
 * settings.writeTime.
 */
#include "FeatureWriters.h"

#include <chrono>
#include <stdexcept>

namespace {

// Significant digits for every value the data writers print; 20 exceeds the 17 that any double
// needs to read back exactly.
constexpr int kValueDigits = 20;

using steady = std::chrono::steady_clock;

void addWriteTime(runSettings& s, steady::time_point start)
{
    s.writeTime += std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count() * 0.001;
}

// With bins {1, 3, 5} and name FanIn this writes ",FanIn [1:3),FanIn [3:5),FanIn [5:inf)"; each
// bin reaches the next bound and the last is open. An enabled pattern with no bins writes no
// column, matching writeCounts.
void writePatternNames(std::ostream& out, runSettings& s, const std::string& prefix)
{
    for (int p = 0; p < kNumPatterns; p++) {
        const Pattern pat = static_cast<Pattern>(p);
        if (!s.has(pat))
            continue;
        const std::vector<int>& b    = s.patternBins[pat];
        const std::string       name = prefix + PatternNames[static_cast<size_t>(p)];
        if (b.empty())
            continue;
        out << ",";
        for (size_t i = 0; i + 1 < b.size(); i++)
            out << name << " [" << b[i] << ":" << b[i + 1] << "),";
        out << name << " [" << b.back() << ":inf)";
    }
}

// Columns 0..3 are the fixed edge columns; column 6 is named "RawFeat6", numbered from the start
// of the row rather than from the first raw feature.
std::string columnName(int k)
{
    switch (k) {
    case 0:
        return "EdgeID";
    case 1:
        return "SourceVertexID";
    case 2:
        return "DestinationVertexID";
    case 3:
        return "Timestamp";
    default:
        return "RawFeat" + std::to_string(k);
    }
}

// Names of one vertex's statistics row, in its layout.
std::vector<std::string> statisticNames(const runSettings& s)
{
    // One direction's block holds A fan/degree names, then B statistics per listed column; Out
    // fills 0..H-1 and In fills H..2H-1. With A = 2, two columns and B = 3, H = 8 and there are 16
    // names. columnStatPositions is indexed from avg (kFirstColumnStat).
    const size_t             A = s.vertexStatsFanDeg.size(), B = s.vertexStatsColumnStats.size();
    const size_t             H = A + s.vertexStatsCols.size() * B;
    std::vector<std::string> names(2 * H);
    for (int half = 0; half < 2; half++) {
        const size_t      base = half == 0 ? 0 : H;
        const std::string dir  = half == 0 ? "Out" : "In";
        for (StatFeatures f : s.vertexStatsFanDeg)
            names[base + static_cast<size_t>(s.fanDegPositions[static_cast<size_t>(f)])]
                = StatFeaturesNames[static_cast<size_t>(f)] + " " + dir;
        for (size_t c = 0; c < s.vertexStatsCols.size(); c++)
            for (StatFeatures f : s.vertexStatsColumnStats)
                names[base + A + c * B
                      + static_cast<size_t>(s.columnStatPositions[static_cast<size_t>(f) - kFirstColumnStat])]
                    = StatFeaturesNames[static_cast<size_t>(f)] + " " + columnName(s.vertexStatsCols[c]) + " " + dir;
    }
    return names;
}

void writeEdgeIdentification(std::ostream& out, const Edge* e)
{
    out << e->id << "," << e->source->id << "," << e->target->id << "," << e->timestamp;
    for (double v : e->rawFeatures)
        out << "," << v;
}

// A null row, or a row lacking a pattern, still writes one zero per bin so each line keeps the
// header's width.
void writeCounts(std::ostream& out, runSettings& s, nodeFeatures* f)
{
    for (int p = 0; p < kNumPatterns; p++) {
        const Pattern pat = static_cast<Pattern>(p);
        if (!s.has(pat))
            continue;
        const int n = static_cast<int>(s.patternBins[pat].size());
        if (f != nullptr) {
            auto it = f->patternCounts.find(pat);
            writeFeature(out, it == f->patternCounts.end() ? std::unordered_map<int, int64_t>() : it->second, n);
        } else {
            for (int i = 0; i < n; i++)
                out << ",0";
        }
    }
}

} // namespace

// counts maps a bin to its count: n = 3 and {1: 4} write ",0,4,0". Bins at n or above are not
// written.
void writeFeature(std::ostream& out, std::unordered_map<int, int64_t> counts, int n)
{
    for (int c = 0; c < n; c++) {
        auto it = counts.find(c);
        out << "," << (it == counts.end() ? 0 : it->second);
    }
}

// type1 lines start with the vertex id, other types with the edge columns and the caller's raw
// feature names. type3 repeats the pattern names for source and destination, and the label column
// is added only for type2 and type3 when label is set.
std::ostream& writeHeader(std::ostream& out, runSettings& s, std::vector<std::string>& rawNames, bool label)
{
    const bool type1 = s.networkType == "type1";
    const bool type3 = s.networkType == "type3";
    if (type1) {
        out << "NodeID";
    } else {
        out << "EdgeID,SourceVertexID,DestinationVertexID,Timestamp";
        for (const std::string& n : rawNames)
            out << "," << n;
    }
    if (type3) {
        writePatternNames(out, s, "Source ");
        writePatternNames(out, s, "Destination ");
    } else {
        writePatternNames(out, s, "");
    }
    if (s.vertexStats) {
        const std::vector<std::string> names = statisticNames(s);
        // The statistics block opens with ", " (comma and space), so its first name carries no
        // comma of its own.
        out << ", ";
        if (type1) {
            for (size_t i = 0; i < names.size(); i++)
                out << (i ? "," : "") << names[i];
        } else {
            // Each source name ends in a comma and the destination names are comma-joined, so the
            // two blocks meet with a single comma.
            for (const std::string& n : names)
                out << "Source " << n << ",";
            for (size_t i = 0; i < names.size(); i++)
                out << (i ? "," : "") << "Destination " << names[i];
        }
    }
    if (label && (s.networkType == "type2" || type3))
        out << ", Is Laundering";
    out << "\n";
    return out;
}

void writeData(std::ostream& out, Graph* graph, IdFeatureRows& rows, VertexStatRows stats, runSettings& s,
               std::pair<int64_t, int64_t> range)
{
    const auto start = steady::now();
    const bool type1 = s.networkType == "type1";
    out.precision(kValueDigits);

    // In per-batch mode stats covers some vertices only, in any order, and is looked up by its
    // vertex key; otherwise row v belongs to vertex index v. Either way a missing vertex throws.
    std::unordered_map<int, size_t> statAt;
    if (s.restrictToBatch)
        for (size_t i = 0; i < stats.size(); i++)
            statAt.emplace(stats[i].first, i);
    auto statsOf = [&](int v) -> const std::vector<double>& {
        if (s.restrictToBatch) {
            auto it = statAt.find(v);
            if (it == statAt.end())
                throw std::runtime_error("No vertex statistics for vertex " + std::to_string(v) + ".");
            return stats[it->second].second;
        }
        if (v < 0 || static_cast<size_t>(v) >= stats.size())
            throw std::runtime_error("No vertex statistics for vertex " + std::to_string(v) + ".");
        return stats[static_cast<size_t>(v)].second;
    };
    auto writeStats = [&](const std::vector<double>& row) {
        for (double v : row)
            out << "," << v;
    };
    // id is a vertex index for type1, and otherwise an external edge id that edgeIdMap turns into
    // the internal index.
    auto writeLine = [&](int64_t id, nodeFeatures* f) {
        if (type1) {
            out << graph->getVertex(id)->id;
            writeCounts(out, s, f);
            if (s.vertexStats)
                writeStats(statsOf(static_cast<int>(id)));
        } else {
            auto it = graph->edgeIdMap.find(id);
            if (it == graph->edgeIdMap.end())
                throw std::runtime_error("Edge does not exist.");
            const Edge* e = graph->getEdge(it->second);
            writeEdgeIdentification(out, e);
            writeCounts(out, s, f);
            if (s.vertexStats) {
                writeStats(statsOf(e->source->index));
                writeStats(statsOf(e->target->index));
            }
            // Every non-type1 line ends with the edge's label.
            out << "," << e->label;
        }
        out << "\n";
        out.flush();
    };

    // Ids already written from rows, so the range pass adds zero-count lines only for the others:
    // rows 2 and 4 with range (1, 4) are followed by zero lines for 1 and 3, so the file is not in
    // id order.
    std::unordered_map<int64_t, size_t> written;
    for (size_t i = 0; i < rows.size(); i++) {
        written.emplace(rows[i].first, i);
        writeLine(rows[i].first, &rows[i].second);
    }
    // A per-batch type1 file ends each batch with a marker line and gets no zero lines.
    if (type1 && s.restrictToBatch) {
        out << "##### END OF BATCH #####\n";
        out.flush();
    } else {
        for (int64_t i = range.first; i <= range.second; i++)
            if (written.count(i) == 0)
                writeLine(i, nullptr);
    }
    addWriteTime(s, start);
}

// range is inclusive and holds internal edge indices for getEdge; rows are keyed by vertex index,
// so each line takes the source's then the target's counts, zeros for a vertex without a row. No
// vertex statistics are written.
void writeType3Data(std::ostream& out, Graph* graph, IdFeatureRows& rows, runSettings& s,
                    std::pair<int64_t, int64_t> range)
{
    const auto start = steady::now();
    out.precision(kValueDigits);
    std::unordered_map<int64_t, size_t> rowAt;
    for (size_t i = 0; i < rows.size(); i++)
        rowAt.emplace(rows[i].first, i);
    for (int64_t e = range.first; e <= range.second; e++) {
        const Edge* edge = graph->getEdge(e);
        writeEdgeIdentification(out, edge);
        for (const Node* n : { edge->source, edge->target }) {
            auto it = rowAt.find(n->index);
            writeCounts(out, s, it == rowAt.end() ? nullptr : &rows[it->second].second);
        }
        out << "," << edge->label << "\n";
        out.flush();
    }
    addWriteTime(s, start);
}
