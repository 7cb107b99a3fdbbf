// The model-file readers on small hand-made files: the worked examples, every
// refusal with its message, and the checks every imported tree passes.
#include <gtest/gtest.h>

#include "test_util.h"

#include <unistd.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ModelImport.h"
#include "ModelImportUtil.h"

using tree::ModelImport;

namespace {

// Shorthands for the two ensemble kinds the importer is built with. load and error default to
// BOOSTING, so a case passes FOREST only where the kind changes the result: averaged ONNX
// regressors, PMML forests and classifier probabilities.
constexpr auto BOOSTING = dravik::ensemble_t::boosting;
constexpr auto FOREST   = dravik::ensemble_t::forest;

// Returns the next float above x. For any float x that is not NaN, x <= t holds exactly when x <
// up(t). A reader that turns a file's "<=" into the module's strict "<" is therefore expected to
// store up(t). For example, up(0.5f) is 0.5 + 2^-24, the threshold the LightGBM, CatBoost and ONNX
// worked examples check.
float up(float x) { return std::nextafter(x, std::numeric_limits<float>::infinity()); }

// The module's floating-point mode (flush-to-zero, denormals-are-zero) on
// this thread for the scope's life.
class FlushToZeroScope {
public:
    // Reads MXCSR once, before changing anything, so the destructor can restore the exact word,
    // rounding mode and exception masks included.
    FlushToZeroScope()
        : saved_(_mm_getcsr())
    {
        // ORs the two mode bits into the saved word instead of writing a fixed value. Only
        // flush-to-zero and denormals-are-zero change; every other MXCSR field stays as the thread
        // had it.
        _mm_setcsr(saved_ | 0x8040u);
    }
    // Restores the whole saved word rather than clearing the two bits. A thread that already
    // flushed subnormals before the scope keeps doing so after it. Nested scopes must end in
    // reverse order for this to hold.
    ~FlushToZeroScope() { _mm_setcsr(saved_); }

private:
    // The MXCSR word captured at construction; nothing modifies it afterwards.
    unsigned saved_;
};

// One scratch file per test, removed at the end.
class ImportTest : public ::testing::Test {
protected:
    // Gives each test its own uniquely named scratch file, so concurrent runs of the suite never
    // write into each other's model files.
    void SetUp() override
    {
        // mkstemp rewrites the trailing six X characters in place, so the template must be a
        // writable array, not a pointer to a string literal.
        char tmpl[] = "/tmp/dravik_import_XXXXXX";
        const int fd = mkstemp(tmpl);
        // A failed ASSERT in SetUp ends the test before its body runs, so no test body sees an
        // empty path_.
        ASSERT_GE(fd, 0);
        // Only the file name is kept. write reopens the file by path through stdio on every call,
        // so the descriptor from mkstemp is closed at once.
        close(fd);
        path_ = tmpl;
    }
    // Removes the scratch file after every test, failed ones included; a failing remove is
    // ignored.
    void TearDown() override { std::remove(path_.c_str()); }

    // Replaces the scratch file's whole content. "wb" truncates what an earlier call wrote, so one
    // test can load many documents in turn. Binary mode writes carriage returns and NUL bytes
    // (ONNX payloads, CR line ends) exactly as given. Returns path_ for callers that need the
    // name.
    const std::string& write(const std::string& bytes)
    {
        FILE* f = std::fopen(path_.c_str(), "wb");
        // Writes the bytes in one call with no error check. A short write would surface later as a
        // parse refusal, not here.
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path_;
    }
    // Writes the bytes, then constructs the importer on the scratch file. A refusal throws out of
    // this helper and fails the test, so it is used only for documents expected to import.
    std::unique_ptr<ModelImport> load(const std::string& bytes, const std::string& type,
                                      dravik::ensemble_t kind = BOOSTING)
    {
        write(bytes);
        // The importer takes only a path, so the content must be on disk before construction. That
        // is why write always runs first.
        return std::make_unique<ModelImport>(path_, type, kind);
    }
    // Writes the bytes and returns the message error_of reports for constructing an importer on
    // them. The ModelImport is a local inside the lambda, so only the construction's outcome
    // matters.
    std::string error(const std::string& bytes, const std::string& type, dravik::ensemble_t kind = BOOSTING)
    {
        write(bytes);
        return error_of([&] { ModelImport m(path_, type, kind); });
    }
    // The suffix most refusal messages end with: " in " followed by the scratch path. Messages
    // that lack it, such as the empty PMML document or the node interconnect failure, are spelled
    // out in full where they occur.
    std::string in() const { return " in " + path_; }

    // The scratch file name set by SetUp. The same file is rewritten by every load or error call
    // within one test.
    std::string path_;
};

// ---------------------------------------------------------------- dispatch and scanning

TEST_F(ImportTest, DispatchByTypePrefix)
{
    // A file that cannot be opened is reported before its type is looked at. Otherwise "nonsense"
    // would be refused as an unknown type instead.
    EXPECT_EQ(error_of([] { ModelImport m("/nonexistent/model", "nonsense", BOOSTING); }),
              "could not open file /nonexistent/model");
    // The message listing every accepted type name. An empty file with an unknown type gets it, so
    // the type is checked after the file opens but before any reading.
    const std::string refused = "non-supported input file type (accepted types: pmml, onnx, xgb_json, lightgbm, cb_json)";
    EXPECT_EQ(error("", "nonsense"), refused);
    // "cb_jsonx" is refused, while "pmml_v4", "onnx_ml", "xgb_json_v2" and "lightgbm_text" below
    // reach their readers. In these cases a known name followed by '_' selects a reader; one
    // followed by a letter does not.
    EXPECT_EQ(error("", "cb_jsonx"), refused);
    // An empty file reaches the reader the prefix selects, which refuses it.
    EXPECT_EQ(error("", "pmml_v4"), "Could not parse any trees from PMML");
    EXPECT_EQ(error("", "onnx_ml"), "parse error 23" + in());
    EXPECT_EQ(error("", "xgb_json_v2"), "malformed JSON (The document is empty.) in line 1" + in());
    EXPECT_EQ(error("", "lightgbm_text"), "no trees found" + in());
    EXPECT_EQ(error("", "cb_json"), "malformed JSON (The document is empty.) in line 1" + in());
}

TEST(ImportScanning, SharedRoutines)
{
    // find_string consumes the stream up to and including the first match. After "ab" is found in
    // "aab" nothing is left, so get returns EOF.
    std::istringstream aab("aab");
    EXPECT_TRUE(ModelImport::find_string(aab, "ab"));
    EXPECT_EQ(aab.get(), EOF);
    std::istringstream ax("ax");
    // A stream without a match is read to its end and reports false.
    EXPECT_FALSE(ModelImport::find_string(ax, "ab"));
    // Checks the restart after a partial match. In "aaabx" the first "aa" is followed by a third
    // 'a', and the match starting at index 1 must still be found. After it the stream holds only
    // 'x'.
    std::istringstream aaab("aaabx");
    EXPECT_TRUE(ModelImport::find_string(aaab, "aab"));
    EXPECT_EQ(aaab.get(), 'x');

    // parse_string compares the text at the stream's current position with the whole pattern.
    // Characters after the match ("x") do not matter, but a text that stops early or differs
    // ("Clx") fails.
    std::istringstream s("Classifierx");
    EXPECT_TRUE(ModelImport::parse_string(s, "Classifier"));
    std::istringstream t("Clx");
    EXPECT_FALSE(ModelImport::parse_string(t, "Classifier"));

    // remove_white_space strips only leading blanks and tabs: "\t  x " becomes "x ", keeping its
    // trailing space. The string is changed in place through the pointer.
    std::string w = "\t  x ";
    ModelImport::remove_white_space(&w);
    EXPECT_EQ(w, "x ");
    // find_attribute returns the index of the first equal name (1, not 2, for the repeated "b")
    // and -1 when no name matches.
    EXPECT_EQ(ModelImport::find_attribute({ "a", "b", "b" }, "b"), 1);
    EXPECT_EQ(ModelImport::find_attribute({ "a" }, "c"), -1);
}

// Checks the helpers that turn a file's double threshold into the float the module compares with
// "<". The samples include a value between two floats (0.1), one beyond the float range (1e300),
// one at its edge (3.4e38), values near zero and zero itself.
TEST(ImportThresholds, StrictTestMatchesTheFilesComparison)
{
    using namespace tree::import_util;
    // x <= t for float32 x holds exactly when x < the stored threshold.
    const double ts[] = { 0.1, 0.5, -2.75, 1e-30, 0.44983910024166113, 3.4e38, 1e300, -1e300, 0.0 };
    for (double t : ts) {
        // Requires strict_from_le_f64(t) to be a float s with x < s exactly when x <= t, for every
        // normal float x. strict_from_lt_f64(t) does the same for x < t. For t = 0.1, which lies
        // between two floats, both must be the float just above 0.1.
        const float le = strict_from_le_f64(t);
        const float lt = strict_from_lt_f64(t);
        // float_at_or_below(t) is the largest float not above t. The probes are its lower
        // neighbour, itself and the next two floats, which straddle t whichever way t rounds.
        const float b  = float_at_or_below(t);
        for (float x : { std::nextafter(b, -INFINITY), b, up(b), up(up(b)) }) {
            // Subnormal probes are skipped. The module runs with denormals-are-zero, where such an
            // x compares as zero, so the exact relation is not required for them.
            if (std::fpclassify(x) == FP_SUBNORMAL)
                continue;
            // Compared in double so that t keeps its full precision; widening x from float to
            // double is exact.
            EXPECT_EQ(x < le, double(x) <= t) << t << " " << x;
            EXPECT_EQ(x < lt, double(x) < t) << t << " " << x;
        }
    }
    // For a float t, "<=" becomes the next float up and "<" keeps t unchanged, since the file's
    // value is already representable.
    EXPECT_EQ(strict_from_le_f32(0.5f), up(0.5f));
    EXPECT_EQ(strict_from_lt_f32(0.5f), 0.5f);
    // Never a subnormal threshold: with denormals as zero it would act as 0.
    EXPECT_EQ(strict_from_le_f32(0.0f), FLT_MIN);
}

// The mapping of thresholds must not depend on the thread's floating-point
// mode: the module's methods run with flush-to-zero and denormals-are-zero.
TEST(ImportThresholds, MappingIgnoresFlushToZeroAndDenormalsAreZero)
{
    using namespace tree::import_util;
    // denorm_min is the smallest positive subnormal, and FLT_MIN - sub is the largest subnormal.
    // Together with FLT_MIN they put samples on both sides of the lower edge of the normal range,
    // with both signs.
    const float  sub = std::numeric_limits<float>::denorm_min();
    const float  f32s[] = { 0.0f, -0.0f, FLT_MIN, -FLT_MIN, sub, -sub, FLT_MIN - sub, -(FLT_MIN - sub), 0.5f, -3.25f,
                            FLT_MAX, -FLT_MAX };
    // The double samples include values inside the float subnormal range (1e-40), below every
    // positive float (1e-300, 4.9e-324), between floats (0.1) and above the float range (1e300),
    // each with its sign.
    const double f64s[] = { 0.0, -0.0, double(FLT_MIN), -double(FLT_MIN), double(sub), -double(sub), 1e-40, -1e-40,
                            1e-300, -1e-300, 4.9e-324, -4.9e-324, 0.1, -0.1, 1e300, -1e300 };
    // Returns the raw bit pattern, so +0 and -0 count as different results where operator== on
    // floats would call them equal.
    auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    // Applies every mapping to every sample and collects the result bits in a fixed order, so two
    // runs can be compared as a single vector.
    auto run = [&]() {
        std::vector<uint32_t> r;
        for (float t : f32s)
            r.insert(r.end(), { bits(strict_from_le_f32(t)), bits(strict_from_lt_f32(t)) });
        for (double t : f64s)
            r.insert(r.end(), { bits(strict_from_le_f64(t)), bits(strict_from_lt_f64(t)), bits(float_at_or_below(t)),
                                bits(float_at_or_above(t)) });
        return r;
    };
    // Runs once in the thread's usual mode and once under flush-to-zero and denormals-are-zero.
    // The two vectors must be identical, including results that are themselves subnormal, such as
    // float_at_or_above(1e-300).
    const std::vector<uint32_t> plain = run();
    std::vector<uint32_t>       flushed;
    {
        FlushToZeroScope ftz;
        // The scope closes before the comparison, so EXPECT_EQ and everything after it run in the
        // thread's original mode.
        flushed = run();
    }
    EXPECT_EQ(plain, flushed);

    // Rows at -0, 0, +-FLT_MIN and their normal neighbours take the file's
    // branch (compared here without flushing); no threshold is subnormal.
    const float xs[] = { -0.0f, 0.0f, FLT_MIN, -FLT_MIN, up(FLT_MIN), -up(FLT_MIN), 1.0f, -1.0f };
    // A threshold is never a positive subnormal (read as 0 it would send 0 right).
    auto positive_subnormal = [](float t) { return std::fpclassify(t) == FP_SUBNORMAL && t > 0.0f; };
    // For every float sample, neither strict threshold may be a positive subnormal. Rows at signed
    // zero, at plus or minus FLT_MIN and at their normal neighbours must branch exactly as the
    // file's own comparison does.
    for (float t : f32s) {
        EXPECT_FALSE(positive_subnormal(strict_from_le_f32(t))) << t;
        EXPECT_FALSE(positive_subnormal(strict_from_lt_f32(t))) << t;
        for (float x : xs) {
            EXPECT_EQ(x < strict_from_le_f32(t), x <= t) << "x <= " << t << " at " << x;
            EXPECT_EQ(x < strict_from_lt_f32(t), x < t) << "x < " << t << " at " << x;
        }
    }
    // The double thresholds must agree on the same rows. This includes 4.9e-324 and 1e-300, whose
    // nearest float is a zero, and 1e-40, which falls between subnormal floats.
    for (double t : f64s) {
        for (float x : xs) {
            EXPECT_EQ(x < strict_from_le_f64(t), double(x) <= t) << "x <= " << t << " at " << x;
            EXPECT_EQ(x < strict_from_lt_f64(t), double(x) < t) << "x < " << t << " at " << x;
        }
    }
    // At -0 the "<=" threshold is FLT_MIN, not up(-0.0f), which would be denorm_min. x <= -0 also
    // holds for +0, and a normal threshold keeps that true even when subnormals read as zero.
    EXPECT_EQ(strict_from_le_f32(-0.0f), FLT_MIN);
    // 1e-40 is not a float. float_at_or_above returns its rounding to float if that rounding is
    // not below 1e-40, otherwise the next float up. The expectation is computed outside any scope,
    // so the subnormal result is exact.
    EXPECT_EQ(float_at_or_above(1e-40), float(1e-40) >= 1e-40 ? float(1e-40) : up(float(1e-40)));
    // The float at or below -1e-300 is -denorm_min, not -0: -0 is above -1e-300. So these two
    // helpers do return subnormals; only the strict thresholds avoid positive ones.
    EXPECT_EQ(bits(float_at_or_below(-1e-300)), bits(-sub));
    EXPECT_EQ(bits(float_at_or_above(1e-300)), bits(sub));
    // Beyond the float range the helpers saturate: downwards to FLT_MAX, upwards to +inf.
    EXPECT_EQ(float_at_or_below(1e300), FLT_MAX);
    EXPECT_EQ(float_at_or_above(1e300), INFINITY);
}

// "x <= +inf" holds for every number: it is stored as "x >= -inf", the strict
// test against -inf with the producer's true branch on the right.
TEST(ImportThresholds, LessOrEqualAtPlusInfinityHoldsForEveryNumber)
{
    using namespace tree::import_util;
    // The rows include both infinities, FLT_MAX and its negation. These are the only floats where
    // "x <= t" for a very large t could differ from a plain strict test.
    const float xs[] = { -INFINITY, -FLT_MAX, -1.0f, 0.0f, 1.0f, 3.4e38f, FLT_MAX, INFINITY };
    for (float t : { INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 0.5f }) {
        // strict_split_t carries a threshold and a swap flag. With swap set, the producer's true
        // branch is taken when x < threshold fails, so it sits on the right.
        const strict_split_t s32 = strict_split_from_le_f32(t), s64 = strict_split_from_le_f64(t);
        // Only t = +inf needs the swap. No float s satisfies +inf < s, so "x <= +inf" is stored as
        // "not x < -inf". For t = FLT_MAX the plain threshold +inf already works.
        EXPECT_EQ(s32.swap, t == INFINITY);
        // The float and double forms of the same t must agree on every row, with the swap applied
        // before comparing.
        for (const strict_split_t& s : { s32, s64 })
            for (float x : xs)
                EXPECT_EQ(s.swap ? !(x < s.threshold) : x < s.threshold, x <= t) << "x <= " << t << " at " << x;
    }
    // 1e300 is above FLT_MAX, yet x <= 1e300 fails for x = +inf. A threshold of +inf without swap
    // gives exactly that, because x < +inf fails only at +inf.
    EXPECT_FALSE(strict_split_from_le_f64(1e300).swap); // above FLT_MAX, but +inf still fails it
    EXPECT_EQ(strict_split_from_le_f64(1e300).threshold, INFINITY);
}

// ---------------------------------------------------------------- LightGBM

std::string lgb_tree(const std::string& body, int id = 0) { return "Tree=" + std::to_string(id) + "\n" + body + "shrinkage=1\n\n"; }

// Two splits and three leaves. A child entry of -k-1 names leaf k, and the expectations place leaf
// k at node 2 + k, after the inner nodes. Traced: node 0 splits feature 2 at 0.5, left to inner
// node 1, right to leaf 1 = node 3. Node 1 splits feature 0 at 1.5 into leaf 0 = node 2 and leaf 2
// = node 4.
const std::string LGB_EXAMPLE = "num_leaves=3\nsplit_feature=2 0\nthreshold=0.5 1.5\ndecision_type=2 2\n"
                                "left_child=1 -1\nright_child=-2 -3\nleaf_value=0.5 0.25 -1\n";

TEST_F(ImportTest, LightGBMWorkedExample)
{
    // The header's max_feature_idx=3 gives num_features 4. get_min_num_features is 3, the highest
    // split feature (2) plus one. "Tree=3" is accepted as the first tree's id. With no objective
    // in the header, task_valid is false, the base score is 0 and the learning rate 1.
    auto m = load("tree\nversion=v4\nmax_feature_idx=3\n\n" + lgb_tree(LGB_EXAMPLE, 3) + "end of trees\n", "lightgbm");
    ASSERT_EQ(m->get_num_trees(), 1u);
    EXPECT_EQ(m->tree_node_is_leaf()[0], (std::vector<bool> { false, false, true, true, true }));
    EXPECT_EQ(m->tree_node_feature()[0][0], 2u);
    EXPECT_EQ(m->tree_node_feature()[0][1], 0u);
    EXPECT_EQ(m->tree_node_left_child()[0][0], 1u);
    // The right child of node 0 is node 3, not 2: the entry -2 names leaf 1, and the leaves follow
    // the two inner nodes.
    EXPECT_EQ(m->tree_node_right_child()[0][0], 3u);
    EXPECT_EQ(m->tree_node_left_child()[0][1], 2u);
    EXPECT_EQ(m->tree_node_right_child()[0][1], 4u);
    // decision_type 2 on both splits is a "<=" test, so 0.5 and 1.5 are stored as up(0.5f) and
    // up(1.5f).
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(0.5f));
    EXPECT_EQ(m->tree_node_threshold()[0][1], up(1.5f));
    // Inner nodes hold 0. The leaves hold 0.5, 0.25 and -1 in leaf order at nodes 2, 3 and 4.
    EXPECT_EQ(m->tree_node_leaf_value()[0], (std::vector<float> { 0, 0, 0.5f, 0.25f, -1.0f }));
    // Each node's leaf vector holds its single leaf value, the inner nodes' zeros included, so
    // single-output readers fill both forms.
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(m->tree_node_leaf_vector()[0][i], std::vector<float> { m->tree_node_leaf_value()[0][i] });
    EXPECT_EQ(m->compare_type(), dravik::compare_t::less_or_equal);
    EXPECT_TRUE(m->base_score_valid() && m->base_score() == 0.0 && m->learning_rate() == 1.0);
    EXPECT_FALSE(m->task_valid());
    EXPECT_EQ(m->num_features(), 4u);
    EXPECT_EQ(m->get_min_num_features(), 3u);

