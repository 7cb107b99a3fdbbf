"""The gf_ methods on malformed handles, arrays and dictionaries: each is a
clean module error, and a refused call leaves the preprocessor as it was."""
import importlib

import numpy as np
import pytest

GOOD = {"time_window": 100, "fan": 1, "fan_tw": 50, "fan_bins": [2, 3], "num_threads": 2}
ROWS = np.array([[1, 10, 20, 5, 0.5], [2, 10, 30, 6, 1.5], [3, 30, 20, 7, 2.5]])


@pytest.fixture
def pre(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, GOOD)
    mod.gf_partial_fit(h, ROWS)
    return h


def dims(mod, h):
    return mod.gf_get_output_array_dims(h)


def out_for(mod, h, x):
    return np.zeros((x.shape[0], x.shape[1] + mod.gf_get_num_engineered_features(h)))


# ------------------------------------------------------------------ handles

@pytest.mark.parametrize("method, extra", [
    ("gf_set_params", ({},)), ("gf_import_graph", (ROWS,)), ("gf_partial_fit", (ROWS,)),
    ("gf_transform", (ROWS, np.zeros((3, 5)))), ("gf_export_graph", (np.zeros((0, 0)),)),
    ("gf_get_num_engineered_features", ()), ("gf_get_output_array_dims", ()),
])
@pytest.mark.parametrize("handle", ["none", "int", "model capsule"])
def test_every_method_refuses_a_foreign_handle(mod, raises, method, extra, handle):
    h = {"none": None, "int": 5, "model capsule": mod.model_allocate()}[handle]
    with raises("TypeError", match="^The graph preprocessor is not available.$"):
        getattr(mod, method)(h, *extra)


# ------------------------------------------------------------------- arrays

RANK = "^Input features must be a two-dimensional numpy array.$"
DTYPE = r"^The input features array uses the wrong data type. Expected data type: float64.$"
LAYOUT = "C-contiguous, aligned and in native byte order"

BAD_INPUTS = [
    ("float32", ROWS.astype(np.float32), "TypeError", DTYPE),
    ("int64", ROWS.astype(np.int64), "TypeError", DTYPE),
    ("one-dimensional", ROWS[0].copy(), "TypeError", RANK),
    ("three-dimensional", ROWS[None], "TypeError", RANK),
    ("list", ROWS.tolist(), "TypeError", RANK),
    ("Fortran order", np.asfortranarray(ROWS), "TypeError", LAYOUT),
    ("strided view", np.zeros((3, 10))[:, ::2], "TypeError", LAYOUT),
    ("big-endian", ROWS.astype(">f8"), "TypeError", LAYOUT),
    ("three columns", ROWS[:, :3].copy(), "Error", "at least 4 columns"),
    ("NaN id", np.array([[np.nan, 1, 2, 3.0]]), "Error", "Edge row 0: the edge id"),
    ("infinite source", np.array([[1, np.inf, 2, 3.0]]), "Error", "the source vertex id"),
    ("id beyond 64 bits", np.array([[1e19, 1, 2, 3.0]]), "Error", "the edge id"),
    ("timestamp beyond 32 bits", np.array([[9, 1, 2, 3.0], [8, 1, 2, 2.0 ** 31]]), "Error", "Edge row 1: the timestamp"),
    ("negative timestamp beyond 32 bits", np.array([[9, 1, 2, -2.0 ** 31 - 1]]), "Error", "the timestamp"),
    ("repeated held id", np.array([[2, 5, 6, 8, 1.0]]), "Error", "^Edge with the same ID = 2 already exists.$"),
    ("raw-feature count", np.array([[7, 5, 6, 8, 1.0, 2.0]]), "Error",
     "^All edges must have the same number of raw features: 2 != 1$"),
]


