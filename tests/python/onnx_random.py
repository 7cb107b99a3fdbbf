"""Seeded random ONNX tree ensembles (TreeEnsembleRegressor and binary
TreeEnsembleClassifier), scored by our import and by onnxruntime on rows with
NaN, infinities and the float32 values on and around every split value.

A file is either read and scored as onnxruntime scores it, or refused by our
import; producer_random.compare says which, and run counts what differs. Two files in
five keep to the forms converters write (skl2onnx's layouts, also spelled as
tensors, with ZipMap and Cast after the ensemble); two vary what the format
allows: node and tree ids and their order, leaves with no, repeated or
misplaced weights, every class-weight layout of a binary classifier under
every post transform, aggregate functions, opsets, double inputs (and
outputs declared double, as skl2onnx writes them); the fifth also mutates
it: two base values, attribute types and names, opsets and domains,
operators around the ensemble, trees out of order. Drawn apart (see
producer_random.Draws.r2): tracks flags other than 0 and 1, arithmetic with
a constant after the ensemble (1 and 0, which keep every value, or others),
a regressor's Exp (onnxmltools' LightGBM Poisson), ZipMap outputs declared
double; and from a third stream, in mutated files, faults of the graph
around the ensemble: a node no output needs, a name given twice (an
initializer, a node, a value, an input), an unused second input, an operator
of another domain, a constant a subnormal away from 0 or 1; and from a
fourth, string class labels that are not all numbers ("no"/"yes", in any
order, empty, accented), which read as the classes' positions.
"""
import math
import random

import numpy as np

import producer_random

# Split values: exact in float32 and not (0.3, 0.1), zero of both signs.
GRID = (0.25, 0.5, 0.75, 0.3, 0.1, -1.5, 2.0, 1e-3, 0.0, -0.0)
EDGE = (math.inf, -math.inf, 3.4e38, 1.17549435e-38, 1e-45, -2.5e-44)
LEAVES = (-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 3.0, 0.1, -0.3)
POSTS = ("NONE", "LOGISTIC", "SOFTMAX", "SOFTMAX_ZERO", "PROBIT")
# String class labels that are not all numbers; a third for three classes.
TEXT_LABELS = (("no", "yes", "maybe"), ("yes", "no", "maybe"), ("b", "a", "c"), ("", "x", "y"), ("1.5", "x", "2"),
               ("été", "hiver", "printemps"), ("0", "1 ", "2"))
T_FLOAT, T_INT64, T_STRING, T_DOUBLE = 1, 7, 8, 11


