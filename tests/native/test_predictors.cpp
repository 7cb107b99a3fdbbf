/*
 * Checks the inference kernels under glm::predictors::jni (raw scores, logistic probabilities and
 * thresholded classes) on dense and CSR forms of one small matrix against values precomputed with
 * numpy, then how they refuse malformed input, then two metric kernels. Data builds both dataset
 * forms over its own vectors, and check_against_numpy runs every kernel for several thread counts,
 * with and without a bias weight. Most refusal tests compare the exact error text through
 * error_of, so the wording of each message is part of what they fix.
 */
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Metrics.h"
#include "Predictors.h"

namespace jni = glm::predictors::jni;

namespace {

// 5 x 4 example; row 1 is all zeros.
const std::vector<float> kX = {
    0.5f, 0.0f,   -1.25f, 2.0f,   //
    0.0f, 0.0f,   0.0f,   0.0f,   //
    3.0f, -0.75f, 0.0f,   0.125f, //
    0.0f, 1.5f,   2.5f,   0.0f,   //
    -2.0f, 0.25f, 0.0f,   -0.5f,
};
// Row 0's score traced: 0.5 * 0.3 + (-1.25) * 0.45 + 2.0 * 1.1 = 0.15 - 0.5625 + 2.2 = 1.7875, the
// first entry of kScores.
const std::vector<double> kW       = { 0.3, -1.7, 0.45, 1.1 };
// With a bias, each score gains kBiasW * kBiasVal = -0.6 * 2.5 = -1.5, so row 0 becomes 1.7875 -
// 1.5 = 0.2875 and the all-zero row 1 becomes exactly -1.5.
const double              kBiasW   = -0.6;
const double              kBiasVal = 2.5;

// numpy: X.astype(float64) @ w (+ bias_w * bias_val) and 1 / (1 + exp(-s)).
const std::vector<double> kScores     = { 1.7875, 0.0, 2.3125, -1.4249999999999998, -1.5750000000000002 };
// Row 1's score is 0, so its probability is exactly 0.5; the other entries need the tolerance of
// expect_close.
const std::vector<double> kProbs      = { 0.8566204956353467, 0.5, 0.9099070060380482, 0.1938789378238599,
                                          0.17150476997540084 };
const std::vector<double> kScoresBias = { 0.2875000000000001, -1.5, 0.8125, -2.925, -3.075 };
const std::vector<double> kProbsBias  = { 0.5713839816769324, 0.18242552380635632, 0.6926419831347361,
                                          0.05093147025294354, 0.04415034055836462 };

// A CSR copy of a dense row-major matrix.
struct Csr {
    // start opens with 0 and gains one running count per row, so it has rows + 1 entries and row i
    // spans [start[i], start[i+1]).
    std::vector<uint64_t> start { 0 };
    std::vector<uint32_t> ind;
    std::vector<float>    val;
};

// Only nonzero values are kept; for kX this gives start = {0, 3, 3, 6, 8, 11}, where the repeated
// 3 is the empty row 1.
Csr to_csr(const std::vector<float>& x, uint32_t rows, uint32_t cols)
{
    Csr c;
    for (uint32_t i = 0; i < rows; i++) {
        for (uint32_t j = 0; j < cols; j++) {
            const float v = x[uint64_t(i) * cols + j];
            if (v != 0) {
                c.ind.push_back(j);
                c.val.push_back(v);
            }
        }
        // Pushed after every row, empty or not, so a row without entries still gets its own
        // offset.
        c.start.push_back(c.ind.size());
    }
    return c;
}

// Owns the values, labels and CSR arrays that both datasets are given pointers into; x, labs and
// csr are filled in the initializer list, so they exist before the datasets are made in the body.
// A later test edits csr in place and expects the sparse dataset to see the change.
struct Data {
    std::vector<float>                  x, labs;
    Csr                                 csr;
    std::unique_ptr<glm::DenseDataset>  dense;
    std::unique_ptr<glm::SparseDataset> sparse;

    Data(const std::vector<float>& values, uint32_t rows, uint32_t cols)
        : x(values)
        , labs(rows, 1.0f)
        , csr(to_csr(values, rows, cols))
    {
        // The element count passed is rows * cols for the dense form and the number of stored
        // nonzeros for the sparse form.
        dense.reset(new glm::DenseDataset(false, rows, cols, rows, 1, 0, 0, uint64_t(rows) * cols, rows, 0,
                                          labs.data(), x.data(), false));
        sparse.reset(new glm::SparseDataset(false, rows, cols, rows, 1, 0, 0, csr.ind.size(), rows, 0, labs.data(),
                                            csr.start.data(), csr.ind.data(), csr.val.data()));
    }
};


// The tolerance is absolute near zero and relative for large values, e.g. 1e-14 * (1 + 2.3125) =
// 3.3e-14 for kScores[2].
void expect_close(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-14 * (1 + std::fabs(want[i]))) << "point " << i;
}

