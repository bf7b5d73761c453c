"""kelvorin written as plain Python: the program that the C++ module reproduces call by call.

Each function makes the same calls, on the same objects, in the same order as the module's body of
the same name, so that results (down to the last bit of a NumPy float) and side effects agree. The
tests take their expected values from here, computed on the machine that runs them, and the
benchmark times it as the "plain Python" variant.

Like the module, every function looks `cv2`, `np`, `math`, `os`, `ET`, `shutil`, `rotate_image` and
`rotate_xml` up in this module's namespace at the moment of use, then among the built-ins: rebinding
`kelvorin_reference.cv2` changes what the next call uses, exactly as rebinding `kelvorin.cv2` does.

What the module does beyond this program: it adds a traceback entry named after the function
("kelvorin.rotate_image") to an exception leaving it, and binds its arguments with its own messages.
"""

import builtins
import math
import os
import shutil
import sys
import xml.etree.ElementTree as ET
from typing import Any

import cv2
import numpy as np

# Held since import, as the module holds them: rebinding builtins.range later does not reach the
# walk. Printing uses the interpreter's sys.stdout, whatever the global `sys` is bound to.
_range = builtins.range
_interpreter = sys


def unpack(value: Any, count: int) -> tuple:
    """The `count` items of `value`, as `a, b, ... = value` gives them, with the module's messages.

    An exact tuple or list is measured first; anything else is iterated, taking one item beyond
    `count` only once `count` have come.
    """
    if type(value) in (tuple, list):
        if len(value) > count:
            raise ValueError(f"too many values to unpack (expected {count})")
        if len(value) < count:
            _too_few(len(value))
        return tuple(value)
    iterator = iter(value)
    items = []
    for _ in _range(count):
        try:
            items.append(next(iterator))
        except StopIteration:
            _too_few(len(items))
    try:
        next(iterator)
    except StopIteration:
        return tuple(items)
    raise ValueError(f"too many values to unpack (expected {count})")


def _too_few(received: int) -> None:
    raise ValueError(f"need more than {received} value{'' if received == 1 else 's'} to unpack")


# --- rotation geometry ------------------------------------------------------------------------


def rotation_frame(w: Any, h: Any, angle: Any, scale: Any) -> tuple:
    """(nw, nh, rot_mat): the unrounded canvas that holds a w by h picture turned by `angle` degrees
    and scaled by `scale`, and the 2x3 matrix carrying source points onto it."""
    rangle = np.deg2rad(angle)
    # The sine pairs with the height in the width and with the width in the height.
    nw = (abs(np.sin(rangle) * h) + abs(np.cos(rangle) * w)) * scale
    nh = (abs(np.cos(rangle) * h) + abs(np.sin(rangle) * w)) * scale
    # OpenCV's matrix turns about the canvas centre, so the source centre, half a size difference
    # away, is moved onto it.
    rot_mat = cv2.getRotationMatrix2D((nw * 0.5, nh * 0.5), angle, scale)
    rot_move = np.dot(rot_mat, np.array([(nw - w) * 0.5, (nh - h) * 0.5, 0]))
    rot_mat[0, 2] += rot_move[0]
    rot_mat[1, 2] += rot_move[1]
    return nw, nh, rot_mat


def rotate_image(src: Any, angle: Any, scale: Any = 1.0) -> tuple:
    """(rotated image, nw, nh): `src` turned onto its enlarged canvas, Lanczos-interpolated."""
    h, w, _ = unpack(np.shape(src), 3)
    nw, nh, rot_mat = rotation_frame(w, h, angle, scale)
    rotated = cv2.warpAffine(src, rot_mat, (int(math.ceil(nw)), int(math.ceil(nh))),
                             flags=cv2.INTER_LANCZOS4)
    return rotated, nw, nh


def middle(a: Any, b: Any) -> Any:
    """(a + b) / 2, except that whole-pixel edges (a sum with __index__) give the whole pixel at or
    before the middle, by floor division."""
    total = a + b
    return total // 2 if hasattr(type(total), "__index__") else total / 2


