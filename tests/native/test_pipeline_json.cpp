// The pipeline's JSON description, its step readers and whole pipelines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Pipeline.h"
#include "test_pipeline_util.h"

using namespace dravik;
using pipeline_test::bytes;
using pipeline_test::dense_rows;

namespace {

using Rows = std::vector<std::vector<float>>;

// Prefixing JSON_STRING makes import read the rest of the argument as JSON text instead of a file
// path; InlineMarkerAndFiles shows that a string starting with only the first 48 of the marker's
// 49 characters is opened as a file instead.
std::string inline_json(const std::string& json) { return JSON_STRING + json; }

// A description with the given schema members and one group of steps.
std::string with_steps(const std::string& steps, const std::string& schema = R"("num_indices": [0, 1])")
{
    // Puts every step into a single group named g, so each expected message below says "group g";
    // the default schema marks columns 0 and 1 numeric, which matches the two-field rows such as
    // "3,4" that most tests feed in.
    return R"({"data_schema": {)" + schema + R"(}, "transformers": {"g": [)" + steps + "]}}";
}

// Imports the description, parses csv with the schema the import produced and a comma delimiter,
// and returns the transformed rows as dense floats; get_schema must come after import because the
// dataset is built from the imported schema.
Rows run(const std::string& json, const std::string& csv)
{
    Pipeline p;
    p.import(inline_json(json));
    AnyDataset d(bytes(csv), p.get_schema(), ",");
    return dense_rows(p.transform(d));
}

// Returns the text error_of reports for a fresh pipeline importing json; the cases compare it
// character for character, so even a doubled space in a message matters.
std::string import_error(const std::string& json)
{
    return error_of([&] {
        Pipeline p;
        p.import(inline_json(json));
    });
}

// Row counts and row widths use ASSERT so a mismatch stops before indexing past the shorter
// vector; cells use EXPECT_FLOAT_EQ, which allows a few units in the last place, so values from
// sqrt or log computed on another path still match.
void expect_rows_near(const Rows& got, const Rows& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); r++) {
        ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
        for (size_t c = 0; c < got[r].size(); c++)
            EXPECT_FLOAT_EQ(got[r][c], want[r][c]) << r << "," << c;
    }
}

// Files go under the test temp directory with a fixed prefix; binary mode writes bytes such as NUL
// as given, and the temporary ofstream is flushed and closed at the end of the statement, so the
// file is complete when the path is returned.
std::string write_file(const std::string& name, const std::string& content)
{
    const std::string path = testing::TempDir() + "dravik_pipeline_" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

} // namespace

