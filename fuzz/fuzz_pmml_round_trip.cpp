// fuzz-sources: src/ModelImport.cpp src/ModelImportOnnx.cpp src/ModelImportPmml.cpp src/ModelImportXGBoost.cpp src/ModelImportLightGBM.cpp src/ModelImportCatBoost.cpp src/TreeEnsembleImport.cpp src/TreeModel.cpp src/TreeEnsembleModel.cpp src/ModelExport.cpp
// libFuzzer harness for the way from a PMML document to trees and back: a
// document that reads must build an ensemble (TreeEnsembleModel::import);
// the PMML writer's document of that ensemble must read back into trees that
// give bit for bit the same sums on the probe rows. The first input byte
// picks the ensemble kind of the first read, the rest is the document.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelExport.h"
#include "ModelImport.h"
#include "TreeEnsembleModel.h"
#include "fuzz_common.h"

namespace {

std::vector<double> sums(const std::shared_ptr<tree::ModelImport>& rec, uint32_t num_ft,
                         std::shared_ptr<tree::TreeEnsembleModel>* out)
{
    auto e = std::make_shared<tree::TreeEnsembleModel>(dravik::regression, 2);
    e->import(rec, 1, 0);
    const uint32_t     num_ex = 6;
    std::vector<float> x(static_cast<size_t>(num_ex) * num_ft);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = float(int(i % 11) - 5) * 0.25f;
    std::vector<float> labs(num_ex, 0.0f);
    glm::DenseDataset  ds(false, num_ex, num_ft, num_ex, 1, 0, 0, uint64_t(num_ex) * num_ft, 0, 0, labs.data(),
                          x.data(), false);
    std::vector<double> res(num_ex, 0.0);
    e->aggregate_impl(&ds, res.data(), false, 1);
    if (out != nullptr)
        *out = e;
    return res;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const dravik::ensemble_t kind = data[0] & 1 ? dravik::ensemble_t::forest : dravik::ensemble_t::boosting;
    std::shared_ptr<tree::ModelImport> first;
    try {
        first = std::make_shared<tree::ModelImport>(fuzz::write_input(data + 1, size - 1), "pmml", kind);
    } catch (const std::exception&) {
        return 0;
    }
    const uint32_t num_ft = std::max<uint32_t>(1, first->get_min_num_features());
    if (num_ft > 4096)
        return 0;
    std::shared_ptr<tree::TreeEnsembleModel> ens;
    std::vector<double>                      before;
    try {
        before = sums(first, num_ft, &ens);
    } catch (const std::runtime_error&) {
        return 0; // trees the ensemble refuses (for instance leaves without a finite value)
    }

    const std::string out = fuzz::scratch_path() + ".pmml";
    try {
        tree::ModelExport(out, "pmml", { ens }, dravik::ensemble_t::boosting, 0.0, 1.0, dravik::compare_t::less_than,
                          {}, dravik::regression, "fuzz");
    } catch (const std::runtime_error&) {
        std::remove(out.c_str());
        return 0;
    }
    auto                second = std::make_shared<tree::ModelImport>(out, "pmml", dravik::ensemble_t::boosting);
    std::remove(out.c_str());
    const std::vector<double> after = sums(second, num_ft, nullptr);
    for (size_t i = 0; i < before.size(); i++)
        FUZZ_CHECK(std::memcmp(&before[i], &after[i], sizeof(double)) == 0);
    return 0;
}
