// parseConfigFile: the graph feature configuration text file.
//
//   network_type:type2        global section, keys matched by containment
//   time_window:24            hours
//   num_threads:8
//   end_global_params
//   fans:true                 pattern switches (patternMap)
//   fan_dt:1                  per-pattern window (hours), _len, _bins
//   fan_bins:2,3,5,10
//   vertstat:true
//   vertstat_cols:4,5
//   vertstat_feats:sum,avg,var
//   vertstat_tw:2             hours
//
// Every error names the file (and the line where there is one).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "RunSettings.h"

namespace {

// Parses one configuration file into settings held by reference; read() is the only entry point,
// and lineNo_ lets every error name the current line.
class ConfigReader {
public:
    // Keeps a reference to the path, which must outlive the reader; parseConfigFile passes one
    // that does.
    ConfigReader(const std::string& path, runSettings& s)
        : path_(path)
        , s_(s)
    {
    }

    void read()
    {
        std::ifstream in(path_);
        if (!in.is_open())
            throw std::runtime_error("Could not find config file, provide the correct path: " + path_);
        // These two defaults are reset on every read; network_type may later turn vertexCentric
        // on. Other fields keep whatever the settings held before.
        s_.restrictToBatch = true;
        s_.vertexCentric   = false;

        std::string line;
        // Lines stay global until a line exactly "end_global_params"; without it no pattern line
        // is ever read, since unknown global keys are ignored.
        bool        global = true;
        while (std::getline(in, line)) {
            lineNo_++;
            // Drops the carriage return left by CRLF line endings.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (global) {
                if (line == "end_global_params") {
                    global = false;
                    continue;
                }
                if (isComment(line) || line.empty())
                    continue;
                globalLine(line);
            } else {
                if (isComment(line) || line.empty())
                    continue;
                patternLine(line);
            }
        }
        if (in.bad())
            fail("the file could not be read");
        // Resetting the line makes errors raised by finish name only the file.
        lineNo_ = 0;
        finish();
    }

private:
    static bool isComment(const std::string& l) { return !l.empty() && (l[0] == '#' || l[0] == '%'); }

    // Messages take the form "path:line: what", or "path: what" when no line is current.
    [[noreturn]] void fail(const std::string& what) const
    {
        std::string where = path_;
        if (lineNo_ > 0)
            where += ":" + std::to_string(lineNo_);
        throw std::invalid_argument(where + ": " + what);
    }

    // "fan_dt:1" splits into "fan_dt" and "1"; a line without a colon becomes all key with an
    // empty value.
    static void splitKey(const std::string& l, std::string& key, std::string& value)
    {
        const size_t colon = l.find(':');
        key                = l.substr(0, colon);
        value              = colon == std::string::npos ? std::string() : l.substr(colon + 1);
    }

    // Leading white space skipped, trailing characters ignored, as stoi does;
    // no number or a number beyond 32 bits is an error.
    int toInt(const std::string& text, const std::string& key) const
    {
        // " 12abc" yields 12, "abc" fails as not an integer, "3000000000" fails as out of range.
        const char* p   = text.c_str();
        char*       end = nullptr;
        errno           = 0;
        const long long v = std::strtoll(p, &end, 10);
        if (end == p)
            fail("\"" + text + "\" is not an integer (key \"" + key + "\")");
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
            fail("\"" + text + "\" is out of the 32-bit range (key \"" + key + "\")");
        return static_cast<int>(v);
    }

    int hoursToSeconds(const std::string& text, const std::string& key) const
    {
        // Hours become seconds in 64 bits before the range check: 24 gives 86400, while 600000
        // hours (2.16e9 s) fails.
        const long long sec = static_cast<long long>(toInt(text, key)) * 3600;
        if (sec < INT_MIN || sec > INT_MAX)
            fail("\"" + text + "\" hours is out of the 32-bit range in seconds (key \"" + key + "\")");
        return static_cast<int>(sec);
    }

    // ','-separated fields; a trailing empty field ends the list.
    static std::vector<std::string> fields(const std::string& value)
    {
        // "2,3,5," gives three fields, an empty value gives none, and "2,,3" keeps an empty middle
        // field that toInt rejects.
        std::vector<std::string> out;
        std::stringstream        ss(value);
        std::string              tok;
        while (std::getline(ss, tok, ','))
            out.push_back(tok);
        return out;
    }

    static std::string trim(const std::string& t)
    {
        const size_t b = t.find_first_not_of(" \t");
        if (b == std::string::npos)
            return std::string();
        const size_t e = t.find_last_not_of(" \t");
        return t.substr(b, e - b + 1);
    }

    void globalLine(const std::string& line)
    {
        std::string key, value;
        splitKey(line, key, value);
        // Keys are matched by containment in this order, so a key containing several names takes
        // the first branch; the type is trimmed before checking, but the error quotes the raw
        // value.
        if (key.find("network_type") != std::string::npos) {
            const std::string type = trim(value);
            if (type != "type1" && type != "type2" && type != "type3")
                fail("network_type must be type1, type2 or type3, not \"" + value + "\"");
            s_.networkType   = type;
            s_.vertexCentric = type == "type1" || type == "type3";
        } else if (key.find("simulator") != std::string::npos) {
            s_.simulator = value;
        } else if (key.find("time_window") != std::string::npos) {
            s_.timeWindow = hoursToSeconds(value, key);
        } else if (key.find("max_no_edges") != std::string::npos) {
            s_.maxNoEdges = toInt(value, key);
        } else if (key.find("num_threads") != std::string::npos) {
            const int n = toInt(value, key);
            if (n < 1 || n > kMaxGraphThreads)
                fail("num_threads must be between 1 and 1024");
            s_.numThreads = n;
        }
    }

    void patternLine(const std::string& line)
    {
        std::string key, value;
        splitKey(line, key, value);
        // vertstat_* lines only take effect if a vertstat:true line came before them.
        if (key == "vertstat") {
            s_.vertexStats = value == "true";
            return;
        }
        // A switch adds its patterns only for the exact value "true"; any other value leaves
        // patterns already enabled in place.
        auto sw = patternMap.find(key);
        if (sw != patternMap.end()) {
            if (value == "true")
                s_.patterns.insert(sw->second.begin(), sw->second.end());
            return;
        }
        const size_t us = key.find('_');
        if (us == std::string::npos)
            return;
        // Splits at the first underscore: "fan_dt" gives "fan" and "dt".
        const std::string prefix = key.substr(0, us);
        const std::string suffix = key.substr(us + 1);
        if (prefix == "vertstat") {
            if (!s_.vertexStats)
                return;
            if (suffix == "cols") {
                for (const std::string& f : fields(value)) {
                    const int c = toInt(f, key);
                    if (c < 0)
                        fail("Columns used for vertex statistics must be greater than or equal to zero");
                    s_.vertexStatsCols.push_back(c);
                }
            } else if (suffix == "tw") {
                // Each field overwrites the window, so the last value listed wins.
                for (const std::string& f : fields(value))
                    s_.vertexStatsTimeWindow = hoursToSeconds(f, key);
            } else if (suffix == "feats") {
                for (const std::string& f : fields(value)) {
                    auto it = statFeatureMap.find(f);
                    if (it == statFeatureMap.end())
                        fail("unknown vertex statistic \"" + f + "\"");
                    s_.selectStatistic(it->second);
                }
            }
            return;
        }
        // Unknown prefixes and suffixes are ignored without error.
        auto pp = patternParamMap.find(prefix);
        if (pp == patternParamMap.end())
            return;
        if (suffix == "dt") {
            const int w = hoursToSeconds(value, key);
            for (Pattern p : pp->second)
                s_.patternTimeWindows[p] = w;
        } else if (suffix == "len") {
            const int len = toInt(value, key);
            for (Pattern p : pp->second)
                s_.patternLengths[p] = len;
        } else if (suffix == "bins") {
            // Bins are appended, so a repeated bins line extends the list and then fails the
            // increasing-order check in finish.
            for (const std::string& f : fields(value)) {
                const int b = toInt(f, key);
                for (Pattern p : pp->second)
                    s_.patternBins[p].push_back(b);
            }
        }
    }

    // Fills in and checks what needs the whole file: when time_window left the global window
    // negative it takes the widest per-pattern window, e.g. fan_dt:1 and cycle_dt:2 give 7200 s.
    void finish()
    {
        if (s_.timeWindow < 0)
            for (const auto& kv : s_.patternTimeWindows)
                s_.timeWindow = std::max(s_.timeWindow, kv.second);
        if (s_.timeWindow < 1)
            fail("Time window size must be greater than zero.");
        // The counters bin every size into one of these bounds.
        for (Pattern p : s_.patterns) {
            // Bins must exist, be at least 1 and strictly increase: "2,3,5,10" passes, "2,2" and
            // "0,1" fail.
            const std::vector<int>& bins = s_.patternBins[p];
            const std::string       name = PatternNames[static_cast<size_t>(p)];
            if (bins.empty())
                fail("Bins do not exist for the enabled pattern " + name + ".");
            for (size_t i = 0; i < bins.size(); i++) {
                if (bins[i] < 1)
                    fail("Bin values must be greater than zero (" + name + ").");
                if (i > 0 && bins[i] <= bins[i - 1])
                    fail("Bin values must be sorted in increasing order (" + name + ").");
            }
        }
        // Columns are sorted and deduplicated: "5,4,5" becomes 4,5.
        std::sort(s_.vertexStatsCols.begin(), s_.vertexStatsCols.end());
        s_.vertexStatsCols.erase(std::unique(s_.vertexStatsCols.begin(), s_.vertexStatsCols.end()),
                                 s_.vertexStatsCols.end());
    }

    const std::string& path_;
    runSettings&       s_;
    // 0 means no line is current.
    long               lineNo_ = 0;
};

} // namespace

// Parses in place; keys found add to or overwrite what the settings already hold, and an invalid
// file throws std::invalid_argument naming the file.
void parseConfigFile(const std::string& path, runSettings& settings)
{
    ConfigReader(path, settings).read();
}
