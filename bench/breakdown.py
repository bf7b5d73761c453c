"""Where one output's time goes, on one core: the command's piece of work taken apart.

    .venv/bin/python bench/breakdown.py [--rounds N] [--core N] [--quick]

Each entry of a set is made at every angle of step 30 as a worker of `kelvorin rotate` makes a
piece (kelvorin_cli.worker.rotate_piece with the default settings: one piece per entry, the
kernel's Lanczos-4 warp on one thread), in this process, pinned to one core, by the worker's own
two parts: worker.prepare_piece makes the piece's choices, given timers here around what the
module's bodies call of them, and worker.make_outputs makes its outputs with them:

  decode      the piece's imread through its decode cache (one decode per entry for its angles);
  warp        the kernel's warpAffine, called by the module's rotate_image;
  encode      cv2.imwrite: the JPEG encoded and written into its temporary file;
  copy at 0   the copy of the source image, the output at 0 degrees (bodies.upright_copy);
  parse       ET.parse through the piece's read-once (the file read once, its bytes parsed per angle);
  rewrite     from the end of the parse to the start of the write: the boxes through the box rule,
              size and file name, the command's edit;
  write       the tree written into its temporary file;
  close, rename   os.close, os.replace onto the final name, the existence tests of the outputs;
  file syncs  os.fsync of each image and annotation;
  dir syncs   fsync of both output directories after each angle;
  set-up      the piece's own preparation (worker.prepare_piece: source check, box rule, edit);
  glue        the total minus the parts: the bodies' own calls (paths, names, the temporary
              files, the frame's geometry) and the timers' own cost.

Each timer charges its own time only: a timed call inside another is not counted twice, so the
parts and the glue add up to the total. In the command the outputs hand each file to the worker's
Publisher, which syncs, closes and renames it on a thread; here a publisher of the same three
calls runs them in line so that they can be timed, and syncs the directories after each angle as
the Publisher does. Two totals without timers check what the timers cost and what the thread
hides: the same pieces without timers, and worker.rotate_piece itself (its publisher thread on
the same core).

Writes bench/results/breakdown.md (build/bench/quick/ with --quick).
"""

import argparse
import contextlib
import dataclasses
import datetime
import functools
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import cv2

import measure
from kelvorin_cli import worker
from kelvorin_cli.files import sync_directory
from kelvorin_cli.layout import ANNOTATIONS, IMAGES
from kelvorin_cli.masks import finish_entry
from kelvorin_cli.naming import run_angles
from kelvorin_cli.run import make_output_dirs
from kelvorin_cli.settings import RunSettings

