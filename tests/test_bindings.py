"""Choices bound into the module for one thread: what the walk sees, and only there."""

import threading

import cv2
import numpy as np

import kelvorin
from kelvorin_cli.voc import turn_mask
from kelvorin_cli.bindings import bound


def test_bindings_apply_to_this_thread_and_nest():
    seen = {}
    inside = threading.Event()
    done = threading.Event()

    def other_thread():
        inside.wait(10)
        seen["other"] = kelvorin.cv2.INTER_LANCZOS4
        done.set()

    thread = threading.Thread(target=other_thread)
    thread.start()
    with bound(cv2={"INTER_LANCZOS4": cv2.INTER_CUBIC}):
        with bound(cv2={"imread": "inner"}):
            assert (kelvorin.cv2.INTER_LANCZOS4, kelvorin.cv2.imread) == (cv2.INTER_CUBIC, "inner")
        assert kelvorin.cv2.imread is cv2.imread
        inside.set()
        done.wait(10)
        assert kelvorin.cv2.INTER_LANCZOS4 == cv2.INTER_CUBIC
    thread.join()
    assert seen["other"] == cv2.INTER_LANCZOS4
    assert kelvorin.cv2 is cv2  # outside every block, the module as imported


def test_a_bound_box_rule_is_what_the_walk_calls_and_only_in_the_block():
    img = np.zeros((40, 60, 3), np.uint8)
    box = (10.0, 5.0, 30.0, 20.0, 30.0)
    plain = kelvorin.rotate_xml(img, *box)
    with bound(rotate_xml=lambda *args: ("rule", args[1:])):
        assert kelvorin.rotate_xml(img, *box) == ("rule", box)
    assert kelvorin.rotate_xml(img, *box) == plain
    assert kelvorin.rotate_xml.__module__ == "kelvorin"


def test_a_turned_mask_keeps_its_labels_on_the_image_canvas():
    mask = np.zeros((40, 60), np.uint8)
    mask[10:20, 5:30] = 7
    mask[25:35, 40:55] = 255
    for angle, fill in [(30, 0), (90, 255), (200.5, 0)]:
        turned = turn_mask(mask, angle, fill)
        image, _, _ = kelvorin.rotate_image(np.zeros((40, 60, 3), np.uint8), float(angle))
        assert turned.shape == image.shape[:2] and turned.dtype == np.uint8
        assert set(np.unique(turned)) <= {0, 7, 255, fill}
        assert {7, 255} <= set(np.unique(turned))


def test_a_run_warps_with_the_kernel_and_writes_the_walks_pixels():
    from kelvorin_cli.settings import RunSettings
    from kelvorin_cli.bindings import run_bindings

    import kelvorin_warp

    src = np.random.default_rng(5).integers(0, 256, (75, 100, 3), np.uint8)
    plain, _, _ = kelvorin.rotate_image(src, 30.0)
    with bound(**run_bindings(RunSettings(step=30))):
        assert kelvorin.cv2.warpAffine is kelvorin_warp.warp_affine
        fast, _, _ = kelvorin.rotate_image(src, 30.0)
    assert np.array_equal(fast, plain)
