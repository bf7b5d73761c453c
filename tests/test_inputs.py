"""A user's imperfect VOC tree: every broken source found before anything is written.

Each case breaks one entry of a small tree of real files the way real trees
are broken; the command is run as a user runs it, and what is left on disk is
checked. The oddities that the module reads without harm are accepted, and
the tree the command writes from them passes ``kelvorin verify`` and loads
with torchvision.
"""

import io
import os
import subprocess
import xml.etree.ElementTree as ET
from contextlib import redirect_stdout

import cv2
import numpy as np
import pytest

from dataset_fixtures import picture, voc, write_entry
from test_cli import KELVORIN

from kelvorin_cli.cli import main

torchvision = pytest.importorskip("torchvision")


def rotate(*args):
    with redirect_stdout(io.StringIO()):
        return main(["rotate", *map(str, args), "--quiet"])


def jpeg(width, height, seed=0):
    ok, data = cv2.imencode(".jpg", cv2.GaussianBlur(picture(width, height, seed), (5, 5), 2))
    assert ok
    return data.tobytes()


def claiming(width, height):
    """A small JPEG whose header claims `width` × `height` pixels."""
    data = bytearray(jpeg(16, 16))
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    return bytes(data)


def entry_xml(stem, boxes=((8, 6, 40, 30),), width=64, height=48):
    return voc(stem, width, height, boxes)


def with_text(stem, tag, text):
    """The entry's annotation with the first `tag` of its box reading `text`."""
    xml = entry_xml(stem)
    start = xml.index(f"<{tag}>") + len(tag) + 2
    return xml[:start] + text + xml[xml.index(f"</{tag}>", start):]


# name: (how the entry "bad" is broken, what the line says after "bad: PATH")
BROKEN = {
    "truncated JPEG": (lambda root: (root / "JPEGImages" / "bad.jpg").write_bytes(jpeg(64, 48)[:600]),
                       "JPEGImages", "image does not decode"),
    "empty image": (lambda root: (root / "JPEGImages" / "bad.jpg").write_bytes(b""), "JPEGImages", "empty image file"),
    "not a JPEG": (lambda root: (root / "JPEGImages" / "bad.jpg").write_text("<html>"), "JPEGImages", "not an image"),
    "tiny file claiming 12000x12000": (lambda root: (root / "JPEGImages" / "bad.jpg").write_bytes(claiming(12000, 12000)),
                                        "JPEGImages", "image does not decode"),
    "cut-off XML": (lambda root: (root / "Annotations" / "bad.xml").write_text(entry_xml("bad")[:90]),
                    "Annotations", "does not parse"),
    "namespaced annotation": (
        lambda root: (root / "Annotations" / "bad.xml").write_text(
            entry_xml("bad").replace("<annotation>", '<annotation xmlns="http://example.org/voc">', 1)),
        "Annotations", "XML namespace 'http://example.org/voc'"),
    "inverted box": (lambda root: (root / "Annotations" / "bad.xml").write_text(entry_xml("bad", [(40, 6, 8, 30)])),
                     "Annotations", "bndbox (40, 6, 8, 30) is inverted"),
    "NaN coordinate": (lambda root: (root / "Annotations" / "bad.xml").write_text(with_text("bad", "xmin", "nan")),
                       "Annotations", "bndbox xmin nan is not a finite 32-bit pixel coordinate"),
    "words for a coordinate": (lambda root: (root / "Annotations" / "bad.xml").write_text(with_text("bad", "ymax", "tall")),
                               "Annotations", "bndbox ymax 'tall' is not a number"),
    "a mask of another size": (lambda root: cv2.imwrite(str(root / "SegmentationObject" / "bad.png"),
                                                        np.zeros((10, 10), np.uint8)),
                               "SegmentationObject", "is 10x10, its image 64x48"),
}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "in"
    for k, stem in enumerate(["good1", "bad", "good2"]):
        write_entry(root, stem, xml=entry_xml(stem), seed=k)
        (root / "JPEGImages" / f"{stem}.jpg").write_bytes(jpeg(64, 48, k))
    (root / "SegmentationObject").mkdir()
    return root


@pytest.mark.parametrize("case", list(BROKEN))
def test_a_broken_source_is_found_before_anything_is_written(tree, tmp_path, capsys, case):
    breaks, folder, message = BROKEN[case]
    breaks(tree)
    out = tmp_path / "out"
    assert rotate(tree, out, "--step", 90) == 1
    err = capsys.readouterr().err.splitlines()
    suffix = ".png" if folder.startswith("Segmentation") else ".xml" if folder == "Annotations" else ".jpg"
    path = tree / folder / f"bad{suffix}"
    assert err[0].startswith(f"kelvorin: bad: {path}") and message in err[0], err
    assert err[1:] == ["kelvorin: 1 entry cannot be rotated; nothing was written (--skip-missing rotates the others)"]
    assert not out.exists()

    # --skip-missing rotates the others, and nothing of the broken entry is written.
    assert rotate(tree, out, "--step", 90, "--skip-missing") == 0
    assert capsys.readouterr().err.splitlines()[0].startswith(f"kelvorin: skipped: bad: {path}")
    written = {name for folder in ("JPEGImages", "Annotations") for name in os.listdir(out / folder)}
    assert written == {f"{s}_{a}.{e}" for s in ("good1", "good2") for a in (0, 90, 180, 270) for e in ("jpg", "xml")}


