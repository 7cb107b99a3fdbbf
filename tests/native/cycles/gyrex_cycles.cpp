// Command-line driver of the cycle engine: reads a temporal edge-list file,
// runs one search and prints what it found. Used by the networkx comparison
// in the Python tests and by the benchmark.
//
//   gyrex_cycles FILE ALGO WINDOW [options]
//     ALGO: temporal-fine, temporal-coarse, lc-fine, lc-coarse, tw-fine, tw-coarse
//     WINDOW: 0 or more, in timestamp units
//     --len L        length bound, 2 or more (lc: required; temporal: maximum cycle length)
//     --threads N    OpenMP threads, 1 to 1024 (default 1)
//     --invert       whole-graph runs search backward in time
//     --no-unions    no cycle unions / hop-bounded ancestors
//     --unbundled    temporal-coarse: one report per edge combination
//     --batch K      run on the last K edges of the file as a batch (temporal, lc)
//     --cycles       print every report
//     --repeat R     run R times (1 or more), report the fastest (histogram of one run)
//
// A bad argument, an option given twice or one the search does not read is
// refused with the usage line and exit status 2; a bad file line with its
// line number and exit status 1.
//
// The vertices that occur are numbered in the order of their indices before
// the search (memory follows the edges, not the largest index); reports name
// the file's indices.
//
// Output lines: "C v0 v1 ... ; ids of hop 0 ; ids of hop 1 ..." per report
// (the time-window and unbundled temporal reports carry no edge ids),
// "H length count" per histogram entry, "S seconds" (wall clock, the fastest
// run), "U seconds" (processor time of all threads in that run), "P threads".
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ParallelCycleEnumerator.h"

