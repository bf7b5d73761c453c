"""Makes docs/images/preview.png: the preview sheet of the sample dataset.

    .venv/bin/python docs/make_preview.py

It runs the two commands the README shows, through the same code as the
installed `kelvorin` script:

    kelvorin rotate examples/dataset OUT --step 60
    kelvorin preview OUT --output docs/images/preview.png --names 000001 000002 000003 000004

Four entries at six angles each: a sheet of four rows, one entry per row
(all six entries would make a picture too heavy for a README).
"""

import sys
import tempfile
from pathlib import Path

from kelvorin_cli.cli import main as kelvorin

ROOT = Path(__file__).resolve().parent.parent
DATASET = ROOT / "examples" / "dataset"
TARGET = ROOT / "docs" / "images" / "preview.png"
ENTRIES = ["000001", "000002", "000003", "000004"]


def main() -> int:
    if not (DATASET / "Annotations").is_dir():
        print(f"no sample dataset at {DATASET}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as out:
        status = kelvorin(["rotate", str(DATASET), out, "--step", "60", "--quiet"])
        if status == 0:
            TARGET.parent.mkdir(parents=True, exist_ok=True)
            status = kelvorin(["preview", out, "--output", str(TARGET), "--names", *ENTRIES])
    return status


if __name__ == "__main__":
    sys.exit(main())
