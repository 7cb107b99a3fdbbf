// The model-import object: dispatch to the readers, the checks every imported
// tree passes, and the scanning routines the readers share.
#include "ModelImport.h"
#include "FloatBits.h"

#include <algorithm>
#include <stdexcept>

namespace tree {

// Opens the file in binary mode, lets the reader chosen by the type string fill the model, closes
// the stream, then calls finish. Most types are matched by prefix, so "pmml" also accepts any
// longer type that starts with those four letters; only "cb_json" must match exactly. A type
// string shorter than a prefix compares unequal and falls through to the error.
ModelImport::ModelImport(const std::string& file_path, const std::string& type, dravik::ensemble_t ensemble_kind)
    : boosting_algorithm_names_ { "XGBoost", "XGBoost (GBTree)", "LightGBM", "Dravik Boosting" }
    , forest_algorithm_names_ { "sklearn.ensemble.forest.RandomForestClassifier",
                                "sklearn.ensemble.forest.RandomForestRegressor",
                                "sklearn.ensemble.forest.ExtraTreesClassifier",
                                "sklearn.ensemble.forest.ExtraTreesRegressor",
                                "sklearn.ensemble._forest.RandomForestClassifier",
                                "sklearn.ensemble._forest.RandomForestRegressor",
                                "sklearn.ensemble._forest.ExtraTreesClassifier",
                                "sklearn.ensemble._forest.ExtraTreesRegressor",
                                "Dravik Forest" }
    , file_path_(file_path)
{
    file_stream_.open(file_path_, std::ios::in | std::ios::binary);
    if (!file_stream_.is_open())
        throw std::runtime_error("could not open file " + file_path_);

    if (type.compare(0, 4, "pmml") == 0) {
        // Set before parsing so that a NaN error from check_split_values names the attribute the
        // value came from; the other readers leave this field as it was.
        split_value_field_ = "SimplePredicate value";
        parse_pmml();
        // Only the pmml reader is checked for having recorded any used feature.
        if (used_features_.empty())
            throw std::runtime_error("no features could be parsed (might be due to non-supported format)");
    } else if (type.compare(0, 8, "lightgbm") == 0) {
        parse_lightGBM();
    } else if (type.compare(0, 8, "xgb_json") == 0) {
        parse_XGBoost_json();
    } else if (type == "cb_json") {
        parse_CatBoost_json();
    } else if (type.compare(0, 4, "onnx") == 0) {
        parse_onnx(ensemble_kind);
    } else {
        throw std::runtime_error("non-supported input file type (accepted types: pmml, onnx, xgb_json, lightgbm, cb_json)");
    }
    // The stream is closed before finish, which only works on the trees already committed.
    file_stream_.close();
    finish();
}

namespace {

