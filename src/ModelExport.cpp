// PMML writer: the document shapes of forests and boosters, the node
// structure of their trees, number texts and the atomic file replacement.
#include "ModelExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <stdexcept>

namespace tree {

namespace {

    // Buffered text is handed to the file in pieces of about this size.
    constexpr size_t kFlushBytes = 1 << 20;
    constexpr uint32_t kNoChild  = 0xFFFFFFFFu;

    // Indentation stops growing at this depth: a chain of splits nests its
    // Nodes as deep as it is long, and full indentation would make the
    // document grow with the square of its depth.
    constexpr uint32_t kMaxTabs = 128;

    // Caps the indentation at kMaxTabs, so tabs(200) yields 128 tabs. line() appends its own tab
    // count without this cap.
    std::string tabs(uint32_t n) { return std::string(std::min(n, kMaxTabs), '\t'); }

    // Any comparison other than less_or_equal is written as lessThan.
    std::string op_text(ModelExport::exp_comparison_t c)
    {
        return c == ModelExport::less_or_equal ? "lessOrEqual" : "lessThan";
    }

    // Checked views of one tree's arrays.
    struct TreeView {
        // The view only refers to the tree's arrays, so the tree must outlive every use of the
        // view.
        const ModelExport::tree_arrays_t& t;
        // The node count is taken from is_leaf. The constructor holds every other core array to
        // this length.
        uint64_t                          n;

        // Requires at least one node and equal lengths for all core arrays. missing_left is exempt
        // because missing_left() reads an absent or short array as "not left".
        explicit TreeView(const ModelExport::tree_arrays_t& tree)
            : t(tree)
            , n(tree.is_leaf.size())
        {
            if (n == 0 || tree.leaf_values.size() != n || tree.feature.size() != n || tree.threshold.size() != n
                || tree.left_child.size() != n || tree.right_child.size() != n)
                throw std::out_of_range("tree arrays of different lengths");
        }
        // Child indices come from left() and right() without a node-range check. This is where an
        // index beyond the tree, such as kNoChild, is rejected.
        bool leaf(uint64_t i) const
        {
            if (i >= n)
                throw std::out_of_range("tree node index out of range");
            return t.is_leaf[i];
        }
        // Only the first element of a leaf's value vector is used. An empty vector is an error
        // rather than a zero score.
        float value(uint64_t i) const
        {
            if (i >= n || t.leaf_values[i].empty())
                throw std::out_of_range("tree leaf without a value");
            return t.leaf_values[i][0];
        }
        // at() throws out_of_range for a node index beyond the child arrays. The returned child
        // index itself is checked only when it is later passed to leaf() or value().
        uint32_t left(uint64_t i) const { return t.left_child.at(i); }
        uint32_t right(uint64_t i) const { return t.right_child.at(i); }
        // When missing_left was never filled (see arrays_of), this is false for every node.
        bool     missing_left(uint64_t i) const { return i < t.missing_left.size() && t.missing_left[i]; }
    };

    // A split's threshold: "x < NaN" holds for no value at all, which a PMML
    // comparison cannot say (a consumer may read value="NaN" as anything).
    float split_threshold(const TreeView& v, uint64_t n)
    {
        // at() throws out_of_range for a node index beyond the threshold array.
        const float t = v.t.threshold.at(n);
        if (std::isnan(t))
            throw std::runtime_error("Export is not supported for a split whose threshold is not a number.");
        return t;
    }

    // One entry of a flattened tree.
    struct entry_t {
        // Nesting level of the entry's Node below the root Node. A child is one level deeper, and
        // a right sibling stays at its parent split's level.
        uint32_t depth        = 0;
        uint32_t feature      = 0;
        float    thr          = 0.0f;
        // Chained form: the score of the entry's Node. Explicit form: the class-1 probability of a
        // leaf, used only when scored is set.
        float    value        = 0.0f;
        bool     final        = false; // explicit form: a chain's last right leaf
        bool     scored       = true;  // explicit form: holds a leaf value
        bool     missing_left = false; // the split sends a missing value left
    };

    // Chained flattening, depth first, without recursion: a split's left
    // subtree comes before its right sibling chain. A pending entry takes the
    // value of the leaf that ends the right chain below it.
    std::vector<entry_t> flatten_chained(const TreeView& v)
    {
        // The root entry stands for the root Node. Its score is the leaf that ends the root's
        // right chain, which noTrueChildStrategy="returnLastPrediction" returns when no child
        // predicate holds.
        std::vector<entry_t> e(1);
        if (v.leaf(0)) {
            e[0].value = v.value(0);
            return e;
        }
        // Indices of entries still waiting for a score. The leaf that ends a right chain pops the
        // entry that opened that chain.
        std::vector<uint32_t>                      pending { 0 };
        std::vector<std::pair<uint32_t, uint32_t>> work { { 0u, 0u } }; // node, depth
        uint64_t                                   steps = 0;
        // Trace for split A (left leaf La, right split B with left leaf Lb and right leaf Rb): A,
        // then B, are emitted at depth 0 with scores La and Lb, and Rb fills the root. The result
        // is Node(Rb){True, Node(La, x<A), Node(Lb, x<B)}.
        while (!work.empty()) {
            const auto [n, d] = work.back();
            work.pop_back();
            // In a proper tree each node is popped once, so exceeding 2n pops means a node is
            // reachable twice, for example through a cycle. This bound stops such a loop.
            if (++steps > 2 * v.n)
                throw std::out_of_range("tree node reached more than once");
            if (v.leaf(n)) {
                // A leaf with no entry waiting for it means more chain ends than chains, so the
                // arrays do not form one tree.
                if (pending.empty())
                    throw std::out_of_range("malformed tree");
                e[pending.back()].value = v.value(n);
                pending.pop_back();
                continue;
            }
            entry_t s;
            s.depth        = d;
            s.feature      = v.t.feature.at(n);
            s.thr          = split_threshold(v, n);
            s.missing_left = v.missing_left(n);
            const uint32_t l = v.left(n), r = v.right(n);
            // A leaf on the left becomes this entry's score directly. The left leaf gets no entry
            // of its own, and the right child continues the chain at the same depth.
            if (v.leaf(l)) {
                s.value = v.value(l);
                e.push_back(s);
                work.push_back({ r, d });
            } else {
                // A split on the left makes this entry wait for the leaf ending the left subtree's
                // chain. The left subtree is pushed last so it is emitted before the right
                // sibling, because a Node's children must follow it in document order.
                pending.push_back(static_cast<uint32_t>(e.size()));
                e.push_back(s);
                work.push_back({ r, d });
                work.push_back({ l, d + 1 });
            }
        }
        return e;
    }

