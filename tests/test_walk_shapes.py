"""The walk on shapes of tree and of process that a parallel walk gets wrong: deep chains, a
failure listed first, a working directory or a root's parent that changes under the scan, a CPU
quota, and the descriptors it holds."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import libpelmor as lp
from builders import make_deep, remove_tree_later, sparse_files
from conftest import CPUS, HOLDS, first_difference, run_python
from model import model_scan
from test_threads import store_records

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def serial(root):
    status, records = model_scan(os.fsencode(root))
    return status, [(n.decode(), s) for n, s in records]


def openat_calls(root, cpus):
    """openat and openat2 calls made by a fresh process's scan of `root` on `cpus` CPUs, beyond
    those of the same process scanning an empty directory."""
    code = (
        "import os, sys, libpelmor as lp\n"
        f"os.sched_setaffinity(0, {CPUS[:cpus]!r})\n"
        "print(lp.populate_data(sys.argv[1]), lp.get_file_count())\n"
    )

    def count(path):
        out = subprocess.run(
            ["strace", "-f", "-qq", "-c", "-U", "name,calls", "-e", "trace=openat,openat2",
             sys.executable, "-c", code, path],
            capture_output=True, text=True, timeout=300, check=True,
        )
        calls = sum(int(line.split()[1]) for line in out.stderr.splitlines()
                    if line.split()[:1] in (["openat"], ["openat2"]))
        return out.stdout.split(), calls

    empty = os.path.join(os.path.dirname(root), "empty-for-strace")
    os.makedirs(empty, exist_ok=True)
    _, base = count(empty)
    result, calls = count(root)
    return result, calls - base


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """A chain 1,000 directories deep, with a file at every level."""
    root = make_deep(str(tmp_path_factory.mktemp("chain") / "deep"), 1000)
    yield root
    remove_tree_later(root)


@pytest.mark.parametrize("cpus", [1, 2, len(CPUS)], ids=["cpus-1", "cpus-2", "cpus-all"])
def test_deep_chain_opens_each_directory_about_once(chain, cpus):
    if cpus > len(CPUS):
        pytest.skip(f"needs {cpus} CPUs")
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    result, calls = openat_calls(chain, cpus)
    status, expected = serial(chain)
    assert result == [str(status), str(len(expected))] == ["0", "1000"]
    assert calls <= 2 * 1000, f"{calls} opens for a chain 1,000 deep on {cpus} CPUs"


@pytest.fixture(scope="module")
def long_named_chain(tmp_path_factory):
    """41 directories of 100-byte names, one inside the other, and one file at the bottom: its
    path is longer than PATH_MAX (the model opened directories by path, and gave -3 here)."""
    base = tmp_path_factory.mktemp("long-names")
    root = make_deep(str(base / "root"), 41, name="n" * 100, files=lambda level: {},
                     bottom={"f": 3})
    assert len(root) + 41 * 101 + 2 > 4096
    yield root
    remove_tree_later(base)


@pytest.mark.parametrize("shape", ["chain", "bushy_deep", "long_named_chain"])
def test_deep_trees_walk_as_the_model_does(request, shape):
    root = request.getfixturevalue(shape)
    status, expected = serial(root)
    assert status == 0 and expected
    for cpus in sorted({1, min(2, len(CPUS)), len(CPUS)}):
        os.sched_setaffinity(0, CPUS[:cpus])
        try:
            assert lp.populate_data(root) == status, f"on {cpus} CPUs"
            mismatch = first_difference(store_records(), expected)
            assert mismatch is None, f"on {cpus} CPUs: {mismatch}"
        finally:
            os.sched_setaffinity(0, CPUS)


@pytest.fixture(scope="module")
def loop_listed_first(tmp_path_factory):
    """A root whose first-listed directory holds a link loop, listed before 40 directories of
    500 files each that the walk never needs."""
    base = tmp_path_factory.mktemp("early")
    root = str(base / "root")
    os.mkdir(root)
    for d in range(41):
        os.mkdir(os.path.join(root, f"d{d:02d}"))
    first = os.listdir(root)[0]
    for name in os.listdir(root):
        if name != first:
            sparse_files(os.path.join(root, name), 500)
    sparse_files(os.path.join(root, first), 3)
    os.symlink("loop", os.path.join(root, first, "loop"))
    yield root
    remove_tree_later(base)


@pytest.mark.parametrize("cpus", [1, 2, len(CPUS)], ids=["cpus-1", "cpus-2", "cpus-all"])
def test_failure_listed_first_stops_the_walk(loop_listed_first, cpus):
    if cpus > len(CPUS):
        pytest.skip(f"needs {cpus} CPUs")
    status, expected = serial(loop_listed_first)
    assert status == -3 and len(expected) < 3  # the tree is as meant
    os.sched_setaffinity(0, CPUS[:cpus])
    try:
        assert lp.populate_data(loop_listed_first) == -3
        assert first_difference(store_records(), expected) is None
    finally:
        os.sched_setaffinity(0, CPUS)
    if cpus == 1 and shutil.which("strace") is not None:
        # One thread walks in order: it never opens a directory after the failing one.
        (code, count), calls = openat_calls(loop_listed_first, 1)
        assert (code, count) == ("-3", str(len(expected)))
        assert calls <= 3, f"{calls} directories opened after a failure in the first"


@pytest.fixture(scope="module")
def two_bases(tmp_path_factory):
    """Two folders that each hold parent/root: in one, 20,000 files in 40 directories and a
    link to a file; in the other, 19,500 files in 39 directories and no link."""
    made = []
    base = tmp_path_factory.mktemp("steady")
    for name, dirs, link in (("a", 40, True), ("b", 39, False)):
        root = base / name / "parent" / "root"
        root.mkdir(parents=True)
        for d in range(dirs):
            sparse_files(str(root / f"d{d:02d}"), 500)
        if link:
            os.symlink("d00/f0007", root / "link")
        made.append(str(root))
    yield made
    remove_tree_later(base)


def test_scan_reads_a_relative_root_once(two_bases):
    """Another thread moves the working directory between two folders that both hold a
    relative root: each scan is wholly of one tree, never a mix, never an error."""
    bases = [os.path.dirname(os.path.dirname(r)) for r in two_bases]
    expected = [serial(r) for r in two_bases]
    assert [(s, len(r)) for s, r in expected] == [(0, 20001), (0, 19500)]
    here = os.getcwd()
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for b in bases:
                os.chdir(b)

    os.chdir(bases[0])
    t = threading.Thread(target=churn)
    t.start()
    results = []
    try:
        for _ in range(10):
            results.append((lp.populate_data(os.path.join("parent", "root")), store_records()))
    finally:
        stop.set()
        t.join()
        os.chdir(here)
    for got in results:
        assert got in expected, f"status {got[0]}, {len(got[1])} records"


def test_scan_ignores_a_rename_above_the_root(two_bases):
    """The walk reaches the tree from the root's descriptor, and names a link from it too."""
    root = two_bases[0]
    parent = os.path.dirname(root)
    moved = parent + "-moved"
    expected = serial(root)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            os.rename(parent, moved)
            os.rename(moved, parent)

    fd = os.open(root, os.O_RDONLY)
    t = threading.Thread(target=churn)
    t.start()
    results = []
    try:
        for _ in range(10):
            # The root by a name that stays valid whatever its parent is called.
            results.append((lp.populate_data(f"/proc/self/fd/{fd}"), store_records()))
    finally:
        stop.set()
        t.join()
        os.close(fd)
    for status, records in results:
        assert status == 0
        assert first_difference(records, expected[1]) is None


