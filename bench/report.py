"""The report of a benchmark run: the goals, the markdown tables and the throughput plot.

Reads only the results dictionary that bench/run.py assembles from bench/measure.py.
"""

import re

KILO = 1024.0
SOURCE_MB = 2000 * 1500 * 3 / KILO / KILO  # one decoded source of the large set
NO_ANNOTATION = "a pool that writes no annotation and syncs nothing"


def goals(results):
    """Each goal with its measured value; None where it could not be measured."""
    data, calls, memory = results["dataset"], results["per_call"], results["memory"]
    cores = results["machine"]["cores"]
    rows = []

    def add(goal, value, limit, at_most=True):
        met = None if value is None else (value <= limit if at_most else value >= limit)
        rows.append({"goal": goal, "measured": value, "limit": limit, "at_most": at_most, "met": met})

    def ratio(d, key, other, field="median"):
        if key not in d or other not in d:
            return None
        denominator = d[other]["limit"]["median"] if field == "limit" else d[other]["median"]
        return d[key]["median"] / denominator

    for name, d in data.items():
        add(f"(a)/(b) {name}", ratio(d, "a", "b"), 1.00)
        add(f"(a)/(c) {name}", ratio(d, "a", "c"), 1.05)
    add("rotate_xml module/plain", calls["rotate_xml"]["ratio"], 0.8)
    add("rotate_image 64x48 module/plain", calls["rotate_image 64x48"]["ratio"], 0.95)
    for name, d in data.items():
        # Unequal work: bench/command.py holds the command against pools doing its work.
        add(f"command -j {cores} / machine limit ({NO_ANNOTATION}), {name}",
            ratio(d, f"d{cores}", f"limit{cores}", "limit"), 1.10)
        add(f"command -j {cores} / cv2 Pool script, {name}", ratio(d, f"d{cores}", f"opencv{cores}"), 1.00)
        add(f"command --interpolation cubic / PIL Pool, {name}", ratio(d, f"cubic{cores}", f"pil{cores}"), 1.00)
    for row in results["kernel"]:
        medians = row["medians"]
        w, h = row["source"]
        add(f"warp kernel ({row['default']}) / OpenCV warp, one thread, {w}x{h}, "
            f"{row.get('channels', 3)} ch",
            medians[row["default"]] / medians["opencv"], 0.25)
    for name, d in data.items():
        # The limit keeps OpenCV's warp; the command warps with the kernel.
        add(f"command -j {cores} / machine limit with OpenCV's warp ({NO_ANNOTATION}), {name}",
            ratio(d, f"d{cores}", f"limit{cores}", "limit"), 0.5)
    add("memory growth 100 -> 1000 outputs, MB", memory["a"]["growth"]["peak_growth_mb"], 5.0)
    add("worker memory growth 100 -> 1000 outputs, MB", memory["w"]["growth"]["peak_growth_mb"], 5.0)
    worker, walk = memory["w"]["peak_large"], memory["a"]["peak_large"]
    add("worker peak above the walk's, large set, MB (one source is 8.6)",
        (worker["peak_kb"] - worker["after_import_kb"] - walk["peak_kb"] + walk["after_import_kb"]) / KILO,
        round(SOURCE_MB, 1))
    return rows


def label(key, cores):
    fixed = {
        "a": "(a) kelvorin.rotate_dataset", "b": "(b) plain Python reference", "c": "(c) C++ OpenCV floor",
    }
    if key in fixed:
        return fixed[key]
    kind, jobs = re.fullmatch(r"([a-z]+?)(\d+)", key).groups()
    return {
        "d": f"(d) kelvorin rotate -j {jobs}",
        "limit": f"machine limit, {jobs} processes ({NO_ANNOTATION})",
        "cubic": f"kelvorin rotate -j {jobs} --interpolation cubic",
        "linear": f"kelvorin rotate -j {jobs} --interpolation linear",
        "nosync": f"kelvorin rotate -j {jobs}, every fsync a no-op",
        "opencv": f"peer: cv2 Lanczos script, Pool({jobs})",
        "pil": f"peer: PIL rotate BICUBIC, Pool({jobs})",
        "torch": f"peer: torchvision rotate (bilinear), Pool({jobs})",
    }[kind]


