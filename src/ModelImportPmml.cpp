// PMML reader: a line-based tokenizer (one tag is complete on its line, as
// PMML converters write them) that calls process_pmml for every start,
// empty-element and end tag, and connect_nodes, which turns the Node and
// SimplePredicate elements of one TreeModel into a binary tree.
//
// A SimplePredicate becomes an inner node whose left child is taken when the
// predicate holds ("greater" operators swap the children); its threshold is
// converted to the strict test "x < t" on float32 inputs, reading the value
// at the precision of the field (float fields as float32, double, integer
// and derived double(...) fields as float64).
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
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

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

} // namespace

void ModelImport::parse_pmml()
{
    std::vector<std::string> stack;
    std::vector<std::string> names, values;
    std::string              line;
    uint32_t                 line_no = 0;

    while (std::getline(file_stream_, line)) {
        line_no++;
        const size_t L = line.size();
        size_t       p = 0;
        while (p < L) {
            // Text content is skipped.
            const size_t lt = line.find('<', p);
            if (lt == std::string::npos)
                break;
            p = lt + 1;
            if (p >= L)
                fail_line("malformed tag at line ", line_no);
            if (line[p] == '?')
                continue; // declaration: skipped like text
            if (line[p] == '/') {
                p++;
                const size_t q = line.find_first_of(" />\t", p);
                if (q == std::string::npos)
                    fail_line("malformed end tag at line ", line_no);
                const std::string name = line.substr(p, q - p);
                if (stack.empty() || stack.back() != name)
                    fail_line("mismatched end tag at line ", line_no);
                stack.pop_back();
                names.clear();
                values.clear();
                process_pmml(name, names, values, static_cast<uint32_t>(stack.size()), END_TAG, line_no);
                p = q;
                continue;
            }
            const size_t q = line.find_first_of(" />\t", p);
            if (q == std::string::npos)
                fail_line("malformed tag at line ", line_no);
            const std::string name = line.substr(p, q - p);
            p                      = q;
            names.clear();
            values.clear();
            for (;;) {
                if (p >= L)
                    fail_line("malformed tag at line ", line_no); // the tag goes on past the line
                const char c = line[p];
                if (c == ' ' || c == '\t') {
                    p++;
                } else if (c == '/') {
                    process_pmml(name, names, values, static_cast<uint32_t>(stack.size()), EMPTY_TAG, line_no);
                    if (p + 1 >= L || line[p + 1] != '>')
                        fail_line("malformed empty element tag at line ", line_no);
                    p += 2;
                    break;
                } else if (c == '>') {
                    process_pmml(name, names, values, static_cast<uint32_t>(stack.size()), START_TAG, line_no);
                    stack.push_back(name);
                    p++;
                    break;
                } else {
                    const size_t eq = line.find('=', p);
                    if (eq == std::string::npos)
                        fail_line("no value assigned to attribute at line ", line_no);
                    names.push_back(line.substr(p, eq - p));
                    if (eq + 1 >= L || line[eq + 1] != '"')
                        fail_line("attribute value expected to be between double quotes at line ", line_no);
                    const size_t close = line.find('"', eq + 2);
                    if (close == std::string::npos)
                        fail_line("attribute value does not have ending double quote at line ", line_no);
                    values.push_back(line.substr(eq + 2, close - eq - 2));
                    p = close + 1;
                }
            }
        }
    }

    if (tree_node_is_leaf_.empty())
        throw std::runtime_error("Could not parse any trees from PMML");
    // A document cut short would give a model with some of its trees missing.
    if (!stack.empty())
        fail_line("no end tag for root element PMML in line ", line_no);
    pmml_apply_segmentations();
    base_score_          = rescale_constant_valid_ ? rescale_constant_ : 0.0;
    base_score_valid_    = true;
    learning_rate_       = rescale_factor_valid_ ? rescale_factor_ : 1.0;
    learning_rate_valid_ = true;
}

