#!/usr/bin/env bash
# Usage: bash .ci/root.sh ARCH SUITE PACKAGES [SCRIPT]
#
# Runs SCRIPT (bash text, with -eu) in a minimal Debian root of architecture ARCH (amd64, i386,
# arm64, ...) and suite SUITE (bookworm, sid, ...) that holds PACKAGES (comma-separated, for
# debootstrap --include), as root, in /src: a copy of this tree without its build output. Without
# SCRIPT, only makes the root and prints its path. Needs root.
#
# The root comes from debootstrap with the machine's own Debian mirror and is kept in the cache
# (PELMOR_CACHE, default /var/cache/libpelmor: roots/SUITE-ARCH-HASH, HASH naming the package
# list; the downloaded .debs in debs/SUITE-ARCH), so only the first run pays for it. Each run
# works in an overlay of its own over the cached root (or a copy, where overlays cannot be
# mounted): the cached root stays as debootstrap left it, and runs side by side do not meet.
# An architecture the CPU cannot run goes through qemu-user (qemu-user-static and binfmt-support,
# installed here where missing).
#
# In the root: /proc, /sys, /dev (with /dev/pts and a fresh /dev/shm) are mounted; /wheels holds
# wheels for every CPython of the root (pythonX.Y in /usr/bin) of what pyproject.toml needs to
# build and test, fetched by the machine's pip, and pip is set to install from there only
# (PIP_NO_INDEX, PIP_FIND_LINKS). PELMOR_ROOT_DIST names a folder copied to /dist. Extra
# packages for /wheels: PELMOR_ROOT_PIP (requirements, one a line). CI's own Python
# (.ci/tools.sh: pinned pip, packaging and tomli) reads the requirements and fetches the wheels.
set -euo pipefail
usage="usage: root.sh ARCH SUITE PACKAGES [SCRIPT]"
arch=${1:?$usage}
suite=${2:?$usage}
packages=${3:?$usage}
script=${4:-}
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${PELMOR_CACHE:-/var/cache/libpelmor}
# shellcheck source=.ci/debian.sh
. "$here/.ci/debian.sh"
# shellcheck source=.ci/tools.sh
. "$here/.ci/tools.sh"
key=$(printf '%s' "$packages" | tr ',' '\n' | sort -u | sha256sum | cut -c1-8)
root=$cache/roots/$suite-$arch-$key
me="root.sh $arch $suite"

unmount() { # $1: a root; whatever is mounted in it, deepest first
  local m
  for m in dev/pts dev/shm dev sys proc; do umount -l "$1/$m" 2>/dev/null || true; done
}

need=()
command -v debootstrap >/dev/null || need+=(debootstrap)
# The CPU this architecture needs, where the machine's cannot run it.
case $(dpkg --print-architecture)-$arch in
  amd64-amd64 | amd64-i386 | i386-i386 | arm64-arm64) cpu= ;;
  *-arm64) cpu=aarch64 ;;
  *-armhf | *-armel) cpu=arm ;;
  *-ppc64el) cpu=ppc64le ;;
  *) cpu=$arch ;;
