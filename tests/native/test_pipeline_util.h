// Helpers shared by the preprocessing-pipeline tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AnyDataset.h"
#include "test_util.h"

namespace pipeline_test {

inline std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// A schema with num_features = the two lists' total length, unless given.
inline dravik::DataSchema schema(std::vector<uint32_t> num, std::vector<uint32_t> cat, int num_features = -1)
{
    dravik::DataSchema s;
    s.num_indices  = std::move(num);
    s.cat_indices  = std::move(cat);
    s.num_features = num_features >= 0 ? uint32_t(num_features) : uint32_t(s.num_indices.size() + s.cat_indices.size());
    return s;
}

inline std::shared_ptr<dravik::Features> entry(dravik::AnyDataset& d) { return dravik::find_features(&d); }

// The dense table of a dataset as rows.
inline std::vector<std::vector<float>> dense_rows(const dravik::DenseDataset& dense)
{
    const glm::DenseDataset&        d = *dense.get_data();
    std::vector<std::vector<float>> rows(d.num_ex);
    for (uint32_t r = 0; r < d.num_ex; r++)
        rows[r].assign(d.data_.val + uint64_t(r) * d.num_ft, d.data_.val + uint64_t(r + 1) * d.num_ft);
    return rows;
}

} // namespace pipeline_test
