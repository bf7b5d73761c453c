"""The input check: what a run rotates, and every problem of the input, before anything is written.

It finds the entries to rotate (all of ``Annotations/``, the ids of
``--split`` lists, or ``--names``) and every problem the walk would stop at,
so that all of them are listed at once instead of the run stopping at the
first.
"""

from __future__ import annotations

import functools
import io
import multiprocessing
import os
import stat
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Callable, NamedTuple, Sequence

from PIL import Image

from kelvorin_cli.errors import UsageError
from kelvorin_cli.files import open_regular, require_regular
from kelvorin_cli.guard import check_entry_names
from kelvorin_cli.image_sets import list_files
from kelvorin_cli.memory import available_bytes
from kelvorin_cli.verify import COORDINATES, image_size, odd_structure, opencv_can_open, source_problem
from kelvorin_cli.layout import (
    ANNOTATIONS, IMAGES, LABEL_MODES, LISTS, MASK_FOLDERS, SPLITS_FOLDER, by_stem, listing, source_image,
)


class UnknownSplit(UsageError):
    """A --split names no list of IN/ImageSets/Main (a usage error)."""


@dataclass
class Plan:
    """What a run rotates, and what the input check found.

    `entries` are names for the walk ("STEM.xml", so that a stem with a dot
    stays whole), without the entries that have a problem; `problems` has one
    line per problem of such an entry; `warnings` one per harmless oddity;
    `left_out` names what in Annotations/ is no entry; `images` gives the
    source image of each entry whose image is not STEM.jpg (STEM.JPG,
    STEM.jpeg, ...); `sizes` the size of every entry's image.
    """

    entries: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    left_out: list[str] = field(default_factory=list)
    images: dict[str, str] = field(default_factory=dict)
    sizes: dict[str, tuple[int, int]] = field(default_factory=dict)  # entry -> its image's width and height
    broken: int = 0  # entries with a problem

    def lines(self, skipping: bool) -> list[str]:
        """What to tell the user: what was left out, every warning and problem,
        and whether the run goes on without those entries (`skipping`) or stops."""
        lines = [f"left out of Annotations/, not .xml files: {', '.join(self.left_out)}"] if self.left_out else []
        lines += [f"warning: {warning}" for warning in self.warnings]
        lines += [f"skipped: {problem}" if skipping else problem for problem in self.problems]
        if self.problems and not skipping:
            count = self.broken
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
        with open_regular(path) as raw, io.TextIOWrapper(raw, encoding="utf-8") as stream:
            return [line.split()[0] for line in stream if line.strip()]
    except FileNotFoundError:
        folder = os.path.dirname(path)
        known = sorted(n[:-4] for n in listing(folder) if n.endswith(".txt") and "_" not in n)
        there = f" (there: {', '.join(known)})" if known else ""
        raise UnknownSplit(f"no split {split!r}: {path} does not exist{there}") from None


def check_lists(in_dir: str) -> None:
    """NotRegularFile unless every list of IN/ImageSets is a regular file: the
    rotated lists are read from them once every output is written, and a FIFO
    would then block the run for ever."""
    root = os.path.join(in_dir, LISTS)
    for relative in list_files(root):
        path = os.path.join(root, relative)
        require_regular(path, os.stat(path).st_mode)


