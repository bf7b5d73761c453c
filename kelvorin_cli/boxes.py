"""Box rules: how a box of the source becomes an upright box of the turned image.

A rule is what an output's annotation rewrite calls for every box and point,
as the ``box_rule`` of its ``Outputs`` (kelvorin_cli.bodies):
``rule(src, xmin, ymin, xmax, ymax, angle, kind="box", index=-1) -> (x, y, width, height)``,
the result of the module's ``rotate_xml``; `kind` says what the box belongs to
("object": an object's own box, "part": a box further down in an object,
"point": a point, turned as the box (x, y, x, y), "box": outside every object)
and `index` is its object's position in the document, from 0 (-1 outside).
A rule that keeps something of one annotation for its next boxes (``masks``)
is told where each annotation starts: `annotation_start` is what the rewrite
calls before the first box of each.

- ``midpoints``: the module's own rule, the box around the four turned edge
  midpoints. They lie on the ellipse inscribed in the box, so this box lies
  inside the ``ellipse`` box and under-covers even elliptic objects.
- ``ellipse``: the box around the turned inscribed ellipse, in closed form.
- ``corners``: the box around the four turned corners (the "largest box").
- ``masks``: the box of the object's outline in its turned instance mask
  (``SegmentationObject/STEM.png``, VOC's void band shared between the object
  and what lies beyond it); other boxes take the ``ellipse`` rule.

One frame. The rules take the 2×3 matrix and the canvas in whole pixels from
the module's own ``rotation_frame`` (the one ``rotate_image`` warps with), so
there is no second copy of the geometry here. Frames are cached per (width,
height, angle, scale).

Convention, the module's: a box's coordinates are points of the frame, its
edges at xmin and xmax; a rule's extremes are cut to whole pixels by truncation
toward zero, and the width counts both end points (x + width lies one pixel
beyond the greatest truncated x). The ellipse is the one through the four edge
midpoints that ``midpoints`` turns: centre ((xmin + xmax)/2, (ymin + ymax)/2),
semi-axes a = |xmax - xmin|/2, b = |ymax - ymin|/2. Turned by the frame's 2×2
part A it spans ±sqrt((A00 a)² + (A01 b)²) across and ±sqrt((A10 a)² + (A11 b)²)
down about the turned centre. So the ``ellipse`` box always holds the
``midpoints`` box and lies inside the ``corners`` box; at multiples of 90° the
three agree, up to the truncation of coordinates that the frame leaves a
rounding error away from a whole number.

Clipping (`clipped`) cuts a rule's box to the canvas in VOC's 1-based pixel
convention: 1 <= xmin <= xmax <= canvas width, likewise for y; a part's box
is not cut to its object's, the object's grows to hold it (kelvorin_cli.edits).
"""

from __future__ import annotations

import functools
import math
import os
from dataclasses import dataclass
from typing import Any, Callable, TypeVar

import numpy as np
from PIL import Image

from kelvorin_cli.bodies import rotate_xml, rotation_frame
from kelvorin_cli.layout import MASK_FOLDERS
from kelvorin_cli.masks import turn_mask
from kelvorin_cli.outline import TurnedOutlines
from kelvorin_cli.settings import BOX_RULES

Box = tuple[int, int, int, int]  # x, y, width, height, as rotate_xml returns them
Rule = Callable[..., Box]


@dataclass(frozen=True)
class PixelFrame:
    """The module's frame for one source size and angle, its canvas in whole pixels
    (the module's own frame keeps the canvas unrounded, rounding up to warp)."""

    matrix: np.ndarray  # 2×3, source point (x, y, 1) to canvas point; read-only
    width: int  # the turned image's size in whole pixels
    height: int


@functools.lru_cache(maxsize=1024)
def frame(width: int, height: int, angle: float, scale: float = 1.0) -> PixelFrame:
    """The matrix and canvas that the module's ``rotate_image`` uses for a
    `width` × `height` source."""
    matrix, canvas_width, canvas_height = rotation_frame(width, height, angle, scale)
    matrix = np.array(matrix, np.float64)
    matrix.setflags(write=False)
    return PixelFrame(matrix, int(canvas_width), int(canvas_height))


def frame_of(src: Any, angle: float) -> PixelFrame:
    """`frame` for the source image `src`; only its shape is read, as rotate_xml reads it."""
    return frame(int(src.shape[1]), int(src.shape[0]), float(angle))


def truncated_box(left: float, top: float, right: float, bottom: float) -> Box:
    """The extremes of a turned shape cut to whole pixels by truncation, as the
    module cuts a box's (not rounded up, as it rounds its canvas)."""
    x, y = int(left), int(top)  # int() truncates toward zero, as the module's int32 cast
    return x, y, int(right) - x + 1, int(bottom) - y + 1