    // A message quotes the file's text: a control character in it is written
    // as an escape, so that a NUL does not end the message nor another one
    // break it up.
    std::string visible(const std::string& what)
    {
        // The cast keeps bytes at 0x80 and above from reading as negative and being escaped; only
        // values below 0x20 and DEL count as control characters.
        auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
        // Most messages hold no control character and are returned unchanged.
        if (std::none_of(what.begin(), what.end(), control))
            return what;
        std::string out;
        for (char c : what) {
            if (!control(c)) {
                out += c;
                continue;
            }
            static const char hex[] = "0123456789abcdef";
            const auto        u     = static_cast<unsigned char>(c);
            // Tab, newline and carriage return get short escapes; any other control byte gets two
            // hex digits, e.g. 0x1B: u >> 4 = 1 and u & 15 = 11 give "\x1b".
            if (c == '\t' || c == '\n' || c == '\r')
                out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            else
                out += std::string { '\\', 'x', hex[u >> 4], hex[u & 15] };
        }
        return out;
    }

} // namespace

void ModelImport::fail(const std::string& what) const { throw std::runtime_error(visible(what) + " in " + file_path_); }

// The line number is appended straight after the message, so callers end the message with its own
// lead-in such as a trailing space.
void ModelImport::fail_line(const std::string& what, uint64_t line) const
{
    throw std::runtime_error(visible(what) + std::to_string(line) + " in " + file_path_);
}

// missing_left is emptied too, so a reader that never fills it gets all-false values from
// commit_tree.
void ModelImport::clear_working_tree()
{
    cur_tree_num_nodes_ = 0;
    cur_tree_node_depth_.clear();
    cur_tree_node_id_.clear();
    cur_tree_node_is_leaf_.clear();
    cur_tree_node_leaf_value_.clear();
    cur_tree_node_feature_.clear();
    cur_tree_node_threshold_.clear();
    cur_tree_node_left_child_.clear();
    cur_tree_node_right_child_.clear();
    cur_tree_node_predicate_less_.clear();
    cur_tree_node_missing_left_.clear();
}

void ModelImport::check_split_values() const
{
    // Taking the shorter length avoids indexing past a list; unequal lengths are reported by
    // commit_tree afterwards.
    const size_t n = std::min(cur_tree_node_is_leaf_.size(), cur_tree_node_threshold_.size());
    for (size_t i = 0; i < n; i++)
        if (!cur_tree_node_is_leaf_[i] && (f32_bits(cur_tree_node_threshold_[i]) & 0x7FFFFFFFu) > 0x7F800000u)
            fail("tree " + std::to_string(tree_node_is_leaf_.size()) + " has a NaN split value (\""
                 + split_value_field_ + "\")");
}

void ModelImport::commit_tree(bool drop_unreachable)
{
    // The tree is named by the count of trees already committed, which is the index it is about to
    // receive.
    const std::string tree = "tree " + std::to_string(tree_node_is_leaf_.size());
    const uint64_t    n    = cur_tree_node_is_leaf_.size();
    if (cur_tree_node_id_.size() != n || cur_tree_node_leaf_value_.size() != n || cur_tree_node_feature_.size() != n
        || cur_tree_node_threshold_.size() != n || cur_tree_node_left_child_.size() != n
        || cur_tree_node_right_child_.size() != n)
        fail(tree + " has node lists of different lengths");
    if (cur_tree_node_missing_left_.empty())
        cur_tree_node_missing_left_.assign(n, false);
    else if (cur_tree_node_missing_left_.size() != n)
        fail(tree + " has node lists of different lengths");
    if (n == 0)
        fail(tree + " has no nodes");
    // Node indices are kept at or below 0x7FFFFFFF, so uint32_t stack entries and new indices
    // cannot overflow.
    if (n > 0x7FFFFFFFu)
        fail(tree + " has too many nodes");
    check_split_values();

    // Features are stored in 31 bits by the tree models.
    uint32_t max_feature = 0;
    bool     any_split   = false;
    for (uint64_t i = 0; i < n; i++) {
        // Unlike the next checks, this limit applies to leaf nodes as well.
        if (cur_tree_node_feature_[i] > 0x7FFFFFFFu)
            fail(tree + " has a split feature out of range");
        if (cur_tree_node_is_leaf_[i])
            continue;
        // Children are range-checked before the walk, so the walk can index seen without further
        // bounds checks.
        if (cur_tree_node_left_child_[i] >= n || cur_tree_node_right_child_[i] >= n)
            fail(tree + " has a child index out of range");
        if (num_features_valid_ && cur_tree_node_feature_[i] >= num_features_)
            fail(tree + " has a split feature out of range");
    }

    // Walk from the root: every node must be reached exactly once, which also
    // rules out cycles.
    std::vector<uint8_t>  seen(n, 0);
    std::vector<uint32_t> stack { 0 };
    uint64_t              reached = 0;
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        // A node shared by two parents, or one on a cycle, is pushed twice and fails on its second
        // pop, so the walk ends after at most n + 1 pops.
        if (seen[i])
            fail(tree + " has a node reached more than once");
        seen[i] = 1;
        reached++;
        if (!cur_tree_node_is_leaf_[i]) {
            // The right child is pushed first so that the left child is popped next.
            stack.push_back(cur_tree_node_right_child_[i]);
            stack.push_back(cur_tree_node_left_child_[i]);
            any_split   = true;
            max_feature = std::max(max_feature, cur_tree_node_feature_[i]);
        }
    }

    if (reached < n) {
        if (!drop_unreachable)
            fail(tree + " has a node that cannot be reached from its root");
        // Keep the reached nodes in their order; the root stays node 0.
        std::vector<uint32_t> new_index(n, 0);
        uint32_t              k = 0;
        for (uint64_t i = 0; i < n; i++)
            if (seen[i])
                new_index[i] = k++;
        // Compacts in place; out never exceeds i, so no element is overwritten before it is read.
        auto keep = [&](auto& v) {
            uint32_t out = 0;
            for (uint64_t i = 0; i < n; i++)
                if (seen[i])
                    v[out++] = v[i];
            v.resize(out);
        };
        keep(cur_tree_node_id_);
        keep(cur_tree_node_is_leaf_);
        keep(cur_tree_node_leaf_value_);
        keep(cur_tree_node_feature_);
        keep(cur_tree_node_threshold_);
        keep(cur_tree_node_left_child_);
        keep(cur_tree_node_right_child_);
        keep(cur_tree_node_missing_left_);
        // Every child of a reached split was itself reached, so new_index holds a valid entry for
        // it.
        for (uint32_t i = 0; i < k; i++) {
            if (cur_tree_node_is_leaf_[i])
                continue;
            cur_tree_node_left_child_[i]  = new_index[cur_tree_node_left_child_[i]];
            cur_tree_node_right_child_[i] = new_index[cur_tree_node_right_child_[i]];
        }
    }

