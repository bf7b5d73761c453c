"""The augmentation choices of ``kelvorin rotate``: --angles, --random, --fill, --oriented.

Expected images come from the module's own turn (``kelvorin.rotate_image``,
OpenCV's warp) and from OpenCV's warp with each border on the reference's
frame; expected corners from the reference's frame matrix.
"""

import io
import json
import math
import os
import xml.etree.ElementTree as ET
from contextlib import redirect_stdout
from fractions import Fraction

import cv2
import numpy as np
import pytest
from PIL import Image

import kelvorin
import kelvorin_reference as reference
from commands import WALK_BOXES, command_walk, run, tree
from dataset_fixtures import snapshot, write_entry

from kelvorin_cli.cli import main
from kelvorin_cli.naming import random_angles
from kelvorin_cli.preview import draw_annotation
from kelvorin_cli.layout import RECORD_NAME

STEMS = ("a", "b", "c")
DECODE = cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("in")
    for k, stem in enumerate(STEMS):
        write_entry(root, stem, width=56 + 8 * k, height=40 + 6 * k, seed=k)
    return root


def rotate(*args):
    with redirect_stdout(io.StringIO()):
        return main(["rotate", *map(str, args), "--quiet"])


def source(in_dir, stem):
    return cv2.imread(str(in_dir / "JPEGImages" / f"{stem}.jpg"), DECODE)


def jpeg(image):
    ok, data = cv2.imencode(".jpg", image)  # cv2.imwrite's encoding, as the step writes
    assert ok
    return data.tobytes()


def warp(src, angle, **border):
    """OpenCV's Lanczos-4 warp on the module's frame, with a border."""
    nw, nh, matrix = reference.rotation_frame(src.shape[1], src.shape[0], float(angle), 1.0)
    size = (int(math.ceil(nw)), int(math.ceil(nh)))
    return cv2.warpAffine(src, matrix, size, flags=cv2.INTER_LANCZOS4, **border)


def output_angles(out_dir, stem):
    names = [n[:-4] for n in os.listdir(out_dir / "JPEGImages") if n.startswith(f"{stem}_")]
    return sorted(float(n[len(stem) + 1:]) for n in names)


# --- --angles -----------------------------------------------------------------


def test_angles_are_the_modules_turns_by_their_names(in_dir, tmp_path):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--angles=-10,0,10,22.5", *WALK_BOXES, "--jobs", 2) == 0
    got = tree(out)
    assert sorted(got) == sorted(f"{d}/{s}_{a}.{e}" for s in STEMS for a in ("0", "10", "22.5", "350")
                                 for d, e in (("JPEGImages", "jpg"), ("Annotations", "xml")))
    # The module's walk names the same outputs: step 10 gives _0, _10, _350; step 22.5 gives _22.5.
    walk = command_walk(in_dir, tmp_path / "walk10", 10)
    walk.update(command_walk(in_dir, tmp_path / "walk22.5", 22.5))
    assert got == {path: walk[path] for path in got}
    for stem in STEMS:  # -10 is the module's turn by 350.0 itself
        turned = kelvorin.rotate_image(source(in_dir, stem), 350.0)[0]
        assert got[f"JPEGImages/{stem}_350.jpg"] == jpeg(turned)


def test_ranges_and_tenths_name_their_outputs(in_dir, tmp_path):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--angles=-15:15:7.5,0.25,-0.1", "--names", "a") == 0
    names = sorted(os.listdir(out / "JPEGImages"))
    assert names == sorted(f"a_{a}.jpg" for a in ("0", "7.5", "15", "345", "352.5", "0.25", "359.9"))
    assert json.loads((out / RECORD_NAME).read_text())["angles"] == [0, 0.25, 7.5, 15, 345, 352.5, 359.9]
    src = source(in_dir, "a")
    assert (out / "JPEGImages" / "a_359.9.jpg").read_bytes() == jpeg(warp(src, 359.9))


# --- --fill -------------------------------------------------------------------


def mean_border(src):
    """Each channel's mean, rounded to the nearest whole value, halves up."""
    count = src.shape[0] * src.shape[1]
    return tuple(math.floor(Fraction(int(src[:, :, c].sum()), count) + Fraction(1, 2)) for c in range(3))


