"""Where one output's time goes, on one core: the command's piece of work taken apart.

    .venv/bin/python bench/breakdown.py [--rounds N] [--core N] [--quick]

Each entry of a set is made at every angle of step 30 as a worker of `kelvorin rotate` makes a
piece (kelvorin_cli.worker.rotate_entry with the default settings: one piece per entry, the
kernel's Lanczos-4 warp on one thread), in this process, pinned to one core. The worker offers no
hook for timers, so the piece is put together here from the functions rotate_entry uses
(check_sources, box_rule, annotation_edit, steps.opencv, steps.element_tree, steps.namespace),
with timers around what its steps call through their namespace:

  decode      cv2.imread through the piece's decode cache (one decode per entry for its angles);
  warp        the kernel's warpAffine, called by the module's rotate_image;
  encode      cv2.imwrite: the JPEG encoded and written into its temporary file;
  copy at 0   the copy of the source image, the output at 0 degrees (steps.upright_copies);
  parse       ET.parse through the piece's read-once (the file read once, its bytes parsed per angle);
  rewrite     from the end of the parse to the start of the write: the boxes through the box rule,
              size and file name, the command's edit;
  write       the tree written into its temporary file;
  temporaries the temporary files made (os.urandom for the name, os.open with exclusive create);
  close, rename   os.close, os.replace onto the final name, os.path.exists of the outputs;
  file syncs  os.fsync of each image and annotation;
  dir syncs   fsync of both output directories after each angle;
  set-up      the piece's own preparation (source check, box rule, edit, namespace);
  glue        the total minus the parts: the step's own calls (paths, names, the frame's geometry)
              and the timers' own cost.

Each timer charges its own time only: a timed call inside another is not counted twice, so the
parts and the glue add up to the total. In the command the steps hand each file to the worker's
Publisher, which syncs, closes and renames it on a thread; here a `publish` of the same three
calls runs them in line so that they can be timed, and the directories are synced after each
angle as the Publisher does. Two totals without timers check what the timers cost and what the
thread hides: the same pieces without timers, and worker.rotate_entry itself (its publisher
thread on the same core).

Writes bench/results/breakdown.md (build/bench/quick/ with --quick).
"""

import argparse
import contextlib
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any, Callable, Iterator

import cv2

import measure
from kelvorin_cli import steps, worker
from kelvorin_cli.boxes import box_rule
from kelvorin_cli.edits import annotation_edit, source_boxes
from kelvorin_cli.files import sync_directory
from kelvorin_cli.layout import ANNOTATIONS, IMAGES
from kelvorin_cli.masks import finish_entry, mask_folders
from kelvorin_cli.naming import run_angles
from kelvorin_cli.run import make_output_dirs
from kelvorin_cli.settings import RunSettings

PARTS = {
    "decode": "`cv2.imread` through the piece's decode cache (one decode per entry)",
    "warp": "the kernel's `warpAffine` inside the module's `rotate_image`",
    "encode": "`cv2.imwrite`: JPEG encode and write of the temporary file",
    "copy at 0": "the copy of the source image for the output at 0 degrees (`steps.upright_copies`)",
    "parse": "annotation: `ET.parse` of the bytes read once per piece",
    "rewrite": "annotation: boxes through the box rule, size, file name, the command's edit",
    "write": "annotation: the tree written into its temporary file",
    "temporaries": "the temporary files made: `os.urandom` for the name, `os.open` (exclusive create)",
    "close, rename": "`os.close`, `os.replace` onto the final name, `os.path.exists` of the outputs",
    "file syncs": "`os.fsync` of each image and annotation",
    "dir syncs": "fsync of both output directories after each angle",
    "set-up": "the piece's own: source check, box rule, edit, namespace",
}
SYNCS = ("file syncs", "dir syncs")
VARIANTS = ("timed", "untimed", "worker")
RESULTS = measure.BENCH / "results"


