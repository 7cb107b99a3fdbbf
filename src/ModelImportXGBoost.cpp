// XGBoost JSON reader. The document is walked as JSON (white space and key
// order do not matter) and only the members below are kept; features the
// node arrays cannot express (linear boosters, categorical splits, several
// classes or targets) are refused. A dart booster keeps its trees one level
// down ("gbtree") and predicts each tree times its "weight_drop" entry.
//
// Trees are placed by their "id", as XGBoost places them. XGBoost sends a
// sample whose value is not below the split value to the node after the left
// child, not to "right_children" (which only the missing-value direction
// uses): a tree whose right child is not the left child + 1 is refused.
// Split values are read straight into float32, as XGBoost reads them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "ModelImport.h"
#include "ModelImportJson.h"
#include "ModelImportUtil.h"
#include "OMP.h"

namespace tree {

namespace {

    using import_json::key_of;
    using import_json::kind_t;
    using import_json::member_t;
    using import_json::ROOT;

    enum : int {
        LEARNER = 1,
        BOOSTER,
        BOOSTER_NAME,
        MODEL,
        MODEL_PARAM,
        NUM_TREES,
        TREE_INFO,
        TREE_INFO_E,
        TREES,
        TREE,
        ID,
        LEFT,
        LEFT_E,
        RIGHT,
        RIGHT_E,
        COND,
        COND_E,
        INDEX,
        INDEX_E,
        DEFAULT_LEFT,
        DEFAULT_LEFT_E,
        SPLIT_TYPE,
        SPLIT_TYPE_E,
        TREE_PARAM,
        LEAF_VECTOR,
        LEARNER_PARAM,
        BASE_SCORE,
        NUM_CLASS,
        NUM_TARGET,
        NUM_FEATURE,
        OBJECTIVE,
        OBJECTIVE_NAME,
        DART_GBTREE,
        WEIGHT_DROP,
        WEIGHT_DROP_E,
        NODES
    };
    static_assert(NODES <= 64, "the keys met are kept as bits");

    const member_t SCHEMA[] = {
        { ROOT, "learner", LEARNER },
        { LEARNER, "gradient_booster", BOOSTER },
        { BOOSTER, "name", BOOSTER_NAME },
        { BOOSTER, "model", MODEL },
        { BOOSTER, "gbtree", DART_GBTREE },
        { DART_GBTREE, "model", MODEL },
        { BOOSTER, "weight_drop", WEIGHT_DROP },
        { WEIGHT_DROP, nullptr, WEIGHT_DROP_E },
        { MODEL, "gbtree_model_param", MODEL_PARAM },
        { MODEL_PARAM, "num_trees", NUM_TREES },
        { MODEL, "tree_info", TREE_INFO },
        { TREE_INFO, nullptr, TREE_INFO_E },
        { MODEL, "trees", TREES },
        { TREES, nullptr, TREE },
        { TREE, "id", ID },
        { TREE, "left_children", LEFT },
        { LEFT, nullptr, LEFT_E },
        { TREE, "right_children", RIGHT },
        { RIGHT, nullptr, RIGHT_E },
        { TREE, "split_conditions", COND },
        { COND, nullptr, COND_E },
        { TREE, "split_indices", INDEX },
        { INDEX, nullptr, INDEX_E },
        { TREE, "default_left", DEFAULT_LEFT },
        { DEFAULT_LEFT, nullptr, DEFAULT_LEFT_E },
        { TREE, "split_type", SPLIT_TYPE },
        { SPLIT_TYPE, nullptr, SPLIT_TYPE_E },
        { TREE, "tree_param", TREE_PARAM },
        { TREE_PARAM, "size_leaf_vector", LEAF_VECTOR },
        { LEARNER, "learner_model_param", LEARNER_PARAM },
        { LEARNER_PARAM, "base_score", BASE_SCORE },
        { LEARNER_PARAM, "num_class", NUM_CLASS },
        { LEARNER_PARAM, "num_target", NUM_TARGET },
        { LEARNER_PARAM, "num_feature", NUM_FEATURE },
        { LEARNER, "objective", OBJECTIVE },
        { OBJECTIVE, "name", OBJECTIVE_NAME },
    };

