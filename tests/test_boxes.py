"""Box rules of the command: turned rectangles, ellipses and masks against figures
checked by hand, clipping, and the rules inside real runs."""

import io
import json
import math
import sys
import xml.etree.ElementTree as ET
from contextlib import redirect_stdout
from pathlib import Path

import cv2
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from PIL import Image

import kelvorin
import kelvorin_reference as reference
from commands import command_walk
from dataset_fixtures import snapshot, voc, write_entry

from kelvorin_cli import boxes
from kelvorin_cli.cli import main
from kelvorin_cli.layout import RECORD_NAME
from kelvorin_cli.masks import turn_mask

GEOMETRIC = [boxes.midpoints, boxes.ellipse, boxes.corners]
SRC = np.zeros((480, 640, 3), np.uint8)  # 640 wide, 480 high


def exact_turn(x, y, angle, w=640, h=480):
    """Where the frame puts a source point, from its definition: turned about the
    source centre, that centre moved to the centre of the canvas around the turned picture."""
    t = math.radians(angle)
    c, s = math.cos(t), math.sin(t)
    nw, nh = abs(s * h) + abs(c * w), abs(c * h) + abs(s * w)
    dx, dy = x - w / 2, y - h / 2
    return c * dx + s * dy + nw / 2, -s * dx + c * dy + nh / 2


def hand_box(points):
    """(x, y, width, height) around points, cut the module's way."""
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return int(min(xs)), int(min(ys)), int(max(xs)) - int(min(xs)) + 1, int(max(ys)) - int(min(ys)) + 1


def test_the_frame_is_the_one_the_image_is_warped_with():
    # One bright pixel of the source lands where the rules' matrix says, on a canvas of the size they clip to.
    for angle in (30.0, 90.0, 137.5):
        src = np.zeros((48, 64), np.uint8)
        src[11, 40] = 255
        turned = turn_mask(src, angle)
        frame = boxes.frame(64, 48, angle)
        assert (frame.height, frame.width) == turned.shape
        nw, nh, matrix = reference.rotation_frame(64, 48, angle, 1.0)
        assert np.array_equal(frame.matrix, matrix) and (frame.width, frame.height) == (math.ceil(nw), math.ceil(nh))
        # Nearest-neighbour: each canvas pixel shows the source pixel nearest to
        # where the inverse of the matrix takes it.
        inverse = cv2.invertAffineTransform(frame.matrix)
        lit = np.argwhere(turned == 255)[:, ::-1]
        assert len(lit) >= 1
        back = np.dot(inverse, np.vstack([lit.T, np.ones(len(lit))]))
        assert np.abs(back - [[40], [11]]).max() <= 0.5 + 1e-3


@pytest.mark.parametrize("rule", GEOMETRIC, ids=lambda r: r.__name__)
@pytest.mark.parametrize("angle", [90.0, 180.0, 270.0])
def test_at_right_angles_every_rule_gives_the_turned_box(rule, angle):
    # Half-pixel edges keep the turned edges off whole numbers, where the
    # frame's rounding error would decide the truncation.
    box = (100.5, 50.5, 200.5, 150.25)
    corners = [exact_turn(x, y, angle) for x in box[0::2] for y in box[1::2]]
    assert rule(SRC, *box, angle) == hand_box(corners)


def test_a_square_at_45_degrees():
    # The inscribed circle of a square stays a circle: its box keeps the
    # square's size; the corners' box grows by sqrt(2), the midpoints' shrinks by it.
    a, (cx, cy) = 40.25, (300.3, 200.6)
    box = (cx - a, cy - a, cx + a, cy + a)
    tx, ty = exact_turn(cx, cy, 45.0)
    for rule, half in [(boxes.ellipse, a), (boxes.corners, a * math.sqrt(2)), (boxes.midpoints, a / math.sqrt(2))]:
        assert rule(SRC, *box, 45.0) == hand_box([(tx - half, ty - half), (tx + half, ty + half)]), rule


