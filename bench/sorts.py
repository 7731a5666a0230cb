"""Sort benchmark: the store's sorts against Python's sorted() over the same data.

    python bench/sorts.py [--reps 7] [--cache-dir /tmp/pelmor-bench] [--ten-million]

On the 1,000,000-file tree of bench/scan.py (built there, or here on first use, and cached),
after populate_data, times in this process (time.perf_counter, median of --reps repetitions):
  - populate_data itself, and get_files();
  - sort_file_on_name() against sorted() over the same names, a list of str from get_files();
  - sort_file_on_byte() against sorted() over the sizes, a list of int from get_file_size();
  - populate_data's share of a scan, a sort by name and get_files() together;
  - the name index's build as the scan ends, on one thread and on every CPU (bench/index_build.cpp,
    built with g++ against src/store/name_index.cpp), against dict(zip(names, sizes)).
Every sort starts from walk order: sort_file_on_byte() runs on the timed scan's store, the tree is
scanned again before sort_file_on_name(), and Python's sorted() makes a new list from the
walk-order one. The first repetition checks that both sides give the same order.

--ten-million also runs the same on the 10,000,000-file tree (minutes to build, about 10.5
million inodes) and prints the per-file cost of each step and the memory per record at 1M and
at 10M; then the store's steps once more, each tree in a process of its own that holds no
Python list while they are timed, for the cost of the store itself. --files/--dirs and --big-files/--big-dirs change the sizes, for short runs.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

from common import fs_type, median, print_machine, section
from scan import MEMORY, SCANDIR_WALK, build_tree, tree_root

STEPS = ["populate_data", "get_files()", "sort_file_on_name()", "sorted(names)",
         "sort_file_on_byte()", "sorted(sizes)"]
PEER = {"sort_file_on_name()": "sorted(names)", "sort_file_on_byte()": "sorted(sizes)"}


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def measure(lib, root, reps):
    times = {step: [] for step in STEPS}
    gc.disable()
    try:
        for r in range(reps):
            t, status = timed(lib.populate_data, root)
            assert status == 0, f"populate_data gave {status}"
            times["populate_data"].append(t)
            n = lib.get_file_count()
            t, names = timed(lib.get_files)
            times["get_files()"].append(t)
            sizes = [lib.get_file_size(i) for i in range(n)]

            def python_sorts(names, sizes):
                t, by_name = timed(sorted, names)
                times["sorted(names)"].append(t)
                t, by_size = timed(sorted, sizes)
                times["sorted(sizes)"].append(t)
                return by_name, by_size

            def store_sorts():
                # The store is still in walk order: nothing has sorted it since the scan.
                times["sort_file_on_byte()"].append(timed(lib.sort_file_on_byte)[0])
                if r == 0:
                    got = [lib.get_file_size(i) for i in range(n)]
                else:
                    got = None
                lib.populate_data(root)  # walk order again
                times["sort_file_on_name()"].append(timed(lib.sort_file_on_name)[0])
                return got, (lib.get_files() if r == 0 else None)

            # Alternate which side goes first.
            if r % 2 == 0:
                by_name, by_size = python_sorts(names, sizes)
                got_sizes, got_names = store_sorts()
            else:
                got_sizes, got_names = store_sorts()
                by_name, by_size = python_sorts(names, sizes)
            if r == 0:
                assert got_sizes == by_size, "sort_file_on_byte differs from sorted(sizes)"
                assert got_names == by_name, "sort_file_on_name differs from sorted(names)"
            names = sizes = by_name = by_size = got_sizes = got_names = None
            gc.collect()
    finally:
        gc.enable()
    lib.populate_data(os.path.dirname(root) + "/.no-such-dir")  # release the store
    return n, {step: median(v) for step, v in times.items()}


# The store's own steps alone, in a process that holds no Python list of the names while they
# are timed: the cost per file of the store itself, without the memory the peers' lists take.
ALONE = r"""
import json, sys, time
import libpelmor as lp
root, reps = sys.argv[1], int(sys.argv[2])
steps = ["populate_data", "get_files()", "sort_file_on_name()", "sort_file_on_byte()"]
times = {s: [] for s in steps}
def timed(step, fn):
    start = time.perf_counter()
    result = fn()
    times[step].append(time.perf_counter() - start)
    return result
for _ in range(reps):
    assert timed("populate_data", lambda: lp.populate_data(root)) == 0
    timed("get_files()", lp.get_files)  # the list goes at once
    timed("sort_file_on_name()", lp.sort_file_on_name)
    assert lp.populate_data(root) == 0  # walk order again
    timed("sort_file_on_byte()", lp.sort_file_on_byte)
