"""Scan benchmark: populate_data against find, fd, scandir-rs and a plain os.scandir walk.

    python bench/scan.py [--scenario warm-1m|cold-1m|flat|cold-flat|cpus|memory ...]
                         [--runs 7] [--cold-runs 3] [--cpu-counts 1,2,4,8,all]
                         [--cache-dir /tmp/pelmor-bench] [--ten-million]

Trees (sparse files of random sizes, relative names of about 110 bytes on average), built once
and cached under --cache-dir, each with a marker file beside it naming the parameters it was built
with; a tree whose marker is missing or different is built again:
  - 1m:   1,000,000 files in 20,000 nested directories (ten subdirectories to a parent);
  - flat: 200,000 files in one directory;
  - 10m:  10,000,000 files in 200,000 nested directories, only with --ten-million (it takes
          minutes to build and about 10.5 million inodes).
--files/--dirs, --flat-files and --big-files/--big-dirs change the sizes, for short runs.

Scenarios (default: warm-1m cold-1m flat cpus memory; --ten-million adds warm-10m and the 10m
tree to memory):
  warm-1m, warm-10m, flat  page cache warm, all CPUs;
  cold-1m, cold-flat       the page cache dropped before every run (`sync; echo 3 >
                           /proc/sys/vm/drop_caches`), which needs root; skipped otherwise;
  cpus                     warm-1m at 1, 2, 4, 8 and all CPUs (counts above the machine's are
                           skipped);
  memory                   RSS growth over the import per record, and that less the name.

Every command runs under `taskset -c 0-(n-1)`, the peers too. Each table gives medians of whole
processes, alternated round by round, and ratios to `find`.

Peers, installed for the benchmark only; a missing one is reported as skipped:
  - GNU find (findutils);
  - fd: `apt-get install fd-find` (Debian names the binary fdfind);
  - scandir-rs: `python -m pip install -r bench/requirements.txt`, into the interpreter that runs
    this script.
"""

import argparse
import json
import multiprocessing
import os
import random
import shutil
import string
import subprocess
import sys

from common import (alternate, can_drop_caches, drop_caches, first_line, fs_type, median,
                    parse_cpu_counts, pin_all, print_machine, report, section)

# --- the trees ------------------------------------------------------------------------------

BUILDER_VERSION = 2  # bump when the layout below changes, so cached trees are rebuilt
FANOUT = 10
MEAN_NAME = 110
ALPHABET = string.ascii_lowercase + string.digits + "_-"
CHUNK = 10_000  # files per build task; fixed, so the tree does not depend on the worker count

# Set before the build pool forks; the workers inherit them.
_ROOT = _DIRS = None
_FILES = _SEED = 0


