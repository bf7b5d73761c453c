"""Argument parsing and exit codes of the ``kelvorin`` command.

Exit codes: 0 success, 1 failure, 2 usage error (argparse's own, or a run refused
before writing), 128 + the signal after Ctrl-C (130), SIGTERM (143) or SIGHUP (129).
Every usage error is found here, before anything is written. An error of the
command's own (`kelvorin_cli.errors.KelvorinError`) carries its exit code.
"""

from __future__ import annotations

import argparse
import difflib
import math
import os
import re
import shlex
import signal
import sys
import traceback
from typing import Any, Sequence

from kelvorin_cli.cluster import DEFAULT_WORKER_TIMEOUT, check_address, quiet
from kelvorin_cli.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, KelvorinError
from kelvorin_cli.files import shown
from kelvorin_cli.guard import check_name_lengths, check_out_files
from kelvorin_cli.layout import ANNOTATIONS, IMAGES, LISTS
from kelvorin_cli.naming import parse_angles
from kelvorin_cli.settings import (
    BOX_RULES, DEFAULT_BOXES, FILLS, INTERPOLATIONS, RECORD_NAME, fill_value,
)
from kelvorin_cli.stops import deferred_signals, signal_number, stop_signals

EXIT_INTERRUPTED = 130

PROG = "kelvorin"


def step_value(text: str) -> int | float:
    """The angle step as the walk's names need it: "30" stays the integer 30
    (outputs x_30), "22.5" becomes a float (outputs x_22.5, x_45.0)."""
    try:
        value: int | float = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number greater than 0: {text!r}")
    return value


