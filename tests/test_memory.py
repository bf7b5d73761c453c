"""How many large pictures a run holds in memory at once, and a picture too large even alone."""

import pytest

from kelvorin_cli.guard import Refused
from kelvorin_cli.memory import WORKER_BYTES, piece_bytes, workers_that_fit


@pytest.mark.parametrize("available, jobs, wanted", [
    (None, 8, 8),  # nothing known: as asked
    (10 * (piece_bytes(4000, 3000) + WORKER_BYTES), 8, 8),
    (3 * (piece_bytes(4000, 3000) + WORKER_BYTES) + 1, 8, 3),
    (piece_bytes(4000, 3000) + WORKER_BYTES, 8, 1),
])
def test_as_many_workers_as_the_largest_piece_fits(available, jobs, wanted):
    sizes = [("small.xml", (500, 375)), ("large.xml", (4000, 3000))]
    assert workers_that_fit(jobs, sizes, available) == wanted


def test_a_picture_too_large_even_alone_is_refused_naming_it():
    with pytest.raises(Refused, match=r"entry 'huge': its 40000x30000 image takes about \d+\.\d GB to rotate"):
        workers_that_fit(4, [("huge.xml", (40000, 30000))], available=1 << 30)


def test_the_estimate_holds_a_real_piece():
    # The measured peaks the estimate is made from lie below it.
    for (width, height), measured in {(1000, 750): 21e6, (2000, 1500): 62e6, (4000, 3000): 184e6}.items():
        assert measured < piece_bytes(width, height) < 3 * measured
