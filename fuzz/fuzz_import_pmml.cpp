// fuzz-sources: src/ModelImport.cpp src/ModelImportOnnx.cpp src/ModelImportPmml.cpp src/ModelImportXGBoost.cpp src/ModelImportLightGBM.cpp src/ModelImportCatBoost.cpp
// libFuzzer harness for the PMML model reader: any input either is
// refused with a std::exception or reads into trees that pass every check.
#include "fuzz_import_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::import_one("pmml", data, size);
}
