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
from concurrent.futures import CancelledError
from dataclasses import dataclass, field
from typing import Any, Sequence

from kelvorin_cli.boxes import describe_counts
from kelvorin_cli.errors import KelvorinError
from kelvorin_cli.cluster import DEFAULT_WORKER_TIMEOUT, SchedulerLost, WorkerWatch, connect, connected
from kelvorin_cli.guard import Failed, refuse_destructive, refuse_foreign, sole_writer
from kelvorin_cli.progress import Progress
from kelvorin_cli.stops import recorded_signals, signal_number
from kelvorin_cli.naming import angles_per_entry, output_name, run_angles
from kelvorin_cli.schedule import CoreShare, Piece, plan
from kelvorin_cli.settings import RunSettings, check_and_record, record_progress
from kelvorin_cli.image_sets import list_files, write_image_sets
from kelvorin_cli.layout import ANNOTATIONS, IMAGES, LISTS
from kelvorin_cli.masks import mask_folders
from kelvorin_cli.pool import Pool, Tally
from kelvorin_cli.worker import SKIPPED, WRITTEN, PieceResult, Failure, Lease, init_worker, leaving, rotate_piece

# Seconds the running pieces get to end after a stop (a signal, a failure)
# before their workers are killed; a second signal kills them at once.
STOP_GRACE = 5.0


@dataclass
class Report:
    """Totals of one run of the command."""

    total: int
    written: int = 0
    skipped: int = 0
    masks_written: int = 0
    masks_skipped: int = 0
    seconds: float = 0.0
    failures: list[Failure] = field(default_factory=list)
    interrupted: int = 0  # the signal that stopped the run (SIGINT for Ctrl-C); 0 if none
    box_counts: dict[str, int] = field(default_factory=dict)  # the masks rule's, by kind
    masks_total: int = 0  # masks the run writes or finds written
    lists: bool = False  # the run writes the lists of ImageSets/ when it completes
    lists_written: bool = False
    # entry -> (first angle of its failed piece, index in failures)
    _failed: dict[str, tuple[int, int]] = field(default_factory=dict, repr=False)

    @property
    def done(self) -> int:
        return self.written + self.skipped

    def add(self, result: PieceResult) -> None:
        self.written += result.written
        self.skipped += result.skipped
        for kind, count in result.box_counts.items():
            self.box_counts[kind] = self.box_counts.get(kind, 0) + count
        self.masks_written += result.masks_written
        self.masks_skipped += result.masks_skipped
        if result.failure is not None:
            self._add_failure(result)

    def _add_failure(self, result: PieceResult) -> None:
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

    def still_to_write(self) -> str:
        """What a run that stopped early left to write, in words ("" if nothing)."""
        outputs, masks = self.total - self.done, self.masks_total - self.masks_written - self.masks_skipped
        parts = [f"{outputs} of {self.total} outputs"] if outputs else []
        parts += [f"{masks} masks"] if masks > 0 else []
        parts += ["the lists of ImageSets/"] if self.lists and not self.lists_written else []
        return ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1] if parts else ""

    def summary(self) -> str:
        masks = ""
        if self.masks_written or self.masks_skipped:
            masks = f" (masks: {self.masks_written} written, {self.masks_skipped} skipped)"
        line = f"{self.written} written, {self.skipped} skipped{masks}, {self.seconds:.1f} seconds"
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
    for path in (out_dir, os.path.join(out_dir, IMAGES), os.path.join(out_dir, ANNOTATIONS)):
        os.makedirs(path, exist_ok=True)


class BrokenProcessPool(KelvorinError):
    """A worker process of the local pool ended in the middle of a piece."""


def _mp_context() -> multiprocessing.context.BaseContext:
    # fork starts workers fastest and they inherit the imported modules; it is
    # safe here because the parent has not started OpenCV's or any other
    # threads before the pool forks.
    if "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context()