class Clock:
    """Wall and CPU seconds by part, each timed call charged with its own time only: the time of
    timed calls inside it goes to their parts. Disabled, it times nothing and wraps nothing."""

    def __init__(self, enabled: bool = True) -> None:
        self.enabled = enabled
        self.wall = dict.fromkeys(PARTS, 0.0)
        self.cpu = dict.fromkeys(PARTS, 0.0)
        self.charged = [0.0, 0.0]  # wall and CPU charged to any part so far
        self._inner: list[list[float]] = []  # per open timed call: the time of the timed calls inside

    def charge(self, part: str, wall: float, cpu: float) -> None:
        self.wall[part] += wall
        self.cpu[part] += cpu
        self.charged[0] += wall
        self.charged[1] += cpu

    @contextlib.contextmanager
    def part(self, name: str) -> Iterator[None]:
        if not self.enabled:
            yield
            return
        self._inner.append([0.0, 0.0])
        wall, cpu = time.perf_counter(), time.thread_time()
        try:
            yield
        finally:
            wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
            inner = self._inner.pop()
            self.charge(name, wall - inner[0], cpu - inner[1])
            if self._inner:
                self._inner[-1][0] += wall
                self._inner[-1][1] += cpu

    def timed(self, name: str, function: Callable[..., Any]) -> Callable[..., Any]:
        if not self.enabled:
            return function

        def call(*args: Any, **kwargs: Any) -> Any:
            with self.part(name):
                return function(*args, **kwargs)

        return call

    def since(self, name: str, mark: tuple[float, float, float, float]) -> None:
        """Charges `name` with the time since `mark` (see `mark`) less what parts were charged since."""
        wall = time.perf_counter() - mark[0] - (self.charged[0] - mark[2])
        cpu = time.thread_time() - mark[1] - (self.charged[1] - mark[3])
        self.charge(name, wall, cpu)
        if self._inner:  # inside a timed call: not its own time either
            self._inner[-1][0] += wall
            self._inner[-1][1] += cpu

    def mark(self) -> tuple[float, float, float, float]:
        return time.perf_counter(), time.thread_time(), *self.charged


def with_glue(parts: dict[str, float], total: float) -> dict[str, float]:
    """`parts` and the glue, the total less the parts. ValueError when the parts exceed the total
    (beyond rounding): a part counted twice or timed outside the total."""
    glue = total - sum(parts.values())
    if glue < -1e-9 * max(1, len(parts)) - 1e-6 * total:
        raise ValueError(f"the parts ({sum(parts.values()):.6f} s) exceed the total ({total:.6f} s)")
    return {**parts, "glue": glue}


def timed_element_tree(clock: Clock) -> Any:
    """The piece's ElementTree (read once) with its parse timed, and each parsed tree's write timed,
    the time between the two charged to the rewrite."""
    parse_once = steps.element_tree().parse
    if not clock.enabled:
        return steps.Overlay(ET, parse=parse_once)

    def parse(path: str) -> Any:
        with clock.part("parse"):
            tree = parse_once(path)
        parsed, write = clock.mark(), tree.write

        def timed_write(*args: Any, **kwargs: Any) -> Any:
            clock.since("rewrite", parsed)
            with clock.part("write"):
                return write(*args, **kwargs)

        tree.write = timed_write
        return tree

    return steps.Overlay(ET, parse=parse)


def publish_in_line(clock: Clock) -> Callable[[int, str, str], None]:
    """The Publisher's work on one file (fsync, close, rename), done at once and timed."""

    def publish(fd: int, temporary: str, final_path: str) -> None:
        try:
            with clock.part("file syncs"):
                os.fsync(fd)
        finally:
            with clock.part("close, rename"):
                os.close(fd)
        with clock.part("close, rename"):
            os.replace(temporary, final_path)

    return publish


def timed_namespace(
    clock: Clock, opencv: Any, rule: Any, edit: Any, element_tree: Any, source: str
) -> dict[str, Any]:
    """The namespace the worker gives a piece's steps (steps.namespace), with the syncs in line and
    with timers around what the steps call through it."""
    timed = clock.timed
    # The copy's own decode and encode (of a grey or CMYK source) are its time, not the step's.
    copies = steps.upright_copies(opencv, source)
    if clock.enabled:
        opencv = steps.Overlay(opencv, imread=timed("decode", opencv.imread),
                               warpAffine=timed("warp", opencv.warpAffine), imwrite=timed("encode", opencv.imwrite))
    names = steps.namespace(opencv, rule, edit, element_tree, publish_in_line(clock), sync_directories=False,
                            copies=copies)
    if clock.enabled:
        parts = {"open": "temporaries", "urandom": "temporaries", "close": "close, rename",
                 "replace": "close, rename", "remove": "close, rename", "fsync": "file syncs"}
        names["os"] = steps.Overlay(
            os, path=steps.Overlay(os.path, exists=timed("close, rename", os.path.exists)),
            **{name: timed(part, getattr(os, name)) for name, part in parts.items()})
        names["shutil"] = steps.Overlay(copies, copy=timed("copy at 0", copies.copy))
    return names


