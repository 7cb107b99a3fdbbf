// PMML reader: a line-based tokenizer (one tag is complete on its line, as
// PMML converters write them) that calls process_pmml for every start,
// empty-element and end tag, and connect_nodes, which turns the Node elements
// of one TreeModel into a binary tree.
//
// A Node is evaluated as PMML does: its children are tried in order, the
// first whose predicate holds is taken (a True child always, a False child
// never), and when none holds the Node's own score is the result under
// noTrueChildStrategy "returnLastPrediction"; under the default
// "returnNullPrediction" the document gives no prediction there, which the
// tree form cannot carry: a document whose rows can reach a scored Node that
// way is refused (an unscored one stays a leaf without a value, which the
// models built from an import refuse). A SimplePredicate becomes an inner node whose left child is taken
// when the predicate holds ("greater" operators swap the children); its
// threshold is converted to the strict test "x < t" on float32 inputs,
// reading the value at the precision of the field (float fields as float32,
// double, integer and derived double fields as float64).
//
// Missing values take the direction the document gives them, where it is one
// per split:
// - a CompoundPredicate "or" of isMissing and a comparison of one field holds
//   for a missing value (under any missingValueStrategy);
// - missingValueStrategy "none" (the default): a comparison with a missing
//   value fails, and the next sibling is tried;
// - "defaultChild": a missing value goes to the Node's defaultChild, which
//   a split can follow when the siblings before it test the same field (the
//   binary splits converters write);
// - "nullPrediction": the document gives no prediction; the tree form has no
//   such outcome, so a missing value takes our rule (right, as a failed
//   comparison of a "less" predicate).
// Other strategies, missing-value replacements and missing values other than
// NaN are refused. Splits that no row can reach through one side (a binary
// split's second predicate, whose other side is an unscored Node) lose that
// side, so that such Nodes do not become leaves without a value.
//
// The trees combine as the document's models combine them: a Segmentation
// sums or averages its Segments, a modelChain gives its last Segment's value,
// a Segment whose predicate is False does not count, a Target rescales
// the value of the model that holds it, and a target field of dataType float
// rounds the result to float. A classification booster is a chain
// whose last Segment is the RegressionModel that converters write (logit of
// one margin, softmax of one margin per class; an intercept of the margins'
// tables is the base score). A TreeModel that is the
// document's model is a forest of one tree (classification) or a booster of
// one tree (regression). Whatever else changes a score (other predicates of
// a Segment, other Targets, value restrictions and outlier treatments of
// fields, derived fields other than casts, values JPMML fails to type for an
// integer target or rounds to infinity inside the model, chains whose value
// JPMML does not find, fields that are no numeric inputs) is refused with a
// message that names it, and so is what JPMML refuses as invalid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

using namespace std::string_view_literals;

namespace {

    constexpr uint8_t START_TAG = 0;
    constexpr uint8_t EMPTY_TAG = 1;
    constexpr uint8_t END_TAG   = 2;

    constexpr uint32_t UNSET = 0xFFFFFFFFu;

    // "x" followed by decimal digits: the number, 0 when the name has another form.
    uint64_t indexed_name_number(const std::string& name)
    {
        if (name.size() < 2 || name[0] != 'x' || name.size() > 12)
            return 0;
        uint64_t v = 0;
        for (size_t i = 1; i < name.size(); i++) {
            if (name[i] < '0' || name[i] > '9')
                return 0;
            v = v * 10 + uint64_t(name[i] - '0');
        }
        return v;
    }

    bool is_x_digits(const std::string& name)
    {
        if (name.size() < 2 || name[0] != 'x')
            return false;
        for (size_t i = 1; i < name.size(); i++)
            if (name[i] < '0' || name[i] > '9')
                return false;
        return true;
    }

    // A split value as JPMML reads it for the field's type (as Java's
    // Float.parseFloat or Double.parseDouble): beyond the type's range +-inf,
    // below half its smallest subnormal +-0.
    template <class T> bool split_value(const std::string& s, T* v)
    {
        const char* b = s.data();
        const char* e = b + s.size();
        while (b < e && import_util::is_blank(*b))
            b++;
        while (e > b && import_util::is_blank(*(e - 1)))
            e--;
        const char* stop = nullptr;
        if constexpr (std::is_same<T, float>::value) {
            if (import_util::parse_f32_saturating(b, e, v, &stop))
                return stop == e;
            // Beyond double's range: +-inf or +-0 in either type.
            double d = 0.0;
            if (!import_util::parse_f64_saturating(b, e, &d, &stop))
                return false;
            *v = static_cast<float>(d);
            return stop == e;
        } else {
            return import_util::parse_f64_saturating(b, e, v, &stop) && stop == e;
        }
    }

    // An integer of at most 7 digits with an optional sign: float32 holds it.
    bool short_integer_text(const std::string& s)
    {
        const size_t b = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (s.size() <= b || s.size() - b > 7)
            return false;
        for (size_t i = b; i < s.size(); i++)
            if (s[i] < '0' || s[i] > '9')
                return false;
        return true;
    }

    // The number a PMML version starts with: Nyoka writes "4.4.1", which
    // JPMML reads; nothing but this number is kept of it.
    bool version_number(const std::string& s, float* v)
    {
        const char* b = s.data();
        const char* e = b + s.size();
        while (b < e && import_util::is_blank(*b))
            b++;
        const char* stop = nullptr;
        return import_util::parse_real(b, e, v, &stop);
    }

} // namespace

namespace {

    // Character classes of the tokenizer, looked up once per character (a
    // search of a set per character costs several times more).
    constexpr uint8_t CHAR_BLANK    = 1;  // white space inside a line
    constexpr uint8_t CHAR_NAME_END = 2;  // ends a tag name
    constexpr uint8_t CHAR_ATTR_END = 4;  // ends an attribute name
    constexpr uint8_t CHAR_NUL      = 8;  // the string's terminator (or a NUL in the line)

    struct char_classes_t {
        uint8_t of[256] = {};
        constexpr char_classes_t()
        {
            for (const unsigned char c : { ' ', '\t', '\r' })
                of[c] = CHAR_BLANK | CHAR_NAME_END | CHAR_ATTR_END;
            of[static_cast<unsigned char>('/')] = CHAR_NAME_END | CHAR_ATTR_END;
            of[static_cast<unsigned char>('>')] = CHAR_NAME_END | CHAR_ATTR_END;
            of[static_cast<unsigned char>('=')] = CHAR_ATTR_END;
            of[0]                               = CHAR_NUL;
        }
    };
    constexpr char_classes_t CHAR_CLASSES;

    inline uint8_t char_class(char c) { return CHAR_CLASSES.of[static_cast<unsigned char>(c)]; }

    // The first position at or after p of a character of class `ends` in the
    // line s of length L (s[L] is its terminator); npos when there is none.
    inline size_t scan_to(const char* s, size_t L, size_t p, uint8_t ends)
    {
        for (;;) {
            while (!(char_class(s[p]) & (ends | CHAR_NUL)))
                p++;
            if (char_class(s[p]) & ends)
                return p;
            if (p >= L)
                return std::string::npos;
            p++; // a NUL inside the line
        }
    }

    // The first position at or after p that is no blank; npos at the line's end.
    inline size_t skip_blanks(const char* s, size_t L, size_t p)
    {
        while (char_class(s[p]) & CHAR_BLANK)
            p++;
        return p < L ? p : std::string::npos;
    }

    // The first position at or after p that is no blank, or L; runs of tabs
    // or spaces (indentation) are taken 8 at a time.
    inline size_t skip_indentation(const char* s, size_t L, size_t p)
    {
        constexpr uint64_t TABS = 0x0909090909090909ull, SPACES = 0x2020202020202020ull;
        while (p + 8 <= L) {
            uint64_t w;
            std::memcpy(&w, s + p, 8);
            if (w != TABS && w != SPACES)
                break;
            p += 8;
        }
        while (char_class(s[p]) & CHAR_BLANK)
            p++;
        return p;
    }

    // The first position of c at or after p in s of length L, L when none.
    inline size_t find_char(const char* s, size_t L, size_t p, char c)
    {
        const void* f = p < L ? std::memchr(s + p, c, L - p) : nullptr;
        return f != nullptr ? static_cast<size_t>(static_cast<const char*>(f) - s) : L;
    }

    // The first position of c at or after a position (L: none); a search is
    // kept for later positions up to what it found.
    struct next_of_t {
        const char* s;
        size_t      L;
        char        c;
        size_t      from_ = std::string::npos, found_ = 0;
        size_t      operator()(size_t from)
        {
            if (from_ > from || found_ < from) {
                from_  = from;
                found_ = find_char(s, L, from, c);
            }
            return found_;
        }
    };

    inline bool same_text(const std::string& a, const char* b, size_t n)
    {
        return a.size() == n && (n == 0 || (a[0] == b[0] && std::memcmp(a.data() + 1, b + 1, n - 1) == 0));
    }

