"""What the tests share with the child interpreters that some of them start
(test_fuzz.py and test_refleaks_debug.py run as scripts too): kept free of
NumPy, OpenCV and pytest."""

import os
from pathlib import Path

# The plain-Python reference of the module, where expected values come from.
REFERENCE = str(Path(__file__).resolve().parent.parent / "reference")

# Set by tools/sanitize.sh: the module under test is the AddressSanitizer build, every call is
# several times slower, and the address space cannot be limited (ASan reserves terabytes).
SANITIZED = bool(os.environ.get("KELVORIN_SANITIZED"))


class Sink:
    """A standard output that keeps nothing, so that printing allocates nothing that lasts."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass
