// Test driver: imports a model file and prints what the import holds and, for
// every row of a float32 matrix, the sum of the leaf values the row reaches
// over all trees. The walk is the plain one a reference should be: from node
// 0, left while the row's value is below the threshold.
//
//   import_predict <type> <model file> <forest|boosting> <rows.f32> <num features>
//
// Output: "key value..." lines, then "sums" and one value per row. A refused
// file prints "error <message>" and exits with status 2.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "ModelImport.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <type> <model> <forest|boosting> <rows.f32> <num features>\n", argv[0]);
        return 1;
    }
    const dravik::ensemble_t kind
        = std::strcmp(argv[3], "forest") == 0 ? dravik::ensemble_t::forest : dravik::ensemble_t::boosting;
    const uint64_t num_ft = std::stoull(argv[5]);

    std::vector<float> rows;
    {
        std::ifstream in(argv[4], std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff bytes = in.tellg();
        in.seekg(0);
        rows.resize(static_cast<size_t>(bytes) / sizeof(float));
        in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    }
    const uint64_t num_rows = num_ft == 0 ? 0 : rows.size() / num_ft;

    try {
        tree::ModelImport m(argv[2], argv[1], kind);
        if (m.get_min_num_features() > num_ft)
            throw std::runtime_error("model needs more features than the data has");
        std::printf("trees %u\n", m.get_num_trees());
        std::printf("task %u %d\n", m.task(), int(m.task_valid()));
        std::printf("classes %u %d", m.num_classes(), int(m.num_classes_valid()));
        for (float c : m.class_labels())
            std::printf(" %.9g", c);
        std::printf("\n");
        std::printf("base_score %.17g %d\n", m.base_score(), int(m.base_score_valid()));
        std::printf("learning_rate %.17g %d\n", m.learning_rate(), int(m.learning_rate_valid()));
        std::printf("ensemble_type %u %d\n", m.ensemble_type(), int(m.ensemble_type_valid()));
        std::printf("link %u %d\n", static_cast<unsigned>(m.link()), int(m.link_valid()));
        std::printf("compare %u %d\n", static_cast<unsigned>(m.compare_type()), int(m.compare_type_valid()));
        std::printf("min_features %u\n", m.get_min_num_features());
        std::printf("used_features");
        for (uint32_t f : m.used_features())
            std::printf(" %u", f);
        std::printf("\nsums %llu\n", static_cast<unsigned long long>(num_rows));

        const auto& leaf  = m.tree_node_is_leaf();
        const auto& value = m.tree_node_leaf_vector();
        const auto& feat  = m.tree_node_feature();
        const auto& thr   = m.tree_node_threshold();
        const auto& left  = m.tree_node_left_child();
        const auto& right = m.tree_node_right_child();
        for (uint64_t r = 0; r < num_rows; r++) {
            const float* x   = rows.data() + r * num_ft;
            double       sum = 0.0;
            for (size_t t = 0; t < leaf.size(); t++) {
                uint32_t n = 0;
                while (!leaf[t][n])
                    n = x[feat[t][n]] < thr[t][n] ? left[t][n] : right[t][n];
                sum += value[t][n][0];
            }
            std::printf("%.17g\n", sum);
        }
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 2;
    }
    return 0;
}
