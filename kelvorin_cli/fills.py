"""What lies beyond a turned picture: the border of the warp (--fill).

The module warps with OpenCV's default border, a constant black. The other
fills are OpenCV's own border modes, given to the same warp:

- ``replicate``: BORDER_REPLICATE, the edge pixels drawn outwards;
- ``reflect``: BORDER_REFLECT_101, the picture mirrored about its edge pixels
  (gfedcb|abcdefgh|gfedcba), so no black corners are left for a detector to learn;
- ``R,G,B``: BORDER_CONSTANT with that colour (written in the order people
  write colours; OpenCV's images are B,G,R);
- ``mean``: BORDER_CONSTANT with the source image's own mean colour: each
  channel's mean over the decoded source pixels, rounded to the nearest whole
  value with halves rounded up, in exact integer arithmetic.
"""

from __future__ import annotations

from typing import Any

import cv2
import numpy as np

Border = dict[str, Any]  # warpAffine's borderMode and borderValue

_MODES = {"replicate": cv2.BORDER_REPLICATE, "reflect": cv2.BORDER_REFLECT_101}


def mean_colour(image: np.ndarray) -> tuple[int, ...]:
    """Each channel's mean of `image` (rows × columns [× channels]), rounded
    half up: floor((2·sum + count) / (2·count)), exactly."""
    pixels = image.reshape(image.shape[0] * image.shape[1], -1)
    count = pixels.shape[0]
    sums = pixels.sum(axis=0, dtype=np.int64)
    return tuple((int(s) * 2 + count) // (2 * count) for s in sums)


def border(fill: str, src: np.ndarray) -> Border:
    """warpAffine's border arguments for `fill` (settings.fill_value's form) and source `src`."""
    if fill in _MODES:
        return {"borderMode": _MODES[fill]}
    if fill == "mean":
        colour: tuple[int, ...] = mean_colour(src)
    elif fill == "black":
        colour = (0, 0, 0)
    else:
        red, green, blue = map(int, fill.split(","))
        colour = (blue, green, red)
    return {"borderMode": cv2.BORDER_CONSTANT, "borderValue": colour}


def filled_warp(warp: Any, fill: str) -> Any:
    """`warp` (warpAffine's signature, as the module calls it) with the border of
    `fill`. A piece of work turns one source at all its angles, so the
    border of the last source is kept (the mean is computed once)."""
    last: list[Any] = [None, None]  # source, its border

    def warp_affine(src: np.ndarray, matrix: Any, size: Any, flags: int = cv2.INTER_LINEAR) -> Any:
        if last[0] is not src:
            last[:] = src, border(fill, src)
        return warp(src, matrix, size, flags=flags, **last[1])

    return warp_affine
