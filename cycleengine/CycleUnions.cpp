// Cycle unions: the vertices that can lie on a cycle through one root edge.
//
// The reachability searches record, per vertex reached, the best time it
// was explored with, so that a vertex is explored again only when reached at
// a time that opens more of its edges. A vertex belongs to the union when it
// was reached at all: membership never depends on the value stored (a time
// of 0 is as good as any other). The searches keep an explicit stack: their
// depth grows with the longest time-ordered path, which a large window can
// make longer than a thread's stack.
#include <algorithm>
#include <chrono>
#include <vector>

#include "GyrexSearch.h"

namespace Gyrex {

namespace {

    struct Frame {
        int                        u;
        int64_t                    t;
        int64_t                    best;
        ColElemMap::const_iterator it, end;
    };

    // A vertex being explored holds this mark: reaching it again through a
    // later edge (descendants) or an earlier one (ancestors) opens nothing
    // that its running exploration does not already cover.
    constexpr int64_t kExploringDesc = kTimeMin;
    constexpr int64_t kExploringAnc  = kTimeMax;

} // namespace

void findTempDescendants(ExternalGraph* g, EdgeData cur, int64_t tmax, HashMap& desc)
{
    static thread_local std::vector<Frame> stack;
    stack.clear();
    auto               enter = [&](int u, int64_t t) {
        desc.set(u, kExploringDesc);
        const ColElemMap& m = g->out(u);
        stack.push_back(Frame { u, t, kTimeMin, m.begin(), m.end() });
    };
    enter(cur.vertex, cur.tstamp);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.end) {
            desc.set(f.u, f.best);
            stack.pop_back();
            continue;
        }
        const ColElem& ce = (f.it++)->second;
        const auto&    ts = ce.tstamps;
        const int      p  = firstGreater(ts, f.t);
        if (p > 0)
            f.best = std::max<int64_t>(f.best, ts[static_cast<size_t>(p - 1)]);
        if (p < static_cast<int>(ts.size()) && ts[static_cast<size_t>(p)] <= tmax) {
            const int64_t arrival = ts[static_cast<size_t>(p)];
            if (!desc.contains(ce.vertex) || arrival < desc.get(ce.vertex))
                enter(ce.vertex, arrival); // f is invalid from here on
        }
    }
}

void findTempAncestors(ExternalGraph* g, EdgeData cur, int64_t tmin, HashMap& anc, HashMap* limit)
{
    static thread_local std::vector<Frame> stack;
    stack.clear();
    auto               enter = [&](int u, int64_t t) {
        anc.set(u, kExploringAnc);
        const ColElemMap& m = g->in(u);
        stack.push_back(Frame { u, t, kTimeMax, m.begin(), m.end() });
    };
    enter(cur.vertex, cur.tstamp);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.end) {
            anc.set(f.u, f.best);
            stack.pop_back();
            continue;
        }
        const ColElem& ce = (f.it++)->second;
        const auto&    ts = ce.tstamps;
        const int      p  = firstGreaterEqual(ts, f.t);
        if (p < static_cast<int>(ts.size()))
            f.best = std::min<int64_t>(f.best, ts[static_cast<size_t>(p)]);
        if (p == 0)
            continue;
        const int64_t t2 = ts[static_cast<size_t>(p - 1)];
        if (t2 <= tmin)
            continue;
        const int x = ce.vertex;
        if (limit != nullptr && !(limit->contains(x) && limit->get(x) <= t2))
            continue;
        if (!anc.contains(x) || anc.get(x) < t2)
            enter(x, t2);
    }
}

namespace {

    struct SnapFrame {
        int             u;
        int64_t         t;
        int64_t         best;
        const SnapEdge* it;
        const SnapEdge* end;
    };

