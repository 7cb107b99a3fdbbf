// CatBoost JSON reader. The document is walked as JSON (white space and key
// order do not matter) and only the members below are kept. Each oblivious
// tree (one split per level) is expanded into a complete tree numbered in
// level order; the last split of the file's list is tested at the root, as
// CatBoost makes it the most significant bit of the leaf index. A
// non-symmetric tree keeps its nodes in the file's order.
//
// CatBoost reads a border as a double and keeps it as float32, and sends a
// sample to the "0" side when its value is at most that float; the stored
// threshold is the next float32 above it. A NaN value goes to the "0" side,
// unless its feature "has_nans" and its "nan_value_treatment" is "AsTrue":
// CatBoost then reads it as +inf, which a border of +inf still keeps on the
// "0" side.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "ModelImport.h"
#include "ModelImportJson.h"
#include "ModelImportUtil.h"

namespace tree {

namespace {

    using import_json::key_of;
    using import_json::kind_t;
    using import_json::member_t;
    using import_json::ROOT;

    enum : int {
        FEATURES = 1,
        FLOATS,
        FLOAT,
        FLOAT_INDEX,
        FLOAT_COLUMN,
        FLOAT_NAN,
        FLOAT_HAS_NANS,
        FLOAT_BORDERS,
        FLOAT_BORDER,
        MODEL_INFO,
        PARAMS,
        LOSS,
        LOSS_TYPE,
        TREES,
        TREE,
        VALUES,
        VALUE,
        SPLITS,
        SPLIT,
        BORDER,
        SPLIT_FEATURE,
        SPLIT_TYPE,
        SPLIT_INDEX,
        SCALE_AND_BIAS,
        SCALE_OR_BIASES,
        BIAS,
        NON_SYMMETRIC,
        // A non-symmetric tree's root, and the nodes below it by the side
        // they are on.
        NODE_ROOT,
        NODE_LEFT,
        NODE_RIGHT,
        NODE_VALUE,
        NODE_VALUE_ITEM,
        // Leaf weights: read only to refuse those that are not finite.
        LEAF_WEIGHTS,
        LEAF_WEIGHT,
        NODE_WEIGHT,
        NODES
    };
    static_assert(NODES <= 64, "the keys met are kept as bits");

    const member_t SCHEMA[] = {
        { ROOT, "features_info", FEATURES },
        { FEATURES, "float_features", FLOATS },
        { FLOATS, nullptr, FLOAT },
        { FLOAT, "feature_index", FLOAT_INDEX },
        { FLOAT, "flat_feature_index", FLOAT_COLUMN },
        { FLOAT, "nan_value_treatment", FLOAT_NAN },
        { FLOAT, "has_nans", FLOAT_HAS_NANS },
        { FLOAT, "borders", FLOAT_BORDERS },
        { FLOAT_BORDERS, nullptr, FLOAT_BORDER },
        { ROOT, "model_info", MODEL_INFO },
        { MODEL_INFO, "params", PARAMS },
        { PARAMS, "loss_function", LOSS },
        { LOSS, "type", LOSS_TYPE },
        { ROOT, "oblivious_trees", TREES },
        { TREES, nullptr, TREE },
        { TREE, "leaf_values", VALUES },
        { VALUES, nullptr, VALUE },
        { TREE, "leaf_weights", LEAF_WEIGHTS },
        { LEAF_WEIGHTS, nullptr, LEAF_WEIGHT },
        { TREE, "splits", SPLITS },
        { SPLITS, nullptr, SPLIT },
        { SPLIT, "border", BORDER },
        { SPLIT, "float_feature_index", SPLIT_FEATURE },
        { SPLIT, "split_type", SPLIT_TYPE },
        { SPLIT, "split_index", SPLIT_INDEX },
        { ROOT, "scale_and_bias", SCALE_AND_BIAS },
        { SCALE_AND_BIAS, nullptr, SCALE_OR_BIASES },
        { SCALE_OR_BIASES, nullptr, BIAS },
        { ROOT, "trees", NON_SYMMETRIC },
        { NON_SYMMETRIC, nullptr, NODE_ROOT },
        { NODE_ROOT, "left", NODE_LEFT },
        { NODE_ROOT, "right", NODE_RIGHT },
        { NODE_ROOT, "split", SPLIT },
        { NODE_ROOT, "value", NODE_VALUE },
        { NODE_ROOT, "weight", NODE_WEIGHT },
        { NODE_LEFT, "left", NODE_LEFT },
        { NODE_LEFT, "right", NODE_RIGHT },
        { NODE_LEFT, "split", SPLIT },
        { NODE_LEFT, "value", NODE_VALUE },
        { NODE_LEFT, "weight", NODE_WEIGHT },
        { NODE_RIGHT, "left", NODE_LEFT },
        { NODE_RIGHT, "right", NODE_RIGHT },
        { NODE_RIGHT, "split", SPLIT },
        { NODE_RIGHT, "value", NODE_VALUE },
        { NODE_RIGHT, "weight", NODE_WEIGHT },
        { NODE_VALUE, nullptr, NODE_VALUE_ITEM },
    };

