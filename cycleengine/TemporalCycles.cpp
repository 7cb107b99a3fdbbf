// Temporal cycles: the 2SCENT search from one root edge, sequential
// (coarse grain: one root search per thread) or split into one OpenMP task
// per vertex entered (fine grain), and the drivers of algorithms 0 and 1.
//
// Every vertex carries a closing time: entering it at that time or later
// (earlier, in an inverted search) cannot lead back to the start vertex. A
// vertex that leads to no cycle keeps the time it was entered with and
// records in the unblock lists which predecessors it blocked; a cycle found
// through a vertex opens it again, and its blocked predecessors with it.
#include <omp.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "GyrexOuterLoop.h"
#include "GyrexSearch.h"

namespace Gyrex {

namespace {

    inline int64_t noTimeOf(bool invert) { return invert ? kTimeMax : kTimeMin; }
    inline int64_t cutTimeOf(bool invert) { return invert ? kTimeMin : kTimeMax; }
    inline int64_t laterOf(int64_t a, int64_t b, bool invert) { return invert ? std::min(a, b) : std::max(a, b); }
    inline bool    depthExceeded(size_t pathVertices) { return maxTempCycle >= 0 && pathVertices >= static_cast<size_t>(maxTempCycle); }

    // Usable edges of one hop: the bundle [lo, hi) of an adjacency entry and
    // e, the edge that leaves the neighbour the most time (the earliest in a
    // forward search, the latest in an inverted one).
    struct Hop {
        int     lo, hi;
        int64_t e;
    };

    // Forward: edges in (tc, tmax]; inverted: edges in [tmin, tc).
    inline bool usableHop(const std::vector<int>& ts, int64_t tc, int64_t bound, bool invert, Hop& h)
    {
        if (!invert) {
            h.lo = firstGreater(ts, tc);
            if (h.lo >= static_cast<int>(ts.size()) || ts[static_cast<size_t>(h.lo)] > bound)
                return false;
            h.e  = ts[static_cast<size_t>(h.lo)];
            h.hi = firstGreater(ts, bound, h.lo);
        } else {
            h.hi = firstGreaterEqual(ts, tc);
            if (h.hi == 0)
                return false;
            h.e = ts[static_cast<size_t>(h.hi - 1)];
            if (h.e < bound)
                return false;
            h.lo = firstGreaterEqual(ts, bound);
        }
        return true;
    }

    // The same for an entry met by a walk over [tc, bound] (forward) or
    // [bound, tc] (inverted); an entry of one edge needs no look inside.
    inline bool usableHop(const EntryRef& e, int64_t tc, int64_t bound, bool invert, Hop& h)
    {
        const SnapEdge* r = e.rec;
        if (r != nullptr && r->size == 1) {
            if (invert ? r->ts >= tc : r->ts <= tc)
                return false;
            h.lo = 0;
            h.hi = 1;
            h.e  = r->ts;
            return true;
        }
        return usableHop(e.elem->tstamps, tc, bound, invert, h);
    }

    inline int64_t hopLo(int64_t tc, int64_t bound, bool invert) { return invert ? bound : tc; }
    inline int64_t hopHi(int64_t tc, int64_t bound, bool invert) { return invert ? tc : bound; }

    // The part of a bundle that a neighbour with closing time c may still use.
    inline std::pair<int, int> cutAtClosingTime(const std::vector<int>& ts, const Hop& h, int64_t c, bool invert)
    {
        if (!invert)
            return { h.lo, std::min(firstGreaterEqual(ts, c, h.lo), h.hi) };
        return { std::min(std::max(firstGreater(ts, c), h.lo), h.hi), h.hi };
    }

    // Splits the full bundle at the child's result: good is the best edge
    // that reaches a cycle through the neighbour, bad the first one that does not.
    inline void splitBundle(const std::vector<int>& ts, int lo, int hi, int64_t child, bool invert, int64_t& good,
                            int64_t& bad)
    {
        const int64_t noTime = noTimeOf(invert);
        if (!invert) {
            const int p = std::min(firstGreaterEqual(ts, child, lo), hi);
            good        = p > lo ? ts[static_cast<size_t>(p - 1)] : noTime;
            bad         = p < hi ? ts[static_cast<size_t>(p)] : noTime;
        } else {
            const int p = std::min(firstGreater(ts, child, lo), hi);
            bad         = p > lo ? ts[static_cast<size_t>(p - 1)] : noTime;
            good        = p < hi ? ts[static_cast<size_t>(p)] : noTime;
        }
    }