// Runs each kernel for thread counts 0, 1 and 3 and both bias settings; the bias model is kW with
// kBiasW appended, so its length is num_ft + 1.
template <class D> void check_against_numpy(D* d)
{
    std::vector<double> model = kW, model_b = kW;
    model_b.push_back(kBiasW);
    for (uint32_t threads : { 0u, 1u, 3u }) {
        for (bool bias : { false, true }) {
            const std::vector<double>& m     = bias ? model_b : model;
            const std::vector<double>& s_ref = bias ? kScoresBias : kScores;
            const std::vector<double>& p_ref = bias ? kProbsBias : kProbs;
            // Filled with -99 so that any entry the kernel never writes fails the comparison.
            std::vector<double>        out(5, -99.0);
            jni::linear_prediction(d, m.data(), uint32_t(m.size()), out.data(), threads, bias, kBiasVal);
            expect_close(out, s_ref);
            jni::logistic_probabilities(d, m.data(), uint32_t(m.size()), out.data(), threads, bias, kBiasVal);
            expect_close(out, p_ref);
            // Thresholds 0.5 and -1.5 move the boundary across the stored scores. At -1.5, row 3
            // (-1.425) gives 1 and row 4 (-1.575) gives -1. With a bias, row 1's score equals -1.5
            // and gives -1 because it is not strictly above.
            for (double threshold : { 0.0, 0.5, -1.5 }) {
                jni::linear_classification(d, m.data(), uint32_t(m.size()), out.data(), threshold, threads, bias,
                                           kBiasVal);
                for (size_t i = 0; i < 5; i++)
                    EXPECT_EQ(out[i], s_ref[i] > threshold ? 1.0 : -1.0) << "point " << i << " threshold " << threshold;
            }
        }
    }
}

} // namespace

TEST(Predictors, DenseAgreesWithNumpy)
{
    Data d(kX, 5, 4);
    check_against_numpy(d.dense.get());
}

TEST(Predictors, SparseAgreesWithNumpy)
{
    Data d(kX, 5, 4);
    check_against_numpy(d.sparse.get());
}

TEST(Predictors, EdgeCases)
{
    Data                d(kX, 5, 4);
    std::vector<double> out(5);
    // A score of exactly 0 is not above threshold 0 (row 1 is all zeros).
    jni::linear_classification(d.dense.get(), kW.data(), 4, out.data(), 0.0, 1, false, 1.0);
    EXPECT_EQ(out[1], -1.0);
    // A zero model gives probability 0.5 everywhere.
    std::vector<double> zero(4, 0.0);
    jni::logistic_probabilities(d.sparse.get(), zero.data(), 4, out.data(), 2, false, 1.0);
    for (double p : out)
        EXPECT_EQ(p, 0.5);
    // A model one longer than num_ft: refused without a bias, its last entry is the bias weight with one.
    std::vector<double> five = { 0, 0, 0, 0, 2.0 };
    const std::string   align_msg = "Number of features in the data is not aligned with the model dimensions.";
    // Both misalignments give the same message: five weights without a bias against 4 features,
    // and four weights with a bias, which needs 5.
    EXPECT_EQ(error_of([&] { jni::linear_prediction(d.dense.get(), five.data(), 5, out.data(), 1, false, 1.0); }),
              align_msg);
    EXPECT_EQ(error_of([&] { jni::linear_prediction(d.sparse.get(), kW.data(), 4, out.data(), 1, true, 1.0); }),
              align_msg);
    // With zero feature weights, bias weight 2 and bias value -3, every score is 2 * -3 = -6,
    // including the empty row.
    jni::linear_prediction(d.sparse.get(), five.data(), 5, out.data(), 1, true, -3.0);
    for (double s : out)
        EXPECT_EQ(s, -6.0);
}

TEST(Predictors, TransposedDataRefused)
{
    std::vector<float> labs(5, 1.0f), x(kX);
    // Built over kX's values with the first argument true, which inference refuses.
    glm::DenseDataset  t(true, 5, 4, 4, 1, 0, 0, 20, 5, 0, labs.data(), x.data(), false);
    std::vector<double> out(5);
    EXPECT_EQ(error_of([&] { jni::linear_prediction(&t, kW.data(), 4, out.data(), 1, false, 1.0); }),
              "Cannot perform inference on transposed data.");
}

