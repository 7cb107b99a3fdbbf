"""Child process of test_fp_mode.py: imports one deliverable into a fresh
interpreter (numpy's finfo cache empty, an OpenMP thread pool already
started by another user of the runtime), calls a fit, a predict and a refused
method of each family, and prints as JSON, after every step, whether the
caller's thread and the pooled OpenMP threads still compute with
subnormals. Run as: python fp_mode_child.py MODULE BUILD_DIR TMP_DIR
"""
import ctypes
import importlib
import json
import os
import struct
import sys
import threading
import warnings

import numpy as np

name, build_dir, tmp_dir = sys.argv[1:4]
sys.path.insert(0, build_dir)

# Bit patterns only: under denormals-are-zero a comparison or a repr of a
# subnormal would itself read it as zero.
TINY = 5e-324
TWO = 2.0
SUBNORMAL_BITS = struct.pack("<d", 1e-323)  # parsed now, before any import


def computes_subnormals():
    return struct.pack("<d", TINY * TWO) == SUBNORMAL_BITS


# Another user of the process's OpenMP runtime: regions run from Python,
# each thread reporting whether it computes with subnormals.
gomp = ctypes.CDLL("libgomp.so.1")
REGION = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
seen = {}


def region_body(_):
    seen[threading.get_native_id()] = computes_subnormals()


region_fn = REGION(region_body)


def pool_computes_subnormals(n=6):
    seen.clear()
    gomp.GOMP_parallel(region_fn, None, n, 0)
    return len(seen) == n and all(seen.values())


# Rows of subnormal float32 values, made before the module is imported.
SUB_ROWS = np.full((4000, 3), 1e-40, np.float32)
assert SUB_ROWS.view(np.uint32)[0, 0] != 0

# Two pooled threads before the first call: the calls below (four threads)
# start more, which must not keep the module's mode once the call is over.
report = {"before": [computes_subnormals(), pool_computes_subnormals(2)], "steps": {}}
mod = importlib.import_module(name)
report["import"] = [computes_subnormals(), pool_computes_subnormals(2)]
# numpy warns when finfo finds the smallest subnormal flushed to zero.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    report["finfo"] = [int(np.finfo(np.float32).smallest_subnormal.view(np.uint32)),
                       int(np.finfo(np.float64).smallest_subnormal.view(np.uint64)),
                       [str(w.message) for w in caught]]

E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
rng = np.random.default_rng(0)
X = rng.normal(size=(300, 4)).astype(np.float32)
y = (X[:, 0] + X[:, 1] > 0).astype(np.float32)
n, d = X.shape
flat = X.ravel().copy()


def step(label, call):
    try:
        call()
        outcome = "ok"
    except Exception as e:  # the refused calls
        outcome = f"{type(e).__module__}.{type(e).__name__}"
    report["steps"][label] = [computes_subnormals(), pool_computes_subnormals(), outcome]


def lr_args(labels, threads=4):
    return (30, 1.0, 0.0, 0, 0, 0, threads, 0, n, d, n * d, E64, E32, flat.copy(), labels.copy(), 0, 0, 0, E32,
            b"", 0, "", 1e-4, 1, 0, 0.1, 10, 1.0, 1.0, 0, 1, 1.0, "")


# Cycles only: the cycle engine's own regions are the first to need more threads.
cycles = mod.gf_allocate()
cycle_edges = np.array([[i, i % 3, (i + 1) % 3, i] for i in range(30)], np.float64)
step("gf_transform, cycles", lambda: (
    mod.gf_set_params(cycles, {"time_window": 10, "num_threads": 4, "temp-cycle": 1, "temp-cycle_tw": 10,
                               "temp-cycle_bins": [2, 3]}),
    mod.gf_transform(cycles, cycle_edges, np.zeros((30, 4 + mod.gf_get_num_engineered_features(cycles))))))

lr = {}
step("lr_fit", lambda: lr.setdefault("m", mod.lr_fit(*lr_args(y))[0]))
step("lr_predict_proba", lambda: mod.lr_predict_proba(n, d, E64, E32, flat, lr["m"], b"", 0, d + 1, 2, 1, 4, 1, 1.0))
step("lr_fit refused", lambda: mod.lr_fit(*lr_args(y + 5)))
step("rbf_fit", lambda: mod.rbf_fit(1.0, 8, 3, d))

