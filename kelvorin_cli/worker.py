"""What runs in a worker: its set-up, the run's choices bound into the module, and one task.

A task is one piece of work (see `kelvorin_cli.schedule`): one call of the
module's own walk, ``kelvorin.rotate_dataset(in_dir, out_dir, step, [entry])``,
so the files are those of one walk over all entries whatever the number of
workers and pieces. The walk looks ``cv2``, ``os``, ``rotate_image`` and
``rotate_xml`` up in the module at each use; `kelvorin_cli.bindings.bound`
is the one place where a worker puts the run's choices there for the length
of a task (`run_bindings`), and the piece's angles: a piece of some of an entry's
angles runs the walk for the whole entry, under an ``os.path.exists`` that
reports the other angles' outputs as there, so the walk's own resume test
passes them by (`only_angles`). The walk's step cannot express a run of
angles (it always starts at 0) and the names it writes depend on its own sum
of steps, so the walk keeps counting the angles itself.

Each piece decodes its source once: its ``cv2.imread`` hands the image it
decoded for the first angle to the following ones (`bindings.decode_once`).

Progress: the walk prints one line per output to ``sys.stdout``; a task
replaces that stream by a sink that counts written and skipped outputs, adds
them to a counter shared with the parent (for the progress bar), and ends the
walk after the current output once the parent asks it to stop (Ctrl-C or a
failure elsewhere). Every output is complete when its line is printed, so
stopping there leaves nothing half done.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import threading
import traceback
import xml.etree.ElementTree as ET
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

import cv2

import kelvorin

from kelvorin_cli.bindings import Overlay, bound, run_bindings
from kelvorin_cli.guard import Failed
from kelvorin_cli.schedule import CoreShare, walk_angles
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.verify import image_size, missing_coordinate

SKIP_SUFFIX = ": file exist!"
WRITTEN, SKIPPED = 0, 1  # the places of the shared counters


class UnusableSource(Failed):
    """A source file that the walk would choke on."""


def check_sources(in_dir: str, entry: str) -> None:
    """Fails before the walk writes anything for an entry whose sources it cannot
    use, naming the file: the module's own errors for these say only "need more
    than 0 values to unpack" (after copying the image at 0 degrees) or
    "'NoneType' object has no attribute 'text'". The walk still reports a
    missing file or unparsable XML itself, with the angle and file."""
    stem = os.path.splitext(entry)[0]
    image = os.path.join(in_dir, "JPEGImages", stem + ".jpg")
    # The header is enough to find empty and foreign files, and is read
    # without decoding the picture and without libjpeg's warnings on stderr.
    if os.path.exists(image) and isinstance(image_size(image, complete=False), str):
        raise UnusableSource(f"cannot read image {image!r}")
    annotation = os.path.join(in_dir, "Annotations", stem + ".xml")
    try:
        boxes = ET.parse(annotation).getroot().iter("bndbox")
    except (OSError, ET.ParseError):
        return
    for box in boxes:
        missing = missing_coordinate(box)
        if missing is not None:
            raise UnusableSource(f"annotation {annotation!r}: bndbox without {missing}")




class Stopped(Exception):
    """Raised from the progress stream to end a walk after a complete output."""


@dataclass
class Failure:
    """What went wrong in one entry, in a form that crosses process boundaries."""

    entry: str
    kind: str
    message: str
    notes: list[str]
    traceback: str

    @classmethod
    def from_exception(cls, entry: str, exc: BaseException) -> Failure:
        return cls(
            entry=entry,
            kind=type(exc).__name__,
            # OpenCV's messages span several lines; the report is one line.
            message=" ".join(str(exc).split()),
            notes=[str(n) for n in getattr(exc, "__notes__", ())],
            traceback="".join(traceback.format_exception(exc)),
        )

    def line(self) -> str:
        # The walk's note names the entry, the angle and the file; an error
        # from outside the walk (a dead worker, say) is named by its entry.
        where = "; ".join(self.notes) or f"entry {os.path.splitext(self.entry)[0]!r}"
        if self.kind == UnusableSource.__name__:
            return f"{where}: {self.message}"
        reason = f"{self.kind}: {self.message}" if self.message else self.kind
        return f"{where}: {reason}"


@dataclass
class EntryResult:
    entry: str
    written: int = 0
    skipped: int = 0
    failure: Failure | None = None
    stopped: bool = False
    box_counts: dict[str, int] = field(default_factory=dict)  # the masks rule's, by kind
    angles: range | None = None  # the piece's angles (indices into the walk's); None: all
    masks_written: int = 0
    masks_skipped: int = 0


class LineSink:
    """Stands in for ``sys.stdout`` during one walk and counts its progress lines.

    `ignored` lines are printed by the walk for outputs that are not the
    task's (see `only_angles`); `between_outputs` is called after each output.
    """

    def __init__(
        self, tick: Any = None, stop: Any = None, ignored: frozenset[str] = frozenset(),
        between_outputs: Callable[[], None] | None = None,
    ) -> None:
        self.written = 0
        self.skipped = 0
        self._partial = ""
        self._tick = tick  # shared counters of finished outputs, [WRITTEN, SKIPPED], or None
        self._stop = stop  # event: end the walk after the current output
        self._ignored = ignored
        self._between_outputs = between_outputs

    def write(self, text: str) -> int:
        self._partial += text
        *lines, self._partial = self._partial.split("\n")
        counted = [line for line in lines if line not in self._ignored]
        for line in counted:
            kind = SKIPPED if line.endswith(SKIP_SUFFIX) else WRITTEN
            if kind == SKIPPED:
                self.skipped += 1
            else:
                self.written += 1
            if self._tick is not None:
                with self._tick.get_lock():
                    self._tick[kind] += 1
        if lines and (_leaving.is_set() or (self._stop is not None and self._stop.is_set())):
            raise Stopped
        if counted and self._between_outputs is not None:
            self._between_outputs()
        return len(text)

    def flush(self) -> None:
        pass


class ThreadRoutedStream:
    """Replaces ``sys.stdout`` for the whole process, but sends each thread's
    writes to the sink that thread registered, others to the original stream.

    Needed where walks share a process on several threads (a Dask worker runs
    tasks on a thread pool): ``sys.stdout`` is one per process.
    """

    def __init__(self, fallback: Any) -> None:
        self.fallback = fallback
        self.local = threading.local()

    def _target(self) -> Any:
        return getattr(self.local, "sink", None) or self.fallback

    def write(self, text: str) -> int:
        return self._target().write(text)

    def flush(self) -> None:
        target = self._target()
        if target is not None:
            target.flush()

    def __getattr__(self, name: str) -> Any:  # encoding, isatty, fileno, …
        return getattr(self.fallback, name)


_install_lock = threading.Lock()


@contextmanager
def captured_stdout(sink: LineSink) -> Iterator[None]:
    """Routes this thread's ``sys.stdout`` writes to ``sink`` for the block."""
    with _install_lock:
        router: Any = sys.stdout
        if not isinstance(router, ThreadRoutedStream):
            router = sys.stdout = ThreadRoutedStream(sys.stdout)  # type: ignore[assignment]
    router.local.sink = sink
    try:
        yield
    finally:
        router.local.sink = None


