"""What a rotate run refuses before it writes anything, and the lock that makes it OUT's only writer.

Refused (exit 2, one line, nothing written):
- an OUT whose output directories are, contain, or lie inside the source
  directories of IN (OUT == IN grows the dataset with every run and overwrites
  sources that happen to be named like outputs), compared by device and inode
  so that symbolic links and bind mounts cannot hide it;
- an OUT (or an output directory in it) that exists and is not a directory;
- an OUT that holds a dataset the command did not write: output directories
  with files in them and no run record (IN and OUT swapped, say), whose
  lists and images a run would replace;
- a directory the run writes into, at any depth below OUT, that is not a
  directory of OUT's own: a symbolic link (to IN's lists, to another
  project) or an alias of one of IN's directories (a bind mount);
- anything but a regular file (a link, FIFO, device, directory) at the name
  of one of the run's outputs: it is neither skipped nor replaced;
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

from kelvorin_cli.errors import KelvorinError, UsageError
from kelvorin_cli.files import LEFT, check_target, in_use, is_temporary, kind_of, require_regular, temporary_name
from kelvorin_cli.layout import ANNOTATIONS, DATASET_FOLDERS, IMAGES, LISTS, LOCK_NAME, MASK_FOLDERS, RECORD_NAME


class Refused(UsageError, ValueError):
    """A run that would destroy data or cannot be counted; found before writing anything."""


class Failed(KelvorinError):
    """A failure said in the user's terms: its line shows no exception type."""

    shows_type = False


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
    sources = [(source, os.path.join(in_dir, source)) for source in DATASET_FOLDERS]
    read_places = {source: _places(path) for source, path in sources}
    for output in DATASET_FOLDERS:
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
    for path in (out_dir, *(os.path.join(out_dir, d) for d in DATASET_FOLDERS)):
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
    directory = _nearest_directory(os.path.join(out_dir, IMAGES))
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
    for path in (LOCK_NAME, RECORD_NAME, *(os.path.join(LISTS, relative) for relative in lists)):
        check_target(os.path.join(out_dir, path))


def _holds_files(directory: str) -> bool:
    """Whether `directory` holds, at any depth, anything but directories and
    hidden names (a run's temporary files are hidden; a dataset's are not)."""
    try:
        entries = os.scandir(directory)
    except (FileNotFoundError, NotADirectoryError):
        return False
    with entries:  # read only as far as the first file
        return any(
            not entry.name.startswith(".") and (not entry.is_dir(follow_symlinks=False) or _holds_files(entry.path))
            for entry in entries
        )


def check_owned(out_dir: str) -> None:
    """Refuses an OUT that holds a dataset the command did not write: its
    output directories hold files, and it has no run record (which a run
    writes before its first output). An empty OUT, or the OUT of a run
    (a resume), passes."""
    record = os.path.join(out_dir, RECORD_NAME)
    try:
        require_regular(record, os.lstat(record).st_mode, LEFT)
        return
    except (FileNotFoundError, NotADirectoryError):
        pass
    held = [f"{d}/" for d in DATASET_FOLDERS if _holds_files(os.path.join(out_dir, d))]
    if held:
        what = ", ".join(held[:-1]) + (" and " if len(held) > 1 else "") + held[-1]
        raise Refused(
            f"OUT_DIR {out_dir!r} holds a dataset that kelvorin rotate did not write ({what} with files, "
            f"and no {RECORD_NAME}): are IN_DIR and OUT_DIR swapped? Give a new or empty OUT_DIR; "
            "nothing was written"
        )


def write_directories(lists: Iterable[str]) -> list[str]:
    """The directories of OUT that a run writes into, relative to OUT, each
    after its parent: the output directories and the folders of the lists
    `lists` (relative to ImageSets/)."""
    found = dict.fromkeys(DATASET_FOLDERS)
    for relative in lists:
        parts = os.path.dirname(relative).split(os.sep) if os.path.dirname(relative) else []
        for depth in range(1, len(parts) + 1):
            found.setdefault(os.path.join(LISTS, *parts[:depth]))
    return sorted(found, key=lambda d: (d.count(os.sep), d))


def _identities(in_dir: str) -> dict[tuple[int, int], str]:
    """(st_dev, st_ino) of IN's source directories and of every directory
    below them, with its path."""
    found: dict[tuple[int, int], str] = {}
    for source in DATASET_FOLDERS:
        for directory, _, _ in os.walk(os.path.join(in_dir, source)):
            try:
                st = os.stat(directory)
            except OSError:
                continue
            found.setdefault((st.st_dev, st.st_ino), directory)
    return found


