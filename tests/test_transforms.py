"""kelvorin_transforms: the command's turn as a transform, loaded through torchvision.

The sample tree of examples/dataset (shapes with parts and instance masks) is
loaded through torchvision's VOCDetection with the transform and iterated by
a DataLoader with two workers; every sample is held against what the real
``kelvorin rotate`` wrote for the same angle and options: its annotation as
VOCDetection parses it, and its image as the JPEG the command encodes
(cv2.imencode of the transform's pixels gives the command's file byte for
byte). The pixels themselves are also held against OpenCV's warp on the
module's frame with each fill's border.
"""

import ast
import inspect
import math
import os
import pickle
import re
import shutil
import signal
import sys
import time
import xml.etree.ElementTree as ET
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import cv2
import numpy as np
import pytest
import torch
from PIL import Image
from torch.utils.data import DataLoader, Dataset
from torchvision.datasets import VOCDetection

import kelvorin_reference as reference
from commands import main, mypy_on
from dataset_fixtures import write_entry

import kelvorin_transforms
from kelvorin_transforms import RandomRotate, Rotate

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dataset"
DECODE = cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_COLOR
ANGLES = (30, -12.5)  # the command names -12.5 347.5
RULES = ("midpoints", "ellipse", "corners", "masks")


# A part in its object's corner, which the object's turned box does not hold
# until clip grows it, a box reaching beyond the picture, an action point, and
# texts of white space and none.
CORNER = (
    "<annotation><folder>t</folder><filename>corner.jpg</filename>"
    "<size><width>200</width><height>150</height><depth>3</depth></size><segmented>0</segmented>"
    "<object><name>person</name><pose> </pose><occluded/><bndbox><xmin>40</xmin><ymin>30</ymin><xmax>160</xmax><ymax>120</ymax></bndbox>"
    "<part><name>hand</name><bndbox><xmin>40.5</xmin><ymin>30</ymin><xmax>70</xmax><ymax>55</ymax></bndbox></part>"
    "<point><x>100</x><y>60.5</y></point></object>"
    "<object><name>dog</name><bndbox><xmin>150</xmin><ymin>100</ymin><xmax>230</xmax><ymax>170</ymax></bndbox>"
    "</object></annotation>\n"
)


@pytest.fixture(scope="module")
def voc(tmp_path_factory):
    """A VOC tree as torchvision finds it: ROOT/VOCdevkit/VOC2012, the sample
    shapes and one entry of the corner cases above."""
    root = tmp_path_factory.mktemp("voc")
    shutil.copytree(EXAMPLE, root / "VOCdevkit" / "VOC2012")
    write_entry(tree(root), "corner", width=200, height=150, xml=CORNER)
    with open(tree(root) / "ImageSets" / "Main" / "train.txt", "a") as listing:
        listing.write("corner\n")
    return root


def tree(voc):
    return voc / "VOCdevkit" / "VOC2012"


def listed(batch):
    """A collate_fn for images of different sizes: the samples as they are."""
    return batch


def loaded(voc, transform, workers=2):
    """Every (image, target) of the train split through VOCDetection and a DataLoader."""
    dataset = VOCDetection(str(voc), year="2012", image_set="train", transforms=transform)
    loader = DataLoader(dataset, batch_size=2, num_workers=workers, collate_fn=listed)
    return [sample for batch in loader for sample in batch]


def voc_dict(path):
    """An annotation file as VOCDetection parses it."""
    return VOCDetection.parse_voc_xml(ET.parse(path).getroot())


def without_filename(target):
    """The command names each output's image; the transform's sample keeps its source's name."""
    annotation = dict(target["annotation"])
    annotation.pop("filename")
    return annotation


def rotate(capsys, *args):
    """A run of ``kelvorin rotate``, which must succeed."""
    code, err = main(capsys, "rotate", *args, "--quiet")
    assert code == 0, err


def command_outputs(capsys, voc, tmp_path, *options):
    out = tmp_path / "out"
    rotate(capsys, tree(voc), out, "--angles", ",".join(map(str, ANGLES)), *options)
    return out


