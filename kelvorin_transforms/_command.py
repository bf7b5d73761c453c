"""Every use the transforms make of the command's internals (kelvorin_cli), in one place.

The transforms compute nothing of their own: the pixels are the command's
warp (the module's ``rotate_image`` with the command's kernel, filter and
fill), the boxes the module's rewrite of an annotation's boxes and points
with the command's box rules and edits (--clip's parts held by their
objects, --oriented's robndbox), both run by the ``Outputs`` of the private
extension as the command's outputs run them, and the random angles the
draws of --random. Whatever moves in kelvorin_cli is followed here alone.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET
from decimal import Decimal
from typing import Callable

import numpy as np

from kelvorin_cli import bodies as _bodies
from kelvorin_cli import boxes as _boxes
from kelvorin_cli import edits as _edits
from kelvorin_cli import masks as _masks
from kelvorin_cli import naming as _naming
from kelvorin_cli import settings as _settings

BOX_RULES: tuple[str, ...] = _settings.BOX_RULES
INTERPOLATIONS: tuple[str, ...] = _settings.INTERPOLATIONS
fill_value: Callable[[str], str] = _settings.fill_value
Angle = int | float


def named(angle: Angle) -> Angle:
    """The angle the command turns by for `angle` (--angles' naming: in [0, 360))."""
    return _naming.named(Decimal(angle) if isinstance(angle, int) else Decimal(repr(float(angle))))


def tenths(max_angle: float) -> int:
    """How many angles the draws of `max_angle` choose from."""
    return len(_naming.TenthsPool(max_angle))


class Draws:
    """The draws of --random: uniform tenths of a degree in [-max_angle, max_angle]
    but 0, from SHA-256 of (seed, key, counter), the same in every process.
    Not safe for threads: its caller holds a lock around `next`."""

    def __init__(self, max_angle: float, seed: int, key: str) -> None:
        self._pool = _naming.TenthsPool(max_angle)
        self._draws = _naming.Draws(seed, key)

    def next(self) -> Angle:
        tenth = self._pool[self._draws.below(len(self._pool))]
        return _naming.named(Decimal(tenth) / 10)


def red_first(fill: str) -> str:
    """`fill` for a picture whose channels are red first. The command's decoded
    sources are blue first, and it puts a colour's channels in that order."""
    return ",".join(reversed(fill.split(","))) if fill.count(",") == 2 else fill


def outputs(
    interpolation: str, fill: str, boxes: str, clip: bool, voc_dir: str | None, stem: str,
    labels: np.ndarray | None, source: ET.Element, oriented: bool,
) -> _bodies.Outputs:
    """The command's choices for one sample whose annotation is `source` (read
    before its boxes are turned): its warp with `fill` (the channel order the
    warp is handed: `red_first`), its filter, the box rule `boxes` with --clip's
    cut (for ``masks`` the instance mask `labels` where given, else
    voc_dir/SegmentationObject/STEM.png) and its edit. Masks go with the
    sample, so `segmented` stays as it is.

    One for each sample where they keep something of it (`shareable`): a
    fill keeps the border of its last source, the masks rule its last
    annotation's boxes and `oriented` the source's boxes, which threads
    sharing a transform must not share."""
    rule, _ = _boxes.box_rule(boxes, clip, voc_dir or "", stem, labels)
    sources = _edits.source_boxes("", lambda _: ET.ElementTree(source)) if oriented else None
    return _bodies.Outputs(
        warp=_bodies.run_warp(fill), interpolation=_bodies.filter_flag(interpolation), box_rule=rule,
        start_annotation=_boxes.annotation_start(rule), edit=_edits.annotation_edit(True, clip, sources),
    )


def shareable(fill: str, boxes: str, oriented: bool) -> bool:
    """Whether the `outputs` of these choices keep nothing of a sample, so that
    one serves every sample and thread: the black fill's warp is the kernel's
    own, a geometric rule keeps nothing from one box to the next, and without
    `oriented` the edit holds no source boxes."""
    return fill == "black" and boxes != "masks" and not oriented


def turned_mask(labels: np.ndarray, angle: Angle, fill: int) -> np.ndarray:
    """A label mask turned as the command turns the masks of its entries."""
    return _masks.turn_mask(labels, float(angle), fill)
