#!/bin/sh
# Builds bench/latencyfs/latencyfs from latencyfs.c (needs libfuse3-dev and pkg-config;
# fusermount3 from fuse3 to unmount): sh bench/latencyfs/build.sh [OUTPUT]
set -e
here=$(dirname "$0")
${CC:-cc} -std=c11 -O2 -Wall -Wextra -o "${1:-$here/latencyfs}" "$here/latencyfs.c" \
    $(pkg-config fuse3 --cflags --libs)
