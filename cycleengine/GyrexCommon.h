// Shared records, run settings, statistics and the cycle-report contract of
// the cycle-enumeration engine.
//
// Times. Edge timestamps are int32, but every time the searches derive from
// them (window ends, closing times, "no time" marks) is int64: the marks
// lie outside the int32 range, so that no real edge, whatever its timestamp,
// is ever mistaken for one, and t0 + W cannot overflow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "CompressedGraph.h"
#include "GyrexConcurrency.h"
#include "GyrexHash.h"

namespace Gyrex {

constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min(); // before every timestamp
constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max(); // after every timestamp

// Cycle length (edges) -> number of cycles.
using CycleHist = std::map<int, uint64_t>;

// Receives every cycle or bundle of cycles: the vertices in search-path order
// and, per hop, the ids of the edges taking part. Called concurrently from
// the searching threads; the references are valid during the call only.
typedef void (*CycleBundleCallback)(std::vector<int>& vertices, std::vector<std::vector<long>>& hopEdgeIds);

// The callback that does nothing (installed outside runs).
void noCycleBundleCallback(std::vector<int>& vertices, std::vector<std::vector<long>>& hopEdgeIds);

// ---- run settings (process-wide; one run at a time)
extern int  timeWindow;          // window of every search, in timestamp units
extern int  maxTempCycle;        // most edges of a temporal cycle, -1 = no limit
extern bool useCUnion;           // restrict root searches to their cycle union
extern bool invertSearch;        // whole-graph runs walk in-edges backward in time
extern bool disablePathBundling; // coarse temporal search reports every edge combination

// ---- statistics, per thread slot, accumulated over the life of the process
extern TConcurrentCounter<uint64_t> vertexVisits; // vertices entered by the searches
extern TConcurrentCounter<double>   preprocTimer; // seconds spent on unions and hop-bounded ancestors

// Most threads a run accepts.
constexpr int kMaxThreads = 1024;

// ---- shared records

struct EdgeData {
    int     vertex;
    int64_t tstamp; // arrival time
};

// One hop of a search path: a single edge (elem null) or a bundle of the
// parallel edges at positions [first, last) of elem.
struct TempEdge {
    int            vertex = -1;
    int64_t        tstamp = 0; // time with which the search continues from vertex
    int64_t        eid    = -1;
    const ColElem* elem   = nullptr;
    int            first  = -1;
    int            last   = -1;
};

// Vertex -> value; an absent vertex reads as noValue and storing noValue removes it.
class HashMap {
public:
    explicit HashMap(int64_t noValue_ = 0)
        : noValue(noValue_)
    {
    }

    int64_t noValue;

