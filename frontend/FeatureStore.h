// Per-dataset column store of the preprocessing pipeline.
//
// Every parsed dravik::AnyDataset keeps its rows in one Features object of the
// process-wide registry dravik::feature_list, keyed by the dataset object's
// address. Transformers change the rows in place under the object's
// transform_mutex; toDenseDataset lays them out as one dense row-major table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DenseDatasetInt.h"

namespace dravik {

// Layout of a pipeline's input lines: which 0-based columns are numeric and
// which categorical. Both lists ascending and together naming every column
// 0 .. num_features - 1 exactly once, for a line to pass.
struct DataSchema {
    std::vector<uint32_t>           num_indices;
    std::vector<uint32_t>           cat_indices;
    uint32_t                        num_features = 0;
    std::map<uint32_t, std::string> column_texts;
};

class Features {
public:
    struct IndexLists {
        std::set<uint32_t> num_positions; // positions within schema.num_indices
        std::set<uint32_t> cat_positions; // positions within schema.cat_indices
    };

    // Column numbers to positions; a column named in both lists is numeric.
    // Throws "unable to find index <c>." for a column the schema does not name.
    IndexLists get_index_lists(std::set<unsigned int> columns) const;

    // Lays the rows out in column order, a numeric column giving its value and
    // a categorical column its encoding. The result owns fresh buffers, so it
    // stays valid after this object or its dataset is gone.
    DenseDataset toDenseDataset();

    std::vector<std::vector<float>>                     numeric_rows;
    std::vector<std::vector<std::string>>               categorical_rows;
    std::vector<std::map<uint32_t, std::vector<float>>> encoded_rows;
    DataSchema                                          schema;
    uint32_t                                            num_ex = 0;
    std::mutex                                          transform_mutex;
};

// Registry of parsed datasets, keyed by the dataset object's address.
extern std::map<unsigned long, std::shared_ptr<Features>> feature_list;
// Guards every insertion into, erasure from and lookup of feature_list.
extern std::mutex mtx;

// The registry entry of the dataset at this address; throws a
// std::runtime_error naming the address when there is none (a dataset built
// by the default constructor, a copy, or one already destroyed).
std::shared_ptr<Features> find_features(const void* dataset);

} // namespace dravik
