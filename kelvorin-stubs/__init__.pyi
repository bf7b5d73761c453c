"""Types of the kelvorin extension module (a compiled module carries none of its own)."""

import math as math
import os as os
import shutil as shutil
import sys as sys
import xml.etree.ElementTree
from typing import Any, Sequence

import cv2 as cv2
import numpy
import numpy.typing as npt

# The modules the functions use, published under these names. The functions
# look them up in the module's namespace at every use, so rebinding one
# (kelvorin.cv2 = tracer) changes what the next call uses.
np = numpy
ET = xml.etree.ElementTree

__test__: dict[str, Any]

_StrPath = str | os.PathLike[str]

def rotate_image(
    src: npt.NDArray[Any], angle: float, scale: float = 1.0
) -> tuple[npt.NDArray[Any], numpy.float64, numpy.float64]:
    """Turns an image array counter-clockwise by ``angle`` degrees onto a canvas
    just large enough for the whole result; returns (image, width, height), the
    canvas size before rounding up to whole pixels."""

def rotate_xml(
    src: npt.NDArray[Any],
    xmin: float,
    ymin: float,
    xmax: float,
    ymax: float,
    angle: float,
    scale: float = 1.0,
) -> tuple[int, int, int, int]:
    """Carries one box of ``src`` (only its shape is read) through the same turn;
    returns (x, y, width, height) of the enclosing upright rectangle."""

def rotate_dataset(
    in_dir: _StrPath,
    out_dir: _StrPath,
    interval_angle: float,
    names: Sequence[_StrPath] | None = None,
) -> None:
    """Writes every image of the dataset ``in_dir`` turned by 0, step, 2 × step, …
    degrees below 360, with its rewritten annotation (boxes, points, size), under
    ``out_dir``; each file through a private temporary one, synced and renamed."""
