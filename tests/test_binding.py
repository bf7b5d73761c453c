"""Argument binding of the three functions: the fixed cases, the messages,
the traceback entry, and a property test against a model of the binding
rules."""

import itertools
import traceback

import cv2
import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import kelvorin
from behaviour import BINDING_ERRORS, SIGNATURES, Keyword

# The module's own 1.0, taken before any test can touch __defaults__.
DEFAULT_SCALE = kelvorin.rotate_image.__defaults__[0]
DEFAULTS = {"scale": DEFAULT_SCALE, "names": None}


# ------------------------------------------------------ observing the binding

class Reached(Exception):
    """Raised by a stand-in once the body has started: binding succeeded."""


class ImageProbe:
    """Stand-ins for rotate_image: np records the src it measures, cv2 stops
    the call in the frame with the angle and scale it receives."""

    def __init__(self):
        self.sources = []
        probe = self

        class NumPy:
            def __getattr__(self, name):
                return getattr(np, name)

            def shape(self, src):
                probe.sources.append(src)
                return (6, 8, 3)

        class OpenCV:
            def getRotationMatrix2D(self, centre, angle, scale):
                raise Reached({"src": probe.sources[-1], "angle": angle, "scale": scale})

        self.np, self.cv2 = NumPy(), OpenCV()


class BoxSource:
    """A src for rotate_xml: only its shape is read, and each read is logged."""

    seen = []

    @property
    def shape(self):
        BoxSource.seen.append(self)
        return (6, 8, 3)


class BoxProbe:
    """Stand-ins for rotate_xml that let the real work run and record what
    reaches it: the frame's angle and scale, and the point lists [x, y, 1]
    from which the box edges are read back."""

    def __init__(self):
        self.frames, self.points = [], []
        BoxSource.seen.clear()
        probe = self

        class NumPy:
            def __getattr__(self, name):
                return getattr(np, name)

            def array(self, values, *args):
                if isinstance(values, list) and len(values) == 3 and values[2] == 1:
                    probe.points.append(values)
                return np.array(values, *args)

        class OpenCV:
            def __getattr__(self, name):
                return getattr(cv2, name)

            def getRotationMatrix2D(self, centre, angle, scale):
                probe.frames.append((angle, scale))
                return cv2.getRotationMatrix2D(centre, angle, scale)

        self.np, self.cv2 = NumPy(), OpenCV()

    def bound(self):
        (angle, scale), = self.frames
        top, right, bottom, left = self.points
        return {"src": BoxSource.seen[0], "xmin": left[0], "ymin": top[1],
                "xmax": right[0], "ymax": bottom[1], "angle": angle, "scale": scale}


class Stopper:
    """Stand-in os for rotate_dataset: the first use stops the call."""

    def __getattr__(self, name):
        raise Reached(None)


_counter = itertools.count()


def fresh_value(fn_name, param):
    """A new object suited to the parameter, so that identity tells which
    argument reached which parameter."""
    k = next(_counter) % 97
    if param == "src":
        return BoxSource() if fn_name == "rotate_xml" else np.zeros((6, 8, 3), np.uint8)
    if param == "angle":
        return 3.0 * k + 0.25
    if param == "scale":
        return 0.5 + k / 97.0
    if param in ("xmin", "ymin", "xmax", "ymax"):
        return 1.0 * k + 0.5
    if param in ("in_dir", "out_dir"):
        return f"{param}-{k}"
    if param == "interval_angle":
        return 90.0 + k
    return object()


def observe(monkeypatch, fn_name, args, kwargs):
    """Calls the function and tells what binding did: ("error", message,
    last traceback entry), ("bound", values by parameter) or, for
    rotate_dataset, ("bound", None). Undoes every patch of `monkeypatch`
    before it returns."""
    fn = getattr(kelvorin, fn_name)
    try:
        if fn_name == "rotate_image":
            probe = ImageProbe()
            monkeypatch.setattr(kelvorin, "np", probe.np)
            monkeypatch.setattr(kelvorin, "cv2", probe.cv2)
        elif fn_name == "rotate_xml":
            probe = BoxProbe()
            monkeypatch.setattr(kelvorin, "np", probe.np)
            monkeypatch.setattr(kelvorin, "cv2", probe.cv2)
        else:
            monkeypatch.setattr(kelvorin, "os", Stopper())
        try:
            if kwargs is None:
                fn(*args)
            else:
                fn(*args, **kwargs)
        except Reached as reached:
            return ("bound", reached.args[0])
        except TypeError as exc:
            return ("error", str(exc), traceback.extract_tb(exc.__traceback__)[-1].name)
        assert fn_name == "rotate_xml", "the body ran to its end without the probe"
        return ("bound", probe.bound())
    finally:
        monkeypatch.undo()