    // findTempAncestors for the union of a forward root edge, over the
    // snapshot: only the in-entries with an edge in [tmin, hi] (hi the end
    // of the window) are walked. An entry whose edges all lie later than hi
    // could only lower a vertex's value to a time after hi, and values are
    // only compared with times inside the window, so the union is the same.
    void snapAncestors(const AdjacencySnapshot& sn, EdgeData cur, int64_t tmin, int64_t hi, HashMap& anc)
    {
        static thread_local std::vector<SnapFrame> stack;
        stack.clear();
        auto enter = [&](int u, int64_t t) {
            anc.set(u, kExploringAnc);
            const SnapEdge *b, *e;
            sn.range(u, true, tmin, hi, b, e);
            sn.prefetchSpans(b, e);
            stack.push_back(SnapFrame { u, t, kTimeMax, b, e });
        };
        enter(cur.vertex, cur.tstamp);
        while (!stack.empty()) {
            SnapFrame& f = stack.back();
            if (f.it == f.end) {
                anc.set(f.u, f.best);
                stack.pop_back();
                continue;
            }
            const SnapEdge& r = *f.it++;
            if (!AdjacencySnapshot::firstOfEntry(r, tmin))
                continue;
            int64_t t2;
            if (r.size == 1) {
                if (r.ts >= f.t) {
                    f.best = std::min<int64_t>(f.best, r.ts);
                    continue;
                }
                t2 = r.ts;
            } else {
                const auto& ts = r.elem->tstamps;
                const int   p  = firstGreaterEqual(ts, f.t);
                if (p < static_cast<int>(ts.size()))
                    f.best = std::min<int64_t>(f.best, ts[static_cast<size_t>(p)]);
                if (p == 0)
                    continue;
                t2 = ts[static_cast<size_t>(p - 1)];
            }
            if (t2 <= tmin)
                continue;
            const int x = r.nbr;
            if (!anc.contains(x) || anc.get(x) < t2)
                enter(x, t2); // f is invalid from here on
        }
    }

    // findTempDescendants for the union of an inverted root edge: only the
    // out-entries with an edge in [lo, tmax] (lo the start of the window).
    void snapDescendants(const AdjacencySnapshot& sn, EdgeData cur, int64_t lo, int64_t tmax, HashMap& desc)
    {
        static thread_local std::vector<SnapFrame> stack;
        stack.clear();
        auto enter = [&](int u, int64_t t) {
            desc.set(u, kExploringDesc);
            const SnapEdge *b, *e;
            sn.range(u, false, lo, tmax, b, e);
            sn.prefetchSpans(b, e);
            stack.push_back(SnapFrame { u, t, kTimeMin, b, e });
        };
        enter(cur.vertex, cur.tstamp);
        while (!stack.empty()) {
            SnapFrame& f = stack.back();
            if (f.it == f.end) {
                desc.set(f.u, f.best);
                stack.pop_back();
                continue;
            }
            const SnapEdge& r = *f.it++;
            if (!AdjacencySnapshot::firstOfEntry(r, lo))
                continue;
            int64_t arrival;
            if (r.size == 1) {
                if (r.ts <= f.t) {
                    f.best = std::max<int64_t>(f.best, r.ts);
                    continue;
                }
                arrival = r.ts;
            } else {
                const auto& ts = r.elem->tstamps;
                const int   p  = firstGreater(ts, f.t);
                if (p > 0)
                    f.best = std::max<int64_t>(f.best, ts[static_cast<size_t>(p - 1)]);
                if (p >= static_cast<int>(ts.size()) || ts[static_cast<size_t>(p)] > tmax)
                    continue;
                arrival = ts[static_cast<size_t>(p)];
            }
            const int x = r.nbr;
            if (!desc.contains(x) || arrival < desc.get(x))
                enter(x, arrival); // f is invalid from here on
        }
    }

} // namespace

