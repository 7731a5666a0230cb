#!/usr/bin/env bash
# Builds the module as a 32-bit x86 module and runs the whole test suite under a 32-bit CPython,
# in a minimal i386 Debian root made with debootstrap. Needs root. Prints the time it took.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${PELMOR_I386_ROOT:-$here/build/i386-root}
start=$(date +%s)

command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }
if [ ! -x "$root/usr/bin/python3" ]; then
  rm -rf "$root"
  debootstrap --arch=i386 --variant=minbase \
    --include=python3-dev,python3-venv,g++,cmake,ninja-build,binutils \
    bookworm "$root" http://deb.debian.org/debian >"$here/build/i386-debootstrap.log" 2>&1 ||
    { tail -20 "$here/build/i386-debootstrap.log"; exit 1; }
fi

# Pure-Python and i686 wheels for the build and the tests, fetched by the host's pip.
wheels="$root/wheels"
mkdir -p "$wheels"
python3 -m pip download -q -d "$wheels" --only-binary=:all: --python-version 3.11 --implementation cp \
  --platform manylinux2014_i686 --platform manylinux_2_17_i686 --platform linux_i686 --platform any \
  pybind11 scikit-build-core pytest hypothesis mypy build

# The sources as they stand, without build output.
rm -rf "$root/src"
mkdir -p "$root/src"
tar -C "$here" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/src" -xf -

cleanup() {
  for m in dev/shm dev proc; do umount -l "$root/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp \
  PIP_NO_INDEX=1 PIP_FIND_LINKS=/wheels LC_ALL=C.UTF-8 CI="${CI:-}" /bin/bash -euc '
  cd /src
  python3 -c "import struct, platform; assert struct.calcsize(\"P\") == 4, platform.machine()"
  rm -rf /venv && python3 -m venv /venv && . /venv/bin/activate
  python3 -m pip install -q ".[test]"
  file=$(python3 -c "import libpelmor; print(libpelmor.__file__)")
  echo "built $file"
  python3 -m pytest -p no:cacheprovider
'
echo "i386 build and tests took $(( $(date +%s) - start )) s"
