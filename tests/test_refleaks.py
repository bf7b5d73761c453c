"""Repeated calls leave the interpreter as they found it.

Every public function is called thousands of times on each of its paths,
successful and failing, and three things must stay flat between a warm-up
and a later run of the same size: the interpreter's count of live memory
blocks, the memory traced by tracemalloc (NumPy reports its array buffers
there too), and the reference counts of the arguments, of the module's
globals and constants, and of the dependency functions the module fetches.
A reference leaked per call shows up as a growth of at least one per call,
far beyond the small slack allowed for caches warming up.
"""

import itertools
import os
import re
import shutil
import sys
import types
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import _kelvorin_bodies
import kelvorin
from behaviour import BINDING_ERRORS, FORMS, made, unpacking
from dataset_fixtures import write_entry
from environment import Sink
from leaks import N_WRITE, Case, assert_flat

pytestmark = pytest.mark.slow

# --- inputs --------------------------------------------------------------


def make_dataset(root, stems=("a", "b")):
    for k, stem in enumerate(stems):
        write_entry(root, stem, 16, 12, seed=k)
    return str(root)


def clear_outputs(out):
    for sub in ("JPEGImages", "Annotations"):
        directory = os.path.join(out, sub)
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))


class Env:
    """What a case needs: inputs, a dataset, and monkeypatch for globals."""

    def __init__(self, tmp_path, monkeypatch):
        self.mp = monkeypatch
        self.img = np.arange(12 * 16 * 3, dtype=np.uint8).reshape(12, 16, 3)
        self.gray = np.zeros((12, 16), np.uint8)
        self.data = make_dataset(tmp_path / "in")
        self.out = str(tmp_path / "out")
        # Here, not in a fixture: pytest sets its own capture again after setup.
        monkeypatch.setattr(sys, "stdout", Sink())

    def numpy_with(self, **overrides):
        """A stand-in for `np`: NumPy with some functions replaced."""
        stand_in = types.SimpleNamespace(**{n: getattr(np, n) for n in dir(np) if not n.startswith("__")})
        vars(stand_in).update(overrides)
        self.mp.setattr(kelvorin, "np", stand_in)

    def cv2_with(self, **overrides):
        stand_in = types.SimpleNamespace(**{n: getattr(cv2, n) for n in dir(cv2) if not n.startswith("__")})
        vars(stand_in).update(overrides)
        self.mp.setattr(kelvorin, "cv2", stand_in)

    def walk(self, step, names=None, clear=True):
        """rotate_dataset over the small dataset, outputs removed after it."""
        data, out = self.data, self.out

        def call():
            try:
                return kelvorin.rotate_dataset(data, out, step, names)
            finally:
                if clear and os.path.isdir(out):
                    clear_outputs(out)

        return call


CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


# --- binding -------------------------------------------------------------

