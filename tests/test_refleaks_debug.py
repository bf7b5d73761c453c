"""Reference totals of Debian's debug interpreter stay flat.

python3-dbg keeps a running total of every reference (sys.gettotalrefcount)
and loads the same build of the module as the release interpreter. NumPy
and OpenCV are release builds whose reference changes that total does not
see, so the calls measured here never reach them: binding errors, missing
globals, the dataset walk's checks, skips and copies, and every function's
successful path with pure-Python stand-ins for `np` and `cv2`.

This file is also the worker: the test runs it with python3-dbg, and it
prints one JSON line per case with its measured drift.
"""

import contextlib
import gc
import json
import math
import os
import subprocess
import sys

from behaviour import BINDING_ERRORS, FORMS, made, unpacking
from environment import SANITIZED, Sink

DEBUG_PYTHON = "/usr/bin/python3-dbg"
N = 3000
N_WALK = 1000  # for the dataset walk, whose calls touch the file system
SLACK = 10  # a leak per call moves the total by at least N // 2


# --- pure-Python stand-ins for the dependencies --------------------------


class Image:
    """Has the shape of a rows x columns x 3 image and nothing else."""

    def __init__(self, rows, columns):
        self.shape = (rows, columns, 3)


class Matrix(dict):
    """A 2 x 3 matrix indexed by (row, column) pairs, like a NumPy array."""


class Points(list):
    def astype(self, convert):
        return Points([[convert(v) for v in row] for row in self])


class FakeNumpy:
    shape = staticmethod(lambda a: a.shape)
    deg2rad = staticmethod(math.radians)
    sin = staticmethod(math.sin)
    cos = staticmethod(math.cos)
    int32 = int
    array = staticmethod(list)

    @staticmethod
    def dot(matrix, vector):
        return [sum(matrix[r, c] * vector[c] for c in range(3)) for r in range(2)]

    @staticmethod
    def vstack(points):
        return Points([list(p) for p in points])


class FakeCv2:
    INTER_LANCZOS4 = 4
    IMREAD_COLOR = 1
    IMREAD_IGNORE_ORIENTATION = 128

    @staticmethod
    def getRotationMatrix2D(centre, angle, scale):
        a = scale * math.cos(math.radians(angle))
        b = scale * math.sin(math.radians(angle))
        cx, cy = centre
        return Matrix({
            (0, 0): a, (0, 1): b, (0, 2): (1 - a) * cx - b * cy,
            (1, 0): -b, (1, 1): a, (1, 2): b * cx + (1 - a) * cy,
        })

    @staticmethod
    def warpAffine(src, matrix, size, flags=None):
        return Image(size[1], size[0])

    @staticmethod
    def boundingRect(point_set):
        xs = [p[0][0] for p in point_set]
        ys = [p[0][1] for p in point_set]
        return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1

    @staticmethod
    def imread(path, flags):
        return Image(12, 16) if os.path.exists(path) else None

    @staticmethod
    def imwrite(path, img):
        with open(path, "wb") as f:
            f.write(b"image")
        return True


# --- the worker ----------------------------------------------------------

DELETE = object()


@contextlib.contextmanager
def rebinding(module, **changes):
    """Rebinds (or, given DELETE, removes) module globals for a while."""
    namespace = vars(module)
    saved = {name: namespace.get(name, DELETE) for name in changes}
    for name, value in changes.items():
        if value is DELETE:
            namespace.pop(name, None)
        else:
            namespace[name] = value
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                namespace[name] = value


ANNOTATION = (
    "<annotation><size><width>16</width><height>12</height></size><object>"
    "<bndbox><xmin>2</xmin><ymin>3</ymin><xmax>10</xmax><ymax>9</ymax>"
    "</bndbox></object></annotation>"
)


