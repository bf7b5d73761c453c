"""rotate_dataset: the walk, output names, progress lines, order of side effects."""

import builtins
import io
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

import _kelvorin_bodies
import cv2
import numpy as np
import pytest

import kelvorin
import kelvorin_reference as reference
from behaviour import made, unpacking
from dataset_fixtures import (
    LineLog,
    Spy,
    angles,
    assert_note,
    et_spy,
    expected_annotation,
    jpeg_round_trip,
    listing,
    make_outputs,
    output_names,
    real_write,
    recorded,
    write_entry,
)


def lines(text):
    return text.splitlines()


# --- angles and names ---------------------------------------------------------


@pytest.mark.parametrize(
    "step, names",
    [
        (90, ["0", "90", "180", "270"]),
        (100, ["0", "100", "200", "300"]),
        (360, ["0"]),
        (1000, ["0"]),
        (359.5, ["0", "359.5"]),
        (
            22.5,
            ["0", "22.5", "45.0", "67.5", "90.0", "112.5", "135.0", "157.5", "180.0",
             "202.5", "225.0", "247.5", "270.0", "292.5", "315.0", "337.5"],
        ),
    ],
)
def test_angle_steps_name_outputs_and_lines(in_dir, out_dir, capsys, step, names):
    write_entry(in_dir, "x")
    assert kelvorin.rotate_dataset(str(in_dir), str(out_dir), step) is None
    assert lines(capsys.readouterr().out) == [f"1/1 x_{a}" for a in names]
    assert listing(out_dir) == {
        "JPEGImages": sorted(f"x_{a}.jpg" for a in names),
        "Annotations": sorted(f"x_{a}.xml" for a in names),
    }


def test_names_are_reduced_to_stems_in_the_given_order(in_dir, out_dir, capsys):
    for stem in ("x", "y", "cat.small"):
        write_entry(in_dir, stem)
    # Only the last dotted part goes; the given extension is never consulted.
    names = ("y.png", "cat.small.xml", "x")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=names)
    assert lines(capsys.readouterr().out) == [
        "1/3 y_0", "1/3 y_180",
        "2/3 cat.small_0", "2/3 cat.small_180",
        "3/3 x_0", "3/3 x_180",
    ]
    assert listing(out_dir) == output_names(["x", "y", "cat.small"], 180)


def tree_snapshot(root):
    """Every path below `root` with its bytes (None for a directory)."""
    return {
        os.path.relpath(os.path.join(folder, name), root): None if name in dirs else open(os.path.join(folder, name), "rb").read()
        for folder, dirs, files in os.walk(root) for name in dirs + files
    }


@pytest.mark.parametrize("bad", [
    "/../../../x/e",                      # absolute, climbing out of the tree's root
    "../e",                               # beside OUT
    "../../e.jpg",                        # two levels up, the extension dropped first
    "JPEGImages/../../e",                 # a separator inside
    "sub/e",                              # a directory below OUT's own
    "e\0",                                # a NUL
])
@pytest.mark.parametrize("before", [[], ["a"]], ids=["alone", "after-a-good-one"])
@pytest.mark.parametrize("walk", ["module", "command's copy"])
def test_a_name_that_would_leave_out_writes_nothing(tmp_path, capsys, bad, before, walk):
    rotate_dataset = kelvorin.rotate_dataset if walk == "module" else _kelvorin_bodies.rotate_dataset
    work = tmp_path / "work"  # IN, OUT and the places a bad name reaches, all below it
    in_dir, out_dir = work / "a" / "b" / "in", work / "a" / "b" / "out"
    write_entry(in_dir, "a")
    write_entry(in_dir, "e")  # the file a bad name's stem would find
    (in_dir / "JPEGImages" / "sub").mkdir()
    snapshot = tree_snapshot(tmp_path)
    with pytest.raises(ValueError) as info:
        rotate_dataset(str(in_dir), str(out_dir), 180, names=[*before, bad])
    stem = os.path.splitext(bad)[0]
    assert str(info.value) == (f"entry {stem!r} is not a plain file name: "
                               "its outputs would be written outside the output directory")
    assert tree_snapshot(tmp_path) == snapshot  # not even OUT is made
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name, stem", [("..", ".."), ("...xml", "...xml"), (".hidden.xml", ".hidden"), ("a\\b", "a\\b")])
def test_odd_plain_names_stay_entries(in_dir, out_dir, capsys, name, stem):
    # Plain file names, however odd, keep their outputs inside OUT.
    write_entry(in_dir, stem)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=[name])
    assert lines(capsys.readouterr().out) == [f"1/1 {stem}_0", f"1/1 {stem}_180"]
    assert listing(out_dir) == output_names([stem], 180)