def _check_turned(points: Any) -> None:
    """The turned points fit the int32 they are truncated to (NumPy's cast makes NaN, an infinity
    and anything beyond the range -2147483648, with a RuntimeWarning at most): checked where they
    are doubles or floats in memory, as NumPy's vstack gives them; ValueError naming the first
    coordinate that does not fit, x or y of a point."""
    try:
        view = memoryview(points)
    except TypeError:  # no buffer: any other object converts by its own rules
        return
    with view:
        if view.format not in ("d", "f") or not view.c_contiguous:
            return
        for k, value in enumerate(view.cast("B").cast(view.format)):
            if not -2147483649.0 < value < 2147483648.0:  # false for NaN too
                raise ValueError(f"turned box: coordinate {'y' if k % 2 else 'x'} = {value!r} is not a "
                                 "finite 32-bit pixel coordinate")


def rotate_xml(src: Any, xmin: Any, ymin: Any, xmax: Any, ymax: Any, angle: Any,
               scale: Any = 1.0) -> tuple:
    """(x, y, w, h): the upright rectangle enclosing the turned midpoints of the box's edges, on
    the canvas of rotate_image; only `src.shape` is read, width first."""
    w = src.shape[1]
    h = src.shape[0]
    nw, nh, rot_mat = rotation_frame(w, h, angle, scale)
    # The midpoints of the top, right, bottom and left edges.
    top = np.dot(rot_mat, np.array([middle(xmin, xmax), ymin, 1]))
    right = np.dot(rot_mat, np.array([xmax, middle(ymin, ymax), 1]))
    bottom = np.dot(rot_mat, np.array([middle(xmin, xmax), ymax, 1]))
    left = np.dot(rot_mat, np.array([xmin, middle(ymin, ymax), 1]))
    # Whole pixels, truncated toward zero, in OpenCV's point-set layout.
    concat = np.vstack((top, right, bottom, left))
    _check_turned(concat)
    concat = concat.astype(np.int32)
    c = np.array([[concat[0]], [concat[1]], [concat[2]], [concat[3]]])
    x, y, rw, rh = unpack(cv2.boundingRect(c), 4)
    return x, y, rw, rh


# --- dataset rotation -------------------------------------------------------------------------


def _read_coordinate(element: Any, tag: str, xml_in_file: Any) -> float:
    """float(element.find(tag).text), which must be a finite number that fits a 32-bit pixel
    coordinate once truncated: NumPy would make anything else -2147483648 or the like."""
    value = float(element.find(tag).text)
    if not -2147483649.0 < value < 2147483648.0:  # false for NaN too
        raise ValueError(f"annotation {xml_in_file!r}: coordinate {tag} = {value!r} is not a "
                         "finite 32-bit pixel coordinate")
    return value


def _write_text(element: Any, path: str, value: Any, optional: bool = False) -> None:
    """element.find(path).text = str(value), the text made before the lookup; an `optional`
    element that the document lacks is left out."""
    text = str(value)
    child = element.find(path)
    if optional and child is None:
        return
    child.text = text


def _turn_box(img: Any, xmin: Any, ymin: Any, xmax: Any, ymax: Any, angle: Any) -> tuple:
    return unpack(rotate_xml(img, xmin, ymin, xmax, ymax, float(angle)), 4)


def rewrite_annotation(xml_in_file: Any, xml_out_file: Any, img: Any, angle: Any, width: Any,
                       height: Any, depth: Any, image_name: Any) -> None:
    """Writes the annotation of the image turned by `angle`: every box replaced by its turned
    rectangle and marked updated="yes", every point (a VOC action annotation's) turned, the size
    and file name those of the rotated image."""
    tree = ET.parse(xml_in_file)
    root: Any = tree.getroot()  # Any: a missing child fails on .text, as in the module
    for box in root.iter("bndbox"):
        xmin = _read_coordinate(box, "xmin", xml_in_file)
        ymin = _read_coordinate(box, "ymin", xml_in_file)
        xmax = _read_coordinate(box, "xmax", xml_in_file)
        ymax = _read_coordinate(box, "ymax", xml_in_file)
        x, y, w, h = _turn_box(img, xmin, ymin, xmax, ymax, angle)
        _write_text(box, "xmin", x)
        _write_text(box, "ymin", y)
        _write_text(box, "xmax", x + w)
        _write_text(box, "ymax", y + h)
        box.set("updated", "yes")
    # A point is turned as the degenerate box (x, y, x, y): the midpoints of its edges are the
    # point itself, so the rectangle's left and top are the turned point truncated toward zero.
    for point in root.iter("point"):
        px = _read_coordinate(point, "x", xml_in_file)
        py = _read_coordinate(point, "y", xml_in_file)
        x, y, w, h = _turn_box(img, px, py, px, py, angle)
        _write_text(point, "x", x)
        _write_text(point, "y", y)
    _write_text(root, "size/width", width, optional=True)
    _write_text(root, "size/height", height, optional=True)
    _write_text(root, "size/depth", depth, optional=True)
    _write_text(root, "filename", image_name, optional=True)
    # Written last: a failure above leaves no output annotation.
    tree.write(xml_out_file)


