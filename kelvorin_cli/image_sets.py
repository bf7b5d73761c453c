"""The lists of ``ImageSets/`` for the rotated dataset.

The lists name ids; the rotated dataset's lists name the rotated ids, each id
line repeated once per angle, in the input's order.
"""

from __future__ import annotations

import functools
import io
import os
from typing import Callable, Iterable, Sequence

from kelvorin_cli.files import open_regular, write_text
from kelvorin_cli.layout import ANNOTATIONS, IMAGES, LISTS, MASK_FOLDERS, listing
from kelvorin_cli.naming import output_name, run_angles
from kelvorin_cli.settings import RunSettings


def rotated_lines(
    text: str, angles: Callable[[str], Sequence[int | float]], listed: Callable[[str], bool]
) -> list[str]:
    """The lines of one list for the rotated dataset: each id line whose id is
    `listed` becomes one line per angle of that id (`angles`), the id
    replaced by ID_ANGLE and the rest of the line (flags, indices) kept."""
    lines = []
    for line in text.splitlines(keepends=True):
        body = line.rstrip("\r\n")
        ending = line[len(body):] or "\n"
        fields = body.split(maxsplit=1)
        if not fields or not listed(fields[0]):
            continue
        start = body.index(fields[0])
        head, rest = body[:start], body[start + len(fields[0]):]
        lines += [f"{head}{output_name(fields[0], angle)}{rest}{ending}" for angle in angles(fields[0])]
    return lines


def write_image_sets(in_dir: str, out_dir: str, settings: RunSettings) -> int:
    """Writes every list of IN/ImageSets into OUT, naming the rotated ids that OUT
    holds whole (all angles' images and annotations, and for the lists of
    Segmentation/ the masks); a list left with no id is not written. Returns
    how many lists were written."""
    lists_root = os.path.join(in_dir, LISTS)
    if not os.path.isdir(lists_root):
        return 0
    angles = functools.cache(lambda id_: run_angles(settings, id_))
    out_files = {d: set(listing(os.path.join(out_dir, d))) for d in (IMAGES, ANNOTATIONS, *MASK_FOLDERS)}
    in_masks = {f: set(listing(os.path.join(in_dir, f))) for f in MASK_FOLDERS}

    @functools.cache  # one id is on many lists (a class list per class)
    def whole(id_: str, segmentation: bool) -> bool:
        names = [output_name(id_, angle) for angle in angles(id_)]
        wanted = [(IMAGES, ".jpg"), (ANNOTATIONS, ".xml")]
        if segmentation:
            folders = [(f, ".png") for f in MASK_FOLDERS if f"{id_}.png" in in_masks[f]]
            if not folders:
                return False
            wanted += folders
        return all(n + ext in out_files[d] for d, ext in wanted for n in names)

    count = 0
    for relative in list_files(lists_root):
        segmentation = relative.split(os.sep)[0] == "Segmentation"
        with open_regular(os.path.join(lists_root, relative)) as raw, \
                io.TextIOWrapper(raw, encoding="utf-8", newline="") as stream:
            text = stream.read()
        lines = rotated_lines(text, angles, lambda id_: whole(id_, segmentation))
        if not lines:
            continue
        target = os.path.join(out_dir, LISTS, relative)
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
