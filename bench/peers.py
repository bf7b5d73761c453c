"""The machine's limit and the command's peers, each a whole program in a fresh process.

    .venv/bin/python bench/peers.py {limit,opencv,pil,torch} IN OUT --step 30 --jobs N --launched T

limit  N single-thread processes doing the per-output work of the walk, and nothing else: over
       (entry, angle) tasks, decode the source, warp it with the module's rotate_image, encode the
       JPEG and write the file (at 0 degrees: copy it), with OpenCV's warp: a pool that writes no
       annotation and syncs nothing (bench/pools.py does the command's whole work, bench/command.py
       holds the command against it). Its report gives the limit: the start-up
       (from `--launched`, the parent's clock when it started this process, to the first task)
       plus the work of all tasks divided by N, i.e. a perfectly balanced run at the throughput N
       busy processes reach on this machine.
opencv a plain script with multiprocessing.Pool(N), one OpenCV thread per process, over the
       images: each image decoded once and turned by getRotationMatrix2D about its integer centre
       onto the enlarged canvas, INTER_LANCZOS4, boxes rewritten by their turned corners.
pil    the same with Pillow: Image.rotate(angle, BICUBIC, expand=True), JPEG quality 95.
torch  the same with torchvision: rotate(img, angle, expand=True) (bilinear), one torch thread per
       process, encode_jpeg quality 95.

The peers write the same file names as the command, but not the same bytes (another centre,
another filter, another encoder). Prints one JSON line: {"seconds": ..., "startup": ..., "work":
...} (work and startup only for the limit).
"""

import json
import os
import shutil
import sys
import time
import xml.etree.ElementTree as ET
from multiprocessing import get_context
from pathlib import Path

import numpy as np

import peer_args
from kelvorin_cli.naming import walk_angles


def entries(in_dir):
    return sorted(os.path.splitext(n)[0] for n in os.listdir(Path(in_dir) / "Annotations"))


def paths(in_dir, out_dir, stem, angle):
    return (Path(in_dir) / "JPEGImages" / f"{stem}.jpg", Path(in_dir) / "Annotations" / f"{stem}.xml",
            Path(out_dir) / "JPEGImages" / f"{stem}_{angle}.jpg",
            Path(out_dir) / "Annotations" / f"{stem}_{angle}.xml")


def write_boxes(xml_in, xml_out, matrix):
    """The annotation with each box replaced by the upright rectangle of its turned corners."""
    tree = ET.parse(xml_in)
    for box in tree.getroot().iter("bndbox"):
        values = [float(box.find(k).text) for k in ("xmin", "ymin", "xmax", "ymax")]
        corners = np.array([[values[0], values[1], 1], [values[2], values[1], 1],
                            [values[0], values[3], 1], [values[2], values[3], 1]])
        turned = corners @ np.asarray(matrix).T
        for key, value in zip(("xmin", "ymin", "xmax", "ymax"), (*turned.min(0), *turned.max(0))):
            box.find(key).text = str(int(value))
    tree.write(xml_out)


