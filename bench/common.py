"""Shared timing for the benchmarks: whole processes, alternated round by round, medians.

Also the machine's description printed at the top of every run, CPU pinning through `taskset`
and dropping the page cache before cold runs.
"""

import os
import platform
import shlex
import statistics
import subprocess
import sys
import time

DROP_CACHES = "/proc/sys/vm/drop_caches"


def time_once(argv):
    """Wall-clock seconds and peak RSS (KiB) of one run of argv, output discarded."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{shlex.join(argv)} failed ({proc.returncode}): {err}")
    return elapsed, usage.ru_maxrss


def alternate(commands, runs, warmup=1, before=None):
    """Time each named command `runs` times, interleaved, rotating which goes first.

    commands: {label: argv}. before: called (untimed) before every run, warm-up included, for
    example drop_caches for cold runs. Returns {label: [seconds, ...]}.
    """
    labels = list(commands)
    for _ in range(warmup):
        for label in labels:
            if before:
                before()
            time_once(commands[label])
    times = {label: [] for label in labels}
    for r in range(runs):
        order = labels[r % len(labels):] + labels[: r % len(labels)]
        for label in order:
            if before:
                before()
            times[label].append(time_once(commands[label])[0])
    return times


def median(values):
    return statistics.median(values)


def report(times, baseline):
    """Print medians and each command's ratio to `baseline`."""
    base = statistics.median(times[baseline])
    width = max(map(len, times))
    print(f"{'command':<{width}}  {'median':>10}  {'min':>10}  ratio to {baseline}")
    for label, values in times.items():
        med = statistics.median(values)
        print(f"{label:<{width}}  {med * 1000:8.1f}ms  {min(values) * 1000:8.1f}ms  "
              f"{med / base:6.2f}x")


# --- CPUs -----------------------------------------------------------------------------------


def allowed_cpus():
    """The CPUs this process may run on, in ascending order."""
    return sorted(os.sched_getaffinity(0))


def parse_cpu_counts(text):
    """'1,2,4,all' -> [1, 2, 4, N], dropping counts above the CPU count."""
    total = len(allowed_cpus())
    counts = []
    for item in text.split(","):
        n = total if item.strip() == "all" else int(item)
        if n > total:
            print(f"(skipping {n} CPUs: this machine has {total})")
        elif n not in counts:
            counts.append(n)
    return counts


def cpu_list(n):
    """The first n allowed CPUs as a taskset list: '0-3', or '0,2-4' where some are not allowed."""
    cpus = allowed_cpus()[:n]
    ranges, start = [], cpus[0]
    for prev, cur in zip(cpus, cpus[1:] + [None]):
        if cur != prev + 1:
            ranges.append(str(start) if start == prev else f"{start}-{prev}")
            start = cur
    return ",".join(ranges)


def pinned(n, argv):
    """argv run on the first n allowed CPUs."""
    return ["taskset", "-c", cpu_list(n), *argv]


def pin_all(n, commands):
    return {label: pinned(n, argv) for label, argv in commands.items()}


# --- page cache -----------------------------------------------------------------------------


def drop_caches():
    """Write back dirty pages, then drop the page cache, dentries and inodes."""
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def can_drop_caches():
    """Whether this process may drop the page cache (root, with /proc/sys writable)."""
    try:
        drop_caches()
    except OSError:
        return False
    return True


# --- the machine ----------------------------------------------------------------------------


def fs_type(path):
    out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def print_machine(paths=()):
    """CPU count, kernel, interpreter and the file system type of each path."""
    print(f"CPUs: {len(allowed_cpus())} (sched_getaffinity), kernel {platform.release()}")
    print(f"interpreter: {sys.executable}, Python {platform.python_version()} "
          f"({platform.python_implementation()})")
    for path in paths:
        print(f"file system of {path}: {fs_type(path)}")


def first_line(argv):
    """First line of a command's output, or None when it cannot be run."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return None
    if out.returncode != 0:
        return None
    return (out.stdout or out.stderr).strip().splitlines()[0]


def section(title):
    print()
    print(f"== {title}")
