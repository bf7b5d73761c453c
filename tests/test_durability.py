"""What the command writes is durable before it is counted, a failed write
changes nothing, and the module's box path keeps no reference it was given.

The calls are watched through `LoggingOs`, the real os module with some of
its calls recorded (and, on request, one made to fail as a disk can), put in
place of the module's `os` for the call.
"""

import errno
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import kelvorin
import kelvorin_cli.files
import kelvorin_cli.publisher
from dataset_fixtures import write_entry
from leaks import Case, assert_flat
from kelvorin_cli.files import write_bytes
from kelvorin_cli.bodies import Outputs, read_once
from kelvorin_cli.publisher import Publisher


class LoggingOs:
    """os, with each call of `logged` recorded in `log` as (name, *paths): a
    descriptor is recorded as the path it is open on. `fail` names a call
    that raises EIO instead of reaching the system."""

    def __init__(self, log, logged=("fsync", "replace"), fail=None):
        self._log, self._logged, self._fail = log, logged, fail

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in self._logged and name != self._fail:
            return real

        def call(*args, **kwargs):
            self._log.append((name, *(os.readlink(f"/proc/self/fd/{a}") if isinstance(a, int) else os.fspath(a)
                                       for a in args)))
            if name == self._fail:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            return real(*args, **kwargs)

        return call


@pytest.fixture
def proc_fd():
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc/self/fd")


def test_each_file_is_synced_renamed_and_its_directory_synced_before_the_angle_counts(
        proc_fd, tmp_path, monkeypatch):
    in_dir, out = tmp_path / "in", tmp_path / "out"
    write_entry(in_dir, "a", width=64, height=48)
    folders = {str(out / "JPEGImages"): "jpg", str(out / "Annotations"): "xml"}
    for folder in folders:
        os.makedirs(folder)
    log = []
    for module in (kelvorin_cli.publisher, kelvorin_cli.files):
        monkeypatch.setattr(module, "os", LoggingOs(log))
    publisher = Publisher(folders, lambda: log.append(("counted",)))
    make = Outputs(parse=read_once(ET.parse), publish=publisher, sync_directories=False).make_output
    angles = range(0, 360, 45)
    for angle in angles:
        assert make(str(in_dir), str(out), "a", angle) == "written"
        publisher.angle_done(f"angle {angle}")
    publisher.close()

    counted = [k for k, event in enumerate(log) if event == ("counted",)]
    assert len(counted) == len(angles)
    for angle, at in zip(angles, counted):
        for folder, ext in folders.items():
            final = os.path.join(folder, f"a_{angle}.{ext}")
            (rename,) = [k for k, e in enumerate(log) if e[0] == "replace" and e[2] == final]
            temporary = log[rename][1]
            assert os.path.dirname(temporary) == folder and temporary != final
            assert ("fsync", temporary) in log[:rename], f"{final} renamed before its data was synced"
            assert ("fsync", folder) in log[rename:at], f"angle {angle} counted before {folder} was synced"


def test_a_write_that_fails_at_fsync_leaves_the_old_file_and_nothing_else(proc_fd, tmp_path, monkeypatch):
    target = tmp_path / "train.txt"
    target.write_bytes(b"the old list\n")
    log = []
    monkeypatch.setattr(kelvorin_cli.files, "os", LoggingOs(log, fail="fsync"))
    with pytest.raises(OSError) as caught:
        write_bytes(target, b"a new list\n" * 100)
    assert caught.value.errno == errno.EIO
    assert [event[0] for event in log] == ["fsync"]  # the file's own, nothing renamed before it
    assert target.read_bytes() == b"the old list\n"
    assert os.listdir(tmp_path) == ["train.txt"]


def test_a_write_that_fails_at_flush_leaves_the_old_file_and_nothing_else(tmp_path):
    # A real failing write: the file size limit (EFBIG) strikes when the
    # buffered data first goes to the system, at the flush.
    target = tmp_path / "train.txt"
    target.write_bytes(b"the old list\n")
    code = (
        "import errno, resource, signal, sys\n"
        "from kelvorin_cli.files import write_bytes\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
        "try:\n"
        f"    write_bytes({str(target)!r}, b'a new list' * 100)\n"
        "except OSError as exc:\n"
        "    sys.exit(errno.errorcode[exc.errno])\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stderr.strip() == "EFBIG"
    assert target.read_bytes() == b"the old list\n"
    assert os.listdir(tmp_path) == ["train.txt"]


@pytest.mark.parametrize("edges", [(1.5, 2.0, 9.5, 7.0), (1, 2, 10, 7)], ids=["floats", "ints"])
def test_turning_a_box_keeps_no_reference(edges):
    # The cheap guard on the box path (each call turns four edge midpoints);
    # test_refleaks covers every path in the slow tier.
    image = np.zeros((12, 16, 3), np.uint8)
    edges = [float(e) + 0.25 if isinstance(e, float) else e + 1000 for e in edges]  # objects of this test's own
    assert_flat(Case(lambda: kelvorin.rotate_xml(image, *edges, 30), watched=[image, *edges]))
