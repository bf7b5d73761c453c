"""The local pool of worker processes: forked once, a pipe each, nothing shared that locks.

A worker gets one task at a time over its own pipe and sends its result back
the same way; the parent hands it the next task when the result is in (the
pool that `kelvorin_cli.schedule.plan` simulates). The parent notices a
worker's end through its process's sentinel, whatever ended it, so a worker
killed at any moment (the out-of-memory killer) costs the task it ran and
never blocks the parent: there is no shared queue, lock or future a dead
process could leave held or half updated. Stopping needs no cancellation
either: the parent stops handing out tasks, waits a bounded time for the
running ones and kills what is left (the write path leaves at most private
temporary files, which the next run sweeps).

Workers end with the parent: on Linux the kernel kills a worker the moment
the parent dies (a parent-death signal, set right after the fork); elsewhere
a worker leaves once it finds its parent gone, between two tasks.
"""

from __future__ import annotations

import ctypes
import os
import pickle
import signal
import time
from collections import deque
from dataclasses import dataclass
from multiprocessing.connection import wait
from typing import Any, Callable, Sequence

from kelvorin_cli.stops import STOP_SIGNALS

IDLE_POLL = 0.2  # seconds between an idle worker's looks at its parent and at `leaving`
WAKE = 0.1  # seconds between the parent's looks at `grace` while it waits for results
_PR_SET_PDEATHSIG = 1


def _prctl() -> Any:
    try:
        function = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    function.restype = ctypes.c_int
    return function


_PRCTL = _prctl()


