// The delimited-text input dataset, its packed buffer forms and the feature store.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <thread>

#include "Transformers.h"
#include "test_pipeline_util.h"

using namespace dravik;
using pipeline_test::bytes;
using pipeline_test::dense_rows;
using pipeline_test::entry;
using pipeline_test::schema;

// Both texts must give two rows, so a final line feed is neither required nor read as an extra
// empty row.
TEST(AnyDataset, ParsesColumnsByKindWithOrWithoutFinalLineFeed)
{
    for (const char* text : { "1.5,a\n2,b", "1.5,a\n2,b\n" }) {
        // Column 0 is declared numeric and column 1 categorical, as the expected rows show.
        AnyDataset d(bytes(text), schema({ 0 }, { 1 }), ",");
        EXPECT_EQ(d.get_num_ex(), 2u);
        auto f = entry(d);
        EXPECT_EQ(f->numeric_rows, (std::vector<std::vector<float>> { { 1.5f }, { 2.0f } }));
        EXPECT_EQ(f->categorical_rows, (std::vector<std::vector<std::string>> { { "a" }, { "b" } }));
        // num_features counts both kinds of column together, giving 2 here.
        EXPECT_EQ(f->schema.num_features, 2u);
    }
}

TEST(AnyDataset, RefusesMalformedInputWithItsReason)
{
    struct Case {
        std::string text;
        DataSchema  s;
        std::string delim;
        std::string message;
    };
    const DataSchema nc = schema({ 0 }, { 1 });
    const DataSchema ncn = schema({ 0, 2 }, { 1 });
    // From these cases: an empty line anywhere (a leading line feed, a trailing blank line) is
    // reported as an empty buffer, and carriage returns and spaces count as invalid characters. An
    // empty field is refused at the start, middle or end of a line. With a ',' delimiter, a '+'
    // fails the character test before the number rule is applied. A count mismatch names the
    // schema's count first, then the row's ("3 vs. 2").
    const std::vector<Case> cases = {
        { "", nc, ",", "AnyDataset: Input buffer is empty." },
        { "1.5,a\n2,b\n\n", nc, ",", "AnyDataset: Input buffer is empty." },
        { "\n1,a", nc, ",", "AnyDataset: Input buffer is empty." },
        { "1,a\r\n2,b", nc, ",", "AnyDataset: Input buffer contains invalid characters." },
        { "1,a b", nc, ",", "AnyDataset: Input buffer contains invalid characters." },
        { "1,a,", nc, ",", "AnyDataset: Input buffer contains empty feature." },
        { "1,,2", ncn, ",", "AnyDataset: Input buffer contains empty feature." },
        { ",a", nc, ",", "AnyDataset: Input buffer contains empty feature." },
        { "1e+5,a", nc, ",", "AnyDataset: Input buffer contains invalid characters." },
        { "abc,a", nc, ",", "AnyDataset: abc is specified as a numerical feature." },
        { "1,a.b", nc, ",", "AnyDataset: Input buffer contains feature with invalid characters, token: a.b" },
        { "1,a-b", nc, ",", "AnyDataset: Input buffer contains feature with invalid characters, token: a-b" },
        { "1,a,2", nc, ",", "AnyDataset: 2 is not categorized in schema." },
        { "1,a", ncn, ",", "AnyDataset: The data_schema contains a different number of features: 3 vs. 2" },
        { "1,a,2\n3,b", ncn, ",", "AnyDataset: The data_schema contains a different number of features: 3 vs. 2" },
        { "1,2", schema({ 1, 0 }, {}), ",", "AnyDataset: 1 is not categorized in schema." },
        { "1,a", schema({ 0 }, { 1 }, 3), ",", "AnyDataset: Incorrect data schema." },
        { "1,2", schema({ 0, 1 }, {}), ";", "AnyDataset: Input buffer contains invalid characters." },
        { "1:2", schema({ 0 }, {}), "::", "AnyDataset: 1:2 is specified as a numerical feature." },
        // Tokens outside the number rule.
        { "inf,a", nc, ",", "AnyDataset: inf is specified as a numerical feature." },
        { "nan,a", nc, ",", "AnyDataset: nan is specified as a numerical feature." },
        { "1e,a", nc, ",", "AnyDataset: 1e is specified as a numerical feature." },
        { "-,a", nc, ",", "AnyDataset: - is specified as a numerical feature." },
        { ".,a", nc, ",", "AnyDataset: . is specified as a numerical feature." },
        { "1.2.3,a", nc, ",", "AnyDataset: 1.2.3 is specified as a numerical feature." },
        { "1e39,a", nc, ",", "AnyDataset: 1e39 is specified as a numerical feature." },
        { "0x10,a", nc, ",", "AnyDataset: 0x10 is specified as a numerical feature." },
        { "1--2,a", nc, ",", "AnyDataset: 1--2 is specified as a numerical feature." },
    };
    for (const Case& c : cases) {
        std::string msg = error_of([&] { AnyDataset d(bytes(c.text), c.s, c.delim); });
        // Each case is compared by its full message text, so the wording itself is checked.
        EXPECT_EQ(msg, c.message) << "input: " << c.text;
    }
}

