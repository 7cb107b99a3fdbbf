// The four transformers on parsed datasets.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Transformers.h"
#include "test_pipeline_util.h"

using namespace dravik;
using pipeline_test::bytes;
using pipeline_test::entry;
using pipeline_test::schema;

namespace {

using Rows = std::vector<std::vector<float>>;

// The dataset's numeric rows hold only the numeric columns in schema order; categorical fields are
// not among them.
Rows numeric(AnyDataset& d) { return entry(d)->numeric_rows; }

// The tolerance is 1e-6 relative to the expected value, and never less than 1e-6 absolute, so
// values near zero are not held to an impossible bound.
void expect_rows_near(const Rows& got, const Rows& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); r++) {
        ASSERT_EQ(got[r].size(), want[r].size());
        for (size_t c = 0; c < got[r].size(); c++)
            EXPECT_NEAR(got[r][c], want[r][c], 1e-6f * std::max(1.0f, std::fabs(want[r][c]))) << r << "," << c;
    }
}

// The cases below show the norm codes: 0 divides by the sum of absolute values, 1 by the Euclidean
// length and 2 by the largest absolute value. An empty column set normalizes every numeric column.
Normalizer::Params norm_params(uint32_t norm, std::set<uint32_t> cols = {})
{
    Normalizer::Params p;
    p.norm       = norm;
    p.index_list = std::move(cols);
    return p;
}

} // namespace

TEST(Normalizer, ScalesEachRowByItsNorm)
{
    struct Case {
        uint32_t    norm;
        std::string row;
        Rows        want;
    };
    // Worked rows: l2 of 3,4 has length 5; l1 of 1,-3 has sum 4; max of 0.5,-0.25 is 0.5. The
    // squares of 3e30 and 4e30 are near 1e61, far above the float maximum of about 3.4e38, yet the
    // expected result is still 0.6, 0.8.
    const std::vector<Case> cases = {
        { 1, "3,4", { { 0.6f, 0.8f } } },
        { 0, "1,-3", { { 0.25f, -0.75f } } },
        { 2, "0.5,-0.25", { { 1.0f, -0.5f } } },
        // All-zero rows keep their zeros under every norm, as in scikit-learn.
        { 0, "0,0", { { 0, 0 } } },
        { 1, "0,0", { { 0, 0 } } },
        { 2, "0,0", { { 0, 0 } } },
        // Squares beyond float range do not overflow the norm.
        { 1, "3e30,4e30", { { 0.6f, 0.8f } } },
        { 0, "3e38,3e38", { { 0.5f, 0.5f } } },
    };
    for (const Case& c : cases) {
        // Both columns are numeric and no column set is given, so the norm covers the whole row.
        AnyDataset d(bytes(c.row), schema({ 0, 1 }, {}), ",");
        Normalizer(norm_params(c.norm)).transform(d);
        expect_rows_near(numeric(d), c.want);
    }
}

TEST(Normalizer, NamedColumnsOnlyAndNoCategoricalColumns)
{
    AnyDataset d(bytes("3,a,4,7\n0,b,5,1"), schema({ 0, 2, 3 }, { 1 }), ",");
    // Only columns 0 and 2 are normalized: 3,4 becomes 0.6,0.8 while column 3 keeps 7; in row 2,
    // 0,5 becomes 0,1.
    Normalizer(norm_params(1, { 0, 2 })).transform(d);
    expect_rows_near(numeric(d), { { 0.6f, 0.8f, 7 }, { 0, 1, 1 } });

    // Any categorical index in the set is refused, even next to a numeric one.
    for (std::set<uint32_t> cols : { std::set<uint32_t> { 1 }, std::set<uint32_t> { 0, 1 } })
        EXPECT_EQ(error_of([&] { Normalizer(norm_params(1, cols)).transform(d); }),
                  "Normalizer: categorical index specified");
    // An index missing from the schema fails when the step is applied.
    EXPECT_EQ(error_of([&] { Normalizer(norm_params(1, { 9 })).transform(d); }), "unable to find index 9.");
    // Norm code 3 is refused when the Normalizer is constructed, before any transform.
    EXPECT_EQ(error_of([&] { Normalizer(norm_params(3)); }), "Unknown norm provided for Normalizer");
}

