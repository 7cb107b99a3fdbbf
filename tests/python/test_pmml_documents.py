"""PMML content that changes a score: every document below is either scored
by our import as JPMML scores it, or refused with a message that names the
element or attribute our trees cannot carry. Small hand-written documents,
one construct each (the trees test x1 < 0.5 unless said otherwise)."""
import itertools
import re

import numpy as np
import pytest

from test_model_exchange import bst_fit, bst_predict, f32, rf_predict

RTOL, ATOL = 1e-6, 1e-9
ROWS = np.array([[0.25, 0.75], [0.75, 0.25], [0.45, 0.9], [0.95, 0.05]], np.float32)
LAST = ' noTrueChildStrategy="returnLastPrediction"'

REG_Y = '<DataField name="y" optype="continuous" dataType="double"/>\n'
CLS_Y = ('<DataField name="y" optype="categorical" dataType="integer">\n<Value value="0"/>\n<Value value="1"/>\n'
         '</DataField>\n')
PROBA = ('<Output>\n<OutputField name="probability(0)" optype="continuous" dataType="double" feature="probability" '
         'value="0"/>\n<OutputField name="probability(1)" optype="continuous" dataType="double" '
         'feature="probability" value="1"/>\n</Output>\n')


def field(name, data_type="float", inner=""):
    if not inner:
        return f'<DataField name="{name}" optype="continuous" dataType="{data_type}"/>\n'
    return f'<DataField name="{name}" optype="continuous" dataType="{data_type}">\n{inner}</DataField>\n'


def doc(model, target=REG_Y, x1="float", x1_inner="", head=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">\n'
            '<Header/>\n<DataDictionary>\n' + target + field("x1", x1, x1_inner) + field("x2")
            + '</DataDictionary>\n' + head + model + '</PMML>\n')


def tree_model(nodes, attrs=LAST, function="regression", inner="", fields=("x1", "x2")):
    schema = "".join(f'<MiningField name="{f}"/>\n' for f in fields)
    return (f'<TreeModel functionName="{function}"{attrs}>\n<MiningSchema>\n{schema}</MiningSchema>\n'
            f'{inner}{nodes}</TreeModel>\n')


def split(score, f="x1", op="lessThan", t="0.5", body=""):
    return (f'<Node score="{score}">\n<SimplePredicate field="{f}" operator="{op}" value="{t}"/>\n{body}'
            '</Node>\n')


def tree(a, b, f="x1", attrs=LAST, inner=""):
    """a where f < 0.5, else b."""
    return tree_model(f'<Node score="{b}">\n<True/>\n' + split(a, f) + '</Node>\n', attrs, inner=inner,
                      fields=(f,))


SEGMENT_IDS = itertools.count(1)


def seg(model, predicate="<True/>"):
    return f'<Segment id="{next(SEGMENT_IDS)}">\n{predicate}\n{model}</Segment>\n'


def mining(method, segments, function="regression", algorithm="XGBoost", head="", schema=True):
    target = '<MiningField name="y" usageType="target"/>\n' if schema else ''
    return (f'<MiningModel functionName="{function}" algorithmName="{algorithm}">\n<MiningSchema>\n{target}'
            f'<MiningField name="x1"/>\n<MiningField name="x2"/>\n</MiningSchema>\n{head}'
            f'<Segmentation multipleModelMethod="{method}">\n' + "".join(segments) + '</Segmentation>\n'
            '</MiningModel>\n')


def inner(method, pairs, head=""):
    """A nested MiningModel of one tree per (a, b)."""
    return mining(method, [seg(tree(a, b)) for a, b in pairs], head=head, schema=False)


def binary_chain(regression_model, trees=((1, -2), (0.5, 1))):
    margin = inner("sum", trees, head='<Output>\n<OutputField name="m" optype="continuous" dataType="double" '
                                       'isFinalResult="false"/>\n</Output>\n')
    return doc(mining("modelChain", [seg(margin), seg(regression_model)], "classification"), CLS_Y)


def final_model(norm="logit", first="1", second="0", coefficient="1.0", intercept="0.0"):
    return (f'<RegressionModel functionName="classification" normalizationMethod="{norm}">\n<MiningSchema>\n'
            '<MiningField name="y" usageType="target"/>\n<MiningField name="m"/>\n</MiningSchema>\n' + PROBA
            + f'<RegressionTable intercept="{intercept}" targetCategory="{first}">\n'
            f'<NumericPredictor name="m" coefficient="{coefficient}"/>\n</RegressionTable>\n'
            f'<RegressionTable intercept="0.0" targetCategory="{second}"/>\n</RegressionModel>\n')


def with_schema_attribute(text, attribute):
    return text.replace('<MiningField name="x1"/>', f'<MiningField name="x1" {attribute}/>', 1)


FOREST = "sklearn.ensemble._forest.RandomForestRegressor"
FOREST_CLASSIFIER = "sklearn.ensemble._forest.RandomForestClassifier"
LT_HALF = '<SimplePredicate field="x1" operator="lessThan" value="0.5"/>'

TARGETS = '<Targets>\n<Target field="y" {}/>\n</Targets>\n'
CAST = ('<LocalTransformations>\n<DerivedField name="{name}" optype="continuous" dataType="{dt}">\n{expr}\n'
        '</DerivedField>\n</LocalTransformations>\n')
TARGET_FIELD = '<MiningField name="y" usageType="target"/>\n'


def with_target(model):
    """The model (its first MiningSchema) naming y as its target."""
    return model.replace("<MiningSchema>\n", "<MiningSchema>\n" + TARGET_FIELD, 1)


def distribution(*counts, labels=(0, 1)):
    return "".join(f'<ScoreDistribution value="{v}" recordCount="{c}"/>\n' for v, c in zip(labels, counts))


def lone_classifier(labels=(0, 1), attrs=LAST, target=TARGET_FIELD):
    """The issue's tree, a classification TreeModel as the document's model:
    (3, 1) where x1 < 0.5, else (1, 9) (the last class's probability 0.25, 0.9)."""
    y = ('<DataField name="y" optype="categorical" dataType="integer">\n'
         + "".join(f'<Value value="{v}"/>\n' for v in labels) + '</DataField>\n')
    proba = "<Output>\n" + "".join(f'<OutputField name="probability({v})" optype="continuous" dataType="double" '
                                   f'feature="probability" value="{v}"/>\n' for v in labels) + "</Output>\n"
    nodes = ('<Node score="0">\n<True/>\n' + distribution(1, 1, labels=labels) + '<Node score="0">\n' + LT_HALF
             + '\n' + distribution(3, 1, labels=labels) + '</Node>\n<Node score="1">\n<True/>\n'
             + distribution(1, 9, labels=labels) + '</Node>\n</Node>\n')
    tree = tree_model(nodes, attrs, "classification", proba, ("x1",)).replace("<MiningSchema>\n",
                                                                          "<MiningSchema>\n" + target)
    return doc(tree, y)


def lone_regression_tree(a, b, target=REG_Y, head=""):
    """A regression TreeModel as the document's model: a where x1 < 0.5, else b."""
    return doc(tree(a, b, inner=head).replace("<MiningSchema>\n", "<MiningSchema>\n" + TARGET_FIELD), target)


