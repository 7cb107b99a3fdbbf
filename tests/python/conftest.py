import importlib
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("DRAVIK_BUILD_DIR", os.path.join(ROOT, "build", "lib"))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

MODULE_NAMES = ["libdravikcore", "libdravikcore_avx2"]


@pytest.fixture(scope="session", params=MODULE_NAMES)
def mod(request):
    """Each deliverable in turn."""
    return importlib.import_module(request.param)


@pytest.fixture(scope="session")
def core():
    """The generic deliverable."""
    return importlib.import_module("libdravikcore")


@pytest.fixture(scope="session")
def core_avx2():
    return importlib.import_module("libdravikcore_avx2")


def dravik_kind(exc):
    """'Error' or 'TypeError' for the module's own exception types, else None."""
    t = type(exc)
    return t.__name__ if t.__module__ == "DravikLibrary" else None


class DravikRaises:
    """pytest.raises for the module's exception types: kind is 'Error' or 'TypeError'."""

    def __init__(self, kind, match=None):
        self.kind = kind
        self.match = match
        self._ctx = pytest.raises(Exception, match=match)

    def __enter__(self):
        self.excinfo = self._ctx.__enter__()
        return self.excinfo

    def __exit__(self, *exc):
        suppressed = self._ctx.__exit__(*exc)
        got = dravik_kind(self.excinfo.value)
        assert got == self.kind, f"expected DravikLibrary.{self.kind}, got {type(self.excinfo.value)!r}: {self.excinfo.value}"
        return suppressed


@pytest.fixture(scope="session")
def raises():
    """raises('Error'|'TypeError', match=regex) context manager."""
    return DravikRaises


@pytest.fixture(scope="session")
def jpmml():
    """The JPMML evaluator, an independent PMML consumer (Java)."""
    ev = pytest.importorskip("jpmml_evaluator")
    pytest.importorskip("jpype")
    if subprocess.run(["java", "-version"], capture_output=True).returncode != 0:
        pytest.skip("no Java runtime")
    return ev


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # The JPMML tests start a JVM, whose signal handlers go over those of
    # pytest's faulthandler. The plugin's switch-off at the end of the session
    # would put its predecessors back over the JVM's, and JPype would note at
    # exit that it restores them. Faulthandler stays on until the interpreter
    # ends instead.
    plugin = config.pluginmanager.get_plugin("faulthandler")
    if plugin is not None:
        config.pluginmanager.unregister(plugin)
