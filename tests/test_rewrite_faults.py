"""Mended faults of the walk and the rewrite: paths OpenCV cannot take, box
coordinates that do not fit a pixel, points, depth and EXIF orientation."""

import json
import os
import subprocess
import sys
import textwrap
import warnings
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
from PIL import Image

import kelvorin
import kelvorin_reference as reference
from dataset_fixtures import final_names, hidden_files, jpeg_round_trip, picture, write_entry


def rotated_root(out_dir, stem, angle):
    return ET.parse(out_dir / "Annotations" / f"{stem}_{angle}.xml").getroot()


# --- paths that are not UTF-8 -------------------------------------------------

SURROGATE_PROBE = """
    import json, os, sys
    import cv2, kelvorin, numpy as np
    root = os.fsencode(sys.argv[1])
    in_dir, out_dir = os.path.join(root, b"in"), os.path.join(root, sys.argv[2].encode("latin-1"))
    for sub in (b"JPEGImages", b"Annotations"):
        os.makedirs(os.path.join(in_dir, sub))
    stem = sys.argv[3].encode("latin-1")
    ok, data = cv2.imencode(".jpg", np.full((20, 30, 3), 90, np.uint8))
    with open(os.path.join(in_dir, b"JPEGImages", stem + b".jpg"), "wb") as f:
        f.write(data.tobytes())
    with open(os.path.join(in_dir, b"Annotations", stem + b".xml"), "wb") as f:
        f.write(b"<annotation><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>9</xmax><ymax>8</ymax>"
                b"</bndbox></annotation>")
    try:
        kelvorin.rotate_dataset(os.fsdecode(in_dir), os.fsdecode(out_dir), 90)
    except UnicodeEncodeError as error:
        report = {"reason": error.reason, "object": error.object, "message": str(error)}
        try:
            error.object.encode("utf-8")
        except UnicodeEncodeError as expected:
            report["expected"] = str(expected)
        report["written"] = sorted(os.fsdecode(name) for sub in (b"JPEGImages", b"Annotations")
                                   for name in os.listdir(os.path.join(out_dir, sub)))
        print(json.dumps(report))
"""


@pytest.mark.parametrize("out_name, stem, path_of", [
    # A file name in the source that os.listdir gives with a surrogate escape.
    ("out", "\xff", lambda in_dir, out_dir: os.path.join(in_dir, "JPEGImages", "\udcff.jpg")),
    # An output directory whose name is not UTF-8: the temporary image file.
    ("out\xff", "a", None),
])
def test_a_path_opencv_cannot_take_raises_before_opencv_sees_it(tmp_path, out_name, stem, path_of):
    # In a process of its own: OpenCV used to crash the interpreter here.
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SURROGATE_PROBE), str(tmp_path), out_name, stem],
        capture_output=True, text=True, timeout=120, errors="surrogateescape")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])  # after the progress lines
    assert report["reason"] == "surrogates not allowed"
    assert report["message"] == report["expected"]
    out_dir = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), out_name.encode("latin-1")))
    if path_of:
        assert report["object"] == path_of(os.fsdecode(os.fsencode(str(tmp_path / "in"))), out_dir)
    else:
        head = os.path.join(out_dir, "JPEGImages", ".a_90.")
        assert report["object"].startswith(head) and report["object"].endswith(".tmp.jpg")
    # The 0-degree copies were made, and no temporary file is left.
    escaped = stem.encode("latin-1").decode("utf-8", "surrogateescape")
    assert report["written"] == [f"{escaped}_0.jpg", f"{escaped}_0.xml"]


# --- coordinates that do not fit a pixel ------------------------------------------

BOX = "<bndbox><xmin>{xmin}</xmin><ymin>2</ymin><xmax>10</xmax><ymax>9</ymax></bndbox>"
POINT = "<point><x>4</x><y>{y}</y></point>"


@pytest.mark.parametrize("text", ["nan", "inf", "-inf", "1e10", "1e300", "2147483648",
                                  "-2147483649"])