@pytest.mark.parametrize(
    "fill, border",
    [
        ("black", lambda src: {}),
        ("0,0,0", lambda src: {}),
        ("replicate", lambda src: {"borderMode": cv2.BORDER_REPLICATE}),
        ("reflect", lambda src: {"borderMode": cv2.BORDER_REFLECT_101}),
        ("200,30,10", lambda src: {"borderMode": cv2.BORDER_CONSTANT, "borderValue": (10, 30, 200)}),
        ("mean", lambda src: {"borderMode": cv2.BORDER_CONSTANT, "borderValue": mean_border(src)}),
    ],
)
def test_each_fill_is_opencvs_border_byte_for_byte(in_dir, tmp_path, fill, border):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--angles", "0,30,-45,90,200", "--fill", fill, "--jobs", 2) == 0
    plain = tmp_path / "plain"
    assert rotate(in_dir, plain, "--angles", "0,30,-45,90,200") == 0
    for stem in STEMS:
        src = source(in_dir, stem)
        for angle in (30, 315, 90, 200):
            got = (out / "JPEGImages" / f"{stem}_{angle}.jpg").read_bytes()
            assert got == jpeg(warp(src, angle, **border(src))), (stem, angle)
        # The copy and every annotation are the black run's.
        assert (out / "JPEGImages" / f"{stem}_0.jpg").read_bytes() == (in_dir / "JPEGImages" / f"{stem}.jpg").read_bytes()
    without_record = lambda d: {p: b for p, b in snapshot(d).items() if p != RECORD_NAME}  # noqa: E731
    annotations = lambda d: {p: b for p, b in without_record(d).items() if p.startswith("Annotations")}  # noqa: E731
    assert annotations(out) == annotations(plain)
    assert json.loads((out / RECORD_NAME).read_text())["fill"] == ("black" if fill == "0,0,0" else fill)


