"""Interrupted and resumed runs: nothing half written under a final name, nothing lost."""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import cv2
import pytest

import kelvorin
from dataset_fixtures import (
    Spy,
    angles,
    et_spy,
    final_names,
    hidden_files,
    listing,
    make_outputs,
    output_names,
    snapshot,
    write_entry,
)


def lines(text):
    return text.splitlines()


# A writer's temporary file: hidden, beside its output, named by the output's
# stem, a random token of its own and the output's extension (which imwrite
# reads to pick its encoder).
TEMPORARY = re.compile(r"\.(?P<stem>.+)\.[0-9a-f]{16}\.tmp(?P<ext>\.jpg|\.xml)")


def output_of(temporary):
    """The output name that a temporary file's name is for."""
    match = TEMPORARY.fullmatch(temporary)
    assert match, temporary
    return match["stem"] + match["ext"]


def final_files(root):
    """snapshot(root) without the hidden (temporary) files."""
    return {rel: data for rel, data in snapshot(root).items()
            if not os.path.basename(rel).startswith(".")}


def clean_run(in_dir, root, step, names=None):
    """The output tree of an uninterrupted run, as {path: bytes}."""
    kelvorin.rotate_dataset(str(in_dir), str(root), step, names)
    return snapshot(root)


# --- writes go through hidden temporary files ------------------------------------


def test_outputs_appear_under_their_names_only_when_complete(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    jpg_out, xml_out = out_dir / "JPEGImages", out_dir / "Annotations"
    seen = []

    def check_target(path, directory, ext):
        # A temporary name beside the final one, while the final name is
        # still absent.
        name = os.path.basename(path)
        assert os.path.dirname(path) == str(directory)
        final = output_of(name)
        assert final.endswith(ext), name
        assert not (directory / final).exists()
        seen.append(final)

    def imwrite(path, img):
        check_target(path, jpg_out, ".jpg")
        return cv2.imwrite(path, img)

    def copy(src, dst):
        d, ext = (jpg_out, ".jpg") if src.endswith(".jpg") else (xml_out, ".xml")
        check_target(dst, d, ext)
        return shutil.copy(src, dst)

    def write(tree, path):
        check_target(path, xml_out, ".xml")
        return tree.write(path)

    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, [], [], imwrite=imwrite))
    monkeypatch.setattr(kelvorin, "shutil", Spy(shutil, [], [], copy=copy))
    monkeypatch.setattr(kelvorin, "ET", et_spy(write))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert seen == ["a_0.jpg", "a_0.xml", "a_180.jpg", "a_180.xml"]
    assert listing(out_dir) == output_names(["a"], 180)


def half_written(path, write):
    """Runs write, cuts the file at path to half its size, then fails."""
    write()
    with open(path, "r+b") as f:
        f.truncate(max(1, os.path.getsize(path) // 2))
    raise OSError(28, "No space left on device")


def install_failure(monkeypatch, step, angle):
    """Makes the writer of one step fail half way, at one angle only."""
    ext = ".jpg" if step == "image" else ".xml"

    def fails_now(path):
        name = os.path.basename(path)
        return name.startswith(f".a_{angle}.") and name.endswith(ext)

    def copy(src, dst):
        if fails_now(dst):
            return half_written(dst, lambda: shutil.copy(src, dst))
        return shutil.copy(src, dst)

    def imwrite(path, img):
        if fails_now(path):
            return half_written(path, lambda: cv2.imwrite(path, img))
        return cv2.imwrite(path, img)

    def write(tree, path):
        if fails_now(path):
            return half_written(path, lambda: tree.write(path))
        return tree.write(path)

    # At 0 degrees both outputs are copies; at other angles, encoder and writer.
    monkeypatch.setattr(kelvorin, "shutil", Spy(shutil, [], [], copy=copy))
    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, [], [], imwrite=imwrite))
    monkeypatch.setattr(kelvorin, "ET", et_spy(write))


@pytest.mark.parametrize(
    "step, angle",
    [("image", 0), ("annotation", 0), ("image", 90), ("annotation", 90), ("annotation", 270)],
)
def test_write_failing_half_way_leaves_no_final_file_and_resumes(
    in_dir, tmp_path, capsys, monkeypatch, step, angle
):
    write_entry(in_dir, "a", 60, 44)
    reference = clean_run(in_dir, tmp_path / "reference", 90)
    out_dir = tmp_path / "out"
    with monkeypatch.context() as m:
        install_failure(m, step, angle)
        with pytest.raises(OSError, match="No space left on device"):
            kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    names = final_names(out_dir)
    ext = ".jpg" if step == "image" else ".xml"
    assert f"a_{angle}{ext}" not in names["JPEGImages"] + names["Annotations"]
    # Whatever is under a final name is complete.
    now = snapshot(out_dir)
    for path, data in now.items():
        if not os.path.basename(path).startswith("."):
            assert data == reference[path], path
    capsys.readouterr()
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert snapshot(out_dir) == reference
    assert hidden_files(out_dir) == []


