"""``kelvorin verify``: real damaged files are found, one line each, and
``--repair`` plus a rerun gives back the tree of one walk."""

import os
import re
import shlex

import numpy as np
import pytest
from PIL import Image

from commands import WALK_BOXES, command_walk, run, tree
from dataset_fixtures import copy_of, cut, snapshot, voc, write_entry

from kelvorin_cli.files import temporary_name

VERDICT = re.compile(r"^(\d+) pairs checked, (\d+) problems?(, (\d+) files removed)?$")


def edit(path, old, new):
    text = path.read_text()
    assert re.search(old, text), text
    path.write_text(re.sub(old, new, text, count=1))


def canvas_width(annotation):
    return int(re.search(r"<width>(\d+)</width>", annotation.read_text())[1])


# (file damaged, how, what the line says)
DAMAGE = [
    ("JPEGImages/a_90.jpg", lambda p: cut(p, 0.5), "image does not decode: "),  # in its header
    ("JPEGImages/a_180.jpg", lambda p: cut(p, 0.9), "image does not decode: Premature end of JPEG file"),
    ("JPEGImages/b_180.jpg", lambda p: p.write_bytes(b""), "empty image file"),
    ("JPEGImages/b_270.jpg", lambda p: p.write_bytes(b"GIF89a not really"), "not an image file"),
    ("Annotations/c_270.xml", lambda p: p.write_text("<annotation><object>"), "annotation does not parse"),
    ("Annotations/a_270.xml", lambda p: edit(p, r"<width>\d+<", "<width>7<"), "differs from its image's"),
    ("Annotations/c_90.xml", lambda p: edit(p, r"<xmax>\d+<", f"<xmax>{canvas_width(p) + 2}<"), "leaves the"),
    ("Annotations/c_180.xml", lambda p: edit(p, r"<ymin>\d+</ymin>", "<ymin>-1</ymin>"), "leaves the"),
    ("Annotations/b_0.xml", lambda p: edit(p, r"<xmin>\d+</xmin>", ""), "bndbox without xmin"),
    ("Annotations/b_90.xml", lambda p: p.unlink(), None),  # reported on its image
]


def test_damage_is_found_repaired_and_rewritten(small, tmp_path):
    out = tmp_path / "out"
    expected = command_walk(small, tmp_path / "reference", 90)
    assert run("rotate", small, out, "--step", 90, *WALK_BOXES).returncode == 0
    clean = run("verify", out)
    assert (clean.returncode, clean.stdout) == (0, "12 pairs checked, 0 problems\n")

    for name, damage, _ in DAMAGE:
        damage(out / name)
    stale = out / "Annotations" / temporary_name("a_90.xml")
    stale.write_text("<annotation>")
    result = run("verify", out)
    assert result.returncode == 1 and result.stderr == ""
    *lines, last = result.stdout.splitlines()
    wanted = [(str(out / name), message) for name, _, message in DAMAGE if message]
    wanted += [(str(out / "JPEGImages/b_90.jpg"), f"its annotation '{out / 'Annotations/b_90.xml'}' is missing"),
               (str(stale), "temporary file left by an interrupted write")]
    for path, message in wanted:
        assert any(line.startswith(f"{path}: ") and message in line for line in lines), (path, lines)
    assert len(lines) == len(wanted), lines
    assert VERDICT.match(last).groups()[:2] == ("12", str(len(wanted)))

    repaired = run("verify", "--repair", out)
    assert repaired.returncode == 1
    assert repaired.stdout.splitlines()[:-1] == lines
    assert VERDICT.match(repaired.stdout.splitlines()[-1])[4] == str(2 * (len(DAMAGE) - 1) + 1 + 1)
    again = run("verify", out)  # the removed outputs are the run's to write again
    assert again.returncode == 1
    assert again.stdout.splitlines() == [
        f"{out}: the kelvorin rotate run that writes it has not finished; run "
        f"`{shlex.join(['kelvorin', 'rotate', str(small), str(out), '--step', '90', *WALK_BOXES])}` "
        "again to finish it",
        f"{12 - len(DAMAGE)} pairs checked, 1 problem",
    ]

    rerun = run("rotate", small, out, "--step", 90, *WALK_BOXES)
    assert rerun.returncode == 0, rerun.stderr
    assert tree(out) == expected
    assert run("verify", out).stdout == "12 pairs checked, 0 problems\n"