    constexpr uint32_t MAX_DEPTH = 16;

    // Whether CatBoost reads a JSON number as 0: an integer literal (no
    // fraction, no exponent) beyond 2^53 in magnitude that 64 bits hold
    // (signed when negative); a longer one it reads as the nearest double.
    bool read_as_zero(const char* s, size_t len)
    {
        const bool negative = len > 0 && s[0] == '-';
        if (len == size_t(negative) || len > 21)
            return false;
        for (size_t i = negative; i < len; i++)
            if (s[i] < '0' || s[i] > '9')
                return false;
        constexpr uint64_t limit = uint64_t(1) << 53;
        const char*        stop  = nullptr;
        if (negative) {
            int64_t v = 0;
            return import_util::parse_integer(s, s + len, &v, &stop) && stop == s + len && v < 0
                && static_cast<uint64_t>(-(v + 1)) >= limit; // "-0" is 0
        }
        uint64_t v = 0;
        return import_util::parse_integer(s, s + len, &v, &stop) && stop == s + len && v > limit;
    }

    // Whether a JSON number is finite: the JSON parser refuses a number
    // beyond the double range, so only NaN and the infinities, written as
    // such ("NaN", "Inf", "Infinity", with a sign), are not.
    bool finite_number(const char* s, size_t len)
    {
        const size_t i = len > 0 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
        return i >= len || (s[i] != 'N' && s[i] != 'I');
    }

    // The order of floats, on their bits (-0 below +0; NaNs at the ends).
    uint32_t order_key(float f)
    {
        const uint32_t u = f32_bits(f);
        return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    }
    bool is_nan(float f) { return (f32_bits(f) & 0x7FFFFFFFu) > 0x7F800000u; }

    struct float_feature_t {
        int64_t  index  = -1; // "feature_index", when given
        uint32_t column = 0;
        bool     column_given = false;
        bool     as_true      = false; // "nan_value_treatment" "AsTrue"
        bool     has_nans     = false;
        bool     split_on     = false; // a split tests it
        std::vector<float> borders;
        // The borders in ascending order: CatBoost sends a value to the "1"
        // side of the split with split_index k when it exceeds more than k of
        // them, that is this list's k-th border, whatever the file's order.
        std::vector<float> ranked;
    };
    struct split_t {
        float    border  = 0.0f;
        int64_t  feature = 0;
        int64_t  index   = 0; // "split_index"
        uint64_t seen    = 0;
        uint64_t at      = 0; // offset of its end
    };
    // A node of a non-symmetric tree: a split with the indices of its "left"
    // ("0" side) and "right" children in its tree, or a leaf's value.
    struct node_t {
        split_t  split;
        bool     has_split = false;
        uint64_t values    = 0; // "value" entries: one, or one per class or target
        double   value     = 0.0;
        int64_t  left = -1, right = -1;
        uint64_t at = 0; // offset of its end
    };
    struct tree_t {
        std::vector<node_t>  nodes; // a non-symmetric tree's, its root first
        std::vector<double>  values;
        std::vector<split_t> splits;
        uint64_t             seen = 0, values_at = 0, splits_at = 0; // offsets of their ends
    };

