"""Running the installed ``kelvorin`` command, and the trees its outputs are
compared with: the module's walk over the same arguments."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import pytest

import kelvorin
from dataset_fixtures import hidden_files, snapshot

from kelvorin_cli import cli
from kelvorin_cli.layout import RECORD_NAME

KELVORIN = Path(sys.executable).with_name("kelvorin")
# The walk's own boxes: the command's default rule and clipping differ from them.
WALK_BOXES = ["--boxes", "midpoints", "--no-clip"]
SUMMARY = re.compile(r"^(\d+) written, (\d+) skipped, \d+\.\d seconds$")


def run(*args, **kwargs):
    assert KELVORIN.exists(), f"the command is not installed at {KELVORIN}"
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(KELVORIN), *map(str, args)], capture_output=True, text=True, **kwargs)


def summary(result):
    """(written, skipped) from the command's last stdout line."""
    match = SUMMARY.match(result.stdout.splitlines()[-1])
    assert match, result.stdout
    return int(match[1]), int(match[2])


def tree(out_dir):
    """The dataset the command wrote: every file but its record of the run's settings."""
    files = snapshot(out_dir)
    assert json.loads(files.pop(RECORD_NAME))  # the record is there and parses
    return files


def leftovers(out_dir):
    """Hidden files other than the record: temporary outputs left behind."""
    return [p for p in hidden_files(out_dir) if os.path.basename(p) != RECORD_NAME]


def one_walk(in_dir, out_dir, step, names=None):
    """The module's tree: one rotate_dataset call, its progress lines kept aside."""
    with contextlib.redirect_stdout(io.StringIO()):
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), step, names)
    return snapshot(out_dir)


def described_copy(source_xml, image_path, name):
    """The annotation of a copy at 0 degrees as the command writes it: the
    source's, naming its own image and giving that image's decoded size."""
    tree = ET.ElementTree(ET.fromstring(source_xml))
    root = tree.getroot()
    pixels = cv2.imread(str(image_path), cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_UNCHANGED)
    height, width = pixels.shape[:2]
    depth = pixels.shape[2] if pixels.ndim == 3 else 1
    for path, value in (("size/width", width), ("size/height", height), ("size/depth", depth),
                        ("filename", f"{name}.jpg")):
        if root.find(path) is not None:
            root.find(path).text = str(value)
    written = io.BytesIO()
    tree.write(written)
    return written.getvalue()


def command_walk(in_dir, out_dir, step, names=None):
    """The reference for the command's tree with the walk's boxes: the module's
    tree, but for the annotations of the copies at 0 degrees, which the command
    makes describe their own image (`described_copy`)."""
    files = one_walk(in_dir, out_dir, step, names)
    for path in [p for p in files if p.startswith("Annotations/") and p.endswith("_0.xml")]:
        name = os.path.basename(path)[:-4]
        files[path] = described_copy(files[path], Path(out_dir) / "JPEGImages" / f"{name}.jpg", name)
    return files


# How a failed rename onto a mount point (the `blocked` fixture) is said.
BUSY = "OSError: [Errno 16] Device or resource busy: "


def main(capsys, *args):
    """(exit code, stderr lines) of one in-process run of the command."""
    code = cli.main([str(a) for a in args])
    return code, capsys.readouterr().err.splitlines()


def mypy_on(tmp_path, code):
    """mypy's result on the program `code` (tmp_path/use.py), as this interpreter's packages type it."""
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed")
    snippet = tmp_path / "use.py"
    snippet.write_text(code)
    result = subprocess.run(
        [mypy, "--python-executable", sys.executable, "--no-incremental", "--cache-dir", str(tmp_path / "mypy-cache"),
         str(snippet)],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )
    assert "Cannot find implementation or library stub" not in result.stdout, result.stdout
    return result
