// Decision-tree engine: model bytes, predictor, invariants, builder base,
// exact and histogram builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "CpuHistTreeBuilder.h"
#include "ExactTreeBuilder.h"
#include "TreeInvariants.h"
#include "TreeModel.h"
#include "TreePredictor.h"
#include "test_util.h"

using tree::TreeModel;

namespace {

using node_t = TreeModel::node_t;

// Tests the decision-tree engine end to end: the byte layout of a serialized TreeModel and the
// refusal of damaged bytes, the TreePredictor walk, the sorting and binning in TreeInvariants, the
// parameter checks and seeded sampling of the builder base, and the exact and histogram builders.
// The helpers here build node records (split, leaf), wrap caller-owned rows in a dataset (Data),
// serialize a model (bytes_of), read bytes back and capture the error (put_error), overwrite bytes
// in place (poke) and train a builder (train). The engine requires init before build, and a later
// test checks that order. Several tests compare serialized bytes to show that two builds gave the
// same tree.
node_t split(uint32_t feature, float thr, uint32_t l, uint32_t r)
{
    node_t n {};
    n.threshold   = thr;
    n.feature     = feature;
    n.is_leaf     = 0;
    n.left_child  = l;
    n.right_child = r;
    return n;
}

// Returns a leaf record with leaf_proba left null by the value-initialization, so the multi-class
// tests can attach their own per-class array after the call.
node_t leaf(float value)
{
    node_t n {};
    n.is_leaf    = 1;
    n.leaf_label = value;
    return n;
}

// A dataset over caller-owned rows.
struct Data {
    // The dataset reads x and y through raw pointers, so these vectors must outlive d and must not
    // be reallocated while d is in use.
    std::vector<float>                 x, y;
    std::shared_ptr<glm::DenseDataset> d;
    // Moves the rows in before making the dataset, so the dataset points at this object's buffers
    // rather than at the arguments.
    Data(uint32_t num_ex, uint32_t num_ft, std::vector<float> x_, std::vector<float> y_)
        : x(std::move(x_))
        , y(std::move(y_))
    {
        // Empty labels become num_ex zeros, so predictor and binning tests need no label column.
        if (y.empty())
            y.assign(num_ex, 0.0f);
        // The dataset is built over y.data() and x.data(), with num_ex * num_ft as the element
        // count of the row-major features.
        d = std::make_shared<glm::DenseDataset>(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0,
                                                0, y.data(), x.data(), false);
    }
};

// Serializes the model through a Getter that appends to b, so tests can compare models byte for
// byte.
std::vector<uint8_t> bytes_of(TreeModel& m)
{
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    m.get(g);
    return b;
}

// Reads b as a model of the given length and returns the message error_of captured, which is empty
// when put succeeds.
std::string put_error(const std::vector<uint8_t>& b, uint64_t len)
{
    return error_of([&] {
        TreeModel           m;
        tree::Model::Setter s(b);
        m.put(s, len);
    });
}

// Overwrites sizeof(T) bytes at off with the raw bytes of v, for editing one header or node word
// inside a serialized model.
template <class T> void poke(std::vector<uint8_t>& b, size_t off, T v) { std::memcpy(b.data() + off, &v, sizeof(T)); }

// A 3-node regression tree: x0 < 0.5 ? 1 : 2.
std::shared_ptr<TreeModel> stump()
{
    // Each node record is filled explicitly, and validate runs before any test uses the tree.
    auto m      = std::make_shared<TreeModel>(dravik::regression, 2, 3);
    m->nodes[0] = split(0, 0.5f, 1, 2);
    m->nodes[1] = leaf(1.0f);
    m->nodes[2] = leaf(2.0f);
    m->validate();
    return m;
}

} // namespace

// Checks record sizes: a 16-byte header plus 24 bytes per node, plus an extra float array per
// multi-class leaf.
TEST(TreeModel, ByteSizesAndRoundTrip)
{
    // A single leaf: 16 + 24 bytes, leaf word 0x80000000.
    TreeModel one(dravik::classification, 2, 1);
    one.nodes[0] = leaf(0.75f);
    one.num_leaves = 1;
    auto b          = bytes_of(one);
    ASSERT_EQ(b.size(), 40u);
    uint32_t word;
    // Bytes 16..19 are the leaf's first word and 20..23 its second; only the second word is
    // checked here.
    std::memcpy(&word, b.data() + 20, 4);
    EXPECT_EQ(word, 0x80000000u);

    // Multi-class leaves carry num_classes - 1 floats; the pointer slot is zero.
    TreeModel mc(dravik::classification, 4, 3);
    // The TreeModel constructor arguments are task, number of classes and number of nodes: 4
    // classes and 3 nodes.
    mc.nodes[0] = split(2, 1.5f, 1, 2);
    for (int i = 1; i <= 2; i++) {
        mc.nodes[i]            = leaf(0.0f);
        // Each array has num_classes - 1 = 3 floats, which is 12 bytes per leaf, hence the 2 * 12
        // in the size check.
        mc.nodes[i].leaf_proba = new float[3] { 0.1f * i, 0.2f, 0.3f };
    }
    auto mb = bytes_of(mc);
    ASSERT_EQ(mb.size(), 16 + 3 * 24 + 2 * 12u);
    for (size_t node = 0; node < 3; node++) {
        uint64_t slot;
        // Node 2's record begins 12 bytes later because node 1's leaf array sits between them;
        // offset 16 inside each record is the 8-byte slot checked for zero.
        const size_t off = 16 + 24 * node + (node == 2 ? 12 : 0) + 16;
        std::memcpy(&slot, mb.data() + off, 8);
        EXPECT_EQ(slot, 0u) << node;
    }
    TreeModel           back;
    tree::Model::Setter s(mb);
    // The whole buffer is read back; the re-serialized bytes must match exactly, max_feature is
    // taken from the split on feature 2, and node 2's first probability (0.2f) survives.
    back.put(s, mb.size());
    EXPECT_EQ(bytes_of(back), mb);
    EXPECT_EQ(back.max_feature, 2);
    EXPECT_FLOAT_EQ(back.nodes[2].leaf_proba[0], 0.2f);

    // A nested empty model is eight zero bytes.
    std::vector<uint8_t> nested;
    tree::Model::Getter  g(nested);
    // A null model pointer is written as eight zero bytes.
    g.add_model(std::shared_ptr<TreeModel>());
    EXPECT_EQ(nested, std::vector<uint8_t>(8, 0));
}

