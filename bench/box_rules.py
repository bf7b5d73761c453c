"""How well each box rule of `kelvorin rotate --boxes` fits the turned object.

    .venv/bin/python bench/box_rules.py [--output bench/results/box_rules.md]

Objects of five shapes (bench/shapes.py: rectangle, ellipse, triangle, star,
person), aspect ratios 1 to 4 (wide and tall), long sides of 240 and 60
pixels, are drawn into the instance mask of a 640×480 picture, centred. Each
object's VOC box is the box of its pixels (1-based, both ends inside). For
every angle 5, 10, …, 85 the mask is turned by the module's frame
(kelvorin_cli.masks.turn_mask) and the true box is the box of the object's
turned pixels. Each rule turns the VOC box as the command does (clipped, the
command's default), and is scored by

- IoU with the true box (VOC's convention: both end pixels inside), mean and
  10th percentile over all objects and angles;
- the share of the object's turned pixels that its box holds.

The masks rule is measured on the same objects' masks with VOC's void band
drawn on their outlines (see below), as it meets them in VOC: without the
band its box would be the true box by construction.

VOC's masks are not that clean: VOC draws a 255 "void" band on each object's
outline, centred on it. The second measurement draws the same objects, all
shapes but the ellipse, with that band (the object's contour drawn by
cv2.polylines, thickness 5), alone and partly hidden by a rectangle in front
of it (its right quarter, the two sharing a band where they meet). The true
box is the box of the turned object without band, as above; the masks rule
takes the box of the object's label in the turned mask, without the band
(`pixel_box`) and with its half of the band (kelvorin_cli.outline). An object
the band covers whole has no pixels left; it takes the ellipse rule, as the
command does.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_data  # noqa: E402
from measure import find_command  # noqa: E402
from shapes import SHAPES, draw_shape  # noqa: E402

from kelvorin_cli.boxes import Box, clipped, corners, ellipse, frame, midpoints, pixel_box  # noqa: E402
from kelvorin_cli.files import write_text  # noqa: E402
from kelvorin_cli.masks import turn_mask  # noqa: E402
from kelvorin_cli.outline import object_boxes  # noqa: E402

WIDTH, HEIGHT = 640, 480
ANGLES = range(5, 90, 5)
ASPECTS = (1, 2, 3, 4)
LONG_SIDES = (240, 60)
RULES = {"midpoints": midpoints, "ellipse": ellipse, "corners": corners}
SHAPES_MEASURED = ("rectangle", "ellipse", "triangle", "star", "person")
BANDED = [shape for shape in SHAPES if shape != "ellipse"]
BAND = 5  # VOC's void band, as cv2.polylines' thickness
VOID = 255
RESULTS = Path(__file__).resolve().parent / "results" / "box_rules.md"


@dataclass
class Score:
    rule: str
    shape: str
    iou: float
    share: float  # of the object's turned pixels inside the box


def edges(box: Box) -> tuple[int, int, int, int]:
    """(xmin, ymin, xmax, ymax) as the annotation holds them."""
    x, y, w, h = box
    return x, y, x + w, y + h


def iou(a: Box, b: Box) -> float:
    (ax0, ay0, ax1, ay1), (bx0, by0, bx1, by1) = edges(a), edges(b)
    iw = max(0, min(ax1, bx1) - max(ax0, bx0) + 1)
    ih = max(0, min(ay1, by1) - max(ay0, by0) + 1)
    inter = iw * ih
    area_a = (ax1 - ax0 + 1) * (ay1 - ay0 + 1)
    area_b = (bx1 - bx0 + 1) * (by1 - by0 + 1)
    return inter / (area_a + area_b - inter)


def share_inside(pixels: np.ndarray, box: Box) -> float:
    x0, y0, x1, y1 = edges(box)
    rows, columns = np.nonzero(pixels)
    inside = (columns + 1 >= x0) & (columns + 1 <= x1) & (rows + 1 >= y0) & (rows + 1 <= y1)
    return float(inside.mean())


def objects() -> list[tuple[str, np.ndarray]]:
    """(shape, mask of one object labelled 1) for every shape, size and aspect."""
    made = []
    for shape in SHAPES_MEASURED:
        for long_side in LONG_SIDES:
            for aspect in ASPECTS:
                short = round(long_side / aspect)
                for w, h in {(long_side, short), (short, long_side)}:
                    x0, y0 = (WIDTH - w) // 2, (HEIGHT - h) // 2
                    mask = np.zeros((HEIGHT, WIDTH), np.uint8)
                    draw_shape(mask, shape, (x0, y0, x0 + w - 1, y0 + h - 1), 1)
                    made.append((shape, mask))
    return made


def measure() -> list[Score]:
    scores = []
    rules = {name: clipped(rule) for name, rule in RULES.items()}
    for shape, mask in objects():
        banded = with_band(mask)
        source_box = pixel_box(mask == 1)
        assert source_box is not None
        xmin, ymin, xmax, ymax = map(float, edges(source_box))
        for angle in ANGLES:
            pixels = turn_mask(mask, angle) == 1
            truth = pixel_box(pixels)
            assert truth is not None
            for name, rule in rules.items():
                box = rule(mask, xmin, ymin, xmax, ymax, float(angle))
                scores.append(Score(name, shape, iou(box, truth), share_inside(pixels, box)))
            # The masks rule as it meets VOC's masks: with the void band on the outline.
            box = object_boxes(turn_mask(banded, angle), VOID, BAND).get(1)
            if box is None:  # the band covers the object whole: the ellipse rule's box, as the command does
                box = rules["ellipse"](mask, xmin, ymin, xmax, ymax, float(angle))
            scores.append(Score("masks", shape, iou(box, truth), share_inside(pixels, box)))
    return scores


def rects() -> list[tuple[int, int, int, int]]:
    """The rectangle of every size and aspect, centred on the picture."""
    made = []
    for long_side in LONG_SIDES:
        for aspect in ASPECTS:
            short = round(long_side / aspect)
            for w, h in sorted({(long_side, short), (short, long_side)}):
                x0, y0 = (WIDTH - w) // 2, (HEIGHT - h) // 2
                made.append((x0, y0, x0 + w - 1, y0 + h - 1))
    return made


def with_band(objects: np.ndarray) -> np.ndarray:
    """`objects` (labels 1, 2, ...) with VOC's void band drawn on each one's outline."""
    banded = objects.copy()
    for label in range(1, int(objects.max()) + 1):
        contours, _ = cv2.findContours((objects == label).astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        cv2.polylines(banded, contours, True, VOID, BAND)
    return banded


@dataclass
class Banded:
    scene: str  # "alone" or "hidden in part"
    shape: str
    long_side: int
    plain: float  # IoU of the masks rule without the band's handling
    outline: float  # IoU with it
    fell_back: bool  # the band covers the object whole


def measure_banded() -> list[Banded]:
    scores = []
    fallback = clipped(ellipse)
    for shape in BANDED:
        for x0, y0, x1, y1 in rects():
            for scene in ("alone", "hidden in part"):
                objects = np.zeros((HEIGHT, WIDTH), np.uint8)
                draw_shape(objects, shape, (x0, y0, x1, y1), 1)
                if scene != "alone":
                    objects[y0 : y1 + 1, x1 - (x1 - x0) // 4 : x1 + 1] = 2
                banded = with_band(objects)
                source_box = pixel_box(objects == 1)
                assert source_box is not None
                for angle in ANGLES:
                    truth = pixel_box(turn_mask(objects, angle) == 1)
                    assert truth is not None
                    turned = turn_mask(banded, angle)
                    plain, outline = pixel_box(turned == 1), object_boxes(turned, VOID, BAND).get(1)
                    covered = outline is None
                    if covered:
                        plain = outline = fallback(banded, *map(float, edges(source_box)), float(angle))
                    assert plain is not None
                    scores.append(Banded(scene, shape, max(x1 - x0, y1 - y0) + 1, iou(plain, truth), iou(outline, truth), covered))
    return scores


def banded_table(scores: list[Banded]) -> str:
    lines = [
        "| objects | masks without the band | | masks with its half of the band | |",
        "| --- | ---: | ---: | ---: | ---: |",
        "| | mean IoU | least IoU | mean IoU | least IoU |",
    ]
    groups = [(f"all {len(scores)}", scores)]
    groups += [(scene, [s for s in scores if s.scene == scene]) for scene in ("alone", "hidden in part")]
    groups += [("alone, some pixels left by the band", [s for s in scores if s.scene == "alone" and not s.fell_back])]
    groups += [
        (f"{scene}, long side {side}", [s for s in scores if s.scene == scene and s.long_side == side])
        for scene in ("alone", "hidden in part")
        for side in LONG_SIDES
    ]
    groups += [(shape, [s for s in scores if s.shape == shape]) for shape in BANDED]
    for name, group in groups:
        plain, outline = np.array([s.plain for s in group]), np.array([s.outline for s in group])
        lines.append(f"| {name} | {plain.mean():.3f} | {plain.min():.3f} | {outline.mean():.3f} | {outline.min():.3f} |")
    fell_back = sum(s.fell_back for s in scores)
    return (
        f"VOC masks with a {BAND}-px void band: {len(BANDED)} shapes ({', '.join(BANDED)}), sizes and angles as "
        f"above, each alone and with its right quarter hidden by a rectangle; {len(scores)} turned objects, "
        f"{fell_back} of them covered whole by the band (the ellipse rule's box).\n\n" + "\n".join(lines) + "\n"
    )


def table(scores: list[Score]) -> str:
    names = [*RULES, "masks"]
    lines = [
        "| rule | mean IoU | 10th percentile IoU | least IoU | mean share of object pixels inside | least share |",
        "| --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name in names:
        ious = np.array([s.iou for s in scores if s.rule == name])
        shares = np.array([s.share for s in scores if s.rule == name])
        label = f"masks (with a {BAND}-px void band)" if name == "masks" else name
        lines.append(
            f"| {label} | {ious.mean():.3f} | {np.percentile(ious, 10):.3f} | {ious.min():.3f} | "
            f"{shares.mean():.1%} | {shares.min():.1%} |"
        )
    lines += ["", "Mean IoU by shape:", "", "| shape | " + " | ".join(names) + " |",
              "| --- |" + " ---: |" * len(names)]
    for shape in SHAPES_MEASURED:
        means = [np.mean([s.iou for s in scores if s.rule == r and s.shape == shape]) for r in names]
        lines.append(f"| {shape} | " + " | ".join(f"{m:.3f}" for m in means) + " |")
    count = len([s for s in scores if s.rule == "masks"])
    return (
        f"{count} turned objects: {len(SHAPES_MEASURED)} shapes, aspect ratios {ASPECTS[0]} to {ASPECTS[-1]} "
        f"(wide and tall), long sides {' and '.join(map(str, LONG_SIDES))} px, angles "
        f"{ANGLES.start} to {ANGLES.stop - ANGLES.step} in steps of {ANGLES.step}; boxes clipped.\n\n"
        + "\n".join(lines) + "\n"
    )



# --- parts at the extremities, through the command ------------------------------

PART_STEP = 30
PART_RUNS = [("ellipse", True), ("midpoints", True), ("corners", True), ("masks", True), ("midpoints", False)]
# (picture width, height, [(figure height, width / height, arms)] side by side)
PART_PICTURES = [
    (640, 480, [(420, 0.7, "out"), (200, 0.6, "up")]),
    (640, 480, [(300, 0.9, "up"), (120, 0.5, "out"), (60, 0.6, "up")]),
    (500, 375, [(160, 0.8, "out"), (90, 0.7, "up"), (40, 0.6, "out")]),
    (500, 375, [(340, 0.5, "out"), (48, 0.9, "up"), (30, 0.7, "up")]),
]


@dataclass
class Figure:
    """A person drawn into a picture: its box (pixels, inclusive) and its parts'
    outlines, as (name, vertices (x, y) in pixels)."""

    rect: tuple[int, int, int, int]
    parts: list[tuple[str, np.ndarray]]


@dataclass
class People:
    """One picture of the tree: its people and their instance labels (1, 2, ...; no band)."""

    figures: list[Figure]
    labels: np.ndarray


def draw_figure(labels: np.ndarray, rect: tuple[int, int, int, int], label: int, arms: str) -> Figure:
    """A person standing in `rect` (x0, y0, x1, y1, inclusive), drawn into
    `labels` with `label`: head, torso, arms held out (hands at the sides) or
    up (hands at the top corners), legs apart (feet at the bottom corners).
    Hands and feet are small rectangles touching the rectangle's sides, the
    head an ellipse; the figure's box is `rect`."""
    x0, y0, x1, y1 = rect
    w, h = x1 - x0, y1 - y0

    def at(u: float, v: float) -> tuple[int, int]:
        return round(x0 + u * w), round(y0 + v * h)

    def block(left: int, top: int, right: int, bottom: int) -> np.ndarray:
        return np.array([(left, top), (right, top), (right, bottom), (left, bottom)], np.int32)

    hand = max(2, round(0.035 * h))  # half the hand's side
    foot_w, foot_h = max(3, round(0.3 * w)), max(2, round(0.045 * h))
    head_b = max(2, round(0.08 * h))
    head_a = max(2, round(0.75 * head_b))
    hand_y = y0 + hand if arms == "up" else at(0, 0.42)[1]
    hands = [block(x0, hand_y - hand, x0 + 2 * hand, hand_y + hand),
             block(x1 - 2 * hand, hand_y - hand, x1, hand_y + hand)]
    feet = [block(x0, y1 - foot_h, x0 + foot_w, y1), block(x1 - foot_w, y1 - foot_h, x1, y1)]
    head_centre = (at(0.5, 0)[0], y0 + head_b)
    head = cv2.ellipse2Poly(head_centre, (head_a, head_b), 0, 0, 360, 5)
    canvas = np.zeros_like(labels)
    limb = max(1, round(0.025 * h))
    shoulders, hips = (at(0.38, 0.2), at(0.62, 0.2)), (at(0.42, 0.56), at(0.58, 0.56))
    cv2.fillPoly(canvas, [np.array([shoulders[0], shoulders[1], at(0.6, 0.58), at(0.4, 0.58)], np.int32)], 1)
    cv2.line(canvas, head_centre, at(0.5, 0.2), 1, 2 * limb + 1)  # the neck
    for shoulder, part in zip(shoulders, hands):
        cv2.line(canvas, shoulder, tuple(int(v) for v in part.mean(axis=0)), 1, 2 * limb + 1)
    for hip, part in zip(hips, feet):
        cv2.line(canvas, hip, (int(part[:, 0].mean()), int(part[0, 1])), 1, 2 * limb + 1)
    for outline in [head, *hands, *feet]:
        cv2.fillPoly(canvas, [outline], 1)
    # Thick limbs may reach past the rectangle; keep the figure inside it.
    labels[y0 : y1 + 1, x0 : x1 + 1][canvas[y0 : y1 + 1, x0 : x1 + 1] > 0] = label
    names = ["head", "hand", "hand", "foot", "foot"]
    return Figure(rect, list(zip(names, [head, *hands, *feet])))


