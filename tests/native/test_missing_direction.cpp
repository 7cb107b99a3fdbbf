// The missing-value direction that imported trees carry: its place in the
// tree byte form and in the compressed word array.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ComprTreeEnsembleModel.h"
#include "TreeEnsembleModel.h"
#include "TreeModel.h"
#include "TreePredictor.h"

namespace {

using node_t = tree::TreeModel::node_t;

// x0 < 0.5 ? (x1 < 0.25 ? 1 : 2) : 3, the root sending NaN left when asked.
std::shared_ptr<tree::TreeModel> small_tree(bool root_nan_left)
{
    auto t = std::make_shared<tree::TreeModel>(dravik::regression, 2, 5);
    auto inner = [&](uint32_t i, uint32_t f, float thr, uint32_t l, uint32_t r) {
        t->nodes[i].feature     = f;
        t->nodes[i].threshold   = thr;
        t->nodes[i].left_child  = l;
        t->nodes[i].right_child = r;
    };
    auto leaf = [&](uint32_t i, float v) {
        t->nodes[i].is_leaf    = 1;
        t->nodes[i].leaf_label = v;
        t->num_leaves++;
    };
    inner(0, 0, 0.5f, 1, 4);
    inner(1, 1, 0.25f, 2, 3);
    leaf(2, 1.0f);
    leaf(3, 2.0f);
    leaf(4, 3.0f);
    if (root_nan_left)
        t->nodes[0].split_flags = tree::TreeModel::kMissingLeft;
    t->validate();
    return t;
}

std::vector<uint8_t> bytes_of(tree::Model& m)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    m.get(g);
    return b;
}

TEST(MissingDirection, TreeByteFormCarriesTheFlagInTheInnerNodesSpareWord)
{
    auto plain = small_tree(false);
    auto left  = small_tree(true);
    EXPECT_FALSE(plain->missing_left);
    EXPECT_TRUE(left->missing_left);
    const std::vector<uint8_t> bp = bytes_of(*plain), bl = bytes_of(*left);
    ASSERT_EQ(bp.size(), bl.size());
    // Trees without the flag write zero there, as every writer before.
    for (size_t i = 16 + 16; i < 16 + 24; i++)
        EXPECT_EQ(bp[i], 0u);
    EXPECT_EQ(bl[16 + 16], 1u);

    // Read back: the flag survives, other bits of the word and a leaf's word are ignored.
    std::vector<uint8_t> odd = bl;
    odd[16 + 17]             = 0x40;          // a stray bit of the root's word
    odd[16 + 2 * 24 + 16]    = 0xff;          // the word of leaf 2
    tree::TreeModel      back;
    tree::Model::Setter  s(odd);
    back.put(s, odd.size());
    EXPECT_TRUE(back.missing_left);
    EXPECT_EQ(bytes_of(back), bl);

    const float nan_row[2] = { NAN, 0.0f }, low[2] = { 0.0f, 0.0f }, high[2] = { 1.0f, 0.0f };
    EXPECT_EQ(tree::TreePredictor::walk(*left, nan_row)->leaf_label, 1.0f);
    EXPECT_EQ(tree::TreePredictor::walk(*plain, nan_row)->leaf_label, 3.0f);
    for (const float* x : { low, high })
        EXPECT_EQ(tree::TreePredictor::walk(*left, x)->leaf_label, tree::TreePredictor::walk(*plain, x)->leaf_label);
}

TEST(MissingDirection, CompressedEnsembleClosesItsWordsWithTheBitmap)
{
    for (bool flagged : { false, true }) {
        auto e = std::make_shared<tree::TreeEnsembleModel>(dravik::regression, 2);
        for (int k = 0; k < 9; k++)
            e->insert_tree(small_tree(flagged && k % 2 == 0));
        tree::ComprTreeEnsembleModel c;
        c.compress(e, nullptr);
        EXPECT_EQ(c.has_missing_left(), flagged);
        const uint32_t* w = c.get_words();
        if (!flagged) {
            EXPECT_EQ(w[2], 0u);
        } else {
            EXPECT_EQ(uint64_t(c.get_num_words()) - w[2], (uint64_t(w[2]) + 31) / 32);
        }
        const std::vector<float> rows = { NAN, 0.0f, 0.0f, NAN, 1.0f, 0.0f, NAN, NAN, 0.2f, 0.9f };
        std::vector<double>      got(5, 0.0), want(5, 0.0);
        c.predict_impl<false>(rows.data(), 5, 2, got.data(), 1);
        for (int r = 0; r < 5; r++)
            for (const auto& t : e->trees)
                want[r] += tree::TreePredictor::walk(*t, rows.data() + 2 * r)->leaf_label;
        EXPECT_EQ(got, want) << flagged;

        // The bytes read back; a bitmap that does not close the array is refused.
        std::vector<uint8_t> b = bytes_of(c);
        tree::ComprTreeEnsembleModel back;
        tree::Model::Setter          s(b);
        back.put(s, b.size());
        EXPECT_EQ(back.has_missing_left(), flagged);
        uint32_t start = 0;
        std::memcpy(&start, b.data() + 8, 4);
        const uint32_t bad = flagged ? start - 1 : 4 + 9;
        std::memcpy(b.data() + 8, &bad, 4);
        tree::ComprTreeEnsembleModel refused;
        tree::Model::Setter          s2(b);
        EXPECT_THROW(refused.put(s2, b.size()), std::runtime_error);
    }
}

} // namespace