@pytest.mark.parametrize("fn_name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors_leak_nothing(fn_name, args, kwargs, message):
    function = getattr(kelvorin, fn_name)
    kwargs = kwargs or {}
    assert_flat(Case(lambda: function(*args, **kwargs), TypeError, f"^{re.escape(message)}$",
                     [*args, *kwargs.values()]))


# --- successful calls ----------------------------------------------------


@case
def image_positional(e):
    angle = 30.0
    return Case(lambda: kelvorin.rotate_image(e.img, angle), watched=[e.img, angle])


@case
def image_keywords(e):
    angle, scale = 45.5, 0.75
    return Case(
        lambda: kelvorin.rotate_image(src=e.img, angle=angle, scale=scale),
        watched=[e.img, angle, scale],
    )


@case
def image_keyword_by_text(e):
    # A str subclass whose hash differs from the parameter name's misses the
    # dict lookups and is bound by the keyword scan instead.
    class OddKey(str):
        def __hash__(self):
            return 7

    key, scale = OddKey("scale"), 0.5
    return Case(lambda: kelvorin.rotate_image(e.img, 90, **{key: scale}), watched=[e.img, key, scale])


@case
def image_four_channels(e):
    rgba = np.zeros((12, 16, 4), np.float32)
    return Case(lambda: kelvorin.rotate_image(rgba, -90, 2), watched=[rgba])


@case
def image_as_method(e):
    class Holder:
        turn = kelvorin.rotate_image

    holder = Holder()
    # Fetched through an instance, the function binds it as `src`; np.shape
    # measures the holder as a scalar.
    return Case(lambda: holder.turn(30), ValueError, "need more than 0 values", [holder])


@case
def xml_floats(e):
    box = (10.0, 5.0, 40.0, 30.0)
    return Case(lambda: kelvorin.rotate_xml(e.img, *box, 30.0), watched=[e.img, *box])


@case
def xml_ints_and_keywords(e):
    return Case(lambda: kelvorin.rotate_xml(e.gray, 101, 50, 200, ymax=151, angle=-45, scale=1.5))


@case
def dataset_write(e):
    names = ["a.jpg", "b"]
    return Case(e.walk(270, names), watched=[names, *names], n=N_WRITE)


@case
def dataset_write_listed(e):
    return Case(e.walk(180), n=N_WRITE)


@case
def dataset_copy_only(e):
    return Case(e.walk(360), n=N_WRITE)


@case
def dataset_skip(e):
    kelvorin.rotate_dataset(e.data, e.out, 90)
    return Case(e.walk(90, clear=False))


# --- unpacking -----------------------------------------------------------

# Every place where the module unpacks a result, with a stand-in that hands
# it the values of the unpacking table: (expected count, forms tried, and the
# case given the environment and a maker of the value). The walk's sites
# write files, so the one form there is the tuple.


def _image_shape(e, value):
    e.numpy_with(shape=lambda a: value())
    return Case(lambda: kelvorin.rotate_image(e.img, 30))


def _bounding_rect(e, value):
    e.cv2_with(boundingRect=lambda c: value())
    return Case(lambda: kelvorin.rotate_xml(e.img, 1, 2, 3, 4, 30))


def _split_name(e, value):
    path = types.SimpleNamespace(**vars(os.path))
    path.splitext = lambda p: value()
    e.mp.setattr(kelvorin, "os", types.SimpleNamespace(**{**vars(os), "path": path}))
    return Case(e.walk(90))


def _rotated_image(e, value):
    e.mp.setattr(kelvorin, "rotate_image", lambda img, angle: value())
    return Case(e.walk(180, clear=False), n=N_WRITE)


def _rotated_box(e, value):
    e.mp.setattr(kelvorin, "rotate_xml", lambda *args: value())
    return Case(e.walk(180, clear=False), n=N_WRITE)


UNPACK_SITES = {
    "image_shape": (3, FORMS, _image_shape),
    "bounding_rect": (4, FORMS, _bounding_rect),
    "split_name": (2, ("tuple",), _split_name),
    "rotated_image": (3, ("tuple",), _rotated_image),
    "rotated_box": (4, ("tuple",), _rotated_box),
}


@pytest.mark.parametrize("site, form, items, message", [
    (site, *case) for site, (expected, forms, _) in UNPACK_SITES.items()
    for case in unpacking(expected, forms)])
def test_unpacking_failures_leak_nothing(site, form, items, message, tmp_path, monkeypatch):
    _, _, make_case = UNPACK_SITES[site]
    case = make_case(Env(tmp_path, monkeypatch), lambda: made(form, items))
    case.raises, case.match = ValueError, f"^{re.escape(message)}$"
    assert_flat(case)


@case
def image_shape_failing_iterator(e):
    def shape(a):
        yield 12
        raise KeyError("mid-iteration")

    e.numpy_with(shape=shape)
    return Case(lambda: kelvorin.rotate_image(e.img, 30), KeyError, "mid-iteration")


@case
def image_shape_not_iterable(e):
    e.numpy_with(shape=lambda a: 5)
    return Case(lambda: kelvorin.rotate_image(e.img, 30), TypeError, "not iterable")


# --- dependency errors ---------------------------------------------------


# OpenCV 4.6's binding leaks a few objects with every cv2.error it raises
# (the error's attributes), so these are measured against calling
# cv2.warpAffine directly with the same input.


def _warp_directly(src):
    matrix = np.eye(2, 3)
    return lambda: cv2.warpAffine(src, matrix, (16, 12), flags=cv2.INTER_LANCZOS4)


@case
def image_unsupported_dtype(e):
    wide = np.zeros((12, 16, 3), np.int64)
    return Case(lambda: kelvorin.rotate_image(wide, 30), cv2.error, None, [wide],
                baseline=_warp_directly(wide))


@case
def image_empty(e):
    empty = np.zeros((0, 0, 3), np.uint8)
    return Case(lambda: kelvorin.rotate_image(empty, 30), cv2.error, None, [empty],
                baseline=_warp_directly(empty))


@case
def image_text_angle(e):
    return Case(lambda: kelvorin.rotate_image(e.img, "thirty"), TypeError)


@case
def image_nan_angle(e):
    nan = float("nan")
    return Case(lambda: kelvorin.rotate_image(e.img, nan), ValueError, None, [nan])


@case
def image_infinite_scale(e):
    inf = float("inf")
    return Case(lambda: kelvorin.rotate_image(e.img, 30, inf), OverflowError, None, [inf])


@case
def xml_none(e):
    return Case(lambda: kelvorin.rotate_xml(None, 1, 2, 3, 4, 30), AttributeError, "shape")


@case
def xml_one_dimension(e):
    row = np.zeros(5)
    return Case(lambda: kelvorin.rotate_xml(row, 1, 2, 3, 4, 30), IndexError, None, [row])


@case
def xml_text_coordinate(e):
    return Case(lambda: kelvorin.rotate_xml(e.img, 1.0, 2.0, "3", 4.0, 30), TypeError)


@case
def dataset_bad_step(e):
    return Case(e.walk(0, clear=False), ValueError, "interval_angle")


@case
def dataset_text_step(e):
    return Case(e.walk("90", clear=False), TypeError)


@case
def dataset_missing_image(e):
    return Case(e.walk(90, ["ghost"]), FileNotFoundError, "ghost")


@case
def dataset_unreadable_annotation(e):
    with open(os.path.join(e.data, "Annotations", "b.xml"), "w") as f:
        f.write("<annotation><bndbox><xmin>1</xmin>")
    return Case(e.walk(90, ["b"]), ET.ParseError, None, n=N_WRITE)


@case
def dataset_coordinate_not_a_pixel(e):
    # A box and a point; the point's y is no pixel.
    with open(os.path.join(e.data, "Annotations", "b.xml"), "w") as f:
        f.write("<annotation><object><bndbox><xmin>2</xmin><ymin>3</ymin><xmax>10</xmax>"
                "<ymax>9</ymax></bndbox><point><x>5</x><y>nan</y></point></object></annotation>")
    return Case(e.walk(90, ["b"]), ValueError, "not a finite 32-bit pixel", n=N_WRITE)


@case
def dataset_out_dir_not_utf8(e):
    out = e.out + "\udcff"
    kelvorin.rotate_dataset(e.data, out, 360, ["a"])  # the copies; the turns fail
    return Case(lambda: kelvorin.rotate_dataset(e.data, out, 90, ["a"]), UnicodeEncodeError,
                "surrogates not allowed", n=N_WRITE)


@case
def dataset_temporary_name_taken(e):
    # Every other token names a file that exists: each write draws again.
    draws = itertools.count()
    e.mp.setattr(kelvorin, "os", types.SimpleNamespace(
        **{**vars(os), "urandom": lambda n: bytes(n) if next(draws) % 2 == 0 else os.urandom(n)}))
    for sub, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
        os.makedirs(os.path.join(e.out, sub), exist_ok=True)
        for angle in (0, 180):
            open(os.path.join(e.out, sub, f".a_{angle}.{'0' * 16}.tmp.{ext}"), "w").close()
    data, out = e.data, e.out

    def call():
        kelvorin.rotate_dataset(data, out, 180, ["a"])
        for sub, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
            for angle in (0, 180):
                os.remove(os.path.join(out, sub, f"a_{angle}.{ext}"))

    return Case(call, n=N_WRITE)


@case
def dataset_no_length(e):
    return Case(e.walk(90, 5), TypeError, "len")


@case
def dataset_no_annotations_directory(e):
    shutil.rmtree(os.path.join(e.data, "Annotations"))
    return Case(e.walk(90), FileNotFoundError)


@case
def dataset_lost_stdout(e):
    kelvorin.rotate_dataset(e.data, e.out, 90)
    e.mp.setattr(sys, "stdout", None)
    return Case(e.walk(90, clear=False), RuntimeError, "lost sys.stdout")


@case
def dataset_failing_stdout(e):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    e.mp.setattr(sys, "stdout", Broken())
    return Case(e.walk(360), OSError, "disk full", n=N_WRITE)


# --- missing module globals ----------------------------------------------


def _without(e, name):
    e.mp.delattr(kelvorin, name)


@case
def image_without_cv2(e):
    _without(e, "cv2")
    return Case(lambda: kelvorin.rotate_image(e.img, 30), NameError, "name 'cv2' is not defined")


@case
def image_without_np(e):
    _without(e, "np")
    return Case(lambda: kelvorin.rotate_image(e.img, 30), NameError, "name 'np' is not defined")


@case
def image_without_math(e):
    _without(e, "math")
    return Case(lambda: kelvorin.rotate_image(e.img, 30), NameError, "name 'math' is not defined")


@case
def xml_without_cv2(e):
    _without(e, "cv2")
    return Case(lambda: kelvorin.rotate_xml(e.img, 1, 2, 3, 4, 30), NameError, "name 'cv2' is not defined")


@case
def dataset_without_os(e):
    _without(e, "os")
    return Case(e.walk(90, clear=False), NameError, "name 'os' is not defined")


@case
def dataset_without_shutil(e):
    _without(e, "shutil")
    return Case(e.walk(90), NameError, "name 'shutil' is not defined")


@case
def dataset_without_rotate_image(e):
    _without(e, "rotate_image")
    return Case(e.walk(90), NameError, "name 'rotate_image' is not defined", n=N_WRITE)


@case
def dataset_without_et(e):
    _without(e, "ET")
    return Case(e.walk(90), NameError, "name 'ET' is not defined", n=N_WRITE)


@case
def dataset_without_rotate_xml(e):
    _without(e, "rotate_xml")
    return Case(e.walk(90), NameError, "name 'rotate_xml' is not defined", n=N_WRITE)


# --- the command's outputs (the private extension) -------------------------


def _outputs_env(e, **choices):
    """An Outputs with `choices` and a call of its make_output at `angle`."""
    outputs = _kelvorin_bodies.Outputs(**choices)
    for sub in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(e.out, sub), exist_ok=True)
    return outputs