TEST(Predictors, SparseEntriesOutsideTheDataRefused)
{
    Data d(kX, 5, 4);
    std::vector<double> out(5);
    // ind[2] is row 0's third entry, originally column 3; 4 equals num_ft and so is out of range.
    d.csr.ind[2] = 4; // == num_ft
    EXPECT_EQ(error_of([&] { jni::linear_prediction(d.sparse.get(), kW.data(), 4, out.data(), 2, false, 1.0); }),
              "The elements of indices must be smaller than the number of features.");
    // Restores the index so that the only error left is the one in the offsets below.
    d.csr.ind[2] = 3;
    // start[3] is 6 and start[4] was 8; setting it to 5 makes row 3 end before it begins.
    d.csr.start[4] = d.csr.start[3] - 1; // offsets going backwards
    EXPECT_EQ(error_of([&] { jni::linear_prediction(d.sparse.get(), kW.data(), 4, out.data(), 2, false, 1.0); }),
              "The offsets of the sparse data are not consistent.");
}

TEST(Predictors, SparseFaultsReportedInPointOrder)
{
    // 40 rows of 10 features, each out of order; faults in later threads'
    // blocks. The first row at fault is reported whatever the thread count.
    Csr c;
    for (uint32_t p = 0; p < 40; p++) {
        // The three indices (p+3, p+2, p) mod 10 are distinct for every p but not sorted, e.g. 1,
        // 0, 8 for p = 8, so unsorted rows alone are accepted.
        std::vector<uint32_t> row { (p + 3) % 10, (p + 2) % 10, p % 10 };
        // Row 29 repeats both 9 and 4 and row 35 repeats 3; the expected message names row 29, the
        // lower of the two.
        if (p == 29)
            row = { 9, 4, 9, 4 };
        if (p == 35)
            row = { 3, 3 };
        c.ind.insert(c.ind.end(), row.begin(), row.end());
        // Every row before 29 has three entries, so start[k] = 3k up to k = 29.
        c.start.push_back(c.ind.size());
    }
    c.val.assign(c.ind.size(), 1.0f);
    std::vector<float>  labs(40, 1.0f);
    std::vector<double> model(10, 0.0), out(40);
    glm::SparseDataset  d(false, 40, 10, 40, 1, 0, 0, c.ind.size(), 40, 0, labs.data(), c.start.data(),
                          c.ind.data(), c.val.data());
    const std::string repeat = "Example 29 holds feature index 4 more than once (duplicate entries). Sum the "
                               "duplicates first, e.g. with scipy.sparse's sum_duplicates().";
    // Thread counts 1 to 5 split the 40 rows into different blocks, yet the expected text is the
    // same for each.
    for (uint32_t threads = 1; threads <= 5; threads++) {
        EXPECT_EQ(error_of([&] { jni::linear_prediction(&d, model.data(), 10, out.data(), threads, false, 1.0); }),
                  repeat)
            << threads << " threads";
        // The error names an argument fault; the bindings raise it as such.
        try {
            // The throw must have the specific type glm::SparsePointError; reaching the next line
            // means nothing was thrown.
            jni::logistic_probabilities(&d, model.data(), 10, out.data(), threads, false, 1.0);
            ADD_FAILURE() << "no error";
        } catch (const glm::SparsePointError&) {
        }
    }
    // start[20] is 60, so start[21] drops from 63 to 59. This offset error at row 20 comes before
    // row 29's duplicate and must be reported instead.
    c.start[21] = c.start[20] - 1; // an earlier fault: offsets going backwards
    for (uint32_t threads = 1; threads <= 5; threads++)
        EXPECT_EQ(error_of([&] { jni::linear_prediction(&d, model.data(), 10, out.data(), threads, false, 1.0); }),
                  "The offsets of the sparse data are not consistent.")
            << threads << " threads";
}

