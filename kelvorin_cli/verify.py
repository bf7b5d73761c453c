"""``kelvorin verify DIR``: the damage that a resume would skip.

A rerun of ``kelvorin rotate`` skips every output whose files exist, so a
file that exists but is damaged (a truncated image after a crash of the disk
or of an older command, an annotation cut short) stays damaged for good.
Verify finds such outputs, and ``--repair`` removes them so that the next run
writes them again.

The checks are plain functions in two lists, so that a new kind of file gets
its check by adding one: `PAIR_CHECKS` look at one output (an image and its
annotation, by name), `TREE_CHECKS` at the directory as a whole.

Verify opens only regular files: a FIFO or a device where a file is expected
is a problem, never a read that waits. ``--repair`` removes only files that a
rotate run into DIR would have written there, by the names its record
(``.kelvorin.json``) implies: ``<stem>_<angle>`` images, annotations and
masks, lists of such ids under ImageSets/, and the temporary files of those.
It removes them only inside DIR and never through a symbolic link; any other
damaged file (a user's own, kept in the same tree) is reported and left.
"""

from __future__ import annotations

import functools
import io
import math
import os
import re
import stat
import sys
import tempfile
import warnings
import xml.etree.ElementTree as ET
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Callable, Iterable, Iterator, TypeGuard

from kelvorin_cli.files import TEMPORARY_MARK, NotRegularFile, in_use, is_temporary, kind_of, open_regular
from kelvorin_cli.guard import Refused, exclusive, temporary_files
from kelvorin_cli.image_sets import list_files
from kelvorin_cli.layout import (
    ANNOTATIONS, DATASET_FOLDERS, IMAGES, JPEG_SUFFIXES, LISTS, MASK_FOLDERS, RECORD_NAME, images_in, listing,
)
from kelvorin_cli.memory import available_bytes, memory_problem
from kelvorin_cli.naming import MAX_ANGLES, output_name, run_angles
from kelvorin_cli.settings import (
    COMMAND, COMPLETE, read_record, record_progress, recorded_settings,
)
from kelvorin_cli.stops import deferred_signals

COORDINATES = ("xmin", "ymin", "xmax", "ymax")

# The module's midpoint rule puts a box that lies on its image anywhere from 0
# to the canvas size + 1 (it counts both end points of the turned edges), and a
# VOC box counts pixels from 1: a box is damage only beyond that pixel.
CANVAS_SLACK = 1


@dataclass
class Problem:
    """One line of the report; `removes` are the files that --repair deletes for it."""

    path: str
    message: str
    removes: tuple[str, ...] = ()
    kept: str = ""  # why --repair left a file of `removes`
    missing: bool = False  # an output the run writes is not there: a resume writes it

    def line(self) -> str:
        kept = f" (left as it is: {self.kept})" if self.kept else ""
        return f"{self.path}: {self.message}{kept}"


@dataclass
class Pair:
    """One output (or source) of DIR: the image and the annotation of one name."""

    root: str
    name: str
    found_image: str | None = None  # its image as rotate finds it (`image_finder`); None: NAME.jpg
    several_images: str = ""  # the names of its images where rotate finds several
    run: Outputs | None = None  # what OUT's record says of the run that wrote it
    # In a source tree (no record of a run): what a run could not rotate (`source_problem`).
    usable: Callable[[tuple[int, int]], str | None] | None = None

    @property
    def image(self) -> str:
        return self.found_image or os.path.join(self.root, IMAGES, self.name + ".jpg")

    @property
    def annotation(self) -> str:
        return os.path.join(self.root, ANNOTATIONS, self.name + ".xml")

    @property
    def files(self) -> tuple[str, ...]:
        """What --repair removes for a damaged pair: both files, its masks (made
        from its image's frame, so a resume that writes the pair anew writes
        them anew too) and their temporaries."""
        own = [self.image, self.annotation]
        own += [os.path.join(self.root, folder, self.name + ".png") for folder in MASK_FOLDERS]
        for directory, ext in ((IMAGES, ".jpg"), (ANNOTATIONS, ".xml"), *((f, ".png") for f in MASK_FOLDERS)):
            folder = os.path.join(self.root, directory)
            own += [
                os.path.join(folder, n) for n in listing(folder)
                if is_temporary(n) and n.endswith(ext) and n[1:].startswith(self.name + ".")
            ]
        return tuple(own)

    def problem(self, path: str, message: str) -> Problem:
        return Problem(path, message, self.files)

    @cached_property
    def image_size(self) -> tuple[int, int] | str:
        """(width, height) of the image once decoded completely, else what is
        wrong; in a source tree, also what a run could not rotate (`usable`)."""
        return image_size(self.image, jpeg_only=True, usable=self.usable)

    @cached_property
    def tree(self) -> ET.ElementTree | str:
        try:
            with open_regular(self.annotation) as stream:
                return ET.parse(stream)
        except NotRegularFile:
            return f"annotation is {_kind(self.annotation)}, not a regular file"
        except ET.ParseError as exc:
            return f"annotation does not parse: {exc}"
        except OSError as exc:
            return f"annotation cannot be read: {exc.strerror}"


