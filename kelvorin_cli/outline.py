"""The box of each object's outline in a VOC instance mask with a void band.

VOC draws a band of "void" (255) on every object's outline, centred on it:
half of it covers the object's rim, half lies beyond it. So the object's own
pixels stop half a band short of the outline on every side, and further at a
sharp tip or a thin part, which the band covers whole.

Two estimates of the outline, from one pass over all objects of a mask:

- own: each band pixel goes to the label of the nearest non-void pixel. Where
  an object meets the background or another object this splits the band on
  its middle line, the outline; at a tip the background is the nearer and
  the estimate falls short.
- grown: the object's own pixels and the band's outer half (band pixels
  nearest to background), which goes to the nearest object whose own half
  lies on the same stretch of band, and to every object whose own half is
  within the band's reach (beyond a vertex two objects share). That is the outline grown by the band's
  reach in every direction, tips and thin parts included, so its box less
  the reach is the outline's box; where two objects share a band there is no
  outer half, and this falls short by the reach.

Both only fall short, so each side of the box takes the farther one.

The reach is bounded. A void region wider than two bands (a VOC "difficult"
object painted void, or a turned mask's canvas filled with 255) is no band:
its pixels count for no object. An outer-half pixel counts only for an object
at most `_FAR` bands away. Without void pixels an object's box is the box of
its pixels.
"""

from __future__ import annotations

import math
from typing import Callable

import cv2
import numpy as np

Box = tuple[int, int, int, int]  # x, y, width, height; 1-based, x + width the last column
Found = list[tuple[np.ndarray, np.ndarray, np.ndarray]]  # (labels, rows, columns) of pixels

_WIDE = 2.0  # bands: a void region with pixels this far from any non-void pixel is no band
_FAR = 12.0  # bands: how far an object's pixels may stop short of a tip or the end of a thin part
_SPLIT = 1 << 22  # pixels: a crop this large is split into groups of objects and void


def object_boxes(
    labels: np.ndarray, void: int = 255, band: int = 5, background: int = 0, picture: np.ndarray | None = None
) -> dict[int, Box]:
    """The VOC box of every object's outline in the (turned) label image
    `labels`, keyed by label; objects are the values other than `background`
    and `void`. `band` is the void band's thickness as cv2.polylines draws it
    (it reaches (band + 1) // 2 pixels either side of the outline). `picture`,
    if given, is True where the turned picture lies; the canvas outside it
    counts as background whatever its fill."""
    if labels.ndim != 2:
        raise ValueError(f"a label image has two dimensions, not {labels.ndim}")
    if picture is not None:
        labels = np.where(picture, labels, background)
    # What lies beyond everything's reach of the objects and void is background
    # and decides nothing, and the distance transforms cost by the pixel: the
    # boxes are measured on the crop around them (a turned mask's corners are
    # background), and on a large crop each group of objects and void further
    # apart than anything reaches on a crop of its own, the others cleared
    # from it. So the boxes are those of the whole image.
    margin = _margin(band)
    occupied = (labels != background).astype(np.uint8)
    x, y, w, h = cv2.boundingRect(occupied)
    if w == 0:
        return {}
    left, top = max(x - margin, 0), max(y - margin, 0)
    right, bottom = min(x + w + margin, labels.shape[1]), min(y + h + margin, labels.shape[0])
    labels, occupied = labels[top:bottom, left:right], occupied[top:bottom, left:right]
    groups = [(0, 0, labels)]
    if labels.size > _SPLIT:
        grown = cv2.dilate(occupied, cv2.getStructuringElement(cv2.MORPH_RECT, (2 * margin + 1,) * 2))
        count, group, stats, _ = cv2.connectedComponentsWithStats(grown, connectivity=8)
        if count > 2:
            cleared = np.asarray(background, labels.dtype)
            groups = []
            for k, (gx, gy, gw, gh) in enumerate(stats[1:, :4].tolist(), start=1):
                window = np.s_[gy : gy + gh, gx : gx + gw]
                groups.append((gx, gy, np.where(group[window] == k, labels[window], cleared)))
    extents: dict[int, tuple[int, int, int, int]] = {}
    for gx, gy, crop in groups:
        dx, dy = gx + left, gy + top
        found = _outline_extents(crop, void, band, background)
        extents = _merged(extents, {k: (x0 + dx, y0 + dy, x1 + dx, y1 + dy) for k, (x0, y0, x1, y1) in found.items()})
    return _boxes(extents)


