"""What re-reading a piece's source annotation costs: a parse of the file, a parse of its bytes read
once (what the command's outputs do, kelvorin_cli.bodies.read_once), and a copy of a tree parsed once.

    .venv/bin/python bench/annotation.py

On a VOC-sized annotation (3 objects) and on one of 500 objects; microseconds per tree, best of 5.
"""

import copy
import io
import sys
import tempfile
import timeit
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_data import make_dataset  # noqa: E402


def times(path, number):
    data = Path(path).read_bytes()
    parsed = ET.parse(path)
    ways = {
        "parse the file": lambda: ET.parse(path),
        "parse its bytes (read once)": lambda: ET.parse(io.BytesIO(data)),
        "deepcopy of a parsed tree": lambda: ET.ElementTree(copy.deepcopy(parsed.getroot())),
    }
    return {way: min(timeit.repeat(run, number=number, repeat=5)) / number * 1e6 for way, run in ways.items()}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        voc = make_dataset(Path(tmp) / "voc", 1, 500, 375, 3)
        small = next((voc / "Annotations").iterdir())
        large = Path(tmp) / "large.xml"
        tree = ET.parse(small)
        first = tree.getroot().find("object")
        for _ in range(497):
            tree.getroot().append(copy.deepcopy(first))
        tree.write(large)
        for label, path, number in (("VOC-sized, 3 objects", small, 2000), ("500 objects", large, 20)):
            print(f"{label} ({path.stat().st_size} bytes):")
            for way, us in times(path, number).items():
                print(f"  {way:30} {us:9.1f} us")


if __name__ == "__main__":
    main()