def piece(clock: Clock, entry: str, in_dir: str, out_dir: str, settings: RunSettings) -> int:
    """One entry at every angle of the run, made as worker.rotate_entry makes it (same functions,
    same namespace), its syncs in line; the number of outputs written."""
    worker.use_opencv_threads(1)  # the kernel warps on one thread
    stem = os.path.splitext(entry)[0]
    source = os.path.join(in_dir, IMAGES, stem + ".jpg")
    with clock.part("set-up"):
        element_tree = timed_element_tree(clock)
        worker.check_sources(in_dir, entry, source, element_tree.parse)
        rule, _ = box_rule(settings.boxes, settings.clip, in_dir, stem)
        annotation = os.path.join(in_dir, ANNOTATIONS, stem + ".xml")
        oriented = source_boxes(annotation, element_tree.parse) if settings.oriented else None
        edit = annotation_edit(bool(mask_folders(in_dir, stem)), settings.clip, oriented)
        names = timed_namespace(clock, steps.opencv(settings.interpolation, settings.fill), rule, edit, element_tree,
                                source)
    step = names["rotate_step"]
    directories = [os.path.join(out_dir, IMAGES), os.path.join(out_dir, ANNOTATIONS)]
    done = []
    for angle in run_angles(settings, stem):
        if step(in_dir, out_dir, stem, angle, source) == steps.WRITTEN:
            with clock.part("dir syncs"):
                for directory in directories:
                    sync_directory(directory)
        done.append(angle)
    finish_entry(entry, in_dir, out_dir, settings, done)
    return len(done)


def worker_piece(entry: str, in_dir: str, out_dir: str, settings: RunSettings) -> int:
    """The worker's own piece function, untouched."""
    result = worker.rotate_entry(entry, in_dir, out_dir, settings)
    if result.failure:
        raise RuntimeError(result.failure.line())
    return result.written


def run_variant(variant: str, in_dir: Path, out_dir: Path, entries: list[str]) -> dict[str, Any]:
    """One variant over `entries`: total wall and CPU seconds, outputs, and the timed parts."""
    settings = RunSettings(measure.STEP)
    clock = Clock(enabled=variant == "timed")
    make_output_dirs(str(out_dir))
    outputs = 0
    wall, cpu = time.perf_counter(), time.thread_time()
    for entry in entries:
        if variant == "worker":
            outputs += worker_piece(entry, str(in_dir), str(out_dir), settings)
        else:
            outputs += piece(clock, entry, str(in_dir), str(out_dir), settings)
    wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
    expected = len(entries) * measure.ANGLES
    if outputs != expected:
        raise RuntimeError(f"{variant} wrote {outputs} outputs, not {expected}")
    report = {"outputs": outputs, "wall": wall, "cpu": cpu}
    if clock.enabled:
        report["parts_wall"], report["parts_cpu"] = dict(clock.wall), dict(clock.cpu)
    return report


@contextlib.contextmanager
def one_core(core: int) -> Iterator[None]:
    """This process on `core` alone and OpenCV on one thread, both given back afterwards."""
    cores, threads = os.sched_getaffinity(0), cv2.getNumThreads()
    os.sched_setaffinity(0, {core})
    try:
        yield
    finally:
        os.sched_setaffinity(0, cores)
        worker.use_opencv_threads(threads)


def default_core() -> int:
    return max(os.sched_getaffinity(0))


def bench(sets: dict[str, Path], rounds: int, core: int, scratch: Path) -> dict[str, Any]:
    """Every variant on every set, interleaved round by round; per set and variant the round with
    the lowest wall time (the least disturbed on a shared machine), for the timed variant its parts."""
    results: dict[str, Any] = {}
    kept = measure.RunOutputs(scratch)  # deleted with the scratch directory, after the last run
    with one_core(core):
        for name, in_dir in sets.items():
            entries = sorted(n for n in os.listdir(in_dir / ANNOTATIONS) if n.endswith(".xml"))
            # Untimed warm-up: OpenCV's and the kernel's first calls, the sources into the page cache.
            run_variant("worker", in_dir, scratch / "warm", entries[:1])
            shutil.rmtree(scratch / "warm")
            runs: dict[str, list[dict[str, Any]]] = {v: [] for v in VARIANTS}
            for r in range(rounds):
                for variant in VARIANTS[r % len(VARIANTS):] + VARIANTS[:r % len(VARIANTS)]:
                    out_dir = scratch / f"{name}-{variant}-{r}"
                    measured = run_variant(variant, in_dir, out_dir, entries)
                    kept.finished(out_dir)
                    runs[variant].append(measured)
                    print(f"  round {r + 1} {name:5} {variant:8} {measured['wall']:7.3f} s "
                          f"({measured['wall'] / measured['outputs'] * 1e3:.2f} ms per output)", flush=True)
            least = {v: min(runs[v], key=lambda m: m["wall"]) for v in VARIANTS}
            best = least["timed"]
            outputs = best["outputs"]
            results[name] = {
                "outputs": outputs,
                "entries": len(entries),
                "wall": {k: v / outputs for k, v in with_glue(best["parts_wall"], best["wall"]).items()},
                "cpu": {k: v / outputs for k, v in with_glue(best["parts_cpu"], best["cpu"]).items()},
                "total": {v: {"wall": m["wall"] / outputs, "cpu": m["cpu"] / outputs} for v, m in least.items()},
            }
    return results


