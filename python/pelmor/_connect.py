"""The cluster a survey runs on: a LocalCluster started for it, or a running cluster reached at
its scheduler's address or through its scheduler file; each given up with one line (a Usage
error) instead of a hang or a traceback."""

from __future__ import annotations

import os
import re
import signal
from typing import Optional

from ._usage import Usage

ANSWER = 9.0  # seconds a scheduler has to answer, so that the command gives up within 10 s
HOST_PORT = re.compile(r"(\[[0-9a-fA-F:.]+\]|[^\s/:\[\]]+):(\d{1,5})")
DASK_MISSING = "needs Dask's distributed, which is not installed: pip install distributed"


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


def check_workers(workers: int) -> None:
    """--workers N as a usage error where N is not a number of processes to start."""
    if workers < 1:
        raise Usage("--workers must be at least 1")


def open_cluster(workers: Optional[int], address: Optional[str]):
    """(client, cluster) for --workers N (a LocalCluster, the cluster) or --scheduler (its
    client, None); a Usage error where Dask is missing or no scheduler answers."""
    import logging

    try:
        import distributed
    except ImportError:
        raise Usage(f"{'--workers' if address is None else '--scheduler'} {DASK_MISSING}"
                    ) from None
    logging.getLogger("distributed").setLevel(logging.ERROR)  # its comings and goings
    if address is not None:
        return connect(address), None
    cluster = local_cluster(distributed, workers)
    return distributed.Client(cluster), cluster


def close(client, cluster) -> None:
    """Lets go of the client and of the cluster started for the survey."""
    if client is not None:
        client.close()
    if cluster is not None:
        cluster.close()
