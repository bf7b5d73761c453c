"""A tree of photographs as users have them, rotated, verified and previewed as a user runs the
command, and loaded by the loaders training code uses: OpenCV's reader (which turns a picture as its
EXIF orientation says), torchvision's read_image and VOCDetection (which do not), and Pillow with
exif_transpose. Every output of an entry must look the same to each of them, with its boxes on its
object."""

import codecs
import os
import re
import struct
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
import torchvision
from PIL import Image, ImageOps

from commands import run
from dataset_fixtures import picture, voc
from kelvorin_cli import preview
from kelvorin_cli.cli import main

STEP = 90
ANGLES = range(0, 360, STEP)
WIDTH, HEIGHT = 96, 64  # stored pixels of every source
OBJECT = (30, 12, 61, 37)  # the white object's box in them (VOC: both end pixels inside)
STORED = cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR
ORIENTATION, MAKE = 0x0112, 0x010F

# stem -> (image file name, how it is saved)
SOURCES = {
    "phone": ("phone.jpg", "exif6"),  # stored landscape, tagged to be shown turned
    "grey": ("grey.jpg", "L"),
    "cmyk": ("cmyk.jpg", "CMYK"),
    "DSC_0042": ("DSC_0042.JPG", "RGB"),
    "x": ("x.jpeg", "RGB"),
    "IMG 0042": ("IMG 0042.jpg", "RGB"),
    "été": ("été.jpg", "RGB"),
}
LISTABLE = [stem for stem in SOURCES if " " not in stem]


def photo(seed):
    """A darkened photograph-like picture (BGR) with one white object at OBJECT."""
    img = picture(WIDTH, HEIGHT, seed) // 2
    x0, y0, x1, y1 = OBJECT
    img[y0:y1 + 1, x0:x1 + 1] = 255
    return img


def save(path, img, kind):
    rgb = Image.fromarray(cv2.cvtColor(img, cv2.COLOR_BGR2RGB))
    if kind == "exif6":
        exif = Image.Exif()
        exif[ORIENTATION] = 6
        exif[MAKE] = "kelvorin test camera"
        rgb.save(path, quality=95, exif=exif.tobytes())
    else:
        rgb.convert(kind).save(path, quality=95)


def build_tree(root):
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "ImageSets" / "Main").mkdir(parents=True)
    (root / "SegmentationClass").mkdir()
    (root / "ImageSets" / "Segmentation").mkdir()
    for seed, (stem, (file_name, kind)) in enumerate(SOURCES.items()):
        save(root / "JPEGImages" / file_name, photo(seed), kind)
        (root / "Annotations" / f"{stem}.xml").write_text(voc(stem, WIDTH, HEIGHT, [OBJECT]), encoding="utf-8")
    (root / "ImageSets" / "Main" / "train.txt").write_text("".join(f"{s}\n" for s in SOURCES), encoding="utf-8")
    # One mask, of the entry whose image is .JPG.
    labels = np.zeros((HEIGHT, WIDTH), np.uint8)
    x0, y0, x1, y1 = OBJECT
    labels[y0:y1 + 1, x0:x1 + 1] = 1
    Image.fromarray(labels, "L").save(root / "SegmentationClass" / "DSC_0042.png")
    (root / "ImageSets" / "Segmentation" / "train.txt").write_text("DSC_0042\n")
    return root


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    """(IN, OUT's parent, OUT, the run's result): the tree rotated as a user runs the command."""
    source = build_tree(tmp_path_factory.mktemp("photos") / "in")
    parent = tmp_path_factory.mktemp("rotated")
    out = parent / "VOCdevkit" / "VOC2012"
    result = run("rotate", source, out, "--step", STEP, "--quiet")
    assert result.returncode == 0, result.stderr
    return source, parent, out, result


