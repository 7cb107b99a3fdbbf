// The plain tree ensemble: byte form, malformed bytes, and the per-row sums
// of its three ways of working.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "TreeEnsembleModel.h"
#include "test_ensemble_util.h"
#include "test_util.h"

using namespace ens_test;
using tree::TreeEnsembleModel;
using tree::TreeModel;

namespace {

// Serialises any model through a Getter that collects its byte form into b, so tests can compare
// and edit raw bytes.
std::vector<uint8_t> bytes_of(tree::Model& m)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    m.get(g);
    return b;
}

// Reads b back into a fresh ensemble with a declared length that may differ from b.size(), and
// returns whatever error_of reports; for intact bytes the tests expect the empty string.
std::string put_error(const std::vector<uint8_t>& b, uint64_t len)
{
    return error_of([&] {
        TreeEnsembleModel   e;
        tree::Model::Setter s(b);
        e.put(s, len);
    });
}

// memcpy reads and writes fields at any byte offset without alignment or aliasing trouble, in host
// byte order.
template <class T> void poke(std::vector<uint8_t>& b, size_t off, T v) { std::memcpy(b.data() + off, &v, sizeof(T)); }
template <class T> T    peek(const std::vector<uint8_t>& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

} // namespace

TEST(TreeEnsemble, ByteForm)
{
    // Without trees: 16 bytes, read back as an ensemble of no trees.
    TreeEnsembleModel empty(dravik::regression, 2);
    auto              b = bytes_of(empty);
    ASSERT_EQ(b.size(), 16u);
    // Header layout as the test reads it: task as uint32 at 0 (1 for regression), class count as
    // uint32 at 4, tree count as uint64 at 8.
    EXPECT_EQ(peek<uint32_t>(b, 0), 1u);
    EXPECT_EQ(peek<uint32_t>(b, 4), 2u);
    EXPECT_EQ(peek<uint64_t>(b, 8), 0u);
    TreeEnsembleModel   back;
    tree::Model::Setter s(b);
    back.put(s, b.size());
    EXPECT_EQ(back.task, dravik::regression);
    EXPECT_EQ(back.get_num_trees(), 0u);

    // All lengths come before the first record; each record is the tree's own form.
    Table t = random_table(200, 5, 3, false, 1);
    auto  e = train_ensemble(t, false, 3, 3, 4, 1);
    b       = bytes_of(*e);
    ASSERT_EQ(peek<uint64_t>(b, 8), 3u);
    // For three trees the first record begins after the 16-byte header and three 8-byte lengths:
    // 16 + 24 = 40.
    uint64_t off = 16 + 3 * 8;
    for (uint32_t i = 0; i < 3; i++) {
        const auto one = bytes_of(*e->trees[i]);
        ASSERT_EQ(peek<uint64_t>(b, 16 + 8 * i), one.size());
        EXPECT_TRUE(std::equal(one.begin(), one.end(), b.begin() + off));
        off += one.size();
    }
    // Records follow one another with no padding, so the running offset must end exactly at the
    // last byte.
    EXPECT_EQ(off, b.size());

    TreeEnsembleModel   r;
    tree::Model::Setter s2(b);
    r.put(s2, b.size());
    // Reading and writing again must reproduce the bytes exactly, which also checks the restored
    // class count and predictors.
    EXPECT_EQ(bytes_of(r), b);
    EXPECT_EQ(r.num_classes, 3u);
    EXPECT_EQ(r.tree_predictors.size(), 3u);
    EXPECT_EQ(r.get_max_feature(), e->get_max_feature());
}

TEST(TreeEnsemble, MalformedBytesAreRefused)
{
    Table      t    = random_table(100, 4, 2, false, 2);
    auto       e    = train_ensemble(t, false, 2, 2, 3, 2);
    const auto good = bytes_of(*e);
    // Length of the first tree's record, used below to make it off by one either way.
    const auto len0 = peek<uint64_t>(good, 16);
    struct Case {
        const char*                                what;
        std::function<void(std::vector<uint8_t>&)> edit;
        int64_t                                    len_change;
    };
    // Each case corrupts one field of a valid two-tree ensemble; all must give the same message
    // rather than crash or read past the buffer.
    const std::vector<Case> cases = {
        { "length one byte short", [](std::vector<uint8_t>&) {}, -1 },
        { "length one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }, 0 },
        { "truncated header", [](std::vector<uint8_t>& b) { b.resize(12); }, 0 },
        { "tree count beyond the bytes", [](std::vector<uint8_t>& b) { poke<uint64_t>(b, 8, 1ull << 59); }, 0 },
        { "tree count of 2^64 - 1", [](std::vector<uint8_t>& b) { poke<uint64_t>(b, 8, ~0ull); }, 0 },
        { "tree record one byte longer", [&](std::vector<uint8_t>& b) { poke<uint64_t>(b, 16, len0 + 1); }, 0 },
        { "tree record one byte shorter", [&](std::vector<uint8_t>& b) { poke<uint64_t>(b, 16, len0 - 1); }, 0 },
        { "tree record longer than the ensemble", [](std::vector<uint8_t>& b) { poke<uint64_t>(b, 16, 1ull << 40); },
          0 },
        { "unknown task", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 0, 2); }, 0 },
        { "one class", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 4, 1); }, 0 },
        { "tree of another class count", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 4, 3); }, 0 },
        { "regression header over classification trees", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 0, 1); },
          0 },
    };
    for (const auto& c : cases) {
        auto b = good;
        c.edit(b);
        // The length change is applied in signed arithmetic, so -1 declares one byte fewer than
        // the buffer holds.
        EXPECT_EQ(put_error(b, uint64_t(int64_t(b.size()) + c.len_change)), "Inconsistent model data.") << c.what;
    }
    EXPECT_EQ(put_error(good, good.size()), "");
    // A regression ensemble has two classes.
    TreeEnsembleModel reg(dravik::regression, 3);
    auto              rb = bytes_of(reg);
    EXPECT_EQ(put_error(rb, rb.size()), "Inconsistent model data.");
}

