"""The walk's write path: every output goes to a private temporary file of its
own (exclusive create, never through a planted link), is synced, renamed over
its final name, and the directories are synced after each angle; two writers of
one output leave one complete file."""

import fcntl
import os
import re
import threading
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import kelvorin
from dataset_fixtures import Spy, hidden_files, snapshot, write_entry
from kelvorin_cli.files import is_temporary

TEMPORARY = re.compile(r"^\.a_90\.[0-9a-f]{16}\.tmp\.(jpg|xml)$")


class HalfThenRival:
    """cv2 whose first imwrite puts half of its own encoding (another quality
    than the rival's) into the file, lets a rival writer produce the same
    outputs completely, and then writes the rest."""

    def __init__(self, rival):
        self.rival = rival
        self.paused = []

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imwrite(self, path, img):
        if self.paused:
            return cv2.imwrite(path, img)
        self.paused.append(os.path.basename(path))
        ok, data = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 40])
        assert ok
        data = data.tobytes()
        with open(path, "wb") as f:
            f.write(data[: len(data) // 2])
            f.flush()
            self.rival()
            f.write(data[len(data) // 2 :])
        return True


def test_two_writers_of_one_output_leave_one_complete_file(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a", 120, 90)
    args = (str(in_dir), str(out_dir), 90, ["a"])
    stand_in = HalfThenRival(lambda: kelvorin.rotate_dataset(*args))
    monkeypatch.setattr(kelvorin, "cv2", stand_in)
    kelvorin.rotate_dataset(*args)

    # The paused writer's temporary name is its own, and the command's clean-up
    # recognises it as one.
    name, = stand_in.paused
    assert TEMPORARY.match(name) and is_temporary(name)
    img = cv2.imread(str(in_dir / "JPEGImages" / "a.jpg"))
    rotated = kelvorin.rotate_image(img, 90.0)[0]
    complete = {cv2.imencode(".jpg", rotated, params)[1].tobytes()
                for params in ([], [cv2.IMWRITE_JPEG_QUALITY, 40])}
    written = (out_dir / "JPEGImages" / "a_90.jpg").read_bytes()
    assert written in complete
    assert cv2.imdecode(np.frombuffer(written, np.uint8), cv2.IMREAD_COLOR).shape == rotated.shape
    ET.parse(out_dir / "Annotations" / "a_90.xml")
    assert hidden_files(out_dir) == []


def test_a_link_planted_at_a_temporary_name_is_not_followed(in_dir, out_dir, tmp_path, capsys,
                                                            monkeypatch):
    write_entry(in_dir, "a", 40, 30)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    jpg_out = out_dir / "JPEGImages"
    jpg_out.mkdir(parents=True)
    # At the first token the writer will draw, and at the fixed name of older
    # walks.
    planted = [jpg_out / ".a_180.0000000000000000.tmp.jpg", jpg_out / ".a_180.tmp.jpg"]
    for link in planted:
        link.symlink_to(victim)
    tokens = iter([bytes(8)])
    monkeypatch.setattr(kelvorin, "os", Spy(os, [], [], urandom=lambda n: next(tokens, None)
                                           or os.urandom(n)))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, ["a"])
    assert victim.read_bytes() == b"keep me"
    # Other writers' files are left alone.
    assert all(link.is_symlink() for link in planted)
    written = cv2.imread(str(jpg_out / "a_180.jpg"))
    assert written.shape == kelvorin.rotate_image(cv2.imread(str(in_dir / "JPEGImages" / "a.jpg")),
                                                  180.0)[0].shape


class SyncLog:
    """os whose open, fsync, close and replace are logged by path."""

    def __init__(self, log):
        self.log = log
        self.paths = {}

    def __getattr__(self, name):
        return getattr(os, name)

    def open(self, path, flags, mode=0o777):
        fd = os.open(path, flags, mode)
        self.paths[fd] = path
        self.log.append(("open", path, flags))
        return fd

    def fsync(self, fd):
        self.log.append(("fsync", self.paths[fd]))
        return os.fsync(fd)

    def close(self, fd):
        self.log.append(("close", self.paths.pop(fd)))
        return os.close(fd)

    def replace(self, src, dst):
        self.log.append(("replace", src, dst))
        return os.replace(src, dst)


def test_each_file_is_synced_before_its_rename_and_the_directories_after(in_dir, out_dir, capsys,
                                                                         monkeypatch):
    write_entry(in_dir, "a", 40, 30)
    log = []
    monkeypatch.setattr(kelvorin, "os", SyncLog(log))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, ["a"])
    jpg_dir, xml_dir = str(out_dir / "JPEGImages"), str(out_dir / "Annotations")
    exclusive = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    expected, seen = [], []
    for angle in (0, 90, 180, 270):
        for directory, ext in ((jpg_dir, "jpg"), (xml_dir, "xml")):
            temporary = next(e[1] for e in log if e[0] == "open" and e[1] not in seen
                             and e[1].endswith(ext) and f"_{angle}." in e[1])
            seen.append(temporary)
            assert re.fullmatch(rf"\.a_{angle}\.[0-9a-f]{{16}}\.tmp\.{ext}",
                                os.path.basename(temporary))
            final = os.path.join(directory, f"a_{angle}.{ext}")
            expected += [("open", temporary, exclusive), ("fsync", temporary),
                         ("close", temporary), ("replace", temporary, final)]
        for directory in (jpg_dir, xml_dir):
            expected += [("open", directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC),
                         ("fsync", directory), ("close", directory)]
    assert log == expected


def test_a_failed_write_removes_only_its_own_temporary_file(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a", 40, 30)
    other = out_dir / "JPEGImages" / ".a_90.0123456789abcdef.tmp.jpg"
    other.parent.mkdir(parents=True)
    other.write_bytes(b"another writer's")
    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, [], [], imwrite=lambda path, img: False))
    with pytest.raises(OSError, match="could not write image"):
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, ["a"])
    assert hidden_files(out_dir) == [str(other)]
    assert sorted(os.listdir(out_dir / "JPEGImages")) == [other.name, "a_0.jpg"]


class Probing:
    """cv2 whose imwrite first tries to take the lock of the temporary file it
    is given, from a file description of its own, as a sweep would."""

    def __init__(self):
        self.taken = []

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imwrite(self, path, img):
        fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.taken.append(path)
        except BlockingIOError:
            pass
        finally:
            os.close(fd)
        return cv2.imwrite(path, img)


def test_a_writer_holds_a_lock_on_its_temporary_file_while_it_writes(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    probe = Probing()
    monkeypatch.setattr(kelvorin, "cv2", probe)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert probe.taken == []  # every attempt found the file held by its writer
    assert hidden_files(out_dir) == []


def test_threads_writing_into_one_fresh_output_directory_all_succeed(in_dir, tmp_path, capsys):
    for k in range(3):
        write_entry(in_dir, f"e{k}", seed=k)
    reference = tmp_path / "reference"
    kelvorin.rotate_dataset(str(in_dir), str(reference), 90)
    failures = []

    def call(out):
        try:
            kelvorin.rotate_dataset(str(in_dir), str(out), 90)
        except Exception as exc:  # noqa: BLE001 - the failure is the finding
            failures.append(exc)

    for trial in range(5):
        out = tmp_path / f"out{trial}" / "deep"
        threads = [threading.Thread(target=call, args=(out,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert snapshot(out) == snapshot(reference)