def _kind(path: str) -> str:
    try:
        return kind_of(os.stat(path).st_mode)
    except OSError:
        return "gone"


# Pillow's names of the formats whose bytes are a JPEG file (MPO: a camera's
# JPEG with further pictures appended, which JPEG decoders read as its first).
JPEG_FORMATS = ("JPEG", "MPO")


# OpenCV's warp keeps source positions in shorts: it refuses (an assertion of
# its remap) a source this wide or high, whatever the canvas.
WARP_LIMIT = 32767  # SHRT_MAX


def source_problem(size: tuple[int, int], turned: bool = True, available: int | None = None) -> str | None:
    """Why a run cannot rotate a source picture of `size` (`turned`: at an
    angle other than 0) on this machine (`available` bytes of memory, None:
    not known); None if it can."""
    width, height = size
    beyond_memory = memory_problem(width, height, available)
    if beyond_memory is None and turned and max(width, height) >= WARP_LIMIT:
        return f"its {width}x{height} image is too large for OpenCV to turn (at most {WARP_LIMIT - 1} pixels a side)"
    return beyond_memory


def image_size(
    path: str, complete: bool = True, jpeg_only: bool = False,
    usable: Callable[[tuple[int, int]], str | None] | None = None,
) -> tuple[int, int] | str:
    """(width, height) of the image at `path`, else what is wrong with it.
    `complete`: decode every pixel, so that a truncated or cut file is found;
    else read only the header, which finds empty and foreign files at little
    cost. `jpeg_only`: any other format is wrong too (a picture under a .jpg
    name, which a copy keeps byte for byte). `usable(size)` says what is wrong
    with a picture of that size, from the header, before any decoding."""
    from PIL import Image, UnidentifiedImageError  # only where images are checked

    try:
        with open_regular(path) as stream:
            if os.fstat(stream.fileno()).st_size == 0:
                return "empty image file"
            # Large pictures are checked like any other; the memory they take
            # is the run's to plan for.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                with Image.open(stream) as picture:
                    size, jpeg = picture.size, picture.format in JPEG_FORMATS
                    if jpeg_only and not jpeg:
                        return f"image is a {picture.format} file, not a JPEG"
                    if complete and not jpeg and (usable is None or usable(picture.size) is None):
                        picture.load()
    except NotRegularFile:
        return f"image is {_kind(path)}, not a regular file"
    except UnidentifiedImageError:
        return "not an image file"
    except (OSError, SyntaxError, ValueError) as exc:  # Pillow's decoders raise these
        return f"image does not decode: {exc}"
    wrong = usable(size) if usable is not None else None
    if wrong is not None:
        return wrong
    if complete and jpeg:
        damage = jpeg_damage(path)
        if damage:
            return f"image does not decode: {damage}"
    return size


