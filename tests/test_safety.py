"""Runs that would destroy data are refused; killed and concurrent runs leave a
tree that a rerun completes; the command's failures are one clear line.

Every run is the installed command in a subprocess on a real dataset, and
every finished tree is compared with one in-process ``rotate_dataset`` walk.
"""

import fcntl
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from commands import KELVORIN, SUMMARY, WALK_BOXES, command_walk, leftovers, run, summary, tree
from dataset_fixtures import angles, copy_of, snapshot, write_entry

from kelvorin_cli import cli
from kelvorin_cli.files import temporary_name
from kelvorin_cli.layout import LOCK_NAME
from kelvorin_cli.naming import MAX_ANGLES, outputs_per_entry


# --- refused before writing ---------------------------------------------------


def destructive_outs(tmp_path, small):
    """(IN, OUT) pairs whose run would write over, into or around the sources."""
    src = copy_of(small, tmp_path / "in")
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "JPEGImages").symlink_to(src / "JPEGImages")
    holder = tmp_path / "holder"
    nested = copy_of(small, holder / "Annotations" / "in")
    return {
        "OUT is IN": (src, src),
        "OUT is IN through a link": (src, tmp_path / "link-to-in"),
        "OUT inside IN/JPEGImages": (src, src / "JPEGImages" / "out"),
        "OUT inside IN/Annotations": (src, src / "Annotations" / "rotated"),
        "OUT/JPEGImages links to IN's": (src, linked),
        "IN inside OUT/Annotations": (nested, holder),
    }


@pytest.mark.parametrize("case", [
    "OUT is IN", "OUT is IN through a link", "OUT inside IN/JPEGImages", "OUT inside IN/Annotations",
    "OUT/JPEGImages links to IN's", "IN inside OUT/Annotations",
])
def test_an_out_over_the_sources_is_refused(small, tmp_path, case):
    (tmp_path / "link-to-in").symlink_to(tmp_path / "in")
    in_dir, out_dir = destructive_outs(tmp_path, small)[case]
    before = snapshot(tmp_path)
    result = run("rotate", in_dir, out_dir, "--step", 90)
    assert result.returncode == 2, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("kelvorin: OUT_DIR ") and "source directory" in line, line
    assert snapshot(tmp_path) == before  # nothing written anywhere


@pytest.mark.parametrize("name", ["../escape", "./../../w/x", "sub/a", "/abs", ".", "..", ""])
def test_names_that_are_not_plain_file_names_are_refused(small, tmp_path, name):
    out = tmp_path / "deep" / "out"
    result = run("rotate", small, out, "--step", 90, "--names", "a", name)
    assert result.returncode == 2, result.stderr
    (line,) = result.stderr.splitlines()
    assert line == f"kelvorin: --names {name!r}: an entry is a plain file name, without a directory"
    assert os.listdir(tmp_path) == []  # nothing written, inside OUT or beside it


def test_a_name_with_nul_is_refused_in_process(small, tmp_path, capsys):
    assert cli.main(["rotate", str(small), str(tmp_path / "out"), "--step", "90", "--names", "a\0b"]) == 2
    assert capsys.readouterr().err.startswith("kelvorin: --names 'a\\x00b': ")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("step", [0.1, 22.5, 7, 7.0, 1, 0.7, 360, 360.0, 400, 1e-9, 1e-300, 5e-324,
                                  360 / MAX_ANGLES, 360 / (MAX_ANGLES - 1), 360 / (MAX_ANGLES + 1)])
def test_angle_count_is_the_walks_own_without_looping_long(step):
    # The walk's loop, stopped just past the limit, is the reference.
    count, angle = 0, 0
    while angle < 360 and count <= MAX_ANGLES:
        count, angle = count + 1, angle + step
    if count <= MAX_ANGLES:
        assert outputs_per_entry(step) == count == len(angles(step))
    else:
        with pytest.raises(ValueError, match=f"--step {step} gives more than 36000 angles"):
            outputs_per_entry(step)


def test_a_step_with_too_many_angles_is_refused_at_once(small, tmp_path):
    result = run("rotate", small, tmp_path / "out", "--step", "1e-9", timeout=60)
    assert result.returncode == 2
    assert result.stderr.splitlines() == ["kelvorin: --step 1e-09 gives more than 36000 angles per entry"]
    assert not (tmp_path / "out").exists()


