// LightGBM text reader. Line based: a line is recognised by the key at its
// start. Inner nodes come first in a tree (node 0 is the root), then its
// leaves; the file writes leaf k as the child -(k + 1).
//
// LightGBM sends a sample left when its value, widened to double, is at most
// the double threshold; the threshold is stored as the next float32 above the
// largest float32 not above it, which takes every float32 input the same way.
#include <stdexcept>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

namespace {

    bool starts_with(const std::string& s, const char* key, size_t* len)
    {
        const std::string k(key);
        *len = k.size();
        return s.compare(0, k.size(), k) == 0;
    }

    // Values separated by single blanks after the key; a trailing blank is
    // allowed. bad_separator gets the message of a value followed by anything else.
    template <class T>
    std::vector<T> read_list(const std::string& line, size_t from, const std::string& bad_separator,
                             const std::string& bad_number)
    {
        std::vector<T> out;
        const char*    p = line.data() + from;
        const char*    e = line.data() + line.size();
        while (p < e) {
            while (p < e && (*p == ' ' || *p == '\t'))
                p++;
            if (p == e)
                break;
            T           v;
            const char* stop = nullptr;
            bool        ok;
            if constexpr (std::is_floating_point<T>::value)
                ok = import_util::parse_real(p, e, &v, &stop);
            else
                ok = import_util::parse_integer(p, e, &v, &stop);
            if (!ok)
                throw std::invalid_argument(bad_number);
            out.push_back(v);
            p = stop;
            if (p == e)
                break;
            if (*p != ' ')
                throw std::runtime_error(bad_separator);
            p++;
        }
        return out;
    }

    template <class T> T read_one(const std::string& line, size_t from, const std::string& bad_number)
    {
        T           v;
        const char* p    = line.data() + from;
        const char* e    = line.data() + line.size();
        const char* stop = nullptr;
        while (p < e && (*p == ' ' || *p == '\t'))
            p++;
        if (!import_util::parse_integer(p, e, &v, &stop))
            throw std::invalid_argument(bad_number);
        return v;
    }

} // namespace

