"""Writes the small sample dataset under examples/dataset/.

    /usr/bin/python3 examples/make_dataset.py [OUT_DIR]

Every picture is drawn here with NumPy and OpenCV: a textured background (a
two-colour gradient under a soft checkerboard and a few diagonal stripes, so that
a turn is plain to see) with distinct, clearly coloured shapes on it. Each shape
gets a Pascal VOC object whose box is computed from the pixels actually drawn, so
it encloses the shape tightly: xmin/ymin are the first column/row the shape
covers and xmax/ymax the last one (0-based pixel indices). The "figure" objects
also carry a nested <part> box for their head.

Beside the pictures and annotations it writes VOC's masks, as palette PNGs
with VOC's palette (SegmentationObject: one index per object; SegmentationClass:
one per class of CLASSES), and ImageSets lists: the splits of SPLITS in
Main/, Segmentation/ and Layout/, and Main/<class>_<split>.txt with VOC's
1/-1 flags. `draw_objects` is usable on its own: it draws objects of given
shapes and returns the picture, their boxes and the instance mask.

The output is deterministic: running the script again rewrites identical files.
"""

import io
import os
import sys
import xml.etree.ElementTree as ET
from typing import NamedTuple

import cv2
import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
JPEG_QUALITY = 90
FOLDER = "kelvorin-sample"

# BGR colours, picked far apart so that every class is easy to tell at a glance.
COLOURS = {
    "red": (40, 40, 220),
    "green": (60, 180, 60),
    "blue": (210, 90, 30),
    "yellow": (40, 220, 240),
    "magenta": (200, 60, 200),
    "cyan": (220, 210, 40),
    "orange": (20, 140, 250),
    "white": (245, 245, 245),
    "purple": (140, 40, 110),
}


def _darker(colour):
    return tuple(int(c * 0.45) for c in colour)


# --- shapes -------------------------------------------------------------------
# Each shape is drawn by one function taking (canvas, colour, outline). It is
# called once on the picture and once on a blank mask, so that the box can be
# measured from exactly the pixels the shape covers.


def rectangle(x0, y0, x1, y1):
    def draw(canvas, colour, outline):
        cv2.rectangle(canvas, (x0, y0), (x1, y1), colour, cv2.FILLED)
        cv2.rectangle(canvas, (x0, y0), (x1, y1), outline, 3)

    return draw


def circle(cx, cy, r):
    def draw(canvas, colour, outline):
        cv2.circle(canvas, (cx, cy), r, colour, cv2.FILLED)
        cv2.circle(canvas, (cx, cy), r, outline, 3)

    return draw


def ellipse(cx, cy, ax, ay, tilt):
    def draw(canvas, colour, outline):
        cv2.ellipse(canvas, (cx, cy), (ax, ay), tilt, 0, 360, colour, cv2.FILLED)
        cv2.ellipse(canvas, (cx, cy), (ax, ay), tilt, 0, 360, outline, 3)

    return draw


def polygon(points):
    pts = np.array(points, np.int32).reshape(-1, 1, 2)

    def draw(canvas, colour, outline):
        cv2.fillPoly(canvas, [pts], colour)
        cv2.polylines(canvas, [pts], True, outline, 3)

    return draw


