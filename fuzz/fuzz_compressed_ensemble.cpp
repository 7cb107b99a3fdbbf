// fuzz-sources: src/TreeModel.cpp src/TreeEnsembleModel.cpp src/ComprTreeEnsembleModel.cpp src/ComprTreeEnsemblePredict.cpp
// fuzz-flags: -mavx2 -mfma
// libFuzzer harness for compressed-ensemble bytes: ComprTreeEnsembleModel::put,
// then prediction through every thread policy (built with AVX2, so the
// eight-lane walks run too). The first input byte picks the feature count of
// the probe rows, the rest is the byte form. A byte form must either be
// refused ("Inconsistent model data." or "(de)serialisation error") or give
// a model that predicts all probe rows without reading outside the words or
// the rows, and writes its words back unchanged.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ComprTreeEnsembleModel.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t             num_ft = 1 + data[0] % 70;
    const std::vector<uint8_t> bytes(data + 1, data + size);

    tree::ComprTreeEnsembleModel m;
    tree::Model::Setter          setter(bytes);
    try {
        m.put(setter, bytes.size());
    } catch (const std::runtime_error& ex) {
        FUZZ_CHECK(std::strcmp(ex.what(), "Inconsistent model data.") == 0
                   || std::strcmp(ex.what(), "(de)serialisation error") == 0);
        return 0;
    }

    std::vector<uint8_t> out;
    tree::Model::Getter  getter(out);
    m.get(getter);
    FUZZ_CHECK(out.size() == bytes.size());
    FUZZ_CHECK(std::memcmp(out.data(), bytes.data(), bytes.size() - 4) == 0);

    // Probe rows in exact-size buffers, so that AddressSanitizer sees any
    // read past the rows or the outputs.
    const uint32_t max_ex = 40;
    std::vector<float> x(static_cast<size_t>(max_ex) * num_ft);
    const float        special[] = { 0.0f, NAN, -1e30f, 1e30f, 0.5f, -0.5f, 1.0f };
    for (size_t i = 0; i < x.size(); i++)
        x[i] = special[(i * 5 + i / 3) % 7];
    // A model without words (no trees) keeps the class count it was given;
    // it has nothing to predict.
    if (m.get_num_trees() == 0)
        return 0;
    const bool     multi = m.num_classes > 2;
    const uint64_t k     = multi ? m.num_classes - 1 : 1;
    for (const uint32_t num_ex : { 1u, 9u, 40u }) {
        for (const uint32_t threads : { 1u, 2u }) {
            std::vector<double> res(num_ex * k, 0.0);
            try {
                if (multi)
                    m.predict_impl<true>(x.data(), num_ex, num_ft, res.data(), threads);
                else
                    m.predict_impl<false>(x.data(), num_ex, num_ft, res.data(), threads);
            } catch (const std::runtime_error&) {
                FUZZ_CHECK(int64_t(num_ft) <= m.get_max_feature());
                return 0;
            }
        }
    }
    return 0;
}