    // Explicit flattening of a forest classification tree.
    std::vector<entry_t> flatten_explicit(const TreeView& v)
    {
        // Unlike the chained form, no score rests on returnLastPrediction. Every leaf that ends a
        // chain becomes its own Node with a True predicate, so the last child of each level always
        // matches.
        std::vector<entry_t>                       e;
        std::vector<std::pair<uint32_t, uint32_t>> work { { 0u, 0u } };
        uint64_t                                   steps = 0;
        while (!work.empty()) {
            const auto [n, d] = work.back();
            work.pop_back();
            if (++steps > 2 * v.n)
                throw std::out_of_range("tree node reached more than once");
            entry_t s;
            s.depth = d;
            // A right-hand leaf (or a root that is a leaf) becomes a final entry. For a one-leaf
            // tree the list is that single entry at depth 0.
            if (v.leaf(n)) {
                s.final  = true;
                s.scored = true;
                s.value  = v.value(n);
                e.push_back(s);
                continue;
            }
            s.feature        = v.t.feature.at(n);
            s.thr            = split_threshold(v, n);
            s.missing_left   = v.missing_left(n);
            const uint32_t l = v.left(n), r = v.right(n);
            // A split whose left child is a leaf carries that leaf's score and is not descended
            // into. Otherwise it becomes an unscored Node that holds the left subtree one level
            // deeper.
            s.scored         = v.leaf(l);
            s.value          = s.scored ? v.value(l) : 0.0f;
            e.push_back(s);
            // The right child is pushed first so the left subtree, pushed after it, is emitted
            // first. Example: split A with left leaf La and right leaf Ra yields A (scored La) and
            // then Ra (final), both at depth 0.
            work.push_back({ r, d });
            if (!s.scored)
                work.push_back({ l, d + 1 });
        }
        return e;
    }

    // The closing tags after entry i of a flattened list (Nodes at base + 1 + depth).
    void close_nodes(std::string& out, const std::vector<entry_t>& e, size_t i, uint32_t base)
    {
        // If the next entry is deeper, it is a child and entry i stays open. Otherwise the Nodes
        // at depths k down to k2 are closed. For example, k = 2 and k2 = 0 writes three closing
        // tags at base+3, base+2 and base+1. The root Node at base is closed by the caller.
        const uint32_t k = e[i].depth;
        if (i + 1 < e.size()) {
            const uint32_t k2 = e[i + 1].depth;
            if (k2 > k)
                return;
            // Counting d down with the test before the decrement reaches depth 0 without wrapping
            // the unsigned value.
            for (uint32_t d = k + 1; d-- > k2;)
                out += tabs(base + 1 + d) + "</Node>\n";
        } else {
            // After the last entry, every open level down to depth 0 is closed.
            for (uint32_t d = k + 1; d-- > 0;)
                out += tabs(base + 1 + d) + "</Node>\n";
        }
    }

    std::string field_name(uint32_t feature, bool double_fields)
    {
        // Feature 0 becomes "x1". The widening to 64 bits keeps feature 0xFFFFFFFF from wrapping
        // to "x0".
        const std::string x = "x" + std::to_string(uint64_t(feature) + 1);
        // The double(...) names are the DerivedFields that the forest document declares in its
        // LocalTransformations.
        return double_fields ? "double(" + x + ")" : x;
    }

    std::string threshold_text(float t, bool double_fields)
    {
        // For double fields the float threshold is widened first. The printed value is then
        // exactly the float, so double(x) compares like float x; for example, 0.1f is not printed
        // as 0.1.
        return double_fields ? ModelExport::double_text(static_cast<double>(t)) : ModelExport::float_text(t);
    }

