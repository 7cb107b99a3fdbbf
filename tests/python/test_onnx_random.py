"""Random ONNX tree ensembles (onnx_random.py) against onnxruntime: every
file our import reads is scored as onnxruntime scores it, on rows with NaN,
infinities and the values on both sides of every split value; the others are
refused (or read where the reference says so). The large run is
bench/bench_import_random.py."""
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

import onnx_random  # noqa: E402


def test_random_files_are_scored_as_onnxruntime_scores_them_or_refused(core):
    outcomes, refusals, bad = onnx_random.run(core, range(500))
    assert bad == [], bad[:5]
    # Both sides of the generator are exercised.
    assert outcomes["equal"] >= 250 and outcomes["refused"] >= 75, (outcomes, refusals.most_common(5))


def test_both_builds_read_random_files_alike(core_avx2, core, tmp_path):
    """The generic and the AVX2 build give the same predictions, bit for bit,
    and the same refusals."""
    def outcome(m, path, rows):
        try:
            return onnx_random.ours(m, path, rows).view("u8").tolist()
        except Exception as e:
            return str(e)
    for seed in range(60):
        m = onnx_random.Model(seed)
        path = tmp_path / f"m{seed}.onnx"
        path.write_bytes(m.bytes)
        rows = m.rows()
        assert outcome(core_avx2, path, rows) == outcome(core, path, rows), seed
