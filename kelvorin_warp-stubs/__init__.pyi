"""Types of the kelvorin_warp extension module (a compiled module carries none of its own)."""

from typing import Any, Sequence

import numpy.typing as npt

def warp_lanczos4(
    src: npt.NDArray[Any],
    matrix: npt.NDArray[Any],
    size: tuple[int, int],
    *,
    isa: str | None = None,
    border_mode: int = 0,
    border_value: float | Sequence[float] = 0,
) -> npt.NDArray[Any]:
    """What cv2.warpAffine(src, matrix, size, flags=cv2.INTER_LANCZOS4, borderMode=border_mode,
    borderValue=border_value) returns, exactly, for uint8 images of 1, 3 or 4 channels and
    cv2.BORDER_CONSTANT (border_value a number or up to 4 of them), cv2.BORDER_REPLICATE or
    cv2.BORDER_REFLECT_101; TypeError or ValueError for other input."""

def warp_affine(src: Any, M: Any, dsize: Any, *args: Any, **kwargs: Any) -> Any:
    """cv2.warpAffine(src, M, dsize[, dst[, flags[, borderMode[, borderValue]]]]): the
    Lanczos-4 case of uint8 images with the border modes of warp_lanczos4 (dst None) through
    the kernel, every other call through cv2."""

def isa() -> str:
    """The instruction set used when none is asked for."""

def available_isas() -> tuple[str, ...]:
    """The instruction sets this CPU has."""
