"""Scan benchmark: populate_data against find, fd, scandir-rs and a plain os.scandir walk.

    python bench/scan.py [--scenario warm-1m|cold-1m|flat|cold-flat|cpus|memory|chain|syscalls
                                     |early-failure|cold-threads|warm-time|targets ...]
                         [--runs 7] [--cold-runs 3] [--cpu-counts 1,2,4,8,all]
                         [--cache-dir /tmp/pelmor-bench] [--ten-million] [--timer hyperfine]

Trees (sparse files of random sizes, relative names of about 110 bytes on average), built once
and cached under --cache-dir, each with a marker file beside it naming the parameters it was built
with; a tree whose marker is missing or different is built again:
  - 1m:   1,000,000 files in 20,000 nested directories (ten subdirectories to a parent);
  - flat: 200,000 files in one directory;
  - 10m:  10,000,000 files in 200,000 nested directories, only with --ten-million (it takes
          minutes to build and about 10.5 million inodes);
  - chain-N: N directories `d`, one inside the other, with one file `f` at the bottom
          (--chain-depths, default 1,000 and 20,000);
  - loop-first: a root that lists first a directory holding a symbolic link to itself, then
          `rest` with 200,000 files in 4,000 directories (--loop-files, --loop-dirs).
--files/--dirs, --flat-files and --big-files/--big-dirs change the sizes, for short runs.

Scenarios (default: warm-1m cold-1m flat cpus memory; --ten-million adds warm-10m and the 10m
tree to memory):
  warm-1m, warm-10m, flat  page cache warm, all CPUs;
  cold-1m, cold-flat       the page cache dropped before every run (`sync; echo 3 >
                           /proc/sys/vm/drop_caches`), which needs root; skipped otherwise;
  cpus                     warm-1m at 1, 2, 4, 8 and all CPUs (counts above the machine's are
                           skipped);
  memory                   peak RSS growth over the import per record, that less the name,
                           and its ratio to the os.scandir walk (--memory-runs rounds,
                           alternated; --versus PY adds the libpelmor of another interpreter);
  chain                    each chain on all CPUs against one (`taskset -c 0`): status, wall
                           time, the time inside the call and peak RSS (--chain-runs rounds);
  syscalls                 open/openat/openat2 calls of the chains (--syscall-depths, default
                           1,000) under `strace -f -c`, all CPUs and one, less the interpreter's
                           startup; then each command's system calls per file over the 1m tree;
  early-failure            the loop-first tree against its `rest` alone, on one CPU and all;
  cold-threads             cold-1m against find, fd and scandir-rs Count only, with fd (-j N)
                           and scandir-rs (RAYON_NUM_THREADS, when it honours it) also at 2x
                           and 4x the CPU count of threads;
  warm-time                warm-1m against find, fd and scandir-rs Count, with the user and
                           system time and the cores kept busy, as /usr/bin/time shows them;
  targets                  chain, the chains' openat calls and early-failure, then a summary
                           of a few lines.

Every command runs under `taskset -c 0-(n-1)`, the peers too. Each table gives medians of whole
processes, alternated round by round (or, with --timer hyperfine, each command's runs in a row
under hyperfine), and ratios to `find`. The chain and early-failure tables also time the call
inside the process, without the interpreter's startup.

Peers, installed for the benchmark only; a missing one is reported as skipped:
  - GNU find (findutils);
  - fd: `apt-get install fd-find` (Debian names the binary fdfind);
  - scandir-rs: `python -m pip install -r bench/requirements.txt`, into the interpreter that runs
    this script.
The syscalls scenario needs strace and --timer hyperfine needs hyperfine (`apt-get install
strace hyperfine`).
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

from common import (DROP_CACHES, alternate, alternate_runs, can_drop_caches, cpu_list,
                    drop_caches, first_line, fs_type, hyperfine, median, parse_cpu_counts,
                    peak_threads, pin_all, pinned, print_machine, report, report_usage, run_once,
                    section, syscall_counts, usage_medians)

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


def cached(root, params, fill):
    """The marker record of the tree at root: built by fill(root), which returns the record's
    other fields, unless the marker beside root (root + ".json") already holds `params`."""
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
    os.makedirs(os.path.dirname(root) or ".", exist_ok=True)
    record = {"params": params, **fill(root)}
    with open(marker + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(marker + ".tmp", marker)
    return record


def build_tree(root, files, dirs, seed=1, jobs=None):
    """`files` sparse files in `dirs` nested directories under root, built unless the marker
    beside root shows the same parameters. Returns the marker's record: the parameters, plus
    the mean relative name length and the total size."""
    params = {"version": BUILDER_VERSION, "files": files, "dirs": dirs, "fanout": FANOUT,
              "mean_name": MEAN_NAME, "seed": seed}
    return cached(root, params, lambda r: _fill_tree(r, files, dirs, seed, jobs))


def _fill_tree(root, files, dirs, seed=1, jobs=None):
    global _ROOT, _DIRS, _FILES, _SEED
    parent = os.path.dirname(root) or "."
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
    return {"count": count, "mean_name_length": sum(p[1] for p in parts) / max(count, 1),
            "total_bytes": sum(p[2] for p in parts)}


CHAIN_FILE_SIZE = 4096


def chain_root(cache_dir, depth):
    return os.path.join(cache_dir, f"chain-{depth}")


def build_chain(root, depth):
    """A chain of `depth` directories named `d`, one inside the other, below root, and one file
    `f` at the bottom. Its path is far beyond PATH_MAX, so it is built one directory at a time
    from descriptors."""
    return cached(root, {"kind": "chain", "depth": depth, "size": CHAIN_FILE_SIZE},
                  lambda r: _fill_chain(r, depth))


def _fill_chain(root, depth):
    print(f"building a chain of {depth:,} directories under {root} ...", flush=True)
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = inner
        f = os.open("f", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644, dir_fd=fd)
        os.ftruncate(f, CHAIN_FILE_SIZE)
        os.close(f)
    finally:
        os.close(fd)
    return {"count": 1, "mean_name_length": 2 * depth + 1, "total_bytes": CHAIN_FILE_SIZE}


REST = "rest"  # the directory of the loop-first tree that holds the files


def loop_first_root(cache_dir, files, dirs):
    return os.path.join(cache_dir, f"loop-first-{files}-in-{dirs}")


def build_loop_first(root, files, dirs):
    """A root that lists first a directory holding a symbolic link to itself (`loop`, which
    ends a scan with -3 at once), and then the directory `rest` with `files` files in `dirs`
    directories. Scanning root/rest alone reads the same inodes without the loop."""
    params = {"kind": "loop-first", "version": 1, "files": files, "dirs": dirs}
    return cached(root, params, lambda r: _fill_loop_first(r, files, dirs))


def _fill_loop_first(root, files, dirs):
    os.mkdir(root)
    rest = {"params": {"files": files, "dirs": dirs},
            **_fill_tree(os.path.join(root, REST), files, dirs)}
    # The listing order is the directory's hash order, not the creation order: rename the loop's
    # directory until the root lists it first.
    loop_dir = os.path.join(root, "loop0")
    os.mkdir(loop_dir)
    os.symlink("loop", os.path.join(loop_dir, "loop"))
    for i in range(1, 200):
        if first_listed(root) == os.path.basename(loop_dir):
            break
        os.rename(loop_dir, os.path.join(root, f"loop{i}"))
        loop_dir = os.path.join(root, f"loop{i}")
    else:
        raise SystemExit(f"{root}: could not make the loop's directory the first listed")
    return {"loop_dir": os.path.basename(loop_dir), "rest": rest}


def first_listed(path):
    """The first entry the system lists in path (getdents order, as os.scandir reports it)."""
    with os.scandir(path) as it:
        return next(it).name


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

# The scan timed inside the process too, so the interpreter's startup is out of the figure.
TIMED = r"""
import sys, time, libpelmor
start = time.perf_counter()
status = libpelmor.populate_data(sys.argv[1])
elapsed = time.perf_counter() - start
print(status, libpelmor.get_file_count(), elapsed)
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

    def counting(self, t, threads=(), scandir_threads=()):
        """populate_data against find, fd and scandir-rs Count only; fd once more at each of
        `threads` (-j N), and scandir-rs at each of `scandir_threads` (RAYON_NUM_THREADS)."""
        everything = self.commands(t)
        cmds = {label: everything[label] for label in
                ("populate_data", "find", "fd", "scandir-rs Count") if label in everything}
        if self.fd:
            for n in threads:
                cmds[f"fd -j {n}"] = [self.fd, "-j", str(n), "-t", "f", "-S", "+0b", ".", t]
        if self.scandir_rs:
            for n in scandir_threads:
                cmds[f"scandir-rs Count, {n} threads"] = [
                    "env", f"RAYON_NUM_THREADS={n}", *everything["scandir-rs Count"]]
        cmds["python startup"] = everything["python startup"]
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


