// Throughput of the preprocessing pipeline on one thread: parsing delimited
// text into the feature store, the four transformers, and the dense layout.
//
//   pipeline_bench [--rows N]     (default 1,000,000 rows)
//
// Rows: 6 numeric columns (short decimals) and 2 categorical ones (one of 8
// words), 8 fields per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pipeline.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

} // namespace

int main(int argc, char** argv)
{
    size_t rows = 1000000;
    // Only a flag followed by a value counts, so a trailing --rows is ignored; other arguments are
    // skipped.
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--rows") == 0)
            rows = std::strtoull(argv[++i], nullptr, 10);

    static const char* const words[8] = { "red", "green", "blue", "cyan", "magenta", "yellow", "black", "white" };
    std::string              text;
    // Fixed nonzero xorshift seed: every run generates the same text, and a zero state would stay
    // zero forever.
    uint64_t                 s = 88172645463325252ull;
    for (size_t r = 0; r < rows; r++) {
        for (int c = 0; c < 8; c++) {
            // One xorshift step per field; the word or number of that field comes from the new
            // state.
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            if (c > 0)
                text += ',';
            // Columns 1 and 5 match cat_indices in the schema below. Numeric fields reuse s: with
            // s % 20000 = 12345 the field is 2345.345, since s % 1000 is the low three digits of s
            // % 20000.
            if (c == 1 || c == 5)
                text += words[s % 8];
            else
                text += std::to_string(int(s % 20000) - 10000) + "." + std::to_string(s % 1000);
        }
        text += '\n';
    }
    // Megabytes in units of 1e6 bytes, counting the delimiters and newlines.
    const double mb = text.size() / 1e6;

    dravik::Pipeline pipe;
    // The bin edges span -1e4 to 1e4, the range of the generated numeric values.
    pipe.import(dravik::JSON_STRING + R"({
      "data_schema": {"num_indices": [0, 2, 3, 4, 6, 7], "cat_indices": [1, 5]},
      "transformers": {"g": [
        {"type": "Normalizer", "columns": [0, 2, 3], "params": {"norm": "l2"}},
        {"type": "FunctionTransformer", "columns": [4], "params": {"func": "log1p"}},
        {"type": "KBinsDiscretizer", "columns": [6, 7], "params": {},
         "data": {"bin_edges": [[-1e4, -5e3, 0, 5e3, 1e4], [-1e4, 0, 1e4]]}},
        {"type": "OneHotEncoder", "columns": [1, 5], "params": {},
         "data": {"categories": [["black", "blue", "cyan", "green"], ["magenta", "red", "white", "yellow"]]}}]}})");

    auto               t0 = clk::now();
    // The copy of the text into a vector happens inside the timed span, so it counts as parsing.
    dravik::AnyDataset data(std::vector<char>(text.begin(), text.end()), pipe.get_schema(), ",");
    const double       t_parse = seconds_since(t0);

    t0 = clk::now();
    dravik::DenseDataset dense = pipe.transform(data);
    const double         t_all = seconds_since(t0);

    t0 = clk::now();
    // Dense layout alone, without transformers, to separate its cost from the full transform.
    dravik::DenseDataset again = data.convertToDenseDataset();
    const double         t_dense = seconds_since(t0);

    std::printf("rows %zu, text %.1f MB, dense %u x %u\n", rows, mb, dense.get_data()->num_ex,
                dense.get_data()->num_ft);
    std::printf("parse            %7.3f s  %7.1f MB/s  %6.2f M rows/s\n", t_parse, mb / t_parse, rows / t_parse / 1e6);
    std::printf("transform+dense  %7.3f s  %6.2f M rows/s\n", t_all, rows / t_all / 1e6);
    std::printf("dense only       %7.3f s  %6.2f M rows/s\n", t_dense, rows / t_dense / 1e6);
    return 0;
}
