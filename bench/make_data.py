"""Deterministic VOC-style datasets for the benchmarks.

Each dataset is a directory with JPEGImages/{stem}.jpg and Annotations/{stem}.xml. The pictures are
smooth colour fields with a little grain and one filled shape per box, so that JPEG has about as much
to do as with a photograph (a flat picture would encode in no time and flatter every variant). The
annotations are written by ElementTree itself, so that rewriting one and writing it back changes
nothing but the rewritten values.

Run as a script to make the two benchmark sets under a directory:

    python bench/make_data.py build/bench/data
"""

import argparse
import json
import shutil
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import numpy as np

# name: (number of images, width, height, boxes per image)
BENCH_SETS = {
    "small": (48, 500, 375, 3),
    "large": (8, 2000, 1500, 3),
}

CLASSES = ("person", "dog", "car", "bicycle", "cat", "bottle")


def make_picture(rng, width, height, boxes):
    """A colour picture of `height` x `width` with one filled shape inside each box."""
    # Low-frequency colour field: a coarse random grid blown up with cubic interpolation.
    coarse = rng.integers(40, 216, size=(6, 8, 3), dtype=np.uint8)
    img = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    # Grain, so the encoder has detail to keep.
    grain = rng.normal(0.0, 6.0, size=(height, width, 3))
    img = np.clip(img.astype(np.float64) + grain, 0, 255).astype(np.uint8)
    for xmin, ymin, xmax, ymax in boxes:
        colour = tuple(int(c) for c in rng.integers(0, 256, size=3))
        centre = ((xmin + xmax) // 2, (ymin + ymax) // 2)
        axes = ((xmax - xmin) // 2, (ymax - ymin) // 2)
        cv2.ellipse(img, centre, axes, 0, 0, 360, colour, -1, cv2.LINE_AA)
    return img


def make_boxes(rng, width, height, count):
    """`count` boxes (xmin, ymin, xmax, ymax) in whole pixels, each well inside the picture."""
    boxes = []
    for _ in range(count):
        bw = int(rng.integers(width // 10, width // 3))
        bh = int(rng.integers(height // 10, height // 3))
        xmin = int(rng.integers(1, width - bw - 1))
        ymin = int(rng.integers(1, height - bh - 1))
        boxes.append((xmin, ymin, xmin + bw, ymin + bh))
    return boxes


def make_annotation(stem, width, height, boxes, rng):
    """The Pascal VOC annotation of one picture, as an ElementTree."""
    root = ET.Element("annotation")
    ET.SubElement(root, "folder").text = "bench"
    ET.SubElement(root, "filename").text = f"{stem}.jpg"
    source = ET.SubElement(root, "source")
    ET.SubElement(source, "database").text = "kelvorin benchmark"
    size = ET.SubElement(root, "size")
    ET.SubElement(size, "width").text = str(width)
    ET.SubElement(size, "height").text = str(height)
    ET.SubElement(size, "depth").text = "3"
    ET.SubElement(root, "segmented").text = "0"
    for xmin, ymin, xmax, ymax in boxes:
        obj = ET.SubElement(root, "object")
        ET.SubElement(obj, "name").text = CLASSES[int(rng.integers(len(CLASSES)))]
        ET.SubElement(obj, "pose").text = "Unspecified"
        ET.SubElement(obj, "truncated").text = "0"
        ET.SubElement(obj, "difficult").text = "0"
        bndbox = ET.SubElement(obj, "bndbox")
        for tag, value in zip(("xmin", "ymin", "xmax", "ymax"), (xmin, ymin, xmax, ymax)):
            ET.SubElement(bndbox, tag).text = str(value)
    tree = ET.ElementTree(root)
    ET.indent(tree, space="\t")
    return tree


def make_dataset(root, count, width, height, boxes=3, seed=0, prefix=""):
    """Writes `count` pictures of `width` x `height` with their annotations under `root`.

    The same arguments always give the same files (on the same OpenCV), so runs compare.
    """
    root = Path(root)
    jpg_dir = root / "JPEGImages"
    xml_dir = root / "Annotations"
    jpg_dir.mkdir(parents=True, exist_ok=True)
    xml_dir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    for i in range(count):
        stem = f"{prefix}{i:06d}"
        box_list = make_boxes(rng, width, height, boxes)
        if not cv2.imwrite(str(jpg_dir / f"{stem}.jpg"), make_picture(rng, width, height, box_list)):
            raise OSError(f"could not write {jpg_dir / stem}.jpg")
        make_annotation(stem, width, height, box_list, rng).write(str(xml_dir / f"{stem}.xml"))
    return root


def ensure_dataset(root, count, width, height, boxes=3, seed=0):
    """make_dataset, unless `root` already holds the dataset of exactly these parameters."""
    root = Path(root)
    params = {"count": count, "width": width, "height": height, "boxes": boxes, "seed": seed,
              "opencv": cv2.__version__}
    stamp = root / "dataset.json"
    if stamp.exists() and json.loads(stamp.read_text()) == params:
        return root
    if root.exists():
        shutil.rmtree(root)
    make_dataset(root, count, width, height, boxes, seed)
    # Written last: an interrupted generation is redone on the next run.
    stamp.write_text(json.dumps(params))
    return root


def ensure_bench_sets(data_dir):
    """The two benchmark sets under `data_dir`, as {name: path}."""
    return {name: ensure_dataset(Path(data_dir) / name, *layout, seed=seed)
            for seed, (name, layout) in enumerate(BENCH_SETS.items())}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_dir", help="directory to hold the datasets")
    args = parser.parse_args(argv)
    for name, path in ensure_bench_sets(args.data_dir).items():
        print(f"{name}: {path}")


if __name__ == "__main__":
    sys.exit(main())