def test_the_ellipse_box_of_a_rectangle_in_closed_form():
    # A 2a × 2b box at 30°: half-extents sqrt(a²cos² + b²sin²) and sqrt(a²sin² + b²cos²).
    a, b, (cx, cy), angle = 80.2, 20.3, (320.1, 240.7), 30.0
    t = math.radians(angle)
    hw, hh = math.hypot(a * math.cos(t), b * math.sin(t)), math.hypot(a * math.sin(t), b * math.cos(t))
    tx, ty = exact_turn(cx, cy, angle)
    got = boxes.ellipse(SRC, cx - a, cy - b, cx + a, cy + b, angle)
    assert got == hand_box([(tx - hw, ty - hh), (tx + hw, ty + hh)])


@settings(max_examples=200, deadline=None)
@given(
    st.floats(0, 600), st.floats(0, 440), st.floats(1, 300), st.floats(1, 300),
    st.floats(-720, 720, allow_nan=False),
)
def test_ellipse_box_is_tight_around_the_turned_ellipse_and_between_the_others(x, y, w, h, angle):
    box = (x, y, x + w, y + h)
    m = boxes.frame(640, 480, angle).matrix
    t = np.linspace(0, 2 * np.pi, 4000)
    points = np.dot(m, [x + w / 2 + w / 2 * np.cos(t), y + h / 2 + h / 2 * np.sin(t), np.ones_like(t)])
    extremes = points[0].min(), points[1].min(), points[0].max(), points[1].max()
    sampled = boxes.truncated_box(*extremes)
    got = boxes.ellipse(SRC, *box, angle)
    edges = lambda b: (b[0], b[1], b[0] + b[2], b[1] + b[3])  # noqa: E731
    (ex0, ey0, ex1, ey1), (sx0, sy0, sx1, sy1) = edges(got), edges(sampled)
    # An extreme that lies on a whole number, up to rounding, may be cut to
    # either side of it by the closed form and by the samples.
    slack = [int(abs(v - round(v)) < 1e-9) for v in extremes]
    assert ex0 - slack[0] <= sx0 <= ex0 + 1 and ey0 - slack[1] <= sy0 <= ey0 + 1
    assert ex1 - 1 <= sx1 <= ex1 + slack[2] and ey1 - 1 <= sy1 <= ey1 + slack[3]
    (mx0, my0, mx1, my1) = edges(boxes.midpoints(SRC, *box, angle))
    (cx0, cy0, cx1, cy1) = edges(boxes.corners(SRC, *box, angle))
    # Nested, up to the truncation of a value that one rule computes a rounding
    # error below a whole number and another on it.
    assert cx0 - 1 <= ex0 <= mx0 + 1 and cy0 - 1 <= ey0 <= my0 + 1
    assert mx1 - 1 <= ex1 <= cx1 + 1 and my1 - 1 <= ey1 <= cy1 + 1


@pytest.mark.parametrize("angle", [90.0, 180.0, 270.0, 30.0])
@pytest.mark.parametrize("rule", GEOMETRIC, ids=lambda r: r.__name__)
def test_clipping_keeps_every_box_on_the_canvas(rule, angle):
    # The whole picture's box: at right angles the module's own rule reaches 0
    # and one past the canvas; clipped, every rule stays within 1..size.
    frame = boxes.frame(640, 480, angle)
    x, y, w, h = boxes.clipped(rule)(SRC, 0.0, 0.0, 640.0, 480.0, angle)
    assert 1 <= x <= x + w <= frame.width and 1 <= y <= y + h <= frame.height
    ux, uy, uw, uh = rule(SRC, 0.0, 0.0, 640.0, 480.0, angle)
    assert (x, y, x + w, y + h) == (max(ux, 1), max(uy, 1), min(ux + uw, frame.width), min(uy + uh, frame.height))


def test_unclipped_midpoints_reach_past_the_canvas_at_right_angles():
    frame = boxes.frame(640, 480, 90.0)
    x, y, w, h = kelvorin.rotate_xml(SRC, 0.0, 0.0, 640.0, 480.0, 90.0)
    assert x <= 0 or y <= 0 or x + w > frame.width or y + h > frame.height


# --- masks, in real runs -----------------------------------------------------------


def write_mask(root, stem, labels):
    """SegmentationObject/stem.png as VOC writes it: a palette PNG of instance labels."""
    folder = root / "SegmentationObject"
    folder.mkdir(exist_ok=True)
    image = Image.fromarray(labels, mode="P")
    image.putpalette([v for k in range(256) for v in ((k * 37) % 256, (k * 91) % 256, (k * 53) % 256)])
    image.save(folder / f"{stem}.png")


