"""What the seeded random-file generators that judge our import by a
producer (onnx_random.py, catboost_random.py) share: the verdict on one file
and the count over many."""
import importlib
import os
import random
import re
import sys
import tempfile
from collections import Counter

import numpy as np


class Draws:
    """The random choices of one file. Its mode: "clean" (two files in
    five) keeps to the forms the producer writes, "varied" (two) draws what
    else the format allows, "mutated" (one) that and now and then what the
    producer (or our import) refuses or reads its own way."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        # Shapes added later draw from a stream of their own, so that a
        # seed's file stays as it was unless one of them is drawn.
        self.r2 = random.Random(f"{seed} later")
        self.seed = seed
        self.mode = self.r.choice(("clean", "clean", "varied", "varied", "mutated"))
        # Set to the case when the file is read though the producer refuses
        # it, as the reference says.
        self.documented = None

    def vary(self, p):
        return self.mode != "clean" and self.r.random() < p

    def mutate(self, p):
        return self.mode == "mutated" and self.r.random() < p

    def vary2(self, p):
        return self.mode != "clean" and self.r2.random() < p

    def mutate2(self, p):
        return self.mode == "mutated" and self.r2.random() < p


def rows(r, width, splits, n=40):
    """n rows of width values drawn by r: NaN, +-inf, 0, 1, FLT_MAX and
    every split value as float32 with its float32 neighbours; the first row
    all NaN."""
    vals = [np.float32(v) for v in (np.nan, 0.0, np.inf, -np.inf, 1.0, 3.4028234663852886e38)]
    with np.errstate(over="ignore"):
        for t in sorted(splits):
            t32 = np.float32(t)
            vals += [t32, np.nextafter(t32, np.float32(-np.inf)), np.nextafter(t32, np.float32(np.inf))]
    out = np.array([[r.choice(vals) for _ in range(width)] for _ in range(n)], np.float32)
    out[0] = np.nan
    return out


def verdict(ours, theirs, rows, documented, rtol=1e-5, atol=1e-5):
    """(outcome, detail) for one file: "equal", "refused" (with our message
    without its line and path), "read_documented" (read though the producer
    refuses it, as the reference says: documented names the case), or a
    difference: "differs", "read_producer_refuses". ours() and theirs(rows)
    give the scores of rows (a multiple of them, row after row)."""
    try:
        got = ours()
    except Exception as e:  # our refusal
        return "refused", re.sub(r" in +line \d+", "", str(e)).split(" in /")[0]
    try:
        want = theirs(rows)
    except Exception as e:
        if documented:
            return "read_documented", documented
        return "read_producer_refuses", str(e).splitlines()[0][-200:]
    if np.shape(want) != np.shape(got):
        return "differs", f"ours {np.shape(got)} scores, producer {np.shape(want)}"
    # The module compares subnormal inputs as 0 (flush-to-zero): such a row
    # may get the producer's score of the row with zeros in their place.
    want0 = theirs(np.where(np.abs(rows) < np.finfo(np.float32).tiny, np.float32(0), rows))
    ok = lambda w: (np.abs(got - w) <= atol + rtol * np.abs(w)) | (np.isnan(got) & np.isnan(w)) | (got == w)
    with np.errstate(invalid="ignore"):  # inf - inf
        bad = np.nonzero(~(ok(want) | ok(want0)))[0]
    if len(bad):
        i = bad[0]
        return "differs", f"row {rows[i % len(rows)]}: ours {got[i]}, producer {want[i]}"
    return "equal", None


def write(m, path):
    """The file of m (bytes or text) at path."""
    with open(path, "wb") as fh:
        fh.write(m.file if isinstance(m.file, bytes) else m.file.encode())


def compare(gen, mod, seed, workdir):
    """The verdict on the file of seed from gen (onnx_random or
    catboost_random: its Model, ours and theirs)."""
    m = gen.Model(seed)
    path = f"{workdir}/m{seed}"
    write(m, path)
    rows = m.rows()
    return verdict(lambda: gen.ours(mod, m, path, rows), lambda r: gen.theirs(m, path, r), rows, m.documented)


def run(gen, mod, seeds):
    """Counts of the outcomes over the seeds of gen, our refusals by
    message, and the files that differ."""
    outcomes, refusals, bad = Counter(), Counter(), []
    with tempfile.TemporaryDirectory() as d:
        for s in seeds:
            outcome, detail = compare(gen, mod, s, d)
            outcomes[outcome] += 1
            if outcome in ("refused", "read_documented"):
                refusals[re.sub(r"(entry|tree|feature|opset) -?\d+", r"\1 N", detail)] += 1
            elif outcome != "equal":
                bad.append((s, outcome, detail))
    return outcomes, refusals, bad


def bench_arguments(ap, count, root):
    """The options the large-run benchmarks share (the build to load, its
    module, how many files from which seed): parses them and returns them
    with the module loaded."""
    ap.add_argument("--lib", default=os.path.join(root, "build", "lib"))
    ap.add_argument("--module", default="libdravikcore")
    ap.add_argument(f"--{count}", type=int, default=10000)
    ap.add_argument("--first-seed", type=int, default=0)
    args = ap.parse_args()
    sys.path.insert(0, args.lib)
    return args, importlib.import_module(args.module)


def outcome_in(mod, score):
    """Our scores, bit for bit, or our message: what the two builds must share."""
    try:
        return score(mod).view("u8").tolist()
    except Exception as e:
        return str(e)


def print_counts(outcomes, refusals, bad, ok):
    """Prints the refusals by message, then how many files were read and
    scored otherwise (every outcome not in ok) and the first of their seeds;
    returns that count."""
    print(f"refused: {outcomes['refused']}")
    for message, n in refusals.most_common():
        print(f"  {n:6d}  {message}")
    differ = sum(n for k, n in outcomes.items() if k not in ok)
    print(f"read and scored otherwise: {differ}")
    for seed, kind, detail in bad[:50]:
        print(f"  seed {seed}: {kind}: {detail}")
    return differ
