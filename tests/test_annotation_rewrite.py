"""The rotated annotations that rotate_dataset writes for every non-zero angle."""

import os
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import kelvorin
from behaviour import made, unpacking
import kelvorin_reference as reference
from dataset_fixtures import (
    assert_note,
    et_spy,
    expected_annotation,
    final_names,
    hidden_files,
    voc,
    write_entry,
)

COORDS = ("xmin", "ymin", "xmax", "ymax")


def rotate(in_dir, out_dir, stem, step=180):
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), step, names=[stem])
    return ET.parse(out_dir / "Annotations" / f"{stem}_{step}.xml").getroot()


def box_texts(box):
    return [box.find(t).text for t in COORDS]


@pytest.mark.float_kernels
def test_hand_computed_box_at_90_degrees(in_dir, out_dir, capsys):
    # A 640x480 image: at 90 degrees the canvas is 481 wide and 640 high, and
    # the box (100, 50, 200, 150) lands at about (50, 440) with size 101x101.
    # The turned points lie a hair off whole pixels, where truncation takes
    # the last bit of NumPy's sine into account: the exact texts are the
    # reference's on this machine.
    write_entry(in_dir, "h", 640, 480, xml=voc("h", 640, 480, [(100, 50, 200, 150)]))
    root = rotate(in_dir, out_dir, "h", 90)
    box = root.find("object/bndbox")
    x, y, w, h = reference.rotate_xml(np.zeros((480, 640)), 100.0, 50.0, 200.0, 150.0, 90.0)
    assert abs(x - 50) <= 1 and abs(y - 440) <= 1 and abs(w - 101) <= 1 and abs(h - 101) <= 1
    assert box_texts(box) == [str(x), str(y), str(x + w), str(y + h)]
    assert box.attrib == {"updated": "yes"}
    assert root.find("size/width").text == "481"
    assert root.find("size/height").text == "640"
    assert root.find("size/depth").text == "3"
    assert root.find("filename").text == "h_90.jpg"


@pytest.mark.float_kernels
def test_whole_document_matches_an_independent_rewrite(in_dir, out_dir, capsys):
    write_entry(in_dir, "d", 90, 70, seed=9)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 60)
    img = cv2.imread(str(in_dir / "JPEGImages" / "d.jpg"))
    for angle in (60, 120, 180, 240, 300):
        written = (out_dir / "Annotations" / f"d_{angle}.xml").read_bytes()
        assert written == expected_annotation(in_dir / "Annotations" / "d.xml", img, angle, "d")


@pytest.mark.float_kernels
def test_every_box_is_rewritten_and_marked(in_dir, out_dir, capsys):
    xml = (
        "<annotation><filename>m.jpg</filename><extra a='1'>text</extra>"
        "<object><name>one</name><bndbox updated='no' kind='x'>"
        "<xmin>5</xmin><ymin>6</ymin><xmax>20</xmax><ymax>30</ymax></bndbox>"
        "<part><name>head</name><bndbox><xmin>7</xmin><ymin>8</ymin>"
        "<xmax>12</xmax><ymax>14</ymax></bndbox></part></object>"
        "<object><name>two</name><bndbox><xmin>30</xmin><ymin>2</ymin>"
        "<xmax>60</xmax><ymax>40</ymax></bndbox></object>"
        "<deep><deeper><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>2</xmax>"
        "<ymax>2</ymax></bndbox></deeper></deep>"
        "</annotation>"
    )
    write_entry(in_dir, "m", 64, 48, xml=xml)
    img = cv2.imread(str(in_dir / "JPEGImages" / "m.jpg"))
    root = rotate(in_dir, out_dir, "m", 90)
    sources = [(5, 6, 20, 30), (7, 8, 12, 14), (30, 2, 60, 40), (1, 1, 2, 2)]
    boxes = list(root.iter("bndbox"))
    assert len(boxes) == 4
    for box, src in zip(boxes, sources):
        x, y, w, h = reference.rotate_xml(img, *map(float, src), 90.0)
        assert box_texts(box) == [str(x), str(y), str(x + w), str(y + h)], src
        assert box.get("updated") == "yes"
    assert boxes[0].attrib == {"updated": "yes", "kind": "x"}
    # Everything outside the boxes stays.
    assert root.find("extra").attrib == {"a": "1"}
    assert root.find("extra").text == "text"
    assert [o.find("name").text for o in root.iter("object")] == ["one", "two"]
    assert root.find("object/part/name").text == "head"
    assert [e.tag for e in root] == ["filename", "extra", "object", "object", "deep"]


