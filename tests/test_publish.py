"""The command's outputs publish their files on a thread of the worker
(kelvorin_cli.publisher): the same files as the module's walk, a final name
only ever holding a complete file, a failure one line with nothing left
behind, and a kill at any moment of a piece undone by a resume."""

import os
import random
import signal
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from commands import BUSY, KELVORIN, WALK_BOXES, command_walk, leftovers, one_walk, run, summary, tree
from dataset_fixtures import snapshot, write_entry

import kelvorin_cli.publisher
from kelvorin_cli.files import NotRegularFile, is_temporary, temporary_name
from kelvorin_cli.bodies import Outputs, read_once
from kelvorin_cli.publisher import Publisher


def output_dirs(out):
    for folder in ("JPEGImages", "Annotations"):
        (out / folder).mkdir(parents=True, exist_ok=True)
    return {str(out / "JPEGImages"): "image", str(out / "Annotations"): "annotation"}


def test_published_outputs_make_the_walks_files_in_order(tmp_path):
    in_dir = tmp_path / "in"
    write_entry(in_dir, "a", width=64, height=48)
    expected = one_walk(in_dir, tmp_path / "walk", 45)
    out = tmp_path / "out"
    handed = []
    written = []

    def counted():  # on the publisher's thread; a failed assert there fails close()
        angle = 45 * len(written)
        assert (out / "JPEGImages" / f"a_{angle}.jpg").exists() and (out / "Annotations" / f"a_{angle}.xml").exists()
        written.append(angle)

    publisher = Publisher(output_dirs(out), counted)

    def publish(fd, temporary, final_path, note):
        assert is_temporary(os.path.basename(temporary)) and not os.path.exists(final_path)
        handed.append(os.path.relpath(final_path, out))
        publisher(fd, temporary, final_path, note)

    make = Outputs(parse=read_once(ET.parse), publish=publish, sync_directories=False).make_output
    for angle in range(0, 360, 45):
        assert make(str(in_dir), str(out), "a", angle) == "written"
        publisher.angle_done(f"angle {angle}")
    publisher.close()
    assert handed == [f"{folder}/a_{angle}.{ext}" for angle in range(0, 360, 45)
                      for folder, ext in (("JPEGImages", "jpg"), ("Annotations", "xml"))]
    assert written == list(range(0, 360, 45))  # each angle counted once both its files are in
    assert snapshot(out) == expected


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("folder, ext", [("JPEGImages", "jpg"), ("Annotations", "xml")])
def test_a_failing_publish_fails_the_entry_in_one_line_and_leaves_no_temporary(tmp_path, blocked, jobs, folder, ext):
    in_dir = tmp_path / "in"
    for stem in ("x", "y"):
        write_entry(in_dir, stem, width=48, height=40)
    out = tmp_path / "out"
    blocked(out, "x", [90], "--step", 90, *WALK_BOXES, folder=folder, ext=ext)  # the rename onto it fails
    result = run("rotate", in_dir, out, "--step", 90, "--jobs", jobs, "--names", "x", *WALK_BOXES)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    source = in_dir / folder / f"x.{ext}"
    assert line.startswith(f"kelvorin: entry 'x', angle 90, file '{source}': {BUSY}"), line
    assert str(out / folder / f"x_90.{ext}") in line
    assert leftovers(out) == []
    if jobs == 1:  # one piece: nothing after the failure is published; what came before is counted
        made = snapshot(out)
        assert "JPEGImages/x_180.jpg" not in made and "Annotations/x_0.xml" in made
        assert summary(result) == (1, 0)


def test_a_fault_on_the_publishers_thread_fails_close_instead_of_publishing_nothing(tmp_path):
    # Anything that goes wrong on the thread, not only a failed rename, must
    # reach the piece: a thread that ended quietly would leave every later
    # file unpublished while the run reports success.
    out = tmp_path / "out"
    counted = []
    publisher = Publisher(output_dirs(out), lambda: counted.append(1))
    publisher("not a descriptor", str(out / "JPEGImages" / ".a_0.0.tmp.jpg"), str(out / "JPEGImages" / "a_0.jpg"),
              "entry 'a', angle 0")
    publisher.angle_done("entry 'a', angle 0")
    with pytest.raises(Exception):
        publisher.close()
    assert counted == []


class GatedOs:
    """os whose fsyncs wait until the test opens `gate`; `entered` is set at the first."""

    def __init__(self):
        self.gate, self.entered = threading.Event(), threading.Event()

    def __getattr__(self, name):
        return getattr(os, name)

    def fsync(self, fd):
        self.entered.set()
        assert self.gate.wait(60)
        return os.fsync(fd)


def handed(out, folder, name):
    """(fd, temporary, final path, note) of a filled temporary file, as an output hands it over."""
    temporary = str(out / folder / temporary_name(name))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    os.write(fd, name.encode())
    return fd, temporary, str(out / folder / name), f"file {name}"


