"""Seeded random PMML documents of tree ensembles, scored by our import and by
JPMML on rows with NaN and the float32 values on and around every split value.

A document is either read and scored as JPMML scores it, or refused by our
import; `compare` says which, and counts what differs otherwise. The forms
cover what converters write and what XML allows around it: segmentations
nested one to three deep with every multipleModelMethod, modelChains,
classification boosters (a chain ending in a RegressionModel), forests of
classification trees with score distributions (counts and probabilities),
Targets of every placement and field (also inside an Extension),
missing-value strategies with defaultChild, True/False/simple/compound
predicates (split values beyond the field type's range or below its
subnormals too), derived fields, and the spellings XML gives a tag (an empty
element as start and end tag, white space around '=', single quotes,
character references, CR LF line ends).

A share of the seeds, drawn from a stream of their own so that the other
seeds keep their documents, holds a model alone at the top instead: a
TreeModel (regression, or classification of two or three classes under
various labels, deeper trees, a target field named or not, integer targets)
or another model (a RegressionModel, which no tree holds). Those documents
also carry what XML and PMML allow around a model: a byte order mark,
processing instructions, ScoreDistributions in regression trees, invalid
target values, a target value given twice, and (refused as JPMML refuses
them) text after the root or a field declared or listed twice.

Another share, also drawn from a stream of its own, gives a regression
document a target of dataType float or integer, with leaf scores now and
then beyond the float range, not exact in float, tiny (1e-40) or close to
an integer, and ends nested modelChains with a Segment whose model names
another target field than the chain (or names one under a False predicate).

A third stream gives now and then a field a dataType that is no number or a
MiningField a usageType (group, order, weights; supplementary and active,
which are inputs), a fourth a DataField the optype categorical or ordinal
and a MiningField an optype or an invalid-value treatment (which JPMML types
a value by). JPMML's value of a document whose model names y as its
target is y's (a modelChain at the top whose last model names another field
gives y none).
"""
import math
import random
import re
import tempfile

import numpy as np

FEATURES = ("x1", "x2", "x3")
# Split values: exact in float32 and not (0.3, 0.1), small and large.
GRID = (0.25, 0.5, 0.75, 0.3, 0.1, -1.5, 2.0, 1e-3)
# Split values beyond a float field's range or below its subnormals (beyond
# a double field's too), which JPMML reads as an infinity or zero; drawn in
# a tenth of the documents from a stream of their own.
EXTREME = ("1e300", "-1e300", "1e39", "3.4028236e38", "1e-50", "-1e-50", "1e400", "-1e-400")
SCORES = (-2, -1, -0.5, 0, 0.25, 0.5, 1, 1.5, 2, 3, 4)
BOOSTERS = ("XGBoost", "XGBoost (GBTree)", "LightGBM", "Dravik Boosting")
FORESTS = ("sklearn.ensemble._forest.RandomForestRegressor", "Dravik Forest")
FOREST_CLASSIFIER = "sklearn.ensemble._forest.RandomForestClassifier"
METHODS = ("sum", "average", "modelChain", "weightedAverage", "majorityVote", None)
PROBA = ('<Output>\n<OutputField name="probability(0)" optype="continuous" dataType="double" feature="probability" '
         'value="0"/>\n<OutputField name="probability(1)" optype="continuous" dataType="double" '
         'feature="probability" value="1"/>\n</Output>\n')
# Class labels of a TreeModel alone, with the target's data types that hold them.
LABELS = ((("0", "1"), ("integer", "integer", "double")), (("1", "0"), ("integer",)),
          (("-1", "1"), ("integer", "float")), (("2", "5"), ("integer", "double")), (("0.5", "1.5"), ("double", "float")),
          (("0", "1", "2"), ("integer",)), (("no", "yes"), ("string",)))
