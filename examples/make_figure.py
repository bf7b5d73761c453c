"""Makes the README's picture: one sample image turned by 30 degrees, with
the boxes of its rotated annotation drawn on it.

    .venv/bin/python examples/make_figure.py
"""

import tempfile
from pathlib import Path

import cv2
import numpy as np

import kelvorin
from kelvorin_cli.preview import draw_annotation

ROOT = Path(__file__).resolve().parent.parent
STEM, ANGLE = "000002", 30  # the step, and the angle shown


def main() -> None:
    with tempfile.TemporaryDirectory() as out:
        kelvorin.rotate_dataset(str(ROOT / "examples" / "dataset"), out, ANGLE, [STEM])
        source = cv2.imread(str(Path(out) / "JPEGImages" / f"{STEM}_0.jpg"))
        rotated = cv2.imread(str(Path(out) / "JPEGImages" / f"{STEM}_{ANGLE}.jpg"))
        before = draw_annotation(source, str(Path(out) / "Annotations" / f"{STEM}_0.xml"))
        after = draw_annotation(rotated, str(Path(out) / "Annotations" / f"{STEM}_{ANGLE}.xml"))
    # Side by side on one white strip, tops aligned.
    height = max(before.shape[0], after.shape[0])
    gap = np.full((height, 16, 3), 255, np.uint8)

    def pad(img: np.ndarray) -> np.ndarray:
        return cv2.copyMakeBorder(img, 0, height - img.shape[0], 0, 0, cv2.BORDER_CONSTANT, value=(255, 255, 255))

    target = ROOT / "docs" / "images" / "rotated_example.png"
    cv2.imwrite(str(target), np.hstack([pad(before), gap, pad(after)]))
    print(target.relative_to(ROOT))


if __name__ == "__main__":
    main()
