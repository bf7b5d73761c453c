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
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shapes import SHAPES, draw_shape  # noqa: E402

from kelvorin_cli.boxes import Box, clipped, corners, ellipse, midpoints, pixel_box  # noqa: E402
from kelvorin_cli.files import write_text  # noqa: E402
from kelvorin_cli.masks import turn_mask  # noqa: E402

WIDTH, HEIGHT = 640, 480
ANGLES = range(5, 90, 5)
ASPECTS = (1, 2, 3, 4)
LONG_SIDES = (240, 60)
RULES = {"midpoints": midpoints, "ellipse": ellipse, "corners": corners}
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
    for shape in SHAPES:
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
    for shape in SHAPES:
        means = [np.mean([s.iou for s in scores if s.rule == r and s.shape == shape]) for r in RULES]
        lines.append(f"| {shape} | " + " | ".join(f"{m:.3f}" for m in means) + " |")
    count = len([s for s in scores if s.rule == "masks"])
    return (
        f"{count} turned objects: {len(SHAPES)} shapes, aspect ratios {ASPECTS[0]} to {ASPECTS[-1]} "
        f"(wide and tall), long sides {' and '.join(map(str, LONG_SIDES))} px, angles "
        f"{ANGLES.start} to {ANGLES.stop - ANGLES.step} in steps of {ANGLES.step}; boxes clipped.\n\n"
        + "\n".join(lines) + "\n"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=RESULTS, help="the Markdown table to write")
    args = parser.parse_args()
    text = table(measure())
    print(text, end="")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    write_text(str(args.output), "# Box rules against true boxes (bench/box_rules.py)\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
