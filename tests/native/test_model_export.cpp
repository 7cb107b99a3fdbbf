// The PMML writer's node structure as golden text, the document's declared
// fields, and ensembles built from imported node arrays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ModelExport.h"
#include "ModelImport.h"
#include "TreeEnsembleModel.h"

using tree::ModelExport;

namespace {

// Child index that add() stores for leaves. No tree built here reaches that many nodes, so it
// never names a real child.
constexpr uint32_t NONE = 0xFFFFFFFFu;

// Lines given as (tabs, text).
std::string lines(const std::vector<std::pair<int, std::string>>& v)
{
    // Each pair becomes that many tabs, its text and a newline, so { 2, "a" } gives "\t\ta\n". The
    // golden texts are compared whole against the writers' output, including the final newline.
    std::string s;
    for (const auto& [t, text] : v)
        s += std::string(t, '\t') + text + "\n";
    return s;
}

// Adds a node; leaves get no children.
void add(ModelExport::tree_arrays_t& t, bool leaf, float value, uint32_t f, float thr, uint32_t l, uint32_t r)
{
    // The node's id is the count of nodes before it, so nodes are numbered in insertion order. The
    // child indices passed in must refer to that order.
    t.node_id.push_back(static_cast<uint32_t>(t.node_id.size()));
    t.is_leaf.push_back(leaf);
    // Each node gets a one-element value vector. Inner nodes hold 0 there, whatever value the
    // caller passed.
    t.leaf_values.push_back({ leaf ? value : 0.0f });
    t.feature.push_back(f);
    t.threshold.push_back(thr);
    // A leaf's children are overwritten with NONE whatever l and r were given. This lets callers
    // pass zeros for leaves.
    t.left_child.push_back(leaf ? NONE : l);
    t.right_child.push_back(leaf ? NONE : r);
}

// Root: x0 < 0.5; left: x1 < 1.5 into leaves a, b; right: x2 < 2.5 into leaves c, d.
ModelExport::tree_arrays_t three_splits(float a, float b, float c, float d)
{
    // Nodes 0 to 2 are splits and 3 to 6 are leaves a to d in left-to-right order. Feature f
    // appears in the output as field x(f+1), so features 0, 1 and 2 become x1, x2 and x3.
    ModelExport::tree_arrays_t t;
    add(t, false, 0, 0, 0.5f, 1, 2);
    add(t, false, 0, 1, 1.5f, 3, 4);
    add(t, false, 0, 2, 2.5f, 5, 6);
    add(t, true, a, 0, 0, 0, 0);
    add(t, true, b, 0, 0, 0, 0);
    add(t, true, c, 0, 0, 0, 0);
    add(t, true, d, 0, 0, 0, 0);
    return t;
}

// A tree of one node, the root being a leaf of value v.
ModelExport::tree_arrays_t one_leaf(float v)
{
    ModelExport::tree_arrays_t t;
    add(t, true, v, 0, 0, 0, 0);
    return t;
}

// Expected text for three_splits(1, 2, 3, 4) with base score 0 and learning rate 1. Each Node
// scores the leaf reached by always going right from its own position, and a nested Node is
// guarded by a left-branch comparison. The root scores d = 4, its left split x1 < 0.5 scores b =
// 2, and inside it x2 < 1.5 scores a = 1. The right child's split x3 < 2.5 becomes a later sibling
// at the same depth, scoring c = 3.
std::vector<std::pair<int, std::string>> chained_golden(int shift)
{
    std::vector<std::pair<int, std::string>> v = {
        { 5, "<Node score=\"4.0\">" },
        { 6, "<True/>" },
        { 6, "<Node score=\"2.0\">" },
        { 7, "<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>" },
        { 7, "<Node score=\"1.0\">" },
        { 8, "<SimplePredicate field=\"x2\" operator=\"lessThan\" value=\"1.5\"/>" },
        { 7, "</Node>" },
        { 6, "</Node>" },
        { 6, "<Node score=\"3.0\">" },
        { 7, "<SimplePredicate field=\"x3\" operator=\"lessThan\" value=\"2.5\"/>" },
        { 6, "</Node>" },
        { 5, "</Node>" },
    };
    // shift moves every line deeper. The gb_c writer's output is the gb_r text three tabs further
    // in.
    for (auto& l : v)
        l.first += shift;
    return v;
}

TEST(PmmlNodes, ChainedFormGolden)
{
    const auto  t = three_splits(1, 2, 3, 4);
    std::string r, c;
    // The third and fourth arguments are the base score and the learning rate: each score is base
    // + rate * leaf.
    ModelExport::write_node_structure_gb_r(r, t, 0.0f, 1.0f, ModelExport::less_than);
    EXPECT_EQ(r, lines(chained_golden(0)));
    ModelExport::write_node_structure_gb_c(c, t, 0.0f, 1.0f, ModelExport::less_than);
    EXPECT_EQ(c, lines(chained_golden(3)));
}

TEST(PmmlNodes, ChainedSingleLeafAndScores)
{
    std::string r;
    // Base 0.25 and rate 0.5 on a leaf of 2 give 0.25 + 0.5 * 2 = 1.25. A lone leaf is a single
    // Node with a True predicate.
    ModelExport::write_node_structure_gb_r(r, one_leaf(2.0f), 0.25f, 0.5f, ModelExport::less_than);
    EXPECT_EQ(r, lines({ { 5, "<Node score=\"1.25\">" }, { 6, "<True/>" }, { 5, "</Node>" } }));
    // Single precision: 0.1f * 2 + 0.5f, written so that it reads back as that float.
    std::string s;
    ModelExport::write_node_structure_gb_r(s, one_leaf(2.0f), 0.5f, 0.1f, ModelExport::less_than);
    // The expected score is computed in float. Parsing the written text back with strtof must
    // reproduce exactly this float, not the nearest double.
    const float want = 0.1f * 2.0f + 0.5f;
    const auto  p    = s.find("score=\"") + 7;
    EXPECT_EQ(std::strtof(s.substr(p, s.find('"', p) - p).c_str(), nullptr), want);
    std::string le;
    // Only the operator name changes with less_or_equal; the threshold text stays the same.
    ModelExport::write_node_structure_gb_r(le, three_splits(1, 2, 3, 4), 0.0f, 1.0f, ModelExport::less_or_equal);
    EXPECT_NE(le.find("operator=\"lessOrEqual\" value=\"0.5\""), std::string::npos);
}

TEST(PmmlNodes, ExplicitFormGolden)
{
    std::string r;
    // In this form, inner nodes carry no score. Each leaf's Node scores its class and lists both
    // classes with recordCount 1 - p and p. Leaf 0.25 gives score 0 with 0.75/0.25, and leaf 0.75
    // gives score 1. Leaf 0.5 scores 0, so a tie goes to class 0. The right leaf of a split is
    // guarded by True, and fields are written as double(xN).
    ModelExport::write_node_structure_rf_c(r, three_splits(0.25f, 0.75f, 0.5f, 1.0f), 0.0, 1.0,
                                           ModelExport::less_than);
    EXPECT_EQ(r, lines({
                     { 5, "<Node>" },
                     { 6, "<True/>" },
                     { 6, "<Node>" },
                     { 7, "<SimplePredicate field=\"double(x1)\" operator=\"lessThan\" value=\"0.5\"/>" },
                     { 7, "<Node score=\"0\" recordCount=\"1.0\">" },
                     { 8, "<SimplePredicate field=\"double(x2)\" operator=\"lessThan\" value=\"1.5\"/>" },
                     { 8, "<ScoreDistribution value=\"0\" recordCount=\"0.75\"/>" },
                     { 8, "<ScoreDistribution value=\"1\" recordCount=\"0.25\"/>" },
                     { 7, "</Node>" },
                     { 7, "<Node score=\"1\" recordCount=\"1.0\">" },
                     { 8, "<True/>" },
                     { 8, "<ScoreDistribution value=\"0\" recordCount=\"0.25\"/>" },
                     { 8, "<ScoreDistribution value=\"1\" recordCount=\"0.75\"/>" },
                     { 7, "</Node>" },
                     { 6, "</Node>" },
                     { 6, "<Node score=\"0\" recordCount=\"1.0\">" },
                     { 7, "<SimplePredicate field=\"double(x3)\" operator=\"lessThan\" value=\"2.5\"/>" },
                     { 7, "<ScoreDistribution value=\"0\" recordCount=\"0.5\"/>" },
                     { 7, "<ScoreDistribution value=\"1\" recordCount=\"0.5\"/>" },
                     { 6, "</Node>" },
                     { 6, "<Node score=\"1\" recordCount=\"1.0\">" },
                     { 7, "<True/>" },
                     { 7, "<ScoreDistribution value=\"0\" recordCount=\"0.0\"/>" },
                     { 7, "<ScoreDistribution value=\"1\" recordCount=\"1.0\"/>" },
                     { 6, "</Node>" },
                     { 5, "</Node>" },
                 }));
}

TEST(PmmlNodes, ExplicitSingleLeaf)
{
    std::string r;
    // A leaf of 0.9 scores class 1. Class 0's count is whatever text float_text gives for 1.0f -
    // 0.9f computed in float, not a literal "0.1".
    ModelExport::write_node_structure_rf_c(r, one_leaf(0.9f), 0.0, 1.0, ModelExport::less_than);
    EXPECT_EQ(r, lines({
                     { 5, "<Node>" },
                     { 6, "<True/>" },
                     { 6, "<Node score=\"1\" recordCount=\"1.0\">" },
                     { 7, "<True/>" },
                     { 7, "<ScoreDistribution value=\"0\" recordCount=\"" + ModelExport::float_text(1.0f - 0.9f) + "\"/>" },
                     { 7, "<ScoreDistribution value=\"1\" recordCount=\"0.9\"/>" },
                     { 6, "</Node>" },
                     { 5, "</Node>" },
                 }));
}

// Line i of a golden text, a comparison, as the compound that also holds for
// a missing value of its field.
std::vector<std::pair<int, std::string>> or_missing(std::vector<std::pair<int, std::string>> v, size_t i)
{
    // Line i must contain field="..."; the name is cut out from between the quotes. v is taken by
    // value, so the caller's golden is left unchanged. The one line becomes four: the "or"
    // compound at the same depth, then isMissing and the original test one tab deeper, then the
    // closing tag.
    const auto [t, test] = v.at(i);
    const auto        f  = test.find("field=\"") + 7;
    const std::string field = test.substr(f, test.find('"', f) - f);
    // Inserting three extra lines shifts every later index. Callers therefore rewrite the higher
    // index first, as in or_missing(or_missing(g, 9), 3).
    v.erase(v.begin() + i);
    v.insert(v.begin() + i, { { t, "<CompoundPredicate booleanOperator=\"or\">" },
                              { t + 1, "<SimplePredicate field=\"" + field + "\" operator=\"isMissing\"/>" },
                              { t + 1, test },
                              { t, "</CompoundPredicate>" } });
    return v;
}

// Splits that send a missing value left (the root and its right child here)
// write their left branch's predicate as "or" of isMissing and the
// comparison, one tab deeper inside; everything else stays as it was.
TEST(PmmlNodes, MissingValuesGoingLeftInEveryForm)
{
    auto t         = three_splits(1, 2, 3, 4);
    t.missing_left = { true, false, true, false, false, false, false };
    std::string r, c;
    ModelExport::write_node_structure_gb_r(r, t, 0.0f, 1.0f, ModelExport::less_than);
    EXPECT_EQ(r, lines(or_missing(or_missing(chained_golden(0), 9), 3)));
    ModelExport::write_node_structure_gb_c(c, t, 0.0f, 1.0f, ModelExport::less_than);
    EXPECT_EQ(c, lines(or_missing(or_missing(chained_golden(3), 9), 3)));

    // The explicit form's expected text is derived from its unflagged output, split back into
    // (tabs, text) pairs.
    auto f = three_splits(0.25f, 0.75f, 0.5f, 1.0f);
    f.missing_left = t.missing_left;
    std::string plain, flagged;
    ModelExport::write_node_structure_rf_c(plain, three_splits(0.25f, 0.75f, 0.5f, 1.0f), 0.0, 1.0,
                                           ModelExport::less_than);
    ModelExport::write_node_structure_rf_c(flagged, f, 0.0, 1.0, ModelExport::less_than);
    std::vector<std::pair<int, std::string>> want;
    std::istringstream                       in(plain);
    for (std::string l; std::getline(in, l);) {
        const size_t k = l.find_first_not_of('\t');
        want.push_back({ int(k), l.substr(k) });
    }
    // These asserts pin which lines hold the root's and node 2's predicates. The or_missing
    // indices 3 and 16 depend on them.
    ASSERT_EQ(want[3].second, "<SimplePredicate field=\"double(x1)\" operator=\"lessThan\" value=\"0.5\"/>");
    ASSERT_EQ(want[16].second, "<SimplePredicate field=\"double(x3)\" operator=\"lessThan\" value=\"2.5\"/>");
    EXPECT_EQ(flagged, lines(or_missing(or_missing(want, 16), 3)));

    // A flag on a leaf, or none at all, writes nothing else.
    auto leaf_flag         = three_splits(1, 2, 3, 4);
    // All four flags sit on leaves (nodes 3 to 6), so the output must match the unflagged golden
    // exactly.
    leaf_flag.missing_left = { false, false, false, true, true, true, true };
    std::string l;
    ModelExport::write_node_structure_gb_r(l, leaf_flag, 0.0f, 1.0f, ModelExport::less_than);
    EXPECT_EQ(l, lines(chained_golden(0)));
}

TEST(PmmlNodes, MalformedTreesAreRefused)
{
    // Node 2's left child is set to 9, but the tree has only 7 nodes.
    auto t = three_splits(1, 2, 3, 4);
    t.left_child[2] = 9; // outside the tree
    std::string r;
    EXPECT_THROW(ModelExport::write_node_structure_gb_r(r, t, 0, 1, ModelExport::less_than), std::out_of_range);
    // Pointing node 2 back at the root makes a cycle. The explicit writer must throw out_of_range
    // for it, just as the chained writer does for the bad index.
    auto cyc           = three_splits(1, 2, 3, 4);
    cyc.right_child[2] = 0; // back to the root
    EXPECT_THROW(ModelExport::write_node_structure_rf_c(r, cyc, 0, 1, ModelExport::less_than), std::out_of_range);
}

// Nothing a PMML consumer would read otherwise: a NaN threshold ("x < NaN"
// holds for no value), a leaf without a finite value, a class probability
// outside [0, 1] (the distribution's record counts).
TEST(PmmlNodes, WhatPmmlCannotSayIsRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto        nan_split = three_splits(0.25f, 0.75f, 0.5f, 1.0f);
    // Node 1's threshold, the left child's split, becomes NaN. Both the chained and the explicit
    // writer must refuse it with the same message.
    nan_split.threshold[1] = nan;
    // Returns the runtime_error text, or an empty string when writing succeeds. Any other
    // exception type escapes and fails the test. The messages are compared word for word, so
    // rewording them in the writer breaks these checks.
    auto message = [](auto write) {
        std::string out;
        try {
            write(out);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::string no_threshold = "Export is not supported for a split whose threshold is not a number.";
    EXPECT_EQ(message([&](std::string& o) { ModelExport::write_node_structure_gb_r(o, nan_split, 0, 1, ModelExport::less_than); }),
              no_threshold);
    EXPECT_EQ(message([&](std::string& o) { ModelExport::write_node_structure_rf_c(o, nan_split, 0, 1, ModelExport::less_than); }),
              no_threshold);
    // Leaf b is NaN, +inf or -inf in turn. A non-finite leaf is refused before any score is
    // formed.
    for (const float v : { nan, inf, -inf }) {
        EXPECT_EQ(message([&](std::string& o) {
                      ModelExport::write_node_structure_gb_c(o, three_splits(1, v, 3, 4), 0, 1, ModelExport::less_than);
                  }),
                  "Export is not supported for a tree leaf without a finite value.");
    }
    // The explicit form treats a leaf as class 1's probability. NaN, values below 0, values above
    // 1 and infinity are all refused with one message.
    for (const float v : { nan, -0.5f, 1.5f, inf }) {
        EXPECT_EQ(message([&](std::string& o) {
                      ModelExport::write_node_structure_rf_c(o, three_splits(0.25f, v, 0.5f, 1.0f), 0, 1,
                                                             ModelExport::less_than);
                  }),
                  "Export is not supported for a classification leaf value outside [0, 1].");
    }
    // Splits at infinity mean what they say.
    auto at_inf         = three_splits(1, 2, 3, 4);
    // Infinite thresholds on the root and on node 2 are accepted; an empty message means nothing
    // was thrown.
    at_inf.threshold[0] = inf;
    at_inf.threshold[2] = -inf;
    EXPECT_EQ(message([&](std::string& o) { ModelExport::write_node_structure_gb_r(o, at_inf, 0, 1, ModelExport::less_than); }),
              "");
}

// A chain of splits, each the left child of the one before, nests its Nodes
// as deep as it is long; the indentation stops at 128 tabs, so the text grows
// linearly, and trees of ordinary depth are indented in full.
TEST(PmmlNodes, IndentationOfDeepChainsStops)
{
    // Split i tests x1 < n - i. Its left child is split i + 1, or leaf n for the last split, and
    // its right child is leaf n + 1 + i. That makes n splits and n + 1 leaves, node indices 0 to
    // 2n.
    const uint32_t             n = 300;
    ModelExport::tree_arrays_t t;
    for (uint32_t i = 0; i < n; i++)
        add(t, false, 0, 0, float(n - i), i + 1 < n ? i + 1 : n, n + 1 + i);
    for (uint32_t i = 0; i <= n; i++)
        add(t, true, float(i), 0, 0, 0, 0);
    std::string out;
    ModelExport::write_node_structure_gb_c(out, t, 0.0f, 1.0f, ModelExport::less_than);
    size_t deepest = 0, lines_seen = 0, nodes = 0;
    // The text ends in a newline, so the last line moves b to out.size() and the loop stops. Each
    // line's depth is its count of leading tabs.
    for (size_t b = 0; b < out.size(); lines_seen++) {
        const size_t e    = out.find('\n', b);
        const size_t tabs = out.find_first_not_of('\t', b) - b;
        deepest           = std::max(deepest, tabs);
        nodes += out.compare(b + tabs, 5, "<Node") == 0;
        b = e + 1;
    }
    // Without the cap, gb_c's root at 8 tabs would nest to about 308. The cap holds it at 128.
    EXPECT_EQ(deepest, 128u);
    EXPECT_EQ(nodes, n + 1);
    // Each of the n + 1 Nodes takes three lines: the open tag, one predicate and the close tag.
    EXPECT_EQ(lines_seen, 3 * n + 3);
    // About 200 characters per line is the allowance. Uncapped indentation would grow the text
    // with the square of the depth.
    EXPECT_LT(out.size(), size_t(n) * 3 * 200);
    std::string golden;
    ModelExport::write_node_structure_gb_c(golden, three_splits(1, 2, 3, 4), 0.0f, 1.0f, ModelExport::less_than);
    // A shallow tree is still indented exactly as the golden expects after writing the deep one.
    EXPECT_EQ(golden, lines(chained_golden(3)));
}

TEST(PmmlNumbers, TextsAreShortestAndExact)
{
    // Each text must parse back to the same float. Its mantissa, the part before any 'e', may hold
    // at most 10 digits: 9 significant digits plus a leading 0 as in "0.1".
    for (float v : { 0.1f, 1.0f / 3.0f, 16777217.0f, 1e-30f, -2.5f, 0.699999988f, 3.4e38f }) {
        const std::string s = ModelExport::float_text(v);
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
        int digits = 0;
        for (char ch : s.substr(0, s.find('e')))
            digits += ch >= '0' && ch <= '9';
        EXPECT_LE(digits, 10) << s; // at most 9 significant digits (plus a leading 0)
    }
    EXPECT_EQ(ModelExport::float_text(0.5f), "0.5");
    EXPECT_EQ(ModelExport::double_text(0.1), "0.1");
    // A float widened to double must still round-trip through double_text.
    EXPECT_EQ(std::strtod(ModelExport::double_text(double(0.7f)).c_str(), nullptr), double(0.7f));
    // All five XML special characters are escaped.
    EXPECT_EQ(ModelExport::xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // Whole numbers carry a point or an exponent (an integer literal wraps at
    // 2^31 in JPMML); class labels keep their shortest text.
    EXPECT_EQ(ModelExport::float_text(2147483648.0f), "2147483648.0");
    EXPECT_EQ(ModelExport::float_text(-0.0f), "-0.0");
    EXPECT_EQ(ModelExport::float_text(1.0f), "1.0");
    EXPECT_EQ(ModelExport::double_text(4294967296.0), "4294967296.0");
    EXPECT_EQ(ModelExport::double_text(9007199254740992.0), "9007199254740992.0");
    EXPECT_EQ(ModelExport::double_text(1e15), "1e+15");
    EXPECT_EQ(ModelExport::double_text(-3.0), "-3.0");
    // label_text drops the ".0" that float_text and double_text would add.
    EXPECT_EQ(ModelExport::label_text(1.0), "1");
    EXPECT_EQ(ModelExport::label_text(0.5), "0.5");
}

// A booster whose trees test only features 0 and 5 declares x1 .. x6; each
// tree's own schema lists the fields it splits on.
TEST(PmmlDocument, DeclaresFieldsUpToTheLargestFeature)
{
    // Two trees split on features 5 and 0. The document must declare x1 to x6, and the count of
    // DataField names starting with "x" leaves the target y out.
    auto ens = std::make_shared<tree::TreeEnsembleModel>(dravik::regression, 2);
    auto tm  = std::make_shared<tree::TreeModel>(dravik::regression, 2, 3);
    tm->nodes[0].feature     = 5;
    tm->nodes[0].threshold   = 0.5f;
    tm->nodes[0].left_child  = 1;
    tm->nodes[0].right_child = 2;
    tm->nodes[1].is_leaf     = 1;
    tm->nodes[1].leaf_label  = 1.0f;
    tm->nodes[2].is_leaf     = 1;
    tm->nodes[2].leaf_label  = 2.0f;
    tm->num_leaves           = 2;
    ens->insert_tree(tm);
    auto tm2 = std::make_shared<tree::TreeModel>(*tm);
    tm2->nodes[0].feature = 0;
    ens->insert_tree(tm2);
    // mkstemp replaces the Xs and creates the file, which is closed at once. The ModelExport
    // temporary writes to the path during construction, and the file is read and removed
    // afterwards.
    char tmpl[] = "/tmp/dravik_export_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // Base score 0.25, learning rate 0.5 and no class labels for regression.
    ModelExport(tmpl, "pmml-4.4", { ens }, dravik::ensemble_t::boosting, 0.25, 0.5, dravik::compare_t::less_than, {},
                dravik::regression, "t");
    std::ifstream     in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    std::remove(tmpl);
    size_t n = 0;
    for (size_t p = doc.find("<DataField name=\"x"); p != std::string::npos; p = doc.find("<DataField name=\"x", p + 1))
        n++;
    EXPECT_EQ(n, 6u);
    EXPECT_NE(doc.find("<DataField name=\"x6\""), std::string::npos);
    // The first tree's MiningSchema lists x6 alone and the second's x1 alone.
    EXPECT_NE(doc.find("\t\t\t\t\t<MiningSchema>\n\t\t\t\t\t\t<MiningField name=\"x6\"/>\n\t\t\t\t\t</MiningSchema>"),
              std::string::npos);
    EXPECT_NE(doc.find("\t\t\t\t\t<MiningSchema>\n\t\t\t\t\t\t<MiningField name=\"x1\"/>\n\t\t\t\t\t</MiningSchema>"),
              std::string::npos);
    // Learning rate 0.5 is in every tree's scores, base score 0.25 is the
    // Target's constant (a double there, added to the trees' sum).
    EXPECT_EQ(doc.find("rescaleFactor"), std::string::npos);
    // The base score appears once, as the Target's rescaleConstant, and never as a rescaleFactor.
    EXPECT_NE(doc.find("\t\t<Targets>\n\t\t\t<Target field=\"y\" rescaleConstant=\"0.25\"/>\n\t\t</Targets>\n"),
              std::string::npos);
    // The text is split at the second Segment so that each half holds one tree. Each must score
    // its root 0.5 * 2 = 1.0 and its left split 0.5 * 1 = 0.5.
    const size_t second = doc.find("<Segment id=\"2\">");
    ASSERT_NE(second, std::string::npos);
    for (const std::string& tree : { doc.substr(0, second), doc.substr(second) }) {
        EXPECT_NE(tree.find("<Node score=\"1.0\">\n\t\t\t\t\t\t<True/>"), std::string::npos);
        EXPECT_NE(tree.find("<Node score=\"0.5\">"), std::string::npos);
    }
    // "PMML" in capitals is not the format.
    EXPECT_THROW(ModelExport("/tmp/x", "PMML", { ens }, dravik::ensemble_t::boosting, 0, 1,
                             dravik::compare_t::less_than, {}, dravik::regression, ""),
                 std::runtime_error);
}

// Classification boosters carry no Target and the learning rate in every
// score; a base score is the intercept of the final model's tables (the
// second class's alone for the logit), which then computes in double, and
// a base score of 0 leaves the document as it has always been. Trees of one
// split on x1 into leaves 1 and 2 (the root Node scores the right leaf).
TEST(PmmlDocument, ClassificationBaseScoreIsTheFinalIntercept)
{
    // One split x1 < 0.5 with leaves a on the left and b on the right.
    auto tree_of = [](float a, float b) {
        auto tm                  = std::make_shared<tree::TreeModel>(dravik::regression, 2, 3);
        tm->nodes[0].feature     = 0;
        tm->nodes[0].threshold   = 0.5f;
        tm->nodes[0].left_child  = 1;
        tm->nodes[0].right_child = 2;
        tm->nodes[1].is_leaf     = 1;
        tm->nodes[1].leaf_label  = a;
        tm->nodes[2].is_leaf     = 1;
        tm->nodes[2].leaf_label  = b;
        tm->num_leaves           = 2;
        return tm;
    };
    auto count = [](const std::string& doc, const std::string& text) {
        size_t n = 0;
        for (size_t p = doc.find(text); p != std::string::npos; p = doc.find(text, p + 1))
            n++;
        return n;
    };
    // k = 2 builds one ensemble and k = 3 builds one per class, each of two trees. Labels are 0
    // and 1, plus 2 for k = 3.
    for (const uint32_t k : { 2u, 3u })
        for (const double base : { 0.25, 0.0 }) {
            std::vector<std::shared_ptr<tree::TreeEnsembleModel>> ensembles;
            std::vector<double>                                   labels { 0.0, 1.0 };
            for (uint32_t c = 0; c < (k == 2 ? 1u : k); c++) {
                auto ens = std::make_shared<tree::TreeEnsembleModel>(dravik::regression, 2);
                ens->insert_tree(tree_of(1.0f, 2.0f));
                ens->insert_tree(tree_of(1.0f, 2.0f));
                ensembles.push_back(ens);
            }
            if (k == 3)
                labels.push_back(2.0);
            // mkstemp overwrites its template, so a fresh template is declared on each pass.
            char      tmpl[] = "/tmp/dravik_export_XXXXXX";
            const int fd     = mkstemp(tmpl);
            ASSERT_GE(fd, 0);
            close(fd);
            ModelExport(tmpl, "pmml", ensembles, dravik::ensemble_t::boosting, base, 0.5,
                        dravik::compare_t::less_than, labels, dravik::classification, "t");
            std::ifstream     in(tmpl);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string doc = ss.str();
            std::remove(tmpl);
            EXPECT_EQ(doc.find("<Target"), std::string::npos);
            // Every tree: the root 0.5 * 2, its split 0.5 * 1.
            const size_t classes = k == 2 ? 1 : k;
            // Two trees per ensemble, each with root score 1.0 and inner split 0.5.
            EXPECT_EQ(count(doc, "<Node score=\"1.0\">\n\t\t\t\t\t\t\t\t\t<True/>\n\t\t\t\t\t\t\t\t\t<Node score=\"0.5\">"),
                      2 * classes)
                << k;
            const std::string norm = k == 2 ? "logit" : "softmax";
            const std::string final_model
                = "<RegressionModel functionName=\"classification\" normalizationMethod=\"" + norm + "\"";
            // The float math context is declared only when the base score is 0.
            EXPECT_EQ(count(doc, final_model + (base == 0.0 ? " x-mathContext=\"float\">" : ">")), 1u) << k;
            // The base 0.25 lands in one of the two tables for the logit and in every table for
            // softmax. The rest hold 0.0: with base 0.25 that is 1 for k = 2 and 0 for k = 3, and
            // with base 0 it is all k.
            const size_t with_base = base == 0.0 ? 0 : (k == 2 ? 1 : k);
            EXPECT_EQ(count(doc, "<RegressionTable intercept=\"0.25\""), with_base) << k;
            EXPECT_EQ(count(doc, "<RegressionTable intercept=\"0.0\""), k - with_base) << k;
        }
}

// A learning rate or base score that float cannot hold, or a score beyond
// float, is refused, and no file is left behind.
TEST(PmmlDocument, ScoresBeyondFloatAreRefused)
{
    auto ens = std::make_shared<tree::TreeEnsembleModel>(dravik::regression, 2);
    auto tm  = std::make_shared<tree::TreeModel>(dravik::regression, 2, 1);
    tm->nodes[0].is_leaf    = 1;
    // A leaf near float's maximum: rate 2 would give 6e38, past float's range.
    tm->nodes[0].leaf_label = 3e38f;
    tm->num_leaves          = 1;
    ens->insert_tree(tm);
    const std::string path = "/tmp/dravik_export_float_range.pmml";
    // The path is removed first, so the fopen check shows that a refused export leaves no file
    // behind.
    std::remove(path.c_str());
    auto message = [&](double base, double lr) {
        try {
            ModelExport(path, "pmml", { ens }, dravik::ensemble_t::boosting, base, lr, dravik::compare_t::less_than, {},
                        dravik::regression, "t");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A rate of 1e-300 and a base of 1e300 both fall outside float, and each gets the same
    // refusal.
    EXPECT_EQ(message(0.0, 1e-300), "Export needs a learning rate and a base score within the range of float.");
    EXPECT_EQ(message(1e300, 1.0), "Export needs a learning rate and a base score within the range of float.");
    EXPECT_EQ(message(0.0, 2.0),
              "A tree's score (learning rate times leaf value plus base score) is beyond the range of float.");
    EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
    // Rate 1 keeps 3e38 within float, so export succeeds, and the file it wrote is removed.
    EXPECT_EQ(message(0.0, 1.0), "");
    std::remove(path.c_str());
}

// A global C++ locale with a decimal comma and digit grouping changes nothing.
struct CommaPunct : std::numpunct<char> {
    // A comma decimal point and '.' grouping every three digits. A locale-aware stream would write
    // 1234.5 as "1.234,5".
    char        do_decimal_point() const override { return ','; }
    char        do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(PmmlNumbers, LocaleIndependent)
{
    std::string before;
    ModelExport::write_node_structure_gb_r(before, three_splits(1234.5f, 2, 3, 0.25f), 0.0f, 1.0f,
                                           ModelExport::less_than);
    // locale::global returns the previous global locale. It is restored before the comparisons so
    // later tests run under the old one.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    std::string       after;
    ModelExport::write_node_structure_gb_r(after, three_splits(1234.5f, 2, 3, 0.25f), 0.0f, 1.0f,
                                           ModelExport::less_than);
    std::locale::global(old);
    EXPECT_EQ(after, before);
    // The score is still written with a point and no grouping.
    EXPECT_NE(after.find("score=\"1234.5\""), std::string::npos);
}

// Ensembles built from an import: parts of the tree list, leaves and splits.
TEST(ImportedEnsemble, PartsLeavesAndSplits)
{
    char tmpl[] = "/tmp/dravik_lgb_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string text;
    // Tree t: one leaf of value t, except tree 0, which splits x5 <= 0.5.
    text += "Tree=0\nnum_leaves=2\nsplit_feature=5\nthreshold=0.5\ndecision_type=2\nleft_child=-1\n"
            "right_child=-2\nleaf_value=-1 1\nshrinkage=1\n\n";
    for (int t = 1; t < 10; t++)
        text += "Tree=" + std::to_string(t) + "\nnum_leaves=1\nsplit_feature=\nthreshold=\ndecision_type=\nleft_child=\nright_child=\nleaf_value="
                + std::to_string(t) + "\nshrinkage=1\n\n";
    // The whole text must be written in one call before the file is closed and imported.
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    auto rec = std::make_shared<tree::ModelImport>(tmpl, "lightgbm", dravik::ensemble_t::boosting);
    std::remove(tmpl);
    ASSERT_EQ(rec->get_num_trees(), 10u);

    for (uint32_t part = 0; part < 3; part++) {
        tree::TreeEnsembleModel e(dravik::regression, 2);
        // Each part takes 3 consecutive trees starting at part * 3, so the parts cover trees 0 to
        // 8.
        e.import(rec, 3, part);
        ASSERT_EQ(e.trees.size(), 3u);
        for (uint32_t i = 0; i < 3; i++) {
            const auto& tm = *e.trees[i];
            const uint32_t t = part * 3 + i; // tree 9 is never used
            if (t == 0) {
                ASSERT_EQ(tm.num_nodes, 3u);
                EXPECT_EQ(tm.nodes[0].is_leaf, 0u);
                EXPECT_EQ(tm.nodes[0].feature, 5u);
                // The "<=" split is imported as a strict comparison against the next float above
                // 0.5. This way x = 0.5 still goes left.
                EXPECT_EQ(tm.nodes[0].threshold, std::nextafter(0.5f, 1.0f));
                EXPECT_EQ(tm.num_leaves, 2u);
            } else {
                ASSERT_EQ(tm.num_nodes, 1u);
                EXPECT_EQ(tm.nodes[0].is_leaf, 1u);
                EXPECT_EQ(tm.nodes[0].leaf_label, float(t));
                // Regression leaves carry no class probabilities.
                EXPECT_EQ(tm.nodes[0].leaf_proba, nullptr);
            }
        }
        // One predictor is built per imported tree.
        EXPECT_EQ(e.tree_predictors.size(), 3u);
    }
    tree::TreeEnsembleModel none(dravik::regression, 2);
    // Asking for 11 trees when only 10 exist yields an empty ensemble, not an error, while asking
    // for 0 trees throws logic_error.
    none.import(rec, 11, 0);
    EXPECT_TRUE(none.trees.empty());
    EXPECT_THROW(none.import(rec, 0, 0), std::logic_error);
}

} // namespace