def turn_about_centre(width, height, angle):
    """(matrix, new width, new height): a turn about the picture's centre onto the canvas that holds
    it, as plain scripts write it."""
    import cv2

    matrix = cv2.getRotationMatrix2D((width // 2, height // 2), angle, 1.0)
    cos, sin = abs(matrix[0, 0]), abs(matrix[0, 1])
    new_w, new_h = int(height * sin + width * cos), int(height * cos + width * sin)
    matrix[0, 2] += new_w / 2 - width // 2
    matrix[1, 2] += new_h / 2 - height // 2
    return matrix, new_w, new_h


# ---------------------------------------------------------------------------------------------
# One image, every angle, per peer


def every_angle(task, decode, write_turned, size):
    """A plain script's loop over one image: copies at 0 degrees, else the image (decoded once)
    turned and written by `write_turned(img, angle, path)`, its boxes by their turned corners."""
    in_dir, out_dir, stem, angles = task
    img = None
    for angle in angles:
        jpg_in, xml_in, jpg_out, xml_out = paths(in_dir, out_dir, stem, angle)
        if angle == 0:
            shutil.copy(jpg_in, jpg_out)
            shutil.copy(xml_in, xml_out)
            continue
        if img is None:
            img = decode(jpg_in)
        write_turned(img, angle, jpg_out)
        matrix, _, _ = turn_about_centre(*size(img), angle)
        write_boxes(xml_in, xml_out, matrix)


def cv2_image(task):
    import cv2

    def write_turned(img, angle, path):
        matrix, w, h = turn_about_centre(img.shape[1], img.shape[0], angle)
        cv2.imwrite(str(path), cv2.warpAffine(img, matrix, (w, h), flags=cv2.INTER_LANCZOS4))

    every_angle(task, lambda path: cv2.imread(str(path)), write_turned, lambda img: img.shape[1::-1])


def pil_image(task):
    from PIL import Image

    def decode(path):
        img = Image.open(path)
        img.load()
        return img

    def write_turned(img, angle, path):
        img.rotate(angle, resample=Image.BICUBIC, expand=True).save(path, quality=95)

    every_angle(task, decode, write_turned, lambda img: img.size)


def torch_image(task):
    import torchvision.io as tio
    import torchvision.transforms.functional as F

    def write_turned(img, angle, path):
        tio.write_file(str(path), tio.encode_jpeg(F.rotate(img, angle, expand=True), quality=95))

    every_angle(task, lambda path: tio.decode_jpeg(tio.read_file(str(path))), write_turned,
                lambda img: (img.shape[2], img.shape[1]))


def one_cv2_thread():
    import cv2

    cv2.setNumThreads(1)


def one_torch_thread():
    import torch

    torch.set_num_threads(1)


PEERS = {"opencv": (cv2_image, one_cv2_thread), "pil": (pil_image, None), "torch": (torch_image, one_torch_thread)}


# ---------------------------------------------------------------------------------------------
# The limit: one (entry, angle) per task, timed inside the worker


def limit_output(task):
    import cv2

    in_dir, out_dir, stem, angle, rotate_image = task
    started = time.time()
    jpg_in, _, jpg_out, _ = paths(in_dir, out_dir, stem, angle)
    if angle == 0:
        shutil.copy(jpg_in, jpg_out)
    else:
        rotated, _, _ = _ROTATE[rotate_image](cv2.imread(str(jpg_in)), float(angle))
        ok, data = cv2.imencode(".jpg", rotated)
        jpg_out.write_bytes(data.tobytes())
    return started, time.time() - started


LIMITS = ("limit",)
_ROTATE = {}  # limit program -> its rotate_image


def load_rotate_images():
    import kelvorin

    _ROTATE["limit"] = kelvorin.rotate_image


def main(argv=None):
    args = peer_args.parse(__doc__.splitlines()[0], [*LIMITS, *PEERS], argv)
    step = args.step
    started = time.time()
    for sub in ("JPEGImages", "Annotations"):
        os.makedirs(Path(args.out_dir) / sub, exist_ok=True)
    report = {}
    context = get_context("fork")
    if args.program in LIMITS:
        load_rotate_images()  # loaded once, before the fork, as the command does
        tasks = [(args.in_dir, args.out_dir, stem, angle, args.program)
                 for stem in entries(args.in_dir) for angle in walk_angles(step)]
        with context.Pool(args.jobs, initializer=one_cv2_thread) as pool:
            timings = pool.map(limit_output, tasks, chunksize=1)
        first = min(start for start, _ in timings)
        report["startup"] = first - (args.launched or started)
        report["work"] = sum(seconds for _, seconds in timings)
        report["limit"] = report["startup"] + report["work"] / args.jobs
    else:
        work, initializer = PEERS[args.program]
        tasks = [(args.in_dir, args.out_dir, stem, walk_angles(step)) for stem in entries(args.in_dir)]
        with context.Pool(args.jobs, initializer=initializer) as pool:
            for _ in pool.imap_unordered(work, tasks):
                pass
    report["seconds"] = time.time() - (args.launched or started)
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
