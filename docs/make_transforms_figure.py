"""Makes docs/images/transforms_batch.png: one batch of the sample dataset as a
training loader sees it through kelvorin_transforms, each picture turned by
its own random angle, with its boxes (parts dashed).

    .venv/bin/python docs/make_transforms_figure.py

The loader is the README's example: torchvision's VOCDetection on
examples/dataset (copied into the VOCdevkit/VOC2012 layout torchvision
expects) with transforms=RandomRotate(10, seed=0), a DataLoader with two
workers and a collate_fn that keeps the pictures as they are.
"""

import shutil
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import torch  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from torch.utils.data import DataLoader  # noqa: E402
from torchvision.datasets import VOCDetection  # noqa: E402

from kelvorin_transforms import RandomRotate  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "docs" / "images" / "transforms_batch.png"


def as_list(value):
    return value if isinstance(value, list) else [value]


def keep_as_they_are(batch):
    """Pictures of different sizes: a list of images and a list of targets."""
    images, targets = zip(*batch)
    return list(images), list(targets)


def draw(axis, image, target):
    axis.imshow(image)
    axis.set_axis_off()
    for obj in target["annotation"]["object"]:
        boxes = [(obj["bndbox"], "-")] + [(part["bndbox"], "--") for part in as_list(obj.get("part", []))]
        for box, style in boxes:
            x0, y0, x1, y1 = (float(box[k]) for k in ("xmin", "ymin", "xmax", "ymax"))
            axis.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, edgecolor="yellow",
                                     linewidth=1.5, linestyle=style))
        axis.text(float(obj["bndbox"]["xmin"]), float(obj["bndbox"]["ymin"]) - 4, obj["name"],
                  color="yellow", fontsize=7)
    size = target["annotation"]["size"]
    axis.set_title(f"{target['annotation']['filename']}: {size['width']}×{size['height']}", fontsize=8)


def main():
    torch.manual_seed(0)  # the workers' seeds, from which each draws its own angles
    with tempfile.TemporaryDirectory() as root:
        shutil.copytree(ROOT / "examples" / "dataset", Path(root) / "VOCdevkit" / "VOC2012")
        dataset = VOCDetection(root, year="2012", image_set="trainval", transforms=RandomRotate(10, seed=0))
        loader = DataLoader(dataset, batch_size=4, shuffle=True, num_workers=2, collate_fn=keep_as_they_are)
        images, targets = next(iter(loader))
    figure, axes = plt.subplots(1, len(images), figsize=(4 * len(images), 3.6))
    for axis, image, target in zip(axes, images, targets):
        draw(axis, image, target)
    figure.tight_layout()
    TARGET.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(TARGET, dpi=90)
    print(TARGET)


if __name__ == "__main__":
    main()
