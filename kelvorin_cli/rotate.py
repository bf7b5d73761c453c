"""Parallel driver of ``kelvorin.rotate_dataset``: one call per entry, in worker processes.

The walk itself stays in the extension; this module only lists the entries the
way the walk does, makes the output directories once, and hands each entry to
a worker as ``rotate_dataset(in_dir, out_dir, step, [entry])``. The resulting
tree is the one a single call over all entries writes, whatever the number of
workers.

Why processes and not threads: OpenCV releases the GIL while it decodes, warps
and encodes, but the walk holds it for all its Python-level work (paths, XML).
Measured on 15 cores (bench/cli_pools.py), threads fall behind processes
from two workers on, and with small images or annotations with many boxes
they get slower beyond two to four: there 15 threads took six to twelve times
as long as 15 processes. Each worker process gets a share of
OpenCV's own thread pool (CPUs // jobs threads) so that the two pools together
do not oversubscribe the machine.

Progress: the walk prints one line per output to ``sys.stdout``; a worker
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
import time
import traceback
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Iterator, Sequence

import kelvorin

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


@dataclass
class Report:
    """Totals of one run of the command."""

    total: int
    written: int = 0
    skipped: int = 0
    seconds: float = 0.0
    failures: list[Failure] = field(default_factory=list)
    interrupted: bool = False

    @property
    def done(self) -> int:
        return self.written + self.skipped

    def add(self, result: EntryResult) -> None:
        self.written += result.written
        self.skipped += result.skipped
        if result.failure is not None:
            self.failures.append(result.failure)

    def summary(self) -> str:
        return f"{self.written} written, {self.skipped} skipped, {self.seconds:.1f} seconds"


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


# Set in each worker process by _init_worker: the parent's shared counter of
# finished outputs and its stop event.
_tick: Any = None
_stop: Any = None


def _init_worker(tick: Any, stop: Any, opencv_threads: int) -> None:
    global _tick, _stop
    _tick, _stop = tick, stop
    # Ctrl-C reaches the whole process group; only the parent handles it and
    # tells the workers to stop between two outputs.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    kelvorin.cv2.setNumThreads(opencv_threads)


def rotate_entry(
    entry: str, in_dir: str, out_dir: str, step: int | float, opencv_threads: int | None = None
) -> EntryResult:
    """Runs the walk for one entry; never raises (the result carries the failure)."""
    result = EntryResult(entry)
    if _stop is not None and _stop.is_set():
        result.stopped = True  # queued before the stop; never started
        return result
    if opencv_threads is not None:
        kelvorin.cv2.setNumThreads(opencv_threads)
    sink = LineSink(_tick, _stop)
    try:
        with captured_stdout(sink):
            kelvorin.rotate_dataset(in_dir, out_dir, step, [entry])
    except Stopped:
        result.stopped = True
    except Exception as exc:
        result.failure = Failure.from_exception(entry, exc)
    result.written, result.skipped = sink.written, sink.skipped
    return result


def outputs_per_entry(step: int | float) -> int:
    """How many angles the walk runs per entry: it adds the step to 0 until 360
    is reached, so float steps count exactly as the walk counts them."""
    count = 0
    angle: int | float = 0
    while angle < 360:
        count += 1
        angle += step
    return count


def unique_entries(entries: Sequence[str]) -> tuple[list[str], int]:
    """Entries reduced to one per stem, and how many repeats were dropped.

    One walk over a.xml and a.txt handles the stem a twice, the second time
    only skipping; two workers on the same stem would race for its files.
    """
    first: dict[str, str] = {}
    for entry in entries:
        first.setdefault(os.path.splitext(entry)[0], entry)
    return list(first.values()), len(entries) - len(first)


def make_output_dirs(out_dir: str) -> None:
    # The same three directories the walk makes, made once before the workers
    # start so that no two of them race to create them.
    for path in (out_dir, os.path.join(out_dir, "JPEGImages"), os.path.join(out_dir, "Annotations")):
        os.makedirs(path, exist_ok=True)


def _mp_context() -> multiprocessing.context.BaseContext:
    # fork starts workers fastest and they inherit the imported modules; it is
    # safe here because the parent has not started OpenCV's or any other
    # threads before the pool forks.
    if "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context()


def _progress_bar(report: Report, enabled: bool) -> Any:
    if not enabled:
        return None
    from tqdm import tqdm

    bar = tqdm(total=report.total, unit="output", file=sys.stderr, dynamic_ncols=True)
    bar.update(report.done)
    return bar


def _run_local(
    entries: list[str], in_dir: str, out_dir: str, step: int | float, jobs: int,
    cpus: int, report: Report, progress: bool,
) -> None:
    context = _mp_context()
    tick: Any = context.Value("q", 0)
    stop = context.Event()
    workers = max(1, min(jobs, len(entries)))
    pool = ProcessPoolExecutor(
        workers, mp_context=context, initializer=_init_worker,
        initargs=(tick, stop, max(1, cpus // workers)),
    )
    bar = None
    base = report.done  # outputs counted before the workers start (repeated stems)
    pending: set[Future[EntryResult]] = set()
    try:
        futures = {pool.submit(rotate_entry, e, in_dir, out_dir, step): e for e in entries}
        pending = set(futures)
        bar = _progress_bar(report, progress)  # after the fork: tqdm starts a thread
        while pending:
            finished, pending = wait(pending, timeout=0.2 if bar else None, return_when=FIRST_COMPLETED)
            for future in finished:
                _collect(report, futures[future], future)
            if report.failures and not stop.is_set():
                stop.set()  # stop at the first failure, like a single walk
                for future in pending:
                    future.cancel()
            if bar is not None:
                bar.n = base + tick.value
                bar.refresh()
    except KeyboardInterrupt:
        report.interrupted = True
        stop.set()
        for future in pending:
            future.cancel()
        try:
            # The running workers end after their current output.
            for future in wait(pending).done:
                if not future.cancelled():
                    _collect(report, futures[future], future)
        except KeyboardInterrupt:  # a second Ctrl-C: do not wait any longer
            for child in multiprocessing.active_children():
                child.terminate()
    finally:
        if bar is not None:
            bar.n = base + tick.value
            bar.close()
        pool.shutdown(wait=True, cancel_futures=True)


def _collect(report: Report, entry: str, future: Future[EntryResult]) -> None:
    if future.cancelled():
        return
    try:
        result = future.result()
    except BrokenProcessPool as exc:
        # A worker died (a crash, the OOM killer): every entry still in the
        # pool fails with the same error; one line is enough.
        if any(f.kind == type(exc).__name__ for f in report.failures):
            return
        result = EntryResult(entry, failure=Failure.from_exception(entry, exc))
    except Exception as exc:
        result = EntryResult(entry, failure=Failure.from_exception(entry, exc))
    report.add(result)


def connect(address: str) -> Any:
    """A client of the Dask cluster at ``address`` that has at least one worker."""
    from distributed import Client

    client = Client(address, timeout="10s", set_as_default=False)
    try:
        client.wait_for_workers(1, timeout=60)
    except BaseException:
        client.close()
        raise
    return client


def _run_dask(
    client: Any, entries: list[str], in_dir: str, out_dir: str, step: int | float,
    report: Report, progress: bool,
) -> None:
    from distributed import as_completed

    # Workers may run in another directory: give them absolute paths. Each
    # worker thread runs one entry at a time, so OpenCV gets one thread per
    # task (a worker per core with one thread each is the set-up to use).
    in_dir, out_dir = os.path.abspath(in_dir), os.path.abspath(out_dir)
    futures = client.map(
        rotate_entry, entries, in_dir=in_dir, out_dir=out_dir, step=step, opencv_threads=1, pure=False
    )
    entry_of = dict(zip((f.key for f in futures), entries))
    bar = _progress_bar(report, progress)
    try:
        for future in as_completed(futures, loop=client.loop):
            _collect_dask(report, entry_of[future.key], future)
            if bar is not None:
                bar.n = report.done
                bar.refresh()
            if report.failures:
                client.cancel(futures)  # stop at the first failure
                break
    except KeyboardInterrupt:
        # Entries already running on a worker finish; the rest never start.
        report.interrupted = True
        client.cancel(futures)
    finally:
        if bar is not None:
            bar.close()


def _collect_dask(report: Report, entry: str, future: Any) -> None:
    try:
        result = future.result()
    except Exception as exc:  # lost worker, unpicklable result, …
        result = EntryResult(entry, failure=Failure.from_exception(entry, exc))
    report.add(result)


def rotate(
    in_dir: str, out_dir: str, step: int | float, names: Sequence[str] | None = None,
    jobs: int = 1, cpus: int | None = None, scheduler: str | None = None, progress: bool = False,
) -> Report:
    """Writes the tree of ``kelvorin.rotate_dataset(in_dir, out_dir, step, names)``
    with ``jobs`` worker processes, or on the Dask cluster at ``scheduler``."""
    started = time.perf_counter()
    if names is None:
        names = os.listdir(os.path.join(in_dir, "Annotations"))
    entries, repeats = unique_entries(list(names))
    per_entry = outputs_per_entry(step)
    report = Report(total=(len(entries) + repeats) * per_entry)
    report.skipped = repeats * per_entry  # what a single walk reports for repeated stems
    client = connect(scheduler) if scheduler else None
    try:
        make_output_dirs(out_dir)
        if not entries:
            pass
        elif client is not None:
            _run_dask(client, entries, in_dir, out_dir, step, report, progress)
        else:
            _run_local(entries, in_dir, out_dir, step, jobs, cpus or os.cpu_count() or 1, report, progress)
    finally:
        if client is not None:
            client.close()
    report.seconds = time.perf_counter() - started
    return report