def test_temporary_files_left_by_a_killed_run_do_not_disturb_the_next(in_dir, tmp_path, capsys):
    # Each writer makes a file of its own; another writer's is neither used
    # nor removed.
    write_entry(in_dir, "a", 60, 44)
    reference = clean_run(in_dir, tmp_path / "reference", 90)
    out_dir = tmp_path / "out"
    (out_dir / "JPEGImages").mkdir(parents=True)
    (out_dir / "Annotations").mkdir()
    stale = {}
    for d, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
        for a, token in ((0, "0" * 16), (180, "f" * 16)):
            stale[f"{d}/.a_{a}.{token}.tmp.{ext}"] = b"left by a killed run" * 1000
    make_outputs(out_dir, stale)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert final_files(out_dir) == reference
    assert snapshot(out_dir) == {**reference, **stale}


# --- what a resumed run skips ------------------------------------------------------


@pytest.mark.parametrize("angle", [0, 90])
def test_angle_with_both_outputs_is_skipped_untouched(in_dir, out_dir, capsys, angle):
    write_entry(in_dir, "a")
    placed = {f"JPEGImages/a_{angle}.jpg": b"old image", f"Annotations/a_{angle}.xml": b"old xml"}
    make_outputs(out_dir, placed)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    out = lines(capsys.readouterr().out)
    assert out == [
        f"1/1 a_{a}: file exist!" if a == angle else f"1/1 a_{a}" for a in (0, 90, 180, 270)
    ]
    for rel, data in placed.items():
        assert (out_dir / rel).read_bytes() == data
    assert listing(out_dir) == output_names(["a"], 90)


@pytest.mark.parametrize("angle", [0, 90, 270])
@pytest.mark.parametrize("present", ["image", "annotation"])
def test_angle_with_one_output_is_produced_again(in_dir, tmp_path, capsys, angle, present):
    # An image without its annotation is what a failure between the two
    # leaves behind: the angle must be done again, image first.
    write_entry(in_dir, "a")
    reference = clean_run(in_dir, tmp_path / "reference", 90)
    capsys.readouterr()
    out_dir = tmp_path / "out"
    rel = f"JPEGImages/a_{angle}.jpg" if present == "image" else f"Annotations/a_{angle}.xml"
    make_outputs(out_dir, {rel: b"truncated"})
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert lines(capsys.readouterr().out) == [f"1/1 a_{a}" for a in (0, 90, 180, 270)]
    assert snapshot(out_dir) == reference


def test_resume_after_a_failed_annotation_completes_the_angle(in_dir, tmp_path, capsys):
    write_entry(in_dir, "a", xml="<annotation><object>")
    out_dir = tmp_path / "out"
    with pytest.raises(ET.ParseError):
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 120)
    assert final_names(out_dir) == {
        "JPEGImages": ["a_0.jpg", "a_120.jpg"],
        "Annotations": ["a_0.xml"],
    }
    # Repair the source and run again: the rotated image is made anew, then its annotation.
    write_entry(in_dir, "a")
    (out_dir / "Annotations" / "a_0.xml").unlink()
    capsys.readouterr()
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 120)
    assert lines(capsys.readouterr().out) == ["1/1 a_0", "1/1 a_120", "1/1 a_240"]
    assert snapshot(out_dir) == clean_run(in_dir, tmp_path / "reference", 120)


def test_second_run_reports_every_output_as_present(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    write_entry(in_dir, "b")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 120, names=["a", "b"])
    before = snapshot(out_dir)
    capsys.readouterr()
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 120, names=["a", "b"])
    assert lines(capsys.readouterr().out) == [
        f"{i}/2 {s}_{a}: file exist!" for i, s in ((1, "a"), (2, "b")) for a in (0, 120, 240)
    ]
    assert snapshot(out_dir) == before


# --- killed at random moments -----------------------------------------------------

# A dataset is rotated by a child interpreter that is killed with SIGKILL at
# random moments and started again with the same arguments, until a run
# finishes. The moments are chosen by progress (a random number of files
# written, then a random few milliseconds), so they fall inside the work on a
# slow machine or a sanitized build alike. After every kill each final name
# holds its finished content; the tree the last run leaves must be byte for
# byte that of one uninterrupted run, with no temporary file anywhere.
#
# name: (images, width, height, step, kills per round, rounds)
KILL_RUNS = {
    "quick": (3, 160, 120, 45, 8, 1),
    "soak": (200, 64, 48, 90, 6, 3),
}
CHILD = "import sys, kelvorin; kelvorin.rotate_dataset(sys.argv[1], sys.argv[2], int(sys.argv[3]))"


