"""bench/breakdown.py measures the command's own work: the worker's parts with its timers write
the files that kelvorin_cli.worker.rotate_piece writes, byte for byte, and the parts and glue add
up to the total without counting any time twice."""

import sys
import time
from pathlib import Path

import cv2
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import breakdown  # noqa: E402
import measure  # noqa: E402
from kelvorin_cli import worker  # noqa: E402


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("breakdown") / "in"
    measure.make_data.make_dataset(root, 2, 64, 48, seed=3, prefix="a")
    measure.make_data.make_dataset(root, 1, 120, 90, seed=4, prefix="b")
    return root


@pytest.fixture
def opencv_threads():
    threads = cv2.getNumThreads()
    yield
    worker.use_opencv_threads(threads)


def entries(in_dir):
    return sorted(p.name for p in (in_dir / "Annotations").iterdir())


@pytest.mark.parametrize("variant", ["timed", "untimed"])
def test_pieces_write_what_the_worker_writes(dataset, tmp_path, opencv_threads, variant):
    breakdown.run_variant("worker", dataset, tmp_path / "worker", entries(dataset))
    measured = breakdown.run_variant(variant, dataset, tmp_path / variant, entries(dataset))
    assert measured["outputs"] == 3 * measure.ANGLES
    assert measure.compare_trees(tmp_path / "worker", tmp_path / variant) == []
    assert not [p for p in (tmp_path / variant).rglob(".*")]  # no temporary left behind


def test_parts_and_glue_make_the_total(dataset, tmp_path, opencv_threads):
    measured = breakdown.run_variant("timed", dataset, tmp_path / "out", entries(dataset))
    for kind in ("wall", "cpu"):
        split = breakdown.with_glue(measured[f"parts_{kind}"], measured[kind])
        assert split["glue"] >= 0
        assert sum(split.values()) == pytest.approx(measured[kind], rel=1e-9)
    parts = measured["parts_wall"]
    # Every part of a rotated output was reached through the piece's choices.
    assert all(parts[p] > 0 for p in ("decode", "warp", "encode", "parse", "rewrite", "write",
                                      "close, rename", "file syncs", "dir syncs", "set-up"))


def test_a_timed_call_inside_another_is_charged_once():
    clock = breakdown.Clock()
    inner = clock.timed("decode", lambda: time.sleep(0.02))
    outer = clock.timed("warp", inner)
    started = time.perf_counter()
    outer()
    mark = clock.mark()
    inner()
    clock.since("rewrite", mark)
    total = time.perf_counter() - started
    assert clock.wall["decode"] >= 0.04
    assert clock.wall["warp"] < 0.02 and clock.wall["rewrite"] < 0.02  # the sleeps are decode's
    assert sum(clock.wall.values()) <= total


def test_parts_beyond_the_total_are_refused():
    with pytest.raises(ValueError, match="exceed the total"):
        breakdown.with_glue({"decode": 0.6, "warp": 0.5}, 1.0)
