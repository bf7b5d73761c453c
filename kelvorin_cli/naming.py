"""What a run writes: the angles of every entry and the names of its outputs.

The step names the output of stem S at angle A "S_A" (``"{}_{}".format``):
the angle's own text. So the angle objects chosen here are the names:

- ``--step``: the walk's own angles, from the integer 0 by adding the step
  (an integer step gives S_30, a float step S_22.5, S_45.0);
- ``--angles``: each angle named in [0, 360) by its shortest decimal form,
  an integral one as an int (-10 -> S_350, 22.5 -> S_22.5, 10.0 -> S_10);
- ``--random``: the copy at 0 and N distinct tenths of a degree in [-D, D],
  named as ``--angles`` names them, drawn from the seed and the entry's stem
  with SHA-256, so that every process on every machine draws the same.

Every output is the module's turn by ``float(angle)``, the named angle.
`run_angles` is the one place that says which angles a run makes of an entry;
every module that needs an angle or a name takes it from here.
"""

from __future__ import annotations

import hashlib
from decimal import ROUND_FLOOR, Decimal, InvalidOperation
from typing import Iterator

from kelvorin_cli.guard import Refused
from kelvorin_cli.settings import RunSettings

Angle = int | float

# Beyond this many angles per entry a run is refused: a step that small is a
# typo, and its sum may never reach 360.
MAX_ANGLES = 36_000
# Decimals an --angles value may have: with more, Python would spell some
# names in exponent form (1e-05).
MAX_DECIMALS = 4
TURN = Decimal(360)


def output_name(stem: str, angle: Angle) -> str:
    """The name (without extension) of `stem`'s outputs at `angle`, as the walk makes it."""
    return f"{stem}_{angle}"


def walk_angles(step: int | float) -> list[Angle]:
    """The angles the walk runs for every entry, in its order: it adds the step
    to the integer 0 while the angle is below 360, so float steps give exactly
    the walk's float angles (and names)."""
    angles: list[Angle] = []
    angle: Angle = 0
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


def run_angles(settings: RunSettings, stem: str) -> list[Angle]:
    """The angles at which a run makes outputs of the entry `stem`, in the
    order of its steps: those of --step, --angles or --random. Their count is
    `angles_per_entry` for every entry."""
    if settings.angles is not None:
        return list(settings.angles)
    if settings.random is not None:
        return random_angles(settings.random, settings.max_angle or 0, settings.seed or 0, stem)
    assert settings.step is not None
    return walk_angles(settings.step)


def angles_per_entry(settings: RunSettings) -> int:
    """How many outputs a run makes of every entry; Refused for a run that
    cannot be made (too many angles, more random angles than tenths)."""
    if settings.angles is not None:
        return len(settings.angles)
    if settings.random is not None:
        _tenths(settings.random, settings.max_angle or 0)
        return settings.random + 1
    assert settings.step is not None
    return outputs_per_entry(settings.step)


# --- named angles ------------------------------------------------------------


def named(value: Decimal) -> Angle:
    """The angle that names `value` turned into [0, 360): an int when it is
    whole, else the float whose text is its shortest decimal form."""
    value = value % TURN  # Decimal's remainder keeps the sign of `value`
    if value < 0:
        value += TURN
    if value == value.to_integral_value():
        return int(value)
    return float(value)  # repr gives back the decimal digits: at most MAX_DECIMALS of them


def _number(text: str) -> Decimal:
    try:
        value = Decimal(text.strip())
    except InvalidOperation:
        raise ValueError(f"not a number: {text.strip()!r}") from None
    if not value.is_finite():
        raise ValueError(f"not a finite number: {text.strip()!r}")
    exponent = value.normalize().as_tuple().exponent
    assert isinstance(exponent, int)
    if exponent < -MAX_DECIMALS:
        raise ValueError(f"{text.strip()!r}: at most {MAX_DECIMALS} decimals")
    return value


