"""Helpers for the tests: small VOC datasets on disk (made, copied, damaged, or planted
with what is no regular file), call recorders and the expected annotations of the
reference."""

import io
import os
import re
import stat
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import kelvorin_reference as reference


def picture(width, height, seed=0):
    """A deterministic colour picture: a gradient with a few filled rectangles.

    The rectangles make each rotation visibly different, and the gradient keeps
    the JPEG encoder away from flat areas only.
    """
    rng = np.random.default_rng(seed)
    ramp = np.linspace(30, 220, width, dtype=np.float32)
    img = np.empty((height, width, 3), np.uint8)
    img[:] = np.stack([ramp, ramp[::-1], np.full_like(ramp, 128)], axis=1)[None]
    for _ in range(4):
        x0, y0 = int(rng.integers(0, width - 8)), int(rng.integers(0, height - 8))
        x1 = int(rng.integers(x0 + 4, width))
        y1 = int(rng.integers(y0 + 4, height))
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        cv2.rectangle(img, (x0, y0), (x1, y1), colour, cv2.FILLED)
    return img


def voc(stem, width, height, boxes=(), part_box=None):
    """VOC annotation text: one object per box, optionally a nested part box."""
    objects = []
    for k, (xmin, ymin, xmax, ymax) in enumerate(boxes):
        part = ""
        if part_box is not None and k == 0:
            part = (
                "<part><name>head</name><bndbox>"
                "<xmin>{}</xmin><ymin>{}</ymin><xmax>{}</xmax><ymax>{}</ymax>"
                "</bndbox></part>".format(*part_box)
            )
        objects.append(
            "<object><name>thing{}</name><pose>Unspecified</pose>"
            "<truncated>0</truncated><difficult>0</difficult><bndbox>"
            "<xmin>{}</xmin><ymin>{}</ymin><xmax>{}</xmax><ymax>{}</ymax>"
            "</bndbox>{}</object>".format(k, xmin, ymin, xmax, ymax, part)
        )
    return (
        "<annotation><folder>test</folder><filename>{}.jpg</filename>"
        "<size><width>{}</width><height>{}</height><depth>3</depth></size>"
        "{}</annotation>\n".format(stem, width, height, "".join(objects))
    )


def write_entry(root, stem, width=64, height=48, xml=None, seed=0, image=True):
    """Writes JPEGImages/stem.jpg and Annotations/stem.xml under root.

    xml: the annotation text (or bytes); None for a default one with two boxes
    and a part, False for no annotation file.
    """
    jpg_dir, xml_dir = root / "JPEGImages", root / "Annotations"
    jpg_dir.mkdir(parents=True, exist_ok=True)
    xml_dir.mkdir(parents=True, exist_ok=True)
    if image:
        assert cv2.imwrite(str(jpg_dir / f"{stem}.jpg"), picture(width, height, seed))
    if xml is None:
        w, h = width, height
        xml = voc(
            stem,
            w,
            h,
            [(w // 8, h // 8, w // 2, h // 2), (w // 3, h // 4, w - 3, h - 2)],
            part_box=(w // 6, h // 6, w // 4, h // 3),
        )
    if isinstance(xml, bytes):
        (xml_dir / f"{stem}.xml").write_bytes(xml)
    elif xml is not False:
        (xml_dir / f"{stem}.xml").write_text(xml)


def angles(step):
    """The angles of the walk, as the output names spell them."""
    out, angle = [], 0
    while angle < 360:
        out.append(str(angle))
        angle = angle + step
    return out


def output_names(stems, step):
    """{'JPEGImages': [...], 'Annotations': [...]} expected for the stems."""
    names = [f"{s}_{a}" for s in stems for a in angles(step)]
    return {
        "JPEGImages": sorted(n + ".jpg" for n in names),
        "Annotations": sorted(n + ".xml" for n in names),
    }


def listing(out_dir):
    """Sorted file names of both output directories."""
    return {d: sorted(os.listdir(out_dir / d)) for d in ("JPEGImages", "Annotations")}


def final_names(out_dir):
    """Like listing, without the hidden (temporary) files."""
    return {d: [f for f in names if not f.startswith(".")] for d, names in listing(out_dir).items()}


def snapshot(root):
    """{relative path: bytes} of every file under root."""
    files = {}
    for dirpath, _, filenames in os.walk(root):
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                files[os.path.relpath(p, root)] = fh.read()
    return files


def copy_of(dataset, target):
    """`target`, made a copy of the files of `dataset`."""
    for path, data in snapshot(dataset).items():
        (target / path).parent.mkdir(parents=True, exist_ok=True)
        (target / path).write_bytes(data)
    return target


def cut(path, keep):
    """Cuts the file at `path` to its first `keep` share, as an interrupted copy leaves it."""
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * keep)])