    // One tree as the file gives it.
    struct tree_t {
        int64_t               id = -1;
        std::vector<int32_t>  left, right;
        std::vector<float>    cond;
        std::vector<uint32_t> index;
        std::vector<uint8_t>  default_left;
        uint64_t              seen        = 0; // the keys met, by node
        bool                  categorical = false;
        bool                  vector_leaf = false;
    };

    struct Document {
        std::function<void(const std::string&)> fail; // throws
        uint64_t                                 seen = 0;
        std::string                              booster, objective, base_score;
        uint64_t                                 num_trees = 0, num_class = 0, num_target = 1, num_feature = 0;
        bool                                     multi_class = false;
        std::vector<tree_t>                      trees;
        // Where the trees stand: "model" met directly in "gradient_booster"
        // and within its "gbtree" (dart's place); dart's weights.
        uint64_t           models = 0;
        bool               in_dart = false, model_in_dart = false;
        std::vector<float> weight_drop;

        [[noreturn]] void malformed(int node)
        {
            const bool list = node == TREE_INFO_E || node == LEFT_E || node == RIGHT_E || node == COND_E
                || node == INDEX_E || node == DEFAULT_LEFT_E || node == SPLIT_TYPE_E || node == WEIGHT_DROP_E;
            fail(std::string("malformed \"") + key_of(SCHEMA, node) + (list ? "\" list" : "\""));
            throw std::logic_error("unreachable");
        }
        [[noreturn]] void out_of_range(const char* what)
        {
            fail("tree " + std::to_string(trees.size() - 1) + " has a " + what + " out of range");
            throw std::logic_error("unreachable");
        }

        void start(int node, bool array)
        {
            const bool want_array = node == TREE_INFO || node == TREES || node == LEFT || node == RIGHT
                || node == COND || node == INDEX || node == DEFAULT_LEFT || node == SPLIT_TYPE || node == WEIGHT_DROP;
            const bool want_object = node == ROOT || node == LEARNER || node == BOOSTER || node == MODEL
                || node == MODEL_PARAM || node == TREE || node == TREE_PARAM || node == LEARNER_PARAM
                || node == OBJECTIVE || node == DART_GBTREE;
            if (!(array ? want_array : want_object))
                malformed(node);
            mark(node);
            if (node == TREE)
                trees.emplace_back();
            if (node == DART_GBTREE)
                in_dart = true;
            if (node == MODEL) {
                // A second "model" would mix two lists of trees.
                if (++models > 1)
                    repeated(MODEL);
                model_in_dart = in_dart;
            }
        }
        void end(int node)
        {
            if (node == DART_GBTREE)
                in_dart = false;
        }

        // Each tree's factor. A gbtree booster (also one without a name)
        // holds its trees in "model", a dart booster in "gbtree"'s "model"
        // and predicts tree i times "weight_drop"[i] (XGBoost fails at
        // prediction without the entry; entries beyond the trees are not read).
        std::vector<float> tree_weights(bool named) const
        {
            const bool dart = named && booster == "dart";
            if (named && !dart && booster != "gbtree")
                fail("non-supported booster " + booster);
            if (models > 0 && model_in_dart != dart)
                fail(dart ? "booster dart holds its trees outside \"gbtree\""
                          : "booster gbtree holds its trees within \"gbtree\"");
            if (!dart)
                return std::vector<float>(trees.size(), 1.0f);
            if (weight_drop.size() < trees.size())
                fail("\"weight_drop\" holds " + std::to_string(weight_drop.size()) + " weights for "
                     + std::to_string(trees.size()) + " trees");
            return weight_drop;
        }
        void repeated(int node) { fail(std::string("repeated key \"") + import_json::member_key_of(SCHEMA, node) + "\""); }

        // Which keys were met: the document's, and each tree's own.
        void mark(int node)
        {
            if (node >= ID && node <= LEAF_VECTOR && !trees.empty())
                trees.back().seen |= uint64_t(1) << node;
            else
                seen |= uint64_t(1) << node;
        }

        // A parameter XGBoost writes as an integer in quotes.
        uint64_t count(int node, kind_t kind, const char* s, size_t len)
        {
            uint64_t v = 0;
            if ((kind != kind_t::string && kind != kind_t::number) || !import_json::integer_text(s, len, &v))
                malformed(node);
            return v;
        }
        std::string text(int node, kind_t kind, const char* s, size_t len)
        {
            if (kind != kind_t::string)
                malformed(node);
            return std::string(s, len);
        }

