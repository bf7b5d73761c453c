"""Fixtures and settings shared by the kelvorin tests.

The child scripts among the tests (test_fuzz.py, test_refleaks_debug.py) import SANITIZED and Sink
from here too.
"""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

# The plain-Python reference of the module, where expected values come from.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "reference"))

# Set by tools/sanitize.sh: the module under test is the AddressSanitizer build, every call is
# several times slower, and the address space cannot be limited (ASan reserves terabytes).
SANITIZED = bool(os.environ.get("KELVORIN_SANITIZED"))


class Sink:
    """A standard output that keeps nothing, so that printing allocates nothing that lasts."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: thousands of calls or many child interpreters (leak measurements, "
        "fuzzing, the soak); `pytest -m 'not slow'` runs the others")
    config.addinivalue_line(
        "markers", "float_kernels: the result depends on NumPy's floating-point kernels; "
        "`make test` runs these again with NumPy's AVX-512 kernels disabled")


@pytest.fixture
def img():
    """A 640 by 480 colour image (shape (480, 640, 3)) with varied pixels."""
    rng = np.random.default_rng(20240601)
    return rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)


@pytest.fixture
def in_dir(tmp_path):
    """An empty source dataset directory; tests add entries with dataset_fixtures.write_entry."""
    d = tmp_path / "in"
    (d / "JPEGImages").mkdir(parents=True)
    (d / "Annotations").mkdir()
    return d


@pytest.fixture
def out_dir(tmp_path):
    """An output directory that does not exist yet."""
    return tmp_path / "out"
