"""OUT is the command's own: it writes only into directories of OUT's own,
replaces or skips only regular files at its outputs' names, and takes no
dataset it did not write. Every hostile case is made from real links, FIFOs
and device nodes in the test's own folder, and checks what is on disk
afterwards, inside OUT and outside it (the links' targets, IN).
"""

import hashlib
import os
import shutil
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from commands import WALK_BOXES, main, run
from dataset_fixtures import HOSTILE_TARGETS, plant, snapshot, state, write_entry

from kelvorin_cli import cli
from kelvorin_cli.settings import RECORD_NAME, RunSettings
from kelvorin_cli.worker import rotate_piece

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dataset"
ROTATE = ("--step", 90, *WALK_BOXES, "-q")
SWAPPED = ("are IN_DIR and OUT_DIR swapped? Give a new or empty OUT_DIR; nothing was written")


def hashes(root):
    """{relative path: SHA-256} of every file under root."""
    return {path: hashlib.sha256(data).hexdigest() for path, data in snapshot(root).items()}


def refused(capsys, watched, *args):
    """The stderr lines of an in-process command that must exit 2 leaving
    everything under `watched` as it was."""
    before = state(watched)
    code, lines = main(capsys, *args)
    assert code == 2, lines
    assert state(watched) == before
    return lines