def check_input(
    in_dir: str, names: Sequence[str] | None = None, splits: Sequence[str] | None = None, jobs: int = 1,
    turned: Callable[[str], bool] | None = None,
) -> Plan:
    """The entries to rotate and the problems of the input, found before anything
    is written. Without `names` and `splits`: every .xml file of Annotations/.
    Every source is read as ``kelvorin verify`` reads a tree (`examine`), on
    `jobs` processes when there are many; the lists must be regular files
    (`check_lists`). `turned(stem)`: whether the run turns that entry (at an
    angle other than 0), which OpenCV can only for pictures below its limit."""
    check_lists(in_dir)
    annotations = os.path.join(in_dir, ANNOTATIONS)
    listed = os.listdir(annotations)  # no Annotations/: the walk's own error
    xml_files = {
        n for n in listed
        if n.endswith(".xml") and not n.startswith(".") and _regular(os.path.join(annotations, n))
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

    images = by_stem(listing(os.path.join(in_dir, IMAGES)))  # what there is under another extension or case
    masks = {folder: set(listing(os.path.join(in_dir, folder))) for folder in MASK_FOLDERS}
    found: dict[str, Findings] = {}  # stem -> its problems, warnings and image size, once
    available = available_bytes()  # once: what one piece of any entry may take
    to_examine: dict[str, Sources] = {}
    for entry, _, _ in wanted:
        if entry is None or entry[:-4] in found or entry[:-4] in to_examine:
            continue
        stem = entry[:-4]
        source, missing = source_image(os.path.join(in_dir, IMAGES), stem, images.get(stem.lower(), []))
        if source is None:
            found[stem] = Findings([missing], [], None)
            continue
        to_examine[stem] = Sources(
            os.path.join(annotations, entry), source,
            tuple(os.path.join(in_dir, f, f"{stem}.png") for f in MASK_FOLDERS if f"{stem}.png" in masks[f]),
            turned(stem) if turned is not None else True, available,
        )
        if os.path.basename(source) != f"{stem}.jpg":
            plan.images[entry] = source
    found.update(zip(to_examine, _map(examine, list(to_examine.values()), jobs)))

    reported: set[str] = set()
    failed: set[str] = set()
    for entry, name, where in wanted:
        if entry is None:
            meant = _cut_id(name, xml_files, where)
            plan.problems.append(f"{name}{where}: no {os.path.join(annotations, name)}.xml{meant}")
            plan.broken += 1
            continue
        stem = entry[:-4]
        if stem in reported:  # an entry asked for twice is reported once
            if stem not in failed:
                plan.entries.append(entry)  # the walk's repeat: its outputs are skipped
            continue
        reported.add(stem)
        problems, warnings, size = found[stem]
        plan.warnings += [f"{name}{where}: {w}" for w in warnings]
        if _unlistable(stem):
            plan.warnings.append(f"{stem!r}: {UNLISTABLE}")
        if problems:
            plan.problems += [f"{name}{where}: {p}" for p in problems]
            plan.broken += 1
            failed.add(stem)
            plan.images.pop(entry, None)
        else:
            plan.entries.append(entry)
            if size is not None:
                plan.sizes[entry] = size
    return plan


# VOC's lists are whitespace-separated fields, the id first. Readers differ
# beyond that (torchvision's VOCDetection takes the whole line, VOC's devkit
# every field of a segmentation list), so an id with white space in it would
# mean something else to each.
UNLISTABLE = (
    "its id holds white space, and VOC's lists of ImageSets/ are whitespace-separated, so no list can name "
    "it; it is rotated all the same, and the rotated lists leave it out"
)


def _unlistable(stem: str) -> bool:
    return any(c.isspace() for c in stem)


def _cut_id(id_: str, xml_files: set[str], where: str) -> str:
    """For an id of a --split list that has no entry: the entries whose id the
    list's line may have meant, cut at their white space."""
    if not where:
        return ""
    meant = sorted(n[:-4] for n in xml_files if _unlistable(n[:-4]) and n[:-4].split()[:1] == [id_])
    if not meant:
        return ""
    return (f" (VOC's lists are whitespace-separated: a line {meant[0]!r} names the id {id_!r}; "
            f"the entry {meant[0]!r} cannot be listed)")


def _entry(name: str, xml_files: set[str]) -> str | None:
    # A whole stem first (cat.v2, coffee_01_22.5), then the walk's own rule:
    # a file name's extension is dropped (000005.jpg, 000005.xml).
    for stem in (name, os.path.splitext(name)[0]):
        if stem + ".xml" in xml_files:
            return stem + ".xml"
    return None


@dataclass(frozen=True)
class Sources:
    """The files of one entry that a run reads."""

    annotation: str
    image: str
    masks: tuple[str, ...]
    turned: bool = True  # at an angle other than 0
    available: int | None = None  # bytes of memory for one piece; None: not known


class Findings(NamedTuple):
    """What the check found of one entry."""

    problems: list[str]
    warnings: list[str]
    size: tuple[int, int] | None  # its image's width and height, where it decodes


def _map(check: Callable[[Sources], Findings], sources: list[Sources], jobs: int) -> list[Findings]:
    # Decoding is most of the check's work (about 0.5 ms for a VOC-sized JPEG),
    # so thousands of entries go to the cores; a few are not worth a pool.
    if jobs <= 1 or len(sources) < 256:
        return [check(s) for s in sources]
    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else None)
    with context.Pool(min(jobs, os.cpu_count() or 1)) as pool:
        return pool.map(check, sources, chunksize=64)