    // Only splits reached from the root count: a largest feature of 7 raises the minimum feature
    // count to at least 8.
    if (any_split)
        min_num_features_ = std::max(min_num_features_, max_feature + 1);
    cur_tree_num_nodes_ = static_cast<uint32_t>(cur_tree_node_is_leaf_.size());
    // The working lists are copied, not cleared; callers reset them with clear_working_tree before
    // building the next tree.
    tree_node_id_.push_back(cur_tree_node_id_);
    tree_node_is_leaf_.push_back(cur_tree_node_is_leaf_);
    tree_node_leaf_value_.push_back(cur_tree_node_leaf_value_);
    tree_node_feature_.push_back(cur_tree_node_feature_);
    tree_node_threshold_.push_back(cur_tree_node_threshold_);
    tree_node_left_child_.push_back(cur_tree_node_left_child_);
    tree_node_right_child_.push_back(cur_tree_node_right_child_);
    tree_node_missing_left_.push_back(cur_tree_node_missing_left_);
}

// Rechecks every split of every committed tree against a feature count that may only be known once
// all trees are read.
void ModelImport::check_features_below(uint32_t num_features)
{
    for (size_t t = 0; t < tree_node_is_leaf_.size(); t++)
        for (size_t i = 0; i < tree_node_is_leaf_[t].size(); i++)
            if (!tree_node_is_leaf_[t][i] && tree_node_feature_[t][i] >= num_features)
                fail("tree " + std::to_string(t) + " has a split feature out of range");
}

void ModelImport::finish()
{
    // A file without trees would give a model that predicts nothing.
    if (tree_node_is_leaf_.empty())
        fail("no trees found");
    // Each node, leaf or split, gets a one-element vector holding its leaf value; at() throws if a
    // tree has fewer leaf values than nodes.
    tree_node_leaf_vector_.clear();
    tree_node_leaf_vector_.resize(tree_node_is_leaf_.size());
    for (size_t t = 0; t < tree_node_is_leaf_.size(); t++) {
        const auto& values = tree_node_leaf_value_.at(t);
        auto&       out    = tree_node_leaf_vector_[t];
        out.reserve(tree_node_is_leaf_[t].size());
        for (size_t i = 0; i < tree_node_is_leaf_[t].size(); i++)
            out.push_back(std::vector<float> { values.at(i) });
    }
}

bool ModelImport::find_string(std::istream& in, const std::string& literal)
{
    const size_t m = literal.size();
    if (m == 0)
        return true;
    // Knuth-Morris-Pratt, so that a match overlapping a partial one that
    // broke off is found too.
    std::vector<size_t> border(m + 1, 0);
    for (size_t i = 1, k = 0; i < m; i++) {
        while (k > 0 && literal[i] != literal[k])
            k = border[k];
        if (literal[i] == literal[k])
            k++;
        border[i + 1] = k;
    }
    size_t matched = 0;
    char   c;
    while (in.get(c)) {
        // Falling back along border instead of restarting keeps overlapping matches: for "aab" in
        // "aaab", the third 'a' drops matched from 2 to border[2] = 1 and then extends it, so
        // "aab" is still found.
        while (matched > 0 && c != literal[matched])
            matched = border[matched];
        if (c == literal[matched])
            matched++;
        // On success the stream is left just after the match; on failure it is at end of file with
        // its fail bit set.
        if (matched == m)
            return true;
    }
    return false;
}

// Reads exactly the literal's characters with no whitespace skipping; on a mismatch the differing
// character has already been consumed.
bool ModelImport::parse_string(std::istream& in, const std::string& literal)
{
    char c;
    for (size_t i = 0; i < literal.size(); i++) {
        if (!in.get(c) || c != literal[i])
            return false;
    }
    return true;
}

// Only leading spaces and tabs are removed; newlines and trailing whitespace stay.
void ModelImport::remove_white_space(std::string* s)
{
    size_t k = 0;
    while (k < s->size() && ((*s)[k] == '\t' || (*s)[k] == ' '))
        k++;
    s->erase(0, k);
}

} // namespace tree
