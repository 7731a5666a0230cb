"""Ordinary Python programs that use the module from several threads, each run in a fresh
interpreter with a deadline: daemon threads inside a call at exit, a fork during a call,
buffers that move under a call, small thread stacks, SIGBUS handlers installed during a count,
sub-interpreters and concurrent loads. Each must end with its status and its answer."""

import ast
import os
import sys
import sysconfig
import textwrap

import pytest

from builders import fill_dirs, make_deep, remove_tree_later
from conftest import HOLDS, run_python

DEADLINE = 60  # seconds a program may take on a loaded machine; none takes more than a few
DEEP_LEVELS = 480  # directories of 8-byte names, one inside the other
PER_LEVEL = 16  # files in each


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    """Constants for the programs: a tree of COUNT files (TREE), a small and a mapped text file
    with their line counts, and a tree (DEEP) whose names differ every eight bytes, down to
    nearly 4 KiB: a name sort that recursed a level per eight bytes overflowed a small stack."""
    base = tmp_path_factory.mktemp("programs")
    tree = base / "tree"
    count = 0
    for d in range(20):
        (tree / f"d{d:02d}").mkdir(parents=True)
        for i in range(100):
            (tree / f"d{d:02d}" / f"f{i:03d}").write_bytes(b"x\n" * (i % 5))
            count += 1
    small = base / "small.txt"
    small.write_bytes(b"one\ntwo\nthree")
    big = base / "big.txt"
    big.write_bytes(b"0123456789abcde\n" * (1 << 19))  # 8 MiB: counted through mappings
    deep = make_deep(str(base / "deep"), DEEP_LEVELS, name="ddddddd",
                     files=lambda level: {f"f{i:02d}": 0 for i in range(PER_LEVEL)})
    yield {"TREE": str(tree), "COUNT": count, "SMALL": str(small), "SMALL_LINES": 3,
            "BIG": str(big), "BIG_LINES": 1 << 19, "DEEP": deep,
            "DEEP_COUNT": DEEP_LEVELS * PER_LEVEL, "SCRATCH": str(base / "scratch")}
    remove_tree_later(base)


PRELUDE = """
import os, sys, threading, time
import libpelmor as lp

def loop(call):
    def run():
        while True:
            call()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t
"""

# Daemon threads inside each kind of call when the main thread returns: the process must end
# with the main thread's status. A thread that took the interpreter lock back as it finalized
# was ended by unwinding, through a noexcept destructor (abort) or into freed store memory.
EXIT = {
    "count of an endless file": "loop(lambda: lp.line_count('/dev/zero'))",
    "scan": "loop(lambda: lp.populate_data(TREE))",
    "sorts": """
lp.populate_data(TREE)
loop(lp.sort_file_on_name)
loop(lp.sort_file_on_byte)
""",
    "wait for the store": """
loop(lambda: lp.populate_data(TREE))
for _ in range(3):
    loop(lp.get_file_count)
    loop(lambda: lp.search_file('d00/f000'))
""",
    "every call at once": """
loop(lambda: lp.line_count('/dev/zero'))
loop(lambda: lp.line_count(BIG))
loop(lambda: lp.populate_data(TREE))
loop(lp.sort_file_on_name)
loop(lp.get_files)
""",
}

# A fork while another thread is inside a call; the child then queries, scans and counts.
# Without fork handlers the child held a copy of a store lock whose owner was not there.
FORK_CALLS = {
    "scan": "lp.populate_data(TREE)",
    "name sort": "lp.sort_file_on_name()",
    "size sort": "lp.sort_file_on_byte()",
    "count": "lp.line_count(BIG)",
    "listing": "lp.get_files()",
}
# A fork does not wait for another thread's call, so the call's workers may be allocating as it
# forks. The C library's allocator is fork-safe; the sanitizers' runtimes are not while other
# threads run (GCC 12's libasan has no fork interceptor, and libtsan says that a child may then
# deadlock), and a child can find a lock of theirs held by a worker that stayed behind.
UNDER_SANITIZER = any(s in os.environ.get("LD_PRELOAD", "") for s in ("libasan", "libtsan"))
sanitizer_fork = pytest.mark.skipif(
    UNDER_SANITIZER, reason="the sanitizers' runtimes are not fork-safe while other threads allocate")
