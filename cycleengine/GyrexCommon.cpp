/*
 * Holds the run-wide settings and counters, the cycle-bundle callback hook, the batch-tie index
 * and the cycle recorders. beginRun checks the thread count, sizes the per-thread counters and
 * clears captured errors. Searching threads then report cycles through recordCycle or
 * recordBundledCycle, which hand vertex and edge-id lists to the installed callback and add counts
 * to a histogram. endRun rethrows the first exception a thread captured. BatchTies builds its id
 * table and tie positions once, on its first query.
 */
#include "GyrexCommon.h"

#include <omp.h>

#include <time.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

namespace Gyrex {

int  timeWindow          = 3600;
int  maxTempCycle        = -1;
bool useCUnion           = true;
bool invertSearch        = false;
bool disablePathBundling = false;
bool useAdjacencySnapshot = true;

TConcurrentCounter<uint64_t> vertexVisits;
TConcurrentCounter<double>   preprocTimer;

// The do-nothing default; cycleCallbackActive compares against it, so installing it counts as
// having no callback.
void noCycleBundleCallback(std::vector<int>&, std::vector<std::vector<long>>&) { }

namespace {
    // Read by the searching threads during a run, written only between runs.
    CycleBundleCallback globalCycleBundleCallback = noCycleBundleCallback;
} // namespace

void setGlobalCycleBundleCallback(CycleBundleCallback cb)
{
    // A null argument restores the default, so processCycleBundle always has a function to call.
    globalCycleBundleCallback = cb != nullptr ? cb : noCycleBundleCallback;
}

bool cycleCallbackActive() { return globalCycleBundleCallback != noCycleBundleCallback; }

void processCycleBundle(std::vector<int>& vertices, std::vector<std::vector<long>>& hopEdgeIds)
{
    globalCycleBundleCallback(vertices, hopEdgeIds);
}

int BatchTies::heldTiesEnd(const ColElem& c, int from, int64_t t0) const
{
    // An edge at from that is itself in the batch holds nothing back, so the end is from itself.
    // Otherwise the end is the position recorded by make for this entry and second, else the end
    // of the edges at t0.
    if (!firstTieHeld(c, from))
        return from;
    if (const int* p = mixedEnd(&c, t0))
        return *p;
    return firstGreater(c.tstamps, t0, from);
}

bool BatchTies::firstTieHeld(const ColElem& c, int from) const
{
    // The tables are built on the first query from any thread; make writes members, hence the
    // const_cast inside a const query.
    std::call_once(made_, [this] { const_cast<BatchTies*>(this)->make(); });
    return !inBatch(c.eids[static_cast<size_t>(from)]);
}

void BatchTies::make()
{
    const CompressedGraph&             g     = g_;
    const std::vector<CompressedEdge>& batch = batch_;
    // Capacity is a power of two, at least 16 and at least twice the batch size: 20 edges give 64.
    size_t cap = 16;
    while (cap < 2 * batch.size())
        cap *= 2;
    ids_.assign(cap, kNoId);
    // idShift_ ends at 64 minus log2(cap), e.g. 58 for 64 slots, so the top bits of the mixed id
    // pick the slot.
    idShift_ = 64;
    for (size_t c = cap; c > 1; c /= 2)
        idShift_--;
    const size_t mask = cap - 1;
    for (const CompressedEdge& e : batch) {
        // kNoId marks an empty slot, so an edge carrying it is not stored and is flagged through
        // hasNoId_ instead.
        if (e.eid == kNoId) {
            hasNoId_ = true;
            continue;
        }
        size_t i = static_cast<size_t>(mix(static_cast<uint64_t>(e.eid)) >> idShift_);
        // Linear probing that wraps through mask; an id already present lands on its own slot, so
        // duplicates take one slot.
        while (ids_[i] != kNoId && ids_[i] != e.eid)
            i = (i + 1) & mask;
        ids_[i] = e.eid;
    }

    // A batch edge whose entry holds earlier edges of its second: where the
    // batch's edges of that second begin there, for its in-entry (walked by
    // the search) and its out-entry (by the barriers and the hop-bounded
    // ancestors), which hold the same edges in the same order.
    struct Found {
        const ColElem* in;
        int            t;
        int            src, dst;
        bool operator<(const Found& o) const { return in != o.in ? std::less<const ColElem*>()(in, o.in) : t < o.t; }
    };
    std::vector<Found> found;
    // Taking the shorter vector keeps both lookups below in range; self-loops and out-of-range
    // ends are skipped.
    const int64_t      nv = static_cast<int64_t>(std::min(g.outEdges.size(), g.inEdges.size()));
    for (const CompressedEdge& e : batch) {
        if (e.src == e.dst || e.src < 0 || e.dst < 0 || e.src >= nv || e.dst >= nv)
            continue;
        const ColElemMap& in = g.inEdges[static_cast<size_t>(e.dst)];
        auto              it = in.find(e.src);
        if (it == in.end())
            continue;
        const ColElem& c    = it->second;
        const int      from = firstGreaterEqual(c.tstamps, e.tstamp);
        // Recorded only when the first edge of this second in the entry is not from the batch, so
        // older edges of that second come ahead of batch ones.
        if (from < static_cast<int>(c.tstamps.size()) && c.tstamps[static_cast<size_t>(from)] == e.tstamp
            && !inBatch(c.eids[static_cast<size_t>(from)]))
            found.push_back(Found { &c, e.tstamp, e.src, e.dst });
    }
    // Sorting by entry, then second, puts duplicates side by side, so each pair is handled once
    // below.
    std::sort(found.begin(), found.end());
    for (size_t k = 0; k < found.size(); k++) {
        const Found& f = found[k];
        if (k > 0 && found[k - 1].in == f.in && found[k - 1].t == f.t)
            continue;
        const int from = firstGreaterEqual(f.in->tstamps, f.t);
        const int end  = firstGreater(f.in->tstamps, f.t, from);
        // p stops at the first batch edge of that second, or at end if there is none. For held,
        // held, batch ids at that second, p = from + 2.
        int       p    = from + 1;
        while (p < end && !inBatch(f.in->eids[static_cast<size_t>(p)]))
            p++;
        mixed_.push_back(Mixed { f.in, f.t, p });
        // The out-entry gets the same p.
        const ColElemMap& out = g.outEdges[static_cast<size_t>(f.src)];
        auto              ot  = out.find(f.dst);
        if (ot != out.end())
            mixed_.push_back(Mixed { &ot->second, f.t, p });
    }
    std::sort(mixed_.begin(), mixed_.end());
}

void combineCycleHistogram(ConcurrentContainer<CycleHist>& perThread, CycleHist& out)
{
    // Sums into a local map first; unused slots and empty histograms are skipped.
    CycleHist local;
    for (int i = 0; i < perThread.slots(); i++) {
        if (perThread.used(i) == 0 || perThread.value(i).empty())
            continue;
        for (const auto& kv : perThread.value(i))
            local[kv.first] += kv.second;
    }
    for (const auto& kv : local)
        out[kv.first] += kv.second;
}

void recordCycle(ConcurrentList<int>* path, CycleHist& hist, ConcurrentList<TempEdge>* edges)
{
    const size_t n = path->size();
    if (cycleCallbackActive()) {
        // Copies, since the callback takes non-const references.
        std::vector<int>               vertices(path->items);
        std::vector<std::vector<long>> ids(n);
        if (edges != nullptr) {
            // A hop record with no entry contributes its single id; otherwise it contributes the
            // ids at positions [first, last) of its entry.
            for (size_t i = 0; i < edges->size() && i < n; i++) {
                const TempEdge& r = (*edges)[i];
                if (r.elem == nullptr) {
                    ids[i].push_back(r.eid);
                } else {
                    for (int k = r.first; k < r.last; k++)
                        ids[i].push_back(r.elem->eids[static_cast<size_t>(k)]);
                }
            }
        }
        processCycleBundle(vertices, ids);
    }
    // One cycle is counted per call, keyed by path length.
    hist[static_cast<int>(n)] += 1;
}

uint64_t countBundledCycles(const ConcurrentList<TempEdge>& edges, bool invert)
{
    // With no bundled hop, the path stands for exactly one cycle.
    bool allSingle = true;
    for (const TempEdge& r : edges.items)
        allSingle = allSingle && r.elem == nullptr;
    if (allSingle)
        return 1;

    // (timestamp, number of time-increasing edge sequences ending at or
    // before it) of the hop walked last, ascending.
    std::deque<std::pair<int64_t, uint64_t>> D { { kTimeMin, 1 } }, next;
    const size_t                             n = edges.size();
    for (size_t k = 0; k < n; k++) {
        // Inverted searches walk the hops from last to first.
        const TempEdge& r = edges[invert ? n - 1 - k : k];
        next.clear();
        if (r.elem == nullptr) {
            uint64_t c = 0;
            // c ends as the count of the latest entry strictly earlier than the edge: the
            // sequences this edge can extend.
            while (!D.empty() && D.front().first < r.tstamp) {
                c = D.front().second;
                D.pop_front();
            }
            next.emplace_back(r.tstamp, c);
        } else {
            uint64_t running = 0, lastc = 0;
            // Counts accumulate, so each edge's value covers sequences ending at it or earlier in
            // the hop. Because tstamps ascend, D is consumed front to back only once.
            for (int pos = r.first; pos < r.last; pos++) {
                const int64_t tau = r.elem->tstamps[static_cast<size_t>(pos)];
                while (!D.empty() && D.front().first < tau) {
                    lastc = D.front().second;
                    D.pop_front();
                }
                running += lastc;
                next.emplace_back(tau, running);
            }
        }
        D.swap(next);
    }
    // For example, a hop at times 1 and 3 leaves (1,1), (3,2). A single edge at 2 then takes the
    // count from 1, so the result is 1.
    return D.empty() ? 0 : D.back().second;
}

void recordBundledCycle(ConcurrentList<int>* path, ConcurrentList<TempEdge>* edges, CycleHist& hist, bool invert)
{
    const size_t n = path->size();
    if (cycleCallbackActive() && n > 0 && edges->size() >= n) {
        std::vector<int>               vertices(path->items);
        std::vector<std::vector<long>> ids(n);

        // The closing hop keeps all its edges; walking back from it, every
        // hop keeps the edges that can precede (forward) or follow
        // (inverted) a kept edge of the hop after it in path order.
        const TempEdge& closing = (*edges)[n - 1];
        for (int k = closing.first; k < closing.last; k++)
            ids[n - 1].push_back(closing.elem->eids[static_cast<size_t>(k)]);
        // bound starts at the closing hop's latest edge when forward, or its earliest when
        // inverted.
        int64_t bound = invert ? closing.elem->tstamps[static_cast<size_t>(closing.first)]
                               : closing.elem->tstamps[static_cast<size_t>(closing.last - 1)];
        for (size_t i = n - 1; i-- > 0;) {
            const TempEdge& r = (*edges)[i];
            if (r.elem == nullptr) {
                ids[i].push_back(r.eid);
                continue;
            }
            const std::vector<int>& ts = r.elem->tstamps;
            if (!invert) {
                int j = r.first;
                // Keeps the prefix strictly earlier than bound, then lowers bound to the latest
                // kept. With bound 7 and times 2, 5, 7, 9, it keeps 2 and 5 and bound becomes 5.
                while (j < r.last && ts[static_cast<size_t>(j)] < bound)
                    j++;
                for (int k = r.first; k < j; k++)
                    ids[i].push_back(r.elem->eids[static_cast<size_t>(k)]);
                // If nothing is kept, bound is left unchanged for the next hop back.
                if (j > r.first)
                    bound = ts[static_cast<size_t>(j - 1)];
            } else {
                int j = r.first;
                // The mirror case: keeps the suffix strictly later than bound, and bound rises to
                // the earliest kept edge.
                while (j < r.last && ts[static_cast<size_t>(j)] <= bound)
                    j++;
                for (int k = j; k < r.last; k++)
                    ids[i].push_back(r.elem->eids[static_cast<size_t>(k)]);
                if (j < r.last)
                    bound = ts[static_cast<size_t>(j)];
            }
        }
        processCycleBundle(vertices, ids);
    }
    // Adds every time-respecting combination in the bundle, not just 1.
    hist[static_cast<int>(n)] += countBundledCycles(*edges, invert);
}

namespace detail {