TEST(KBinsDiscretizer, CountsInnerEdgesAtOrBelowTheValue)
{
    // With edges 0, 1, 2, 3 the inner edges are 1 and 2. Values map as -5→0, 0.5→0, 1→1, 2.5→2,
    // 3→2 and 100→2, so values beyond the outer edges land in the first or last bin.
    AnyDataset d(bytes("-5\n0.5\n1\n2.5\n3\n100"), schema({ 0 }, {}), ",");
    KBinsDiscretizer::Params p;
    p.bin_edges = { { 0, 1, 2, 3 } };
    KBinsDiscretizer(p).transform(d);
    EXPECT_EQ(numeric(d), (Rows { { 0 }, { 0 }, { 1 }, { 2 }, { 2 }, { 2 } }));

    AnyDataset one(bytes("-1\n7"), schema({ 0 }, {}), ",");
    // With two edges there is no inner edge, so every value gets bin 0.
    p.bin_edges = { { 0, 1 } };
    KBinsDiscretizer(p).transform(one);
    EXPECT_EQ(numeric(one), (Rows { { 0 }, { 0 } }));

    // Edges not in ascending order are walked front to back.
    AnyDataset unsorted(bytes("1.5\n5"), schema({ 0 }, {}), ",");
    // The inner edges here are 1, 4 and 2; 1.5 gets 1 and 5 gets 3.
    p.bin_edges = { { 0, 1, 4, 2, 9 } };
    KBinsDiscretizer(p).transform(unsorted);
    EXPECT_EQ(numeric(unsorted), (Rows { { 1 }, { 3 } }));

    // A list holding a single edge is refused at construction, even when another list is valid;
    // the message keeps its doubled space.
    p.bin_edges = { { 0, 1 }, { 1 } };
    EXPECT_EQ(error_of([&] { KBinsDiscretizer bad(p); }), "The number of bins is  not valid.");
}

TEST(KBinsDiscretizer, OneEdgeListPerSelectedColumn)
{
    AnyDataset d(bytes("0.5,a,1.5,2.5"), schema({ 0, 2, 3 }, { 1 }), ",");
    KBinsDiscretizer::Params p;
    // Two columns are selected but only one edge list is given.
    p.bin_edges  = { { 0, 1, 2 } };
    p.index_list = { 0, 2 };
    // Refused before any value changes.
    EXPECT_EQ(error_of([&] { KBinsDiscretizer(p).transform(d); }),
              "The number of bin_edges does not correspond to the input data: 2 vs. 1.");
    EXPECT_EQ(numeric(d), (Rows { { 0.5f, 1.5f, 2.5f } }));

    // An index list naming only categorical columns selects every numeric column.
    p.index_list = { 1 };
    // Numeric columns 0, 2 and 3 each take their own list in order: 0.5 below inner edge 1 gives
    // 0, 1.5 gives 1, and 2.5 at or above inner edge 2 of 0, 2, 3 gives 1.
    p.bin_edges  = { { 0, 1, 2 }, { 0, 1, 2 }, { 0, 2, 3 } };
    KBinsDiscretizer(p).transform(d);
    EXPECT_EQ(numeric(d), (Rows { { 0, 1, 1 } }));
}

TEST(OneHotEncoder, EncodesKnownCategoriesAndZeroesUnknownOnes)
{
    AnyDataset d(bytes("1,b\n2,z\n3,a"), schema({ 0 }, { 1 }), ",");
    OneHotEncoder::Params p;
    // Each category maps to its position among the one-hot output columns.
    p.categories = { { { "a", 0 }, { "b", 1 }, { "c", 2 } } };
    p.index_list = { 0 }; // names only a numeric column: every categorical column is encoded
    OneHotEncoder(p).transform(d);
    // Output is the numeric column followed by three one-hot columns; b sets the second, a the
    // first, and the unknown z gives zeros.
    EXPECT_EQ(pipeline_test::dense_rows(d.convertToDenseDataset()),
              (Rows { { 1, 0, 1, 0 }, { 2, 0, 0, 0 }, { 3, 1, 0, 0 } }));

    // Two category lists against one categorical column are refused when the transform is applied.
    p.categories.push_back({ { "x", 0 } });
    EXPECT_EQ(error_of([&] { OneHotEncoder(p).transform(d); }),
              "Input has 1 features, but OneHotEncoder is expecting 2 features as input.");
}

