// The memory plan, the chunk plan, the carving of the device allocation, the
// random coordinate-order keys, and the partition of datasets over devices.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device_test_util.h"

using namespace device_test;

namespace {

class EmulatedPlan : public EmulatedFixture { };

// A dense dataset of n points of length len (untransposed: points are examples).
struct DenseRows {
    std::vector<float>                 labs, val;
    std::shared_ptr<glm::DenseDataset> ds;
    DenseRows(uint32_t n, uint32_t len)
        : labs(n)
        , val(uint64_t(n) * len)
    {
        for (uint32_t i = 0; i < n; i++)
            labs[i] = (i % 2) ? 1.0f : -1.0f;
        for (uint64_t k = 0; k < val.size(); k++)
            val[k] = float(k % 7) - 3.0f;
        ds = std::make_shared<glm::DenseDataset>(false, n, len, n, 1, 0, 0, uint64_t(n) * len, n / 2, n - n / 2,
                                                 labs.data(), val.data(), false);
    }
};

// A sparse dataset with the given point lengths; example-major (points are
// examples), features 0..len-1 of each point.
struct SparseRows {
    std::vector<float>                  labs, val;
    std::vector<uint64_t>               start;
    std::vector<uint32_t>               ind;
    std::shared_ptr<glm::SparseDataset> ds;
    SparseRows(const std::vector<uint32_t>& lens, uint32_t num_ft, bool transpose = false, uint32_t num_ex = 0)
    {
        const uint32_t npt = uint32_t(lens.size());
        start.push_back(0);
        for (uint32_t p = 0; p < npt; p++) {
            for (uint32_t k = 0; k < lens[p]; k++) {
                ind.push_back(k);
                val.push_back(float((p + k) % 5) - 2.0f + 0.5f);
            }
            start.push_back(ind.size());
        }
        if (!transpose)
            num_ex = npt;
        labs.resize(transpose ? num_ex : npt);
        for (size_t i = 0; i < labs.size(); i++)
            labs[i] = (i % 3) ? 1.0f : -1.0f;
        ds = std::make_shared<glm::SparseDataset>(transpose, num_ex, transpose ? npt : num_ft, npt, 1, 0, 0,
                                                  uint64_t(ind.size()), 0, 0, labs.data(), start.data(), ind.data(),
                                                  val.data());
    }
};

} // namespace

// make_chunks cuts 10 points of 3 values with a budget of 9 values into
// 3, 3, 3 and 1 points.
TEST(EmulatedChunkPlan, MakeChunksWorkedExample)
{
    DenseRows                          r(10, 3);
    std::vector<std::vector<uint32_t>> chunks;
    std::vector<uint64_t>              start, len;
    r.ds->make_chunks(9, chunks, start, len);
    EXPECT_EQ(start, (std::vector<uint64_t> { 0, 9, 18, 27 }));
    EXPECT_EQ(len, (std::vector<uint64_t> { 9, 9, 9, 3 }));
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], (std::vector<uint32_t> { 0, 1, 2 }));
    EXPECT_EQ(chunks[3], (std::vector<uint32_t> { 9 }));
    uint32_t max_pts = 0, num = 0;
    uint64_t max_vals = 0;
    r.ds->chunk_maxima(9, max_pts, max_vals, num);
    EXPECT_EQ(max_pts, 3u);
    EXPECT_EQ(max_vals, 9u);
    EXPECT_EQ(num, 4u);
    // Points without values always join; a point longer than the budget is a chunk of its own.
    SparseRows s({ 4, 0, 0, 2, 0, 7, 1 }, 8);
    s.ds->make_chunks(4, chunks, start, len);
    EXPECT_EQ(len, (std::vector<uint64_t> { 4, 2, 7, 1 }));
    EXPECT_EQ(start, (std::vector<uint64_t> { 0, 4, 6, 13 }));
    EXPECT_EQ(chunks[0], (std::vector<uint32_t> { 0, 1, 2 }));
    EXPECT_EQ(chunks[1], (std::vector<uint32_t> { 3, 4 }));
}

