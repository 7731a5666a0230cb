"""The scan under fire: a tree changing underneath it, exhausted memory, scarce descriptors."""

import json
import os
import re
import subprocess
import sys

import pytest

import libpelmor as lp
from conftest import run_python
from builders import make_deep, remove_tree, remove_tree_later, sparse_files
from model import model_scan

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


CHURN = r"""
import os, shutil, sys
root = sys.argv[1]
i = 0
while True:
    d = os.path.join(root, f"churn{i % 20}")
    os.makedirs(d, exist_ok=True)
    for j in range(50):
        with open(os.path.join(d, f"g{j}"), "wb") as f:
            f.write(b"x" * j)
    shutil.rmtree(os.path.join(root, f"churn{(i + 10) % 20}"), ignore_errors=True)
    os.unlink(os.path.join(root, "b050", f"f{i % 1000:04d}"))
    with open(os.path.join(root, "b050", f"f{i % 1000:04d}"), "wb") as f:
        f.truncate(i % 1000)
    i += 1
"""


def test_tree_changing_during_scan(tree_100k):
    base = {f"b{d:03d}/f{f:04d}" for d in range(100) for f in range(1000)}
    churn_name = re.compile(r"churn\d+/g\d+")
    churn = subprocess.Popen([sys.executable, "-c", CHURN, tree_100k])
    statuses = []
    try:
        while not os.path.exists(os.path.join(tree_100k, "churn1")):
            assert churn.poll() is None
        for _ in range(20):
            statuses.append(lp.populate_data(tree_100k))
            names = lp.get_files()
            sizes = [lp.get_file_size(i) for i in range(len(names))]
            assert lp.get_file_count() == len(names)
            assert lp.get_total_bytes() == sum(sizes)
            assert lp.max_file() == max(sizes, default=-1)
            assert all(n in base or churn_name.fullmatch(n) for n in names)
            for n, s in zip(names[::997], sizes[::997]):
                assert lp.search_file(n) >= 0
    finally:
        churn.kill()
        churn.wait()
        for d in range(20):
            remove_tree(os.path.join(tree_100k, f"churn{d}"))
        for f in range(1000):  # the churn may have been stopped between unlink and create
            with open(os.path.join(tree_100k, "b050", f"f{f:04d}"), "ab") as fh:
                fh.truncate((50 * 1000 + f) % 1000)
    assert set(statuses) <= {0, -3}, statuses


# The start of a program that limits its own address space: the size it has now, and the limits.
AS_LIMIT = """
import resource, libpelmor as lp
def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer needs more address space than any limit")
def test_exhausted_memory(tree_100k):
    out = run_python(
        AS_LIMIT + f"""
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (4 << 20), hard))
try:
    status = lp.populate_data({tree_100k!r})
except MemoryError:
    status = "MemoryError"
count = lp.get_file_count()
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(status, count == len(lp.get_files()))
print(lp.populate_data({tree_100k!r}), lp.get_file_count())
"""
    )
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    # The limit strikes during the walk or while the index is built; either way the count is
    # that of the records kept.
    status, consistent = first.split()
    assert status in ("-4", "MemoryError") and consistent == "True"
    assert second.split() == ["0", "100000"]


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer needs more address space than any limit")
def test_exhausted_memory_while_the_records_are_made(tree_100k):
    """Memory ran out after the walk, while the records and their index were made on every CPU:
    the store was left with records whose names were never written, and the index build that
    followed read them (SIGSEGV)."""
    out = run_python(
        AS_LIMIT + f"""
import json
base = vm_size()
seen = {{}}
for extra in range(4, 96, 5):
    resource.setrlimit(resource.RLIMIT_AS, (base + (extra << 20), hard))
    try:
        status = lp.populate_data({tree_100k!r})
    except MemoryError:
        status = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    names = lp.get_files()
    sizes = [lp.get_file_size(i) for i in range(len(names))]
    consistent = (lp.get_file_count() == len(names) and lp.get_total_bytes() == sum(sizes)
                  and all(lp.search_file(n) == s for n, s in zip(names[::97], sizes[::97])))
    seen[str(status)] = seen.get(str(status), 0) + 1
    if not consistent:
        raise SystemExit(f"an inconsistent store after {{status}} at {{extra}} MiB")