    // A path vertex is closed at its arrival time, which bars every later
    // edge back to it; but a search cut by the depth bound reports success
    // without one, and the unblocking that follows can open a vertex that is
    // still on the path. The path is therefore checked as well (it is short
    // whenever it matters: the depth bound keeps it so).
    inline bool onPath(const ConcurrentList<int>& path, int x)
    {
        return std::find(path.items.begin(), path.items.end(), x) != path.items.end();
    }

} // namespace

void extend2scent(ExternalGraph*, int p, int64_t t, UnblockList& Ux, bool invert)
{
    int64_t* cur = Ux.find(p);
    if (cur == nullptr)
        Ux[p] = t;
    else if (invert ? t > *cur : t < *cur)
        *cur = t;
}

namespace {

    // Sets u's closing time to t and unblocks every predecessor waiting on u
    // for an edge that t admits.
    void releaseWaiting(ExternalGraph* g, int u, int64_t t, ClosingTimes& ct, UnblockLists& U, bool invert)
    {
        ct.set(u, t);
        UnblockList* Lu = U.find(u);
        if (Lu == nullptr || Lu->empty())
            return;

        std::vector<std::pair<int, int64_t>> due;
        Lu->forEach([&](int p, int64_t tp) {
            if (invert ? tp > t : tp < t)
                due.emplace_back(p, tp);
        });
        for (const auto& d : due)
            Lu->erase(d.first);

        // Deeper calls only see earlier (later, inverted) times, so they never
        // reopen u's list; the lists are not inserted into while unblocking.
        std::vector<std::pair<int, int64_t>> stay;
        for (const auto& d : due) {
            const int p = d.first;
            if (p == u)
                continue;
            const ColElemMap& m  = invert ? g->in(p) : g->out(p); // the edges p -> u (u -> p inverted)
            const auto        it = m.find(u);
            if (it == m.end())
                continue;
            const std::vector<int>& ts = it->second.tstamps;
            if (!invert) {
                const int     pos   = firstGreaterEqual(ts, t);
                const int64_t below = pos > 0 ? ts[static_cast<size_t>(pos - 1)] : kTimeMin;
                if (pos < static_cast<int>(ts.size()))
                    stay.emplace_back(p, ts[static_cast<size_t>(pos)]);
                unblock2scent(g, p, below, ct, U, invert);
            } else {
                const int     pos   = firstGreater(ts, t);
                const int64_t above = pos < static_cast<int>(ts.size()) ? ts[static_cast<size_t>(pos)] : kTimeMax;
                if (pos > 0)
                    stay.emplace_back(p, ts[static_cast<size_t>(pos - 1)]);
                unblock2scent(g, p, above, ct, U, invert);
            }
        }
        if (!stay.empty()) {
            UnblockList& L = U[u];
            for (const auto& r : stay) {
                if (!L.contains(r.first))
                    L[r.first] = r.second;
            }
        }
    }