def output(out, stem, angle, folder="Annotations", suffix=".xml"):
    named = angle % 360
    return out / folder / f"{stem}_{int(named) if float(named).is_integer() else named}{suffix}"


def bgr(image):
    return np.asarray(image)[:, :, ::-1]


def encoded(image):
    ok, data = cv2.imencode(".jpg", bgr(image))
    assert ok
    return data.tobytes()


# --- the command's samples -------------------------------------------------------


@pytest.mark.parametrize("clip", [True, False])
@pytest.mark.parametrize("rule", RULES)
def test_loaded_samples_are_the_commands_outputs(capsys, voc, tmp_path, rule, clip):
    out = command_outputs(capsys, voc, tmp_path, "--boxes", rule, "--clip" if clip else "--no-clip", "--oriented")
    for angle in ANGLES:
        t = Rotate(angle, boxes=rule, clip=clip, oriented=True, voc_dir=tree(voc))
        samples = loaded(voc, t)
        assert len(samples) == 5
        for image, target in samples:
            stem = target["annotation"]["filename"][:-4]
            assert without_filename(target) == without_filename(voc_dict(output(out, stem, angle)))
            assert target["annotation"]["size"]["width"] == str(image.width)
            assert encoded(image) == output(out, stem, angle, "JPEGImages", ".jpg").read_bytes()


def test_parts_and_oriented_boxes_are_there(voc, tmp_path):
    """The sample tree has what the comparison above must cover: parts held by their
    objects with clip, and a robndbox for every object."""
    for clip in (True, False):
        *_, (image, target) = loaded(voc, Rotate(30, oriented=True, clip=clip), workers=0)
        person, dog = target["annotation"]["object"]
        part, own = person["part"]["bndbox"], person["bndbox"]
        held = int(own["xmin"]) <= int(part["xmin"]) and int(own["ymin"]) <= int(part["ymin"])
        assert held == clip
        assert (int(dog["bndbox"]["xmax"]) <= image.width) == clip
        assert all(set(obj["robndbox"]) == {"cx", "cy", "w", "h", "angle"} for obj in (person, dog))
    *_, (_, plain) = loaded(voc, Rotate(30), workers=0)
    assert all("robndbox" not in obj for obj in plain["annotation"]["object"])


def test_the_copy_at_0_degrees(capsys, voc, tmp_path):
    """At 0 (and 360) the command copies the picture and clips its boxes."""
    out = tmp_path / "out"
    rotate(capsys, tree(voc), out, "--angles", "0", "--oriented")
    for angle in (0, 360):
        for image, target in loaded(voc, Rotate(angle, oriented=True), workers=0):
            stem = target["annotation"]["filename"][:-4]
            assert without_filename(target) == without_filename(voc_dict(output(out, stem, 0)))
            source = cv2.imread(str(tree(voc) / "JPEGImages" / f"{stem}.jpg"), DECODE)
            assert np.array_equal(bgr(image), source)


# --- pixels ----------------------------------------------------------------------


