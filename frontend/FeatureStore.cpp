/*
 * A process-wide registry maps each dataset's address to its parsed Features under one global
 * mutex, and find_features is the only lookup. get_index_lists turns schema column numbers into
 * positions within the numeric or categorical index lists. toDenseDataset, under the Features' own
 * transform mutex, lays each row's numeric values and categorical encodings out in column order
 * into one rectangular float table.
 */
#include "FeatureStore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace dravik {

// Keys are dataset addresses converted to unsigned long.
std::map<unsigned long, std::shared_ptr<Features>> feature_list;
std::mutex                                         mtx;

std::shared_ptr<Features> find_features(const void* dataset)
{
    const auto key = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(dataset));
    {
        std::lock_guard<std::mutex> lock(mtx);
        auto                        it = feature_list.find(key);
        if (it != feature_list.end())
            return it->second;
    }
    // The error message is built after the lock is released.
    char addr[32];
    std::snprintf(addr, sizeof(addr), "0x%lx", key);
    throw std::runtime_error(std::string("AnyDataset: no parsed data is registered for the dataset at ") + addr
                             + " (built by the default constructor, copied, or destroyed).");
}

namespace {

    // Position of the first occurrence of c in list, or -1.
    int64_t position_of(const std::vector<uint32_t>& list, uint32_t c)
    {
        auto it = std::find(list.begin(), list.end(), c);
        return it == list.end() ? -1 : int64_t(it - list.begin());
    }

} // namespace

// The numeric list is searched first, so a column in both lists counts as numeric; with
// num_indices {3, 7}, column 7 gives numeric position 1.
Features::IndexLists Features::get_index_lists(std::set<unsigned int> columns) const
{
    IndexLists out;
    for (unsigned int c : columns) {
        int64_t p = position_of(schema.num_indices, c);
        if (p >= 0) {
            out.num_positions.insert(uint32_t(p));
            continue;
        }
        p = position_of(schema.cat_indices, c);
        if (p >= 0) {
            out.cat_positions.insert(uint32_t(p));
            continue;
        }
        throw std::runtime_error("unable to find index " + std::to_string(c) + ".");
    }
    return out;
}

DenseDataset Features::toDenseDataset()
{
    std::lock_guard<std::mutex> lock(transform_mutex);

    // Kind of every column, decided once: 1 numeric (first occurrence wins),
    // 2 categorical, 0 neither (contributes nothing).
    const uint32_t       num_cols = schema.num_features;
    std::vector<uint8_t> kind(num_cols, 0);
    // Categorical marks are written first and numeric ones second, so numeric wins; column numbers
    // at or above num_features are ignored.
    for (uint32_t c : schema.cat_indices)
        if (c < num_cols)
            kind[c] = 2;
    for (uint32_t c : schema.num_indices)
        if (c < num_cols)
            kind[c] = 1;

    const uint64_t     rows = numeric_rows.size();
    std::vector<float> values;
    uint64_t           row_len = 0;
    for (uint64_t r = 0; r < rows; r++) {
        const std::vector<float>& num = numeric_rows[r];
        const uint64_t            row_start = values.size();
        // j counts numeric values consumed in this row; i counts categorical columns seen and is
        // the key into encoded_rows[r].
        size_t                    j = 0, i = 0;
        for (uint32_t c = 0; c < num_cols; c++) {
            if (kind[c] == 1) {
                if (j >= num.size())
                    throw std::runtime_error("AnyDataset: row " + std::to_string(r) + " holds "
                                             + std::to_string(num.size()) + " numeric values, the schema names more.");
                values.push_back(num[j++]);
            } else if (kind[c] == 2) {
                const std::vector<float>* code = nullptr;
                if (r < encoded_rows.size()) {
                    auto it = encoded_rows[r].find(uint32_t(i));
                    if (it != encoded_rows[r].end())
                        code = &it->second;
                }
                // A categorical column with no encoding is refused, quoting its raw text when the
                // row has one.
                if (code == nullptr) {
                    const bool has_text = r < categorical_rows.size() && i < categorical_rows[r].size();
                    throw std::runtime_error("Non-numeric value in pre-processed data: "
                                             + (has_text ? categorical_rows[r][i] : std::string()));
                }
                // One categorical column may add several floats, so row length is measured rather
                // than taken from the schema.
                values.insert(values.end(), code->begin(), code->end());
                i++;
            }
        }
        // Every row must give the same number of values for the table to be rectangular.
        const uint64_t len = values.size() - row_start;
        // Row 0 fixes the length every later row must match.
        if (r == 0)
            row_len = len;
        else if (len != row_len)
            throw std::runtime_error("Inconsistent dimensions: row " + std::to_string(r) + " of the pre-processed data "
                                     + "holds " + std::to_string(len) + " values, row 0 holds "
                                     + std::to_string(row_len) + ".");
    }

    if (values.empty() || rows == 0)
        throw std::runtime_error("Wrong dimensions: the number of rows and columns of the training input samples must "
                                 "be larger than 0.");
    // The inner dataset takes 32-bit row and column counts.
    if (rows > UINT32_MAX || row_len > UINT32_MAX)
        throw std::runtime_error("Wrong dimensions: the training input samples are too large.");

    // The result owns its buffers (moved into the inner dataset), so it stays
    // valid for as long as the caller holds it.
    std::vector<float> labels(rows, 0.0f);
    DenseDataset       out;
    // Holds rows × row_len values and an all-zero label per row.
    out.data_ = std::make_shared<glm::DenseDataset>(false, uint32_t(rows), uint32_t(row_len), uint32_t(rows), 1, 0, 0,
                                                    rows * row_len, 0, 0, labels, values);
    return out;
}

} // namespace dravik