def _made(e, outputs, angle, name="a", clear=True):
    def call():
        try:
            return outputs.make_output(e.data, e.out, name, angle)
        finally:
            if clear:
                clear_outputs(e.out)

    return call


def _rule(src, xmin, ymin, xmax, ymax, angle, kind, index):
    return kelvorin.rotate_xml(src, xmin, ymin, xmax, ymax, angle)


def _publish(fd, temporary, final_path, note):
    os.fsync(fd)
    os.close(fd)
    os.replace(temporary, final_path)


@case
def outputs_made_with_every_choice(e):
    choices = dict(imread=cv2.imread, imwrite=cv2.imwrite, warp=cv2.warpAffine, interpolation=cv2.INTER_CUBIC,
                   parse=ET.parse, copy=shutil.copy, exists=os.path.exists, box_rule=_rule,
                   start_annotation=lambda img, angle: None, edit=lambda root, img, angle: None,
                   publish=_publish, sync_directories=False)
    return Case(lambda: _kelvorin_bodies.Outputs(**choices), watched=[_kelvorin_bodies.Outputs, *choices.values()])


@case
def outputs_with_an_unknown_choice(e):
    return Case(lambda: _kelvorin_bodies.Outputs(imread=cv2.imread, box_rules=_rule), TypeError,
                "'box_rules' is an invalid keyword", watched=[_kelvorin_bodies.Outputs])


