"""Both sorts against a plain-Python statement of their order, on random trees and on a store
big enough to be sorted on every CPU; the index they leave; sorts under exhausted memory and
stopped by a signal.

Name order is that of the names as bytes (unsigned, a prefix first), which is what Python's
sorted() gives for bytes; size order is ascending, equal sizes in any order."""

import json
import os
import random
import subprocess
import sys
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import libpelmor as lp
from builders import remove_tree_later, symlink
from conftest import announce, first_difference, run_python

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
GIB = 1 << 30
SORTS = {"name": lp.sort_file_on_name, "size": lp.sort_file_on_byte}


def stored():
    """[(name bytes, size)] in store order. A name that is not UTF-8 is read from the
    UnicodeDecodeError that get_file_name raises, which carries the name's bytes."""
    out = []
    for i in range(lp.get_file_count()):
        try:
            name = lp.get_file_name(i).encode()
        except UnicodeDecodeError as e:
            name = bytes(e.object)
        out.append((name, lp.get_file_size(i)))
    return out


def same_records(got, expected):
    """The same records, in any order (a Counter's own == is slow on 150,000 keys)."""
    if not isinstance(expected, Counter):
        expected = Counter(expected)
    return dict.__eq__(Counter(got), expected)


def first_descent(sizes):
    """None when sizes ascend, else the first place where they do not."""
    for i in range(len(sizes) - 1):
        if sizes[i] > sizes[i + 1]:
            return f"size {sizes[i]} at {i} before {sizes[i + 1]}"
    return None


def assert_in_order(kind, got, expected):
    """`got` [(name, size)] is the multiset `expected` in `kind` order."""
    if kind == "name":
        mismatch = first_difference(got, sorted(expected))
        assert mismatch is None, mismatch
    else:
        descent = first_descent([s for _, s in got])
        assert descent is None, descent
        assert same_records(got, expected)


def assert_sorts(root, expected):
    """Scans `root`, whose records are the multiset `expected` [(name bytes, size)], and checks
    every sort from the walk order and from the other sort's order, with the index after each."""
    sizes = dict(expected)  # a name's records all have its size (links share their target's)
    for order in (["name", "size", "name"], ["size", "name", "size"]):
        assert lp.populate_data(root) == 0
        assert same_records(stored(), expected)
        utf8 = all(_decodes(n) for n in sizes)
        for kind in order:
            SORTS[kind]()
            assert_in_order(kind, stored(), expected)
            assert lp.get_file_count() == len(expected)
            assert lp.get_total_bytes() == sum(s for _, s in expected)
            assert lp.max_file() == max((s for _, s in expected), default=-1)
            for name, size in sizes.items():
                assert lp.search_file(name) == size, name
                assert lp.search_file(os.fsdecode(name)) == size, name  # surrogate escapes
            if utf8:
                assert lp.get_files() == [n.decode() for n, _ in stored()]
            else:
                with pytest.raises(UnicodeDecodeError):  # names are decoded strictly
                    lp.get_files()


def _decodes(name):
    try:
        name.decode()
        return True
    except UnicodeDecodeError:
        return False


def build(tree, files, links=()):
    """Makes `files` {name bytes: size} (sparse) and a link at the root to each name of `links`;
    returns (root, the records the scan must give)."""
    layout = {name: b"" for name in files}
    layout.update({b"~link%d" % i: symlink(name) for i, name in enumerate(links)})
    root = tree(layout)
    for name, size in files.items():
        os.truncate(os.path.join(os.fsencode(root), name), size)
    return root, list(files.items()) + [(name, files[name]) for name in links]


# ---------------------------------------------------------------------------------------------
# Small stores: each case once, then random ones

BIG_SIZES = [2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 5 * GIB + 3, 2**40]


