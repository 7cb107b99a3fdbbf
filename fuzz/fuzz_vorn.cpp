// fuzz-sources: src/Loaders.cpp
// libFuzzer harness for the three vorn loaders. The first input byte picks
// a chunk count, the rest is the file. A load must either throw
// std::exception or give a dataset whose arrays are consistent, and the same
// dataset whatever the chunk count (above the point count too).
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Loaders.h"
#include "fuzz_common.h"

namespace {

template <class L> auto try_load(const std::string& path, uint32_t chunks) -> decltype(std::declval<L&>().get_data())
{
    try {
        L loader(path, chunks);
        return loader.get_data();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void check_base(glm::Dataset& d)
{
    FUZZ_CHECK(d.num_partitions == 1 && d.partition_id == 0 && d.this_pt_offset == 0);
    FUZZ_CHECK(d.this_num_pt == (d.transpose ? d.num_ft : d.num_ex));
    FUZZ_CHECK(d.num_labs == d.num_ex);
    FUZZ_CHECK(uint64_t(d.num_pos) + d.num_neg == d.num_labs);
    // Touch every label: ASan reports any read past the array.
    const float* labs = d.get_labs();
    uint32_t     pos  = 0;
    for (uint32_t i = 0; i < d.num_labs; i++)
        pos += labs[i] > 0 ? 1 : 0;
    FUZZ_CHECK(pos == d.num_pos);
}

template <class S> void check_sparse(S& d, const uint32_t* ind)
{
    check_base(d);
    const uint64_t* start = d.data_.start;
    FUZZ_CHECK(start[0] == 0 && start[d.this_num_pt] == d.num_nz);
    for (uint32_t p = 0; p < d.this_num_pt; p++)
        FUZZ_CHECK(start[p] <= start[p + 1]);
    const uint32_t bound = d.transpose ? d.num_ex : d.num_ft;
    for (uint64_t k = 0; k < d.num_nz; k++)
        FUZZ_CHECK(ind[k] < bound);
}

bool same_floats(const float* a, const float* b, uint64_t n) { return n == 0 || std::memcmp(a, b, 4 * n) == 0; }

void run_dense(const std::string& path, uint32_t chunks)
{
    auto one = try_load<glm::DenseVornLoader>(path, 1);
    auto many = try_load<glm::DenseVornLoader>(path, chunks);
    if (one) {
        check_base(*one);
        FUZZ_CHECK(one->num_nz == uint64_t(one->this_num_pt) * one->data_.pt_len);
        volatile float sink = 0;
        for (uint64_t k = 0; k < one->num_nz; k++)
            sink = sink + one->data_.val[k];
        (void)sink;
        FUZZ_CHECK(many != nullptr); // any chunk count reads the same data
    }
    if (many) {
        FUZZ_CHECK(one != nullptr);
        FUZZ_CHECK(many->num_nz == one->num_nz && many->num_pos == one->num_pos);
        FUZZ_CHECK(same_floats(many->data_.labs, one->data_.labs, one->num_labs));
        FUZZ_CHECK(same_floats(many->data_.val, one->data_.val, one->num_nz));
    }
}

template <class L> void run_sparse(const std::string& path, uint32_t chunks)
{
    auto one  = try_load<L>(path, 1);
    auto many = try_load<L>(path, chunks);
    if (one) {
        check_sparse(*one, one->data_.ind);
        FUZZ_CHECK(many != nullptr); // any chunk count reads the same data
    }
    if (many) {
        FUZZ_CHECK(one != nullptr);
        FUZZ_CHECK(many->num_nz == one->num_nz && many->this_num_pt == one->this_num_pt);
        FUZZ_CHECK(std::memcmp(many->data_.start, one->data_.start, 8 * (uint64_t(one->this_num_pt) + 1)) == 0);
        FUZZ_CHECK(one->num_nz == 0 || std::memcmp(many->data_.ind, one->data_.ind, 4 * one->num_nz) == 0);
        FUZZ_CHECK(same_floats(many->data_.labs, one->data_.labs, one->num_labs));
    }
}

void run_values(const std::string& path, uint32_t chunks)
{
    run_sparse<glm::SparseVornLoader>(path, chunks);
    auto one  = try_load<glm::SparseVornLoader>(path, 1);
    auto many = try_load<glm::SparseVornLoader>(path, chunks);
    if (one && many)
        FUZZ_CHECK(same_floats(many->data_.val, one->data_.val, one->num_nz));
    // A point with values never holds an index twice.
    if (one) {
        std::vector<uint32_t> scratch;
        uint32_t              repeated = 0;
        for (uint32_t p = 0; p < one->this_num_pt; p++)
            FUZZ_CHECK(!glm::find_repeated_index(one->data_.ind + one->data_.start[p],
                                                 one->data_.start[p + 1] - one->data_.start[p], scratch, repeated));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Counts above the points too: they read what one chunk reads.
    const uint32_t     chunks = data[0] % 8 == 7 ? UINT32_MAX : 1 + data[0] % 8;
    const std::string& path   = fuzz::write_input(data + 1, size - 1);
    run_dense(path, chunks);
    run_values(path, chunks);
    run_sparse<glm::L2SparseVornLoader>(path, chunks);
    return 0;
}
