"""Seeded random CatBoost JSON models (oblivious or non-symmetric trees over
float features),
scored by our import and by catboost on rows with NaN, infinities and the
float32 values on and around every border.

A file is either read and scored as catboost scores it (the margin; for
Poisson its exponential, for Logloss also the probability), or refused by
our import; producer_random.compare says which, and run counts
what differs. Two files in five keep to what catboost writes; two vary what the
format allows (number forms, key orders and indentations, NaN treatments with
and without "has_nans", borders beyond the float range, repeated borders,
trees without splits, scales near 1, losses, non-symmetric trees); the fifth
also mutates it (borders out of order, splits that name another border, leaf
counts, non-symmetric nodes missing a part, values catboost refuses or reads
its own way). Drawn apart (see producer_random.Draws.r2): leaf weights that
are not finite (on which catboost may crash: such files are scored by
catboost in a process of its own), integer leaf values and biases around
2^53 (catboost reads those beyond it, up to 64 bits, as 0).
"""
import json
import subprocess
import sys

import numpy as np

import producer_random

GRID = (0.25, 0.5, 0.75, 0.3, 0.1, -1.5, 2.0, 1e-3, 0.0, -0.7, 1.25)
EDGE = (1e300, -1e300, 3.5e38, 3.4028234663852886e38, -3.4028234663852886e38, 1e-40, -1e-40, 1e39)
LEAVES = (-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 3.0, 0.1, -0.3, 0.123456789012345)
TREATMENTS = ("AsIs", "AsFalse", "AsTrue")
BIG = (2 ** 53, -2 ** 53, 2 ** 53 + 1, -2 ** 53 - 1, 2 ** 63, -2 ** 63, 2 ** 64 - 1, 2 ** 64, 10 ** 20)
NON_FINITE = (float("nan"), float("inf"), float("-inf"))


