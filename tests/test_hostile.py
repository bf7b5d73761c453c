"""The command used as a hostile user would: it writes only its own regular
files, removes only its own outputs, refuses aliases of its sources, and never
waits on a FIFO. Every case checks what is on disk afterwards.

Runs go through ``cli.main`` in-process where nothing can block, and through
the installed command with a timeout where a hang is what is ruled out.
"""

import json
import os
import re

import pytest

from commands import WALK_BOXES, main, run
from dataset_fixtures import HOSTILE_TARGETS, plant, state, write_entry

from kelvorin_cli import cli
from kelvorin_cli.files import NotRegularFile, write_bytes
from kelvorin_cli.layout import RECORD_NAME

@pytest.fixture
def source(tmp_path):
    root = tmp_path / "in"
    for k, stem in enumerate(["a", "b"]):
        write_entry(root, stem, width=40 + 8 * k, height=32, seed=k)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("a\nb\n")
    return root


@pytest.fixture
def rotated(source, tmp_path, capsys):
    """OUT of one rotate run over `source` at step 90."""
    out = tmp_path / "out"
    assert main(capsys, "rotate", source, out, "--step", 90, *WALK_BOXES)[0] == 0
    return out


# --- the write path: only regular files are replaced -----------------------------------------------


@pytest.mark.parametrize("kind", HOSTILE_TARGETS)
def test_the_write_path_refuses_a_target_that_is_no_regular_file(tmp_path, kind):
    target = plant(kind, tmp_path / "sheet.png")
    before = state(tmp_path)
    with pytest.raises(NotRegularFile, match=f"is {HOSTILE_TARGETS[kind]}, not a regular file: left as it is"):
        write_bytes(target, b"data")
    assert state(tmp_path) == before  # no temporary left either


def test_the_write_path_still_replaces_a_regular_file(tmp_path):
    (tmp_path / "sheet.png").write_bytes(b"old")
    write_bytes(tmp_path / "sheet.png", b"new")
    assert state(tmp_path) == {"sheet.png": ("file", b"new")}


@pytest.mark.parametrize("kind", HOSTILE_TARGETS)
def test_preview_refuses_an_output_that_is_no_regular_file(source, tmp_path, capsys, kind):
    target = plant(kind, tmp_path / "sheet.png")
    before = state(tmp_path)
    code, lines = main(capsys, "preview", source, "-o", target)
    assert code == 2
    assert lines == [f"kelvorin: {str(target)!r} is {HOSTILE_TARGETS[kind]}, not a regular file: left as it is"]
    assert state(tmp_path) == before


# --- names in OUT that every run writes --------------------------------------------------------------


@pytest.mark.parametrize("name", [".kelvorin.lock", RECORD_NAME, "ImageSets/Main/train.txt"])
@pytest.mark.parametrize("kind", ["FIFO", "symbolic link", "directory"])
def test_rotate_refuses_an_out_whose_own_names_hold_other_files(source, tmp_path, name, kind):
    out = tmp_path / "out"
    (out / name).parent.mkdir(parents=True)
    plant(kind, out / name)
    before = state(tmp_path)
    # In a process of its own: a FIFO read by mistake would block for ever.
    result = run("rotate", source, out, "--step", 90, timeout=60)
    assert result.returncode == 2, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"kelvorin: {str(out / name)!r} is a ") and line.endswith(", not a regular file: left as it is")
    assert state(tmp_path) == before  # not one output, nor an output directory


# --- verify: regular files only, never a read that waits ---------------------------------------------------


@pytest.mark.parametrize("fifos", [
    ["JPEGImages/a_90.jpg", "Annotations/a_90.xml"],  # a pair of FIFOs
    ["Annotations/b_0.xml"],
    ["SegmentationClass/a_90.png"],
    ["ImageSets/Main/train.txt"],
])
@pytest.mark.parametrize("repair", [False, True])
def test_verify_reports_fifos_and_leaves_them(rotated, fifos, repair):
    for name in fifos:
        path = rotated / name
        path.parent.mkdir(exist_ok=True)
        if path.exists():
            path.unlink()
        os.mkfifo(path)
    before = state(rotated)
    result = run("verify", *(["--repair"] if repair else []), rotated, timeout=60)
    assert result.returncode == 1, result.stderr
    for name in fifos:
        assert any(line.startswith(f"{rotated / name}: ") and "is a FIFO, not a regular file" in line
                   for line in result.stdout.splitlines()), result.stdout
    after = state(rotated)
    for name in fifos:
        assert after[name] == before[name]  # still a FIFO
    if not repair:
        assert after == before


# --- verify --repair removes only the run's own files ---------------------------------------------------