def test_a_fifo_in_place_of_a_source_is_a_problem_not_a_hang(tree, tmp_path):
    os.remove(tree / "JPEGImages" / "bad.jpg")
    os.mkfifo(tree / "JPEGImages" / "bad.jpg")
    os.mkfifo(tree / "SegmentationObject" / "good1.png")
    out = tmp_path / "out"
    result = subprocess.run([str(KELVORIN), "rotate", str(tree), str(out), "--step", "90"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"kelvorin: bad: {tree / 'JPEGImages' / 'bad.jpg'} is not a regular file" in result.stderr
    assert f"{tree / 'SegmentationObject' / 'good1.png'} is not a regular file" in result.stderr
    assert not out.exists()


@pytest.fixture
def odd(tmp_path):
    """A tree of everything the module reads without harm, and camera-style names."""
    root = tmp_path / "odd"
    write_entry(root, "no_box", xml="<annotation><filename>no_box.jpg</filename><object><name>cat</name>"
                                    "</object></annotation>")
    write_entry(root, "no_size", xml="<annotation><object><name>cat</name><bndbox><xmin>4</xmin><ymin>4</ymin>"
                                     "<xmax>30</xmax><ymax>20</ymax></bndbox></object></annotation>")
    write_entry(root, "floats", xml=entry_xml("floats").replace("<xmin>8</xmin>", "<xmin>8.5</xmin>")
                .replace("<xmax>40</xmax>", "<xmax> 4.0e1 </xmax>"))
    write_entry(root, "dot", xml=entry_xml("dot", [(1, 1, 1, 1)], 1, 1))
    cv2.imwrite(str(root / "JPEGImages" / "dot.jpg"), np.full((1, 1, 3), 200, np.uint8))
    write_entry(root, "wrong_size", xml=entry_xml("wrong_size", width=500, height=375))
    for stem, name in (("IMG_0001", "IMG_0001.JPG"), ("x", "x.jpeg")):
        write_entry(root, stem, xml=entry_xml(stem))
        os.replace(root / "JPEGImages" / f"{stem}.jpg", root / "JPEGImages" / name)
    return root


def test_what_the_module_reads_without_harm_is_rotated_and_loads(odd, tmp_path, capsys):
    parent = tmp_path / "rotated"
    out = parent / "VOCdevkit" / "VOC2007"
    assert rotate(odd, out, "--step", 90) == 0
    err = capsys.readouterr().err.splitlines()
    # The one oddity worth a word: the size the annotation gives is not its image's.
    assert err == [f"kelvorin: warning: wrong_size: {odd / 'Annotations' / 'wrong_size.xml'} gives the size "
                   "500x375, its image is 64x48; the outputs give the image's"]
    for path in sorted((out / "Annotations").iterdir()):
        root = ET.parse(path).getroot()
        image = cv2.imread(str(out / "JPEGImages" / f"{path.stem}.jpg"), cv2.IMREAD_UNCHANGED)
        if root.find("size") is not None:
            assert (int(root.findtext("size/width")), int(root.findtext("size/height"))) == image.shape[1::-1]
        if root.find("filename") is not None:
            assert root.findtext("filename") == f"{path.stem}.jpg"

    with redirect_stdout(io.StringIO()):
        assert main(["verify", str(out)]) == 0
    ids = sorted(p.stem for p in (out / "Annotations").iterdir())
    (out / "ImageSets" / "Main").mkdir(parents=True)
    (out / "ImageSets" / "Main" / "trainval.txt").write_text("".join(f"{i}\n" for i in ids))
    detection = torchvision.datasets.VOCDetection(str(parent), "2007", image_set="trainval", download=False)
    assert len(detection) == len(ids) == 7 * 4
    for k in range(len(detection)):
        image, target = detection[k]
        assert target["annotation"].get("filename", f"{ids[k]}.jpg") == f"{ids[k]}.jpg"


@pytest.mark.parametrize("where", ["ImageSets/Main/train.txt", "ImageSets/Segmentation/val.txt"])
def test_a_fifo_in_place_of_a_list_is_refused_before_writing(tree, tmp_path, where):
    fifo = tree / where
    fifo.parent.mkdir(parents=True)
    os.mkfifo(fifo)
    out = tmp_path / "out"
    result = subprocess.run([str(KELVORIN), "rotate", str(tree), str(out), "--step", "90"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert line == f"kelvorin: {str(fifo)!r} is a FIFO, not a regular file"
    assert not out.exists() and fifo.is_fifo()