def test_the_commands_output_refuses_a_name_that_would_leave_out(in_dir, tmp_path):
    write_entry(in_dir, "e")
    out_dir = tmp_path / "deep" / "out"
    for folder in ("JPEGImages", "Annotations"):
        (out_dir / folder).mkdir(parents=True)
    snapshot = tree_snapshot(tmp_path)
    make = _kelvorin_bodies.Outputs().make_output
    for angle in (0, 90):
        with pytest.raises(ValueError, match="'../../e' is not a plain file name"):
            make(str(in_dir), str(out_dir), "../../e", angle)
    assert tree_snapshot(tmp_path) == snapshot
    assert make(str(in_dir), str(out_dir), "e", 90) == "written"


def test_names_by_keyword_and_position_agree(in_dir, tmp_path, capsys):
    write_entry(in_dir, "a")
    write_entry(in_dir, "b")
    kelvorin.rotate_dataset(str(in_dir), str(tmp_path / "o1"), 360, ["b"])
    kelvorin.rotate_dataset(
        in_dir=str(in_dir), out_dir=str(tmp_path / "o2"), interval_angle=360, names=["b"]
    )
    assert lines(capsys.readouterr().out) == ["1/1 b_0", "1/1 b_0"]
    assert listing(tmp_path / "o1") == listing(tmp_path / "o2") == output_names(["b"], 360)


def test_listed_entries_follow_listdir_order_and_count(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    write_entry(in_dir, "b")
    stems = [os.path.splitext(n)[0] for n in os.listdir(in_dir / "Annotations")]
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert lines(capsys.readouterr().out) == [
        f"{i}/2 {s}_{a}" for i, s in enumerate(stems, 1) for a in (0, 180)
    ]


def test_listing_is_used_unsorted(in_dir, out_dir, capsys, monkeypatch):
    # A listing in reverse order must be walked in that order, not sorted.
    for stem in ("a", "b", "c"):
        write_entry(in_dir, stem)
    log = []
    real_listdir = os.listdir
    spy = Spy(os, log, ["listdir"], listdir=lambda d: sorted(real_listdir(d), reverse=True))
    monkeypatch.setattr(kelvorin, "os", spy)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 360)
    assert lines(capsys.readouterr().out) == ["1/3 c_0", "2/3 b_0", "3/3 a_0"]
    assert [(e[0], e[1]) for e in log] == [("listdir", (os.path.join(str(in_dir), "Annotations"),))]


def test_empty_annotations_makes_the_directories_and_prints_nothing(in_dir, out_dir, capsys):
    assert kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90) is None
    assert capsys.readouterr().out == ""
    assert listing(out_dir) == {"JPEGImages": [], "Annotations": []}


def test_empty_names_makes_the_directories_and_prints_nothing(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, names=[])
    assert capsys.readouterr().out == ""
    assert listing(out_dir) == {"JPEGImages": [], "Annotations": []}


def test_missing_annotations_fails_after_making_the_output_directories(tmp_path, out_dir, capsys):
    src = tmp_path / "bare"
    src.mkdir()
    with pytest.raises(FileNotFoundError) as info:
        kelvorin.rotate_dataset(str(src), str(out_dir), 90)
    assert info.value.filename == os.path.join(str(src), "Annotations")
    assert listing(out_dir) == {"JPEGImages": [], "Annotations": []}
    assert capsys.readouterr().out == ""


def test_names_without_length_fail_before_printing(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    with pytest.raises(TypeError):
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, names=iter(["a"]))
    assert capsys.readouterr().out == ""
    assert listing(out_dir) == {"JPEGImages": [], "Annotations": []}


def test_out_dir_is_made_with_its_parents(in_dir, tmp_path, capsys):
    write_entry(in_dir, "a")
    deep = tmp_path / "one" / "two" / "three"
    kelvorin.rotate_dataset(str(in_dir), str(deep), 180)
    assert listing(deep) == output_names(["a"], 180)


