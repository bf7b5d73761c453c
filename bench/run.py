"""kelvorin benchmarks: the module against plain Python and the C++ floor, the command against the
machine's limit and its peers, measured in one run.

    .venv/bin/python bench/run.py [--rounds N] [--serial-rounds N] [--quick]

bench/measure.py measures (its docstring lists the variants), bench/report.py writes the tables and
draws the plot. Before measuring, the module's, the reference's and the floor's trees are compared
on a tiny dataset: the comparison is only fair if all three write the same files.

Writes build/bench/results.json, bench/results/results.md, bench/results/command.md (bench/command.py:
the command against two plain pools doing its durable work, with and without fsync, and its syncs'
cost),
bench/results/warp.md (bench/warp.py: the kernel per instruction set and size), bench/results/
breakdown.md (bench/breakdown.py: where one output's time goes, on one core) and
bench/results/throughput.png (build/bench/quick/ with --quick).
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import breakdown
import command as command_bench
import measure
import report
import warp
from avx512_features import avx512_features

RESULTS = measure.BENCH / "results"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the parallel variants (default 3)")
    parser.add_argument("--serial-rounds", type=int, default=2,
                        help="rounds of the serial variants (one process), which take long and vary little (default 2)")
    parser.add_argument("--quick", action="store_true",
                        help="one round on cut-down sets, to try the harness; results not written to "
                             "bench/results")
    parser.add_argument("--core", type=int, default=breakdown.default_core(),
                        help="the core of the one-core breakdown (default: the last)")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    load_at_start = os.getloadavg()
    build = measure.BUILD
    build.mkdir(parents=True, exist_ok=True)
    floor = measure.build_floor()
    make_data = measure.make_data
    sets = make_data.ensure_bench_sets(build / "data")
    descriptions = measure.set_descriptions()
    rounds, serial_rounds = args.rounds, min(args.serial_rounds, args.rounds)
    if args.quick:
        sets = measure.quick_sets()
        descriptions = {name: "2 images, quick run" for name in sets}
        rounds = serial_rounds = 1
    out_dir = build / "quick" if args.quick else RESULTS

    print("comparing the trees of the module, the reference and the floor", flush=True)
    same = measure.check_same_work(floor)
    if same["reference"]:
        raise SystemExit(f"the reference does not write what the module writes: {same['reference']}")
    # The floor takes sin and cos from the C library, which NumPy's AVX-512 kernels differ from
    # in the last bit (tests/test_bench_floor.py compares with those kernels disabled).
    why = " (NumPy uses AVX-512 kernels here)" if avx512_features() else ""
    print("  reference: identical" + ("; floor: identical" if not same["floor"] else
                                     f"; floor DIFFERS{why}: {same['floor'][:5]}"), flush=True)

    command = measure.find_command()
    note = None
    if not command:
        note = "The command rows are not measured: `kelvorin` is not installed (make install)."
        print(note, flush=True)

    scratch = Path(tempfile.mkdtemp(prefix="runs-", dir=build))
    outputs = measure.RunOutputs(scratch)  # every measured run's files, deleted at the end
    try:
        print("start-up", flush=True)
        startup = measure.startup_bench(command, scratch)
        print("whole datasets", flush=True)
        data, jobs_list = measure.dataset_bench(sets, floor, command, rounds, serial_rounds, scratch, outputs)
        print("the command against the two pools", flush=True)
        pool_sets = sets if args.quick else command_bench.with_many(sets, build / "data")
        pools = command_bench.bench(pool_sets, command, measure.usable_cores(), 1 if args.quick else 5,
                                    scratch, outputs) if command else None
        print("per call", flush=True)
        calls = measure.per_call_bench(5)
        print("filters", flush=True)
        filters = measure.filter_bench(sets)
        print("warp kernel", flush=True)
        kernel_rounds, kernel_loads = 3 if args.quick else 15, [os.getloadavg()]
        kernel = warp.kernel_bench(kernel_rounds)
        kernel_loads.append(os.getloadavg())
        print(f"one output's time, on core {args.core}", flush=True)
        parts, _ = breakdown.measured_table(sets, descriptions, 1 if args.quick else 3, args.core, out_dir)
        print("memory", flush=True)
        memory = measure.memory_bench(sets, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    results = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "machine": measure.machine(),
        "load_average_at_start": load_at_start,
        "startup": startup,
        "sets": descriptions,
        "rounds": rounds,
        "serial_rounds": serial_rounds,
        "step": measure.STEP,
        "angles": measure.ANGLES,
        "peak_entries": measure.PEAK_ENTRIES,
        "jobs": jobs_list,
        "same_work": same,
        "command_note": note,
        "dataset": data,
        "per_call": calls,
        "filters": filters,
        "kernel": kernel,
        "breakdown": parts,
        "memory": memory,
        # The disk ran short and runs' outputs were deleted between runs, which slows the next
        # runs' file creation (measure.RunOutputs).
        "outputs_deleted_between_runs": outputs.deleted_early,
    }
    results["goals"] = report.goals(results)
    if pools:
        results["pools"] = {**pools, "sets": {name: {k: v for k, v in r.items() if k != "times"}
                                              for name, r in pools["sets"].items()}}
        results["goals"] += [{"goal": f"{key}, {name}", "measured": median, "limit": limit, "at_most": True,
                              "met": met} for key, name, median, limit, met in command_bench.goals(pools)]
    results["seconds"] = time.perf_counter() - started

    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "warp.md").write_text(warp.markdown(kernel, 30.0, kernel_rounds, kernel_loads))
    if pools:
        (out_dir / "command.md").write_text(command_bench.header() + command_bench.markdown(
            pools, command_bench.descriptions()))
    (build / "results.json").write_text(json.dumps(results, indent=2))
    (out_dir / "results.md").write_text(report.markdown(results))
    report.plot(results, out_dir / "throughput.png")
    print()
    print(report.markdown(results).replace("![throughput against jobs](throughput.png)", ""))
    written = [build / "results.json"] + [out_dir / name for name in (
        "results.md", "throughput.png", "warp.md", "breakdown.md", *(["command.md"] if pools else []))]
    print(f"written: {', '.join(map(str, written))} ({results['seconds']:.0f} s in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