    // A second tree without "num_leaves=" keeps the leaf count; a single leaf.
    m = load(lgb_tree(LGB_EXAMPLE) + lgb_tree("split_feature=0 1\nthreshold=1 2\ndecision_type=2 2\nleft_child=1 -1\n"
                                              "right_child=-2 -3\nleaf_value=1 2 3\n", 1)
                 + lgb_tree("num_leaves=1\nsplit_feature=\nthreshold=\ndecision_type=\nleft_child=\nright_child=\n"
                            "leaf_value=0.75\n", 2),
             "lightgbm");
    // Tree 1 has no num_leaves line, yet it reads as three leaves, and its leaf 2 (value 3) lands
    // at node 4. Tree 2 has num_leaves=1 and empty split lists, and becomes a single leaf node
    // holding 0.75.
    ASSERT_EQ(m->get_num_trees(), 3u);
    EXPECT_EQ(m->tree_node_leaf_value()[1][4], 3.0f);
    EXPECT_EQ(m->tree_node_is_leaf()[2], std::vector<bool> { true });
    EXPECT_EQ(m->tree_node_leaf_value()[2][0], 0.75f);
}

// Three splits, so that a tree read after it would find stale lengths.
const std::string LGB_WIDE = "num_leaves=4\nsplit_feature=0 1 2\nthreshold=1 2 3\ndecision_type=2 2 2\n"
                             "left_child=1 2 -1\nright_child=-2 -3 -4\nleaf_value=1 2 3 4\n";

// Builds the same two trees from several key orders and block endings, and requires each result to
// match the ordered file.
TEST_F(ImportTest, LightGBMTreeKeysInAnyOrder)
{
    // LightGBM reads a tree's keys in any order; the tree is built when its
    // block ends (empty line or end of file).
    auto same = [&](const ModelImport& a, const ModelImport& b, size_t t) {
        EXPECT_EQ(a.tree_node_is_leaf()[t], b.tree_node_is_leaf()[t]);
        EXPECT_EQ(a.tree_node_feature()[t], b.tree_node_feature()[t]);
        EXPECT_EQ(a.tree_node_threshold()[t], b.tree_node_threshold()[t]);
        EXPECT_EQ(a.tree_node_left_child()[t], b.tree_node_left_child()[t]);
        EXPECT_EQ(a.tree_node_right_child()[t], b.tree_node_right_child()[t]);
        EXPECT_EQ(a.tree_node_leaf_value()[t], b.tree_node_leaf_value()[t]);
        EXPECT_EQ(a.tree_node_missing_left()[t], b.tree_node_missing_left()[t]);
    };
    // EX uses decision_type 10 on its second split, so the missing-value direction differs between
    // its nodes and missing_left is compared too. EX is the tree whose key order varies.
    const std::string EX = "num_leaves=3\nsplit_feature=2 0\nthreshold=0.5 1.5\ndecision_type=2 10\n"
                           "left_child=1 -1\nright_child=-2 -3\nleaf_value=0.5 0.25 -1\n";
    // LGB_WIDE comes first with three splits. A second tree read with lengths left over from it
    // would differ from the reference.
    auto ordered = load(lgb_tree(LGB_WIDE) + lgb_tree(EX, 1) + "end of trees\n", "lightgbm");
    // The four orders: threshold before num_leaves; every key reversed with shrinkage in the
    // middle; EX ended by a CR LF empty line before "end of trees"; and a block ended only by the
    // end of the file.
    const std::string orders[] = {
        "Tree=1\nthreshold=0.5 1.5\nnum_leaves=3\nsplit_feature=2 0\ndecision_type=2 10\nleft_child=1 -1\n"
        "right_child=-2 -3\nleaf_value=0.5 0.25 -1\nshrinkage=1\n\n",
        "Tree=1\nleaf_value=0.5 0.25 -1\nright_child=-2 -3\nleft_child=1 -1\nshrinkage=1\ndecision_type=2 10\n"
        "threshold=0.5 1.5\nsplit_feature=2 0\nnum_leaves=3\n\n",
        // ended by an empty line that holds a carriage return, by the end of the file
        "Tree=1\nshrinkage=1\n" + EX + "\r\nend of trees\n",
        "Tree=1\nshrinkage=1\nthreshold=0.5 1.5\nnum_leaves=3\nsplit_feature=2 0\ndecision_type=2 10\n"
        "left_child=1 -1\nright_child=-2 -3\nleaf_value=0.5 0.25 -1\n",
    };
    for (const auto& tree1 : orders) {
        // LGB_WIDE is again tree 0, so each permutation is read right after a three-split tree.
        auto m = load(lgb_tree(LGB_WIDE) + tree1, "lightgbm");
        ASSERT_EQ(m->get_num_trees(), 2u) << tree1;
        same(*ordered, *m, 0);
        same(*ordered, *m, 1);
        // Whatever the order, the first threshold of tree 1 is the "<=" value 0.5 moved up one
        // float.
        EXPECT_EQ(m->tree_node_threshold()[1][0], up(0.5f));
    }
}

TEST_F(ImportTest, LightGBMAveragedTrees)
{
    // A random forest's header says "average_output": the trees' sum is
    // divided by their count, which the learning rate carries.
    const std::string trees = lgb_tree(LGB_EXAMPLE, 0) + lgb_tree(LGB_EXAMPLE, 1) + lgb_tree(LGB_EXAMPLE, 2);
    // The header has average_output, so the three trees give a learning rate of 1/3.
    // "objective=binary sigmoid:1" gives the logistic link with base score 0. feature_names does
    // not change the trees.
    auto m = load("tree\nversion=v4\nobjective=binary sigmoid:1\naverage_output\nfeature_names=a b c d\n\n" + trees
                      + "end of trees\n",
                  "lightgbm");
    EXPECT_EQ(m->learning_rate(), 1.0 / 3.0);
    EXPECT_EQ(m->base_score(), 0.0);
    EXPECT_EQ(m->link(), ModelImport::link_t::logistic);
    // Only the header counts, as in LightGBM.
    EXPECT_EQ(load(trees + "end of trees\naverage_output\n", "lightgbm")->learning_rate(), 1.0);
    // "average_output" after "end of trees" is outside the header, and "average_outputs" is a
    // different key. Both leave the learning rate at 1.
    EXPECT_EQ(load("average_outputs\n" + trees, "lightgbm")->learning_rate(), 1.0);
}

TEST_F(ImportTest, LightGBMRefusals)
{
    struct Case {
        std::string file, message;
    };
    // Every message ends with the scratch path suffix, captured once.
    const std::string P = in();
    const Case cases[] = {
        // A CR ends a line only before its LF, as LightGBM reads it.
        { lgb_tree("num_leaves=3\nsplit_feature=2\r0\n"), "carriage return inside line 3" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2,0\n"), "parse error 8" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=0.5;1\n"), "parse error 9" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nleft_child=1,-1\n"), "parse error 10" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nright_child=-2,-3\n"), "parse error 11" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nleaf_value=0.5,1\n"), "parse error 12" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nleaf_value=1 2 3 4\n"), "more leaf values than leaves in line 4" + P },
        { lgb_tree("num_leaves=4\nsplit_feature=2 0\n"), "leaf count does not match the split count in line 3" + P },
        { "Tree=0\n" + LGB_EXAMPLE, "tree 0 has no \"shrinkage=\" line" + P },
        { "Tree=0\n" + LGB_EXAMPLE + "\n" + lgb_tree(LGB_EXAMPLE, 1), "tree 0 has no \"shrinkage=\" line" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 2\nleft_child=1 -1\n"
                   "right_child=-2 -5\nleaf_value=1 2 3\n"),
          "tree 0 has a child index out of range" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 2\nleft_child=1 -1\n"
                   "right_child=-1 -3\nleaf_value=1 2 3\n"),
          "tree 0 has a node reached more than once" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 2\nleft_child=1 0\n"
                   "right_child=-2 -3\nleaf_value=1 2 3\n"),
          "tree 0 has a node reached more than once" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 2\nleft_child=1 -1\n"
                   "right_child=-2 -3\nleaf_value=1 2\n"),
          "tree 0 has node lists of different lengths" + P },
        { lgb_tree("num_leaves=3\nnum_cat=1\n"), "non-supported categorical split" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 3\n"), "non-supported categorical split" + P },
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 6\n"),
          "non-supported missing-value type zero" + P },
        { lgb_tree(LGB_EXAMPLE + "is_linear=1\n"), "non-supported linear tree" + P },
        { "num_class=3\n" + lgb_tree(LGB_EXAMPLE), "non-supported multi-class model" + P },
        // LightGBM predicts nothing for no classes (text that is no number reads as 0).
        { "num_class=0\n" + lgb_tree(LGB_EXAMPLE), "invalid \"num_class\" in line 1" + P },
        { "\nnum_class=-1\n" + lgb_tree(LGB_EXAMPLE), "invalid \"num_class\" in line 2" + P },
        { "num_class=abc\n" + lgb_tree(LGB_EXAMPLE), "invalid \"num_class\" in line 1" + P },
        { "num_tree_per_iteration=0\n" + lgb_tree(LGB_EXAMPLE), "invalid \"num_tree_per_iteration\" in line 1" + P },
        { "objective=multiclass num_class:3\n" + lgb_tree(LGB_EXAMPLE), "non-supported multi-class model" + P },
        { "objective=binary sigmoid:2\n" + lgb_tree(LGB_EXAMPLE), "non-supported sigmoid parameter of objective binary" + P },
        { "max_feature_idx=1\n" + lgb_tree(LGB_EXAMPLE), "tree 0 has a split feature out of range" + P },
        { "tree\nversion=v4\n\nend of trees\n", "no trees found" + P },
        // A repeated key would leave the tree to whichever line wins.
        { lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\nthreshold=1 1\n"),
          "tree 0 repeats \"threshold=\" in line 5" + P },
        { lgb_tree(LGB_EXAMPLE) + lgb_tree("leaf_value=1 2 3\n" + LGB_EXAMPLE, 1), "tree 1 repeats \"leaf_value=\" in line 19" + P },
        // Lengths are checked against the tree's own split list, wherever it stands.
        { lgb_tree(LGB_WIDE) + lgb_tree("threshold=1 2 3\n" + LGB_EXAMPLE.substr(0, LGB_EXAMPLE.find("threshold")), 1),
          "more thresholds than splits in line 12" + P },
        { lgb_tree(LGB_WIDE) + lgb_tree("left_child=1 2 -1\nnum_leaves=3\nsplit_feature=2 0\n", 1),
          "more children than splits in line 12" + P },
        { lgb_tree(LGB_WIDE) + lgb_tree("leaf_value=1 2 3 4\nnum_leaves=3\nsplit_feature=2 0\n", 1),
          "more leaf values than leaves in line 12" + P },
        { lgb_tree("threshold=1 2\nnum_leaves=3\n"), "tree 0 has node lists of different lengths" + P },
        { "Tree=0\n" + LGB_EXAMPLE + "\nshrinkage=1\n", "tree 0 has no \"shrinkage=\" line" + P },
    };
    // The file is printed with each failure, so a wrong line number can be traced to the document.
    for (const auto& c : cases)
        EXPECT_EQ(error(c.file, "lightgbm"), c.message) << c.file;
    // A non-numeric tree id and an empty num_leaves value are refused as invalid numbers at their
    // own lines, before any tree is built.
    EXPECT_EQ(error("Tree=x\n", "lightgbm"), "invalid number in line 1" + P);
    EXPECT_EQ(error(lgb_tree("num_leaves=\n"), "lightgbm"), "invalid number in line 2" + P);
}

// Child entries are range-checked before any arithmetic on them: the most
// negative one must not overflow, and an inner-node entry names an inner node.
TEST_F(ImportTest, LightGBMChildEntriesOutOfRange)
{
    // The entries are the two extremes of a 64-bit integer, -4 and 2. -4 names leaf 3 where only
    // leaves 0 to 2 exist; 2 names inner node 2 where only nodes 0 and 1 exist. Each must be
    // refused as out of range, the most negative before it is negated into a leaf index.
    for (const char* left : { "-9223372036854775808", "9223372036854775807", "-4", "2" })
        EXPECT_EQ(error(lgb_tree("num_leaves=3\nsplit_feature=2 0\nthreshold=1 1\ndecision_type=2 2\nleft_child=1 "
                                 + std::string(left) + "\nright_child=-2 -3\nleaf_value=1 2 3\n"),
                        "lightgbm"),
                  "tree 0 has a child index out of range" + in())
            << left;
}