# Leaf scores of a float target: sums beyond the float range (of one sign
# per document: leaves that cancel at 1e38 show the rounding of the double
# sums), values that float rounds; of an integer target: tiny values, and
# values that only float rounds to an integer.
FLOAT_SCORES = ("3e38", "1e38", "3.4028235e38", "1.0000000476837158", "16777217", "0.1")
INTEGER_SCORES = ("1e-40", "-1e-40", "1e-50", "1e-400", "2.0000000001", "16777217", "3")
# Fields JPMML reads as no numeric input, now and then (from a stream of
# their own): a dataType that is no number, a MiningField usage.
NO_NUMBER_TYPES = ("string", "boolean", "date", "Double")
# What a DataField or MiningField gives the value of its field, now and then
# (from a stream of its own).
FIELD_OPTYPES = ("categorical", "ordinal")
MINING_OPTYPES = (' optype="categorical"', ' optype="ordinal"', ' optype="continuous"',
                  ' invalidValueTreatment="asIs"')
USAGES = ("group", "order", "frequencyWeight", "analysisWeight", "supplementary", "active")
OTHER_MODELS = ("RegressionModel", "RegressionModel", "RegressionModel", "GeneralRegressionModel", "NaiveBayesModel",
                "Scorecard")


def proba_output(labels):
    return "<Output>\n" + "".join(f'<OutputField name="probability({v})" optype="continuous" dataType="double" '
                                   f'feature="probability" value="{v}"/>\n' for v in labels) + "</Output>\n"