    // The predicate of a split's left branch at `n` tabs: the comparison, or,
    // where a missing value goes left, a compound that holds for it too.
    void write_predicate(std::string& out, uint32_t n, const entry_t& e, ModelExport::exp_comparison_t comparison,
                         bool double_fields)
    {
        // With missing_left set, x3 < 2.5 becomes an "or" of "x3 isMissing" and "x3 lessThan 2.5".
        // The simple predicate moves one tab deeper, inside the compound.
        const std::string field = field_name(e.feature, double_fields);
        if (e.missing_left) {
            out += tabs(n);
            out += "<CompoundPredicate booleanOperator=\"or\">\n";
            out += tabs(n + 1);
            out += "<SimplePredicate field=\"";
            out += field;
            out += "\" operator=\"isMissing\"/>\n";
        }
        out += tabs(e.missing_left ? n + 1 : n);
        out += "<SimplePredicate field=\"";
        out += field;
        out += "\" operator=\"";
        out += op_text(comparison);
        out += "\" value=\"";
        out += threshold_text(e.thr, double_fields);
        out += "\"/>\n";
        if (e.missing_left) {
            out += tabs(n);
            out += "</CompoundPredicate>\n";
        }
    }

    std::string utc_timestamp()
    {
        // gmtime_r gives UTC and is the reentrant POSIX form. tm_year counts from 1900 and tm_mon
        // from 0, hence the adjustments in the format.
        const std::time_t now = std::time(nullptr);
        std::tm           tm {};
        gmtime_r(&now, &tm);
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        return buf;
    }

    ModelExport::tree_arrays_t arrays_of(const std::shared_ptr<TreeModel>& tm)
    {
        // Only these arrays are carried into tree_arrays_t.
        SimpleTreeModel            s(tm);
        ModelExport::tree_arrays_t a;
        a.node_id     = std::move(s.node_id);
        a.is_leaf     = std::move(s.is_leaf);
        a.leaf_values = std::move(s.leaf_values);
        a.feature     = std::move(s.feature);
        a.threshold   = std::move(s.threshold);
        a.left_child  = std::move(s.left_child);
        a.right_child = std::move(s.right_child);
        // Without the tree's missing_left flag the array stays empty, which TreeView::missing_left
        // reads as false for every node.
        if (tm->missing_left)
            a.missing_left = std::move(s.missing_left);
        return a;
    }

    // Distinct split features of a tree, ascending.
    std::vector<uint32_t> used_features(const ModelExport::tree_arrays_t& t)
    {
        // The set removes repeated features and orders them, so the tree's MiningFields come out
        // ascending and once each.
        std::set<uint32_t> s;
        for (size_t i = 0; i < t.is_leaf.size(); i++)
            if (!t.is_leaf[i])
                s.insert(t.feature[i]);
        return std::vector<uint32_t>(s.begin(), s.end());
    }

} // namespace

// ---- number and attribute texts ----------------------------------------------

namespace {

    // Shortest text that reads back as the same value, whatever the locale.
    template <class T> std::string shortest_text(T v)
    {
        // to_chars without a precision gives the shortest text that parses back to the same value.
        // It ignores the locale, so the decimal point is always ".".
        if (std::isnan(v))
            return "NaN";
        if (std::isinf(v))
            return v > 0 ? "INF" : "-INF";
        char       buf[64];
        // 64 bytes is more than the longest shortest form of a float or double.
        const auto r = std::to_chars(buf, buf + sizeof(buf), v);
        return std::string(buf, r.ptr);
    }

    // The same with a decimal point where it would read as an integer
    // literal: JPMML reads numeric attributes written so as a 32-bit int,
    // which wraps at 2^31 ("2147483648" is -2^31 to it).
    template <class T> std::string number_text(T v)
    {
        std::string s = shortest_text(v);
        // Finite texts without "." or "e" get ".0": 3.0f becomes "3.0" and 2147483648 becomes
        // "2147483648.0". "1e+20" stays as it is. NaN and INF are left unchanged.
        if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos)
            s += ".0";
        return s;
    }

} // namespace

std::string ModelExport::float_text(float v) { return number_text(v); }

std::string ModelExport::double_text(double v) { return number_text(v); }

// Labels keep the plain shortest form, so 1.0 is written "1". The same text appears in the
// DataDictionary Values, the probability field names and the Node scores.
std::string ModelExport::label_text(double v) { return shortest_text(v); }

// The result goes into an attribute value (see write_header).
std::string ModelExport::xml_escape(const std::string& s)
{
    std::string out;
    // The output is at least as long as the input, since every byte is kept or replaced by a
    // longer entity.
    out.reserve(s.size());
    for (const char ch : s) {
        // The unsigned view makes bytes 0x80 and above compare as large, so UTF-8 multibyte
        // sequences pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Tab, newline and carriage return become character references because an XML parser would
        // turn the literal characters in an attribute value into spaces.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            // Other control characters cannot stand in an XML 1.0 document at all.
            if (c < 0x20 || c == 0x7F)
                throw std::runtime_error("The version text holds a control character.");
            out += ch;
        }
    }
    return out;
}

// ---- node structure ------------------------------------------------------------

void ModelExport::write_node_structure(std::string& out, const tree_arrays_t& tree, float offset, float multiplier,
                                       exp_comparison_t comparison, uint32_t base, bool double_fields)
{
    // Nodes go at base + 1 + depth and their predicates one tab deeper. The caller chooses base so
    // the root Node sits one tab inside its TreeModel.
    const TreeView             v(tree);
    const std::vector<entry_t> e     = flatten_chained(v);
    auto                       score = [&](float value) {
        // The score is computed in float, as the float math context evaluates it. For example,
        // multiplier 0.1f times leaf 2.0 is 0.2f, written "0.2".
        const float s = multiplier * value + offset;
        if (!std::isfinite(value))
            throw std::runtime_error("Export is not supported for a tree leaf without a finite value.");
        if (!std::isfinite(s))
            throw std::runtime_error("A tree's score (learning rate times leaf value plus base score) is beyond the "
                                     "range of float.");
        return float_text(s);
    };
    // e[0] is the root. For a one-leaf tree it is the only entry, and the loop below writes
    // nothing.
    out += tabs(base) + "<Node score=\"" + score(e[0].value) + "\">\n";
    out += tabs(base + 1) + "<True/>\n";
    for (size_t i = 1; i < e.size(); i++) {
        const uint32_t k = e[i].depth;
        out += tabs(base + 1 + k) + "<Node score=\"" + score(e[i].value) + "\">\n";
        write_predicate(out, base + 2 + k, e[i], comparison, double_fields);
        close_nodes(out, e, i, base);
    }
    out += tabs(base) + "</Node>\n";
}

