"""How much memory a piece of work takes, and how many pieces the machine holds at once.

Measured on one piece of one entry at every 45 degrees (a worker's peak RSS
less its start): 21 MB for 1000x750, 62 MB for 2000x1500, 184 MB for
4000x3000, 704 MB for 8000x6000. The decoded source, the turned canvas (at
45 degrees at most (w + h)^2 / 2 pixels), the kernel's padded copy and the
encoder's buffer make that about twice the source and the largest canvas
together, which `piece_bytes` estimates from above.
"""

from __future__ import annotations

import os
from typing import Iterable

from PIL import Image

from kelvorin_cli.guard import Refused

# The command plans a piece's memory itself (`memory_problem`), naming the
# entry; Pillow's own refusal of a picture above 179 million pixels names
# none, and would stop a run (or its check) that the machine can hold.
Image.MAX_IMAGE_PIXELS = None

CHANNELS = 3  # the walk decodes in colour
SLACK = 16 << 20  # the encoder's and the annotation's own, whatever the picture
# What a forked worker adds beyond its piece: its interpreter and modules are
# the parent's pages, shared until written.
WORKER_BYTES = 32 << 20


def piece_bytes(width: int, height: int) -> int:
    """The peak memory of a piece of an entry whose image is `width` x `height`."""
    canvas = (width + height) ** 2 // 2
    return 2 * CHANNELS * (width * height + canvas) + SLACK


def available_bytes() -> int | None:
    """The memory the machine can give without swapping (Linux's MemAvailable)."""
    try:
        with open("/proc/meminfo", encoding="ascii") as stream:
            for line in stream:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def workers_that_fit(jobs: int, sizes: Iterable[tuple[str, tuple[int, int]]], available: int | None = None) -> int:
    """How many of `jobs` workers can each run the largest piece at once;
    Refused, naming the entry, if even one cannot."""
    available = available_bytes() if available is None else available
    largest = max(((piece_bytes(w, h), entry, (w, h)) for entry, (w, h) in sizes), default=None)
    if available is None or largest is None:
        return jobs
    need, entry, (width, height) = largest
    problem = memory_problem(width, height, available)
    if problem is not None:
        raise Refused(f"entry {os.path.splitext(entry)[0]!r}: {problem}")
    return max(1, min(jobs, available // (need + WORKER_BYTES)))


def memory_problem(width: int, height: int, available: int | None) -> str | None:
    """Why a piece of a `width` x `height` picture cannot run in `available`
    bytes (None: not known) even alone; None if it can."""
    need = piece_bytes(width, height)
    if available is None or need + WORKER_BYTES <= available:
        return None
    return (f"its {width}x{height} image takes about {_gb(need)} to rotate, "
            f"more than the {_gb(available)} of memory available")


def _gb(count: int) -> str:
    return f"{count / 1e9:.1f} GB"