# Documents our import must score as JPMML does.
APPLIED = {
    # Nested segmentations: each level's method applies (JPMML 22/33 and 44/66).
    "booster_averages_two_sums": doc(mining("average", [seg(inner("sum", [(10, 15), (12, 18)])) for _ in "ab"])),
    "forest_sums_two_sums": doc(mining("sum", [seg(inner("sum", [(10, 15), (12, 18)])) for _ in "ab"],
                                       algorithm=FOREST)),
    "forest_averages_sums_of_unequal_size": doc(mining("average", [seg(inner("sum", [(10, 15), (12, 18)])),
                                                                   seg(tree(1, 3))], algorithm=FOREST)),
    # A chain's value is its last segment's (40/60), under the target field it names.
    "chain_of_mining_models": doc(mining("modelChain", [seg(inner("sum", [(1, 2), (3, 4)])),
                                                        seg(with_target(inner("sum", [(10, 15), (30, 45)])))])),
    # A segment whose predicate is False does not count, nor in an average's count.
    "false_segment_in_a_sum": doc(mining("sum", [seg(tree(1, 2)), seg(tree(3, 4), "<False/>")])),
    "false_segment_in_a_forest_average": doc(mining("average", [seg(tree(1, 2)), seg(tree(5, 6)),
                                                                seg(tree(30, 40), "<False/>")], algorithm=FOREST)),
    "false_last_segment_of_a_chain": doc(mining("modelChain", [seg(with_target(tree(1, 2))),
                                                               seg(tree(3, 4), "<False/>")])),
    # Nodes: a True child is taken (also with children of its own), a False one never.
    "first_child_true": doc(mining("sum", [seg(tree_model(
        '<Node score="1">\n<True/>\n<Node score="7">\n<True/>\n</Node>\n'
        + split(9, op="greaterThan") + '</Node>\n'))])),
    "true_child_with_children": doc(mining("sum", [seg(tree_model(
        '<Node score="1">\n<True/>\n' + split(2, t="0.3")
        + '<Node score="4">\n<True/>\n' + split(3, t="0.6") + split(5, f="x2", t="0.5") + '</Node>\n'
        + split(9, op="greaterOrEqual", t="0.1") + '</Node>\n'))])),
    "false_child": doc(mining("sum", [seg(tree_model(
        '<Node score="7">\n<True/>\n<Node score="5">\n<False/>\n</Node>\n' + split(6) + '</Node>\n'))])),
    # No prediction when no child holds, but every row has a child that holds.
    "complementary_children_without_fallback": doc(mining("sum", [seg(tree_model(
        '<Node score="100">\n<True/>\n' + split(1) + split(2, op="greaterOrEqual") + '</Node>\n',
        ' missingValueStrategy="nullPrediction"'))])),
    # Derived fields are casts of the field their FieldRef names.
    "derived_field_of_another_field": doc(mining("sum", [seg(tree(1, 2, f="double(x1)"))],
                                                 head=CAST.format(name="double(x1)", dt="double",
                                                                  expr='<FieldRef field="x2"/>'))),
    "derived_float_cast": doc(mining("sum", [seg(tree(1, 2, f="float(x1)"))],
                                     head=CAST.format(name="float(x1)", dt="float", expr='<FieldRef field="x1"/>')),
                              x1="double"),
    # JPMML casts the text of a string field to the number it gives.
    "derived_cast_of_a_string_field": doc(mining("sum", [seg(tree(1, 2, f="double(x1)"))],
                                                 head=CAST.format(name="double(x1)", dt="double",
                                                                  expr='<FieldRef field="x1"/>')), x1="string"),
    # JPMML evaluates no model of a False Segment: what its splits read is
    # not checked (a categorical string weight field).
    "fields_read_in_a_false_segment": doc(mining("sum", [seg(tree(1, 2)), seg(tree(3, 4, f="x2"), "<False/>")])
                                          .replace('<MiningField name="x2"/>',
                                                   '<MiningField name="x2" usageType="frequencyWeight"/>', 1)
                                          .replace('name="x2" optype="continuous" dataType="float"',
                                                   'name="x2" optype="categorical" dataType="string"')),
    # JPMML checks the values of no field that no split reads.
    "values_of_a_field_no_split_reads": doc(mining("sum", [seg(tree(1, 2))])).replace(
        '<DataField name="x2" optype="continuous" dataType="float"/>',
        '<DataField name="x2" optype="continuous" dataType="float">\n<Value value="9"/>\n'
        '<Value value="3" property="invalid"/>\n<Value value="0.25" property="missing"/>\n'
        '<Interval closure="closedClosed" leftMargin="5" rightMargin="6"/>\n</DataField>'),
    # Defaults, and treatments that cannot meet a value here.
    "schema_defaults": doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]),
                                                 'outliers="asIs" invalidValueTreatment="returnInvalid"')),
    "invalid_values_of_a_float_field": doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]),
                                                                 'invalidValueTreatment="asMissing"')),
    # Inputs as JPMML lists them: active fields, and supplementary ones.
    "usage_active": doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]), 'usageType="active"')),
    "usage_supplementary": doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]), 'usageType="supplementary"')),
    "rescaled_margin": doc(mining("sum", [seg(tree(1, 2))], head='<Targets>\n<Target field="y" rescaleFactor="0.5" '
                                                             'rescaleConstant="-3"/>\n</Targets>\n')),
    # A base score whose quotient by the factor leaves the double range (1e310, 1e-310).
    "rescale_base_beyond_the_factor": doc(mining("sum", [seg(tree(1, 2))],
                                                 head=TARGETS.format('rescaleFactor="1e-10" rescaleConstant="1e300"'))),
    "rescale_base_below_the_factor": doc(mining("sum", [seg(tree(1, 2))],
                                                head=TARGETS.format('rescaleFactor="1e300" rescaleConstant="1e-10"'))),
    # The plain final model of a classification booster; its first table's
    # intercept adds to the margin (a base score).
    "binary_chain": binary_chain(final_model()),
    "final_intercept": binary_chain(final_model(intercept="0.5")),
    # A Target applies to the model's target field, and not on a modelChain
    # (JPMML 10/20, 1/2, 1/2, 11/12).
    "target_of_a_chain": doc(mining("modelChain", [seg(tree(1, 2)), seg(with_target(tree(10, 20)))],
                                    head=TARGETS.format('rescaleConstant="100"'))),
    "target_of_another_field": doc(mining("sum", [seg(tree(1, 2))],
                                          head='<Targets>\n<Target field="x1" rescaleConstant="5"/>\n</Targets>\n')),
    "target_without_field_beside_a_target_field": doc(mining("sum", [seg(tree(1, 2))],
                                                             head='<Targets>\n<Target rescaleConstant="5"/>\n'
                                                                  '</Targets>\n')),
    "target_inside_an_extension": doc(mining("sum", [seg(tree(1, 2))], head=(
        '<Targets>\n<Extension name="x">\n<Target field="y" rescaleConstant="1000"/>\n</Extension>\n'
        '<Target field="y" rescaleConstant="10"/>\n</Targets>\n'))),
    # Tag forms: an empty element as start and end tag (also around an
    # Extension), white space around '=', single quotes, a character reference.
    "start_and_end_tags": doc(mining("sum", [seg(tree_model(
        '<Node score="7">\n<True></True>\n<Node score="5">\n<False></False>\n</Node>\n<Node score="6">\n'
        '<SimplePredicate field="x1" operator="lessThan" value="0.5">\n<Extension name="x" value="1"/>\n'
        '</SimplePredicate>\n</Node>\n</Node>\n'))])),
    # A version of three parts, as Nyoka writes it.
    "version_of_three_parts": doc(mining("sum", [seg(tree(1, 2))])).replace('version="4.4"', 'version="4.4.1"', 1),
    # A byte order mark and processing instructions (also inside a Node, over
    # lines and after the root) are no content.
    "byte_order_mark_and_instructions": "\ufeff" + doc(mining("sum", [seg(tree_model(
        '<Node score="7">\n<True><?x a?></True>\n' + split(5) + '</Node>\n'))])).replace(
        "<Header/>", "<Header/><?long\n<Node>\n?>") + '<?after the root?>\n',
    "spelled_attributes": doc(mining("sum", [seg(tree(1, 2).replace('value="0.5"', "value = '0&#46;25'"))],
                                     head=TARGETS.format('rescaleFactor ="2" rescaleConstant= "1"'))),
    # A model alone: a regression tree as it is (its distributions are no
    # score, also for a categorical target), with its Target.
    "regression_tree_alone": lone_regression_tree(1.5, -2, head=TARGETS.format('rescaleFactor="2" '
                                                                               'rescaleConstant="1"')),
    "regression_tree_alone_with_distributions": lone_regression_tree(1.5, -2, target=CLS_Y.replace("integer", "double"))
    .replace('<Node score="1.5">\n' + LT_HALF + '\n', '<Node score="1.5">\n' + LT_HALF + '\n' + distribution(3, 1)),
    "integer_target_of_integer_values": lone_regression_tree(3, -2, target=REG_Y.replace("double", "integer")),
    "classification_tree_alone": lone_classifier(),
    # Without a target field JPMML names the value by none; its probabilities stay.
    "classification_tree_alone_without_target_field": lone_classifier(target=""),
    # Probabilities of a distribution, when every entry gives one (JPMML 0.1, 0.8).
    "score_distribution_probabilities": doc(mining("average", [seg(tree_model(
        '<Node score="0">\n<True/>\n<ScoreDistribution value="0" recordCount="9" probability="0.2"/>\n'
        '<ScoreDistribution value="1" recordCount="1" probability="0.8"/>\n<Node score="1" recordCount="10">\n'
        + LT_HALF + '\n<ScoreDistribution value="0" recordCount="5" probability="0.9"/>\n'
        '<ScoreDistribution value="1" recordCount="5" probability="0.1"/>\n</Node>\n</Node>\n',
        function="classification", fields=("x1",)))], "classification", FOREST_CLASSIFIER, head=PROBA), CLS_Y),
}

