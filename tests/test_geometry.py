"""rotate_image and rotate_xml on real NumPy arrays through real OpenCV:
canvas sizes, the rotation matrix, pixels, turned boxes and the errors."""

import math

import cv2
import numpy as np
import pytest

import kelvorin
import kelvorin_reference as reference
from behaviour import made, taken_by_unpacking, unpack_message, unpacking
from dataset_fixtures import Logged

BOX = (100.0, 50.0, 200.0, 150.0)


def expected_box(w, h, xmin, ymin, xmax, ymax, angle, scale=1.0):
    """The reference's box on a w by h image."""
    return reference.rotate_xml(np.zeros((h, w), np.uint8), xmin, ymin, xmax, ymax, angle, scale)


# ------------------------------------------------------------- rotate_image

# The canvas width and height are whatever NumPy's sin and cos give on this machine (their last
# bit differs between CPUs), so the reference computes them here. A result shape is written out
# where it lies well away from a whole pixel; at 180 and 270 degrees the residue that the ceiling
# meets is one rounding away from none.
@pytest.mark.float_kernels
@pytest.mark.parametrize("shape, angle, scale, result_shape", [
    ((480, 640, 3), 0, 1.0, (480, 640, 3)),
    ((480, 640, 3), 90, 1.0, (640, 481, 3)),
    ((480, 640, 3), 180, 1.0, None),
    ((480, 640, 3), 270, 1.0, None),
    ((480, 640, 3), 45, 1.0, (792, 792, 3)),
    ((480, 640, 3), 30, 1.0, (736, 795, 3)),
    ((480, 640, 3), -90, 1.0, (640, 481, 3)),
    ((480, 640, 3), 0, 0.5, (240, 320, 3)),
    ((480, 640, 3), 90, 2, (1280, 961, 3)),
    ((1, 1, 3), 45, 1.0, (2, 2, 3)),
    ((480, 640, 4), 90, 1.0, (640, 481, 4)),
    ((480, 640, 3), 90.0, 1.0, (640, 481, 3)),
])
def test_canvas_sizes(shape, angle, scale, result_shape):
    src = np.zeros(shape, np.uint8)
    rotated, nw, nh = kelvorin.rotate_image(src, angle, scale)
    want, want_nw, want_nh = reference.rotate_image(src, angle, scale)
    assert rotated.shape == (result_shape or want.shape)
    assert rotated.dtype == src.dtype
    # Unrounded, exactly as the double arithmetic gives them.
    assert type(nw) is np.float64 and type(nh) is np.float64
    assert nw == want_nw and nh == want_nh


def test_result_is_a_tuple_of_three(img):
    result = kelvorin.rotate_image(img, 30)
    assert type(result) is tuple and len(result) == 3


def test_angle_zero_reproduces_the_image(img):
    rotated, _, _ = kelvorin.rotate_image(img, 0)
    assert np.array_equal(rotated, img)
    assert rotated is not img