        void value(int node, kind_t kind, const char* s, size_t len)
        {
            mark(node);
            const bool number = kind == kind_t::number;
            switch (node) {
            case BOOSTER_NAME:
                booster = text(node, kind, s, len);
                return;
            case OBJECTIVE_NAME:
                objective = text(node, kind, s, len);
                return;
            case BASE_SCORE:
                base_score = text(node, kind, s, len);
                return;
            case NUM_TREES:
                num_trees = count(node, kind, s, len);
                return;
            case NUM_CLASS:
                num_class = count(node, kind, s, len);
                return;
            case NUM_TARGET:
                num_target = count(node, kind, s, len);
                return;
            case NUM_FEATURE:
                num_feature = count(node, kind, s, len);
                return;
            case LEAF_VECTOR:
                trees.back().vector_leaf = count(node, kind, s, len) > 1;
                return;
            case TREE_INFO_E: {
                int64_t c = 0;
                if (!number || !import_json::integer_text(s, len, &c))
                    malformed(node);
                multi_class = multi_class || c != 0;
                return;
            }
            case ID: {
                int64_t id = 0;
                if (!number || !import_json::integer_text(s, len, &id) || id < 0)
                    malformed(node);
                trees.back().id = id;
                return;
            }
            case LEFT_E:
            case RIGHT_E: {
                int64_t c = 0;
                if (!number || !import_json::integer_text(s, len, &c))
                    malformed(node);
                if (c < -1 || c > 0x7FFFFFFF)
                    out_of_range("child index");
                (node == LEFT_E ? trees.back().left : trees.back().right).push_back(static_cast<int32_t>(c));
                return;
            }
            case COND_E: {
                float       x    = 0.0f;
                const char* stop = nullptr;
                if (!number || !import_util::parse_f32_saturating(s, s + len, &x, &stop) || stop != s + len)
                    malformed(node);
                trees.back().cond.push_back(x);
                return;
            }
            case WEIGHT_DROP_E: {
                // Read as float, as XGBoost keeps them.
                float       w    = 0.0f;
                const char* stop = nullptr;
                if (!number || !import_util::parse_f32_saturating(s, s + len, &w, &stop) || stop != s + len)
                    malformed(node);
                weight_drop.push_back(w);
                return;
            }
            case INDEX_E: {
                uint64_t f = 0;
                if (!number || !import_json::integer_text(s, len, &f))
                    malformed(node);
                if (f > 0x7FFFFFFFu)
                    out_of_range("split feature");
                trees.back().index.push_back(static_cast<uint32_t>(f));
                return;
            }
            case DEFAULT_LEFT_E: {
                // Numbers 0 and 1 (XGBoost 2) or booleans.
                if ((kind != kind_t::number && kind != kind_t::boolean) || len != 1 || (s[0] != '0' && s[0] != '1'))
                    malformed(node);
                trees.back().default_left.push_back(s[0] == '1');
                return;
            }
            case SPLIT_TYPE_E: {
                int64_t t = 0;
                if (!number || !import_json::integer_text(s, len, &t))
                    malformed(node);
                trees.back().categorical = trees.back().categorical || t != 0;
                return;
            }
            default:
                malformed(node); // a scalar where an object or a list belongs
            }
        }
    };

    enum class number_form_t { number, no_digits, not_number };

    // How XGBoost 2 reads a parameter's text as a number: an optional '-',
    // digits with an optional point, an optional exponent whose digits may be
    // left out (then the mantissa alone counts); all of it, nothing around.
    // Ten or more significant digits, or an exponent of 10000 or more in
    // magnitude, make it no number. *end: the end of what is read; *nonzero:
    // a digit other than 0 in the mantissa.
    number_form_t xgboost_number_form(const char* b, const char* e, const char** end, bool* nonzero)
    {
        auto        digit = [&](const char* q) { return q < e && *q >= '0' && *q <= '9'; };
        const char* p     = b;
        if (p < e && *p == '-')
            p++;
        int  digits = 0, significant = 0;
        bool point = false;
        for (; p < e && (digit(p) || (*p == '.' && !point)); p++) {
            if (*p == '.') {
                point = true;
                continue;
            }
            digits++;
            significant += significant > 0 || *p != '0';
        }
        *end     = p;
        *nonzero = significant > 0;
        if (p < e && (*p == 'e' || *p == 'E')) {
            const char* q = p + 1;
            if (q < e && (*q == '-' || *q == '+'))
                q++;
            int exponent = 0;
            for (; digit(q); q++)
                exponent += exponent > 0 || *q != '0';
            if (q > p + 1 && digit(q - 1))
                *end = q;
            if (exponent > 4)
                return number_form_t::not_number;
            p = q;
        }
        if (p != e || b == e || significant >= 10)
            return number_form_t::not_number;
        return digits == 0 ? number_form_t::no_digits : number_form_t::number;
    }