def opencv_can_open(path: str) -> bool:
    """Whether OpenCV can take `path`: it takes a path as UTF-8 and crashes on
    one that is not (a name os.listdir gave with surrogate escapes)."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@functools.cache
def _opencv() -> Any:
    """OpenCV, loaded by the first JPEG checked (a check of no JPEG never
    loads it), with the stop signals waiting while it loads."""
    with deferred_signals():
        import cv2
    return cv2


def jpeg_damage(path: str) -> str:
    """What is wrong with the data of the JPEG file at `path`, as the walk's
    decoder (OpenCV's libjpeg) finds it; "" if nothing. libjpeg only warns of a
    file cut short, and fills the rest of the picture with grey; decoding at an
    eighth of the size still reads every scan, so the warning comes, in a 64th
    of the memory (a tiny file may claim 12000x12000 pixels)."""
    cv2 = _opencv()
    with ExitStack() as opened:
        if not opencv_can_open(path):
            # It reads the file through its open descriptor's name instead
            # (libjpeg warns of a cut file only when it reads one, not bytes).
            stream = opened.enter_context(open_regular(path))
            path = f"/proc/self/fd/{stream.fileno()}"
        with libjpeg_messages() as messages:
            decoded = cv2.imread(path, cv2.IMREAD_REDUCED_COLOR_8 | cv2.IMREAD_IGNORE_ORIENTATION)
    if decoded is None:
        return "OpenCV cannot decode it"
    return messages()


@contextmanager
def libjpeg_messages() -> Iterator[Callable[[], str]]:
    """What libjpeg writes to the process's standard error (file descriptor 2)
    during the block, where its warnings of corrupt data go; read after the
    block, as one line."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield lambda: " ".join(text.split())
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "replace")


PairCheck = Callable[[Pair], Iterator[Problem]]
TreeCheck = Callable[[str], Iterator[Problem]]


def image_finder(
    root: str, run: Outputs | None = None, usable: Callable[[tuple[int, int]], str | None] | None = None
) -> Callable[[str], Pair]:
    """The pair of each name of DIR, its image found as rotate finds an entry's
    (STEM.jpg, else STEM.JPG, STEM.jpeg, ...: kelvorin_cli.layout), the folder
    listed once; `run` and `usable` as `Pair` takes them."""
    folder = os.path.join(root, IMAGES)
    images_of = images_in(folder)

    def pair(name: str) -> Pair:
        jpegs = images_of(name)
        if not jpegs:
            return Pair(root, name, run=run, usable=usable)
        # Of several, the first is checked as the image; `one_image` reports them.
        several = ", ".join(jpegs) if len(jpegs) > 1 else ""
        return Pair(root, name, os.path.join(folder, jpegs[0]), several, run, usable)

    return pair


def one_image(pair: Pair) -> Iterator[Problem]:
    if pair.several_images:
        yield Problem(os.path.join(pair.root, IMAGES), f"several images of {pair.name!r}: {pair.several_images}")


def partners(pair: Pair) -> Iterator[Problem]:
    for path, other, what in ((pair.image, pair.annotation, "annotation"), (pair.annotation, pair.image, "image")):
        if os.path.exists(path) and not os.path.exists(other):
            yield pair.problem(path, f"its {what} {other!r} is missing")


def image_decodes(pair: Pair) -> Iterator[Problem]:
    if os.path.exists(pair.image) and isinstance(pair.image_size, str):
        yield pair.problem(pair.image, pair.image_size)


def annotation_matches(pair: Pair) -> Iterator[Problem]:
    """The annotation parses, states the image's size, and its boxes lie on it."""
    if not os.path.exists(pair.annotation):
        return
    tree = pair.tree
    if isinstance(tree, str):
        yield pair.problem(pair.annotation, tree)
        return
    root = tree.getroot()
    odd = odd_structure(root)
    if odd is not None:
        yield pair.problem(pair.annotation, odd)
        return
    stated = (_number(root.find("size/width")), _number(root.find("size/height")))
    size = pair.image_size if isinstance(pair.image_size, tuple) else None
    if size is not None and None not in stated and stated != size:
        yield pair.problem(
            pair.annotation, f"size {_dimensions(stated)} differs from its image's {_dimensions(size)}"
        )
    width, height = size or stated
    for box in root.iter("bndbox"):
        missing = missing_coordinate(box)
        if missing is not None:
            yield pair.problem(pair.annotation, f"bndbox without {missing}")
            continue
        numbers = [_number(box.find(tag)) for tag in COORDINATES]
        if None in numbers:
            yield pair.problem(pair.annotation, f"bndbox {COORDINATES[numbers.index(None)]} is not a number")
            continue
        xmin, ymin, xmax, ymax = (float(box.findtext(tag, "")) for tag in COORDINATES)
        if width is None or height is None:
            continue
        reach = CANVAS_SLACK + (pair.run.overhang(pair.name) if pair.run is not None else 0)
        low = 1 - reach
        if not (low <= xmin <= xmax <= width + reach and low <= ymin <= ymax <= height + reach):
            yield pair.problem(
                pair.annotation,
                f"box ({xmin:g}, {ymin:g}, {xmax:g}, {ymax:g}) leaves the {_dimensions((width, height))} canvas",
            )


