// Tree ensembles written by other systems (ONNX, PMML, XGBoost JSON, LightGBM
// text, CatBoost JSON), read into one node-array form.
//
// Everything happens in the constructor: it opens the file, runs the reader
// the type string selects, checks every tree and closes the file. Afterwards
// the object is only read (the generic import may renumber split features in
// place). The readers are hand-written, bounds-checked scanners; malformed
// input is refused with a std::exception whose message ends with " in " and
// the file's path.
//
// The node arrays hold one entry per node; node 0 is the root. Every stored
// tree has at least one node, every inner node's children lie inside its tree
// and every node is reached exactly once from the root. Thresholds are always
// those of the strict test "value < threshold" (sample goes to the left
// child), whatever comparison the file used: a "value <= t" split is stored
// with the next float32 above t, so float32 inputs take the same branch as in
// the producer. compare_type() still reports the comparison the file used.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dravik {

// The kind of ensemble a caller builds from an import.
enum class ensemble_t : uint32_t { forest = 0, boosting = 1 };

// The test under which a sample goes to the left child, as the file states it.
enum class compare_t : uint32_t { less_than = 0, less_or_equal = 1 };

} // namespace dravik

namespace tree {

// FNV-1a of a field name. A table with std::hash and up to 20 entries
// compares the key with every entry on each lookup; a predicate looks its
// field up in the MiningSchemas around it and in the fields.
struct field_name_hash {
    size_t operator()(const std::string& s) const
    {
        uint64_t h = 0xcbf29ce484222325ull;
        for (const char c : s)
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

class ModelImport {
public:
    // Link between a booster's margin and its prediction, as far as the file
    // says: the inverse of the function that turned the base score into a margin.
    enum class link_t : uint32_t { identity = 0, logistic = 1, exponential = 2 };

    // Reads the file. type selects the reader: "pmml", "onnx", "lightgbm" and
    // "xgb_json" by prefix, "cb_json" exactly. ensemble_kind is the kind the
    // caller builds; only the ONNX reader uses it (forest leaves are scaled so
    // that the forest's mean gives the file's sum).
    ModelImport(const std::string& file_path, const std::string& type, dravik::ensemble_t ensemble_kind);

    ModelImport(const ModelImport&) = delete;
    ModelImport& operator=(const ModelImport&) = delete;

    // ---- the imported trees, one entry per tree in file order
    uint32_t get_num_trees() const { return static_cast<uint32_t>(tree_node_is_leaf_.size()); }
    const std::vector<std::vector<uint32_t>>&           tree_node_id() const { return tree_node_id_; }
    const std::vector<std::vector<bool>>&               tree_node_is_leaf() const { return tree_node_is_leaf_; }
    const std::vector<std::vector<float>>&              tree_node_leaf_value() const { return tree_node_leaf_value_; }
    const std::vector<std::vector<std::vector<float>>>& tree_node_leaf_vector() const
    {
        return tree_node_leaf_vector_;
    }
    const std::vector<std::vector<uint32_t>>& tree_node_feature() const { return tree_node_feature_; }
    // Writable for the renumbering of split features by the generic import.
    std::vector<std::vector<uint32_t>>&       tree_node_feature() { return tree_node_feature_; }
    const std::vector<std::vector<float>>&    tree_node_threshold() const { return tree_node_threshold_; }
    const std::vector<std::vector<uint32_t>>& tree_node_left_child() const { return tree_node_left_child_; }
    const std::vector<std::vector<uint32_t>>& tree_node_right_child() const { return tree_node_right_child_; }
    // Per node: the producer sends a missing (NaN) value to the left child
    // (the child of the strict test), where the models' own rule sends it right.
    const std::vector<std::vector<bool>>& tree_node_missing_left() const { return tree_node_missing_left_; }

    // Why tree t has a leaf without a value, as the file says it (a PMML
    // Node without a score that rows reach, by its line); empty when the
    // file says nothing more.
    std::string leaf_without_value(uint64_t t) const
    {
        if (t >= pmml_unscored_line_.size() || pmml_unscored_line_[t] == 0)
            return std::string();
        return "no score attribute defined for Node element in line " + std::to_string(pmml_unscored_line_[t])
            + " in " + file_path_;
    }

    // 1 + the largest split feature of any inner node; 0 when every tree is a
    // single leaf. Data given to a model built from this import needs at least
    // as many features.
    uint32_t get_min_num_features() const { return min_num_features_; }

    // ---- metadata; each value carries the flag that says whether the file set it
    uint32_t num_trees() const { return num_trees_; }
    uint32_t num_features() const { return num_features_; }
    bool     num_features_valid() const { return num_features_valid_; }
    uint32_t task() const { return task_; } // dravik::task_t: 0 classification, 1 regression
    bool     task_valid() const { return task_valid_; }
    uint32_t ensemble_type() const { return ensemble_type_; } // 0 gradient boosting, 1 random forest
    bool     ensemble_type_valid() const { return ensemble_type_valid_; }
    uint32_t num_classes() const { return num_classes_; }
    bool     num_classes_valid() const { return num_classes_valid_; } // also: class_labels() are valid
    const std::vector<float>&    class_labels() const { return class_labels_; }
    const std::vector<uint32_t>& used_features() const { return used_features_; }
    double                       base_score() const { return base_score_; } // a margin
    bool                         base_score_valid() const { return base_score_valid_; }
    double                       learning_rate() const { return learning_rate_; }
    bool                         learning_rate_valid() const { return learning_rate_valid_; }
    dravik::compare_t            compare_type() const { return compare_type_; }
    bool                         compare_type_valid() const { return compare_type_valid_; }
    link_t                       link() const { return link_; }
    bool                         link_valid() const { return link_valid_; }
    // The model's value is rounded to float32 (a PMML target field of
    // dataType float), after the link.
    bool float_result() const { return float_result_; }

    // PMML field descriptions.
    const std::vector<std::string>& feature_names() const { return feature_names_; }
    const std::vector<std::string>& feature_op_types() const { return feature_op_types_; }
    const std::vector<std::string>& feature_data_types() const { return feature_data_types_; }
    const std::vector<std::string>& target_names() const { return target_names_; }
    const std::vector<std::string>& target_op_types() const { return target_op_types_; }
    const std::vector<std::string>& target_data_types() const { return target_data_types_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    const std::vector<std::string>& output_op_types() const { return output_op_types_; }
    const std::vector<std::string>& output_data_types() const { return output_data_types_; }

    // ---- scanning routines shared by the readers (public for their tests)
    // Reads until the literal has been matched completely; true with the
    // stream just behind the match, false when the stream fails first.
    static bool find_string(std::istream& in, const std::string& literal);
    // Compares the next characters with the literal; stops at the first
    // difference (consumed) or at the end of the stream.
    static bool parse_string(std::istream& in, const std::string& literal);
    // Erases leading tabs and blanks in place.
    static void remove_white_space(std::string* s);
    // Position of the first element equal to name, or -1 (inline: a tag's
    // attributes are looked up by name many times a Node).
    static int find_attribute(const std::vector<std::string>& names, std::string_view name)
    {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name)
                return static_cast<int>(i);
        return -1;
    }

private:
    // Readers, called by the constructor only.
    void parse_onnx(dravik::ensemble_t ensemble_kind);
    void parse_pmml();
    void parse_XGBoost_json();
    void parse_lightGBM();
    void parse_CatBoost_json();
    void read_lightgbm_header(const std::string& line, uint64_t line_no);

    // PMML element handling and tree linking.
    void process_pmml(const std::string& name, const std::vector<std::string>& attr_names,
                      const std::vector<std::string>& attr_values, uint32_t depth, uint8_t kind, uint32_t line);
    void connect_nodes(uint32_t line);
    void pmml_predicate(const std::vector<std::string>& attr_names, const std::vector<std::string>& attr_values,
                        uint32_t depth, uint32_t line);
    void pmml_compound_part(const std::vector<std::string>& attr_names, const std::vector<std::string>& attr_values,
                            uint32_t line);
    // Per working entry: a missing value takes the predicate's own side (the
    // side it holds for), under the tree's missing-value strategy.
    std::vector<uint8_t> pmml_missing_own_side() const;
    // The linked tree's nodes that rows (with or without missing values)
    // still reach once splits with an unreachable side are bypassed, root
    // first, ascending.
    std::vector<uint32_t> reached_sides(const std::function<void()>& malformed, bool missing_values);
    uint32_t pmml_feature(const std::string& field, uint32_t line, bool* double_valued);
    static uint8_t pmml_optype(const std::string& op);
    // Refuses the input fields that splits read and JPMML does not give
    // them as numbers; names a field that is no column.
    void pmml_check_fields_read() const;
    // The innermost open model element (NO_NODE: none).
    uint32_t innermost_model() const;
    // Whether model m lies inside model outer (or is it); every model lies
    // inside NO_NODE, the document.
    bool model_within(uint32_t m, uint32_t outer) const;
    // Combines the trees as the document's models do: drops the trees whose
    // value does not reach the result, scales the leaves of the others by
    // their weight in it, orders a multi-class booster's trees by class, and
    // takes base score and learning rate from the margin's Target.
    void pmml_combine_models();
    // Refuses what JPMML does not score for the models' target fields.
    void pmml_target_fields() const;
    // The declared dataType of a field (null: none is declared); whether it
    // is an integer, or a float.
    const std::string* pmml_data_type(const std::string& name) const;
    bool               pmml_integer_field(const std::string& name) const;
    bool               pmml_float_field(const std::string& name) const;
    // Whether a regression model open around the element being read gives
    // the value of an integer field.
    bool pmml_in_integer_target() const;
    // For the tree just read, inside a regression model of an integer target
    // field: keeps the scores of the leaves that rows reach.
    void pmml_keep_reached_leaves();
    // Task and ensemble kind of a document whose model is one TreeModel.
    void pmml_single_tree_model();

    void clear_working_tree();
    // Refuses a working tree whose inner node has a NaN split value: the
    // producers disagree on what such a split does, and no test in the
    // models' strict form reproduces any of them.
    void check_split_values() const;
    // Checks the working tree, drops unreachable nodes when allowed, and
    // appends it to the imported trees.
    void commit_tree(bool drop_unreachable);
    // Refuses a split on a feature at or beyond num_features.
    void check_features_below(uint32_t num_features);
    // Checks that the file held at least one tree and fills the derived arrays.
    void finish();

    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void fail_line(const std::string& what, uint64_t line) const;

    std::vector<std::string> boosting_algorithm_names_;
    std::vector<std::string> forest_algorithm_names_;

    std::string   file_path_;
    std::ifstream file_stream_;
    // The file's name for a split value, named when one is refused.
    const char*   split_value_field_ = "split value";

    // The tree being read.
    uint32_t              cur_tree_id_        = 0;
    uint32_t              cur_tree_num_nodes_ = 0;
    std::vector<uint32_t> cur_tree_node_depth_;
    std::vector<uint32_t> cur_tree_node_id_;
    std::vector<bool>     cur_tree_node_is_leaf_;
    std::vector<float>    cur_tree_node_leaf_value_;
    std::vector<uint32_t> cur_tree_node_feature_;
    std::vector<float>    cur_tree_node_threshold_;
    std::vector<uint32_t> cur_tree_node_left_child_;
    std::vector<uint32_t> cur_tree_node_right_child_;
    std::vector<bool>     cur_tree_node_predicate_less_;
    // Filled by the readers whose files give a missing-value direction; empty
    // means NaN goes right everywhere.
    std::vector<bool>     cur_tree_node_missing_left_;

    // The imported trees.
    std::vector<std::vector<uint32_t>>           tree_node_id_;
    std::vector<std::vector<bool>>               tree_node_is_leaf_;
    std::vector<std::vector<float>>              tree_node_leaf_value_;
    std::vector<std::vector<std::vector<float>>> tree_node_leaf_vector_;
    std::vector<std::vector<uint32_t>>           tree_node_feature_;
    std::vector<std::vector<float>>              tree_node_threshold_;
    std::vector<std::vector<uint32_t>>           tree_node_left_child_;
    std::vector<std::vector<uint32_t>>           tree_node_right_child_;
    std::vector<std::vector<bool>>               tree_node_missing_left_;

    uint32_t              num_trees_           = 0;
    uint32_t              num_features_        = 0;
    bool                  num_features_valid_  = false;
    uint32_t              task_                = 0;
    bool                  task_valid_          = false;
    uint32_t              ensemble_type_       = 0;
    bool                  ensemble_type_valid_ = false;
    uint32_t              num_classes_         = 0;
    bool                  num_classes_valid_   = false;
    std::vector<float>    class_labels_;
    std::vector<uint32_t> used_features_;
    double                base_score_          = 0.0;
    bool                  base_score_valid_    = false;
    double                learning_rate_       = 0.0;
    bool                  learning_rate_valid_ = false;
    dravik::compare_t     compare_type_        = dravik::compare_t::less_than;
    bool                  compare_type_valid_  = false;
    link_t                link_                = link_t::identity;
    bool                  link_valid_          = false;
    bool                  float_result_        = false;
    uint32_t              min_num_features_    = 0;

    // PMML reading state.
    float    pmml_version_           = 0.0f;
    uint32_t tree_function_type_     = 0;
    bool     tree_function_type_set_ = false;
    // missingValueStrategy of the TreeModel being read.
    static constexpr uint32_t MISSING_NONE = 0, MISSING_NULL_PREDICTION = 1, MISSING_DEFAULT_CHILD = 2;
    uint32_t missing_value_strategy_ = MISSING_NONE;
    bool     indexed_feature_names_  = false;
    // Position of each declared feature name in feature_names_.
    std::unordered_map<std::string, uint32_t, field_name_hash> feature_position_;

    std::vector<std::string> feature_names_;
    std::vector<std::string> feature_op_types_;
    std::vector<std::string> feature_data_types_;
    std::vector<std::string> target_names_;
    std::vector<std::string> target_op_types_;
    std::vector<std::string> target_data_types_;
    std::vector<std::string> output_names_;
    std::vector<std::string> output_op_types_;
    std::vector<std::string> output_data_types_;

    // Per tree: the Node whose ScoreDistribution elements are being collected
    // (none before the first Node of the tree) and its record count (NaN when
    // the Node gave none: the distribution's own sum is used).
    static constexpr uint32_t NO_NODE = 0xFFFFFFFFu;
    uint32_t                  record_count_node_ = NO_NODE;
    double                    record_count_      = 0.0;
    std::vector<double>       class_record_counts_;
    std::vector<double>       class_record_probs_;  // their probabilities (NaN: not given)
    std::vector<float>        class_record_values_; // the class each of those counts names
    bool                      true_predicate_ = false;
    std::vector<uint32_t>     nodes_without_score_;
    bool                      class_probability_derived_ = false;
    bool                      in_target_data_field_      = false;
    bool                      in_input_data_field_       = false;
    bool                      in_local_transformations_  = false;
    // The open DataDictionary's depth (NO_NODE: none open), and whether one was read.
    uint32_t                  data_dictionary_depth_     = NO_NODE;
    bool                      data_dictionary_seen_      = false;
    // Per input field (position in feature_names_): its DataField's line,
    // whether a split reads it, its optype, and the line of its first Value
    // or Interval that a split reading it cannot carry (0: none;
    // pmml_field_value_kind_: what it is); the top MiningSchema's weight
    // fields.
    static constexpr uint8_t VALUE_OK = 0, VALUE_ELEMENT = 1, VALUE_MISSING = 2, VALUE_INTERVAL = 3;
    static constexpr uint8_t READ_DIRECT = 1, READ_CAST = 2; // pmml_field_read_: as it is, through a cast
    static constexpr uint8_t OPTYPE_KEPT = 0, OPTYPE_CONTINUOUS = 1, OPTYPE_CATEGORICAL = 2, OPTYPE_ORDINAL = 3;
    std::vector<uint32_t> pmml_field_line_;
    std::vector<uint8_t>  pmml_field_read_;
    std::vector<uint8_t>  pmml_field_optype_;
    std::vector<uint32_t> pmml_field_value_line_;
    std::vector<uint8_t>  pmml_field_value_kind_;
    struct pmml_weight_field_t {
        std::string name, usage;
        uint32_t    line;
    };
    std::vector<pmml_weight_field_t> pmml_weight_fields_;
    bool                      in_tree_model_             = false;
    bool                      cur_tree_classifies_       = false; // the TreeModel's functionName

    // Per working entry of the TreeModel being read: what the missing-value
    // rules need beside the node arrays. A Node's id and defaultChild are kept
    // (as positions in cur_tree_pmml_names_, NO_NODE when absent) only under
    // missingValueStrategy "defaultChild".
    static constexpr uint8_t PREDICATE_NONE = 0, PREDICATE_TRUE = 1, PREDICATE_FALSE = 2;
    struct pmml_entry_t {
        uint32_t line          = 0;
        uint32_t id            = NO_NODE;
        uint32_t default_child = NO_NODE;
        bool     missing_own   = false;          // a predicate "or" with isMissing of its field
        bool     scored        = false;          // a Node with a score attribute
        uint8_t  predicate     = PREDICATE_NONE; // a Node's True or False element
        // A score that float32 does not hold as written (looked at only in
        // a model of an integer target field).
        bool inexact_score = false;
    };
    std::vector<pmml_entry_t> cur_tree_pmml_entry_;
    std::vector<std::string>  cur_tree_pmml_names_;
    // The tree being read lies in a model of an integer target field.
    bool cur_tree_integer_target_ = false;
    // After connect_nodes: the working entry each node of the tree came from.
    std::vector<uint32_t> cur_tree_origin_;
    // noTrueChildStrategy of the TreeModel being read: a Node none of whose
    // children holds gives its own score (else no prediction).
    bool no_true_child_last_ = false;

    // The document's structure, in the order of the start tags: model
    // elements, Segmentations and Segments; the open ones (innermost last).
    static constexpr uint8_t MODEL_MINING = 0, MODEL_TREE = 1, MODEL_REGRESSION = 2;
    static constexpr uint8_t SEGMENTS_UNSTATED = 0, SEGMENTS_SUM = 1, SEGMENTS_AVERAGE = 2, SEGMENTS_CHAIN = 3;
    struct pmml_model_t {
        uint8_t  kind         = MODEL_MINING;
        bool     regression   = false; // functionName
        uint32_t line         = 0;
        uint32_t segment      = NO_NODE; // the Segment that holds it (NO_NODE: the document's model)
        uint32_t segmentation = NO_NODE; // a MiningModel's Segmentation
        // Its MiningSchema and the fields it lists (kept while the model is open).
        bool                            has_schema = false;
        bool                            has_output = false; // an OutputField
        // A listed field whose value the MiningField gives another optype
        // (OPTYPE_KEPT: it passes the value on as it comes), and that line.
        struct schema_field_t {
            uint8_t  optype = 0;
            uint32_t line   = 0;
        };
        std::unordered_map<std::string, schema_field_t, field_name_hash> schema_fields;
        // The field its MiningSchema names as target, which a Target must name.
        bool        target_field_set = false;
        std::string target_field;
        // A Target that rescales the model's value (line 0: none).
        uint32_t target_line      = 0;
        double   rescale_constant = 0.0;
        double   rescale_factor   = 1.0;
        // The names of its OutputFields that give its predicted value as it is.
        std::vector<std::string> outputs;
        // RegressionModel: normalizationMethod and its RegressionTables.
        std::string normalization;
        uint32_t    first_table = 0, num_tables = 0;
    };
    struct pmml_segment_t {
        uint32_t segmentation = 0;
        uint32_t line         = 0;
        uint32_t model        = NO_NODE;
        uint8_t  predicate    = PREDICATE_NONE;
    };
    struct pmml_segmentation_t {
        uint8_t               method = SEGMENTS_UNSTATED;
        uint32_t              line   = 0;
        uint32_t              model  = 0;
        std::vector<uint32_t> segments;
    };
    // A RegressionTable: its targetCategory, intercept and the fields of its NumericPredictors.
    struct pmml_table_t {
        std::string              category;
        uint32_t                 line      = 0;
        double                   intercept = 0.0;
        std::vector<std::string> predictors;
    };
    static constexpr uint8_t OPEN_MODEL = 0, OPEN_SEGMENTATION = 1, OPEN_SEGMENT = 2, OPEN_TABLE = 3;
    struct pmml_open_t {
        uint8_t  what;
        uint32_t index;
        uint32_t depth;
    };
    std::vector<pmml_model_t>        pmml_models_;
    std::vector<pmml_segment_t>      pmml_segments_;
    std::vector<pmml_segmentation_t> pmml_segmentations_;
    std::vector<pmml_table_t>        pmml_tables_;
    std::vector<pmml_open_t>         pmml_open_;
    // Per imported tree: its TreeModel; for a tree in a model of an integer
    // target, the scores of the leaves that rows reach.
    std::vector<uint32_t>                                   pmml_tree_model_;
    // Per imported tree: the line of a Node without a score that rows reach (0: none).
    std::vector<uint32_t> pmml_unscored_line_;
    std::unordered_map<uint32_t, std::vector<float>>        pmml_reached_leaves_;
    // DerivedFields that cast a field: name -> (the field, compared as double).
    struct pmml_derived_t {
        std::string source;
        bool        double_valued = true;
        uint32_t    line          = 0;
        uint32_t    scope         = NO_NODE; // the model that declares it (NO_NODE: the document)
    };
    std::unordered_map<std::string, std::vector<pmml_derived_t>> pmml_derived_;
    size_t                                                       derived_count_ = 0;
    // The DerivedField being read (depth NO_NODE: none).
    uint32_t       derived_depth_ = NO_NODE;
    std::string    derived_name_;
    pmml_derived_t derived_;
    uint32_t       derived_refs_ = 0;
    // The open CompoundPredicate (depth NO_NODE: none): its line, the field
    // of its isMissing part and the entry of its comparison.
    uint32_t compound_depth_   = NO_NODE;
    uint32_t compound_line_    = 0;
    uint32_t compound_missing_ = NO_NODE;
    uint32_t compound_entry_   = NO_NODE;

    // ---- PMML element handlers, by element family
    // The elements the handlers react to; other: any other name. (model: a
    // model element that is none of the three named.)
    enum class pmml_el : uint8_t {
        other, data_dictionary, data_field, value, interval, derived_field, local_transformations, apply,
        mining_schema, mining_field, output_field, target, target_value, mining_model, tree_model,
        regression_model, model, segmentation, segment, is_true, is_false, simple_predicate, compound_predicate,
        simple_set_predicate, surrogate_predicate, regression_table, numeric_predictor, categorical_predictor,
        predictor_term, node, score_distribution, regression, decision_tree
    };
    static pmml_el pmml_element(const std::string& name);
    // One tag as the tokenizer hands it on, with its element.
    struct pmml_tag_t {
        const std::string&              name;
        const std::vector<std::string>& attr_names;
        const std::vector<std::string>& attr_values;
        uint32_t                        depth;
        uint8_t                         kind;
        uint32_t                        line;
        pmml_el                         el;
        // The value of attribute n, null when the tag has none.
        const std::string* attr(std::string_view n) const
        {
            const int i = find_attribute(attr_names, n);
            return i < 0 ? nullptr : &attr_values[i];
        }
    };
    // The value of attribute n, refused with the message when the tag has none.
    const std::string& pmml_required(const pmml_tag_t& tag, const char* n, const char* message) const;
    float              pmml_float(const pmml_tag_t& tag, const std::string& s) const;
    double             pmml_double(const pmml_tag_t& tag, const std::string& s) const;
    [[noreturn]] void  pmml_number_error(uint32_t line) const;
    [[noreturn]] void  pmml_interconnect_error() const;
    // Each handler is true when the tag was one of its elements and no
    // later handler applies to it.
    void pmml_root(const pmml_tag_t& tag);
    void pmml_end_tag(const pmml_tag_t& tag);
    // fields
    bool pmml_data_field(const pmml_tag_t& tag);
    void pmml_data_dictionary_end(uint32_t line);
    bool pmml_schema_element(const pmml_tag_t& tag);
    bool pmml_derived_field(const pmml_tag_t& tag);
    bool pmml_transformations(const pmml_tag_t& tag);
    // segmentation
    bool                pmml_segmentation_element(const pmml_tag_t& tag);
    void                pmml_model_element(const pmml_tag_t& tag);
    void                pmml_mining_model_start(const pmml_tag_t& tag);
    bool                pmml_regression_table(const pmml_tag_t& tag);
    const pmml_open_t*  pmml_top() const { return pmml_open_.empty() ? nullptr : &pmml_open_.back(); }
    bool                pmml_directly_in(uint8_t what, uint32_t depth) const
    {
        return !pmml_open_.empty() && pmml_open_.back().what == what && pmml_open_.back().depth + 1 == depth;
    }
    pmml_model_t*       pmml_owner();
    template <class T> uint32_t pmml_add(const pmml_tag_t& tag, uint8_t what, std::vector<T>& list, T&& item);
    bool                pmml_is_chain(uint32_t m) const;
    // targets
    bool pmml_target_element(const pmml_tag_t& tag);
    // tree nodes and predicates
    bool pmml_tree_element(const pmml_tag_t& tag);
    void pmml_tree_model_start(const pmml_tag_t& tag);
    void pmml_node_start(const pmml_tag_t& tag);
    void pmml_score_distribution(const pmml_tag_t& tag);
    bool pmml_predicate_element(const pmml_tag_t& tag);

    // What the trees' combination is worked out from, per Segmentation: the
    // Segments that count and the last of them; a classification booster's
    // final RegressionModel and the margins it reads; per model: the class
    // of its trees, whether its value reaches the result, the denominator of
    // its trees' weight; the model whose value is the result (NO_NODE: the
    // final RegressionModel's).
    struct pmml_combination_t {
        std::vector<uint32_t> counted, last;
        uint32_t              final_model  = NO_NODE;
        uint32_t              result_model = NO_NODE;
        std::vector<uint32_t> margins;
        std::vector<uint32_t> cls;
        std::vector<uint8_t>  dropped;
        std::vector<double>   denom;
        // The final model's intercept, added to every margin (its line: 0 for none).
        double   intercept      = 0.0;
        uint32_t intercept_line = 0;
    };
    void                  pmml_counted_segments(pmml_combination_t& c) const;
    void                  pmml_final_model(pmml_combination_t& c) const;
    void                  pmml_margin_classes(pmml_combination_t& c) const;
    void                  pmml_model_weights(pmml_combination_t& c) const;
    void                  pmml_chain_targets(const pmml_combination_t& c) const;
    std::vector<double>   pmml_value_bounds(const pmml_combination_t& c) const;
    void                  pmml_float_targets(const pmml_combination_t& c) const;
    void                  pmml_margin_target(pmml_combination_t& c);
    std::vector<uint32_t> pmml_tree_order(const pmml_combination_t& c) const;
    void                  pmml_check_dropped_trees(const pmml_combination_t& c) const;
    void                  pmml_scale_leaves(const pmml_combination_t& c, const std::vector<uint32_t>& order);
    void                  pmml_reorder_trees(const std::vector<uint32_t>& order);

    // The Node elements of the tree being read as a tree: per working entry,
    // the predicate entry of a Node (all bits set: none), and the child Nodes
    // of entry i, kids[first_kid[i] .. first_kid[i + 1]) in document order.
    struct pmml_node_tree_t {
        std::vector<uint32_t> pred;
        std::vector<uint64_t> first_kid;
        std::vector<uint32_t> kids;
    };
    // Per Node entry: the entry at which its result is reached, whether it is
    // a leaf for itself (its children may all fail), whether an unscored Node
    // stands for its True leaf.
    struct pmml_links_t {
        std::vector<uint32_t> start;
        std::vector<uint8_t>  fallback, stand_in;
    };
    pmml_node_tree_t      pmml_node_tree() const;
    pmml_links_t          pmml_link_splits(const pmml_node_tree_t& t);
    std::vector<uint32_t> pmml_reached_entries(uint32_t root) const;
    void                  pmml_compact(const std::vector<uint32_t>& keep, std::vector<uint32_t>& origin);
    void                  pmml_missing_directions();
};

} // namespace tree
