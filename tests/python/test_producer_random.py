"""Random ONNX tree ensembles (onnx_random.py) against onnxruntime and random
CatBoost JSON models (catboost_random.py) against catboost: every file our
import reads is scored as its producer scores it, on rows with NaN,
infinities and the values on both sides of every split value; the others are
refused (or read where the reference says so). The large runs are
bench/bench_import_random.py."""
import importlib

import pytest

import producer_random
from producer_random import outcome_in

# generator, the producer's packages, at least how many files of 500 are read
# and how many refused (both sides of each generator are exercised)
GENERATORS = [("onnx_random", ("onnx", "onnxruntime"), 250, 75), ("catboost_random", ("catboost",), 300, 25)]


def generator(name, producers):
    for p in producers:
        pytest.importorskip(p)
    return importlib.import_module(name)


@pytest.mark.parametrize("name,producers,read,refused", GENERATORS)
def test_random_files_are_scored_as_their_producer_scores_them_or_refused(core, name, producers, read, refused):
    outcomes, refusals, bad = producer_random.run(generator(name, producers), core, range(500))
    assert bad == [], bad[:5]
    assert outcomes["equal"] >= read and outcomes["refused"] >= refused, (outcomes, refusals.most_common(5))


@pytest.mark.parametrize("name,producers,read,refused", GENERATORS)
def test_both_builds_read_random_files_alike(core_avx2, core, tmp_path, name, producers, read, refused):
    """The generic and the AVX2 build give the same predictions, bit for bit,
    and the same refusals."""
    gen = generator(name, producers)
    for seed in range(60):
        m = gen.Model(seed)
        path = tmp_path / f"m{seed}"
        producer_random.write(m, path)
        rows = m.rows()
        score = lambda mod: gen.ours(mod, m, path, rows)
        assert outcome_in(core_avx2, score) == outcome_in(core, score), (name, seed)
