"""Whether two builds read PMML documents alike, to the bit: the random
documents of tests/python/pmml_random.py, mutants of them (lines dropped,
repeated or swapped, element names exchanged, attributes dropped or given
other values: what reaches the reader's checks in other orders) and the
PMML files found in the given directories, each imported by generic_import, booster_import and
rfc_import of both modules. What is compared per document and module: the
message of a refusal, or generic_import's result tuple, the model bytes and
the predictions' bytes of rows with NaN and the values around every split
value (random documents) or of random rows (files).

    .venv/bin/python bench/compare_pmml_builds.py --lib /work/baseline/build/lib --lib build/lib \\
        --docs 20000 --mutants 20000 --files fuzz/seeds/import_pmml --files tests/python/data/model_import

Each build runs in a process of its own over the same files (messages name
the file's path), so the two may be builds of different sources.
"""
import argparse
import glob
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from collections import Counter

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

CHILD = r"""
import hashlib, importlib, json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
mod = importlib.import_module(sys.argv[2])
E64, E32 = np.zeros(0, np.uint64), np.zeros(0, np.uint32)

def digest(b):
    return hashlib.sha256(b).hexdigest()[:24]

def model_bytes(cap):
    arr, size = mod.model_get(cap)
    return bytes(arr[:size])

def predict(fn, cap, X, proba, k):
    n, f = X.shape
    args = (n, f, 1, E64, E32, X.ravel(), proba) + ((2,) if fn == "rfc" else (k,)) + (0, cap)
    out = (mod.rfc_predict if fn == "rfc" else mod.booster_predict)(*args)[0]
    return digest(np.ascontiguousarray(out).tobytes())

def attempt(f):
    try:
        return f()
    except Exception as e:
        return "ERR " + type(e).__name__ + ": " + str(e)

for line in sys.stdin:
    path, rows = line.rstrip("\n").split("\t")
    X = np.load(rows)
    out = {}
    def generic():
        cap = mod.model_allocate()
        task, kind, classes, k, used, desc = mod.generic_import(path, "pmml", 0, cap)
        head = [task, kind, None if classes is None else classes.tolist(), k, used.tolist(), desc]
        proba = int(task == "classification")
        pred = {p: attempt(lambda: predict("rfc" if kind == "forest" else "bst", cap, X, p, k)) for p in (0, 1)}
        return [head, digest(model_bytes(cap)), pred]
    out["generic"] = attempt(generic)
    for fn, task in (("rfc", "regression"), ("rfc", "classification"), ("bst", None)):
        def imp():
            cap = mod.model_allocate()
            if fn == "rfc":
                labels, k = mod.rfc_import(path, "pmml", task, cap)
            else:
                labels, k = mod.booster_import(path, "pmml", cap)
            head = [None if labels is None else labels.tolist(), k]
            return [head, digest(model_bytes(cap)), {p: attempt(lambda: predict(fn, cap, X, p, k)) for p in (0, 1)}]
        out[fn + (task or "")] = attempt(imp)
    print(json.dumps(out, sort_keys=True, default=str), flush=True)
"""


ELEMENTS = ("Node", "Segment", "Segmentation", "TreeModel", "MiningModel", "RegressionModel", "SimplePredicate",
            "True", "False", "CompoundPredicate", "SimpleSetPredicate", "Target", "Targets", "Output", "OutputField",
            "MiningSchema", "MiningField", "DataField", "DataDictionary", "Value", "Interval", "DerivedField",
            "FieldRef", "Apply", "LocalTransformations", "ScoreDistribution", "RegressionTable", "NumericPredictor",
            "Extension", "PMML")
VALUES = ("", "x", "0", "1", "-1", "1e39", "nan", "y", "x1", "double(x1)", "sum", "average", "modelChain", "true",
          "regression", "classification", "float", "integer", "lessThan", "greaterThan", "isMissing")


def mutant(text, r):
    """The document with one to three random changes of its lines."""
    lines = text.split("\n")
    for _ in range(r.choice((1, 1, 2, 3))):
        i = r.randrange(len(lines))
        roll = r.random()
        if roll < 0.15:
            del lines[i]
        elif roll < 0.3:
            lines.insert(i, lines[i])
        elif roll < 0.4 and i + 1 < len(lines):
            lines[i], lines[i + 1] = lines[i + 1], lines[i]
        elif roll < 0.7:
            names = re.findall(r"</?([A-Za-z][\w-]*)", lines[i])
            if names:
                old = r.choice(names)
                lines[i] = re.sub(rf"(</?){old}\b", rf"\g<1>{r.choice(ELEMENTS)}", lines[i], count=1)
        else:
            attrs = list(re.finditer(r'\s([\w:-]+)\s*=\s*(["\'])(.*?)\2', lines[i]))
            if attrs:
                a = r.choice(attrs)
                new = "" if r.random() < 0.4 else f' {a.group(1)}="{r.choice(VALUES)}"'
                lines[i] = lines[i][:a.start()] + new + lines[i][a.end():]
    return "\n".join(lines)


