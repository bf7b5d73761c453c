"""Rotation on the fly: the turn of ``kelvorin rotate`` as a transform for a training loader.

``Rotate(angle)`` and ``RandomRotate(max_angle, seed=...)`` take what
torchvision's ``VOCDetection`` hands its ``transforms`` (a PIL image and the
annotation parsed into a dict) and give back the turned image on the
module's enlarged canvas and the annotation as the command writes it for
that angle: every box of objects and parts turned by the box rule, cut to
the canvas with parts held by their objects (``clip``), ``size`` that of the
canvas and, with ``oriented``, each object's ``robndbox``. Called with a
NumPy image (rows × columns × channels, uint8, red first as Pillow gives it)
and an N × 4 array of boxes (xmin, ymin, xmax, ymax), they give arrays back.

The pixels and boxes are the command's own, not a copy of its geometry
(kelvorin_transforms._command). A transform holds only its settings (and a
random one its draws): it pickles, so loader workers each get their own, and
the warp runs without the GIL.
"""

from __future__ import annotations

import os
import sys
import threading
import xml.etree.ElementTree as ET
from typing import Any, Sequence

import numpy as np
from PIL import Image

from kelvorin_transforms import _command

__all__ = ["Rotate", "RandomRotate"]

_CORNERS = ("xmin", "ymin", "xmax", "ymax")
_ROBNDBOX = ("cx", "cy", "w", "h", "angle")


def _fill(element: ET.Element, value: Any) -> None:
    """`element` made the XML of one value of a parsed annotation (VOCDetection's form)."""
    if not isinstance(value, dict):
        element.text = str(value)
        return
    for tag, child in value.items():
        for item in child if isinstance(child, list) else (child,):
            if type(item) is str:  # a leaf, most of a document: no call for it
                ET.SubElement(element, tag).text = item
            else:
                _fill(ET.SubElement(element, tag), item)


def _value(node: ET.Element) -> Any:
    """What VOCDetection parses an element with children into: their values by
    tag, a repeated tag's in a list and an annotation's objects always in one;
    a leaf's value is its text stripped, and a leaf without text is left out
    ("" is a text of white space, which VOC keeps)."""
    values: dict[str, Any] = {}
    repeated: set[str] = set()
    for child in node:
        if len(child):
            value = _value(child)
        elif child.text is not None:  # a leaf, most of a document: no call for it
            value = child.text.strip()
        else:
            continue
        tag = child.tag
        if tag in repeated:
            values[tag].append(value)
        elif tag in values:
            values[tag] = [values[tag], value]
            repeated.add(tag)
        else:
            values[tag] = value
    if node.tag == "annotation" and "object" not in repeated:
        values["object"] = [values["object"]] if "object" in values else []
    return values


def _parsed(node: ET.Element) -> dict[str, Any]:
    """An element as VOCDetection parses it, {tag: value}."""
    if len(node):
        return {node.tag: _value(node)}
    return {} if node.text is None else {node.tag: node.text.strip()}


def _document(target: Any) -> ET.Element:
    if not isinstance(target, dict) or len(target) != 1:
        raise TypeError(f"the target is a parsed annotation, a dict of one root (VOCDetection's), not {target!r:.60}")
    ((tag, value),) = target.items()
    root = ET.Element(tag)
    _fill(root, value)
    return root


class Rotate:
    """Turns a sample by `angle` degrees (counter-clockwise), as ``kelvorin rotate
    --angles ANGLE`` turns an entry.

    - boxes: the box rule, ``midpoints``, ``ellipse``, ``corners`` or ``masks`` (the
      box of the object's outline in its turned instance mask; from
      `voc_dir`/SegmentationObject/STEM.png in the VOC form, from `masks`'s
      first mask in the NumPy form);
    - clip: every box cut to the canvas, each object's box grown to hold its parts';
    - fill: ``black``, ``replicate``, ``reflect``, ``mean`` or ``"R,G,B"``;
    - interpolation: ``lanczos4``, ``cubic`` or ``linear``;
    - oriented: each object's exact turned rectangle as well (``robndbox``);
    - mask_fill: the label of a turned mask outside the picture.
    """

    _shared: tuple[tuple[Any, ...], Any] | None = None  # `_outputs`' (choices, outputs), once made

    def __init__(
        self, angle: float, *, boxes: str = "ellipse", clip: bool = True, fill: str = "black",
        interpolation: str = "lanczos4", oriented: bool = False, mask_fill: int = 0,
        voc_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        if boxes not in _command.BOX_RULES:
            raise ValueError(f"boxes: one of {', '.join(_command.BOX_RULES)}, not {boxes!r}")
        if interpolation not in _command.INTERPOLATIONS:
            raise ValueError(f"interpolation: one of {', '.join(_command.INTERPOLATIONS)}, not {interpolation!r}")
        if not isinstance(mask_fill, int) or not 0 <= mask_fill <= 255:
            raise ValueError(f"mask_fill: a label of 0 to 255, not {mask_fill!r}")
        self.angle = _command.named(_finite(angle, "angle"))
        self.boxes = boxes
        self.clip = bool(clip)
        self.fill = _command.fill_value(fill)
        self.interpolation = interpolation
        self.oriented = bool(oriented)
        self.mask_fill = mask_fill
        self.voc_dir = None if voc_dir is None else os.fspath(voc_dir)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("_shared", None)  # the private extension's outputs do not pickle; a copy makes its own
        return state

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.angle!r}, boxes={self.boxes!r}, clip={self.clip}, "
                f"fill={self.fill!r}, interpolation={self.interpolation!r}, oriented={self.oriented})")

    def __call__(self, image: Any, target: Any, masks: Any = None) -> tuple[Any, ...]:
        """(PIL image, parsed annotation) -> (turned PIL image, its annotation); or
        (image array, N × 4 boxes[, masks]) -> (turned array, turned boxes[, turned
        masks][, N × 5 robndboxes (cx, cy, w, h, angle) with `oriented`])."""
        return _turn(self, self.angle, image, target, masks)


