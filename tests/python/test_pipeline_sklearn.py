"""The preprocessing pipeline against scikit-learn.

No Python method reaches the pipeline, so these tests run the native driver
build/tools/dravik_pipeline_driver: it reads a JSON description and a data
file, applies the pipeline and prints the dense result.
"""
import io
import json
import os
import subprocess

import numpy as np
import pytest
from sklearn.preprocessing import FunctionTransformer, KBinsDiscretizer, Normalizer, OneHotEncoder

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.environ.get("DRAVIK_PIPELINE_DRIVER", os.path.join(ROOT, "build", "tools", "dravik_pipeline_driver"))
JSON_MARKER_LEN = 49


@pytest.fixture(scope="module")
def driver():
    if not (os.path.isfile(DRIVER) and os.access(DRIVER, os.X_OK)):
        pytest.fail(f"the pipeline driver is not built: {DRIVER} (run scripts/setup.sh)")
    return DRIVER


class Runner:
    def __init__(self, driver, tmp_path):
        self.driver = driver
        self.tmp = tmp_path
        self.n = 0

    def _file(self, suffix, content):
        self.n += 1
        path = self.tmp / f"in{self.n}{suffix}"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    def run(self, description, data, delimiter=",", inline=False):
        desc = description if isinstance(description, str) else json.dumps(description)
        args = [self.driver]
        if inline:
            args.append("--inline")
        else:
            desc = self._file(".json", desc)
        args += ["--delimiter", delimiter, desc, self._file(".csv", data), "-"]
        return subprocess.run(args, capture_output=True, text=True, timeout=60)

    def transform(self, description, data, **kw):
        proc = self.run(description, data, **kw)
        assert proc.returncode == 0, proc.stderr
        # 9 significant digits give back the float32 values exactly.
        return np.loadtxt(io.StringIO(proc.stdout), delimiter=",", ndmin=2).astype(np.float32)

    def error(self, description, data, **kw):
        proc = self.run(description, data, **kw)
        assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
        assert proc.stderr.startswith("error: "), proc.stderr
        return proc.stderr[len("error: "):].rstrip("\n")


@pytest.fixture
def runner(driver, tmp_path):
    return Runner(driver, tmp_path)


def fmt(v):
    """A float32 value as a plain decimal the reader accepts (no exponent, no '+')."""
    return np.format_float_positional(np.float32(v), unique=True, trim="-")


def csv_text(columns, sep=","):
    """Rows from a list of columns (numeric arrays or lists of strings)."""
    cols = [[fmt(v) if not isinstance(v, str) else v for v in c] for c in columns]
    return "\n".join(sep.join(r) for r in zip(*cols)) + "\n"


def description(num, cat, steps):
    return {"data_schema": {"num_indices": num, "cat_indices": cat}, "transformers": {"steps": steps}}


def f32_data(rng, shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32).astype(np.float64)


@pytest.mark.parametrize("norm", ["l1", "l2", "max"])
def test_normalizer_matches_sklearn(runner, norm):
    rng = np.random.default_rng(1)
    X = f32_data(rng, (40, 5), scale=3.0)
    X[3] = 0.0  # all-zero row: scikit-learn keeps the zeros
    X[7, :] = [1e-30, 0, 0, 0, 0]  # tiny norm: scaled, where scikit-learn leaves norms below 10 eps alone
    X[11] = [2e19, -3e19, 1, 0, 5e18]  # squares beyond float range
    X = X.astype(np.float32).astype(np.float64)
    tiny = np.arange(len(X)) == 7
    steps = [{"type": "Normalizer", "columns": [], "params": {"norm": norm}}]
    got = runner.transform(description(list(range(5)), [], steps), csv_text(X.T))
    want = Normalizer(norm=norm).fit_transform(X)
    np.testing.assert_allclose(got[~tiny], want[~tiny], rtol=1e-6, atol=1e-37)
    np.testing.assert_array_equal(got[3], 0.0)
    np.testing.assert_array_equal(got[7], [1, 0, 0, 0, 0])

    # Named columns only: the others pass through and stay out of the norm.
    steps = [{"type": "Normalizer", "columns": [0, 2, 3], "params": {"norm": norm}}]
    got = runner.transform(description(list(range(5)), [], steps), csv_text(X.T))
    want = X.copy()
    want[:, [0, 2, 3]] = Normalizer(norm=norm).fit_transform(X[:, [0, 2, 3]])
    np.testing.assert_allclose(got[~tiny], want[~tiny], rtol=1e-6, atol=1e-37)


def float32_edges(kbd):
    """scikit-learn's edges rounded to the float32 values the pipeline keeps."""
    return [np.asarray(e, dtype=np.float32).astype(np.float64) for e in kbd.bin_edges_]