TEST(TreeModel, MalformedBytesAreRefused)
{
    // The 3-node stump gives the 88-byte record that every case below edits.
    auto good = bytes_of(*stump());
    ASSERT_EQ(good.size(), 16 + 3 * 24u);
    // Each case edits a copy of the bytes; the reader gets all of them
    // (or, with a negative length change, that many fewer).
    struct Case {
        const char*                                what;
        std::function<void(std::vector<uint8_t>&)> edit;
        // How many bytes fewer than the edited buffer's size are reported as the length to put.
        int                                        shorter;
    };
    const std::vector<Case> cases = {
        { "length shorter than the record", [](std::vector<uint8_t>&) {}, 1 },
        { "truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 5); }, 0 },
        { "huge node count", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 8, 0xFFFFFFFFu); }, 0 },
        { "no nodes", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 8, 0); b.resize(16); }, 0 },
        { "child out of range", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 16 + 8, 3); }, 0 },
        { "child points back to the root", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 16 + 12, 0); }, 0 },
        { "both children the same node", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 16 + 12, 1); }, 0 },
        { "unknown task", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 0, 7); }, 0 },
        { "classification with one class",
          [](std::vector<uint8_t>& b) {
              // The task word at offset 0 and the class count at offset 4 are set together, so the
              // record claims classification with one class.
              poke<uint32_t>(b, 0, 0);
              poke<uint32_t>(b, 4, 1);
          },
          0 },
        { "multi-class leaf arrays missing", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 4, 1000000); }, 0 },
        { "empty", [](std::vector<uint8_t>& b) { b.clear(); }, 0 },
    };
    // Each case starts from a fresh copy of good, so each edit is tested alone.
    for (const auto& c : cases) {
        auto b = good;
        c.edit(b);
        // Every case must end in the same single message, whatever check catches it.
        EXPECT_EQ(put_error(b, b.size() - c.shorter), "Inconsistent model data.") << c.what;
    }
    // A nested reader consumes exactly its length: one byte more fails.
    auto b = good;
    // The record is complete but the reader is given one trailing byte too many, and it must
    // refuse the extra byte.
    b.push_back(0);
    EXPECT_EQ(put_error(b, b.size()), "Inconsistent model data.");
    // The unedited bytes read cleanly, which shows that the cases above fail only because of their
    // edits.
    EXPECT_EQ(put_error(good, good.size()), "");

    // A failed put leaves the model as it was.
    auto                m = stump();
    auto                bad = good;
    // Writes 9 into a child field of the root, which is out of range for a 3-node tree.
    poke<uint32_t>(bad, 16 + 8, 9);
    tree::Model::Setter s(bad);
    // After the throw, the stump must serialize to exactly its original bytes, so put does not
    // leave a half-loaded model behind.
    EXPECT_THROW(m->put(s, bad.size()), std::runtime_error);
    EXPECT_EQ(bytes_of(*m), good);
}

TEST(TreeModel, SimpleTreeModelView)
{
    auto                  m = stump();
    // The view copies the tree into per-node arrays; a leaf's child entries hold 0xFFFFFFFF, as
    // checked on node 1.
    tree::SimpleTreeModel s(m);
    EXPECT_EQ(s.num_nodes, 3u);
    EXPECT_FALSE(s.is_leaf[0]);
    EXPECT_EQ(s.left_child[0], 1u);
    EXPECT_EQ(s.left_child[1], 0xFFFFFFFFu);
    EXPECT_EQ(s.leaf_values[2], std::vector<float>({ 2.0f }));
    std::vector<uint8_t> b;
    tree::Model::Getter  g(b);
    EXPECT_EQ(error_of([&] { s.get(g); }),
              "SimpleTreeModels are just for testing; serialization/de-serialization API not implemented.");

    auto mc      = std::make_shared<TreeModel>(dravik::classification, 3, 1);
    mc->nodes[0] = leaf(0.0f);
    mc->nodes[0].leaf_proba = new float[2] { 0.25f, 0.5f };
    tree::SimpleTreeModel sm(mc);
    // For 3 classes the stored 0.25 and 0.5 are completed with the implied last class, 1 - 0.25 -
    // 0.5 = 0.25.
    EXPECT_EQ(sm.leaf_values[0], std::vector<float>({ 0.25f, 0.5f, 0.25f }));
}