# ------------------------------------------------------ model of the binding

def model(fn_name, args, kwargs):
    """What binding must do, written from its rules: ("error", message) or
    ("bound", values by parameter)."""
    params, required = SIGNATURES[fn_name]
    n = len(args)

    def count_error(bound_word, expected, given):
        return ("error", f"{fn_name}() takes {bound_word} {expected} "
                         f"positional arguments ({given} given)")

    if n > len(params):
        return count_error("at most", len(params), n)
    bound = dict(zip(params, args))
    kwargs = kwargs or {}
    used = 0
    for position in range(n, required):
        if params[position] not in kwargs:
            return count_error("at least", required, position)
        bound[params[position]] = kwargs[params[position]]
        used += 1
    optional = params[required]
    if used < len(kwargs) and required >= n and optional in kwargs:
        bound[optional] = kwargs[optional]
        used += 1
    if used < len(kwargs):
        for key, value in kwargs.items():
            if not isinstance(key, str):
                return ("error", f"{fn_name}() keywords must be strings")
            if key in params[n:]:
                bound[str(key)] = value
            elif key in params[:n]:
                return ("error", f"{fn_name}() got multiple values for keyword argument '{key}'")
            else:
                return ("error", f"{fn_name}() got an unexpected keyword argument '{key[:200]}'")
    for param in params[required:]:
        bound.setdefault(param, DEFAULTS[param])
    return ("bound", bound)


def check_against_model(monkeypatch, fn_name, args, kwargs):
    expected = model(fn_name, args, kwargs)
    event(f"{fn_name}: {expected[1].split('(')[1][:20] if expected[0] == 'error' else 'bound'}")
    outcome = observe(monkeypatch, fn_name, args, kwargs)
    if expected[0] == "error":
        assert outcome == expected + (f"kelvorin.{fn_name}",)
        return
    assert outcome[0] == "bound", outcome
    if outcome[1] is None:  # rotate_dataset: only that its body started
        return
    assert outcome[1].keys() == expected[1].keys()
    for param, value in expected[1].items():
        assert outcome[1][param] is value, param


# -------------------------------------------------------------- fixed cases

