"""The plain-Python reference and the module agree.

One class of tests runs against each implementation (the module, then the reference), with the
other one as its oracle: exact equality of every result on a table of cases and on random ones,
the same names fetched from the namespace in the same order, and byte-identical trees from a small
dataset walk.
"""

import contextlib
import io
import itertools
import math

import cv2
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvorin
import kelvorin_reference as reference
from behaviour import FORMS, UNPACKING, made, taken_by_unpacking
from dataset_fixtures import Logged, snapshot, write_entry

pytestmark = pytest.mark.float_kernels

IMAGE_CASES = [  # (height, width), angle, scale
    ((480, 640), 30, 1.0),
    ((480, 640), -90, 1.0),
    ((37, 53), 90, 1.0),
    ((37, 53), -45.0, 1.7),
    ((20, 7), 137.5, 0.5),
    ((1, 1), 45, 1.0),
    ((5, 2), 360, 2.0),
    ((64, 48), 12.25, 1.0),
]
IMAGE_KINDS = list(itertools.product([np.uint8, np.uint16, np.float32], [1, 3, 4]))

BOX_CASES = [  # (height, width), (xmin, ymin, xmax, ymax), angle, scale
    ((480, 640), (100.0, 50.0, 200.0, 150.0), 30.0, 1.0),
    ((480, 640), (100, 50, 200, 150), 45, 1.0),
    ((480, 640), (101, 51, 200, 150), 90, 1.0),  # odd integer sums: the midpoint floors
    ((480, 640), (101.0, 51, 200, 150.0), 90.0, 1.0),  # a float in the sum: it halves
    ((480, 640), (np.int64(101), 50, np.int64(200), 150), -45, 1.5),
    ((480, 640), (200.0, 150.0, 100.0, 50.0), 200.5, 1.0),  # swapped corners
    ((480, 640), (-100.0, -80.0, 50.0, 40.0), 0, 1.0),  # beyond the canvas, not clipped
    ((480, 640), (-3, -7, 0, 0), 180, 0.5),
    ((17, 33), (5, 5, 5, 5), 12.5, 1.25),
]


# What ElementTree does not write itself: a box nested in a part, coordinates in the other forms
# float() takes, a box already marked, no size element.
ODD_ANNOTATION = """<?xml version="1.0"?>
<annotation>
  <filename>odd.jpg</filename>
  <object><name>cat</name>
    <bndbox updated="no"><xmin> 4.8e1 </xmin><ymin>10.5</ymin><xmax>60</xmax><ymax>30</ymax></bndbox>
    <part><name>ear</name>
      <bndbox><xmin>50</xmin><ymin>12</ymin><xmax>55.25</xmax><ymax>20</ymax></bndbox>
    </part>
  </object>
</annotation>
"""