def test_canvas_corners_beyond_the_picture_are_black():
    src = np.full((40, 60, 3), 200, np.uint8)
    rotated, _, _ = kelvorin.rotate_image(src, 45)
    assert (rotated[0, 0] == 0).all() and (rotated[-1, -1] == 0).all()
    centre = rotated[rotated.shape[0] // 2, rotated.shape[1] // 2]
    assert (centre == 200).all()


def capture_warp(monkeypatch, src, angle, *scale):
    """Runs rotate_image with a recording cv2.warpAffine; returns its call."""
    calls = []

    def warp(*args, **kwargs):
        calls.append((args, kwargs))
        return cv2.warpAffine(*args, **kwargs)

    monkeypatch.setattr(kelvorin, "cv2", Logged(cv2, "cv2", [], warpAffine=warp))
    result = kelvorin.rotate_image(src, angle, *scale)
    (call,) = calls
    return call, result


@pytest.mark.float_kernels
@pytest.mark.parametrize("angle, scale, matrix", [
    (0, 1.0, [[1, 0, 0], [0, 1, 0]]),
    (90, 1.0, [[0, 1, 0], [-1, 0, 640]]),
    (-90, 1.0, [[0, -1, 480], [1, 0, 0]]),
    (0, 0.5, [[0.5, 0, 0], [0, 0.5, 0]]),
    (90, 2, [[0, 2, 0], [-2, 0, 1280]]),
])
def test_rotation_matrix(monkeypatch, img, angle, scale, matrix):
    (args, kwargs), (_, nw, nh) = capture_warp(monkeypatch, img, angle, scale)
    src, rot_mat, size = args
    assert src is img
    assert kwargs == {"flags": cv2.INTER_LANCZOS4}
    assert size == (int(math.ceil(nw)), int(math.ceil(nh)))
    assert type(size[0]) is int and type(size[1]) is int
    assert rot_mat.shape == (2, 3) and rot_mat.dtype == np.float64
    assert np.allclose(rot_mat, matrix, rtol=0, atol=1e-12)
    assert np.array_equal(rot_mat, reference.rotation_frame(640, 480, angle, scale)[2])


@pytest.mark.float_kernels
def test_rotation_matrix_residues(monkeypatch, img):
    (args, _), _ = capture_warp(monkeypatch, img, 0)
    assert args[1].tolist() == [[1, 0, 0], [0, 1, 0]]  # exactly
    # At 90 degrees the translation lands a hair below zero, and the hair is kept.
    (args, _), _ = capture_warp(monkeypatch, img, 90)
    assert -1e-12 < args[1][0, 2] < 0
    assert args[1][0, 2] == reference.rotation_frame(640, 480, 90, 1.0)[2][0, 2]
    # The centre reaches OpenCV in single precision.
    (args, _), _ = capture_warp(monkeypatch, img, 45)
    assert args[1][0, 2] == pytest.approx(4.19e-08, rel=1e-2)
    (args, _), _ = capture_warp(monkeypatch, img, 30)
    assert args[1][1, 2] == pytest.approx(320.0000074443519, rel=0, abs=1e-12)


@pytest.mark.float_kernels
@pytest.mark.parametrize("angle", [0, 30, 45, 90, 180, -135, 200.5])
def test_source_centre_lands_on_canvas_centre(monkeypatch, img, angle):
    (args, _), (_, nw, nh) = capture_warp(monkeypatch, img, angle, 0.8)
    centre = args[1] @ np.array([320.0, 240.0, 1.0])
    assert np.allclose(centre, [nw / 2, nh / 2], rtol=0, atol=1e-4)


@pytest.mark.parametrize("src, items", [
    (np.zeros((480, 640), np.uint8), 2),
    (np.zeros(640, np.uint8), 1),
    (None, 0),
    (5, 0),
    (np.zeros((2, 480, 640, 3), np.uint8), 4),
])
def test_shape_of_an_image_that_is_not_three_dimensional(monkeypatch, src, items):
    log = []
    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", log))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_image(src, 30)
    assert str(info.value) == unpack_message(items, 3)
    assert log == ["np.shape"]  # nothing else was computed


@pytest.mark.parametrize("form, items, message", unpacking(3))
def test_shape_is_unpacked_by_the_rule(monkeypatch, img, form, items, message):
    taken = []
    log = []
    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", log, shape=lambda src: made(form, items, taken)))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_image(img, 30)
    assert str(info.value) == message
    assert log == ["np.shape"]
    if form == "iterator":
        assert len(taken) == taken_by_unpacking(items, 3)


def counting(values, taken):
    for value in values:
        taken.append(value)
        yield value


class ShapeIterable:
    """An iterable that is neither a sequence nor an iterator."""

    def __iter__(self):
        return iter((480, 640, 3))


@pytest.mark.parametrize("make_shape", [
    lambda: counting([480, 640, 3], []),
    lambda: iter([480, 640, 3]),
    lambda: [480, 640, 3],
    ShapeIterable,
])
def test_shape_may_be_any_iterable_of_three(monkeypatch, img, make_shape):
    want = kelvorin.rotate_image(img, 30)
    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", [], shape=lambda src: make_shape()))
    rotated, nw, nh = kelvorin.rotate_image(img, 30)
    assert (nw, nh) == want[1:]
    assert np.array_equal(rotated, want[0])


def test_iterator_failure_while_unpacking_passes_through(monkeypatch, img):
    def shape(src):
        yield 480
        yield 640
        yield 3
        raise LookupError("asked for a fourth entry")

    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", [], shape=shape))
    with pytest.raises(LookupError, match="fourth"):
        kelvorin.rotate_image(img, 30)


def test_unsupported_element_type_is_opencvs_error():
    with pytest.raises(cv2.error):
        kelvorin.rotate_image(np.zeros((4, 4, 3), np.int64), 30)


# --------------------------------------------------------------- rotate_xml

def test_box_at_zero_degrees_is_the_box_itself(img):
    # The identity matrix is exact on every CPU; both end points count.
    assert kelvorin.rotate_xml(img, *BOX, 0) == (100, 50, 101, 101)


@pytest.mark.float_kernels
@pytest.mark.parametrize("angle", [0, 45, -45, 30, 90])
@pytest.mark.parametrize("variant", [
    "float box", "int box", "grayscale", "x swapped", "y swapped", "float angle"])
def test_box_rotation(img, angle, variant):
    src, box, turn = img, BOX, angle
    if variant == "int box":
        box = (100, 50, 200, 150)
    elif variant == "grayscale":
        src = img[:, :, 0]
    elif variant == "x swapped":
        box = (200.0, 50.0, 100.0, 150.0)
    elif variant == "y swapped":
        box = (100.0, 150.0, 200.0, 50.0)
    else:
        turn = float(angle)
    result = kelvorin.rotate_xml(src, *box, turn)
    assert result == reference.rotate_xml(img, *BOX, angle)
    assert type(result) is tuple and all(type(v) is int for v in result)


@pytest.mark.float_kernels
def test_box_with_scale(img):
    assert kelvorin.rotate_xml(img, *BOX, 0, 0.5) == (50, 25, 51, 51)
    assert kelvorin.rotate_xml(img, *BOX, 45.0, 1.5) == expected_box(640, 480, *BOX, 45.0, 1.5)


def test_degenerate_box(img):
    assert kelvorin.rotate_xml(img, 100, 50, 100, 50, 0) == (100, 50, 1, 1)


def test_box_beyond_the_canvas_is_not_clipped(img):
    x, y, w, h = kelvorin.rotate_xml(img, -100.0, -80.0, 50.0, 40.0, 0)
    assert (x, y) == (-100, -80) and (x + w, y + h) == (51, 41)


@pytest.mark.float_kernels
def test_src_needs_only_a_shape():
    class Shaped:
        shape = (480, 640)

    assert kelvorin.rotate_xml(Shaped(), *BOX, 45) == reference.rotate_xml(Shaped(), *BOX, 45)


def record_points(monkeypatch):
    points = []

    def array(values, *args):
        if isinstance(values, list) and len(values) == 3 and values[2] == 1:
            points.append(values)
        return np.array(values, *args)

    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", [], array=array))
    return points


@pytest.mark.parametrize("xmin, xmax, top_x", [
    (101, 200, 150),
    (101.0, 200, 150.5),
    (101, 200.0, 150.5),
    (-3, 0, -2),
    (np.int64(101), np.int64(200), 150),
])
def test_edge_midpoints_floor_integers_and_halve_floats(monkeypatch, img, xmin, xmax, top_x):
    points = record_points(monkeypatch)
    kelvorin.rotate_xml(img, xmin, 50, xmax, 150, 0)
    top, right, bottom, left = points
    assert top[0] == top_x and type(top[0]) is type(xmin + xmax)
    assert top[1] == 50 and top[2] == 1 and type(top[2]) is int
    assert right[0] is xmax and right[1] == 100
    assert bottom == [top_x, 150, 1]
    assert left[0] is xmin and left[1] == 100


@pytest.mark.float_kernels
def test_rotate_xml_reads_the_shape_twice_width_first(monkeypatch):
    reads = []

    class Shape:
        def __getitem__(self, index):
            reads.append(("item", index))
            return (480, 640)[index]

    class Source:
        @property
        def shape(self):
            reads.append("shape")
            return Shape()

    assert kelvorin.rotate_xml(Source(), *BOX, 45) == expected_box(640, 480, *BOX, 45)
    assert reads == ["shape", ("item", 1), "shape", ("item", 0)]


def test_src_without_shape(monkeypatch):
    log = []
    monkeypatch.setattr(kelvorin, "np", Logged(np, "np", log))
    with pytest.raises(AttributeError) as info:
        kelvorin.rotate_xml(None, *BOX, 30.0)
    assert str(info.value) == "'NoneType' object has no attribute 'shape'"
    assert log == []  # nothing else was computed


def test_one_dimensional_src():
    with pytest.raises(IndexError):
        kelvorin.rotate_xml(np.zeros(640, np.uint8), *BOX, 30.0)


@pytest.mark.parametrize("box, message", [
    ((100.0, 50.0, "200", 150.0), "unsupported operand type(s) for +: 'float' and 'str'"),
    # Two strings are joined; the division then fails.
    (("1", 50.0, "2", 150.0), "unsupported operand type(s) for /: 'str' and 'int'"),
    ((100.0, 50.0, 200.0, None), "unsupported operand type(s) for +: 'float' and 'NoneType'"),
])
def test_box_values_that_are_not_numbers(img, box, message):
    with pytest.raises(TypeError) as info:
        kelvorin.rotate_xml(img, *box, 30.0)
    assert str(info.value) == message


@pytest.mark.parametrize("box, points_before", [
    ((100.0, 50.0, "200", 150.0), 0),  # the sum for the top edge fails
    ((100.0, 50.0, 200.0, "150"), 1),  # only ymax: fails at the right edge
])
def test_box_error_raised_at_the_first_point_that_uses_it(monkeypatch, img, box, points_before):
    points = record_points(monkeypatch)
    with pytest.raises(TypeError):
        kelvorin.rotate_xml(img, *box, 30.0)
    assert len(points) == points_before


def bounding_rect_returning(monkeypatch, value):
    monkeypatch.setattr(kelvorin, "cv2", Logged(cv2, "cv2", [], boundingRect=lambda c: value))


@pytest.mark.parametrize("form, items, message", unpacking(4))
def test_bounding_rect_is_unpacked_by_the_rule(monkeypatch, img, form, items, message):
    taken = []
    bounding_rect_returning(monkeypatch, made(form, items, taken))
    with pytest.raises(ValueError) as info:
        kelvorin.rotate_xml(img, *BOX, 30)
    assert str(info.value) == message
    if form == "iterator":
        assert len(taken) == taken_by_unpacking(items, 4)


def test_bounding_rect_result_that_is_not_iterable(monkeypatch, img):
    bounding_rect_returning(monkeypatch, None)
    with pytest.raises(TypeError):
        kelvorin.rotate_xml(img, *BOX, 30)


def test_bounding_rect_values_are_returned_as_given(monkeypatch, img):
    values = [object() for _ in range(4)]
    bounding_rect_returning(monkeypatch, iter(values))
    result = kelvorin.rotate_xml(img, *BOX, 30)
    assert type(result) is tuple
    assert all(got is want for got, want in zip(result, values, strict=True))


def test_tuple_subclass_result_is_iterated(monkeypatch, img):
    class Rect(tuple):
        def __iter__(self):
            return iter((1, 2, 3, 4))

    bounding_rect_returning(monkeypatch, Rect((9, 9, 9, 9)))
    assert kelvorin.rotate_xml(img, *BOX, 30) == (1, 2, 3, 4)