IMG = np.zeros((480, 640, 3), np.uint8)
@pytest.mark.parametrize("fn_name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(monkeypatch, fn_name, args, kwargs, message):
    call = getattr(kelvorin, fn_name)
    with pytest.raises(TypeError) as info:
        call(*args) if kwargs is None else call(*args, **kwargs)
    assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == f"kelvorin.{fn_name}"
    # The model agrees, so the property test below starts from these rules.
    assert model(fn_name, args, kwargs) == ("error", message)


def test_long_keyword_is_cut_to_200_characters():
    with pytest.raises(TypeError) as info:
        kelvorin.rotate_image(IMG, 30, **{"q" * 199 + "é" + "z" * 300: 1})
    assert str(info.value) == (
        "rotate_image() got an unexpected keyword argument '" + "q" * 199 + "é'")


@pytest.mark.parametrize("kwargs", [
    {"scale": 2.0},
    {Keyword("scale"): 2.0},
])
def test_keyword_binds_scale(monkeypatch, kwargs):
    img, angle = np.zeros((6, 8, 3), np.uint8), 30.0
    outcome = observe(monkeypatch, "rotate_image", (img, angle), kwargs)
    (value,) = kwargs.values()
    assert outcome[0] == "bound"
    assert outcome[1]["src"] is img
    assert outcome[1]["angle"] is angle
    assert outcome[1]["scale"] is value


def test_str_subclass_keywords_bind_every_parameter(monkeypatch):
    values = {name: fresh_value("rotate_xml", name)
              for name in SIGNATURES["rotate_xml"][0]}
    kwargs = {Keyword(name): value for name, value in values.items()}
    outcome = observe(monkeypatch, "rotate_xml", (), kwargs)
    assert outcome[0] == "bound"
    assert all(outcome[1][name] is value for name, value in values.items())


def test_unexpected_str_subclass_keyword_is_named_by_its_text():
    with pytest.raises(TypeError) as info:
        kelvorin.rotate_image(IMG, 30, **{Keyword("sacle"): 1})
    assert str(info.value) == "rotate_image() got an unexpected keyword argument 'sacle'"


def test_positional_and_keyword_calls_bind_the_very_objects(monkeypatch):
    img, angle, scale = np.zeros((6, 8, 3), np.uint8), 45.5, 0.75
    for args, kwargs in [((img, angle, scale), None),
                         ((img,), {"scale": scale, "angle": angle}),
                         ((), {"angle": angle, "src": img, "scale": scale})]:
        outcome = observe(monkeypatch, "rotate_image", args, kwargs)
        assert outcome[0] == "bound"
        assert outcome[1]["src"] is img
        assert outcome[1]["angle"] is angle
        assert outcome[1]["scale"] is scale


def test_dataset_keywords_bind_names_to_none(tmp_path, capsys):
    # names left out: the Annotations directory is listed.
    src = tmp_path / "in"
    (src / "Annotations").mkdir(parents=True)
    (src / "JPEGImages").mkdir()
    (src / "Annotations" / "x.xml").write_text("<annotation/>")
    (src / "JPEGImages" / "x.jpg").write_bytes(b"not decoded at angle 0")
    out = tmp_path / "out"
    kelvorin.rotate_dataset(in_dir=str(src), out_dir=str(out), interval_angle=360)
    assert (out / "JPEGImages" / "x_0.jpg").read_bytes() == b"not decoded at angle 0"
    assert capsys.readouterr().out == "1/1 x_0\n"


# ------------------------------------------------------- traceback entries

def last_entries(exc_info):
    return [entry.name for entry in traceback.extract_tb(exc_info.tb)]


@pytest.mark.parametrize("call, exc_type, fn_name", [
    (lambda: kelvorin.rotate_image(np.zeros((4, 4), np.uint8), 30), ValueError, "rotate_image"),
    (lambda: kelvorin.rotate_image(np.zeros((4, 4, 3), np.int64), 30), cv2.error, "rotate_image"),
    (lambda: kelvorin.rotate_xml(None, 1, 2, 3, 4, 30), AttributeError, "rotate_xml"),
    (lambda: kelvorin.rotate_xml(IMG, 1.0, 2.0, "x", 4.0, 30), TypeError, "rotate_xml"),
    (lambda: kelvorin.rotate_dataset(None, None, 90), TypeError, "rotate_dataset"),
])
def test_body_errors_get_the_entry(call, exc_type, fn_name):
    with pytest.raises(exc_type) as info:
        call()
    names = last_entries(info)
    # The test's frame, the lambda, then the function's own entry; frames of
    # Python code that the body called come after it.
    assert names[2] == f"kelvorin.{fn_name}"
    assert names.count(f"kelvorin.{fn_name}") == 1


def test_entry_sits_between_caller_and_python_dependency(monkeypatch):
    def shape(src):
        raise LookupError("from the stand-in")

    class NumPy:
        pass

    stand_in = NumPy()
    stand_in.shape = shape
    monkeypatch.setattr(kelvorin, "np", stand_in)
    with pytest.raises(LookupError) as info:
        kelvorin.rotate_image(IMG, 30)
    names = last_entries(info)
    assert names[-2:] == ["kelvorin.rotate_image", "shape"]


# ---------------------------------------------------------- property test

ODD_KEYS = st.one_of(
    st.sampled_from(["sacle", "Src", "names_", "x" * 201, "ß", ""]),
    st.sampled_from([0, 1, b"src", None, (1, 2), 2.5]),
)


def random_calls(fn_name):
    """Any positional count and any keys: mostly faulty calls."""
    params, _ = SIGNATURES[fn_name]
    keys = st.one_of(st.sampled_from(params), st.sampled_from(params).map(Keyword), ODD_KEYS)
    return st.tuples(
        st.just(fn_name),
        st.integers(0, len(params) + 2),
        st.none() | st.lists(keys, max_size=len(params) + 2),
    )


@st.composite
def plausible_calls(draw, fn_name):
    """Positional arguments, then keywords for most of the remaining
    parameters, now and then with a faulty key mixed in: often binds."""
    params, _ = SIGNATURES[fn_name]
    n = draw(st.integers(0, len(params)))
    keys = [draw(st.sampled_from([name, Keyword(name)]))
            for name in params[n:] if draw(st.integers(0, 5))]
    keys += draw(st.lists(st.one_of(ODD_KEYS, st.sampled_from(params)), max_size=1))
    keys = draw(st.permutations(keys))
    return fn_name, n, None if not keys and draw(st.booleans()) else keys


def calls():
    return st.one_of(*(strategy(fn_name)
                       for fn_name in SIGNATURES
                       for strategy in (random_calls, plausible_calls)))


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(calls())
def test_binding_matches_model(monkeypatch, call):
    fn_name, n, keys = call
    params, _ = SIGNATURES[fn_name]
    args = tuple(fresh_value(fn_name, params[i] if i < len(params) else None)
                 for i in range(n))
    kwargs = None
    if keys is not None:
        kwargs = {}
        for key in keys:
            name = key if isinstance(key, str) and key in params else None
            kwargs[key] = fresh_value(fn_name, name)
    check_against_model(monkeypatch, fn_name, args, kwargs)
