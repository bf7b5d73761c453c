"""The folders and files of a Pascal VOC tree that the command reads and
writes, and where an entry's image is. It imports nothing of kelvorin_cli."""

from __future__ import annotations

import os
from collections import defaultdict
from typing import Callable, Iterable

IMAGES, ANNOTATIONS = "JPEGImages", "Annotations"
MASK_FOLDERS = ("SegmentationClass", "SegmentationObject")
LISTS = "ImageSets"
SPLITS_FOLDER = os.path.join(LISTS, "Main")
# The folders that runs write in OUT and read in IN, in this order.
DATASET_FOLDERS = (IMAGES, ANNOTATIONS, *MASK_FOLDERS, LISTS)
# The files of OUT that are no dataset's: the record of a run's settings and
# progress, and the lock a command holds while it writes.
RECORD_NAME = ".kelvorin.json"
LOCK_NAME = ".kelvorin.lock"
# Pillow modes of single-channel label images that OpenCV's warp takes.
LABEL_MODES = ("P", "L", "I;16")


def listing(folder: str) -> list[str]:
    """The names in `folder`; none if it does not exist."""
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


# A source image is a JPEG named STEM with one of these extensions, in any case.
JPEG_SUFFIXES = (".jpg", ".jpeg")


def by_stem(names: Iterable[str]) -> defaultdict[str, list[str]]:
    """File names by their stem in lower case: what `source_image` chooses from."""
    found: defaultdict[str, list[str]] = defaultdict(list)
    for name in names:
        found[os.path.splitext(name)[0].lower()].append(name)
    return found


def jpeg_names(stem: str, candidates: list[str]) -> list[str]:
    """The names among `candidates` that may be `stem`'s image: STEM.jpg alone
    where it is there (the walk's own name), else every STEM with a JPEG
    extension in any case, sorted; one name is the image, several are a
    mistake."""
    if f"{stem}.jpg" in candidates:
        return [f"{stem}.jpg"]
    return sorted(
        n for n in candidates
        if os.path.splitext(n)[0] == stem and os.path.splitext(n)[1].lower() in JPEG_SUFFIXES
    )


def images_in(folder: str) -> Callable[[str], list[str]]:
    """For each stem, the names in `folder` that may be its image (`jpeg_names`),
    hidden names left out; the folder is listed once."""
    candidates = by_stem(n for n in listing(folder) if not n.startswith("."))
    return lambda stem: jpeg_names(stem, candidates.get(stem.lower(), []))


def source_image(folder: str, stem: str, candidates: list[str]) -> tuple[str | None, str]:
    """The path of `stem`'s image in `folder` among `candidates` (its names there
    under any extension, `by_stem`), or None and why there is none: STEM.jpg,
    else the one file STEM with a JPEG extension in any case (STEM.JPG,
    STEM.jpeg)."""
    jpegs = jpeg_names(stem, candidates)
    if len(jpegs) == 1:
        return os.path.join(folder, jpegs[0]), ""
    if len(jpegs) > 1:
        return None, f"several images of one entry in {folder}: {', '.join(jpegs)}"
    others = sorted(n for n in candidates if n != f"{stem}.jpg")
    return None, f"no {os.path.join(folder, stem)}.jpg" + (f" (there is {', '.join(others)})" if others else "")
