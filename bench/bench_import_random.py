"""Random ONNX files against onnxruntime, or random CatBoost JSON files
against catboost: the large run of tests/python/test_producer_random.py. How many files are read and scored as the producer
scores them, how many are refused (by message), how many are read though the
producer refuses them as the reference says, and how many are read and
scored otherwise (must be 0), with the seeds of the latter.

    .venv/bin/python bench/bench_import_random.py --format onnx --files 20000
    .venv/bin/python bench/bench_import_random.py --format catboost --lib /path/to/other/lib
"""
import argparse
import importlib
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import producer_random  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--format", choices=("onnx", "catboost"), required=True)
    args, mod = producer_random.bench_arguments(ap, "files", ROOT)
    gen = importlib.import_module("onnx_random" if args.format == "onnx" else "catboost_random")
    producer = "onnxruntime" if args.format == "onnx" else "catboost"
    seeds = range(args.first_seed, args.first_seed + args.files)
    t = time.time()
    outcomes, refusals, bad = producer_random.run(gen, mod, seeds)
    print(f"files: {args.files} (seeds {seeds.start}..{seeds.stop - 1}), {time.time() - t:.0f} s")
    print(f"read and scored as {producer}: {outcomes['equal']}")
    print(f"read, {producer} refuses (as the reference says): {outcomes['read_documented']} (their cases listed with the refusals below)")
    differ = producer_random.print_counts(outcomes, refusals, bad, ("equal", "refused", "read_documented"))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