def annotation(path):
    root = ET.parse(path).getroot()
    size = tuple(int(root.findtext(f"size/{tag}")) for tag in ("width", "height", "depth"))
    boxes = [tuple(float(b.findtext(t)) for t in ("xmin", "ymin", "xmax", "ymax")) for b in root.iter("bndbox")]
    return size, boxes


def loaders(path):
    """The picture at `path` as each loader gives it, rows × columns × channels, RGB."""
    path = str(path)
    bgr = cv2.imread(path)
    with Image.open(path) as image:
        transposed = np.asarray(ImageOps.exif_transpose(image))
    return {
        "cv2.imread": cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB) if bgr is not None and bgr.ndim == 3 else bgr,
        "torchvision.io.read_image": torchvision.io.read_image(path).permute(1, 2, 0).numpy(),
        "ImageOps.exif_transpose": transposed,
    }


def object_inside(pixels, box, slack=2):
    """Whether every bright pixel (the white object) lies in `box`, and some do."""
    ys, xs = np.nonzero(pixels.min(axis=2) > 200)
    xmin, ymin, xmax, ymax = box
    return len(xs) > 0 and xs.min() >= xmin - slack and xs.max() <= xmax + slack and \
        ys.min() >= ymin - slack and ys.max() <= ymax + slack


@pytest.mark.parametrize("stem", list(SOURCES))
def test_every_output_looks_alike_to_every_loader(trees, stem):
    _, _, out, _ = trees
    for angle in ANGLES:
        name = f"{stem}_{angle}"
        (width, height, depth), boxes = annotation(out / "Annotations" / f"{name}.xml")
        assert depth == 3, name
        seen = loaders(out / "JPEGImages" / f"{name}.jpg")
        for loader, pixels in seen.items():
            assert pixels is not None and pixels.shape == (height, width, 3), (name, loader)
            assert object_inside(pixels, boxes[0]), (name, loader)
            assert 0 <= boxes[0][0] <= boxes[0][2] <= width and 0 <= boxes[0][1] <= boxes[0][3] <= height
        first = seen["cv2.imread"].astype(int)
        for loader, pixels in seen.items():
            assert np.abs(pixels.astype(int) - first).mean() < 3, (name, loader)
        with Image.open(out / "JPEGImages" / f"{name}.jpg") as image:
            assert image.getexif().get(ORIENTATION, 1) == 1, name


def test_a_colour_copy_keeps_its_bytes_but_the_orientation(trees):
    source, _, out, _ = trees
    for stem in ("DSC_0042", "x", "été"):  # no orientation: the very bytes
        assert (out / "JPEGImages" / f"{stem}_0.jpg").read_bytes() == \
            (source / "JPEGImages" / SOURCES[stem][0]).read_bytes(), stem
    original = (source / "JPEGImages" / "phone.jpg").read_bytes()
    copy = (out / "JPEGImages" / "phone_0.jpg").read_bytes()
    assert len(copy) == len(original)
    changed = [k for k, (a, b) in enumerate(zip(original, copy)) if a != b]
    assert len(changed) == 1 and (original[changed[0]], copy[changed[0]]) == (6, 1)
    with Image.open(out / "JPEGImages" / "phone_0.jpg") as image:
        assert image.getexif()[MAKE] == "kelvorin test camera"  # the rest of the Exif block kept
    # The turned copies are made from the same stored pixels.
    assert np.array_equal(cv2.imread(str(out / "JPEGImages" / "phone_0.jpg")),
                          cv2.imread(str(source / "JPEGImages" / "phone.jpg"), STORED))


@pytest.mark.parametrize("stem", ["grey", "cmyk"])
def test_a_grey_or_cmyk_copy_is_encoded_as_the_turned_ones(trees, tmp_path, stem):
    source, _, out, _ = trees
    path = str(source / "JPEGImages" / SOURCES[stem][0])
    assert torchvision.io.read_image(path).shape[0] != 3  # what a byte copy would give
    expected = tmp_path / "expected.jpg"
    assert cv2.imwrite(str(expected), cv2.imread(path, STORED))
    assert (out / "JPEGImages" / f"{stem}_0.jpg").read_bytes() == expected.read_bytes()


