"""Fixtures shared by the kelvorin tests."""

import sys
from pathlib import Path

import numpy as np
import pytest

# The plain-Python reference of the module, where expected values come from.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "reference"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "float_kernels: the result depends on NumPy's floating-point kernels; "
        "`make test` runs these again with NumPy's AVX-512 kernels disabled")


@pytest.fixture
def img():
    """A 640 by 480 colour image (shape (480, 640, 3)) with varied pixels."""
    rng = np.random.default_rng(20240601)
    return rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