@pytest.mark.parametrize("name, x, kind, msg", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
@pytest.mark.parametrize("method", ["gf_partial_fit", "gf_transform", "gf_import_graph"])
def test_malformed_input_arrays_are_refused_before_anything_is_stored(mod, raises, pre, name, x, kind, msg,
                                                                       method):
    if method == "gf_import_graph" and name in ("repeated held id", "raw-feature count"):
        pytest.skip("an import replaces the held edges")
    before = np.zeros(dims(mod, pre))
    mod.gf_export_graph(pre, before)
    args = (x,)
    if method == "gf_transform":
        n, w = np.shape(x)[0], (np.shape(x)[-1] if np.ndim(x) == 2 else 5)
        args = (x, np.zeros((n, w + mod.gf_get_num_engineered_features(pre))))
    with raises(kind, match=msg):
        getattr(mod, method)(pre, *args)
    after = np.zeros(dims(mod, pre))
    mod.gf_export_graph(pre, after)
    np.testing.assert_array_equal(after, before)


# A later row of an id in one call: the same edge when it repeats the first row as read,
# refused otherwise (no row may be lost).
REPEATS = [
    ("other timestamp", [[5, 40, 41, 9, 1.0], [6, 40, 42, 9, 1.0], [5, 40, 41, 8, 1.0]],
     r"^Edge with the ID = 5 appears twice with different timestamps \(9 and 8\), in rows 0 and 2 of the batch.$"),
    ("other target", [[5, 40, 41, 9, 1.0], [5, 40, 99, 9, 1.0]],
     r"^Edge with the ID = 5 appears twice with different endpoints \(40 -> 41 and 40 -> 99\), in rows 0 and 1"),
    ("other source", [[7, 1, 2, 9, 1.0], [8, 1, 3, 9, 1.0], [7, 3, 2, 9, 1.0]], r"ID = 7 .*endpoints \(1 -> 2 and 3 -> 2\)"),
    ("other raw feature", [[5, 40, 41, 9, 1.0], [5, 40, 41, 9, 7.0]],
     r"ID = 5 appears twice with different raw features \(column 4: 1 and 7\), in rows 0 and 1"),
    ("NaN against a value", [[5, 40, 41, 9, np.nan], [5, 40, 41, 9, 0.0]], r"raw features \(column 4: nan and 0\)"),
    ("id read the same", [[5.2, 40, 41, 9, 1.0], [5.9, 40, 41, 8.5, 1.0]], r"ID = 5 .*timestamps \(9 and 8\)"),
]


@pytest.mark.parametrize("name, rows, msg", REPEATS, ids=[r[0] for r in REPEATS])
@pytest.mark.parametrize("method", ["gf_transform", "gf_partial_fit", "gf_import_graph"])
def test_repeated_id_with_another_row_is_refused(mod, raises, pre, method, name, rows, msg):
    x = np.array(rows, np.float64)
    before = np.zeros(dims(mod, pre))
    mod.gf_export_graph(pre, before)
    args = (x, out_for(mod, pre, x)) if method == "gf_transform" else (x,)
    with raises("Error", match=msg):
        getattr(mod, method)(pre, *args)
    after = np.zeros(dims(mod, pre))
    mod.gf_export_graph(pre, after)
    np.testing.assert_array_equal(after, before)


@pytest.mark.parametrize("method", ["gf_transform", "gf_partial_fit", "gf_import_graph"])
def test_a_repeated_row_is_one_edge(mod, pre, method):
    # Equal as read: timestamps 9.2 and 9.7 are second 9, NaN raw features match.
    x = np.array([[5, 40, 41, 9.2, np.nan], [6, 40, 42, 9, 1.0], [5, 40, 41, 9.7, np.nan]])
    args = (x, out_for(mod, pre, x)) if method == "gf_transform" else (x,)
    getattr(mod, method)(pre, *args)
    held = np.zeros(dims(mod, pre))
    mod.gf_export_graph(pre, held)
    assert held[held[:, 0] == 5].shape[0] == 1 and held[held[:, 0] == 6].shape[0] == 1
    assert held.shape[0] == (2 if method == "gf_import_graph" else 5)
    if method == "gf_transform":
        out = args[1]
        np.testing.assert_array_equal(out[:, :5], x)
        np.testing.assert_array_equal(out[0, 5:], out[2, 5:])   # both rows carry the features of id 5
        # The fan-out 40 -> {41, 42} is found from edges 5 and 6, not a third time from the repeat.
        assert out[0, 5:].tolist() == [0, 0, 2, 0]


BAD_OUTPUTS = [
    ("one row short", lambda n, w: np.zeros((n - 1, w)), "TypeError", "as many rows as the input array"),
    ("one column wider", lambda n, w: np.zeros((n, w + 1)), "Error", r"^Not enough output features allocated.$"),
    ("one column narrower", lambda n, w: np.zeros((n, w - 1)), "Error", r"^Not enough output features allocated.$"),
    ("float32", lambda n, w: np.zeros((n, w), np.float32), "TypeError",
     r"^The output features array uses the wrong data type. Expected data type: float64.$"),
    ("one-dimensional", lambda n, w: np.zeros(n * w), "TypeError",
     r"^Output features must be a two-dimensional numpy array.$"),
    ("read-only", lambda n, w: np.zeros((n, w)).copy().view(), "TypeError", "must be writeable"),
    ("Fortran order", lambda n, w: np.zeros((n, w), order="F"), "TypeError", LAYOUT),
]


@pytest.mark.parametrize("name, make, kind, msg", BAD_OUTPUTS, ids=[b[0] for b in BAD_OUTPUTS])
def test_transform_checks_its_output_array(mod, raises, pre, name, make, kind, msg):
    x = np.array([[7, 1, 2, 9, 0.0], [8, 2, 3, 9, 0.0]])
    out = make(2, 5 + mod.gf_get_num_engineered_features(pre))
    if name == "read-only":
        out.setflags(write=False)
    with raises(kind, match=msg):
        mod.gf_transform(pre, x, out)
    assert dims(mod, pre) == [3, 5]


def test_transform_output_may_not_overlap_the_input(mod, raises, pre):
    big = np.zeros(2 * 5 + 2 * 9)
    x = big[:10].reshape(2, 5)
    x[:] = [[7, 1, 2, 9, 0.0], [8, 2, 3, 9, 0.0]]
    with raises("TypeError", match="must not share memory"):
        mod.gf_transform(pre, x, big[6:24].reshape(2, 9))


def test_zero_rows_transform_does_nothing(mod, pre):
    x = np.zeros((0, 5))
    assert mod.gf_transform(pre, x, out_for(mod, pre, x)) == -1
    assert dims(mod, pre) == [3, 5]


@pytest.mark.parametrize("out, kind, msg", [
    (np.zeros((3, 5), np.int64), "TypeError", DTYPE),
    (np.zeros((3, 4)), "Error", "^The dimensions of the array do not match"),
    (np.zeros((2, 5)), "Error", "^The dimensions of the array do not match"),
    (np.zeros(15), "TypeError", RANK),
])
def test_export_checks_its_array(mod, raises, pre, out, kind, msg):
    with raises(kind, match=msg):
        mod.gf_export_graph(pre, out)


N = np.nan
EDGES = [[1, 10, 20, 5, 0.5], [2, 10, 30, 6, 1.5]]
# Vertex rows after the edges: a header [NaN, vertex count, NaN...], then the ids four to a row.
BAD_VERTEX_ROWS = [
    ("too few rows for the count", [[N, 5, N, N, N], [N, 20, 10, 30, 40]],
     "^Vertex rows from row 2: the header counts 5 vertices, which take 2 rows after it, and the array has 1"),
    ("an edge row after them", [[N, 3, N, N, N], [N, 20, 10, 30, N], [3, 10, 20, 7, 0.0]], "^Vertex rows from row 2"),
    ("id listed twice", [[N, 3, N, N, N], [N, 20, 10, 20, N]],
     r"^Vertex id 20 is listed twice in the vertex rows \(row 3, column 1 and row 3, column 3\).$"),
    ("padding not NaN", [[N, 3, N, N, N], [N, 20, 10, 30, 0.0]],
     "^Vertex row 3, column 4: the header counts 3 vertices; the rest of the last row must be NaN.$"),
    ("id not finite", [[N, 3, N, N, N], [N, 20, np.inf, 30, N]],
     "^Vertex row 3, column 2: a vertex id must be a whole number within the 64-bit integer range; got inf.$"),
    ("fractional id", [[N, 3, N, N, N], [N, 20, 10, 5.5, N]],
     "^Vertex row 3, column 3: a vertex id must be a whole number within the 64-bit integer range; got 5.5.$"),
    ("id beyond 64 bits", [[N, 3, N, N, N], [N, 20, 10, 2.0 ** 63, N]], "column 3: .* got 9.2233720368547758e"),
    ("an endpoint not listed", [[N, 2, N, N, N], [N, 20, 10, N, N]],
     "^Edge row 1, column 2: vertex 30 is not in the vertex rows, which list every vertex of an export.$"),
    ("id row with an id in column 0", [[N, 5, N, N, N], [N, 20, 10, 30, 40], [7, 50, N, N, N]],
     "^Vertex row 4: the first column must be NaN.$"),
    ("no header: an edge with a NaN id", [[N, 10, 20, 7, 0.0]], "^Edge row 2: the edge id"),
]


# A handle whose export needs vertex rows: the length-constrained cycles and the minimum and median of
# column 1 read the vertex numbers, and the edges left hold only 30 -> 10 (numbered 2 and 0).
NUMBERED = dict(GOOD, time_window=30, vertex_stats=1, vertex_stats_cols=[1, 4], vertex_stats_feats=[1, 3, 5, 7],
                vertex_stats_tw=20, **{"lc-cycle": 1, "lc-cycle_tw": 50, "lc-cycle_bins": [2, 3], "lc-cycle_len": 4})
HISTORY = [[[1, 10, 20, 5, 0.5], [2, 20, 30, 6, 1.5]], [[3, 40, 10, 7, N], [4, 30, 10, 60, 2.5]]]
PROBE = np.array([[50, 10, 20, 61, 1.0], [51, 20, 10, 61, 2.0], [52, 77, 40, 62, 0.0], [53, 10, 30, 62, N]])


def numbered_handle(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, NUMBERED)
    for b in HISTORY:
        mod.gf_transform(h, np.array(b), out_for(mod, h, np.array(b)))
    return h


def state(mod, h):
    """What a handle holds and does next: its features, its export, and its rows for PROBE and the export
    after them (which carries the numbering)."""
    e, before = mod.gf_get_num_engineered_features(h), np.zeros(dims(mod, h))
    mod.gf_export_graph(h, before)
    out = out_for(mod, h, PROBE)
    try:
        mod.gf_transform(h, PROBE, out)
    except Exception as refusal:            # a graph of other rows: the refusal is its state
        out = np.array([str(refusal)])
    after = np.zeros(dims(mod, h))
    mod.gf_export_graph(h, after)
    return e, before, out, after


def assert_same_state(a, b):
    assert a[0] == b[0]
    for x, y in zip(a[1:], b[1:]):
        np.testing.assert_array_equal(x, y)


# Arrays an import refuses by their shape or their vertex rows (the first two once killed the process or
# read beyond the array); with every refusal of gf_import_graph the handle keeps its graph, numbering and
# settings, judged against a twin that was never given the array.
IMPORT_REFUSALS = [
    ("one column", [[N], [1.0]], "^Edge rows need at least 4 columns .*; got 1.$"),
    ("no column", np.zeros((3, 0)), "; got 0.$"),
    ("one NaN", [[N]], "; got 1.$"),
    ("a view without columns", np.full((3, 5), N)[:, :0], "; got 0.$"),
    ("vertex rows of two columns", [[N, 1], [N, 7]], "; got 2.$"),
    ("vertex rows of three columns", [[N, 1, N], [N, 5, N]], "; got 3.$"),
    ("vertex rows without edge rows", [[N, 1, N, N], [N, 5, N, N]],
     r"^Vertex rows from row 0: they end an export, after its edge rows, and the array has no edge row \(a graph "
     r"without edges exports as a 0 x 0 array\).$"),
    ("vertex rows of four columns without edge rows", [[N, 4, N, N], [N, 1, 2, 3], [N, 4, N, N]], "^Vertex rows from row 0"),
    ("fractional id after one edge", [[1, 5, 6, 3, 0], [N, 2, N, N, N], [N, 5.5, 6, N, N]],
     "^Vertex row 2, column 1: .*; got 5.5.$"),
] + [(name, EDGES + rows, msg) for name, rows, msg in BAD_VERTEX_ROWS]


@pytest.mark.parametrize("name, x, msg", IMPORT_REFUSALS, ids=[b[0] for b in IMPORT_REFUSALS])
def test_a_refused_import_leaves_the_handle_as_it_was(mod, raises, name, x, msg):
    h = numbered_handle(mod)
    with raises("Error", match=msg):
        mod.gf_import_graph(h, np.asarray(x, np.float64))
    assert_same_state(state(mod, h), state(mod, numbered_handle(mod)))


def hostile_import_arrays(seed, count):
    """Arrays of 0 to 8 columns and 0 to 7 rows over values an import must judge (NaN, infinities, huge,
    negative, fractional ids), with vertex-row headers planted anywhere, and exports with one value changed."""
    rng = np.random.default_rng(seed)
    palette = np.array([N, np.inf, -np.inf, 1e300, -1e300, 2.0 ** 63, -2.0 ** 63, 2.0 ** 31, -1.0, 0.0, 0.5, 5.5,
                        1.0, 2.0, 3.0, 4.0, 7.0, 10.0, 20.0, 30.0, 40.0, 60.0, 61.0])
    h = numbered_handle(importlib.import_module("libdravikcore"))
    export = np.zeros(importlib.import_module("libdravikcore").gf_get_output_array_dims(h))
    importlib.import_module("libdravikcore").gf_export_graph(h, export)
    for _ in range(count):
        if rng.random() < 0.3:
            x = export.copy()
            x[rng.integers(0, x.shape[0]), rng.integers(0, x.shape[1])] = rng.choice(palette)
            yield x
            continue
        rows, cols = int(rng.integers(0, 8)), int(rng.integers(0, 9))
        x = rng.choice(palette, (rows, cols))
        if rows > 1 and cols >= 2 and rng.random() < 0.6:
            k = int(rng.integers(0, rows))
            x[k:, 0] = N
            x[k, 1] = float(rng.integers(1, 3 * (rows - k) + 1))
            x[k, 2:] = N
        yield x


def test_hostile_imports_are_refused_unchanged_or_continue_as_their_export(mod, raises):
    # Each array is refused, leaving the handle as its twin, or taken: then its export imported again
    # holds and continues the same.
    refused = taken = 0
    for x in hostile_import_arrays(5, 400):
        h = numbered_handle(mod)
        try:
            mod.gf_import_graph(h, x)
        except Exception as e:
            assert type(e).__module__ == "DravikLibrary", (x, e)
            assert_same_state(state(mod, h), state(mod, numbered_handle(mod)))
            refused += 1
            continue
        held = np.zeros(dims(mod, h))
        mod.gf_export_graph(h, held)
        copy = mod.gf_allocate()
        mod.gf_set_params(copy, NUMBERED)
        mod.gf_import_graph(copy, held)
        assert_same_state(state(mod, h), state(mod, copy))
        taken += 1
    assert refused > 200 and taken > 30, (refused, taken)


def test_vertex_rows_number_the_vertices_in_their_order(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, dict(GOOD, vertex_stats=1, vertex_stats_cols=[1], vertex_stats_feats=[5], vertex_stats_tw=9))
    # 99 has no held edge; the edges meet 10, 20, 30 in another order.
    saved = np.array(EDGES + [[N, 4, N, N, N], [N, 99, 30, 20, 10]], np.float64)
    mod.gf_import_graph(h, saved)
    assert dims(mod, h) == [4, 5]
    held = np.zeros((4, 5))
    mod.gf_export_graph(h, held)
    np.testing.assert_array_equal(held, saved)
    # 10 is number 3 (after 99, 30 and 20; an import of the edges alone makes it 0): the minimum of
    # column 1 reads the numbers.
    x = np.array([[3, 10, 30, 7, 0.0]])
    out = out_for(mod, h, x)
    mod.gf_transform(h, x, out)
    assert out[0, -4:].tolist() == [3, 0, 0, 3]     # source 10 out, in; target 30 out, in


@pytest.mark.parametrize("method", ["gf_transform", "gf_partial_fit", "gf_import_graph"])
def test_statistics_column_beyond_the_raw_features_is_named_by_its_key(mod, raises, method):
    # The column count is known only when rows come: the first call that sees it names the key.
    h = mod.gf_allocate()
    mod.gf_set_params(h, dict(GOOD, vertex_stats=1, vertex_stats_cols=[4, 9], vertex_stats_feats=[3],
                              vertex_stats_tw=10))
    x = np.array([[1, 10, 20, 5, 0.5, 1.0]])
    args = (x, out_for(mod, h, x)) if method == "gf_transform" else (x,)
    with raises("Error", match='^Raw feature column 9 does not exist: "vertex_stats_cols" holds 9, and the rows '
                               'have 6 columns.$'):
        getattr(mod, method)(h, *args)
    assert dims(mod, h) == [0, 0]


# ------------------------------------------------------------- dictionaries

VALUE = r"^Value of params must be an integer or a list of integers: \"{}\" {}\.$"
WIDE = r"^Value of params does not fit in 32 bits: \"{}\" {}\.$"

BAD_DICTS = [
    ("not a dictionary", [("time_window", 5)], "TypeError", "^The input argument is not a dictionary.$"),
    ("integer key", {1: 5}, "TypeError", r"^Key of params must be a string: 1 \(int\).$"),
    ("float value", {"time_window": 5.0}, "TypeError", VALUE.format("time_window", r"is 5.0 \(float\)")),
    ("string value", {"fan": "1"}, "TypeError", VALUE.format("fan", r"is '1' \(str\)")),
    ("long value", {"fan": "x" * 99}, "TypeError", VALUE.format("fan", "is '" + "x" * 56 + r"\.\.\. \(str\)")),
    ("tuple value", {"fan_bins": (2, 3)}, "TypeError", VALUE.format("fan_bins", r"is \(2, 3\) \(tuple\)")),
    ("float in a list", {"vertex_stats_cols": [4, 2.0]}, "TypeError",
     VALUE.format("vertex_stats_cols", r"holds 2.0 \(float\) at position 1")),
    ("beyond 32 bits", {"time_window": 2 ** 31}, "TypeError", WIDE.format("time_window", r"is 2147483648 \(int\)")),
    ("below 32 bits", {"max_no_edges": -2 ** 31 - 1}, "TypeError",
     WIDE.format("max_no_edges", r"is -2147483649 \(int\)")),
    ("beyond 64 bits", {"num_threads": 2 ** 70}, "TypeError",
     WIDE.format("num_threads", r"is 1180591620717411303424 \(int\)")),
    ("list item beyond 32 bits", {"fan_bins": [2, 2 ** 40]}, "TypeError",
     WIDE.format("fan_bins", r"holds 1099511627776 \(int\) at position 1")),
    ("empty bins", {"time_window": 5, "fan": 1, "fan_tw": 5, "fan_bins": []}, "TypeError",
     r"^Bins must not be empty: \"fan_bins\" is \[\].$"),
    ("nothing", {}, "Error", "^Time window size must be greater than zero: give \"time_window\" or enable a pattern, "
     "whose largest window is then the default.$"),
    ("a misspelt switch only", {"fans": 1, "fan_tw": 5}, "Error",
     r"^Time window size must be greater than zero: .* \(keys not read: \"fans\"\).$"),
    ("zero window", {"time_window": 0}, "Error", "^Time window size cannot be zero: \"time_window\" is 0.$"),
    ("negative window", {"time_window": -5, "fan": 1, "fan_tw": 5, "fan_bins": [2]}, "Error",
     "^Time window size must be greater than zero: \"time_window\" is -5.$"),
    ("window -1", {"time_window": -1}, "Error", "\"time_window\" is -1.$"),
    ("zero edges", {"time_window": 5, "max_no_edges": 0}, "Error",
     "^Max number of edges cannot be zero: \"max_no_edges\" is 0.$"),
    ("zero threads", {"time_window": 5, "num_threads": 0}, "Error",
     "^Number of threads must be greater than zero: \"num_threads\" is 0.$"),
    ("negative threads", {"time_window": 5, "num_threads": -3}, "Error", "\"num_threads\" is -3.$"),
    ("too many threads", {"time_window": 5, "num_threads": 5000}, "Error",
     "^Number of threads must be at most 1024: \"num_threads\" is 5000.$"),
    ("statistics keys missing", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4]}, "Error",
     "^vertex_stats_cols, vertex_stats_feats, or vertex_stats_tw does not exist: \"vertex_stats\" needs "
     "\"vertex_stats_feats\", \"vertex_stats_tw\".$"),
    ("statistics window", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [3],
                           "vertex_stats_tw": 0}, "Error",
     "^Time window size must be greater than zero: \"vertex_stats_tw\" is 0.$"),
    ("negative statistics window", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4],
                                    "vertex_stats_feats": [3], "vertex_stats_tw": -2}, "Error",
     "\"vertex_stats_tw\" is -2.$"),
    ("negative column", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4, -1], "vertex_stats_feats": [3],
                         "vertex_stats_tw": 3}, "Error",
     "^Columns used for vertex statistics must be greater than or equal to zero: \"vertex_stats_cols\" holds -1.$"),
    ("statistic 11", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [3, 11],
                      "vertex_stats_tw": 3}, "Error",
     r"^Invalid vertex statistics feature \(0 to 10\): \"vertex_stats_feats\" holds 11.$"),
    ("statistic -1", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [-1],
                      "vertex_stats_tw": 3}, "Error", "\"vertex_stats_feats\" holds -1.$"),
    ("group window missing", {"fan": 1, "fan_bins": [2]}, "Error",
     "^Time window size does not exist: \"fan_tw\" is required with \"fan\".$"),
    ("group window zero", {"fan": 1, "fan_tw": 0, "fan_bins": [2]}, "Error",
     "^Time window size must be greater than zero: \"fan_tw\" is 0.$"),
    ("group window negative", {"degree": 1, "degree_tw": -4, "degree_bins": [2]}, "Error", "\"degree_tw\" is -4.$"),
    ("length one", {"fan": 1, "fan_tw": 3, "fan_len": 1, "fan_bins": [2]}, "Error",
     "^Length constraint must be greater than one: \"fan_len\" is 1.$"),
    ("length one of a disabled group", {"time_window": 5, "temp-cycle_len": 1}, "Error",
     "^Length constraint must be greater than one: \"temp-cycle_len\" is 1.$"),
    ("length zero of a group switched off", {"time_window": 5, "lc-cycle": 0, "lc-cycle_len": 0}, "Error",
     "\"lc-cycle_len\" is 0.$"),
    ("lc length missing", {"lc-cycle": 1, "lc-cycle_tw": 3, "lc-cycle_bins": [2]}, "Error",
     "^Length constraint for lc-cycles does not exist: \"lc-cycle_len\" is required with \"lc-cycle\".$"),
    ("bins missing", {"degree": 1, "degree_tw": 3}, "Error",
     "^Bins do not exist: \"degree_bins\" is required with \"degree\".$"),
    ("bins as an int", {"degree": 1, "degree_tw": 3, "degree_bins": 2}, "Error", "^Bins do not exist: \"degree_bins\""),
    ("bin zero", {"scatter-gather": 1, "scatter-gather_tw": 3, "scatter-gather_bins": [0, 2]}, "Error",
     "^Bin values must be greater than zero: \"scatter-gather_bins\" holds 0.$"),
    ("bins not increasing", {"temp-cycle": 1, "temp-cycle_tw": 3, "temp-cycle_bins": [3, 3]}, "Error",
     "^Bin values must be sorted in increasing order: \"temp-cycle_bins\" holds 3 before 3.$"),
]


