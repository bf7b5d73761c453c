"""What a run writes: the angles of every entry and the names of its outputs.

The walk names the output of stem S at angle A "S_A" (``"{}_{}".format``):
the angle's own text, so an integer step gives S_30 and a float step S_22.5,
S_45.0, and the integer 0 starts every entry (S_0). Every module that needs an
angle or a name takes it from here.
"""

from __future__ import annotations

from kelvorin_cli.guard import Refused

# Beyond this many angles per entry a run is refused: a step that small is a
# typo, and its sum may never reach 360.
MAX_ANGLES = 36_000


def output_name(stem: str, angle: int | float) -> str:
    """The name (without extension) of `stem`'s outputs at `angle`, as the walk makes it."""
    return f"{stem}_{angle}"


def walk_angles(step: int | float) -> list[int | float]:
    """The angles the walk runs for every entry, in its order: it adds the step
    to the integer 0 while the angle is below 360, so float steps give exactly
    the walk's float angles (and names)."""
    angles: list[int | float] = []
    angle: int | float = 0
    while angle < 360:
        angles.append(angle)
        angle += step
    return angles


def outputs_per_entry(step: int | float) -> int:
    """How many angles the walk runs per entry, counted without running them all.

    For an integer step that is a division; a float step is counted by the
    walk's own loop, because the rounding of its running sum decides the last
    angle, but only once 360 / step shows the loop to be short. Refused beyond
    MAX_ANGLES.
    """
    if isinstance(step, int):
        count = -(-360 // step)
    elif 360 / step <= MAX_ANGLES + 1:  # the sum's rounding moves the count by far less than 1
        count = len(walk_angles(step))
    else:
        count = MAX_ANGLES + 1  # a step so small that its sum may never reach 360
    if count > MAX_ANGLES:
        raise Refused(f"--step {step} gives more than {MAX_ANGLES} angles per entry")
    return count
