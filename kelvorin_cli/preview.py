"""Contact sheet of a rotated dataset: every tile an output image with its boxes.

The sheet exists so that a person can see at a glance whether the boxes follow
the objects after rotation. It reads a tree as ``kelvorin rotate`` does (an
entry's image found by kelvorin_cli.layout, decoded in its stored pixel
order, as its boxes are drawn) and is drawn with OpenCV; the names with
Pillow in a TrueType font that has their letters (OpenCV's own fonts draw
"?" for any letter outside ASCII).
"""

from __future__ import annotations

import functools
import math
import os
import re
import tempfile
import xml.etree.ElementTree as ET
import zlib
from typing import Any, Callable, NamedTuple, Sequence, Union

import cv2
import numpy as np
from fontTools.ttLib import TTFont
from PIL import Image, ImageDraw, ImageFont

from kelvorin_cli.files import NotRegularFile, check_target, open_regular, shown, write_bytes
from kelvorin_cli.guard import Refused
from kelvorin_cli.layout import (
    ANNOTATIONS, DATASET_FOLDERS, IMAGES, JPEG_SUFFIXES, LOCK_NAME, RECORD_NAME, images_in,
)

AnnotationSource = Union[str, "os.PathLike[str]", ET.ElementTree, ET.Element]

# Box colours (BGR), picked per object name so that one class keeps one colour
# across tiles. Saturated tones that stand out on photographs and on black canvas
# corners alike.
PALETTE = (
    (0, 0, 255),
    (0, 200, 0),
    (255, 96, 0),
    (0, 200, 255),
    (255, 0, 255),
    (255, 255, 0),
    (0, 128, 255),
    (160, 0, 255),
)

TILE = 240  # longest side of an image inside its tile, in pixels
LABEL_HEIGHT = 22  # strip under each image that carries its file name
GAP = 6  # space between tiles and around the sheet
DEFAULT_LIMIT = 48
# The names' typeface (Debian's fonts-dejavu-core), looked for as Pillow looks
# for fonts; without it Pillow's own bitmap font, which has ASCII only.
TYPEFACE = "DejaVuSans.ttf"
LABEL_SIZES = (13, 12, 11, 10)  # pixels; the largest at which a file name fits its tile

_ANGLE_SUFFIX = re.compile(r"^(?P<stem>.*)_(?P<angle>[0-9]+(?:\.[0-9]+)?)$")


def colour_for(name: str) -> tuple[int, int, int]:
    """A stable colour for an object name (crc32: the same in every run)."""
    return PALETTE[zlib.crc32(name.encode("utf-8")) % len(PALETTE)]


def _root(annotation: AnnotationSource) -> ET.Element:
    if isinstance(annotation, ET.ElementTree):
        return annotation.getroot()
    if isinstance(annotation, ET.Element):
        return annotation
    return ET.parse(os.fspath(annotation)).getroot()


def boxes(annotation: AnnotationSource) -> list[tuple[str, float, float, float, float]]:
    """Every ``bndbox`` of an annotation as (name, xmin, ymin, xmax, ymax).

    The name is the ``name`` child of the element holding the box (an
    ``object`` or a nested ``part``), empty when there is none. A box with a
    missing or non-numeric coordinate raises ValueError.
    """
    root = _root(annotation)
    parent_of = {child: parent for parent in root.iter() for child in parent}
    found = []
    for number, box in enumerate(root.iter("bndbox"), 1):
        coords = []
        for tag in ("xmin", "ymin", "xmax", "ymax"):
            text = box.findtext(tag)
            if text is None:
                raise ValueError(f"box {number}: no {tag}")
            try:
                coords.append(float(text))
            except ValueError:
                raise ValueError(f"box {number}: {tag} is {text!r}, not a number") from None
        holder = parent_of.get(box)
        name = (holder.findtext("name") or "").strip() if holder is not None else ""
        xmin, ymin, xmax, ymax = coords
        found.append((name, xmin, ymin, xmax, ymax))
    return found


