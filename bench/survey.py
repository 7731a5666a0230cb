"""The survey on a Dask LocalCluster against one populate_data, on the 1,000,000-file tree, warm.

    python bench/dask_survey.py [--workers 1,2,4,8] [--runs 5] [--cache-dir /tmp/pelmor-bench]
                                [--files 1000000 --dirs 20000]

The tree is bench/scan.py's (built there, or here on first use, and cached). One populate_data
is a whole process, `python -c "import libpelmor; libpelmor.populate_data(T)"`. Each cluster is
a LocalCluster of N worker processes of one thread, started before the runs and kept for all of
them; a run is one libpelmor_dask.survey() from this process, which also holds the scheduler.
The clusters' start-up is timed once and not in the runs. Runs alternate round by round between
the commands, after one untimed warm-up each; the table gives medians.

Memory per process: the peak RSS (VmHWM) of each worker process over all its runs, the largest
among the workers of a cluster, and its growth over the worker's peak before its first part; for
populate_data, the process's peak RSS and its growth over its peak after `import libpelmor`. A worker
holds one part at a time and empties the store after it, so its peak is set by the largest part,
which the split makes smaller as the workers grow.

Needs distributed in the interpreter that runs this script: pip install ".[dask]".
"""

import argparse
import logging
import statistics
import sys
import time

from common import median, print_machine, run_once, section
from scan import build_tree, tree_root

# The scan's process prints its peak RSS after the import and after the scan (VmHWM, which exec
# starts afresh: the rusage of a child counts the pages it shared with this process before exec).
SCAN = """
import libpelmor, sys
def hwm():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
imported = hwm()
status = libpelmor.populate_data(sys.argv[1])
print(imported, hwm())
sys.exit(status != 0)
"""


def vm_hwm():
    """This process's peak resident set, in KiB (run in each worker)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Cluster:
    """A LocalCluster of n worker processes with its client, and the workers' peaks before any
    part."""

    def __init__(self, n):
        from distributed import Client, LocalCluster

        start = time.perf_counter()
        self.cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                    dashboard_address=":0")
        self.client = Client(self.cluster)
        self.client.wait_for_workers(n)
        self.startup = time.perf_counter() - start
        self.idle = self.client.run(vm_hwm)

    def survey(self, root):
        import libpelmor_dask

        start = time.perf_counter()
        found = libpelmor_dask.survey(self.client, root)
        return time.perf_counter() - start, found

    def peaks(self):
        """(largest peak, its growth over the same worker's idle peak), in KiB."""
        now = self.client.run(vm_hwm)
        worker = max(now, key=now.get)
        return now[worker], now[worker] - self.idle.get(worker, 0)

    def close(self):
        self.client.close()
        self.cluster.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", default="1,2,4,8", help="worker processes of each cluster")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    args = ap.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    logging.getLogger("distributed").setLevel(logging.ERROR)  # the clusters' comings and goings

    root = tree_root(args.cache_dir, args.files, args.dirs)
    record = build_tree(root, args.files, args.dirs)
    print_machine([root])
    print(f"tree: {record['count']:,} files in {args.dirs:,} directories, {root}")

    py = sys.executable
    section("cluster start-up (once, not in the runs)")
    clusters = {}
    for n in counts:
        clusters[n] = Cluster(n)
        print(f"LocalCluster of {n}: {clusters[n].startup:.2f} s")
    try:
        commands = {"populate_data": None, **{f"survey, {n} workers": n for n in counts}}
        times = {label: [] for label in commands}
        scan_rss, parts = [], {}
        for r in range(args.runs + 1):  # the first round is the warm-up
            labels = list(commands)
            for label in labels[r % len(labels):] + labels[: r % len(labels)]:
                n = commands[label]
                if n is None:
                    run = run_once([py, "-c", SCAN, root], capture=True)
                    seconds = run.wall
                    scan_rss.append([int(kib) for kib in run.stdout.split()])
                else:
                    seconds, found = clusters[n].survey(root)
                    if (found.file_count, found.failures) != (record["count"], []):
                        raise SystemExit(f"{label}: {found.file_count:,} files, failures "
                                         f"{found.failures[:5]}; expected {record['count']:,}")
                    parts[n] = len(found.parts)
                if r:
                    times[label].append(seconds)

        section(f"median of {args.runs} runs, warm")
        base = median(times["populate_data"])
        print(f"{'command':<22}  {'parts':>5}  {'time':>8}  {'ratio':>6}  "
              f"{'peak RSS per process':>20}  {'growth':>10}")
        imported, peak = (median(kib) for kib in zip(*scan_rss))
        print(f"{'populate_data':<22}  {1:>5}  {base:7.3f}s  {1:6.2f}x  {peak / 1024:17.1f} MiB"
              f"  {(peak - imported) / 1024:6.1f} MiB")
        for n in counts:
            label = f"survey, {n} workers"
            t = median(times[label])
            hwm, growth = clusters[n].peaks()
            print(f"{label:<22}  {parts[n]:>5}  {t:7.3f}s  {t / base:6.2f}x  {hwm / 1024:17.1f} MiB"
                  f"  {growth / 1024:6.1f} MiB")
        spread = {label: statistics.pstdev(v) / median(v) for label, v in times.items()}
        print("spread (standard deviation / median): "
              + ", ".join(f"{label} {s:.0%}" for label, s in spread.items()))
    finally:
        for cluster in clusters.values():
            cluster.close()


if __name__ == "__main__":
    main()