def _cases(kelvorin, workdir):
    """name -> (call, the exception it must raise or None, message part,
    globals to rebind while it runs, standard output)."""
    data = os.path.join(workdir, "in")
    out = os.path.join(workdir, "out")
    skipped = os.path.join(workdir, "done")
    for sub in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(data, sub))
        os.makedirs(os.path.join(skipped, sub))
    with open(os.path.join(data, "JPEGImages", "a.jpg"), "wb") as f:
        f.write(b"not decoded at angle 0")
    with open(os.path.join(data, "Annotations", "a.xml"), "w") as f:
        f.write(ANNOTATION)
    for angle in (0, 120, 240):
        for sub, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
            open(os.path.join(skipped, sub, f"a_{angle}.{ext}"), "w").close()

    def clear():
        for sub in ("JPEGImages", "Annotations"):
            directory = os.path.join(out, sub)
            if os.path.isdir(directory):
                for name in os.listdir(directory):
                    os.remove(os.path.join(directory, name))

    def walk(step, names=("a",), target=out):
        def call():
            try:
                return kelvorin.rotate_dataset(data, target, step, list(names))
            finally:
                clear()

        return call

    img = Image(12, 16)
    image, xml, dataset = kelvorin.rotate_image, kelvorin.rotate_xml, kelvorin.rotate_dataset
    fakes = {"np": FakeNumpy, "cv2": FakeCv2}
    sink = Sink()
    cases = {
        # Missing globals.
        "image_without_np": (lambda: image(img, 30), NameError, "'np'", {"np": DELETE}, sink),
        "image_without_cv2": (lambda: image(img, 30), NameError, "'cv2'", {"np": FakeNumpy, "cv2": DELETE}, sink),
        "image_without_math": (lambda: image(img, 30), NameError, "'math'", {**fakes, "math": DELETE}, sink),
        "xml_without_np": (lambda: xml(img, 1, 2, 3, 4, 30), NameError, "'np'", {"np": DELETE}, sink),
        "xml_without_cv2": (lambda: xml(img, 1, 2, 3, 4, 30), NameError, "'cv2'", {"np": FakeNumpy, "cv2": DELETE}, sink),
        "dataset_without_os": (walk(90), NameError, "'os'", {"os": DELETE}, sink),
        "dataset_without_shutil": (walk(90), NameError, "'shutil'", {"shutil": DELETE}, sink),
        "dataset_without_et": (walk(120), NameError, "'ET'", {**fakes, "ET": DELETE}, sink),
        # The walk's own checks and failures.
        "dataset_zero_step": (walk(0), ValueError, "interval_angle", {}, sink),
        "dataset_text_step": (walk("90"), TypeError, "", {}, sink),
        "dataset_no_length": (lambda: dataset(data, out, 90, 5), TypeError, "len", {}, sink),
        "dataset_missing_image": (walk(90, ["ghost"]), FileNotFoundError, "ghost", {}, sink),
        "dataset_lost_stdout": (walk(120, target=skipped), RuntimeError, "lost sys.stdout", {}, None),
        # Successful paths.
        "image_ok": (lambda: image(img, 30.0), None, None, fakes, sink),
        "image_keywords": (lambda: image(angle=-45, src=img, scale=0.5), None, None, fakes, sink),
        "xml_ok": (lambda: xml(img, 1.0, 2.0, 10.0, 9.0, 30.0), None, None, fakes, sink),
        "xml_ints": (lambda: xml(img, 1, 2, 11, 9, angle=90), None, None, fakes, sink),
        "dataset_copy": (walk(360), None, None, {}, sink),
        "dataset_rotate": (walk(120), None, None, fakes, sink),
        "dataset_skip": (walk(120, target=skipped), None, None, {}, sink),
    }

    # The binding errors and the unpacking rule, from the tables the other
    # tests use.
    for i, (fn_name, args, kwargs, message) in enumerate(BINDING_ERRORS):
        function = getattr(kelvorin, fn_name)
        cases[f"binding_{i:02d}_{fn_name}"] = (
            lambda function=function, args=args, kwargs=kwargs or {}: function(*args, **kwargs),
            TypeError, message, {}, sink)
    sites = {
        # site: (expected count, forms, call, the global its stand-in replaces)
        "image_shape": (3, FORMS, lambda: image(img, 30), "np",
                        lambda value: type("Np", (FakeNumpy,), {"shape": staticmethod(lambda a: value())})),
        "dataset_split_name": (2, ("tuple",), walk(90), "os",
                       lambda value: type("Os", (), {**vars(os), "path": type(
                           "Path", (), {**vars(os.path), "splitext": staticmethod(lambda p: value())})})),
        "dataset_rotated_image": (3, ("tuple",), walk(120), "rotate_image", lambda value: lambda i, a: value()),
        "dataset_rotated_box": (4, ("tuple",), walk(120), "rotate_xml", lambda value: lambda *a: value()),
    }
    for site, (expected, forms, call, name, stand_in) in sites.items():
        for form, items, message in unpacking(expected, forms):
            value = (lambda form=form, items=items: made(form, items))
            cases[f"{site}_{form}_{items}"] = (
                call, ValueError, message, {**fakes, name: stand_in(value)}, sink)
    return cases