// The trees are those LightGBM loads: with "tree_sizes=" the blocks at the
// byte offsets it lists, without it the blocks up to the first line that is
// neither empty nor a block; a block is at most 22 key lines up to an empty line.
TEST_F(ImportTest, LightGBMTreeBlocksAsLightGBMLoadsThem)
{
    // Each block is ten lines: "Tree=", seven keys, shrinkage and the empty line. That is why the
    // line numbers in the cases below step by ten.
    const std::string t0 = lgb_tree(LGB_EXAMPLE, 0), t1 = lgb_tree(LGB_WIDE, 1);
    // Builds a tree_sizes line from the blocks' byte lengths, followed by the empty line that ends
    // the header.
    auto sizes = [](const std::vector<std::string>& blocks) {
        std::string line = "tree_sizes=";
        for (size_t i = 0; i < blocks.size(); i++)
            line += (i ? " " : "") + std::to_string(blocks[i].size());
        return line + "\n\n";
    };
    const std::string head = "tree\nversion=v4\n";
    // Imports the file and returns only its tree count.
    auto trees = [&](const std::string& file) { return load(file, "lightgbm")->get_num_trees(); };
    // With tree_sizes, each listed block must start at the byte offset the sizes give, counted
    // from the end of the header.
    EXPECT_EQ(trees(head + sizes({ t0, t1 }) + t0 + t1 + "end of trees\n"), 2u);
    // The last size only says where LightGBM reads on after the trees.
    EXPECT_EQ(trees(head + "tree_sizes=" + std::to_string(t0.size()) + " 7\n\n" + t0 + t1), 2u);
    // Without tree_sizes, any number of empty lines may separate the blocks.
    EXPECT_EQ(trees(head + t0 + "\n\n" + t1 + "end of trees\n"), 2u);
    // Header keys after the first tree are not LightGBM's header.
    EXPECT_EQ(trees(head + t0 + "end of trees\nnum_class=3\n"), 1u);

    // Makes n distinct unknown keys. Each counts toward a block's line limit while being ignored.
    // With 14 of them, plus LGB_EXAMPLE's seven keys and shrinkage, a block holds exactly the 22
    // lines allowed.
    auto junk = [](int n) {
        std::string lines;
        for (int i = 0; i < n; i++)
            lines += "unused_" + std::to_string(i) + "=1\n";
        return lines;
    };
    // 22 lines are read.
    EXPECT_EQ(trees(head + "Tree=0\n" + junk(14) + LGB_EXAMPLE + "shrinkage=1\n\n"), 1u);

    const std::string P = in();
    const std::string extra = "tree block in line ";
    struct Case {
        std::string file, message;
    };
    const Case cases[] = {
        // LightGBM skips a block that "tree_sizes=" does not list, fails on one
        // it lists elsewhere (line ends of two bytes shift every offset).
        { head + sizes({ t0 }) + t0 + t1, extra + "15 is not one LightGBM loads (see \"tree_sizes=\")" + P },
        { head + sizes({ t0, t1 }) + t0 + "\n" + t1, extra + "16 is not one LightGBM loads (see \"tree_sizes=\")" + P },
        { head + sizes({ t0, t1, t1 }) + t0 + t1, "\"tree_sizes=\" lists 3 trees, the file holds 2" + P },
        { head + "tree_sizes=100 0\n\n" + t0, "invalid tree size in line 3" + P },
        // Without it, LightGBM stops at the first other line after a block.
        { head + t0 + "end of trees\n\n" + t1, extra + "15 is not one LightGBM loads (it follows the end of the trees)" + P },
        { head + t0 + " \n" + t1, extra + "14 is not one LightGBM loads (it follows the end of the trees)" + P },
        // A block that LightGBM reads into the next one or cuts short.
        { head + "Tree=0\n" + LGB_EXAMPLE + "shrinkage=1\n" + t1, "tree 0 does not end with an empty line before line 12" + P },
        { head + "Tree=0\n" + LGB_EXAMPLE + "shrinkage=1\nend of trees\n", "tree 0 has a line without \"=\" in line 12" + P },
        { head + "Tree=0\n" + junk(15) + LGB_EXAMPLE + "shrinkage=1\n\n",
          "tree 0 has more than the 22 lines LightGBM reads in line 26" + P },
    };
    // Each refusal is checked with its file printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(error(c.file, "lightgbm"), c.message) << c.file;
}

// ---------------------------------------------------------------- XGBoost JSON

// A JSON document without white space, and the same spread over lines (the
// test documents hold no white space inside strings).
std::string squeezed(const std::string& doc)
{
    // Drops every blank, tab, CR and LF, inside strings too. The test documents keep no white
    // space within strings for that reason.
    std::string out;
    for (char c : doc)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            out.push_back(c);
    return out;
}
// Reflows a squeezed document so that every structural character is followed by line breaks and
// indentation. Parsing must then cope with CR LF and tabs between any two tokens.
std::string spread(const std::string& doc)
{
    std::string out;
    bool        in_string = false;
    for (char c : squeezed(doc)) {
        out.push_back(c);
        // in_string flips at every quote. The test documents hold no escaped quotes, so plain
        // toggling tracks string boundaries.
        in_string = in_string != (c == '"');
        // Structural characters inside strings are left alone; only those outside get the added
        // white space.
        if (!in_string && (c == ',' || c == '{' || c == '['))
            out += "\n\t ";
        else if (!in_string && c == ':')
            out += " \r\n ";
    }
    return out;
}

// Two imports hold the same trees, bit for bit.
void expect_same_trees(const ModelImport& a, const ModelImport& b)
{
    // Compares every per-node vector and the base score with ==. A NaN leaf would count as
    // different, so this is used only on trees whose leaves are numbers.
    EXPECT_EQ(a.tree_node_is_leaf(), b.tree_node_is_leaf());
    EXPECT_EQ(a.tree_node_feature(), b.tree_node_feature());
    EXPECT_EQ(a.tree_node_threshold(), b.tree_node_threshold());
    EXPECT_EQ(a.tree_node_left_child(), b.tree_node_left_child());
    EXPECT_EQ(a.tree_node_right_child(), b.tree_node_right_child());
    EXPECT_EQ(a.tree_node_leaf_value(), b.tree_node_leaf_value());
    EXPECT_EQ(a.tree_node_missing_left(), b.tree_node_missing_left());
    EXPECT_EQ(a.base_score(), b.base_score());
}

std::string xgb_tree(int id, const std::string& left, const std::string& right, const std::string& cond,
                     const std::string& index, const std::string& split_type = "")
{
    // Missing values go right: one 0 per entry of the left children.
    std::string default_left;
    // The node count is the number of commas plus one, or zero for an empty list. For "1, -1, -1"
    // that is 3, so default_left becomes "0,0,0".
    for (size_t i = 0, n = left.empty() ? 0 : std::count(left.begin(), left.end(), ',') + 1; i < n; i++)
        default_left += i ? ",0" : "0";
    // base_weights stays empty. split_type is written only when given, and tree_param reports 4
    // features to match the learner.
    return "{\"base_weights\":[],\"default_left\":[" + default_left + "],\"id\":" + std::to_string(id)
         + ",\"left_children\":[" + left
         + "],\"right_children\":[" + right + "],\"split_conditions\":[" + cond + "],\"split_indices\":[" + index
         + "]" + (split_type.empty() ? "" : ",\"split_type\":[" + split_type + "]")
         + ",\"tree_param\":{\"num_deleted\":\"0\",\"num_feature\":\"4\"}}";
}

// Wraps the trees in a learner document. base is inserted between quotes as given, so tests can
// pass malformed or list-shaped text. extra is appended inside learner_model_param, and version
// records the writer as 2.1.3.
std::string xgb_model(const std::vector<std::string>& trees, const std::string& base = "5E-1",
                      const std::string& objective = "binary:logistic", const std::string& extra = "")
{
    std::string t;
    for (const auto& s : trees)
        t += (t.empty() ? "" : ",") + s;
    // tree_info holds a single "0" whatever the tree count, and num_parallel_tree is 1.
    return "{\"learner\":{\"attributes\":{},\"gradient_booster\":{\"model\":{\"gbtree_model_param\":{\"num_parallel_tree\":"
           "\"1\",\"num_trees\":\""
         + std::to_string(trees.size()) + "\"},\"tree_info\":[" + std::string(trees.empty() ? "" : "0")
         + "],\"trees\":[" + t + "]},\"name\":\"gbtree\"},\"learner_model_param\":{\"base_score\":\"" + base
         + "\",\"num_class\":\"0\",\"num_feature\":\"4\"" + extra + "},\"objective\":{\"name\":\"" + objective
         + "\",\"reg_loss_param\":{}}},\"version\":[2,1,3]}";
}

// Three nodes. The root splits feature 3 at 0.5. Nodes 1 and 2 are leaves whose values, -1 and
// 0.25, sit in split_conditions. The blanks in "1, -1, -1" and "5E-1, -1E0, 2.5E-1" exercise white
// space inside lists.
const std::string XGB_TREE = xgb_tree(0, "1, -1, -1", "2,-1,-1", "5E-1, -1E0, 2.5E-1", "3,0,0");

// The document of xgb_model as a dart booster writes it: its model within
// "gbtree", one weight per tree in "weight_drop" (the text of the list).
std::string as_dart(std::string doc, const std::string& weights, const std::string& name = "dart")
{
    // head opens the booster's model, and tail closes the model and gives the booster's name.
    const std::string head = "\"gradient_booster\":{\"model\":{";
    const std::string tail = "]},\"name\":\"gbtree\"}";
    // The tail is replaced by one more closing brace, which closes the new inner "gbtree" object,
    // followed by the booster name given.
    doc.replace(doc.find(tail), tail.size(), "]}},\"name\":\"" + name + "\"}");
    // The head is replaced by the weight_drop list followed by an inner "gbtree" object that names
    // itself and holds the original model.
    doc.replace(doc.find(head), head.size(),
                "\"gradient_booster\":{\"weight_drop\":[" + weights + "],\"gbtree\":{\"name\":\"gbtree\",\"model\":{");
    return doc;
}

TEST_F(ImportTest, XGBoostTreesAndBaseScores)
{
    auto m = load(xgb_model({ XGB_TREE }), "xgb_json");
    ASSERT_EQ(m->get_num_trees(), 1u);
    // Only the root is an inner node; it splits feature 3.
    EXPECT_EQ(m->tree_node_is_leaf()[0], (std::vector<bool> { false, true, true }));
    // XGBoost's split test is already "x < t", so the file's 0.5 is stored unchanged.
    EXPECT_EQ(m->tree_node_threshold()[0][0], 0.5f); // "<" as the file says
    EXPECT_EQ(m->tree_node_leaf_value()[0], (std::vector<float> { 0.0f, -1.0f, 0.25f }));
    EXPECT_EQ(m->tree_node_feature()[0][0], 3u);
    EXPECT_EQ(m->num_features(), 4u);
    // binary:logistic turns base_score 0.5 into the margin logit(0.5), which is 0.
    EXPECT_EQ(m->base_score(), 0.0); // logit(0.5)
    EXPECT_EQ(m->link(), ModelImport::link_t::logistic);
    EXPECT_EQ(m->compare_type(), dravik::compare_t::less_than);

    // XGBoost 2.1.3's margins: the float it reads the text as, and under the
    // exponential link that float's logf, in float ("0.99486": logf gives
    // -0x1.51b964p-8, the float nearest the log -0x1.51b962p-8).
    const struct {
        const char* objective;
        const char* text;
        double      margin;
    } margins[] = {
        { "reg:squarederror", "5E-1", 0.5 },
        { "reg:squarederror", "0.7", 0x1.666666p-1 },
        { "reg:absoluteerror", "-123456789", -123456792.0 },
        { "reg:quantileerror", "16777219", 16777220.0 }, // a tie: to the even float
        { "binary:logitraw", "1e-40", 0x1.16c2p-133 },
        { "count:poisson", "2E0", 0x1.62e43p-1 },
        { "reg:gamma", "0.99486", -0x1.51b964p-8 },
        { "reg:tweedie", "1e-40", -0x1.7069e4p+6 },
        { "survival:cox", "1E-45", -0x1.9d1dap+6 },
        { "survival:aft", "3.4028234E38", 0x1.62e43p+6 },
    };
    // Each objective and text must give the exact margin in double, once in the normal mode and
    // once under flush-to-zero. Examples: "0.7" is the float 0x1.666666p-1, and -123456789 rounds
    // to the float -123456792.
    for (const auto& c : margins) {
        const auto file = xgb_model({ XGB_TREE }, c.text, c.objective);
        EXPECT_EQ(load(file, "xgb_json")->base_score(), c.margin) << c.objective << " " << c.text;
        FlushToZeroScope ftz;
        // The scope lasts until the end of the iteration, so only this second load runs with
        // subnormals flushed.
        EXPECT_EQ(load(file, "xgb_json")->base_score(), c.margin) << c.objective << " " << c.text;
    }
    // XGBoost's logistic margin -log(1 / b - 1), in float from the float it
    // reads (a subnormal one too, also on a thread that flushes subnormals).
    for (const float b : { 0.25f, 0.999999f, 1e-30f, 2.94e-39f }) {
        // Nine significant digits are enough to print any float so that it reads back unchanged.
        // The file's text therefore reads back as exactly b, including the subnormal 2.94e-39.
        std::ostringstream text;
        text.precision(9);
        text << b;
        const float  one  = 1.0f;
        // Computed in float as the expected reader would: 1/b - 1, then the float overload of log,
        // widened to double only for the comparison.
        const double want = -std::log(one / b - one);
        const auto   file = xgb_model({ XGB_TREE }, text.str(), "reg:logistic");
        EXPECT_EQ(load(file, "xgb_json")->base_score(), want) << text.str();
        FlushToZeroScope ftz;
        EXPECT_EQ(load(file, "xgb_json")->base_score(), want) << text.str();
    }
    // XGBoost 3 writes the base score as a list.
    EXPECT_EQ(load(xgb_model({ XGB_TREE }, "[5E-1]", "reg:squarederror"), "xgb_json")->base_score(), 0.5);
    // Forms XGBoost 2 reads: nine significant digits, no digit before the
    // point, an exponent without digits (the mantissa alone), leading zeros.
    EXPECT_EQ(load(xgb_model({ XGB_TREE }, "-123456789", "reg:squarederror"), "xgb_json")->base_score(), -123456792.0);
    // A mantissa with no digit before the point reads normally: ".25" is 0.25.
    EXPECT_EQ(load(xgb_model({ XGB_TREE }, ".25", "reg:squarederror"), "xgb_json")->base_score(), 0.25);
    // An exponent sign without digits is dropped and the mantissa kept: "7E-" is 7.
    EXPECT_EQ(load(xgb_model({ XGB_TREE }, "7E-", "reg:squarederror"), "xgb_json")->base_score(), 7.0);
    // Leading zeros in the mantissa and the exponent are ignored: this text is 25e-1 = 2.5.
    EXPECT_EQ(load(xgb_model({ XGB_TREE }, "00000000000025e-0000000001", "reg:squarederror"), "xgb_json")->base_score(), 2.5);

    // dart: each tree's leaves times its weight, multiplied in float.
    const std::string two = xgb_model({ XGB_TREE, xgb_tree(1, "-1", "-1", "3E-1", "0") });
    // The weights 0.5 and 0.70000005 multiply each tree's leaves in float. The third weight, 9,
    // has no tree and is not refused. Tree 0's leaves -1 and 0.25 become -0.5 and 0.125.
    auto d = load(as_dart(two, "5E-1, 7.0000005E-1, 9"), "xgb_json");
    EXPECT_EQ(d->tree_node_leaf_value()[0], (std::vector<float> { 0.0f, -0.5f, 0.125f }));
    // Tree 1 is a single leaf of 0.3, scaled by the second weight.
    EXPECT_EQ(d->tree_node_leaf_value()[1], (std::vector<float> { 0.3f * 0.70000005f }));

    // A single leaf keeps its split index; pruned nodes (no parent) are dropped.
    m = load(xgb_model({ xgb_tree(0, "-1", "-1", "1.5E0", "3"),
                         xgb_tree(1, "1,-1,-1,-1,-1", "2,-1,-1,-1,-1", "1,2,3,4,5", "1,0,0,0,0") }),
             "xgb_json");
    // Tree 0 is a single node that keeps its split index 3 as its feature, with leaf value 1.5
    // from split_conditions. Tree 1 lists five nodes, but only nodes 0 to 2 are reachable from the
    // root. Nodes 3 and 4 are dropped, and ids 0, 1, 2 remain.
    ASSERT_EQ(m->get_num_trees(), 2u);
    EXPECT_EQ(m->tree_node_is_leaf()[0], std::vector<bool> { true });
    EXPECT_EQ(m->tree_node_feature()[0][0], 3u);
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], 1.5f);
    EXPECT_EQ(m->tree_node_is_leaf()[1].size(), 3u);
    EXPECT_EQ(m->tree_node_id()[1], (std::vector<uint32_t> { 0, 1, 2 }));

    // White space, line ends and the order of keys do not matter.
    const std::string doc = xgb_model({ XGB_TREE, xgb_tree(1, "1,-1,-1", "2,-1,-1", "1,2,3", "0,0,0") });
    // Reference import for the white-space and key-order variants below.
    m = load(doc, "xgb_json");
    expect_same_trees(*m, *load(spread(doc), "xgb_json"));
    // The reordered variant moves the objective object from the end of the learner to its front.
    std::string reordered = squeezed(doc);
    const std::string objective = ",\"objective\":{\"name\":\"binary:logistic\",\"reg_loss_param\":{}}";
    reordered.erase(reordered.find(objective), objective.size());
    // Replaces the "{" that opens the learner's first member with "{" + objective + ",", so
    // objective becomes the learner's first key.
    reordered.replace(reordered.find("{\"attributes\""), 1, "{" + objective.substr(1) + ",");
    expect_same_trees(*m, *load(reordered, "xgb_json"));

    // A key that holds a NUL after a name the reader reads is another key.
    std::string nul_key = doc;
    // Inserts keys that hold a NUL after a real key name. A reader that compared names only up to
    // the NUL would take num_trees as 7 and refuse the file. The import must instead match doc.
    nul_key.insert(nul_key.find("\"num_trees\""), "\"num_trees\\u0000\":\"7\",\"tree_info\\u0000x\":[1],");
    expect_same_trees(*m, *load(nul_key, "xgb_json"));
}

// The document with one key renamed, so that the reader does not find it.
std::string renamed(std::string doc, const std::string& key, bool last = false)
{
    // Prefixing the key with '_' leaves the document valid JSON while the reader no longer finds
    // the key.
    const std::string quoted = "\"" + key + "\"";
    // With last set, the final occurrence is renamed. num_feature appears in every tree's
    // tree_param and then in learner_model_param, which comes last.
    doc.replace(last ? doc.rfind(quoted) : doc.find(quoted), quoted.size(), "\"_" + key + "\"");
    return doc;
}