// Each case pairs a description with the message import must give; together they walk from raw
// syntax through the schema and the group layout to each step type's params and data.
TEST(PipelineJson, RefusesMalformedDescriptions)
{
    const std::string parse = "Could not parse a pipeline in Json file";
    struct Case {
        std::string json;
        std::string message; // a message ending in ": " is a prefix
    };
    // Transformers are counted from 0 within their own group, so the untyped second step of group
    // b is transformer 1. Values quoted in messages are printed compactly, as in [[0,1]], and long
    // ones stop after 37 characters plus "..."; in the object case the text stops after the 30
    // digits, before the first é.
    const std::vector<Case> cases = {
        { "", parse + ": " },
        { "{\"data_schema\": {}, \"transformers\": {}", parse + ": " },
        { "{\"data_schema\": {}, \"transformers\": {}} {}", parse + ": " },
        { "[]", parse + ": the root must be an object, not the array []" },
        { "3", parse + ": the root must be an object, not the number 3" },
        { R"({"transformers": {}})", "Could not parse data_schema in Json file: data_schema is missing" },
        { R"({"data_schema": [], "transformers": {}})",
          "Could not parse data_schema in Json file: data_schema must be an object, not the array []" },
        { R"({"data_schema": {"num_indices": 0}, "transformers": {}})",
          "Could not parse data_schema in Json file: num_indices must be an array, not the number 0" },
        { R"({"data_schema": {"cat_indices": [0, 1.5]}, "transformers": {}})",
          "Could not parse data_schema in Json file: cat_indices must hold integers from 0 to 4294967295; entry 1 "
          "is the number 1.5" },
        { R"({"data_schema": {"num_indices": [-1]}, "transformers": {}})",
          "Could not parse data_schema in Json file: num_indices must hold integers from 0 to 4294967295; entry 0 "
          "is the number -1" },
        { R"({"data_schema": {}})", "Could not parse transformers in Json file: transformers is missing" },
        { R"({"data_schema": {}, "transformers": []})",
          "Could not parse transformers in Json file: transformers must be an object of groups, not the array []" },
        { R"({"data_schema": {}, "transformers": {"g": {}}})",
          "Incorrect transformer format in Json file: group g must be an array of steps, not the object {}" },
        { R"({"data_schema": {}, "transformers": {"g": [1]}})",
          "Incorrect transformer format in Json file: transformer 0 of group g must be an object, not the number 1" },
        { with_steps(R"({"type": "Foo"})"),
          "Could not parse index list in transformer 0 of group g: columns is missing" },
        { with_steps(R"({"type": "Normalizer", "columns": 1})"),
          "Could not parse index list in transformer 0 of group g: columns must be an array, not the number 1" },
        { with_steps(R"({"type": "Normalizer", "columns": [0, "1"]})"),
          "Could not parse index list in transformer 0 of group g: columns must hold integers from 0 to 4294967295; "
          "entry 1 is the string \"1\"" },
        { with_steps(R"({"type": "Normalizer", "columns": [4294967296]})"),
          "Could not parse index list in transformer 0 of group g: columns must hold integers from 0 to 4294967295; "
          "entry 0 is the number 4294967296" },
        { R"({"data_schema": {}, "transformers": {"a": [{"type": "Normalizer", "columns": []}],
             "b": [{"type": "Normalizer", "columns": []}, {"columns": []}]}})",
          "Could not parse type in transformer 1 of group b: type is missing" },
        { with_steps(R"({"type": 3, "columns": []})"),
          "Could not parse type in transformer 0 of group g: type must be a string, not the number 3" },
        { with_steps(R"({"type": "Normaliser", "columns": []})"),
          "Unknown transformer type Normaliser in transformer 0 of group g (known: Normalizer, FunctionTransformer, "
          "KBinsDiscretizer, OneHotEncoder)" },
        // Normalizer
        { with_steps(R"({"type": "Normalizer", "columns": [], "params": {"norm": "L2"}})"),
          "Unknown norm provided for Normalizer: L2 (known: l1, l2, max)" },
        { with_steps(R"({"type": "Normalizer", "columns": [], "params": {"norm": 2}})"),
          "Unknown norm provided for Normalizer: norm must be a string (l1, l2 or max), not the number 2" },
        { with_steps(R"({"type": "Normalizer", "columns": [], "params": []})"),
          "Could not parse params in Normalizer: params must be an object, not the array []" },
        // FunctionTransformer
        { with_steps(R"({"type": "FunctionTransformer", "columns": [], "params": {"func": "exp"}})"),
          "Function provided for FunctionTransformer exp not supported." },
        { with_steps(R"({"type": "FunctionTransformer", "columns": [], "params": {"func": 1}})"),
          "Could not parse params in FunctionTransformer: func must be a string, not the number 1" },
        { with_steps(R"({"type": "FunctionTransformer", "columns": [], "params": "log"})"),
          "Could not parse params in FunctionTransformer: params must be an object, not the string \"log\"" },
        // KBinsDiscretizer
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "data": {"bin_edges": [[0, 1]]}})"),
          "Could not parse params in KBinsDiscretizer: params is missing" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": 5})"),
          "Could not parse params in KBinsDiscretizer: params must be an object ({} for the defaults), not the "
          "number 5" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {"encode": "onehot"}})"),
          "onehot and onehot-dense encoding is not suppored for KBinsDiscretizer" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {"encode": "onehot-dense"}})"),
          "onehot and onehot-dense encoding is not suppored for KBinsDiscretizer" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {"encode": "Ordinal"}})"),
          "Could not parse params in KBinsDiscretizer: unknown encode Ordinal (known: onehot, onehot-dense, ordinal)" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {"encode": null}})"),
          "Could not parse params in KBinsDiscretizer: encode must be a string, not null" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {"n_bins": 5.0}})"),
          "Could not parse params in KBinsDiscretizer: n_bins must be an integer, not the number 5.0" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}})"),
          "Could not parse bin_edges in KBinsDiscretizer: data is missing" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}, "data": [[0, 1]]})"),
          "Could not parse bin_edges in KBinsDiscretizer: data must be an object, not the array [[0,1]]" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}, "data": {"edges": [[0, 1]]}})"),
          "Could not parse bin_edges in KBinsDiscretizer: bin_edges in data is missing" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}, "data": {"bin_edges": {}}})"),
          "Could not parse bin_edges in KBinsDiscretizer: bin_edges in data must be an array of lists, not the "
          "object {}" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {},
                         "data": {"bin_edges": [[0, 1], [2, "3"]]}})"),
          "Could not parse bin_edges in KBinsDiscretizer: edge 1 of list 1 is the string \"3\", not a number" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}, "data": {"bin_edges": [[0, 1], 5]}})"),
          "Could not parse bin_edges in KBinsDiscretizer: every entry must be an array of numbers; list 1 is the "
          "number 5" },
        { with_steps(R"({"type": "KBinsDiscretizer", "columns": [], "params": {}, "data": {"bin_edges": [[1]]}})"),
          "The number of bins is  not valid." },
        // OneHotEncoder
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "data": {"categories": [["a"]]}})"),
          "Could not parse params in OneHotEncoder: params is missing" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {"handle_unknown": "error"}})"),
          "Only 'ignore' is supported as value of the 'handle_unknown' parameter for OneHotEncoder" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [],
                         "params": {"handle_unknown": "infrequent_if_exist", "sparse_output": true}})"),
          "Only 'ignore' is supported as value of the 'handle_unknown' parameter for OneHotEncoder" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {"handle_unknown": "skip"}})"),
          "Could not parse params in OneHotEncoder: unknown handle_unknown skip (known: error, ignore, "
          "infrequent_if_exist)" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {"handle_unknown": 1}})"),
          "Could not parse params in OneHotEncoder: handle_unknown must be a string, not the number 1" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {"sparse_output": true}})"),
          "Only 'false' is supported as value of the 'sparse_output' parameter for OneHotEncoder" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {"sparse_output": "false"}})"),
          "Could not parse params in OneHotEncoder: sparse_output must be a boolean, not the string \"false\"" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}})"),
          "Could not parse categories in OneHotEncoder: data is missing" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}, "data": {"categories": "a"}})"),
          "Could not parse categories in OneHotEncoder: categories in data must be an array of lists, not the "
          "string \"a\"" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}, "data": {"categories": [["a"], []]}})"),
          "Could not parse categories in OneHotEncoder: list 1 is empty" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}, "data": {"categories": [["a", 1]]}})"),
          "Could not parse categories in OneHotEncoder: list 0 mixes strings and numbers: entry 0 is the string "
          "\"a\", entry 1 the number 1" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                         "data": {"categories": [["x"], [1, 2.5, "3"]]}})"),
          "Could not parse categories in OneHotEncoder: list 1 mixes strings and numbers: entry 0 is the number 1, "
          "entry 2 the string \"3\"" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}, "data": {"categories": [[true]]}})"),
          "Could not parse categories in OneHotEncoder: entry 0 of list 0 is the boolean true, not a string or a "
          "number" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                         "data": {"categories": [["a", null]]}})"),
          "Could not parse categories in OneHotEncoder: entry 1 of list 0 is null, not a string or a number" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                         "data": {"categories": [[1, ["a long nested list of many words", 2, 3, 4]]]}})"),
          "Could not parse categories in OneHotEncoder: entry 1 of list 0 is the array [\"a long nested list of "
          "many words\",2..., not a string or a number" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                         "data": {"categories": [["a"], ["bb", {"k": "012345678901234567890123456789éé"}]]}})"),
          "Could not parse categories in OneHotEncoder: entry 1 of list 1 is the object {\"k\":"
          "\"012345678901234567890123456789..., not a string or a number" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                         "data": {"categories": [["a", "b", "a"]]}})"),
          "Could not parse categories in OneHotEncoder: category a is repeated in list 0" },
        { with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {}, "data": {"categories": [5, ["x"]]}})"),
          "Could not parse categories in OneHotEncoder: every entry must be an array of categories; list 0 is the "
          "number 5" },
    };
    // Every case imports into its own fresh pipeline, so a failure in one case cannot leave steps
    // behind for the next.
    for (const Case& c : cases) {
        const std::string msg      = import_error(c.json);
        // A message whose last two characters are ": " is treated as a prefix, because the parser
        // detail after it varies; msg must then start with it (rfind at 0) and be strictly longer,
        // so an empty detail after the colon fails.
        const bool        is_prefix = c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0;
        if (is_prefix)
            EXPECT_TRUE(msg.rfind(c.message, 0) == 0 && msg.size() > c.message.size()) << c.json << "\n-> " << msg;
        else
            EXPECT_EQ(msg, c.message) << c.json;
    }
}