@pytest.mark.parametrize(
    "files, links",
    [
        ({}, []),
        ({b"only": 7}, []),
        ({b"b": 1, b"a": 2}, []),
        ({b"a": 3}, [b"a"]),  # two records under one name
        ({b"x/y": 0, b"x/z": 0}, [b"x/y", b"x/y"]),  # three, and equal sizes
        ({b"ab": 1, b"abc": 0, b"ab.c": 2, b"a": 3}, []),
        ({b"a/b": 2, b"a/b0": 1, b"a0": 0, b"a-": 4}, []),  # "/" between "-" and "0"
        ({b"\x7f": 1, b"\x80": 2, b"\xff": 3, b"\xc3\xa9": 4, b"e": 5}, []),  # unsigned bytes
        ({b"L" * 200 + b"a": 1, b"L" * 200: 2, b"L" * 200 + b"\xe9": 3}, []),
        ({b"z": 0, b"y": 2**32, b"x": 2**32 - 1, b"w": 5 * GIB + 3, b"v": 2**31, b"u": 1}, []),
        ({b"n%d" % i: s for i, s in enumerate(BIG_SIZES + [0, 1, 2**40 - 1])}, [b"n0", b"n5"]),
    ],
    ids=["empty", "one", "two", "two-one-name", "three-one-name", "prefixes", "slash",
         "high-bytes", "long-prefix", "past-4-gib", "mixed"],
)
def test_sorts_small_cases(tree, files, links):
    assert_sorts(*build(tree, files, links))


@pytest.mark.parametrize("count", [300, 3_000, 12_000])
def test_sorts_stores_of_hundreds_to_thousands(tree, count):
    """Stores past the comparison sort's size, one thread's and below the size sort's threads
    (it goes a byte of the sizes at a time there), the last on threads for the sort by name,
    with sizes that differ in every byte, in a few bytes, or not at all, and links."""
    rng = random.Random(count)
    pick = [lambda: rng.randrange(2**40), lambda: rng.randrange(300), lambda: rng.choice(BIG_SIZES)]
    files = {b"d%d/f%d" % (i % 7, i): rng.choice(pick)() for i in range(count)}
    assert_sorts(*build(tree, files, [b"d0/f0", b"d1/f1", b"d1/f1"]))


PIECES = [b"a", b"ab", b"abc", b"a0", b"b", b"B", b"-", b".", b"0", b"\x7f", b"\x80", b"\xe9",
          b"\xc3\xa9", b"\xff", b"L" * 100]
component = (
    st.lists(st.sampled_from(PIECES), min_size=1, max_size=3)
    .map(lambda ps: b"".join(ps)[:255])
    .filter(lambda c: c not in (b".", b".."))
)
sizes = st.one_of(st.integers(0, 3), st.integers(0, 10**6), st.sampled_from(BIG_SIZES))


@st.composite
def stores(draw):
    """({name: size}, [names that get a second record through a link])."""
    files = {}
    for path in draw(st.lists(st.lists(component, min_size=1, max_size=3).map(tuple), max_size=30)):
        # A name cannot be a file and a directory at once.
        clash = any(path[: len(p)] == p or p[: len(path)] == path for p in map(_split, files))
        if not clash:
            files[b"/".join(path)] = draw(sizes)
    names = sorted(files)
    links = draw(st.lists(st.sampled_from(names), max_size=4)) if names else []
    return files, links


def _split(name):
    return tuple(name.split(b"/"))


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(store=stores())
def test_sorts_random_stores(tree, store):
    assert_sorts(*build(tree, *store))



def test_sorts_names_sharing_a_prefix_past_4_kib(tmp_path):
    """Names that agree on their first 4,600 bytes or more: past a depth a group is sorted by
    comparing whole names. Built through descriptors, since the paths pass PATH_MAX."""
    component = b"c" * 250
    leaves = [b"a", b"ab", b"abc", b"a0", b"a-", b"b", b"\x80", b"\xff", b"\xc3\xa9", b"L" * 200,
              b"L" * 200 + b"a", b"L" * 199]
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(18):
            os.mkdir(component, dir_fd=fd)
            below = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        for i, leaf in enumerate(leaves):
            with open(os.open(leaf, os.O_WRONLY | os.O_CREAT, dir_fd=fd), "wb") as f:
                f.truncate(i)
    finally:
        os.close(fd)
    prefix = b"/".join([component] * 18) + b"/"
    assert len(prefix) > 4500
    expected = [(prefix + leaf, i) for i, leaf in enumerate(leaves)]
    assert_sorts(str(tmp_path), expected)