    // Replaces the predefined entities and character references of an
    // attribute value; false for any other use of '&'.
    bool unescape_xml(std::string* s)
    {
        size_t amp = std::string::npos;
        for (size_t i = 0; i < s->size() && amp == std::string::npos; i++)
            if ((*s)[i] == '&' || (*s)[i] == '<')
                amp = i;
        if (amp == std::string::npos)
            return true;
        if (s->find('<') != std::string::npos)
            return false;
        std::string out(*s, 0, amp);
        for (size_t i = amp; i < s->size();) {
            const char c = (*s)[i];
            if (c != '&') {
                out.push_back(c);
                i++;
                continue;
            }
            const size_t semi = s->find(';', i);
            if (semi == std::string::npos)
                return false;
            const std::string_view e(s->data() + i + 1, semi - i - 1);
            if (e == "lt"sv)
                out.push_back('<');
            else if (e == "gt"sv)
                out.push_back('>');
            else if (e == "amp"sv)
                out.push_back('&');
            else if (e == "quot"sv)
                out.push_back('"');
            else if (e == "apos"sv)
                out.push_back('\'');
            else if (e.size() > 1 && e[0] == '#') {
                const bool hex = e[1] == 'x';
                const char* b  = e.data() + (hex ? 2 : 1);
                const char* t  = e.data() + e.size();
                uint32_t    cp = 0;
                const auto  r  = std::from_chars(b, t, cp, hex ? 16 : 10);
                if (b == t || r.ec != std::errc() || r.ptr != t || cp == 0 || cp > 0x10FFFF
                    || (cp >= 0xD800 && cp <= 0xDFFF))
                    return false;
                // UTF-8, as the document's own characters are kept.
                if (cp < 0x80) {
                    out.push_back(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else if (cp < 0x10000) {
                    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                }
            } else {
                return false;
            }
            i = semi + 1;
        }
        *s = std::move(out);
        return true;
    }

} // namespace

// Tags are read in every form XML gives them here: an element with no content
// written as a start and an end tag is handed on as an empty-element tag,
// attributes may have white space around '=' and single quotes, and an
// Extension (vendor data, which changes no score) is skipped with everything
// inside it.
void ModelImport::parse_pmml()
{
    // The open elements: the names in stack[0, open), slots above kept for reuse.
    std::vector<std::string> stack;
    size_t                   open = 0;
    std::vector<std::string> names, values;
    std::string              line;
    uint32_t                 line_no = 0;

    // A start tag whose content has not begun yet: its end tag may follow.
    // Its name is stack[depth], which stays while it is open.
    struct pending_t {
        bool                     open = false;
        std::vector<std::string> names, values;
        uint32_t                 depth = 0, line = 0;
    } pending;
    auto flush = [&]() {
        if (!pending.open)
            return;
        pending.open = false;
        process_pmml(stack[pending.depth], pending.names, pending.values, pending.depth, START_TAG, pending.line);
    };
    // Inside an Extension: the stack size at which it opened (0: outside).
    size_t skip = 0;
    // A byte order mark is no text.
    if (file_stream_.peek() == 0xEF) {
        char mark[3] = {};
        if (!file_stream_.read(mark, 3) || std::memcmp(mark, "\xEF\xBB\xBF", 3) != 0) {
            file_stream_.clear();
            file_stream_.seekg(0);
        }
    }

    while (std::getline(file_stream_, line)) {
        line_no++;
        size_t      L = line.size();
        const char* s = line.c_str();
        next_of_t next_lt { s, L, '<' }, next_amp { s, L, '&' };
        size_t p = 0;
        while (p < L) {
            // Text content: anything but white space is content of the open element.
            const size_t i    = skip_indentation(s, L, p);
            const bool   text = i < L && s[i] != '<';
            const size_t lt   = text ? next_lt(i + 1) : i;
            if (text) {
                // XML has no text outside the root element (JPMML refuses it).
                if (open == 0)
                    fail_line("text outside the root element PMML at line ", line_no);
                if (skip == 0 && pending.open)
                    flush();
            }
            if (lt >= L)
                break;
            p = lt + 1;
            if (p >= L)
                fail_line("malformed tag at line ", line_no);
            if (s[p] == '?') {
                // The XML declaration or a processing instruction: no
                // content, also where it goes on over lines.
                size_t e = line.find("?>", p + 1);
                while (e == std::string::npos) {
                    if (!std::getline(file_stream_, line))
                        fail_line("malformed tag at line ", line_no);
                    line_no++;
                    L        = line.size();
                    s        = line.c_str();
                    next_lt  = { s, L, '<' };
                    next_amp = { s, L, '&' };
                    e        = line.find("?>");
                }
                p = e + 2;
                continue;
            }
            if (s[p] == '!')
                fail_line("non-supported comment or markup declaration at line ", line_no);
            if (s[p] == '/') {
                p++;
                const size_t q = scan_to(s, L, p, CHAR_NAME_END);
                if (q == std::string::npos)
                    fail_line("malformed end tag at line ", line_no);
                if (open == 0 || !same_text(stack[open - 1], s + p, q - p))
                    fail_line("mismatched end tag at line ", line_no);
                p = skip_blanks(s, L, q);
                if (p == std::string::npos || s[p] != '>')
                    fail_line("malformed end tag at line ", line_no);
                p++;
                open--;
                if (skip != 0) {
                    if (open < skip)
                        skip = 0;
                    continue;
                }
                if (pending.open && pending.depth == open) {
                    // No content: the element is an empty one.
                    pending.open = false;
                    process_pmml(stack[open], pending.names, pending.values, pending.depth, EMPTY_TAG,
                                 pending.line);
                    continue;
                }
                flush();
                names.clear();
                values.clear();
                process_pmml(stack[open], names, values, static_cast<uint32_t>(open), END_TAG, line_no);
                continue;
            }
            const size_t q = scan_to(s, L, p, CHAR_NAME_END);
            if (q == std::string::npos || q == p)
                fail_line("malformed tag at line ", line_no);
            // The name goes to the slot above the open elements; it is kept
            // there (opened) only for a start tag.
            if (open == stack.size())
                stack.emplace_back();
            std::string& name = stack[open];
            name.assign(s + p, q - p);
            p = q;
            names.clear();
            values.clear();
            bool empty = false;
            for (;;) {
                if (p >= L)
                    fail_line("malformed tag at line ", line_no); // the tag goes on past the line
                const char c = s[p];
                if (char_class(c) & CHAR_BLANK) {
                    p++;
                } else if (c == '/') {
                    if (p + 1 >= L || s[p + 1] != '>')
                        fail_line("malformed empty element tag at line ", line_no);
                    p += 2;
                    empty = true;
                    break;
                } else if (c == '>') {
                    p++;
                    break;
                } else {
                    const size_t n_end = scan_to(s, L, p, CHAR_ATTR_END);
                    if (n_end == std::string::npos)
                        fail_line("malformed tag at line ", line_no);
                    const char*  attr   = s + p;
                    const size_t attr_n = n_end - p;
                    const size_t eq     = skip_blanks(s, L, n_end);
                    if (eq == std::string::npos || s[eq] != '=')
                        fail_line("no value assigned to attribute " + std::string(attr, attr_n) + " at line ", line_no);
                    const size_t quote = skip_blanks(s, L, eq + 1);
                    if (quote == std::string::npos || (s[quote] != '"' && s[quote] != '\''))
                        fail_line("attribute value expected to be between double quotes at line ", line_no);
                    const size_t close = find_char(s, L, quote + 1, s[quote]);
                    if (close >= L)
                        fail_line("attribute value does not have ending double quote at line ", line_no);
                    values.emplace_back(s + quote + 1, close - quote - 1);
                    if ((next_amp(quote + 1) < close || next_lt(quote + 1) < close) && !unescape_xml(&values.back()))
                        fail_line("non-supported character reference in attribute " + std::string(attr, attr_n)
                                      + " at line ",
                                  line_no);
                    for (const std::string& seen : names)
                        if (same_text(seen, attr, attr_n))
                            fail_line("duplicate attribute " + std::string(attr, attr_n) + " at line ", line_no);
                    names.emplace_back(attr, attr_n);
                    p = close + 1;
                }
            }
            if (skip != 0) {
                if (!empty)
                    open++;
                continue;
            }
            if (name == "Extension"sv && open != 0) {
                // Vendor data: skipped as a whole; it is no content of its parent.
                if (!empty) {
                    open++;
                    skip = open;
                }
                continue;
            }
            flush();
            const uint32_t depth = static_cast<uint32_t>(open);
            if (empty) {
                process_pmml(name, names, values, depth, EMPTY_TAG, line_no);
                continue;
            }
            // The root is handed on at once: it is checked before anything else.
            if (depth == 0) {
                process_pmml(name, names, values, depth, START_TAG, line_no);
            } else {
                pending.open  = true;
                pending.depth = depth;
                pending.line  = line_no;
                pending.names.swap(names);
                pending.values.swap(values);
            }
            open++;
        }
    }

    if (tree_node_is_leaf_.empty())
        throw std::runtime_error("Could not parse any trees from PMML");
    // A document cut short would give a model with some of its trees missing.
    if (open != 0)
        fail_line("no end tag for root element PMML in line ", line_no);
    pmml_check_fields_read();
    pmml_target_fields();
    pmml_combine_models();
    pmml_single_tree_model();
    if (used_features_.empty() && !feature_names_.empty()) {
        size_t i = 0;
        while (i + 1 < feature_names_.size() && is_x_digits(feature_names_[i]))
            i++;
        fail_line("no features could be parsed (might be due to non-supported format): input field " + feature_names_[i]
                      + " is not named x and its column number (x1, x2, ...; the first DataField is the target) in line ",
                  i < pmml_field_line_.size() ? pmml_field_line_[i] : 0);
    }
}

// JPMML compares a string input as text (a cast of it reads the number the
// text gives) and reads a boolean one as 0 or 1 (other values fail the row),
// a date or time one not from a number; it fails the rows that read a weight
// field of the document's MiningSchema, and checks the values of a field it
// reads against its Values and Intervals. Our trees compare numbers: such
// fields are refused where a split reads them.
void ModelImport::pmml_check_fields_read() const
{
    for (size_t i = 0; i < pmml_field_read_.size() && i < feature_data_types_.size(); i++) {
        const std::string& dt = feature_data_types_[i];
        if (!pmml_field_read_[i])
            continue;
        if (dt != "double" && dt != "float" && dt != "integer" && (dt != "string" || pmml_field_read_[i] & READ_DIRECT))
            fail_line("non-supported dataType " + dt + " of input field " + feature_names_[i] + " in line ",
                      pmml_field_line_.at(i));
        static const char* const value_messages[] = { "", "non-supported Value element in line ",
                                                      "non-supported missing value in line ",
                                                      "non-supported Interval element in line " };
        if (pmml_field_value_line_.at(i) != 0)
            fail_line(value_messages[pmml_field_value_kind_.at(i)], pmml_field_value_line_[i]);
    }
    for (const pmml_weight_field_t& w : pmml_weight_fields_) {
        const auto it = feature_position_.find(w.name);
        if (it != feature_position_.end() && it->second < pmml_field_read_.size() && pmml_field_read_[it->second])
            fail_line("non-supported usageType " + w.usage + " of MiningField element " + w.name + " in line ", w.line);
    }
}

ModelImport::pmml_el ModelImport::pmml_element(const std::string& name)
{
    // The frequent names first; every model element of PMML 4.4.
    static constexpr std::pair<std::string_view, pmml_el> names[] = {
        { "Node"sv, pmml_el::node },
        { "SimplePredicate"sv, pmml_el::simple_predicate },
        { "True"sv, pmml_el::is_true },
        { "ScoreDistribution"sv, pmml_el::score_distribution },
        { "Segment"sv, pmml_el::segment },
        { "TreeModel"sv, pmml_el::tree_model },
        { "MiningSchema"sv, pmml_el::mining_schema },
        { "MiningField"sv, pmml_el::mining_field },
        { "False"sv, pmml_el::is_false },
        { "CompoundPredicate"sv, pmml_el::compound_predicate },
        { "OutputField"sv, pmml_el::output_field },
        { "DataField"sv, pmml_el::data_field },
        { "Value"sv, pmml_el::value },
        { "DerivedField"sv, pmml_el::derived_field },
        { "Target"sv, pmml_el::target },
        { "MiningModel"sv, pmml_el::mining_model },
        { "Segmentation"sv, pmml_el::segmentation },
        { "RegressionModel"sv, pmml_el::regression_model },
        { "RegressionTable"sv, pmml_el::regression_table },
        { "NumericPredictor"sv, pmml_el::numeric_predictor },
        { "LocalTransformations"sv, pmml_el::local_transformations },
        { "DataDictionary"sv, pmml_el::data_dictionary },
        { "Interval"sv, pmml_el::interval },
        { "Apply"sv, pmml_el::apply },
        { "TargetValue"sv, pmml_el::target_value },
        { "SimpleSetPredicate"sv, pmml_el::simple_set_predicate },
        { "SurrogatePredicate"sv, pmml_el::surrogate_predicate },
        { "CategoricalPredictor"sv, pmml_el::categorical_predictor },
        { "PredictorTerm"sv, pmml_el::predictor_term },
        { "Regression"sv, pmml_el::regression },
        { "DecisionTree"sv, pmml_el::decision_tree },
        { "AnomalyDetectionModel"sv, pmml_el::model },
        { "AssociationModel"sv, pmml_el::model },
        { "BayesianNetworkModel"sv, pmml_el::model },
        { "BaselineModel"sv, pmml_el::model },
        { "ClusteringModel"sv, pmml_el::model },
        { "GaussianProcessModel"sv, pmml_el::model },
        { "GeneralRegressionModel"sv, pmml_el::model },
        { "NaiveBayesModel"sv, pmml_el::model },
        { "NearestNeighborModel"sv, pmml_el::model },
        { "RuleSetModel"sv, pmml_el::model },
        { "SequenceModel"sv, pmml_el::model },
        { "SupportVectorMachineModel"sv, pmml_el::model },
        { "TextModel"sv, pmml_el::model },
        { "TimeSeriesModel"sv, pmml_el::model },
        { "NeuralNetwork"sv, pmml_el::model },
        { "Scorecard"sv, pmml_el::model },
    };
    for (const auto& [n, el] : names)
        if (n.size() == name.size() && n == name)
            return el;
    return pmml_el::other;
}

const std::string& ModelImport::pmml_required(const pmml_tag_t& tag, const char* n, const char* message) const
{
    const std::string* v = tag.attr(n);
    if (v == nullptr)
        fail_line(message, tag.line);
    return *v;
}

void ModelImport::pmml_number_error(uint32_t line) const
{
    throw std::invalid_argument("invalid number at line " + std::to_string(line) + " in " + file_path_);
}

float ModelImport::pmml_float(const pmml_tag_t& tag, const std::string& s) const
{
    float v = 0.0f;
    if (!import_util::parse_real_text(s, &v))
        pmml_number_error(tag.line);
    return v;
}

double ModelImport::pmml_double(const pmml_tag_t& tag, const std::string& s) const
{
    double v = 0.0;
    if (!import_util::parse_real_text(s, &v))
        pmml_number_error(tag.line);
    return v;
}

// Hands the tag to the handlers of its element's families, in this order:
// derived fields, data fields, end tags, segmentation, schema, targets,
// regression tables, tree nodes, predicates, transformations.
void ModelImport::process_pmml(const std::string& name, const std::vector<std::string>& attr_names,
                               const std::vector<std::string>& attr_values, uint32_t depth, uint8_t kind,
                               uint32_t line)
{
    const pmml_el el = pmml_element(name);
    const pmml_tag_t tag { name, attr_names, attr_values, depth, kind, line, el };
    if (depth == 0)
        pmml_root(tag);

    // Inside a CompoundPredicate only its two SimplePredicate parts may stand.
    if (compound_depth_ != NO_NODE && !(kind == EMPTY_TAG && el == pmml_el::simple_predicate)
        && !(kind == END_TAG && el == pmml_el::compound_predicate))
        fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);

    if ((derived_depth_ != NO_NODE || el == pmml_el::derived_field) && pmml_derived_field(tag))
        return;
    if ((el == pmml_el::data_field || el == pmml_el::value || el == pmml_el::interval) && pmml_data_field(tag))
        return;
    if (kind == END_TAG) {
        pmml_end_tag(tag);
        return;
    }
    switch (el) {
    case pmml_el::mining_model:
    case pmml_el::regression_model:
    case pmml_el::model:
    case pmml_el::segmentation:
    case pmml_el::segment:
        pmml_segmentation_element(tag);
        return;
    case pmml_el::tree_model:
        if (!pmml_segmentation_element(tag))
            pmml_tree_element(tag);
        return;
    case pmml_el::is_true:
    case pmml_el::is_false:
    case pmml_el::simple_predicate:
    case pmml_el::compound_predicate:
    case pmml_el::simple_set_predicate:
        if (!pmml_segmentation_element(tag))
            pmml_predicate_element(tag);
        return;
    case pmml_el::surrogate_predicate:
        pmml_predicate_element(tag);
        return;
    case pmml_el::mining_schema:
    case pmml_el::mining_field:
    case pmml_el::output_field:
        pmml_schema_element(tag);
        return;
    case pmml_el::target:
    case pmml_el::target_value:
        pmml_target_element(tag);
        return;
    case pmml_el::regression_table:
    case pmml_el::numeric_predictor:
    case pmml_el::categorical_predictor:
    case pmml_el::predictor_term:
        pmml_regression_table(tag);
        return;
    case pmml_el::node:
    case pmml_el::score_distribution:
    case pmml_el::regression:
    case pmml_el::decision_tree:
        pmml_tree_element(tag);
        return;
    case pmml_el::local_transformations:
    case pmml_el::apply:
        pmml_transformations(tag);
        return;
    case pmml_el::data_dictionary:
        // A document has one DataDictionary (JPMML refuses a second one).
        if (data_dictionary_seen_)
            fail_line("non-supported second DataDictionary element in line ", line);
        data_dictionary_seen_  = true;
        data_dictionary_depth_ = depth;
        // An empty DataDictionary ends as one with content does.
        if (kind == EMPTY_TAG)
            pmml_end_tag({ name, {}, {}, depth, END_TAG, line, el });
        return;
    default:
        return;
    }
}

void ModelImport::pmml_root(const pmml_tag_t& tag)
{
    if (tag.kind == START_TAG) {
        if (tag.name != "PMML"sv)
            fail_line("root element does not equal PMML in line ", tag.line);
        if (!version_number(pmml_required(tag, "version", "no PMML version defined for PMML  element in line "),
                            &pmml_version_))
            pmml_number_error(tag.line);
    } else if (tag.kind == EMPTY_TAG || tag.name != "PMML"sv) {
        fail_line("no end tag for root element PMML in line ", tag.line);
    }
}

void ModelImport::pmml_end_tag(const pmml_tag_t& tag)
{
    // The end of a CompoundPredicate: its two parts test one field.
    if (compound_depth_ != NO_NODE && tag.el == pmml_el::compound_predicate) {
        if (compound_missing_ == NO_NODE || compound_entry_ == NO_NODE
            || cur_tree_node_feature_[compound_entry_] != compound_missing_)
            fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);
        cur_tree_pmml_entry_[compound_entry_].missing_own = true;
        compound_depth_                                   = NO_NODE;
        return;
    }
    if (tag.el == pmml_el::data_dictionary) {
        pmml_data_dictionary_end(tag.line);
    } else if (tag.el == pmml_el::tree_model) {
        in_tree_model_ = false;
        if (pmml_open_.empty() || pmml_open_.back().what != OPEN_MODEL)
            fail_line("non-supported TreeModel element in line ", tag.line);
        connect_nodes(tag.line);
        pmml_tree_model_.push_back(pmml_open_.back().index);
        pmml_keep_reached_leaves();
    } else if (tag.el == pmml_el::local_transformations) {
        in_local_transformations_ = false;
    }
    // The tokenizer pairs the tags: an end tag at the depth of the
    // innermost open structure element closes it.
    if (!pmml_open_.empty() && pmml_open_.back().depth == tag.depth) {
        // No field is looked up in a closed model: its MiningSchema's names go.
        if (pmml_open_.back().what == OPEN_MODEL)
            pmml_models_[pmml_open_.back().index].schema_fields = decltype(pmml_model_t::schema_fields)();
        pmml_open_.pop_back();
    }
}

// ---- fields

// DataFields, their Values and Intervals; start, empty and end tags.
bool ModelImport::pmml_data_field(const pmml_tag_t& tag)
{
    if (tag.el == pmml_el::data_field) {
        if (tag.kind == END_TAG) {
            in_target_data_field_ = false;
            in_input_data_field_  = false;
            return true;
        }
        // The fields are declared in the DataDictionary only (JPMML reads no
        // DataField elsewhere); the inputs are numbered when it ends.
        if (data_dictionary_depth_ == NO_NODE || tag.depth != data_dictionary_depth_ + 1) {
            const std::string* name = tag.attr("name");
            fail_line("non-supported DataField element " + (name != nullptr ? *name + " " : std::string())
                          + "outside the DataDictionary in line ",
                      tag.line);
        }
        const std::string& n  = pmml_required(tag, "name", "no name attribute defined for DataField element in line ");
        const std::string& op
            = pmml_required(tag, "optype", "no optype attribute defined for DataField element in line ");
        const std::string& dt
            = pmml_required(tag, "dataType", "no dataType attribute defined for DataField element in line ");
        // A field has one declaration (JPMML refuses a second). The table
        // is rebuilt without the target at the end of the DataDictionary.
        if (!feature_position_.emplace(n, static_cast<uint32_t>(feature_names_.size())).second)
            fail_line("duplicate DataField element " + n + " in line ", tag.line);
        // (JPMML refuses a document with another optype.)
        const uint8_t optype = pmml_optype(op);
        if (optype == OPTYPE_KEPT)
            fail_line("non-supported optype " + op + " of DataField element " + n + " in line ", tag.line);
        feature_names_.push_back(n);
        feature_op_types_.push_back(op);
        feature_data_types_.push_back(dt);
        pmml_field_line_.push_back(tag.line);
        pmml_field_optype_.push_back(optype);
        pmml_field_value_line_.push_back(0);
        pmml_field_value_kind_.push_back(VALUE_OK);
        // A categorical input is refused where a split compares it (JPMML
        // fails the row); the others compare as numbers.
        const bool input = feature_names_.size() > 1;
        // A target's type is the type of the value (a string target gives
        // text); an input of another type than a number's is refused where
        // a split reads it (at the end).
        if (!input && dt != "integer" && dt != "float" && dt != "double")
            fail_line("non-supported dataType " + dt + " of target field " + n + " in line ", tag.line);
        if (tag.kind == START_TAG) {
            if (!input && n == "y" && op == "categorical") {
                in_target_data_field_ = true;
                num_classes_          = 0;
                num_classes_valid_    = true;
                class_labels_.clear();
            }

            // Every field after the first (the target) is an input.
            in_input_data_field_ = feature_names_.size() > 1 && !in_target_data_field_;
        }
        return true;
    }

    // An input value declared missing is compared as a number by our trees:
    // only NaN, which they see as missing, can be. Valid or invalid values
    // and intervals make the other values invalid, which the trees cannot
    // tell apart: refused where a split reads the field (JPMML checks no
    // other field's values).
    if (in_input_data_field_ && (tag.el == pmml_el::value || tag.el == pmml_el::interval)) {
        if (tag.kind == END_TAG)
            return true;
        uint8_t kind = VALUE_OK;
        if (tag.el == pmml_el::interval) {
            kind = VALUE_INTERVAL;
        } else {
            const std::string* property = tag.attr("property");
            const std::string* v        = tag.attr("value");
            float              x        = 0.0f;
            if (property == nullptr || *property != "missing")
                kind = VALUE_ELEMENT;
            else if (v == nullptr || !import_util::parse_real_text(*v, &x) || !std::isnan(x))
                kind = VALUE_MISSING;
        }
        const size_t i = pmml_field_value_line_.size() - 1;
        if (kind != VALUE_OK && pmml_field_value_line_[i] == 0) {
            pmml_field_value_line_[i] = tag.line;
            pmml_field_value_kind_[i] = kind;
        }
        return true;
    }

    // The classes of the categorical target; values marked missing or
    // invalid are no classes.
    if (in_target_data_field_ && tag.el == pmml_el::value) {
        const std::string& v = pmml_required(tag, "value", "no value attribute defined for Value element in line ");
        const std::string* property = tag.attr("property");
        if (property == nullptr || *property == "valid") {
            // One class per value (JPMML reads a value given twice as one class).
            const float label = pmml_float(tag, v);
            if (std::find(class_labels_.begin(), class_labels_.end(), label) != class_labels_.end())
                fail_line("duplicate Value element " + v + " in line ", tag.line);
            class_labels_.push_back(label);
            num_classes_++;
        }
        return true;
    }
    return false;
}

