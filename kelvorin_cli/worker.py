"""What runs in a worker: its set-up and one task, a piece of work.

A task is one piece of work (see `kelvorin_cli.schedule`): one entry at some
of the run's angles (`kelvorin_cli.naming.run_angles`). `rotate_piece` runs
it in two parts: `prepare_piece` makes the piece's choices for the module's
bodies (`kelvorin_cli.bodies`: the kernel's warp with the run's fill, the
run's filter, a decode cache, the entry's box rule and its edit of every
annotation, `kelvorin_cli.edits`, with the source's boxes for --oriented), and
`make_outputs` makes the output of each of the piece's angles with them, in
the run's order, so the files are those of one walk over all entries whatever
the number of workers and pieces. Each piece decodes its source once: its
``imread`` hands the image it decoded for the first angle to the following
ones.

Progress: each output says whether it was written or skipped; the counts go
to counters shared with the parent (for the progress bar and for what a
worker that died had finished), in slots of the worker's own that nobody
locks. Between two outputs the worker looks whether the parent asked it to
stop (Ctrl-C or a failure elsewhere) or a signal told it to leave, so
stopping leaves nothing half done.
"""

from __future__ import annotations

import os
import signal
import traceback
import xml.etree.ElementTree as ET
from contextlib import suppress
from dataclasses import dataclass, field
from typing import Any, Callable

import cv2

from kelvorin_cli import bodies
from kelvorin_cli.bodies import Outputs, failure_note
from kelvorin_cli.boxes import Rule, annotation_start, box_rule
from kelvorin_cli.edits import annotation_edit, source_boxes
from kelvorin_cli.files import exists_regular
from kelvorin_cli.guard import Failed, lock_holding
from kelvorin_cli.layout import ANNOTATIONS, IMAGES
from kelvorin_cli.masks import finish_entry, mask_folders
from kelvorin_cli.naming import run_angles
from kelvorin_cli.pool import Tally
from kelvorin_cli.publisher import Publisher, Publishing
from kelvorin_cli.schedule import CoreShare
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.verify import image_size, missing_coordinate

WRITTEN, SKIPPED = 0, 1  # the places of the shared counters
_COUNTER = {bodies.WRITTEN: WRITTEN, bodies.SKIPPED: SKIPPED}


class UnusableSource(Failed):
    """A source file that the walk would choke on."""


def check_sources(in_dir: str, entry: str, image: str, parse: Callable[[str], Any] = ET.parse) -> None:
    """Fails before anything is written for an entry whose sources the bodies cannot
    use, naming the file: the module's own errors for these say only "need more
    than 0 values to unpack" (after copying the image at 0 degrees) or
    "'NoneType' object has no attribute 'text'". The command's input check finds
    these and more before a run starts; this guards the worker's other callers
    (``preview --compare``, a program calling ``run.rotate``) at the cost of a
    header and the parse the piece makes anyway."""
    stem = os.path.splitext(entry)[0]
    # The header is enough to find empty and foreign files, and is read
    # without decoding the picture and without libjpeg's warnings on stderr.
    if os.path.exists(image) and isinstance(image_size(image, complete=False), str):
        raise UnusableSource(f"cannot read image {image!r}")
    annotation = os.path.join(in_dir, ANNOTATIONS, stem + ".xml")
    try:
        boxes = parse(annotation).getroot().iter("bndbox")
    except (OSError, ET.ParseError):
        return
    for box in boxes:
        missing = missing_coordinate(box)
        if missing is not None:
            raise UnusableSource(f"annotation {annotation!r}: bndbox without {missing}")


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
class PieceResult:
    entry: str
    written: int = 0
    skipped: int = 0
    failure: Failure | None = None
    stopped: bool = False
    box_counts: dict[str, int] = field(default_factory=dict)  # the masks rule's, by kind
    angles: range | None = None  # the piece's angles (indices into run_angles'); None: all
    masks_written: int = 0
    masks_skipped: int = 0


# Set in each worker process by init_worker: its slot in the pool, the
# parent's shared counters of finished outputs, its stop flag and the share
# of the cores.
_slot = 0
_counters: Tally | None = None  # [WRITTEN, SKIPPED] a worker
_stop: Any = None
_share: CoreShare | None = None
_leaving = False  # set by SIGTERM or SIGHUP: the walk stops after its current output
_opencv_threads = 0  # what OpenCV was last told in this process


