"""The command's way into the module's code: the module's bodies with the command's choices.

The private extension ``_kelvorin_bodies`` runs the module's bodies with the
choices of an ``Outputs`` object, each a named, typed parameter defaulting to
the module's own behaviour; the module ``kelvorin`` and ``sys.stdout`` stay as
they are, also while the command's tasks run in the same process.
"""

import ast
import os
import shutil
import sys
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import numpy as np
import pytest

import _kelvorin_bodies
import kelvorin
from _kelvorin_bodies import Outputs
from commands import WALK_BOXES, command_walk, one_walk, tree
from dataset_fixtures import snapshot, write_entry

from kelvorin_cli import cli

PACKAGE = Path(cli.__file__).resolve().parent

ANNOTATION = """<annotation><size><width>64</width><height>48</height><depth>3</depth></size>
<bndbox><xmin>1</xmin><ymin>2</ymin><xmax>9</xmax><ymax>8</ymax></bndbox>
<object><name>person</name><bndbox><xmin>5</xmin><ymin>5</ymin><xmax>40</xmax><ymax>40</ymax></bndbox>
<part><name>head</name><bndbox><xmin>10</xmin><ymin>6</ymin><xmax>20</xmax><ymax>16</ymax></bndbox></part>
<actions><point><x>12</x><y>30</y></point></actions></object>
<object><name>dog</name><bndbox><xmin>30</xmin><ymin>20</ymin><xmax>60</xmax><ymax>45</ymax></bndbox></object>
<point><x>3</x><y>4</y></point>
</annotation>"""


def output_dirs(out):
    for folder in ("JPEGImages", "Annotations"):
        (out / folder).mkdir(parents=True, exist_ok=True)
    return out


def test_each_choice_defaults_to_the_modules_own():
    outputs = Outputs()
    assert (outputs.imread, outputs.imwrite, outputs.warp, outputs.interpolation) == (
        cv2.imread, cv2.imwrite, cv2.warpAffine, cv2.INTER_LANCZOS4)
    assert (outputs.parse, outputs.copy, outputs.exists) == (ET.parse, shutil.copy, os.path.exists)
    assert (outputs.box_rule, outputs.start_annotation, outputs.edit, outputs.publish) == (None,) * 4
    assert outputs.sync_directories is True


@pytest.mark.parametrize("call, named", [
    (lambda: Outputs(box_rules=print), "'box_rules'"),  # misspelt: never silently ignored
    (lambda: Outputs(edit_annotation=print), "'edit_annotation'"),
    (lambda: Outputs(cv2=cv2), "'cv2'"),
    (lambda: Outputs(imread=1), "'imread' must be callable"),
    (lambda: Outputs(box_rule="midpoints"), "'box_rule' must be callable or None"),
    (lambda: Outputs(interpolation="cubic"), "'interpolation' must be int"),
    (lambda: Outputs(imread=None), "'imread' must be callable"),
    (lambda: Outputs(print), "positional"),
])
def test_an_unknown_or_mistyped_choice_is_a_type_error_naming_it(call, named):
    with pytest.raises(TypeError, match=named):
        call()


def test_choices_are_read_only():
    outputs = Outputs()
    with pytest.raises(AttributeError):
        outputs.box_rule = print


def test_each_outputs_turns_with_its_own_warp_and_the_module_is_untouched():
    warps = []

    def warp(*args, **kwargs):
        warps.append(kwargs["flags"])
        return cv2.warpAffine(*args, **kwargs)

    img = np.zeros((30, 40, 3), np.uint8)
    got, _, _ = Outputs(warp=warp).rotate_image(img, 30.0)
    plain, _, _ = Outputs().rotate_image(img, 30.0)
    module, _, _ = kelvorin.rotate_image(img, 30.0)
    assert warps == [cv2.INTER_LANCZOS4] and np.array_equal(got, module) and np.array_equal(plain, module)
    assert kelvorin.cv2 is cv2 and kelvorin.rotate_image.__globals__ is vars(kelvorin)