def jpeg(path):
    write_entry(path.parent.parent, path.stem, 16, 12, xml="<annotation/>")
    os.remove(path.parent.parent / "Annotations" / f"{path.stem}.xml")


def test_repair_removes_damaged_outputs_and_leaves_the_users_files(rotated, capsys):
    own = {
        "JPEGImages/holiday.jpg": None,  # an image without annotation, not an output name
        "Annotations/notes.xml": b"<annotation>",  # broken and unpaired
        "ImageSets/Main/mine.txt": b"ghost\n",  # names no file, and no rotated id
        "SegmentationClass/logo.png": b"",  # an empty mask without image
        "JPEGImages/a_45.jpg": b"",  # the run's naming, but not of its angles
    }
    for name, data in own.items():
        (rotated / name).parent.mkdir(exist_ok=True)
        if data is None:
            jpeg(rotated / name)
        else:
            (rotated / name).write_bytes(data)
    damaged = {
        "JPEGImages/a_90.jpg": b"",  # removed with its annotation
        "SegmentationClass/b_180.png": b"",  # a damaged mask
        "ImageSets/Main/lost.txt": b"zz_0\nzz_90\nzz_180\nzz_270\n",  # a list of the run's ids whose files are gone
    }
    for name, data in damaged.items():
        (rotated / name).write_bytes(data)
    before = state(rotated)
    code = cli.main(["verify", "--repair", str(rotated)])
    lines = capsys.readouterr().out.splitlines()
    assert code == 1
    after = state(rotated)
    for name in own:
        assert after[name] == before[name], name
        assert any(line.startswith(f"{rotated / name}: ") and "(left as it is: not a file that kelvorin rotate writes)"
                   in line for line in lines), (name, lines)
    gone = set(before) - set(after)
    assert gone == {*damaged, "Annotations/a_90.xml"}
    assert lines[-1].endswith(f", {len(gone)} files removed")


