"""The scan on every CPU: the serial walk's records whatever the affinity, a failure cutting the
walk where the serial walk stops, queries racing rescans and sorts, other Python threads running
during a scan, signals that stop one, and calls made from finalizers and signal handlers in the
middle of a call."""

import json
import os
import subprocess
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings

import libpelmor as lp
from builders import fill_dirs, make_known, place_loop, remove_tree_later, sparse_files
from conftest import CPUS, HOLDS, announce, first_difference, run_python, run_threads
from model import model_scan
from test_model import assert_store, build, trees



def tasks():
    """The threads of this process now; a thread of an earlier test may end meanwhile."""
    return set(os.listdir("/proc/self/task"))


def tasks_after(before, wait=30.0):
    """The threads now, once any not in `before` have left the list: the kernel wakes the thread
    that joins an ending one a little before it unlists it, and on a loaded machine the ending
    one may wait for a CPU meanwhile. `wait` only bounds a thread that never leaves."""
    deadline = time.monotonic() + wait
    while not (now := tasks()) <= before and time.monotonic() < deadline:
        time.sleep(0.001)
    return now


def store_records():
    """[(name, size)] as the store holds them, in its order."""
    names = lp.get_files()
    return [(name, lp.get_file_size(i)) for i, name in enumerate(names)]


# ---------------------------------------------------------------------------------------------
# Trees built once per module

# The big tree: groups of directories of 1,000 files (file i of i bytes); each group is a root of
# its own size for the signal storm below, and together they are 200,000 files.
BIG_GROUPS = {"a": 5, "b": 10, "c": 20, "d": 40, "e": 125}
BIG_COUNT = 1000 * sum(BIG_GROUPS.values())