def _run(call, raises, n):
    expected = raises or ()
    for _ in range(n):
        try:
            call()
        except expected:
            pass


def _drift(call, raises, n):
    """The smaller change of the total over two runs of n // 2 calls each,
    after a warm-up: a leak grows in both, a cache filling once in one."""
    _run(call, raises, n // 4)
    drifts = []
    for _ in range(2):
        gc.collect()
        before = sys.gettotalrefcount()
        _run(call, raises, n // 2)
        gc.collect()
        drifts.append(sys.gettotalrefcount() - before)
    return min(drifts, key=abs)


def worker(workdir, skip):
    import kelvorin

    for name, (call, raises, match, changes, stdout) in _cases(kelvorin, workdir).items():
        if name in skip:
            continue
        # Named before it runs, so an interpreter that aborts names the case.
        print("case", name, file=sys.stderr, flush=True)
        saved_stdout = sys.stdout
        sys.stdout = stdout
        try:
            with rebinding(kelvorin, **changes):
                try:
                    call()
                    error = None if raises is None else f"returned instead of raising {raises.__name__}"
                except Exception as e:
                    if raises is None or not isinstance(e, raises) or match not in str(e):
                        error = f"raised {e!r}"
                    else:
                        error = None
                n = N_WALK if name.startswith("dataset_") else N
                drift = None if error else _drift(call, raises, n)
        finally:
            sys.stdout = saved_stdout
        print(json.dumps({name: {"drift": drift, "error": error}}), flush=True)


# --- the test ------------------------------------------------------------

if __name__ == "__main__":
    worker(sys.argv[1], set(sys.argv[2:]))
else:
    import pytest

    pytestmark = pytest.mark.slow

    import kelvorin

    @pytest.fixture(scope="module")
    def drifts(tmp_path_factory):
        if not os.access(DEBUG_PYTHON, os.X_OK):
            pytest.skip(f"{DEBUG_PYTHON} is not installed")
        if SANITIZED:
            # That build is made for ASan to watch its memory accesses (and
            # may count references inline, where ASan sees them and a debug
            # interpreter does not); the other leak tests cover its paths.
            pytest.skip("reference totals are measured on the release build")
        env = dict(os.environ)
        # The debug interpreter imports the build this suite tests.
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(kelvorin.__file__), env.get("PYTHONPATH", "")]
        ).rstrip(os.pathsep)
        results = {}
        # A case that kills the interpreter is recorded and the worker runs
        # again without it, so one crash does not hide the other cases.
        while True:
            done = subprocess.run(
                [DEBUG_PYTHON, __file__, str(tmp_path_factory.mktemp("dbg")), *results],
                env=env, capture_output=True, text=True, timeout=600,
            )
            for line in done.stdout.splitlines():
                if line.startswith("{"):
                    results.update(json.loads(line))
            if done.returncode == 0:
                return results
            started = [line.split()[1] for line in done.stderr.splitlines() if line.startswith("case ")]
            assert started and started[-1] not in results, done.stderr[-3000:]
            tail = [line for line in done.stderr.splitlines() if not line.startswith("case ")]
            results[started[-1]] = {
                "drift": None,
                "error": f"interpreter died ({done.returncode}): " + " | ".join(tail[:3]),
            }

    def test_debug_interpreter_runs_every_case(drifts):
        assert not {name: r["error"] for name, r in drifts.items() if r["error"]}

    def test_total_refcount_stays_flat(drifts):
        moved = {name: r["drift"] for name, r in drifts.items()
                 if r["drift"] is not None and abs(r["drift"]) > SLACK}
        assert not moved, f"sys.gettotalrefcount() moved over {N_WALK // 2} calls or more: {moved}"
