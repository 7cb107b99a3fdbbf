/*
 * Tests the privacy accounting. compute_delta gives delta for a number of steps T, a sampling
 * ratio q, a noise sigma and eps, and reports through its last argument the moment order it used.
 * find_sigma_for_privacy scans sigma candidates for the first that meets a requested delta and
 * prints one summary line. search runs the scan with stdout captured and keeps any runtime_error
 * as text, so each test can check the value, the printed line and the failure message together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "Privacy.h"

using glm::privacy::compute_delta;
using glm::privacy::find_sigma_for_privacy;

namespace {

// The k-th candidate of the scan, formed as the scan forms it.
double candidate(int k)
{
    // Uses repeated multiplication rather than a power, so the result is bit-equal to the scan's
    // value and can be compared with EXPECT_EQ.
    double s = 0.0001;
    for (int i = 0; i < k; i++)
        s *= 1.1;
    return s;
}

struct SearchResult {
    double      sigma = 0.0;
    std::string printed;
    std::string error;
};

// The arguments map onto compute_delta's as q = batch / num_ex and T = epochs * num_ex / batch,
// e.g. 100 / 1000 = 0.1 and 10 * 1000 / 100 = 100.
SearchResult search(uint32_t epochs, uint32_t num_ex, uint32_t batch, double eps, double delta)
{
    SearchResult r;
    testing::internal::CaptureStdout();
    try {
        r.sigma = find_sigma_for_privacy(epochs, num_ex, batch, eps, delta);
    } catch (const std::runtime_error& e) {
        r.error = e.what();
    }
    r.printed = testing::internal::GetCapturedStdout();
    return r;
}

} // namespace

TEST(PrivacyAccounting, TenEpochsOfTenBatchesTakeTheHundredEleventhCandidate)
{
    // Seeded with 99 so that the expected 10 shows the call overwrites it.
    uint32_t lam = 99;
    // q = 0.1, T = 100: candidate 109 misses, candidate 110 meets delta = 0.01.
    const double d109 = compute_delta(100, 0.1, candidate(109), 1.0, lam);
    EXPECT_NEAR(candidate(109), 3.2494, 1e-4);
    EXPECT_NEAR(d109, 1.54e-2, 0.01e-2);
    const double d110 = compute_delta(100, 0.1, candidate(110), 1.0, lam);
    EXPECT_NEAR(d110, 5.55e-3, 0.01e-3);
    EXPECT_EQ(lam, 10u);

    const SearchResult r = search(10, 1000, 100, 1.0, 0.01);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.sigma, candidate(110));
    EXPECT_NEAR(r.sigma, 3.5743, 1e-4);
    char line[128];
    // The expected line is rebuilt with the same format, fixing both the wording and the delta
    // reported, which is d110 and not the requested 0.01.
    std::snprintf(line, sizeof(line), "eps:%e, delta:%e, sigma:%e, lam_opt:%d\n", 1.0, d110, candidate(110), 10);
    EXPECT_EQ(r.printed, line);
}

TEST(PrivacyAccounting, FirstMomentBoundIsSolvedInClosedForm)
{
    uint32_t lam = 0;
    // With q = 0.01 and eps = 10 the first moment (lam 1) is chosen; candidate 86 misses delta and
    // candidate 87 meets it.
    const double d87 = compute_delta(100, 0.01, candidate(87), 10.0, lam);
    EXPECT_LE(d87, 0.01);
    EXPECT_EQ(lam, 1u);
    EXPECT_NEAR(candidate(87), 0.39918, 1e-5);
    EXPECT_GT(compute_delta(100, 0.01, candidate(86), 10.0, lam), 0.01);

    const SearchResult r = search(1, 1000, 10, 10.0, 0.01);
    ASSERT_EQ(r.error, "");
    // 0.39779 lies between candidates 86 and 87, so the returned sigma is solved from the first
    // moment's bound and not taken from the scan.
    EXPECT_NEAR(r.sigma, 0.39779, 1e-5);
    // The returned sigma puts the first moment's bound exactly on the request.
    const double q = 0.01, T = 100.0;
    EXPECT_NEAR(T * std::log(1.0 + q * q * (std::exp(1.0 / (r.sigma * r.sigma)) - 1.0)) - 10.0, std::log(0.01), 1e-9);
    char line[128];
    std::snprintf(line, sizeof(line), "eps:%e, delta:%e, sigma:%e, lam_opt:%d\n", 10.0, 0.01, r.sigma, 1);
    EXPECT_EQ(r.printed, line);
    // Here the printed delta is the requested 0.01 itself.
    EXPECT_NE(r.printed.find("delta:1.000000e-02"), std::string::npos);
}

struct FailingPlan {
    uint32_t    epochs, num_ex, batch;
    double      eps;
    const char* message;
};

class PrivacyRefusal : public testing::TestWithParam<FailingPlan> {};

TEST_P(PrivacyRefusal, FailsWithItsMessageAndPrintsNothing)
{
    const FailingPlan& p = GetParam();
    const SearchResult r = search(p.epochs, p.num_ex, p.batch, p.eps, 0.01);
    EXPECT_EQ(r.error, p.message);
    EXPECT_EQ(r.printed, "");
}

static const char* kUnsatisfiable = "Could not satisfy requested privacy guarantee eps:1.000000e+00, delta:1.000000e-02";
// The first plan below needs 65536 * 65536 / 1 steps, exactly 2^32.
static const char* kTooManySteps  = "The private training plan needs 2^32 or more steps (epochs * number of examples / "
                                    "batch size); use fewer epochs or a larger batch size.";

INSTANTIATE_TEST_SUITE_P(Plans, PrivacyRefusal,
                         testing::Values(
                             // q = 1: every moment is not a number.
                             FailingPlan { 10, 1000, 1000, 1.0, kUnsatisfiable },
                             FailingPlan { 10, 1000, 5000, 1.0, kUnsatisfiable },
                             FailingPlan { 10, 1000, 0, 1.0, kUnsatisfiable },
                             FailingPlan { 10, 0, 10, 1.0, kUnsatisfiable },
                             // 2^32 steps would be accounted for as 0.
                             FailingPlan { 65536, 65536, 1, 1.0, kTooManySteps },
                             FailingPlan { 4000000000u, 4000000000u, 7, 1.0, kTooManySteps }));

TEST(PrivacyAccounting, TinyNoiseHasNoUsableMoment)
{
    uint32_t lam = 7;
    // At sigma 0.0001 no moment gives a finite bound: delta is HUGE_VAL and lam is reset from 7 to
    // 0.
    EXPECT_EQ(compute_delta(100, 0.1, 0.0001, 1.0, lam), HUGE_VAL);
    EXPECT_EQ(lam, 0u);
}

TEST(PrivacyAccounting, WithoutStepsTheLargestFiniteMomentWins)
{
    // T = 0: v = -lambda * eps wherever A(lambda) is finite, so the largest such lambda wins.
    uint32_t     lam   = 0;
    const double delta = compute_delta(0, 0.1, 0.3, 1.0, lam);
    ASSERT_GT(lam, 1u);
    ASSERT_LT(lam, 128u);
    // With eps = 1, delta = exp(-lam), so the chosen order can be read back from delta.
    EXPECT_DOUBLE_EQ(delta, std::exp(-double(lam)));
    uint32_t lam_big = 0;
    compute_delta(0, 0.1, 10.0, 1.0, lam_big);
    // At sigma 10 every order stays finite, so the top of the range, 128, is chosen.
    EXPECT_EQ(lam_big, 128u);
}

TEST(PrivacyAccounting, DeltaFallsAsNoiseGrows)
{
    uint32_t lam  = 0;
    // Starting at HUGE_VAL lets the first sigma's delta pass; each later delta must be strictly
    // smaller.
    double   prev = HUGE_VAL;
    for (double s : { 0.8, 1.0, 1.5, 2.0, 4.0, 8.0 }) {
        const double d = compute_delta(1000, 0.01, s, 2.0, lam);
        EXPECT_LT(d, prev) << s;
        prev = d;
    }
}