void findTWAncestors(ExternalGraph* g, int v, int s, int64_t t0, int64_t window, HashMap& anc, HashMap* filter)
{
    static thread_local std::vector<int> todo;
    todo.assign(1, v);
    anc.set(v, 1);
    while (!todo.empty()) {
        const int u = todo.back();
        todo.pop_back();
        g->forEachEntry(u, true, windowLo(t0, window, false), windowHi(t0, window, false), [&](const EntryRef& e) {
            const int x = e.nbr;
            if (filter != nullptr && !filter->contains(x))
                return;
            if (anc.contains(x))
                return;
            if (!entryInWindow(e, t0, window, s, x, false))
                return;
            anc.set(x, 1);
            todo.push_back(x);
        });
    }
}

void findTWDescendants(ExternalGraph* g, int v, int s, int64_t t0, int64_t window, HashMap& desc)
{
    static thread_local std::vector<int> todo;
    todo.assign(1, v);
    desc.set(v, 1);
    while (!todo.empty()) {
        const int u = todo.back();
        todo.pop_back();
        g->forEachEntry(u, false, windowLo(t0, window, true), windowHi(t0, window, true), [&](const EntryRef& e) {
            const int y = e.nbr;
            if (desc.contains(y))
                return;
            // An inverted search tests the hop u -> y at its target.
            if (!entryInWindow(e, t0, window, s, y, true))
                return;
            desc.set(y, 1);
            todo.push_back(y);
        });
    }
}

void fillCycleUnion(ExternalGraph* g, EdgeData root, int s, int window, HashSet& out, bool invert, bool temporal)
{
    static thread_local HashMap m;
    fillCycleUnionMap(g, root, s, window, m, invert, temporal);
    m.forEach([&](int v, int64_t) { out.insert(v); });
}

void fillCycleUnionMap(ExternalGraph* g, EdgeData root, int s, int window, HashMap& m, bool invert, bool temporal)
{
    // Values are times; the map's noValue is never stored by the searches,
    // so every vertex reached stays a key.
    m.reset();
    m.noValue = kTimeMin + 1;
    const int64_t t0 = root.tstamp;
    const AdjacencySnapshot* sn = g->snapshot;
    if (!invert) {
        m.set(s, kTimeMax);
        const int64_t hi = windowEnd(t0, window);
        g->forEachEntry(s, true, windowLo(t0, window, false), windowHi(t0, window, false), [&](const EntryRef& e) {
            const int y = e.nbr;
            if (y == s)
                return;
            if (temporal) {
                // The latest edge y -> s inside (t0, t0 + W] leaves y the most time.
                const auto& ts = e.elem->tstamps;
                const int   p  = e.rec != nullptr && e.rec->size == 1 ? 1 : firstGreater(ts, hi);
                if (p == 0)
                    return;
                const int64_t t2 = entryTs(e, p - 1);
                if (t2 <= t0)
                    return;
                if (!m.contains(y) || m.get(y) < t2) {
                    if (sn != nullptr)
                        snapAncestors(*sn, EdgeData { y, t2 }, t0, hi, m);
                    else
                        findTempAncestors(g, EdgeData { y, t2 }, t0, m, nullptr);
                }
            } else {
                if (!m.contains(y) && entryInWindow(e, t0, window, s, y, false))
                    findTWAncestors(g, y, s, t0, window, m, nullptr);
            }
        });
    } else {
        m.set(s, kTimeMin);
        const int64_t lo = windowStart(t0, window);
        g->forEachEntry(s, false, windowLo(t0, window, true), windowHi(t0, window, true), [&](const EntryRef& e) {
            const int y = e.nbr;
            if (y == s)
                return;
            if (temporal) {
                // The earliest edge s -> y inside [t0 - W, t0) leaves y the most time.
                const auto& ts = e.elem->tstamps;
                const int   n  = e.rec != nullptr ? e.rec->size : static_cast<int>(ts.size());
                const int   p  = e.rec != nullptr ? e.rec->pos : firstGreaterEqual(ts, lo);
                if (p >= n)
                    return;
                const int64_t t1 = entryTs(e, p);
                if (t1 >= t0)
                    return;
                if (!m.contains(y) || t1 < m.get(y)) {
                    if (sn != nullptr)
                        snapDescendants(*sn, EdgeData { y, t1 }, lo, t0, m);
                    else
                        findTempDescendants(g, EdgeData { y, t1 }, t0, m);
                }
            } else {
                // Time-window cycles of an inverted search run s -> ... -> u -> s,
                // each hop inside the window tested at its target.
                if (!m.contains(y) && entryInWindow(e, t0, window, s, y, true))
                    findTWDescendants(g, y, s, t0, window, m);
            }
        });
    }
}

void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashSet*& out, bool invert, bool temporal)
{
    out = new HashSet();
    fillCycleUnion(g, root, s, window, *out, invert, temporal);
}

void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashSet*& out)
{
    const auto    start = detail::statNow();
    const int64_t t0    = root.tstamp;
    HashMap       desc(kTimeMin + 1), anc(kTimeMin + 1);
    desc.set(s, kTimeMin);
    anc.set(s, kTimeMax);
    findTempDescendants(g, root, windowEnd(t0, window), desc);
    for (const auto& kv : g->in(s)) {
        const ColElem& ce = kv.second;
        const int      y  = ce.vertex;
        if (y == s)
            continue;
        const int p = firstGreater(ce.tstamps, windowEnd(t0, window));
        if (p == 0)
            continue;
        const int64_t t2 = ce.tstamps[static_cast<size_t>(p - 1)];
        if (t2 > t0 && desc.contains(y) && desc.get(y) <= t2)
            findTempAncestors(g, EdgeData { y, t2 }, t0, anc, &desc);
    }
    out = new HashSet();
    anc.forEach([&](int v, int64_t) { out->insert(v); });
    preprocTimer.add(detail::threadId(), detail::elapsedMs(start));
}

void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashMap* desc, HashSet*& out)
{
    const auto    start = detail::statNow();
    const int64_t t0    = root.tstamp;
    HashMap       anc(kTimeMin + 1);
    anc.set(s, kTimeMax);
    for (const auto& kv : g->in(s)) {
        const ColElem& ce = kv.second;
        const int      y  = ce.vertex;
        if (y == s)
            continue;
        const int p = firstGreater(ce.tstamps, windowEnd(t0, window));
        if (p == 0)
            continue;
        const int64_t t2 = ce.tstamps[static_cast<size_t>(p - 1)];
        if (t2 <= t0)
            continue;
        if (desc != nullptr && !(desc->contains(y) && desc->get(y) <= t2))
            continue;
        findTempAncestors(g, EdgeData { y, t2 }, t0, anc, desc);
    }
    out = new HashSet();
    anc.forEach([&](int v, int64_t) { out->insert(v); });
    preprocTimer.add(detail::threadId(), detail::elapsedMs(start));
}

int64_t findMaxTs(ExternalGraph* g, EdgeData root, int s, int window, HashMap*& out)
{
    const auto    start = detail::statNow();
    const int64_t t0    = root.tstamp;
    out                 = new HashMap(kTimeMin + 1);
    out->set(s, kTimeMin);
    findTempDescendants(g, root, windowEnd(t0, window), *out);
    int64_t result = kTimeMin;
    for (const auto& kv : g->in(s)) {
        const ColElem& ce = kv.second;
        const int      y  = ce.vertex;
        if (y == s)
            continue;
        const int p = firstGreater(ce.tstamps, windowEnd(t0, window));
        if (p == 0)
            continue;
        const int64_t t2 = ce.tstamps[static_cast<size_t>(p - 1)];
        if (t2 > t0 && out->contains(y) && out->get(y) <= t2)
            result = std::max(result, t2);
    }
    preprocTimer.add(detail::threadId(), detail::elapsedMs(start));
    return result;
}

} // namespace Gyrex
