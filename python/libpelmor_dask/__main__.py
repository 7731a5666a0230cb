"""The apparent-size report of examples/report.py, from a survey on a Dask cluster.

    python -m libpelmor_dask [DIRECTORY] [--top N] [--workers N | --scheduler ADDRESS]

With --scheduler the survey runs on the cluster of that scheduler (tcp://host:8786, or a
scheduler file's path); otherwise on a LocalCluster of --workers processes (default 4), one
thread each. As parts finish, a line on standard error shows the parts done out of all and the
files and bytes so far: rewritten in place on a terminal, else at most one line a second.

A name that is not UTF-8 is shown with its bytes escaped (\\xff). Exit status: 0 when every part
returned 0; 1 when the directory is missing or is not a directory, or a part failed (its path
and status are shown, and the report of the rest follows); 2 for a usage error; 130 on Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import libpelmor_dask
from libpelmor_dask.report import STATUS, human, print_report, shown

ERASE = "\x1b[K"  # erases a terminal line from the cursor on


class Progress:
    """The progress line on standard error."""

    def __init__(self):
        self.live = sys.stderr.isatty()
        self.last = 0.0

    def __call__(self, done, parts, files, volume):
        line = f"parts {done:,}/{parts:,}  files {files:,}  {human(volume)}"
        now = time.monotonic()
        if self.live:
            width = os.get_terminal_size(sys.stderr.fileno()).columns or 80
            sys.stderr.write(f"\r{line[: width - 1]}{ERASE}")
        elif done == parts or now - self.last >= 1:
            sys.stderr.write(line + "\n")
        else:
            return
        self.last = now
        sys.stderr.flush()

    def clear(self):
        if self.live:
            sys.stderr.write(f"\r{ERASE}")
            sys.stderr.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m libpelmor_dask",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", default=".", help="the tree to survey (default: .)")
    parser.add_argument("--top", type=int, default=10, metavar="N",
                        help="how many of the largest files and directories to list (default: 10)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the scheduler of a running cluster, or its scheduler file")
    where.add_argument("--workers", type=int, default=4, metavar="N",
                       help="worker processes of a LocalCluster (default: 4)")
    args = parser.parse_args(argv)
    if args.top < 1:
        parser.error("--top must be at least 1")
    if args.workers < 1:
        parser.error("--workers must be at least 1")

    from distributed import Client, LocalCluster

    label = shown(os.fsdecode(os.fsencode(args.directory)))
    progress = Progress()
    if args.scheduler:
        given = {"scheduler_file": args.scheduler} if os.path.isfile(args.scheduler) else {
            "address": args.scheduler}
        client, cluster = Client(**given), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    try:
        found = libpelmor_dask.survey(client, os.fsencode(args.directory), args.top,
                                      progress=progress)
    finally:
        progress.clear()
        client.close()
        if cluster is not None:
            cluster.close()

    for path, status in found.failures:
        shown_path = label if path == "." else os.path.join(label, shown(path))
        print(f"{shown_path}: {STATUS.get(status, f'failed with status {status}')}", file=sys.stderr)
    if any(path == "." and status in (-1, -2) for path, status in found.failures):
        return 1
    if found.failures:
        print("warning: partial results follow", file=sys.stderr)
    print_report(label, found, args.top)
    return 1 if found.failures else 0


if __name__ == "__main__":
    try:
        code = main()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        code = 130
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = 1
    sys.exit(code)
