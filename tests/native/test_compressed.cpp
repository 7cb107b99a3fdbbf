// Compressed ensembles: the word layout and byte form, compression,
// validation of loaded words, and predictions against the plain trees.
//
// This file is built twice: into the generic test binary (scalar walks) and
// into the AVX2 one (eight-lane walks, padded groups).
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ComprTreeEnsembleModel.h"
#include "LeafSums.h"
#include "test_ensemble_util.h"
#include "test_util.h"

using namespace ens_test;
using tree::ComprTreeEnsembleModel;
using tree::TreeEnsembleModel;

namespace {

#ifdef __AVX2__
constexpr bool kAvx2 = true;
#define REQUIRE_CPU()                                                                                                  \
    if (!__builtin_cpu_supports("avx2"))                                                                               \
    GTEST_SKIP() << "no AVX2 on this CPU"
#else
constexpr bool kAvx2 = false;
#define REQUIRE_CPU()                                                                                                  \
    do {                                                                                                               \
    } while (0)
#endif

std::vector<uint8_t> bytes_of(tree::Model& m)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    m.get(g);
    return b;
}

std::shared_ptr<ComprTreeEnsembleModel> from_bytes(const std::vector<uint8_t>& b)
{
    auto                m = std::make_shared<ComprTreeEnsembleModel>();
    tree::Model::Setter s(b);
    m->put(s, b.size());
    return m;
}

std::string put_error(const std::vector<uint8_t>& b, uint64_t len)
{
    return error_of([&] {
        ComprTreeEnsembleModel m;
        tree::Model::Setter    s(b);
        m.put(s, len);
    });
}

std::shared_ptr<ComprTreeEnsembleModel> compress(std::shared_ptr<TreeEnsembleModel> e, const Table& t)
{
    auto m = std::make_shared<ComprTreeEnsembleModel>();
    m->compress(std::move(e), t.d);
    return m;
}

std::shared_ptr<TreeEnsembleModel> ensemble_of(const std::vector<std::shared_ptr<tree::TreeModel>>& trees)
{
    auto e = std::make_shared<TreeEnsembleModel>(static_cast<dravik::task_t>(trees[0]->task), trees[0]->num_classes);
    for (const auto& t : trees)
        e->insert_tree(t);
    return e;
}

uint32_t word(const ComprTreeEnsembleModel& m, uint64_t i) { return m.get_words()[i]; }
float    fword(const ComprTreeEnsembleModel& m, uint64_t i)
{
    float f;
    std::memcpy(&f, m.get_words() + i, 4);
    return f;
}
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
uint8_t byte(const ComprTreeEnsembleModel& m, uint64_t word_index, uint32_t k)
{
    return reinterpret_cast<const uint8_t*>(m.get_words() + word_index)[k];
}
uint32_t root_type(const ComprTreeEnsembleModel& m, uint32_t t) { return word(m, word(m, 4 + t)) & 0x1f; }

std::vector<double> predict(const ComprTreeEnsembleModel& m, const Table& t, uint32_t rows, uint32_t threads,
                            double preset = 0.0)
{
    const uint64_t      k = m.num_classes > 2 ? m.num_classes - 1 : 1;
    std::vector<double> out(uint64_t(rows) * k, preset);
    if (m.num_classes > 2)
        m.predict_impl<true>(t.x.data(), rows, t.num_ft, out.data(), threads);
    else
        m.predict_impl<false>(t.x.data(), rows, t.num_ft, out.data(), threads);
    return out;
}

// Sum of the magnitudes of the values each output adds up: the scale of its rounding.
std::vector<double> magnitudes(const TreeEnsembleModel& e, const Table& t, bool multi)
{
    const uint32_t      k = multi ? e.num_classes - 1 : 1;
    std::vector<double> out(uint64_t(t.num_ex) * k, 0.0);
    for (uint32_t r = 0; r < t.num_ex; r++)
        for (const auto& tr : e.trees) {
            const node_t* leaf = tree::TreePredictor::walk(tr->nodes.data(), t.row(r));
            for (uint32_t c = 0; c < k; c++)
                out[uint64_t(r) * k + c] += std::fabs(multi ? leaf->leaf_proba[c] : leaf->leaf_label);
        }
    return out;
}