TEST_F(ImportTest, XGBoostRefusals)
{
    const std::string P = in();
    struct Case {
        std::string file, message;
    };
    const std::string m = xgb_model({ XGB_TREE });
    std::string no_trees = xgb_model({});
    std::string multi_class = m;
    // Replaces the 14 characters "num_class":"0 so the learner declares three classes.
    multi_class.replace(multi_class.find("\"num_class\":\"0"), 14, "\"num_class\":\"3");
    std::string dart = m;
    // The first "name":"gbtree" is the booster's own, because the objective's name differs. The
    // booster becomes dart while its trees stay in "model", where dart does not keep them.
    dart.replace(dart.find("\"name\":\"gbtree\""), 15, "\"name\":\"dart\"");
    // The tree with id 1 is listed first. This is not refused: the last lines of the test require
    // the trees to be put in id order.
    std::string swapped = xgb_model({ xgb_tree(1, "1,-1,-1", "2,-1,-1", "1,2,3", "0,0,0"), XGB_TREE });
    // The numbered parse errors identify which required key or list is missing or mismatched. The
    // cases removing or shortening one list at a time must each give their own number.
    const Case cases[] = {
        { "", "malformed JSON (The document is empty.) in line 1" + P },
        { "{\"learner\":\n{\"objective\":{\"name\":\"x\"}}\n,}", "malformed JSON (Missing a name for object member.) in line 3" + P },
        { "{}", "parse error 13" + P },
        { renamed(m, "trees"), "parse error 14" + P },
        { renamed(m, "id"), "parse error 15" + P },
        { renamed(m, "left_children"), "parse error 16" + P },
        { renamed(m, "right_children"), "parse error 17" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1,-1", "1,2,3", "0,0,0") }), "parse error 18" + P },
        { renamed(m, "split_conditions"), "parse error 19" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2", "0,0,0") }), "parse error 20" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2,3,4", "0,0,0") }), "parse error 20" + P },
        { renamed(m, "split_indices"), "parse error 21" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2,3", "0,0") }), "parse error 22" + P },
        // XGBoost refuses a tree without missing-value directions (also one
        // whose key holds a NUL, which makes it another key).
        { renamed(m, "default_left"), "no \"default_left\" list defined for tree 0" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,\"2\",3", "0,0,0") }), "malformed \"split_conditions\" list" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2,3", "0,0.5,0") }), "malformed \"split_indices\" list" + P },
        { xgb_model({ xgb_tree(0, "{}", "2,-1,-1", "1,2,3", "0,0,0") }), "malformed \"left_children\" list" + P },
        { xgb_model({ xgb_tree(0, "", "", "", "") }), "tree 0 has no nodes" + P },
        { xgb_model({ xgb_tree(0, "7,-1,-1", "8,-1,-1", "1,2,3", "0,0,0") }), "tree 0 has a child index out of range" + P },
        { xgb_model({ xgb_tree(0, "1,-2,-1", "2,-1,-1", "1,2,3", "0,0,0") }), "tree 0 has a child index out of range" + P },
        { xgb_model({ xgb_tree(0, "1,0,-1", "2,1,-1", "1,2,3", "0,0,0") }), "tree 0 has a node reached more than once" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2,3", "4,0,0") }), "tree 0 has a split feature out of range" + P },
        // XGBoost walks to the left child + 1, whatever "right_children" says.
        { xgb_model({ xgb_tree(0, "1,-1,-1", "1,-1,-1", "1,2,3", "0,0,0") }),
          "tree 0 has a right child that is not its left child + 1 (\"right_children\")" + P },
        // Trees are placed by id.
        { xgb_model({ XGB_TREE, XGB_TREE }), "tree ids are not 0 to 1 (id 0)" + P },
        { xgb_model({ xgb_tree(2, "-1", "-1", "1", "0") }), "tree ids are not 0 to 0 (id 2)" + P },
        { std::string(m).replace(m.find("\"num_trees\":\"1"), 14, "\"num_trees\":\"2"),
          "\"num_trees\" is 2, the file holds 1 trees" + P },
        { no_trees, "no trees found" + P },
        { xgb_model({ XGB_TREE }, "1E0", "binary:logistic"), "base_score outside (0, 1) for objective binary:logistic" + P },
        { xgb_model({ XGB_TREE }, "5E-1", "my:objective"), "non-supported objective my:objective" + P },
        { xgb_model({ XGB_TREE }, "5E-1", "multi:softprob"), "non-supported multi-class model" + P },
        { xgb_model({ xgb_tree(0, "1,-1,-1", "2,-1,-1", "1,2,3", "0,0,0", "1,0,0") }), "non-supported categorical split" + P },
        { multi_class, "non-supported multi-class model" + P },
        { xgb_model({ XGB_TREE }, "[5E-1,5E-1]", "reg:squarederror"), "non-supported multi-target model" + P },
        { dart, "booster dart holds its trees outside \"gbtree\"" + P },
        { as_dart(m, "1", "gbtree"), "booster gbtree holds its trees within \"gbtree\"" + P },
        { as_dart(m, ""), "\"weight_drop\" holds 0 weights for 1 trees" + P },
        { as_dart(m, "\"1\""), "malformed \"weight_drop\" list" + P },
        { as_dart(m, "1", "gblinear"), "non-supported booster gblinear" + P },
        // XGBoost reads one list of trees, from the place its booster names.
        { as_dart(m, "1").insert(m.find("\"gradient_booster\":{") + 20, "\"model\":{},"), "repeated key \"model\"" + P },
        { renamed(m, "num_feature", true), "number of features not defined" + P },
        { renamed(m, "base_score"), "no base_score parameter defined" + P },
        // XGBoost reads a float, where these are out of range.
        { xgb_model({ XGB_TREE }, "-1e9999", "reg:squarederror"),
          "\"base_score\" \"-1e9999\" is beyond the float range (XGBoost 2.1 reads it as -inf)" + P },
        { xgb_model({ XGB_TREE }, "7e-46", "reg:squarederror"),
          "\"base_score\" \"7e-46\" is below the float range (XGBoost 2.1 reads it as 0)" + P },
        { xgb_model({ XGB_TREE }, "-e5", "reg:squarederror"), "\"base_score\" \"-e5\" has no digits (XGBoost 2.1 reads it as 0)" + P },
        { xgb_model({ XGB_TREE }, "1E-45", "reg:logistic"),
          "base_score 1E-45 gives XGBoost 2.1 a margin of -inf for objective reg:logistic" + P },
        { xgb_model({ XGB_TREE }, "0.99999998", "reg:logistic"), "base_score outside (0, 1) for objective reg:logistic" + P },
        { renamed(m, "objective"), "no objective defined" + P },
        // A repeated key would leave the tree to whichever one the parser keeps.
        { m.substr(0, m.find("\"id\":0")) + "\"id\":0,\"id\":0" + m.substr(m.find("\"id\":0") + 6), "repeated key \"id\"" + P },
    };
    // Each refusal is checked with its document printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(error(c.file, "xgb_json"), c.message) << c.file;
    // XGBoost 2 reads a base_score that is no number to it as 0.5: also ten
    // significant digits and more, blanks, '+', an exponent of 10000.
    for (const std::string text : { "5E-1x", "", "2147483647", "0.5000000001", " 3", "+3", "1e10000" })
        EXPECT_EQ(error(xgb_model({ XGB_TREE }, text, "reg:squarederror"), "xgb_json"),
                  "\"base_score\" \"" + text + "\" is not a number (XGBoost 2.1 reads it as 0.5)" + P);
    // XGBoost 3 writes a list; XGBoost 2.1 reads any of them as 0.5.
    EXPECT_EQ(error(xgb_model({ XGB_TREE }, "[5E-1", "reg:squarederror"), "xgb_json"),
              "\"base_score\" \"[5E-1\" is not a number (XGBoost 2.1 reads any bracketed text as 0.5)" + P);

    // Trees swapped in the list are put back in the order of their ids.
    auto a = load(swapped, "xgb_json");
    // The tree listed second, XGB_TREE with id 0, becomes tree 0 and splits feature 3. The tree
    // with id 1 splits feature 0.
    EXPECT_EQ(a->tree_node_feature()[0][0], 3u);
    EXPECT_EQ(a->tree_node_feature()[1][0], 0u);
}

// ---------------------------------------------------------------- CatBoost JSON

std::string cb_split(double border, int feature, bool more, const std::string& type = "FloatFeature")
{
    // Prints the border with 17 significant digits, so any finite double reads back exactly.
    std::ostringstream s;
    s.precision(17);
    s << "          {\n            \"border\":";
    // JSON has no infinity; CatBoost reads a number beyond the float32 range as one.
    if (std::isinf(border))
        s << (border > 0 ? "1e39" : "-1e39");
    else
        s << border;
    // Every split names border index 0 unless a test rewrites it. more adds the comma that
    // separates it from the next split.
    s << ",\n            \"float_feature_index\":" << feature
      << ",\n            \"split_index\":0,\n            \"split_type\":\"" << type << "\"\n          }"
      << (more ? ",\n" : "\n");
    return s.str();
}

std::string cb_tree(const std::vector<double>& values, const std::string& splits, bool more)
{
    // The layout has one element per line, so the refusal messages' line numbers can be counted
    // from the helper's output.
    std::ostringstream s;
    s.precision(17);
    s << "      {\n        \"leaf_values\":\n          [\n";
    for (size_t i = 0; i < values.size(); i++)
        s << "            " << values[i] << (i + 1 < values.size() ? ",\n" : "\n");
    // leaf_weights always holds a single 1, whatever the leaf count.
    s << "          ],\n        \"leaf_weights\":\n          [\n            1\n          ],\n        \"splits\":\n"
         "          [\n"
      << splits << "          ]\n      }" << (more ? ",\n" : "\n");
    return s.str();
}

std::string cb_model(const std::string& trees, const std::string& tail = "  \"scale_and_bias\":\n    [\n      1,\n      [\n        0.25\n      ]\n    ]\n",
                     const std::string& head = "")
{
    // An empty tail omits the scale_and_bias member and its comma. head fills features_info.
    return "{\n  \"features_info\":\n    {\n" + head + "    },\n  \"oblivious_trees\":\n    [\n" + trees + "    ]"
         + (tail.empty() ? "\n" : ",\n" + tail) + "}\n";
}

// Split 0 is feature 4 at 0.5, split 1 is feature 7 at 1.5, and the four leaf values are 1 to 4.
const std::string CB_TREE = cb_tree({ 1, 2, 3, 4 }, cb_split(0.5, 4, true) + cb_split(1.5, 7, false), false);

TEST_F(ImportTest, CatBoostObliviousTreeExpands)
{
    // Expected expansion: a full tree of depth 2 with three inner nodes and four leaves. The root
    // tests the last split (feature 7 at 1.5), and both second-level nodes test the first (feature
    // 4 at 0.5).
    auto m = load(cb_model(CB_TREE), "cb_json");
    ASSERT_EQ(m->get_num_trees(), 1u);
    const auto& leaf = m->tree_node_is_leaf()[0];
    EXPECT_EQ(leaf, (std::vector<bool> { false, false, false, true, true, true, true }));
    EXPECT_EQ(m->tree_node_feature()[0][0], 7u);
    // CatBoost sends "value > border" to the right. The left test is therefore "<=", stored as
    // up(1.5f).
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(1.5f));
    EXPECT_EQ(m->tree_node_feature()[0][1], 4u);
    EXPECT_EQ(m->tree_node_feature()[0][2], 4u);
    EXPECT_EQ(m->tree_node_threshold()[0][2], up(0.5f));
    // Leaf index k has bit j set when split j went right. Node 2 follows split 1 to the right, so
    // its children, nodes 5 and 6, hold leaves 2 and 3, with values 3 and 4.
    EXPECT_EQ(m->tree_node_left_child()[0][2], 5u);
    EXPECT_EQ(m->tree_node_right_child()[0][2], 6u);
    EXPECT_EQ(m->tree_node_leaf_value()[0], (std::vector<float> { 0, 0, 0, 1, 2, 3, 4 }));
    // scale_and_bias [1, [0.25]]: a scale of 1 leaves the leaves unchanged, and the bias 0.25
    // becomes the base score.
    EXPECT_EQ(m->base_score(), 0.25);
    EXPECT_EQ(m->compare_type(), dravik::compare_t::less_or_equal);

    // No scale and bias; two trees.
    m = load(cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), true) + CB_TREE, ""), "cb_json");
    EXPECT_EQ(m->get_num_trees(), 2u);
    // Without scale_and_bias the base score is 0.
    EXPECT_EQ(m->base_score(), 0.0);

    // A scale within 0.001 of 1 still applies to the leaves.
    m = load(cb_model(CB_TREE, "  \"scale_and_bias\":\n    [\n      1.0005,\n      [\n        0\n      ]\n    ]\n"), "cb_json");
    // The scale 1.0005 multiplies the leaves: 4 * 1.0005 = 4.002. A scale of 1.002 is refused in
    // CatBoostRefusals.
    EXPECT_FLOAT_EQ(m->tree_node_leaf_value()[0][6], 4.002f);

    // Float feature 1 is input column 2 when a categorical feature sits between.
    const std::string head = "      \"categorical_features\":\n        [\n          {\n            \"feature_index\":0,\n"
                             "            \"flat_feature_index\":1\n          }\n        ],\n"
                             "      \"float_features\":\n        [\n          {\n            \"feature_index\":0,\n"
                             "            \"flat_feature_index\":0\n          },\n          {\n"
                             "            \"feature_index\":1,\n            \"flat_feature_index\":2\n          }\n"
                             "        ]\n";
    // The split names float feature 1, and flat_feature_index maps it to input column 2, past the
    // categorical feature in column 1.
    m = load(cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 1, false), false), "", head), "cb_json");
    EXPECT_EQ(m->tree_node_feature()[0][0], 2u);

    // With the borders lists, the split's "split_index" names its border.
    const std::string indexed = "      \"float_features\":[{\"borders\":[0.25,0.5],\"feature_index\":0,"
                                "\"flat_feature_index\":0}]\n";
    // split_index 1 names the second border, and with borders [0.25, 0.5] that is 0.5, the split's
    // own border.
    std::string split1 = cb_split(0.5, 0, false);
    split1.replace(split1.find("\"split_index\":0"), 15, "\"split_index\":1");
    m = load(cb_model(cb_tree({ 1, 2 }, split1, false), "", indexed), "cb_json");
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(0.5f));
    // A list out of order names its k-th border in ascending order.
    std::string unordered = indexed;
    // With the list written as [0.5, 0.25], index 1 still names the second border in ascending
    // order, which is 0.5.
    unordered.replace(unordered.find("0.25,0.5"), 8, "0.5,0.25");
    m = load(cb_model(cb_tree({ 1, 2 }, split1, false), "", unordered), "cb_json");
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(0.5f));

    // A tree without splits is its one leaf.
    m = load(cb_model(cb_tree({ 1.5 }, "", false)), "cb_json");
    // A tree with no splits becomes a single leaf node.
    EXPECT_EQ(m->tree_node_is_leaf()[0], std::vector<bool> { true });
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], 1.5f);

    // White space and line ends do not matter.
    const std::string doc = cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), true) + CB_TREE);
    // Squeezed and spread documents must give the same trees as the laid-out one.
    expect_same_trees(*load(doc, "cb_json"), *load(squeezed(doc), "cb_json"));
    expect_same_trees(*load(doc, "cb_json"), *load(spread(doc), "cb_json"));
}

TEST_F(ImportTest, CatBoostNumbersReadAsCatBoostReadsThem)
{
    // Integers up to 2^53, and beyond 64 bits (a double then), are their
    // values; finite weights, and weights that are no number, change nothing.
    const std::string tree = "{\"trees\":[{\"value\":%s,\"weight\":%s,\"weight\":1}]}";
    // The values are short, so 256 bytes hold the whole document.
    auto doc = [&](const char* value, const char* weight) {
        char buf[256];
        std::snprintf(buf, sizeof buf, tree.c_str(), value, weight);
        return std::string(buf);
    };
    // 2^53 is the largest integer with every smaller integer exactly representable in a double, so
    // it is taken as written. The weight -1 does not change the leaf.
    EXPECT_EQ(load(doc("9007199254740992", "-1"), "cb_json")->tree_node_leaf_value()[0][0], 9007199254740992.0f);
    EXPECT_EQ(load(doc("-9007199254740992", "0"), "cb_json")->tree_node_leaf_value()[0][0], -9007199254740992.0f);
    // 2^64 does not fit in 64 bits, so it is read as a double rather than refused. The weight here
    // is a string.
    EXPECT_EQ(load(doc("18446744073709551616", "\"x\""), "cb_json")->tree_node_leaf_value()[0][0], 18446744073709551616.0f);
    // With a fractional part, 9007199254740993.0 is a double literal and rounds to 2^53. The same
    // digits as an integer are refused below.
    EXPECT_EQ(load(doc("9007199254740993.0", "[1e300]"), "cb_json")->tree_node_leaf_value()[0][0], 9007199254740992.0f);
}