void ModelImport::process_pmml(const std::string& name, const std::vector<std::string>& attr_names,
                               const std::vector<std::string>& attr_values, uint32_t depth, uint8_t kind,
                               uint32_t line)
{
    auto attr = [&](const char* n) -> const std::string* {
        const int i = find_attribute(attr_names, n);
        return i < 0 ? nullptr : &attr_values[i];
    };
    auto required = [&](const char* n, const char* message) -> const std::string& {
        const std::string* v = attr(n);
        if (v == nullptr)
            fail_line(message, line);
        return *v;
    };
    auto number_error = [&]() {
        throw std::invalid_argument("invalid number at line " + std::to_string(line) + " in " + file_path_);
    };
    auto to_float = [&](const std::string& s) {
        float v = 0.0f;
        if (!import_util::parse_real_text(s, &v))
            number_error();
        return v;
    };
    auto to_double = [&](const std::string& s) {
        double v = 0.0;
        if (!import_util::parse_real_text(s, &v))
            number_error();
        return v;
    };

    // 1. The root.
    if (depth == 0) {
        if (kind == START_TAG) {
            if (name != "PMML")
                fail_line("root element does not equal PMML in line ", line);
            pmml_version_ = to_float(required("version", "no PMML version defined for PMML  element in line "));
        } else if (kind == EMPTY_TAG || name != "PMML") {
            fail_line("no end tag for root element PMML in line ", line);
        }
    }

    // Inside a CompoundPredicate only its two SimplePredicate parts may stand.
    if (compound_depth_ != NO_NODE && !(kind == EMPTY_TAG && name == "SimplePredicate")
        && !(kind == END_TAG && name == "CompoundPredicate"))
        fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);

    // 2. Fields of the data dictionary.
    if (name == "DataField") {
        if (kind == END_TAG) {
            in_target_data_field_ = false;
            in_input_data_field_  = false;
        } else {
            const std::string& n  = required("name", "no name attribute defined for DataField element in line ");
            const std::string& op = required("optype", "no optype attribute defined for DataField element in line ");
            const std::string& dt
                = required("dataType", "no dataType attribute defined for DataField element in line ");
            feature_names_.push_back(n);
            feature_op_types_.push_back(op);
            feature_data_types_.push_back(dt);
            if (kind == START_TAG) {
                if (n == "y" && op == "categorical") {
                    in_target_data_field_ = true;
                    num_classes_          = 0;
                    num_classes_valid_    = true;
                    class_labels_.clear();
                }
                if (dt != "integer" && dt != "float" && dt != "double")
                    fail_line("non-supported value for dataType attribute in line ", line);
                // Every field after the first (the target) is an input.
                in_input_data_field_ = feature_names_.size() > 1 && !in_target_data_field_;
            }
        }
        return;
    }

    // An input value declared missing is compared as a number by our trees:
    // only NaN, which they see as missing, can be.
    if (in_input_data_field_ && name == "Value" && kind != END_TAG) {
        const std::string* property = attr("property");
        if (property != nullptr && *property == "missing") {
            const std::string* v = attr("value");
            float              x = 0.0f;
            if (v == nullptr || !import_util::parse_real_text(*v, &x) || !std::isnan(x))
                fail_line("non-supported missing value in line ", line);
        }
        return;
    }
    static const std::string mining_field = "MiningField", replacement = "missingValueReplacement";
    if (kind != END_TAG && name == mining_field && find_attribute(attr_names, replacement) >= 0)
        fail_line("non-supported missingValueReplacement attribute in line ", line);

    // The end of a CompoundPredicate: its two parts test one field.
    if (compound_depth_ != NO_NODE && kind == END_TAG && name == "CompoundPredicate") {
        if (compound_missing_ == NO_NODE || compound_entry_ == NO_NODE
            || cur_tree_node_feature_[compound_entry_] != compound_missing_)
            fail_line("non-supported predicate element CompoundPredicate in line ", compound_line_);
        cur_tree_pmml_entry_[compound_entry_].missing_own = true;
        compound_depth_                                   = NO_NODE;
        return;
    }

    // 3. The classes of the categorical target; values marked missing or
    // invalid are no classes.
    if (in_target_data_field_ && name == "Value") {
        const std::string& v        = required("value", "no value attribute defined for Value element in line ");
        const std::string* property = attr("property");
        if (property == nullptr || *property == "valid") {
            class_labels_.push_back(to_float(v));
            num_classes_++;
        }
        return;
    }

    // Compared as strings of known length: most end tags are Nodes.
    static const std::string segmentation_tag = "Segmentation";
    if (kind == END_TAG) {
        if (name == "DataDictionary") {
            if (feature_names_.empty())
                fail("no features defined");
            // The first field declared is the target.
            target_names_.push_back(feature_names_.front());
            target_op_types_.push_back(feature_op_types_.front());
            target_data_types_.push_back(feature_data_types_.front());
            feature_names_.erase(feature_names_.begin());
            feature_op_types_.erase(feature_op_types_.begin());
            feature_data_types_.erase(feature_data_types_.begin());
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
        } else if (name == "TreeModel") {
            in_tree_model_ = false;
            connect_nodes(line);
        } else if (name == "LocalTransformations") {
            in_local_transformations_ = false;
        } else if (!pmml_open_segmentations_.empty() && name == segmentation_tag) {
            pmml_open_segmentations_.pop_back();
        }
        return;
    }

    if (kind == START_TAG) {
        if (name == "Segment") {
            const std::string& id = required("id", "no id attribute defined for Segment element in line ");
            // Segment ids are free text in PMML; a number is kept for reference.
            uint32_t v = 0;
            cur_tree_id_ = import_util::parse_integer_text(id, &v) ? v : 0;
            return;
        }
        if (name == "TreeModel") {
            num_trees_ = std::max(num_trees_, cur_tree_id_);
            const std::string& fn
                = required("functionName", "no functionName attribute defined for TreeModel element in line ");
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
            // A chain's value is that of its last segment, not a combination of its trees;
            // class probabilities of a forest's trees are averaged, never summed.
            const uint32_t seg = pmml_open_segmentations_.empty() ? NO_NODE : pmml_open_segmentations_.back();
            if (seg != NO_NODE) {
                const pmml_segmentation_t& s = pmml_segmentations_[seg];
                if (s.method == SEGMENTS_CHAIN)
                    fail_line("non-supported multipleModelMethod modelChain for TreeModel segments in line ", s.line);
                if (s.method == SEGMENTS_SUM && type == 0 && ensemble_type_valid_ && ensemble_type_ == 1)
                    fail_line("non-supported multipleModelMethod sum for the classification trees of a forest in line ",
                              s.line);
            }
            pmml_tree_segmentation_.push_back(seg);
            const std::string* strategy = attr("missingValueStrategy");
            if (strategy == nullptr || *strategy == "none")
                missing_value_strategy_ = MISSING_NONE;
            else if (*strategy == "nullPrediction")
                missing_value_strategy_ = MISSING_NULL_PREDICTION;
            else if (*strategy == "defaultChild")
                missing_value_strategy_ = MISSING_DEFAULT_CHILD;
            else
                fail_line("non-supported missingValueStrategy attribute in line ", line);
            in_tree_model_ = true;
            clear_working_tree();
            cur_tree_pmml_entry_.clear();
            cur_tree_pmml_names_.clear();
            compound_depth_ = NO_NODE;
            record_count_node_ = NO_NODE;
            record_count_      = std::numeric_limits<double>::quiet_NaN();
            class_record_counts_.clear();
            class_record_values_.clear();
            nodes_without_score_.clear();
            true_predicate_ = false;
            return;
        }
        if (name == "Node") {
            if (!in_tree_model_)
                return;
            const uint32_t     index = static_cast<uint32_t>(cur_tree_node_is_leaf_.size());
            const std::string* score = attr("score");
            cur_tree_node_depth_.push_back(depth);
            cur_tree_node_id_.push_back(index);
            cur_tree_node_is_leaf_.push_back(true);
            cur_tree_node_leaf_value_.push_back(score != nullptr ? to_float(*score)
                                                                 : std::numeric_limits<float>::quiet_NaN());
            cur_tree_node_feature_.push_back(0);
            cur_tree_node_threshold_.push_back(0.0f);
            cur_tree_node_predicate_less_.push_back(true);
            cur_tree_node_left_child_.push_back(0);
            cur_tree_node_right_child_.push_back(0);
            cur_tree_num_nodes_++;
            pmml_entry_t& entry = cur_tree_pmml_entry_.emplace_back();
            entry.line          = line;
            if (missing_value_strategy_ == MISSING_DEFAULT_CHILD) {
                auto keep = [&](const std::string* v) {
                    if (v == nullptr)
                        return NO_NODE;
                    cur_tree_pmml_names_.push_back(*v);
                    return static_cast<uint32_t>(cur_tree_pmml_names_.size() - 1);
                };
                entry.id            = keep(attr("id"));
                entry.default_child = keep(attr("defaultChild"));
            }
            if (score == nullptr)
                nodes_without_score_.push_back(index);
            // The ScoreDistribution elements that follow belong to this Node;
            // without a recordCount their own sum is the total.
            const std::string* count = attr("recordCount");
            record_count_node_       = index;
            record_count_            = count != nullptr ? to_double(*count) : std::numeric_limits<double>::quiet_NaN();
            class_record_counts_.clear();
            class_record_values_.clear();
            return;
        }
    }

    if (kind == EMPTY_TAG) {
        if (name == "SimplePredicate") {
            if (in_tree_model_ && compound_depth_ != NO_NODE)
                pmml_compound_part(attr_names, attr_values, line);
            else if (in_tree_model_)
                pmml_predicate(attr_names, attr_values, depth, line);
            return;
        }
        if (name == "ScoreDistribution") {
            if (task_ != 0)
                fail_line("ScoreDistribution element found in non-classification model in line ", line);
            const std::string& v
                = required("value", "no value attribute defined for ScoreDistribution element in line ");
            const std::string& rc
                = required("recordCount", "no recordCount attribute defined for ScoreDistribution element in line ");
            if (!in_tree_model_)
                return;
            if (record_count_node_ == NO_NODE || record_count_node_ >= cur_tree_node_is_leaf_.size())
                fail_line("ScoreDistribution element outside a Node element in line ", line);
            class_record_counts_.push_back(to_double(rc));
            float label = std::numeric_limits<float>::quiet_NaN();
            import_util::parse_real_text(v, &label);
            class_record_values_.push_back(label);
            if (class_record_counts_.size() != num_classes_)
                return;
            double sum = 0.0;
            for (double c : class_record_counts_)
                sum += c;
            const double total = std::isnan(record_count_) ? sum : record_count_;
            if (!std::isnan(record_count_) && !(std::fabs(sum - record_count_) <= 0.001 * record_count_))
                throw std::runtime_error(
                    "sum of recordCount attribute values defined for ScoreDistribution elements in line "
                    + std::to_string(line) + " does not match recordCount of corresponding Node element in "
                    + file_path_);
            // The share of the last class; matched by value when the
            // distribution names its classes in another order.
            double positive = class_record_counts_.back();
            for (size_t i = 0; i < class_record_values_.size(); i++)
                if (!class_labels_.empty() && class_record_values_[i] == class_labels_.back())
                    positive = class_record_counts_[i];
            const float value = static_cast<float>(positive / total);
            cur_tree_node_leaf_value_[record_count_node_] = value;
            if (true_predicate_ && !nodes_without_score_.empty()) {
                const uint32_t k = nodes_without_score_.back();
                nodes_without_score_.pop_back();
                if (k >= cur_tree_node_is_leaf_.size() || !cur_tree_node_is_leaf_[k])
                    throw std::runtime_error("derived class probability in line " + std::to_string(line)
                                             + " cannot be assigned to corresponding tree node in " + file_path_);
                cur_tree_node_leaf_value_[k] = value;
                class_probability_derived_   = true;
            }
            return;
        }
        if (name == "True") {
            true_predicate_ = true;
            return;
        }
        if (name == "OutputField") {
            const std::string& n = required("name", "no name attribute defined for OutputField element in line ");
            if (n == "xgbValue")
                return;
            output_names_.push_back(n);
            output_op_types_.push_back(
                required("optype", "no optype attribute defined for OutputField element in line "));
            output_data_types_.push_back(
                required("dataType", "no dataType attribute defined for OutputField element in line "));
            return;
        }
    }

    // A split whose left side also takes a missing value (see above); other
    // compounds are refused below.
    static const std::string compound_predicate = "CompoundPredicate";
    if (in_tree_model_ && kind == START_TAG && name == compound_predicate) {
        const std::string* op = attr("booleanOperator");
        if (op == nullptr || *op != "or")
            fail_line("non-supported predicate element CompoundPredicate in line ", line);
        true_predicate_   = false;
        compound_depth_   = depth;
        compound_line_    = line;
        compound_missing_ = NO_NODE;
        compound_entry_   = NO_NODE;
        return;
    }

    // Predicates a threshold cannot express.
    if (in_tree_model_
        && (name == "SimpleSetPredicate" || name == "CompoundPredicate" || name == "False"
            || name == "SurrogatePredicate"))
        fail_line("non-supported predicate element " + name + " in line ", line);

    if (name == "Target") {
        // margin = rescaleFactor * (sum of the trees) + rescaleConstant: the
        // booster's learning rate and base score. Every Target of the
        // document (one per class in a multi-class booster) must agree.
        if (const std::string* rc = attr("rescaleConstant")) {
            const double c = to_double(*rc);
            if (!std::isfinite(c) || (rescale_constant_valid_ && c != rescale_constant_))
                fail_line("non-supported rescaleConstant attribute in line ", line);
            rescale_constant_       = c;
            rescale_constant_valid_ = true;
        }
        if (const std::string* rf = attr("rescaleFactor")) {
            const double f = to_double(*rf);
            if (!(f > 0.0) || !std::isfinite(f) || (rescale_factor_valid_ && f != rescale_factor_))
                fail_line("non-supported rescaleFactor attribute in line ", line);
            rescale_factor_       = f;
            rescale_factor_valid_ = true;
        }
        return;
    }

    if (kind == START_TAG) {
        if (name == "MiningModel") {
            const std::string& fn
                = required("functionName", "no functionName attribute defined for MiningModel element in line ");
            if (task_valid_)
                return;
            if (fn == "regression")
                task_ = 1;
            else if (fn == "classification")
                task_ = 0;
            else
                fail_line("non-supported value defined for functionName attribute in line ", line);
            task_valid_ = true;
            const std::string& an
                = required("algorithmName", "no algorithmName attribute defined for MiningModel element in line ");
            if (find_attribute(boosting_algorithm_names_, an) >= 0)
                ensemble_type_ = 0;
            else if (find_attribute(forest_algorithm_names_, an) >= 0)
                ensemble_type_ = 1;
            else
                fail_line("non-supported value defined for algorithmName attribute in line ", line);
            ensemble_type_valid_ = true;
            return;
        }
        if (name == "Segmentation") {
            // Only plain sums and averages of the trees (and the chains that
            // turn a sum into probabilities) give what the trees add up to.
            const std::string*  method = attr("multipleModelMethod");
            pmml_segmentation_t seg;
            seg.line = line;
            if (method == nullptr)
                seg.method = SEGMENTS_UNSTATED;
            else if (*method == "sum")
                seg.method = SEGMENTS_SUM;
            else if (*method == "average")
                seg.method = SEGMENTS_AVERAGE;
            else if (*method == "modelChain")
                seg.method = SEGMENTS_CHAIN;
            else
                fail_line("non-supported multipleModelMethod attribute in line ", line);
            pmml_open_segmentations_.push_back(static_cast<uint32_t>(pmml_segmentations_.size()));
            pmml_segmentations_.push_back(seg);
            return;
        }
        if (name == "LocalTransformations") {
            in_local_transformations_ = true;
            return;
        }
    }

    if (name == "Apply" && kind != END_TAG) {
        if (in_local_transformations_)
            fail_line("non-supported Apply attribute inside LocalTransformations section in line ", line);
        fail_line("non-supported Apply attribute outside LocalTransformations section in line ", line);
    }
}

