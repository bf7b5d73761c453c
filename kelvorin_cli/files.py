"""The command's one write path: every file it writes reaches its final name complete.

A file is written under a private temporary name beside its final one (hidden,
unpredictable, made with exclusive create and never through a symbolic link
planted there), flushed to disk, renamed over the final name in one atomic
step, and the directory is synced so that the rename survives a power cut. Two
writers racing for one final name each write their own temporary file, so the
name ends up holding one of the two complete files, never a mix.

The module's own walk writes its images and annotations the same way and with
the same naming, ``.{name}.{token}.tmp{ext}``, so that `is_temporary` finds
what killed runs of either leave behind.

Only regular files are replaced: a final name that holds a FIFO, a device, a
directory or a symbolic link is someone else's, and the rename would put a
file in its place (run as root, ``-o /dev/null`` would replace the system's
node). Such a name is refused with `NotRegularFile` before anything is
written, and checked again just before the rename. Files the command reads
are opened the same careful way (`open_regular`), so that a FIFO where a
file is expected is an error and not a read that waits for ever.
"""

from __future__ import annotations

import ctypes
import fcntl
import os
import secrets
import time
import stat
from contextlib import contextmanager
from typing import Any, BinaryIO, Iterator

from kelvorin_cli.errors import UsageError

TEMPORARY_MARK = ".tmp"

# O_NOFOLLOW: a symbolic link planted at the temporary name is refused, not followed.
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


LEFT = ": left as it is"


class NotRegularFile(UsageError):
    """A path the command would write or read holds something other than a regular file."""


_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISLNK, "a symbolic link"),
    (stat.S_ISSOCK, "a socket"),
)


def kind_of(mode: int) -> str:
    """What a file of `mode` is, in words: "a FIFO", "a directory", ..."""
    for test, name in _KINDS:
        if test(mode):
            return name
    return "a regular file" if stat.S_ISREG(mode) else "not a regular file"


def shown(path: str | os.PathLike[str]) -> str:
    """`path` as a message prints it: on one line, whatever its name holds. A
    control character (a newline in a file name) or a byte that is not UTF-8
    is written as its backslash escape, as repr() writes it; the rest as it is."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in os.fspath(path))


def require_regular(path: str | os.PathLike[str], mode: int, consequence: str = "") -> None:
    """NotRegularFile naming what `path` is, unless `mode` is a regular file's."""
    if not stat.S_ISREG(mode):
        raise NotRegularFile(f"{os.fspath(path)!r} is {kind_of(mode)}, not a regular file{consequence}")


def exists_regular(path: str | os.PathLike[str]) -> bool:
    """Whether `path` holds a regular file (not a link to one); False if it is
    free, NotRegularFile if anything else is there: a run skips an output that
    exists, and must neither skip nor replace what is not its own file."""
    try:
        mode = os.lstat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):  # nothing there yet
        return False
    require_regular(path, mode, LEFT)
    return True


def check_target(path: str | os.PathLike[str]) -> None:
    """NotRegularFile unless `path` is free or a regular file (not a link to one)."""
    exists_regular(path)


def open_regular(path: str | os.PathLike[str]) -> BinaryIO:
    """`path` opened for reading when it is a regular file (or a link to one);
    NotRegularFile otherwise, without waiting: O_NONBLOCK lets the open of a
    FIFO return at once, and it has no effect on a regular file. A device is
    not even opened (opening some has effects of its own)."""
    require_regular(path, os.stat(path).st_mode)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        require_regular(path, os.fstat(fd).st_mode)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def temporary_name(final_name: str) -> str:
    """A hidden name for a file on its way to `final_name`, unique to this writer."""
    stem, ext = os.path.splitext(final_name)
    return f".{stem}.{secrets.token_hex(8)}{TEMPORARY_MARK}{ext}"


def is_temporary(file_name: str) -> bool:
    """Whether `file_name` is a temporary file of this write path (or of the walk's)."""
    stem = os.path.splitext(file_name)[0]
    return file_name.startswith(".") and stem.endswith(TEMPORARY_MARK)


def _sync_file_range() -> Any:
    # Linux's sync_file_range(2), which the os module does not offer.
    try:
        function = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_SYNC_FILE_RANGE = _sync_file_range()
_SYNC_FILE_RANGE_WRITE = 2  # start writing the dirty pages out; do not wait


def start_writeback(fd: int) -> None:
    """Starts writing the file's data to disk without waiting for it. Only a
    head start for the fsync that follows (which alone makes the file durable):
    a batch of files whose writes are all under way is synced in far fewer
    journal commits than one file after another. Where the system cannot, it
    does nothing."""
    if _SYNC_FILE_RANGE is not None:
        _SYNC_FILE_RANGE(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)  # a failure is the fsync's to report


def sync_directory(directory: str) -> None:
    """Makes the renames into `directory` durable."""
    fd = os.open(directory or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def hold(fd: int) -> None:
    """Marks the open temporary file `fd` as its writer's, as the module's walk
    marks its own: an exclusive flock, held until the file is renamed, which a
    sweep of stale temporaries tests (`in_use`). Best effort: a file system
    without flock leaves it unmarked."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        pass


# A temporary younger than this may be between its creation and its lock, or
# (the walk's) between its close and its rename, windows of microseconds: a
# writer is at work on it. A killed writer's is older by the time a resume
# has started.
YOUNG_SECONDS = 0.25


def in_use(path: str, young: float = YOUNG_SECONDS) -> bool:
    """Whether a writer is at work on the temporary file `path`: it holds the
    file's lock, or wrote it less than `young` seconds ago."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return False
    except OSError:
        return True  # not a file this write path made: leave it
    try:
        if time.time() - os.fstat(fd).st_mtime < young:
            return True
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False  # no flock here: age alone tells
    finally:
        os.close(fd)


@contextmanager
def atomic_file(path: str | os.PathLike[str], sync_dir: bool = True) -> Iterator[BinaryIO]:
    """Opens a private temporary file for `path`; on a clean exit it is synced and
    renamed onto `path`, on an exception it is removed and `path` is untouched.
    NotRegularFile, before anything is written, if `path` holds anything but a
    regular file."""
    check_target(path)
    directory, final_name = os.path.split(os.fspath(path))
    while True:
        temporary = os.path.join(directory, temporary_name(final_name))
        try:
            fd = os.open(temporary, _CREATE_FLAGS, 0o666)
            break
        except FileExistsError:  # another writer's token: draw again
            continue
    hold(fd)
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
            check_target(path)  # what may have appeared there meanwhile
            os.replace(temporary, path)  # while still holding it: see `hold`
    except BaseException:
        try:
            os.remove(temporary)
        except FileNotFoundError:
            pass
        raise
    if sync_dir:
        sync_directory(directory)


def write_bytes(path: str | os.PathLike[str], data: bytes, sync_dir: bool = True) -> None:
    """Writes `data` to `path` through the write path."""
    with atomic_file(path, sync_dir) as stream:
        stream.write(data)


def write_text(path: str | os.PathLike[str], text: str, sync_dir: bool = True) -> None:
    write_bytes(path, text.encode("utf-8"), sync_dir)
