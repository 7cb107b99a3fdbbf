// Length-constrained cycles: simple cycles of at most len edges through a
// root edge, every other hop with an edge inside the root's window
// (algorithms 2 and 3).
//
// The search per root edge is a depth-first search bounded by the length and
// pruned with barriers: the barrier of a vertex is a lower bound on its hops
// back to the start vertex. A vertex that leads to no cycle within the hops
// left gets a barrier that keeps the search out of it at this depth or
// deeper; a cycle found through a vertex lowers its barrier, and its
// predecessors' (the bounded-length cycle search of Gupta and Suzumura). The
// hop distances to the start vertex, found beforehand by a bounded
// breadth-first search, prune vertices that cannot close a cycle in time.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "GyrexOuterLoop.h"
#include "GyrexSearch.h"

namespace Gyrex {

namespace {

    bool onPathAfterStart(const ConcurrentList<int>& path, int w)
    {
        for (size_t i = 1; i < path.size(); i++) {
            if (path[i] == w)
                return true;
        }
        return false;
    }

    // What the barrier updates of one root search share; one argument keeps
    // the recursion cheap.
    struct BarrierWalk {
        ExternalGraph*       g;
        ConcurrentList<int>* path;
        HashMap&             barriers;
        int64_t              t0;
        bool                 invert;
        const BatchTies*     fresh;
    };

    // Lowers the barrier of v to b (force: sets it) and propagates b + 1 to
    // its predecessors in the search direction that are off the path.
    void updateBarrier(const BarrierWalk& w, int v, int b, bool force)
    {
        if (!force && w.barriers.get(v) <= b)
            return;
        vertexVisits.add(detail::threadId(), 1);
        w.barriers.set(v, b);
        // in locals: the walk below writes memory the compiler cannot tell apart from w
        const int64_t              t0     = w.t0;
        const bool                 invert = w.invert;
        const BatchTies*           fresh  = w.fresh;
        const ConcurrentList<int>& path   = *w.path;
        const int                  s      = path.front();
        w.g->forEachEntry(v, !invert, windowLo(t0, timeWindow, invert), windowHi(t0, timeWindow, invert),
                          [&](const EntryRef& e) {
                              const int x = e.nbr;
                              if (x == v)
                                  return;
                              if (!entryInWindow(e, t0, timeWindow, s, x, invert, fresh))
                                  return;
                              if (onPathAfterStart(path, x))
                                  return;
                              updateBarrier(w, x, b + 1, false);
                          });
    }

    // Hop distance back to s, into out (noValue k + 1), of every vertex that
    // could still close a cycle of at most k edges: the search only asks
    // about a vertex it would enter as the third vertex of the path or later,
    // so distances beyond k - 2 prune the same as absent ones and are not
    // searched for.
    void findKHopAncestors(ExternalGraph* g, int s, int k, HashMap& out, std::vector<std::pair<int, int>>& queue,
                           int64_t t0, bool invert, const BatchTies* fresh)
    {
        const auto start = detail::statNow();
        if (k + 1 != 0)
            out.set(s, 0);
        const int depth = k - 2;
        queue.clear();
        queue.emplace_back(s, 0);
        const int64_t lo = windowLo(t0, timeWindow, invert), hi = windowHi(t0, timeWindow, invert);
        for (size_t head = 0; head < queue.size(); head++) {
            const int x = queue[head].first;
            const int d = queue[head].second;
            if (d >= depth)
                continue;
            if (head + 1 < queue.size())
                g->prefetchEdges(queue[head + 1].first, !invert);
            g->forEachEntry(x, !invert, lo, hi, [&](const EntryRef& e) {
                const int y = e.nbr;
                if (y == x)
                    return;
                if (out.contains(y))
                    return;
                if (!entryInWindow(e, t0, timeWindow, s, y, invert, fresh))
                    return;
                out.set(y, d + 1);
                queue.emplace_back(y, d + 1);
            });
        }
        preprocTimer.add(detail::threadId(), detail::elapsedMs(start));
    }

    // Reused by the coarse root searches of one thread: a root search is
    // small and allocating its maps anew each time would dominate it.
    struct CoarseScratch {
        HashMap                          kHop;
        HashMap                          barriers { 0 };
        ConcurrentList<int>              path;
        ConcurrentList<TempEdge>         epath;
        std::vector<std::pair<int, int>> queue;
    };