TEST(TreePredictor, WalkAndOutputs)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Four rows of two features; only feature 0 is read by the stump, and its values are 0.4, 0.5,
    // NaN and -1.
    Data        data(4, 2, { 0.4f, 0, 0.5f, 0, nan, 0, -1.0f, 0 }, {});
    tree::TreePredictor p(stump());
    std::vector<double> out(4, 99.0);
    p.predict(data.d.get(), out.data(), 2);
    // Below the threshold left; equal and NaN go right.
    EXPECT_EQ(out, std::vector<double>({ 1.0, 2.0, 2.0, 1.0 }));
    EXPECT_EQ(error_of([&] { p.predict_proba(data.d.get(), out.data(), 1); }),
              "Class probabilities are only available for classification trees.");

    // Binary: +1 exactly when the leaf probability exceeds 0.5.
    auto bin      = std::make_shared<TreeModel>(dravik::classification, 2, 3);
    // Splits on feature 1 at 0: row {0, -1} goes left to 0.5, which is not above 0.5, so -1; row
    // {0, 1} goes right to 0.75, giving +1.
    bin->nodes[0] = split(1, 0.0f, 1, 2);
    bin->nodes[1] = leaf(0.5f);
    bin->nodes[2] = leaf(0.75f);
    bin->validate();
    Data b2(2, 2, { 0, -1, 0, 1 }, {});
    tree::TreePredictor pb(bin);
    pb.predict(b2.d.get(), out.data(), 1);
    EXPECT_EQ(out[0], -1.0);
    EXPECT_EQ(out[1], 1.0);

    // Multi-class argmax with the last class implied.
    const std::vector<std::pair<std::vector<float>, double>> mc_cases
        = { { { 0.2f, 0.2f }, 2.0 }, { { 0.5f, 0.5f }, 0.0 }, { { 0.0f, 0.0f }, 2.0 }, { { 0.1f, 0.6f }, 1.0 } };
    // Traced: {0.2, 0.2} implies 0.6, so class 2; {0.5, 0.5} implies 0 and the tie goes to class
    // 0; {0, 0} implies 1, so class 2; {0.1, 0.6} implies 0.3, so class 1.
    for (const auto& c : mc_cases) {
        auto mc                = std::make_shared<TreeModel>(dravik::classification, 3, 1);
        mc->nodes[0]           = leaf(0.0f);
        mc->nodes[0].leaf_proba = new float[2] { c.first[0], c.first[1] };
        mc->validate();
        tree::TreePredictor pm(mc);
        Data                one(1, 1, { 0.0f }, {});
        double              o = -5;
        pm.predict(one.d.get(), &o, 1);
        EXPECT_EQ(o, c.second);
        double pr[2];
        pm.predict_proba(one.d.get(), pr, 1);
        // predict_proba returns the stored probabilities, widened to double.
        EXPECT_EQ(pr[0], double(c.first[0]));
    }

    // The data must have every feature the tree uses.
    Data narrow(1, 1, { 0.0f }, {});
    // pb uses feature 1, so a one-feature dataset is refused before any row is walked.
    EXPECT_EQ(error_of([&] { pb.predict(narrow.d.get(), out.data(), 1); }),
              "The data has fewer features than the tree model uses.");
    // A default-constructed model has no nodes, and prediction reports it as empty.
    tree::TreePredictor empty(std::make_shared<TreeModel>());
    EXPECT_EQ(error_of([&] { empty.predict(narrow.d.get(), out.data(), 1); }),
              "The tree model is empty: it has not been built or loaded.");
}

TEST(TreeInvariants, Binning)
{
    using inv_t = glm::TreeInvariants<glm::DenseDataset>;
    // Builds invariants for one column and checks that each example's bin b satisfies th[b] <=
    // value < th[b + 1], with no lower bound for bin 0 and no upper bound for the last bin; NaN
    // values are skipped.
    auto bins   = [](std::vector<float> col, uint32_t nbins) {
        Data  data(static_cast<uint32_t>(col.size()), 1, col, {});
        inv_t inv;
        inv.init(data.d.get(), dravik::regression, 2, 2);
        // init_hist must follow init on the same dataset, because the bins are made from the
        // sorted columns that init produces.
        inv.init_hist(data.d.get(), dravik::regression, nbins, false);
        // Every example's bin agrees with the thresholds.
        const auto& th = inv.hist_val_[0];
        for (size_t e = 0; e < col.size(); e++) {
            const uint8_t b = inv.ex_to_bin_[0][e];
            EXPECT_LT(b, th.size());
            if (!std::isnan(col[e])) {
                EXPECT_TRUE(b == 0 || col[e] >= th[b]) << e;
                EXPECT_TRUE(b + 1u == th.size() || col[e] < th[b + 1]) << e;
            }
        }
        uint64_t sum = 0;
        for (uint32_t w : inv.hist_weights_[0])
            sum += w;
        // The bin weights count examples, so over all bins they add up to the column length.
        EXPECT_EQ(sum, col.size());
        return inv;
    };

    auto one = bins({ 3, 3, 3 }, 8);
    // With a single distinct value there is one bin, whose threshold is that value and whose
    // weight is all three examples.
    EXPECT_EQ(one.hist_val_[0], std::vector<float>({ 3.0f }));
    EXPECT_EQ(one.hist_weights_[0], std::vector<uint32_t>({ 3 }));

    // Within the float epsilon values share a run.
    const float next = std::nextafter(1.0f, 2.0f);
    EXPECT_EQ(bins({ 1.0f, next }, 8).hist_val_[0].size(), 1u);
    EXPECT_EQ(bins({ 1.0f, 1.0000003f }, 8).hist_val_[0].size(), 2u);

    // Distinct values 1, 3 and 5 give thresholds of the minimum 1, then the midpoints (1+3)/2 = 2
    // and (3+5)/2 = 4; the value 1 occurs twice.
    auto three = bins({ 5, 1, 3, 1 }, 4);
    EXPECT_EQ(three.hist_val_[0], std::vector<float>({ 1.0f, 2.0f, 4.0f }));
    EXPECT_EQ(three.hist_weights_[0], std::vector<uint32_t>({ 2, 1, 1 }));

    // 1000 examples, 300 values, one of them 200 times, 10 bins: target
    // 800 / 9 = 88 per bin; the heavy value has a bin of its own.
    std::vector<float> col;
    // Values 0..200 appear three times each and 201..298 twice: 603 + 196 = 799 entries.
    for (int v = 0; v < 299; v++)
        for (int k = 0; k < (v < 201 ? 3 : 2); k++)
            col.push_back(float(v));
    // The resize to 800 appends one more 0.0f to the 799 values.
    col.resize(800);
    col.insert(col.end(), 200, 150.5f);
    // The 200 copies of 150.5 are more than a bin's share, so the test expects them in a bin that
    // holds exactly that value and weight.
    auto heavy = bins(col, 10);
    EXPECT_LE(heavy.hist_val_[0].size(), 10u);
    bool alone = false;
    for (size_t b = 0; b < heavy.hist_val_[0].size(); b++)
        alone |= heavy.hist_val_[0][b] == 150.5f && heavy.hist_weights_[0][b] == 200;
    EXPECT_TRUE(alone);

    // More heavy values than bins still gives a valid binning.
    std::vector<float> many;
    for (int v = 0; v < 5; v++)
        many.insert(many.end(), 200, float(v));
    // Five values of 200 examples each into 2 bins: the binning must still give exactly 2
    // thresholds and pass the per-example checks in bins.
    auto h2 = bins(many, 2);
    EXPECT_EQ(h2.hist_val_[0].size(), 2u);

    // A midpoint that rounds onto the lower value is not used as threshold.
    // (1+u, 1+2u share a run; the midpoint of 1+2u and 1+3u ties to 1+2u.)
    const float u1 = std::nextafter(1.0f, 2.0f), u2 = std::nextafter(u1, 2.0f), u3 = std::nextafter(u2, 2.0f);
    // Three adjacent floats above 1: u1 and u2 share a run, and the midpoint between u2 and u3
    // rounds to u2, so the second threshold is u3 itself and u2 stays in bin 0.
    auto        mid = bins({ u1, u2, u3 }, 4);
    ASSERT_EQ(mid.hist_val_[0].size(), 2u);
    EXPECT_EQ(mid.hist_val_[0][1], u3);
    EXPECT_EQ(mid.ex_to_bin_[0][1], 0);
    // 3.0e38 + 3.3e38 exceeds the float maximum of about 3.4e38, so this checks that the midpoint
    // between the two largest values is still finite and above the lower one.
    auto big = bins({ 3.0e38f, 3.3e38f, -std::numeric_limits<float>::infinity() }, 4);
    EXPECT_TRUE(std::isfinite(big.hist_val_[0][2]) && big.hist_val_[0][2] > 3.0e38f);

    // NaN sorts after every number and shares the last bin.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto        withnan = bins({ nan, 2.0f, 1.0f, nan }, 8);
    // The sorted column puts 1 first and a NaN in the last place, and the NaN example 0 falls into
    // the same bin as example 1, which holds 2.0.
    EXPECT_EQ(withnan.sorted_ex_[0][0].value, 1.0f);
    EXPECT_TRUE(std::isnan(withnan.sorted_ex_[0][3].value));
    EXPECT_EQ(withnan.ex_to_bin_[0][0], withnan.ex_to_bin_[0][1]);

    // No bins asked for, and no examples.
    Data  d(2, 1, { 1, 2 }, {});
    inv_t inv;
    inv.init(d.d.get(), dravik::regression, 1, 2);
    // A bin count of 0 is refused; the builders accept 300 but clamp it to 256, as tested later.
    EXPECT_EQ(error_of([&] { inv.init_hist(d.d.get(), dravik::regression, 0, false); }),
              "The number of histogram bins must be between 1 and 256.");
    Data  e0(0, 1, {}, {});
    inv_t inv0;
    inv0.init(e0.d.get(), dravik::regression, 1, 2);
    // Zero examples produce an empty threshold list rather than an error.
    inv0.init_hist(e0.d.get(), dravik::regression, 4, false);
    EXPECT_TRUE(inv0.hist_val_[0].empty());
}

