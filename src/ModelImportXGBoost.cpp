// XGBoost JSON reader. Not a JSON parser: the keys are sought in the order
// XGBoost writes them (its JSON objects have sorted keys) and the values
// behind them are read as numbers. Features the node arrays cannot express
// (dart weights, categorical splits, several classes or targets) are refused.
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

namespace {

    using import_util::is_blank;

    // Skips white space and reads the characters that can belong to a number.
    std::string read_number_token(std::istream& in)
    {
        std::string tok;
        char        c;
        while (in.get(c) && is_blank(c)) { }
        if (!in)
            return tok;
        for (;;) {
            if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
                tok.push_back(c);
                if (tok.size() > 64)
                    return std::string();
            } else {
                in.unget();
                return tok;
            }
            if (!in.get(c)) {
                in.clear(in.rdstate() & ~std::ios::failbit);
                return tok;
            }
        }
    }

    template <class T> bool read_value(std::istream& in, T* v)
    {
        const std::string tok  = read_number_token(in);
        const char*       stop = nullptr;
        if constexpr (std::is_floating_point<T>::value) {
            return !tok.empty() && import_util::parse_real(tok.data(), tok.data() + tok.size(), v, &stop)
                && stop == tok.data() + tok.size();
        } else {
            return !tok.empty() && import_util::parse_integer(tok.data(), tok.data() + tok.size(), v, &stop)
                && stop == tok.data() + tok.size();
        }
    }

    // After a list element: true for ",", false for "]"; anything else is an error.
    bool next_element(std::istream& in, bool* more)
    {
        char c;
        while (in.get(c) && is_blank(c)) { }
        if (!in)
            return false;
        if (c == ',') {
            *more = true;
            return true;
        }
        if (c == ']') {
            *more = false;
            return true;
        }
        return false;
    }

    // Every integer list behind key in the text (the split types, the class of
    // each tree) must hold only zeros.
    bool all_zero_lists(const std::string& text, const std::string& key)
    {
        size_t pos = 0;
        while ((pos = text.find(key, pos)) != std::string::npos) {
            pos += key.size();
            while (pos < text.size() && text[pos] != ']') {
                const char c = text[pos++];
                if (c >= '1' && c <= '9')
                    return false;
            }
        }
        return true;
    }

    // The integer in quotes behind key, or fallback when the key is absent.
    bool quoted_uint(const std::string& text, const std::string& key, uint64_t fallback, uint64_t* v)
    {
        const size_t pos = text.find(key);
        if (pos == std::string::npos) {
            *v = fallback;
            return true;
        }
        const char* b    = text.data() + pos + key.size();
        const char* e    = text.data() + text.size();
        const char* stop = nullptr;
        return import_util::parse_integer(b, e, v, &stop);
    }

} // namespace