TEST(Predictors, DenseAndSparseIdenticalOnRandomData)
{
    const uint32_t                        rows = 300, cols = 37;
    // An entry is nonzero only when the first draw is below -0.4, about 30% of entries for a
    // uniform on [-1, 1); a second draw supplies the value.
    std::mt19937                          gen(5489);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float>                    x(rows * cols);
    for (auto& v : x)
        v = u(gen) < -0.4f ? u(gen) : 0.0f;
    // cols + 1 weights: the last one is the bias weight, used with bias value 0.75.
    std::vector<double> model(cols + 1);
    for (auto& w : model)
        w = u(gen);
    Data d(x, rows, cols);
    std::vector<double> ref(rows), a(rows), b(rows);
    jni::linear_prediction(d.dense.get(), model.data(), cols + 1, ref.data(), 1, true, 0.75);
    for (uint32_t i = 0; i < rows; i++) {
        // Accumulating in long double gives a reference computed separately from the kernel, and
        // the 1e-13 margin allows for the kernel's double rounding.
        long double s = 0;
        for (uint32_t j = 0; j < cols; j++)
            s += (long double)x[i * cols + j] * model[j];
        s += (long double)model[cols] * 0.75;
        EXPECT_NEAR(double(s), ref[i], 1e-13);
    }
    // Unlike the reference check, these comparisons are exact: every thread count and both forms
    // must reproduce the single-threaded dense result bit for bit.
    for (uint32_t threads : { 2u, 5u, 8u }) {
        jni::linear_prediction(d.dense.get(), model.data(), cols + 1, a.data(), threads, true, 0.75);
        jni::linear_prediction(d.sparse.get(), model.data(), cols + 1, b.data(), threads, true, 0.75);
        // Zeros add nothing, so both forms sum the same products in the same order.
        EXPECT_EQ(a, ref);
        EXPECT_EQ(b, ref);
    }
}

// ---------------------------------------------------------------- metric kernels without a Python caller

TEST(MetricKernels, AccuracyBySignAndConfusionCounts)
{
    std::vector<float> labs = { 1, -1, 0, 2, NAN, -3 };
    std::vector<float> vals(6, 0.0f);
    glm::DenseDataset  d(false, 6, 1, 6, 1, 0, 0, 6, 0, 0, labs.data(), vals.data(), false);
    std::vector<double> pred = { 0.7, 0.2, -1.0, 0.0, -0.5, -2.0 };
    // (v > 0) == (y > 0): points 0, 2, 4 (NaN is not positive), 5.
    EXPECT_DOUBLE_EQ(glm::metrics::jni::accuracy(&d, pred.data(), 6, true), 4.0 / 6.0);
    // The counters start at 9, so the expected values show the call overwrites them rather than
    // adding to them.
    uint32_t tp = 9, fp = 9, tn = 9, fn = 9;
    glm::metrics::jni::classification_statistics(&d, pred.data(), 6, tp, fp, tn, fn);
    EXPECT_EQ(tp, 1u); // point 0
    EXPECT_EQ(fp, 1u); // point 1
    EXPECT_EQ(tn, 2u); // points 2, 5
    EXPECT_EQ(fn, 2u); // point 3 (label 2) and point 4 (NaN)
    // Passing 5 predictions for a 6-example dataset is refused.
    EXPECT_EQ(error_of([&] { glm::metrics::jni::classification_statistics(&d, pred.data(), 5, tp, fp, tn, fn); }),
              "Number of examples in the partition is not aligned with the length of the predictions");
}

TEST(MetricKernels, PartitionsAddUpToTheWhole)
{
    std::vector<float>  labs = { 1, -1, 1, 1 };
    std::vector<float>  vals(4, 0.0f);
    std::vector<double> pred = { 0.9, 0.3, 0.2, 0.6 };
    glm::DenseDataset   whole(false, 4, 1, 4, 1, 0, 0, 4, 0, 0, labs.data(), vals.data(), false);
    // p0 and p1 are built over the first and second halves of the same arrays (p1 starts at offset
    // 2), each paired with the matching half of pred; their losses must sum to the loss of the
    // whole.
    glm::DenseDataset   p0(false, 4, 1, 2, 2, 0, 0, 2, 0, 0, labs.data(), vals.data(), false);
    glm::DenseDataset   p1(false, 4, 1, 2, 2, 1, 2, 2, 0, 0, labs.data() + 2, vals.data() + 2, false);
    using namespace glm::metrics::jni;
    EXPECT_DOUBLE_EQ(logistic_loss(&p0, pred.data(), 2) + logistic_loss(&p1, pred.data() + 2, 2),
                     logistic_loss(&whole, pred.data(), 4));
    EXPECT_DOUBLE_EQ(hinge_loss(&p0, pred.data(), 2) + hinge_loss(&p1, pred.data() + 2, 2),
                     hinge_loss(&whole, pred.data(), 4));
    // A partition with zero examples, for which accuracy_mpi must return 0.
    glm::DenseDataset empty(false, 4, 1, 0, 2, 0, 0, 0, 0, 0, labs.data(), vals.data(), false);
    EXPECT_EQ(accuracy_mpi(&empty, pred.data(), 0), 0.0);
}