// The chunk size candidates: a walk over the points' bytes with a budget of b
// bytes gives the value budget of the chunks; the largest fitting candidate
// before the first one that does not fit is chosen.
TEST(EmulatedChunkPlan, CandidateWalkAndChoice)
{
    using Solver = DevSolver<glm::DenseDataset, glm::DualRidgeRegression>;
    DenseRows r(10, 3); // 12 bytes per point: 36 is below 40, 48 is not
    EXPECT_EQ(Solver::chunk_values_for_bytes(r.ds.get(), 40), 9u);
    EXPECT_EQ(Solver::chunk_values_for_bytes(r.ds.get(), 12), 3u); // every point alone
    EXPECT_EQ(Solver::chunk_values_for_bytes(r.ds.get(), 1000), 30u);
    // Points without values join while the bytes stay below the budget; a
    // point of 24 bytes is alone with a budget of 17.
    SparseRows s({ 2, 0, 0, 3, 0 }, 4);
    using SparseSolver = DevSolver<glm::SparseDataset, glm::DualRidgeRegression>;
    EXPECT_EQ(SparseSolver::chunk_values_for_bytes(s.ds.get(), 17), 3u);
    EXPECT_EQ(SparseSolver::chunk_values_for_bytes(s.ds.get(), 41), 5u);
    EXPECT_EQ(SparseSolver::chunk_values_for_bytes(s.ds.get(), 40), 3u);
    const uint64_t fits_fits_no_fits[] = { 10, 20, 30, 25 };
    EXPECT_EQ(Solver::choose_candidate(fits_fits_no_fits, 4, 30), 1);
    const uint64_t first_too_big[] = { 30, 10 };
    EXPECT_EQ(Solver::choose_candidate(first_too_big, 2, 30), -1);
    const uint64_t all_fit[] = { 1, 2, 3 };
    EXPECT_EQ(Solver::choose_candidate(all_fit, 3, 30), 2);
}

// The whole data goes when data and solver fit the budget exactly; one byte
// less makes chunks (which never share a buffer with a running kernel), and
// a budget no candidate fits is refused.
TEST_F(EmulatedPlan, WholeChunkedOrRefused)
{
    DenseRows                r(40, 20);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    const size_t whole = chunking_memory<glm::DenseDataset, glm::DualRidgeRegression>(r.ds.get(), &obj, false, 1.0);
    {
        DevSolver<glm::DenseDataset, glm::DualRidgeRegression> s(r.ds.get(), &obj, 1.0, 1e-6, 0, whole, 32, false, 1.0,
                                                                 false);
        EXPECT_EQ(s.num_chunks(), 1u);
        EXPECT_EQ(glm::emu::allocation_bytes(s.device_memory()), whole);
    }
    {
        DevSolver<glm::DenseDataset, glm::DualRidgeRegression> s(r.ds.get(), &obj, 1.0, 1e-6, 0, whole - 1, 32, false,
                                                                 1.0, false);
        EXPECT_GE(s.num_chunks(), 2u);
        EXPECT_LT(glm::emu::allocation_bytes(s.device_memory()), whole - 1);
        s.init(nullptr);
        for (int e = 0; e < 5; e++)
            s.get_update(nullptr);
    }
    try {
        DevSolver<glm::DenseDataset, glm::DualRidgeRegression> s(r.ds.get(), &obj, 1.0, 1e-6, 0, 600, 32, false, 1.0,
                                                                 false);
        FAIL() << "no plan fits 600 bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No valid chunking configuration found.");
    }
}

