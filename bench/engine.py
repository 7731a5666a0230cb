"""The engine's figures: `pelmor T --quiet` against one populate_data process, gdu and du, its
peak RSS, `--depth 3`, the export (when the command has one) and a latency file system.

    python bench/engine.py [--scenario time|memory|latency ...] [--runs 7] [--memory-runs 5]
                           [--latency-runs 3] [--delay-us 200] [--cache-dir /tmp/pelmor-bench]
                           [--files 1000000 --dirs 20000] [--usr /usr]

Scenarios (default: all three), every command a whole process, warm (the page cache holds the
tree: one round of warm-up comes first):
  time     on bench/scan.py's tree of 1,000,000 files in 20,000 directories (T) and on /usr:
           `pelmor T --quiet`, `python -c 'import libpelmor; libpelmor.populate_data(T)'`,
           `gdu -n -p -a -s T`, `du -sb --apparent-size T`, `pelmor T --quiet --depth 3` and,
           where `pelmor --help` lists `-o`, `pelmor T --quiet -o FILE` beside the peers'
           exports `gdu -p -o FILE T` and `ncdu -0 -o FILE T`; and, for scale, the start-up
           alone: `pelmor --version`. --runs rounds of
           hyperfine, two runs of each command a round, the order rotated round by round;
           medians, ratios and the targets;
  memory   the peak RSS of `pelmor T --quiet` (and of the export) against one populate_data
           process, from `/usr/bin/time -v` (its maximum resident set size), alternated,
           medians of --memory-runs;
  latency  a tree of 200,000 files in 2,001 directories (--latency-files, --latency-dirs)
           mounted through bench/latencyfs (a read-only FUSE passthrough that sleeps --delay-us
           in each metadata call, with the kernel's caches off), `pelmor M --quiet` against one
           populate_data process on the mount M: --latency-runs rounds of one run each. The file
           system is built into --cache-dir/bin, mounted for the scenario and unmounted however
           it ends (fusermount3 -u, lazily if that fails).

Peers: hyperfine, gdu, ncdu, GNU du and GNU time (`apt-get install hyperfine gdu ncdu time`);
latency needs libfuse3-dev, pkg-config and fuse3 (`apt-get install libfuse3-dev pkg-config
fuse3`), /dev/fuse and root (or a user FUSE allows to mount).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from common import median, print_machine, section
from latency_mount import LatencyMount, build_latencyfs, exit_on_signals
from scan import build_tree, tree_root
from survey import pelmor_command, rounds

SCAN = "import sys, libpelmor; libpelmor.populate_data(sys.argv[1])"

# (numerator, denominator, bound): the time targets, as ratios of medians.
TIME_TARGETS = [("pelmor", "populate_data", 1.0), ("pelmor", "gdu -n -p -a -s", 0.4),
                ("pelmor", "du -sb --apparent-size", 0.12), ("pelmor --depth 3", "pelmor", 1.1),
                ("pelmor -o FILE", "pelmor", 2.0)]
# (numerator, denominator): ratios printed for scale, without a target.
TIME_CONTEXT = [("pelmor -o FILE", "gdu -p -o FILE"), ("pelmor -o FILE", "ncdu -0 -o FILE")]
MEMORY_TARGETS = [("pelmor", "populate_data", 0.5), ("pelmor -o FILE", "populate_data", 0.5)]


def has_export(pelmor):
    """Whether this pelmor has the export to a file (`-o FILE` in its help)."""
    help_text = subprocess.run([pelmor, "--help"], capture_output=True, text=True).stdout
    return re.search(r"(^|[\s\[])-o[ ,]", help_text) is not None


def commands_for(py, pelmor, tree, out_dir, export):
    """{label: argv} of the commands timed on tree; the export writes into out_dir."""
    commands = {"pelmor": [pelmor, tree, "--quiet"],
                "populate_data": [py, "-c", SCAN, tree],
                "gdu -n -p -a -s": ["gdu", "-n", "-p", "-a", "-s", tree],
                "du -sb --apparent-size": ["du", "-sb", "--apparent-size", tree],
                "pelmor --depth 3": [pelmor, tree, "--quiet", "--depth", "3"],
                # No walk: the interpreter's start and the command's imports, for scale.
                "pelmor --version": [pelmor, "--version"]}
    if export:
        commands["pelmor -o FILE"] = [pelmor, tree, "--quiet", "-o",
                                      os.path.join(out_dir, "export.json")]
        # The peers' exports of the same format, for scale (no target).
        commands["gdu -p -o FILE"] = ["gdu", "-p", "-o", os.path.join(out_dir, "gdu.json"), tree]
        commands["ncdu -0 -o FILE"] = ["ncdu", "-0", "-o", os.path.join(out_dir, "ncdu.json"),
                                       tree]
    missing = [k for k, v in commands.items() if not shutil.which(v[0])]
    for label in missing:
        print(f"(skipping {label}: {commands.pop(label)[0]} is not installed)")
    return commands


def print_ratios(values, targets, unit):
    """Each target's ratio of medians, and whether it is met; a TODO where a side is missing."""
    for num, den, bound in targets:
        if num not in values or den not in values:
            print(f"  {num} / {den}: TODO, not measured ({num if num not in values else den}"
                  f" missing), target <= {bound}x")
            continue
        ratio = median(values[num]) / median(values[den])
        verdict = "met" if ratio <= bound else "NOT met"
        print(f"  {num} / {den} ({unit}): {ratio:.3f}x, target <= {bound}x: {verdict}")


