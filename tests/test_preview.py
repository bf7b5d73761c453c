"""The preview sheet: ``kelvorin preview`` and its drawing helper ``draw_annotation``."""

import contextlib
import io
import subprocess
import time
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import kelvorin
from commands import KELVORIN
from dataset_fixtures import write_entry
from kelvorin_cli import preview
from kelvorin_cli.preview import draw_annotation

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

ANNOTATION = """<annotation><filename>p.jpg</filename>
<object><name>cat</name><bndbox><xmin> 1.0e1 </xmin><ymin>12</ymin><xmax>90</xmax><ymax>70.5</ymax></bndbox>
  <part><name>head</name><bndbox><xmin>20</xmin><ymin>30</ymin><xmax>40</xmax><ymax>50</ymax></bndbox></part>
</object></annotation>"""


def run(*args):
    return subprocess.run([str(KELVORIN), *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def plain():
    return np.full((100, 120, 3), 128, np.uint8)


def edge_pixels(image, box, scale=1.0):
    """The pixels along the four edges of a box, after scaling."""
    x0, y0, x1, y1 = (round(v * scale) for v in box)
    return np.concatenate([image[y0, x0:x1 + 1], image[y1, x0:x1 + 1], image[y0:y1 + 1, x0], image[y0:y1 + 1, x1]])


@pytest.mark.parametrize("form", ["path", "tree", "root"])
def test_draw_annotation_draws_every_box_and_leaves_the_rest(plain, tmp_path, form):
    path = tmp_path / "p.xml"
    path.write_text(ANNOTATION)
    source = {"path": str(path), "tree": ET.parse(path), "root": ET.parse(path).getroot()}[form]
    before = plain.copy()
    drawn = draw_annotation(plain, source)
    assert np.array_equal(plain, before)  # a copy is drawn on
    assert drawn.shape == plain.shape and drawn.dtype == plain.dtype
    for box in [(10, 12, 90, 70.5), (20, 30, 40, 50)]:  # the object's and the nested part's
        assert (edge_pixels(drawn, box) != 128).any(axis=1).all()
    # Boxes are outlines: the inside of the big box, away from the part and the
    # name tags, keeps the image.
    assert (drawn[55:66, 50:85] == 128).all()
    assert (drawn[80:, :] == 128).all() and (drawn[:, 100:] == 128).all()


def test_draw_annotation_scale_follows_a_resized_image(plain, tmp_path):
    path = tmp_path / "p.xml"
    path.write_text(ANNOTATION)
    small = cv2.resize(plain, (60, 50), interpolation=cv2.INTER_AREA)
    drawn = draw_annotation(small, str(path), scale=0.5)
    assert (edge_pixels(drawn, (10, 12, 90, 70.5), 0.5) != 128).any(axis=1).all()
    assert (drawn[40:, :] == 128).all()


def test_boxes_reads_names_and_numbers_of_nested_boxes(tmp_path):
    path = tmp_path / "p.xml"
    path.write_text(ANNOTATION)
    assert preview.boxes(str(path)) == [("cat", 10.0, 12.0, 90.0, 70.5), ("head", 20.0, 30.0, 40.0, 50.0)]


@pytest.mark.parametrize(
    "bndbox, message",
    [
        ("<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax>", "box 1: no ymax"),
        ("<xmin>1</xmin><ymin>x</ymin><xmax>3</xmax><ymax>4</ymax>", "box 1: ymin is 'x', not a number"),
        ("<xmin></xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax>", "box 1: xmin is '', not a number"),
    ],
)
def test_box_without_numbers_is_an_error(plain, bndbox, message):
    root = ET.fromstring(f"<annotation><object><name>x</name><bndbox>{bndbox}</bndbox></object></annotation>")
    with pytest.raises(ValueError, match=f"^{message}$"):
        draw_annotation(plain, root)


@pytest.fixture
def rotated(tmp_path):
    """An output tree of two entries at 0, 90, 180 and 270 degrees."""
    source = tmp_path / "in"
    write_entry(source, "a", width=160, height=96, seed=1)
    write_entry(source, "b.small", width=90, height=120, seed=2)
    out = tmp_path / "out"
    with contextlib.redirect_stdout(io.StringIO()):
        kelvorin.rotate_dataset(str(source), str(out), 90)
    return out


def sheet_shape(rows, columns):
    gap, tile, label = preview.GAP, preview.TILE, preview.LABEL_HEIGHT
    return (gap + rows * (tile + label + gap), gap + columns * (tile + gap), 3)


def test_sheet_tiles_show_the_boxes_on_the_images(rotated, tmp_path):
    sheet_path = tmp_path / "sheet.png"
    result = run("preview", rotated, "--output", sheet_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{sheet_path}: 8 images\n"
    assert sheet_path.read_bytes().startswith(PNG_MAGIC)
    sheet = cv2.imread(str(sheet_path))
    # One entry per row, its angles in order as numbers.
    columns = 4
    assert sheet.shape == sheet_shape(2, columns)
    stems = [f"{e}_{a}" for e in ("a", "b.small") for a in (0, 90, 180, 270)]
    labels = []
    for k, stem in enumerate(stems):
        r, c = divmod(k, columns)
        top = preview.GAP + r * (preview.TILE + preview.LABEL_HEIGHT + preview.GAP)
        left = preview.GAP + c * (preview.TILE + preview.GAP)
        image = cv2.imread(str(rotated / "JPEGImages" / f"{stem}.jpg"))
        h, w = image.shape[:2]
        scale = min(preview.TILE / w, preview.TILE / h)
        size = (round(w * scale), round(h * scale))
        y, x = top + (preview.TILE - size[1]) // 2, left + (preview.TILE - size[0]) // 2
        shown = sheet[y:y + size[1], x:x + size[0]].astype(int)
        unmarked = cv2.resize(image, size, interpolation=cv2.INTER_AREA).astype(int)
        differs = (np.abs(shown - unmarked) > 8).any(axis=2)
        for name, *box in preview.boxes(rotated / "Annotations" / f"{stem}.xml"):
            x0, y0, x1, y1 = (min(max(round(v * scale), 0), n - 1) for v, n in zip(box, size * 2))
            edge = np.concatenate([differs[y0, x0:x1 + 1], differs[y1, x0:x1 + 1],
                                   differs[y0:y1 + 1, x0], differs[y0:y1 + 1, x1]])
            assert edge.mean() > 0.9, (stem, name)
        assert differs.mean() < 0.4, stem  # outlines and tags, not a covered picture
        label = sheet[top + preview.TILE:top + preview.TILE + preview.LABEL_HEIGHT, left:left + preview.TILE]
        assert (label < 128).any(), stem  # the file name is written under the image
        labels.append(label)
    assert len({lab.tobytes() for lab in labels}) == len(labels)


@pytest.mark.parametrize(
    "args, count, grid",
    [
        (["--names", "a"], 4, (1, 4)),  # an entry: all its angles
        (["--names", "a_90.jpg", "b.small_180"], 2, (1, 2)),  # single outputs
        (["--names", "b.small", "--limit", "3"], 3, (1, 3)),
        # Four angles of one entry, one of another: no longer a row per entry.
        (["--limit", "5"], 5, (2, 3)),
    ],
)
def test_names_and_limit_select_tiles(rotated, tmp_path, args, count, grid):
    # An unfinished temporary file is never shown.
    (rotated / "JPEGImages" / ".a_90.tmp.jpg").write_bytes(b"partial")
    sheet_path = tmp_path / "sheet.png"
    result = run("preview", rotated, "-o", sheet_path, *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f": {count} image{'s' if count > 1 else ''}\n")
    assert cv2.imread(str(sheet_path)).shape == sheet_shape(*grid)


def test_order_is_by_entry_then_angle(tmp_path):
    jpg = tmp_path / "JPEGImages"
    jpg.mkdir()
    for name in ["x_120", "x_30", "x_0", "x_22.5", "w_300", ".x_60.tmp", "x_45.0", "notes"]:
        (jpg / f"{name}.jpg").write_bytes(b"")
    (jpg / "readme.txt").write_bytes(b"")
    assert preview.select_images(str(tmp_path)) == ["notes", "w_300", "x_0", "x_22.5", "x_30", "x_45.0", "x_120"]


def test_image_without_annotation_gets_a_plain_tile(rotated, tmp_path):
    (rotated / "Annotations" / "a_90.xml").unlink()
    result = run("preview", rotated, "-o", tmp_path / "sheet.png", "--names", "a_90")
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(": 1 image\n")


def test_output_is_png_whatever_its_name(rotated, tmp_path):
    path = tmp_path / "sheet.jpg"
    assert run("preview", rotated, "-o", path, "--limit", "1").returncode == 0
    assert path.read_bytes().startswith(PNG_MAGIC)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize(
    "damage, args, message",
    [
        (None, ["--names", "zzz"], "no output images to show in"),
        ("bad annotation", ["--names", "a_90"], "a_90.xml: "),
        (None, ["-o", "/nonexistent-dir/sheet.png"], "FileNotFoundError: "),
    ],
)
def test_failures_are_one_line(rotated, tmp_path, damage, args, message):
    if damage == "bad annotation":
        (rotated / "Annotations" / "a_90.xml").write_text("<annotation><object><bndbox><xmin>1")
    result = run("preview", rotated, *(["-o", tmp_path / "s.png"] if "-o" not in args else []), *args)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvorin: ") and message in lines[0], result.stderr
    assert not (tmp_path / "s.png").exists()


def test_limit_below_one_is_a_usage_error(rotated, tmp_path):
    result = run("preview", rotated, "-o", tmp_path / "s.png", "--limit", "0")
    assert result.returncode == 2 and "--limit" in result.stderr
    assert not (tmp_path / "s.png").exists()


def angles(step):
    out, angle = [], 0
    while angle < 360:
        out.append(angle)
        angle += step
    return out


@pytest.mark.parametrize(
    "stems, columns",
    [
        ([f"{e}_{a}" for e in "xyz" for a in angles(30)], 12),  # a row per entry
        ([f"{e}_{a}" for e in "xy" for a in angles(22.5)], 6),  # 16 angles: too wide, square grid
        ([f"x_{a}" for a in angles(90)] + ["y_0"], 3),  # unequal entries
        (["p", "q", "r", "s", "t"], 3),  # names without angles
        (["x_0"], 1),
    ],
)
def test_grid_columns(stems, columns):
    assert preview.grid_columns(stems) == columns


def test_compare_has_rotates_angle_limit(tmp_path):
    write_entry(tmp_path / "in", "a")
    started = time.monotonic()
    result = subprocess.run([str(KELVORIN), "preview", str(tmp_path / "in"), "--compare", "ellipse", "corners",
                             "--names", "a", "--step", "1e-9", "-o", str(tmp_path / "sheet.png")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.splitlines() == ["kelvorin: --step 1e-09 gives more than 36000 angles per entry"]
    assert time.monotonic() - started < 30 and not (tmp_path / "sheet.png").exists()