def only_angles(entry: str, out_dir: str, angles: list[int | float], wanted: range) -> tuple[dict[str, Any], frozenset[str]]:
    """What a walk over `entry` needs to do only the outputs of the angles
    ``angles[wanted]``: an ``os`` binding under which the outputs of the other
    angles exist (the walk's own resume test then passes them by), and the
    progress lines the walk prints for those, which are not this piece's.

    The walk itself still makes every file it makes, so they are those of one
    walk over the whole dataset.
    """
    name = kelvorin.os.path.splitext(entry)[0]
    others = [angle for k, angle in enumerate(angles) if k not in wanted]
    join = kelvorin.os.path.join
    elsewhere = frozenset(
        join(join(out_dir, folder), f"{name}_{angle}{suffix}")
        for angle in others
        for folder, suffix in (("JPEGImages", ".jpg"), ("Annotations", ".xml"))
    )
    exists = kelvorin.os.path.exists

    def exists_or_elsewhere(path: Any) -> bool:
        return path in elsewhere or exists(path)

    lines = frozenset(f"1/1 {name}_{angle}{SKIP_SUFFIX}" for angle in others)
    return {"path": Overlay(kelvorin.os.path, exists=exists_or_elsewhere)}, lines


# Set in each worker process by init_worker: the parent's shared counters of
# finished outputs, its stop event, the share of the cores and its table of
# running entries.
_tick: Any = None
_stop: Any = None
_share: CoreShare | None = None
_running: RunningEntries | None = None
_opencv_threads = 0  # what OpenCV was last told in this process


def use_opencv_threads(count: int) -> None:
    global _opencv_threads
    if count != _opencv_threads:
        cv2.setNumThreads(count)
        _opencv_threads = count


def _take_free_cores() -> None:
    if _share is not None:
        use_opencv_threads(_share.threads())


def init_worker(tick: Any, stop: Any, share: CoreShare, running: RunningEntries | None = None) -> None:
    global _tick, _stop, _share, _running
    _tick, _stop, _share, _running = tick, stop, share, running
    # Ctrl-C reaches the whole process group; only the parent handles it and
    # tells the workers to stop between two outputs.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if running is not None:
        running.claim_slot()
    exit_with_parent()
    _take_free_cores()