def scenario_time(py, pelmor, trees, runs, out_dir, export):
    for tree in trees:
        commands = commands_for(py, pelmor, tree, out_dir, export)
        section(f"time, {tree}, warm: {runs} rounds of hyperfine, 2 runs of each command a "
                f"round, the order rotated")
        for label, argv in commands.items():
            print(f"  {label}: {shlex.join(argv)}")
        times = rounds(commands, runs)
        width = max(map(len, times))
        base = median(times["populate_data"])
        print(f"{'command':<{width}}  {'median':>9}  {'min':>9}  {'max':>9}  / populate_data")
        for label, values in times.items():
            print(f"{label:<{width}}  {median(values):8.3f}s  {min(values):8.3f}s  "
                  f"{max(values):8.3f}s  {median(values) / base:13.2f}x")
        print_ratios(times, TIME_TARGETS, "time")
        for num, den in TIME_CONTEXT:
            if num in times and den in times:
                print(f"  {num} / {den} (time, no target): "
                      f"{median(times[num]) / median(times[den]):.3f}x")


def peak_rss_kib(argv):
    """The maximum resident set size of one run of argv, as `/usr/bin/time -v` prints it."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as log:
        subprocess.run(["/usr/bin/time", "-v", "-o", log.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in log:
            if line.strip().startswith("Maximum resident set size (kbytes):"):
                return int(line.split(":")[1])
    raise SystemExit(f"/usr/bin/time -v printed no maximum resident set size for {argv}")


def scenario_memory(py, pelmor, tree, runs, out_dir, export):
    commands = {k: v for k, v in commands_for(py, pelmor, tree, out_dir, export).items()
                if k in ("pelmor", "populate_data", "pelmor -o FILE")}
    section(f"peak RSS, {tree}, warm: /usr/bin/time -v, {runs} rounds alternated, medians")
    labels = list(commands)
    rss = {label: [] for label in labels}
    for r in range(runs):
        for label in labels[r % len(labels):] + labels[:r % len(labels)]:
            rss[label].append(peak_rss_kib(commands[label]))
    for label, values in rss.items():
        print(f"{label:<16} {median(values) / 1024:8.1f} MiB  (min {min(values) / 1024:.1f}, "
              f"max {max(values) / 1024:.1f})")
    print_ratios(rss, MEMORY_TARGETS, "peak RSS")


def scenario_latency(py, pelmor, cache_dir, files, dirs, delay_us, runs):
    source = tree_root(cache_dir, files, dirs)
    record = build_tree(source, files, dirs)
    binary = build_latencyfs(cache_dir)
    with exit_on_signals(), LatencyMount(binary, source, delay_us) as point:
        section(f"latency file system: {source} ({record['count']:,} files in {dirs:,} "
                f"directories) through latencyfs at {point}, {delay_us} us a metadata call, "
                f"warm: {runs} rounds of hyperfine, one run of each command a round, rotated")
        commands = {"pelmor": [pelmor, point, "--quiet"], "populate_data": [py, "-c", SCAN, point]}
        times = rounds(commands, runs, per_round=1)
        for label, values in times.items():
            print(f"{label:<14} {median(values):8.3f}s  (min {min(values):.3f}, "
                  f"max {max(values):.3f})")
        print_ratios(times, TIME_TARGETS[:1], "time")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenario", action="append", choices=("time", "memory", "latency"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--memory-runs", type=int, default=5)
    ap.add_argument("--latency-runs", type=int, default=3)
    ap.add_argument("--delay-us", type=int, default=200)
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    ap.add_argument("--latency-files", type=int, default=200_000)
    ap.add_argument("--latency-dirs", type=int, default=2_001)
    ap.add_argument("--usr", default="/usr", help="the second tree of the time scenario")
    args = ap.parse_args()
    scenarios = args.scenario or ["time", "memory", "latency"]
    py, pelmor = sys.executable, pelmor_command()
    tree = tree_root(args.cache_dir, args.files, args.dirs)
    record = build_tree(tree, args.files, args.dirs)
    print_machine([tree, args.usr])
    print(subprocess.run(["lscpu"], capture_output=True, text=True).stdout.strip())
    print(f"nproc: {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()}")
    print(f"tree: {record['count']:,} files in {args.dirs:,} directories, {tree}")
    export = has_export(pelmor)
    print(f"pelmor -o FILE: {'present' if export else 'TODO: not in this pelmor --help'}")
    with tempfile.TemporaryDirectory(prefix="pelmor-engine-") as out_dir:
        for name in scenarios:
            if name == "time":
                scenario_time(py, pelmor, [tree, args.usr], args.runs, out_dir, export)
            elif name == "memory":
                scenario_memory(py, pelmor, tree, args.memory_runs, out_dir, export)
            else:
                scenario_latency(py, pelmor, args.cache_dir, args.latency_files,
                                 args.latency_dirs, args.delay_us, args.latency_runs)


if __name__ == "__main__":
    main()
