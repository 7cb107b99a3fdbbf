/*
 * Tests the dataset loaders and the load-balancing and sparse-point checks on small files that the
 * tests write byte by byte or as text into a scratch directory. The vorn helpers build a 13-byte
 * header followed by labels and values, or counts, labels, indices and values, for one fixed 2 x 3
 * example. Each file is loaded with several chunk counts, and the fields of the returned dataset
 * are compared with values worked out from that example. Malformed inputs are checked by the text
 * of the error that error_of reports.
 */
#include <gtest/gtest.h>

#include "test_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Loaders.h"
#include "SparsePointCheck.h"

namespace {

// A scratch directory removed with its files at the end of each test.
class TempDir {
public:
    // mkdtemp creates a fresh directory; a failure throws, so every test that builds a TempDir
    // stops before writing anything.
    TempDir()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/dravik_loaders_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d == nullptr)
            throw std::runtime_error("mkdtemp failed");
        // The name is copied out of the stack array before the constructor returns.
        dir_ = d;
    }
    // Only files created through write are deleted before rmdir, so rmdir fails if anything else
    // was left in the directory.
    ~TempDir()
    {
        for (const auto& f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // The file is opened with "wb", so writing the same name again replaces its bytes; the path is
    // recorded on every call, even for a repeated name.
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir_ + "/" + name;
        FILE*             f    = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            throw std::runtime_error("cannot write " + path);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string              dir_;
    std::vector<std::string> files_;
};

// Writes the value little-endian, lowest byte first, whatever the host byte order is; for example,
// 3 becomes 03 00 00 00.
void put_u32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s.push_back(char((v >> (8 * i)) & 0xff));
}
// Copies the float's bit pattern into an integer, so the file holds the IEEE bits in the same
// little-endian order as the integers.
void put_f32(std::string& s, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(s, v);
}

// Builds the 13-byte vorn header: a 4-byte kind, one transpose byte, then num_ex and num_ft. The
// dense, sparse and implicit-value tests use kinds 0, 1 and 2.
std::string header(uint32_t kind, bool transpose, uint32_t num_ex, uint32_t num_ft)
{
    std::string s;
    put_u32(s, kind);
    s.push_back(transpose ? 1 : 0);
    put_u32(s, num_ex);
    put_u32(s, num_ft);
    return s;
}

// The 2 x 3 example: labels {1, -1}; rows {1, 0, 2} and {0, 3, 4}.
const std::vector<float>               kLabs { 1, -1 };
const std::vector<std::vector<float>>  kRows { { 1, 0, 2 }, { 0, 3, 4 } };

// Layout after the header: both labels, then all six values, row by row or column by column. That
// gives 13 + 8 + 24 = 45 bytes either way.
std::string dense_example(bool transpose)
{
    std::string s = header(0, transpose, 2, 3);
    for (float l : kLabs)
        put_f32(s, l);
    if (!transpose) {
        for (const auto& r : kRows)
            for (float v : r)
                put_f32(s, v);
    } else {
        // Transposed means column-major: for example, j = 2 writes kRows[0][2] = 2 and then
        // kRows[1][2] = 4.
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 2; i++)
                put_f32(s, kRows[i][j]);
    }
    return s;
}

// Non-zeros of the example, point by point: rows, or columns when transposed.
struct Points {
    // counts holds the non-zero count of each point; ind and val hold the positions and values of
    // those non-zeros, one point after another.
    std::vector<uint32_t> counts, ind;
    std::vector<float>    val;
};

// Rows give counts {2, 2}, ind {0, 2, 1, 2} and val {1, 2, 3, 4}. Columns give counts {1, 1, 2},
// ind {0, 1, 0, 1} and val {1, 3, 2, 4}.
Points example_points(bool transpose)
{
    Points p;
    // np is the number of points: the examples when not transposed, the features when transposed.
    // len is the length of each point.
    const int np = transpose ? 3 : 2, len = transpose ? 2 : 3;
    for (int a = 0; a < np; a++) {
        uint32_t c = 0;
        for (int b = 0; b < len; b++) {
            const float v = transpose ? kRows[b][a] : kRows[a][b];
            if (v != 0) {
                p.ind.push_back(b);
                p.val.push_back(v);
                c++;
            }
        }
        p.counts.push_back(c);
    }
    return p;
}