# The elements that the rewrite and the command's edits find by their VOC
# names; one of them in an XML namespace is not found, and what it holds is
# copied unturned into every turned annotation.
READ_ELEMENTS = frozenset((
    "annotation", "object", "part", "bndbox", *COORDINATES, "point", "x", "y",
    "size", "width", "height", "depth", "filename", "segmented", "robndbox",
))
# Where each element is found by ``find``, which takes the first of several
# (parent: its children found so): a second one would be left as it is.
SINGLE_CHILDREN = {
    "bndbox": COORDINATES, "point": ("x", "y"), "size": ("width", "height", "depth"),
    "annotation": ("size", "filename", "segmented"),
}
# annotation/object/part/bndbox/xmin is five deep; far below this, and far
# below the nesting at which ElementTree's writer runs out of recursion.
MAX_NESTING = 32


def odd_structure(root: ET.Element) -> str | None:
    """What in the annotation `root` the rewrite would leave unturned or could
    not write: an element it reads in an XML namespace, a second coordinate
    (or size) where it reads the first, nesting deeper than VOC needs; None
    if nothing."""
    level, depth = [root], 1
    while level:
        if depth > MAX_NESTING:
            return f"elements nested more than {MAX_NESTING} deep, deeper than a VOC annotation needs"
        level = [child for element in level for child in element]
        depth += 1
    for element in root.iter():
        tag = element.tag
        if not isinstance(tag, str):
            continue  # a comment or processing instruction
        if tag.startswith("{"):
            namespace, _, name = tag[1:].partition("}")
            if name in READ_ELEMENTS:
                return (f"<{name}> is in the XML namespace {namespace!r}, which VOC annotations have not: "
                        "it would be copied unturned")
            continue
        single = SINGLE_CHILDREN.get("annotation" if element is root else tag)
        if single is None:
            continue
        seen: set[str] = set()
        for child in element:
            if child.tag in single:
                if child.tag in seen:
                    count = len(element.findall(child.tag))
                    return f"{tag} holds {count} <{child.tag}> elements: only the first would be turned"
                seen.add(child.tag)
    return None


def overhang(tree: ET.ElementTree, size: tuple[int, int] | str) -> float:
    """How far the boxes of an annotation reach beyond its image at most: the
    sum of the two axes' overhangs of the box that reaches farthest (0 if all
    lie on it; infinite where it is not known)."""
    root = tree.getroot()
    stated = (_number(root.find("size/width")), _number(root.find("size/height")))
    width, height = size if isinstance(size, tuple) else stated
    if width is None or height is None:
        return math.inf
    farthest = 0.0
    for box in root.iter("bndbox"):
        numbers = [n for n in (_number(box.find(tag)) for tag in COORDINATES) if n is not None]
        if len(numbers) < len(COORDINATES):
            continue  # the pair checks name it
        xmin, ymin, xmax, ymax = numbers
        farthest = max(farthest, max(0.0, 1 - xmin, xmax - width) + max(0.0, 1 - ymin, ymax - height))
    return farthest


def missing_coordinate(box: ET.Element) -> str | None:
    """The first of a bndbox's four coordinates that is absent or empty."""
    for tag in COORDINATES:
        if not (box.findtext(tag) or "").strip():
            return tag
    return None


def _number(element: ET.Element | None) -> float | None:
    try:
        return float(element.text) if element is not None and element.text else None
    except ValueError:
        return None


def _dimensions(size: tuple[float | None, float | None]) -> str:
    return "×".join(f"{value:g}" for value in size if value is not None)


