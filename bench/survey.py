"""The report users run against one populate_data, du and gdu; the summary's cost; the survey on
a cluster of pinned worker processes; the survey of /usr on a LocalCluster.

    python bench/survey.py [--scenario report|summary|cluster|usr ...] [--runs 7]
                           [--cache-dir /tmp/pelmor-bench] [--files 1000000 --dirs 20000]

Scenarios (default: all four), warm, every command a whole process unless said otherwise:
  report   `pelmor T` on bench/scan.py's tree of 1,000,000 files in 20,000 directories, against
           `python -c populate_data(T)`, `gdu -n -p -a -s T` and `du -sb --apparent-size T`:
           rounds of hyperfine (one run of each command a round, the order rotated each round),
           medians, ratios; then each command's peak RSS (ru_maxrss, median of --runs runs);
  summary  in one process: populate_data of the tree, then the summary of the whole store, and
           populate_data of its largest top-level directory, then the summary of that part;
           seconds per 1,000,000 records (medians of --runs);
  cluster  the skewed tree (1,000,000 files: one top-level directory holds 46 % of them, another
           32 %, eleven others 2 % each) on a separate `dask scheduler` and workers started with
           `taskset -c ... dask worker --nworkers 1 --nthreads 1`, 4 workers of 3 CPUs and 8 of
           1, against populate_data on every CPU (a process): pelmor.survey() from a client
           connected beforehand, alternated with populate_data, each survey checked exact;
  usr      `pelmor.survey("/usr", client=...)` on a LocalCluster of 4 worker processes started
           beforehand (its start is not timed), against one populate_data("/usr") process.

Peers: gdu and hyperfine (`apt-get install gdu hyperfine`), GNU du. The cluster and usr scenarios
need the dask extra (`pip install ".[dask]"`), which gives the `dask` command.
"""

import argparse
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from common import (cpu_list, hyperfine, median, print_machine, run_once, section)
from scan import _fill_tree, build_tree, cached, tree_root

SCAN = "import libpelmor, sys; sys.exit(libpelmor.populate_data(sys.argv[1]) != 0)"

# The skewed tree: (name, files, directories) of each top-level directory, 20 files a directory.
SKEWED = [("build", 460_000, 23_000), ("data", 320_000, 16_000),
          *((f"src{i}", 20_000, 1_000) for i in range(11))]


def build_skewed(root):
    """bench/scan.py's nested layout, once for each top-level directory of SKEWED."""
    params = {"kind": "skewed", "version": 1, "layout": [list(row) for row in SKEWED]}

    def fill(path):
        os.mkdir(path)
        count = 0
        for i, (name, files, dirs) in enumerate(SKEWED):
            count += _fill_tree(os.path.join(path, name), files, dirs, seed=i + 2)["count"]
        return {"count": count}

    return cached(root, params, fill)


def pelmor_command():
    """The installed command beside this interpreter."""
    command = os.path.join(os.path.dirname(sys.executable), "pelmor")
    if not os.path.exists(command):
        raise SystemExit(f"{command} is missing: pip install . into this interpreter's venv")
    return command


def rounds(commands, runs, per_round=2):
    """{label: [seconds]}: `runs` rounds of hyperfine, `per_round` runs of each command a round,
    the order rotated round by round, after one round of warm-up."""
    labels = list(commands)
    times = {label: [] for label in labels}
    for r in range(runs + 1):
        order = labels[r % len(labels):] + labels[: r % len(labels)]
        found = hyperfine({label: commands[label] for label in order}, per_round, warmup=0)
        if r:
            for label, values in found.items():
                times[label] += values
    return times


def table(times, rss, baseline, others=()):
    base = median(times[baseline])
    ratios = [baseline, *others]
    print(f"{'command':<34}  {'median':>8}  {'peak RSS':>10}  "
          + "  ".join(f"{'/ ' + r:>14}" for r in ratios))
    for label, values in times.items():
        m = median(values)
        memory = f"{rss[label] / 1024:7.1f} MiB" if label in rss else " " * 11
        print(f"{label:<34}  {m:7.3f}s  {memory}  "
              + "  ".join(f"{m / median(times[r]):13.2f}x" for r in ratios))


def scenario_report(py, tree, runs):
    section(f"report, {tree}, warm: hyperfine, {runs} rounds of 2 runs, order rotated")
    commands = {"populate_data": [py, "-c", SCAN, tree], "pelmor": [pelmor_command(), tree],
                "gdu -n -p -a -s": ["gdu", "-n", "-p", "-a", "-s", tree],
                "du -sb --apparent-size": ["du", "-sb", "--apparent-size", tree]}
    commands = {k: v for k, v in commands.items() if shutil.which(v[0])}
    times = rounds(commands, runs)
    rss = {label: median([run_once(argv).maxrss_kib for _ in range(runs)])
           for label, argv in commands.items()}
    table(times, rss, "populate_data", [k for k in commands if k != "populate_data"])


SUMMARY = r"""
import os, sys, time, statistics, libpelmor
from pelmor import _summary
tree, runs = os.fsencode(sys.argv[1]), int(sys.argv[2])
part = max(os.listdir(tree), key=lambda d: sum(len(f) for _, _, f in os.walk(os.path.join(tree, d))))
for label, rel in (("whole store", b""), ("one part: " + os.fsdecode(part), part)):
    times = []
    for _ in range(runs):
        assert libpelmor.populate_data(os.path.join(tree, rel) if rel else tree) == 0
        count = libpelmor.get_file_count()
        start = time.perf_counter()
        _summary.of_store(rel, 10)
        times.append(time.perf_counter() - start)
    m = statistics.median(times)
    print(f"{label:<40} {count:>9,} records  {m:6.3f} s  {m / count * 1e6:6.3f} s per 1,000,000 records")
"""