def test_a_fill_other_than_black_shows_beyond_the_picture(in_dir, tmp_path):
    # Black and reflect differ only where the canvas lies beyond the turned picture.
    for fill in ("black", "reflect"):
        assert rotate(in_dir, tmp_path / fill, "--angles", "45", "--fill", fill, "--names", "a") == 0
    black, reflected = (cv2.imread(str(tmp_path / f / "JPEGImages" / "a_45.jpg")) for f in ("black", "reflect"))
    assert black[0, 0].max() < 8 and reflected[0, 0].max() > 20  # a corner of the canvas
    centre = tuple(s // 2 for s in black.shape[:2])
    assert np.abs(black[centre].astype(int) - reflected[centre]).max() <= 2


def test_masks_keep_their_own_fill(tmp_path):
    root = tmp_path / "in"
    write_entry(root, "m", width=60, height=40)
    (root / "SegmentationClass").mkdir()
    labels = np.zeros((40, 60), np.uint8)
    labels[5:30, 8:50] = 3
    Image.fromarray(labels, "L").save(root / "SegmentationClass" / "m.png")
    for fill in ("black", "reflect"):
        assert rotate(root, tmp_path / fill, "--angles", "0,30", "--fill", fill, "--mask-fill", 255) == 0
    masks = [(tmp_path / f / "SegmentationClass" / "m_30.png").read_bytes() for f in ("black", "reflect")]
    assert masks[0] == masks[1]
    assert np.asarray(Image.open(tmp_path / "reflect" / "SegmentationClass" / "m_30.png"))[0, 0] == 255


# --- --oriented -----------------------------------------------------------------


def robndboxes(path):
    root = ET.parse(path).getroot()
    return [[float(obj.findtext(f"robndbox/{t}")) for t in ("cx", "cy", "w", "h", "angle")]
            for obj in root.iter("object")]


def corners_of(cx, cy, w, h, angle):
    rotation = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    return np.array([(cx, cy) + rotation @ (sx * w / 2, sy * h / 2) for sx in (-1, 1) for sy in (-1, 1)])


def source_boxes(path):
    return [[float(obj.findtext(f"bndbox/{t}")) for t in ("xmin", "ymin", "xmax", "ymax")]
            for obj in ET.parse(path).getroot().iter("object")]


def same_corners(a, b, atol):
    """The same four points, in any order."""
    distances = np.linalg.norm(a[:, None, :] - b[None, :, :], axis=2)
    return bool((distances.min(axis=0) <= atol).all() and (distances.min(axis=1) <= atol).all())


ORIENTED_ANGLES = "0,10,30,-45,90,135,180,200,-90,-0.5"


def test_oriented_corners_are_the_turned_source_corners(in_dir, tmp_path):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--angles", ORIENTED_ANGLES, "--oriented", "--jobs", 3) == 0
    for stem in STEMS:
        src = source(in_dir, stem)
        boxes = source_boxes(in_dir / "Annotations" / f"{stem}.xml")
        for angle in output_angles(out, stem):
            name = f"{stem}_{int(angle) if angle.is_integer() else angle}"
            if angle == 0:
                matrix = np.array([[1.0, 0, 0], [0, 1.0, 0]])  # the copy is the source
            else:
                matrix = reference.rotation_frame(src.shape[1], src.shape[0], angle, 1.0)[2]
            oriented = robndboxes(out / "Annotations" / f"{name}.xml")
            assert len(oriented) == len(boxes)
            for (xmin, ymin, xmax, ymax), (cx, cy, w, h, theta) in zip(boxes, oriented):
                assert 0 <= theta < math.pi and (w, h) == (xmax - xmin, ymax - ymin)
                turned = matrix @ np.array([[x, y, 1.0] for x in (xmin, xmax) for y in (ymin, ymax)]).T
                # Six decimals are written: the corners lie within 1e-4 pixels.
                assert same_corners(corners_of(cx, cy, w, h, theta), turned.T, atol=1e-4), (name, theta)


def test_oriented_boxes_are_added_and_nothing_else_changes(in_dir, tmp_path):
    for flags in ([], ["--oriented"]):
        assert rotate(in_dir, tmp_path / str(len(flags)), "--angles", ORIENTED_ANGLES, *flags) == 0
    plain, oriented = snapshot(tmp_path / "0"), snapshot(tmp_path / "1")
    for path, data in oriented.items():
        if not path.startswith("Annotations/"):
            assert data == plain[path] or path == RECORD_NAME
            continue
        root = ET.fromstring(data)
        assert all(len(obj.findall("robndbox")) == 1 for obj in root.iter("object"))
        for obj in root.iter("object"):
            obj.remove(obj.find("robndbox"))
        assert ET.tostring(root) == ET.tostring(ET.fromstring(plain[path])), path


# --- --random -----------------------------------------------------------------

RANDOM = ["--random", 4, "--max-angle", 7.5, "--seed", 11]


def test_random_angles_are_the_same_for_any_job_count_and_hash_seed(in_dir, tmp_path):
    first = run("rotate", in_dir, tmp_path / "one", *RANDOM, "--jobs", 1, env={**os.environ, "PYTHONHASHSEED": "1"})
    assert first.returncode == 0, first.stderr
    again = run("rotate", in_dir, tmp_path / "three", *RANDOM, "--jobs", 3, env={**os.environ, "PYTHONHASHSEED": "2"})
    assert again.returncode == 0, again.stderr
    assert tree(tmp_path / "one") == tree(tmp_path / "three")
    # An entry's angles depend on the seed and its name only: not on the other entries.
    assert rotate(in_dir, tmp_path / "alone", *RANDOM, "--names", "b") == 0
    alone = tree(tmp_path / "alone")
    assert alone == {p: b for p, b in tree(tmp_path / "one").items() if os.path.basename(p).startswith("b_")}
    per_entry = {stem: output_angles(tmp_path / "one", stem) for stem in STEMS}
    for angles in per_entry.values():
        signed = [a - 360 if a > 180 else a for a in angles]
        assert len(angles) == 5 and angles[0] == 0 and len(set(angles)) == 5
        assert all(-7.5 <= a <= 7.5 and abs(a * 10 - round(a * 10)) < 1e-9 for a in signed), angles
    assert len({tuple(a) for a in per_entry.values()}) > 1  # each entry draws its own


def test_another_seed_draws_other_angles_and_a_resume_finishes_the_same_tree(in_dir, tmp_path):
    assert rotate(in_dir, tmp_path / "s11", *RANDOM) == 0
    assert rotate(in_dir, tmp_path / "s12", *RANDOM[:-1], 12) == 0
    assert [output_angles(tmp_path / "s11", s) for s in STEMS] != [output_angles(tmp_path / "s12", s) for s in STEMS]
    whole = tree(tmp_path / "s11")
    for name in sorted(whole)[::3]:  # a third of the outputs lost
        os.remove(tmp_path / "s11" / name)
    assert rotate(in_dir, tmp_path / "s11", *RANDOM, "--jobs", 2) == 0
    assert tree(tmp_path / "s11") == whole


def test_random_outputs_are_the_modules_turns_and_the_lists_name_them(tmp_path):
    root = tmp_path / "in"
    for stem in ("p", "q"):
        write_entry(root, stem)
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "ImageSets" / "Main" / "train.txt").write_text("p\nq\n")
    out = tmp_path / "out"
    assert rotate(root, out, "--random", 3, "--max-angle", 20, *WALK_BOXES) == 0
    lines = (out / "ImageSets" / "Main" / "train.txt").read_text().split()
    expected = []
    for stem in ("p", "q"):
        src = source(root, stem)
        names = sorted(os.listdir(out / "JPEGImages"))
        mine = [n[:-4] for n in names if n.startswith(f"{stem}_")]
        assert len(mine) == 4
        expected += sorted(mine, key=lambda n: float(n[2:]))
        for name in mine:
            angle = float(name[2:])
            image = (out / "JPEGImages" / f"{name}.jpg").read_bytes()
            if angle:
                assert image == jpeg(kelvorin.rotate_image(src, angle)[0]), name
    assert lines == expected


