// Batch prediction of a tree ensemble, plain and compressed, in ns per
// tree-row, in the instruction set of each deliverable.
//
//   compressed_predict_bench[_avx2] [trees=500] [depth=8] [rows=100000] [features=50] [classes=2] [cache file]
//                                  [threads=1,<cores>] [few rows=1,7,31] [calls=200]
//
// With a cache file the trained ensemble is written there and read back on
// later runs with the same settings (training takes a while).
// The trees are trained by the exact builder on bootstrap samples of a
// random table (a random forest without feature sampling); prediction runs
// on fresh rows at each thread count: the whole batch, then calls of a few
// rows (the median time of one call). With a cache file,
// a small batch and few calls the process suits callgrind, whose total
// then counts compression and prediction (OMP_WAIT_POLICY=passive keeps
// waiting threads from spinning).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ComprTreeEnsembleModel.h"
#include "ExactTreeBuilder.h"
#include "TreeEnsembleModel.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<float> random_rows(uint32_t rows, uint32_t features, uint32_t seed)
{
    std::mt19937                    g(seed);
    std::normal_distribution<float> nd;
    std::vector<float>              x(uint64_t(rows) * features);
    for (float& v : x)
        v = nd(g);
    return x;
}

double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Best wall time of a few runs; with one thread the thread's CPU time
// (less exposed to other work on a shared machine) is kept as well.
template <class F> double best_time(F f, int reps, double* cpu = nullptr)
{
    double best = 1e30, best_cpu = 1e30;
    for (int i = 0; i < reps; i++) {
        const double c0 = thread_cpu_seconds();
        const auto   t0 = std::chrono::steady_clock::now();
        f();
        best     = std::min(best, seconds_since(t0));
        best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
    }
    if (cpu != nullptr)
        *cpu = best_cpu;
    return best;
}

// "1,2,4" as numbers; the default when the text is empty.
std::vector<uint32_t> number_list(const char* text, std::vector<uint32_t> dflt)
{
    std::vector<uint32_t> v;
    std::stringstream     ss(text != nullptr ? text : "");
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty())
            v.push_back(uint32_t(std::atoi(item.c_str())));
    return v.empty() ? dflt : v;
}

