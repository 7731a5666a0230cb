"""Shared timing for the benchmarks: whole processes, alternated round by round, medians."""

import os
import shlex
import statistics
import subprocess
import time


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


def alternate(commands, runs, warmup=1):
    """Time each named command `runs` times, interleaved, rotating which goes first.

    commands: {label: argv}. Returns {label: [seconds, ...]}.
    """
    labels = list(commands)
    for _ in range(warmup):
        for label in labels:
            time_once(commands[label])
    times = {label: [] for label in labels}
    for r in range(runs):
        order = labels[r % len(labels):] + labels[: r % len(labels)]
        for label in order:
            times[label].append(time_once(commands[label])[0])
    return times


def report(times, baseline):
    """Print medians and each command's ratio to `baseline`."""
    base = statistics.median(times[baseline])
    width = max(map(len, times))
    print(f"{'command':<{width}}  {'median':>10}  {'min':>10}  ratio to {baseline}")
    for label, values in times.items():
        med = statistics.median(values)
        print(f"{label:<{width}}  {med * 1000:8.1f}ms  {min(values) * 1000:8.1f}ms  {med / base:6.2f}x")