TEST(PipelineJson, ReadsTheDataSchema)
{
    // A pipeline that has imported nothing reports empty index lists and zero features.
    Pipeline fresh;
    DataSchema s = fresh.get_schema();
    EXPECT_TRUE(s.num_indices.empty() && s.cat_indices.empty());
    EXPECT_EQ(s.num_features, 0u);

    Pipeline p;
    // Members the reader does not know, such as "other" and "ignored", are skipped without error,
    // and the repeated index 0 is kept as given rather than merged.
    p.import(inline_json(R"({"data_schema": {"num_indices": [0, 0, 3], "cat_indices": [1], "other": 1},
                             "transformers": {}, "ignored": [1, 2]})"));
    s = p.get_schema();
    EXPECT_EQ(s.num_indices, (std::vector<uint32_t> { 0, 0, 3 }));
    EXPECT_EQ(s.cat_indices, (std::vector<uint32_t> { 1 }));
    // With indices 0, 0, 3 and 1 the test expects 4 features.
    EXPECT_EQ(s.num_features, 4u);
    // A schema read from JSON carries no column texts.
    EXPECT_TRUE(s.column_texts.empty());

    Pipeline empty;
    // An empty group is accepted, and an empty schema gives zero features.
    empty.import(inline_json(R"({"data_schema": {}, "transformers": {"g": []}})"));
    EXPECT_EQ(empty.get_schema().num_features, 0u);
}

