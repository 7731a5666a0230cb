"""A directory swapped for a symbolic link while pelmor reports: is anything outside the tree
ever counted?

    python bench/swap.py [--reports 100] [--bulk-files 20000] [--victim-files 1000]

Builds, in a temporary directory, ROOT holding `bulk` (bench/scan.py's layout, --bulk-files files)
and `victim/d` (--victim-files files), and beside ROOT a directory `outside` holding one file
with a name found nowhere else and a (sparse) size larger than the whole tree. While one process
keeps swapping `victim/d` for a symbolic link to `outside` and back with rename(2)
(d -> d.saved, link -> d, then d -> link, d.saved -> d; each state held a random time up to
--hold-us), --reports runs of
`pelmor ROOT --json --quiet` are counted by what they show:
  outside   the outside file's name anywhere in the document (largest names, directories,
            failures) or a total that holds its size: the walk followed the link;
  exact     the tree's own count and total;
  other     any other count or total (the directory missed, or seen twice, as d and d.saved).
Exit status 1 when any report shows the outside file. --naive runs a walker that opens each
directory by its path instead of pelmor, as a check that the harness sees the fault. The
directory is removed at the end.
"""

import argparse
import collections
import json
import multiprocessing
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid

from scan import _fill_tree
from survey import pelmor_command

OUTSIDE_SIZE = 1 << 40  # sparse; larger than every tree here

# With --naive: a walker that trusts the listing's type and opens each directory by its path
# a millisecond later (as on a loaded machine), following a link that took its place: the
# harness must catch it.
NAIVE = r"""
import json, os, sys, time
count = total = 0
stack = [sys.argv[1]]
while stack:
    time.sleep(0.001)
    try:
        with os.scandir(stack.pop()) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    stack.append(e.path)
                elif e.is_file(follow_symlinks=False):
                    try:
                        total += e.stat(follow_symlinks=False).st_size
                        count += 1
                    except OSError:
                        pass
    except OSError:
        pass
print(json.dumps({"file_count": count, "total_bytes": total}))
"""


def build(base, bulk_files, victim_files):
    """(root, victim directory, link, outside, unique name, the tree's files, its bytes)."""
    root, outside = os.path.join(base, "root"), os.path.join(base, "outside")
    os.makedirs(outside)
    os.mkdir(root)
    bulk = _fill_tree(os.path.join(root, "bulk"), bulk_files, max(bulk_files // 100, 1))
    victim = os.path.join(root, "victim", "d")
    os.makedirs(victim)
    total = bulk["total_bytes"]
    for i in range(victim_files):
        with open(os.path.join(victim, f"v{i}"), "wb") as f:
            f.truncate(i + 1)
        total += i + 1
    unique = f"outside-{uuid.uuid4().hex}"
    with open(os.path.join(outside, unique), "wb") as f:
        f.truncate(OUTSIDE_SIZE)
    link = os.path.join(root, "victim", "link")
    os.symlink(outside, link)
    return root, victim, link, outside, unique, bulk["count"] + victim_files, total


def swap(victim, link, hold, stop, swaps):
    """Swap the directory for the link and back until `stop` is set, holding each state up to
    `hold` seconds (a random time: the walk meets both at every step); count the swaps."""
    saved = victim + ".saved"
    rng = random.Random(0)
    n = 0
    while not stop.is_set():
        os.rename(victim, saved)
        os.rename(link, victim)  # victim/d is now the link to outside
        time.sleep(rng.uniform(0, hold))
        os.rename(victim, link)
        os.rename(saved, victim)
        time.sleep(rng.uniform(0, hold))
        n += 1
    swaps.value = n


def restore(victim, link):
    """The directory back at its name, whatever step the swapper stopped at."""
    saved = victim + ".saved"
    if os.path.islink(victim):
        os.rename(victim, link)
    if os.path.isdir(saved) and not os.path.lexists(victim):
        os.rename(saved, victim)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reports", type=int, default=100)
    ap.add_argument("--bulk-files", type=int, default=20_000)
    ap.add_argument("--victim-files", type=int, default=1_000)
    ap.add_argument("--hold-us", type=float, default=200,
                    help="the longest each state is held, in microseconds (default: 200)")
    ap.add_argument("--naive", action="store_true",
                    help="run a naive os.scandir walker instead of pelmor (a check of the "
                    "harness: it should see the outside file)")
    args = ap.parse_args()
    command = ([sys.executable, "-c", NAIVE] if args.naive
               else [pelmor_command(), "--json", "--quiet"])
    base = tempfile.mkdtemp(prefix="pelmor-swap-")
    try:
        root, victim, link, outside, unique, files, total = build(base, args.bulk_files,
                                                                  args.victim_files)
        print(f"tree {root}: {files:,} files, {total:,} bytes; swapping {victim} for a link to "
              f"{outside}, which holds {unique} ({OUTSIDE_SIZE:,} bytes)")
        ctx = multiprocessing.get_context("fork")
        stop, swaps = ctx.Event(), ctx.Value("q", 0)
        swapper = ctx.Process(target=swap, args=(victim, link, args.hold_us / 1e6, stop, swaps))
        swapper.start()
        outcomes, statuses, examples = collections.Counter(), collections.Counter(), {}
        try:
            for _ in range(args.reports):
                out = subprocess.run([*command, root], capture_output=True)
                statuses[out.returncode] += 1
                doc = json.loads(out.stdout)
                if unique.encode() in out.stdout or doc["total_bytes"] >= OUTSIDE_SIZE:
                    kind = "outside"
                elif (doc["file_count"], doc["total_bytes"]) == (files, total):
                    kind = "exact"
                else:
                    kind = "other"
                outcomes[kind] += 1
                examples.setdefault(kind, (doc["file_count"], doc["total_bytes"],
                                           out.stderr.decode(errors="replace").strip()[:300]))
        finally:
            stop.set()
            swapper.join()
            restore(victim, link)
        print(f"{args.reports} reports during {swaps.value:,} swaps; exit statuses "
              + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
        for kind in ("outside", "exact", "other"):
            example = ""
            if kind in examples:
                count, nbytes, err = examples[kind]
                example = f"  (e.g. {count:,} files, {nbytes:,} bytes{'; ' + err if err else ''})"
            print(f"  {kind:<8} {outcomes[kind]:>4}{example}")
        print(f"reports showing the outside file: {outcomes['outside']} of {args.reports} "
              f"(target 0)")
    finally:
        subprocess.run(["rm", "-rf", "--", base], check=True)
    raise SystemExit(1 if outcomes["outside"] else 0)


if __name__ == "__main__":
    main()
