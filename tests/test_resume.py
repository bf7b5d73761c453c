"""Interrupted and resumed runs: nothing half written under a final name, nothing lost."""

import os
import random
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
    et_spy,
    final_names,
    hidden_files,
    listing,
    output_names,
    snapshot,
    write_entry,
)
from dataset_fixtures import in_dir_fixture, out_dir_fixture  # noqa: F401 (fixtures)


def lines(text):
    return text.splitlines()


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
        # A hidden name beside the final one, ending in the real extension (so
        # that imwrite picks its encoder), while the final name is still absent.
        name = os.path.basename(path)
        assert os.path.dirname(path) == str(directory)
        assert name.startswith(".") and name.endswith(ext), name
        final = name[1:].replace(".tmp" + ext, ext)
        assert not (directory / final).exists()
        seen.append(name)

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
    assert seen == [".a_0.tmp.jpg", ".a_0.tmp.xml", ".a_180.tmp.jpg", ".a_180.tmp.xml"]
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


def test_stale_temporary_files_are_replaced(in_dir, tmp_path, capsys):
    write_entry(in_dir, "a", 60, 44)
    reference = clean_run(in_dir, tmp_path / "reference", 90)
    out_dir = tmp_path / "out"
    (out_dir / "JPEGImages").mkdir(parents=True)
    (out_dir / "Annotations").mkdir()
    for d, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
        for a in (0, 180):
            (out_dir / d / f".a_{a}.tmp.{ext}").write_bytes(b"left by a killed run" * 1000)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert snapshot(out_dir) == reference
    assert hidden_files(out_dir) == []


# --- what a resumed run skips ------------------------------------------------------


def make_outputs(out_dir, files):
    for rel, data in files.items():
        path = out_dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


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

# A small server that imports the module once and forks one run of
# rotate_dataset per request: a fresh interpreter per run would spend most of
# the time importing cv2. It answers "run OUT_DIR" with the run's pid and
# "wait PID" with its wait status, one line each. The forked run is a process
# of its own, killed with SIGKILL by the test.
SERVER = """
import os
import sys
import traceback

import kelvorin

in_dir, step = sys.argv[1], float(sys.argv[2])
for line in sys.stdin:
    command, arg = line.split(None, 1)
    arg = arg.strip()
    if command == "run":
        pid = os.fork()
        if pid == 0:
            try:
                sys.stdout = open(os.devnull, "w")
                kelvorin.rotate_dataset(in_dir, arg, int(step) if step.is_integer() else step)
                sys.stdout.flush()
            except BaseException:
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        print(pid, flush=True)
    elif command == "wait":
        print(os.waitpid(int(arg), 0)[1], flush=True)
"""

KILLS = 25


class Runner:
    """Starts runs of rotate_dataset through the server and waits for them."""

    def __init__(self, in_dir, step):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVER, str(in_dir), str(step)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer, "the server stopped"
        return int(answer)

    def start(self, out_dir):
        return self.ask(f"run {out_dir}")

    def wait(self, pid):
        """True when the run ended normally, False when it was killed."""
        status = self.ask(f"wait {pid}")
        if os.WIFSIGNALED(status):
            assert os.WTERMSIG(status) == signal.SIGKILL
            return False
        assert os.WEXITSTATUS(status) == 0, "the run failed (traceback on stderr)"
        return True

    def close(self):
        self.proc.stdin.close()  # the server's loop ends with its input
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def check_partial(out_dir, reference):
    """After a kill: every final name holds its finished content; hidden files
    are temporaries of outputs still to come."""
    for rel, data in snapshot(out_dir).items():
        directory, name = os.path.split(rel)
        if name.startswith("."):
            stem, ext = os.path.splitext(name[1:])
            assert stem.endswith(".tmp"), rel
            assert os.path.join(directory, stem[: -len(".tmp")] + ext) in reference, rel
        else:
            assert data == reference[rel], rel


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork and SIGKILL")
def test_killed_runs_resume_to_the_uninterrupted_tree(tmp_path):
    in_dir = tmp_path / "in"
    for k, (w, h) in enumerate([(320, 240), (250, 190), (200, 200)]):
        write_entry(in_dir, f"img{k}", w, h, seed=k)
    runner = Runner(in_dir, 45)
    try:
        reference_dir = tmp_path / "reference"
        assert runner.wait(runner.start(reference_dir))
        reference = snapshot(reference_dir)
        assert len(reference) == 2 * 3 * 8
        # The kills are spread over the time of a whole run; the first run
        # also warms up the caches, so time a few more.
        durations = []
        for k in range(3):
            began = time.monotonic()
            assert runner.wait(runner.start(tmp_path / f"timing{k}"))
            durations.append(time.monotonic() - began)
            shutil.rmtree(tmp_path / f"timing{k}")
        duration = min(durations)

        rng = random.Random(20240611)
        kills = rounds = 0
        while kills < KILLS:
            rounds += 1
            out_dir = tmp_path / f"out{rounds}"
            for _ in range(500):
                pid = runner.start(out_dir)
                time.sleep(rng.uniform(0, duration * 0.5))
                if kills < KILLS:
                    os.kill(pid, signal.SIGKILL)
                if runner.wait(pid):
                    break  # this round's run got to the end
                kills += 1
                check_partial(out_dir, reference)
            else:
                pytest.fail("a round never finished")
            assert snapshot(out_dir) == reference, f"round {rounds}"
            assert hidden_files(out_dir) == []
    finally:
        runner.close()