def temporaries(root: str) -> Iterator[Problem]:
    for path in temporary_files(root):
        if in_use(path, young=0):
            continue  # a writer outside the lock (a module call) holds it
        yield Problem(path, "temporary file left by an interrupted write", (path,))


def masks_match(root: str) -> Iterator[Problem]:
    """Every mask of SegmentationClass/ and SegmentationObject/ decodes and has its image's size."""
    find = image_finder(root)
    for folder in MASK_FOLDERS:
        directory = os.path.join(root, folder)
        for name in sorted(listing(directory)):
            if name.startswith(".") or not name.endswith(".png"):
                continue
            path = os.path.join(directory, name)
            size = image_size(path)
            image = find(name[:-4]).image
            if isinstance(size, str):
                yield Problem(path, size.replace("image", "mask", 1), (path,))
            elif not os.path.exists(image):
                yield Problem(path, f"its image {image!r} is missing", (path,))
            else:
                wanted = image_size(image, complete=False)  # a damaged image is the pair checks' to report
                if isinstance(wanted, tuple) and wanted != size:
                    yield Problem(path, f"size {_dimensions(size)} differs from its image's {_dimensions(wanted)}", (path,))


def lists_name_pairs(root: str) -> Iterator[Problem]:
    """Every id of the lists of ImageSets/ has its image and annotation, and in
    Segmentation/ a mask; one line per list (--repair removes it: rotate writes it again)."""
    lists = os.path.join(root, LISTS)
    find = image_finder(root)
    for relative in list_files(lists):
        path = os.path.join(lists, relative)
        try:
            ids = list_ids(path)
        except NotRegularFile:
            yield Problem(path, f"list is {_kind(path)}, not a regular file", (path,))
            continue
        segmentation = relative.split(os.sep)[0] == "Segmentation"
        lacking = {}
        for id_ in ids:
            pair = find(id_)
            missing = [p for p in (pair.image, pair.annotation) if not os.path.exists(p)]
            if segmentation and not any(os.path.exists(os.path.join(root, f, id_ + ".png")) for f in MASK_FOLDERS):
                missing.append(f"a mask {id_}.png")
            if missing:
                lacking[id_] = missing
        if lacking:
            first, missing = next(iter(lacking.items()))
            yield Problem(
                path, f"{len(lacking)} of its {len(ids)} ids lack their files; the first, {first!r}, "
                f"has no {', '.join(missing)}", (path,),
            )


def list_ids(path: str) -> dict[str, None]:
    """The ids of a list of ImageSets/, in order; NotRegularFile unless it is a file."""
    with open_regular(path) as raw, io.TextIOWrapper(raw, encoding="utf-8") as stream:
        return dict.fromkeys(line.split()[0] for line in stream if line.strip())


def linked_directories(root: str) -> Iterator[Problem]:
    """In an OUT of rotate, a symbolic link at any depth of its output
    directories: rotate writes only regular files into directories it makes
    itself, refuses to resume over a link, and --repair removes nothing
    through one. The links are not followed."""
    if not os.path.lexists(os.path.join(root, RECORD_NAME)):
        return  # a source dataset may well be assembled from links
    for name in DATASET_FOLDERS:
        yield from _links(os.path.join(root, name))


def _links(path: str) -> Iterator[Problem]:
    if os.path.islink(path):
        what = "directory" if os.path.isdir(path) else "file"
        yield Problem(path, f"is a symbolic link to {os.readlink(path)!r}, not a {what} of kelvorin rotate")
        return
    try:
        with os.scandir(path) as found:
            items = sorted(found, key=lambda item: item.name)
    except (FileNotFoundError, NotADirectoryError):
        return
    for item in items:  # the listing's file types: no call per file
        if item.is_symlink() or item.is_dir(follow_symlinks=False):
            yield from _links(item.path)


def run_complete(root: str) -> Iterator[Problem]:
    """In an OUT of rotate, the run that writes it has finished: its record says
    so only once every output, mask and list is written."""
    record = read_record_quietly(root)
    if record is not None and record.get(COMPLETE) is False:
        how = f"`{record[COMMAND]}`" if isinstance(record.get(COMMAND), str) else "the same kelvorin rotate command"
        yield Problem(root, f"the kelvorin rotate run that writes it has not finished; run {how} again to finish it")


