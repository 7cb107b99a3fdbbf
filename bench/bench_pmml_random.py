"""Random PMML documents against JPMML, the large run of
tests/python/test_pmml_random.py: how many documents are read and scored as
JPMML scores them, how many are refused (by message), and how many are read
and scored otherwise (must be 0), with the seeds of the latter; then the same
counts by the document's model (a MiningModel's kind, or a model alone).

    .venv/bin/python bench/bench_pmml_random.py --docs 10000
    .venv/bin/python bench/bench_pmml_random.py --lib /path/to/other/lib --docs 2000
"""
import argparse
import os
import sys
import time
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import producer_random  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    args, mod = producer_random.bench_arguments(ap, "docs", ROOT)
    import jpmml_evaluator
    import pmml_random
    t = time.time()
    by_kind, exact, refused_scored = Counter(), Counter(), Counter()
    outcomes, refusals, bad, null_rows = pmml_random.run(mod, jpmml_evaluator,
                                                         range(args.first_seed, args.first_seed + args.docs), by_kind,
                                                         exact, refused_scored)
    print(f"documents: {args.docs} (seeds {args.first_seed}..{args.first_seed + args.docs - 1}), "
          f"{time.time() - t:.0f} s")
    print(f"read and scored as JPMML: {outcomes['equal']} "
          f"(rows without a JPMML prediction, not compared: {null_rows})")
    print("by the document's model: documents, read and scored as JPMML (of them to the bit), refused, "
          "read and scored otherwise")
    for kind in sorted({k for k, _ in by_kind}):
        n = {o: c for (k, o), c in by_kind.items() if k == kind}
        other = sum(c for o, c in n.items() if o not in ("equal", "refused"))
        print(f"  {kind:20s} {sum(n.values()):6d} {n.get('equal', 0):6d} ({exact[kind]:6d}) {n.get('refused', 0):6d} "
              f"{other:6d}")
    print(f"refused, though JPMML scores every row: {sum(refused_scored.values())}")
    for key, n in refused_scored.most_common():
        print(f"  {n:6d}  {key}")
    differ = producer_random.print_counts(outcomes, refusals, bad, ("equal", "refused"))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