void ModelImport::pmml_data_dictionary_end(uint32_t line)
{
    data_dictionary_depth_ = NO_NODE;
    if (feature_names_.empty())
        fail("no features defined");
    // The first field declared is the target.
    target_names_.push_back(feature_names_.front());
    target_op_types_.push_back(feature_op_types_.front());
    target_data_types_.push_back(feature_data_types_.front());
    feature_names_.erase(feature_names_.begin());
    feature_op_types_.erase(feature_op_types_.begin());
    feature_data_types_.erase(feature_data_types_.begin());
    pmml_field_line_.erase(pmml_field_line_.begin());
    pmml_field_optype_.erase(pmml_field_optype_.begin());
    pmml_field_value_line_.erase(pmml_field_value_line_.begin());
    pmml_field_value_kind_.erase(pmml_field_value_kind_.begin());
    pmml_field_read_.assign(feature_names_.size(), 0);
    indexed_feature_names_ = !feature_names_.empty();
    for (const auto& f : feature_names_)
        indexed_feature_names_ = indexed_feature_names_ && is_x_digits(f);
    used_features_.clear();
    feature_position_.clear();
    for (size_t i = 0; i < feature_names_.size(); i++) {
        feature_position_.emplace(feature_names_[i], static_cast<uint32_t>(i));
        if (!indexed_feature_names_)
            continue;
        // x1 is input column 0; x0 or a number beyond 31 bits names no column.
        const uint64_t k = indexed_name_number(feature_names_[i]);
        if (k == 0 || k > 0x80000000ull)
            fail_line("non-supported feature name " + feature_names_[i] + " at line ", line);
        used_features_.push_back(static_cast<uint32_t>(k - 1));
    }
}

// MiningSchemas with their MiningFields, and OutputFields: the fields a model
// sees and gives.
bool ModelImport::pmml_schema_element(const pmml_tag_t& tag)
{
    if (tag.el == pmml_el::mining_schema) {
        if (pmml_model_t* m = pmml_owner())
            m->has_schema = true;
        return true;
    }
    static const std::string replacement = "missingValueReplacement";
    if (tag.el == pmml_el::mining_field) {
        if (find_attribute(tag.attr_names, replacement) >= 0)
            fail_line("non-supported missingValueReplacement attribute in line ", tag.line);
        const std::string* outliers = tag.attr("outliers");
        if (outliers != nullptr && *outliers != "asIs")
            fail_line("non-supported outliers attribute in line ", tag.line);
        // Only a value an integer field cannot hold is invalid (the fields
        // declare no valid values): it would be replaced, where our trees
        // compare it.
        const std::string* invalid = tag.attr("invalidValueTreatment");
        const std::string* n       = tag.attr("name");
        if (invalid != nullptr && (*invalid == "asMissing" || *invalid == "asValue") && n != nullptr) {
            const auto it = feature_position_.find(*n);
            if (it != feature_position_.end() && feature_data_types_[it->second] == "integer")
                fail_line("non-supported invalidValueTreatment attribute in line ", tag.line);
        }
        // The model's target field, which its Targets name (none: they name no field).
        const std::string* usage = tag.attr("usageType");
        const std::string* op    = tag.attr("optype");
        pmml_model_t*      m     = pmml_owner();
        // JPMML reads every usage of a nested model's MiningField as an
        // input's; in the document's model it uses a value given for a group
        // or order field (or a usage it does not know) as an input's, and
        // fails the rows that read a frequencyWeight or analysisWeight
        // field: such a field is refused where a split reads it (at the end).
        if (usage != nullptr && (*usage == "frequencyWeight" || *usage == "analysisWeight") && m != nullptr
            && m == &pmml_models_[0])
            pmml_weight_fields_.push_back({ n != nullptr ? *n : std::string(), *usage, tag.line });
        const bool target = usage != nullptr && (*usage == "target" || *usage == "predicted");
        // JPMML gives the value the MiningField's optype where it differs
        // from the field's, and the field's own where the MiningField treats
        // invalid values (else the value passes on as the model around it
        // gives it); an optype it does not know is none.
        pmml_model_t::schema_field_t listed { OPTYPE_KEPT, tag.line };
        const std::string*           invalid_value = tag.attr("invalidValueReplacement");
        if (!target && n != nullptr && (op != nullptr || invalid != nullptr || invalid_value != nullptr)) {
            const auto    it       = feature_position_.find(*n);
            const uint8_t declared = it != feature_position_.end() && it->second < pmml_field_optype_.size()
                ? pmml_field_optype_[it->second]
                : OPTYPE_CONTINUOUS; // a derived field
            const uint8_t given    = op != nullptr ? pmml_optype(*op) : OPTYPE_KEPT;
            if (given != OPTYPE_KEPT && given != declared)
                listed.optype = given;
            else if ((invalid != nullptr && (*invalid == "asIs" || *invalid == "asMissing" || *invalid == "asValue"))
                     || invalid_value != nullptr)
                listed.optype = declared;
        }
        // (JPMML refuses a field listed twice.)
        if (m != nullptr && n != nullptr && !m->schema_fields.emplace(*n, listed).second)
            fail_line("duplicate MiningField element " + *n + " in line ", tag.line);
        if (target && m != nullptr && n != nullptr) {
            if (m->target_field_set)
                fail_line("non-supported second target MiningField element in line ", tag.line);
            m->target_field_set = true;
            m->target_field     = *n;
            // Nyoka declares the target last: it would be read as an input.
            const auto it = feature_position_.find(*n);
            if (m == &pmml_models_[0] && it != feature_position_.end() && it->second < pmml_field_optype_.size()
                && pmml_field_optype_[it->second] == OPTYPE_CATEGORICAL)
                fail_line("non-supported optype categorical of input field " + *n
                              + " (the first DataField is the target, the others are inputs) in line ",
                          pmml_field_line_.at(it->second));
        }
        return true;
    }
    if (tag.el == pmml_el::output_field) {
        // A field of the model's own value, as a later model of a chain reads it.
        const std::string* n       = tag.attr("name");
        const std::string* feature = tag.attr("feature");
        pmml_model_t*      m       = pmml_owner();
        if (m != nullptr)
            m->has_output = true;
        if (m != nullptr && n != nullptr && tag.kind == EMPTY_TAG
            && (feature == nullptr || *feature == "predictedValue"))
            m->outputs.push_back(*n);
        if (tag.kind != EMPTY_TAG)
            return true;
        // Its description.
        const std::string& o
            = pmml_required(tag, "name", "no name attribute defined for OutputField element in line ");
        if (o == "xgbValue")
            return true;
        output_names_.push_back(o);
        output_op_types_.push_back(
            pmml_required(tag, "optype", "no optype attribute defined for OutputField element in line "));
        output_data_types_.push_back(
            pmml_required(tag, "dataType", "no dataType attribute defined for OutputField element in line "));
        return true;
    }
    return false;
}

uint8_t ModelImport::pmml_optype(const std::string& op)
{
    return op == "continuous" ? OPTYPE_CONTINUOUS
        : op == "categorical" ? OPTYPE_CATEGORICAL
        : op == "ordinal"     ? OPTYPE_ORDINAL
                              : OPTYPE_KEPT;
}

uint32_t ModelImport::pmml_feature(const std::string& field, uint32_t line, bool* double_valued)
{
    // JPMML evaluates no model of a Segment whose predicate is False: what
    // its splits read is no value JPMML checks or compares.
    bool evaluated = true;
    // Positions are those of the DataDictionary's inputs (as many as
    // used_features_ holds when they are numbered).
    auto numeric = [&](uint32_t position, uint8_t read) {
        if (position >= pmml_field_read_.size())
            fail_line("undefined feature used at line ", line);
        pmml_field_read_[position] |= evaluated ? read : 0;
        return indexed_feature_names_ ? used_features_[position] : position;
    };
    // A model sees its own derived fields and the fields its MiningSchema
    // lists, as the model around it sees them (the document's model: the
    // DataFields and the TransformationDictionary). A model without a
    // MiningSchema sees what the model around it sees. A declared cast reads
    // its field (through further casts) and compares at its own precision.
    auto declared = [&](const std::string& name, uint32_t m) -> const pmml_derived_t* {
        if (pmml_derived_.empty())
            return nullptr;
        const auto it = pmml_derived_.find(name);
        if (it != pmml_derived_.end())
            for (const pmml_derived_t& d : it->second)
                if (d.scope == m)
                    return &d;
        return nullptr;
    };
    // The optype the split compares: the innermost MiningField's that gives
    // one, else a cast's (continuous), else the DataField's. JPMML fails a
    // comparison of a categorical value.
    auto compared = [&](uint32_t position, uint8_t optype, uint32_t optype_line, uint8_t read) {
        if (!evaluated)
            return numeric(position, read);
        if (optype == OPTYPE_KEPT && position < pmml_field_optype_.size()
            && pmml_field_optype_[position] == OPTYPE_CATEGORICAL)
            fail_line("non-supported optype categorical of input field " + feature_names_[position]
                          + " (the first DataField is the target, the others are inputs) in line ",
                      pmml_field_line_.at(position));
        if (optype == OPTYPE_CATEGORICAL)
            fail_line("non-supported optype categorical of input field " + field + " in line ", optype_line);
        return numeric(position, read);
    };
    uint32_t              m           = innermost_model();
    const std::string*    name        = &field;
    const pmml_derived_t* first       = nullptr;
    uint8_t               optype      = OPTYPE_KEPT;
    uint32_t              optype_line = 0;
    for (size_t steps = 0;; steps++) {
        if (steps > derived_count_ + pmml_models_.size() + 1)
            fail_line("non-supported DerivedField element in line ", first != nullptr ? first->line : line);
        if (const pmml_derived_t* d = declared(*name, m)) {
            first  = first != nullptr ? first : d;
            name   = &d->source;
            optype = optype == OPTYPE_KEPT ? OPTYPE_CONTINUOUS : optype;
            continue;
        }
        if (m == NO_NODE)
            break;
        const pmml_model_t& model = pmml_models_[m];
        if (model.has_schema) {
            const auto it = model.schema_fields.find(*name);
            if (it == model.schema_fields.end())
                fail_line("undefined feature used at line ", line);
            if (optype == OPTYPE_KEPT && it->second.optype != OPTYPE_KEPT) {
                optype      = it->second.optype;
                optype_line = it->second.line;
            }
        }
        if (model.segment != NO_NODE && pmml_segments_[model.segment].predicate == PREDICATE_FALSE)
            evaluated = false;
        m = model.segment == NO_NODE ? NO_NODE : pmml_segmentations_[pmml_segments_[model.segment].segmentation].model;
    }
    if (first != nullptr) {
        const auto it = feature_position_.find(*name);
        if (it == feature_position_.end())
            fail_line("undefined feature used at line ", line);
        *double_valued = first->double_valued;
        return compared(it->second, optype, optype_line, READ_CAST);
    }
    // x12, double(x12) and double(float(x12)) name input column 11.
    const std::string_view f = field;
    std::string            unwrapped;
    bool                   wrapped = false;
    if (indexed_feature_names_) {
        if (f.substr(0, 13) == "double(float("sv && f.size() > 15 && f.substr(f.size() - 2) == "))"sv) {
            unwrapped = f.substr(13, f.size() - 15);
            wrapped   = true;
        } else if (f.substr(0, 7) == "double("sv && f.size() > 8 && f.back() == ')') {
            unwrapped = f.substr(7, f.size() - 8);
            wrapped   = true;
        }
    }
    const auto it = feature_position_.find(wrapped ? unwrapped : field);
    if (it == feature_position_.end())
        fail_line("undefined feature used at line ", line);
    *double_valued = wrapped || feature_data_types_[it->second] != "float"sv;
    return compared(it->second, wrapped && optype == OPTYPE_KEPT ? OPTYPE_CONTINUOUS : optype, optype_line,
                    READ_DIRECT);
}

// The declared dataType of a field (null: none is declared).
const std::string* ModelImport::pmml_data_type(const std::string& name) const
{
    if (!target_names_.empty() && name == target_names_[0])
        return &target_data_types_[0];
    const auto it = feature_position_.find(name);
    return it == feature_position_.end() ? nullptr : &feature_data_types_[it->second];
}

bool ModelImport::pmml_integer_field(const std::string& name) const
{
    const std::string* t = pmml_data_type(name);
    return t != nullptr && *t == "integer";
}

bool ModelImport::pmml_float_field(const std::string& name) const
{
    const std::string* t = pmml_data_type(name);
    return t != nullptr && *t == "float";
}

// ---- derived fields

bool ModelImport::pmml_derived_field(const pmml_tag_t& tag)
{
    const std::string& name  = tag.name;
    const uint32_t     depth = tag.depth, line = tag.line;
    const uint8_t      kind  = tag.kind;
    if (derived_depth_ == NO_NODE) {
        if (name != "DerivedField"sv || kind == END_TAG)
            return false;
        // A cast of a field to float or double is what the trees compare; any
        // other expression computes values they do not see.
        const std::string* n  = tag.attr("name");
        const std::string* dt = tag.attr("dataType");
        const std::string* op = tag.attr("optype");
        if (n == nullptr || dt == nullptr || (*dt != "double" && *dt != "float") || op == nullptr
            || *op != "continuous" || kind != START_TAG)
            fail_line("non-supported DerivedField element in line ", line);
        // A field has one meaning in the whole document.
        if (feature_position_.count(*n) != 0
            || std::find(target_names_.begin(), target_names_.end(), *n) != target_names_.end())
            fail_line("non-supported DerivedField element " + *n + " named like a DataField in line ", line);
        derived_depth_         = depth;
        derived_name_          = *n;
        derived_               = pmml_derived_t();
        derived_.scope         = innermost_model();
        derived_.double_valued = *dt == "double";
        derived_.line          = line;
        derived_refs_          = 0;
        return true;
    }
    if (kind == END_TAG && depth == derived_depth_) {
        derived_depth_ = NO_NODE;
        if (derived_refs_ != 1)
            fail_line("non-supported DerivedField element in line ", derived_.line);
        // Another declaration of the name where this one is seen (or that
        // sees this one) would make a use ambiguous.
        auto& defs = pmml_derived_[derived_name_];
        for (const pmml_derived_t& d : defs)
            if (model_within(d.scope, derived_.scope) || model_within(derived_.scope, d.scope)) {
                if (d.source != derived_.source || d.double_valued != derived_.double_valued
                    || d.scope == derived_.scope)
                    fail_line("non-supported second DerivedField element " + derived_name_ + " in line ",
                              derived_.line);
            }
        defs.push_back(derived_);
        derived_count_++;
        return true;
    }
    if (depth == derived_depth_ + 1 && name == "FieldRef"sv && kind == EMPTY_TAG) {
        const std::string* field = tag.attr("field");
        if (field == nullptr || tag.attr("mapMissingTo") != nullptr)
            fail_line("non-supported FieldRef element in line ", line);
        derived_.source = *field;
        derived_refs_++;
        return true;
    }
    if (name == "Extension"sv || name == "Apply"sv)
        return false; // Apply: refused with its own message
    fail_line("non-supported " + name + " element in DerivedField element in line ", line);
}

