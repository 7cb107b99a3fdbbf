// fuzz-sources: src/TreeModel.cpp src/TreeEnsembleModel.cpp src/ComprTreeEnsembleModel.cpp src/ComprTreeEnsemblePredict.cpp src/ForestModel.cpp
// libFuzzer harness for forest model bytes: ForestModel::put, then
// prediction. The first input byte picks the feature count of the probe
// rows, the rest is the forest record. A record must either be refused with
// std::runtime_error or give a forest whose plain trees have finite leaves
// (in [0, 1] for two classes) and that predicts every probe row with
// finite values, without reading outside the model or the rows, and writes
// back a form of the same length.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ForestModel.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t             num_ft = 1 + data[0] % 8;
    const std::vector<uint8_t> bytes(data + 1, data + size);

    auto                model = std::make_shared<tree::ForestModel>();
    tree::Model::Setter setter(bytes);
    try {
        model->put(setter, bytes.size());
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(model->num_trees() == 0); // a refused form changes nothing
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    FUZZ_CHECK(model->num_trees() > 0);
    // Plain trees load only with finite leaves, probabilities for two classes.
    if (model->tree_ensemble_model)
        for (const auto& t : model->tree_ensemble_model->trees)
            FUZZ_CHECK(tree::leaves_finite(*t) && tree::leaves_are_probabilities(*t));

    std::vector<uint8_t> out;
    tree::Model::Getter  getter(out);
    model->get(getter);
    FUZZ_CHECK(out.size() == bytes.size());

    // Probe rows in an exact-size buffer, so that AddressSanitizer sees any
    // read past a row.
    const uint32_t     num_ex = 5;
    std::vector<float> x(static_cast<size_t>(num_ex) * num_ft);
    const float        special[] = { 0.0f, -1.0f, 1e30f, NAN, -INFINITY };
    for (size_t i = 0; i < x.size(); i++)
        x[i] = i < num_ex ? special[i] : float(i) * 0.25f - 3.0f;
    std::vector<float> labs(num_ex, 0.0f);
    glm::DenseDataset  ds(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0, 0, labs.data(),
                         x.data(), false);

    tree::ForestPredictor pred(model);
    std::vector<double>   res(num_ex);
    try {
        pred.predict(&ds, res.data(), 1 + data[0] / 128);
    } catch (const std::runtime_error& e) {
        // Too few features, or leaf values (of compressed trees, which are
        // not checked at put) whose means are not finite.
        FUZZ_CHECK(int64_t(num_ft) <= model->max_feature()
                   || std::strncmp(e.what(), "The forest's predictions are not finite", 39) == 0);
        return 0;
    }
    for (double v : res)
        FUZZ_CHECK(std::isfinite(v));
    if (model->task == dravik::classification) {
        std::vector<double> proba(static_cast<size_t>(num_ex) * (model->num_classes - 1));
        try {
            pred.predict_proba(&ds, proba.data(), 2);
        } catch (const std::runtime_error& e) {
            FUZZ_CHECK(std::strncmp(e.what(), "The forest's predictions are not finite", 39) == 0);
            return 0;
        }
        for (double v : proba)
            FUZZ_CHECK(std::isfinite(v));
    }
    return 0;
}
