"""How the command runs the module's code: its bodies on namespaces of the command's own.

The private extension ``_kelvorin_steps`` is built from the module's C++
sources. Its ``namespace()`` gives a new namespace laid out as the module's
(``cv2``, ``np``, ``os``, ``ET``, ...) with new function objects of the
module's bodies bound to it, each reading it at every use as the module's
bodies read the module. So the command puts its choices into a namespace it
owns, and the module ``kelvorin`` is never touched:

- ``cv2``: OpenCV with the warp kernel, the run's filter, its fill and a
  decode cache (`opencv`);
- ``box_rule``: the run's box rule, which ``rotate_step``'s annotation
  rewrite calls with the kind and object of every box (kelvorin_cli.boxes);
- ``edit_annotation``: the command's edit of every annotation, with which the
  annotation of the copy at 0 degrees is rewritten too (kelvorin_cli.edits);
- ``ET``: ElementTree reading each source annotation once (`read_once`);
- ``shutil``: the copy of the image at 0 degrees made to look as the turned
  images do to every loader (`upright_copies`);
- ``os``: the module's, but only a regular file exists at an output name
  (`_OWN_OS`);
- ``publish`` and ``sync_directories``: the step hands each filled temporary
  file to ``publish(fd, temporary, final_path)`` instead of syncing, closing
  and renaming it itself, and with ``sync_directories`` false leaves the syncs
  of the output directories to the caller (kelvorin_cli.publisher does both
  on a thread while the next output is computed).

``rotate_step(in_dir, out_dir, name, angle, image=None)`` makes one output of
the walk and says what it did ("written" or "skipped"), printing nothing;
``rotation_frame(w, h, angle)`` is the matrix and canvas of ``rotate_image``.
"""

from __future__ import annotations

import functools
import io
import os
import shutil
import warnings
import xml.etree.ElementTree as ET
from typing import Any, Callable

import _kelvorin_steps
import cv2
import kelvorin_warp
from PIL import Image

from kelvorin_cli import jpeg
from kelvorin_cli.files import exists_regular, open_regular
from kelvorin_cli.fills import filled_warp

WRITTEN, SKIPPED = "written", "skipped"  # what rotate_step returns


class Overlay:
    """`base` with some attributes replaced: what a namespace's ``cv2`` is."""

    def __init__(self, base: Any, **replaced: Any) -> None:
        self._base = base
        self.__dict__.update(replaced)

    def __getattr__(self, name: str) -> Any:  # only for what was not replaced
        return getattr(self._base, name)


def decode_once(imread: Any) -> Any:
    """`imread` that decodes each source once and hands the same image to every
    angle after the first, as long as the calls stay with one source (the same
    arguments: path and flags).

    Only the last source is held, so memory stays that of one image. Sharing
    the array is safe: the bodies only read it.
    """
    last: list[Any] = [None, None]  # arguments, image

    def imread_once(*args: Any) -> Any:
        if last[0] != args or last[1] is None:
            last[:] = args, None  # the old image goes before the new one is decoded
            last[1] = imread(*args)
        return last[1]

    return imread_once


def read_once(parse: Callable[[Any], Any]) -> Callable[[str], Any]:
    """`parse` (ElementTree's) that reads each file once and parses a new tree
    from its bytes at every call, as long as the calls stay with one file: each
    angle's rewrite changes its own tree. Parsing the held bytes again is
    cheaper than copying a parsed tree (copy.deepcopy takes 1.4 times a parse
    of a VOC annotation and 3 times one of 500 objects, bench/annotation.py)."""
    last: list[Any] = [None, b""]  # path, its bytes

    def parse_once(path: str) -> Any:
        if last[0] != path:
            last[0] = None  # a failed read keeps nothing
            with open_regular(path) as source:
                last[1] = source.read()
            last[0] = path
        return parse(io.BytesIO(last[1]))

    return parse_once


def element_tree() -> Overlay:
    """ElementTree as a piece of work's bodies see it: each source read once."""
    return Overlay(ET, parse=read_once(ET.parse))