# --- the record and resumes ------------------------------------------------------


@pytest.mark.parametrize(
    "first, second, named",
    [
        (["--step", 90], ["--angles", "0,90"], ("step 90", "angles 0,90")),
        (["--angles", "0,10"], ["--angles", "0,-10"], ("angles 0,10", "angles 0,350")),
        (["--step", 90], ["--random", 2, "--max-angle", 5], ("step 90", "random 2")),
        (["--random", 2, "--max-angle", 5, "--seed", 1], ["--random", 2, "--max-angle", 5, "--seed", 2],
         ("seed 1", "seed 2")),
        (["--random", 2, "--max-angle", 5], ["--random", 2, "--max-angle", 6], ("max_angle 5", "max_angle 6")),
        (["--random", 2, "--max-angle", 5], ["--random", 3, "--max-angle", 5], ("random 2", "random 3")),
        (["--step", 90], ["--step", 90, "--fill", "reflect"], ("fill black", "fill reflect")),
        (["--step", 90, "--fill", "1,2,3"], ["--step", 90, "--fill", "mean"], ("fill 1,2,3", "fill mean")),
        (["--step", 90], ["--step", 90, "--oriented"], ("oriented False", "oriented True")),
    ],
)
def test_a_resume_with_other_augmentation_choices_is_refused(in_dir, tmp_path, capsys, first, second, named):
    out = tmp_path / "out"
    assert rotate(in_dir, out, *first, "--names", "a") == 0
    before = snapshot(out)
    capsys.readouterr()
    assert rotate(in_dir, out, *second, "--names", "a") == 2
    (line,) = capsys.readouterr().err.splitlines()
    before_part, this_run = line.split("; this run has ")
    assert named[0] in before_part and named[1] in this_run, line
    assert snapshot(out) == before


def test_a_record_of_an_older_command_resumes_with_the_fill_and_angles_it_had(in_dir, tmp_path, capsys):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--step", 90, "--names", "a") == 0
    older = {"step": 90, "boxes": "ellipse", "clip": True, "interpolation": "lanczos4", "mask_fill": 0}
    (out / RECORD_NAME).write_text(json.dumps(older))
    assert rotate(in_dir, out, "--step", 90, "--names", "a") == 0
    assert rotate(in_dir, out, "--step", 90, "--names", "a", "--fill", "replicate") == 2
    assert "fill black" in capsys.readouterr().err


