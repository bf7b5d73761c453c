"""Each error of the command ends it with its own exit code and one line,
whichever part of the command raises it."""

import os
import socket

import pytest

from dataset_fixtures import write_entry

from kelvorin_cli import cli
from kelvorin_cli.errors import EXIT_FAILURE, EXIT_USAGE, KelvorinError
from kelvorin_cli.files import NotRegularFile
from kelvorin_cli.guard import Failed, Locked, Refused, exclusive
from kelvorin_cli.inputs import UnknownSplit
from kelvorin_cli.settings import SettingsMismatch


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resumed(root):
    assert cli.main(["rotate", str(root / "in"), str(root / "out"), "--step", "90", "-q", "-j", "1"]) == 0
    return ["--step", "45"]


def fifo_output(root):
    os.mkfifo(root / "sheet.png")
    return []


def unreachable(root):
    return ["--step", "90", "--scheduler", f"tcp://127.0.0.1:{closed_port()}"]


# (error, what the test sets up (returning the run's options), the command, its stderr's start)
ERRORS = [
    (Refused, lambda root: ["--step", "0.0001"], "rotate", "kelvorin: --step 0.0001 gives more than "),
    (SettingsMismatch, resumed, "rotate", "kelvorin: {out} was written with step 90, "),
    (NotRegularFile, fifo_output, "preview", "kelvorin: '{root}/sheet.png' is a FIFO, not a regular file"),
    (UnknownSplit, lambda root: ["--step", "90", "--split", "nosuch"], "rotate", "kelvorin: no split 'nosuch': "),
    (Failed, unreachable, "rotate", "kelvorin: cannot reach the Dask scheduler at "),
]


@pytest.mark.parametrize("error, options, command, line", ERRORS, ids=[e[0].__name__ for e in ERRORS])
def test_each_error_ends_the_command_with_its_code(tmp_path, capsys, error, options, command, line):
    write_entry(tmp_path / "in", "a")
    extra = options(tmp_path)
    capsys.readouterr()
    if command == "rotate":
        argv = ["rotate", tmp_path / "in", tmp_path / "out", *extra, "-q"]
    else:
        argv = ["preview", tmp_path / "in", "--output", tmp_path / "sheet.png"]
    code = cli.main([str(a) for a in argv])
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith(line.format(root=tmp_path, out=repr(str(tmp_path / "out")))), err
    assert error.__name__ not in err[0]  # said in the user's terms
    assert issubclass(error, KelvorinError) and code == error.exit_code
    assert code == (EXIT_FAILURE if issubclass(error, Failed) else EXIT_USAGE)


def test_a_locked_out_dir_is_a_usage_error(tmp_path, capsys):
    write_entry(tmp_path / "in", "a")
    (tmp_path / "out").mkdir()
    with exclusive(str(tmp_path / "out")):
        code = cli.main(["rotate", str(tmp_path / "in"), str(tmp_path / "out"), "--step", "90", "-q"])
    (line,) = capsys.readouterr().err.splitlines()
    assert code == Locked.exit_code == EXIT_USAGE
    assert line.startswith(f"kelvorin: {str(tmp_path / 'out')!r} is being written by another kelvorin command"), line