TEST_F(ImportTest, CatBoostRefusals)
{
    const std::string P = in();
    // Line numbers: the tree list opens on line 6; CB_TREE's split list on line 20.
    std::string splits17;
    // Seventeen splits, each followed by a comma except the last. The reader refuses a tree this
    // deep.
    for (int i = 0; i < 17; i++)
        splits17 += cb_split(0.5, 0, i < 16);
    struct Case {
        std::string file, message;
    };
    // The reference document. replaced edits only the first occurrence of a text in it.
    const std::string m = cb_model(CB_TREE);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string r = m;
        r.replace(r.find(from), from.size(), to);
        return r;
    };
    // One float feature whose feature_index 1 does not match its position 0, with
    // nan_value_treatment AsFalse.
    const std::string floats = "      \"float_features\":\n        [\n          {\n            \"feature_index\":1,\n"
                               "            \"flat_feature_index\":0,\n            \"nan_value_treatment\":\"AsFalse\"\n"
                               "          }\n        ]\n";
    std::string first = floats, odd = floats;
    // first corrects the index to 0. odd replaces the treatment with an unknown value.
    first.replace(first.find("\"feature_index\":1"), 17, "\"feature_index\":0");
    // Inserts a borders list, written as given, before the feature_index key of first.
    auto with_borders = [&](const std::string& borders) {
        return std::string(first).replace(first.find("\"feature_index\""), 0, "\"borders\":[" + borders + "],");
    };
    odd.replace(odd.find("AsFalse"), 7, "Maybe");
    const Case cases[] = {
        { "", "malformed JSON (The document is empty.) in line 1" + P },
        { m.substr(0, m.find("\"splits\"")), "malformed JSON (Missing a name for object member.) in line 19" + P },
        { replaced("1,\n", "x,\n"), "malformed JSON (Invalid value.) in line 10" + P },
        { "{\n  \"features_info\":{}\n}\n", "no \"oblivious_trees\" list" + P },
        { "{\"trees\":[]}", "no trees found" + P },
        { "{\"trees\":[{}]}", "node without \"split\" or \"value\" in line 1" + P },
        { "{\"trees\":[{\"left\":{\"value\":1},\"split\":{\"border\":0.5,\"float_feature_index\":0,"
          "\"split_type\":\"FloatFeature\"}}]}",
          "split node without \"left\" or \"right\" in line 1" + P },
        { "{\"trees\":[{\"left\":{\"value\":1},\"value\":2}]}",
          "node with both \"value\" and \"split\", \"left\" or \"right\" in line 1" + P },
        { "{\"trees\":[{\"value\":[1,2]}],\"model_info\":{\"params\":{\"loss_function\":{\"type\":\"MultiRMSE\"}}}}",
          "non-supported model of 2 values per leaf (loss MultiRMSE)" + P },
        { "{\"trees\":[{\"value\":{}}]}", "malformed \"value\" in line 1" + P },
        { "{\"trees\":[],\"oblivious_trees\":[]}", "both \"oblivious_trees\" and \"trees\"" + P },
        { replaced("1,\n", "\"1\",\n"), "malformed \"leaf_values\" in line 10" + P },
        { replaced("\"border\"", "\"bound\""), "split without \"border\" in line 26" + P },
        { replaced("\"split_index\":0,", "\"split_index\":0,\"float_feature_index\":4,"), "repeated key \"float_feature_index\" in line 24" + P },
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false, "OneHotFeature"), false)),
          "non-supported split type \"OneHotFeature\" in line 23" + P },
        { cb_model(cb_tree({ 1, 2, 3, 4, 5, 6, 7, 8 }, cb_split(0.5, 4, true) + cb_split(1.5, 7, false), false)),
          "non-supported multi-class model" + P },
        { cb_model(cb_tree({ 1, 2, 3 }, cb_split(0.5, 4, true) + cb_split(1.5, 7, false), false)),
          "wrong number of leaf values in line 13" + P },
        { cb_model(cb_tree({ 1 }, splits17, false)), "non-supported tree depth in line 120" + P },
        { cb_model(CB_TREE, "  \"scale_and_bias\":\n    [\n      1.002,\n      [\n        0\n      ]\n    ]\n"),
          "non-supported scaling value in  line 38" + P },
        { cb_model(CB_TREE, "  \"scale_and_bias\":[1,[0,0]]\n"), "malformed \"scale_and_bias\"" + P },
        { cb_model(CB_TREE, "  \"scale_and_bias\":[[0],1]\n"), "malformed \"scale_and_bias\" in line 36" + P },
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), false), "", floats), "float feature 0 has \"feature_index\" 1" + P },
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 1, false), false), "", first),
          "tree 0 has a split feature out of range" + P },
        { cb_model(CB_TREE, "", odd), "non-supported nan_value_treatment in line 9" + P },
        // CatBoost's split k is at the k-th border in ascending order.
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), false), "", with_borders("0.5, 0.25")),
          "split does not match the border its \"split_index\" names among \"borders\" out of ascending order in line 32" + P },
        // CatBoost takes the split its "split_index" names among the borders.
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), false), "", with_borders("0.25, 0.5")),
          "split does not match the border its \"split_index\" names in line 32" + P },
        { cb_model(cb_tree({ 1, 2 }, cb_split(0.5, 0, false), false), "", with_borders("")),
          "split does not match the border its \"split_index\" names in line 32" + P },
        { "{\"trees\":[{\"split\":{\"border\":0.5,\"float_feature_index\":0,\"split_type\":\"FloatFeature\"},\"split\":{}}]}",
          "repeated key \"split\" in line 1" + P },
        // CatBoost does not read a tree as written when a leaf weight is not
        // finite, and reads an integer beyond 2^53 (up to 64 bits) as 0.
        { replaced("[\n            1\n", "[\n            NaN\n"), "non-finite \"leaf_weights\" (CatBoost does not read the trees as written) in line 17" + P },
        { "{\"trees\":[{\"value\":1,\n\"weight\":-Infinity}]}",
          "non-finite \"weight\" (CatBoost does not read the trees as written) in line 2" + P },
        { replaced("1,\n", "9007199254740993,\n"),
          "non-supported integer beyond 2^53 in \"leaf_values\" (CatBoost reads it as 0) in line 10" + P },
        { "{\"trees\":[{\"value\":-9223372036854775808}]}",
          "non-supported integer beyond 2^53 in \"value\" (CatBoost reads it as 0) in line 1" + P },
        { cb_model(CB_TREE, "  \"scale_and_bias\":[1,[18446744073709551615]]\n"),
          "non-supported integer beyond 2^53 in \"scale_and_bias\" (CatBoost reads it as 0) in line 36" + P },
    };
    // Each refusal is checked with its document printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(error(c.file, "cb_json"), c.message) << c.file;
}

// ---------------------------------------------------------------- ONNX

// Protocol Buffers wire format, enough to write a model by hand.
std::string varint(uint64_t v)
{
    // Protocol Buffers varint: 7 bits per byte, low group first, with the high bit set on every
    // byte but the last. For example, 300 becomes 0xAC 0x02. A negative int64 cast to uint64 takes
    // ten bytes.
    std::string s;
    do {
        s.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v != 0);
    return s;
}
// A length-delimited field: the tag is (field number << 3) | 2, followed by the length as a varint
// and then the bytes.
std::string bytes_field(int n, const std::string& b) { return varint(uint64_t(n) << 3 | 2) + varint(b.size()) + b; }
// An ONNX AttributeProto with its name in field 1 and integers in field 8. Unpacked, each integer
// is its own varint field (wire type 0); packed, all of them share one length-delimited field 8.
std::string ints_attr(const std::string& name, const std::vector<int64_t>& v, bool packed = false)
{
    std::string a = bytes_field(1, name);
    if (packed) {
        std::string p;
        for (int64_t x : v)
            p += varint(static_cast<uint64_t>(x));
        return a + bytes_field(8, p);
    }
    for (int64_t x : v)
        a += varint(8 << 3 | 0) + varint(static_cast<uint64_t>(x));
    return a;
}
// Floats go in AttributeProto field 7 as fixed32 (wire type 5), with the 4 bytes copied from
// memory. The test host is x86, so the bytes are little-endian as the format requires.
std::string floats_attr(const std::string& name, const std::vector<float>& v)
{
    std::string a = bytes_field(1, name);
    for (float x : v) {
        char b[4];
        std::memcpy(b, &x, 4);
        a += varint(7 << 3 | 5) + std::string(b, 4);
    }
    return a;
}
// Strings go in AttributeProto field 9, each as a length-delimited field.
std::string strings_attr(const std::string& name, const std::vector<std::string>& v)
{
    std::string a = bytes_field(1, name);
    for (const auto& s : v)
        a += bytes_field(9, s);
    return a;
}
// A single string in field 4. int_attr below writes a single integer in field 3 as a varint.
std::string string_attr(const std::string& name, const std::string& s) { return bytes_field(1, name) + bytes_field(4, s); }
std::string int_attr(const std::string& name, int64_t v) { return bytes_field(1, name) + varint(3 << 3 | 0) + varint(static_cast<uint64_t>(v)); }

// An ONNX model with one tree-ensemble node. Tests change op, attrs, input or opset, then
// serialize with bytes().
struct OnnxEnsemble {
    std::string              op = "TreeEnsembleRegressor";
    std::vector<std::string> attrs;
    std::string              input = "x";
    // The version of the ai.onnx.ml opset import. A negative value leaves the import out entirely.
    int                      opset = 3; // of ai.onnx.ml; below 0: no import

    std::string bytes() const
    {
        // A classifier's outputs: the label, then the probabilities "y".
        const std::string label = op == "TreeEnsembleClassifier" ? bytes_field(2, "label") : std::string();
        // NodeProto fields: input 1, output 2 (the classifier's label first), name 3, op_type 4,
        // attribute 5, domain 7. The 300-byte name makes its length a two-byte varint.
        std::string node = bytes_field(1, input) + label + bytes_field(2, "y") + bytes_field(3, std::string(300, 'n'))
                         + bytes_field(4, op);
        for (const auto& a : attrs)
            node += bytes_field(5, a);
        node += bytes_field(7, "ai.onnx.ml");
        // GraphProto with the node in field 1 and the graph input "x" and output "y" as
        // ValueInfoProto names in fields 11 and 12. A node whose input is not "x" has nothing in
        // front of it that produces that input.
        const std::string graph = bytes_field(1, node) + bytes_field(11, bytes_field(1, "x")) + bytes_field(12, bytes_field(1, "y"));
        // OperatorSetIdProto: domain in field 1, version as a varint in field 2.
        const std::string import = bytes_field(1, "ai.onnx.ml") + varint(2 << 3 | 0) + varint(static_cast<uint64_t>(opset));
        // ModelProto: ir_version 8 in field 1, the graph in field 7 and the opset import in field
        // 8.
        return varint(1 << 3 | 0) + varint(8) + bytes_field(7, graph) + (opset < 0 ? "" : bytes_field(8, import));
    }
};

// Two trees: tree 0 splits feature 1 at 0.5 into leaves 2 and 3; tree 1 is one leaf.
OnnxEnsemble onnx_regressor(const std::string& mode = "BRANCH_LEQ")
{
    // The attribute order is fixed, and the tests address attributes by index: 0 base_values, 1 to
    // 7 the node lists (3 nodes_modes, 5 nodes_treeids, 7 nodes_values), 8 post_transform, 9 to 12
    // the target lists and 13 n_targets. Tree 0 sends x1 <= 0.5 to node 1 (weight 1) and otherwise
    // to node 2 (weight 2). Tree 1 is one leaf of weight 3.
    OnnxEnsemble e;
    e.attrs = { floats_attr("base_values", { 0.25f }),
                ints_attr("nodes_falsenodeids", { 2, 0, 0, 0 }),
                ints_attr("nodes_featureids", { 1, 0, 0, 0 }),
                strings_attr("nodes_modes", { mode, "LEAF", "LEAF", "LEAF" }),
                ints_attr("nodes_nodeids", { 0, 1, 2, 0 }),
                ints_attr("nodes_treeids", { 0, 0, 0, 1 }),
                ints_attr("nodes_truenodeids", { 1, 0, 0, 0 }),
                floats_attr("nodes_values", { 0.5f, 0, 0, 0 }),
                string_attr("post_transform", "NONE"),
                ints_attr("target_ids", { 0, 0, 0 }),
                ints_attr("target_nodeids", { 1, 2, 0 }),
                ints_attr("target_treeids", { 0, 0, 1 }),
                floats_attr("target_weights", { 1.0f, 2.0f, 3.0f }),
                int_attr("n_targets", 1) };
    return e;
}

OnnxEnsemble onnx_classifier(const std::vector<int64_t>& class_ids = { 0, 0, 0 },
                             const std::vector<int64_t>& labels = { 3, 7 }, const std::string& post = "NONE")
{
    // Starts from the regressor so both share the same node lists.
    OnnxEnsemble e = onnx_regressor();
    e.op           = "TreeEnsembleClassifier";
    // Keeps entries 0 to 8, dropping the target lists and n_targets.
    e.attrs.erase(e.attrs.begin() + 9, e.attrs.end());
    e.attrs.erase(e.attrs.begin()); // no base values
    // The class attributes go first. Indices 0 to 4 are then class_ids, class_nodeids,
    // class_treeids, class_weights and classlabels_int64s, the node lists follow, and
    // post_transform is last.
    e.attrs.insert(e.attrs.begin(), { ints_attr("class_ids", class_ids), ints_attr("class_nodeids", { 1, 2, 0 }),
                                      ints_attr("class_treeids", { 0, 0, 1 }),
                                      floats_attr("class_weights", { 0.1f, 0.2f, 0.3f }),
                                      ints_attr("classlabels_int64s", labels) });
    e.attrs.back() = string_attr("post_transform", post);
    return e;
}

TEST_F(ImportTest, OnnxRegressorAndClassifier)
{
    // The regressor as written: two trees, a base value of 0.25 and a "<=" split.
    auto m = load(onnx_regressor().bytes(), "onnx");
    ASSERT_EQ(m->get_num_trees(), 2u);
    EXPECT_EQ(m->tree_node_is_leaf()[0], (std::vector<bool> { false, true, true }));
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(0.5f));
    EXPECT_EQ(m->tree_node_feature()[0][0], 1u);
    EXPECT_EQ(m->tree_node_leaf_value()[0][1], 1.0f);
    EXPECT_EQ(m->tree_node_leaf_value()[1][0], 3.0f);
    EXPECT_EQ(m->base_score(), 0.25);
    // Task 1 is regression here; the classifier below has task 0.
    EXPECT_EQ(m->task(), 1u);
    EXPECT_EQ(m->compare_type(), dravik::compare_t::less_or_equal);

    // A forest averages: leaves scaled by the tree count, the base folded in.
    m = load(onnx_regressor().bytes(), "onnx", FOREST);
    // As a forest, the output is the average of the tree values plus the base. Leaves are
    // multiplied by the tree count and the base is added, so averaging them gives the same result.
    // Leaf 2 becomes 2 * 2 + 0.25 = 4.25 and the base becomes 0.
    EXPECT_EQ(m->tree_node_leaf_value()[0][2], 2.0f * 2 + 0.25f);
    EXPECT_EQ(m->base_score(), 0.0);

    OnnxEnsemble avg = onnx_regressor("BRANCH_LT");
    // With aggregate_function AVERAGE in a boosting import, leaves are divided by the two trees:
    // tree 1's 3 becomes 1.5. BRANCH_LT keeps the threshold at 0.5.
    avg.attrs.insert(avg.attrs.begin(), string_attr("aggregate_function", "AVERAGE"));
    m = load(avg.bytes(), "onnx");
    EXPECT_EQ(m->tree_node_leaf_value()[1][0], 1.5f);
    EXPECT_EQ(m->tree_node_threshold()[0][0], 0.5f);

    // The classifier has labels 3 and 7. A leaf holds its class weight, so node 2 holds 0.2, and
    // the import is a forest that sums probabilities.
    m = load(onnx_classifier().bytes(), "onnx");
    EXPECT_EQ(m->task(), 0u);
    EXPECT_EQ(m->num_classes(), 2u);
    EXPECT_EQ(m->class_labels(), (std::vector<float> { 3, 7 }));
    EXPECT_EQ(m->tree_node_leaf_value()[0][2], 0.2f);
    EXPECT_EQ(m->ensemble_type(), 1u); // probabilities: a forest
    EXPECT_TRUE(m->ensemble_type_valid());
    // Under LOGISTIC onnxruntime applies the logistic function only when a
    // weight is negative; otherwise the sum is the probability.
    EXPECT_EQ(load(onnx_classifier({ 0, 0, 0 }, { 0, 1 }, "LOGISTIC").bytes(), "onnx")->ensemble_type(), 1u);
    // Under LOGISTIC with all weights non-negative, onnxruntime returns the sum itself, so the
    // import stays a forest (type 1).
    OnnxEnsemble logistic = onnx_classifier({ 0, 0, 0 }, { 0, 1 }, "LOGISTIC");
    // A single negative weight makes LOGISTIC apply, so the ensemble becomes boosting (type 0)
    // with a logistic output.
    logistic.attrs[3]     = floats_attr("class_weights", { -0.1f, 0.2f, 0.3f });
    EXPECT_EQ(load(logistic.bytes(), "onnx")->ensemble_type(), 0u);
    // Both class ids: the positive class is 1.
    m = load(onnx_classifier({ 0, 1, 1 }).bytes(), "onnx");
    // With class_ids {0, 1, 1}, node 1's entry belongs to class 0 and contributes nothing to class
    // 1. Node 2 keeps its 0.2.
    EXPECT_EQ(m->tree_node_leaf_value()[0][1], 0.0f);
    EXPECT_EQ(m->tree_node_leaf_value()[0][2], 0.2f);

    OnnxEnsemble packed = onnx_regressor();
    // Packed and unpacked encodings of the same list must read alike: the right child of the root
    // is still node 2.
    packed.attrs[1]     = ints_attr("nodes_falsenodeids", { 2, 0, 0, 0 }, true);
    EXPECT_EQ(load(packed.bytes(), "onnx")->tree_node_right_child()[0][0], 2u);

    // Any tree ids, each tree's nodes listed together; a regressor's leaf
    // takes its first entry, an entry on an inner node is passed over.
    OnnxEnsemble ids = onnx_regressor();
    // Tree ids 9 and 4, with tree 9's nodes listed first, so it becomes tree 0.
    ids.attrs[5]     = ints_attr("nodes_treeids", { 9, 9, 9, 4 });
    ids.attrs[9]     = ints_attr("target_ids", { 0, 0, 0, 0, 0 });
    // Tree 9 has five target entries. Node 0 is an inner node and its entry (5) is passed over.
    // Node 2 has two entries, 2 and 6, and takes the first. Node 1 takes 7, giving {0, 7, 2}. Tree
    // 4's one leaf takes 3.
    ids.attrs[10]    = ints_attr("target_nodeids", { 0, 2, 0, 2, 1 });
    ids.attrs[11]    = ints_attr("target_treeids", { 9, 9, 4, 9, 9 });
    ids.attrs[12]    = floats_attr("target_weights", { 5.0f, 2.0f, 3.0f, 6.0f, 7.0f });
    m                = load(ids.bytes(), "onnx");
    EXPECT_EQ(m->tree_node_leaf_value()[0], (std::vector<float> { 0, 7, 2 }));
    EXPECT_EQ(m->tree_node_leaf_value()[1], std::vector<float> { 3 });

    // A split whose missing value tracks the true branch sends NaN left.
    EXPECT_EQ(load(onnx_regressor().bytes(), "onnx")->tree_node_missing_left()[0], (std::vector<bool> { 0, 0, 0 }));
    // One run with the root's flag at 0 and one at 1. The leaves' flags are all 1 and must not
    // matter.
    for (bool track : { false, true }) {
        OnnxEnsemble t = onnx_regressor();
        // Inserted before nodes_modes, so the indices used above shift for this model only.
        t.attrs.insert(t.attrs.begin() + 3, ints_attr("nodes_missing_value_tracks_true", { track, 1, 1, 1 }));
        m = load(t.bytes(), "onnx");
        EXPECT_EQ(m->tree_node_missing_left()[0], (std::vector<bool> { track, false, false }));
        EXPECT_EQ(m->tree_node_missing_left()[1], std::vector<bool> { false });
    }
}

