"""Line-count benchmark: line_count against `wc -l` and a plain Python loop.

    python3 bench/lines.py [--mib 1024] [--runs 11] [--file PATH]

Generates a text file of varied line lengths (empty lines to 2 KiB ones), warms the page cache,
then times whole processes, alternating them round by round, and prints medians and ratios.
"""

import argparse
import os
import random
import subprocess
import sys

from common import alternate, report


def build_file(path, mib, seed=7):
    size = mib << 20
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    rng = random.Random(seed)
    chunk = bytearray()
    while len(chunk) < 1 << 20:
        length = min(int(rng.expovariate(1 / 60)), 2048)
        chunk += bytes(rng.randrange(32, 127) for _ in range(length)) + b"\n"
    chunk = bytes(chunk[: 1 << 20])
    with open(path, "wb") as f:
        for i in range(mib):
            # Rotate the chunk so block boundaries fall at different places in the lines.
            k = (i * 7919) % len(chunk)
            f.write(chunk[k:] + chunk[:k])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--file", default="/tmp/pelmor-lines.txt")
    args = ap.parse_args()

    print(f"generating {args.mib} MiB of text in {args.file} ...")
    build_file(args.file, args.mib)
    subprocess.run(["cat", args.file], stdout=subprocess.DEVNULL, check=True)  # warm the cache
    py, f = sys.executable, args.file
    commands = {
        "line_count": [py, "-c", f"import libpelmor; libpelmor.line_count({f!r})"],
        "wc -l": ["wc", "-l", f],
        "python loop": [py, "-c", f"sum(1 for _ in open({f!r}, 'rb'))"],
        "python startup": [py, "-c", "import libpelmor"],
    }
    import libpelmor

    newlines = int(subprocess.run(["wc", "-l", f], capture_output=True, text=True).stdout.split()[0])
    with open(f, "rb") as fh:
        fh.seek(-1, os.SEEK_END)
        expected = newlines + (fh.read(1) != b"\n")
    assert libpelmor.line_count(f) == expected, "line_count disagrees with wc -l"
    times = alternate(commands, args.runs)
    print()
    report(times, "wc -l")


if __name__ == "__main__":
    main()
