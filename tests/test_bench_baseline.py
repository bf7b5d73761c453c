"""The benchmark's comparison variants do the module's work: the plain-Python baseline and the C++
floor write the same tree as kelvorin.rotate_dataset, byte for byte."""

import filecmp
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kelvorin

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

import baseline  # noqa: E402
import make_data  # noqa: E402

# Annotations that ElementTree does not write itself: a box nested in a part, coordinates in the
# other forms float() takes, a box already marked, no size element.
ODD_ANNOTATION = """<?xml version="1.0"?>
<annotation>
  <filename>odd.jpg</filename>
  <object><name>cat</name>
    <bndbox updated="no"><xmin> 4.8e1 </xmin><ymin>10.5</ymin><xmax>60</xmax><ymax>30</ymax></bndbox>
    <part><name>ear</name>
      <bndbox><xmin>50</xmin><ymin>12</ymin><xmax>55.25</xmax><ymax>20</ymax></bndbox>
    </part>
  </object>
</annotation>
"""


def tree_files(root):
    return {sub: sorted(os.listdir(root / sub)) for sub in ("JPEGImages", "Annotations")}


def assert_same_tree(expected, actual):
    assert tree_files(actual) == tree_files(expected)
    for sub, names in tree_files(expected).items():
        _, mismatch, errors = filecmp.cmpfiles(expected / sub, actual / sub, names, shallow=False)
        assert (sub, mismatch, errors) == (sub, [], [])


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("bench-data") / "in"
    make_data.make_dataset(root, 2, 64, 48, seed=1, prefix="a")
    make_data.make_dataset(root, 1, 120, 90, seed=2, prefix="b")
    return root


@pytest.fixture(scope="module")
def odd_dataset(dataset, tmp_path_factory):
    root = tmp_path_factory.mktemp("bench-odd") / "in"
    shutil.copytree(dataset, root)
    shutil.copy(root / "JPEGImages" / "a000000.jpg", root / "JPEGImages" / "odd.jpg")
    (root / "Annotations" / "odd.xml").write_text(ODD_ANNOTATION)
    return root


def run(rotate, capsys, in_dir, out_dir, step):
    capsys.readouterr()
    rotate(str(in_dir), str(out_dir), step)
    return capsys.readouterr().out


@pytest.mark.parametrize("step", [30, 22.5, 100])
@pytest.mark.parametrize("data", ["dataset", "odd_dataset"])
def test_baseline_writes_the_module_tree(request, data, step, tmp_path, capsys):
    in_dir = request.getfixturevalue(data)
    module_out = run(kelvorin.rotate_dataset, capsys, in_dir, tmp_path / "module", step)
    baseline_out = run(baseline.rotate_dataset, capsys, in_dir, tmp_path / "baseline", step)
    assert baseline_out == module_out
    assert_same_tree(tmp_path / "module", tmp_path / "baseline")


def test_baseline_resumes_like_the_module(dataset, tmp_path, capsys):
    # An earlier run left one output complete and one image without its annotation.
    kelvorin.rotate_dataset(str(dataset), str(tmp_path / "full"), 90)
    partial = tmp_path / "partial"
    for sub, name in (("JPEGImages", "a000000_90.jpg"), ("Annotations", "a000000_90.xml"),
                      ("JPEGImages", "a000001_180.jpg")):
        (partial / sub).mkdir(parents=True, exist_ok=True)
        shutil.copy(tmp_path / "full" / sub / name, partial / sub / name)
    shutil.copytree(partial, tmp_path / "module")
    shutil.copytree(partial, tmp_path / "baseline")
    module_out = run(kelvorin.rotate_dataset, capsys, dataset, tmp_path / "module", 90)
    baseline_out = run(baseline.rotate_dataset, capsys, dataset, tmp_path / "baseline", 90)
    assert "a000000_90: file exist!" in baseline_out
    assert "a000001_180: file exist!" not in baseline_out
    assert baseline_out == module_out
    assert_same_tree(tmp_path / "module", tmp_path / "baseline")


@pytest.mark.parametrize("step", [0, -30])
def test_baseline_rejects_a_step_that_never_ends(dataset, tmp_path, step):
    for rotate in (kelvorin.rotate_dataset, baseline.rotate_dataset):
        with pytest.raises(ValueError, match="^interval_angle must be greater than 0$"):
            rotate(str(dataset), str(tmp_path / "out"), step)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("args", [(100.0, 50.0, 200.0, 150.0), (10.5, 3.25, 40.0, 47.75)])
@pytest.mark.parametrize("angle", [0.0, 30.0, 45.0, 90.0, -90.0, 180.0, 337.5])
def test_baseline_functions_agree_with_the_module(img, args, angle):
    assert baseline.rotate_xml(img, *args, angle) == kelvorin.rotate_xml(img, *args, angle)
    plain, nw, nh = baseline.rotate_image(img[:60, :80], angle)
    module, module_nw, module_nh = kelvorin.rotate_image(img[:60, :80], angle)
    assert (nw, nh) == (module_nw, module_nh)
    assert plain.shape == module.shape and (plain == module).all()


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


def test_floor_writes_the_module_tree(floor, dataset, tmp_path, capsys):
    module_out = run(kelvorin.rotate_dataset, capsys, dataset, tmp_path / "module", 30)
    done = subprocess.run([str(floor), str(dataset), str(tmp_path / "floor"), "30"],
                          capture_output=True, text=True, check=True)
    assert done.stderr.startswith("elapsed ")
    assert sorted(done.stdout.splitlines()) == sorted(module_out.splitlines())
    assert_same_tree(tmp_path / "module", tmp_path / "floor")
    # Run again: everything is there, every output is skipped.
    again = subprocess.run([str(floor), str(dataset), str(tmp_path / "floor"), "30"],
                           capture_output=True, text=True, check=True)
    assert all(line.endswith(": file exist!") for line in again.stdout.splitlines())
    assert_same_tree(tmp_path / "module", tmp_path / "floor")