class RandomRotate(Rotate):
    """Turns each sample by a new angle drawn from [-max_angle, max_angle] in tenths of
    a degree, 0 left out (as ``--random`` draws them), reproducibly from `seed`.

    Each loader worker draws its own angles: from `seed` and the seed torch gives the
    worker, which a ``torch.manual_seed`` (or the loader's ``generator``) fixes.
    Other options: those of `Rotate`.
    """

    def __init__(self, max_angle: float, *, seed: int | None = None, **options: Any) -> None:
        max_angle = _finite(max_angle, "max_angle")
        if not 0 < max_angle <= 180 or _command.tenths(max_angle) == 0:
            raise ValueError(f"max_angle: at least a tenth of a degree and at most 180, not {max_angle!r}")
        if seed is not None and not isinstance(seed, int):
            raise TypeError(f"seed: a whole number, not {seed!r}")
        super().__init__(0, **options)
        self.max_angle = max_angle
        self.seed = 0 if seed is None else seed
        self._worker: int | None = None
        self._draws = _command.Draws(max_angle, self.seed, "")
        self._locks: dict[int, threading.Lock] = {}

    def __getstate__(self) -> dict[str, Any]:
        state = super().__getstate__()
        del state["_locks"]  # a lock does not pickle; each copy draws under its own
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._locks = {}

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.max_angle!r}, seed={self.seed}, boxes={self.boxes!r}, "
                f"clip={self.clip}, fill={self.fill!r}, interpolation={self.interpolation!r}, "
                f"oriented={self.oriented})")

    def draw(self) -> int | float:
        """The next angle (as named in [0, 360)); each call advances the draws,
        one at a time when threads share the transform."""
        # A lock of each process's own: one forked while another thread held
        # the parent's would wait for it forever. setdefault is atomic, so
        # threads of a new process all take the same.
        pid = os.getpid()
        lock = self._locks.get(pid) or self._locks.setdefault(pid, threading.Lock())
        worker = _worker_seed()
        with lock:
            if worker != self._worker:  # a new loader worker: a stream of its own
                self._worker = worker
                self._draws = _command.Draws(self.max_angle, self.seed, f"worker {worker}")
            return self._draws.next()

    def __call__(self, image: Any, target: Any, masks: Any = None) -> tuple[Any, ...]:
        return _turn(self, self.draw(), image, target, masks)


def _worker_seed() -> int | None:
    """The seed of the torch loader worker running this, if any; torch is not imported
    here (a loader that uses none pays nothing)."""
    data = sys.modules.get("torch.utils.data")
    info = data.get_worker_info() if data is not None else None
    return None if info is None else int(info.seed)