def mean_colour(src):
    """Each channel's mean rounded half up, in exact integers."""
    sums = src.reshape(-1, src.shape[2]).sum(axis=0, dtype=np.int64)
    count = src.shape[0] * src.shape[1]
    return tuple(int(s * 2 + count) // (2 * count) for s in sums)


FILLS = {
    "black": lambda src: {},
    "replicate": lambda src: {"borderMode": cv2.BORDER_REPLICATE},
    "reflect": lambda src: {"borderMode": cv2.BORDER_REFLECT_101},
    "10,200,30": lambda src: {"borderMode": cv2.BORDER_CONSTANT, "borderValue": (30, 200, 10)},
    "mean": lambda src: {"borderMode": cv2.BORDER_CONSTANT, "borderValue": mean_colour(src)},
}
FILTERS = {"lanczos4": cv2.INTER_LANCZOS4, "cubic": cv2.INTER_CUBIC, "linear": cv2.INTER_LINEAR}


@pytest.mark.parametrize("interpolation", FILTERS)
@pytest.mark.parametrize("fill", FILLS)
def test_pixels_are_opencvs_warp_on_the_modules_frame(voc, fill, interpolation):
    src = cv2.imread(str(tree(voc) / "JPEGImages" / "000001.jpg"), DECODE)
    angle = 347.5
    nw, nh, matrix = reference.rotation_frame(src.shape[1], src.shape[0], angle, 1.0)
    expected = cv2.warpAffine(src, np.array(matrix), (math.ceil(nw), math.ceil(nh)),
                              flags=FILTERS[interpolation], **FILLS[fill](src))
    image = Image.open(tree(voc) / "JPEGImages" / "000001.jpg")
    turned, _ = Rotate(-12.5, fill=fill, interpolation=interpolation)(image, {"annotation": {"object": []}})
    assert np.array_equal(bgr(turned), expected)


@pytest.mark.parametrize("fill", FILLS)
def test_each_fill_is_the_commands_file(capsys, voc, tmp_path, fill):
    out = command_outputs(capsys, voc, tmp_path, "--fill", fill, "--interpolation", "cubic")
    for angle in ANGLES:
        for image, target in loaded(voc, Rotate(angle, fill=fill, interpolation="cubic")):
            stem = target["annotation"]["filename"][:-4]
            assert encoded(image) == output(out, stem, angle, "JPEGImages", ".jpg").read_bytes()


# --- the NumPy form --------------------------------------------------------------


def object_boxes(target, tag="bndbox", fields=("xmin", "ymin", "xmax", "ymax")):
    return np.array([[float(obj[tag][f]) for f in fields] for obj in target["annotation"]["object"]])


@pytest.mark.parametrize("rule", RULES)
def test_arrays_give_the_samples_boxes_and_the_commands_masks(capsys, voc, tmp_path, rule):
    out = command_outputs(capsys, voc, tmp_path, "--boxes", rule, "--mask-fill", "255")
    raw = VOCDetection(str(voc), year="2012", image_set="train")
    for index in range(len(raw)):
        image, target = raw[index]
        stem = target["annotation"]["filename"][:-4]
        if not (tree(voc) / "SegmentationObject" / f"{stem}.png").exists():
            continue
        # The arrays' boxes are objects' boxes without their parts.
        for obj in target["annotation"]["object"]:
            obj.pop("part", None)
        labels = [np.asarray(Image.open(tree(voc) / folder / f"{stem}.png"))
                  for folder in ("SegmentationObject", "SegmentationClass")]
        for angle in ANGLES:
            options = {"boxes": rule, "oriented": True, "mask_fill": 255}
            turned, boxes, masks, oriented = Rotate(angle, **options)(np.asarray(image), object_boxes(target), labels)
            sample_image, sample = Rotate(angle, voc_dir=tree(voc), **options)(image, target)
            assert np.array_equal(turned, np.asarray(sample_image))
            assert np.array_equal(boxes, object_boxes(sample))
            assert np.array_equal(oriented, object_boxes(sample, "robndbox", ("cx", "cy", "w", "h", "angle")))
            for mask, folder in zip(masks, ("SegmentationObject", "SegmentationClass")):
                written = np.asarray(Image.open(output(out, stem, angle, folder, ".png")))
                assert np.array_equal(mask, written)


@pytest.mark.parametrize("channels", [1, 4])
def test_arrays_of_other_channels_are_opencvs_warp(voc, channels):
    src = cv2.imread(str(tree(voc) / "JPEGImages" / "000005.jpg"), DECODE)
    src = src[:, :, :1] if channels == 1 else cv2.cvtColor(src, cv2.COLOR_BGR2BGRA)
    nw, nh, matrix = reference.rotation_frame(src.shape[1], src.shape[0], 20.0, 1.0)
    expected = cv2.warpAffine(src, np.array(matrix), (math.ceil(nw), math.ceil(nh)), flags=cv2.INTER_LANCZOS4,
                              borderMode=cv2.BORDER_REFLECT_101)
    turned, _ = Rotate(np.float32(20), fill="reflect")(src, [[5, 5, 50, 40]])
    assert np.array_equal(turned.reshape(expected.shape), expected)


@pytest.mark.parametrize("options", [{"fill": "mean", "oriented": True}, {}])
def test_threads_sharing_a_transform_get_its_samples(voc, options):
    """One transform called from several threads at once (the warp runs without the
    GIL) gives each call its own sample: the mean fill's border and the source
    boxes are the call's own, and outputs that keep nothing are shared."""
    pictures = [Image.open(tree(voc) / "JPEGImages" / f"00000{k}.jpg").convert("RGB") for k in range(1, 7)]
    targets = [voc_dict(tree(voc) / "Annotations" / f"00000{k}.xml") for k in range(1, 7)]
    t = Rotate(-33.3, **options)
    alone = [Rotate(-33.3, **options)(p, target) for p, target in zip(pictures, targets)]  # each its own
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(t, pictures * 3, targets * 3))
    for (image, target), (want_image, want) in zip(together, alone * 3):
        assert target == want and np.array_equal(np.asarray(image), np.asarray(want_image))


