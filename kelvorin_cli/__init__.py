"""The ``kelvorin`` command: the kelvorin extension module driven from a shell.

The extension's own namespace stays exactly what it is; everything the command
needs (argument parsing, parallel workers, progress, the preview sheet) lives
in this pure-Python package beside it.
"""

from importlib import metadata

try:
    __version__ = metadata.version("kelvorin")
except metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"
