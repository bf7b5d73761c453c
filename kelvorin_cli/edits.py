"""What the command changes in every annotation it writes, besides the boxes.

A step's annotation rewrite calls the namespace's ``edit_annotation(root,
img, angle)`` on the rewritten document last, before it is written
(kelvorin_cli.steps), and with it also rewrites the annotation of the copy at
0 degrees (its boxes left as they are), so that every annotation the command
writes names its own image (``<stem>_<angle>.jpg``) and carries that image's
real size and depth, and with --oriented every object's turned rectangle.
"""

from __future__ import annotations

import math
import xml.etree.ElementTree as ET
from typing import Any, Callable, Sequence

import numpy as np

from kelvorin_cli.boxes import frame

Edit = Callable[[ET.Element, Any, Any], None]
SourceBox = tuple[float, float, float, float]  # xmin, ymin, xmax, ymax
# Decimals of a robndbox's numbers: a millionth of a pixel or a radian, so the
# corners they give lie within 1e-4 pixels of the exact ones on any picture
# smaller than 200 000 pixels across.
ROBNDBOX_DECIMALS = 6


def clear_segmented(root: ET.Element) -> None:
    """``segmented`` set to 0: the annotations say where a mask goes with the
    image, and without one they must not promise it."""
    flag = root.find("segmented")
    if flag is not None and (flag.text or "").strip() not in ("", "0"):
        flag.text = "0"


def clip_to_image(root: ET.Element, width: int, height: int) -> None:
    """Every box cut to the image, 1 <= xmin <= xmax <= width and so for y, as
    the rules' turned boxes are with --clip; for the copy's annotation, whose
    source boxes may reach beyond their image."""
    for box in root.iter("bndbox"):
        for k, tag in enumerate(("xmin", "ymin", "xmax", "ymax")):
            child = box.find(tag)
            try:
                value = float(child.text) if child is not None and child.text else math.nan
            except ValueError:
                continue  # not a number: the input check's to name
            high = width if k % 2 == 0 else height
            if value < 1 or value > high:  # NaN is left as it is
                child.text = _number(float(min(max(value, 1), high)))  # type: ignore[union-attr]


def clip_parts(root: ET.Element) -> None:
    """Every part's box cut to its object's box, as the box rules cut the turned
    ones with --clip (kelvorin_cli.boxes.clipped); for the copy's annotation,
    whose boxes no rule turns."""
    for obj in root.iter("object"):
        own = obj.find("bndbox")
        if own is None:
            continue
        bounds = [float(own.findtext(tag, "nan")) for tag in ("xmin", "ymin", "xmax", "ymax")]
        for part in obj.iterfind("part/bndbox"):
            for k, tag in enumerate(("xmin", "ymin", "xmax", "ymax")):
                child = part.find(tag)
                if child is None or child.text is None:
                    continue
                value = float(child.text)
                low, high = bounds[k % 2], bounds[k % 2 + 2]
                if value < low or value > high:  # NaN bounds leave it as it is
                    child.text = _number(min(max(value, low), high))


def _number(value: float) -> str:
    return str(int(value)) if value.is_integer() else repr(value)


def source_boxes(annotation: str, parse: Callable[[str], ET.ElementTree] = ET.parse) -> list[SourceBox | None]:
    """The box of every object of a source annotation, in document order (each
    object's own bndbox, its direct child); None for an object without a
    usable one, and no boxes for an annotation that does not parse (the
    step reports that itself). `parse`: ElementTree's, or a piece's that
    reads the file once."""
    try:
        root = parse(annotation).getroot()
    except (OSError, ET.ParseError):
        return []
    found: list[SourceBox | None] = []
    for obj in root.iter("object"):
        try:  # an object without its own bndbox finds "" here
            box = tuple(float(obj.findtext(f"bndbox/{tag}", "")) for tag in ("xmin", "ymin", "xmax", "ymax"))
        except ValueError:
            found.append(None)
            continue
        found.append((box[0], box[1], box[2], box[3]) if all(map(math.isfinite, box)) else None)
    return found


def oriented_box(box: SourceBox, matrix: np.ndarray) -> tuple[float, float, float, float, float]:
    """The source box turned by the frame's 2×3 `matrix`, as roLabelImg's
    (cx, cy, w, h, angle): corners (cx, cy) + R(angle)·(±w/2, ±h/2), R =
    [[cos, -sin], [sin, cos]] in image coordinates (y down), angle in [0, π)."""
    xmin, ymin, xmax, ymax = box
    cx, cy = matrix @ ((xmin + xmax) / 2, (ymin + ymax) / 2, 1.0)
    # The frame's 2×2 part is R(angle); a half turn more gives the same four corners.
    angle = math.atan2(matrix[1, 0], matrix[0, 0]) % math.pi
    return float(cx), float(cy), abs(xmax - xmin), abs(ymax - ymin), angle


def _decimal(value: float) -> str:
    text = f"{value:.{ROBNDBOX_DECIMALS}f}".rstrip("0")
    text = text + "0" if text.endswith(".") else text
    return "0.0" if float(text) == 0 else text  # no "-0.0"


def add_oriented_boxes(root: ET.Element, boxes: Sequence[SourceBox | None], matrix: np.ndarray) -> None:
    """A robndbox in every object of `root` whose source box (`boxes`, in the
    same order) is known, in place of any it had."""
    for obj, box in zip(root.iter("object"), boxes):
        for old in obj.findall("robndbox"):
            obj.remove(old)
        if box is None:
            continue
        values = oriented_box(box, matrix)
        if _decimal(values[4]) == _decimal(math.pi):  # printed, π itself: the same rectangle at 0
            values = (*values[:4], 0.0)
        element = ET.SubElement(obj, "robndbox")
        for tag, value in zip(("cx", "cy", "w", "h", "angle"), values):
            ET.SubElement(element, tag).text = _decimal(value)


IDENTITY = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


def annotation_edit(
    has_mask: bool, clip: bool, oriented: Sequence[SourceBox | None] | None = None
) -> Edit:
    """The edit of one entry's annotations (their size and depth are the step's:
    every image the command writes, its copy at 0 degrees too, is decoded in
    colour, kelvorin_cli.steps.upright_copies); `clip`: the run's --clip;
    `oriented`: with --oriented, the source's object boxes (`source_boxes`),
    turned by the module's frame into robndboxes."""

    def edit(root: ET.Element, img: Any, angle: Any) -> None:
        if not has_mask:
            clear_segmented(root)
        if angle == 0 and clip:
            clip_to_image(root, int(img.shape[1]), int(img.shape[0]))
            clip_parts(root)
        if oriented is not None:
            # The copy at 0 degrees is the source itself.
            matrix = IDENTITY if angle == 0 else frame(int(img.shape[1]), int(img.shape[0]), float(angle)).matrix
            add_oriented_boxes(root, oriented, matrix)

    return edit