def cpu_cgroup():
    """A writable directory of a CPU controller to make a group in, or None."""
    try:
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    for m in mounts:
        fstype, options = m[m.index("-") + 1], m[-1].split(",")
        if m[3] != "/":
            continue
        if fstype == "cgroup2":
            controllers = os.path.join(m[4], "cgroup.subtree_control")
            try:
                if "cpu" in open(controllers).read().split() and os.access(m[4], os.W_OK):
                    return m[4], "v2"
            except OSError:
                pass
        elif fstype == "cgroup" and "cpu" in options and os.access(m[4], os.W_OK):
            return m[4], "v1"
    return None


QUOTA = r"""
import json, os, sys, threading, time
group, version, root = sys.argv[1:]
with open(os.path.join(group, "cgroup.procs"), "w") as f:
    f.write(str(os.getpid()))
import libpelmor as lp
base = len(os.listdir("/proc/self/task"))
most = 0
done = threading.Event()
def sample():
    global most
    while not done.is_set():
        most = max(most, len(os.listdir("/proc/self/task")))
        time.sleep(0.0005)
t = threading.Thread(target=sample)
t.start()
status = lp.populate_data(root)
done.set()
t.join()
print(json.dumps({"status": status, "count": lp.get_file_count(), "workers": most - base - 1}))
"""