TIMER = "alternate"  # or "hyperfine" (--timer): each command's runs one after another


def timed(commands, runs, cold):
    if TIMER == "hyperfine":
        return hyperfine(commands, runs, warmup=0 if cold else 1,
                         prepare=["sh", "-c", f"sync; echo 3 > {DROP_CACHES}"] if cold else None)
    return alternate(commands, runs, warmup=0 if cold else 1,
                     before=drop_caches if cold else None)


def run_table(title, commands, runs, cpus, cold=False):
    """One scenario: alternate, print the table and the derived lines; returns the medians."""
    section(f"{title}, {cpus} CPU{'s' if cpus > 1 else ''}")
    times = timed(pin_all(cpus, commands), runs, cold)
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
    peers = [label for label in med if label.startswith(("scandir-rs Count", "fd"))]
    if not any(label.startswith("scandir-rs Count") for label in peers):
        print("populate_data / scandir-rs Count: skipped (scandir-rs missing)")
    for label in peers:
        print(f"populate_data / {label}: {med['populate_data'] / med[label]:.2f}x")
    return med


def memory(py, root, record, peers, runs=3, versus=None):
    """Peak RSS growth per record of each kind, median of `runs` alternated rounds, with its
    ratio to the os.scandir walk. versus: another interpreter whose libpelmor runs beside."""
    section(f"peak memory per record, {record['count']:,} files "
            f"(mean name {record['mean_name_length']:.1f} bytes), {runs} rounds alternated")
    print("RSS growth over the import (VmHWM - VmRSS before) per file; beyond the name: less the "
          "mean name length + 1")
    kinds = {"libpelmor": (py, "libpelmor")}
    if versus:
        kinds["libpelmor B"] = (versus, "libpelmor")
        where = first_line([versus, "-c", "import libpelmor; print(libpelmor.__file__)"])
        print(f"libpelmor B: {where} ({versus})")
    kinds["os.scandir walk"] = (py, "os.scandir walk")
    if peers.scandir_rs:
        kinds["scandir-rs Scandir"] = (py, "scandir-rs Scandir")
    labels = list(kinds)
    per = {label: [] for label in labels}
    for r in range(runs):
        for label in labels[r % len(labels):] + labels[:r % len(labels)]:
            interpreter, kind = kinds[label]
            out = subprocess.run([interpreter, "-c", MEMORY, root, kind, SCANDIR_WALK],
                                 capture_output=True, text=True, check=True)
            m = json.loads(out.stdout)
            per[label].append(m["growth"] / m["count"])
    name = record["mean_name_length"] + 1
    walk = median(per["os.scandir walk"])
    print(f"  {'':<20} {'per record':>12} {'beyond the name':>16} {'(min to max)':>16} "
          f"{'/ os.scandir walk':>18}")
    for label in labels:
        med = median(per[label])
        print(f"  {label:<20} {med:8.1f} bytes {med - name:10.1f} bytes "
              f"{min(per[label]) - name:7.1f} to {max(per[label]) - name:5.1f} "
              f"{med / walk:17.2f}x")