def _item_values(item: str) -> Iterator[Decimal]:
    """The values of one item of an --angles list: a number, or START:STOP:STEP."""
    fields = item.split(":")
    if len(fields) == 1:
        yield _number(item)
        return
    if len(fields) != 3:
        raise ValueError(f"{item.strip()!r}: a range is START:STOP:STEP")
    start, stop, step = map(_number, fields)
    if step <= 0 or stop < start:
        raise ValueError(f"{item.strip()!r}: a range needs START <= STOP and a STEP greater than 0")
    if (stop - start) / step >= MAX_ANGLES:
        raise ValueError(f"{item.strip()!r} gives more than {MAX_ANGLES} angles")
    value = start
    while value <= stop:
        yield value
        value += step


def parse_angles(text: str) -> tuple[Angle, ...]:
    """The angles of an --angles list, named (`named`) and in the order of
    their names; ValueError for a bad item, an empty list, two items naming
    the same output (-10 and 350) or more than MAX_ANGLES angles."""
    seen: dict[Angle, str] = {}
    for item in text.split(","):
        if not item.strip():
            raise ValueError(f"an empty item in {text!r}")
        for value in _item_values(item):
            angle = named(value)
            spelled = f"{value.normalize():f}"
            if angle in seen:
                raise ValueError(f"{seen[angle]} and {spelled} both name the outputs _{angle}")
            seen[angle] = spelled
            if len(seen) > MAX_ANGLES:
                raise ValueError(f"more than {MAX_ANGLES} angles")
    return tuple(sorted(seen))


# --- random angles -----------------------------------------------------------


class TenthsPool:
    """The tenths of a degree a random angle may be, 0 left out (the copy) and
    -180 too when 180 is there (both name _180): -K..-1, 1..K for K tenths in
    --max-angle, as a sequence that is never built."""

    def __init__(self, max_angle: float) -> None:
        tenths = int((Decimal(repr(max_angle)) * 10).to_integral_value(ROUND_FLOOR))
        self.top = max(0, min(tenths, 1800))
        self.negatives = min(self.top, 1799)

    def __len__(self) -> int:
        return self.negatives + self.top

    def __getitem__(self, index: int) -> int:
        return index - self.negatives if index < self.negatives else index - self.negatives + 1


def _tenths(count: int, max_angle: float) -> TenthsPool:
    """The tenths that `count` random angles are drawn from; Refused if too few."""
    pool = TenthsPool(max_angle)
    if count > len(pool):
        raise Refused(
            f"--random {count}: --max-angle {max_angle:g} holds only {len(pool)} distinct angles "
            "besides 0 (tenths of a degree)"
        )
    return pool


class Draws:
    """Uniform whole numbers from SHA-256 of (seed, stem, counter): the same
    on every machine and in every Python (its hash() is salted per process)."""

    def __init__(self, seed: int, stem: str) -> None:
        self._prefix = f"{seed}\0{stem}\0".encode("utf-8", "surrogateescape")
        self._counter = 0

    def below(self, bound: int) -> int:
        # Rejection keeps every value equally likely.
        limit = (1 << 64) - (1 << 64) % bound
        while True:
            digest = hashlib.sha256(self._prefix + str(self._counter).encode()).digest()
            self._counter += 1
            value = int.from_bytes(digest[:8], "big")
            if value < limit:
                return value % bound


def random_angles(count: int, max_angle: float, seed: int, stem: str) -> list[Angle]:
    """The angles of --random for `stem`: 0 (the copy), then `count` distinct
    tenths of a degree in [-max_angle, max_angle] (each tenth there equally
    likely), named in [0, 360) and in the order of their names.

    A partial Fisher-Yates shuffle of the tenths, its swaps kept in a dict, so
    the draw costs `count` steps however wide the range."""
    pool = _tenths(count, max_angle)
    draws = Draws(seed, stem)
    swapped: dict[int, int] = {}  # the virtual shuffle's moved places
    chosen: list[int] = []
    for k in range(count):
        j = k + draws.below(len(pool) - k)
        chosen.append(swapped.get(j, j))
        swapped[j] = swapped.get(k, k)
    return [0, *sorted(named(Decimal(pool[index]) / 10) for index in chosen)]
