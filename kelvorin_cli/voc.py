"""The VOC tree beyond images and annotations: label masks (and, later, the split lists).

A mask is turned by the very frame of its image: the module's own
``rotate_image``, with OpenCV's Lanczos flag meaning nearest-neighbour (so label
values are kept, never blended) and the canvas outside the picture filled with
one label. There is no second copy of the geometry here.
"""

from __future__ import annotations

from typing import Any

import cv2
import numpy as np

import kelvorin

from kelvorin_cli.worker import bound


def _filled_warp(fill: int) -> Any:
    def warp_affine(src: np.ndarray, matrix: np.ndarray, size: tuple[int, int], flags: int) -> np.ndarray:
        return cv2.warpAffine(src, matrix, size, flags=flags, borderMode=cv2.BORDER_CONSTANT, borderValue=fill)

    return warp_affine


def turn_mask(mask: np.ndarray, angle: float, fill: int = 0) -> np.ndarray:
    """`mask` (rows × columns of labels) turned by `angle` degrees onto the canvas
    of its image turned by ``kelvorin.rotate_image``; outside the picture: `fill`."""
    nearest = {"INTER_LANCZOS4": cv2.INTER_NEAREST, "warpAffine": _filled_warp(fill)}
    with bound(cv2=nearest):
        turned, _, _ = kelvorin.rotate_image(mask[:, :, np.newaxis], float(angle))
    return turned.reshape(turned.shape[:2])