# --- usage errors -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (["--step", 30, "--angles", "10"], "not allowed with argument --step"),
        (["--angles", ""], "an empty item"),
        (["--angles", "1,,2"], "an empty item"),
        (["--angles", "ten"], "not a number: 'ten'"),
        (["--angles", "nan"], "not a finite number"),
        (["--angles", "0.00001"], "at most 4 decimals"),
        (["--angles=-10,350"], "-10 and 350 both name the outputs _350"),
        (["--angles", "0,360"], "0 and 360 both name the outputs _0"),
        (["--angles", "5:1:1"], "START <= STOP"),
        (["--angles", "0:10"], "START:STOP:STEP"),
        (["--angles", "0:360:0.001"], "more than 36000 angles"),
        (["--random", 3], "--random needs --max-angle"),
        (["--random", 0, "--max-angle", 5], "must be at least 1"),
        (["--random", 3, "--max-angle", 181], "at most 180"),
        (["--step", 90, "--max-angle", 5], "--max-angle goes with --random"),
        (["--step", 90, "--seed", 5], "--seed goes with --random"),
        (["--step", 90, "--fill", "purple"], "nor a colour R,G,B"),
        (["--step", 90, "--fill", "1,2"], "nor a colour R,G,B"),
        (["--step", 90, "--fill", "256,0,0"], "nor a colour R,G,B"),
        ([], "one of the arguments --step --angles --random is required"),
    ],
)
def test_usage_errors(in_dir, tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as exit_:
        main(["rotate", str(in_dir), str(tmp_path / "out"), *map(str, args)])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "count, max_angle, available",
    [(21, 1, 20), (3, 0.05, 0), (200, 9.99, 198), (3600, 180, 3599)],
)
def test_more_random_angles_than_tenths_is_one_line_and_writes_nothing(in_dir, tmp_path, count, max_angle, available):
    result = run("rotate", in_dir, tmp_path / "out", "--random", count, "--max-angle", max_angle)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        f"kelvorin: --random {count}: --max-angle {max_angle:g} holds only {available} distinct angles "
        "besides 0 (tenths of a degree)"
    ]
    assert not (tmp_path / "out").exists()


def test_every_tenth_can_be_drawn():
    # -180 and 180 name one output: 3599 angles besides the copy.
    assert random_angles(3599, 180, 0, "a") == [k / 10 for k in range(3600)]


# --- preview ------------------------------------------------------------------------


def test_preview_draws_the_oriented_boxes_of_an_output(in_dir, tmp_path):
    out = tmp_path / "out"
    assert rotate(in_dir, out, "--angles", "30", "--oriented", "--fill", "reflect", "--names", "a") == 0
    annotation = ET.parse(out / "Annotations" / "a_30.xml")
    blank = np.zeros((80, 80, 3), np.uint8)
    upright_only = ET.parse(out / "Annotations" / "a_30.xml")
    for obj in upright_only.getroot().iter("object"):
        obj.remove(obj.find("robndbox"))
    drawn = draw_annotation(blank, annotation) != draw_annotation(blank, upright_only)
    # Every changed pixel lies on (within 4 pixels of) an outline of a robndbox, and every corner of one is drawn.
    for cx, cy, w, h, theta in robndboxes(out / "Annotations" / "a_30.xml"):
        for x, y in corners_of(cx, cy, w, h, theta):
            near = drawn[max(0, round(y) - 2): round(y) + 3, max(0, round(x) - 2): round(x) + 3]
            assert near.any(), (x, y)
    outlines = np.zeros((80, 80), np.uint8)
    for box in robndboxes(out / "Annotations" / "a_30.xml"):
        cv2.polylines(outlines, [np.round(corners_of(*box)[[0, 1, 3, 2]]).astype(np.int32)], True, 1, 9)
    assert drawn.any() and not (drawn.any(axis=2) & (outlines == 0)).any()
    sheet = tmp_path / "sheet.png"
    with redirect_stdout(io.StringIO()):
        assert main(["preview", str(out), "-o", str(sheet)]) == 0
    assert cv2.imread(str(sheet)) is not None