void ModelExport::write_node_structure_gb_r(std::string& out, const tree_arrays_t& tree, float offset,
                                            float multiplier, exp_comparison_t comparison)
{
    // Base 5 matches export_pmml's regression booster, where the TreeModel is at 4 tabs.
    write_node_structure(out, tree, offset, multiplier, comparison, 5, false);
}

void ModelExport::write_node_structure_gb_c(std::string& out, const tree_arrays_t& tree, float offset,
                                            float multiplier, exp_comparison_t comparison)
{
    // Base 8 matches write_boosting_segment's TreeModel at 7 tabs.
    write_node_structure(out, tree, offset, multiplier, comparison, 8, false);
}

void ModelExport::write_node_structure_rf_c(std::string& out, const tree_arrays_t& tree, double c0, double c1,
                                            exp_comparison_t comparison)
{
    // Only binary forests reach here. c0 and c1 are the first two class labels.
    const TreeView             v(tree);
    const std::vector<entry_t> e    = flatten_explicit(v);
    const uint32_t             base = 5;
    const std::string          t0 = label_text(c0), t1 = label_text(c1);
    // The root carries no score. Scores sit only on Nodes made from leaves, since a classification
    // TreeModel is written without returnLastPrediction.
    out += tabs(base) + "<Node>\n";
    out += tabs(base + 1) + "<True/>\n";
    for (size_t i = 0; i < e.size(); i++) {
        const uint32_t k = e[i].depth;
        // The distribution's record counts are the class probabilities.
        if (e[i].scored && !(e[i].value >= 0.0f && e[i].value <= 1.0f))
            throw std::runtime_error("Export is not supported for a classification leaf value outside [0, 1].");
        // Probabilities above 0.5 score class c1, and 0.5 itself scores c0. For example, 0.75 is
        // scored c1 with record counts 0.25 and 0.75.
        if (e[i].scored)
            out += tabs(base + 1 + k) + "<Node score=\"" + (e[i].value > 0.5f ? t1 : t0) + "\" recordCount=\"1.0\">\n";
        else
            out += tabs(base + 1 + k) + "<Node>\n";
        if (e[i].final)
            out += tabs(base + 2 + k) + "<True/>\n";
        else
            write_predicate(out, base + 2 + k, e[i], comparison, true);
        if (e[i].scored) {
            // 1 - p is computed in float. For p = 0.75 this is exactly 0.25.
            const float r0 = 1.0f - e[i].value;
            out += tabs(base + 2 + k) + "<ScoreDistribution value=\"" + t0 + "\" recordCount=\""
                + float_text(r0) + "\"/>\n";
            out += tabs(base + 2 + k) + "<ScoreDistribution value=\"" + t1 + "\" recordCount=\""
                + float_text(e[i].value) + "\"/>\n";
        }
        close_nodes(out, e, i, base);
    }
    out += tabs(base) + "</Node>\n";
}

// ---- the document ----------------------------------------------------------------

