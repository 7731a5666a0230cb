"""The command `pelmor`: the apparent-size report of a directory tree, surveyed in this process,
on a LocalCluster, or on a running Dask cluster.

    pelmor [DIR] [--top N] [--plot FILE] [--workers N | --scheduler ADDRESS]

Exit status: 0 when every scan returned 0; 1 when the directory is missing or is not a
directory, when a part failed (it is named with its status, and the report of the rest follows),
when the plot cannot be written, or when standard output is closed early; 2 for a usage error
(one line on standard error); 130 on Ctrl-C.
"""

from __future__ import annotations

import argparse
import importlib
import os
import re
import signal
import sys
from typing import List, NoReturn, Optional

from . import _survey
from ._progress import Progress
from .report import STATUS, human, plot, print_report, shown

ANSWER = 9.0  # seconds a scheduler has to answer, so that the command gives up within 10 s
HOST_PORT = re.compile(r"(\[[0-9a-fA-F:.]+\]|[^\s/:\[\]]+):(\d{1,5})")
DASK_MISSING = 'needs Dask\'s distributed, which is not installed: pip install ".[dask]"'


class Usage(Exception):
    """A usage error: one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Usage(message)


def parser() -> Parser:
    p = Parser(prog="pelmor", description="The apparent-size report of a directory tree: files, "
               "total, the largest files, the top-level directories and the size histogram.")
    p.add_argument("directory", nargs="?", default=".", help="the tree to survey (default: .)")
    p.add_argument("--top", type=int, default=10, metavar="N",
                   help="how many of the largest files and directories to list (default: 10)")
    p.add_argument("--plot", metavar="FILE", help="also draw the size histogram to this PNG file "
                   "(needs matplotlib)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="survey on a LocalCluster of N worker processes (needs the dask extra)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="survey on a running cluster: its scheduler's address "
                       "(tcp://host:8786) or its scheduler file")
    return p


def scheduler_address(given: str) -> str:
    """The address of the scheduler that --scheduler names, read from its file where it names
    a file."""
    if "://" not in given and not HOST_PORT.fullmatch(given):
        import json

        try:
            with open(given, encoding="utf-8") as f:
                address = json.load(f).get("address")
        except FileNotFoundError:
            raise Usage(f"--scheduler {given}: no such scheduler file") from None
        except (OSError, ValueError, AttributeError) as error:
            raise Usage(f"--scheduler {given}: not a scheduler file ({error})") from None
        if not isinstance(address, str):
            raise Usage(f"--scheduler {given}: not a scheduler file (no address in it)")
        given = address
    scheme, _, rest = given.rpartition("://")
    if scheme in ("", "tcp", "tls"):
        match = HOST_PORT.fullmatch(rest)
        if not match or not 0 < int(match[2]) < 65536:
            raise Usage(f"--scheduler {given}: not an address (tcp://host:port)")
    return given if scheme else f"tcp://{given}"


def connect(address: str):
    """A client of the scheduler at address, or a Usage error within ANSWER seconds."""
    import socket

    import distributed

    scheme, _, rest = address.partition("://")
    if scheme in ("tcp", "tls"):  # a refused connection is told at once, not after retries
        host, _, port = rest.rpartition(":")
        try:
            socket.create_connection((host.strip("[]"), int(port)), timeout=ANSWER).close()
        except OSError as error:
            raise Usage(f"--scheduler {address}: no scheduler answers ({error.strerror or error})"
                        ) from None
    try:
        return distributed.Client(address, timeout=ANSWER)
    except (OSError, TimeoutError) as error:
        raise Usage(f"--scheduler {address}: no scheduler answered within {ANSWER:.0f} s "
                    f"({type(error).__name__})") from None


def local_cluster(distributed, workers: int):
    """A LocalCluster of `workers` processes of one thread each. They start with Ctrl-C
    ignored (which a new interpreter keeps), so that it reaches this process alone, which
    closes them; and they log only errors."""
    import dask

    dask.config.set({"logging.distributed": "error"})
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"  # read by each worker process as it starts
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                        processes=True, dashboard_address=":0")
    finally:
        signal.signal(signal.SIGINT, previous)


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command; returns its exit status."""
    try:
        return _main(argv)
    except Usage as error:
        print(f"pelmor: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader went away (pelmor | head): stop quietly
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def _main(argv: Optional[List[str]]) -> int:
    args = parser().parse_args(argv)
    if args.top < 1:
        raise Usage("--top must be at least 1")
    if args.workers is not None and args.workers < 1:
        raise Usage("--workers must be at least 1")
    if args.plot:  # told before the scan, which may take long
        try:
            importlib.import_module("matplotlib")
        except ImportError:
            raise Usage("--plot needs matplotlib: pip install matplotlib") from None
    address = scheduler_address(args.scheduler) if args.scheduler else None
    client = cluster = None
    if args.workers is not None or address is not None:
        import logging

        try:
            import distributed
        except ImportError:
            raise Usage(f"{'--workers' if address is None else '--scheduler'} {DASK_MISSING}"
                        ) from None
        logging.getLogger("distributed").setLevel(logging.ERROR)  # its comings and goings
        if address is None:
            cluster = local_cluster(distributed, args.workers)
            client = distributed.Client(cluster)
        else:
            client = connect(address)

    root = os.fsencode(args.directory)  # bytes: any name the command line can carry
    label = shown(os.fsdecode(root))
    progress = Progress()
    try:
        found = _survey.survey(root, top=args.top, client=client, progress=progress)
    finally:
        progress.close()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    for path, status in found.failures:
        where = label if path == "." else os.path.join(label, shown(path))
        print(f"{where}: {STATUS.get(status, f'failed with status {status}')}", file=sys.stderr)
    if any(path == "." and status in (-1, -2) for path, status in found.failures):
        return 1
    if found.failures:
        print("warning: partial results follow", file=sys.stderr)
    print_report(label, found, args.top)
    if args.plot:
        try:
            plot(args.plot, found, f"{label}: {found.file_count:,} files, {human(found.total_bytes)}")
        except OSError as error:
            print(f"pelmor: --plot: {error}", file=sys.stderr)
            return 1
        print(f"\nhistogram drawn to {args.plot}")
    return 1 if found.failures else 0


def run() -> None:
    """The entry point of the installed command."""
    sys.exit(main())