TEST(TreeEnsemble, SumsAgreeInEveryWayOfWorking)
{
    // (rows, threads, trees): serial, tree-parallel and row-parallel work,
    // on either side of the batch size where the trees stop being split.
    struct Case {
        uint32_t rows, threads, trees;
    };
    // Cases straddle the row counts 512 and 2048 and trees fewer or more than threads; threads 0
    // is checked below against the processor count.
    const Case cases[] = { { 1, 4, 3 },     { 1, 4, 4 },    { 1, 1, 5 },     { 1, 8, 9 },     { 10, 4, 3 },
                           { 2, 4, 3 },     { 37, 1, 5 },   { 37, 3, 7 },    { 5, 0, 9 },     { 512, 4, 9 },
                           { 513, 4, 9 },   { 513, 8, 3 },  { 2048, 3, 9 },  { 2049, 3, 9 },  { 17000, 2, 9 },
                           { 30000, 3, 9 } };
    for (const bool regression : { true, false }) {
        for (const uint32_t k : { 2u, 4u }) {
            // Regression is tried only with two classes.
            if (regression && k != 2)
                continue;
            Table      t     = random_table(300, 6, k, regression, 3 + k);
            // Multiclass output holds k - 1 values per row, e.g. 3 per row for k = 4.
            const bool multi = !regression && k > 2;
            auto       big   = train_ensemble(t, regression, k, 9, 6, 3);
            for (const Case& c : cases) {
                TreeEnsembleModel e(big->task, big->num_classes);
                for (uint32_t i = 0; i < c.trees; i++)
                    e.insert_tree(big->trees[i]);
                std::vector<float> x(uint64_t(c.rows) * t.num_ft);
                // Rows cycle through the training features, so more than 300 rows repeat the
                // table.
                for (size_t i = 0; i < x.size(); i++)
                    x[i] = t.x[i % t.x.size()];
                Table rows(c.rows, t.num_ft, std::move(x));
                // Preset values stay and receive the sums, tree by tree in
                // order whatever the way of working; batches summed by
                // shares of the trees give those sums onto zeros, from
                // leaves where no partial sum rounds.
                const bool shares = c.rows > 512 && c.rows <= 2048 && c.threads >= 2 && c.trees >= c.threads;
                for (const double preset : { 0.1, 0.0 }) {
                    if (shares && preset != 0.0)
                        continue;
                    std::vector<double> out(uint64_t(c.rows) * (multi ? k - 1 : 1));
                    for (size_t i = 0; i < out.size(); i++)
                        out[i] = preset * double(i);
                    // The reference is computed from out while it still holds the presets, so it
                    // includes them.
                    const auto ref = reference_sums(e, rows, multi, out);
                    e.aggregate_impl(rows.d.get(), out.data(), !regression, c.threads);
                    for (size_t i = 0; i < out.size(); i++)
                        ASSERT_EQ(out[i], ref[i]) << "rows " << c.rows << " threads " << c.threads << " trees "
                                                  << c.trees << " preset " << preset << " i " << i;
                    // After a call with 0 threads the OpenMP maximum is expected to equal the
                    // processor count, otherwise the requested count.
                    EXPECT_EQ(omp_get_max_threads(), int(c.threads ? c.threads : omp_get_num_procs()));
                }
            }
        }
    }
}

