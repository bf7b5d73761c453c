"""VOC datasets in, trainable VOC datasets out: lists, splits, masks, the input check.

The datasets are shaped as VOC2007 and VOC2012 ship (the official annotation
shape, ImageSets/Main splits and class lists, palette PNG masks with VOC's
palette and "void" borders, person-layout parts, action points), and what the
command writes is loaded with torchvision's own VOC datasets.
"""

import os
import shutil
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image

from commands import described_copy
from dataset_fixtures import snapshot, write_entry

from kelvorin_cli.cli import main
from kelvorin_cli.naming import walk_angles

torchvision = pytest.importorskip("torchvision")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import make_dataset as sample  # noqa: E402

VOC_CLASSES = (
    "aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat", "chair", "cow", "diningtable",
    "dog", "horse", "motorbike", "person", "pottedplant", "sheep", "sofa", "train", "tvmonitor",
)
VOID = 255


def person(cx, top):
    # The sample generator's figure: a trunk with a head part.
    return ("person",) + sample.figure(cx, top, 0.5, "magenta", "orange")[1:]


def scene(k, width, height):
    """Objects of entry k: a car, a dog and a person, placed a little apart per k."""
    return [
        ("car", "red", [sample.rectangle(8 + 3 * k, 10, 60 + 3 * k, 45)], []),
        ("dog", "blue", [sample.circle(width - 35, 35 + 2 * k, 22)], []),
        person(width // 2 + 10, height - 80),
    ]


def official_annotation(folder, stem, width, height, objects, segmented, action=None):
    """An annotation as VOC ships it; `action` (a name) adds VOC2012's actions and
    point to the person."""
    root = ET.Element("annotation")
    for tag, text in (("folder", folder), ("filename", f"{stem}.jpg")):
        ET.SubElement(root, tag).text = text
    source = ET.SubElement(root, "source")
    for tag, text in (("database", f"The {folder} Database"), ("annotation", f"PASCAL {folder}"), ("image", "flickr")):
        ET.SubElement(source, tag).text = text
    size = ET.SubElement(root, "size")
    for tag, value in (("width", width), ("height", height), ("depth", 3)):
        ET.SubElement(size, tag).text = str(value)
    ET.SubElement(root, "segmented").text = str(int(segmented))
    for name, box, parts in objects:
        obj = ET.SubElement(root, "object")
        ET.SubElement(obj, "name").text = name
        if action and name == "person":
            actions = ET.SubElement(obj, "actions")
            for act in ("jumping", "phoning", "reading"):
                ET.SubElement(actions, act).text = str(int(act == action))
        for tag, text in (("pose", "Unspecified"), ("truncated", "0"), ("difficult", "0")):
            ET.SubElement(obj, tag).text = text
        _bndbox(obj, box)
        for part_name, part_box in parts:
            part = ET.SubElement(obj, "part")
            ET.SubElement(part, "name").text = part_name
            _bndbox(part, part_box)
        if action and name == "person":
            point = ET.SubElement(obj, "point")
            ET.SubElement(point, "x").text = str((box[0] + box[2]) // 2)
            ET.SubElement(point, "y").text = str((box[1] + box[3]) // 2)
    ET.indent(root, space="\t")
    return ET.tostring(root, encoding="unicode") + "\n"


def _bndbox(parent, box):
    element = ET.SubElement(parent, "bndbox")
    for tag, value in zip(("xmin", "ymin", "xmax", "ymax"), box):
        ET.SubElement(element, tag).text = str(value)


def with_void(labels, instances):
    """VOC's masks: a one-pixel "void" border (255) around every object."""
    edges = cv2.morphologyEx(instances, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)) > 0
    return np.where(edges, VOID, labels).astype(np.uint8)


# (folder, ids with their split, the ids that have masks, the ids with an action)
YEARS = {
    "2007": ("VOC2007", {"000005": "train", "000007": "train", "000009": "val", "000012": "test"},
             {"000005", "000009", "000012"}, {}),
    "2012": ("VOC2012", {"2008_000008": "train", "2008_000015": "train", "2009_000001": "val"},
             {"2008_000008", "2009_000001"}, {"2008_000008": "jumping", "2009_000001": "phoning"}),
}
SPLITS = {"2007": ["train", "val", "trainval", "test"], "2012": ["train", "val", "trainval"]}


def build_voc(root, year):
    """A VOC tree for `year` under root/VOCdevkit/VOCyyyy; returns its path."""
    folder, split_of, masked, actions = YEARS[year]
    base = root / "VOCdevkit" / folder
    lists = {}

    def add(path, line):
        lists.setdefault(path, []).append(line)

    for k, (stem, split) in enumerate(split_of.items()):
        width, height = 160 + 8 * k, 120 + 4 * k
        drawn = sample.draw_objects(width, height, ((90, 120, 70), (170, 200, 150)), scene(k, width, height))
        (base / "JPEGImages").mkdir(parents=True, exist_ok=True)
        cv2.imwrite(str(base / "JPEGImages" / f"{stem}.jpg"), drawn.image)
        text = official_annotation(folder, stem, width, height, drawn.objects, stem in masked, actions.get(stem))
        (base / "Annotations").mkdir(exist_ok=True)
        (base / "Annotations" / f"{stem}.xml").write_text(text)
        names = [name for name, _, _ in drawn.objects]
        splits = [split, "trainval"] if split in ("train", "val") else [split]
        for s in splits:
            add(f"Main/{s}.txt", stem)
            for name in ("car", "dog", "person", "cat"):
                add(f"Main/{name}_{s}.txt", f"{stem} {1 if name in names else -1:2d}")
            add(f"Layout/{s}.txt", f"{stem} {names.index('person') + 1}")
            if stem in masked:
                add(f"Segmentation/{s}.txt", stem)
            if stem in actions:
                index = names.index("person") + 1
                add(f"Action/{s}.txt", f"{stem} {index}")
                for act in ("jumping", "phoning"):
                    add(f"Action/{act}_{s}.txt", f"{stem} {index} {1 if actions[stem] == act else -1:2d}")
        if stem in masked:
            classes = np.zeros(256, np.uint8)
            classes[1:len(names) + 1] = [VOC_CLASSES.index(n) + 1 for n in names]
            for mask_folder, labels in (("SegmentationObject", drawn.instances), ("SegmentationClass", classes[drawn.instances])):
                (base / mask_folder).mkdir(exist_ok=True)
                (base / mask_folder / f"{stem}.png").write_bytes(sample.palette_png(with_void(labels, drawn.instances)))
    for path, lines in lists.items():
        (base / "ImageSets" / path).parent.mkdir(parents=True, exist_ok=True)
        (base / "ImageSets" / path).write_text("".join(f"{line}\n" for line in lines))
    return base


def rotate(*args):
    return main(["rotate", *map(str, args), "--quiet"])


@pytest.fixture(scope="module", params=sorted(YEARS))
def rotated(request, tmp_path_factory):
    """(year, IN, OUT's parent, OUT): a VOC tree of the year rotated in steps of 90."""
    year = request.param
    source = build_voc(tmp_path_factory.mktemp(f"voc{year}"), year)
    parent = tmp_path_factory.mktemp(f"rotated{year}")
    out = parent / "VOCdevkit" / YEARS[year][0]
    assert rotate(source, out, "--step", 90, "--jobs", 2) == 0
    return year, source, parent, out


def listed(path):
    return [line.split()[0] for line in path.read_text().splitlines()]


def test_every_split_loads_with_torchvision(rotated):
    year, source, parent, out = rotated
    for split in SPLITS[year]:
        ids = listed(source / "ImageSets" / "Main" / f"{split}.txt")
        detection = torchvision.datasets.VOCDetection(str(parent), year, image_set=split, download=False)
        assert len(detection) == 4 * len(ids)
        for image, target in detection:
            annotation = target["annotation"]
            assert image.size == (int(annotation["size"]["width"]), int(annotation["size"]["height"]))
            assert [o["name"] for o in annotation["object"]] == ["car", "dog", "person"]
        masked = listed(source / "ImageSets" / "Segmentation" / f"{split}.txt")
        segmentation = torchvision.datasets.VOCSegmentation(str(parent), year, image_set=split, download=False)
        assert len(segmentation) == 4 * len(masked)
        for image, mask in segmentation:
            assert mask.mode == "P" and mask.size == image.size


@pytest.mark.parametrize("path", [
    "Main/train.txt", "Main/car_train.txt", "Main/cat_trainval.txt", "Layout/val.txt",
    "Segmentation/trainval.txt", "Action/jumping_train.txt", "Action/val.txt",
])
def test_lists_name_the_rotated_ids_in_the_input_order_with_their_columns(rotated, path):
    year, source, _, out = rotated
    if not (source / "ImageSets" / path).exists():
        pytest.skip(f"VOC{year} has no {path} here")
    expected = []
    for line in (source / "ImageSets" / path).read_text().splitlines():
        stem, rest = line.split(" ", 1) if " " in line else (line, None)
        expected += [f"{stem}_{a}" + (f" {rest}" if rest is not None else "") for a in (0, 90, 180, 270)]
    assert (out / "ImageSets" / path).read_text().splitlines() == expected


def test_masks_keep_their_labels_palette_and_the_frame_of_their_image(rotated):
    _, source, _, out = rotated
    for folder in ("SegmentationClass", "SegmentationObject"):
        for mask_path in sorted((source / folder).iterdir()):
            original = Image.open(mask_path)
            labels = set(np.unique(np.asarray(original)))
            for angle in (0, 90, 180, 270):
                turned = Image.open(out / folder / f"{mask_path.stem}_{angle}.png")
                image = Image.open(out / "JPEGImages" / f"{mask_path.stem}_{angle}.jpg")
                assert turned.mode == "P" and turned.getpalette() == original.getpalette()
                assert turned.size == image.size
                assert set(np.unique(np.asarray(turned))) == labels  # right angles: nothing off the canvas
            assert (out / folder / f"{mask_path.stem}_0.png").read_bytes() == mask_path.read_bytes()


def test_segmented_stays_true_only_where_a_mask_was_written(rotated):
    _, source, _, out = rotated
    for xml in sorted((source / "Annotations").iterdir()):
        has_mask = (source / "SegmentationClass" / f"{xml.stem}.png").exists()
        for angle in (0, 90, 180, 270):
            text = (out / "Annotations" / f"{xml.stem}_{angle}.xml").read_text()
            assert ET.fromstring(text).findtext("segmented") == ("1" if has_mask else "0")
        copy = (out / "Annotations" / f"{xml.stem}_0.xml").read_bytes()
        image = out / "JPEGImages" / f"{xml.stem}_0.jpg"
        assert copy == described_copy(xml.read_bytes(), image, f"{xml.stem}_0")  # nothing else changed


def test_segmented_without_a_mask_is_cleared_and_the_copy_is_otherwise_described(tmp_path):
    source = build_voc(tmp_path / "in", "2007")
    (source / "SegmentationClass" / "000005.png").unlink()
    (source / "SegmentationObject" / "000005.png").unlink()
    out = tmp_path / "out"
    assert rotate(source, out, "--step", 120) == 0
    original = (source / "Annotations" / "000005.xml").read_bytes()
    assert b"<segmented>1</segmented>" in original
    assert (out / "Annotations" / "000005_0.xml").read_bytes() == described_copy(
        original.replace(b"<segmented>1</segmented>", b"<segmented>0</segmented>"),
        out / "JPEGImages" / "000005_0.jpg", "000005_0")
    for angle in (120, 240):
        assert ET.parse(out / "Annotations" / f"000005_{angle}.xml").getroot().findtext("segmented") == "0"
    assert not (out / "SegmentationClass" / "000005_0.png").exists()
    # Its split's segmentation list named only it: with no mask, nothing is left to list.
    assert not (out / "ImageSets" / "Segmentation" / "train.txt").exists()
    assert listed(out / "ImageSets" / "Segmentation" / "val.txt") == ["000009_0", "000009_120", "000009_240"]


def box_dataset(root, width=90, height=70, box=(20, 15, 61, 44), stem="box", orientation=None, mode="RGB"):
    """One entry: a white filled box on black, annotated, and a class mask of label 1
    on it; `orientation`: an EXIF Orientation tag on the JPEG, which the annotation
    and the mask ignore, as annotation tools and PIL do."""
    x0, y0, x1, y1 = box
    labels = np.zeros((height, width), np.uint8)
    labels[y0:y1, x0:x1] = 1
    image = Image.fromarray(labels * 255).convert(mode)
    exif = Image.Exif()
    if orientation is not None:
        exif[0x0112] = orientation
    depth = len(image.getbands())
    write_entry(root, stem, width, height, image=False, xml=(
        f"<annotation><filename>{stem}.jpg</filename><size><width>{width}</width><height>{height}</height>"
        f"<depth>{depth}</depth></size><segmented>1</segmented><object><name>box</name><bndbox>"
        f"<xmin>{x0}</xmin><ymin>{y0}</ymin><xmax>{x1 - 1}</xmax><ymax>{y1 - 1}</ymax></bndbox></object>"
        "</annotation>\n"))
    image.save(root / "JPEGImages" / f"{stem}.jpg", quality=98, exif=exif)
    (root / "SegmentationClass").mkdir(exist_ok=True)
    (root / "SegmentationClass" / f"{stem}.png").write_bytes(sample.palette_png(labels))
    return root


@pytest.mark.parametrize("step, orientation", [(30, None), (22.5, None), (45, 6)])
def test_a_turned_mask_covers_its_turned_image_region_within_a_pixel(tmp_path, step, orientation):
    source = box_dataset(tmp_path / "in", orientation=orientation)
    out = tmp_path / "out"
    assert rotate(source, out, "--step", step) == 0
    near = np.ones((3, 3), np.uint8)
    for angle in walk_angles(step):
        # In stored pixel order, as the annotation and the mask (the copy at 0 keeps its tag).
        image = cv2.imread(str(out / "JPEGImages" / f"box_{angle}.jpg"), cv2.IMREAD_GRAYSCALE | cv2.IMREAD_IGNORE_ORIENTATION)
        mask = np.asarray(Image.open(out / "SegmentationClass" / f"box_{angle}.png"))
        assert mask.shape == image.shape
        assert set(np.unique(mask)) == {0, 1}
        bright, labelled = (image > 127).astype(np.uint8), (mask == 1).astype(np.uint8)
        assert not np.any(labelled & ~cv2.dilate(bright, near).astype(bool)), angle
        assert not np.any(bright & ~cv2.dilate(labelled, near).astype(bool)), angle


def test_what_torchvision_loads_agrees_with_its_annotations(tmp_path):
    # A photo with an EXIF orientation and a greyscale one: every box inside its
    # image, every size and depth that of the image file.
    source = tmp_path / "in"
    box_dataset(source, stem="phone", orientation=6)
    box_dataset(source, 64, 48, (5, 6, 30, 40), stem="grey", mode="L")
    (source / "ImageSets" / "Main").mkdir(parents=True)
    (source / "ImageSets" / "Main" / "train.txt").write_text("phone\ngrey\n")
    parent = tmp_path / "out"
    assert rotate(source, parent / "VOCdevkit" / "VOC2007", "--step", 60) == 0
    detection = torchvision.datasets.VOCDetection(str(parent), "2007", image_set="train")
    assert len(detection) == 12
    for index in range(len(detection)):
        image, target = detection[index]
        annotation = target["annotation"]
        with Image.open(detection.images[index]) as stored:
            bands = len(stored.getbands())
        assert annotation["size"] == {"width": str(image.width), "height": str(image.height), "depth": str(bands)}
        (box,) = [o["bndbox"] for o in annotation["object"]]
        assert 0 <= int(box["xmin"]) <= int(box["xmax"]) <= image.width
        assert 0 <= int(box["ymin"]) <= int(box["ymax"]) <= image.height


@pytest.mark.parametrize("fill", [0, 255])
def test_mask_fill_is_the_label_outside_the_picture_and_is_recorded(tmp_path, fill):
    source = box_dataset(tmp_path / "in")
    out = tmp_path / "out"
    args = [source, out, "--step", 45] + (["--mask-fill", fill] if fill else [])
    assert rotate(*args) == 0
    mask = np.asarray(Image.open(out / "SegmentationClass" / "box_45.png"))
    assert mask[0, 0] == mask[-1, -1] == fill  # the corners of the canvas lie outside the picture
    assert np.count_nonzero(mask == 0) > 0  # the background inside the picture stays 0
    assert rotate(source, out, "--step", 45, "--mask-fill", 255 - fill) == 2  # a resume with another fill


def test_split_rotates_only_its_entries_and_lists_only_them(tmp_path, capsys):
    source = build_voc(tmp_path / "in", "2007")
    parent = tmp_path / "out"
    out = parent / "VOCdevkit" / "VOC2007"
    assert rotate(source, out, "--step", 180, "--split", "train", "--split", "trainval") == 0
    assert capsys.readouterr().out.startswith("6 written, 0 skipped")  # each id once
    rotated = {name.rsplit("_", 1)[0] for name in os.listdir(out / "JPEGImages")}
    assert rotated == {"000005", "000007", "000009"}  # not the test split
    assert not (out / "ImageSets" / "Main" / "test.txt").exists()
    assert listed(out / "ImageSets" / "Main" / "trainval.txt") == [
        "000005_0", "000005_180", "000007_0", "000007_180", "000009_0", "000009_180"]
    assert len(torchvision.datasets.VOCDetection(str(parent), "2007", image_set="trainval")) == 6
    assert rotate(source, out, "--step", 180, "--split", "tset") == 2
    assert "no split 'tset'" in capsys.readouterr().err


def test_lists_wait_for_a_complete_run_and_are_rewritten_on_a_resume(tmp_path):
    source = build_voc(tmp_path / "in", "2012")
    good = (source / "JPEGImages" / "2009_000001.jpg").read_bytes()
    (source / "JPEGImages" / "2009_000001.jpg").write_bytes(b"not a JPEG")
    out = tmp_path / "out"
    assert rotate(source, out, "--step", 90) == 1  # the other entries are written, not the lists
    assert not (out / "ImageSets").exists()
    (source / "JPEGImages" / "2009_000001.jpg").write_bytes(good)
    assert rotate(source, out, "--step", 90) == 0
    written = snapshot(out / "ImageSets")
    assert listed(out / "ImageSets" / "Main" / "val.txt") == [f"2009_000001_{a}" for a in (0, 90, 180, 270)]
    (out / "ImageSets" / "Main" / "val.txt").write_text("stale\n")
    shutil.rmtree(out / "ImageSets" / "Action")
    assert rotate(source, out, "--step", 90) == 0  # everything skipped, the lists written again
    assert snapshot(out / "ImageSets") == written


@pytest.fixture
def untidy(tmp_path):
    """Good entries beside what real datasets hold: stray files, camera-style and other extensions, dotted stems."""
    root = tmp_path / "untidy"
    for stem in ("good", "cat.v2", "coffee_01_22.5", "upper", "jpeg", "png", "none"):
        write_entry(root, stem)
    for stem, ext in (("upper", ".JPG"), ("jpeg", ".jpeg"), ("png", ".png")):
        os.replace(root / "JPEGImages" / f"{stem}.jpg", root / "JPEGImages" / f"{stem}{ext}")
    (root / "JPEGImages" / "none.jpg").unlink()
    (root / "Annotations" / ".DS_Store").write_bytes(b"\0\0\0\1Bud1")
    (root / "Annotations" / "classes.txt").write_text("thing0\nthing1\n")
    (root / "Annotations" / "old").mkdir()
    return root


def test_the_input_check_lists_every_problem_before_writing(untidy, tmp_path, capsys):
    out = tmp_path / "out"
    assert rotate(untidy, out, "--step", 90) == 1
    lines = capsys.readouterr().err.splitlines()
    images = untidy / "JPEGImages"
    assert lines[0] == "kelvorin: left out of Annotations/, not .xml files: .DS_Store, classes.txt, old/"
    assert sorted(lines[1:-1]) == sorted([
        f"kelvorin: png: no {images / 'png.jpg'} (there is png.png)",
        f"kelvorin: none: no {images / 'none.jpg'}",
    ])
    assert lines[-1].startswith("kelvorin: 2 entries cannot be rotated; nothing was written")
    assert not out.exists()


def test_skip_missing_rotates_the_rest_and_dotted_stems_stay_whole(untidy, tmp_path, capsys):
    out = tmp_path / "out"
    assert rotate(untidy, out, "--step", 22.5, "--skip-missing") == 0
    assert "kelvorin: skipped: none: no " in capsys.readouterr().err
    stems = {name.rsplit("_", 1)[0] for name in os.listdir(out / "JPEGImages")}
    assert stems == {"good", "cat.v2", "coffee_01_22.5", "upper", "jpeg"}
    assert (out / "JPEGImages" / "coffee_01_22.5_22.5.jpg").exists()
    # Camera-style sources: read under their own name, written as STEM_ANGLE.jpg.
    for stem, ext in (("upper", ".JPG"), ("jpeg", ".jpeg")):
        assert (out / "JPEGImages" / f"{stem}_0.jpg").read_bytes() == (untidy / "JPEGImages" / f"{stem}{ext}").read_bytes()
        assert ET.parse(out / "Annotations" / f"{stem}_0.xml").getroot().findtext("filename") == f"{stem}_0.jpg"


@pytest.mark.parametrize("names, stems", [
    (["cat.v2"], {"cat.v2"}),
    (["coffee_01_22.5", "good.jpg"], {"coffee_01_22.5", "good"}),
    (["cat.v2.xml"], {"cat.v2"}),
])
def test_names_are_whole_stems_when_their_annotation_exists(untidy, tmp_path, names, stems):
    out = tmp_path / "out"
    assert rotate(untidy, out, "--step", 180, "--names", *names) == 0
    assert {name.rsplit("_", 1)[0] for name in os.listdir(out / "JPEGImages")} == stems


@pytest.mark.parametrize("mask, problem", [
    (Image.new("P", (10, 10)), "is 10x10, its image 90x70"),
    (Image.new("RGB", (90, 70)), "is not a label mask (mode RGB"),
])
def test_a_name_without_annotation_and_a_mask_that_cannot_follow_are_problems(tmp_path, capsys, mask, problem):
    source = box_dataset(tmp_path / "in")
    mask.save(source / "SegmentationClass" / "box.png")
    assert rotate(source, tmp_path / "out", "--step", 90, "--names", "box", "cat") == 1
    err = capsys.readouterr().err
    assert f"box: {source / 'SegmentationClass' / 'box.png'} {problem}" in err
    assert f"cat: no {source / 'Annotations' / 'cat'}.xml" in err
    assert not (tmp_path / "out").exists()


def test_masks_resume_like_the_other_outputs(tmp_path, capsys):
    source = box_dataset(tmp_path / "in")
    out = tmp_path / "out"
    assert rotate(source, out, "--step", 90) == 0
    assert "(masks: 4 written, 0 skipped)" in capsys.readouterr().out
    kept = os.stat(out / "SegmentationClass" / "box_90.png")
    (out / "SegmentationClass" / "box_180.png").unlink()
    assert rotate(source, out, "--step", 90) == 0
    assert "0 written, 4 skipped (masks: 1 written, 3 skipped)" in capsys.readouterr().out
    assert os.stat(out / "SegmentationClass" / "box_90.png").st_mtime_ns == kept.st_mtime_ns
    assert (out / "SegmentationClass" / "box_180.png").exists()


def test_action_points_stay_inside_their_person(rotated):
    year, source, _, out = rotated
    if year != "2012":
        pytest.skip("VOC2007 has no action annotations")
    for stem in YEARS[year][3]:
        for angle in (0, 90, 180, 270):
            person_object = ET.parse(out / "Annotations" / f"{stem}_{angle}.xml").find("object[point]")
            box = [float(person_object.findtext(f"bndbox/{t}")) for t in ("xmin", "ymin", "xmax", "ymax")]
            x, y = float(person_object.findtext("point/x")), float(person_object.findtext("point/y"))
            assert box[0] <= x <= box[2] and box[1] <= y <= box[3], (stem, angle)


def test_verify_finds_damaged_masks_and_lists_and_a_rerun_mends_them(tmp_path, capsys):
    source = build_voc(tmp_path / "in", "2007")
    out = tmp_path / "out"
    assert rotate(source, out, "--step", 180) == 0
    whole = snapshot(out)
    assert main(["verify", str(out)]) == 0
    masks = out / "SegmentationClass"
    cut = (masks / "000005_180.png").read_bytes()
    (masks / "000005_180.png").write_bytes(cut[: len(cut) // 2])
    Image.new("P", (12, 9)).save(masks / "000009_0.png")
    (out / "JPEGImages" / "000007_180.jpg").unlink()  # named by Main/train.txt and more
    capsys.readouterr()
    assert main(["verify", str(out)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert f"{masks / '000005_180.png'}: mask does not decode: " in "\n".join(lines)
    assert any(line.startswith(f"{masks / '000009_0.png'}: size 12×9 differs from its image's ") for line in lines)
    train = out / "ImageSets" / "Main" / "train.txt"
    assert f"{train}: 1 of its 4 ids lack their files; the first, '000007_180', has no " in "\n".join(lines)
    assert main(["verify", str(out), "--repair"]) == 1
    assert not train.exists() and not (masks / "000009_0.png").exists()
    assert rotate(source, out, "--step", 180) == 0
    assert snapshot(out) == whole


def test_one_repair_removes_a_damaged_pair_with_its_masks_and_a_rotate_restores_it(tmp_path, capsys):
    source = build_voc(tmp_path / "in", "2007")
    out = tmp_path / "out"
    assert rotate(source, out, "--step", 90) == 0
    before = snapshot(out)
    stem = next(p.stem for p in (source / "SegmentationObject").iterdir())
    image = out / "JPEGImages" / f"{stem}_90.jpg"
    image.write_bytes(image.read_bytes()[:200])
    capsys.readouterr()
    assert main(["verify", "--repair", str(out)]) == 1
    for folder, ext in (("JPEGImages", "jpg"), ("Annotations", "xml"), ("SegmentationClass", "png"),
                        ("SegmentationObject", "png")):
        assert not (out / folder / f"{stem}_90.{ext}").exists(), folder
    assert main(["verify", str(out)]) == 1  # the lists name what is gone: rotate writes them anew
    assert rotate(source, out, "--step", 90) == 0
    assert snapshot(out).keys() == before.keys()
    assert {k: v for k, v in snapshot(out).items() if not k.endswith(".kelvorin.json")} == {
        k: v for k, v in before.items() if not k.endswith(".kelvorin.json")}
    capsys.readouterr()
    assert main(["verify", str(out)]) == 0
