// The threaded coordinate-descent solver under ThreadSanitizer: workers, the
// barrier protocol, private shared vectors, shrink flags and the bias step.
// Problems are small, so every loop of the calling thread runs inline and no
// OpenMP region (not instrumented) is entered.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "DenseDatasetInt.h"
#include "HostSolver.h"
#include "SparseDataset.h"

namespace {

// One synthetic problem held three ways: rows is example-major and cols the same values
// feature-major (row i, feature j sits at i * d + j in rows and at j * n + i in cols), while
// start, ind and val are the CSR form of rows, so start[i + 1] - start[i] is the number of
// nonzeros in row i.
struct Data {
    uint32_t              n, d;
    std::vector<float>    labs, rows, cols; // rows: example-major, cols: feature-major
    std::vector<uint64_t> start;            // CSR of the rows
    std::vector<uint32_t> ind;
    std::vector<float>    val;
};

// The seed is fixed at 42, so every test and every thread count sees the same data. About 30% of
// the entries are zero, and the label is the sign of a linear score plus noise. Feature j carries
// weight (j % 3) - 0.5, so features 0, 1 and 2 weigh -0.5, 0.5 and 1.5.
Data make_data(uint32_t n, uint32_t d)
{
    std::mt19937                          gen(42);
    std::normal_distribution<float>       nd(0.0f, 1.0f);
    std::uniform_real_distribution<float> ud(0.0f, 1.0f);
    // start begins as { 0 } and the loop pushes one end offset per row, which leaves n + 1
    // offsets.
    Data                                  data { n, d, {}, {}, {}, { 0 }, {}, {} };
    data.rows.resize(uint64_t(n) * d);
    data.cols.resize(uint64_t(n) * d);
    for (uint32_t i = 0; i < n; i++) {
        float m = 0.0f;
        for (uint32_t j = 0; j < d; j++) {
            // A zero entry skips the normal draw, so the sequence of draws depends on earlier
            // outcomes; reordering these calls changes every later value.
            const float v = ud(gen) < 0.3f ? 0.0f : nd(gen);
            data.rows[uint64_t(i) * d + j] = v;
            data.cols[uint64_t(j) * n + i] = v;
            m += v * float(j % 3) - 0.5f * v;
            if (v != 0.0f) {
                data.ind.push_back(j);
                data.val.push_back(v);
            }
        }
        // The running nonzero count is this row's end offset.
        data.start.push_back(data.ind.size());
        data.labs.push_back(m + 0.3f * nd(gen) > 0.0f ? 1.0f : -1.0f);
    }
    return data;
}

// Drives the solver the way one fit does: init, then a fixed number of epochs, then a model read
// and a cost pass, all with nullptr for the shared argument. The callers pass len as d + 1.
template <class S> std::vector<double> run(S& s, uint32_t len, int epochs)
{
    s.init(nullptr);
    for (int e = 0; e < epochs; e++)
        s.get_update(nullptr);
    std::vector<double> m(len, 0.0);
    s.get_model(m.data());
    s.partial_cost();
    return m;
}

} // namespace

