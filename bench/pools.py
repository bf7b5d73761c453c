"""Plain pools doing the command's durable work per output: what the command is held against.

    .venv/bin/python bench/pools.py {durable,nosync} IN OUT --jobs N [--step 30] [--launched T]

durable  multiprocessing.Pool(N) of single-thread processes over the command's own pieces
         (kelvorin_cli.schedule.plan: an entry, or a run of its angles when that balances the
         pool better). Per piece the source is decoded once and its annotation read once. Per
         angle: the kernel's warp (kelvorin_warp, Lanczos-4) on the module's frame and canvas
         (kelvorin_cli.boxes.frame) with the command's default fill (black, the module's constant
         border); the JPEG encoded by cv2.imencode with OpenCV's default quality, as the command's
         cv2.imwrite; the annotation parsed, its file name, size and boxes rewritten with the
         command's default box rule (the ellipse rule, clipped: kelvorin_cli.boxes.box_rule),
         edited by the command's edit (kelvorin_cli.edits) and serialised. At 0 degrees the image
         is the source's bytes (the benchmark's sources carry no EXIF orientation for the command
         to set) and the annotation the source's with its file name, edited. Every file goes into
         a temporary file of its own, is fsynced and renamed into place; both output directories
         are synced once per piece.
nosync   the same with no fsync at all (neither the files nor the directories).

The outputs are those of `kelvorin rotate` with its defaults: the same names, the same image
bytes, the same boxes (tests/test_bench_pools.py). Unlike the command, the pools do not check
their input first, write no record, lock nothing and show no progress.

Prints one JSON line: {"seconds": wall time from --launched (or the start) to the end of the
pool, before the interpreter exits}.
"""

import json
import os
import sys
import time
import xml.etree.ElementTree as ET
from multiprocessing import get_context

import cv2
import kelvorin_warp

import peer_args
from kelvorin_cli.boxes import box_rule, frame
from kelvorin_cli.edits import annotation_edit
from kelvorin_cli.files import sync_directory, temporary_name
from kelvorin_cli.layout import ANNOTATIONS, IMAGES
from kelvorin_cli.masks import mask_folders
from kelvorin_cli.naming import output_name, walk_angles
from kelvorin_cli.schedule import plan

PROGRAMS = ("durable", "nosync")
# The command's defaults (kelvorin rotate --boxes ellipse --clip).
BOXES, CLIP = "ellipse", True
COORDINATES = ("xmin", "ymin", "xmax", "ymax")


def write_file(directory, name, data, sync):
    """`data` under `name` in `directory` by way of a temporary file, fsynced first if `sync`."""
    temporary = os.path.join(directory, temporary_name(name))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, os.path.join(directory, name))


def rewrite_boxes(root, rule, img, angle):
    """Every box of the annotation `root` replaced by the rule's box at `angle`, told what it
    belongs to as the command's rewrite tells its rules."""
    objects = root.findall("object")
    inside = {id(box) for obj in objects for box in obj.iter("bndbox")}
    boxes = [(box, "object" if box in obj.findall("bndbox") else "part", index)
             for index, obj in enumerate(objects) for box in obj.iter("bndbox")]
    boxes += [(box, "box", -1) for box in root.iter("bndbox") if id(box) not in inside]
    for box, kind, index in boxes:
        values = [float(box.find(key).text) for key in COORDINATES]
        x, y, width, height = rule(img, *values, float(angle), kind, index)
        for key, value in zip(COORDINATES, (x, y, x + width, y + height)):
            box.find(key).text = str(value)
        box.set("updated", "yes")


def make_piece(task):
    """One piece's outputs, as the command's worker makes them."""
    in_dir, out_dir, entry, angles, sync = task
    images, annotations = os.path.join(out_dir, IMAGES), os.path.join(out_dir, ANNOTATIONS)
    source = os.path.join(in_dir, IMAGES, entry + ".jpg")
    with open(os.path.join(in_dir, ANNOTATIONS, entry + ".xml"), "rb") as stream:
        annotation = stream.read()
    rule, _ = box_rule(BOXES, CLIP, in_dir, entry)
    edit = annotation_edit(bool(mask_folders(in_dir, entry)), CLIP)
    img = None
    for angle in angles:
        name = output_name(entry, angle)
        root = ET.fromstring(annotation)
        root.find("filename").text = name + ".jpg"
        if img is None:  # the copy's boxes are cut to the decoded image too, as the command's step does
            img = cv2.imread(source)
        if angle == 0:
            with open(source, "rb") as stream:
                data = stream.read()
        else:
            canvas = frame(img.shape[1], img.shape[0], float(angle))
            turned = kelvorin_warp.warp_affine(img, canvas.matrix, (canvas.width, canvas.height),
                                               flags=cv2.INTER_LANCZOS4)
            ok, encoded = cv2.imencode(".jpg", turned)
            if not ok:
                raise OSError(f"could not encode {name}.jpg")
            data = encoded.reshape(-1).data
            size = root.find("size")
            for key, value in zip(("width", "height", "depth"), turned.shape[1::-1] + turned.shape[2:]):
                size.find(key).text = str(value)
            rewrite_boxes(root, rule, img, angle)
        edit(root, img, angle)
        write_file(images, name + ".jpg", data, sync)
        write_file(annotations, name + ".xml", ET.tostring(root), sync)
    if sync:
        sync_directory(images)
        sync_directory(annotations)
    return len(angles)


def one_opencv_thread():
    cv2.setNumThreads(1)


def run(program, in_dir, out_dir, jobs, step=30):
    """Every output of IN at `step` into OUT with `jobs` processes; the number of outputs."""
    for sub in (IMAGES, ANNOTATIONS):
        os.makedirs(os.path.join(out_dir, sub), exist_ok=True)
    angles = walk_angles(step)
    entries = sorted(os.path.splitext(name)[0] for name in os.listdir(os.path.join(in_dir, ANNOTATIONS)))
    pieces = plan(entries, len(angles), jobs)
    tasks = [(in_dir, out_dir, p.entry, [angles[k] for k in p.angles], program == "durable") for p in pieces]
    with get_context("fork").Pool(max(1, min(jobs, len(tasks))), initializer=one_opencv_thread) as pool:
        return sum(pool.imap_unordered(make_piece, tasks))


def main(argv=None):
    args = peer_args.parse(__doc__.splitlines()[0], PROGRAMS, argv)
    started = time.time()
    step = args.step
    run(args.program, args.in_dir, args.out_dir, args.jobs, step)
    print(json.dumps({"seconds": time.time() - (args.launched or started)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
