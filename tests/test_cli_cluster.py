"""The command against clusters that cannot be used (one line, exit status 2, within a bound) and
Ctrl-C while it connects, while its LocalCluster starts and after its scheduler stopped."""

from __future__ import annotations

import http.server
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import types

import pytest

from test_cli import RUN, read

DEEP = {"a/x/y/f": b"f" * 10, "b/x/y/g": b"g" * 20}  # subtrees that parts scan with populate_data
ANSWER = 8  # seconds the command gives a scheduler for its handshake


def env(tmp_path):
    """The command's environment: Dask's scratch space in the test's directory."""
    return {**os.environ, "DASK_TEMPORARY_DIRECTORY": str(tmp_path)}


class Junk(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"\xff" * 64 + b"not a scheduler\n" * 64)


class Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def peers():
    """Ports of peers that are no scheduler: "silent" listens and never accepts, "junk" sends
    junk to whoever connects, "http" is an HTTP server."""
    silent = socket.create_server(("127.0.0.1", 0), backlog=16)
    servers = [socketserver.ThreadingTCPServer(("127.0.0.1", 0), Junk),
               http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)]
    threads = []
    for server in servers:
        server.daemon_threads = True
        threads.append(threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True))
        threads[-1].start()
    try:
        yield {"silent": silent.getsockname()[1], "junk": servers[0].server_address[1],
               "http": servers[1].server_address[1]}
    finally:
        silent.close()
        for server, thread in zip(servers, threads):
            server.shutdown()
            server.server_close()
            thread.join()


UNKNOWN = r"Dask connects to no {0}:// address \(it knows [a-z:/, ]+\)"
GAVE_UP = rf"no Dask scheduler answered within {ANSWER} s( \(\w+\))?"
NOT_DASK = r"what answers is not a Dask scheduler \(\S+\)"
# (arguments, whether Dask is needed to tell, the line on standard error as a regular
# expression); {tmp} is the test's directory (with a FIFO, fifo, and a file of 2 MiB, big.json),
# {silent} {junk} {http} the peers' ports.
CASES = [
    (["--scheduler", ""], False,
     r"--scheduler needs a scheduler's address \(tcp://host:port\) or its scheduler file"),
    (["--scheduler", "inproc://127.0.0.1/1/1"], False,
     r"--scheduler inproc://127\.0\.0\.1/1/1: an inproc:// address is reached only from inside "
     r"the process that made it"),
    (["--scheduler", "tls://127.0.0.1:{silent}"], True,
     r"--scheduler tls://127\.0\.0\.1:\d+: tls:// needs Dask's TLS settings \(.+\)"),
    (["--scheduler", "udp://127.0.0.1:{silent}"], True,
     r"--scheduler udp://\S+: " + UNKNOWN.format("udp")),
    (["--scheduler", "http://127.0.0.1:{http}"], True,
     r"--scheduler http://\S+: " + UNKNOWN.format("http")),
    (["--scheduler", "ucx://127.0.0.1:{silent}"], True,  # a stub in distributed, or not known
     r"--scheduler ucx://\S+: (Dask cannot connect to ucx:// addresses here \(.+\)|"
     + UNKNOWN.format("ucx") + ")"),
    (["--scheduler", "127.0.0.1:{silent}"], True,
     r"--scheduler tcp://127\.0\.0\.1:\d+: " + GAVE_UP),
    (["--scheduler", "127.0.0.1:{junk}"], True,
     r"--scheduler tcp://127\.0\.0\.1:\d+: " + NOT_DASK),
    (["--scheduler", "127.0.0.1:{http}"], True,  # the server waits for a line that never comes
     rf"--scheduler tcp://127\.0\.0\.1:\d+: ({GAVE_UP}|{NOT_DASK})"),
    (["--scheduler", "/dev/zero"], False,
     r"--scheduler /dev/zero: not a scheduler file \(not a regular file\)"),
    (["--scheduler", "{tmp}/fifo"], False,
     r"--scheduler \S+/fifo: not a scheduler file \(not a regular file\)"),
    (["--scheduler", "{tmp}/big.json"], False,
     r"--scheduler \S+/big\.json: not a scheduler file \(larger than 1 MiB\)"),
    (["--workers", "100000"], False, r"--workers 100000: at most \d+ on this machine "
     r"\(4 for each CPU it may use, 256 MiB of memory each\)"),
]


