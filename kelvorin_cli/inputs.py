"""The input check: what a run rotates, and every problem of the input, before anything is written.

It finds the entries to rotate (all of ``Annotations/``, the ids of
``--split`` lists, or ``--names``) and every problem the walk would stop at,
so that all of them are listed at once instead of the run stopping at the
first.
"""

from __future__ import annotations

import os
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Sequence

from PIL import Image

from kelvorin_cli.guard import check_entry_names
from kelvorin_cli.layout import ANNOTATIONS, IMAGES, LABEL_MODES, MASK_FOLDERS, SPLITS_FOLDER, listing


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
        known = sorted(n[:-4] for n in listing(folder) if n.endswith(".txt") and "_" not in n)
        there = f" (there: {', '.join(known)})" if known else ""
        raise UnknownSplit(f"no split {split!r}: {path} does not exist{there}") from None


def check_input(in_dir: str, names: Sequence[str] | None = None, splits: Sequence[str] | None = None) -> Plan:
    """The entries to rotate and the problems of the input, found before anything
    is written. Without `names` and `splits`: every .xml file of Annotations/."""
    annotations = os.path.join(in_dir, ANNOTATIONS)
    listed = os.listdir(annotations)  # no Annotations/: the walk's own error
    xml_files = {
        n for n in listed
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
        wanted = [(n, n[:-4], "") for n in listed if n in xml_files]
        plan.left_out = sorted(
            n + "/" if os.path.isdir(os.path.join(annotations, n)) else n for n in listed if n not in xml_files
        )

    images = listing(os.path.join(in_dir, IMAGES))
    by_stem: defaultdict[str, list[str]] = defaultdict(list)  # what there is under another extension or case
    for image in images:
        by_stem[os.path.splitext(image)[0].lower()].append(image)
    images_set = set(images)
    masks = {folder: set(listing(os.path.join(in_dir, folder))) for folder in MASK_FOLDERS}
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
    image = os.path.join(in_dir, IMAGES, f"{stem}.jpg")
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
