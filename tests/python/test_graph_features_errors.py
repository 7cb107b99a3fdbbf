"""The gf_ methods on malformed handles, arrays and dictionaries: each is a
clean module error, and a refused call leaves the preprocessor as it was."""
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


def test_repeated_id_within_a_batch_keeps_the_first_row(mod, pre):
    x = np.array([[5, 40, 41, 9, 1.0], [6, 40, 42, 9, 1.0], [5, 40, 41, 8, 7.0]])
    out = out_for(mod, pre, x)
    mod.gf_transform(pre, x, out)
    np.testing.assert_array_equal(out[:, :5], x)
    np.testing.assert_array_equal(out[0, 5:], out[2, 5:])   # both rows carry the features of id 5
    assert dims(mod, pre) == [5, 5]
    held = np.zeros((5, 5))
    mod.gf_export_graph(pre, held)
    assert held[held[:, 0] == 5].tolist() == [[5, 40, 41, 9, 1.0]]


def test_repeated_id_with_other_endpoints_is_refused(mod, raises, pre):
    x = np.array([[5, 40, 41, 9, 1.0], [5, 40, 99, 9, 1.0]])
    with raises("Error", match="appears twice in the batch with different endpoints"):
        mod.gf_transform(pre, x, out_for(mod, pre, x))
    assert dims(mod, pre) == [3, 5]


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


def test_statistics_column_beyond_the_raw_features_is_refused_before_storing(mod, raises):
    h = mod.gf_allocate()
    mod.gf_set_params(h, dict(GOOD, vertex_stats=1, vertex_stats_cols=[4, 9], vertex_stats_feats=[3],
                              vertex_stats_tw=10))
    x = np.array([[1, 10, 20, 5, 0.5, 1.0]])
    with raises("Error", match="^Raw feature column 9 does not exist.$"):
        mod.gf_transform(h, x, out_for(mod, h, x))
    assert dims(mod, h) == [0, 0]


# ------------------------------------------------------------- dictionaries

VALUE = r"^Value of params must be an integer or a list of integers \(key \"{}\"\).$"
WIDE = r"^Value of params does not fit in 32 bits \(key \"{}\"\).$"

BAD_DICTS = [
    ("not a dictionary", [("time_window", 5)], "TypeError", "^The input argument is not a dictionary.$"),
    ("integer key", {1: 5}, "TypeError", "^Key of params must be a string.$"),
    ("float value", {"time_window": 5.0}, "TypeError", VALUE.format("time_window")),
    ("string value", {"fan": "1"}, "TypeError", VALUE.format("fan")),
    ("tuple value", {"fan_bins": (2, 3)}, "TypeError", VALUE.format("fan_bins")),
    ("float in a list", {"vertex_stats_cols": [4, 2.0]}, "TypeError", VALUE.format("vertex_stats_cols")),
    ("beyond 32 bits", {"time_window": 2 ** 31}, "TypeError", WIDE.format("time_window")),
    ("below 32 bits", {"max_no_edges": -2 ** 31 - 1}, "TypeError", WIDE.format("max_no_edges")),
    ("beyond 64 bits", {"num_threads": 2 ** 70}, "TypeError", WIDE.format("num_threads")),
    ("list item beyond 32 bits", {"fan_bins": [2, 2 ** 40]}, "TypeError", WIDE.format("fan_bins")),
    ("empty bins", {"time_window": 5, "fan": 1, "fan_tw": 5, "fan_bins": []}, "TypeError",
     r"^Bins must not be empty \(key \"fan_bins\"\).$"),
    ("nothing", {}, "Error", "^Time window size must be greater than zero.$"),
    ("zero window", {"time_window": 0}, "Error", "^Time window size cannot be zero.$"),
    ("zero edges", {"time_window": 5, "max_no_edges": 0}, "Error", "^Max number of edges cannot be zero.$"),
    ("zero threads", {"time_window": 5, "num_threads": 0}, "Error", "^Number of threads must be greater than zero.$"),
    ("too many threads", {"time_window": 5, "num_threads": 5000}, "Error", "^Number of threads must be at most 1024.$"),
    ("statistics keys missing", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4]}, "Error",
     "^vertex_stats_cols, vertex_stats_feats, or vertex_stats_tw does not exist.$"),
    ("statistics window", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [3],
                           "vertex_stats_tw": 0}, "Error", "^Time window size must be greater than zero.$"),
    ("negative column", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4, -1], "vertex_stats_feats": [3],
                         "vertex_stats_tw": 3}, "Error", "^Columns used for vertex statistics must be greater than"),
    ("statistic 11", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [3, 11],
                      "vertex_stats_tw": 3}, "Error", "^Invalid vertex statistics feature.$"),
    ("statistic -1", {"time_window": 5, "vertex_stats": 1, "vertex_stats_cols": [4], "vertex_stats_feats": [-1],
                      "vertex_stats_tw": 3}, "Error", "^Invalid vertex statistics feature.$"),
    ("group window missing", {"fan": 1, "fan_bins": [2]}, "Error", "^Time window size does not exist.$"),
    ("group window zero", {"fan": 1, "fan_tw": 0, "fan_bins": [2]}, "Error",
     "^Time window size must be greater than zero.$"),
    ("length one", {"fan": 1, "fan_tw": 3, "fan_len": 1, "fan_bins": [2]}, "Error",
     "^Length constraint must be greater than one.$"),
    ("lc length missing", {"lc-cycle": 1, "lc-cycle_tw": 3, "lc-cycle_bins": [2]}, "Error",
     "^Length constraint for lc-cycles does not exist.$"),
    ("bins missing", {"degree": 1, "degree_tw": 3}, "Error", "^Bins do not exist.$"),
    ("bins as an int", {"degree": 1, "degree_tw": 3, "degree_bins": 2}, "Error", "^Bins do not exist.$"),
    ("bin zero", {"scatter-gather": 1, "scatter-gather_tw": 3, "scatter-gather_bins": [0, 2]}, "Error",
     "^Bin values must be greater than zero.$"),
    ("bins not increasing", {"temp-cycle": 1, "temp-cycle_tw": 3, "temp-cycle_bins": [3, 3]}, "Error",
     "^Bin values must be sorted in increasing order.$"),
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


def test_negative_time_window_takes_the_largest_pattern_window(mod):
    h = mod.gf_allocate()
    mod.gf_set_params(h, {"time_window": -5, "fan": 1, "fan_tw": 3600, "fan_bins": [2, 5],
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