def test_angles_published_whole_are_counted_when_a_later_file_of_their_batch_fails(tmp_path, monkeypatch):
    out = tmp_path / "out"
    gated = GatedOs()
    monkeypatch.setattr(kelvorin_cli.publisher, "os", gated)
    counted = []
    publisher = Publisher(output_dirs(out), lambda: counted.append(1))
    for name in ("JPEGImages/g_0.jpg", "Annotations/g_0.xml"):  # a batch of its own, held at its sync
        publisher(*handed(out, *name.split("/")))
    publisher.angle_done("an angle")
    assert gated.entered.wait(60)
    # All of these make the next batch: an angle whole, then a failing rename.
    (out / "JPEGImages" / "a_90.jpg").mkdir()
    for name in ("JPEGImages/a_0.jpg", "Annotations/a_0.xml", None,
                 "JPEGImages/a_90.jpg", "Annotations/a_90.xml", None):
        if name is None:
            publisher.angle_done("an angle")
        else:
            publisher(*handed(out, *name.split("/")))
    gated.gate.set()
    with pytest.raises(NotRegularFile):  # refused at its rename: a directory is not the command's file
        publisher.close()
    assert len(counted) == 2  # g_0 and a_0: whole before the failure
    assert sorted(snapshot(out)) == ["Annotations/a_0.xml", "Annotations/g_0.xml", "JPEGImages/a_0.jpg",
                                     "JPEGImages/g_0.jpg"]


def files_in(out):
    return sum(len(os.listdir(out / sub)) for sub in ("JPEGImages", "Annotations") if (out / sub).is_dir())


def test_a_kill_inside_a_piece_leaves_only_complete_files_and_a_resume_gives_the_tree(tmp_path):
    in_dir = tmp_path / "in"
    for k in range(2):
        write_entry(in_dir, f"e{k}", width=240, height=180, seed=k)
    expected = command_walk(in_dir, tmp_path / "reference", 10)  # 36 angles per piece on one job
    out = tmp_path / "out"
    args = [str(KELVORIN), "rotate", str(in_dir), str(out), "--step", "10", "--jobs", "1", *WALK_BOXES]
    seed = int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    kills = []
    for _ in range(4):
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        target = files_in(out) + rng.randint(1, 30)
        while proc.poll() is None and files_in(out) < target:
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.02))
        if proc.poll() is not None:
            break
        os.killpg(proc.pid, signal.SIGKILL)  # the command and its worker, anywhere in a piece
        proc.wait()
        kills.append(target)
        for rel, data in snapshot(out).items():
            name = os.path.basename(rel)
            if name.startswith("."):
                assert is_temporary(name) or rel == ".kelvorin-run.json" or name.startswith(".kelvorin"), rel
            else:
                assert data == expected[rel], (rel, seed, kills)
    result = run(*args[1:])
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected, (seed, kills)


def test_pieces_on_the_one_thread_keep_their_failures_and_counts_apart(tmp_path):
    out = tmp_path / "out"
    counts = {"a": [], "b": []}
    pieces = {stem: Publisher(output_dirs(out), lambda stem=stem: counts[stem].append(1)) for stem in counts}
    (out / "JPEGImages" / "a_90.jpg").mkdir()  # a's second angle cannot be published
    for angle in (0, 90, 180):
        for stem, publisher in pieces.items():  # interleaved, as two threads of a cluster worker hand them over
            for folder, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
                publisher(*handed(out, folder, f"{stem}_{angle}.{ext}"))
            publisher.angle_done(f"entry {stem!r}, angle {angle}")
    pieces["b"].close()
    with pytest.raises(NotRegularFile) as caught:
        pieces["a"].close()
    assert caught.value.__notes__ == ["file a_90.jpg"]
    assert counts == {"a": [1], "b": [1, 1, 1]}
    made = snapshot(out)
    assert [n for n in made if n.startswith("JPEGImages/a")] == ["JPEGImages/a_0.jpg"]
    assert len([n for n in made if "/b_" in n]) == 6
    assert leftovers(out) == []


def test_a_forked_worker_publishes_on_a_thread_of_its_own(tmp_path):
    # The parent's thread does not come along into a fork: a child that used
    # the parent's would hand its files to nobody.
    out = tmp_path / "out"
    Publisher(output_dirs(out), lambda: None).close()  # the parent's thread runs
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            counted = []
            publisher = Publisher(output_dirs(out), lambda: counted.append(1))
            publisher(*handed(out, "JPEGImages", "c_0.jpg"))
            publisher.angle_done("entry 'c', angle 0")
            publisher.close()
            code = 0 if counted == [1] else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0
    assert (out / "JPEGImages" / "c_0.jpg").read_bytes() == b"c_0.jpg"
