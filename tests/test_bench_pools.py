"""bench/pools.py holds the command against pools doing its work: the comparison is fair only if
both pools write the command's files, byte for byte, parts' boxes included."""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import measure  # noqa: E402
import pools  # noqa: E402


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("pools") / "in"
    measure.make_data.make_dataset(root, 2, 64, 48, seed=3, prefix="a")
    measure.make_data.make_dataset(root, 1, 120, 90, seed=4, prefix="b")
    # A part sticking out of its object: its box is cut to the object's by the command's rule.
    path = root / "Annotations" / "b000000.xml"
    tree = ET.parse(path)
    obj = tree.getroot().find("object")
    box = {key: int(obj.find(f"bndbox/{key}").text) for key in ("xmin", "ymin", "xmax", "ymax")}
    part = ET.SubElement(ET.SubElement(obj, "part"), "bndbox")
    for key, value in (("xmin", box["xmin"] - 6), ("ymin", box["ymin"] - 6),
                       ("xmax", (box["xmin"] + box["xmax"]) // 2), ("ymax", (box["ymin"] + box["ymax"]) // 2)):
        ET.SubElement(part, key).text = str(value)
    tree.write(path)
    return root


@pytest.fixture(scope="module")
def command_output(dataset, tmp_path_factory):
    command = measure.find_command()
    if command is None:
        pytest.skip("`kelvorin` is not installed (make install)")
    out = tmp_path_factory.mktemp("command") / "out"
    measure.run_command(command, 2, dataset, out)
    return out


@pytest.mark.parametrize("program", pools.PROGRAMS)
def test_pools_write_the_commands_files(dataset, command_output, tmp_path, program):
    measure.run_peer(program, 2, dataset, tmp_path / "out", script="pools.py")
    assert measure.compare_trees(command_output, tmp_path / "out") == []
    assert not list((tmp_path / "out").rglob(".*"))  # no temporary left behind