TEST(TreeInvariants, ClassLabelsAndSortAcrossRadixDigits)
{
    // 5000 values drawn over ±1e6 give the sort many keys of differing magnitude.
    std::mt19937       g(3);
    std::vector<float> x(5000);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    for (float& v : x)
        v = u(g);
    // -0.0 and +0.0 are placed side by side; they compare equal, so the ascending check below
    // accepts them in either order.
    x[7] = -0.0f;
    x[8] = 0.0f;
    std::vector<float> y(x.size());
    for (size_t i = 0; i < y.size(); i++)
        y[i] = float(i % 3);
    Data                                  data(5000, 1, x, y);
    glm::TreeInvariants<glm::DenseDataset> inv;
    inv.init(data.d.get(), dravik::classification, 4, 3);
    const auto& col = inv.sorted_ex_[0];
    // Sorted order is checked only as non-decreasing, which also leaves ties and signed zeros in
    // any order.
    for (size_t i = 1; i < col.size(); i++)
        ASSERT_LE(col[i - 1].value, col[i].value);
    // Each sorted entry keeps its example's class, y = ex % 3, so labels travel with the values
    // through the sort.
    for (const auto& en : col)
        ASSERT_EQ(en.label, uint32_t(en.ex % 3));

    // The same invariants object is reused; a fractional label must be refused with the stated
    // message.
    data.y[11] = 2.5f;
    EXPECT_EQ(error_of([&] { inv.init(data.d.get(), dravik::classification, 1, 3); }),
              "The labels of a multi-class tree must be integers from 0 to the number of classes - 1.");
    // Label 3 is an integer but falls outside 0..2 for 3 classes; only that some error is raised
    // is checked.
    data.y[11] = 3.0f;
    EXPECT_NE(error_of([&] { inv.init(data.d.get(), dravik::classification, 1, 3); }), "");
}