    // Takes u, entered at time arrival, off the path with the search's result
    // lastp; returns the result its predecessor splits the bundle at.
    //
    // A search cut by the length bound, or handed to another thread, counts
    // as successful, and the unblocking that follows can reach back and open
    // a vertex that is still on the path. Predecessors that then queue on it
    // (for being on the path) wait for times it is already open at, and
    // unblock2scent, which acts only when it opens u further, would never
    // let them go: they are released here against how far u is open, and u
    // reports that as its result, so that its predecessor queues on it only
    // for times it is closed at.
    int64_t leaveVertex(ExternalGraph* g, int u, int64_t arrival, int64_t lastp, ClosingTimes& ct, UnblockLists& U,
                        bool invert)
    {
        const int64_t c = ct.get(u);
        if (c == arrival) {
            if (invert ? lastp < c : lastp > c) // as unblock2scent; noTime never opens
                releaseWaiting(g, u, lastp, ct, U, invert);
            return lastp;
        }
        const int64_t open = laterOf(lastp, c, invert);
        releaseWaiting(g, u, open, ct, U, invert);
        return open;
    }

} // namespace

void unblock2scent(ExternalGraph* g, int u, int64_t t, ClosingTimes& ct, UnblockLists& U, bool invert)
{
    const int64_t c = ct.get(u);
    if (invert ? t >= c : t <= c)
        return;
    releaseWaiting(g, u, t, ct, U, invert);
}

bool cycles2scent(ExternalGraph* g, EdgeData cur, ConcurrentList<int>* path, ConcurrentList<int64_t>* tpath,
                  ClosingTimes& ct, UnblockLists& U, CycleHist& hist, Seed* seed, bool invert)
{
    if (depthExceeded(path->size()))
        return true; // a longer cycle is not wanted; true keeps the callers from blocking
    detail::checkCancelled();
    const int64_t noTime = noTimeOf(invert);
    int64_t       lastp  = noTime;
    const int     u      = cur.vertex;
    const int64_t t      = cur.tstamp;
    vertexVisits.add(detail::threadId(), 1);

    path->push_back(u);
    tpath->push_back(t);
    ct.set(u, t);

    const int     s  = path->front();
    const int64_t t0 = tpath->front();
    int64_t       bound;
    if (!invert) {
        bound = windowEnd(t0, timeWindow);
        if (seed != nullptr && seed->maxTs != kTimeMin)
            bound = seed->maxTs;
    } else {
        bound = windowStart(t0, timeWindow);
    }

    g->forEachEntry(u, invert, hopLo(t, bound, invert), hopHi(t, bound, invert), [&](const EntryRef& e) {
        const int x = e.nbr;
        if (x == u)
            return;
        if (seed != nullptr && seed->excludes(x))
            return;
        Hop h;
        if (!usableHop(e, t, bound, invert, h))
            return;
        const std::vector<int>& ts = e.elem->tstamps;
        const int               n  = h.hi - h.lo;
        for (int k = 0; k < n; k++) {
            const int64_t c = ts[static_cast<size_t>(invert ? h.hi - 1 - k : h.lo + k)];
            if (x == s) {
                lastp = laterOf(lastp, c, invert);
                tpath->push_back(c);
                recordCycle(path, hist, nullptr);
                tpath->pop_back();
                continue;
            }
            const int64_t closing = ct.get(x);
            if ((invert ? c <= closing : closing <= c) || onPath(*path, x)) {
                extend2scent(g, u, c, U[x], invert);
                break;
            }
            if (!cycles2scent(g, EdgeData { x, c }, path, tpath, ct, U, hist, seed, invert))
                break; // a later (earlier) edge to x cannot do better
            lastp = laterOf(lastp, c, invert);
        }
    });

    if (lastp == noTime && (maxTempCycle < 0 || ct.get(u) == t)) {
        path->pop_back();
        tpath->pop_back();
        extend2scent(g, path->back(), t, U[u], invert);
        return false;
    }
    leaveVertex(g, u, t, lastp, ct, U, invert);
    path->pop_back();
    tpath->pop_back();
    return true;
}

int64_t cycles2scentBundled(ExternalGraph* g, EdgeData cur, EdgeData root, ConcurrentList<int>* path,
                            ConcurrentList<TempEdge>* epath, ClosingTimes& ct, UnblockLists& U, CycleHist& hist,
                            Seed* seed, bool invert)
{
    const int64_t noTime = noTimeOf(invert);
    if (depthExceeded(path->size()))
        return cutTimeOf(invert);
    detail::checkCancelled();
    const int u = cur.vertex;
    path->push_back(u);
    const int64_t tc = epath->empty() ? cur.tstamp : epath->back().tstamp;
    ct.set(u, tc);
    vertexVisits.add(detail::threadId(), 1);
    int64_t lastp = noTime;

    const int     s  = root.vertex;
    const int64_t t0 = root.tstamp;
    int64_t       bound;
    if (!invert) {
        bound = windowEnd(t0, timeWindow);
        if (seed != nullptr && seed->maxTs != kTimeMin)
            bound = seed->maxTs;
    } else {
        bound = windowStart(t0, timeWindow);
    }

    g->forEachEntry(u, invert, hopLo(tc, bound, invert), hopHi(tc, bound, invert), [&](const EntryRef& e) {
        const int x = e.nbr;
        if (x == u)
            return;
        if (seed != nullptr && seed->excludes(x))
            return;
        Hop h;
        if (!usableHop(e, tc, bound, invert, h))
            return;
        const ColElem& ce = *e.elem;
        if (x == s) {
            epath->push_back(TempEdge { x, h.e, -1, &ce, h.lo, h.hi });
            recordBundledCycle(path, epath, hist, invert);
            epath->pop_back();
            lastp = laterOf(lastp, invert ? entryTs(e, h.lo) : entryTs(e, h.hi - 1), invert);
            return;
        }
        const int64_t closing = ct.get(x);
        if ((invert ? h.e <= closing : h.e >= closing) || onPath(*path, x)) {
            extend2scent(g, u, h.e, U[x], invert);
            return;
        }
        const std::vector<int>&   ts = ce.tstamps;
        const std::pair<int, int> r  = cutAtClosingTime(ts, h, closing, invert);
        epath->push_back(TempEdge { x, h.e, -1, &ce, r.first, r.second });
        const int64_t child = cycles2scentBundled(g, EdgeData { x, h.e }, root, path, epath, ct, U, hist, seed, invert);
        epath->pop_back();
        int64_t good, bad;
        splitBundle(ts, h.lo, h.hi, child, invert, good, bad);
        lastp = laterOf(lastp, good, invert);
        if (bad != noTime)
            extend2scent(g, u, bad, U[x], invert);
    });

    // Without a length bound nothing opens a vertex on the path here, and
    // one that found nothing has nothing to release.
    if (lastp != noTime || maxTempCycle >= 0)
        lastp = leaveVertex(g, u, tc, lastp, ct, U, invert);
    path->pop_back();
    return lastp;
}

namespace {

