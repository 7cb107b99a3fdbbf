"""How an ONNX regressor followed by Exp (onnxmltools' conversion of LightGBM's
poisson, gamma and tweedie boosters) scores in onnxruntime and in ours, which
reads it with the exponential link: onnxruntime sums the trees and takes the
exponential in float32, ours in double. For comparison the same for the
plain regressors (no Exp), whose sums differ the same way.

Per kind: how many scores are bit for bit onnxruntime's once ours is rounded
to float32, the largest relative difference to onnxruntime and to LightGBM's
own predict, and how often onnxruntime's exponential of its own float32 sum
is that sum's exponential correctly rounded to float32.

Each Exp objective is also given apart. The shape of the models and data
varies with the seed (features, trees) and with --rows and --leaves.

    .venv/bin/python bench/survey_onnx_exp_link.py [--models 30] [--first-seed 0] [--rows 1000] [--leaves 15]
                                                   [--lib build/lib]
"""
import argparse
import importlib
import os
import sys
import tempfile
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "lib"))
    ap.add_argument("--module", default="libdravikcore")
    ap.add_argument("--models", type=int, default=30)
    ap.add_argument("--first-seed", type=int, default=0)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--leaves", type=int, default=15)
    a = ap.parse_args()
    sys.path.insert(0, a.lib)
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    mod = importlib.import_module(a.module)
    import lightgbm as lgb
    import onnx
    import onnxruntime as ort
    from onnxmltools.convert import convert_lightgbm
    from onnxmltools.convert.common.data_types import FloatTensorType
    from test_model_exchange import generic_predict
    warnings.simplefilter("ignore")

    stats = {}
    with tempfile.TemporaryDirectory() as d:
        for seed in range(a.first_seed, a.first_seed + a.models):
            rs = np.random.RandomState(seed)
            n, f = a.rows, rs.randint(2, 8)
            X = rs.randn(n, f).astype(np.float32)
            s = X @ rs.randn(f) * 0.5
            for objective in ("regression", "poisson", "gamma", "tweedie"):
                y = s if objective == "regression" else np.round(np.exp(s)) + (objective != "poisson")
                model = lgb.LGBMRegressor(n_estimators=rs.randint(5, 200), num_leaves=a.leaves, verbose=-1, n_jobs=1,
                                          objective=objective).fit(X, y)
                onx = convert_lightgbm(model, initial_types=[("X", FloatTensorType([None, f]))], target_opset=15)
                path = os.path.join(d, "m.onnx")
                onnx.save(onx, path)
                want = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"X": X})[0][:, 0]
                got = generic_predict(mod, path, "onnx", X)
                kinds = ["identity"] if objective == "regression" else ["exp", objective]
                equal = int(np.sum(got.astype(np.float32) == want))
                rel = float(np.max(np.abs(got - want) / np.maximum(np.abs(want), 1e-30)))
                to_lgb = float(np.max(np.abs(got / model.predict(X) - 1))) if objective != "regression" else 0.0
                for kind in kinds:
                    k = stats.setdefault(kind, [0, 0, 0.0, 0.0, 0, 0, []])
                    k[6].append(equal / n)
                    k[0] += equal
                    k[1] += n
                    k[2] = max(k[2], rel)
                    k[3] = max(k[3], to_lgb)
                if objective != "regression":
                    # onnxruntime's float32 sum, before its Exp
                    g = onx.graph
                    raw = onnx.helper.make_graph([g.node[0]], "g", g.input,
                                                 [onnx.helper.make_tensor_value_info(g.node[0].output[0], 1, None)])
                    m2 = onnx.helper.make_model(raw, opset_imports=onx.opset_import, ir_version=onx.ir_version)
                    onnx.save(m2, path)
                    fsum = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"X": X})[0][:, 0]
                    rounded = int(np.sum(np.exp(fsum.astype(np.float64)).astype(np.float32) == want))
                    for kind in kinds:
                        stats[kind][4] += rounded
                        stats[kind][5] += n
    for kind, k in stats.items():
        print(f"{kind:8s}: float32(ours) == onnxruntime on {k[0]} of {k[1]} scores ({100 * k[0] / k[1]:.0f}%); "
              f"largest |ours - onnxruntime| / |onnxruntime| {k[2]:.3g}")
        print(f"          per model {100 * min(k[6]):.0f}% to {100 * max(k[6]):.0f}% equal")
        if kind != "identity":
            print(f"          largest |ours / LightGBM - 1| {k[3]:.3g}; onnxruntime's Exp is its float32 sum's "
                  f"exponential correctly rounded on {k[4]} of {k[5]} scores")


if __name__ == "__main__":
    main()
