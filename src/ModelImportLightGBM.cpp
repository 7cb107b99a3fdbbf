// LightGBM text reader. Line based: a line is recognised by the key at its
// start; a tree's keys may come in any order, as LightGBM reads them. Inner
// nodes come first in a tree (node 0 is the root), then its leaves; the file
// writes leaf k as the child -(k + 1).
//
// LightGBM sends a sample left when its value, widened to double, is at most
// the double threshold; the threshold is stored as the next float32 above the
// largest float32 not above it, which takes every float32 input the same way.
// A threshold of +inf, which every number is at most, becomes "x >= -inf".
//
// A random forest ("average_output" in the header) predicts the link of the
// trees' mean: the learning rate is 1 / the tree count.
//
// The trees are those LightGBM loads. With "tree_sizes=" in the header it
// takes them at the byte offsets that list gives, counted from the first
// "Tree=" line; without, it takes blocks from the first one on as long as
// only empty lines stand between them. A block is the "Tree=" line and at
// most 22 "key=value" lines up to an empty line. A file whose blocks
// LightGBM would read otherwise (a block it skips or cuts short, or reads
// into the next one) is refused.
#include <algorithm>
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
        // LightGBM reads a count below 1 (also text that is no number, read
        // as 0) and then predicts nothing, or fails.
        const std::string key = line.substr(0, k - 1);
        const std::string bad = "invalid \"" + key + "\" in line " + std::to_string(line_no);
        const int64_t     n   = read_one<int64_t>(line, k, bad + " in " + file_path_);
        if (n < 1)
            fail(bad);
        if (n > 1)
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
    split_value_field_        = "threshold";
    const std::string in_path = " in " + file_path_;
    auto              number  = [&](uint64_t line) { return "invalid number in line " + std::to_string(line) + in_path; };

    // One tree block: "Tree=" and its key lines up to an empty line, the next
    // "Tree=" or the end of the trees. LightGBM takes the keys in any order,
    // so they are collected first and the tree is built at the block's end.
    struct key_t {
        bool     seen = false;
        uint64_t line = 0;
    };
    struct block_t {
        std::string          name;
        key_t                num_leaves, split_feature, threshold, decision_type, left_child, right_child, leaf_value,
            shrinkage;
        int64_t              leaves = 0;
        std::vector<int64_t> features, decisions, left, right;
        std::vector<double>  thresholds, values;
    };

    std::string line;
    uint64_t    line_no        = 0;
    int64_t     L              = 0; // leaves, from the last "num_leaves=" (a tree without one keeps it)
    bool        open           = false;
    bool        any_tree       = false;
    bool        average_output = false;
    block_t     b;
    // Where the blocks stand: the byte offset of the current line, of the
    // first "Tree=" line, the offsets "tree_sizes=" gives (from the first
    // block), the blocks met, the key lines of the open block, and whether
    // (without "tree_sizes=") a line other than an empty one followed a block.
    uint64_t              offset = 0, first_tree = 0, blocks = 0, block_lines = 0;
    bool                  has_sizes = false, trees_over = false, crlf = false;
    std::vector<uint64_t> tree_starts;

    // A key seen twice in a block would leave the tree to whichever line wins.
    auto first = [&](key_t& key, const char* name) {
        if (key.seen)
            fail(b.name + " repeats \"" + name + "\" in line " + std::to_string(line_no));
        key.seen = true;
        key.line = line_no;
    };

    auto build = [&]() {
        if (!b.shrinkage.seen)
            fail(b.name + " has no \"shrinkage=\" line");
        if (b.num_leaves.seen)
            L = b.leaves;
        if (!b.split_feature.seen)
            fail(b.name + " has node lists of different lengths");
        const size_t I = b.features.size();
        // A binary tree has one leaf more than inner nodes.
        if (static_cast<int64_t>(I) + 1 != L)
            fail("leaf count does not match the split count in line " + std::to_string(b.split_feature.line));
        auto too_long = [&](const char* what, const key_t& key) {
            throw std::out_of_range(std::string(what) + " in line " + std::to_string(key.line) + in_path);
        };
        if (b.thresholds.size() > I)
            too_long("more thresholds than splits", b.threshold);
        if (b.left.size() > I)
            too_long("more children than splits", b.left_child);
        if (b.right.size() > I)
            too_long("more children than splits", b.right_child);
        if (b.values.size() > static_cast<size_t>(L))
            too_long("more leaf values than leaves", b.leaf_value);
        // Children: inner node c, or leaf k written as -(k + 1). The range is
        // checked before any arithmetic on c.
        auto child = [&](int64_t c) -> uint32_t {
            if (c < -L || c >= static_cast<int64_t>(I))
                fail(b.name + " has a child index out of range");
            return static_cast<uint32_t>(c >= 0 ? c : static_cast<int64_t>(I) - 1 - c);
        };
        std::vector<uint32_t> left, right;
        left.reserve(b.left.size());
        right.reserve(b.right.size());
        for (int64_t c : b.left)
            left.push_back(child(c));
        for (int64_t c : b.right)
            right.push_back(child(c));
        if (b.thresholds.size() != I || b.decisions.size() != I || left.size() != I || right.size() != I
            || b.values.size() != static_cast<size_t>(L))
            fail(b.name + " has node lists of different lengths");

        const size_t n = I + static_cast<size_t>(L);
        clear_working_tree();
        cur_tree_node_id_.resize(n);
        cur_tree_node_is_leaf_.assign(n, false);
        cur_tree_node_leaf_value_.assign(n, 0.0f);
        cur_tree_node_feature_.assign(n, 0);
        cur_tree_node_threshold_.assign(n, 0.0f);
        cur_tree_node_left_child_.assign(n, 0);
        cur_tree_node_right_child_.assign(n, 0);
        cur_tree_node_missing_left_.assign(n, false);
        // LightGBM reads every value within kZeroThreshold of 0 as 0, so a
        // split value inside that band sends the whole band to 0's side. The
        // constant is the float 1e-35f widened (1.0000000180025095e-35), the
        // split value LightGBM writes for a split at zero.
        constexpr double kZero = static_cast<double>(1e-35f);
        for (size_t p = 0; p < I; p++) {
            const double t         = b.thresholds[p];
            const bool   near_zero = import_util::zero_at_or_below(t) ? !import_util::zero_at_or_below(t - kZero)
                                                                    : import_util::zero_at_or_below(t + kZero);
            import_util::strict_split_t s { 0.0f, false };
            if (!near_zero)
                s = import_util::strict_split_from_le_f64(t);
            else if (import_util::zero_at_or_below(t))
                s = { import_util::strict_from_le_f64(kZero), false };
            else
                s = { import_util::strict_from_lt_f64(-kZero), false };
            // Where LightGBM sends a missing value: with missing type NaN the
            // default direction; with type None it reads NaN as 0, which goes
            // left when 0 <= threshold.
            const int64_t d            = b.decisions[p];
            const bool    missing_left = ((d >> 2) & 3) == 2 ? (d & 2) != 0 : import_util::zero_at_or_below(t);
            cur_tree_node_id_[p]           = static_cast<uint32_t>(p);
            cur_tree_node_feature_[p]      = static_cast<uint32_t>(b.features[p]);
            cur_tree_node_threshold_[p]    = s.threshold;
            cur_tree_node_left_child_[p]   = s.swap ? right[p] : left[p];
            cur_tree_node_right_child_[p]  = s.swap ? left[p] : right[p];
            cur_tree_node_missing_left_[p] = missing_left != s.swap;
        }
        for (size_t k = 0; k < static_cast<size_t>(L); k++) {
            cur_tree_node_id_[I + k]         = static_cast<uint32_t>(I + k);
            cur_tree_node_is_leaf_[I + k]    = true;
            cur_tree_node_leaf_value_[I + k] = static_cast<float>(b.values[k]);
        }
        commit_tree(false);
        open = false;
    };

    while (std::getline(file_stream_, line)) {
        line_no++;
        const uint64_t at = offset;
        offset += line.size() + 1;
        // LightGBM reads a line ended by CR LF as the line without the CR
        // ("tree_sizes=" still counts the CRs).
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            crlf = true;
        }
        if (line.find('\r') != std::string::npos)
            fail("carriage return inside line " + std::to_string(line_no));
        size_t     k          = 0;
        const bool tree_start = starts_with(line, "Tree=", &k);
        // LightGBM ends a block at a line that starts a line end.
        const bool blank = line.empty();
        if (open) {
            if (blank) {
                build();
                continue;
            }
            // LightGBM would read these lines into the open block.
            if (tree_start)
                fail(b.name + " does not end with an empty line before line " + std::to_string(line_no));
            if (line.find('=') == std::string::npos)
                fail(b.name + " has a line without \"=\" in line " + std::to_string(line_no));
            if (++block_lines > 22)
                fail(b.name + " has more than the 22 lines LightGBM reads in line " + std::to_string(line_no));
        } else if (tree_start) {
            if (!any_tree)
                first_tree = at;
            if (has_sizes ? blocks >= tree_starts.size() || tree_starts[blocks] != at - first_tree : trees_over)
                fail("tree block in line " + std::to_string(line_no) + " is not one LightGBM loads"
                     + (has_sizes ? std::string(" (see \"tree_sizes=\"") + (crlf ? "; the file has CR LF line ends)" : ")")
                                  : std::string(" (it follows the end of the trees)")));
            cur_tree_id_ = static_cast<uint32_t>(read_one<uint32_t>(line, k, number(line_no)));
            b            = block_t();
            b.name       = "tree " + std::to_string(tree_node_is_leaf_.size());
            open         = true;
            any_tree     = true;
            block_lines  = 0;
            blocks++;
            continue;
        } else if (!any_tree) {
            // LightGBM reads the header up to the first tree; a random forest
            // ("boosting=rf") marks there that its trees are averaged.
            if (line.compare(0, 14, "average_output") == 0
                && (line.size() == 14 || line[14] == '='))
                average_output = true;
            if (starts_with(line, "tree_sizes=", &k)) {
                has_sizes = true;
                tree_starts.clear();
                uint64_t start = 0;
                const auto sizes = read_list<int64_t>(line, k, "malformed tree_sizes list" + in_path, number(line_no));
                for (int64_t size : sizes) {
                    if (size <= 0)
                        fail("invalid tree size in line " + std::to_string(line_no));
                    tree_starts.push_back(start);
                    start = std::min<uint64_t>(start + static_cast<uint64_t>(size), uint64_t(1) << 62);
                }
            }
            read_lightgbm_header(line, line_no);
            continue;
        } else {
            if (!blank)
                trees_over = true;
            continue;
        }
        if (starts_with(line, "shrinkage=", &k)) {
            first(b.shrinkage, "shrinkage=");
        } else if (starts_with(line, "num_leaves=", &k)) {
            first(b.num_leaves, "num_leaves=");
            b.leaves = read_one<int64_t>(line, k, number(line_no));
            if (b.leaves < 1 || b.leaves > 0x7FFFFFFF)
                fail("invalid leaf count in line " + std::to_string(line_no));
        } else if (starts_with(line, "split_feature=", &k)) {
            first(b.split_feature, "split_feature=");
            b.features = read_list<int64_t>(line, k, "parse error 8" + in_path, number(line_no));
            for (int64_t f : b.features)
                if (f < 0 || f > 0x7FFFFFFF)
                    fail(b.name + " has a split feature out of range");
        } else if (starts_with(line, "threshold=", &k)) {
            first(b.threshold, "threshold=");
            b.thresholds = read_list<double>(line, k, "parse error 9" + in_path, number(line_no));
        } else if (starts_with(line, "decision_type=", &k)) {
            first(b.decision_type, "decision_type=");
            b.decisions = read_list<int64_t>(line, k, "malformed decision_type list" + in_path, number(line_no));
            for (int64_t v : b.decisions) {
                if (v & 1)
                    fail("non-supported categorical split");
                // Missing type "zero" sends values near 0 the default way,
                // whatever the threshold says.
                if (((v >> 2) & 3) == 1)
                    fail("non-supported missing-value type zero");
                if (((v >> 2) & 3) == 3)
                    fail("non-supported missing-value type");
            }
        } else if (starts_with(line, "left_child=", &k)) {
            first(b.left_child, "left_child=");
            b.left = read_list<int64_t>(line, k, "parse error 10" + in_path, number(line_no));
        } else if (starts_with(line, "right_child=", &k)) {
            first(b.right_child, "right_child=");
            b.right = read_list<int64_t>(line, k, "parse error 11" + in_path, number(line_no));
        } else if (starts_with(line, "leaf_value=", &k)) {
            first(b.leaf_value, "leaf_value=");
            b.values = read_list<double>(line, k, "parse error 12" + in_path, number(line_no));
        } else if (starts_with(line, "num_cat=", &k)) {
            if (read_one<int64_t>(line, k, number(line_no)) != 0)
                fail("non-supported categorical split");
        } else if (starts_with(line, "is_linear=", &k)) {
            if (read_one<int64_t>(line, k, number(line_no)) != 0)
                fail("non-supported linear tree");
        }
    }
    if (open)
        build();
    if (has_sizes && blocks != tree_starts.size())
        fail("\"tree_sizes=\" lists " + std::to_string(tree_starts.size()) + " trees, the file holds "
             + std::to_string(blocks));

    base_score_       = 0.0;
    base_score_valid_ = true;
    // LightGBM divides the sum of an averaged model's trees by their count
    // (one tree per iteration here) before the objective's link.
    const size_t trees   = tree_node_is_leaf_.size();
    learning_rate_       = average_output && trees > 0 ? 1.0 / double(trees) : 1.0;
    learning_rate_valid_ = true;
    compare_type_        = dravik::compare_t::less_or_equal;
    compare_type_valid_  = true;
}

} // namespace tree
