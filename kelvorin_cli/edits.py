"""What the command changes in every annotation it writes, besides the boxes.

A step's annotation rewrite calls the namespace's ``edit_annotation(root,
img, angle)`` on the rewritten document last, before it is written
(kelvorin_cli.steps), and with it also rewrites the annotation of the copy at
0 degrees (its boxes left as they are), so that every annotation the command
writes names its own image (``<stem>_<angle>.jpg``) and carries that image's
real size and depth.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET
from typing import Any, Callable

from PIL import Image

Edit = Callable[[ET.Element, Any, Any], None]


def clear_segmented(root: ET.Element) -> None:
    """``segmented`` set to 0: the annotations say where a mask goes with the
    image, and without one they must not promise it."""
    flag = root.find("segmented")
    if flag is not None and (flag.text or "").strip() not in ("", "0"):
        flag.text = "0"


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


def annotation_edit(has_mask: bool, source_depth: int, clip: bool) -> Edit:
    """The edit of one entry's annotations; `source_depth` is the channel count
    of its source image file, which the copy at 0 degrees keeps (the turned
    images are decoded in colour, so the step gives every image 3); `clip`:
    the run's --clip."""

    def edit(root: ET.Element, img: Any, angle: Any) -> None:
        if not has_mask:
            clear_segmented(root)
        if angle == 0:
            depth = root.find("size/depth")
            if depth is not None:
                depth.text = str(source_depth)
            if clip:
                clip_parts(root)

    return edit


def channels(image_path: str) -> int:
    """The channel count of an image file, from its header."""
    with Image.open(image_path) as image:
        return len(image.getbands())