def test_stubbed_rotate_xml_values_are_written_as_sums(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "s", 40, 30, xml=voc("s", 40, 30, [(1, 2, 3, 4), (5, 6, 7, 8)]))
    calls = []

    def rotate_xml(*args):
        calls.append(args)
        return (20, 90, 51, 101) if len(calls) == 1 else (-3, -4, 10, 0)

    monkeypatch.setattr(kelvorin, "rotate_xml", rotate_xml)
    root = rotate(in_dir, out_dir, "s", 180)
    first, second = root.iter("bndbox")
    assert box_texts(first) == ["20", "90", "71", "191"]
    assert box_texts(second) == ["-3", "-4", "7", "-4"]
    assert [c[1:] for c in calls] == [(1.0, 2.0, 3.0, 4.0, 180.0), (5.0, 6.0, 7.0, 8.0, 180.0)]
    assert all(type(v) is float for c in calls for v in c[1:])


@pytest.mark.float_kernels
@pytest.mark.parametrize(
    "texts, floats",
    [
        ((" 4.8e1 ", "48.5", "\n60\t", "+7.25e1"), (48.0, 48.5, 60.0, 72.5)),
        (("10.", "-2", "1_0", "16"), (10.0, -2.0, 10.0, 16.0)),
    ],
)
def test_coordinates_in_any_float_form(in_dir, out_dir, capsys, monkeypatch, texts, floats):
    write_entry(in_dir, "f", 80, 60, xml=voc("f", 80, 60, [texts]))
    img = cv2.imread(str(in_dir / "JPEGImages" / "f.jpg"))
    seen = []
    real = kelvorin.rotate_xml

    def rotate_xml(*args):
        seen.append(args[1:5])
        return real(*args)

    monkeypatch.setattr(kelvorin, "rotate_xml", rotate_xml)
    root = rotate(in_dir, out_dir, "f", 90)
    assert seen == [floats] * 3  # 90, 180 and 270 degrees
    x, y, w, h = reference.rotate_xml(img, *floats, 90.0)
    assert box_texts(root.find("object/bndbox")) == [str(x), str(y), str(x + w), str(y + h)]


def test_only_the_first_of_repeated_children_is_read_and_rewritten(in_dir, out_dir, capsys, monkeypatch):
    xml = (
        "<annotation><object><bndbox><xmin>1</xmin><xmin>not read</xmin>"
        "<ymin>2</ymin><xmax>3</xmax><ymax>4</ymax><ymax>44</ymax></bndbox>"
        "</object></annotation>"
    )
    write_entry(in_dir, "r", 40, 30, xml=xml)
    monkeypatch.setattr(kelvorin, "rotate_xml", lambda *a: (10, 11, 12, 13))
    root = rotate(in_dir, out_dir, "r", 180)
    assert [(c.tag, c.text) for c in root.find("object/bndbox")] == [
        ("xmin", "10"), ("xmin", "not read"), ("ymin", "11"),
        ("xmax", "22"), ("ymax", "24"), ("ymax", "44"),
    ]


@pytest.mark.parametrize(
    "xml",
    [
        "<annotation><folder>x</folder><object><name>n</name></object></annotation>",
        "<annotation/>",
        "<notvoc><box><xmin>1</xmin></box></notvoc>",
    ],
    ids=["objects-without-boxes", "empty-root", "other-root"],
)
def test_documents_without_boxes_are_written_unchanged(in_dir, out_dir, capsys, xml):
    write_entry(in_dir, "n", 40, 30, xml=xml)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["n"])
    written = (out_dir / "Annotations" / "n_180.xml").read_bytes()
    assert written == ET.tostring(ET.fromstring(xml))
    assert b"updated" not in written


