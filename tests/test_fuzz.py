"""No input crashes the interpreter.

Property tests feed the three functions arbitrary objects: arrays of every
shape, element type and layout, numbers huge, tiny, NaN and infinite, objects
whose `shape` is odd, and argument tuples and keyword dicts of every kind,
including dicts only C code can pass (non-string keys, keys that mutate the
dict while it is searched). Every call must return or raise an Exception, and
never SystemError, the sign of a C function that broke the C API's contract.

Each property runs in a child interpreter, so a crash ends that child, not
the suite: the test checks the child's exit status and names the last input
it was given. The child's address space is limited, so that an input asking
for an enormous canvas fails the allocation instead of exhausting the
machine (under the sanitizers, ASan's allocator limit does that instead).

The file is its own child: `python test_fuzz.py PROPERTY` runs one property.
"""

import ctypes
import decimal
import fractions
import itertools
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvorin
from dataset_fixtures import write_entry
from environment import REFERENCE, SANITIZED, Sink
ADDRESS_LIMIT = 4 << 30
EXAMPLES = 150

SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)

# PyObject_Call itself: the one way to hand a function a keyword dict with
# keys that are not strings, as C callers may.
_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def announce(*what):
    """Names the input on stderr before the call, so that a crash can be
    traced to it."""
    text = " ".join(_short(w) for w in what)
    sys.stderr.write(f"calling: {text}\n")
    sys.stderr.flush()


def _short(value):
    try:
        text = repr(value)
    except Exception as e:  # an odd object may not even have a repr
        text = f"<unrepresentable {type(value).__name__}: {e!r}>"
    return text if len(text) <= 300 else text[:300] + "..."


def survives(function, args, kwargs=None, direct=False):
    """Calls function(*args, **kwargs); returns the result or the exception.
    Either is fine; SystemError is not, nor any BaseException beyond
    Exception (those pass out of here and fail the property)."""
    announce(getattr(function, "__name__", function), args, kwargs)
    try:
        if direct:
            return _call(function, tuple(args), kwargs if kwargs is not None else {})
        return function(*args, **(kwargs or {}))
    except SystemError as e:
        if _numpys_own(e):
            return e
        raise
    except Exception as e:
        return e


def _numpys_own(error):
    """NumPy 1.24's object-dtype np.dot goes on multiplying after one product
    raised, so the next Python-level operation meets a pending exception and
    NumPy itself reports SystemError (np.dot(m, np.array([0.0, Angry(), 1]))
    alone does it). Such an error raised inside NumPy is not the module's."""
    tb = error.__traceback__
    while tb is not None:
        if "__array_function__ internals" in tb.tb_frame.f_code.co_filename:
            return True
        tb = tb.tb_next
    return False


# --- strategies ----------------------------------------------------------

DTYPES = [
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
    np.int64, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
    np.complex64, np.complex128, np.object_, "U2", "S2", "datetime64[s]",
    [("a", np.uint8), ("b", np.float32)],
]

# Element types cv2.warpAffine takes.
WARPABLE = [np.uint8, np.int8, np.uint16, np.int16, np.float32, np.float64]

EXTREMES = [
    0, -0.0, 1e-300, -1e-300, 5e-324, 1e300, -1e300, 1.7976931348623157e308,
    float("nan"), float("-nan"), float("inf"), float("-inf"), 2**31, -(2**31) - 1,
    2**63, -(2**63) - 1, 2**64, 10**400, -(10**400),
]


def _numpy_scalar(value):
    types = [np.float64, np.float32, np.float16, np.int64, np.int32, np.uint8, np.longdouble]
    return st.sampled_from(types).map(lambda t: _quietly(t, value))


def _quietly(make, value):
    with np.errstate(all="ignore"):
        try:
            return make(value)
        except (OverflowError, ValueError, TypeError):
            return value


class Opaque:
    """An object no dependency knows what to do with."""


