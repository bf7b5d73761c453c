"""Box rules: how a box of the source becomes an upright box of the turned image.

A rule has the signature and the result of the module's ``rotate_xml``:
``rule(src, xmin, ymin, xmax, ymax, angle, scale=1.0) -> (x, y, width, height)``,
and a worker puts it where the walk looks ``rotate_xml`` up (`bindings.bound`).

- ``midpoints``: the module's own rule, the box around the four turned edge
  midpoints. They lie on the ellipse inscribed in the box, so this box lies
  inside the ``ellipse`` box and under-covers even elliptic objects.
- ``ellipse``: the box around the turned inscribed ellipse, in closed form.
- ``corners``: the box around the four turned corners (the "largest box").
- ``masks``: the box around the object's pixels in its turned instance mask
  (``SegmentationObject/STEM.png``); other boxes take the ``ellipse`` rule.

One frame. The rules need the 2×3 matrix and the canvas of the module's frame.
They take both from the module itself: `frame` runs ``kelvorin.rotate_image``
on a stand-in of the source's size (a broadcast view, no pixels) with a
``warpAffine`` bound in that records the matrix and the canvas size the module
hands to OpenCV, and draws nothing. So the boxes use exactly the matrix the
image was warped with, whatever the module computes, and there is no second
copy of the geometry here. Frames are cached per (width, height, angle, scale).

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
convention: 1 <= xmin <= xmax <= canvas width, likewise for y.
"""

from __future__ import annotations

import functools
import math
import os
import threading
import xml.etree.ElementTree as ET
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Iterator

import numpy as np
from PIL import Image

import kelvorin

from kelvorin_cli.settings import BOX_RULES
from kelvorin_cli.voc import turn_mask
from kelvorin_cli.bindings import bound, module_rotate_xml

Box = tuple[int, int, int, int]  # x, y, width, height, as rotate_xml returns them
Rule = Callable[..., Box]


@dataclass(frozen=True)
class Frame:
    """The module's frame for one source size and angle."""

    matrix: np.ndarray  # 2×3, source point (x, y, 1) to canvas point; read-only
    width: int  # the turned image's size in whole pixels
    height: int


@functools.lru_cache(maxsize=1024)
def frame(width: int, height: int, angle: float, scale: float = 1.0) -> Frame:
    """The matrix and canvas that ``kelvorin.rotate_image`` uses for a
    `width` × `height` source, observed at its call of ``warpAffine``."""
    seen: dict[str, Any] = {}

    def observe_warp(src: np.ndarray, matrix: np.ndarray, size: tuple[int, int], **_: Any) -> np.ndarray:
        seen["matrix"], seen["size"] = np.array(matrix, np.float64), size
        return src[:0, :0]

    stand_in = np.broadcast_to(np.zeros((1, 1, 1), np.uint8), (height, width, 1))
    with bound(cv2={"warpAffine": observe_warp}):
        kelvorin.rotate_image(stand_in, angle, scale)
    seen["matrix"].setflags(write=False)
    canvas_width, canvas_height = seen["size"]
    return Frame(seen["matrix"], int(canvas_width), int(canvas_height))


def frame_of(src: Any, angle: float, scale: float = 1.0) -> Frame:
    """`frame` for the source image `src`; only its shape is read, as rotate_xml reads it."""
    return frame(int(src.shape[1]), int(src.shape[0]), float(angle), float(scale))


def whole_pixels(left: float, top: float, right: float, bottom: float) -> Box:
    """The extremes of a turned shape cut to whole pixels as the module cuts them."""
    x, y = int(left), int(top)  # int() truncates toward zero, as the module's int32 cast
    return x, y, int(right) - x + 1, int(bottom) - y + 1


def midpoints(src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0) -> Box:
    """The module's own rule: the box around the four turned edge midpoints."""
    return module_rotate_xml()(src, xmin, ymin, xmax, ymax, angle, scale)  # type: ignore[no-any-return]


def ellipse(src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0) -> Box:
    """The box around the box's inscribed ellipse turned by the frame, exactly."""
    m = frame_of(src, angle, scale).matrix
    cx, cy = np.dot(m, [(xmin + xmax) / 2, (ymin + ymax) / 2, 1.0])
    a, b = abs(xmax - xmin) / 2, abs(ymax - ymin) / 2
    half_width = math.hypot(m[0, 0] * a, m[0, 1] * b)
    half_height = math.hypot(m[1, 0] * a, m[1, 1] * b)
    return whole_pixels(cx - half_width, cy - half_height, cx + half_width, cy + half_height)


def corners(src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0) -> Box:
    """The box around the four turned corners."""
    points = np.array([[xmin, xmax, xmax, xmin], [ymin, ymin, ymax, ymax], [1.0, 1.0, 1.0, 1.0]])
    xs, ys = np.dot(frame_of(src, angle, scale).matrix, points)
    return whole_pixels(xs.min(), ys.min(), xs.max(), ys.max())


def clipped(rule: Rule) -> Rule:
    """`rule` with its box cut to the canvas: 1 <= xmin <= xmax <= canvas width, and so for y."""

    def clipped_rule(src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0) -> Box:
        x, y, w, h = rule(src, xmin, ymin, xmax, ymax, angle, scale)
        canvas = frame_of(src, angle, scale)
        left, right = (min(max(v, 1), canvas.width) for v in (x, x + w))
        top, bottom = (min(max(v, 1), canvas.height) for v in (y, y + h))
        return left, top, right - left, bottom - top

    clipped_rule.__name__ = f"clipped_{rule.__name__}"
    return clipped_rule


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