    int lenConstrainedJohnson(ExternalGraph* g, int v, int L, ConcurrentList<int>* path,
                              ConcurrentList<TempEdge>* edgePath, HashMap& barriers, CycleHist& hist, HashMap* kHop,
                              int64_t t0, bool invert, const BatchTies* fresh)
    {
        detail::checkCancelled();
        vertexVisits.add(detail::threadId(), 1);
        int F = L + 1;
        path->push_back(v);
        const int s = path->front();
        if (v == s && path->size() > 1) {
            path->pop_back();
            recordCycle(path, hist, edgePath);
            return 0;
        }
        const int p = static_cast<int>(path->size());
        if (p < L) {
            g->forEachEntry(v, invert, windowLo(t0, timeWindow, invert), windowHi(t0, timeWindow, invert),
                            [&](const EntryRef& e) {
                                const int w = e.nbr;
                                if (w == v || onPathAfterStart(*path, w))
                                    return;
                                if (kHop != nullptr && w != s && kHop->get(w) + p >= L)
                                    return;
                                if (p + 1 + barriers.get(w) > L)
                                    return;
                                const std::pair<int, int> r = entryInterval(e, t0, timeWindow, s, v, invert, fresh);
                                if (r.first >= r.second)
                                    return;
                                const ColElem& ce = *e.elem;
                                edgePath->push_back(TempEdge { w, entryTs(e, r.first), 0, &ce,
                                                               r.first, r.second });
                                const int res
                                    = lenConstrainedJohnson(g, w, L, path, edgePath, barriers, hist, kHop, t0, invert,
                                                            fresh);
                                edgePath->pop_back();
                                if (res != L + 1)
                                    F = std::min(F, res + 1);
                            });
        }
        if (F != L + 1) {
            updateBarrier(BarrierWalk { g, path, barriers, t0, invert, fresh }, v, F, true);
            path->pop_back();
            return F;
        }
        barriers.set(v, L - p + 1);
        path->pop_back();
        return L + 1;
    }

    // ---------------------------------------------------------------
    // Fine-grained form: one task per vertex entered, sharing one search
    // state per thread (see the temporal tasks for the scheme).

    struct LCCyclesSharedState {
        ExternalGraph*                            graph;
        int                                       len;
        int64_t                                   startTs;
        detail::InPlace<ConcurrentList<int>>      path;
        detail::InPlace<ConcurrentList<TempEdge>> epath;
        detail::InPlace<HashMap>                  barriers;
        regMutexWrapper                           mutex;
        int                                       refCount = 1;
        bool                                      invert;
        spinlock                                  refLock;
        const BatchTies*                          fresh; // see LCRootEdge

        LCCyclesSharedState(ExternalGraph* g, int l, int64_t t0, bool inv, const BatchTies* f)
            : graph(g)
            , len(l)
            , startTs(t0)
            , barriers(0)
            , invert(inv)
            , fresh(f)
        {
            path->items.reserve(16);
            epath->items.reserve(16);
        }

        void retain()
        {
            refLock.lock();
            refCount++;
            refLock.unlock();
        }

        static void release(LCCyclesSharedState* s)
        {
            s->refLock.lock();
            const int left = --s->refCount;
            s->refLock.unlock();
            if (left <= 0)
                delete s;
        }
    };

    class LCCyclesTask {
    public:
        ConcurrentContainer<CycleHist>* hist;
        int                             vertex;
        TempEdge                        edge;
        ConcurrentList<int>*            path;
        ConcurrentList<TempEdge>*       epath;
        HashMap*                        barriers;
        ExternalGraph*                  graph;
        int                             lenBound;
        int64_t                         startTs;
        LCCyclesTask*                   parent;
        spinlock                        distLock;
        int                             dist;
        HashMap*                        kHop;
        bool                            isNew = true;
        bool                            invert;
        bool                            searched = false;
        int                             threadId;
        std::vector<LCCyclesTask*>      children;
        int                             pathSize;
        LCCyclesSharedState*            shared;

