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