ModelExport::ModelExport(const std::string& path, const std::string& format,
                         const std::vector<std::shared_ptr<TreeEnsembleModel>>& ensembles,
                         dravik::ensemble_t ensemble_kind, double base_score, double learning_rate,
                         dravik::compare_t comparison, const std::vector<double>& class_labels, dravik::task_t task,
                         const std::string& version, bool float_target)
    : path_(path)
    , float_target_(float_target && task == dravik::regression)
{
    // Everything that can be checked is checked before the file is opened.
    if (format.compare(0, 4, "pmml") != 0)
        throw std::runtime_error("non-supported output file type (accepted types: pmml)");
    // An empty path is rejected here rather than by open(). The message then names an empty file.
    if (path.empty())
        throw std::runtime_error("could not open file " + path);
    // The kind is tested only for forest. Every other ensemble kind is written as a booster.
    const bool forest = ensemble_kind == dravik::ensemble_t::forest;
    if (task != dravik::classification && task != dravik::regression)
        throw std::runtime_error("The model's task is neither classification nor regression.");
    if (ensembles.empty())
        throw std::runtime_error("Export is not supported for models without trees.");
    uint64_t num_trees = 0;
    // A null ensemble counts as a model without trees.
    for (const auto& e : ensembles) {
        if (!e)
            throw std::runtime_error("Export is not supported for models without trees.");
        num_trees += e->trees.size();
    }
    if (num_trees == 0)
        throw std::runtime_error("Export is not supported for models without trees.");
    // A forest is averaged from one ensemble. Several ensembles are read only as a booster's
    // classes.
    if (forest && ensembles.size() != 1)
        throw std::runtime_error("A forest is exported from one ensemble of trees.");
    // The !(x > 0) form also rejects a NaN learning rate.
    if (!(learning_rate > 0.0) || !std::isfinite(learning_rate) || !std::isfinite(base_score))
        throw std::runtime_error("Export needs a positive finite learning rate and a finite base score.");
    // Both go into the trees' float scores.
    if (!(static_cast<float>(learning_rate) > 0.0f) || !std::isfinite(static_cast<float>(learning_rate))
        || !std::isfinite(static_cast<float>(base_score)))
        throw std::runtime_error("Export needs a learning rate and a base score within the range of float.");

    uint32_t num_classes = 2;
    if (task == dravik::classification)
        num_classes = forest ? ensembles[0]->num_classes : (ensembles.size() > 1 ? uint32_t(ensembles.size()) : 2u);
    if (task == dravik::classification) {
        if (forest && num_classes > 2)
            throw std::runtime_error("Export is not supported for multi-class random forest classification.");
        if (class_labels.size() != num_classes)
            throw std::runtime_error("The model has " + std::to_string(num_classes) + " classes, but "
                                     + std::to_string(class_labels.size()) + " class labels were given.");
        // std::set compares with <, so 0.0 and -0.0 count as the same label and are rejected as
        // duplicates.
        std::set<double> seen;
        for (double c : class_labels) {
            if (!std::isfinite(c))
                throw std::runtime_error("The class labels must be finite numbers.");
            if (!seen.insert(c).second)
                throw std::runtime_error("The class labels must be distinct.");
        }
    } else if (class_labels.size() > 2) {
        throw std::runtime_error("More than two class labels are only supported for boosting classification.");
    }
    // The version is escaped once here, before the file exists, so a control character fails
    // early.
    const std::string version_text = xml_escape(version);

    // Tree arrays, ensemble by ensemble; for a multi-class booster every class
    // has the same number of trees.
    std::vector<tree_arrays_t> trees;
    trees.reserve(num_trees);
    // Trees are stored class-major: class c's trees sit at c * per_class + j. export_pmml_mc
    // indexes them in this order.
    const uint64_t per_class = ensembles[0]->trees.size();
    for (const auto& e : ensembles) {
        if (e->trees.size() != per_class)
            throw std::runtime_error("The class ensembles of the booster differ in their number of trees.");
        for (const auto& t : e->trees) {
            // A tree with no nodes, or whose node vector disagrees with num_nodes, is refused
            // before its arrays are taken.
            if (!t || t->num_nodes == 0 || t->nodes.size() != t->num_nodes)
                throw std::runtime_error("Export is not supported for models without trees.");
            // A single tree that can send missing values left changes the missingValueStrategy of
            // every forest segment.
            any_missing_left_ = any_missing_left_ || t->missing_left;
            trees.push_back(arrays_of(t));
        }
    }
    uint64_t           max_feature = 0, num_nodes = 0;
    std::set<uint32_t> used;
    for (const auto& t : trees) {
        num_nodes += t.is_leaf.size();
        for (size_t i = 0; i < t.is_leaf.size(); i++)
            if (!t.is_leaf[i]) {
                // max_feature is 64-bit so that max_feature + 1 cannot wrap for feature
                // 0xFFFFFFFF.
                max_feature = std::max<uint64_t>(max_feature, t.feature[i]);
                used.insert(t.feature[i]);
            }
    }
    // The input fields x1 .. x(M+1), while their number stays within a bound
    // that follows the model's size; beyond it (a few splits on a huge
    // feature index) only the fields the trees test, so that the document
    // never grows with a feature index alone. Readers find fields by name.
    fields_.clear();
    // Example: 310 nodes give 16 * 310 = 4960, so a largest feature index up to 4959 lists every
    // field, unless kAllFieldsBound is larger. A model with no splits still declares x1.
    if (max_feature + 1 <= std::max<uint64_t>(kAllFieldsBound, 16 * num_nodes)) {
        for (uint64_t i = 1; i <= max_feature + 1; i++)
            fields_.push_back(static_cast<uint32_t>(i));
    } else {
        for (uint32_t f : used)
            fields_.push_back(f + 1);
    }

    // The document goes to a new file beside the output and replaces it at
    // the end, so a failure never leaves a truncated document.
    std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                        ^ (static_cast<uint64_t>(::getpid()) << 32));
    for (int attempt = 0; attempt < 64 && fd_ < 0; attempt++) {
        char suffix[40];
        std::snprintf(suffix, sizeof(suffix), ".tmp%016llx", static_cast<unsigned long long>(rng()));
        tmp_path_ = path_ + suffix;
        // The 0666 mode is reduced by the process umask.
        fd_       = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        throw std::runtime_error("could not open file " + path_);

    try {
        // Every comparison other than less_or_equal is written as lessThan.
        const exp_comparison_t cmp = comparison == dravik::compare_t::less_or_equal ? less_or_equal : less_than;
        const exp_model_t      model_type = task == dravik::classification ? classification : regression;
        // Only a booster with more than two classes uses one inner sum per class. Binary
        // classification and all forests share export_pmml.
        if (!forest && model_type == classification && num_classes > 2)
            export_pmml_mc(trees, base_score, learning_rate, cmp, class_labels, static_cast<uint32_t>(per_class),
                           version_text);
        else
            export_pmml(trees, forest ? random_forest : gradient_boosting, base_score, learning_rate, cmp,
                        class_labels, model_type, version_text);
        flush();
        // fsync puts the data on disk before the rename makes the file visible under the output
        // name.
        if (!write_failed_ && ::fsync(fd_) != 0)
            write_failed_ = true;
        const int closed = ::close(fd_);
        // fd_ is cleared before the checks that can throw, so the handler below does not close the
        // descriptor a second time.
        fd_              = -1;
        if (closed != 0 || write_failed_)
            throw std::runtime_error("could not write file " + path_);
        // rename within one directory replaces the old output in one step, so readers see either
        // the old document or the whole new one.
        if (::rename(tmp_path_.c_str(), path_.c_str()) != 0)
            throw std::runtime_error("could not write file " + path_);
    } catch (...) {
        // Any exception, including from flush or rename, removes the temporary file before it is
        // passed on.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        ::unlink(tmp_path_.c_str());
        throw;
    }
}

