"""Makes docs/images/box_rules.png: a photograph turned by 30° with the box of each rule.

    .venv/bin/python docs/make_box_rules_figure.py

The photograph is NASA's portrait of the astronaut Eileen Collins (public
domain), as scikit-image ships it (`skimage.data.astronaut()`, Debian's
python3-skimage). Its person box was checked by hand on a 50-pixel grid:
from the top of the hair (row 15) to the bottom of the picture, from the left
shoulder (column 20) to the right arm (column 368), leaving out the helmet
held in front. The instance mask for the masks rule comes from GrabCut started
from that box, a simple method: its foreground is the head and the suit (the
dark collar between them falls to the background, which changes no box) and
leaves the helmet out; specks under a thousand pixels are dropped.

Each box is what `kelvorin rotate --step 30 --boxes RULE` writes for the 30°
image: the picture, its annotation and its mask are a one-entry dataset in a
temporary directory, and the command runs once per rule.
"""

from __future__ import annotations

import io
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from PIL import Image  # noqa: E402
from skimage.data import astronaut  # noqa: E402

from kelvorin_cli.cli import main as kelvorin  # noqa: E402
from kelvorin_cli.files import write_bytes  # noqa: E402
from kelvorin_cli.masks import turn_mask  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "docs" / "images" / "box_rules.png"
PERSON = (20, 15, 368, 512)  # xmin, ymin, xmax, ymax: VOC's 1-based pixels, both inside
ANGLE = 30
COLOURS = {"midpoints": "#e41a1c", "ellipse": "#4daf4a", "corners": "#377eb8", "masks": "#ffd92f"}


def person_mask(image: np.ndarray) -> np.ndarray:
    """1 on the person's pixels, by GrabCut from the hand-checked box."""
    labels = np.zeros(image.shape[:2], np.uint8)
    background, foreground = np.zeros((1, 65), np.float64), np.zeros((1, 65), np.float64)
    xmin, ymin, xmax, ymax = PERSON
    rect = (xmin - 1, ymin - 1, xmax - xmin + 1, ymax - ymin + 1)
    cv2.grabCut(image, labels, rect, background, foreground, 5, cv2.GC_INIT_WITH_RECT)
    person = np.isin(labels, (cv2.GC_FGD, cv2.GC_PR_FGD)).astype(np.uint8)
    _, parts, stats, _ = cv2.connectedComponentsWithStats(person)
    large = [k for k in range(1, len(stats)) if stats[k, cv2.CC_STAT_AREA] >= 1000]
    return np.isin(parts, large).astype(np.uint8)


def write_dataset(root: Path, image: np.ndarray, mask: np.ndarray) -> None:
    for folder in ("JPEGImages", "Annotations", "SegmentationObject"):
        (root / folder).mkdir(parents=True)
    cv2.imwrite(str(root / "JPEGImages" / "astronaut.jpg"), image, [cv2.IMWRITE_JPEG_QUALITY, 95])
    xmin, ymin, xmax, ymax = PERSON
    (root / "Annotations" / "astronaut.xml").write_text(
        "<annotation><filename>astronaut.jpg</filename>"
        f"<size><width>{image.shape[1]}</width><height>{image.shape[0]}</height><depth>3</depth></size>"
        "<object><name>person</name><bndbox>"
        f"<xmin>{xmin}</xmin><ymin>{ymin}</ymin><xmax>{xmax}</xmax><ymax>{ymax}</ymax>"
        "</bndbox></object></annotation>\n"
    )
    Image.fromarray(mask, mode="P").save(root / "SegmentationObject" / "astronaut.png")


def rule_box(dataset: Path, out: Path, rule: str) -> tuple[int, int, int, int]:
    status = kelvorin(["rotate", str(dataset), str(out), "--step", str(ANGLE), "--boxes", rule, "--quiet"])
    if status != 0:
        raise SystemExit(status)
    box = ET.parse(out / "Annotations" / f"astronaut_{ANGLE}.xml").getroot().find("object/bndbox")
    assert box is not None
    xmin, ymin, xmax, ymax = (int(box.findtext(tag) or "") for tag in ("xmin", "ymin", "xmax", "ymax"))
    return xmin, ymin, xmax, ymax


def main() -> int:
    image = cv2.cvtColor(astronaut(), cv2.COLOR_RGB2BGR)
    mask = person_mask(image)
    with tempfile.TemporaryDirectory() as work:
        dataset = Path(work) / "in"
        write_dataset(dataset, image, mask)
        found = {rule: rule_box(dataset, Path(work) / rule, rule) for rule in COLOURS}
        turned = cv2.imread(str(Path(work) / "ellipse" / "JPEGImages" / f"astronaut_{ANGLE}.jpg"))
    outline = turn_mask(mask, ANGLE)

    figure, axes = plt.subplots(figsize=(6.4, 6.4), dpi=100)
    axes.imshow(cv2.cvtColor(turned, cv2.COLOR_BGR2RGB))
    axes.contour(outline, levels=[0.5], colors="white", linewidths=0.8, linestyles="dotted")
    for rule, (xmin, ymin, xmax, ymax) in found.items():
        # VOC pixel k (1-based) is image column k - 1; a box spans whole pixels.
        axes.add_patch(Rectangle((xmin - 1.5, ymin - 1.5), xmax - xmin + 1, ymax - ymin + 1,
                                 fill=False, edgecolor=COLOURS[rule], linewidth=2))
    axes.legend(
        handles=[Patch(edgecolor=c, facecolor="none", linewidth=2, label=r) for r, c in COLOURS.items()],
        loc="lower right", framealpha=0.9, title=f"--boxes, at {ANGLE}°",
    )
    axes.set_axis_off()
    figure.tight_layout(pad=0.2)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    TARGET.parent.mkdir(parents=True, exist_ok=True)
    write_bytes(TARGET, buffer.getvalue())
    for rule, box in found.items():
        print(f"{rule:9} {box}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