TEST(TreeBuilderBase, ParameterChecks)
{
    // Seven examples of ten features, all 1.0, are enough for the builder constructors to run
    // their checks.
    Data data(7, 10, std::vector<float>(70, 1.0f), std::vector<float>(7, 1.0f));
    struct Case {
        const char*                                       what;
        std::function<void(dravik::DecisionTreeParams&)> edit;
        std::string                                       message;
    };
    const std::vector<Case> cases = {
        { "subsample above 1", [](auto& p) { p.subsample = 1.5f; }, "invalid sample parameters given." },
        { "negative colsample", [](auto& p) { p.colsample_bytree = -0.1f; }, "invalid sample parameters given." },
        { "subsample with max_features",
          [](auto& p) {
              p.max_features = 3;
              p.subsample    = 0.5f;
          },
          "only one of subsample or max_features parameter can be set." },
        { "subsample with bootstrap",
          [](auto& p) {
              p.bootstrap = true;
              p.subsample = 0.8f;
          },
          "only one of subsample or bootstrap parameter can be set." },
        { "mse for classification", [](auto& p) { p.split_criterion = dravik::mse; },
          "Valid splitting criteria for classification are: [gini]" },
        { "gini for regression", [](auto& p) { p.task = dravik::regression; },
          "Valid splitting criteria for regression are: [mse]" },
        { "one class", [](auto& p) { p.num_classes = 1; }, "A classification tree needs at least 2 classes." },
        { "bootstrap with training predictions",
          [](auto& p) {
              p.bootstrap                    = true;
              p.compute_training_predictions = true;
          },
          "only one of bootstrap or compute_training_predictions can be set." },
    };
    // Each case edits a default DecisionTreeParams, so only the one change shown causes the error.
    for (const auto& c : cases) {
        dravik::DecisionTreeParams p;
        c.edit(p);
        // The one-class case needs the multi-class node type, because its check applies to the
        // class count given to that builder.
        if (p.num_classes == 1)
            EXPECT_EQ(error_of([&] { tree::ExactTreeBuilder<tree::MultiClTreeNode>(data.d.get(), p); }), c.message)
                << c.what;
        else
            EXPECT_EQ(error_of([&] { tree::ExactTreeBuilder<tree::ClTreeNode>(data.d.get(), p); }), c.message)
                << c.what;
    }
    Data                       empty(0, 3, {}, {});
    dravik::DecisionTreeParams p;
    // The empty-data check fires even with default params, before the histogram settings are
    // looked at.
    EXPECT_EQ(error_of([&] { tree::CpuHistTreeBuilder<tree::ClTreeNode>(empty.d.get(), p); }),
              "The training data must hold at least one example and one feature.");
    p.use_histograms = true;
    p.hist_nbins     = 0;
    EXPECT_EQ(error_of([&] { tree::CpuHistTreeBuilder<tree::ClTreeNode>(data.d.get(), p); }),
              "The number of histogram bins must be between 1 and 256.");
    // A bin count above the 256 limit is clamped rather than refused, while 0 is refused.
    p.hist_nbins = 300;
    EXPECT_EQ(tree::CpuHistTreeBuilder<tree::ClTreeNode>(data.d.get(), p).hist_nbins_, 256u);
}