# "bins as an int" is also named in a warning (test_methods_reference) before it is refused.
@pytest.mark.filterwarnings("ignore:gf_set_params does not read these keys")
@pytest.mark.parametrize("name, params, kind, msg", BAD_DICTS, ids=[b[0] for b in BAD_DICTS])
def test_refused_configuration_leaves_the_previous_one_in_force(mod, raises, pre, name, params, kind, msg):
    e = mod.gf_get_num_engineered_features(pre)
    with raises(kind, match=msg):
        mod.gf_set_params(pre, params)
    assert mod.gf_get_num_engineered_features(pre) == e
    assert dims(mod, pre) == [3, 5]                      # the held edges are still there
    x = np.array([[9, 10, 40, 8, 0.0]])
    out = out_for(mod, pre, x)
    mod.gf_transform(pre, x, out)
    assert out[0, 5:].tolist() == [0, 0, 0, 1]           # FanIn bins, then FanOut: 3 neighbours of vertex 10


# ------------------------------------------------------- accepted settings

def test_configuration_details(mod):
    h = mod.gf_allocate()
    assert mod.gf_get_num_engineered_features(h) == 0 and dims(mod, h) == [0, 0]
    # Importing before any configuration: the unconfigured window expires everything.
    mod.gf_import_graph(h, ROWS)
    assert dims(mod, h) == [0, 0]
    # True passes 1; a switch given as a list does not enable its group (and is named in a warning).
    with pytest.warns(UserWarning, match="'degree' \\(read as an int, given a list\\)"):
        assert mod.gf_set_params(h, {"time_window": 100, "fan": True, "fan_tw": 9, "fan_bins": [2, 5],
                                     "degree": [1], "degree_tw": 9, "degree_bins": [2]}) == -1
    assert mod.gf_get_num_engineered_features(h) == 4
    mod.gf_import_graph(h, ROWS)
    assert dims(mod, h) == [3, 5]
    # Columns and statistics are sets: [5, 4, 5] gives two columns; fan and ratio, and kurtosis.
    mod.gf_set_params(h, {"time_window": 100, "vertex_stats": 1, "vertex_stats_cols": [5, 4, 5],
                          "vertex_stats_feats": [10, 0, 2], "vertex_stats_tw": 5})
    assert mod.gf_get_num_engineered_features(h) == 4 * (2 + 2 * 1)
    assert dims(mod, h) == [0, 0]                        # configuring discards the held edges


