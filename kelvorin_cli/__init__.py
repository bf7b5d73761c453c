"""The ``kelvorin`` command: the kelvorin extension module driven from a shell.

The extension's own namespace stays exactly what it is; everything the command
needs (argument parsing, parallel workers, progress, the preview sheet) lives
in this pure-Python package beside it.
"""

from typing import Any


def __getattr__(name: str) -> Any:
    # The version is read from the installed metadata only when asked for:
    # importlib.metadata costs every run of the command some 30 ms otherwise.
    if name == "__version__":
        from importlib import metadata

        try:
            return metadata.version("kelvorin")
        except metadata.PackageNotFoundError:  # imported from a source tree, not installed
            return "0+unknown"
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