def outputs_written(root: str) -> Iterator[Problem]:
    """In an OUT of a finished rotate run, each entry it holds has every output
    the run writes for it: an image and an annotation at each of the run's
    angles, and beside each image a mask in every mask folder that holds one
    of the entry's (the run turns the entry's mask for each of its images)."""
    run = recorded_run(root)
    record = read_record_quietly(root)
    if run is None or record is None or record.get(COMPLETE) is not True:
        return  # unfinished: run_complete says so
    present: dict[str, set[str]] = {}
    entries: dict[str, set[str]] = {}  # entry -> the folders holding a file of it
    for folder, ext in ((IMAGES, ".jpg"), (ANNOTATIONS, ".xml"), *((f, ".png") for f in MASK_FOLDERS)):
        directory = os.path.join(root, folder)
        there = [] if os.path.islink(directory) else listing(directory)  # a link's files are not the run's
        names = sorted(n[: -len(ext)] for n in there if n.endswith(ext))
        present[folder] = {n for n in names if not n.startswith(".") and run.rotated(n)}
        for name in present[folder]:
            entries.setdefault(name.rpartition("_")[0], set()).add(folder)
    for entry, folders in sorted(entries.items()):
        masked = [f for f in MASK_FOLDERS if f in folders]
        for angle in run_angles(run.settings, entry):
            name = output_name(entry, angle)
            if name not in present[IMAGES]:
                if name not in present[ANNOTATIONS]:  # else its partner's line tells
                    yield Problem(Pair(root, name).image, f"is missing, with its annotation: the kelvorin rotate "
                                  f"run writes both for entry {entry!r} at {angle}°", missing=True)
                continue
            for folder in masked:
                if name not in present[folder]:
                    yield Problem(os.path.join(root, folder, name + ".png"),
                                  f"is missing beside its image: the run turns the mask of entry {entry!r} for each",
                                  missing=True)


def read_record_quietly(root: str) -> dict[str, object] | None:
    """OUT's record, or None where there is none that reads (which is not this check's to report)."""
    try:
        return read_record(root)
    except (OSError, ValueError, NotRegularFile):
        return None


PAIR_CHECKS: list[PairCheck] = [one_image, partners, image_decodes, annotation_matches]
TREE_CHECKS: list[TreeCheck] = [
    run_complete, linked_directories, temporaries, outputs_written, masks_match, lists_name_pairs,
]


@dataclass
class Verdict:
    pairs: int = 0
    problems: list[Problem] = field(default_factory=list)
    removed: int = 0

    def summary(self) -> str:
        found = len(self.problems)
        text = f"{self.pairs} pairs checked, {found} problem{'s' if found != 1 else ''}"
        return text + (f", {self.removed} files removed" if self.removed else "")


def pairs(root: str, run: Outputs | None = None) -> list[Pair]:
    """Every name that has an image (.jpg or .jpeg in any case, as rotate takes
    it) or an annotation in DIR; `run`: what OUT's record says of the run that wrote it."""
    images = {
        os.path.splitext(n)[0] for n in listing(os.path.join(root, IMAGES))
        if os.path.splitext(n)[1].lower() in JPEG_SUFFIXES
    }
    annotations = {n[:-4] for n in listing(os.path.join(root, ANNOTATIONS)) if n.endswith(".xml")}
    names = {n for n in images | annotations if not n.startswith(".")}
    # Asked once: the memory a piece of a source may take (the pairs of a source tree only).
    in_source = not os.path.lexists(os.path.join(root, RECORD_NAME))
    usable = functools.partial(source_problem, available=available_bytes()) if in_source else None
    find = image_finder(root, run, usable)
    return [find(name) for name in sorted(names)]


def check(root: str) -> Verdict:
    """Every problem of DIR, the tree's after the pairs'."""
    verdict = Verdict()
    for pair in pairs(root, recorded_run(root)):
        verdict.pairs += 1
        for pair_check in PAIR_CHECKS:
            verdict.problems.extend(pair_check(pair))
    for tree_check in TREE_CHECKS:
        verdict.problems.extend(tree_check(root))
    return verdict


