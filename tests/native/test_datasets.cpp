/*
 * Checks the dense and sparse dataset views and the scans for values that are not finite. The
 * dataset tests build small views over local vectors and compare point lengths, byte sizes and
 * label counts with sums worked out by hand; they also check relabelling against the saved
 * original labels and the size checks of the constructors. The scan tests compare the bit test
 * with std::isfinite, plant one bad value at chosen positions in a long array, and compare
 * find_nonfinite on random matrices with a brute-force search, in both dense and sparse form and
 * in both orientations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "DenseDatasetInt.h"
#include "FiniteValues.h"
#include "SparseDataset.h"

TEST(Datasets, DenseSizesUntransposedAndTransposed)
{
    // Three labels and six values of 1, so 3 examples by 2 features fill the array exactly.
    std::vector<float> labs { 1, -1, 1 }, val(6, 1.0f);
    // Not transposed, so each of the 3 points is an example of 2 values.
    glm::DenseDataset  d(false, 3, 2, 3, 1, 0, 0, 6, 2, 1, labs.data(), val.data(), false);
    EXPECT_EQ(d.num_labs, 3u);
    EXPECT_EQ(d.get_pt_len(0), 2u);
    // A point's length in bytes is 2 floats of 4 bytes each.
    EXPECT_EQ(d.get_pt_len_B(2), 8u);
    // 3 labels of 4 bytes plus 6 values of 4 bytes give 12 + 24 = 36.
    EXPECT_EQ(d.get_total_size_B(), 36u);
    // The labels, plus 5 points of 8 bytes each: 12 + 40 = 52.
    EXPECT_EQ(d.get_chunked_size_B(5), 4u * 3 + 8 * 5);
    EXPECT_FALSE(d.is_data_on_gpu());

    // Transposed, the 2 points are the features, and each holds one value per example, so a point
    // has 3 values while num_labs stays at the 3 examples.
    glm::DenseDataset t(true, 3, 2, 2, 1, 0, 0, 6, 2, 1, labs.data(), val.data(), false);
    EXPECT_EQ(t.num_labs, 3u);
    EXPECT_EQ(t.get_pt_len(1), 3u);
}

TEST(Datasets, DenseShapeMismatchIsAnError)
{
    std::vector<float> labs(3), val(6);
    // 5 values are declared, but 3 examples by 2 features need 6.
    EXPECT_THROW(glm::DenseDataset(false, 3, 2, 3, 1, 0, 0, 5, 0, 0, labs.data(), val.data(), false),
                 std::runtime_error);
    std::vector<float> l2(3), v2(5);
    // The constructor that takes vectors checks their sizes too: 5 values where 6 are needed.
    EXPECT_THROW(glm::DenseDataset(false, 3, 2, 3, 1, 0, 0, 6, 0, 0, l2, v2), std::runtime_error);
}

TEST(Datasets, RelabelFromSavedOriginalsAndRestore)
{
    // Runs once with 1 and once with 3 OpenMP threads, so the relabelling must give the same
    // labels and counts whatever the thread count.
    for (int threads : { 1, 3 }) {
        omp_set_num_threads(threads);
        std::vector<float> labs { 0, 1, 2, 1 }, val(4, 0.0f);
        glm::DenseDataset  d(false, 4, 1, 4, 1, 0, 0, 4, 3, 1, labs.data(), val.data(), false);
        // restore_labs before any set_labs must leave the labels alone.
        d.restore_labs(); // never relabelled: nothing changes
        EXPECT_EQ(labs, (std::vector<float> { 0, 1, 2, 1 }));
        // Labels equal to 1 become +1 and the others -1, giving 2 of each.
        d.set_labs(1);
        EXPECT_EQ(labs, (std::vector<float> { -1, 1, -1, 1 }));
        EXPECT_EQ(d.num_pos, 2u);
        EXPECT_EQ(d.num_neg, 2u);
        // Relabels from the saved originals and not from the current ±1 labels. Only index 2 held
        // a 2, so only it becomes +1; working from the ±1 labels, no 2 would be left to match.
        d.set_labs(2);
        EXPECT_EQ(labs, (std::vector<float> { -1, -1, 1, -1 }));
        d.restore_labs(); // the counts come back with the labels
        EXPECT_EQ(labs, (std::vector<float> { 0, 1, 2, 1 }));
        // The counts given at construction (3 and 1) return along with the labels.
        EXPECT_EQ(d.num_pos, 3u);
        EXPECT_EQ(d.num_neg, 1u);
        // After the restore, label 0 matches only index 0, so num_pos is 1.
        d.set_labs(0);
        EXPECT_EQ(d.num_pos, 1u);
        d.restore_labs();
        EXPECT_EQ(d.num_pos, 3u);
        EXPECT_EQ(d.num_neg, 1u);
    }
}

TEST(Datasets, NanLabelNeverMatches)
{
    // Label NaN compared with == never equals anything, NaN included.
    std::vector<float> labs { NAN, 1 }, val(2, 0.0f);
    glm::DenseDataset  d(false, 2, 1, 2, 1, 0, 0, 2, 0, 0, labs.data(), val.data(), false);
    // Both labels become -1, because even the NaN label fails to match NaN.
    d.set_labs(NAN);
    EXPECT_EQ(labs, (std::vector<float> { -1, -1 }));
    d.restore_labs();
    // restore_labs brings back the saved NaN.
    EXPECT_TRUE(std::isnan(labs[0]));
}

TEST(Datasets, SparseSizesAndEmptyPoints)
{
    std::vector<float>    labs { 1, -1, 1 }, val { 1, 2, 3 };
    // Offsets into ind and val, one more than the number of points; start[1] == start[2], so point
    // 1 is empty.
    std::vector<uint64_t> start { 0, 2, 2, 3 };
    std::vector<uint32_t> ind { 0, 4, 1 };
    // 3 examples, 5 features, 3 points and 3 stored entries.
    glm::SparseDataset    s(false, 3, 5, 3, 1, 0, 0, 3, 2, 1, labs.data(), start.data(), ind.data(), val.data());
    EXPECT_EQ(s.get_pt_len(0), 2u);
    EXPECT_EQ(s.get_pt_len(1), 0u);
    // 2 entries, each a 4-byte index plus a 4-byte value.
    EXPECT_EQ(s.get_pt_len_B(0), 16u);
    // 4 offsets of 8 bytes, plus 4 bytes for each of 3 indices, 3 values and 3 labels: 32 + 36 =
    // 68.
    EXPECT_EQ(s.get_total_size_B(), 8u * 4 + 4 * (2 * 3 + 3));
    // The offsets and labels, plus 2 points at the largest point size of 16 bytes: 32 + 12 + 32.
    EXPECT_EQ(s.get_chunked_size_B(2), 8u * 4 + 4 * 3 + 16 * 2);

    std::vector<float>    l2 { 1, -1, 1 };
    std::vector<uint64_t> st2 { 0, 2, 2, 3 };
    std::vector<uint32_t> in2 { 0, 4, 1 };
    // L2SparseDataset takes no value array, so each stored entry costs only its 4-byte index.
    glm::L2SparseDataset  l(false, 3, 5, 3, 1, 0, 0, 3, 2, 1, l2, st2, in2);
    EXPECT_EQ(l.get_pt_len_B(0), 8u);
    // 32 bytes of offsets, plus 4 bytes for each of 3 indices and 3 labels.
    EXPECT_EQ(l.get_total_size_B(), 8u * 4 + 4 * (3 + 3));
    EXPECT_EQ(l.get_chunked_size_B(2), 8u * 4 + 4 * 3 + 8 * 2);
}

TEST(Datasets, ApiDatasetFromVectors)
{
    std::vector<float> data(6), labs(4), none;
    // The inner try checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                dravik::DenseDataset d(data, labs);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Inconsistent dimensions: the size of training input samples must be a "
                                       "multiple of the size of the target values.");
                throw;
            }
        },
        std::runtime_error);
    try {
        // With no labels there are zero rows, which gets its own message.
        dravik::DenseDataset d(data, none);
        // Reached only if the constructor did not throw.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wrong dimensions: the number of rows and columns of the training input samples must "
                               "be larger than 0.");
    }
    std::vector<float>   labs3(3);
    // 6 values over 3 labels gives 3 rows of 6 / 3 = 2 columns.
    dravik::DenseDataset ok(data, labs3);
    EXPECT_EQ(ok.get_data()->num_ex, 3u);
    EXPECT_EQ(ok.get_data()->num_ft, 2u);
    dravik::DenseDataset copy = ok;
    // get_mutex gives the same value for the copy and the source.
    EXPECT_EQ(copy.get_mutex(), ok.get_mutex());
}

// Every float bit pattern class: the bit test agrees with std::isfinite.
TEST(FiniteValues, BitTestAgreesWithIsfinite)
{
    // Zeros of both signs, the smallest subnormals, the smallest normal, the largest finite
    // values, both infinities, quiet NaNs of both signs and a signaling NaN.
    const float specials[] = { 0.0f, -0.0f, 1e-45f, -1e-45f, 1.17549435e-38f, 3.40282347e38f, -3.40282347e38f,
                               INFINITY, -INFINITY, NAN, -NAN, std::numeric_limits<float>::signaling_NaN() };
    for (float v : specials) {
        uint32_t bits;
        // memcpy reads the bit pattern without breaking type-aliasing rules.
        std::memcpy(&bits, &v, sizeof(bits));
        EXPECT_EQ(glm::nonfinite_bits(bits), !std::isfinite(v)) << v;
    }
    // A fixed seed makes the 200000 random patterns the same on every run.
    std::mt19937 gen(3);
    for (int i = 0; i < 200000; i++) {
        const uint32_t bits = gen();
        float          v;
        std::memcpy(&v, &bits, sizeof(v));
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(glm::nonfinite_bits(bits), !std::isfinite(v)) << bits;
    }
}

// One bad value anywhere in arrays that span several blocks and threads,
// the boundaries of the threads' ranges included.
TEST(FiniteValues, AnyNonfiniteFindsEveryPosition)
{
    // 2^16 + 5 values, so the array spans several ranges and ends in a short tail.
    const uint64_t     n = (uint64_t(1) << 16) + 5;
    std::vector<float> v(n, 1.0f);
    EXPECT_FALSE(glm::any_nonfinite(v.data(), n, 3));
    // A null pointer with length 0 reports nothing.
    EXPECT_FALSE(glm::any_nonfinite(nullptr, 0, 3));
    // Saved so the check at the end can show that any_nonfinite leaves the OpenMP thread setting
    // unchanged.
    const int      saved = omp_get_max_threads();
    std::mt19937   gen(1);
    // Both ends of the array and the values around n/3, n/2 and 2n/3, where a 3-thread split puts
    // its range edges, plus 8 random positions.
    std::vector<uint64_t> at { 0, 1, n / 3 - 1, n / 3, n / 2, 2 * n / 3, n - 2, n - 1 };
    for (int i = 0; i < 8; i++)
        at.push_back(gen() % n);
    const float bad[] = { NAN, INFINITY, -INFINITY };
    for (uint64_t k : at)
        for (int threads : { 1, 3 }) {
            // k % 3 picks which of NaN, +inf and -inf is placed.
            v[k] = bad[k % 3];
            ASSERT_TRUE(glm::any_nonfinite(v.data(), n, threads)) << k << " " << threads;
            // Reset at once, so only one bad value is present in each call.
            v[k] = 1.0f;
        }
    EXPECT_EQ(omp_get_max_threads(), saved);
}

namespace {

// Brute force: the smallest (row, column) holding a value that is not finite.
bool smallest_bad(const std::vector<std::vector<float>>& X, uint64_t& row, uint64_t& col)
{
    // row and col are the loop counters, so a true result leaves them on the first bad cell in
    // row-major order.
    for (row = 0; row < X.size(); row++)
        for (col = 0; col < X[row].size(); col++)
            if (!std::isfinite(X[row][col]))
                return true;
    return false;
}

} // namespace

// Random matrices in the four layouts (dense or sparse, by examples or by
// features): the row and column named are the brute force's, and for sparse
// data the position is that of the value.
TEST(FiniteValues, FindNonfiniteNamesTheFirstRowAndColumnInEveryLayout)
{
    // Fixed seed, so every run tries the same 400 matrices.
    std::mt19937 gen(59);
    int          checked = 0;
    for (int trial = 0; trial < 400; trial++) {
        // 1 to 30 examples and 1 to 12 features.
        const uint32_t ne = 1 + gen() % 30, nf = 1 + gen() % 12;
        std::vector<std::vector<float>> X(ne, std::vector<float>(nf, 0.0f));
        for (auto& r : X)
            for (float& x : r)
                x = gen() % 3 == 0 ? 0.0f : float(int(gen() % 200) - 100) / 8;
        // 0 to 3 bad values; two can land in the same cell, and a matrix with none must report
        // false.
        const int bad = int(gen() % 4);
        for (int b = 0; b < bad; b++)
            X[gen() % ne][gen() % nf] = (b % 3 == 0) ? NAN : (b % 3 == 1 ? INFINITY : -INFINITY);
        uint64_t   want_row = 0, want_col = 0;
        // The expected (row, column) always comes from the example-by-feature matrix, whatever the
        // layout.
        const bool any      = smallest_bad(X, want_row, want_col);
        for (bool transpose : { false, true }) {
            // Transposed, a point is a feature of ne values; otherwise it is an example of nf
            // values.
            const uint32_t     np = transpose ? nf : ne, len = transpose ? ne : nf;
            std::vector<float> labs(ne, 1.0f), dense_val;
            for (uint32_t p = 0; p < np; p++)
                for (uint32_t k = 0; k < len; k++)
                    dense_val.push_back(transpose ? X[k][p] : X[p][k]);
            glm::DenseDataset   d(transpose, ne, nf, np, 1, 0, 0, dense_val.size(), 0, 0, labs.data(),
                                  dense_val.data(), false);
            glm::nonfinite_at_t at;
            // find_nonfinite with 2 threads must agree with the brute force on whether any bad
            // value exists.
            ASSERT_EQ(glm::find_nonfinite(d, 2, at), any);
            if (any) {
                EXPECT_EQ(at.row, want_row);
                EXPECT_EQ(at.col, want_col);
            }
            // Sparse: the zeros left out, each point's entries in random order.
            std::vector<uint64_t> start { 0 };
            std::vector<uint32_t> ind;
            std::vector<float>    val;
            for (uint32_t p = 0; p < np; p++) {
                std::vector<uint32_t> ks;
                for (uint32_t k = 0; k < len; k++)
                    if ((transpose ? X[k][p] : X[p][k]) != 0.0f)
                        ks.push_back(k);
                // Shuffling leaves each point's indices unsorted, so the first stored bad value
                // need not be the one with the smallest row and column.
                std::shuffle(ks.begin(), ks.end(), gen);
                for (uint32_t k : ks) {
                    ind.push_back(k);
                    val.push_back(transpose ? X[k][p] : X[p][k]);
                }
                start.push_back(ind.size());
            }
            glm::SparseDataset s(transpose, ne, nf, np, 1, 0, 0, val.size(), 0, 0, labs.data(), start.data(),
                                 ind.data(), val.data());
            // 3 threads here, so the sparse scan is checked with a different thread split than the
            // dense one.
            ASSERT_EQ(glm::find_nonfinite(s, 3, at), any);
            if (any) {
                EXPECT_EQ(at.row, want_row);
                EXPECT_EQ(at.col, want_col);
                // Maps the reported row and column back to the point and the index within it;
                // transposed, the point is the column.
                const uint64_t point = transpose ? at.col : at.row, index = transpose ? at.row : at.col;
                ASSERT_LT(at.pos, val.size());
                // at.pos must fall inside the stored entries of the named point.
                EXPECT_TRUE(at.pos >= start[point] && at.pos < start[point + 1]);
                EXPECT_EQ(ind[at.pos], index);
                EXPECT_FALSE(std::isfinite(val[at.pos]));
                checked++;
            }
        }
    }
    // Counts sparse cases with a bad value, at most 800, so the position checks above are shown to
    // have run many times.
    EXPECT_GT(checked, 300);
}