// Trees sorted deepest first, stably: compression then keeps their order,
// so the sums come in the same order as the reference's.
std::shared_ptr<TreeEnsembleModel> presorted(const TreeEnsembleModel& e)
{
    std::vector<std::pair<uint32_t, std::shared_ptr<tree::TreeModel>>> v;
    for (const auto& t : e.trees) {
        // depth by walking
        std::vector<std::pair<uint32_t, uint32_t>> st { { 0, 0 } };
        uint32_t                                   d = 0;
        while (!st.empty()) {
            auto [n, l] = st.back();
            st.pop_back();
            if (t->nodes[n].is_leaf)
                d = std::max(d, l);
            else {
                st.emplace_back(t->nodes[n].left_child, l + 1);
                st.emplace_back(t->nodes[n].right_child, l + 1);
            }
        }
        v.emplace_back(d, t);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto s = std::make_shared<TreeEnsembleModel>(e.task, e.num_classes);
    for (auto& p : v)
        s->insert_tree(p.second);
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Layout and byte form

TEST(ComprLayout, OffsetTables)
{
    const auto& o = ComprTreeEnsembleModel::offsets;
    struct Row {
        uint32_t type, w, T, C, S;
    };
    const Row rows[] = {
        { 0, 0, 1, 0, 2 },           { 0, 1, 1, 0, 2 },         { 0, 2, 1, 0, 2 },         { 1, 0, 1, 2, 4 },
        { 1, 1, 1, 2, 4 },           { 1, 2, 2, 3, 5 },         { 2, 0, 1, 4, 8 },         { 2, 1, 2, 5, 9 },
        { 2, 2, 4, 7, 11 },          { 3, 0, 2, 9, 17 },        { 3, 1, 4, 11, 19 },       { 3, 2, 8, 15, 23 },
        { 12, 0, 1024, 5119, 9215 }, { 12, 1, 2048, 6143, 10239 }, { 12, 2, 4096, 8191, 12287 },
        { 16, 0, 16384, 81919, 147455 }, { 16, 1, 32768, 98303, 163839 }, { 16, 2, 65536, 131071, 196607 },
        { 17, 0, 1, 2, 4 },          { 17, 1, 1, 2, 4 },        { 17, 2, 2, 3, 5 },        { 20, 0, 2, 6, 11 },
        { 20, 1, 3, 7, 12 },         { 20, 2, 5, 9, 14 },       { 23, 0, 2, 9, 17 },       { 23, 1, 4, 11, 19 },
        { 23, 2, 8, 15, 23 },
    };
    for (const Row& r : rows) {
        EXPECT_EQ(o.thr[r.w][r.type], r.T) << r.type << "/" << r.w;
        EXPECT_EQ(o.child[r.w][r.type], r.C) << r.type << "/" << r.w;
        EXPECT_EQ(o.size[r.w][r.type], r.S) << r.type << "/" << r.w;
    }
}

TEST(ComprLayout, SingleLeafTreeAndByteForm)
{
    Table t   = random_table(10, 3, 2, true, 1);
    auto  one = make_tree(dravik::regression, 2, { leaf_node(2.5f) });
    auto  m   = compress(ensemble_of({ one }), t);
    ASSERT_EQ(m->get_num_words(), 7u);
    EXPECT_EQ(m->get_layout_code(), 2u); // x < threshold, perfect-binary, 8-bit entries
    EXPECT_EQ(word(*m, 1), 1u);
    EXPECT_EQ(word(*m, 2), 0u);
    EXPECT_EQ(word(*m, 3), 2u);
    EXPECT_EQ(word(*m, 4), 5u);
    EXPECT_EQ(word(*m, 5), 0x100u); // type 0, the byte after it 1
    EXPECT_EQ(word(*m, 6), bits(2.5f));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->get_words()) % 64, 0u);
    EXPECT_EQ(predict(*m, t, 3, 1, 1.0), std::vector<double>(3, 3.5));

    // Byte form: the words, then task and class count.
    auto b = bytes_of(*m);
    ASSERT_EQ(b.size(), 4 * 7 + 8u);
    uint32_t tail[2];
    std::memcpy(tail, b.data() + 28, 8);
    EXPECT_EQ(tail[0], 1u);
    EXPECT_EQ(tail[1], 2u);
    for (int i = 0; i < 5; i++) {
        // The array is placed at a 64-byte boundary whatever the buffer.
        auto r = from_bytes(b);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r->get_words()) % 64, 0u);
        EXPECT_EQ(bytes_of(*r), b);
        EXPECT_EQ(r->task, 1u);
        EXPECT_EQ(r->get_num_trees(), 1u);
        b.insert(b.begin(), 0); // shift the source buffer
        b.erase(b.begin());
    }

    // Length errors: not a multiple of 4 first, then short forms.
    for (uint64_t len : { 1, 2, 3, 5, 6, 7 })
        EXPECT_EQ(put_error(b, len), "(de)serialisation error") << len;
    for (uint64_t len : { 0, 4 })
        EXPECT_EQ(put_error(b, len), "Inconsistent model data.") << len;
    EXPECT_EQ(put_error(b, b.size() + 1), "Inconsistent model data.");
    EXPECT_EQ(put_error(b, b.size() + 4), "Inconsistent model data.");

    // The class count comes from word 3, whatever the trailing u32 says.
    auto c = b;
    c[c.size() - 4] = 9;
    EXPECT_EQ(from_bytes(c)->num_classes, 2u);

    // No words: an ensemble of no trees that adds nothing.
    std::vector<uint8_t> eight(8, 0);
    auto                 none = from_bytes(eight);
    EXPECT_EQ(none->get_num_trees(), 0u);
    EXPECT_EQ(predict(*none, t, 4, 2, 7.0), std::vector<double>(4, 7.0));
}

TEST(ComprLayout, PerfectRootWithReplicatedLeaf)
{
    // Depth 2, left child a leaf: x0 < 0 ? 1 : (x1 < 0.5 ? 2 : 3).
    auto tr = make_tree(dravik::regression, 2,
                        { split_node(0, 0.0f, 1, 2), leaf_node(1.0f), split_node(1, 0.5f, 3, 4), leaf_node(2.0f),
                          leaf_node(3.0f) });
    Table t = random_table(20, 2, 2, true, 2);
    auto  m = compress(ensemble_of({ tr }), t);
    const uint32_t N = word(*m, 4);
    EXPECT_EQ(N, 5u);
    EXPECT_EQ(byte(*m, N, 0), 2u); // type 2
    EXPECT_EQ(byte(*m, N, 1), 0u); // entry 1: feature 0
    EXPECT_EQ(byte(*m, N, 2), 0u); // entry 2 repeats its parent's entry
    EXPECT_EQ(byte(*m, N, 3), 1u); // entry 3: feature 1
    EXPECT_EQ(fword(*m, N + 1), 0.0f);
    EXPECT_EQ(fword(*m, N + 2), 0.0f); // replicated position: threshold 0
    EXPECT_EQ(fword(*m, N + 3), 0.5f);
    EXPECT_EQ(fword(*m, N + 4), 1.0f); // leaf slots 4 and 5 share the leaf
    EXPECT_EQ(fword(*m, N + 5), 1.0f);
    EXPECT_EQ(fword(*m, N + 6), 2.0f);
    EXPECT_EQ(fword(*m, N + 7), 3.0f);
    EXPECT_EQ(m->get_num_words(), N + 8);
}