def use_opencv_threads(count: int) -> None:
    global _opencv_threads
    if count != _opencv_threads:
        cv2.setNumThreads(count)
        _opencv_threads = count


def _take_free_cores() -> None:
    if _share is not None:
        use_opencv_threads(_share.threads())


def init_worker(slot: int, counters: Tally, stop: Any, share: CoreShare) -> None:
    """Sets up worker `slot` of a local pool (kelvorin_cli.pool); `stop` is a
    shared flag the parent sets to stop the running walks between two outputs."""
    global _slot, _counters, _stop, _share
    _slot, _counters, _stop, _share = slot, counters, stop, share
    # Ctrl-C reaches the whole process group; only the parent handles it and
    # tells the workers to stop between two outputs. SIGTERM and SIGHUP (a
    # kill of the group, a closed terminal) end the worker after its current
    # output; one the command was started ignoring (nohup) stays ignored.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, _leave)
    _take_free_cores()


def _leave(signum: int, frame: Any) -> None:
    global _leaving
    _leaving = True


def leaving() -> bool:
    """Whether a signal told this worker to end after its current output."""
    return _leaving


def _stopping() -> bool:
    return _leaving or (_stop is not None and bool(_stop.value))


@dataclass(frozen=True)
class Lease:
    """A cluster task's hold on OUT, tied to the run that handed it out: OUT's
    directory as the run made it (device and inode) and the run's holding of
    its lock, as the lock file names it. A killed command's tasks live on in
    the cluster's workers; a new run into the same OUT, or into a new one
    made at its path, or a verify, holds the lock anew: the old tasks must
    write nothing more there."""

    out_dir: str
    device: int
    inode: int
    holder: str  # the run's process id and token (guard.lock_holding)

    @classmethod
    def take(cls, out_dir: str) -> Lease:
        """The lease of the run calling this, which holds OUT's lock."""
        st = os.stat(out_dir)
        holder = lock_holding(out_dir)
        if holder is None:
            raise Failed(f"{out_dir!r}: its lock is not held, so no lease on it can be given")
        return cls(out_dir, st.st_dev, st.st_ino, holder)

    def held(self) -> bool:
        try:
            st = os.stat(self.out_dir)
            return (st.st_dev, st.st_ino) == (self.device, self.inode) and lock_holding(self.out_dir) == self.holder
        except OSError:  # gone
            return False


@dataclass(frozen=True)
class Piece:
    """One entry's choices for the module's bodies, made once for a piece
    (`prepare_piece`): what its ``Outputs`` get (kelvorin_cli.bodies), with the
    entry's stem, its source image and the counts its box rule keeps."""

    stem: str
    source: str
    imread: Callable[..., Any]
    imwrite: Callable[..., Any]
    warp: Callable[..., Any]
    interpolation: int
    parse: Callable[[str], Any]
    copy: Callable[[str, str], Any]
    exists: Callable[[str], bool]
    box_rule: Rule | None
    start_annotation: Callable[[Any, float], None] | None
    edit: Callable[..., Any] | None
    box_counts: dict[str, int]

    def outputs(self, publish: Publishing) -> Outputs:
        """The piece's outputs, their files handed to `publish`, which syncs the directories too."""
        return Outputs(imread=self.imread, imwrite=self.imwrite, warp=self.warp, interpolation=self.interpolation,
                       parse=self.parse, copy=self.copy, exists=self.exists, box_rule=self.box_rule,
                       start_annotation=self.start_annotation, edit=self.edit, publish=publish,
                       sync_directories=False)


def prepare_piece(entry: str, in_dir: str, settings: RunSettings, image: str | None = None) -> Piece:
    """The choices for a piece of `entry` (its source image `image`, default
    JPEGImages/STEM.jpg), once its sources are found usable (`check_sources`)."""
    stem = os.path.splitext(entry)[0]
    source = image or os.path.join(in_dir, IMAGES, stem + ".jpg")
    parse = bodies.read_once(ET.parse)  # the annotation read once, here first
    check_sources(in_dir, entry, source, parse)
    rule, counts = box_rule(settings.boxes, settings.clip, in_dir, stem)
    annotation = os.path.join(in_dir, ANNOTATIONS, stem + ".xml")
    oriented = source_boxes(annotation, parse) if settings.oriented else None
    edit = annotation_edit(bool(mask_folders(in_dir, stem)), settings.clip, oriented)
    imread = bodies.decode_once(cv2.imread)
    return Piece(
        stem, source, imread, cv2.imwrite, bodies.run_warp(settings.fill), bodies.filter_flag(settings.interpolation),
        parse, bodies.upright_copy(imread, cv2.imwrite, source),
        # Only a regular file exists at an output name: a link, FIFO, device or
        # directory there is refused (NotRegularFile), neither skipped nor replaced.
        exists_regular, rule, annotation_start(rule), edit, counts,
    )