TEST(AnyDataset, NumberRuleAcceptsPlainDecimalForms)
{
    // Accepted forms include a leading sign, a leading or trailing dot, an exponent with or
    // without a sign, and FLT_MAX itself. 1e-60 is accepted and reads as 0, while 1e39, beyond
    // float range, is refused above.
    AnyDataset d(bytes("-1.5,0.25,.5,3.,1e5,1E-2,3.4028235e38,1e-60,-0"), schema({ 0, 1, 2, 3, 4, 5, 6, 7, 8 }, {}),
                 ",");
    const std::vector<float> got = entry(d)->numeric_rows.at(0);
    EXPECT_EQ(got, (std::vector<float> { -1.5f, 0.25f, 0.5f, 3.0f, 1e5f, 0.01f, FLT_MAX, 0.0f, -0.0f }));
    // A '+' is a sign when the delimiter lets it through the character test.
    AnyDataset p(bytes("+2|+1e+1"), schema({ 0, 1 }, {}), "|+");
    // Splitting "+2|+1e+1" on the whole "|+" gives "+2" and "1e+1". Here the first '+' is a sign
    // and the second is an exponent sign, giving 2 and 10.
    EXPECT_EQ(entry(p)->numeric_rows.at(0), (std::vector<float> { 2, 10 }));
}

TEST(AnyDataset, DelimitersAreMatchedWhole)
{
    AnyDataset semi(bytes("1;2\n3;4"), schema({ 0, 1 }, {}), ";");
    EXPECT_EQ(entry(semi)->numeric_rows, (std::vector<std::vector<float>> { { 1, 2 }, { 3, 4 } }));
    // The two characters "::" together form the separator; a single ':' stays inside a token, as
    // the "1:2" refusal shows.
    AnyDataset two(bytes("1::2"), schema({ 0, 1 }, {}), "::");
    EXPECT_EQ(entry(two)->numeric_rows.at(0), (std::vector<float> { 1, 2 }));
}

TEST(AnyDataset, LongTokensAreParsedWithoutRecursion)
{
    // A categorical token of 2^20 characters must come through at full length.
    const std::string word(1 << 20, 'a');
    AnyDataset        d(bytes("1," + word), schema({ 0 }, { 1 }), ",");
    EXPECT_EQ(entry(d)->categorical_rows.at(0).at(0).size(), word.size());

    // A 1 followed by 2^20 zeros is far beyond float range, so, like 1e39, it is refused, and the
    // message echoes every digit.
    const std::string digits = "1" + std::string(1 << 20, '0');
    std::string       msg    = error_of([&] { AnyDataset bad(bytes(digits + ",a"), schema({ 0 }, { 1 }), ","); });
    EXPECT_EQ(msg, "AnyDataset: " + digits + " is specified as a numerical feature.");

    // The trailing dot makes an otherwise valid categorical token invalid, and the whole token
    // appears in the message.
    const std::string dotted = std::string(1 << 20, 'a') + ".";
    msg = error_of([&] { AnyDataset bad(bytes("1," + dotted), schema({ 0 }, { 1 }), ","); });
    EXPECT_EQ(msg, "AnyDataset: Input buffer contains feature with invalid characters, token: " + dotted);
}

TEST(InputBuffer, TextFormIsReturnedUnchanged)
{
    std::string delim = ";";
    // With a non-empty delimiter the buffer comes back byte for byte, including the embedded NUL,
    // and the delimiter is left unchanged.
    EXPECT_EQ(get_input_buffer(bytes(std::string("1;2\0x", 5)), delim, 2), std::string("1;2\0x", 5));
    EXPECT_EQ(delim, ";");
    std::string empty;
    // An empty buffer with an empty delimiter yields an empty string and leaves the delimiter
    // empty, unlike the packed cases below, which set it to a comma.
    EXPECT_EQ(get_input_buffer({}, empty, 2), "");
    EXPECT_EQ(empty, "");
}