_TOKEN = re.compile(r"(?P<name>.*)\.[0-9a-f]{16}")


def _usable_step(step: object) -> TypeGuard[int | float]:
    # A record claiming a step smaller than a run accepts is not one the command wrote.
    if isinstance(step, bool) or not isinstance(step, (int, float)):
        return False
    return math.isfinite(step) and step > 0 and 360 / step <= MAX_ANGLES + 1


class Outputs:
    """The names a rotate run with the settings recorded in `root` writes there."""

    def __init__(self, root: str) -> None:
        record = read_record(root) or {}
        settings = recorded_settings(record)
        if settings is None or (settings.step is not None and not _usable_step(settings.step)):
            raise Refused(
                f"--repair: the record {os.path.join(root, RECORD_NAME)!r} gives no usable angles "
                f"(step {record.get('step')!r}), so which files kelvorin rotate wrote is not known; nothing removed"
            )
        self.root = root
        self.settings = settings

    @functools.lru_cache(maxsize=4096)
    def _angles(self, entry: str) -> frozenset[str]:
        return frozenset(str(angle) for angle in run_angles(self.settings, entry))

    def rotated(self, stem: str) -> bool:
        """Whether `stem` is a run's ``<entry>_<angle>``."""
        entry, _, angle = stem.rpartition("_")
        return bool(entry) and angle in self._angles(entry)

    def overhang(self, name: str) -> float:
        """How far beyond its canvas the run may have put a box of output
        `name`: nowhere where it clips them; else as far as its entry's source
        boxes reach beyond their image (a turn keeps a point's distance from
        the picture, and the canvas holds the turned picture), plus a pixel of
        rounding; read from the entry's copy at 0°, unknown (infinite) without one."""
        if self.settings.clip or not self.rotated(name):
            return 0
        return self._source_overhang(name.rpartition("_")[0])

    @functools.lru_cache(maxsize=4096)
    def _source_overhang(self, entry: str) -> float:
        zero = next((a for a in run_angles(self.settings, entry) if a == 0), None)
        if zero is None:
            return math.inf
        copy = Pair(self.root, output_name(entry, zero))
        if isinstance(copy.tree, str):
            return math.inf
        reach = overhang(copy.tree, image_size(copy.image, complete=False))
        return reach + 1 if reach else 0

    def _parts(self, path: str) -> list[str] | None:
        relative = os.path.relpath(path, self.root)
        return None if relative.startswith(os.pardir) else relative.split(os.sep)

    def why_kept(self, path: str) -> str | None:
        """Why --repair must leave `path`; None if it may remove it."""
        parts = self._parts(path)
        if parts is None or not self.owns(parts):
            return "not a file that kelvorin rotate writes"
        return remove_inside(self.root, parts, dry_run=True)

    def remove(self, path: str) -> None:
        parts = self._parts(path)
        if parts is not None and self.owns(parts):
            remove_inside(self.root, parts)

    def owns(self, parts: list[str]) -> bool:
        """Whether the path `parts` (relative to the root) is one a run writes."""
        *folders, name = parts
        if is_temporary(name):
            name = _final_name(name)
            if not folders:
                return name == RECORD_NAME
            if folders[0] == LISTS:
                return name.endswith(".txt")  # half written: its ids are not known
        stem, ext = os.path.splitext(name)
        if folders == [IMAGES]:
            return ext == ".jpg" and self.rotated(stem)
        if folders == [ANNOTATIONS]:
            return ext == ".xml" and self.rotated(stem)
        if len(folders) == 1 and folders[0] in MASK_FOLDERS:
            return ext == ".png" and self.rotated(stem)
        if folders[:1] == [LISTS] and ext == ".txt" and not name.startswith("."):
            # A run writes a list only with ids, each one of its rotated names.
            try:
                ids = list_ids(os.path.join(self.root, *parts))
            except (OSError, UnicodeDecodeError, NotRegularFile):
                return False
            return bool(ids) and self.whole_ids(ids)
        return False

    def whole_ids(self, ids: Iterable[str]) -> bool:
        """Whether `ids` are rotated ids, every angle of each entry among them:
        a run lists an id at all its angles or not at all, so a list naming
        some angles of an entry (a user's list of favourites) is not a run's."""
        named: dict[str, set[str]] = {}
        for id_ in ids:
            if not self.rotated(id_):
                return False
            entry, _, angle = id_.rpartition("_")
            named.setdefault(entry, set()).add(angle)
        return all(angles == self._angles(entry) for entry, angles in named.items())


