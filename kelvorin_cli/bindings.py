"""How the command binds its choices into the module: per thread, for a block.

The walk looks ``cv2``, ``os`` and ``rotate_xml`` up in the module's namespace
at each use. While a block of `bound` runs anywhere in the process, those
names hold stand-ins: facades of ``cv2`` and ``os`` whose attributes the running
thread may replace, and a dispatcher to the thread's box rule. The last block
to end puts the module's own objects back. `run_bindings` turns a run's
settings into those bindings: the one place where the command's choices (box
rule, filter, decode cache, the warp kernel) meet the module.
"""

from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Any, Iterator

import cv2

import kelvorin
import kelvorin_warp

from kelvorin_cli.settings import RunSettings


class _ThreadBindings(threading.local):
    cv2: dict[str, Any]
    os: dict[str, Any]
    rotate_xml: Any

    def __init__(self) -> None:
        self.cv2 = {}
        self.os = {}
        self.rotate_xml = None


_bindings = _ThreadBindings()


class _ModuleFacade:
    """A module as the walk sees it in a process that binds choices (``kelvorin.cv2``,
    ``kelvorin.os``): the module itself, except for the attributes the running
    thread has replaced."""

    def __init__(self, base: Any, replaced: str) -> None:
        self._base = base
        self._replaced = replaced  # the name of the thread's binding: "cv2" or "os"

    def __getattr__(self, name: str) -> Any:
        replaced = getattr(_bindings, self._replaced)
        if name in replaced:
            return replaced[name]
        return getattr(self._base, name)


class Overlay:
    """`base` with some attributes replaced, for nested modules such as ``os.path``."""

    def __init__(self, base: Any, **replaced: Any) -> None:
        self._base = base
        self.__dict__.update(replaced)

    def __getattr__(self, name: str) -> Any:  # only for what was not replaced
        return getattr(self._base, name)


def _rotate_xml(*args: Any, **kwargs: Any) -> Any:
    """``kelvorin.rotate_xml`` in a process that binds choices: the running
    thread's box rule, else the module's own function."""
    rule = _bindings.rotate_xml or _module_rotate_xml
    return rule(*args, **kwargs)


_module_rotate_xml: Any = None
_modules: dict[str, Any] = {}  # the module's own cv2 and os while blocks run
_active = 0  # blocks of `bound` running in this process, all threads
_active_lock = threading.Lock()
_FACADES = ("cv2", "os")


def module_rotate_xml() -> Any:
    """The module's own ``rotate_xml``, also while a dispatcher stands in for it."""
    return _module_rotate_xml if _active else kelvorin.rotate_xml


def _enter() -> None:
    # The first block installs the stand-ins; the last one to end puts the
    # module's own objects back, so outside any block the module is exactly
    # as imported (its signatures and identities included).
    global _active, _module_rotate_xml
    with _active_lock:
        if _active == 0:
            for name in _FACADES:
                _modules[name] = getattr(kelvorin, name)
                setattr(kelvorin, name, _ModuleFacade(_modules[name], name))
            _module_rotate_xml = kelvorin.rotate_xml
            kelvorin.rotate_xml = _rotate_xml
        _active += 1


def _leave() -> None:
    global _active
    with _active_lock:
        _active -= 1
        if _active == 0:
            for name in _FACADES:
                setattr(kelvorin, name, _modules.pop(name))
            kelvorin.rotate_xml = _module_rotate_xml


@contextmanager
def bound(cv2: dict[str, Any] | None = None, os: dict[str, Any] | None = None, rotate_xml: Any = None) -> Iterator[None]:
    """Binds choices into the module for this thread, for the block.

    This is the one place where the command changes what the walk does (the
    box rule, the filter, a decode cache, a faster warp, nearest-neighbour for
    masks, the angles of a piece of work). The walk looks ``cv2``, ``os`` and
    ``rotate_xml`` up in the module at each use, so `cv2` and `os` replace
    attributes of those modules (``{"imread": ...}``, ``{"path": ...}``) and
    `rotate_xml` the box rule. The bindings are per thread, because a Dask
    worker runs several tasks at once in one process; blocks nest, the inner
    replacements in front of the outer ones.
    """
    if not cv2 and not os and rotate_xml is None:
        yield
        return
    saved = _bindings.cv2, _bindings.os, _bindings.rotate_xml
    _enter()
    _bindings.cv2 = {**saved[0], **(cv2 or {})}
    _bindings.os = {**saved[1], **(os or {})}
    if rotate_xml is not None:
        _bindings.rotate_xml = rotate_xml
    try:
        yield
    finally:
        _bindings.cv2, _bindings.os, _bindings.rotate_xml = saved
        _leave()


def decode_once(imread: Any) -> Any:
    """`imread` that decodes each source once and hands the same image to every
    angle after the first, as long as the walk stays with one source (the same
    arguments: path and flags).

    Only the last source is held, so memory stays that of one image. Sharing
    the array is safe: the walk and the module's functions only read it.
    """
    last: list[Any] = [None, None]  # arguments, image

    def imread_once(*args: Any) -> Any:
        if last[0] != args or last[1] is None:
            last[:] = args, None  # the old image goes before the new one is decoded
            last[1] = imread(*args)
        return last[1]

    return imread_once


def run_bindings(settings: RunSettings) -> dict[str, Any]:
    """The bindings of `bound` that carry out a run's settings, made afresh for
    each piece of work (the decode cache is the piece's own)."""
    from kelvorin_cli.boxes import box_rule

    bindings: dict[str, Any] = {
        "cv2": {
            "imread": decode_once(kelvorin.cv2.imread),
            "INTER_LANCZOS4": getattr(cv2, f"INTER_{settings.interpolation.upper()}"),
            # The vectorised Lanczos-4 kernel: the same bytes as OpenCV's warp
            # for 8-bit images, several times faster; every other call (other
            # filters, element types, borders) it hands to OpenCV itself.
            "warpAffine": kelvorin_warp.warp_affine,
        },
    }
    rule = box_rule(settings.boxes, settings.clip)
    if rule is not None:
        bindings["rotate_xml"] = rule
    return bindings