def test_arrays_without_masks_or_boxes(voc):
    image = np.asarray(Image.open(tree(voc) / "JPEGImages" / "000002.jpg"))
    turned, boxes = Rotate(90)(image, np.empty((0, 4)))
    nw, nh, _ = reference.rotation_frame(image.shape[1], image.shape[0], 90.0, 1.0)
    assert turned.shape == (math.ceil(nh), math.ceil(nw), 3) and boxes.shape == (0, 4)
    mask = np.zeros(image.shape[:2], np.uint8)
    _, _, turned_mask = Rotate(45, mask_fill=255)(image, [[10, 10, 20, 20]], mask)
    assert turned_mask.ndim == 2 and turned_mask.max() == 255 and turned_mask.min() == 0


# --- random angles ---------------------------------------------------------------


def test_random_angles_are_tenths_drawn_from_the_seed():
    draws = [RandomRotate(10, seed=3).draw() for _ in range(2)]
    assert draws[0] == draws[1]
    t = RandomRotate(10, seed=3)
    angles = [t.draw() for _ in range(300)]
    assert angles[:2] != [RandomRotate(10, seed=4).draw() for _ in range(2)]
    signed = [round((a + 180) % 360 - 180, 1) for a in angles]
    assert all(-10 <= a <= 10 and a != 0 and a == round(a, 1) for a in signed)
    assert len(set(signed)) > 100  # fresh angles, not one