class Angry:
    """Refuses every operation a number would take part in."""

    def _refuse(self, *args):
        raise ArithmeticError("refused")

    __add__ = __radd__ = __mul__ = __rmul__ = __sub__ = __rsub__ = _refuse
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = _refuse
    __lt__ = __gt__ = __le__ = __ge__ = __eq__ = _refuse
    __float__ = __int__ = __index__ = __abs__ = __neg__ = __bool__ = _refuse
    __hash__ = None


# Any number, sane or not, in any of the types the interpreter and NumPy have.
finite = st.floats(-1e6, 1e6, allow_nan=False)
numbers = st.one_of(
    finite,
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(10**6), 10**6),
    st.sampled_from(EXTREMES),
    finite.flatmap(_numpy_scalar),
    st.sampled_from(EXTREMES).flatmap(_numpy_scalar),
    st.fractions(max_denominator=1000).filter(lambda f: abs(f) < 10**6),
    st.decimals(allow_nan=True, allow_infinity=True),
    st.complex_numbers(max_magnitude=1e6),
    st.booleans(),
)
# Anything at all, numbers first.
anything = st.one_of(
    numbers,
    st.none(),
    st.text(max_size=5),
    st.binary(max_size=5),
    st.builds(Opaque),
    st.builds(Angry),
    st.lists(numbers, max_size=4),
    st.tuples(numbers, numbers),
    hnp.arrays(np.float64, hnp.array_shapes(max_dims=2, max_side=3)),
    st.sampled_from([np.float64, object, print, kelvorin, Ellipsis, NotImplemented]),
)
# A scale that keeps canvases small, or is so extreme that no canvas is made.
scales = st.one_of(
    st.floats(-4, 4, allow_nan=False),
    st.sampled_from([1e200, -1e200, 1e300, float("inf"), float("-inf"), float("nan"), 10**400]),
    st.integers(-4, 4),
    anything,
)


