"""How a run's work is cut into pieces and how a worker's OpenCV threads are sized.

A piece of work is one entry at a run of consecutive angles of the walk
(`Piece`). Whole entries are the natural piece, but with few entries, or a
number of them that leaves the last round of workers half empty, cores would
sit idle at the end: 8 large pictures on 15 cores keep 7 cores idle from the
start, and 48 entries on 15 workers take 4 rounds for 3.2 rounds of work. So
`plan` splits entries into chunks of angles when that ends the run sooner,
judged by simulating the pool on the pieces' sizes.

What cannot be balanced by splitting is balanced by threads: `CoreShare` gives
a worker the cores that the unfinished pieces leave free, through OpenCV's own
thread pool, once fewer pieces than workers remain.
"""

from __future__ import annotations

import heapq
import multiprocessing
from dataclasses import dataclass
from typing import Any, Sequence

from kelvorin_cli.pool import Tally

# A piece costs about a tenth of an output more than its outputs: its one
# decode of the source (8-10% of an output's work, see bench/) and its start.
PIECE_OVERHEAD = 0.1
# With this many pieces per worker the last round is short anyway; more
# candidates are not worth simulating.
MAX_PIECES_PER_WORKER = 16


@dataclass(frozen=True)
class Piece:
    """One entry at the run's angles ``angles`` (indices into ``naming.run_angles``)."""

    entry: str
    angles: range


def chunks(count: int, parts: int) -> list[range]:
    """range(count) cut into `parts` runs of consecutive indices, the longer first."""
    size, longer = divmod(count, parts)
    bounds = [0]
    for k in range(parts):
        bounds.append(bounds[-1] + size + (k < longer))
    return [range(a, b) for a, b in zip(bounds, bounds[1:]) if a < b]


def makespan(sizes: Sequence[int], workers: int) -> float:
    """When a pool of `workers` that takes the next piece as soon as it is free
    ends the pieces of these sizes (in outputs), in submission order."""
    free_at = [0.0] * min(workers, len(sizes))
    for size in sizes:
        heapq.heappush(free_at, heapq.heappop(free_at) + size + PIECE_OVERHEAD)
    return max(free_at, default=0.0)


def plan(entries: Sequence[str], per_entry: int, workers: int) -> list[Piece]:
    """The pieces of a run: every entry cut into the same number of chunks of
    angles, the number whose simulated run ends first (the fewest pieces on a
    tie), longest pieces first so that the short ones fill the end."""
    if not entries or per_entry == 0:
        return []
    best_parts, best_time = 1, makespan([per_entry] * len(entries), workers)
    limit = max(len(entries), MAX_PIECES_PER_WORKER * workers)
    for parts in range(2, per_entry + 1):
        if len(entries) * parts > limit:
            break
        sizes = sorted([len(c) for c in chunks(per_entry, parts)] * len(entries), reverse=True)
        time = makespan(sizes, workers)
        if time < best_time:
            best_parts, best_time = parts, time
    pieces = [Piece(entry, c) for entry in entries for c in chunks(per_entry, best_parts)]
    # Stable: an entry's chunks keep their angle order, as the walk's would.
    return sorted(pieces, key=lambda p: -len(p.angles))


class CoreShare:
    """OpenCV threads for a worker: the cores left to the pieces not finished yet.

    While at least as many pieces remain as there are workers, each worker
    gets ``cpus // workers`` (one each when there is a worker per core); once
    fewer remain, the running ones share all the cores. Each worker counts the
    pieces it finished in its own slot of a `Tally`, which nobody locks.
    Workers ask again before each output.
    """

    def __init__(self, pieces: int, cpus: int, workers: int, context: Any = multiprocessing) -> None:
        self.pieces = pieces
        self.cpus = cpus
        self.workers = workers
        self._finished = Tally(context, workers)  # pieces finished, by worker

    @property
    def unfinished(self) -> int:
        return self.pieces - self._finished.total()

    def threads(self) -> int:
        running: int = min(self.unfinished, self.workers)
        return max(1, self.cpus // max(1, running))

    def finished_one(self, worker: int) -> None:
        self._finished.add(worker)
