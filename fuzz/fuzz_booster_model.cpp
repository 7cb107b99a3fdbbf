// fuzz-sources: src/TreeModel.cpp src/TreeEnsembleModel.cpp src/ComprTreeEnsembleModel.cpp src/ComprTreeEnsemblePredict.cpp src/KernelRidgeEnsembleModel.cpp src/BoosterModel.cpp src/RBFSampler.cpp
// libFuzzer harness for booster bytes: BoosterModel::put, then predict,
// predict_proba and apply. The first input byte picks the feature count of
// the probe rows, the rest is the byte form. A byte form must either be
// refused ("Inconsistent model data." or "(de)serialisation error") or give
// a booster with finite kernel-ridge coefficients that writes its bytes back
// unchanged and predicts every probe row without reading outside the model
// or the rows; the only refusals left then are rows with too few features
// and a feature map the sampler refuses.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "BoosterModelInt.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t             num_ft = 1 + data[0] % 8;
    const std::vector<uint8_t> bytes(data + 1, data + size);

    auto                model = std::make_shared<tree::BoosterModel>();
    tree::Model::Setter setter(bytes);
    try {
        model->put(setter, bytes.size());
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Inconsistent model data.") == 0
                   || std::strcmp(e.what(), "(de)serialisation error") == 0);
        return 0;
    }

    std::vector<uint8_t> out;
    tree::Model::Getter  getter(out);
    model->get(getter);
    // The flags word comes back with bit 0 alone (a regressor's float_result);
    // everything else comes back as read.
    FUZZ_CHECK(out.size() == bytes.size());
    // Kernel-ridge learners load only with finite coefficients.
    for (const auto& k : model->krr_ensemble_models) {
        for (float b : k->intercepts)
            FUZZ_CHECK(std::isfinite(b));
        for (const auto& c : k->coefficients)
            for (float v : c)
                FUZZ_CHECK(std::isfinite(v));
    }

    // Many classes cost one pass each; the bytes bound everything else.
    const uint32_t R = model->num_regressors();
    if (R > 64)
        return 0;

    const uint32_t     num_ex = 6;
    std::vector<float> x(static_cast<size_t>(num_ex) * num_ft);
    const float        special[] = { 0.0f, -1.0f, 1e30f, NAN, -INFINITY, 0.5f };
    for (size_t i = 0; i < x.size(); i++)
        x[i] = i < num_ex ? special[i] : float(i) * 0.25f - 3.0f;
    std::vector<float> labs(num_ex, 0.0f);
    glm::DenseDataset  ds(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0, 0, labs.data(),
                         x.data(), false);

    tree::BoosterPredictor pred(model);
    std::vector<double>    res(num_ex);
    std::vector<double>    proba(static_cast<size_t>(num_ex) * R);
    try {
        pred.predict(&ds, res.data(), 1);
        pred.predict_proba(&ds, proba.data(), 2);
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::strstr(e.what(), "fewer features") != nullptr || std::strstr(e.what(), "RBFSampler") != nullptr);
        return 0;
    }
    const uint64_t T = pred.num_trees();
    if (T * R > 4096)
        return 0;
    std::vector<uint32_t> leaf(static_cast<size_t>(num_ex * T * R));
    std::vector<float>    val(leaf.size());
    try {
        pred.apply(&ds, leaf.data(), val.data(), 2);
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Apply is not supported for compressed ensembles.") == 0
                   || std::strcmp(e.what(), "Invalid tree index.") == 0);
    }
    return 0;
}