def _print_line(text: Any) -> None:
    """`text` and a line feed on the current sys.stdout, as two writes."""
    out = getattr(_interpreter, "stdout", None)
    if out is None:
        raise RuntimeError("lost sys.stdout")
    out.write(str(text))
    out.write("\n")


def _exists(path: Any) -> bool:
    return bool(os.path.exists(path))


def _ensure_directory(path: Any) -> None:
    if not _exists(path):
        os.makedirs(path)


def _opencv_path(path: Any) -> Any:
    """`path`, once it is known to be valid UTF-8: OpenCV takes a path as UTF-8 and crashes on a
    str that has none (a name os.listdir gave with surrogate escapes), so encoding it first raises
    the UnicodeEncodeError instead."""
    if isinstance(path, str):
        path.encode("utf-8")
    return path


def _quietly(function: Any, *args: Any) -> None:
    """function(*args) while another error is the news: whatever it raises is dropped."""
    try:
        function(*args)
    except BaseException:
        pass


# os.open flags of an output's temporary file: exclusive create, never through a symbolic link,
# not inherited by child processes; and of a directory opened for fsync.
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _create_temporary(directory: Any, template: str, name: Any, angle: Any) -> tuple:
    """(fd, path) of a new, empty file of this writer's own in `directory`, named by `template`
    with the name, the angle and a random token; an existing name draws a new token."""
    while True:
        token = os.urandom(8).hex()
        temporary = os.path.join(directory, template.format(name, angle, token))
        try:
            return os.open(temporary, _CREATE_FLAGS, 0o666), temporary
        except FileExistsError:
            continue


def _write_output(directory: Any, template: str, name: Any, angle: Any, final_path: Any,
                  write: Any) -> None:
    """Writes `final_path` through a temporary file of its own in `directory`: write(temporary)
    fills it, it is flushed to disk and renamed over the final name in one step, so a final name
    only ever holds a complete file. A failure removes this writer's temporary file, keeping the
    error."""
    fd, temporary = _create_temporary(directory, template, name, angle)
    try:
        try:
            write(temporary)
            os.fsync(fd)
        except BaseException:
            _quietly(os.close, fd)
            raise
        os.close(fd)
        os.replace(temporary, final_path)
    except BaseException:
        _quietly(os.remove, temporary)  # a missing file or a failed removal is not the news
        raise


def _sync_directory(directory: Any) -> None:
    """Makes the renames into `directory` durable."""
    fd = os.open(directory, _DIRECTORY_FLAGS)
    try:
        os.fsync(fd)
    except BaseException:
        _quietly(os.close, fd)
        raise
    os.close(fd)


def image_size(img: Any) -> tuple:
    """(width, height, depth) of an image array, depth 1 for a two-dimensional one."""
    shape = img.shape
    width = shape[1]
    height = shape[0]
    depth = shape[2] if len(shape) > 2 else 1
    return width, height, depth


def _is_number(value: Any) -> bool:
    """What the C API's PyNumber_Check says: convertible by __index__, __int__ or __float__, or a
    complex number."""
    kind = type(value)
    return (any(hasattr(kind, name) for name in ("__index__", "__int__", "__float__"))
            or isinstance(value, complex))


def _note(error: BaseException, name: Any, angle: Any, source: Any) -> None:
    """Adds the note naming the entry, the angle and (when known) the file being read."""
    try:
        note = (f"entry {name!r}, angle {angle!s}" if source is None
                else f"entry {name!r}, angle {angle!s}, file {source!r}")
        error.add_note(note)
    except Exception:
        pass  # the failure itself is the news


class _Walk:
    """The directories and counts shared by every entry and angle of one call."""

    def __init__(self, interval_angle: Any, in_dir: Any, out_dir: Any) -> None:
        self.interval_angle = interval_angle
        self.jpg_in_dir = os.path.join(in_dir, "JPEGImages")
        self.xml_in_dir = os.path.join(in_dir, "Annotations")
        self.jpg_out_dir = os.path.join(out_dir, "JPEGImages")
        self.xml_out_dir = os.path.join(out_dir, "Annotations")
        self.num: Any = None
        self.source: Any = None  # the file being read, for the note of a failure