TEST(PipelineJson, InlineMarkerAndFiles)
{
    // The marker length is pinned here because the 48-character prefix below depends on it being
    // one character short of the whole marker.
    EXPECT_EQ(JSON_STRING.size(), 49u);
    Pipeline p;
    // The marker alone leaves empty JSON text, which fails as a parse error instead of being
    // opened as a file.
    EXPECT_EQ(error_of([&] { p.import(JSON_STRING); }).rfind("Could not parse a pipeline in Json file: ", 0), 0u);
    const std::string prefix = JSON_STRING.substr(0, 48);
    // One character short of the marker, the argument is no longer inline and is taken as a path,
    // so the error is the file-open message naming the whole string.
    EXPECT_EQ(error_of([&] { p.import(prefix + "{}"); }), "could not open file " + prefix + "{}");
    EXPECT_EQ(error_of([&] { p.import("/nonexistent/dir/pipe.json"); }), "could not open file /nonexistent/dir/pipe.json");

    // A file larger than one read buffer.
    const std::string json = R"({"data_schema": {"num_indices": [0, 1]}, "pad": ")" + std::string(200000, 'x')
                           + R"(", "transformers": {"g": [{"type": "Normalizer", "columns": []}]}})";
    // The padding sits in a member the reader ignores, so only its length matters; the Normalizer
    // with an empty column list then shows that the whole file was read: row 3,4 under the default
    // l2 norm becomes 3/5, 4/5.
    const std::string path = write_file("big.json", json);
    p.import(path);
    AnyDataset d(bytes("3,4"), p.get_schema(), ",");
    expect_rows_near(dense_rows(p.transform(d)), { { 0.6f, 0.8f } });

    // Text behind a NUL byte is not silently ignored.
    const std::string nul = write_file("nul.json", R"({"data_schema": {}, "transformers": {}})" + std::string(1, '\0') + "x");
    // A NUL byte fails the import even though the text before it is a complete description; the
    // message says "file" here and "text" for inline JSON.
    EXPECT_EQ(error_of([&] { p.import(nul); }), "Could not parse a pipeline in Json file: the file holds a NUL byte");
    // The length-taking string constructor keeps the NUL; built from the literal alone, the string
    // would stop at it.
    EXPECT_EQ(error_of([&] { p.import(inline_json(std::string("{}\0x", 4))); }),
              "Could not parse a pipeline in Json file: the text holds a NUL byte");
    // The temporary files are removed only after every expectation has run.
    std::remove(path.c_str());
    std::remove(nul.c_str());
}