def test_voc_detection_loads_every_listed_output_with_its_boxes_inside(trees):
    _, parent, out, _ = trees
    detection = torchvision.datasets.VOCDetection(str(parent), "2012", image_set="train")
    assert sorted(os.path.basename(p)[:-4] for p in detection.images) == \
        sorted(f"{stem}_{angle}" for stem in LISTABLE for angle in ANGLES)
    for index in range(len(detection)):
        image, target = detection[index]
        size = target["annotation"]["size"]
        assert (int(size["width"]), int(size["height"]), size["depth"]) == (image.width, image.height, "3")
        (box,) = [o["bndbox"] for o in target["annotation"]["object"]]
        box = tuple(float(box[t]) for t in ("xmin", "ymin", "xmax", "ymax"))
        assert object_inside(np.asarray(image), box), detection.images[index]
    assert (out / "ImageSets" / "Segmentation" / "train.txt").read_text().split() == \
        [f"DSC_0042_{angle}" for angle in ANGLES]


def test_an_id_with_white_space_is_one_warning_and_still_rotated(trees):
    source, _, out, result = trees
    warnings = [line for line in result.stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1 and "'IMG 0042'" in warnings[0] and "whitespace-separated" in warnings[0], result.stderr
    assert all((out / "JPEGImages" / f"IMG 0042_{angle}.jpg").is_file() for angle in ANGLES)
    # IN's list names it on a line of its own, which VOC reads as the id IMG and a field 0042.
    assert "IMG" not in (out / "ImageSets" / "Main" / "train.txt").read_text()


def test_a_split_that_lists_an_id_with_white_space_names_the_entry(trees, tmp_path):
    source, _, _, _ = trees
    result = run("rotate", source, tmp_path / "out", "--step", STEP, "--split", "train", "--quiet")
    assert result.returncode == 1
    (line,) = [line for line in result.stderr.splitlines() if "IMG" in line]
    assert line.startswith("kelvorin: IMG (listed in ImageSets/Main/train.txt): no ")
    assert "'IMG 0042' cannot be listed" in line, line
    assert not (tmp_path / "out" / "JPEGImages").exists() or not os.listdir(tmp_path / "out" / "JPEGImages")


@pytest.mark.parametrize("tree", ["source", "rotated"])
def test_verify_reads_the_tree_as_rotate_does(trees, tree):
    # Every image found (.JPG, .jpeg, names outside ASCII), the mask and the
    # list of the .JPG entry too; in IN, only the line that VOC reads as the id IMG.
    source, _, out, _ = trees
    root, pairs = (source, len(SOURCES)) if tree == "source" else (out, len(SOURCES) * len(ANGLES))
    result = run("verify", root)
    *problems, verdict = result.stdout.splitlines()
    if tree == "source":
        (problem,) = problems
        assert problem.startswith(f"{source / 'ImageSets' / 'Main' / 'train.txt'}: 1 of its 7 ids lack their files; "
                                  "the first, 'IMG', has no "), problem
        assert result.returncode == 1
    else:
        assert problems == [] and result.returncode == 0, result.stdout
    assert verdict == f"{pairs} pairs checked, {len(problems)} problem{'s' * (len(problems) != 1)}"


def test_verify_names_an_entry_with_several_images(trees, tmp_path):
    source, _, _, _ = trees
    root = tmp_path / "in"
    for folder in ("JPEGImages", "Annotations", "ImageSets/Main"):
        (root / folder).mkdir(parents=True)
    photograph = (source / "JPEGImages" / "x.jpeg").read_bytes()
    (root / "JPEGImages" / "x.jpeg").write_bytes(photograph)
    (root / "JPEGImages" / "x.JPG").write_bytes(photograph)
    (root / "Annotations" / "x.xml").write_bytes((source / "Annotations" / "x.xml").read_bytes())
    (root / "ImageSets" / "Main" / "train.txt").write_text("x\n")
    result = run("verify", root)
    assert result.returncode == 1
    assert result.stdout.splitlines()[:-1] == [f"{root / 'JPEGImages'}: several images of 'x': x.JPG, x.jpeg"]


def tiles(sheet, count, columns):
    """The tiles of a preview sheet, in order: (image area, label strip)."""
    th = preview.TILE + preview.LABEL_HEIGHT
    for k in range(count):
        r, c = divmod(k, columns)
        top, left = preview.GAP + r * (th + preview.GAP), preview.GAP + c * (preview.TILE + preview.GAP)
        yield sheet[top:top + preview.TILE, left:left + preview.TILE], \
            sheet[top + preview.TILE:top + th, left:left + preview.TILE]


@pytest.mark.parametrize("tree", ["source", "rotated"])
def test_preview_draws_every_entry_and_its_name(trees, tmp_path, tree):
    source, _, out, _ = trees
    root = source if tree == "source" else out
    sheet_path = tmp_path / "sheet.png"
    result = run("preview", root, "-o", sheet_path, "--limit", 100)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no decoder's warning
    stems = preview.select_images(str(root))
    expected = list(SOURCES) if tree == "source" else [f"{s}_{a}" for s in SOURCES for a in ANGLES]
    assert sorted(stems) == sorted(expected)
    sheet = cv2.imread(str(sheet_path))
    labels = []
    for stem, (area, label) in zip(stems, tiles(sheet, len(stems), preview.grid_columns(stems))):
        folder = root / "JPEGImages"
        (file_name,) = [n for n in os.listdir(folder) if os.path.splitext(n)[0] == stem]
        pixels = cv2.imread(str(folder / file_name), STORED)  # as rotate reads it
        h, w = pixels.shape[:2]
        scale = min(preview.TILE / w, preview.TILE / h)
        size = (round(w * scale), round(h * scale))
        y, x = (preview.TILE - size[1]) // 2, (preview.TILE - size[0]) // 2
        shown = area[y:y + size[1], x:x + size[0]].astype(int)
        unmarked = cv2.resize(pixels, size, interpolation=cv2.INTER_AREA).astype(int)
        # The picture itself (not a blank "(unreadable)" tile), its object's box drawn around it.
        assert (np.abs(shown - unmarked) > 8).any(axis=2).mean() < 0.4, stem
        _, boxes = annotation(root / "Annotations" / f"{stem}.xml")
        x0, y0, x1, y1 = (min(max(round(v * scale), 0), n - 1) for v, n in zip(boxes[0], size * 2))
        outline = np.abs(shown - unmarked).max(axis=2) > 40
        assert outline[y0, x0:x1].mean() > 0.9 and outline[y0:y1, x0].mean() > 0.9, stem
        labels.append(label)
    assert len({label.tobytes() for label in labels}) == len(labels)


def test_preview_draws_letters_outside_ascii_as_themselves(trees, tmp_path):
    # The label of été.jpg against those of the same picture named as OpenCV's
    # fonts would draw the name: a "?" for each letter or each of its bytes.
    source, _, _, _ = trees
    label = preview.make_tile(str(source), "été")[preview.TILE:]
    for unreadable in ("?t?", "??t??"):
        copy = tmp_path / unreadable
        for folder, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            (copy / folder).mkdir(parents=True)
            (copy / folder / f"{unreadable}{ext}").write_bytes((source / folder / f"été{ext}").read_bytes())
        other = preview.make_tile(str(copy), unreadable)
        assert np.array_equal(other[:preview.TILE], preview.make_tile(str(source), "été")[:preview.TILE])
        assert not np.array_equal(other[preview.TILE:], label), unreadable


@pytest.fixture
def no_typeface(monkeypatch):
    monkeypatch.setattr(preview, "TYPEFACE", "no-such-typeface-kelvorin.ttf")
    for cached in (preview._typeface_file, preview.typeface):
        cached.cache_clear()
    yield
    for cached in (preview._typeface_file, preview.typeface):
        cached.cache_clear()


ESCAPE = re.compile(r"\\(x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|[tnr])")


@pytest.mark.parametrize("name", ["été_0.jpg", "猫 0042.jpg", "Ωmega\tx.jpg", "plain.jpg", "\udce9t.jpg"])
@pytest.mark.parametrize("font", ["DejaVu", "none"])
def test_a_name_is_drawn_readably_whatever_its_letters(request, name, font):
    if font == "none":
        request.getfixturevalue("no_typeface")
    face = preview.typeface(12)
    shown = face.shown(name)
    assert "?" not in shown and shown.isprintable()
    # Every letter is either drawn or written as its escape, which reads back as the name.
    assert ESCAPE.sub(lambda m: codecs.decode(m[0], "unicode_escape"), shown) == name
    if font == "none":
        assert shown.isascii()
    else:
        assert "é" not in name or "é" in shown  # a letter the font has is drawn as itself


def exif_block(order, kind, count, value, directory_offset=8):
    """An APP1 Exif segment whose first directory holds one orientation entry."""
    endian = "<" if order == b"II" else ">"
    value_field = struct.pack(endian + ("H2x" if kind == 3 else "I"), value)
    tiff = order + struct.pack(endian + "HI", 42, directory_offset)
    tiff += struct.pack(endian + "HHHI", 1, ORIENTATION, kind, count) + value_field + struct.pack(endian + "I", 0)
    body = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


@pytest.mark.filterwarnings("ignore:Corrupt EXIF data")  # Pillow's, of the damaged block, as the input check reads it
@pytest.mark.parametrize("block, kept", [
    (exif_block(b"II", 3, 1, 6), True),
    (exif_block(b"MM", 3, 1, 6), True),
    (exif_block(b"MM", 4, 1, 8), True),
    (exif_block(b"II", 3, 2, 6), False),  # no orientation a reader takes: decoded and encoded
    (exif_block(b"II", 3, 1, 6, directory_offset=4000), False),  # the directory lies past its segment
], ids=["little-endian short", "big-endian short", "big-endian long", "two values", "directory outside"])
def test_an_orientation_is_set_to_one_in_place_or_the_copy_is_encoded(tmp_path, block, kept):
    source = tmp_path / "in"
    (source / "JPEGImages").mkdir(parents=True)
    (source / "Annotations").mkdir()
    plain = tmp_path / "plain.jpg"
    save(plain, photo(0), "RGB")
    data = plain.read_bytes()
    image = source / "JPEGImages" / "a.jpg"
    image.write_bytes(data[:2] + block + data[2:])
    (source / "Annotations" / "a.xml").write_text(voc("a", WIDTH, HEIGHT, [OBJECT]))
    assert main(["rotate", str(source), str(tmp_path / "out"), "--step", str(STEP), "--quiet"]) == 0
    copy = (tmp_path / "out" / "JPEGImages" / "a_0.jpg").read_bytes()
    if kept:
        assert len(copy) == len(image.read_bytes())
        assert sum(a != b for a, b in zip(copy, image.read_bytes())) == 1
    else:
        expected = tmp_path / "expected.jpg"
        assert cv2.imwrite(str(expected), cv2.imread(str(image), STORED))
        assert copy == expected.read_bytes()
    for loader, pixels in loaders(tmp_path / "out" / "JPEGImages" / "a_0.jpg").items():
        assert pixels.shape == (HEIGHT, WIDTH, 3) and object_inside(pixels, OBJECT), loader


def test_preview_without_the_typeface_writes_the_name_escaped(trees, no_typeface):
    source, _, _, _ = trees
    tile = preview.make_tile(str(source), "été")  # drawn in Pillow's own font
    assert (tile[preview.TILE:] < 128).any()
    assert preview.typeface(12).shown("été.jpg") == "\\xe9t\\xe9.jpg"