    // The double of a float, on its bits: a thread that flushes subnormals
    // would read a subnormal float as 0 in any float operation.
    double widened(float f)
    {
        const uint32_t u        = f32_bits(f);
        const uint32_t exponent = (u >> 23) & 0xFF;
        const uint32_t mantissa = u & 0x7FFFFFu;
        double         d        = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -149)
                                                : std::ldexp(static_cast<double>(mantissa | 0x800000u),
                                                             static_cast<int>(exponent) - 150);
        return (u >> 31) ? -d : d;
    }

    // XGBoost's margin of a logistic base score b in (0, 1): -log(1 / b - 1),
    // every step in float. Each step is done here in double and rounded to
    // float, which gives the float step's result exactly (a double holds
    // more than twice a float's digits); the operands are normal doubles.
    // An exact 0 is +0, as before.
    float xgboost_logit(float b)
    {
        const float q = static_cast<float>(1.0 / widened(b));
        const float x = static_cast<float>(static_cast<double>(q) - 1.0);
        return 0.0f - std::log(x);
    }

    // XGBoost's margin of an exponential-link base score b > 0: log(b) in
    // float, glibc's logf, which is not always the float nearest the log
    // ("0.99486": -0.005153262, the nearest being -0.0051532616). Run in the
    // IEEE mode, as the module's denormals-are-zero would read a subnormal b
    // as 0.
    float xgboost_log(float b)
    {
        OMP::BodyMode ieee(0x1F80);
        return std::log(b);
    }

} // namespace

