"""How the command runs the module's code: its bodies, with the command's choices as arguments.

The private extension ``_kelvorin_bodies`` is built from the module's C++
sources. Its ``Outputs`` holds the command's choices for its outputs, each a
named, typed parameter whose default is the module's own behaviour (an
unknown name is a TypeError), and hands them to the bodies as they make one
output: ``make_output(in_dir, out_dir, name, angle, image=None)`` writes the
image and the annotation of an entry at one angle and says what it did
("written" or "skipped"), printing nothing. The module ``kelvorin`` is never
touched. What the command chooses:

- ``imread``: OpenCV's, each source decoded once for all its angles (`decode_once`);
- ``warp`` and ``interpolation``: the kernel's warp with the run's fill
  (`run_warp`), and the run's filter, a value (`filter_flag`);
- ``parse``: ElementTree's, each source annotation read once (`read_once`);
- ``copy``: the copy of the image at 0 degrees made to look as the turned
  images do to every loader (`upright_copy`);
- ``exists``: only a regular file exists at an output name (files.exists_regular);
- ``box_rule`` and ``start_annotation``: the run's box rule, told what each
  box belongs to and where each annotation starts (kelvorin_cli.boxes);
- ``edit``: the command's edit of every annotation, with which the annotation
  of the copy at 0 degrees is rewritten too (kelvorin_cli.edits);
- ``publish`` and ``sync_directories``: each filled temporary file is handed to
  ``publish(fd, temporary, final_path, note)`` instead of being synced, closed
  and renamed in line, and the syncs of the output directories are left to the
  caller (kelvorin_cli.publisher does both on a thread while the next output
  is computed).

``rotation_frame(w, h, angle)`` is the matrix and canvas of ``rotate_image``,
``rotate_xml`` the module's own box rule, and ``failure_note`` the note of a
failed output ("entry …, angle …, file …").
"""

from __future__ import annotations

import io
import shutil
import warnings
from typing import Any, Callable

import cv2
import kelvorin_warp
from _kelvorin_bodies import Outputs, failure_note, rotate_xml, rotation_frame
from PIL import Image

from kelvorin_cli import jpeg
from kelvorin_cli.files import open_regular
from kelvorin_cli.fills import filled_warp

__all__ = ["Outputs", "failure_note", "rotate_xml", "rotation_frame"]

WRITTEN, SKIPPED = "written", "skipped"  # what make_output returns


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


def kernel_warps(interpolation: str) -> bool:
    """Whether the kernel, not OpenCV, warps with this filter (on one thread)."""
    return interpolation == "lanczos4"


def filter_flag(interpolation: str) -> int:
    """OpenCV's flag of the filter named `interpolation` (settings.INTERPOLATIONS)."""
    return int(getattr(cv2, f"INTER_{interpolation.upper()}"))


def run_warp(fill: str = "black") -> Callable[..., Any]:
    """The warp of a run: the vectorised Lanczos-4 kernel, which gives the bytes
    of OpenCV's warp for 8-bit images several times faster and hands every other
    call (other filters, types, borders) to OpenCV; beyond the picture the run's
    `fill` (kelvorin_cli.fills; black, the module's border, leaves the warp as
    the module calls it)."""
    warp = kelvorin_warp.warp_affine
    return warp if fill == "black" else filled_warp(warp, fill)


# How the walk decodes a source: in its stored pixel order, in colour.
STORED_COLOUR = cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR


def upright_copy(imread: Callable[..., Any], imwrite: Callable[..., Any], image: str) -> Callable[[str, str], None]:
    """The copy of a piece: its copy of `image` (the entry's source, at 0
    degrees) looks to every loader as the turned images do, in stored pixel
    order and in 3 channels. A colour JPEG stays its bytes, with an EXIF
    orientation set to 1 (`jpeg.upright`); any other (grey, CMYK, or a JPEG
    whose headers do not hold together) is decoded by `imread` and encoded by
    `imwrite` as the turned images are, the decode left in `imread`'s cache
    for the output's own. Other files are copied as they are."""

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
        img = imread(source, STORED_COLOUR)
        if img is None:
            raise OSError(f"cannot read image {source!r}")
        if not imwrite(target, img):
            raise OSError(f"could not write image {target!r}")

    return copy
