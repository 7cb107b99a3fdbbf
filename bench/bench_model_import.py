"""Import time and peak memory of large model files: an XGBoost JSON
booster (default 1000 trees of depth 8), a CatBoost JSON booster (default
1000 oblivious trees of depth 8), a LightGBM text booster (1000 trees of up
to 255 leaves), the XGBoost booster exported as PMML and a scikit-learn
histogram booster (1000 trees of depth 8) as ONNX, each read by
booster_import. Each import
runs in a fresh process, so that its peak resident memory (the high-water
mark, reset just before the import, less the resident size before it) is its
own; the runs of the builds
given with --lib alternate, and the median of --repeat runs is reported.

    .venv/bin/python bench/bench_model_import.py --lib build/lib
    .venv/bin/python bench/bench_model_import.py --lib /path/to/old/lib --lib build/lib
    .venv/bin/python bench/bench_model_import.py --format pmml --lib /path/to/old/lib --lib build/lib

The model files are written once into --dir (default /tmp/dravik_import_bench).
"""
import argparse
import os
import statistics
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The peak resident size is reset just before the import (Linux: "5" to
# /proc/self/clear_refs), so that the module's own loading does not hide it.
CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import importlib
mod = importlib.import_module(sys.argv[2])
def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
cap = mod.model_allocate()
before = kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
t = time.perf_counter()
mod.booster_import(sys.argv[3], sys.argv[4], cap)
dt = time.perf_counter() - t
print(dt, kib("VmHWM:") - before)
"""


FORMATS = ("xgb_json", "cb_json", "lightgbm", "pmml", "onnx")


def make_files(d, trees, depth, formats=FORMATS):
    """The files of the given formats (the PMML document is made from the
    XGBoost booster)."""
    os.makedirs(d, exist_ok=True)
    xgb_path = os.path.join(d, f"xgb_{trees}_{depth}.json")
    cb_path = os.path.join(d, f"cb_{trees}_{depth}.json")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 20)).astype(np.float32)
    y = X[:, :5].sum(1) + np.sin(3 * X[:, 5]) + rng.normal(size=len(X))
    if not os.path.exists(xgb_path) and ("xgb_json" in formats or "pmml" in formats):
        import xgboost as xgb
        b = xgb.train({"max_depth": depth, "eta": 0.05, "nthread": 3, "tree_method": "hist"}, xgb.DMatrix(X, y), trees)
        b.save_model(xgb_path)
    if not os.path.exists(cb_path) and "cb_json" in formats:
        import catboost as cb
        cb.CatBoostRegressor(iterations=trees, depth=depth, verbose=0, thread_count=3,
                             allow_writing_files=False).fit(X, y).save_model(cb_path, format="json")
    lgb_path = os.path.join(d, f"lgb_{trees}_{depth}.txt")
    if not os.path.exists(lgb_path) and "lightgbm" in formats:
        import lightgbm as lgb
        lgb.train({"num_leaves": 2**depth - 1, "max_depth": depth, "learning_rate": 0.05, "verbose": -1,
                   "num_threads": 3}, lgb.Dataset(X, y), trees).save_model(lgb_path)
    # A PMML document: the XGBoost booster as our export writes it.
    pmml_path = os.path.join(d, f"pmml_{trees}_{depth}.pmml")
    if not os.path.exists(pmml_path) and "pmml" in formats:
        sys.path.insert(0, os.path.join(ROOT, "build", "lib"))
        import libdravikcore as mod
        cap = mod.model_allocate()
        mod.booster_import(xgb_path, "xgb_json", cap)
        mod.booster_export(pmml_path, "pmml", 0, np.zeros(0), "1", cap)
    onnx_path = os.path.join(d, f"onnx_{trees}_{depth}.onnx")
    if not os.path.exists(onnx_path) and "onnx" in formats:
        import warnings
        from sklearn.ensemble import HistGradientBoostingRegressor
        from skl2onnx import convert_sklearn
        from skl2onnx.common.data_types import FloatTensorType
        model = HistGradientBoostingRegressor(max_iter=trees, max_depth=depth, max_leaf_nodes=2**depth - 1,
                                              learning_rate=0.05,
                                              early_stopping=False).fit(X, y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            onx = convert_sklearn(model, initial_types=[("x", FloatTensorType([None, X.shape[1]]))])
        with open(onnx_path, "wb") as fh:
            fh.write(onx.SerializeToString())
    files = [("xgb_json", xgb_path), ("cb_json", cb_path), ("lightgbm", lgb_path), ("pmml", pmml_path),
             ("onnx", onnx_path)]
    return [(fmt, path) for fmt, path in files if fmt in formats]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", action="append", help="build directory of the modules (repeatable)")
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default="/tmp/dravik_import_bench")
    ap.add_argument("--format", action="append", choices=FORMATS, help="only these formats (repeatable)")
    a = ap.parse_args()
    libs = a.lib or [os.path.join(ROOT, "build", "lib")]
    for fmt, path in make_files(a.dir, a.trees, a.depth, a.format or FORMATS):
        runs = {lib: [] for lib in libs}
        for _ in range(a.repeat):
            for lib in libs:
                out = subprocess.run([sys.executable, "-c", CHILD, lib, a.module, path, fmt], capture_output=True,
                                     text=True, check=True).stdout.split()
                runs[lib].append((float(out[0]), int(out[1])))
        size = os.path.getsize(path) / 2**20
        for lib in libs:
            t = statistics.median(r[0] for r in runs[lib])
            mem = statistics.median(r[1] for r in runs[lib]) / 1024
            print(f"{fmt:8s} {size:7.1f} MiB file  {lib}: import {t:7.3f} s  peak +{mem:7.1f} MiB")


if __name__ == "__main__":
    main()
