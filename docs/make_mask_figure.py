"""Makes docs/images/rotated_mask.png: a sample image turned by 30 degrees, beside
the same image in grey with its turned object mask overlaid in VOC's palette
colours and the mask's edges drawn in white.

    .venv/bin/python docs/make_mask_figure.py

It runs the command the README shows, through the same code as the installed
`kelvorin` script:

    kelvorin rotate examples/dataset OUT --step 30 --names 000001
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image, ImageFilter

from kelvorin_cli.cli import main as kelvorin

ROOT = Path(__file__).resolve().parent.parent
DATASET = ROOT / "examples" / "dataset"
TARGET = ROOT / "docs" / "images" / "rotated_mask.png"
STEM, ANGLE = "000001", 30
GAP = 16  # white pixels between the two pictures
OPACITY = 0.7  # of the mask's colours over the labelled pixels
SCALE = 0.75  # of the README picture


def overlay(image: Image.Image, mask: Image.Image) -> Image.Image:
    """`image` in grey, the labelled pixels of `mask` (a palette PNG) tinted in its
    colours, the borders between labels white."""
    grey = np.asarray(image.convert("L").convert("RGB"), np.float32)
    colours = np.asarray(mask.convert("RGB"), np.float32)
    labels = np.asarray(mask)
    labelled = (labels != 0)[:, :, np.newaxis]
    mixed = np.where(labelled, (1 - OPACITY) * grey + OPACITY * colours, grey)
    labels_image = Image.fromarray(labels)
    edges = np.asarray(labels_image.filter(ImageFilter.MaxFilter(3))) != np.asarray(
        labels_image.filter(ImageFilter.MinFilter(3))
    )
    mixed[edges] = 255
    return Image.fromarray(np.rint(mixed).astype(np.uint8))


def main() -> int:
    with tempfile.TemporaryDirectory() as out:
        status = kelvorin(["rotate", str(DATASET), out, "--step", str(ANGLE), "--names", STEM, "--quiet"])
        if status != 0:
            return status
        name = f"{STEM}_{ANGLE}"
        image = Image.open(Path(out) / "JPEGImages" / f"{name}.jpg").convert("RGB")
        mask = Image.open(Path(out) / "SegmentationObject" / f"{name}.png")
        both = Image.new("RGB", (2 * image.width + GAP, image.height), "white")
        both.paste(image, (0, 0))
        both.paste(overlay(image, mask), (image.width + GAP, 0))
    both = both.resize((round(both.width * SCALE), round(both.height * SCALE)), Image.LANCZOS)
    TARGET.parent.mkdir(parents=True, exist_ok=True)
    both.save(TARGET, optimize=True)
    print(TARGET.relative_to(ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