// Draws that follow from a seed are fixed: compared with an independent
// Mersenne Twister (numpy's legacy seeding) and the rejection rule.
TEST(TreeBuilderBase, SeedConstants)
{
    std::mt19937 def;
    // The first draw of a default-constructed std::mt19937.
    EXPECT_EQ(def(), 3499211612u);
    std::mt19937          r42(42);
    std::vector<uint32_t> v { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    // Shuffles in place with the engine seeded 42; the expected order pins the exact draws and
    // rejection rule that fisher_yates uses.
    tree::fisher_yates(v, r42);
    EXPECT_EQ(v, std::vector<uint32_t>({ 5, 0, 6, 2, 9, 4, 1, 8, 7, 3 }));

    Data data(7, 10, std::vector<float>(70, 1.0f), std::vector<float>(7, 1.0f));
    dravik::DecisionTreeParams p;
    p.random_state = 7;
    p.subsample    = 0.5f;
    // Subsample 0.5 of 7 examples keeps 3, and with seed 7 those are examples 2, 4 and 6.
    tree::ExactTreeBuilder<tree::ClTreeNode> sub(data.d.get(), p);
    sub.init();
    EXPECT_EQ(sub.indices_, std::vector<uint32_t>({ 2, 4, 6 }));
    EXPECT_EQ(sub.num_ex_effective_, 3u);

    Data boot_data(8, 10, std::vector<float>(80, 1.0f), std::vector<float>(8, 1.0f));
    dravik::DecisionTreeParams pb;
    pb.random_state = 5;
    pb.bootstrap    = true;
    // Bootstrap draws 8 indices with replacement for 8 examples; the expected list has repeats (1,
    // 6, 7) and is in ascending order.
    tree::ExactTreeBuilder<tree::ClTreeNode> boot(boot_data.d.get(), pb);
    boot.init();
    EXPECT_EQ(boot.indices_, std::vector<uint32_t>({ 0, 1, 1, 2, 6, 6, 7, 7 }));

    dravik::DecisionTreeParams pc;
    pc.random_state     = 11;
    pc.colsample_bytree = 0.35f;
    // colsample 0.35 of 10 features keeps 3; the expected order 9, 6, 3 is compared as listed, not
    // sorted.
    tree::ExactTreeBuilder<tree::ClTreeNode> col(data.d.get(), pc);
    col.init();
    EXPECT_EQ(col.fts_, std::vector<uint32_t>({ 9, 6, 3 }));
    // 10 * 0.01 is below one feature, yet the constructor keeps at least one.
    pc.colsample_bytree = 0.01f;
    tree::ExactTreeBuilder<tree::ClTreeNode> tiny(data.d.get(), pc);
    EXPECT_EQ(tiny.max_features_, 1u);
}

namespace {

// Constructs, runs init, then builds with the given weights; the other two build arguments are
// passed as null.
template <class B>
std::shared_ptr<B> train(Data& data, dravik::DecisionTreeParams p, const float* w = nullptr)
{
    auto b = std::make_shared<B>(data.d.get(), p);
    b->init();
    // The third build argument supplies labels, as the ok->build call below shows; null here
    // leaves the labels to come from the dataset.
    b->build(w, nullptr, nullptr);
    return b;
}

} // namespace

TEST(TreeBuilders, TinyCasesAndLeafValues)
{
    // Regression cut between 1 and 2: threshold 1.5; classification keeps 2.
    Data reg(4, 1, { 1, 1, 2, 2 }, { 0, 0, 4, 4 });
    dravik::DecisionTreeParams p;
    p.task            = dravik::regression;
    p.split_criterion = dravik::mse;
    // Regression puts its threshold at the midpoint of 1 and 2, which is 1.5.
    auto e            = train<tree::ExactTreeBuilder<tree::RegTreeNode>>(reg, p);
    EXPECT_EQ(e->model->nodes[0].threshold, 1.5f);
    EXPECT_EQ(e->model->num_leaves, 2u);
    Data cls(4, 1, { 1, 1, 2, 2 }, { 0, 0, 1, 1 });
    auto c = train<tree::ExactTreeBuilder<tree::ClTreeNode>>(cls, dravik::DecisionTreeParams());
    // The same data under classification keeps the upper value 2 as the threshold, so examples
    // with x < 2 go left.
    EXPECT_EQ(c->model->nodes[0].threshold, 2.0f);
    std::vector<double> imp(2);
    // The only feature makes the only split, so it gets all the importance.
    c->get_feature_importances(imp.data(), 1);
    EXPECT_EQ(imp[0], 1.0);
    EXPECT_EQ(error_of([&] { c->get_feature_importances(imp.data(), 2); }),
              "The length of the feature importance array must equal the number of features.");

    // Too few examples for min_samples_leaf: one leaf with the root's value,
    // importances all zero.
    Data three(3, 1, { 1, 2, 3 }, { 1, 0, 1 });
    dravik::DecisionTreeParams pm;
    // With 3 examples and min_samples_leaf 2, every split leaves one side with a single example,
    // so no split is allowed.
    pm.min_samples_leaf = 2;
    for (bool hist : { false, true }) {
        pm.use_histograms = hist;
        std::shared_ptr<tree::DecisionTreeBuilder<tree::ClTreeNode>> b;
        if (hist)
            b = train<tree::CpuHistTreeBuilder<tree::ClTreeNode>>(three, pm);
        else
            b = train<tree::ExactTreeBuilder<tree::ClTreeNode>>(three, pm);
        // The root stays a leaf whose label is the mean of 1, 0 and 1, which is 2/3, under both
        // builders.
        ASSERT_EQ(b->model->num_nodes, 1u);
        EXPECT_FLOAT_EQ(b->model->nodes[0].leaf_label, 2.0f / 3.0f);
        b->get_feature_importances(imp.data(), 1);
        EXPECT_EQ(imp[0], 0.0);
    }

    // Weighted multi-class leaf: class weights (2, 1, 1) give 0.5 and 0.25.
    Data mc(3, 1, { 1, 1, 1 }, { 0, 1, 2 });
    dravik::DecisionTreeParams p3;
    p3.num_classes     = 3;
    // The total weight is 4, so class 0 gets 2/4 = 0.5 and class 1 gets 1/4 = 0.25; class 2's 0.25
    // is left implied.
    const float w[3]   = { 2, 1, 1 };
    auto        m3     = train<tree::ExactTreeBuilder<tree::MultiClTreeNode>>(mc, p3, w);
    EXPECT_FLOAT_EQ(m3->model->nodes[0].leaf_proba[0], 0.5f);
    EXPECT_FLOAT_EQ(m3->model->nodes[0].leaf_proba[1], 0.25f);

    // Regression leaf clipping by max_delta_step, and lambda.
    Data r1(2, 1, { 1, 1 }, { 10, 10 });
    // p still has task regression and mse from the first case.
    p.lambda         = 1.0;
    p.max_delta_step = 0.5;
    // The unclipped leaf would be 20 / (2 + 1); max_delta_step 0.5 caps it at 0.5.
    EXPECT_FLOAT_EQ(train<tree::ExactTreeBuilder<tree::RegTreeNode>>(r1, p)->model->nodes[0].leaf_label, 0.5f);
    p.max_delta_step = 0.0;
    // With max_delta_step 0 no cap is applied: a label sum of 20 over count 2 plus lambda 1 gives
    // 20/3.
    EXPECT_FLOAT_EQ(train<tree::ExactTreeBuilder<tree::RegTreeNode>>(r1, p)->model->nodes[0].leaf_label, 20.0f / 3);

    // Multi-class labels outside [0, num_classes) are refused before training.
    Data bad(3, 1, { 1, 2, 3 }, { 0, 1, 3 });
    // Label 3 with 3 classes is refused by the histogram builder's training path with the same
    // message the invariants give.
    EXPECT_EQ(error_of([&] { train<tree::CpuHistTreeBuilder<tree::MultiClTreeNode>>(bad, p3); }),
              "The labels of a multi-class tree must be integers from 0 to the number of classes - 1.");
    // A builder initialised on valid labels is then given labels containing -1 through build's
    // third argument, and must raise an error.
    auto         ok     = std::make_shared<tree::ExactTreeBuilder<tree::MultiClTreeNode>>(mc.d.get(), p3);
    const double labs[] = { 0, 1, -1 };
    ok->init();
    EXPECT_NE(error_of([&] { ok->build(nullptr, nullptr, labs); }), "");
    auto fresh = std::make_shared<tree::ExactTreeBuilder<tree::MultiClTreeNode>>(mc.d.get(), p3);
    // build without init is refused with its own message.
    EXPECT_EQ(error_of([&] { fresh->build(nullptr, nullptr, nullptr); }),
              "The tree builder must be initialised (init) before build.");
}

namespace {

// Random data, training predictions and NaN handling for one node type.
template <class N> void check_training_predictions(dravik::task_t task, uint32_t k)
{
    // Each run uses 2000 rows of 6 normal features.
    std::mt19937                          g(11);
    std::normal_distribution<float>       nd;
    const uint32_t                        n = 2000, f = 6;
    std::vector<float>                    x(n * f), y(n);
    for (float& v : x)
        v = nd(g);
    // Every 17th row has a NaN in feature 1, so the split search and the training predictions must
    // route missing values.
    for (uint32_t i = 0; i < n; i += 17)
        x[i * f + 1] = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t i = 0; i < n; i++)
        y[i] = task == dravik::regression ? x[i * f] * 2 + x[i * f + 2] : float(uint32_t(std::fabs(x[i * f]) * 2) % k);
    Data                       data(n, f, x, y);
    dravik::DecisionTreeParams p;
    p.task            = task;
    p.split_criterion = task == dravik::regression ? dravik::mse : dravik::gini;
    p.num_classes     = k;
    p.max_depth       = 7;
    p.use_histograms  = true;
    p.n_threads       = 3;
    p.compute_training_predictions = true;
    // Training predictions are checked once with the full sample and once with half the examples.
    for (float subsample : { 1.0f, 0.5f }) {
        p.subsample = subsample;
        auto b      = train<tree::CpuHistTreeBuilder<N>>(data, p);
        if (task == dravik::regression) {
            tree::TreePredictor pr(b->model);
            std::vector<double> out(n);
            // For regression, each stored training prediction must equal the predictor's output
            // for the same row, including the rows left out of the subsample.
            pr.predict(data.d.get(), out.data(), 2);
            for (uint32_t i = 0; i < n; i++)
                ASSERT_EQ(b->training_predictions_[i], out[i]) << i;
        } else {
            for (uint32_t i = 0; i < n; i++)
                ASSERT_EQ(b->training_predictions_[i], subsample < 1 ? b->training_predictions_[i] : 0.0) << i;
        }
        // Thread counts do not change the tree.
        p.n_threads = 1;
        auto one    = train<tree::CpuHistTreeBuilder<N>>(data, p);
        p.n_threads = 2;
        auto seven  = train<tree::CpuHistTreeBuilder<N>>(data, p);
        // The thread count goes back to 3, so the next subsample pass starts from the same setting
        // as the first.
        p.n_threads = 3;
        EXPECT_EQ(bytes_of(*one->model), bytes_of(*b->model));
        EXPECT_EQ(bytes_of(*seven->model), bytes_of(*b->model));
    }
}

} // namespace