class Model(producer_random.Draws):
    """One random file: its bytes (`file`), its input width and how to read
    onnxruntime's score from its outputs."""

    def __init__(self, seed):
        super().__init__(seed)
        self.r3 = random.Random(f"{seed} graph faults")
        self.r4 = random.Random(f"{seed} text labels")
        self.thresholds = set()
        self.classifier = self.r.random() < 0.5
        self.nf = self.r.randint(1, 4)
        self.file = self.build()

    # ---- trees
    def tree(self, depth=0):
        """Nested nodes: ("leaf",) or (feature, value, true, false)."""
        r = self.r
        if depth >= 4 or r.random() > (0.85 - 0.2 * depth):
            return ("leaf",)
        v = r.choice(EDGE) if self.vary(0.05) else r.choice(GRID)
        self.thresholds.add(v)
        return (r.randrange(self.nf), v, self.tree(depth + 1), self.tree(depth + 1))

    def flatten(self, t):
        """Preorder list of [id, feature, value, true, false, leaf] (leaves
        with zeros), ids 0..n-1, as skl2onnx writes them."""
        out = []

        def walk(n):
            me = len(out)
            out.append([me, 0, 0.0, 0, 0, n[0] == "leaf"])
            if n[0] != "leaf":
                out[me][1], out[me][2] = n[0], n[1]
                out[me][3] = walk(n[2])
                out[me][4] = walk(n[3])
            return me
        walk(t)
        return out

    def build(self):
        import onnx
        from onnx import helper
        r = self.r
        n_trees = r.randint(1, 5)
        trees = [self.flatten(self.tree()) for _ in range(n_trees)]
        # Node ids: permuted within a tree (the root stays listed first),
        # listed in another order, or beyond the node count (onnxruntime
        # refuses ids not below the count; ours reads them).
        total = sum(len(t) for t in trees)
        for t in trees:
            roll = r.random()
            if self.vary(0.15) and roll < 0.4:
                perm = list(range(len(t)))
                r.shuffle(perm)
                for n in t:
                    n[0] = perm[n[0]]
                    if not n[5]:
                        n[3], n[4] = perm[n[3]], perm[n[4]]
            elif self.vary(0.1) and roll < 0.7:
                for n in t:
                    n[0] *= 7
                    n[3] *= 7
                    n[4] *= 7
                if max(n[0] for n in t) >= total:
                    self.documented = "node ids not below the node count"
            if self.vary(0.1) and len(t) > 2:
                rest = t[1:]
                r.shuffle(rest)
                t[1:] = rest
            if self.mutate(0.02) and len(t) > 1:
                t.append(t.pop(0))  # root not first: its tree cannot be walked
        tree_ids = list(range(n_trees))
        if self.vary(0.2):
            tree_ids = r.choice(([t + 1 for t in tree_ids], [3 * t for t in tree_ids], r.sample(tree_ids, n_trees)))
        if self.mutate(0.04):
            tree_ids = r.choice(([-t - 1 for t in tree_ids], [t + 2 ** 32 for t in tree_ids]))
        order = list(range(n_trees))
        if self.vary(0.1):
            r.shuffle(order)

        modes = r.choice((("BRANCH_LEQ",), ("BRANCH_LT",)))
        if self.mutate(0.05):
            modes = ("BRANCH_LEQ", "BRANCH_LT")
        if self.mutate(0.04):
            modes = (r.choice(("BRANCH_GT", "BRANCH_GTE", "BRANCH_EQ", "BRANCH_NEQ")),)
        a = {k: [] for k in ("nodes_treeids", "nodes_nodeids", "nodes_featureids", "nodes_values", "nodes_modes",
                             "nodes_truenodeids", "nodes_falsenodeids", "nodes_missing_value_tracks_true")}
        leaves = []  # (tree id, node id)
        inner = []
        tracks_kind = r.choice(("none", "zeros", "random"))
        for k in order:
            for n in trees[k]:
                is_leaf = n[5]
                a["nodes_treeids"].append(tree_ids[k])
                a["nodes_nodeids"].append(n[0])
                a["nodes_featureids"].append(n[1])
                a["nodes_values"].append(float(n[2]))
                a["nodes_modes"].append("LEAF" if is_leaf else r.choice(modes))
                a["nodes_truenodeids"].append(n[3])
                a["nodes_falsenodeids"].append(n[4])
                a["nodes_missing_value_tracks_true"].append(0 if tracks_kind == "zeros" else r.randint(0, 1))
                (leaves if is_leaf else inner).append((tree_ids[k], n[0]))
        if tracks_kind != "none" and self.vary2(0.15):
            # onnxruntime sends NaN to the true branch for 1 only.
            a["nodes_missing_value_tracks_true"] = [self.r2.choice((2, -1, 7, 2 ** 32 + 1)) if self.r2.random() < 0.4
                                                    else v for v in a["nodes_missing_value_tracks_true"]]
        if tracks_kind == "none":
            del a["nodes_missing_value_tracks_true"]
        elif self.mutate(0.03):
            a["nodes_missing_value_tracks_true"] = a["nodes_missing_value_tracks_true"][:1]
        if self.mutate(0.03) and n_trees > 1:
            # Two trees' nodes interleaved.
            i = a["nodes_treeids"].index(a["nodes_treeids"][-1])
            if i > 1:
                for key in a:
                    if len(a[key]) > i:
                        a[key].insert(1, a[key].pop(i))
        if self.vary(0.05):
            a["nodes_hitrates"] = [1.0] * len(a["nodes_nodeids"])

        if self.classifier:
            self.weights_classifier(a, leaves, inner, n_trees)
        else:
            self.weights_regressor(a, leaves, inner, n_trees)

        self.opset = 3
        if self.vary(0.15):
            self.opset = r.choice((1, 2, 4))
        if self.mutate(0.04):
            self.opset = r.choice((5, None))
        self.input_type = T_DOUBLE if self.vary(0.08) else T_FLOAT
        self.as_tensors(a)
        if self.mutate(0.04):
            a[r.choice(("foo", "nodes_weights", "aggregate_function" if self.classifier else "classlabels_int64s"))] = \
                r.choice(("SUM", [1, 2]))
        empty = {k: a.pop(k) for k in [k for k, v in a.items() if isinstance(v, list) and not v]}
        node = helper.make_node(self.op, ["X0"], ["L", "P"] if self.classifier else ["Y"],
                                domain="" if self.mutate(0.02) else "ai.onnx.ml", **a)
        for k in empty:  # an empty list has no type of its own
            kind = onnx.AttributeProto.FLOATS if k.endswith(("weights", "values", "hitrates")) else \
                onnx.AttributeProto.STRINGS if k.endswith("modes") else onnx.AttributeProto.INTS
            node.attribute.append(helper.make_attribute(k, [], attr_type=kind))
        if self.mutate(0.04):
            self.retype(node)
        return self.graph(node).SerializeToString()

    def weights_regressor(self, a, leaves, inner, n_trees):
        r = self.r
        self.op = "TreeEnsembleRegressor"
        entries = [(t, n, 0, r.choice(LEAVES)) for t, n in leaves]
        entries = self.mutate_entries(entries, inner, lambda: 0)
        a["target_treeids"] = [e[0] for e in entries]
        a["target_nodeids"] = [e[1] for e in entries]
        a["target_ids"] = [e[2] for e in entries]
        a["target_weights"] = [float(e[3]) for e in entries]
        if self.mutate(0.03) and entries:
            a["target_ids"][0] = 1
        a["n_targets"] = 2 if self.mutate(0.03) else 1
        if self.mutate(0.03):
            del a["n_targets"]
        base = r.random()
        if base < 0.4:
            a["base_values"] = [r.choice(LEAVES)]
        elif self.mutate(0.1):
            a["base_values"] = [0.5, 0.25]
        a["post_transform"] = "NONE"
        if self.mutate(0.05):
            a["post_transform"] = r.choice(POSTS[1:])
        elif r.random() < 0.2:
            del a["post_transform"]
        agg = r.random()
        if agg < 0.15:
            a["aggregate_function"] = "AVERAGE"
        elif agg < 0.3:
            a["aggregate_function"] = "SUM"
        elif self.mutate(0.05):
            a["aggregate_function"] = r.choice(("MIN", "MAX"))

    def weights_classifier(self, a, leaves, inner, n_trees):
        r = self.r
        self.op = "TreeEnsembleClassifier"
        # skl2onnx: weights on class 0, probabilities (forest, no base) or
        # margins under LOGISTIC (boosting, one base value).
        # Else weights on class 1 or both, under any post transform.
        layout, prob = (0,), r.random() < 0.5
        post = "NONE" if prob else "LOGISTIC"
        if self.mode != "clean" and r.random() < 0.7:
            layout = r.choice(((0,), (1,), (0, 1)))
            post = r.choice(POSTS[:4])
            if self.mutate(0.1):
                post = "PROBIT"
        entries = []
        for t, n in leaves:
            for c in layout:
                if prob:
                    w = r.choice((0.0, 0.25, 0.5, 0.75, 1.0, 0.1, 0.9)) / n_trees
                else:
                    w = r.choice(LEAVES) / 2
                entries.append((t, n, c, w))
        if self.vary(0.1) and entries:
            entries = [e for e in entries if not (e[2] == layout[-1] and r.random() < 0.3)]
        entries = self.mutate_entries(entries, inner, lambda: r.choice(layout))
        a["class_treeids"] = [e[0] for e in entries]
        a["class_nodeids"] = [e[1] for e in entries]
        a["class_ids"] = [e[2] for e in entries]
        a["class_weights"] = [float(e[3]) for e in entries]
        if entries and self.mutate(0.02):
            a["class_ids"][0] = 2
        self.labels = r.choice(([0, 1], [0, 1], [3, 7], [-1, 1]))
        if self.mutate(0.04):
            self.labels = [0, 1, 2]
        self.string_labels = r.random() < 0.2
        if self.string_labels:
            a["classlabels_strings"] = [str(v) for v in self.labels]
            if self.mutate(0.1):
                a["classlabels_strings"] = ["no", "yes", "maybe"][:len(self.labels)]
            elif self.r4.random() < 0.5:
                # text labels (read as the classes' positions), in any order
                a["classlabels_strings"] = list(self.r4.choice(TEXT_LABELS)[:len(self.labels)])
            self.label_texts = a["classlabels_strings"]
        else:
            a["classlabels_int64s"] = list(self.labels)
        if not prob and r.random() < 0.7:
            a["base_values"] = [r.choice(LEAVES) / 4]
        if self.vary(0.3):
            a["base_values"] = [r.choice((0.1, 0.0, -0.2, 0.25))]
        if self.mutate(0.1):
            a["base_values"] = r.choice(([-0.2, 0.2], [0.25, 0.25], [0.0, 0.0]))
        a["post_transform"] = post
        if post == "NONE" and r.random() < 0.3:
            del a["post_transform"]

    def mutate_entries(self, entries, inner, cls):
        """Shuffled, repeated, dropped or misplaced weight entries."""
        r = self.r
        entries = list(entries)
        if self.vary(0.2):
            r.shuffle(entries)
        if self.vary(0.15) and entries:
            e = r.choice(entries)
            entries.insert(r.randrange(len(entries) + 1), (e[0], e[1], e[2], r.choice(LEAVES)))
        if self.vary(0.1) and len(entries) > 1:
            entries.pop(r.randrange(len(entries)))
        if self.vary(0.1) and inner:
            t, n = r.choice(inner)
            entries.append((t, n, cls(), r.choice(LEAVES)))
        if self.mutate(0.03):
            entries.append((entries[0][0] if entries else 0, 999, cls(), 1.0))
        return entries

    def as_tensors(self, a):
        """Float lists as *_as_tensor attributes (opset 3 and up), in the
        input's element type; now and then both forms, or another type."""
        from onnx import numpy_helper
        r = self.r
        keys = [k for k in ("base_values", "nodes_values", "target_weights", "class_weights", "nodes_hitrates")
                if k in a]
        dtype = np.float64 if self.input_type == T_DOUBLE else np.float32
        for k in keys:
            if (self.opset or 5) >= 3 and r.random() < (0.15 if self.mode == "clean" else 0.4) or self.mutate(0.02):
                dt = dtype
                if self.mutate(0.05):
                    dt = np.float64 if dt is np.float32 else np.float32
                t = numpy_helper.from_array(np.array(a[k], dt))
                if r.random() < 0.3:
                    # typed data in place of raw bytes
                    vals = np.array(a[k], dt).tolist()
                    t.ClearField("raw_data")
                    (t.double_data if dt is np.float64 else t.float_data).extend(vals)
                a[k + "_as_tensor"] = t
                if not self.mutate(0.05):
                    del a[k]

    def retype(self, node):
        """One attribute given in another type."""
        from onnx import AttributeProto
        a = self.r.choice(list(node.attribute))
        new = AttributeProto(name=a.name)
        if a.type == a.STRING:
            new.type = a.STRINGS
            new.strings.append(a.s)
        elif a.type == a.INT:
            new.type = a.FLOAT
            new.f = float(a.i)
        elif a.type == a.INTS:
            new.type = a.FLOATS
            new.floats.extend(float(v) for v in a.ints)
        elif a.type == a.FLOATS:
            new.type = a.INTS
            new.ints.extend(int(v) if abs(v) < 2 ** 62 else 0 for v in a.floats)
        else:
            return
        a.CopyFrom(new)

    # ---- graph
    def graph(self, node):
        from onnx import TensorProto, helper
        r = self.r
        nodes = []
        self.inits = []
        x = helper.make_tensor_value_info("X", self.input_type, [None, self.nf])
        front = r.random()
        if front < 0.15:
            nodes.append(helper.make_node("Identity", ["X"], ["X0"]))
        elif front < 0.25:
            nodes.append(helper.make_node("Cast", ["X"], ["X0"], to=self.input_type))
        elif self.mutate(0.05):
            nodes.append(helper.make_node("Cast", ["X"], ["X0"], to=TensorProto.INT64))
        elif self.mutate(0.05):
            nodes.append(helper.make_node("Neg", ["X"], ["X0"]))
        else:
            node.input[0] = "X"
        nodes.append(node)
        outputs = []
        self.score = None  # (output index, kind): kind "tensor" or "map"
        if self.classifier:
            label_type = T_STRING if self.string_labels else T_INT64
            if r.random() < 0.8:
                if r.random() < 0.5:
                    op = "Cast" if not self.string_labels else "Identity"
                    kw = {"to": label_type} if op == "Cast" else {}
                    nodes.append(helper.make_node(op, ["L"], ["label"], **kw))
                    outputs.append(helper.make_tensor_value_info("label", label_type, [None]))
                else:
                    outputs.append(helper.make_tensor_value_info("L", label_type, [None]))
            probs, kind = self.later(*self.after("P", nodes, [None, len(self.labels)], zipmap=True), nodes)
            self.score = (len(outputs), kind)
            outputs.append(probs)
        else:
            y, kind = self.later(*self.after("Y", nodes, [None, 1], zipmap=False), nodes)
            self.score = (0, kind)
            outputs.append(y)
            if kind == "tensor" and self.mutate2(0.05):
                # the score also without the operators after it
                nodes.append(helper.make_node("Identity", ["Y"], ["Y_plain"]))
                outputs.append(helper.make_tensor_value_info("Y_plain", TensorProto.FLOAT, [None, 1]))
        if self.mutate(0.03):
            nodes.append(helper.make_node("Identity", ["X"], ["X_copy"]))
            outputs.append(helper.make_tensor_value_info("X_copy", self.input_type, [None, self.nf]))
        inputs = [x]
        if self.mutate3(0.3):
            self.graph_fault(nodes, inputs)
        g = helper.make_graph(nodes, "g", inputs, outputs, initializer=self.inits)
        opsets = [helper.make_opsetid("", 17)]
        if self.opset is not None:
            opsets.append(helper.make_opsetid("ai.onnx.ml", self.opset))
        return helper.make_model(g, opset_imports=opsets, ir_version=8)

    def mutate3(self, p):
        return self.mode == "mutated" and self.r3.random() < p

    def graph_fault(self, nodes, inputs):
        """One fault of the graph that onnxruntime refuses or reads its own
        way (an initializer given twice: the last)."""
        from onnx import TensorProto, helper, numpy_helper
        r3 = self.r3
        fault = r3.choice(("dead", "initializer", "domain", "node name", "value", "input"))
        dtype = np.float64 if self.input_type == T_DOUBLE else np.float32
        if fault == "dead":
            kdt = r3.choice((np.int64, dtype))
            self.inits.append(numpy_helper.from_array(np.array(1, kdt), "dead_k"))
            nodes.append(helper.make_node(r3.choice(("Add", "Mul")), ["X", "dead_k"], ["dead"]))
        elif fault == "initializer":
            if self.inits:
                first = self.inits[0]
                twice = numpy_helper.from_array(numpy_helper.to_array(first) * 2 + 1, first.name)
            else:
                first = twice = numpy_helper.from_array(np.array(1.0, dtype), "unused_k")
                self.inits.append(first)
            self.inits.append(twice)
        elif fault == "domain":
            others = [n for n in nodes if not n.op_type.startswith("TreeEnsemble")]
            if others:
                r3.choice(others).domain = r3.choice(("com.example", "ai.onnx.ml", ""))
        elif fault == "node name":
            if len(nodes) > 1:
                a, b = r3.sample(range(len(nodes)), 2)
                nodes[a].name = nodes[b].name = "twice"
        elif fault == "value":
            nodes.append(helper.make_node("Identity", ["X"], [r3.choice([o for n in nodes for o in n.output])]))
        else:
            inputs.append(helper.make_tensor_value_info("X2", self.input_type, [None, self.nf]))

    def after(self, name, nodes, shape, zipmap):
        """The graph output of a float output of the ensemble: as it is,
        through Identity, Cast or ZipMap, now and then through an operator
        that changes it."""
        from onnx import TensorProto, helper
        r = self.r
        roll = r.random()
        if zipmap and roll < 0.3:
            labels = list(self.label_texts) if self.string_labels else list(self.labels)
            if self.mutate(0.1):
                labels = labels[::-1]
            key = "classlabels_strings" if self.string_labels else "classlabels_int64s"
            nodes.append(helper.make_node("ZipMap", [name], ["probs"], domain="ai.onnx.ml", **{key: labels}))
            key_type = TensorProto.STRING if self.string_labels else TensorProto.INT64
            out = helper.make_value_info("probs", helper.make_sequence_type_proto(
                helper.make_map_type_proto(key_type, helper.make_tensor_type_proto(TensorProto.FLOAT, []))))
            return out, "map"
        if roll < 0.5:
            to = r.choice((TensorProto.FLOAT, TensorProto.DOUBLE))
            nodes.append(helper.make_node("Cast", [name], [name + "_cast"], to=to))
            return helper.make_tensor_value_info(name + "_cast", to, shape), "tensor"
        if roll < 0.6:
            nodes.append(helper.make_node("Identity", [name], [name + "_id"]))
            return helper.make_tensor_value_info(name + "_id", TensorProto.FLOAT, shape), "tensor"
        if self.mutate(0.1):
            op = r.choice(("Mul", "Add", "Cast16", "Relu"))
            if op == "Cast16":
                nodes.append(helper.make_node("Cast", [name], [name + "_h"], to=TensorProto.FLOAT16))
                return helper.make_tensor_value_info(name + "_h", TensorProto.FLOAT16, shape), "tensor"
            if op == "Relu":
                nodes.append(helper.make_node("Relu", [name], [name + "_op"]))
            else:
                nodes.append(helper.make_node("Constant", [], [name + "_k"],
                                              value=helper.make_tensor("k", TensorProto.FLOAT, [], [3.0])))
                nodes.append(helper.make_node(op, [name, name + "_k"], [name + "_op"]))
            return helper.make_tensor_value_info(name + "_op", TensorProto.FLOAT, shape), "tensor"
        # skl2onnx declares the output double for a double input, which
        # onnxruntime refuses: the ensemble gives float.
        declared = TensorProto.DOUBLE if self.input_type == T_DOUBLE and self.vary(0.6) else TensorProto.FLOAT
        return helper.make_tensor_value_info(name, declared, shape), "tensor"

    def later(self, out, kind, nodes):
        """The graph output of after(), now and then through more operators:
        arithmetic with a constant (an initializer or a Constant node; 1 or
        0, which keep every value, or another), a regressor's Exp, a ZipMap
        output declared double as skl2onnx declares it for a double input."""
        from onnx import TensorProto, helper, numpy_helper
        r2, r3 = self.r2, self.r3
        if kind == "map":
            if self.input_type == T_DOUBLE and self.vary2(0.5) or self.mutate2(0.03):
                key = TensorProto.STRING if self.string_labels else TensorProto.INT64
                out = helper.make_value_info(out.name, helper.make_sequence_type_proto(
                    helper.make_map_type_proto(key, helper.make_tensor_type_proto(TensorProto.DOUBLE, []))))
            return out, kind
        elem = out.type.tensor_type.elem_type
        if elem not in (TensorProto.FLOAT, TensorProto.DOUBLE) or not self.vary2(0.3):
            return out, kind
        name = out.name
        dtype = np.float64 if elem == TensorProto.DOUBLE else np.float32
        for i in range(r2.randint(1, 3)):
            op = r2.choice(("Mul", "Div", "Add", "Sub", "Exp"))
            new = f"{out.name}_later{i}"
            if op == "Exp":
                if self.classifier and not self.mutate2(0.3):
                    continue
                nodes.append(helper.make_node("Exp", [name], [new]))
                name = new
                continue
            value = 1.0 if op in ("Mul", "Div") else r2.choice((0.0, -0.0))
            if self.mutate2(0.3):
                value = r2.choice((1.5, -1.0, 2.0 ** -20, 1e-30))
            elif op in ("Add", "Sub") and self.mutate3(0.3):
                # a subnormal, which a thread that flushes them reads as 0
                tiny = float(np.nextafter(dtype(0), dtype(1)))
                value = r3.choice((tiny, -tiny))
            cdt = dtype
            if self.mutate2(0.1):
                cdt = np.float32 if dtype is np.float64 else np.float64
            k = f"{new}_k"
            if r2.random() < 0.5:
                self.inits.append(numpy_helper.from_array(np.array(value, cdt), k))
            else:
                nodes.append(helper.make_node("Constant", [], [k], value=numpy_helper.from_array(np.array(value, cdt))))
            first = op in ("Mul", "Add") and r2.random() < 0.3 or self.mutate2(0.1)
            nodes.append(helper.make_node(op, [k, name] if first else [name, k], [new]))
            name = new
        shape = [d.dim_value if d.HasField("dim_value") else None for d in out.type.tensor_type.shape.dim]
        return helper.make_tensor_value_info(name, elem, shape), kind

    # ---- rows
    def rows(self):
        return producer_random.rows(self.r, self.nf, self.thresholds)


def theirs(m, path, rows):
    """onnxruntime's score of each row: the regressor's value, the
    classifier's probability of its second class."""
    import onnxruntime as ort
    ort.set_default_logger_severity(4)  # its refusals are counted, not logged
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    x = rows.astype(np.float64) if m.input_type == T_DOUBLE else rows
    out = sess.run(None, {sess.get_inputs()[0].name: x})[m.score[0]]
    if m.score[1] == "map":
        key = m.label_texts[1] if m.string_labels else m.labels[1]
        return np.array([d[key] for d in out], np.float64)
    out = np.asarray(out, np.float64)
    return out[:, 1] if m.classifier else out[:, 0]


def ours(mod, m, path, rows):
    from test_model_exchange import generic_predict
    return generic_predict(mod, path, "onnx", rows)