@case
def outputs_with_a_choice_of_the_wrong_type(e):
    return Case(lambda: _kelvorin_bodies.Outputs(imread=cv2.imread, interpolation="cubic"), TypeError,
                "'interpolation' must be int", watched=[_kelvorin_bodies.Outputs])


@case
def output_written_at_0(e):
    return Case(_made(e, _outputs_env(e), 0), n=N_WRITE)


@case
def output_written_turned_with_every_choice(e):
    outputs = _outputs_env(e, box_rule=_rule, start_annotation=lambda img, angle: None,
                           edit=lambda root, img, angle: None, publish=_publish, sync_directories=False,
                           interpolation=cv2.INTER_LINEAR)
    return Case(_made(e, outputs, 90), n=N_WRITE, watched=[outputs])


@case
def output_skipped(e):
    outputs = _outputs_env(e)
    outputs.make_output(e.data, e.out, "a", 90)
    return Case(_made(e, outputs, 90, clear=False), watched=[outputs])


@case
def output_failing_in_its_box_rule(e):
    def rule(*args):
        raise ValueError("no box")

    outputs = _outputs_env(e, box_rule=rule)
    return Case(_made(e, outputs, 90), ValueError, "no box", n=N_WRITE, watched=[outputs])


@case
def output_of_a_missing_entry(e):
    return Case(_made(e, _outputs_env(e), 0, name="ghost"), FileNotFoundError, n=N_WRITE)