namespace {

std::mutex              outMutex;
std::string             outText;
const std::vector<int>* fileIndex = nullptr; // the file's index of each vertex number

void printCycle(std::vector<int>& vertices, std::vector<std::vector<long>>& ids)
{
    std::string line = "C";
    for (int v : vertices)
        line += " " + std::to_string((*fileIndex)[static_cast<size_t>(v)]);
    for (const auto& hop : ids) {
        line += " ;";
        for (size_t i = 0; i < hop.size(); i++)
            line += (i ? "," : " ") + std::to_string(hop[i]);
    }
    line += "\n";
    std::lock_guard<std::mutex> lock(outMutex);
    outText += line;
}

[[noreturn]] void usage(const std::string& msg)
{
    std::fprintf(stderr,
                 "gyrex_cycles: %s\nusage: gyrex_cycles FILE ALGO WINDOW [--len L] [--threads N] [--invert] "
                 "[--no-unions] [--unbundled] [--batch K] [--cycles] [--repeat R]\n"
                 "  ALGO: temporal-fine, temporal-coarse, lc-fine, lc-coarse, tw-fine or tw-coarse; "
                 "WINDOW: 0 or more; L: 2 or more; N: 1 to %d; K: 0 or more; R: 1 or more\n",
                 msg.c_str(), Gyrex::kMaxThreads);
    std::exit(2);
}

// A whole decimal integer from lo to hi, else the usage line naming what.
int intArg(const std::string& what, const char* s, long long lo, long long hi)
{
    const char* digits = s + (*s == '-' || *s == '+' ? 1 : 0);
    bool        ok     = *digits != '\0';
    for (const char* c = digits; ok && *c != '\0'; c++)
        ok = *c >= '0' && *c <= '9';
    long long v = 0;
    if (ok) {
        errno = 0;
        v     = std::strtoll(s, nullptr, 10);
        ok    = errno != ERANGE && v >= lo && v <= hi;
    }
    if (!ok)
        usage(what + " must be an integer "
              + (hi == INT32_MAX ? "of " + std::to_string(lo) + " or more"
                                 : "from " + std::to_string(lo) + " to " + std::to_string(hi))
              + ", got '" + s + "'");
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        usage("missing arguments");
    const std::string path   = argv[1];
    const std::string algo   = argv[2];
    const int         window = intArg("WINDOW", argv[3], 0, INT32_MAX);
    int               len = -1, threads = 1, batchSize = -1, repeat = 1;
    bool              invert = false, unions = true, bundled = true, cycles = false;
    const std::set<std::string> known { "--len",    "--threads",   "--batch",     "--repeat",
                                        "--invert", "--no-unions", "--unbundled", "--cycles" };
    std::set<std::string>       given;
    for (int i = 4; i < argc; i++) {
        const std::string a = argv[i];
        if (known.count(a) == 0)
            usage("unknown option " + a);
        if (!given.insert(a).second)
            usage(a + " given twice");
        auto value = [&](long long lo, long long hi) {
            if (i + 1 >= argc)
                usage(a + " needs a value");
            return intArg(a, argv[++i], lo, hi);
        };
        if (a == "--len")
            len = value(2, INT32_MAX); // a cycle has at least 2 edges
        else if (a == "--threads")
            threads = value(1, Gyrex::kMaxThreads);
        else if (a == "--batch")
            batchSize = value(0, INT32_MAX);
        else if (a == "--repeat")
            repeat = value(1, INT32_MAX);
        else if (a == "--invert")
            invert = true;
        else if (a == "--no-unions")
            unions = false;
        else if (a == "--unbundled")
            bundled = false;
        else if (a == "--cycles")
            cycles = true;
    }
    const size_t      dash   = algo.find('-');
    const std::string family = algo.substr(0, dash), grain = dash == std::string::npos ? "" : algo.substr(dash + 1);
    const bool        temporal = family == "temporal", lc = family == "lc", tw = family == "tw";
    const bool        fine     = grain == "fine";
    if (!(temporal || lc || tw) || !(fine || grain == "coarse"))
        usage("unknown algorithm " + algo);
    // Options the search would not read are refused, not ignored.
    if (lc && len < 0)
        usage("lc needs --len");
    if (tw && len >= 0)
        usage("the tw searches take no --len");
    if (tw && batchSize >= 0)
        usage("the tw searches have no batch form");
    if (invert && batchSize >= 0)
        usage("--invert does not apply to a batch, which is always searched backward in time");
    if (!bundled && !(temporal && !fine))
        usage("--unbundled applies to temporal-coarse only");

    try {
        // A graph read from the file (its edge list gives the root edges of
        // whole-graph runs), or, for a batch, the file's edges in memory.
        std::vector<CompressedEdge> edges = Gyrex::readTemporalEdgeFile(path);
        CompressedGraph             g;
        Gyrex::ExternalGraph        view(&g);
        // Freed before the graph: a large block freed after the graph's many
        // small ones would make the allocator sweep them all once more.
        const std::vector<int> indices = Gyrex::numberVertices(edges);
        fileIndex                      = &indices;
        for (const CompressedEdge& e : edges)
            g.addTempEdge(e.eid, e.tstamp, e.src, e.dst);
        std::vector<CompressedEdge> batch;
        if (batchSize >= 0)
            batch.assign(edges.end() - std::min<size_t>(edges.size(), static_cast<size_t>(batchSize)), edges.end());
        else
            view.edgeList = std::move(edges);

        Gyrex::timeWindow          = window;
        Gyrex::useCUnion           = unions;
        Gyrex::invertSearch        = invert;
        Gyrex::disablePathBundling = !bundled;
        Gyrex::maxTempCycle        = temporal ? len : -1;
        if (cycles)
            Gyrex::setGlobalCycleBundleCallback(printCycle);

        double           best = 1e300, bestCpu = 0.0;
        Gyrex::CycleHist hist;
        for (int r = 0; r < repeat; r++) {
            Gyrex::CycleHist h;
            outText.clear();
            const auto         start    = std::chrono::steady_clock::now();
            const std::clock_t cpuStart = std::clock();
            if (batchSize >= 0) {
                Gyrex::ConcurrentContainer<Gyrex::CycleHist> c;
                c.resize(threads);
                if (temporal)
                    fine ? Gyrex::allCyclesTempJohnsonFineGrainedBatch(&view, batch, c, threads, true)
                         : Gyrex::allCyclesTempJohnsonCoarseGrainedBatch(&view, batch, c, threads, true);
                else if (lc)
                    fine ? Gyrex::allLenConstrainedCyclesFineGrainedBatch(&view, len, batch, c, threads, true)
                         : Gyrex::allLenConstrainedCyclesCoarseGrainedBatch(&view, len, batch, c, threads, true);
                Gyrex::combineCycleHistogram(c, h);
            } else if (temporal) {
                fine ? Gyrex::allCyclesTempJohnsonFineGrained(&view, h, threads)
                     : Gyrex::allCyclesTempJohnsonCoarseGrained(&view, h, threads);
            } else if (lc) {
                fine ? Gyrex::allLenConstrainedCyclesFineGrained(&view, len, h, threads)
                     : Gyrex::allLenConstrainedCyclesCoarseGrained(&view, len, h, threads);
            } else {
                fine ? Gyrex::allCyclesJohnsonFineGrainedTW(&view, h, threads)
                     : Gyrex::allCyclesJohnsonCoarseGrainedTW(&view, h, threads);
            }
            const double s   = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
            if (s < best) {
                best    = s;
                bestCpu = cpu;
            }
            hist = h;
        }
        Gyrex::setGlobalCycleBundleCallback(Gyrex::noCycleBundleCallback);
        std::fputs(outText.c_str(), stdout);
        for (const auto& kv : hist)
            std::printf("H %d %llu\n", kv.first, static_cast<unsigned long long>(kv.second));
        std::printf("S %.6f\nU %.6f\nP %d\n", best, bestCpu, threads);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "gyrex_cycles: could not write the output\n");
            std::_Exit(1);
        }
        // Handing the graph's millions of small blocks back one by one costs
        // a fifth of a whole run: the process ends without it.
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gyrex_cycles: %s\n", e.what());
        return 1;
    }
    return 0;
}