def test_existing_out_dir_is_used_as_it_is(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    (out_dir / "JPEGImages").mkdir(parents=True)
    (out_dir / "unrelated.txt").write_text("keep")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert (out_dir / "unrelated.txt").read_text() == "keep"
    assert listing(out_dir) == output_names(["a"], 180)


# --- entries that cannot be processed -----------------------------------------


def test_listed_entry_without_image_stops_the_walk_at_its_copy(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    (in_dir / "Annotations" / "readme.txt").write_text("not an annotation")
    with pytest.raises(FileNotFoundError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    missing = os.path.join(str(in_dir), "JPEGImages", "readme.jpg")
    assert_note(info.value, "readme", 0, missing)
    assert not (out_dir / "JPEGImages" / "readme_0.jpg").exists()
    assert not (out_dir / "Annotations" / "readme_0.xml").exists()


def test_entry_without_image_after_complete_entries(in_dir, out_dir, capsys):
    write_entry(in_dir, "a")
    write_entry(in_dir, "gone", image=False)
    with pytest.raises(FileNotFoundError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["a", "gone", "a"])
    assert_note(info.value, "gone", 0, in_dir / "JPEGImages" / "gone.jpg")
    # The first entry stays complete; nothing of the failed one is left behind.
    assert lines(capsys.readouterr().out) == ["1/3 a_0", "1/3 a_180"]
    assert listing(out_dir) == output_names(["a"], 180)


def test_missing_image_at_a_nonzero_angle_fails_in_rotate_image(in_dir, out_dir, capsys):
    # With the 0-degree outputs present, the first decode happens at 90 degrees:
    # imread gives None, and rotate_image raises on it.
    write_entry(in_dir, "gone", image=False)
    make_outputs(out_dir, {"JPEGImages/gone_0.jpg": b"kept", "Annotations/gone_0.xml": b"kept"})
    with pytest.raises(Exception) as expected:
        kelvorin.rotate_image(None, 90.0)
    with pytest.raises(expected.type) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert str(info.value) == str(expected.value)
    assert_note(info.value, "gone", 90, in_dir / "JPEGImages" / "gone.jpg")
    assert lines(capsys.readouterr().out) == ["1/1 gone_0: file exist!"]
    assert listing(out_dir) == {"JPEGImages": ["gone_0.jpg"], "Annotations": ["gone_0.xml"]}


def test_invalid_image_is_copied_at_zero_and_fails_at_the_first_turn(in_dir, out_dir, capsys):
    write_entry(in_dir, "bad")
    (in_dir / "JPEGImages" / "bad.jpg").write_bytes(b"not a picture at all")
    with pytest.raises(Exception) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert_note(info.value, "bad", 90, in_dir / "JPEGImages" / "bad.jpg")
    assert (out_dir / "JPEGImages" / "bad_0.jpg").read_bytes() == b"not a picture at all"
    assert listing(out_dir) == {"JPEGImages": ["bad_0.jpg"], "Annotations": ["bad_0.xml"]}
    assert lines(capsys.readouterr().out) == ["1/1 bad_0"]


def test_missing_annotation_fails_at_zero_after_the_image_copy(in_dir, out_dir, capsys):
    write_entry(in_dir, "a", xml=False)
    with pytest.raises(FileNotFoundError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, names=["a"])
    assert_note(info.value, "a", 0, in_dir / "Annotations" / "a.xml")
    assert listing(out_dir) == {"JPEGImages": ["a_0.jpg"], "Annotations": []}
    assert capsys.readouterr().out == ""


def test_missing_annotation_fails_at_a_turn_after_the_rotated_image(in_dir, out_dir, capsys):
    write_entry(in_dir, "a", xml=False)
    make_outputs(out_dir, {"JPEGImages/a_0.jpg": b"kept", "Annotations/a_0.xml": b"kept"})
    with pytest.raises(FileNotFoundError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, names=["a"])
    assert_note(info.value, "a", 90, in_dir / "Annotations" / "a.xml")
    assert listing(out_dir) == {
        "JPEGImages": ["a_0.jpg", "a_90.jpg"],
        "Annotations": ["a_0.xml"],
    }


# --- step checks ----------------------------------------------------------------


@pytest.mark.parametrize("step", [0, -90, 0.0, -0.5, -1e-300])
def test_step_not_above_zero_is_refused_before_any_work(in_dir, out_dir, capsys, step):
    write_entry(in_dir, "a")
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), step)
    assert str(info.value) == "interval_angle must be greater than 0"
    assert not out_dir.exists()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("step", ["90", None])
def test_step_that_cannot_be_added_fails_after_the_first_angle(in_dir, out_dir, capsys, step):
    # Only numbers are compared with zero; anything else meets the addition.
    write_entry(in_dir, "a")
    with pytest.raises(TypeError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), step)
    with pytest.raises(TypeError) as expected:
        0 + step
    assert str(info.value) == str(expected.value)
    assert lines(capsys.readouterr().out) == ["1/1 a_0"]
    assert listing(out_dir) == output_names(["a"], 360)