    struct Document {
        std::function<void(const std::string&)>           fail;      // throw
        std::function<void(const std::string&, uint64_t)> fail_line; // throw
        rapidjson::InsituStringStream*                     stream = nullptr;

        uint64_t                     seen = 0;
        std::vector<float_feature_t> floats;
        std::string                  loss;
        std::vector<tree_t>          trees;
        std::vector<size_t>          open_nodes; // of the non-symmetric tree being read
        // "scale_and_bias": [scale, [bias, ...]]
        size_t              scale_and_bias_items = 0;
        double              scale                = 1.0;
        uint64_t            scale_at             = 0;
        std::vector<std::string> biases;

        // Offsets in the file, turned into line numbers only for a message.
        uint64_t where() const { return static_cast<uint64_t>(stream->Tell()); }
        [[noreturn]] void malformed(int node)
        {
            fail_line(std::string("malformed \"") + key_of(SCHEMA, node) + "\" in line ", where());
            throw std::logic_error("unreachable");
        }
        static bool is_weight(int node) { return node == LEAF_WEIGHTS || node == LEAF_WEIGHT || node == NODE_WEIGHT; }
        void repeated(int node)
        {
            // Every occurrence of a weight is checked: its keys may repeat.
            if (is_weight(node))
                return;
            fail_line(std::string("repeated key \"") + import_json::member_key_of(SCHEMA, node) + "\" in line ", where());
        }

        void start(int node, bool array)
        {
            const bool want_array = node == FLOATS || node == FLOAT_BORDERS || node == TREES || node == VALUES
                || node == SPLITS
                || node == SCALE_AND_BIAS || node == NON_SYMMETRIC;
            const bool want_object = node == ROOT || node == FEATURES || node == FLOAT || node == MODEL_INFO
                || node == PARAMS || node == LOSS || node == TREE || node == SPLIT || is_node(node);
            if (is_weight(node)) // a list, or what else stands there, passed over
                return;
            if (node == NODE_VALUE) { // one value per class or target
                if (!array)
                    malformed(node);
                return;
            }
            if (node == SCALE_OR_BIASES) {
                if (!array || scale_and_bias_items++ != 1)
                    malformed(SCALE_AND_BIAS);
                return;
            }
            if (!(array ? want_array : want_object))
                malformed(node);
            seen |= uint64_t(1) << node;
            if (node == FLOAT)
                floats.emplace_back();
            else if (node == TREE || node == NODE_ROOT)
                trees.emplace_back();
            if (is_node(node)) {
                std::vector<node_t>& nodes = trees.back().nodes;
                if (!open_nodes.empty())
                    (node == NODE_LEFT ? nodes[open_nodes.back()].left : nodes[open_nodes.back()].right)
                        = static_cast<int64_t>(nodes.size());
                open_nodes.push_back(nodes.size());
                nodes.emplace_back();
            } else if (node == SPLIT && !open_nodes.empty()) {
                trees.back().nodes[open_nodes.back()].has_split = true;
            } else if (node == SPLIT) {
                trees.back().splits.emplace_back();
            }
            if (node == VALUES || node == SPLITS)
                trees.back().seen |= uint64_t(1) << node;
        }
        static bool is_node(int node) { return node == NODE_ROOT || node == NODE_LEFT || node == NODE_RIGHT; }
        // The split being read: of the open non-symmetric node, or the last
        // of an oblivious tree's.
        split_t& split()
        {
            return open_nodes.empty() ? trees.back().splits.back() : trees.back().nodes[open_nodes.back()].split;
        }

        void end(int node)
        {
            if (is_node(node)) {
                trees.back().nodes[open_nodes.back()].at = where();
                open_nodes.pop_back();
            } else if (node == VALUES)
                trees.back().values_at = where();
            else if (node == SPLITS)
                trees.back().splits_at = where();
            else if (node == SPLIT)
                split().at = where();
        }