# (document, the message our import refuses it with, text on the line it names)
REFUSED = {
    "segment_predicate": (doc(mining("sum", [seg(tree(1, 2), LT_HALF)])),
                          "non-supported predicate element SimplePredicate for Segment element", LT_HALF),
    # An operator without a value is named as an operator, not as a missing value.
    "missing_value_operator": (doc(mining("sum", [seg(tree(1, 2).replace('operator="lessThan" value="0.5"',
                                                                         'operator="isMissing"'))])),
                               "non-supported operator value", 'operator="isMissing"'),
    "target_of_one_tree": (doc(mining("sum", [seg(tree(1, 2, inner='<Targets>\n<Target rescaleConstant="41"/>\n'
                                                                   '</Targets>\n')),
                                              seg(tree(3, 4))])), "non-supported Target element", "<Target "),
    "classification_trees_of_a_booster": (
        doc(mining("average", [seg(tree_model('<Node score="0" recordCount="1">\n<True/>\n'
                                              '<ScoreDistribution value="0" recordCount="0.2"/>\n'
                                              '<ScoreDistribution value="1" recordCount="0.8"/>\n</Node>\n',
                                              function="classification"))], "classification"), CLS_Y),
        "non-supported functionName classification for the TreeModel elements of a boosting model", "<TreeModel"),
    "final_coefficient": (binary_chain(final_model(coefficient="2")), "non-supported coefficient attribute",
                          "<NumericPredictor"),
    # A base score in two places (the margin's Target and the intercept).
    "final_intercept_beside_a_margin_target": (
        binary_chain(final_model(intercept="0.5")).replace('isFinalResult="false"/>\n</Output>\n',
                                                           'isFinalResult="false"/>\n</Output>\n<Targets>\n'
                                                           '<Target rescaleConstant="1"/>\n</Targets>\n', 1),
        "non-supported intercept attribute", '<RegressionTable intercept="0.5"'),
    # The reference table's intercept would take from the margin.
    "final_reference_intercept": (binary_chain(final_model().replace('<RegressionTable intercept="0.0" '
                                                                     'targetCategory="0"/>',
                                                                     '<RegressionTable intercept="0.5" '
                                                                     'targetCategory="0"/>')),
                                  "non-supported intercept attribute", '<RegressionTable intercept="0.5"'),
    "final_probit": (binary_chain(final_model(norm="probit")), "non-supported normalizationMethod attribute",
                     "<RegressionModel"),
    "final_swapped_categories": (binary_chain(final_model(first="0", second="1")),
                                 "non-supported targetCategory attribute", "<RegressionTable"),
    "classification_booster_without_final_model": (
        doc(mining("average", [seg(tree(1, 2))], "classification", head=PROBA), CLS_Y),
        "non-supported classification MiningModel element without a final RegressionModel", "<MiningModel"),
    "target_min": (doc(mining("sum", [seg(tree(1, 2))], head=TARGETS.format('min="1.5"'))),
                   "non-supported min attribute", "<Target "),
    "target_max": (doc(mining("sum", [seg(tree(1, 2))], head=TARGETS.format('max="1.5"'))),
                   "non-supported max attribute", "<Target "),
    "target_cast_integer": (doc(mining("sum", [seg(tree(1, 2))], head=TARGETS.format('castInteger="round"'))),
                            "non-supported castInteger attribute", "<Target "),
    "target_value": (doc(mining("sum", [seg(tree(1, 2))], head='<Targets>\n<Target field="y">\n'
                                                               '<TargetValue defaultValue="3"/>\n</Target>\n'
                                                               '</Targets>\n')),
                     "non-supported TargetValue element", "<TargetValue"),
    "outliers": (doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]),
                                           'outliers="asExtremeValues" lowValue="0.6" highValue="0.9"')),
                 "non-supported outliers attribute", "outliers="),
    "invalid_values_of_an_integer_field": (
        doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]), 'invalidValueTreatment="asMissing"'),
            x1="integer"), "non-supported invalidValueTreatment attribute", "invalidValueTreatment="),
    "interval": (doc(mining("sum", [seg(tree(1, 2))]),
                     x1_inner='<Interval closure="closedClosed" leftMargin="0" rightMargin="0.5"/>\n'),
                 "non-supported Interval element", "<Interval"),
    "valid_value": (doc(mining("sum", [seg(tree(1, 2))]), x1_inner='<Value value="0.25"/>\n'),
                    "non-supported Value element", "<Value"),
    "invalid_value": (doc(mining("sum", [seg(tree(1, 2))]), x1_inner='<Value value="0.25" property="invalid"/>\n'),
                      "non-supported Value element", "<Value"),
    "derived_constant": (doc(mining("sum", [seg(tree(1, 2, f="double(x1)"))],
                                    head=CAST.format(name="double(x1)", dt="double", expr="<Constant>0.75</Constant>"))),
                         "non-supported Constant element in DerivedField element", "<Constant"),
    "derived_integer_cast": (doc(mining("sum", [seg(tree(1, 2, f="integer(x1)"))],
                                        head=CAST.format(name="integer(x1)", dt="integer", expr='<FieldRef field="x1"/>'))),
                             "non-supported DerivedField element", "<DerivedField"),
    # A root without a score, which a missing value reaches after failing
    # both children's comparisons (JPMML gives that row no prediction).
    "unscored_root_reached_by_missing_values": (
        doc(mining("sum", [seg(tree_model('<Node>\n<True/>\n' + split(1, op="lessOrEqual")
                                          + split(2, op="greaterThan") + '</Node>\n', fields=("x1",)))])),
        "no score attribute defined for Node element", "<Node>"),
    # JPMML: no prediction for x1 >= 0.5, where the parent's score 2 was given.
    "no_true_child_default": (doc(mining("sum", [seg(tree(1, 2, attrs=""))])),
                              "no prediction where no child Node holds (noTrueChildStrategy returnNullPrediction) "
                              "for Node element", '<Node score="2">'),
    # JPMML averages the trees that give a prediction; ours send a missing value right.
    "segments_without_prediction_skipped": (
        doc(mining("average", [seg(tree(1, 2, attrs=LAST + ' missingValueStrategy="nullPrediction"'))],
                   algorithm=FOREST).replace('multipleModelMethod="average"', 'multipleModelMethod="average" '
                                                                              'missingPredictionTreatment="skipSegment"')),
        "non-supported missingPredictionTreatment attribute", "<Segmentation"),
    "other_model_in_a_segment": (doc(mining("sum", [seg('<NeuralNetwork functionName="regression">\n'
                                                        '</NeuralNetwork>\n')])),
                                 "non-supported model element NeuralNetwork", "<NeuralNetwork"),
    "second_model": (doc(mining("sum", [seg(tree(1, 2))]) + mining("sum", [seg(tree(3, 4))])),
                     "non-supported second model element MiningModel", "</MiningModel>\n<MiningModel"),
    # What JPMML does not score.
    "not_scorable": (doc(mining("sum", [seg(tree(1, 2).replace("<TreeModel ", '<TreeModel isScorable="false" '))])),
                     "non-supported isScorable attribute", "<TreeModel"),
    "node_without_predicate": (doc(mining("sum", [seg(tree_model('<Node score="1">\n<True/>\n<Node score="5">\n'
                                                                 '</Node>\n</Node>\n'))])),
                               "no predicate defined for Node element", '<Node score="5">'),
    "categorical_input": (doc(with_schema_attribute(mining("sum", [seg(tree(1, 2))]), 'optype="categorical"')),
                          "non-supported optype categorical of input field x1", 'optype="categorical"'),
    # JPMML refuses a document whose DataField has another optype.
    "data_field_optype_unknown": (doc(mining("sum", [seg(tree(1, 2, f="x2"))])).replace(
        'name="x1" optype="continuous"', 'name="x1" optype="Continuous"'),
        "non-supported optype Continuous of DataField element x1", '<DataField name="x1"'),
    # A cast reads the values JPMML checks, and fails a boolean's but 0 and 1.
    "value_of_a_field_read_through_a_cast": (
        doc(mining("sum", [seg(tree(1, 2, f="double(x1)"))],
                   head=CAST.format(name="double(x1)", dt="double", expr='<FieldRef field="x1"/>')),
            x1_inner='<Value value="0.25"/>\n'), "non-supported Value element", "<Value"),
    "boolean_field_read_through_a_cast": (
        doc(mining("sum", [seg(tree(1, 2, f="double(x1)"))],
                   head=CAST.format(name="double(x1)", dt="double", expr='<FieldRef field="x1"/>')), x1="boolean"),
        "non-supported dataType boolean of input field x1", '<DataField name="x1"'),
    "derived_field_named_like_a_data_field": (
        doc(mining("sum", [seg(tree(1, 2))], head=CAST.format(name="x1", dt="double", expr='<FieldRef field="x2"/>'))),
        "non-supported DerivedField element x1 named like a DataField", "<DerivedField"),
    "derived_field_of_another_model": (
        doc(mining("sum", [seg(tree(1, 2, inner=CAST.format(name="d", dt="double", expr='<FieldRef field="x2"/>'))),
                           seg(tree(3, 4, f="d"))])), "undefined feature used", '<SimplePredicate field="d"'),
    # JPMML takes a False defaultChild for a missing value.
    "false_default_child": (doc(mining("sum", [seg(tree_model(
        '<Node score="1" id="r" defaultChild="b">\n<True/>\n<Node score="2" id="a">\n' + LT_HALF + '\n</Node>\n'
        '<Node score="3" id="b">\n<False/>\n</Node>\n</Node>\n', LAST + ' missingValueStrategy="defaultChild"'))])),
        "non-supported defaultChild attribute", '<Node score="1" id="r"'),
    "segmentation_without_method": (doc(mining("sum", [seg(tree(1, 2))]).replace(' multipleModelMethod="sum"', "")),
                                    "no multipleModelMethod attribute defined for Segmentation element",
                                    "<Segmentation"),
    # Models alone that no forest or booster holds.
    "classification_tree_alone_of_three_classes": (lone_classifier((0, 1, 2)),
                                                   "non-supported classification TreeModel element of more than two "
                                                   "classes", "<TreeModel"),
    "regression_model_alone": (doc('<RegressionModel functionName="classification" normalizationMethod="logit">\n'
                                   '<MiningSchema>\n<MiningField name="y" usageType="target"/>\n'
                                   '<MiningField name="x1"/>\n</MiningSchema>\n<RegressionTable intercept="0.0" '
                                   'targetCategory="1">\n<NumericPredictor name="x1" coefficient="1.0"/>\n'
                                   '</RegressionTable>\n<RegressionTable intercept="0.0" targetCategory="0"/>\n'
                                   '</RegressionModel>\n', CLS_Y), "non-supported RegressionModel element",
                               "<RegressionModel"),
    # JPMML fails every row whose value is no integer.
    "integer_target_of_other_values": (lone_regression_tree(1.5, -2, target=REG_Y.replace("double", "integer")),
                                       "non-supported integer target field y of a model whose values are not all "
                                       "integers", "<TreeModel"),
    "integer_target_of_an_average": (doc(mining("average", [seg(tree(2, 4)), seg(tree(1, 4))], algorithm=FOREST),
                                         REG_Y.replace("double", "integer")),
                                     "non-supported integer target field y of a model whose values are not all "
                                     "integers", "<MiningModel"),
    "integer_target_of_a_nested_tree": (doc(mining("sum", [seg(tree(1, 0.5).replace(
        "<MiningSchema>\n", "<MiningSchema>\n" + TARGET_FIELD)), seg(tree(2, 4))], schema=False),
        REG_Y.replace("double", "integer")),
        "non-supported integer target field y of a model whose values are not all integers", "<TreeModel"),
    # What JPMML refuses: a chain that names its result nowhere, a field
    # declared twice, text after the root.
    "chain_without_target_field": (doc(mining("modelChain", [seg(tree(1, 2))], schema=False)),
                                   "no target MiningField element or OutputField element defined for the modelChain "
                                   "of the MiningModel element", "<MiningModel"),
    "data_field_declared_twice": (doc(mining("sum", [seg(tree(1, 2))]),
                                      target=REG_Y + field("x1", "double")), "duplicate DataField element x1",
                                  '<DataField name="x1" optype="continuous" dataType="float"/>'),
    "text_after_the_root": (doc(mining("sum", [seg(tree(1, 2))])) + "trailing text\n",
                            "text outside the root element PMML", "trailing text"),
    # A field declared in a model without a MiningSchema, after the inputs
    # were numbered (it was read from beyond them); a second dictionary.
    "data_field_outside_the_data_dictionary": (
        '<?xml version="1.0" encoding="UTF-8"?>\n<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">\n'
        '<Header/>\n<DataDictionary>\n' + REG_Y + field("x2") + '</DataDictionary>\n'
        f'<TreeModel functionName="regression"{LAST}>\n' + field("x1") + '<Node score="0">\n<True/>\n' + split(1)
        + '</Node>\n</TreeModel>\n</PMML>\n',
        "non-supported DataField element x1 outside the DataDictionary", '<DataField name="x1"'),
    # sklearn2pmml's document of a model fit on a DataFrame: fields named by its columns.
    "sklearn2pmml_data_frame_columns": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<PMML xmlns="http://www.dmg.org/PMML-4_4" '
        'xmlns:data="http://jpmml.org/jpmml-model/InlineTable" version="4.4">\n<Header>\n'
        '<Application name="SkLearn2PMML package" version="0.110.0"/>\n</Header>\n<DataDictionary>\n' + REG_Y
        + field("age", "double") + field("income", "double") + '</DataDictionary>\n'
        f'<MiningModel functionName="regression" algorithmName="{FOREST}">\n<MiningSchema>\n' + TARGET_FIELD
        + '<MiningField name="age"/>\n<MiningField name="income"/>\n</MiningSchema>\n<LocalTransformations>\n'
        '<DerivedField name="float(age)" optype="continuous" dataType="float">\n<FieldRef field="age"/>\n'
        '</DerivedField>\n<DerivedField name="double(float(age))" optype="continuous" dataType="double">\n'
        '<FieldRef field="float(age)"/>\n</DerivedField>\n</LocalTransformations>\n'
        '<Segmentation multipleModelMethod="average">\n' + seg(tree_model(
            '<Node score="3.5">\n<True/>\n' + split(1.25, "double(float(age))", "lessOrEqual", "30.5") + '</Node>\n',
            LAST + ' missingValueStrategy="nullPrediction"', fields=("double(float(age))",)))
        + '</Segmentation>\n</MiningModel>\n</PMML>\n',
        "no features could be parsed (might be due to non-supported format): input field age is not named x and "
        "its column number (x1, x2, ...; the first DataField is the target)", '<DataField name="age"'),
    # Nyoka writes the target last.
    "target_last": (doc(mining("average", [seg(tree_model(
        '<Node score="0">\n<True/>\n<ScoreDistribution value="0" recordCount="9"/>\n'
        '<ScoreDistribution value="1" recordCount="1"/>\n</Node>\n', function="classification", fields=("x1",)))],
        "classification", FOREST_CLASSIFIER, head=PROBA), "").replace("</DataDictionary>", CLS_Y + "</DataDictionary>"),
        "non-supported optype categorical of input field y (the first DataField is the target, the others are "
        "inputs)", '<DataField name="y"'),
    # Nyoka's forest, its trees reading the first field (taken for the target).
    "target_last_read_by_splits": (doc(mining("average", [seg(tree_model(
        '<Node score="0">\n<True/>\n' + distribution(9, 1) + '<Node score="1">\n' + LT_HALF + '\n'
        + distribution(1, 3) + '</Node>\n</Node>\n', function="classification", fields=("x1",)))],
        "classification", FOREST_CLASSIFIER, head=PROBA), "").replace("</DataDictionary>", CLS_Y + "</DataDictionary>"),
        "non-supported optype categorical of input field y (the first DataField is the target, the others are "
        "inputs)", '<DataField name="y"'),
    "unknown_algorithm_name": (doc(mining("sum", [seg(tree(1, 2))], algorithm="GBM")),
                               'non-supported value defined for algorithmName attribute ("GBM"; accepted: "XGBoost", '
                               '"XGBoost (GBTree)", "LightGBM", "Dravik Boosting", '
                               '"sklearn.ensemble.forest.RandomForestClassifier", '
                               '"sklearn.ensemble.forest.RandomForestRegressor", '
                               '"sklearn.ensemble.forest.ExtraTreesClassifier", '
                               '"sklearn.ensemble.forest.ExtraTreesRegressor", '
                               '"sklearn.ensemble._forest.RandomForestClassifier", '
                               '"sklearn.ensemble._forest.RandomForestRegressor", '
                               '"sklearn.ensemble._forest.ExtraTreesClassifier", '
                               '"sklearn.ensemble._forest.ExtraTreesRegressor", "Dravik Forest")', "<MiningModel"),
    "second_data_dictionary": (doc(mining("sum", [seg(tree(1, 2))]), head='<DataDictionary>\n' + field("x3")
                                   + '</DataDictionary>\n'), "non-supported second DataDictionary element",
                               '</DataDictionary>\n<DataDictionary>'),
}


