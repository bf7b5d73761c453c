"""The `kelvorin` command with the walk's fsync a no-op, for measuring what the syncs of the write
path cost: `python bench/nosync.py rotate IN OUT --step 30 --jobs N`.

The walk looks `os` up in the module at each use, so binding an `os` whose fsync does nothing
before the command starts reaches every worker (they are forks of this process).
"""

import os
import sys

import kelvorin
from kelvorin_cli.cli import main
from kelvorin_cli.bindings import Overlay

kelvorin.os = Overlay(os, fsync=lambda fd: None)

if __name__ == "__main__":
    sys.exit(main())
