"""Types of kelvorin_transforms, the command's turn as a transform for training loaders."""

import os
from typing import Any, Sequence, overload

import numpy.typing as npt
from PIL import Image

__all__ = ["Rotate", "RandomRotate"]

_Target = dict[str, Any]  # an annotation as torchvision's VOCDetection parses it
_Masks = npt.NDArray[Any] | Sequence[npt.NDArray[Any]]

class Rotate:
    """Turns a sample by `angle` degrees, as ``kelvorin rotate --angles ANGLE`` turns an entry."""

    angle: int | float  # as the command names it, in [0, 360)
    boxes: str
    clip: bool
    fill: str
    interpolation: str
    oriented: bool
    mask_fill: int
    voc_dir: str | None
    def __init__(
        self,
        angle: float,
        *,
        boxes: str = "ellipse",
        clip: bool = True,
        fill: str = "black",
        interpolation: str = "lanczos4",
        oriented: bool = False,
        mask_fill: int = 0,
        voc_dir: str | os.PathLike[str] | None = None,
    ) -> None: ...
    @overload
    def __call__(self, image: Image.Image, target: _Target) -> tuple[Image.Image, _Target]:
        """(PIL image, parsed annotation) -> (turned image, its annotation)."""
    @overload
    def __call__(
        self, image: npt.NDArray[Any], target: npt.ArrayLike, masks: _Masks | None = None
    ) -> tuple[Any, ...]:
        """(image array, N × 4 boxes[, masks]) -> (image, boxes[, masks][, N × 5 robndboxes])."""

class RandomRotate(Rotate):
    """Turns each sample by a new angle, tenths of a degree in [-max_angle, max_angle] but 0."""

    max_angle: float
    seed: int
    def __init__(
        self,
        max_angle: float,
        *,
        seed: int | None = None,
        boxes: str = "ellipse",
        clip: bool = True,
        fill: str = "black",
        interpolation: str = "lanczos4",
        oriented: bool = False,
        mask_fill: int = 0,
        voc_dir: str | os.PathLike[str] | None = None,
    ) -> None: ...
    def draw(self) -> int | float:
        """The next angle, as named in [0, 360)."""