TEST(ComprLayout, ChainNodeWith32BitEntries)
{
    // Root A (f 20000) -> left B (f 20001) -> left C (f 20002) whose children
    // are leaves; A's right is a comb of depth 12, so the tree is 13 deep.
    // With no rows every chain follows the left child: A, B, C.
    std::vector<node_t> nodes = { split_node(20000, 0.5f, 1, 6), split_node(20001, 1.5f, 2, 5),
                                  split_node(20002, 2.5f, 3, 4), leaf_node(6.0f),
                                  leaf_node(7.0f),               leaf_node(4.0f) };
    auto comb = comb_tree(dravik::regression, 2, 12, 20003, 5, 10.0f);
    for (uint32_t i = 0; i < comb->num_nodes; i++) {
        node_t n = comb->nodes[i];
        if (!n.is_leaf) {
            n.left_child += 6;
            n.right_child += 6;
        }
        nodes.push_back(n);
    }
    auto  tr = make_tree(dravik::regression, 2, nodes);
    Table none(0, 20010, {});
    auto  m = compress(ensemble_of({ tr }), none);
    EXPECT_EQ(m->get_layout_code(), 8u); // chain root, 32-bit entries
    const uint32_t N = word(*m, 4);
    EXPECT_EQ(word(*m, N), 16u + 3); // header: type 19, chain
    EXPECT_EQ(word(*m, N + 1), 20000u);                            // exit right, to a node
    EXPECT_EQ(word(*m, N + 2), 20001u | 0x40000000u);              // exit right, to a leaf
    EXPECT_EQ(word(*m, N + 3), 20002u | 0x40000000u | 0x80000000u); // both children leaves
    EXPECT_EQ(fword(*m, N + 4), 0.5f);
    EXPECT_EQ(fword(*m, N + 5), 1.5f);
    EXPECT_EQ(fword(*m, N + 6), 2.5f);
    EXPECT_EQ(word(*m, N + 7), N + 11); // the comb follows the chain node (size 11)
    EXPECT_EQ(fword(*m, N + 8), 4.0f);
    EXPECT_EQ(fword(*m, N + 9), 6.0f);
    EXPECT_EQ(fword(*m, N + 10), 7.0f);

    // And it predicts what the tree predicts.
    Table rows = random_table(50, 20010, 2, true, 3);
    for (uint32_t r = 0; r < rows.num_ex; r++)
        for (uint32_t f = 20000; f < 20010; f++)
            rows.x[uint64_t(r) * rows.num_ft + f] = std::round(float(int(r * 7 + f) % 9 - 4)) * 0.5f;
    const auto ref = reference_sums(*ensemble_of({ tr }), rows, false);
    EXPECT_EQ(predict(*m, rows, rows.num_ex, 1), ref);
}

TEST(ComprLayout, DepthOrderAndRootKinds)
{
    // Depths 3, 5, 5, 1 become 5, 5, 3, 1, the first 5 being the second tree.
    Table t = random_table(30, 6, 2, true, 4);
    auto  e = ensemble_of({ comb_tree(dravik::regression, 2, 3, 0, 6, 100.0f),
                            comb_tree(dravik::regression, 2, 5, 0, 6, 200.0f),
                            comb_tree(dravik::regression, 2, 5, 0, 6, 300.0f),
                            comb_tree(dravik::regression, 2, 1, 0, 6, 400.0f) });
    auto  m = compress(e, t);
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < 4; i++)
        types.push_back(root_type(*m, i));
#ifdef __AVX2__
    // One group of four trees: padded to depth 5.
    EXPECT_EQ(types, std::vector<uint32_t>({ 5, 5, 5, 5 }));
#else
    EXPECT_EQ(types, std::vector<uint32_t>({ 5, 5, 3, 1 }));
#endif
    // The first root is the second tree: its final leaf (199) lies at heap
    // index 53 (right, left, right, left, right).
    const uint32_t R = word(*m, 4);
    EXPECT_EQ(fword(*m, R + ComprTreeEnsembleModel::offsets.thr[0][5] - 1 + 53), 199.0f);

    // Exchange order for many depth lists equals the plain procedure.
    std::mt19937 g(5);
    for (int rep = 0; rep < 200; rep++) {
        std::vector<uint32_t> d(g() % 40);
        for (auto& v : d)
            v = g() % (1 + rep % 9);
        std::vector<uint32_t> order(d.size()), dd(d);
        for (size_t i = 0; i < d.size(); i++)
            order[i] = uint32_t(i);
        for (size_t i = 0; i + 1 < d.size(); i++)
            for (size_t j = i + 1; j < d.size(); j++)
                if (dd[i] < dd[j]) {
                    std::swap(dd[i], dd[j]);
                    std::swap(order[i], order[j]);
                }
        ASSERT_EQ(tree::compr_deepest_first_order(d), order) << rep;
    }

    // Depth 12 is one perfect-binary node; depth 13 starts with a chain.
    auto m12 = compress(ensemble_of({ comb_tree(dravik::regression, 2, 12, 0, 6, 0.0f) }), t);
    EXPECT_EQ(root_type(*m12, 0), 12u);
    EXPECT_EQ(m12->get_layout_code(), 2u);
    auto m13 = compress(ensemble_of({ comb_tree(dravik::regression, 2, 13, 0, 6, 0.0f) }), t);
    EXPECT_GE(root_type(*m13, 0), 17u);
    EXPECT_EQ(m13->get_layout_code(), 0u);
}

TEST(ComprLayout, EntryWidthAndFeatureLimit)
{
    Table t(0, 1, {});
    struct Case {
        uint32_t feature, code;
    };
    for (const Case c : { Case { 63, 2 }, Case { 64, 6 }, Case { 16383, 6 }, Case { 16384, 10 } }) {
        auto tr = make_tree(dravik::regression, 2, { split_node(c.feature, 0.0f, 1, 2), leaf_node(1), leaf_node(2) });
        EXPECT_EQ(compress(ensemble_of({ tr }), t)->get_layout_code(), c.code) << c.feature;
    }
    auto big = make_tree(dravik::regression, 2, { split_node(1u << 30, 0.0f, 1, 2), leaf_node(1), leaf_node(2) });
    EXPECT_EQ(error_of([&] { compress(ensemble_of({ big }), t); }),
              "compression error: a feature index does not fit the compressed format (largest 2^30 - 1)");
    // No trees.
    auto empty = std::make_shared<TreeEnsembleModel>(dravik::regression, 2);
    EXPECT_THROW(compress(empty, t), std::out_of_range);
    // Profiling rows narrower than the trees.
    Table narrow = random_table(5, 3, 2, true, 6);
    auto  wide   = make_tree(dravik::regression, 2, { split_node(5, 0.0f, 1, 2), leaf_node(1), leaf_node(2) });
    EXPECT_EQ(error_of([&] { compress(ensemble_of({ wide }), narrow); }),
              "The data has fewer features than the model uses.");
}