def recorded_run(root: str) -> Outputs | None:
    """The run that OUT's record names, or None where it names none usable (a source dataset)."""
    try:
        return Outputs(root) if os.path.lexists(os.path.join(root, RECORD_NAME)) else None
    except (OSError, ValueError, NotRegularFile):  # Refused is a ValueError
        return None


def _final_name(temporary: str) -> str:
    """The final name of a temporary file ``.{stem}.{token}.tmp{ext}`` (or of an
    older walk's ``.{stem}.tmp{ext}``)."""
    stem, ext = os.path.splitext(temporary[1:])
    stem = stem[: -len(TEMPORARY_MARK)]
    match = _TOKEN.fullmatch(stem)
    return (match["name"] if match else stem) + ext


_DIRECTORY_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def remove_inside(root: str, parts: list[str], dry_run: bool = False) -> str | None:
    """Removes the regular file `parts` below `root`, descending by directory
    descriptors that refuse symbolic links, so that no link (planted before or
    during the repair) leads the removal out of the tree. Returns why the file
    is left, or None once it is gone (or was never there); `dry_run` only
    finds out."""
    fd = os.open(root, _DIRECTORY_FLAGS & ~getattr(os, "O_NOFOLLOW", 0))  # DIR as the user named it
    try:
        for k, folder in enumerate(parts[:-1]):
            try:
                inner = os.open(folder, _DIRECTORY_FLAGS, dir_fd=fd)
            except FileNotFoundError:
                return None
            except OSError:
                return f"{os.path.join(root, *parts[: k + 1])!r} is a symbolic link or not a directory"
            os.close(fd)
            fd = inner
        try:
            mode = os.lstat(parts[-1], dir_fd=fd).st_mode
        except FileNotFoundError:
            return None
        if not stat.S_ISREG(mode):
            return f"{kind_of(mode)}, not a regular file"
        if not dry_run:
            try:
                os.unlink(parts[-1], dir_fd=fd)
            except FileNotFoundError:
                pass
        return None
    finally:
        os.close(fd)


def repair(verdict: Verdict, outputs: Outputs) -> None:
    """Removes the files of every problem that a rotate run wrote, so that the
    next run writes them again. A problem any of whose files is not such a
    file keeps them all (half a pair removed would be written again beside
    the other half), and says why. Once an output is gone, OUT's record says
    its run is unfinished."""
    outputs_gone = False
    for problem in verdict.problems:
        present = [p for p in problem.removes if os.path.lexists(p)]
        problem.kept = next(filter(None, (outputs.why_kept(p) for p in present)), "")
        if problem.kept:
            continue
        outputs_gone = outputs_gone or problem.missing
        for path in present:
            outputs.remove(path)
            if not os.path.lexists(path):
                verdict.removed += 1
                outputs_gone = outputs_gone or not is_temporary(os.path.basename(path))
    if outputs_gone and (read_record(outputs.root) or {}).get(COMPLETE):
        record_progress(outputs.root, complete=False)  # until a resume writes them again


def verify(root: str, fix: bool = False) -> Verdict:
    """Checks DIR under its lock, so that no rotate run writes while it looks (a
    run's temporary files are not damage) and none while --repair removes files."""
    if not os.path.isdir(root):
        raise Refused(f"{root!r} is not a directory")
    if fix and not os.path.lexists(os.path.join(root, RECORD_NAME)):
        raise Refused(
            f"--repair removes files only where kelvorin rotate wrote them; {root!r} has no {RECORD_NAME}"
        )
    outputs = Outputs(root) if fix else None
    with ExitStack() as held:
        try:
            held.enter_context(exclusive(root, "verifying"))  # Locked if a run holds it
        except OSError:
            if fix:
                raise
            # A read-only dataset (a source on a read-only disk): no writer can be at work in it.
        verdict = check(root)
        if outputs is not None:
            repair(verdict, outputs)
    return verdict