# ---------------------------------------------------------------------------------------------
# A store sorted on every CPU: runs sorted in parallel, then merged in pieces

DIRS, PER_DIR, SOURCES, LINKS = 300, 500, 400, 1000


def big_dir(d):
    """Directory names with a long shared prefix, with bytes past 0x7f, and plain."""
    return ("p" * 100 + f"{d:03d}", f"é{d:03d}", f"d{d:03d}")[d % 3]


def source_size(j):
    return ((j % 5) << 32) + j  # 400 sizes, 0 among them, most of them past 4 GiB


def source_of(d, i):
    return (d * PER_DIR + i) * 7919 % SOURCES


BUILD_BIG = r"""
import os, sys
src, root, per_dir, sources = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
src_fd = os.open(src, os.O_RDONLY | os.O_DIRECTORY)
for arg in sys.argv[5:]:
    d, name = arg.split(":", 1)
    d = int(d)
    path = os.path.join(root, name)
    os.mkdir(path)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(per_dir):
        os.link(str((d * per_dir + i) * 7919 % sources), str(i), src_dir_fd=src_fd, dst_dir_fd=fd)
    os.close(fd)
"""


class bigStore:
    def __init__(self, root, records):
        self.root = root
        self.records = records  # [(name bytes, size)]
        self.counter = Counter(records)
        self.by_name = sorted(records)
        self.sizes = dict(records)


@pytest.fixture(scope="module")
def big(request, tmp_path_factory):
    """150,000 hard links to 400 sparse files of distinct sizes, in 300 directories, and 1,000
    symbolic links that give second records under names already there."""
    base = tmp_path_factory.mktemp("sorts")
    announce(request, "building 150,000 links (for the sorts on every CPU) ...")
    src, root = str(base / "src"), str(base / "tree")
    os.mkdir(src)
    os.mkdir(root)
    for j in range(SOURCES):
        with open(os.path.join(src, str(j)), "wb") as f:
            f.truncate(source_size(j))
    args = [f"{d}:{big_dir(d)}" for d in range(DIRS)]
    builders = [subprocess.Popen([sys.executable, "-c", BUILD_BIG, src, root, str(PER_DIR),
                                  str(SOURCES), *args[k::8]]) for k in range(8)]
    assert [b.wait() for b in builders] == [0] * 8
    records = [(f"{big_dir(d)}/{i}".encode(), source_size(source_of(d, i)))
               for d in range(DIRS) for i in range(PER_DIR)]
    os.mkdir(os.path.join(root, "links"))
    for k in range(LINKS):
        d, i = k * 7 % DIRS, k * 13 % PER_DIR
        os.symlink(f"../{big_dir(d)}/{i}", os.path.join(root, "links", f"l{k}"))
        records.append((f"{big_dir(d)}/{i}".encode(), source_size(source_of(d, i))))
    yield bigStore(root, records)
    remove_tree_later(base)


def big_stored():
    names = lp.get_files()
    return [(n.encode(), lp.get_file_size(i)) for i, n in enumerate(names)]


@pytest.mark.parametrize("cpus", [1, "all"], indirect=True)
@pytest.mark.parametrize("first", ["name", "size"])
def test_big_sorts(big, cpus, first):
    """From the walk order, then from the other sort's order."""
    assert lp.populate_data(big.root) == 0
    assert same_records(big_stored(), big.counter)
    for kind in (first, {"name": "size", "size": "name"}[first]):
        SORTS[kind]()
        got = big_stored()
        if kind == "name":
            mismatch = first_difference(got, big.by_name)
            assert mismatch is None, f"after the {kind} sort: {mismatch}"
        else:
            descent = first_descent([s for _, s in got])
            assert descent is None, f"after the {kind} sort: {descent}"
            assert same_records(got, big.counter)
        wrong = [n for n, _ in got[::97] if lp.search_file(n) != big.sizes[n]]
        assert not wrong, f"after the {kind} sort, names found with another size: {wrong[:5]}"
        assert lp.get_total_bytes() == sum(s for _, s in big.records)
        assert lp.max_file() == max(big.sizes.values())


