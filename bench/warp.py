"""The Lanczos-4 warp kernel (kelvorin_warp) against OpenCV's cv2.warpAffine, both on one thread.

    .venv/bin/python bench/warp.py [--rounds N] [--angle DEGREES]

For 500x375, 2000x1500 and 6000x4000 sources of 3 channels and of 1, turned by --angle (30 by
default) onto the canvas that kelvorin.rotate_image makes (its matrix and size are recorded from
the module itself; the 6000x4000 ones with a third of the rounds, at least 3), times
cv2.warpAffine with cv2.setNumThreads(1) and the kernel with each instruction set this CPU has,
interleaved round by round, and reports the medians. Every kernel's result is first checked to be
the same bytes as OpenCV's.

Prints a markdown table and writes it to bench/results/warp.md.
"""

import argparse
import datetime
import functools
import os
import platform
import statistics
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import cv2
import numpy as np

import kelvorin
import kelvorin_warp
from measure import load_averages

RESULTS = Path(__file__).resolve().parent / "results"
# (width, height, channels)
SOURCES = [(500, 375, 3), (2000, 1500, 3), (6000, 4000, 3), (500, 375, 1), (2000, 1500, 1),
           (6000, 4000, 1)]
LARGE = 6000 * 4000


class RecordingCv2:
    """cv2 as kelvorin sees it, keeping the arguments of its warpAffine calls."""

    def __init__(self) -> None:
        self.calls: List[Tuple[tuple, dict]] = []

    def __getattr__(self, name: str) -> Any:
        return getattr(cv2, name)

    def warpAffine(self, *args: Any, **kwargs: Any) -> np.ndarray:  # noqa: N802 (cv2's name)
        self.calls.append((args, kwargs))
        return cv2.warpAffine(*args, **kwargs)


def rotate_image_call(src: np.ndarray, angle: float) -> Tuple[np.ndarray, Tuple[int, int]]:
    """The matrix and the canvas size with which kelvorin.rotate_image calls cv2.warpAffine."""
    recorder = RecordingCv2()
    kelvorin.cv2 = recorder
    try:
        kelvorin.rotate_image(src, angle)
    finally:
        kelvorin.cv2 = cv2
    (args, _kwargs), = recorder.calls
    return args[1], args[2]


def measure(variants: Dict[str, Callable[[], object]], rounds: int) -> Dict[str, float]:
    """Median seconds of each variant, the variants interleaved, in a rotating order."""
    times: Dict[str, List[float]] = {name: [] for name in variants}
    names = list(variants)
    for round_ in range(rounds):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            started = time.perf_counter()
            variants[name]()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(spent) for name, spent in times.items()}


def bench_source(width: int, height: int, channels: int, angle: float,
                 rounds: int) -> Dict[str, Any]:
    rng = np.random.default_rng(width)
    shape = (height, width, channels) if channels > 1 else (height, width)
    src = rng.integers(0, 256, size=shape, dtype=np.uint8)
    # rotate_image takes rows x columns x channels
    matrix, size = rotate_image_call(src.reshape(height, width, channels), angle)
    if width * height >= LARGE:
        rounds = max(3, rounds // 3)
    flags = cv2.INTER_LANCZOS4
    expected = cv2.warpAffine(src, matrix, size, flags=flags)

    variants: Dict[str, Callable[[], object]] = {
        "opencv": functools.partial(cv2.warpAffine, src, matrix, size, flags=flags)
    }
    for isa in kelvorin_warp.available_isas():
        result = kelvorin_warp.warp_lanczos4(src, matrix, size, isa=isa)
        if not np.array_equal(result, expected):
            raise RuntimeError(f"{isa}: the kernel's result differs from cv2.warpAffine's")
        variants[isa] = functools.partial(kelvorin_warp.warp_lanczos4, src, matrix, size, isa=isa)
    return {"source": (width, height), "channels": channels, "canvas": size, "rounds": rounds,
            "medians": measure(variants, rounds)}


def cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        models = [line.split(":", 1)[1].strip() for line in info if line.startswith("model name")]
    return models[0] if models else platform.machine()


def markdown(rows: List[Dict[str, Any]], angle: float, rounds: int,
             loads: List[Tuple[float, float, float]]) -> str:
    isas = list(kelvorin_warp.available_isas())
    load = load_averages(loads)
    lines = [
        "# Lanczos-4 warp: kelvorin_warp against cv2.warpAffine",
        "",
        f"Made by `bench/warp.py` ({datetime.datetime.now().isoformat(timespec='seconds')}). "
        f"Machine: {os.cpu_count()} cores ({cpu_model()}), OpenCV {cv2.__version__} on 1 thread; "
        f"instruction sets of this CPU: {', '.join(isas)} (default {kelvorin_warp.isa()}). Load "
        f"average at the start: {load} (other work shares the caches and memory).",
        "",
        f"Sources turned by {angle:g} degrees onto kelvorin.rotate_image's canvas; median of "
        f"{rounds} rounds (6000x4000: {max(3, rounds // 3)}), variants interleaved. Every kernel "
        "returned OpenCV's bytes exactly. Ratio: kernel time / OpenCV time.",
        "",
        "| source | channels | canvas | OpenCV ms | "
        + " | ".join(f"{isa} ms (ratio)" for isa in isas) + " |",
        "| --- | ---: | --- | ---: | " + " | ".join("---:" for _ in isas) + " |",
    ]
    for row in rows:
        medians = row["medians"]
        opencv = medians["opencv"]
        cells = [f"{medians[isa] * 1e3:.2f} ({medians[isa] / opencv:.3f})" for isa in isas]
        lines.append(f"| {row['source'][0]}x{row['source'][1]} | {row['channels']} | "
                     f"{row['canvas'][0]}x"
                     f"{row['canvas'][1]} | {opencv * 1e3:.2f} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def kernel_bench(rounds: int, angle: float = 30.0) -> List[Dict[str, Any]]:
    """Every source of SOURCES on one OpenCV thread: the kernel's paths against OpenCV."""
    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        rows = [bench_source(width, height, channels, angle, rounds)
                for width, height, channels in SOURCES]
    finally:
        cv2.setNumThreads(threads)
    for row in rows:
        row["default"] = kelvorin_warp.isa()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds per variant")
    parser.add_argument("--angle", type=float, default=30.0, help="rotation in degrees")
    args = parser.parse_args()

    loads = [os.getloadavg()]
    rows = kernel_bench(args.rounds, args.angle)
    loads.append(os.getloadavg())
    table = markdown(rows, args.angle, args.rounds, loads)
    print(table, end="")
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "warp.md").write_text(table)
    print(f"written: {RESULTS / 'warp.md'}")


if __name__ == "__main__":
    main()