void ModelExport::line(uint32_t n, const std::string& text)
{
    // The indentation is not capped here. The tree writers use tabs() instead.
    buf_.append(n, '\t');
    buf_ += text;
    buf_ += '\n';
    // Large output is written out in pieces so the buffer stays near kFlushBytes. Text appended to
    // buf_ directly is checked only where the callers test the size.
    if (buf_.size() >= kFlushBytes)
        flush();
}

void ModelExport::flush()
{
    const char* p    = buf_.data();
    size_t      left = buf_.size();
    // write may store fewer bytes than asked, so the loop advances by what was written. An EINTR
    // interruption retries the same piece.
    while (left > 0 && !write_failed_) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            write_failed_ = true;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // The buffer is emptied even after a failure. Once write_failed_ is set, later calls write
    // nothing and throw again.
    buf_.clear();
    if (write_failed_)
        throw std::runtime_error("could not write file " + path_);
}

void ModelExport::write_header(const std::string& version)
{
    line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
    line(0, "<PMML xmlns=\"http://www.dmg.org/PMML-4_4\" xmlns:data=\"http://jpmml.org/jpmml-model/InlineTable\" "
            "version=\"4.4\">");
    line(1, "<Header>");
    // The version arrives already escaped by the constructor.
    line(2, "<Application name=\"Dravik\" version=\"" + version + "\"/>");
    // The timestamp is in UTC, marked by the trailing Z.
    line(2, "<Timestamp>" + utc_timestamp() + "</Timestamp>");
    line(1, "</Header>");
}

void ModelExport::write_data_dictionary(exp_model_t model_type, const std::vector<double>& class_labels)
{
    line(1, "<DataDictionary>");
    if (model_type == regression) {
        // float_target_ can be set only for regression, as the constructor requires.
        line(2, std::string("<DataField name=\"y\" optype=\"continuous\" dataType=\"")
                    + (float_target_ ? "float" : "double") + "\"/>");
    } else {
        line(2, "<DataField name=\"y\" optype=\"categorical\" dataType=\"float\">");
        for (double c : class_labels)
            line(3, "<Value value=\"" + label_text(c) + "\"/>");
        line(2, "</DataField>");
    }
    // Input fields come from fields_, which holds 1-based numbers matching field_name's x1 for
    // feature 0.
    for (const uint32_t i : fields_)
        line(2, "<DataField name=\"x" + std::to_string(i) + "\" optype=\"continuous\" dataType=\"float\"/>");
    line(1, "</DataDictionary>");
}

void ModelExport::write_mining_schema(uint32_t n, bool with_target)
{
    line(n, "<MiningSchema>");
    // The outer model names the target. Inner models leave it out (with_target false).
    if (with_target)
        line(n + 1, "<MiningField name=\"y\" usageType=\"target\"/>");
    for (const uint32_t i : fields_)
        line(n + 1, "<MiningField name=\"x" + std::to_string(i) + "\"/>");
    line(n, "</MiningSchema>");
}

void ModelExport::write_tree_schema(uint32_t n, const tree_arrays_t& tree, bool double_fields)
{
    line(n, "<MiningSchema>");
    // Each tree lists only the fields it splits on. Forest trees name the double(...) derived
    // fields.
    for (uint32_t f : used_features(tree))
        line(n + 1, "<MiningField name=\"" + field_name(f, double_fields) + "\"/>");
    line(n, "</MiningSchema>");
}

void ModelExport::write_regression_target(uint32_t n, double base_score)
{
    // The learning rate is in the trees' scores; the base score stays a
    // double here, added to their float sum.
    line(n, "<Targets>");
    // rescaleConstant adds the base score to the float sum of the segments.
    line(n + 1, "<Target field=\"y\" rescaleConstant=\"" + base_text(base_score) + "\"/>");
    line(n, "</Targets>");
}

std::string ModelExport::base_text(double base_score)
{
    // -0.0 compares equal to 0.0, so it is written "0.0" rather than the "-0.0" that double_text
    // would give.
    return base_score == 0.0 ? "0.0" : double_text(base_score);
}

std::string ModelExport::final_context(double base_score)
{
    // A classification booster's base score is the intercept of its final
    // model, which then computes in double: in float, a base score far from
    // the margins would round away their differences (softmax).
    return base_score == 0.0 ? " x-mathContext=\"float\"" : "";
}

// One tree of a booster's inner sum (classification documents): the segment
// at `n` tabs, its nodes at 8.
void ModelExport::write_boosting_segment(uint32_t n, uint32_t id, const tree_arrays_t& tree, float offset,
                                         float multiplier, exp_comparison_t comparison)
{
    // Both callers pass n = 6, which puts the TreeModel at 7 tabs and its root Node at 8, where
    // gb_c writes it.
    line(n, "<Segment id=\"" + std::to_string(id) + "\">");
    line(n + 1, "<True/>");
    line(n + 1, "<TreeModel functionName=\"regression\" noTrueChildStrategy=\"returnLastPrediction\" x-mathContext=\"float\">");
    write_tree_schema(n + 2, tree, false);
    std::string nodes;
    write_node_structure_gb_c(nodes, tree, offset, multiplier, comparison);
    // The node text bypasses line()'s size check. Callers flush after each segment.
    buf_ += nodes;
    line(n + 1, "</TreeModel>");
    line(n, "</Segment>");
}