@pytest.fixture(scope="module")
def big_tree(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("big")
    root = str(base / "tree")
    announce(request, f"building {BIG_COUNT:,} files (for the scans on every CPU) ...")
    fill_dirs([os.path.join(root, g, f"d{d:03d}") for g, n in BIG_GROUPS.items() for d in range(n)],
              1000)
    yield root
    remove_tree_later(base)


@pytest.fixture
def big_tree_with_loop(big_tree):
    """The big tree with a link loop in the directory the walk reaches halfway."""
    order = [os.path.join(big_tree, g.name, d.name)
             for g in os.scandir(big_tree) for d in os.scandir(g.path)]
    loop = os.path.join(order[len(order) // 2], place_loop(order[len(order) // 2]))
    try:
        yield big_tree
    finally:
        os.unlink(loop)


@pytest.fixture(scope="module")
def wide_base(tmp_path_factory):
    """A listing longer than one read (3,000 entries of 40 bytes), so it is split into runs,
    and 40 directories of 50 files: enough work that the walk starts its threads."""
    top = tmp_path_factory.mktemp("wide")
    base = str(top / "base")
    sparse_files(os.path.join(base, "wide"), 3000, lambda i: i % 97, "wide-entry-{:05d}")
    for d in range(40):
        sparse_files(os.path.join(base, f"d{d:02d}"), 50, lambda i, d=d: (d * 50 + i) % 13)
    yield base
    remove_tree_later(top)


@pytest.fixture(scope="module")
def failing_trees(tmp_path_factory):
    """Wide trees with a link loop part-way through the walk."""
    base = tmp_path_factory.mktemp("failing")
    nested = str(base / "nested")
    for d in range(60):
        sparse_files(os.path.join(nested, f"dir-{d:02d}"), 100, lambda i, d=d: (d * 100 + i) % 251)
    middle = os.listdir(nested)[30]
    place_loop(os.path.join(nested, middle))
    flat = str(base / "flat")
    sparse_files(flat, 5000, lambda i: i % 101, "flat-entry-{:05d}")
    place_loop(flat)
    yield {"nested": nested, "flat": flat}
    remove_tree_later(base)


@pytest.fixture(scope="module")
def known_trees(tmp_path_factory):
    """Two trees with different names, counts, totals and largest sizes; both have "common".
    The smaller one's sizes are all different."""
    base = tmp_path_factory.mktemp("known")
    small = {f"d{d:02d}/f{i:02d}": d * 50 + i for d in range(40) for i in range(50)}
    small["common"] = 5000
    large = {f"flat/x{i:05d}": (i * 7) % 1000 for i in range(3000)}
    large.update({f"g{d}/y{i:03d}": 2000 + d * 100 + i for d in range(10) for i in range(100)})
    large["common"] = 6000
    yield [make_known(base / name, sizes) for name, sizes in (("small", small), ("large", large))]
    remove_tree_later(base)


# ---------------------------------------------------------------------------------------------
# The records, whatever the number of threads


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                 HealthCheck.function_scoped_fixture])
@given(entries=trees())
def test_parallel_walk_reorders_or_loses_nothing(wide_base, cpus, entries):
    """A random tree among wide parts: the records, their order, the status and the index are
    the serial walk's, on one thread and on many."""
    with tempfile.TemporaryDirectory(dir=wide_base) as tmp:
        build(os.fsencode(tmp), entries)
        status, expected = model_scan(os.fsencode(wide_base))
        assert lp.populate_data(wide_base) == status
        assert_store(expected)
        assert lp.get_total_bytes() == sum(s for _, s in expected)
        assert lp.max_file() == max((s for _, s in expected), default=-1)
        for name, size in dict(expected).items():
            assert lp.search_file(name) == size


@pytest.mark.parametrize("shape", ["nested", "flat"])
def test_loop_cut_keeps_exactly_the_serial_prefix(failing_trees, shape, cpus):
    root = failing_trees[shape]
    status, prefix = model_scan(os.fsencode(root))
    every = {os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs}
    every = {n for n in every if "loop-" not in n}
    assert status == -3 and 0 < len(prefix) < len(every)  # the tree is as meant
    prefix = [(n.decode(), s) for n, s in prefix]
    kept = {n for n, _ in prefix}
    for run in range(5):
        assert lp.populate_data(root) == -3, f"run {run}"
        mismatch = first_difference(store_records(), prefix)
        assert mismatch is None, f"run {run}: {mismatch}"
        assert lp.get_total_bytes() == sum(s for _, s in prefix)
        wrong = [n for n, s in prefix if lp.search_file(n) != s]
        assert not wrong, f"run {run}: kept names not found with their size: {wrong[:5]}"
        found = [n for n in every - kept if lp.search_file(n) != -3]
        assert not found, f"run {run}: names past the failure are in the index: {found[:5]}"


# ---------------------------------------------------------------------------------------------
# Queries racing rescans and sorts


def test_no_query_sees_a_half_filled_store(known_trees):
    small, large = known_trees
    by_count = {t.count: t for t in known_trees}
    writers_done = threading.Event()
    rounds = []

    def writer(first):
        for i in range(20):
            tree = known_trees[(first + i) % 2]
            assert lp.populate_data(tree.root) == 0
            (lp.sort_file_on_name, lp.sort_file_on_byte)[i % 2]()

    def writers():
        try:
            run_threads([lambda: writer(0), lambda: writer(1)])
        finally:
            writers_done.set()

    only_small = "d07/f13"
    names_of_any = set(small.sizes) | set(large.sizes)
    sizes_of_large = set(large.sizes.values())
    sizes_of_any = set(small.sizes.values()) | sizes_of_large

    def reader(seed):
        n = 0
        while not writers_done.is_set() or n < 3:
            n += 1
            names = lp.get_files()
            tree = by_count.get(len(names))
            assert tree is not None and sorted(names) == tree.by_name, \
                f"get_files gave {len(names)} names, not one tree's"
            assert lp.get_file_count() in by_count
            assert lp.get_total_bytes() in (small.total, large.total)
            assert lp.max_file() in (small.largest, large.largest)
            assert lp.search_file("common") in (5000, 6000)
            assert lp.search_file(only_small) in (small.sizes[only_small], -3)
            assert lp.search_file("absent") == -3
            # Valid in both trees: never raises.
            i = (seed * 7919 + n * 104729) % small.count
            assert lp.get_file_name(i) in names_of_any
            assert lp.get_file_size(i) in sizes_of_any
            # Valid in the larger tree alone: its record, or IndexError while the smaller is in.
            j = small.count + (seed * 31 + n * 977) % (large.count - small.count)
            try:
                assert lp.get_file_name(j) in large.sizes
            except IndexError:
                pass
            try:
                assert lp.get_file_size(j) in sizes_of_large
            except IndexError:
                pass
        rounds.append(n)

    assert lp.populate_data(small.root) == 0
    run_threads([writers] + [lambda s=s: reader(s) for s in range(4)])
    assert len(rounds) == 4


# ---------------------------------------------------------------------------------------------
# Other threads during a scan, and the scan's own threads


# Another Python thread runs while a scan goes on, again after each of the scan's looks for
# signals. That thread is the asker of Holds: woken just before the scan, and then by the handler
# of each hold's SIGALRM, which runs inside the scan (where the store refuses it), it ticks and
# holds the process, and the scan looks for signals at once as it goes on. The main thread gives
# the interpreter lock up only where the scan lets it go, so each tick between two handlers that
# ran inside one scan took the lock the scan had let go, however fast the machine scans.
STARVE = r"""
import json, signal, sys
import libpelmor as lp

ticks = 0
def tick():
    global ticks
    ticks += 1

holds = Holds(f"signal {signal.SIGALRM:d}", on_wake=tick)
seen = []  # the ticks so far, at each handler that ran inside the scan
def on_alarm(signum, frame):
    try:
        lp.get_file_count()
    except RuntimeError:  # refused: the scan holds the store
        seen.append(ticks)
        if len(seen) < 6:
            holds.ask()

signal.signal(signal.SIGALRM, on_alarm)
sys.setswitchinterval(1000)
scans = []
while len(scans) < 20 and not (scans and scans[-1][2] >= 5):  # a scan that ended first: again
    seen = []
    holds.ask()
    status = lp.populate_data(ROOT)
    holds.answers()
    scans.append([status, lp.get_file_count(), seen[-1] - seen[0] if seen else 0])
sys.setswitchinterval(0.005)
holds.close()
print(json.dumps(scans))
"""


def test_scan_does_not_starve_python_threads(big_tree):
    scans = run_script(HOLDS + f"ROOT = {big_tree!r}\n", STARVE)
    assert all(s[:2] == [0, BIG_COUNT] for s in scans), scans
    assert scans[-1][2] >= 5, \
        f"ticks of another Python thread between looks for signals inside each scan: {scans}"


# The threads beside the calling one, looked at by the handler of each hold's SIGALRM while it
# runs inside the scan. The walk starts its workers at its first look at the clock past 1 ms
# with directories waiting, just before it looks for signals there: so a look that comes after
# a hold, which stops the process for 20 ms, finds the workers started, however fast the machine
# walks. The first look may still come before the walk began; the third is after a second hold.
# On one CPU, where no thread may start at all, the rest of the scan is looked at too: SIGPROF,
# every millisecond of the process's CPU time, lets a handler run at each of the scan's looks for
# signals. (With more CPUs, a worker that the walk joined may still be listed there when the next
# phase starts its own.)
AFFINITY = r"""
import json, os, signal, sys, time
import libpelmor as lp

def tasks():
    return len(os.listdir("/proc/self/task"))

def inside():  # a store call is refused while the scan holds the store
    try:
        lp.get_file_count()
    except RuntimeError:
        return True
    return False

holds = Holds(f"signal {signal.SIGALRM:d}")
seen, rest = [], []
def on_alarm(signum, frame):
    if inside():
        seen.append(tasks() - base)
        if len(seen) < 3:
            holds.ask()

def on_prof(signum, frame):
    if inside():
        rest.append(tasks() - base)

signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGPROF, on_prof)
sys.setswitchinterval(1000)
holds.start()  # the asker's thread, before the count of the threads there are
base = tasks()
scans = []
while len(scans) < 20 and not (scans and len(scans[-1][2]) == 3 and (CPUS == 1 or max(scans[-1][2]))):
    deadline = time.monotonic() + 30  # the last scan's workers leave the list a moment after
    while tasks() > base and time.monotonic() < deadline:
        time.sleep(0.001)
    seen = []
    holds.ask()
    if CPUS == 1:
        signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
    status = lp.populate_data(ROOT)
    signal.setitimer(signal.ITIMER_PROF, 0)
    holds.answers()
    scans.append([status, lp.get_file_count(), seen])
sys.setswitchinterval(0.005)
holds.close()
print(json.dumps({"scans": scans, "rest": rest}))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's runtime changes when and how threads start")
def test_workers_follow_the_affinity_mask(big_tree, cpus):
    """On a tree in memory, threads are started when there are CPUs for them, and no more than
    there are CPUs."""
    r = run_script(HOLDS + f"ROOT = {big_tree!r}\nCPUS = {cpus}\n", AFFINITY)
    scans = r["scans"]
    assert all(s[:2] == [0, BIG_COUNT] for s in scans), scans
    assert len(scans[-1][2]) == 3, f"no scan looked at its threads three times: {scans}"
    workers = [w for s in scans for w in s[2]]
    if cpus == 1:
        assert set(workers) == {0}, f"threads beside the caller on 1 CPU, at each look: {scans}"
        assert set(r["rest"]) <= {0}, f"threads beside the caller on 1 CPU, later: {r['rest']}"
    else:
        assert max(workers) >= 1, f"no worker started on {cpus} CPUs: {scans}"
        assert max(workers) <= cpus - 1, f"threads beside the caller on {cpus} CPUs: {scans}"


@pytest.mark.parametrize("case", ["big", "big-loop", "nested", "flat"])
def test_no_worker_thread_outlives_the_call(request, failing_trees, case):
    """After a scan, a failing one and the sorts; after an interrupted scan in the signal
    tests."""
    if case == "big":
        root, status = request.getfixturevalue("big_tree"), 0
    elif case == "big-loop":
        root, status = request.getfixturevalue("big_tree_with_loop"), -3
    else:
        root, status = failing_trees[case], -3
    before = tasks()
    for _ in range(3):
        assert lp.populate_data(root) == status
        assert tasks_after(before) <= before
        for sort in (lp.sort_file_on_name, lp.sort_file_on_byte):
            sort()
            assert tasks_after(before) <= before


# ---------------------------------------------------------------------------------------------
# Signals and calls from the middle of a call, each in a process of its own


def run_script(prelude, script, timeout=240):
    """Runs prelude + script in a fresh interpreter; returns the JSON of its last output line."""
    try:
        out = run_python(prelude + script, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no answer in {timeout} s (a hang); stderr and threads:\n{e.stderr}")
    assert out.returncode == 0, out.stderr
    assert "Exception ignored" not in out.stderr, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


# The signal is sent while a hold has the process stopped inside the scan (Holds): the scan
# looks for signals at its first look at the clock once it goes on, however fast it walks. A hold
# that came as the scan ended lets it return whole; then its exception comes just after, and the
# scan is tried again.
INTERRUPT = r"""
import json, os, signal, sys, time
import libpelmor as lp

def tasks():
    return len(os.listdir("/proc/self/task"))

def tasks_after(before):  # a joined thread leaves the list a moment after its joiner wakes
    deadline = time.monotonic() + 30  # only for one that never leaves
    while tasks() > before and time.monotonic() < deadline:
        time.sleep(0.001)
    return tasks()

def records():  # the names in store order, and every 53rd record's size
    names = lp.get_files()
    return names, [lp.get_file_size(i) for i in range(0, len(names), 53)]

class Alarm(Exception):
    pass

def raise_alarm(signum, frame):
    raise Alarm

if HOW == "SIGALRM":
    signal.signal(signal.SIGALRM, raise_alarm)
    expected = Alarm
else:
    expected = KeyboardInterrupt
holds = Holds(f"signal {getattr(signal, HOW):d}")
holds.start()  # the asker's thread, before the count of the threads there are

assert lp.populate_data(ROOT) == 0
full, full_sizes = records()
sizes = {n: lp.get_file_size(i) for i, n in enumerate(full)}
before = tasks()
sys.setswitchinterval(1000)
attempts = 0
while attempts < 40:  # until a signal lands inside a scan
    attempts += 1
    try:
        holds.ask()
        lp.populate_data(ROOT)
        holds.wait_signal()  # the hold came as the scan ended: the exception comes here
        raise SystemExit("the signal's exception never came")
    except expected:
        caught = time.monotonic()
    (sent, _), = holds.answers()  # when the hold let the process go on, the signal sent
    if lp.get_file_count() < len(full):
        break
sys.setswitchinterval(0.005)
got, got_sizes = records()
out = {
    "attempts": attempts,
    "latency": caught - sent,
    "count": lp.get_file_count(),
    "full": len(full),
    "listed": len(got),
    "prefix": got == full[:len(got)] and got_sizes == full_sizes[:len(got_sizes)],
    "indexed": all(lp.search_file(n) == sizes[n] for n in got[::7]),
    "later_absent": all(lp.search_file(n) == -3 for n in full[len(got)::97]),
    "total": lp.get_total_bytes() == sum(sizes[n] for n in got),
    "tasks": [before, tasks_after(before)],
}
out["next"] = lp.populate_data(ROOT)
out["next_full"] = records() == (full, full_sizes)
holds.close()
print(json.dumps(out))
"""


@pytest.mark.parametrize("cpus", [1, "all"], indirect=True)
@pytest.mark.parametrize("how", ["SIGINT", "SIGALRM"])
@pytest.mark.parametrize("where", ["local", "slow"])
def test_signal_stops_scan_with_a_consistent_prefix(request, where, cpus, how):
    """`slow`: a file system whose every call waits, where the crew grows past the CPUs."""
    root = (request.getfixturevalue("big_tree") if where == "local"
            else request.getfixturevalue("latency_tree")[1])
    r = run_script(HOLDS + f"ROOT = {root!r}\nHOW = {how!r}\n", INTERRUPT)
    assert r["count"] < r["full"], f"no scan was stopped in {r['attempts']} attempts"
    assert r["latency"] < 2.0, f"the exception came {r['latency']:.3f} s after the signal"
    assert r["count"] == r["listed"]
    assert r["prefix"], "the records kept are not the first ones of the walk"
    assert r["indexed"] and r["later_absent"] and r["total"]
    assert r["tasks"][0] == r["tasks"][1], f"threads before and after: {r['tasks']}"
    assert (r["next"], r["next_full"]) == (0, True)


STORM = r"""
import collections, json, signal
import libpelmor as lp

class Alarm(Exception):
    pass

armed = False
def on_alarm(signum, frame):
    global armed
    if armed:  # once a scan: a second raise could land in the handling of the first
        armed = False
        raise Alarm

signal.signal(signal.SIGALRM, on_alarm)
outcomes = collections.Counter()
bad = []
# Walks of several lengths, so that on any machine some end about when a poll comes.
for root in ROOTS:
    assert lp.populate_data(root) == 0
    full = lp.get_files()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    for i in range(40):
        try:
            armed = True
            status = lp.populate_data(root)
            armed = False
            outcome = f"returned {status}"
        except Alarm:
            armed = False
            outcome = "raised"
        except Exception as e:
            armed = False
            outcome = f"{type(e).__name__}: {e}"
        got = lp.get_files()
        if lp.get_file_count() != len(got):
            good = False
        elif outcome == "raised":
            good = got == full[:len(got)]
        else:
            good = outcome == "returned 0" and got == full
        outcomes[outcome] += 1
        if not good and len(bad) < 3:
            bad.append([root, outcome, len(got)])
    signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"outcomes": outcomes, "bad": bad}))
