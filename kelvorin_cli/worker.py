"""What runs in a worker: its set-up, the run's choices bound into the module, and one task.

A task is one call of the module's own walk, ``kelvorin.rotate_dataset(in_dir,
out_dir, step, [entry])``, so the files are those of one walk over all entries
whatever the number of workers. The walk looks ``cv2``, ``rotate_image`` and
``rotate_xml`` up in the module at each use; `bound` is the one place where a
worker puts the run's choices there for the length of a task.

Progress: the walk prints one line per output to ``sys.stdout``; a task
replaces that stream by a sink that counts written and skipped outputs, adds
them to a counter shared with the parent (for the progress bar), and ends the
walk after the current output once the parent asks it to stop (Ctrl-C or a
failure elsewhere). Every output is complete when its line is printed, so
stopping there leaves nothing half done.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
import traceback
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Iterator

import kelvorin

from kelvorin_cli.settings import RunSettings

SKIP_SUFFIX = ": file exist!"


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


class LineSink:
    """Stands in for ``sys.stdout`` during one walk and counts its progress lines."""

    def __init__(self, tick: Any = None, stop: Any = None) -> None:
        self.written = 0
        self.skipped = 0
        self._partial = ""
        self._tick = tick  # shared counter of finished outputs, or None
        self._stop = stop  # event: end the walk after the current output

    def write(self, text: str) -> int:
        self._partial += text
        *lines, self._partial = self._partial.split("\n")
        for line in lines:
            if line.endswith(SKIP_SUFFIX):
                self.skipped += 1
            else:
                self.written += 1
            if self._tick is not None:
                with self._tick.get_lock():
                    self._tick.value += 1
        if lines and self._stop is not None and self._stop.is_set():
            raise Stopped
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


class _ThreadBindings(threading.local):
    cv2: dict[str, Any]
    rotate_xml: Any

    def __init__(self) -> None:
        self.cv2 = {}
        self.rotate_xml = None


_bindings = _ThreadBindings()


class _ModuleCv2:
    """``kelvorin.cv2`` in a process that binds choices: OpenCV itself, except
    for the attributes the running thread has replaced."""

    def __init__(self, base: Any) -> None:
        self._base = base

    def __getattr__(self, name: str) -> Any:
        replaced = _bindings.cv2
        if name in replaced:
            return replaced[name]
        return getattr(self._base, name)


def _rotate_xml(*args: Any, **kwargs: Any) -> Any:
    """``kelvorin.rotate_xml`` in a process that binds choices: the running
    thread's box rule, else the module's own function."""
    rule = _bindings.rotate_xml or _module_rotate_xml
    return rule(*args, **kwargs)


_module_rotate_xml: Any = None
_module_cv2: Any = None
_active = 0  # blocks of `bound` running in this process, all threads
_active_lock = threading.Lock()


def module_rotate_xml() -> Any:
    """The module's own ``rotate_xml``, also while a dispatcher stands in for it."""
    return _module_rotate_xml if _active else kelvorin.rotate_xml


def _enter() -> None:
    # The first block installs the two stand-ins; the last one to end puts
    # the module's own objects back, so outside any block the module is
    # exactly as imported (its signatures and identities included).
    global _active, _module_cv2, _module_rotate_xml
    with _active_lock:
        if _active == 0:
            _module_cv2, _module_rotate_xml = kelvorin.cv2, kelvorin.rotate_xml
            kelvorin.cv2 = _ModuleCv2(_module_cv2)
            kelvorin.rotate_xml = _rotate_xml
        _active += 1


def _leave() -> None:
    global _active
    with _active_lock:
        _active -= 1
        if _active == 0:
            kelvorin.cv2, kelvorin.rotate_xml = _module_cv2, _module_rotate_xml


@contextmanager
def bound(cv2: dict[str, Any] | None = None, rotate_xml: Any = None) -> Iterator[None]:
    """Binds choices into the module for this thread, for the block.

    This is the one place where the command changes what the walk does (the
    box rule, the filter, a decode cache, a faster warp, nearest-neighbour for
    masks). The walk looks ``cv2`` and ``rotate_xml`` up in the module at each
    use, so `cv2` replaces attributes of OpenCV (``{"imread": ...}``) and
    `rotate_xml` the box rule. The bindings are per thread, because a Dask
    worker runs several tasks at once in one process; blocks nest, the inner
    replacements in front of the outer ones.
    """
    if not cv2 and rotate_xml is None:
        yield
        return
    saved = _bindings.cv2, _bindings.rotate_xml
    _enter()
    _bindings.cv2 = {**saved[0], **(cv2 or {})}
    if rotate_xml is not None:
        _bindings.rotate_xml = rotate_xml
    try:
        yield
    finally:
        _bindings.cv2, _bindings.rotate_xml = saved
        _leave()


def run_bindings(settings: RunSettings) -> dict[str, Any]:
    """The bindings of `bound` that carry out a run's settings."""
    from kelvorin_cli.boxes import box_rule

    bindings: dict[str, Any] = {}
    rule = box_rule(settings.boxes, settings.clip)
    if rule is not None:
        bindings["rotate_xml"] = rule
    return bindings


# Set in each worker process by init_worker: the parent's shared counter of
# finished outputs and its stop event.
_tick: Any = None
_stop: Any = None


def init_worker(tick: Any, stop: Any, opencv_threads: int) -> None:
    global _tick, _stop
    _tick, _stop = tick, stop
    # Ctrl-C reaches the whole process group; only the parent handles it and
    # tells the workers to stop between two outputs.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    kelvorin.cv2.setNumThreads(opencv_threads)


def rotate_entry(
    entry: str, in_dir: str, out_dir: str, settings: RunSettings, opencv_threads: int | None = None
) -> EntryResult:
    """Runs the walk for one entry; never raises (the result carries the failure)."""
    result = EntryResult(entry)
    if _stop is not None and _stop.is_set():
        result.stopped = True  # queued before the stop; never started
        return result
    if opencv_threads is not None:
        kelvorin.cv2.setNumThreads(opencv_threads)
    from kelvorin_cli.boxes import entry_task

    sink = LineSink(_tick, _stop)
    try:
        with captured_stdout(sink), bound(**run_bindings(settings)), entry_task(in_dir, entry) as box_counts:
            result.box_counts = box_counts
            kelvorin.rotate_dataset(in_dir, out_dir, settings.step, [entry])
    except Stopped:
        result.stopped = True
    except Exception as exc:
        result.failure = Failure.from_exception(entry, exc)
    result.written, result.skipped = sink.written, sink.skipped
    return result