def file_rows(rng, n=48, f=256):
    """Random rows for a file: NaN, zeros, and values on a coarse grid and spread."""
    X = rng.normal(scale=2.0, size=(n, f)).astype(np.float32)
    X[rng.random((n, f)) < 0.1] = np.nan
    X[rng.random((n, f)) < 0.1] = 0.0
    X[0] = np.nan
    return X


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", action="append", required=True, help="build directory (give two)")
    ap.add_argument("--module", action="append", help="module names (default: both deliverables)")
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--first-seed", type=int, default=0)
    ap.add_argument("--mutants", type=int, default=0, help="mutants of the documents of as many seeds")
    ap.add_argument("--files", action="append", default=[], help="directory of .pmml files (repeatable)")
    a = ap.parse_args()
    if len(a.lib) != 2:
        ap.error("give --lib twice")
    modules = a.module or ["libdravikcore", "libdravikcore_avx2"]
    import pmml_random

    t0 = time.time()
    with tempfile.TemporaryDirectory() as d:
        items = []
        for s in range(a.first_seed, a.first_seed + a.docs):
            doc = pmml_random.Doc(s)
            path = os.path.join(d, f"doc{s}.pmml")
            with open(path, "w", newline="", encoding="utf-8") as fh:
                fh.write(doc.text)
            rows = os.path.join(d, f"doc{s}.npy")
            np.save(rows, np.ascontiguousarray(doc.rows()))
            items.append((f"seed {s}", path, rows))
        for s in range(a.first_seed, a.first_seed + a.mutants):
            doc = pmml_random.Doc(s)
            path = os.path.join(d, f"mutant{s}.pmml")
            with open(path, "w", newline="", encoding="utf-8") as fh:
                fh.write(mutant(doc.text, random.Random(f"mutant{s}")))
            rows = os.path.join(d, f"mutant{s}.npy")
            np.save(rows, np.ascontiguousarray(doc.rows()))
            items.append((f"mutant {s}", path, rows))
        rng = np.random.default_rng(0)
        for directory in a.files:
            for path in sorted(glob.glob(os.path.join(directory, "*"))):
                if not os.path.isfile(path):
                    continue
                rows = os.path.join(d, hashlib.sha256(path.encode()).hexdigest()[:16] + ".npy")
                np.save(rows, file_rows(rng))
                items.append((path, os.path.abspath(path), rows))
        feed = "".join(f"{p}\t{r}\n" for _, p, r in items)
        results = {}
        for lib in a.lib:
            for m in modules:
                out = subprocess.run([sys.executable, "-c", CHILD, lib, m], input=feed, capture_output=True,
                                     text=True)
                lines = out.stdout.splitlines()
                if out.returncode != 0 or len(lines) != len(items):
                    print(f"{lib} {m}: the child failed ({out.returncode}): {out.stderr[-2000:]}")
                    return 2
                results[lib, m] = [json.loads(x) for x in lines]

    differ = []
    refused = {lib: 0 for lib in a.lib}
    for m in modules:
        x, y = results[a.lib[0], m], results[a.lib[1], m]
        for (name, _, _), u, v in zip(items, x, y):
            if u != v:
                differ.append((m, name, u, v))
    for lib in a.lib:
        refused[lib] = sum(1 for r in results[lib, modules[0]] if str(r["generic"]).startswith("ERR"))
    same_modules = all(results[lib, modules[0]] == results[lib, m] for lib in a.lib for m in modules)
    print(f"documents: {len(items)} ({a.docs} random and {a.mutants} mutants from seed {a.first_seed}, "
          f"{len(items) - a.docs - a.mutants} files), "
          f"modules {', '.join(modules)}, {time.time() - t0:.0f} s")
    for lib in a.lib:
        print(f"  {lib}: generic_import refuses {refused[lib]}, reads {len(items) - refused[lib]}")
    print(f"both modules alike in each build: {same_modules}")
    print(f"documents that differ between the builds: {len(differ)}")
    # By kind, for the first module: read by both (and what differs), read by
    # one build only (with the other's message), refused by both otherwise.
    def message(r):
        text = str(r["generic"])
        return re.split(r" (?:in|at) line \d+| in /", text[len("ERR Error: "):])[0] if text.startswith("ERR") else None
    kinds = Counter()
    for m, name, u, v in differ:
        if m != modules[0]:
            continue
        a_msg, b_msg = message(u), message(v)
        if a_msg is None and b_msg is None:
            parts = sorted(k for k in u if u[k] != v[k])
            kinds["read by both, differing in " + ", ".join(parts)] += 1
        elif a_msg is None:
            kinds["read by the first build only; the second: " + b_msg] += 1
        elif b_msg is None:
            kinds["read by the second build only; the first: " + a_msg] += 1
        else:
            kinds["refused by both, other messages"] += 1
    for k, n in kinds.most_common():
        print(f"  {n:6d}  {k}")
    for m, name, u, v in differ[:20]:
        print(f"  {m} {name}:\n    {json.dumps(u)[:400]}\n    {json.dumps(v)[:400]}")
    return 1 if differ or not same_modules else 0


if __name__ == "__main__":
    sys.exit(main())