def make_outputs(
    piece: Piece, in_dir: str, out_dir: str, angles: list[int | float], publisher: Publishing,
    done: list[int | float], stop: Callable[[], bool], skipped: Callable[[], None] = lambda: None,
    between: Callable[[], None] = lambda: None,
) -> bool:
    """The output of `piece` at each of `angles`, its files published by
    `publisher` while the next is made, until `stop()`; `done` gets the angles
    whose files are both in place, `skipped()` is called for each that was
    there already and `between()` after each. Returns whether it stopped."""
    outputs = piece.outputs(publisher)
    stopped = False
    try:
        for angle in angles:
            if stop():
                stopped = True
                break
            if publisher.failed:
                break
            if _COUNTER[outputs.make_output(in_dir, out_dir, piece.stem, angle, piece.source)] == WRITTEN:
                publisher.angle_done(failure_note(piece.stem, angle))
            else:
                skipped()
            done.append(angle)
            between()
    except BaseException:
        # What was handed over is published all the same (an image whose
        # annotation failed is made again by a resume); the output's failure
        # is the news.
        with suppress(Exception):
            publisher.close()
        raise
    publisher.close()
    return stopped


def rotate_piece(
    entry: str, in_dir: str, out_dir: str, settings: RunSettings, opencv_threads: int | None = None,
    angles: range | None = None, image: str | None = None, lease: Lease | None = None,
) -> PieceResult:
    """Makes the outputs of one entry at the run's angles ``angles`` (indices
    into `run_angles`; all by default) from its source image `image` (default:
    JPEGImages/STEM.jpg); never raises (the result carries the failure).
    With a `lease`, the task publishes nothing more, and stops before its next
    output, once the run that handed it out no longer holds OUT (`Lease.held`).

    OpenCV gets `opencv_threads`, or in a local pool the cores the unfinished
    pieces leave free, asked again after each output.
    """
    result = PieceResult(entry, angles=angles)
    try:
        held = lease.held if lease is not None else None
        if _stopping() or (held is not None and not held()):
            result.stopped = True  # queued before the stop; never started
            return result
        # The kernel warps on one thread and nothing else of an output uses
        # OpenCV's threads: the free cores only help OpenCV's own warp
        # (measured in bench/command.py; docs/performance.md).
        share_cores = opencv_threads is None and not bodies.kernel_warps(settings.interpolation)
        if opencv_threads is not None:
            use_opencv_threads(opencv_threads)
        elif share_cores:
            _take_free_cores()
        else:
            use_opencv_threads(1)
        stem = os.path.splitext(entry)[0]
        every_angle = run_angles(settings, stem)
        mine = every_angle if angles is None else [every_angle[k] for k in angles]
        done: list[int | float] = []
        try:
            piece = prepare_piece(entry, in_dir, settings, image)
            result.box_counts = piece.box_counts

            def stop() -> bool:
                return _stopping() or (held is not None and not held())

            publisher = Publisher([os.path.join(out_dir, IMAGES), os.path.join(out_dir, ANNOTATIONS)],
                                  lambda: _count(result, WRITTEN), held)
            result.stopped = make_outputs(piece, in_dir, out_dir, mine, publisher, done, stop,
                                          lambda: _count(result, SKIPPED),
                                          _take_free_cores if share_cores else lambda: None)
            result.masks_written, result.masks_skipped = finish_entry(entry, in_dir, out_dir, settings, done, held)
        except Exception as exc:
            result.failure = Failure.from_exception(entry, exc)
    finally:
        if _share is not None:
            _share.finished_one(_slot)
    return result


def _count(result: PieceResult, kind: int) -> None:
    if kind == WRITTEN:
        result.written += 1
    else:
        result.skipped += 1
    if _counters is not None:
        _counters.add(_slot, kind)
