"""The leak measurement of the module's calls (test_refleaks.py, test_durability.py): a
case's call is repeated, and the interpreter's live blocks, the memory tracemalloc traces
and the reference counts of its arguments and of the module's objects must stay flat."""

import gc
import math
import os
import re
import shutil
import sys
import tracemalloc
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import cv2
import numpy as np
import pytest

import kelvorin
from environment import SANITIZED

# Under the sanitizers every call is several times slower, and the point of
# that run is ASan watching each path, for which fewer calls suffice.
N = 400 if SANITIZED else 2000  # calls per measured run
N_WRITE = 160 if SANITIZED else 600  # the same, on paths that write files
BLOCK_SLACK = 100  # live blocks a warm run may still add (caches, free lists)
REF_SLACK = 5
MEMORY_SLACK = 64 * 1024  # bytes


# --- measurement ---------------------------------------------------------


@dataclass
class Case:
    call: Callable[[], object]
    raises: type = None  # the exception every call must end in, or None
    match: str = None  # text the message must hold
    watched: list = field(default_factory=list)  # extra objects to count
    n: int = N
    # The same failure raised by calling the dependency directly, for a
    # dependency that leaks on its own error path.
    baseline: Callable[[], object] = None


def _run(case, n):
    expected = case.raises or ()  # `except ()` catches nothing
    call = case.call
    for _ in range(n):
        try:
            call()
        except expected:
            pass


CONSTANTS = Path(__file__).resolve().parent.parent / "src" / "module" / "constants.h"


def _macro(text, name):
    """The body of the multi-line C macro `name` in `text`."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"#define {name}("))
    body = []
    for line in lines[start:]:
        body.append(line)
        if not line.rstrip().endswith("\\"):
            return "\n".join(body)
    raise AssertionError(f"{name} does not end in {CONSTANTS}")


def _interned_names():
    """The strings the module interns at import (names it looks up in its
    globals, on its dependencies and in its arguments), read from its own
    header; sys.intern hands back the very objects the module holds."""
    text = CONSTANTS.read_text()
    names = re.findall(r"X\((\w+)\)", _macro(text, "KV_INTERNED_NAMES"))
    names += re.findall(r'X\(\w+,\s*"([^"]*)"\)', _macro(text, "KV_INTERNED_TEXTS"))
    assert {"rotate_xml", "shape", "JPEGImages"} <= set(names), names
    return names


# Taken at import: a case may replace or delete the module's own bindings.
_FUNCTIONS = (kelvorin.rotate_image, kelvorin.rotate_xml, kelvorin.rotate_dataset)


def _module_objects():
    """The module's globals, constants and the callables it fetches."""
    objects = [kelvorin, np, cv2, math, os, sys, ET, shutil, None, True, False]
    objects += list(vars(kelvorin).values())
    for function in _FUNCTIONS:
        objects += [function, function.__defaults__, *function.__defaults__]
    objects += [sys.intern(name) for name in _interned_names()]
    objects += [0, 1, 2, 3]
    objects += [
        getattr(np, name)
        for name in ("shape", "deg2rad", "sin", "cos", "dot", "array", "vstack", "int32")
    ]
    objects += [
        getattr(cv2, name)
        for name in ("getRotationMatrix2D", "warpAffine", "boundingRect", "imread", "imwrite")
    ]
    objects += [math.ceil, os.path, os.path.exists, os.path.join, os.path.splitext]
    objects += [os.makedirs, os.listdir, os.replace, shutil.copy, ET.parse]
    objects += [os.urandom, os.open, os.close, os.fsync, cv2.IMREAD_COLOR,
                cv2.IMREAD_IGNORE_ORIENTATION]
    return objects


def _refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def _growth(case, watched):
    """(reference count changes, live block change, traced byte change) over
    case.n calls made after a warm-up.

    The calls run as two halves and the smaller change of the two counts: a
    leak grows in both, while a cache that fills once (a dict resizing, a free
    list) shows up in one at most.
    """
    half = case.n // 2
    _run(case, case.n // 4)  # warm-up: caches, free lists, lazily made objects
    refs, blocks = None, None
    for _ in range(2):
        gc.collect()
        refs_before = _refcounts(watched)
        blocks_before = sys.getallocatedblocks()
        _run(case, half)
        gc.collect()
        grown = sys.getallocatedblocks() - blocks_before
        moved = [after - before for before, after in zip(refs_before, _refcounts(watched))]
        blocks = grown if blocks is None else min(blocks, grown)
        refs = moved if refs is None else [min(a, b, key=abs) for a, b in zip(refs, moved)]

    memory = None
    tracemalloc.start()
    try:
        # Free lists hold objects that tracemalloc counts as live; they fill
        # up to their bounds over the first few hundred calls.
        _run(case, case.n // 4)
        for _ in range(2):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            _run(case, case.n // 4)
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
            memory = grown if memory is None else min(memory, grown)
    finally:
        tracemalloc.stop()
    return refs, blocks, memory


def assert_flat(case):
    # The case really takes the path it names.
    if case.raises is None:
        case.call()
    else:
        with pytest.raises(case.raises, match=case.match):
            case.call()

    watched = _module_objects() + case.watched
    refs, blocks, memory = _growth(case, watched)
    if case.baseline is not None:
        # What the dependency loses by itself on this failure is not ours.
        base = Case(case.baseline, case.raises, n=case.n)
        base_refs, base_blocks, base_memory = _growth(base, watched)
        refs = [a - b for a, b in zip(refs, base_refs)]
        blocks -= base_blocks
        memory -= base_memory

    grown = [(repr(o)[:80], d) for o, d in zip(watched, refs) if abs(d) > REF_SLACK]
    assert not grown, f"reference counts moved over {case.n // 2} calls: {grown}"
    assert blocks <= BLOCK_SLACK, f"{blocks} more live blocks after {case.n // 2} calls"
    assert memory <= MEMORY_SLACK, f"{memory} more bytes traced after {case.n // 4} calls"