// A budget of 0 is the device's free memory rounded down to the granule (a
// whole GiB on a GPU): 3.5 GiB free gives 3 GiB, less than 1 GiB gives nothing.
TEST_F(EmulatedPlan, DefaultBudgetRoundsDownToWholeGranules)
{
    glm::emu::configure(1, (size_t(7) << 30) / 2, size_t(1) << 30);
    DenseRows                r(10, 4);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    EXPECT_NO_THROW((DevSolver<glm::DenseDataset, glm::DualRidgeRegression>(r.ds.get(), &obj, 1.0, 1e-6, 0, 0, 32,
                                                                            false, 1.0, false)));
    glm::emu::set_device_memory(0, (size_t(1) << 30) - 1);
    EXPECT_THROW((DevSolver<glm::DenseDataset, glm::DualRidgeRegression>(r.ds.get(), &obj, 1.0, 1e-6, 0, 0, 32, false,
                                                                         1.0, false)),
                 std::runtime_error);
}

// The plan counts the points of its largest chunk on the chunks that
// make_chunks cuts. After a point that fills a chunk budget alone, a run of
// points without values joins that point's chunk there, one point more than a
// walk over the points' bytes counts; the keys and permutation buffers must
// hold them all. Every budget near the smallest one that plans chunks (where
// the smaller chunk budgets are chosen) must therefore train.
TEST_F(EmulatedPlan, LargestChunkCountedOnTheChunksMade)
{
    std::vector<uint32_t> lens;
    for (int r = 0; r < 6; r++) {
        lens.push_back(100);
        for (int k = 0; k < 5; k++)
            lens.push_back(0);
    }
    SparseRows               s(lens, 100);
    glm::DualRidgeRegression obj(1.0, 1.0, 1.0);
    using Solver    = DevSolver<glm::SparseDataset, glm::DualRidgeRegression>;
    auto try_budget = [&](size_t budget) -> std::unique_ptr<Solver> {
        try {
            return std::unique_ptr<Solver>(new Solver(s.ds.get(), &obj, 1.0, 1e-6, 0, budget, 4, false, 1.0, false));
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No valid chunking configuration found.");
            return nullptr;
        }
    };
    size_t first = 0;
    for (size_t budget = 2000; budget < 40000 && first == 0; budget += 64)
        if (try_budget(budget))
            first = budget;
    ASSERT_GT(first, 0u);
    uint32_t planned = 0;
    for (size_t budget = first - 256; budget <= first + 64; budget += 2) {
        auto solver = try_budget(budget);
        if (!solver || solver->num_chunks() < 2)
            continue;
        planned++;
        size_t largest = 0;
        for (const auto& c : solver->chunks())
            largest = std::max(largest, c.size());
        EXPECT_EQ(solver->max_num_pt_per_chunk(), largest) << "budget " << budget;
        EXPECT_EQ(largest, 6u);
        solver->init(nullptr);
        for (uint32_t e = 0; e < solver->num_chunks(); e++)
            solver->get_update(nullptr);
    }
    EXPECT_GT(planned, 10u);
}