# --- deep chains and early failures: the scan on all CPUs against itself on one -----------


def parse_timed(run):
    """(status, records, seconds inside the call) from a TIMED run, or None for another."""
    fields = run.stdout.split()
    return (int(fields[0]), int(fields[1]), float(fields[2])) if len(fields) == 3 else None


def timed_table(commands, runs, warmup=1):
    """Alternate commands (TIMED scans and the interpreter's startup), print each one's status,
    records, median process wall time, median time inside the call and median peak RSS.
    Returns {label: {"wall", "call", "rss" (MiB), "status", "records"}}."""
    results = alternate_runs(commands, runs, warmup=warmup, capture=True)
    width = max(map(len, results))
    print(f"{'command':<{width}}  {'status':>6}  {'records':>9}  {'wall':>10}  {'in call':>10}  "
          f"{'peak RSS':>9}")
    figures = {}
    for label, values in results.items():
        parsed = [parse_timed(r) for r in values]
        m = usage_medians(values)
        row = {"wall": m.wall, "rss": m.maxrss_kib / 1024, "call": None, "status": None,
               "records": None}
        if parsed[0]:
            row.update(status=parsed[-1][0], records=parsed[-1][1],
                       call=median(p[2] for p in parsed))
        figures[label] = row
        status = "-" if row["status"] is None else row["status"]
        records = "-" if row["records"] is None else f"{row['records']:,}"
        call = "-" if row["call"] is None else f"{row['call'] * 1000:8.1f}ms"
        print(f"{label:<{width}}  {status:>6}  {records:>9}  {m.wall * 1000:8.1f}ms  {call:>10}  "
              f"{row['rss']:6.1f}MiB")
    return figures