@pytest.mark.parametrize(
    "head, expect",
    [
        # (root's own children, what they must read afterwards)
        ("<filename>s.jpg</filename>", {"filename": "s_270.jpg"}),
        ("<size><width>1</width></size>", {"size/width": "W"}),
        # The rotated image is written in colour: depth 3 whatever the source said.
        ("<size><height>1</height><depth>1</depth></size>", {"size/height": "H", "size/depth": "3"}),
        ("<size><width/><height/></size>", {"size/width": "W", "size/height": "H"}),
        ("<size/>", {}),
    ],
)
def test_root_size_and_filename_describe_the_rotated_image(in_dir, out_dir, capsys, head, expect):
    # Elements of the same names deeper down are not the root's and stay.
    xml = (
        f"<annotation>{head}<object><filename>inner.jpg</filename>"
        "<size><width>7</width><height>8</height></size><bndbox><xmin>2</xmin>"
        "<ymin>3</ymin><xmax>20</xmax><ymax>15</ymax></bndbox></object></annotation>"
    )
    if "<size" not in head:
        xml = xml.replace("<annotation>", "<annotation><size/>")
    write_entry(in_dir, "s", 50, 24, xml=xml)
    root = rotate(in_dir, out_dir, "s", 270)
    rotated = cv2.imread(str(out_dir / "JPEGImages" / "s_270.jpg"))
    height, width = rotated.shape[:2]
    assert (height, width) != (24, 50)
    for path, text in expect.items():
        assert root.find(path).text == text.replace("W", str(width)).replace("H", str(height))
    # No child is added to or removed from the root's size.
    assert [e.tag for e in root.find("size")] == [e.tag for e in ET.fromstring(xml).find("size")]
    if "filename" not in expect:
        assert root.find("filename") is None
    assert root.find("object/filename").text == "inner.jpg"
    assert root.find("object/size/width").text == "7"
    assert root.find("object/size/height").text == "8"


@pytest.mark.float_kernels
def test_size_is_the_rotated_array_shape(in_dir, out_dir, capsys):
    write_entry(in_dir, "z", 33, 21)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 45)
    img = cv2.imread(str(in_dir / "JPEGImages" / "z.jpg"))
    for angle in (45, 90, 135, 180, 225, 270, 315):
        root = ET.parse(out_dir / "Annotations" / f"z_{angle}.xml").getroot()
        shape = reference.rotate_image(img, float(angle))[0].shape
        assert (root.find("size/width").text, root.find("size/height").text) == (
            str(shape[1]),
            str(shape[0]),
        ), angle
        assert root.find("filename").text == f"z_{angle}.jpg"


def test_zero_degree_annotation_keeps_the_source_size_and_name(in_dir, out_dir, capsys):
    write_entry(in_dir, "k", 50, 24)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    root = ET.parse(out_dir / "Annotations" / "k_0.xml").getroot()
    assert root.find("filename").text == "k.jpg"
    assert root.find("size/width").text == "50"
    assert all(b.get("updated") is None for b in root.iter("bndbox"))


# --- errors ---------------------------------------------------------------------

GOOD_BOX = "<bndbox><xmin>1</xmin><ymin>2</ymin><xmax>10</xmax><ymax>12</ymax></bndbox>"


def bad_box(tag, text):
    """A box whose child `tag` holds `text` (None: the child is missing)."""
    parts = []
    for t, v in zip(COORDS, ("1", "2", "10", "12")):
        if t != tag:
            parts.append(f"<{t}>{v}</{t}>")
        elif text is not None:
            parts.append(f"<{t}>{text}</{t}>" if text else f"<{t}/>")
    return "<bndbox>" + "".join(parts) + "</bndbox>"


def doc(*boxes):
    return "<annotation>" + "".join(f"<object>{b}</object>" for b in boxes) + "</annotation>"


def float_error(text):
    """The exception float() raises for the text that ElementTree reads."""
    try:
        float(ET.fromstring(f"<v>{text}</v>").text)
    except (TypeError, ValueError) as exc:
        return exc
    raise AssertionError(f"{text!r} is a number")


