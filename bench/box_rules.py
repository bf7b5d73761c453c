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

The masks rule's box is the true box by construction; it is listed for
completeness (IoU 1 where a mask exists, the ellipse rule where none does).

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
import sys
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shapes import SHAPES, draw_shape  # noqa: E402

from kelvorin_cli.boxes import Box, clipped, corners, ellipse, midpoints, pixel_box  # noqa: E402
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
            scores.append(Score("masks", shape, 1.0, share_inside(pixels, truth)))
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
        "| rule | mean IoU | 10th percentile IoU | mean share of object pixels inside | least share |",
        "| --- | ---: | ---: | ---: | ---: |",
    ]
    for name in names:
        ious = np.array([s.iou for s in scores if s.rule == name])
        shares = np.array([s.share for s in scores if s.rule == name])
        label = "masks (the true box)" if name == "masks" else name
        lines.append(
            f"| {label} | {ious.mean():.3f} | {np.percentile(ious, 10):.3f} | "
            f"{shares.mean():.1%} | {shares.min():.1%} |"
        )
    lines += ["", "Mean IoU by shape:", "", "| shape | " + " | ".join(RULES) + " |",
              "| --- |" + " ---: |" * len(RULES)]
    for shape in SHAPES_MEASURED:
        means = [np.mean([s.iou for s in scores if s.rule == r and s.shape == shape]) for r in RULES]
        lines.append(f"| {shape} | " + " | ".join(f"{m:.3f}" for m in means) + " |")
    count = len([s for s in scores if s.rule == "masks"])
    return (
        f"{count} turned objects: {len(SHAPES_MEASURED)} shapes, aspect ratios {ASPECTS[0]} to {ASPECTS[-1]} "
        f"(wide and tall), long sides {' and '.join(map(str, LONG_SIDES))} px, angles "
        f"{ANGLES.start} to {ANGLES.stop - ANGLES.step} in steps of {ANGLES.step}; boxes clipped.\n\n"
        + "\n".join(lines) + "\n"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=RESULTS, help="the Markdown table to write")
    args = parser.parse_args()
    text = table(measure()) + "\n" + banded_table(measure_banded())
    print(text, end="")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    write_text(str(args.output), "# Box rules against true boxes (bench/box_rules.py)\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
