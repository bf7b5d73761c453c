"""Running a rotate job: the plan, the local process pool, the Dask cluster, the report.

The walk itself stays in the extension (see `kelvorin_cli.worker`); this
module lists the entries the way the walk does, makes the output directories
once, records the run's settings in OUT, and hands the entries to workers.

Why processes and not threads: OpenCV releases the GIL while it decodes, warps
and encodes, but the walk holds it for all its Python-level work (paths, XML).
Measured on 15 cores (bench/cli_pools.py), threads fall behind processes
from two workers on, and with small images or annotations with many boxes
they get slower beyond two to four: there 15 threads took six to twelve times
as long as 15 processes. The work goes to the workers in pieces of an entry
and some of its angles, and each worker gets a share of OpenCV's own thread
pool from the cores that the unfinished pieces leave free, so that every core
is busy to the end without the two pools oversubscribing the machine
(`kelvorin_cli.schedule`).
"""

from __future__ import annotations

import multiprocessing
import os
import time
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from typing import Any, Sequence

from kelvorin_cli.boxes import describe_counts
from kelvorin_cli.progress import Progress
from kelvorin_cli.schedule import CoreShare, Piece, plan, walk_angles
from kelvorin_cli.settings import RunSettings, check_and_record
from kelvorin_cli.worker import EntryResult, Failure, init_worker, rotate_entry


@dataclass
class Report:
    """Totals of one run of the command."""

    total: int
    written: int = 0
    skipped: int = 0
    seconds: float = 0.0
    failures: list[Failure] = field(default_factory=list)
    interrupted: bool = False
    box_counts: dict[str, int] = field(default_factory=dict)  # the masks rule's, by kind
    # entry -> (first angle of its failed piece, index in failures)
    _failed: dict[str, tuple[int, int]] = field(default_factory=dict, repr=False)

    @property
    def done(self) -> int:
        return self.written + self.skipped

    def add(self, result: EntryResult) -> None:
        self.written += result.written
        self.skipped += result.skipped
        for kind, count in result.box_counts.items():
            self.box_counts[kind] = self.box_counts.get(kind, 0) + count
        if result.failure is not None:
            self._add_failure(result)

    def _add_failure(self, result: EntryResult) -> None:
        # Pieces of one entry often fail alike (an unreadable source): one
        # line per entry, the failure at its earliest angle, as its walk meets it.
        assert result.failure is not None
        first = result.angles.start if result.angles else 0
        known = self._failed.get(result.entry)
        if known is None:
            self._failed[result.entry] = first, len(self.failures)
            self.failures.append(result.failure)
        elif first < known[0]:
            self._failed[result.entry] = first, known[1]
            self.failures[known[1]] = result.failure

    def summary(self) -> str:
        line = f"{self.written} written, {self.skipped} skipped, {self.seconds:.1f} seconds"
        if self.box_counts:
            line += f"; {describe_counts(self.box_counts)}"
        return line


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


def _run_local(
    pieces: list[Piece], in_dir: str, out_dir: str, settings: RunSettings, jobs: int,
    cpus: int, report: Report, progress: bool,
) -> None:
    context = _mp_context()
    tick: Any = context.Value("q", 0)
    stop = context.Event()
    workers = max(1, min(jobs, len(pieces)))
    share = CoreShare(context.Value("q", len(pieces)), cpus, workers)
    pool = ProcessPoolExecutor(workers, mp_context=context, initializer=init_worker, initargs=(tick, stop, share))
    bar: Progress | None = None
    base = report.done  # outputs counted before the workers start (repeated stems)
    pending: set[Future[EntryResult]] = set()
    try:
        futures = {
            pool.submit(rotate_entry, p.entry, in_dir, out_dir, settings, angles=p.angles): p.entry for p in pieces
        }
        pending = set(futures)
        bar = Progress(report.total, report.done, progress)  # after the fork: tqdm starts a thread
        while pending:
            finished, pending = wait(pending, timeout=0.2 if bar.polling else None, return_when=FIRST_COMPLETED)
            for future in finished:
                _collect(report, futures[future], future)
            if report.failures and not stop.is_set():
                stop.set()  # stop at the first failure, like a single walk
                for future in pending:
                    future.cancel()
            bar.show(base + tick.value)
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
            bar.close(base + tick.value)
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
    client: Any, entries: list[str], in_dir: str, out_dir: str, settings: RunSettings,
    report: Report, progress: bool,
) -> None:
    from distributed import as_completed

    # Workers may run in another directory: give them absolute paths. Each
    # worker thread runs one piece at a time, so OpenCV gets one thread per
    # task (a worker per core with one thread each is the set-up to use).
    in_dir, out_dir = os.path.abspath(in_dir), os.path.abspath(out_dir)
    threads = sum(client.nthreads().values())
    pieces = plan(entries, len(walk_angles(settings.step)), max(1, threads))
    futures = [
        client.submit(
            rotate_entry, p.entry, in_dir=in_dir, out_dir=out_dir, settings=settings, opencv_threads=1,
            angles=p.angles, pure=False,
        )
        for p in pieces
    ]
    piece_of = dict(zip((f.key for f in futures), pieces))
    stopping = False
    bar = Progress(report.total, report.done, progress)
    try:
        for future in as_completed(futures, loop=client.loop):
            if future.cancelled():
                continue
            _collect_dask(report, piece_of[future.key].entry, future)
            bar.show(report.done)
            if report.failures and not stopping:
                # Stop at the first failure; the failing entry's other pieces
                # still report, so that its line names its earliest failure.
                stopping = True
                failed = report.failures[0].entry
                client.cancel([f for f in futures if piece_of[f.key].entry != failed])
    except KeyboardInterrupt:
        # Pieces already running on a worker finish; the rest never start.
        report.interrupted = True
        client.cancel(futures)
    finally:
        bar.close(report.done)


def _collect_dask(report: Report, entry: str, future: Any) -> None:
    try:
        result = future.result()
    except Exception as exc:  # lost worker, unpicklable result, …
        result = EntryResult(entry, failure=Failure.from_exception(entry, exc))
    report.add(result)


def rotate(
    in_dir: str, out_dir: str, settings: RunSettings, names: Sequence[str] | None = None,
    jobs: int = 1, cpus: int | None = None, scheduler: str | None = None, progress: bool = False,
) -> Report:
    """Writes the tree of ``kelvorin.rotate_dataset(in_dir, out_dir, settings.step, names)``
    with ``jobs`` worker processes, or on the Dask cluster at ``scheduler``."""
    started = time.perf_counter()
    if names is None:
        names = os.listdir(os.path.join(in_dir, "Annotations"))
    entries, repeats = unique_entries(list(names))
    per_entry = len(walk_angles(settings.step))
    report = Report(total=(len(entries) + repeats) * per_entry)
    report.skipped = repeats * per_entry  # what a single walk reports for repeated stems
    client = connect(scheduler) if scheduler else None
    try:
        make_output_dirs(out_dir)
        check_and_record(out_dir, settings)
        if not entries:
            pass
        elif client is not None:
            _run_dask(client, entries, in_dir, out_dir, settings, report, progress)
        else:
            pieces = plan(entries, per_entry, jobs)
            _run_local(pieces, in_dir, out_dir, settings, jobs, cpus or os.cpu_count() or 1, report, progress)
    finally:
        if client is not None:
            client.close()
    report.seconds = time.perf_counter() - started
    return report
