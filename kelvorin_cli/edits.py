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


def annotation_edit(has_mask: bool, source_depth: int) -> Edit:
    """The edit of one entry's annotations; `source_depth` is the channel count
    of its source image file, which the copy at 0 degrees keeps (the turned
    images are decoded in colour, so the step gives every image 3)."""

    def edit(root: ET.Element, img: Any, angle: Any) -> None:
        if not has_mask:
            clear_segmented(root)
        depth = root.find("size/depth")
        if angle == 0 and depth is not None:
            depth.text = str(source_depth)

    return edit


def channels(image_path: str) -> int:
    """The channel count of an image file, from its header."""
    with Image.open(image_path) as image:
        return len(image.getbands())
