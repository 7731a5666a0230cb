"""Calls in flight: populate_data against a floor walk and scandir-rs on slow and network file
systems (bench/latencyfs), on a server that serves only so many calls at once, and on local disk.

    python bench/inflight.py [--scenario latency|slow|fast|capped|cold|warm ...] [--runs 3]
                             [--delay-us 200] [--max-calls 32] [--floor-threads N,64,256]
                             [--cache-dir /tmp/pelmor-bench] [--files 200000 --dirs 2001]
                             [--slow-files 50000 --slow-dirs 501]
                             [--big-files 1000000 --big-dirs 20000]

Scenarios (default: all), every command a whole process, the commands alternated round by round
with the order rotated, medians of --runs rounds:
  latency  bench/scan.py's tree of 200,000 files in 2,001 directories (--files, --dirs) through
           latencyfs at --delay-us (200) a metadata call;
  slow     the same at 1 ms a call (--slow-delay-us), on a smaller tree of the same layout,
           50,000 files in 501 directories (--slow-files, --slow-dirs);
  fast     the same at 50 us a call (--fast-delay-us), on the 200,000-file tree;
  capped   latency's tree and delay on a server that serves --max-calls (32) calls at once;
           also the most threads the populate_data process ran, sampled from /proc, against
           the most it runs on the same tree on local disk;
  cold     the 1,000,000-file tree in 20,000 directories (--big-files, --big-dirs) on local
           disk, the page cache dropped before every run (needs root);
  warm     the same tree warm (one round of warm-up first), and populate_data's peak RSS per
           record beyond the name.
The commands: `python -c 'import libpelmor; libpelmor.populate_data(T)'` (it also prints the
count, checked against the tree's), bench/floor/floor_walk at each of --floor-threads (default:
the CPU count, 64 and 256; it prints its count, checked too) and scandir-rs `Count(T).collect()`
at its own default of threads. Each target is printed as met or NOT met.

latencyfs and floor_walk are built into --cache-dir/bin; latencyfs needs libfuse3-dev,
pkg-config and fuse3 (`apt-get install libfuse3-dev pkg-config fuse3`), /dev/fuse and root (or a
user FUSE allows to mount). Each mount is unmounted however the run ends, Ctrl-C included.
scandir-rs: `pip install -r bench/requirements.txt` into the interpreter that runs this script.
"""

import argparse
import os
import subprocess
import sys

from common import (alternate_runs, can_drop_caches, drop_caches, first_line, median,
                    print_machine, section, thread_counts, usage_medians)
from latency_mount import LatencyMount, build_c, build_latencyfs, exit_on_signals
from scan import build_tree, tree_root

# The process's own peak RSS (VmHWM, kB) printed last: the rusage a parent gets for its child
# counts the parent's pages from before the exec as well.
HWM = "print(*[l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')])"
SCAN = ("import sys, libpelmor; status = libpelmor.populate_data(sys.argv[1]); "
        "print(status, libpelmor.get_file_count(), libpelmor.get_total_bytes(), end=' '); "
        + HWM)
COUNT = ("import sys, scandir_rs; s = scandir_rs.Count(sys.argv[1]).collect(); "
         "print(s.files)")
STARTUP = "import libpelmor; " + HWM

POPULATE, SCANDIR_RS, STARTUP_LABEL = "populate_data", "scandir-rs Count", "python startup"
FLOOR_BEST = "the floor's best"

# scenario: (populate_data / the floor's best at most, populate_data / scandir-rs at most)
TARGETS = {"latency": (1.25, 0.5), "slow": (1.25, 0.5), "fast": (1.25, 0.5),
           "capped": (1.1, None), "cold": (1.1, None), "warm": (1.5, 0.5)}
BYTES_PER_RECORD = 48  # peak RSS per record beyond the name, at most (warm)


def floor_label(threads):
    return f"floor_walk, {threads} threads"


def commands_for(py, floor, tree, floor_threads, scandir_rs, startup=False):
    commands = {POPULATE: [py, "-c", SCAN, tree]}
    for n in floor_threads:
        commands[floor_label(n)] = [floor, tree, str(n)]
    if scandir_rs:
        commands[SCANDIR_RS] = [py, "-c", COUNT, tree]
    if startup:
        commands[STARTUP_LABEL] = [py, "-c", STARTUP]
    return commands


def check_counts(results, record):
    """Every run's count against the tree's: populate_data's status, files and bytes, the
    floor's files and bytes, scandir-rs's files."""
    want = {POPULATE: f"0 {record['count']} {record['total_bytes']}",
            SCANDIR_RS: f"{record['count']}"}
    for label, runs in results.items():
        expected = want.get(label, f"{record['count']} {record['total_bytes']}")
        if label == STARTUP_LABEL:
            continue
        for run in runs:
            got = run.stdout.split()[:len(expected.split())]
            if got != expected.split():
                raise SystemExit(f"{label} printed {run.stdout.strip()!r}; the tree holds "
                                 f"{expected!r} (populate_data: status, files, bytes)")


