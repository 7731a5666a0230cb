"""Scan benchmark: populate_data against `find -printf` and a plain os.scandir walk.

    python3 bench/scan.py [--files 200000] [--dirs 2000] [--runs 11] [--tree DIR]

Builds a synthetic tree (sparse files of random sizes in nested directories), then times whole
processes, alternating them round by round, and prints medians, ratios and memory per record.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

from common import alternate, report

SCANDIR_WALK = r"""
import os, sys
def walk(root):
    records, index = [], {}
    def visit(path, rel):
        with os.scandir(path) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    visit(e.path, rel + e.name + "/")
                elif e.is_file():
                    name, size = rel + e.name, e.stat().st_size
                    records.append((name, size))
                    index[name] = size
    visit(root, "")
    return records, index
"""

MEMORY = r"""
import json, os, sys
def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
root, kind = sys.argv[1], sys.argv[2]
import libpelmor
exec(sys.argv[3])
before = rss("VmRSS:")
if kind == "libpelmor":
    assert libpelmor.populate_data(root) == 0
    count = libpelmor.get_file_count()
else:
    records, index = walk(root)
    count = len(records)
print(json.dumps({"count": count, "growth": rss("VmHWM:") - before}))
"""


def build_tree(root, files, dirs, seed=1):
    """`dirs` directories, ten to a parent, with `files` sparse files spread over them."""
    rng = random.Random(seed)
    if os.path.isdir(root):
        marker = os.path.join(root, ".bench-tree")
        if os.path.exists(marker) and open(marker).read() == f"{files} {dirs} {seed}":
            return
        shutil.rmtree(root)
    os.makedirs(root)
    paths = [root]
    for i in range(1, dirs):
        parent = paths[(i - 1) // 10]
        paths.append(os.path.join(parent, f"dir{i:05d}"))
        os.mkdir(paths[-1])
    for i in range(files):
        path = os.path.join(paths[i % dirs], f"file-{i:07d}.dat")
        with open(path, "wb") as f:
            f.truncate(rng.randrange(0, 1 << 20))
    with open(os.path.join(root, ".bench-tree"), "w") as f:
        f.write(f"{files} {dirs} {seed}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--dirs", type=int, default=2_000)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--tree", default="/tmp/pelmor-bench-tree")
    args = ap.parse_args()

    print(f"building {args.files} files in {args.dirs} directories under {args.tree} ...")
    build_tree(args.tree, args.files, args.dirs)
    t = args.tree
    py = sys.executable
    commands = {
        "populate_data": [py, "-c", f"import libpelmor; libpelmor.populate_data({t!r})"],
        "find": ["find", t, "-type", "f", "-printf", "%P\t%s\n"],
        "os.scandir walk": [py, "-c", SCANDIR_WALK + f"walk({t!r})"],
        "python startup": [py, "-c", "import libpelmor"],
    }
    times = alternate(commands, args.runs)
    print()
    report(times, "find")
    startup = statistics.median(times["python startup"])
    scan = statistics.median(times["populate_data"]) - startup
    print(f"populate_data less the interpreter's startup: {scan * 1000:.1f}ms, "
          f"{scan / statistics.median(times['find']):.2f}x find")
    print()
    print("peak memory per record (RSS growth over the import / files)")
    for kind in ("libpelmor", "os.scandir walk"):
        out = subprocess.run([py, "-c", MEMORY, t, kind, SCANDIR_WALK], capture_output=True, text=True, check=True)
        m = json.loads(out.stdout)
        print(f"  {kind:<16} {m['growth'] / m['count']:7.1f} bytes  ({m['count']} files)")


if __name__ == "__main__":
    main()