def end_with_parent(parent: int) -> None:
    """SIGKILL for this process as soon as its parent `parent` dies (Linux);
    at once if it died before this call."""
    if _PRCTL is not None:
        _PRCTL(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:  # gone between the fork and the call above
        os._exit(1)


def ended(exitcode: int | None) -> str:
    """How a worker process ended, in words."""
    if exitcode is None:
        return "it ended"
    if exitcode < 0:
        name = signal.Signals(-exitcode).name
        return f"killed by {name}" + (" (out of memory?)" if -exitcode == signal.SIGKILL else "")
    return f"exit status {exitcode}"


class Tally:
    """Counts kept by the workers of a pool, `kinds` of them a worker, in
    memory shared with the parent; made before the workers fork. Each worker
    adds only to its own slots and nobody takes a lock, so a worker killed at
    any moment (the out-of-memory killer) leaves nothing held for the parent
    or the others, and what it had counted stays counted."""

    def __init__(self, context: Any, workers: int, kinds: int = 1) -> None:
        self._kinds = kinds
        self._counts = context.RawArray("q", kinds * workers)

    def add(self, worker: int, kind: int = 0) -> None:
        self._counts[self._kinds * worker + kind] += 1

    def total(self, kind: int = 0) -> int:
        return sum(self._counts[kind::self._kinds])


@dataclass
class _Worker:
    process: Any
    conn: Any  # the parent's end of the worker's pipe
    task: int | None = None  # the index of the task it runs
    alive: bool = True


class Pool:
    """`count` forked worker processes, each running ``initializer(slot,
    *initargs)`` once and then ``function(*args, **kwargs)`` for each task it
    is given; `leaving()`, asked in the worker, says the worker should end
    after its current task (a signal told it to)."""

    def __init__(
        self, context: Any, count: int, function: Callable[..., Any], initializer: Callable[..., None],
        initargs: Sequence[Any], leaving: Callable[[], bool],
    ) -> None:
        self._workers: list[_Worker] = []
        parent = os.getpid()
        # Blocked across the forks, so that no handler of the parent's runs in
        # a child before the worker has set its own (a handler that raises
        # there would unwind the parent's stack in the child); the child
        # unblocks them, and a signal that came meanwhile reaches its handler.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            for slot in range(count):
                parent_end, child_end = context.Pipe()
                others = [w.conn for w in self._workers]
                process = context.Process(
                    target=_serve, name=f"kelvorin-worker-{slot}", daemon=True,
                    args=(child_end, others, parent, mask, function, initializer, (slot, *initargs), leaving),
                )
                process.start()
                child_end.close()
                self._workers.append(_Worker(process, parent_end))
        except BaseException:
            self.close(0)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def run(
        self, tasks: Sequence[tuple[tuple[Any, ...], dict[str, Any]]], collect: Callable[[int, Any], None],
        lost: Callable[[int, str], None], grace: Callable[[], float | None], poll: Callable[[], None],
    ) -> None:
        """Runs the tasks, each ``(args, kwargs)``, in order on the free workers.
        `collect(index, result)` gets each result, or the exception the task
        raised; `lost(index, how)` each task whose worker ended inside it (or,
        when every worker has gone, the next task). `grace()`, asked between
        results, is None while the run goes on; once it gives a number, no
        further task starts and the running ones get that many seconds more
        before their workers are killed. `poll()` is called now and then."""
        queue = deque(range(len(tasks)))
        deadline: float | None = None
        while True:
            wanted = grace()
            if wanted is not None:
                queue.clear()
                deadline = min(deadline or float("inf"), time.monotonic() + wanted)
            for worker in self._workers:
                if queue and worker.alive and worker.task is None:
                    self._hand(worker, queue.popleft(), tasks, lost)
            busy = [w for w in self._workers if w.task is not None]
            if not busy:
                alive = any(w.alive for w in self._workers)
                if queue and not alive:
                    lost(queue.popleft(), "no worker process is left")
                    continue
                if not queue:
                    return
                continue
            if deadline is not None and time.monotonic() >= deadline:
                for worker in busy:
                    self._kill(worker)  # its task stays unfinished: the run stops anyway
                    worker.task = None
                return
            self._wait(busy, collect, lost)
            poll()

    def _hand(self, worker: _Worker, index: int, tasks: Sequence[Any], lost: Callable[[int, str], None]) -> None:
        worker.task = index
        try:
            worker.conn.send(tasks[index])
        except OSError:  # it is gone; its sentinel tells how
            self._bury(worker, lost)

    def _wait(self, busy: list[_Worker], collect: Callable[[int, Any], None], lost: Callable[[int, str], None]) -> None:
        by_handle: dict[Any, _Worker] = {}
        for worker in self._workers:
            if worker.alive:
                by_handle[worker.process.sentinel] = worker
        for worker in busy:
            by_handle[worker.conn] = worker
        for handle in wait(list(by_handle), timeout=WAKE):
            worker = by_handle[handle]
            if not worker.alive:
                continue
            if worker.task is not None and worker.conn.poll():
                try:
                    result = worker.conn.recv()
                except (EOFError, OSError, pickle.UnpicklingError):  # it died while sending
                    self._bury(worker, lost)
                    continue
                index, worker.task = worker.task, None
                collect(index, result)
            if handle is worker.process.sentinel:
                self._bury(worker, lost)

    def _bury(self, worker: _Worker, lost: Callable[[int, str], None]) -> None:
        """A worker that ended (or whose pipe broke): its running task is lost."""
        worker.alive = False
        worker.process.join(1)
        if worker.process.exitcode is None:
            self._kill(worker)
        if worker.task is not None:
            index, worker.task = worker.task, None
            lost(index, ended(worker.process.exitcode))
        worker.conn.close()

    def _kill(self, worker: _Worker) -> None:
        worker.alive = False
        worker.process.kill()
        worker.process.join()

    def close(self, timeout: float) -> None:
        """Ends every worker: told to, then after `timeout` seconds killed."""
        for worker in self._workers:
            if worker.alive:
                try:
                    worker.conn.send(None)
                except OSError:
                    pass
        deadline = time.monotonic() + timeout
        for worker in self._workers:
            if worker.alive:
                worker.process.join(max(0.0, deadline - time.monotonic()))
                if worker.process.exitcode is None:
                    self._kill(worker)
                worker.alive = False
            if not worker.conn.closed:
                worker.conn.close()


def _serve(
    conn: Any, others: list[Any], parent: int, mask: Any, function: Callable[..., Any],
    initializer: Callable[..., None], initargs: tuple[Any, ...], leaving: Callable[[], bool],
) -> None:
    """A worker's life: set up, then one task after another until told to end."""
    end_with_parent(parent)
    for other in others:  # the parent's ends of the pipes of the workers forked before
        other.close()
    initializer(*initargs)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    while not leaving():
        if not conn.poll(IDLE_POLL):
            if os.getppid() != parent:
                return
            continue
        try:
            task = conn.recv()
        except EOFError:
            return
        if task is None:
            return
        args, kwargs = task
        try:
            result = function(*args, **kwargs)
        except Exception as exc:
            result = exc
        try:
            conn.send(result)
        except (pickle.PicklingError, TypeError, AttributeError) as exc:  # nothing sent yet: say why
            conn.send(RuntimeError(f"the worker could not send its result: {exc}"))
        except OSError:  # the parent is gone
            return