@pytest.mark.parametrize("name", ["INTER_CUBIC", "INTER_LINEAR", "INTER_NEAREST"])
def test_the_interpolation_is_the_flag_the_warp_gets(in_dir, tmp_path, name):
    write_entry(in_dir, "a", width=64, height=48)
    seen = []

    def warp(src, matrix, size, flags):
        seen.append(flags)
        return cv2.warpAffine(src, matrix, size, flags=flags)

    out = output_dirs(tmp_path / "out")
    Outputs(warp=warp, interpolation=getattr(cv2, name)).make_output(str(in_dir), str(out), "a", 30)
    expected, _, _ = kelvorin.rotate_image(cv2.imread(str(in_dir / "JPEGImages" / "a.jpg")), 30.0)
    assert seen == [getattr(cv2, name)]
    assert cv2.INTER_LANCZOS4 == 4 and kelvorin.cv2.INTER_LANCZOS4 == 4  # no constant rebound
    turned = cv2.imread(str(out / "JPEGImages" / "a_30.jpg"))
    assert turned.shape == expected.shape


@pytest.mark.float_kernels
@pytest.mark.parametrize("width, height, angle, scale", [
    (640, 480, 30.0, 1.0), (512, 512, 90.0, 1.0), (512, 512, 180.0, 1.0), (1, 1, 45.0, 1.0),
    (500, 375, 22.5, 0.5), (33, 17, 359.9, 2.0),
])
def test_the_frame_is_what_rotate_image_warps_with(width, height, angle, scale):
    seen = {}

    def warp(src, matrix, size, flags):
        seen["matrix"], seen["size"] = np.array(matrix), size
        return src

    Outputs(warp=warp).rotate_image(np.zeros((height, width, 3), np.uint8), angle, scale)
    matrix, canvas_width, canvas_height = _kelvorin_bodies.rotation_frame(width, height, angle, scale)
    assert np.array_equal(matrix, seen["matrix"])
    assert (canvas_width, canvas_height) == seen["size"]


def test_an_output_is_the_walks_files_and_says_what_it_did(in_dir, tmp_path, capsys):
    write_entry(in_dir, "a", width=64, height=48)
    expected = one_walk(in_dir, tmp_path / "walk", 45)
    out = output_dirs(tmp_path / "out")
    make = Outputs().make_output
    outcomes = [make(str(in_dir), str(out), "a", angle) for angle in (0, 45, 90)]
    assert outcomes == ["written"] * 3
    assert make(str(in_dir), str(out), "a", 45) == "skipped"
    assert capsys.readouterr().out == ""  # an output prints nothing
    made = snapshot(out)
    assert made == {name: expected[name] for name in made} and len(made) == 6


def test_an_output_reads_the_source_image_it_is_given(in_dir, tmp_path):
    write_entry(in_dir, "a", width=64, height=48)
    expected = one_walk(in_dir, tmp_path / "walk", 90)
    camera = in_dir / "JPEGImages" / "a.JPEG"
    (in_dir / "JPEGImages" / "a.jpg").rename(camera)
    out = output_dirs(tmp_path / "out")
    make = Outputs().make_output
    for angle in (0, 90):
        make(str(in_dir), str(out), "a", angle, str(camera))
    assert snapshot(out) == {n: expected[n] for n in snapshot(out)}
    with pytest.raises(ValueError) as failure:  # without it: the stem's .jpg, as the walk reads
        make(str(in_dir), str(out), "a", 180)
    source = str(in_dir / "JPEGImages" / "a.jpg")
    assert failure.value.__notes__ == [f"entry 'a', angle 180, file {source!r}"]
    assert failure.value.__notes__ == [_kelvorin_bodies.failure_note("a", 180, source)]


def test_the_box_rule_is_told_what_each_box_belongs_to(in_dir, tmp_path):
    write_entry(in_dir, "a", width=64, height=48, xml=ANNOTATION)
    out = output_dirs(tmp_path / "out")
    told = []

    def rule(src, xmin, ymin, xmax, ymax, angle, kind, index):
        told.append((kind, index, xmin))
        return _kelvorin_bodies.rotate_xml(src, xmin, ymin, xmax, ymax, angle)

    Outputs(box_rule=rule).make_output(str(in_dir), str(out), "a", 30)
    # Every bndbox in document order, then every point.
    assert told == [("box", -1, 1.0), ("object", 0, 5.0), ("part", 0, 10.0), ("object", 1, 30.0),
                    ("point", 0, 12.0), ("point", -1, 3.0)]
    # The rule's boxes are the ones written: with the module's rule, the walk's file.
    expected = one_walk(in_dir, tmp_path / "walk", 30, ["a"])
    assert snapshot(out)["Annotations/a_30.xml"] == expected["Annotations/a_30.xml"]