TEST_F(ImportTest, OnnxRefusals)
{
    const std::string P = in();
    struct Case {
        std::string file, message;
    };
    // Returns the serialized model with attribute i removed.
    auto without = [](OnnxEnsemble e, size_t i) {
        e.attrs.erase(e.attrs.begin() + i);
        return e.bytes();
    };
    // Returns the serialized model with attribute i replaced by a.
    auto with = [](OnnxEnsemble e, size_t i, const std::string& a) {
        e.attrs[i] = a;
        return e.bytes();
    };
    OnnxEnsemble unified = onnx_regressor();
    // The opset-5 unified operator name, which is not a supported model type.
    unified.op           = "TreeEnsemble";
    OnnxEnsemble scaled  = onnx_regressor();
    // The node reads "scaled" instead of the graph input, which the reader treats as another
    // operator in front of the ensemble.
    scaled.input         = "scaled";
    const std::string good = onnx_regressor().bytes();
    // Each case drops, replaces or breaks one attribute of an otherwise valid model. Indices refer
    // to the order set in onnx_regressor and onnx_classifier. The third case writes a varint
    // longer than the ten bytes any 64-bit value needs.
    const Case cases[] = {
        { "\x0a\x05hello", "parse error 23" + P },
        { good.substr(0, good.size() - 3), "malformed ONNX data" + P },
        { std::string("\x08") + std::string(10, '\x80') + "\x01", "malformed ONNX data" + P },
        { unified.bytes(), "non-supported model type" + P },
        { scaled.bytes(), "non-supported operator in front of the tree ensemble" + P },
        { without(onnx_regressor(), 1), "parse error 44" + P },
        { without(onnx_regressor(), 2), "parse error 45" + P },
        { without(onnx_regressor(), 3), "parse error 46" + P },
        { without(onnx_regressor(), 4), "parse error 70" + P },
        { without(onnx_regressor(), 5), "parse error 71" + P },
        { without(onnx_regressor(), 6), "parse error 72" + P },
        { without(onnx_regressor(), 7), "no \"nodes_values\" or \"nodes_values_as_tensor\"" + P },
        { without(onnx_regressor(), 10), "parse error 74" + P },
        { without(onnx_regressor(), 11), "parse error 75" + P },
        { without(onnx_regressor(), 12), "no \"target_weights\" or \"target_weights_as_tensor\"" + P },
        { without(onnx_classifier(), 0), "parse error 40" + P },
        { without(onnx_classifier(), 1), "parse error 41" + P },
        { without(onnx_classifier(), 2), "parse error 42" + P },
        { without(onnx_classifier(), 3), "no \"class_weights\" or \"class_weights_as_tensor\"" + P },
        { without(onnx_classifier(), 4), "parse error 43b" + P },
        { with(onnx_regressor(), 3, strings_attr("nodes_modes", { "BRANCH_GT", "LEAF", "LEAF", "LEAF" })),
          "non-supported node mode" + P },
        { with(onnx_regressor(), 3, strings_attr("nodes_modes", { "BRANCH_LT", "LEAF", "LEAF", "BRANCH_LEQ" })),
          "mixed less-than and less-than-or-equal-to node comparisons" + P },
        { with(onnx_regressor(), 5, ints_attr("nodes_treeids", { 0, 0, 1, 0 })),
          "the nodes of tree 0 are not listed together" + P },
        { with(onnx_regressor(), 5, ints_attr("nodes_treeids", { 0, 0, 0, 4000000000 })), "tree id out of range" + P },
        { with(onnx_regressor(), 5, ints_attr("nodes_treeids", { 0, 0, 0, 2 })),
          "\"target_nodeids\" entry 2 names no node" + P },
        { with(onnx_regressor(), 4, ints_attr("nodes_nodeids", { 0, 1, 2, -1 })), "node id out of range" + P },
        { with(onnx_regressor(), 5, ints_attr("nodes_treeids", { 0, 0, 0 })), "node attribute lists of different lengths" + P },
        { with(onnx_regressor(), 4, ints_attr("nodes_nodeids", { 0, 1, 1, 0 })), "tree 0 has duplicate node ids" + P },
        { with(onnx_regressor(), 6, ints_attr("nodes_truenodeids", { 9, 0, 0, 0 })), "tree 0 has a child index out of range" + P },
        { with(onnx_regressor(), 6, ints_attr("nodes_truenodeids", { 2, 0, 0, 0 })), "tree 0 has a node reached more than once" + P },
        { with(onnx_regressor(), 2, ints_attr("nodes_featureids", { -1, 0, 0, 0 })), "tree 0 has a split feature out of range" + P },
        { with(onnx_regressor(), 10, ints_attr("target_nodeids", { 5, 2, 0 })),
          "\"target_nodeids\" entry 0 names no node" + P },
        { with(onnx_regressor(), 8, string_attr("post_transform", "SOFTMAX")), "non-supported post transform SOFTMAX" + P },
        { with(onnx_regressor(), 9, ints_attr("target_ids", { 0, 1, 0 })), "non-supported multi-target model" + P },
        { onnx_classifier({ 0, 2, 0 }).bytes(), "non-supported class ids" + P },
        { onnx_classifier({ 0, 0, 0 }, { 1, 2, 3 }).bytes(), "non-supported multi-class model" + P },
        { onnx_classifier({ 0, 0, 0 }, { 1, 2 }, "PROBIT").bytes(), "non-supported post transform PROBIT" + P },
        // A probability that is the weights' sum is read as a forest, whose
        // leaves times the tree count (2) must lie in [0, 1].
        { with(onnx_classifier({ 0, 0, 0 }, { 0, 1 }, "LOGISTIC"), 3, floats_attr("class_weights", { 0.1f, 0.6f, 0.3f })),
          "non-supported class weights: tree 0 has a leaf outside [0, 1] as a forest's probability, and onnxruntime gives "
          "the weights' sum as the probability of class 1 (LOGISTIC applies only where a weight is negative)" + P },
        { with(onnx_classifier(), 3, floats_attr("class_weights", { 0.1f, 0.2f, -0.3f })),
          "non-supported class weights: tree 1 has a leaf outside [0, 1] as a forest's probability, and onnxruntime gives "
          "the weights' sum as the probability of class 1" + P },
        // As onnxruntime refuses them.
        { with(onnx_regressor(), 13, int_attr("foo", 1)), "unknown attribute \"foo\" of TreeEnsembleRegressor in ai.onnx.ml opset 3" + P },
        { with(onnx_regressor(), 13, floats_attr("n_targets", { 1.0f })), "attribute \"n_targets\" is not of type INT" + P },
        { without(onnx_regressor(), 13), "no \"n_targets\"" + P },
        { without(onnx_regressor(), 9), "no \"target_ids\"" + P },
        { [] {
              OnnxEnsemble t = onnx_regressor();
              t.opset        = -1;
              // Leaves out the opset import of ai.onnx.ml entirely.
              return t.bytes();
          }(),
          "no opset import of domain ai.onnx.ml" + P },
        { [] {
              OnnxEnsemble t = onnx_regressor();
              t.opset        = 5;
              // An opset above the range in which TreeEnsembleRegressor exists.
              return t.bytes();
          }(),
          "non-supported ai.onnx.ml opset 5 (TreeEnsembleRegressor is in opsets 1 to 4)" + P },
        { [] {
              OnnxEnsemble t = onnx_regressor();
              // The flag list has three entries for four nodes.
              t.attrs.insert(t.attrs.begin() + 3, ints_attr("nodes_missing_value_tracks_true", { 1, 0, 0 }));
              return t.bytes();
          }(),
          "node attribute lists of different lengths" + P },
    };
    // Each refusal must hold for both ensemble kinds, so no check depends on the kind.
    for (const auto& c : cases)
        for (auto kind : { BOOSTING, FOREST })
            EXPECT_EQ(error(c.file, "onnx", kind), c.message);
}

// ---------------------------------------------------------------- PMML

std::string pmml(const std::string& fields, const std::string& model)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PMML xmlns=\"http://www.dmg.org/PMML-4_4\" version=\"4.4\">\n"
           "\t<DataDictionary>\n"
         + fields + "\t</DataDictionary>\n" + model + "</PMML>\n";
}

// The first DataField, y, is the target. Inputs named xN map to column N - 1, so x1 is column 0
// and x3 column 2. x1 is a float field and x3 a double.
const std::string REG_FIELDS = "\t\t<DataField name=\"y\" optype=\"continuous\" dataType=\"double\"/>\n"
                               "\t\t<DataField name=\"x1\" optype=\"continuous\" dataType=\"float\"/>\n"
                               "\t\t<DataField name=\"x3\" optype=\"continuous\" dataType=\"double\"/>\n";

// A MiningModel whose Segmentation combines the given segments by method. The algorithm name
// selects which kinds of ensemble the reader accepts.
std::string mining(const std::string& segments, const std::string& algorithm = "LightGBM",
                   const std::string& function = "regression", const std::string& method = "sum")
{
    return "\t<MiningModel functionName=\"" + function + "\" algorithmName=\"" + algorithm
         + "\">\n\t\t<Segmentation multipleModelMethod=\"" + method + "\">\n" + segments
         + "\t\t</Segmentation>\n\t</MiningModel>\n";
}

// A Segment holding one TreeModel. attributes is inserted inside the TreeModel tag, for example
// noTrueChildStrategy.
std::string segment(int id, const std::string& nodes, const std::string& function = "regression",
                    const std::string& attributes = "")
{
    return "\t\t\t<Segment id=\"" + std::to_string(id) + "\">\n\t\t\t\t<True/>\n\t\t\t\t<TreeModel functionName=\""
         + function + "\"" + attributes + ">\n" + nodes + "\t\t\t\t</TreeModel>\n\t\t\t</Segment>\n";
}

// A Node none of whose children holds gives its own score.
const std::string LAST = " noTrueChildStrategy=\"returnLastPrediction\"";

// The root (no score, True) with two children testing x1 against 0.5.
const std::string TWO_CHILDREN = "<Node>\n<True/>\n<Node score=\"1\">\n"
                                 "<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>\n</Node>\n"
                                 "<Node score=\"2\">\n<SimplePredicate field=\"x1\" operator=\"greaterOrEqual\" "
                                 "value=\"0.5\"/>\n</Node>\n</Node>\n";

TEST_F(ImportTest, PmmlWorkedExample)
{
    // The root has no score and two children: x1 < 0.5 scores 1, x1 >= 0.5 scores 2.
    auto m = load(pmml(REG_FIELDS, mining(segment(1, TWO_CHILDREN))), "pmml");
    ASSERT_EQ(m->get_num_trees(), 1u);
    const auto& leaf = m->tree_node_is_leaf()[0];
    // Node 0 tests the first child's predicate: x1 < 0.5 goes left to node 3 (score 1), otherwise
    // to node 1. Node 1 sends x1 >= 0.5 right to node 4 (score 2), and otherwise to node 2, the
    // root's own score. That score is absent, hence the NaN leaf.
    EXPECT_EQ(leaf, (std::vector<bool> { false, false, true, true, true }));
    EXPECT_EQ(m->tree_node_feature()[0][0], 0u);
    // lessThan is already strict, so 0.5 is stored unchanged and the comparison type is less_than.
    EXPECT_EQ(m->tree_node_threshold()[0][0], 0.5f);
    EXPECT_EQ(m->tree_node_left_child()[0][0], 3u);
    EXPECT_EQ(m->tree_node_right_child()[0][0], 1u);
    EXPECT_EQ(m->tree_node_left_child()[0][1], 2u);
    EXPECT_EQ(m->tree_node_right_child()[0][1], 4u);
    EXPECT_TRUE(std::isnan(m->tree_node_leaf_value()[0][2]));
    EXPECT_EQ(m->tree_node_leaf_value()[0][3], 1.0f);
    EXPECT_EQ(m->tree_node_leaf_value()[0][4], 2.0f);
    EXPECT_EQ(m->compare_type(), dravik::compare_t::less_than);
    // Only x1 and x3 are used, as columns 0 and 2. x2 is not in the dictionary.
    EXPECT_EQ(m->used_features(), (std::vector<uint32_t> { 0, 2 }));
    EXPECT_EQ(m->target_names(), std::vector<std::string> { "y" });
    EXPECT_EQ(m->feature_names(), (std::vector<std::string> { "x1", "x3" }));
    // The LightGBM algorithm with a sum gives a boosting ensemble (type 0) of regression trees
    // (task 1).
    EXPECT_EQ(m->ensemble_type(), 0u);
    EXPECT_EQ(m->task(), 1u);
}

TEST_F(ImportTest, PmmlTreesOfOneLeafAndThresholds)
{
    // The writer's one-leaf forms; a first segment numbered 2.
    auto m = load(pmml(REG_FIELDS, mining(segment(2, "<Node score=\"1.25\">\n<True/>\n</Node>\n")
                                          + segment(3, "<Node>\n<True/>\n<Node score=\"0.75\">\n<True/>\n</Node>\n</Node>\n"))),
                  "pmml");
    // Two one-leaf forms: a scored root holding True, and an unscored root with one True child
    // scored 0.75. The first segment is numbered 2, not 1.
    ASSERT_EQ(m->get_num_trees(), 2u);
    EXPECT_EQ(m->tree_node_is_leaf()[0], std::vector<bool> { true });
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], 1.25f);
    EXPECT_EQ(m->tree_node_leaf_value()[1][0], 0.75f);

    // "x <= 0.1" on a double field: the double 0.1, not the float 0.1f.
    m = load(pmml(REG_FIELDS, mining(segment(1, "<Node score=\"0\">\n<True/>\n<Node score=\"1\">\n"
                                                "<SimplePredicate field=\"x3\" operator=\"greaterThan\" value=\"0.1\"/>\n"
                                                "</Node>\n</Node>\n",
                                             "regression", LAST))),
             "pmml");
    // greaterThan 0.1 on the double field x3. Its negation, x <= 0.1, goes left, so the double 0.1
    // is mapped to the strict float above it. The float 0.1f is not used.
    EXPECT_EQ(m->tree_node_threshold()[0][0], tree::import_util::strict_from_le_f64(0.1));
    EXPECT_EQ(m->tree_node_feature()[0][0], 2u);
    // With returnLastPrediction, a row that fails the only child takes the root's score, 0. That
    // score is on the left.
    EXPECT_EQ(m->tree_node_leaf_value()[0][m->tree_node_left_child()[0][0]], 0.0f); // not greater: the fallback
    EXPECT_EQ(m->tree_node_leaf_value()[0][m->tree_node_right_child()[0][0]], 1.0f);

    // Derived field names and the Target's rescale constant.
    m = load(pmml(REG_FIELDS, "\t<MiningModel functionName=\"regression\" algorithmName=\"XGBoost (GBTree)\">\n"
                              "<Targets>\n<Target rescaleConstant=\"-0.5\"/>\n</Targets>\n"
                              "<Segmentation multipleModelMethod=\"sum\">\n"
                            + segment(1, "<Node score=\"0\">\n<True/>\n<Node score=\"1\">\n"
                                         "<SimplePredicate field=\"double(float(x3))\" operator=\"lessOrEqual\" "
                                         "value=\"2\"/>\n</Node>\n</Node>\n",
                                         "regression", LAST)
                            + "</Segmentation>\n</MiningModel>\n"),
             "pmml");
    // The derived name "double(float(x3))" resolves to x3, column 2. lessOrEqual 2 becomes
    // up(2.0f), and the Target's rescaleConstant of -0.5 becomes the base score.
    EXPECT_EQ(m->tree_node_feature()[0][0], 2u);
    EXPECT_EQ(m->tree_node_threshold()[0][0], up(2.0f));
    EXPECT_EQ(m->base_score(), -0.5);
}

