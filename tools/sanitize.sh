#!/usr/bin/env bash
# Builds kelvorin with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the whole test suite (tests/) against that build.
#
#   tools/sanitize.sh [pytest arguments...]   (run from tests/; default: all)
#
# The build lives apart from the regular one: sources are copied to
# build/asan/src (meson-python writes its native file, which names the build's
# interpreter and is not tracked, into the source tree it builds, so the two
# builds must not share one), compiled in build/asan/pip-<compiler> (g++
# unless CXX names another compiler, e.g. clang++), and installed into
# the venv build/asan/venv, made from Debian's python3 with the system
# packages visible. The interpreter, NumPy and OpenCV are not instrumented, so
# the sanitizer runtimes are preloaded; every process the tests start inherits
# that, and the variables below, through the environment.
#
# Every sanitizer report, from the test process or any process it starts, goes
# to a file under build/asan/reports; the run fails if pytest fails or if any
# report was written.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

PYTHON=/usr/bin/python3
CXX_COMPILER=${CXX:-g++}
OUT=$ROOT/build/asan
VENV=$OUT/venv
REPORTS=$OUT/reports

mkdir -p "$OUT"
exec 9>"$OUT/.lock"
flock 9 # one sanitized run at a time per checkout

# --- build ---------------------------------------------------------------

[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv --system-site-packages "$VENV"

# A fresh copy of the working tree (mtimes kept, so ninja rebuilds only what
# changed).
rm -rf "$OUT/src"
mkdir -p "$OUT/src"
tar -C "$ROOT" -c --exclude=./.git --exclude=./.venv --exclude=./build \
  --exclude=__pycache__ --exclude=.hypothesis . | tar -C "$OUT/src" -x

# meson-python 0.12 under pip 23.0 keeps only the last value of a repeated
# --config-settings key, so setup-args carries a single option. b_lundef
# needs no change: Meson links extension modules without --no-undefined.
# Debug information and frame pointers give readable stacks in reports.
# A build directory configured from another meson.build is started afresh:
# meson-python reuses the directory as it is, so a target added since (such as
# a second extension) would be missing from the install.
BUILD_DIR="$OUT/pip-$(basename "$CXX_COMPILER")"
STAMP=$(sha1sum meson.build | cut -d' ' -f1)
if [ -d "$BUILD_DIR" ] && [ "$(cat "$BUILD_DIR.meson-build" 2>/dev/null)" != "$STAMP" ]; then
  rm -rf "$BUILD_DIR"
fi
mkdir -p "$BUILD_DIR"
echo "$STAMP" >"$BUILD_DIR.meson-build"

CXX=$CXX_COMPILER CXXFLAGS="-g -fno-omit-frame-pointer" \
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps --no-index \
  --config-settings=builddir="$BUILD_DIR" \
  --config-settings=setup-args=-Db_sanitize=address,undefined \
  "$OUT/src"

# --- environment ---------------------------------------------------------

# The runtimes to preload: gcc's two libraries, or clang's ASan runtime,
# which carries the UBSan handlers too.
case "$CXX_COMPILER" in
  *clang*) RUNTIMES=(libclang_rt.asan-x86_64.so) ;;
  *) RUNTIMES=(libasan.so libubsan.so) ;;
esac
PRELOAD=
for name in "${RUNTIMES[@]}"; do
  lib=$("$CXX_COMPILER" -print-file-name="$name")
  [ -f "$lib" ] || { echo "sanitize: runtime $name not found" >&2; exit 2; }
  PRELOAD=${PRELOAD:+$PRELOAD:}$lib
done

rm -rf "$REPORTS"
mkdir -p "$REPORTS"

# detect_leaks=0: the interpreter keeps memory until exit on purpose.
# Allocations too large to serve fail as malloc would instead of aborting, so
# tests of huge inputs see the dependency's MemoryError or error.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:allocator_may_return_null=1:max_allocation_size_mb=4096:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$REPORTS/ubsan"
# Python objects come from malloc, where ASan sees every allocation: a
# reference dropped once too often becomes a use after free that it reports.
export PYTHONMALLOC=malloc
# Tests that cannot run under the sanitizers (an address-space limit, which
# ASan's shadow memory cannot live with) read this to adapt.
export KELVORIN_SANITIZED=1
export LD_PRELOAD=$PRELOAD

# The tests must import the instrumented builds (the module and the warp
# kernel's extension), not the regular ones.
"$VENV/bin/python" - "$VENV" <<'EOF'
import os, sys
import kelvorin, kelvorin_warp
venv = os.path.realpath(sys.argv[1])
for module in (kelvorin, kelvorin_warp):
    where = os.path.realpath(module.__file__)
    assert where.startswith(venv + os.sep), f"imported {where}, not the build in {venv}"
    binary = open(where, "rb").read()
    assert b"__asan_init" in binary and b"__ubsan_handle" in binary, f"{where} is not instrumented"
EOF

# --- tests ---------------------------------------------------------------

status=0
# Run from tests/, where pytest collects the whole suite unless told which
# tests to run.
(cd tests && "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@") || status=$?

unset LD_PRELOAD
# A refused huge allocation only leaves a warning (allocator_may_return_null);
# anything else in a report is a finding.
findings=()
for report in "$REPORTS"/*; do
  [ -e "$report" ] || continue
  if grep -qE "ERROR|runtime error|SUMMARY|CHECK failed" "$report"; then
    findings+=("$report")
  fi
done
if [ "${#findings[@]}" -gt 0 ]; then
  echo "sanitize: sanitizer reports were written:" >&2
  for report in "${findings[@]}"; do
    echo "==== $report" >&2
    head -n 80 "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize: the test suite passes under ASan and UBSan, with no reports"
fi
exit "$status"
