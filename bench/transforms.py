"""kelvorin_transforms per sample against what a training loader does today, both on one thread.

    .venv/bin/python bench/transforms.py [--rounds N] [--output bench/results/transforms.md]

A 500×375 photograph (Grace Hopper's portrait from Debian's matplotlib data,
scaled) with three objects, one with a part, as VOCDetection hands it over:
a PIL image and the parsed annotation. Each variant turns it by the same 40
angles, drawn as RandomRotate(max_angle, seed=0) draws them, for a range of
±10° and one of ±45°:

- torchvision: ``torchvision.transforms.functional.rotate(img, angle,
  interpolation=BILINEAR, expand=True)`` and the boxes around the turned
  corners, written by hand in NumPy (what a user does today);
- kelvorin: ``kelvorin_transforms.Rotate(angle)`` (Lanczos-4, the ellipse
  rule, clip) on the same image and annotation; also with the corners rule,
  and in its NumPy form (an RGB array and an N × 4 box array);
- the warp alone: the module's rotate_image with the kernel, a kelvorin sample's share;
  and with the copies of the picture out of Pillow and back into it as the PIL form
  makes them (``np.asarray``; ``frombytes`` into an uncleared ``Image.new``), which
  it cannot do without: what is left above it is the annotation's turn;
- kelvorin Rotate on two threads at once, the wall time per sample: the warp
  releases the GIL, but on threads other than the main one malloc gives Pillow's
  freed pictures back to the system after every sample, unless PILLOW_BLOCKS_MAX
  is set (docs/performance.md).

OpenCV and torch are held to one thread. Variants are interleaved round by
round; each sample is timed on its own and the median over all rounds and
angles is reported, with the minor page faults per sample: a sample's buffers
are a few MB, and when glibc's malloc gives the top of its heap back after
each sample (its trim threshold is set by the sizes freed before), every
sample faults its pages in again, which can cost more than the copies
themselves. Writes bench/results/transforms.md.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import platform
import resource
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable

import cv2
import numpy as np
import torch
import torchvision.transforms.functional as F
from PIL import Image
from torchvision.transforms import InterpolationMode

sys.path.insert(0, str(Path(__file__).resolve().parent))
from measure import load_averages  # noqa: E402

import kelvorin_warp  # noqa: E402
from kelvorin_cli.bodies import Outputs, filter_flag, run_warp  # noqa: E402
from kelvorin_transforms import RandomRotate, Rotate  # noqa: E402
from kelvorin_transforms import _pil_image as pil_image  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
PHOTO = Path("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg")
SIZE = (500, 375)
ANGLES_PER_RANGE = 40
GOAL = 0.35
# (name, xmin, ymin, xmax, ymax) on the scaled photograph; the first has a part.
OBJECTS = [("person", 60, 20, 440, 375), ("face", 160, 60, 330, 240), ("badge", 70, 300, 150, 330)]
PART = ("head", 150, 20, 350, 240)


def sample() -> tuple[Image.Image, dict[str, Any]]:
    image = Image.open(PHOTO).convert("RGB").resize(SIZE, Image.BICUBIC)
    objects = [{"name": name, "pose": "Frontal", "truncated": "0", "difficult": "0",
                "bndbox": {"xmin": str(x0), "ymin": str(y0), "xmax": str(x1), "ymax": str(y1)}}
               for name, x0, y0, x1, y1 in OBJECTS]
    name, x0, y0, x1, y1 = PART
    objects[0]["part"] = {"name": name, "bndbox": {"xmin": str(x0), "ymin": str(y0), "xmax": str(x1), "ymax": str(y1)}}
    target = {"annotation": {"folder": "bench", "filename": "hopper.jpg",
                             "size": {"width": str(SIZE[0]), "height": str(SIZE[1]), "depth": "3"},
                             "segmented": "0", "object": objects}}
    return image, target


def corner_boxes(boxes: np.ndarray, angle: float, size: tuple[int, int], canvas: tuple[int, int]) -> np.ndarray:
    """The boxes around the turned corners on torchvision's expanded canvas, by hand:
    counter-clockwise about the picture's centre, then centred on the canvas."""
    (w, h), (nw, nh) = size, canvas
    rad = math.radians(angle)
    c, s = math.cos(rad), math.sin(rad)
    xs = boxes[:, [0, 2, 2, 0]] - w / 2
    ys = boxes[:, [1, 1, 3, 3]] - h / 2
    tx = c * xs + s * ys + nw / 2
    ty = -s * xs + c * ys + nh / 2
    return np.stack([tx.min(1), ty.min(1), tx.max(1), ty.max(1)], axis=1)


