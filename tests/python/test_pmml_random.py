"""Random PMML documents (pmml_random.py) against JPMML: every document our
import reads is scored as JPMML scores it, on rows with NaN and the values on
both sides of every split value; the others are refused. The large run is
bench/bench_pmml_random.py."""
import pytest

import pmml_random


def test_random_documents_are_scored_as_jpmml_scores_them_or_refused(core, jpmml):
    outcomes, refusals, bad, _ = pmml_random.run(core, jpmml, range(300))
    assert bad == [], bad[:5]
    # Both sides of the generator are exercised.
    assert outcomes["equal"] >= 75 and outcomes["refused"] >= 75, (outcomes, refusals.most_common(5))


def test_both_builds_read_random_documents_alike(core_avx2, core, tmp_path):
    """The generic and the AVX2 build give the same predictions, bit for bit,
    and the same refusals."""
    def outcome(m, path, rows):
        try:
            return pmml_random.ours(m, path, rows).view("u8").tolist()
        except Exception as e:
            return str(e)
    for seed in range(40):
        doc = pmml_random.Doc(seed)
        path = tmp_path / f"d{seed}.pmml"
        path.write_bytes(doc.text.encode())
        rows = doc.rows()
        assert outcome(core_avx2, path, rows) == outcome(core, path, rows), seed
