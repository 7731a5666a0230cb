#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite with the sanitizer runtime preloaded into the interpreter. Any sanitizer error fails;
# leak reports fail when one of the module's own frames is in them (the interpreter's own
# allocations that live until exit are not ours to fix), so leaks do not change exit codes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out="$here/build/sanitize"
rm -rf "$out" && mkdir -p "$out/reports"

python3 -m venv "$out/venv"
# CI's pip, CMake, Ninja and build backend, not the machine's.
# shellcheck source=.ci/tools.sh
. .ci/tools.sh
ci_build_env
ci_pin_pip "$out/venv/bin/python"
# shellcheck disable=SC1091
source "$out/venv/bin/activate"
# Every report stops the process; the null check can be recovered from only so that the one
# report in ubsan.supp can be left out (a check that cannot be recovered from dies even when its
# report is suppressed), and halt_on_error stops the process at any other.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=null -fno-omit-frame-pointer -g"
python3 -m pip install -q --no-warn-script-location ".[test]" -Cbuild-dir="$out/build" -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.PELMOR_EXTRA_FLAGS="$flags"
# libstdc++ too: the interpreter does not link it, and the runtime must find the real
# __cxa_throw when it starts, or the first C++ exception aborts.
asan="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
module=$(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 python3 -c 'import libpelmor; print(libpelmor.__file__)')
ldd "$module" | grep libasan >/dev/null || { echo "BUG: the module is not instrumented" >&2; exit 1; }

status=0
LD_PRELOAD="$asan" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:log_path=$out/reports/asan" \
  LSAN_OPTIONS="exitcode=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/.ci/ubsan.supp:log_path=$out/reports/ubsan" \
  python3 -m pytest -p no:cacheprovider -p no:faulthandler -q || status=$?

python3 - "$out/reports" <<'PY' || status=1
import pathlib, re, sys
bad = []
for report in sorted(pathlib.Path(sys.argv[1]).glob("*")):
    text = report.read_text(errors="replace")
    if re.search(r"ERROR: (Address|UndefinedBehavior)Sanitizer|Sanitizer: CHECK failed|runtime error:", text):
        bad.append((report.name, text[:4000]))
        continue
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of)", text):
        if block.startswith(("Direct leak", "Indirect leak")) and re.search(r"libpelmor|pelmor/_engine", block):
            bad.append((report.name, block[:4000]))
for name, text in bad:
    print(f"--- {name}\n{text}")
print(f"sanitizer reports that concern the module: {len(bad)}")
sys.exit(1 if bad else 0)
PY
exit $status
