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
from PIL import Image

from commands import KELVORIN
from dataset_fixtures import picture, voc, write_entry

from kelvorin_cli.cli import main
from kelvorin_cli.inputs import check_input
from kelvorin_cli.memory import available_bytes, memory_problem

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


def foreign(fmt):
    """Writes a real 64x48 picture in Pillow's format `fmt` (under the .jpg name given)."""
    return lambda path: Image.new("RGB", (64, 48), (200, 40, 90)).save(path, format=fmt)


def replaced(old, new, part=False):
    """Writes the entry's annotation with `old` (its first) made `new`."""
    def write(path):
        text = voc("bad", 64, 48, [(8, 6, 40, 30)], part_box=(10, 8, 20, 16) if part else None)
        assert old in text
        path.write_text(text.replace(old, new, 1))
    return write


def solid_jpeg(width, height):
    return lambda path: cv2.imwrite(str(path), np.full((height, width, 3), 90, np.uint8))


# name: (file of the entry "bad", how it is made, the run's step, what its line says after "bad: PATH")
ODD_SOURCES = {
    "object in a namespace": ("Annotations/bad.xml", replaced("<object>", '<object xmlns="http://example.org/v">'), 90,
                              ": <object> is in the XML namespace 'http://example.org/v'"),
    "prefixed bndbox": ("Annotations/bad.xml", replaced("<bndbox><xmin>8</xmin><ymin>6</ymin><xmax>40</xmax><ymax>30</ymax></bndbox>",
                                                        '<v:bndbox xmlns:v="http://example.org/v"><xmin>8</xmin><ymin>6</ymin>'
                                                        "<xmax>40</xmax><ymax>30</ymax></v:bndbox>"), 90,
                        ": <bndbox> is in the XML namespace 'http://example.org/v'"),
    "part in a namespace": ("Annotations/bad.xml", replaced("<part>", '<part xmlns="http://example.org/v">', part=True), 90,
                            ": <part> is in the XML namespace 'http://example.org/v'"),
    "a second xmin": ("Annotations/bad.xml", replaced("<xmin>8</xmin>", "<xmin>8</xmin><xmin>nan</xmin>"), 90,
                      ": bndbox holds 2 <xmin> elements: only the first would be turned"),
    "5000-deep nesting": ("Annotations/bad.xml", replaced("<pose>", "<a>" * 5000 + "</a>" * 5000 + "<pose>"), 90,
                          ": elements nested more than 32 deep"),
    **{f"{fmt} bytes": ("JPEGImages/bad.jpg", foreign(fmt), 90, f": image is a {fmt} file, not a JPEG")
       for fmt in ("GIF", "PNG", "BMP", "TIFF", "WEBP")},
    "65500x2 JPEG to turn": ("JPEGImages/bad.jpg", solid_jpeg(65500, 2), 90,
                             ": its 65500x2 image is too large for OpenCV to turn (at most 32766 pixels a side)"),
    "2x32767 JPEG to turn": ("JPEGImages/bad.jpg", solid_jpeg(2, 32767), 90, ": its 2x32767 image is too large for OpenCV"),
    "more than the memory for one piece": ("JPEGImages/bad.jpg", lambda p: p.write_bytes(claiming(65500, 65500)), 360,
                                           ": its 65500x65500 image takes about"),
}


def problem_lines(capsys):
    # A step of a full turn (the memory case copies only) is warned of first.
    return [line for line in capsys.readouterr().err.splitlines() if not line.startswith("kelvorin: warning: --step")]


@pytest.mark.parametrize("case", list(ODD_SOURCES))
def test_an_odd_source_is_named_skipped_and_verified(tree, tmp_path, capsys, case):
    where, make, step, message = ODD_SOURCES[case]
    if "memory" in case and memory_problem(65500, 65500, available_bytes()) is None:
        pytest.skip("this machine holds a piece of a 65500x65500 picture")
    path = tree / where
    make(path)
    out = tmp_path / "out"
    assert rotate(tree, out, "--step", step) == 1
    err = problem_lines(capsys)
    assert len(err) == 2 and err[0].startswith(f"kelvorin: bad: {path}{message}"), err
    assert not out.exists()

    assert rotate(tree, out, "--step", step, "--skip-missing") == 0
    assert problem_lines(capsys)[0].startswith(f"kelvorin: skipped: bad: {path}{message}")
    angles = range(0, 360, step)
    for folder, ext in (("JPEGImages", "jpg"), ("Annotations", "xml")):
        assert sorted(os.listdir(out / folder)) == sorted(f"{s}_{a}.{ext}" for s in ("good1", "good2") for a in angles)
    for image in (out / "JPEGImages").iterdir():
        with Image.open(image) as written:
            assert written.format == "JPEG"

    # verify reads a source tree as the check does.
    with redirect_stdout(io.StringIO()) as report:
        assert main(["verify", str(tree)]) == 1
    problems = report.getvalue().splitlines()[:-1]
    assert [line for line in problems if line.startswith(f"{path}{message}")] == problems[:1], problems


