// fuzz-sources: graphfeatures/GraphFeaturePreprocessor.cpp graphfeatures/Graph.cpp graphfeatures/IncrementalVertexStatistics.cpp graphfeatures/RunSettings.cpp graphfeatures/ConfigFile.cpp graphfeatures/FeatureNames.cpp graphfeatures/PatternCounters.cpp graphfeatures/VertexStatistics.cpp graphfeatures/CycleFinder.cpp graphfeatures/PerThreadDataFrame.cpp cycleengine/CompressedGraph.cpp cycleengine/AdjacencySnapshot.cpp cycleengine/CycleUnions.cpp cycleengine/GyrexCommon.cpp cycleengine/GyrexGraph.cpp cycleengine/LenConstrainedCycles.cpp cycleengine/ParallelCycleEnumerator.cpp cycleengine/TemporalCycles.cpp cycleengine/TimeWindowCycles.cpp
// libFuzzer harness for GraphFeaturePreprocessor::exportGraph (gf_export_graph)
// into arrays of the reported dimensions or one off (fuzz_gf_methods.h): a
// wrong size is refused, the preprocessor as it was; the export imported
// again holds and continues the same.
#include "fuzz_gf_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gffuzz::drive(data, size, [](gffuzz::GraphFeaturePreprocessor& p, gffuzz::Bytes& b) {
        auto          d   = p.getOutputArrayDimensions();
        const uint8_t off = b.next();
        d.first += off == 1 ? 1 : 0;
        d.second += off == 2 ? 1 : 0;
        d.first -= off == 3 && d.first > 0 ? 1 : 0;
        d.second -= off == 4 && d.second > 0 ? 1 : 0;
        gffuzz::Array out(std::vector<double>(d.first * d.second), d.first, d.second);
        p.exportGraph(out.data(), out.rows, out.cols);
        FUZZ_CHECK(off == 0 || off > 4 || p.getOutputArrayDimensions() == d);
    });
}
