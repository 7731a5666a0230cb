#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers on) and
# runs each for a bounded time; any finding fails. FUZZ_SECONDS sets the time per target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out="$here/build/fuzz"
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -D_FILE_OFFSET_BITS=64)
clang++ "${flags[@]}" -Isrc fuzz/newlines_fuzz.cpp src/lines/newlines.cpp -o "$out/newlines_fuzz"
clang++ "${flags[@]}" -Isrc -pthread fuzz/name_order_fuzz.cpp src/store/queries.cpp src/store/store.cpp \
  src/store/name_index.cpp -o "$out/name_order_fuzz"
# Seeds: long runs of newlines cross the point where the vector kernels fold their byte counters.
mkdir -p "$out/corpus-newlines_fuzz" "$out/corpus-name_order_fuzz"
python3 - "$out/corpus-newlines_fuzz" <<'PY'
import os, sys
for n in (0, 1, 127, 128, 32639, 32640, 32641, 40000, 99999):
    with open(os.path.join(sys.argv[1], f"seed-{n}"), "wb") as f:
        f.write(bytes([n % 64]) + b"\n" * n)
PY
for target in newlines_fuzz name_order_fuzz; do
  echo "=== $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -max_len=100000 -len_control=0 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$out/corpus-$target" 2>"$out/$target.log" ||
    { tail -40 "$out/$target.log"; echo "FAIL: $target found a fault" >&2; exit 1; }
  grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
done