void ModelExport::export_pmml(const std::vector<tree_arrays_t>& trees, exp_ensemble_t ensemble_type,
                              double base_score, double learning_rate, exp_comparison_t comparison,
                              const std::vector<double>& class_labels, exp_model_t model_type,
                              const std::string& version)
{
    const bool forest = ensemble_type == random_forest;
    // A booster's scores: learning rate times leaf value; its base score is a Target.
    const float lr = static_cast<float>(learning_rate);
    write_header(version);
    write_data_dictionary(model_type, class_labels);
    const std::string name = forest ? "Dravik Forest" : "Dravik Boosting";
    const std::string fn   = model_type == regression ? "regression" : "classification";
    // Forests keep the default math context. Boosters compute in float, as their scores do.
    line(1, "<MiningModel functionName=\"" + fn + "\" algorithmName=\"" + name + "\""
                + (forest ? "" : " x-mathContext=\"float\"") + ">");
    write_mining_schema(2, true);

    if (forest) {
        if (model_type == classification) {
            line(2, "<Output>");
            // The loop reads only labels 0 and 1, since the constructor allows at most two classes
            // for a forest.
            for (size_t c = 0; c < 2; c++) {
                const std::string l = label_text(class_labels.at(c));
                line(3, "<OutputField name=\"probability(" + l
                            + ")\" optype=\"continuous\" dataType=\"double\" feature=\"probability\" value=\"" + l
                            + "\"/>");
            }
            line(2, "</Output>");
        }
        line(2, "<LocalTransformations>");
        // Each input field gets a double copy, because forest predicates compare against double(x)
        // with widened thresholds.
        for (const uint32_t i : fields_) {
            const std::string x = "x" + std::to_string(i);
            line(3, "<DerivedField name=\"double(" + x + ")\" optype=\"continuous\" dataType=\"double\">");
            line(4, "<FieldRef field=\"" + x + "\"/>");
            line(3, "</DerivedField>");
        }
        line(2, "</LocalTransformations>");
        line(2, "<Segmentation multipleModelMethod=\"average\">");
        for (size_t t = 0; t < trees.size(); t++) {
            line(3, "<Segment id=\"" + std::to_string(t + 1) + "\">");
            line(4, "<True/>");
            // "none" applies when any tree has isMissing predicates. "nullPrediction" applies when
            // no tree routes missing values.
            const std::string missing = any_missing_left_ ? "none" : "nullPrediction";
            if (model_type == regression)
                line(4, "<TreeModel functionName=\"regression\" missingValueStrategy=\"" + missing
                            + "\" noTrueChildStrategy=\"returnLastPrediction\">");
            else
                line(4, "<TreeModel functionName=\"classification\" missingValueStrategy=\"" + missing + "\">");
            write_tree_schema(5, trees[t], true);
            std::string nodes;
            if (model_type == regression)
                write_node_structure(nodes, trees[t], 0.0f, 1.0f, comparison, 5, true);
            else
                write_node_structure_rf_c(nodes, trees[t], class_labels.at(0), class_labels.at(1), comparison);
            buf_ += nodes;
            line(4, "</TreeModel>");
            line(3, "</Segment>");
            if (buf_.size() >= kFlushBytes)
                flush();
        }
    } else if (model_type == regression) {
        // The base score is added once after the sum. The trees add nothing to it, since their
        // offset is 0.
        write_regression_target(2, base_score);
        line(2, "<Segmentation multipleModelMethod=\"sum\">");
        for (size_t t = 0; t < trees.size(); t++) {
            line(3, "<Segment id=\"" + std::to_string(t + 1) + "\">");
            line(4, "<True/>");
            line(4, "<TreeModel functionName=\"regression\" noTrueChildStrategy=\"returnLastPrediction\" x-mathContext=\"float\">");
            write_tree_schema(5, trees[t], false);
            std::string nodes;
            // Each leaf becomes learning rate times leaf value, computed in float.
            write_node_structure_gb_r(nodes, trees[t], 0.0f, lr, comparison);
            buf_ += nodes;
            line(4, "</TreeModel>");
            line(3, "</Segment>");
            if (buf_.size() >= kFlushBytes)
                flush();
        }
    } else {
        // The first segment sums the trees into the margin resValue, the
        // second turns it into the two class probabilities.
        line(2, "<Segmentation multipleModelMethod=\"modelChain\" x-missingPredictionTreatment=\"returnMissing\">");
        line(3, "<Segment id=\"1\">");
        line(4, "<True/>");
        line(4, "<MiningModel functionName=\"regression\" x-mathContext=\"float\">");
        write_mining_schema(5, false);
        line(5, "<Output>");
        line(6, "<OutputField name=\"resValue\" optype=\"continuous\" dataType=\"float\" isFinalResult=\"false\"/>");
        line(5, "</Output>");
        line(5, "<Segmentation multipleModelMethod=\"sum\">");
        for (size_t t = 0; t < trees.size(); t++) {
            // Every tree of the binary booster goes into one sum, since the model has a single
            // ensemble.
            write_boosting_segment(6, static_cast<uint32_t>(t + 1), trees[t], 0.0f, lr, comparison);
            if (buf_.size() >= kFlushBytes)
                flush();
        }
        line(5, "</Segmentation>");
        line(4, "</MiningModel>");
        line(3, "</Segment>");
        const std::string c0 = label_text(class_labels.at(0)), c1 = label_text(class_labels.at(1));
        line(3, "<Segment id=\"2\">");
        line(4, "<True/>");
        // With two tables, logit turns base score plus resValue into c1's probability, and c0
        // takes the rest.
        line(4, "<RegressionModel functionName=\"classification\" normalizationMethod=\"logit\""
                    + final_context(base_score) + ">");
        line(5, "<MiningSchema>");
        line(6, "<MiningField name=\"y\" usageType=\"target\"/>");
        line(6, "<MiningField name=\"resValue\"/>");
        line(5, "</MiningSchema>");
        line(5, "<Output>");
        for (const std::string& c : { c0, c1 })
            line(6, "<OutputField name=\"probability(" + c
                        + ")\" optype=\"continuous\" dataType=\"float\" feature=\"probability\" value=\"" + c
                        + "\"/>");
        line(5, "</Output>");
        line(5, "<RegressionTable intercept=\"" + base_text(base_score) + "\" targetCategory=\"" + c1 + "\">");
        line(6, "<NumericPredictor name=\"resValue\" coefficient=\"1.0\"/>");
        line(5, "</RegressionTable>");
        // The zero table gives c0 no score of its own.
        line(5, "<RegressionTable intercept=\"0.0\" targetCategory=\"" + c0 + "\"/>");
        line(4, "</RegressionModel>");
        line(3, "</Segment>");
    }
    line(2, "</Segmentation>");
    line(1, "</MiningModel>");
    line(0, "</PMML>");
}

