"""Installation: oneTBB comes from the package index into the Python
environment, and the installed module loads that copy through its own RPATH,
never a system library and never through LD_LIBRARY_PATH."""
import ctypes
import importlib.metadata as md
import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Run in a child so that nothing this test process loaded beforehand (the
# probe module from a build folder, say) decides which libtbb is mapped, and
# with the loader's search variables removed so only the RPATH can find it.
_REPORT = """
import json, vellox
with open("/proc/self/maps") as f:
    paths = sorted({line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6})
print(json.dumps({"module": vellox.__file__, "tbb": [p for p in paths if "/libtbb.so" in p]}))
"""


def _pins():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())

    def pin(requirements, name):
        found = [r.split("==", 1)[1].strip() for r in requirements if r.split("==", 1)[0].strip() == name]
        assert len(found) == 1, f"{name} must be pinned exactly once with =="
        return found[0]

    return pin(project["build-system"]["requires"], "tbb-devel"), pin(project["project"]["dependencies"], "tbb")


def _inside(path, prefix):
    return os.path.realpath(path).startswith(os.path.realpath(prefix) + os.sep)


@pytest.fixture(scope="module")
def loaded():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    out = subprocess.run([sys.executable, "-c", _REPORT], env=env, capture_output=True, text=True, check=True)
    report = json.loads(out.stdout)
    if not _inside(report["module"], sys.prefix):
        pytest.skip(f"vellox is imported from {report['module']}, not installed in {sys.prefix}")
    return report


def test_build_and_run_time_pins_agree():
    devel, runtime = _pins()
    assert devel == runtime


def test_libtbb_is_the_environments_copy(loaded):
    assert len(loaded["tbb"]) == 1, loaded["tbb"]
    (lib,) = loaded["tbb"]
    assert _inside(lib, sys.prefix), f"libtbb loaded from {lib}, outside {sys.prefix}"
    assert not lib.startswith(("/usr/lib", "/lib")), lib


def test_installed_versions_match_the_pin(loaded):
    _, pinned = _pins()
    assert f"tbb=={pinned}" in [r.replace(" ", "") for r in md.requires("vellox") or []]
    assert md.version("tbb") == pinned
    runtime = ctypes.CDLL(loaded["tbb"][0])
    runtime.TBB_runtime_version.restype = ctypes.c_char_p
    assert runtime.TBB_runtime_version().decode() == pinned