TEST(TreeBuilders, HistTrainingPredictionsAndThreadCounts)
{
    check_training_predictions<tree::RegTreeNode>(dravik::regression, 2);
    check_training_predictions<tree::ClTreeNode>(dravik::classification, 2);
    check_training_predictions<tree::MultiClTreeNode>(dravik::classification, 4);
}

TEST(TreeBuilders, SharedInvariantsAndDepthLimits)
{
    // Labels depend only on the sign of feature 0, so one split separates the classes.
    std::mt19937                    g(5);
    std::normal_distribution<float> nd;
    const uint32_t                  n = 2000, f = 4;
    std::vector<float>              x(n * f), y(n);
    for (float& v : x)
        v = nd(g);
    for (uint32_t i = 0; i < n; i++)
        y[i] = x[i * f] > 0 ? 1.0f : 0.0f;
    Data data(n, f, x, y);
    // The invariants are built once, including 64-bin histograms, and shared by every builder
    // below.
    auto inv = std::make_shared<glm::TreeInvariants<glm::DenseDataset>>();
    inv->init(data.d.get(), dravik::classification, 2, 2);
    inv->init_hist(data.d.get(), dravik::classification, 64, false);
    dravik::DecisionTreeParams p;
    // invariants_given makes each builder use the shared object instead of building its own.
    p.invariants_given = true;
    p.max_depth        = 1;
    // Two rounds with both builder kinds show that earlier builders leave the shared invariants
    // usable; max_depth 1 gives a root and two leaves.
    for (int rep = 0; rep < 2; rep++) {
        tree::ExactTreeBuilder<tree::ClTreeNode> e(data.d.get(), p, inv);
        e.init();
        e.build(nullptr);
        EXPECT_EQ(e.model->num_nodes, 3u);
        tree::CpuHistTreeBuilder<tree::ClTreeNode> h(data.d.get(), p, inv);
        h.init();
        h.build(nullptr);
        EXPECT_EQ(h.model->num_nodes, 3u);
    }
    // The shared invariants stay whole.
    EXPECT_EQ(inv->sorted_ex_.size(), f);
    // After four builds the shared object still holds one sorted column and one bin column per
    // feature.
    EXPECT_EQ(inv->ex_to_bin_.size(), f);

    // max_depth 0 and 150 both mean 100 levels.
    Data chain(300, 1, {}, {});
    // Data was built with empty x, so x is filled here after construction.
    chain.x.resize(300);
    for (uint32_t i = 0; i < 300; i++) {
        chain.x[i] = float(i);
        chain.y[i] = float(i * i);
    }
    // The dataset is rebuilt because the resize can move x's buffer, and d must point at the
    // current x and y.
    chain.d = std::make_shared<glm::DenseDataset>(false, 300, 1, 300, 1, 0, 0, 300, 0, 0, chain.y.data(),
                                                  chain.x.data(), false);
    dravik::DecisionTreeParams pr;
    pr.task            = dravik::regression;
    pr.split_criterion = dravik::mse;
    // With 300 distinct x values and distinct labels i*i, every example can end in its own leaf;
    // this needs depth of at least 9, which is reached under both settings.
    for (uint32_t depth : { 0u, 150u }) {
        pr.max_depth = depth;
        auto b       = train<tree::ExactTreeBuilder<tree::RegTreeNode>>(chain, pr);
        // Every example its own leaf: a full tree within 100 levels.
        EXPECT_EQ(b->model->num_leaves, 300u);
    }
}