// A booster sums its trees and a forest averages them: the trees of a
// segmentation that combines them the other way get their leaves scaled by its
// tree count (computed in double, rounded once), the others keep theirs.
TEST_F(ImportTest, PmmlSegmentationMethodScalesLeaves)
{
    // Three one-leaf trees scoring 3, 1 and 0.1.
    const std::string trees = segment(1, "<Node score=\"3\">\n<True/>\n</Node>\n")
                            + segment(2, "<Node score=\"1\">\n<True/>\n</Node>\n")
                            + segment(3, "<Node score=\"0.1\">\n<True/>\n</Node>\n");
    // Replaces the method attribute. An empty replacement removes it, which the refusal after the
    // loop uses.
    auto doc = [&](const std::string& algorithm, const std::string& method) {
        std::string m = mining(trees, algorithm);
        const std::string sum = "multipleModelMethod=\"sum\"";
        m.replace(m.find(sum), sum.size(), method);
        return pmml(REG_FIELDS, m);
    };
    // The float 0.1f. Expected scaled values take it to double before dividing or multiplying by
    // 3, then round once to float.
    const float tenth = 0.1f;
    struct Case {
        std::string        algorithm, method;
        std::vector<float> leaves;
    };
    // A boosting algorithm with average divides each leaf by 3. A forest algorithm with sum
    // multiplies it by 3. A matching method keeps the leaves.
    const Case cases[] = {
        { "LightGBM", "multipleModelMethod=\"sum\"", { 3.0f, 1.0f, tenth } },
        { "XGBoost", "multipleModelMethod=\"average\"", { 1.0f, float(1.0 / 3.0), float(double(tenth) / 3.0) } },
        { "Dravik Forest", "multipleModelMethod=\"average\"", { 3.0f, 1.0f, tenth } },
        { "Dravik Forest", "multipleModelMethod=\"sum\"", { 9.0f, 3.0f, float(double(tenth) * 3.0) } },
    };
    for (const auto& c : cases) {
        // Only the forest algorithm name is imported as a forest; the other algorithms use the
        // default boosting kind.
        auto m = load(doc(c.algorithm, c.method), "pmml", c.algorithm == "Dravik Forest" ? FOREST : BOOSTING);
        ASSERT_EQ(m->get_num_trees(), 3u);
        for (uint32_t t = 0; t < 3; t++) {
            EXPECT_EQ(m->tree_node_leaf_value()[t][0], c.leaves[t]) << c.algorithm << " " << c.method << " " << t;
            // The leaf vector must carry the same scaled value as the single leaf value.
            EXPECT_EQ(m->tree_node_leaf_vector()[t][0][0], c.leaves[t]);
        }
        // The scaling goes into the leaves, so the learning rate stays 1.
        EXPECT_EQ(m->learning_rate(), 1.0);
    }
    // The method is required (JPMML refuses a Segmentation without it).
    EXPECT_EQ(error(doc("LightGBM", ""), "pmml"),
              "no multipleModelMethod attribute defined for Segmentation element in line 9 in " + path_);

    // Each tree is combined by the segmentations above it: a chain gives its
    // last segment's value, here the sum of one tree; an average of two sums
    // weighs each tree by one half. (A chain names its result by a target
    // field: JPMML refuses it otherwise.)
    const std::string target = "<MiningSchema>\n<MiningField name=\"y\" usageType=\"target\"/>\n</MiningSchema>\n";
    // A Segment holding a nested MiningModel whose own Segmentation combines the given segments.
    auto inner = [&](const std::string& method, const std::string& segments) {
        return "<Segment id=\"1\">\n<True/>\n<MiningModel functionName=\"regression\">\n"
               "<Segmentation multipleModelMethod=\"" + method + "\">\n" + segments
             + "</Segmentation>\n</MiningModel>\n</Segment>\n";
    };
    // The outer modelChain has two parts: an average of two trees (3 and 1), then a sum of one
    // tree (5). The chain's result is its last part, so only the tree scoring 5 is kept.
    const std::string chain = "\t<MiningModel functionName=\"regression\" algorithmName=\"XGBoost\">\n" + target
                            + "<Segmentation multipleModelMethod=\"modelChain\">\n"
                            + inner("average", segment(1, "<Node score=\"3\">\n<True/>\n</Node>\n")
                                                   + segment(2, "<Node score=\"1\">\n<True/>\n</Node>\n"))
                            + inner("sum", segment(1, "<Node score=\"5\">\n<True/>\n</Node>\n"))
                            + "</Segmentation>\n</MiningModel>\n";
    auto m = load(pmml(REG_FIELDS, chain), "pmml");
    ASSERT_EQ(m->get_num_trees(), 1u);
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], 5.0f);
    // Changing the first inner method to sum and the outer method to average makes each inner
    // result count one half: 3 and 1 become 1.5 and 0.5, and 5 becomes 2.5.
    std::string nested = chain;
    nested.replace(nested.find("\"average\""), 9, "\"sum\"");
    nested.replace(nested.find("modelChain"), 10, "average");
    m = load(pmml(REG_FIELDS, nested), "pmml");
    ASSERT_EQ(m->get_num_trees(), 3u);
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], 1.5f);
    EXPECT_EQ(m->tree_node_leaf_value()[1][0], 0.5f);
    EXPECT_EQ(m->tree_node_leaf_value()[2][0], 2.5f);

    // Trees directly in a chain: the last one.
    std::string last = doc("XGBoost", "multipleModelMethod=\"modelChain\"");
    // A modelChain directly over the three trees, with a target field added, keeps only the last
    // tree, 0.1f.
    last.insert(last.find("\t\t<Segmentation"), target);
    m = load(last, "pmml");
    ASSERT_EQ(m->get_num_trees(), 1u);
    EXPECT_EQ(m->tree_node_leaf_value()[0][0], tenth);
}

// A categorical integer target with values 0 and 1, followed by the float input x1.
const std::string CLS_FIELDS = "<DataField name=\"y\" optype=\"categorical\" dataType=\"integer\">\n"
                               "<Value value=\"0\"/>\n<Value value=\"1\"/>\n</DataField>\n"
                               "<DataField name=\"x1\" optype=\"continuous\" dataType=\"float\"/>\n";

// A leaf with its total recordCount and one ScoreDistribution per class. The score attribute is
// always 0.
std::string cls_leaf(const std::string& predicate, const std::string& rc, const std::string& c0, const std::string& c1)
{
    return "<Node score=\"0\" recordCount=\"" + rc + "\">\n" + predicate + "\n<ScoreDistribution value=\"0\" recordCount=\""
         + c0 + "\"/>\n<ScoreDistribution value=\"1\" recordCount=\"" + c1 + "\"/>\n</Node>\n";
}

TEST_F(ImportTest, PmmlClassifierLeafProbabilities)
{
    // The first child, x1 <= 0.5, has 10 records, 3 of class 1. The second, True, has 4 records, 3
    // of class 1.
    const std::string tree = "<Node>\n<True/>\n"
                           + cls_leaf("<SimplePredicate field=\"x1\" operator=\"lessOrEqual\" value=\"0.5\"/>", "10", "7", "3")
                           + cls_leaf("<True/>", "4", "1", "3") + "</Node>\n";
    // A random-forest classifier that averages, imported as a forest.
    auto m = load(pmml(CLS_FIELDS, mining(segment(1, tree, "classification") + segment(2, tree, "classification"),
                                          "sklearn.ensemble._forest.RandomForestClassifier", "classification",
                                          "average")),
                  "pmml", FOREST);
    ASSERT_EQ(m->get_num_trees(), 2u);
    EXPECT_EQ(m->num_classes(), 2u);
    EXPECT_EQ(m->class_labels(), (std::vector<float> { 0, 1 }));
    EXPECT_EQ(m->ensemble_type(), 1u);
    // Each leaf holds the share of class 1: 3 / 10 = 0.3 on the left and 3 / 4 = 0.75 on the
    // right.
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(m->tree_node_leaf_value()[t][m->tree_node_left_child()[t][0]], 0.3f);
        EXPECT_EQ(m->tree_node_leaf_value()[t][m->tree_node_right_child()[t][0]], 0.75f);
    }
    // The class counts 7 and 2 add up to 9, not the node's 10, so the document is refused.
    const std::string bad = "<Node>\n<True/>\n"
                          + cls_leaf("<SimplePredicate field=\"x1\" operator=\"lessOrEqual\" value=\"0.5\"/>", "10", "7", "2")
                          + "</Node>\n";
    // The error names the line of the leaf's Node whose counts disagree.
    EXPECT_EQ(error(pmml(CLS_FIELDS, mining(segment(1, bad, "classification"), "Dravik Forest", "classification",
                                            "average")),
                    "pmml"),
              "sum of recordCount attribute values defined for ScoreDistribution elements in line 20 does not match "
              "recordCount of corresponding Node element in "
                  + path_);
    // Class probabilities summed over the trees are no probability.
    EXPECT_EQ(error(pmml(CLS_FIELDS, mining(segment(1, tree, "classification"), "Dravik Forest", "classification")),
                    "pmml", FOREST),
              "non-supported multipleModelMethod sum for the classification trees of a forest in line 11" + in());
}

// A root with children: each (id, predicate); the root names defaultChild dc
// (none when empty). The root Node is at line 13 of the document.
std::string with_children(const std::vector<std::pair<std::string, std::string>>& children, const std::string& dc,
                          const std::string& strategy)
{
    // The root has id "r" and names defaultChild only when dc is not empty. The children are
    // numbered by the caller and scored 1, 2, 3 in order.
    std::string t = "<Node id=\"r\"" + (dc.empty() ? std::string() : " defaultChild=\"" + dc + "\"") + ">\n<True/>\n";
    int score = 1;
    for (const auto& [id, predicate] : children)
        t += "<Node id=\"" + id + "\" score=\"" + std::to_string(score++) + "\">\n" + predicate + "\n</Node>\n";
    std::string doc = pmml(REG_FIELDS, mining(segment(1, t + "</Node>\n")));
    // A non-empty strategy is written as missingValueStrategy on the TreeModel tag.
    if (!strategy.empty()) {
        const std::string tm = "<TreeModel functionName=\"regression\"";
        doc.replace(doc.find(tm), tm.size(), tm + " missingValueStrategy=\"" + strategy + "\"");
    }
    return doc;
}

const std::string X1_LT = "<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>";
const std::string X1_GE = "<SimplePredicate field=\"x1\" operator=\"greaterOrEqual\" value=\"0.5\"/>";
// An "or" of isMissing on x1 and x1 < 0.5. A missing x1 takes this child.
const std::string X1_OR_MISSING = "<CompoundPredicate booleanOperator=\"or\">\n"
                                  "<SimplePredicate field=\"x1\" operator=\"isMissing\"/>\n"
                                  + X1_LT + "\n</CompoundPredicate>";

TEST_F(ImportTest, PmmlMissingValueDirections)
{
    struct Case {
        std::string        doc;
        std::vector<bool>  leaf, missing_left;
    };
    // The strategies that route a missing value to a child need no fallback leaf, so three nodes
    // remain.
    const std::vector<bool> binary { false, true, true }; // the unscored fallback dropped
    // Each case gives the expected leaf flags and missing directions for tree 0. In the first
    // case, node 1 sends a missing x1 left to the NaN fallback, because both comparisons fail for
    // it.
    const Case cases[] = {
        // No strategy ("none"): a failed comparison tries the next sibling.
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "", ""), { false, false, true, true, true },
          { false, true, false, false, false } },
        // nullPrediction: no prediction in the document, our rule (right).
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "", "nullPrediction"), binary, { false, false, false } },
        // defaultChild: to the named child.
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "1", "defaultChild"), binary, { true, false, false } },
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "2", "defaultChild"), binary, { false, false, false } },
        { with_children({ { "1", X1_LT }, { "2", "<True/>" } }, "2", "defaultChild"), binary, { false, false, false } },
        // isMissing in an "or": the predicate's side, under every strategy.
        { with_children({ { "1", X1_OR_MISSING } }, "", ""), binary, { true, false, false } },
        { with_children({ { "1", X1_OR_MISSING } }, "", "nullPrediction"), binary, { true, false, false } },
        { with_children({ { "1", X1_OR_MISSING } }, "2", "defaultChild"), binary, { true, false, false } },
        { with_children({ { "1", "<CompoundPredicate booleanOperator=\"or\">\n" + X1_GE
                                     + "\n<SimplePredicate field=\"x1\" operator=\"isMissing\"/>\n</CompoundPredicate>" } },
                        "", ""),
          binary, { false, false, false } },
    };
    for (const auto& c : cases) {
        auto m = load(c.doc, "pmml");
        EXPECT_EQ(m->tree_node_is_leaf()[0], c.leaf) << c.doc;
        EXPECT_EQ(m->tree_node_missing_left()[0], c.missing_left) << c.doc;
        // Every variant keeps the lessThan 0.5 threshold at the root.
        EXPECT_EQ(m->tree_node_threshold()[0][0], 0.5f);
    }
    // The dropped fallback leaves the children's scores on the two sides.
    auto m = load(with_children({ { "1", X1_LT }, { "2", X1_GE } }, "1", "defaultChild"), "pmml");
    // With the fallback dropped, the root's sides hold the children's scores: 1 on the left, 2 on
    // the right.
    EXPECT_EQ(m->tree_node_leaf_value()[0][m->tree_node_left_child()[0][0]], 1.0f);
    EXPECT_EQ(m->tree_node_leaf_value()[0][m->tree_node_right_child()[0][0]], 2.0f);

    const std::string P = in();
    const std::string X3_LT = "<SimplePredicate field=\"x3\" operator=\"lessThan\" value=\"1\"/>";
    auto compound = [](const std::string& op, const std::string& parts) {
        return "<CompoundPredicate booleanOperator=\"" + op + "\">\n" + parts + "\n</CompoundPredicate>";
    };
    const std::string missing_x1 = "<SimplePredicate field=\"x1\" operator=\"isMissing\"/>";
    const std::pair<std::string, std::string> refusals[] = {
        { with_children({ { "1", X1_LT } }, "", "lastPrediction"), "non-supported missingValueStrategy attribute in line 12" + P },
        { with_children({ { "1", X1_LT } }, "", "aggregateNodes"), "non-supported missingValueStrategy attribute in line 12" + P },
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "", "defaultChild"),
          "no defaultChild attribute defined for Node element in line 13" + P },
        { with_children({ { "1", X1_LT }, { "2", X1_GE } }, "7", "defaultChild"),
          "non-supported defaultChild attribute in line 13" + P },
        // x1 missing goes to child 3 at once; our split would test x3 first.
        { with_children({ { "1", X1_LT }, { "2", X3_LT }, { "3", "<True/>" } }, "3", "defaultChild"),
          "non-supported defaultChild attribute in line 13" + P },
        // x3 missing goes back to child 1.
        { with_children({ { "1", X1_LT }, { "2", X3_LT }, { "3", "<True/>" } }, "1", "defaultChild"),
          "non-supported defaultChild attribute in line 13" + P },
        { with_children({ { "1", compound("and", missing_x1 + "\n" + X1_LT) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("surrogate", X1_LT + "\n<True/>") } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", X1_LT + "\n" + X3_LT) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", missing_x1 + "\n" + X3_LT) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", missing_x1 + "\n" + missing_x1) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", missing_x1) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", missing_x1 + "\n<True/>") } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { with_children({ { "1", compound("or", compound("or", missing_x1 + "\n" + X1_LT)) } }, "", ""),
          "non-supported predicate element CompoundPredicate in line 16" + P },
        { [&] {
              std::string d = with_children({ { "1", X1_LT } }, "", "");
              d.insert(d.find("\t\t\t<Segment"), "<MiningSchema>\n<MiningField name=\"x1\" missingValueReplacement=\"0\"/>\n"
                                                 "</MiningSchema>\n");
              return d;
          }(),
          "non-supported missingValueReplacement attribute in line 11" + P },
        { [&] {
              std::string       d = with_children({ { "1", X1_LT } }, "", "");
              const std::string f = "<DataField name=\"x1\" optype=\"continuous\" dataType=\"float\"/>";
              d.replace(d.find(f), f.size(), f.substr(0, f.size() - 2) + ">\n<Value value=\"-999\" property=\"missing\"/>\n"
                                                                         "</DataField>");
              return d;
          }(),
          "non-supported missing value in line 6" + P },
    };
    for (const auto& [doc, message] : refusals)
        EXPECT_EQ(error(doc, "pmml"), message) << doc;
    // A missing value NaN is what the trees see as missing anyway.
    std::string       nan_ok = with_children({ { "1", X1_LT } }, "", "");
    // The same edit with NaN as the missing value is accepted, since NaN already counts as missing
    // to the trees.
    const std::string f      = "<DataField name=\"x1\" optype=\"continuous\" dataType=\"float\"/>";
    nan_ok.replace(nan_ok.find(f), f.size(),
                   f.substr(0, f.size() - 2) + ">\n<Value value=\"NaN\" property=\"missing\"/>\n</DataField>");
    // The file imports, with one tree.
    EXPECT_EQ(load(nan_ok, "pmml")->get_num_trees(), 1u);
}

