"""What the command changes in every annotation it writes, besides the boxes.

An output's annotation rewrite calls its ``edit(root, img, angle)`` on the
rewritten document last, before it is written (kelvorin_cli.bodies), and
with it also rewrites the annotation of the copy at
0 degrees (its boxes left as they are), so that every annotation the command
writes names its own image (``<stem>_<angle>.jpg``) and carries that image's
real size and depth, and with --oriented every object's turned rectangle.
"""

from __future__ import annotations

import math
import xml.etree.ElementTree as ET
from typing import Any, Callable, Sequence

import numpy as np

from kelvorin_cli.boxes import cut_span, frame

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
    """Every box cut to the image as the rules' turned boxes are with --clip
    (kelvorin_cli.boxes.cut_span), for the copy's annotation, whose source
    boxes may reach beyond their image."""
    for box in root.iter("bndbox"):
        xmin, ymin, xmax, ymax = _edges(box)
        for (low_tag, low), (high_tag, high), size in ((("xmin", xmin), ("xmax", xmax), width),
                                                        (("ymin", ymin), ("ymax", ymax), height)):
            if low is None or high is None or low > high:
                continue  # not numbers, or the wrong way round: the input check's to name
            for tag, old, new in zip((low_tag, high_tag), (low, high), cut_span(low, high, size)):
                if new != old:
                    box.find(tag).text = _number(float(new))  # type: ignore[union-attr]


def hold_parts(root: ET.Element) -> None:
    """Every object's box grown to hold its parts' boxes, as --clip wants them
    at every angle: a part keeps the size its rule gives it (cut to its
    object's box, which a rule draws smaller than the object, hands and feet
    became lines). The turned boxes are already cut to the image
    (kelvorin_cli.boxes.clipped), and the copy's by `clip_to_image`, so the
    grown ones lie inside it too."""
    for obj in root.iter("object"):
        parts = [_edges(box) for box in _part_boxes(obj)]
        if not parts:
            continue  # most objects: nothing to hold, nothing to read
        for own in obj.findall("bndbox"):
            for k, (tag, value) in enumerate(zip(("xmin", "ymin", "xmax", "ymax"), _edges(own))):
                reached = [edge for p in parts if (edge := p[k]) is not None]
                if value is None or not reached:  # a box that is no number is left as it is
                    continue
                grown = min(value, *reached) if k < 2 else max(value, *reached)
                if grown != value:
                    own.find(tag).text = _number(grown)  # type: ignore[union-attr]


def _part_boxes(obj: ET.Element) -> list[ET.Element]:
    """The boxes further down in `obj` than its own (its parts'), not those of an object nested in it."""
    found: list[ET.Element] = []
    below = [child for child in obj if child.tag not in ("object", "bndbox")]
    while below:
        element = below.pop()
        found += [child for child in element if child.tag == "bndbox"]
        below += [child for child in element if child.tag not in ("object", "bndbox")]
    return found


def _edges(box: ET.Element) -> list[float | None]:
    """xmin, ymin, xmax, ymax of a box; None for one that is missing or no number."""
    found: list[float | None] = []
    for tag in ("xmin", "ymin", "xmax", "ymax"):
        try:
            value = float(box.findtext(tag, ""))
        except ValueError:
            value = None
        found.append(value if value is not None and math.isfinite(value) else None)
    return found


def _number(value: float) -> str:
    return str(int(value)) if value.is_integer() else repr(value)


def source_boxes(annotation: str, parse: Callable[[str], ET.ElementTree] = ET.parse) -> list[SourceBox | None]:
    """The box of every object of a source annotation, in document order (each
    object's own bndbox, its direct child); None for an object without a
    usable one, and no boxes for an annotation that does not parse (the
    output reports that itself). `parse`: ElementTree's, or a piece's that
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
    """The edit of one entry's annotations (their size and depth are the output's:
    every image the command writes, its copy at 0 degrees too, is decoded in
    colour, kelvorin_cli.bodies.upright_copy); `clip`: the run's --clip;
    `oriented`: with --oriented, the source's object boxes (`source_boxes`),
    turned by the module's frame into robndboxes."""

    def edit(root: ET.Element, img: Any, angle: Any) -> None:
        if not has_mask:
            clear_segmented(root)
        if clip:
            if angle == 0:
                clip_to_image(root, int(img.shape[1]), int(img.shape[0]))
            hold_parts(root)
        if oriented is not None:
            # The copy at 0 degrees is the source itself.
            matrix = IDENTITY if angle == 0 else frame(int(img.shape[1]), int(img.shape[0]), float(angle)).matrix
            add_oriented_boxes(root, oriented, matrix)

    return edit

