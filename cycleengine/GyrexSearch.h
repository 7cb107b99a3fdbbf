// The searches of the cycle-enumeration engine and their drivers.
//
// Definitions, for a root edge s -> u at time t0 and the window W
// (Gyrex::timeWindow):
//
// - Temporal cycle (forward search): a closed walk s -> u -> ... -> s over
//   distinct vertices whose timestamps strictly increase from t0 and end at
//   most at t0 + W; found from its earliest edge. Inverted search: the root
//   edge is the latest edge of the cycle and the earliest lies at t0 - W or
//   later.
// - Time-window cycle (and length-constrained cycle, with at most len
//   edges): a simple cycle through the root edge every other hop of which
//   has an edge inside the root's window (Gyrex::getTimeInterval; in an
//   inverted batch run also an edge of the root's second held before the
//   batch, Gyrex::BatchTies).
//
// Drivers set the calling thread's OpenMP thread count to numThreads (1 to
// kMaxThreads, else std::invalid_argument) and run one parallel region. An
// exception thrown inside the region (by the callback, for instance) stops
// the search and is rethrown on the calling thread after the region.
#pragma once

#include <vector>

#include "GyrexCommon.h"
#include "GyrexGraph.h"

namespace Gyrex {

// ---- temporal cycles

// Moves u's closing time to t when that opens u further, and unblocks its
// due predecessors.
void unblock2scent(ExternalGraph* g, int u, int64_t t, ClosingTimes& ct, UnblockLists& U, bool invert);

// Records that p is blocked by the vertex of Ux at time t.
void extend2scent(ExternalGraph* g, int p, int64_t t, UnblockList& Ux, bool invert);

// Explores from u, reached at time t, following parallel edges one by one.
// True when a cycle was found through u (or the depth bound cut the search).
bool cycles2scent(ExternalGraph* g, EdgeData cur, ConcurrentList<int>* path, ConcurrentList<int64_t>* tpath,
                  ClosingTimes& ct, UnblockLists& U, CycleHist& hist, Seed* seed, bool invert);

// Explores from u following the usable parallel edges of each hop as one
// bundle. Returns the latest (forward) or earliest (inverted) first-hop time
// out of u that led to a cycle; kTimeMin (forward) or kTimeMax (inverted)
// when none did; the opposite extreme when the depth bound cut the search.
int64_t cycles2scentBundled(ExternalGraph* g, EdgeData cur, EdgeData root, ConcurrentList<int>* path,
                            ConcurrentList<TempEdge>* epath, ClosingTimes& ct, UnblockLists& U, CycleHist& hist,
                            Seed* seed, bool invert);

void allCyclesTempJohnsonFineGrained(ExternalGraph* g, CycleHist& hist, int numThreads);
void allCyclesTempJohnsonCoarseGrained(ExternalGraph* g, CycleHist& hist, int numThreads);
void allCyclesTempJohnsonFineGrainedNew(ExternalGraph* g, CycleHist& hist, int numThreads);
void allCyclesTempJohnsonCoarseGrainedNew(ExternalGraph* g, CycleHist& hist, int numThreads);
void allCyclesTempJohnsonFineGrainedBatch(ExternalGraph* g, std::vector<CompressedEdge>& batch,
                                          ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert);
void allCyclesTempJohnsonCoarseGrainedBatch(ExternalGraph* g, std::vector<CompressedEdge>& batch,
                                            ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert);

// ---- time-window cycles

void allCyclesJohnsonFineGrainedTW(ExternalGraph* g, CycleHist& hist, int numThreads);
void allCyclesJohnsonCoarseGrainedTW(ExternalGraph* g, CycleHist& hist, int numThreads);

using BLists = IntFlatMap<IntFlatSet>;

// The recursive step of the coarse time-window search; true when a cycle
// through v was found.
bool cyclesJohnsonTW(ExternalGraph* g, int v, int64_t t0, ConcurrentList<int>* path, HashSet& blocked,
                     BLists& bmap, CycleHist& hist, HashSet* cunion, bool invert);

// Marks in anc every vertex from which v is reached backward through edges
// inside the window of the root edge (t0, s).
void findTWAncestors(ExternalGraph* g, int v, int s, int64_t t0, int64_t window, HashMap& anc, HashMap* filter);

// The same forward: every vertex reached from v through edges inside the
// window of an inverted root edge (t0, s).
void findTWDescendants(ExternalGraph* g, int v, int s, int64_t t0, int64_t window, HashMap& desc);

// ---- length-constrained cycles

void allLenConstrainedCyclesFineGrained(ExternalGraph* g, int len, CycleHist& hist, int numThreads);
void allLenConstrainedCyclesCoarseGrained(ExternalGraph* g, int len, CycleHist& hist, int numThreads);
void allLenConstrainedCyclesFineGrainedBatch(ExternalGraph* g, int len, std::vector<CompressedEdge>& batch,
                                             ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert);
void allLenConstrainedCyclesCoarseGrainedBatch(ExternalGraph* g, int len, std::vector<CompressedEdge>& batch,
                                               ConcurrentContainer<CycleHist>& hist, int numThreads, bool invert);

// ---- cycle unions

// The vertices that can lie on a cycle through the root edge at (s, t0):
// temporal true for the temporal searches, false for the time-window ones.
// The new set is stored in out; the caller deletes it.
void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashSet*& out, bool invert, bool temporal);

// The same into a given (empty) set.
void fillCycleUnion(ExternalGraph* g, EdgeData root, int s, int window, HashSet& out, bool invert, bool temporal);

// The same as the keys of m, which is reset first (values: search times).
void fillCycleUnionMap(ExternalGraph* g, EdgeData root, int s, int window, HashMap& m, bool invert, bool temporal);

// Every vertex reachable from u by out-edges with strictly increasing
// timestamps after t and at most tmax. desc values: the latest out-edge of a
// finished vertex not later than its arrival (kTimeMin: none).
void findTempDescendants(ExternalGraph* g, EdgeData cur, int64_t tmax, HashMap& desc);

// Every vertex from which u is reached by in-edges with strictly decreasing
// timestamps below t and above tmin. anc values: the earliest in-edge of a
// finished vertex not earlier than its arrival (kTimeMax: none). With limit,
// only vertices that limit holds at a time not after the edge are entered.
void findTempAncestors(ExternalGraph* g, EdgeData cur, int64_t tmin, HashMap& anc, HashMap* limit);

// The exact forward union (descendants of the root's target that are also
// ancestors of s), and its ancestor half with a given descendant limit.
void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashSet*& out);
void findCycleUnions(ExternalGraph* g, EdgeData root, int s, int window, HashMap* desc, HashSet*& out);

// The latest time at which a cycle of the root edge can close (kTimeMin:
// none); out receives the descendants map, which the caller deletes.
int64_t findMaxTs(ExternalGraph* g, EdgeData root, int s, int window, HashMap*& out);

} // namespace Gyrex