def examine(sources: Sources) -> Findings:
    """The problems (what the walk could not rotate, or would rotate wrongly) and
    the warnings of one entry's sources, read as verify reads a tree: each file
    a regular file, the image decoded completely, the annotation parsed with
    every box of numbers in order, every mask a label image of the image's size."""
    if not opencv_can_open(sources.image):
        return Findings([f"{sources.image}: its name is not UTF-8, which OpenCV cannot open"], [], None)
    problems: list[str] = []
    for path in (sources.annotation, sources.image, *sources.masks):
        if not _regular(path):
            problems.append(f"{path} is not a regular file")
    if problems:
        return Findings(problems, [], None)
    usable = functools.partial(source_problem, turned=sources.turned, available=sources.available)
    size = image_size(sources.image, jpeg_only=True, usable=usable)
    if isinstance(size, str):
        problems.append(f"{sources.image}: {size}")
    root, found = _annotation(sources.annotation)
    problems += found
    warnings = []
    if not problems:
        assert isinstance(size, tuple) and root is not None
        stated = _stated_size(root)
        if stated is not None and stated != size:
            warnings.append(
                f"{sources.annotation} gives the size {stated[0]}x{stated[1]}, its image is "
                f"{size[0]}x{size[1]}; the outputs give the image's"
            )
        for mask in sources.masks:
            problem = _mask_problem(mask, size)
            if problem:
                problems.append(problem)
    return Findings(problems, warnings, size if isinstance(size, tuple) else None)


def _regular(path: str) -> bool:
    # Only regular files are opened: a FIFO would block the run for ever.
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _annotation(path: str) -> tuple[ET.Element | None, list[str]]:
    """The parsed annotation (None if it does not parse) and its problems."""
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as exc:
        return None, [f"{path} does not parse: {exc}"]
    except OSError as exc:
        return None, [f"{path} cannot be read: {exc.strerror}"]
    if root.tag.startswith("{"):
        namespace = root.tag[1:].split("}", 1)[0]
        return root, [f"{path} puts its elements in the XML namespace {namespace!r}, which VOC annotations have not"]
    odd = odd_structure(root)
    if odd is not None:
        return root, [f"{path}: {odd}"]
    problems = []
    for box in root.iter("bndbox"):
        values = [_coordinate(box, tag) for tag in COORDINATES]
        wrong = next((v for v in values if isinstance(v, str)), None)
        if wrong is not None:
            problems.append(f"{path}: bndbox {wrong}")
            continue
        xmin, ymin, xmax, ymax = values
        if xmin > xmax or ymin > ymax:  # type: ignore[operator]
            problems.append(f"{path}: bndbox ({xmin:g}, {ymin:g}, {xmax:g}, {ymax:g}) is inverted")
    for point in root.iter("point"):
        wrong = next((v for v in (_coordinate(point, "x"), _coordinate(point, "y")) if isinstance(v, str)), None)
        if wrong is not None:
            problems.append(f"{path}: point {wrong}")
    return root, problems


# What the module reads as a pixel coordinate: a number float() takes, finite,
# that truncates into 32 bits.
_LIMIT = 2.0**31


def _coordinate(element: ET.Element, tag: str) -> float | str:
    """The coordinate `tag` of a box or point, or what is wrong with it."""
    text = element.findtext(tag)
    if text is None or not text.strip():
        return f"without {tag}"
    try:
        value = float(text)
    except ValueError:
        return f"{tag} {text.strip()!r} is not a number"
    if not -_LIMIT - 1 < value < _LIMIT:  # false for NaN
        return f"{tag} {text.strip()} is not a finite 32-bit pixel coordinate"
    return value


def _stated_size(root: ET.Element) -> tuple[int, int] | None:
    try:
        return int(float(root.findtext("size/width", ""))), int(float(root.findtext("size/height", "")))
    except ValueError:
        return None  # no size, or none that is a number: the outputs give the image's


def _mask_problem(mask_path: str, image_size: tuple[int, int]) -> str | None:
    """Why the mask cannot be turned with its image, or None."""
    try:
        with Image.open(mask_path) as mask:
            mode, size = mask.mode, mask.size
            mask.load()
    except (OSError, ValueError, SyntaxError) as exc:
        return f"{mask_path} is not a readable image ({exc})"
    if mode not in LABEL_MODES:
        return f"{mask_path} is not a label mask (mode {mode}, not one of {', '.join(LABEL_MODES)})"
    if size != image_size:
        return f"{mask_path} is {size[0]}x{size[1]}, its image {image_size[0]}x{image_size[1]}"
    return None