def _dir_names(dirs, seed):
    """Relative paths ('' for the root, then 'd1-xyz/', ...) of `dirs` directories, FANOUT to a
    parent, breadth first."""
    rng = random.Random(f"{seed}:dirs")
    rels = [""]
    for i in range(1, dirs):
        name = f"d{i}-" + "".join(rng.choices(ALPHABET, k=rng.randint(2, 8)))
        rels.append(rels[(i - 1) // FANOUT] + name + "/")
    return rels


def _make_chunk(start):
    """Create files start ... start+CHUNK-1; returns (count, name bytes, size bytes)."""
    end = min(start + CHUNK, _FILES)
    rng = random.Random(f"{_SEED}:{start}")
    ndirs = len(_DIRS)
    dfd, current = -1, -1
    name_bytes = total = 0
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    try:
        for j in range(start, end):
            d = j * ndirs // _FILES
            rel = _DIRS[d]
            if d != current:
                if dfd >= 0:
                    os.close(dfd)
                dfd = os.open(os.path.join(_ROOT, rel), os.O_RDONLY | os.O_DIRECTORY)
                current = d
            prefix = f"f{j}-"
            length = MEAN_NAME - len(rel) + rng.randint(-30, 30)
            length = max(len(prefix) + 1, min(length, 200))
            name = prefix + "".join(rng.choices(ALPHABET, k=length - len(prefix)))
            size = rng.randrange(1 << 20)
            fd = os.open(name, flags, 0o644, dir_fd=dfd)
            if size:
                os.ftruncate(fd, size)
            os.close(fd)
            name_bytes += len(rel) + length
            total += size
    finally:
        if dfd >= 0:
            os.close(dfd)
    return end - start, name_bytes, total


def tree_root(cache_dir, files, dirs):
    return os.path.join(cache_dir, f"tree-{files}-in-{dirs}")


def build_tree(root, files, dirs, seed=1, jobs=None):
    """`files` sparse files in `dirs` nested directories under root, built unless the marker
    beside root shows the same parameters. Returns the marker's record: the parameters, plus
    the mean relative name length and the total size."""
    global _ROOT, _DIRS, _FILES, _SEED
    params = {"version": BUILDER_VERSION, "files": files, "dirs": dirs, "fanout": FANOUT,
              "mean_name": MEAN_NAME, "seed": seed}
    marker = root + ".json"
    try:
        with open(marker) as f:
            record = json.load(f)
        if record.get("params") == params and os.path.isdir(root):
            return record
    except (OSError, ValueError):
        pass
    if os.path.exists(marker):
        os.unlink(marker)
    if os.path.lexists(root):
        print(f"removing the outdated tree {root} ...", flush=True)
        subprocess.run(["rm", "-rf", "--", root], check=True)
    parent = os.path.dirname(root) or "."
    os.makedirs(parent, exist_ok=True)
    st = os.statvfs(parent)
    if st.f_files and st.f_favail < files + dirs + 1000:
        raise SystemExit(f"{parent} has {st.f_favail} free inodes; the tree needs {files + dirs}")

    print(f"building {files:,} files in {dirs:,} directories under {root} ...", flush=True)
    rels = _dir_names(dirs, seed)
    os.mkdir(root)
    for rel in rels[1:]:
        os.mkdir(os.path.join(root, rel))
    _ROOT, _DIRS, _FILES, _SEED = root, rels, files, seed
    jobs = jobs or min(len(os.sched_getaffinity(0)), 16)
    starts = range(0, files, CHUNK)
    if jobs > 1 and len(starts) > 1:
        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            parts = pool.map(_make_chunk, starts, chunksize=1)
    else:
        parts = [_make_chunk(s) for s in starts]
    count = sum(p[0] for p in parts)
    record = {"params": params, "count": count,
              "mean_name_length": sum(p[1] for p in parts) / max(count, 1),
              "total_bytes": sum(p[2] for p in parts)}
    with open(marker + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(marker + ".tmp", marker)
    return record


# --- the commands ---------------------------------------------------------------------------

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
if kind == "scandir-rs Scandir":
    import scandir_rs
exec(sys.argv[3])
before = rss("VmRSS:")
if kind == "libpelmor":
    assert libpelmor.populate_data(root) == 0
    count = libpelmor.get_file_count()
elif kind == "scandir-rs Scandir":
    entries, errors = scandir_rs.Scandir(root).collect()
    count = sum(1 for e in entries if e.is_file)
else:
    records, index = walk(root)
    count = len(records)
print(json.dumps({"count": count, "growth": rss("VmHWM:") - before}))
"""

CHECK = r"""
import sys, libpelmor
status = libpelmor.populate_data(sys.argv[1])
print(status, libpelmor.get_file_count(), libpelmor.get_total_bytes())
"""


class Peers:
    """Which peers this machine has, found once."""

    def __init__(self, py):
        self.py = py
        self.fd = None
        self.fd_version = None
        for name in ("fdfind", "fd"):
            path = shutil.which(name)
            line = path and first_line([path, "--version"])
            if line and line.split()[0] in ("fd", "fdfind"):  # not another program called fd
                self.fd, self.fd_version = path, line
                break
        self.scandir_rs = first_line(
            [py, "-c",
             "import importlib.metadata as m, scandir_rs; print(m.version('scandir-rs'))"])
        self.find = first_line(["find", "--version"])

    def describe(self):
        print(f"find: {self.find or 'missing, skipped'}")
        if self.fd:
            print(f"fd: {self.fd_version} ({self.fd})")
        else:
            print("fd: missing (apt-get install fd-find), skipped")
        print("scandir-rs: "
              + (self.scandir_rs or "missing (pip install -r bench/requirements.txt), skipped"))

    def commands(self, t):
        py = self.py
        cmds = {"populate_data": [py, "-c", f"import libpelmor; libpelmor.populate_data({t!r})"]}
        if self.find:
            cmds["find"] = ["find", t, "-type", "f", "-printf", "%P\t%s\n"]
        if self.fd:
            cmds["fd"] = [self.fd, "-t", "f", "-S", "+0b", ".", t]
        if self.scandir_rs:
            cmds["scandir-rs Count"] = [
                py, "-c", f"import scandir_rs; scandir_rs.Count({t!r}).collect()"]
            cmds["scandir-rs Scandir"] = [
                py, "-c", f"import scandir_rs; scandir_rs.Scandir({t!r}).collect()"]
        cmds["os.scandir walk"] = [py, "-c", SCANDIR_WALK + f"walk({t!r})"]
        cmds["python startup"] = [py, "-c", "import libpelmor"]
        return cmds


def describe(record):
    dirs = record["params"]["dirs"]
    return f"{record['count']:,} files in {dirs:,} director{'ies' if dirs > 1 else 'y'}"


def check_tree(py, root, record):
    out = subprocess.run([py, "-c", CHECK, root], capture_output=True, text=True, check=True)
    status, count, total = map(int, out.stdout.split())
    if (status, count, total) != (0, record["count"], record["total_bytes"]):
        raise SystemExit(f"populate_data({root!r}) gave status {status}, {count} files, "
                         f"{total} bytes; the tree has {record['count']} files, "
                         f"{record['total_bytes']} bytes")


def run_table(title, commands, runs, cpus, cold=False):
    """One scenario: alternate, print the table and the derived lines; returns the medians."""
    section(f"{title}, {cpus} CPU{'s' if cpus > 1 else ''}")
    times = alternate(pin_all(cpus, commands), runs, warmup=0 if cold else 1,
                      before=drop_caches if cold else None)
    base = "find" if "find" in times else "populate_data"
    report(times, base)
    med = {label: median(v) for label, v in times.items()}
    scan = med["populate_data"] - med["python startup"]
    if scan > 0:
        print(f"populate_data less the interpreter's startup: {scan * 1000:.1f}ms, "
              f"{scan / med[base]:.2f}x {base}")
    else:
        print("populate_data less the interpreter's startup: not derived (the startup varied more "
              "than the scan takes; use more runs)")
    if "scandir-rs Count" in med:
        ratio = med["populate_data"] / med["scandir-rs Count"]
        print(f"populate_data / scandir-rs Count: {ratio:.2f}x")
    else:
        print("populate_data / scandir-rs Count: skipped (scandir-rs missing)")
    return med


def memory(py, root, record, peers):
    section(f"peak memory per record, {record['count']:,} files "
            f"(mean name {record['mean_name_length']:.1f} bytes)")
    print("RSS growth over the import (VmHWM - VmRSS before) per file; beyond the name: less the "
          "mean name length + 1")
    kinds = ["libpelmor", "os.scandir walk"] + (["scandir-rs Scandir"] if peers.scandir_rs else [])
    print(f"  {'':<20} {'per record':>12} {'beyond the name':>16}")
    for kind in kinds:
        out = subprocess.run([py, "-c", MEMORY, root, kind, SCANDIR_WALK],
                             capture_output=True, text=True, check=True)
        m = json.loads(out.stdout)
        per = m["growth"] / m["count"]
        print(f"  {kind:<20} {per:8.1f} bytes {per - record['mean_name_length'] - 1:10.1f} bytes")


SCENARIOS = ["warm-1m", "cold-1m", "flat", "cold-flat", "cpus", "memory", "warm-10m"]
DEFAULT_SCENARIOS = ["warm-1m", "cold-1m", "flat", "cpus", "memory"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--scenario", action="append", choices=SCENARIOS,
                    help="repeat to run several; default: " + " ".join(DEFAULT_SCENARIOS))
    ap.add_argument("--runs", type=int, default=7, help="timed rounds of a warm scenario")
    ap.add_argument("--cold-runs", type=int, default=3, help="timed rounds of a cold scenario")
    ap.add_argument("--cpu-counts", default="1,2,4,8,all", help="for the cpus scenario")
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    ap.add_argument("--flat-files", type=int, default=200_000)
    ap.add_argument("--ten-million", action="store_true", help="build and time the 10m tree")
    ap.add_argument("--big-files", type=int, default=10_000_000)
    ap.add_argument("--big-dirs", type=int, default=200_000)
    args = ap.parse_args()
    scenarios = args.scenario or list(DEFAULT_SCENARIOS)
    if args.ten_million and not args.scenario:
        scenarios.append("warm-10m")
    if "warm-10m" in scenarios:
        args.ten_million = True

    py = sys.executable
    os.makedirs(args.cache_dir, exist_ok=True)
    print_machine()
    peers = Peers(py)
    peers.describe()

    trees = {}
    if {"warm-1m", "cold-1m", "cpus", "memory"} & set(scenarios):
        trees["1m"] = tree_root(args.cache_dir, args.files, args.dirs)
    if {"flat", "cold-flat"} & set(scenarios):
        trees["flat"] = tree_root(args.cache_dir, args.flat_files, 1)
    if args.ten_million:
        trees["10m"] = tree_root(args.cache_dir, args.big_files, args.big_dirs)
    shape = {"1m": (args.files, args.dirs), "flat": (args.flat_files, 1),
             "10m": (args.big_files, args.big_dirs)}
    records = {}
    for key, root in trees.items():
        records[key] = build_tree(root, *shape[key])
        check_tree(py, root, records[key])
        r = records[key]
        print(f"tree {key}: {root} ({fs_type(root)}): {describe(r)}, "
              f"mean name {r['mean_name_length']:.1f} bytes")

    all_cpus = len(os.sched_getaffinity(0))
    cold_ok = None

    def cold_allowed():
        nonlocal cold_ok
        if cold_ok is None:
            cold_ok = can_drop_caches()
        return cold_ok

    cpus_summary = {}
    for scenario in scenarios:
        if scenario in ("warm-1m", "flat", "warm-10m"):
            key = {"warm-1m": "1m", "flat": "flat", "warm-10m": "10m"}[scenario]
            run_table(f"{scenario}: {describe(records[key])}, warm", peers.commands(trees[key]),
                      args.runs, all_cpus)
        elif scenario in ("cold-1m", "cold-flat"):
            key = "1m" if scenario == "cold-1m" else "flat"
            if not cold_allowed():
                section(f"{scenario}: skipped (cannot write /proc/sys/vm/drop_caches: not root, "
                        f"or /proc/sys is read-only)")
                continue
            run_table(f"{scenario}: {describe(records[key])}, page cache dropped before every run",
                      peers.commands(trees[key]), args.cold_runs, all_cpus, cold=True)
        elif scenario == "cpus":
            for n in parse_cpu_counts(args.cpu_counts):
                cpus_summary[n] = run_table(f"cpus: {describe(records['1m'])}, warm",
                                            peers.commands(trees["1m"]), args.runs, n)
        elif scenario == "memory":
            for key in ("1m", "10m"):
                if key in trees:
                    memory(py, trees[key], records[key], peers)

    if len(cpus_summary) > 1:
        section(f"cpus summary: medians (ms) by CPU count, {describe(records['1m'])}, warm")
        labels = list(next(iter(cpus_summary.values())))
        width = max(max(map(len, labels)), len("populate_data/Count"))
        print(f"{'command':<{width}}" + "".join(f"{n:>10}" for n in cpus_summary))
        meds = list(cpus_summary.values())
        for label in labels:
            print(f"{label:<{width}}" + "".join(f"{m[label] * 1000:10.1f}" for m in meds))
        for peer, name in (("find", "populate_data/find"),
                           ("scandir-rs Count", "populate_data/Count")):
            if peer in labels:
                print(f"{name:<{width}}"
                      + "".join(f"{m['populate_data'] / m[peer]:9.2f}x" for m in meds))


if __name__ == "__main__":
    main()