@pytest.mark.parametrize("element, tag", [(BOX, "xmin"), (POINT, "y")])
def test_a_coordinate_that_is_no_pixel_raises_and_writes_no_annotation(in_dir, out_dir, capsys,
                                                                       text, element, tag):
    fields = {"xmin": 1, "y": 3, ("xmin" if tag == "xmin" else "y"): text}
    xml = (f"<annotation><object>{BOX.format(xmin=fields['xmin'])}"
           f"{POINT.format(y=fields['y'])}</object></annotation>")
    write_entry(in_dir, "a", 16, 12, xml=xml)
    source = os.path.join(str(in_dir), "Annotations", "a.xml")
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, ["a"])
    assert str(info.value) == (f"annotation {source!r}: coordinate {tag} = {float(text)!r} is not "
                               "a finite 32-bit pixel coordinate")
    assert final_names(out_dir) == {"JPEGImages": ["a_0.jpg", "a_90.jpg"],
                                    "Annotations": ["a_0.xml"]}
    assert hidden_files(out_dir) == []


def test_the_largest_pixel_coordinates_pass(in_dir, out_dir, capsys):
    xml = ("<annotation><bndbox><xmin>-2147483648.5</xmin><ymin>0</ymin><xmax>2147483647.5</xmax>"
           "<ymax>9</ymax></bndbox></annotation>")
    write_entry(in_dir, "a", 16, 12, xml=xml)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 360, ["a"])  # no turn: nothing to overflow
    assert final_names(out_dir)["Annotations"] == ["a_0.xml"]


# A box (xmin, ymin, xmax, ymax) and an angle whose turned midpoints are no pixel: NaN or an
# infinity given, or finite coordinates carried beyond the 32-bit range by the turn.
TURNED_BEYOND = [
    ((float("nan"), 2.0, 10.0, 9.0), 30.0),
    ((1.0, 2.0, float("inf"), 9.0), 0.0),
    ((1.0, float("-inf"), 10.0, 9.0), 90.0),
    ((2e9, 2e9, 2e9, 2e9), 45.0),
    ((-2.1e9, -2.1e9, 0.0, 0.0), 45.0),
    ((1.5e9, 1.5e9, 2.1e9, 2.1e9), 45.0),
]


def first_turned_beyond(src, box, angle):
    """The first turned coordinate outside the int32 range, by NumPy on this machine."""
    xmin, ymin, xmax, ymax = box
    rot_mat = reference.rotation_frame(src.shape[1], src.shape[0], angle, 1.0)[2]
    with np.errstate(invalid="ignore"):
        for point in [(reference.middle(xmin, xmax), ymin), (xmax, reference.middle(ymin, ymax)),
                      (reference.middle(xmin, xmax), ymax), (xmin, reference.middle(ymin, ymax))]:
            for name, value in zip("xy", np.dot(rot_mat, np.array([*point, 1]))):
                if not -2147483649.0 < value < 2147483648.0:
                    return name, float(value)
    raise AssertionError("every turned coordinate fits")


@pytest.mark.parametrize("impl", [kelvorin, reference], ids=["module", "reference"])
@pytest.mark.parametrize("box, angle", TURNED_BEYOND)
def test_rotate_xml_raises_where_a_turned_coordinate_is_no_pixel(impl, box, angle):
    src = np.zeros((12, 16), np.uint8)
    name, value = first_turned_beyond(src, box, angle)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no RuntimeWarning of NumPy's cast either
        with pytest.raises(ValueError) as info:
            impl.rotate_xml(src, *box, angle)
    assert str(info.value) == f"turned box: coordinate {name} = {value!r} is not a finite 32-bit pixel coordinate"


def test_a_source_box_that_turns_beyond_the_range_writes_no_annotation(in_dir, out_dir, capsys):
    xml = "<annotation><bndbox><xmin>2e9</xmin><ymin>2e9</ymin><xmax>2e9</xmax><ymax>2e9</ymax></bndbox></annotation>"
    write_entry(in_dir, "a", 16, 12, xml=xml)
    with pytest.raises(ValueError, match="^turned box: coordinate x = ") as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 45, ["a"])
    assert any("45" in note for note in info.value.__notes__)
    assert final_names(out_dir) == {"JPEGImages": ["a_0.jpg", "a_45.jpg"], "Annotations": ["a_0.xml"]}
    assert hidden_files(out_dir) == []


# --- points, depth and EXIF orientation ----------------------------------------------