def midpoints(
    src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, kind: str = "box", index: int = -1
) -> Box:
    """The module's own rule: the box around the four turned edge midpoints."""
    return rotate_xml(src, xmin, ymin, xmax, ymax, angle)


def ellipse(
    src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, kind: str = "box", index: int = -1
) -> Box:
    """The box around the box's inscribed ellipse turned by the frame, exactly."""
    m = frame_of(src, angle).matrix
    cx, cy = np.dot(m, [(xmin + xmax) / 2, (ymin + ymax) / 2, 1.0])
    a, b = abs(xmax - xmin) / 2, abs(ymax - ymin) / 2
    half_width = math.hypot(m[0, 0] * a, m[0, 1] * b)
    half_height = math.hypot(m[1, 0] * a, m[1, 1] * b)
    return truncated_box(cx - half_width, cy - half_height, cx + half_width, cy + half_height)


def corners(
    src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, kind: str = "box", index: int = -1
) -> Box:
    """The box around the four turned corners."""
    points = np.array([[xmin, xmax, xmax, xmin], [ymin, ymin, ymax, ymax], [1.0, 1.0, 1.0, 1.0]])
    xs, ys = np.dot(frame_of(src, angle).matrix, points)
    return truncated_box(xs.min(), ys.min(), xs.max(), ys.max())


Edge = TypeVar("Edge", int, float)  # whole pixels of a turned box, or a source's coordinates


def clipped(rule: Rule) -> Rule:
    """`rule` with its box cut to the canvas: 1 <= xmin <= xmax <= canvas width,
    and so for y. A box keeps at least one pixel of width and height inside
    the canvas (one at least two pixels across): one that lies wholly beyond an edge
    (a source box beyond its image) becomes the strip along that edge, never a
    line. A point is only cut. Parts are not cut to their objects: the
    annotation edit grows each object's box to hold its parts' instead
    (kelvorin_cli.edits.hold_parts), since a rule draws an object's box
    smaller than the object and its hands and feet would become lines."""

    def clipped_rule(
        src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, kind: str = "box", index: int = -1
    ) -> Box:
        x, y, w, h = rule(src, xmin, ymin, xmax, ymax, angle, kind, index)
        canvas = frame_of(src, angle)
        keep = kind != "point"
        left, right = cut_span(x, x + w, canvas.width, keep)
        top, bottom = cut_span(y, y + h, canvas.height, keep)
        return left, top, right - left, bottom - top

    clipped_rule.__name__ = f"clipped_{getattr(rule, '__name__', type(rule).__name__)}"
    clipped_rule.__wrapped__ = rule  # type: ignore[attr-defined]  # for annotation_start
    return clipped_rule


def cut_span(low: Edge, high: Edge, size: int, keep: bool = True) -> tuple[Edge, Edge]:
    """The edges `low` <= `high` cut to 1..`size`; with `keep`, a span of
    positive size keeps one pixel inside."""
    cut_low, cut_high = min(max(low, 1), size), min(max(high, 1), size)
    if keep and cut_low == cut_high and high > low and size > 1:
        return (size - 1, size) if cut_low == size else (1, 2)
    return cut_low, cut_high


# --- the masks rule -------------------------------------------------------------

FROM_MASK, PART, NO_MASK = "from masks", "part boxes", "objects without a mask"


def read_labels(path: str) -> np.ndarray | None:
    """The label values of a VOC label PNG (palette indices, not colours); None if absent."""
    try:
        with Image.open(path) as image:
            if image.mode not in ("P", "L"):
                raise ValueError(f"{path!r}: not a label mask (PNG mode {image.mode}, wanted P or L)")
            return np.asarray(image)
    except FileNotFoundError:
        return None