"""


def test_signal_as_the_walk_ends_is_raised_not_lost(big_tree):
    """A handler that raised while the walk's last work ended: the call raises that exception
    (or returns the full walk), never a result with the exception left pending (SystemError)."""
    if len(CPUS) < 2:
        pytest.skip("the race is between the calling thread and the workers")
    roots = [os.path.join(big_tree, g) for g in "abcd"]  # 5,000 to 40,000 files
    r = run_script(f"ROOTS = {roots!r}\n", STORM)
    assert not r["bad"], f"outcomes {r['outcomes']}; the first wrong ones {r['bad']}"


REENTRY = r"""
import gc, json, signal, sys, threading, time
import libpelmor as lp

assert lp.populate_data(ROOT) == 0
walk = lp.get_files()
sizes = {n: lp.get_file_size(i) for i, n in enumerate(walk)}
want = {"get_files": walk, "sort_file_on_name": sorted(walk),  # ASCII: str order is byte order
        "sort_file_on_byte": sorted(walk, key=sizes.__getitem__)}[CALL]  # sizes all differ
outcomes = []
sorting = False
started = threading.Event()  # a finalizer has begun

class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        during_sort = sorting
        started.set()
        try:
            outcomes.append(["ran", lp.populate_data(ROOT), during_sort])
        except RuntimeError as e:
            outcomes.append(["refused", str(e), during_sort])