class RunningEntries:
    """Which entry each worker process of a pool is running, in memory shared
    with the parent: a worker that dies takes its result with it, and this
    names the entry it was on. Made in the parent before the workers fork."""

    def __init__(self, context: Any, entries: list[str], workers: int) -> None:
        self._numbers = {entry: number for number, entry in enumerate(entries, 1)}
        self._entries = entries
        self._slots = context.Array("q", workers, lock=False)  # entry number + 1 per worker; 0 idle
        self._claimed = context.Value("i", 0)
        self._slot = -1  # this worker's slot

    def claim_slot(self) -> None:
        with self._claimed.get_lock():
            self._slot = self._claimed.value
            self._claimed.value += 1

    @contextmanager
    def running(self, entry: str) -> Iterator[None]:
        if self._slot < 0:
            yield
            return
        self._slots[self._slot] = self._numbers.get(entry, 0)
        try:
            yield
        finally:
            self._slots[self._slot] = 0

    def unfinished(self) -> list[str]:
        """The entries whose worker ended inside them (read once the workers are gone)."""
        return [self._entries[number - 1] for number in self._slots if number > 0]


class _Walks:
    """How many walks run in this process now (a Dask worker runs several at once)."""

    def __init__(self) -> None:
        self._count = 0
        self._changed = threading.Condition()

    @contextmanager
    def running(self) -> Iterator[None]:
        with self._changed:
            self._count += 1
        try:
            yield
        finally:
            with self._changed:
                self._count -= 1
                self._changed.notify_all()

    def wait_until_idle(self) -> None:
        with self._changed:
            self._changed.wait_for(lambda: self._count == 0)


_walks = _Walks()
_leaving = threading.Event()  # set: the running walks stop after their current output


def exit_with_parent(interval: float = 0.2) -> None:
    """Ends this worker process after its current output once the command's
    process is gone, whatever ended it (SIGKILL included), or on SIGTERM/SIGHUP.

    A thread compares the parent's pid with os.getppid() every `interval`: a
    process whose parent dies is handed to another (init or a subreaper), so
    its getppid changes; this holds on every POSIX system and needs no help
    from the parent. The alternatives fail here: prctl(PR_SET_PDEATHSIG) is
    Linux only, fires when the forking *thread* ends, and kills in the middle
    of an output; a pipe's EOF never comes, because sibling workers forked
    later inherit the parent's end. Without its parent a worker would block
    forever on the pool's queues, which its siblings keep open.

    SIGTERM and SIGHUP end the worker the same way: after its current output.
    The pool sends SIGTERM to the other workers when one died, and a kill of
    the whole process group reaches them too.
    """
    parent = multiprocessing.parent_process()
    if parent is None or parent.pid is None:
        return
    parent_pid = parent.pid  # recorded by the parent itself, before the fork

    def leave(signum: int, frame: Any) -> None:
        _leaving.set()

    def watch() -> None:
        while not _leaving.wait(interval):
            if os.getppid() != parent_pid:
                _leaving.set()
        _walks.wait_until_idle()
        os._exit(0)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)
    threading.Thread(target=watch, name="kelvorin-exit-with-parent", daemon=True).start()


@_walks.running()  # a worker leaving after its current output waits for this task
def rotate_entry(
    entry: str, in_dir: str, out_dir: str, settings: RunSettings, opencv_threads: int | None = None,
    angles: range | None = None,
) -> EntryResult:
    """Runs the walk for one entry, at the walk's angles ``angles`` (indices
    into `walk_angles`; all by default); never raises (the result carries the
    failure).

    OpenCV gets `opencv_threads`, or in a local pool the cores the unfinished
    pieces leave free, asked again after each output.
    """
    result = EntryResult(entry, angles=angles)
    try:
        if _leaving.is_set() or (_stop is not None and _stop.is_set()):
            result.stopped = True  # queued before the stop; never started
            return result
        if opencv_threads is not None:
            use_opencv_threads(opencv_threads)
        else:
            _take_free_cores()
        from kelvorin_cli.boxes import entry_task

        piece: dict[str, Any] = {}
        ignored: frozenset[str] = frozenset()
        every_angle = walk_angles(settings.step)
        if angles is not None and len(angles) < len(every_angle):
            os_binding, ignored = only_angles(entry, out_dir, every_angle, angles)
            piece = {"os": os_binding}
        sink = LineSink(_tick, _stop, ignored, _take_free_cores if opencv_threads is None else None)
        try:
            check_sources(in_dir, entry)
            with _running_entry(entry), captured_stdout(sink), bound(**run_bindings(settings)), \
                    bound(**piece), entry_task(in_dir, entry) as box_counts:
                result.box_counts = box_counts
                kelvorin.rotate_dataset(in_dir, out_dir, settings.step, [entry])
            from kelvorin_cli.voc import finish_entry  # here: voc.py imports this module

            mine = every_angle if angles is None else [every_angle[k] for k in angles]
            result.masks_written, result.masks_skipped = finish_entry(entry, in_dir, out_dir, settings, mine)
        except Stopped:
            result.stopped = True
        except Exception as exc:
            result.failure = Failure.from_exception(entry, exc)
        result.written, result.skipped = sink.written, sink.skipped
    finally:
        if _share is not None:
            _share.finished_one()
    return result


def _running_entry(entry: str) -> Any:
    return _running.running(entry) if _running is not None else nullcontext()