TEST_F(ImportTest, PmmlRefusals)
{
    const std::string P    = in();
    // The reference document. Each case changes one spot in it with replaced, or builds a document
    // of its own.
    const std::string good = pmml(REG_FIELDS, mining(segment(1, TWO_CHILDREN)));
    auto replaced          = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string file, message;
    };
    // Line numbers follow pmml's layout: TreeModel 12, root 13, first child 15 and its predicate
    // 16. Most messages carry the path suffix, but the empty-trees and interconnect messages are
    // written out in full.
    const Case cases[] = {
        { "<!-- note -->\n" + good, "non-supported comment or markup declaration at line 1" + P },
        { replaced("<PMML xmlns", "<PMMX xmlns"), "root element does not equal PMML in line 2" + P },
        { replaced(" version=\"4.4\"", ""), "no PMML version defined for PMML  element in line 2" + P },
        { replaced(" version=\"4.4\"", " version=\"four\""), "invalid number at line 2" + P },
        { replaced("</PMML>", ""), "no end tag for root element PMML in line 26" + P },
        { replaced("</Node>\n</Node>", "</Node>\n</Nodes>"), "mismatched end tag at line 21" + P },
        { replaced("<True/>\n<Node", "<True/>\n<Node\n"), "malformed tag at line 15" + P },
        { replaced("<True/>\n<Node score", "<True/ >\n<Node score"), "malformed empty element tag at line 14" + P },
        { replaced("<Node score=\"1\">", "<Node score=1>"), "attribute value expected to be between double quotes at line 15" + P },
        { replaced("<Node score=\"1\">", "<Node score=\"1>"), "attribute value does not have ending double quote at line 15" + P },
        { replaced("</Node>\n</Node>", "</Node>\n</"), "malformed end tag at line 21" + P },
        { replaced("<Node score=\"1\">", "<Node score=\"1\" score=\"1\">"), "duplicate attribute score at line 15" + P },
        // A later attribute on the line after a character reference.
        { replaced("operator=\"lessThan\"", "operator=\"less&#84;han\" value = '1' operator=\"lessThan\""),
          "duplicate attribute operator at line 16" + P },
        { replaced("value=\"0.5\"/>", "value=\"0.5&half;\"/>"),
          "non-supported character reference in attribute value at line 16" + P },
        { replaced("value=\"0.5\"/>", "value=\"&#48;.5\" x=\"<\"/>"),
          "non-supported character reference in attribute x at line 16" + P },
        { replaced("<Node score=\"1\">", "<Node score>"), "no value assigned to attribute score at line 15" + P },
        // Text after any indentation is content: the TreeModel then holds no Node.
        { pmml(REG_FIELDS, mining(segment(1, "\t\t\t\t\t\t\t\t\t \t\t\n"))),
          "no content defined for TreeModel element in line 12" + P },
        { pmml(REG_FIELDS, mining(segment(1, "\t\t\t\t\t\t\t\t\t \t\tx\n"))),
          "no Node element defined for TreeModel element in line 14" + P },
        { replaced("name=\"x3\"", "name=\"age\""),
          "no features could be parsed (might be due to non-supported format): input field age is not named x and "
          "its column number (x1, x2, ...; the first DataField is the target) in line 6" + P },
        { replaced("name=\"x3\"", "name=\"x0\""), "non-supported feature name x0 at line 7" + P },
        { replaced("name=\"x3\"", "name=\"x99999999999\""), "non-supported feature name x99999999999 at line 7" + P },
        { replaced("field=\"x1\"", "field=\"x12abc\""), "undefined feature used at line 16" + P },
        { replaced("field=\"x1\"", "field=\"x2\""), "undefined feature used at line 16" + P },
        { replaced("algorithmName=\"LightGBM\"", "algorithmName=\"GBM\""),
          "non-supported value defined for algorithmName attribute (\"GBM\"; accepted: \"XGBoost\", \"XGBoost "
          "(GBTree)\", \"LightGBM\", \"Dravik Boosting\", \"sklearn.ensemble.forest.RandomForestClassifier\", "
          "\"sklearn.ensemble.forest.RandomForestRegressor\", \"sklearn.ensemble.forest.ExtraTreesClassifier\", "
          "\"sklearn.ensemble.forest.ExtraTreesRegressor\", \"sklearn.ensemble._forest.RandomForestClassifier\", "
          "\"sklearn.ensemble._forest.RandomForestRegressor\", \"sklearn.ensemble._forest.ExtraTreesClassifier\", "
          "\"sklearn.ensemble._forest.ExtraTreesRegressor\", \"Dravik Forest\") in line 8" + P },
        { replaced("operator=\"greaterOrEqual\"", "operator=\"greaterThan\""),
          "mixed greater-than and greater-than-or-equal-to node comparisons" + P },
        { replaced("operator=\"greaterOrEqual\"", "operator=\"equal\""), "non-supported operator value in line 19" + P },
        { replaced("<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>",
                   "<SimpleSetPredicate field=\"x1\" booleanOperator=\"isIn\"/>"),
          "non-supported predicate element SimpleSetPredicate in line 16" + P },
        { replaced("value=\"0.5\"/>", "value=\"half\"/>"), "invalid number at line 16" + P },
        { replaced("multipleModelMethod=\"sum\"", "multipleModelMethod=\"majorityVote\""),
          "non-supported multipleModelMethod attribute in line 9" + P },
        { pmml(REG_FIELDS, mining(segment(1, TWO_CHILDREN) + segment(2, TWO_CHILDREN, "classification"))),
          "tree model has different type than previous tree models in line 26" + P },
        // A start and an end tag with nothing between are an empty element.
        { pmml(REG_FIELDS, mining(segment(1, ""))), "no content defined for TreeModel element in line 12" + P },
        { pmml(REG_FIELDS, mining("")), "Could not parse any trees from PMML" },
        { pmml(REG_FIELDS, "<Apply function=\"+\"/>\n" + mining(segment(1, TWO_CHILDREN))),
          "non-supported Apply attribute outside LocalTransformations section in line 8" + P },
        { pmml("", mining(segment(1, TWO_CHILDREN))), "no features defined" + P },
        { replaced("<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>",
                   "<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>\n"
                   "<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.25\"/>"),
          "error occurred when trying to interconnect tree nodes imported from " + path_ },
    };
    // Each refusal is checked with its document printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(error(c.file, "pmml"), c.message) << c.file;
}

// Spellings that read as the plain tags: character references in several
// values of a line, single quotes, white space around '=', an indentation of
// spaces, a CR before the LF, an Extension and blanks after a start tag.
TEST_F(ImportTest, PmmlSpelledTagsReadAsPlainOnes)
{
    // The plain reference. spelled receives the edits below, one first occurrence at a time.
    const std::string good    = pmml(REG_FIELDS, mining(segment(1, TWO_CHILDREN)));
    std::string       spelled = good;
    auto replace = [&](const std::string& from, const std::string& to) {
        spelled.replace(spelled.find(from), from.size(), to);
    };
    // Nineteen spaces of indentation, single quotes, blanks around '=', character references in
    // three values of one line, and a CR before the LF.
    replace("<SimplePredicate field=\"x1\" operator=\"lessThan\" value=\"0.5\"/>",
            std::string(19, ' ') + "<SimplePredicate field='x&#49;' operator = \"less&#x54;han\" value=\"0&#46;5\"/>\r");
    // A character reference in a score, then an Extension carrying escaped text, then blanks after
    // the start tag.
    replace("<Node score=\"2\">", "<Node score=\"&#50;\">\t<Extension x=\"&lt;&amp;\"/>  ");
    const auto a = load(good, "pmml");
    const auto b = load(spelled, "pmml");
    ASSERT_EQ(b->get_num_trees(), 1u);
    EXPECT_EQ(a->tree_node_is_leaf(), b->tree_node_is_leaf());
    EXPECT_EQ(a->tree_node_feature(), b->tree_node_feature());
    EXPECT_EQ(a->tree_node_threshold(), b->tree_node_threshold());
    EXPECT_EQ(a->tree_node_left_child(), b->tree_node_left_child());
    EXPECT_EQ(a->tree_node_right_child(), b->tree_node_right_child());
    // Bit for bit: the unscored root's stand-in leaf is NaN.
    auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> u(v.size());
        std::memcpy(u.data(), v.data(), v.size() * sizeof(float));
        return u;
    };
    // The vectors are compared as bits, because the unscored root's NaN leaf never compares equal
    // to itself as a float.
    EXPECT_EQ(bits(a->tree_node_leaf_value()[0]), bits(b->tree_node_leaf_value()[0]));
}


// ---------------------------------------------------------------- splits at +inf

// The leaf value row x reaches in imported tree t: the strict test, and NaN
// to the left where the node's flag says so.
float imported_leaf(const ModelImport& m, size_t t, const float* x)
{
    // Walks tree t from node 0 the way the module compares: strict "<", and NaN to the left only
    // where missing_left is set.
    uint32_t i = 0;
    for (size_t steps = 0; !m.tree_node_is_leaf()[t][i]; steps++) {
        // A walk through a tree needs fewer steps than it has nodes. More steps than nodes means
        // the child links form a cycle, and the walk stops with an exception instead of looping.
        if (steps > m.tree_node_is_leaf()[t].size())
            throw std::runtime_error("cycle");
        const float v    = x[m.tree_node_feature()[t][i]];
        // NaN fails v < threshold, so without the flag it goes right.
        const bool  left = v < m.tree_node_threshold()[t][i] || (std::isnan(v) && m.tree_node_missing_left()[t][i]);
        i                = left ? m.tree_node_left_child()[t][i] : m.tree_node_right_child()[t][i];
    }
    return m.tree_node_leaf_value()[t][i];
}

// "x <= +inf" holds for every number, +inf included; NaN takes the
// producer's direction. Every reader with a "<=" form, against the producer's
// rule (true branch scores 1, false branch 2).
TEST_F(ImportTest, LessOrEqualAtPlusInfinityHoldsForEveryNumber)
{
    struct Case {
        std::string                 file, type;
        // The producer's own test on a number. Its true branch scores 1 and its false branch 2.
        std::function<bool(double)> holds; // the producer's test for a number
        // Whether the producer sends NaN to its true branch.
        bool                        nan_true;
    };
    const auto le_inf = [](double x) { return x <= INFINITY; };
    const auto lt_inf = [](double x) { return x < INFINITY; };
    const auto le_minf = [](double x) { return x <= -INFINITY; };
    const auto gt_inf = [](double x) { return x > INFINITY; };
    // One split on feature 0 with leaf 1 on the left (the true branch) and leaf 2 on the right.
    // decision gives the decision_type: 0, 8 or 10 in the cases below.
    auto lgb = [](const std::string& t, int decision) {
        return lgb_tree("num_leaves=2\nsplit_feature=0\nthreshold=" + t + "\ndecision_type=" + std::to_string(decision)
                        + "\nleft_child=-1\nright_child=-2\nleaf_value=1 2\n");
    };
    // Replaces the root's threshold with t. A tracks value of -1 omits the flag list; otherwise it
    // is inserted before nodes_modes with the root's flag first.
    auto onnx = [](const std::string& mode, float t, int tracks) {
        OnnxEnsemble e = onnx_regressor(mode);
        e.attrs[7]     = floats_attr("nodes_values", { t, 0, 0, 0 });
        if (tracks >= 0)
            e.attrs.insert(e.attrs.begin() + 3, ints_attr("nodes_missing_value_tracks_true", { tracks, 0, 0, 0 }));
        return e.bytes();
    };
    // One split on feature 0. Leaf value 1 is the "0" side (value <= border) and 2 the "1" side. A
    // non-empty treatment adds feature 0's info with has_nans and nan_value_treatment.
    auto cb = [](double border, const std::string& nan_treatment, bool has_nans = false) {
        const std::string head = nan_treatment.empty()
            ? std::string()
            : "      \"float_features\":\n        [\n          {\n            \"feature_index\":0,\n"
              "            \"flat_feature_index\":0,\n            \"has_nans\":"
                + std::string(has_nans ? "true" : "false") + ",\n            \"nan_value_treatment\":\""
                + nan_treatment + "\"\n          }\n        ]\n";
        return cb_model(cb_tree({ 1, 2 }, cb_split(border, 0, false), false), "", head);
    };
    // Child 1 holds the predicate, optionally joined with isMissing in an "or", and scores 1.
    // Child 2 is True and scores 2. Under defaultChild, the root names child 1.
    auto pm = [](const std::string& field, const std::string& op, const std::string& t, bool or_missing,
                 const std::string& strategy) {
        std::string p = "<SimplePredicate field=\"" + field + "\" operator=\"" + op + "\" value=\"" + t + "\"/>";
        if (or_missing)
            p = "<CompoundPredicate booleanOperator=\"or\">\n<SimplePredicate field=\"" + field
              + "\" operator=\"isMissing\"/>\n" + p + "\n</CompoundPredicate>";
        return with_children({ { "1", p }, { "2", "<True/>" } }, strategy == "defaultChild" ? "1" : "", strategy);
    };
    // Each file's producer rule for numbers and NaN. The imported tree must reproduce it at every
    // row below, including at the infinities.
    const Case cases[] = {
        // LightGBM: missing type None reads NaN as 0; type NaN takes the default side.
        { lgb("inf", 0), "lightgbm", le_inf, true },
        { lgb("inf", 8), "lightgbm", le_inf, false },
        { lgb("inf", 10), "lightgbm", le_inf, true },
        { lgb("-inf", 8), "lightgbm", le_minf, false },
        { lgb("1e300", 8), "lightgbm", [](double x) { return x <= 1e300; }, false },
        // ONNX: BRANCH_LEQ and BRANCH_LT, NaN by nodes_missing_value_tracks_true.
        { onnx("BRANCH_LEQ", INFINITY, -1), "onnx", le_inf, false },
        { onnx("BRANCH_LEQ", INFINITY, 0), "onnx", le_inf, false },
        { onnx("BRANCH_LEQ", INFINITY, 1), "onnx", le_inf, true },
        { onnx("BRANCH_LEQ", -INFINITY, 1), "onnx", le_minf, true },
        { onnx("BRANCH_LT", INFINITY, 0), "onnx", lt_inf, false },
        { onnx("BRANCH_LT", INFINITY, 1), "onnx", lt_inf, true },
        // CatBoost: "value > border" goes to the "1" side; NaN to the "0"
        // side, unless the feature has NaNs and AsTrue reads it as +inf.
        { cb(INFINITY, ""), "cb_json", le_inf, true },
        { cb(INFINITY, "AsFalse", true), "cb_json", le_inf, true },
        { cb(INFINITY, "AsTrue"), "cb_json", le_inf, true },
        { cb(INFINITY, "AsTrue", true), "cb_json", le_inf, true },
        { cb(-INFINITY, "AsTrue", true), "cb_json", le_minf, false },
        { cb(-INFINITY, "AsFalse"), "cb_json", le_minf, true },
        // PMML, float and double fields: a missing value fails the comparison
        // (the next sibling holds), or takes an isMissing "or".
        { pm("x1", "lessOrEqual", "INF", false, ""), "pmml", le_inf, false },
        { pm("x1", "lessOrEqual", "INF", true, ""), "pmml", le_inf, true },
        { pm("x1", "lessOrEqual", "INF", false, "defaultChild"), "pmml", le_inf, true },
        { pm("x3", "lessOrEqual", "INF", false, ""), "pmml", le_inf, false },
        { pm("x3", "lessOrEqual", "INF", true, ""), "pmml", le_inf, true },
        { pm("x1", "greaterThan", "INF", false, ""), "pmml", gt_inf, false },
        { pm("x3", "greaterThan", "INF", true, ""), "pmml", gt_inf, true },
        { pm("x1", "lessOrEqual", "-INF", true, ""), "pmml", le_minf, true },
        { pm("x1", "lessThan", "INF", false, ""), "pmml", lt_inf, false },
    };
    // Rows at ordinary values, near and at both infinities, at zero, and NaN.
    const float xs[] = { 1.0f, 3.4e38f, FLT_MAX, INFINITY, -INFINITY, -FLT_MAX, 0.0f, NAN };
    for (const auto& c : cases) {
        auto m = load(c.file, c.type);
        for (float x : xs) {
            // Every column holds x, so the row works whichever feature a reader's split uses:
            // column 0, column 1 for ONNX, or column 2 for x3.
            const float row[4] = { x, x, x, x };
            // NaN follows the case's NaN rule; every other row follows the producer's test
            // evaluated in double.
            const bool  holds  = std::isnan(x) ? c.nan_true : c.holds(double(x));
            EXPECT_EQ(imported_leaf(*m, 0, row), holds ? 1.0f : 2.0f) << c.file << "\nat " << x;
        }
    }
}

} // namespace
