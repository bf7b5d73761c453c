"""Interrupted and resumed, a dataset rotation ends as if never interrupted.

A 200-image dataset is rotated by a child interpreter that is killed with
SIGKILL at random moments and started again with the same arguments, until a
run finishes. The moments are chosen by progress (a random number of files
written, then a random few milliseconds), so they fall inside the work on a
slow machine or a sanitized build alike. The tree it leaves must be byte for byte the tree of one
uninterrupted run, with no temporary file anywhere. The whole is repeated a
few times, each with its own random kill moments.
"""

import os
import random
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from dataset_fixtures import snapshot as tree

IMAGES = 200
STEP = 90
ROUNDS = 3
KILLS = 6  # per round; the run after the last kill is left to finish
TOTAL = IMAGES * (360 // STEP) * 2  # output files of a finished run

CHILD = "import sys, kelvorin; kelvorin.rotate_dataset(sys.argv[1], sys.argv[2], int(sys.argv[3]))"


def make_dataset(root, count=IMAGES):
    rng = np.random.default_rng(7)
    os.makedirs(root / "JPEGImages")
    os.makedirs(root / "Annotations")
    for i in range(count):
        stem = f"{i:06d}"
        image = rng.integers(0, 256, size=(48, 64, 3), dtype=np.uint8)
        assert cv2.imwrite(str(root / "JPEGImages" / f"{stem}.jpg"), image)
        x, y = int(rng.integers(0, 30)), int(rng.integers(0, 20))
        boxes = "".join(
            f"<object><name>o{k}</name><bndbox><xmin>{x + k}</xmin><ymin>{y}</ymin>"
            f"<xmax>{x + 20 + k}</xmax><ymax>{y + 15}</ymax></bndbox></object>"
            for k in range(1 + i % 2)
        )
        (root / "Annotations" / f"{stem}.xml").write_text(
            f"<annotation><filename>{stem}.jpg</filename><size><width>64</width>"
            f"<height>48</height><depth>3</depth></size>{boxes}</annotation>"
        )
    return root


def start(data, out, stdout=subprocess.DEVNULL):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, str(data), str(out), str(STEP)],
        stdout=stdout, stderr=subprocess.PIPE,
    )


def count(out):
    """Files under out's two directories, temporaries included."""
    total = 0
    for sub in ("JPEGImages", "Annotations"):
        try:
            total += len(os.listdir(out / sub))
        except FileNotFoundError:
            pass
    return total


def run_and_kill(data, out, rng, startup):
    """Starts a run and SIGKILLs it at a random moment: now and then before
    the walk begins, mostly once a random share of the remaining files has
    appeared, and then a random few milliseconds later, so the kill lands
    anywhere inside the writing of an output. Returns None if the run
    finished first, else a description of the moment."""
    run = start(data, out)
    try:
        if rng.random() < 0.15:
            moment = rng.uniform(0, startup)
            try:
                run.wait(timeout=moment)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
                return f"{moment:.3f} s after start"
        else:
            have = count(out)
            target = have + rng.randint(1, max(1, TOTAL - have))
            delay = rng.uniform(0, 0.02)
            while run.poll() is None:
                if count(out) >= target:
                    time.sleep(delay)
                    run.kill()
                    run.wait()
                    return f"{delay * 1000:.1f} ms after file {target}"
                time.sleep(0.001)
        run.wait()
        assert run.returncode == 0, run.stderr.read().decode()[-2000:]
        return None
    finally:
        run.stderr.close()


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The dataset, one uninterrupted run's tree, and how long a child takes
    to start."""
    root = tmp_path_factory.mktemp("soak")
    data = make_dataset(root / "data")
    began = time.monotonic()
    subprocess.run([sys.executable, "-c", "import kelvorin"], check=True)
    startup = time.monotonic() - began
    run = start(data, root / "clean")
    _, err = run.communicate(timeout=600)
    assert run.returncode == 0, err.decode()[-2000:]
    clean = tree(root / "clean")
    assert len(clean) == TOTAL
    return data, clean, startup


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_killed_and_resumed_run_matches_clean_run(round_, reference, tmp_path):
    data, clean, startup = reference
    seed = int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    out = tmp_path / "out"
    kills = []
    for _ in range(KILLS):
        moment = run_and_kill(data, out, rng, startup)
        if moment is None:
            break
        kills.append(moment)
    else:
        run = start(data, out)
        _, err = run.communicate(timeout=600)
        assert run.returncode == 0, err.decode()[-2000:]
    context = f"seed {seed}, killed {kills}"

    resumed = tree(out)
    temporaries = sorted(p for p in resumed if os.path.basename(p).startswith(".") or ".tmp" in p)
    assert temporaries == [], context
    assert sorted(resumed) == sorted(clean), context
    differing = sorted(p for p in clean if resumed[p] != clean[p])
    assert differing == [], context

    # Run once more: everything is reported done and nothing changes.
    again = start(data, out, stdout=subprocess.PIPE)
    printed, err = again.communicate(timeout=600)
    assert again.returncode == 0, err.decode()[-2000:]
    lines = printed.decode().splitlines()
    assert len(lines) == IMAGES * (360 // STEP)
    assert all(line.endswith(": file exist!") for line in lines)
    assert tree(out) == clean