esac
[ -z "$cpu" ] || [ -x "/usr/bin/qemu-$cpu-static" ] || need+=(qemu-user-static binfmt-support)
if [ ${#need[@]} -gt 0 ]; then
  echo "$me: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # One host install at a time: runs side by side (wheels.sh tests two roots at once) would
  # otherwise meet at dpkg's lock and fail.
  mkdir -p "$cache"
  flock "$cache/host-apt.lock" bash -c '
    apt-get install -y -qq "$@" >/dev/null 2>&1 ||
      { apt-get update -qq && apt-get install -y -qq "$@" >/dev/null; }' - "${need[@]}"
fi
if [ -n "$cpu" ]; then
  # qemu's handler, registered with the kernel's binfmt_misc (fix-binary: found in any root).
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$cpu" ] || update-binfmts --enable "qemu-$cpu" >/dev/null 2>&1 || true
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$cpu" ] ||
    { echo "$me: binfmt_misc has no handler qemu-$cpu" >&2; exit 1; }
fi

mkdir -p "$cache/roots"
exec 9>"$root.lock"
flock 9 # one debootstrap at a time; runs over a finished root share it read-only
if [ ! -f "$root/.pelmor-complete" ]; then
  mirror=$(debian_uris)
  mirror=${mirror%% *}
  log=$root.debootstrap.log
  unmount "$root"
  rm -rf --one-file-system "$root"
  mkdir -p "$cache/debs/$suite-$arch"
  echo "$me: debootstrap from $mirror (log: $log)"
  start=$(date +%s)
  debootstrap --arch="$arch" --variant=minbase --include="$packages" \
    --cache-dir="$cache/debs/$suite-$arch" "$suite" "$root" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log"; unmount "$root"; exit 1; }
  unmount "$root"
  rm -f "$root"/var/cache/apt/archives/*.deb
  touch "$root/.pelmor-complete"
  echo "$me: root made in $(($(date +%s) - start)) s: $root"
fi
exec 9>&-
if [ -z "$script" ]; then
  echo "$root"
  exit 0
fi

# This run's root: an overlay on the cached one, or a copy of it.
run=$(mktemp -d "${TMPDIR:-/tmp}/pelmor-root.XXXXXX")
mnt=$run/root
mkdir -p "$run/upper" "$run/work" "$mnt"
cleanup() {
  unmount "$mnt"
  umount -l "$mnt" 2>/dev/null || true
  rm -rf --one-file-system "$run"
}
trap cleanup EXIT
if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$mnt" 2>/dev/null; then
  echo "$me: no overlay here; copying the root"
  cp -a "$root/." "$mnt"
fi

# Wheels for the build and the tests, for each CPython of the root, fetched by CI's pinned pip with
# the machine's pip configuration (its mirror) into a cache per architecture and version, then
# copied in.
ci_venv ci-python packaging tomli
cipy=$ci_venv_dir/bin/python
case $arch in
  amd64) platform=x86_64 ;;
  i386) platform=i686 ;;
  arm64) platform=aarch64 ;;
  *) platform=$cpu ;;
esac
# What pyproject.toml asks for to build and test, and PELMOR_ROOT_PIP, that applies to a CPython
# version on this platform: environment markers are read for the root, not for this machine.
wanted() { # VERSION
  "$cipy" - "$here/pyproject.toml" "$1" "$platform" "${PELMOR_ROOT_PIP:-}" <<'PY'
import sys, tomli
from packaging.requirements import Requirement
path, version, machine, extra = sys.argv[1:]
extra = [line.strip() for line in extra.splitlines() if line.strip()]
project = tomli.load(open(path, "rb"))
env = {"python_version": version, "python_full_version": version + ".0", "platform_machine": machine,
       "sys_platform": "linux", "os_name": "posix", "platform_system": "Linux",
       "implementation_name": "cpython", "platform_python_implementation": "CPython"}
for text in [*project["build-system"]["requires"], *project["project"]["optional-dependencies"]["test"], *extra]:
    req = Requirement(text)
    if req.marker is None or req.marker.evaluate(env):
        req.marker = None
        print(req)
PY
}
mkdir -p "$mnt/wheels"
for py in "$mnt"/usr/bin/python3.*; do
  version=${py##*/python}
  [[ $version =~ ^3\.[0-9]+$ ]] || continue
  house=$cache/wheelhouse/$platform-$version
  mkdir -p "$house"
  wants=$(wanted "$version") # a requirement it cannot read fails the run here
  mapfile -t wants <<<"$wants"
  # One download at a time into a wheelhouse: another run may be copying from it.
  flock "$house/.lock" "$cipy" -m pip download -q --disable-pip-version-check -d "$house" --only-binary=:all: \
    --python-version "$version" --implementation cp --platform "manylinux2014_$platform" \
    --platform "manylinux_2_17_$platform" --platform "linux_$platform" --platform any \
    "${wants[@]}" >"$run/pip.log" 2>&1 || { cat "$run/pip.log" >&2; exit 1; }
  flock "$house/.lock" cp -f "$house"/*.whl "$mnt/wheels/"
done

# The sources as they stand, without build output (nor what other CI jobs write meanwhile).
mkdir -p "$mnt/src"
tar -C "$here" --exclude=./build --exclude=./dist --exclude=./.git --exclude="./.venv*" \
  --exclude=./.hypothesis --exclude=.pytest_cache --exclude=__pycache__ -cf - . |
  tar -C "$mnt/src" -xf -
if [ -n "${PELMOR_ROOT_DIST:-}" ]; then
  mkdir -p "$mnt/dist"
  cp -a "$PELMOR_ROOT_DIST/." "$mnt/dist/"
fi

mount -t proc proc "$mnt/proc"
mount -t sysfs -o ro sysfs "$mnt/sys" 2>/dev/null || mount --rbind -o ro /sys "$mnt/sys" 2>/dev/null || true
mount --bind /dev "$mnt/dev"
mount --bind /dev/pts "$mnt/dev/pts" # pseudo-terminals, for the tests that need one
mount -t tmpfs tmpfs "$mnt/dev/shm" 2>/dev/null || true

# A 32-bit root says so in uname, as a 32-bit kernel would (platform.machine() gives i686).
personality=()
case $arch in
  i386) personality=(setarch i686) ;;
  armhf | armel) personality=(setarch linux32) ;;
esac
"${personality[@]}" chroot "$mnt" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp \
  PIP_NO_INDEX=1 PIP_FIND_LINKS=/wheels PIP_DISABLE_PIP_VERSION_CHECK=1 LC_ALL=C.UTF-8 \
  CI="${CI:-}" /bin/bash -euc "cd /src
$script"