// The device allocation is carved back to back in a fixed order, data in the
// middle, and ends exactly at its end.
TEST_F(EmulatedPlan, RegionsAreCarvedBackToBack)
{
    SparseRows                 s({ 3, 5, 2, 4, 6, 1, 3, 5, 2, 4 }, 6, true, 6);
    glm::PrimalLassoRegression obj(1.0, 1.0, 1.0);
    const size_t whole = chunking_memory<glm::SparseDataset, glm::PrimalLassoRegression>(s.ds.get(), &obj, true, 1.0);
    DevSolver<glm::SparseDataset, glm::PrimalLassoRegression> solver(s.ds.get(), &obj, 1.0, 1e-6, 0, whole - 1, 4, true,
                                                                     1.0, false);
    ASSERT_GE(solver.num_chunks(), 2u);
    const auto     regions = glm::emu::regions_of(solver.device_memory());
    const uint64_t M = 10, L = 6, P = solver.max_num_pt_per_chunk();
    uint64_t       Vmax = 0;
    for (uint64_t v : solver.chunk_len())
        Vmax = std::max(Vmax, v);
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        { "model", 8 * M },
        { "model cache", 8 * M },
        { "working shared vector", 8 * L },
        { "shared vector", 8 * L },
        { "derivatives", 8 * L },
        { "curvatures", 8 * L },
        { "cost", 8 },
        { "relative difference", 8 },
        { "cost terms", 8 * (P + L) },
        { "relative-difference terms", 16 * P },
        { "bias term", 8 },
        { "bias term cache", 8 },
        { "bias cost", 8 },
        { "bias relative difference", 16 },
        { "point offsets", 8 * (M + 1) },
        { "labels", 4 * 6 },
        { "index buffer A", 4 * Vmax },
        { "value buffer A", 4 * Vmax },
        { "index buffer B", 4 * Vmax },
        { "value buffer B", 4 * Vmax },
        { "keys", 4 * P },
        { "sorted keys", 4 * P },
        { "permutation", 4 * P },
    };
    ASSERT_GE(regions.size(), expected.size() + solver.num_chunks() + 2);
    std::vector<std::string> names;
    for (const auto& r : regions)
        names.push_back(r.name);
    for (size_t i = 0; i < expected.size(); i++) {
        auto it = std::find(names.begin(), names.end(), expected[i].first);
        ASSERT_NE(it, names.end()) << expected[i].first;
        EXPECT_EQ(regions[size_t(it - names.begin())].bytes, expected[i].second) << expected[i].first;
    }
    // In address order the regions follow each other without gaps.
    auto sorted = regions;
    std::sort(sorted.begin(), sorted.end(),
              [](const glm::emu::region_t& a, const glm::emu::region_t& b) { return a.offset < b.offset; });
    size_t pos = 0;
    for (const auto& r : sorted) {
        EXPECT_EQ(r.offset, pos) << r.name;
        pos = r.offset + r.bytes;
    }
    EXPECT_EQ(pos, glm::emu::allocation_bytes(solver.device_memory()));
    // The order: solver arrays, data, then keys, point lists and storage.
    EXPECT_EQ(sorted.front().name, "model");
    EXPECT_EQ(sorted.back().name, "sum storage");
    EXPECT_EQ(sorted[14].name, "point offsets");
}

// Keys of a chunk: four xorshift32 streams over consecutive ranges of
// ceil(n/4) keys, seeded with the next four outputs of a default mt19937.
TEST_F(EmulatedPlan, SortKeysFromFourSeededStreams)
{
    auto xorshift = [](uint32_t x) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (uint32_t n : { 10u, 9u, 2u }) {
        DenseRows                                              r(n, 3);
        glm::DualRidgeRegression                               obj(1.0, 1.0, 1.0);
        DevSolver<glm::DenseDataset, glm::DualRidgeRegression> s(r.ds.get(), &obj, 1.0, 1e-6, 0, size_t(1) << 20, 4,
                                                                 false, 1.0, false);
        std::mt19937                                           rng;
        const uint32_t                                         per = (n + 3) / 4;
        for (uint32_t t = 0; t < 4; t++) {
            uint32_t x = rng();
            for (uint32_t j = t * per; j < std::min(n, (t + 1) * per); j++) {
                EXPECT_EQ(s.keygen()[j], x) << "n " << n << " key " << j;
                x = xorshift(x);
            }
        }
        // The next call draws the next four seeds.
        s.generate_rng(0);
        EXPECT_EQ(s.keygen()[0], rng());
    }
}

// ---------------- partition over devices ----------------