def table(results, baselines):
    """Median wall, user and system time and the cores kept busy of each command, and its wall
    time over each of baselines; returns {label: medians as one Run}."""
    width = max(map(len, results))
    print(f"  {'command':<{width}}  {'wall':>9}  {'user':>8}  {'system':>8}  {'cores':>5}"
          + "".join(f"  {'/ ' + b:>{len(b) + 2}}" for b in baselines))
    med = {label: usage_medians(runs) for label, runs in results.items()}
    for label, m in med.items():
        print(f"  {label:<{width}}  {m.wall:8.3f}s  {m.user:7.3f}s  {m.system:7.3f}s  "
              f"{(m.user + m.system) / m.wall:5.1f}"
              + "".join(f"  {m.wall / med[b].wall:{len(b) + 1}.3f}x" for b in baselines))
    return med


def verdict(name, value, bound, unit="x"):
    met = "met" if value <= bound else "NOT met"
    shown = f"{value:.3f}" if isinstance(value, float) else f"{value}"
    print(f"  {name}: {shown}{unit}, target <= {bound}{unit}: {met}")


def run_scenario(title, commands, runs, record, scenario, warmup, before=None):
    """Alternate the commands, print the table and the targets; returns the runs, their medians
    and the label of the floor's best."""
    section(title)
    results = alternate_runs(commands, runs, warmup=warmup, before=before, capture=True)
    check_counts(results, record)
    floors = [label for label in results if label.startswith("floor_walk")]
    best = min(floors, key=lambda label: median([r.wall for r in results[label]]))
    baselines = [best] + ([SCANDIR_RS] if SCANDIR_RS in results else [])
    print(f"({FLOOR_BEST}: {best}; every count checked against the tree's)")
    med = table(results, baselines)
    floor_bound, scandir_bound = TARGETS[scenario]
    verdict(f"populate_data / {FLOOR_BEST} ({best})", med[POPULATE].wall / med[best].wall,
            floor_bound)
    if scandir_bound is not None:
        if SCANDIR_RS in med:
            verdict(f"populate_data / {SCANDIR_RS}", med[POPULATE].wall / med[SCANDIR_RS].wall,
                    scandir_bound)
        else:
            print(f"  populate_data / {SCANDIR_RS}: not measured (scandir-rs missing), target "
                  f"<= {scandir_bound}x")
    elif SCANDIR_RS in med:
        print(f"  populate_data / {SCANDIR_RS} (no target here): "
              f"{med[POPULATE].wall / med[SCANDIR_RS].wall:.3f}x")
    return results, med, best


def scenario_mount(args, ctx, scenario, delay_us, files, dirs, max_calls=None):
    source = tree_root(args.cache_dir, files, dirs)
    record = build_tree(source, files, dirs)
    capped = f", at most {max_calls} calls at once" if max_calls else ""
    mount = LatencyMount(ctx["latencyfs"], source, delay_us, max_calls=max_calls)
    with mount as point:
        commands = commands_for(ctx["py"], ctx["floor"], point, args.floor_threads,
                                ctx["scandir_rs"])
        smaller = (f" (a smaller tree than latency's {args.files:,} files, so that a round "
                   f"takes less time)" if files < args.files else "")
        title = (f"{scenario}: {record['count']:,} files in {dirs:,} directories{smaller}, "
                 f"{source} through latencyfs at {point}, {delay_us} us a metadata call{capped}; "
                 f"{args.runs} rounds, one run of each command a round, rotated")
        # The caches are off on the mount: a warm-up would only warm the source, which the
        # count check below does on local disk.
        run_once_local(ctx, source, record)
        run_scenario(title, commands, args.runs, record, scenario, warmup=0)
        if max_calls:
            # Threads past the cap can only wait for a call to be served; the crew may try
            # more for a moment, to see whether they pay.
            seen = thread_counts([ctx["py"], "-c", SCAN, point])
            local = max(thread_counts([ctx["py"], "-c", SCAN, source]))
            most_of = int(median(seen))
            print(f"  populate_data's threads (sampled from /proc every 2 ms): {most_of} for most "
                  f"of the walk (the median), {max(seen)} at most, on the mount; {local} at most "
                  f"on local disk (the same tree)")
            verdict(f"threads waiting beyond the cap of {max_calls} (the median's), against the "
                    f"cap", max(0, most_of - max_calls), max_calls, unit="")
        print(f"  latencyfs's threads at the end (libfuse keeps each worker it starts, so "
              f"this is the most it had): {mount.daemon_threads()}")


def run_once_local(ctx, source, record):
    """One populate_data and one floor walk on the source itself: its pages and inodes cached
    for the daemon, and both counts checked."""
    want = [str(record["count"]), str(record["total_bytes"])]
    for argv, first in (([ctx["py"], "-c", SCAN, source], 1), ([ctx["floor"], source, "1"], 0)):
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split()
        if out[first:first + 2] != want:
            raise SystemExit(f"{argv} counted {out} on {source}; the tree holds "
                             f"{record['count']} files, {record['total_bytes']} bytes")


