// CatBoost JSON reader. Line based: it follows the pretty-printed layout
// CatBoost writes, in which every list bracket, list value and split key
// stands on a line of its own. Each oblivious tree (one split per level) is
// expanded into a complete tree numbered in level order; the last split of
// the file's list is tested at the root, as CatBoost makes it the most
// significant bit of the leaf index.
//
// CatBoost sends a sample to the "0" side when its value is at most the
// float32 border; the stored threshold is the next float32 above the border.
#include <cmath>
#include <stdexcept>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

namespace {

    std::string stripped(const std::string& s)
    {
        size_t k = 0;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t'))
            k++;
        return s.substr(k);
    }

    bool contains(const std::string& s, const char* key) { return s.find(key) != std::string::npos; }

    bool starts_with(const std::string& s, const char* key) { return s.compare(0, std::string(key).size(), key) == 0; }

    // The number at the start of s (anything may follow it).
    template <class T> bool leading_number(const std::string& s, T* v)
    {
        const char* b    = s.data();
        const char* e    = b + s.size();
        const char* stop = nullptr;
        while (b < e && (*b == ' ' || *b == '\t'))
            b++;
        if constexpr (std::is_floating_point<T>::value)
            return import_util::parse_real(b, e, v, &stop);
        else
            return import_util::parse_integer(b, e, v, &stop);
    }

    constexpr uint32_t MAX_DEPTH = 16;

} // namespace

