"""The installed ``kelvorin`` command, run in subprocesses on real datasets.

Every tree the command writes is compared byte for byte with the tree of one
in-process ``kelvorin.rotate_dataset`` call over the same arguments.
"""

import ast
import contextlib
import importlib.metadata
import inspect
import json
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kelvorin
from commands import BUSY, KELVORIN, SUMMARY, WALK_BOXES, command_walk, leftovers, mypy_on, run, summary, tree
from dataset_fixtures import write_entry

from kelvorin_cli.cli import main
from kelvorin_cli.layout import RECORD_NAME

STEMS = ["a", "b", "c", "d", "e", "f"]


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """Six entries of different sizes, each with two boxes and a nested part."""
    root = tmp_path_factory.mktemp("dataset")
    for k, stem in enumerate(STEMS):
        write_entry(root, stem, width=48 + 8 * k, height=40 + 4 * k, seed=k)
    return root


@pytest.fixture(scope="module")
def references(dataset, tmp_path_factory):
    """Reference trees by (step, names), each made once."""
    made = {}

    def reference(step, names=None):
        key = (step, tuple(names) if names else None)
        if key not in made:
            made[key] = command_walk(dataset, tmp_path_factory.mktemp("reference"), step, names)
        return made[key]

    return reference


def stats(root):
    """{path: (inode, mtime)} of every file but the run's record (which says
    whether the run is complete): unchanged when nothing was rewritten."""
    return {
        os.path.join(d, f): (os.stat(os.path.join(d, f)).st_ino, os.stat(os.path.join(d, f)).st_mtime_ns)
        for d, _, fs in os.walk(root)
        for f in fs
        if f != RECORD_NAME
    }