TEST(ComprLayout, ClassBlocksAndVisitCounts)
{
    // Three classes: each leaf's block of two values comes before the root;
    // the replicated leaf of a perfect root shares its block.
    auto tr = make_tree(dravik::classification, 3,
                        { split_node(0, 0.0f, 1, 2), leaf_node(0.5f), split_node(1, 0.5f, 3, 4), leaf_node(0.25f),
                          leaf_node(0.125f) });
    Table t = random_table(40, 2, 3, false, 7);
    auto  m = compress(ensemble_of({ tr }), t);
    EXPECT_EQ(m->num_classes, 3u);
    EXPECT_EQ(word(*m, 3), 3u);
    const uint32_t N = word(*m, 4);
    EXPECT_EQ(N, 5u + 3 * 2); // blocks of leaves 1, 3, 4 at 5, 7, 9
    EXPECT_EQ(fword(*m, 5), 0.5f);
    EXPECT_EQ(fword(*m, 6), 0.25f);
    EXPECT_EQ(fword(*m, 9), 0.125f);
    const uint32_t slots = N + ComprTreeEnsembleModel::offsets.thr[0][2] - 1 + 4;
    EXPECT_EQ(word(*m, slots), 5u);
    EXPECT_EQ(word(*m, slots + 1), 5u);
    EXPECT_EQ(word(*m, slots + 2), 7u);
    EXPECT_EQ(word(*m, slots + 3), 9u);
    // A leaf adding 0.5 and 0.25; two trees ending there add 1.0 and 0.5.
    Table row(1, 2, { -1.0f, 0.0f });
    EXPECT_EQ(predict(*m, row, 1, 1), std::vector<double>({ 0.5, 0.25 }));
    auto m2 = compress(ensemble_of({ tr, tr }), t);
    EXPECT_EQ(predict(*m2, row, 1, 1), std::vector<double>({ 1.0, 0.5 }));

    // Chains follow the branch most rows take: a deep comb whose rows all
    // go right at the root exits left first.
    auto  comb = comb_tree(dravik::regression, 2, 14, 0, 1, 0.0f);
    Table right(10, 1, std::vector<float>(10, 5.0f));
    auto  mc   = compress(ensemble_of({ comb }), right);
    const uint32_t R = word(*mc, 4);
    // Test 0 goes left to a leaf (even comb level), right to the rest: the
    // rows go right, so the chain goes on right and exits left (top bit).
    EXPECT_EQ(byte(*mc, R, 1) & 0x80, 0x80);
    Table none(0, 1, {});
    auto  m0 = compress(ensemble_of({ comb }), none);
    // Without rows, equal counts: the chain goes on left, to the leaf, so it stops after one test.
    EXPECT_EQ(root_type(*m0, 0), 17u);
}

// ---------------------------------------------------------------------------
// Validation of loaded words

