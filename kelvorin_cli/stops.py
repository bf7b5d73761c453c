"""How the stop signals (Ctrl-C's SIGINT, SIGTERM, SIGHUP) reach a run.

While the command runs, each becomes `Terminated`, an interrupt the run
handles as Ctrl-C: the outputs being written are finished and the command
exits 128 + the signal. Where an interrupt raised at any moment could land in
the middle of a pipe's message or of a lock (the local pool's loop), the
signals are only recorded and the loop asks for them (`recorded_signals`).
A signal ignored when the command started (nohup) stays ignored.

Kept apart from the run's machinery so that the command sets its handlers
before it loads NumPy and OpenCV. An interrupt raised inside their imports
is lost: OpenCV's import swallows it, NumPy's turns it into an ImportError
("numpy.core.multiarray failed to import"). So while they load the signals
wait (`deferred_signals`) and are raised once the imports are done.
"""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from typing import Any, Iterator, Sequence

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Terminated(KeyboardInterrupt):
    """A stop signal (SIGINT, SIGTERM, SIGHUP) reached the command: the run stops as after Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def signal_number(interrupt: KeyboardInterrupt) -> int:
    """The signal behind an interrupt: SIGINT for Ctrl-C."""
    return getattr(interrupt, "signum", signal.SIGINT)


@contextmanager
def stop_signals() -> Iterator[None]:
    """For the block, every stop signal not ignored raises `Terminated`."""

    def stop(signum: int, frame: Any) -> None:
        raise Terminated(signum)

    with _handled(STOP_SIGNALS, stop):
        yield


@contextmanager
def deferred_signals() -> Iterator[None]:
    """For the block (the imports of a command's libraries), the stop signals
    are recorded; the first is raised as `Terminated` when the block ends."""
    with recorded_signals() as received:
        yield
    if received:
        raise Terminated(received[0])


@contextmanager
def _handled(signums: Sequence[int], handler: Any) -> Iterator[None]:
    """`handler` for those of `signums` not ignored, for the block (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may set handlers (main() called from a thread)
        return
    previous = {
        signum: signal.signal(signum, handler) for signum in signums if signal.getsignal(signum) is not signal.SIG_IGN
    }
    try:
        yield
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)


@contextmanager
def recorded_signals() -> Iterator[list[int]]:
    """For the block, SIGINT, SIGTERM and SIGHUP are only recorded, in the
    list given: raised as an interrupt they could land in the middle of a
    pipe's message or a lock of the pool, which the loop instead asks between
    two waits."""
    received: list[int] = []
    with _handled(STOP_SIGNALS, lambda signum, frame: received.append(signum)):
        yield received