// The dual problem is built on the example-major rows (transpose false, n points). The thread
// counts include 3, which does not divide 64 evenly. The model is only checked for finite values,
// and the nonzero coordinates are read after the run only so that shrink state is touched once
// training has ended.
TEST(SolverTsan, DualHingeWithShrinkingAndBias)
{
    Data              data = make_data(64, 6);
    glm::DenseDataset ds(false, data.n, data.d, data.n, 1, 0, 0, uint64_t(data.n) * data.d, 0, 0, data.labs.data(),
                         data.rows.data(), false);
    for (uint32_t threads : { 2u, 3u, 4u }) {
        glm::DualL1SupportVectorMachine                                   obj(1.0, 1.0, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::DualL1SupportVectorMachine> s(&ds, &obj, threads, 1e-6, threads,
                                                                             true, 1.0);
        // The threaded path is exercised only if the solver really keeps the requested number of
        // workers.
        ASSERT_EQ(s.get_num_threads(), threads);
        const auto m = run(s, data.d + 1, 12);
        for (double v : m)
            EXPECT_TRUE(std::isfinite(v));
        std::vector<uint32_t> nz;
        s.get_nz_coordinates(nz);
    }
}

TEST(SolverTsan, PrimalLogisticWithBiasStep)
{
    Data              data = make_data(40, 8);
    // The primal form uses the feature-major copy, with transpose true and d points.
    glm::DenseDataset ds(true, data.n, data.d, data.d, 1, 0, 0, uint64_t(data.n) * data.d, 0, 0, data.labs.data(),
                         data.cols.data(), false);
    for (uint32_t threads : { 2u, 4u }) {
        glm::PrimalLogisticRegression                                   obj(0.5, 1.0, 2.0);
        glm::HostSolver<glm::DenseDataset, glm::PrimalLogisticRegression> s(&ds, &obj, threads, 1e-6, threads, true,
                                                                           1.0);
        ASSERT_EQ(s.get_num_threads(), threads);
        run(s, data.d + 1, 10);
        // A second init on the same solver reruns the start-up against workers that have already
        // served one run.
        run(s, data.d + 1, 3); // a second run on the same workers
    }
}

// The stop's bound between epochs (the Newton point's passes, with its scatter
// into the workers' private vectors idle) while every worker waits at the
// barrier: a small lambda leaves the first bound open and a large tol lets the
// run settle at once.
TEST(SolverTsan, PrimalBoundsBetweenEpochs)
{
    Data              data = make_data(40, 8);
    glm::DenseDataset dense(true, data.n, data.d, data.d, 1, 0, 0, uint64_t(data.n) * data.d, 0, 0, data.labs.data(),
                            data.cols.data(), false);
    for (uint32_t threads : { 2u, 4u }) {
        glm::PrimalLassoRegression                                   lasso(1e-3, 1.0, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::PrimalLassoRegression> s1(&dense, &lasso, threads, 1e-2, threads, true,
                                                                         1.0);
        run(s1, data.d + 1, 30);
        glm::PrimalRidgeRegression                                   ridge(1e-3, 1.0, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::PrimalRidgeRegression> s2(&dense, &ridge, threads, 1e-2, threads, true,
                                                                         1.0);
        run(s2, data.d + 1, 30);
    }
}

// Here the caller's buffer serves as the shared vector. init fills it, and each get_update writes
// into it, with set_shared feeding it back after every epoch, as happens between partitions.
TEST(SolverTsan, SparseDualRidgeAndPartitionOutput)
{
    Data               data = make_data(48, 5);
    glm::SparseDataset ds(false, data.n, data.d, data.n, 1, 0, 0, data.ind.size(), 0, 0, data.labs.data(),
                          data.start.data(), data.ind.data(), data.val.data());
    glm::DualRidgeRegression                                   obj(1.0, 1.0, 1.0);
    glm::HostSolver<glm::SparseDataset, glm::DualRidgeRegression> s(&ds, &obj, 3.0, 1e-6, 3, true, 1.0);
    std::vector<double>                                        buf(data.d + 1);
    s.init(buf.data());
    s.set_shared(buf.data());
    for (int e = 0; e < 8; e++) {
        s.get_update(buf.data());
        s.set_shared(buf.data());
    }
}

// The solver is built and destroyed five times with four workers and no init, so worker teardown
// is traced when the workers have never been given work.
TEST(SolverTsan, DestroyBeforeInit)
{
    Data              data = make_data(16, 3);
    glm::DenseDataset ds(false, data.n, data.d, data.n, 1, 0, 0, uint64_t(data.n) * data.d, 0, 0, data.labs.data(),
                         data.rows.data(), false);
    for (int rep = 0; rep < 5; rep++) {
        glm::DualL2SupportVectorMachine                                   obj(1.0, 1.0, 1.0);
        glm::HostSolver<glm::DenseDataset, glm::DualL2SupportVectorMachine> s(&ds, &obj, 4.0, 1e-6, 4, false, 1.0);
    }
}
