"""The progress bar of a run: tqdm on stderr, only where a person watches it."""

from __future__ import annotations

import sys
from typing import Any


class Progress:
    """Counts finished outputs against the run's total; a no-op when disabled."""

    def __init__(self, total: int, done: int = 0, enabled: bool = False) -> None:
        self._bar: Any = None
        if enabled:
            from tqdm import tqdm  # imported only when a bar is shown

            self._bar = tqdm(total=total, unit="output", file=sys.stderr, dynamic_ncols=True)
            self._bar.update(done)

    def show(self, done: int) -> None:
        if self._bar is not None:
            self._bar.n = done
            self._bar.refresh()

    def close(self, done: int) -> None:
        if self._bar is not None:
            self._bar.n = done
            self._bar.close()

    @property
    def polling(self) -> bool:
        """Whether the caller should wake up now and then to update the bar."""
        return self._bar is not None
