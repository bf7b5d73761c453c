"""What re-reading a piece's source annotation costs: a parse of the file, a parse of its bytes read
once, a copy of a tree parsed once, and the tree parsed once and given back as parsed (what the
command's outputs do, kelvorin_cli.bodies.read_once).

    .venv/bin/python bench/annotation.py

On a VOC-sized annotation (3 objects) and on one of 500 objects; microseconds per tree, best of 5;
then the tree written into a new file: ElementTree's write, and that of the tree read_once gives.
"""

import copy
import io
import itertools
import os
import sys
import tempfile
import timeit
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_data import make_dataset  # noqa: E402

from kelvorin_cli.bodies import read_once  # noqa: E402


def new_file(directory, count=itertools.count()):
    """A new, empty file in `directory`, as an output's temporary file is made."""
    name = os.path.join(directory, f"{next(count)}.xml")
    os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    return name


def write_times(path, number, directory):
    """Microseconds to make a new file and write the tree into it: ElementTree's write and the
    write of the tree read_once gives (the same bytes)."""
    held = read_once(ET.parse)(str(path))
    plain = ET.ElementTree(held.getroot())
    ways = {"new file only": lambda: new_file(directory),
            "ElementTree's write": lambda: plain.write(new_file(directory)),
            "read_once's tree's write": lambda: held.write(new_file(directory))}
    return {way: min(timeit.repeat(run, number=number, repeat=5)) / number * 1e6 for way, run in ways.items()}


def times(path, number):
    data = Path(path).read_bytes()
    parsed = ET.parse(path)
    held = read_once(ET.parse)
    ways = {
        "parse the file": lambda: ET.parse(path),
        "parse its bytes (read once)": lambda: ET.parse(io.BytesIO(data)),
        "deepcopy of a parsed tree": lambda: ET.ElementTree(copy.deepcopy(parsed.getroot())),
        "the tree given back (read_once)": lambda: held(str(path)),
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
            for way, us in write_times(path, number // 4, tmp).items():
                print(f"  {way:30} {us:9.1f} us")


if __name__ == "__main__":
    main()