void ModelImport::parse_XGBoost_json()
{
    std::string text;
    {
        std::ostringstream all;
        all << file_stream_.rdbuf();
        text = all.str();
    }
    std::istringstream in(text);

    // What the node arrays cannot hold (checked first: such trees may not
    // even read as numerical splits).
    if (text.find("\"name\":\"dart\"") != std::string::npos)
        fail("non-supported booster dart");
    if (!all_zero_lists(text, "\"split_type\":["))
        fail("non-supported categorical split");
    uint64_t num_class = 0, num_target = 1;
    if (!quoted_uint(text, "\"num_class\":\"", 0, &num_class) || num_class > 1
        || !all_zero_lists(text, "\"tree_info\":["))
        fail("non-supported multi-class model");
    if (!quoted_uint(text, "\"num_target\":\"", 1, &num_target) || num_target > 1)
        fail("non-supported multi-target model");

    if (!find_string(in, "\"num_trees\":\""))
        fail("parse error 13");
    uint64_t num_trees = 0;
    if (!read_value(in, &num_trees) || num_trees > 0xFFFFFFFFu)
        fail("parse error 13");
    num_trees_ = static_cast<uint32_t>(num_trees);

    if (!find_string(in, "\"trees\":"))
        fail("parse error 14");

    // XGBoost writes the direction of missing values with every tree; a file
    // without any sends them right.
    const bool has_default_left = text.find("\"default_left\":") != std::string::npos;
    for (uint32_t t = 0; t < num_trees_; t++) {
        // One flag per node (the key sorts before "id"): NaN goes left where
        // it is set.
        std::vector<bool> default_left;
        if (has_default_left && !find_string(in, "\"default_left\":["))
            fail("parse error 15");
        for (bool more = has_default_left; more;) {
            std::string tok;
            char        c;
            while (in.get(c) && is_blank(c)) { }
            while (in && c != ',' && c != ']' && !is_blank(c) && tok.size() < 8) {
                tok.push_back(c);
                in.get(c);
            }
            while (in && is_blank(c))
                in.get(c);
            if (!in || (c != ',' && c != ']'))
                fail("malformed \"default_left\" list");
            more = c == ',';
            if (tok.empty() && !more && default_left.empty())
                break; // an empty list
            if (tok == "1" || tok == "true")
                default_left.push_back(true);
            else if (tok == "0" || tok == "false")
                default_left.push_back(false);
            else
                fail("malformed \"default_left\" list");
        }
        uint64_t id = 0;
        if (!find_string(in, "\"id\":") || !read_value(in, &id))
            fail("parse error 15");
        cur_tree_id_ = static_cast<uint32_t>(id);
        clear_working_tree();

        bool more = true;
        if (!find_string(in, "\"left_children\":["))
            fail("parse error 16");
        for (uint32_t pos = 0; more; pos++) {
            int64_t v = 0;
            if (!read_value(in, &v) || !next_element(in, &more))
                fail("malformed \"left_children\" list");
            if (v < -1 || v > 0x7FFFFFFF)
                fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a child index out of range");
            cur_tree_node_id_.push_back(pos);
            cur_tree_node_is_leaf_.push_back(v == -1);
            cur_tree_node_left_child_.push_back(v == -1 ? 0 : static_cast<uint32_t>(v));
        }
        const size_t n = cur_tree_node_id_.size();
        if (has_default_left && default_left.size() != n)
            fail("malformed \"default_left\" list");
        for (size_t i = 0; i < n && has_default_left; i++)
            cur_tree_node_missing_left_.push_back(default_left[i] && !cur_tree_node_is_leaf_[i]);

        if (!find_string(in, "\"right_children\":["))
            fail("parse error 17");
        for (more = true; more;) {
            int64_t v = 0;
            if (!read_value(in, &v) || !next_element(in, &more))
                fail("malformed \"right_children\" list");
            if (v < -1 || v > 0x7FFFFFFF)
                fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a child index out of range");
            cur_tree_node_right_child_.push_back(v == -1 ? 0 : static_cast<uint32_t>(v));
        }
        if (cur_tree_node_right_child_.size() != n)
            fail("parse error 18");

        if (!find_string(in, "\"split_conditions\":["))
            fail("parse error 19");
        for (more = true; more;) {
            float x = 0.0f;
            if (!read_value(in, &x) || !next_element(in, &more))
                fail("malformed \"split_conditions\" list");
            const size_t pos = cur_tree_node_threshold_.size();
            if (pos >= n)
                fail("parse error 20");
            // XGBoost sends a sample left when its value is below the float32 split value.
            const bool leaf = cur_tree_node_is_leaf_[pos];
            cur_tree_node_threshold_.push_back(leaf ? 0.0f : import_util::strict_from_lt_f32(x));
            cur_tree_node_leaf_value_.push_back(leaf ? x : 0.0f);
        }
        if (cur_tree_node_threshold_.size() != n)
            fail("parse error 20");

        if (!find_string(in, "\"split_indices\":["))
            fail("parse error 21");
        for (more = true; more;) {
            uint64_t f = 0;
            if (!read_value(in, &f) || !next_element(in, &more))
                fail("malformed \"split_indices\" list");
            if (f > 0x7FFFFFFFu)
                fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a split feature out of range");
            cur_tree_node_feature_.push_back(static_cast<uint32_t>(f));
        }
        if (cur_tree_node_feature_.size() != n)
            fail("parse error 22");

        // Pruned nodes stay in XGBoost's arrays without a parent: drop them.
        commit_tree(true);
    }

    if (!find_string(in, "\"tree_param\":"))
        fail("tree parameters not defined");
    uint64_t num_feature = 0;
    if (!find_string(in, "\"num_feature\":\"") || !read_value(in, &num_feature) || num_feature > 0xFFFFFFFFu)
        fail("number of features not defined");
    num_features_       = static_cast<uint32_t>(num_feature);
    num_features_valid_ = true;
    check_features_below(num_features_);

    // XGBoost 2 writes the base score as a number in quotes, XGBoost 3 as a
    // list in quotes; one value per target.
    if (!find_string(in, "\"base_score\":\""))
        fail("no base_score parameter defined");
    {
        char c;
        while (in.get(c) && is_blank(c)) { }
        if (in && c != '[')
            in.unget();
        double b = 0.0;
        if (!read_value(in, &b))
            fail("no base_score parameter defined");
        while (in.get(c) && is_blank(c)) { }
        if (!in || (c != '"' && c != ']'))
            fail("non-supported multi-target model");
        base_score_ = b;
    }

    if (!find_string(in, "\"objective\":{"))
        fail("no objective defined");
    std::string objective;
    {
        if (!find_string(in, "\"name\":\""))
            fail("no objective defined");
        char c;
        while (in.get(c) && c != '"' && objective.size() < 256)
            objective.push_back(c);
        if (!in || c != '"')
            fail("no objective defined");
    }

    if (objective.compare(0, 6, "multi:") == 0)
        fail("non-supported multi-class model");
    // The stored base score is a prediction; the trees add to its margin.
    // binary:logitraw predicts the margin itself, its base score included.
    if (objective == "binary:hinge")
        fail("non-supported objective binary:hinge (its prediction is a step of the margin)");
    if (objective == "binary:logistic" || objective == "reg:logistic") {
        if (!(base_score_ > 0.0 && base_score_ < 1.0))
            fail("base_score outside (0, 1) for objective " + objective);
        base_score_ = std::log(base_score_) - std::log(1.0 - base_score_);
        link_       = link_t::logistic;
    } else if (objective == "count:poisson" || objective == "reg:gamma" || objective == "reg:tweedie"
               || objective == "survival:cox" || objective == "survival:aft") {
        if (!(base_score_ > 0.0))
            fail("base_score not positive for objective " + objective);
        base_score_ = std::log(base_score_);
        link_       = link_t::exponential;
    } else if (objective == "reg:squarederror" || objective == "reg:linear" || objective == "reg:squaredlogerror"
               || objective == "reg:pseudohubererror" || objective == "reg:absoluteerror"
               || objective == "reg:quantileerror" || objective == "binary:logitraw"
               || objective.compare(0, 5, "rank:") == 0) {
        link_ = link_t::identity;
    } else {
        fail("non-supported objective " + objective);
    }
    link_valid_          = true;
    base_score_valid_    = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
    compare_type_        = dravik::compare_t::less_than;
    compare_type_valid_  = true;
}

} // namespace tree