def _margin(band: int) -> int:
    """How far from an object or void pixel anything it decides reaches, with
    room for the chamfer distances' error: an object's claim on the band beyond a
    tip, a void region's width, the band's reach."""
    return int(math.ceil(1.05 * _FAR * band + 2 * _WIDE * band + band)) + 4


def _outline_extents(
    labels: np.ndarray, void: int, band: int, background: int, every: bool = False
) -> dict[int, tuple[int, int, int, int]]:
    """`object_boxes` of one crop, as extents (`_extents`). With `every`, each
    outer-half pixel is looked at, on the whole crop: what the boxes are by
    definition, which the shortcuts must keep."""
    is_void = labels == void
    is_object = ~is_void & (labels != background)
    if not is_void.any() or not is_object.any():
        return _label_extents(labels, is_object)

    reach = (band + 1) // 2
    near = reach + 1.5  # a band pixel's farthest from a non-void pixel, with the turn's rounding
    wide = _WIDE * band

    # Only the transforms and dilations need the whole crop; what they say is
    # read at the void pixels, a thin band, taken once as a list.
    rows, columns = np.nonzero(is_void)
    nearest, distance = _nearest(labels, is_void, rows, columns)
    on_band = distance[rows, columns] <= near
    on_band &= ~_within(distance > wide, wide + 1.0)[rows, columns]
    rows, columns, nearest = rows[on_band], columns[on_band], nearest[on_band]
    inner = nearest != background
    own_extents = _merged(_label_extents(labels, is_object), _extents([(nearest[inner], rows[inner], columns[inner])]))

    found = []  # (labels, rows, columns): what the grown estimate adds to own's
    # An outer-half pixel moves a box only where it lies more than the reach
    # beyond that object's own box, and it counts only for an object within
    # _FAR bands (or the reach): the others need no nearest object.
    outer = np.flatnonzero(~inner)
    moves = np.full(outer.size, every)
    claimed = 1.05 * _FAR * band + near
    out_rows, out_columns = rows[outer], columns[outer]
    for x0, y0, x1, y1 in own_extents.values():
        moves |= (
            (out_columns >= x0 - claimed) & (out_columns <= x1 + claimed)
            & (out_rows >= y0 - claimed) & (out_rows <= y1 + claimed)
            & ((out_columns < x0 - reach) | (out_columns > x1 + reach) | (out_rows < y0 - reach) | (out_rows > y1 + reach))
        )
    outer, out_rows, out_columns = outer[moves], out_rows[moves], out_columns[moves]
    if outer.size:
        # Each outer-half pixel counts for the nearest object whose own half lies on the same stretch of band...
        band_image = np.zeros(labels.shape, np.uint8)
        band_image[rows, columns] = 1
        _, stretch = cv2.connectedComponents(band_image, connectivity=8)
        stretch = stretch[rows, columns]
        low, span = int(labels.min()), int(labels.max()) - int(labels.min()) + 1
        pairs = np.unique(stretch[inner] * np.int64(span) + (nearest[inner] - low))  # (stretch, object)
        present = np.array(sorted(own_extents), labels.dtype)  # the labels of objects and the band's own half
        margin = max(labels.shape) if every else _margin(band)
        # The transform and the dilations on the crop around each cluster of
        # those pixels and all that reaches them (cells of the margin's size).
        for part in _clusters(out_rows, out_columns, margin, labels.shape):
            found += _outer_claims(
                labels, is_object, band, near, margin, (rows[inner], columns[inner], nearest[inner]), present,
                (out_rows[part], out_columns[part], stretch[outer[part]] * np.int64(span) - low, pairs),
            )

    return _farther(own_extents, _merged(own_extents, _extents(found)), reach)