@case
def outputs_rotate_image(e):
    outputs = _kelvorin_bodies.Outputs(interpolation=cv2.INTER_NEAREST)
    return Case(lambda: outputs.rotate_image(e.img, 30.0), watched=[outputs])


ANNOTATION = (
    "<annotation><filename>a.jpg</filename><size><width>16</width><height>12</height><depth>3</depth></size>"
    "<object><bndbox><xmin>2</xmin><ymin>3</ymin><xmax>9</xmax><ymax>8</ymax></bndbox>"
    "<part><bndbox><xmin>3</xmin><ymin>4</ymin><xmax>5</xmax><ymax>6</ymax></bndbox></part>"
    "<point><x>4</x><y>5.5</y></point></object></annotation>"
)


def _rewrite_case(e, outputs, angle, text=ANNOTATION, raises=None, match=None):
    """Calls of `outputs`' rewrite_annotation, each on a new parse of `text`."""
    turned = outputs.rotate_image(e.img, float(angle))[0] if angle else e.img
    choices = [outputs.box_rule, outputs.start_annotation, outputs.edit]

    def call():
        return outputs.rewrite_annotation(ET.fromstring(text), e.img, angle, turned, "a.xml")

    return Case(call, raises, match, watched=[outputs, e.img, turned, angle, *choices])


@case
def outputs_rewrite_annotation(e):
    return _rewrite_case(e, _kelvorin_bodies.Outputs(), 30)


@case
def outputs_rewrite_annotation_with_every_choice(e):
    outputs = _kelvorin_bodies.Outputs(box_rule=_rule, start_annotation=lambda img, angle: None,
                                       edit=lambda root, img, angle: None)
    return _rewrite_case(e, outputs, 30.5)


@case
def outputs_rewrite_annotation_at_0(e):
    return _rewrite_case(e, _kelvorin_bodies.Outputs(edit=lambda root, img, angle: None), 0)


@case
def outputs_rewrite_annotation_of_a_bad_coordinate(e):
    text = ANNOTATION.replace("<xmax>5<", "<xmax>inf<")
    return _rewrite_case(e, _kelvorin_bodies.Outputs(box_rule=_rule), 30, text, ValueError,
                         "'a.xml': coordinate xmax = inf")


@case
def outputs_rewrite_annotation_failing_in_its_edit(e):
    def edit(root, img, angle):
        raise ValueError("no edit")

    return _rewrite_case(e, _kelvorin_bodies.Outputs(box_rule=_rule, edit=edit), 30, raises=ValueError,
                         match="no edit")


@case
def outputs_rewrite_annotation_for_a_turned_image_without_shape(e):
    outputs = _kelvorin_bodies.Outputs()
    return Case(lambda: outputs.rewrite_annotation(ET.fromstring(ANNOTATION), e.img, 30, None), AttributeError,
                "shape", watched=[outputs, e.img])


@case
def failure_note(e):
    return Case(lambda: _kelvorin_bodies.failure_note("a", 30, "a.jpg"))


@pytest.mark.parametrize("name", sorted(CASES))
def test_calls_leak_nothing(name, tmp_path, monkeypatch):
    assert_flat(CASES[name](Env(tmp_path, monkeypatch)))


def test_failures_carry_no_growing_notes(tmp_path, monkeypatch):
    """The note naming the entry is added once per failure, not piled up on
    an exception object that outlives the call."""
    env = Env(tmp_path, monkeypatch)
    call = env.walk(90, ["ghost"])
    for _ in range(3):
        with pytest.raises(FileNotFoundError) as caught:
            call()
        assert len(caught.value.__notes__) == 1