// Layout after the header: the count of each point, then the two labels, then every index, then
// every value. The num_ex and num_ft fields stay 2 and 3 even when transposed.
std::string sparse_example(bool transpose, bool l2)
{
    const Points p = example_points(transpose);
    std::string  s = header(l2 ? 2 : 1, transpose, 2, 3);
    for (uint32_t c : p.counts)
        put_u32(s, c);
    for (float l : kLabs)
        put_f32(s, l);
    for (uint32_t i : p.ind)
        put_u32(s, i);
    // Kind 2 stores no values, so the file ends after the indices.
    if (!l2)
        for (float v : p.val)
            put_f32(s, v);
    return s;
}


// The exact text the partition refusal must produce.
const char* kPartitionsMsg
    = "Number of partitions cannot be bigger than number of examples (in the dual) or features (in the primal).";

} // namespace

// ---------------------------------------------------------------- load_balancing

struct BalanceCase {
    // lens holds the length of each point, in point order.
    std::vector<uint32_t>                      lens;
    uint32_t                                   parts;
    // Expected [first, second) ranges of point indices, one per part, in order.
    std::vector<std::pair<uint32_t, uint32_t>> expected;
};

TEST(LoadBalancing, Table)
{
    // For example, the first row has lengths {5, 1, 1, 1, 5, 1} in 3 parts: {5}, {1, 1, 1} and {5,
    // 1}, with sums 5, 3 and 6. With all lengths zero, the last part takes every point.
    const std::vector<BalanceCase> cases = {
        { { 5, 1, 1, 1, 5, 1 }, 3, { { 0, 1 }, { 1, 4 }, { 4, 6 } } },
        { { 0, 0, 0, 0 }, 3, { { 0, 0 }, { 0, 0 }, { 0, 4 } } },
        { { 3, 3, 3 }, 1, { { 0, 3 } } },
        { { 2, 2, 2, 2 }, 2, { { 0, 2 }, { 2, 4 } } },
        { { 1, 1, 1 }, 3, { { 0, 1 }, { 1, 2 }, { 2, 3 } } },
        // Every later part keeps at least one point.
        { { 0, 0, 0, 9 }, 2, { { 0, 3 }, { 3, 4 } } },
        { { 9, 0, 0, 0 }, 3, { { 0, 1 }, { 1, 2 }, { 2, 4 } } },
    };
    for (const auto& c : cases) {
        const auto got = glm::load_balancing(uint32_t(c.lens.size()), c.lens.data(), c.parts);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(LoadBalancing, CoversAllPointsInOrder)
{
    std::vector<uint32_t> lens;
    // Lengths 0 to 12 in a scattered order; for example, i = 1 gives 7919 % 13 = 2.
    for (uint32_t i = 0; i < 50; i++)
        lens.push_back((i * 7919u) % 13u);
    // For every part count up to the point count, the parts must be exactly that many and
    // contiguous, each starting where the last one ended, and they must reach point 50.
    for (uint32_t parts = 1; parts <= 50; parts++) {
        const auto got = glm::load_balancing(50, lens.data(), parts);
        ASSERT_EQ(got.size(), parts);
        uint32_t next = 0;
        for (const auto& p : got) {
            EXPECT_EQ(p.first, next);
            EXPECT_LE(p.first, p.second);
            next = p.second;
        }
        EXPECT_EQ(next, 50u);
    }
}

TEST(LoadBalancing, Refusals)
{
    std::vector<uint32_t> lens { 1, 2 };
    // Three parts over two points fail with the partition message; zero parts fail with the chunk
    // message.
    EXPECT_EQ(error_of([&] { glm::load_balancing(2, lens.data(), 3); }), kPartitionsMsg);
    EXPECT_EQ(error_of([&] { glm::load_balancing(2, lens.data(), 0); }), "The number of chunks must be at least 1.");
}

// ---------------------------------------------------------------- vorn loaders

TEST(VornLoaders, DenseExample)
{
    TempDir d;
    for (bool transpose : { false, true }) {
        const std::string path = d.write("dense.vorn", dense_example(transpose));
        // The point count is the largest count that could split the data, since points are columns
        // when transposed.
        const uint32_t    max_chunks = transpose ? 3 : 2;
        // Counts above the points read the same dataset.
        for (uint32_t chunks : { 1u, 2u, max_chunks, max_chunks + 1, 1000u, UINT32_MAX }) {
            glm::DenseVornLoader loader(path, chunks);
            auto                 ds = loader.get_data();
            EXPECT_EQ(ds->transpose, transpose);
            EXPECT_EQ(ds->num_ex, 2u);
            EXPECT_EQ(ds->num_ft, 3u);
            EXPECT_EQ(ds->this_num_pt, transpose ? 3u : 2u);
            EXPECT_EQ(ds->num_labs, 2u);
            // A dense file counts every stored value as non-zero, including the two zeros of the
            // example.
            EXPECT_EQ(ds->num_nz, 6u);
            EXPECT_EQ(ds->data_.pt_len, transpose ? 2u : 3u);
            EXPECT_EQ(ds->num_pos, 1u);
            EXPECT_EQ(ds->num_neg, 1u);
            // Whatever the requested chunk count, one load gives a single partition 0 that starts
            // at point 0.
            EXPECT_EQ(ds->num_partitions, 1u);
            EXPECT_EQ(ds->partition_id, 0u);
            EXPECT_EQ(ds->this_pt_offset, 0u);
            EXPECT_EQ(ds->data_.offset, 0u);
            EXPECT_EQ(std::vector<float>(ds->data_.labs, ds->data_.labs + 2), kLabs);
            // Transposed values sit at j * 2 + i and row values at i * 3 + j; for example,
            // kRows[1][2] = 4 is at 5 in both layouts.
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 3; j++)
                    EXPECT_EQ(transpose ? ds->data_.val[j * 2 + i] : ds->data_.val[i * 3 + j], kRows[i][j]);
        }
    }
}

TEST(VornLoaders, SparseAndL2SparseExample)
{
    TempDir d;
    for (bool transpose : { false, true }) {
        const Points   p          = example_points(transpose);
        const uint32_t max_chunks = transpose ? 3 : 2;
        // start holds prefix sums of the counts: {0, 2, 4} for rows, and {0, 1, 2, 4} for columns.
        std::vector<uint64_t> start { 0 };
        for (uint32_t c : p.counts)
            start.push_back(start.back() + c);
        for (bool l2 : { false, true }) {
            const std::string path = d.write(l2 ? "l2.vorn" : "sparse.vorn", sparse_example(transpose, l2));
            for (uint32_t chunks : { 1u, 2u, max_chunks, max_chunks + 1, UINT32_MAX }) {
                // base keeps a shared reference to either loader's dataset, so the checks after
                // the branch can use one type for both kinds.
                std::shared_ptr<glm::Dataset> base;
                const uint64_t* st;
                const uint32_t* ind;
                const float*    labs;
                if (l2) {
                    glm::L2SparseVornLoader loader(path, chunks);
                    auto                    ds = loader.get_data();
                    st = ds->data_.start, ind = ds->data_.ind, labs = ds->data_.labs;
                    base = ds;
                } else {
                    glm::SparseVornLoader loader(path, chunks);
                    auto                  ds = loader.get_data();
                    st = ds->data_.start, ind = ds->data_.ind, labs = ds->data_.labs;
                    EXPECT_EQ(std::vector<float>(ds->data_.val, ds->data_.val + p.val.size()), p.val);
                    base = ds;
                }
                EXPECT_EQ(base->transpose, transpose);
                EXPECT_EQ(base->num_ex, 2u);
                EXPECT_EQ(base->num_ft, 3u);
                EXPECT_EQ(base->this_num_pt, transpose ? 3u : 2u);
                EXPECT_EQ(base->num_labs, 2u);
                EXPECT_EQ(base->num_nz, p.ind.size());
                EXPECT_EQ(base->num_pos, 1u);
                EXPECT_EQ(base->num_neg, 1u);
                // The start array has one more entry than there are points and ends at the total
                // number of non-zeros.
                EXPECT_EQ(std::vector<uint64_t>(st, st + start.size()), start);
                EXPECT_EQ(std::vector<uint32_t>(ind, ind + p.ind.size()), p.ind);
                EXPECT_EQ(std::vector<float>(labs, labs + 2), kLabs);
                // get_pt_len must agree with the count written to the file for each point.
                for (uint32_t pt = 0; pt < base->this_num_pt; pt++)
                    EXPECT_EQ(base->get_pt_len(pt), p.counts[pt]);
            }
        }
    }
}

TEST(VornLoaders, ManyEmptyDensePointsCostNothingPerPoint)
{
    // 13 bytes describing a billion transposed points of length 0 (found by fuzzing).
    TempDir           d;
    // Only a header: num_ex is 0 and there are many transposed points. A well-formed file like
    // this has no label or value bytes.
    const std::string path = d.write("empty.vorn", header(0, true, 0, 0x40001901u));
    for (uint32_t chunks : { 1u, 3u }) {
        glm::DenseVornLoader loader(path, chunks);
        auto                 ds = loader.get_data();
        EXPECT_EQ(ds->this_num_pt, 0x40001901u);
        EXPECT_EQ(ds->num_nz, 0u);
        EXPECT_EQ(ds->num_labs, 0u);
        // A capacity of zero shows that no value storage was reserved in proportion to the point
        // count.
        EXPECT_EQ(ds->val_.capacity(), 0u);
    }
}

TEST(VornLoaders, GetDataTwiceIsRefused)
{
    TempDir              d;
    glm::DenseVornLoader loader(d.write("dense.vorn", dense_example(false)), 1);
    auto                 first = loader.get_data();
    EXPECT_EQ(first->num_nz, 6u);
    // The second get_data on the same loader throws; the first dataset stays usable.
    EXPECT_EQ(error_of([&] { loader.get_data(); }),
              "Must make the loading is consistent before the dataset is returned");
}

TEST(VornLoaders, KindMessages)
{
    TempDir           d;
    const std::string dense  = d.write("k0.vorn", dense_example(false));
    const std::string sparse = d.write("k1.vorn", sparse_example(false, false));
    const std::string l2     = d.write("k2.vorn", sparse_example(false, true));
    std::string       k7     = dense_example(false);
    // Setting the low byte of the kind field to 7 gives a kind that none of the three loaders
    // accepts.
    k7[0]                    = 7;
    const std::string bad    = d.write("k7.vorn", k7);

    const std::string to_sparse
        = "File is in a sparse vorn format; please use glm::SparseVornLoader or glm::L2SparseVornLoader";
    const std::string to_dense = "File is in dense vorn format; please use glm::DenseVornLoader.";
    // Each loader names the loader to use for the kind it found, and an unknown kind gives the
    // same message from every loader.
    EXPECT_EQ(error_of([&] { glm::DenseVornLoader(sparse, 1); }), to_sparse);
    EXPECT_EQ(error_of([&] { glm::DenseVornLoader(l2, 1); }), to_sparse);
    EXPECT_EQ(error_of([&] { glm::SparseVornLoader(dense, 1); }), to_dense);
    EXPECT_EQ(error_of([&] { glm::SparseVornLoader(l2, 1); }),
              "File is in sparse vorn format with implicit values; please use glm::L2SparseVornLoader.");
    EXPECT_EQ(error_of([&] { glm::L2SparseVornLoader(dense, 1); }), to_dense);
    EXPECT_EQ(error_of([&] { glm::L2SparseVornLoader(sparse, 1); }),
              "File is in sparse vorn format without implicit values; please use glm::SparseVornLoader.");
    EXPECT_EQ(error_of([&] { glm::DenseVornLoader(bad, 1); }), "Unrecognized data format.");
    EXPECT_EQ(error_of([&] { glm::SparseVornLoader(bad, 1); }), "Unrecognized data format.");
    // A missing path gives the system error text, while a directory gets its own message.
    EXPECT_EQ(error_of([&] { glm::L2SparseVornLoader(d.dir() + "/missing", 1); }),
              "Could not open file \"" + d.dir() + "/missing\": No such file or directory.");
    EXPECT_EQ(error_of([&] { glm::DenseVornLoader(d.dir(), 1); }),
              "Could not open file \"" + d.dir() + "\": it is a directory.");
    // The chunk count is refused before the file is even opened.
    EXPECT_EQ(error_of([&] { glm::SparseVornLoader(d.dir() + "/missing", 0); }),
              "The number of chunks must be at least 1.");
}

TEST(VornLoaders, MalformedFilesAreRefused)
{
    TempDir d;
    struct Case {
        const char* name;
        int         kind;
        std::string bytes;
        const char* expect;
    };
    std::vector<Case> cases;
    for (bool transpose : { false, true }) {
        const std::string good[3]
            = { dense_example(transpose), sparse_example(transpose, false), sparse_example(transpose, true) };
        for (int k = 0; k < 3; k++) {
            const std::string& g = good[k];
            // Damaged copies of each good file: the last byte cut off, four extra zero bytes, the
            // header alone, or only 7 header bytes. Each must fail the size check.
            cases.push_back({ "short", k, g.substr(0, g.size() - 1), "does not match its header" });
            cases.push_back({ "long", k, g + std::string(4, '\0'), "does not match its header" });
            cases.push_back({ "header-only", k, g.substr(0, 13), "does not match its header" });
            cases.push_back({ "cut-header", k, g.substr(0, 7), "does not match its header" });
            std::string huge = g;
            huge.replace(5, 4, std::string(4, '\xff')); // num_ex = 2^32 - 1
            cases.push_back({ "huge-num-ex", k, huge, "does not match its header" });
            if (k > 0) {
                const size_t num_pt  = transpose ? 3 : 2;
                // Offset of the first index: 13 header bytes, one 4-byte count per point, then two
                // 4-byte labels.
                const size_t ind_off = 13 + 4 * num_pt + 8;
                std::string  oob     = g;
                // The bound is num_ft = 3 for rows and num_ex = 2 for columns, so this value is
                // the first one out of range.
                oob[ind_off]         = char(transpose ? 2 : 3); // first index at its bound
                cases.push_back({ "index-out-of-range", k, oob, "index out of range" });
                std::string cnt = g;
                // A first count of 2^32 - 1 cannot fit the file, so it fails the size check.
                cnt.replace(13, 4, std::string(4, '\xff'));
                cases.push_back({ "huge-count", k, cnt, "does not match its header" });
            }
        }
    }
    for (const auto& c : cases) {
        // Every case reuses one file name; write replaces the bytes.
        const std::string path = d.write("bad.vorn", c.bytes);
        std::string       msg;
        if (c.kind == 0)
            msg = error_of([&] { glm::DenseVornLoader(path, 1); });
        else if (c.kind == 1)
            msg = error_of([&] { glm::SparseVornLoader(path, 1); });
        else
            msg = error_of([&] { glm::L2SparseVornLoader(path, 1); });
        // Only a substring of the message is required, and a failure prints the case name and
        // kind.
        EXPECT_NE(msg.find(c.expect), std::string::npos) << c.name << " kind " << c.kind << ": " << msg;
    }
}

// ---------------------------------------------------------------- svmlight

namespace {

// A copy of the returned dataset's fields, so that tests compare plain vectors.
struct Svm {
    uint32_t              num_ex, num_ft, num_pos, num_neg;
    std::vector<uint64_t> start;
    std::vector<uint32_t> ind;
    std::vector<float>    val, labs;
};

// Along with copying, checks that svmlight data is never transposed and has one point and one
// label per example.
Svm load_svm(const std::string& path, uint64_t chunks, uint32_t num_ft)
{
    glm::SvmLightLoader loader(path, chunks, num_ft);
    auto                ds = loader.get_data();
    EXPECT_FALSE(ds->transpose);
    EXPECT_EQ(ds->this_num_pt, ds->num_ex);
    EXPECT_EQ(ds->num_labs, ds->num_ex);
    Svm s;
    s.num_ex  = ds->num_ex;
    s.num_ft  = ds->num_ft;
    s.num_pos = ds->num_pos;
    s.num_neg = ds->num_neg;
    // start has num_ex + 1 entries; ind and val have num_nz entries.
    s.start.assign(ds->data_.start, ds->data_.start + ds->num_ex + 1);
    s.ind.assign(ds->data_.ind, ds->data_.ind + ds->num_nz);
    s.val.assign(ds->data_.val, ds->data_.val + ds->num_nz);
    s.labs.assign(ds->data_.labs, ds->data_.labs + ds->num_ex);
    return s;
}

} // namespace

TEST(SvmLight, TwoLineExampleAnyChunkCount)
{
    TempDir           d;
    // A 19-byte file with two lines ending in newlines.
    const std::string path = d.write("a.svm", "1 3:0.5 7:2\n-1 1:1\n");
    // Chunk counts from 1 up to far more than the file's bytes must all give the same dataset.
    for (uint64_t chunks : { 1ull, 2ull, 3ull, 19ull, 20ull, 1000ull, 1ull << 62 }) {
        const Svm s = load_svm(path, chunks, 0);
        EXPECT_EQ(s.num_ex, 2u);
        EXPECT_EQ(s.num_ft, 7u);
        EXPECT_EQ(s.start, (std::vector<uint64_t> { 0, 2, 3 }));
        // Indices are 1-based in the file and 0-based once loaded: 3, 7 and 1 become 2, 6 and 0.
        EXPECT_EQ(s.ind, (std::vector<uint32_t> { 2, 6, 0 }));
        EXPECT_EQ(s.val, (std::vector<float> { 0.5f, 2.0f, 1.0f }));
        EXPECT_EQ(s.labs, (std::vector<float> { 1, -1 }));
        EXPECT_EQ(s.num_pos, 1u);
        EXPECT_EQ(s.num_neg, 1u);
    }
    // With num_ft 0, the width is the largest index read, 7; a larger value passed in, here 10, is
    // used as the width instead.
    EXPECT_EQ(load_svm(path, 1, 10).num_ft, 10u);
}

TEST(SvmLight, EmptyLinesLabelOnlyLinesAndCounts)
{
    TempDir           d;
    // A 26-byte file with blank lines, a label-only line and no final newline. The blank lines
    // give no examples, so there are 4.
    const std::string path = d.write("b.svm", "\n0 2:1\n\n-1\n3.5 1:2 4:-1\n\n2");
    for (uint64_t chunks = 1; chunks <= 40; chunks++) {
        const Svm s = load_svm(path, chunks, 0);
        EXPECT_EQ(s.num_ex, 4u);
        EXPECT_EQ(s.num_ft, 4u);
        // The label-only line -1 adds an empty example, so start stays at 1; the last line, 2,
        // does the same at 3.
        EXPECT_EQ(s.start, (std::vector<uint64_t> { 0, 1, 1, 3, 3 }));
        EXPECT_EQ(s.labs, (std::vector<float> { 0, -1, 3.5f, 2 }));
        EXPECT_EQ(s.num_pos, 2u); // 0 and -1 are negative
        EXPECT_EQ(s.num_neg, 2u);
    }
}

TEST(SvmLight, MalformedLinesNameTheLine)
{
    TempDir d;
    const std::vector<std::pair<std::string, std::string>> bad = {
        { "x 1:1", "label" },
        { "1 0:1", "feature index" },
        { "1 -1:1", "feature index" },
        { "1 4294967296:1", "feature index" },
        { "1 1", "pair index:value" },
        { "1 1:", "feature value" },
        { "1 1:2:3", "feature value" },
        { "1 1:2 zz", "pair index:value" },
    };
    for (const auto& b : bad) {
        for (bool trailing_newline : { true, false }) {
            const std::string path = d.write("bad.svm", "1 1:1\n\n" + b.first + (trailing_newline ? "\n" : ""));
            for (uint64_t chunks : { 1, 2, 4 }) {
                const std::string msg = error_of([&] { glm::SvmLightLoader(path, chunks, 0); });
                // rfind from position 0 returns 0 only when the message starts with the prefix.
                EXPECT_EQ(msg.rfind("Malformed svmlight file, line 3: ", 0), 0u) << b.first << ": " << msg;
                EXPECT_NE(msg.find(b.second), std::string::npos) << b.first << ": " << msg;
            }
        }
    }
    // The largest index that fits is accepted.
    const Svm s = load_svm(d.write("max.svm", "1 4294967295:1\n"), 1, 0);
    EXPECT_EQ(s.num_ft, 4294967295u);
    // Index 4294967295 is the largest accepted. It is stored as 4294967294, and the width becomes
    // 4294967295.
    EXPECT_EQ(s.ind, (std::vector<uint32_t> { 4294967294u }));
}

// A line that names a feature index twice is refused with its line number,
// whatever the chunk count; indices out of order but unique are kept as read.
TEST(SvmLight, RepeatedIndexNamesTheLine)
{
    TempDir d;
    const std::vector<std::pair<std::string, uint32_t>> bad = { { "1 2:1 2:3", 2 }, { "-1 5:1 1:2 5:0.5", 5 },
                                                                  { "1 3:1 2:1 1:1 3:0", 3 } };
    for (const auto& b : bad) {
        // A valid line follows the bad one, so the refusal cannot depend on the bad line being
        // last.
        const std::string path = d.write("dup.svm", "1 1:1\n\n" + b.first + "\n1 2:2\n");
        for (uint64_t chunks : { 1, 2, 4, 30 }) {
            EXPECT_EQ(error_of([&] { glm::SvmLightLoader(path, chunks, 0); }),
                      "Malformed svmlight file, line 3: the feature index " + std::to_string(b.second)
                          + " appears more than once; sum the duplicate entries into one.")
                << b.first;
        }
    }
    const Svm s = load_svm(d.write("order.svm", "1 3:1 1:2 2:5\n"), 1, 0);
    // Indices 3, 1 and 2 are kept in file order as 2, 0 and 1, and their values keep that order.
    EXPECT_EQ(s.ind, (std::vector<uint32_t> { 2, 0, 1 }));
    EXPECT_EQ(s.val, (std::vector<float> { 1, 2, 5 }));
}

// The same for the points of a sparse vorn file (rows, or columns when
// transposed); the implicit-value kind reads them as they are.
TEST(VornLoaders, RepeatedIndexInAPointIsRefused)
{
    TempDir d;
    for (bool transpose : { false, true }) {
        // Point 1 of three repeats index 1 out of order: {0}, {1, 0, 1}, {}.
        for (bool l2 : { false, true }) {
            // Two points with counts 1 and 3, indices {0} and {1, 0, 1}, all below the width of 2,
            // so only the repeat is at fault.
            std::string s = header(l2 ? 2 : 1, transpose, 2, 2);
            for (uint32_t c : { 1u, 3u })
                put_u32(s, c);
            for (float l : kLabs)
                put_f32(s, l);
            for (uint32_t i : { 0u, 1u, 0u, 1u })
                put_u32(s, i);
            if (!l2)
                for (float v : { 1.0f, 2.0f, 3.0f, 4.0f })
                    put_f32(s, v);
            const std::string path = d.write("dup.vorn", s);
            // The error names point 1 and index 1 as stored, for both orientations and both chunk
            // counts.
            for (uint32_t chunks : { 1u, 2u }) {
                if (l2) {
                    glm::L2SparseVornLoader loader(path, chunks);
                    // The implicit-value loader accepts the repeat and keeps all four entries.
                    EXPECT_EQ(loader.get_data()->num_nz, 4u);
                } else {
                    EXPECT_EQ(error_of([&] { glm::SparseVornLoader(path, chunks); }),
                              "The vorn file holds index 1 more than once in point 1; sum the duplicate entries "
                              "into one.");
                }
            }
        }
    }
}

TEST(SparsePoints, RepeatedIndexFound)
{
    struct Case {
        std::vector<uint32_t> ind;
        bool                  repeats;
        uint32_t              index;
    };
    // When a point repeats more than one index, the expected index is the smallest repeated one:
    // {9, 4, 9, 4} gives 4, and {6, 0, 3, 0, 6, 0} gives 0.
    const Case cases[] = {
        { {}, false, 0 },           { { 7 }, false, 0 },         { { 1, 2, 9 }, false, 0 },
        { { 9, 2, 1 }, false, 0 },  { { 4, 4 }, true, 4 },        { { 1, 5, 5, 6 }, true, 5 },
        { { 5, 1, 5 }, true, 5 },   { { 3, 8, 2, 9, 2 }, true, 2 }, { { 2, 1, 0, 3 }, false, 0 },
        { { 9, 4, 9, 4 }, true, 4 }, { { 6, 0, 3, 0, 6, 0 }, true, 0 },
    };
    // One scratch buffer is reused across all cases, so a leftover state from one case would show
    // up in the next.
    std::vector<uint32_t> scratch;
    for (const Case& c : cases) {
        uint32_t index = 0;
        EXPECT_EQ(glm::find_repeated_index(c.ind.data(), c.ind.size(), scratch, index), c.repeats);
        if (c.repeats) {
            EXPECT_EQ(index, c.index);
        }
        // The checks of caller arrays find the same, with a marker (a small
        // range) and with a sorted copy (a range far beyond the entries).
        for (uint32_t bound : { 16u, 4294967295u }) {
            // A new finder is built for each bound and each entry count.
            glm::RepeatFinder  finder(bound, c.ind.size());
            const auto         r = glm::check_point(c.ind.data(), c.ind.size(), bound, finder);
            EXPECT_EQ(r.fault, c.repeats ? glm::point_fault_t::repeated : glm::point_fault_t::none) << bound;
            if (c.repeats) {
                EXPECT_EQ(r.repeated, c.index) << bound;
            }
        }
    }
}

TEST(SparsePoints, FirstFaultyPointWhateverTheThreads)
{
    // 40 points out of order; the faults lie in later threads' blocks. The
    // first point at fault is named, with an index out of range before a
    // repeat within a point, whatever the number of threads.
    const uint32_t kHuge = 4294967295u; // 2^32 - 1: no marker of that length
    struct Case {
        uint32_t                                          bound;
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> faulty;
        std::string                                       message;
    };
    const std::string range = "The elements of indices must be smaller than the number of features.";
    const auto repeat = [](uint32_t p, uint32_t j) {
        return "Example " + std::to_string(p) + " holds feature index " + std::to_string(j)
            + " more than once (duplicate entries). Sum the duplicates first, e.g. with scipy.sparse's "
              "sum_duplicates().";
    };
    // Point 29 repeats an index and point 35 is out of range, so the repeat at 29 wins. With an
    // out-of-range index at 25, the range error wins. Point 29 holding both gives the range error.
    const Case cases[] = {
        { 10, { { 29, { 9, 4, 9, 4 } }, { 35, { 3, 3 } } }, repeat(29, 4) },
        { 10, { { 29, { 5, 1, 5 } }, { 35, { 10 } } }, repeat(29, 5) },
        { 10, { { 25, { 10, 0 } }, { 35, { 5, 1, 5 } } }, range },
        { 10, { { 29, { 5, 1, 5, 10 } } }, range },
        { kHuge, { { 31, { kHuge - 1, 7, kHuge - 1 } }, { 38, { 2, 2 } } }, repeat(31, kHuge - 1) },
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> start { 0 };
        std::vector<uint32_t> ind;
        for (uint32_t p = 0; p < 40; p++) {
            // Three indices below 10 that differ within each point; for example, p = 8 gives {1,
            // 0, 8}.
            std::vector<uint32_t> pt { (p + 3) % 10, (p + 2) % 10, p % 10 };
            for (const auto& f : c.faulty)
                if (f.first == p)
                    pt = f.second;
            ind.insert(ind.end(), pt.begin(), pt.end());
            start.push_back(ind.size());
        }
        // From one to five threads split the 40 points differently, and each must report the same
        // first fault.
        for (int threads = 1; threads <= 5; threads++)
            EXPECT_EQ(error_of([&] { glm::check_sparse_points(start.data(), ind.data(), 40, c.bound, false, threads); }),
                      c.message)
                << threads << " threads";
    }
}

TEST(SvmLight, RefusalsBeforeReading)
{
    TempDir d;
    // A chunk count of 0 is refused before the path is opened. After that, a missing path and a
    // directory give the same messages as the vorn loaders.
    EXPECT_EQ(error_of([&] { glm::SvmLightLoader(d.dir() + "/missing", 0, 0); }),
              "The number of chunks must be at least 1.");
    EXPECT_EQ(error_of([&] { glm::SvmLightLoader(d.dir() + "/missing", 1, 0); }),
              "Could not open file \"" + d.dir() + "/missing\": No such file or directory.");
    EXPECT_EQ(error_of([&] { glm::SvmLightLoader(d.dir(), 1, 0); }),
              "Could not open file \"" + d.dir() + "\": it is a directory.");
}