        double real(int node, kind_t kind, const char* s, size_t len)
        {
            double      v    = 0.0;
            const char* stop = nullptr;
            if (kind != kind_t::number || !import_util::parse_real(s, s + len, &v, &stop) || stop != s + len)
                malformed(node);
            return v;
        }

        // The refusal of a number, "<before><key><after><line>"; apart, so
        // that value() stays small enough to be inlined into the walk of
        // every number.
        [[noreturn]] [[gnu::noinline]] void number_refused(const char* before, int node, const char* after)
        {
            fail_line(before + std::string(key_of(SCHEMA, node)) + after, where());
            throw std::logic_error("unreachable");
        }
        // A leaf value or bias that CatBoost reads as 0 is refused.
        void check_integer(int node, kind_t kind, const char* s, size_t len)
        {
            if (kind == kind_t::number && read_as_zero(s, len))
                number_refused("non-supported integer beyond 2^53 in \"", node, "\" (CatBoost reads it as 0) in line ");
        }

        void value(int node, kind_t kind, const char* s, size_t len)
        {
            if (is_weight(node)) {
                // A finite weight changes nothing; CatBoost reads a tree with
                // another one otherwise than written (or fails).
                if (kind == kind_t::number && !finite_number(s, len))
                    number_refused("non-finite \"", node, "\" (CatBoost does not read the trees as written) in line ");
                return;
            }
            const std::string text = kind == kind_t::string ? std::string(s, len) : std::string();
            switch (node) {
            case FLOAT_INDEX:
                if (kind != kind_t::number || !import_json::integer_text(s, len, &floats.back().index))
                    malformed(node);
                return;
            case FLOAT_COLUMN: {
                int64_t column = 0;
                if (kind != kind_t::number || !import_json::integer_text(s, len, &column) || column < 0
                    || column > 0x7FFFFFFF)
                    malformed(node);
                floats.back().column       = static_cast<uint32_t>(column);
                floats.back().column_given = true;
                return;
            }
            case FLOAT_NAN:
                if (text == "AsTrue")
                    floats.back().as_true = true;
                else if (text != "AsFalse" && text != "AsIs")
                    fail_line("non-supported nan_value_treatment in line ", where());
                return;
            case FLOAT_HAS_NANS:
                // CatBoost takes any other value for false.
                floats.back().has_nans = kind == kind_t::boolean && *s == '1';
                return;
            case FLOAT_BORDER:
                floats.back().borders.push_back(import_util::f32_nearest(real(node, kind, s, len)));
                return;
            case LOSS_TYPE:
                if (kind != kind_t::string)
                    malformed(node);
                loss = text;
                return;
            case VALUE:
                check_integer(node, kind, s, len);
                trees.back().values.push_back(real(node, kind, s, len));
                return;
            case NODE_VALUE:
            case NODE_VALUE_ITEM: {
                check_integer(NODE_VALUE, kind, s, len);
                node_t& n = trees.back().nodes[open_nodes.back()];
                n.value   = real(node == NODE_VALUE_ITEM ? NODE_VALUE : node, kind, s, len);
                n.values++;
                return;
            }
            case BORDER: {
                // CatBoost reads a double and keeps the nearest float32.
                split_t& sp = split();
                sp.border   = import_util::f32_nearest(real(node, kind, s, len));
                sp.seen |= uint64_t(1) << node;
                return;
            }
            case SPLIT_FEATURE: {
                split_t& sp = split();
                if (kind != kind_t::number || !import_json::integer_text(s, len, &sp.feature))
                    malformed(node);
                sp.seen |= uint64_t(1) << node;
                return;
            }
            case SPLIT_TYPE:
                // A split of another type cannot be expressed by a threshold.
                if (kind != kind_t::string || text != "FloatFeature") {
                    const std::string named = kind == kind_t::string ? " \"" + text + "\"" : std::string();
                    fail_line("non-supported split type" + named + " in line ", where());
                }
                split().seen |= uint64_t(1) << node;
                return;
            case SPLIT_INDEX: {
                split_t& sp = split();
                if (kind != kind_t::number || !import_json::integer_text(s, len, &sp.index))
                    malformed(node);
                sp.seen |= uint64_t(1) << node;
                return;
            }
            case SCALE_OR_BIASES:
                if (scale_and_bias_items++ != 0)
                    malformed(SCALE_AND_BIAS);
                scale      = real(node, kind, s, len);
                scale_at   = where();
                return;
            case BIAS:
                if (kind != kind_t::number)
                    malformed(SCALE_AND_BIAS);
                check_integer(SCALE_AND_BIAS, kind, s, len);
                biases.emplace_back(s, len);
                return;
            default:
                malformed(node);
            }
        }
    };