@pytest.mark.parametrize(
    "step, jobs, names",
    [
        (90, 1, None),
        (90, 4, None),
        (22.5, 4, None),  # float names: x_0, x_22.5, x_45.0, …
        (100, 4, ["b.jpg", "e", "c.xml"]),
    ],
)
def test_tree_is_that_of_one_walk(dataset, references, tmp_path, step, jobs, names):
    out = tmp_path / "nested" / "out"
    args = ["rotate", dataset, out, "--step", step, "--jobs", jobs, *WALK_BOXES]
    if names:
        args += ["--names", *names]
    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no terminal: no progress bar
    expected = references(step, names)
    assert tree(out) == expected
    assert summary(result) == (len(expected) // 2, 0)


def test_repeated_stems_are_walked_once(dataset, references, tmp_path):
    # One walk over a.jpg and a.xml does the stem a twice, the second time only
    # skipping; so does the command, without two workers racing for a's files.
    out = tmp_path / "out"
    result = run("rotate", dataset, out, "--step", 90, "--jobs", 4, "--names", "a.jpg", "b", "a.xml", *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert tree(out) == references(90, ["a.jpg", "b", "a.xml"])
    assert summary(result) == (8, 4)


def test_rerun_skips_everything_and_rewrites_nothing(dataset, references, tmp_path):
    out = tmp_path / "out"
    assert run("rotate", dataset, out, "--step", 90, "-j", 3).returncode == 0
    before = stats(out)
    result = run("rotate", dataset, out, "--step", 90, "-j", 3)
    assert result.returncode == 0, result.stderr
    assert summary(result) == (0, 4 * len(STEMS))
    assert stats(out) == before


def test_rerun_completes_a_damaged_tree(dataset, references, tmp_path):
    # An image without its annotation and an annotation without its image are
    # both produced again, nothing else is touched.
    out = tmp_path / "out"
    assert run("rotate", dataset, out, "--step", 90, *WALK_BOXES).returncode == 0
    (out / "JPEGImages" / "b_90.jpg").unlink()
    (out / "Annotations" / "d_180.xml").unlink()
    untouched = {p: s for p, s in stats(out).items() if "b_90" not in p and "d_180" not in p}
    result = run("rotate", dataset, out, "--step", 90, "--quiet", *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert summary(result) == (2, 4 * len(STEMS) - 2)
    assert tree(out) == references(90)
    after = stats(out)
    assert {p: after[p] for p in untouched} == untouched


@pytest.mark.parametrize(
    "args, message",
    [
        (["--step", "0"], "greater than 0"),
        (["--step", "-30"], "greater than 0"),
        (["--step", "nan"], "greater than 0"),
        (["--step", "inf"], "greater than 0"),
        (["--step", "thirty"], "not a number"),
        (["--step", "30", "--jobs", "0"], "at least 1"),
        (["--step", "30", "--jobs", "two"], "--jobs"),
        ([], "--step"),
        (["--step", "30", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:8786"], "not allowed"),
        (["--step", "30", "--no-such-option"], "unrecognized"),
        (["--step", "30", "--boxes", "squares"], "invalid choice"),
        (["--step", "30", "--interpolation", "nearest"], "invalid choice"),
        (["--step", "30", "--names", "a", "--split", "train"], "not allowed"),
        (["--step", "30", "--mask-fill", "256"], "from 0 to 255"),
    ],
)
def test_usage_errors_exit_2_before_writing(dataset, tmp_path, args, message):
    out = tmp_path / "out"
    result = run("rotate", dataset, out, *args)
    assert result.returncode == 2
    assert "usage: kelvorin" in result.stderr and message in result.stderr
    assert not out.exists()


@pytest.mark.parametrize("args", [[], ["rotate"], ["rotate", "in"], ["frobnicate"], ["preview"]])
def test_missing_arguments_exit_2(args):
    result = run(*args)
    assert result.returncode == 2
    assert "usage: kelvorin" in result.stderr


@pytest.fixture
def broken(tmp_path):
    """Good entries beside two broken ones, which the input check finds before
    anything is written (the check itself: test_inputs.py)."""
    root = tmp_path / "broken"
    for k, stem in enumerate(["good1", "good2", "blocked"]):
        write_entry(root, stem, seed=k)
    write_entry(root, "garbled")
    (root / "JPEGImages" / "garbled.jpg").write_bytes(b"not a JPEG at all")
    write_entry(root, "badxml", xml="<annotation><object><bndbox><xmin>1</xmin>")
    return root




@pytest.mark.parametrize("jobs", [1, 3])
def test_the_input_check_finds_broken_sources_before_writing(broken, tmp_path, jobs):
    out = tmp_path / "out"
    result = run("rotate", broken, out, "--step", 90, "--jobs", jobs, "--names", "good1", "garbled", "badxml")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith(f"kelvorin: garbled: {broken / 'JPEGImages' / 'garbled.jpg'}: ")
    assert lines[1].startswith(f"kelvorin: badxml: {broken / 'Annotations' / 'badxml.xml'} does not parse: ")
    assert lines[2:] == ["kelvorin: 2 entries cannot be rotated; nothing was written (--skip-missing rotates the others)"]
    assert not out.exists()


@pytest.mark.parametrize("jobs", [1, 3])
def test_failure_is_one_line_naming_entry_angle_and_file(broken, tmp_path, blocked, jobs):
    out = tmp_path / "out"
    blocked(out, "blocked", [90], "--step", 90)
    result = run("rotate", broken, out, "--step", 90, "--jobs", jobs, "--names", "good1", "blocked", "good2")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    expected = f"kelvorin: entry 'blocked', angle 90, file '{broken / 'Annotations' / 'blocked.xml'}': {BUSY}"
    assert lines[0].startswith(expected), lines[0]
    assert "Traceback" not in result.stderr
    assert SUMMARY.match(result.stdout.splitlines()[-1])
    assert leftovers(out) == []  # whatever stopped, stopped between two outputs


def test_debug_adds_the_traceback(broken, tmp_path, blocked):
    for args in (["--debug", "rotate"], ["rotate", "--debug"]):
        out = tmp_path / args[0]
        blocked(out, "blocked", [90], "--step", 90)
        # One job: the entry is one piece, so its first failing angle is the one named.
        result = run(*args, broken, out, "--step", 90, "--names", "blocked", "--jobs", 1)
        assert result.returncode == 1
        assert "Traceback (most recent call last)" in result.stderr
        # The rename that failed: the step hands its filled files to the
        # worker's publisher, which syncs and renames them on its thread.
        assert 'publisher.py", line' in result.stderr and "os.replace(temporary, final_path)" in result.stderr
        assert result.stderr.splitlines()[-1].startswith("kelvorin: entry 'blocked', angle 90, ")


def test_missing_annotations_directory_is_a_usage_error(tmp_path):
    (tmp_path / "in" / "JPEGImages").mkdir(parents=True)
    result = run("rotate", tmp_path / "in", tmp_path / "out", "--step", 30)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        f"kelvorin: IN_DIR {str(tmp_path / 'in')!r} is not a VOC dataset: it has no Annotations/"
    ]
    assert not (tmp_path / "out").exists()


@pytest.fixture
def trees(tmp_path):
    """Where a user's dataset may lie: VOCdevkit/VOC2007 and VOC2012 (real
    entries) under `root`, and folders that are no dataset."""
    root = tmp_path / "data"
    for year in ("VOC2007", "VOC2012"):
        write_entry(root / "VOCdevkit" / year, "a")
    (tmp_path / "images_only" / "JPEGImages").mkdir(parents=True)
    (tmp_path / "annotations_only" / "Annotations").mkdir(parents=True)
    (tmp_path / "a_file").write_text("")
    return {
        "root": root, "devkit": root / "VOCdevkit", "voc": root / "VOCdevkit" / "VOC2012",
        "images_only": tmp_path / "images_only", "annotations_only": tmp_path / "annotations_only",
        "missing": tmp_path / "missing", "a_file": tmp_path / "a_file", "out": tmp_path / "out",
    }


def did_you_mean(*paths):
    return "; did you mean " + " or ".join(repr(str(p)) for p in paths) + "?"


DEVKIT_YEARS = ("{devkit}/VOC2007", "{devkit}/VOC2012")

# (command line, the error line that names the mistake): argparse's errors
# ("kelvorin rotate: error: ...") come after its usage line, the others alone.
USAGE_MISTAKES = [
    pytest.param(["rotate", "{voc}", "{out}", "--stpe", "30"],
                 "kelvorin rotate: error: unrecognized option: --stpe (did you mean --step?)", id="misspelt"),
    pytest.param(["rotate", "{voc}", "{out}", "--stpe=30"],
                 "kelvorin rotate: error: unrecognized option: --stpe (did you mean --step?)", id="misspelt="),
    pytest.param(["rotate", "--stpe", "30"],  # named before the missing IN_DIR, OUT_DIR and --step
                 "kelvorin rotate: error: unrecognized option: --stpe (did you mean --step?)", id="misspelt first"),
    pytest.param(["rotate", "{voc}", "{out}", "--stpe", "30", "--jobs", "two", "--qiuet"],
                 "kelvorin rotate: error: unrecognized options: --stpe (did you mean --step?), "
                 "--qiuet (did you mean --quiet?)", id="two misspelt before a bad value"),
    pytest.param(["rotate", "{voc}", "{out}", "-step", "30"],
                 "kelvorin rotate: error: unrecognized option: -step (did you mean --step?)", id="one dash"),
    pytest.param(["rotate", "{voc}", "{out}", "--step", "30", "--no-such-option"],
                 "kelvorin rotate: error: unrecognized option: --no-such-option", id="unknown"),
    pytest.param(["--debgu", "rotate", "{voc}", "{out}", "--step", "30"],
                 "kelvorin: error: unrecognized option: --debgu (did you mean --debug?)", id="before the command"),
    pytest.param(["preview", "{voc}", "--ouptut", "{out}.png"],
                 "kelvorin preview: error: unrecognized option: --ouptut (did you mean --output?)", id="preview misspelt"),
    pytest.param(["verify", "{voc}", "--repiar"],
                 "kelvorin verify: error: unrecognized option: --repiar (did you mean --repair?)", id="verify"),
    pytest.param(["rotate", "{voc}", "{out}", "--angles", "-10,,10"],
                 "kelvorin rotate: error: argument --angles: an empty item in '-10,,10'", id="negative list read"),
    pytest.param(["rotate", "{devkit}", "{out}", "--step", "30"],
                 "kelvorin: IN_DIR '{devkit}' is not a VOC dataset: it has no Annotations/" + did_you_mean(*DEVKIT_YEARS),
                 id="one level too high"),
    pytest.param(["rotate", "{root}", "{out}", "--step", "30"],
                 "kelvorin: IN_DIR '{root}' is not a VOC dataset: it has no Annotations/" + did_you_mean(*DEVKIT_YEARS),
                 id="two levels too high"),
    pytest.param(["rotate", "{voc}/JPEGImages", "{out}", "--step", "30"],
                 "kelvorin: IN_DIR '{voc}/JPEGImages' is not a VOC dataset: it has no Annotations/" + did_you_mean("{voc}"),
                 id="one level too low"),
    pytest.param(["rotate", "{images_only}", "{out}", "--step", "30"],
                 "kelvorin: IN_DIR '{images_only}' is not a VOC dataset: it has no Annotations/", id="no Annotations"),
    pytest.param(["rotate", "{missing}", "{out}", "--step", "30"], "kelvorin: IN_DIR '{missing}' does not exist",
                 id="missing"),
    pytest.param(["rotate", "{a_file}", "{out}", "--step", "30"], "kelvorin: IN_DIR '{a_file}' is not a directory",
                 id="a file"),
    pytest.param(["preview", "{annotations_only}", "-o", "{out}.png"],
                 "kelvorin: DIR '{annotations_only}' is not a VOC dataset: it has no JPEGImages/", id="preview no JPEGImages"),
    pytest.param(["preview", "{devkit}", "-o", "{out}.png"],
                 "kelvorin: DIR '{devkit}' is not a VOC dataset: it has no JPEGImages/" + did_you_mean(*DEVKIT_YEARS),
                 id="preview too high"),
    pytest.param(["preview", "{images_only}", "--compare", "midpoints", "ellipse", "--names", "a", "-o", "{out}.png"],
                 "kelvorin: DIR '{images_only}' is not a VOC dataset: it has no Annotations/", id="compare"),
    pytest.param(["verify", "{devkit}"],
                 "kelvorin: DIR '{devkit}' is not a VOC dataset: it has no Annotations/" + did_you_mean(*DEVKIT_YEARS),
                 id="verify too high"),
]


@pytest.mark.parametrize("argv, message", USAGE_MISTAKES)
def test_usage_mistakes_are_named(trees, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(trees["root"].parent)  # preview's default sheet would go here
    before = sorted(os.listdir(trees["root"].parent))
    words = [word.format(**trees) for word in argv]
    try:
        code = main(words)
    except SystemExit as exc:
        code = exc.code
    err = capsys.readouterr().err
    assert code == 2, err
    lines = err.splitlines()
    expected = message.format(**trees)
    if ": error: " in expected:  # argparse's usage line, then the error
        assert lines[0].startswith("usage: kelvorin") and lines[-1] == expected, err
    else:
        assert lines == [expected]
    assert sorted(os.listdir(trees["root"].parent)) == before  # nothing written


def test_verify_refuses_a_source_tree_without_annotations_not_an_out_dir_that_lost_them(trees, dataset, tmp_path):
    # An OUT_DIR of rotate that lost Annotations/ is damage, which verify reports.
    out = tmp_path / "rotated"
    assert run("rotate", dataset, out, "--step", 180, "--names", "a", "-q").returncode == 0
    shutil.rmtree(out / "Annotations")
    result = run("verify", out)
    assert result.returncode == 1 and "its annotation" in result.stdout, result.stdout
    result = run("verify", trees["images_only"])
    assert result.returncode == 2 and "has no Annotations/" in result.stderr


@pytest.mark.parametrize("angles, named", [
    (["--angles", "-10,0,10"], [0, 10, 350]),
    (["--angles", "-15:15:15"], [0, 15, 345]),
    (["--angles", "-10"], [350]),
])
def test_a_negative_angle_list_works_as_written(dataset, tmp_path, angles, named):
    out = tmp_path / "out"
    result = run("rotate", dataset, out, "--names", "a", *angles, "-q")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out / "JPEGImages")) == sorted(f"a_{angle}.jpg" for angle in named)


@pytest.mark.parametrize("step, written", [(400, ["a_0.jpg"]), (360, ["a_0.jpg"]), (0.99, None)])
def test_a_step_hardly_meant_is_one_warning(dataset, tmp_path, step, written):
    out = tmp_path / "out"
    result = run("rotate", dataset, out, "--names", "a", "--step", step, "-q")
    assert result.returncode == 0, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"kelvorin: warning: --step {step} ") and "in degrees" in line, line
    files = sorted(os.listdir(out / "JPEGImages"))
    if written is not None:
        assert files == written and "only the copies at 0" in line
    else:  # the count it names is what was written
        assert f" gives {len(files)} outputs per entry" in line and len(files) > 360


def test_preview_compare_warns_of_a_step_as_rotate_does(dataset, tmp_path):
    sheet = tmp_path / "c.png"
    result = run("preview", dataset, "--compare", "midpoints", "ellipse", "--names", "a", "--step", 400, "-o", sheet)
    assert result.returncode == 0, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("kelvorin: warning: --step 400 ") and "only the copies at 0" in line
    assert result.stdout == f"{sheet}: 2 images\n"  # one angle, two rules


def test_a_step_of_one_degree_writes_without_a_warning(dataset, tmp_path):
    result = run("rotate", dataset, tmp_path / "out", "--names", "a", "--step", 1, "-q")
    assert result.returncode == 0 and result.stderr == ""
    assert len(os.listdir(tmp_path / "out" / "JPEGImages")) == 360


def test_empty_dataset_makes_the_directories(tmp_path):
    (tmp_path / "in" / "Annotations").mkdir(parents=True)
    result = run("rotate", tmp_path / "in", tmp_path / "out", "--step", 30)
    assert result.returncode == 0, result.stderr
    assert summary(result) == (0, 0)
    assert sorted(os.listdir(tmp_path / "out")) == [RECORD_NAME, "Annotations", "JPEGImages"]


@pytest.mark.parametrize("target", ["process group", "parent only"])
def test_ctrl_c_stops_cleanly_and_a_rerun_resumes(larger, tmp_path, target):
    in_dir, expected = larger
    out = tmp_path / "out"
    args = [str(KELVORIN), "rotate", str(in_dir), str(out), "--step", "15", "--jobs", "2", *WALK_BOXES]
    # Ctrl-C as a terminal sends it: to a command that has not inherited an
    # ignored SIGINT (something earlier in this pytest process may ignore it,
    # and a child inherits that, as under nohup).
    proc = subprocess.Popen(
        args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    deadline = time.monotonic() + 60
    while not (out / "JPEGImages").is_dir() or not os.listdir(out / "JPEGImages"):
        assert proc.poll() is None and time.monotonic() < deadline, "no output before the interrupt"
        time.sleep(0.01)
    # A terminal's Ctrl-C reaches the whole process group; kill -INT only the parent.
    if target == "process group":
        os.killpg(proc.pid, signal.SIGINT)
    else:
        os.kill(proc.pid, signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130, stderr
    assert "Traceback" not in stderr
    written, _ = map(int, SUMMARY.match(stdout.splitlines()[-1]).groups())
    total = len(expected) // 2
    assert stderr.strip().splitlines()[-1] == (
        f"kelvorin: interrupted; still to write: {total - written} of {total} outputs; "
        "run the same command again to resume")
    assert 0 < written < total
    assert leftovers(out) == []
    assert json.loads((out / RECORD_NAME).read_text())["complete"] is False
    unfinished = run("verify", out)
    assert unfinished.returncode == 1
    assert unfinished.stdout.splitlines()[0] == (
        f"{out}: the kelvorin rotate run that writes it has not finished; run "
        f"`{shlex.join(['kelvorin', *args[1:]])}` again to finish it")

    result = run(*args[1:])
    assert result.returncode == 0, result.stderr
    assert summary(result) == (len(expected) // 2 - written, written)
    assert tree(out) == expected
    finished = run("verify", out)
    assert (finished.returncode, finished.stdout) == (0, f"{total} pairs checked, 0 problems\n")


def test_a_dead_worker_is_one_failure_and_a_rerun_completes(larger, tmp_path):
    children = Path(f"/proc/{os.getpid()}/task/{os.getpid()}/children")
    if not children.exists():
        pytest.skip("needs /proc/PID/task/TID/children")
    in_dir, expected = larger
    out = tmp_path / "out"
    args = [str(KELVORIN), "rotate", str(in_dir), str(out), "--step", "15", "--jobs", "2", *WALK_BOXES]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out / "JPEGImages").is_dir() or not os.listdir(out / "JPEGImages"):
        assert proc.poll() is None and time.monotonic() < deadline, "no output before the kill"
        time.sleep(0.01)
    # The workers are forks of the command: same command line, parent's pid.
    cmdline = Path(f"/proc/{proc.pid}/cmdline").read_bytes()
    workers = [
        int(pid) for pid in Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        if Path(f"/proc/{pid}/cmdline").read_bytes() == cmdline
    ]
    assert workers
    os.kill(workers[0], signal.SIGKILL)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 1
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvorin: entry '") and "BrokenProcessPool" in lines[0], stderr

    result = run(*args[1:])
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected  # temporary files of the killed writes are gone too


def test_progress_bar_only_on_a_terminal(dataset, tmp_path):
    def on_pty(*args):
        master, slave = pty.openpty()
        try:
            proc = subprocess.run([str(KELVORIN), *map(str, args)], stdout=subprocess.PIPE, stderr=slave, timeout=120)
        finally:
            os.close(slave)
        chunks = []
        with contextlib.suppress(OSError):  # EIO once the pty is drained
            while chunk := os.read(master, 65536):
                chunks.append(chunk)
        os.close(master)
        return proc, b"".join(chunks).decode()

    total = 4 * len(STEMS)
    proc, bar = on_pty("rotate", dataset, tmp_path / "one", "--step", 90, "-j", 2)
    assert proc.returncode == 0
    assert f"{total}/{total}" in bar and "100%" in bar
    assert SUMMARY.match(proc.stdout.decode().splitlines()[-1])  # the summary stays on stdout

    proc, bar = on_pty("rotate", dataset, tmp_path / "two", "--step", 90, "-j", 2, "--quiet")
    assert proc.returncode == 0
    assert bar == ""


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
        dashboard_address=None, local_directory=str(tmp_path_factory.mktemp("dask")),
    ) as local:
        yield local


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_cluster_writes_the_same_tree(cluster, dataset, references, tmp_path):
    # Two threads per worker: two walks share one process and its sys.stdout,
    # and each still counts only its own lines.
    out = tmp_path / "out"
    result = run("rotate", dataset, out, "--step", 90, "--scheduler", cluster.scheduler_address, *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert tree(out) == references(90)
    assert summary(result) == (4 * len(STEMS), 0)

    result = run("rotate", dataset, out, "--step", 90, "--scheduler", cluster.scheduler_address, *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert summary(result) == (0, 4 * len(STEMS))


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_failure_is_one_line(cluster, broken, tmp_path, blocked):
    out = tmp_path / "out"
    blocked(out, "blocked", [180], "--step", 90)
    result = run("rotate", broken, out, "--step", 90, "--names", "blocked",
                 "--scheduler", cluster.scheduler_address)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        line for line in result.stderr.splitlines() if line.startswith("kelvorin: ")
    ], result.stderr
    assert result.stderr.splitlines()[-1].startswith(
        f"kelvorin: entry 'blocked', angle 180, file '{broken / 'Annotations' / 'blocked.xml'}': {BUSY}"
    )


def test_version():
    result = run("--version")
    assert result.returncode == 0
    assert result.stdout == f"kelvorin {importlib.metadata.version('kelvorin')}\n"


@pytest.mark.parametrize(
    "command, mentions",
    [
        ([], ["rotate", "preview", "--version", "--debug"]),
        (["rotate"], ["IN_DIR", "OUT_DIR", "--step", "--names", "--split", "--skip-missing", "--mask-fill",
                      "--jobs", "--scheduler", "--quiet", "--interpolation"]),
        (["preview"], ["DIR", "--output", "--names", "--limit"]),
        (["verify"], ["DIR", "--repair", "SegmentationObject/", "ImageSets/"]),
    ],
)
def test_help(command, mentions):
    result = run(*command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: kelvorin {' '.join(command)}".rstrip())
    for word in mentions:
        assert word in result.stdout


def test_the_usage_line_shows_the_directories_required():
    result = run("rotate", "--help")
    usage = result.stdout.split("\n\n")[0]
    assert usage.endswith(" IN_DIR OUT_DIR") and "[IN_DIR]" not in usage and "[OUT_DIR]" not in usage


def test_module_entry_point_is_the_same_command():
    result = subprocess.run([sys.executable, "-m", "kelvorin_cli", "--version"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.startswith("kelvorin ")


# The type stub shipped beside the extension.

STUB = Path(kelvorin.__file__).with_name("kelvorin-stubs") / "__init__.pyi"


def test_stub_matches_the_real_signatures():
    tree = ast.parse(STUB.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert sorted(functions) == ["rotate_dataset", "rotate_image", "rotate_xml"]
    for name, node in functions.items():
        real = inspect.signature(getattr(kelvorin, name))
        params = node.args.args
        assert [p.arg for p in params] == list(real.parameters), name
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        assert defaults == [p.default for p in real.parameters.values() if p.default is not p.empty], name


def test_mypy_uses_the_stub(tmp_path):
    result = mypy_on(
        tmp_path,
        "import numpy as np\n"
        "import kelvorin\n"
        "img = np.zeros((4, 6, 3), np.uint8)\n"
        "reveal_type(kelvorin.rotate_xml(img, 1, 1, 2, 2, 30.0))\n"
        "rotated, w, h = kelvorin.rotate_image(img, 90)\n"
        "reveal_type(rotated)\n"
        "kelvorin.rotate_dataset('in', 'out', 30, names=['a'])\n"
        "kelvorin.rotate_dataset('in', 'out')\n"
        "kelvorin.rotate_xml(img, 1, 1, 2, 2, 'ninety')\n"
        "reveal_type(kelvorin.ET.parse('a.xml'))\n",
    )
    out = result.stdout
    assert re.search(r"use\.py:4: note: Revealed type is \"Tuple\[builtins\.int, builtins\.int, builtins\.int, builtins\.int\]\"", out), out
    assert re.search(r"use\.py:6: note: Revealed type is \"numpy\.ndarray\[", out), out
    assert re.search(r"use\.py:8: error: Missing positional argument \"interval_angle\"", out), out
    assert re.search(r"use\.py:9: error: Argument 6 to \"rotate_xml\" has incompatible type \"str\"", out), out
    assert re.search(r"use\.py:10: note: Revealed type is \"xml\.etree\.ElementTree\.ElementTree\"", out), out
    assert "use.py:7:" not in out and "use.py:5:" not in out and "does not explicitly export" not in out, out
    assert result.returncode == 1


def test_a_resume_with_another_step_is_refused(dataset, references, tmp_path):
    out = tmp_path / "out"
    assert run("rotate", dataset, out, "--step", 90, *WALK_BOXES).returncode == 0
    before = stats(out)
    result = run("rotate", dataset, out, "--step", 30, *WALK_BOXES)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert line.startswith("kelvorin: ") and "step 90" in line and "step 30" in line, line
    assert stats(out) == before  # nothing written, the record kept
    assert tree(out) == references(90)


@pytest.mark.parametrize("order", [
    ["--names", "a", "b", "{in}", "{out}"],
    ["{in}", "--names", "a", "b", "{out}"],
    ["{in}", "{out}", "--names", "a", "b"],
])
def test_names_may_stand_anywhere_on_the_line(dataset, tmp_path, order):
    out = tmp_path / "out"
    args = [word.format(**{"in": dataset, "out": out}) for word in order]
    result = run("rotate", *args, "--step", 180, "-q")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out / "JPEGImages")) == ["a_0.jpg", "a_180.jpg", "b_0.jpg", "b_180.jpg"]


def test_names_without_a_name_is_a_usage_error(dataset, tmp_path):
    result = run("rotate", "--step", 90, "--names", dataset, tmp_path / "out")
    assert result.returncode == 2 and "IN_DIR, OUT_DIR" in result.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_a_killed_commands_cluster_tasks_stop_within_a_second(cluster, larger, tmp_path):
    in_dir, _ = larger
    out = tmp_path / "out"
    proc = subprocess.Popen([str(KELVORIN), "rotate", str(in_dir), str(out), "--step", "5", "-q",
                             "--scheduler", cluster.scheduler_address], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out / "JPEGImages").is_dir() or len(os.listdir(out / "JPEGImages")) < 8:
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr and proc.communicate()
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    time.sleep(1.0)  # the outputs being written finish
    written = sorted(os.listdir(out / "JPEGImages"))
    time.sleep(2.0)
    assert sorted(os.listdir(out / "JPEGImages")) == written
    assert len([n for n in written if not n.startswith(".")]) < 16 * 72