@pytest.mark.parametrize("args, dask, message", CASES,
                         ids=[" ".join(row[0]) or "''" for row in CASES])
def test_unusable_cluster(tree, tmp_path, peers, args, dask, message):
    """One line and exit status 2, well within the bound for a peer that does not answer. The
    command runs with --quiet: its progress line, which counts the seconds of a wait, is not
    what is looked at here."""
    if dask:
        pytest.importorskip("distributed")
    if "{tmp}" in args[-1]:
        os.mkfifo(tmp_path / "fifo")
        (tmp_path / "big.json").write_bytes(b'{"address": "tcp://127.0.0.1:1"'
                                            + b" " * (2 << 20) + b"}")
    given = dict(tmp=str(tmp_path), **peers)
    began = time.monotonic()
    result = subprocess.run([sys.executable, "-c", RUN, tree(DEEP), "-q",
                             *(a.format(**given) for a in args)],
                            capture_output=True, text=True, timeout=120, env=env(tmp_path))
    took = time.monotonic() - began
    assert "Traceback" not in result.stderr
    assert (result.returncode, result.stdout) == (2, "")
    assert re.fullmatch(f"pelmor: {message}\n", result.stderr), result.stderr
    assert took < ANSWER + 20


def test_workers_capped_by_cpus(tree):
    """The cap follows the CPUs the process may use, not those of the machine."""
    def one_cpu():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

    result = subprocess.run([sys.executable, "-c", RUN, tree(DEEP), "-q", "--workers", "5"],
                            capture_output=True, text=True, timeout=120, preexec_fn=one_cpu)
    assert (result.returncode, result.stdout) == (2, "")
    assert re.fullmatch(r"pelmor: --workers 5: at most [1-4] on this machine \(.*\)\n",
                        result.stderr)


def children(pid):
    """The processes whose parent is pid, and what each runs."""
    found = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid:
            found[int(entry)] = command
    return found