TEST(PipelineJson, DeepNestingDoesNotExhaustTheStack)
{
    // At 500000 levels, a parser that recursed once per bracket would need far more stack than a
    // test thread usually has.
    const size_t depth = 500000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Pipeline          p;
    // A valid description with a 500000-deep value in an unknown member still imports, so skipping
    // a value must not depend on its depth.
    p.import(inline_json(R"({"data_schema": {}, "transformers": {}, "x": )" + deep + "}"));
    // Unclosed brackets with no matching end fail as an ordinary parse error, both inline and from
    // a file.
    EXPECT_EQ(error_of([&] { p.import(inline_json(std::string(depth, '['))); }).rfind("Could not parse a pipeline", 0),
              0u);
    const std::string path = write_file("deep.json", std::string(depth, '{') );
    EXPECT_EQ(error_of([&] { p.import(path); }).rfind("Could not parse a pipeline", 0), 0u);
    std::remove(path.c_str());

    // A deep value named in a message is cut short, not walked to its end.
    const std::string shown = "the array " + std::string(37, '[') + "...";
    EXPECT_EQ(error_of([&] { p.import(inline_json(deep)); }),
              "Could not parse a pipeline in Json file: the root must be an object, not " + shown);
    // The same 37-character cut applies when the deep value sits inside a category list.
    EXPECT_EQ(error_of([&] {
                  p.import(inline_json(with_steps(R"({"type": "OneHotEncoder", "columns": [], "params": {},
                                                      "data": {"categories": [[1, )"
                                                  + deep + "]]}}")));
              }),
              "Could not parse categories in OneHotEncoder: entry 1 of list 0 is " + shown
                  + ", not a string or a number");
    // Each level adds the 5 characters {"a": so depth/5 gives 100000 nested objects around the
    // number 1.
    std::string deep_object;
    for (size_t i = 0; i < depth / 5; i++)
        deep_object += R"({"a":)";
    deep_object += "1" + std::string(depth / 5, '}');
    // The shown text is 7 full levels of 5 characters plus {" at 37 characters; the cut falls
    // inside a key, so it counts characters and does not stop at a value boundary.
    EXPECT_EQ(error_of([&] { p.import(inline_json(R"({"data_schema": {"num_indices": [)" + deep_object + "]}}")); }),
              "Could not parse data_schema in Json file: num_indices must hold integers from 0 to 4294967295; entry 0 "
              "is the object {\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"...");
}

TEST(PipelineJson, StepReadersAndTheirDefaults)
{
    // Normalizer without params is l2; columns 2, 0, 2 name columns 0 and 2.
    expect_rows_near(run(with_steps(R"({"type": "Normalizer", "columns": [2, 0, 2]})", R"("num_indices": [0, 1, 2])"),
                         "3,9,4"),
                     { { 0.6f, 9, 0.8f } });
    // FunctionTransformer: identity without func; each function in single precision.
    const std::string identity = R"({"type": "FunctionTransformer", "columns": [], "params": {}})";
    // FunctionTransformer with empty params leaves every value as it is.
    expect_rows_near(run(with_steps(identity), "8,0.5"), { { 8, 0.5f } });
    struct Fn {
        const char*           name;
        std::function<float(float)> f;
    };
    // Expected values use the same function in single precision, so they match the pipeline up to
    // float rounding.
    for (const Fn& fn : std::vector<Fn> { { "log", [](float x) { return std::log(x); } },
                                          { "log1p", [](float x) { return std::log1p(x); } },
                                          { "log2", [](float x) { return std::log2(x); } },
                                          { "log10", [](float x) { return std::log10(x); } } }) {
        const std::string step = R"({"type": "FunctionTransformer", "columns": [], "params": {"func": ")"
                               + std::string(fn.name) + R"("}})";
        expect_rows_near(run(with_steps(step), "8,0.5"), { { fn.f(8), fn.f(0.5f) } });
    }
    // log1p keeps small arguments: 1 + 1e-8 is not formed first.
    const Rows small = run(with_steps(R"({"type": "FunctionTransformer", "columns": [0], "params": {"func": "log1p"}})"),
                           "1e-8,0");
    // In float, 1 + 1e-8 rounds to 1, so log of that sum would give 0; the expected 1e-8 is what
    // log1p returns directly.
    EXPECT_FLOAT_EQ(small[0][0], 1e-8f);
    const Rows zero = run(with_steps(R"({"type": "FunctionTransformer", "columns": [0], "params": {"func": "log"}})"),
                          "0,0");
    // log of 0 gives negative infinity in the output instead of failing the transform.
    EXPECT_EQ(zero[0][0], -std::numeric_limits<float>::infinity());

    // KBinsDiscretizer: n_bins and encode are read but the edges decide.
    expect_rows_near(run(with_steps(R"({"type": "KBinsDiscretizer", "columns": [1], "params": {"n_bins": -3, "encode": "ordinal"},
                                        "data": {"bin_edges": [[0, 1, 2, 3]]}})"),
                         "7,2.5\n7,0.5"),
                     { { 7, 2 }, { 7, 0 } });

    // A long run of zeros is zero.
    expect_rows_near(run(with_steps(R"({"type": "KBinsDiscretizer", "columns": [0], "params": {},
                                        "data": {"bin_edges": [[-1, 0.)" + std::string(120, '0') + R"(, 1]]}})"),
                         "-0.5,1\n0,1"),
                     { { 0, 1 }, { 1, 1 } });

    // OneHotEncoder: numeric categories, ignore by default.
    expect_rows_near(run(with_steps(R"({"type": "OneHotEncoder", "columns": [1], "params": {},
                                        "data": {"categories": [[1, 2.5, 30]]}})",
                                    R"("num_indices": [0], "cat_indices": [1])"),
                         "7,30\n8,1\n9,2"),
                     { { 7, 0, 0, 1 }, { 8, 1, 0, 0 }, { 9, 0, 0, 0 } });
}

