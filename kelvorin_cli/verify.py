"""``kelvorin verify DIR``: the damage that a resume would skip.

A rerun of ``kelvorin rotate`` skips every output whose files exist, so a
file that exists but is damaged (a truncated image after a crash of the disk
or of an older command, an annotation cut short) stays damaged for good.
Verify finds such outputs, and ``--repair`` removes them so that the next run
writes them again.

The checks are plain functions in two lists, so that a new kind of file gets
its check by adding one: `PAIR_CHECKS` look at one output (an image and its
annotation, by name), `TREE_CHECKS` at the directory as a whole.
"""

from __future__ import annotations

import os
import sys
import tempfile
import warnings
import xml.etree.ElementTree as ET
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from functools import cached_property
from typing import Callable, Iterator

from kelvorin_cli.files import is_temporary
from kelvorin_cli.guard import Refused, exclusive, temporary_files
from kelvorin_cli.image_sets import list_files
from kelvorin_cli.layout import MASK_FOLDERS
from kelvorin_cli.settings import RECORD_NAME

IMAGES, ANNOTATIONS = "JPEGImages", "Annotations"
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

    def line(self) -> str:
        return f"{self.path}: {self.message}"


@dataclass
class Pair:
    """One output (or source) of DIR: the image and the annotation of one name."""

    root: str
    name: str

    @property
    def image(self) -> str:
        return os.path.join(self.root, IMAGES, self.name + ".jpg")

    @property
    def annotation(self) -> str:
        return os.path.join(self.root, ANNOTATIONS, self.name + ".xml")

    @property
    def files(self) -> tuple[str, ...]:
        """What --repair removes for a damaged pair: both files and their temporaries."""
        own = [self.image, self.annotation]
        for directory, ext in ((IMAGES, ".jpg"), (ANNOTATIONS, ".xml")):
            folder = os.path.join(self.root, directory)
            own += [
                os.path.join(folder, n) for n in _listing(folder)
                if is_temporary(n) and n.endswith(ext) and n[1:].startswith(self.name + ".")
            ]
        return tuple(own)

    def problem(self, path: str, message: str) -> Problem:
        return Problem(path, message, self.files)

    @cached_property
    def image_size(self) -> tuple[int, int] | str:
        """(width, height) of the image once decoded completely, else what is wrong."""
        return image_size(self.image)

    @cached_property
    def tree(self) -> ET.ElementTree | str:
        try:
            return ET.parse(self.annotation)
        except ET.ParseError as exc:
            return f"annotation does not parse: {exc}"
        except OSError as exc:
            return f"annotation cannot be read: {exc.strerror}"


def image_size(path: str, complete: bool = True) -> tuple[int, int] | str:
    """(width, height) of the image at `path`, else what is wrong with it.
    `complete`: decode every pixel, so that a truncated or cut file is found;
    else read only the header, which finds empty and foreign files at little
    cost."""
    from PIL import Image, UnidentifiedImageError  # only where images are checked

    try:
        if os.path.getsize(path) == 0:
            return "empty image file"
        # Large pictures are checked like any other; the memory they take is
        # the run's to plan for.
        with warnings.catch_warnings(), Image.open(path) as picture:
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            size, jpeg = picture.size, picture.format == "JPEG"
            if complete and not jpeg:
                picture.load()
    except UnidentifiedImageError:
        return "not an image file"
    except (OSError, SyntaxError, ValueError) as exc:  # Pillow's decoders raise these
        return f"image does not decode: {exc}"
    if complete and jpeg:
        damage = jpeg_damage(path)
        if damage:
            return f"image does not decode: {damage}"
    return size


