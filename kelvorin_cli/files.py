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
"""

from __future__ import annotations

import os
import secrets
from contextlib import contextmanager
from typing import BinaryIO, Iterator

TEMPORARY_MARK = ".tmp"

# O_NOFOLLOW: a symbolic link planted at the temporary name is refused, not followed.
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def temporary_name(final_name: str) -> str:
    """A hidden name for a file on its way to `final_name`, unique to this writer."""
    stem, ext = os.path.splitext(final_name)
    return f".{stem}.{secrets.token_hex(8)}{TEMPORARY_MARK}{ext}"


def is_temporary(file_name: str) -> bool:
    """Whether `file_name` is a temporary file of this write path (or of the walk's)."""
    stem = os.path.splitext(file_name)[0]
    return file_name.startswith(".") and stem.endswith(TEMPORARY_MARK)


def sync_directory(directory: str) -> None:
    """Makes the renames into `directory` durable."""
    fd = os.open(directory or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextmanager
def atomic_file(path: str | os.PathLike[str], sync_dir: bool = True) -> Iterator[BinaryIO]:
    """Opens a private temporary file for `path`; on a clean exit it is synced and
    renamed onto `path`, on an exception it is removed and `path` is untouched."""
    directory, final_name = os.path.split(os.fspath(path))
    while True:
        temporary = os.path.join(directory, temporary_name(final_name))
        try:
            fd = os.open(temporary, _CREATE_FLAGS, 0o666)
            break
        except FileExistsError:  # another writer's token: draw again
            continue
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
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
