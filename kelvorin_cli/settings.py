"""The settings of a rotate run that shape its output files, and their record in OUT.

A resume must continue the job it resumes: outputs made with other angles, box
rule, filter or fill would mix two kinds of file in one dataset. So the first
run records its settings in OUT, and a later run with different ones is
refused before anything is written, naming both. A record of an older command
lacks the settings it did not have; they had their default then.

Settings compare by type as well as value: ``--step 30`` names its outputs
x_30 and ``--step 30.0`` names them x_30.0, though 30 == 30.0. JSON keeps the
difference (30 is read back as an int, 30.0 as a float), so records of older
commands, which stored the step the same way, read correctly.
"""

from __future__ import annotations

import dataclasses
import json
import os
from dataclasses import dataclass
from typing import Any

from kelvorin_cli.errors import UsageError
from kelvorin_cli.files import open_regular, write_text
from kelvorin_cli.layout import RECORD_NAME

# The box rules (kelvorin_cli.boxes), named here so that the command's parser
# knows them without importing the module and OpenCV. The command's default
# has the best mean IoU with true boxes of the rules that need only the box
# (bench/box_rules.py); "midpoints" is the module's own rule.
BOX_RULES = ("midpoints", "ellipse", "corners", "masks")
DEFAULT_BOXES = "ellipse"

# OpenCV's filters that the walk's warp may use, by the name of their flag
# (INTER_LANCZOS4, ...); the first is the module's own.
INTERPOLATIONS = ("lanczos4", "cubic", "linear")

# What lies beyond a turned picture (--fill): OpenCV's border modes by name,
# or a colour "R,G,B"; the first is the module's (a constant black border).
FILLS = ("black", "replicate", "reflect", "mean")


def fill_value(text: str) -> str:
    """--fill as recorded: one of FILLS, or "R,G,B" in whole numbers 0-255
    ("0,0,0" is black, which gives the same bytes). ValueError otherwise."""
    name = text.strip().lower()
    if name in FILLS:
        return name
    parts = name.split(",")
    try:
        colour = [int(p) for p in parts]
    except ValueError:
        colour = []
    if len(colour) != 3 or not all(0 <= c <= 255 for c in colour):
        raise ValueError(f"not one of {', '.join(FILLS)} nor a colour R,G,B of 0-255: {text!r}")
    return "black" if colour == [0, 0, 0] else ",".join(map(str, colour))


class SettingsMismatch(UsageError):
    """OUT was written with other settings than this run's."""


@dataclass(frozen=True)
class RunSettings:
    """Everything of a run that changes what its output files hold."""

    # The angles (kelvorin_cli.naming.run_angles): one of step, angles, random.
    step: int | float | None = None
    boxes: str = "midpoints"  # box rule (kelvorin_cli.boxes); the default is the module's
    clip: bool = False  # boxes cut to the canvas
    interpolation: str = INTERPOLATIONS[0]
    mask_fill: int = 0  # the label of a turned mask's canvas outside the picture
    angles: tuple[int | float, ...] | None = None  # --angles, as named
    random: int | None = None  # --random N, with max_angle and seed
    max_angle: int | float | None = None
    seed: int | None = None
    fill: str = FILLS[0]  # fill_value's form
    oriented: bool = False  # a robndbox for every object

    def as_record(self) -> dict[str, Any]:
        # As JSON gives it back (the angles a list), so records compare equal.
        return json.loads(json.dumps(dataclasses.asdict(self)))

    def describe(self) -> str:
        return describe(self.as_record())


def describe(record: dict[str, Any]) -> str:
    """A record in words, leaving out the settings a run did not use."""
    def text(value: Any) -> str:
        return ",".join(map(str, value)) if isinstance(value, list) else str(value)

    return ", ".join(f"{key} {text(value)}" for key, value in record.items() if value is not None)


def recorded_settings(record: dict[str, Any]) -> RunSettings | None:
    """The settings a record holds (an older one's missing settings at their
    defaults), or None where they are not settings a run could have."""
    fields = {f.name for f in dataclasses.fields(RunSettings)}
    values = {key: value for key, value in record.items() if key in fields}
    if isinstance(values.get("angles"), list):
        values["angles"] = tuple(values["angles"])
    try:
        settings = RunSettings(**values)
    except TypeError:
        return None
    return settings if (settings.step, settings.angles, settings.random) != (None, None, None) else None


def record_path(out_dir: str) -> str:
    return os.path.join(out_dir, RECORD_NAME)


def read_record(out_dir: str) -> dict[str, Any] | None:
    try:
        with open_regular(record_path(out_dir)) as stream:
            record = json.load(stream)
    except FileNotFoundError:
        return None
    return record if isinstance(record, dict) else {}


# Beside the settings, the record says whether the run that writes OUT has
# finished (so that verify can tell an incomplete tree) and how to finish it.
COMPLETE, COMMAND = "complete", "command"


def record_progress(out_dir: str, complete: bool, command: str | None = None) -> None:
    """Marks OUT's run as complete or not (its settings must be recorded)."""
    record = read_record(out_dir) or {}
    record[COMPLETE] = complete
    if command is not None:
        record[COMMAND] = command
    write_text(record_path(out_dir), json.dumps(record, indent=2, sort_keys=True) + "\n")


def _typed(record: dict[str, Any]) -> dict[str, tuple[type, Any]]:
    # 30 == 30.0 and True == 1, but they name or make other files.
    return {key: (type(value), value) for key, value in record.items()}


def check_and_record(out_dir: str, settings: RunSettings) -> None:
    """Records `settings` in OUT, or checks them against those recorded by an
    earlier run; SettingsMismatch if they differ. OUT must exist."""
    recorded = read_record(out_dir)
    wanted = settings.as_record()
    if recorded is None:
        write_text(record_path(out_dir), json.dumps(wanted, indent=2, sort_keys=True) + "\n")
        return
    # A setting that an older command did not record had its one value then.
    defaults = {f.name: f.default for f in dataclasses.fields(RunSettings) if f.default is not dataclasses.MISSING}
    earlier = {key: recorded.get(key, defaults.get(key)) for key in wanted}
    if _typed(earlier) != _typed(wanted):
        before = describe(earlier)
        raise SettingsMismatch(
            f"{out_dir!r} was written with {before}; this run has {settings.describe()}: "
            "use another OUT_DIR, or the same settings to resume"
        )
