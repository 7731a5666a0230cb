"""Line-count benchmark: line_count against `wc -l`.

    python bench/lines.py [--scenario warm|cold|small-files|threads ...] [--mib 2048]
                          [--runs 7] [--cold-runs 3] [--cpu-counts 1,2,4,all]
                          [--cache-dir /tmp/pelmor-bench] [--versus PYTHON] [--realtime]

Scenarios (default: all four):
  warm         a text file of varied line lengths (2 GiB by default; empty lines to 2 KiB ones),
               page cache warm, at 1, 2, 4 and all CPUs: `python -c "...line_count(F)"` against
               `wc -l F` (and, at all CPUs, a plain Python loop over the file);
  cold         the same with the page cache dropped before every run (`sync; echo 3 >
               /proc/sys/vm/drop_caches`), which needs root; skipped otherwise;
  small-files  every regular file below /usr/include counted in one Python loop
               (`for p in paths: line_count(p)`) against
               `find /usr/include -type f -print0 | xargs -0 wc -l`;
  threads      four Python threads, each counting a quarter of a list of 12,000 small files
               (--thread-files), against one thread over the same files: as whole processes,
               less the startup and listing, and timed inside the process from the threads'
               start to their join (the figure to compare: 4 threads / 1 thread). --versus PY
               runs the libpelmor of another interpreter beside, alternated.

Every command runs under `taskset -c 0-(n-1)`; with --realtime, also at real-time priority
(`chrt -f 1`, root only), ahead of the machine's other work, which on a shared machine comes
nearest to a quiet one. Each table gives medians of whole processes, alternated round by round,
and ratios. The generated files are cached under --cache-dir.
"""

import argparse
import os
import random
import shlex
import subprocess
import sys

from common import (alternate, alternate_runs, can_drop_caches, drop_caches, median,
                    parse_cpu_counts, pin_all, print_machine, realtime, report, section)

REALTIME = False  # --realtime: every command at SCHED_FIFO priority


def prepared(cpus, commands):
    """The commands pinned to the first `cpus` CPUs, and at real-time priority under
    --realtime."""
    commands = pin_all(cpus, commands)
    return realtime(commands) if REALTIME else commands


def build_file(path, mib, seed=7):
    """`mib` MiB of printable lines, exponentially distributed lengths up to 2 KiB."""
    size = mib << 20
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    print(f"generating {mib} MiB of text in {path} ...", flush=True)
    rng = random.Random(seed)
    chunk = bytearray()
    while len(chunk) < 1 << 20:
        length = min(int(rng.expovariate(1 / 60)), 2048)
        chunk += bytes(rng.randrange(32, 127) for _ in range(length)) + b"\n"
    chunk = bytes(chunk[: 1 << 20])
    with open(path + ".tmp", "wb") as f:
        for i in range(mib):
            # Rotate the chunk so block boundaries fall at different places in the lines.
            k = (i * 7919) % len(chunk)
            f.write(chunk[k:] + chunk[:k])
    os.replace(path + ".tmp", path)


def build_small_files(root, count, seed=11):
    """`count` text files of 0 to 16 KiB under root, built unless the marker matches."""
    marker = os.path.join(root, ".built")
    if os.path.exists(marker) and open(marker).read() == f"{count} {seed}":
        return
    print(f"generating {count} small files in {root} ...", flush=True)
    subprocess.run(["rm", "-rf", "--", root], check=True)
    os.makedirs(root)
    rng = random.Random(seed)
    text = bytearray()
    while len(text) < 1 << 20:
        text += bytes(rng.randrange(32, 127) for _ in range(min(int(rng.expovariate(1 / 50)), 400)))
        text += b"\n"
    for i in range(count):
        start, length = rng.randrange(len(text) - 16384), rng.randrange(16384)
        with open(os.path.join(root, f"small-{i:05d}.txt"), "wb") as f:
            f.write(text[start:start + length])
    with open(marker, "w") as f:
        f.write(f"{count} {seed}")


def expected_lines(path):
    """The module's rule: newlines, plus one for a last line without one."""
    with open(path, "rb") as f:
        data = f.read()
    return data.count(b"\n") + (bool(data) and not data.endswith(b"\n"))


SMALL_LOOP = r"""
import sys, libpelmor
line_count = libpelmor.line_count
with open(sys.argv[1], "rb") as f:
    paths = f.read().split(b"\0")[:-1]
if sys.argv[2] == "count":
    for p in paths:
        line_count(p)
"""

