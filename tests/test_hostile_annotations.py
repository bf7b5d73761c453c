"""Annotations built to break the walk end in an ordinary exception.

Each document is rotated in a child interpreter whose address space is
limited (or, under the sanitizers, whose peak resident size is measured), so
that an entity bomb or a pathological depth could at worst fail that child.
Every one must end in an exception that names the annotation in its notes,
leave no rotated annotation behind, neither under its final name nor as a
temporary file, and stay within bounded memory.
"""

import json
import os
import subprocess
import sys
import textwrap
import types
import xml.etree.ElementTree as ET

import cv2
import pytest

import kelvorin
from environment import SANITIZED
from dataset_fixtures import write_entry
ADDRESS_LIMIT = 2 << 30  # bytes of address space for the child
# Peak resident size allowed; ASan's shadow memory and redzones roughly
# double what a process holds.
RSS_LIMIT = (3 << 30) if SANITIZED else (1 << 30)

CHILD = textwrap.dedent("""
    import json, resource, sys
    in_dir, out_dir, step, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import kelvorin
    result = {"raised": None, "notes": []}
    try:
        kelvorin.rotate_dataset(in_dir, out_dir, step)
    except Exception as e:
        result = {"raised": type(e).__name__, "message": str(e)[:300],
                  "notes": list(getattr(e, "__notes__", []))}
    result["maxrss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(result))
""")

BOX = b"<bndbox><xmin>2</xmin><ymin>3</ymin><xmax>10</xmax><ymax>9</ymax></bndbox>"
GOOD = b"<annotation><object><name>cat</name>" + BOX + b"</object></annotation>"


def _billion_laughs():
    entities = b'<!ENTITY lol0 "lol">' + b"".join(
        b'<!ENTITY lol%d "%s">' % (i, b"&lol%d;" % (i - 1) * 10) for i in range(1, 10)
    )
    return (b'<?xml version="1.0"?><!DOCTYPE annotation [' + entities + b"]>"
            b"<annotation><object><bndbox><xmin>&lol9;</xmin></bndbox></object></annotation>")


def _quadratic_blowup():
    # One large entity referenced many times: no nesting, the same blow-up.
    entity = b"<!ENTITY big \"" + b"x" * 50_000 + b"\">"
    return (b"<?xml version=\"1.0\"?><!DOCTYPE annotation [" + entity + b"]>"
            b"<annotation><name>" + b"&big;" * 50_000 + b"</name>" + BOX + b"</annotation>")


DEPTH = 100_000
DOCUMENTS = {
    "empty": (b"", ET.ParseError),
    "blank": (b"  \n\t\n", ET.ParseError),
    "truncated": (GOOD[: len(GOOD) // 2], ET.ParseError),
    "binary": (bytes(range(256)) * 4, ET.ParseError),
    "unknown_encoding": (b'<?xml version="1.0" encoding="no-such-codec"?>' + GOOD, LookupError),
    "not_a_number": (GOOD.replace(b"<xmin>2</xmin>", b"<xmin>two</xmin>"), ValueError),
    "coordinate_without_text": (GOOD.replace(b"<ymax>9</ymax>", b"<ymax/>"), TypeError),
    "coordinate_missing": (GOOD.replace(b"<xmax>10</xmax>", b""), AttributeError),
    "second_box_broken": (
        GOOD.replace(b"</annotation>", b"<object>" + BOX.replace(b"3", b"3.x") + b"</object></annotation>"),
        ValueError,
    ),
    "billion_laughs": (_billion_laughs(), ET.ParseError),
    "quadratic_blowup": (_quadratic_blowup(), ET.ParseError),
    "external_entity": (
        b'<?xml version="1.0"?><!DOCTYPE annotation [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
        b"<annotation><filename>&x;</filename>" + BOX + b"</annotation>",
        ET.ParseError,
    ),
    "deep": (b"<annotation>" + b"<a>" * DEPTH + b"</a>" * DEPTH + b"</annotation>", RecursionError),
    "deep_box": (
        b"<annotation>" + b"<a>" * DEPTH + BOX + b"</a>" * DEPTH + b"</annotation>",
        RecursionError,
    ),
}


def make_dataset(root, annotation):
    write_entry(root, "a", 16, 12, xml=annotation)
    return root


def rotate_in_child(in_dir, out_dir, step=90):
    limit = 0 if SANITIZED else ADDRESS_LIMIT  # ASan reserves terabytes of shadow
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(in_dir), str(out_dir), str(step), str(limit)],
        capture_output=True, text=True, timeout=300,
    )
    # An exit status, not a signal: the interpreter survived.
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