TEST(PipelineJson, GroupsRunInDocumentOrder)
{
    // Group z comes before group a in the text, so alphabetical order would give a different
    // result.
    const std::string json = R"({"data_schema": {"num_indices": [0]}, "transformers": {
        "z": [{"type": "FunctionTransformer", "columns": [0], "params": {"func": "log10"}}],
        "a": [{"type": "KBinsDiscretizer", "columns": [0], "params": {}, "data": {"bin_edges": [[0, 1.5, 9]]}}]}})";
    // log10 first, then the bins: 10 -> 1 -> bin 0, 100 -> 2 -> bin 1.
    EXPECT_EQ(run(json, "10\n100"), (Rows { { 0 }, { 1 } }));
}

TEST(PipelineJson, WholePipelineOnDelimitedText)
{
    // The one-hot columns take the place of categorical column 1 in the output, between columns 0
    // and 2.
    const std::string json = R"({
      "data_schema": {"num_indices": [0, 2, 3], "cat_indices": [1]},
      "transformers": {
        "scale": [{"type": "Normalizer", "columns": [0, 2], "params": {"norm": "l2"}},
                  {"type": "FunctionTransformer", "columns": [3], "params": {"func": "log10"}}],
        "encode": [{"type": "KBinsDiscretizer", "columns": [3], "params": {"n_bins": 3},
                    "data": {"bin_edges": [[0, 0.5, 1.5, 3]]}},
                   {"type": "OneHotEncoder", "columns": [1], "params": {"handle_unknown": "ignore"},
                    "data": {"categories": [["a", "b"]]}}]}})";
    // Row 1: l2 of 3 and 4 gives 0.6 and 0.8, log10(8) ≈ 0.90 is between inner edges 0.5 and 1.5
    // so it gets bin 1, and a gives 1, 0. Row 3: l2 of 1 and 2 gives 1/√5 and 2/√5, log10(100) = 2
    // gets bin 2, and the unknown c gives zeros.
    const float s5 = std::sqrt(5.0f);
    expect_rows_near(run(json, "3,a,4,8\n0,b,0,1\n1,c,2,100\n"),
                     { { 0.6f, 1, 0, 0.8f, 1 }, { 0, 0, 1, 0, 0 }, { 1 / s5, 0, 0, 2 / s5, 2 } });

    // Without steps the dataset is only converted; an unencoded categorical column is refused.
    EXPECT_EQ(run(R"({"data_schema": {"num_indices": [0, 1]}, "transformers": {}})", "1,2"), (Rows { { 1, 2 } }));
    // A categorical column left unencoded makes the dense conversion fail on its first non-numeric
    // field.
    EXPECT_EQ(error_of([&] { run(R"({"data_schema": {"num_indices": [0], "cat_indices": [1]}, "transformers": {}})",
                                 "1,q"); }),
              "Non-numeric value in pre-processed data: q");
    // A step naming a column outside the schema fails when applied.
    EXPECT_EQ(error_of([&] { run(with_steps(R"({"type": "Normalizer", "columns": [5]})"), "1,2"); }),
              "unable to find index 5.");
}

