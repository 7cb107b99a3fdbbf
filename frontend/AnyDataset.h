// Input dataset of the preprocessing pipeline: one byte buffer of delimited
// text lines (or of packed fields), parsed against a DataSchema into the
// feature store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FeatureStore.h"

namespace dravik {

// Turns the caller's buffer into delimited text lines.
// - delimiter not empty: the buffer already is text; returned unchanged.
// - delimiter empty, first byte 0: NUL-separated fields (the first byte only
//   selects the form; runs of NUL bytes separate fields).
// - delimiter empty, first byte not 0: length-prefixed fields, each an
//   unsigned length byte L followed by L bytes; NUL bytes are skipped.
// The packed forms are written out as lines of num_features fields joined by
// ",", and the delimiter is set to ",". A packed field that holds "," or a line
// feed, or a length-prefixed field cut off by the end of the buffer, is refused.
std::string get_input_buffer(const std::vector<char>& buffer, std::string& delimiter, const unsigned int& num_features);

// The dataset's parsed rows live in the registry entry keyed by this object's
// address: the object holds nothing itself, and a copy of it has no entry.
class AnyDataset {
public:
    AnyDataset() = default;
    // Parses every line against the schema and registers the rows; throws
    // std::runtime_error ("AnyDataset: ..." for a bad line) and then registers nothing.
    AnyDataset(std::vector<char> buffer, DataSchema schema, std::string delimiter);
    ~AnyDataset();

    uint32_t get_num_ex();
    // A dense table of the current rows; it owns its buffers.
    DenseDataset convertToDenseDataset();
};

} // namespace dravik
