#!/usr/bin/env bash
# Builds the modules with ThreadSanitizer and runs the tests that exercise threads (the thread,
# sort, line-count, scan, engine and export tests once tests/test_threads.py exists; the whole
# suite until then) with the runtime preloaded into the interpreter. The interpreter itself is
# not instrumented, so the reports that count are those with a frame of a module in them: any
# such report fails, as does a failing test or the runtime's own failure; reports that lie
# wholly inside the interpreter are not ours to fix and are only counted.
# PELMOR_TSAN_PYTHON picks the interpreter (default: python3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out="$here/build/tsan"
rm -rf "$out" && mkdir -p "$out/reports"

"${PELMOR_TSAN_PYTHON:-python3}" -m venv "$out/venv"
# CI's pip, CMake, Ninja and build backend, not the machine's.
# shellcheck source=.ci/tools.sh
. .ci/tools.sh
ci_build_env
ci_pin_pip "$out/venv/bin/python"
# shellcheck disable=SC1091
source "$out/venv/bin/activate"
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
python3 -m pip install -q --no-warn-script-location ".[test]" -Cbuild-dir="$out/build" \
  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.PELMOR_EXTRA_FLAGS="$flags"

# std::timed_mutex waits with pthread_mutex_clocklock, which this runtime does not intercept: it
# would see the store lock unlocked without ever being locked, and miss the order the lock
# gives. This shim, preloaded after the runtime, waits with pthread_mutex_timedlock instead,
# which the runtime sees, until the same deadline.
cat >"$out/clocklock.c" <<'C'
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *at) {
  struct timespec deadline = *at;
  if (clock != CLOCK_REALTIME) {
    struct timespec now, real;
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long ns = (long long)(at->tv_sec - now.tv_sec) * 1000000000LL + (at->tv_nsec - now.tv_nsec) +
                   (long long)real.tv_sec * 1000000000LL + real.tv_nsec;
    if (ns < 0) ns = 0;
    deadline.tv_sec = ns / 1000000000LL;
    deadline.tv_nsec = ns % 1000000000LL;
  }
  return pthread_mutex_timedlock(mutex, &deadline);
}
C
gcc -O2 -shared -fPIC "$out/clocklock.c" -o "$out/libclocklock.so"
# libstdc++ too: the runtime must find the real C++ runtime functions it wraps when it starts,
# and the interpreter does not link libstdc++.
tsan="$(g++ -print-file-name=libtsan.so) $out/libclocklock.so $(g++ -print-file-name=libstdc++.so.6)"
module=$(LD_PRELOAD="$tsan" python3 -c 'import libpelmor; print(libpelmor.__file__)')
ldd "$module" | grep libtsan >/dev/null || { echo "BUG: the module is not instrumented" >&2; exit 1; }

tests=()
if [ -f tests/test_threads.py ]; then
  for t in tests/test_threads.py tests/test_sorts.py tests/test_lines.py tests/test_scan.py \
    tests/test_engine.py tests/test_export.py; do
    [ ! -f "$t" ] || tests+=("$t")
  done
fi
# Tests whose premise the runtime breaks (as the address sanitizer's run skips some): limits on
# address space and descriptors (the runtime's own maps and files fail first), the memory a call
# takes (shadow pages count), the process's thread count (the runtime starts a thread of its
# own with the first thread), and signals sent to the process (the runtime holds an
# asynchronous signal until the thread next enters a call it intercepts, so a handler runs
# late, or a Ctrl-C is lost and the child waits for ever).
unfit="exhausted_memory or scarce_descriptors or huge_line_in_flat_memory"
unfit+=" or previous_sigbus_handler or live_line_and_interrupt or signal_stops_scan"
unfit+=" or signal_during_sort"
# The alarm during a count of a 100 GiB sparse file: the count's loop makes no intercepted call
# between its polls, so the runtime can hold the signal for seconds.
unfit+=" or sparse"
# Files cut short under the line counter: the runtime takes SIGBUS itself and does not let its
# handler jump out of the fault, and its tenfold slowness makes the races time out.
unfit+=" or cut_while_counted or sigbus_sent or while_a_file_is_rewritten"

status=0
LD_PRELOAD="$tsan" \
  PYTHONMALLOC=malloc \
  TSAN_OPTIONS="exitcode=0:halt_on_error=0:second_deadlock_stack=1:log_path=$out/reports/tsan" \
  python3 -m pytest -p no:cacheprovider -p no:faulthandler -q -k "not ($unfit)" "${tests[@]}" || status=$?
# The fork handlers: programs that fork while other threads are inside calls. Their children
# start threads of their own, which the runtime allows only with die_after_fork off.
LD_PRELOAD="$tsan" \
  PYTHONMALLOC=malloc \
  TSAN_OPTIONS="exitcode=0:halt_on_error=0:die_after_fork=0:log_path=$out/reports/tsan" \
  python3 -m pytest -p no:cacheprovider -p no:faulthandler -q -k fork tests/test_programs.py || status=$?

python3 - "$out/reports" <<'PY' || status=1
import pathlib, re, sys
ours, theirs = [], 0
for report in sorted(pathlib.Path(sys.argv[1]).glob("*")):
    text = report.read_text(errors="replace")
    for block in re.split(r"\n={10,}\n", text):
        if re.search(r"ThreadSanitizer: CHECK failed|(FATAL|ERROR): ThreadSanitizer", block):
            ours.append((report.name, block[:6000]))
        elif "WARNING: ThreadSanitizer:" in block:
            if re.search(r"libpelmor|pelmor/_engine", block):
                ours.append((report.name, block[:6000]))
            else:
                theirs += 1
for name, text in ours:
    print(f"--- {name}\n{text}")
print(f"ThreadSanitizer reports that concern the module: {len(ours)}; "
      f"inside the interpreter only (ignored): {theirs}")
sys.exit(1 if ours else 0)
PY
exit $status
