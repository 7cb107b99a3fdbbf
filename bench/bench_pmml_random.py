"""Random PMML documents against JPMML, the large run of
tests/python/test_pmml_random.py: how many documents are read and scored as
JPMML scores them, how many are refused (by message), and how many are read
and scored otherwise (must be 0), with the seeds of the latter; then the same
counts by the document's model (a MiningModel's kind, or a model alone).

    .venv/bin/python bench/bench_pmml_random.py --docs 10000
    .venv/bin/python bench/bench_pmml_random.py --lib /path/to/other/lib --docs 2000
"""
import argparse
import importlib
import os
import sys
import time
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "lib"))
    ap.add_argument("--module", default="libdravikcore")
    ap.add_argument("--docs", type=int, default=10000)
    ap.add_argument("--first-seed", type=int, default=0)
    args = ap.parse_args()
    sys.path.insert(0, args.lib)
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import jpmml_evaluator
    import pmml_random
    import producer_random
    mod = importlib.import_module(args.module)
    t = time.time()
    by_kind = Counter()
    outcomes, refusals, bad, null_rows = pmml_random.run(mod, jpmml_evaluator,
                                                         range(args.first_seed, args.first_seed + args.docs), by_kind)
    print(f"documents: {args.docs} (seeds {args.first_seed}..{args.first_seed + args.docs - 1}), "
          f"{time.time() - t:.0f} s")
    print(f"read and scored as JPMML: {outcomes['equal']} "
          f"(rows without a JPMML prediction, not compared: {null_rows})")
    print("by the document's model: documents, read and scored as JPMML, refused, read and scored otherwise")
    for kind in sorted({k for k, _ in by_kind}):
        n = {o: c for (k, o), c in by_kind.items() if k == kind}
        other = sum(c for o, c in n.items() if o not in ("equal", "refused"))
        print(f"  {kind:20s} {sum(n.values()):6d} {n.get('equal', 0):6d} {n.get('refused', 0):6d} {other:6d}")
    differ = producer_random.print_counts(outcomes, refusals, bad, ("equal", "refused"))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
