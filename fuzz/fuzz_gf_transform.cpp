// fuzz-sources: graphfeatures/GraphFeaturePreprocessor.cpp graphfeatures/Graph.cpp graphfeatures/IncrementalVertexStatistics.cpp graphfeatures/RunSettings.cpp graphfeatures/ConfigFile.cpp graphfeatures/FeatureNames.cpp graphfeatures/PatternCounters.cpp graphfeatures/VertexStatistics.cpp graphfeatures/CycleFinder.cpp graphfeatures/PerThreadDataFrame.cpp cycleengine/CompressedGraph.cpp cycleengine/AdjacencySnapshot.cpp cycleengine/CycleUnions.cpp cycleengine/GyrexCommon.cpp cycleengine/GyrexGraph.cpp cycleengine/LenConstrainedCycles.cpp cycleengine/ParallelCycleEnumerator.cpp cycleengine/TemporalCycles.cpp cycleengine/TimeWindowCycles.cpp
// libFuzzer harness for GraphFeaturePreprocessor::enrichFeatureVectors
// (gf_transform) on arrays of every shape and value, and on rows of the held
// width, with outputs of the right width or one off (fuzz_gf_methods.h):
// refused, the preprocessor is as it was; taken, each output row starts with
// its input row, and the export imported again continues the same.
#include "fuzz_gf_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gffuzz::drive(data, size, [](gffuzz::GraphFeaturePreprocessor& p, gffuzz::Bytes& b) {
        const gffuzz::Array a
            = b.next() < 128 ? gffuzz::array(b) : gffuzz::stream(b, 4 + b.next() % 3, b.next() % 50, b.next() % 40);
        const uint8_t  off  = b.next();
        const uint64_t cols = a.cols + p.getNumEngineeredFeatures() + (off < 16 ? 1 : 0) - (off == 16 && a.cols > 0 ? 1 : 0);
        gffuzz::Array  out(std::vector<double>(a.rows * cols), a.rows, cols);
        p.enrichFeatureVectors(a.rows, a.data(), a.cols, out.data(), out.cols);
        for (uint64_t r = 0; r < a.rows; r++)
            for (uint64_t c = 0; c < a.cols; c++)
                FUZZ_CHECK(gffuzz::sameBits(out.data()[r * cols + c], a.data()[r * a.cols + c]));
    });
}
