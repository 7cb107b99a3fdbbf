"""Random CatBoost JSON models (catboost_random.py) against catboost: every
file our import reads is scored as catboost scores it, on rows with NaN,
infinities and the values on both sides of every border; the others are
refused (or read where the reference says so). The large run is
bench/bench_import_random.py."""
import pytest

pytest.importorskip("catboost")

import catboost_random  # noqa: E402


def test_random_files_are_scored_as_catboost_scores_them_or_refused(core):
    outcomes, refusals, bad = catboost_random.run(core, range(500))
    assert bad == [], bad[:5]
    assert outcomes["equal"] >= 300 and outcomes["refused"] >= 25, (outcomes, refusals.most_common(5))


def test_both_builds_read_random_files_alike(core_avx2, core, tmp_path):
    """The generic and the AVX2 build give the same predictions, bit for bit,
    and the same refusals."""
    def outcome(mod, m, path, rows):
        try:
            return catboost_random.ours(mod, m, path, rows).view("u8").tolist()
        except Exception as e:
            return str(e)
    for seed in range(60):
        m = catboost_random.Model(seed)
        path = tmp_path / f"m{seed}.json"
        path.write_text(m.text)
        rows = m.rows()
        assert outcome(core_avx2, m, path, rows) == outcome(core, m, path, rows), seed
