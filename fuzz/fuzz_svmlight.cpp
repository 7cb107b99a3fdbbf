// fuzz-sources: src/Loaders.cpp
// libFuzzer harness for the svmlight loader. The first input byte picks a
// chunk count and the second a feature count, the rest is the file. A load
// must either throw std::exception or give consistent CSR arrays, the same
// ones whatever the chunk count.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Loaders.h"
#include "fuzz_common.h"

namespace {

std::shared_ptr<glm::SparseDataset> try_load(const std::string& path, uint64_t chunks, uint32_t num_ft)
{
    try {
        glm::SvmLightLoader loader(path, chunks, num_ft);
        return loader.get_data();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void check(glm::SparseDataset& d, uint32_t num_ft)
{
    FUZZ_CHECK(!d.transpose && d.this_num_pt == d.num_ex && d.num_labs == d.num_ex);
    FUZZ_CHECK(d.num_ft >= num_ft);
    FUZZ_CHECK(uint64_t(d.num_pos) + d.num_neg == d.num_ex);
    const uint64_t* start = d.data_.start;
    FUZZ_CHECK(start[0] == 0 && start[d.num_ex] == d.num_nz);
    for (uint32_t i = 0; i < d.num_ex; i++)
        FUZZ_CHECK(start[i] <= start[i + 1]);
    for (uint64_t k = 0; k < d.num_nz; k++)
        FUZZ_CHECK(d.data_.ind[k] < d.num_ft);
    // No example holds a feature index twice.
    std::vector<uint32_t> scratch;
    uint32_t              repeated = 0;
    for (uint32_t i = 0; i < d.num_ex; i++)
        FUZZ_CHECK(!glm::find_repeated_index(d.data_.ind + start[i], start[i + 1] - start[i], scratch, repeated));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Mostly small counts, sometimes one far beyond the file size.
    const uint64_t     chunks = data[0] >= 250 ? (uint64_t(1) << 40) : 1 + data[0] % 13;
    const uint32_t     num_ft = data[1] % 8;
    const std::string& path   = fuzz::write_input(data + 2, size - 2);

    auto one  = try_load(path, 1, num_ft);
    auto many = try_load(path, chunks, num_ft);
    FUZZ_CHECK((one != nullptr) == (many != nullptr));
    if (!one)
        return 0;
    check(*one, num_ft);
    FUZZ_CHECK(one->num_ex == many->num_ex && one->num_ft == many->num_ft && one->num_nz == many->num_nz);
    FUZZ_CHECK(std::memcmp(one->data_.start, many->data_.start, 8 * (uint64_t(one->num_ex) + 1)) == 0);
    if (one->num_nz > 0) {
        FUZZ_CHECK(std::memcmp(one->data_.ind, many->data_.ind, 4 * one->num_nz) == 0);
        FUZZ_CHECK(std::memcmp(one->data_.val, many->data_.val, 4 * one->num_nz) == 0);
    }
    if (one->num_ex > 0)
        FUZZ_CHECK(std::memcmp(one->data_.labs, many->data_.labs, 4 * uint64_t(one->num_ex)) == 0);
    return 0;
}