void ModelImport::parse_XGBoost_json()
{
    split_value_field_ = "split_conditions";
    // XGBoost's binary form (save_model to a ".ubj" name) opens its object
    // with a key length's type marker where JSON has a quote or a blank.
    {
        char head[2] = { 0, 0 };
        file_stream_.read(head, 2);
        if (file_stream_.gcount() == 2 && head[0] == '{' && head[1] != '\0'
            && std::strchr("iUIlL$#", head[1]) != nullptr)
            fail("the file is UBJSON (XGBoost's binary JSON, which save_model writes for a \".ubj\" name), which "
                 "is not read: save the model with a \".json\" name");
        file_stream_.clear();
        file_stream_.seekg(0);
    }
    Document doc;
    doc.fail = [this](const std::string& what) { fail(what); };
    import_json::walk(file_stream_, doc, SCHEMA, sizeof SCHEMA / sizeof SCHEMA[0], doc.fail);
    auto has = [](uint64_t seen, int node) { return (seen >> node) & 1; };

    // What the node arrays cannot hold.
    const std::vector<float> weights = doc.tree_weights(has(doc.seen, BOOSTER_NAME));
    for (const tree_t& t : doc.trees)
        if (t.categorical)
            fail("non-supported categorical split");
    // Several targets also place trees in groups other than 0 ("tree_info").
    if (doc.num_target > 1)
        fail("non-supported multi-target model");
    if (doc.num_class > 1 || doc.multi_class)
        fail("non-supported multi-class model");
    for (const tree_t& t : doc.trees)
        if (t.vector_leaf)
            fail("non-supported multi-target model");

    if (!has(doc.seen, NUM_TREES))
        fail("parse error 13");
    if (doc.num_trees > 0xFFFFFFFFu)
        fail("parse error 13");
    num_trees_ = static_cast<uint32_t>(doc.num_trees);
    if (!has(doc.seen, TREES))
        fail("parse error 14");
    if (doc.trees.size() != doc.num_trees)
        fail("\"num_trees\" is " + std::to_string(doc.num_trees) + ", the file holds "
             + std::to_string(doc.trees.size()) + " trees");

    // XGBoost puts each tree at the position its id gives.
    std::vector<size_t> at(doc.trees.size(), SIZE_MAX);
    for (size_t k = 0; k < doc.trees.size(); k++) {
        const tree_t& t = doc.trees[k];
        if (!has(t.seen, ID))
            fail("parse error 15");
        if (static_cast<uint64_t>(t.id) >= at.size() || at[t.id] != SIZE_MAX)
            fail("tree ids are not 0 to " + std::to_string(at.size() - 1) + " (id " + std::to_string(t.id) + ")");
        at[t.id] = k;
    }

    for (size_t pos = 0; pos < at.size(); pos++) {
        tree_t& t = doc.trees[at[pos]];
        cur_tree_id_ = static_cast<uint32_t>(t.id);
        clear_working_tree();
        if (!has(t.seen, LEFT))
            fail("parse error 16");
        if (!has(t.seen, RIGHT))
            fail("parse error 17");
        const size_t n = t.left.size();
        if (t.right.size() != n)
            fail("parse error 18");
        if (!has(t.seen, COND))
            fail("parse error 19");
        if (t.cond.size() != n)
            fail("parse error 20");
        if (!has(t.seen, INDEX))
            fail("parse error 21");
        if (t.index.size() != n)
            fail("parse error 22");
        const std::string name = "tree " + std::to_string(pos);
        const float       w    = weights[pos];
        // XGBoost refuses a tree without the missing-value directions.
        if (!has(t.seen, DEFAULT_LEFT))
            fail("no \"default_left\" list defined for " + name);
        if (t.default_left.size() != n)
            fail("malformed \"default_left\" list");
        for (size_t i = 0; i < n; i++) {
            const bool leaf = t.left[i] == -1;
            if (!leaf && static_cast<int64_t>(t.right[i]) != static_cast<int64_t>(t.left[i]) + 1)
                fail(name + " has a right child that is not its left child + 1 (\"right_children\")");
            cur_tree_node_id_.push_back(static_cast<uint32_t>(i));
            cur_tree_node_is_leaf_.push_back(leaf);
            cur_tree_node_left_child_.push_back(leaf ? 0 : static_cast<uint32_t>(t.left[i]));
            cur_tree_node_right_child_.push_back(t.right[i] == -1 ? 0 : static_cast<uint32_t>(t.right[i]));
            // XGBoost sends a sample left when its value is below the float32 split value.
            cur_tree_node_threshold_.push_back(leaf ? 0.0f : import_util::strict_from_lt_f32(t.cond[i]));
            // dart: the leaf times its tree's weight, in float as XGBoost multiplies them.
            cur_tree_node_leaf_value_.push_back(leaf ? t.cond[i] * w : 0.0f);
            cur_tree_node_feature_.push_back(t.index[i]);
            // NaN goes left where the flag is set.
            cur_tree_node_missing_left_.push_back(t.default_left[i] && !leaf);
        }
        t = tree_t(); // the file's arrays are no longer needed
        // Pruned nodes stay in XGBoost's arrays without a parent: drop them.
        commit_tree(true);
    }

    if (!has(doc.seen, NUM_FEATURE) || doc.num_feature > 0xFFFFFFFFu)
        fail("number of features not defined");
    num_features_       = static_cast<uint32_t>(doc.num_feature);
    num_features_valid_ = true;
    check_features_below(num_features_);

    // XGBoost 2 writes the base score as a number in quotes, XGBoost 3 as a
    // list in quotes; one value per target. A text XGBoost 2 does not read as
    // a number it reads as its default 0.5 (a list too), and it reads a
    // number into a float: both are refused here where they would change the
    // score. A list is read as XGBoost 3 writes it, its value as XGBoost 2
    // reads a number; the messages give XGBoost 2.1's reading, which for a
    // list is 0.5 whatever it holds.
    if (!has(doc.seen, BASE_SCORE))
        fail("no base_score parameter defined");
    const std::string& text      = doc.base_score;
    const bool         long_text = text.size() > 40;
    const std::string  shown     = text.substr(0, 40) + (long_text ? "..." : "");
    const bool         list      = !text.empty() && text[0] == '[';
    float              read_as   = 0.0f; // the float XGBoost reads
    // What XGBoost 2.1 reads the text as, for a message.
    auto xgboost_reads = [&](const char* value) {
        return list ? std::string(" (XGBoost 2.1 reads any bracketed text as 0.5)")
                    : std::string(" (XGBoost 2.1 reads it as ") + value + ")";
    };
    {
        const std::string quoted     = "\"base_score\" \"" + shown + "\"";
        auto              not_number = [&] { fail(quoted + " is not a number" + xgboost_reads("0.5")); };
        const char*       b          = text.data();
        const char*       e          = b + text.size();
        if (list) {
            b++;
            while (e > b && import_util::is_blank(*(e - 1)))
                e--;
            if (e == b || *(e - 1) != ']')
                not_number();
            e--;
            while (b < e && import_util::is_blank(*b))
                b++;
            const char* comma = std::find(b, e, ',');
            if (comma != e)
                fail("non-supported multi-target model");
            while (e > b && import_util::is_blank(*(e - 1)))
                e--;
        }
        const char* end_of_number = nullptr;
        bool        nonzero       = false;
        switch (xgboost_number_form(b, e, &end_of_number, &nonzero)) {
        case number_form_t::number:
            break;
        case number_form_t::no_digits:
            fail(quoted + " has no digits" + xgboost_reads("0"));
        default:
            not_number();
        }
        // Beyond even long double's exponents: as far out of range as inf or 0.
        double score = 0.0;
        if (!import_util::parse_f64_saturating(b, end_of_number, &score, &end_of_number)) {
            const char* x = std::find_if(b, end_of_number, [](char c) { return c == 'e' || c == 'E'; });
            score         = (x + 1 < end_of_number && x[1] == '-' ? 0.0 : HUGE_VAL) * (*b == '-' ? -1.0 : 1.0);
        }
        // XGBoost's float: beyond its range +-inf, below half its smallest
        // subnormal 0 (compared in double, as the thread flushes subnormals).
        const double magnitude = std::fabs(score);
        if (magnitude >= 0x1.ffffffp127)
            fail(quoted + " is beyond the float range" + xgboost_reads(score < 0 ? "-inf" : "inf"));
        if (nonzero && magnitude <= 0x1p-150)
            fail(quoted + " is below the float range" + xgboost_reads("0"));
        // As XGBoost reads it: straight into a float.
        const char* stop = nullptr;
        if (!import_util::parse_f32_saturating(b, end_of_number, &read_as, &stop))
            read_as = import_util::f32_nearest(score);
    }

    if (!has(doc.seen, OBJECTIVE_NAME))
        fail("no objective defined");
    const std::string& objective = doc.objective;
    if (objective.compare(0, 6, "multi:") == 0)
        fail("non-supported multi-class model");
    // The stored base score is a prediction; the trees add to its margin.
    // binary:logitraw predicts the margin itself, its base score included.
    if (objective == "binary:hinge")
        fail("non-supported objective binary:hinge (its prediction is a step of the margin)");
    if (objective == "binary:logistic" || objective == "reg:logistic") {
        // XGBoost's margin -log(1 / b - 1), in float from the float it reads:
        // one that rounds to 1 is outside (0, 1), and at or below 2^-128 the
        // margin is -inf.
        const float b = read_as;
        if (!(f32_bits(b) > 0 && f32_bits(b) < 0x3F800000u))
            fail("base_score outside (0, 1) for objective " + objective);
        const float margin = xgboost_logit(b);
        if (std::isinf(margin))
            fail("base_score " + shown + " gives " + (list ? "" : "XGBoost 2.1 ") + "a margin of -inf for objective "
                 + objective + (list ? xgboost_reads("") : ""));
        base_score_ = margin;
        link_       = link_t::logistic;
    } else if (objective == "count:poisson" || objective == "reg:gamma" || objective == "reg:tweedie"
               || objective == "survival:cox" || objective == "survival:aft") {
        if (!(f32_bits(read_as) > 0 && f32_bits(read_as) < 0x80000000u)) // a subnormal b is above 0
            fail("base_score not positive for objective " + objective);
        base_score_ = widened(xgboost_log(read_as));
        link_       = link_t::exponential;
    } else if (objective == "reg:squarederror" || objective == "reg:linear" || objective == "reg:squaredlogerror"
               || objective == "reg:pseudohubererror" || objective == "reg:absoluteerror"
               || objective == "reg:quantileerror" || objective == "binary:logitraw"
               || objective.compare(0, 5, "rank:") == 0) {
        base_score_ = widened(read_as); // XGBoost's margin: the float it reads
        link_       = link_t::identity;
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
