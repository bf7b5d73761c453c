"""The interpreter-version check: the C++ comparison driven natively with
many version strings, and the import on this (matching) interpreter."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SOURCES = [REPO / "tests" / "native" / "version_check_test.cpp",
           REPO / "src" / "module" / "version.cpp"]


def test_native_version_check(tmp_path):
    binary = tmp_path / "version_check_test"
    build = subprocess.run(
        ["c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", f"-I{REPO / 'src'}",
         *map(str, SOURCES), "-o", str(binary)],
        capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "all version checks passed\n"


@pytest.mark.parametrize("option", ["error", "error::RuntimeWarning", "always"])
def test_import_on_the_matching_interpreter_warns_nothing(option):
    proc = subprocess.run(
        [sys.executable, "-W", option, "-c", "import kelvorin; print(kelvorin.__name__)"],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "kelvorin\n"
    assert "compiletime version" not in proc.stderr