def test_a_picture_only_copied_is_not_held_to_the_warp_limit(tree, tmp_path, capsys):
    # At 0 degrees the image is a copy: nothing is turned.
    solid_jpeg(65500, 2)(tree / "JPEGImages" / "bad.jpg")
    out = tmp_path / "out"
    assert rotate(tree, out, "--step", 360) == 0
    assert (out / "JPEGImages" / "bad_0.jpg").read_bytes() == (tree / "JPEGImages" / "bad.jpg").read_bytes()


def test_a_picture_above_pillows_own_limit_is_checked_as_any_other(tree, tmp_path):
    # 361 million pixels, twice what Pillow opens without refusing; uniform, so
    # the file is small.
    path = tree / "JPEGImages" / "bad.jpg"
    Image.new("L", (19000, 19000), 128).save(path, quality=50)
    (tree / "Annotations" / "bad.xml").write_text(entry_xml("bad", width=19000, height=19000))
    plan = check_input(str(tree))
    problem = memory_problem(19000, 19000, available_bytes())
    if problem is None:
        assert (plan.problems, plan.sizes["bad.xml"]) == ([], (19000, 19000))
    else:  # what this machine cannot hold is named, not Pillow's refusal
        assert plan.problems == [f"bad: {path}: {problem}"]
    with redirect_stdout(io.StringIO()) as report:
        assert main(["verify", str(tree)]) == (0 if problem is None else 1)
    assert "DecompressionBomb" not in report.getvalue()


def fs_name(folder, name):
    """The path of `name` (bytes, not UTF-8) in `folder`, as os.listdir gives it back."""
    return os.path.join(str(folder), os.fsdecode(name))


@pytest.fixture
def undecodable(tree):
    """The tree with an entry whose name is the byte 0xff, which is not UTF-8."""
    stem = os.fsdecode(b"caf\xe9")
    for folder, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
        os.rename(tree / folder / f"bad{ext}", fs_name(tree / folder, b"caf\xe9" + ext.encode()))
    return tree, stem


def test_a_name_that_is_not_utf8_is_named_by_rotate_and_read_by_verify_and_preview(undecodable, tmp_path):
    tree, stem = undecodable
    image = fs_name(tree / "JPEGImages", b"caf\xe9.jpg")
    out = tmp_path / "out"
    # The children's streams encode strictly, as a UTF-8 terminal does.
    env = {**os.environ, "LC_ALL": "C.UTF-8", "PYTHONIOENCODING": "utf-8:strict"}
    refused = subprocess.run([str(KELVORIN), "rotate", str(tree), str(out), "--step", "90"],
                             capture_output=True, text=True, timeout=120, env=env)
    assert refused.returncode == 1, refused
    line = f"kelvorin: caf\\udce9: {tree / 'JPEGImages'}/caf\\udce9.jpg: its name is not UTF-8, which OpenCV cannot open"
    assert refused.stderr.splitlines()[0] == line
    assert not out.exists()
    skipped = subprocess.run([str(KELVORIN), "rotate", str(tree), str(out), "--step", "90", "--skip-missing"],
                             capture_output=True, text=True, timeout=120, env=env)
    assert skipped.returncode == 0, skipped
    assert sorted(os.listdir(out / "JPEGImages")) == [f"good{k}_{a}.jpg" for k in (1, 2) for a in (0, 180, 270, 90)]

    verified = subprocess.run([str(KELVORIN), "verify", str(tree)], capture_output=True, text=True, timeout=120, env=env)
    assert (verified.returncode, verified.stdout) == (0, "3 pairs checked, 0 problems\n")
    # What verify reads of it is the file itself: cut short, it is damage.
    data = open(image, "rb").read()
    with open(image, "wb") as cut_short:
        cut_short.write(data[: len(data) * 9 // 10])
    damaged = subprocess.run([str(KELVORIN), "verify", str(tree)], capture_output=True, text=True, timeout=120, env=env)
    assert damaged.returncode == 1, damaged
    assert damaged.stdout.splitlines()[0] == (f"{tree / 'JPEGImages'}/caf\\udce9.jpg: "
                                              "image does not decode: Premature end of JPEG file")

    sheet = tmp_path / "sheet.png"
    shown = subprocess.run([str(KELVORIN), "preview", str(tree), "-o", str(sheet)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert shown.returncode == 0, shown
    assert cv2.imread(str(sheet)).shape[1] > 0
    for result in (refused, skipped, verified, damaged, shown):
        assert result.returncode >= 0  # never a signal


def test_verify_finds_foreign_bytes_under_an_output_name(tree, tmp_path, capsys):
    # Written by an older command from a PNG source: a resume would keep it.
    out = tmp_path / "out"
    assert rotate(tree, out, "--step", 180) == 0
    copy = out / "JPEGImages" / "good1_0.jpg"
    kept = copy.read_bytes()
    foreign("PNG")(copy)
    with redirect_stdout(io.StringIO()) as report:
        assert main(["verify", "--repair", str(out)]) == 1
    assert report.getvalue().splitlines()[0] == f"{copy}: image is a PNG file, not a JPEG"
    assert not copy.exists()
    assert rotate(tree, out, "--step", 180) == 0
    assert copy.read_bytes() == kept