void ModelImport::read_lightgbm_header(const std::string& line, uint64_t line_no)
{
    const std::string number = "invalid number in line " + std::to_string(line_no) + " in " + file_path_;
    size_t            k      = 0;
    if (starts_with(line, "num_class=", &k) || starts_with(line, "num_tree_per_iteration=", &k)) {
        if (read_one<int64_t>(line, k, number) > 1)
            fail("non-supported multi-class model");
    } else if (starts_with(line, "max_feature_idx=", &k)) {
        const int64_t m = read_one<int64_t>(line, k, number);
        if (m < -1 || m >= 0x7FFFFFFF)
            fail("invalid feature count in line " + std::to_string(line_no));
        num_features_       = static_cast<uint32_t>(m + 1);
        num_features_valid_ = true;
    } else if (starts_with(line, "objective=", &k)) {
        // "objective=<name> <param>:<value> ..."
        std::vector<std::string> words;
        size_t                   p = k;
        while (p <= line.size()) {
            size_t q = line.find(' ', p);
            if (q == std::string::npos)
                q = line.size();
            if (q > p)
                words.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        const std::string name = words.empty() ? std::string() : words[0];
        // reg_sqrt: LightGBM squares the margin back (keeping its sign).
        for (const auto& w : words)
            if (w == "sqrt")
                fail("non-supported objective option sqrt");
        if (name == "binary") {
            // p = 1 / (1 + exp(-sigmoid * margin)): only sigmoid 1 is the logistic link.
            double sigmoid = 1.0;
            for (const auto& w : words)
                if (w.compare(0, 8, "sigmoid:") == 0 && !import_util::parse_real_text(w.substr(8), &sigmoid))
                    throw std::invalid_argument(number);
            if (sigmoid != 1.0)
                fail("non-supported sigmoid parameter of objective binary");
            link_ = link_t::logistic;
        } else if (name == "cross_entropy" || name == "xentropy") {
            link_ = link_t::logistic;
        } else if (name == "poisson" || name == "gamma" || name == "tweedie") {
            link_ = link_t::exponential;
        } else if (name == "regression" || name == "regression_l2" || name == "regression_l1" || name == "huber"
                   || name == "fair" || name == "quantile" || name == "mape" || name == "lambdarank"
                   || name == "rank_xendcg" || name == "custom") {
            link_ = link_t::identity;
        } else if (name == "multiclass" || name == "multiclassova") {
            fail("non-supported multi-class model");
        } else {
            // Any other link (cross_entropy_lambda's log(1 + exp(margin)), ...)
            // would be answered with the bare margin.
            fail("non-supported objective " + name);
        }
        link_valid_ = true;
    }
}

void ModelImport::parse_lightGBM()
{
    const std::string in_path = " in " + file_path_;
    auto              number  = [&](uint64_t line) { return "invalid number in line " + std::to_string(line) + in_path; };

    std::string line;
    uint64_t    line_no = 0;
    int64_t     L       = 0; // leaves of the tree, from "num_leaves="
    size_t      I       = 0; // inner nodes of the tree, from "split_feature="
    bool        open    = false;
    bool        have_split_feature = false;
    size_t      num_thresholds = 0, num_decisions = 0, num_left = 0, num_right = 0, num_leaf_values = 0;
    std::string tree_name;
    // The tree's split values and decision types, for the direction of missing values.
    std::vector<double>  raw_thresholds;
    std::vector<int64_t> decisions;

    while (std::getline(file_stream_, line)) {
        line_no++;
        size_t k = 0;
        if (!open && !starts_with(line, "Tree=", &k)) {
            read_lightgbm_header(line, line_no);
            continue;
        }
        if (starts_with(line, "Tree=", &k)) {
            if (open)
                fail(tree_name + " has no \"shrinkage=\" line");
            cur_tree_id_ = static_cast<uint32_t>(read_one<uint32_t>(line, k, number(line_no)));
            clear_working_tree();
            open               = true;
            have_split_feature = false;
            num_thresholds = num_decisions = num_left = num_right = num_leaf_values = 0;
            tree_name                                                               = "tree " + std::to_string(tree_node_is_leaf_.size());
        } else if (starts_with(line, "shrinkage=", &k)) {
            if (!have_split_feature || num_thresholds != I || num_decisions != I || num_left != I || num_right != I
                || num_leaf_values != static_cast<size_t>(L))
                fail(tree_name + " has node lists of different lengths");
            // Where LightGBM sends a missing value: with missing type NaN the
            // default direction; with type None it reads NaN as 0, which goes
            // left when 0 <= threshold.
            cur_tree_node_missing_left_.assign(cur_tree_node_is_leaf_.size(), false);
            for (size_t p = 0; p < I; p++) {
                const int64_t missing_type = (decisions[p] >> 2) & 3;
                cur_tree_node_missing_left_[p]
                    = missing_type == 2 ? (decisions[p] & 2) != 0 : import_util::zero_at_or_below(raw_thresholds[p]);
            }
            commit_tree(false);
            open = false;
        } else if (starts_with(line, "num_leaves=", &k)) {
            L = read_one<int64_t>(line, k, number(line_no));
            if (L < 1 || L > 0x7FFFFFFF)
                fail("invalid leaf count in line " + std::to_string(line_no));
        } else if (starts_with(line, "split_feature=", &k)) {
            const auto features = read_list<int64_t>(line, k, "parse error 8" + in_path, number(line_no));
            cur_tree_node_id_.clear();
            cur_tree_node_is_leaf_.clear();
            cur_tree_node_leaf_value_.clear();
            cur_tree_node_feature_.clear();
            cur_tree_node_threshold_.clear();
            cur_tree_node_left_child_.clear();
            cur_tree_node_right_child_.clear();
            // A binary tree has one leaf more than inner nodes.
            if (static_cast<int64_t>(features.size()) + 1 != L)
                fail("leaf count does not match the split count in line " + std::to_string(line_no));
            for (size_t p = 0; p < features.size(); p++) {
                if (features[p] < 0 || features[p] > 0x7FFFFFFF)
                    fail(tree_name + " has a split feature out of range");
                cur_tree_node_id_.push_back(static_cast<uint32_t>(p));
                cur_tree_node_is_leaf_.push_back(false);
                cur_tree_node_leaf_value_.push_back(0.0f);
                cur_tree_node_feature_.push_back(static_cast<uint32_t>(features[p]));
                cur_tree_node_threshold_.push_back(0.0f);
                cur_tree_node_left_child_.push_back(0);
                cur_tree_node_right_child_.push_back(0);
            }
            I = features.size();
            for (int64_t leaf = 0; leaf < L; leaf++) {
                cur_tree_node_id_.push_back(static_cast<uint32_t>(I + leaf));
                cur_tree_node_is_leaf_.push_back(true);
                cur_tree_node_leaf_value_.push_back(0.0f);
                cur_tree_node_feature_.push_back(0);
                cur_tree_node_threshold_.push_back(0.0f);
                cur_tree_node_left_child_.push_back(0);
                cur_tree_node_right_child_.push_back(0);
            }
            have_split_feature = true;
        } else if (starts_with(line, "threshold=", &k)) {
            const auto t = read_list<double>(line, k, "parse error 9" + in_path, number(line_no));
            if (t.size() > I)
                throw std::out_of_range("more thresholds than splits in line " + std::to_string(line_no) + in_path);
            // LightGBM reads every value within kZeroThreshold (1e-35) of 0 as 0,
            // so a split value inside that band sends the whole band to 0's side.
            constexpr double kZero = 1e-35;
            for (size_t p = 0; p < t.size(); p++) {
                const bool near_zero = import_util::zero_at_or_below(t[p]) ? !import_util::zero_at_or_below(t[p] - kZero)
                                                                           : import_util::zero_at_or_below(t[p] + kZero);
                if (!near_zero)
                    cur_tree_node_threshold_[p] = import_util::strict_from_le_f64(t[p]);
                else if (import_util::zero_at_or_below(t[p]))
                    cur_tree_node_threshold_[p] = import_util::strict_from_le_f64(kZero);
                else
                    cur_tree_node_threshold_[p] = import_util::strict_from_lt_f64(-kZero);
            }
            num_thresholds = t.size();
            raw_thresholds = t;
        } else if (starts_with(line, "decision_type=", &k)) {
            const auto d
                = read_list<int64_t>(line, k, "malformed decision_type list" + in_path, number(line_no));
            for (int64_t v : d) {
                if (v & 1)
                    fail("non-supported categorical split");
                // Missing type "zero" sends values near 0 the default way,
                // whatever the threshold says.
                if (((v >> 2) & 3) == 1)
                    fail("non-supported missing-value type zero");
                if (((v >> 2) & 3) == 3)
                    fail("non-supported missing-value type");
            }
            num_decisions = d.size();
            decisions     = d;
        } else if (starts_with(line, "left_child=", &k) || starts_with(line, "right_child=", &k)) {
            const bool left = line[0] == 'l';
            const auto c    = read_list<int64_t>(line, k, left ? "parse error 10" + in_path : "parse error 11" + in_path,
                                                 number(line_no));
            if (c.size() > I)
                throw std::out_of_range("more children than splits in line " + std::to_string(line_no) + in_path);
            for (size_t p = 0; p < c.size(); p++) {
                int64_t node = c[p] >= 0 ? c[p] : static_cast<int64_t>(I) - 1 - c[p];
                if (c[p] < -static_cast<int64_t>(L) || node >= static_cast<int64_t>(I) + L)
                    fail(tree_name + " has a child index out of range");
                (left ? cur_tree_node_left_child_ : cur_tree_node_right_child_)[p] = static_cast<uint32_t>(node);
            }
            (left ? num_left : num_right) = c.size();
        } else if (starts_with(line, "leaf_value=", &k)) {
            const auto v = read_list<double>(line, k, "parse error 12" + in_path, number(line_no));
            if (!have_split_feature || v.size() > static_cast<size_t>(L))
                throw std::out_of_range("more leaf values than leaves in line " + std::to_string(line_no) + in_path);
            for (size_t p = 0; p < v.size(); p++)
                cur_tree_node_leaf_value_[I + p] = static_cast<float>(v[p]);
            num_leaf_values = v.size();
        } else if (starts_with(line, "num_cat=", &k)) {
            if (read_one<int64_t>(line, k, number(line_no)) != 0)
                fail("non-supported categorical split");
        } else if (starts_with(line, "is_linear=", &k)) {
            if (read_one<int64_t>(line, k, number(line_no)) != 0)
                fail("non-supported linear tree");
        }
    }
    if (open)
        fail(tree_name + " has no \"shrinkage=\" line");

    base_score_          = 0.0;
    base_score_valid_    = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
    compare_type_        = dravik::compare_t::less_or_equal;
    compare_type_valid_  = true;
}

} // namespace tree
