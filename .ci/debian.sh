# shellcheck shell=bash
# Sourced by the CI scripts: the machine's Debian mirror, and apt set up on the side for suites
# and architectures the machine itself does not use.
#
# debian_uris prints the URIs of the machine's Debian entry (the one whose suite is the installed
# release's code name), as apt reads them from sources.list and sources.list.d.
#
# debian_apt DIR TYPES SUITES ARCHITECTURES makes an apt state of its own in DIR for those
# suites and architectures (each a space-separated list; no architectures for deb-src) with the machine's mirror, runs `apt-get update` in it
# and sets the array apt_opts to the options that point apt-get and apt-cache there. The
# machine's own apt never sees these suites and installs nothing from them. Downloaded .debs
# stay in DIR/cache/archives.

debian_uris() {
  local codename uris
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  # shellcheck disable=SC2016
  uris=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v c="$codename" '$1 == "deb" && $2 == c && !seen[$3]++ { printf "%s ", $3 }')
  [ -n "$uris" ] || { echo "apt has no entry for suite $codename" >&2; return 1; }
  echo "${uris% }"
}

debian_apt() {
  local dir=$1 types=$2 suites=$3 archs=$4 uris a
  uris=$(debian_uris) || return 1
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  {
    echo "# Kept apart from the machine's apt; passed to apt with -o options."
    echo "Types: $types"
    echo "URIs: $uris"
    echo "Suites: $suites"
    echo "Components: main"
    [ -z "$archs" ] || echo "Architectures: $archs"
    [ ! -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
      echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  } >"$dir/sources.list.d/debian.sources"
  apt_opts=(
    -o "Dir::Etc::sourcelist=$dir/sources.list" # absent: no one-line entries
    -o "Dir::Etc::sourceparts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir/cache"
    -o "APT::Sandbox::User=root"
  )
  for a in $archs; do apt_opts+=(-o "APT::Architectures::=$a"); done
  : >>"$dir/status"
  apt-get "${apt_opts[@]}" update -q
}

# The packages of the roots that CI runs the tests in: CPython with venv and headers, a compiler,
# CMake and Ninja for the native build; binutils (nm) and e2fsprogs (mke2fs) for the tests.
# Sid has CPython 3.14 and 3.15 beside its default python3; bookworm has 3.11.
# shellcheck disable=SC2034 # used by the scripts that source this
{
  root_packages_sid=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,cmake,ninja-build,binutils,e2fsprogs,mount
  root_packages_bookworm=python3-dev,python3-venv,g++,cmake,ninja-build,binutils,e2fsprogs,mount
  # The emulated root only installs and tests a wheel.
  root_packages_wheel=python3-venv,binutils
}