@pytest.mark.parametrize("strategy", ["uniform", "quantile", "kmeans"])
def test_kbins_matches_sklearn_with_its_edges(runner, strategy):
    rng = np.random.default_rng(2)
    X = np.column_stack([f32_data(rng, 300), np.round(f32_data(rng, 300, 4.0)), f32_data(rng, 300, 0.01)])
    kbd = KBinsDiscretizer(n_bins=6, encode="ordinal", strategy=strategy, subsample=None)
    kbd.fit(X)
    kbd.bin_edges_ = np.array(float32_edges(kbd), dtype=object)
    # Test rows: the data, every edge itself, and values beyond the outer edges.
    edges_rows = [np.array([e[i % len(e)] for e in kbd.bin_edges_]) for i in range(8)]
    X_test = np.vstack([X, edges_rows, X.min(axis=0) - 1, X.max(axis=0) + 1])
    steps = [{"type": "KBinsDiscretizer", "columns": [], "params": {"n_bins": 6, "encode": "ordinal"},
              "data": {"bin_edges": [[float(v) for v in e] for e in kbd.bin_edges_]}}]
    got = runner.transform(description([0, 1, 2], [], steps), csv_text(X_test.T))
    np.testing.assert_array_equal(got, kbd.transform(X_test))


def test_onehot_matches_sklearn(runner):
    rng = np.random.default_rng(3)
    colours = np.array(["red", "green", "blue", "cyan"], dtype=object)
    sizes = np.array(["S", "M", "L", "XL", "XXL"], dtype=object)
    n = 60
    c1, c3 = rng.choice(colours, n), rng.choice(sizes[:4], n)
    x0, x2 = f32_data(rng, n), f32_data(rng, n)
    enc = OneHotEncoder(handle_unknown="ignore", sparse_output=False).fit(np.column_stack([c1, c3]))
    # Unknown categories in the data to transform.
    c1t, c3t = c1.copy(), c3.copy()
    c1t[::7], c3t[::5] = "magenta", "XXL"
    steps = [{"type": "OneHotEncoder", "columns": [1, 3],
              "params": {"handle_unknown": "ignore", "sparse_output": False},
              "data": {"categories": [list(map(str, c)) for c in enc.categories_]}}]
    got = runner.transform(description([0, 2], [1, 3], steps), csv_text([x0, c1t, x2, c3t]))
    codes = enc.transform(np.column_stack([c1t, c3t]))
    k1 = len(enc.categories_[0])
    want = np.column_stack([x0, codes[:, :k1], x2, codes[:, k1:]])
    np.testing.assert_array_equal(got, want.astype(np.float32))
    assert all(list(c) == sorted(c) for c in enc.categories_)


def test_onehot_integer_categories_match_sklearn(runner):
    rng = np.random.default_rng(4)
    codes = rng.choice([3, 7, 12, 40], 30)
    enc = OneHotEncoder(handle_unknown="ignore", sparse_output=False).fit(codes.reshape(-1, 1))
    test = codes.copy()
    test[::4] = 5  # unknown
    steps = [{"type": "OneHotEncoder", "columns": [0], "params": {},
              "data": {"categories": [[int(v) for v in enc.categories_[0]]]}}]
    got = runner.transform(description([], [0], steps), csv_text([[str(v) for v in test]]))
    np.testing.assert_array_equal(got, enc.transform(test.reshape(-1, 1)))


