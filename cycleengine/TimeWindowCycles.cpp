// Time-window cycles: Johnson's algorithm for the simple cycles through
// each root edge whose other hops each have an edge in the root's window,
// sequential per root edge (coarse) or one OpenMP task per vertex entered
// (fine). These drivers have no algorithm number; native callers use them
// directly.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "GyrexOuterLoop.h"
#include "GyrexSearch.h"

namespace Gyrex {

namespace {

    // Johnson's unblock done with an explicit stack instead of recursion. v leaves blocked, then
    // each popped vertex hands over its B-list, and every waiting vertex that erase reports as
    // still blocked is unblocked and queued in turn. Vertices already unblocked are not queued
    // again.
    void unblockJohnson(int v, HashSet& blocked, BLists& bmap)
    {
        blocked.erase(v);
        std::vector<int> todo { v };
        while (!todo.empty()) {
            const int x = todo.back();
            todo.pop_back();
            IntFlatSet* bx = bmap.find(x);
            if (bx == nullptr)
                continue;
            // The list is moved out before the entry is erased, because bmap.erase(x) destroys the
            // set that bx points at while the loop still needs its contents.
            IntFlatSet waiting = std::move(*bx);
            bmap.erase(x);
            waiting.forEach([&](int w) {
                if (blocked.erase(w))
                    todo.push_back(w);
            });
        }
    }

    // v found no cycle: it waits on every out-neighbour (in the search
    // direction) that a window edge leads to.
    void addToBMap(ExternalGraph* g, int v, BLists& bmap, int s, int64_t t0, bool invert)
    {
        // Uses the same self-loop skip and window test as the search, measured from root s and t0.
        // A later unblock of w then frees exactly the vertices that could have continued through
        // w.
        for (const auto& kv : g->adj(v, invert)) {
            const ColElem& ce = kv.second;
            const int      w  = ce.vertex;
            if (w == v)
                continue;
            if (edgeInTimeInterval(t0, timeWindow, s, v, ce.tstamps, invert))
                bmap[w].insert(v);
        }
    }

    // Returns nullptr when useCUnion is off, and callers treat null as following every window
    // edge. Otherwise findCycleUnions fills a set the caller then owns: a unique_ptr on the coarse
    // path, the root JohnsonsTask on the fine path. Its time is added to preprocTimer under the
    // running thread.
    HashSet* unionFor(ExternalGraph* g, int s, int u, int64_t t0, bool invert)
    {
        if (!useCUnion)
            return nullptr;
        const auto start = detail::statNow();
        HashSet*   out   = nullptr;
        findCycleUnions(g, EdgeData { u, t0 }, s, timeWindow, out, invert, false);
        preprocTimer.add(detail::threadId(), detail::elapsedMs(start));
        return out;
    }

} // namespace

// Recursive Johnson circuit search for one root edge. path starts with the root s, which is never
// blocked, so an edge back to s closes a cycle. Every edge taken from v must pass
// edgeInTimeInterval for t0, and pass the union filter when one is given. On return, a v that
// closed a cycle is unblocked, possibly freeing vertices waiting on it. A v that closed none joins
// the B-list of each window neighbour, so it stays blocked until one of them is unblocked.
bool cyclesJohnsonTW(ExternalGraph* g, int v, int64_t t0, ConcurrentList<int>* path, HashSet& blocked, BLists& bmap,
                     CycleHist& hist, HashSet* cunion, bool invert)
{
    detail::checkCancelled();
    path->push_back(v);
    blocked.insert(v);
    vertexVisits.add(detail::threadId(), 1);
    const int s     = path->front();
    bool      found = false;
    for (const auto& kv : g->adj(v, invert)) {
        const ColElem& ce = kv.second;
        const int      w  = ce.vertex;
        if (w == v || !edgeInTimeInterval(t0, timeWindow, s, v, ce.tstamps, invert))
            continue;
        // With a union set, only its vertices are followed; the root s must therefore be in it for
        // any cycle to be recorded.
        if (cunion != nullptr && !cunion->contains(w))
            continue;
        if (w == s) {
            recordCycle(path, hist, nullptr);
            found = true;
        } else if (!blocked.contains(w)) {
            if (cyclesJohnsonTW(g, w, t0, path, blocked, bmap, hist, cunion, invert))
                found = true;
        }
    }
    // v comes off the path before the unblock or the B-list step, so path again ends at the
    // caller's vertex when control returns.
    path->pop_back();
    if (found)
        unblockJohnson(v, blocked, bmap);
    else
        addToBMap(g, v, bmap, s, t0, invert);
    return found;
}

namespace {