def _run_local(
    pieces: list[Piece], in_dir: str, out_dir: str, settings: RunSettings, images: dict[str, str], jobs: int,
    cpus: int, report: Report, progress: bool,
) -> None:
    context = _mp_context()
    workers = max(1, min(jobs, len(pieces)))
    counters = Tally(context, workers, kinds=2)  # finished outputs: [WRITTEN, SKIPPED] a worker
    stop = context.RawValue("b", 0)  # set: the running pieces stop after their current output
    share = CoreShare(len(pieces), cpus, workers, context)
    tasks = [((p.entry, in_dir, out_dir, settings), {"angles": p.angles, "image": images.get(p.entry)}) for p in pieces]
    base = report.done  # outputs counted before the workers start (repeated stems)
    base_written, base_skipped = report.written, report.skipped
    lost: list[Failure] = []  # pieces whose worker died, or left on a signal of its own

    def collect(index: int, result: Any) -> None:
        entry = pieces[index].entry
        if isinstance(result, BaseException):
            result = PieceResult(entry, failure=Failure.from_exception(entry, result))
        elif result.stopped and not stop.value:
            left = BrokenProcessPool("its worker process left on SIGTERM or SIGHUP")
            lost.append(Failure.from_exception(entry, left))
        report.add(result)

    def died(index: int, how: str) -> None:
        entry = pieces[index].entry
        lost.append(Failure.from_exception(entry, BrokenProcessPool(f"its worker process ended abruptly: {how}")))

    def grace() -> float | None:
        if len(received) > 1:
            return 0.0  # a second Ctrl-C: do not wait any longer
        if received or report.failures or lost:
            stop.value = 1  # stop at the first failure, like a single walk
            return STOP_GRACE
        return None

    with recorded_signals() as received:
        pool = Pool(context, workers, rotate_piece, init_worker, (counters, stop, share), leaving)
        bar = Progress(report.total, report.done, progress)  # after the fork: tqdm starts a thread

        def finished() -> int:
            return base + counters.total(WRITTEN) + counters.total(SKIPPED)

        try:
            pool.run(tasks, collect, died, grace, lambda: bar.show(finished()))
        finally:
            stop.value = 1
            pool.close(0.0 if len(received) > 1 else STOP_GRACE)
            bar.close(finished())
    report.interrupted = received[0] if received else 0
    # The shared counters know every finished output, also those of a worker
    # that died before returning its result.
    report.written, report.skipped = base_written + counters.total(WRITTEN), base_skipped + counters.total(SKIPPED)
    if not report.interrupted:  # else the workers left on the signal, as asked
        for failure in lost:
            report.add(PieceResult(failure.entry, failure=failure))


def _run_dask(
    client: Any, entries: list[str], in_dir: str, out_dir: str, settings: RunSettings, images: dict[str, str],
    report: Report, progress: bool, worker_timeout: float = DEFAULT_WORKER_TIMEOUT, per_entry: int = 0,
    lease: Lease | None = None,
) -> None:
    from distributed import wait as wait_dask

    # Workers may run in another directory: give them absolute paths. Each
    # worker thread runs one piece at a time, so OpenCV gets one thread per
    # task (a worker per core with one thread each is the set-up to use).
    in_dir, out_dir = os.path.abspath(in_dir), os.path.abspath(out_dir)
    threads = sum(client.nthreads().values())
    pieces = plan(entries, per_entry or angles_per_entry(settings), max(1, threads))
    futures = [
        client.submit(
            rotate_piece, p.entry, in_dir=in_dir, out_dir=out_dir, settings=settings, opencv_threads=1,
            angles=p.angles, image=images.get(p.entry), lease=lease, pure=False,
        )
        for p in pieces
    ]
    piece_of = dict(zip((f.key for f in futures), pieces))
    stopping = False
    bar = Progress(report.total, report.done, progress)
    watch = WorkerWatch(client, worker_timeout)
    remaining = set(futures)
    try:
        while remaining:
            try:  # woken every second to see whether the cluster still has workers
                with client.as_current():  # the client that Dask's wait uses
                    finished = wait_dask(remaining, timeout=1, return_when="FIRST_COMPLETED").done
            except TimeoutError:
                finished = set()
            except CancelledError:  # by the client itself when it lost the scheduler
                connected(client)
                raise
            remaining -= finished
            for future in finished:
                if not future.cancelled():
                    _collect_dask(report, piece_of[future.key].entry, future)
            bar.show(report.done)
            if report.failures and not stopping:
                # Stop at the first failure; the failing entry's other pieces
                # still report, so that its line names its earliest failure.
                stopping = True
                failed = report.failures[0].entry
                others = [f for f in futures if piece_of[f.key].entry != failed]
                client.cancel(others)
                remaining -= set(others)
            watch.check()
    except Failed as exc:
        if not isinstance(exc, SchedulerLost):  # else there is nobody left to tell
            client.cancel(futures)
        raise
    except KeyboardInterrupt as exc:
        # Pieces already running on a worker finish; the rest never start.
        report.interrupted = signal_number(exc)
        client.cancel(futures)
    finally:
        bar.close(report.done)


