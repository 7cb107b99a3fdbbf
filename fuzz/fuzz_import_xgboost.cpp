// fuzz-sources: src/ModelImport.cpp src/ModelImportOnnx.cpp src/ModelImportPmml.cpp src/ModelImportXGBoost.cpp src/ModelImportLightGBM.cpp src/ModelImportCatBoost.cpp
// fuzz-flags: -fno-sanitize=pointer-overflow
// (RapidJSON 1.1.0 grows its parse stacks by comparing an offset null
// pointer on first use, which that check reports on every parse.)
// libFuzzer harness for the XGBoost JSON model reader: any input either is
// refused with a std::exception or reads into trees that pass every check.
#include "fuzz_import_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::import_one("xgb_json", data, size);
}