ACTION = """<annotation><filename>p.jpg</filename>
<size><width>80</width><height>50</height><depth>3</depth></size>
<object><name>person</name><actions><jumping>1</jumping></actions>
<bndbox><xmin>10</xmin><ymin>8</ymin><xmax>40</xmax><ymax>45</ymax></bndbox>
<point><x>{}</x><y>{}</y></point></object>
<object><name>person</name><point><x>79</x><y>0</y></point></object></annotation>"""


@pytest.mark.parametrize("x, y", [(25, 20), (12.75, 33.5), (0, 49)])
def test_points_turn_with_the_frame_of_their_image(in_dir, out_dir, capsys, x, y):
    write_entry(in_dir, "p", 80, 50, xml=ACTION.format(x, y))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 30, ["p"])
    img = cv2.imread(str(in_dir / "JPEGImages" / "p.jpg"))
    h, w = img.shape[:2]
    for angle in range(30, 360, 30):
        root = rotated_root(out_dir, "p", angle)
        nw, nh, rot_mat = reference.rotation_frame(w, h, float(angle), 1.0)
        for point, (px, py) in zip(root.iter("point"), [(x, y), (79, 0)]):
            # Turned by the image's matrix, truncated toward zero like box coordinates.
            expected = np.dot(rot_mat, np.array([float(px), float(py), 1])).astype(np.int32)
            assert (point.find("x").text, point.find("y").text) == tuple(map(str, expected)), angle
            assert 0 <= int(point.find("x").text) <= nw and 0 <= int(point.find("y").text) <= nh
    # The 0-degree copy keeps the source's points.
    assert (out_dir / "Annotations" / "p_0.xml").read_text() == ACTION.format(x, y)


def test_depth_is_that_of_the_written_image(in_dir, out_dir, capsys):
    write_entry(in_dir, "g", 40, 30, xml=("<annotation><size><width>40</width><height>30</height>"
                                          "<depth>1</depth></size></annotation>"), image=False)
    gray = cv2.cvtColor(picture(40, 30), cv2.COLOR_BGR2GRAY)
    assert cv2.imwrite(str(in_dir / "JPEGImages" / "g.jpg"), gray)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, ["g"])
    size = rotated_root(out_dir, "g", 90).find("size")
    with Image.open(out_dir / "JPEGImages" / "g_90.jpg") as written:
        assert (size.find("width").text, size.find("height").text) == tuple(map(str, written.size))
        assert size.find("depth").text == str(len(written.getbands())) == "3"


def test_exif_orientation_is_ignored_so_boxes_stay_on_their_pixels(in_dir, out_dir, capsys):
    # Stored 60 wide and 40 high, tagged to be shown turned (Orientation 6);
    # annotation tools, PIL and torchvision work in the stored pixels.
    stored = cv2.cvtColor(picture(60, 40, seed=3), cv2.COLOR_BGR2RGB)
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(stored).save(in_dir / "JPEGImages" / "e.jpg", exif=exif.tobytes())
    (in_dir / "Annotations" / "e.xml").write_text(
        "<annotation><size><width>60</width><height>40</height><depth>3</depth></size>"
        "<bndbox><xmin>40</xmin><ymin>5</ymin><xmax>58</xmax><ymax>38</ymax></bndbox></annotation>")
    path = str(in_dir / "JPEGImages" / "e.jpg")
    assert cv2.imread(path).shape == (60, 40, 3)  # what the orientation would make of it
    pixels = cv2.imread(path, cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR)
    assert pixels.shape == (40, 60, 3)

    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, ["e"])
    for angle in (90, 180, 270):
        rotated = reference.rotate_image(pixels, float(angle))[0]
        written = cv2.imread(str(out_dir / "JPEGImages" / f"e_{angle}.jpg"))
        assert np.array_equal(written, jpeg_round_trip(rotated)), angle
        box = rotated_root(out_dir, "e", angle).find("bndbox")
        xmin, ymin, xmax, ymax = (int(box.find(t).text) for t in ("xmin", "ymin", "xmax", "ymax"))
        assert (xmin, ymin, xmax, ymax) == (lambda x, y, w, h: (x, y, x + w, y + h))(
            *reference.rotate_xml(pixels, 40.0, 5.0, 58.0, 38.0, float(angle)))
        assert 0 <= xmin < xmax <= rotated.shape[1] and 0 <= ymin < ymax <= rotated.shape[0]