def check_directories(in_dir: str, out_dir: str, lists: Iterable[str]) -> None:
    """Refuses a run unless every directory it writes into (`write_directories`)
    is free or a real directory of OUT's own: looked at without following
    links, from OUT down, and compared by identity with IN's directories, so
    that no link or bind mount below OUT leads the writes elsewhere."""
    sources = _identities(in_dir)
    for relative in write_directories(lists):  # a parent is refused before its link is followed
        path = os.path.join(out_dir, relative)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue  # a run makes it
        if stat.S_ISLNK(st.st_mode):
            raise Refused(
                f"OUT_DIR {out_dir!r}: {path!r} is a symbolic link to {os.readlink(path)!r}; kelvorin rotate "
                f"writes only into directories of OUT_DIR's own{LEFT}"
            )
        if not stat.S_ISDIR(st.st_mode):
            raise Refused(f"OUT_DIR {out_dir!r}: {path!r} is {kind_of(st.st_mode)}, not a directory{LEFT}")
        alias = sources.get((st.st_dev, st.st_ino))
        if alias is not None:
            raise Refused(
                f"OUT_DIR {out_dir!r}: {path!r} is the source directory {alias!r} under another name "
                f"(a bind mount?){LEFT}"
            )


# The folders of the run's outputs, with the extension each holds.
_OUTPUT_FILES = ((IMAGES, ".jpg"), (ANNOTATIONS, ".xml"), *((folder, ".png") for folder in MASK_FOLDERS))


def check_output_names(out_dir: str, stems: Iterable[str], outputs_of: Callable[[str], Iterable[str]]) -> None:
    """NotRegularFile, before anything is written, where OUT holds anything
    but a regular file at the name of an output of the entries `stems`
    (`outputs_of(stem)`: the names of its outputs, without extension). One
    listing of each output folder: only what is not a regular file there is
    looked up."""
    entries = set(stems)
    outputs: dict[str, set[str]] = {}
    for folder, ext in _OUTPUT_FILES:
        try:
            found = list(os.scandir(os.path.join(out_dir, folder)))
        except (FileNotFoundError, NotADirectoryError):
            continue
        for item in found:
            if item.is_file(follow_symlinks=False):  # the listing's file type: no call per file
                continue
            name, item_ext = os.path.splitext(item.name)
            if item_ext != ext:
                continue
            entry = name.rpartition("_")[0]
            if entry not in entries:
                continue
            if entry not in outputs:
                outputs[entry] = set(outputs_of(entry))
            if name in outputs[entry]:
                check_target(item.path)


def refuse_foreign(
    in_dir: str, out_dir: str, names: Iterable[str], lists: Iterable[str],
    outputs_of: Callable[[str], Iterable[str]],
) -> None:
    """Refused when the run would write into what OUT holds of someone else's:
    a directory that is not OUT's own, an object at an output's name that is
    no regular file, a dataset without a run record. After `refuse_destructive`."""
    check_directories(in_dir, out_dir, lists)
    check_output_names(out_dir, (os.path.splitext(n)[0] for n in names), outputs_of)
    check_owned(out_dir)


class Locked(Refused):
    """Another command is writing into OUT."""


def _holding(fd: int) -> str:
    """What the lock file open as `fd` says of its holding: the holder's
    process id and a token of that holding ("" if it says nothing)."""
    try:
        return os.pread(fd, 64, 0).decode("ascii", "replace").strip()
    except OSError:
        return ""


def lock_holding(out_dir: str) -> str | None:
    """The holding of OUT's lock (`_holding`); None once nobody holds it,
    however the holder ended: a command holds it for its whole run, and the
    kernel drops the lock with its process. For a cluster's workers, which are
    no children of the command and outlive it (worker.Lease)."""
    try:
        fd = os.open(os.path.join(out_dir, LOCK_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None  # the command removes it as it ends
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return None
    except BlockingIOError:
        return _holding(fd)
    finally:
        os.close(fd)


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
            holder = (_holding(fd).split() or ["unknown"])[0]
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
        # tasks tell by it that their run still holds OUT (`lock_holding`).
        os.pwrite(fd, f"{os.getpid()} {secrets.token_hex(8)}\n".encode("ascii"), 0)
        yield
    finally:
        os.remove(path)  # while still holding it: see the check above
        os.close(fd)


def temporary_files(root: str) -> list[str]:
    """Temporary files of the write path in OUT and its output directories."""
    found = [os.path.join(root, name) for name in _names(root) if is_temporary(name)]
    for output in DATASET_FOLDERS:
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
