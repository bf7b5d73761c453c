"""The command's scheduling: pieces of entries, shared cores, one decode per piece.

However the work is cut, the files are those of one ``rotate_dataset`` walk.
"""

import os
import re

import cv2
import pytest

import kelvorin
from commands import WALK_BOXES, command_walk, one_walk, run, summary, tree
from dataset_fixtures import Spy, recorded, snapshot, write_entry

from kelvorin_cli.run import make_output_dirs
from kelvorin_cli.naming import walk_angles
from kelvorin_cli.schedule import CoreShare, plan
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.worker import rotate_piece

# name: (entries, step, jobs); each is a shape where whole entries would leave
# cores idle at the end, so the plan cuts them into chunks of angles.
SHAPES = {
    "fewer entries than jobs": (2, 30, 4),
    "a long tail": (5, 45, 4),
}


@pytest.mark.parametrize(
    "entries, per_entry, workers",
    [(8, 12, 15), (48, 12, 15), (3, 4, 3), (2, 12, 4), (5, 8, 4), (1, 1, 4), (1000, 12, 15), (7, 12, 1)],
)
def test_a_plan_covers_every_output_once_in_the_walks_order(entries, per_entry, workers):
    names = [f"e{k}.xml" for k in range(entries)]
    pieces = plan(names, per_entry, workers)
    for name in names:
        chunks = [p.angles for p in pieces if p.entry == name]
        assert [k for c in chunks for k in c] == list(range(per_entry))  # once each, in order
        assert all(c.step == 1 for c in chunks)
    sizes = [len(p.angles) for p in pieces]
    assert sizes == sorted(sizes, reverse=True)  # the short pieces fill the end


@pytest.mark.parametrize(
    "entries, per_entry, workers, split",
    [
        (8, 12, 15, True),  # fewer entries than cores
        (48, 12, 15, True),  # 3.2 rounds of whole entries
        (3, 4, 3, False),  # one round exactly
        (1000, 12, 15, False),  # the tail is short anyway
        (7, 12, 1, False),  # one worker: nothing to balance
    ],
)
def test_entries_are_cut_only_where_it_ends_the_run_sooner(entries, per_entry, workers, split):
    pieces = plan([f"e{k}" for k in range(entries)], per_entry, workers)
    assert (len(pieces) > entries) == split


def test_the_free_cores_go_to_the_last_pieces():
    share = CoreShare(40, cpus=15, workers=15)
    counts = []
    for remaining in (40, 15, 14, 5, 2, 1):
        while share.unfinished > remaining:
            share.finished_one(share.unfinished % 15)  # the workers' own slots
        counts.append(share.threads())
    assert counts == [1, 1, 1, 3, 7, 15]
    share.finished_one(3)
    assert share.unfinished == 0 and share.threads() == 15


@pytest.fixture(scope="module", params=list(SHAPES))
def shape(request, tmp_path_factory):
    """A dataset of one of the SHAPES, its step and jobs, and its reference tree."""
    entries, step, jobs = SHAPES[request.param]
    root = tmp_path_factory.mktemp("shape")
    for k in range(entries):
        write_entry(root, f"s{k}", width=40 + 12 * k, height=36 + 6 * k, seed=k)
    names = [f"s{k}.xml" for k in range(entries)]
    assert len(plan(names, len(walk_angles(step)), jobs)) > entries  # the shape is cut
    return root, step, jobs, command_walk(root, tmp_path_factory.mktemp("reference"), step)


def test_a_cut_run_writes_the_tree_of_one_walk_and_resumes(shape, tmp_path):
    in_dir, step, jobs, expected = shape
    out = tmp_path / "out"
    args = ["rotate", in_dir, out, "--step", step, "--jobs", jobs, *WALK_BOXES]
    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected
    assert summary(result) == (len(expected) // 2, 0)

    # Outputs missing from several pieces are made again, and only they.
    angles = walk_angles(step)
    gone = [f"s0_{angles[1]}", f"s0_{angles[-1]}", f"s1_{angles[len(angles) // 2]}"]
    for name in gone:
        (out / "JPEGImages" / f"{name}.jpg").unlink()
    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert summary(result) == (len(gone), len(expected) // 2 - len(gone))
    assert tree(out) == expected


@pytest.mark.parametrize(
    "angles, decodes",
    # The copy at 0 degrees is decoded too: its annotation gives the image's size.
    [(None, 1), (range(0, 1), 1), (range(3, 7), 1), (range(11, 12), 1)],
)
def test_a_piece_decodes_its_source_once(in_dir, tmp_path, monkeypatch, angles, decodes):
    write_entry(in_dir, "a", width=64, height=48)
    expected = command_walk(in_dir, tmp_path / "reference", 30)
    log = []
    # The worker's piece takes OpenCV's imread when it is prepared.
    monkeypatch.setattr(cv2, "imread", recorded(log, "imread", cv2.imread))
    out = tmp_path / "out"
    make_output_dirs(str(out))
    result = rotate_piece("a.xml", str(in_dir), str(out), RunSettings(30), angles=angles)
    assert result.failure is None and not result.stopped
    assert len(log) == decodes
    wanted = [walk_angles(30)[k] for k in (angles or range(12))]
    assert (result.written, result.skipped) == (len(wanted), 0)
    names = {f"{d}/a_{a}.{ext}" for a in wanted for d, ext in (("JPEGImages", "jpg"), ("Annotations", "xml"))}
    assert snapshot(out) == {os.path.normpath(n): expected[os.path.normpath(n)] for n in names}


def test_the_walk_alone_decodes_at_every_turned_angle(in_dir, tmp_path, monkeypatch):
    # What the count above is measured against: the module's walk by itself.
    write_entry(in_dir, "a", width=64, height=48)
    log = []
    monkeypatch.setattr(kelvorin, "cv2", Spy(kelvorin.cv2, log, ["imread"]))
    one_walk(in_dir, tmp_path / "out", 30)
    assert len(log) == len(walk_angles(30)) - 1


def test_an_entry_failing_in_several_pieces_is_one_line(tmp_path, blocked):
    # One entry on four workers: a piece per angle, each failing alike (its
    # annotation cannot take its final name at any angle).
    write_entry(tmp_path / "in", "garbled")
    blocked(tmp_path / "out", "garbled", [0, 90, 180, 270], "--step", 90)
    assert len(plan(["garbled.xml"], 4, 4)) == 4
    result = run("rotate", tmp_path / "in", tmp_path / "out", "--step", 90, "--jobs", 4)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    # The first failing piece to end stops the others, whichever angle it has;
    assert re.match(r"kelvorin: entry 'garbled', angle (0|90|180|270), file ", line), line
    written, skipped = summary(result)
    assert written <= 1 and skipped == 0