TEST(InputBuffer, PackedFormsBecomeCommaSeparatedLines)
{
    struct Case {
        std::string  packed;
        unsigned int n;
        std::string  text;
    };
    // Fields are joined with commas and a line feed follows every n fields; with n of 0 a single
    // line feed comes first. In the length-prefixed form, "\x01" "7" "\x02" "12" reads one byte
    // "7" and then two bytes "12".
    const std::vector<Case> cases = {
        { std::string("\0" "1\0" "2\0\0" "3\0" "4", 9), 2, "1,2\n3,4" },
        { std::string("\x01" "7\x02" "12\x01" "x\x01" "9", 9), 2, "7,12\nx,9" },
        // NUL bytes are neither counted nor copied in the length-prefixed form.
        { std::string("\x02" "1\0" "2\0\0\x01" "3", 8), 2, "12,3" },
        { std::string("\0a\0b\0c", 6), 2, "a,b\nc" },
        { std::string("\0a\0b\0c", 6), 0, "\na,b,c" },
    };
    for (const Case& c : cases) {
        std::string delim;
        EXPECT_EQ(get_input_buffer(bytes(c.packed), delim, c.n), c.text);
        EXPECT_EQ(delim, ",");
    }

    // Lengths of 128 and more are unsigned.
    std::string long_field = std::string(1, char(200)) + std::string(200, 'q') + std::string("\x01" "5", 2);
    std::string delim;
    EXPECT_EQ(get_input_buffer(bytes(long_field), delim, 2), std::string(200, 'q') + ",5");

    // With an empty delimiter the constructor takes the packed bytes directly and yields the same
    // two rows as parsed text.
    AnyDataset d(bytes(std::string("\x01" "7\x02" "12\x01" "x\x01" "9", 9)), schema({}, { 0, 1 }), "");
    EXPECT_EQ(entry(d)->categorical_rows, (std::vector<std::vector<std::string>> { { "7", "12" }, { "x", "9" } }));
}

TEST(InputBuffer, MalformedPackedFieldsAreRefused)
{
    struct Case {
        std::string packed;
        std::string message;
    };
    // The messages give the announced length and the bytes left: 5 against 2 for "ab", 255 against
    // nothing. A field holding a comma or line feed is refused because the result is built from
    // comma-separated lines.
    const std::vector<Case> cases = {
        { std::string("\x05" "ab", 3),
          "AnyDataset: the buffer ends inside a length-prefixed field: 5 bytes announced, 2 present." },
        { std::string(1, char(255)), "AnyDataset: the buffer ends inside a length-prefixed field: 255 bytes "
                                     "announced, 0 present." },
        { std::string("\0" "1,2\0" "3", 6), "AnyDataset: a packed field holds a comma or a line feed: 1,2" },
        { std::string("\x03" "1\n2", 4), "AnyDataset: a packed field holds a comma or a line feed: 1\n2" },
    };
    for (const Case& c : cases) {
        std::string delim;
        EXPECT_EQ(error_of([&] { get_input_buffer(bytes(c.packed), delim, 2); }), c.message);
        // The constructor reports the very same message as get_input_buffer.
        EXPECT_EQ(error_of([&] { AnyDataset d(bytes(c.packed), schema({ 0, 1 }, {}), ""); }), c.message);
    }
}

TEST(FeatureStore, TranslatesColumnsIntoPositions)
{
    AnyDataset d(bytes("1,a,2"), schema({ 0, 2 }, { 1 }), ",");
    auto       f = entry(d);
    // Columns map to positions within their own kind. Column 2 is the second numeric column, so
    // numeric position 1; column 1 is the only categorical column, so categorical position 0.
    auto       l = f->get_index_lists({ 1, 2 });
    EXPECT_EQ(l.num_positions, (std::set<uint32_t> { 1 }));
    EXPECT_EQ(l.cat_positions, (std::set<uint32_t> { 0 }));
    l = f->get_index_lists({});
    EXPECT_TRUE(l.num_positions.empty() && l.cat_positions.empty());
    // One unknown column fails the whole lookup, and the message names it.
    EXPECT_EQ(error_of([&] { f->get_index_lists({ 0, 7 }); }), "unable to find index 7.");

    Features both;
    both.schema = schema({ 3 }, { 3 });
    // A column listed as both numeric and categorical is placed only among the numeric positions.
    l           = both.get_index_lists({ 3 });
    EXPECT_EQ(l.num_positions, (std::set<uint32_t> { 0 }));
    EXPECT_TRUE(l.cat_positions.empty());
}