    // ---------------------------------------------------------------
    // Fine-grained search: one task per vertex entered. The tasks of one
    // root search that run on one thread share a search state; OpenMP's
    // rule for tied tasks (a thread waiting in a task runs only that task's
    // descendants) keeps their changes in depth-first order. A task that
    // another thread picks up copies the state as it was when the task was
    // created and goes on with the copy.

    // Set for a run on more than one thread: a task may then be taken over,
    // and its whole bundle counts as good for its parent (see execute()).
    bool tasksMayMove = false;

    struct SharedSearchState {
        ExternalGraph*                           graph = nullptr;
        detail::InPlace<ConcurrentList<int>>      path;
        detail::InPlace<ConcurrentList<TempEdge>> epath;
        detail::InPlace<ClosingTimes>             ct;
        detail::InPlace<UnblockLists>             U;
        detail::InPlace<ConcurrentList<int64_t>>  savedCt; // closing time of each path vertex before it was entered
        HashSet                                  onPath;  // the vertices of path
        regMutexWrapper                          mutex;
        int                                      refCount = 1;
        spinlock                                 refLock;
        bool                                     invert = false;

        SharedSearchState(ExternalGraph* g, bool inv)
            : graph(g)
            , ct(inv ? kTimeMin : kTimeMax)
            , invert(inv)
        {
            path->items.reserve(16);
            epath->items.reserve(16);
            savedCt->items.reserve(16);
        }

        void retain()
        {
            refLock.lock();
            refCount++;
            refLock.unlock();
        }

        static void release(SharedSearchState* s)
        {
            s->refLock.lock();
            const int left = --s->refCount;
            s->refLock.unlock();
            if (left <= 0)
                delete s;
        }
    };

    struct RootTempJohnTask {
        bool                            done       = false;
        bool                            fineGrained = false;
        bool                            invert     = false;
        int                             numThreads = 1;
        ExternalGraph*                  graph      = nullptr;
        ConcurrentContainer<CycleHist>* hist       = nullptr;
        int                             part       = 0;
        int                             nParts     = 1;
        virtual ~RootTempJohnTask() = default;
        virtual void execute();
    };

    struct RootBatchTempJohnTask {
        bool                            done       = false;
        int                             numThreads = 1;
        bool                            fineGrained = false;
        bool                            invert     = false;
        ExternalGraph*                  graph      = nullptr;
        ConcurrentContainer<CycleHist>* hist       = nullptr;
        std::vector<CompressedEdge>*    batch      = nullptr;
        virtual ~RootBatchTempJohnTask() = default;
        virtual void execute();
    };

    class TempJohnsonsTask;

    struct OuterLoopTempJohnTask {
        int                             start;
        int                             next;
        int64_t                         eid;
        int64_t                         tstamp;
        ConcurrentContainer<CycleHist>* hist;
        TempJohnsonsTask*               rootTask = nullptr;
        ExternalGraph*                  graph;
        bool                            done = false;
        bool                            fineGrained;
        bool                            invert;

