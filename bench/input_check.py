"""The input check's cost on a VOC-sized tree: 20,000 entries of 500x375 JPEGs.

    .venv/bin/python bench/input_check.py [--entries N] [--jobs N ...]

Every source is decoded completely (at an eighth of its size) and every
annotation parsed, before anything is written; this measures that on one
core and on several, and writes bench/results/input_check.md.
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

import cv2

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "reference")]
from dataset_fixtures import picture, voc  # noqa: E402

from kelvorin_cli.inputs import check_input  # noqa: E402

BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results" / "input_check.md"


def make_tree(root: Path, entries: int) -> Path:
    """`entries` VOC entries, 500x375, as many distinct JPEGs as it takes to
    keep the decoder honest (they are links to 64 pictures)."""
    if (root / "done").exists() and len(os.listdir(root / "Annotations")) == entries:
        return root
    shutil.rmtree(root, ignore_errors=True)
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    pictures = []
    for k in range(64):
        path = root / f"picture{k}.jpg"
        cv2.imwrite(str(path), cv2.GaussianBlur(picture(500, 375, k), (5, 5), 2))
        pictures.append(path)
    for k in range(entries):
        stem = f"{k:06d}"
        os.link(pictures[k % 64], root / "JPEGImages" / f"{stem}.jpg")
        (root / "Annotations" / f"{stem}.xml").write_text(voc(stem, 500, 375, [(48, 40, 300, 260), (10, 10, 60, 90)]))
    (root / "done").touch()
    return root


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=20_000)
    parser.add_argument("--jobs", type=int, nargs="+", default=sorted({1, 4, os.cpu_count() or 1}))
    args = parser.parse_args(argv)
    root = make_tree(ROOT / "build" / "bench" / f"input-check-{args.entries}", args.entries)
    rows = []
    for jobs in args.jobs:
        started = time.perf_counter()
        plan = check_input(str(root), jobs=jobs)
        seconds = time.perf_counter() - started
        assert len(plan.entries) == args.entries and not plan.problems
        rows.append((jobs, seconds))
        print(f"{jobs} jobs: {seconds:.2f} s", flush=True)
    lines = [
        f"# The input check on {args.entries} entries (500x375 JPEGs, two boxes each)",
        "",
        f"Measured {time.strftime('%Y-%m-%d')} on {os.cpu_count()} CPUs (`bench/input_check.py`).",
        "",
        "| jobs | seconds | per entry |",
        "| ---: | ---: | ---: |",
        *[f"| {jobs} | {seconds:.2f} | {seconds / args.entries * 1e3:.3f} ms |" for jobs, seconds in rows],
        "",
    ]
    RESULTS.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