wrong = []
if CALL == "get_files":
    # A collection due within the next few allocations, so that for some `extra` it comes with
    # the list's, inside the call on this thread (where the interpreter collects on allocation).
    for i in range(24):
        extra = i % 6
        gc.disable()
        gc.collect()
        Cycle()
        gc.set_threshold(gc.get_count()[0] + extra)
        gc.enable()
        got = lp.get_files()
        gc.set_threshold(700)
        if got != walk:
            wrong.append([i, len(got)])
else:
    # A finalizer on another thread calls in while a sort of a large store holds it: the handler
    # of a hold's SIGALRM, which runs inside the sort (where the store refuses it), lets that
    # thread collect a cycle and waits until its finalizer has begun; the finalizer's scan then
    # waits for the sort, without the interpreter lock.
    release = threading.Semaphore(0)
    called_in = threading.Event()  # the finalizer's call has returned
    def call_in():
        while release.acquire() and not stopping:
            Cycle()
            gc.collect()
            called_in.set()
    stopping = False
    caller = threading.Thread(target=call_in)
    caller.start()
    inside = False
    def on_alarm(signum, frame):
        global inside
        try:
            lp.get_file_count()
        except RuntimeError:  # refused: the sort holds the store
            inside = True
            started.clear()
            release.release()
            started.wait()
    signal.signal(signal.SIGALRM, on_alarm)
    holds = Holds(f"signal {signal.SIGALRM:d}")
    gc.disable()  # no collection on this thread: each finalizer runs on the caller's
    sys.setswitchinterval(1000)
    inside_sorts = 0
    for i in range(20):
        assert lp.populate_data(LARGE) == 0
        inside = False
        called_in.clear()
        sorting = True
        holds.ask()
        getattr(lp, CALL)()
        sorting = False
        holds.answers()
        if inside:
            called_in.wait()
            inside_sorts += 1
            if lp.get_files() != walk:  # rescanned after the sort
                wrong.append(["inside", i, lp.get_file_count()])
            if inside_sorts == 2:
                break
    sys.setswitchinterval(0.005)
    gc.enable()
    holds.close()
    stopping = True
    release.release()
    caller.join()

    # The sorts let go of the interpreter lock: another thread's finalizers call in meanwhile,
    # one after another, wherever they come.
    assert lp.populate_data(ROOT) == 0
    done = threading.Event()
    def churn():
        while not done.is_set():
            Cycle()
    gc.set_threshold(1)
    churner = threading.Thread(target=churn)
    churner.start()
    for i in range(30):
        sorting = True
        getattr(lp, CALL)()
        sorting = False
        got = lp.get_files()
        if got != want and got != walk:  # sorted, or rescanned since
            wrong.append([i, len(got)])
    done.set()
    churner.join()