def test_the_box_rule_is_told_where_each_annotation_starts_also_at_one_angle(in_dir, tmp_path):
    # Two annotations in a row at the same angle: each one's boxes are its own.
    write_entry(in_dir, "a", width=64, height=48, xml=ANNOTATION)
    write_entry(in_dir, "b", width=64, height=48)
    annotations = []

    def start(src, angle):
        annotations.append([])

    def rule(src, xmin, ymin, xmax, ymax, angle, kind, index):
        annotations[-1].append((kind, index))
        return _kelvorin_bodies.rotate_xml(src, xmin, ymin, xmax, ymax, angle)

    outputs = Outputs(box_rule=rule, start_annotation=start)
    for name, out in (("a", "one"), ("b", "one"), ("a", "two")):
        outputs.make_output(str(in_dir), str(output_dirs(tmp_path / out)), name, 30)
    of_a = [("box", -1), ("object", 0), ("part", 0), ("object", 1), ("point", 0), ("point", -1)]
    assert annotations == [of_a, [("object", 0), ("part", 0), ("object", 1)], of_a]
    outputs.make_output(str(in_dir), str(tmp_path / "one"), "a", 0)  # a copy: no boxes turned
    assert len(annotations) == 3


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_the_commands_tasks_in_this_process_leave_the_module_and_stdout_alone(tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    source = tmp_path / "in"
    for k in range(4):
        write_entry(source, f"e{k}", width=120 + 16 * k, height=90 + 8 * k, seed=k)
    expected = command_walk(source, tmp_path / "reference", 30)
    watched = {name: getattr(kelvorin, name) for name in ("cv2", "os", "rotate_xml", "rotate_image")}
    stdout = sys.stdout
    changed, done = [], threading.Event()

    def watch():
        while not done.is_set():
            changed.extend(n for n, v in watched.items() if getattr(kelvorin, n) is not v)
            if sys.stdout is not stdout:
                changed.append("sys.stdout")

    def module_call():
        kelvorin.rotate_dataset(str(source), str(tmp_path / "module"), 30)

    watcher, caller = threading.Thread(target=watch), threading.Thread(target=module_call)
    with distributed.LocalCluster(
        # Threads of this process, reached over TCP as a command reaches a cluster.
        n_workers=1, threads_per_worker=3, processes=False, protocol="tcp://", host="127.0.0.1",
        dashboard_address=None,
        local_directory=str(tmp_path / "dask"),
    ) as local:
        watcher.start()
        caller.start()
        code = cli.main(["rotate", str(source), str(tmp_path / "out"), "--step", "30",
                         "--scheduler", local.scheduler_address, "--quiet", *WALK_BOXES])
        caller.join()
    done.set()
    watcher.join()
    assert code == 0 and changed == []
    assert tree(tmp_path / "out") == expected
    assert snapshot(tmp_path / "module") == one_walk(source, tmp_path / "again", 30)
    # What reached stdout: the module call's own progress lines and the command's summary.
    lines = capsys.readouterr().out.splitlines()
    assert len([line for line in lines if line.startswith(tuple(f"{k}/4 " for k in range(1, 5)))]) == 48
    assert [line for line in lines if line.startswith("48 written, 0 skipped")]


def _imports(path):
    """The kelvorin_cli modules that the module at `path` imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.module:
            if node.module == "kelvorin_cli":
                found.update(alias.name for alias in node.names)
            elif node.module.startswith("kelvorin_cli."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("kelvorin_cli."))
    return found - {"__init__"}


def _graph():
    return {p.stem: _imports(p) for p in PACKAGE.glob("*.py")}


def _reach(graph, start):
    seen, todo = set(), [start]
    while todo:
        for name in graph.get(todo.pop(), ()):
            if name not in seen:
                seen.add(name)
                todo.append(name)
    return seen


def test_the_commands_modules_import_one_another_without_a_cycle():
    graph = _graph()
    assert [name for name in graph if name in _reach(graph, name)] == []


@pytest.mark.parametrize("module", ["errors", "layout"])
def test_what_every_module_may_import_imports_nothing_of_the_command(module):
    assert _graph()[module] == set()


@pytest.mark.parametrize("module", ["boxes", "inputs", "masks", "image_sets", "layout", "naming", "steps"])
def test_rules_and_the_voc_tree_never_reach_the_worker(module):
    assert "worker" not in _reach(_graph(), module) | {module}