// Ten dense points three ways: parts of about num_nz / 3 values each.
TEST(DatasetPartition, DensePointsBalancedByValues)
{
    for (uint32_t len : { 1u, 2u, 3u, 5u }) {
        DenseRows r(10, len);
        auto      parts = r.ds->partition(3);
        ASSERT_EQ(parts.size(), 3u);
        std::vector<uint32_t> sizes;
        for (auto& p : parts)
            sizes.push_back(p->get_this_num_pt());
        EXPECT_EQ(sizes, len <= 2 ? (std::vector<uint32_t> { 3, 3, 4 }) : (std::vector<uint32_t> { 4, 4, 2 }))
            << "len " << len;
        uint32_t off = 0;
        for (uint32_t j = 0; j < 3; j++) {
            const auto& p = parts[j];
            EXPECT_EQ(p->get_num_partitions(), 3u);
            EXPECT_EQ(p->get_partition_id(), j);
            EXPECT_EQ(p->get_this_pt_offset(), off);
            EXPECT_EQ(p->get_num_nz(), uint64_t(p->get_this_num_pt()) * len);
            EXPECT_EQ(p->data_.val, r.val.data() + uint64_t(off) * len);
            EXPECT_EQ(p->data_.labs, r.labs.data() + off);
            EXPECT_EQ(p->get_num_ex(), 10u);
            off += p->get_this_num_pt();
        }
    }
}

// Too few points: the count drops with a warning; none at all is refused.
TEST(DatasetPartition, FewerPartsWhenTooFewPoints)
{
    DenseRows r(3, 2);
    ::testing::internal::CaptureStdout();
    auto parts = r.ds->partition(4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Warn] Not enough coordinates to form 4 partitions; Using 3 instead.\n");
    EXPECT_EQ(parts.size(), 3u);
    EXPECT_THROW(r.ds->partition(0), std::runtime_error);
    DenseRows empty(0, 2);
    try {
        empty.ds->partition(2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not find valid partitioning");
    }
    // Two values over five sparse points, four ways: two parts.
    SparseRows s({ 0, 1, 0, 1, 0 }, 2);
    ::testing::internal::CaptureStdout();
    auto sp = s.ds->partition(4);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(sp.size(), 2u);
    EXPECT_EQ(sp[0]->get_this_num_pt(), 2u);
    EXPECT_EQ(sp[1]->get_this_num_pt(), 3u);
}

// Parts of parts: ids, counts and offsets compose, and a sparse part's offset
// is the absolute position of its first value, so that every part reads the
// values of its own points. The parts of any cut add up to the whole.
TEST(DatasetPartition, NestedSparsePartsReadTheirOwnValues)
{
    SparseRows s({ 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5 }, 9);
    auto       halves = s.ds->partition(2);
    ASSERT_EQ(halves.size(), 2u);
    auto quarters = halves[1]->partition(2);
    ASSERT_EQ(quarters.size(), 2u);
    for (uint32_t j = 0; j < 2; j++) {
        const auto& q = quarters[j];
        EXPECT_EQ(q->get_partition_id(), 1u * 2 + j);
        EXPECT_EQ(q->get_num_partitions(), 4u);
        for (uint32_t p = 0; p < q->get_this_num_pt(); p++) {
            const uint32_t global = q->get_this_pt_offset() + p;
            ASSERT_EQ(q->get_pt_len(p), s.start[global + 1] - s.start[global]);
            for (uint32_t k = 0; k < q->get_pt_len(p); k++) {
                const uint64_t at = q->data_.start[p] + k - q->data_.offset;
                EXPECT_EQ(q->data_.val[at], s.val[s.start[global] + k]);
                EXPECT_EQ(q->data_.ind[at], s.ind[s.start[global] + k]);
            }
        }
    }
    for (uint32_t n = 1; n <= 6; n++) {
        ::testing::internal::CaptureStdout();
        auto parts = s.ds->partition(n);
        ::testing::internal::GetCapturedStdout();
        uint64_t nz = 0, pts = 0;
        for (auto& p : parts) {
            EXPECT_EQ(p->get_this_pt_offset(), pts);
            nz += p->get_num_nz();
            pts += p->get_this_num_pt();
        }
        EXPECT_EQ(nz, s.ds->get_num_nz());
        EXPECT_EQ(pts, s.ds->get_this_num_pt());
    }
    // Transposed parts share the whole label array.
    SparseRows t({ 2, 2, 2, 2 }, 0, true, 3);
    auto       tp = t.ds->partition(2);
    EXPECT_EQ(tp[1]->data_.labs, t.labs.data());
    EXPECT_EQ(tp[1]->get_num_labs(), 3u);
}