// Combines the trees as the models that hold them do. Per model: whether its
// value reaches the result, and the product of the segment counts of the
// averages above it (its trees' weight is the inverse). A forest averages
// its trees and a booster sums them; leaves are scaled so that the model's
// combination gives the document's (in double, rounded once to float).

// LocalTransformations, and Apply, which computes what no tree compares.
bool ModelImport::pmml_transformations(const pmml_tag_t& tag)
{
    if (tag.el == pmml_el::local_transformations) {
        if (tag.kind == START_TAG)
            in_local_transformations_ = true;
        return true;
    }
    if (tag.el == pmml_el::apply) {
        if (in_local_transformations_)
            fail_line("non-supported Apply attribute inside LocalTransformations section in line ", tag.line);
        fail_line("non-supported Apply attribute outside LocalTransformations section in line ", tag.line);
    }
    return false;
}

// ---- segmentation

ModelImport::pmml_model_t* ModelImport::pmml_owner()
{
    const uint32_t m = innermost_model();
    return m == NO_NODE ? nullptr : &pmml_models_[m];
}

// Appends an element to its list and, for a start tag, opens it; its index.
template <class T> uint32_t ModelImport::pmml_add(const pmml_tag_t& tag, uint8_t what, std::vector<T>& list, T&& item)
{
    const uint32_t index = static_cast<uint32_t>(list.size());
    list.push_back(std::move(item));
    if (tag.kind == START_TAG)
        pmml_open_.push_back({ what, index, tag.depth });
    return index;
}

// The model elements, Segmentations and Segments with their predicates; the
// document's structure, kept in the order of the start tags.
bool ModelImport::pmml_segmentation_element(const pmml_tag_t& tag)
{
    const std::string& name = tag.name;
    const uint32_t     line = tag.line;
    const pmml_open_t* top  = pmml_top();

    // The predicate of a Segment: which rows it scores.
    const bool predicate = tag.el == pmml_el::is_true || tag.el == pmml_el::is_false
        || tag.el == pmml_el::simple_predicate || tag.el == pmml_el::compound_predicate
        || tag.el == pmml_el::simple_set_predicate;
    if (predicate && pmml_directly_in(OPEN_SEGMENT, tag.depth)) {
        pmml_segment_t& seg = pmml_segments_[top->index];
        if (seg.model != NO_NODE || seg.predicate != PREDICATE_NONE || tag.kind != EMPTY_TAG
            || (tag.el != pmml_el::is_true && tag.el != pmml_el::is_false))
            fail_line("non-supported predicate element " + name + " for Segment element in line ", line);
        seg.predicate = tag.el == pmml_el::is_true ? PREDICATE_TRUE : PREDICATE_FALSE;
        return true;
    }

    if (tag.el == pmml_el::mining_model || tag.el == pmml_el::tree_model || tag.el == pmml_el::regression_model
        || tag.el == pmml_el::model) {
        pmml_model_element(tag);
        // A TreeModel's content is read as a tree's.
        if (tag.el == pmml_el::mining_model) {
            pmml_mining_model_start(tag);
            return true;
        }
        return false;
    }

    if (tag.el == pmml_el::segmentation) {
        if (!pmml_directly_in(OPEN_MODEL, tag.depth) || pmml_models_[top->index].kind != MODEL_MINING
            || pmml_models_[top->index].segmentation != NO_NODE)
            fail_line("non-supported Segmentation element in line ", line);
        const std::string*  method = tag.attr("multipleModelMethod");
        pmml_segmentation_t seg;
        seg.line  = line;
        seg.model = top->index;
        // The attribute is required: JPMML refuses a Segmentation without it.
        if (method == nullptr)
            fail_line("no multipleModelMethod attribute defined for Segmentation element in line ", line);
        if (*method == "sum")
            seg.method = SEGMENTS_SUM;
        else if (*method == "average")
            seg.method = SEGMENTS_AVERAGE;
        else if (*method == "modelChain")
            seg.method = SEGMENTS_CHAIN;
        else
            fail_line("non-supported multipleModelMethod attribute in line ", line);
        // Class probabilities are not summed (JPMML refuses it).
        if (seg.method == SEGMENTS_SUM && !pmml_models_[top->index].regression)
            fail_line(ensemble_type_valid_ && ensemble_type_ == 1
                          ? "non-supported multipleModelMethod sum for the classification trees of a forest in line "
                          : "non-supported multipleModelMethod sum for a classification model in line ",
                      line);
        // A segment without a prediction (a missing value under
        // "nullPrediction") leaves the whole model without one; skipping
        // it would score such rows otherwise than our trees do.
        for (const char* a : { "missingPredictionTreatment", "x-missingPredictionTreatment" }) {
            const std::string* treatment = tag.attr(a);
            if (treatment != nullptr && *treatment != "returnMissing")
                fail_line(std::string("non-supported ") + a + " attribute in line ", line);
        }
        const uint32_t model             = top->index;
        pmml_models_[model].segmentation = pmml_add(tag, OPEN_SEGMENTATION, pmml_segmentations_, std::move(seg));
        return true;
    }

    if (tag.el == pmml_el::segment) {
        if (!pmml_directly_in(OPEN_SEGMENTATION, tag.depth))
            fail_line("non-supported Segment element in line ", line);
        pmml_segment_t seg;
        seg.segmentation            = top->index;
        seg.line                    = line;
        pmml_segmentation_t& parent = pmml_segmentations_[top->index];
        parent.segments.push_back(pmml_add(tag, OPEN_SEGMENT, pmml_segments_, std::move(seg)));
        if (tag.kind == START_TAG) {
            const std::string& id
                = pmml_required(tag, "id", "no id attribute defined for Segment element in line ");
            // Segment ids are free text in PMML; a number is kept for reference.
            uint32_t v   = 0;
            cur_tree_id_ = import_util::parse_integer_text(id, &v) ? v : 0;
        }
        return true;
    }
    return false;
}

void ModelImport::pmml_model_element(const pmml_tag_t& tag)
{
    const std::string& name    = tag.name;
    const uint32_t     line    = tag.line;
    uint32_t           segment = NO_NODE;
    if (pmml_directly_in(OPEN_SEGMENT, tag.depth)) {
        segment = pmml_top()->index;
        if (pmml_segments_[segment].model != NO_NODE)
            fail_line("non-supported second model element " + name + " in Segment element in line ", line);
    } else if (pmml_top() != nullptr || tag.depth != 1) {
        fail_line("non-supported " + name + " element in line ", line);
    } else if (!pmml_models_.empty()) {
        // Consumers score the first model of a document.
        fail_line("non-supported second model element " + name + " in line ", line);
    }
    pmml_model_t m;
    if (tag.el == pmml_el::mining_model)
        m.kind = MODEL_MINING;
    else if (tag.el == pmml_el::tree_model)
        m.kind = MODEL_TREE;
    else if (tag.el == pmml_el::regression_model)
        m.kind = MODEL_REGRESSION;
    else
        fail_line("non-supported model element " + name + " in line ", line);
    if (tag.kind != START_TAG)
        fail_line("no content defined for " + name + " element in line ", line);
    const std::string* scorable = tag.attr("isScorable");
    if (scorable != nullptr && *scorable != "true")
        fail_line("non-supported isScorable attribute in line ", line);
    const std::string* fn = tag.attr("functionName");
    m.regression          = fn != nullptr && *fn == "regression";
    m.line                = line;
    m.segment             = segment;
    if (m.kind == MODEL_REGRESSION) {
        // The RegressionModel that ends a classification booster's chain.
        const std::string* norm = tag.attr("normalizationMethod");
        m.normalization         = norm != nullptr ? *norm : "none";
        // Alone, it has no margin to read: its value is a function of
        // the inputs that no tree gives.
        if (m.regression || fn == nullptr || segment == NO_NODE)
            fail_line("non-supported RegressionModel element in line ", line);
        if (m.normalization != "logit" && m.normalization != "softmax")
            fail_line("non-supported normalizationMethod attribute in line ", line);
    }
    const uint32_t index = pmml_add(tag, OPEN_MODEL, pmml_models_, std::move(m));
    if (segment != NO_NODE)
        pmml_segments_[segment].model = index;
}

// The first MiningModel's function and algorithm: task and ensemble kind.
void ModelImport::pmml_mining_model_start(const pmml_tag_t& tag)
{
    const std::string& fn
        = pmml_required(tag, "functionName", "no functionName attribute defined for MiningModel element in line ");
    if (task_valid_)
        return;
    if (fn == "regression")
        task_ = 1;
    else if (fn == "classification")
        task_ = 0;
    else
        fail_line("non-supported value defined for functionName attribute in line ", tag.line);
    task_valid_ = true;
    const std::string& an
        = pmml_required(tag, "algorithmName", "no algorithmName attribute defined for MiningModel element in line ");
    if (find_attribute(boosting_algorithm_names_, an) >= 0)
        ensemble_type_ = 0;
    else if (find_attribute(forest_algorithm_names_, an) >= 0)
        ensemble_type_ = 1;
    else {
        std::string accepted;
        for (const auto* names : { &boosting_algorithm_names_, &forest_algorithm_names_ })
            for (const std::string& a : *names)
                accepted += (accepted.empty() ? "\"" : ", \"") + a + "\"";
        fail_line("non-supported value defined for algorithmName attribute (\"" + an + "\"; accepted: " + accepted
                      + ") in line ",
                  tag.line);
    }
    ensemble_type_valid_ = true;
}

// The RegressionTables of the RegressionModel that ends a classification
// booster's chain, and their predictors.
bool ModelImport::pmml_regression_table(const pmml_tag_t& tag)
{
    const std::string& name = tag.name;
    const pmml_open_t* top  = pmml_top();
    auto number = [&](const std::string& text) { return pmml_double(tag, text); };
    if (tag.el == pmml_el::regression_table) {
        if (!pmml_directly_in(OPEN_MODEL, tag.depth) || pmml_models_[top->index].kind != MODEL_REGRESSION)
            fail_line("non-supported RegressionTable element in line ", tag.line);
        pmml_model_t&      m         = pmml_models_[top->index];
        const std::string* intercept = tag.attr("intercept");
        if (intercept == nullptr)
            fail_line("no intercept attribute defined for RegressionTable element in line ", tag.line);
        pmml_table_t t;
        t.intercept = number(*intercept);
        if (!std::isfinite(t.intercept))
            fail_line("non-supported intercept attribute in line ", tag.line);
        const std::string* category = tag.attr("targetCategory");
        t.category                  = category != nullptr ? *category : std::string();
        t.line                      = tag.line;
        const uint32_t index        = pmml_add(tag, OPEN_TABLE, pmml_tables_, std::move(t));
        if (m.num_tables++ == 0)
            m.first_table = index;
        return true;
    }
    if (tag.el == pmml_el::numeric_predictor) {
        if (!pmml_directly_in(OPEN_TABLE, tag.depth))
            fail_line("non-supported NumericPredictor element in line ", tag.line);
        const std::string* n = tag.attr("name");
        const std::string* c = tag.attr("coefficient");
        const std::string* e = tag.attr("exponent");
        if (n == nullptr)
            fail_line("no name attribute defined for NumericPredictor element in line ", tag.line);
        if (c == nullptr)
            fail_line("no coefficient attribute defined for NumericPredictor element in line ", tag.line);
        if (number(*c) != 1.0)
            fail_line("non-supported coefficient attribute in line ", tag.line);
        if (e != nullptr && number(*e) != 1.0)
            fail_line("non-supported exponent attribute in line ", tag.line);
        pmml_tables_[top->index].predictors.push_back(*n);
        return true;
    }
    if (tag.el == pmml_el::categorical_predictor || tag.el == pmml_el::predictor_term)
        fail_line("non-supported " + name + " element in line ", tag.line);
    return false;
}

uint32_t ModelImport::innermost_model() const
{
    for (size_t i = pmml_open_.size(); i-- > 0;)
        if (pmml_open_[i].what == OPEN_MODEL)
            return pmml_open_[i].index;
    return NO_NODE;
}

bool ModelImport::model_within(uint32_t m, uint32_t outer) const
{
    if (outer == NO_NODE)
        return true;
    for (size_t steps = 0; m != NO_NODE && steps <= pmml_models_.size(); steps++) {
        if (m == outer)
            return true;
        const uint32_t seg = pmml_models_[m].segment;
        if (seg == NO_NODE)
            return false;
        m = pmml_segmentations_[pmml_segments_[seg].segmentation].model;
    }
    return false;
}

// Combines the trees as the models that hold them do. Per model: whether its
// value reaches the result, and the product of the segment counts of the
// averages above it (its trees' weight is the inverse). A forest averages
// its trees and a booster sums them; leaves are scaled so that the model's
// combination gives the document's (in double, rounded once to float).
void ModelImport::pmml_combine_models()
{
    const size_t T = tree_node_is_leaf_.size();
    if (pmml_tree_model_.size() != T || pmml_models_.empty() || pmml_models_[0].segment != NO_NODE)
        fail("TreeModel elements and trees do not match");
    pmml_combination_t c;
    pmml_counted_segments(c);
    pmml_final_model(c);
    pmml_margin_classes(c);
    pmml_model_weights(c);
    pmml_chain_targets(c);
    pmml_margin_target(c);
    pmml_float_targets(c);
    const std::vector<uint32_t> order = pmml_tree_order(c);
    pmml_check_dropped_trees(c);
    pmml_scale_leaves(c, order);
    pmml_reorder_trees(order);
}

// Per Segmentation: the Segments that count and the last of them.
void ModelImport::pmml_counted_segments(pmml_combination_t& c) const
{
    c.counted.assign(pmml_segmentations_.size(), 0);
    c.last.assign(pmml_segmentations_.size(), NO_NODE);
    for (size_t i = 0; i < pmml_segmentations_.size(); i++)
        for (const uint32_t s : pmml_segmentations_[i].segments)
            if (pmml_segments_[s].predicate != PREDICATE_FALSE) {
                c.counted[i]++;
                c.last[i] = s;
            }
}

// A classification booster: a chain at the top whose last Segment is a
// RegressionModel, the Segments before it the margins it reads.
void ModelImport::pmml_final_model(pmml_combination_t& c) const
{
    const pmml_model_t& tm = pmml_models_[0];
    if (!pmml_is_chain(0) || c.last[tm.segmentation] == NO_NODE)
        return;
    const uint32_t f = pmml_segments_[c.last[tm.segmentation]].model;
    if (f == NO_NODE || pmml_models_[f].kind != MODEL_REGRESSION)
        return;
    c.final_model = f;
    for (const uint32_t s : pmml_segmentations_[tm.segmentation].segments)
        if (pmml_segments_[s].predicate != PREDICATE_FALSE && s != c.last[tm.segmentation]) {
            if (pmml_segments_[s].model == NO_NODE)
                fail_line("no model element defined for Segment element in line ", pmml_segments_[s].line);
            c.margins.push_back(pmml_segments_[s].model);
        }
}