gc.set_threshold(700)
gc.collect()
print(json.dumps({"outcomes": outcomes, "wrong": wrong, "count": lp.get_file_count()}))
"""


@pytest.mark.parametrize("call", ["get_files", "sort_file_on_name", "sort_file_on_byte"])
def test_finalizer_calling_in_neither_deadlocks_nor_corrupts(request, known_trees, call):
    small = known_trees[0]
    large = request.getfixturevalue("big_tree") if call != "get_files" else None
    r = run_script(HOLDS + f"ROOT = {small.root!r}\nLARGE = {large!r}\nCALL = {call!r}\n", REENTRY)
    assert not r["wrong"], f"calls whose result was neither right nor a rescan's: {r['wrong']}"
    assert r["outcomes"], "no finalizer ran"
    odd = [o for o in r["outcomes"] if o[:2] != ["ran", 0] and o[0] != "refused"]
    assert not odd, odd
    if call != "get_files":
        assert any(o[2] for o in r["outcomes"]), "no finalizer called in during a sort"
    assert r["count"] == small.count


# The handler of each hold's SIGALRM queries the store; while it runs inside the scan it is
# refused, and asks for another hold there (Holds), three times. SIGPROF, every 2 ms of the
# process's CPU time, runs the query at the scan's later looks for signals too.
HANDLER_QUERY = r"""
import json, signal, sys
import libpelmor as lp