def start(data, out, step, stdout=subprocess.DEVNULL):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, str(data), str(out), str(step)],
        stdout=stdout, stderr=subprocess.PIPE,
    )


def finish(data, out, step):
    """Runs to the end; returns what the run printed."""
    run = start(data, out, step, stdout=subprocess.PIPE)
    printed, err = run.communicate(timeout=600)
    assert run.returncode == 0, err.decode()[-2000:]
    return printed.decode()


def count(out):
    """Files under out's two directories, temporaries included."""
    total = 0
    for sub in ("JPEGImages", "Annotations"):
        try:
            total += len(os.listdir(out / sub))
        except FileNotFoundError:
            pass
    return total


def run_and_kill(data, out, step, total, rng, startup):
    """Starts a run and SIGKILLs it at a random moment: now and then before
    the walk begins, mostly once a random share of the remaining files has
    appeared, and then a random few milliseconds later, so the kill lands
    anywhere inside the writing of an output. Returns None if the run
    finished first, else a description of the moment."""
    run = start(data, out, step)
    try:
        if rng.random() < 0.15:
            moment = rng.uniform(0, startup)
            try:
                run.wait(timeout=moment)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
                return f"{moment:.3f} s after start"
        else:
            have = count(out)
            target = have + rng.randint(1, max(1, total - have))
            delay = rng.uniform(0, 0.02)
            while run.poll() is None:
                if count(out) >= target:
                    time.sleep(delay)
                    run.kill()
                    run.wait()
                    return f"{delay * 1000:.1f} ms after file {target}"
                time.sleep(0.001)
        run.wait()
        assert run.returncode == 0, run.stderr.read().decode()[-2000:]
        return None
    finally:
        run.stderr.close()


def check_partial(out_dir, clean):
    """After a kill: every final name holds its finished content; hidden files
    are temporaries of this job's outputs."""
    for rel, data in snapshot(out_dir).items():
        directory, name = os.path.split(rel)
        if name.startswith("."):
            assert os.path.join(directory, output_of(name)) in clean, rel
        else:
            assert data == clean[rel], rel


@pytest.fixture(scope="module")
def clean_runs(tmp_path_factory):
    """By name of KILL_RUNS, made once: the dataset, one uninterrupted run's
    tree, and how long a child takes to start."""
    made = {}

    def clean_run(name):
        if name not in made:
            images, width, height, step, _, _ = KILL_RUNS[name]
            root = tmp_path_factory.mktemp(name)
            for i in range(images):
                write_entry(root / "data", f"{i:06d}", width, height, seed=i)
            began = time.monotonic()
            subprocess.run([sys.executable, "-c", "import kelvorin"], check=True)
            startup = time.monotonic() - began
            finish(root / "data", root / "clean", step)
            clean = snapshot(root / "clean")
            assert len(clean) == 2 * images * len(angles(step))
            made[name] = root / "data", clean, startup
        return made[name]

    return clean_run


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
@pytest.mark.parametrize("name, round_", [
    pytest.param(name, round_, marks=[pytest.mark.slow] if name == "soak" else [])
    for name, (*_, rounds) in KILL_RUNS.items() for round_ in range(rounds)])
def test_killed_and_resumed_run_matches_clean_run(clean_runs, tmp_path, name, round_):
    data, clean, startup = clean_runs(name)
    _, _, _, step, kills_per_round, _ = KILL_RUNS[name]
    seed = int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    out = tmp_path / "out"
    kills = []
    for _ in range(kills_per_round):
        moment = run_and_kill(data, out, step, len(clean), rng, startup)
        if moment is None:
            break
        kills.append(moment)
        check_partial(out, clean)
    else:
        finish(data, out, step)
    context = f"seed {seed}, killed {kills}"

    # A killed writer's temporary file stays (no later writer takes it for its
    # own); one run that nobody killed leaves none.
    resumed = final_files(out)
    assert sorted(resumed) == sorted(clean), context
    assert sorted(p for p in clean if resumed[p] != clean[p]) == [], context
    check_partial(out, clean)
    if not kills:
        assert hidden_files(out) == [], context

    # Run once more: everything is reported done and nothing changes.
    before = snapshot(out)
    lines = finish(data, out, step).splitlines()
    assert len(lines) == len(clean) // 2
    assert all(line.endswith(": file exist!") for line in lines)
    assert snapshot(out) == before