def state(root):
    """{relative path: (kind, contents)} of everything under root, links and FIFOs
    included and never opened; what a case must leave as it was."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(directory, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif stat.S_ISREG(mode):
                with open(path, "rb") as stream:
                    found[os.path.relpath(path, root)] = ("file", stream.read())
            elif not stat.S_ISDIR(mode):
                found[os.path.relpath(path, root)] = (stat.S_IFMT(mode), None)
    return found


def plant(kind, path):
    """Puts a `kind` of file at `path`; returns the path that must be left as it is."""
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "symbolic link":
        victim = path.parent / "victim"
        victim.write_bytes(b"keep")
        path.symlink_to(victim)
    elif kind == "dangling link":
        path.symlink_to(path.parent / "nowhere")
    elif kind == "directory":
        path.mkdir()
        (path / "inside").write_bytes(b"keep")
    elif kind == "device":
        # A null device of the test's own: the machine's nodes are never a target.
        try:
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node is not permitted here")
    return path


# What each is called in the command's line.
HOSTILE_TARGETS = {
    "FIFO": "a FIFO",
    "symbolic link": "a symbolic link",
    "dangling link": "a symbolic link",
    "directory": "a directory",
    "device": "a character device",
}


def make_outputs(out_dir, files):
    """Writes {relative path: bytes} under out_dir, making the directories."""
    for rel, data in files.items():
        path = out_dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def hidden_files(root):
    """Files under root whose name starts with a dot (temporary outputs)."""
    return [
        os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.startswith(".")
    ]


def jpeg_round_trip(img):
    """What a JPEG file written from img decodes to (default quality)."""
    ok, data = cv2.imencode(".jpg", img)
    assert ok
    return cv2.imdecode(data, cv2.IMREAD_COLOR)


def expected_annotation(src_path, img, angle, stem):
    """The bytes of the rotated annotation, as the reference writes them."""
    rotated = reference.rotate_image(img, float(angle))[0]
    out = io.BytesIO()
    reference.rewrite_annotation(str(src_path), out, img, angle, *reference.image_size(rotated),
                                 f"{stem}_{angle}.jpg")
    return out.getvalue()


def assert_note(exc, stem, angle, path):
    """The exception carries a note naming the entry, the angle and the file."""
    notes = getattr(exc, "__notes__", [])
    angle_re = re.compile(r"angle " + re.escape(str(angle)) + r"(?![\d.])")
    assert any(
        f"entry '{stem}'" in n and angle_re.search(n) and str(path) in n for n in notes
    ), notes


def recorded(log, name, func):
    """func, appending [name, args, kwargs, result] to log at each call."""

    def call(*args, **kwargs):
        entry = [name, args, kwargs, None]
        log.append(entry)
        entry[3] = func(*args, **kwargs)
        return entry[3]

    return call


class Logged:
    """Wraps a module and logs the names fetched from it into a shared log."""

    def __init__(self, module, label, log, **overrides):
        self._module, self._label, self._log = module, label, log
        self._overrides = overrides

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        if name in self._overrides:
            return self._overrides[name]
        return getattr(self._module, name)


class Spy:
    """Stands in for a module: records calls of the named attributes in log.

    Every other attribute is the target's own. overrides replace an attribute
    (and are recorded too when named).
    """

    def __init__(self, target, log, names=(), **overrides):
        self._target = target
        self._log = log
        self._names = set(names)
        self._overrides = overrides

    def __getattr__(self, name):
        if name in self._overrides:
            attr = self._overrides[name]
        else:
            attr = getattr(self._target, name)
        if name in self._names:
            return recorded(self._log, name, attr)
        return attr


def et_spy(write, log=None):
    """A stand-in for the ET module whose parsed trees are written by
    write(tree, *args, **kwargs); with log, parse and write calls are recorded."""
    real_parse = ET.parse

    class Tree:
        def __init__(self, tree):
            self._tree = tree

        def __getattr__(self, name):
            return getattr(self._tree, name)

        def write(self, *args, **kwargs):
            if log is not None:
                log.append(["write", args, kwargs, None])
            return write(self._tree, *args, **kwargs)

    def parse(*args, **kwargs):
        if log is not None:
            log.append(["parse", args, kwargs, None])
        return Tree(real_parse(*args, **kwargs))

    return Spy(ET, [], [], parse=parse)


def real_write(tree, *args, **kwargs):
    return tree.write(*args, **kwargs)


class LineLog(io.StringIO):
    """A stdout stand-in that also appends each printed line to a call log."""

    def __init__(self, log):
        super().__init__()
        self._log = log

    def write(self, text):
        line = text.rstrip("\n")
        if line:
            self._log.append(["print", (line,), {}, None])
        return super().write(text)