WORKER_CALLS = ("scan", "name sort", "size sort")

EXIT_CODE = """
def exit_code(pid):
    # A child that hangs is killed, so that it does not outlive the program.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""

FORK = EXIT_CODE.replace("{", "{{").replace("}", "}}") + """
lp.populate_data(TREE)
loop(lambda: {call})
loop(lp.get_file_count)
time.sleep(0.05)
codes = []
for _ in range(6):
    pid = os.fork()
    if pid == 0:
        ok = (lp.get_file_count() >= 0 and lp.populate_data(TREE) == 0
              and lp.get_file_count() == COUNT and lp.line_count(BIG) == BIG_LINES)
        os._exit(0 if ok else 1)
    codes.append(exit_code(pid))
    if codes[-1] == "hung":
        break  # the program's own deadline comes sooner than five more
    time.sleep(0.01)
print(codes)
"""

# Forks while another thread scans, one call after another: a fork waited for the store lock,
# that is for the end of the other thread's call (minutes, for a large cold tree), so every
# child found the store of a finished scan. Now a fork goes ahead at once, and a child forked in
# the middle of the other thread's call starts with an empty store of its own. Each child then
# scans on threads of its own: a fork in the middle of the other thread's start of a worker left
# a child that crashed in malloc as it started one (about 1 child in 300).
# One fork is made in the middle of a scan for certain: the handler of a hold's SIGALRM, while it
# runs inside a scan of a large tree on the main thread (where the store refuses it), lets
# another thread fork, and waits until it has (Holds).
FORK_DURING_SCAN = """
import queue, signal
def child():
    count = lp.get_file_count()
    if lp.populate_data(TREE) != 0 or lp.get_file_count() != COUNT:
        os._exit(3)
    os._exit(0 if count == 0 else 1 if count == COUNT else 2)

go, forked = threading.Semaphore(0), queue.SimpleQueue()
def forker():
    go.acquire()
    pid = os.fork()
    if pid == 0:
        child()
    forked.put(pid)
threading.Thread(target=forker, daemon=True).start()
inside = []
def on_alarm(signum, frame):
    try:
        lp.get_file_count()
    except RuntimeError:  # refused: the scan holds the store
        if not inside:
            go.release()
            inside.append(forked.get())
signal.signal(signal.SIGALRM, on_alarm)
holds = Holds(f"signal {signal.SIGALRM:d}")
sys.setswitchinterval(1000)
for _ in range(20):  # until a scan that did not end before its hold
    holds.ask()
    lp.populate_data(BIG)
    holds.answers()
    if inside:
        break
sys.setswitchinterval(0.005)
holds.close()
inside_code = os.waitstatus_to_exitcode(os.waitpid(inside[0], 0)[1]) if inside else None

