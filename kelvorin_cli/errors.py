"""The command's exit codes and the base of its own errors.

Each error class says how it ends the command: `exit_code`, and whether its
line names its type. It imports nothing of kelvorin_cli, so every module may
derive its errors from it.
"""

from __future__ import annotations

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class KelvorinError(Exception):
    """An error of the command: `cli.main` ends the command with its
    `exit_code`. Its line is "kelvorin: TYPE: MESSAGE", or the message alone
    where `shows_type` is false: an error said in the user's terms."""

    exit_code: int = EXIT_FAILURE
    shows_type: bool = True


class UsageError(KelvorinError):
    """A run refused before anything is written: a usage error, said in the user's terms."""

    exit_code = EXIT_USAGE
    shows_type = False
