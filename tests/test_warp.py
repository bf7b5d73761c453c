"""kelvorin_warp: the Lanczos-4 warp kernel gives exactly cv2.warpAffine's bytes, on every
instruction set this CPU has; warp_affine hands every other call to cv2; the instruction set is
chosen by the CPU or forced by KELVORIN_WARP_ISA."""

import ast
import os
import subprocess
import sys
import threading
from pathlib import Path

import cv2
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvorin
import kelvorin_warp

LANCZOS = cv2.INTER_LANCZOS4
ALL_ISAS = ["scalar", "sse41", "avx2", "avx512"]
HERE = kelvorin_warp.available_isas()
ISAS = [pytest.param(name, marks=pytest.mark.skipif(name not in HERE,
                                                    reason=f"this CPU lacks {name}"))
        for name in ALL_ISAS]
STUB = Path(__file__).resolve().parent.parent / "kelvorin_warp-stubs" / "__init__.pyi"


def image(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


def assert_same_as_cv2(src, matrix, size, isa):
    expected = cv2.warpAffine(src, matrix, size, flags=LANCZOS)
    got = kelvorin_warp.warp_lanczos4(src, matrix, size, isa=isa)
    assert_equal_images(got, expected)


def assert_equal_images(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    mismatches = np.argwhere(got != expected)
    assert mismatches.size == 0, (
        f"{len(mismatches)} elements differ, first at {tuple(mismatches[0])}: "
        f"{got[tuple(mismatches[0])]} != {expected[tuple(mismatches[0])]}")


def rotation(shape, angle, scale=1.0):
    h, w = shape[:2]
    return cv2.getRotationMatrix2D((w / 2, h / 2), angle, scale)


def affine(a, b, c, d, e, f):
    return np.array([[a, b, c], [d, e, f]], dtype=np.float64)


def shift(tx, ty):
    return affine(1, 0, tx, 0, 1, ty)


# id: (source shape, matrix, output (width, height))
CASES = {
    "1x1": ((1, 1, 3), shift(0, 0), (1, 1)),
    "1x1 gray onto 5x4": ((1, 1), rotation((1, 1), 45), (5, 4)),
    "1x1 one channel": ((1, 1, 1), shift(2.3, 1.6), (5, 4)),
    "7x300 turned 30": ((7, 300, 3), rotation((7, 300), 30), (300, 160)),
    "7x300 four channels turned 90": ((7, 300, 4), rotation((7, 300), 90), (7, 300)),
    "angle 0": ((40, 50, 3), rotation((40, 50), 0), (50, 40)),
    "angle 90": ((40, 50, 3), rotation((40, 50), 90), (40, 50)),
    "angle 180": ((40, 50, 3), rotation((40, 50), 180), (50, 40)),
    "angle 270": ((40, 50, 1), rotation((40, 50), 270), (40, 50)),
    "angle 45": ((40, 50, 4), rotation((40, 50), 45), (64, 64)),
    "angle 1e-7": ((40, 50, 3), rotation((40, 50), 1e-7), (50, 40)),
    "angle -1e-7": ((40, 50, 3), rotation((40, 50), -1e-7), (50, 40)),
    "angle -30": ((40, 50), rotation((40, 50), -30), (60, 60)),
    "scale 0.37": ((40, 50, 3), rotation((40, 50), 20, 0.37), (50, 40)),
    "scale 2.5": ((40, 50, 3), rotation((40, 50), 20, 2.5), (50, 40)),
    "shear and stretch": ((30, 40, 3), affine(1.3, 0.2, 3, -0.1, 0.7, -2), (50, 45)),
    "mirror": ((30, 40, 3), affine(-1, 0, 39, 0, 1, 0), (40, 30)),
    # Inverse maps that land on the rounding points between sub-pixel positions, on them, and on
    # half pixels.
    "half sub-pixel steps": ((30, 40, 3), shift(1 / 64, 3 / 64), (40, 30)),
    "negative half sub-pixel steps": ((30, 40, 3), shift(-1 / 64, -5 / 64), (40, 30)),
    "whole sub-pixel steps": ((30, 40, 3), shift(1 / 32, -7 / 32), (40, 30)),
    "half pixels": ((30, 40, 3), shift(0.5, -0.5), (40, 30)),
    "whole pixels": ((30, 40, 3), shift(-3, 2), (40, 30)),
    # The inverse map steps by 1/32 pixel: all 32 x 32 coefficient windows.
    "every sub-pixel position": ((8, 8, 3), affine(32, 0, 0, 0, 32, 0), (96, 96)),
    "canvas larger than the source": ((20, 30, 3), rotation((20, 30), 30), (90, 70)),
    # Rows cut by tile edges (every 96 pixels across with three channels, 512 with one, 128 with
    # four; 256 down) into parts that end in partial groups of eight; each channel count stores
    # its groups its own way.
    "across tile edges, one channel": ((60, 90), rotation((60, 90), -20, 2.5), (133, 300)),
    "across wide tile edges, one channel": ((60, 90), rotation((60, 90), 15, 9.0), (1037, 300)),
    "across tile edges, three channels": ((60, 90, 3), rotation((60, 90), 10, 3.0), (261, 270)),
    "across tile edges, four channels": ((60, 90, 4), rotation((60, 90), 50, 2.0), (395, 20)),
    "canvas smaller than the source": ((60, 80, 3), rotation((60, 80), 10), (13, 9)),
    "wholly outside": ((20, 30, 3), shift(1e6, 0), (30, 20)),
    "beyond the int range": ((20, 30, 3), shift(1e12, -1e12), (30, 20)),
    "tiny scale": ((20, 30, 3), affine(1e-9, 0, 0, 0, 1e-9, 0), (30, 20)),
    "huge scale": ((20, 30, 3), affine(1e9, 0, 0, 0, 1e9, 0), (30, 20)),
    "singular": ((20, 30, 3), np.zeros((2, 3)), (30, 20)),
    "not a number": ((20, 30, 3), affine(np.nan, 0, 0, 0, 1, 0), (30, 20)),
    "infinite": ((20, 30, 3), shift(np.inf, -np.inf), (30, 20)),
    "float32 matrix": ((40, 50, 3), rotation((40, 50), 33, 1.2).astype(np.float32), (60, 60)),
    "unaligned strided matrix": ((40, 50, 3), np.frombuffer(
        b"\0" + np.hstack([rotation((40, 50), 33), np.ones((2, 1))]).tobytes(), np.float64,
        offset=1).reshape(2, 4)[:, :3], (60, 60)),
    # Output positions past 32767 saturate to it, as OpenCV keeps them in shorts.
    "widest source": ((2, 32766, 1), shift(1.3, 0.2), (40000, 2)),
    # The widest whose windows that touch it are never saturated, and one pixel wider.
    "widest unsaturated source": ((3, 32764, 3), shift(-2.7, 0.4), (32780, 3)),
    "one wider": ((3, 32765, 3), shift(-2.7, 0.4), (32780, 3)),
    "one taller": ((32765, 3, 1), shift(0.4, -2.7), (3, 32780)),
    "output wider than a short": ((20, 30, 3), affine(0.001, 0, 0, 0, 1, 0), (40000, 3)),
}


@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_edge_cases_match_cv2(case, isa):
    shape, matrix, size = case
    assert_same_as_cv2(image(shape), matrix, size, isa)


BORDERS = {
    "black": (cv2.BORDER_CONSTANT, 0),
    "grey scalar": (cv2.BORDER_CONSTANT, 127.5),
    "colour": (cv2.BORDER_CONSTANT, (255, 16, 200)),
    "four values": (cv2.BORDER_CONSTANT, [3, 250, 77, 140]),
    "two values, out of range": (cv2.BORDER_CONSTANT, (300.0, -7)),
    "replicate": (cv2.BORDER_REPLICATE, 0),
    "reflect101": (cv2.BORDER_REFLECT_101, (9, 9, 9)),
}


def canvas_turn(shape, angle, scale=1.0, grow=1.5):
    """A turn about the centre onto a canvas `grow` times the source, shifted to its centre."""
    h, w = shape[:2]
    size = (max(1, round(w * grow)), max(1, round(h * grow)))
    matrix = cv2.getRotationMatrix2D((w / 2, h / 2), angle, scale)
    matrix[:, 2] += (size[0] / 2 - w / 2, size[1] / 2 - h / 2)
    return matrix, size


# id: (source shape, angle, scale, canvas growth); the windows of the far corners lie beyond the
# padded copy (repeated reflections, mirrored windows).
BORDER_WARPS = {
    "1x1": ((1, 1), 30, 1.0, 5),
    "1x9 turned 90": ((1, 9), 90, 1.0, 2),
    "9x1 turned 22.5": ((9, 1), 22.5, 1.0, 3),
    "3x5 shrunk": ((3, 5), 30, 0.2, 4),
    "40x50 at 0": ((40, 50), 0, 1.0, 1.5),
    "40x50 at 90": ((40, 50), 90, 1.0, 1.5),
    "40x50 at 30": ((40, 50), 30, 1.0, 1.5),
    "40x50 at 22.5, scale 0.3": ((40, 50), 22.5, 0.3, 1.5),
    "31x17 at -75, scale 2.2": ((31, 17), -75, 2.2, 1.2),
    "375x500 at 30": ((375, 500), 30, 1.0, 1.3),
}


@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("border", BORDERS.values(), ids=BORDERS.keys())
@pytest.mark.parametrize("warp", BORDER_WARPS.values(), ids=BORDER_WARPS.keys())
def test_border_modes_match_cv2(warp, border, channels, isa):
    shape, angle, scale, grow = warp
    mode, value = border
    src = image(shape + (channels,), seed=channels)
    matrix, size = canvas_turn(shape, angle, scale, grow)
    expected = cv2.warpAffine(src, matrix, size, flags=LANCZOS, borderMode=mode,
                              borderValue=value)
    got = kelvorin_warp.warp_lanczos4(src, matrix, size, isa=isa, border_mode=mode,
                                      border_value=value)
    assert_equal_images(got, expected.reshape(got.shape))


# Positions past 32767 saturate; on sources up to 32765 pixels across (or down), BORDER_REPLICATE
# clamps their windows to the copy's outermost ones all the same.
@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("border", BORDERS.values(), ids=BORDERS.keys())
@pytest.mark.parametrize("length", [32765, 32766])
@pytest.mark.parametrize("across", [True, False], ids=["across", "down"])
def test_border_modes_on_the_longest_sources_match_cv2(across, length, border, isa):
    mode, value = border
    if across:
        shape, matrix, size = (2, length), shift(-2.7, 0.4), (32790, 3)
    else:
        shape, matrix, size = (length, 2), shift(0.4, -2.7), (3, 32790)
    src = image(shape, seed=length)
    expected = cv2.warpAffine(src, matrix, size, flags=LANCZOS, borderMode=mode,
                              borderValue=value)
    got = kelvorin_warp.warp_lanczos4(src, matrix, size, isa=isa, border_mode=mode,
                                      border_value=value)
    assert_equal_images(got, expected)


def corner_view(shape, size, angle=20):
    """A turn about a point near the source's bottom-right corner, onto a small canvas around it."""
    h, w = shape[:2]
    matrix = cv2.getRotationMatrix2D((w - 30, h - 25), angle, 1.0)
    matrix[:, 2] += (size[0] / 2 - (w - 30), size[1] / 2 - (h - 25))
    return matrix


@pytest.mark.parametrize("isa", ISAS)
def test_padded_copy_larger_than_the_kept_memory_is_reused(isa):
    # 3000x4000 of three channels: the padded copy (about 73 MB) runs past the 64 MiB kept as
    # they are between warps; its rows near the bottom lie in the part handed back lazily. Warps
    # of other sizes in between reuse the block, and every warp must see only its own source.
    size = (96, 80)
    large = [image((4000, 3000, 3), seed=seed) for seed in (1, 2)]
    small = image((40, 50, 3), seed=3)
    for src in (large[0], small, large[1], small, large[0]):
        matrix = corner_view(src.shape, size)
        for mode in (cv2.BORDER_CONSTANT, cv2.BORDER_REFLECT_101):
            expected = cv2.warpAffine(src, matrix, size, flags=LANCZOS, borderMode=mode)
            got = kelvorin_warp.warp_lanczos4(src, matrix, size, isa=isa, border_mode=mode)
            assert_equal_images(got, expected)


class RecordingCv2:
    """cv2 as kelvorin sees it, keeping the arguments of every warpAffine call."""

    def __init__(self, warp=cv2.warpAffine):
        self.calls = []
        self._warp = warp

    def __getattr__(self, name):
        return getattr(cv2, name)

    def warpAffine(self, *args, **kwargs):  # noqa: N802 (cv2's name)
        self.calls.append((args, kwargs))
        return self._warp(*args, **kwargs)


ROTATIONS = [(0.0, 1.0), (30.0, 1.0), (45.0, 1.0), (90.0, 1.0), (180.0, 1.0), (270.0, 1.0),
             (1e-7, 1.0), (-1e-7, 1.0), (-30.0, 1.0), (179.5, 1.0), (30.0, 0.5), (45.0, 2.0)]


@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("angle, scale", ROTATIONS)
@pytest.mark.parametrize("shape", [(375, 500, 3), (7, 300, 3), (1, 1, 3), (40, 30, 4), (33, 20, 1)])
def test_rotate_image_calls_match_cv2(monkeypatch, shape, angle, scale, isa):
    src = image(shape)
    recorder = RecordingCv2()
    monkeypatch.setattr(kelvorin, "cv2", recorder)
    kelvorin.rotate_image(src, angle, scale)
    (args, kwargs), = recorder.calls
    assert kwargs == {"flags": LANCZOS}
    _, matrix, size = args
    assert_same_as_cv2(src, matrix, size, isa)


def test_rotate_image_through_warp_affine(monkeypatch, img):
    expected = kelvorin.rotate_image(img, 30.0)
    recorder = RecordingCv2(warp=kelvorin_warp.warp_affine)
    monkeypatch.setattr(kelvorin, "cv2", recorder)
    got = kelvorin.rotate_image(img, 30.0)
    assert len(recorder.calls) == 1
    assert np.array_equal(got[0], expected[0]) and got[1:] == expected[1:]


@st.composite
def warps(draw):
    """A random image, affine matrix (often a turn and scale) and output size."""
    h, w = draw(st.integers(1, 24)), draw(st.integers(1, 24))
    channels = draw(st.sampled_from([None, 1, 3, 4]))
    shape = (h, w) if channels is None else (h, w, channels)
    src = image(shape, seed=draw(st.integers(0, 2**32 - 1)))
    if draw(st.booleans()):
        centre = (draw(st.floats(-10, 40)), draw(st.floats(-10, 40)))
        matrix = cv2.getRotationMatrix2D(centre, draw(st.floats(-360, 360)),
                                         draw(st.floats(0.05, 4)))
    else:
        linear = st.floats(-4, 4, allow_nan=False)
        offset = st.floats(-60, 60, allow_nan=False)
        matrix = affine(draw(linear), draw(linear), draw(offset),
                        draw(linear), draw(linear), draw(offset))
    size = (draw(st.integers(1, 48)), draw(st.integers(1, 48)))
    return src, matrix, size


@pytest.mark.parametrize("isa", ISAS)
@settings(max_examples=80, deadline=None)
@given(warp=warps())
def test_random_warps_match_cv2(isa, warp):
    assert_same_as_cv2(*warp, isa)


@pytest.mark.parametrize("flags", [LANCZOS, LANCZOS | cv2.WARP_INVERSE_MAP])
def test_warp_affine_serves_lanczos_with_and_without_inverse_map(flags):
    src, matrix = image((30, 40, 3)), affine(0.9, 0.3, -4, -0.2, 1.1, 5)
    assert np.array_equal(kelvorin_warp.warp_affine(src, matrix, (50, 45), flags=flags),
                          cv2.warpAffine(src, matrix, (50, 45), flags=flags))


SERVED_CALLS = {
    "border keywords": ((), {"flags": LANCZOS, "borderMode": cv2.BORDER_REFLECT_101}),
    "border value keyword": ((), {"flags": LANCZOS, "borderValue": (255, 0, 9)}),
    "all positional": ((None, LANCZOS, cv2.BORDER_CONSTANT, (1, 2, 3, 4)), {}),
    "flags positional, border keywords": ((None, LANCZOS),
                                          {"borderMode": cv2.BORDER_REPLICATE}),
    "dst keyword None": ((), {"dst": None, "flags": LANCZOS | cv2.WARP_INVERSE_MAP,
                              "borderMode": cv2.BORDER_REFLECT_101}),
    "border value a number": ((None, LANCZOS, cv2.BORDER_CONSTANT, 200.5), {}),
}


class Uncallable:
    """cv2 for warp_affine's fallback: any call through it fails the test."""

    def __getattr__(self, name):
        raise AssertionError(f"cv2.{name} was used")


@pytest.mark.parametrize("call", SERVED_CALLS.values(), ids=SERVED_CALLS.keys())
def test_warp_affine_serves_border_modes_through_the_kernel(monkeypatch, call):
    args, kwargs = call
    src, matrix = image((30, 40, 3)), affine(0.9, 0.3, -4, -0.2, 1.1, 5)
    expected = cv2.warpAffine(src, matrix, (50, 45), *args, **kwargs)
    monkeypatch.setitem(sys.modules, "cv2", Uncallable())
    got = kelvorin_warp.warp_affine(src, matrix, (50, 45), *args, **kwargs)
    assert_equal_images(got, expected)


def outcome(call):
    try:
        return "result", call()
    except Exception as error:  # noqa: BLE001 (any error cv2 raises must be raised alike)
        return "error", (type(error), str(error))


SRC = image((30, 40, 3))
M = rotation((30, 40), 25)
# Calls outside the kernel's case: id -> (args, kwargs)
FALLBACKS = {
    "uint16 source": ((SRC.astype(np.uint16) * 200, M, (40, 30)), {"flags": LANCZOS}),
    "float32 source": ((SRC.astype(np.float32), M, (40, 30)), {"flags": LANCZOS}),
    "two channels": ((SRC[:, :, :2].copy(), M, (40, 30)), {"flags": LANCZOS}),
    "non-contiguous source": ((SRC[:, ::2], M, (40, 30)), {"flags": LANCZOS}),
    "linear": ((SRC, M, (40, 30)), {"flags": cv2.INTER_LINEAR}),
    "no flags": ((SRC, M, (40, 30)), {}),
    "border replicate": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderMode": cv2.BORDER_REPLICATE}),
    "border value": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderValue": (255, 0, 9)}),
    "size as a list": ((SRC, M, [40, 30]), {"flags": LANCZOS}),
    "size zero": ((SRC, M, (0, 0)), {"flags": LANCZOS}),
    "flags as a NumPy integer": ((SRC, M, (40, 30)), {"flags": np.int64(LANCZOS)}),
    "dst and flags positional": ((SRC, M, (40, 30), None, LANCZOS), {}),
    "dst an array": ((SRC, M, (40, 30), np.zeros((30, 40, 3), np.uint8), LANCZOS), {}),
    "border wrap": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderMode": cv2.BORDER_WRAP}),
    "border reflect": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderMode": cv2.BORDER_REFLECT}),
    "border transparent": ((SRC, M, (40, 30), SRC.copy(), LANCZOS, cv2.BORDER_TRANSPARENT), {}),
    "border mode as a NumPy integer": ((SRC, M, (40, 30)),
                                       {"flags": LANCZOS, "borderMode": np.int32(1)}),
    "border value of five": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderValue": (1,) * 5}),
    "border value an array": ((SRC, M, (40, 30)),
                              {"flags": LANCZOS, "borderValue": np.array([1.0, 2, 3])}),
    "border value None": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderValue": None}),
    "border value a string": ((SRC, M, (40, 30)), {"flags": LANCZOS, "borderValue": "red"}),
    "flags twice": ((SRC, M, (40, 30), None, LANCZOS), {"flags": LANCZOS}),
    "unknown keyword": ((SRC, M, (40, 30)), {"flags": LANCZOS, "interpolation": LANCZOS}),
    "too many positional": ((SRC, M, (40, 30), None, LANCZOS, 0, 0, 0), {}),
    "matrix of ints": ((SRC, M.astype(np.int32), (40, 30)), {"flags": LANCZOS}),
    "matrix of the wrong shape": ((SRC, np.eye(3), (40, 30)), {"flags": LANCZOS}),
    "matrix in the other byte order": ((SRC, M.astype(">f8"), (40, 30)), {"flags": LANCZOS}),
    "source too wide for OpenCV": ((image((1, 32767)), shift(0, 0), (4, 1)), {"flags": LANCZOS}),
    "not an array": (("picture", M, (40, 30)), {"flags": LANCZOS}),
}


@pytest.mark.parametrize("call", FALLBACKS.values(), ids=FALLBACKS.keys())
def test_warp_affine_hands_other_calls_to_cv2(call):
    args, kwargs = call
    kind, expected = outcome(lambda: cv2.warpAffine(*args, **kwargs))
    got_kind, got = outcome(lambda: kelvorin_warp.warp_affine(*args, **kwargs))
    assert got_kind == kind
    if kind == "error":
        assert got == expected
    else:
        assert got.dtype == expected.dtype and np.array_equal(got, expected)


@pytest.mark.parametrize("args, error", [
    ((SRC.astype(np.uint16), M, (4, 3)), TypeError),
    (([[1, 2], [3, 4]], M, (4, 3)), TypeError),
    ((SRC[:, :, :2].copy(), M, (4, 3)), ValueError),
    ((np.zeros((0, 5, 3), np.uint8), M, (4, 3)), ValueError),
    ((SRC[::2], M, (4, 3)), ValueError),
    ((image((1, 32767)), M, (4, 3)), ValueError),
    ((SRC, np.eye(3), (4, 3)), ValueError),
    ((SRC, M.astype(np.int64), (4, 3)), TypeError),
    ((SRC, M.tolist(), (4, 3)), TypeError),
    ((SRC, M.astype(">f8"), (4, 3)), ValueError),
    ((SRC, M, (0, 3)), ValueError),
    ((SRC, M, (4, 2**40)), ValueError),
    ((SRC, M, [4, 3]), TypeError),
    ((SRC, M, (4.0, 3)), TypeError),
])
def test_warp_lanczos4_refuses_other_input(args, error):
    with pytest.raises(error):
        kelvorin_warp.warp_lanczos4(*args)


@pytest.mark.parametrize("kwargs, error", [
    ({"border_mode": cv2.BORDER_WRAP}, ValueError),
    ({"border_mode": cv2.BORDER_TRANSPARENT}, ValueError),
    ({"border_mode": 2**70}, ValueError),
    ({"border_mode": "replicate"}, TypeError),
    ({"border_value": (1, 2, 3, 4, 5)}, ValueError),
    ({"border_value": "red"}, TypeError),
    ({"border_value": (1, None)}, TypeError),
    ({"border_value": None}, TypeError),
])
def test_warp_lanczos4_refuses_other_borders(kwargs, error):
    with pytest.raises(error):
        kelvorin_warp.warp_lanczos4(SRC, M, (4, 3), **kwargs)


def test_isa_keyword_errors():
    with pytest.raises(ValueError, match="unknown instruction set 'mmx'"):
        kelvorin_warp.warp_lanczos4(SRC, M, (4, 3), isa="mmx")
    missing = [name for name in ALL_ISAS if name not in HERE]
    if missing:
        with pytest.raises(RuntimeError, match=f"lacks the instruction set {missing[0]}"):
            kelvorin_warp.warp_lanczos4(SRC, M, (4, 3), isa=missing[0])


def import_with_isa(value):
    env = dict(os.environ, KELVORIN_WARP_ISA=value)
    return subprocess.run([sys.executable, "-c", "import kelvorin_warp; print(kelvorin_warp.isa())"],
                          capture_output=True, text=True, env=env, timeout=60)


def test_the_default_is_the_best_the_cpu_has():
    assert HERE[0] == "scalar" and set(HERE) <= set(ALL_ISAS)
    done = import_with_isa("")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == HERE[-1]


@pytest.mark.parametrize("isa", ISAS)
def test_the_environment_forces_an_isa(isa):
    done = import_with_isa(isa)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == isa


def test_the_environment_naming_an_unknown_isa_fails_the_import():
    done = import_with_isa("sse2")
    assert done.returncode != 0
    assert "ValueError: KELVORIN_WARP_ISA: unknown instruction set 'sse2'" in done.stderr


def test_the_environment_naming_a_missing_isa_fails_the_import():
    missing = [name for name in ALL_ISAS if name not in HERE]
    if not missing:
        pytest.skip("this CPU has every instruction set")
    done = import_with_isa(missing[0])
    assert done.returncode != 0
    assert (f"RuntimeError: KELVORIN_WARP_ISA: this CPU lacks the instruction set {missing[0]}"
            in done.stderr)


def test_calls_from_several_threads_at_once():
    jobs = [(image((120, 160, 3), seed), rotation((120, 160), 7 * seed + 1), (180, 170))
            for seed in range(8)]
    expected = [cv2.warpAffine(*job, flags=LANCZOS) for job in jobs]
    results = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(i):
        start.wait()
        results[i] = [kelvorin_warp.warp_lanczos4(*jobs[i]) for _ in range(5)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got, want in zip(results, expected):
        assert all(np.array_equal(one, want) for one in got)


def test_stub_names_the_module_functions():
    tree = ast.parse(STUB.read_text())
    stubbed = sorted(node.name for node in tree.body if isinstance(node, ast.FunctionDef))
    public = sorted(name for name in vars(kelvorin_warp) if not name.startswith("_"))
    assert stubbed == public