        OuterLoopTempJohnTask(int s, int n, int64_t t, int64_t id, ConcurrentContainer<CycleHist>* h, ExternalGraph* g,
                              bool fine, bool inv)
            : start(s)
            , next(n)
            , eid(id)
            , tstamp(t)
            , hist(h)
            , graph(g)
            , fineGrained(fine)
            , invert(inv)
        {
        }
        virtual ~OuterLoopTempJohnTask() = default;
        virtual void execute()
        {
            if (done)
                return;
            if (fineGrained)
                runFineGrained();
            else
                runCoarseGrained();
            done = true;
        }
        void runCoarseGrained();
        void runFineGrained();
    };

    class TempJohnsonsTask {
    public:
        std::pair<int, int>             parentRange { 0, 0 };
        ConcurrentContainer<CycleHist>* hist;
        int                             vertex;
        TempEdge                        edge;
        EdgeData                        root;
        ConcurrentList<int>*            path;
        ConcurrentList<TempEdge>*       epath;
        ClosingTimes*                   ct;
        UnblockLists*                   U;
        ExternalGraph*                  graph;
        const HashMap*                  cycleUnion; // its keys
        spinlock                        lastpLock;
        TempJohnsonsTask*               parent;
        int64_t                         lastp;
        bool                            invert;
        bool                            isNew = true;
        int                             threadId;
        std::vector<TempJohnsonsTask*>  children;
        int                             pathSize;
        SharedSearchState*              shared;
        int64_t                         noTime;

        TempJohnsonsTask(ConcurrentContainer<CycleHist>* h, int v, const TempEdge& e, EdgeData r, SharedSearchState* st,
                         const HashMap* cunion, TempJohnsonsTask* par, int tid, int psize)
            : hist(h)
            , vertex(v)
            , edge(e)
            , root(r)
            , path(st->path.get())
            , epath(st->epath.get())
            , ct(st->ct.get())
            , U(st->U.get())
            , graph(st->graph)
            , cycleUnion(cunion)
            , parent(par)
            , lastp(noTimeOf(st->invert))
            , invert(st->invert)
            , threadId(tid)
            , pathSize(psize)
            , shared(st)
            , noTime(noTimeOf(st->invert))
        {
        }
        virtual ~TempJohnsonsTask() = default;

        void execute();

    private:
        void takePrivateCopy(int tid);
        void scan();
        static void SpawnTask(TempJohnsonsTask* child);
        void        raiseLastp(int64_t t)
        {
            lastpLock.lock();
            lastp = laterOf(lastp, t, invert);
            lastpLock.unlock();
        }
    };

    void TempJohnsonsTask::SpawnTask(TempJohnsonsTask* child)
    {
#pragma omp task firstprivate(child)
        child->execute();
    }

    void TempJohnsonsTask::takePrivateCopy(int tid)
    {
        SharedSearchState*                 old = shared;
        std::unique_ptr<SharedSearchState> st(new SharedSearchState(old->graph, old->invert));
        {
            std::lock_guard<abstractMutex> lock(old->mutex);
            *st->ct      = *old->ct;
            *st->U       = *old->U;
            *st->path    = *old->path;
            *st->savedCt = *old->savedCt;
            st->onPath   = old->onPath;
            const size_t keep = static_cast<size_t>(std::max(pathSize - 1, 0));
            st->epath->concurrent = old->epath->concurrent;
            st->epath->items.assign(old->epath->items.begin(),
                                    old->epath->items.begin()
                                        + static_cast<std::ptrdiff_t>(std::min(keep, old->epath->size())));
        }
        // Back to the moment this task was created: the vertices entered
        // since then leave the path, each opened at least as far as it was
        // before the path entered it.
        while (st->path->size() > static_cast<size_t>(pathSize)) {
            const int     x     = st->path->back();
            const int64_t saved = st->savedCt->empty() ? st->ct->noValue : st->savedCt->back();
            st->path->pop_back();
            st->onPath.erase(x);
            if (!st->savedCt->empty())
                st->savedCt->pop_back();
            // x may have been opened past that while on the path: waiting
            // predecessors are released against how far it is open.
            releaseWaiting(graph, x, laterOf(saved, st->ct->get(x), invert), *st->ct, *st->U, invert);
        }
        for (int i = 1; i < pathSize && static_cast<size_t>(i) < st->path->size(); i++)
            st->ct->set((*st->path)[static_cast<size_t>(i)], (*st->epath)[static_cast<size_t>(i - 1)].tstamp);

        threadId = tid;
        shared   = st.release();
        path     = shared->path.get();
        epath    = shared->epath.get();
        ct       = shared->ct.get();
        U        = shared->U.get();
        SharedSearchState::release(old);
    }