@pytest.mark.parametrize("boxes", [WALK_BOXES, []], ids=["the walk's", "the command's default"])
def test_boxes_written_on_the_image_edges_are_not_damage(tmp_path, boxes):
    # Boxes of the whole picture, 1-based and 0-based: the module's midpoint
    # rule puts them at 0 and canvas + 1 at some angles.
    root = tmp_path / "in"
    for stem, (w, h) in {"wide": (64, 36), "tall": (30, 70), "odd": (51, 49)}.items():
        write_entry(root, stem, width=w, height=h,
                    xml=voc(stem, w, h, [(1, 1, w, h), (0, 0, w, h), (1, 1, 2, 2), (w - 1, h - 1, w, h)]))
    out = tmp_path / "out"
    assert run("rotate", root, out, "--step", 7.5, *boxes).returncode == 0
    result = run("verify", out)
    assert (result.returncode, result.stdout) == (0, f"{3 * 48} pairs checked, 0 problems\n"), result.stdout


def test_a_source_dataset_reports_unreadable_sources_and_is_never_repaired(small, tmp_path):
    root = copy_of(small, tmp_path / "in")
    cut(root / "JPEGImages" / "a.jpg", 0.6)
    (root / "JPEGImages" / "b.jpg").write_bytes(b"")
    result = run("verify", root)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"{root / 'JPEGImages' / 'a.jpg'}: image does not decode: Premature end of JPEG file",
        f"{root / 'JPEGImages' / 'b.jpg'}: empty image file",
        "3 pairs checked, 2 problems",
    ]
    before = snapshot(root)
    refused = run("verify", "--repair", root)
    assert refused.returncode == 2
    assert refused.stderr.splitlines() == [
        f"kelvorin: --repair removes files only where kelvorin rotate wrote them; '{root}' has no .kelvorin.json"
    ]
    assert snapshot(root) == before


@pytest.mark.parametrize("angles", [["--angles=-10,0,10"], ["--random", "2", "--max-angle", "15", "--seed", "4"]])
def test_repair_knows_the_outputs_of_listed_and_random_angles(small, tmp_path, angles):
    out = tmp_path / "out"
    assert run("rotate", small, out, *angles).returncode == 0
    expected = tree(out)
    damaged = sorted(n for n in os.listdir(out / "JPEGImages") if not n.endswith("_0.jpg"))[0]
    cut(out / "JPEGImages" / damaged, 0.5)
    repaired = run("verify", "--repair", out)
    assert repaired.returncode == 1 and not (out / "JPEGImages" / damaged).exists(), repaired.stdout
    assert run("rotate", small, out, *angles).returncode == 0
    assert tree(out) == expected


def segmented(root, lists):
    """Entries a, b (masks in both folders) and c (none), with the lists of
    ImageSets/ where `lists`."""
    for k, stem in enumerate("abc"):
        write_entry(root, stem, width=40 + 8 * k, height=32, seed=k)
    for stem, width in (("a", 40), ("b", 48)):
        labels = np.zeros((32, width), np.uint8)
        labels[4:20, 6:30] = 1
        for folder in ("SegmentationClass", "SegmentationObject"):
            (root / folder).mkdir(exist_ok=True)
            Image.fromarray(labels, "L").save(root / folder / f"{stem}.png")
    if lists:
        for path, ids in (("Main/train.txt", "abc"), ("Segmentation/train.txt", "ab")):
            (root / "ImageSets" / path).parent.mkdir(parents=True, exist_ok=True)
            (root / "ImageSets" / path).write_text("".join(f"{i}\n" for i in ids))
    return root


MISSING = "is missing, with its annotation: the kelvorin rotate run writes both for entry"
BESIDE = "is missing beside its image: the run turns the mask of entry"


