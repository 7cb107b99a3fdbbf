// Epoch time of the CPU coordinate-descent solver against the bytes an epoch
// has to read. An epoch streams the whole dataset once, so it is bound by
// memory bandwidth; the reference is a plain parallel read of a large array.
//
//   solver_epoch_bench [--small] [--epochs N]
//
// Datasets (default sizes, well above the last-level cache; --small divides
// the examples by 16):
//   dense  2M x 128 float32 (1 GiB), dual hinge SVM (rows) and primal ridge (columns)
//   sparse 2M rows x 32 non-zeros over 1M features (0.5 GiB + offsets),
//          dual hinge SVM (CSR) and primal logistic (CSC)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DenseDatasetInt.h"
#include "HostSolver.h"
#include "SparseDataset.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// xorshift64*: fast enough to fill a gigabyte.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed)
        : s(seed * 0x9E3779B97F4A7C15ull + 1)
    {
    }
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    float    uniform() { return float(next() >> 40) * (2.0f / 16777216.0f) - 1.0f; } // [-1, 1)
    uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * uint64_t(n) >> 32); }
};

// Fills in parallel, each thread with its own stream.
void fill_values(std::vector<float>& v, uint64_t seed)
{
#pragma omp parallel
    {
        const uint64_t t = omp_get_thread_num(), nt = omp_get_num_threads();
        const uint64_t lo = v.size() * t / nt, hi = v.size() * (t + 1) / nt;
        Rng            r(seed + 977 * t);
        for (uint64_t i = lo; i < hi; i++)
            v[i] = r.uniform();
    }
}

std::vector<float> make_labels(uint32_t n, uint64_t seed)
{
    std::vector<float> y(n);
    Rng                r(seed);
    for (auto& v : y)
        v = r.uniform() > 0.0f ? 1.0f : -1.0f;
    return y;
}

// Sparse points: `per_pt` random indices below `bound` each.
void make_sparse(uint32_t npt, uint32_t per_pt, uint32_t bound, uint64_t seed, std::vector<uint64_t>& start,
                 std::vector<uint32_t>& ind, std::vector<float>& val)
{
    const uint64_t nnz = uint64_t(npt) * per_pt;
    start.resize(uint64_t(npt) + 1);
    for (uint64_t p = 0; p <= npt; p++)
        start[p] = p * per_pt;
    ind.resize(nnz);
    val.resize(nnz);
#pragma omp parallel
    {
        const uint64_t t = omp_get_thread_num(), nt = omp_get_num_threads();
        const uint64_t lo = uint64_t(npt) * t / nt, hi = uint64_t(npt) * (t + 1) / nt;
        Rng            r(seed + 31 * t);
        for (uint64_t p = lo; p < hi; p++) {
            uint32_t* row = &ind[p * per_pt];
            for (uint32_t k = 0; k < per_pt; k++)
                row[k] = r.below(bound);
            std::sort(row, row + per_pt);
            for (uint32_t k = 0; k < per_pt; k++)
                val[p * per_pt + k] = r.uniform();
        }
    }
}

// Read bandwidth of `threads` threads over a large array, best of 5.
double read_bandwidth(const std::vector<float>& a, int threads)
{
    double best = 1e30, sink = 0.0;
    for (int rep = 0; rep < 5; rep++) {
        omp_set_num_threads(threads);
        const auto t0  = clk::now();
        double     sum = 0.0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
        for (int64_t i = 0; i < int64_t(a.size()); i++)
            sum += a[i];
        best = std::min(best, seconds_since(t0));
        sink += sum;
    }
    if (sink == 12345.0)
        std::printf(" ");
    return double(a.size() * sizeof(float)) / best / 1e9;
}

struct Result {
    double best_s, median_s;
};

