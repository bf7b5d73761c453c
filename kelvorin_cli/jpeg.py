"""JPEG files edited as bytes: the EXIF orientation set to 1 without decoding the picture.

Loaders disagree about the EXIF orientation tag: OpenCV's reader turns the
picture as the tag says, Pillow and torchvision's readers show the stored
pixels. The walk decodes every source in its stored pixel order (as
annotation tools label it), so an output that keeps a tag other than 1 looks
turned to some loaders and its boxes misplaced. Setting the tag's value in
place keeps every other byte, the compressed picture among them.
"""

from __future__ import annotations

import struct

from kelvorin_cli.errors import KelvorinError

SOI = b"\xff\xd8"
EXIF_HEADER = b"Exif\x00\x00"
ORIENTATION = 0x0112
UPRIGHT = 1
_SHORT, _LONG = 3, 4  # TIFF field types
_APP1, _SOS, _EOI = 0xE1, 0xDA, 0xD9
_STANDALONE = {0x01, *range(0xD0, 0xD8)}  # markers without a length (TEM, RSTn)


class Unreadable(KelvorinError, ValueError):
    """The file's segments or its Exif block are not laid out as JPEG and TIFF define them."""


def upright(data: bytes) -> bytes:
    """`data`, a JPEG file, with the orientation of every Exif block's first
    directory (the one readers take) set to 1; the same bytes where there is
    none. Unreadable where the markers or the Exif block do not hold together,
    or an orientation entry is of a type that cannot hold 1 in place."""
    if not data.startswith(SOI):
        raise Unreadable("no JPEG start marker")
    out = bytearray(data)
    position = len(SOI)
    while True:
        if position + 2 > len(data) or data[position] != 0xFF:
            raise Unreadable(f"no marker at byte {position}")
        marker = data[position + 1]
        if marker == 0xFF:  # a fill byte before the marker
            position += 1
            continue
        if marker in _STANDALONE:
            position += 2
            continue
        if marker in (_SOS, _EOI):  # the headers end; the picture is not touched
            return bytes(out)
        if position + 4 > len(data):
            raise Unreadable(f"segment at byte {position} cut short")
        (length,) = struct.unpack_from(">H", data, position + 2)
        start, end = position + 4, position + 2 + length
        if length < 2 or end > len(data):
            raise Unreadable(f"segment at byte {position} runs past the file")
        if marker == _APP1 and data[start:end].startswith(EXIF_HEADER):
            _set_upright(out, start + len(EXIF_HEADER), end)
        position = end


def _set_upright(out: bytearray, tiff: int, end: int) -> None:
    """Every orientation entry of the first directory of the TIFF block at
    out[tiff:end] set to 1."""
    order = bytes(out[tiff : tiff + 2])
    if order not in (b"II", b"MM"):
        raise Unreadable("Exif block without a TIFF byte order")
    endian = "<" if order == b"II" else ">"

    def read(fmt: str, at: int) -> int:
        if at < tiff or at + struct.calcsize(fmt) > end:
            raise Unreadable("Exif directory runs past its segment")
        return int(struct.unpack_from(endian + fmt, out, at)[0])

    directory = tiff + read("I", tiff + 4)
    for k in range(read("H", directory)):
        entry = directory + 2 + 12 * k
        if read("H", entry) != ORIENTATION:
            continue
        kind, count = read("H", entry + 2), read("I", entry + 4)
        if count != 1 or kind not in (_SHORT, _LONG):
            raise Unreadable(f"orientation entry of type {kind}, count {count}")
        fmt = "H" if kind == _SHORT else "I"
        read(fmt, entry + 8)  # bounds
        struct.pack_into(endian + fmt, out, entry + 8, UPRIGHT)
