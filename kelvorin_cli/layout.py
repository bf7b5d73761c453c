"""The folders of a Pascal VOC tree that the command reads and writes."""

from __future__ import annotations

import os

IMAGES, ANNOTATIONS = "JPEGImages", "Annotations"
MASK_FOLDERS = ("SegmentationClass", "SegmentationObject")
LISTS = "ImageSets"
SPLITS_FOLDER = os.path.join(LISTS, "Main")
# Pillow modes of single-channel label images that OpenCV's warp takes.
LABEL_MODES = ("P", "L", "I;16")


def listing(folder: str) -> list[str]:
    """The names in `folder`; none if it does not exist."""
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []
