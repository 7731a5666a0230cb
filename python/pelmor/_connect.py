"""The cluster a survey runs on: a LocalCluster started for it, or a running cluster reached at
its scheduler's address or through its scheduler file; each given up with one line (a Usage
error) instead of a hang or a traceback, and each let go of within a bound, at once on Ctrl-C."""

from __future__ import annotations

import os
import re
import signal
import stat
import sys
import threading
from typing import Any, Callable, Optional

from ._usage import Usage

ANSWER = 8.0  # seconds a scheduler has for the whole handshake, so that the command, with the
# import of distributed, gives up within 10 s
CLOSE = 5.0  # seconds the client, then the LocalCluster, have to close after the survey
FILE_LIMIT = 1 << 20  # bytes: a scheduler file holds a few addresses and ids, far below this
PER_CPU = 4  # worker processes for each CPU this process may use
WORKER_MEMORY = 256 << 20  # bytes a worker process is counted for: some 60 MiB as it starts,
# and room for one part's store (about 150 bytes a file)
STEP = 0.05  # seconds between two looks at a background start, so that Ctrl-C is seen at once
SETTLE = 0.5  # seconds a start cut short by Ctrl-C has to fail, its workers killed as they come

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


class _Background:
    """work() on a daemon thread of its own, which this thread waits for in short steps, so
    that Ctrl-C ends the wait at once. SIGINT is blocked on it, and so on every thread and
    process started from it: the signal goes to the main thread, whose wait it ends. A wait
    given up leaves the thread to itself, and what work() returns after that to `dropped`."""

    def __init__(self, work: Callable[[], Any], dropped: Callable[[Any], None], name: str):
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.abandoned = False
        self.result: Any = None
        self.error: Optional[BaseException] = None

        def run() -> None:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            try:
                result = work()
            except BaseException as error:  # noqa: BLE001 - raised in the waiting thread
                self.error, result = error, None
            with self.lock:
                self.result = result
                self.done.set()
                drop = self.abandoned and result is not None
            if drop:
                dropped(result)

        self.thread = threading.Thread(target=run, name=name, daemon=True)
        self.thread.start()

    def wait(self, seconds: Optional[float]) -> bool:
        """Whether work() ended within `seconds` (None: for as long as it takes); where it did
        not, or on Ctrl-C, it is abandoned."""
        left = seconds
        try:
            while not self.done.wait(STEP if left is None else max(0.0, min(STEP, left))):
                if left is not None:
                    left -= STEP
                    if left <= 0:
                        break
        finally:
            with self.lock:
                self.abandoned = not self.done.is_set()
        return not self.abandoned

    def outcome(self) -> Any:
        """What work() returned, or raises what it raised."""
        if self.error is not None:
            raise self.error
        return self.result


def _drop_client(client) -> None:
    """A client nobody waits for any more: marked closed, so that neither its close at the
    end nor its garbage collection waits on a scheduler that does not answer."""
    try:
        client.status = "closed"
    except Exception:  # noqa: BLE001 - a client half made
        pass


def _reachable(distributed, address: str) -> None:
    """A Usage error where Dask cannot make a connection to address: a scheme it does not
    know, one whose comm is not installed, tls:// without Dask's TLS settings."""
    from distributed.comm import registry

    scheme = address.partition("://")[0]
    try:
        backend = registry.get_backend(scheme)
    except ValueError:
        from importlib.metadata import entry_points

        known = set(registry.backends)
        try:
            known |= {ep.name for ep in entry_points(group="distributed.comm.backends")}
        except Exception:  # noqa: BLE001 - only the message's list is shorter
            pass
        known.discard("inproc")
        raise Usage(f"--scheduler {address}: Dask connects to no {scheme}:// address (it "
                    f"knows {', '.join(s + '://' for s in sorted(known))})") from None
    try:
        backend.get_connector()
    except Exception as error:  # noqa: BLE001 - ucx:// without its package, say
        raise Usage(f"--scheduler {address}: Dask cannot connect to {scheme}:// addresses "
                    f"here ({_first_line(error)})") from None
    if scheme == "tls":
        try:
            context = distributed.Security().get_connection_args("client").get("ssl_context")
        except Exception as error:  # noqa: BLE001 - a certificate that cannot be read
            raise Usage(f"--scheduler {address}: Dask's TLS settings cannot be used "
                        f"({_first_line(error)})") from None
        if context is None:
            raise Usage(f"--scheduler {address}: tls:// needs Dask's TLS settings "
                        "(distributed.comm.tls.ca-file, .client.cert and .client.key)")


