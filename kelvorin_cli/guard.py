"""What a rotate run refuses before it writes anything, and the lock that makes it OUT's only writer.

Refused (exit 2, one line, nothing written):
- an OUT whose output directories are, contain, or lie inside the source
  directories of IN (OUT == IN grows the dataset with every run and overwrites
  sources that happen to be named like outputs), compared by device and inode
  so that symbolic links and bind mounts cannot hide it;
- an OUT (or an output directory in it) that exists and is not a directory;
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
import secrets
import stat
from contextlib import contextmanager
from typing import Callable, Iterable, Iterator

from kelvorin_cli.files import LEFT, check_target, in_use, is_temporary, kind_of, require_regular, temporary_name
from kelvorin_cli.settings import RECORD_NAME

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


# Where a path is: (st_dev, st_ino) of its nearest existing directory, and the
# names below that which do not exist yet. Two spellings of one place (a
# symbolic link, a bind mount, a second mount of the same file system) have
# the same key; a path that does not exist yet keys through its existing part.
Place = tuple[int, int, tuple[str, ...]]


def _places(path: str) -> list[Place]:
    """The keys of `path` and of each of its ancestors, `path`'s first."""
    parts = os.path.realpath(path).split(os.sep)
    prefixes = [os.sep.join(parts[:n]) or os.sep for n in range(len(parts), 0, -1)]
    places: list[Place] = []
    missing: list[str] = []
    for prefix in prefixes:
        try:
            st = os.stat(prefix)
        except OSError:
            missing.append(prefix)
            continue
        here = (st.st_dev, st.st_ino)
        # Each missing path below this one keys through it.
        for absent in missing:
            tail = tuple(absent[len(prefix):].strip(os.sep).split(os.sep))
            places.append((*here, tail))
        missing = []
        places.append((*here, ()))
    return places


def _overlap(written: list[Place], read: list[Place]) -> str | None:
    """How the directory of keys `written` relates to that of `read` when one
    holds the other, else None."""
    if written[0] == read[0]:
        return "is"
    if read[0] in written[1:]:
        return "is inside"
    if written[0] in read[1:]:
        return "contains"
    return None


def check_paths(in_dir: str, out_dir: str) -> None:
    """Refuses an OUT that would write over, into or around IN's sources.
    Directories compare by identity (device and inode), not by name, so that
    no alias of IN (a symbolic link, a bind mount) passes as another place."""
    sources = [(source, os.path.join(in_dir, source)) for source in SOURCE_DIRS]
    read_places = {source: _places(path) for source, path in sources}
    for output in OUTPUT_DIRS:
        written = os.path.join(out_dir, output)
        written_places = _places(written)
        for source, read in sources:
            relation = _overlap(written_places, read_places[source])
            if relation is not None:
                raise Refused(
                    f"OUT_DIR {out_dir!r} would write {os.path.realpath(written)!r}, which {relation} the source "
                    f"directory {os.path.realpath(read)!r}: choose an OUT_DIR outside IN_DIR's {source}/"
                )


def check_out_dir(out_dir: str) -> None:
    """OUT and the directories a run makes in it must be directories, or not exist yet."""
    for path in (out_dir, *(os.path.join(out_dir, d) for d in OUTPUT_DIRS)):
        if os.path.lexists(path) and not os.path.isdir(path):
            what = kind_of(os.lstat(path).st_mode)
            raise Refused(f"OUT_DIR {out_dir!r}: {path!r} is {what}, not a directory")


def _nearest_directory(path: str) -> str:
    path = os.path.abspath(path)
    while not os.path.isdir(path):
        path = os.path.dirname(path)
    return path


def check_name_lengths(
    out_dir: str, stems: Iterable[str], angles_of: Callable[[str], Iterable[int | float]]
) -> None:
    """Refuses entries whose output names the file system cannot hold, before
    any other entry is written: the longest name written is a temporary,
    ``.{stem}_{angle}.{16 hex}.tmp.jpg`` (masks' ``.png`` as long), for the
    angles `angles_of(stem)`."""
    directory = _nearest_directory(os.path.join(out_dir, "JPEGImages"))
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        return  # the file system states no limit
    for stem in stems:
        widest = max((str(angle) for angle in angles_of(stem)), key=lambda a: len(os.fsencode(a)), default="0")
        name = temporary_name(f"{stem}_{widest}.jpg")
        if len(os.fsencode(name)) > limit:
            raise Refused(
                f"entry {stem!r}: its output {stem}_{widest}.jpg is written under a {len(os.fsencode(name))}-byte "
                f"temporary name, beyond the {limit}-byte file name limit in {directory!r}: shorten the entry's name"
            )


def check_out_files(out_dir: str, lists: Iterable[str]) -> None:
    """NotRegularFile, before anything is written, where OUT holds something
    other than a regular file at a name that a run writes whatever its entries
    do: its lock, its record, the lists of ImageSets/ (`lists`, relative)."""
    for path in (LOCK_NAME, RECORD_NAME, *(os.path.join("ImageSets", relative) for relative in lists)):
        check_target(os.path.join(out_dir, path))


class Locked(Refused):
    """Another command is writing into OUT."""


def _lock_holder(fd: int) -> str:
    try:
        return (os.pread(fd, 64, 0).decode("ascii", "replace").split() or ["unknown"])[0]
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
    flags = os.O_RDWR | os.O_CREAT | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    while True:
        check_target(path)  # a FIFO or a device there is not ours to lock, truncate and remove
        fd = os.open(path, flags, 0o644)
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):  # appeared since the check
            os.close(fd)
            require_regular(path, mode, LEFT)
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
        # The holder's process id, and a token of this holding: a cluster's
        # tasks tell by it that their run still holds OUT (worker.Lease).
        os.pwrite(fd, f"{os.getpid()} {secrets.token_hex(8)}\n".encode("ascii"), 0)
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
    """Removes what killed runs left half written, under OUT's lock; a temporary
    file whose writer is at work (a module call writing into OUT from another
    process, say) is left to it. Returns how many files went."""
    removed = 0
    for path in temporary_files(out_dir):
        if in_use(path):
            continue
        try:
            os.remove(path)
            removed += 1
        except FileNotFoundError:
            pass
    return removed


def refuse_destructive(in_dir: str, out_dir: str, names: Iterable[str]) -> None:
    """Refused when the run would write over its sources or outside OUT."""
    check_entry_names(names)
    check_out_dir(out_dir)
    check_paths(in_dir, out_dir)


@contextmanager
def sole_writer(out_dir: str) -> Iterator[None]:
    """The run's hold on OUT for the block: makes OUT, locks it, and clears what
    killed runs left half written."""
    os.makedirs(out_dir, exist_ok=True)
    with exclusive(out_dir):
        remove_stale_temporaries(out_dir)
        yield
