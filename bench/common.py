"""Shared timing for the benchmarks: whole processes, alternated round by round, medians.

Also each process's user and system time and peak RSS (its rusage), hyperfine as another timer,
system call counts through `strace -f -c`, the machine's description printed at the top of every
run, CPU pinning through `taskset` and dropping the page cache before cold runs.
"""

import collections
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

DROP_CACHES = "/proc/sys/vm/drop_caches"

# One finished run: wall-clock seconds; the child's user and system CPU seconds and peak RSS in
# KiB, from its rusage (the figures /usr/bin/time prints); its standard output when captured.
Run = collections.namedtuple("Run", "wall user system maxrss_kib stdout")


def run_once(argv, capture=False):
    """One run of argv. Standard output is discarded unless `capture`; standard error goes to a
    temporary file, so a talkative child cannot block on a full pipe."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                stderr=err)
        out = proc.stdout.read() if capture else b""
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        if capture:
            proc.stdout.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            raise SystemExit(f"{shlex.join(argv)} failed ({proc.returncode}): "
                             f"{err.read().decode(errors='replace')}")
    return Run(elapsed, usage.ru_utime, usage.ru_stime, usage.ru_maxrss,
               out.decode(errors="replace"))


def time_once(argv):
    """Wall-clock seconds and peak RSS (KiB) of one run of argv, output discarded."""
    run = run_once(argv)
    return run.wall, run.maxrss_kib


def alternate_runs(commands, runs, warmup=1, before=None, capture=False):
    """Run each named command `runs` times, interleaved, rotating which goes first.

    commands: {label: argv}. before: called (untimed) before every run, warm-up included, for
    example drop_caches for cold runs. Returns {label: [Run, ...]}.
    """
    labels = list(commands)
    for _ in range(warmup):
        for label in labels:
            if before:
                before()
            run_once(commands[label])
    results = {label: [] for label in labels}
    for r in range(runs):
        order = labels[r % len(labels):] + labels[: r % len(labels)]
        for label in order:
            if before:
                before()
            results[label].append(run_once(commands[label], capture))
    return results


def alternate(commands, runs, warmup=1, before=None):
    """As alternate_runs, but only the wall-clock seconds: {label: [seconds, ...]}."""
    results = alternate_runs(commands, runs, warmup, before)
    return {label: [run.wall for run in values] for label, values in results.items()}


def hyperfine(commands, runs, warmup=1, prepare=None):
    """Time each named command with hyperfine instead: all runs of one command, then the next.
    prepare: an argv run before every run (for example dropping the page cache).
    Returns {label: [seconds, ...]} like alternate."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = ["hyperfine", "-N", "--style", "basic", "--runs", str(runs),
                "--warmup", str(warmup), "--export-json", out.name]
        if prepare:
            argv += ["--prepare", shlex.join(prepare)]
        for label, command in commands.items():
            argv += ["--command-name", label, shlex.join(command)]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        results = json.load(out)["results"]
    return {r["command"]: r["times"] for r in results}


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


def report_usage(results, baselines):
    """Print median wall, user and system time, the cores kept busy ((user + system) / wall) and
    the peak RSS of each command, then its wall-time ratio to each of `baselines` present."""
    baselines = [b for b in baselines if b in results]
    width = max(map(len, results))
    print(f"{'command':<{width}}  {'wall':>9}  {'user':>8}  {'system':>8}  {'cores':>5}  "
          f"{'peak RSS':>9}" + "".join(f"  {'/ ' + b:>12}" for b in baselines))
    med = {label: usage_medians(values) for label, values in results.items()}
    for label, m in med.items():
        busy = (m.user + m.system) / m.wall
        print(f"{label:<{width}}  {m.wall:8.3f}s  {m.user:7.3f}s  {m.system:7.3f}s  {busy:5.1f}  "
              f"{m.maxrss_kib / 1024:6.1f}MiB"
              + "".join(f"  {m.wall / med[b].wall:11.2f}x" for b in baselines))
    return med


def usage_medians(runs):
    """The median of each field over runs, as one Run (no output)."""
    return Run(*(statistics.median(getattr(r, f) for r in runs) for f in Run._fields[:-1]), "")


# --- system calls and threads ---------------------------------------------------------------


def syscall_counts(argv, calls=None):
    """{system call: count} over argv and every thread and child it starts, from `strace -f -c`
    (only `calls` when given). The output of argv is discarded."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as out:
        trace = ["-e", "trace=" + ",".join(calls)] if calls else []
        subprocess.run(["strace", "-f", "-c", *trace, "-o", out.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = {}
        for line in out:
            # % time, seconds, usecs/call, calls, [errors], syscall
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return {call: counts.get(call, 0) for call in calls} if calls else counts


def thread_counts(argv, interval=0.002):
    """The threads argv was seen running, sampled from /proc every `interval` s while it ran,
    output discarded."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = []
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        seen.append(int(line.split()[1]))
        except OSError:
            pass
        time.sleep(interval)
    return seen or [0]


def peak_threads(argv, interval=0.002):
    """The most threads argv was seen running at once (sampled from /proc), output discarded."""
    return max(thread_counts(argv, interval))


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


def realtime(commands):
    """Each argv run at real-time priority (SCHED_FIFO 1, through `chrt`), ahead of every
    ordinary process: on a shared machine, the nearest thing to a quiet one. Needs root (or
    CAP_SYS_NICE); the kernel still keeps 5 % of each second for the others."""
    if subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode != 0:
        raise SystemExit("chrt -f 1 failed: real-time priority needs root or CAP_SYS_NICE")
    return {label: ["chrt", "-f", "1", *argv] for label, argv in commands.items()}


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
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"CPUs: {len(allowed_cpus())} (sched_getaffinity), kernel {platform.release()}, "
          f"load average {load} at the start")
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