class MaskBoxes:
    """The masks rule for one entry: an object's box is the box of its outline
    (label index + 1) in the turned instance mask, VOC's void band shared
    between the object and what lies beyond it (kelvorin_cli.outline), made
    once per annotation (`start`, before its first box); part boxes and
    objects without a mask take the ellipse rule. `counts` says how many
    boxes came from where.

    With `inside` (--clip) a part's box is moved into its object's outline box
    along each axis where it fits there: the outline is the object's true
    box, and the ellipse box of a small part lies up to two pixels off it
    (the module reads VOC's 1-based coordinates as points of the frame), so
    moved it fits better and leaves the object's box as its mask gives it."""

    def __init__(self, in_dir: str, stem: str, inside: bool = False) -> None:
        self.mask_path = os.path.join(in_dir, MASK_FOLDERS[1], stem + ".png")
        self.counts: dict[str, int] = {}
        self.inside = inside
        self._loaded = False
        self._labels: np.ndarray | None = None
        self._outlines: TurnedOutlines | None = None
        self._angle: float | None = None
        self._boxes: dict[int, Box] | None = None  # the annotation's objects, turned by _angle

    def start(self, src: Any, angle: float) -> None:
        """The next box is the first of a new annotation: its objects' boxes are its own."""
        self._boxes = None

    def __call__(
        self, src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float,
        kind: str = "box", index: int = -1,
    ) -> Box:
        if kind == "point":  # the ellipse of a degenerate box is the turned point itself
            return ellipse(src, xmin, ymin, xmax, ymax, angle)
        box = self._object_box(src, index + 1, float(angle)) if kind == "object" else None
        counted = PART if kind != "object" else NO_MASK if box is None else FROM_MASK
        self.counts[counted] = self.counts.get(counted, 0) + 1
        if box is not None:
            return box
        box = ellipse(src, xmin, ymin, xmax, ymax, angle)
        if kind == "part" and self.inside:
            outline = self._object_box(src, index + 1, float(angle))
            if outline is not None:
                (x, w), (y, h) = (_moved_into(box[k], box[k + 2], outline[k], outline[k + 2]) for k in (0, 1))
                box = x, y, w, h
        return box

    def _object_box(self, src: Any, label: int, angle: float) -> Box | None:
        if not self._loaded:
            self._labels = read_labels(self.mask_path)
            if self._labels is not None and self._labels.shape != tuple(src.shape[:2]):
                raise ValueError(
                    f"{self.mask_path!r} is {self._labels.shape[1]}×{self._labels.shape[0]}, "
                    f"its image {src.shape[1]}×{src.shape[0]}"
                )
            self._loaded = True
        if self._labels is None:
            return None
        if self._outlines is None:
            self._outlines = TurnedOutlines(self._labels)
        # The annotation's first object (or, for a caller that does not say
        # where annotations start, its first at another angle): all its
        # objects' boxes at once.
        if self._boxes is None or angle != self._angle:
            turned = turn_mask(self._labels, angle, 0)
            self._angle, self._boxes = angle, self._outlines.boxes(turned, frame_of(src, angle).matrix)
        return self._boxes.get(label)


def _moved_into(start: int, size: int, low: int, span: int) -> tuple[int, int]:
    """The span (start, size) moved into (low, span) if it fits there."""
    if size > span:
        return start, size
    return min(max(start, low), low + span - size), size


def pixel_box(pixels: np.ndarray) -> Box | None:
    """The VOC box (1-based, both ends inside) of the true pixels, as (x, y, width, height)
    with x + width the last column, as the rules return it; None if there are none."""
    columns, rows = np.flatnonzero(pixels.any(axis=0)), np.flatnonzero(pixels.any(axis=1))
    if columns.size == 0:
        return None
    left, top = int(columns[0]) + 1, int(rows[0]) + 1
    return left, top, int(columns[-1]) + 1 - left, int(rows[-1]) + 1 - top


_GEOMETRIC: dict[str, Rule] = {"midpoints": midpoints, "ellipse": ellipse, "corners": corners}
assert (*_GEOMETRIC, "masks") == BOX_RULES


def box_rule(name: str, clip: bool, in_dir: str, stem: str) -> tuple[Rule | None, dict[str, int]]:
    """The rule for one entry of a run, None where the module's own rule is
    meant, and the counts it keeps of where its boxes came from."""
    if name == "midpoints" and not clip:
        return None, {}
    counts: dict[str, int] = {}
    if name == "masks":
        masks = MaskBoxes(in_dir, stem, inside=clip)
        rule: Rule = masks
        counts = masks.counts
    else:
        rule = _GEOMETRIC[name]
    return (clipped(rule) if clip else rule), counts


def annotation_start(rule: Rule | None) -> Callable[[Any, float], None] | None:
    """What the rewrite calls with the source image and the angle before the first
    box of each annotation, for `rule` (as `box_rule` made it); None for a rule
    that keeps nothing from one box to the next."""
    inner = getattr(rule, "__wrapped__", rule)
    return inner.start if isinstance(inner, MaskBoxes) else None


def describe_counts(counts: dict[str, int]) -> str:
    """The masks rule's counts for the run's summary."""
    fell_back = counts.get(PART, 0) + counts.get(NO_MASK, 0)
    return (
        f"boxes: {counts.get(FROM_MASK, 0)} from masks, {fell_back} by the ellipse rule "
        f"({counts.get(PART, 0)} {PART}, {counts.get(NO_MASK, 0)} {NO_MASK})"
    )