def test_absent_time_window_takes_the_largest_pattern_window(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, {"fan": 1, "fan_tw": 3600, "fan_bins": [2, 5],
                          "degree": 1, "degree_tw": 7200, "degree_bins": [10]})
    mod.gf_import_graph(h, np.array([[1, 1, 2, 0.0], [2, 1, 2, 100], [3, 2, 3, 7200], [4, 2, 3, 7300]]))
    assert dims(mod, h) == [3, 4]                        # only the edge at 0 is older than 7300 - 7200


def test_edge_limit_keeps_the_last_edges(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, {"time_window": 1000, "max_no_edges": 3})
    mod.gf_partial_fit(h, np.array([[i, 1, 2, i] for i in range(5)], dtype=np.float64))
    held = np.zeros((3, 4))
    mod.gf_export_graph(h, held)
    assert held[:, 0].tolist() == [2, 3, 4]


def test_partial_fit_orders_a_batch_by_time_and_import_keeps_array_order(mod):
    rows = np.array([[1, 1, 2, 30.0], [2, 2, 3, 10], [3, 3, 4, 20]])
    for method, order in (("gf_partial_fit", [2, 3, 1]), ("gf_import_graph", [1, 2, 3])):
        h = mod.gf_allocate()
        mod.gf_set_params(h, {"time_window": 100})
        getattr(mod, method)(h, rows)
        held = np.zeros((3, 4))
        mod.gf_export_graph(h, held)
        assert held[:, 0].tolist() == order