TEST(ComprValidation, DamagedWordsAreRefused)
{
    Table t = random_table(300, 6, 3, false, 8);
    // A chained model (depth 14 comb) and a perfect one, three classes.
    auto e  = train_ensemble(t, false, 3, 9, 5, 8);
    e->insert_tree(comb_tree(dravik::classification, 3, 14, 0, 6, 0.5f));
    auto       m    = compress(e, t);
    const auto good = bytes_of(*m);
    const uint32_t nw = m->get_num_words();
    ASSERT_NO_THROW(from_bytes(good));

    auto set = [](std::vector<uint8_t>& b, uint64_t w, uint32_t v) { std::memcpy(b.data() + 4 * w, &v, 4); };
    auto get = [](const std::vector<uint8_t>& b, uint64_t w) {
        uint32_t v;
        std::memcpy(&v, b.data() + 4 * w, 4);
        return v;
    };
    const uint32_t nt = get(good, 1);
    // Find a chain root (the comb, deepest, is tree 0) and its first child word.
    const uint32_t R0 = get(good, 4);
    ASSERT_GE(get(good, R0) & 0x1f, 17u);
    const uint32_t type0 = get(good, R0) & 0x1f;
    const uint32_t C0    = R0 + ComprTreeEnsembleModel::offsets.child[0][type0];
    const uint32_t Rp    = get(good, 4 + nt - 1); // a perfect root (shallow tree, last)
    ASSERT_LE(get(good, Rp) & 0x1f, 16u);

    struct Case {
        const char*                                what;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const std::vector<Case> cases = {
        { "layout code 12", [&](auto& b) { set(b, 0, 12); } },
        { "tree count beyond the words", [&](auto& b) { set(b, 1, nw); } },
        { "one class", [&](auto& b) { set(b, 3, 1); } },
        { "root offset outside", [&](auto& b) { set(b, 4, nw); } },
        { "root offset into the header", [&](auto& b) { set(b, 4, 2); } },
        { "node type 24", [&](auto& b) { set(b, R0, (get(b, R0) & ~0x1fu) | 24u); } },
        { "perfect node running past the end", [&](auto& b) { set(b, Rp, (get(b, Rp) & ~0x1fu) | 16u); } },
        { "chain child pointing back", [&](auto& b) {
              // the first child of the root chain becomes a node index before it
              const uint32_t e1 = uint32_t(b[4 * R0 + 1]);
              b[4 * R0 + 1]     = uint8_t(e1 & 0x3f); // not a leaf, not exiting left
              set(b, C0, R0);
          } },
        { "chain child outside", [&](auto& b) {
              b[4 * R0 + 1] = uint8_t(b[4 * R0 + 1] & 0x3f);
              set(b, C0, nw + 5);
          } },
        { "class block outside", [&](auto& b) {
              const uint32_t slot = Rp + ComprTreeEnsembleModel::offsets.thr[0][get(b, Rp) & 0x1f];
              set(b, slot - 1 + (1u << (get(b, Rp) & 0x1f)), nw - 1);
          } },
        { "chain child onto a perfect root", [&](auto& b) {
              b[4 * R0 + 1] = uint8_t(b[4 * R0 + 1] & 0x3f);
              set(b, C0, Rp);
          } },
        { "unknown task", [&](auto& b) { b[b.size() - 8] = 5; } },
    };
    for (const auto& c : cases) {
        auto b = good;
        c.edit(b);
        EXPECT_EQ(put_error(b, b.size()), "Inconsistent model data.") << c.what;
    }
    // Two trees sharing a perfect root are fine; overlapping ones are not.
    {
        auto b = good;
        set(b, 4 + nt - 2, Rp);
        EXPECT_EQ(put_error(b, b.size()), "");
        set(b, 4 + nt - 2, Rp + 1);
        set(b, Rp + 1, 2); // a perfect node inside another
        EXPECT_EQ(put_error(b, b.size()), "Inconsistent model data.");
    }
}

TEST(ComprValidation, LeafValuesOfOneOutput)
{
    // A perfect root's leaf values of a two-class model: non-finite ones are
    // refused; whether all lie in [0, 1] compares as the float tests do (-0
    // in, a negative denormal in only where denormals count as zero).
    Table t = random_table(300, 6, 2, false, 9);
    auto  m = compress(train_ensemble(t, false, 2, 9, 4, 9), t);
    ASSERT_TRUE(m->leaves_in_unit_interval());
    const auto good = bytes_of(*m);
    auto get = [](const std::vector<uint8_t>& b, uint64_t w) {
        uint32_t v;
        std::memcpy(&v, b.data() + 4 * w, 4);
        return v;
    };
    const uint32_t nt = get(good, 1), R = get(good, 4 + nt - 1), type = get(good, R) & 0x1f;
    ASSERT_LE(type, 16u);
    const uint64_t leaf = R + ComprTreeEnsembleModel::offsets.thr[0][type] - 1 + (uint64_t(1) << type);
    struct Case {
        uint32_t bits;
        int      unit; // -1: refused
    };
    const unsigned daz = _mm_getcsr() | 0x8040u, plain = _mm_getcsr() & ~0x8040u;
    for (const unsigned mode : { plain, daz }) {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(mode);
        const bool zeroes = (mode & 0x40) != 0;
        for (const Case c : { Case { 0x7f800000u, -1 }, Case { 0xff800000u, -1 }, Case { 0x7fc00000u, -1 },
                              Case { 0x3f800000u, 1 }, Case { 0x3f800001u, 0 }, Case { 0x80000000u, 1 },
                              Case { 0x80000001u, zeroes }, Case { 0x807fffffu, zeroes }, Case { 0x80800000u, 0 },
                              Case { 0x00000001u, 1 } }) {
            auto b = good;
            std::memcpy(b.data() + 4 * leaf, &c.bits, 4);
            if (c.unit < 0) {
                EXPECT_EQ(put_error(b, b.size()), "Inconsistent model data.") << std::hex << c.bits;
                continue;
            }
            auto back = from_bytes(b);
            EXPECT_EQ(back->leaves_in_unit_interval(), c.unit == 1) << std::hex << c.bits << " mode " << mode;
        }
        _mm_setcsr(saved);
    }
}

TEST(ComprValidation, MixedGroupsFallBackToTreeWalks)
{
    REQUIRE_CPU();
    // A model with perfect roots whose first group mixes depths (as the
    // unpadded compression writes it): every path gives each tree its own depth.
    Table t = random_table(400, 6, 2, true, 9);
    std::vector<std::shared_ptr<tree::TreeModel>> trees;
    for (uint32_t i = 0; i < 9; i++)
        trees.push_back(train_tree(t, true, 2, 1 + i % 6, 90 + i));
    auto e = ensemble_of(trees);
    auto m = compress(e, t);
    ASSERT_EQ(m->get_layout_code() & 2, 2u);
    auto b = bytes_of(*m);
    // Swap the roots of tree 0 and tree 8 (the tail tree).
    uint32_t r0, r8;
    std::memcpy(&r0, b.data() + 16, 4);
    std::memcpy(&r8, b.data() + 16 + 32, 4);
    std::memcpy(b.data() + 16, &r8, 4);
    std::memcpy(b.data() + 16 + 32, &r0, 4);
    auto mixed = from_bytes(b);
    if (root_type(*mixed, 0) != root_type(*mixed, 1)) {
        EXPECT_FALSE(mixed->group_is_uniform(0));
    }
    const auto ref = reference_sums(*e, t, false);
    const auto mag = magnitudes(*e, t, false);
    // The trees come reordered, so the sums agree with the reference up to
    // rounding, and bit for bit with one another.
    const auto one = predict(*mixed, t, 400, 1);
    for (uint32_t rows : { 1u, 7u, 13u, 31u, 35u, 400u })
        for (uint32_t threads : { 1u, 2u, 4u }) {
            const auto out = predict(*mixed, t, rows, threads);
            for (uint32_t r = 0; r < rows; r++) {
                ASSERT_NEAR(out[r], ref[r], 1e-6 * mag[r] + 1e-12) << rows << " rows, " << threads << " threads";
                ASSERT_EQ(out[r], one[r]) << rows << " rows, " << threads << " threads, row " << r;
            }
        }
}

// ---------------------------------------------------------------------------
// Predictions

namespace {

struct Shape {
    const char* name;
    bool        regression;
    uint32_t    classes;
    uint32_t    stride, offset; // feature f becomes f * stride + offset: 8-, 16- or 32-bit entries
    uint32_t    depth;          // max depth of the trained trees (0: unlimited, chained roots)
};

// Rows with a NaN in every fifth row, so that NaN takes every path too.
Table shape_rows(const Shape& s, uint32_t seed)
{
    Table base = random_table(1000, 6, s.classes, s.regression, seed);
    for (uint32_t r = 0; r < base.num_ex; r += 5)
        base.x[uint64_t(r) * base.num_ft + (r / 5) % base.num_ft] = std::numeric_limits<float>::quiet_NaN();
    return base;
}

} // namespace

TEST(ComprPredict, EqualsThePlainEnsembleOverShapes)
{
    REQUIRE_CPU();
    const Shape shapes[] = {
        { "regression", true, 2, 1, 0, 6 },
        { "binary", false, 2, 1, 0, 7 },
        { "3 classes", false, 3, 1, 0, 5 },
        { "5 classes", false, 5, 1, 0, 6 },
        { "regression 16-bit", true, 2, 20, 1, 6 },
        { "3 classes 32-bit", false, 3, 1, 16380, 4 },
        { "binary chained", false, 2, 1, 0, 0 },
        { "regression chained 16-bit", true, 2, 20, 1, 0 },
        { "5 classes chained 32-bit", false, 5, 1, 16380, 0 },
    };
    const uint32_t row_counts[] = { 0, 1, 7, 8, 13, 31, 32, 35, 50, 1000 };
    const uint32_t threads[]    = { 1, 2, 4, 0 };
    for (const Shape& s : shapes) {
        Table      t     = shape_rows(s, 11);
        const bool multi = !s.regression && s.classes > 2;
        // 37 trees: four groups of eight (walked together for few rows) and five tail trees.
        auto e = presorted(*train_ensemble(t, s.regression, s.classes, 37, s.depth, 12));
        Table rows = t;
        if (s.stride > 1 || s.offset > 0) {
            spread_features(*e, s.stride, s.offset);
            rows = spread_table(t, s.stride, s.offset, (t.num_ft - 1) * s.stride + s.offset + 2);
        }
        auto m = compress(e, rows);
        // From 0.25 the model's leaves add up alike in any order; from 0.1
        // (a finer grid) a row's order matters.
        const uint32_t k = multi ? s.classes - 1 : 1;
        const uint32_t width = s.offset >= 16380 ? 2 : (s.stride > 1 ? 1 : 0);
        EXPECT_EQ(m->get_layout_code() >> 2, width) << s.name;
        if (s.depth == 0) {
            EXPECT_EQ(m->get_layout_code() & 2, 0u) << s.name << ": expected chained roots";
        } else if (kAvx2) {
            for (uint32_t g = 0; g < 4; g++)
                EXPECT_TRUE(m->group_is_uniform(g)) << s.name << ": padded groups walk in lockstep";
        }
        for (const double preset : { 0.25, 0.1 }) {
            const auto ref = reference_sums(*e, rows, multi, preset);
            for (uint32_t n : row_counts) {
                for (uint32_t th : threads) {
                    const uint32_t T   = th ? th : uint32_t(omp_get_num_procs());
                    const auto     out = predict(*m, rows, n, th, preset);
                    EXPECT_EQ(omp_get_max_threads(), int(T));
                    // Every row, in every way of working, adds the leaves to
                    // its preset value tree by tree, as the reference does.
                    for (uint64_t i = 0; i < uint64_t(n) * k; i++)
                        ASSERT_EQ(out[i], ref[i]) << s.name << " rows " << n << " threads " << th << " preset "
                                                  << preset << " output " << i;
                }
            }
        }
    }
}

TEST(ComprPredict, NaNGoesRightAndTheGoLeftTest)
{
    REQUIRE_CPU();
    // Sixteen perfect stumps x_f < 0.5 ? -1 : +1 (two full groups) and a
    // chained comb: NaN must give +1 from every stump.
    std::vector<std::shared_ptr<tree::TreeModel>> trees;
    for (uint32_t i = 0; i < 16; i++)
        trees.push_back(make_tree(dravik::regression, 2,
                                  { split_node(i % 4, 0.5f, 1, 2), leaf_node(-1.0f), leaf_node(1.0f) }));
    auto  e = ensemble_of(trees);
    std::vector<float> x;
    for (uint32_t r = 0; r < 40; r++)
        for (uint32_t f = 0; f < 4; f++)
            x.push_back(r % 3 == 0 ? std::nanf("") : (r % 3 == 1 ? 0.5f : 0.25f));
    Table rows(40, 4, x);
    auto  m = compress(e, rows);
    ASSERT_EQ(m->get_layout_code(), 2u);
    for (uint32_t n : { 1u, 7u, 8u, 13u, 31u, 40u })
        for (uint32_t th : { 1u, 2u, 4u }) {
            const auto out = predict(*m, rows, n, th);
            for (uint32_t r = 0; r < n; r++)
                // NaN and a value equal to the threshold go right: +16; 0.25 goes left: -16.
                ASSERT_EQ(out[r], r % 3 == 2 ? -16.0 : 16.0) << n << " rows, " << th << " threads, row " << r;
        }
    // Layout code bit 0: a value equal to the threshold goes left; NaN still right.
    auto b = bytes_of(*m);
    b[0] |= 1;
    auto le = from_bytes(b);
    for (uint32_t n : { 1u, 7u, 8u, 40u })
        for (uint32_t th : { 1u, 3u }) {
            const auto out = predict(*le, rows, n, th);
            for (uint32_t r = 0; r < n; r++)
                ASSERT_EQ(out[r], r % 3 == 0 ? 16.0 : -16.0) << n << " rows, " << th << " threads, row " << r;
        }
    // A chained root: NaN right in chains too.
    auto comb = comb_tree(dravik::regression, 2, 15, 0, 4, 1.0f);
    auto mc   = compress(ensemble_of({ comb }), rows);
    ASSERT_EQ(mc->get_layout_code(), 0u);
    const auto ref = reference_sums(*ensemble_of({ comb }), rows, false);
    EXPECT_EQ(predict(*mc, rows, 40, 1), ref);
    EXPECT_EQ(predict(*mc, rows, 40, 3), ref);
}

TEST(ComprPredict, LockstepAddsTheLeavesOneByOneInDouble)
{
    REQUIRE_CPU();
    // A group of eight stumps whose left leaves are 1e8, 1, -1e8, 1, 0, 0,
    // 0, 0 (in float (1e8 + 1) + (-1e8 + 1) would be 0, and a sum in
    // another order 0 or 1), then three tail stumps of 0.5; the right leaves
    // are 1.5 (the model's leaves add up alike in any order only for rows
    // that go right); with three classes the second class gets half of each.
    const float vals[11] = { 1e8f, 1.0f, -1e8f, 1.0f, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f };
    std::vector<float> x(40);
    for (uint32_t r = 0; r < 40; r++)
        x[r] = float(r % 3 == 1);
    for (const uint32_t k : { 2u, 3u }) {
        const auto task = k == 2 ? dravik::regression : dravik::classification;
        std::vector<std::shared_ptr<tree::TreeModel>> trees;
        for (float v : vals)
            trees.push_back(make_tree(task, k, { split_node(0, 0.5f, 1, 2), leaf_node(v), leaf_node(1.5f) }));
        Table rows(40, 1, x);
        auto  m = compress(ensemble_of(trees), rows);
        ASSERT_EQ(m->get_layout_code(), 2u);
        // Sums from 0.25 are exact one by one too.
        for (const double preset : { 0.0, 0.25 })
            for (uint32_t n : { 1u, 7u, 8u, 13u, 31u, 40u })
                for (uint32_t th : { 1u, 2u, 4u }) {
                    const auto out = predict(*m, rows, n, th, preset);
                    for (uint64_t i = 0; i < out.size(); i++) {
                        const uint64_t r = i / (k - 1), c = i % (k - 1);
                        const double   want = preset + (x[r] != 0 ? 16.5 : 3.5) / double(c + 1);
                        ASSERT_EQ(out[i], want) << k << " classes, " << n << " rows, " << th << " threads, preset "
                                                << preset << ", output " << i;
                    }
                }
    }
}

TEST(ComprPredict, ErrorsAndEmptyCalls)
{
    Table t = random_table(50, 5, 2, true, 13);
    auto  e = train_ensemble(t, true, 2, 3, 4, 13);
    auto  m = compress(e, t);
    std::vector<double> out(50, 0.0);
    EXPECT_EQ(error_of([&] { m->predict_impl<false>(t.x.data(), 50, uint32_t(m->get_max_feature()), out.data(), 1); }),
              "The data has fewer features than the compressed model uses.");
    EXPECT_EQ(error_of([&] { m->predict_impl<true>(t.x.data(), 50, 5, out.data(), 1); }),
              "Multi-class prediction needs a compressed model of more than two classes.");
    // Zero rows: nothing happens, but the thread count is set.
    m->predict_impl<false>(nullptr, 0, 5, nullptr, 3);
    EXPECT_EQ(omp_get_max_threads(), 3);
    // aggregate_impl picks the variant.
    std::vector<double> a(50, 0.0);
    m->aggregate_impl(t.d.get(), a.data(), 2);
    const auto ref = reference_sums(*e, t, false);
    for (uint32_t r = 0; r < 50; r++)
        EXPECT_NEAR(a[r], ref[r], 1e-9);
}

TEST(ComprCompress, DeepTreesAndPaddingLimits)
{
    REQUIRE_CPU();
    // A comb of depth 100000: no recursion in compression, validation or prediction.
    auto  deep = comb_tree(dravik::regression, 2, 100000, 0, 3, 1.0f);
    Table rows = random_table(20, 3, 2, true, 14);
    auto  e    = ensemble_of({ deep });
    auto  m    = compress(e, rows);
    EXPECT_EQ(predict(*m, rows, 20, 1), reference_sums(*e, rows, false));
    auto back = from_bytes(bytes_of(*m));
    EXPECT_EQ(predict(*back, rows, 20, 2), reference_sums(*e, rows, false));

    // A group whose deepest tree is 40 deep and shallowest 2: no padding (a
    // padded tree of depth 40 would need 2^41 nodes); walked tree by tree.
    std::vector<std::shared_ptr<tree::TreeModel>> trees;
    trees.push_back(comb_tree(dravik::regression, 2, 40, 0, 3, 0.5f));
    for (uint32_t i = 0; i < 7; i++)
        trees.push_back(comb_tree(dravik::regression, 2, 2, i % 3, 1, float(i)));
    auto e2 = ensemble_of(trees);
    auto m2 = compress(e2, rows);
    EXPECT_LT(m2->get_num_words(), 2000u);
    EXPECT_EQ(root_type(*m2, 1), 2u);
    const auto ref = reference_sums(*e2, rows, false);
    for (uint32_t th : { 1u, 4u }) {
        const auto out = predict(*m2, rows, 20, th);
        for (uint32_t r = 0; r < 20; r++)
            EXPECT_NEAR(out[r], ref[r], 1e-9);
    }
#ifdef __AVX2__
    // Depths 6, 4, 4, 2 in one group: all four become perfect roots of depth 6.
    std::vector<std::shared_ptr<tree::TreeModel>> g;
    for (uint32_t d : { 6u, 4u, 4u, 2u })
        g.push_back(comb_tree(dravik::regression, 2, d, 0, 3, float(d)));
    auto mg = compress(ensemble_of(g), rows);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(root_type(*mg, i), 6u);
    // A last group of one tree is left alone.
    g.clear();
    for (uint32_t i = 0; i < 9; i++)
        g.push_back(comb_tree(dravik::regression, 2, i == 8 ? 1 : 5, 0, 3, 1.0f));
    auto m9 = compress(ensemble_of(g), rows);
    EXPECT_EQ(root_type(*m9, 8), 1u);
    EXPECT_TRUE(m9->group_is_uniform(0));
#endif
}

TEST(ComprPredict, RowOffsetsBeyond32Bits)
{
    REQUIRE_CPU();
    // 4100 rows of 2^20 + 3 features: row offsets pass 2^32. The rows live
    // in a sparse mapping; only the pages the walks read are touched.
    const uint64_t nf = (1u << 20) + 3, ne = 4100;
    const uint64_t bytes = nf * ne * 4;
    void*          p     = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        GTEST_SKIP() << "no sparse mapping of " << bytes << " bytes";
    float* x = static_cast<float*>(p);
    // Feature 2 of the last rows is 1: those rows go right.
    for (uint64_t r = ne - 20; r < ne; r++)
        x[r * nf + 2] = 1.0f;
    std::vector<std::shared_ptr<tree::TreeModel>> trees;
    for (uint32_t i = 0; i < 8; i++)
        trees.push_back(make_tree(dravik::regression, 2, { split_node(2, 0.5f, 1, 2), leaf_node(0.0f), leaf_node(1.0f) }));
    Table none(0, uint32_t(nf), {});
    auto  m = compress(ensemble_of(trees), none);
    for (uint32_t th : { 1u, 4u }) {
        std::vector<double> out(ne, 0.0);
        m->predict_impl<false>(x, uint32_t(ne), uint32_t(nf), out.data(), th);
        for (uint64_t r = 0; r < ne; r++)
            ASSERT_EQ(out[r], r >= ne - 20 ? 8.0 : 0.0) << r << " " << th;
    }
    munmap(p, bytes);

    // Rows so wide that the lane offsets of a row block pass 2^31: the
    // eight-lane walks give way to the per-tree walks.
    const uint64_t wf = 40000000, we = 80;
    void* q = mmap(nullptr, wf * we * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (q == MAP_FAILED)
        GTEST_SKIP() << "no sparse mapping of " << wf * we * 4 << " bytes";
    float* xw = static_cast<float*>(q);
    for (uint64_t r = 0; r < we; r += 3)
        xw[r * wf + wf - 1] = 1.0f;
    trees.clear();
    for (uint32_t i = 0; i < 8; i++)
        trees.push_back(make_tree(dravik::regression, 2,
                                  { split_node(uint32_t(wf - 1), 0.5f, 1, 2), leaf_node(0.0f), leaf_node(1.0f) }));
    Table nonew(0, uint32_t(wf), {});
    auto  mw = compress(ensemble_of(trees), nonew);
    EXPECT_EQ(mw->get_layout_code(), 10u);
    for (uint32_t th : { 1u, 3u }) {
        std::vector<double> out(we, 0.0);
        mw->predict_impl<false>(xw, uint32_t(we), uint32_t(wf), out.data(), th);
        for (uint64_t r = 0; r < we; r++)
            ASSERT_EQ(out[r], r % 3 == 0 ? 8.0 : 0.0) << r << " " << th;
    }
    munmap(q, wf * we * 4);
}

// ---------------------------------------------------------------------------
// Leaf sums: totals taken in any order only where they equal the one-by-one sum

namespace {

double one_by_one(double start, const std::vector<uint32_t>& bits)
{
    for (uint32_t b : bits)
        start += static_cast<double>(tree::f32_from_bits(b));
    return start;
}

uint64_t bits_of(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// Leaves of one kind: near one binade, across many, cancelling pairs that
// float sums would lose, or with zeros of both signs, subnormals and an
// infinity among them.
std::vector<uint32_t> random_leaves(std::mt19937& g, uint32_t kind, uint32_t n)
{
    std::uniform_int_distribution<int> narrow(-3, 3), wide(-60, 60), coin(0, 1), pick(0, 9);
    std::uniform_real_distribution<float> m(1.0f, 2.0f);
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) {
        const int   e = kind == 0 ? narrow(g) : wide(g);
        const float f = std::ldexp(m(g), kind == 2 && i % 2 == 1 ? 0 : e) * (coin(g) ? -1.0f : 1.0f);
        v[i]          = tree::f32_bits(f);
        if (kind == 2 && i % 4 == 2 && i > 1)
            v[i] = v[i - 2] ^ 0x80000000u; // cancels leaf i - 2
        if (kind == 3) {
            const int p = pick(g);
            v[i] = p == 0 ? 0u : p == 1 ? 0x80000000u : p == 2 ? 0x00000003u + (uint32_t(coin(g)) << 31) : v[i];
            if (p == 3 && n > 200)
                v[i] = 0x7f800000u; // infinity
        }
    }
    return v;
}

} // namespace

TEST(LeafSums, ExactTotalsAreTheOneByOneSums)
{
    // In the module's floating-point mode (flush to zero, denormals are
    // zero) and in the default one.
    const unsigned modes[] = { _mm_getcsr(), _mm_getcsr() | 0x8040u };
    std::mt19937   g(51);
    std::uniform_int_distribution<uint32_t> count(0, 300), kind(0, 3), parts(1, 5);
    const double starts[] = { 0.0, -0.0, 2.9999999999999996, 0.1, 1e-300, 1e300, -7.5 };
    for (const unsigned mode : modes) {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(mode);
        uint64_t claims[4] = {}, trials[4] = {};
        for (int trial = 0; trial < 20000; trial++) {
            const uint32_t k    = kind(g);
            const auto     v    = random_leaves(g, k, count(g));
            const double   s0   = starts[trial % 7];
            const double   want = one_by_one(s0, v);
            // The whole range, and the same leaves gathered in parts and merged.
            tree::LeafRange whole = tree::leaf_range(v.data(), v.size()), merged;
            for (uint64_t a = 0, np = parts(g); a < v.size(); a += (v.size() + np - 1) / np)
                merged.merge(tree::leaf_range(v.data() + a, std::min<uint64_t>((v.size() + np - 1) / np, v.size() - a)));
            for (const tree::LeafRange& r : { whole, merged }) {
                double got = 0.0;
                if (r.exact_total(s0, &got)) {
                    ASSERT_EQ(bits_of(got), bits_of(want)) << "kind " << k << " trial " << trial;
                    claims[k]++;
                }
                trials[k]++;
            }
            double out = s0;
            tree::add_leaves(v.data(), v.size(), &out);
            ASSERT_EQ(bits_of(out), bits_of(want)) << "kind " << k << " trial " << trial;
        }
        _mm_setcsr(saved);
        // Leaves near one binade from a start of zero take the quick total.
        EXPECT_GT(claims[0], trials[0] / 4) << mode;
        EXPECT_LT(claims[1], trials[1]) << mode;
    }
}

TEST(LeafSums, TreesOverThreadsGiveEveryRowItsOneByOneSum)
{
    // Leaves of rows x trees from the generator, as the ensembles lay them
    // out: one output (a word is the leaf), three outputs by block (a word
    // indexes three leaves) or three outputs in place (three words a tree).
    std::mt19937 g(52);
    struct Layout {
        uint32_t k1, W;
        bool     blocks;
    };
    for (const uint32_t nt : { 5u, 300u, 5000u }) {
        for (const Layout L : { Layout { 1, 1, false }, Layout { 3, 1, true }, Layout { 3, 3, false } }) {
            const uint32_t        rows = nt == 5000 ? 70 : 100;
            std::vector<uint32_t> words(uint64_t(rows) * nt * L.W), blocks;
            for (uint32_t r = 0; r < rows; r++) {
                const auto v = random_leaves(g, r % 4, nt * L.k1);
                for (uint32_t t = 0; t < nt; t++)
                    for (uint32_t c = 0; c < L.W; c++)
                        words[(uint64_t(r) * nt + t) * L.W + c] = L.blocks ? uint32_t(blocks.size()) : v[t * L.k1 + c];
                if (L.blocks)
                    blocks.insert(blocks.end(), v.begin(), v.end());
            }
            auto value = [&](uint64_t t, const uint32_t* w, uint64_t c) {
                return L.blocks ? blocks[w[0] + t * L.k1 + c] : w[c];
            };
            std::vector<double>   want(uint64_t(rows) * L.k1);
            for (uint32_t r = 0; r < rows; r++)
                for (uint32_t c = 0; c < L.k1; c++) {
                    double s = 0.25 * r;
                    for (uint32_t t = 0; t < nt; t++)
                        s += double(tree::f32_from_bits(value(t, words.data() + (uint64_t(r) * nt + t) * L.W, c)));
                    want[uint64_t(r) * L.k1 + c] = s;
                }
            for (const uint32_t threads : { 1u, 2u, 3u, 8u }) {
                omp_set_num_threads(int(threads));
                for (const uint32_t n : { 1u, 7u, 64u, rows }) {
                    std::vector<double> out(uint64_t(n) * L.k1);
                    for (uint32_t r = 0; r < n; r++)
                        for (uint32_t c = 0; c < L.k1; c++)
                            out[uint64_t(r) * L.k1 + c] = 0.25 * r;
                    // Items of three trees, the last one shorter.
                    const uint32_t items = (nt + 2) / 3;
                    tree::spread_trees(
                        0, n, items, [&](uint32_t i) { return std::min<uint64_t>(3 * uint64_t(i), nt); }, nt, L.W,
                        L.k1, out.data(),
                        [&](uint32_t i, uint64_t r, uint32_t* base) {
                            for (uint64_t t = 3 * i; t < std::min(3 * i + 3, nt); t++)
                                for (uint32_t c = 0; c < L.W; c++)
                                    base[t * L.W + c] = words[(r * nt + t) * L.W + c];
                        },
                        value);
                    for (uint64_t i = 0; i < out.size(); i++)
                        ASSERT_EQ(bits_of(out[i]), bits_of(want[i]))
                            << nt << " trees, " << L.k1 << " outputs, " << L.W << " words a tree, " << threads
                            << " threads, " << n << " rows, " << i;
                }
            }
        }
    }
}
