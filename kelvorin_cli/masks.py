"""Label masks (SegmentationClass/, SegmentationObject/) turned with their images, and the segmented flag.

A mask is turned by the very frame of its image: the module's own
``rotate_image`` with nearest-neighbour interpolation (so label values are
kept, never blended) and a warp that fills the canvas outside the picture
with one label. There is no second
copy of the geometry here. Masks are read and written with Pillow, which
keeps a palette PNG's indices as indices and its palette as it is.
"""

from __future__ import annotations

import functools
import os
from typing import Callable, Sequence

import cv2
import numpy as np
from PIL import Image

from kelvorin_cli.files import atomic_file, exists_regular, write_bytes
from kelvorin_cli.layout import IMAGES, MASK_FOLDERS
from kelvorin_cli.naming import output_name
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.bodies import Outputs, failure_note


@functools.cache
def _mask_outputs(fill: int) -> Outputs:
    """The module's bodies with nearest-neighbour and a border of `fill`."""

    def warp_affine(src: np.ndarray, matrix: np.ndarray, size: tuple[int, int], flags: int) -> np.ndarray:
        return cv2.warpAffine(src, matrix, size, flags=flags, borderMode=cv2.BORDER_CONSTANT, borderValue=fill)

    return Outputs(warp=warp_affine, interpolation=cv2.INTER_NEAREST)


def turn_mask(mask: np.ndarray, angle: float, fill: int = 0) -> np.ndarray:
    """`mask` (rows × columns of labels) turned by `angle` degrees onto the canvas
    of its image turned by the module's ``rotate_image``; outside the picture: `fill`."""
    turned, _, _ = _mask_outputs(fill).rotate_image(mask[:, :, np.newaxis], float(angle))
    return turned.reshape(turned.shape[:2])


def finish_entry(
    entry: str, in_dir: str, out_dir: str, settings: RunSettings, angles: Sequence[int | float],
    held: Callable[[], bool] | None = None,
) -> tuple[int, int]:
    """After the outputs of `entry` at `angles` (a task's share of the walk's): its
    masks turned for every one of them whose image was made, while `held()`
    (where given) says the run still holds OUT. Returns (masks written, masks
    skipped because they exist)."""
    stem = os.path.splitext(entry)[0]
    written = skipped = 0
    for folder in mask_folders(in_dir, stem):
        w, s = _write_masks(stem, folder, in_dir, out_dir, settings.mask_fill, angles, held)
        written, skipped = written + w, skipped + s
    return written, skipped


def mask_folders(in_dir: str, stem: str) -> list[str]:
    """The mask folders of IN that hold a mask of `stem`."""
    return [f for f in MASK_FOLDERS if os.path.isfile(os.path.join(in_dir, f, f"{stem}.png"))]


def _write_masks(
    stem: str, folder: str, in_dir: str, out_dir: str, fill: int, angles: Sequence[int | float],
    held: Callable[[], bool] | None = None,
) -> tuple[int, int]:
    source = os.path.join(in_dir, folder, f"{stem}.png")
    if held is not None and not held():
        return 0, 0
    os.makedirs(os.path.join(out_dir, folder), exist_ok=True)
    written = skipped = 0
    mask: Image.Image | None = None
    for angle in angles:
        if held is not None and not held():
            break
        name = output_name(stem, angle)
        target = os.path.join(out_dir, folder, f"{name}.png")
        if exists_regular(target):  # anything but a regular file is refused, not skipped
            skipped += 1
            continue
        if not os.path.exists(os.path.join(out_dir, IMAGES, f"{name}.jpg")):
            continue  # the walk did not make this image: no frame to follow
        try:
            if angle == 0:  # the image is a copy, so is its mask
                with open(source, "rb") as stream:
                    write_bytes(target, stream.read())
            else:
                if mask is None:
                    with Image.open(source) as opened:
                        mask = opened.copy()  # decoded once; the palette and info come along
                turned = turn_mask(np.asarray(mask), angle, fill)
                _write_like(target, turned, mask)
        except Exception as exc:
            exc.add_note(failure_note(stem, angle, source))
            raise
        written += 1
    return written, skipped


def _write_like(path: str, labels: np.ndarray, like: Image.Image) -> None:
    """Writes `labels` as a PNG of the mode, palette and transparency of `like`."""
    image = Image.fromarray(labels)
    palette = like.getpalette() if like.mode == "P" else None
    if palette is not None:
        image.putpalette(palette)  # makes it a palette image: indices stay indices
    extra = {"transparency": like.info["transparency"]} if "transparency" in like.info else {}
    with atomic_file(path) as stream:
        # zlib level 3, not Pillow's 6: measured on the sample's 800x600 masks
        # turned by 30 degrees, 1.9 ms a mask instead of 6.9 ms, files 12.6 KB
        # instead of 7.9 KB; encoding was most of the masks' time.
        image.save(stream, format="PNG", compress_level=3, **extra)
