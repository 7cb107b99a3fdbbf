"""The module's floating-point mode (flush-to-zero, denormals-are-zero) holds
inside its calls only: the caller's thread, and the OpenMP threads that other
code of the process shares with the module, compute with subnormals before
and after every call, while the module's own work, on every thread, reads
them as zero."""
import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, MODULE_NAMES

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fp_mode_child.py")


@pytest.fixture(scope="module", params=MODULE_NAMES)
def report(request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp(request.param)
    proc = subprocess.run([sys.executable, CHILD, request.param, BUILD_DIR, str(tmp)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_import_leaves_the_callers_arithmetic_and_numpy_finfo(report):
    assert report["before"] == [True, True]
    assert report["import"] == [True, True]
    # Bit patterns of the smallest float32 and float64 subnormals, and no
    # warning that they read as zero.
    assert report["finfo"] == [1, 1, []]


def test_every_call_gives_the_callers_mode_back(report):
    steps = report["steps"]
    assert len(steps) > 20
    for label, (caller, pool, outcome) in steps.items():
        assert caller, f"the calling thread flushes subnormals after {label}"
        assert pool, f"pooled OpenMP threads flush subnormals after {label}"
        if label.endswith("refused"):
            assert outcome.startswith("DravikLibrary."), (label, outcome)
        else:
            assert outcome == "ok", (label, outcome)
    assert report["end"] == [True, True]


def test_pooled_threads_started_elsewhere_compute_in_the_modules_mode(report):
    # One thread or four over a pool that another OpenMP user started: the
    # subnormal inputs read as zero on every thread.
    assert report["nonzero scores of subnormal rows"] == [0, 0]
