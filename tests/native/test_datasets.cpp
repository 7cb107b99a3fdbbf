#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DenseDatasetInt.h"
#include "SparseDataset.h"

TEST(Datasets, DenseSizesUntransposedAndTransposed)
{
    std::vector<float> labs { 1, -1, 1 }, val(6, 1.0f);
    glm::DenseDataset  d(false, 3, 2, 3, 1, 0, 0, 6, 2, 1, labs.data(), val.data(), false);
    EXPECT_EQ(d.num_labs, 3u);
    EXPECT_EQ(d.get_pt_len(0), 2u);
    EXPECT_EQ(d.get_pt_len_B(2), 8u);
    EXPECT_EQ(d.get_total_size_B(), 36u);
    EXPECT_EQ(d.get_chunked_size_B(5), 4u * 3 + 8 * 5);
    EXPECT_FALSE(d.is_data_on_gpu());

    glm::DenseDataset t(true, 3, 2, 2, 1, 0, 0, 6, 2, 1, labs.data(), val.data(), false);
    EXPECT_EQ(t.num_labs, 3u);
    EXPECT_EQ(t.get_pt_len(1), 3u);
}

TEST(Datasets, DenseShapeMismatchIsAnError)
{
    std::vector<float> labs(3), val(6);
    EXPECT_THROW(glm::DenseDataset(false, 3, 2, 3, 1, 0, 0, 5, 0, 0, labs.data(), val.data(), false),
                 std::runtime_error);
    std::vector<float> l2(3), v2(5);
    EXPECT_THROW(glm::DenseDataset(false, 3, 2, 3, 1, 0, 0, 6, 0, 0, l2, v2), std::runtime_error);
}

TEST(Datasets, RelabelFromSavedOriginalsAndRestore)
{
    for (int threads : { 1, 3 }) {
        omp_set_num_threads(threads);
        std::vector<float> labs { 0, 1, 2, 1 }, val(4, 0.0f);
        glm::DenseDataset  d(false, 4, 1, 4, 1, 0, 0, 4, 3, 1, labs.data(), val.data(), false);
        d.restore_labs(); // never relabelled: nothing changes
        EXPECT_EQ(labs, (std::vector<float> { 0, 1, 2, 1 }));
        d.set_labs(1);
        EXPECT_EQ(labs, (std::vector<float> { -1, 1, -1, 1 }));
        EXPECT_EQ(d.num_pos, 2u);
        EXPECT_EQ(d.num_neg, 2u);
        d.set_labs(2);
        EXPECT_EQ(labs, (std::vector<float> { -1, -1, 1, -1 }));
        d.restore_labs(); // the counts come back with the labels
        EXPECT_EQ(labs, (std::vector<float> { 0, 1, 2, 1 }));
        EXPECT_EQ(d.num_pos, 3u);
        EXPECT_EQ(d.num_neg, 1u);
        d.set_labs(0);
        EXPECT_EQ(d.num_pos, 1u);
        d.restore_labs();
        EXPECT_EQ(d.num_pos, 3u);
        EXPECT_EQ(d.num_neg, 1u);
    }
}

TEST(Datasets, NanLabelNeverMatches)
{
    std::vector<float> labs { NAN, 1 }, val(2, 0.0f);
    glm::DenseDataset  d(false, 2, 1, 2, 1, 0, 0, 2, 0, 0, labs.data(), val.data(), false);
    d.set_labs(NAN);
    EXPECT_EQ(labs, (std::vector<float> { -1, -1 }));
    d.restore_labs();
    EXPECT_TRUE(std::isnan(labs[0]));
}

TEST(Datasets, SparseSizesAndEmptyPoints)
{
    std::vector<float>    labs { 1, -1, 1 }, val { 1, 2, 3 };
    std::vector<uint64_t> start { 0, 2, 2, 3 };
    std::vector<uint32_t> ind { 0, 4, 1 };
    glm::SparseDataset    s(false, 3, 5, 3, 1, 0, 0, 3, 2, 1, labs.data(), start.data(), ind.data(), val.data());
    EXPECT_EQ(s.get_pt_len(0), 2u);
    EXPECT_EQ(s.get_pt_len(1), 0u);
    EXPECT_EQ(s.get_pt_len_B(0), 16u);
    EXPECT_EQ(s.get_total_size_B(), 8u * 4 + 4 * (2 * 3 + 3));
    EXPECT_EQ(s.get_chunked_size_B(2), 8u * 4 + 4 * 3 + 16 * 2);

    std::vector<float>    l2 { 1, -1, 1 };
    std::vector<uint64_t> st2 { 0, 2, 2, 3 };
    std::vector<uint32_t> in2 { 0, 4, 1 };
    glm::L2SparseDataset  l(false, 3, 5, 3, 1, 0, 0, 3, 2, 1, l2, st2, in2);
    EXPECT_EQ(l.get_pt_len_B(0), 8u);
    EXPECT_EQ(l.get_total_size_B(), 8u * 4 + 4 * (3 + 3));
    EXPECT_EQ(l.get_chunked_size_B(2), 8u * 4 + 4 * 3 + 8 * 2);
}

TEST(Datasets, ApiDatasetFromVectors)
{
    std::vector<float> data(6), labs(4), none;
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
        dravik::DenseDataset d(data, none);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wrong dimensions: the number of rows and columns of the training input samples must "
                               "be larger than 0.");
    }
    std::vector<float>   labs3(3);
    dravik::DenseDataset ok(data, labs3);
    EXPECT_EQ(ok.get_data()->num_ex, 3u);
    EXPECT_EQ(ok.get_data()->num_ft, 2u);
    dravik::DenseDataset copy = ok;
    EXPECT_EQ(copy.get_mutex(), ok.get_mutex());
}