tree = mod.model_allocate()
step("dtc_fit", lambda: mod.dtc_fit("classification", "gini", 4, 1, 0, 42, 0, 4, 0, 64, 0, 0, n, d, 2, E64, E32,
                                    flat, y, EF, tree))
step("dtc_predict", lambda: mod.dtc_predict(n, d, E64, E32, flat, 4, 1, 2, tree))
step("dtc_predict refused", lambda: mod.dtc_predict(n, d + 1, E64, E32, flat, 4, 1, 2, tree))

forest = mod.model_allocate()
step("rfc_fit", lambda: mod.rfc_fit("classification", 8, "gini", 4, 1, 0, 1, 4, 42, 0, 0, 64, 0, E32, 0, n, d, 2,
                                    E64, E32, flat, y, EF, forest))
step("rfc_predict", lambda: mod.rfc_predict(n, d, 4, E64, E32, flat, 1, 2, 0, forest))
step("rfc_predict refused", lambda: mod.rfc_predict(n, d + 1, 4, E64, E32, flat, 1, 2, 0, forest))
step("rfc_export", lambda: mod.rfc_export(os.path.join(tmp_dir, "f.pmml"), "pmml", 0, np.array([0.0, 1.0]), "1",
                                          forest))
step("rfc_export refused", lambda: mod.rfc_export(os.path.join(tmp_dir, "f.txt"), "text", 0, np.array([0.0, 1.0]),
                                                  "1", forest))
step("generic_import refused", lambda: mod.generic_import(os.path.join(tmp_dir, "f.pmml"), "csv", 0,
                                                          mod.model_allocate()))

booster = mod.model_allocate()
general = {"num_round": 6, "objective": "logloss", "num_threads": 4}
step("booster_fit", lambda: mod.booster_fit(general, {"select_probability": 0.5}, {}, {"n_components": 8}, n, d,
                                            E64, E32, flat, y, 0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, booster))
step("booster_predict", lambda: mod.booster_predict(n, d, 4, E64, E32, flat, 1, 2, 0, booster))
step("booster_fit refused", lambda: mod.booster_fit({"learning_rate": -1.0}, {}, {}, {}, n, d, E64, E32, flat, y,
                                                    0, 0, E64, E32, EF, EF, EF, EF, 2, E32, 1, booster))

step("log_loss", lambda: mod.log_loss(n, y, b"", 0, np.full(n, 0.5)))
step("load_svmlight_file refused", lambda: mod.load_svmlight_file(os.path.join(tmp_dir, "missing.svm"), 0, 1))

gf = mod.gf_allocate()
edges = np.array([[i, i % 5, (i * 3) % 5, i, 0.5 * i] for i in range(40)], np.float64)
gf_params = {"time_window": 10, "num_threads": 4, "fan": 1, "fan_tw": 5, "fan_bins": [2, 3],
             "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [3, 8, 9, 10], "vertex_stats_tw": 5}
step("gf_set_params", lambda: mod.gf_set_params(gf, gf_params))
step("gf_transform", lambda: mod.gf_transform(
    gf, edges, np.zeros((40, 5 + mod.gf_get_num_engineered_features(gf)))))
step("gf_transform refused", lambda: mod.gf_transform(gf, edges, np.zeros((40, 2))))


# Rows of subnormals: every thread of the region reads them as zero, as the
# calling thread does, whoever started the pooled threads.
def subnormal_scores(threads):
    model = np.array([[1.0, 1.0, 1.0, 0.0]])
    out = mod.linear_predict(len(SUB_ROWS), 3, E64, E32, SUB_ROWS.ravel(), model, b"", 0, 4, 2, 1, threads, 1, 1.0)
    return np.count_nonzero(out.view(np.uint64))


report["nonzero scores of subnormal rows"] = [subnormal_scores(1), subnormal_scores(4)]
report["end"] = [computes_subnormals(), pool_computes_subnormals()]
print(json.dumps(report))