def voc_box(vertices: np.ndarray) -> tuple[int, int, int, int]:
    """The VOC box (1-based, both ends inside) of the pixels a polygon fills."""
    (x0, y0), (x1, y1) = vertices.min(axis=0), vertices.max(axis=0)
    return int(x0) + 1, int(y0) + 1, int(x1) + 1, int(y1) + 1


def make_parts_tree(root: Path, pictures: list = PART_PICTURES) -> dict[str, People]:
    """A VOC tree of people with their parts: JPEGImages/, Annotations/ (each
    person's box, the box of its pixels, with head, hands and feet as parts),
    SegmentationObject/ (instance k is object k, VOC's void band on every
    outline). Returns each stem's people, the truth to measure against."""
    for folder in ("JPEGImages", "Annotations", "SegmentationObject"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(28)
    made = {}
    for k, (width, height, people) in enumerate(pictures):
        stem = f"people{k}"
        labels = np.zeros((height, width), np.uint8)
        widths = [round(tall * aspect) for tall, aspect, _ in people]
        gap = (width - sum(widths)) // (len(people) + 1)
        assert gap > 0, "the people do not fit side by side"
        figures, x0 = [], gap
        for label, ((tall, _, arms), w) in enumerate(zip(people, widths), start=1):
            y0 = (height - tall) // 2 + int(rng.integers(-(height - tall) // 3, (height - tall) // 3 + 1))
            figures.append(draw_figure(labels, (x0, y0, x0 + w - 1, y0 + tall - 1), label, arms))
            x0 += w + gap
        picture = make_data.make_picture(rng, width, height, [])
        for label in range(1, len(figures) + 1):
            picture[labels == label] = [int(c) for c in rng.integers(0, 256, 3)]
        cv2.imwrite(str(root / "JPEGImages" / f"{stem}.jpg"), picture)
        mask = Image.fromarray(with_band(labels), mode="P")
        mask.putpalette([v for c in range(256) for v in ((c * 37) % 256, (c * 91) % 256, (c * 53) % 256)])
        mask.save(root / "SegmentationObject" / f"{stem}.png")
        write_text(str(root / "Annotations" / f"{stem}.xml"), people_annotation(stem, width, height, figures, labels))
        made[stem] = People(figures, labels)
    return made


def people_annotation(stem: str, width: int, height: int, figures: list[Figure], labels: np.ndarray) -> str:
    """The VOC annotation of a picture of `figures` (person layout: parts after the person's box)."""
    root = ET.Element("annotation")
    ET.SubElement(root, "filename").text = f"{stem}.jpg"
    size = ET.SubElement(root, "size")
    for tag, value in (("width", width), ("height", height), ("depth", 3)):
        ET.SubElement(size, tag).text = str(value)
    ET.SubElement(root, "segmented").text = "1"
    for label, figure in enumerate(figures, start=1):
        obj = ET.SubElement(root, "object")
        for tag, value in (("name", "person"), ("pose", "Frontal"), ("truncated", "0"), ("difficult", "0")):
            ET.SubElement(obj, tag).text = value
        box = pixel_box(labels == label)
        assert box is not None
        add_box(obj, edges(box))
        for name, outline in figure.parts:
            part = ET.SubElement(obj, "part")
            ET.SubElement(part, "name").text = name
            add_box(part, voc_box(outline))
    ET.indent(root, space="\t")
    return ET.tostring(root, encoding="unicode") + "\n"


def add_box(element: ET.Element, box: tuple[int, int, int, int]) -> None:
    bndbox = ET.SubElement(element, "bndbox")
    for tag, value in zip(("xmin", "ymin", "xmax", "ymax"), box):
        ET.SubElement(bndbox, tag).text = str(value)


def written_boxes(annotation: Path) -> list[tuple[tuple[int, ...], list[tuple[int, ...]]]]:
    """Each object's box and its parts' boxes, as (xmin, ymin, xmax, ymax)."""
    found = []
    for obj in ET.parse(annotation).getroot().iter("object"):
        read = lambda box: tuple(int(box.findtext(t)) for t in ("xmin", "ymin", "xmax", "ymax"))  # noqa: E731
        found.append((read(obj.find("bndbox")), [read(b) for b in obj.iterfind("part/bndbox")]))
    return found


@dataclass
class PartScore:
    run: str
    part: str  # head, hand, foot; "person" for the object's own box
    iou: float
    degenerate: bool  # a line or a point
    outside_object: bool
    outside_image: bool


def true_part_box(outline: np.ndarray, width: int, height: int, angle: float) -> Box:
    """The box of the part's outline turned by the module's frame (VOC: 1-based, both ends inside)."""
    turned = frame(width, height, angle).matrix @ np.vstack([outline.T.astype(np.float64), np.ones(len(outline))])
    (x0, y0), (x1, y1) = turned.min(axis=1).round(), turned.max(axis=1).round()
    return int(x0) + 1, int(y0) + 1, int(x1 - x0), int(y1 - y0)


def score_parts(out_dir: Path, run: str, truth: dict[str, People], step: int = PART_STEP) -> list[PartScore]:
    """Every turned part box the command wrote under `out_dir` against the true
    turned part, and every person's box against the box of its turned pixels."""
    scores = []
    for stem, people in truth.items():
        height, width = people.labels.shape
        for angle in range(step, 360, step):
            name = f"{stem}_{angle}"
            turned = turn_mask(people.labels, angle)
            canvas_height, canvas_width = turned.shape
            written = written_boxes(out_dir / "Annotations" / f"{name}.xml")
            for label, (figure, (own, parts)) in enumerate(zip(people.figures, written), start=1):
                true_own = pixel_box(turned == label)
                assert true_own is not None
                found = [("person", own, true_own)]
                found += [(part, box, true_part_box(outline, width, height, angle))
                          for (part, outline), box in zip(figure.parts, parts)]
                for part, (x0, y0, x1, y1), true_box in found:
                    scores.append(PartScore(
                        run, part, iou((x0, y0, x1 - x0, y1 - y0), true_box), x0 == x1 or y0 == y1,
                        not (own[0] <= x0 <= x1 <= own[2] and own[1] <= y0 <= y1 <= own[3]),
                        not (1 <= x0 <= x1 <= canvas_width and 1 <= y0 <= y1 <= canvas_height),
                    ))
    return scores


def run_label(rule: str, clip: bool) -> str:
    return f"{rule} {'--clip' if clip else '--no-clip'}"


def measure_parts(command: str, scratch: Path) -> list[PartScore]:
    """The command on the tree of people at --step PART_STEP, each run of PART_RUNS."""
    source = scratch / "people"
    truth = make_parts_tree(source)
    scores = []
    for rule, clip in PART_RUNS:
        out_dir = scratch / f"{rule}-{clip}"
        subprocess.run([command, "rotate", str(source), str(out_dir), "--step", str(PART_STEP), "--boxes", rule,
                        "--clip" if clip else "--no-clip", "--quiet"], check=True, stdout=subprocess.DEVNULL)
        scores += score_parts(out_dir, run_label(rule, clip), truth)
    return scores


PART_NAMES = {"head": "heads", "hand": "hands", "foot": "feet"}


def parts_table(scores: list[PartScore]) -> str:
    lines = [
        "| run | mean part IoU | least | " + " | ".join(PART_NAMES.values()) + " | degenerate parts "
        "| parts outside their person | outside the image | the persons' boxes: mean IoU |",
        "| --- |" + " ---: |" * (len(PART_NAMES) + 6),
    ]
    for rule, clip in PART_RUNS:
        group = [s for s in scores if s.run == run_label(rule, clip)]
        parts = [s for s in group if s.part != "person"]
        ious = np.array([s.iou for s in parts])
        means = [np.mean([s.iou for s in parts if s.part == name]) for name in PART_NAMES]
        people = np.mean([s.iou for s in group if s.part == "person"])
        lines.append(
            f"| `{run_label(rule, clip)}` | {ious.mean():.3f} | {ious.min():.3f} | "
            + " | ".join(f"{m:.3f}" for m in means)
            + f" | {sum(s.degenerate for s in parts)} of {len(parts)} | {sum(s.outside_object for s in parts)} | "
            f"{sum(s.outside_image for s in group)} | {people:.3f} |"
        )
    heights = [tall for _, _, people in PART_PICTURES for tall, _, _ in people]
    return (
        f"Parts at the extremities, through the command (`kelvorin rotate --step {PART_STEP}`, angles "
        f"{PART_STEP} to {360 - PART_STEP}): {len(heights)} people in {len(PART_PICTURES)} pictures, "
        f"{min(heights)} to {max(heights)} px tall, arms out or up, each with a head (an ellipse), two hands "
        "and two feet (small rectangles touching the person's box) as parts, and an instance mask with "
        f"a {BAND}-px void band. A part's true box is the box of its outline turned by the module's frame, "
        "a person's the box of its turned pixels; a degenerate part is a line or a point "
        "(xmin == xmax or ymin == ymax).\n\n" + "\n".join(lines) + "\n"
    )


# --- the masks rule's cost -------------------------------------------------------

LARGE_PICTURES = [
    (4000, 3000, [(2600, 0.7, "out"), (1500, 0.6, "up"), (800, 0.8, "out")]),
    (4000, 3000, [(2200, 0.9, "up"), (1200, 0.5, "out")]),
    (3000, 4000, [(3000, 0.6, "out"), (900, 0.7, "up")]),
]
TIMED_RULES = ("ellipse", "masks")
TIMING_ROUNDS = 3


def time_rules(command: str, source: Path, scratch: Path, rounds: int = TIMING_ROUNDS) -> dict[str, float]:
    """The least wall time of `kelvorin rotate --step 30 --jobs 1` on `source` by rule, the rules taking
    turns so that a change in the machine's load falls on both."""
    times: dict[str, list[float]] = {rule: [] for rule in TIMED_RULES}
    for k in range(rounds):
        for rule in TIMED_RULES:
            out_dir = scratch / f"timed-{rule}-{k}"
            started = time.perf_counter()
            subprocess.run([command, "rotate", str(source), str(out_dir), "--step", "30", "--boxes", rule,
                            "--jobs", "1", "--quiet"], check=True, stdout=subprocess.DEVNULL)
            times[rule].append(time.perf_counter() - started)
            shutil.rmtree(out_dir)
    return {rule: min(found) for rule, found in times.items()}


def timing_table(command: str, scratch: Path) -> str:
    load = os.getloadavg()[0]
    lines = ["| pictures | outputs | `ellipse` | `masks` | masks / ellipse |", "| --- | ---: | ---: | ---: | ---: |"]
    for name, pictures in (("large", LARGE_PICTURES), ("VOC-sized", PART_PICTURES)):
        source = scratch / f"timed-{name}"
        make_parts_tree(source, pictures)
        times = time_rules(command, source, scratch)
        sizes = sorted({f"{w}×{h}" for w, h, _ in pictures})
        lines.append(f"| {len(pictures)} {name} ({', '.join(sizes)}) | {len(pictures) * 12} | {times['ellipse']:.2f} s "
                     f"| {times['masks']:.2f} s | {times['masks'] / times['ellipse']:.2f} |")
    return (
        "The masks rule's cost: `kelvorin rotate --step 30 --jobs 1` on the people's trees (each picture with "
        f"its instance mask, turned in both runs), least of {TIMING_ROUNDS} rounds, the rules taking turns; "
        f"load average at the start {load:.1f}.\n\n" + "\n".join(lines) + "\n"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=RESULTS, help="the Markdown table to write")
    args = parser.parse_args()
    text = table(measure()) + "\n" + banded_table(measure_banded())
    command = find_command()
    if command:
        with tempfile.TemporaryDirectory(prefix="box-rules-") as scratch:
            text += "\n" + parts_table(measure_parts(command, Path(scratch)))
            text += "\n" + timing_table(command, Path(scratch))
    print(text, end="")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    write_text(str(args.output), "# Box rules against true boxes (bench/box_rules.py)\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