        LCCyclesTask(ConcurrentContainer<CycleHist>* h, int v, const TempEdge& e, LCCyclesSharedState* st, int L,
                     LCCyclesTask* par, HashMap* khop, int tid, int psize)
            : hist(h)
            , vertex(v)
            , edge(e)
            , path(st->path.get())
            , epath(st->epath.get())
            , barriers(st->barriers.get())
            , graph(st->graph)
            , lenBound(L)
            , startTs(st->startTs)
            , parent(par)
            , dist(L + 1)
            , kHop(khop)
            , invert(st->invert)
            , threadId(tid)
            , pathSize(psize)
            , shared(st)
        {
        }
        virtual ~LCCyclesTask() = default;

        void execute();

    private:
        void        takePrivateCopy(int tid);
        void        scan();
        static void SpawnTask(LCCyclesTask* child);
        void        lowerDist(int d)
        {
            distLock.lock();
            dist = std::min(dist, d);
            distLock.unlock();
        }
    };

    void LCCyclesTask::SpawnTask(LCCyclesTask* child)
    {
#pragma omp task firstprivate(child)
        child->execute();
    }

    void LCCyclesTask::takePrivateCopy(int tid)
    {
        LCCyclesSharedState*                 old = shared;
        std::unique_ptr<LCCyclesSharedState> st(
            new LCCyclesSharedState(old->graph, old->len, old->startTs, old->invert, old->fresh));
        {
            std::lock_guard<abstractMutex> lock(old->mutex);
            *st->barriers     = *old->barriers;
            *st->path         = *old->path;
            const size_t keep = static_cast<size_t>(std::max(pathSize - 1, 0));
            st->epath->concurrent = old->epath->concurrent;
            st->epath->items.assign(old->epath->items.begin(),
                                    old->epath->items.begin()
                                        + static_cast<std::ptrdiff_t>(std::min(keep, old->epath->size())));
        }
        // The vertices entered since this task was created leave the path and
        // lose their barriers, which opens their predecessors again.
        while (st->path->size() > static_cast<size_t>(pathSize)) {
            const int x = st->path->back();
            st->path->pop_back();
            updateBarrier(BarrierWalk { graph, st->path.get(), *st->barriers, startTs, invert, st->fresh }, x, 0, true);
        }
        threadId = tid;
        shared   = st.release();
        path     = shared->path.get();
        epath    = shared->epath.get();
        barriers = shared->barriers.get();
        LCCyclesSharedState::release(old);
    }

    void LCCyclesTask::scan()
    {
        const int s = path->front();
        const int p = static_cast<int>(path->size());
        if (p < lenBound) {
            graph->forEachEntry(
                vertex, invert, windowLo(startTs, timeWindow, invert), windowHi(startTs, timeWindow, invert),
                [&](const EntryRef& e) {
                    const int w = e.nbr;
                    if (kHop != nullptr && w != s && kHop->get(w) + p >= lenBound)
                        return;
                    if (w == vertex || onPathAfterStart(*path, w))
                        return;
                    if (p + 1 + barriers->get(w) > lenBound)
                        return;
                    const std::pair<int, int> r
                        = entryInterval(e, startTs, timeWindow, s, vertex, invert, shared->fresh);
                    if (r.first >= r.second)
                        return;
                    const ColElem& ce = *e.elem;
                    LCCyclesTask* child = new LCCyclesTask(
                        hist, w, TempEdge { w, entryTs(e, r.first), 0, &ce, r.first, r.second },
                        shared, lenBound, this, kHop, detail::threadId(), p);
                    children.push_back(child);
                    shared->retain();
                    SpawnTask(child);
                });
        }
        searched = true;
    }

    void LCCyclesTask::execute()
    {
        bool entered = false;
        bool closing = false;
        detail::guarded([&] {
            const int tid = detail::threadId();
            if (tid != threadId)
                takePrivateCopy(tid);
            detail::checkCancelled();
            if (isNew) {
                isNew = false;
                vertexVisits.add(tid, 1);
                std::lock_guard<abstractMutex> lock(shared->mutex);
                path->push_back(vertex);
                pathSize++;
                epath->push_back(edge);
                entered = true;
            }
            if (vertex == path->front() && path->size() > 1) {
                closing = true;
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    path->pop_back();
                    pathSize--;
                }
                recordCycle(path, hist->use(tid), epath);
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    epath->pop_back();
                }
                if (parent != nullptr)
                    parent->lowerDist(1);
                return;
            }
            scan();
        });

#pragma omp taskwait
        for (LCCyclesTask* c : children)
            delete c;
        children.clear();