@st.composite
def image_arrays(draw):
    """Small arrays of any rank, element type and memory layout."""
    dtype = draw(st.sampled_from(WARPABLE) | st.sampled_from(DTYPES))
    shape = draw(st.one_of(
        hnp.array_shapes(min_dims=3, max_dims=3, min_side=1, max_side=8),
        hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=6),
        st.tuples(st.integers(0, 3), st.integers(0, 400), st.integers(1, 4)),
        st.tuples(st.integers(1, 4), st.integers(1, 4), st.sampled_from([0, 5, 64, 512, 513])),
    ))
    array = np.zeros(shape, dtype)
    if array.size and array.dtype.kind in "biuf":
        array = draw(hnp.arrays(dtype, shape, elements=st.just(0) | st.just(1)))
    layout = draw(st.sampled_from(["plain", "fortran", "reversed", "strided", "transposed", "broadcast", "readonly"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "reversed" and array.ndim:
        array = array[::-1]
    elif layout == "strided" and array.ndim >= 2:
        array = array[:, ::2]
    elif layout == "transposed" and array.ndim >= 2:
        array = array.swapaxes(0, 1)
    elif layout == "broadcast" and array.ndim >= 1 and len(array):
        array = np.broadcast_to(array[:1], (3,) + array.shape[1:])  # zero strides
    elif layout == "readonly":
        array.flags.writeable = False
    return array


class Shaped:
    """An object that only has a `shape`, whatever that turns out to be."""

    def __init__(self, shape):
        self._shape = shape

    @property
    def shape(self):
        if isinstance(self._shape, BaseException):
            raise self._shape
        return self._shape

    def __repr__(self):
        return f"Shaped({self._shape!r})"


class LyingArray(np.ndarray):
    """A real array whose `shape` claims another size."""

    claimed = ()

    @property
    def shape(self):
        return self.claimed


def _lying(claimed):
    array = np.zeros((2, 3, 3), np.uint8).view(LyingArray)
    array.claimed = claimed
    return array


class BadIterable:
    def __iter__(self):
        raise RuntimeError("no iteration today")

    def __getitem__(self, index):
        raise LookupError(index)


sizes = st.one_of(
    st.integers(-5, 50),
    st.sampled_from([0, -1, 2**31, 2**63, 10**30, 10**400, -(10**30)]),
    numbers,
    anything,
)
odd_shapes = st.one_of(
    st.tuples(sizes, sizes, sizes),
    st.lists(sizes, max_size=5),
    st.lists(sizes, max_size=5).map(lambda s: (v for v in s)),  # an iterator
    st.lists(sizes, min_size=2, max_size=4).map(lambda s: dict(enumerate(s))),
    st.builds(BadIterable),
    st.sampled_from([
        None, 5, "hw_", "", b"abc", 3.5, Opaque(),
        np.array([4, 5, 3]), np.array([[1, 2], [3, 4]]), np.array(7),
        ValueError("shape refused"), KeyError("shape"), AttributeError("no shape"),
        MemoryError(), RecursionError(), ZeroDivisionError(),
    ]),
)
sources = st.one_of(
    image_arrays(),
    odd_shapes.map(Shaped),
    st.tuples(st.integers(0, 64), st.integers(0, 64), st.integers(0, 4)).map(_lying),
    st.lists(st.integers(0, 64), max_size=4).map(tuple).map(_lying),
    anything,
)


class OddKey(str):
    """A keyword that is a str, but hashes unlike the parameter name."""

    def __hash__(self):
        return 12345


class MutatingKey:
    """Collides with a parameter name and empties the dict being searched."""

    def __init__(self, name, victim):
        self.name, self.victim = name, victim

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if isinstance(other, str):  # a parameter name being looked up
            self.victim.clear()
            return False
        return self is other

    def __repr__(self):
        return f"MutatingKey({self.name!r})"


class RaisingKey:
    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if isinstance(other, str):
            raise KeyError("compare refused")
        return self is other

    def __repr__(self):
        return f"RaisingKey({self.name!r})"


PARAMETERS = ["src", "angle", "scale", "xmin", "ymin", "xmax", "ymax",
              "in_dir", "out_dir", "interval_angle", "names"]
plain_keys = st.one_of(
    st.sampled_from(PARAMETERS),
    st.sampled_from(PARAMETERS).map(lambda k: "".join(list(k))),  # equal, not interned
    st.sampled_from(PARAMETERS).map(OddKey),
    st.sampled_from(["sacle", "SRC", "", "src ", "é", "\udcff", "k" * 300, "\0"]),
    st.text(max_size=8),
)
odd_keys = st.one_of(
    plain_keys,
    st.integers(), st.none(), st.binary(max_size=4), st.tuples(st.text(max_size=2)),
    st.sampled_from(PARAMETERS).map(lambda k: k.encode()),
)


@st.composite
def keyword_dicts(draw, values, keys=odd_keys):
    kwargs = draw(st.dictionaries(keys, values, max_size=5))
    if draw(st.booleans()):
        # Keys whose comparison, made while binding looks a parameter up,
        # raises or empties the dict being searched. Added after the draw:
        # building a dict of them is exactly what they resist.
        for name in draw(st.lists(st.sampled_from(PARAMETERS), max_size=2, unique=True)):
            if any(isinstance(k, str) and k == name for k in list(kwargs)):
                continue  # inserting would compare them with that name
            key = draw(st.sampled_from([RaisingKey(name), MutatingKey(name, kwargs)]))
            kwargs[key] = draw(values)
    return kwargs


FUNCTIONS = {
    "rotate_image": kelvorin.rotate_image,
    "rotate_xml": kelvorin.rotate_xml,
    "rotate_dataset": kelvorin.rotate_dataset,
}

# --- properties ----------------------------------------------------------

PROPERTIES = {}


def prop(function):
    PROPERTIES[function.__name__] = function
    return function


def _canvas_too_big_for_sanitizers(src, scale):
    """Under ASan, OpenCV's allocation of a canvas of many gigabytes (a huge
    scale) ends the process instead of raising as it does in a plain build;
    such inputs test OpenCV's allocator, not the module, so they are left to
    the plain run."""
    if not SANITIZED:
        return False
    try:
        side = abs(float(scale)) * (sum(int(n) for n in np.shape(src)[:2]) + 2)
    except Exception:
        return False
    return not side < 20_000  # NaN and infinity too: no canvas is made of them


def _rotate_image_survives(src, angle, scale):
    assume(not _canvas_too_big_for_sanitizers(src, scale))
    result = survives(kelvorin.rotate_image, (src, angle, scale))
    if not isinstance(result, Exception):
        assert type(result) is tuple and len(result) == 3


@prop
@SETTINGS
@given(
    src=image_arrays(),
    angle=st.one_of(finite, st.integers(-720, 720), numbers),
    scale=st.one_of(st.floats(0.1, 4), st.just(1.0), scales),
)
def image_of_any_array(src, angle, scale):
    _rotate_image_survives(src, angle, scale)


@prop
@SETTINGS
@given(src=sources, angle=st.one_of(numbers, anything), scale=scales)
def image_of_any_object(src, angle, scale):
    _rotate_image_survives(src, angle, scale)


@prop
@SETTINGS
@given(
    src=sources,
    box=st.lists(st.one_of(numbers, anything), min_size=4, max_size=4),
    angle=st.one_of(numbers, anything),
    scale=scales,
)
def box_of_anything(src, box, angle, scale):
    result = survives(kelvorin.rotate_xml, (src, *box, angle, scale))
    if not isinstance(result, Exception):
        assert type(result) is tuple and len(result) == 4


@prop
@SETTINGS
@given(
    src=image_arrays(),
    box=st.lists(st.sampled_from(EXTREMES) | finite, min_size=4, max_size=4),
    angle=numbers,
    scale=scales,
)
def box_of_extreme_numbers(src, box, angle, scale):
    with np.errstate(all="ignore"):
        result = survives(kelvorin.rotate_xml, (src, *box, angle, scale))
    if not isinstance(result, Exception):
        assert type(result) is tuple and len(result) == 4


@prop
@SETTINGS
@given(
    name=st.sampled_from(sorted(FUNCTIONS)),
    args=st.lists(st.one_of(sources, anything), max_size=9),
    kwargs=keyword_dicts(st.one_of(sources, anything)),
    direct=st.booleans(),
)
def any_arguments(name, args, kwargs, direct):
    function = FUNCTIONS[name]
    if not direct:
        # The interpreter's own call syntax takes string keys only.
        kwargs = {k: v for k, v in kwargs.items() if isinstance(k, str)}
    if name == "rotate_dataset":
        # Directories are made from the arguments: keep them inside the
        # child's working directory.
        args = [a if not isinstance(a, (str, bytes, pathlib.Path)) else "rel" for a in args]
        kwargs = {k: ("rel" if isinstance(v, (str, bytes, pathlib.Path)) else v) for k, v in kwargs.items()}
    survives(function, args, kwargs, direct=direct)


class Holder:
    turn = kelvorin.rotate_image
    box = kelvorin.rotate_xml


@prop
@SETTINGS
@given(
    args=st.lists(st.one_of(numbers, anything), max_size=7),
    kwargs=keyword_dicts(numbers, plain_keys),
)
def as_methods(args, kwargs):
    holder = Holder()
    survives(holder.turn, args, kwargs)
    survives(holder.box, args, kwargs)
    survives(Holder.turn, [holder, *args], kwargs)


class Step:
    """A step that compares as positive but adds as something else."""

    def __init__(self, added):
        self.added = added

    def __gt__(self, other):
        return True

    def __radd__(self, other):
        if isinstance(self.added, BaseException):
            raise self.added
        return self.added

    def __repr__(self):
        return f"Step({self.added!r})"


class Stems:
    """A names sequence whose length and items are whatever it is told."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        item = self.items[i % len(self.items)] if self.items else None
        if isinstance(item, BaseException):
            raise item
        return item

    def __repr__(self):
        return f"Stems({self.length!r}, {self.items!r})"


stems = st.one_of(
    st.sampled_from(["a", "b", "a.jpg", "b.xml", "ghost", "a.b.c", "", ".", " ", "é", "\0", "x" * 300]),
    st.text(st.characters(blacklist_characters="/\\", blacklist_categories=["Cs"]), max_size=6)
    .filter(lambda s: ".." not in s),
    st.sampled_from([b"a", None, 5, 2.5, Opaque(), ["a"], pathlib.Path("a")]),
)
names_arguments = st.one_of(
    st.none(),
    st.lists(stems, max_size=3),
    st.lists(stems, max_size=3).map(tuple),
    st.sampled_from(["ab", "", 5, 2.5, Opaque(), {0: "a"}, {"a": 1}, iter(["a"]), b"ab"]),
    st.builds(
        Stems,
        st.one_of(st.integers(-3, 3), st.sampled_from([2**63, 10**30, ValueError("len"), OverflowError()])),
        st.lists(st.one_of(stems, st.sampled_from([IndexError(), StopIteration(), KeyError()])), max_size=3),
    ),
)
steps = st.one_of(
    st.integers(30, 400),
    st.floats(30, 1e308),
    st.sampled_from([0, -90, -0.0, float("nan"), float("inf"), float("-inf"), False, 10**400]),
    st.integers(30, 400).map(np.float32),
    st.integers(30, 400).map(np.int64),
    st.integers(30, 400).map(fractions.Fraction),
    st.integers(30, 400).map(decimal.Decimal),
    st.sampled_from(["90", b"90", None, [90], Opaque(), Angry(), complex(90, 1), np.array([90, 180])]),
    st.sampled_from([Step("x"), Step(None), Step(400), Step(Angry()), Step(TypeError("add")), Step(MemoryError())]),
)


_counter = itertools.count()


def _fresh_out():
    return f"out{next(_counter)}"


directories = st.one_of(
    st.just("data"),
    st.sampled_from(["missing", "file.txt", "", "\0", "x" * 300, "data/JPEGImages"]),
    st.sampled_from([pathlib.Path("data"), b"data", None, 5, Opaque()]),
)
out_directories = st.one_of(
    st.builds(_fresh_out),
    st.builds(_fresh_out).map(pathlib.Path),
    st.sampled_from(["file.txt", "", "\0", "y" * 300, b"outb", None, 5, Opaque()]),
)


@prop
@settings(SETTINGS, max_examples=min(EXAMPLES, 120))
@given(in_dir=directories, out_dir=out_directories, step=steps, names=names_arguments,
       stdout=st.sampled_from(["sink", "none", "missing"]))
def dataset_of_anything(in_dir, out_dir, step, names, stdout):
    saved = sys.stdout
    if stdout == "sink":
        sys.stdout = Sink()
    elif stdout == "none":
        sys.stdout = None
    else:
        del sys.stdout
    try:
        survives(kelvorin.rotate_dataset, (in_dir, out_dir, step, names))
    finally:
        sys.stdout = saved


# --- the child -----------------------------------------------------------


def _make_dataset(root):
    for k, stem in enumerate(["a", "b"]):
        write_entry(pathlib.Path(root) / "data", stem, 16, 12, seed=k)
    (pathlib.Path(root) / "file.txt").write_text("not a directory")


def child(name):
    if not SANITIZED:
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    sys.setrecursionlimit(1000)
    with tempfile.TemporaryDirectory() as work:
        _make_dataset(work)
        os.chdir(work)  # relative paths the walk is given stay in here
        PROPERTIES[name]()
    sys.stderr.write("done\n")


if __name__ == "__main__":
    child(sys.argv[1])
else:
    import pytest

    pytestmark = pytest.mark.slow

    @pytest.mark.parametrize("name", sorted(PROPERTIES))
    def test_property_in_child(name):
        # The child imports the helpers, and they the reference, without pytest's conftest.
        paths = [REFERENCE, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
        done = subprocess.run(
            [sys.executable, __file__, name], capture_output=True, text=True, timeout=900, env=env,
        )
        calls = [line for line in done.stderr.splitlines() if line.startswith("calling: ")]
        if done.returncode < 0:
            pytest.fail(f"the interpreter died of signal {-done.returncode} on the input\n"
                        f"{calls[-1] if calls else '(none)'}\n{done.stderr[-3000:]}")
        other = [line for line in done.stderr.splitlines() if not line.startswith("calling: ")]
        report = done.stdout[-3000:] + "\n".join(other[-60:])
        assert done.returncode == 0, report
        assert other[-1:] == ["done"], report