print(json.dumps(seen))
""",
        timeout=600,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert set(json.loads(out.stdout)) <= {"0", "-4", "MemoryError"}


# Every read of the store with memory exhausted at many points of its work: each must raise
# MemoryError or answer, never end the process, and leave the store as it was. A result that
# could not be made was turned by pybind11 into an error message built outside its handlers,
# where a std::bad_alloc ended the process; get_files raised RuntimeError.
READS_UNDER_LIMIT = """
import json
names = lp.get_files()
sizes = [lp.get_file_size(i) for i in range(len(names))]
n = len(names)
reads = {
    "get_file_size": lambda i: lp.get_file_size(i),
    "get_file_name": lambda i: lp.get_file_name(i),
    "search_file": lambda i: lp.search_file(names[i]),
    "get_files": lambda i: lp.get_files(),
    "get_total_bytes": lambda i: lp.get_total_bytes(),
    "max_file": lambda i: lp.max_file(),
    "get_file_count": lambda i: lp.get_file_count(),
}
slots = list(range(1 << 20))
records = [i % n for i in slots]
held = [None] * len(slots)
# Everything the rounds need is made before the limit: the results are the only allocations.
plan = [(name, read) for name, read in reads.items() for _ in range(12)]
raised = dict.fromkeys(reads, 0)
resource.setrlimit(resource.RLIMIT_AS, (vm_size(), hard))
try:
    # Fill what the heap still has, then give back a little before each round.
    ballast = []
    for size in (1 << 20, 1 << 16, 1 << 12, 1 << 8):
        try:
            while True:
                ballast.append(bytes(size))
        except MemoryError:
            pass
    k = 0
    while k < len(plan):
        name, read = plan[k]
        k += 1
        for _ in "four":
            if ballast:
                ballast.pop()
        try:
            for i in slots:
                held[i] = read(records[i])
        except MemoryError:
            raised[name] += 1
        j = 0
        while j < 256:  # small ints are made once: this frees results without an allocation
            held[j] = None
            j += 1
        for i in slots:
            held[i] = None
    del ballast
finally:
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
same = lp.get_files() == names and [lp.get_file_size(i) for i in range(n)] == sizes
print(json.dumps({"raised": raised, "same": same}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer needs more address space than any limit")
def test_exhausted_memory_in_every_read(tmp_path):
    # Sizes past 256, so that each size read makes an int; few records, so that the reads that
    # go through the whole store stay quick.
    sparse_files(str(tmp_path / "d"), 2000, size=lambda i: 1000 + i)
    out = run_python(AS_LIMIT + f"assert lp.populate_data({str(tmp_path)!r}) == 0\n"
                     + READS_UNDER_LIMIT, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout)
    assert r["same"], "a read under exhausted memory changed the store"
    assert sum(r["raised"].values()) > 0, "memory never ran out: the test tested nothing"


# A scan on every CPU under a limit on the address space: each thread costs its stack and the
# arena the C library reserves for it (64 MiB on a 64-bit system), so threads started as long as
# they fitted left the scan's own data no room, and it failed with -4 where one CPU returned 0.
THREADS_UNDER_LIMIT = """
import json, os, threading, time
most = 0
done = threading.Event()
def sampler():
    global most
    while not done.is_set():
        most = max(most, len(os.listdir("/proc/self/task")))
        time.sleep(0.0005)
t = threading.Thread(target=sampler)
t.start()
base = len(os.listdir("/proc/self/task"))
free = 300 << 20
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + free, hard))
try:
    status = lp.populate_data(ROOT)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    done.set()
    t.join()
cost = (1 << 20) + ((64 << 20) if sys.maxsize > 2**32 else (1 << 20))
print(json.dumps({"status": status, "count": lp.get_file_count(), "workers": most - base,
                  "allowed": free // 4 // cost}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer needs more address space than any limit")
@pytest.mark.parametrize("where", ["local", "slow"])
def test_address_space_limit_leaves_the_scan_room(request, where):
    """`slow`: a file system whose every call waits, where the crew grows past the CPUs."""
    root, count = ((request.getfixturevalue("tree_100k"), 100_000) if where == "local"
                   else (request.getfixturevalue("latency_tree")[1], 4500))
    out = run_python(AS_LIMIT + f"import sys\nROOT = {root!r}\n" + THREADS_UNDER_LIMIT)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout)
    assert (r["status"], r["count"]) == (0, count)
    assert r["workers"] <= r["allowed"], r


@pytest.fixture(scope="module")
def chain_200(tmp_path_factory):
    """A chain 200 directories deep, with a file at every level."""
    base = tmp_path_factory.mktemp("chain-200")
    yield make_deep(str(base / "deep"), 200)
    remove_tree_later(base)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizers' runtime opens descriptors of its own to check a "
                    "virtual call, and reports the call as invalid when it cannot")
@pytest.mark.parametrize("free, status, count", [(3, 0, 200), (2, 0, 200), (1, -3, None), (0, -3, 0)])
def test_scarce_descriptors(chain_200, free, status, count):
    out = run_python(
        f"""
import os, libpelmor as lp
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for _ in range({free}):
    os.close(held.pop())
print(lp.populate_data({chain_200!r}), lp.get_file_count())
for fd in held:
    os.close(fd)
""",
        limits={"RLIMIT_NOFILE": 64},
    )
    assert out.returncode == 0, out.stderr
    got_status, got_count = map(int, out.stdout.split())
    assert got_status == status
    assert count is None or got_count == count
    if status == 0:  # with descriptors enough, the model's walk
        model_status, model_records = model_scan(os.fsencode(chain_200))
        assert (model_status, len(model_records)) == (got_status, got_count)
