"""docs/methods.md against the module: every method has an entry whose
argument table has as many rows as the method takes arguments, the booster
dictionary keys it lists are read from the dictionary it names, and the file
types it lists are the ones the import and export methods accept and name
when they refuse another."""
import os
import re

import numpy as np
import pytest

from conftest import ROOT

DOC = os.path.join(ROOT, "docs", "methods.md")
E32, E64, EF = np.zeros(0, np.uint32), np.zeros(0, np.uint64), np.zeros(0, np.float32)
IMPORT_TYPES = ["pmml", "onnx", "xgb_json", "lightgbm", "cb_json"]


def sections():
    """method name -> lines of its section (a heading may name several methods)."""
    out, names = {}, []
    for line in open(DOC).read().splitlines():
        if line.startswith("#"):
            names = re.findall(r"`(\w+)`", line) if line.startswith("### ") else []
            for n in names:
                out[n] = []
        for n in names:
            out[n].append(line)
    return out


def argument_rows(lines):
    return [line for line in lines if re.match(r"\| \d+ \|", line)]


def methods(mod):
    return sorted(n for n in dir(mod) if type(getattr(mod, n)).__name__ == "builtin_function_or_method")


def positional_count(fn):
    """The number of arguments the method's parser asks for."""
    try:
        fn(*([None] * 60))
    except TypeError as e:
        msg = str(e)
        if "takes no arguments" in msg:
            return 0
        if "takes exactly one argument" in msg:
            return 1
        return int(re.search(r"takes exactly (\d+) argument", msg).group(1))
    return 0  # ignores its arguments


def test_every_method_has_an_entry_with_all_its_arguments(core):
    docs = sections()
    names = methods(core)
    assert len(names) == 49
    assert sorted(docs) == names
    for name in names:
        assert len(argument_rows(docs[name])) == positional_count(getattr(core, name)), name


def booster_keys():
    rows = [line.split("|")[1:4] for line in sections()["booster_fit"] if re.match(r'\| \w+ \| "', line)]
    return [(d.strip(), k.strip().strip('"'), t.strip()) for d, k, t in rows]


@pytest.mark.parametrize("dict_name, key, kind", booster_keys(), ids=[k for _, k, _ in booster_keys()])
def test_booster_keys_are_read_from_the_dictionary_named(core, raises, dict_name, key, kind):
    # A value of the wrong type under the key is refused with the key's name.
    bad = 5 if kind == "str" else "?"
    dicts = [dict({key: bad} if d == dict_name else {}) for d in ("general", "trees", "ridge", "features")]
    X = np.zeros((4, 2), np.float32)
    with raises("TypeError", match=f'"{key}"'):
        core.booster_fit(*dicts, 4, 2, E64, E32, X.ravel(), np.zeros(4, np.float32), 0, 0, E64, E32, EF, EF, EF, EF,
                         2, E32, 1, core.model_allocate())


def test_the_file_types_listed_are_the_accepted_ones(core, raises, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    doc = open(DOC).read()
    for t in IMPORT_TYPES:
        assert f'`"{t}"`' in doc
        # Each type reaches its reader, which refuses the empty file in its own words.
        with raises("Error") as info:
            core.generic_import(str(empty), t, 0, core.model_allocate())
        assert "non-supported input file type" not in str(info.value)
    accepted = ", ".join(IMPORT_TYPES)
    for call in (lambda: core.generic_import(str(empty), "csv", 0, core.model_allocate()),
                 lambda: core.booster_import(str(empty), "csv", core.model_allocate()),
                 lambda: core.rfc_import(str(empty), "csv", "regression", core.model_allocate())):
        with raises("Error", match=re.escape(f"non-supported input file type (accepted types: {accepted})")):
            call()
    booster = core.model_allocate()
    X = np.arange(8, dtype=np.float32).reshape(4, 2)
    core.booster_fit({"num_round": 2}, {}, {}, {}, 4, 2, E64, E32, X.ravel(), X[:, 0].copy(), 0, 0, E64, E32, EF, EF,
                     EF, EF, 2, E32, 1, booster)
    with raises("Error", match=re.escape("non-supported output file type (accepted types: pmml)")):
        core.booster_export(str(tmp_path / "out"), "csv", 0, np.zeros(0), "", booster)