def _first_line(error: BaseException) -> str:
    """The error's kind and the first line of what it says."""
    text = str(error).strip().splitlines()
    return f"{_kind(type(error))}: {text[0]}" if text else _kind(type(error))


def _kind(kind: type) -> str:
    """The name of an exception class, with its module unless it is a built-in one."""
    module = getattr(kind, "__module__", "builtins")
    return kind.__name__ if module == "builtins" else f"{module}.{kind.__name__}"


def connect(distributed, address: str):
    """A client of the scheduler at address, or a Usage error within ANSWER seconds. The
    connection and the handshake run on a thread of their own, given up after ANSWER seconds
    or on Ctrl-C: a peer that accepts and never answers holds distributed.Client past its
    timeout (that bounds the connection, not the handshake)."""
    import socket

    _reachable(distributed, address)
    scheme, _, rest = address.partition("://")

    made = []

    class Client(distributed.Client):
        def start(self, **kwargs):  # called by __init__, before the connection is made
            made.append(self)
            return super().start(**kwargs)

    def attempt():
        if scheme in IP_SCHEMES:  # a refused connection is told at once, not after retries
            host, _, port = rest.rpartition(":")
            socket.create_connection((host.strip("[]"), int(port)), timeout=ANSWER).close()
        try:
            return Client(address, timeout=ANSWER, set_as_default=False)
        except BaseException:
            # Collected, a client half made closes itself: for up to twice its timeout where
            # its scheduler sent junk, on whichever thread the collection happens to run.
            for client in made:
                _drop_client(client)
            raise

    start = _Background(attempt, _drop_client, "pelmor-connect")
    if not start.wait(ANSWER):
        raise Usage(f"--scheduler {address}: no Dask scheduler answered within {ANSWER:.0f} s")
    try:
        return start.outcome()
    except (ConnectionRefusedError, socket.gaierror, socket.herror) as error:
        raise Usage(f"--scheduler {address}: no scheduler answers "
                    f"({error.strerror or error})") from None
    except ImportError as error:  # a comm whose package is missing, told only as it connects
        raise Usage(f"--scheduler {address}: Dask cannot connect to {scheme}:// addresses here "
                    f"({_first_line(error)})") from None
    except (OSError, TimeoutError) as error:  # distributed's own give-up
        raise Usage(f"--scheduler {address}: no Dask scheduler answered within {ANSWER:.0f} s "
                    f"({_kind(type(error))})") from None
    except Exception as error:  # noqa: BLE001 - junk or an HTTP answer, which the unpacking
        # of messages takes for lengths and counts: ValueError, struct.error, MemoryError, ...
        raise Usage(f"--scheduler {address}: what answers is not a Dask scheduler "
                    f"({_kind(type(error))})") from None