# --- contents of the outputs -------------------------------------------------


def test_zero_degree_outputs_are_byte_copies(in_dir, out_dir, capsys):
    # A declaration and a comment would not survive a parse and rewrite.
    xml = (
        '<?xml version="1.0" encoding="utf-8"?>\r\n<!-- kept as is -->\r\n'
        "<annotation><filename>a.jpg</filename><size><width>64</width>"
        "<height>48</height></size><object><bndbox updated='no'><xmin>1</xmin>"
        "<ymin>2</ymin><xmax>30</xmax><ymax>40</ymax></bndbox></object></annotation>"
    )
    write_entry(in_dir, "a", xml=xml)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 360)
    assert (out_dir / "JPEGImages" / "a_0.jpg").read_bytes() == (
        in_dir / "JPEGImages" / "a.jpg"
    ).read_bytes()
    assert (out_dir / "Annotations" / "a_0.xml").read_bytes() == (
        in_dir / "Annotations" / "a.xml"
    ).read_bytes()


@pytest.mark.float_kernels
@pytest.mark.parametrize("step", [90, 45, 22.5])
def test_rotated_images_are_rotate_image_of_the_source(in_dir, out_dir, capsys, step):
    write_entry(in_dir, "a", 72, 40, seed=3)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), step)
    src = cv2.imread(str(in_dir / "JPEGImages" / "a.jpg"))
    for angle in angles(step)[1:]:
        written = cv2.imread(str(out_dir / "JPEGImages" / f"a_{angle}.jpg"))
        expected = jpeg_round_trip(reference.rotate_image(src, float(angle))[0])
        assert written.shape == expected.shape
        assert np.array_equal(written, expected), angle


@pytest.mark.float_kernels
@pytest.mark.parametrize("step", [90, 30])
def test_rotated_annotations_match_rotate_xml_of_the_source(in_dir, out_dir, capsys, step):
    write_entry(in_dir, "a", 80, 60, seed=5)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), step)
    src_xml = in_dir / "Annotations" / "a.xml"
    img = cv2.imread(str(in_dir / "JPEGImages" / "a.jpg"))
    for angle in angles(step)[1:]:
        written = (out_dir / "Annotations" / f"a_{angle}.xml").read_bytes()
        assert written == expected_annotation(src_xml, img, angle, "a"), angle


# --- order of side effects ------------------------------------------------------


@pytest.fixture
def call_log(monkeypatch):
    """Records the calls of the module's dependencies, and printing, in one list."""
    log = []
    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, log, ["imread", "imwrite"]))
    monkeypatch.setattr(kelvorin, "shutil", Spy(shutil, log, ["copy"]))
    monkeypatch.setattr(kelvorin, "os", Spy(os, log, ["replace"]))

    monkeypatch.setattr(kelvorin, "ET", et_spy(real_write, log))
    for name in ("rotate_image", "rotate_xml"):
        monkeypatch.setattr(kelvorin, name, recorded(log, name, getattr(kelvorin, name)))
    # sys.stdout is replaced by the test itself: pytest resets it after setup.
    return log


