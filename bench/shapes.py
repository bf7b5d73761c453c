"""Objects of known shape drawn into instance masks, for measuring box rules.

    draw_shape(labels, "star", (x0, y0, x1, y1), label=3)

fills the pixels of one object with `label` in a 2-D label mask (rows ×
columns), inscribed in the given pixel rectangle (inclusive corners): the
object touches all four sides, so its box is that rectangle. Shapes:
rectangle, ellipse, triangle (apex up), star (five points), person (head,
torso, arms and legs, the way a VOC person stands) and L (an upright bar and
a foot to its right, each a third of the rectangle thick).
"""

from __future__ import annotations

import math
from typing import Callable

import cv2
import numpy as np

Rect = tuple[int, int, int, int]  # x0, y0, x1, y1: first and last column and row


def _points(rect: Rect, unit: list[tuple[float, float]]) -> np.ndarray:
    # Points given in the unit square [0, 1]² placed on the rectangle.
    x0, y0, x1, y1 = rect
    return np.array([[round(x0 + u * (x1 - x0)), round(y0 + v * (y1 - y0))] for u, v in unit], np.int32)


def _rectangle(labels: np.ndarray, rect: Rect, label: int) -> None:
    x0, y0, x1, y1 = rect
    labels[y0 : y1 + 1, x0 : x1 + 1] = label


def _ellipse(labels: np.ndarray, rect: Rect, label: int) -> None:
    # Drawn at 1/16-pixel precision so that its extreme pixels are the rectangle's sides.
    x0, y0, x1, y1 = rect
    shift = 4
    centre = (round((x0 + x1) / 2 * 16), round((y0 + y1) / 2 * 16))
    axes = (round((x1 - x0) / 2 * 16), round((y1 - y0) / 2 * 16))
    cv2.ellipse(labels, centre, axes, 0, 0, 360, label, cv2.FILLED, cv2.LINE_8, shift)


def _triangle(labels: np.ndarray, rect: Rect, label: int) -> None:
    cv2.fillPoly(labels, [_points(rect, [(0.5, 0.0), (1.0, 1.0), (0.0, 1.0)])], label)


def _star(labels: np.ndarray, rect: Rect, label: int) -> None:
    # Five outer points on a circle and five inner ones at 0.4 of its radius,
    # then stretched so that the star's own extremes fill the unit square.
    raw = []
    for k in range(10):
        radius = 1.0 if k % 2 == 0 else 0.4
        phi = math.pi / 2 + k * math.pi / 5
        raw.append((radius * math.cos(phi), -radius * math.sin(phi)))
    us, vs = [p[0] for p in raw], [p[1] for p in raw]
    unit = [((u - min(us)) / (max(us) - min(us)), (v - min(vs)) / (max(vs) - min(vs))) for u, v in raw]
    cv2.fillPoly(labels, [_points(rect, unit)], label)


def _person(labels: np.ndarray, rect: Rect, label: int) -> None:
    # Head, torso, arms held a little out, legs apart: a VOC "person" standing.
    x0, y0, x1, y1 = rect
    w, h = x1 - x0 + 1, y1 - y0 + 1
    limb = max(1, round(min(w * 0.12, h * 0.06)))
    canvas = np.zeros_like(labels)
    head = max(1, round(min(w * 0.18, h * 0.09)))
    cx = x0 + w // 2
    cv2.circle(canvas, (cx, y0 + head), head, 1, cv2.FILLED)
    torso = _points(rect, [(0.3, 0.2), (0.7, 0.2), (0.65, 0.55), (0.35, 0.55)])
    cv2.fillPoly(canvas, [torso], 1)
    for a, b in [((0.32, 0.22), (0.0, 0.5)), ((0.68, 0.22), (1.0, 0.5)),
                 ((0.42, 0.52), (0.15, 1.0)), ((0.58, 0.52), (0.85, 1.0))]:
        p, q = _points(rect, [a, b])
        cv2.line(canvas, (int(p[0]), int(p[1])), (int(q[0]), int(q[1])), 1, 2 * limb + 1)
    # Thick limbs reach past the rectangle; keep the object inside it.
    inside = np.zeros_like(canvas)
    inside[y0 : y1 + 1, x0 : x1 + 1] = canvas[y0 : y1 + 1, x0 : x1 + 1]
    labels[inside > 0] = label


def _l_shape(labels: np.ndarray, rect: Rect, label: int) -> None:
    third = 1 / 3
    cv2.fillPoly(labels, [_points(rect, [(0, 0), (third, 0), (third, 1 - third), (1, 1 - third), (1, 1), (0, 1)])], label)


SHAPES: dict[str, Callable[[np.ndarray, Rect, int], None]] = {
    "rectangle": _rectangle,
    "ellipse": _ellipse,
    "triangle": _triangle,
    "star": _star,
    "person": _person,
    "L": _l_shape,
}


def draw_shape(labels: np.ndarray, kind: str, rect: Rect, label: int = 1) -> None:
    """Fills one object of shape `kind` inscribed in `rect` with `label`."""
    SHAPES[kind](labels, rect, label)
