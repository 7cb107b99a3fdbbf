"""GPU tree building (dtc_fit, rfc_fit, booster_fit) on a machine without a
GPU driver: the fit fails with the solver's message after the CUDA runtime's
own text, once per GPU asked for, holds on to nothing, and the CPU fits that
follow still work."""
import gc
import re
import sys
import tracemalloc

import numpy as np
import pytest

import test_booster
import test_forest
from test_trees import E32, E64, EF, predict

RUNTIME_TEXT = "CUDA driver version is insufficient for CUDA runtime version"


@pytest.fixture(autouse=True)
def no_gpu(core):
    if core.get_gpu_count() != 0:
        pytest.skip("a GPU is present; these tests cover the failure path")


def data(n=80, f=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    y_cls = (X[:, 1] + 0.3 * X[:, 2] > 0).astype(np.float32)
    y_reg = (2.0 * X[:, 0] - X[:, 3]).astype(np.float32)
    return X, y_cls, y_reg


def dtc_args(X, y, cap, *, regression=False, hist=1, gpu=1, gpu_id=0, k=2, depth=5, sw=EF, threads=2):
    n, f = X.shape
    task, crit = ("regression", "mse") if regression else ("classification", "gini")
    return (task, crit, depth, 1, 0, 7, 0, threads, hist, 64, gpu, gpu_id, n, f, k, E64, E32, X.ravel(), y, sw, cap)


@pytest.mark.parametrize("regression", [False, True])
@pytest.mark.parametrize("gpu_id", [0, 3])
def test_gpu_tree_fails_with_the_solver_message(mod, raises, capfd, regression, gpu_id):
    X, y_cls, y_reg = data()
    y = y_reg if regression else y_cls
    before = (X.copy(), y.copy())
    cap = mod.model_allocate()
    capfd.readouterr()
    with raises("Error", match="^" + re.escape("failed to get device properties.") + "$"):
        mod.dtc_fit(*dtc_args(X, y, cap, regression=regression, gpu_id=gpu_id, sw=np.ones(80, np.float32)))
    assert capfd.readouterr().out == RUNTIME_TEXT + "\n"
    assert np.array_equal(X, before[0]) and np.array_equal(y, before[1])
    # The same capsule and arrays then fit on the CPU, histograms and exact.
    for hist in (1, 0):
        mod.dtc_fit(*dtc_args(X, y, cap, regression=regression, hist=hist, gpu=0))
        p = predict(mod, cap, X)
        if regression:
            assert np.corrcoef(p, y)[0, 1] > 0.9
        else:
            assert ((p > 0) == (y > 0)).mean() > 0.9
    assert capfd.readouterr().out == ""


def test_gpu_requests_that_never_reach_the_device(mod, raises, capfd):
    X, y_cls, _ = data()
    cap = mod.model_allocate()
    # Without histograms the exact builder runs on the CPU.
    mod.dtc_fit(*dtc_args(X, y_cls, cap, hist=0))
    assert ((predict(mod, cap, X) > 0) == (y_cls > 0)).mean() > 0.9
    # Multi-class trees are refused before any device call.
    with raises("Error", match="Multi-class tree building is not currently supported on GPU."):
        mod.dtc_fit(*dtc_args(X, np.zeros(80, np.float32), cap, k=3))
    assert capfd.readouterr().out == ""


def test_failed_gpu_tree_fits_hold_nothing(core, capfd):
    """Many failing GPU fits keep no Python memory and no reference to the inputs."""
    X, y_cls, y_reg = data(n=60)
    cap = core.model_allocate()
    args_cls = dtc_args(X, y_cls, cap, sw=np.ones(60, np.float32))
    args_reg = dtc_args(X, y_reg, cap, regression=True)
    refs = [sys.getrefcount(a) for a in args_cls[15:20] + args_reg[15:20]]

    def attempt(n):
        for _ in range(n):
            for args in (args_cls, args_reg):
                try:
                    core.dtc_fit(*args)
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
    assert [sys.getrefcount(a) for a in args_cls[15:20] + args_reg[15:20]] == refs
    assert core.get_gpu_count() == 0


@pytest.mark.parametrize("regression", [False, True])
@pytest.mark.parametrize("ids", [[0], [0, 1], [5]])
def test_gpu_forest_fails_with_the_solver_message(mod, raises, capfd, regression, ids):
    X, y_cls, y_reg = data(n=120)
    y = y_reg if regression else y_cls
    task = "regression" if regression else "classification"
    gpu_ids = np.array(ids, np.uint32)
    capfd.readouterr()
    with raises("Error", match="^" + re.escape("failed to get device properties.") + "$"):
        test_forest.fit(mod, X, y, task=task, hist=1, gpu=1, gpu_ids=gpu_ids, n_trees=4)
    out = capfd.readouterr().out
    assert out.count(RUNTIME_TEXT) == len(ids) and len(out) == len(ids) * (len(RUNTIME_TEXT) + 1)
    # Later CPU forests work, and without histograms GPUs are not used at all:
    # the same exact trees, built one GPU thread after another.
    cap, _, _ = test_forest.fit(mod, X, y, task=task, hist=1, n_trees=4)
    assert np.all(np.isfinite(test_forest.predict(mod, cap, X)))
    cap, _, _ = test_forest.fit(mod, X, y, task=task, n_trees=4)
    cap_gpu, _, _ = test_forest.fit(mod, X, y, task=task, n_trees=4, gpu=1, gpu_ids=gpu_ids)
    assert np.array_equal(test_forest.predict(mod, cap, X), test_forest.predict(mod, cap_gpu, X))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("objective", ["mse", "logloss"])
def test_gpu_booster_fails_with_the_solver_message(mod, raises, capfd, objective):
    X, y_cls, y_reg = data(n=150)
    y = y_reg if objective == "mse" else y_cls
    general = dict(objective=objective, num_round=5)
    capfd.readouterr()
    for ids in (E32, np.array([2], np.uint32)):
        trees = dict(use_gpu=True, use_histograms=True)
        with raises("Error", match="^" + re.escape("failed to get device properties.") + "$"):
            test_booster.fit(mod, X, y, general, trees, gpu_ids=ids)
        assert capfd.readouterr().out == RUNTIME_TEXT + "\n"
    cap, *_ = test_booster.fit(mod, X, y, general, dict(use_histograms=True))
    assert np.all(np.isfinite(test_booster.predict(mod, cap, X)))
    assert capfd.readouterr().out == ""


def test_failed_gpu_ensemble_fits_hold_nothing(core, capfd):
    X, y_cls, y_reg = data(n=100)
    gpu_ids = np.array([0, 1], np.uint32)

    def attempt(n):
        for _ in range(n):
            for call in (lambda: test_forest.fit(core, X, y_cls, hist=1, gpu=1, gpu_ids=gpu_ids, n_trees=3),
                         lambda: test_booster.fit(core, X, y_reg, dict(num_round=3),
                                                  dict(use_gpu=True, use_histograms=True))):
                try:
                    call()
                except Exception:
                    pass

    attempt(5)
    gc.collect()
    tracemalloc.start()
    first = tracemalloc.take_snapshot()
    attempt(50)
    gc.collect()
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(first, "filename"))
    tracemalloc.stop()
    capfd.readouterr()
    assert grown < 64 * 1024
    assert core.get_gpu_count() == 0
