"""The three functions as objects: attributes, method binding, pickling,
multiprocessing and introspection."""

import inspect
import multiprocessing
import pickle
import pydoc

import numpy as np
import pytest

import kelvorin
import kelvorin_reference as reference

FUNCTIONS = ["rotate_image", "rotate_xml", "rotate_dataset"]
SIGNATURES = {
    "rotate_image": "(src, angle, scale=1.0)",
    "rotate_xml": "(src, xmin, ymin, xmax, ymax, angle, scale=1.0)",
    "rotate_dataset": "(in_dir, out_dir, interval_angle, names=None)",
}


@pytest.fixture(params=FUNCTIONS)
def fn_name(request):
    return request.param


def test_attributes(fn_name):
    fn = getattr(kelvorin, fn_name)
    assert fn.__name__ == fn_name
    assert fn.__qualname__ == fn_name
    assert fn.__module__ == "kelvorin"
    assert fn.__doc__ is None
    assert fn.__globals__ is vars(kelvorin)


def test_signature(fn_name):
    fn = getattr(kelvorin, fn_name)
    signature = inspect.signature(fn)
    assert str(signature) == SIGNATURES[fn_name]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())


def test_help_shows_the_signature(fn_name):
    text = pydoc.render_doc(getattr(kelvorin, fn_name), renderer=pydoc.plaintext)
    assert fn_name + SIGNATURES[fn_name] in text


@pytest.mark.parametrize("value", [(2.0,), None, (), ("any", "length")])
def test_defaults_accept_tuple_or_none(monkeypatch, fn_name, value):
    fn = getattr(kelvorin, fn_name)
    monkeypatch.setattr(fn, "__defaults__", value)
    assert fn.__defaults__ == value


@pytest.mark.parametrize("value", [[1.0], 1.0, "1.0", {1.0: 1}])
def test_defaults_reject_other_types(fn_name, value):
    fn = getattr(kelvorin, fn_name)
    before = fn.__defaults__
    with pytest.raises(TypeError):
        fn.__defaults__ = value
    assert fn.__defaults__ is before


def test_defaults_none_leaves_the_optional_parameter_optional(monkeypatch):
    # Binding never reads __defaults__ (test_namespace checks which scale a
    # call receives): without a defaults tuple scale may still be left out.
    monkeypatch.setattr(kelvorin.rotate_xml, "__defaults__", None)
    img = np.zeros((480, 640, 3), np.uint8)
    assert kelvorin.rotate_xml(img, 100, 50, 200, 150, 0) == (100, 50, 101, 101)


class Picture:
    """Any object with a shape serves rotate_xml as src; stored on the class,
    the function binds the instance as that first argument."""

    shape = (480, 640, 3)
    box = kelvorin.rotate_xml
    turn = kelvorin.rotate_image


@pytest.mark.float_kernels
def test_binds_as_method_through_an_instance():
    picture = Picture()
    method = picture.box
    assert method.__self__ is picture
    assert method.__func__ is kelvorin.rotate_xml
    assert picture.box(100.0, 50.0, 200.0, 150.0, 45.0) == reference.rotate_xml(
        picture, 100.0, 50.0, 200.0, 150.0, 45.0)
    # Through the class there is nothing to bind.
    assert Picture.box is kelvorin.rotate_xml
    assert Picture.box(picture, 100.0, 50.0, 200.0, 150.0, 0.0) == (100, 50, 101, 101)


def test_bound_method_counts_the_instance_in_binding_errors():
    with pytest.raises(TypeError) as info:
        Picture().box(1, 2, 3)
    assert str(info.value) == "rotate_xml() takes at least 6 positional arguments (4 given)"


def test_descriptor_protocol(fn_name):
    fn = getattr(kelvorin, fn_name)
    marker = object()
    bound = fn.__get__(marker, object)
    assert bound.__self__ is marker and bound.__func__ is fn
    assert fn.__get__(None, object) is fn


@pytest.mark.float_kernels
def test_bound_rotate_image_on_an_array_subclass():
    class Image(np.ndarray):
        rotate = kelvorin.rotate_image

    img = np.zeros((480, 640, 3), np.uint8).view(Image)
    rotated, nw, nh = img.rotate(90)
    assert rotated.shape == (640, 481, 3)
    assert (nw, nh) == reference.rotate_image(img, 90)[1:]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_gives_the_same_object(fn_name, protocol):
    fn = getattr(kelvorin, fn_name)
    assert pickle.loads(pickle.dumps(fn, protocol)) is fn


@pytest.mark.float_kernels
def test_functions_travel_to_a_spawned_pool():
    img = np.zeros((480, 640), np.uint8)
    box = (img, 100.0, 50.0, 200.0, 150.0)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        boxes = pool.starmap(kelvorin.rotate_xml, [box + (45.0,), box + (-45.0,)])
        (rotated, nw, nh), = pool.starmap(kelvorin.rotate_image, [(img[:, :, None], 90.0)])
    # The pool's interpreter runs on this machine's NumPy kernels too.
    assert boxes == [reference.rotate_xml(*box, angle) for angle in (45.0, -45.0)]
    assert rotated.shape == (640, 481)
    assert (nw, nh) == reference.rotate_image(img[:, :, None], 90.0)[1:]
