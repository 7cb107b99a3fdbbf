// fuzz-sources: src/TreeModel.cpp src/TreeEnsembleModel.cpp
// libFuzzer harness for tree-ensemble bytes: TreeEnsembleModel::put, then the
// per-row sums. The first input byte picks the feature count of the probe
// rows and the thread count, the rest is the ensemble record. A record must
// either be refused with "Inconsistent model data." or give an ensemble
// whose trees can be summed for every probe row without reading outside the
// model or the rows, and that writes back a record of the same length.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "TreeEnsembleModel.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t             num_ft    = 1 + data[0] % 8;
    const uint32_t             n_threads = 1 + (data[0] >> 6) % 2;
    const std::vector<uint8_t> bytes(data + 1, data + size);

    tree::TreeEnsembleModel e;
    tree::Model::Setter     setter(bytes);
    try {
        e.put(setter, bytes.size());
    } catch (const std::runtime_error& ex) {
        FUZZ_CHECK(std::strcmp(ex.what(), "Inconsistent model data.") == 0);
        return 0;
    }
    FUZZ_CHECK(e.trees.size() == e.tree_predictors.size());
    FUZZ_CHECK(e.num_classes >= 2);

    std::vector<uint8_t> out;
    tree::Model::Getter  getter(out);
    e.get(getter);
    FUZZ_CHECK(out.size() == bytes.size());

    const uint32_t     num_ex = 5;
    std::vector<float> x(static_cast<size_t>(num_ex) * num_ft);
    const float        special[] = { 0.0f, NAN, -1e30f, 1e30f, 0.5f };
    for (size_t i = 0; i < x.size(); i++)
        x[i] = i < num_ex ? special[i] : float(i % 7) * 0.5f - 1.5f;
    std::vector<float> labs(num_ex, 0.0f);
    glm::DenseDataset  ds(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0, 0, labs.data(),
                          x.data(), false);
    const bool multi = e.task == dravik::classification && e.num_classes > 2;
    // Trees carry num_classes - 1 values per leaf, so only an ensemble
    // without trees can name a huge class count; it has nothing to sum.
    if (e.trees.empty())
        return 0;
    std::vector<double> res(static_cast<size_t>(num_ex) * (multi ? e.num_classes - 1 : 1), 0.0);
    try {
        e.aggregate_impl(&ds, res.data(), e.task == dravik::classification, n_threads);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(int64_t(num_ft) <= int64_t(e.get_max_feature()));
        return 0;
    }
    return 0;
}