print(json.dumps({"count": lp.get_file_count(),
                  "median": {s: sorted(v)[len(v) // 2] for s, v in times.items()}}))
"""


def measure_alone(py, root, reps):
    out = subprocess.run([py, "-c", ALONE, root, str(reps)], capture_output=True, text=True,
                         check=True)
    m = json.loads(out.stdout)
    return m["count"], m["median"]


HERE = os.path.dirname(os.path.abspath(__file__))


def index_builder(cache_dir):
    """bench/index_build.cpp built against the module's name_index.cpp and cpus.cpp, or None without g++."""
    exe = os.path.join(cache_dir, "index_build")
    top = os.path.join(HERE, "..", "src")
    src = [os.path.join(HERE, "index_build.cpp"), os.path.join(top, "store", "name_index.cpp"),
           os.path.join(top, "threads", "cpus.cpp")]
    try:
        subprocess.run(["g++", "-std=c++17", "-O2", "-pthread", "-D_FILE_OFFSET_BITS=64", "-I", top,
                        "-o", exe, *src], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"index build: not measured, g++ failed ({e})")
        return None
    return exe


def measure_index(lib, exe, root, cache_dir, reps):
    """The index build, on one thread and on every CPU, over the store's records after a scan of
    root, against Python building a dict from the same names and sizes."""
    assert lib.populate_data(root) == 0
    names = lib.get_files()
    sizes = [lib.get_file_size(i) for i in range(len(names))]
    listing = os.path.join(cache_dir, "index-records")
    with open(listing, "wb") as f:
        for name, size in zip(names, sizes):
            f.write(name.encode() + b"\0" + str(size).encode() + b"\0")
    peer = []
    for _ in range(reps):
        t, index = timed(dict, zip(names, sizes))
        peer.append(t)
        del index
    names = sizes = None
    out = subprocess.run([exe, listing, str(reps)], capture_output=True, text=True, check=True)
    os.unlink(listing)
    return json.loads(out.stdout), median(peer)


def print_index(n, built, peer, scan):
    print(f"index build over the {n:,} records: {built['one'] * 1000:.1f}ms on one thread, "
          f"{built['all'] * 1000:.1f}ms on {built['threads']} ({built['all'] / scan:.1%} of "
          f"populate_data); dict(zip(names, sizes)) {peer * 1000:.1f}ms "
          f"({built['all'] / peer:.2f}x)")


def print_table(title, n, med):
    section(title)
    width = max(map(len, STEPS))
    print(f"{'operation':<{width}}  {'median':>10}  {'per file':>10}  ratio")
    for step in STEPS:
        ratio = f"{med[step] / med[PEER[step]]:.2f}x {PEER[step]}" if step in PEER else ""
        print(f"{step:<{width}}  {med[step] * 1000:8.1f}ms  {med[step] / n * 1e9:8.1f}ns  {ratio}")
    whole = med["populate_data"] + med["sort_file_on_name()"] + med["get_files()"]
    print(f"populate_data is {med['populate_data'] / whole:.0%} of populate_data + "
          f"sort_file_on_name() + get_files() ({whole * 1000:.1f}ms)")


def memory_per_record(py, root, record):
    out = subprocess.run([py, "-c", MEMORY, root, "libpelmor", SCANDIR_WALK],
                         capture_output=True, text=True, check=True)
    m = json.loads(out.stdout)
    per = m["growth"] / m["count"]
    return per, per - record["mean_name_length"] - 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--reps-10m", type=int, default=3, help="repetitions on the 10m tree")
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    ap.add_argument("--ten-million", action="store_true")
    ap.add_argument("--big-files", type=int, default=10_000_000)
    ap.add_argument("--big-dirs", type=int, default=200_000)
    args = ap.parse_args()

    py = sys.executable
    os.makedirs(args.cache_dir, exist_ok=True)
    print_machine()
    import libpelmor

    trees = [(args.files, args.dirs, args.reps)]
    if args.ten_million:
        trees.append((args.big_files, args.big_dirs, args.reps_10m))
    results = []
    builder = index_builder(args.cache_dir)
    for files, dirs, reps in trees:
        root = tree_root(args.cache_dir, files, dirs)
        record = build_tree(root, files, dirs)
        print(f"tree: {root} ({fs_type(root)})")
        n, med = measure(libpelmor, root, reps)
        if n != record["count"]:
            raise SystemExit(f"populate_data found {n} files, the tree has {record['count']}")
        print_table(f"{n:,} files in {dirs:,} directories (mean name "
                    f"{record['mean_name_length']:.1f} bytes), median of {reps}", n, med)
        if builder is not None:
            print_index(n, *measure_index(libpelmor, builder, root, args.cache_dir, reps),
                        med["populate_data"])
        per, beyond = memory_per_record(py, root, record)
        print(f"memory per record (RSS growth over the import): {per:.1f} bytes, "
              f"{beyond:.1f} beyond the name")
        n_alone, alone = measure_alone(py, root, reps)
        assert n_alone == n
        results.append((n, med, per, beyond, alone))

    if len(results) > 1:
        (n1, m1, p1, b1, a1), (n2, m2, p2, b2, a2) = results
        section(f"per-file cost at {n1:,} and {n2:,} files")
        width = max(map(len, STEPS + ["memory beyond the name"]))
        print(f"{'':<{width}}  {n1:>12,}  {n2:>12,}  ratio")
        for step in STEPS:
            a, b = m1[step] / n1 * 1e9, m2[step] / n2 * 1e9
            print(f"{step:<{width}}  {a:10.1f}ns  {b:10.1f}ns  {b / a:.2f}x")
        print(f"{'memory per record':<{width}}  {p1:10.1f} B  {p2:10.1f} B  {p2 / p1:.2f}x")
        print(f"{'memory beyond the name':<{width}}  {b1:10.1f} B  {b2:10.1f} B  {b2 / b1:.2f}x")
        section(f"per-file cost at {n1:,} and {n2:,} files, the store's steps alone "
                f"(a process of their own, no Python lists)")
        print(f"{'':<{width}}  {n1:>12,}  {n2:>12,}  ratio")
        for step in a1:  # in the order the process timed them
            a, b = a1[step] / n1 * 1e9, a2[step] / n2 * 1e9
            print(f"{step:<{width}}  {a:10.1f}ns  {b:10.1f}ns  {b / a:.2f}x")


if __name__ == "__main__":
    main()