def image(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.float32:
        return rng.random(shape, dtype=np.float32) * 100
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def assert_same_image_result(got, want):
    (rotated, nw, nh), (want_rotated, want_nw, want_nh) = got, want
    assert type(nw) is type(want_nw) and type(nh) is type(want_nh)
    assert (nw, nh) == (want_nw, want_nh)
    assert rotated.dtype == want_rotated.dtype and rotated.shape == want_rotated.shape
    assert np.array_equal(rotated, want_rotated)


def assert_same_box_result(got, want):
    assert type(got) is tuple and len(got) == 4
    assert got == want
    assert [type(v) for v in got] == [type(v) for v in want]


ANGLES = st.one_of(st.floats(-720, 720, allow_nan=False), st.integers(-720, 720))
SCALES = st.sampled_from([1.0, 0.5, 1.25, 2, 0.3])
RANDOM = settings(max_examples=60, deadline=None,
                  suppress_health_check=[HealthCheck.function_scoped_fixture])


class Implementation:
    """Tests of one implementation, `impl`, against the other, `other`."""

    impl = other = kelvorin

    @pytest.mark.parametrize("dtype, channels", IMAGE_KINDS)
    def test_rotate_image_table(self, dtype, channels):
        for seed, ((h, w), angle, scale) in enumerate(IMAGE_CASES):
            src = image((h, w, channels), dtype, seed)
            before = src.copy()
            got = self.impl.rotate_image(src, angle, scale)
            assert type(got) is tuple
            assert_same_image_result(got, self.other.rotate_image(src, angle, scale))
            assert np.array_equal(src, before)  # the source is left alone

    @RANDOM
    @given(height=st.integers(1, 40), width=st.integers(1, 40), channels=st.integers(1, 4),
           angle=ANGLES, scale=SCALES, seed=st.integers(0, 1000))
    def test_rotate_image_random(self, height, width, channels, angle, scale, seed):
        src = image((height, width, channels), np.uint8, seed)
        assert_same_image_result(self.impl.rotate_image(src, angle, scale),
                                 self.other.rotate_image(src, angle, scale))

    @pytest.mark.parametrize("size, box, angle, scale", BOX_CASES)
    def test_rotate_xml_table(self, size, box, angle, scale):
        src = np.zeros(size, np.uint8)
        assert_same_box_result(self.impl.rotate_xml(src, *box, angle, scale),
                               self.other.rotate_xml(src, *box, angle, scale))

    @RANDOM
    @given(xs=st.tuples(st.integers(-50, 700), st.integers(-50, 700)),
           ys=st.tuples(st.integers(-50, 500), st.integers(-50, 500)),
           as_float=st.booleans(), angle=ANGLES, scale=SCALES,
           size=st.sampled_from([(480, 640), (640, 480), (17, 33), (1, 1)]))
    def test_rotate_xml_random(self, xs, ys, as_float, angle, scale, size):
        (xmin, xmax), (ymin, ymax) = xs, ys
        box = (xmin, ymin, xmax, ymax)
        if as_float:
            box = tuple(map(float, box))
        src = np.zeros(size, np.uint8)
        result = self.impl.rotate_xml(src, *box, angle, scale)
        assert_same_box_result(result, self.other.rotate_xml(src, *box, angle, scale))
        x, y, rw, rh = result
        assert rw >= 1 and rh >= 1

    def test_rotate_image_lookups_in_order(self, monkeypatch, img):
        log = []
        monkeypatch.setattr(self.impl, "np", Logged(np, "np", log))
        monkeypatch.setattr(self.impl, "cv2", Logged(cv2, "cv2", log))
        monkeypatch.setattr(self.impl, "math", Logged(math, "math", log))
        self.impl.rotate_image(img, 30)
        assert log == [
            "np.shape", "np.deg2rad", "np.sin", "np.cos", "np.cos", "np.sin",
            "cv2.getRotationMatrix2D", "np.dot", "np.array",
            "cv2.warpAffine", "math.ceil", "math.ceil", "cv2.INTER_LANCZOS4",
        ]

    def test_rotate_xml_lookups_in_order(self, monkeypatch, img):
        log = []
        monkeypatch.setattr(self.impl, "np", Logged(np, "np", log))
        monkeypatch.setattr(self.impl, "cv2", Logged(cv2, "cv2", log))
        self.impl.rotate_xml(img, 100.0, 50.0, 200.0, 150.0, 30)
        assert log == [
            "np.deg2rad", "np.sin", "np.cos", "np.cos", "np.sin",
            "cv2.getRotationMatrix2D", "np.dot", "np.array",
            *["np.dot", "np.array"] * 4,
            "np.vstack", "np.int32", "np.array", "cv2.boundingRect",
        ]

    @pytest.mark.parametrize("step", [90, 22.5])
    def test_dataset_walk(self, tmp_path, step):
        in_dir = tmp_path / "in"
        write_entry(in_dir, "a", 64, 48, seed=1)
        write_entry(in_dir, "b.c", 41, 29, seed=2)
        write_entry(in_dir, "odd", 70, 40, xml=ODD_ANNOTATION, seed=3)
        # Angle 0 of "a" is done; "b.c" left an image without its annotation.
        done = tmp_path / "done"
        self.other.rotate_dataset(str(in_dir), str(done), step, ["a", "b.c.xml", "odd"])
        trees = {}
        for impl in (self.impl, self.other):
            out = tmp_path / impl.__name__
            for path in ("JPEGImages/a_0.jpg", "Annotations/a_0.xml", "JPEGImages/b.c_0.jpg"):
                (out / path).parent.mkdir(parents=True, exist_ok=True)
                (out / path).write_bytes((done / path).read_bytes())
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                assert impl.rotate_dataset(str(in_dir), str(out), step, ["a", "b.c.xml", "odd"]) is None
            trees[impl] = printed.getvalue(), snapshot(out)
        lines, tree = trees[self.impl]
        assert lines.splitlines()[:2] == ["1/3 a_0: file exist!", f"1/3 a_{step}"]
        assert lines == trees[self.other][0]
        assert tree == trees[self.other][1]

    def test_failure_leaves_the_same_files_and_note(self, tmp_path):
        in_dir = tmp_path / "in"
        write_entry(in_dir, "a", 30, 20, xml="<annotation><bndbox><xmin>1</xmin></bndbox>")
        outcomes = []
        for impl in (self.impl, self.other):
            out = tmp_path / impl.__name__
            with contextlib.redirect_stdout(io.StringIO()), pytest.raises(Exception) as info:
                impl.rotate_dataset(str(in_dir), str(out), 90)
            outcomes.append((type(info.value), str(info.value), info.value.__notes__,
                             snapshot(out)))
        assert outcomes[0] == outcomes[1]


class TestModule(Implementation):
    impl, other = kelvorin, reference


class TestReference(Implementation):
    impl, other = reference, kelvorin


@pytest.mark.parametrize("form, items, expected, message", [
    (form, items, expected, message) for items, expected, message in UNPACKING for form in FORMS])
def test_reference_unpacks_by_the_modules_rule(form, items, expected, message):
    taken = []
    with pytest.raises(ValueError) as info:
        reference.unpack(made(form, items, taken), expected)
    assert str(info.value) == message
    if form == "iterator":
        assert len(taken) == taken_by_unpacking(items, expected)


@pytest.mark.parametrize("step", [0, -30, 0.0])
def test_reference_refuses_a_step_that_never_ends(tmp_path, step):
    with pytest.raises(ValueError, match="^interval_angle must be greater than 0$"):
        reference.rotate_dataset(str(tmp_path / "in"), str(tmp_path / "out"), step)
    assert not (tmp_path / "out").exists()