class Doc:
    """One random document: its text and the split values of each field."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.seed = seed
        self.xr = random.Random(f"extreme{seed}")
        self.extreme = 0.2 if self.xr.random() < 0.1 else 0.0
        # Target types and the chains' last Segments (see above).
        self.sr = random.Random(f"shapes{seed}")
        self.shapes = self.sr.random() < 0.3
        self.huge_sign = self.sr.choice(("", "-"))
        self.fr = random.Random(f"fields{seed}")
        self.opr = random.Random(f"optypes{seed}")
        self.retype = self.opr.random() < 0.15
        # The document's model names y as its target (JPMML's value is then
        # y's, else the value of the field without a name).
        self.top_named = True
        self.ids = 0
        self.thresholds = {f: set() for f in FEATURES}
        self.types = {f: self.r.choice(("float", "double", "double")) for f in FEATURES}
        self.casts = {}  # derived name -> field, in the document's top model
        # One comparison per document (converters write one), now and then both.
        self.ops = self.r.choice((("lessThan", "greaterOrEqual"), ("lessOrEqual", "greaterThan")))
        # Half the documents keep to the forms converters write (also spelled
        # in every way); the others add now and then what is refused.
        self.clean = self.r.random() < 0.5
        self.rare = lambda p: not self.clean and self.r.random() < p
        if self.rare(0.1):
            self.ops = ("lessThan", "greaterOrEqual", "lessOrEqual", "greaterThan")
        self.default_child = False
        self.in_margin = False
        self.labels = ("0", "1")
        self.y_type = None  # the target's data type, when not the usual one
        self.max_depth = 3
        self.alone = False  # the document's model stands alone at the top
        # The output field our probability is compared with (classifiers).
        self.proba_field = None
        self.kind = None
        self.text = self.build()

    # ---- spellings
    def attrs(self, pairs):
        out = []
        for k, v in pairs:
            if v is None:
                continue
            v = str(v)
            q = "'" if self.r.random() < 0.05 else '"'
            if self.r.random() < 0.05 and "." in v:
                v = v.replace(".", "&#46;", 1)
            eq = self.r.choice(("=", " =", "= ", " = ")) if self.r.random() < 0.08 else "="
            out.append(f" {k}{eq}{q}{v}{q}")
        return "".join(out)

    def empty(self, name, pairs=()):
        a = self.attrs(pairs)
        roll = self.r.random()
        if roll < 0.06:
            return f"<{name}{a}></{name}>\n"
        if roll < 0.09:
            return f"<{name}{a}>{self.extension()}</{name}>\n"
        return f"<{name}{a}/>\n"

    def extension(self):
        """Vendor data, skipped as a whole, also where it looks like content."""
        # (JPMML itself fails on a Node inside an Extension.)
        inner = self.r.choice(('', '<Target rescaleConstant="1000"/>\n',
                               '<X-Thing a="1">\n<Target field="y" rescaleFactor="7"/>\n</X-Thing>\n'))
        if not inner:
            return '<Extension name="note" value="1"/>\n'
        return f'<Extension name="x">\n{inner}</Extension>\n'

    def maybe_extension(self):
        return self.extension() if self.r.random() < 0.1 else ""

    # ---- fields
    def field_name(self, scope_casts):
        f = self.r.choice(FEATURES)
        if scope_casts and self.r.random() < 0.3:
            return self.r.choice(sorted(scope_casts))
        return f

    def source(self, name):
        return self.casts.get(name, name)

    def threshold(self):
        t = self.r.choice(GRID)
        return self.xr.choice(EXTREME) if self.xr.random() < self.extreme else t

    def predicate(self, casts, allow_compound=True):
        r = self.r.random()
        if r < 0.12:
            return self.empty("True")
        if r < 0.18:
            return self.empty("False")
        if self.rare(0.05):
            return ""  # no predicate: refused
        f = self.field_name(casts)
        t = self.threshold()
        self.thresholds[self.source(f)].add(t)
        op = self.r.choice(self.ops)
        simple = self.empty("SimplePredicate", [("field", f), ("operator", op), ("value", t)])
        if allow_compound and self.r.random() < 0.1:
            missing = self.empty("SimplePredicate", [("field", f), ("operator", "isMissing")])
            parts = [simple, missing] if self.r.random() < 0.5 else [missing, simple]
            return f'<CompoundPredicate booleanOperator="{"and" if self.rare(0.3) else "or"}">\n' + "".join(parts) + \
                "</CompoundPredicate>\n"
        return simple

    # ---- trees
    def binary_split(self, casts):
        """The two predicates of a converter's binary split: a comparison and
        its complement (or True)."""
        f = self.field_name(casts)
        t = self.threshold()
        self.thresholds[self.source(f)].add(t)
        lo, hi = self.ops[0], self.ops[1]
        a, b = (lo, hi) if self.r.random() < 0.5 else (hi, lo)
        second = self.empty("True") if self.r.random() < 0.3 else \
            self.empty("SimplePredicate", [("field", f), ("operator", b), ("value", t)])
        return [self.empty("SimplePredicate", [("field", f), ("operator", a), ("value", t)]), second]

    def node(self, depth, casts, classify, first=False, pred=None):
        r = self.r
        self.ids += 1
        nid = f"n{self.ids}"
        kids = [] if depth >= self.max_depth or r.random() < 0.35 else [None] * r.choice((1, 2, 2, 3))
        if kids and self.clean and (self.default_child or r.random() < 0.7):
            kids = self.binary_split(casts)
        kid_ids = []
        body = ""
        for k in kids:
            text, cid = self.node(depth + 1, casts, classify, pred=k)
            body += text
            kid_ids.append(cid)
        pairs = [("id", nid)]
        if not classify:
            if not self.rare(0.1):
                pairs.append(("score", r.choice(SCORES)))
                extra = {"float": FLOAT_SCORES, "integer": INTEGER_SCORES}.get(self.y_type)
                if self.shapes and extra and self.sr.random() < 0.2:
                    v = self.sr.choice(extra)
                    pairs[-1] = ("score", self.huge_sign + v if v.endswith("e38") else v)
        else:
            if not self.rare(0.15):
                pairs.append(("score", r.choice(self.labels)))
        dist = ""
        # A regression tree's distribution is no score (alone at the top, now and then).
        counted = classify or (self.alone and r.random() < 0.1)
        if counted and (not kids or self.clean or r.random() < 0.5) and not self.rare(0.05):
            counts = [r.choice((0, 1, 2, 3, 5)) for _ in self.labels]
            if sum(counts) == 0:
                counts[-1] = 1
            probs = r.random() < 0.3
            p1 = r.choice((0.1, 0.25, 0.5, 0.8, 1.0))
            if r.random() < 0.7:
                pairs.append(("recordCount", sum(counts)))
            k = len(self.labels)
            ps = [round((1 - p1) / (k - 1), 6)] * (k - 1) + [p1]
            entries = list(zip(self.labels, counts, ps))
            if self.alone and r.random() < 0.1:
                # A class without an entry (probability 0), or a value of no class.
                entries = entries[1:] if r.random() < 0.5 else entries + [("9", 1, 0.0)]
            dist = "".join(self.empty("ScoreDistribution", [("value", v), ("recordCount", c),
                                                            ("probability", p if probs else None)])
                           for v, c, p in entries)
        if kid_ids and (self.default_child if self.clean else r.random() < 0.5):
            pairs.append(("defaultChild", r.choice(kid_ids + ([] if self.clean else ["nowhere"]))))
        if pred is None:
            pred = self.empty("True") if first and not self.rare(0.2) else self.predicate(casts)
        return f"<Node{self.attrs(pairs)}>\n{self.maybe_extension()}{pred}{dist}{body}</Node>\n", nid

    def local_casts(self, casts):
        """LocalTransformations of casts (and now and then what JPMML refuses)."""
        if self.r.random() > 0.2:
            return "", casts
        out, casts = "", dict(casts)
        for _ in range(self.r.choice((1, 2))):
            f = self.r.choice(FEATURES)
            roll = self.r.random()
            name = f if self.rare(0.05) else f"double({f})" if roll < 0.8 else f"c{self.r.randrange(3)}"
            if self.clean and name in casts:
                continue
            dt = "double" if self.r.random() < 0.8 else "float"
            if dt == "float" and name.startswith("double("):
                name = f"float({f})"
            out += (f'<DerivedField{self.attrs([("name", name), ("optype", "continuous"), ("dataType", dt)])}>\n'
                    + self.empty("FieldRef", [("field", f)]) + "</DerivedField>\n")
            casts[name] = f
            self.casts.setdefault(name, f)
        return f"<LocalTransformations>\n{out}</LocalTransformations>\n", casts

    def targets(self, has_target_field):
        r = self.r
        if r.random() > 0.3:
            return ""
        field = r.choice((None, "y", "y", "x1"))
        pairs = [("field", field)]
        if r.random() < 0.7:
            pairs.append(("rescaleConstant", r.choice((5, -3, 0.5, 100))))
        if r.random() < 0.5:
            pairs.append(("rescaleFactor", r.choice((2, 0.5, 10))))
        if self.rare(0.05):
            pairs.append(("min", 1.5))
        return "<Targets>\n" + self.maybe_extension() + self.empty("Target", pairs) + "</Targets>\n"

    def schema(self, target, casts=()):
        fields = "".join(self.empty("MiningField", [("name", c)]) for c in sorted(casts) if not self.rare(0.1))
        if target:
            fields += self.empty("MiningField", [("name", "y"), ("usageType", self.r.choice(("target", "predicted")))])
        for f in FEATURES:
            pairs = [("name", f)]
            if self.rare(0.005):
                pairs.append(("optype", "categorical"))
            if self.rare(0.005):
                pairs.append(("missingValueReplacement", "0.5"))
            field = self.empty("MiningField", pairs)
            if self.fr.random() < 0.01:
                field = field.replace("<MiningField", f'<MiningField usageType="{self.fr.choice(USAGES)}"', 1)
            if self.retype and self.opr.random() < 0.05 and "optype" not in field:
                field = field.replace("<MiningField", "<MiningField" + self.opr.choice(MINING_OPTYPES), 1)
            fields += field
        return f"<MiningSchema>\n{fields}</MiningSchema>\n"

    def tree_model(self, casts, classify, target=None):
        r = self.r
        strategy = r.choice((None, "none", "nullPrediction", "defaultChild", "defaultChild"))
        if self.rare(0.02):
            strategy = "lastPrediction"
        self.default_child = strategy == "defaultChild"
        last = r.choice((None, "returnLastPrediction", "returnLastPrediction", "returnNullPrediction"))
        if self.clean and r.random() < 0.8:
            last = "returnLastPrediction"
        pairs = [("functionName", "classification" if classify else "regression"),
                 ("noTrueChildStrategy", last),
                 ("missingValueStrategy", strategy)]
        if self.rare(0.01):
            pairs.append(("isScorable", "false"))
        named = not self.in_margin and r.random() < 0.3
        head = self.schema(target=named if target is None else target, casts=casts) + self.targets(False)
        local, casts = self.local_casts(casts)
        root, _ = self.node(0, casts, classify, first=True)
        return f"<TreeModel{self.attrs(pairs)}>\n{self.maybe_extension()}{head}{local}{root}</TreeModel>\n"

    def mining(self, depth, casts, classify, algorithm=None, top=False, method=None, trees_classify=None):
        r = self.r
        if trees_classify is None:
            trees_classify = classify and algorithm == FOREST_CLASSIFIER
        method = method or r.choice(METHODS if self.rare(0.1) else METHODS[:3])
        if trees_classify and r.random() < 0.9:
            method = "average"
        pairs = [("functionName", "classification" if classify and (top or trees_classify) else "regression"),
                 ("algorithmName", algorithm)]
        named = top or (not classify and not self.in_margin and r.random() < 0.3) or self.rare(0.05)
        head = self.schema(target=named, casts=casts) + self.targets(top)
        local, casts = self.local_casts(casts)
        segs = ""
        for _ in range(r.choice((1, 2, 3))):
            pred = self.empty("True") if r.random() < 0.9 else self.empty("False")
            if depth < 3 and r.random() < 0.35:
                model = self.mining(depth + 1, casts, classify, trees_classify=trees_classify)
            else:
                model = self.tree_model(casts, trees_classify)
            self.ids += 1
            segs += f'<Segment{self.attrs([("id", self.ids)])}>\n{pred}{model}</Segment>\n'
        if self.shapes and not top and method == "modelChain" and not self.in_margin and self.sr.random() < 0.5:
            # The chain's value is looked up under its own target field in
            # its last scored Segment's: a model without that field, or one
            # with it under a False predicate.
            tail = self.tree_model(casts, trees_classify, target=not named if self.sr.random() < 0.6 else named)
            pred = self.empty("True") if self.sr.random() < 0.6 else self.empty("False")
            self.ids += 1
            segs += f'<Segment id="{self.ids}">\n{pred}{tail}</Segment>\n'
        seg_attrs = self.attrs([("multipleModelMethod", method)])
        out = PROBA if classify and top else ""
        return (f"<MiningModel{self.attrs(pairs)}>\n{head}{out}{local}<Segmentation{seg_attrs}>\n{segs}"
                "</Segmentation>\n</MiningModel>\n")

    def booster_classifier(self):
        """A chain of one margin and the logit of it, as converters write it."""
        self.in_margin = True
        margin = self.mining(2, {}, False, method="sum")
        self.in_margin = False
        margin = margin.replace(
            "<Segmentation", '<Output>\n<OutputField name="m" optype="continuous" dataType="double" '
                             'isFinalResult="false"/>\n</Output>\n<Segmentation', 1)
        final = ('<RegressionModel functionName="classification" normalizationMethod="logit">\n<MiningSchema>\n'
                 '<MiningField name="y" usageType="target"/>\n<MiningField name="m"/>\n</MiningSchema>\n' + PROBA
                 + '<RegressionTable intercept="0.0" targetCategory="1">\n'
                 '<NumericPredictor name="m" coefficient="1.0"/>\n</RegressionTable>\n'
                 '<RegressionTable intercept="0.0" targetCategory="0"/>\n</RegressionModel>\n')
        segs = f'<Segment id="a">\n<True/>\n{margin}</Segment>\n<Segment id="b">\n<True/>\n{final}</Segment>\n'
        head = self.schema(target=True) + self.targets(True)
        return (f'<MiningModel functionName="classification" algorithmName="{self.r.choice(BOOSTERS)}">\n'
                f'{head}<Segmentation multipleModelMethod="modelChain">\n{segs}</Segmentation>\n</MiningModel>\n')

    def model_alone(self):
        """A TreeModel, or another model, as the document's model."""
        r = self.r
        self.alone = True
        kind = r.choice(("tree", "tree", "tree_classifier", "tree_classifier", "tree_classifier", "other"))
        if kind == "other":
            name = r.choice(OTHER_MODELS)
            fn = r.choice(("regression", "classification"))
            norm = r.choice((None, "logit", "softmax", "none"))
            table = ('<RegressionTable intercept="0.0">\n' + ('<NumericPredictor name="x1" coefficient="1.0"/>\n'
                                                              if r.random() < 0.7 else '') + '</RegressionTable>\n')
            pairs = [("functionName", fn), ("normalizationMethod", norm)]
            return kind, (f"<{name}{self.attrs(pairs)}>\n" + self.schema(target=r.random() < 0.8) + table
                          + f"</{name}>\n")
        classify = kind == "tree_classifier"
        if classify:
            self.labels, types = LABELS[0] if r.random() < 0.4 else r.choice(LABELS)
            self.y_type = r.choice(types)
            self.proba_field = f"probability({self.labels[-1]})"
        else:
            self.y_type = r.choice(("double", "double", "float", "integer"))
        self.max_depth = r.choice((2, 3, 4, 6))
        strategy = r.choice((None, "none", "nullPrediction", "defaultChild", "defaultChild"))
        self.default_child = strategy == "defaultChild"
        last = "returnLastPrediction" if r.random() < 0.8 else r.choice((None, "returnNullPrediction"))
        pairs = [("modelName", r.choice((None, "t"))), ("functionName", "classification" if classify else "regression"),
                 ("algorithmName", r.choice((None, "rpart", "sklearn.tree._classes.DecisionTreeClassifier"))),
                 ("noTrueChildStrategy", last), ("missingValueStrategy", strategy),
                 ("missingValuePenalty", r.choice((None, None, "0.5"))),
                 ("splitCharacteristic", r.choice((None, "binarySplit", "multiSplit")))]
        self.top_named = r.random() < 0.8
        head = self.schema(target=self.top_named)
        if self.rare(0.03):  # a field listed twice (JPMML refuses it)
            head = head.replace("<MiningSchema>\n", '<MiningSchema>\n<MiningField name="x1"/>\n', 1)
        if classify:
            head += proba_output(self.labels)
        elif r.random() < 0.3:
            head += ('<Output>\n<OutputField name="v" optype="continuous" dataType="double" '
                     'feature="predictedValue"/>\n</Output>\n')
        # A classifier's Target is refused: now and then.
        if not classify or r.random() < 0.05:
            head += self.targets(True)
        local, casts = self.local_casts({})
        root, _ = self.node(0, casts, classify, first=True)
        return kind, f"<TreeModel{self.attrs(pairs)}>\n{self.maybe_extension()}{head}{local}{root}</TreeModel>\n"

    def build(self):
        r = self.r
        if random.Random(f"alone {self.seed}").random() < 0.3:
            kind, model = self.model_alone()
            return self.document(kind, model)
        kind = r.choice(("booster", "booster", "forest", "forest_classifier", "booster_classifier"))
        if self.shapes and kind in ("booster", "forest"):
            self.y_type = self.sr.choice(("float", "float", "integer"))
        if kind == "booster":
            model = self.mining(1, {}, False, algorithm=r.choice(BOOSTERS), top=True)
        elif kind == "forest":
            model = self.mining(1, {}, False, algorithm=r.choice(FORESTS), top=True)
        elif kind == "forest_classifier":
            model = self.mining(2, {}, True, algorithm=FOREST_CLASSIFIER, top=True,
                                method=r.choice(("average", "average", "sum", None)))
        else:
            model = self.booster_classifier()
        if kind in ("forest_classifier", "booster_classifier"):
            self.proba_field = "probability(1)"
        return self.document(kind, model)

    def document(self, kind, model):
        r = self.r
        self.kind = kind if kind != "tree_classifier" else f"tree_classifier_{len(self.labels)}"
        if kind in ("booster", "forest") and self.y_type not in (None, "double"):
            self.kind += f" {self.y_type}"
        if kind in ("forest_classifier", "booster_classifier", "tree_classifier"):
            values = "".join(self.empty("Value", [("value", v)]) for v in self.labels)
            if self.alone and r.random() < 0.1:
                values += self.empty("Value", [("value", "7"), ("property", r.choice(("invalid", "missing")))])
            if self.alone and self.rare(0.03):
                values += self.empty("Value", [("value", self.labels[0])])
            y_type = self.y_type or "integer"
            y = f'<DataField name="y" optype="categorical" dataType="{y_type}">\n{values}</DataField>\n'
        elif self.alone and r.random() < 0.05:
            # A categorical target of a regression tree: JPMML types its value.
            y = (f'<DataField name="y" optype="categorical" dataType="{self.y_type}">\n<Value value="0"/>\n'
                 '<Value value="1"/>\n</DataField>\n')
        else:
            y = self.empty("DataField", [("name", "y"), ("optype", "continuous"),
                                         ("dataType", self.y_type or "double")])
        fields = ""
        for f in FEATURES:
            op = "continuous"
            if self.rare(0.01):
                op = r.choice(("categorical", "ordinal"))
            field = self.empty("DataField", [("name", f), ("optype", op), ("dataType", self.types[f])])
            if self.fr.random() < 0.01:
                field = re.sub(r"""dataType\s*=\s*(["'])\w+\1""", f'dataType="{self.fr.choice(NO_NUMBER_TYPES)}"',
                               field)
            if self.retype and self.opr.random() < 0.2:
                field = re.sub(r"""optype\s*=\s*(["'])\w+\1""", f'optype="{self.opr.choice(FIELD_OPTYPES)}"', field)
            fields += field
        if self.alone and self.rare(0.05):
            fields += self.empty("DataField", [("name", "x2"), ("optype", "continuous"), ("dataType", "double")])
        text = ('<?xml version="1.0" encoding="UTF-8"?>\n<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">\n'
                f'<Header/>\n<DataDictionary>\n{y}{fields}</DataDictionary>\n{model}</PMML>\n')
        if self.alone:
            if r.random() < 0.05:
                text = "\ufeff" + text
            if r.random() < 0.05:
                pi = '<?dravik note="1"?>\n' + ("<?long\n instruction?>\n" if r.random() < 0.3 else "")
                text = text.replace("<Header/>\n", "<Header/>\n" + pi)
            if self.rare(0.05):
                text += r.choice(("trailing text\n", "<!-- a comment -->\n", "<?pi after?>\n"))
        if r.random() < 0.05:
            text = text.replace("\n", "\r\n")
        return text

    def rows(self, n=40):
        """NaN, every split value as the field's float32 and its float32
        neighbours; no subnormals, which our import compares as 0 (a
        documented difference)."""
        cands = {}
        for f in FEATURES:
            vals = [np.float32(np.nan), np.float32(0.0)]
            for t in self.thresholds[f]:
                with np.errstate(over="ignore"):
                    t32 = np.float32(t)
                near = [t32, np.nextafter(t32, np.float32(-np.inf)), np.nextafter(t32, np.float32(np.inf))]
                vals += [v for v in near if not 0 < abs(v) < np.finfo(np.float32).tiny]
            cands[f] = vals
        out = np.array([[self.r.choice(cands[f]) for f in FEATURES] for _ in range(n)], np.float32)
        out[0] = np.nan
        return out


