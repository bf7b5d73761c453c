"""Types of the command's private extension _kelvorin_bodies."""

from typing import Any, Callable, Literal, Sequence
from xml.etree.ElementTree import Element, ElementTree

import numpy as np

Box = tuple[int, int, int, int]

class Outputs:
    """The command's choices for its outputs; each keyword defaults to the module's own behaviour."""

    imread: Callable[[str, int], np.ndarray | None]
    imwrite: Callable[[str, np.ndarray], bool]
    warp: Callable[..., np.ndarray]
    interpolation: int
    parse: Callable[[str], ElementTree]
    copy: Callable[[str, str], object]
    exists: Callable[[str], bool]
    box_rule: Callable[[np.ndarray, float, float, float, float, float, str, int], Box] | None
    start_annotation: Callable[[np.ndarray, float], object] | None
    edit: Callable[[Element, np.ndarray, int | float], object] | None
    publish: Callable[[int, str, str, str], object] | None
    sync_directories: bool

    def __init__(
        self,
        *,
        imread: Callable[[str, int], np.ndarray | None] = ...,
        imwrite: Callable[[str, np.ndarray], bool] = ...,
        warp: Callable[..., np.ndarray] = ...,
        interpolation: int = ...,
        parse: Callable[[str], ElementTree] = ...,
        copy: Callable[[str, str], object] = ...,
        exists: Callable[[str], bool] = ...,
        box_rule: Callable[[np.ndarray, float, float, float, float, float, str, int], Box] | None = None,
        start_annotation: Callable[[np.ndarray, float], object] | None = None,
        edit: Callable[[Element, np.ndarray, int | float], object] | None = None,
        publish: Callable[[int, str, str, str], object] | None = None,
        sync_directories: bool = True,
    ) -> None: ...
    def make_output(
        self, in_dir: str, out_dir: str, name: str, angle: int | float, image: str | None = None
    ) -> Literal["written", "skipped"]:
        """The image and the annotation of `name` at `angle`: "written", or "skipped" when both exist."""
    def rotate_image(self, src: np.ndarray, angle: float, scale: float = 1.0) -> tuple[np.ndarray, Any, Any]:
        """The module's rotate_image with this warp and interpolation."""
    def rewrite_annotation(
        self, root: Element, src: np.ndarray, angle: int | float, turned: np.ndarray, file: str | None = None
    ) -> None:
        """make_output's rewrite of an annotation on the parsed document `root`, in place, for
        `src` turned by `angle` into `turned` (at 0 its boxes stay); its file name is kept."""

def rotation_frame(w: int, h: int, angle: float, scale: float = 1.0) -> tuple[np.ndarray, int, int]:
    """The matrix and the whole-pixel canvas (width, height) that rotate_image warps with."""

def rotate_image(src: np.ndarray, angle: float, scale: float = 1.0) -> tuple[np.ndarray, Any, Any]: ...
def rotate_xml(
    src: np.ndarray, xmin: float, ymin: float, xmax: float, ymax: float, angle: float, scale: float = 1.0
) -> Box: ...
def rotate_dataset(in_dir: str, out_dir: str, interval_angle: int | float, names: Sequence[str] | None = None) -> None: ...
def failure_note(name: str, angle: int | float, file: str | None = None) -> str:
    """The note a failed output carries: "entry …, angle …, file …"."""