TEST(OneHotEncoder, CategoryPositionsMustStayInsideTheVector)
{
    OneHotEncoder::Params p;
    // Positions must run from 0 to the list size minus 1, each used once; position 2 in a
    // two-entry list fails here, and below so do a negative position and a repeated one.
    p.categories = { { { "a", 2 }, { "b", 1 } } }; // a list a, b, a
    EXPECT_NE(error_of([&] { OneHotEncoder bad(p); }).find("Could not parse categories in OneHotEncoder"),
              std::string::npos);
    p.categories = { { { "a", 0 }, { "b", -1 } } };
    EXPECT_NE(error_of([&] { OneHotEncoder bad(p); }), "");
    p.categories = { { { "a", 1 }, { "b", 1 } } };
    EXPECT_NE(error_of([&] { OneHotEncoder bad(p); }), "");
}

TEST(OneHotEncoder, NumericCategoriesMatchDigitFields)
{
    AnyDataset d(bytes("7\n12\n007\n8"), schema({}, { 0 }), ",");
    OneHotEncoder::Params p;
    // Numeric categories are keyed by their formatted text, so fields are compared as numbers: 007
    // matches 7, and 8 matches nothing and gives zeros.
    p.categories         = { { { format_category_number(7), 0 }, { format_category_number(12), 1 } } };
    p.numeric_categories = { true };
    OneHotEncoder(p).transform(d);
    EXPECT_EQ(pipeline_test::dense_rows(d.convertToDenseDataset()), (Rows { { 1, 0 }, { 0, 1 }, { 1, 0 }, { 0, 0 } }));
    // Numbers are formatted with six decimals.
    EXPECT_EQ(format_category_number(2.5), "2.500000");
    EXPECT_EQ(format_category_number(0.1), "0.100000");
}

TEST(FunctionTransformer, AppliesItsFunctionToTheSelectedColumns)
{
    AnyDataset d(bytes("1e-8,4,a\n3,5,b"), schema({ 0, 1 }, { 2 }), ",");
    FunctionTransformer::Params identity;
    // Default params leave the values unchanged.
    FunctionTransformer(identity).transform(d);
    EXPECT_EQ(numeric(d), (Rows { { 1e-8f, 4 }, { 3, 5 } }));

    FunctionTransformer::Params p;
    p.func       = [](float& x) { return std::log1p(x); };
    p.index_list = { 0 };
    // Only column 0 changes: log1p(1e-8) is about 1e-8 within the tolerance, and 3 becomes
    // log1p(3).
    FunctionTransformer(p).transform(d);
    expect_rows_near(numeric(d), { { 1e-8f, 4 }, { std::log1p(3.0f), 5 } });

    // Column by column: a stateful function sees every row of one column first.
    std::vector<float> seen;
    p.func       = [&seen](float& x) { seen.push_back(x); return x; };
    // Index 2 names only the categorical column, so every numeric column is selected; seen
    // therefore holds column 0 for both rows and then column 1 (4, 5).
    p.index_list = { 2 };
    FunctionTransformer(p).transform(d);
    EXPECT_EQ(seen, (std::vector<float> { numeric(d)[0][0], numeric(d)[1][0], 4, 5 }));

    p.func = nullptr;
    // Calling an empty std::function throws std::bad_function_call, and the test expects that
    // exception to reach the caller as it is.
    EXPECT_THROW(FunctionTransformer(p).transform(d), std::bad_function_call);
}

TEST(Transformer, IndexListValid)
{
    Normalizer                                                  t(norm_params(1));
    // Each case is an index set, a column count and the expected answer; a set is valid when every
    // index is below the count, so 2 against 2 fails and the empty set always passes.
    const std::vector<std::tuple<std::set<unsigned>, unsigned, bool>> cases = {
        { {}, 0, true }, { { 0, 1 }, 2, true }, { { 2 }, 2, false }, { { 0, 1, 2 }, 2, false }, { { 1 }, 3, true },
    };
    for (auto [set, n, want] : cases)
        EXPECT_EQ(t.index_list_valid(set, n), want);
}