// The class of each margin, as the final model's tables name them.
void ModelImport::pmml_margin_classes(pmml_combination_t& c) const
{
    const bool forest = ensemble_type_valid_ && ensemble_type_ == 1;
    c.cls.assign(pmml_models_.size(), NO_NODE);
    const pmml_model_t& tm = pmml_models_[0];
    if (c.final_model == NO_NODE) {
        if (tm.kind == MODEL_MINING && task_valid_ && task_ == 0 && !forest)
            // Margins summed without a function that makes them probabilities.
            fail_line("non-supported classification MiningModel element without a final RegressionModel in line ",
                      tm.line);
        return;
    }
    const pmml_model_t& f = pmml_models_[c.final_model];
    const uint32_t      K = num_classes_valid_ ? num_classes_ : 0;
    if (task_ != 0 || !task_valid_ || K < 2 || class_labels_.size() != K || forest || c.margins.empty())
        fail_line("non-supported RegressionModel element in line ", f.line);
    if (f.normalization != (K == 2 ? "logit" : "softmax"))
        fail_line("non-supported normalizationMethod attribute in line ", f.line);
    if (f.num_tables != K)
        fail_line("non-supported number of RegressionTable elements in line ", f.line);
    auto class_of = [&](const pmml_table_t& t) {
        float v = 0.0f;
        if (import_util::parse_real_text(t.category, &v))
            for (uint32_t k = 0; k < K; k++)
                if (class_labels_[k] == v)
                    return k;
        fail_line("non-supported targetCategory attribute in line ", t.line);
    };
    auto margin_of = [&](const pmml_table_t& t) {
        for (const uint32_t m : c.margins)
            for (const std::string& o : pmml_models_[m].outputs)
                if (o == t.predictors[0])
                    return m;
        fail_line("non-supported NumericPredictor element in line ", t.line);
    };
    if (K == 2) {
        // logit: the first table's value is the margin of the second
        // class; the other table is the reference, 0.
        const pmml_table_t& a = pmml_tables_[f.first_table];
        const pmml_table_t& b = pmml_tables_[f.first_table + 1];
        if (class_of(a) != 1 || class_of(b) != 0)
            fail_line("non-supported targetCategory attribute in line ", a.line);
        if (a.predictors.size() != 1 || c.margins.size() != 1)
            fail_line("non-supported RegressionTable element in line ", a.line);
        if (!b.predictors.empty())
            fail_line("non-supported RegressionTable element in line ", b.line);
        // The first table's intercept adds to the margin (the base score);
        // the reference table's would take from it.
        if (b.intercept != 0.0)
            fail_line("non-supported intercept attribute in line ", b.line);
        c.intercept      = a.intercept;
        c.intercept_line = a.line;
        c.cls[margin_of(a)] = 0;
        return;
    }
    if (c.margins.size() != K)
        fail_line("non-supported number of Segment elements in line ", pmml_segmentations_[tm.segmentation].line);
    std::vector<uint8_t> seen(K, 0);
    for (uint32_t i = 0; i < K; i++) {
        const pmml_table_t& t = pmml_tables_[f.first_table + i];
        const uint32_t      k = class_of(t);
        if (seen[k] || t.predictors.size() != 1)
            fail_line("non-supported RegressionTable element in line ", t.line);
        seen[k] = 1;
        // One intercept for every class (the base score); others would
        // weigh the classes apart.
        if (i > 0 && t.intercept != c.intercept)
            fail_line("non-supported intercept attribute in line ", t.line);
        c.intercept      = t.intercept;
        c.intercept_line = t.line;
        const uint32_t m = margin_of(t);
        if (c.cls[m] != NO_NODE)
            fail_line("non-supported NumericPredictor element in line ", t.line);
        c.cls[m] = k;
    }
}

// Whether each model's value reaches the result, and its weight's
// denominator; what of the document's structure no combination of trees
// gives is refused.
void ModelImport::pmml_model_weights(pmml_combination_t& c) const
{
    const size_t   M   = pmml_models_.size();
    const uint32_t top = 0;
    c.dropped.assign(M, 0);
    c.denom.assign(M, 1.0);
    for (uint32_t m = 0; m < M; m++) {
        const pmml_model_t& model = pmml_models_[m];
        if (m != top) {
            const pmml_segment_t&      seg = pmml_segments_[model.segment];
            const pmml_segmentation_t& S   = pmml_segmentations_[seg.segmentation];
            const uint32_t             P   = S.model;
            c.dropped[m] = c.dropped[P] || seg.predicate == PREDICATE_FALSE;
            c.denom[m]   = c.denom[P];
            if (c.cls[m] == NO_NODE)
                c.cls[m] = c.cls[P];
            const uint8_t method = S.method;
            if (!c.dropped[m] && method == SEGMENTS_AVERAGE) {
                c.denom[m] *= c.counted[seg.segmentation];
                if (!(c.denom[m] <= 9007199254740992.0))
                    fail_line("non-supported nesting of Segmentation elements in line ", S.line);
            }
            // A chain's value is its last Segment's; the others only feed
            // the final RegressionModel of a classification booster.
            if (!c.dropped[m] && method == SEGMENTS_CHAIN && model.segment != c.last[seg.segmentation]
                && !(P == top && c.final_model != NO_NODE))
                c.dropped[m] = 1;
        }
        // A regression model whose target is the categorical target: JPMML
        // cannot give it its value.
        if (m != top && model.regression && model.target_field_set && !target_names_.empty()
            && model.target_field == target_names_[0] && target_op_types_[0] == "categorical")
            fail_line("non-supported target MiningField element of a regression model in line ", model.line);
        // A chain of classification models: only the booster's, whose last
        // model turns the margins into probabilities.
        if (!model.regression && pmml_is_chain(m) && !(m == top && c.final_model != NO_NODE))
            fail_line("non-supported multipleModelMethod modelChain for a classification model in line ",
                      pmml_segmentations_[model.segmentation].line);
        if (c.dropped[m])
            continue;
        if (model.kind == MODEL_REGRESSION && m != c.final_model)
            fail_line("non-supported RegressionModel element in line ", model.line);
        if (model.kind == MODEL_MINING) {
            if (model.segmentation == NO_NODE)
                fail_line("no Segmentation element defined for MiningModel element in line ", model.line);
            if (c.counted[model.segmentation] == 0)
                fail_line("no Segment element applies in Segmentation element in line ",
                          pmml_segmentations_[model.segmentation].line);
            for (const uint32_t s : pmml_segmentations_[model.segmentation].segments)
                if (pmml_segments_[s].model == NO_NODE && pmml_segments_[s].predicate != PREDICATE_FALSE)
                    fail_line("no model element defined for Segment element in line ", pmml_segments_[s].line);
        }
    }
}

// The trees in their new order (a multi-class booster's by class, each
// class filled up with trees of one leaf 0 to the same count), NO_NODE
// standing for such a tree.
std::vector<uint32_t> ModelImport::pmml_tree_order(const pmml_combination_t& c) const
{
    const size_t          T = tree_node_is_leaf_.size();
    std::vector<uint32_t> order;
    uint64_t              kept = 0;
    for (size_t t = 0; t < T; t++)
        kept += c.dropped[pmml_tree_model_[t]] ? 0 : 1;
    if (kept == 0)
        fail("no tree reaches the result of the model");
    const uint32_t K = c.final_model != NO_NODE ? num_classes_ : 0;
    if (K > 2) {
        std::vector<std::vector<uint32_t>> by_class(K);
        uint64_t                           most = 0;
        for (size_t t = 0; t < T; t++) {
            const uint32_t m = pmml_tree_model_[t];
            if (c.dropped[m])
                continue;
            by_class.at(c.cls[m]).push_back(static_cast<uint32_t>(t));
            most = std::max<uint64_t>(most, by_class[c.cls[m]].size());
        }
        if (most * K > 2 * kept + K)
            fail("the classes of the model hold very different numbers of trees");
        for (auto& trees : by_class) {
            order.insert(order.end(), trees.begin(), trees.end());
            order.insert(order.end(), most - trees.size(), NO_NODE);
        }
    } else {
        for (size_t t = 0; t < T; t++)
            if (!c.dropped[pmml_tree_model_[t]])
                order.push_back(static_cast<uint32_t>(t));
    }
    return order;
}

// JPMML scores every Segment of a chain, also those whose value does not
// count: a Node they reach without a score gives no result there either.
void ModelImport::pmml_check_dropped_trees(const pmml_combination_t& c) const
{
    for (size_t t = 0; t < tree_node_is_leaf_.size(); t++) {
        if (!c.dropped[pmml_tree_model_[t]])
            continue;
        const auto& leaf = tree_node_is_leaf_[t];
        for (size_t i = 0; i < leaf.size(); i++)
            if (leaf[i] && std::isnan(tree_node_leaf_value_[t][i]))
                fail_line("no score defined for a Node element of the TreeModel element in line ",
                          pmml_models_[pmml_tree_model_[t]].line);
    }
}

// Leaf scales: a booster's tree weighs 1 / denominator, a forest's tree is
// averaged over the kept trees.
void ModelImport::pmml_scale_leaves(const pmml_combination_t& c, const std::vector<uint32_t>& order)
{
    const bool forest = ensemble_type_valid_ && ensemble_type_ == 1;
    uint64_t   kept   = 0;
    for (const uint32_t t : order)
        kept += t != NO_NODE ? 1 : 0;
    const double n = static_cast<double>(kept);
    for (const uint32_t t : order) {
        if (t == NO_NODE)
            continue;
        const uint32_t m = pmml_tree_model_[t];
        const double   d = c.denom[m];
        if (forest ? d == n : d == 1.0)
            continue;
        if (forest && !pmml_models_[m].regression) {
            // Class probabilities are averaged with equal weights.
            const pmml_model_t& model = pmml_models_[m];
            fail_line("non-supported Segmentation elements for the classification trees of a forest in line ",
                      model.segment != NO_NODE ? pmml_segmentations_[pmml_segments_[model.segment].segmentation].line
                                               : model.line);
        }
        auto&       values = tree_node_leaf_value_.at(t);
        const auto& leaf   = tree_node_is_leaf_[t];
        for (size_t i = 0; i < values.size() && i < leaf.size(); i++)
            if (leaf[i])
                values[i] = static_cast<float>(forest ? double(values[i]) * n / d : double(values[i]) / d);
    }
}

// Puts the trees in the given order (NO_NODE: a tree of one leaf 0).
void ModelImport::pmml_reorder_trees(const std::vector<uint32_t>& order)
{
    const size_t T    = tree_node_is_leaf_.size();
    bool         same = order.size() == T;
    for (size_t i = 0; same && i < T; i++)
        same = order[i] == i;
    if (same)
        return;
    auto reorder = [&](auto& v, auto pad) {
        std::remove_reference_t<decltype(v)> out;
        out.reserve(order.size());
        for (const uint32_t t : order)
            if (t == NO_NODE)
                out.push_back(pad);
            else
                out.push_back(std::move(v[t]));
        v = std::move(out);
    };
    using u32s = std::vector<uint32_t>;
    reorder(tree_node_id_, u32s { 0 });
    reorder(tree_node_is_leaf_, std::vector<bool> { true });
    reorder(tree_node_leaf_value_, std::vector<float> { 0.0f });
    reorder(tree_node_feature_, u32s { 0 });
    reorder(tree_node_threshold_, std::vector<float> { 0.0f });
    reorder(tree_node_left_child_, u32s { 0 });
    reorder(tree_node_right_child_, u32s { 0 });
    reorder(tree_node_missing_left_, std::vector<bool> { false });
    pmml_unscored_line_.resize(T, 0);
    reorder(pmml_unscored_line_, uint32_t(0));
    // Only the kept trees' splits need input features.
    min_num_features_ = 0;
    for (size_t t = 0; t < tree_node_is_leaf_.size(); t++)
        for (size_t i = 0; i < tree_node_is_leaf_[t].size(); i++)
            if (!tree_node_is_leaf_[t][i])
                min_num_features_ = std::max(min_num_features_, tree_node_feature_[t][i] + 1);
}

// A TreeModel that is the document's model: a classifier is a forest of one
// tree, whose leaves hold the last class's probability (as a forest's trees
// do); a regression tree gives its value as a forest of one tree or a booster
// of one tree alike (a booster, as it has always been reported).
void ModelImport::pmml_single_tree_model()
{
    const pmml_model_t& m = pmml_models_[0];
    if (m.kind != MODEL_TREE)
        return;
    task_       = m.regression ? 1 : 0;
    task_valid_ = true;
    if (m.regression)
        return;
    // A forest's trees hold one probability per leaf.
    if (num_classes_valid_ && num_classes_ > 2)
        fail_line("non-supported classification TreeModel element of more than two classes in line ", m.line);
    ensemble_type_       = 1;
    ensemble_type_valid_ = true;
}

// ---- targets

// A Segmentation that sums or averages looks each Segment's value up under
// that model's target field (none: the field without a name). A modelChain
// passes on its last scored Segment's value under that model's field: when
// it is not the chain's own, JPMML finds no value, on any row.
//
// The document's value is found under the target field of the model that
// gives it: a modelChain at the top (also through chains in its last
// Segment) that names a target field must end in a model naming it too.
void ModelImport::pmml_chain_targets(const pmml_combination_t& c) const
{
    // The model whose value a chain passes on, through chains.
    auto last_model = [&](uint32_t chain) {
        uint32_t k = chain;
        for (size_t steps = 0; pmml_is_chain(k) && steps <= pmml_models_.size(); steps++) {
            const uint32_t last = c.last[pmml_models_[k].segmentation];
            if (last == NO_NODE || pmml_segments_[last].model == NO_NODE)
                break;
            k = pmml_segments_[last].model;
        }
        return k;
    };
    auto refuse = [&](const pmml_model_t& a) {
        fail_line("non-supported modelChain whose last Segment's model has another target field in line ", a.line);
    };
    // (A model without a MiningSchema, which JPMML refuses, is read as
    // seeing what the model around it sees: the chain's target too.)
    const pmml_model_t& top = pmml_models_[0];
    if (pmml_is_chain(0) && top.target_field_set) {
        const pmml_model_t& b = pmml_models_[last_model(0)];
        if (b.has_schema && (!b.target_field_set || b.target_field != top.target_field))
            refuse(top);
    }
    for (uint32_t m = 0; m < pmml_models_.size(); m++) {
        const pmml_model_t& parent = pmml_models_[m];
        if (c.dropped[m] || parent.kind != MODEL_MINING || parent.segmentation == NO_NODE || pmml_is_chain(m))
            continue;
        for (const uint32_t s : pmml_segmentations_[parent.segmentation].segments) {
            const uint32_t chain = pmml_segments_[s].model;
            if (pmml_segments_[s].predicate == PREDICATE_FALSE || chain == NO_NODE || !pmml_is_chain(chain))
                continue;
            const pmml_model_t& a = pmml_models_[chain];
            const pmml_model_t& b = pmml_models_[last_model(chain)];
            if (a.target_field_set != b.target_field_set || (a.target_field_set && a.target_field != b.target_field))
                refuse(a);
        }
    }
}

// The largest magnitude of each model's value, as the trees are written: a
// sum's of its Segments' bounds, an average's their mean, a chain's its last
// scored Segment's; a Target rescales it. (A model's Segments hold later
// models: the bounds are made from the last model up.)
std::vector<double> ModelImport::pmml_value_bounds(const pmml_combination_t& c) const
{
    std::vector<double> bound(pmml_models_.size(), 0.0);
    for (size_t t = 0; t < pmml_tree_model_.size(); t++) {
        const auto& leaf = tree_node_is_leaf_[t];
        double&     b    = bound[pmml_tree_model_[t]];
        for (size_t i = 0; i < leaf.size(); i++)
            if (leaf[i] && !std::isnan(tree_node_leaf_value_[t][i]))
                b = std::max(b, std::fabs(double(tree_node_leaf_value_[t][i])));
    }
    for (size_t m = pmml_models_.size(); m-- > 0;) {
        const pmml_model_t& model = pmml_models_[m];
        if (model.kind == MODEL_MINING && model.segmentation != NO_NODE) {
            const pmml_segmentation_t& S = pmml_segmentations_[model.segmentation];
            if (S.method == SEGMENTS_CHAIN) {
                const uint32_t last = c.last[model.segmentation];
                if (last != NO_NODE && pmml_segments_[last].model != NO_NODE)
                    bound[m] = bound[pmml_segments_[last].model];
            } else {
                for (const uint32_t s : S.segments)
                    if (pmml_segments_[s].predicate != PREDICATE_FALSE && pmml_segments_[s].model != NO_NODE)
                        bound[m] += bound[pmml_segments_[s].model];
                if (S.method == SEGMENTS_AVERAGE && c.counted[model.segmentation] > 0)
                    bound[m] /= c.counted[model.segmentation];
            }
        }
        if (model.target_line != 0)
            bound[m] = bound[m] * model.rescale_factor + std::fabs(model.rescale_constant);
    }
    return bound;
}

// JPMML rounds the value of every regression model of a float target field
// to float (a chain passes its last model's value on). The document's result
// is rounded as well (float_result_); a tree's leaves are floats already. A
// nested model's rounding is not applied (its value differs by float's
// rounding at most), but where its value may leave the float range, JPMML's
// becomes infinite.
void ModelImport::pmml_float_targets(const pmml_combination_t& c) const
{
    std::vector<double> bound;
    for (uint32_t m = 0; m < pmml_models_.size(); m++) {
        const pmml_model_t& model = pmml_models_[m];
        if (m == c.result_model || c.dropped[m] || model.kind != MODEL_MINING || pmml_is_chain(m)
            || !model.regression || !model.target_field_set || !pmml_float_field(model.target_field))
            continue;
        if (bound.empty())
            bound = pmml_value_bounds(c);
        if (!(bound[m] <= double(std::numeric_limits<float>::max())))
            fail_line("non-supported float target field " + model.target_field
                          + " of a model whose values may leave the range of float in line ",
                      model.line);
    }
}

