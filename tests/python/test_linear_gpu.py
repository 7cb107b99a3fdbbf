"""GPU training of the linear models on a machine without a GPU driver: the
fit fails with the solver's message after the CUDA runtime's own text, holds
on to nothing, and the CPU fits that follow still work."""
import gc
import re
import sys
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp

from test_linear_fit import classes, fit, fit_args, make_data, regression_target

RUNTIME_TEXT = "CUDA driver version is insufficient for CUDA runtime version"


@pytest.fixture(autouse=True)
def no_gpu(core):
    if core.get_gpu_count() != 0:
        pytest.skip("a GPU is present; these tests cover the failure path")


# (method, selector, primal, sparse, device ids, message of the first call that fails)
CASES = [
    ("lr_fit", "", False, False, [], "failed to get device properties."),
    ("lr_fit", "", True, True, [2], "failed to get device properties."),
    ("lr_fit", "l1", True, False, [0, 1], "[DenseDataset::pin_memory] Could not pin host memory"),
    ("svm_fit", "hinge", False, True, [0, 1, 2], "[SparseDataset::pin_memory] Could not pin host memory"),
    ("linear_fit", "l2", True, False, [], "failed to get device properties."),
    ("linear_fit", "l1", True, True, [1, 1], "[SparseDataset::pin_memory] Could not pin host memory"),
]


@pytest.mark.parametrize("method, selector, primal, sparse, ids, message", CASES)
def test_gpu_fit_fails_with_the_solver_message(mod, raises, capfd, method, selector, primal, sparse, ids, message):
    X = make_data(n=60, d=5, density=0.7 if sparse else None)
    y = classes(X) if method != "linear_fit" else regression_target(X)
    ids = np.array(ids, dtype=np.uint32)
    capfd.readouterr()
    with raises("Error", match="^" + re.escape(message) + "$"):
        fit(mod, method, X, y, primal=primal, selector=selector, use_gpu=1, device_ids=ids, single_model=1,
            add_bias=1)
    out = capfd.readouterr().out
    assert out == RUNTIME_TEXT + "\n"
    # The caller's arrays and labels are as they were, and a CPU fit on them works.
    models, *_ = fit(mod, method, X, y, primal=primal, selector=selector, single_model=1, add_bias=1, epochs=200)
    assert np.all(np.isfinite(models))


def test_relabelling_fits_restore_the_labels(core, raises):
    # {0, 1} labels are rewritten in place while the GPU fit is tried.
    X = make_data(n=40, d=4)
    y = (classes(X) > 0).astype(np.float32)
    before = y.copy()
    with raises("Error", match="device properties"):
        fit(core, "lr_fit", X, y, use_gpu=1)
    assert np.array_equal(y, before)


def test_failed_gpu_fits_hold_nothing(core, raises, capfd):
    """Many failing GPU fits keep no Python memory and no reference to the inputs."""
    X = make_data(n=50, d=6)
    y = classes(X)
    Xs = sp.csr_matrix(make_data(n=50, d=6, density=0.5))
    args_dense = fit_args(X, y, use_gpu=1, single_model=1)
    args_multi = fit_args(Xs, y, use_gpu=1, single_model=1, device_ids=np.array([0, 1], dtype=np.uint32))
    refs = [sys.getrefcount(a) for a in args_dense[11:15] + args_multi[11:15]]

    def attempt(n):
        for _ in range(n):
            for args in (args_dense, args_multi):
                try:
                    core.lr_fit(*args)
                except Exception:
                    pass

    attempt(20)
    gc.collect()
    tracemalloc.start()
    first = tracemalloc.take_snapshot()
    attempt(200)
    gc.collect()
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(first, "filename"))
    tracemalloc.stop()
    capfd.readouterr()
    assert grown < 64 * 1024
    assert [sys.getrefcount(a) for a in args_dense[11:15] + args_multi[11:15]] == refs
    assert core.get_gpu_count() == 0