    void TempJohnsonsTask::scan()
    {
        const int64_t t  = edge.tstamp;
        const int64_t t0 = root.tstamp;
        const int64_t bound = invert ? windowStart(t0, timeWindow) : windowEnd(t0, timeWindow);
        graph->forEachEntry(vertex, invert, hopLo(t, bound, invert), hopHi(t, bound, invert), [&](const EntryRef& e) {
            const int x = e.nbr;
            if (x == vertex)
                return;
            if (cycleUnion != nullptr && !cycleUnion->contains(x))
                return;
            Hop h;
            if (!usableHop(e, t, bound, invert, h))
                return;
            const ColElem&          ce = *e.elem;
            const std::vector<int>& ts = ce.tstamps;
            if (x == root.vertex) {
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    epath->push_back(TempEdge { x, h.e, -1, &ce, h.lo, h.hi });
                }
                CycleHist& slot = hist->use(detail::threadId());
                recordBundledCycle(path, epath, slot, invert);
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    epath->pop_back();
                }
                raiseLastp(invert ? entryTs(e, h.lo) : entryTs(e, h.hi - 1));
                return;
            }
            // A vertex on the path is closed at its arrival time, so the
            // check below bars it; the explicit test keeps the path simple
            // even where a copied state has opened one.
            const int64_t closing = ct->get(x);
            if ((invert ? h.e <= closing : h.e >= closing) || shared->onPath.contains(x)) {
                std::lock_guard<abstractMutex> lock(shared->mutex);
                extend2scent(graph, vertex, h.e, (*U)[x], invert);
                return;
            }
            const std::pair<int, int> r = cutAtClosingTime(ts, h, closing, invert);
            TempJohnsonsTask* child = new TempJohnsonsTask(hist, x, TempEdge { x, h.e, -1, &ce, r.first, r.second },
                                                           root, shared, cycleUnion, this, detail::threadId(),
                                                           static_cast<int>(path->size()));
            child->parentRange = { h.lo, h.hi };
            children.push_back(child);
            shared->retain();
            SpawnTask(child);
        });
    }

    void TempJohnsonsTask::execute()
    {
        bool entered = false, skipped = false;
        detail::guarded([&] {
            const int tid = detail::threadId();
            if (tid != threadId)
                takePrivateCopy(tid);
            detail::checkCancelled();
            if (isNew) {
                isNew = false;
                std::lock_guard<abstractMutex> lock(shared->mutex);
                // The neighbour was open when this task was created, but a
                // sibling explored before it may have closed it since. The
                // sequential search would not enter it now: entering would
                // move its closing time later without unblocking the vertices
                // waiting on it, and lose their cycles.
                if (parent != nullptr && (invert ? edge.tstamp <= ct->get(vertex) : edge.tstamp >= ct->get(vertex))) {
                    extend2scent(graph, path->back(), edge.tstamp, (*U)[vertex], invert);
                    skipped = true;
                    return;
                }
                vertexVisits.add(tid, 1);
                path->push_back(vertex);
                shared->onPath.insert(vertex);
                epath->push_back(edge);
                pathSize++;
                shared->savedCt->push_back(ct->get(vertex));
                ct->set(vertex, edge.tstamp);
                entered = true;
            }
            if (maxTempCycle >= 0 && static_cast<size_t>(maxTempCycle) < path->size())
                lastp = cutTimeOf(invert); // cut: the whole range counts as good
            else
                scan();
        });

#pragma omp taskwait
        for (TempJohnsonsTask* c : children)
            delete c;
        children.clear();

        if (entered && !detail::runErrors().failed()) {
            detail::guarded([&] {
                int64_t good = noTime, bad = noTime;
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    const int p = (*path)[path->size() - 2];
                    path->pop_back();
                    shared->onPath.erase(vertex);
                    pathSize--;
                    shared->savedCt->pop_back();
                    epath->pop_back();
                    // Only a search cut by the length bound or a task taken
                    // over opens a vertex on the path; without either, one
                    // that found nothing has nothing to release.
                    int64_t result = lastp;
                    if (lastp != noTime || maxTempCycle >= 0 || tasksMayMove)
                        result = leaveVertex(graph, vertex, edge.tstamp, lastp, *ct, *U, invert);
                    if (parent != nullptr) {
                        // A task that ran on a copy of the state (taken over
                        // by another thread) left its closing times and
                        // unblock lists in that copy. Blocking the parent on
                        // its result would leave the parent's state with a
                        // closing time that no unblock list leads back to;
                        // the whole bundle counts as good instead, as for a
                        // search cut by the depth bound.
                        if (shared != parent->shared)
                            result = cutTimeOf(invert);
                        splitBundle(edge.elem->tstamps, parentRange.first, parentRange.second, result, invert, good,
                                    bad);
                        if (bad != noTime)
                            extend2scent(graph, p, bad, (*U)[vertex], invert);
                    }
                }
                if (parent != nullptr)
                    parent->raiseLastp(good);
            });
        }
        if (skipped && parent != nullptr && shared != parent->shared && !detail::runErrors().failed()) {
            // Skipped in a copy of the state: the parent's state never saw why.
            int64_t good, bad;
            splitBundle(edge.elem->tstamps, parentRange.first, parentRange.second, cutTimeOf(invert), invert, good, bad);
            parent->raiseLastp(good);
        }
        SharedSearchState::release(shared);
        shared = nullptr;
    }

    // Reused by the coarse root searches of one thread: a root search is
    // small and allocating its maps anew each time would dominate it.
    struct CoarseScratch {
        HashMap                  cunion;
        ClosingTimes             ct;
        UnblockLists             U;
        ConcurrentList<int>      path;
        ConcurrentList<TempEdge> epath;
        ConcurrentList<int64_t>  tpath;
    };

    void OuterLoopTempJohnTask::runCoarseGrained()
    {
        const int                           tid  = detail::threadId();
        CycleHist&                          slot = hist->use(tid);
        detail::ScratchLease<CoarseScratch> lease;
        CoarseScratch&                      scratch = *lease;

        Seed seed;
        if (useCUnion) {
            const auto began = detail::statNow();
            scratch.cunion.reset();
            fillCycleUnionMap(graph, EdgeData { next, tstamp }, start, timeWindow, scratch.cunion, invert, true);
            preprocTimer.add(tid, detail::elapsedMs(began));
            seed.candidateMap = &scratch.cunion;
        }
        scratch.ct.reset();
        scratch.ct.noValue = invert ? kTimeMin : kTimeMax;
        scratch.U.reset();
        scratch.path.items.clear();
        scratch.path.push_back(start);
        if (!disablePathBundling) {
            scratch.epath.items.clear();
            scratch.epath.push_back(TempEdge { next, tstamp, eid, nullptr, -1, -1 });
            cycles2scentBundled(graph, EdgeData { next, tstamp }, EdgeData { start, tstamp }, &scratch.path,
                                &scratch.epath, scratch.ct, scratch.U, slot, useCUnion ? &seed : nullptr, invert);
        } else {
            scratch.tpath.items.clear();
            cycles2scent(graph, EdgeData { next, tstamp }, &scratch.path, &scratch.tpath, scratch.ct, scratch.U, slot,
                         useCUnion ? &seed : nullptr, invert);
        }
    }

    void OuterLoopTempJohnTask::runFineGrained()
    {
        // The union lives until every task of this root search has ended,
        // which happens before the first task's execute() returns.
        detail::ScratchLease<CoarseScratch> lease;
        const HashMap*                      cunion = nullptr;
        if (useCUnion) {
            const auto began = detail::statNow();
            lease->cunion.reset();
            fillCycleUnionMap(graph, EdgeData { next, tstamp }, start, timeWindow, lease->cunion, invert, true);
            preprocTimer.add(detail::threadId(), detail::elapsedMs(began));
            cunion = &lease->cunion;
        }
        SharedSearchState* st = new SharedSearchState(graph, invert);
        try {
            st->path->push_back(start);
            st->onPath.insert(start);
        } catch (...) {
            delete st;
            throw;
        }
        // The first task releases the state.
        TempJohnsonsTask first(hist, next, TempEdge { next, tstamp, eid, nullptr, -1, -1 }, EdgeData { start, tstamp },
                               st, cunion, nullptr, detail::threadId(), 1);
        rootTask = &first;
        first.execute();
        rootTask = nullptr;
    }

    // The root-edge function: the whole search of one root edge.
    struct TemporalRootEdge {
        ConcurrentContainer<CycleHist>* hist;
        ExternalGraph*                  graph;
        bool                            fine;
        bool                            invert;

        void operator()(int s, int n, int64_t t, int64_t eid) const
        {
            if (!rootMayClose(graph, s, n, windowLo(t, timeWindow, invert), windowHi(t, timeWindow, invert), invert))
                return;
            OuterLoopTempJohnTask o(s, n, t, eid, hist, graph, fine, invert);
            if (fine)
                o.runFineGrained();
            else
                o.runCoarseGrained();
        }
    };

    void RootTempJohnTask::execute()
    {
        invert = invertSearch;
        if (done)
            return;
        TemporalRootEdge f { hist, graph, fineGrained, invert };
        tasksMayMove = numThreads > 1;
        omp_set_num_threads(numThreads);
#pragma omp parallel
        parallelOuterLoop(graph, invert, part, nParts, f);
        done = true;
    }

    void RootBatchTempJohnTask::execute()
    {
        if (done)
            return;
        TemporalRootEdge f { hist, graph, fineGrained, invert };
        const int        n = batch != nullptr ? static_cast<int>(std::min<size_t>(batch->size(), INT32_MAX)) : 0;
        tasksMayMove = numThreads > 1;
        omp_set_num_threads(numThreads);
#pragma omp parallel
        parallelOuterLoopBatch(batch, n, invert, 0, 1, f);
        done = true;
    }

    ConcurrentContainer<CycleHist>& ptCycleHist()
    {
        static ConcurrentContainer<CycleHist> h;
        return h;
    }

    void wholeGraphTemporal(ExternalGraph* g, CycleHist& out, int numThreads, bool fine, bool sharedHist)
    {
        detail::beginRun(numThreads);
        SnapshotScope                   snap(g, numThreads, true);
        ConcurrentContainer<CycleHist>  local;
        ConcurrentContainer<CycleHist>& hist = sharedHist ? ptCycleHist() : local;
        if (sharedHist)
            hist.clearValues();
        hist.resize(numThreads);

        RootTempJohnTask task;
        task.fineGrained = fine;
        task.numThreads  = numThreads;
        task.graph       = g;
        task.hist        = &hist;
        task.invert      = invertSearch;
        task.execute();
        detail::endRun();
        combineCycleHistogram(hist, out);
    }

    void batchTemporal(ExternalGraph* g, std::vector<CompressedEdge>& batch, ConcurrentContainer<CycleHist>& hist,
                       int numThreads, bool invert, bool fine)
    {
        detail::beginRun(numThreads);
        detail::checkBatch(g->graph, batch);
        SnapshotScope snap(g, numThreads, snapshotPaysOff(g, batch.size()));
        if (hist.slots() < numThreads)
            hist.resize(numThreads);
        RootBatchTempJohnTask task;
        task.numThreads  = numThreads;
        task.fineGrained = fine;
        task.invert      = invert;
        task.graph       = g;
        task.hist        = &hist;
        task.batch       = &batch;
        task.execute();
        detail::endRun();
    }

} // namespace

void allCyclesTempJohnsonFineGrained(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    wholeGraphTemporal(g, hist, numThreads, true, true);
}

void allCyclesTempJohnsonCoarseGrained(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    wholeGraphTemporal(g, hist, numThreads, false, false);
}

void allCyclesTempJohnsonFineGrainedNew(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    wholeGraphTemporal(g, hist, numThreads, true, false);
}

void allCyclesTempJohnsonCoarseGrainedNew(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    wholeGraphTemporal(g, hist, numThreads, false, false);
}

void allCyclesTempJohnsonFineGrainedBatch(ExternalGraph* g, std::vector<CompressedEdge>& batch,
                                          ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert)
{
    batchTemporal(g, batch, hist, numThreads, invert, true);
}

void allCyclesTempJohnsonCoarseGrainedBatch(ExternalGraph* g, std::vector<CompressedEdge>& batch,
                                            ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert)
{
    batchTemporal(g, batch, hist, numThreads, invert, false);
}

} // namespace Gyrex