def ratio(x):
    """0.85x, or 0.0043x: two significant digits where two decimals would round a small ratio
    to nothing."""
    return f"{x:.2f}x" if x >= 0.1 else f"{x:.2g}x"


def ratio_line(name, num, den):
    """'name: x.xxx in the call, y.yyx for the whole process' of two rows of timed_table."""
    calls = (f"{ratio(num['call'] / den['call'])} in the call, " if num["call"] and den["call"]
             else "")
    print(f"{name}: {calls}{ratio(num['wall'] / den['wall'])} for the whole process")


def both_cpus(all_cpus, argv_of):
    """{"all CPUs": argv, "one CPU": argv}, pinned to all allowed CPUs and to the first one."""
    return {"all CPUs": pinned(all_cpus, argv_of()), "one CPU": pinned(1, argv_of())}


def chains(py, roots, runs, all_cpus):
    """Each chain scanned on all CPUs and on one. Returns {depth: timed_table figures}."""
    out = {}
    for depth, root in roots.items():
        section(f"chain: {depth:,} directories deep, one file, warm; all {all_cpus} CPUs "
                f"against one (taskset -c {cpu_list(1)})")
        cmds = both_cpus(all_cpus, lambda: [py, "-c", TIMED, root])
        cmds["python startup"] = pinned(all_cpus, [py, "-c", "import libpelmor"])
        run_once(cmds["one CPU"])  # warms the cache; a run on all CPUs may take minutes
        fig = timed_table(cmds, runs, warmup=0)
        ratio_line("all CPUs / one CPU", fig["all CPUs"], fig["one CPU"])
        print(f"peak RSS: {fig['all CPUs']['rss']:.1f} MiB on all CPUs, "
              f"{fig['one CPU']['rss']:.1f} MiB on one; the interpreter alone "
              f"{fig['python startup']['rss']:.1f} MiB")
        out[depth] = fig
    return out


OPENS = ("open", "openat", "openat2")


def syscalls(py, chain_roots, tree, all_cpus, peers):
    """openat calls of each chain's scan on all CPUs and on one, less the interpreter's startup;
    then, over the 1M tree on all CPUs, each command's most frequent system calls per file.
    Returns {depth: {"all CPUs": n, "one CPU": n}}."""
    startup = sum(syscall_counts(pinned(all_cpus, [py, "-c", "import libpelmor"]),
                                 OPENS).values())
    out = {}
    for depth, root in chain_roots.items():
        section(f"syscalls: open, openat and openat2 calls (strace -f -c), chain of {depth:,} "
                f"directories, less the {startup} of the interpreter's startup")
        out[depth] = {}
        for label, argv in both_cpus(all_cpus, lambda: [py, "-c", CHECK, root]).items():
            counts = syscall_counts(argv, OPENS)
            net = sum(counts.values()) - startup
            out[depth][label] = net
            print(f"{label:<9} {net:9,}  ({net / depth:.2f} per directory; "
                  + ", ".join(f"{c} {n:,}" for c, n in counts.items()) + " in all)")
    if tree:
        root, record = tree
        files = record["count"]
        section(f"syscalls: system calls per file over {describe(record)}, warm, all {all_cpus} "
                f"CPUs (strace -f -c; strace slows every call, so no times)")
        base = syscall_counts(pinned(all_cpus, [py, "-c", "import libpelmor"]))
        cmds = peers.counting(root)
        del cmds["python startup"]
        counts = {label: syscall_counts(pinned(all_cpus, argv)) for label, argv in cmds.items()}
        net = dict(counts)
        for label in ("populate_data", "scandir-rs Count"):
            if label in net:
                net[label] = {c: n - base.get(c, 0) for c, n in net[label].items()}
        top = sorted({c for per in net.values() for c in per},
                     key=lambda c: -max(per.get(c, 0) for per in net.values()))[:12]
        width = max(map(len, top + ["total"]))
        print("the Python commands less the interpreter's startup")
        print(f"{'per file':<{width}}" + "".join(f"{label:>18}" for label in net))
        for c in top + ["total"]:
            print(f"{c:<{width}}" + "".join(
                f"{(sum(per.values()) if c == 'total' else per.get(c, 0)) / files:18.3f}"
                for per in net.values()))
    return out


