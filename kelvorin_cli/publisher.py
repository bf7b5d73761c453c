"""The last part of the write path for a piece of work, on a thread of the worker's own.

Each output file is written completely under its temporary name by the
module's bodies (kelvorin_cli.bodies); what is left is the slow part, waiting on the disk: fsync of the
file, close, rename onto the final name, and the syncs of both output
directories that make an angle's renames durable. A piece's `Publisher` has
that done on its process's publishing thread while the next output is
computed, in the order the files were handed over (an angle's image before its
annotation), so the guarantee is the module's own: a final name only ever
holds a complete, synced file, and an angle is counted as written only once
both its files are renamed and the directories synced. A kill at any moment
leaves at most temporary files and angles with one file, which a resume makes
again.

One thread serves every piece of its process for the process's whole life
(started on first use in that process, so a forked worker starts its own and
never inherits one), and a piece hands it each angle's files at once, which
wakes it once an angle (docs/performance.md). It takes whatever has queued up
while it waited on the disk as one batch: the writes of all its files are
started first, so that their fsyncs share journal commits, each file is still
synced before its rename, and the directories are synced once for the whole
batch. The slower the disk, the larger the batches: on 300 VOC-sized pictures
with 15 workers this took a third off the syncs' cost (docs/performance.md).

The first failure of a piece (a directory planted at a final name, a full
disk) is kept with the note that comes with the file, the one an output's own
failures carry: the entry, the angle and the source file the output was made
from (the error names the output); that piece's files handed over after it are
removed unpublished, and its `close` raises it. Pieces served by the same
thread (a cluster worker's threads) keep their failures and counts apart.
"""

from __future__ import annotations

import os
import queue
import signal
import threading
from contextlib import suppress
from typing import Any, Callable, Iterable, Protocol

from kelvorin_cli.errors import KelvorinError
from kelvorin_cli.files import check_target, start_writeback, sync_directory
from kelvorin_cli.stops import STOP_SIGNALS

_ANGLE_DONE = object()  # queued after an angle's files: sync the directories, count it
_CLOSE = object()  # queued last by a piece's close: tell it once all before it is done
CLOSE_WAKE = 1.0  # seconds between a closing piece's looks at whether the thread still runs


class Revoked(KelvorinError):
    """The run that the files are for has ended: they are not its to publish."""


class Publishing(Protocol):
    """What a piece's outputs hand their files to (`Publisher`, or one that
    publishes in line)."""

    def __call__(self, fd: int, temporary: str, final_path: str, note: str) -> None: ...

    def angle_done(self, note: str) -> None: ...

    @property
    def failed(self) -> bool: ...

    def close(self) -> None: ...