def our_scores(mod, path, rows, k=2):
    cap = mod.model_allocate()
    task, kind, classes, k, _, _ = mod.generic_import(str(path), "pmml", 0, cap)
    proba = int(task == "classification")
    if kind == "forest":
        return rf_predict(mod, cap, rows, proba)
    out = bst_predict(mod, cap, rows, proba, k)
    return out.reshape(k, -1).T if k > 2 else out


def jpmml_scores(jpmml, path, rows, classes=None):
    """JPMML's value per row: the target (named after the last model of a
    chain, which may be none), or the probabilities of the classes."""
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    out = []
    for r in rows:
        res = ev.evaluate({f"x{i + 1}": float(v) for i, v in enumerate(r)})
        if classes is not None:
            out.append([res[f"probability({c})"] for c in classes])
        else:
            out.append(res["probability(1)"] if "probability(1)" in res else res.get("y", res.get(None)))
    return np.array(out, np.float64)


@pytest.mark.parametrize("name", sorted(APPLIED))
def test_pmml_content_is_applied_as_jpmml_applies_it(core, jpmml, tmp_path, name):
    path = tmp_path / "m.pmml"
    path.write_text(APPLIED[name])
    np.testing.assert_allclose(our_scores(core, path, ROWS), jpmml_scores(jpmml, path, ROWS), rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_pmml_content_the_trees_cannot_carry_is_refused(mod, tmp_path, raises, name):
    text, message, marker = REFUSED[name]
    line = text[:text.index(marker)].count("\n") + 1 + marker.count("\n")
    path = tmp_path / "m.pmml"
    path.write_text(text)
    for method, args in [(mod.generic_import, ("pmml", 0)), (mod.booster_import, ("pmml",))]:
        with raises("Error", match=f"^{re.escape(message)} (?:in|at) line {line} in "):
            method(str(path), *args, mod.model_allocate())


@pytest.mark.parametrize("labels", [(0, 1), (1, 0), (-1, 1)])
def test_classification_tree_alone_is_a_forest_of_one_tree(mod, jpmml, raises, tmp_path, labels):
    """Its leaves give the last class's probability, as JPMML gives it, also
    where no child holds or a value is missing; the labels are the
    document's, in its order."""
    path = tmp_path / "m.pmml"
    path.write_text(lone_classifier(labels, LAST + ' missingValueStrategy="defaultChild"').replace(
        '<Node score="0">\n<True/>', '<Node score="0" defaultChild="b">\n<True/>', 1).replace(
        '<Node score="1">', '<Node score="1" id="b">'))
    rows = np.array([[0.25, 0], [0.5, 0], [np.nan, 0], [np.float32(0.5) - 1e-8, 0]], np.float32)
    task, kind, classes, k, _, _ = mod.generic_import(str(path), "pmml", 0, mod.model_allocate())
    assert (task, kind, classes.tolist(), k) == ("classification", "forest", list(labels), 2)
    cap = mod.model_allocate()
    got, count = mod.rfc_import(str(path), "pmml", "classification", cap)
    assert (got.tolist(), count) == (list(labels), 2)
    want = jpmml_scores(jpmml, path, rows, classes=[labels[-1]])[:, 0]
    np.testing.assert_allclose(rf_predict(mod, cap, rows, 1), want, rtol=RTOL, atol=ATOL)
    with raises("Error", match="^The model file holds a random forest; import it as a forest.$"):
        mod.booster_import(str(path), "pmml", mod.model_allocate())


def test_regression_tree_alone_reads_as_forest_or_booster_alike(core, tmp_path, raises):
    path = tmp_path / "m.pmml"
    path.write_text(lone_regression_tree(1.5, -2))
    assert core.generic_import(str(path), "pmml", 0, core.model_allocate())[:2] == ("regression", "boosting")
    forest, booster = core.model_allocate(), core.model_allocate()
    core.rfc_import(str(path), "pmml", "regression", forest)
    core.booster_import(str(path), "pmml", booster)
    assert rf_predict(core, forest, ROWS).tolist() == bst_predict(core, booster, ROWS).tolist() == [1.5, -2, 1.5, -2]
    with raises("Error", match="^Model file represents a regression model, but requested task is classification.$"):
        core.rfc_import(str(path), "pmml", "classification", core.model_allocate())


FLOAT_Y, INTEGER_Y = REG_Y.replace("double", "float"), REG_Y.replace("double", "integer")


def chain(last, first=tree(1, 2), named=True, last_predicate="<True/>"):
    """A nested modelChain (naming y as its target or not) of two segments."""
    return mining("modelChain", [seg(first), seg(last, last_predicate)], schema=named).replace(
        'algorithmName="XGBoost"', 'algorithmName="chain"', 1)


# Target fields as JPMML types and finds them: (document, our refusal or
# None, whether JPMML gives a value on every row). A float target rounds the
# value of each model that names it; an integer one fails the rows whose
# value, its leaves as written, is no integer; a sum or an average finds a
# nested modelChain's value under the chain's target field in its last
# scored segment's value. Refused as well: what JPMML gives and our trees
# cannot (a nested sum's float rounding to infinity, an integer beyond float).
NOT_INTEGRAL = "non-supported integer target field y of a model whose values are not all integers"
OTHER_TARGET = "non-supported modelChain whose last Segment's model has another target field"
TARGET_FIELDS = {
    "float_sum_rounded": (doc(mining("sum", [seg(tree(16777216, 2)), seg(tree(1, 1))]), FLOAT_Y), None, True),
    "float_sum_beyond_float": (doc(mining("sum", [seg(tree(3e38, 1)), seg(tree(3e38, -1))]), FLOAT_Y), None, True),
    "float_forest_average": (doc(mining("average", [seg(tree(1, 1)), seg(tree(2, 0.5)), seg(tree(16777216, 0.1))],
                                        algorithm=FOREST), FLOAT_Y), None, True),
    "float_tree_alone_rescaled": (lone_regression_tree(3, 0.1, FLOAT_Y, TARGETS.format(
        'rescaleFactor="1.0000000476837158" rescaleConstant="16777216"')), None, True),
    "float_chain_passes_its_last_value_on": (doc(mining("modelChain", [seg(with_target(inner("sum", [(16777216, 2),
                                                                                                      (1, 1)])))]),
                                                 FLOAT_Y), None, True),
    "float_nested_sum_beyond_float": (doc(mining("sum", [seg(with_target(inner("sum", [(3e38, 1), (3e38, 1)]))),
                                                         seg(tree(-3e38, 1))]), FLOAT_Y),
                                      "non-supported float target field y of a model whose values may leave the "
                                      "range of float", True),
    "integer_leaves": (lone_regression_tree(3, -2, INTEGER_Y), None, True),
    "integer_tiny_leaf": (lone_regression_tree("1e-40", 2, INTEGER_Y), NOT_INTEGRAL, False),
    "integer_leaf_float_rounds": (lone_regression_tree("2.0000000001", 2, INTEGER_Y), NOT_INTEGRAL, False),
    "integer_leaf_beyond_float": (lone_regression_tree(16777217, 2, INTEGER_Y), NOT_INTEGRAL, True),
    "chain_and_last_model_name_y": (doc(mining("sum", [seg(tree(5, 6)), seg(chain(with_target(tree(3, 4))))])),
                                    None, True),
    "chain_and_last_model_name_none": (doc(mining("sum", [seg(tree(5, 6)), seg(chain(tree(3, 4), named=False))])),
                                       None, True),
    "chain_names_y_its_last_model_none": (doc(mining("sum", [seg(tree(5, 6)), seg(chain(tree(3, 4)))])),
                                          OTHER_TARGET, False),
    "chain_names_none_its_last_model_y": (doc(mining("average", [seg(tree(5, 6)),
                                                                 seg(chain(with_target(tree(3, 4)), named=False))],
                                                     algorithm=FOREST)), OTHER_TARGET, False),
    "chain_whose_model_naming_y_is_false": (doc(mining("sum", [seg(chain(with_target(tree(3, 4)),
                                                                         last_predicate="<False/>"))])),
                                            OTHER_TARGET, False),
    "chain_of_a_chain_naming_none": (doc(mining("sum", [seg(chain(chain(tree(3, 4), named=False)))])), OTHER_TARGET,
                                     False),
}


@pytest.mark.parametrize("name", sorted(TARGET_FIELDS))
def test_target_fields_as_jpmml_types_and_finds_them(mod, jpmml, raises, tmp_path, name):
    """Where JPMML gives none, or fails, on some row, the document is
    refused; what is read is JPMML's to the bit."""
    text, message, found = TARGET_FIELDS[name]
    path = tmp_path / "m.pmml"
    path.write_text(text)
    rows = np.vstack([ROWS, [[0.25, 0.5], [np.float32(0.5), 0.5]]]).astype(np.float32)
    try:
        want = jpmml_scores(jpmml, path, rows)
    except Exception as e:  # JPMML fails a row
        assert "Expected integer value" in str(e), e
        want = None
    assert found == (want is not None and not np.isnan(want).any())
    if message is None:
        np.testing.assert_array_equal(our_scores(mod, path, rows), want)
    else:
        with raises("Error", match=f"^{re.escape(message)} in line "):
            mod.generic_import(str(path), "pmml", 0, mod.model_allocate())


# A modelChain at the top (also through a chain in its last Segment) gives
# its last scored Segment's value under the target field of that Segment's
# model: where the chain names y and that model another field or none, JPMML
# gives y no value on any row. (document, whether JPMML gives y a value and
# our import reads it)
OUT_V = '<Output>\n<OutputField name="v" optype="continuous" dataType="double"/>\n</Output>\n'
TOP_CHAINS = {
    "last_model_names_none": (doc(mining("modelChain", [seg(with_target(tree(1, 2))), seg(tree(3, 4))])), False),
    "only_model_names_none": (doc(mining("modelChain", [seg(tree(3, 4))])), False),
    "nested_chain_ends_in_none": (doc(mining("modelChain", [seg(tree(1, 2)), seg(chain(tree(3, 4)))])), False),
    "nested_chain_of_none_ends_in_none": (doc(mining("modelChain", [seg(chain(tree(3, 4), named=False))])), False),
    "nested_chain_of_none_ends_in_y": (doc(mining("modelChain", [seg(chain(with_target(tree(3, 4)),
                                                                           named=False))])), True),
    "last_model_naming_none_is_false": (doc(mining("modelChain", [seg(with_target(tree(1, 2))),
                                                                  seg(tree(3, 4), "<False/>")])), True),
    "chain_names_none_ends_in_y": (doc(mining("modelChain", [seg(with_target(tree(3, 4)))], schema=False,
                                              head=OUT_V)), True),
}


@pytest.mark.parametrize("name", sorted(TOP_CHAINS))
def test_a_chain_at_the_top_finds_its_value_as_jpmml_does(mod, jpmml, raises, tmp_path, name):
    text, found = TOP_CHAINS[name]
    path = tmp_path / "m.pmml"
    path.write_text(text)
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    results = [ev.evaluate({f"x{i + 1}": float(v) for i, v in enumerate(r)}) for r in ROWS]
    assert all(res.get("y") is not None for res in results) == found
    assert all(res.get("y") is None for res in results) == (not found)
    if found:
        np.testing.assert_array_equal(our_scores(mod, path, ROWS), [res["y"] for res in results])
    else:
        line = text[:text.index("<MiningModel")].count("\n") + 1
        for method, args in [(mod.generic_import, ("pmml", 0)), (mod.booster_import, ("pmml",))]:
            with raises("Error", match=f"^{re.escape(OTHER_TARGET)} in line {line} in "):
                method(str(path), *args, mod.model_allocate())


def jpmml_or_error(jpmml, path, rows):
    """JPMML's values of y per row, or the name of the error it raises."""
    try:
        ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
        return [ev.evaluate(r)["y"] for r in rows]
    except Exception as e:
        return type(e).__name__


# Fields JPMML does not read as numbers: a string input is compared as text
# (x1 = 9 and 2 are not less than 10 as text), a string target gives text, a
# boolean input reads 0 and 1 only, a date input no number, a type it does
# not know ("Double") fails the document. Where that changes a score (the
# target, an input a split reads) the field is refused by name and type; an
# input no split reads is read, as JPMML scores every row.
@pytest.mark.parametrize("data_type", ["string", "boolean", "date", "Double"])
@pytest.mark.parametrize("field", ["x1", "x2", "y"])
def test_fields_whose_type_is_no_number_are_refused_where_read(mod, jpmml, raises, tmp_path, field, data_type):
    model = mining("sum", [seg(tree(1, 2).replace('value="0.5"', 'value="10"'))])
    rows = [{"x1": 9.0, "x2": 0.0}, {"x1": 2.0, "x2": 0.0}, {"x1": 100.0, "x2": 0.0}]
    typed = {"x1": doc(model, x1=data_type), "y": doc(model, target=REG_Y.replace("double", data_type)),
             "x2": doc(model).replace('name="x2" optype="continuous" dataType="float"',
                                      f'name="x2" optype="continuous" dataType="{data_type}"')}[field]
    path = tmp_path / "m.pmml"
    path.write_text(doc(model, x1="double"))
    numbers = jpmml_or_error(jpmml, path, rows)
    assert numbers == [1.0, 1.0, 2.0]
    path.write_text(typed)
    theirs = jpmml_or_error(jpmml, path, rows)
    if theirs == numbers:
        assert field == "x2"
        got = our_scores(mod, path, np.array([[r["x1"], r["x2"]] for r in rows], np.float32))
        assert got.tolist() == numbers
        return
    line = typed[:typed.index(f'<DataField name="{field}"')].count("\n") + 1
    role = "target" if field == "y" else "input"
    with raises("Error", match=f"^non-supported dataType {data_type} of {role} field {field} in line {line} in "):
        mod.generic_import(str(path), "pmml", 0, mod.model_allocate())


OPTYPE_ROWS = [{"x1": v, "x2": 0.0} for v in (9.0, 2.0, 100.0, 10.0)]
SET_PREDICATE = ('<SimpleSetPredicate field="x1" booleanOperator="isIn">\n<Array type="int" n="2">9 10</Array>\n'
                 '</SimpleSetPredicate>')


def optype_doc(read, optype="continuous", data_type="double", top="", nested=""):
    """A sum of one tree that reads x1 as `read` says (1 where it holds,
    else 2): a comparison with 10, "equal" 10, "isIn" (9, 10), "cast" (x1 < 10
    through a cast c of the document's model) or "unread" (x2 < 10). top and
    nested are attributes of the MiningField of the field the tree reads, in
    the document's MiningSchema (x1) and in the tree's."""
    f = {"cast": "c", "unread": "x2"}.get(read, "x1")
    if read == "isIn":
        nodes = '<Node score="2">\n<True/>\n<Node score="1">\n' + SET_PREDICATE + '\n</Node>\n</Node>\n'
    else:
        nodes = '<Node score="2">\n<True/>\n' + split(1, f, read if read not in ("cast", "unread") else "lessThan",
                                                      "10") + '</Node>\n'
    model = tree_model(nodes, fields=(f,)).replace(f'<MiningField name="{f}"/>', f'<MiningField name="{f}"{nested}/>')
    head = CAST.format(name="c", dt="double", expr='<FieldRef field="x1"/>') if read == "cast" else ""
    text = doc(mining("sum", [seg(model)], head=head), x1=data_type)
    text = text.replace('<MiningField name="x1"/>', f'<MiningField name="x1"{top}/>', 1)
    return text.replace('<DataField name="x1" optype="continuous"', f'<DataField name="x1" optype="{optype}"', 1)


def line_of(text, marker):
    return text[:text.index(marker)].count("\n") + 1


def check_against_jpmml(mod, jpmml, raises, tmp_path, text, read, message):
    """Where JPMML scores every row as the numbers compare, ours scores
    alike and message is None; else ours refuses with message."""
    path = tmp_path / "m.pmml"
    path.write_text(optype_doc(read))
    numbers = jpmml_or_error(jpmml, path, OPTYPE_ROWS)
    assert isinstance(numbers, list) and len(set(numbers)) == (1 if read == "unread" else 2)
    path.write_text(text)
    theirs = jpmml_or_error(jpmml, path, OPTYPE_ROWS)
    assert (theirs == numbers) == (message is None), theirs
    if message is None:
        got = our_scores(mod, path, np.array([[r["x1"], r["x2"]] for r in OPTYPE_ROWS], np.float32))
        assert got.tolist() == numbers
        return
    with raises("Error", match=f"^{re.escape(message)} in "):
        mod.generic_import(str(path), "pmml", 0, mod.model_allocate())


# JPMML fails every comparison of a categorical value (equality and set
# membership hold as for any value), compares an ordinal one without Values
# as a number (as text for a string field) and checks no field that nothing
# reads: a split that compares a categorical input is refused, naming the
# field and the line that declares it so; the rest reads as JPMML scores it.
# Equality and set predicates are refused whatever the optype.
@pytest.mark.parametrize("read", ["unread", "lessThan", "lessOrEqual", "greaterThan", "greaterOrEqual", "cast",
                                  "equal", "isIn"])
@pytest.mark.parametrize("data_type", ["double", "float", "integer", "string"])
@pytest.mark.parametrize("optype", ["categorical", "ordinal"])
def test_input_optypes_are_refused_where_a_split_compares_them(mod, jpmml, raises, tmp_path, optype, data_type, read):
    text = optype_doc(read, optype, data_type)
    compared = read not in ("unread", "cast")
    if read in ("equal", "isIn"):
        path = tmp_path / "m.pmml"
        path.write_text(text)
        assert isinstance(jpmml_or_error(jpmml, path, OPTYPE_ROWS), list)
        marker = SET_PREDICATE if read == "isIn" else 'operator="equal"'
        message = ("non-supported predicate element SimpleSetPredicate" if read == "isIn"
                   else "non-supported operator value")
        with raises("Error", match=f"^{re.escape(message)} (?:in|at) line {line_of(text, marker)} in "):
            mod.generic_import(str(path), "pmml", 0, mod.model_allocate())
        return
    message = None
    line = line_of(text, '<DataField name="x1"')
    if optype == "categorical" and compared:
        message = (f"non-supported optype categorical of input field x1 (the first DataField is the target, the "
                   f"others are inputs) in line {line}")
    elif data_type == "string" and compared:
        message = f"non-supported dataType string of input field x1 in line {line}"
    check_against_jpmml(mod, jpmml, raises, tmp_path, text, read, message)


CAT, CONT = ' optype="categorical"', ' optype="continuous"'
# The optype of the value a tree compares, as JPMML gives it: a MiningField
# gives the value its optype where that differs from the field's, and the
# field's own where it treats invalid values; else the value passes on as the
# model around it gives it (an optype JPMML does not know is none). A cast
# gives a continuous value. (the DataField's optype, the MiningField
# attributes in the document's model and in the tree, how the tree reads x1,
# the MiningField (top, nested) or DataField (dd) whose optype is
# categorical where JPMML fails the rows)
MINING_OPTYPES = {
    "top_categorical": ("continuous", CAT, "", "lessThan", "top"),
    "top_categorical_unread": ("continuous", CAT, "", "unread", None),
    "top_categorical_cast": ("continuous", CAT, "", "cast", None),
    "nested_categorical": ("continuous", "", CAT, "lessThan", "nested"),
    "nested_categorical_of_a_cast": ("continuous", "", CAT, "cast", "nested"),
    "top_continuous_over_categorical": ("categorical", CONT, "", "lessThan", None),
    "nested_continuous_over_categorical": ("categorical", "", CONT, "lessThan", None),
    "nested_ordinal_over_categorical": ("categorical", "", ' optype="ordinal"', "lessThan", None),
    "top_ordinal_under_nested_categorical": ("continuous", ' optype="ordinal"', CAT, "lessThan", "nested"),
    "nested_continuous_keeps_top_categorical": ("continuous", CAT, CONT, "lessThan", "top"),
    "nested_categorical_keeps_top_continuous": ("categorical", CONT, CAT, "lessThan", None),
    "invalid_treatment_retypes": ("continuous", CAT, ' invalidValueTreatment="asIs"', "lessThan", None),
    "invalid_replacement_retypes": ("continuous", CAT, ' invalidValueReplacement="3"', "lessThan", None),
    "invalid_treatment_retypes_as_categorical": ("categorical", CONT, ' invalidValueTreatment="asMissing"',
                                                 "lessThan", "nested"),
    "default_invalid_treatment_keeps": ("continuous", CAT, ' invalidValueTreatment="returnInvalid"', "lessThan",
                                        "top"),
    "unknown_optype_is_none": ("categorical", ' optype="x-other"', "", "lessThan", "dd"),
}


@pytest.mark.parametrize("name", sorted(MINING_OPTYPES))
def test_mining_field_optypes_are_refused_where_a_split_compares_them(mod, jpmml, raises, tmp_path, name):
    optype, top, nested, read, origin = MINING_OPTYPES[name]
    text = optype_doc(read, optype, top=top, nested=nested)
    message = None
    if origin == "dd":
        line = line_of(text, '<DataField name="x1"')
        message = (f"non-supported optype categorical of input field x1 (the first DataField is the target, the "
                   f"others are inputs) in line {line}")
    elif origin is not None:
        f = "c" if read == "cast" else "x1"
        at = 0 if origin == "top" else text.index("<TreeModel")
        line = text[:text.index(f'<MiningField name="{f}"{top if origin == "top" else nested}/>', at)].count("\n") + 1
        message = f"non-supported optype categorical of input field {f} in line {line}"
    check_against_jpmml(mod, jpmml, raises, tmp_path, text, read, message)


@pytest.mark.parametrize("usage", ["group", "order", "frequencyWeight", "analysisWeight", "x-other"])
@pytest.mark.parametrize("where", ["top_read", "top_unread", "nested_read"])
def test_mining_field_usages_are_refused_where_jpmml_fails_rows(mod, jpmml, raises, tmp_path, usage, where):
    """JPMML uses a value given for a group or order field of the
    document's MiningSchema (though no input field of its own), reads a
    usage it does not know as an input's, fails the rows that read a weight
    field, and ignores the usage of a nested model's MiningField. What it
    scores, ours scores alike; a weight field a split reads is refused."""
    text = doc(mining("sum", [seg(tree(1, 2))]))
    at = text.index("<TreeModel") if where == "nested_read" else 0
    name = "x2" if where == "top_unread" else "x1"
    text = text[:at] + text[at:].replace(f'<MiningField name="{name}"/>',
                                         f'<MiningField name="{name}" usageType="{usage}"/>', 1)
    path = tmp_path / "m.pmml"
    path.write_text(text)
    rows = [{"x1": float(a), "x2": float(b)} for a, b in ROWS]
    theirs = jpmml_or_error(jpmml, path, rows)
    if isinstance(theirs, list):
        np.testing.assert_array_equal(our_scores(mod, path, ROWS), theirs)
        return
    assert where == "top_read" and "Weight" in usage
    line = text[:text.index(f'usageType="{usage}"')].count("\n") + 1
    with raises("Error", match=f"^non-supported usageType {usage} of MiningField element x1 in line {line} in "):
        mod.generic_import(str(path), "pmml", 0, mod.model_allocate())


@pytest.mark.parametrize("ops", [("lessOrEqual", "greaterThan"), ("lessThan", "greaterOrEqual"),
                                 ("greaterThan", "lessOrEqual")])
@pytest.mark.parametrize("attrs", ["", LAST])
def test_a_node_without_score_that_missing_values_reach_is_named(mod, jpmml, raises, tmp_path, ops, attrs):
    """JPMML scores every row without a missing value and gives a missing
    one no prediction there, where our trees would need a value: refused,
    naming the Node, as where no child holds under returnNullPrediction."""
    text = doc(mining("sum", [seg(tree_model('<Node>\n<True/>\n' + split(1, op=ops[0]) + split(2, op=ops[1])
                                             + '</Node>\n', attrs, fields=("x1",)))]))
    path = tmp_path / "m.pmml"
    path.write_text(text)
    rows = np.array([[0.25, 0], [0.5, 0], [0.75, 0], [np.nan, 0]], np.float32)
    ev = jpmml.make_evaluator(str(path), backend="jpype").verify()
    got = [ev.evaluate({"x1": None if np.isnan(r[0]) else float(r[0])})["y"] for r in rows]
    assert None not in got[:3] and got[3] is None
    line = text[:text.index("<Node>")].count("\n") + 1
    forest = tmp_path / "forest.pmml"
    forest.write_text(text.replace('algorithmName="XGBoost"', f'algorithmName="{FOREST}"'))
    for method, file, args in [(mod.generic_import, path, ("pmml", 0)), (mod.booster_import, path, ("pmml",)),
                               (mod.generic_import, forest, ("pmml", 0)),
                               (mod.rfc_import, forest, ("pmml", "regression"))]:
        with raises("Error", match=f"^no score attribute defined for Node element in line {line} in "):
            method(str(file), *args, mod.model_allocate())
    # Under nullPrediction the document gives a missing value no prediction
    # anywhere: read, the missing value sent right.
    path.write_text(text.replace("<TreeModel ", '<TreeModel missingValueStrategy="nullPrediction" '))
    np.testing.assert_array_equal(our_scores(mod, path, rows)[:3], got[:3])


@pytest.mark.parametrize("kind", ["booster", "forest"])
def test_float_targets_round_through_bytes_and_export(core, jpmml, tmp_path, kind):
    """A model that rounds to float keeps doing so compressed, cached and
    from its bytes, and its export declares the float target, which JPMML
    and our import round to."""
    from test_import_fidelity import all_ways, bst_predict as bst_ways, rf_predict as rf_ways
    name = "float_sum_rounded" if kind == "booster" else "float_forest_average"
    path = tmp_path / "m.pmml"
    path.write_text(TARGET_FIELDS[name][0])

    def imported():
        cap = core.model_allocate()
        if kind == "booster":
            core.booster_import(str(path), "pmml", cap)
        else:
            core.rfc_import(str(path), "pmml", "regression", cap)
        return cap

    if kind == "booster":
        predict = lambda c: bst_predict(core, c, ROWS)
        ways = all_ways(lambda c, x, **kw: bst_ways(core, c, x, **kw), core.booster_optimize_trees,
                        core.booster_delete, imported(), ROWS)
    else:
        predict = lambda c: rf_predict(core, c, ROWS)
        ways = all_ways(lambda c, x, **kw: rf_ways(core, c, x, **kw), core.rfc_optimize_trees, core.rfc_delete,
                        imported(), ROWS)
    want = jpmml_scores(jpmml, path, ROWS)
    cap = imported()
    for got in [predict(cap)] + ways:
        np.testing.assert_array_equal(got, want)
    arr, size = core.model_get(cap)
    again = core.model_allocate()
    core.model_put(np.array(arr[:size]), size, again)
    np.testing.assert_array_equal(predict(again), want)

    out = tmp_path / "out.pmml"
    (core.booster_export if kind == "booster" else core.rfc_export)(str(out), "pmml", 0, np.zeros(0), "1", cap)
    assert '<DataField name="y" optype="continuous" dataType="float"/>' in out.read_text()
    np.testing.assert_array_equal(our_scores(core, out, ROWS), want)
    np.testing.assert_array_equal(jpmml_scores(jpmml, out, ROWS), want)


@pytest.mark.parametrize("data_type", ["float", "double"])
@pytest.mark.parametrize("value", ["1e300", "-1e300", "1e39", "3.4028236e38", "1e-50", "-1e-50", "1e400", "-1e-400"])
def test_split_values_beyond_the_field_type_read_as_jpmml_reads_them(core, jpmml, tmp_path, data_type, value):
    """JPMML reads a split value in its field's type, as Java parses it: beyond
    the range as an infinity, below half the smallest subnormal as zero."""
    rows = np.array([[v, 0] for v in (0, 1e-30, -1e-30, 3.4028235e38, -3.4028235e38, np.inf, -np.inf, 1)],
                    np.float32)
    for op in ("lessThan", "lessOrEqual", "greaterThan"):
        path = tmp_path / f"{op}.pmml"
        path.write_text(doc(mining("sum", [seg(tree_model('<Node score="2">\n<True/>\n' + split(1, op=op, t=value)
                                                          + '</Node>\n', fields=("x1",)))]), x1=data_type))
        np.testing.assert_array_equal(our_scores(core, path, rows), jpmml_scores(jpmml, path, rows))


def three_class_export(core, tmp_path, rounds=5):
    rs = np.random.RandomState(5)
    X = rs.rand(300, 2).astype(np.float32)
    y = np.floor(X[:, 0] * 3).astype(np.float32)
    cap = bst_fit(core, X, y, "softmax", k=3, rounds=rounds, lr=0.3, base=0.1)
    path = tmp_path / "three.pmml"
    core.booster_export(str(path), "pmml", 0, np.array([0.0, 1.0, 2.0]), "1", cap)
    return path.read_text(), X


def class_blocks(text):
    """The document split around the three class segments (3 tabs deep)."""
    starts = [m.start() for m in re.finditer(r'^\t{3}<Segment id="[123]">$', text, re.M)]
    end = text.index('\n\t\t\t<Segment id="4">') + 1
    return text[:starts[0]], [text[a:b] for a, b in zip(starts, starts[1:] + [end])], text[end:]


def drop_trees(block, n):
    """The class block without its last n tree segments (6 tabs deep)."""
    trees = list(re.finditer(r'^\t{6}<Segment id="\d+">\n.*?^\t{6}</Segment>\n', block, re.M | re.S))
    for m in reversed(trees[len(trees) - n:]):
        block = block[:m.start()] + block[m.end():]
    return block


@pytest.mark.parametrize("case", ["3_5_4_trees", "classes_in_another_order"])
def test_multi_class_booster_takes_each_class_segment_for_its_class(core, jpmml, tmp_path, case):
    """Our own 3-class export, edited: the trees of a class segment count for
    the class the softmax model's table names, whatever their number or order."""
    text, X = three_class_export(core, tmp_path)
    head, blocks, tail = class_blocks(text)
    if case == "3_5_4_trees":
        blocks = [drop_trees(blocks[0], 2), blocks[1], drop_trees(blocks[2], 1)]
    else:
        blocks = [blocks[2], blocks[0], blocks[1]]
    path = tmp_path / "edited.pmml"
    path.write_text(head + "".join(blocks) + tail)
    rows = X[:40]
    np.testing.assert_allclose(our_scores(core, path, rows), jpmml_scores(jpmml, path, rows, [0, 1, 2]),
                               rtol=1e-5, atol=1e-6)


def test_classes_with_very_different_tree_counts_are_refused(core, tmp_path, raises):
    """Filling the classes up to the same count must not multiply the trees."""
    text, _ = three_class_export(core, tmp_path, rounds=10)
    head, blocks, tail = class_blocks(text)
    path = tmp_path / "edited.pmml"
    path.write_text(head + "".join([drop_trees(blocks[0], 9), drop_trees(blocks[1], 9), blocks[2]]) + tail)
    with raises("Error", match="the classes of the model hold very different numbers of trees"):
        core.booster_import(str(path), "pmml", core.model_allocate())
