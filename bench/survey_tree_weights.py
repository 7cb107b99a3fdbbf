#!/usr/bin/env python3
"""The weighted-fit generator of tests/python/test_trees_weights.py over many
seeds: leaves of exact and histogram trees, forests without bootstrap and
one-round boosters against math.fsum of their rows, and the first splits of
our trees, scikit-learn's and XGBoost's (one round, learning rate 1, lambda
0) judged by the largest exact gain of the candidates (Fractions): "best",
"near" (within 2^-23 of it: the float rounding of a kept score) or "worse".

    .venv/bin/python bench/survey_tree_weights.py --lib build/lib --seeds 0 1000 [--module libdravikcore_avx2]
"""
import argparse
import importlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(os.path.dirname(HERE), "build", "lib"))
    ap.add_argument("--module", default="libdravikcore_avx2")
    ap.add_argument("--seeds", nargs=2, type=int, default=[0, 300])
    a = ap.parse_args()
    sys.path.insert(0, a.lib)
    mod = importlib.import_module(a.module)
    import test_trees_weights as T
    t0 = time.time()
    out = T.survey(mod, range(*a.seeds), peers=True)
    print("seeds %d to %d, %.0f s" % (a.seeds[0], a.seeds[1], time.time() - t0))
    for key in sorted(out["leaves"]):
        faults = out["faults"].get(key, [])
        print("%-8s %-5s %7d leaves, %d off their rows' statistic or refused" %
              (key[0], "hist" if key[1] else "exact", out["leaves"][key], len(faults)))
        for f in faults[:3]:
            print("    e.g.", f)
    for key in sorted(out["first"]):
        kind = "" if key[0] in ("sklearn", "xgboost") else ("hist" if key[1] else "exact")
        print("first split %-8s %-5s %s" % (key[0], kind, out["first"][key]))


if __name__ == "__main__":
    main()
