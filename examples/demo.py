"""Rotates the bundled sample dataset in 30-degree steps into build/demo/.

Run it again and every output is reported as already there: the walk resumes.
"""

from pathlib import Path

import kelvorin

ROOT = Path(__file__).resolve().parent.parent

if __name__ == "__main__":
    kelvorin.rotate_dataset(
        str(ROOT / "examples" / "dataset"), str(ROOT / "build" / "demo"), 30
    )
