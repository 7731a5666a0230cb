#!/usr/bin/env bash
# Builds a manylinux2014 wheel (x86_64, glibc 2.17 or newer) for every CPython ABI on the machine
# and runs the test suite against each, installed in a fresh virtual environment of every
# interpreter of that ABI. The compiler is Zig's clang from PyPI: it links against glibc 2.17 stubs
# and a static libc++, so the module needs no symbol newer than glibc 2.17 and no libstdc++.
#
# Interpreters: /usr/bin/python3, ~/.pyenv/versions/3.9* to 3.13*, and 3.14 and 3.14t from
# .ci/cpython.sh where that script is there and succeeds (3.13t stands in for 3.14t where the
# mirror has no source of 3.14, as in .ci/run). One wheel per ABI (Debian's 3.11 tests the cp311
# wheel that pyenv's 3.11 builds). Wheels go to dist/, logs and virtual environments to
# build/wheels/. Prints a table and the time taken; exits non-zero on any failure.
#
# test_wheel_and_sdist is left out: it builds the module again from the sdist with the machine's
# compiler, which the native runs of .ci/run check, and never imports the wheel; it is a large part
# of each suite's time. PELMOR_WHEEL_FULL_SUITE=1 runs it too. PELMOR_WHEEL_JOBS caps how many ABIs
# are built and tested at once (default: half the CPUs, at least 3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
start=$(date +%s)
work=$here/build/wheels
platforms=manylinux_2_17_x86_64.manylinux2014_x86_64
cpus=$(nproc)
parallel=${PELMOR_WHEEL_JOBS:-$((cpus / 2 > 3 ? cpus / 2 : 3))}
pytest_args=(-p no:cacheprovider)
[ "${PELMOR_WHEEL_FULL_SUITE:-0}" = 1 ] ||
  pytest_args+=(--deselect tests/test_packaging.py::test_wheel_and_sdist)

# The last run's output goes aside and is removed in the background (tens of thousands of files).
old=$work/old.$$
mkdir -p "$old"
for d in logs results raw venvs build-* include-*; do
  if [ -e "$work/$d" ]; then mv "$work/$d" "$old/"; fi
done
rm -rf "$work"/old.* &
cleaner=$!
mkdir -p "$work/logs" "$work/results" "$work/raw" "$work/venvs" dist

say() { # progress: seconds since the start, then the message
  echo "[$(($(date +%s) - start)) s] $*"
}

# --- tools: Zig's toolchain, auditwheel, wheel (for retagging) ---------------------------------
tools=$work/tools
if ! "$tools/bin/python" -c 'import ziglang, auditwheel, wheel' 2>/dev/null; then
  rm -rf "$tools"
  python3 -m venv "$tools"
  "$tools/bin/python" -m pip install -q "ziglang==0.17.*" "auditwheel>=6,<7" "wheel>=0.40" \
    >"$work/logs/tools.log" 2>&1 || { tail -20 "$work/logs/tools.log"; exit 1; }
fi
zig=$("$tools/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

# Compiler wrappers for CMake, for glibc 2.17 on baseline x86-64 (the module picks its vector
# code at run time). Zig keeps the libc++ and glibc stubs it builds in ~/.cache/zig (or
# ZIG_GLOBAL_CACHE_DIR): the first build on a machine spends a few CPU-minutes there.
toolchain=$work/toolchain
mkdir -p "$toolchain"
for tool in cc c++; do
  printf '#!/bin/sh\nexec "%s" %s -target x86_64-linux-gnu.2.17 "$@"\n' "$zig" "$tool" >"$toolchain/$tool"
  chmod +x "$toolchain/$tool"
done
"$toolchain/c++" --version >/dev/null
# Zig links with -z now by default. The native build binds lazily, which lets a module built for
# another CPython load far enough to refuse it with a message (test_module_refuses_another_interpreter).
ldflags="-Wl,-z,lazy"

# --- interpreters -----------------------------------------------------------------------------
# One line per interpreter: path, version, wheel tag pair (cp313-cp313, cp314-cp314t), include
# directory and multiarch name.
describe() {
  "$1" - <<'PY'
import os, sys, sysconfig
tag = "cp%d%d" % sys.version_info[:2]
abi = tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
print(os.path.realpath(sys.executable), "%d.%d.%d" % sys.version_info[:3], f"{tag}-{abi}",
      sysconfig.get_paths()["include"], sysconfig.get_config_var("MULTIARCH") or "-", sep="\t")
PY
}

usable() {
  [ -x "$1" ] && "$1" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info < (3, 9))' 2>/dev/null
}

declare -A seen=()
interpreters=()
for py in /usr/bin/python3 "$HOME"/.pyenv/versions/{3.9,3.10,3.11,3.12,3.13}*/bin/python3; do
  usable "$py" || continue
  line=$(describe "$py")
  real=${line%%$'\t'*}
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  interpreters+=("$line")
done

row() { # a result row: name, then interpreter, version, wheel, auditwheel's verdict, tests
  printf '%s\t%s\t%s\t%s\t%s\n' "$2" "$3" "$4" "$5" "$6" >"$work/results/$1"
}