// init, then `epochs` timed epochs.
template <class D, class O> Result time_epochs(D* ds, double lambda, uint32_t threads, int epochs)
{
    O                     obj(lambda, 1.0, 1.0);
    glm::HostSolver<D, O> s(ds, &obj, 0.0, 1e-12, threads, true, 1.0);
    s.init(nullptr);
    std::vector<double> t;
    for (int e = 0; e < epochs; e++) {
        const auto t0 = clk::now();
        s.get_update(nullptr);
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return { t.front(), t[t.size() / 2] };
}

void report(const char* data, const char* objective, uint32_t threads, double bytes, const Result& r, double ref)
{
    const double gbs = bytes / r.median_s / 1e9;
    std::printf("%-7s %-26s %7u %11.4f %11.4f %9.3f %8.2f %8.0f%%\n", data, objective, threads, r.median_s, r.best_s,
                bytes / 1e9, gbs, 100.0 * gbs / ref);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bool small  = false;
    int  epochs = 5;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--small") == 0)
            small = true;
        else if (std::strcmp(argv[i], "--epochs") == 0 && i + 1 < argc)
            epochs = std::max(1, std::atoi(argv[++i]));
    }
    const uint32_t all   = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t n     = small ? 125000 : 2000000; // examples
    const uint32_t d     = 128;                      // dense features
    const uint32_t nf    = small ? 65536 : 1000000;  // sparse features
    const uint32_t nnz_r = 32;                       // non-zeros per sparse row
    const std::vector<uint32_t> thread_counts = all > 1 ? std::vector<uint32_t> { 1, all } : std::vector<uint32_t> { 1 };

    std::vector<float> big(uint64_t(256) << 20); // 1 GiB for the reference
    fill_values(big, 1);
    double ref[2] = { read_bandwidth(big, 1), read_bandwidth(big, int(all)) };
    big.clear();
    big.shrink_to_fit();
    std::printf("hardware threads: %u, cache line: %u B\n", all, glm::cpu_l1d_cache_line_size());
    std::printf("reference read bandwidth: %.2f GB/s (1 thread), %.2f GB/s (%u threads)\n", ref[0], ref[1], all);
    std::printf("epoch bytes = the dataset as the epoch streams it (values, indices, offsets, labels)\n\n");
    std::printf("%-7s %-26s %7s %11s %11s %9s %8s %9s\n", "data", "objective", "threads", "median_s", "best_s",
                "GB/epoch", "GB/s", "of ref");

    const std::vector<float> labs = make_labels(n, 7);

    // Dense, rows (dual) and columns (primal).
    {
        std::vector<float> val(uint64_t(n) * d);
        fill_values(val, 2);
        const double bytes = double(val.size()) * 4 + double(n) * 4;
        {
            glm::DenseDataset ds(false, n, d, n, 1, 0, 0, uint64_t(n) * d, 0, 0, const_cast<float*>(labs.data()),
                                 val.data(), false);
            for (uint32_t t : thread_counts)
                report("dense", "dual hinge SVM (rows)", t, bytes,
                       time_epochs<glm::DenseDataset, glm::DualL1SupportVectorMachine>(&ds, 1.0, t, epochs),
                       ref[t == 1 ? 0 : 1]);
        }
        {
            // Same values read as 128 columns of n examples.
            glm::DenseDataset ds(true, n, d, d, 1, 0, 0, uint64_t(n) * d, 0, 0, const_cast<float*>(labs.data()),
                                 val.data(), false);
            for (uint32_t t : thread_counts)
                report("dense", "primal ridge (columns)", t, bytes,
                       time_epochs<glm::DenseDataset, glm::PrimalRidgeRegression>(&ds, 1.0, t, epochs),
                       ref[t == 1 ? 0 : 1]);
        }
    }

    // Sparse: CSR rows (dual) and CSC columns (primal).
    {
        std::vector<uint64_t> start;
        std::vector<uint32_t> ind;
        std::vector<float>    val;
        make_sparse(n, nnz_r, nf, 3, start, ind, val);
        const double bytes = double(ind.size()) * 8 + double(start.size()) * 8 + double(n) * 4;
        {
            glm::SparseDataset ds(false, n, nf, n, 1, 0, 0, ind.size(), 0, 0, const_cast<float*>(labs.data()),
                                  start.data(), ind.data(), val.data());
            for (uint32_t t : thread_counts)
                report("sparse", "dual hinge SVM (CSR)", t, bytes,
                       time_epochs<glm::SparseDataset, glm::DualL1SupportVectorMachine>(&ds, 1.0, t, epochs),
                       ref[t == 1 ? 0 : 1]);
        }
        // Columns with the same number of non-zeros.
        const uint32_t per_col = uint32_t(uint64_t(n) * nnz_r / nf);
        make_sparse(nf, per_col, n, 4, start, ind, val);
        const double bytes_c = double(ind.size()) * 8 + double(start.size()) * 8 + double(n) * 4;
        {
            glm::SparseDataset ds(true, n, nf, nf, 1, 0, 0, ind.size(), 0, 0, const_cast<float*>(labs.data()),
                                  start.data(), ind.data(), val.data());
            for (uint32_t t : thread_counts)
                report("sparse", "primal logistic (CSC)", t, bytes_c,
                       time_epochs<glm::SparseDataset, glm::PrimalLogisticRegression>(&ds, 1.0, t, epochs),
                       ref[t == 1 ? 0 : 1]);
        }
    }
    return 0;
}