# --- one writer per OUT -----------------------------------------------------


def default_signals():
    """In the child: the stop signals as a terminal or a service manager finds
    them, whatever this pytest process inherited (nohup ignores SIGHUP)."""
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def start(*args, **kwargs):
    return subprocess.Popen([str(KELVORIN), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_signals, **kwargs)


def wait_until_gone(pids):
    deadline = time.monotonic() + 60  # polled: a loaded machine may take its time
    while any(alive(pid) for pid in pids):
        assert time.monotonic() < deadline, "a worker outlived the command"
        time.sleep(0.05)


def wait_for_output(proc, out):
    deadline = time.monotonic() + 60
    while not (out / "JPEGImages").is_dir() or not any(
        not n.startswith(".") for n in os.listdir(out / "JPEGImages")
    ):
        assert proc.poll() is None and time.monotonic() < deadline, "no output yet"
        time.sleep(0.01)


def test_a_second_command_on_the_same_out_exits_at_once_naming_the_first(larger, tmp_path):
    in_dir, _ = larger
    out = tmp_path / "out"
    # Long enough on one job for the others to be tried while it runs.
    first = start("rotate", in_dir, out, "--step", 5, "--jobs", 1, *WALK_BOXES)
    wait_for_output(first, out)
    second = run("rotate", in_dir, out, "--step", 15, "--jobs", 2, *WALK_BOXES, timeout=60)
    assert second.returncode == 2
    (line,) = second.stderr.splitlines()
    assert f"being written by another kelvorin command (process id {first.pid})" in line, line
    assert second.stdout == ""
    looking = run("verify", out, timeout=60)  # its temporary files are not damage
    assert looking.returncode == 2 and f"(process id {first.pid})" in looking.stderr, looking.stderr
    assert first.poll() is None, "the first run ended before the others were tried"
    assert first.wait(timeout=600) == 0
    assert len(os.listdir(out / "JPEGImages")) == 16 * 72
    assert run("verify", out).returncode == 0
    assert not (out / LOCK_NAME).exists()  # released and removed with the run


def test_temporary_files_of_killed_runs_are_removed(small, tmp_path):
    out = tmp_path / "out"
    expected = command_walk(small, tmp_path / "reference", 90)
    stale = [out / d / temporary_name(f"a_90{ext}") for d, ext in
             [("JPEGImages", ".jpg"), ("Annotations", ".xml"), ("SegmentationClass", ".png"), (".", ".json")]]
    stale.append(out / "JPEGImages" / ".b_180.tmp.jpg")  # an older walk's fixed name
    for path in stale:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"half written")
    kept = out / "JPEGImages" / ".hidden-by-the-user"
    kept.write_bytes(b"mine")
    result = run("rotate", small, out, "--step", 90, *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert not any(path.exists() for path in stale)
    kept.unlink()
    (out / "SegmentationClass").rmdir()
    assert tree(out) == expected


# --- signals and parent death ------------------------------------------------


def worker_pids(pid):
    """The pool's workers: forks of the command (same command line)."""
    cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    return [int(c) for c in children if Path(f"/proc/{c}/cmdline").read_bytes() == cmdline]


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


@pytest.fixture
def proc_children():
    if not Path(f"/proc/{os.getpid()}/task/{os.getpid()}/children").exists():
        pytest.skip("needs /proc/PID/task/TID/children")


@pytest.mark.parametrize("signum, to_group, status", [
    (signal.SIGTERM, False, 143),
    (signal.SIGHUP, False, 129),
    (signal.SIGINT, False, 130),
    (signal.SIGTERM, True, 143),  # kill -TERM -PGID: the workers get it too
    (signal.SIGHUP, True, 129),  # a closed terminal
    (signal.SIGINT, True, 130),  # Ctrl-C
    (signal.SIGKILL, False, -signal.SIGKILL),
])
def test_a_killed_command_leaves_no_worker_and_a_rerun_completes(proc_children, larger, tmp_path,
                                                                  signum, to_group, status):
    in_dir, expected = larger
    out = tmp_path / "out"
    args = ["rotate", in_dir, out, "--step", 15, "--jobs", 2, *WALK_BOXES]
    proc = start(*args, start_new_session=True)
    wait_for_output(proc, out)
    workers = worker_pids(proc.pid)
    assert workers
    (os.killpg if to_group else os.kill)(proc.pid, signum)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == status, stderr
    if signum != signal.SIGKILL:
        written, _ = map(int, SUMMARY.match(stdout.splitlines()[-1]).groups())
        total = len(expected) // 2
        assert stderr.splitlines()[-1] == (
            f"kelvorin: interrupted; still to write: {total - written} of {total} outputs; "
            "run the same command again to resume"), stderr
        assert "Traceback" not in stderr
        assert written == len(os.listdir(out / "JPEGImages"))  # counted: every finished output
        assert leftovers(out) == []  # the outputs being written were finished
        assert not (out / LOCK_NAME).exists()  # released and removed
    wait_until_gone(workers)

    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected


def group_gone(pgid):
    deadline = time.monotonic() + 60
    while True:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        assert time.monotonic() < deadline, "a process of the command's group outlived it"
        time.sleep(0.05)


# Runs the command in-process and sends it `signum` as the import of
# `module` begins, once the command's handlers are set: the moment a library's
# loading meets the signal, which OpenCV's import swallows and NumPy's (from
# inside an extension's initialisation) turns into an ImportError.
SIGNAL_AT_IMPORT = """
import os, signal, sys
module, signum = sys.argv[1], int(sys.argv[2])
for each in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
    signal.signal(each, signal.SIG_DFL)

def at_import(frame, event, arg):
    if (event == "call" and frame.f_code.co_name == "_find_and_load" and frame.f_locals.get("name") == module
            and signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL):
        sys.setprofile(None)
        print("sent", file=sys.stderr)
        os.kill(os.getpid(), signum)

sys.setprofile(at_import)
from kelvorin_cli.cli import main
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.parametrize("command, module", [
    ("rotate", "numpy"), ("rotate", "_datetime"), ("rotate", "cv2"), ("rotate", "kelvorin_warp"),
    ("verify", "cv2"), ("verify", "_datetime"),
])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_while_a_library_loads_ends_the_command_as_interrupted(small, tmp_path, command, module, signum):
    in_dir = small
    out = tmp_path / "out"
    if command == "verify":
        assert run("rotate", in_dir, out, "--step", 90).returncode == 0
    args = ["rotate", in_dir, out, "--step", 90] if command == "rotate" else ["verify", out]
    driver = subprocess.run([sys.executable, "-c", SIGNAL_AT_IMPORT, module, str(int(signum)), *map(str, args)],
                            capture_output=True, text=True, timeout=120)
    assert "sent" in driver.stderr, f"{module} was loaded before the handlers were set"
    assert driver.returncode == 128 + signum, driver.stderr
    assert "Error" not in driver.stderr and "Traceback" not in driver.stderr, driver.stderr
    if command == "rotate":
        assert run(*args).returncode == 0
    assert run("verify", out).returncode == 0


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_at_any_moment_of_the_start_is_obeyed(larger, tmp_path, signum):
    in_dir, _ = larger
    out = tmp_path / "out"
    args = ["rotate", in_dir, out, "--step", 5, "--jobs", 2, *WALK_BOXES]  # seconds of work
    delay = random.uniform(0, 0.8)
    proc = start(*args, start_new_session=True)
    time.sleep(delay)
    os.killpg(proc.pid, signum)
    stdout, stderr = proc.communicate(timeout=60)
    # Before the command has set its handlers, the signal's default action ends it.
    # A SIGINT while the interpreter itself still imports `site`, before any of
    # the command's code, becomes CPython's own fatal start-up error (exit 1).
    interpreter_start = signum == signal.SIGINT and proc.returncode == 1 and "init_import_site" in stderr
    assert proc.returncode in (128 + signum, -signum) or interpreter_start, (delay, proc.returncode, stderr)
    group_gone(proc.pid)
    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert run("verify", out).returncode == 0


def test_workers_die_with_a_killed_command_at_once(proc_children, larger, tmp_path):
    # Orphaned workers go to the helper, a subreaper, which sees how each ended:
    # killed with the command, not ending later on their own.
    in_dir, _ = larger
    out = tmp_path / "out"
    command = [str(KELVORIN), "rotate", str(in_dir), str(out), "--step", "5", "--jobs", "2"]
    helper = f"""
import ctypes, json, os, signal, subprocess, time
assert ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
proc = subprocess.Popen({command!r}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
images = {str(out / "JPEGImages")!r}
while not (os.path.isdir(images) and any(not n.startswith(".") for n in os.listdir(images))):
    assert proc.poll() is None
    time.sleep(0.01)
os.kill(proc.pid, signal.SIGKILL)
ends = []
while True:
    try:
        pid, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    ends.append(os.waitstatus_to_exitcode(status))
print(json.dumps(ends))
"""
    result = subprocess.run([sys.executable, "-c", helper], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [-signal.SIGKILL] * 3  # the command and its two workers
    assert run("rotate", in_dir, out, "--step", 5, "--jobs", 2).returncode == 0


@pytest.mark.parametrize("signum, how", [
    (signal.SIGKILL, "ended abruptly: killed by SIGKILL (out of memory?)"),
    (signal.SIGTERM, "left on SIGTERM or SIGHUP"),  # after its current output, the command still running
])
def test_a_dead_worker_names_its_entry_and_the_outputs_written(proc_children, larger, tmp_path, signum, how):
    # One worker runs the entries in the order given: the one it dies in is
    # the first that is not complete, and every output before is counted.
    in_dir, expected = larger
    out = tmp_path / "out"
    names = [f"img{k:02d}" for k in range(16)]
    per_entry = len(angles(15))
    proc = start("rotate", in_dir, out, "--step", 15, "--jobs", 1, *WALK_BOXES, "--names", *names)
    while not (out / "JPEGImages" / "img02_30.jpg").exists():
        assert proc.poll() is None, "ended before the kill"
        time.sleep(0.002)
    (worker,) = worker_pids(proc.pid)
    os.kill(worker, signum)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 1
    images = [n for n in os.listdir(out / "JPEGImages") if not n.startswith(".")]
    done = {name: sum(1 for n in images if n.rsplit("_", 1)[0] == name) for name in names}
    dying = next(name for name in names if done[name] < per_entry)
    assert all(done[name] == 0 for name in names[names.index(dying) + 1:])
    (line,) = stderr.splitlines()
    assert line == f"kelvorin: entry '{dying}': BrokenProcessPool: its worker process {how}", line
    # Counted: every output of the entries finished before (their pieces
    # returned after their last sync), and no more than the pairs in place:
    # the dying piece's last batch may have been renamed and not yet synced.
    pairs = [n for n in images if (out / "Annotations" / n.replace(".jpg", ".xml")).exists()]
    written, skipped = summary(subprocess.CompletedProcess([], 1, stdout, stderr))
    assert per_entry * names.index(dying) <= written <= len(pairs) and skipped == 0, (written, len(pairs))
    assert not (out / LOCK_NAME).exists()

    result = run("rotate", in_dir, out, "--step", 15, "--jobs", 2, *WALK_BOXES)
    assert result.returncode == 0, result.stderr
    assert tree(out) == expected


# --- one clear line -----------------------------------------------------------


def without(tag):
    return lambda text: re.sub(f"<{tag}>[^<]*</{tag}>", "", text, count=1)


@pytest.mark.parametrize("image, xml, message", [
    (b"", None, "{image}: empty image file"),
    (b"\xff\xd8\xff\xe0 a JPEG's first bytes, then nothing", None, "{image}: "),
    (None, without("xmin"), "{xml}: bndbox without xmin"),
    (None, lambda text: re.sub("<ymax>[^<]*</ymax>", "<ymax> </ymax>", text, count=1), "{xml}: bndbox without ymax"),
])
def test_an_unusable_source_is_one_line_before_anything_is_written(small, tmp_path, image, xml, message):
    root = copy_of(small, tmp_path / "in")
    paths = {"image": root / "JPEGImages" / "b.jpg", "xml": root / "Annotations" / "b.xml"}
    if image is not None:
        paths["image"].write_bytes(image)
    if xml is not None:
        paths["xml"].write_text(xml(paths["xml"].read_text()))
    out = tmp_path / "out"
    result = run("rotate", root, out, "--step", 90, "--names", "b")
    assert result.returncode == 1
    problem, verdict = result.stderr.splitlines()
    assert problem.startswith("kelvorin: b: " + message.format(**paths)), problem
    assert verdict.startswith("kelvorin: 1 entry cannot be rotated; nothing was written")
    assert not out.exists()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("address, message", [
    ("tcp://127.0.0.1:{port}", "cannot reach the Dask scheduler at 'tcp://127.0.0.1:{port}': Connection refused"),
    ("127.0.0.1", "--scheduler '127.0.0.1': missing port number in address '127.0.0.1'"),
])
def test_a_bad_scheduler_address_is_one_line(small, tmp_path, address, message):
    port = free_port()  # nobody listens there now
    result = run("rotate", small, tmp_path / "out", "--step", 90, "--scheduler", address.format(port=port),
                 timeout=60)
    assert result.returncode == 1
    assert result.stderr.splitlines() == ["kelvorin: " + message.format(port=port)]
    assert not (tmp_path / "out").exists()


def port_open(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def dask_process(module, *args, cwd):
    return subprocess.Popen([sys.executable, "-m", f"distributed.cli.{module}", *args], cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.mark.slow
def test_a_cluster_that_lost_its_workers_fails_after_the_worker_timeout(larger, tmp_path):
    in_dir, _ = larger
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    scheduler = dask_process("dask_scheduler", "--host", "127.0.0.1", "--port", str(port),
                             "--no-dashboard", cwd=tmp_path)
    worker = dask_process("dask_worker", address, "--no-nanny", "--nthreads", "1", "--host", "127.0.0.1",
                          "--no-dashboard", "--local-directory", str(tmp_path / "dask"), cwd=tmp_path)
    try:
        deadline = time.monotonic() + 60
        while not port_open(port):
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        out = tmp_path / "out"
        proc = start("rotate", in_dir, out, "--step", 15, "--scheduler", address, "--worker-timeout", 3)
        wait_for_output(proc, out)
        worker.kill()
        stdout, stderr = proc.communicate(timeout=90)
        assert proc.returncode == 1
        assert stderr.splitlines() == [
            f"kelvorin: the Dask cluster at '{address}' has had no worker for 3 s (--worker-timeout); "
            "run again to resume"
        ], stderr
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()


@pytest.mark.parametrize("command", ["verify", "rotate"])
def test_stdout_closed_early_ends_quietly(small, tmp_path, command):
    out = tmp_path / "out"
    assert run("rotate", small, out, "--step", 90).returncode == 0
    args = ["verify", out] if command == "verify" else ["rotate", small, tmp_path / "again", "--step", 90]
    proc = subprocess.Popen([str(KELVORIN), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()  # like `| head` that has read enough
    stderr = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 128 + signal.SIGPIPE
    assert stderr == ""


def test_a_start_leaves_the_temporaries_of_a_module_call_writing_meanwhile(tmp_path):
    # A rotate_dataset call in another process writes into OUT while commands
    # start again and again there, each sweeping OUT's stale temporary files.
    source, other = tmp_path / "in", tmp_path / "other"
    for k in range(4):
        write_entry(source, f"m{k}", width=240, height=180, seed=k)
    write_entry(other, "x")
    out = tmp_path / "out"
    assert run("rotate", other, out, "--step", 90, "-q").returncode == 0  # OUT is the command's
    module_call = subprocess.Popen(
        [sys.executable, "-c", "import io, contextlib, sys, kelvorin\n"
         "with contextlib.redirect_stdout(io.StringIO()):\n"
         f"    kelvorin.rotate_dataset({str(source)!r}, {str(out)!r}, 3)\n"],
        stderr=subprocess.PIPE, text=True,
    )
    starts = 0
    while module_call.poll() is None:
        result = run("rotate", other, out, "--step", 90, "-q")
        assert result.returncode == 0, result.stderr
        starts += 1
    assert module_call.returncode == 0, module_call.stderr.read()
    assert starts > 0
    assert leftovers(out) == []
    assert len(os.listdir(out / "JPEGImages")) == 4 * 120 + 4


def test_the_sweep_removes_a_dead_writers_temporary_and_leaves_a_held_one(small, tmp_path):
    out = tmp_path / "out"
    (out / "JPEGImages").mkdir(parents=True)
    dead = out / "JPEGImages" / temporary_name("b_90.jpg")
    held = out / "JPEGImages" / temporary_name("b_180.jpg")
    for path in (dead, held):
        path.write_bytes(b"half an image")
        os.utime(path, (time.time() - 60, time.time() - 60))
    holder = os.open(held, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        assert run("rotate", small, out, "--step", 90, "-q").returncode == 0
        assert not dead.exists() and held.exists()
    finally:
        os.close(holder)
    assert run("rotate", small, out, "--step", 90, "-q").returncode == 0
    assert not held.exists()
