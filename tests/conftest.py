"""Fixture trees and helpers shared by the tests."""

from __future__ import annotations

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pytest

# The tree builders live in builders.py; the first four are also imported from here.
from builders import DIR, FIFO, make_tree, symlink  # noqa: F401
from builders import fill_dirs, finish_removals, remove_tree_later

# Tests interrupt their child processes with SIGINT, and a child that starts with SIGINT ignored
# (as everything started in the background by a shell without job control does) never sees it.
# Caught here, it is back to the default in every child.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def announce(request, text):
    """Writes `text` on a line of its own to the terminal at once, whatever pytest captures:
    a long build or test says what it is doing instead of leaving minutes without output."""
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if reporter is None or capture is None:
        return
    with capture.global_and_fixture_disabled():
        if getattr(reporter._tw, "width_of_current_line", 0):  # a row of -q's dots, say
            reporter.write("\n")
        reporter.write_line(f"  {text}")


@pytest.fixture(scope="session", autouse=True)
def _trees_removed():
    """The session ends once the trees removed in the background are gone."""
    yield
    finish_removals()


@pytest.fixture(scope="session")
def tree_100k(request, tmp_path_factory):
    """100,000 files in 100 directories b000 ... b099, each holding f0000 ... f0999, file fN of
    N bytes (sparse). Built once for every module that scans it, and removed at the end."""
    root = str(tmp_path_factory.mktemp("tree-100k") / "tree")
    announce(request, "building 100,000 files (for the scans of a large tree) ...")
    fill_dirs([os.path.join(root, f"b{d:03d}") for d in range(100)], 1000)
    yield root
    remove_tree_later(os.path.dirname(root))