def local_cluster(distributed, workers: int):
    """(client, cluster): a LocalCluster of `workers` processes of one thread each, which log
    only errors. It starts on a thread of its own with SIGINT blocked, which every thread and
    process started from it keeps: the terminal's Ctrl-C reaches this process alone, which
    sees it at once, and whose end ends the workers. Ctrl-C as it starts kills the workers
    started so far."""
    import dask

    dask.config.set({"logging.distributed": "error"})
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"  # read by each worker process as it starts
    known = _clusters(distributed)

    def start():
        # multiprocessing's resource tracker, which the workers' queues start, unblocks SIGINT
        # on the thread that starts it: started here, before SIGINT is blocked again, it
        # leaves the loop's thread as it is.
        # Its warning of the semaphores of workers that Ctrl-C killed, at its end, is no news
        # on the command's standard error: it is started with that warning off.
        from multiprocessing import resource_tracker

        warnings = os.environ.get("PYTHONWARNINGS")
        os.environ["PYTHONWARNINGS"] = ",".join(
            filter(None, [warnings, "ignore::UserWarning:multiprocessing.resource_tracker"]))
        try:
            resource_tracker.ensure_running()
        finally:
            if warnings is None:
                del os.environ["PYTHONWARNINGS"]
            else:
                os.environ["PYTHONWARNINGS"] = warnings
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True, dashboard_address=":0")
        try:
            return distributed.Client(cluster, set_as_default=False), cluster
        except BaseException:
            cluster.close(timeout=CLOSE)
            raise

    def dropped(made) -> None:
        client, cluster = made
        _drop_client(client)
        _drop_cluster(distributed, cluster)

    begun = _Background(start, dropped, "pelmor-local-cluster")
    try:
        begun.wait(None)
    except BaseException:
        # What the start made so far: its processes killed while it goes on (it may be
        # between two of them), and no close of it at exit. No process starts from here on: one
        # that started as this process ends would read its start once this process is gone,
        # and print the traceback of a semaphore that went with it.
        _refuse_new_processes()
        for _ in range(int(SETTLE / STEP)):
            _kill_workers()
            if begun.done.wait(STEP):
                break
        _kill_workers()
        for cluster in _clusters(distributed) - known:
            _drop_cluster(distributed, cluster)
        raise
    try:
        return begun.outcome()
    except Exception as error:  # noqa: BLE001 - ports, processes that died as they started
        raise Usage(f"--workers {workers}: the LocalCluster did not start "
                    f"({_first_line(error)})") from None


def _refuse_new_processes() -> None:
    """Every later start of a process by multiprocessing's spawn fails, in this process."""
    from multiprocessing import popen_spawn_posix

    def refused(self, process_obj):
        raise OSError("pelmor: the LocalCluster's start was given up")

    popen_spawn_posix.Popen._launch = refused


def _clusters(distributed) -> set:
    """The LocalClusters of this process (and the other clusters of the same kind), which
    distributed closes at exit, waiting up to 10 s for each."""
    return set(getattr(distributed.LocalCluster, "_instances", ()))


def _drop_cluster(distributed, cluster) -> None:
    """A LocalCluster given up: its worker processes killed, and not closed again at exit."""
    _kill_workers()
    instances = getattr(distributed.LocalCluster, "_instances", None)
    if instances is not None:
        instances.discard(cluster)


def _kill_workers() -> None:
    """SIGKILL to the worker processes this process started: they hold nothing that must be
    written out, and a slower end would be waited for as the interpreter exits."""
    import multiprocessing  # only where a LocalCluster was started

    for process in multiprocessing.active_children():
        try:
            process.kill()
        except (OSError, AttributeError, ValueError):  # ended, or not started yet
            pass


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
        return connect(distributed, address), None
    if workers is None:
        raise RuntimeError("BUG: a cluster asked for with neither --workers nor --scheduler")
    return local_cluster(distributed, workers)


def connected(client, timeout: float = 2.0) -> bool:
    """Whether the client's scheduler still answers (within `timeout` seconds)."""
    if getattr(client, "status", None) != "running":  # it lost the scheduler, and knows it
        return False
    try:
        client.sync(client.scheduler.identity, callback_timeout=timeout)
    except Exception:  # noqa: BLE001 - refused, closed or timed out: gone, whichever it is
        return False
    return True


def close(client, cluster) -> None:
    """Lets go of the client and of the cluster started for the survey, each within CLOSE
    seconds. On Ctrl-C (in flight as this runs, as in a `finally`, or as it waits) nothing is
    waited for: the client is dropped and the cluster's workers are killed, as they are where
    a close does not end in time."""
    if client is None and cluster is None:
        return
    import logging

    import distributed
    from distributed.core import Status

    # What distributed logs as its loops are stopped or cancelled is no news: the command
    # says its own end, in one line, and the process ends.
    logging.disable(logging.CRITICAL)
    try:
        if not isinstance(sys.exc_info()[1], KeyboardInterrupt):
            if client is not None:
                client.close(timeout=CLOSE)
            if cluster is not None:
                cluster.close(timeout=CLOSE)
    except Exception:  # noqa: BLE001 - a close that timed out, or a scheduler gone
        pass
    finally:
        if client is not None and client.status != "closed":
            _drop_client(client)
        if cluster is not None and getattr(cluster, "status", None) != Status.closed:
            _drop_cluster(distributed, cluster)