        if (entered && !closing && searched && !detail::runErrors().failed()) {
            detail::guarded([&] {
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    if (dist == lenBound + 1)
                        barriers->set(vertex, lenBound - static_cast<int>(path->size()) + 1);
                    else
                        updateBarrier(BarrierWalk { graph, path, *barriers, startTs, invert, shared->fresh }, vertex,
                                      dist, true);
                    epath->pop_back();
                    path->pop_back();
                    pathSize--;
                }
                if (parent != nullptr) {
                    // A task that ran on a copy of the state set its barriers
                    // in that copy. The parent's state knows nothing of them,
                    // so a barrier the parent derived from this failure could
                    // never be lowered again by the relaxation that walks
                    // back through them. It reports the least distance a
                    // vertex other than the start can have, which keeps every
                    // barrier derived from it a valid lower bound.
                    if (shared != parent->shared)
                        parent->lowerDist(2);
                    else if (dist != lenBound + 1)
                        parent->lowerDist(dist + 1);
                }
            });
        }
        LCCyclesSharedState::release(shared);
        shared = nullptr;
    }

    // ---------------------------------------------------------------
    // Root edges and drivers.

    struct LCRootEdge {
        ExternalGraph*                  graph;
        int                             len;
        ConcurrentContainer<CycleHist>* hist;
        bool                            fine;
        bool                            invert;
        const BatchTies*                fresh; // the batch of an inverted batch run, else null

        void operator()(int s, int u, int64_t t0, int64_t eid) const
        {
            if (!rootMayClose(graph, s, u, windowLo(t0, timeWindow, invert), windowHi(t0, timeWindow, invert), invert))
                return;
            if (fine)
                fineRoot(s, u, t0, eid);
            else
                coarseRoot(s, u, t0, eid);
        }

        void coarseRoot(int s, int u, int64_t t0, int64_t eid) const
        {
            CycleHist&                          slot = hist->use(detail::threadId());
            detail::ScratchLease<CoarseScratch> lease;
            CoarseScratch&                      scratch = *lease;
            HashMap*                            kHop    = nullptr;
            if (useCUnion) {
                scratch.kHop.reset();
                scratch.kHop.noValue = static_cast<int64_t>(len) + 1;
                findKHopAncestors(graph, s, len, scratch.kHop, scratch.queue, t0, invert, fresh);
                kHop = &scratch.kHop;
            }
            scratch.barriers.reset();
            scratch.path.items.clear();
            scratch.path.push_back(s);
            scratch.epath.items.clear();
            scratch.epath.push_back(TempEdge { u, t0, eid, nullptr, -1, -1 });
            lenConstrainedJohnson(graph, u, len + 1, &scratch.path, &scratch.epath, scratch.barriers, slot, kHop, t0,
                                  invert, fresh);
        }

        void fineRoot(int s, int u, int64_t t0, int64_t eid) const
        {
            // The hop map lives until every task of this root search has
            // ended, which happens before first.execute() returns.
            detail::ScratchLease<CoarseScratch> lease;
            HashMap*                            kHop = nullptr;
            if (useCUnion) {
                lease->kHop.reset();
                lease->kHop.noValue = static_cast<int64_t>(len) + 1;
                findKHopAncestors(graph, s, len, lease->kHop, lease->queue, t0, invert, fresh);
                kHop = &lease->kHop;
            }
            LCCyclesSharedState* st = new LCCyclesSharedState(graph, len, t0, invert, fresh);
            try {
                st->path->push_back(s);
            } catch (...) {
                delete st;
                throw;
            }
            // The first task releases the state.
            LCCyclesTask first(hist, u, TempEdge { u, t0, eid, nullptr, -1, -1 }, st, len + 1, nullptr, kHop,
                               detail::threadId(), 1);
            first.execute();
        }
    };

    struct RootLCCyclesTask {
        bool                            done       = false;
        int                             numThreads = 1;
        ExternalGraph*                  graph      = nullptr;
        int                             len        = 0;
        ConcurrentContainer<CycleHist>* hist       = nullptr;
        int                             part       = 0;
        int                             nParts     = 1;
        virtual ~RootLCCyclesTask() = default;
        virtual void execute()
        {
            if (done)
                return;
            LCRootEdge f { graph, len, hist, true, invertSearch, nullptr };
            omp_set_num_threads(numThreads);
#pragma omp parallel
            parallelOuterLoop(graph, f.invert, part, nParts, f);
        }
    };

    struct RootBatchLCCycleTask {
        bool                            done        = false;
        int                             numThreads  = 1;
        bool                            fineGrained = false;
        bool                            invert      = false;
        int                             len         = 0;
        ExternalGraph*                  graph       = nullptr;
        ConcurrentContainer<CycleHist>* hist        = nullptr;
        std::vector<CompressedEdge>*    batch       = nullptr;
        const BatchTies*                fresh       = nullptr;
        virtual ~RootBatchLCCycleTask() = default;
        virtual void execute()
        {
            if (done)
                return;
            LCRootEdge f { graph, len, hist, fineGrained, invert, fresh };
            const int  n = batch != nullptr ? static_cast<int>(std::min<size_t>(batch->size(), INT32_MAX)) : 0;
            omp_set_num_threads(numThreads);
#pragma omp parallel
            parallelOuterLoopBatch(batch, n, invert, 0, 1, f);
        }
    };

    // A simple cycle has no more edges than the graph has vertices; the
    // bound is cut there, which also keeps len + 2 inside the int range.
    int boundLength(ExternalGraph* g, int len) { return std::min(len, std::max(g->getVertexNo(), 2)); }

    void wholeGraphLC(ExternalGraph* g, int len, CycleHist& out, int numThreads, bool fine)
    {
        detail::beginRun(numThreads);
        len = boundLength(g, len);
        SnapshotScope                  snap(g, numThreads, true);
        ConcurrentContainer<CycleHist> hist;
        hist.resize(numThreads);
        if (fine) {
            RootLCCyclesTask task;
            task.numThreads = numThreads;
            task.graph      = g;
            task.len        = len;
            task.hist       = &hist;
            task.execute();
        } else {
            LCRootEdge f { g, len, &hist, false, invertSearch, nullptr };
            omp_set_num_threads(numThreads);
#pragma omp parallel
            parallelOuterLoop(g, f.invert, 0, 1, f);
        }
        detail::endRun();
        combineCycleHistogram(hist, out);
    }

    void batchLC(ExternalGraph* g, int len, std::vector<CompressedEdge>& batch, ConcurrentContainer<CycleHist>& hist,
                 int numThreads, bool invert, bool fine)
    {
        detail::beginRun(numThreads);
        detail::checkBatch(g->graph, batch);
        len = boundLength(g, len);
        SnapshotScope snap(g, numThreads, snapshotPaysOff(g, batch.size()));
        if (hist.slots() < numThreads)
            hist.resize(numThreads);
        // Inverted runs only (the graph features' runs): in a forward run the
        // held edges of a root's second and the later edges a hop takes would
        // not lie next to each other in the hop's entry.
        std::unique_ptr<BatchTies> fresh(invert ? new BatchTies(*g->graph, batch) : nullptr);
        RootBatchLCCycleTask task;
        task.fresh       = fresh.get();
        task.numThreads  = numThreads;
        task.fineGrained = fine;
        task.invert      = invert;
        task.len         = len;
        task.graph       = g;
        task.hist        = &hist;
        task.batch       = &batch;
        task.execute();
        detail::endRun();
    }

} // namespace

void allLenConstrainedCyclesFineGrained(ExternalGraph* g, int len, CycleHist& hist, int numThreads)
{
    wholeGraphLC(g, len, hist, numThreads, true);
}

void allLenConstrainedCyclesCoarseGrained(ExternalGraph* g, int len, CycleHist& hist, int numThreads)
{
    wholeGraphLC(g, len, hist, numThreads, false);
}

void allLenConstrainedCyclesFineGrainedBatch(ExternalGraph* g, int len, std::vector<CompressedEdge>& batch,
                                             ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert)
{
    batchLC(g, len, batch, hist, numThreads, invert, true);
}

void allLenConstrainedCyclesCoarseGrainedBatch(ExternalGraph* g, int len, std::vector<CompressedEdge>& batch,
                                               ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert)
{
    batchLC(g, len, batch, hist, numThreads, invert, false);
}

} // namespace Gyrex
