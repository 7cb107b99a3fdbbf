// Preprocessing pipeline read from a JSON description.
//
//   dravik::Pipeline pipe;
//   pipe.import(path);                          // or dravik::JSON_STRING + json_text
//   dravik::AnyDataset data(buffer, pipe.get_schema(), ",");
//   dravik::DenseDataset dense = pipe.transform(data);
//
// The description:
//   { "data_schema": { "num_indices": [0, 2], "cat_indices": [1] },
//     "transformers": { "<any group name>": [
//         { "type": "Normalizer", "columns": [0, 2], "params": { "norm": "l2" } },
//         { "type": "FunctionTransformer", "columns": [0], "params": { "func": "log1p" } },
//         { "type": "KBinsDiscretizer", "columns": [2], "params": { "n_bins": 3 },
//           "data": { "bin_edges": [[0, 1, 2, 3]] } },
//         { "type": "OneHotEncoder", "columns": [1], "params": { "handle_unknown": "ignore" },
//           "data": { "categories": [["a", "b"]] } } ] } }
// Groups are applied in document order, the steps of a group in array order.
#pragma once

#include <rapidjson/fwd.h>

#include <set>
#include <string>
#include <vector>

#include "AnyDataset.h"
#include "Transformers.h"

namespace dravik {

// The 49-character marker that introduces inline JSON in Pipeline::import.
extern const std::string JSON_STRING;

class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline();
    // The transformers are owned exclusively.
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Reads a description: a file path, or JSON_STRING followed by the JSON text.
    // A second import replaces the first. Throws std::runtime_error; a failed
    // import keeps what was read before the failure.
    void import(std::string description);

    DataSchema get_schema();

    // Applies every step to the dataset in order, then converts it.
    DenseDataset transform(AnyDataset& data);

private:
    void get_data_schema(rapidjson::Document& doc);
    void get_normalizer(unsigned int index, const rapidjson::Value& steps, std::set<unsigned int>& index_list);
    void get_function_transformer(unsigned int index, const rapidjson::Value& steps,
                                  std::set<unsigned int>& index_list);
    void get_k_bins_discretizer(unsigned int index, const rapidjson::Value& steps, std::set<unsigned int>& index_list);
    void get_one_hot_encoder(unsigned int index, const rapidjson::Value& steps, std::set<unsigned int>& index_list);

    void clear();

    std::vector<Transformer*> transformers_;
    DataSchema                schema_;
};

} // namespace dravik