@pytest.mark.skipif(len(CPUS) < 4, reason="a 2-CPU quota is only seen with more CPUs")
@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's runtime starts threads of its own")
def test_cpu_quota_bounds_the_threads(two_bases):
    found = cpu_cgroup()
    if found is None:
        pytest.skip("no CPU controller of control groups to write to")
    mount, version = found
    group = os.path.join(mount, f"pelmor-test-{os.getpid()}")
    os.mkdir(group)
    try:
        if version == "v2":
            with open(os.path.join(group, "cpu.max"), "w") as f:
                f.write("200000 100000")
        else:
            with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                f.write("100000")
            with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                f.write("200000")
        out = subprocess.run([sys.executable, "-c", QUOTA, group, version, two_bases[0]],
                             capture_output=True, text=True, timeout=120)
    finally:
        os.rmdir(group)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert (r["status"], r["count"]) == (0, 20001)
    # Two CPUs granted: the caller and at most one worker, and a few more only if the disk
    # made them wait (it does not, warm).
    assert r["workers"] <= 1, f"{r['workers']} workers under a 2-CPU quota on {len(CPUS)} CPUs"


@pytest.fixture(scope="module")
def bushy_deep(tmp_path_factory):
    """Eight chains 300 deep side by side, with files at every level: every thread goes deep."""
    base = tmp_path_factory.mktemp("bushy") / "root"
    base.mkdir()
    for c in range(8):
        make_deep(str(base / f"c{c}"), 300)
    yield str(base)
    remove_tree_later(str(base))


# The descriptors open below the root and the threads, counted by the helper of Holds while the
# process is stopped whole: each count is of one moment, whatever a thread started or ended
# meanwhile, and the scans go on between them.
DESCRIPTORS = r"""
import json, os, sys, threading
import libpelmor as lp

holds = Holds()
baseline = len(os.listdir("/proc/self/task"))
done = threading.Event()
counts = []
def sample():
    while not done.is_set():
        counts.append(holds.snapshot(ROOT))
t = threading.Thread(target=sample)
t.start()
try:
    statuses = [lp.populate_data(TREE) for _ in range(5)]
finally:
    done.set()
    t.join()
holds.close()
# Less the sampler's thread.
print(json.dumps({"statuses": statuses, "count": lp.get_file_count(),
                  "moments": [[threads - baseline - 1, fds] for threads, fds in counts]}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's runtime starts threads of its own")
def test_directory_descriptors_stay_within_the_stated_bound(bushy_deep):
    """16 for the calling thread, 4 for each worker, and 5 shared: the root and the shared
    listings."""
    root = os.path.realpath(bushy_deep)
    out = run_python(HOLDS + f"TREE = {bushy_deep!r}\nROOT = {root!r}\n" + DESCRIPTORS, timeout=300)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert r["statuses"] == [0] * 5 and r["count"] == 8 * 300
    over = [(w, fds) for w, fds in r["moments"] if fds > 16 + 4 * max(0, w) + 5]
    assert not over, f"(workers, descriptors) at moments past the bound: {over[:5]}"
