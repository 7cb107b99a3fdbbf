"""scripts/setup.sh in a sandbox of stand-in commands: what it says when
ccache fails to install and how it reads CCACHE_DISABLE (ccache itself refuses
0, false, no and disable)."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import ROOT

# Real tools the script uses besides its stand-ins.
REAL = ["bash", "date", "dirname", "basename", "nproc", "rm", "cat", "env"]


def stand_in(path, body):
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def sandbox(tmp_path):
    """A repository holding the set-up scripts, and a PATH of stand-ins: apt-get fails whenever it is asked
    for ccache, cmake notes the CCACHE_DISABLE it is run with, everything else succeeds."""
    repo, bin_dir = tmp_path / "repo", tmp_path / "bin"
    (repo / "scripts").mkdir(parents=True)
    (repo / ".venv" / "bin").mkdir(parents=True)
    bin_dir.mkdir()
    for name in ("setup.sh", "ccache_env.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), repo / "scripts" / name)
    for tool in REAL:
        os.symlink(shutil.which(tool), bin_dir / tool)
    stand_in(bin_dir / "apt-get", 'case " $* " in *" ccache "*) exit 100 ;; esac')
    stand_in(bin_dir / "cmake", f'echo "CCACHE_DISABLE=${{CCACHE_DISABLE-unset}}" >> {tmp_path}/cmake.log')
    for name in ("ninja", "g++", "clang++", "java", "nvcc", "python3.11"):
        stand_in(bin_dir / name, "exit 0")
    stand_in(repo / ".venv" / "bin" / "python", "exit 0")

    def run(ccache=True, **env):
        if ccache:
            stand_in(bin_dir / "ccache", "exit 0")
        elif (bin_dir / "ccache").exists():
            (bin_dir / "ccache").unlink()
        out = subprocess.run(["bash", str(repo / "scripts" / "setup.sh")], capture_output=True, text=True,
                             env={"PATH": str(bin_dir), "HOME": str(tmp_path), **env})
        assert out.returncode == 0, out.stderr
        return out.stdout + out.stderr, (tmp_path / "cmake.log").read_text().split()

    return run


def test_a_failed_ccache_install_is_reported_as_such(sandbox):
    said, _ = sandbox(ccache=False)
    assert "system packages: installing ccache" in said
    assert "system packages: the install failed; without the optional ccache and Java, installed nothing in" in said
    assert "going on without ccache" in said and "(without ccache;" in said
    assert "system packages: installed" not in said


@pytest.mark.parametrize("value, cache, seen", [
    (None, "through ccache", "unset"),
    ("1", "ccache disabled by CCACHE_DISABLE=1", "1"),
    ("yes", "ccache disabled by CCACHE_DISABLE=yes", "yes"),
    ("0", "through ccache", "unset"), ("false", "through ccache", "unset"), ("No", "through ccache", "unset"),
    ("DISABLE", "through ccache", "unset")])
def test_ccache_disable_as_ccache_reads_it(sandbox, value, cache, seen):
    said, cmake_saw = sandbox(**({} if value is None else {"CCACHE_DISABLE": value}))
    assert f"({cache};" in said
    assert ("read as ccache on" in said) == (seen == "unset" and value is not None)
    # configure, then build: the build runs without a value ccache would refuse
    assert cmake_saw[-1] == f"CCACHE_DISABLE={seen}"
