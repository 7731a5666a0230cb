#!/usr/bin/env bash
# Builds manylinux2014 (manylinux_2_17) wheels for x86_64, i686 and aarch64, for CPython 3.9 to
# 3.15 and the free-threaded 3.13t, checks each with auditwheel, and runs the tests against the
# wheels installed, under the interpreters of each ABI that CI has. Needs root (for the Debian
# roots).
#
# Every wheel is cross-compiled on this machine by Zig's clang (from PyPI), which links against
# glibc 2.17 stubs and a static libc++: the module needs no symbol newer than glibc 2.17 and no
# libstdc++. CMake is told it cross-compiles, so it looks for no interpreter and takes the target
# CPython's headers and extension suffix as given. The headers of each ABI and architecture:
# - 3.9, 3.11, 3.13, 3.14 and 3.15: Debian's libpython3.X-dev for that architecture (bullseye,
#   bookworm, trixie and sid have them), fetched with the machine's mirror.
# - 3.10, 3.12 (which no Debian release has) and 3.13t (which Debian does not build): those of
#   the interpreter CI has (pyenv's, .ci/cpython.sh's 3.13t). For i686 and aarch64 its pyconfig.h
#   takes the lines in which Debian's pyconfig.h of that architecture differs from Debian's x86_64
#   one, for a near version (3.11; 3.13 for 3.13t): the sizes and alignments of C types, the
#   x87 and x86-64 assembly, and the like.
#
# Tests, each in a fresh virtual environment:
# - x86_64: every ABI under each interpreter of it on this machine (/usr/bin/python3, pyenv's,
#   .ci/cpython.sh's 3.13t), and cp314 and cp315 under Debian sid's 3.14 and 3.15 in an amd64
#   root (.ci/root.sh).
# - i686: cp311 under Debian bookworm's 3.11 in an i386 root.
# - aarch64: cp311 under Debian bookworm's 3.11 in an arm64 root, through qemu-user: the tests
#   that time nothing (the model, the line counter, the store, the module's surface, the faults).
# test_wheel_and_sdist is left out everywhere: it builds the module again from the sdist with the
# machine's compiler, which the native runs of .ci/run check, and never imports the wheel.
# PELMOR_WHEEL_FULL_SUITE=1 runs it on x86_64 too. test_manylinux_wheel expects x86_64 tags; in
# the other roots this script's own auditwheel check stands in for it.
#
# Each build works in its own copy of the tree, build tree and temporary folder (build/wheels/
# build-ABI-ARCH/), with pip's wheel cache off, so that no build sees another's output.
#
# Cached in PELMOR_CACHE (default /var/cache/libpelmor): the tools at the versions .ci/tools.sh
# pins (venvs/wheel-tools-HASH/), Zig's cache (zig-cache/; its first fill is most of a first run),
# the headers (headers/ABI-ARCH/, from apt/headers/), the roots. Wheels go to dist/; logs and
# build trees to build/wheels/.
# PELMOR_WHEEL_JOBS caps how many builds and test runs go at once (default: half the CPUs, at
# least 3); PELMOR_WHEEL_ARCHS picks architectures (default "x86_64 i686 aarch64"). Prints a
# table and the time taken; exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=.ci/debian.sh
. .ci/debian.sh
# shellcheck source=.ci/tools.sh
. .ci/tools.sh
start=$(date +%s)
cache=${PELMOR_CACHE:-/var/cache/libpelmor}
work=$here/build/wheels
cpus=$(nproc)
parallel=${PELMOR_WHEEL_JOBS:-$((cpus / 2 > 3 ? cpus / 2 : 3))}
read -r -a archs <<<"${PELMOR_WHEEL_ARCHS:-x86_64 i686 aarch64}"
abis=(cp39 cp310 cp311 cp312 cp313 cp313t cp314 cp315)
pytest_args=(-p no:cacheprovider)
[ "${PELMOR_WHEEL_FULL_SUITE:-0}" = 1 ] ||
  pytest_args+=(--deselect tests/test_packaging.py::test_wheel_and_sdist)