loop(lambda: lp.populate_data(TREE))
time.sleep(0.05)
seen = set()
for _ in range(300):
    pid = os.fork()
    if pid == 0:
        child()
    seen.add(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(0 in seen, seen <= {0, 1}, inside_code, sorted(seen))
"""

# A fork from a signal's handler in the middle of a call with workers: the child went on with
# the call and waited for ever for workers that stayed in the parent. Each try holds the process
# inside the call (Holds), and the handler of the hold's SIGALRM looks there until the call's
# workers run (it looks again after another hold when they have not started yet, up to three
# times). Then it forks at once, in every fourth try, so that some fork lands among running
# workers however short the call; in the others it forks at the call's first, second or third
# look for signals after that (SIGPROF, every millisecond of the process's CPU time, lets the
# handler run at each), spread over the call's phases where the call lasts so long. In the child
# the call either ends as in the parent (a fork before the workers started, or after them) or
# gives up with RuntimeError and, for the store's calls, an empty store; then a new scan works
# there. The parent's call is untouched.
# Exit codes: 10 the call ended, 11 it gave up, 1 the child found it wrong, "hung".
FORK_IN_HANDLER_CALLS = {
    "scan": ("", "lp.populate_data(TREE) == 0 and lp.get_file_count() == COUNT"),
    "name sort": ("lp.populate_data(TREE)",
                  "lp.sort_file_on_name() is None and lp.get_files() == SORTED_NAMES"),
    "size sort": ("lp.populate_data(TREE)",
                  "lp.sort_file_on_byte() is None and lp.get_file_size(COUNT - 1) == 999"
                  " and lp.get_file_size(COUNT // 2 - 1) == 499"
                  " and lp.get_file_size(COUNT // 2) == 500"),
    "count": ("", "lp.line_count(SPARSE) == 1"),
}
FORK_IN_HANDLER = """
import signal
{exit_code}
SORTED_NAMES = sorted(f"b{{d:03d}}/f{{i:04d}}" for d in range(100) for i in range(1000))
def setup():
    {setup}
def call():
    return {check}

def tasks():
    return len(os.listdir("/proc/self/task"))

holds = Holds(f"signal {{signal.SIGALRM:d}}")
holds.start()
base = tasks()
pid = None
looks, armed, later = 0, False, None
def fork():
    global pid
    signal.setitimer(signal.ITIMER_PROF, 0)
    pid = os.fork()
def on_hold(*a):
    global looks, later
    if pid is not None or not armed or later is not None:
        return
    looks += 1
    if tasks() > base or looks == 3:
        later = attempt % 4
        if later == 0:
            fork()
        else:
            signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
    else:
        holds.ask()
def on_prof(*a):
    global later
    if pid is None and armed and later:
        later -= 1
        if later == 0:
            fork()
signal.signal(signal.SIGALRM, on_hold)
signal.signal(signal.SIGPROF, on_prof)
setup()
assert call()
sys.setswitchinterval(1000)
codes, parent = [], []
for attempt in range(40):
    setup()
    pid, looks, later, armed = None, 0, None, True
    holds.ask()
    try:
        outcome = 10 if call() else 1
    except RuntimeError:
        outcome = 11
    armed = False
    if pid != 0:
        signal.setitimer(signal.ITIMER_PROF, 0)
    if pid == 0:
        emptied = {store_call} and outcome == 11
        if emptied and lp.get_file_count() != 0:
            outcome = 1
        os._exit(outcome if lp.populate_data(TREE) == 0 and lp.get_file_count() == COUNT else 1)
    holds.answers()
    parent.append(outcome)
    if pid is not None:
        codes.append(exit_code(pid))
        if codes.count(11) == 3 or codes[-1] == "hung":
            break
sys.setswitchinterval(0.005)
holds.close()
print(repr((sorted(set(parent)), sorted(map(str, set(codes) - {{10, 11}})), 11 in codes)))
"""

MULTIPROCESSING = """
import multiprocessing

def job(_):
    return lp.populate_data(TREE), lp.get_file_count(), lp.line_count(SMALL)

loop(lambda: lp.populate_data(TREE))
loop(lp.sort_file_on_name)
time.sleep(0.05)
with multiprocessing.get_context("fork").Pool(2) as pool:  # ends hung workers as it closes
    try:
        print(pool.map_async(job, range(4)).get(timeout=20) == [(0, COUNT, SMALL_LINES)] * 4)
    except multiprocessing.TimeoutError:
        print("hung")
"""

# The text argument in a bytearray that another thread keeps moving: leading slashes inserted
# and taken away again (each time into a new buffer), so that the path names the same file at
# every moment. The walk and the count read the freed buffer once the interpreter lock was let
# go.
MOVING = """
root = bytearray(TREE.encode())
small = bytearray(SMALL.encode())
def churn():
    while True:
        for text in (root, small):
            text[0:0] = b"/" * 2048  # still within PATH_MAX
            del text[:2048]
threading.Thread(target=churn, daemon=True).start()
answers = set()
for _ in range(25):
    answers.add((lp.populate_data(root), lp.get_file_count(), lp.line_count(small)))
print(answers)
"""

# Every call on a thread with a 64 KiB stack (buffers of 64 KiB on the stack overflowed it).
SMALL_STACK = """
threading.stack_size(64 * 1024)
out = []
def calls():
    out.append(lp.line_count(SMALL) == SMALL_LINES and lp.line_count(BIG) == BIG_LINES)
    out.append(lp.populate_data(DEEP) == 0 and lp.get_file_count() == DEEP_COUNT)
    names = lp.get_files()
    lp.sort_file_on_name()
    out.append(lp.get_files() == sorted(names, key=os.fsencode))
    out.append(lp.populate_data(TREE) == 0)
    sizes = sorted(lp.get_file_size(i) for i in range(COUNT))
    lp.sort_file_on_byte()
    out.append([lp.get_file_size(i) for i in range(COUNT)] == sizes)
    out.append(lp.search_file("d03/f004") == 8 and lp.max_file() == 8)
    lp.sort_file_on_name()
    out.append(lp.get_file_name(0) == "d00/f000" and lp.get_total_bytes() == 8000)
t = threading.Thread(target=calls)
t.start()
t.join()
print(out)
"""

# Another handler for SIGBUS installed while a count has a file mapped, then the file cut
# short: the count never returned (a fault loop in the other handler) or the process died. Only
# the first 20 bytes hold newlines, so every count of a prefix past them gives 11 lines. The
# program follows the process's disposition of SIGBUS: the other handler goes in once the
# count's guard is in place (the count has the file mapped), and the file is cut once the guard
# has put itself back in front of the other handler, as it does before each piece of a window.
SIGBUS = """
import ctypes, faulthandler, signal
libc = ctypes.CDLL(None, use_errno=True)
def disposition():  # the handler in the process's struct sigaction for SIGBUS (its first field)
    buffer = ctypes.create_string_buffer(1024)
    assert libc.sigaction(signal.SIGBUS, None, buffer) == 0, ctypes.get_errno()
    return ctypes.c_void_p.from_buffer(buffer).value
path = os.path.join(SCRATCH, "sparse")
os.makedirs(SCRATCH, exist_ok=True)
with open(path, "wb") as f:
    f.write(b"a\\n" * 10)
    f.truncate(16 << 30)
seen = []
counts = []
before = disposition()
t = threading.Thread(target=lambda: counts.append(lp.line_count(path)))
t.start()
while disposition() == before and t.is_alive():
    time.sleep(0.0005)
guard = disposition()
{install}
while disposition() != guard and t.is_alive():
    time.sleep(0.0005)
os.truncate(path, 1 << 20)
t.join()
os.unlink(path)
{after}
print(counts)
"""

SIGBUS_ROWS = {
    "signal.signal": ("signal.signal(signal.SIGBUS, lambda *a: seen.append(a[0]))",
                      # the handler still gets the SIGBUS that is not ours
                      "os.kill(os.getpid(), signal.SIGBUS)\ntime.sleep(0.2)\nassert seen == [signal.SIGBUS], seen"),
    "faulthandler.enable": ("faulthandler.enable()", ""),
}


def program(places, body):
    consts = "".join(f"{k} = {v!r}\n" for k, v in places.items())
    return PRELUDE + consts + textwrap.dedent(body)


def run(places, body):
    out = run_python(program(places, body), timeout=DEADLINE)
    for fatal in ("terminate called", "Fatal Python error", "exception not rethrown"):
        assert fatal not in out.stderr, out.stderr
    return out


@pytest.mark.parametrize("kind", EXIT)
def test_exit_with_daemon_threads_in_a_call(places, kind):
    body = EXIT[kind] + "\ntime.sleep(0.3)\nprint('exit')\nsys.exit(3)\n"
    for _ in range(3):  # the fault came in most runs, not all
        out = run(places, body)
        assert (out.returncode, out.stdout) == (3, "exit\n"), out.stderr


# A daemon thread in the middle of a call's argument conversion (a path whose __fspath__ waits)
# as the interpreter finalizes: up to 3.13 CPython ends it with pthread_exit as it takes the lock
# back, and the C library's unwinder goes through the module's frames. The thread waits on a pipe
# that only a garbage cycle's finalizer writes to, and the last collection runs after the
# interpreter is marked as finalizing, so the thread is ended there in every run. A wheel whose
# module carried an unwinder of its own crashed there (SIGSEGV): the C library's unwinder called
# the module's personality routine, which read that unwinder's state as its own. With the
# system's unwinder, pybind11's catch (...) under libc++ dropped the unwinding, and the C library
# aborted ("exception not rethrown").
ENDED_IN_A_CONVERSION = """
woken, wake = os.pipe()
inside = threading.Event()

class Held:
    def __fspath__(self):
        inside.set()
        os.read(woken, 1)
        return TREE

class Late:
    def __del__(self, write=os.write, wake=wake, sleep=time.sleep):
        write(wake, b"x")
        sleep(1.0)

loop(lambda: lp.populate_data(Held()))
inside.wait()
print('exit')
late = Late()
late.cycle = late
del late
sys.exit(3)
"""


def test_thread_ended_by_the_finalizing_interpreter_inside_a_call(places):
    out = run(places, ENDED_IN_A_CONVERSION)
    assert (out.returncode, out.stdout) == (3, "exit\n"), out.stderr


def test_exit_handler_after_the_modules_own_calls_it(places):
    """An exit handler registered before the import runs after the module's own: the thread
    that ends the process still scans and sorts there, while a daemon thread's calls stop."""
    late = ("import atexit\n"
            "atexit.register(lambda: print(lp.populate_data(TREE), lp.sort_file_on_name(),"
            " lp.get_file_count() == COUNT))\n")
    body = EXIT["every call at once"] + "\ntime.sleep(0.3)\nprint('exit')\nsys.exit(3)\n"
    out = run_python(late + program(places, body), timeout=DEADLINE)
    assert (out.returncode, out.stdout) == (3, "exit\n0 None True\n"), out.stderr


@pytest.mark.parametrize("call", [pytest.param(c, marks=sanitizer_fork) if c in WORKER_CALLS else c
                                  for c in FORK_CALLS])
def test_fork_during_a_call(places, call):
    out = run(places, FORK.format(call=FORK_CALLS[call]))
    assert (out.returncode, out.stdout) == (0, "[0, 0, 0, 0, 0, 0]\n"), out.stderr


@sanitizer_fork
def test_fork_does_not_wait_for_another_threads_call(places, tree_100k):
    out = run(places, HOLDS + f"BIG = {tree_100k!r}\n" + FORK_DURING_SCAN)
    assert (out.returncode, out.stdout.split()[:3]) == (0, ["True", "True", "0"]), \
        out.stdout + out.stderr


@sanitizer_fork
@pytest.mark.parametrize("call", FORK_IN_HANDLER_CALLS)
def test_fork_from_a_handler_during_a_call(tree_100k, tmp_path, call):
    sparse = tmp_path / "sparse"
    with open(sparse, "wb") as f:
        f.truncate(256 << 20)  # no newline: one line; counted by four threads where there are
    setup, check = FORK_IN_HANDLER_CALLS[call]
    consts = f"TREE = {tree_100k!r}\nCOUNT = 100000\nSPARSE = {str(sparse)!r}\n"
    body = FORK_IN_HANDLER.format(exit_code=EXIT_CODE, setup=setup or "pass", check=check,
                                  store_call=call != "count")
    # Up to 40 tries of a call on 100,000 files, and a child's scan after each that forked.
    out = run_python(HOLDS + PRELUDE + consts + body, timeout=5 * DEADLINE)
    assert "terminate called" not in out.stderr and out.returncode == 0, out.stderr
    parent, wrong, gave_up = ast.literal_eval(out.stdout)
    assert (parent, wrong) == ([10], []), out.stdout
    # With more than one CPU, some fork lands while workers run.
    assert gave_up or len(os.sched_getaffinity(0)) == 1, out.stdout


@sanitizer_fork
@pytest.mark.parametrize("cpus", [1], indirect=True)
def test_fork_from_a_handler_during_a_scan_on_one_thread(tmp_path, cpus):
    """Regression: on one thread a scan has no workers to lose, and the child went on with the
    walk, reading the directories whose offsets it shares with the parent: both scans then
    missed records (listings of 10,000 entries are read in several steps)."""
    root = str(tmp_path / "wide")
    fill_dirs([os.path.join(root, f"d{d}") for d in range(10)], 10_000)
    setup, check = FORK_IN_HANDLER_CALLS["scan"]
    body = FORK_IN_HANDLER.format(exit_code=EXIT_CODE, setup="pass", check=check,
                                  store_call=True)
    out = run_python(HOLDS + PRELUDE + f"TREE = {root!r}\nCOUNT = 100000\n" + body,
                     timeout=5 * DEADLINE)
    assert out.returncode == 0, out.stderr
    assert ast.literal_eval(out.stdout)[:2] == ([10], []), out.stdout
    remove_tree_later(root)


@sanitizer_fork
def test_multiprocessing_fork_during_calls(places):
    out = run(places, MULTIPROCESSING)
    assert (out.returncode, out.stdout) == (0, "True\n"), out.stderr


@pytest.mark.skipif(sysconfig.get_config_var("Py_GIL_DISABLED") and sys.version_info < (3, 14),
                    reason="a free-threaded 3.13 resizes a bytearray outside its critical section: "
                           "no reader sees one text")
def test_moving_bytearray_during_scan_and_count(places):
    out = run(places, MOVING)
    assert (out.returncode, out.stdout) == (0, f"{{(0, {places['COUNT']}, 3)}}\n"), out.stderr


def test_small_thread_stack_for_every_call(places):
    out = run(places, SMALL_STACK)
    assert (out.returncode, out.stdout) == (0, "[True, True, True, True, True, True, True]\n"), out.stderr


@pytest.mark.parametrize("row", SIGBUS_ROWS)
def test_sigbus_handler_installed_during_count(places, row):
    install, after = SIGBUS_ROWS[row]
    out = run(places, SIGBUS.format(install=install, after=after))
    assert (out.returncode, out.stdout) == (0, "[11]\n"), out.stderr


SUBINTERPRETERS = {
    # Legacy sub-interpreters share the main interpreter's GIL; CPython 3.13.0 runs the
    # module's entry point for them with the main interpreter's state, so only the exec slot
    # can refuse them there.
    "_testcapi.run_in_subinterp": ("_testcapi", """
import _testcapi
print(_testcapi.run_in_subinterp("import libpelmor"))
""", "-1\n"),
    "_interpreters legacy": ("_interpreters", """
import _interpreters
interp = _interpreters.create("legacy")
failure = _interpreters.exec(interp, "import libpelmor")
print(failure.type.__name__, "does not support loading in subinterpreters" in failure.msg)
""", "ImportError True\n"),
}


@pytest.mark.parametrize("row", SUBINTERPRETERS)
def test_sub_interpreter_refused(places, row):
    module, body, expected = SUBINTERPRETERS[row]
    probe = run_python(f"import {module}", timeout=DEADLINE)
    if probe.returncode != 0:
        pytest.skip(f"this interpreter has no {module}")
    out = run(places, body)
    assert (out.returncode, out.stdout) == (0, expected), out.stderr


# Threads loading the module at once through importlib: on a free-threaded build, a thread got a
# module holding only dunder attributes, from a module cache checked and filled without a lock.
CONCURRENT_IMPORT = """
import importlib.util
barrier = threading.Barrier(8)
modules = []
def load():
    found = importlib.util.find_spec("libpelmor")
    barrier.wait()
    m = importlib.util.module_from_spec(found)
    found.loader.exec_module(m)
    modules.append(m)
for _ in range(5):
    threads = [threading.Thread(target=load) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(len(modules), all(m.populate_data(TREE) == 0 and m.get_file_count() == COUNT for m in modules))
"""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="the race shows on a free-threaded CPython (3.13t or later)")
def test_concurrent_importlib_loads(places):
    for _ in range(5):
        out = run(places, CONCURRENT_IMPORT)
        assert (out.returncode, out.stdout) == (0, "40 True\n"), out.stderr