@pytest.mark.parametrize("func", ["log", "log1p", "log2", "log10"])
def test_function_transformer_matches_sklearn(runner, func):
    rng = np.random.default_rng(5)
    x = np.abs(f32_data(rng, 50, 100.0))
    x[:6] = [1e-8, 1e-30, 1.0, 0.0, 3e38, 0.5]
    x = x.astype(np.float32).astype(np.float64)
    other = f32_data(rng, 50)
    steps = [{"type": "FunctionTransformer", "columns": [1], "params": {"func": func}}]
    got = runner.transform(description([0, 1], [], steps), csv_text([other, x]))
    with np.errstate(divide="ignore"):
        want = FunctionTransformer(getattr(np, func)).fit_transform(x.reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(got[:, 0], other.astype(np.float32))
    np.testing.assert_allclose(got[:, 1], want, rtol=2e-7, atol=0)

    # Outside the domain the results follow numpy: -inf at the pole, NaN below it.
    bad = [-1.0, -2.0] if func == "log1p" else [0.0, -1.0]
    got = runner.transform(description([0], [], [dict(steps[0], columns=[0])]), csv_text([bad]))
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_array_equal(got[:, 0], getattr(np, func)(np.array(bad)))


def whole_pipeline_case(rng, n=80):
    """CSV columns: 0 num, 1 cat, 2 num, 3 num, 4 cat, 5 num; and the expected table."""
    x0, x2, x3 = f32_data(rng, n), f32_data(rng, n), f32_data(rng, n)
    x5 = np.abs(f32_data(rng, n, 10.0))
    c1 = rng.choice(np.array(["a", "b", "c"], dtype=object), n)
    c4 = rng.choice(np.array(["u", "v"], dtype=object), n)

    norm = Normalizer(norm="l1").fit_transform(np.column_stack([x0, x2, x3]))
    # log1p in float32, as the pipeline computes it, so that values at a bin edge fall alike.
    logged = FunctionTransformer(np.log1p).fit_transform(x5.astype(np.float32).reshape(-1, 1)).astype(np.float64)
    kbd = KBinsDiscretizer(n_bins=4, encode="ordinal", strategy="quantile", subsample=None).fit(logged)
    kbd.bin_edges_ = np.array(float32_edges(kbd), dtype=object)
    bins = kbd.transform(logged)[:, 0]
    enc = OneHotEncoder(handle_unknown="ignore", sparse_output=False).fit(np.column_stack([c1[:60], c4[:60]]))
    c1[-3:] = "zzz"  # unknown in the transformed rows
    oh = enc.transform(np.column_stack([c1, c4]))
    k1 = len(enc.categories_[0])
    want = np.column_stack([norm[:, 0], oh[:, :k1], norm[:, 1], norm[:, 2], oh[:, k1:], bins])

    desc = {
        "data_schema": {"num_indices": [0, 2, 3, 5], "cat_indices": [1, 4]},
        "transformers": {
            "numeric": [
                {"type": "Normalizer", "columns": [0, 2, 3], "params": {"norm": "l1"}},
                {"type": "FunctionTransformer", "columns": [5], "params": {"func": "log1p"}},
            ],
            "binned": [
                {"type": "KBinsDiscretizer", "columns": [5], "params": {"n_bins": 4, "encode": "ordinal"},
                 "data": {"bin_edges": [[float(v) for v in kbd.bin_edges_[0]]]}},
            ],
            "categorical": [
                {"type": "OneHotEncoder", "columns": [1, 4], "params": {"handle_unknown": "ignore"},
                 "data": {"categories": [list(map(str, c)) for c in enc.categories_]}},
            ],
        },
    }
    return desc, [x0, c1, x2, x3, c4, x5], want


def test_whole_pipeline_from_json_on_csv(runner):
    desc, cols, want = whole_pipeline_case(np.random.default_rng(6))
    got = runner.transform(desc, csv_text(cols))
    # log1p is computed in float32 before binning; the bins must agree exactly.
    np.testing.assert_array_equal(got[:, -1], want[:, -1])
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)

    # The same pipeline inline, with another delimiter, and from packed NUL-separated fields.
    np.testing.assert_array_equal(runner.transform(json.dumps(desc), csv_text(cols), inline=True), got)
    np.testing.assert_array_equal(runner.transform(desc, csv_text(cols, sep="::"), delimiter="::"), got)
    rows = csv_text(cols).strip().split("\n")
    packed = b"".join(b"\0" + f.encode() for r in rows for f in r.split(","))
    np.testing.assert_array_equal(runner.transform(desc, packed, delimiter=""), got)
    lp = b"".join(bytes([len(f)]) + f.encode() for r in rows for f in r.split(","))
    np.testing.assert_array_equal(runner.transform(desc, lp, delimiter=""), got)


def step(kind, **members):
    return dict({"type": kind, "columns": []}, **members)


NUM2 = {"num_indices": [0, 1], "cat_indices": []}
NC = {"num_indices": [0], "cat_indices": [1]}
OK_NORM = step("Normalizer")