def peak_text(peak):
    """The peak RSS of a run, and how much of it the run added to the imported modules."""
    return f"{peak['peak_kb'] / KILO:.1f} MB (+{(peak['peak_kb'] - peak['after_import_kb']) / KILO:.1f})"


def markdown(results):
    m = results["machine"]
    cores = m["cores"]
    step, angles = results["step"], results["angles"]
    lines = [
        "# Benchmark results",
        "",
        f"Made by `make bench` ({results['date']}, {results['seconds'] / 60:.1f} min). Machine: "
        f"**{cores} cores** ({m['cpu']}), {m['platform']}; Python {m['python']}, NumPy {m['numpy']}, "
        f"OpenCV {m['opencv']} ({m['opencv_threads']} OpenCV threads in (a), (b) and (c)).",
        "",
        f"Datasets: small = {results['sets']['small']}; large = {results['sets']['large']}; step {step} "
        f"({angles} outputs per image). Medians of {results['rounds']} rounds "
        f"({results['serial_rounds']} for the serial variants), variants interleaved; each run writes "
        "into a new directory. Load average at the start: "
        f"{', '.join(f'{x:.1f}' for x in results['load_average_at_start'])}; at the end: "
        f"{', '.join(f'{x:.1f}' for x in m['load_average'])} (other work on the machine makes the numbers noisy).",
        "",
        "(a) and (b) are timed around the call in one Python process; (c) times its own walk without "
        "process start-up; every other row is the wall time of a whole program, start-up included. "
        "The machine limit: N single-thread processes doing only the per-output work (decode, warp, "
        "encode, write) over (entry, angle) tasks, a pool that writes no annotation and syncs nothing "
        "(bench/results/command.md holds the command against pools doing its whole work); its `limit` column is its start-up plus the work of "
        "all tasks divided by N (a perfectly balanced run at the throughput N busy processes reach). "
        "CPU s: user and system time of the run, all processes and threads; unlike the wall time it does "
        "not grow when other work shares the machine.",
        "",
        "| set | variant | median s | min - max s | outputs/s | limit s | CPU s | page faults per output |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, variants in results["dataset"].items():
        for key, v in variants.items():
            limit = f"{v['limit']['median']:.3f}" if "limit" in v else ""
            lines.append(f"| {name} | {label(key, cores)} | {v['median']:.3f} | {v['min']:.3f} - {v['max']:.3f} "
                         f"| {v['throughput']:.1f} | {limit} | {v['cpu_seconds']:.1f} | {v['faults_per_output']:.0f} |")
    if results.get("command_note"):
        lines += ["", results["command_note"]]
    lines += ["", "| start-up (median wall time) | ms |", "| --- | ---: |"]
    lines += [f"| {what} | {seconds * 1e3:.0f} |" for what, seconds in results["startup"].items()]
    lines += ["", "| per call | module us | plain Python us | module / plain |", "| --- | ---: | ---: | ---: |"]
    for name, c in results["per_call"].items():
        lines.append(f"| {name} | {c['module']['median'] * 1e6:.1f} | {c['plain']['median'] * 1e6:.1f} "
                     f"| {c['ratio']:.3f} |")
    filters = results["filters"]
    lines += ["", "| --interpolation | " + " | ".join(f"one turn, {name}, 1 thread" for name in filters)
              + " | " + " | ".join(f"fine detail kept, {name}" for name in filters) + " |",
              "| --- |" + " ---: |" * (2 * len(filters))]
    for filter_ in next(iter(filters.values())):
        lines.append(f"| {filter_} | " + " | ".join(f"{f[filter_]['turn_ms']:.1f} ms" for f in filters.values())
                     + " | " + " | ".join(f"{f[filter_]['detail_kept']:.2f}" for f in filters.values()) + " |")
    lines += ["", "| Lanczos-4 warp, one thread, 30 degrees | OpenCV ms | "
              "kelvorin_warp ms, each instruction set (ratio to OpenCV) |", "| --- | ---: | --- |"]
    for row in results["kernel"]:
        medians = row["medians"]
        paths = ", ".join(f"{isa} {t * 1e3:.2f} ({t / medians['opencv']:.2f})"
                          for isa, t in medians.items() if isa != "opencv")
        lines.append(f"| {row['source'][0]}x{row['source'][1]}, {row.get('channels', 3)} ch onto {row['canvas'][0]}x{row['canvas'][1]} | "
                     f"{medians['opencv'] * 1e3:.1f} | {paths} |")
    mem = results["memory"]
    lines += ["", "| memory (RSS; in brackets: added by the run to the imports) | (a) module | "
              "(b) plain Python | (w) a command worker |", "| --- | ---: | ---: | ---: |"]
    for name in results["dataset"]:
        lines.append(f"| peak, {name} set ({results['peak_entries']} entries) | "
                     + " | ".join(peak_text(mem[v][f"peak_{name}"]) for v in ("a", "b", "w")) + " |")
    lines.append("| peak growth from 100 to 1,000 outputs | "
                 + " | ".join(f"{mem[v]['growth']['peak_growth_mb']:.2f} MB" for v in ("a", "b", "w")) + " |")
    lines += ["", "| goal | limit | measured | met |", "| --- | ---: | ---: | --- |"]
    for g in results["goals"]:
        sign = "<=" if g["at_most"] else ">="
        value = "not measured" if g["measured"] is None else f"{g['measured']:.3f}"
        met = {True: "yes", False: "**no**", None: "-"}[g["met"]]
        lines.append(f"| {g['goal']} | {sign} {g['limit']} | {value} | {met} |")
    lines += ["", "![throughput against jobs](throughput.png)", ""]
    return "\n".join(lines)


def plot(results, path):
    """Throughput against jobs, one panel per set: the command, the machine limit (its balanced
    `limit` and its measured wall time), the one-process variants and the peers at all cores."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cores, jobs_list = results["machine"]["cores"], results["jobs"]
    figure, axes = plt.subplots(1, 2, figsize=(13, 5.5), constrained_layout=True)
    for axis, (name, variants) in zip(axes, results["dataset"].items()):
        outputs = next(iter(variants.values()))["outputs"]

        def curve(kind, field=None):
            points = [(j, variants[f"{kind}{j}"]) for j in jobs_list if f"{kind}{j}" in variants]
            return ([j for j, _ in points],
                    [outputs / (v[field]["median"] if field else v["median"]) for _, v in points])

        axis.plot(*curve("limit", "limit"), "k--", marker="s", label="machine limit (balanced)")
        axis.plot(*curve("limit"), color="0.6", linestyle=":", marker=".", label="limit program, wall time")
        if any(k.startswith("d") for k in variants):
            axis.plot(*curve("d"), color="tab:blue", marker="o", linewidth=2, label="kelvorin rotate -j N")
        for key, colour in (("a", "tab:red"), ("b", "tab:orange"), ("c", "tab:green")):
            axis.axhline(variants[key]["throughput"], color=colour, linewidth=1,
                         label=label(key, cores) + f" ({results['machine']['opencv_threads']} threads)")
        for kind, marker in (("cubic", "^"), ("opencv", "x"), ("pil", "+"), ("torch", "1")):
            key = f"{kind}{cores}"
            if key in variants:
                axis.plot([cores], [variants[key]["throughput"]], marker, markersize=9, linestyle="none",
                          label=label(key, cores))
        axis.set_title(f"{name} set: {results['sets'][name]}")
        axis.set_xlabel("jobs (worker processes)")
        axis.set_ylabel("outputs per second")
        axis.set_xticks(jobs_list)
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=7, loc="best")
    figure.suptitle(f"kelvorin throughput, step {results['step']}, {cores} cores")
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