def angle_list(text: str) -> tuple[int | float, ...]:
    try:
        return parse_angles(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def max_angle_value(text: str) -> int | float:
    value = step_value(text)
    if value > 180:
        raise argparse.ArgumentTypeError(f"must be at most 180: {text!r}")
    return value


def fill_choice(text: str) -> str:
    try:
        return fill_value(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def positive_int(text: str) -> int:
    value = whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def positive_seconds(text: str) -> float:
    return float(step_value(text))  # the same rule: a finite number greater than 0


def label_value(text: str) -> int:
    value = whole_number(text)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError(f"must be a label from 0 to 255: {text!r}")
    return value


def usable_cpus() -> int:
    # The CPUs this process may run on (taskset, cgroups' cpusets), not all the machine's.
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class VersionAction(argparse.Action):
    """--version, reading the installed version only when it is asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: object) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        import kelvorin_cli

        print(f"{PROG} {kelvorin_cli.__version__}")
        parser.exit()


# A word that starts with a minus sign and a digit is a value (-10, -0.5,
# -10,0,10), never an option: the command has no option that looks like one.
NEGATIVE = re.compile(r"-\.?\d")


def _is_option(word: str) -> bool:
    # argparse's reading: a word with a space is a value whatever its first letter.
    return word.startswith("-") and len(word) > 1 and " " not in word and not NEGATIVE.match(word)


class Parser(argparse.ArgumentParser):
    """argparse's parser, with two differences: a word that is no option of
    the command (a misspelt one) is named, with the nearest option, before any
    other usage error, where argparse would first complain of what it then
    misses; and a value that starts with a minus sign is taken as written
    (``--angles -10,0,10``), where argparse takes ``-10,0,10`` for an option."""

    commands: argparse._SubParsersAction | None = None

    def add_subparsers(self, **kwargs: Any) -> argparse._SubParsersAction:
        self.commands = super().add_subparsers(**kwargs)
        return self.commands

    def parse_known_args(
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        words = sys.argv[1:] if args is None else [str(word) for word in args]
        return super().parse_known_args(self.prepared(words), namespace)

    def _actions_of(self, word: str) -> list[argparse.Action]:
        """The options `word` may name: itself, a long option it abbreviates
        (several when ambiguous, which argparse reports), the short option of
        ``-j4`` or ``-qj4``; none for an unknown word."""
        options = self._option_string_actions  # argparse's own table of option strings
        name = word.split("=", 1)[0]
        if name in options:
            return [options[name]]
        if word.startswith("--"):
            return [action for option, action in options.items() if option.startswith(name)]
        return [options[word[:2]]] if word[:2] in options else []

    def _unknown(self, words: list[str]) -> None:
        if not words:
            return
        known = [option for option in self._option_string_actions if option.startswith("--")]
        named = []
        for word in words:
            name = word.split("=", 1)[0]
            nearest = difflib.get_close_matches(name, known, n=1)
            named.append(f"{name} (did you mean {nearest[0]}?)" if nearest else name)
        self.error(f"unrecognized option{'s' if len(named) > 1 else ''}: {', '.join(named)}")

    def prepared(self, words: list[str]) -> list[str]:
        """`words` as argparse should read them: every unknown option refused
        first (a subcommand's by its own parser), and a value that starts with
        a minus sign joined to the option that takes it (``--angles=-10,0,10``)."""
        prepared: list[str] = []
        unknown: list[str] = []
        k = 0
        while k < len(words):
            word = words[k]
            if word == "--":  # everything after it is a positional argument
                prepared += words[k:]
                break
            if not _is_option(word):
                if self.commands is not None:
                    # The first positional word names the subcommand, whose parser reads the rest.
                    self._unknown(unknown)
                    command, rest = self.commands.choices.get(word), words[k + 1:]
                    return [*prepared, word, *(command.prepared(rest) if isinstance(command, Parser) else rest)]
                prepared.append(word)
                k += 1
                continue
            actions = self._actions_of(word)
            if not actions:
                unknown.append(word)
            attached = "=" in word if word.startswith("--") else len(word) > 2
            if (len(actions) == 1 and actions[0].nargs is None and not attached
                    and k + 1 < len(words) and NEGATIVE.match(words[k + 1])):
                prepared.append(f"{word}={words[k + 1]}")
                k += 2
                continue
            prepared.append(word)
            k += 1
        self._unknown(unknown)
        return prepared


def build_parser() -> argparse.ArgumentParser:
    # --debug is accepted before and after the subcommand; SUPPRESS keeps a
    # subcommand's default from overwriting a value given before it.
    debug = argparse.ArgumentParser(add_help=False)
    debug.add_argument(
        "--debug", action="store_true", default=argparse.SUPPRESS,
        help="show the full traceback of a failure",
    )

    parser = Parser(
        prog=PROG,
        description="Enlarge a Pascal VOC object-detection dataset by rotation: "
        "images and their boxes.",
    )
    parser.add_argument("--version", action=VersionAction)
    parser.add_argument("--debug", action="store_true", help="show the full traceback of a failure")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    rotate = commands.add_parser(
        "rotate", parents=[debug],
        # IN_DIR and OUT_DIR are required, though argparse takes them as optional (below).
        usage="%(prog)s [options] (--step DEG | --angles LIST | --random N) IN_DIR OUT_DIR",
        help="rotate every image of a dataset in steps, with its annotation",
        description="Write every image of IN_DIR turned by 0, DEG, 2*DEG, ... degrees below "
        "360 (or by the angles of --angles or --random), with its rewritten annotation, into OUT_DIR/JPEGImages and OUT_DIR/Annotations, "
        "its masks (SegmentationClass/, SegmentationObject/) turned with it, and the lists of "
        "IN_DIR/ImageSets naming the rotated ids. The input is checked before anything is written. "
        "Outputs that exist already are skipped, so running the same command again after an "
        "interruption finishes the job.",
    )
    # Optional to argparse only: `--names a b IN_DIR OUT_DIR` hands them to
    # --names, and `paths_after_names` takes them back.
    rotate.add_argument("in_dir", metavar="IN_DIR", nargs="?", help="dataset with JPEGImages/ and Annotations/")
    rotate.add_argument("out_dir", metavar="OUT_DIR", nargs="?", help="where the rotated dataset goes (created)")
    angles = rotate.add_mutually_exclusive_group(required=True)
    angles.add_argument(
        "--step", metavar="DEG", type=step_value,
        help="the angle between two outputs, in degrees (not radians): a number greater than 0, "
        "e.g. 30 or 22.5; outputs at 0, DEG, 2*DEG, ... below 360",
    )
    angles.add_argument(
        "--angles", metavar="LIST", type=angle_list,
        help="these angles in degrees, a comma list of numbers (at most 4 decimals) and ranges "
        "START:STOP:STEP (STOP included when reached), e.g. -10,0,10,22.5 or -15:15:5; each "
        "named in [0, 360): -10 gives the outputs NAME_350",
    )
    angles.add_argument(
        "--random", metavar="N", type=positive_int,
        help="per entry the original (at 0) and N distinct angles in [-D, D] of --max-angle, "
        "in tenths of a degree, drawn from --seed and the entry's name",
    )
    rotate.add_argument(
        "--max-angle", metavar="D", type=max_angle_value,
        help="with --random: the largest turn either way, in degrees (greater than 0, at most 180)",
    )
    rotate.add_argument(
        "--seed", metavar="S", type=whole_number,
        help="with --random: the seed of the draws, a whole number (default: 0)",
    )
    which = rotate.add_mutually_exclusive_group()
    which.add_argument(
        "--names", metavar="NAME", nargs="+",
        help="only these entries (stems or file names; default: every .xml file in IN_DIR/Annotations)",
    )
    which.add_argument(
        "--split", metavar="NAME", action="append",
        help="only the entries listed in IN_DIR/ImageSets/Main/NAME.txt (repeatable)",
    )
    rotate.add_argument(
        "--skip-missing", action="store_true",
        help="rotate the entries that can be rotated, leaving out those the input check finds "
        "broken (default: list the problems and write nothing)",
    )
    rotate.add_argument(
        "--mask-fill", metavar="LABEL", type=label_value, default=0,
        help="label of a turned mask outside the turned picture, 0 to 255 (0, the background, "
        "default; 255, VOC's \"void\")",
    )
    rotate.add_argument(
        "--boxes", metavar="RULE", choices=BOX_RULES, default=DEFAULT_BOXES,
        help="how a turned box is drawn: midpoints (rotate_dataset's rule: around the turned edge "
        "midpoints), ellipse (around the turned inscribed ellipse), corners (around the turned "
        "corners), masks (around the object's outline in its turned SegmentationObject mask, "
        "with its share of the void band on the outline; ellipse for part boxes and objects "
        f"without a mask); default: {DEFAULT_BOXES}",
    )
    rotate.add_argument(
        "--clip", action=argparse.BooleanOptionalAction, default=True,
        help="cut every box to the image: 1 <= xmin <= xmax <= width (default: --clip)",
    )
    where = rotate.add_mutually_exclusive_group()
    where.add_argument(
        "--jobs", "-j", metavar="N", type=positive_int, default=None,
        help=f"worker processes (default: the usable CPUs, here {usable_cpus()}; fewer where the "
        "largest pictures would not fit in memory at once)",
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="run on an existing Dask distributed cluster, e.g. tcp://10.0.0.5:8786; "
        "its workers must see IN_DIR and OUT_DIR at the same paths",
    )
    rotate.add_argument(
        "--fill", metavar="FILL", type=fill_choice, default=FILLS[0],
        help="what lies beyond the turned picture: black (the default and the module's), "
        "replicate (its edge pixels drawn out), reflect (mirrored about its edge; both carry "
        "objects at the edge into the corners, with no box and the masks' --mask-fill), R,G,B "
        "(a colour, e.g. 124,116,104) or mean (the image's own mean colour); masks take --mask-fill",
    )
    rotate.add_argument(
        "--oriented", action="store_true",
        help="also write each object's exact turned rectangle as roLabelImg's robndbox "
        "(cx, cy, w, h, angle in radians)",
    )
    rotate.add_argument(
        "--interpolation", metavar="FILTER", choices=INTERPOLATIONS, default=INTERPOLATIONS[0],
        help="the filter that resamples the turned images: lanczos4 (the default and the module's, "
        "the sharpest), cubic (a little softer, and no faster: 1.1 to 1.2 times lanczos4's time) "
        "or linear (softer still, 0.8 to 1.0 times its time); the same canvas and boxes",
    )
    rotate.add_argument(
        "--worker-timeout", metavar="SECONDS", type=positive_seconds, default=DEFAULT_WORKER_TIMEOUT,
        help="with --scheduler: fail when the cluster has had no worker for this long "
        f"(default: {DEFAULT_WORKER_TIMEOUT:g})",
    )
    rotate.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    rotate.set_defaults(func=run_rotate)

    preview = commands.add_parser(
        "preview", parents=[debug],
        help="draw a contact sheet of rotated images with their boxes",
        description="Write one PNG contact sheet of the images under DIR/JPEGImages, with the "
        "boxes and object names of DIR/Annotations drawn on them and each tile labelled with "
        "its file name.",
    )
    preview.add_argument("directory", metavar="DIR", help="a dataset, e.g. the OUT_DIR of rotate")
    preview.add_argument(
        "--output", "-o", metavar="FILE", default="preview.png",
        help="the PNG to write (default: preview.png)",
    )
    preview.add_argument(
        "--names", metavar="NAME", nargs="+",
        help="only these images: an output name such as 000005_30, or an entry such as "
        "000005 for all its angles",
    )
    preview.add_argument(
        "--limit", metavar="N", type=positive_int, default=None,
        help="at most N tiles (default: 48)",
    )
    preview.add_argument(
        "--compare", metavar="RULE", nargs=2, choices=BOX_RULES,
        help="DIR is a source dataset: draw the entry named by --names turned by each angle of "
        "--step, with the boxes of two rules of `rotate --boxes` side by side",
    )
    preview.add_argument(
        "--step", metavar="DEG", type=step_value, default=None,
        help="with --compare: the angle step (default: 45)",
    )
    preview.set_defaults(func=run_preview)

    verify = commands.add_parser(
        "verify", parents=[debug],
        help="find damaged, half-written or unpaired files in a dataset",
        description="Check every image and annotation of DIR: the image decodes completely, "
        "the annotation parses, states the image's size and keeps its boxes on it, each has "
        "its partner, and no temporary file of an interrupted write is left; every mask of "
        "SegmentationClass/ and SegmentationObject/ decodes and has its image's size, and every "
        "id of the lists of ImageSets/ has its files. One line per problem and a summary on "
        "stdout; exit 1 if there is any problem.",
    )
    verify.add_argument("directory", metavar="DIR", help="the OUT_DIR of rotate, or a source dataset")
    verify.add_argument(
        "--repair", action="store_true",
        help="remove the damaged pairs (with their masks), damaged masks and lists, and "
        "temporary files (only in an OUT_DIR of rotate), so that running rotate again writes "
        "them anew",
    )
    verify.set_defaults(func=run_verify)
    return parser


def is_dataset(path: str, folders: Sequence[str] = (ANNOTATIONS, IMAGES)) -> bool:
    return all(os.path.isdir(os.path.join(path, folder)) for folder in folders)


def datasets_near(path: str) -> list[str]:
    """The datasets one or two levels below `path` (VOCdevkit/VOC2012), or the
    one above it (a dataset's own JPEGImages/ given as the dataset)."""

    def folders(parent: str) -> list[str]:
        try:
            with os.scandir(parent) as entries:
                return sorted(e.path for e in entries if e.is_dir() and not e.name.startswith("."))
        except OSError:
            return []

    found = []
    for child in folders(path):
        if is_dataset(child):
            found.append(child)
        else:
            found += [grandchild for grandchild in folders(child) if is_dataset(grandchild)]
    parent = os.path.dirname(os.path.normpath(path))
    if not found and os.path.basename(os.path.normpath(path)) in (ANNOTATIONS, IMAGES) and is_dataset(parent):
        found.append(parent)
    return found


def not_a_dataset(label: str, path: str, folders: Sequence[str]) -> str | None:
    """Why the directory argument `label` cannot be read as a VOC tree with
    `folders`, naming the datasets near it; None when it can."""
    if not os.path.exists(path):
        return f"{label} {path!r} does not exist"
    if not os.path.isdir(path):
        return f"{label} {path!r} is not a directory"
    missing = [f"{folder}/" for folder in folders if not os.path.isdir(os.path.join(path, folder))]
    if not missing:
        return None
    line = f"{label} {path!r} is not a VOC dataset: it has no {' and no '.join(missing)}"
    near = [repr(p) for p in datasets_near(path)]
    if len(near) > 3:
        near = [*near[:3], f"{len(near) - 3} more"]
    if near:
        line += "; did you mean " + ", ".join(near[:-1]) + (" or " if len(near) > 1 else "") + near[-1] + "?"
    return line


def tree_refusal(args: argparse.Namespace) -> str | None:
    """A directory argument that holds no dataset to read: a usage error."""
    if args.command == "rotate":
        return not_a_dataset("IN_DIR", args.in_dir, (ANNOTATIONS,))
    if args.command == "preview":
        return not_a_dataset("DIR", args.directory, (ANNOTATIONS, IMAGES) if args.compare else (IMAGES,))
    if args.command == "verify" and not os.path.lexists(os.path.join(args.directory, RECORD_NAME)):
        # A source tree; an OUT_DIR of rotate that lost a folder is damage for verify to report.
        return not_a_dataset("DIR", args.directory, (ANNOTATIONS,))
    return None


def warn_of_step(step: int | float, count: int) -> None:
    """One warning line for a --step that writes what was hardly meant: only
    the copies at 0, or more than one output per degree (radians typed by habit);
    `count` is its outputs per entry."""
    if step >= 360:
        warning = (f"--step {step} is a full turn or more: only the copies at 0 degrees are written "
                   "(--step is the angle between two outputs, in degrees)")
    elif count > 360:
        warning = (f"--step {step} gives {count} outputs per entry: --step is the angle between two "
                   f"outputs in degrees, not radians ({step} radians would be --step {math.degrees(step):.4g})")
    else:
        return
    print(f"{PROG}: warning: {warning}", file=sys.stderr)


def run_rotate(args: argparse.Namespace) -> int:
    with deferred_signals():  # NumPy and OpenCV load
        from kelvorin_cli.image_sets import list_files
        from kelvorin_cli.inputs import check_input
        from kelvorin_cli.memory import workers_that_fit
        from kelvorin_cli.naming import angles_per_entry, run_angles
        from kelvorin_cli.run import rotate
        from kelvorin_cli.settings import RunSettings

    if args.scheduler is not None:
        check_address(args.scheduler)
    settings = RunSettings(
        step=args.step, boxes=args.boxes, clip=args.clip, interpolation=args.interpolation, mask_fill=args.mask_fill,
        angles=args.angles, random=args.random, max_angle=args.max_angle, fill=args.fill, oriented=args.oriented,
        seed=(args.seed or 0) if args.random is not None else None,  # main refuses --seed without --random
    )
    count = angles_per_entry(settings)  # refuses a run with too many angles to list here
    if args.step is not None:
        warn_of_step(args.step, count)
    jobs = args.jobs if args.jobs is not None else usable_cpus()
    plan = check_input(args.in_dir, names=args.names, splits=args.split, jobs=jobs,
                       turned=lambda stem: any(angle != 0 for angle in run_angles(settings, stem)))
    for line in plan.lines(skipping=args.skip_missing):
        print(f"{PROG}: {shown(line)}", file=sys.stderr)
    if plan.problems and not args.skip_missing:
        return EXIT_FAILURE
    stems = [os.path.splitext(e)[0] for e in plan.entries]
    check_name_lengths(args.out_dir, stems, lambda stem: run_angles(settings, stem))
    check_out_files(args.out_dir, list_files(os.path.join(args.in_dir, LISTS)))
    jobs = args.jobs if args.jobs is not None else usable_cpus()
    if not args.scheduler:  # a cluster's workers have their own memory
        fitting = workers_that_fit(jobs, plan.sizes.items())
        if fitting < jobs:
            print(f"{PROG}: {fitting} jobs, not {jobs}: that many of the largest pictures fit in memory at once",
                  file=sys.stderr)
            jobs = fitting

    if args.scheduler and not args.debug:
        quiet()  # Dask's log lines; its failures are said in one line
    report = rotate(
        args.in_dir, args.out_dir, settings, names=plan.entries, images=plan.images, command=args.command_line,
        jobs=jobs, cpus=usable_cpus(),
        scheduler=args.scheduler, worker_timeout=args.worker_timeout,
        progress=not args.quiet and sys.stderr.isatty(),
    )
    for failure in report.failures:
        if args.debug:
            sys.stderr.write(failure.traceback)
        print(f"{PROG}: {shown(failure.line())}", file=sys.stderr)
    print(report.summary(), flush=True)
    if report.failures:
        return EXIT_FAILURE
    if report.interrupted:
        left = report.still_to_write()
        print(f"{PROG}: interrupted{'; still to write: ' + left if left else ''}; "
              "run the same command again to resume", file=sys.stderr)
        return 128 + report.interrupted
    return EXIT_OK


def run_preview(args: argparse.Namespace) -> int:
    with deferred_signals():  # NumPy and OpenCV load
        from kelvorin_cli.naming import outputs_per_entry
        from kelvorin_cli.preview import DEFAULT_COMPARE_STEP, DEFAULT_LIMIT, check_output, compare, preview

    check_output(args.output)  # refused before the sheet is drawn
    if args.compare:
        step = args.step if args.step is not None else DEFAULT_COMPARE_STEP
        warn_of_step(step, outputs_per_entry(step))  # rotate's limit and warnings
        count = compare(
            args.directory, args.names[0], args.compare, args.output,
            step=step,
        )
        print(f"{shown(args.output)}: {count} images")
        return EXIT_OK
    count = preview(
        args.directory, args.output, names=args.names,
        limit=args.limit if args.limit is not None else DEFAULT_LIMIT,
    )
    print(f"{shown(args.output)}: {count} image{'s' if count != 1 else ''}")
    return EXIT_OK


def run_verify(args: argparse.Namespace) -> int:
    with deferred_signals():  # NumPy and OpenCV load
        from kelvorin_cli.verify import verify

    verdict = verify(args.directory, fix=args.repair)
    for problem in verdict.problems:
        print(shown(problem.line()))
    print(verdict.summary(), flush=True)
    return EXIT_FAILURE if verdict.problems else EXIT_OK


def one_line(exc: BaseException) -> str:
    """An exception's type and message on one line (OpenCV's span several)."""
    message = shown(" ".join(str(exc).split()))
    return f"{type(exc).__name__}: {message}" if message else type(exc).__name__


def paths_after_names(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """IN_DIR and OUT_DIR where --names took them: ``--names`` takes every word
    after it, so in ``rotate --names a b IN OUT`` the missing paths are its last
    words."""
    names = list(args.names or ())
    for dest in ("out_dir", "in_dir"):
        if getattr(args, dest) is None and len(names) > 1:
            setattr(args, dest, names.pop())
    if args.in_dir is None or args.out_dir is None:
        parser.error("the following arguments are required: IN_DIR, OUT_DIR")
    if args.names is not None:
        args.names = names


def open_standard_streams() -> None:
    """A standard stream the command was started without (``2>&-``) is made a
    sink, so that a run never stops for want of it: Python leaves such a
    ``sys.stderr`` None, and the next file opened would take its descriptor,
    where OpenCV's and libjpeg's messages would then land."""
    for fd, name in enumerate(("stdin", "stdout", "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)  # the lowest free descriptor: `fd`, as 0..fd-1 are open
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "r" if fd == 0 else "w", encoding="utf-8", errors="backslashreplace",
                                    closefd=False))


def main(argv: Sequence[str] | None = None) -> int:
    open_standard_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    args.command_line = shlex.join([PROG, *(sys.argv[1:] if argv is None else map(str, argv))])
    if args.command == "rotate":
        paths_after_names(args, parser)
    if args.command == "preview" and args.compare and len(args.names or ()) != 1:
        parser.error("preview --compare needs --names with exactly one entry")
    if args.command == "preview" and args.step is not None and not args.compare:
        parser.error("preview --step goes with --compare")
    if args.command == "rotate":
        if args.random is not None and args.max_angle is None:
            parser.error("--random needs --max-angle")
        for given, option in ((args.max_angle, "--max-angle"), (args.seed, "--seed")):
            if given is not None and args.random is None:
                parser.error(f"{option} goes with --random")
    if refusal := tree_refusal(args):
        print(f"{PROG}: {refusal}", file=sys.stderr)
        return EXIT_USAGE

    try:
        with stop_signals():
            return args.func(args)
    except KeyboardInterrupt as exc:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 128 + signal_number(exc)
    except KelvorinError as exc:
        if exc.shows_type:
            return failed(exc, args.debug)
        print(f"{PROG}: {shown(str(exc))}", file=sys.stderr)
        return exc.exit_code
    except BrokenPipeError:
        # Whoever read stdout has gone (`kelvorin verify OUT | head`): end quietly
        # as other commands do, and keep Python from complaining again when it
        # flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except Exception as exc:
        return failed(exc, args.debug)


def failed(exc: Exception, debug: bool) -> int:
    """One line for the user naming `exc`'s type, the traceback on request;
    the exit code of a command's own error, else that of a failure."""
    if debug:
        traceback.print_exc()
    notes = "; ".join(getattr(exc, "__notes__", ()))
    print(f"{PROG}: {shown(notes + ': ' if notes else '')}{one_line(exc)}", file=sys.stderr)
    return exc.exit_code if isinstance(exc, KelvorinError) else EXIT_FAILURE
