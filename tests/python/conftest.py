import os
import sys

import pytest

import vellox

# The test-only probe module (tests/probe) lives in a CMake build directory
# configured with -DVELLOX_BUILD_TESTS=ON. Appended, so that the installed
# vellox module is the one imported.
PROBE_DIR = os.environ.get("VELLOX_PROBE_DIR")
if PROBE_DIR:
    sys.path.append(PROBE_DIR)


@pytest.fixture(scope="session")
def probe():
    if not PROBE_DIR:
        pytest.skip("VELLOX_PROBE_DIR is not set (build with -DVELLOX_BUILD_TESTS=ON)")
    try:
        import vellox_probe
    except ImportError as e:  # a configured probe that does not import is a failure
        pytest.fail(f"cannot import vellox_probe from VELLOX_PROBE_DIR={PROBE_DIR}: {e}")
    return vellox_probe


@pytest.fixture
def model():
    """A freshly constructed, untrained model."""
    return vellox.VelloxModel()
