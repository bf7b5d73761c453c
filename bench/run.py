"""kelvorin benchmarks: the module against the same algorithm in plain Python and against the raw
OpenCV floor, measured in one run.

    .venv/bin/python bench/run.py [--rounds N] [--large-rounds N] [--quick]

Measured, with the variants interleaved round by round (medians and min-max reported):

  (a) kelvorin.rotate_dataset, step 30, on a 500x375 set and a 2000x1500 set;
  (b) reference/kelvorin_reference.py, the same walk in plain Python on cv2 and NumPy;
  (c) bench/floor.cpp, the same per-output work on OpenCV's C++ API (its own timing of the walk,
      without process start-up);
  (d) the command `kelvorin rotate IN OUT --step 30 --jobs N` for 1, 2, 4 and all cores (wall time
      of the process), when the command is installed;
  per call: rotate_xml, and rotate_image on 64x48 and 2000x1500 images, module against plain Python;
  memory: the peak RSS of (a), and its growth from a 100-output to a 1,000-output run.

Before measuring, the module's, the reference's and the floor's trees are compared on a tiny dataset:
the comparison is only fair if all three write the same files.

Writes build/bench/results.json, bench/results/results.md and bench/results/throughput.png.
"""

import argparse
import contextlib
import datetime
import filecmp
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
BUILD = ROOT / "build" / "bench"
RESULTS = BENCH / "results"
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "reference"))
sys.path.insert(0, str(ROOT / "tools"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from avx512_features import avx512_features  # noqa: E402
import kelvorin  # noqa: E402
import kelvorin_reference as reference  # noqa: E402
import make_data  # noqa: E402

STEP = 30
ANGLES = len(range(0, 360, STEP))
# The memory runs: small pictures, ten angles per entry, so 10 and 100 entries give 100 and 1,000
# outputs.
MEMORY_STEP = 36
MEMORY_SIZE = (96, 72)
# The peak is reached with the first entry and stays (see the growth runs); a few entries of each
# set show it without running the whole set again.
PEAK_ENTRIES = 4


def usable_cores():
    return len(os.sched_getaffinity(0))


def kb_to_mb(kb):
    return kb / 1024.0


# ---------------------------------------------------------------------------------------------
# The floor and the command


def build_floor():
    """Compiles bench/floor.cpp into the build directory when the binary is missing or older."""
    source = BENCH / "floor.cpp"
    binary = BUILD / "floor"
    if binary.exists() and binary.stat().st_mtime >= source.stat().st_mtime:
        return binary
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opencv4"], check=True,
                           capture_output=True, text=True).stdout.split()
    BUILD.mkdir(parents=True, exist_ok=True)
    print(f"building {binary.relative_to(ROOT)}", flush=True)
    subprocess.run(["c++", "-O2", "-std=c++17", str(source), "-o", str(binary), *flags], check=True)
    return binary


def find_command():
    """The installed `kelvorin` console script, or None when it is not there (or does not run)."""
    candidate = Path(sys.executable).parent / "kelvorin"
    path = str(candidate) if candidate.exists() else shutil.which("kelvorin")
    if not path:
        return None
    probe = subprocess.run([path, "rotate", "--help"], capture_output=True, text=True)
    return path if probe.returncode == 0 else None


def command_startup(command):
    """Median wall time of `kelvorin --version`: what every command run pays before any work."""
    times = []
    for _ in range(5):
        started = time.perf_counter()
        subprocess.run([command, "--version"], stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def run_floor(floor, in_dir, out_dir):
    done = subprocess.run([str(floor), str(in_dir), str(out_dir), str(STEP)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"floor failed: {done.stderr.strip()}")
    for line in done.stderr.splitlines():
        if line.startswith("elapsed "):
            return float(line.split()[1])
    raise RuntimeError(f"floor printed no timing: {done.stderr!r}")


def run_command(command, jobs, in_dir, out_dir):
    started = time.perf_counter()
    done = subprocess.run([command, "rotate", str(in_dir), str(out_dir), "--step", str(STEP),
                           "--jobs", str(jobs)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"kelvorin rotate --jobs {jobs} failed: {done.stderr.strip()}")
    return elapsed


def run_in_process(rotate_dataset, in_dir, out_dir):
    # Both print a line per output; the terminal is not part of what is measured.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        started = time.perf_counter()
        rotate_dataset(str(in_dir), str(out_dir), STEP)
        return time.perf_counter() - started


# ---------------------------------------------------------------------------------------------
# Equal work


def compare_trees(expected, actual):
    """Differences between two output trees: missing or extra files, and files whose bytes differ."""
    problems = []
    for sub in ("JPEGImages", "Annotations"):
        left = sorted(os.listdir(expected / sub))
        right = sorted(os.listdir(actual / sub))
        if left != right:
            problems.append(f"{sub}: files differ: {sorted(set(left) ^ set(right))[:5]}")
            continue
        _, mismatch, errors = filecmp.cmpfiles(expected / sub, actual / sub, left, shallow=False)
        problems += [f"{sub}/{name} differs" for name in mismatch + errors]
    return problems


def check_same_work(floor):
    """Runs the module, the reference and the floor on a tiny dataset and compares what they write."""
    with tempfile.TemporaryDirectory(dir=BUILD) as tmp:
        tmp = Path(tmp)
        data = tmp / "in"
        make_data.make_dataset(data, 2, 64, 48, seed=11, prefix="s")
        make_data.make_dataset(data, 2, 500, 375, seed=12, prefix="m")
        run_in_process(kelvorin.rotate_dataset, data, tmp / "module")
        run_in_process(reference.rotate_dataset, data, tmp / "reference")
        run_floor(floor, data, tmp / "floor")
        return {
            "reference": compare_trees(tmp / "module", tmp / "reference"),
            "floor": compare_trees(tmp / "module", tmp / "floor"),
        }


# ---------------------------------------------------------------------------------------------
# Whole datasets


def summarise(times, outputs=None):
    entry = {"times": times, "median": statistics.median(times), "min": min(times),
             "max": max(times)}
    if outputs:
        entry["outputs"] = outputs
        entry["throughput"] = outputs / entry["median"]
    return entry


def minor_faults():
    """Minor page faults so far of this process and of its waited-for children (the floor, the
    command and the command's workers): each is a page the kernel had to zero or map."""
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            + resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt)


def dataset_bench(sets, floor, command, rounds_for, scratch):
    """Every variant on every set, interleaved: in each round each variant runs once per set, in an
    order that rotates from round to round. Each run writes into a new, empty directory."""
    variants = [("a", lambda i, o: run_in_process(kelvorin.rotate_dataset, i, o)),
                ("b", lambda i, o: run_in_process(reference.rotate_dataset, i, o)),
                ("c", lambda i, o: run_floor(floor, i, o))]
    jobs_list = sorted({1, 2, 4, usable_cores()})
    if command:
        variants += [(f"d{jobs}", lambda i, o, jobs=jobs: run_command(command, jobs, i, o))
                     for jobs in jobs_list]

    # One small untimed pass per in-process variant, so that one-off start-up (OpenCV's thread
    # pool, lazy imports) is not charged to the first timed round.
    warm = scratch / "warm"
    first = sorted(os.listdir(sets["small"] / "Annotations"))[:1]
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        for rotate in (kelvorin.rotate_dataset, reference.rotate_dataset):
            rotate(str(sets["small"]), str(warm), STEP, first)
            shutil.rmtree(warm)

    times = {name: {key: [] for key, _ in variants} for name in sets}
    faults = {name: {key: [] for key, _ in variants} for name in sets}
    rounds = max(rounds_for.values())
    started = time.perf_counter()
    for r in range(rounds):
        if r == 1:
            print(f"  (about {(time.perf_counter() - started) * (rounds - 1) / 60:.0f} min to go "
                  "for the datasets)", flush=True)
        for name, in_dir in sets.items():
            if r >= rounds_for[name]:
                continue
            expected = 2 * ANGLES * len(os.listdir(in_dir / "Annotations"))
            order = variants[r % len(variants):] + variants[:r % len(variants)]
            for key, run in order:
                out_dir = scratch / f"{name}-{key}-{r}"
                faults_before = minor_faults()
                elapsed = run(in_dir, out_dir)
                faults[name][key].append(minor_faults() - faults_before)
                written = sum(len(files) for _, _, files in os.walk(out_dir))
                if written != expected:
                    raise RuntimeError(f"{key} on {name} wrote {written} files, not {expected}")
                shutil.rmtree(out_dir)
                os.sync()  # nothing of this run is left to be written back during the next one
                times[name][key].append(elapsed)
                print(f"  round {r + 1} {name:5} {key:4} {elapsed:8.3f} s", flush=True)

    results = {}
    for name, in_dir in sets.items():
        outputs = ANGLES * len(os.listdir(in_dir / "Annotations"))
        results[name] = {key: summarise(t, outputs) for key, t in times[name].items()}
        for key, counts in faults[name].items():
            results[name][key]["faults_per_output"] = statistics.median(counts) / outputs
    return results, jobs_list


# ---------------------------------------------------------------------------------------------
# Per call


def same_result(left, right):
    return len(left) == len(right) and all(
        np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y for x, y in zip(left, right))


def per_call_bench(rounds):
    rng = np.random.default_rng(3)
    tiny = rng.integers(0, 256, size=(48, 64, 3), dtype=np.uint8)
    big = rng.integers(0, 256, size=(1500, 2000, 3), dtype=np.uint8)
    voc = np.zeros((375, 500, 3), np.uint8)
    cases = {
        "rotate_xml": (kelvorin.rotate_xml, reference.rotate_xml,
                       (voc, 100.0, 50.0, 200.0, 150.0, 30.0)),
        "rotate_image 64x48": (kelvorin.rotate_image, reference.rotate_image, (tiny, 30.0)),
        "rotate_image 2000x1500": (kelvorin.rotate_image, reference.rotate_image, (big, 30.0)),
    }
    results = {}
    for label, (module_fn, plain_fn, args) in cases.items():
        if not same_result(module_fn(*args), plain_fn(*args)):
            raise RuntimeError(f"{label}: the module and plain Python give different results")
        timers = {"module": timeit.Timer(lambda f=module_fn: f(*args)),
                  "plain": timeit.Timer(lambda f=plain_fn: f(*args))}
        # Loops of about 0.2 s each, the same count for both.
        number, _ = timers["plain"].autorange()
        samples = {key: [] for key in timers}
        for r in range(rounds):
            for key in (("module", "plain") if r % 2 == 0 else ("plain", "module")):
                samples[key].append(timers[key].timeit(number) / number)
        results[label] = {key: summarise(s) for key, s in samples.items()}
        results[label]["number"] = number
        results[label]["ratio"] = results[label]["module"]["median"] / results[label]["plain"]["median"]
        print(f"  {label:24} module {results[label]['module']['median'] * 1e6:10.1f} us   "
              f"plain {results[label]['plain']['median'] * 1e6:10.1f} us", flush=True)
    return results


# ---------------------------------------------------------------------------------------------
# Memory (each measurement in a fresh interpreter)


def proc_status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak_rss():
    """Makes the peak RSS (VmHWM) start again from the current RSS."""
    # getrusage's ru_maxrss cannot serve: Linux carries it over from the parent across exec, so a
    # child of a large parent reports the parent's peak.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def child_main(argv):
    """Runs inside a fresh interpreter: one memory measurement, printed as JSON."""
    mode, variant, in_dir, out_dir = argv
    rotate = kelvorin.rotate_dataset if variant == "a" else reference.rotate_dataset
    report = {"after_import_kb": proc_status_kb("VmRSS")}
    reset_peak_rss()
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        names = sorted(os.path.splitext(n)[0] for n in os.listdir(Path(in_dir) / "Annotations"))
        if mode == "peak":
            rotate(in_dir, out_dir, STEP, names[:PEAK_ENTRIES])
            report["peak_kb"] = proc_status_kb("VmHWM")
            report["current_kb"] = proc_status_kb("VmRSS")
        else:
            for outputs in (100, 1000):
                rotate(in_dir, os.path.join(out_dir, str(outputs)), MEMORY_STEP,
                       names[:outputs // len(range(0, 360, MEMORY_STEP))])
                report[f"peak_kb_{outputs}"] = proc_status_kb("VmHWM")
                report[f"current_kb_{outputs}"] = proc_status_kb("VmRSS")
    print(json.dumps(report))


def run_child(*args):
    done = subprocess.run([sys.executable, __file__, "--child", *map(str, args)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"memory run {args} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def peak_text(peak):
    """The peak RSS of a run, and how much of it the run added to the imported modules."""
    return (f"{kb_to_mb(peak['peak_kb']):.1f} MB "
            f"(+{kb_to_mb(peak['peak_kb'] - peak['after_import_kb']):.1f})")


def memory_bench(sets, scratch):
    per_entry = len(range(0, 360, MEMORY_STEP))
    data = make_data.ensure_dataset(BUILD / "data" / "memory", 1000 // per_entry, *MEMORY_SIZE,
                                    seed=7)
    results = {}
    for variant in ("a", "b"):
        entry = {}
        for name, in_dir in sets.items():
            out_dir = scratch / f"memory-{variant}-{name}"
            entry[f"peak_{name}"] = run_child("peak", variant, in_dir, out_dir)
            shutil.rmtree(out_dir)
        out_dir = scratch / f"memory-{variant}-growth"
        growth = run_child("growth", variant, data, out_dir)
        shutil.rmtree(out_dir)
        growth["peak_growth_mb"] = kb_to_mb(growth["peak_kb_1000"] - growth["peak_kb_100"])
        growth["current_growth_mb"] = kb_to_mb(growth["current_kb_1000"] - growth["current_kb_100"])
        entry["growth"] = growth
        results[variant] = entry
        print(f"  ({variant}) peak RSS " + ", ".join(
            f"{name} {peak_text(entry[f'peak_{name}'])}" for name in sets)
            + f"; growth 100 -> 1000 outputs {growth['peak_growth_mb']:.2f} MB", flush=True)
    return results


# ---------------------------------------------------------------------------------------------
# Report


def machine():
    model = platform.processor()
    with contextlib.suppress(OSError):
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cores": usable_cores(), "cpu": model, "platform": platform.platform(),
            "load_average": os.getloadavg(),
            "python": platform.python_version(), "numpy": np.__version__,
            "opencv": cv2.__version__, "opencv_threads": cv2.getNumThreads()}


def goals(data, calls, memory, cores):
    """Each goal with its measured value; None where it could not be measured."""
    rows = []

    def add(goal, value, limit, at_most=True):
        met = None if value is None else (value <= limit if at_most else value >= limit)
        rows.append({"goal": goal, "measured": value, "limit": limit, "at_most": at_most,
                     "met": met})

    for name in data:
        d = data[name]
        add(f"(a)/(b) {name}", d["a"]["median"] / d["b"]["median"], 1.00)
    for name in data:
        d = data[name]
        add(f"(a)/(c) {name}", d["a"]["median"] / d["c"]["median"], 1.05)
    add("rotate_xml module/plain", calls["rotate_xml"]["ratio"], 0.8)
    add("rotate_image 64x48 module/plain", calls["rotate_image 64x48"]["ratio"], 0.95)
    speedup_goal = 4.0 if cores >= 8 else 1.3
    for name in data:
        d = data[name]
        key = f"d{cores}"
        value = d["a"]["median"] / d[key]["median"] if key in d else None
        add(f"(a)/(d{cores}) {name}: command on all {cores} cores vs (a)", value, speedup_goal,
            at_most=False)
    add("memory growth 100 -> 1000 outputs, MB", memory["a"]["growth"]["peak_growth_mb"], 5.0)
    return rows


LABELS = {"a": "(a) kelvorin.rotate_dataset", "b": "(b) plain Python reference",
          "c": "(c) C++ OpenCV floor"}


def label(key):
    if key.startswith("d"):
        return f"(d) kelvorin rotate --jobs {key[1:]}"
    return LABELS[key]


def markdown(results):
    m = results["machine"]
    lines = [
        "# Benchmark results",
        "",
        f"Made by `make bench` ({results['date']}). Machine: **{m['cores']} cores** ({m['cpu']}), "
        f"{m['platform']}; Python {m['python']}, NumPy {m['numpy']}, OpenCV {m['opencv']} "
        f"({m['opencv_threads']} OpenCV threads in (a), (b) and (c)).",
        "",
        f"Datasets: {results['sets']['small']} and {results['sets']['large']}, step {STEP} "
        f"({ANGLES} outputs per image). Median of {results['rounds']['small']} rounds "
        f"({results['rounds']['large']} for the large set), variants interleaved; each run writes "
        "into a new directory.",
        "",
        "(a) and (b) are timed around the call in one Python process; (c) times its own walk, "
        "without process start-up; (d) is the wall time of the whole command"
        + (f", of which {results['command_startup'] * 1e3:.0f} ms is start-up (`kelvorin "
           "--version`)" if results.get("command_startup") else "")
        + f". Load average of the machine at the start: "
        f"{', '.join(f'{x:.1f}' for x in results['load_average_at_start'])}; at the end: "
        f"{', '.join(f'{x:.1f}' for x in m['load_average'])}.",
        "",
        "| set | variant | median s | min - max s | outputs/s | time vs (a) | page faults per "
        "output |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, variants in results["dataset"].items():
        a = variants["a"]["median"]
        for key, v in variants.items():
            lines.append(f"| {name} | {label(key)} | {v['median']:.3f} | "
                         f"{v['min']:.3f} - {v['max']:.3f} | {v['throughput']:.1f} | "
                         f"{v['median'] / a:.3f} | {v['faults_per_output']:.0f} |")
    if results.get("command_note"):
        lines += ["", results["command_note"]]
    lines += ["", "| per call | module us | plain Python us | module / plain |",
              "| --- | ---: | ---: | ---: |"]
    for name, c in results["per_call"].items():
        lines.append(f"| {name} | {c['module']['median'] * 1e6:.1f} | "
                     f"{c['plain']['median'] * 1e6:.1f} | {c['ratio']:.3f} |")
    mem = results["memory"]
    lines += ["", "| memory (RSS; in brackets: added by the run to the imports) | (a) module | "
              "(b) plain Python |", "| --- | ---: | ---: |"]
    for name in results["dataset"]:
        lines.append(f"| peak, {name} set ({PEAK_ENTRIES} entries, "
                     f"{PEAK_ENTRIES * ANGLES} outputs) | {peak_text(mem['a'][f'peak_{name}'])} | "
                     f"{peak_text(mem['b'][f'peak_{name}'])} |")
    lines.append(f"| peak growth from 100 to 1,000 outputs | "
                 f"{mem['a']['growth']['peak_growth_mb']:.2f} MB | "
                 f"{mem['b']['growth']['peak_growth_mb']:.2f} MB |")
    lines += ["", "| goal | limit | measured | met |", "| --- | ---: | ---: | --- |"]
    for g in results["goals"]:
        sign = "<=" if g["at_most"] else ">="
        value = "not measured" if g["measured"] is None else f"{g['measured']:.3f}"
        met = {True: "yes", False: "**no**", None: "-"}[g["met"]]
        lines.append(f"| {g['goal']} | {sign} {g['limit']} | {value} | {met} |")
    lines += ["", "![throughput against jobs](throughput.png)", ""]
    return "\n".join(lines)


def print_table(results):
    print()
    print(markdown(results).replace("![throughput against jobs](throughput.png)", ""))


# ---------------------------------------------------------------------------------------------
# The plot, drawn with OpenCV so nothing beyond the project's own dependencies is needed


def dashed_line(img, p, q, colour, thickness=2, dash=10):
    p, q = np.array(p, float), np.array(q, float)
    length = np.linalg.norm(q - p)
    for start in np.arange(0, length, 2 * dash):
        a = p + (q - p) * start / length
        b = p + (q - p) * min(start + dash, length) / length
        cv2.line(img, tuple(map(int, a)), tuple(map(int, b)), colour, thickness, cv2.LINE_AA)


def draw_panel(img, origin, size, title, variants, jobs_list):
    font = cv2.FONT_HERSHEY_SIMPLEX
    black, grey = (0, 0, 0), (170, 170, 170)
    colours = {"a": (40, 40, 210), "b": (0, 140, 255), "c": (40, 150, 40), "d": (190, 90, 20)}
    x0, y0 = origin
    w, h = size
    # The legend goes under the axis, outside the plotted area.
    left, bottom, top, right = x0 + 70, y0 + h - 170, y0 + 40, x0 + w - 20
    d_points = [(j, variants[f"d{j}"]["throughput"]) for j in jobs_list if f"d{j}" in variants]
    top_value = max([v["throughput"] for v in variants.values()] + [1e-9]) * 1.15
    max_jobs = max(jobs_list) + 1

    def at(jobs, value):
        return (int(left + (right - left) * jobs / max_jobs),
                int(bottom - (bottom - top) * value / top_value))

    (title_w, _), _ = cv2.getTextSize(title, font, 0.65, 1)
    cv2.putText(img, title, ((left + right - title_w) // 2, y0 + 22), font, 0.65, black, 1,
                cv2.LINE_AA)
    # Grid and axes.
    tick = 10 ** np.floor(np.log10(top_value / 2))
    for mult in (1, 2, 5, 10, 20, 50):
        if top_value / (tick * mult) <= 8:
            tick *= mult
            break
    for value in np.arange(0, top_value, tick):
        y = at(0, value)[1]
        cv2.line(img, (left, y), (right, y), (230, 230, 230), 1)
        cv2.putText(img, f"{value:g}", (x0 + 15, y + 5), font, 0.45, black, 1, cv2.LINE_AA)
    for jobs in [0, *jobs_list]:
        x = at(jobs, 0)[0]
        cv2.line(img, (x, bottom), (x, bottom + 5), black, 1)
        cv2.putText(img, str(jobs), (x - 6, bottom + 22), font, 0.45, black, 1, cv2.LINE_AA)
    cv2.line(img, (left, bottom), (right, bottom), black, 1)
    cv2.line(img, (left, bottom), (left, top), black, 1)
    cv2.putText(img, "jobs (--jobs N)", ((left + right) // 2 - 60, bottom + 45), font, 0.5, black,
                1, cv2.LINE_AA)
    cv2.putText(img, "outputs/s", (x0 + 5, top - 12), font, 0.45, black, 1, cv2.LINE_AA)

    # The one-process variants as horizontal lines, the command as a curve with its ideal.
    legend = []
    for key, dash in (("a", None), ("b", 8), ("c", 4)):
        y = at(0, variants[key]["throughput"])[1]
        if dash is None:
            cv2.line(img, (left, y), (right, y), colours[key], 2, cv2.LINE_AA)
        else:
            dashed_line(img, (left, y), (right, y), colours[key], 2, dash)
        legend.append((f"{label(key)}: {variants[key]['throughput']:.1f}", colours[key]))
    if d_points:
        jobs1 = d_points[0][1] / d_points[0][0]
        ideal_end = min(max_jobs, top_value / jobs1)
        dashed_line(img, at(0, 0), at(ideal_end, jobs1 * ideal_end), grey, 1, 5)
        for (j1, v1), (j2, v2) in zip(d_points, d_points[1:]):
            cv2.line(img, at(j1, v1), at(j2, v2), colours["d"], 2, cv2.LINE_AA)
        for j, v in d_points:
            cv2.circle(img, at(j, v), 5, colours["d"], -1, cv2.LINE_AA)
            cv2.putText(img, f"{v:.1f}", (at(j, v)[0] - 12, at(j, v)[1] - 10), font, 0.4,
                        colours["d"], 1, cv2.LINE_AA)
        legend.append(("(d) kelvorin rotate --jobs N", colours["d"]))
        legend.append(("(d) at --jobs 1, times N", grey))
    else:
        legend.append(("(d) command not installed: not measured", grey))
    for i, (text, colour) in enumerate(legend):
        y = bottom + 70 + 20 * i
        cv2.line(img, (left, y - 4), (left + 25, y - 4), colour, 3)
        cv2.putText(img, text, (left + 32, y), font, 0.42, black, 1, cv2.LINE_AA)


def plot(results, path):
    panel = (620, 580)
    img = np.full((panel[1] + 40, 2 * panel[0], 3), 255, np.uint8)
    cores = results["machine"]["cores"]
    cv2.putText(img, f"kelvorin throughput, step {STEP}, {cores} cores", (20, 28),
                cv2.FONT_HERSHEY_SIMPLEX, 0.75, (0, 0, 0), 2, cv2.LINE_AA)
    for i, (name, variants) in enumerate(results["dataset"].items()):
        draw_panel(img, (i * panel[0], 40), panel, f"{name} set: {results['sets'][name]}",
                   variants, results["jobs"])
    path.parent.mkdir(parents=True, exist_ok=True)
    if not cv2.imwrite(str(path), img):
        raise OSError(f"could not write {path}")


# ---------------------------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per variant (at least 5)")
    parser.add_argument("--large-rounds", type=int, default=None,
                        help="rounds on the 2000x1500 set (default: --rounds)")
    parser.add_argument("--quick", action="store_true",
                        help="one round on cut-down sets, to try the harness; results not written "
                             "to bench/results")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child_main(args.child)

    started = time.perf_counter()
    load_at_start = os.getloadavg()
    BUILD.mkdir(parents=True, exist_ok=True)
    floor = build_floor()
    sets = make_data.ensure_bench_sets(BUILD / "data")
    descriptions = {name: f"{count} images {w}x{h}, {boxes} boxes each"
                    for name, (count, w, h, boxes) in make_data.BENCH_SETS.items()}
    rounds = {"small": args.rounds, "large": args.large_rounds or args.rounds}
    if args.quick:
        sets = {name: make_data.ensure_dataset(BUILD / "data" / f"quick-{name}", 2, w, h, b,
                                               seed=20 + i)
                for i, (name, (_, w, h, b)) in enumerate(make_data.BENCH_SETS.items())}
        descriptions = {name: "2 images, quick run" for name in sets}
        rounds = {"small": 1, "large": 1}

    print("comparing the trees of the module, the reference and the floor", flush=True)
    same = check_same_work(floor)
    if same["reference"]:
        raise SystemExit(f"the reference does not write what the module writes: {same['reference']}")
    # The floor takes sin and cos from the C library, which NumPy's AVX-512 kernels differ from
    # in the last bit (tests/test_bench_floor.py compares with those kernels disabled).
    why = " (NumPy uses AVX-512 kernels here)" if avx512_features() else ""
    print("  reference: identical" + ("; floor: identical" if not same["floor"] else
                                     f"; floor DIFFERS{why}: {same['floor'][:5]}"), flush=True)

    command = find_command()
    note = startup = None
    if command:
        startup = command_startup(command)
        print(f"  `kelvorin --version` takes {startup * 1e3:.0f} ms (interpreter start-up and "
              "imports, part of every (d) time)", flush=True)
    else:
        note = ("(d) not measured: the `kelvorin` command is not installed (make install "
                "installs it once its package is there).")
        print(note, flush=True)

    scratch = Path(tempfile.mkdtemp(prefix="runs-", dir=BUILD))
    try:
        print("whole datasets", flush=True)
        data, jobs_list = dataset_bench(sets, floor, command, rounds, scratch)
        print("per call", flush=True)
        calls = per_call_bench(max(5, args.rounds if not args.quick else 5))
        print("memory", flush=True)
        memory = memory_bench(sets, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    results = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "machine": machine(),
        "load_average_at_start": load_at_start,
        "command_startup": startup,
        "sets": descriptions,
        "rounds": rounds,
        "step": STEP,
        "jobs": jobs_list,
        "same_work": same,
        "command_note": note,
        "dataset": data,
        "per_call": calls,
        "memory": memory,
    }
    results["goals"] = goals(data, calls, memory, results["machine"]["cores"])
    results["seconds"] = time.perf_counter() - started

    (BUILD / "results.json").write_text(json.dumps(results, indent=2))
    out_dir = BUILD / "quick" if args.quick else RESULTS
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "results.md").write_text(markdown(results))
    plot(results, out_dir / "throughput.png")
    print_table(results)
    print(f"written: {BUILD / 'results.json'}, {out_dir / 'results.md'}, "
          f"{out_dir / 'throughput.png'} ({results['seconds']:.0f} s in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
