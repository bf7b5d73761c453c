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
- ``parse``: ElementTree's, each source annotation read and parsed once, its tree
  given back as parsed at every angle and written in one piece (`read_once`);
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
import os
import shutil
import warnings
import xml.etree.ElementTree as ET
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


class HeldTree(ET.ElementTree):
    """A piece's parsed annotation, given back as parsed at each `read_once`
    call. Written to a file name with ElementTree's defaults, it is serialised
    by ElementTree's own serialiser into one string, encoded at once and
    written into the file without truncating it first: the text file that
    ``ElementTree.write`` opens takes a call per fragment, and on ext4 a file
    opened with O_TRUNC is flushed to the disk as it is closed
    (docs/performance.md). Any other call is ElementTree's."""

    def write(self, file_or_filename: Any, *args: Any, **kwargs: Any) -> None:  # type: ignore[override]
        if args or kwargs or not isinstance(file_or_filename, str):
            super().write(file_or_filename, *args, **kwargs)
            return
        root = self.getroot()
        qnames, namespaces = ET._namespaces(root)  # type: ignore[attr-defined]
        parts: list[str] = []
        ET._serialize_xml(parts.append, root, qnames, namespaces,  # type: ignore[attr-defined]
                          short_empty_elements=True)
        # ElementTree's defaults: US-ASCII with character references, no
        # declaration, newlines as the system writes text.
        text = "".join(parts)
        if os.linesep != "\n":
            text = text.replace("\n", os.linesep)
        write_file(file_or_filename, text.encode("us-ascii", "xmlcharrefreplace"))


def write_file(path: str, data: bytes) -> None:
    """`data` as the whole of the file `path` (made if missing, as ``open(path, "w")``
    makes it), emptied first only if it holds anything."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        if os.fstat(fd).st_size:
            os.ftruncate(fd, 0)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


class _Pristine:
    """What every element of a parsed tree was, to give the tree back so."""

    def __init__(self, root: ET.Element) -> None:
        self._elements = [(e, e.tag, e.text, e.tail, dict(e.attrib), list(e)) for e in root.iter()]

    def restore(self) -> None:
        for element, tag, text, tail, attrib, children in self._elements:
            element.tag, element.text, element.tail = tag, text, tail
            if element.attrib != attrib:
                element.attrib = dict(attrib)
            if list(element) != children:  # Elements compare by identity
                element[:] = children


def read_once(parse: Callable[[Any], Any]) -> Callable[[str], Any]:
    """`parse` (ElementTree's) that reads and parses each file once, as long as
    the calls stay with one file, and at every call gives back the tree as
    parsed: each angle's rewrite changes the tree, and only the elements'
    tags, texts, tails, attributes and children can change, which are put
    back as they were (8 us on a VOC annotation against 24 us for a parse of
    its bytes; a copy.deepcopy takes 1.4 times a parse, bench/annotation.py).
    A tree is a `HeldTree`, whose write is faster and writes the same bytes.
    Only one tree is held at a time: the caller is done with the last one
    when it asks again."""
    last: list[Any] = [None, None, None]  # path, its tree, what the tree was

    def parse_once(path: str) -> Any:
        if last[0] != path:
            last[:] = None, None, None  # a failed read or parse keeps nothing
            with open_regular(path) as source:
                data = source.read()
            tree = parse(io.BytesIO(data))
            held = HeldTree(tree.getroot())
            last[:] = path, held, _Pristine(held.getroot())
            return held
        last[2].restore()
        return last[1]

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