# (description, data, expected error message or its start ending in "...")
MALFORMED = {
    "json syntax": ('{"data_schema": {}, "transformers": {', "1,2\n",
                    "Could not parse a pipeline in Json file: Missing a name for object member. (at byte 37)"),
    "json trailing text": ('{"data_schema": {}, "transformers": {}} x', "1\n",
                           "Could not parse a pipeline in Json file: The document root must not be followed by "
                           "other values. (at byte 40)"),
    "json root not object": ("[1, 2]", "1\n",
                             "Could not parse a pipeline in Json file: the root must be an object, not the array "
                             "[1,2]"),
    "schema missing": ({"transformers": {}}, "1\n", "Could not parse data_schema in Json file: data_schema is missing"),
    "schema wrong type": ({"data_schema": {"num_indices": "0"}, "transformers": {}}, "1\n",
                          "Could not parse data_schema in Json file: num_indices must be an array, not the string "
                          '"0"'),
    "column wrong type": ({"data_schema": NUM2, "transformers": {"g": [step("Normalizer", columns=[0.5])]}}, "1,2\n",
                          "Could not parse index list in transformer 0 of group g: columns must hold integers from 0 "
                          "to 4294967295; entry 0 is the number 0.5"),
    "type wrong type": ({"data_schema": NUM2, "transformers": {"g": [OK_NORM, step(None)]}}, "1,2\n",
                        "Could not parse type in transformer 1 of group g: type must be a string, not null"),
    "unknown transformer": ({"data_schema": NUM2, "transformers": {"g": [step("StandardScaler")]}}, "1,2\n",
                            "Unknown transformer type StandardScaler in transformer 0 of group g ..."),
    "unknown function": ({"data_schema": NUM2, "transformers": {"g": [step("FunctionTransformer",
                                                                         params={"func": "exp"})]}}, "1,2\n",
                         "Function provided for FunctionTransformer exp not supported."),
    "unknown norm": ({"data_schema": NUM2, "transformers": {"g": [step("Normalizer", params={"norm": "l3"})]}},
                     "1,2\n", "Unknown norm provided for Normalizer: l3 (known: l1, l2, max)"),
    "duplicate categories": ({"data_schema": NC, "transformers": {"g": [step(
        "OneHotEncoder", params={}, data={"categories": [["a", "b", "a"]]})]}}, "1,a\n",
        "Could not parse categories in OneHotEncoder: category a is repeated in list 0"),
    "categories of two kinds": ({"data_schema": NC, "transformers": {"g": [step(
        "OneHotEncoder", params={}, data={"categories": [["a", "b", 7]]})]}}, "1,a\n",
        'Could not parse categories in OneHotEncoder: list 0 mixes strings and numbers: entry 0 is the string "a", '
        "entry 2 the number 7"),
    "category list empty": ({"data_schema": NC, "transformers": {"g": [step(
        "OneHotEncoder", params={}, data={"categories": [["a"], []]})]}}, "1,a\n",
        "Could not parse categories in OneHotEncoder: list 1 is empty"),
    "categories vs columns": ({"data_schema": NC, "transformers": {"g": [step(
        "OneHotEncoder", params={}, data={"categories": [["a"], ["b"]]})]}}, "1,a\n",
        "Input has 1 features, but OneHotEncoder is expecting 2 features as input."),
    "bin edges vs columns": ({"data_schema": NUM2, "transformers": {"g": [step(
        "KBinsDiscretizer", params={}, data={"bin_edges": [[0, 1, 2]]})]}}, "1,2\n",
        "The number of bin_edges does not correspond to the input data: 2 vs. 1."),
    "too few edges": ({"data_schema": NUM2, "transformers": {"g": [step(
        "KBinsDiscretizer", params={}, data={"bin_edges": [[0], [1, 2]]})]}}, "1,2\n",
        "The number of bins is  not valid."),
    "column outside schema": ({"data_schema": NUM2, "transformers": {"g": [step("Normalizer", columns=[4])]}},
                              "1,2\n", "unable to find index 4."),
    "short row": ({"data_schema": NUM2, "transformers": {}}, "1,2\n3\n",
                  "AnyDataset: The data_schema contains a different number of features: 2 vs. 1"),
    "long row": ({"data_schema": NUM2, "transformers": {}}, "1,2,3\n", "AnyDataset: 3 is not categorized in schema."),
    "empty field": ({"data_schema": NUM2, "transformers": {}}, "1,\n", "AnyDataset: Input buffer contains empty feature."),
    "not a number": ({"data_schema": NUM2, "transformers": {}}, "1,1e\n",
                     "AnyDataset: 1e is specified as a numerical feature."),
    "invalid character": ({"data_schema": NUM2, "transformers": {}}, "1,2\r\n",
                          "AnyDataset: Input buffer contains invalid characters."),
    "bad category token": ({"data_schema": NC, "transformers": {}}, "1,a_b\n",
                           "AnyDataset: Input buffer contains invalid characters."),
    "empty data": ({"data_schema": NUM2, "transformers": {}}, "", "AnyDataset: Input buffer is empty."),
    "blank line": ({"data_schema": NUM2, "transformers": {}}, "1,2\n\n3,4\n", "AnyDataset: Input buffer is empty."),
    "unencoded category": ({"data_schema": NC, "transformers": {}}, "1,q\n",
                           "Non-numeric value in pre-processed data: q"),
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_input_is_refused_with_a_clear_message(runner, name):
    desc, data, message = MALFORMED[name]
    got = runner.error(desc, data)
    if message.endswith("..."):
        assert got.startswith(message[:-3]), got
    else:
        assert got == message


def test_missing_description_file_names_the_path(runner, tmp_path):
    missing = str(tmp_path / "no" / "such.json")
    data = tmp_path / "d.csv"
    data.write_text("1\n")
    proc = subprocess.run([runner.driver, missing, str(data), "-"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"error: could not open file {missing}"
