"""Every use the transforms make of the command's internals (kelvorin_cli), in one place.

The transforms compute nothing of their own: the pixels are the command's
warp (the module's ``rotate_image`` on a namespace with the command's OpenCV:
its kernel, filter and fill), the boxes the command's box rules, its edits
(--clip's parts held by their objects, --oriented's robndbox) and the
module's rewrite of an annotation's boxes and points, the random angles the
draws of --random. Whatever moves in kelvorin_cli is followed here alone.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET
from decimal import Decimal
from typing import Any, Callable

import numpy as np

from kelvorin_cli import boxes as _boxes
from kelvorin_cli import edits as _edits
from kelvorin_cli import masks as _masks
from kelvorin_cli import naming as _naming
from kelvorin_cli import settings as _settings
from kelvorin_cli import steps as _steps

BOX_RULES: tuple[str, ...] = _settings.BOX_RULES
INTERPOLATIONS: tuple[str, ...] = _settings.INTERPOLATIONS
fill_value: Callable[[str], str] = _settings.fill_value
Angle = int | float
Rule = Callable[..., tuple[int, int, int, int]]
Edit = Callable[[ET.Element, Any, Any], None]


def named(angle: Angle) -> Angle:
    """The angle the command turns by for `angle` (--angles' naming: in [0, 360))."""
    return _naming.named(Decimal(angle) if isinstance(angle, int) else Decimal(repr(float(angle))))


def tenths(max_angle: float) -> int:
    """How many angles the draws of `max_angle` choose from."""
    return len(_naming._TenthsPool(max_angle))


class Draws:
    """The draws of --random: uniform tenths of a degree in [-max_angle, max_angle]
    but 0, from SHA-256 of (seed, key, counter), the same in every process."""

    def __init__(self, max_angle: float, seed: int, key: str) -> None:
        self._pool = _naming._TenthsPool(max_angle)
        self._draws = _naming._Draws(seed, key)

    def next(self) -> Angle:
        tenth = self._pool[self._draws.below(len(self._pool))]
        return _naming.named(Decimal(tenth) / 10)


def turned_image(rgb: np.ndarray, angle: Angle, interpolation: str, fill: str) -> np.ndarray:
    """`rgb` (rows × columns × channels, red first) turned as the command turns its
    decoded sources. Those are blue first, and the command puts a colour's channels
    in that order; for a red-first picture the colour is handed over reversed."""
    if fill.count(",") == 2:
        fill = ",".join(reversed(fill.split(",")))
    # A namespace of the call's own (some microseconds): a fill keeps the border
    # of its last source, which threads sharing a transform must not share.
    bodies = _steps.namespace(_steps.opencv(interpolation, fill))
    turned, _, _ = bodies["rotate_image"](rgb, float(angle))
    return turned  # type: ignore[no-any-return]


def turned_mask(labels: np.ndarray, angle: Angle, fill: int) -> np.ndarray:
    """A label mask turned as the command turns the masks of its entries."""
    return _masks.turn_mask(labels, float(angle), fill)


def box_rule(name: str, clip: bool, voc_dir: str | None, stem: str, labels: np.ndarray | None) -> Rule:
    """The command's rule `name` (with --clip's cut); for ``masks`` the instance
    mask is `labels` where given, else voc_dir's SegmentationObject/STEM.png."""
    if name == "masks" and labels is not None:
        masks = _boxes.MaskBoxes("", stem, inside=clip)
        masks._labels, masks._loaded = labels, True  # the rule reads its mask from a file; here it is given
        rule: Rule = masks
        return _boxes.clipped(rule) if clip else rule
    found, _ = _boxes.box_rule(name, clip, voc_dir or "", stem)
    if found is None:  # the module's own rule, which the command calls as rotate_xml
        return _boxes.midpoints
    return found


def annotation_edit(root: ET.Element, clip: bool, oriented: bool) -> Edit:
    """The command's edit of an annotation whose source document is `root`
    (read before its boxes are turned). Masks go with the sample, so
    `segmented` stays as it is."""
    sources = _edits.source_boxes("", lambda _: ET.ElementTree(root)) if oriented else None
    return _edits.annotation_edit(True, clip, sources)


# --- the module's rewrite of one annotation, on a document in memory -----------
#
# The module's own rewrite reads and writes files; this is its walk over a
# parsed document, handing each box and point to the rule as the module does.


def _owners(root: ET.Element) -> dict[ET.Element, tuple[str, int]]:
    """What each box and point belongs to: (kind, object index), objects counted
    in document order; the inner of nested objects wins."""
    owners: dict[ET.Element, tuple[str, int]] = {}
    for index, obj in enumerate(root.iter("object")):
        owners.update((box, ("part", index)) for box in obj.iter("bndbox"))
        owners.update((point, ("point", index)) for point in obj.iter("point"))
        owners.update((child, ("object", index)) for child in obj if child.tag == "bndbox")
    return owners


def _coordinate(element: ET.Element, tag: str) -> float:
    child = element.find(tag)
    if child is None or child.text is None:
        raise ValueError(f"<{element.tag}> without {tag}")
    value = float(child.text)
    if not -2147483649.0 < value < 2147483648.0:
        raise ValueError(f"coordinate {tag} = {value!r} is not a finite 32-bit pixel coordinate")
    return value


def _write(element: ET.Element, tag: str, value: Any) -> None:
    child = element.find(tag)
    if child is not None:
        child.text = str(value)


def rewrite(root: ET.Element, src: np.ndarray, angle: Angle, rule: Rule, edit: Edit, turned: np.ndarray) -> None:
    """`root`'s boxes and points turned by `rule` as the command rewrites its
    annotations of `src` at `angle` (at 0 left as they are), its size that of
    `turned`, then the command's `edit`."""
    if angle != 0:
        owners = _owners(root)
        for box in root.iter("bndbox"):
            xmin, ymin, xmax, ymax = (_coordinate(box, tag) for tag in ("xmin", "ymin", "xmax", "ymax"))
            kind, index = owners.get(box, ("box", -1))
            x, y, w, h = rule(src, xmin, ymin, xmax, ymax, float(angle), kind, index)
            for tag, value in zip(("xmin", "ymin", "xmax", "ymax"), (x, y, x + w, y + h)):
                _write(box, tag, value)
            box.set("updated", "yes")
        for point in root.iter("point"):
            px, py = _coordinate(point, "x"), _coordinate(point, "y")
            kind, index = owners.get(point, ("point", -1))
            x, y, _, _ = rule(src, px, py, px, py, float(angle), kind, index)
            _write(point, "x", x)
            _write(point, "y", y)
    depth = turned.shape[2] if turned.ndim > 2 else 1
    for tag, value in (("size/width", turned.shape[1]), ("size/height", turned.shape[0]), ("size/depth", depth)):
        _write(root, tag, value)
    edit(root, src, angle)