def jpeg_damage(path: str) -> str:
    """What is wrong with the data of the JPEG file at `path`, as the walk's
    decoder (OpenCV's libjpeg) finds it; "" if nothing. libjpeg only warns of a
    file cut short, and fills the rest of the picture with grey; decoding at an
    eighth of the size still reads every scan, so the warning comes, in a 64th
    of the memory (a tiny file may claim 12000x12000 pixels)."""
    import cv2  # only where JPEGs are checked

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
        low = 1 - CANVAS_SLACK
        if not (low <= xmin <= xmax <= width + CANVAS_SLACK and low <= ymin <= ymax <= height + CANVAS_SLACK):
            yield pair.problem(
                pair.annotation,
                f"box ({xmin:g}, {ymin:g}, {xmax:g}, {ymax:g}) leaves the {_dimensions((width, height))} canvas",
            )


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
        yield Problem(path, "temporary file left by an interrupted write", (path,))


def masks_match(root: str) -> Iterator[Problem]:
    """Every mask of SegmentationClass/ and SegmentationObject/ decodes and has its image's size."""
    for folder in MASK_FOLDERS:
        directory = os.path.join(root, folder)
        for name in sorted(_listing(directory)):
            if name.startswith(".") or not name.endswith(".png"):
                continue
            path = os.path.join(directory, name)
            size = image_size(path)
            image = Pair(root, name[:-4]).image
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
    lists = os.path.join(root, "ImageSets")
    for relative in list_files(lists):
        path = os.path.join(lists, relative)
        with open(path, encoding="utf-8") as stream:
            ids = dict.fromkeys(line.split()[0] for line in stream if line.strip())
        segmentation = relative.split(os.sep)[0] == "Segmentation"
        lacking = {}
        for id_ in ids:
            pair = Pair(root, id_)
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


PAIR_CHECKS: list[PairCheck] = [partners, image_decodes, annotation_matches]
TREE_CHECKS: list[TreeCheck] = [temporaries, masks_match, lists_name_pairs]


@dataclass
class Verdict:
    pairs: int = 0
    problems: list[Problem] = field(default_factory=list)
    removed: int = 0

    def summary(self) -> str:
        found = len(self.problems)
        text = f"{self.pairs} pairs checked, {found} problem{'s' if found != 1 else ''}"
        return text + (f", {self.removed} files removed" if self.removed else "")


def _listing(directory: str) -> list[str]:
    try:
        return os.listdir(directory)
    except FileNotFoundError:
        return []


def pairs(root: str) -> list[Pair]:
    """Every name that has an image or an annotation in DIR."""
    names = {
        os.path.splitext(n)[0]
        for directory, ext in ((IMAGES, ".jpg"), (ANNOTATIONS, ".xml"))
        for n in _listing(os.path.join(root, directory))
        if n.endswith(ext) and not n.startswith(".")
    }
    return [Pair(root, name) for name in sorted(names)]


def check(root: str) -> Verdict:
    """Every problem of DIR, the tree's after the pairs'."""
    verdict = Verdict()
    for pair in pairs(root):
        verdict.pairs += 1
        for pair_check in PAIR_CHECKS:
            verdict.problems.extend(pair_check(pair))
    for tree_check in TREE_CHECKS:
        verdict.problems.extend(tree_check(root))
    return verdict


def repair(verdict: Verdict) -> None:
    """Removes the files of every problem, so that the next rotate writes them again."""
    doomed = sorted({path for problem in verdict.problems for path in problem.removes})
    for path in doomed:
        try:
            os.remove(path)
            verdict.removed += 1
        except FileNotFoundError:
            pass


def verify(root: str, fix: bool = False) -> Verdict:
    """Checks DIR under its lock, so that no rotate run writes while it looks (a
    run's temporary files are not damage) and none while --repair removes files."""
    if not os.path.isdir(root):
        raise Refused(f"{root!r} is not a directory")
    if fix and not os.path.exists(os.path.join(root, RECORD_NAME)):
        raise Refused(
            f"--repair removes files only where kelvorin rotate wrote them; {root!r} has no {RECORD_NAME}"
        )
    with ExitStack() as held:
        try:
            held.enter_context(exclusive(root, "verifying"))  # Locked if a run holds it
        except OSError:
            if fix:
                raise
            # A read-only dataset (a source on a read-only disk): no writer can be at work in it.
        verdict = check(root)
        if fix:
            repair(verdict)
    return verdict
