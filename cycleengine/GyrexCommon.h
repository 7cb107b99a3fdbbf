// Shared records, run settings, statistics and the cycle-report contract of
// the cycle-enumeration engine.
//
// Times. Edge timestamps are int32, but every time the searches derive from
// them (window ends, closing times, "no time" marks) is int64: the marks
// lie outside the int32 range, so that no real edge, whatever its timestamp,
// is ever mistaken for one, and t0 + W cannot overflow.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "AdjacencySnapshot.h"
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
extern bool useAdjacencySnapshot; // runs search a flat copy of the adjacency (results are the same either way)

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
    void   reset() { map_.reset(); }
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
    // The same as the keys of a map (the union as its search leaves it, no
    // copy); either may be set.
    const HashMap* candidateMap = nullptr;

    bool excludes(int x) const
    {
        return (candidates != nullptr && !candidates->contains(x))
            || (candidateMap != nullptr && !candidateMap->contains(x));
    }
};

// ---- time-window rule (the hop of x qualifies for the root edge at t0 from s)

inline int64_t windowEnd(int64_t t0, int64_t w) { return t0 + w; }   // both fit in 33 bits
inline int64_t windowStart(int64_t t0, int64_t w) { return t0 - w; }

// The closed interval that holds every edge the window of the root edge at t0
// can admit (getTimeInterval draws the exact bounds).
inline int64_t windowLo(int64_t t0, int64_t w, bool invert) { return invert ? windowStart(t0, w) : t0; }
inline int64_t windowHi(int64_t t0, int64_t w, bool invert) { return invert ? t0 : windowEnd(t0, w); }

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

// Positions [lo, hi) of the timestamps of ts inside the window of the root
// edge (t0, s), tested at vertex x: forward t0 < t <= t0 + w (t0 <= t when
// x <= s); inverted t0 - w <= t < t0 (t <= t0 when x <= s). The tie-break
// lets each cycle be found once, from the root edge whose tested vertex is the
// largest among the edges that share the earliest (latest) timestamp.
inline std::pair<int, int> getTimeInterval(int64_t t0, int64_t w, int s, int x, const std::vector<int>& ts, bool invert)
{
    const int n = static_cast<int>(ts.size());
    if (n == 0)
        return { 0, 0 };
    if (!invert) {
        // Most entries of a vertex lie wholly before or after the window.
        if (ts.back() < t0 || ts.front() > windowEnd(t0, w))
            return { n, n };
        const int lo = s < x ? firstGreater(ts, t0) : firstGreaterEqual(ts, t0);
        return { lo, firstGreater(ts, windowEnd(t0, w), lo) };
    }
    if (ts.front() > t0 || ts.back() < windowStart(t0, w))
        return { 0, 0 };
    const int hi = s < x ? firstGreaterEqual(ts, t0) : firstGreater(ts, t0);
    return { firstGreaterEqual(ts, windowStart(t0, w)), hi };
}

inline bool edgeInTimeInterval(int64_t t0, int64_t w, int s, int x, const std::vector<int>& ts, bool invert)
{
    const std::pair<int, int> r = getTimeInterval(t0, w, s, x, ts, invert);
    return r.first < r.second;
}

// The batch of an inverted batch run. The tie-break alone finds a cycle from
// one edge of its latest second only, which may have come in an earlier batch
// and found nothing then (the cycle was not complete). So in such a run an
// edge at the root's own second that the graph held before the batch's edges
// of that second (it lies before them in its entry) qualifies whatever its
// tested vertex; among the batch's own edges the tie-break still picks one
// root, so that a cycle with one of its latest edges in the batch is found
// once.
class BatchTies {
public:
    // Both must outlive the run; the tables are made when a search first
    // meets a tie (most runs never do).
    BatchTies(const CompressedGraph& g, const std::vector<CompressedEdge>& batch)
        : g_(g)
        , batch_(batch)
    {
    }

    // Out of line, as the searches meet ties seldom: the end of the held
    // edges of entry c at second t0, whose first edge there lies at
    // position from (from itself when that one is a batch edge) ...
    int heldTiesEnd(const ColElem& c, int from, int64_t t0) const;

    // ... and whether that first one was held before the batch.
    bool firstTieHeld(const ColElem& c, int from) const;

private:
    const CompressedGraph&             g_;
    const std::vector<CompressedEdge>& batch_;
    mutable std::once_flag             made_;
    void                               make();

    // The batch's edge ids, in an open-addressing table (kNoId marks an
    // empty slot; hasNoId_ says whether the batch holds that id itself).
    static constexpr int64_t kNoId = std::numeric_limits<int64_t>::min();
    std::vector<int64_t>     ids_;
    unsigned                 idShift_ = 63;
    bool                     hasNoId_ = false;

    // The entries whose edges of a batch edge's second begin with held ones,
    // and where the batch's edges begin among them: few, as a batch rarely
    // shares a second and a vertex pair with earlier edges.
    struct Mixed {
        const ColElem* c;
        int64_t        t;
        int            end;
        bool operator<(const Mixed& o) const { return c != o.c ? std::less<const ColElem*>()(c, o.c) : t < o.t; }
    };
    std::vector<Mixed> mixed_;

    static uint64_t mix(uint64_t x) { return x * 0x9E3779B97F4A7C15ULL; }

