"""Why the `kelvorin` command runs its entries in processes, not threads.

    .venv/bin/python bench/cli_pools.py [--rounds N] [--jobs 1,2,4,15]

Both pools run the work of kelvorin_cli.worker.rotate_piece (one rotate_dataset
call per entry or piece of an entry, step 30), and each worker gets a share of
OpenCV's own thread pool so that the two pools together do not oversubscribe
the machine:

  processes  kelvorin_cli.run.rotate, the command's own driver (pieces, and
             OpenCV threads from the free cores);
  threads    a ThreadPoolExecutor over rotate_piece per entry in this process,
             cv2.setNumThreads(CPUs // jobs).

Three datasets: the benchmark set of 40 pictures of 500x375 with 3 boxes, the
same with 40 boxes per annotation (more of the walk's Python-level work, done
under the GIL), and 200 pictures of 120x90 (little OpenCV work per output).
Variants are interleaved round by round; the median and the range of the wall
times are printed (seconds, each run into an empty output directory). Each run
is a fresh process: the thread variant leaves OpenCV's pool threads behind,
which a later fork must not inherit. Interpreter start-up is not timed.
"""

import argparse
import itertools
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import cv2

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_data import make_dataset  # noqa: E402

from kelvorin_cli.run import make_output_dirs, rotate
from kelvorin_cli.settings import RunSettings
from kelvorin_cli.worker import rotate_piece  # noqa: E402

STEP = 30
DATASETS = {  # name: (images, width, height, boxes per image)
    "500x375, 3 boxes": (40, 500, 375, 3),
    "500x375, 40 boxes": (40, 500, 375, 40),
    "120x90, 3 boxes": (200, 120, 90, 3),
}


def cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def with_processes(in_dir, out_dir, jobs):
    report = rotate(in_dir, out_dir, RunSettings(STEP), jobs=jobs, cpus=cpus())
    assert not report.failures, report.failures


def with_threads(in_dir, out_dir, jobs):
    entries = os.listdir(os.path.join(in_dir, "Annotations"))
    make_output_dirs(out_dir)
    cv2.setNumThreads(max(1, cpus() // jobs))
    try:
        with ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(rotate_piece, entries, *(itertools.repeat(a) for a in (in_dir, out_dir, RunSettings(STEP)))))
    finally:
        cv2.setNumThreads(-1)  # back to OpenCV's default
    assert not any(r.failure for r in results)


VARIANTS = {"processes": with_processes, "threads": with_threads}


def timed_run(variant, in_dir, out_dir, jobs):
    """Seconds of one variant's run, measured in a fresh interpreter."""
    shutil.rmtree(out_dir, ignore_errors=True)
    child = subprocess.run(
        [sys.executable, __file__, "--one", variant, str(in_dir), str(out_dir), str(jobs)],
        check=True, capture_output=True, text=True,
    )
    return float(child.stdout.split()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", default=f"1,2,4,{cpus()}")
    parser.add_argument("--one", nargs=4, metavar=("VARIANT", "IN", "OUT", "JOBS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        variant, in_dir, out_dir, jobs = args.one
        started = time.perf_counter()
        VARIANTS[variant](in_dir, out_dir, int(jobs))
        print(time.perf_counter() - started)
        return
    jobs_list = [int(j) for j in args.jobs.split(",")]

    with tempfile.TemporaryDirectory() as tmp:
        for name, (count, width, height, boxes) in DATASETS.items():
            in_dir = make_dataset(Path(tmp) / "in", count, width, height, boxes)
            times = {(v, j): [] for v in VARIANTS for j in jobs_list}
            for _ in range(args.rounds):
                for (variant, jobs), seconds in times.items():
                    seconds.append(timed_run(variant, in_dir, Path(tmp) / "out", jobs))
            print(f"{name}: {count} images, step {STEP} ({count * 360 // STEP} outputs), {cpus()} CPUs")
            for (variant, jobs), seconds in times.items():
                print(f"  {variant:9s} jobs {jobs:2d}: median {statistics.median(seconds):6.2f} s"
                      f"  (min {min(seconds):.2f}, max {max(seconds):.2f})")
            shutil.rmtree(in_dir)


if __name__ == "__main__":
    main()