@pytest.fixture(scope="session")
def latency_tree(request):
    """(source, mount): a tree of 4,500 files, 2,500 of them in one long listing, and the same
    tree seen through a FUSE mount that sleeps 100 us in each metadata call, which every user
    may read. Skipped where FUSE cannot be had, unless PELMOR_NEED_FUSE is set (CI sets it on
    the machine itself)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
    try:
        import latency_mount
    finally:
        del sys.path[0]

    why = None
    if not os.path.exists("/dev/fuse"):
        why = "no /dev/fuse"
    for tool in ("fusermount3", "pkg-config", os.environ.get("CC", "cc")):
        if why is None and shutil.which(tool) is None:
            why = f"no {tool}"
    if why is None and subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode != 0:
        why = "no fuse3 for pkg-config (libfuse3-dev)"
    if why is not None:
        if os.environ.get("PELMOR_NEED_FUSE"):
            pytest.fail(f"a latency mount is needed and cannot be made: {why}")
        pytest.skip(f"no latency mount: {why}")
    base = tempfile.mkdtemp(prefix="pelmor-latency-", dir=_traversable_tmp())
    os.chmod(base, 0o755)
    try:
        source = os.path.join(base, "tree")
        announce(request, "building latencyfs and a tree to mount through it ...")
        fill_dirs([os.path.join(source, f"d{a}", f"e{b}") for a in range(8) for b in range(10)], 25)
        fill_dirs([os.path.join(source, "long")], 2500)
        os.symlink("d1", os.path.join(source, "link"))
        binary = latency_mount.build_latencyfs(base)
        with latency_mount.LatencyMount(binary, source, 100, parent=base,
                                        everyone=os.geteuid() == 0) as point:
            yield source, point
    finally:
        remove_tree_later(base)


@pytest.fixture
def tree(tmp_path):
    """Returns a builder: tree(layout) makes `layout` in a fresh directory and returns its path."""
    count = 0

    def build(layout, name=None):
        nonlocal count
        count += 1
        return make_tree(tmp_path / (name or f"t{count}"), layout)

    return build


def _traversable_tmp():
    """The temporary folder, or /tmp when a folder above it is closed to other users."""
    base = os.path.realpath(tempfile.gettempdir())
    d = base
    while True:
        if not os.stat(d).st_mode & 0o001:
            return "/tmp"
        parent = os.path.dirname(d)
        if parent == d:
            return base
        d = parent


@pytest.fixture
def open_tmp():
    """A fresh directory that every user can traverse, for tests that drop privileges."""
    path = tempfile.mkdtemp(prefix="pelmor-", dir=_traversable_tmp())
    os.chmod(path, 0o755)
    yield path
    subprocess.run(["chmod", "-R", "u+rwx", path], check=False)
    shutil.rmtree(path, ignore_errors=True)


def _unprivileged():
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


def run_unprivileged(fn):
    """Run fn() in a forked child as an unprivileged user and return its JSON-able result.

    The module is already imported in the parent, so the child needs no access to it.
    Skips when the test cannot drop privileges and permission bits would not bind.
    """
    if os.geteuid() != 0:
        return fn()
    user = _unprivileged()
    if user is None:
        pytest.skip("no unprivileged user to drop to")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            payload = json.dumps({"ok": fn()})
        except BaseException as e:  # report everything, the parent asserts
            payload = json.dumps({"error": repr(e)})
        try:
            os.write(write_end, payload.encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    result = json.loads(b"".join(chunks) or b'{"error": "child died"}')
    assert "error" not in result, result["error"]
    return result["ok"]


def run_python(code, *, limits=None, timeout=120):
    """Run `code` in a fresh interpreter (with optional resource limits) and return the result."""
    def preexec():
        import resource

        for which, value in (limits or {}).items():
            resource.setrlimit(getattr(resource, which), (value, value))

    with subprocess.Popen(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=preexec if limits else None,
    ) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            where = where_threads_are(child.pid)
            child.kill()
            stdout, stderr = child.communicate()
            e.output, e.stderr = stdout, f"{stderr}\n{where}"
            raise
    return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)


def where_threads_are(pid):
    """What each thread of a hung process is waiting in: its kernel wait channel and system
    call, and, where gdb is installed, its native stack."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:  # it ended after all
        return "the process ended as its timeout came"
    for tid in tids:
        info = []
        for name in ("comm", "wchan", "syscall"):
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                    info.append(f.read().strip())
            except OSError:
                info.append("?")
        lines.append(f"thread {tid}: " + " | ".join(info))
    if shutil.which("gdb"):
        try:
            gdb = subprocess.run(
                ["gdb", "-batch", "-nx", "-ex", "thread apply all bt", "-p", str(pid)],
                capture_output=True, text=True, timeout=60,
            )
            lines.append(gdb.stdout[-30000:])
        except subprocess.TimeoutExpired:
            lines.append("gdb gave no stacks in 60 s")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Holding a process in the middle of a call
#
# A test that needs something to happen inside a call (a signal, another thread's turn, a look
# at the threads) cannot guess when the call will be in its middle: machines are fast or slow,
# quiet or loaded. Instead the process is stopped (SIGSTOP) from inside the call, and a helper
# process acts while it is stopped and then lets it go on. Holds, below, is the part that runs
# in the test's own interpreter; HOLDER is the helper.

# The helper: its argument names the process to hold. For each line it reads, it waits until
# every thread of that process has stopped, does what the line asks, and lets the process go on
# (SIGCONT); then it writes a line: the monotonic time of that SIGCONT, and what it found.
#   "signal N": lets 20 ms go by first, four times a call's poll interval, then sends signal N.
#       A call stopped in its middle looks for signals at its first look at the clock once it
#       goes on, so the signal's handler runs inside the call, however fast the call is.
#   "snapshot ROOT": counts the threads of the stopped process, and its descriptors open on ROOT
#       or below it; writes "THREADS DESCRIPTORS".
HOLDER = r"""
import os, signal, sys, time
target = int(sys.argv[1])
try:
    os.sched_setaffinity(0, range(os.cpu_count()))  # off the call's CPUs where there are more
except OSError:
    pass
try:  # on time on a busy machine too, where permitted
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except (OSError, AttributeError):
    pass

def all_stopped():
    try:
        tids = os.listdir(f"/proc/{target}/task")
    except FileNotFoundError:  # the process has ended
        raise SystemExit
    for tid in tids:
        try:
            with open(f"/proc/{target}/task/{tid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] not in "TtXZ":
                    return False
        except OSError:  # a thread that has just ended
            pass
    return True

for line in sys.stdin:
    what, _, argument = line.strip().partition(" ")
    while not all_stopped():
        time.sleep(0.0005)
    found = ""
    if what == "signal":
        time.sleep(0.02)
        os.kill(target, int(argument))
    elif what == "snapshot":
        fds = 0
        for fd in os.listdir(f"/proc/{target}/fd"):
            try:
                link = os.readlink(f"/proc/{target}/fd/{fd}")
            except OSError:
                continue
            fds += link == argument or link.startswith(argument + "/")
        found = f"{len(os.listdir(f'/proc/{target}/task'))} {fds}"
    else:
        raise SystemExit(f"holder: what is {line!r}?")
    resumed = time.monotonic()
    os.kill(target, signal.SIGCONT)
    print(resumed, found, flush=True)
"""

