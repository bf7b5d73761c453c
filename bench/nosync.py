"""The `kelvorin` command with every fsync a no-op, for measuring what the syncs of the write path
cost: `python bench/nosync.py rotate IN OUT --step 30 --jobs N`.

The module's bodies call `os.fsync` of the os module at each use (their namespace holds the module itself),
and so does the worker's publisher; the workers are forks of this process, so replacing the
function here reaches them all. A measurement only: the command itself never does this.
"""

import os
import sys

from kelvorin_cli.cli import main

os.fsync = lambda fd: None

if __name__ == "__main__":
    sys.exit(main())