// A forest averages its trees and a booster sums them. A segmentation that
// combines its trees the other way gets their leaves scaled by its tree count,
// so that the model's combination gives the document's (in double, rounded
// once to float). Documents that combine as the model does stay as they are.
void ModelImport::pmml_apply_segmentations()
{
    if (pmml_tree_segmentation_.size() != tree_node_is_leaf_.size())
        fail("TreeModel elements and trees do not match");
    const bool            forest = ensemble_type_valid_ && ensemble_type_ == 1;
    std::vector<uint64_t> count(pmml_segmentations_.size(), 0);
    for (const uint32_t s : pmml_tree_segmentation_)
        if (s != NO_NODE)
            count[s]++;
    for (size_t t = 0; t < pmml_tree_segmentation_.size(); t++) {
        const uint32_t s = pmml_tree_segmentation_[t];
        if (s == NO_NODE)
            continue;
        const uint8_t method           = pmml_segmentations_[s].method;
        const bool    sum_in_forest    = forest && method == SEGMENTS_SUM;
        const bool    average_in_boost = !forest && method == SEGMENTS_AVERAGE;
        if (!sum_in_forest && !average_in_boost)
            continue;
        const double n      = static_cast<double>(count[s]);
        auto&        values = tree_node_leaf_value_.at(t);
        const auto&  leaf   = tree_node_is_leaf_[t];
        for (size_t i = 0; i < values.size() && i < leaf.size(); i++)
            if (leaf[i])
                values[i] = static_cast<float>(sum_in_forest ? double(values[i]) * n : double(values[i]) / n);
    }
}

