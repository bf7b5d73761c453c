"""The VOC tree beyond images and annotations: the input check, label masks, split lists.

The input check runs before anything is written. It finds the entries to
rotate (all of ``Annotations/``, the ids of ``--split`` lists, or ``--names``)
and every problem the walk would stop at, so that all of them are listed at
once instead of the run stopping at the first.

A mask is turned by the very frame of its image: the module's own
``rotate_image``, with OpenCV's Lanczos flag meaning nearest-neighbour (so label
values are kept, never blended) and the canvas outside the picture filled with
one label. There is no second copy of the geometry here. Masks are read and
written with Pillow, which keeps a palette PNG's indices as indices and its
palette as it is.

The lists of ``ImageSets/`` name ids; the rotated dataset's lists name the
rotated ids, each id line repeated once per angle, in the input's order.
"""

from __future__ import annotations

import functools
import os
import re
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence

import cv2
import numpy as np
from PIL import Image

import kelvorin

from kelvorin_cli.files import atomic_file, write_bytes, write_text
from kelvorin_cli.guard import check_entry_names
from kelvorin_cli.schedule import walk_angles
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.bindings import bound

MASK_FOLDERS = ("SegmentationClass", "SegmentationObject")
# Pillow modes of single-channel label images that OpenCV's warp takes.
LABEL_MODES = ("P", "L", "I;16")
SPLITS_FOLDER = os.path.join("ImageSets", "Main")


def _filled_warp(fill: int) -> Any:
    def warp_affine(src: np.ndarray, matrix: np.ndarray, size: tuple[int, int], flags: int) -> np.ndarray:
        return cv2.warpAffine(src, matrix, size, flags=flags, borderMode=cv2.BORDER_CONSTANT, borderValue=fill)

    return warp_affine


def turn_mask(mask: np.ndarray, angle: float, fill: int = 0) -> np.ndarray:
    """`mask` (rows × columns of labels) turned by `angle` degrees onto the canvas
    of its image turned by ``kelvorin.rotate_image``; outside the picture: `fill`."""
    nearest = {"INTER_LANCZOS4": cv2.INTER_NEAREST, "warpAffine": _filled_warp(fill)}
    with bound(cv2=nearest):
        turned, _, _ = kelvorin.rotate_image(mask[:, :, np.newaxis], float(angle))
    return turned.reshape(turned.shape[:2])


# --- the input check ------------------------------------------------------------


class UnknownSplit(Exception):
    """A --split names no list of IN/ImageSets/Main (a usage error)."""


@dataclass
class Plan:
    """What a run rotates, and what the input check found.

    `entries` are names for the walk ("STEM.xml", so that a stem with a dot
    stays whole), without the entries that have a problem; `problems` has one
    line per such entry; `left_out` names what in Annotations/ is no entry.
    """

    entries: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    left_out: list[str] = field(default_factory=list)

    def lines(self, skipping: bool) -> list[str]:
        """What to tell the user: what was left out, every problem, and whether
        the run goes on without those entries (`skipping`) or stops."""
        lines = [f"left out of Annotations/, not .xml files: {', '.join(self.left_out)}"] if self.left_out else []
        lines += [f"skipped: {problem}" if skipping else problem for problem in self.problems]
        if self.problems and not skipping:
            count = len(self.problems)
            lines.append(
                f"{count} entr{'ies' if count != 1 else 'y'} cannot be rotated; nothing was written "
                "(--skip-missing rotates the others)"
            )
        return lines


def split_path(in_dir: str, split: str) -> str:
    return os.path.join(in_dir, SPLITS_FOLDER, f"{split}.txt")


