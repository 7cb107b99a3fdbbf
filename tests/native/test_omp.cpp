/*
 * Checks the OMP loop helpers against the OpenMP runtime. It covers how parallel_for splits a
 * range into contiguous blocks per thread, that empty or reversed ranges run no body, and that an
 * exception from any body reaches the caller only after every iteration has run. It also checks
 * that reductions add onto the caller's starting value exactly, and that the collapsed,
 * dynamic-step and plain parallel helpers visit each index or thread once. The thread count is a
 * global OpenMP setting that persists between tests, so each test sets it itself before calling a
 * helper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "OMP.h"

namespace {

// Which thread ran each index.
std::vector<int> owners(int n, int threads)
{
    omp_set_num_threads(threads);
    // Every slot starts at -1, so an index the loop skipped shows up in the comparison.
    std::vector<int> who(n, -1);
    // Each index is written by one iteration only, so a plain vector needs no atomics.
    OMP::parallel_for(0, n, [&](int i) { who[i] = omp_get_thread_num(); });
    return who;
}

} // namespace

TEST(OMP, StaticContiguousSplit)
{
    struct Case {
        int              n, threads;
        std::vector<int> expected;
    };
    // The owners follow a contiguous static split. For 10 over 4 threads, 10 / 4 is 2 remainder 2,
    // so threads 0 and 1 take three indices and threads 2 and 3 take two. For 3 over 8, threads 3
    // to 7 get nothing.
    const Case cases[] = {
        { 10, 4, { 0, 0, 0, 1, 1, 1, 2, 2, 3, 3 } },
        { 3, 8, { 0, 1, 2 } },
        { 4, 1, { 0, 0, 0, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(owners(c.n, c.threads), c.expected) << c.n << " over " << c.threads;
}

TEST(OMP, EmptyAndNegativeRangesRunNothing)
{
    int calls = 0;
    OMP::parallel_for(5, 5, [&](int) { calls++; });
    OMP::parallel_for(5, 2, [&](int) { calls++; });
    OMP::parallel_for(0u, 0u, [&](unsigned) { calls++; });
    long total = 0;
    // A begin of 3 above an end of 1 is reversed, so the body must never run and total keeps its
    // starting 0.
    OMP::parallel_for_reduction(3L, 1L, total, [&](long, long& p) { p += 1; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(total, 0);
}

TEST(OMP, ExceptionReachesCallerAfterAllIterations)
{
    for (int threads : { 1, 3, 8 }) {
        omp_set_num_threads(threads);
        std::vector<int> done(100, 0);
        try {
            OMP::parallel_for(0, 100, [&](int i) {
                done[i] = 1;
                // Only index 42 throws, yet the check after the catch needs all 100 flags set, so
                // a throw must not stop the other iterations.
                if (i == 42)
                    throw std::runtime_error("boom 42");
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom 42");
        }
        EXPECT_EQ(std::vector<int>(100, 1), done);
    }
}

TEST(OMP, ExceptionsFromEveryHelperAreRethrown)
{
    omp_set_num_threads(4);
    // A generic lambda accepts any argument list, so this one body fits every helper's signature.
    auto thrower = [](auto&&...) { throw std::logic_error("x"); };
    double total = 0;
    EXPECT_THROW(OMP::parallel_for_reduction(0, 10, total, thrower), std::logic_error);
    EXPECT_THROW(OMP::parallel_for_collapse_2(0, 2, 0u, 3u, thrower), std::logic_error);
    EXPECT_THROW(OMP::parallel_for_sched_dynamic(0, 10, 1, thrower), std::logic_error);
    EXPECT_THROW(OMP::parallel(thrower), std::logic_error);
}

TEST(OMP, IntegerAndDoubleReductionsAreExact)
{
    for (int threads : { 1, 2, 7, 16 }) {
        omp_set_num_threads(threads);
        // Starting at 5 and expecting 1005 shows the helper adds its partial counts onto the
        // caller's value.
        unsigned long count = 5; // not reset by the helper
        OMP::parallel_for_reduction(0, 1000, count, [](int, unsigned long& p) { p += 1; });
        EXPECT_EQ(count, 1005u);
        double sum = 0.5;
        OMP::parallel_for_reduction(0L, 1000L, sum, [](long i, double& p) { p += double(i); });
        // 0 + 1 + ... + 999 is 999 * 1000 / 2 = 499500. Every partial sum is an integer-valued
        // double far below 2^53, so the total is exact in any order of addition.
        EXPECT_EQ(sum, 0.5 + 999.0 * 1000.0 / 2.0);
    }
}

TEST(OMP, CollapsedRangesVisitEveryPairOnce)
{
    omp_set_num_threads(4);
    std::vector<std::atomic<int>> seen(2 * 8);
    // The inner range starts at 5, so each i visits only j of 5, 6 and 7, and the other slots must
    // stay 0.
    OMP::parallel_for_collapse_2(0, 2, 5u, 8u, [&](int i, unsigned j) { seen[i * 8 + j]++; });
    for (int i = 0; i < 2; i++)
        for (unsigned j = 0; j < 8; j++)
            EXPECT_EQ(seen[i * 8 + j].load(), j >= 5 ? 1 : 0) << i << "," << j;
}

TEST(OMP, DynamicScheduleWithStep)
{
    omp_set_num_threads(3);
    std::vector<std::atomic<int>> seen(20);
    // Stepping by 3 from 1 to below 20 visits 1, 4, 7, 10, 13, 16 and 19, which are exactly the
    // indices where i % 3 is 1.
    OMP::parallel_for_sched_dynamic(1, 20, 3, [&](int i) { seen[i]++; });
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(seen[i].load(), (i % 3 == 1) ? 1 : 0) << i;
}

TEST(OMP, ParallelRunsBodyOncePerThread)
{
    omp_set_num_threads(5);
    std::atomic<int> calls { 0 };
    OMP::parallel([&](std::exception_ptr&) { calls++; });
    // One call per thread means five calls for the five threads requested.
    EXPECT_EQ(calls.load(), 5);
}