def _collect_dask(report: Report, entry: str, future: Any) -> None:
    try:
        result = future.result()
    except Exception as exc:  # lost worker, unpicklable result, …
        result = PieceResult(entry, failure=Failure.from_exception(entry, exc))
    report.add(result)


def rotate(
    in_dir: str, out_dir: str, settings: RunSettings, names: Sequence[str] | None = None,
    jobs: int = 1, cpus: int | None = None, scheduler: str | None = None, progress: bool = False,
    worker_timeout: float = DEFAULT_WORKER_TIMEOUT, images: dict[str, str] | None = None,
    command: str | None = None,
) -> Report:
    """Writes the tree of ``kelvorin.rotate_dataset(in_dir, out_dir, settings.step, names)``
    (or of its outputs at the angles of --angles or --random, kelvorin_cli.naming)
    with ``jobs`` worker processes, or on the Dask cluster at ``scheduler``; `images`
    gives the source image of the entries whose image is not STEM.jpg. OUT's
    record says whether the run is complete and, as `command`, how to finish it."""
    images = images or {}
    started = time.perf_counter()
    if names is None:
        names = os.listdir(os.path.join(in_dir, ANNOTATIONS))
    refuse_destructive(in_dir, out_dir, names)
    refuse_foreign(in_dir, out_dir, names, list_files(os.path.join(in_dir, LISTS)),
                   lambda stem: (output_name(stem, angle) for angle in run_angles(settings, stem)))
    entries, repeats = unique_entries(list(names))
    per_entry = angles_per_entry(settings)
    report = Report(total=(len(entries) + repeats) * per_entry)
    report.skipped = repeats * per_entry  # what a single walk reports for repeated stems
    report.masks_total = per_entry * sum(len(mask_folders(in_dir, os.path.splitext(e)[0])) for e in entries)
    report.lists = any(True for _ in list_files(os.path.join(in_dir, LISTS)))
    client = connect(scheduler, worker_timeout) if scheduler is not None else None
    try:
        with sole_writer(out_dir):
            make_output_dirs(out_dir)
            check_and_record(out_dir, settings)
            record_progress(out_dir, complete=False, command=command)
            if not entries:
                pass
            elif client is not None:
                _run_dask(
                    client, entries, in_dir, out_dir, settings, images, report, progress, worker_timeout, per_entry,
                    Lease.take(os.path.abspath(out_dir)),
                )
            else:
                pieces = plan(entries, per_entry, jobs)
                _run_local(
                    pieces, in_dir, out_dir, settings, images, jobs, cpus or os.cpu_count() or 1, report, progress
                )
            if not report.failures and not report.interrupted:
                write_image_sets(in_dir, out_dir, settings)
                report.lists_written = True
                record_progress(out_dir, complete=True)
    finally:
        if client is not None:
            client.close()
    report.seconds = time.perf_counter() - started
    return report