def _finite(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: a number of degrees, not {value!r}")
    if not np.isfinite(value):
        raise ValueError(f"{name}: a finite number of degrees, not {value!r}")
    return int(value) if isinstance(value, (int, np.integer)) else float(value)


def _turn(t: Rotate, angle: int | float, image: Any, target: Any, masks: Any) -> tuple[Any, ...]:
    if isinstance(image, np.ndarray):
        return _turn_arrays(t, angle, image, target, masks)
    if masks is not None:
        raise TypeError("masks go with the NumPy form (an image array and a box array)")
    if not isinstance(image, Image.Image):
        raise TypeError(f"the image is a PIL image or a NumPy array, not {type(image).__name__}")
    src = np.asarray(image if image.mode == "RGB" else image.convert("RGB"))  # the command decodes in colour
    root = _document(target)
    filename = root.findtext("filename", "").strip()
    stem = os.path.splitext(os.path.basename(filename))[0]
    turned = _turned(t, angle, src, root, stem, None, filename or None)
    return _pil_image(turned), _parsed(root)


def _pil_image(turned: np.ndarray) -> Image.Image:
    """`turned` (rows × columns × 3, red first) as an RGB PIL image, copied in
    once; unlike ``Image.fromarray``, not filled with black first, as every
    pixel is written next."""
    height, width = turned.shape[:2]
    image = Image.new("RGB", (width, height), None)  # type: ignore[arg-type]  # None: left as allocated
    image.frombytes(turned)  # type: ignore[arg-type]  # any buffer: the stubs say bytes
    return image


def _turned(
    t: Rotate, angle: int | float, src: np.ndarray, root: ET.Element, stem: str, labels: np.ndarray | None,
    name: str | None,
) -> np.ndarray:
    """`src` turned by `angle` as the command turns it, and the annotation `root`
    rewritten for it in place (`name` calls it in messages)."""
    if t.boxes == "masks" and labels is None and t.voc_dir is None:
        raise ValueError('boxes="masks" needs voc_dir, the dataset folder holding SegmentationObject/')
    if t.boxes == "masks" and labels is None and not stem:
        raise ValueError('boxes="masks": the annotation names no filename, whose mask it would read')
    outputs = _outputs(t, stem, labels, root)
    turned = src.copy() if angle == 0 else outputs.rotate_image(src, float(angle))[0]  # the command's copy at 0
    outputs.rewrite_annotation(root, src, angle, turned, name)
    return turned  # type: ignore[no-any-return]


def _outputs(t: Rotate, stem: str, labels: np.ndarray | None, root: ET.Element) -> Any:
    """The command's outputs for one sample of `t`; made once and shared by every
    call and thread where they keep nothing of a sample (`_command.shareable`)."""
    choices = (t.interpolation, _command.red_first(t.fill), t.boxes, t.clip, t.voc_dir, t.oriented)
    shared = t._shared
    if shared is not None and shared[0] == choices:
        return shared[1]
    interpolation, fill, boxes, clip, voc_dir, oriented = choices
    outputs = _command.outputs(interpolation, fill, boxes, clip, voc_dir, stem, labels, root, oriented)
    if _command.shareable(fill, boxes, oriented):
        t._shared = choices, outputs
    return outputs


def _turn_arrays(t: Rotate, angle: int | float, image: np.ndarray, boxes: Any, masks: Any) -> tuple[Any, ...]:
    if image.dtype != np.uint8 or image.ndim != 3 or image.shape[2] not in (1, 3, 4):
        raise ValueError(f"the image is rows × columns × 1, 3 or 4 channels of uint8, not {image.dtype} {image.shape}")
    if np.size(boxes) and (np.ndim(boxes) != 2 or np.shape(boxes)[1] != 4):
        raise ValueError(f"boxes: an N × 4 array (xmin, ymin, xmax, ymax), not of shape {np.shape(boxes)}")
    corners = np.asarray(boxes, np.float64).reshape(-1, 4) if np.size(boxes) else np.empty((0, 4))
    single = isinstance(masks, np.ndarray) and masks.ndim == 2
    label_masks: Sequence[np.ndarray] = [] if masks is None else [masks] if single else list(masks)
    for mask in label_masks:
        if mask.shape != image.shape[:2]:
            raise ValueError(f"a mask of shape {mask.shape} for an image of {image.shape[1]}×{image.shape[0]}")
    src = np.ascontiguousarray(image)
    root = ET.Element("annotation")
    for box in corners:
        obj = ET.SubElement(ET.SubElement(root, "object"), "bndbox")
        for tag, value in zip(_CORNERS, box):
            ET.SubElement(obj, tag).text = repr(float(value))
    instance = np.asarray(label_masks[0]) if t.boxes == "masks" and label_masks else None
    if t.boxes == "masks" and instance is None:
        raise ValueError('boxes="masks" needs masks: the instance mask first')
    turned = _turned(t, angle, src, root, "", instance, "boxes")
    out_boxes = np.array([[float(obj.findtext(f"bndbox/{tag}", "nan")) for tag in _CORNERS]
                          for obj in root.iter("object")], np.float64).reshape(-1, 4)
    result: tuple[Any, ...] = (turned, out_boxes)
    if masks is not None:
        turned_masks = [m.copy() if angle == 0 else _command.turned_mask(m, angle, t.mask_fill) for m in label_masks]
        result += (turned_masks[0] if single else turned_masks,)
    if t.oriented:
        result += (np.array([[float(obj.findtext(f"robndbox/{tag}", "nan")) for tag in _ROBNDBOX]
                             for obj in root.iter("object")], np.float64).reshape(-1, 5),)
    return result
