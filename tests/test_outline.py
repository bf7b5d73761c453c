"""kelvorin_cli.outline: the box of an object's outline in a turned VOC mask with a void band."""

from __future__ import annotations

import math

import cv2
import numpy as np
import pytest

from kelvorin_cli.boxes import frame, pixel_box
from kelvorin_cli import outline
from kelvorin_cli.masks import turn_mask
from kelvorin_cli.outline import TurnedOutlines, object_boxes

VOID = 255
SIZE = (320, 240)  # the source picture, width × height

POLYGONS = {
    "triangle": [(60, 40), (250, 200), (40, 190)],
    "thin triangle": [(150, 20), (170, 220), (130, 220)],
    "star": [(160, 20), (180, 90), (250, 95), (195, 135), (215, 210), (160, 165), (105, 210), (125, 135),
             (70, 95), (140, 90)],
    "L": [(60, 30), (110, 30), (110, 160), (260, 160), (260, 210), (60, 210)],
}
ANGLES = [0.0, 17.0, 45.0, 130.0]


def turn(mask: np.ndarray, angle: float, fill: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """`mask` turned by `angle` degrees about its centre onto a canvas that holds
    it all, nearest neighbour, `fill` outside; and the 2×3 matrix."""
    height, width = mask.shape
    matrix = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), angle, 1.0)
    cos, sin = abs(matrix[0, 0]), abs(matrix[0, 1])
    canvas = (math.ceil(width * cos + height * sin), math.ceil(width * sin + height * cos))
    matrix[:, 2] += ((canvas[0] - width) / 2, (canvas[1] - height) / 2)
    turned = cv2.warpAffine(mask, matrix, canvas, flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=fill)
    return turned, matrix


def vertex_box(vertices: list[tuple[int, int]], matrix: np.ndarray) -> tuple[int, int, int, int]:
    """The box of the turned polygon from its turned vertices, as (xmin, ymin, xmax, ymax), 1-based."""
    points = np.dot(matrix, np.array([[x, y, 1.0] for x, y in vertices]).T)
    (x0, y0), (x1, y1) = points.min(axis=1).round(), points.max(axis=1).round()
    return int(x0) + 1, int(y0) + 1, int(x1) + 1, int(y1) + 1


def edges(box: tuple[int, int, int, int]) -> tuple[int, int, int, int]:
    x, y, w, h = box
    return x, y, x + w, y + h


def with_band(objects: dict[int, list[tuple[int, int]]], size: tuple[int, int] = SIZE) -> np.ndarray:
    """A VOC instance mask: each polygon filled with its label, then a 5-px void band on every outline."""
    mask = np.zeros(size[::-1], np.uint8)
    for label, vertices in objects.items():
        cv2.fillPoly(mask, [np.array(vertices, np.int32)], label)
    for vertices in objects.values():
        cv2.polylines(mask, [np.array(vertices, np.int32)], True, VOID, 5)
    return mask


def assert_near(found: tuple[int, int, int, int], truth: tuple[int, int, int, int], slack: int = 2) -> None:
    assert max(abs(a - b) for a, b in zip(edges(found), truth)) <= slack, (edges(found), truth)


@pytest.mark.parametrize("angle", ANGLES)
@pytest.mark.parametrize("shape", POLYGONS)
def test_the_box_of_a_banded_polygon_is_the_box_of_its_turned_outline(shape: str, angle: float) -> None:
    vertices = POLYGONS[shape]
    turned, matrix = turn(with_band({1: vertices}), angle)
    truth = vertex_box(vertices, matrix)
    assert_near(object_boxes(turned)[1], truth)
    # The object's own pixels alone stop well short of the outline.
    assert max(abs(a - b) for a, b in zip(edges(pixel_box(turned == 1)), truth)) >= 3  # type: ignore[arg-type]


