import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import BUILD_DIR, MODULE_NAMES

METHODS = [
    ("load_svmlight_file", "Load libsvm"),
    ("load_from_svmlight_format", "Load svm file in vorn format"),
    ("load_from_dense_vorn_format", "Load dense vorn format"),
    ("load_from_sparse_vorn_format", "Load sparse vorn format"),
    ("load_from_l2sparse_vorn_format", "Load l2sparse vorn format"),
    ("lr_fit", "Fit model (LogisticRegression)"),
    ("lr_predict_proba", "Predict probabilities (LogisticRegression)"),
    ("lr_predict", "Predict classes (LogisticRegression)"),
    ("svm_fit", "Fit model (SupportVectorMachine)"),
    ("svm_predict", "Predict (SupportVectorMachine)"),
    ("svm_decision_function", "Decision function (SupportVectorMachine)"),
    ("linear_fit", "Fit model (LinearRegression)"),
    ("linear_predict", "Predict (LinearRegression)"),
    ("dtc_fit", "Fit model (DecisionTreeClassifier)"),
    ("dtc_predict", "Predict classes (DecisionTreeClassifier)"),
    ("rfc_fit", "Fit model (RandomForestClassifier)"),
    ("rfc_predict", "Predict classes (RandomForestClassifier)"),
    ("rfc_optimize_trees", "Optimize_trees (Forest)"),
    ("rfc_import", "Import trees (Forest)"),
    ("rfc_export", "Export trees (Forest)"),
    ("rfc_cache", "Cache forest model"),
    ("rfc_delete", "Remove forest model from cache"),
    ("booster_fit", "Fit model (Booster)"),
    ("booster_predict", "Predict (Booster)"),
    ("booster_optimize_trees", "Optimize trees (Booster)"),
    ("booster_import", "Import trees (Booster)"),
    ("booster_export", "Export trees (Booster)"),
    ("booster_cache", "Cache booster model"),
    ("booster_delete", "Remove booster model from cache."),
    ("booster_apply", "Get leaf indices for batch of examples."),
    ("rbf_fit", "Fit kernel approximator (RBF Sampler)"),
    ("rbf_transform", "Transformer (RBF Sampler)"),
    ("get_gpu_count", "Get GPU Count if available"),
    ("log_loss", "Logistic Loss (vorn format data)"),
    ("accuracy", "Accuracy (vorn format data)"),
    ("mean_squared_error", "Mean squared error (vorn format data)"),
    ("hinge_loss", "Hinge loss (vorn format data)"),
    ("model_allocate", "Allocate memory for the model data"),
    ("model_get", "Get model data to store elsewhere"),
    ("model_put", "Create a vector based on a numpy array"),
    ("generic_import", "Import trees (generic)"),
    ("gf_set_params", "Set parameters of the graph preprocessor"),
    ("gf_allocate", "Allocate memory for the graph preprocessor"),
    ("gf_transform", "Engineer topological features to enrich feature representation"),
    ("gf_partial_fit", "Update the graph"),
    ("gf_get_num_engineered_features", "Retrieve the number of new features engineered"),
    ("gf_get_output_array_dims", "Retrieve the number dimensions of the output array used by export_graph"),
    ("gf_import_graph", "Import graph from a numpy array"),
    ("gf_export_graph", "Export graph into a numpy array"),
]