// Targets: what rescales a model's value.
bool ModelImport::pmml_target_element(const pmml_tag_t& tag)
{
    if (tag.el == pmml_el::target_value)
        fail_line("non-supported TargetValue element in line ", tag.line);
    if (tag.el != pmml_el::target)
        return false;
    const uint32_t line = tag.line;
    // value = rescaleFactor * (the model's value) + rescaleConstant; the
    // other attributes bound or round the value, which the trees cannot.
    pmml_model_t* m = pmml_owner();
    if (m == nullptr)
        fail_line("non-supported Target element in line ", line);
    // A Target applies to the model's target field only; with no field
    // it applies where the model has none.
    const std::string* field = tag.attr("field");
    if (field != nullptr ? !m->target_field_set || *field != m->target_field : m->target_field_set)
        return true;
    // A classification model's Target rules its classes, not a value.
    if (!m->regression)
        fail_line("non-supported Target element of a classification model in line ", line);
    for (const char* bound : { "min", "max", "castInteger" })
        if (tag.attr(bound) != nullptr)
            fail_line(std::string("non-supported ") + bound + " attribute in line ", line);
    double c = 0.0, f = 1.0;
    if (const std::string* rc = tag.attr("rescaleConstant")) {
        c = pmml_double(tag, *rc);
        if (!std::isfinite(c))
            fail_line("non-supported rescaleConstant attribute in line ", line);
    }
    if (const std::string* rf = tag.attr("rescaleFactor")) {
        f = pmml_double(tag, *rf);
        if (!(f > 0.0) || !std::isfinite(f))
            fail_line("non-supported rescaleFactor attribute in line ", line);
    }
    if (c != 0.0 || f != 1.0) {
        if (m->target_line != 0)
            fail_line("non-supported second Target element in line ", line);
        m->target_line      = line;
        m->rescale_constant = c;
        m->rescale_factor   = f;
    }
    return true;
}

bool ModelImport::pmml_is_chain(uint32_t m) const
{
    const pmml_model_t& x = pmml_models_[m];
    return x.kind == MODEL_MINING && x.segmentation != NO_NODE
        && pmml_segmentations_[x.segmentation].method == SEGMENTS_CHAIN;
}

// The Target of the margin: the document's model, or every margin of a
// classification booster alike. Targets elsewhere rescale a part.
// A modelChain gives its last Segment's value as it is (its own Target
// does not apply): the margin is that model's.
void ModelImport::pmml_margin_target(pmml_combination_t& c)
{
    uint32_t margin_model = 0;
    while (c.final_model == NO_NODE && pmml_is_chain(margin_model)
           && c.last[pmml_models_[margin_model].segmentation] != NO_NODE
           && pmml_segments_[c.last[pmml_models_[margin_model].segmentation]].model != NO_NODE)
        margin_model = pmml_segments_[c.last[pmml_models_[margin_model].segmentation]].model;
    const pmml_model_t  no_target;
    const pmml_model_t* target = nullptr;
    if (c.final_model == NO_NODE) {
        target         = pmml_is_chain(margin_model) ? &no_target : &pmml_models_[margin_model];
        c.result_model = margin_model;
    }
    for (const uint32_t m : c.margins) {
        const pmml_model_t& a = pmml_models_[m];
        if (target != nullptr
            && (a.rescale_constant != target->rescale_constant || a.rescale_factor != target->rescale_factor))
            fail_line("non-supported Target element in line ", a.target_line != 0 ? a.target_line : target->target_line);
        target = &a;
    }
    for (uint32_t m = 0; m < pmml_models_.size(); m++)
        if (!c.dropped[m] && pmml_models_[m].target_line != 0 && !pmml_is_chain(m)
            && (c.final_model != NO_NODE || m != margin_model)
            && std::find(c.margins.begin(), c.margins.end(), m) == c.margins.end())
            fail_line("non-supported Target element in line ", pmml_models_[m].target_line);
    // value = rescaleFactor * sum + rescaleConstant: the booster's learning
    // rate and base score (its predictor keeps a base score far beyond the
    // rate out of the quotient base / rate). A model of a float target field
    // rounds its value to float (a chain passes its last model's on).
    float_result_ = c.final_model == NO_NODE && target != &no_target && target->regression
                 && target->target_field_set && pmml_float_field(target->target_field);
    // A classification booster's base score is its margins' Target or the
    // final model's intercept, in double (JPMML adds the intercept in
    // double to the margin after its Target).
    if (c.intercept_line != 0 && c.intercept != 0.0 && target->rescale_constant != 0.0)
        fail_line("non-supported intercept attribute in line ", c.intercept_line);
    base_score_          = c.intercept != 0.0 ? c.intercept : target->rescale_constant;
    base_score_valid_    = true;
    learning_rate_       = target->rescale_factor;
    learning_rate_valid_ = true;
}

namespace {

    // Integers that float leaves and their sums hold exactly.
    constexpr double INTEGRAL_LIMIT = 16777216.0;
    bool integral_value(double x) { return std::fabs(x) <= INTEGRAL_LIMIT && x == std::floor(x); }

} // namespace

bool ModelImport::pmml_in_integer_target() const
{
    for (const pmml_open_t& o : pmml_open_) {
        if (o.what != OPEN_MODEL)
            continue;
        const pmml_model_t& m = pmml_models_[o.index];
        if (m.regression && m.target_field_set && pmml_integer_field(m.target_field))
            return true;
    }
    return false;
}

void ModelImport::pmml_keep_reached_leaves()
{
    if (!pmml_in_integer_target())
        return;
    // The leaves that rows reach (missing values included where the document
    // gives them a prediction); the splits are left as they are.
    const auto L = cur_tree_node_left_child_, R = cur_tree_node_right_child_;
    const auto reached = reached_sides(
        [&]() {
            throw std::runtime_error("error occurred when trying to interconnect tree nodes imported from "
                                     + file_path_);
        },
        missing_value_strategy_ != MISSING_NULL_PREDICTION);
    cur_tree_node_left_child_  = L;
    cur_tree_node_right_child_ = R;
    std::vector<float>& leaves = pmml_reached_leaves_[static_cast<uint32_t>(tree_node_is_leaf_.size() - 1)];
    // A score float32 does not hold is taken for what JPMML does not type.
    for (const uint32_t k : reached)
        if (cur_tree_node_is_leaf_[k] && !std::isnan(cur_tree_node_leaf_value_[k]))
            leaves.push_back(cur_tree_pmml_entry_[cur_tree_origin_[k]].inexact_score
                                 ? std::numeric_limits<float>::quiet_NaN()
                                 : cur_tree_node_leaf_value_[k]);
}

// What JPMML asks of the models' target fields: a modelChain that is the
// document's model names its result by a target field or an OutputField
// (JPMML refuses the document otherwise), and a model whose target field is
// an integer gives no value where its value is not an integer (JPMML fails
// the row). Such a model is read only when every value it can give is an
// integer (run before the trees are combined: on the leaves as written that
// rows reach).
void ModelImport::pmml_target_fields() const
{
    const pmml_model_t& top = pmml_models_.at(0);
    if (pmml_is_chain(0) && !top.target_field_set && !top.has_output)
        fail_line("no target MiningField element or OutputField element defined for the modelChain of the "
                  "MiningModel element in line ",
                  top.line);

    // Per model, its trees (a TreeModel has one).
    std::vector<uint32_t> tree_of(pmml_models_.size(), NO_NODE);
    for (size_t t = 0; t < pmml_tree_model_.size(); t++)
        tree_of[pmml_tree_model_[t]] = static_cast<uint32_t>(t);
    // Whether every value of model m is an integer that float leaves and
    // their sums hold exactly: each leaf rows reach times the rescale factors
    // above it, each rescale constant times those above it, a sum of them
    // (an average of more than one may not be one).
    auto integral_model = [&](uint32_t m) {
        double                                   total = 0.0;
        std::vector<std::pair<uint32_t, double>> work { { m, 1.0 } };
        while (!work.empty()) {
            const auto [k, above] = work.back();
            work.pop_back();
            const pmml_model_t& model = pmml_models_[k];
            double              mult  = above;
            if (model.target_line != 0) {
                const double c = model.rescale_constant * above;
                if (!integral_value(c))
                    return false;
                total += std::fabs(c);
                mult *= model.rescale_factor;
            }
            if (model.kind == MODEL_TREE) {
                const auto it = tree_of[k] == NO_NODE ? pmml_reached_leaves_.end() : pmml_reached_leaves_.find(tree_of[k]);
                double     most = 0.0;
                for (size_t i = 0; it != pmml_reached_leaves_.end() && i < it->second.size(); i++) {
                    const double v = double(it->second[i]) * mult;
                    if (!integral_value(v))
                        return false;
                    most = std::max(most, std::fabs(v));
                }
                total += most;
            } else if (model.kind == MODEL_MINING && model.segmentation != NO_NODE) {
                const pmml_segmentation_t& S       = pmml_segmentations_[model.segmentation];
                uint32_t                   counted = 0, last = NO_NODE;
                for (const uint32_t s : S.segments) {
                    const pmml_segment_t& seg = pmml_segments_[s];
                    if (seg.predicate == PREDICATE_FALSE || seg.model == NO_NODE)
                        continue;
                    if (S.method == SEGMENTS_AVERAGE && ++counted > 1)
                        return false;
                    if (S.method == SEGMENTS_CHAIN)
                        last = seg.model;
                    else
                        work.emplace_back(seg.model, mult);
                }
                if (last != NO_NODE)
                    work.emplace_back(last, mult);
            } else if (model.kind != MODEL_MINING) {
                return false;
            }
            if (total > INTEGRAL_LIMIT)
                return false;
        }
        return true;
    };
    for (uint32_t m = 0; m < pmml_models_.size(); m++) {
        const pmml_model_t& model = pmml_models_[m];
        // A chain gives its last Segment's value as that model typed it; a
        // nested model of the categorical target is refused as such when
        // the trees are combined.
        const bool chain = pmml_is_chain(m);
        const bool categorical = m != 0 && !target_op_types_.empty() && model.target_field == target_names_[0]
            && target_op_types_[0] == "categorical";
        if (model.regression && model.target_field_set && !chain && !categorical
            && pmml_integer_field(model.target_field) && !integral_model(m))
            fail_line("non-supported integer target field " + model.target_field
                          + " of a model whose values are not all integers in line ",
                      model.line);
    }
}

// ---- tree nodes

// TreeModels, their Nodes and ScoreDistributions; start and empty tags.
bool ModelImport::pmml_tree_element(const pmml_tag_t& tag)
{
    const std::string& name = tag.name;
    if (tag.kind == START_TAG && tag.el == pmml_el::tree_model) {
        pmml_tree_model_start(tag);
        return true;
    }
    if (tag.el == pmml_el::node) {
        if (!in_tree_model_)
            return true;
        if (tag.kind == EMPTY_TAG)
            fail_line("no predicate defined for Node element in line ", tag.line);
        pmml_node_start(tag);
        return true;
    }
    if (tag.kind == EMPTY_TAG && tag.el == pmml_el::score_distribution) {
        pmml_score_distribution(tag);
        return true;
    }
    // A Node's embedded model scores in its place.
    if (in_tree_model_ && (tag.el == pmml_el::regression || tag.el == pmml_el::decision_tree))
        fail_line("non-supported " + name + " element in line ", tag.line);
    return false;
}

void ModelImport::pmml_tree_model_start(const pmml_tag_t& tag)
{
    const uint32_t line = tag.line;
    num_trees_          = std::max(num_trees_, cur_tree_id_);
    const std::string& fn
        = pmml_required(tag, "functionName", "no functionName attribute defined for TreeModel element in line ");
    uint32_t type = 0;
    if (fn == "regression")
        type = 1;
    else if (fn != "classification")
        fail_line("unknown value for functionName attribute in line ", line);
    // The first tree sets the type, whatever its segment is called.
    if (!tree_function_type_set_) {
        tree_function_type_     = type;
        tree_function_type_set_ = true;
    } else if (tree_function_type_ != type) {
        fail_line("tree model has different type than previous tree models in line ", line);
    }
    if (in_tree_model_)
        fail_line("non-supported nested TreeModel element in line ", line);
    // A booster sums margins: trees of class probabilities average in
    // a forest, whose trees predict what the forest does.
    if (task_valid_ && ensemble_type_valid_) {
        if (ensemble_type_ == 0 && type == 0)
            fail_line("non-supported functionName classification for the TreeModel elements of a boosting "
                      "model in line ",
                      line);
        if (ensemble_type_ == 1 && type != task_)
            fail_line("non-supported functionName " + fn + " for the TreeModel elements of a "
                          + (task_ == 0 ? "classification" : "regression") + " forest in line ",
                      line);
    }
    // Class probabilities of a forest's trees are averaged, never summed.
    const uint32_t seg = pmml_models_.at(pmml_open_.at(pmml_open_.size() - 1).index).segment;
    if (seg != NO_NODE && type == 0
        && pmml_models_[pmml_segmentations_[pmml_segments_[seg].segmentation].model].regression)
        fail_line("non-supported functionName classification for a TreeModel element in a regression model "
                  "in line ",
                  line);
    if (seg != NO_NODE) {
        const pmml_segmentation_t& s = pmml_segmentations_[pmml_segments_[seg].segmentation];
        if (s.method == SEGMENTS_SUM && type == 0 && ensemble_type_valid_ && ensemble_type_ == 1)
            fail_line("non-supported multipleModelMethod sum for the classification trees of a forest in line ",
                      s.line);
    }
    const std::string* no_true_child = tag.attr("noTrueChildStrategy");
    if (no_true_child == nullptr || *no_true_child == "returnNullPrediction")
        no_true_child_last_ = false;
    else if (*no_true_child == "returnLastPrediction")
        no_true_child_last_ = true;
    else
        fail_line("non-supported noTrueChildStrategy attribute in line ", line);
    const std::string* strategy = tag.attr("missingValueStrategy");
    if (strategy == nullptr || *strategy == "none")
        missing_value_strategy_ = MISSING_NONE;
    else if (*strategy == "nullPrediction")
        missing_value_strategy_ = MISSING_NULL_PREDICTION;
    else if (*strategy == "defaultChild")
        missing_value_strategy_ = MISSING_DEFAULT_CHILD;
    else
        fail_line("non-supported missingValueStrategy attribute in line ", line);
    in_tree_model_           = true;
    cur_tree_classifies_     = type == 0;
    cur_tree_integer_target_ = false;
    clear_working_tree();
    cur_tree_pmml_entry_.clear();
    cur_tree_pmml_names_.clear();
    compound_depth_    = NO_NODE;
    record_count_node_ = NO_NODE;
    record_count_      = std::numeric_limits<double>::quiet_NaN();
    class_record_counts_.clear();
    class_record_probs_.clear();
    class_record_values_.clear();
    nodes_without_score_.clear();
    true_predicate_ = false;
}

// A Node start tag: a node entry.
void ModelImport::pmml_node_start(const pmml_tag_t& tag)
{
    const uint32_t     index = static_cast<uint32_t>(cur_tree_node_is_leaf_.size());
    const std::string* score = tag.attr("score");
    cur_tree_node_depth_.push_back(tag.depth);
    cur_tree_node_id_.push_back(index);
    cur_tree_node_is_leaf_.push_back(true);
    // A classification tree's Node gives the probabilities of its
    // ScoreDistribution elements; without them it gives none.
    cur_tree_node_leaf_value_.push_back(score != nullptr && !cur_tree_classifies_
                                            ? pmml_float(tag, *score)
                                            : std::numeric_limits<float>::quiet_NaN());
    cur_tree_node_feature_.push_back(0);
    cur_tree_node_threshold_.push_back(0.0f);
    cur_tree_node_predicate_less_.push_back(true);
    cur_tree_node_left_child_.push_back(0);
    cur_tree_node_right_child_.push_back(0);
    cur_tree_num_nodes_++;
    if (cur_tree_pmml_entry_.empty())
        cur_tree_integer_target_ = pmml_in_integer_target();
    pmml_entry_t& entry = cur_tree_pmml_entry_.emplace_back();
    entry.line          = tag.line;
    entry.scored        = score != nullptr;
    // JPMML types the score as written (in double), not as our float leaf:
    // 1e-40 or 2.0000000001 is no integer. (A score float32 reads as no
    // integer is none as written either.)
    const double leaf = cur_tree_node_leaf_value_.back();
    if (cur_tree_integer_target_ && score != nullptr && !cur_tree_classifies_ && leaf == std::floor(leaf)
        && !short_integer_text(*score))
        entry.inexact_score = !(pmml_double(tag, *score) == leaf);
    if (missing_value_strategy_ == MISSING_DEFAULT_CHILD) {
        auto keep = [&](const std::string* v) {
            if (v == nullptr)
                return NO_NODE;
            cur_tree_pmml_names_.push_back(*v);
            return static_cast<uint32_t>(cur_tree_pmml_names_.size() - 1);
        };
        entry.id            = keep(tag.attr("id"));
        entry.default_child = keep(tag.attr("defaultChild"));
    }
    if (score == nullptr)
        nodes_without_score_.push_back(index);
    // The ScoreDistribution elements that follow belong to this Node;
    // without a recordCount their own sum is the total.
    const std::string* count = tag.attr("recordCount");
    record_count_node_       = index;
    record_count_ = count != nullptr ? pmml_double(tag, *count) : std::numeric_limits<double>::quiet_NaN();
    class_record_counts_.clear();
    class_record_probs_.clear();
    class_record_values_.clear();
}

void ModelImport::pmml_score_distribution(const pmml_tag_t& tag)
{
    const uint32_t line = tag.line;
    if (task_ != 0)
        fail_line("ScoreDistribution element found in non-classification model in line ", line);
    const std::string& v
        = pmml_required(tag, "value", "no value attribute defined for ScoreDistribution element in line ");
    const std::string& rc
        = pmml_required(tag, "recordCount", "no recordCount attribute defined for ScoreDistribution element in line ");
    if (!in_tree_model_)
        return;
    if (record_count_node_ == NO_NODE || record_count_node_ >= cur_tree_node_is_leaf_.size()
        || cur_tree_node_depth_[record_count_node_] + 1 != tag.depth)
        fail_line("ScoreDistribution element outside a Node element in line ", line);
    // A regression tree's Node gives its score (JPMML ignores the distribution).
    if (!cur_tree_classifies_)
        return;
    // Without the classes of a categorical target "y" the model is
    // refused after reading ("Cannot detect number of classes").
    if (!num_classes_valid_ || class_labels_.empty())
        return;
    const double count = pmml_double(tag, rc);
    if (!(count >= 0.0) || !std::isfinite(count))
        fail_line("non-supported recordCount attribute in line ", line);
    double probability = std::numeric_limits<double>::quiet_NaN();
    if (const std::string* pr = tag.attr("probability")) {
        probability = pmml_double(tag, *pr);
        if (!(probability >= 0.0 && probability <= 1.0))
            fail_line("non-supported probability attribute in line ", line);
    }
    float label = std::numeric_limits<float>::quiet_NaN();
    import_util::parse_real_text(v, &label);
    for (const float seen : class_record_values_)
        if (seen == label)
            fail_line("second ScoreDistribution element for one value in line ", line);
    class_record_counts_.push_back(count);
    class_record_probs_.push_back(probability);
    class_record_values_.push_back(label);
    // The share of the last class among the distribution's entries:
    // their probabilities when every entry gives one, else their
    // counts (a class without an entry has none).
    bool all_probabilities = true;
    for (const double pr : class_record_probs_)
        all_probabilities = all_probabilities && !std::isnan(pr);
    const std::vector<double>& w = all_probabilities ? class_record_probs_ : class_record_counts_;
    double sum = 0.0, positive = 0.0;
    for (size_t i = 0; i < w.size(); i++) {
        sum += w[i];
        if (class_record_values_[i] == class_labels_.back())
            positive += w[i];
    }
    // A Node's recordCount that the counts sum to within float
    // rounding (as written with 8 digits) stands for their sum.
    if (!all_probabilities && !std::isnan(record_count_) && std::fabs(sum - record_count_) <= record_count_ * 0x1p-23)
        sum = record_count_;
    const float value = sum > 0.0 ? static_cast<float>(positive / sum) : std::numeric_limits<float>::quiet_NaN();
    cur_tree_node_leaf_value_[record_count_node_] = value;
    if (class_record_counts_.size() != num_classes_)
        return;
    double counts = 0.0;
    for (double c : class_record_counts_)
        counts += c;
    if (!std::isnan(record_count_) && !(std::fabs(counts - record_count_) <= 0.001 * record_count_))
        throw std::runtime_error("sum of recordCount attribute values defined for ScoreDistribution elements in line "
                                 + std::to_string(line) + " does not match recordCount of corresponding Node element in "
                                 + file_path_);
    // The explicit form's unscored Node takes the distribution of its
    // last child, a True Node.
    if (true_predicate_ && !nodes_without_score_.empty()
        && cur_tree_node_depth_[nodes_without_score_.back()] + 1 == cur_tree_node_depth_[record_count_node_]) {
        const uint32_t k = nodes_without_score_.back();
        nodes_without_score_.pop_back();
        if (k >= cur_tree_node_is_leaf_.size() || !cur_tree_node_is_leaf_[k])
            throw std::runtime_error("derived class probability in line " + std::to_string(line)
                                     + " cannot be assigned to corresponding tree node in " + file_path_);
        cur_tree_node_leaf_value_[k] = value;
        class_probability_derived_   = true;
    }
}

void ModelImport::connect_nodes(uint32_t line)
{
    const size_t n = cur_tree_node_is_leaf_.size();
    if (n == 0)
        fail_line("no Node element defined for TreeModel element in line ", line);
    // Before any split is bypassed as unreachable, which would hide one.
    check_split_values();
    auto        interconnect = [&]() { pmml_interconnect_error(); };
    const auto& is_node      = cur_tree_node_is_leaf_; // Node entries; predicates are not
    const auto& entry        = cur_tree_pmml_entry_;

    const pmml_node_tree_t     tree  = pmml_node_tree();
    const pmml_links_t         links = pmml_link_splits(tree);
    const std::vector<uint32_t> order = pmml_reached_entries(links.start[0]);
    pmml_missing_directions();

    // The working entry each kept entry came from.
    std::vector<uint32_t> origin(n);
    for (size_t i = 0; i < n; i++)
        origin[i] = static_cast<uint32_t>(i);
    // The Nodes used as fallbacks that give no prediction (an unscored one
    // already holds NaN, no value).
    std::vector<uint32_t> no_prediction;
    for (const uint32_t i : order)
        if (is_node[i] && links.fallback[i] && !no_true_child_last_ && !std::isnan(cur_tree_node_leaf_value_[i]))
            no_prediction.push_back(i);
    pmml_compact(order, origin);

    // Rows must not reach them, missing values included where the document
    // gives them a prediction.
    if (!no_prediction.empty()) {
        std::vector<uint32_t> new_index(n, UNSET);
        for (size_t k = 0; k < order.size(); k++)
            new_index[order[k]] = static_cast<uint32_t>(k);
        auto&      left = cur_tree_node_left_child_;
        auto&      right = cur_tree_node_right_child_;
        const auto L = left, R = right;
        const auto reached = reached_sides(interconnect, missing_value_strategy_ != MISSING_NULL_PREDICTION);
        left  = L;
        right = R;
        for (const uint32_t i : no_prediction)
            if (std::binary_search(reached.begin(), reached.end(), new_index[i]))
                fail_line("no prediction where no child Node holds (noTrueChildStrategy returnNullPrediction) for "
                          "Node element in line ",
                          cur_tree_pmml_entry_[i].line);
    }

    // Nodes without a score that became leaves (a binary split's fallback)
    // must be out of every row's reach.
    bool unscored = false;
    for (size_t k = 0; k < cur_tree_node_is_leaf_.size(); k++)
        unscored = unscored || (cur_tree_node_is_leaf_[k] && std::isnan(cur_tree_node_leaf_value_[k]));
    if (unscored)
        pmml_compact(reached_sides(interconnect, true), origin);
    // A classification Node that rows reach gives probabilities only from
    // its distribution (an unscored regression Node stays a leaf without a
    // value, which the models built from an import refuse).
    // JPMML also wants the class (score) of the Node it takes.
    // A regression Node without a score that rows (missing values included,
    // where the document gives them a prediction) still reach gives JPMML no
    // prediction; the models built from the tree refuse it by its line.
    uint32_t unscored_line = 0;
    for (size_t k = 0; unscored && !cur_tree_classifies_ && unscored_line == 0 && k < cur_tree_node_is_leaf_.size();
         k++)
        if (cur_tree_node_is_leaf_[k] && std::isnan(cur_tree_node_leaf_value_[k]) && !entry[origin[k]].scored)
            unscored_line = entry[origin[k]].line;
    const bool classes = cur_tree_classifies_ && num_classes_valid_ && !class_labels_.empty();
    for (size_t k = 0; k < cur_tree_node_is_leaf_.size() && classes; k++) {
        if (!cur_tree_node_is_leaf_[k])
            continue;
        if (std::isnan(cur_tree_node_leaf_value_[k]))
            fail_line("no ScoreDistribution element defined for Node element in line ", entry[origin[k]].line);
        if (!entry[origin[k]].scored && !links.stand_in[origin[k]])
            fail_line("no score attribute defined for Node element in line ", entry[origin[k]].line);
    }
    cur_tree_origin_ = std::move(origin);
    commit_tree(false);
    pmml_unscored_line_.resize(tree_node_is_leaf_.size() - 1, 0);
    pmml_unscored_line_.push_back(unscored_line);
}

