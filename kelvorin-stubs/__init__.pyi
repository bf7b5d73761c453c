"""Types of the kelvorin extension module (a compiled module carries none of its own)."""

import math as math
import os as os
import shutil as shutil
import sys as sys
import xml.etree.ElementTree as ET
from typing import Any, Sequence

import cv2 as cv2
import numpy as np
import numpy.typing as npt

# The functions look these up in the module's namespace at every use, so
# rebinding one (kelvorin.cv2 = tracer) changes what the next call uses.
__test__: dict[str, Any]

_StrPath = str | os.PathLike[str]

def rotate_image(
    src: npt.NDArray[Any], angle: float, scale: float = 1.0
) -> tuple[npt.NDArray[Any], np.float64, np.float64]:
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
    degrees below 360, with its rewritten annotation, under ``out_dir``."""
