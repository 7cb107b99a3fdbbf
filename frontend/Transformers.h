// The steps of the preprocessing pipeline. Each changes, in place, the rows of
// one AnyDataset's entry in the feature store, holding that entry's
// transform_mutex while it writes.
//
// Index lists hold column numbers of the data lines. An empty list, or one
// that names no column of the transformer's kind, selects every column of
// that kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AnyDataset.h"

namespace dravik {

class Transformer {
public:
    virtual void transform(AnyDataset& data) = 0;
    virtual ~Transformer() = default;

    // False when the set holds more than n entries or any entry is n or more.
    bool index_list_valid(std::set<unsigned int>& positions, unsigned int n);
};

// Scales the selected numeric values of every row by the row's l1, l2 or max
// norm. A row whose selected values are all zero keeps its zeros, as
// scikit-learn's Normalizer does.
class Normalizer : public Transformer {
public:
    struct Params {
        uint32_t           norm = 1; // 0 l1, 1 l2, 2 max
        std::set<uint32_t> index_list;
    };

    explicit Normalizer(Params params);
    void transform(AnyDataset& data) override;

private:
    Params params_;
};

// Replaces each selected numeric value by the number of its bin: list e of
// bin_edges serves the e-th selected column, and a value x gets the count of
// inner edges E[1] .. E[m-2] that are <= x (scikit-learn's ordinal encoding).
class KBinsDiscretizer : public Transformer {
public:
    struct Params {
        uint32_t                        n_bins = 5; // as described; the edges decide the bins
        uint32_t                        encode = 2; // 0 onehot, 1 onehot-dense, 2 ordinal; always ordinal
        std::vector<std::vector<float>> bin_edges;
        std::set<uint32_t>              index_list;
    };

    // Throws "The number of bins is  not valid." for a list of fewer than 2 edges.
    explicit KBinsDiscretizer(Params params);
    void transform(AnyDataset& data) override;

private:
    Params params_;
};

// Turns each selected categorical text into a one-hot vector stored beside it
// (Features::encoded_rows). An unknown text gives all zeros.
class OneHotEncoder : public Transformer {
public:
    struct Params {
        uint32_t                                handle_unknown = 1; // 0 error, 1 ignore, 2 infrequent_if_exist
        bool                                    sparse_output  = false;
        std::vector<std::map<std::string, int>> categories; // per categorical column: text -> position
        std::set<uint32_t>                      index_list;
        // Per category list: true when it was given as numbers; its keys are
        // then format_category_number texts and a digits-only data field
        // matches the key of its value. Missing entries mean text lists.
        std::vector<bool> numeric_categories;
    };

    // Throws when the positions of a category list are not exactly 0 .. size - 1.
    explicit OneHotEncoder(Params params);
    void transform(AnyDataset& data) override;

private:
    Params params_;
};

// Applies func to each selected numeric value, column after column.
class FunctionTransformer : public Transformer {
public:
    struct Params {
        Params();
        std::function<float(float&)> func; // identity by default
        std::set<uint32_t>           index_list;
    };

    explicit FunctionTransformer(Params params);
    void transform(AnyDataset& data) override;

private:
    Params params_;
};

// Key of a numeric category: the value narrowed to float, printed with "%f".
std::string format_category_number(double value);

} // namespace dravik