TEST(PipelineJson, FailedImportKeepsEarlierStepsAndAReimportReplacesThem)
{
    Pipeline p;
    // The l1 step is read before the l3 step fails, and the pipeline keeps it: row 1,3 divided by
    // the l1 norm 4 gives 0.25, 0.75.
    EXPECT_EQ(error_of([&] {
                  p.import(inline_json(with_steps(R"({"type": "Normalizer", "columns": [], "params": {"norm": "l1"}},
                                                     {"type": "Normalizer", "columns": [], "params": {"norm": "l3"}})")));
              }),
              "Unknown norm provided for Normalizer: l3 (known: l1, l2, max)");
    AnyDataset d(bytes("1,3"), p.get_schema(), ",");
    expect_rows_near(dense_rows(p.transform(d)), { { 0.25f, 0.75f } });

    // A successful import replaces those steps, so the same row now passes through unchanged.
    p.import(inline_json(R"({"data_schema": {"num_indices": [0, 1]}, "transformers": {}})"));
    AnyDataset e(bytes("1,3"), p.get_schema(), ",");
    EXPECT_EQ(dense_rows(p.transform(e)), (Rows { { 1, 3 } }));
}

TEST(PipelineJson, OnePipelineOnSeveralThreads)
{
    Pipeline p;
    // Under the max norm, row 2,4 becomes 0.5, 1, and log2 of 0.5 gives -1. Row t+1,-8 is divided
    // by 8, the largest absolute value, so column 0 becomes log2((t+1)/8); for t = 7 that is 0.
    p.import(inline_json(with_steps(R"({"type": "Normalizer", "columns": [], "params": {"norm": "max"}},
                                       {"type": "FunctionTransformer", "columns": [0], "params": {"func": "log2"}})")));
    std::vector<Rows>        results(8);
    std::vector<std::thread> threads;
    // Eight threads share one pipeline, and each runs 50 transforms on a dataset of its own; each
    // thread writes only its own slot of results, so the threads need no lock among themselves.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                AnyDataset d(bytes("2,4\n" + std::to_string(t + 1) + ",-8"), p.get_schema(), ",");
                results[t] = dense_rows(p.transform(d));
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        expect_rows_near(results[t], { { -1, 1 }, { std::log2((t + 1) / 8.0f), -1 } });
}
