"""Random PMML documents (pmml_random.py) against JPMML: every document our
import reads is scored as JPMML scores it, on rows with NaN and the values on
both sides of every split value; the others are refused. The large run is
bench/bench_pmml_random.py."""
from collections import Counter

import pmml_random


def test_random_documents_are_scored_as_jpmml_scores_them_or_refused(core, jpmml):
    by_kind = Counter()
    outcomes, refusals, bad, _ = pmml_random.run(core, jpmml, range(300), by_kind)
    assert bad == [], bad[:5]
    # Both sides of the generator are exercised, also for a tree alone.
    assert outcomes["equal"] >= 75 and outcomes["refused"] >= 75, (outcomes, refusals.most_common(5))
    assert by_kind["tree", "equal"] >= 5 and by_kind["tree_classifier_2", "equal"] >= 5, by_kind
    # And the targets of dataType float.
    assert by_kind["booster float", "equal"] + by_kind["forest float", "equal"] >= 5, by_kind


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
