#!/usr/bin/env bash
# Checks every C++ file of the tree (src/ at any depth, fuzz/, bench/ and wherever else one
# lies, outside build output and virtual environments) against .clang-format, include order
# included, and prints the difference for each file that is not formatted; fails if any is not.
#   bash .ci/format.sh        check
#   bash .ci/format.sh --fix  rewrite the files in place
# clang-format is the PyPI package at one fixed version (.ci/tools.sh pins it), in a virtual
# environment of its own in PELMOR_CACHE (default /var/cache/libpelmor), so the verdict never
# depends on the machine's tools.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *)
    echo "usage: bash .ci/format.sh [--fix]" >&2
    exit 64
    ;;
esac
[ -f .clang-format ] || { echo "format.sh: no .clang-format in $here" >&2; exit 1; }

# shellcheck source=.ci/tools.sh
. .ci/tools.sh
version=$(printf '%s\n' "${ci_pins[@]}" | sed -n 's/^clang-format==//p')
ci_venv format-tools clang-format
clang_format=$ci_venv_dir/bin/clang-format
got=$("$clang_format" --version)
[[ $got == *" $version"* ]] || { echo "format.sh: $clang_format is not $version: $got" >&2; exit 1; }

mapfile -t files < <(find . \( -name build -o -name dist -o -name '.venv*' -o -name .git \
  -o -name node_modules \) -prune -o -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print |
  sed 's|^\./||' | LC_ALL=C sort)
[ ${#files[@]} -gt 0 ] || { echo "format.sh: no C++ file found" >&2; exit 1; }

if [ $fix = 1 ]; then
  "$clang_format" -i --style=file "${files[@]}"
  echo "format.sh: ${#files[@]} files formatted with clang-format $version"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    bad=$((bad + 1))
  fi
done
if [ $bad -gt 0 ]; then
  echo "FAIL: $bad of ${#files[@]} C++ files differ from clang-format $version's output; bash .ci/format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} C++ files formatted as clang-format $version formats them"