def run_python(code):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_module_imports_in_fresh_process(name):
    r = run_python(f"import {name} as m; print(m.__name__, m.get_gpu_count())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [name, "0"]


def test_method_table_order_and_doc_strings(mod):
    funcs = [(k, v.__doc__) for k, v in vars(mod).items() if callable(v)]
    assert funcs == METHODS
    assert mod.__doc__ is None


def test_exception_types_are_distinct_and_derive_from_exception(mod, raises):
    with raises("Error") as err:
        mod.gf_set_params(mod.gf_allocate(), {})
    with raises("TypeError") as type_err:
        mod.model_put(np.zeros(4, np.uint8), 4, object())
    e, t = type(err.value), type(type_err.value)
    assert e is not t
    assert e.__mro__ == (e, Exception, BaseException, object)
    assert t.__mro__ == (t, Exception, BaseException, object)
    assert f"{e.__module__}.{e.__name__}" == "DravikLibrary.Error"
    assert f"{t.__module__}.{t.__name__}" == "DravikLibrary.TypeError"


def test_every_method_is_built(mod):
    # Called without arguments, each method refuses them; none is a stand-in any more.
    names = [n for n in dir(mod) if callable(getattr(mod, n)) and not n[0].isupper() and not n.startswith("_")]
    assert len(names) == 49
    for name in names:
        if name in ("get_gpu_count", "model_allocate", "gf_allocate"):
            continue  # take no required arguments
        with pytest.raises(Exception) as err:
            getattr(mod, name)()
        assert "not available" not in str(err.value), name


@pytest.mark.parametrize("args", [(), (1,), ("x", None, 3.0)])
def test_gpu_count_is_zero_without_driver(mod, args):
    assert mod.get_gpu_count(*args) == 0


def test_python_cleanup_is_exported_noop(mod):
    import ctypes

    lib = ctypes.CDLL(mod.__file__)
    for _ in range(3):
        lib.python_cleanup()


FAKE_NUMPY = """
import ctypes, sys, types
import numpy  # the real package stays loaded; only its C-API module is replaced
VER = ctypes.CFUNCTYPE(ctypes.c_uint)
END = ctypes.CFUNCTYPE(ctypes.c_int)
abi, feature, endian = {abi}, {feature}, {endian}
keep = [VER(lambda: abi), VER(lambda: feature), END(lambda: endian)]
table = (ctypes.c_void_p * 300)()
table[0] = ctypes.cast(keep[0], ctypes.c_void_p)
table[211] = ctypes.cast(keep[1], ctypes.c_void_p)
table[210] = ctypes.cast(keep[2], ctypes.c_void_p)
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
fake = types.ModuleType("numpy.core._multiarray_umath")
fake._ARRAY_API = new(ctypes.addressof(table), None, None)
sys.modules["numpy.core._multiarray_umath"] = fake
try:
    import {name}
except ImportError as e:
    print("IMPORT-ERROR:", e)
else:
    print("IMPORTED")
"""


@pytest.mark.parametrize("name", MODULE_NAMES)
@pytest.mark.parametrize(
    "abi,feature,endian,printed",
    [
        (0x1000008, 17, 1, "module compiled against ABI version 0x1000009 but this version of numpy is 0x1000008"),
        (0x1000009, 13, 1, "module compiled against API version 0xe but this version of numpy is 0xd"),
        (0x1000009, 14, 0, "FATAL: module compiled as unknown endian"),
        (0x1000009, 14, 2, "FATAL: module compiled as little endian, but detected different endianness at runtime"),
    ],
)
def test_numpy_binding_refusals(name, abi, feature, endian, printed):
    r = run_python(FAKE_NUMPY.format(name=name, abi=abi, feature=feature, endian=endian))
    assert r.returncode == 0, r.stderr
    assert "IMPORT-ERROR: numpy.core.multiarray failed to import" in r.stdout
    assert "RuntimeError: " + printed in r.stderr


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_numpy_binding_accepts_newer_feature_version(name):
    r = run_python(FAKE_NUMPY.format(name=name, abi=0x1000009, feature=14, endian=1))
    assert r.stdout.strip() == "IMPORTED", r.stderr


@pytest.mark.parametrize("name", MODULE_NAMES)
@pytest.mark.parametrize(
    "setup,printed",
    [
        ("fake._ARRAY_API = 5", "RuntimeError: _ARRAY_API is not PyCapsule object"),
        ("del fake._ARRAY_API", "AttributeError: _ARRAY_API not found"),
    ],
)
def test_numpy_capsule_refusals(name, setup, printed):
    code = FAKE_NUMPY.format(name=name, abi=0x1000009, feature=14, endian=1)
    code = code.replace('sys.modules["numpy.core._multiarray_umath"] = fake',
                        setup + '\nsys.modules["numpy.core._multiarray_umath"] = fake')
    r = run_python(code)
    assert "IMPORT-ERROR: numpy.core.multiarray failed to import" in r.stdout
    assert printed in r.stderr


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_loading_leaves_the_threads_floating_point_mode(name):
    # Denormal operands and results stay denormal on the thread that loaded
    # the module: its methods switch to flush-to-zero for their own calls only.
    r = run_python(f"""
        import numpy as np
        tiny = np.array([5e-324, 1e-310])
        bits = lambda a: a.view(np.uint64).tolist()  # comparing floats would itself read denormals as 0
        before = bits(tiny * 1.0), bits(np.array([1e-300]) * 1e-10)
        print(before[0] == bits(tiny), before[1] != [0])
        import {name}
        after = bits(tiny * 1.0), bits(np.array([1e-300]) * 1e-10)
        print(after[0] == bits(tiny), after[1] == before[1])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True", "True"]