@pytest.fixture
def switching():
    """Threads switched as often as the interpreter can: a race shows at once."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("pickled", [False, True])
def test_threads_sharing_a_random_transform_draw_its_angles_once(switching, pickled):
    """Threads drawing from one transform draw what one thread would draw, each
    angle once: none is drawn twice and none left out. So does a copy pickled
    for a loader worker."""
    t = RandomRotate(180, seed=11)
    t = pickle.loads(pickle.dumps(t)) if pickled else t
    alone = RandomRotate(180, seed=11)
    one = [alone.draw() for _ in range(4000)]
    with ThreadPoolExecutor(8) as pool:
        shared = list(pool.map(lambda _: t.draw(), range(4000)))
    assert Counter(shared) == Counter(one)


def test_a_process_forked_while_a_draw_holds_its_lock_draws(tmp_path):
    """A fork copies a lock as it is; the child of a process where a thread was
    drawing at that moment draws all the same, under a lock of its own."""
    t, twin = RandomRotate(10, seed=2), RandomRotate(10, seed=2)
    t.draw(), twin.draw()
    (held,) = t._locks.values()  # what a thread drawing at the fork would hold
    with held:
        pid = os.fork()
        if pid == 0:  # the child: draw, say what, leave at once
            os.write(os.open(tmp_path / "drawn", os.O_WRONLY | os.O_CREAT), repr(t.draw()).encode())
            os._exit(0)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child waits for its parent's lock")
    assert os.waitstatus_to_exitcode(status) == 0
    assert (tmp_path / "drawn").read_text() == repr(twin.draw())


def test_random_samples_are_the_turns_of_their_drawn_angles(voc):
    image = Image.open(tree(voc) / "JPEGImages" / "000004.jpg")
    target = voc_dict(tree(voc) / "Annotations" / "000004.xml")
    t, twin = RandomRotate(15, seed=7, boxes="corners"), RandomRotate(15, seed=7)
    for _ in range(3):
        angle = twin.draw()
        got_image, got = t(image, target)
        want_image, want = Rotate(angle, boxes="corners")(image, target)
        assert got == want and np.array_equal(np.asarray(got_image), np.asarray(want_image))


def sizes(voc, transform, seed):
    torch.manual_seed(seed)
    return [target["annotation"]["size"] for _, target in loaded(voc, transform)]


def test_loader_workers_draw_their_own_angles_reproducibly(voc):
    t = RandomRotate(20, seed=1)
    first = sizes(voc, t, 0)
    assert sizes(voc, t, 0) == first
    # One picture eight times; worker 0 turns the first batch, worker 1 the
    # second: with the same draws both batches would be the same.
    dataset = Repeated(VOCDetection(str(voc), year="2012", image_set="train", transforms=t))
    torch.manual_seed(0)
    loader = DataLoader(dataset, batch_size=4, num_workers=2, collate_fn=listed)
    batches = [[target["annotation"]["size"] for _, target in batch] for batch in loader]
    assert len(batches) == 2 and batches[0] != batches[1]


class Repeated(Dataset):
    """The first sample, eight times."""

    def __init__(self, dataset):
        self.dataset = dataset

    def __len__(self):
        return 8

    def __getitem__(self, index):
        return self.dataset[0]


# --- pickling and options --------------------------------------------------------


def test_a_transform_pickles_with_its_draws(voc):
    image = Image.open(tree(voc) / "JPEGImages" / "000003.jpg")
    target = voc_dict(tree(voc) / "Annotations" / "000003.xml")
    t = RandomRotate(5, seed=2, fill="reflect", oriented=True)
    t.draw()
    copy = pickle.loads(pickle.dumps(t))
    assert copy.draw() == t.draw()
    fixed = Rotate(33.3, boxes="midpoints", clip=False)
    assert pickle.loads(pickle.dumps(fixed))(image, target)[1] == fixed(image, target)[1]
    # A transform that has turned samples pickles too, and its copy turns as it does.
    assert pickle.loads(pickle.dumps(fixed))(image, target)[1] == fixed(image, target)[1]
    t(image, target)
    assert pickle.loads(pickle.dumps(t))(image, target)[1] == t(image, target)[1]


def test_the_input_is_left_as_it_was(voc):
    image = Image.open(tree(voc) / "JPEGImages" / "000003.jpg")
    target = voc_dict(tree(voc) / "Annotations" / "000003.xml")
    before = pickle.dumps(target)
    Rotate(20, oriented=True)(image, target)
    assert pickle.dumps(target) == before


@pytest.mark.parametrize("make, error", [
    (lambda: Rotate(10, boxes="box"), ValueError),
    (lambda: Rotate(10, fill="purple"), ValueError),
    (lambda: Rotate(10, interpolation="nearest"), ValueError),
    (lambda: Rotate(float("nan")), ValueError),
    (lambda: Rotate("10"), TypeError),
    (lambda: Rotate(10, mask_fill=256), ValueError),
    (lambda: RandomRotate(0), ValueError),
    (lambda: RandomRotate(0.05), ValueError),
    (lambda: RandomRotate(181), ValueError),
    (lambda: RandomRotate(10, seed=1.5), TypeError),
])
def test_bad_options_are_refused(make, error):
    with pytest.raises(error):
        make()


def test_bad_samples_are_refused(voc):
    image = Image.open(tree(voc) / "JPEGImages" / "000003.jpg")
    target = voc_dict(tree(voc) / "Annotations" / "000003.xml")
    with pytest.raises(TypeError):
        Rotate(10)(image, [target])
    with pytest.raises(ValueError, match="voc_dir"):
        Rotate(10, boxes="masks")(image, target)
    with pytest.raises(ValueError, match="filename"):
        Rotate(10, boxes="masks", voc_dir=tree(voc))(image, {"annotation": {"object": []}})
    with pytest.raises(ValueError, match="masks"):
        Rotate(10, boxes="masks")(np.asarray(image), [[1, 1, 5, 5]])
    with pytest.raises(ValueError):
        Rotate(10)(np.asarray(image).astype(np.float32), [[1, 1, 5, 5]])
    with pytest.raises(ValueError):
        Rotate(10)(np.asarray(image), [1, 1, 5])
    bad = pickle.loads(pickle.dumps(target))
    bad["annotation"]["object"][0]["bndbox"]["xmin"] = "inf"
    with pytest.raises(ValueError, match=r"'000003.jpg': coordinate xmin = inf is not a finite"):
        Rotate(10)(image, bad)
    with pytest.raises(ValueError, match=r"'boxes': coordinate ymax = nan is not a finite"):
        Rotate(10)(np.asarray(image), [[1, 1, 5, np.nan]])


STUB = Path(kelvorin_transforms.__file__).parent.with_name("kelvorin_transforms-stubs") / "__init__.pyi"


def stub_parameters(node):
    """(name, default) of a stub's function, keyword-only ones too."""
    args = node.args
    positional = [(a.arg, inspect.Parameter.empty) for a in args.args]
    for k, default in enumerate(reversed(args.defaults)):
        positional[len(positional) - 1 - k] = (positional[len(positional) - 1 - k][0], ast.literal_eval(default))
    keywords = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
                for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return positional + keywords