    // State for a chain of tasks that run on one thread. The tasks push and pop path in turn, and
    // mutex guards each entry and leave step. refCount counts the tasks pointing here: it starts
    // at 1 for the creating task, scan adds one per child, and each execute releases one, so the
    // last release deletes the state.
    struct JohnsonsSharedState {
        detail::InPlace<ConcurrentList<int>> path;
        detail::InPlace<HashSet>             blocked;
        detail::InPlace<BLists>              bmap;
        // Mirrors path as a set, so scan can test whether a vertex is on the path without walking
        // the list.
        HashSet                              onPath; // the vertices of path
        regMutexWrapper                      mutex;
        int                                  refCount = 1;
        spinlock                             refLock;

        JohnsonsSharedState()
        {
            path->items.reserve(16);
        }

        void retain()
        {
            refLock.lock();
            refCount++;
            refLock.unlock();
        }

        static void release(JohnsonsSharedState* s)
        {
            s->refLock.lock();
            const int left = --s->refCount;
            s->refLock.unlock();
            if (left <= 0)
                delete s;
        }
    };

    // Per-thread cycle histograms for the fine-grained search. scan records into the slot of
    // whichever thread runs it, and allCyclesJohnsonFineGrainedTW clears and resizes the container
    // before each run.
    ConcurrentContainer<CycleHist>& ptChistJh()
    {
        static ConcurrentContainer<CycleHist> h;
        return h;
    }

    // One task per vertex entered. execute pushes and blocks the vertex, scan spawns one child
    // task per eligible neighbour, taskwait lets every child finish, and then the Johnson leave
    // step runs. A task taken up by a thread other than threadId first switches to a private copy
    // of the state.
    class JohnsonsTask {
    public:
        int                        vertex;
        int64_t                    startTs;
        ConcurrentList<int>*       path;
        HashSet*                   blocked;
        BLists*                    bmap;
        ExternalGraph*             graph;
        HashSet*                   cycleUnion;
        JohnsonsTask*              parent;
        std::atomic<bool>          found { false };
        bool                       invert;
        bool                       isNew = true;
        // scan's position in the vertex's adjacency, which starts at begin().
        ColElemMap::const_iterator nextEntry;
        // The thread whose tasks use shared; a mismatch at execute triggers takePrivateCopy.
        int                        threadId;
        std::vector<JohnsonsTask*> children;
        // Path length at spawn, which is the prefix up to the parent's vertex. It is incremented
        // when this task enters its vertex and decremented when it leaves.
        int                        pathSize;
        JohnsonsSharedState*       shared;

        JohnsonsTask(int v, int64_t t0, JohnsonsSharedState* st, ExternalGraph* g, HashSet* cunion, JohnsonsTask* par,
                     bool inv, int tid, int psize)
            : vertex(v)
            , startTs(t0)
            , path(st->path.get())
            , blocked(st->blocked.get())
            , bmap(st->bmap.get())
            , graph(g)
            , cycleUnion(cunion)
            , parent(par)
            , invert(inv)
            , nextEntry(g->adj(v, inv).begin())
            , threadId(tid)
            , pathSize(psize)
            , shared(st)
        {
        }
        virtual ~JohnsonsTask() = default;

        void execute();

    private:
        void        takePrivateCopy(int tid);
        void        scan();
        static void SpawnTask(JohnsonsTask* child);
    };

    // firstprivate copies only the pointer; the child object stays owned by the parent, which
    // deletes it after its taskwait.
    void JohnsonsTask::SpawnTask(JohnsonsTask* child)
    {
#pragma omp task firstprivate(child)
        child->execute();
    }