uint32_t ModelImport::pmml_feature(const std::string& field, uint32_t line, bool* double_valued) const
{
    // x12, double(x12) and double(float(x12)) name input column 11.
    std::string plain   = field;
    bool        wrapped = false;
    if (field.compare(0, 13, "double(float(") == 0 && field.size() > 15
        && field.compare(field.size() - 2, 2, "))") == 0) {
        plain   = field.substr(13, field.size() - 15);
        wrapped = true;
    } else if (field.compare(0, 7, "double(") == 0 && field.size() > 8 && field.back() == ')') {
        plain   = field.substr(7, field.size() - 8);
        wrapped = true;
    }
    if (!indexed_feature_names_) {
        plain   = field;
        wrapped = false;
    }
    const auto it = feature_position_.find(plain);
    if (it == feature_position_.end())
        fail_line("undefined feature used at line ", line);
    *double_valued = wrapped || feature_data_types_[it->second] != "float";
    return indexed_feature_names_ ? used_features_[it->second] : it->second;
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
    const std::string& v  = required("value", "no value attribute defined for SimplePredicate element in line ");

    const bool less = op == "lessThan" || op == "lessOrEqual";
    if (!less && op != "greaterThan" && op != "greaterOrEqual")
        fail_line("non-supported operator value in line ", line);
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
        if (!import_util::parse_real_text(v, &t))
            throw std::invalid_argument("invalid number at line " + std::to_string(line) + " in " + file_path_);
        strict = or_equal ? import_util::strict_split_from_le_f64(t)
                          : import_util::strict_split_t { import_util::strict_from_lt_f64(t), false };
    } else {
        float t = 0.0f;
        if (!import_util::parse_real_text(v, &t))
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

void ModelImport::connect_nodes(uint32_t line)
{
    const size_t n = cur_tree_node_is_leaf_.size();
    if (n == 0)
        fail_line("no Node element defined for TreeModel element in line ", line);
    // Before any split is bypassed as unreachable, which would hide one.
    check_split_values();
    auto interconnect = [&]() {
        throw std::runtime_error("error occurred when trying to interconnect tree nodes imported from " + file_path_);
    };
    const auto& depth = cur_tree_node_depth_;
    const auto& leaf  = cur_tree_node_is_leaf_;
    auto&       left  = cur_tree_node_left_child_;
    auto&       right = cur_tree_node_right_child_;

    if (cur_tree_pmml_entry_.size() != n)
        interconnect();

    std::vector<uint32_t> P;
    for (size_t i = 0; i < n; i++)
        if (!leaf[i])
            P.push_back(static_cast<uint32_t>(i));

    std::vector<uint32_t> order; // entries kept, in their new order
    std::vector<uint8_t>  used(n, 0);
    cur_tree_node_missing_left_.clear();
    if (P.empty()) {
        // A tree of one leaf: the Node reached by following first children.
        size_t i = 0;
        while (i + 1 < n && depth[i + 1] == depth[i] + 1)
            i++;
        order.push_back(static_cast<uint32_t>(i));
    } else {
        // A predicate's left child is the first predicate below its Node, its
        // right child the next sibling predicate.
        for (size_t z = 1; z < P.size(); z++) {
            const uint32_t d    = depth[P[z]];
            const uint32_t prev = P[z - 1];
            if (depth[prev] + 1 == d) {
                if (left[prev] != UNSET)
                    interconnect();
                left[prev] = P[z];
                continue;
            }
            size_t k = z;
            while (k > 0 && depth[P[k - 1]] > d)
                k--;
            if (k == 0 || depth[P[k - 1]] != d || right[P[k - 1]] != UNSET)
                interconnect();
            right[P[k - 1]] = P[z];
        }
        // Otherwise the left child is the predicate's own Node (a leaf).
        for (uint32_t p : P) {
            if (left[p] != UNSET)
                continue;
            if (p == 0 || !leaf[p - 1] || depth[p - 1] + 1 != depth[p] || used[p - 1])
                interconnect();
            left[p]     = p - 1;
            used[p - 1] = 1;
        }
        // Otherwise the right child is a following sibling Node without a
        // predicate, or else the enclosing Node, whose score is the fallback.
        for (uint32_t p : P) {
            if (right[p] != UNSET)
                continue;
            if (p + 1 < n && leaf[p + 1] && (p + 2 >= n || leaf[p + 2])) {
                if (depth[p + 1] + 1 != depth[p] || used[p + 1])
                    interconnect();
                right[p]    = p + 1;
                used[p + 1] = 1;
                continue;
            }
            if (depth[p] < 2)
                interconnect();
            const uint32_t want  = depth[p] - 2;
            int64_t        found = -1;
            for (int64_t k = static_cast<int64_t>(p) - 1; k >= 0; k--) {
                if (!leaf[k])
                    continue;
                if (depth[k] < want)
                    break;
                if (depth[k] == want) {
                    found = k;
                    break;
                }
            }
            if (found < 0 || used[found])
                interconnect();
            right[p]     = static_cast<uint32_t>(found);
            used[found]  = 1;
        }
        for (uint32_t p : P)
            if (!cur_tree_node_predicate_less_[p])
                std::swap(left[p], right[p]);
        // A missing value on the predicate's own side goes to the left child
        // of a "less" predicate and to the right child of a "greater" one.
        // (The flags stay empty while no split sends a missing value left.)
        const std::vector<uint8_t> own
            = missing_value_strategy_ == MISSING_DEFAULT_CHILD ? pmml_missing_own_side() : std::vector<uint8_t>();
        for (uint32_t p : P) {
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
        order = P;
        for (size_t i = 0; i < n; i++)
            if (used[i])
                order.push_back(static_cast<uint32_t>(i));
    }

    // Keeps the entries of `keep`, in that order, and renumbers the children.
    auto compact = [&](const std::vector<uint32_t>& keep) {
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
    };
    // Predicates first (the first one splits the root), then the Nodes used
    // as leaves; the others are dropped.
    compact(order);

    // Nodes without a score that became leaves (a binary split's fallback)
    // must be out of every row's reach.
    bool unscored = false;
    for (size_t k = 0; k < cur_tree_node_is_leaf_.size(); k++)
        unscored = unscored || (cur_tree_node_is_leaf_[k] && std::isnan(cur_tree_node_leaf_value_[k]));
    if (unscored)
        compact(reached_sides(interconnect));
    commit_tree(false);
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

namespace {

    // Total order of float32 values as the strict test sees them (-0 = +0).
    int64_t order_key(float x)
    {
        const uint32_t u = import_util::f32_bits(x);
        return (u & 0x80000000u) ? -int64_t(u & 0x7FFFFFFFu) : int64_t(u);
    }

} // namespace

// Splits one side of which no row reaches (the splits above on the same
// feature ruled its values out, and no missing value goes there) are replaced
// by their other side. Returns the nodes then reached from the root, in their
// order (the root first). The walk keeps, per feature tested on the path, the
// range of values (as order keys) and whether a missing value can still be
// there.
std::vector<uint32_t> ModelImport::reached_sides(const std::function<void()>& malformed)
{
    struct range_t {
        int64_t lo, hi; // inclusive; empty when lo > hi
        bool    missing;
    };
    const range_t all { order_key(-std::numeric_limits<float>::infinity()),
                        order_key(std::numeric_limits<float>::infinity()), true };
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

} // namespace tree
