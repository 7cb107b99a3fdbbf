/*
 * Tests RBFSampler. fit(num_ft) draws normal weights and uniform offsets from an mt19937 seeded by
 * the params, and transform_impl maps a dense dataset to component-major cosine features. The
 * tests tie the draws to the standard library's distributions, require that refits and thread
 * counts change nothing, and check which sizes and gamma values the constructors and fit refuse.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "RBFSampler.h"
#include "test_util.h"

namespace {

// Builds params from gamma, component count and seed; the fourth field is 1 in every test.
RBFSamplerParams params(float gamma, uint32_t nc, uint32_t seed) { return RBFSamplerParams { gamma, nc, seed, 1 }; }

uint32_t bits_of(float f)
{
    uint32_t b;
    // Copies the float's bit pattern; for floats of one sign, adjacent bit patterns are adjacent
    // representable values, which ulp_distance relies on.
    std::memcpy(&b, &f, 4);
    return b;
}

// Distance in units in the last place between two finite floats of one sign.
int64_t ulp_distance(float a, float b) { return std::llabs(int64_t(bits_of(a)) - int64_t(bits_of(b))); }

glm::DenseDataset dense(std::vector<float>& x, uint32_t num_ex, uint32_t num_ft)
{
    return glm::DenseDataset(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0, 0, nullptr,
                             x.data(), false);
}

} // namespace

TEST(RBFSampler, UnitVariateClampsOnlyWhatRoundsToOne)
{
    EXPECT_EQ(rbf_detail::unit_variate(0), 0.0f);
    EXPECT_EQ(rbf_detail::unit_variate(1u << 31), 0.5f);
    // Input 2^32 - 129 still maps below 1; only the largest inputs, which would round to 1.0, are
    // clamped to 0.99999994, the largest float below 1.
    EXPECT_LT(rbf_detail::unit_variate(4294967295u - 128u), 1.0f);
    EXPECT_EQ(rbf_detail::unit_variate(4294967295u - 127u), 0.99999994f);
    EXPECT_EQ(rbf_detail::unit_variate(4294967295u), 0.99999994f);
}

TEST(RBFSampler, DrawsAgreeWithTheStandardLibraryDistributions)
{
    // libstdc++ draws the same polar-method normals and canonical floats from
    // mt19937; its float logarithm may differ by an ulp, nothing more.
    const float    gamma = 0.75f;
    const uint32_t nc = 6, num_ft = 9, seed = 77;
    RBFSampler     s(params(gamma, nc, seed));
    s.fit(num_ft);
    ASSERT_EQ(s.weights_.size(), size_t(nc) * num_ft);
    ASSERT_EQ(s.offsets_.size(), size_t(nc));

    std::mt19937                    eng(seed);
    std::normal_distribution<float> normal(0.0f, std::sqrt(gamma + gamma));
    // The weights are compared in storage order against successive normal draws with standard
    // deviation sqrt(2 gamma), within 2 ulps.
    for (size_t i = 0; i < s.weights_.size(); i++)
        EXPECT_LE(ulp_distance(s.weights_[i], normal(eng)), 2) << i;
    // num_ft * nc is even: nothing held over, the offsets follow directly.
    std::uniform_real_distribution<float> uni(0.0f, 6.2831855f);
    // After all 54 normals the same engine goes on to produce the offsets, so a match here also
    // shows that fit draws the offsets after the weights.
    for (uint32_t c = 0; c < nc; c++)
        EXPECT_EQ(s.offsets_[c], uni(eng)) << c;
}

TEST(RBFSampler, RefitReproducesBitForBit)
{
    RBFSampler a(params(1.5f, 13, 5)), b(params(1.5f, 13, 5));
    a.fit(7);
    b.fit(7);
    EXPECT_EQ(a.weights_, b.weights_);
    EXPECT_EQ(a.offsets_, b.offsets_);
    const std::vector<float> w = a.weights_, o = a.offsets_;
    // Refitting the same object reseeds it, so a second fit reproduces the first exactly.
    a.fit(7);
    EXPECT_EQ(a.weights_, w);
    EXPECT_EQ(a.offsets_, o);
}

TEST(RBFSampler, WithoutFeaturesOffsetsAreTheFirstEngineOutputs)
{
    RBFSampler s(params(1.0f, 4, 1234));
    s.fit(0);
    EXPECT_TRUE(s.weights_.empty());
    std::mt19937 eng(1234);
    // With no weights drawn, the first nc engine outputs become the offsets through unit_variate
    // times the offset bound.
    for (uint32_t c = 0; c < 4; c++)
        EXPECT_EQ(s.offsets_[c], rbf_detail::unit_variate(uint32_t(eng())) * 6.2831855f);
}

TEST(RBFSampler, ConstructorsRefuseBadSizes)
{
    try {
        RBFSampler s(params(1.0f, 0, 1));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[RBFSampler] invalid n_components parameter value given.");
    }
    // Beyond the limits nothing is drawn: 2^24 components, fewer than 2^32 weights.
    EXPECT_EQ(error_of([] { RBFSampler s(params(1.0f, RBFSampler::kMaxComponents + 1, 1)); }),
              "[RBFSampler] n_components must be at most 16777216.");
    RBFSampler wide(params(1.0f, 1u << 16, 1));
    // 2^16 features times 2^16 components is 2^32, one past the limit; fit refuses it and leaves
    // the weights and offsets empty.
    EXPECT_EQ(error_of([&] { wide.fit(1u << 16); }),
              "[RBFSampler] num_ft * n_components is too large (at most 4294967295).");
    EXPECT_TRUE(wide.weights_.empty() && wide.offsets_.empty());
    std::vector<float> w(6, 0.0f), o(3, 0.0f);
    // With given arrays, nc = 2 is refused against three offsets, nc = 3 is accepted, and a null
    // weight pointer is refused.
    EXPECT_THROW(RBFSampler(params(1.0f, 2, 1), w.data(), w.size(), o.data(), o.size()), std::runtime_error);
    EXPECT_NO_THROW(RBFSampler(params(1.0f, 3, 1), w.data(), w.size(), o.data(), o.size()));
    EXPECT_THROW(RBFSampler(params(1.0f, 3, 1), nullptr, 6, o.data(), o.size()), std::runtime_error);
    // gamma scales the weights by sqrt(2 gamma), which must be a finite real;
    // stored weights and offsets do not depend on it.
    const float inf = std::numeric_limits<float>::infinity();
    // 3e38 is refused because doubling it exceeds the float range, while 1.7e38 below doubles to
    // about 3.4e38, which is still finite.
    for (float g : { std::nanf(""), inf, -inf, -1.0f, -1e-30f, 3e38f }) {
        try {
            RBFSampler s(params(g, 2, 1));
            FAIL() << "gamma " << g << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[RBFSampler] invalid gamma parameter value given.");
        }
    }
    for (float g : { 0.0f, -0.0f, 1.7e38f })
        EXPECT_NO_THROW(RBFSampler(params(g, 2, 1)));
    // With stored arrays, gamma is not checked and even NaN is accepted.
    EXPECT_NO_THROW(RBFSampler(params(std::nanf(""), 3, 1), w.data(), w.size(), o.data(), o.size()));
}

TEST(RBFSampler, TransformMatchesTheFormulaComponentMajor)
{
    const uint32_t     num_ex = 3, num_ft = 5, nc = 150;
    std::vector<float> x(num_ex * num_ft);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = std::sin(0.37f * float(i)) * 2.0f;
    RBFSampler s(params(0.4f, nc, 21));
    s.fit(num_ft);
    auto                     ds  = dense(x, num_ex, num_ft);
    const std::vector<float> out = s.transform_impl(&ds);
    ASSERT_EQ(out.size(), size_t(num_ex) * nc);
    for (uint32_t c = 0; c < nc; c++)
        for (uint32_t e = 0; e < num_ex; e++) {
            // The reference is computed in double: the offset plus the dot product, with weights
            // read feature-major at k * nc + c and outputs read component-major at c * num_ex + e,
            // scaled by sqrt(2 / nc).
            double proj = s.offsets_[c];
            for (uint32_t k = 0; k < num_ft; k++)
                proj += double(s.weights_[k * nc + c]) * x[e * num_ft + k];
            EXPECT_NEAR(out[c * num_ex + e], std::sqrt(2.0 / nc) * std::cos(proj), 2e-6) << c << " " << e;
        }
}

TEST(RBFSampler, TransformDoesNotDependOnTheThreadCount)
{
    const uint32_t     num_ex = 23, num_ft = 17, nc = 260;
    std::vector<float> x(num_ex * num_ft);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = std::cos(1.3f * float(i));
    RBFSampler s(params(0.1f, nc, 3));
    s.fit(num_ft);
    auto ds = dense(x, num_ex, num_ft);
    // omp_set_num_threads changes the process-wide default, and this test leaves it at 4.
    omp_set_num_threads(1);
    const std::vector<float> one = s.transform_impl(&ds);
    omp_set_num_threads(4);
    const std::vector<float> four = s.transform_impl(&ds);
    // A bytewise comparison: the results must be identical, not just close.
    EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(float)));
}

TEST(RBFSampler, TransformRefusesDataOfAnotherShape)
{
    std::vector<float> x(12, 1.0f);
    RBFSampler         s(params(1.0f, 2, 3));
    s.fit(4);
    auto wrong_ft = dense(x, 4, 3);
    // Fitted for 4 features, so a dataset with 3 is refused, and so is a transposed one of the
    // right size; the valid input gives 3 examples times 2 components = 6 outputs.
    EXPECT_THROW(s.transform_impl(&wrong_ft), std::runtime_error);
    glm::DenseDataset transposed(true, 3, 4, 4, 1, 0, 0, 12, 0, 0, nullptr, x.data(), false);
    EXPECT_THROW(s.transform_impl(&transposed), std::runtime_error);
    auto ok = dense(x, 3, 4);
    EXPECT_EQ(s.transform_impl(&ok).size(), 6u);
}
