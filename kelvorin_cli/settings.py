"""The settings of a rotate run that shape its output files, and their record in OUT.

A resume must continue the job it resumes: outputs made with another step (or,
as the command grows, another box rule or filter) would mix two kinds of file
in one dataset. So the first run records its settings in OUT, and a later run
with different ones is refused before anything is written, naming both.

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

from kelvorin_cli.files import open_regular, write_text

RECORD_NAME = ".kelvorin.json"

# The box rules (kelvorin_cli.boxes), named here so that the command's parser
# knows them without importing the module and OpenCV. The command's default
# has the best mean IoU with true boxes of the rules that need only the box
# (bench/box_rules.py); "midpoints" is the module's own rule.
BOX_RULES = ("midpoints", "ellipse", "corners", "masks")
DEFAULT_BOXES = "ellipse"

# OpenCV's filters that the walk's warp may use, by the name of their flag
# (INTER_LANCZOS4, ...); the first is the module's own.
INTERPOLATIONS = ("lanczos4", "cubic", "linear")


class SettingsMismatch(Exception):
    """OUT was written with other settings than this run's."""


@dataclass(frozen=True)
class RunSettings:
    """Everything of a run that changes what its output files hold."""

    step: int | float
    boxes: str = "midpoints"  # box rule (kelvorin_cli.boxes); the default is the module's
    clip: bool = False  # boxes cut to the canvas
    interpolation: str = INTERPOLATIONS[0]
    mask_fill: int = 0  # the label of a turned mask's canvas outside the picture

    def as_record(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def describe(self) -> str:
        return ", ".join(f"{key} {value}" for key, value in self.as_record().items())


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
        before = ", ".join(f"{key} {value}" for key, value in earlier.items())
        raise SettingsMismatch(
            f"{out_dir!r} was written with {before}; this run has {settings.describe()}: "
            "use another OUT_DIR, or the same settings to resume"
        )
