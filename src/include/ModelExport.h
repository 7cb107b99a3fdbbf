// Forests and boosters of trees written as PMML 4.4 documents.
//
// Everything happens in the constructor: the arguments are checked, the
// trees are converted to per-node arrays, and the document is written to a
// temporary file beside the output path, which then replaces the output in
// one rename. A failed export leaves no file behind and the previous file,
// if any, as it was.
//
// Numbers are written locale-independently as the shortest decimal text that
// reads back to exactly the value the model holds: thresholds of float
// fields (boosters compare the float inputs x1, x2, ... directly), node
// scores and record counts, all float32, as the shortest text of the float
// (at most 9 significant digits); thresholds of double fields (forests
// compare double(x1), ...), class labels, learning rate and base score as the
// shortest text of the double (a float32 threshold widened first, so that a
// double comparison takes the same branch as ours, rows on the split value
// included). A number whose shortest text has neither a point nor an
// exponent gets ".0" (JPMML reads an integer literal in a numeric attribute
// as a 32-bit int, which wraps from 2^31 on). Class labels are category
// values, which readers type by the target's dataType, and names of output
// fields: they keep their shortest text ("0", "1").
//
// A booster's node scores are learning_rate * leaf value (single precision),
// so that every PMML consumer sums them into the margin without a
// rescaleFactor. Its base score stays the double it is, kept apart from the
// float sums: a regression document's Target rescaleConstant, a classifier's
// intercept of its final RegressionTables (the second class's for two
// classes, every class's for more), that final model then computing in
// double (in float, a base score far from the margins would round their
// differences away). A base score of 0 writes the documents as earlier
// builds did. Read back, the booster has learning rate 1 and the same base
// score and predicts the original's margins within float rounding (bit for
// bit when the learning rate is 1).
//
// Nothing is written that a PMML consumer would read otherwise than our
// trees compute: a NaN threshold ("x < NaN" holds for no value), a leaf
// without a finite value and a forest's class probability outside [0, 1] are
// refused. Nodes nest as deep as a chain of left branches is long; their
// indentation stops at 128 tabs, so a document grows linearly with its nodes.
//
// Missing values: a comparison with a missing value fails, so a split sends
// it along its right branch, as our trees do. Where an imported tree sends
// it left instead, the left branch's predicate is written as
//   <CompoundPredicate booleanOperator="or">
//     <SimplePredicate field=".." operator="isMissing"/>
//     <SimplePredicate field=".." operator="lessThan" value=".."/>
//   </CompoundPredicate>
// which holds for a missing value under every missingValueStrategy. Forest
// trees are written with missingValueStrategy="nullPrediction" (a missing
// value that meets a plain comparison gives no prediction), unless some tree
// of the forest sends missing values left: then the producer defined every
// split's direction, and all its trees carry missingValueStrategy="none".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ModelImport.h"
#include "TreeEnsembleModel.h"
#include "TreeParams.h"

namespace tree {

class ModelExport {
public:
    enum exp_ensemble_t : uint32_t { gradient_boosting = 0, random_forest = 1 };
    enum exp_model_t : uint32_t { classification = 0, regression = 1 };
    enum exp_comparison_t : uint32_t { less_than = 0, less_or_equal = 1 };

    // One tree as per-node arrays (node 0 the root). Leaves carry all-ones
    // children; leaf_values holds the leaf's value first. missing_left marks
    // the splits that send a missing value to the left child (empty: none).
    struct tree_arrays_t {
        std::vector<uint32_t>           node_id;
        std::vector<bool>               is_leaf;
        std::vector<std::vector<float>> leaf_values;
        std::vector<uint32_t>           feature;
        std::vector<float>              threshold;
        std::vector<uint32_t>           left_child;
        std::vector<uint32_t>           right_child;
        std::vector<bool>               missing_left;
    };

    // Writes the document. format must begin with "pmml". class_labels: for
    // classification exactly one distinct finite label per class of the
    // model (2 for a forest or a binary booster, one per ensemble for a
    // multi-class booster); regression accepts at most two, which are not
    // used. float_target: a regression model whose prediction is rounded to
    // float32 declares its target of dataType float (which PMML readers round
    // to). Failures are std::runtime_error: "non-supported output file
    // type", "could not open file <path>", "could not write file <path>", and
    // the argument checks, all made before the file is opened.
    ModelExport(const std::string& path, const std::string& format,
                const std::vector<std::shared_ptr<TreeEnsembleModel>>& ensembles, dravik::ensemble_t ensemble_kind,
                double base_score, double learning_rate, dravik::compare_t comparison,
                const std::vector<double>& class_labels, dravik::task_t task, const std::string& version,
                bool float_target = false);