class Publisher:
    """The ``publish(fd, temporary, final_path, note)`` of a piece's outputs, with
    the syncs of the output `directories` after each batch; `written()` is
    called for each angle once it is durable. `held()`, where given, is asked
    before each rename whether the run the files are for still holds OUT. The
    work is done on this process's publishing thread (`_thread`)."""

    def __init__(
        self, directories: Iterable[str], written: Callable[[], None], held: Callable[[], bool] | None = None
    ) -> None:
        self._directories = list(directories)
        self._written = written
        self._held = held
        self._failure: BaseException | None = None
        self._done = threading.Event()  # set by the thread once the piece's close is reached
        self._pending: list[Any] = []  # the files of the angle being made, handed over with it
        self._thread = _thread()

    def __call__(self, fd: int, temporary: str, final_path: str, note: str) -> None:
        """Takes the filled temporary file `temporary` (open as `fd`) for
        `final_path`; a failure to publish it is noted with `note`."""
        self._pending.append((self, fd, temporary, final_path, note))

    def angle_done(self, note: str) -> None:
        """The files handed over so far make a whole angle; a failure to sync the
        directories for it is noted with `note`."""
        # One hand-off an angle: each wakes the thread, which then waits for
        # the interpreter's lock while the next output is made.
        self._pending.append((self, _ANGLE_DONE, note))
        self._hand_over()

    def _hand_over(self) -> None:
        if self._pending:
            self._thread.put(self._pending)
            self._pending = []

    @property
    def failed(self) -> bool:
        return self._failure is not None

    def close(self) -> None:
        """Waits until every file handed over is published; raises the first failure."""
        self._pending.append((self, _CLOSE))
        self._hand_over()
        while not self._done.wait(CLOSE_WAKE):
            if not self._thread.alive():  # never here: its loop catches everything
                raise RuntimeError("the publishing thread has ended; nothing more is published")
        if self._failure is not None:
            raise self._failure

    def _fail(self, exc: BaseException) -> None:
        if self._failure is None:  # the first is the news
            self._failure = exc

    def _publish(self, fd: int, temporary: str, final_path: str, note: str) -> None:
        if self._failure is None:
            published = self._attempt(self._sync_and_rename, note, fd, temporary, final_path)
        else:  # after a failure nothing more is published
            published = False
            os.close(fd)
        if not published:
            try:
                os.remove(temporary)
            except OSError:  # a failed removal is not the news
                pass

    def _sync_directories(self, angles: int) -> None:
        for directory in self._directories:
            sync_directory(directory)
        for _ in range(angles):
            self._written()

    def _attempt(self, action: Callable[..., Any], note: str, *args: Any) -> bool:
        """action(*args); a failure is kept, noted with `note`."""
        try:
            action(*args)
            return True
        except Exception as exc:
            exc.add_note(note)
            self._fail(exc)
            return False

    def _sync_and_rename(self, fd: int, temporary: str, final_path: str) -> None:
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        if self._held is not None and not self._held():  # asked last: the sync may take long
            raise Revoked(f"the run writing {os.path.dirname(os.path.dirname(final_path))!r} has ended; "
                          "nothing more published")
        check_target(final_path)  # what may have appeared there since the output looked
        os.replace(temporary, final_path)


class _PublishingThread:
    """The thread that publishes the files of every `Publisher` of its process."""

    def __init__(self) -> None:
        self.pid = os.getpid()
        self._queue: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name="kelvorin-publisher", daemon=True)
        # Started with the stop signals blocked, which it inherits: they reach
        # the main thread, whose handlers and waits they are for.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            self._thread.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def put(self, items: list[Any]) -> None:
        self._queue.put(items)

    def alive(self) -> bool:
        return self._thread.is_alive()

    def _run(self) -> None:
        while True:
            batch = self._batch()
            try:
                self._publish_batch(batch)
            except BaseException as exc:  # its pieces must hear of it: a dead thread would publish nothing
                for item in batch:
                    item[0]._fail(exc)
            finally:
                for item in batch:
                    if item[1] is _CLOSE:
                        item[0]._done.set()

    def _batch(self) -> list[Any]:
        """The next hand-off's items, waited for, and those of every hand-off queued behind it."""
        batch = list(self._queue.get())
        with suppress(queue.Empty):
            while True:
                batch += self._queue.get_nowait()
        return batch

    def _publish_batch(self, batch: list[Any]) -> None:
        for item in batch:
            if len(item) == 5:  # a file
                start_writeback(item[1])  # the disk takes all of them on while the first is synced
        angles: dict[Publisher, list[str]] = {}  # by piece, the note of each angle published whole
        for item in batch:
            piece = item[0]
            if len(item) == 5:
                piece._publish(*item[1:])
            elif item[1] is _ANGLE_DONE and piece._failure is None:  # its files are all in place
                angles.setdefault(piece, []).append(item[2])
        # Also when a later file of the batch failed: these angles are whole.
        for piece, notes in angles.items():
            piece._attempt(piece._sync_directories, notes[-1], len(notes))


_current: _PublishingThread | None = None
_starting = threading.Lock()


def _thread() -> _PublishingThread:
    """This process's publishing thread, started on first use."""
    global _current
    with _starting:
        if _current is None or _current.pid != os.getpid():
            _current = _PublishingThread()
        return _current


def _forget() -> None:
    """In a forked child: the parent's thread did not come along, and its lock
    may have been held by another thread at the fork."""
    global _current, _starting
    _current, _starting = None, threading.Lock()


os.register_at_fork(after_in_child=_forget)