def test_order_of_side_effects(in_dir, out_dir, call_log, monkeypatch):
    write_entry(in_dir, "s")  # two boxes and a nested part: three rotate_xml calls
    monkeypatch.setattr(sys, "stdout", LineLog(call_log))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90, names=["s"])
    j_in = os.path.join(str(in_dir), "JPEGImages", "s.jpg")
    x_in = os.path.join(str(in_dir), "Annotations", "s.xml")
    j_out = os.path.join(str(out_dir), "JPEGImages")
    x_out = os.path.join(str(out_dir), "Annotations")

    def tmp(d, a, ext):
        return os.path.join(d, f".s_{a}.tmp.{ext}")

    def final(d, a, ext):
        return os.path.join(d, f"s_{a}.{ext}")

    expected = [
        ("copy", (j_in, tmp(j_out, 0, "jpg"))),
        ("replace", (tmp(j_out, 0, "jpg"), final(j_out, 0, "jpg"))),
        ("copy", (x_in, tmp(x_out, 0, "xml"))),
        ("replace", (tmp(x_out, 0, "xml"), final(x_out, 0, "xml"))),
        ("print", ("1/1 s_0",)),
    ]
    for a in (90, 180, 270):
        expected += [
            ("imread", (j_in, str(cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR))),
            ("rotate_image", float(a)),
            ("imwrite", tmp(j_out, a, "jpg")),
            ("replace", (tmp(j_out, a, "jpg"), final(j_out, a, "jpg"))),
            ("parse", (x_in,)),
            ("rotate_xml", float(a)),
            ("rotate_xml", float(a)),
            ("rotate_xml", float(a)),
            ("write", (tmp(x_out, a, "xml"),)),
            ("replace", (tmp(x_out, a, "xml"), final(x_out, a, "xml"))),
            ("print", (f"1/1 s_{a}",)),
        ]

    def summary(entry):
        name, args, _, _ = entry
        if name in ("rotate_image", "rotate_xml"):
            return name, args[-1]
        if name == "imwrite":
            return name, re.sub(r"\.[0-9a-f]{16}\.tmp\.", ".tmp.", args[0])
        # Each temporary file's random token read as nothing.
        return name, tuple(re.sub(r"\.[0-9a-f]{16}\.tmp\.", ".tmp.", str(a)) for a in args)

    assert [summary(e) for e in call_log] == expected
    assert all(not e[2] for e in call_log), "dependencies get positional arguments only"


def test_each_turn_decodes_the_source_anew_and_uses_that_array(in_dir, out_dir, call_log):
    write_entry(in_dir, "s")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    decoded = None
    arrays = []
    for name, args, _, result in call_log:
        if name == "imread":
            decoded = result
            arrays.append(result)
        elif name == "rotate_image":
            assert args[0] is decoded
            assert type(args[1]) is float
            rotated = result[0]
        elif name == "imwrite":
            assert args[1] is rotated
        elif name == "rotate_xml":
            # The boxes are turned on the unrotated image of the same pass.
            assert args[0] is decoded
            assert all(type(v) is float for v in args[1:])
    assert len(arrays) == 3
    assert len({id(a) for a in arrays}) == 3


def test_float_angle_reaches_rotate_image_as_float(in_dir, out_dir, call_log):
    write_entry(in_dir, "s")
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 120)
    turns = [e[1][1] for e in call_log if e[0] == "rotate_image"]
    assert turns == [120.0, 240.0]
    assert all(type(t) is float for t in turns)


def test_rebinding_builtin_range_does_not_reach_the_walk(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    write_entry(in_dir, "b")

    def no_range(*args):
        raise AssertionError("builtins.range was used")

    with monkeypatch.context() as m:
        m.setattr(builtins, "range", no_range)
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180, names=["a", "b"])
    assert lines(capsys.readouterr().out) == ["1/2 a_0", "1/2 a_180", "2/2 b_0", "2/2 b_180"]