@pytest.mark.parametrize("angle", ANGLES)
def test_touching_objects_share_their_band(angle: float) -> None:
    left = [(30, 40), (170, 30), (200, 200), (40, 210)]
    right = [(170, 30), (290, 60), (280, 190), (200, 200)]  # shares the edge (170, 30)–(200, 200)
    turned, matrix = turn(with_band({1: left, 2: right}), angle)
    boxes = object_boxes(turned)
    assert set(boxes) == {1, 2}
    assert_near(boxes[1], vertex_box(left, matrix))
    assert_near(boxes[2], vertex_box(right, matrix))


@pytest.mark.parametrize("angle", ANGLES)
def test_without_a_band_every_box_is_the_box_of_its_pixels(angle: float) -> None:
    mask = np.zeros(SIZE[::-1], np.uint8)
    for label, vertices in enumerate(POLYGONS.values(), start=1):
        cv2.fillPoly(mask, [np.array(vertices, np.int32) // 2 + 40 * label], label)
    turned, _ = turn(mask, angle)
    labels = sorted(set(np.unique(turned).tolist()) - {0})
    assert object_boxes(turned) == {k: pixel_box(turned == k) for k in labels}


@pytest.mark.parametrize("angle", [17.0, 45.0, 130.0])
def test_a_canvas_filled_with_void_is_no_band(angle: float) -> None:
    # One object inside the picture, one cut by its edge.
    objects = {1: POLYGONS["triangle"], 2: [(250, 20), (400, 60), (300, 120)]}
    mask = with_band(objects)
    picture, _ = turn(np.ones_like(mask), angle)
    on_zero, _ = turn(mask, angle, fill=0)
    on_void, _ = turn(mask, angle, fill=VOID)
    expected = object_boxes(on_zero)
    assert object_boxes(on_void, picture=picture.astype(bool)) == expected
    assert object_boxes(on_void)[1] == expected[1]


@pytest.mark.parametrize("angle", ANGLES)
@pytest.mark.parametrize("vertices", [[(200, 60), (420, 120), (260, 300)], [(-60, -40), (120, 30), (40, 150)]])
def test_an_object_cut_by_the_picture_edge(vertices: list[tuple[int, int]], angle: float) -> None:
    filled = np.zeros(SIZE[::-1], np.uint8)
    cv2.fillPoly(filled, [np.array(vertices, np.int32)], 1)
    turned_outline, _ = turn(filled, angle)
    truth = pixel_box(turned_outline == 1)
    assert truth is not None
    turned, _ = turn(with_band({1: vertices}), angle)
    assert_near(object_boxes(turned)[1], edges(truth))


@pytest.mark.parametrize(
    "labels, expected",
    [
        (np.full((20, 30), VOID, np.uint8), {}),  # all void: no object left
        (np.zeros((20, 30), np.uint8), {}),
        (np.pad(np.full((4, 6), 7, np.uint8), ((3, 13), (2, 22))), {7: (3, 4, 5, 3)}),
    ],
)
def test_masks_without_a_band_or_objects(labels: np.ndarray, expected: dict[int, tuple[int, int, int, int]]) -> None:
    assert object_boxes(labels) == expected


def test_a_colour_image_is_refused() -> None:
    with pytest.raises(ValueError, match="two dimensions"):
        object_boxes(np.zeros((4, 4, 3), np.uint8))


@pytest.mark.parametrize("angle", [0.0, 30.0])
@pytest.mark.parametrize("apart", [30, 45, 400])
def test_measured_by_crops_the_boxes_are_those_of_the_whole_image(angle: float, apart: int) -> None:
    # A large mask: a block, a thin spike whose tip points at it from `apart` pixels below (the band
    # beyond the tip lies nearer the block than the spike's own pixels), a triangle far off, a void
    # region (a difficult object) and void specks. Groups are measured apart from each other, and
    # their crops must decide as the whole image does.
    objects = {1: [(800, 300), (1400, 300), (1400, 700), (800, 700)],
               2: [(1100, 700 + apart), (1130, 1300 + apart), (1070, 1300 + apart)],
               3: [(1900, 1500), (2250, 1950), (1750, 1900)]}
    mask = with_band(objects, (2300, 2000))
    mask[1500:1600, 200:400] = VOID
    rng = np.random.default_rng(7)
    mask[rng.integers(0, 2000, 40), rng.integers(0, 2300, 40)] = VOID
    turned, _ = turn(mask, angle)
    assert turned.size > outline._SPLIT
    whole = outline._boxes(outline._outline_extents(turned, VOID, 5, 0, every=True))
    assert set(whole) == {1, 2, 3}
    assert object_boxes(turned) == whole


def several(size: tuple[int, int] = SIZE) -> np.ndarray:
    """Objects at the picture's edges, two touching, a thin spike, a void region, and label 9 without a band."""
    mask = with_band({1: [(-30, -20), (90, 10), (40, 120)], 2: POLYGONS["thin triangle"],
                      3: [(200, 100), (330, 140), (300, 250)], 4: [(200, 100), (300, 250), (190, 230)]}, size)
    mask[5:40, 240:300] = VOID
    mask[200:215, 20:60] = 9
    return mask


FAST_PATH_MASKS = {
    "several": several(),
    "empty": np.zeros((30, 40), np.uint8),
    "all void": np.full((30, 40), VOID, np.uint8),
    "no band": np.pad(np.full((6, 9), 3, np.uint8), ((4, 10), (30, 1))),
    "band only on the edge": np.pad(np.full((30, 40), 2, np.uint8), 3, constant_values=VOID),
}


@pytest.mark.parametrize("angle", [0.0, 30.0, 133.0])
@pytest.mark.parametrize("name", FAST_PATH_MASKS)
def test_the_shortcuts_give_the_boxes_of_the_whole_computation(name: str, angle: float) -> None:
    # Only the outer pixels that can move a box are looked at, on crops around them; a VOC mask's labels
    # are bytes and take lookup tables and rectangles by label, other label types the pixel-by-pixel way.
    turned, _ = turn(FAST_PATH_MASKS[name], angle)
    for band in (3, 5):
        whole = outline._boxes(outline._outline_extents(turned, VOID, band, 0, every=True))
        assert object_boxes(turned, band=band) == whole
        assert object_boxes(turned.astype(np.int32), band=band) == whole
    objects = (turned != 0) & (turned != VOID)
    rows, columns = np.nonzero(objects)
    assert outline._label_extents(turned, objects) == outline._extents([(turned[objects], rows, columns)])


@pytest.mark.parametrize("angle", [0.0, 30.0])
def test_the_nearest_label_is_that_of_the_pixel_the_transform_names(angle: float) -> None:
    turned, _ = turn(several(), angle)
    void = turned == VOID
    rows, columns = np.nonzero(void)
    nearest, distance = outline._nearest(turned, void, rows, columns)
    plain_distance, index = cv2.distanceTransformWithLabels(void.astype(np.uint8), cv2.DIST_L2, 5,
                                                            labelType=cv2.DIST_LABEL_PIXEL)
    table = np.zeros(int(index.max()) + 1, turned.dtype)
    table[index[~void]] = turned[~void]
    assert np.array_equal(nearest, table[index[void]])
    assert np.array_equal(distance, plain_distance)


def specks(size: tuple[int, int] = SIZE) -> np.ndarray:
    """A banded star among objects of one pixel (labels 20 to 59), half of them beside a void speck:
    labels a turn may drop, and void that is no band."""
    mask = with_band({1: POLYGONS["star"]}, size)
    rng = np.random.default_rng(11)
    rows, columns = rng.integers(0, size[1], 40), rng.integers(0, size[0] - 1, 40)
    mask[rows, columns] = np.arange(20, 60, dtype=np.uint8)
    mask[rows[:20], columns[:20] + 1] = VOID
    return mask


SOURCE_MASKS = {
    **FAST_PATH_MASKS,
    "star": with_band({1: POLYGONS["star"]}),
    "covered whole by the band": with_band({1: POLYGONS["L"], 2: [(200, 50), (203, 50), (203, 53)]}),
    "one-pixel labels and void specks": specks(),
    "wide": with_band({1: POLYGONS["triangle"], 2: [(10, 200), (310, 205), (300, 230)]}, (320, 240)),
}


PADDING = ((0, 500), (0, 700))  # a picture large enough that tiles around its objects cover a small part of it
LARGE = ((0, 800), (0, 900))  # and one that the command measures by tiles


def module_turn(mask: np.ndarray, angle: float) -> tuple[np.ndarray, np.ndarray]:
    """`mask` turned as the command turns it, and the matrix of its frame."""
    return turn_mask(mask, angle), frame(mask.shape[1], mask.shape[0], angle).matrix


@pytest.mark.parametrize("angle", [0.0, 30.0, 90.0, 133.0, 271.5])
@pytest.mark.parametrize("name", SOURCE_MASKS)
def test_boxes_of_a_source_turned_are_those_of_the_whole_computation(name: str, angle: float) -> None:
    # Each label's box is looked for where its source's edge pixels land, and only the void pixels that
    # can move a box are measured, on tiles around them: the boxes must be those of the whole image.
    source = np.pad(SOURCE_MASKS[name], PADDING)
    for band in (3, 5):
        outlines = TurnedOutlines(source, band=band)
        for turned, matrix in (turn(source, angle), module_turn(source, angle)):
            whole = outline._boxes(outline._outline_extents(turned, VOID, band, 0, every=True))
            assert outlines.boxes(turned, matrix) == whole
            assert object_boxes(turned, band=band) == whole
            tiled = outline._ring_extents(turned, outlines._label_boxes(turned, matrix), band)
            assert tiled is not None and outline._boxes(tiled) == whole


def wired(joined: bool) -> np.ndarray:
    """A banded block and a void stroke (a drawn wire) beginning just below it, which runs far off and,
    if `joined`, comes back to meet the block's band at its side."""
    mask = with_band({1: [(100, 100), (300, 100), (300, 250), (100, 250)]}, (1200, 900))
    path = [(200, 265), (200, 550), (600, 550), (600, 175), (303 if joined else 330, 175)]
    cv2.polylines(mask, [np.array(path, np.int32)], False, VOID, 3)
    return mask


@pytest.mark.parametrize("angle", [0.0, 30.0, 200.0])
def test_a_stretch_of_band_that_leaves_the_tiles_is_measured_on_the_whole_image(angle: float) -> None:
    # Below the block the stroke is nearer the block than anything else: it counts for the block only if
    # it is one stretch of band with the block's own half, which only the far end of the stroke decides.
    boxes = {}
    for joined in (False, True):
        source = wired(joined)
        turned, matrix = module_turn(source, angle)
        outlines = TurnedOutlines(source)
        assert outline._ring_extents(turned, outlines._label_boxes(turned, matrix), 5) is None
        boxes[joined] = outlines.boxes(turned, matrix)
        assert boxes[joined] == outline._boxes(outline._outline_extents(turned, VOID, 5, 0, every=True))
    # Joined, the stroke's near end grows the box.
    (x0, y0, x1, y1), (u0, v0, u1, v1) = edges(boxes[True][1]), edges(boxes[False][1])
    assert x0 <= u0 and y0 <= v0 and x1 >= u1 and y1 >= v1 and boxes[True] != boxes[False]


def test_boxes_of_a_source_turned_of_other_label_types_are_measured_whole() -> None:
    source = several().astype(np.int32)
    turned, matrix = turn(source.astype(np.uint8), 30.0)
    assert TurnedOutlines(source).boxes(turned.astype(np.int32), matrix) == object_boxes(turned)


@pytest.mark.parametrize("angle", [0.0, 30.0])
def test_tiles_decide_where_they_cover_a_small_part_of_the_picture(angle: float) -> None:
    small = several()
    for source, decided in ((np.pad(small, LARGE), True), (small, False)):
        turned, matrix = module_turn(source, angle)
        outlines = TurnedOutlines(source)
        found = outline._ring_extents(turned, outlines._label_boxes(turned, matrix), 5)
        assert (found is not None) == decided
        assert outlines.boxes(turned, matrix) == object_boxes(turned)
        if found is not None:
            assert turned.size >= outline._TILED
            assert outline._boxes(found) == outlines.boxes(turned, matrix)