def early_failure(py, root, record, runs, all_cpus):
    """The loop-first tree against its rest alone, on one CPU and on all. Returns
    {"one CPU": ratio, "all CPUs": ratio} of the times inside the call."""
    rest = os.path.join(root, REST)
    first = first_listed(root)
    section(f"early failure: {root} lists {first!r} first (a link loop inside), then "
            f"{REST!r}: {describe(record['rest'])}; against {REST!r} alone, warm")
    if first != record["loop_dir"]:
        print(f"(the root now lists {first!r} first, not {record['loop_dir']!r})")
    cmds = {}
    for n, name in ((1, "one CPU"), (all_cpus, "all CPUs")):
        cmds[f"loop first, {name}"] = pinned(n, [py, "-c", TIMED, root])
        cmds[f"rest alone, {name}"] = pinned(n, [py, "-c", TIMED, rest])
    cmds["python startup"] = pinned(all_cpus, [py, "-c", "import libpelmor"])
    fig = timed_table(cmds, runs)
    out = {}
    for name in ("one CPU", "all CPUs"):
        num, den = fig[f"loop first, {name}"], fig[f"rest alone, {name}"]
        ratio_line(f"loop first / rest alone, {name}", num, den)
        out[name] = num["call"] / den["call"] if num["call"] and den["call"] else None
    return out


def rayon_threads(py, root, n):
    """Whether scandir-rs runs n threads under RAYON_NUM_THREADS=n (it has no thread option)."""
    seen = peak_threads(["env", f"RAYON_NUM_THREADS={n}", py, "-c",
                         f"import scandir_rs; scandir_rs.Count({root!r}).collect()"])
    return seen, seen >= n


def cold_threads(py, peers, root, record, runs, all_cpus):
    """The 1M tree cold: populate_data (it picks its own thread count) against find, fd at 1, 2
    and 4 times the CPU count of threads, and scandir-rs Count the same where RAYON_NUM_THREADS
    sets its threads."""
    if not can_drop_caches():
        section("cold-threads: skipped (cannot write /proc/sys/vm/drop_caches: not root, or "
                "/proc/sys is read-only)")
        return
    threads = [all_cpus, 2 * all_cpus, 4 * all_cpus]
    seen = peak_threads(pinned(all_cpus, [py, "-c", CHECK, root]))
    print(f"\npopulate_data ran up to {seen} threads (warm, sampled from /proc)")
    scandir_threads = []
    if peers.scandir_rs:
        found = [rayon_threads(py, root, n) for n in threads[1:]]
        print("scandir-rs Count under RAYON_NUM_THREADS=" + ", ".join(
            f"{n}: up to {s} threads" for n, (s, _) in zip(threads[1:], found)))
        if all(ok for _, ok in found):
            scandir_threads = threads[1:]
        else:
            print("(RAYON_NUM_THREADS does not set its threads: scandir-rs Count runs once)")
    cmds = peers.counting(root, threads=threads[1:], scandir_threads=scandir_threads)
    return run_table(f"cold-threads: {describe(record)}, page cache dropped before every run; "
                     f"fd and scandir-rs also at {threads[1]} and {threads[2]} threads",
                     cmds, runs, all_cpus, cold=True)


def warm_time(py, peers, root, record, runs, all_cpus):
    """The 1M tree warm, with the user and system time of each process (its rusage)."""
    section(f"warm-time: {describe(record)}, warm, all {all_cpus} CPUs: wall, user and system "
            f"time as /usr/bin/time reports them")
    cmds = pin_all(all_cpus, peers.counting(root))
    med = report_usage(alternate_runs(cmds, runs), ["scandir-rs Count", "find"])
    scan, start = med["populate_data"], med["python startup"]
    print(f"populate_data less the interpreter's startup: wall {scan.wall - start.wall:.3f}s, "
          f"user {scan.user - start.user:.3f}s, system {scan.system - start.system:.3f}s")
    return med


