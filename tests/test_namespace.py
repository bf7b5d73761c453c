"""The module's namespace after import, how initialisation imports its
dependencies, what a failed initialisation leaves, and the rule that every
module-level name is looked up at the moment of use."""

import builtins
import json
import math
import os
import shutil
import subprocess
import sys
import textwrap
import traceback
import types
import xml.etree.ElementTree

import numpy as np
import pytest

import cv2
import kelvorin

# The module's own entries, in the order initialisation makes them.
OWN_ENTRIES = [
    "__name__", "__doc__", "__builtins__", "cv2", "math", "np", "os", "sys",
    "ET", "shutil", "rotate_image", "rotate_xml", "rotate_dataset", "__test__",
]
# Entries that CPython 3 itself makes: PyModule_New adds __package__,
# __loader__ and __spec__ next to __name__ and __doc__, and the extension
# loader sets __file__ once the entry point has returned.
INTERPRETER_ENTRIES = {"__package__", "__loader__", "__spec__", "__file__"}

DEPENDENCIES = [
    ("cv2", []), ("math", []), ("numpy", []), ("os", []), ("sys", []),
    ("xml.etree.ElementTree", ["*"]), ("shutil", []),
]


def run_python(code, tmp_path=None):
    """Runs `code` in a fresh interpreter of this venv; a `tmp_path` is put
    first on the module search path so that stand-in modules there win."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if tmp_path is not None:
        env["PYTHONPATH"] = str(tmp_path)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)


def run_json(code, tmp_path=None):
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


# ---------------------------------------------------------------- namespace

def test_namespace_entries_in_order():
    # A fresh process: other tests delete and restore globals, which moves
    # them to the end of the dict.
    names = run_json("""
        import json, kelvorin
        print(json.dumps(list(vars(kelvorin))))
    """)
    assert [n for n in names if n not in INTERPRETER_ENTRIES] == OWN_ENTRIES
    assert set(names) - set(OWN_ENTRIES) == INTERPRETER_ENTRIES
    assert names[:2] == ["__name__", "__doc__"]


def test_namespace_values():
    ns = vars(kelvorin)
    assert ns["__name__"] == "kelvorin"
    assert ns["__doc__"] is None
    assert ns["__builtins__"] is builtins
    assert ns["cv2"] is cv2
    assert ns["math"] is math
    assert ns["np"] is np
    assert ns["os"] is os
    assert ns["sys"] is sys
    assert ns["ET"] is xml.etree.ElementTree
    assert ns["shutil"] is shutil
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}


def test_functions_share_a_type_that_is_not_a_global():
    function_type = type(kelvorin.rotate_image)
    assert type(kelvorin.rotate_xml) is type(kelvorin.rotate_dataset) is function_type
    # Function objects of the module's own, not entries of a method table.
    assert not issubclass(function_type, types.BuiltinFunctionType)
    assert not any(isinstance(value, type) for value in vars(kelvorin).values())


def test_dependencies_imported_through_builtin_import_in_order():
    # A recording __import__ that replaces itself after every call by a new
    # recorder: the module must fetch builtins.__import__ anew each time.
    calls = run_json("""
        import builtins, json
        real_import = builtins.__import__
        calls = []

        def make_recorder(generation):
            def recorder(*args, **kwargs):
                globals_ = args[1] if len(args) > 1 else kwargs.get("globals")
                if isinstance(globals_, dict) and globals_.get("__name__") == "kelvorin":
                    name, g, l, fromlist, level = args
                    calls.append({
                        "generation": generation, "name": name, "nargs": len(args),
                        "kwargs": sorted(kwargs), "locals": repr(l),
                        "locals_is_globals": l is g, "fromlist": fromlist,
                        "fromlist_type": type(fromlist).__name__, "level": level,
                        "locals_id": id(l), "fromlist_id": id(fromlist)})
                    keep.append((l, fromlist))  # alive, so that ids stay unique
                    builtins.__import__ = make_recorder(generation + 1)
                return real_import(*args, **kwargs)
            return recorder

        keep = []
        builtins.__import__ = make_recorder(0)
        import kelvorin
        builtins.__import__ = real_import
        print(json.dumps(calls))
    """)
    assert [(c["name"], c["fromlist"]) for c in calls] == DEPENDENCIES
    assert [c["generation"] for c in calls] == list(range(len(DEPENDENCIES)))
    for c in calls:
        assert c["nargs"] == 5 and c["kwargs"] == []
        assert c["locals"] == "{}" and not c["locals_is_globals"]
        assert c["fromlist_type"] == "list"
        assert c["level"] == 0
    # A new locals dict and a new fromlist list for every import.
    assert len({c["locals_id"] for c in calls}) == len(calls)
    assert len({c["fromlist_id"] for c in calls}) == len(calls)


# ------------------------------------------------------- failed initialisation

FAILURE_PROBE = """
    import builtins, json, sys, traceback
    real_import = builtins.__import__
    seen = {}

    def recorder(*args, **kwargs):
        if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "kelvorin":
            seen["globals"] = args[1]
        return real_import(*args, **kwargs)

    builtins.__import__ = recorder
    try:
        import kelvorin
    except BaseException as exc:
        builtins.__import__ = real_import
        entries = traceback.extract_tb(exc.__traceback__)
        print(json.dumps({
            "type": type(exc).__name__, "message": str(exc),
            "entries": [[e.name, e.filename] for e in entries],
            "namespace": sorted(seen["globals"]),
            "loaded": sorted(m for m in ("numpy", "kelvorin") if m in sys.modules),
        }))
    else:
        print(json.dumps(None))