@pytest.mark.parametrize("linked", ["JPEGImages", "Annotations", "SegmentationClass"])
def test_repair_removes_nothing_through_a_symbolic_link(rotated, tmp_path, capsys, linked):
    elsewhere = tmp_path / "elsewhere"
    os.rename(rotated / linked, elsewhere) if (rotated / linked).exists() else elsewhere.mkdir()
    (rotated / linked).symlink_to(elsewhere)
    ext = {"JPEGImages": ".jpg", "Annotations": ".xml"}.get(linked, ".png")
    (elsewhere / f"a_0{ext}").write_bytes(b"")  # damage, named as the run names it
    (elsewhere / f".a_0.0123456789abcdef.tmp{ext}").write_bytes(b"half")
    outside, inside = state(elsewhere), state(rotated)
    assert cli.main(["verify", "--repair", str(rotated)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert state(elsewhere) == outside
    assert state(rotated) == inside
    assert f"{rotated / linked}: is a symbolic link to {str(elsewhere)!r}, not a directory of kelvorin rotate" in lines
    assert any(line.startswith(f"{rotated / linked / f'a_0{ext}'}: ")
               and f"(left as it is: {str(rotated / linked)!r} is a symbolic link or not a directory)" in line
               for line in lines), lines


def test_repair_refuses_a_record_without_a_usable_step(rotated, capsys):
    (rotated / RECORD_NAME).write_text(json.dumps({"step": 1e-9}))
    (rotated / "JPEGImages" / "a_0.jpg").write_bytes(b"")
    before = state(rotated)
    code, lines = main(capsys, "verify", "--repair", rotated)
    assert code == 2
    assert lines == [f"kelvorin: --repair: the record {str(rotated / RECORD_NAME)!r} gives no usable angles (step 1e-09), "
                     "so which files kelvorin rotate wrote is not known; nothing removed"]
    assert state(rotated) == before


# --- the record: what names the outputs ---------------------------------------------------------------------


@pytest.mark.parametrize("first, again, refused", [
    ("30", "30.0", True),
    ("30.0", "30", True),
    ("30", "30", False),
    ("22.5", "22.5", False),
    ("45.0", "45.0", False),
])
def test_a_step_of_another_type_is_another_setting(source, tmp_path, capsys, first, again, refused):
    out = tmp_path / "out"
    assert main(capsys, "rotate", source, out, "--step", first, "-q")[0] == 0
    capsys.readouterr()
    before = state(out)
    code, lines = main(capsys, "rotate", source, out, "--step", again, "-q")
    assert state(out) == before
    if refused:
        assert code == 2
        (line,) = lines
        assert f"written with step {first}, " in line and f"this run has step {again}, " in line
    else:
        assert (code, lines) == (0, [])


@pytest.mark.parametrize("recorded, step, refused", [
    ("30", "30", False), ("30", "30.0", True), ("30.0", "30.0", False), ("30.0", "30", True),
])
def test_an_older_record_keeps_its_steps_type(source, tmp_path, capsys, recorded, step, refused):
    # Older commands wrote only the step (and the box settings they had) as a JSON number.
    out = tmp_path / "out"
    assert main(capsys, "rotate", source, out, "--step", recorded, *WALK_BOXES, "-q")[0] == 0
    (out / RECORD_NAME).write_text(f'{{"step": {recorded}}}\n')
    capsys.readouterr()
    code, _ = main(capsys, "rotate", source, out, "--step", step, *WALK_BOXES, "-q")
    assert code == (2 if refused else 0)


# --- OUT and IN compared by identity -------------------------------------------------------------------------


def test_out_through_a_link_to_in_is_refused(source, tmp_path, capsys):
    (tmp_path / "alias").symlink_to(source)
    before = state(tmp_path)
    code, (line,) = main(capsys, "rotate", source, tmp_path / "alias" / "Annotations" / "out", "--step", 90)
    assert code == 2 and "which is inside the source directory" in line
    assert state(tmp_path) == before


@pytest.mark.parametrize("alias, out, relation", [
    ("", "", "is the source directory"),
    ("", "Annotations/out", "is inside the source directory"),
    ("JPEGImages", "out", "is inside the source directory"),
])
def test_out_through_a_bind_mount_of_in_is_refused(source, tmp_path, capsys, bind_mount, alias, out, relation):
    bind_mount(source / alias, tmp_path / "mounted")
    out_dir = tmp_path / "mounted" / out
    before = state(source)
    code, lines = main(capsys, "rotate", source, out_dir, "--step", 90)
    assert code == 2
    (line,) = lines
    assert line.startswith(f"kelvorin: OUT_DIR {str(out_dir)!r} would write ") and relation in line
    assert state(source) == before


# --- usage errors found before anything is written --------------------------------------------------------


def long_entry(source, length):
    stem = "x" * length
    write_entry(source, stem, 20, 16)
    return stem


def test_a_stem_too_long_for_its_output_names_is_refused_first(source, tmp_path, capsys):
    # The longest name written is .STEM_270.<16 hex>.tmp.jpg: 30 bytes more than the stem.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    stem = long_entry(source, limit - 29)
    out = tmp_path / "out"
    code, (line,) = main(capsys, "rotate", source, out, "--step", 90)
    assert code == 2
    assert re.match(f"kelvorin: entry '{stem}': its output {stem}_(180|270).jpg is written under a "
                    f"{limit + 1}-byte temporary name, beyond the {limit}-byte file name limit in ", line), line
    assert not out.exists()  # a and b were not written first


def test_a_stem_at_the_limit_is_rotated(source, tmp_path, capsys):
    stem = long_entry(source, os.pathconf(tmp_path, "PC_NAME_MAX") - 30)
    out = tmp_path / "out"
    assert main(capsys, "rotate", source, out, "--step", 90, "-q") == (0, [])
    assert (out / "JPEGImages" / f"{stem}_270.jpg").is_file()


@pytest.mark.parametrize("make, what", [
    (lambda out: out.write_bytes(b"mine"), "a regular file"),
    (lambda out: os.mkfifo(out), "a FIFO"),
    (lambda out: (out.mkdir(), (out / "Annotations").write_bytes(b"mine")), "a regular file"),
])
def test_an_out_that_is_no_directory_is_refused(source, tmp_path, capsys, make, what):
    out = tmp_path / "out"
    make(out)
    before = state(tmp_path)
    code, (line,) = main(capsys, "rotate", source, out, "--step", 90)
    assert code == 2 and line.startswith(f"kelvorin: OUT_DIR {str(out)!r}: ") and f"is {what}, not a directory" in line
    assert state(tmp_path) == before


@pytest.mark.parametrize("address, says", [
    ("", "give the address of the cluster's scheduler"),
    (" ", "give the address of the cluster's scheduler"),
    ("inproc://", "an inproc:// address is a scheduler inside this process"),
    ("inproc://10.0.0.5/1/2", "an inproc:// address is a scheduler inside this process"),
    ("nosuch://host:1", "unknown address scheme 'nosuch'"),
    ("tcp://", "the address names no host"),
])
def test_a_scheduler_address_that_names_no_cluster_is_refused(source, tmp_path, capsys, address, says):
    out = tmp_path / "out"
    code, (line,) = main(capsys, "rotate", source, out, "--step", 90, "--scheduler", address)
    assert code == 2
    assert line.startswith(f"kelvorin: --scheduler {address!r}: ") and says in line
    assert not out.exists()
