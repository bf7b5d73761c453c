"""Fixtures and settings shared by the kelvorin tests.

Plain helpers live in modules that the tests import by name: commands.py (the
installed command and its reference trees), dataset_fixtures.py (datasets on
disk), leaks.py (the leak measurement), behaviour.py (tables) and
environment.py (what the child interpreters share too).
"""

import os
import subprocess
import sys

import numpy as np
import pytest

from environment import REFERENCE

sys.path.insert(0, REFERENCE)  # before the helpers, which import the reference

from commands import command_walk, run  # noqa: E402
from dataset_fixtures import write_entry  # noqa: E402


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


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """Three small entries, a to c."""
    root = tmp_path_factory.mktemp("small")
    for k, stem in enumerate(["a", "b", "c"]):
        write_entry(root, stem, width=40 + 8 * k, height=32, seed=k)
    return root


@pytest.fixture(scope="module")
def larger(tmp_path_factory):
    """Enough work for a couple of seconds on two workers, and its reference tree."""
    root = tmp_path_factory.mktemp("larger")
    for k in range(16):
        write_entry(root, f"img{k:02d}", width=320, height=240, seed=k)
    return root, command_walk(root, tmp_path_factory.mktemp("larger_reference"), 15)


@pytest.fixture
def blocked(tmp_path):
    """block(out_dir, stem, angles, *options): a failure no check can foresee.
    OUT is made by a run with `options` over an empty dataset (so that the
    test's run resumes it), and a file is mounted onto itself where the
    annotation (or `folder`'s output) of `stem` at each of `angles` goes: a
    regular file, which the run may replace, but its rename fails (EBUSY).
    Anything but a regular file there the run refuses before writing. Root only."""
    if os.geteuid() != 0:
        pytest.skip("a mount point needs root")
    empty = tmp_path / "empty dataset"
    for folder in ("JPEGImages", "Annotations"):
        (empty / folder).mkdir(parents=True, exist_ok=True)
    mounted = []

    def block(out_dir, stem, angles, *options, folder="Annotations", ext="xml"):
        made = run("rotate", empty, out_dir, *options, "-q")
        assert made.returncode == 0, made.stderr
        for angle in angles:
            target = out_dir / folder / f"{stem}_{angle}.{ext}"
            target.write_bytes(b"")
            result = subprocess.run(["mount", "--bind", target, target], capture_output=True, text=True)
            if result.returncode != 0:
                pytest.skip(f"mount --bind does not work here: {result.stderr.strip()}")
            mounted.append(target)

    yield block
    for target in reversed(mounted):
        subprocess.run(["umount", target], check=True)


@pytest.fixture
def bind_mount(tmp_path):
    """Mounts a directory at a second place (root only); yields the mounter."""
    if os.geteuid() != 0:
        pytest.skip("bind mounts need root")
    mounted = []

    def mount(source, target):
        target.mkdir()
        result = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip(f"mount --bind does not work here: {result.stderr.strip()}")
        mounted.append(target)

    yield mount
    for target in reversed(mounted):
        subprocess.run(["umount", str(target)], check=True)