@pytest.fixture(scope="module")
def one_name_most_records(tmp_path_factory):
    """A root where 70,000 links, the link t they go through and the file t leads to give one
    long name 70,002 records, beside six names close to it; returns (root, the records). The
    70,000 go through t because a link's text that long takes a block of its own, which a file
    system mounted with `discard` takes milliseconds to free."""
    stem = b"x" * 120
    target = stem + "é-tail".encode()
    neighbours = {stem: 1, stem + b"a": 2, stem + "é".encode(): 3, stem + "é-tail2".encode(): 4,
                  target + b"0": 0, b"y": 6}
    base = tmp_path_factory.mktemp("one-name")
    root = os.fsencode(base / "r")
    os.mkdir(root)
    for name, size in {target: 5, **neighbours}.items():
        with open(os.path.join(root, name), "wb") as f:
            f.truncate(size)
    os.symlink(target, os.path.join(root, b"t"))
    links = os.path.join(root, b"links")
    os.mkdir(links)
    fd = os.open(links, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(70_000):
            os.symlink(b"../t", str(i), dir_fd=fd)
    finally:
        os.close(fd)
    yield os.fsdecode(root), [(target, 5)] * 70_002 + list(neighbours.items())
    remove_tree_later(base)


@pytest.mark.parametrize("cpus", [1, "all"], indirect=True)
def test_sorts_one_name_held_by_most_records(one_name_most_records, cpus):
    """70,000 links give one long name more records than a thread's share: no sample of the
    names can split them, so they are sorted a depth at a time on every thread."""
    assert_sorts(*one_name_most_records)


# ---------------------------------------------------------------------------------------------
# Exhausted memory and signals, each in a process of its own

RECORDS = r"""
import collections, json, os, resource, signal, time
import libpelmor as lp

def records():  # (names, sizes) in store order
    names = lp.get_files()
    return names, [lp.get_file_size(i) for i in range(len(names))]

def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

class reference:  # the records of a store; a name's records all have one size
    def __init__(self, names, sizes):
        self.count = collections.Counter(names)
        self.size_of = dict(zip(names, sizes))
        self.by_name = sorted(names, key=str.encode)

    def same(self, names, sizes):
        return (dict.__eq__(collections.Counter(names), self.count)
                and all(self.size_of[n] == s for n, s in zip(names, sizes)))

    def in_order(self, kind, names, sizes):  # for the same records
        if kind == "sort_file_on_name":
            return names == self.by_name
        return all(a <= b for a, b in zip(sizes, sizes[1:]))

    def indexed(self, every=1):
        return all(lp.search_file(n) == s for n, s in list(self.size_of.items())[::every])
"""

LIMIT = r"""
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
if stack == resource.RLIM_INFINITY:
    stack = 8 << 20
workers = min(len(os.sched_getaffinity(0)), 64) - 1

def limited(call, per_worker, mib):
    # call() with the address space limited to what is mapped now and `mib` MiB more, and room
    # for every worker's stack when `per_worker`: its result, or "MemoryError".
    headroom = (workers * stack if per_worker else 0) + (mib << 20)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
    try:
        return call()
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""

SCAN_UNDER_LIMIT = RECORDS + LIMIT + r"""
# The limited scan is the first call that starts threads: a thread stack cached from an earlier
# one would be room the limit does not count.
out = {"status": limited(lambda: lp.populate_data(ROOT), PER_WORKER, MIB)}
out["count"] = lp.get_file_count()
got = records()
out["listed"] = len(got[0])
# Each kept name is found with its size, or not found (when the index was not built whole);
# the sorts work on what was kept.
kept = reference(*got)
out["found_or_absent"] = all(lp.search_file(n) in (s, -3) for n, s in kept.size_of.items())
for sort in ("sort_file_on_name", "sort_file_on_byte"):
    getattr(lp, sort)()
    after = records()
    out[sort] = kept.same(*after) and kept.in_order(sort, *after)
out["next"] = lp.populate_data(ROOT)
out["next_count"] = lp.get_file_count()
full = records()
out["prefix"] = got == (full[0][:len(got[0])], full[1][:len(got[1])])
print(json.dumps(out))
"""

SORT_UNDER_LIMIT = RECORDS + LIMIT + r"""
assert lp.populate_data(ROOT) == 0
before = reference(*records())
out = {"outcome": limited(getattr(lp, SORT), PER_WORKER, MIB), "count": lp.get_file_count()}
got = records()
out["listed"] = len(got[0])
out["same_records"] = before.same(*got)
out["in_order"] = before.in_order(SORT, *got)
out["index"] = before.indexed(7)
getattr(lp, SORT)()
out["again_in_order"] = before.in_order(SORT, *records())
out["next"] = lp.populate_data(ROOT)
out["next_count"] = lp.get_file_count()
print(json.dumps(out))
"""


def run_script(script, timeout=120):
    out = run_python(script, timeout=timeout)
    assert out.returncode == 0, f"exit status {out.returncode}; stderr: {out.stderr[-2000:]}"
    return json.loads(out.stdout.splitlines()[-1])


needs_address_space = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer needs more address space than any limit")


@needs_address_space
@pytest.mark.parametrize(
    "per_worker, mib",
    [
        (False, 1),
        (False, 6),
        # Room for every worker's stack and a little more: workers start, then run out.
        (True, 2),
        (True, 4),
        (True, 8),
        (True, 12),
    ],
)
def test_exhausted_memory_in_scan(big, per_worker, mib):
    r = run_script(f"ROOT = {big.root!r}\nPER_WORKER = {per_worker}\nMIB = {mib}\n" + SCAN_UNDER_LIMIT)
    # Fewer workers than there is room for may start, and then the scan may fit.
    assert r["status"] in (-4, "MemoryError") or (per_worker and r["status"] == 0), r
    assert r["count"] == r["listed"]
    assert r["count"] < len(big.records) or r["status"] == 0, r
    assert r["prefix"], "the records kept are not the first ones of the walk"
    assert r["found_or_absent"], "a kept name found with another size"
    assert r["sort_file_on_name"] and r["sort_file_on_byte"], r
    assert (r["next"], r["next_count"]) == (0, len(big.records))


@needs_address_space
@pytest.mark.parametrize(
    "sort, per_worker, mib",
    [
        ("sort_file_on_name", False, 0),  # no room for the merge buffer
        ("sort_file_on_byte", False, 3),
        ("sort_file_on_name", False, 6),  # the buffer, not the threads
        ("sort_file_on_byte", True, 1),  # the buffer and some of the threads
    ],
)
def test_exhausted_memory_in_sort(big, sort, per_worker, mib):
    r = run_script(f"ROOT = {big.root!r}\nSORT = {sort!r}\nPER_WORKER = {per_worker}\nMIB = {mib}\n"
                   + SORT_UNDER_LIMIT)
    assert r["outcome"] in (None, "MemoryError"), r
    assert r["count"] == r["listed"] == len(big.records)
    assert r["same_records"], "the sort lost or changed records"
    assert r["outcome"] == "MemoryError" or r["in_order"], "the sort returned out of order"
    assert r["index"], "a name found with another size after the sort"
    assert r["again_in_order"]
    assert (r["next"], r["next_count"]) == (0, len(big.records))


# Holds the process named by its argument each time it reads a byte: once the process has
# stopped itself, it waits 20 ms, sends SIGALRM and lets it go on, then answers with a byte. A
# call held longer than its poll interval looks for signals at its first look at the clock once it
# goes on, so a handler runs inside a sort however fast the machine sorts, when the hold comes
# while the sort runs.
STOPPER = r"""
import os, signal, sys, time
parent = int(sys.argv[1])
os.sched_setaffinity(0, range(os.cpu_count()))  # off the sort's CPUs where the machine has more
def state():
    with open(f"/proc/{parent}/stat") as f:
        return f.read().rpartition(")")[2].split()[0]
while sys.stdin.buffer.read(1):
    while state() != "T":
        time.sleep(0.0005)
    time.sleep(0.02)
    os.kill(parent, signal.SIGALRM)
    os.kill(parent, signal.SIGCONT)
    sys.stdout.buffer.write(b".")
    sys.stdout.buffer.flush()
"""

# The hold is taken by a thread that runs once the sort has let the interpreter lock go: the
# calling thread never gives the lock up on its own (the switch interval is long), so the hold
# comes inside the call. A free-threaded build has no lock to tell it; there the thread waits a
# little, longer in each try, and a hold that came before the call is tried again.
SIGNAL_DURING_SORT = RECORDS + r"""
import subprocess, sys, sysconfig, threading

class Alarm(Exception):
    pass

armed = inside = returned = False
def on_alarm(signum, frame):
    global inside, handled
    if not armed:
        return
    try:  # a store call from the handler is refused while the sort holds the store
        lp.get_file_count()
    except RuntimeError:
        inside = True
        raise Alarm
    handled = "late" if returned else "early"  # outside the call: nothing to stop

signal.signal(signal.SIGALRM, on_alarm)
assert lp.populate_data(ROOT) == 0
ref = reference(*records())
stopper = subprocess.Popen([sys.executable, "-c", STOPPER, str(os.getpid())],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
go = threading.Semaphore(0)
def ask_for_stops():
    os.sched_setaffinity(0, range(os.cpu_count()))  # this thread only
    try:  # woken at once when the sort lets the lock go, on a busy machine too, where permitted
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (OSError, AttributeError):
        pass
    tries = 0
    while go.acquire() and not done:
        tries += 1
        if free_threaded:
            time.sleep(0.0002 * (tries % 10))
        stopper.stdin.write(b"x")
        os.kill(os.getpid(), signal.SIGSTOP)
done = False
asker = threading.Thread(target=ask_for_stops)
asker.start()
sys.setswitchinterval(1000)
outcomes = collections.Counter()
bad = []
attempt = 0
stops = collections.Counter()
while attempt < 40 and not (attempt >= 4 and len(stops) == 2):
    kind = ("sort_file_on_name", "sort_file_on_byte")[attempt % 2]
    attempt += 1
    inside = returned = False
    handled = "completed"
    try:
        armed = True
        go.release()
        getattr(lp, kind)()
        returned = True
    except Alarm:
        pass
    finally:
        stopper.stdout.read(1)  # the signal was sent
        armed = False
    got = records()
    outcome = "stopped" if inside else handled
    settled = inside or ref.in_order(kind, *got)  # a sort that ran to its end left its order
    good = ref.same(*got) and settled and ref.indexed(31)
    outcomes[f"{kind}: {outcome}"] += 1
    if inside:
        stops[kind] += 1
    if not good and len(bad) < 3:
        bad.append([attempt, kind, outcome, len(got[0])])
sys.setswitchinterval(0.005)
done = True
go.release()
asker.join()
stopper.stdin.close()
stopper.wait()
for kind in ("sort_file_on_name", "sort_file_on_byte"):
    getattr(lp, kind)()
    if not ref.in_order(kind, *records()):
        bad.append(["after", kind])
print(json.dumps({"outcomes": outcomes, "stops": stops, "bad": bad}))
"""


@pytest.mark.parametrize("cpus", [1, "all"], indirect=True)
def test_signal_during_sort(big, cpus):
    """A handler that raises stops either sort with its exception, on one CPU too, and every
    record is still there, under its size in the index."""
    r = run_script(f"ROOT = {big.root!r}\nSTOPPER = {STOPPER!r}\n" + SIGNAL_DURING_SORT)
    assert not r["bad"], f"outcomes {r['outcomes']}; the first wrong ones {r['bad']}"
    assert len(r["stops"]) == 2, f"a sort was never stopped midway: {r['outcomes']}"
