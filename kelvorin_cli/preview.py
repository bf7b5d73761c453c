"""Contact sheet of a rotated dataset: every tile an output image with its boxes.

The sheet exists so that a person can see at a glance whether the boxes follow
the objects after rotation. It is drawn with OpenCV alone.
"""

from __future__ import annotations

import math
import os
import re
import tempfile
import xml.etree.ElementTree as ET
import zlib
from typing import Sequence, Union

import cv2
import numpy as np

from kelvorin_cli.files import NotRegularFile, open_regular, shown, write_bytes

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
FONT = cv2.FONT_HERSHEY_SIMPLEX
DEFAULT_LIMIT = 48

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
    font_scale = max(0.4, min(height, width) / 600)
    root = _root(annotation)
    for name, xmin, ymin, xmax, ymax in boxes(root):
        colour = colour_for(name)
        p1 = (round(xmin * scale), round(ymin * scale))
        p2 = (round(xmax * scale), round(ymax * scale))
        cv2.rectangle(out, p1, p2, colour, thickness)
        if not name:
            continue
        (tw, th), base = cv2.getTextSize(name, FONT, font_scale, 1)
        # The name sits on a filled tag above the box, or inside its top edge
        # when the box touches the top of the image.
        x = min(max(p1[0], 0), max(width - tw - 2, 0))
        top = p1[1] - th - base - 2 if p1[1] - th - base - 2 >= 0 else max(p1[1], 0)
        cv2.rectangle(out, (x, top), (x + tw + 2, top + th + base + 2), colour, -1)
        cv2.putText(out, name, (x + 1, top + th + 1), FONT, font_scale, (255, 255, 255), 1, cv2.LINE_AA)
    for name, corners in oriented_boxes(root):
        # Over the upright boxes, in white under the object's colour so that it
        # stands out from its upright box; at OpenCV's sub-pixel precision.
        points = np.round(corners * scale * 16).astype(np.int32).reshape(-1, 1, 2)
        line = max(1, thickness // 2)
        cv2.polylines(out, [points], True, (255, 255, 255), line + 2, cv2.LINE_AA, shift=4)
        cv2.polylines(out, [points], True, colour_for(name), line, cv2.LINE_AA, shift=4)
    return out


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
    """Stems of the output images under ``directory/JPEGImages``, in entry and angle order.

    Hidden files (the walk's unfinished temporary files among them) are left out.
    """
    jpg_dir = os.path.join(directory, "JPEGImages")
    stems = []
    for file_name in os.listdir(jpg_dir):
        stem, ext = os.path.splitext(file_name)
        if ext.lower() == ".jpg" and not stem.startswith("."):
            stems.append(stem)
    if names is not None:
        wanted = {os.path.splitext(n)[0] if n.lower().endswith((".jpg", ".xml")) else n for n in names}
        stems = [s for s in stems if _matches(s, wanted)]
    return sorted(stems, key=_sort_key)


def _fit_label(text: str, width: int) -> tuple[str, float]:
    # Largest font scale (up to 0.5) at which the file name fits the tile, and
    # an elided name when even the smallest does not.
    for font_scale in (0.5, 0.45, 0.4, 0.35):
        if cv2.getTextSize(text, FONT, font_scale, 1)[0][0] <= width:
            return text, font_scale
    while len(text) > 4 and cv2.getTextSize(text + "...", FONT, 0.35, 1)[0][0] > width:
        text = text[1:]
    return "..." + text, 0.35


def _decode(path: str) -> np.ndarray | None:
    """The image file at `path` decoded in colour, None if it cannot be read.
    From its bytes: OpenCV takes a path as UTF-8, and crashes on a name that is not."""
    try:
        with open_regular(path) as stream:
            data = np.frombuffer(stream.read(), np.uint8)
    except (OSError, NotRegularFile):
        return None
    return cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None


def make_tile(directory: str, stem: str, caption: str = "") -> np.ndarray:
    """One tile: the image shrunk to fit TILE pixels, its boxes, and its file name
    (followed by `caption`)."""
    jpg = os.path.join(directory, "JPEGImages", stem + ".jpg")
    xml = os.path.join(directory, "Annotations", stem + ".xml")
    image = _decode(jpg)
    tile = np.full((TILE + LABEL_HEIGHT, TILE, 3), 255, np.uint8)
    name = shown(stem)  # OpenCV's text functions crash on a name that is not UTF-8
    label = f"{name}.jpg {caption}" if caption else name + ".jpg"
    if image is None:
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
    text, font_scale = _fit_label(label, TILE - 4)
    (tw, th), _ = cv2.getTextSize(text, FONT, font_scale, 1)
    cv2.putText(
        tile, text, ((TILE - tw) // 2, TILE + (LABEL_HEIGHT + th) // 2), FONT, font_scale,
        (0, 0, 0), 1, cv2.LINE_AA,
    )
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
    return grid([make_tile(directory, stem) for stem in stems], grid_columns(stems))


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
        raise ValueError(f"no output images to show in {os.path.join(directory, 'JPEGImages')!r}")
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
    from kelvorin_cli.worker import rotate_entry

    with tempfile.TemporaryDirectory(prefix="kelvorin-compare-") as work:
        outputs = []
        for k, rule in enumerate(rules):
            out = os.path.join(work, str(k))
            make_output_dirs(out)
            result = rotate_entry(entry, in_dir, out, RunSettings(step=step, boxes=rule, clip=True))
            if result.failure is not None:
                raise RuntimeError(result.failure.line())
            outputs.append(out)
        stems = select_images(outputs[0])
        tiles = [make_tile(out, stem, rule) for stem in stems for out, rule in zip(outputs, rules)]
    if not tiles:
        raise ValueError(f"no entry {entry!r} in {os.path.join(in_dir, 'Annotations')!r}")
    write_png(output, grid(tiles, len(rules)))
    return len(tiles)