def read_split(in_dir: str, split: str) -> list[str]:
    """The ids of IN/ImageSets/Main/SPLIT.txt, in its order."""
    path = split_path(in_dir, split)
    try:
        with open(path, encoding="utf-8") as stream:
            return [line.split()[0] for line in stream if line.strip()]
    except FileNotFoundError:
        folder = os.path.dirname(path)
        known = sorted(n[:-4] for n in _names(folder) if n.endswith(".txt") and "_" not in n)
        there = f" (there: {', '.join(known)})" if known else ""
        raise UnknownSplit(f"no split {split!r}: {path} does not exist{there}") from None


def _names(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def check_input(in_dir: str, names: Sequence[str] | None = None, splits: Sequence[str] | None = None) -> Plan:
    """The entries to rotate and the problems of the input, found before anything
    is written. Without `names` and `splits`: every .xml file of Annotations/."""
    annotations = os.path.join(in_dir, "Annotations")
    listing = os.listdir(annotations)  # no Annotations/: the walk's own error
    xml_files = {
        n for n in listing
        if n.endswith(".xml") and not n.startswith(".") and os.path.isfile(os.path.join(annotations, n))
    }
    plan = Plan()
    # (entry for the walk or None, the name asked for, where it was asked for)
    wanted: list[tuple[str | None, str, str]] = []
    if splits:
        first: dict[str, str] = {}  # splits overlap (train and trainval): each id once
        for split in splits:
            for id_ in read_split(in_dir, split):
                first.setdefault(id_, f" (listed in {os.path.join(SPLITS_FOLDER, split)}.txt)")
        wanted = [(_entry(id_, xml_files), id_, where) for id_, where in first.items()]
    elif names:
        check_entry_names(names)  # a path is refused, not looked for
        wanted = [(_entry(name, xml_files), name, "") for name in names]
    else:
        wanted = [(n, n[:-4], "") for n in listing if n in xml_files]
        plan.left_out = sorted(
            n + "/" if os.path.isdir(os.path.join(annotations, n)) else n for n in listing if n not in xml_files
        )

    images = _names(os.path.join(in_dir, "JPEGImages"))
    by_stem: defaultdict[str, list[str]] = defaultdict(list)  # what there is under another extension or case
    for image in images:
        by_stem[os.path.splitext(image)[0].lower()].append(image)
    images_set = set(images)
    masks = {folder: set(_names(os.path.join(in_dir, folder))) for folder in MASK_FOLDERS}
    checked: dict[str, str | None] = {}  # problem of each stem, once
    for entry, name, where in wanted:
        if entry is None:
            plan.problems.append(f"{name}{where}: no {os.path.join(annotations, name)}.xml")
            continue
        stem = entry[:-4]
        if stem not in checked:
            checked[stem] = _entry_problem(in_dir, stem, images_set, by_stem, masks)
            if checked[stem] is not None:
                plan.problems.append(f"{name}{where}: {checked[stem]}")
        if checked[stem] is None:
            plan.entries.append(entry)
    return plan


def _entry(name: str, xml_files: set[str]) -> str | None:
    # A whole stem first (cat.v2, coffee_01_22.5), then the walk's own rule:
    # a file name's extension is dropped (000005.jpg, 000005.xml).
    for stem in (name, os.path.splitext(name)[0]):
        if stem + ".xml" in xml_files:
            return stem + ".xml"
    return None


def _entry_problem(
    in_dir: str, stem: str, images: set[str], by_stem: dict[str, list[str]], masks: dict[str, set[str]]
) -> str | None:
    image = os.path.join(in_dir, "JPEGImages", f"{stem}.jpg")
    if f"{stem}.jpg" not in images or not os.path.isfile(image):
        others = sorted(n for n in by_stem.get(stem.lower(), []) if n != f"{stem}.jpg")
        return f"no {image}" + (f" (there is {', '.join(others)})" if others else "")
    for folder in MASK_FOLDERS:
        if f"{stem}.png" in masks[folder]:
            problem = _mask_problem(os.path.join(in_dir, folder, f"{stem}.png"), image)
            if problem:
                return problem
    return None


def _mask_problem(mask_path: str, image_path: str) -> str | None:
    """Why the mask cannot be turned with its image, or None (headers only)."""
    try:
        with Image.open(mask_path) as mask:
            mode, size = mask.mode, mask.size
    except (OSError, ValueError) as exc:
        return f"{mask_path} is not a readable image ({exc})"
    if mode not in LABEL_MODES:
        return f"{mask_path} is not a label mask (mode {mode}, not one of {', '.join(LABEL_MODES)})"
    try:
        with Image.open(image_path) as image:
            image_size = image.size
    except (OSError, ValueError):
        return None  # an unreadable image fails in the walk, with its own message
    if size != image_size:
        return f"{mask_path} is {size[0]}x{size[1]}, its image {image_size[0]}x{image_size[1]}"
    return None


# --- masks and the segmented flag, per entry (in the worker) --------------------


def finish_entry(
    entry: str, in_dir: str, out_dir: str, settings: RunSettings, angles: Sequence[int | float]
) -> tuple[int, int]:
    """After the walk of `entry` at `angles` (a task's share of the walk's): its
    masks turned for every one of them whose image the walk made, and
    `segmented` cleared in their annotations if it has no mask. Returns (masks
    written, masks skipped because they exist)."""
    stem = os.path.splitext(entry)[0]
    written = skipped = 0
    sources = [f for f in MASK_FOLDERS if os.path.isfile(os.path.join(in_dir, f, f"{stem}.png"))]
    for folder in sources:
        w, s = _write_masks(stem, folder, in_dir, out_dir, settings.mask_fill, angles)
        written, skipped = written + w, skipped + s
    if not sources:
        _clear_segmented(stem, in_dir, out_dir, angles)
    return written, skipped


def _write_masks(
    stem: str, folder: str, in_dir: str, out_dir: str, fill: int, angles: Sequence[int | float]
) -> tuple[int, int]:
    source = os.path.join(in_dir, folder, f"{stem}.png")
    os.makedirs(os.path.join(out_dir, folder), exist_ok=True)
    written = skipped = 0
    mask: Image.Image | None = None
    for angle in angles:
        name = f"{stem}_{angle}"
        target = os.path.join(out_dir, folder, f"{name}.png")
        if os.path.exists(target):
            skipped += 1
            continue
        if not os.path.exists(os.path.join(out_dir, "JPEGImages", f"{name}.jpg")):
            continue  # the walk did not make this image: no frame to follow
        try:
            if angle == 0:  # the image is a copy, so is its mask
                with open(source, "rb") as stream:
                    write_bytes(target, stream.read())
            else:
                if mask is None:
                    with Image.open(source) as opened:
                        mask = opened.copy()  # decoded once; the palette and info come along
                turned = turn_mask(np.asarray(mask), angle, fill)
                _write_like(target, turned, mask)
        except Exception as exc:
            exc.add_note(f"entry {stem!r}, angle {angle}, file {source!r}")
            raise
        written += 1
    return written, skipped


def _write_like(path: str, labels: np.ndarray, like: Image.Image) -> None:
    """Writes `labels` as a PNG of the mode, palette and transparency of `like`."""
    image = Image.fromarray(labels)
    palette = like.getpalette() if like.mode == "P" else None
    if palette is not None:
        image.putpalette(palette)  # makes it a palette image: indices stay indices
    extra = {"transparency": like.info["transparency"]} if "transparency" in like.info else {}
    with atomic_file(path) as stream:
        # zlib level 3, not Pillow's 6: measured on the sample's 800x600 masks
        # turned by 30 degrees, 1.9 ms a mask instead of 6.9 ms, files 12.6 KB
        # instead of 7.9 KB; encoding was most of the masks' time.
        image.save(stream, format="PNG", compress_level=3, **extra)


_SEGMENTED = re.compile(rb"(<segmented>)\s*([^<\s]*)\s*(</segmented>)")


def _is_segmented(text: bytes) -> bool:
    found = _SEGMENTED.search(text)
    return found is not None and found[2] not in (b"", b"0")


def _clear_segmented(stem: str, in_dir: str, out_dir: str, angles: Sequence[int | float]) -> None:
    # The annotations say where a mask goes with the image; without one they
    # must not promise it. Only the flag's text changes: the copy at 0 degrees
    # stays the source byte for byte otherwise.
    with open(os.path.join(in_dir, "Annotations", f"{stem}.xml"), "rb") as stream:
        if not _is_segmented(stream.read()):
            return
    for angle in angles:
        path = os.path.join(out_dir, "Annotations", f"{stem}_{angle}.xml")
        try:
            with open(path, "rb") as stream:
                text = stream.read()
        except FileNotFoundError:
            continue  # not made by the walk (yet)
        if _is_segmented(text):
            write_bytes(path, _SEGMENTED.sub(rb"\g<1>0\g<3>", text, count=1))


# --- the lists of ImageSets/ ----------------------------------------------------


def rotated_lines(text: str, angles: Sequence[int | float], listed: Callable[[str], bool]) -> list[str]:
    """The lines of one list for the rotated dataset: each id line whose id is
    `listed` becomes one line per angle, the id replaced by ID_ANGLE and the
    rest of the line (flags, indices) kept."""
    lines = []
    for line in text.splitlines(keepends=True):
        body = line.rstrip("\r\n")
        ending = line[len(body):] or "\n"
        fields = body.split(maxsplit=1)
        if not fields or not listed(fields[0]):
            continue
        start = body.index(fields[0])
        head, rest = body[:start], body[start + len(fields[0]):]
        lines += [f"{head}{fields[0]}_{angle}{rest}{ending}" for angle in angles]
    return lines


def write_image_sets(in_dir: str, out_dir: str, step: int | float) -> int:
    """Writes every list of IN/ImageSets into OUT, naming the rotated ids that OUT
    holds whole (all angles' images and annotations, and for the lists of
    Segmentation/ the masks); a list left with no id is not written. Returns
    how many lists were written."""
    lists_root = os.path.join(in_dir, "ImageSets")
    if not os.path.isdir(lists_root):
        return 0
    angles = walk_angles(step)
    out_files = {d: set(_names(os.path.join(out_dir, d))) for d in ("JPEGImages", "Annotations", *MASK_FOLDERS)}
    in_masks = {f: set(_names(os.path.join(in_dir, f))) for f in MASK_FOLDERS}

    @functools.cache  # one id is on many lists (a class list per class)
    def whole(id_: str, segmentation: bool) -> bool:
        names = [f"{id_}_{angle}" for angle in angles]
        wanted = [("JPEGImages", ".jpg"), ("Annotations", ".xml")]
        if segmentation:
            folders = [(f, ".png") for f in MASK_FOLDERS if f"{id_}.png" in in_masks[f]]
            if not folders:
                return False
            wanted += folders
        return all(n + ext in out_files[d] for d, ext in wanted for n in names)

    count = 0
    for relative in list_files(lists_root):
        segmentation = relative.split(os.sep)[0] == "Segmentation"
        with open(os.path.join(lists_root, relative), encoding="utf-8", newline="") as stream:
            lines = rotated_lines(stream.read(), angles, lambda id_: whole(id_, segmentation))
        if not lines:
            continue
        target = os.path.join(out_dir, "ImageSets", relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        write_text(target, "".join(lines))
        count += 1
    return count


def list_files(root: str) -> Iterable[str]:
    """The .txt files under `root`, as paths relative to it, hidden ones left out."""
    for directory, folders, files in os.walk(root):
        folders[:] = sorted(f for f in folders if not f.startswith("."))
        for name in sorted(files):
            if name.endswith(".txt") and not name.startswith("."):
                yield os.path.relpath(os.path.join(directory, name), root)
