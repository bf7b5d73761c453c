"""``kelvorin rotate --interpolation``: the module's frame and canvas with another OpenCV filter."""

import cv2
import numpy as np
import pytest

import kelvorin
from commands import WALK_BOXES, command_walk, run, summary, tree
from dataset_fixtures import Spy, write_entry


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("dataset")
    for k, stem in enumerate(["a", "b", "c"]):
        write_entry(root, stem, width=60 + 10 * k, height=44 + 4 * k, seed=k)
    return root


@pytest.fixture(scope="module")
def lanczos(dataset, tmp_path_factory):
    return command_walk(dataset, tmp_path_factory.mktemp("lanczos"), 45)


@pytest.mark.parametrize("name, flag", [("cubic", cv2.INTER_CUBIC), ("linear", cv2.INTER_LINEAR)])
def test_the_tree_is_the_walks_with_the_filter_bound(dataset, lanczos, tmp_path, monkeypatch, name, flag):
    with monkeypatch.context() as patch:
        patch.setattr(kelvorin, "cv2", Spy(kelvorin.cv2, [], [], INTER_LANCZOS4=flag))
        expected = command_walk(dataset, tmp_path / "reference", 45)
    out = tmp_path / "out"
    result = run("rotate", dataset, out, "--step", 45, "--jobs", 3, "--interpolation", name, *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected
    assert summary(result) == (len(expected) // 2, 0)

    # Same frame and canvas, so the same boxes and sizes; other pixels.
    images = [p for p in expected if p.endswith(".jpg")]
    assert {p: expected[p] for p in expected if p.endswith(".xml")} == {
        p: lanczos[p] for p in lanczos if p.endswith(".xml")
    }
    decode = lambda data: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)  # noqa: E731
    assert all(decode(expected[p]).shape == decode(lanczos[p]).shape for p in images)
    # At right angles every filter samples the source's own pixels.
    oblique = {p for p in images if int(p[:-4].rsplit("_", 1)[1]) % 90}
    assert {p for p in images if expected[p] != lanczos[p]} == oblique and len(oblique) == 12


def test_a_resume_with_another_filter_is_refused(dataset, tmp_path):
    out = tmp_path / "out"
    assert run("rotate", dataset, out, "--step", 90, "--interpolation", "cubic").returncode == 0
    result = run("rotate", dataset, out, "--step", 90)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert "interpolation cubic" in line and "interpolation lanczos4" in line, line
    assert run("rotate", dataset, out, "--step", 90, "--interpolation", "cubic").returncode == 0