# --- one ABI: build, retag, check, then test under each of its interpreters ------------------
# Arguments: the pair, then the interpreters' description lines; the first one builds.
build_and_test() {
  local pair=$1
  shift
  local n=0 line
  for line in "$@"; do
    row "$pair-$n" "$(cut -f1 <<<"$line")" "$(cut -f2 <<<"$line")" "-" "-" "FAIL: did not finish"
    n=$((n + 1))
  done

  local py include multiarch cxxflags="" log=$work/logs/build-$pair.log venv=$work/venvs/build-$pair
  IFS=$'\t' read -r py _ _ include multiarch <<<"$1"
  # Debian's pyconfig.h includes <MULTIARCH/pythonX.Y/pyconfig.h>, from /usr/include, which Zig
  # does not search (its own glibc 2.17 headers stand in for the system's).
  if [ "$multiarch" != "-" ] && [ -d "/usr/include/$multiarch/$(basename "$include")" ]; then
    mkdir -p "$work/include-$pair/$multiarch"
    ln -sfn "/usr/include/$multiarch/$(basename "$include")" "$work/include-$pair/$multiarch/"
    cxxflags="-isystem $work/include-$pair"
  fi

  # The test environments are made while the wheel builds.
  local tpy
  n=0
  for line in "$@"; do
    tpy=$(cut -f1 <<<"$line")
    prepare_venv "$pair-$n" "$tpy" &
    n=$((n + 1))
  done

  local fail="" wheel="" raw
  say "$pair: building with $py"
  if ! { "$py" -m venv "$venv" &&
    CC="$toolchain/cc" CXX="$toolchain/c++" CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" \
      "$venv/bin/python" -m pip wheel -v --no-deps -w "$work/raw/$pair" "$here" \
      --config-settings=build-dir="$work/build-$pair" --config-settings=build.verbose=true; } \
    >"$log" 2>&1; then
    fail="build failed (build/wheels/logs/build-$pair.log)"
  elif grep -E ': warning:' "$log" >&2; then # -Wall -Wextra, and the linker's
    fail="warnings (build/wheels/logs/build-$pair.log)"
  else
    raw=$(ls "$work/raw/$pair"/libpelmor-*.whl)
    "$tools/bin/python" -m wheel tags --remove --platform-tag "$platforms" "$raw" >>"$log" 2>&1
    raw=$(ls "$work/raw/$pair"/libpelmor-*manylinux*.whl)
    rm -f dist/libpelmor-*-"$pair"-manylinux*.whl
    mv "$raw" dist/
    wheel=$here/dist/$(basename "$raw")
  fi

  local verdict="-"
  if [ -n "$wheel" ]; then
    # The best policy auditwheel finds; its sentence wraps, so read it with the lines joined.
    "$tools/bin/auditwheel" show "$wheel" >"$work/logs/auditwheel-$pair.log" 2>&1 || true
    verdict=$(tr -s ' \n' ' ' <"$work/logs/auditwheel-$pair.log" |
      sed -nE 's/.*following platform tag: "([^"]+)".*/\1/p')
    verdict=${verdict:-none}
    if ! [[ $verdict =~ ^manylinux_2_([0-9]+)_x86_64$ ]] || ((BASH_REMATCH[1] > 17)); then
      fail="auditwheel: $verdict (build/wheels/logs/auditwheel-$pair.log)"
    fi
  fi
  say "$pair: ${fail:-built $(basename "$wheel"), auditwheel: $verdict}"

  local tversion
  wait # for the test environments
  n=0
  for line in "$@"; do
    IFS=$'\t' read -r tpy tversion _ <<<"$line"
    if [ -n "$fail" ]; then
      row "$pair-$n" "$tpy" "$tversion" "${wheel:+$(basename "$wheel")}" "$verdict" "FAIL: $fail"
    else
      test_wheel "$pair-$n" "$tpy" "$tversion" "$wheel" "$verdict" &
    fi
    n=$((n + 1))
  done
  wait
}

# A fresh virtual environment with what the tests need; its log says whether that worked.
# Free-threaded builds: some test tools publish no wheel for them, and their source builds (Rust)
# cannot fetch what they need here; wheels only, older ones where need be (as in .ci/run).
prepare_venv() {
  local venv=$work/venvs/test-$1 log=$work/logs/test-$1.log only=()
  if "$2" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'; then
    only=(--only-binary=:all:)
  fi
  if "$2" -m venv "$venv" >"$log" 2>&1 &&
    "$venv/bin/python" -m pip install -q "${only[@]}" pytest hypothesis mypy build "auditwheel>=6,<7" \
      >>"$log" 2>&1; then
    echo "test environment ready" >>"$log"
  fi
}

# The suite from the repository, against the wheel installed in that environment.
test_wheel() {
  local name=$1 py=$2 version=$3 wheel=$4 verdict=$5
  local venv=$work/venvs/test-$name log=$work/logs/test-$name.log file
  file=$(basename "$wheel")
  if ! { tail -1 "$log" | grep -qx "test environment ready" &&
    "$venv/bin/python" -m pip install -q --no-deps --only-binary=:all: "$wheel" >>"$log" 2>&1; }; then
    row "$name" "$py" "$version" "$file" "$verdict" "FAIL: install (build/wheels/logs/test-$name.log)"
    return
  fi
  say "$name: testing under $py"
  local status=0 summary
  PELMOR_WHEEL=$wheel "$venv/bin/python" -m pytest "${pytest_args[@]}" >>"$log" 2>&1 || status=$?
  summary=$(tail -1 "$log" | sed -E 's/^=+ //; s/ =+$//; s/ in [0-9.]+s.*//')
  say "$name: $summary"
  if [ $status -eq 0 ]; then
    row "$name" "$py" "$version" "$file" "$verdict" "ok: $summary"
  else
    row "$name" "$py" "$version" "$file" "$verdict" "FAIL: $summary (build/wheels/logs/test-$name.log)"
  fi
}

# CPython 3.14 and 3.14t from .ci/cpython.sh (its last line of output is the interpreter).
# Arguments: the version, then those that stand in for it where the mirror has no source of it
# (cpython.sh's status 2), as .ci/run does.
from_cpython_sh() {
  local want=$1 which status py log
  row "cpython-$want" "cpython.sh $want" "-" "-" "-" "FAIL: did not finish"
  for which in "$@"; do
    log=$work/logs/cpython-$which.log
    say "cpython-$want: bash .ci/cpython.sh $which"
    status=0
    py=$(bash .ci/cpython.sh "$which" 2>"$log" | tail -1) || status=$?
    [ $status -eq 2 ] || break
    echo "NOTE: the mirror has no source of CPython $which (build/wheels/logs/cpython-$which.log)"
  done
  if [ $status -ne 0 ]; then
    local why="cpython.sh $which failed with status $status"
    [ $status -ne 2 ] || why="the mirror has no source of CPython $*"
    echo "skipping CPython $want: $why" >&2
    row "cpython-$want" "cpython.sh $want" "-" "-" "-" "skipped: $why"
    return
  fi
  if ! usable "$py"; then
    row "cpython-$want" "$py" "-" "-" "-" "FAIL: cpython.sh $which gave no usable interpreter"
    return
  fi
  local line pair
  line=$(describe "$py")
  pair=$(cut -f3 <<<"$line")
  if printf '%s\n' "${interpreters[@]}" | cut -f3 | grep -qx "$pair"; then
    row "cpython-$want" "$py" "-" "-" "-" "skipped: $pair is built from another interpreter"
    return
  fi
  [ "$which" = "$want" ] || echo "NOTE: CPython $which stands in for $want"
  rm "$work/results/cpython-$want"
  build_and_test "$pair" "$line"
}

throttle() { # wait while `parallel` ABIs are at work (the cleaner does not count)
  while [ "$(jobs -rp | grep -cvx "$cleaner")" -ge "$parallel" ]; do wait -n || true; done
}

for versions in "3.14" "3.14t 3.13t"; do
  if [ -f .ci/cpython.sh ]; then
    throttle
    # shellcheck disable=SC2086
    from_cpython_sh $versions &
  else
    echo "skipping CPython ${versions%% *}: .ci/cpython.sh is not there" >&2
    row "cpython-${versions%% *}" "cpython.sh ${versions%% *}" "-" "-" "-" "skipped: no .ci/cpython.sh"
  fi
done

# The ABIs with the most interpreters first (their tests take longest), then by version; in
# each, pyenv's interpreter before Debian's, which needs the include shim above to build.
mapfile -t pairs < <(printf '%s\n' "${interpreters[@]}" | cut -f3 | sort -V | uniq -c |
  sort -s -k1,1nr | awk '{print $2}')
for pair in "${pairs[@]}"; do
  members=()
  for line in "${interpreters[@]}"; do
    if [ "$(cut -f3 <<<"$line")" = "$pair" ] && [[ $line != /usr/* ]]; then members+=("$line"); fi
  done
  for line in "${interpreters[@]}"; do
    if [ "$(cut -f3 <<<"$line")" = "$pair" ] && [[ $line == /usr/* ]]; then members+=("$line"); fi
  done
  throttle
  build_and_test "$pair" "${members[@]}" &
done
wait

# --- summary ------------------------------------------------------------------------------------
elapsed=$(($(date +%s) - start))
echo
{
  printf 'interpreter\tversion\twheel\tauditwheel\ttests\n'
  cat "$work"/results/* | sort -t$'\t' -k2,2V -k1,1
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END { for (r = 1; r <= NR; r++) { line = ""
          for (i = 1; i < 5; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i])
          print line cell[r, 5] } }'
echo
echo "wheels.sh took $elapsed s ($cpus CPUs, $parallel ABIs at once)"
if grep -q $'\tFAIL' "$work"/results/*; then
  echo "FAIL: see the rows above" >&2
  exit 1
fi
if ! grep -q $'\tok: ' "$work"/results/*; then
  echo "FAIL: no wheel was built and tested" >&2
  exit 1
fi