def leftovers(out_dir):
    """Files under out_dir that are not finished outputs: the temporaries."""
    return sorted(
        os.path.join(root, name)
        for root, _, files in os.walk(out_dir)
        for name in files
        if name.startswith(".") or ".tmp" in name
    )


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_hostile_annotation_ends_in_exception_naming_the_file(name, tmp_path):
    document, expected = DOCUMENTS[name]
    data = make_dataset(tmp_path / "in", document)
    out = tmp_path / "out"
    result = rotate_in_child(data, out)

    assert result["raised"] == expected.__name__, result
    source = str(data / "Annotations" / "a.xml")
    assert f"entry 'a', angle 90, file {source!r}" in result["notes"], result["notes"]
    assert result["maxrss"] < RSS_LIMIT

    # The rotated image was finished before its annotation was started; the
    # annotation of that angle exists in no form.
    assert sorted(os.listdir(out / "JPEGImages")) == ["a_0.jpg", "a_90.jpg"]
    assert os.listdir(out / "Annotations") == ["a_0.xml"]
    assert leftovers(out) == []
    # Angle 0 is a byte copy, made without parsing.
    assert (out / "Annotations" / "a_0.xml").read_bytes() == document


def test_external_entity_is_not_read(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("do-not-copy-me")
    document = (b'<?xml version="1.0"?><!DOCTYPE annotation [<!ENTITY x SYSTEM "'
                + secret.as_uri().encode() + b'">]><annotation><f>&x;</f>' + BOX + b"</annotation>")
    data = make_dataset(tmp_path / "in", document)
    result = rotate_in_child(data, tmp_path / "out")
    assert result["raised"] == "ParseError"
    for root, _, files in os.walk(tmp_path / "out"):
        for name in files:
            assert b"do-not-copy-me" not in open(os.path.join(root, name), "rb").read()


def test_unreadable_annotation_fails_at_angle_zero(tmp_path):
    """An annotation that is a directory fails its byte copy; nothing of
    that angle's annotation is left."""
    data = make_dataset(tmp_path / "in", b"")
    os.remove(data / "Annotations" / "a.xml")
    os.mkdir(data / "Annotations" / "a.xml")
    out = tmp_path / "out"
    result = rotate_in_child(data, out)
    assert result["raised"] == "IsADirectoryError"
    source = str(data / "Annotations" / "a.xml")
    assert f"entry 'a', angle 0, file {source!r}" in result["notes"]
    assert os.listdir(out / "Annotations") == []
    assert leftovers(out) == []


@pytest.mark.parametrize("text", [b"nan", b"inf", b"-1e400", b"1e300"])
def test_non_finite_coordinates_do_not_crash(text, tmp_path):
    """Numbers float() accepts but no pixel can hold: whatever the integer
    conversion makes of them, the walk ends normally or in an exception,
    and an annotation that was written is complete."""
    document = GOOD.replace(b"<xmin>2</xmin>", b"<xmin>" + text + b"</xmin>")
    data = make_dataset(tmp_path / "in", document)
    out = tmp_path / "out"
    result = rotate_in_child(data, out)
    assert leftovers(out) == []
    if result["raised"] is None:
        for angle in (90, 180, 270):
            box = ET.parse(out / "Annotations" / f"a_{angle}.xml").find(".//bndbox")
            for tag in ("xmin", "ymin", "xmax", "ymax"):
                int(box.find(tag).text)
    else:
        assert any("entry 'a'" in note for note in result["notes"])


# --- writers that fail half way --------------------------------------------


def _partial_imwrite(path, img):
    with open(path, "wb") as f:
        f.write(b"\xff\xd8 half an image")  # the disk filled up
    return False


def _partial_copy(src, dst):
    with open(dst, "wb") as f:
        f.write(b"half a copy")
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("writer", ["imwrite", "copy"])
def test_failed_write_leaves_no_temporary_file(writer, tmp_path, monkeypatch, capsys):
    """A writer that gives up after writing part of its file (a full disk)
    ends the walk with its error; the partial file is not left behind."""
    if writer == "imwrite":
        stand_in = types.SimpleNamespace(**{n: getattr(cv2, n) for n in dir(cv2) if not n.startswith("__")})
        stand_in.imwrite = _partial_imwrite
        monkeypatch.setattr(kelvorin, "cv2", stand_in)
    else:
        monkeypatch.setattr(kelvorin, "shutil", types.SimpleNamespace(copy=_partial_copy))
    data = make_dataset(tmp_path / "in", GOOD)
    out = tmp_path / "out"
    with pytest.raises(OSError) as caught:
        kelvorin.rotate_dataset(str(data), str(out), 90)
    assert any("entry 'a'" in note for note in caught.value.__notes__)
    assert leftovers(out) == []


class _Angle(float):
    """An angle whose text comes from Python code."""

    def __str__(self):
        return "angle-" + format(float(self), "g")


class _Step(float):
    def __radd__(self, other):
        return _Angle(float(other) + float(self))


def test_note_written_by_python_code_keeps_the_error(tmp_path, capsys):
    """The note naming the angle is made with the error set aside: an angle
    whose str() runs Python code must not turn the failure into SystemError."""
    data = make_dataset(tmp_path / "in", GOOD[:20])
    with pytest.raises(ET.ParseError) as caught:
        kelvorin.rotate_dataset(str(data), str(tmp_path / "out"), _Step(90))
    source = str(data / "Annotations" / "a.xml")
    assert caught.value.__notes__ == [f"entry 'a', angle angle-90, file {source!r}"]