# The test's side, to put at the start of a program run in a fresh interpreter (run_python):
# it holds that program's own process, which is stopped whole for a moment at each hold.
HOLDS = f"HOLDER = {HOLDER!r}\n" + r'''
import os as _os, queue as _queue, select as _select, signal as _signal
import subprocess as _subprocess, sys as _sys, sysconfig as _sysconfig, threading as _threading
import time as _time

class Holds:
    """Holds this process from inside a call, through the helper HOLDER.

    ask() wakes the asker, a thread of this class, which calls on_wake() and then stops the
    process, for the helper to do `request` with it (one of HOLDER's lines). Woken by the main
    thread just before a call, with the switch interval long (sys.setswitchinterval(1000)), the
    asker runs only once the call has let the interpreter lock go, because the main thread gives
    the lock up nowhere else; and the call cannot return while the asker holds the lock, which it
    does not let go between waking and stopping the process (unless on_wake waits, for a call
    that cannot end on its own). So the hold comes inside the call.
    A handler that runs inside the call may ask again: the asker wakes once the call has let the
    lock go again. A free-threaded build has no lock to order them: there the asker waits a
    little, longer each time, and a hold that came before the call is tried again by the test.

    answers() waits until every hold made so far is over and, for "signal N", until signal N has
    reached the process (its handler's turn comes at the next Python call); it returns the
    helper's lines, each as (time of the SIGCONT, what it found).

    snapshot(root) holds the process at once, from the thread that calls it, and returns the
    helper's counts (threads, descriptors below root); not for an instance that asks."""

    def __init__(self, request=None, on_wake=None):
        self.request, self.on_wake = request, on_wake
        self.signum = int(request.split()[1]) if request and request.startswith("signal ") else None
        self.helper = _subprocess.Popen([_sys.executable, "-c", HOLDER, str(_os.getpid())],
                                        stdin=_subprocess.PIPE, stdout=_subprocess.PIPE,
                                        text=True, bufsize=1)
        self.asked = self.made = self.read = 0  # holds asked for, made, and answers read
        self.go = _queue.SimpleQueue()  # put() is safe from a signal's handler
        self.asker = None
        self.closing = False
        self.wakeup, self.wakeup_write = _os.pipe()
        _os.set_blocking(self.wakeup, False)
        _os.set_blocking(self.wakeup_write, False)
        # Every signal that reaches a Python handler writes its number there.
        self.old_wakeup = _signal.set_wakeup_fd(self.wakeup_write, warn_on_full_buffer=False)

    def _ask(self):
        try:
            _os.sched_setaffinity(0, range(_os.cpu_count()))  # this thread only
        except OSError:
            pass
        try:  # woken at once when the call lets the lock go, on a busy machine too, where permitted
            _os.sched_setscheduler(0, _os.SCHED_FIFO, _os.sched_param(1))
        except (OSError, AttributeError):
            pass
        tries = 0
        while True:
            # Written before the wake, so that nothing lets the lock go between wake and stop.
            self.helper.stdin.write(self.request + "\n")
            self.go.get()
            if self.closing:
                return
            tries += 1
            if _sysconfig.get_config_var("Py_GIL_DISABLED"):
                _time.sleep(0.0002 * (tries % 10))
            if self.on_wake is not None:
                self.on_wake()
            self.made += 1
            # To this thread: it stops before it runs on. Sent to the process, the stop would
            # come to the main thread first, and this one would run on for a moment meanwhile.
            _signal.pthread_kill(_threading.get_ident(), _signal.SIGSTOP)

    def start(self):
        """Starts the asker's thread, if not yet started (ask() does too)."""
        if self.asker is None:
            self.asker = _threading.Thread(target=self._ask, daemon=True)
            self.asker.start()

    def ask(self):
        self.start()
        self.asked += 1
        self.go.put(None)

    def wait_signal(self):
        """Until a signal has reached the process; then its handler runs, at the next call."""
        _select.select([self.wakeup], [], [])
        _look()

    def answers(self, patience=60):
        # The waits are guards against a hold or a signal that never comes, far longer than
        # either takes.
        deadline = _time.monotonic() + patience
        while self.made < self.asked:  # the asker wakes once it can take the lock
            if _time.monotonic() > deadline:
                raise RuntimeError("the asker never held the process")
            _time.sleep(0.0005)
        got = []
        while self.read < self.made:
            line = self.helper.stdout.readline()
            if not line:
                raise RuntimeError("the holder ended")
            self.read += 1
            resumed, _, found = line.rstrip("\n").partition(" ")
            got.append((float(resumed), found))
        # A signal sent while every thread was stopped reaches one of them as they go on.
        missing = len(got) if self.signum is not None else 0
        while missing > 0 and _time.monotonic() < deadline:
            _select.select([self.wakeup], [], [], max(0.0, deadline - _time.monotonic()))
            try:
                missing -= _os.read(self.wakeup, 4096).count(self.signum)
            except BlockingIOError:
                pass
        _look()
        return got

    def snapshot(self, root):
        self.helper.stdin.write(f"snapshot {root}\n")
        _signal.pthread_kill(_threading.get_ident(), _signal.SIGSTOP)
        _, _, found = self.helper.stdout.readline().rstrip("\n").partition(" ")
        threads, fds = map(int, found.split())
        return threads, fds

    def close(self):
        self.closing = True
        self.go.put(None)
        if self.asker is not None:
            self.asker.join()
        self.helper.kill()
        self.helper.wait()
        self.helper.stdin.close()
        self.helper.stdout.close()
        _signal.set_wakeup_fd(self.old_wakeup)
        _os.close(self.wakeup)
        _os.close(self.wakeup_write)

def _look():
    """A Python call: a signal's handler that is due runs here."""
'''