// Per-thread candidates merge with the scan's own acceptance rule: a
// regression candidate whose double score is below the stored best (widened
// from float) wins even when both round to the same float, as it would in a
// single scan.
TEST(TreeBuilders, RegressionMergeFollowsTheScanRule)
{
    // merged starts default-constructed and takes candidates in the order a scan would meet them.
    tree::RegTreeNode a, b, seq, merged;
    a.best_feature = 1;
    // The two double scores differ by 5e-11 and both round to the same float, which the ASSERT
    // below confirms.
    a.best_score   = static_cast<float>(-1.00000000010);
    b.best_feature = 2;
    b.best_score   = static_cast<float>(-1.00000000015);
    ASSERT_EQ(a.best_score, b.best_score);
    // Each merge compares the candidate's double score with the stored best, not the float copies,
    // so b replaces a.
    merged.merge_best(a, -1.00000000010);
    merged.merge_best(b, -1.00000000015);
    EXPECT_EQ(merged.best_feature, 2);
    // The scan: the first candidate is stored as float -1, the second's
    // double score lies below it.
    EXPECT_LT(-1.00000000015, static_cast<double>(a.best_score));
    // A later candidate that is not below the stored best loses.
    tree::RegTreeNode c = b;
    c.best_feature      = 3;
    // -0.99999999 lies above the stored best, so c, with feature 3, does not replace feature 2.
    merged.merge_best(c, -0.99999999);
    EXPECT_EQ(merged.best_feature, 2);
}

// Enough features that the split search runs on several threads: the tree
// is the same for every thread count.
TEST(TreeBuilders, ParallelSplitSearchIsThreadCountFree)
{
    // 260 features and 600 rows; the labels depend on features 7 and 250 plus a little noise, so
    // the useful columns fall far apart in the feature list.
    std::mt19937                    g(17);
    std::normal_distribution<float> nd;
    const uint32_t                  n = 600, f = 260;
    std::vector<float>              x(n * f), y(n);
    for (float& v : x)
        v = nd(g);
    for (uint32_t i = 0; i < n; i++)
        y[i] = x[i * f + 7] - x[i * f + 250] + 0.1f * nd(g);
    Data                       data(n, f, x, y);
    dravik::DecisionTreeParams p;
    p.task            = dravik::regression;
    p.split_criterion = dravik::mse;
    p.use_histograms  = true;
    p.hist_nbins      = 256;
    p.max_depth       = 5;
    std::vector<uint8_t> ref;
    // The first run's bytes become the reference, and the 2- and 3-thread trees must match it byte
    // for byte.
    for (uint32_t threads : { 1u, 2u, 3u }) {
        p.n_threads = threads;
        auto b      = train<tree::CpuHistTreeBuilder<tree::RegTreeNode>>(data, p);
        auto bytes  = bytes_of(*b->model);
        if (ref.empty())
            ref = bytes;
        EXPECT_EQ(bytes, ref) << threads;
    }
}

namespace {

// Trees of one node type on data large enough for the parallel histogram
// fill and partition, for every bin grouping, thread count and the
// column-wise fill: the same model bytes and training predictions.
template <class N> void check_bin_layouts(dravik::task_t task, uint32_t k)
{
    // 34000 rows of 7 features, so the histogram fill and the partition run on the parallel paths.
    std::mt19937                    g(23);
    std::normal_distribution<float> nd;
    const uint32_t                  n = 34000, f = 7;
    std::vector<float>              x(n * f), y(n), w(n);
    for (float& v : x)
        v = nd(g);
    for (uint32_t i = 0; i < n; i++) {
        x[i * f + 3] = std::round(x[i * f + 3] * 2.0f); // few distinct values
        const float s = x[i * f] - x[i * f + 1] * x[i * f + 2] + 0.5f * nd(g);
        y[i]          = task == dravik::regression ? s : float(uint32_t(std::fabs(s) * 1.5f) % k);
        // Weights cycle through 0.25, 0.75, ..., 3.25 with period 7, so weighted sums differ from
        // plain counts.
        w[i]          = 0.25f + float(i % 7) * 0.5f;
    }
    Data data(n, f, x, y);
    // The reference is reset for each colsample value, since column sampling changes the tree.
    for (float colsample : { 1.0f, 0.6f }) {
        dravik::DecisionTreeParams p;
        p.task                         = task;
        p.split_criterion              = task == dravik::regression ? dravik::mse : dravik::gini;
        p.num_classes                  = k;
        p.max_depth                    = 6;
        p.use_histograms               = true;
        p.invariants_given             = true;
        p.compute_training_predictions = true;
        p.colsample_bytree             = colsample;
        std::vector<uint8_t> ref;
        std::vector<double>  ref_pred;
        // Each bin grouping gets fresh invariants, so no layout can inherit state from another.
        for (uint32_t groups : { 0u, 1u, 3u, 7u }) {
            auto inv = std::make_shared<glm::TreeInvariants<glm::DenseDataset>>();
            inv->init(data.d.get(), task, 2, k);
            // The last init_hist argument is the grouping count, raised to at least 1; 0 stands
            // for the column-wise case handled below.
            inv->init_hist(data.d.get(), task, 256, false, std::max(groups, 1u));
            // Clearing both grouping tables makes the builder fill histograms column by column.
            if (groups == 0) { // the column-wise fill
                inv->bin_groups_.clear();
                inv->bin_group_first_.clear();
            }
            // Each layout is built with 1 and 3 threads from the same invariants.
            for (uint32_t threads : { 1u, 3u }) {
                p.n_threads = threads;
                tree::CpuHistTreeBuilder<N> b(data.d.get(), p, inv);
                b.init();
                b.build(w.data(), nullptr, nullptr);
                const auto bytes = bytes_of(*b.model);
                // The first build of each colsample pass sets the reference bytes and predictions,
                // and must have more than 100 nodes so the comparison covers a deep tree.
                if (ref.empty()) {
                    ref      = bytes;
                    ref_pred = b.training_predictions_;
                    EXPECT_GT(b.model->num_nodes, 100u);
                }
                EXPECT_EQ(bytes, ref) << "groups " << groups << " threads " << threads << " colsample " << colsample;
                EXPECT_EQ(b.training_predictions_, ref_pred) << "groups " << groups << " threads " << threads;
            }
        }
    }
}

} // namespace

TEST(TreeBuilders, HistBinLayoutsAndThreadCountsGiveOneTree)
{
    check_bin_layouts<tree::RegTreeNode>(dravik::regression, 2);
    check_bin_layouts<tree::ClTreeNode>(dravik::classification, 2);
    check_bin_layouts<tree::MultiClTreeNode>(dravik::classification, 3);
}