void ModelExport::export_pmml_mc(const std::vector<tree_arrays_t>& trees, double base_score, double learning_rate,
                                 exp_comparison_t comparison, const std::vector<double>& class_labels,
                                 uint32_t trees_per_class, const std::string& version)
{
    // The learning rate is narrowed once and shared by every class's trees.
    const float lr = static_cast<float>(learning_rate);
    write_header(version);
    write_data_dictionary(classification, class_labels);
    line(1, "<MiningModel functionName=\"classification\" algorithmName=\"Dravik Boosting\" x-mathContext=\"float\">");
    write_mining_schema(2, true);
    line(2, "<Segmentation multipleModelMethod=\"modelChain\" x-missingPredictionTreatment=\"returnMissing\">");
    // K equals the number of class ensembles, as the constructor checked.
    const size_t K = class_labels.size();
    std::vector<std::string> labels;
    for (double c : class_labels)
        labels.push_back(label_text(c));
    for (size_t c = 0; c < K; c++) {
        line(3, "<Segment id=\"" + std::to_string(c + 1) + "\">");
        line(4, "<True/>");
        line(4, "<MiningModel functionName=\"regression\" x-mathContext=\"float\">");
        write_mining_schema(5, false);
        line(5, "<Output>");
        line(6, "<OutputField name=\"resValue(" + labels[c]
                    + ")\" optype=\"continuous\" dataType=\"float\" isFinalResult=\"false\"/>");
        line(5, "</Output>");
        line(5, "<Segmentation multipleModelMethod=\"sum\">");
        for (uint32_t j = 0; j < trees_per_class; j++) {
            // Class c's j-th tree is at c * trees_per_class + j, following the constructor's
            // class-major layout. at() throws if the vector is shorter.
            write_boosting_segment(6, j + 1, trees.at(c * uint64_t(trees_per_class) + j), 0.0f, lr, comparison);
            if (buf_.size() >= kFlushBytes)
                flush();
        }
        line(5, "</Segmentation>");
        line(4, "</MiningModel>");
        line(3, "</Segment>");
    }
    // Segment ids 1..K hold the per-class sums, so the final model gets id K + 1.
    line(3, "<Segment id=\"" + std::to_string(K + 1) + "\">");
    line(4, "<True/>");
    line(4, "<RegressionModel functionName=\"classification\" normalizationMethod=\"softmax\""
                + final_context(base_score) + ">");
    line(5, "<MiningSchema>");
    line(6, "<MiningField name=\"y\" usageType=\"target\"/>");
    for (const std::string& c : labels)
        line(6, "<MiningField name=\"resValue(" + c + ")\"/>");
    line(5, "</MiningSchema>");
    line(5, "<Output>");
    for (const std::string& c : labels)
        line(6, "<OutputField name=\"probability(" + c
                    + ")\" optype=\"continuous\" dataType=\"float\" feature=\"probability\" value=\"" + c + "\"/>");
    line(5, "</Output>");
    // Every class gets the same intercept plus its own resValue, and softmax over these K values
    // gives the class probabilities.
    for (const std::string& c : labels) {
        line(5, "<RegressionTable intercept=\"" + base_text(base_score) + "\" targetCategory=\"" + c + "\">");
        line(6, "<NumericPredictor name=\"resValue(" + c + ")\" coefficient=\"1.0\"/>");
        line(5, "</RegressionTable>");
    }
    line(4, "</RegressionModel>");
    line(3, "</Segment>");
    line(2, "</Segmentation>");
    line(1, "</MiningModel>");
    line(0, "</PMML>");
}

} // namespace tree