    int64_t get(int v) const
    {
        const int64_t* p = map_.find(v);
        return p != nullptr ? *p : noValue;
    }
    void set(int v, int64_t value)
    {
        if (value == noValue)
            map_.erase(v);
        else
            map_[v] = value;
    }
    bool   contains(int v) const { return map_.contains(v); }
    void   erase(int v) { map_.erase(v); }
    size_t size() const { return map_.size(); }
    void   clear() { map_.clear(); }
    template <class F> void forEach(F&& f) const { map_.forEach(f); }

private:
    IntFlatMap<int64_t> map_;
};

// Closing time of every vertex entered; noValue is kTimeMax in a forward
// search and kTimeMin in an inverted one, so an absent vertex is open at
// every time.
using ClosingTimes = HashMap;

using HashSet = IntFlatSet;

// Per vertex x: predecessor p -> the time past which x's closing time must
// move before p is unblocked.
using UnblockList  = IntFlatMap<int64_t>;
using UnblockLists = IntFlatMap<UnblockList>;

// Search seed: the candidate vertices of a root search (its cycle union) and
// an optional upper time bound of a forward search.
struct Seed {
    int      startVertex = -1;
    int      nextVertex  = -1;
    int64_t  maxTs       = kTimeMin; // kTimeMin: no bound of its own
    int64_t  minTs       = kTimeMin;
    HashSet* candidates  = nullptr;  // not owned
};

// ---- time-window rule (the hop of x qualifies for the root edge at t0 from s)

inline int64_t windowEnd(int64_t t0, int64_t w) { return t0 + w; }   // both fit in 33 bits
inline int64_t windowStart(int64_t t0, int64_t w) { return t0 - w; }

// Positions [lo, hi) of the timestamps of ts inside the window of the root
// edge (t0, s), tested at vertex x: forward t0 < t <= t0 + w (t0 <= t when
// x <= s); inverted t0 - w <= t < t0 (t <= t0 when x <= s). The tie-break
// lets each cycle be found once, from the root edge whose tested vertex is the
// largest among the edges that share the earliest (latest) timestamp.
std::pair<int, int> getTimeInterval(int64_t t0, int64_t w, int s, int x, const std::vector<int>& ts, bool invert);

inline bool edgeInTimeInterval(int64_t t0, int64_t w, int s, int x, const std::vector<int>& ts, bool invert)
{
    const std::pair<int, int> r = getTimeInterval(t0, w, s, x, ts, invert);
    return r.first < r.second;
}

// Positions in a sorted timestamp vector.
inline int firstGreater(const std::vector<int>& ts, int64_t t, int from = 0);      // first ts > t
inline int firstGreaterEqual(const std::vector<int>& ts, int64_t t, int from = 0); // first ts >= t

inline int firstGreater(const std::vector<int>& ts, int64_t t, int from)
{
    int lo = from, hi = static_cast<int>(ts.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(ts[static_cast<size_t>(mid)]) > t)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

inline int firstGreaterEqual(const std::vector<int>& ts, int64_t t, int from)
{
    int lo = from, hi = static_cast<int>(ts.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(ts[static_cast<size_t>(mid)]) >= t)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// ---- histograms and reports

// Adds the counts of every used slot into out.
void combineCycleHistogram(ConcurrentContainer<CycleHist>& perThread, CycleHist& out);

// Hands one cycle or bundle to the installed callback.
void processCycleBundle(std::vector<int>& vertices, std::vector<std::vector<long>>& hopEdgeIds);

// True while a callback other than the do-nothing one is installed.
bool cycleCallbackActive();

// Sets the process-wide callback (the run entry points do this).
void setGlobalCycleBundleCallback(CycleBundleCallback cb);

// Records one cycle (one per root edge and vertex path; the hops of the
// windowed searches may carry several parallel edges). edges may be null.
void recordCycle(ConcurrentList<int>* path, CycleHist& hist, ConcurrentList<TempEdge>* edges);

// Records a bundle of temporal cycles sharing one vertex path and counts the
// distinct cycles it holds.
void recordBundledCycle(ConcurrentList<int>* path, ConcurrentList<TempEdge>* edges, CycleHist& hist, bool invert);

// Number of strictly time-increasing edge sequences a bundle path holds
// (records in path order; invert: timestamps decrease along the path).
uint64_t countBundledCycles(const ConcurrentList<TempEdge>& edges, bool invert);

// ---- run control

namespace detail {

    // First exception of a run, captured inside the parallel region and
    // rethrown on the calling thread after it; once one is captured every
    // search stops at its next vertex.
    class RunErrors {
    public:
        void reset();
        void capture() noexcept; // inside a catch block
        bool failed() const { return failed_.load(std::memory_order_relaxed); }
        void rethrowIfFailed();

    private:
        std::atomic<bool>  failed_ { false };
        std::mutex         mutex_;
        std::exception_ptr error_;
    };

    RunErrors& runErrors();

    // Thrown by a search that stops because another part of the run failed.
    struct SearchCancelled { };

    inline void checkCancelled()
    {
        if (runErrors().failed())
            throw SearchCancelled {};
    }

    // Runs f, capturing any exception into the run's errors; nothing runs
    // after a failure.
    template <class F> inline void guarded(F&& f) noexcept
    {
        if (runErrors().failed())
            return;
        try {
            f();
        } catch (const SearchCancelled&) {
        } catch (...) {
            runErrors().capture();
        }
    }

    // Refuses a thread count the run cannot serve and sizes the statistics
    // tables for it; also resets the run's errors.
    void beginRun(int numThreads);

    // Rethrows the run's first exception, if any.
    void endRun();

    // Number of the calling thread in its team.
    int threadId();

    // Whole milliseconds since start, in seconds.
    double elapsedMs(const std::chrono::steady_clock::time_point& start);

} // namespace detail

} // namespace Gyrex