def ours(mod, path, rows):
    from test_model_exchange import generic_predict
    return generic_predict(mod, path, "pmml", rows)


def jpmml_row(ev, row, proba_field, named=True):
    """JPMML's value: a classifier's probability of its last class (ours
    gives that one), else the value of the target y, or of the field without
    a name where the document's model names no target (None: no prediction)."""
    res = ev.evaluate({f: (None if math.isnan(v) else float(v)) for f, v in zip(FEATURES, row)})
    if proba_field is not None and res.get(proba_field) is not None:
        return res[proba_field]
    v = res.get("y") if named else res.get("y", res.get(None))
    return None if v is None else float(v)


def jpmml_scores_every_row(jpmml, path, rows, doc):
    """Whether JPMML reads the document and gives every row without a
    missing value a value."""
    try:
        ev = jpmml.make_evaluator(path, backend="jpype").verify()
        for row in rows:
            if jpmml_row(ev, row, doc.proba_field, doc.top_named) is None and not np.isnan(row).any():
                return False
    except Exception:
        return False
    return True


def compare(mod, jpmml, doc, workdir, rtol=1e-6, atol=1e-6, check_refused=False):
    """(outcome, detail) for one document: "equal", "refused" (with our
    message's first words), or a difference: "reported_otherwise" (task or
    classes), "differs", "no_jpmml_value", "read_jpmml_refuses",
    "read_jpmml_row_error". doc.exact tells whether every compared value of
    an equal document is JPMML's to the bit."""
    seed = doc.seed
    path = f"{workdir}/doc{seed}.pmml"
    with open(path, "w", newline="", encoding="utf-8") as fh:
        fh.write(doc.text)
    rows = doc.rows()
    doc.jpmml_scores = False
    try:
        got = ours(mod, path, rows)
    except Exception as e:  # our refusal
        msg = str(e)
        key = msg.split(" in line")[0].split(" at line")[0].split(" (")[0].split(" in /")[0]
        if check_refused:
            doc.jpmml_scores = jpmml_scores_every_row(jpmml, path, rows, doc)
        return "refused", key
    # A classifier reports its task and the document's classes, a regression its task.
    task, _, classes, _, _, _ = mod.generic_import(str(path), "pmml", 0, mod.model_allocate())
    told = ("regression", None) if doc.proba_field is None else ("classification", [float(v) for v in doc.labels])
    if (task, None if classes is None else classes.tolist()) != told:
        return "reported_otherwise", f"{task} {classes}, not {told}"
    try:
        ev = jpmml.make_evaluator(path, backend="jpype").verify()
    except Exception as e:
        return "read_jpmml_refuses", str(e).splitlines()[0][:200]
    null_rows = 0
    doc.exact = True
    for row, g in zip(rows, got):
        try:
            want = jpmml_row(ev, row, doc.proba_field, doc.top_named)
        except Exception as e:
            # A chain's margin without a prediction leaves its final model none.
            if "MissingFieldValueException" not in str(e):
                return "read_jpmml_row_error", f"{row}: {str(e).splitlines()[0][:200]}"
            want = None
        if want is None:
            # A row without missing values always has a prediction in a
            # document we read.
            if not np.isnan(row).any():
                return "no_jpmml_value", f"row {row}: ours {g}, JPMML none"
            # No prediction in the document (missing value under
            # nullPrediction): our trees send it the way the import documents.
            null_rows += 1
            continue
        doc.exact = doc.exact and np.float64(g).tobytes() == np.float64(want).tobytes()
        if g != want and not abs(g - want) <= atol + rtol * abs(want):
            return "differs", f"row {row}: ours {g}, JPMML {want}"
    return "equal", null_rows


def run(mod, jpmml, seeds, by_kind=None, exact=None, refused_scored=None):
    """Counts of the outcomes over the seeds, and the documents that differ;
    by_kind (a Counter) counts the outcomes per (kind of document, outcome),
    exact (a Counter) the equal documents per kind that are JPMML's to the
    bit, refused_scored (a Counter, when given) the refused documents that
    JPMML scores on every row, by our message."""
    from collections import Counter
    outcomes, refusals, bad, null_rows = Counter(), Counter(), [], 0
    with tempfile.TemporaryDirectory() as d:
        for s in seeds:
            doc = Doc(s)
            outcome, detail = compare(mod, jpmml, doc, d, check_refused=refused_scored is not None)
            outcomes[outcome] += 1
            if by_kind is not None:
                by_kind[doc.kind, outcome] += 1
            if outcome == "refused":
                refusals[detail] += 1
                if refused_scored is not None and doc.jpmml_scores:
                    refused_scored[detail] += 1
            elif outcome == "equal":
                null_rows += detail
                if exact is not None and doc.exact:
                    exact[doc.kind] += 1
            else:
                bad.append((s, outcome, detail))
    return outcomes, refusals, bad, null_rows