def oriented_boxes(annotation: AnnotationSource) -> list[tuple[str, np.ndarray]]:
    """Every object's ``robndbox`` (roLabelImg's cx, cy, w, h, angle in radians)
    as (name, its four corners (cx, cy) + R(angle)·(±w/2, ±h/2)); an
    incomplete or non-numeric one raises ValueError."""
    found = []
    for number, obj in enumerate(_root(annotation).iter("object"), 1):
        for box in obj.findall("robndbox"):
            try:
                cx, cy, w, h, angle = (float(box.findtext(tag, "")) for tag in ("cx", "cy", "w", "h", "angle"))
            except ValueError:
                raise ValueError(f"object {number}: a robndbox without numbers cx, cy, w, h and angle") from None
            rotation = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
            halves = np.array([[-w, -h], [w, -h], [w, h], [-w, h]]) / 2
            found.append(((obj.findtext("name") or "").strip(), halves @ rotation.T + (cx, cy)))
    return found


def draw_annotation(
    image: np.ndarray, annotation: AnnotationSource, *, scale: float = 1.0
) -> np.ndarray:
    """Returns a copy of ``image`` with the annotation's boxes and names drawn,
    and over them each object's oriented box (``robndbox``, as ``rotate
    --oriented`` writes it) as a thinner outline in its colour, edged in white.

    ``annotation`` is the path of a VOC annotation file, or its parsed tree or
    root element. ``scale`` multiplies the box coordinates, for an image that
    was resized after the annotation was written. Boxes may reach past the
    image (rotated boxes are not clipped); OpenCV clips the drawing.
    """
    out = image.copy()
    height, width = out.shape[:2]
    thickness = max(2, round(min(height, width) / 160))
    font = typeface(max(12, round(min(height, width) / 20)))
    root = _root(annotation)
    names: list[Text] = []
    for name, xmin, ymin, xmax, ymax in boxes(root):
        colour = colour_for(name)
        p1 = (round(xmin * scale), round(ymin * scale))
        p2 = (round(xmax * scale), round(ymax * scale))
        cv2.rectangle(out, p1, p2, colour, thickness)
        if not name:
            continue
        tw, th = font.extent(name)
        # The name sits on a filled tag above the box, or inside its top edge
        # when the box touches the top of the image.
        x = min(max(p1[0], 0), max(width - tw - 2, 0))
        top = p1[1] - th - 2 if p1[1] - th - 2 >= 0 else max(p1[1], 0)
        cv2.rectangle(out, (x, top), (x + tw + 2, top + th + 2), colour, -1)
        names.append(Text(name, (x + 1, top + 1), font, (255, 255, 255)))
    draw_texts(out, names)
    for name, corners in oriented_boxes(root):
        # Over the upright boxes, in white under the object's colour so that it
        # stands out from its upright box; at OpenCV's sub-pixel precision.
        points = np.round(corners * scale * 16).astype(np.int32).reshape(-1, 1, 2)
        line = max(1, thickness // 2)
        cv2.polylines(out, [points], True, (255, 255, 255), line + 2, cv2.LINE_AA, shift=4)
        cv2.polylines(out, [points], True, colour_for(name), line, cv2.LINE_AA, shift=4)
    return out


class Typeface(NamedTuple):
    """A font at one size and the characters it has a glyph for."""

    font: Any  # ImageFont.FreeTypeFont, or Pillow's bitmap ImageFont
    has: Callable[[str], bool]

    def shown(self, text: str) -> str:
        """`text` as it is drawn: every character the font lacks (or that is
        not printable) written as Python writes it escaped (\\xe9, \\u732b,
        \\t), so a name is never drawn as "?" or as empty boxes."""
        return "".join(c if self.has(c) else c.encode("unicode_escape").decode("ascii") for c in text)

    def extent(self, text: str) -> tuple[int, int]:
        """Width and height in pixels of `text` drawn (`shown`) from its top left."""
        left, top, right, bottom = self.font.getbbox(self.shown(text))
        return right, max(bottom, self.font.getbbox("Ag")[3])


@functools.cache
def _typeface_file() -> tuple[str, frozenset[int]] | None:
    """The TrueType file of TYPEFACE and the characters it has, or None without one."""
    try:
        path = str(ImageFont.truetype(TYPEFACE, 10).path)
        with TTFont(path, lazy=True) as font:
            return path, frozenset(font.getBestCmap())
    except OSError:
        return None


@functools.cache
def typeface(size: int) -> Typeface:
    """TYPEFACE at `size` pixels, or Pillow's bitmap font (ASCII) without it."""
    found = _typeface_file()
    if found is None:
        return Typeface(ImageFont.load_default(), lambda c: " " <= c <= "~")
    path, glyphs = found
    return Typeface(ImageFont.truetype(path, size), lambda c: c.isprintable() and ord(c) in glyphs)


class Text(NamedTuple):
    text: str
    origin: tuple[int, int]  # its top left
    face: Typeface
    colour: tuple[int, int, int]  # BGR, as the image


def draw_texts(image: np.ndarray, texts: Sequence[Text]) -> None:
    """Draws `texts` on the BGR `image`, in place (one pass through Pillow)."""
    if not texts:
        return
    # Pillow takes the BGR channels for RGB ones; so do the colours. A grey
    # image takes the first, as OpenCV's drawing does.
    canvas = Image.fromarray(image)
    pen = ImageDraw.Draw(canvas)
    for text in texts:
        fill: int | tuple[int, int, int] = text.colour if image.ndim == 3 else text.colour[0]
        pen.text(text.origin, text.face.shown(text.text), fill=fill, font=text.face.font)
    image[...] = np.asarray(canvas)


def _sort_key(stem: str) -> tuple[str, float]:
    # 000005_0, 000005_30, …, 000005_330 in the order of the angle, not of the text.
    match = _ANGLE_SUFFIX.match(stem)
    if match:
        return match["stem"], float(match["angle"])
    return stem, -1.0


def _matches(stem: str, wanted: set[str]) -> bool:
    # A name selects one output ("000005_30") or every angle of an entry ("000005").
    if stem in wanted:
        return True
    match = _ANGLE_SUFFIX.match(stem)
    return match is not None and match["stem"] in wanted


def select_images(directory: str, names: Sequence[str] | None = None) -> list[str]:
    """Stems of the images under ``directory/JPEGImages`` (.jpg and .jpeg in any
    case, as rotate takes them), in entry and angle order.

    Hidden files (the walk's unfinished temporary files among them) are left out.
    """
    jpg_dir = os.path.join(directory, IMAGES)
    found: dict[str, None] = {}  # STEM.JPG and STEM.jpeg are one tile
    for file_name in os.listdir(jpg_dir):
        stem, ext = os.path.splitext(file_name)
        if ext.lower() in JPEG_SUFFIXES and not stem.startswith("."):
            found[stem] = None
    stems = list(found)
    if names is not None:
        wanted = {os.path.splitext(n)[0] if n.lower().endswith((*JPEG_SUFFIXES, ".xml")) else n for n in names}
        stems = [s for s in stems if _matches(s, wanted)]
    return sorted(stems, key=_sort_key)


def _fit_label(text: str, width: int) -> tuple[str, Typeface]:
    # Largest size at which the file name fits the tile, and an elided name
    # when even the smallest does not.
    for size in LABEL_SIZES:
        face = typeface(size)
        if face.extent(text)[0] <= width:
            return text, face
    while len(text) > 4 and face.extent("..." + text)[0] > width:
        text = text[1:]
    return "..." + text, face


def image_finder(directory: str) -> Callable[[str], tuple[str | None, str]]:
    """Each stem's image under ``directory/JPEGImages`` as rotate finds an entry's
    (kelvorin_cli.layout), and its file name; None and the names where there
    are several. The folder is listed once."""
    folder = os.path.join(directory, IMAGES)
    images_of = images_in(folder)

    def find(stem: str) -> tuple[str | None, str]:
        jpegs = images_of(stem)
        if len(jpegs) == 1:
            return os.path.join(folder, jpegs[0]), jpegs[0]
        return None, " or ".join(jpegs) or stem + ".jpg"

    return find


def _decode(path: str) -> np.ndarray | None:
    """The image file at `path` decoded as the walk decodes a source: in its
    stored pixel order, which its boxes describe, in colour; None if it cannot
    be read. From its bytes: OpenCV takes a path as UTF-8, and crashes on a
    name that is not."""
    try:
        with open_regular(path) as stream:
            data = np.frombuffer(stream.read(), np.uint8)
    except (OSError, NotRegularFile):
        return None
    return cv2.imdecode(data, cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR) if data.size else None


def make_tile(
    directory: str, stem: str, caption: str = "", find: Callable[[str], tuple[str | None, str]] | None = None
) -> np.ndarray:
    """One tile: the image shrunk to fit TILE pixels, its boxes, and its file name
    (followed by `caption`); `find`: the directory's `image_finder`."""
    jpg, file_name = (find or image_finder(directory))(stem)
    xml = os.path.join(directory, ANNOTATIONS, stem + ".xml")
    image = _decode(jpg) if jpg else None
    tile = np.full((TILE + LABEL_HEIGHT, TILE, 3), 255, np.uint8)
    file_name = shown(file_name)  # a name that is not UTF-8, escaped
    label = f"{file_name} {caption}" if caption else file_name
    if jpg is None:
        label += " (several images)"
    elif image is None:
        label += " (unreadable)"
    else:
        height, width = image.shape[:2]
        scale = min(TILE / width, TILE / height)
        size = (max(1, round(width * scale)), max(1, round(height * scale)))
        small = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
        if os.path.exists(xml):
            try:
                small = draw_annotation(small, xml, scale=scale)
            except (ET.ParseError, ValueError) as exc:
                raise ValueError(f"{xml}: {exc}") from exc
        else:
            label += " (no annotation)"
        y, x = (TILE - size[1]) // 2, (TILE - size[0]) // 2
        tile[y : y + size[1], x : x + size[0]] = small
    text, face = _fit_label(label, TILE - 4)
    tw, th = face.extent(text)
    draw_texts(tile, [Text(text, ((TILE - tw) // 2, TILE + (LABEL_HEIGHT - th) // 2), face, (0, 0, 0))])
    return tile


MAX_COLUMNS = 12


def grid_columns(stems: Sequence[str]) -> int:
    """One entry per row when the sheet shows the same number of angles of
    every entry (all of them, as a rotation writes them); otherwise a grid as
    square as the count allows."""
    per_entry: dict[str, int] = {}
    for stem in stems:
        entry = _sort_key(stem)[0]
        per_entry[entry] = per_entry.get(entry, 0) + 1
    counts = set(per_entry.values())
    if len(counts) == 1 and 2 <= (count := counts.pop()) <= MAX_COLUMNS:
        return count
    return math.ceil(math.sqrt(len(stems)))


def contact_sheet(directory: str, stems: Sequence[str]) -> np.ndarray:
    """All tiles on one grid, in the order given."""
    if not stems:
        raise ValueError("no images to show")
    find = image_finder(directory)
    return grid([make_tile(directory, stem, find=find) for stem in stems], grid_columns(stems))


def grid(tiles: Sequence[np.ndarray], columns: int) -> np.ndarray:
    """Tiles row by row, `columns` to a row, on a grey sheet."""
    rows = math.ceil(len(tiles) / columns)
    th, tw = TILE + LABEL_HEIGHT, TILE
    sheet = np.full((GAP + rows * (th + GAP), GAP + columns * (tw + GAP), 3), 200, np.uint8)
    for k, tile in enumerate(tiles):
        r, c = divmod(k, columns)
        y, x = GAP + r * (th + GAP), GAP + c * (tw + GAP)
        sheet[y : y + th, x : x + tw] = tile
    return sheet


def check_output(path: str) -> None:
    """Refused before the sheet is drawn where it would replace a file of a
    tree that kelvorin rotate wrote (one with its record): anything inside
    its dataset folders, its record and its lock. NotRegularFile where
    `path` is no regular file. Links on the way are followed: an alias of
    such a folder is that folder."""
    check_target(path)
    directory = os.path.realpath(os.path.dirname(os.path.abspath(path)))
    if os.path.basename(path) in (RECORD_NAME, LOCK_NAME) and os.path.lexists(os.path.join(directory, RECORD_NAME)):
        raise Refused(f"--output {path!r} is a file of kelvorin rotate's tree {directory!r}: write the sheet elsewhere")
    here, parent = directory, os.path.dirname(directory)
    while parent != here:
        if os.path.basename(here) in DATASET_FOLDERS and os.path.lexists(os.path.join(parent, RECORD_NAME)):
            raise Refused(
                f"--output {path!r} is inside {os.path.basename(here)}/ of the dataset that kelvorin rotate wrote "
                f"in {parent!r}: write the sheet elsewhere"
            )
        here, parent = parent, os.path.dirname(parent)


def write_png(path: str, image: np.ndarray) -> None:
    """Writes a PNG whatever the file's extension, complete or not at all."""
    # Strongest compression: a sheet is written once and often shared.
    ok, data = cv2.imencode(".png", image, [cv2.IMWRITE_PNG_COMPRESSION, 9])
    if not ok:
        raise OSError(f"cannot encode the sheet as PNG for {path!r}")
    write_bytes(path, data.tobytes())


def preview(
    directory: str, output: str, names: Sequence[str] | None = None, limit: int | None = DEFAULT_LIMIT
) -> int:
    """Writes the contact sheet of ``directory`` to ``output``; returns the number of tiles."""
    stems = select_images(directory, names)
    if limit is not None:
        stems = stems[:limit]
    if not stems:
        raise ValueError(f"no output images to show in {os.path.join(directory, IMAGES)!r}")
    write_png(output, contact_sheet(directory, stems))
    return len(stems)


DEFAULT_COMPARE_STEP = 45


def compare(
    in_dir: str, entry: str, rules: Sequence[str], output: str, step: int | float = DEFAULT_COMPARE_STEP
) -> int:
    """Writes a sheet of one entry of the dataset `in_dir` at every angle of
    `step`, one row per angle, with the boxes of each of `rules` side by side
    (clipped, as the command writes them by default); returns the number of tiles.

    Each rule's tiles are the files that ``kelvorin rotate --boxes RULE`` writes
    for the entry, made by the same worker task in a temporary directory."""
    from kelvorin_cli.run import make_output_dirs
    from kelvorin_cli.settings import RunSettings
    from kelvorin_cli.worker import rotate_piece

    with tempfile.TemporaryDirectory(prefix="kelvorin-compare-") as work:
        outputs = []
        for k, rule in enumerate(rules):
            out = os.path.join(work, str(k))
            make_output_dirs(out)
            result = rotate_piece(entry, in_dir, out, RunSettings(step=step, boxes=rule, clip=True))
            if result.failure is not None:
                raise RuntimeError(result.failure.line())
            outputs.append(out)
        stems = select_images(outputs[0])
        tiles = [make_tile(out, stem, rule) for stem in stems for out, rule in zip(outputs, rules)]
    if not tiles:
        raise ValueError(f"no entry {entry!r} in {os.path.join(in_dir, ANNOTATIONS)!r}")
    write_png(output, grid(tiles, len(rules)))
    return len(tiles)