void ModelImport::parse_CatBoost_json()
{
    uint64_t    N = 0; // lines read
    std::string line;
    auto        parse_error = [&](uint64_t at) { fail_line("parse error in line ", at); };
    auto        next        = [&]() {
        if (!std::getline(file_stream_, line))
            parse_error(N);
        N++;
        return stripped(line);
    };
    auto number_error = [&](uint64_t at) {
        throw std::invalid_argument("invalid number in line " + std::to_string(at) + " in " + file_path_);
    };

    // Up to the trees: the input column of every float feature (they differ
    // when categorical or text features sit between them).
    std::vector<uint32_t> float_feature_column;
    // Per float feature: CatBoost sends NaN to the side where "value > border"
    // fails ("AsFalse", and "AsIs", as NaN compares false), unless "AsTrue".
    std::vector<uint8_t> float_feature_nan_left;
    bool                 in_float_features = false;
    bool                 in_loss_function  = false;
    std::string          loss;
    for (;;) {
        if (!std::getline(file_stream_, line))
            parse_error(N);
        N++;
        if (contains(line, "\"oblivious_trees\":"))
            break;
        if (in_float_features && contains(line, "\"nan_value_treatment\":")) {
            if (float_feature_nan_left.size() + 1 != float_feature_column.size())
                parse_error(N);
            float_feature_nan_left.push_back(contains(line, "\"AsTrue\"") ? 0 : 1);
        }
        // The loss function's object ("loss_function": { ..., "type": "Poisson" }).
        if (stripped(line) == "\"loss_function\":" && loss.empty()) {
            in_loss_function = true;
        } else if (in_loss_function && contains(line, "\"type\":\"")) {
            const size_t b = line.find("\"type\":\"") + 8;
            const size_t e = line.find('"', b);
            loss           = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
            in_loss_function = false;
        }
        if (contains(line, "\"float_features\":"))
            in_float_features = true;
        else if (contains(line, "\"categorical_features\":") || contains(line, "\"text_features\":")
                 || contains(line, "\"embedding_features\":") || contains(line, "\"model_info\":"))
            in_float_features = false;
        else if (in_float_features && contains(line, "\"flat_feature_index\":")) {
            int64_t     column = 0;
            const auto  s      = line.substr(line.find("\"flat_feature_index\":") + 21);
            if (!leading_number(s, &column) || column < 0 || column > 0x7FFFFFFF)
                number_error(N);
            float_feature_column.push_back(static_cast<uint32_t>(column));
        }
    }

    num_trees_ = 0;
    for (;;) {
        num_trees_++;
        std::vector<float>    values;
        std::vector<uint32_t> features;
        std::vector<float>    borders;
        std::vector<uint8_t>  swapped; // "x <= +inf": the "0" side is the right child
        std::vector<uint8_t>  nan_left;

        // The current line may already hold the key.
        while (!contains(line, "\"leaf_values\":"))
            next();
        if (!starts_with(next(), "["))
            parse_error(N);
        uint64_t values_end = 0;
        for (;;) {
            const std::string s = next();
            if (starts_with(s, "]")) {
                values_end = N;
                break;
            }
            double v = 0.0;
            if (!leading_number(s, &v))
                number_error(N);
            values.push_back(static_cast<float>(v));
        }

        while (!contains(line, "\"splits\":"))
            next();
        uint64_t S = N + 1;
        if (!starts_with(next(), "["))
            parse_error(S);
        for (;;) {
            if (!starts_with(next(), "{"))
                parse_error(S + 1);
            // The lines of one split object, up to its closing brace.
            std::vector<std::string> body;
            for (;;) {
                const std::string s = next();
                body.push_back(s);
                if (starts_with(s, "}") || body.size() > 8)
                    break;
            }
            // A split of another type cannot be expressed by a threshold.
            for (size_t i = 0; i < body.size(); i++) {
                const size_t p = body[i].find("\"split_type\":");
                if (p != std::string::npos && !contains(body[i].substr(p), "\"FloatFeature\""))
                    fail_line("non-supported split type in line ", S + 2 + i);
            }
            auto at = [&](size_t i) -> const std::string& {
                if (i >= body.size())
                    parse_error(S + 1 + body.size());
                return body[i];
            };
            std::string s = at(0);
            if (!starts_with(s, "\"border\":") || !contains(s, ","))
                parse_error(S + 2);
            s = s.substr(9, s.find(',') - 9);
            float border = 0.0f;
            if (!import_util::parse_real_text(s, &border))
                number_error(S + 2);
            s = at(1);
            if (!starts_with(s, "\"float_feature_index\":") || !contains(s, ","))
                parse_error(S + 3);
            s               = s.substr(22, s.find(',') - 22);
            int64_t feature = 0;
            if (!import_util::parse_integer_text(s, &feature))
                number_error(S + 3);
            if (!float_feature_column.empty()) {
                if (feature < 0 || static_cast<uint64_t>(feature) >= float_feature_column.size())
                    fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a split feature out of range");
                nan_left.push_back(feature < static_cast<int64_t>(float_feature_nan_left.size())
                                       ? float_feature_nan_left[feature]
                                       : 0);
                feature = float_feature_column[feature];
            } else if (feature < 0 || feature > 0x7FFFFFFF) {
                fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a split feature out of range");
            } else {
                nan_left.push_back(0);
            }
            if (!contains(at(2), "\"split_index\":"))
                parse_error(S + 4);
            if (!contains(at(3), "\"split_type\":"))
                parse_error(S + 5);
            s = at(4);
            if (!starts_with(s, "}"))
                parse_error(S + 6);
            if (borders.size() == MAX_DEPTH)
                fail_line("non-supported tree depth in line ", S + 2);
            const import_util::strict_split_t strict = import_util::strict_split_from_le_f32(border);
            borders.push_back(strict.threshold);
            swapped.push_back(strict.swap ? 1 : 0);
            features.push_back(static_cast<uint32_t>(feature));
            if (s.size() < 2 || s[1] != ',')
                break;
            S += 6;
        }
        if (!starts_with(next(), "]"))
            parse_error(S + 7);

        // 2^D leaves, one value each; several values per leaf belong to
        // several classes or targets.
        const uint32_t D      = static_cast<uint32_t>(borders.size());
        const size_t   leaves = size_t(1) << D;
        if (values.size() != leaves) {
            if (values.size() > leaves && values.size() % leaves == 0)
                fail("non-supported multi-class model");
            fail_line("wrong number of leaf values in line ", values_end);
        }
        clear_working_tree();
        for (uint32_t d = 0; d < D; d++) {
            for (size_t k = 0; k < (size_t(1) << d); k++) {
                const size_t p = (size_t(1) << d) - 1 + k;
                cur_tree_node_id_.push_back(static_cast<uint32_t>(p));
                cur_tree_node_is_leaf_.push_back(false);
                cur_tree_node_leaf_value_.push_back(0.0f);
                cur_tree_node_feature_.push_back(features[D - 1 - d]);
                cur_tree_node_threshold_.push_back(borders[D - 1 - d]);
                const bool swap = swapped[D - 1 - d] != 0;
                cur_tree_node_left_child_.push_back(static_cast<uint32_t>(swap ? 2 * p + 2 : 2 * p + 1));
                cur_tree_node_right_child_.push_back(static_cast<uint32_t>(swap ? 2 * p + 1 : 2 * p + 2));
                cur_tree_node_missing_left_.push_back((nan_left[D - 1 - d] != 0) != swap);
            }
        }
        for (size_t k = 0; k < leaves; k++) {
            cur_tree_node_id_.push_back(static_cast<uint32_t>(leaves - 1 + k));
            cur_tree_node_is_leaf_.push_back(true);
            cur_tree_node_leaf_value_.push_back(values[k]);
            cur_tree_node_feature_.push_back(0);
            cur_tree_node_threshold_.push_back(0.0f);
            cur_tree_node_left_child_.push_back(0);
            cur_tree_node_right_child_.push_back(0);
            cur_tree_node_missing_left_.push_back(false);
        }
        commit_tree(false);

        const std::string close = next();
        if (!starts_with(close, "}"))
            parse_error(N);
        if (close.size() < 2 || close[1] != ',')
            break;
    }

    const std::string end = next();
    if (!starts_with(end, "]"))
        parse_error(N);
    base_score_ = 0.0;
    if (end.size() >= 2 && end[1] == ',') {
        if (contains(next(), "\"scale_and_bias\":")) {
            if (!starts_with(next(), "["))
                parse_error(N);
            std::string s = next();
            if (!contains(s, ","))
                parse_error(N);
            double scale = 0.0;
            if (!import_util::parse_real_text(s.substr(0, s.find(',')), &scale))
                number_error(N);
            if (std::fabs(scale - 1.0) > 0.001)
                fail_line("non-supported scaling value in  line ", N);
            if (!starts_with(next(), "["))
                parse_error(N);
            s          = next();
            float bias = 0.0f;
            if (!leading_number(s, &bias))
                number_error(N);
            base_score_ = bias;
            // The accepted scales near 1 still apply to every leaf.
            if (scale != 1.0)
                for (auto& tree_values : tree_node_leaf_value_)
                    for (auto& v : tree_values)
                        v = static_cast<float>(v * scale);
        }
    }
    base_score_valid_    = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
    // CatBoost predicts exp(margin) for Poisson and Tweedie and gives the
    // probability of Logloss and CrossEntropy as the margin's sigmoid; the
    // other losses predict the margin.
    if (!loss.empty()) {
        if (loss == "Poisson" || loss == "Tweedie") {
            link_ = link_t::exponential;
        } else if (loss == "Logloss" || loss == "CrossEntropy") {
            link_ = link_t::logistic;
        } else if (loss == "RMSE" || loss == "MAE" || loss == "Quantile" || loss == "Expectile"
                   || loss == "LogLinQuantile" || loss == "MAPE" || loss == "Huber" || loss == "Lq"
                   || loss == "LogCosh" || loss == "Cox" || loss == "YetiRank" || loss == "YetiRankPairwise"
                   || loss == "PairLogit" || loss == "PairLogitPairwise" || loss == "QueryRMSE") {
            link_ = link_t::identity;
        } else {
            fail("non-supported objective " + loss);
        }
        link_valid_ = true;
    }
    compare_type_        = dravik::compare_t::less_or_equal;
    compare_type_valid_  = true;
}

} // namespace tree
