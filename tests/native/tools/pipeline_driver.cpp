// Runs a preprocessing pipeline on a data file and writes the dense result.
//
//   dravik_pipeline_driver [--inline] [--delimiter D] DESCRIPTION DATA OUTPUT
//
// DESCRIPTION is a JSON file, or with --inline the JSON text itself. DATA is
// read as raw bytes; the delimiter defaults to "," and an empty one selects
// the packed field forms. OUTPUT ("-" for standard output) gets one line per
// row, values joined by "," with 9 significant digits. On failure the
// exception text goes to standard error after "error: " and the exit status
// is 1.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Pipeline.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: dravik_pipeline_driver [--inline] [--delimiter D] DESCRIPTION DATA OUTPUT\n");
    return 2;
}

std::vector<char> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("could not open data file " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    bool                     inline_json = false;
    std::string              delimiter   = ",";
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--inline") == 0)
            inline_json = true;
        else if (std::strcmp(argv[i], "--delimiter") == 0 && i + 1 < argc)
            delimiter = argv[++i];
        else
            args.emplace_back(argv[i]);
    }
    if (args.size() != 3)
        return usage();

    try {
        dravik::Pipeline pipeline;
        pipeline.import(inline_json ? dravik::JSON_STRING + args[0] : args[0]);
        dravik::AnyDataset   data(read_bytes(args[1]), pipeline.get_schema(), delimiter);
        dravik::DenseDataset dense = pipeline.transform(data);

        const glm::DenseDataset& d   = *dense.get_data();
        FILE*                    out = args[2] == "-" ? stdout : std::fopen(args[2].c_str(), "w");
        if (out == nullptr)
            throw std::runtime_error("could not open output file " + args[2]);
        for (uint32_t r = 0; r < d.num_ex; r++) {
            const float* row = d.data_.val + uint64_t(r) * d.num_ft;
            for (uint32_t c = 0; c < d.num_ft; c++)
                std::fprintf(out, c == 0 ? "%.9g" : ",%.9g", double(row[c]));
            std::fputc('\n', out);
        }
        if (out != stdout && std::fclose(out) != 0)
            throw std::runtime_error("could not write output file " + args[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