def _rotate_one(walk: _Walk, position: Any, name: Any, angle: Any) -> None:
    """Produces the image and the annotation of `name` at `angle`, or reports that an earlier run
    did."""
    jpg_out_name = "{}_{}.jpg".format(name, angle)
    jpg_out_file = os.path.join(walk.jpg_out_dir, jpg_out_name)
    xml_out_file = os.path.join(walk.xml_out_dir, "{}_{}.xml".format(name, angle))
    # Done by an earlier run only when both files are there.
    if _exists(jpg_out_file) and _exists(xml_out_file):
        _print_line("{}/{} {}_{}: file exist!".format(position, walk.num, name, angle))
        return
    unrotated = bool(angle == 0)

    # The image: a copy at 0 degrees, else decoded anew, in its stored pixel order (an EXIF
    # orientation ignored, as annotation tools do, so that pixels and boxes share one frame), and
    # turned.
    walk.source = os.path.join(walk.jpg_in_dir, name + ".jpg")
    source = walk.source
    if unrotated:
        _write_output(walk.jpg_out_dir, ".{}_{}.{}.tmp.jpg", name, angle, jpg_out_file,
                      lambda temporary: shutil.copy(source, temporary))
    else:
        img = cv2.imread(_opencv_path(source), cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR)
        rotated, nw, nh = unpack(rotate_image(img, float(angle)), 3)

        def write_image(temporary: Any) -> None:
            if not cv2.imwrite(_opencv_path(temporary), rotated):
                raise OSError(f"could not write image {jpg_out_file!r}")  # OpenCV says it by its result

        _write_output(walk.jpg_out_dir, ".{}_{}.{}.tmp.jpg", name, angle, jpg_out_file,
                      write_image)

    # The annotation, only once its image is complete.
    walk.source = os.path.join(walk.xml_in_dir, name + ".xml")
    source = walk.source
    if unrotated:
        _write_output(walk.xml_out_dir, ".{}_{}.{}.tmp.xml", name, angle, xml_out_file,
                      lambda temporary: shutil.copy(source, temporary))
    else:
        width, height, depth = image_size(rotated)
        _write_output(walk.xml_out_dir, ".{}_{}.{}.tmp.xml", name, angle, xml_out_file,
                      lambda temporary: rewrite_annotation(source, temporary, img, angle, width,
                                                           height, depth, jpg_out_name))
    # Both renames of this angle made durable before it is reported done.
    _sync_directory(walk.jpg_out_dir)
    _sync_directory(walk.xml_out_dir)
    _print_line("{}/{} {}_{}".format(position, walk.num, name, angle))


def _rotate_entry(walk: _Walk, position: Any, entry: Any) -> None:
    """Every angle 0, step, 2 * step, ... below 360 of one entry."""
    name, ext = unpack(os.path.splitext(entry), 2)
    angle: Any = 0
    while True:
        walk.source = None
        try:
            if not angle < 360:
                return
            _rotate_one(walk, position, name, angle)
            walk.source = None
            angle = angle + walk.interval_angle
        except BaseException as error:
            _note(error, name, angle, walk.source)
            raise


def rotate_dataset(in_dir: Any, out_dir: Any, interval_angle: Any, names: Any = None) -> None:
    """Writes every entry of the dataset `in_dir` (or every one of `names`) at the angles 0,
    interval_angle, 2 * interval_angle, ... below 360 into `out_dir`, skipping outputs made
    before, with one progress line per entry and angle."""
    # A numeric step of zero or less would never reach 360. Anything else is left to the
    # addition, which raises once the first angle is done.
    if _is_number(interval_angle) and not interval_angle > 0:
        raise ValueError("interval_angle must be greater than 0")
    _ensure_directory(out_dir)
    walk = _Walk(interval_angle, in_dir, out_dir)
    _ensure_directory(walk.jpg_out_dir)
    _ensure_directory(walk.xml_out_dir)
    entries = os.listdir(walk.xml_in_dir) if names is None else names
    walk.num = len(entries)
    for i in _range(walk.num):
        _rotate_entry(walk, i + 1, entries[i])