def summary(figures):
    """The few lines that say where the walk stands on chains and early failures."""
    if not figures:
        return
    section("summary")
    opens = figures.get("syscalls", {})
    for depth, per in opens.items():
        print(f"chain {depth}: openat calls {per['all CPUs']:,} (all CPUs), "
              f"{per['one CPU']:,} (one CPU), less the interpreter's startup; "
              f"{max(per.values()) / depth:.2f} per directory")
    for depth, fig in figures.get("chain", {}).items():
        a, o = fig["all CPUs"], fig["one CPU"]
        print(f"chain {depth}: wall {a['wall']:.2f} s all / {o['wall']:.2f} s one "
              f"({ratio(a['wall'] / o['wall'])}), peak RSS {a['rss']:.1f} MiB all / "
              f"{o['rss']:.1f} MiB one")
    if "early" in figures:
        e = figures["early"]
        print("early failure: time ratio vs rest-alone, in the call: "
              + ", ".join(f"{ratio(e[k])} ({k})" if e[k] is not None else f"- ({k})"
                          for k in ("one CPU", "all CPUs")))


SCENARIOS = ["warm-1m", "cold-1m", "flat", "cold-flat", "cpus", "memory", "warm-10m", "chain",
             "syscalls", "early-failure", "cold-threads", "warm-time", "targets"]
# The chains, their openat calls and the early failure, with the short summary.
TARGETS = ["chain", "syscalls", "early-failure"]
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
    ap.add_argument("--chain-depths", default="1000,20000", help="for the chain scenario")
    ap.add_argument("--chain-runs", type=int, default=3, help="timed rounds of the chains")
    ap.add_argument("--syscall-depths", default="1000", help="chains for the syscalls scenario")
    ap.add_argument("--loop-files", type=int, default=200_000,
                    help="files beside the loop of the early-failure tree")
    ap.add_argument("--loop-dirs", type=int, default=4_000)
    ap.add_argument("--memory-runs", type=int, default=3, help="rounds of the memory scenario")
    ap.add_argument("--versus", metavar="PYTHON",
                    help="memory: also the libpelmor installed in this interpreter, alternated")
    ap.add_argument("--timer", choices=("alternate", "hyperfine"), default="alternate",
                    help="for the tables of find, fd and scandir-rs: alternate the commands "
                         "round by round, or hand them to hyperfine, one command's runs after "
                         "another")
    args = ap.parse_args()
    global TIMER
    TIMER = args.timer
    scenarios = args.scenario or list(DEFAULT_SCENARIOS)
    if "targets" in scenarios:
        scenarios[scenarios.index("targets"):scenarios.index("targets") + 1] = [
            t for t in TARGETS if t not in scenarios]
        full_syscalls = False
    else:
        full_syscalls = "syscalls" in scenarios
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
    one_million = {"warm-1m", "cold-1m", "cpus", "memory", "cold-threads", "warm-time"}
    if one_million & set(scenarios) or full_syscalls:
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

    depths = sorted({int(d) for d in args.chain_depths.split(",")} if "chain" in scenarios
                    else set())
    syscall_depths = sorted({int(d) for d in args.syscall_depths.split(",")}
                            if "syscalls" in scenarios else set())
    chain_roots = {}
    for depth in sorted(set(depths) | set(syscall_depths)):
        chain_roots[depth] = chain_root(args.cache_dir, depth)
        build_chain(chain_roots[depth], depth)
    if "early-failure" in scenarios:
        loop_root = loop_first_root(args.cache_dir, args.loop_files, args.loop_dirs)
        loop_record = build_loop_first(loop_root, args.loop_files, args.loop_dirs)
        check_tree(py, os.path.join(loop_root, REST), loop_record["rest"])

    all_cpus = len(os.sched_getaffinity(0))
    figures = {}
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
                    memory(py, trees[key], records[key], peers, args.memory_runs,
                           args.versus)
        elif scenario == "chain":
            figures["chain"] = chains(py, {d: chain_roots[d] for d in depths}, args.chain_runs,
                                      all_cpus)
        elif scenario == "syscalls":
            figures["syscalls"] = syscalls(
                py, {d: chain_roots[d] for d in syscall_depths},
                (trees["1m"], records["1m"]) if full_syscalls else None, all_cpus, peers)
        elif scenario == "early-failure":
            figures["early"] = early_failure(py, loop_root, loop_record, args.runs, all_cpus)
        elif scenario == "cold-threads":
            cold_threads(py, peers, trees["1m"], records["1m"], args.cold_runs, all_cpus)
        elif scenario == "warm-time":
            warm_time(py, peers, trees["1m"], records["1m"], args.runs, all_cpus)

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
    summary(figures)


if __name__ == "__main__":
    main()