def torchvision_sample(image: Image.Image, target: dict[str, Any], angle: float) -> Any:
    boxes = np.array([[float(obj["bndbox"][k]) for k in ("xmin", "ymin", "xmax", "ymax")]
                      for obj in target["annotation"]["object"]])
    turned = F.rotate(image, angle, interpolation=InterpolationMode.BILINEAR, expand=True)
    return turned, corner_boxes(boxes, angle, image.size, turned.size)


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def signed(angle: float) -> float:
    return angle - 360 if angle > 180 else angle


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--output", type=Path, default=RESULTS / "transforms.md")
    args = parser.parse_args(argv)
    cv2.setNumThreads(1)
    torch.set_num_threads(1)
    loads = [os.getloadavg()]
    image, target = sample()
    array = np.asarray(image)
    boxes = np.array([obj[1:] for obj in OBJECTS], np.float64)
    warp_alone = Outputs(warp=run_warp("black"), interpolation=filter_flag("lanczos4"))
    rows = []
    for max_angle in (10, 45):
        draws = RandomRotate(max_angle, seed=0)
        angles = [signed(float(draws.draw())) for _ in range(ANGLES_PER_RANGE)]
        turns = {a: Rotate(a) for a in angles}
        corners = {a: Rotate(a, boxes="corners") for a in angles}
        variants: dict[str, Callable[[float], Any]] = {
            "torchvision rotate (bilinear) + corner boxes": lambda a: torchvision_sample(image, target, a),
            "kelvorin Rotate (lanczos4, ellipse, clip)": lambda a: turns[a](image, target),
            "kelvorin Rotate, corners rule": lambda a: corners[a](image, target),
            "kelvorin Rotate, NumPy form": lambda a: turns[a](array, boxes),
            "the warp alone (its share)": lambda a: warp_alone.rotate_image(array, a),
            "the warp with Pillow's copies in and out": lambda a: pil_image(
                warp_alone.rotate_image(np.asarray(image), a)[0]),
        }
        times: dict[str, list[float]] = {name: [] for name in variants}
        faults = dict.fromkeys(variants, 0)
        for _ in range(args.rounds):
            for name, run in variants.items():
                faulted = minor_faults()
                for angle in angles:
                    start = time.perf_counter()
                    run(angle)
                    times[name].append(time.perf_counter() - start)
                faults[name] += minor_faults() - faulted
        threaded: list[float] = []
        with ThreadPoolExecutor(2) as pool:
            for _ in range(args.rounds):
                start = time.perf_counter()
                list(pool.map(lambda a: turns[a](image, target), angles * 2))
                threaded.append((time.perf_counter() - start) / (2 * len(angles)))
        medians = {name: statistics.median(t) * 1e3 for name, t in times.items()}
        medians["kelvorin Rotate, two threads (wall time per sample)"] = statistics.median(threaded) * 1e3
        base = medians["torchvision rotate (bilinear) + corner boxes"]
        for name, ms in medians.items():
            per_sample = f"{faults[name] / len(times[name]):.0f}" if name in faults else "–"
            rows.append(f"| ±{max_angle}° | {name} | {ms:.3f} | {ms / base:.3f} | {per_sample} |")
    loads.append(os.getloadavg())
    text = "\n".join([
        "# kelvorin_transforms per sample against torchvision's rotate (bench/transforms.py)",
        "",
        f"Made by `bench/transforms.py` ({datetime.datetime.now().isoformat(timespec='seconds')}). "
        f"Machine: {os.cpu_count()} cores ({platform.processor() or platform.machine()}), OpenCV "
        f"{cv2.__version__}, torch {torch.__version__} and OpenCV on 1 thread, warp kernel "
        f"{kelvorin_warp.isa()}. Load average at the start: {load_averages(loads)}.",
        "",
        f"A {SIZE[0]}×{SIZE[1]} photograph with {len(OBJECTS)} objects (one with a part), "
        f"{ANGLES_PER_RANGE} angles drawn by RandomRotate(max_angle, seed=0) per range, "
        f"{args.rounds} rounds; median time per sample. Ratio: time / torchvision's (goal: "
        f"at most {GOAL} for kelvorin Rotate with Lanczos-4).",
        "",
        "| angles | variant | ms per sample | ratio | page faults per sample |",
        "| --- | --- | ---: | ---: | ---: |",
        *rows,
        "",
    ])
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