def running(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sigint_blocked_or_ignored(pid):
    with open(f"/proc/{pid}/status") as f:
        masks = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    bit = 1 << (signal.SIGINT - 1)
    return bool((int(masks["SigBlk"], 16) | int(masks["SigIgn"], 16)) & bit)


def interrupt(child, group=False):
    """SIGINT to the command (to its process group, as a terminal's Ctrl-C, where `group`); its
    exit status, its standard error, and the seconds from the signal to its end."""
    began = time.monotonic()
    if group:
        os.killpg(child.pid, signal.SIGINT)
    else:
        child.send_signal(signal.SIGINT)
    status = child.wait(timeout=60)
    took = time.monotonic() - began
    out, err = child.communicate(timeout=60)  # to the end, once the workers that share the
    # pipes have ended too
    return status, out, err, took


def command(root, *args, tmp_path, pass_fds=()):
    return subprocess.Popen([sys.executable, "-c", RUN, root, "-q", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env(tmp_path),
                            start_new_session=True, pass_fds=pass_fds)


def end(*processes):
    """Each process killed where it still runs, and its pipes closed (without reading them to
    their end, which would wait for the workers that hold them too)."""
    for process in processes:
        if process is None:
            continue
        if process.poll() is None:
            process.kill()
            process.wait()
        for pipe in (process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()


def test_ctrl_c_while_connecting(tree, tmp_path):
    """Ctrl-C while the handshake waits for a peer that accepted and never answers: once the
    command's second connection is in (the first tells a refused connection at once)."""
    pytest.importorskip("distributed")
    peer = socket.create_server(("127.0.0.1", 0))
    peer.settimeout(60)
    child = accepted = None
    try:
        child = command(tree(DEEP), "--scheduler", f"127.0.0.1:{peer.getsockname()[1]}",
                        tmp_path=tmp_path)
        accepted = [peer.accept()[0] for _ in range(2)]
        status, out, err, took = interrupt(child)
    finally:
        end(child)
        for connection in accepted or ():
            connection.close()
        peer.close()
    assert (status, out, err) == (130, "", "interrupted\n")
    assert took < 5


def test_ctrl_c_while_local_cluster_starts(tree, tmp_path):
    """The terminal's Ctrl-C while the workers start (held stopped, so that the start cannot
    end first): it reaches the command only, which ends with 130 and kills them."""
    pytest.importorskip("distributed")
    child = command(tree(DEEP), "--workers", "2", tmp_path=tmp_path)
    workers = {}
    try:
        deadline = time.monotonic() + 60
        while len(workers) < 2 and time.monotonic() < deadline and child.poll() is None:
            for pid, what in children(child.pid).items():
                if "spawn_main" in what and pid not in workers:
                    os.kill(pid, signal.SIGSTOP)
                    workers[pid] = sigint_blocked_or_ignored(pid)
            time.sleep(0.005)
        assert len(workers) == 2, "the workers did not start"
        status, out, err, took = interrupt(child, group=True)
        deadline = time.monotonic() + 30
        while any(running(pid) for pid in workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [pid for pid in workers if running(pid)]
    finally:
        for pid in workers:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        end(child)
    assert (status, out, err) == (130, "", "interrupted\n")
    assert took < 5
    assert all(workers.values()), "a worker would take the terminal's Ctrl-C"
    assert left == []


# A worker process (no nanny) whose scans tell the test they have begun, then wait for a byte;
# the wait lets go of the GIL, as the module's walk does.
HELD_WORKER = """
import os, libpelmor
walk = libpelmor.populate_data
def held(root):
    if root is not None:
        os.write({ready}, b".")
        os.read({gate}, 1)
    return walk(root)
libpelmor.populate_data = held
import sys
from distributed.cli.dask_worker import main
sys.argv[0] = "dask-worker"
main()
"""


def start_scheduler(tmp_path):
    """A scheduler process on a free port of 127.0.0.1, and its scheduler file once written."""
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
         "--port", "0", "--no-dashboard", "--scheduler-file", str(scheduler_file)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env(tmp_path))
    deadline = time.monotonic() + 60
    while not scheduler_file.exists() or not scheduler_file.stat().st_size:
        if time.monotonic() >= deadline or scheduler.poll() is not None:
            end(scheduler)
            pytest.fail("no scheduler")
        time.sleep(0.05)
    return scheduler, scheduler_file


@pytest.fixture
def held_survey(tree, tmp_path):
    """The command surveying on a scheduler of its own, with one worker whose scans are held
    (HELD_WORKER), once one is: .scheduler, .scheduler_file, .child (the command), and
    .release() to let the scans go on."""
    pytest.importorskip("distributed")
    ready_r, ready_w = os.pipe()
    gate_r, gate_w = os.pipe()
    scheduler = worker = child = None
    try:
        scheduler, scheduler_file = start_scheduler(tmp_path)
        worker = subprocess.Popen(
            [sys.executable, "-c", HELD_WORKER.format(ready=ready_w, gate=gate_r),
             "--scheduler-file", str(scheduler_file), "--no-nanny", "--nthreads", "1",
             "--local-directory", str(tmp_path / "worker")], pass_fds=(ready_w, gate_r),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env(tmp_path))
        child = command(tree(DEEP), "--scheduler", str(scheduler_file), tmp_path=tmp_path)
        assert read(ready_r, b".")
        yield types.SimpleNamespace(scheduler=scheduler, scheduler_file=scheduler_file,
                                    child=child, worker=worker,
                                    release=lambda: os.write(gate_w, b"." * 64))
    finally:
        end(child)
        if scheduler is not None and scheduler.poll() is None:
            scheduler.send_signal(signal.SIGCONT)
        end(worker, scheduler)
        for fd in (ready_r, ready_w, gate_r, gate_w):
            os.close(fd)


def test_ctrl_c_after_scheduler_stopped(held_survey):
    """Ctrl-C once the scheduler stopped answering mid-survey (SIGSTOP, while a worker's scan is
    held): the survey's end waits for nothing the scheduler would have to answer."""
    held_survey.scheduler.send_signal(signal.SIGSTOP)
    status, out, err, took = interrupt(held_survey.child)
    assert (status, out, err) == (130, "", "interrupted\n")
    assert took < 5


def test_scheduler_that_dies_mid_survey_gives_one_line(held_survey):
    """The scheduler killed while a worker's scan is held: one line and exit status 1, not the
    client's comms' traceback."""
    held_survey.scheduler.kill()
    held_survey.scheduler.wait()
    held_survey.release()  # the scans go on, for a scheduler that is gone
    out, err = held_survey.child.communicate(timeout=120)
    assert (held_survey.child.returncode, out) == (1, "")
    assert re.fullmatch(r"pelmor: the scheduler at tcp://127\.0\.0\.1:\d+ stopped answering "
                        r"during the survey\n", err), err


def scheduler_queues(client):
    """The names of the queues the scheduler keeps."""
    return client.run_on_scheduler(
        lambda dask_scheduler: sorted(dask_scheduler.extensions["queues"].queues))


def test_client_that_goes_away_takes_its_queues(held_survey):
    """The command killed mid-survey, while a worker's scan is held: once the scan goes on, the
    survey's two queues leave the scheduler (they stayed for good, one of them still growing)."""
    import distributed

    with distributed.Client(scheduler_file=str(held_survey.scheduler_file), timeout=30) as look:
        assert len(scheduler_queues(look)) == 2
        held_survey.child.kill()
        held_survey.child.wait()
        held_survey.release()  # the held scan goes on, for a client that is gone
        deadline = time.monotonic() + 30  # only bounds a queue that never goes
        while (left := scheduler_queues(look)) and time.monotonic() < deadline:
            time.sleep(0.1)
    assert left == []


def test_part_on_a_stopped_worker_is_given_to_another(held_survey, tmp_path):
    """The worker holding a part stopped (SIGSTOP, as a hung NFS mount stops it): within
    seconds the part runs on another worker too, and the survey ends whole (it waited for
    about ten minutes)."""
    spare = subprocess.Popen(
        [sys.executable, "-c", WORKER_MAIN, "--scheduler-file", str(held_survey.scheduler_file),
         "--no-nanny", "--nthreads", "1", "--local-directory", str(tmp_path / "spare")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env(tmp_path))
    held = None
    try:
        held = held_survey.worker.pid
        os.kill(held, signal.SIGSTOP)
        out, err = held_survey.child.communicate(timeout=120)
    finally:
        if held is not None:
            os.kill(held, signal.SIGCONT)
        end(spare)
    assert (held_survey.child.returncode, err) == (0, "")
    assert re.search(r"^ +files +2$", out, re.M), out


# A worker process (no nanny) that runs another version of pelmor, or none that it can import.
WORKER_WITH = {
    "another version": "import pelmor._version as v\nv.version = lambda: '0.0.1+another'\n",
    "no pelmor": "import sys\nsys.modules['pelmor'] = None\n",
}
WORKER_MAIN = """
import sys
from distributed.cli.dask_worker import main
sys.argv[0] = "dask-worker"
main()
"""


@pytest.mark.parametrize("workers, message", [
    ("none", r"no worker joined the scheduler within 10 s"),
    ("another version", r"the worker at tcp://127\.0\.0\.1:\d+ runs pelmor 0\.0\.1\+another, and "
     r"this client pelmor \S+: both need the same version"),
    ("no pelmor", r"the worker at tcp://127\.0\.0\.1:\d+ cannot run pelmor \(.*pelmor.*\)"),
])
def test_workers_that_cannot_survey_give_one_line(tree, tmp_path, workers, message):
    """A scheduler with no workers, or with one that runs another pelmor or cannot import it:
    one line within seconds, exit status 2, not an endless wait or a traceback."""
    pytest.importorskip("distributed")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env(tmp_path))
    scheduler = worker = child = None
    try:
        scheduler, scheduler_file = start_scheduler(tmp_path)
        if workers != "none":
            worker = subprocess.Popen(
                [sys.executable, "-c", WORKER_WITH[workers] + WORKER_MAIN, "--scheduler-file",
                 str(scheduler_file), "--no-nanny", "--nthreads", "1", "--local-directory",
                 str(tmp_path / "worker")], **quiet)
        child = command(tree(DEEP), "--scheduler", str(scheduler_file), tmp_path=tmp_path)
        out, err = child.communicate(timeout=120)
    finally:
        end(child, worker, scheduler)
    assert (child.returncode, out) == (2, "")
    assert re.fullmatch(f"pelmor: {message}\n", err), err