def scenario_local(args, ctx, scenario):
    tree = tree_root(args.cache_dir, args.big_files, args.big_dirs)
    record = build_tree(tree, args.big_files, args.big_dirs)
    cold = scenario == "cold"
    if cold and not can_drop_caches():
        section("cold: skipped (cannot write /proc/sys/vm/drop_caches: not root, or /proc/sys "
                "is read-only)")
        return
    commands = commands_for(ctx["py"], ctx["floor"], tree, args.floor_threads, ctx["scandir_rs"],
                            startup=not cold)
    how = ("the page cache, dentries and inodes dropped before every run" if cold
           else "warm, one round of warm-up first")
    title = (f"{scenario}: {record['count']:,} files in {args.big_dirs:,} directories, {tree} "
             f"on local disk, {how}; {args.runs} rounds, one run of each command a round, "
             f"rotated")
    results, med, best = run_scenario(title, commands, args.runs, record, scenario,
                                warmup=0 if cold else 1, before=drop_caches if cold else None)
    if not cold:
        scan = med[POPULATE].wall - med[STARTUP_LABEL].wall
        print(f"  (for scale, no target: populate_data less the interpreter's startup, "
              f"{scan:.3f}s, is {scan / med[best].wall:.3f}x the floor's best)")
        memory(results, record)


def memory(results, record):
    """populate_data's peak RSS over the interpreter's (the `import libpelmor` process), less
    the names' bytes, per record: each process's VmHWM, as it printed it."""
    peak = median([int(r.stdout.split()[-1]) for r in results[POPULATE]]) * 1024
    base = median([int(r.stdout.split()[-1]) for r in results[STARTUP_LABEL]]) * 1024
    names = record["mean_name_length"] * record["count"]
    per = (peak - base - names) / record["count"]
    print(f"  populate_data's peak RSS {peak / 2**20:.1f} MiB, the interpreter's with the "
          f"module imported {base / 2**20:.1f} MiB, the names {names / 2**20:.1f} MiB "
          f"({record['mean_name_length']:.1f} bytes a name, without a terminator), "
          f"{record['count']:,} records")
    verdict("peak RSS per record beyond the name", per, BYTES_PER_RECORD, unit=" B")


def cpu_model():
    out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def parse_threads(text):
    counts = []
    for item in text.split(","):
        n = len(os.sched_getaffinity(0)) if item.strip() in ("cpus", "N") else int(item)
        if n not in counts:
            counts.append(n)
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenario", action="append", choices=list(TARGETS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--delay-us", type=int, default=200, help="latency and capped")
    ap.add_argument("--slow-delay-us", type=int, default=1000)
    ap.add_argument("--fast-delay-us", type=int, default=50)
    ap.add_argument("--max-calls", type=int, default=32, help="capped: calls served at once")
    ap.add_argument("--floor-threads", type=parse_threads, default=parse_threads("N,64,256"),
                    help="comma-separated; N is the CPU count (default N,64,256)")
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--dirs", type=int, default=2_001)
    ap.add_argument("--slow-files", type=int, default=50_000)
    ap.add_argument("--slow-dirs", type=int, default=501)
    ap.add_argument("--big-files", type=int, default=1_000_000)
    ap.add_argument("--big-dirs", type=int, default=20_000)
    args = ap.parse_args()
    scenarios = args.scenario or list(TARGETS)
    os.makedirs(args.cache_dir, exist_ok=True)

    py = sys.executable
    scandir_rs = first_line([py, "-c", "import importlib.metadata as m, scandir_rs; "
                                       "print(m.version('scandir-rs'))"])
    ctx = {"py": py, "floor": build_c("floor", "floor_walk", args.cache_dir),
           "scandir_rs": scandir_rs}
    print_machine([args.cache_dir])
    print(f"CPU: {cpu_model()}, {len(os.sched_getaffinity(0))} CPUs (os.cpu_count(): "
          f"{os.cpu_count()})")
    print(f"scandir-rs: {scandir_rs or 'missing (pip install -r bench/requirements.txt), skipped'}")
    print(f"floor_walk threads: {', '.join(map(str, args.floor_threads))}")
    mounts = [s for s in scenarios if s not in ("cold", "warm")]
    if mounts:
        ctx["latencyfs"] = build_latencyfs(args.cache_dir)
        fuse = first_line(["pkg-config", "--modversion", "fuse3"]) or "unknown"
        print(f"latencyfs: libfuse {fuse}, the kernel's attribute and entry caches off; "
              f"file system of the mounts: fuse.latencyfs over {args.cache_dir}")
    with exit_on_signals():
        for scenario in scenarios:
            if scenario == "latency":
                scenario_mount(args, ctx, scenario, args.delay_us, args.files, args.dirs)
            elif scenario == "slow":
                scenario_mount(args, ctx, scenario, args.slow_delay_us, args.slow_files,
                               args.slow_dirs)
            elif scenario == "fast":
                scenario_mount(args, ctx, scenario, args.fast_delay_us, args.files, args.dirs)
            elif scenario == "capped":
                scenario_mount(args, ctx, scenario, args.delay_us, args.files, args.dirs,
                               max_calls=args.max_calls)
            else:
                scenario_local(args, ctx, scenario)


if __name__ == "__main__":
    main()