class Model(producer_random.Draws):
    """One random file: its text (`file`) and the values its rows are drawn
    from."""

    def __init__(self, seed):
        super().__init__(seed)
        self.ns_trees = None
        self.crashes = False  # a weight that is not finite: catboost may crash
        self.big_drawn = False
        self.file = self.build()

    def number(self, v):
        """A JSON number in the file's form: as catboost writes it (Python's
        shortest round trip), or with 17 or 9 significant digits."""
        if v != v or v in (float("inf"), float("-inf")):
            return "NaN" if v != v else "Infinity" if v > 0 else "-Infinity"
        if isinstance(v, int) or self.form == "repr":
            return repr(v)
        return f"{v:.17g}" if self.form == "g17" else f"{v:.8E}"

    def build(self):
        r = self.r
        self.nf = r.randint(1, 4)
        floats = []
        for f in range(self.nf):
            k = r.randint(0, 5)
            b = sorted({r.choice(EDGE) if self.vary(0.08) else r.choice(GRID) for _ in range(k)})
            # catboost keeps borders as float32: distinct doubles may meet.
            if self.vary(0.1) and b:
                b.insert(r.randrange(len(b) + 1), b[r.randrange(len(b))])
                b.sort()
            if self.mutate(0.06) and len(b) > 1:
                i = r.randrange(len(b) - 1)
                b[i], b[i + 1] = b[i + 1], b[i]
                if b[i] == b[i + 1]:
                    b.reverse()
            has_nans = r.random() < 0.5
            treatment = ("AsFalse" if has_nans else "AsIs") if self.mode == "clean" else r.choice(TREATMENTS)
            ff = {"borders": b, "feature_id": "", "feature_index": f, "flat_feature_index": f,
                  "has_nans": has_nans, "nan_value_treatment": treatment}
            if self.vary(0.1):
                del ff["has_nans"]
            if self.mutate(0.04):
                del ff["nan_value_treatment"]
                self.documented = "a float feature without \"nan_value_treatment\""
            if self.mutate(0.03):
                ff["nan_value_treatment"] = r.choice(("asTrue", "Min", ""))
            if self.mutate(0.03):
                ff["has_nans"] = r.choice((1, "true", None))
            floats.append(ff)
        self.borders = [float(v) for ff in floats for v in ff["borders"]]
        # split_index counts the borders of all float features.
        places = [(f, i) for f, ff in enumerate(floats) for i in range(len(ff["borders"]))]
        if self.vary(0.25):
            self.non_symmetric(doc_places=places, floats=floats)
        trees = []
        for _ in range(r.randint(1, 6)):
            depth = r.randint(0, 6) if places else 0
            if depth == 0 and places and not self.vary(0.3):
                depth = 1
            splits = []
            for _ in range(depth):
                g = r.randrange(len(places))
                f, i = places[g]
                border = floats[f]["borders"][i]
                if self.mutate(0.03):
                    border = border + 0.125  # another border than split_index names
                splits.append({"border": border, "float_feature_index": f, "split_index": g,
                               "split_type": "FloatFeature"})
            n = 2 ** depth
            if self.mutate(0.03):
                n = r.choice((n - 1, 2 * n)) or 2
            values = [r.choice(LEAVES) for _ in range(n)]
            trees.append({"leaf_values": self.big(values), "leaf_weights": self.weights([1] * n), "splits": splits})
        doc = {"features_info": {"float_features": floats}, "oblivious_trees": trees}
        if self.ns_trees is not None:
            doc = {"features_info": doc["features_info"], "trees": self.ns_trees}
            if self.mutate(0.05):
                doc["oblivious_trees"] = trees
        loss = r.choice(("RMSE", "Logloss", None)) if self.mode == "clean" else \
            r.choice(("RMSE", "Logloss", "Poisson", "MAE", "Quantile", None))
        self.loss = loss
        if loss is not None:
            doc["model_info"] = {"params": {"loss_function": {"type": loss}}}
        if r.random() < 0.8:
            scale = 1
            if self.vary(0.1):
                scale = r.choice((1.0, 1.0004, 0.9995))
            if self.mutate(0.05):
                scale = r.choice((1.5, 0.5))
            doc["scale_and_bias"] = [scale, self.big([r.choice(LEAVES)])]
        if self.mutate(0.03):
            del doc["features_info"]
            self.documented = "a file without \"features_info\""
        return self.dump(doc)

    def non_symmetric(self, doc_places, floats):
        """Trees of the grow policies Depthwise and Lossguide: nodes with a
        split and its "left" and "right" nodes, or a leaf's value; now and
        then a node that misses a part or has both."""
        r = self.r

        def node(depth):
            if not doc_places or depth >= 5 or r.random() < 0.3 + 0.1 * depth:
                leaf = {"value": self.big([r.choice(LEAVES)])[0], "weight": self.weights([1])[0]}
                if self.mutate(0.03):
                    leaf["left"] = {"value": 1.0, "weight": 1}
                return leaf
            g = r.randrange(len(doc_places))
            f, i = doc_places[g]
            n = {"left": node(depth + 1), "right": node(depth + 1),
                 "split": {"border": floats[f]["borders"][i], "float_feature_index": f, "split_index": g,
                           "split_type": "FloatFeature"}}
            if self.mutate(0.03):
                del n[r.choice(("left", "right"))]
            return n
        self.ns_trees = [node(0) for _ in range(r.randint(1, 6))]

    def big(self, values):
        """Now and then an integer around 2^53 in place of a value (one a
        file: two would cancel, and the order of the sum decides the rest)."""
        if self.vary2(0.05) and not self.big_drawn:
            self.big_drawn = True
            values = list(values)
            values[self.r2.randrange(len(values))] = self.r2.choice(BIG)
        return values

    def weights(self, values):
        """Now and then a weight that is not finite."""
        if self.mutate2(0.04):
            values = list(values)
            values[self.r2.randrange(len(values))] = self.r2.choice(NON_FINITE)
            self.crashes = True
        return values

    def dump(self, doc):
        """JSON in catboost's layout, or another indentation, key order and
        number form."""
        r = self.r
        indent = r.choice((None, 1, 2, 4)) if self.vary(0.5) else 4
        self.form = r.choice(("g17", "e9")) if self.vary(0.3) else "repr"
        keys = self.vary(0.3)

        def enc(v, depth):
            pad = "" if indent is None else "\n" + " " * (indent * (depth + 1))
            end = "" if indent is None else "\n" + " " * (indent * depth)
            if isinstance(v, dict):
                items = list(v.items())
                if keys:
                    r.shuffle(items)
                inner = ("," + pad).join(f"{json.dumps(k)}:{enc(x, depth + 1)}" for k, x in items)
                return "{" + pad + inner + end + "}" if items else "{}"
            if isinstance(v, list):
                inner = ("," + pad).join(enc(x, depth + 1) for x in v)
                return "[" + pad + inner + end + "]" if v else "[]"
            if isinstance(v, bool) or v is None or isinstance(v, str):
                return json.dumps(v)
            return self.number(v)
        return enc(doc, 0) + "\n"

    def rows(self):
        return producer_random.rows(self.r, self.nf, self.borders)


def theirs(m, path, rows):
    """catboost's prediction: exp(margin) for Poisson, else the margin; and
    for Logloss also the probability."""
    if m.crashes:
        return theirs_apart(m, path, rows)
    import catboost as cb
    model = cb.CatBoost().load_model(str(path), format="json")
    out = model.predict(rows, prediction_type="Exponent" if m.loss == "Poisson" else "RawFormulaVal")
    if m.loss == "Logloss":
        out = np.concatenate([out, model.predict(rows, prediction_type="Probability")[:, 1]])
    return out


def theirs_apart(m, path, rows):
    """theirs() in a process of its own; a crash raises."""
    import os
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        np.save(os.path.join(d, "rows.npy"), rows)
        code = ("import sys, numpy as np; sys.path.insert(0, sys.argv[4]); import catboost_random as g; "
                "m = type('M', (), {'loss': sys.argv[3] or None, 'crashes': False}); "
                "np.save(sys.argv[2] + '/out.npy', g.theirs(m, sys.argv[1], np.load(sys.argv[2] + '/rows.npy')))")
        out = subprocess.run([sys.executable, "-c", code, str(path), d, m.loss or "", os.path.dirname(__file__)],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"catboost exited with {out.returncode}: {out.stderr.strip()[-200:]}")
        return np.load(os.path.join(d, "out.npy"))


def ours(mod, m, path, rows):
    from test_model_exchange import bst_predict
    cap = mod.model_allocate()
    mod.booster_import(str(path), "cb_json", cap)
    out = bst_predict(mod, cap, rows)
    if m.loss == "Logloss":
        out = np.concatenate([out, bst_predict(mod, cap, rows, 1)])
    return out