def scenario_summary(py, tree, runs):
    section("summary of a store on top of its scan, in one process, medians")
    subprocess.run([py, "-c", SUMMARY, tree, str(runs)], check=True)


class PinnedCluster:
    """A `dask scheduler` and `workers` worker processes, worker i pinned to its own `cpus`
    CPUs, all started in a process group of their own."""

    def __init__(self, workers, cpus, directory):
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        self.file = os.path.join(directory, f"scheduler-{workers}x{cpus}.json")
        self.log = open(os.path.join(directory, f"cluster-{workers}x{cpus}.log"), "w")
        self.processes = [subprocess.Popen(
            [dask, "scheduler", "--scheduler-file", self.file, "--port", "0",
             "--no-dashboard"], stdout=self.log, stderr=self.log, start_new_session=True)]
        allowed = sorted(os.sched_getaffinity(0))
        for i in range(workers):
            mine = ",".join(map(str, allowed[i * cpus:(i + 1) * cpus]))
            self.processes.append(subprocess.Popen(
                ["taskset", "-c", mine, dask, "worker", "--scheduler-file", self.file,
                 "--nworkers", "1", "--nthreads", "1", "--no-dashboard"],
                stdout=self.log, stderr=self.log, start_new_session=True))
        from distributed import Client

        deadline = time.monotonic() + 120
        while not os.path.exists(self.file):
            if time.monotonic() > deadline:
                raise SystemExit("the scheduler did not start")
            time.sleep(0.1)
        with Client(scheduler_file=self.file, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)

    def close(self):
        for p in self.processes:
            os.killpg(p.pid, signal.SIGTERM)
        for p in self.processes:
            p.wait()
        self.log.close()


def scenario_cluster(py, cache_dir, runs, directory):
    import pelmor
    from distributed import Client

    root = os.path.join(cache_dir, "skewed-1m")
    record = build_skewed(root)
    total = len(os.sched_getaffinity(0))
    section(f"cluster of pinned worker processes, {root} ({record['count']:,} files), warm: "
            f"pelmor.survey() from a connected client, alternated with a populate_data process "
            f"on all {total} CPUs")
    shapes = [(w, c) for w, c in ((4, 3), (8, 1)) if w * c <= total]
    clusters = []
    try:
        for workers, cpus in shapes:
            clusters.append(PinnedCluster(workers, cpus, directory))
        scans, surveys, parts = [], {shape: [] for shape in shapes}, {}
        for r in range(runs + 1):  # the first round is the warm-up
            for shape, cluster in zip(shapes, clusters):
                seconds = run_once([py, "-c", SCAN, root]).wall
                with Client(scheduler_file=cluster.file) as client:
                    start = time.perf_counter()
                    found = pelmor.survey(root, client=client)
                    took = time.perf_counter() - start
                if (found.file_count, found.failures) != (record["count"], []):
                    raise SystemExit(f"{shape}: {found.file_count:,} files, {found.failures[:3]}")
                parts[shape] = len(found.parts)
                if r:
                    scans.append(seconds)
                    surveys[shape].append(took)
        base = median(scans)
        print(f"populate_data, {total} CPUs (process)  {base:7.3f}s  1.00x")
        for (workers, cpus), times in surveys.items():
            print(f"survey, {workers} workers x {cpus} CPU      {median(times):7.3f}s  "
                  f"{median(times) / base:.2f}x  ({parts[workers, cpus]} parts, exact)")
    finally:
        for cluster in clusters:
            cluster.close()


def scenario_usr(py, runs):
    from distributed import Client, LocalCluster

    import pelmor

    section("pelmor.survey('/usr') on a LocalCluster of 4 processes (its start not timed), warm")
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.wait_for_workers(4)
        scans, surveys = [], []
        for r in range(runs + 1):
            for which in ((0, 1) if r % 2 else (1, 0)):
                if which == 0:
                    seconds = run_once([py, "-c", SCAN, "/usr"]).wall
                    if r:
                        scans.append(seconds)
                else:
                    start = time.perf_counter()
                    found = pelmor.survey("/usr", client=client)
                    if r:
                        surveys.append(time.perf_counter() - start)
        print(f"populate_data('/usr') process  {median(scans):7.3f}s  1.00x")
        print(f"survey on 4 workers            {median(surveys):7.3f}s  "
              f"{median(surveys) / median(scans):.2f}x  ({len(found.parts)} parts, "
              f"{found.file_count:,} files, failures {found.failures[:3]})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenario", action="append",
                    choices=("report", "summary", "cluster", "usr"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    args = ap.parse_args()
    scenarios = args.scenario or ["report", "summary", "cluster", "usr"]
    logging.getLogger("distributed").setLevel(logging.ERROR)
    py = sys.executable
    tree = tree_root(args.cache_dir, args.files, args.dirs)
    record = build_tree(tree, args.files, args.dirs)
    print_machine([tree])
    print(f"tree: {record['count']:,} files in {args.dirs:,} directories, {tree}")
    with tempfile.TemporaryDirectory(prefix="pelmor-cluster-") as directory:
        for name in scenarios:
            if name == "report":
                scenario_report(py, tree, args.runs)
            elif name == "summary":
                scenario_summary(py, tree, args.runs)
            elif name == "cluster":
                scenario_cluster(py, args.cache_dir, args.runs, directory)
            else:
                scenario_usr(py, args.runs)


if __name__ == "__main__":
    main()