def kernel_warps(interpolation: str) -> bool:
    """Whether the kernel, not OpenCV, warps with this filter (on one thread)."""
    return interpolation == "lanczos4"


def opencv(interpolation: str, fill: str = "black") -> Overlay:
    """OpenCV as a piece of work's bodies see it: the run's filter where they
    ask for Lanczos-4, a decode cache, and the vectorised Lanczos-4 kernel,
    which gives the bytes of OpenCV's warp for 8-bit images several times
    faster and hands every other call (other filters, types, borders) to
    OpenCV; beyond the picture the run's `fill` (kelvorin_cli.fills; black,
    the module's border, leaves the warp as the module calls it)."""
    warp = kelvorin_warp.warp_affine
    return Overlay(
        cv2,
        imread=decode_once(cv2.imread),
        INTER_LANCZOS4=getattr(cv2, f"INTER_{interpolation.upper()}"),
        warpAffine=warp if fill == "black" else filled_warp(warp, fill),
    )


# How the walk decodes a source: in its stored pixel order, in colour.
STORED_COLOUR = cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR


def upright_copies(opencv: Any, image: str) -> Overlay:
    """shutil as a piece's bodies see it: its copy of `image` (the entry's
    source, at 0 degrees) looks to every loader as the turned images do, in
    stored pixel order and in 3 channels. A colour JPEG stays its bytes, with
    an EXIF orientation set to 1 (`jpeg.upright`); any other (grey, CMYK, or a
    JPEG whose headers do not hold together) is decoded and encoded by
    `opencv` as the turned images are, the decode left in its cache for the
    step's own. Other files are copied as they are."""

    def copy(source: str, target: str) -> None:
        if source != image:
            shutil.copy(source, target)
            return
        with open_regular(source) as stream:
            data = stream.read()
        try:
            with warnings.catch_warnings():  # of a damaged Exif block, which the copy does not need
                warnings.simplefilter("ignore")
                with Image.open(io.BytesIO(data)) as picture:
                    colour = picture.format == "JPEG" and picture.mode == "RGB"
            if colour:
                data = jpeg.upright(data)
        except (OSError, ValueError):
            colour = False  # the decoder says what is wrong, if anything
        if colour:
            with open(target, "wb") as out:
                out.write(data)
            return
        img = opencv.imread(source, STORED_COLOUR)
        if img is None:
            raise OSError(f"cannot read image {source!r}")
        if not opencv.imwrite(target, img):
            raise OSError(f"could not write image {target!r}")

    return Overlay(shutil, copy=copy)


# The step skips an output whose files exist and replaces one that does not:
# through this ``os`` only a regular file exists, and a link, FIFO, device or
# directory at an output name is refused (NotRegularFile), neither skipped
# nor replaced. The step's only ``os.path.exists`` calls are at output names.
_OWN_OS = Overlay(os, path=Overlay(os.path, exists=exists_regular))


def namespace(
    opencv: Any = cv2, box_rule: Any = None, edit_annotation: Any = None, element_tree: Any = None,
    publish: Any = None, sync_directories: bool = True, copies: Any = None,
) -> dict[str, Any]:
    """A new namespace of the module's bodies with this ``cv2``, box rule, edit,
    ElementTree, publish, syncs and ``shutil`` (`copies`; see above; None: the
    module's own)."""
    names = _kelvorin_steps.namespace()
    names["cv2"] = opencv
    names["os"] = _OWN_OS
    options = (("box_rule", box_rule), ("edit_annotation", edit_annotation), ("ET", element_tree),
               ("publish", publish), ("shutil", copies))
    for name, value in options:
        if value is not None:
            names[name] = value
    if not sync_directories:
        names["sync_directories"] = False
    return names


@functools.cache
def module_bodies() -> dict[str, Any]:
    """The module's bodies as the module runs them (OpenCV itself, no box rule),
    for the geometry the box rules share with the images: read, never changed."""
    return namespace()