@pytest.mark.parametrize("tag", COORDS)
@pytest.mark.parametrize(
    "text, exc_type",
    [(None, AttributeError), ("", TypeError), ("abc", ValueError), ("  ", ValueError),
     ("1,5", ValueError)],
    ids=["missing", "empty", "word", "blank", "comma"],
)
def test_bad_box_fails_and_leaves_no_annotation(in_dir, out_dir, capsys, tag, text, exc_type):
    # The failing box is the second one: the first was rewritten already in
    # memory, but nothing may reach the disk.
    write_entry(in_dir, "e", 40, 30, xml=doc(GOOD_BOX, bad_box(tag, text)))
    with pytest.raises(exc_type) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["e"])
    if text is None:
        assert str(info.value) == "'NoneType' object has no attribute 'text'"
    else:
        assert str(info.value) == str(float_error(text))
    assert_note(info.value, "e", 180, in_dir / "Annotations" / "e.xml")
    assert_left_without_annotation(out_dir, "e", 180)
    assert capsys.readouterr().out == "1/1 e_0\n"


@pytest.mark.parametrize(
    "xml",
    ["<annotation><object>", "", "not xml at all", "<a></b>", "<a/><b/>"],
    ids=["unclosed", "empty-file", "text", "mismatched", "two-roots"],
)
def test_malformed_annotation_fails_with_parse_error(in_dir, out_dir, capsys, xml):
    write_entry(in_dir, "p", 40, 30, xml=xml)
    with pytest.raises(ET.ParseError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["p"])
    assert_note(info.value, "p", 180, in_dir / "Annotations" / "p.xml")
    # The source was copied byte for byte at 0 degrees; only the rewrite fails.
    assert (out_dir / "Annotations" / "p_0.xml").read_text() == xml
    assert_left_without_annotation(out_dir, "p", 180)


def assert_left_without_annotation(out_dir, stem, angle):
    """The rotated image is on disk, its annotation is not, under any final name."""
    # A temporary file may be left behind after a failure: it is hidden, and
    # the next run that completes this angle replaces it.
    assert final_names(out_dir) == {
        "JPEGImages": [f"{stem}_0.jpg", f"{stem}_{angle}.jpg"],
        "Annotations": [f"{stem}_0.xml"],
    }


@pytest.mark.parametrize("form, items, message", unpacking(4))
def test_rotate_xml_result_is_unpacked_by_the_rule(in_dir, out_dir, capsys, monkeypatch, form, items, message):
    write_entry(in_dir, "u", 40, 30)
    monkeypatch.setattr(kelvorin, "rotate_xml", lambda *args: made(form, items))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["u"])
    assert str(info.value) == message
    assert_note(info.value, "u", 180, in_dir / "Annotations" / "u.xml")
    assert_left_without_annotation(out_dir, "u", 180)


@pytest.mark.float_kernels
def test_failing_annotation_write_leaves_nothing_under_the_final_name(in_dir, out_dir, capsys, monkeypatch):
    # The writer puts half a document on disk, then fails (a full disk, say).
    write_entry(in_dir, "w", 40, 30)
    def write(tree, path):
        with open(path, "wb") as f:
            f.write(b"<annotation><object>")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(kelvorin, "ET", et_spy(write))
    with pytest.raises(OSError, match="No space left on device") as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["w"])
    assert_note(info.value, "w", 180, in_dir / "Annotations" / "w.xml")
    assert_left_without_annotation(out_dir, "w", 180)

    # A second run finishes the job with the real writer and leaves no temporary file.
    monkeypatch.setattr(kelvorin, "ET", ET)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["w"])
    img = cv2.imread(str(in_dir / "JPEGImages" / "w.jpg"))
    assert (out_dir / "Annotations" / "w_180.xml").read_bytes() == expected_annotation(
        in_dir / "Annotations" / "w.xml", img, 180, "w"
    )
    assert hidden_files(out_dir) == []


def test_source_annotation_is_only_read(in_dir, out_dir, capsys):
    write_entry(in_dir, "o", 40, 30)
    src = in_dir / "Annotations" / "o.xml"
    before = src.read_bytes()
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert src.read_bytes() == before
    assert sorted(os.listdir(in_dir / "Annotations")) == ["o.xml"]