"""

LATER_GLOBALS = {"os", "sys", "ET", "shutil", "rotate_image", "rotate_xml",
                 "rotate_dataset", "__test__"}


@pytest.mark.parametrize("exc_type", ["ImportError", "RuntimeError"])
def test_failing_cv2_import_fails_the_import(tmp_path, exc_type):
    (tmp_path / "cv2.py").write_text(f"raise {exc_type}('stand-in cv2 refuses to load')\n")
    report = run_json(FAILURE_PROBE, tmp_path)
    assert report["type"] == exc_type
    assert report["message"] == "stand-in cv2 refuses to load"
    names = [name for name, _ in report["entries"]]
    assert "init kelvorin" in names
    # The entry is added as the exception leaves the entry point, so it sits
    # outside the stand-in's own frame.
    stand_in = next(i for i, (_, f) in enumerate(report["entries"]) if f.endswith("cv2.py"))
    assert names.index("init kelvorin") < stand_in
    # Nothing after the failed step ran: no dependency and no function bound.
    assert not {"cv2", "math", "np"} & set(report["namespace"])
    assert not LATER_GLOBALS & set(report["namespace"])
    assert "numpy" not in report["loaded"]


def test_failing_numpy_import_keeps_earlier_steps(tmp_path):
    # The real cv2 needs numpy, so an empty stand-in takes its place.
    (tmp_path / "cv2.py").write_text("")
    (tmp_path / "numpy.py").write_text("raise ImportError('stand-in numpy refuses to load')\n")
    report = run_json(FAILURE_PROBE, tmp_path)
    assert report["type"] == "ImportError"
    assert report["message"] == "stand-in numpy refuses to load"
    assert "init kelvorin" in [name for name, _ in report["entries"]]
    assert {"__builtins__", "cv2", "math"} <= set(report["namespace"])
    assert "np" not in report["namespace"]
    assert not LATER_GLOBALS & set(report["namespace"])


# ------------------------------------------------------------------ defaults

def test_defaults_tuples():
    image_defaults = kelvorin.rotate_image.__defaults__
    xml_defaults = kelvorin.rotate_xml.__defaults__
    assert image_defaults == (1.0,) and xml_defaults == (1.0,)
    assert image_defaults is not xml_defaults
    assert image_defaults[0] is xml_defaults[0]
    assert type(image_defaults[0]) is float
    assert kelvorin.rotate_dataset.__defaults__ == (None,)


class FrameReached(Exception):
    """Raised by a stand-in cv2.getRotationMatrix2D with its arguments."""


class FrameStopper:
    """Stand-in cv2: the rotation frame hands over angle and scale and stops."""

    def getRotationMatrix2D(self, centre, angle, scale):
        raise FrameReached(angle, scale)


def scale_received(call):
    with pytest.raises(FrameReached) as info:
        call()
    return info.value.args[1]


def test_both_functions_pass_the_one_default_scale(monkeypatch, img):
    default = kelvorin.rotate_image.__defaults__[0]
    monkeypatch.setattr(kelvorin, "cv2", FrameStopper())
    assert scale_received(lambda: kelvorin.rotate_image(img, 30)) is default
    assert scale_received(lambda: kelvorin.rotate_xml(img, 1, 2, 3, 4, 30)) is default
    assert scale_received(lambda: kelvorin.rotate_image(img, 30.0)) is default


@pytest.mark.parametrize("new_defaults", [(2.0,), None, (), (3.0, 4.0)])
def test_assigned_defaults_are_reported_but_not_used(monkeypatch, img, new_defaults):
    default = kelvorin.rotate_image.__defaults__[0]
    for fn in (kelvorin.rotate_image, kelvorin.rotate_xml):
        monkeypatch.setattr(fn, "__defaults__", new_defaults)
        assert fn.__defaults__ == new_defaults
    monkeypatch.setattr(kelvorin, "cv2", FrameStopper())
    assert scale_received(lambda: kelvorin.rotate_image(img, 30)) is default
    assert scale_received(lambda: kelvorin.rotate_xml(img, 1, 2, 3, 4, 30)) is default


# --------------------------------------------------- lookup at the moment of use

class Shaped:
    """Stand-in np whose shape() gives a fixed shape and then stops the call."""

    class Stop(Exception):
        pass

    def __init__(self):
        self.seen = []

    def shape(self, src):
        self.seen.append(src)
        raise self.Stop


def test_rebinding_np_is_seen_by_the_next_call(monkeypatch, img):
    assert kelvorin.rotate_image(img, 0)[0].shape == img.shape
    stand_in = Shaped()
    monkeypatch.setattr(kelvorin, "np", stand_in)
    with pytest.raises(Shaped.Stop):
        kelvorin.rotate_image(img, 0)
    assert stand_in.seen == [img]
    monkeypatch.setattr(kelvorin, "np", np)
    assert kelvorin.rotate_image(img, 0)[0].shape == img.shape


def test_rebinding_cv2_is_seen_by_the_next_call(monkeypatch, img):
    assert kelvorin.rotate_xml(img, 100, 50, 200, 150, 0) == (100, 50, 101, 101)

    class Rect:
        def __getattr__(self, name):
            return getattr(cv2, name)

        def boundingRect(self, points):
            return (7, 8, 9, 10)

    monkeypatch.setattr(kelvorin, "cv2", Rect())
    assert kelvorin.rotate_xml(img, 100, 50, 200, 150, 0) == (7, 8, 9, 10)


@pytest.mark.parametrize("fn_name, args, missing", [
    ("rotate_image", "image", "np"),
    ("rotate_image", "image", "cv2"),
    ("rotate_image", "image", "math"),
    ("rotate_xml", "box", "np"),
    ("rotate_xml", "box", "cv2"),
    ("rotate_dataset", "dataset", "os"),
])
def test_deleted_global_raises_name_error(monkeypatch, img, tmp_path, fn_name, args, missing):
    call_args = {
        "image": (img, 30.0),
        "box": (img, 100.0, 50.0, 200.0, 150.0, 30.0),
        "dataset": (str(tmp_path / "in"), str(tmp_path / "out"), 90),
    }[args]
    monkeypatch.delattr(kelvorin, missing)
    with pytest.raises(NameError) as info:
        getattr(kelvorin, fn_name)(*call_args)
    assert str(info.value) == f"name '{missing}' is not defined"
    assert traceback.extract_tb(info.tb)[-1].name == f"kelvorin.{fn_name}"


def test_deleted_global_falls_back_to_builtins(monkeypatch, img):
    calls = []

    class Rect:
        def __getattr__(self, name):
            return getattr(cv2, name)

        def boundingRect(self, points):
            calls.append(points.shape)
            return cv2.boundingRect(points)

    monkeypatch.delattr(kelvorin, "cv2")
    monkeypatch.setattr(builtins, "cv2", Rect(), raising=False)
    assert kelvorin.rotate_xml(img, 100, 50, 200, 150, 0) == (100, 50, 101, 101)
    assert calls == [(4, 1, 2)]


def test_module_global_wins_over_builtins(monkeypatch, img):
    class Refuse:
        def __getattr__(self, name):
            raise AssertionError("the builtins stand-in must not be used")

    monkeypatch.setattr(builtins, "np", Refuse(), raising=False)
    assert kelvorin.rotate_image(img, 0)[1:] == (640.0, 480.0)