    ModelExport(const ModelExport&)            = delete;
    ModelExport& operator=(const ModelExport&) = delete;

    // ---- the node structure of one tree (public for their tests)
    // Chained form: each Node holds the left branch of a split, right
    // branches follow as siblings, a chain's last right leaf scores the Node
    // it hangs from. Scores are multiplier * value + offset (single
    // precision). base is the tab depth of the root Node; field_prefix and
    // field_suffix wrap the field names x<f+1>; double_fields selects the
    // threshold text of a double field.
    static void write_node_structure(std::string& out, const tree_arrays_t& tree, float offset, float multiplier,
                                     exp_comparison_t comparison, uint32_t base, bool double_fields);
    // The chained form at 5 tabs (top-level segmentations) and at 8 tabs
    // (inside a classification booster's inner segmentation), fields x<f+1>.
    static void write_node_structure_gb_r(std::string& out, const tree_arrays_t& tree, float offset, float multiplier,
                                          exp_comparison_t comparison);
    static void write_node_structure_gb_c(std::string& out, const tree_arrays_t& tree, float offset, float multiplier,
                                          exp_comparison_t comparison);
    // Explicit form of a forest classification tree at 5 tabs: every chain
    // ends in a Node with predicate True; Nodes that hold a leaf carry the
    // class c1 when the leaf value is above 0.5 (else c0) and the score
    // distribution (1 - value, value).
    static void write_node_structure_rf_c(std::string& out, const tree_arrays_t& tree, double c0, double c1,
                                          exp_comparison_t comparison);

    // Number texts (see above).
    static std::string float_text(float v);   // shortest text of the float32, with a point or exponent
    static std::string double_text(double v); // shortest text of the double, with a point or exponent
    static std::string label_text(double v);  // shortest text of a class label
    // Text with the XML special characters escaped, for attribute values.
    static std::string xml_escape(const std::string& s);

private:
    void export_pmml(const std::vector<tree_arrays_t>& trees, exp_ensemble_t ensemble_type, double base_score,
                     double learning_rate, exp_comparison_t comparison, const std::vector<double>& class_labels,
                     exp_model_t model_type, const std::string& version);
    void export_pmml_mc(const std::vector<tree_arrays_t>& trees, double base_score, double learning_rate,
                        exp_comparison_t comparison, const std::vector<double>& class_labels, uint32_t trees_per_class,
                        const std::string& version);
    // Document parts shared by the shapes.
    void write_header(const std::string& version);
    void write_data_dictionary(exp_model_t model_type, const std::vector<double>& class_labels);
    void write_mining_schema(uint32_t tabs, bool with_target);
    void write_tree_schema(uint32_t tabs, const tree_arrays_t& tree, bool double_fields);
    void write_boosting_segment(uint32_t tabs, uint32_t id, const tree_arrays_t& tree, float offset, float multiplier,
                                exp_comparison_t comparison);
    void write_regression_target(uint32_t tabs, double base_score);
    // The text of a base score ("0.0" for 0), and the mathContext attribute
    // of a classification booster's final model.
    static std::string base_text(double base_score);
    static std::string final_context(double base_score);

    // Appends a line of text at the given tab depth; flushes the buffer to
    // the file when it grows.
    void line(uint32_t tabs, const std::string& text);
    void flush();

    std::string path_;
    std::string tmp_path_;
    // Some tree sends missing values left: forest trees are written with
    // missingValueStrategy="none" instead of "nullPrediction".
    bool any_missing_left_ = false;
    // The regression target is declared float (else double).
    bool        float_target_ = false;
    int         fd_ = -1;
    std::string buf_;
    bool        write_failed_ = false;
    // Number of input fields declared: 1 + the largest split feature (1 when no tree splits).
    // Numbers i of the declared input fields x<i>, ascending.
    std::vector<uint32_t> fields_ { 1 };
    // Every field up to the largest tested one is declared while there are
    // at most this many (or 16 per node of the model).
    static constexpr uint64_t kAllFieldsBound = 65536;
};

} // namespace tree