TEST(TreeEnsemble, SharesOfTreesWithLeavesOfAWideRange)
{
    // Leaves from 2^-40 to 2^30, whose partial sums round: batches summed by
    // shares of the trees may differ from the serial sums in the last bits,
    // by at most 2 (n - 1) 2^-53 times the sum of the leaves' magnitudes;
    // every other way of working gives the serial sums.
    Table             t   = random_table(300, 6, 2, true, 7);
    auto              big = train_ensemble(t, true, 2, 9, 6, 3);
    TreeEnsembleModel e(big->task, big->num_classes);
    TreeEnsembleModel mags(big->task, big->num_classes);
    uint32_t          n = 0;
    for (const auto& tree : big->trees) {
        auto copy = std::make_shared<TreeModel>(*tree);
        auto abs  = std::make_shared<TreeModel>(*tree);
        for (uint32_t i = 0; i < copy->num_nodes; i++) {
            if (!copy->nodes[i].is_leaf)
                continue;
            // Odd n gives -(1 + (n mod 7)/8), even n gives 1, scaled by 2^(n mod 71 - 40); e.g. n
            // = 3 gives -1.375 * 2^-37, and exponents span -40 to 30.
            const float v               = std::ldexp(n % 2 ? -1.0f - float(n % 7) / 8.0f : 1.0f, int(n % 71) - 40);
            copy->nodes[i].leaf_label   = v;
            // The same trees with absolute leaf values give, per row, the sum of magnitudes that
            // bounds the rounding error.
            abs->nodes[i].leaf_label    = std::fabs(v);
            n++;
        }
        e.insert_tree(copy);
        mags.insert_tree(abs);
    }
    const double trees = double(e.trees.size());
    for (const uint32_t rows : { 37u, 600u, 5000u }) {
        for (const uint32_t threads : { 1u, 2u, 4u }) {
            std::vector<float> x(uint64_t(rows) * t.num_ft);
            for (size_t i = 0; i < x.size(); i++)
                x[i] = t.x[i % t.x.size()];
            Table               r(rows, t.num_ft, std::move(x));
            std::vector<double> out(rows, 0.0);
            const auto          ref   = reference_sums(e, r, false, out);
            // out is still all zeros here, so both references are plain sums of the leaves
            // reached.
            const auto          total = reference_sums(mags, r, false, out);
            e.aggregate_impl(r.d.get(), out.data(), false, threads);
            // Only 600 rows lies in the share range (above 512, at most 2048); 37 and 5000 fall
            // outside, and 9 trees is at least every thread count tried.
            const bool shares = rows == 600 && threads >= 2;
            size_t     differ = 0;
            for (size_t i = 0; i < out.size(); i++) {
                if (!shares) {
                    ASSERT_EQ(out[i], ref[i]) << "rows " << rows << " threads " << threads << " i " << i;
                }
                // With 9 trees the bound is 16 * 2^-53 = 2^-49 times the row's magnitude sum.
                ASSERT_LE(std::fabs(out[i] - ref[i]), 2 * (trees - 1) * std::ldexp(total[i], -53)) << "i " << i;
                differ += out[i] != ref[i];
            }
            if (shares) {
                // Guards against a test whose leaves never round, which would make the bound check
                // meaningless.
                EXPECT_GT(differ, 0u) << "threads " << threads; // the leaves do round
            }
        }
    }
}

TEST(TreeEnsemble, RefusalsAndEdgeCases)
{
    Table t = random_table(50, 4, 2, true, 4);
    auto  e = train_ensemble(t, true, 2, 3, 3, 4);
    // The narrow table below needs a width of at least one column.
    ASSERT_GE(e->get_max_feature(), 1);
    // Probabilities of regression trees.
    std::vector<double> out(t.num_ex, 0.0);
    EXPECT_EQ(error_of([&] { e->aggregate_impl(t.d.get(), out.data(), true, 2); }),
              "Class probabilities are only available for classification trees.");
    // Fewer features than the trees use.
    Table narrow(50, uint32_t(e->get_max_feature()), std::vector<float>(50 * e->get_max_feature(), 0.0f));
    EXPECT_EQ(error_of([&] { e->aggregate_impl(narrow.d.get(), out.data(), false, 2); }),
              "The data has fewer features than the tree model uses.");
    // An ensemble without trees leaves out untouched.
    TreeEnsembleModel none(dravik::regression, 2);
    std::vector<double> ones(t.num_ex, 1.0);
    none.aggregate_impl(t.d.get(), ones.data(), false, 3);
    // No trees means nothing is added, so the preset ones remain.
    EXPECT_EQ(ones, std::vector<double>(t.num_ex, 1.0));
    // A tree of another class count is an internal error.
    auto other = make_tree(dravik::classification, 3, { leaf_node(1.0f) });
    // The two-class ensemble refuses a three-class tree by throwing.
    EXPECT_THROW(e->insert_tree(other), std::logic_error);
    // NaN goes right, as in the tree predictor.
    auto stump = make_tree(dravik::regression, 2, { split_node(0, 0.5f, 1, 2), leaf_node(1.0f), leaf_node(2.0f) });
    TreeEnsembleModel s(dravik::regression, 2);
    s.insert_tree(stump);
    // With feature 0 split at 0.5, the NaN row goes right to leaf 2.0 and the 0.0 row left to leaf
    // 1.0.
    Table nan_rows(2, 1, { std::nanf(""), 0.0f });
    std::vector<double> o2(2, 0.0);
    s.aggregate_impl(nan_rows.d.get(), o2.data(), false, 1);
    EXPECT_EQ(o2, std::vector<double>({ 2.0, 1.0 }));
}