@pytest.fixture
def masked(in_dir):
    """An entry of three objects (the first with a part box); the mask has the
    first two (a rectangle and a disc) but not the third, with VOC's void band
    drawn on each outline, half inside and half outside. Also yields the mask
    as it was before the band was drawn."""
    plain = np.zeros((120, 160), np.uint8)
    plain[20:61, 30:91] = 1  # rows 20..60, columns 30..90
    cv2.circle(plain, (120, 80), 25, 2, cv2.FILLED)
    labels = plain.copy()
    for label in (1, 2):
        contours, _ = cv2.findContours((plain == label).astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        cv2.polylines(labels, contours, True, 255, 5)
    xml = voc("m", 160, 120, [(31, 21, 91, 61), (96, 56, 146, 106), (5, 90, 40, 115)], part_box=(40, 25, 60, 40))
    xml = xml.replace("</object>", "<actions><jumping>1</jumping></actions><point><x>50</x><y>30</y></point></object>", 1)
    write_entry(in_dir, "m", width=160, height=120, xml=xml)
    write_mask(in_dir, "m", labels)
    return in_dir, plain


def rotated_boxes(out_dir, name):
    root = ET.parse(out_dir / "Annotations" / f"{name}.xml").getroot()
    return [tuple(int(b.findtext(t)) for t in ("xmin", "ymin", "xmax", "ymax")) for b in root.iter("bndbox")]


def run(*args):
    stdout = io.StringIO()
    with redirect_stdout(stdout):
        status = main(["rotate", *map(str, args), "--quiet", "--jobs", "1"])
    return status, stdout.getvalue()


def test_masks_rule_boxes_the_turned_objects_and_counts_the_rest(masked, out_dir):
    in_dir, plain = masked
    status, stdout = run(in_dir, out_dir, "--step", 90, "--boxes", "masks")
    assert status == 0
    # 3 angles × (2 boxes from masks, a part and an object without a mask by the ellipse rule)
    assert stdout.strip().endswith(
        "boxes: 6 from masks, 6 by the ellipse rule (3 part boxes, 3 objects without a mask)"
    ), stdout
    img = cv2.imread(str(in_dir / "JPEGImages" / "m.jpg"))
    for angle in (90, 180, 270):
        got = rotated_boxes(out_dir, f"m_{angle}")
        # The box of each object's outline: that of its pixels before the band
        # was drawn on them, turned, within the pixel the band's middle line leaves.
        turned = turn_mask(plain, angle)
        for k, label in ((0, 1), (2, 2)):  # the part box sits between the two objects
            rows, cols = np.nonzero(turned == label)
            outline = (cols.min() + 1, rows.min() + 1, cols.max() + 1, rows.max() + 1)
            assert max(abs(a - b) for a, b in zip(got[k], outline)) <= 1, (angle, label, got[k], outline)
        for k, coords in ((1, (40, 25, 60, 40)), (3, (5, 90, 40, 115))):
            x, y, w, h = boxes.clipped(boxes.ellipse)(img, *map(float, coords), float(angle))
            assert got[k] == (x, y, x + w, y + h)
        # The action point is turned as the walk turns it (its boxes not counted).
        point = ET.parse(out_dir / "Annotations" / f"m_{angle}.xml").getroot().find("object/point")
        x, y, _, _ = kelvorin.rotate_xml(img, 50.0, 30.0, 50.0, 30.0, float(angle))
        assert (int(point.findtext("x")), int(point.findtext("y"))) == (x, y)


@pytest.mark.parametrize("name", ["midpoints", "ellipse", "corners", "masks"])
@pytest.mark.parametrize("clip", [False, True])
def test_the_masks_rule_and_only_it_is_told_where_each_annotation_starts(masked, name, clip):
    in_dir, _ = masked
    rule, _ = boxes.box_rule(name, clip, str(in_dir), "m")
    start = boxes.annotation_start(rule)
    assert (start is not None) == (name == "masks")
    if start is not None:  # the rule's own, through the clipping
        assert start.__self__ is getattr(rule, "__wrapped__", rule)


def test_masks_rule_without_any_mask_is_the_ellipse_rule(in_dir, tmp_path):
    write_entry(in_dir, "a", width=64, height=48)
    assert run(in_dir, tmp_path / "masks", "--step", 45, "--boxes", "masks")[0] == 0
    assert run(in_dir, tmp_path / "ellipse", "--step", 45, "--boxes", "ellipse")[0] == 0
    masks, ellipse = snapshot(tmp_path / "masks"), snapshot(tmp_path / "ellipse")
    assert json.loads(masks.pop(RECORD_NAME))["boxes"] == "masks"
    assert json.loads(ellipse.pop(RECORD_NAME))["boxes"] == "ellipse"
    assert masks == ellipse


def test_midpoints_without_clipping_writes_exactly_the_walks_files(in_dir, tmp_path):
    # All but the annotations of the copies at 0 degrees, which describe their own image.
    for k in range(3):
        write_entry(in_dir, f"e{k}", width=64 + 8 * k, height=48, seed=k)
    walk = command_walk(in_dir, tmp_path / "walk", 30)
    assert run(in_dir, tmp_path / "cmd", "--step", 30, "--jobs", 2, "--boxes", "midpoints", "--no-clip")[0] == 0
    written = snapshot(tmp_path / "cmd")
    written.pop(RECORD_NAME)
    assert written == walk


def test_the_default_is_clipped_ellipse_boxes(in_dir, tmp_path):
    # The default box reaches the image's edges at 90°, where the walk's reach past them.
    write_entry(in_dir, "a", width=64, height=48, xml=voc("a", 64, 48, [(0, 0, 64, 48), (10, 5, 40, 30)]))
    assert run(in_dir, tmp_path / "default", "--step", 30)[0] == 0
    assert run(in_dir, tmp_path / "ellipse", "--step", 30, "--boxes", "ellipse", "--clip")[0] == 0
    default, ellipse = snapshot(tmp_path / "default"), snapshot(tmp_path / "ellipse")
    assert {"boxes": "ellipse", "clip": True, "interpolation": "lanczos4", "step": 30}.items() <= json.loads(
        default.pop(RECORD_NAME)
    ).items()
    ellipse.pop(RECORD_NAME)  # it names the command that wrote it
    assert default == ellipse
    with redirect_stdout(io.StringIO()):
        kelvorin.rotate_dataset(str(in_dir), str(tmp_path / "walk"), 30)
    for angle in range(30, 360, 30):
        image = cv2.imread(str(tmp_path / "default" / "JPEGImages" / f"a_{angle}.jpg"))
        height, width = image.shape[:2]
        got = rotated_boxes(tmp_path / "default", f"a_{angle}")
        assert all(1 <= x0 <= x1 <= width and 1 <= y0 <= y1 <= height for x0, y0, x1, y1 in got), (angle, got)
        assert got != rotated_boxes(tmp_path / "walk", f"a_{angle}")


@pytest.mark.parametrize(
    "first, second, named",
    [
        (["--boxes", "corners"], ["--boxes", "ellipse"], ("boxes corners", "boxes ellipse")),
        (["--no-clip"], ["--clip"], ("clip False", "clip True")),
    ],
)
def test_a_resume_with_another_rule_or_clipping_is_refused(in_dir, out_dir, capsys, first, second, named):
    write_entry(in_dir, "a")
    assert run(in_dir, out_dir, "--step", 90, *first)[0] == 0
    before = snapshot(out_dir)
    assert run(in_dir, out_dir, "--step", 90, *second)[0] == 2
    message = capsys.readouterr().err
    assert all(n in message for n in named), message
    assert snapshot(out_dir) == before


def test_an_output_of_the_old_command_resumes_only_with_the_walks_boxes(in_dir, out_dir, capsys):
    # A record without boxes and clip was written when midpoints, unclipped, was all there was.
    write_entry(in_dir, "a")
    assert run(in_dir, out_dir, "--step", 90, "--boxes", "midpoints", "--no-clip")[0] == 0
    (out_dir / RECORD_NAME).write_text(json.dumps({"step": 90}))
    assert run(in_dir, out_dir, "--step", 90)[0] == 2
    assert "boxes midpoints" in capsys.readouterr().err
    assert run(in_dir, out_dir, "--step", 90, "--boxes", "midpoints", "--no-clip")[0] == 0


def test_preview_compare_puts_two_rules_side_by_side(in_dir, tmp_path):
    from kelvorin_cli.preview import grid, make_tile

    write_entry(in_dir, "a", width=96, height=64)
    sheet_path = tmp_path / "compare.png"
    with redirect_stdout(io.StringIO()):
        status = main(["preview", str(in_dir), "--compare", "midpoints", "corners", "--names", "a",
                       "--step", "45", "-o", str(sheet_path)])
    assert status == 0
    # The same tiles as the sheets of the two runs, row by row: angle, then rule.
    for rule in ("midpoints", "corners"):
        assert run(in_dir, tmp_path / rule, "--step", 45, "--boxes", rule)[0] == 0
    tiles = [make_tile(str(tmp_path / rule), f"a_{angle}", rule)
             for angle in range(0, 360, 45) for rule in ("midpoints", "corners")]
    assert np.array_equal(cv2.imread(str(sheet_path)), grid(tiles, 2))
    assert not np.array_equal(tiles[2], tiles[3])  # at 45° the two rules differ


@pytest.mark.parametrize("args", [["--compare", "ellipse", "masks"], ["--step", "30"],
                                  ["--compare", "ellipse", "squares", "--names", "a"]])
def test_preview_compare_usage_errors(in_dir, tmp_path, capsys, args):
    with pytest.raises(SystemExit) as exit_info:
        main(["preview", str(in_dir), "-o", str(tmp_path / "x.png"), *args])
    assert exit_info.value.code == 2
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("rule", ["midpoints", "ellipse", "corners", "masks"])
def test_with_clip_a_part_stays_inside_its_object(in_dir, tmp_path, rule):
    # The head sticks out of its person above and to the left, as hand-drawn parts do.
    xml = voc("p", 96, 80, [(30, 20, 70, 75), (5, 5, 20, 20)], part_box=(24, 12, 44, 30))
    write_entry(in_dir, "p", width=96, height=80, xml=xml)
    for clip in ("--clip", "--no-clip"):
        assert run(in_dir, tmp_path / clip, "--step", 30, "--boxes", rule, clip)[0] == 0
    stuck_out = 0
    for angle in range(0, 360, 30):
        person, head, other = rotated_boxes(tmp_path / "--clip", f"p_{angle}")
        assert person[0] <= head[0] <= head[2] <= person[2] and person[1] <= head[1] <= head[3] <= person[3]
        free_person, free_head, _ = rotated_boxes(tmp_path / "--no-clip", f"p_{angle}")
        stuck_out += not (free_person[0] <= free_head[0] and free_person[1] <= free_head[1])
    assert stuck_out > 0  # without --clip the rule draws it as it is
    # The copy at 0 degrees keeps the source's head; its person grows to hold it.
    assert rotated_boxes(tmp_path / "--clip", "p_0")[:2] == [(24, 12, 70, 75), (24, 12, 44, 30)]


# --- parts at the extremities, drawn, through the command ------------------------

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import box_rules  # noqa: E402

# A large person and two small ones (a hand of the smallest is 5 px): hands and feet touch their boxes.
PEOPLE = [(320, 240, [(200, 0.7, "out"), (60, 0.6, "up"), (30, 0.7, "out")])]


@pytest.fixture(scope="module")
def people(tmp_path_factory):
    """A tree of drawn people with head, hands and feet as parts, and its runs
    at --step 30 with and without --clip, by rule."""
    root = tmp_path_factory.mktemp("people")
    truth = box_rules.make_parts_tree(root / "in", PEOPLE)
    runs = {}

    def run_of(rule, clip):
        if (rule, clip) not in runs:
            out = root / f"{rule}-{clip}"
            assert run(root / "in", out, "--step", 30, "--boxes", rule, clip)[0] == 0
            runs[rule, clip] = out
        return runs[rule, clip]

    return root / "in", truth, run_of


@pytest.mark.parametrize("rule", ["ellipse", "midpoints", "corners", "masks"])
def test_with_clip_parts_keep_their_size_inside_their_object_and_the_image(people, rule):
    in_dir, truth, run_of = people
    clipped, free = run_of(rule, "--clip"), run_of(rule, "--no-clip")
    (stem, figures), = truth.items()
    cut = 0
    for angle in range(0, 360, 30):
        height, width = cv2.imread(str(clipped / "JPEGImages" / f"{stem}_{angle}.jpg")).shape[:2]
        written = box_rules.written_boxes(clipped / "Annotations" / f"{stem}_{angle}.xml")
        drawn = box_rules.written_boxes(free / "Annotations" / f"{stem}_{angle}.xml")
        assert len(written) == len(figures.figures) and all(len(parts) == 5 for _, parts in written)
        for (own, parts), (free_own, free_parts) in zip(written, drawn):
            assert 1 <= own[0] < own[2] <= width and 1 <= own[1] < own[3] <= height, (angle, own)
            for (x0, y0, x1, y1), free_part in zip(parts, free_parts):
                assert x0 < x1 and y0 < y1, (angle, (x0, y0, x1, y1))
                assert own[0] <= x0 and own[1] <= y0 and x1 <= own[2] and y1 <= own[3], (angle, own, (x0, y0, x1, y1))
                # The rule's own box: the same size as without --clip (the masks rule moves it into its
                # object's outline box), and the same box where that lies inside the image.
                assert (x1 - x0, y1 - y0) == (free_part[2] - free_part[0], free_part[3] - free_part[1])
                inside = 1 <= free_part[0] and free_part[2] <= width and 1 <= free_part[1] and free_part[3] <= height
                assert rule == "masks" or not inside or (x0, y0, x1, y1) == free_part
                cut += not (free_own[0] <= free_part[0] and free_part[2] <= free_own[2]
                            and free_own[1] <= free_part[1] and free_part[3] <= free_own[3])
    # The rule's object boxes do not hold all their parts' (the corners' do): --clip has had to grow or move them.
    assert (cut > 0) == (rule != "corners")


@pytest.mark.parametrize("rule", ["ellipse", "midpoints", "corners", "masks"])
def test_without_clip_every_box_is_the_rules_own(people, rule):
    in_dir, truth, run_of = people
    out = run_of(rule, "--no-clip")
    (stem, _), = truth.items()
    img = cv2.imread(str(in_dir / "JPEGImages" / f"{stem}.jpg"))
    source = box_rules.written_boxes(in_dir / "Annotations" / f"{stem}.xml")
    for angle in range(30, 360, 30):
        for index, ((own, parts), (free_own, free_parts)) in enumerate(
            zip(source, box_rules.written_boxes(out / "Annotations" / f"{stem}_{angle}.xml"))
        ):
            turn = boxes.box_rule(rule, False, str(in_dir), stem)[0] or boxes.midpoints
            expected = [turn(img, *map(float, box), float(angle), kind, index)
                        for box, kind in [(own, "object"), *((part, "part") for part in parts)]]
            assert [(x, y, x + w, y + h) for x, y, w, h in expected] == [free_own, *free_parts]


@pytest.mark.parametrize("rule", GEOMETRIC, ids=lambda r: r.__name__)
@pytest.mark.parametrize(
    "box",
    [(700.0, 10.0, 720.0, 30.0), (-40.0, 10.0, -20.0, 30.0), (10.0, 500.0, 30.0, 520.0), (10.0, -30.0, 30.0, -10.0)],
    ids=["right", "left", "below", "above"],
)
def test_a_box_beyond_the_image_keeps_a_pixel_inside_it(rule, box):
    # A source box that lies beyond its image (a hand-made annotation's mistake) becomes the strip along the
    # edge it lies beyond, one pixel thick, not a line; a point beyond it is only cut.
    frame = boxes.frame(640, 480, 0.0)
    x, y, w, h = boxes.clipped(rule)(SRC, *box, 0.0, "part", 0)
    ux, uy, uw, uh = rule(SRC, *box, 0.0)
    for start, size, free_start, free_size, length in ((x, w, ux, uw, frame.width), (y, h, uy, uh, frame.height)):
        if free_start >= length:
            assert (start, size) == (length - 1, 1)
        elif free_start + free_size <= 1:
            assert (start, size) == (1, 1)
        else:  # inside along this axis: as the rule gives it
            assert (start, size) == (free_start, free_size)
    px, py, _, _ = boxes.clipped(rule)(SRC, box[0], box[1], box[0], box[1], 0.0, "point", 0)
    assert (px, py) == (min(max(int(box[0]), 1), frame.width), min(max(int(box[1]), 1), frame.height))
