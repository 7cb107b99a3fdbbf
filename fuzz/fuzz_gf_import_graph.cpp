// fuzz-sources: graphfeatures/GraphFeaturePreprocessor.cpp graphfeatures/Graph.cpp graphfeatures/IncrementalVertexStatistics.cpp graphfeatures/RunSettings.cpp graphfeatures/ConfigFile.cpp graphfeatures/FeatureNames.cpp graphfeatures/PatternCounters.cpp graphfeatures/VertexStatistics.cpp graphfeatures/CycleFinder.cpp graphfeatures/PerThreadDataFrame.cpp cycleengine/CompressedGraph.cpp cycleengine/AdjacencySnapshot.cpp cycleengine/CycleUnions.cpp cycleengine/GyrexCommon.cpp cycleengine/GyrexGraph.cpp cycleengine/LenConstrainedCycles.cpp cycleengine/ParallelCycleEnumerator.cpp cycleengine/TemporalCycles.cpp cycleengine/TimeWindowCycles.cpp
// libFuzzer harness for GraphFeaturePreprocessor::importGraph (gf_import_graph)
// on arrays of every shape and value, and on exports with one value changed
// (fuzz_gf_methods.h): refused, the preprocessor is as it was; taken, its
// export imported again holds and continues the same.
#include "fuzz_gf_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gffuzz::drive(data, size, [](gffuzz::GraphFeaturePreprocessor& p, gffuzz::Bytes& b) {
        gffuzz::Array a = gffuzz::array(b);
        if (b.next() < 96) {
            a = gffuzz::exported(p);
            if (a.size() > 0)
                a.data()[(b.next() * 256u + b.next()) % a.size()] = gffuzz::value(b);
        }
        p.importGraph(a.data(), a.rows, a.cols);
    });
}