# The emulated root: the tests that time nothing. Out of these files go the line counter's races
# against timers, signals, other threads and a scan; and the tests of exhausted memory and scarce
# descriptors, whose limits qemu-user shares with the program: it keeps an address-space limit
# to itself (it would bind the emulator), and holds descriptors of its own in the same process.
untimed="interrupted or cut_while_counted or sigbus_sent or while_a_file_is_rewritten or gil_released"
untimed="not ($untimed or scan_holds_the_store or exhausted_memory or address_space_limit or scarce_descriptors)"
emulated_tests=(tests/test_model.py tests/test_lines.py tests/test_store.py tests/test_module.py
  tests/test_faults.py -k "$untimed")
# CI's own Python (pinned pip, packaging and tomli) reads pyproject.toml.
ci_venv ci-python packaging tomli
cipy=$ci_venv_dir/bin/python
# Test environments: the test extra and auditwheel (test_manylinux_wheel runs it).
test_requires=$("$cipy" -c '
import tomli
print(*tomli.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"], sep="\n")')
mapfile -t test_requires <<<"$test_requires"
test_requires+=("auditwheel>=6,<7")

# The last run's output goes aside and is removed in the background (tens of thousands of files).
old=$work/old.$$
mkdir -p "$old"
for d in logs results raw venvs toolchain tree build-* root-dist-*; do
  if [ -e "$work/$d" ]; then mv "$work/$d" "$old/"; fi
done
rm -rf "$work"/old.* &
cleaner=$!
mkdir -p "$work/logs" "$work/results" "$work/raw" "$work/venvs" dist

say() { # progress: seconds since the start, then the message
  echo "[$(($(date +%s) - start)) s] $*"
}
row() { # a result row: name, then what ran, version, wheel, auditwheel's verdict, tests
  printf '%s\t%s\t%s\t%s\t%s\n' "$2" "$3" "$4" "$5" "$6" >"$work/results/$1"
}
throttle() { # wait while `parallel` jobs are at work (the cleaner does not count)
  while [ "$(jobs -rp | grep -cvx "$cleaner")" -ge "$parallel" ]; do wait -n || true; done
}
wait_jobs() { # for every job but the cleaner
  local pid
  for pid in $(jobs -rp); do [ "$pid" = "$cleaner" ] || wait "$pid" || true; done
}

# --- tools: Zig, the build backend with CMake and Ninja, auditwheel, wheel (for retagging) -----
# At the versions .ci/tools.sh pins, in a venv of the cache.
build_requires=$("$cipy" -c '
import tomli
print(*tomli.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")')
mapfile -t build_requires <<<"$build_requires"
ci_venv wheel-tools ziglang auditwheel wheel cmake ninja "${build_requires[@]}"
tools=$ci_venv_dir
zig=$("$tools/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
# Zig keeps the libc++ and glibc stubs it builds for each target, and every object it compiles,
# in its cache: the first build for a target spends a few CPU-minutes there, later ones reuse it.
export ZIG_GLOBAL_CACHE_DIR=$cache/zig-cache ZIG_LOCAL_CACHE_DIR=$cache/zig-cache

# Compiler wrappers for CMake, per architecture: glibc 2.17, and the baseline CPU of each
# manylinux platform (x86-64, i686, armv8-a); the module picks its vector code at run time.
declare -A zig_target=([x86_64]=x86_64-linux-gnu.2.17 [i686]="x86-linux-gnu.2.17 -mcpu=i686"
  [aarch64]=aarch64-linux-gnu.2.17)
declare -A triplet=([x86_64]=x86_64-linux-gnu [i686]=i386-linux-gnu [aarch64]=aarch64-linux-gnu)
declare -A debian_arch=([x86_64]=amd64 [i686]=i386 [aarch64]=arm64)
for a in "${archs[@]}"; do
  [ -n "${zig_target[$a]:-}" ] || { echo "wheels.sh: unknown architecture $a" >&2; exit 64; }
  mkdir -p "$work/toolchain/$a"
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig" "$tool" "${zig_target[$a]}" >"$work/toolchain/$a/$tool"
    chmod +x "$work/toolchain/$a/$tool"
  done
done
# Zig links with -z now by default. The native build binds lazily, which lets a module built for
# another CPython load far enough to refuse it with a message (test_module_refuses_another_interpreter).
# The linker strips the module: the machine's strip may not know the target's architecture.
ldflags="-Wl,-z,lazy -Wl,--fatal-warnings -Wl,--strip-all"
# Warnings fail the build (-Wall -Wextra, and the linker's): Zig's cache keeps what compiled
# cleanly, and an object taken from it prints no warning again.
cxxflags="-Werror"

# --- interpreters on this machine -----------------------------------------------------------
# One line per interpreter: path, version, ABI (cp313, cp313t), include directory.
describe() {
  "$1" - <<'PY'
import os, sys, sysconfig
abi = "cp%d%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
print(os.path.realpath(sys.executable), "%d.%d.%d" % sys.version_info[:3], abi,
      sysconfig.get_paths()["include"], sep="\t")
PY
}
usable() {
  [ -x "$1" ] && "$1" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info < (3, 9))' 2>/dev/null
}
declare -A seen=()
interpreters=()
candidates=(/usr/bin/python3 "$HOME"/.pyenv/versions/3.{9,10,11,12,13}*/bin/python3)
# The free-threaded 3.13 from trixie's source (3.14t and 3.15t have none to be had).
if t=$(bash .ci/cpython.sh 3.13t 2>"$work/logs/cpython-3.13t.log"); then
  candidates+=("$t")
else
  echo "NOTE: no CPython 3.13t (build/wheels/logs/cpython-3.13t.log)"
fi
for py in "${candidates[@]}"; do
  usable "$py" || continue
  line=$(describe "$py")
  real=${line%%$'\t'*}
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  interpreters+=("$line")
done

# --- headers ------------------------------------------------------------------------------------
# headers/ABI-ARCH/pythonX.Y[t]/ holds every header of that CPython for that architecture, with
# pyconfig.h the architecture's own (Debian's pyconfig.h only picks one by the compiler's macros).
declare -A debian_abi=([cp39]=3.9 [cp311]=3.11 [cp313]=3.13 [cp314]=3.14 [cp315]=3.15)
declare -A reference=([cp310]=cp311 [cp312]=cp311 [cp313t]=cp313)
headers() { echo "$cache/headers/$1-$2"; }
# The module's C++ exceptions go through the system's unwinder, libgcc_s.so.1, which every glibc
# system has and manylinux allows, and not through the one Zig links in by itself (a static
# LLVM libunwind). glibc unwinds a thread that pthread_exit ends (CPython ends a thread that takes
# the interpreter lock back while it finalizes) with libgcc_s, and that unwinding calls the
# personality routine of each frame of the module's: with Zig's own unwinder in the module, that
# routine read libgcc_s's context as its own and the thread crashed (SIGSEGV at exit with a daemon
# thread inside a call). Linked against libgcc_s.so.1, the module imports every _Unwind_ function
# (all of symbol version GCC_3.0) from it, and Zig's unwinder is never pulled in.
unwinder() { echo "$cache/unwind/$1/libgcc_s.so.1"; }
complete=.complete-2 # the stamp of a finished folder; a new number when the way they are made changes
# One run at a time makes headers (and downloads into their apt directory). What is missing is
# looked at with the lock held: a run that looked before would make again, under a build of
# another run, what that run has just made.
mkdir -p "$cache/headers"
exec 8>"$cache/headers/.lock"
flock 8
missing=()
for abi in "${abis[@]}"; do
  for a in "${archs[@]}"; do
    if [ -n "${debian_abi[$abi]:-}" ] && [ ! -f "$(headers "$abi" "$a")/$complete" ]; then
      missing+=("libpython${debian_abi[$abi]}-dev:${debian_arch[$a]}")
    fi
  done
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sed '/^$/d' | sort -u)
if [ ${#missing[@]} -gt 0 ]; then
  say "fetching ${missing[*]}"
  aptdir=$cache/apt/headers
  debian_apt "$aptdir" deb "bullseye bookworm trixie sid" "amd64 i386 arm64" >"$work/logs/apt.log" 2>&1 ||
    { tail -20 "$work/logs/apt.log"; exit 1; }
  debs=$aptdir/cache/archives
  (cd "$debs" && apt-get "${apt_opts[@]}" download "${missing[@]}") >>"$work/logs/apt.log" 2>&1 ||
    { tail -20 "$work/logs/apt.log"; exit 1; }
  for p in "${missing[@]}"; do
    name=${p%%:*} arch=${p#*:}
    version=${name#libpython}
    version=${version%-dev}
    for a in "${!debian_arch[@]}"; do [ "${debian_arch[$a]}" != "$arch" ] || break; done
    abi=cp${version/./}
    deb=$(find "$debs" -name "${name}_*_$arch.deb" | sort -V | tail -1)
    dir=$(headers "$abi" "$a")
    rm -rf "$dir" "$dir.x"
    mkdir -p "$dir.x"
    dpkg-deb -x "$deb" "$dir.x"
    mkdir -p "$dir"
    cp -a "$dir.x/usr/include/python$version" "$dir/"
    cp "$dir.x/usr/include/${triplet[$a]}/python$version/pyconfig.h" "$dir/python$version/pyconfig.h"
    rm -rf "$dir.x"
    # Python.h of 3.9 includes <crypt.h>, which Zig's glibc headers lack (glibc no longer has
    # it); the module uses nothing from it.
    if grep -q '#include <crypt.h>' "$dir/python$version/Python.h"; then
      echo '/* Python.h includes this; nothing of it is used. */' >"$dir/python$version/crypt.h"
    fi
    basename "$deb" >"$dir/$complete"
  done
fi
# From this machine's interpreters: 3.10, 3.12, 3.13t.
for line in "${interpreters[@]}"; do
  IFS=$'\t' read -r py _ abi include <<<"$line"
  [ -n "${reference[$abi]:-}" ] || continue
  for a in "${archs[@]}"; do
    dir=$(headers "$abi" "$a")
    [ ! -f "$dir/$complete" ] || continue
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -a "$include" "$dir/"
    if [ "$a" != x86_64 ]; then
      r=${reference[$abi]}
      "$cipy" - "$dir/$(basename "$include")/pyconfig.h" \
        "$(headers "$r" x86_64)/python${debian_abi[$r]}/pyconfig.h" \
        "$(headers "$r" "$a")/python${debian_abi[$r]}/pyconfig.h" <<'PY'
import re, sys
def lines(path):
    """Each macro's line: '#define NAME ...' or '/* #undef NAME */'."""
    found = {}
    for line in open(path):
        m = re.match(r"\s*(?:#define|/\* #undef)\s+(\w+)", line)
        if m:
            found[m[1]] = line
    return found
target, ref_x86_64, ref_arch = sys.argv[1:]
a, b = lines(ref_x86_64), lines(ref_arch)
delta = {name: b.get(name, f"/* #undef {name} */\n") for name in set(a) | set(b) if a.get(name) != b.get(name)}
text = open(target).readlines()
out, done = [], set()
for line in text:
    m = re.match(r"\s*(?:#define|/\* #undef)\s+(\w+)", line)
    if m and m[1] in delta:
        out.append(delta[m[1]])
        done.add(m[1])
    else:
        out.append(line)
# Macros the target's header does not mention go in before its closing #endif.
extra = [delta[n] for n in sorted(delta) if n not in done and not delta[n].startswith("/*")]
end = max(i for i, line in enumerate(out) if line.startswith("#endif"))
out[end:end] = extra
open(target, "w").writelines(out)
PY
    fi
    note=
    [ "$a" = x86_64 ] || note=", with the lines for $a of Debian's ${reference[$abi]}"
    echo "$py$note" >"$dir/$complete"
  done
done
# The unwinder of each architecture (see unwinder above): bullseye's libgcc_s.so.1, which needs
# no glibc symbol newer than 2.17 (later releases' need 2.34 and 2.35, which Zig's stubs of 2.17
# rightly lack).
missing=()
for a in "${archs[@]}"; do
  [ -f "$(unwinder "$a")" ] || missing+=("$a")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "fetching libgcc-s1 of bullseye for ${missing[*]}"
  aptdir=$cache/apt/headers
  debian_apt "$aptdir" deb "bullseye bookworm trixie sid" "amd64 i386 arm64" >"$work/logs/apt-unwind.log" 2>&1 ||
    { tail -20 "$work/logs/apt-unwind.log"; exit 1; }
  for a in "${missing[@]}"; do
    got=$(unwinder "$a").x
    rm -rf "$got"
    mkdir -p "$got/deb"
    (cd "$got/deb" && apt-get "${apt_opts[@]}" download "libgcc-s1:${debian_arch[$a]}/bullseye") \
      >>"$work/logs/apt-unwind.log" 2>&1 || { tail -20 "$work/logs/apt-unwind.log"; exit 1; }
    dpkg-deb -x "$got"/deb/libgcc-s1_*.deb "$got/files"
    cp "$got/files/lib/${triplet[$a]}/libgcc_s.so.1" "$got/libgcc_s.so.1"
    mv "$got/libgcc_s.so.1" "$(unwinder "$a")"
    rm -rf "$got"
  done
fi
exec 8>&-

# --- one wheel: build, retag, check -------------------------------------------------------------
# The tree as it stands, without build output, taken once; each build works in a copy of its own
# (build-ABI-ARCH/src), with its own build tree, temporary folder and output folder, and with
# pip's wheel cache off. Builds side by side shared pip's wheel cache before: pip keys a local
# folder's wheel by the folder's URL and the building interpreter, which were the same for all 24
# builds, and each raw wheel is named for the building interpreter (cp311-linux_x86_64), so a
# build could copy out the wheel that another had just put there.
mkdir -p "$work/tree"
tar -C "$here" --exclude=./build --exclude=./dist --exclude=./.git --exclude="./.venv*" \
  --exclude=./.hypothesis --exclude=.pytest_cache --exclude=__pycache__ -cf - . |
  tar -C "$work/tree" -xf -
build_wheel() { # ABI ARCH
  local abi=$1 a=$2 name=$1-$2
  local dir log=$work/logs/build-$name.log version=${abi:2} include soabi fail="" wheel="" verdict="-"
  local own=$work/build-$name
  dir=$(headers "$abi" "$a")
  row "build-$name" "build $a" "-" "-" "-" "FAIL: did not finish"
  if [ ! -f "$dir/$complete" ]; then
    row "build-$name" "build $a" "-" "-" "-" "skipped: no headers of $abi for $a (no interpreter of it here)"
    return
  fi
  include=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name 'python3*')
  soabi=cpython-${version}-${triplet[$a]}
  # Cross-compiling, CMake looks for no interpreter and takes the headers and suffix given. The
  # search root is the headers' folder: under the machine's /usr, FindPython would find
  # python3-config and take the machine's version from it.
  local defines=(
    -Ccmake.define.CMAKE_SYSTEM_NAME=Linux -Ccmake.define.CMAKE_SYSTEM_PROCESSOR="$a"
    -Ccmake.define.PYBIND11_USE_CROSSCOMPILING=ON -Ccmake.define.Python_ROOT_DIR="$dir"
    -Ccmake.define.Python_INCLUDE_DIR="$include" -Ccmake.define.Python_SOABI="$soabi"
  )
  say "$name: building"
  mkdir -p "$own/tmp"
  cp -a "$work/tree" "$own/src"
  if ! PATH=$tools/bin:$PATH CC="$work/toolchain/$a/cc" CXX="$work/toolchain/$a/c++" \
    CXXFLAGS="$cxxflags" LDFLAGS="$ldflags $(unwinder "$a")" SETUPTOOLS_EXT_SUFFIX=".$soabi.so" TMPDIR=$own/tmp \
    PIP_NO_CACHE_DIR=1 CMAKE_EXECUTABLE="$tools/bin/cmake" CMAKE_MAKE_PROGRAM="$tools/bin/ninja" \
    CMAKE_GENERATOR=Ninja "$tools/bin/python" -m pip wheel -v --no-deps --no-build-isolation --no-cache-dir \
    -w "$work/raw/$name" "$own/src" -Cbuild-dir="$own/cmake" -Cbuild.verbose=true -Cinstall.strip=false "${defines[@]}" \
    >"$log" 2>&1; then
    fail="build failed (build/wheels/logs/build-$name.log)"
    grep -E ': (warning|error):' "$log" | sort -u >&2 || true
  elif grep -E ': warning:' "$log" >&2; then # -Wall -Wextra, and the linker's
    fail="warnings (build/wheels/logs/build-$name.log)"
  elif ! unzip -Z1 "$work/raw/$name"/libpelmor-*.whl | grep -x "libpelmor\.$soabi\.so" >/dev/null; then
    fail="no libpelmor.$soabi.so in the wheel"
  else
    local raw platform="manylinux_2_17_$a.manylinux2014_$a"
    raw=$(ls "$work/raw/$name"/libpelmor-*.whl)
    "$tools/bin/python" -m wheel tags --remove --python-tag "cp${version%t}" --abi-tag "$abi" \
      --platform-tag "$platform" "$raw" >>"$log" 2>&1
    raw=$(ls "$work/raw/$name"/libpelmor-*manylinux*.whl)
    rm -f dist/libpelmor-*-"$abi"-manylinux*_"$a".whl
    mv "$raw" dist/
    wheel=$here/dist/$(basename "$raw")
    # The best policy auditwheel finds; its sentence wraps, so read it with the lines joined.
    "$tools/bin/auditwheel" show "$wheel" >"$work/logs/auditwheel-$name.log" 2>&1 || true
    verdict=$(tr -s ' \n' ' ' <"$work/logs/auditwheel-$name.log" |
      sed -nE 's/.*following platform tag: "([^"]+)".*/\1/p')
    verdict=${verdict:-none}
    if ! [[ $verdict =~ ^manylinux_2_([0-9]+)_$a$ ]] || ((BASH_REMATCH[1] > 17)); then
      fail="auditwheel: $verdict (build/wheels/logs/auditwheel-$name.log)"
    fi
  fi
  say "$name: ${fail:-built $(basename "$wheel"), auditwheel: $verdict}"
  local result="ok: built"
  [ -z "$fail" ] || result="FAIL: $fail"
  row "build-$name" "build $a" "$abi" "${wheel:+$(basename "$wheel")}" "$verdict" "$result"
}

for abi in "${abis[@]}"; do
  for a in "${archs[@]}"; do
    throttle
    build_wheel "$abi" "$a" &
  done
done
wait_jobs

wheel_of() { # ABI ARCH: the wheel built, if it passed its checks
  local f=$work/results/build-$1-$2
  [ -f "$f" ] && [ "$(cut -f5 "$f")" = "ok: built" ] && echo "$here/dist/$(cut -f3 "$f")"
}

# --- tests ------------------------------------------------------------------------------------
summary_of() { tail -1 "$1" | sed -E 's/^=+ //; s/ =+$//; s/ in [0-9.]+s.*//'; }

# On this machine, in a fresh virtual environment of the interpreter.
# Free-threaded builds: some test tools publish no wheel for them, and their source builds (Rust)
# cannot fetch what they need here; wheels only, older ones where need be (as in .ci/run).
test_here() { # NAME INTERPRETER VERSION WHEEL
  local name=$1 py=$2 version=$3 wheel=$4 venv=$work/venvs/$1 log=$work/logs/test-$1.log only=() status=0
  "$py" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))' &&
    only=(--only-binary=:all:)
  if ! { "$py" -m venv "$venv" && ci_pin_pip "$venv/bin/python" &&
    "$venv/bin/python" -m pip install -q "${only[@]}" "${test_requires[@]}" &&
    "$venv/bin/python" -m pip install -q --no-deps --only-binary=:all: "$wheel"; } >"$log" 2>&1; then
    row "$name" "$py" "$version" "$(basename "$wheel")" "-" "FAIL: install (build/wheels/logs/test-$name.log)"
    return
  fi
  say "$name: testing under $py"
  PELMOR_WHEEL=$wheel "$venv/bin/python" -m pytest "${pytest_args[@]}" >>"$log" 2>&1 || status=$?
  finish "$name" "$py" "$version" "$wheel" $status
}

# In a Debian root, under its pythonX.Y.
test_in_root() { # NAME DEBIAN-ARCH SUITE PACKAGES PYTHON WHEEL PYTEST-ARGS...
  local name=$1 arch=$2 suite=$3 packages=$4 python=$5 wheel=$6 log=$work/logs/test-$1.log status=0
  shift 6
  local file version what="$python, $suite $arch root"
  file=$(basename "$wheel")
  mkdir -p "$work/root-dist-$name"
  cp "$wheel" "$work/root-dist-$name/"
  say "$name: testing under $what"
  PELMOR_ROOT_DIST=$work/root-dist-$name PELMOR_ROOT_PIP="$(printf '%s\n' "${test_requires[@]}")" \
    bash .ci/root.sh "$arch" "$suite" "$packages" "
    $python -c 'import sys; print(\"CPython %d.%d.%d\" % sys.version_info[:3])'
    $python -m venv /venv
    /venv/bin/python -m pip install -q $(printf '%q ' "${test_requires[@]}")
    /venv/bin/python -m pip install -q --no-deps /dist/$file
    PELMOR_WHEEL=/dist/$file /venv/bin/python -m pytest $(printf '%q ' "$@")" >"$log" 2>&1 || status=$?
  version=$(sed -nE 's/^CPython ([0-9]+\.[0-9]+\.[0-9]+)$/\1/p' "$log" | head -1)
  finish "$name" "$what" "${version:--}" "$wheel" $status
}
finish() { # NAME WHAT VERSION WHEEL STATUS: the row, from the log's last line
  local summary
  summary=$(summary_of "$work/logs/test-$1.log")
  say "$1: $summary"
  if [ "$5" -eq 0 ]; then
    row "$1" "$2" "$3" "$(basename "$4")" "ok" "ok: $summary"
  else
    # The failed tests, named here too: under .ci/run the logs go with the job's copy of the tree.
    grep -E '^(FAILED|ERROR) ' "$work/logs/test-$1.log" | head -20 | sed "s|^|$1: |" || true
    row "$1" "$2" "$3" "$(basename "$4")" "ok" "FAIL: $summary (build/wheels/logs/test-$1.log)"
  fi
}
root_job() { # ABI ARCH DEBIAN-ARCH SUITE PACKAGES PYTHON PYTEST-ARGS...: in the background
  local name=$2-$1 wheel
  [[ " ${archs[*]} " == *" $2 "* ]] || return 0
  if ! wheel=$(wheel_of "$1" "$2"); then
    row "$name" "$6, $4 $3 root" "-" "-" "-" "FAIL: no wheel of $1 for $2"
    return
  fi
  throttle
  test_in_root "$name" "$3" "$4" "$5" "$6" "$wheel" "${@:7}" &
}

# The emulated root first: it takes longest.
root_job cp311 aarch64 arm64 bookworm "$root_packages_wheel" python3.11 "${pytest_args[@]}" "${emulated_tests[@]}"
root_job cp311 i686 i386 bookworm "$root_packages_bookworm" python3.11 \
  "${pytest_args[@]}" --deselect tests/test_packaging.py::test_manylinux_wheel
root_job cp314 x86_64 amd64 sid "$root_packages_sid" python3.14 "${pytest_args[@]}"
root_job cp315 x86_64 amd64 sid "$root_packages_sid" python3.15 "${pytest_args[@]}"
if [[ " ${archs[*]} " == *" x86_64 "* ]]; then
  n=0
  for line in "${interpreters[@]}"; do
    IFS=$'\t' read -r py version abi _ <<<"$line"
    n=$((n + 1))
    if ! wheel=$(wheel_of "$abi" x86_64); then
      row "x86_64-$abi-$n" "$py" "$version" "-" "-" "FAIL: no wheel of $abi for x86_64"
      continue
    fi
    throttle
    test_here "x86_64-$abi-$n" "$py" "$version" "$wheel" &
  done
fi
wait_jobs

# --- summary ------------------------------------------------------------------------------------
elapsed=$(($(date +%s) - start))
echo
{
  printf 'what\tversion\twheel\tauditwheel\tresult\n'
  cat "$work"/results/* | sort -t$'\t' -k3,3 -k1,1
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END { for (r = 1; r <= NR; r++) { line = ""
          for (i = 1; i < 5; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i])
          print line cell[r, 5] } }'
echo
echo "wheels.sh took $elapsed s ($cpus CPUs, $parallel at once)"
if grep -q $'\tFAIL' "$work"/results/*; then
  echo "FAIL: see the rows above" >&2
  exit 1
fi
if ! grep -q $'\tok: [0-9]* passed' "$work"/results/*; then
  echo "FAIL: no wheel was tested" >&2
  exit 1
fi