def test_rotate_image_is_looked_up_at_each_use(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a", 30, 20)
    blank = np.zeros((7, 9, 3), np.uint8)
    monkeypatch.setattr(kelvorin, "rotate_image", lambda img, angle: (blank, 9.0, 7.0))
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    written = cv2.imread(str(out_dir / "JPEGImages" / "a_180.jpg"))
    assert written.shape == (7, 9, 3)
    size = ET.parse(out_dir / "Annotations" / "a_180.xml").getroot().find("size")
    assert (size.find("width").text, size.find("height").text) == ("9", "7")


@pytest.mark.parametrize("form, items, message", unpacking(3))
def test_rotate_image_result_is_unpacked_by_the_rule(in_dir, out_dir, capsys, monkeypatch, form, items, message):
    write_entry(in_dir, "a")
    monkeypatch.setattr(kelvorin, "rotate_image", lambda img, angle: made(form, items))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert str(info.value) == message
    assert_note(info.value, "a", 180, in_dir / "JPEGImages" / "a.jpg")
    assert listing(out_dir) == output_names(["a"], 360)


@pytest.mark.parametrize("form, items, message", unpacking(2))
def test_split_name_is_unpacked_by_the_rule(in_dir, out_dir, capsys, monkeypatch, form, items, message):
    write_entry(in_dir, "a")
    path = Spy(os.path, [], [], splitext=lambda entry: made(form, items))
    monkeypatch.setattr(kelvorin, "os", Spy(os, [], [], path=path))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


# --- printing -------------------------------------------------------------------


def test_lines_go_to_the_current_stdout(in_dir, out_dir, monkeypatch):
    write_entry(in_dir, "a")
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    monkeypatch.setattr(sys, "stdout", second)
    kelvorin.rotate_dataset(str(in_dir), str(out_dir), 180)
    assert first.getvalue() == "1/1 a_0\n1/1 a_180\n"
    assert second.getvalue() == "1/1 a_0: file exist!\n1/1 a_180: file exist!\n"


@pytest.mark.parametrize("remove", [False, True], ids=["none", "deleted"])
def test_lost_stdout(in_dir, out_dir, monkeypatch, remove):
    write_entry(in_dir, "a")
    if remove:
        monkeypatch.delattr(sys, "stdout")
    else:
        monkeypatch.setattr(sys, "stdout", None)
    with pytest.raises(RuntimeError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert str(info.value) == "lost sys.stdout"
    # The line comes last: both outputs of the first angle are complete.
    assert listing(out_dir) == {"JPEGImages": ["a_0.jpg"], "Annotations": ["a_0.xml"]}


# --- failed writes and error notes ------------------------------------------------


def test_failed_image_write_is_an_error(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    log = []
    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, log, ["imwrite"], imwrite=lambda p, i: False))
    with pytest.raises(OSError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    final = os.path.join(str(out_dir), "JPEGImages", "a_90.jpg")
    assert final in str(info.value)
    assert_note(info.value, "a", 90, in_dir / "JPEGImages" / "a.jpg")
    assert len(log) == 1
    # No annotation and no line for that angle; the 0-degree outputs stay.
    assert listing(out_dir) == {"JPEGImages": ["a_0.jpg"], "Annotations": ["a_0.xml"]}
    assert lines(capsys.readouterr().out) == ["1/1 a_0"]


def test_failed_image_write_after_successful_ones(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    calls = []

    def imwrite(path, img):
        calls.append(path)
        return cv2.imwrite(path, img) if len(calls) < 2 else False

    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, [], [], imwrite=imwrite))
    with pytest.raises(OSError) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert os.path.join(str(out_dir), "JPEGImages", "a_180.jpg") in str(info.value)
    assert_note(info.value, "a", 180, in_dir / "JPEGImages" / "a.jpg")
    assert lines(capsys.readouterr().out) == ["1/1 a_0", "1/1 a_90"]
    assert listing(out_dir) == {
        "JPEGImages": ["a_0.jpg", "a_90.jpg"],
        "Annotations": ["a_0.xml", "a_90.xml"],
    }


@pytest.mark.parametrize(
    "exc",
    [KeyboardInterrupt(), MemoryError(), OSError(28, "No space left on device")],
    ids=["interrupt", "memory", "nospace"],
)
def test_exceptions_keep_type_and_message_and_gain_a_note(in_dir, out_dir, capsys, monkeypatch, exc):
    write_entry(in_dir, "a")

    def imread(path, flags):
        raise exc

    monkeypatch.setattr(kelvorin, "cv2", Spy(cv2, [], [], imread=imread))
    with pytest.raises(type(exc)) as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 90)
    assert info.value is exc
    assert info.value.args == exc.args
    assert_note(info.value, "a", 90, in_dir / "JPEGImages" / "a.jpg")
    assert len(info.value.__notes__) == 1


def test_note_names_the_float_angle_and_the_failing_entry(in_dir, out_dir, capsys, monkeypatch):
    write_entry(in_dir, "a")
    write_entry(in_dir, "b.c")
    seen = []

    def rotate_image(img, angle):
        seen.append(angle)
        if len(seen) == 3:
            raise ArithmeticError("boom")
        return kelvorin_rotate_image(img, angle)

    kelvorin_rotate_image = kelvorin.rotate_image
    monkeypatch.setattr(kelvorin, "rotate_image", rotate_image)
    with pytest.raises(ArithmeticError, match="^boom$") as info:
        kelvorin.rotate_dataset(str(in_dir), str(out_dir), 150.0, names=["a", "b.c.xml"])
    # a: 150.0, 300.0; b.c: 150.0 fails
    assert_note(info.value, "b.c", 150.0, in_dir / "JPEGImages" / "b.c.jpg")
    assert "entry 'a'" not in "".join(info.value.__notes__)
