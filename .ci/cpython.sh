#!/usr/bin/env bash
# Usage: bash .ci/cpython.sh VERSION   (3.13, 3.13t, 3.14, 3.14t, 3.15, 3.15t; a trailing t is
# the free-threaded build, configured with --disable-gil)
#
# Builds that CPython from Debian's source package with a plain ./configure and make, installs it
# into a prefix in the cache and prints the interpreter's path as the last line of stdout; all
# else goes to stderr or the build log. A second call finds the prefix and prints at once.
#
# The source comes through `apt-get source` from a deb-src entry for the suite that has that
# version (3.14 and 3.15: sid, 3.13: trixie), with the URIs of the machine's own Debian entry.
# That entry lives in its own apt directory in the cache (.ci/debian.sh) and is passed only to the
# apt calls here, so the machine's apt never sees the suite and installs nothing from it. The upstream tree is built
# without Debian's patches, which fit the interpreter to Debian's own layout (dist-packages,
# multiarch paths, ensurepip refused for the system install); venv seeds pip from the wheel that
# ensurepip bundles.
#
# PELMOR_CACHE sets the cache directory (default /var/cache/libpelmor). Exit status 2: the
# mirror has no source package for that version.
set -euo pipefail
known="3.13, 3.13t, 3.14, 3.14t, 3.15, 3.15t"
wanted=${1:?usage: cpython.sh VERSION ($known)}
case $wanted in
  3.13 | 3.13t) suite=trixie ;;
  3.14 | 3.14t | 3.15 | 3.15t) suite=sid ;;
  *) echo "cpython.sh: unknown version '$wanted' ($known)" >&2; exit 64 ;;
esac
# shellcheck source=.ci/debian.sh
. "$(dirname "$0")/debian.sh"
version=${wanted%t}
free_threaded=0
[ "$wanted" = "$version" ] || free_threaded=1

cache=${PELMOR_CACHE:-/var/cache/libpelmor}
prefix=$cache/cpython/$wanted
python=$prefix/bin/python$wanted
stamp=$prefix/.pelmor-built
log=$cache/cpython/$wanted.log

exec 3>&1 1>&2 # stdout carries only the interpreter's path

if [ -f "$stamp" ] && "$python" -c '' 2>/dev/null; then
  echo "$python" >&3
  exit 0
fi

mkdir -p "$cache/cpython"
exec 9>"$cache/cpython/.lock"
flock 9 # one build at a time: they share the apt directory and the CPUs
if [ -f "$stamp" ] && "$python" -c '' 2>/dev/null; then
  echo "$python" >&3
  exit 0
fi
: >"$log"
echo "cpython.sh: CPython $wanted is not in the cache; fetching its source (log: $log)"
start=$(date +%s)

run() { # a step whose output goes to the log; on failure, the log's tail to stderr
  if ! "$@" >>"$log" 2>&1; then
    echo "cpython.sh: failed: $*" >&2
    tail -40 "$log" >&2
    exit 1
  fi
}

# What a plain build needs for ssl, zlib, ctypes, sqlite3, bz2, lzma, readline and
# venv/ensurepip (which need zlib), and for fetching and unpacking the source package.
deps=(gcc make pkg-config dpkg-dev xz-utils libssl-dev zlib1g-dev libffi-dev libsqlite3-dev
  libbz2-dev liblzma-dev libreadline-dev libncurses-dev)
missing=()
for p in "${deps[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cpython.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q "${missing[@]}" >>"$log" 2>&1; then
    run apt-get update -q
    run apt-get install -y -q "${missing[@]}"
  fi
fi

# The source packages of that suite, from the machine's Debian mirror.
debian_apt "$cache/apt/$suite-src" deb-src "$suite" "" >>"$log" 2>&1 ||
  { echo "cpython.sh: apt-get update failed for $suite's sources" >&2; tail -20 "$log" >&2; exit 1; }

work=$cache/cpython/build-$wanted
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# A suite's index can list more than one version of a source package; the newest that the
# mirror has wins.
mapfile -t versions < <(apt-cache "${apt_opts[@]}" madison "python$version" 2>>"$log" |
  awk -F' [|] ' '$3 ~ / Sources$/ { gsub(/ /, "", $2); print $2 }' | sort -u -r -V)
got=
for v in "${versions[@]}"; do
  if (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -q "python$version=$v") >>"$log" 2>&1; then
    got=$v
    break
  fi
  echo "cpython.sh: python$version $v: the mirror does not have it"
done
if [ -z "$got" ]; then
  echo "cpython.sh: no source package of python$version in $suite to be had (versions listed: ${versions[*]:-none})" >&2
  exit 2
fi
echo "cpython.sh: building python$version $got from $suite"
run dpkg-source --skip-patches -x "$work/python${version}_${got#*:}.dsc" "$work/src"

flags=()
[ $free_threaded = 0 ] || flags+=(--disable-gil)
rm -rf "$prefix"
cd "$work/src"
run ./configure --prefix="$prefix" "${flags[@]}"
run make -j"$(nproc)"
run make install

# Each module the tests and the build need; a missing -dev package leaves one out silently.
run "$python" - "$free_threaded" <<'PY'
import sys
import bz2, ctypes, ensurepip, lzma, readline, sqlite3, ssl, venv, zlib
want_gil = sys.argv[1] == "0"
gil = getattr(sys, "_is_gil_enabled", lambda: True)()
assert gil == want_gil, f"GIL enabled: {gil}"
print(sys.version)
PY
echo "$got" >"$stamp"
echo "cpython.sh: CPython $wanted built in $(($(date +%s) - start)) s"
echo "$python" >&3
