// fuzz-sources: frontend/AnyDataset.cpp frontend/FeatureStore.cpp frontend/Transformers.cpp
// libFuzzer harness for the delimited-text input dataset. Byte 0 picks the
// delimiter (an empty one selects the packed forms), byte 1 the number of
// columns and byte 2 which of them are categorical; the rest is the buffer. A
// parse must either throw std::exception or give rows that match the schema;
// the parsed rows then go through a normalizer, a discretizer and a one-hot
// encoder, whose dense result must hold only bin numbers and one-hot values.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "Transformers.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    static const char* const delimiters[5] = { ",", ";", "::", "", "|+" };
    std::string              delimiter     = delimiters[data[0] % 5];
    const uint32_t           num_cols      = data[1] % 8;

    dravik::DataSchema schema;
    for (uint32_t c = 0; c < num_cols; c++)
        ((data[2] >> c) & 1 ? schema.cat_indices : schema.num_indices).push_back(c);
    // Sometimes a schema whose count disagrees with its lists.
    schema.num_features = (data[1] & 0x80) ? num_cols + 1 : num_cols;

    std::vector<char> buffer(data + 3, data + size);
    std::string       delim_copy = delimiter;
    try {
        dravik::get_input_buffer(buffer, delim_copy, schema.num_features);
    } catch (const std::exception&) {
    }

    std::unique_ptr<dravik::AnyDataset> d;
    try {
        d = std::make_unique<dravik::AnyDataset>(buffer, schema, delimiter);
    } catch (const std::exception&) {
        return 0;
    }
    FUZZ_CHECK(schema.num_features == num_cols && num_cols > 0);
    auto f = dravik::find_features(d.get());
    FUZZ_CHECK(f->num_ex > 0 && f->numeric_rows.size() == f->num_ex && f->categorical_rows.size() == f->num_ex);
    for (uint32_t r = 0; r < f->num_ex; r++) {
        FUZZ_CHECK(f->numeric_rows[r].size() == schema.num_indices.size());
        FUZZ_CHECK(f->categorical_rows[r].size() == schema.cat_indices.size());
        for (float v : f->numeric_rows[r])
            FUZZ_CHECK(std::isfinite(v));
        for (const std::string& t : f->categorical_rows[r])
            FUZZ_CHECK(!t.empty());
    }

    dravik::Normalizer::Params norm;
    dravik::Normalizer(norm).transform(*d);
    for (const auto& row : f->numeric_rows)
        for (float v : row)
            FUZZ_CHECK(std::fabs(v) <= 1.0f);

    dravik::KBinsDiscretizer::Params bins;
    bins.bin_edges.assign(schema.num_indices.size(), { -1.0f, 0.0f, 0.5f, 1.0f });
    dravik::KBinsDiscretizer(bins).transform(*d);

    dravik::OneHotEncoder::Params onehot;
    onehot.categories.assign(schema.cat_indices.size(), { { "a", 0 }, { "b", 1 }, { "1", 2 } });
    dravik::OneHotEncoder(onehot).transform(*d);

    try {
        dravik::DenseDataset dense = d->convertToDenseDataset();
        const auto&          g     = *dense.get_data();
        FUZZ_CHECK(g.num_ex == f->num_ex);
        FUZZ_CHECK(g.num_ft == schema.num_indices.size() + 3 * schema.cat_indices.size());
        for (uint64_t k = 0; k < g.num_nz; k++) {
            const float v = g.data_.val[k];
            FUZZ_CHECK(v == 0.0f || v == 1.0f || v == 2.0f);
        }
    } catch (const std::exception&) {
        FUZZ_CHECK(false);
    }
    return 0;
}
