"""The command against the two plain pools, and what its syncs cost, measured side by side.

    .venv/bin/python bench/command.py [--rounds N] [--jobs N]

On the two benchmark sets and on 300 VOC-sized pictures (MANY), in each round, on each set, in an
order that turns from round to round:
  command       `kelvorin rotate -j N` (wall time of the process);
  nosync        the same with every fsync a no-op (bench/nosync.py): the cost of the syncs;
  limit         N single-thread processes of bench/peers.py with OpenCV's warp;
  limit-kernel  the same with the kelvorin_warp kernel's warp.
Every variant's process wall time (launch to exit, timed around the process, as a user of the
command sees it) is the common figure. The pools also report two times of their own: their wall
time measured inside peers.py from the launch to the end of their pool (before the interpreter
exits), and their balanced time (start-up plus all tasks' work / N, what no schedule of that work
beats). The command is set against each pool's balanced time and its process wall time. The ratios
are taken within each round, then their median: the machine is shared, and a round's variants see
about the same load.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import measure

VARIANTS = ("command", "nosync", "limit", "limit-kernel")
POOLS = {"limit": "OpenCV pool", "limit-kernel": "kernel pool"}


def run_variant(variant, command, jobs, in_dir, out_dir):
    """{"process": process wall time, launch to exit}, for the pools also "reported" (their own wall
    time, before the interpreter exits) and "balanced"."""
    if variant == "command":
        return {"process": measure.run_command(command, jobs, in_dir, out_dir)}
    if variant == "nosync":
        return {"process": measure.run_without_syncs(jobs, in_dir, out_dir)}
    report = measure.run_peer(variant, jobs, in_dir, out_dir)
    return {"process": report["process_seconds"], "reported": report["seconds"], "balanced": report["limit"]}


def ratios(times):
    """Per round: the command over each pool's balanced and process wall times, and over itself
    without syncs; their median, min and max over the rounds."""
    rows = []
    for r in range(len(times["command"])):
        command = times["command"][r]["process"]
        row = {}
        for pool, label in POOLS.items():
            row[f"command / {label} (balanced)"] = command / times[pool][r]["balanced"]
            row[f"command / {label} (process wall)"] = command / times[pool][r]["process"]
        row["syncs: command / nosync (process walls)"] = command / times["nosync"][r]["process"]
        rows.append(row)
    return {key: {"median": statistics.median(row[key] for row in rows),
                  "min": min(row[key] for row in rows), "max": max(row[key] for row in rows)}
            for key in rows[0]}


# Users' sets hold thousands of VOC-sized pictures; on the two benchmark sets the start-up is most
# of a run. 300 pictures (3,600 outputs) show the longer runs, where the syncs weigh more.
MANY = ("many", 300, 500, 375, 3)


def with_many(sets, data_dir):
    """`sets` and the set of many VOC-sized pictures (made under `data_dir` the first time)."""
    name, *layout = MANY
    return {**sets, name: measure.make_data.ensure_dataset(Path(data_dir) / name, *layout, seed=len(sets))}


def bench(sets, command, jobs, rounds, scratch, outputs=None):
    """Every variant on every set, `rounds` times; each run's outputs are kept by `outputs` (a
    measure.RunOutputs) until the benchmark ends."""
    outputs = outputs or measure.RunOutputs(scratch)
    results = {}
    for name, in_dir in sets.items():
        times = {v: [] for v in VARIANTS}
        for r in range(rounds):
            order = VARIANTS[r % len(VARIANTS):] + VARIANTS[:r % len(VARIANTS)]
            for variant in order:
                out_dir = scratch / f"{name}-{variant}-{r}"
                measured = run_variant(variant, command, jobs, in_dir, out_dir)
                outputs.finished(out_dir)
                times[variant].append(measured)
                print(f"  round {r + 1} {name:5} {variant:12} {measured['process']:7.3f} s"
                      + (f" (reported {measured['reported']:.3f} s, balanced {measured['balanced']:.3f} s)"
                         if variant in POOLS else ""), flush=True)
        results[name] = {
            kind: {v: statistics.median(t[kind] for t in times[v]) for v in VARIANTS if kind in times[v][0]}
            for kind in ("process", "reported", "balanced")}
        results[name].update({
            "ratios": ratios(times),
            "times": times,
        })
    return results


def markdown(results, jobs, rounds):
    lines = [f"The command (`-j {jobs}`) against the plain pools of {jobs} single-thread processes, "
             f"medians of {rounds} rounds. Process wall: launch to exit, timed around the process "
             "(the command's only figure); reported wall: the pool's own, from the launch to the end of "
             "its pool, before its interpreter exits; balanced: the pool's start-up plus all its tasks' "
             "work / N.", "",
             "| set | command, process wall s | command without syncs, process wall s | "
             + " | ".join(f"{label}: process wall s | {label}: reported wall s | {label}: balanced s"
                          for label in POOLS.values()) + " |",
             "| --- | ---: | ---: |" + " ---: | ---: | ---: |" * len(POOLS)]
    for name, r in results.items():
        process, reported, balanced = r["process"], r["reported"], r["balanced"]
        lines.append(f"| {name} | {process['command']:.3f} | {process['nosync']:.3f} | " + " | ".join(
            f"{process[pool]:.3f} | {reported[pool]:.3f} | {balanced[pool]:.3f}" for pool in POOLS) + " |")
    lines += ["", "Ratios within each round, then their median (min - max):", "",
              "| ratio | " + " | ".join(results) + " |", "| --- |" + " ---: |" * len(results)]
    for key in next(iter(results.values()))["ratios"]:
        cells = [f"{r['ratios'][key]['median']:.2f} ({r['ratios'][key]['min']:.2f} - {r['ratios'][key]['max']:.2f})"
                 for r in results.values()]
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=measure.usable_cores())
    parser.add_argument("--json", help="also write the results here")
    args = parser.parse_args(argv)
    command = measure.find_command()
    if not command:
        raise SystemExit("`kelvorin` is not installed (make install)")
    data = measure.BUILD / "data"
    sets = with_many(measure.make_data.ensure_bench_sets(data), data)
    measure.BUILD.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="command-", dir=measure.BUILD))
    try:
        results = bench(sets, command, args.jobs, args.rounds, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(markdown(results, args.jobs, args.rounds))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
