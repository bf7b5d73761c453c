"""A Dask cluster run whose scheduler dies, and the tasks a killed command
leaves running on the cluster's workers: scheduler and worker are real
processes of their own here, so that the test can kill them."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

from commands import KELVORIN, run
from dataset_fixtures import write_entry

from kelvorin_cli.files import is_temporary
from kelvorin_cli.layout import LOCK_NAME
from kelvorin_cli.run import make_output_dirs
from kelvorin_cli.settings import RunSettings, check_and_record, record_progress

distributed = pytest.importorskip("distributed")

DEADLINE = 120  # seconds; for a machine with every core busy


def default_signals():
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def until(condition, what):
    give_up = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < give_up, what
        time.sleep(0.05)


@pytest.fixture
def cluster(tmp_path):
    """(scheduler address, scheduler process, a client) of a scheduler and one
    two-thread worker, each its own process."""
    contact = tmp_path / "scheduler.json"
    common = dict(preexec_fn=default_signals, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
         "--no-dashboard", "--scheduler-file", str(contact)], **common)
    worker = None
    try:
        until(contact.exists, "the scheduler never wrote its address")
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(contact),
             "--nthreads", "2", "--no-nanny", "--no-dashboard", "--local-directory", str(tmp_path / "w")], **common)
        client = distributed.Client(scheduler_file=str(contact), timeout=DEADLINE, set_as_default=False)
        try:
            client.wait_for_workers(1, timeout=DEADLINE)
            yield json.loads(contact.read_text())["address"], scheduler, client
        finally:
            client.close()
    finally:
        for process in (worker, scheduler):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


@pytest.fixture
def large(tmp_path):
    """Entries whose outputs take a while each, with masks: a run lasts long
    enough to be cut short at any of its outputs."""
    root = tmp_path / "in"
    (root / "SegmentationClass").mkdir(parents=True)
    for k in range(4):
        write_entry(root, f"e{k}", width=1600, height=1200, seed=k)
        labels = np.zeros((1200, 1600), np.uint8)
        labels[100:900, 200:1200] = 1
        Image.fromarray(labels, "L").save(root / "SegmentationClass" / f"e{k}.png")
    return root


def started(*args):
    return subprocess.Popen([str(KELVORIN), *map(str, args)], preexec_fn=default_signals, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def first_output(out):
    images = out / "JPEGImages"
    until(lambda: images.is_dir() and any(not n.startswith(".") for n in os.listdir(images)),
          "the run wrote no output")


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_a_lost_scheduler_is_one_line(cluster, large, tmp_path):
    address, scheduler, _ = cluster
    out = tmp_path / "out"
    command = started("rotate", large, out, "--step", 2, "--scheduler", address, "--quiet")
    first_output(out)
    scheduler.kill()
    stdout, stderr = command.communicate(timeout=DEADLINE)
    assert command.returncode == 1
    assert stderr.splitlines() == [
        f"kelvorin: lost the Dask scheduler at {address!r}; run the same command again to resume"
    ]
    result = run("verify", out)
    assert result.returncode == 1
    assert any("the kelvorin rotate run that writes it has not finished" in line for line in result.stdout.splitlines())


def walks_running(client):
    # Tasks still running in the workers' threads, those whose client is gone among them.
    return sum(client.run(lambda dask_worker: len(dask_worker.state.executing)).values())


def held_lock(path, holder):
    """A lock at `path` held by this process, naming `holder` as a command
    names itself there, put in place at once (the lock of a command that
    started since)."""
    fresh = path.with_name(path.name + ".fresh")
    fd = os.open(fresh, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, f"{holder}\n".encode())
    os.rename(fresh, path)
    return fd


def holder(out):
    return (out / LOCK_NAME).read_text().strip()


def new_out_at_its_path(out, tmp_path, command):
    # Its lock even names the old holder: only the directory tells.
    new = tmp_path / "new"
    make_output_dirs(str(new))
    (new / "SegmentationClass").mkdir()
    check_and_record(str(new), RunSettings(step=90))
    record_progress(str(new), complete=False)
    lock = held_lock(new / LOCK_NAME, holder(out))
    os.rename(out, tmp_path / "old")
    os.rename(new, out)
    return lock


def another_command_holds_out(out, tmp_path, command):
    return held_lock(out / LOCK_NAME, f"{os.getpid()} 0123456789abcdef")  # a verify, say


def a_later_holding_by_the_same_process_id(out, tmp_path, command):
    pid, token = holder(out).split()
    return held_lock(out / LOCK_NAME, f"{pid} {token[::-1]}")


# What takes OUT from the killed command while its tasks still run.
SUCCESSORS = [new_out_at_its_path, another_command_holds_out, a_later_holding_by_the_same_process_id]


def files(out):
    """OUT's final files with their times of change, and its temporary files."""
    found = {}
    for directory, _, names in os.walk(out):
        for name in names:
            path = os.path.join(directory, name)
            try:
                found[os.path.relpath(path, out)] = os.stat(path).st_mtime_ns
            except FileNotFoundError:  # a temporary that a refused task removed meanwhile
                continue
    temporary = {path for path in found if is_temporary(os.path.basename(path))}
    return {path: when for path, when in found.items() if path not in temporary}, temporary


def in_flight_done(out, tasks):
    """`files(out)` a second after the successor took OUT: a task that asked
    for its lease just before may still rename the one file it had synced
    (at most one a task); nothing is published after that."""
    just_after, _ = files(out)
    time.sleep(1)
    then = files(out)
    assert len(set(then[0]) - set(just_after)) <= tasks, "the old tasks went on publishing"
    return then


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
@pytest.mark.parametrize("successor", SUCCESSORS)
def test_tasks_of_a_killed_command_never_write_into_its_successor_out(cluster, large, tmp_path, successor):
    address, _, client = cluster
    out = tmp_path / "out"
    command = started("rotate", large, out, "--step", 2, "--scheduler", address, "--quiet")
    first_output(out)
    until(lambda: walks_running(client) > 0, "no task is running")
    tasks = walks_running(client)

    # Put in place while the old command still holds OUT, so that its tasks
    # find a lock held all along.
    command.send_signal(signal.SIGSTOP)
    lock = successor(out, tmp_path, command)
    try:
        before = in_flight_done(out, tasks)
        command.kill()
        command.wait()
        until(lambda: walks_running(client) == 0, "the old tasks never ended")
        (final, temporary), (final_before, temporary_before) = files(out), before
        assert final == final_before
        assert temporary <= temporary_before  # what a refused task had begun, it removed
    finally:
        os.close(lock)
