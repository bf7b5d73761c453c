"""What the command says, and that saying it never stops a run: a closed
standard stream, a write the system refuses (named by its errno), a file
name that holds a newline."""

import errno
import os
import resource
import signal
import subprocess

import cv2
import numpy as np
import pytest

from commands import KELVORIN, SUMMARY, run, tree
from dataset_fixtures import copy_of, cut, voc, write_entry


def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


def started_without(fds, *args):
    """The command run with the standard streams `fds` closed, as `2>&-` starts it."""
    return subprocess.run(
        [str(KELVORIN), *map(str, args)], preexec_fn=closing(*fds), timeout=120,
        stdout=subprocess.DEVNULL if 1 in fds else subprocess.PIPE,
        stderr=subprocess.DEVNULL if 2 in fds else subprocess.PIPE,
    )


CLOSED = {"stdout": (1,), "stderr": (2,), "both": (1, 2), "all three": (0, 1, 2)}


@pytest.mark.parametrize("closed", CLOSED.values(), ids=CLOSED.keys())
def test_a_closed_standard_stream_never_stops_a_run(small, tmp_path, closed):
    expected = tmp_path / "expected"
    assert run("rotate", small, expected, "--step", 90).returncode == 0

    out = tmp_path / "out"
    result = started_without(closed, "rotate", small, out, "--step", 90)
    assert result.returncode == 0, result.stderr
    assert tree(out) == tree(expected)  # nothing meant for a stream landed in a file
    if 1 not in closed:
        assert SUMMARY.match(result.stdout.decode().splitlines()[-1])

    result = started_without(closed, "verify", out)
    assert result.returncode == 0, result.stderr
    if 1 not in closed:
        assert result.stdout.decode() == "12 pairs checked, 0 problems\n"

    # libjpeg's warning of the cut file is still heard, though its stderr is shut.
    cut(out / "JPEGImages" / "a_180.jpg", 0.9)
    result = started_without(closed, "verify", out)
    assert result.returncode == 1
    if 1 not in closed:
        assert result.stdout.decode().splitlines() == [
            f"{out / 'JPEGImages' / 'a_180.jpg'}: image does not decode: Premature end of JPEG file",
            "12 pairs checked, 1 problem",
        ]


def limited_file_size(limit):
    def limit_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond it fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_writes


def test_a_refused_image_write_names_the_os_error(tmp_path):
    root = tmp_path / "in"
    write_entry(root, "n", width=300, height=200, xml=voc("n", 300, 200, [(10, 10, 50, 50)]))
    noise = np.random.default_rng(0).integers(0, 256, (200, 300, 3), dtype=np.uint8)
    assert cv2.imwrite(str(root / "JPEGImages" / "n.jpg"), noise)
    out = tmp_path / "out"
    limit = 20_000  # the record and the annotation fit, the turned picture does not
    assert os.path.getsize(root / "JPEGImages" / "n.jpg") > 2 * limit
    result = subprocess.run([str(KELVORIN), "rotate", root, out, "--angles", "90"], capture_output=True, text=True,
                            preexec_fn=limited_file_size(limit), timeout=120)
    assert result.returncode == 1
    final = out / "JPEGImages" / "n_90.jpg"
    assert result.stderr.splitlines() == [
        f"kelvorin: entry 'n', angle 90, file '{root / 'JPEGImages' / 'n.jpg'}': OSError: could not write image "
        f"'{final}': {os.strerror(errno.EFBIG)} ({errno.errorcode[errno.EFBIG]})"
    ]
    assert os.listdir(out / "JPEGImages") == []  # the temporary file went with the failure


NAMES = {
    "an odd file in Annotations": (lambda root: (root / "Annotations" / "read\nme.txt").write_text("x"),
                                   "left out of Annotations/, not .xml files: read\\nme.txt"),
    "an entry whose image is missing": (lambda root: write_entry(root, "lost\nimage", image=False),
                                        "lost\\nimage: no "),
}


@pytest.mark.parametrize("plant, said", NAMES.values(), ids=NAMES.keys())
def test_every_line_of_rotate_keeps_a_file_name_on_one_line(small, tmp_path, plant, said):
    root = copy_of(small, tmp_path / "in")
    plant(root)
    result = run("rotate", root, tmp_path / "out", "--step", 90, "--skip-missing")
    assert result.returncode == 0
    lines = result.stderr.splitlines()
    assert all(line.startswith("kelvorin: ") for line in lines), lines
    assert any(said in line for line in lines), lines