    // The refusal of a model with several values per leaf: classes, or the
    // targets (or mean and variance) of other losses.
    std::string several_values_per_leaf(const std::string& loss, size_t values)
    {
        if (loss.empty() || loss.compare(0, 10, "MultiClass") == 0)
            return "non-supported multi-class model";
        return "non-supported model of " + std::to_string(values) + " values per leaf (loss " + loss + ")";
    }

    // A non-symmetric tree (grow policies Depthwise and Lossguide): its nodes
    // numbered in the file's order, each before its children, the root 0.
    // A split sends "x <= border" to its "left" node, as an oblivious split
    // to its "0" side.
    template <class Resolve, class AddInner, class AddLeaf>
    void read_non_symmetric_tree(Document& doc, const tree_t& t, const std::string& name, Resolve resolve,
                                 AddInner add_inner, AddLeaf add_leaf)
    {
        for (size_t i = 0; i < t.nodes.size(); i++) {
            const node_t&  n  = t.nodes[i];
            const uint32_t id = static_cast<uint32_t>(i);
            if (n.has_split ? n.values != 0 : n.left >= 0 || n.right >= 0)
                doc.fail_line("node with both \"value\" and \"split\", \"left\" or \"right\" in line ", n.at);
            if (n.has_split) {
                if (n.left < 0 || n.right < 0)
                    doc.fail_line("split node without \"left\" or \"right\" in line ", n.at);
                add_inner(id, resolve(n.split, name), static_cast<uint32_t>(n.left), static_cast<uint32_t>(n.right));
                continue;
            }
            if (n.values == 0)
                doc.fail_line("node without \"split\" or \"value\" in line ", n.at);
            if (n.values > 1)
                doc.fail(several_values_per_leaf(doc.loss, n.values));
            add_leaf(id, n.value);
        }
    }

} // namespace

void ModelImport::parse_CatBoost_json()
{
    split_value_field_ = "border";
    Document doc;
    doc.fail      = [this](const std::string& what) { fail(what); };
    doc.fail_line = [this](const std::string& what, uint64_t offset) {
        fail_line(what, import_json::line_at(file_stream_, offset));
    };
    import_json::walk(file_stream_, doc, SCHEMA, sizeof SCHEMA / sizeof SCHEMA[0], doc.fail, &doc.stream);

    auto has = [](uint64_t seen, int node) { return (seen >> node) & 1; };
    const bool non_symmetric = has(doc.seen, NON_SYMMETRIC);
    if (non_symmetric && has(doc.seen, TREES))
        fail("both \"oblivious_trees\" and \"trees\"");
    if (!non_symmetric && !has(doc.seen, TREES))
        fail("no \"oblivious_trees\" list");

    // The input column of every float feature (they differ when categorical
    // or text features sit between them).
    for (size_t f = 0; f < doc.floats.size(); f++) {
        const float_feature_t& ff = doc.floats[f];
        if (ff.index >= 0 && static_cast<uint64_t>(ff.index) != f)
            fail("float feature " + std::to_string(f) + " has \"feature_index\" " + std::to_string(ff.index));
        if (!ff.column_given)
            fail("float feature " + std::to_string(f) + " has no \"flat_feature_index\"");
    }

    // CatBoost takes a split from its "split_index", the place of its border
    // among all float features' borders, not from the split's own
    // "float_feature_index" and "border": a split where they disagree is
    // refused. (Files without the borders lists are read by the latter.)
    const bool            indexed = has(doc.seen, FLOAT_BORDERS);
    std::vector<uint64_t> first_border;
    uint64_t              borders_before = 0;
    for (float_feature_t& ff : doc.floats) {
        first_border.push_back(borders_before);
        borders_before += ff.borders.size();
        ff.ranked = ff.borders;
        std::sort(ff.ranked.begin(), ff.ranked.end(), [](float a, float b) { return order_key(a) < order_key(b); });
    }

    // A split as the node arrays hold it: "x <= border" goes to the "0"
    // side, which is the right child when the border is +inf (swap).
    struct resolved_t {
        uint32_t feature       = 0;
        float    threshold     = 0.0f;
        bool     swap          = false;
        bool     nan_zero_side = true;
    };
    auto resolve = [&](const split_t& sp, const std::string& name) {
        for (int key : { BORDER, SPLIT_FEATURE, SPLIT_TYPE })
            if (!has(sp.seen, key))
                doc.fail_line(std::string("split without \"") + key_of(SCHEMA, key) + "\" in line ", sp.at);
        resolved_t r;
        int64_t    feature = sp.feature;
        if (!doc.floats.empty()) {
            if (feature < 0 || static_cast<uint64_t>(feature) >= doc.floats.size())
                fail(name + " has a split feature out of range");
            float_feature_t&          ff    = doc.floats[feature];
            const std::vector<float>& named = ff.ranked;
            const uint64_t            first = first_border[feature];
            // (A NaN border is refused below, as in every format.)
            if (indexed && !is_nan(sp.border)
                && (!has(sp.seen, SPLIT_INDEX) || sp.index < 0 || static_cast<uint64_t>(sp.index) < first
                    || static_cast<uint64_t>(sp.index) - first >= named.size()
                    || f32_bits(named[sp.index - first]) != f32_bits(sp.border)))
                doc.fail_line(std::string("split does not match the border its \"split_index\" names")
                                  + (ff.ranked == ff.borders ? "" : " among \"borders\" out of ascending order")
                                  + " in line ",
                              sp.at);
            ff.split_on = true;
            // "AsTrue" reads NaN as +inf, which only a border of +inf keeps.
            r.nan_zero_side = !(ff.has_nans && ff.as_true) || f32_bits(sp.border) == 0x7F800000u;
            feature         = ff.column;
        } else if (feature < 0 || feature > 0x7FFFFFFF) {
            fail(name + " has a split feature out of range");
        } // (no "has_nans" without the features' list: NaN to the "0" side)
        const import_util::strict_split_t strict = import_util::strict_split_from_le_f32(sp.border);
        r.threshold = strict.threshold;
        r.swap      = strict.swap;
        r.feature   = static_cast<uint32_t>(feature);
        return r;
    };
    // The nodes of the working tree: an inner node with its "0" side child
    // first, and a leaf.
    auto add_inner = [&](uint32_t id, const resolved_t& split, uint32_t zero_side, uint32_t one_side) {
        cur_tree_node_id_.push_back(id);
        cur_tree_node_is_leaf_.push_back(false);
        cur_tree_node_leaf_value_.push_back(0.0f);
        cur_tree_node_feature_.push_back(split.feature);
        cur_tree_node_threshold_.push_back(split.threshold);
        cur_tree_node_left_child_.push_back(split.swap ? one_side : zero_side);
        cur_tree_node_right_child_.push_back(split.swap ? zero_side : one_side);
        cur_tree_node_missing_left_.push_back(split.nan_zero_side != split.swap);
    };
    auto add_leaf = [&](uint32_t id, double value) {
        cur_tree_node_id_.push_back(id);
        cur_tree_node_is_leaf_.push_back(true);
        cur_tree_node_leaf_value_.push_back(static_cast<float>(value));
        cur_tree_node_feature_.push_back(0);
        cur_tree_node_threshold_.push_back(0.0f);
        cur_tree_node_left_child_.push_back(0);
        cur_tree_node_right_child_.push_back(0);
        cur_tree_node_missing_left_.push_back(false);
    };

    num_trees_ = 0;
    for (tree_t& t : doc.trees) {
        num_trees_++;
        const std::string name = "tree " + std::to_string(tree_node_is_leaf_.size());
        clear_working_tree();
        if (non_symmetric) {
            read_non_symmetric_tree(doc, t, name, resolve, add_inner, add_leaf);
        } else {
            if (!has(t.seen, VALUES))
                fail(name + " has no \"leaf_values\"");
            if (!has(t.seen, SPLITS))
                fail(name + " has no \"splits\"");
            const uint32_t D = static_cast<uint32_t>(std::min<size_t>(t.splits.size(), MAX_DEPTH + 1));
            if (D > MAX_DEPTH)
                doc.fail_line("non-supported tree depth in line ", t.splits_at);
            std::vector<resolved_t> splits(D);
            for (uint32_t d = 0; d < D; d++)
                splits[d] = resolve(t.splits[d], name);

            // 2^D leaves, one value each; several values per leaf belong to
            // several classes or targets.
            const size_t leaves = size_t(1) << D;
            if (t.values.size() != leaves) {
                if (t.values.size() > leaves && t.values.size() % leaves == 0)
                    fail(several_values_per_leaf(doc.loss, t.values.size() / leaves));
                doc.fail_line("wrong number of leaf values in line ", t.values_at);
            }
            for (uint32_t d = 0; d < D; d++)
                for (size_t k = 0; k < (size_t(1) << d); k++) {
                    const size_t p = (size_t(1) << d) - 1 + k;
                    add_inner(static_cast<uint32_t>(p), splits[D - 1 - d], static_cast<uint32_t>(2 * p + 1),
                              static_cast<uint32_t>(2 * p + 2));
                }
            for (size_t k = 0; k < leaves; k++)
                add_leaf(static_cast<uint32_t>(leaves - 1 + k), t.values[k]);
        }
        t = tree_t(); // the file's values are no longer needed
        commit_tree(false);
    }

    // A NaN border, which no value exceeds, has no place among the others.
    for (size_t f = 0; f < doc.floats.size(); f++)
        if (doc.floats[f].split_on && std::any_of(doc.floats[f].borders.begin(), doc.floats[f].borders.end(), is_nan))
            fail("float feature " + std::to_string(f) + " has a NaN in \"borders\"");

    base_score_ = 0.0;
    if (has(doc.seen, SCALE_AND_BIAS)) {
        if (doc.scale_and_bias_items != 2 || doc.biases.size() != 1)
            fail("malformed \"scale_and_bias\"");
        if (std::fabs(doc.scale - 1.0) > 0.001)
            doc.fail_line("non-supported scaling value in  line ", doc.scale_at);
        // Kept as a float32, read as CatBoost reads every number: a double.
        double      bias = 0.0;
        const char* b    = doc.biases[0].data();
        const char* stop = nullptr;
        if (!import_util::parse_real(b, b + doc.biases[0].size(), &bias, &stop))
            fail("malformed \"scale_and_bias\"");
        base_score_ = import_util::f32_nearest(bias);
        // The accepted scales near 1 still apply to every leaf.
        if (doc.scale != 1.0)
            for (auto& tree_values : tree_node_leaf_value_)
                for (auto& v : tree_values)
                    v = static_cast<float>(v * doc.scale);
    }
    base_score_valid_    = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
    // CatBoost predicts exp(margin) for Poisson and Tweedie and gives the
    // probability of Logloss and CrossEntropy as the margin's sigmoid; the
    // other losses predict the margin.
    const std::string& loss = doc.loss;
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
    compare_type_       = dravik::compare_t::less_or_equal;
    compare_type_valid_ = true;
}

} // namespace tree
