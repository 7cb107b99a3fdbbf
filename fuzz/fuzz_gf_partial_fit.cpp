// fuzz-sources: graphfeatures/GraphFeaturePreprocessor.cpp graphfeatures/Graph.cpp graphfeatures/IncrementalVertexStatistics.cpp graphfeatures/RunSettings.cpp graphfeatures/ConfigFile.cpp graphfeatures/FeatureNames.cpp graphfeatures/PatternCounters.cpp graphfeatures/VertexStatistics.cpp graphfeatures/CycleFinder.cpp graphfeatures/PerThreadDataFrame.cpp cycleengine/CompressedGraph.cpp cycleengine/AdjacencySnapshot.cpp cycleengine/CycleUnions.cpp cycleengine/GyrexCommon.cpp cycleengine/GyrexGraph.cpp cycleengine/LenConstrainedCycles.cpp cycleengine/ParallelCycleEnumerator.cpp cycleengine/TemporalCycles.cpp cycleengine/TimeWindowCycles.cpp
// libFuzzer harness for GraphFeaturePreprocessor::updateGraph (gf_partial_fit)
// on arrays of every shape and value, and on rows of the held width
// (fuzz_gf_methods.h): refused, the preprocessor is as it was; taken, its
// export imported again holds and continues the same.
#include "fuzz_gf_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gffuzz::drive(data, size, [](gffuzz::GraphFeaturePreprocessor& p, gffuzz::Bytes& b) {
        const gffuzz::Array a
            = b.next() < 128 ? gffuzz::array(b) : gffuzz::stream(b, 4 + b.next() % 3, b.next() % 50, b.next() % 40);
        p.updateGraph(a.data(), a.rows, a.cols);
    });
}
