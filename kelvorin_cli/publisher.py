"""The last part of the write path for a piece of work, on a thread of its own.

Each output file of a step is written completely under its temporary name by
the step; what is left is the slow part, waiting on the disk: fsync of the
file, close, rename onto the final name, and the syncs of both output
directories that make an angle's renames durable. `Publisher` does that on a
thread while the step computes the next output, in the order the step handed
the files over (an angle's image before its annotation), so the guarantee is
the module's own: a final name only ever holds a complete, synced file, and an
angle is counted as written only once both its files are renamed and the
directories synced. A kill at any moment leaves at most temporary files and
angles with one file, which a resume makes again.

The first failure (a directory planted at a final name, a full disk) is kept
with the note the step gives its own failures: the entry, the angle and the
source file the output was made from (the error names the output); the files
handed over after it are removed unpublished, and `close` raises it.
"""

from __future__ import annotations

import os
import queue
import threading
from typing import Any, Callable

from kelvorin_cli.files import sync_directory

_ANGLE_DONE = object()  # queued after an angle's files: sync the directories, count it
_CLOSE = object()


class Publisher:
    """The ``publish(fd, temporary, final_path)`` of a piece's steps, with the
    syncs of the output directories after every angle; `written()` is called
    for each angle once it is durable. `sources` maps each output directory
    to the file its outputs are made from."""

    def __init__(self, sources: dict[str, str], written: Callable[[], None]) -> None:
        self._sources = sources
        self._written = written
        self._queue: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._failure: BaseException | None = None
        self.where = ""  # the entry and angle being made, for the failure's note
        self._thread = threading.Thread(target=self._run, name="kelvorin-publisher", daemon=True)
        self._thread.start()

    def __call__(self, fd: int, temporary: str, final_path: str) -> None:
        """Takes the filled temporary file `temporary` (open as `fd`) for `final_path`."""
        self._queue.put((fd, temporary, final_path, self.where))

    def angle_done(self) -> None:
        """The files handed over so far make a whole angle."""
        self._queue.put((_ANGLE_DONE, self.where))

    @property
    def failed(self) -> bool:
        return self._failure is not None

    def close(self) -> None:
        """Waits until every file handed over is published; raises the first failure."""
        self._queue.put(_CLOSE)
        self._thread.join()
        if self._failure is not None:
            raise self._failure

    def _run(self) -> None:
        while (item := self._queue.get()) is not _CLOSE:
            if item[0] is _ANGLE_DONE:
                if self._failure is None:
                    self._attempt(self._sync_directories, item[1])
            else:
                self._publish(*item)

    def _sync_directories(self) -> None:
        for directory in self._sources:
            sync_directory(directory)
        self._written()

    def _publish(self, fd: int, temporary: str, final_path: str, where: str) -> None:
        if self._failure is None:
            source = self._sources.get(os.path.dirname(final_path))
            published = self._attempt(_sync_and_rename, where, fd, temporary, final_path, file=source)
        else:  # after a failure nothing more is published
            published = False
            os.close(fd)
        if not published:
            try:
                os.remove(temporary)
            except OSError:  # a failed removal is not the news
                pass

    def _attempt(self, action: Callable[..., Any], where: str, *args: Any, file: str | None = None) -> bool:
        """action(*args); a failure is kept, noted with `where` and `file`."""
        try:
            action(*args)
            return True
        except Exception as exc:
            exc.add_note(f"{where}, file {file!r}" if file else where)
            self._failure = exc
            return False


def _sync_and_rename(fd: int, temporary: str, final_path: str) -> None:
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, final_path)
