"""The cluster a survey runs on: a LocalCluster started for it, or a running cluster reached at
its scheduler's address or through its scheduler file; each given up with one line (a Usage
error) instead of a hang or a traceback."""

from __future__ import annotations

import os
import re
import signal
import stat
from typing import Optional

from ._usage import Usage

ANSWER = 9.0  # seconds a scheduler has to answer, so that the command gives up within 10 s
FILE_LIMIT = 1 << 20  # bytes: a scheduler file holds a few addresses and ids, far below this
PER_CPU = 4  # worker processes for each CPU this process may use
WORKER_MEMORY = 256 << 20  # bytes a worker process is counted for: some 60 MiB as it starts,
# and room for one part's store (about 150 bytes a file)

SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")
HOST_PORT = re.compile(r"(\[[0-9a-fA-F:.]+\]|[^\s/:\[\]]+):(\d{1,5})")
IP_SCHEMES = ("tcp", "tls", "ws", "wss")  # those whose address is host:port
DASK_MISSING = "needs Dask's distributed, which is not installed: pip install distributed"


def scheduler_address(given: str) -> str:
    """The address of the scheduler that --scheduler names, read from its file where it names
    a file; a Usage error where it is no address a scheduler can have."""
    if not given:
        raise Usage("--scheduler needs a scheduler's address (tcp://host:port) or its "
                    "scheduler file")
    if "://" not in given and not HOST_PORT.fullmatch(given):
        given = _file_address(given)
    scheme, sep, rest = given.partition("://")
    if not sep:
        scheme, rest = "tcp", given
    if not SCHEME.fullmatch(scheme):
        raise Usage(f"--scheduler {given}: not an address (tcp://host:port)")
    if scheme == "inproc":
        raise Usage(f"--scheduler {given}: an inproc:// address is reached only from inside "
                    "the process that made it")
    if scheme in IP_SCHEMES:
        match = HOST_PORT.fullmatch(rest)
        if not match or not 0 < int(match[2]) < 65536:
            raise Usage(f"--scheduler {given}: not an address ({scheme}://host:port)")
    return f"{scheme}://{rest}"


def _file_address(path: str) -> str:
    """The address in the scheduler file at path. Only a regular file of at most FILE_LIMIT
    bytes is read: a FIFO or a device (/dev/zero) would block or never end. It is opened
    without blocking, and looked at again once open, in case it was swapped meanwhile."""
    import json

    def refused(why: str) -> Usage:
        return Usage(f"--scheduler {path}: not a scheduler file ({why})")

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise refused("not a regular file")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Usage(f"--scheduler {path}: no such scheduler file") from None
    except OSError as error:
        raise refused(error.strerror or str(error)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise refused("not a regular file")
        data = b""
        while len(data) <= FILE_LIMIT:  # a file of /proc says 0 bytes: its read ends it
            chunk = os.read(fd, FILE_LIMIT + 1 - len(data))
            if not chunk:
                break
            data += chunk
    except OSError as error:
        raise refused(error.strerror or str(error)) from None
    finally:
        os.close(fd)
    if len(data) > FILE_LIMIT:
        raise refused(f"larger than {FILE_LIMIT >> 20} MiB")
    try:
        address = json.loads(data.decode("utf-8")).get("address")
    except RecursionError:
        raise refused("nested too deep") from None
    except (ValueError, AttributeError) as error:  # not UTF-8, not JSON, not an object
        raise refused(str(error)) from None
    if not isinstance(address, str):
        raise refused("no address in it")
    return address


def most_workers() -> int:
    """The most worker processes --workers may start on this machine: PER_CPU for each CPU
    this process may use (a worker waits on the file system for much of a scan, so a few per
    CPU keep them busy; more only share the CPUs, and each costs a second of CPU to start),
    and no more than the memory holds at WORKER_MEMORY each."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    most = PER_CPU * cpus
    memory = _memory()
    if memory:
        most = min(most, memory // WORKER_MEMORY)
    return max(1, most)


def _memory() -> int:
    """Bytes of memory this process may use: the machine's, or its control group's where that
    is less; 0 where neither is known."""
    try:
        known = [os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")]
    except (AttributeError, OSError, ValueError):
        known = []
    for limit in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(limit, encoding="ascii") as f:
                known.append(int(f.read(64)))
        except (OSError, ValueError):  # none there, or "max"
            pass
    known = [k for k in known if k > 0]
    return min(known) if known else 0


def check_workers(workers: int) -> None:
    """--workers N as a usage error where N is not a number of processes this machine can
    start."""
    if workers < 1:
        raise Usage("--workers must be at least 1")
    most = most_workers()
    if workers > most:
        raise Usage(f"--workers {workers}: at most {most} on this machine ({PER_CPU} for each "
                    f"CPU it may use, {WORKER_MEMORY >> 20} MiB of memory each)")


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
