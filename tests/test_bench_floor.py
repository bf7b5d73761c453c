"""The benchmark's C++ floor does the module's work: it writes the same tree as
kelvorin.rotate_dataset, byte for byte. (The plain-Python variant is the reference, which
test_reference holds to the module.)

The floor takes sin and cos from the C library; NumPy's AVX-512 kernels differ from it in the last
bit, so the module's tree is made with those kernels disabled."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "tools"))

import make_data  # noqa: E402
from avx512_features import avx512_features  # noqa: E402
from dataset_fixtures import snapshot  # noqa: E402

pytestmark = pytest.mark.float_kernels


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("bench-data") / "in"
    make_data.make_dataset(root, 2, 64, 48, seed=1, prefix="a")
    make_data.make_dataset(root, 1, 120, 90, seed=2, prefix="b")
    return root


@pytest.fixture(scope="module")
def floor(tmp_path_factory):
    if not shutil.which("c++") or subprocess.run(
            ["pkg-config", "--exists", "opencv4"]).returncode != 0:
        pytest.skip("no C++ compiler or no OpenCV development files")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opencv4"], check=True,
                           capture_output=True, text=True).stdout.split()
    binary = tmp_path_factory.mktemp("floor") / "floor"
    subprocess.run(["c++", "-O2", "-std=c++17", str(BENCH / "floor.cpp"), "-o", str(binary),
                    *flags], check=True)
    return binary


def module_walk(in_dir, out_dir, step):
    """The lines of kelvorin.rotate_dataset in an interpreter whose NumPy uses the C library's
    kind of sin and cos."""
    env = dict(os.environ)
    if avx512_features():
        env["NPY_DISABLE_CPU_FEATURES"] = " ".join(avx512_features())
    code = "import sys, kelvorin; kelvorin.rotate_dataset(sys.argv[1], sys.argv[2], int(sys.argv[3]))"
    return subprocess.run([sys.executable, "-c", code, str(in_dir), str(out_dir), str(step)],
                          env=env, capture_output=True, text=True, check=True).stdout


def test_floor_writes_the_module_tree(floor, dataset, tmp_path):
    module_out = module_walk(dataset, tmp_path / "module", 30)
    done = subprocess.run([str(floor), str(dataset), str(tmp_path / "floor"), "30"],
                          capture_output=True, text=True, check=True)
    assert done.stderr.startswith("elapsed ")
    assert sorted(done.stdout.splitlines()) == sorted(module_out.splitlines())
    assert snapshot(tmp_path / "floor") == snapshot(tmp_path / "module")
    # Run again: everything is there, every output is skipped.
    again = subprocess.run([str(floor), str(dataset), str(tmp_path / "floor"), "30"],
                           capture_output=True, text=True, check=True)
    assert all(line.endswith(": file exist!") for line in again.stdout.splitlines())
    assert snapshot(tmp_path / "floor") == snapshot(tmp_path / "module")
