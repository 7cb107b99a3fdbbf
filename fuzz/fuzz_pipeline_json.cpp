// fuzz-sources: frontend/Pipeline.cpp frontend/Transformers.cpp frontend/AnyDataset.cpp frontend/FeatureStore.cpp
// fuzz-flags: -fno-sanitize=pointer-overflow
// (RapidJSON 1.1.0 grows its parse stacks by comparing an offset null
// pointer on first use, which that check reports on every parse.)
// libFuzzer harness for the pipeline's JSON description. The input is the
// description. Importing it inline and from a file must end alike (same
// message); an imported pipeline is then applied to a small dataset built
// for its schema, which must either throw std::exception or give a
// consistent dense table.
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Pipeline.h"
#include "fuzz_common.h"

namespace {

std::string import_error(dravik::Pipeline& p, const std::string& description)
{
    try {
        p.import(description);
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
    return "";
}

void apply(dravik::Pipeline& p)
{
    const dravik::DataSchema s = p.get_schema();
    if (s.num_features > 64)
        return;
    const std::set<uint32_t> num(s.num_indices.begin(), s.num_indices.end());
    const std::set<uint32_t> cat(s.cat_indices.begin(), s.cat_indices.end());
    static const char* const numbers[3] = { "1.5", "-2", "0" };
    static const char* const texts[3]   = { "a", "b", "7" };
    std::string              text;
    for (int r = 0; r < 3; r++) {
        for (uint32_t c = 0; c < s.num_features; c++) {
            if (c > 0)
                text += ',';
            text += num.count(c) ? numbers[(r + c) % 3] : cat.count(c) ? texts[(r + c) % 3] : "x";
        }
        text += '\n';
    }
    try {
        dravik::AnyDataset   d(std::vector<char>(text.begin(), text.end()), s, ",");
        dravik::DenseDataset dense = p.transform(d);
        const auto&          g     = *dense.get_data();
        FUZZ_CHECK(g.num_ex == 3 && g.this_num_pt == 3 && g.num_ft > 0);
        FUZZ_CHECK(g.num_nz == uint64_t(g.num_ex) * g.num_ft);
        volatile float sum = 0;
        for (uint64_t k = 0; k < g.num_nz; k++)
            sum = sum + g.data_.val[k];
        (void)sum;
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json(reinterpret_cast<const char*>(data), size);
    dravik::Pipeline  inline_pipe;
    const std::string inline_err = import_error(inline_pipe, dravik::JSON_STRING + json);

    // A NUL byte is refused with a message of its own on each path.
    if (std::memchr(data, 0, size) == nullptr) {
        dravik::Pipeline  file_pipe;
        const std::string file_err = import_error(file_pipe, fuzz::write_input(data, size));
        FUZZ_CHECK(inline_err == file_err);
    }
    if (inline_err.empty())
        apply(inline_pipe);
    return 0;
}