TEST(FeatureStore, DenseRowsFollowColumnOrder)
{
    AnyDataset plain(bytes("1,2\n3,4"), schema({ 0, 1 }, {}), ",");
    DenseDataset first = plain.convertToDenseDataset();
    EXPECT_EQ(dense_rows(first), (std::vector<std::vector<float>> { { 1, 2 }, { 3, 4 } }));
    EXPECT_EQ(first.get_data()->get_labs()[0], 0.0f);
    // Converting a second time gives the same rows, so conversion leaves the parsed data in place.
    EXPECT_EQ(dense_rows(plain.convertToDenseDataset()), dense_rows(first));

    AnyDataset mixed(bytes("4,b"), schema({ 0 }, { 1 }), ",");
    EXPECT_EQ(error_of([&] { mixed.convertToDenseDataset(); }), "Non-numeric value in pre-processed data: b");
    // Once encoded rows exist, the encoding {0, 1, 0} for the categorical value follows the
    // numeric 4 in the dense row.
    entry(mixed)->encoded_rows = { { { 0u, { 0, 1, 0 } } } };
    EXPECT_EQ(dense_rows(mixed.convertToDenseDataset()), (std::vector<std::vector<float>> { { 4, 0, 1, 0 } }));
}

TEST(FeatureStore, DenseResultOutlivesItsDatasetAndLaterConversions)
{
    DenseDataset kept;
    DenseDataset before;
    {
        AnyDataset d(bytes("3,4\n0,1"), schema({ 0, 1 }, {}), ",");
        // This copy is taken before normalizing and must keep the raw values.
        before = d.convertToDenseDataset();
        Normalizer::Params p;
        p.norm = 0;
        // With norm 0 each row is divided by its sum of absolute values: {3, 4} over 7 gives {3/7,
        // 4/7}, and {0, 1} over 1 is unchanged.
        Normalizer(p).transform(d);
        kept = d.convertToDenseDataset();
    }
    // Both results are read after the dataset has been destroyed, so each dense result holds its
    // own copy of the values.
    EXPECT_EQ(dense_rows(before), (std::vector<std::vector<float>> { { 3, 4 }, { 0, 1 } }));
    EXPECT_EQ(dense_rows(kept), (std::vector<std::vector<float>> { { 3.0f / 7, 4.0f / 7 }, { 0, 1 } }));
}

TEST(FeatureStore, RegistryEntryBelongsToTheConstructedObject)
{
    const size_t before = [] {
        // The shared registry is read under the same mutex the datasets use, so the count is taken
        // at one consistent moment.
        std::lock_guard<std::mutex> lock(mtx);
        return feature_list.size();
    }();
    {
        AnyDataset d(bytes("1"), schema({ 0 }, {}), ",");
        std::lock_guard<std::mutex> lock(mtx);
        // A constructed dataset adds exactly one entry to the registry, and leaving the scope
        // removes it.
        EXPECT_EQ(feature_list.size(), before + 1);
    }
    {
        std::lock_guard<std::mutex> lock(mtx);
        EXPECT_EQ(feature_list.size(), before);
    }
    // No entry: lookups fail with a clear error, never read freed data.
    AnyDataset empty;
    std::string msg = error_of([&] { empty.get_num_ex(); });
    // A dataset with no entry reports a fixed prefix followed by its own address.
    EXPECT_EQ(msg.rfind("AnyDataset: no parsed data is registered for the dataset at 0x", 0), 0u) << msg;
    EXPECT_NE(error_of([&] { empty.convertToDenseDataset(); }), "");
    Normalizer::Params p;
    // Normalizer reports the same message as get_num_ex for a dataset with no entry.
    EXPECT_EQ(error_of([&] { Normalizer(p).transform(empty); }), msg);

    // A failed construction registers nothing.
    EXPECT_NE(error_of([&] { AnyDataset bad(bytes("x"), schema({ 0 }, {}), ","); }), "");
    std::lock_guard<std::mutex> lock(mtx);
    // The failed parse of "x" as a numeric column must leave the count where it started.
    EXPECT_EQ(feature_list.size(), before);
}

TEST(FeatureStore, DatasetsOnSeveralThreads)
{
    std::atomic<int>         failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // Eight threads each create and destroy 200 datasets, so registry inserts, lookups and
        // removals run concurrently.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; i++) {
                const float v = float(t * 1000 + i);
                AnyDataset  d(bytes(std::to_string(int(v)) + ",0\n0,0"), schema({ 0, 1 }, {}), ",");
                Normalizer::Params p;
                p.norm = 2;
                // With norm 2 the row {v, 0} has length |v| and becomes {1, 0}. The exception is v
                // of 0 (thread 0, first pass), which stays zero, as does the all-zero second row.
                Normalizer(p).transform(d);
                auto rows = dense_rows(d.convertToDenseDataset());
                // Mismatches are counted atomically and checked once, after all the threads have
                // joined.
                if (rows != std::vector<std::vector<float>> { { v == 0 ? 0.0f : 1.0f, 0 }, { 0, 0 } })
                    failures++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}
