"""The measurements of the benchmark: each function runs one kind of variant and returns numbers.

Whole datasets (variants interleaved round by round, each run into a new directory):
  a           kelvorin.rotate_dataset in this process;
  b           reference/kelvorin_reference.py, the same walk in plain Python, in this process;
  c           bench/floor.cpp, the same per-output work on OpenCV's C++ API (its own timing);
  dN          the command `kelvorin rotate --jobs N` (wall time of the process);
  limitN      the machine's limit with N processes (bench/peers.py limit; a pool that writes no
              annotation and syncs nothing);
  cubicN, linearN   the command with --interpolation cubic / linear;
  nosyncN     the command with every fsync a no-op (bench/nosync.py);
  opencvN, pilN, torchN   the peers of bench/peers.py.
Per call, memory and start-up: see the functions below.
"""

import contextlib
import filecmp
import importlib.util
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
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "reference"))
sys.path.insert(0, str(ROOT / "tools"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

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


def load_averages(loads):
    """Load averages as the results' headers give them: the start's, then the end's."""
    return "; at the end: ".join(", ".join(f"{v:.1f}" for v in load) for load in loads)


def kb_to_mb(kb):
    return kb / 1024.0


# ---------------------------------------------------------------------------------------------
# Where measured runs write


class RunOutputs:
    """The output directories of measured runs, deleted together when the benchmark ends.

    A run's files are not deleted before the next run is measured: for minutes after thousands of
    files are deleted, ext4 passes over their inodes whenever it makes a new one (perf:
    `recently_deleted` under `find_inode_bit`), holding the directory's lock meanwhile, so 15
    writers into one directory spin on it (`rwsem_spin_on_owner`), and the run that follows the
    deletion is charged for it. The command's 3,600 outputs of bench/command.py's "many" set took
    2.9 s right after such deletions and 1.6 s without. Should the disk run short (less than
    `keep_free` bytes free), the kept outputs are deleted after all and `deleted_early` says so."""

    def __init__(self, root, keep_free=10 << 30):
        self.root = Path(root)
        self.keep_free = keep_free
        self.kept = []
        self.deleted_early = False

    def finished(self, out_dir):
        """`out_dir`'s run is over: its files are written back now, not during the next run."""
        os.sync()
        self.kept.append(out_dir)
        if shutil.disk_usage(self.root).free < self.keep_free:
            for kept in self.kept:
                shutil.rmtree(kept, ignore_errors=True)
            self.kept.clear()
            self.deleted_early = True


# ---------------------------------------------------------------------------------------------
# The floor and the command


def set_descriptions():
    """What each benchmark set holds, in words."""
    return {name: f"{count} images {w}x{h}, {boxes} boxes each"
            for name, (count, w, h, boxes) in make_data.BENCH_SETS.items()}


def quick_sets():
    """Cut-down sets of two images of each benchmark set's shape, for a try of the harness."""
    return {name: make_data.ensure_dataset(BUILD / "data" / f"quick-{name}", 2, w, h, b, seed=20 + i)
            for i, (name, (_, w, h, b)) in enumerate(make_data.BENCH_SETS.items())}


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


def run_timed(argv, what):
    """Wall time of a whole program run, start-up and exit included."""
    started = time.perf_counter()
    done = subprocess.run([str(a) for a in argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed: {done.stderr.strip()}")
    return elapsed


def run_command(command, jobs, in_dir, out_dir, *options):
    return run_timed([command, "rotate", in_dir, out_dir, "--step", STEP, "--jobs", jobs, *options],
                     f"kelvorin rotate --jobs {jobs} {' '.join(options)}")


def run_without_syncs(jobs, in_dir, out_dir):
    return run_timed([sys.executable, BENCH / "nosync.py", "rotate", in_dir, out_dir, "--step", STEP,
                      "--jobs", jobs], f"nosync.py --jobs {jobs}")


def run_peer(program, jobs, in_dir, out_dir, script="peers.py"):
    """A program of bench/peers.py (or of another `script` of bench/ taking the same arguments,
    bench/pools.py): its report (its own wall time in "seconds", from the launch to the end of its
    work, before the interpreter exits; for the limit its balanced time), and in "process_seconds"
    the wall time of the whole process, launch to exit, as the command's is measured."""
    started = time.perf_counter()
    done = subprocess.run([sys.executable, BENCH / script, program, in_dir, out_dir, "--step",
                           str(STEP), "--jobs", str(jobs), "--launched", repr(time.time())],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"{script} {program} failed: {done.stderr.strip()}")
    return {**json.loads(done.stdout.splitlines()[-1]), "process_seconds": elapsed}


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


def cpu_seconds():
    """User and system CPU time so far of this process (all its threads) and of its waited-for
    children: the work a run did, whatever else the machine was doing meanwhile."""
    usage = [resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    return sum(u.ru_utime + u.ru_stime for u in usage)


def minor_faults():
    """Minor page faults so far of this process and of its waited-for children (the floor, the
    command and the command's workers): each is a page the kernel had to zero or map."""
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            + resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt)


def peers_installed():
    """The peers whose libraries are installed here."""
    found = ["opencv", "pil"]
    if importlib.util.find_spec("torchvision") is not None:
        found.append("torch")
    return found


def variants(floor, command, jobs_list, cores):
    """{key: (run(in_dir, out_dir) -> seconds or report, serial?, files per output)}: the serial
    variants (one process) take long and vary little; they run in fewer rounds."""
    found = {"a": (lambda i, o: run_in_process(kelvorin.rotate_dataset, i, o), True, 2),
             "b": (lambda i, o: run_in_process(reference.rotate_dataset, i, o), True, 2),
             "c": (lambda i, o: run_floor(floor, i, o), True, 2)}
    for jobs in jobs_list:
        found[f"limit{jobs}"] = (lambda i, o, jobs=jobs: run_peer("limit", jobs, i, o), jobs == 1, 1)
        if command:
            found[f"d{jobs}"] = (lambda i, o, jobs=jobs: run_command(command, jobs, i, o), False, 2)
    if command:
        for filter_ in ("cubic", "linear"):
            found[f"{filter_}{cores}"] = (
                lambda i, o, f=filter_: run_command(command, cores, i, o, "--interpolation", f), False, 2)
        found[f"nosync{cores}"] = (lambda i, o: run_without_syncs(cores, i, o), False, 2)
    for peer in peers_installed():
        found[f"{peer}{cores}"] = (lambda i, o, p=peer: run_peer(p, cores, i, o), False, 2)
    return found


def dataset_bench(sets, floor, command, rounds, serial_rounds, scratch, outputs=None):
    """Every variant on every set, interleaved: in each round each variant runs once per set, in an
    order that rotates from round to round. Each run writes into a new, empty directory, kept by
    `outputs` (a RunOutputs) until the benchmark ends."""
    outputs = outputs or RunOutputs(scratch)
    cores = usable_cores()
    jobs_list = sorted({1, 4, cores})
    table = variants(floor, command, jobs_list, cores)

    # One small untimed pass per in-process variant, so that one-off start-up (OpenCV's thread
    # pool, lazy imports) is not charged to the first timed round.
    warm = scratch / "warm"
    first = sorted(os.listdir(sets["small"] / "Annotations"))[:1]
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        for rotate in (kelvorin.rotate_dataset, reference.rotate_dataset):
            rotate(str(sets["small"]), str(warm), STEP, first)
            shutil.rmtree(warm)

    times = {name: {key: [] for key in table} for name in sets}
    limits = {name: {key: [] for key in table if key.startswith("limit")} for name in sets}
    faults = {name: {key: [] for key in table} for name in sets}
    cpu = {name: {key: [] for key in table} for name in sets}
    keys = list(table)
    started = time.perf_counter()
    for r in range(rounds):
        if r == 1:
            print(f"  (about {(time.perf_counter() - started) * (rounds - 1) / 60:.0f} min to go "
                  "for the datasets)", flush=True)
        for name, in_dir in sets.items():
            entries = len(os.listdir(in_dir / "Annotations"))
            for key in keys[r % len(keys):] + keys[:r % len(keys)]:
                run, serial, files_per_output = table[key]
                if serial and r >= serial_rounds:
                    continue
                out_dir = scratch / f"{name}-{key}-{r}"
                faults_before, cpu_before = minor_faults(), cpu_seconds()
                measured = run(in_dir, out_dir)
                faults[name][key].append(minor_faults() - faults_before)
                cpu[name][key].append(cpu_seconds() - cpu_before)
                written = sum(1 for sub in ("JPEGImages", "Annotations") if (out_dir / sub).is_dir()
                              for f in os.listdir(out_dir / sub) if not f.startswith("."))
                if written != files_per_output * ANGLES * entries:
                    raise RuntimeError(f"{key} on {name} wrote {written} files, not "
                                       f"{files_per_output * ANGLES * entries}")
                outputs.finished(out_dir)
                if isinstance(measured, dict):
                    if "limit" in measured:
                        limits[name][key].append(measured["limit"])
                    measured = measured["seconds"]
                times[name][key].append(measured)
                print(f"  round {r + 1} {name:5} {key:9} {measured:8.3f} s", flush=True)

    results = {}
    for name, in_dir in sets.items():
        outputs = ANGLES * len(os.listdir(in_dir / "Annotations"))
        results[name] = {key: summarise(t, outputs) for key, t in times[name].items() if t}
        for key, counts in faults[name].items():
            results[name][key]["faults_per_output"] = statistics.median(counts) / outputs
            results[name][key]["cpu_seconds"] = statistics.median(cpu[name][key])
        for key, values in limits[name].items():
            results[name][key]["limit"] = summarise(values, outputs)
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


def in_a_worker(in_dir, out_dir, step, names):
    """What the command's workers do for these entries, one piece per entry: the walk with the
    run's bindings (its decode cache among them)."""
    from kelvorin_cli.run import make_output_dirs
    from kelvorin_cli.settings import RunSettings
    from kelvorin_cli.worker import rotate_piece

    make_output_dirs(out_dir)
    for name in names:
        result = rotate_piece(name, in_dir, out_dir, RunSettings(step))
        if result.failure:
            raise RuntimeError(result.failure.line())


def child_main(argv):
    """Runs inside a fresh interpreter: one memory measurement, printed as JSON."""
    mode, variant, in_dir, out_dir = argv
    rotate = {"a": kelvorin.rotate_dataset, "b": reference.rotate_dataset, "w": in_a_worker}[variant]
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


def memory_bench(sets, scratch):
    per_entry = len(range(0, 360, MEMORY_STEP))
    data = make_data.ensure_dataset(BUILD / "data" / "memory", 1000 // per_entry, *MEMORY_SIZE,
                                    seed=7)
    results = {}
    for variant in ("a", "b", "w"):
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
            f"{name} {kb_to_mb(entry[f'peak_{name}']['peak_kb']):.1f} MB" for name in sets)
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



def startup_bench(command, scratch, repeats=7):
    """Median wall times of what every run of the command pays before and after its work."""
    empty = scratch / "empty"
    (empty / "Annotations").mkdir(parents=True, exist_ok=True)
    programs = {
        "interpreter": [sys.executable, "-c", "pass"],
        "import cv2": [sys.executable, "-c", "import cv2"],
        "import kelvorin": [sys.executable, "-c", "import kelvorin"],
    }
    if command:
        programs["kelvorin --version"] = [command, "--version"]
        programs["kelvorin rotate, empty dataset"] = [command, "rotate", empty, scratch / "empty-out",
                                                      "--step", STEP]
    results = {}
    for label, argv in programs.items():
        times = []
        for _ in range(repeats):
            times.append(run_timed(argv, label))
            shutil.rmtree(scratch / "empty-out", ignore_errors=True)
        results[label] = statistics.median(times)
        print(f"  {label:32} {results[label] * 1e3:6.0f} ms", flush=True)
    return results


def filter_bench(sets, rounds=5):
    """Each filter of `kelvorin rotate --interpolation` on the first picture of each set, through the
    module's own frame: the single-thread time of one turn by 30 degrees, and what the turn keeps of
    the picture's fine detail (grain and edges: the variance of its Laplacian in the middle of the
    turned picture, against the source's)."""
    from kelvorin_cli import bodies
    from kelvorin_cli.settings import INTERPOLATIONS

    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    results = {}
    try:
        for name, in_dir in sets.items():
            source = cv2.imread(str(in_dir / "JPEGImages" / sorted(os.listdir(in_dir / "JPEGImages"))[0]))
            h, w = source.shape[:2]
            middle = np.s_[h // 4: h - h // 4, w // 4: w - w // 4]
            detail = cv2.Laplacian(cv2.cvtColor(source, cv2.COLOR_BGR2GRAY), cv2.CV_64F)[middle].var()
            for filter_ in INTERPOLATIONS:
                # The module's rotate_image with this filter.
                rotate = bodies.Outputs(interpolation=bodies.filter_flag(filter_)).rotate_image
                timer = timeit.Timer(lambda: rotate(source, 30.0))
                seconds = min(timer.repeat(rounds, 1))
                turned, _, _ = rotate(source, 30.0)
                th, tw = turned.shape[:2]
                inner = np.s_[th // 3: th - th // 3, tw // 3: tw - tw // 3]
                kept = cv2.Laplacian(cv2.cvtColor(turned, cv2.COLOR_BGR2GRAY), cv2.CV_64F)[inner].var()
                results.setdefault(name, {})[filter_] = {"turn_ms": seconds * 1e3, "detail_kept": kept / detail}
                print(f"  {name:5} {filter_:8} {seconds * 1e3:7.1f} ms  detail kept {kept / detail:.2f}",
                      flush=True)
    finally:
        cv2.setNumThreads(threads)
    return results


if __name__ == "__main__" and sys.argv[1:2] == ["--child"]:
    child_main(sys.argv[2:])