// The Node tree: each predicate follows the Node it belongs to, each Node
// lies one level below its parent.
ModelImport::pmml_node_tree_t ModelImport::pmml_node_tree() const
{
    const size_t n       = cur_tree_node_is_leaf_.size();
    const auto&  depth   = cur_tree_node_depth_;
    const auto&  is_node = cur_tree_node_is_leaf_; // Node entries; predicates are not
    const auto&  entry   = cur_tree_pmml_entry_;
    if (entry.size() != n || !is_node[0])
        pmml_interconnect_error();

    pmml_node_tree_t      t;
    std::vector<uint32_t> parent(n, UNSET), open;
    t.pred.assign(n, UNSET);
    t.first_kid.assign(n + 1, 0);
    for (size_t i = 0; i < n; i++) {
        if (!is_node[i]) {
            const size_t o = i - 1; // i > 0: entry 0 is a Node
            if (!is_node[o] || depth[o] + 1 != depth[i] || t.pred[o] != UNSET
                || entry[o].predicate != PREDICATE_NONE)
                pmml_interconnect_error();
            t.pred[o] = static_cast<uint32_t>(i);
            continue;
        }
        while (!open.empty() && depth[open.back()] >= depth[i])
            open.pop_back();
        if (open.empty() ? i != 0 : depth[open.back()] + 1 != depth[i])
            pmml_interconnect_error();
        if (!open.empty()) {
            parent[i] = open.back();
            t.first_kid[open.back()]++;
        }
        open.push_back(static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < n; i++)
        if (is_node[i] && t.pred[i] == UNSET && entry[i].predicate == PREDICATE_NONE)
            fail_line("no predicate defined for Node element in line ", entry[i].line);
    // The root holds for every row.
    if (t.pred[0] != UNSET || entry[0].predicate == PREDICATE_FALSE)
        fail_line("non-supported predicate of the root Node element in line ", entry[0].line);
    for (size_t i = 0, sum = 0; i <= n; i++) {
        const uint64_t c = i < n ? t.first_kid[i] : 0;
        t.first_kid[i]   = sum;
        sum += c;
    }
    t.kids.resize(t.first_kid[n]);
    std::vector<uint64_t> fill(t.first_kid.begin(), t.first_kid.end() - 1);
    for (size_t i = 1; i < n; i++)
        if (is_node[i])
            t.kids[fill[parent[i]]++] = static_cast<uint32_t>(i);
    return t;
}

// What a Node gives, built from its last child to its first: a child whose
// predicate holds gives its own result, the children after it are not
// tried; when none holds, the Node itself (its score, the fallback). The
// result of Node i is reached at entry start[i]; a split entry leads to its
// Node's result where the predicate holds.
//
// Where a split child with children of its own is followed by a True leaf of
// the same value as the Node (the explicit form of classifiers, whose
// unscored Node takes the distribution of its True leaf), the Node stands
// for that leaf, as it always has.
ModelImport::pmml_links_t ModelImport::pmml_link_splits(const pmml_node_tree_t& t)
{
    const size_t n       = cur_tree_node_is_leaf_.size();
    const auto&  is_node = cur_tree_node_is_leaf_;
    const auto&  entry   = cur_tree_pmml_entry_;
    const auto&  value   = cur_tree_node_leaf_value_;
    auto&        left    = cur_tree_node_left_child_;
    auto&        right   = cur_tree_node_right_child_;
    auto has_kids  = [&](size_t i) { return t.first_kid[i + 1] > t.first_kid[i]; };
    auto same_bits = [](float a, float b) { return import_util::f32_bits(a) == import_util::f32_bits(b); };
    pmml_links_t links;
    links.start.assign(n, UNSET);
    links.fallback.assign(n, 0);
    links.stand_in.assign(n, 0);
    for (size_t k = n; k-- > 0;) {
        if (!is_node[k])
            continue;
        uint32_t cur       = static_cast<uint32_t>(k);
        bool     true_leaf = false; // cur is a True child without children
        bool     own       = has_kids(k);
        for (uint64_t j = t.first_kid[k + 1]; j-- > t.first_kid[k];) {
            const uint32_t c = t.kids[j];
            if (t.pred[c] == UNSET) {
                if (entry[c].predicate != PREDICATE_FALSE) {
                    cur       = links.start[c]; // True: always taken
                    true_leaf = !has_kids(c);
                    own       = false;
                }
                continue;
            }
            const uint32_t p    = t.pred[c];
            uint32_t       fail = cur;
            if (true_leaf && has_kids(c) && same_bits(value[k], value[cur])) {
                fail              = static_cast<uint32_t>(k);
                links.stand_in[k] = 1;
            }
            if (cur_tree_node_predicate_less_[p]) {
                left[p]  = links.start[c];
                right[p] = fail;
            } else {
                left[p]  = fail;
                right[p] = links.start[c];
            }
            cur       = p;
            true_leaf = false;
        }
        links.start[k]    = cur;
        links.fallback[k] = own;
    }
    return links;
}

// Entries reached from the root: the splits first (the first one splits the
// root), then the Nodes used as leaves, each in document order.
std::vector<uint32_t> ModelImport::pmml_reached_entries(uint32_t root) const
{
    const size_t          n       = cur_tree_node_is_leaf_.size();
    const auto&           is_node = cur_tree_node_is_leaf_;
    std::vector<uint8_t>  used(n, 0);
    std::vector<uint32_t> stack { root };
    while (!stack.empty()) {
        const uint32_t q = stack.back();
        stack.pop_back();
        if (q >= n || used[q])
            pmml_interconnect_error();
        used[q] = 1;
        if (!is_node[q]) {
            stack.push_back(cur_tree_node_right_child_[q]);
            stack.push_back(cur_tree_node_left_child_[q]);
        }
    }
    std::vector<uint32_t> order;
    for (size_t i = 0; i < n; i++)
        if (used[i] && !is_node[i])
            order.push_back(static_cast<uint32_t>(i));
    for (size_t i = 0; i < n; i++)
        if (used[i] && is_node[i])
            order.push_back(static_cast<uint32_t>(i));
    return order;
}

// Keeps the working entries of `keep`, in that order, and renumbers the
// children; origin follows the entries.
void ModelImport::pmml_compact(const std::vector<uint32_t>& keep, std::vector<uint32_t>& origin)
{
    std::vector<uint32_t> new_index(cur_tree_node_is_leaf_.size(), UNSET);
    for (size_t k = 0; k < keep.size(); k++)
        new_index[keep[k]] = static_cast<uint32_t>(k);
    auto reorder = [&](auto& v) {
        auto old = v;
        v.resize(keep.size());
        for (size_t k = 0; k < keep.size(); k++)
            v[k] = old[keep[k]];
    };
    reorder(cur_tree_node_depth_);
    reorder(cur_tree_node_is_leaf_);
    reorder(cur_tree_node_leaf_value_);
    reorder(cur_tree_node_feature_);
    reorder(cur_tree_node_threshold_);
    reorder(cur_tree_node_left_child_);
    reorder(cur_tree_node_right_child_);
    reorder(cur_tree_node_predicate_less_);
    reorder(origin);
    if (!cur_tree_node_missing_left_.empty())
        reorder(cur_tree_node_missing_left_);
    cur_tree_node_id_.resize(keep.size());
    for (size_t k = 0; k < keep.size(); k++) {
        cur_tree_node_id_[k] = static_cast<uint32_t>(k);
        if (cur_tree_node_is_leaf_[k]) {
            cur_tree_node_left_child_[k]  = 0;
            cur_tree_node_right_child_[k] = 0;
        } else {
            cur_tree_node_left_child_[k]  = new_index[cur_tree_node_left_child_[k]];
            cur_tree_node_right_child_[k] = new_index[cur_tree_node_right_child_[k]];
        }
    }
}

namespace {

    // Total order of float32 values as the strict test sees them (-0 = +0).
    int64_t order_key(float x)
    {
        const uint32_t u = import_util::f32_bits(x);
        return (u & 0x80000000u) ? -int64_t(u & 0x7FFFFFFFu) : int64_t(u);
    }

} // namespace

// Splits one side of which no row reaches (the splits above on the same
// feature ruled its values out, and no missing value goes there; missing
// values count only when missing_values is set) are replaced by their other
// side. Returns the nodes then reached from the root, in their
// order (the root first). The walk keeps, per feature tested on the path, the
// range of values (as order keys) and whether a missing value can still be
// there.
std::vector<uint32_t> ModelImport::reached_sides(const std::function<void()>& malformed, bool missing_values)
{
    struct range_t {
        int64_t lo, hi; // inclusive; empty when lo > hi
        bool    missing;
    };
    const range_t all { order_key(-std::numeric_limits<float>::infinity()),
                        order_key(std::numeric_limits<float>::infinity()), missing_values };
    const auto& leaf = cur_tree_node_is_leaf_;
    auto&       L    = cur_tree_node_left_child_;
    auto&       R    = cur_tree_node_right_child_;
    const size_t n   = leaf.size();

    std::unordered_map<uint32_t, range_t> at;
    auto sides = [&](uint32_t q, range_t* l, range_t* r) {
        const auto    it = at.find(cur_tree_node_feature_[q]);
        const range_t c  = it == at.end() ? all : it->second;
        const float   t  = cur_tree_node_threshold_[q];
        const int64_t k  = std::isnan(t) ? c.lo : order_key(t); // x < NaN never holds
        *l               = { c.lo, std::isnan(t) ? c.lo - 1 : std::min(c.hi, k - 1), false };
        *r               = { std::max(c.lo, k), c.hi, false };
        const bool left  = !cur_tree_node_missing_left_.empty() && cur_tree_node_missing_left_[q];
        l->missing       = c.missing && left;
        r->missing       = c.missing && !left;
    };
    auto reached = [](const range_t& r) { return r.lo <= r.hi || r.missing; };

    enum : uint8_t { ENTER, SET, RESTORE };
    struct item_t {
        uint8_t   kind;
        uint32_t  node;    // ENTER: the node, whose index goes to *slot
        uint32_t* slot;
        uint32_t  feature; // SET, RESTORE
        range_t   range;
        bool      had;     // RESTORE: the feature had a range before
    };
    uint32_t            root = 0;
    std::vector<item_t> work { { ENTER, 0, &root, 0, all, false } };
    uint64_t            steps = 0;
    while (!work.empty()) {
        const item_t it = work.back();
        work.pop_back();
        if (it.kind == SET) {
            at[it.feature] = it.range;
            continue;
        }
        if (it.kind == RESTORE) {
            if (it.had)
                at[it.feature] = it.range;
            else
                at.erase(it.feature);
            continue;
        }
        uint32_t q = it.node;
        range_t  l = all, r = all;
        while (!leaf[q]) {
            if (++steps > 4 * uint64_t(n))
                malformed();
            sides(q, &l, &r);
            if (reached(l) && reached(r))
                break;
            q = reached(l) ? L[q] : R[q]; // the range on this path stays as it is
        }
        *it.slot = q;
        if (leaf[q])
            continue;
        const uint32_t f     = cur_tree_node_feature_[q];
        const auto     found = at.find(f);
        work.push_back({ RESTORE, 0, nullptr, f, found != at.end() ? found->second : all, found != at.end() });
        work.push_back({ ENTER, R[q], &R[q], 0, all, false });
        work.push_back({ SET, 0, nullptr, f, r, false });
        work.push_back({ ENTER, L[q], &L[q], 0, all, false });
        work.push_back({ SET, 0, nullptr, f, l, false });
    }
    std::vector<uint32_t> keep;
    std::vector<uint32_t> stack { root };
    while (!stack.empty()) {
        const uint32_t q = stack.back();
        stack.pop_back();
        if (keep.size() >= n)
            malformed();
        keep.push_back(q);
        if (!leaf[q]) {
            stack.push_back(R[q]);
            stack.push_back(L[q]);
        }
    }
    // In their present order: the splits come before their children, so the
    // root stays first.
    std::sort(keep.begin(), keep.end());
    if (keep.front() != root)
        malformed();
    return keep;
}

// ---- predicates

// The predicates of Nodes: SimplePredicates, True and False, the
// CompoundPredicate of a comparison and isMissing, and what is refused.
bool ModelImport::pmml_predicate_element(const pmml_tag_t& tag)
{
    const std::string& name = tag.name;
    if (tag.kind == EMPTY_TAG && tag.el == pmml_el::simple_predicate) {
        if (in_tree_model_ && compound_depth_ != NO_NODE)
            pmml_compound_part(tag.attr_names, tag.attr_values, tag.line);
        else if (in_tree_model_)
            pmml_predicate(tag.attr_names, tag.attr_values, tag.depth, tag.line);
        return true;
    }
    if (tag.kind == EMPTY_TAG && (tag.el == pmml_el::is_true || tag.el == pmml_el::is_false)) {
        if (tag.el == pmml_el::is_true)
            true_predicate_ = true;
        // The predicate of the Node just opened.
        if (in_tree_model_) {
            const size_t k = cur_tree_node_is_leaf_.size();
            if (k == 0 || !cur_tree_node_is_leaf_[k - 1] || cur_tree_node_depth_[k - 1] + 1 != tag.depth
                || cur_tree_pmml_entry_[k - 1].predicate != PREDICATE_NONE)
                pmml_interconnect_error();
            cur_tree_pmml_entry_[k - 1].predicate = tag.el == pmml_el::is_true ? PREDICATE_TRUE : PREDICATE_FALSE;
        }
        return true;
    }
    if (!in_tree_model_)
        return false;
    // A split whose left side also takes a missing value (see above); other
    // compounds are refused below.
    if (tag.kind == START_TAG && tag.el == pmml_el::compound_predicate) {
        const std::string* op = tag.attr("booleanOperator");
        if (op == nullptr || *op != "or")
            fail_line("non-supported predicate element CompoundPredicate in line ", tag.line);
        true_predicate_   = false;
        compound_depth_   = tag.depth;
        compound_line_    = tag.line;
        compound_missing_ = NO_NODE;
        compound_entry_   = NO_NODE;
        return true;
    }
    // Predicates a threshold cannot express.
    if (tag.el == pmml_el::simple_set_predicate || tag.el == pmml_el::compound_predicate
        || tag.el == pmml_el::surrogate_predicate)
        fail_line("non-supported predicate element " + name + " in line ", tag.line);
    return false;
}

void ModelImport::pmml_interconnect_error() const
{
    throw std::runtime_error("error occurred when trying to interconnect tree nodes imported from " + file_path_);
}


void ModelImport::pmml_predicate(const std::vector<std::string>& attr_names,
                                 const std::vector<std::string>& attr_values, uint32_t depth, uint32_t line)
{
    auto required = [&](const char* n, const char* message) -> const std::string& {
        const int i = find_attribute(attr_names, n);
        if (i < 0)
            fail_line(message, line);
        return attr_values[i];
    };
    true_predicate_       = false;
    const std::string& f  = required("field", "no field attribute defined for SimplePredicate element in line ");
    const std::string& op = required("operator", "no operator attribute defined for SimplePredicate element in line ");
    // The operator first: isMissing and isNotMissing have no value.
    const bool less = op == "lessThan" || op == "lessOrEqual";
    if (!less && op != "greaterThan" && op != "greaterOrEqual")
        fail_line("non-supported operator value in line ", line);
    const std::string& v = required("value", "no value attribute defined for SimplePredicate element in line ");
    // "x <= t" holds exactly when "x > t" fails: both take the same threshold.
    const bool              or_equal = op == "lessOrEqual" || op == "greaterThan";
    const dravik::compare_t c = or_equal ? dravik::compare_t::less_or_equal : dravik::compare_t::less_than;
    if (!compare_type_valid_) {
        compare_type_       = c;
        compare_type_valid_ = true;
    } else if (compare_type_ != c) {
        fail(less ? "mixed less-than and less-than-or-equal-to node comparisons"
                  : "mixed greater-than and greater-than-or-equal-to node comparisons");
    }

    bool                        double_valued = false;
    const uint32_t              feature       = pmml_feature(f, line, &double_valued);
    import_util::strict_split_t strict { 0.0f, false };
    if (double_valued) {
        double t = 0.0;
        if (!split_value(v, &t))
            throw std::invalid_argument("invalid number at line " + std::to_string(line) + " in " + file_path_);
        strict = or_equal ? import_util::strict_split_from_le_f64(t)
                          : import_util::strict_split_t { import_util::strict_from_lt_f64(t), false };
    } else {
        float t = 0.0f;
        if (!split_value(v, &t))
            throw std::invalid_argument("invalid number at line " + std::to_string(line) + " in " + file_path_);
        strict = or_equal ? import_util::strict_split_from_le_f32(t)
                          : import_util::strict_split_t { import_util::strict_from_lt_f32(t), false };
    }
    // At +inf, "x <= t" becomes "x >= -inf" and "x > t" becomes "x < -inf":
    // the other kind of predicate, whose children and missing side follow.
    const float threshold = strict.threshold;

    cur_tree_node_depth_.push_back(depth);
    cur_tree_node_id_.push_back(0);
    cur_tree_node_is_leaf_.push_back(false);
    cur_tree_node_leaf_value_.push_back(0.0f);
    cur_tree_node_feature_.push_back(feature);
    cur_tree_node_threshold_.push_back(threshold);
    cur_tree_node_predicate_less_.push_back(less != strict.swap);
    cur_tree_node_left_child_.push_back(UNSET);
    cur_tree_node_right_child_.push_back(UNSET);
    cur_tree_num_nodes_++;
    cur_tree_pmml_entry_.emplace_back().line = line;
}

void ModelImport::pmml_compound_part(const std::vector<std::string>& attr_names,
                                     const std::vector<std::string>& attr_values, uint32_t line)
{
    const int field = find_attribute(attr_names, "field");
    const int op    = find_attribute(attr_names, "operator");
    if (field >= 0 && op >= 0 && attr_values[op] == "isMissing") {
        if (compound_missing_ != NO_NODE)
            fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);
        bool double_valued = false;
        compound_missing_  = pmml_feature(attr_values[field], line, &double_valued);
        return;
    }
    if (compound_entry_ != NO_NODE)
        fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);
    pmml_predicate(attr_names, attr_values, compound_depth_, line);
    compound_entry_ = static_cast<uint32_t>(cur_tree_node_is_leaf_.size() - 1);
}

// Missing values: a split's own side goes to the left child of a "less"
// predicate and to the right child of a "greater" one. (The flags stay
// empty while no split sends a missing value left.)
void ModelImport::pmml_missing_directions()
{
    const size_t n       = cur_tree_node_is_leaf_.size();
    const auto&  is_node = cur_tree_node_is_leaf_;
    cur_tree_node_missing_left_.clear();
    const std::vector<uint8_t> own
        = missing_value_strategy_ == MISSING_DEFAULT_CHILD ? pmml_missing_own_side() : std::vector<uint8_t>();
    for (size_t p = 0; p < n; p++) {
        if (is_node[p])
            continue;
        const bool compound = cur_tree_pmml_entry_[p].missing_own;
        if (missing_value_strategy_ == MISSING_NULL_PREDICTION && !compound)
            continue; // the document gives no prediction: our rule
        const bool less = cur_tree_node_predicate_less_[p];
        if ((own.empty() ? compound : own[p] != 0) != less)
            continue; // a missing value goes right
        if (cur_tree_node_missing_left_.empty())
            cur_tree_node_missing_left_.assign(n, false);
        cur_tree_node_missing_left_[p] = true;
    }
}

// Under missingValueStrategy "defaultChild": for each child of a Node, a
// missing value that meets the child's comparison goes to the defaultChild.
// A split of our tree holds that when the defaultChild is the child itself
// (own side), or a later sibling reached through siblings that test the same
// field (they pass the missing value on). Siblings before that test the same
// field have taken the missing value already.
std::vector<uint8_t> ModelImport::pmml_missing_own_side() const
{
    const size_t         n = cur_tree_node_is_leaf_.size();
    std::vector<uint8_t> own(n, 0);
    for (size_t i = 0; i < n; i++)
        own[i] = cur_tree_pmml_entry_[i].missing_own;
    const auto& depth   = cur_tree_node_depth_;
    const auto& is_node = cur_tree_node_is_leaf_; // Node entries (predicates are not)
    const auto& feature = cur_tree_node_feature_;
    // The comparison of Node entry c, UNSET for a Node whose predicate is True.
    auto pred = [&](size_t c) -> uint32_t {
        return c + 1 < n && !is_node[c + 1] && depth[c + 1] == depth[c] + 1 ? static_cast<uint32_t>(c + 1) : UNSET;
    };
    std::vector<std::vector<uint32_t>> children(n);
    std::vector<uint32_t>              open;
    for (size_t i = 0; i < n; i++) {
        if (!is_node[i])
            continue;
        while (!open.empty() && depth[open.back()] >= depth[i])
            open.pop_back();
        if (!open.empty() && depth[open.back()] + 1 == depth[i])
            children[open.back()].push_back(static_cast<uint32_t>(i));
        open.push_back(static_cast<uint32_t>(i));
    }
    for (size_t N = 0; N < n; N++) {
        const std::vector<uint32_t>& ch = children[N];
        const pmml_entry_t&          e  = cur_tree_pmml_entry_[N];
        auto refuse = [&]() { fail_line("non-supported defaultChild attribute in line ", e.line); };
        const bool has_default = e.default_child != NO_NODE;
        size_t     d           = ch.size();
        for (size_t j = 0; j < ch.size() && d == ch.size() && has_default; j++) {
            const uint32_t id = cur_tree_pmml_entry_[ch[j]].id;
            if (id != NO_NODE && cur_tree_pmml_names_[id] == cur_tree_pmml_names_[e.default_child])
                d = j;
        }
        std::unordered_set<uint32_t> tested; // fields of the siblings so far
        for (size_t i = 0; i < ch.size(); i++) {
            const uint32_t p = pred(ch[i]);
            if (p == UNSET)
                continue;
            const bool first = tested.insert(feature[p]).second;
            if (own[p])
                continue; // isMissing: holds for a missing value
            if (!has_default)
                fail_line("no defaultChild attribute defined for Node element in line ", e.line);
            if (d == ch.size())
                refuse();
            // A missing value goes to the defaultChild even when its
            // predicate is False, which no split can take it to.
            if (i < d && cur_tree_pmml_entry_[ch[d]].predicate == PREDICATE_FALSE)
                refuse();
            own[p] = i == d;
            if (!first || i == d)
                continue;
            if (i > d)
                refuse();
            for (size_t j = i + 1; j < d; j++) {
                const uint32_t q = pred(ch[j]);
                if (q == UNSET || own[q] || feature[q] != feature[p])
                    refuse();
            }
            const uint32_t q = pred(ch[d]);
            if (q != UNSET && feature[q] != feature[p])
                refuse();
        }
    }
    return own;
}

} // namespace tree
