"""The Dask cluster of a run: reaching its scheduler, and noticing when it has no workers or no scheduler.

Dask retries a scheduler address that refuses or does not resolve for its
whole connect timeout, then fails with a traceback from the half-made
client's ``__del__``; a cluster that has lost every worker keeps a run
waiting for ever; and a scheduler that dies cancels every future, while the
client logs each failed reconnection with its traceback. The command says
each in one line instead.
"""

from __future__ import annotations

import importlib
import logging
import socket
import sys
import time
from typing import Any

from kelvorin_cli.guard import Failed, Refused

DEFAULT_WORKER_TIMEOUT = 300.0  # seconds without any worker before a run fails
NOTICE_AFTER = 30.0  # seconds without any worker before the run says so


EXAMPLE = "tcp://10.0.0.5:8786"


def check_address(address: str) -> None:
    """Refused at once for an address that cannot name a cluster's scheduler:
    an empty one (Dask would read it as a local default), an in-process one
    (this process runs no scheduler: Dask waits out its timeout, then fails
    with a traceback), one of a protocol Dask does not know, or one without a
    place."""
    from distributed.comm.addressing import parse_address
    from distributed.comm.registry import get_backend

    if not address.strip():
        raise Refused(f"--scheduler {address!r}: give the address of the cluster's scheduler, e.g. {EXAMPLE}")
    try:
        protocol, location = parse_address(address)
        get_backend(protocol)
    except ValueError as exc:
        raise Refused(f"--scheduler {address!r}: {' '.join(str(exc).split())}") from None
    if protocol == "inproc":
        raise Refused(
            f"--scheduler {address!r}: an inproc:// address is a scheduler inside this process, which runs "
            f"none; give the address of the cluster's scheduler, e.g. {EXAMPLE}"
        )
    if not location.strip():
        raise Refused(f"--scheduler {address!r}: the address names no host, e.g. {EXAMPLE}")


def check_reachable(address: str) -> None:
    """Fails at once where a TCP scheduler address cannot work; other protocols
    (tls://, ucx://) are left to Dask."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        protocol, location = parse_address(address)
        if protocol != "tcp":
            return
        host, port = parse_host_port(location)
    except ValueError as exc:
        raise Failed(f"--scheduler {address!r}: {exc}") from None
    try:
        socket.create_connection((host, port), timeout=5).close()
    except OSError as exc:
        reason = exc.strerror or str(exc) or type(exc).__name__
        raise Failed(f"cannot reach the Dask scheduler at {address!r}: {reason}") from None


class SchedulerLost(Failed):
    """The client's connection to the scheduler is gone, and with it every future."""


def quiet() -> None:
    """Dask's own log lines off (its reconnection tracebacks, the asyncio
    loop's abandoned attempts): a real failure still raises, and the command
    says it. Set once distributed is imported, whose set-up sets the levels."""
    importlib.import_module("distributed")  # its configuration sets its loggers' levels

    for name in ("asyncio", "distributed", "distributed.client"):
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


def connected(client: Any) -> None:
    """SchedulerLost once `client` has lost its scheduler."""
    if client.status not in ("running", "newly-created"):
        raise SchedulerLost(
            f"lost the Dask scheduler at {client.scheduler.address!r}; run the same command again to resume"
        )


def connect(address: str, worker_timeout: float = DEFAULT_WORKER_TIMEOUT) -> Any:
    """A client of the Dask cluster at ``address`` that has at least one worker."""
    from distributed import Client

    check_address(address)
    check_reachable(address)
    client = Client(address, timeout="10s", set_as_default=False)
    try:
        client.wait_for_workers(1, timeout=worker_timeout)
    except TimeoutError:
        client.close()
        raise Failed(
            f"the Dask cluster at {address!r} has no worker after {worker_timeout:g} s (--worker-timeout)"
        ) from None
    except BaseException:
        client.close()
        raise
    return client


class WorkerWatch:
    """Counts the time a cluster has had no worker: a notice on stderr after
    NOTICE_AFTER seconds, Failed after `timeout`; a worker that joins resets it."""

    def __init__(self, client: Any, timeout: float = DEFAULT_WORKER_TIMEOUT) -> None:
        self._client = client
        self._timeout = timeout
        self._since: float | None = None
        self._told = False

    def check(self) -> None:
        connected(self._client)
        if self._client.nthreads():
            self._since, self._told = None, False
            return
        now = time.monotonic()
        if self._since is None:
            self._since = now
        lost = now - self._since
        where = f"the Dask cluster at {self._client.scheduler.address!r}"
        if lost >= self._timeout:
            raise Failed(f"{where} has had no worker for {self._timeout:g} s (--worker-timeout); run again to resume")
        if lost >= NOTICE_AFTER and not self._told:
            print(
                f"kelvorin: {where} has no workers; waiting up to {self._timeout:g} s for one",
                file=sys.stderr, flush=True,
            )
            self._told = True