    // Gives a task that moved to another thread its own state. The old state is copied under its
    // mutex and the path is cut back to pathSize, unblocking each removed vertex. For example,
    // with pathSize 3 and an old path s,a,b,c,d, d and then c are popped and unblocked. The copy
    // starts with refCount 1 for this task, and the reference held on the old state is released.
    void JohnsonsTask::takePrivateCopy(int tid)
    {
        JohnsonsSharedState*                 old = shared;
        std::unique_ptr<JohnsonsSharedState> st(new JohnsonsSharedState());
        {
            std::lock_guard<abstractMutex> lock(old->mutex);
            *st->path    = *old->path;
            *st->blocked = *old->blocked;
            *st->bmap    = *old->bmap;
            st->onPath   = old->onPath;
        }
        while (st->path->size() > static_cast<size_t>(pathSize)) {
            const int x = st->path->back();
            st->path->pop_back();
            st->onPath.erase(x);
            unblockJohnson(x, *st->blocked, *st->bmap);
        }
        // Unblocking the vertices taken off may reach, through B-lists left
        // from earlier failures, vertices that are still on the path; a path
        // vertex must stay blocked.
        for (size_t i = 0; i < st->path->size(); i++)
            st->blocked->insert((*st->path)[i]);
        // From here on, only the copy is touched by this task and its children.
        threadId = tid;
        shared   = st.release();
        path     = shared->path.get();
        blocked  = shared->blocked.get();
        bmap     = shared->bmap.get();
        JohnsonsSharedState::release(old);
    }

    // Walks the adjacency from nextEntry; the iterator advances before the tests, so every
    // continue moves on. A neighbour equal to s records the path into this thread's histogram.
    // Each other neighbour that passes the window and union tests and is neither blocked nor on
    // the path gets a child task.
    void JohnsonsTask::scan()
    {
        const int         s   = path->front();
        const ColElemMap& adj = graph->adj(vertex, invert);
        while (nextEntry != adj.end()) {
            const ColElem& ce = (nextEntry++)->second;
            const int      w  = ce.vertex;
            if (w == vertex || !edgeInTimeInterval(startTs, timeWindow, s, vertex, ce.tstamps, invert))
                continue;
            if (cycleUnion != nullptr && !cycleUnion->contains(w))
                continue;
            if (w == s) {
                recordCycle(path, ptChistJh().use(detail::threadId()), nullptr);
                found.store(true);
                continue;
            }
            if (blocked->contains(w) || shared->onPath.contains(w))
                continue;
            // The child records the current path length as its pathSize and this thread as the
            // owner of shared. Its reference is retained before spawning, so the state cannot be
            // freed while the child waits to run.
            JohnsonsTask* child = new JohnsonsTask(w, startTs, shared, graph, cycleUnion, this, invert,
                                                   detail::threadId(), static_cast<int>(path->size()));
            children.push_back(child);
            shared->retain();
            SpawnTask(child);
        }
    }

    // Runs once per task. It enters the vertex (or skips it when already blocked), scans, waits
    // for the children, then pops the vertex and either unblocks it or puts it on B-lists,
    // depending on found. Finally it releases its reference on the state.
    void JohnsonsTask::execute()
    {
        bool entered = false, skipped = false;
        detail::guarded([&] {
            const int tid = detail::threadId();
            if (tid != threadId)
                takePrivateCopy(tid);
            detail::checkCancelled();
            if (isNew) {
                isNew = false;
                // The lock makes the blocked check and the push/insert one step for tasks sharing
                // this state.
                std::lock_guard<abstractMutex> lock(shared->mutex);
                // A sibling that ran first may have blocked the vertex since
                // this task was created; the sequential search would not enter it.
                if (blocked->contains(vertex)) {
                    skipped = true;
                    return;
                }
                vertexVisits.add(tid, 1);
                path->push_back(vertex);
                shared->onPath.insert(vertex);
                pathSize++;
                blocked->insert(vertex);
                entered = true;
            }
            scan();
        });

#pragma omp taskwait
        for (JohnsonsTask* c : children)
            delete c;
        children.clear();

        // The leave step is skipped when the task did not enter its vertex, or when runErrors
        // reports a failure.
        if (entered && !detail::runErrors().failed()) {
            detail::guarded([&] {
                const bool f = found.load();
                {
                    std::lock_guard<abstractMutex> lock(shared->mutex);
                    // s comes from the path front and x from the path back; after the wait, x is
                    // popped off the path.
                    const int s = path->front();
                    const int x = path->back();
                    if (f)
                        unblockJohnson(x, *blocked, *bmap);
                    else
                        addToBMap(graph, x, *bmap, s, startTs, invert);
                    path->pop_back();
                    shared->onPath.erase(x);
                    pathSize--;
                }
                // A task that ran on a copy of the state (taken over by
                // another thread) has left its blocking in that copy; had the
                // parent block itself on its failure, the parent's state
                // would hold a vertex blocked on a neighbour it does not know
                // as blocked, and nothing would unblock it again. Its failure
                // therefore counts as a find here: the parent stays open.
                if (parent != nullptr && (f || shared != parent->shared))
                    parent->found.store(true);
            });
        }
        // Skipped in a copy of the state: the parent's state never saw why.
        if (skipped && parent != nullptr && shared != parent->shared)
            parent->found.store(true);
        // Drops this task's reference; the state is deleted when no task holds one.
        JohnsonsSharedState::release(shared);
        shared = nullptr;
        // Only the root task owns the union set. It deletes it after its taskwait, when no
        // descendant can still read it.
        if (parent == nullptr) {
            delete cycleUnion;
            cycleUnion = nullptr;
        }
    }