def _farther(
    own_extents: dict[int, tuple[int, int, int, int]], grown_extents: dict[int, tuple[int, int, int, int]], reach: int
) -> dict[int, tuple[int, int, int, int]]:
    """Each side of each box from the estimate that reaches farther: own, or grown less the band's reach."""
    extents = {}
    for label, (x0, y0, x1, y1) in own_extents.items():
        g0, h0, g1, h1 = grown_extents[label]
        extents[label] = (min(x0, g0 + reach), min(y0, h0 + reach), max(x1, g1 - reach), max(y1, h1 - reach))
    return extents


def _clusters(rows: np.ndarray, columns: np.ndarray, margin: int, shape: tuple[int, ...]) -> list[np.ndarray]:
    """The pixels (`rows`, `columns`) in clusters, as lists of their indices:
    cells of `margin` pixels, those next to each other together."""
    cells = np.zeros((shape[0] // margin + 1, shape[1] // margin + 1), np.uint8)
    cells[rows // margin, columns // margin] = 1
    _, cluster = cv2.connectedComponents(cv2.dilate(cells, np.ones((3, 3), np.uint8)), connectivity=8)
    cluster = cluster[rows // margin, columns // margin]
    order = np.argsort(cluster, kind="stable")
    return np.split(order, np.flatnonzero(np.diff(cluster[order])) + 1)  # type: ignore[no-any-return]


def _outer_claims(
    labels: np.ndarray,
    is_object: np.ndarray,
    band: int,
    near: float,
    margin: int,
    own: tuple[np.ndarray, np.ndarray, np.ndarray],
    present: np.ndarray,
    at: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
) -> list[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """The objects the outer-half pixels `at` (rows, columns, their stretch
    key, the (stretch, object) keys of the band's own half) count for, as
    (labels, rows, columns), measured on the crop that holds them and
    everything within `margin`; `own` are the own half's pixels and labels."""
    out_rows, out_columns, stretch_key, pairs = at
    top, bottom, left, right = _window(out_rows, out_columns, margin, labels.shape)
    window = np.s_[top:bottom, left:right]
    crop, crop_object = labels[window], is_object[window]
    at_rows, at_columns = out_rows - top, out_columns - left
    closest, distance_to_object = _nearest(crop, ~crop_object, at_rows, at_columns)
    claim = distance_to_object[at_rows, at_columns] <= _FAR * band
    claim[claim] = np.isin(stretch_key[claim] + closest[claim], pairs)
    found = [(closest[claim], out_rows[claim], out_columns[claim])]
    # ... and for every object within the band's reach of it: where two objects
    # meet the background, the band beyond their shared vertex is both objects'.
    in_rows, in_columns, in_labels = own[0] - top, own[1] - left, own[2]
    kept = (in_rows >= 0) & (in_rows < crop.shape[0]) & (in_columns >= 0) & (in_columns < crop.shape[1])
    in_rows, in_columns, in_labels = in_rows[kept], in_columns[kept], in_labels[kept]
    if labels.dtype == np.uint8:  # void and background map to 0
        table = np.zeros(256, np.uint16)
        table[present] = np.arange(1, present.size + 1)
        index = cv2.LUT(crop, table)
        index[in_rows, in_columns] = table[in_labels]
        table[present] = np.uint16(65535) - table[present]
        inverse = cv2.LUT(crop, table)
        inverse[in_rows, in_columns] = table[in_labels]
    else:
        index = np.zeros(crop.shape, np.uint16)
        index[crop_object] = np.searchsorted(present, crop[crop_object]) + 1
        index[in_rows, in_columns] = np.searchsorted(present, in_labels) + 1
        inverse = np.where(index != 0, np.uint16(65535) - index, 0).astype(np.uint16)
    disk = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * int(near) + 1,) * 2)
    highest = cv2.dilate(index, disk)[at_rows, at_columns]
    lowest = np.uint16(65535) - cv2.dilate(inverse, disk)[at_rows, at_columns]
    for near_index in (highest, lowest):
        reached = (near_index != 0) & (near_index != 65535)
        found.append((present[near_index[reached].astype(np.intp) - 1], out_rows[reached], out_columns[reached]))
    return found


def _nearest(
    labels: np.ndarray, unknown: np.ndarray, rows: np.ndarray, columns: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """At the pixels (`rows`, `columns`) the label of the nearest pixel not
    `unknown`, and for every pixel the distance to it (0 for those pixels themselves)."""
    distance, index = cv2.distanceTransformWithLabels(
        unknown.astype(np.uint8), cv2.DIST_L2, 5, labelType=cv2.DIST_LABEL_PIXEL
    )
    # DIST_LABEL_PIXEL numbers the known pixels 1, 2, ... in row order, the
    # order in which a mask selects them: no lookup of their indices needed.
    table = np.concatenate((np.zeros(1, labels.dtype), labels[~unknown]))
    return table[index[rows, columns]], distance


def _within(pixels: np.ndarray, reach: float) -> np.ndarray:
    """The pixels at most `reach` from one of `pixels`."""
    if not pixels.any():
        return pixels
    return cv2.distanceTransform((~pixels).astype(np.uint8), cv2.DIST_L2, 5) <= reach  # type: ignore[no-any-return]


def _extents(found: list[tuple[np.ndarray, np.ndarray, np.ndarray]]) -> dict[int, tuple[int, int, int, int]]:
    """First and last column and row (0-based) of each label, over every
    (labels, rows, columns) of pixels in `found`."""
    if not found:
        return {}
    key, row, column = (np.concatenate(part) for part in zip(*found))
    if key.size == 0:
        return {}
    order = np.argsort(key, kind="stable")
    key, row, column = key[order], row[order], column[order]
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    spans = zip(
        key[starts].tolist(),
        np.minimum.reduceat(column, starts).tolist(),
        np.minimum.reduceat(row, starts).tolist(),
        np.maximum.reduceat(column, starts).tolist(),
        np.maximum.reduceat(row, starts).tolist(),
    )
    return {label: (x0, y0, x1, y1) for label, x0, y0, x1, y1 in spans}


def _label_extents(labels: np.ndarray, pixels: np.ndarray) -> dict[int, tuple[int, int, int, int]]:
    """`_extents` of `pixels` by their label in `labels`, one bounding rectangle
    per label: cheaper than gathering and sorting every one of an object's pixels."""
    if labels.dtype == np.uint8:
        counts = cv2.calcHist([labels], [0], pixels.view(np.uint8), [256], [0, 256]).ravel()
        present = np.flatnonzero(counts).tolist()
    else:
        present = np.unique(labels[pixels]).tolist()
    extents = {}
    for label in present:
        x, y, w, h = cv2.boundingRect(((labels == label) & pixels).view(np.uint8))
        extents[label] = x, y, x + w - 1, y + h - 1
    return extents


def _merged(
    first: dict[int, tuple[int, int, int, int]], second: dict[int, tuple[int, int, int, int]]
) -> dict[int, tuple[int, int, int, int]]:
    """The extents of both, label by label."""
    extents = dict(first)
    for label, (x0, y0, x1, y1) in second.items():
        if label in extents:
            e = extents[label]
            x0, y0, x1, y1 = min(e[0], x0), min(e[1], y0), max(e[2], x1), max(e[3], y1)
        extents[label] = x0, y0, x1, y1
    return extents


def _boxes(extents: dict[int, tuple[int, int, int, int]]) -> dict[int, Box]:
    """Extents as VOC boxes, the convention of boxes.pixel_box."""
    return {label: (x0 + 1, y0 + 1, x1 - x0, y1 - y0) for label, (x0, y0, x1, y1) in extents.items()}


# --- the turns of one source mask ------------------------------------------------

_SLACK = 2.0  # pixels: how far a turned label's pixels may lie beyond its source pixels' turned positions
# pixels: a turned mask smaller than this is measured whole. On the bench's people (bench/box_rules.py,
# pictures scaled) tiles took as long as the whole image at 750×562, 13 % less at 1000×750, 37 % less
# at 1500×1125, and the edge pixels' and strips' work before them cost VOC's sizes 8 %.
_TILED = 1 << 20


class TurnedOutlines:
    """`object_boxes` of the turned copies of one source label image
    (`source`), each turned by nearest-neighbour sampling with its 2×3
    matrix: the same boxes, measured only where they can move.

    A label's extreme pixel in any direction has a neighbour of another
    label (or lies on the picture's edge); turned, those pixels say within
    `_SLACK` where each label's pixels lie, and its box is found by looking
    in from there. Only void pixels beyond a label's box, within the
    farthest an object claims, can move a box, and all that decides them lies
    within `_margin` of them: they are measured on tiles around them
    (`_ring_extents`). Where a tile cannot decide, and for labels other than
    VOC's bytes, the whole image is measured."""

    def __init__(self, source: np.ndarray, void: int = 255, band: int = 5, background: int = 0) -> None:
        self.void, self.band, self.background = void, band, background
        self._source = source
        self._fast = source.ndim == 2 and source.dtype == np.uint8 and (void, background) == (255, 0)
        self._key: np.ndarray | None = None

    def _edge_pixels(self) -> None:
        """The source's edge pixels by label, as points (x, y, 1), once."""
        source, void, background = self._source, self.void, self.background
        cross = cv2.getStructuringElement(cv2.MORPH_CROSS, (3, 3))
        edge = cv2.dilate(source, cross) != cv2.erode(source, cross)
        edge[0] = edge[-1] = True
        edge[:, 0] = edge[:, -1] = True
        edge &= (source != void) & (source != background)
        rows, columns = np.nonzero(edge)
        key = source[rows, columns]
        order = np.argsort(key, kind="stable")
        self._key = key[order]
        self._points = np.vstack((columns[order], rows[order], np.ones(order.size))).astype(np.float64)
        self._starts = np.flatnonzero(np.r_[True, self._key[1:] != self._key[:-1]])

    def boxes(self, turned: np.ndarray, matrix: np.ndarray) -> dict[int, Box]:
        """The boxes of `turned`, the source turned by `matrix` (source point to turned point)."""
        if not self._fast or turned.ndim != 2 or turned.dtype != np.uint8 or turned.size < _TILED:
            return object_boxes(turned, self.void, self.band, self.background)
        boxes = self._label_boxes(turned, np.asarray(matrix, np.float64))
        extents = _ring_extents(turned, boxes, self.band)
        if extents is None:
            return object_boxes(turned, self.void, self.band, self.background)
        return _boxes(extents)

    def _label_boxes(self, turned: np.ndarray, matrix: np.ndarray) -> dict[int, tuple[int, int, int, int]]:
        if self._key is None:
            self._edge_pixels()
        assert self._key is not None
        if self._key.size == 0:
            return {}
        xs, ys = matrix @ self._points
        # A turned pixel takes the source pixel nearest to where it comes from: half a pixel off, turned.
        slack = _SLACK + 0.5 * float(np.abs(matrix[:, :2]).sum())
        bounds = zip(
            self._key[self._starts].tolist(),
            np.minimum.reduceat(xs, self._starts).tolist(), np.minimum.reduceat(ys, self._starts).tolist(),
            np.maximum.reduceat(xs, self._starts).tolist(), np.maximum.reduceat(ys, self._starts).tolist(),
        )
        height, width = turned.shape
        found = {}
        for label, x0, y0, x1, y1 in bounds:
            left, top = max(int(math.floor(x0 - slack)), 0), max(int(math.floor(y0 - slack)), 0)
            right, bottom = min(int(math.ceil(x1 + slack)), width - 1), min(int(math.ceil(y1 + slack)), height - 1)
            if left <= right and top <= bottom:
                extent = _pixel_extent(turned, label, left, top, right, bottom)
                if extent is not None:
                    found[label] = extent
        return found


def _pixel_extent(
    labels: np.ndarray, label: int, left: int, top: int, right: int, bottom: int
) -> tuple[int, int, int, int] | None:
    """The extents of `label`'s pixels, all of which lie in columns left..right
    and rows top..bottom: looked for from each side inwards, a few lines at a time."""
    step = 8

    def first(lines: range, line: Callable[[int, int], np.ndarray], last: bool) -> int | None:
        for at in lines:
            low, high = (max(at - step + 1, lines.stop + 1), at) if last else (at, min(at + step - 1, lines.stop - 1))
            hits = np.flatnonzero(line(low, high))
            if hits.size:
                return low + int(hits[-1] if last else hits[0])
        return None

    def columns(top: int, bottom: int) -> Callable[[int, int], np.ndarray]:
        return lambda low, high: (labels[top : bottom + 1, low : high + 1] == label).any(axis=0)

    def rows(left: int, right: int) -> Callable[[int, int], np.ndarray]:
        return lambda low, high: (labels[low : high + 1, left : right + 1] == label).any(axis=1)

    x1 = first(range(right, left - 1, -step), columns(top, bottom), True)
    if x1 is None:
        return None
    x0 = first(range(left, x1 + 1, step), columns(top, bottom), False)
    assert x0 is not None
    y1 = first(range(bottom, top - 1, -step), rows(x0, x1), True)
    y0 = first(range(top, bottom + 1, step), rows(x0, x1), False)
    assert y0 is not None and y1 is not None
    return x0, y0, x1, y1


def _ring_extents(
    labels: np.ndarray, boxes: dict[int, tuple[int, int, int, int]], band: int
) -> dict[int, tuple[int, int, int, int]] | None:
    """`_outline_extents(labels, 255, band, 0)` of a byte label image whose
    labels' own pixel extents are `boxes`, from the void pixels that lie
    outside a label's box but within `ring` of it (no other can move a box),
    measured on tiles around them; None where a tile cannot decide."""
    reach = (band + 1) // 2
    near = reach + 1.5
    ring = int(math.ceil(1.05 * _FAR * band + near)) + 2  # the farthest a claim of a box's object reaches
    height, width = labels.shape
    found_rows, found_columns = [], []
    for x0, y0, x1, y1 in boxes.values():
        left, top = max(x0 - ring, 0), max(y0 - ring, 0)
        right, bottom = min(x1 + ring, width - 1), min(y1 + ring, height - 1)
        for r0, r1, c0, c1 in ((top, y0 - 1, left, right), (y1 + 1, bottom, left, right),
                               (y0, y1, left, x0 - 1), (y0, y1, x1 + 1, right)):
            if r0 <= r1 and c0 <= c1:
                r, c = np.nonzero(labels[r0 : r1 + 1, c0 : c1 + 1] == 255)
                found_rows.append(r + r0)
                found_columns.append(c + c0)
    if not found_rows:
        return dict(boxes)
    flat = np.unique(np.concatenate(found_rows).astype(np.int64) * width + np.concatenate(found_columns))
    if flat.size == 0:
        return dict(boxes)
    rows, columns = flat // width, flat % width
    margin = _margin(band)
    parts = _clusters(rows, columns, margin, labels.shape)
    windows = [_window(rows[part], columns[part], margin, labels.shape) for part in parts]
    if sum((bottom - top) * (right - left) for top, bottom, left, right in windows) > labels.size // 2:
        return None  # tiles that cover most of the picture cost more than the whole
    inner: Found = []
    claims: Found = []
    for part, window in zip(parts, windows):
        tile = _tile_found(labels, rows[part], columns[part], band, window)
        if tile is None:
            return None
        inner += tile[0]
        claims += tile[1]
    own_extents = _merged(boxes, _extents(inner))
    return _farther(own_extents, _merged(own_extents, _extents(claims)), reach)


def _window(rows: np.ndarray, columns: np.ndarray, margin: int, shape: tuple[int, ...]) -> tuple[int, int, int, int]:
    """The rows and columns (top, bottom, left, right; the ends past the last) of the pixels
    (`rows`, `columns`) and all within `margin` of them, cut to an image of `shape`."""
    top, left = max(int(rows.min()) - margin, 0), max(int(columns.min()) - margin, 0)
    return top, min(int(rows.max()) + margin + 1, shape[0]), left, min(int(columns.max()) + margin + 1, shape[1])


def _tile_found(
    labels: np.ndarray, at_rows: np.ndarray, at_columns: np.ndarray, band: int, window: tuple[int, int, int, int]
) -> tuple[Found, Found] | None:
    """What the void pixels (`at_rows`, `at_columns`) add to the own estimate
    (inner band pixels, by their nearest label) and to the grown one (outer
    band pixels, by the objects they count for), as (labels, rows, columns)
    lists, measured on the tile `window` (`_window`) around them. None where an outer
    pixel's stretch of band leaves the part of the tile the band is known in
    without meeting its nearest object's own half there."""
    reach = (band + 1) // 2
    near = reach + 1.5
    wide = _WIDE * band
    height, width = labels.shape
    top, bottom, left, right = window
    crop = labels[top:bottom, left:right]
    at_rows, at_columns = at_rows - top, at_columns - left
    is_void = crop == 255
    rows, columns = np.nonzero(is_void)
    nearest, distance = _nearest(crop, is_void, rows, columns)
    on_band = distance[rows, columns] <= near
    on_band &= ~_within(distance > wide, wide + 1.0)[rows, columns]
    # The band is known where all that decides it lies in the tile: away from its cut edges.
    known = int(math.ceil(2 * (wide + 1.5) + near)) + 2
    inside = (known if top else 0, crop.shape[0] - (known if bottom < height else 0),
              known if left else 0, crop.shape[1] - (known if right < width else 0))
    on_band &= (rows >= inside[0]) & (rows < inside[1]) & (columns >= inside[2]) & (columns < inside[3])
    rows, columns, nearest = rows[on_band], columns[on_band], nearest[on_band]
    kind = np.zeros(crop.shape, np.uint8)  # 1: the band's outer half, 2: its own half
    kind[rows, columns] = np.where(nearest != 0, 2, 1).astype(np.uint8)
    nearest_image = np.zeros(crop.shape, np.uint8)
    nearest_image[rows, columns] = nearest
    at_kind = kind[at_rows, at_columns]
    own = at_kind == 2
    inner = [(nearest_image[at_rows[own], at_columns[own]], at_rows[own] + top, at_columns[own] + left)]
    outer = at_kind == 1
    if not outer.any():
        return inner, []
    out_rows, out_columns = at_rows[outer], at_columns[outer]
    is_object = ~is_void & (crop != 0)
    closest, distance_to_object = _nearest(crop, ~is_object, out_rows, out_columns)
    claim = distance_to_object[out_rows, out_columns] <= _FAR * band
    own_half = nearest != 0
    if claim.any():
        _, stretch = cv2.connectedComponents(kind, connectivity=8)
        pairs = np.unique(stretch[rows[own_half], columns[own_half]].astype(np.int64) * 256 + nearest[own_half])
        keys = stretch[out_rows[claim], out_columns[claim]].astype(np.int64) * 256 + closest[claim]
        shared = np.isin(keys, pairs)
        if not shared.all():
            # A stretch that reaches the edge of the known part may meet its object beyond it.
            edge = np.zeros(crop.shape, bool)
            if top:
                edge[inside[0], :] = True
            if bottom < height:
                edge[inside[1] - 1, :] = True
            if left:
                edge[:, inside[2]] = True
            if right < width:
                edge[:, inside[3] - 1] = True
            leaving = np.unique(stretch[edge & (kind != 0)])
            if np.isin(stretch[out_rows[claim], out_columns[claim]][~shared], leaving).any():
                return None
        claim[claim] = shared
    found = [(closest[claim], out_rows[claim] + top, out_columns[claim] + left)]
    # Every object within the band's reach of an outer pixel, as the highest and the lowest label there.
    index = np.where(is_object, crop, 0).astype(np.uint8)
    index[rows[own_half], columns[own_half]] = nearest[own_half]
    inverse = np.where(index != 0, 255 - index, 0).astype(np.uint8)
    disk = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * int(near) + 1,) * 2)
    highest = cv2.dilate(index, disk)[out_rows, out_columns]
    lowest = cv2.dilate(inverse, disk)[out_rows, out_columns]
    for value, reached in ((highest, highest != 0), (255 - lowest.astype(np.int64), lowest != 0)):
        found.append((value[reached].astype(np.uint8), out_rows[reached] + top, out_columns[reached] + left))
    return inner, found