def write_masks(root, stem, width, height):
    for folder in ("SegmentationClass", "SegmentationObject"):
        (root / folder).mkdir(exist_ok=True)
        labels = np.zeros((height, width), np.uint8)
        labels[4:height // 2, 4:width // 2] = 1
        Image.fromarray(labels, mode="P").save(root / folder / f"{stem}.png")


@pytest.fixture
def source(tmp_path):
    """IN: two entries, masks of a, lists in Main/ and Segmentation/."""
    root = tmp_path / "in"
    for k, stem in enumerate(["a", "b"]):
        write_entry(root, stem, width=40 + 8 * k, height=32, seed=k)
    write_masks(root, "a", 40, 32)
    for folder, ids in (("Main", "a\nb\n"), ("Segmentation", "a\n")):
        (root / "ImageSets" / folder).mkdir(parents=True)
        (root / "ImageSets" / folder / "train.txt").write_text(ids)
    return root


@pytest.fixture
def rotated(source, tmp_path, capsys):
    out = tmp_path / "out"
    assert main(capsys, "rotate", source, out, *ROTATE) == (0, [])
    return out


# --- a dataset the command did not write -------------------------------------------------------


def test_the_swapped_run_is_refused_and_leaves_the_source_byte_identical(tmp_path, capsys):
    source, out = tmp_path / "VOC", tmp_path / "rotated"
    shutil.copytree(EXAMPLE, source)
    assert main(capsys, "rotate", source, out, "--step", 90, "-q") == (0, [])
    before = hashes(source), hashes(out), state(tmp_path)
    code, lines = main(capsys, "rotate", out, source, "--step", 30)  # OUT and IN the wrong way round
    assert code == 2
    assert lines == [
        f"kelvorin: OUT_DIR {str(source)!r} holds a dataset that kelvorin rotate did not write (JPEGImages/, "
        f"Annotations/, SegmentationClass/, SegmentationObject/ and ImageSets/ with files, and no {RECORD_NAME}): "
        f"{SWAPPED}"
    ]
    assert (hashes(source), hashes(out), state(tmp_path)) == before


@pytest.mark.parametrize("folder, name", [
    ("JPEGImages", "holiday.jpg"),
    ("Annotations", "holiday.xml"),
    ("ImageSets", "Main/train.txt"),
    ("SegmentationClass", "holiday.png"),
    ("SegmentationObject", "deep/holiday.png"),
])
def test_an_out_holding_a_dataset_without_a_record_is_refused(source, tmp_path, capsys, folder, name):
    out = tmp_path / "mine"
    (out / folder / name).parent.mkdir(parents=True)
    (out / folder / name).write_bytes(b"mine")
    assert refused(capsys, tmp_path, "rotate", source, out, *ROTATE) == [
        f"kelvorin: OUT_DIR {str(out)!r} holds a dataset that kelvorin rotate did not write "
        f"({folder}/ with files, and no {RECORD_NAME}): {SWAPPED}"]


def empty_folders(out):  # what a first run killed before its record leaves
    for folder in ("JPEGImages", "Annotations"):
        (out / folder).mkdir(parents=True)


def hidden_only(out):
    empty_folders(out)
    (out / "JPEGImages" / ".DS_Store").write_bytes(b"finder")


@pytest.mark.parametrize("make", [lambda out: None, Path.mkdir, empty_folders, hidden_only],
                         ids=["missing", "empty", "empty folders", "hidden files only"])
def test_a_new_or_empty_out_is_written(source, rotated, tmp_path, capsys, make):
    out = tmp_path / "new"
    make(out)
    assert main(capsys, "rotate", source, out, *ROTATE) == (0, [])
    written = {p: h for p, h in hashes(out).items() if p not in (RECORD_NAME, "JPEGImages/.DS_Store")}
    assert written == {p: h for p, h in hashes(rotated).items() if p != RECORD_NAME}


def test_the_commands_own_out_is_resumed(source, rotated, capsys):
    (rotated / "JPEGImages" / "b_180.jpg").unlink()
    before = hashes(rotated)
    assert cli.main(["rotate", str(source), str(rotated), "--step", "90", *WALK_BOXES]) == 0
    assert capsys.readouterr().out.startswith("1 written, 7 skipped")
    assert hashes(rotated).keys() == before.keys() | {"JPEGImages/b_180.jpg"}


# --- directories below OUT that are not OUT's own ------------------------------------------------


def link(path, target):
    """`path` made a symbolic link to `target`, whatever was there."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()
    path.symlink_to(target)
    return target


def other_project(tmp_path, folder, ext):
    """Another project's folder, holding files named like outputs."""
    project = tmp_path / "project" / folder
    project.mkdir(parents=True)
    for name in (f"a_0{ext}", f"a_90{ext}", f"b_90{ext}", f"notes{ext}"):
        (project / name).write_bytes(b"another project's")
    return project


LINKED_DIRECTORIES = {
    "ImageSets/Main to IN's": lambda tmp, out, src: link(out / "ImageSets/Main", src / "ImageSets/Main"),
    "ImageSets/Segmentation to IN's": lambda tmp, out, src: link(out / "ImageSets/Segmentation",
                                                                 src / "ImageSets/Segmentation"),
    "ImageSets to another project's": lambda tmp, out, src: link(out / "ImageSets", other_project(tmp, "sets", ".txt")),
    "Annotations to another project's": lambda tmp, out, src: link(out / "Annotations",
                                                                   other_project(tmp, "xml", ".xml")),
    "JPEGImages to photos/": lambda tmp, out, src: link(out / "JPEGImages", other_project(tmp, "photos", ".jpg")),
    "SegmentationObject to another project's": lambda tmp, out, src: link(out / "SegmentationObject",
                                                                          other_project(tmp, "masks", ".png")),
    "ImageSets/Main dangling": lambda tmp, out, src: link(out / "ImageSets/Main", tmp / "nowhere"),
}


@pytest.mark.parametrize("resume", [False, True], ids=["new OUT", "resume"])
@pytest.mark.parametrize("case", LINKED_DIRECTORIES)
def test_a_link_below_out_is_refused_and_left(source, tmp_path, capsys, case, resume):
    out = tmp_path / "out"
    if resume:
        assert main(capsys, "rotate", source, out, *ROTATE) == (0, [])
    else:
        out.mkdir()
    target = LINKED_DIRECTORIES[case](tmp_path, out, source)
    path = next(p for p in (out / "ImageSets/Main", out / "ImageSets/Segmentation", *out.iterdir()) if p.is_symlink())
    # Watched: inside OUT, at the link's target and in IN.
    assert refused(capsys, tmp_path, "rotate", source, out, *ROTATE) == [
        f"kelvorin: OUT_DIR {str(out)!r}: {str(path)!r} is a symbolic link to {str(target)!r}; "
        "kelvorin rotate writes only into directories of OUT_DIR's own: left as it is"]


def test_a_bind_mount_of_ins_lists_below_out_is_refused(source, tmp_path, capsys, bind_mount):
    out = tmp_path / "out"
    (out / "ImageSets").mkdir(parents=True)
    bind_mount(source / "ImageSets" / "Main", out / "ImageSets" / "Main")
    assert refused(capsys, source, "rotate", source, out, *ROTATE) == [
        f"kelvorin: OUT_DIR {str(out)!r}: {str(out / 'ImageSets/Main')!r} is the source directory "
        f"{str(source / 'ImageSets/Main')!r} under another name (a bind mount?): left as it is"]
    assert sorted(os.listdir(out)) == ["ImageSets"]


# --- final names that hold no regular file -------------------------------------------------------


def replace_by(kind, path):
    """Puts a `kind` of object at `path` (in the test's folder only), in place
    of the file there; returns what the command's line calls it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    plant(kind, path)
    return HOSTILE_TARGETS[kind]


KINDS = ["symbolic link", "dangling link", "FIFO", "device", "directory"]
FINAL_NAMES = ["JPEGImages/a_90.jpg", "Annotations/a_90.xml", "SegmentationClass/a_90.png",
               "SegmentationObject/a_180.png", "ImageSets/Segmentation/train.txt", RECORD_NAME]


@pytest.mark.parametrize("resume", [False, True], ids=["new OUT", "resume"])
@pytest.mark.parametrize("name", FINAL_NAMES)
@pytest.mark.parametrize("kind", KINDS)
def test_an_object_at_a_final_name_is_refused_and_left(source, tmp_path, capsys, kind, name, resume):
    out = tmp_path / "out"
    if resume:
        assert main(capsys, "rotate", source, out, *ROTATE) == (0, [])
    what = replace_by(kind, out / name)
    before = state(tmp_path)
    if kind == "FIFO":  # in a process of its own, with a deadline: a FIFO opened by mistake would wait for ever
        result = run("rotate", source, out, *ROTATE, timeout=60)
        code, lines = result.returncode, result.stderr.splitlines()
    else:
        code, lines = main(capsys, "rotate", source, out, *ROTATE)
    assert code == 2
    assert lines == [f"kelvorin: {str(out / name)!r} is {what}, not a regular file: left as it is"]
    assert state(tmp_path) == before


@pytest.mark.parametrize("name, beside", [
    ("JPEGImages/a_90.jpg", ()),  # the output's test of what exists
    ("Annotations/a_90.xml", ("JPEGImages/a_90.jpg",)),  # the same, its image in place
    ("Annotations/a_90.xml", ()),  # the rename onto it: its image was just written
    ("SegmentationClass/a_90.png", ("JPEGImages/a_90.jpg", "Annotations/a_90.xml")),  # the masks' test
])
@pytest.mark.parametrize("kind", KINDS)
def test_a_task_refuses_an_object_at_its_output_names(source, rotated, tmp_path, kind, name, beside):
    # Where something appears at an output's name after the run's check: the
    # task itself neither skips it nor replaces it.
    for path in ("JPEGImages/a_90.jpg", "Annotations/a_90.xml", "SegmentationClass/a_90.png"):
        if path not in beside:
            (rotated / path).unlink()
    what = replace_by(kind, rotated / name)
    before = state(tmp_path)
    result = rotate_piece("a.xml", str(source), str(rotated), RunSettings(step=90), angles=range(1, 2))
    assert result.failure is not None and result.failure.kind == "NotRegularFile", result
    assert f"{str(rotated / name)!r} is {what}, not a regular file: left as it is" in result.failure.message
    assert result.masks_skipped == 0
    after = state(tmp_path)
    made = set(after) - set(before)
    assert made <= {"out/JPEGImages/a_90.jpg"} and not any(os.path.basename(p).startswith(".") for p in made)
    assert {p: v for p, v in after.items() if p not in made} == before


# --- verify reports them ----------------------------------------------------------------------------


@pytest.mark.parametrize("repair", [False, True])
@pytest.mark.parametrize("name, make, says", [
    ("JPEGImages/a_90.jpg", lambda p, tmp: link(p, shutil.copy(p, tmp / "copy.jpg")),
     "is a symbolic link to {target!r}, not a file of kelvorin rotate"),
    ("Annotations/b_0.xml", lambda p, tmp: link(p, tmp / "nowhere"),
     "is a symbolic link to {target!r}, not a file of kelvorin rotate"),
    ("ImageSets/Main", lambda p, tmp: link(p, tmp / "in" / "ImageSets" / "Main"),
     "is a symbolic link to {target!r}, not a directory of kelvorin rotate"),
    ("SegmentationClass/a_90.png", lambda p, tmp: replace_by("device", p) and None,
     "mask is a character device, not a regular file"),
    ("JPEGImages/a_180.jpg", lambda p, tmp: replace_by("FIFO", p) and None,
     "image is a FIFO, not a regular file"),
])
def test_verify_reports_what_rotate_refuses_and_leaves_it(rotated, tmp_path, name, make, says, repair):
    path = rotated / name
    target = make(path, tmp_path)
    before = state(tmp_path)
    result = run("verify", *(["--repair"] if repair else []), rotated, timeout=60)
    assert result.returncode == 1, result.stderr
    expected = f"{path}: {says.format(target=str(target))}"
    assert any(line.startswith(expected) for line in result.stdout.splitlines()), result.stdout
    after = state(tmp_path)
    assert after[os.path.relpath(path, tmp_path)] == before[os.path.relpath(path, tmp_path)]
    assert {p: v for p, v in after.items() if not p.startswith("out/")} == {
        p: v for p, v in before.items() if not p.startswith("out/")}  # nothing outside OUT touched
    if not repair:
        assert after == before


@pytest.mark.parametrize("ids", [
    "ghost\na_90\n",  # the user's own ids and one rotated id
    "a_90\n",  # one rotated id alone: a run lists every angle of an id
    "a_0\na_90\nb_0\n",  # every angle of no entry
])
def test_repair_keeps_a_users_list_naming_rotated_ids(rotated, capsys, ids):
    mine = rotated / "ImageSets" / "Main" / "favourites.txt"
    mine.write_text(ids)
    for path in ("JPEGImages/a_90.jpg", "Annotations/a_90.xml"):
        (rotated / path).unlink()  # so that the list lacks files: a problem that --repair looks at
    assert cli.main(["verify", "--repair", str(rotated)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert mine.read_text() == ids
    assert any(line.startswith(f"{mine}: ") and line.endswith("(left as it is: not a file that kelvorin rotate writes)")
               for line in lines), lines
    assert not (rotated / "ImageSets" / "Main" / "train.txt").exists()  # the run's own list goes


# --- preview -o --------------------------------------------------------------------------------------


@pytest.mark.parametrize("output, inside", [
    ("JPEGImages/a_0.jpg", "JPEGImages"),
    ("JPEGImages/sheet.png", "JPEGImages"),
    ("Annotations/sheet.png", "Annotations"),
    ("SegmentationObject/sheet.png", "SegmentationObject"),
    ("ImageSets/Main/sheet.png", "ImageSets"),
    ("alias/JPEGImages/sheet.png", "JPEGImages"),  # through a link to OUT
])
def test_preview_refuses_an_output_inside_a_folder_of_the_commands_tree(rotated, tmp_path, capsys, output, inside):
    (rotated / "alias").symlink_to(rotated)
    assert refused(capsys, tmp_path, "preview", rotated, "-o", rotated / output) == [
        f"kelvorin: --output {str(rotated / output)!r} is inside {inside}/ of the dataset that "
        f"kelvorin rotate wrote in {str(rotated)!r}: write the sheet elsewhere"]


def test_preview_refuses_the_record_and_writes_beside_the_folders(rotated, tmp_path, capsys):
    before = state(tmp_path)
    assert refused(capsys, tmp_path, "preview", rotated, "-o", rotated / RECORD_NAME) == [
        f"kelvorin: --output {str(rotated / RECORD_NAME)!r} is a file of kelvorin rotate's tree "
        f"{str(rotated)!r}: write the sheet elsewhere"]
    assert main(capsys, "preview", rotated, "-o", rotated / "sheet.png")[0] == 0
    assert set(state(tmp_path)) - set(before) == {"out/sheet.png"}
