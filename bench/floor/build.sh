#!/bin/sh
# Builds bench/floor/floor_walk from floor_walk.c: sh bench/floor/build.sh [OUTPUT]
set -e
here=$(dirname "$0")
${CC:-cc} -std=c11 -O2 -Wall -Wextra -pthread -o "${1:-$here/floor_walk}" "$here/floor_walk.c"