    void RunErrors::reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
    }

    void RunErrors::capture() noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first exception is kept; later captures just set the flag.
        if (!error_)
            error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }

    void RunErrors::rethrowIfFailed()
    {
        std::exception_ptr e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking and clearing under the lock leaves the holder empty for the next run, even
            // when this call then rethrows.
            e = error_;
            error_ = nullptr;
        }
        failed_.store(false, std::memory_order_relaxed);
        if (e)
            std::rethrow_exception(e);
    }

    RunErrors theRunErrors;

    void beginRun(int numThreads)
    {
        // Checked before any counter is sized; the message names the bounds and the value given.
        if (numThreads < 1 || numThreads > kMaxThreads)
            throw std::invalid_argument("The number of threads must be between 1 and " + std::to_string(kMaxThreads)
                                        + ", got " + std::to_string(numThreads) + ".");
        vertexVisits.ensureSlots(numThreads);
        preprocTimer.ensureSlots(numThreads);
        runErrors().reset();
    }

    void endRun() { runErrors().rethrowIfFailed(); }

    void checkBatch(const CompressedGraph* g, const std::vector<CompressedEdge>& batch)
    {
        // A null graph gives nv = 0, so every edge of a non-empty batch throws.
        const int64_t nv = g != nullptr ? static_cast<int64_t>(std::min(g->outEdges.size(), g->inEdges.size())) : 0;
        for (const CompressedEdge& e : batch) {
            if (e.src < 0 || e.dst < 0 || e.src >= nv || e.dst >= nv)
                throw std::out_of_range("Vertex index out of bounds.");
        }
    }

    int threadId() { return omp_get_thread_num(); }

    std::chrono::steady_clock::time_point statNow()
    {
#ifdef CLOCK_MONOTONIC_COARSE
        timespec ts;
        // Uses the coarse monotonic clock where it exists and succeeds; otherwise falls back to
        // steady_clock::now.
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
            return std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec)
                                                                                + std::chrono::nanoseconds(ts.tv_nsec)));
#endif
        return std::chrono::steady_clock::now();
    }

    double elapsedMs(const std::chrono::steady_clock::time_point& start)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(statNow() - start).count();
        // Negative spans clamp to 0, and whole milliseconds are scaled by 0.001, so 1500 ms
        // returns 1.5.
        return static_cast<double>(std::max<int64_t>(ms, 0)) * 0.001;
    }

} // namespace detail

} // namespace Gyrex