# (files removed from a finished tree, the lines verify gives: path and what it says)
REMOVED = [
    (["JPEGImages/c_90.jpg", "Annotations/c_90.xml"], [("JPEGImages/c_90.jpg", MISSING)]),
    (["SegmentationObject/a_90.png"], [("SegmentationObject/a_90.png", BESIDE)]),
    (["SegmentationClass/b_180.png", "SegmentationObject/b_180.png"],
     [("SegmentationClass/b_180.png", BESIDE), ("SegmentationObject/b_180.png", BESIDE)]),
    (["JPEGImages/a_270.jpg", "Annotations/a_270.xml", "SegmentationClass/a_270.png", "SegmentationObject/a_270.png"],
     [("JPEGImages/a_270.jpg", MISSING)]),
]


@pytest.mark.parametrize("lists", [False, True], ids=["no lists", "lists"])
@pytest.mark.parametrize("removed, lines", REMOVED, ids=lambda v: v[0] if isinstance(v[0], str) else None)
def test_a_finished_tree_names_what_it_lacks_until_a_resume_writes_it(tmp_path, lists, removed, lines):
    source = segmented(tmp_path / "in", lists)
    out = tmp_path / "out"
    assert run("rotate", source, out, "--step", 90).returncode == 0
    expected = tree(out)
    for name in removed:
        (out / name).unlink()
    result = run("verify", out)
    assert result.returncode == 1
    got = result.stdout.splitlines()[:-1]
    lines_of = [line for line in got if not line.startswith(f"{out / 'ImageSets'}")]  # the lists' own check
    assert [line.split(": ", 1)[0] for line in lines_of] == [str(out / path) for path, _ in lines], got
    assert all(message in line for line, (_, message) in zip(lines_of, lines)), got

    repaired = run("verify", "--repair", out)
    assert repaired.returncode == 1
    after = run("verify", out)  # nothing of it was there to remove: the record says a resume is due
    assert after.returncode == 1
    assert "the kelvorin rotate run that writes it has not finished" in after.stdout.splitlines()[0]
    assert run("rotate", source, out, "--step", 90).returncode == 0
    assert tree(out) == expected
    assert run("verify", out).stdout == "12 pairs checked, 0 problems\n"


@pytest.mark.parametrize("clip", ["--clip", "--no-clip"])
@pytest.mark.parametrize("boxes", ["midpoints", "ellipse", "corners"])
def test_a_repaired_tree_of_sources_boxes_beyond_their_image_verifies_once_restored(tmp_path, clip, boxes):
    root = tmp_path / "in"
    write_entry(root, "over", width=48, height=32, xml=voc("over", 48, 32, [(2, 2, 60, 30), (-5, 3, 20, 40)]))
    write_entry(root, "plain", width=40, height=32, seed=1)
    out = tmp_path / "out"
    args = ("rotate", root, out, "--step", 30, "--boxes", boxes, clip)
    assert run(*args).returncode == 0
    assert run("verify", out).stdout == "24 pairs checked, 0 problems\n"
    expected = tree(out)

    # Damage beyond what the source reaches is still damage, in either entry.
    for stem in ("over", "plain"):
        annotation = out / "Annotations" / f"{stem}_60.xml"
        edit(annotation, r"<xmax>[-\d]+<", f"<xmax>{canvas_width(annotation) + 60}<")
    result = run("verify", out)
    assert result.returncode == 1
    assert [line.split(": ")[0] for line in result.stdout.splitlines()[:-1]] == [
        str(out / "Annotations" / f"{stem}_60.xml") for stem in ("over", "plain")
    ]
    assert run("verify", "--repair", out).returncode == 1
    assert run(*args).returncode == 0
    assert tree(out) == expected
    assert run("verify", out).stdout == "24 pairs checked, 0 problems\n"


def test_a_file_name_with_a_newline_is_one_line(small, tmp_path):
    root = copy_of(small, tmp_path / "in")
    write_entry(root, "two\nlines", width=40, height=32)
    out = tmp_path / "out"
    assert run("rotate", root, out, "--step", 90).returncode == 0
    (out / "JPEGImages" / "two\nlines_90.jpg").write_bytes(b"")
    result = run("verify", out)
    assert result.stdout.splitlines() == [
        f"{out / 'JPEGImages'}/two\\nlines_90.jpg: empty image file", "16 pairs checked, 1 problem"
    ]
