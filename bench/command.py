"""The command against two plain pools doing its durable work, and what its syncs cost, side by side.

    .venv/bin/python bench/command.py [--rounds N] [--jobs N] [--json PATH]

On the two benchmark sets and on 300 VOC-sized pictures (MANY), in each round, on each set, in an
order that turns from round to round:
  command       `kelvorin rotate -j N` (its defaults);
  nosync        the same with every fsync a no-op (bench/nosync.py): the cost of the command's syncs;
  durable pool  bench/pools.py durable: N single-thread processes over the command's pieces, doing
                its work per output (the kernel's warp, the JPEG, the annotation rewritten by the
                command's box rule, temporary files, an fsync of each, the rename, both output
                directories synced once per piece), writing the command's files;
  nosync pool   bench/pools.py nosync: the same with no fsync at all.
Every variant's figure is the wall time of its process, launch to exit, timed around it, as a user
of the command sees it. The ratios are taken within each round, then their median: the machine is
shared, and a round's variants see about the same load. Every run's outputs are kept until the end
(measure.RunOutputs). The load average is read before every round and at the end.

Alone, this writes bench/results/command.md; `make bench` (bench/run.py) runs it with 5 rounds.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import measure

VARIANTS = ("command", "nosync", "durable pool", "nosync pool")
POOLS = {"durable pool": "durable", "nosync pool": "nosync"}  # variant: bench/pools.py program
# The command over each pool, and the largest ratio aimed at on the VOC-sized sets.
RATIOS = {"command / durable pool": ("durable pool", 1.05), "command / nosync pool": ("nosync pool", 1.10),
          "syncs: command / nosync": ("nosync", None)}
GOAL_SETS = ("small", "many")


def run_variant(variant, command, jobs, in_dir, out_dir):
    """The process wall time of one variant's run, launch to exit."""
    if variant == "command":
        return measure.run_command(command, jobs, in_dir, out_dir)
    if variant == "nosync":
        return measure.run_without_syncs(jobs, in_dir, out_dir)
    return measure.run_peer(POOLS[variant], jobs, in_dir, out_dir, script="pools.py")["process_seconds"]


def ratios(times):
    """Per round, the command over each other variant; their median, min and max over the rounds."""
    rows = [{key: times["command"][r] / times[other][r] for key, (other, _) in RATIOS.items()}
            for r in range(len(times["command"]))]
    return {key: {"median": statistics.median(row[key] for row in rows),
                  "min": min(row[key] for row in rows), "max": max(row[key] for row in rows)}
            for key in RATIOS}


# Users' sets hold thousands of VOC-sized pictures; on the two benchmark sets the start-up is most
# of a run. 300 pictures (3,600 outputs) show the longer runs, where the syncs weigh more.
MANY = ("many", 300, 500, 375, 3)


def with_many(sets, data_dir):
    """`sets` and the set of many VOC-sized pictures (made under `data_dir` the first time)."""
    name, *layout = MANY
    return {**sets, name: measure.make_data.ensure_dataset(Path(data_dir) / name, *layout, seed=len(sets))}


def bench(sets, command, jobs, rounds, scratch, outputs=None):
    """Every variant on every set, `rounds` times; each run's outputs are kept by `outputs` (a
    measure.RunOutputs) until the benchmark ends. The results per set, and under "loads" the load
    averages read before each round and at the end."""
    outputs = outputs or measure.RunOutputs(scratch)
    results, loads = {}, []
    for name, in_dir in sets.items():
        times = {v: [] for v in VARIANTS}
        for r in range(rounds):
            loads.append(os.getloadavg())
            order = VARIANTS[r % len(VARIANTS):] + VARIANTS[:r % len(VARIANTS)]
            for variant in order:
                out_dir = scratch / f"{name}-{variant.replace(' ', '-')}-{r}"
                seconds = run_variant(variant, command, jobs, in_dir, out_dir)
                outputs.finished(out_dir)
                times[variant].append(seconds)
                print(f"  round {r + 1} {name:5} {variant:12} {seconds:7.3f} s", flush=True)
        results[name] = {"process": {v: statistics.median(times[v]) for v in VARIANTS},
                         "ratios": ratios(times), "times": times}
    loads.append(os.getloadavg())
    return {"sets": results, "loads": loads, "jobs": jobs, "rounds": rounds,
            "outputs_deleted_between_runs": outputs.deleted_early}


def goals(measured):
    """The goals on the VOC-sized sets: (ratio, set, median, limit, met)."""
    found = []
    for key, (_, limit) in RATIOS.items():
        for name in GOAL_SETS:
            if limit is not None and name in measured["sets"]:
                median = measured["sets"][name]["ratios"][key]["median"]
                found.append((key, name, median, limit, median <= limit))
    return found


def markdown(measured, descriptions=None):
    results, jobs, rounds = measured["sets"], measured["jobs"], measured["rounds"]
    one_minute = [load[0] for load in measured["loads"]]
    lines = [f"The command (`kelvorin rotate -j {jobs}`, its defaults) against two plain pools of {jobs} "
             "single-thread processes doing its durable work per output over its pieces (bench/pools.py; "
             "they write the command's files, byte for byte), medians of "
             f"{rounds} interleaved rounds; every figure is the wall time of the process, launch to exit. "
             "Load average (1 minute) before the rounds and at the end: "
             f"{min(one_minute):.1f} to {max(one_minute):.1f}, median {statistics.median(one_minute):.1f}, "
             "on a machine shared with other work.", ""]
    if descriptions:
        lines += ["Sets: " + "; ".join(f"{name} = {text}" for name, text in descriptions.items()) + ".", ""]
    if measured["outputs_deleted_between_runs"]:
        lines += ["The disk ran short: runs' outputs were deleted between runs, which slows the runs "
                  "that follow (measure.RunOutputs).", ""]
    lines += ["| set | command s | command, every fsync a no-op s | durable pool s | nosync pool s |",
              "| --- | ---: | ---: | ---: | ---: |"]
    for name, r in results.items():
        lines.append(f"| {name} | " + " | ".join(f"{r['process'][v]:.3f}" for v in VARIANTS) + " |")
    lines += ["", "Ratios within each round, then their median (min - max):", "",
              "| ratio | " + " | ".join(results) + " |", "| --- |" + " ---: |" * len(results)]
    for key in RATIOS:
        cells = [f"{r['ratios'][key]['median']:.2f} ({r['ratios'][key]['min']:.2f} - {r['ratios'][key]['max']:.2f})"
                 for r in results.values()]
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    lines += ["", "| goal | set | limit | measured | met |", "| --- | --- | ---: | ---: | --- |"]
    for key, name, median, limit, met in goals(measured):
        lines.append(f"| {key} | {name} | <= {limit:.2f} | {median:.2f} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def descriptions():
    """What each set holds, in words."""
    found = measure.set_descriptions()
    name, count, width, height, boxes = MANY
    return {**found, name: f"{count} images {width}x{height}, {boxes} boxes each"}


def header():
    return f"# The command against the pools\n\n{datetime.datetime.now().isoformat(timespec='seconds')}, " \
           f"{measure.usable_cores()} cores.\n\n"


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
        measured = bench(sets, command, args.jobs, args.rounds, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    text = markdown(measured, descriptions())
    print(text)
    results = measure.BENCH / "results"
    results.mkdir(exist_ok=True)
    (results / "command.md").write_text(header() + text)
    if args.json:
        Path(args.json).write_text(json.dumps(measured, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