    bool inBatch(int64_t eid) const
    {
        if (eid == kNoId)
            return hasNoId_;
        const size_t mask = ids_.size() - 1;
        for (size_t i = static_cast<size_t>(mix(static_cast<uint64_t>(eid)) >> idShift_);; i = (i + 1) & mask) {
            if (ids_[i] == eid)
                return true;
            if (ids_[i] == kNoId)
                return false;
        }
    }

    const int* mixedEnd(const ColElem* c, int64_t t) const
    {
        if (mixed_.empty())
            return nullptr;
        auto it = std::lower_bound(mixed_.begin(), mixed_.end(), Mixed { c, t, 0 });
        return it != mixed_.end() && it->c == c && it->t == t ? &it->end : nullptr;
    }
};

// The same for an entry met by a walk over [windowLo, windowHi]: a snapshot
// record answers most cases without reading the entry. fresh: the batch of
// an inverted batch run, else null.
inline bool entryInWindow(const EntryRef& e, int64_t t0, int64_t w, int s, int x, bool invert,
                          const BatchTies* fresh = nullptr)
{
    const SnapEdge* r = e.rec;
    if (r != nullptr) {
        if (invert ? r->ts < t0 : r->ts > t0)
            return true;
        // r->ts == t0: admitted when the tie-break allows it
        if (s >= x)
            return true;
        if (invert) // r is the entry's first edge at t0
            return fresh != nullptr && fresh->firstTieHeld(*e.elem, r->pos);
        if (r->pos + 1 >= r->size)
            return false;
        if (r->nextTs > t0)
            return r->nextTs <= windowEnd(t0, w);
    }
    if (fresh != nullptr && invert && s < x) {
        const std::vector<int>&   ts = e.elem->tstamps;
        const std::pair<int, int> q  = getTimeInterval(t0, w, s, x, ts, invert);
        return q.first < q.second
            || (q.second < static_cast<int>(ts.size()) && ts[static_cast<size_t>(q.second)] == t0
                && fresh->firstTieHeld(*e.elem, q.second));
    }
    return edgeInTimeInterval(t0, w, s, x, e.elem->tstamps, invert);
}

inline std::pair<int, int> entryInterval(const EntryRef& e, int64_t t0, int64_t w, int s, int x, bool invert,
                                         const BatchTies* fresh = nullptr)
{
    const SnapEdge* r = e.rec;
    if (r != nullptr && r->size == 1)
        return entryInWindow(e, t0, w, s, x, invert, fresh) ? std::pair<int, int>(0, 1) : std::pair<int, int>(0, 0);
    const std::vector<int>& ts = e.elem->tstamps;
    std::pair<int, int>     q  = getTimeInterval(t0, w, s, x, ts, invert);
    if (fresh != nullptr && invert && s < x && q.second < static_cast<int>(ts.size())
        && ts[static_cast<size_t>(q.second)] == t0)
        q.second = fresh->heldTiesEnd(*e.elem, q.second, t0);
    return q;
}

// The timestamp at position pos of the entry.
inline int entryTs(const EntryRef& e, int pos)
{
    return e.rec != nullptr && e.rec->pos == pos ? e.rec->ts : e.elem->tstamps[static_cast<size_t>(pos)];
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

    extern RunErrors theRunErrors;
    inline RunErrors& runErrors() { return theRunErrors; }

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

    // Refuses a batch edge whose ends lie outside the graph (the searches
    // index the adjacency by them): std::out_of_range "Vertex index out of bounds.".
    void checkBatch(const CompressedGraph* g, const std::vector<CompressedEdge>& batch);

    // Number of the calling thread in its team.
    int threadId();

    // A member held in place, used like an owning pointer: the search states
    // are made once per root search, and one allocation is cheaper than five.
    template <class T> struct InPlace {
        T obj;
        template <class... A>
        explicit InPlace(A&&... a)
            : obj(std::forward<A>(a)...)
        {
        }
        T* get() { return &obj; }
        T* operator->() { return &obj; }
        T& operator*() { return obj; }
    };

    // The calling thread's reusable scratch object of type T; a second lease
    // while the first is held (a callback that lets the thread take up
    // another root search) gets a fresh object of its own.
    template <class T> class ScratchLease {
    public:
        ScratchLease()
        {
            static thread_local T                 scratch;
            static thread_local std::atomic<bool> busy { false };
            if (!busy.exchange(true, std::memory_order_acquire)) {
                obj_  = &scratch;
                busy_ = &busy;
            } else {
                own_.reset(new T());
                obj_ = own_.get();
            }
        }
        ~ScratchLease()
        {
            if (busy_ != nullptr)
                busy_->store(false, std::memory_order_release);
        }
        ScratchLease(const ScratchLease&) = delete;
        ScratchLease& operator=(const ScratchLease&) = delete;

        T* operator->() { return obj_; }
        T& operator*() { return *obj_; }

    private:
        T*                 obj_  = nullptr;
        std::atomic<bool>* busy_ = nullptr;
        std::unique_ptr<T> own_;
    };

    // Whole milliseconds since start, in seconds.
    double elapsedMs(const std::chrono::steady_clock::time_point& start);

    // The monotonic clock read cheaply (to the kernel's tick): the timers
    // keep whole milliseconds only, and a precise reading around every root
    // search cost more than some of the searches.
    std::chrono::steady_clock::time_point statNow();

} // namespace detail

} // namespace Gyrex