# ---------------------------------------------------------------------------------------------
# Threads and CPUs

CPUS = sorted(os.sched_getaffinity(0))


@pytest.fixture(params=[1, 2, "all"], ids=lambda p: f"cpus-{p}")
def cpus(request):
    """Runs the test (and the scans it makes on this thread) on 1, 2 or all usable CPUs."""
    want = len(CPUS) if request.param == "all" else request.param
    if want > len(CPUS):
        pytest.skip(f"needs {want} CPUs, the process may use {len(CPUS)}")
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, CPUS[:want])
    try:
        yield want
    finally:
        os.sched_setaffinity(0, before)


def first_difference(got, expected):
    """None when the lists are equal, else where and how they first differ (no huge diff)."""
    if got == expected:
        return None
    for i, (g, e) in enumerate(zip(got, expected)):
        if g != e:
            return f"record {i}: got {g!r}, expected {e!r} (of {len(got)}, expected {len(expected)})"
    longer = got if len(got) > len(expected) else expected
    extra = longer[min(len(got), len(expected))]
    return f"got {len(got)} records, expected {len(expected)}; the first extra one: {extra!r}"


def run_threads(targets, timeout=60):
    """Runs each callable on a thread of its own; fails on any exception or a thread still
    running after `timeout` seconds."""
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException:
                errors.append(traceback.format_exc())
        return run

    threads = [threading.Thread(target=guarded(fn), daemon=True) for fn in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "threads still running: a deadlock"
    assert not errors, "\n".join(errors)
