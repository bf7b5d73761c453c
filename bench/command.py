"""The command against the two plain pools, and what its syncs cost, measured side by side.

    .venv/bin/python bench/command.py [--rounds N] [--jobs N]

In each round, on each set, in an order that turns from round to round:
  command       `kelvorin rotate -j N` (wall time of the process);
  nosync        the same with every fsync a no-op (bench/nosync.py): the cost of the syncs;
  limit         N single-thread processes of bench/peers.py with OpenCV's warp;
  limit-kernel  the same with the kelvorin_warp kernel's warp.
The pools report their wall time and their balanced time (start-up plus all tasks' work / N, what
no schedule of that work beats). The ratios are taken within each round, then their median: the
machine is shared, and a round's variants see about the same load.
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


def run_variant(variant, command, jobs, in_dir, out_dir):
    """{"seconds": wall time, "limit": balanced time (pools only)}."""
    if variant == "command":
        return {"seconds": measure.run_command(command, jobs, in_dir, out_dir)}
    if variant == "nosync":
        return {"seconds": measure.run_without_syncs(jobs, in_dir, out_dir)}
    return measure.run_peer(variant, jobs, in_dir, out_dir)


def ratios(times, jobs):
    """Per round: the command over each pool's balanced time and wall time, and the syncs' share."""
    rows = []
    for r in range(len(times["command"])):
        command = times["command"][r]["seconds"]
        rows.append({
            "command / kernel pool (balanced)": command / times["limit-kernel"][r]["limit"],
            "command / kernel pool (wall)": command / times["limit-kernel"][r]["seconds"],
            "command / OpenCV pool (balanced)": command / times["limit"][r]["limit"],
            "command / OpenCV pool (wall)": command / times["limit"][r]["seconds"],
            "syncs: command / nosync": command / times["nosync"][r]["seconds"],
        })
    return {key: {"median": statistics.median(row[key] for row in rows),
                  "min": min(row[key] for row in rows), "max": max(row[key] for row in rows)}
            for key in rows[0]}


def bench(sets, command, jobs, rounds, scratch):
    results = {}
    for name, in_dir in sets.items():
        times = {v: [] for v in VARIANTS}
        for r in range(rounds):
            order = VARIANTS[r % len(VARIANTS):] + VARIANTS[:r % len(VARIANTS)]
            for variant in order:
                out_dir = scratch / f"{name}-{variant}-{r}"
                measured = run_variant(variant, command, jobs, in_dir, out_dir)
                shutil.rmtree(out_dir)
                os.sync()  # nothing of this run is written back during the next one
                times[variant].append(measured)
                print(f"  round {r + 1} {name:5} {variant:12} {measured['seconds']:7.3f} s"
                      + (f" (balanced {measured['limit']:.3f} s)" if "limit" in measured else ""), flush=True)
        results[name] = {
            "seconds": {v: statistics.median(t["seconds"] for t in times[v]) for v in VARIANTS},
            "balanced": {v: statistics.median(t["limit"] for t in times[v]) for v in VARIANTS if "limit" in times[v][0]},
            "ratios": ratios(times, jobs),
            "times": times,
        }
    return results


def markdown(results, jobs, rounds):
    lines = [f"The command (`-j {jobs}`) against the plain pools of {jobs} single-thread processes, "
             f"medians of {rounds} rounds; ratios within each round, then their median (min - max).", "",
             "| set | command s | no syncs s | OpenCV pool s (balanced) | kernel pool s (balanced) |",
             "| --- | ---: | ---: | ---: | ---: |"]
    for name, r in results.items():
        s, b = r["seconds"], r["balanced"]
        lines.append(f"| {name} | {s['command']:.3f} | {s['nosync']:.3f} | {s['limit']:.3f} ({b['limit']:.3f}) "
                     f"| {s['limit-kernel']:.3f} ({b['limit-kernel']:.3f}) |")
    lines += ["", "| ratio | " + " | ".join(results) + " |", "| --- |" + " ---: |" * len(results)]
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
    sets = measure.make_data.ensure_bench_sets(measure.BUILD / "data")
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