    // Called by parallelOuterLoop for each root edge s→u at time t0; the fourth argument is
    // unused. Fine mode runs a root JohnsonsTask on u over a fresh shared state whose path is [s].
    // Coarse mode runs cyclesJohnsonTW with blocked sets and B-lists local to this call, recording
    // into the thread's slot of hist.
    struct TWRootEdge {
        ExternalGraph*                  graph;
        ConcurrentContainer<CycleHist>* hist; // coarse: the driver's container
        bool                            fine;
        bool                            invert;

        void operator()(int s, int u, int64_t t0, int64_t) const
        {
            if (fine) {
                HashSet*             cunion = unionFor(graph, s, u, t0, invert);
                JohnsonsSharedState* st     = nullptr;
                // If allocation or the push throws, both the state and the union set are freed
                // before rethrowing. After that, the root task owns both.
                try {
                    st = new JohnsonsSharedState();
                    st->path->push_back(s);
                } catch (...) {
                    delete st;
                    delete cunion;
                    throw;
                }
                st->onPath.insert(s);
                std::unique_ptr<JohnsonsTask> first(
                    new JohnsonsTask(u, t0, st, graph, cunion, nullptr, invert, detail::threadId(), 1));
                // Runs on the calling thread; its release drops the state's initial reference, and
                // unique_ptr frees the task afterwards.
                first->execute();
            } else {
                CycleHist&               slot = hist->use(detail::threadId());
                std::unique_ptr<HashSet> cunion(unionFor(graph, s, u, t0, invert));
                HashSet                  blocked;
                BLists                   bmap;
                ConcurrentList<int>      path;
                path.push_back(s);
                cyclesJohnsonTW(graph, u, t0, &path, blocked, bmap, slot, cunion.get(), invert);
            }
        }
    };

    // Runs the fine-grained search at most once: a parallel region with numThreads threads in
    // which every thread calls parallelOuterLoop on its share of part out of nParts.
    struct RootJohnTask {
        bool           done       = false;
        int            numThreads = 1;
        ExternalGraph* graph      = nullptr;
        int            part       = 0;
        int            nParts     = 1;
        virtual ~RootJohnTask() = default;
        virtual void execute()
        {
            if (done)
                return;
            TWRootEdge f { graph, &ptChistJh(), true, invertSearch };
            omp_set_num_threads(numThreads);
#pragma omp parallel
            parallelOuterLoop(graph, f.invert, part, nParts, f);
            done = true;
        }
    };

} // namespace

// Fine driver: collects cycles in the shared ptChistJh container, which is emptied and sized to
// numThreads first, and merges it into hist after endRun.
void allCyclesJohnsonFineGrainedTW(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    detail::beginRun(numThreads);
    ConcurrentContainer<CycleHist>& h = ptChistJh();
    h.clearValues();
    h.resize(numThreads);
    RootJohnTask task;
    task.numThreads = numThreads;
    task.graph      = g;
    task.execute();
    detail::endRun();
    combineCycleHistogram(h, hist);
}

// Coarse driver: each root edge is searched sequentially by one thread, with per-thread histograms
// in a local container.
void allCyclesJohnsonCoarseGrainedTW(ExternalGraph* g, CycleHist& hist, int numThreads)
{
    detail::beginRun(numThreads);
    ConcurrentContainer<CycleHist> h;
    h.resize(numThreads);
    TWRootEdge f { g, &h, false, invertSearch };
    omp_set_num_threads(numThreads);
#pragma omp parallel
    parallelOuterLoop(g, f.invert, 0, 1, f);
    detail::endRun();
    combineCycleHistogram(h, hist);
}

} // namespace Gyrex