POINT = -1  # a point of an action annotation, turned after all boxes


def box_owners(annotation: ET.Element) -> list[int | None]:
    """What each call of the rule is for, in the order the walk's rewrite calls
    it: every bndbox in document order, the index of the object it is the box
    of (None for part boxes and others), then every point (POINT), which the
    rewrite turns as the degenerate box (x, y, x, y). Objects are counted in
    document order, as VOC numbers their instances."""
    owner: dict[ET.Element, int] = {}
    for index, obj in enumerate(annotation.iter("object")):
        box = obj.find("bndbox")
        if box is not None:
            owner[box] = index
    boxes: list[int | None] = [owner.get(box) for box in annotation.iter("bndbox")]
    return boxes + [POINT for _ in annotation.iter("point")]


class EntryMasks:
    """The masks rule's state for one entry on one thread: which object each box
    of the annotation belongs to, the instance mask, and the object boxes of the
    angle being rewritten (the walk rewrites all boxes of one angle in document
    order before it goes on to the next angle)."""

    def __init__(self, in_dir: str, entry: str) -> None:
        stem = os.path.splitext(entry)[0]
        self.annotation = os.path.join(in_dir, "Annotations", stem + ".xml")
        self.mask_path = os.path.join(in_dir, "SegmentationObject", stem + ".png")
        self.counts: dict[str, int] = {}
        self._loaded = False
        self._owners: list[int | None] = []
        self._labels: np.ndarray | None = None
        self._angle: float | None = None
        self._position = 0
        self._turned: np.ndarray | None = None
        self._boxes: dict[int, Box | None] = {}

    def _load(self, src: Any) -> None:
        self._owners = box_owners(ET.parse(self.annotation).getroot())
        self._labels = read_labels(self.mask_path)
        if self._labels is not None and self._labels.shape != tuple(src.shape[:2]):
            raise ValueError(
                f"{self.mask_path!r} is {self._labels.shape[1]}×{self._labels.shape[0]}, "
                f"its image {src.shape[1]}×{src.shape[0]}"
            )
        self._loaded = True

    def next_box(self, src: Any, angle: float) -> Box | None:
        """The mask box of the next bndbox at `angle`, or None where it has none
        (and for a point)."""
        if not self._loaded:
            self._load(src)
        if angle != self._angle:  # the next annotation: its first box
            self._angle, self._position, self._turned, self._boxes = angle, 0, None, {}
        if self._position >= len(self._owners):
            raise RuntimeError(f"{self.annotation!r}: more boxes and points rewritten than it holds")
        owner = self._owners[self._position]
        self._position += 1
        if owner == POINT:
            return None  # the ellipse of a degenerate box is the turned point itself
        box = None if owner is None or self._labels is None else self._object_box(owner + 1, angle)
        kind = PART if owner is None else NO_MASK if box is None else FROM_MASK
        self.counts[kind] = self.counts.get(kind, 0) + 1
        return box

    def _object_box(self, label: int, angle: float) -> Box | None:
        if label not in self._boxes:
            if self._turned is None:
                assert self._labels is not None
                self._turned = turn_mask(self._labels, angle, 0)
            self._boxes[label] = pixel_box(self._turned == label)
        return self._boxes[label]


def pixel_box(pixels: np.ndarray) -> Box | None:
    """The VOC box (1-based, both ends inside) of the true pixels, as (x, y, width, height)
    with x + width the last column, as the rules return it; None if there are none."""
    columns, rows = np.flatnonzero(pixels.any(axis=0)), np.flatnonzero(pixels.any(axis=1))
    if columns.size == 0:
        return None
    left, top = int(columns[0]) + 1, int(rows[0]) + 1
    return left, top, int(columns[-1]) + 1 - left, int(rows[-1]) + 1 - top


_task = threading.local()


@contextmanager
def entry_task(in_dir: str, entry: str) -> Iterator[dict[str, int]]:
    """The box rules' state for the walk of one entry on this thread; yields the
    masks rule's counts of boxes by kind, filled in as the walk runs."""
    saved = getattr(_task, "entry", None)
    _task.entry = EntryMasks(in_dir, entry)
    try:
        yield _task.entry.counts
    finally:
        _task.entry = saved


def masks(src: Any, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0) -> Box:
    """The box of the object's pixels in its turned instance mask; part boxes and
    objects without a mask take the ellipse rule."""
    state: EntryMasks | None = getattr(_task, "entry", None)
    if state is None:
        raise RuntimeError("the masks rule runs inside entry_task, which names the entry")
    if scale != 1.0:
        raise ValueError("the masks rule turns masks at scale 1 only")
    box = state.next_box(src, float(angle))
    return box if box is not None else ellipse(src, xmin, ymin, xmax, ymax, angle, scale)


_RULES: dict[str, Rule] = {"midpoints": midpoints, "ellipse": ellipse, "corners": corners, "masks": masks}
assert tuple(_RULES) == BOX_RULES


def box_rule(name: str, clip: bool) -> Rule | None:
    """The rule to bind for a run, or None where the module's own rule is meant."""
    if name == "midpoints" and not clip:
        return None
    rule = _RULES[name]
    return clipped(rule) if clip else rule


def describe_counts(counts: dict[str, int]) -> str:
    """The masks rule's counts for the run's summary."""
    fell_back = counts.get(PART, 0) + counts.get(NO_MASK, 0)
    return (
        f"boxes: {counts.get(FROM_MASK, 0)} from masks, {fell_back} by the ellipse rule "
        f"({counts.get(PART, 0)} {PART}, {counts.get(NO_MASK, 0)} {NO_MASK})"
    )