# Prints the total and the seconds from the first thread's start to the last one's join.
THREADS = r"""
import os, sys, threading, time, libpelmor
root, k = sys.argv[1], int(sys.argv[2])
paths = [os.path.join(root, n) for n in sorted(os.listdir(root)) if n.endswith(".txt")]
totals = [0] * k
def work(i):
    line_count = libpelmor.line_count
    totals[i] = sum(line_count(p) for p in paths[i * len(paths) // k:(i + 1) * len(paths) // k])
threads = [threading.Thread(target=work, args=(i,)) for i in range(k)]
start = time.perf_counter()
for t in threads:
    t.start()
for t in threads:
    t.join()
if k:
    print(sum(totals), time.perf_counter() - start)
"""


def table(title, commands, runs, cpus, baseline, cold=False):
    section(f"{title}, {cpus} CPU{'s' if cpus > 1 else ''}")
    times = alternate(prepared(cpus, commands), runs, warmup=0 if cold else 1,
                      before=drop_caches if cold else None)
    report(times, baseline)
    return {label: median(v) for label, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    scenarios_all = ["warm", "cold", "small-files", "threads"]
    ap.add_argument("--scenario", action="append", choices=scenarios_all,
                    help="repeat to run several; default: all")
    ap.add_argument("--mib", type=int, default=2048, help="size of the large file")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cold-runs", type=int, default=3)
    ap.add_argument("--cpu-counts", default="1,2,4,all")
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--small-dir", default="/usr/include", help="tree of the small-files case")
    ap.add_argument("--thread-files", type=int, default=12_000)
    ap.add_argument("--versus", metavar="PYTHON",
                    help="threads: also the libpelmor installed in this interpreter (B), "
                         "alternated with this one's (A)")
    ap.add_argument("--realtime", action="store_true",
                    help="run every command at real-time priority (chrt -f 1; root), ahead of "
                         "the machine's other work")
    args = ap.parse_args()
    scenarios = args.scenario or scenarios_all
    global REALTIME
    REALTIME = args.realtime
    if REALTIME:
        print("every command at real-time priority: chrt -f 1")

    py = sys.executable
    os.makedirs(args.cache_dir, exist_ok=True)
    print_machine([args.cache_dir] + ([args.small_dir] if "small-files" in scenarios else []))
    import libpelmor

    all_cpus = len(os.sched_getaffinity(0))
    startup = [py, "-c", "import libpelmor"]

    if {"warm", "cold"} & set(scenarios):
        f = os.path.join(args.cache_dir, f"lines-{args.mib}m.txt")
        build_file(f, args.mib)
        wc = subprocess.run(["wc", "-l", f], capture_output=True, text=True, check=True)
        newlines = int(wc.stdout.split()[0])
        with open(f, "rb") as fh:
            fh.seek(-1, os.SEEK_END)
            expected = newlines + (fh.read(1) != b"\n")
        assert libpelmor.line_count(f) == expected, "line_count disagrees with wc -l"
        print(f"large file: {f}, {args.mib} MiB, {expected:,} lines")
        commands = {
            "line_count": [py, "-c", f"import libpelmor; libpelmor.line_count({f!r})"],
            "wc -l": ["wc", "-l", f],
            "python startup": startup,
        }
        counts = parse_cpu_counts(args.cpu_counts)
        for cold in (False, True):
            if ("cold" if cold else "warm") not in scenarios:
                continue
            if cold and not can_drop_caches():
                section("cold: skipped (cannot write /proc/sys/vm/drop_caches: not root, or "
                        "/proc/sys is read-only)")
                continue
            summary = {}
            for n in counts:
                cmds = dict(commands)
                if not cold and n == all_cpus:
                    cmds["python loop"] = [py, "-c", f"sum(1 for _ in open({f!r}, 'rb'))"]
                state = "page cache dropped before every run" if cold else "warm"
                summary[n] = table(f"{'cold' if cold else 'warm'}: {args.mib} MiB, {state}", cmds,
                                   args.cold_runs if cold else args.runs, n, "wc -l", cold)
                m = summary[n]
                alone = m["line_count"] - m["python startup"]
                print(f"line_count less the interpreter's startup: {alone * 1000:.1f}ms, "
                      f"{alone / m['wc -l']:.2f}x wc -l")
            if len(summary) > 1:
                section(f"{'cold' if cold else 'warm'} summary: line_count / wc -l by CPU count")
                print("CPUs              " + "".join(f"{n:>8}" for n in summary))
                print("line_count/wc -l  " + "".join(f"{m['line_count'] / m['wc -l']:7.2f}x"
                                                     for m in summary.values()))
                print("less startup      " + "".join(
                    f"{(m['line_count'] - m['python startup']) / m['wc -l']:7.2f}x"
                    for m in summary.values()))

    if "small-files" in scenarios:
        listing = os.path.join(args.cache_dir, "small-files.list")
        out = subprocess.run(["find", args.small_dir, "-type", "f", "-print0"], capture_output=True,
                             check=True).stdout
        with open(listing, "wb") as fh:
            fh.write(out)
        paths = out.split(b"\0")[:-1]
        sample = paths[:: max(1, len(paths) // 200)]
        assert all(libpelmor.line_count(p) == expected_lines(p) for p in sample), \
            "line_count disagrees with a count of the bytes"
        size = sum(os.path.getsize(p) for p in paths)
        d = args.small_dir
        commands = {
            "line_count loop": [py, "-c", SMALL_LOOP, listing, "count"],
            "find | xargs wc -l": ["sh", "-c",
                                   f"find {shlex.quote(d)} -type f -print0 | xargs -0 wc -l"],
            "xargs wc -l < list": ["sh", "-c", f"xargs -0 wc -l < {shlex.quote(listing)}"],
            "startup + list": [py, "-c", SMALL_LOOP, listing, "read"],
        }
        m = table(f"small-files: {len(paths):,} files below {d} ({size / 2**20:.0f} MiB), warm",
                  commands, args.runs, all_cpus, "find | xargs wc -l")
        alone = m["line_count loop"] - m["startup + list"]
        print(f"the loop alone (less startup and reading the list): {alone * 1000:.1f}ms, "
              f"{alone / len(paths) * 1e6:.2f}us a file; "
              f"{alone / m['xargs wc -l < list']:.2f}x xargs wc -l over the same list")

    if "threads" in scenarios:
        root = os.path.join(args.cache_dir, f"small-{args.thread_files}")
        build_small_files(root, args.thread_files)
        totals = [subprocess.run([py, "-c", THREADS, root, k], capture_output=True, text=True,
                                 check=True).stdout.split()[0] for k in ("1", "4")]
        assert totals[0] == totals[1], "four threads counted a different total"
        interpreters = {"": py}
        if args.versus:
            interpreters[" B"] = args.versus
            where = subprocess.run(
                [args.versus, "-c", "import libpelmor; print(libpelmor.__file__)"],
                capture_output=True, text=True, check=True).stdout.strip()
            print(f"B: {where} ({args.versus})")
        commands = {}
        for tag, interpreter in interpreters.items():
            commands.update({
                f"4 threads{tag}": [interpreter, "-c", THREADS, root, "4"],
                f"1 thread{tag}": [interpreter, "-c", THREADS, root, "1"],
                f"startup + list{tag}": [interpreter, "-c", THREADS, root, "0"],
            })
        section(f"threads: {args.thread_files:,} small files, warm, {all_cpus} CPUs")
        runs = alternate_runs(prepared(all_cpus, commands), args.runs, capture=True)
        report({label: [r.wall for r in v] for label, v in runs.items()}, "1 thread")
        m = {label: median(r.wall for r in v) for label, v in runs.items()}
        for tag in interpreters:
            s = m[f"startup + list{tag}"]
            four, one = m[f"4 threads{tag}"] - s, m[f"1 thread{tag}"] - s
            print(f"{tag.strip() or 'A'}: counting alone (less startup and listing): 4 threads "
                  f"{four * 1000:.1f}ms, 1 thread {one * 1000:.1f}ms, {four / one:.2f}x")
            inside = [[float(r.stdout.split()[1]) for r in runs[f"{k}{tag}"]]
                      for k in ("4 threads", "1 thread")]
            four, one = median(inside[0]), median(inside[1])
            per_round = sorted(a / b for a, b in zip(*inside))
            print(f"{tag.strip() or 'A'}: in the process (the threads' start to their join): "
                  f"4 threads {four * 1000:.1f}ms, 1 thread {one * 1000:.1f}ms: "
                  f"4 threads / 1 thread {four / one:.2f}x "
                  f"(round by round {per_round[0]:.2f}x to {per_round[-1]:.2f}x)")


if __name__ == "__main__":
    main()