def markdown(results: dict[str, Any], descriptions: dict[str, str], rounds: int, core: int,
             loads: list[tuple[float, float, float]]) -> str:
    names = list(results)
    load = measure.load_averages(loads)
    lines = [
        "# Where one output's time goes, on one core",
        "",
        f"Made by `bench/breakdown.py` ({datetime.datetime.now().isoformat(timespec='seconds')}), "
        f"pinned to core {core}, OpenCV on one thread; load average at the start: {load} (the machine is "
        "shared). The command's default settings (step 30, `lanczos4` warped by the kernel, midpoints "
        "boxes), one piece per entry, as `kelvorin_cli.worker.rotate_entry` makes it, put together "
        "from the same functions with timers on what its steps call; the file's and the directories' "
        "syncs in line instead of on the Publisher's thread, so that they can be timed. "
        + "; ".join(f"{n}: {descriptions[n]}, {results[n]['outputs']} outputs" for n in names)
        + f". Milliseconds per output, from the round with the lowest total of {rounds}; wall time and "
        "the CPU time of this thread (a sync is mostly waiting for the disk).",
        "",
        "| part | what it measures | " + " | ".join(f"{n} wall ms | {n} CPU ms | {n} share" for n in names) + " |",
        "| --- | --- |" + " ---: | ---: | ---: |" * len(names),
    ]
    rows = {**PARTS, "glue": "the total less the parts: the step's own calls (paths, names, the "
                             "frame's geometry), the timers' cost"}
    for part, what in rows.items():
        cells = [f"{r['wall'][part] * 1e3:.3f} | {r['cpu'][part] * 1e3:.3f} | "
                 f"{r['wall'][part] / r['total']['timed']['wall']:.0%}" for r in results.values()]
        lines.append(f"| {part} | {what} | " + " | ".join(cells) + " |")
    cells = [f"**{r['total']['timed']['wall'] * 1e3:.3f}** | **{r['total']['timed']['cpu'] * 1e3:.3f}** | 100%"
             for r in results.values()]
    lines.append("| **total** | the parts and the glue, timed around the pieces | " + " | ".join(cells) + " |")
    lines += [
        "",
        "The syncs together (files and directories), and the totals of each variant (its round with "
        "the lowest wall time; no timers in the last two):",
        "",
        "| ms per output | " + " | ".join(f"{n} wall | {n} CPU" for n in names) + " |",
        "| --- |" + " ---: | ---: |" * len(names),
    ]
    totals = {
        "the syncs (file syncs + dir syncs)": lambda r, k: sum(r[k][p] for p in SYNCS),
        "timed pieces, syncs in line (the table above)": lambda r, k: r["total"]["timed"][k],
        "the same pieces without timers": lambda r, k: r["total"]["untimed"][k],
        "`worker.rotate_entry`, the Publisher's thread on the same core": lambda r, k: r["total"]["worker"][k],
    }
    for label, value in totals.items():
        lines.append(f"| {label} | " + " | ".join(
            f"{value(r, 'wall') * 1e3:.3f} | {value(r, 'cpu') * 1e3:.3f}" for r in results.values()) + " |")
    lines += ["", "The CPU time of `worker.rotate_entry` is its main thread's only; the Publisher's "
              "thread does the syncs, closes and renames."]
    return "\n".join(lines) + "\n"


def measured_table(sets: dict[str, Path], descriptions: dict[str, str], rounds: int, core: int,
                   out_dir: Path) -> tuple[dict[str, Any], str]:
    """`bench` on `sets` in a scratch directory of its own; the results and their table, which is
    written to `out_dir`/breakdown.md."""
    measure.BUILD.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="breakdown-", dir=measure.BUILD))
    loads = [os.getloadavg()]
    try:
        results = bench(sets, rounds, core, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    loads.append(os.getloadavg())
    table = markdown(results, descriptions, rounds, core, loads)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "breakdown.md").write_text(table)
    return results, table


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each variant (default 3)")
    parser.add_argument("--core", type=int, default=default_core(), help="the core to run on (default: the last)")
    parser.add_argument("--quick", action="store_true", help="one round on 2 entries of each set")
    parser.add_argument("--json", help="also write the results here")
    args = parser.parse_args(argv)
    if args.quick:
        sets, rounds, out_dir = measure.quick_sets(), 1, measure.BUILD / "quick"
        descriptions = {name: "2 images, quick run" for name in sets}
    else:
        sets, rounds, out_dir = measure.make_data.ensure_bench_sets(measure.BUILD / "data"), args.rounds, RESULTS
        descriptions = measure.set_descriptions()
    results, table = measured_table(sets, descriptions, rounds, args.core, out_dir)
    print(table, end="")
    print(f"written: {out_dir / 'breakdown.md'}")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