// Median time of one call over runs calls: calls that the system
// interrupts (a shared machine) fall outside the median.
template <class F> double median_time(F f, int runs)
{
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t n_trees  = argc > 1 ? uint32_t(std::atoi(argv[1])) : 500;
    const uint32_t depth    = argc > 2 ? uint32_t(std::atoi(argv[2])) : 8;
    const uint32_t rows     = argc > 3 ? uint32_t(std::atoi(argv[3])) : 100000;
    const uint32_t features = argc > 4 ? uint32_t(std::atoi(argv[4])) : 50;
    const uint32_t classes  = argc > 5 ? uint32_t(std::atoi(argv[5])) : 2;
    const uint32_t train_rows = 20000;
    const int      cores      = omp_get_num_procs();
    const std::vector<uint32_t> thread_counts = number_list(argc > 7 ? argv[7] : nullptr, { 1u, uint32_t(cores) });
    const std::vector<uint32_t> few_rows      = number_list(argc > 8 ? argv[8] : nullptr, { 1u, 7u, 31u });
    const int                   calls         = argc > 9 ? std::max(1, std::atoi(argv[9])) : 200;
#ifdef __AVX2__
    const char* flavour = "avx2";
#else
    const char* flavour = "generic";
#endif

    // Training table: classes from a noisy function of a few features.
    std::vector<float> x = random_rows(train_rows, features, 1), y(train_rows);
    std::mt19937       g(2);
    std::normal_distribution<float> nd;
    for (uint32_t i = 0; i < train_rows; i++) {
        const float* r = x.data() + uint64_t(i) * features;
        const float  s = r[0] + r[1] * r[2] - 0.5f * r[3 % features] + 0.3f * nd(g);
        y[i]           = float(uint32_t(std::fabs(s) * 1.5f) % classes);
    }
    glm::DenseDataset train(false, train_rows, features, train_rows, 1, 0, 0, uint64_t(train_rows) * features, 0, 0,
                            y.data(), x.data(), false);

    auto ensemble = std::make_shared<tree::TreeEnsembleModel>(dravik::classification, classes);
    std::vector<std::shared_ptr<tree::TreeModel>> trees(n_trees);
    const auto        t0    = std::chrono::steady_clock::now();
    const std::string cache = argc > 6 ? argv[6] : "";
    if (!cache.empty()) {
        std::ifstream in(cache, std::ios::binary);
        if (in) {
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            tree::Model::Setter        s(bytes);
            ensemble->put(s, bytes.size());
            if (ensemble->get_num_trees() != n_trees || ensemble->num_classes != classes) {
                std::fprintf(stderr, "cache %s holds another ensemble\n", cache.c_str());
                return 1;
            }
        }
    }
    if (ensemble->get_num_trees() == 0) {
        // One invariant set per builder would repeat the presort; the trees
        // are few enough that each builds its own, one tree per thread.
#pragma omp parallel for schedule(dynamic, 1)
        for (int t = 0; t < int(n_trees); t++) {
            dravik::DecisionTreeParams p;
            p.task         = dravik::classification;
            p.num_classes  = classes;
            p.max_depth    = depth;
            p.random_state = 100 + uint32_t(t);
            p.bootstrap    = true;
            p.n_threads    = 1;
            if (classes > 2) {
                tree::ExactTreeBuilder<tree::MultiClTreeNode> b(&train, p);
                b.init();
                b.build(nullptr);
                trees[t] = b.get_model();
            } else {
                tree::ExactTreeBuilder<tree::ClTreeNode> b(&train, p);
                b.init();
                b.build(nullptr);
                trees[t] = b.get_model();
            }
        }
        for (auto& t : trees)
            ensemble->insert_tree(t);
        if (!cache.empty()) {
            std::vector<uint8_t> bytes;
            tree::Model::Getter  g(bytes);
            ensemble->get(g);
            std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    std::printf("[%s] %u trees of depth <= %u trained (or read) on %u x %u in %.1f s; %d cores\n", flavour, n_trees, depth,
                train_rows, features, seconds_since(t0), cores);

    auto       compressed = std::make_shared<tree::ComprTreeEnsembleModel>();
    const auto tc         = std::chrono::steady_clock::now();
    auto       train_ptr  = std::shared_ptr<glm::DenseDataset>(&train, [](glm::DenseDataset*) {});
    compressed->compress(ensemble, train_ptr);
    std::printf("[%s] compressed in %.3f s: %u words, layout code %u\n", flavour, seconds_since(tc),
                compressed->get_num_words(), compressed->get_layout_code());

    std::vector<float> xt = random_rows(rows, features, 3), yt(rows, 0.0f);
    glm::DenseDataset  test(false, rows, features, rows, 1, 0, 0, uint64_t(rows) * features, 0, 0, yt.data(),
                            xt.data(), false);
    const uint64_t      k = classes > 2 ? classes - 1 : 1;
    std::vector<double> plain_out(uint64_t(rows) * k), compr_out(uint64_t(rows) * k);
    const double        tree_rows = double(n_trees) * rows;

    for (const uint32_t threads : thread_counts) {
        double       cp = 0, cz = 0;
        const double tp = best_time(
            [&] {
                std::fill(plain_out.begin(), plain_out.end(), 0.0);
                ensemble->aggregate_impl(&test, plain_out.data(), true, uint32_t(threads));
            },
            threads == 1 ? 1 : 3, &cp);
        const double tz = best_time(
            [&] {
                std::fill(compr_out.begin(), compr_out.end(), 0.0);
                compressed->aggregate_impl(&test, compr_out.data(), uint32_t(threads));
            },
            threads == 1 ? 3 : 5, &cz);
        if (threads == 1)
            std::printf("[%s]  1 thread, CPU time: plain %7.3f ns/tree-row, compressed %7.3f ns/tree-row\n", flavour,
                        1e9 * cp / tree_rows, 1e9 * cz / tree_rows);
        double max_diff = 0.0;
        for (size_t i = 0; i < plain_out.size(); i++)
            max_diff = std::max(max_diff, std::fabs(plain_out[i] - compr_out[i]));
        std::printf("[%s] %2u thread(s): plain %7.3f ns/tree-row (%.3f s), compressed %7.3f ns/tree-row (%.3f s), "
                    "speed-up %.1fx, max |diff| %.2e\n",
                    flavour, threads, 1e9 * tp / tree_rows, tp, 1e9 * tz / tree_rows, tz, tp / tz, max_diff);
    }
    // Few rows: the eight-tree lockstep (AVX2) or the per-tree walks.
    for (const uint32_t few : few_rows) {
        glm::DenseDataset   small(false, few, features, few, 1, 0, 0, uint64_t(few) * features, 0, 0, yt.data(),
                                  xt.data(), false);
        std::vector<double> o(uint64_t(few) * k);
        for (const uint32_t threads : thread_counts) {
            const double tp = median_time([&] { ensemble->aggregate_impl(&small, o.data(), true, threads); }, calls);
            const double tz = median_time([&] { compressed->aggregate_impl(&small, o.data(), threads); }, calls);
            std::printf("[%s] %2u row(s), %2u thread(s): plain %8.3f us per call, compressed %8.3f us per call "
                        "(%.2f ns/tree-row)\n",
                        flavour, few, threads, 1e6 * tp, 1e6 * tz, 1e9 * tz / (double(n_trees) * few));
        }
    }
    return 0;
}