holds = Holds(f"signal {signal.SIGALRM:d}")
in_scan = False
def query():
    try:
        outcomes.append(["result", lp.get_file_count(), in_scan])
    except RuntimeError as e:
        outcomes.append(["refused", str(e), in_scan])
        return True
    return False

def on_alarm(signum, frame):
    global held
    if query():
        held += 1
        if held < 3:
            holds.ask()

signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGPROF, lambda signum, frame: query())
sys.setswitchinterval(1000)
for attempt in range(10):  # until a scan that did not end before its third hold
    outcomes, held = [], 0
    in_scan = True
    holds.ask()
    signal.setitimer(signal.ITIMER_PROF, 0.002, 0.002)
    status = lp.populate_data(ROOT)
    signal.setitimer(signal.ITIMER_PROF, 0)
    in_scan = False
    holds.answers()
    if held == 3:
        break
sys.setswitchinterval(0.005)
holds.close()
print(json.dumps({"status": status, "count": lp.get_file_count(), "outcomes": outcomes}))
"""


def test_signal_handler_querying_during_a_scan_does_not_hang(big_tree):
    r = run_script(HOLDS + f"ROOT = {big_tree!r}\n", HANDLER_QUERY)
    assert (r["status"], r["count"]) == (0, BIG_COUNT)
    # Signals that come while nothing runs their handlers merge into one, run once the call
    # has returned (and before the flag is down): more than one means they ran during the scan.
    assert sum(o[2] for o in r["outcomes"]) >= 2, f"handlers run during the scan: {r['outcomes']}"
    assert sum(o[0] == "refused" for o in r["outcomes"]) >= 2, r["outcomes"]
    odd = [o for o in r["outcomes"] if o[0] != "refused" and not isinstance(o[1], int)]
    assert not odd, odd