def triangle(cx, cy, size):
    # An upright, roughly equilateral triangle centred on (cx, cy).
    h = int(size * 0.87)
    return polygon([(cx, cy - h // 2), (cx + size // 2, cy + h // 2), (cx - size // 2, cy + h // 2)])


def star(cx, cy, r_out, r_in):
    # Five points, the first one straight up.
    angles = np.deg2rad(np.arange(10) * 36.0 - 90.0)
    radii = np.where(np.arange(10) % 2 == 0, r_out, r_in)
    pts = np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=1)
    return polygon(np.rint(pts).astype(np.int32))


def head(cx, cy, r):
    return circle(cx, cy, r)


def body(cx, top, width, height):
    # The trunk of a figure: a rectangle below the head, with two arms.
    def draw(canvas, colour, outline):
        x0, x1 = cx - width // 2, cx + width // 2
        cv2.rectangle(canvas, (x0, top), (x1, top + height), colour, cv2.FILLED)
        cv2.rectangle(canvas, (x0, top), (x1, top + height), outline, 3)
        arm = height // 2
        cv2.line(canvas, (x0, top + 8), (x0 - arm // 2, top + arm), outline, 6)
        cv2.line(canvas, (x1, top + 8), (x1 + arm // 2, top + arm), outline, 6)

    return draw


# --- the images ---------------------------------------------------------------
# (stem, width, height, background colours, objects). An object is
# (name, colour, [draw functions], parts); parts is a list of
# (part name, colour, draw function) for shapes that belong to the object.


def figure(cx, top, scale, colour, head_colour):
    r = int(22 * scale)
    trunk_top = top + 2 * r + 4
    trunk = body(cx, trunk_top, int(60 * scale), int(90 * scale))
    noggin = head(cx, top + r, r)
    return ("figure", colour, [trunk], [("head", head_colour, noggin)])


IMAGES = [
    (
        "000001",
        640,
        480,
        ((90, 120, 70), (170, 200, 150)),
        [
            ("rectangle", "red", [rectangle(60, 70, 230, 190)], []),
            ("circle", "blue", [circle(450, 140, 80)], []),
            ("triangle", "yellow", [triangle(170, 360, 150)], []),
            figure(470, 260, 1.3, "magenta", "orange"),
        ],
    ),
    (
        "000002",
        500,
        375,
        ((140, 90, 60), (220, 190, 160)),
        [
            ("star", "yellow", [star(120, 120, 85, 35)], []),
            ("ellipse", "green", [ellipse(350, 110, 100, 50, 25)], []),
            ("rectangle", "cyan", [rectangle(250, 230, 460, 330)], []),
        ],
    ),
    (
        "000003",
        320,
        480,
        ((60, 60, 110), (150, 170, 220)),
        [
            ("circle", "orange", [circle(90, 90, 55)], []),
            ("triangle", "green", [triangle(220, 110, 120)], []),
            figure(160, 220, 1.1, "blue", "yellow"),
        ],
    ),
    (
        "000004",
        800,
        600,
        ((70, 110, 130), (180, 210, 200)),
        [
            ("rectangle", "purple", [rectangle(50, 60, 270, 230)], []),
            ("circle", "red", [circle(420, 150, 95)], []),
            ("star", "white", [star(660, 150, 100, 42)], []),
            ("ellipse", "yellow", [ellipse(180, 440, 130, 70, -20)], []),
            ("triangle", "cyan", [triangle(450, 450, 200)], []),
            figure(680, 330, 1.5, "green", "magenta"),
        ],
    ),
    (
        "000005",
        400,
        400,
        ((100, 80, 120), (200, 180, 150)),
        [
            ("triangle", "red", [triangle(110, 110, 140)], []),
            ("rectangle", "green", [rectangle(230, 50, 360, 170)], []),
            ("circle", "yellow", [circle(290, 300, 70)], []),
            ("star", "blue", [star(100, 300, 75, 30)], []),
        ],
    ),
    (
        "000006",
        480,
        320,
        ((60, 100, 90), (150, 200, 190)),
        [
            ("ellipse", "magenta", [ellipse(120, 160, 90, 45, 60)], []),
            figure(330, 40, 1.2, "orange", "cyan"),
        ],
    ),
]


# Class indices of the masks: 1 + the position here, as VOC numbers its classes.
CLASSES = ("rectangle", "circle", "triangle", "star", "ellipse", "figure")

# The splits of ImageSets (Main, Segmentation and Layout alike).
SPLITS = {
    "train": ["000001", "000002", "000003", "000004"],
    "val": ["000005", "000006"],
    "trainval": ["000001", "000002", "000003", "000004", "000005", "000006"],
}


def background(width, height, colour_a, colour_b):
    """A left-to-right gradient, a soft checkerboard and three diagonal stripes."""
    t = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :, None]
    a = np.array(colour_a, np.float32)[None, None, :]
    b = np.array(colour_b, np.float32)[None, None, :]
    img = np.broadcast_to(a + (b - a) * t, (height, width, 3)).copy()
    ys, xs = np.mgrid[0:height, 0:width]
    checker = ((xs // 40 + ys // 40) % 2).astype(np.float32) * 2.0 - 1.0
    img += 14.0 * checker[:, :, None]
    img = np.clip(img, 0, 255).astype(np.uint8)
    for k in range(3):
        offset = (k + 1) * (width + height) // 4
        cv2.line(img, (offset, 0), (offset - height, height), (235, 235, 235), 5)
    return img


def tight_box(draw, width, height):
    """(xmin, ymin, xmax, ymax) of the pixels that one drawing covers."""
    mask = np.zeros((height, width), np.uint8)
    draw(mask, 255, 255)
    ys, xs = np.nonzero(mask)
    return int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max())


def union(boxes):
    return (
        min(b[0] for b in boxes),
        min(b[1] for b in boxes),
        max(b[2] for b in boxes),
        max(b[3] for b in boxes),
    )


def sub(parent, tag, text=None):
    element = ET.SubElement(parent, tag)
    if text is not None:
        element.text = str(text)
    return element


def bndbox(parent, box):
    element = sub(parent, "bndbox")
    for tag, value in zip(("xmin", "ymin", "xmax", "ymax"), box):
        sub(element, tag, value)


class Scene(NamedTuple):
    """What `draw_objects` drew: the picture, each object's name, box and part
    boxes, and the instance mask (0 for the background, k + 1 for the k-th
    object, its parts included; a later object covers an earlier one, as in
    the picture)."""

    image: np.ndarray
    objects: list
    instances: np.ndarray


def draw_objects(width, height, colours, objects):
    """Draws `objects` (see IMAGES) on a background of `colours`; returns a Scene."""
    img = background(width, height, *colours)
    instances = np.zeros((height, width), np.uint8)
    drawn = []
    for index, (name, colour_name, draws, parts) in enumerate(objects, start=1):
        colour = COLOURS[colour_name]
        for draw in draws:
            draw(img, colour, _darker(colour))
            draw(instances, index, index)
        part_boxes = []
        for part_name, part_colour, part_draw in parts:
            part_draw(img, COLOURS[part_colour], _darker(COLOURS[part_colour]))
            part_draw(instances, index, index)
            part_boxes.append((part_name, tight_box(part_draw, width, height)))
        whole = union(
            [tight_box(d, width, height) for d in draws] + [b for _, b in part_boxes]
        )
        drawn.append((name, whole, part_boxes))
    return Scene(img, drawn, instances)


def annotation(stem, width, height, objects, segmented):
    """The annotation tree of one picture; `objects` as in Scene.objects."""
    root = ET.Element("annotation")
    sub(root, "folder", FOLDER)
    sub(root, "filename", stem + ".jpg")
    source = sub(root, "source")
    sub(source, "database", "kelvorin sample shapes")
    size = sub(root, "size")
    sub(size, "width", width)
    sub(size, "height", height)
    sub(size, "depth", 3)
    sub(root, "segmented", int(segmented))
    for name, whole, part_boxes in objects:
        obj = sub(root, "object")
        sub(obj, "name", name)
        sub(obj, "pose", "Unspecified")
        sub(obj, "truncated", 0)
        sub(obj, "difficult", 0)
        bndbox(obj, whole)
        for part_name, box in part_boxes:
            part = sub(obj, "part")
            sub(part, "name", part_name)
            bndbox(part, box)
    ET.indent(root, space="\t")
    return ET.ElementTree(root)


# --- masks and lists ----------------------------------------------------------


def voc_palette():
    """The 256-colour palette of Pascal VOC's mask PNGs (768 RGB values):
    label 0 black, 1 dark red, 2 dark green, ..., 255 the cream of "void"."""
    palette = []
    for label in range(256):
        r = g = b = 0
        bits = label
        for shift in range(7, -1, -1):
            r |= (bits & 1) << shift
            g |= ((bits >> 1) & 1) << shift
            b |= ((bits >> 2) & 1) << shift
            bits >>= 3
        palette += [r, g, b]
    return palette


def palette_png(labels):
    """PNG bytes of a label array as VOC stores masks: palette mode, index = label."""
    image = Image.fromarray(labels.astype(np.uint8), mode="P")
    image.putpalette(voc_palette())
    stream = io.BytesIO()
    image.save(stream, format="PNG")
    return stream.getvalue()


def class_mask(scene):
    """The class mask of a Scene: each object's pixels hold its class index."""
    lookup = np.zeros(256, np.uint8)
    for index, (name, _, _) in enumerate(scene.objects, start=1):
        lookup[index] = CLASSES.index(name) + 1
    return lookup[scene.instances]


def image_sets(objects_of):
    """{path under ImageSets: text} for the splits of SPLITS; `objects_of`
    maps each stem to its object names."""
    lists = {}
    for split, stems in SPLITS.items():
        ids = "".join(f"{stem}\n" for stem in stems)
        lists[f"Main/{split}.txt"] = ids
        lists[f"Segmentation/{split}.txt"] = ids
        for name in CLASSES:
            # VOC's flags: 1 the class is in the image, -1 it is not.
            lists[f"Main/{name}_{split}.txt"] = "".join(
                f"{stem} {1 if name in objects_of[stem] else -1:2d}\n" for stem in stems
            )
        # Person layout: the objects with parts, by their 1-based index.
        lists[f"Layout/{split}.txt"] = "".join(
            f"{stem} {k}\n"
            for stem in stems
            for k, name in enumerate(objects_of[stem], start=1)
            if name == "figure"
        )
    return lists


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(out_dir):
    objects_of = {}
    for stem, width, height, colours, objects in IMAGES:
        scene = draw_objects(width, height, colours, objects)
        ok, data = cv2.imencode(".jpg", scene.image, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
        if not ok:
            raise OSError(f"cannot encode {stem}.jpg")
        write(os.path.join(out_dir, "JPEGImages", stem + ".jpg"), data.tobytes())
        stream = io.BytesIO()
        annotation(stem, width, height, scene.objects, segmented=True).write(stream, encoding="utf-8")
        write(os.path.join(out_dir, "Annotations", stem + ".xml"), stream.getvalue() + b"\n")
        write(os.path.join(out_dir, "SegmentationObject", stem + ".png"), palette_png(scene.instances))
        write(os.path.join(out_dir, "SegmentationClass", stem + ".png"), palette_png(class_mask(scene)))
        objects_of[stem] = [name for name, _, _ in scene.objects]
        print(f"{stem}: {width}x{height}, {len(objects)} objects")
    for path, text in image_sets(objects_of).items():
        write(os.path.join(out_dir, "ImageSets", path), text.encode())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "dataset"))