def test_stub_matches_the_real_signatures():
    classes = {node.name: node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.ClassDef)}
    assert sorted(classes) == ["RandomRotate", "Rotate"]
    rotate = {n.name: n for n in classes["Rotate"].body if isinstance(n, ast.FunctionDef)}
    real = [(p.name, p.default) for p in inspect.signature(Rotate.__init__).parameters.values()]
    assert stub_parameters(rotate["__init__"]) == real
    random = {n.name: n for n in classes["RandomRotate"].body if isinstance(n, ast.FunctionDef)}
    own = [(p.name, p.default) for p in inspect.signature(RandomRotate.__init__).parameters.values()
           if p.kind is not inspect.Parameter.VAR_KEYWORD]
    assert stub_parameters(random["__init__"]) == own + real[2:]  # max_angle and seed, then Rotate's options
    assert [a.arg for a in random["draw"].args.args] == list(inspect.signature(RandomRotate.draw).parameters)


def test_mypy_uses_the_stub(tmp_path):
    result = mypy_on(
        tmp_path,
        "import numpy as np\n"
        "from PIL import Image\n"
        "from kelvorin_transforms import RandomRotate, Rotate\n"
        "t = RandomRotate(10, seed=0, fill='reflect')\n"
        "image, target = t(Image.new('RGB', (4, 4)), {'annotation': {}})\n"
        "reveal_type(image)\n"
        "reveal_type(t.draw())\n"
        "Rotate(10, seed=3)\n"
        "turned = Rotate(10)(np.zeros((4, 4, 3), np.uint8), np.zeros((0, 4)))\n",
    )
    out = result.stdout
    assert 'use.py:6: note: Revealed type is "PIL.Image.Image"' in out, out
    assert 'use.py:7: note: Revealed type is "Union[builtins.int, builtins.float]"' in out, out
    assert re.search(r'use\.py:8: error: Unexpected keyword argument "seed" for "Rotate"', out), out
    assert "use.py:5:" not in out and "use.py:9:" not in out, out
    assert result.returncode == 1
