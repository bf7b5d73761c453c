"""What a rotate run refuses before it writes anything, and the lock that makes it OUT's only writer.

Refused (exit 2, one line, nothing written):
- an OUT whose output directories are, contain, or lie inside the source
  directories of IN (OUT == IN grows the dataset with every run and overwrites
  sources that happen to be named like outputs), compared by resolved paths so
  that symbolic links cannot hide it;
- ``--names`` entries that are not plain file names: the walk joins them to
  its directories, so ``../x`` would write outside OUT;
- a step that gives more than `MAX_ANGLES` angles per entry (see
  ``naming.outputs_per_entry``);
- a second command writing into an OUT that a running one holds.

The lock is an exclusive ``flock`` on ``OUT/.kelvorin.lock``, held for the
whole run and released by the kernel however the holder ends (even SIGKILL).
Worker processes forked by the holder share the lock until they end too,
so a resume cannot start while orphaned workers of a killed run still write.
Under the lock, the temporary files that killed runs left behind are nobody's
and are removed.
"""

from __future__ import annotations

import errno
import fcntl
import os
from contextlib import contextmanager
from typing import Iterable, Iterator

from kelvorin_cli.files import is_temporary

LOCK_NAME = ".kelvorin.lock"

# The directories of OUT that runs write: those of the walk and of the VOC tree around it.
OUTPUT_DIRS = ("JPEGImages", "Annotations", "SegmentationClass", "SegmentationObject", "ImageSets")
SOURCE_DIRS = OUTPUT_DIRS


class Refused(ValueError):
    """A run that would destroy data or cannot be counted; found before writing anything."""


class Failed(Exception):
    """A failure said in the user's terms: its line shows no exception type."""


def check_entry_names(names: Iterable[str]) -> None:
    """Every entry must be a plain file name inside IN's and OUT's directories."""
    separators = {os.sep, os.altsep or os.sep, "\0"}
    for name in names:
        if name in ("", ".", "..") or any(s in name for s in separators):
            raise Refused(f"--names {name!r}: an entry is a plain file name, without a directory")


def _overlap(a: str, b: str) -> str | None:
    """How directory `a` relates to `b` when one holds the other, else None."""
    if a == b:
        return "is"
    if a.startswith(b.rstrip(os.sep) + os.sep):
        return "is inside"
    if b.startswith(a.rstrip(os.sep) + os.sep):
        return "contains"
    return None


def check_paths(in_dir: str, out_dir: str) -> None:
    """Refuses an OUT that would write over, into or around IN's sources."""
    for output in OUTPUT_DIRS:
        written = os.path.realpath(os.path.join(out_dir, output))
        for source in SOURCE_DIRS:
            read = os.path.realpath(os.path.join(in_dir, source))
            relation = _overlap(written, read)
            if relation is not None:
                raise Refused(
                    f"OUT_DIR {out_dir!r} would write {written!r}, which {relation} the source "
                    f"directory {read!r}: choose an OUT_DIR outside IN_DIR's {source}/"
                )


class Locked(Refused):
    """Another command is writing into OUT."""


def _lock_holder(fd: int) -> str:
    try:
        return os.pread(fd, 32, 0).decode("ascii", "replace").strip() or "unknown"
    except OSError:
        return "unknown"


@contextmanager
def exclusive(out_dir: str, purpose: str = "writing") -> Iterator[None]:
    """Holds OUT's lock for the block (OUT must exist); Locked at once if another
    process holds it, naming that process."""
    path = os.path.join(out_dir, LOCK_NAME)
    # The lock file is the one file not written through files.py: a lock lives on
    # one inode, and the write path's rename would give a second run a fresh inode
    # to lock while the first still holds the old one. It holds only a pid.
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    while True:
        fd = os.open(path, flags, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            holder = _lock_holder(fd)
            os.close(fd)
            if exc.errno not in (errno.EAGAIN, errno.EACCES):
                raise
            raise Locked(
                f"{out_dir!r} is being written by another kelvorin command (process id {holder}); "
                f"wait for it to end before {purpose} it"
            ) from None
        # The holder before us removes the file when it ends; if we locked that
        # removed file, our lock guards nothing: open the new one.
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            same = False
        if same:
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode("ascii"), 0)
        yield
    finally:
        os.remove(path)  # while still holding it: see the check above
        os.close(fd)


def temporary_files(root: str) -> list[str]:
    """Temporary files of the write path in OUT and its output directories."""
    found = [os.path.join(root, name) for name in _names(root) if is_temporary(name)]
    for output in OUTPUT_DIRS:
        for directory, _, names in os.walk(os.path.join(root, output)):
            found.extend(os.path.join(directory, name) for name in names if is_temporary(name))
    return sorted(found)


def _names(directory: str) -> list[str]:
    try:
        return os.listdir(directory)
    except FileNotFoundError:
        return []


def remove_stale_temporaries(out_dir: str) -> int:
    """Removes what killed runs left half written; only under OUT's lock, where no
    other writer can be at work. Returns how many files went."""
    stale = temporary_files(out_dir)
    for path in stale:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
    return len(stale)


def refuse_destructive(in_dir: str, out_dir: str, names: Iterable[str]) -> None:
    """Refused when the run would write over its sources or outside OUT."""
    check_entry_names(names)
    check_paths(in_dir, out_dir)


@contextmanager
def sole_writer(out_dir: str) -> Iterator[None]:
    """The run's hold on OUT for the block: makes OUT, locks it, and clears what
    killed runs left half written."""
    os.makedirs(out_dir, exist_ok=True)
    with exclusive(out_dir):
        remove_stale_temporaries(out_dir)
        yield
