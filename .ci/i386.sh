#!/usr/bin/env bash
# Builds the module as a 32-bit x86 module and runs the whole test suite under a 32-bit CPython,
# in a minimal i386 Debian root made with debootstrap from the machine's own Debian mirror. Needs
# root. The root is kept in the cache (PELMOR_CACHE, default /var/cache/libpelmor; or
# PELMOR_I386_ROOT), so only the first run pays for debootstrap; each run works in a layer of
# its own over it (or a copy, where overlays cannot be mounted), so the cached root stays as
# debootstrap left it and runs side by side do not meet. Prints the time it took.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${PELMOR_CACHE:-/var/cache/libpelmor}
root=${PELMOR_I386_ROOT:-$cache/i386-root}
start=$(date +%s)

unmount() { # $1: a root; whatever is mounted in it, deepest first
  local m
  for m in dev/pts dev/shm dev proc sys; do umount -l "$1/$m" 2>/dev/null || true; done
}

command -v debootstrap >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
}
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9 # one debootstrap at a time; runs over a finished root share it read-only
if [ ! -f "$root/.pelmor-complete" ]; then
  # The mirror of the machine's Debian entry, as apt reads it from sources.list(.d).
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016
  mirror=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v c="$codename" '$1 == "deb" && $2 == c { print $3; exit }')
  [ -n "$mirror" ] || { echo "i386.sh: apt has no entry for suite '$codename'" >&2; exit 1; }
  log="$root.debootstrap.log"
  unmount "$root"
  rm -rf --one-file-system "$root"
  echo "i386.sh: debootstrap from $mirror (log: $log)"
  debootstrap --arch=i386 --variant=minbase \
    --include=python3-dev,python3-venv,g++,cmake,ninja-build,binutils \
    bookworm "$root" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log"; exit 1; }
  unmount "$root"
  touch "$root/.pelmor-complete"
fi
exec 9>&-

# This run's root: an overlay on the cached one, or a copy of it.
run=$(mktemp -d "${TMPDIR:-/tmp}/pelmor-i386.XXXXXX")
mnt=$run/root
mkdir -p "$run/upper" "$run/work" "$mnt"
cleanup() {
  unmount "$mnt"
  umount -l "$mnt" 2>/dev/null || true
  rm -rf --one-file-system "$run"
}
trap cleanup EXIT
if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$mnt" 2>/dev/null; then
  echo "i386.sh: no overlay here; copying the root"
  cp -a "$root/." "$mnt"
fi

# Pure-Python and i686 wheels for the build and the tests, fetched by the host's pip.
mkdir -p "$mnt/wheels"
python3 -m pip download -q -d "$mnt/wheels" --only-binary=:all: --python-version 3.11 --implementation cp \
  --platform manylinux2014_i686 --platform manylinux_2_17_i686 --platform linux_i686 --platform any \
  pybind11 scikit-build-core pytest hypothesis mypy build

# The sources as they stand, without build output (nor what other CI jobs write meanwhile).
rm -rf "$mnt/src" "$mnt/venv" # left in the cached root by older versions of this script
mkdir -p "$mnt/src"
tar -C "$here" --exclude=./build --exclude=./dist --exclude=./.git --exclude="./.venv*" \
  --exclude=./.hypothesis --exclude=.pytest_cache --exclude=__pycache__ -cf - . |
  tar -C "$mnt/src" -xf -

mount -t proc proc "$mnt/proc"
mount --bind /dev "$mnt/dev"
mount --bind /dev/pts "$mnt/dev/pts" # pseudo-terminals, for the tests that need one
mount -t tmpfs tmpfs "$mnt/dev/shm" 2>/dev/null || true

chroot "$mnt" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp \
  PIP_NO_INDEX=1 PIP_FIND_LINKS=/wheels LC_ALL=C.UTF-8 CI="${CI:-}" /bin/bash -euc '
  cd /src
  python3 -c "import struct, platform; assert struct.calcsize(\"P\") == 4, platform.machine()"
  python3 -m venv /venv && . /venv/bin/activate
  python3 -m pip install -q ".[test]"
  file=$(python3 -c "import libpelmor; print(libpelmor.__file__)")
  echo "built $file"
  python3 -m pytest -p no:cacheprovider
'
echo "i386 build and tests took $(($(date +%s) - start)) s"
