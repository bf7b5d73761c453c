"""Makes docs/images/augmented.png: a real photograph turned by small random
angles with a reflect fill, its upright boxes and (thinner, edged in white)
its exact oriented boxes, as `kelvorin preview` draws them.

    .venv/bin/python docs/make_augment_figure.py

The photograph is Grace Hopper's portrait (US Navy, public domain) that
Debian's python-matplotlib-data ships as
/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg; its boxes were
drawn by hand for this picture. The script runs the commands the README shows,
through the same code as the installed `kelvorin` script:

    kelvorin rotate IN OUT --random 3 --max-angle 12 --seed 1 --fill reflect --oriented
    kelvorin preview OUT -o docs/images/augmented.png
"""

import contextlib
import io
import shutil
import sys
import tempfile
from pathlib import Path

from kelvorin_cli.cli import main as kelvorin

ROOT = Path(__file__).resolve().parent.parent
PHOTO = Path("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg")
TARGET = ROOT / "docs" / "images" / "augmented.png"
STEM = "hopper"
# (name, xmin, ymin, xmax, ymax) on the 512 × 600 photograph, by eye.
OBJECTS = [
    ("cap", 150, 22, 372, 140),
    ("face", 168, 125, 352, 335),
    ("badge", 78, 484, 168, 512),
    ("ribbons", 322, 488, 453, 528),
]


def annotation() -> str:
    objects = "".join(
        f"<object><name>{name}</name><pose>Frontal</pose><truncated>0</truncated><difficult>0</difficult>"
        f"<bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin><xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>"
        for name, x0, y0, x1, y1 in OBJECTS
    )
    return (
        f"<annotation><folder>photos</folder><filename>{STEM}.jpg</filename>"
        f"<size><width>512</width><height>600</height><depth>3</depth></size>{objects}</annotation>\n"
    )


def main() -> int:
    with tempfile.TemporaryDirectory() as work:
        source, out = Path(work) / "in", Path(work) / "out"
        (source / "JPEGImages").mkdir(parents=True)
        (source / "Annotations").mkdir()
        shutil.copyfile(PHOTO, source / "JPEGImages" / f"{STEM}.jpg")
        (source / "Annotations" / f"{STEM}.xml").write_text(annotation())
        with contextlib.redirect_stdout(io.StringIO()):
            status = kelvorin(["rotate", str(source), str(out), "--random", "3", "--max-angle", "12",
                               "--seed", "1", "--fill", "reflect", "--oriented", "--quiet"])
            if status == 0:
                TARGET.parent.mkdir(parents=True, exist_ok=True)
                status = kelvorin(["preview", str(out), "-o", str(TARGET)])
    if status == 0:
        print(TARGET.relative_to(ROOT))
    return status


if __name__ == "__main__":
    sys.exit(main())