PARTS = {
    "decode": "`cv2.imread` through the piece's decode cache (one decode per entry)",
    "warp": "the kernel's `warpAffine` inside the module's `rotate_image`",
    "encode": "`cv2.imwrite`: JPEG encode and write of the temporary file",
    "copy at 0": "the copy of the source image for the output at 0 degrees (`bodies.upright_copy`)",
    "parse": "annotation: `ET.parse` of the bytes read once per piece",
    "rewrite": "annotation: boxes through the box rule, size, file name, the command's edit",
    "write": "annotation: the tree written into its temporary file",
    "close, rename": "`os.close`, `os.replace` onto the final name, the existence tests of the outputs",
    "file syncs": "`os.fsync` of each image and annotation",
    "dir syncs": "fsync of both output directories after each angle",
    "set-up": "the piece's own (`worker.prepare_piece`): source check, box rule, edit",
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


def timed_parse(clock: Clock, parse: Callable[[str], Any]) -> Callable[[str], Any]:
    """The piece's parse (read once) timed, and each parsed tree's write timed, the time between
    the two charged to the rewrite."""

    def timed(path: str) -> Any:
        with clock.part("parse"):
            tree = parse(path)
        # The class's write: the piece gives back one tree at every call, whose write is wrapped here.
        parsed, write = clock.mark(), functools.partial(type(tree).write, tree)

        def timed_write(*args: Any, **kwargs: Any) -> Any:
            clock.since("rewrite", parsed)
            with clock.part("write"):
                return write(*args, **kwargs)

        tree.write = timed_write
        return tree

    return timed


def timed_piece(clock: Clock, piece: worker.Piece) -> worker.Piece:
    """The worker's piece with timers around what the module's bodies call of its choices. The
    copy's own decode and encode (of a grey or CMYK source) are its time, not the output's."""
    if not clock.enabled:
        return piece
    timed = clock.timed
    return dataclasses.replace(
        piece, imread=timed("decode", piece.imread), warp=timed("warp", piece.warp),
        imwrite=timed("encode", piece.imwrite), parse=timed_parse(clock, piece.parse),
        copy=timed("copy at 0", piece.copy), exists=timed("close, rename", piece.exists))


class PublishInLine:
    """The Publisher's work done at once and timed: each file's fsync, close and rename, and the
    syncs of both output directories after each angle."""

    failed = False  # a failure is raised at once

    def __init__(self, clock: Clock, out_dir: str) -> None:
        self._clock = clock
        self._directories = [os.path.join(out_dir, IMAGES), os.path.join(out_dir, ANNOTATIONS)]

    def __call__(self, fd: int, temporary: str, final_path: str, note: str) -> None:
        clock = self._clock
        try:
            with clock.part("file syncs"):
                os.fsync(fd)
        finally:
            with clock.part("close, rename"):
                os.close(fd)
        with clock.part("close, rename"):
            os.replace(temporary, final_path)

    def angle_done(self, note: str) -> None:
        with self._clock.part("dir syncs"):
            for directory in self._directories:
                sync_directory(directory)

    def close(self) -> None:
        pass


def piece(clock: Clock, entry: str, in_dir: str, out_dir: str, settings: RunSettings) -> int:
    """One entry at every angle of the run, made by the worker's own parts with timers, its syncs
    in line; the number of outputs made."""
    worker.use_opencv_threads(1)  # the kernel warps on one thread
    with clock.part("set-up"):
        made = worker.prepare_piece(entry, in_dir, settings)
    made = timed_piece(clock, made)
    done: list[int | float] = []
    worker.make_outputs(made, in_dir, out_dir, run_angles(settings, made.stem), PublishInLine(clock, out_dir), done,
                        stop=lambda: False)
    finish_entry(entry, in_dir, out_dir, settings, done)
    return len(done)


def worker_piece(entry: str, in_dir: str, out_dir: str, settings: RunSettings) -> int:
    """The worker's own piece function, untouched."""
    result = worker.rotate_piece(entry, in_dir, out_dir, settings)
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
        "boxes), one piece per entry, made by the parts of `kelvorin_cli.worker.rotate_piece` "
        "(`prepare_piece`, `make_outputs`) with timers on what the module's bodies call of the piece's "
        "choices; the file's and the directories' syncs in line instead of on the Publisher's thread, "
        "so that they can be timed. "
        + "; ".join(f"{n}: {descriptions[n]}, {results[n]['outputs']} outputs" for n in names)
        + f". Milliseconds per output, from the round with the lowest total of {rounds}; wall time and "
        "the CPU time of this thread (a sync is mostly waiting for the disk).",
        "",
        "| part | what it measures | " + " | ".join(f"{n} wall ms | {n} CPU ms | {n} share" for n in names) + " |",
        "| --- | --- |" + " ---: | ---: | ---: |" * len(names),
    ]
    rows = {**PARTS, "glue": "the total less the parts: the bodies' own calls (paths, names, the "
                             "temporary files, the frame's geometry), the timers' cost"}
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
        "`worker.rotate_piece`, the Publisher's thread on the same core": lambda r, k: r["total"]["worker"][k],
    }
    for label, value in totals.items():
        lines.append(f"| {label} | " + " | ".join(
            f"{value(r, 'wall') * 1e3:.3f} | {value(r, 'cpu') * 1e3:.3f}" for r in results.values()) + " |")
    lines += ["", "The CPU time of `worker.rotate_piece` is its main thread's only; the Publisher's "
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
