"""libpelmor_dask on a LocalCluster of worker processes, against one populate_data of the tree."""

from __future__ import annotations

import collections
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")

import libpelmor  # noqa: E402
import libpelmor_dask  # noqa: E402
from conftest import DIR, symlink  # noqa: E402

REPORT = str(Path(__file__).resolve().parents[1] / "examples" / "report.py")
TIMEOUT = 300  # seconds for a survey or a command: CI machines may have two loaded CPUs


def sized(n):
    """Contents of n bytes: every file of the layouts below has a size of its own."""
    return b"s" * n


# Files at the root and links among them; a wide subtree, split one level deeper and more, whose
# parts hold links that lead out of the part (to the root, to another top-level directory, out of
# the root); a deep subtree; names that are not UTF-8, one of them among the largest files.
LAYOUT = {
    "r1": sized(3_000),
    "r2": sized(11),
    "to-deep": symlink("deep/a/b/c/d/e/f/deepest"),
    "to-outside": symlink("../outside.bin"),
    "dangling": symlink("nothing-here"),
    "to-dir": symlink("wide"),
    b"r\xff": sized(17),
    "deep/a/b/c/d/e/f/deepest": sized(9_000),
    "deep/a/b/x": sized(23),
    "deep/a/empty": DIR,
    **{f"wide/w{i}/f{j}": sized(100 + 10 * i + j) for i in range(12) for j in range(4)},
    "wide/w1/up": symlink("../../r1"),
    "wide/w2/side": symlink("../../deep/a/b/x"),
    "wide/w3/out": symlink("../../../outside.bin"),
    "wide/w4/here": symlink("f0"),
    "wide/w5/sub/deeper/g": sized(777),
    "wide/w5/sub/up2": symlink("../../../r2"),
    b"wide/w6/\xffbig": sized(20_000),
    b"\xfe-dir/f": sized(31),
    "small/only": sized(5),
}
OUTSIDE = sized(41)


@pytest.fixture(scope="module")
def client():
    """Three worker processes of two threads each: two parts can be given to one process."""
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def store_names(count):
    """Every name in the store, in the form os.fsdecode gives, for a name that is not UTF-8 too."""
    names = []
    for index in range(count):
        try:
            names.append(libpelmor.get_file_name(index))
        except UnicodeDecodeError as error:
            names.append(os.fsdecode(error.object))
    return names


def reference(root, top):
    """What one populate_data of the whole tree gives, as the survey reports it."""
    assert libpelmor.populate_data(root) == 0
    count = libpelmor.get_file_count()
    libpelmor.sort_file_on_byte()
    records = list(zip(store_names(count), map(libpelmor.get_file_size, range(count))))
    by_top = collections.defaultdict(lambda: [0, 0])
    histogram = collections.defaultdict(lambda: [0, 0])
    for name, size in records:
        for table, key in ((by_top, name.split("/")[0] if "/" in name else ""),
                           (histogram, (size.bit_length() + 1) // 2)):
            table[key][0] += 1
            table[key][1] += size
    records_of = collections.Counter(name for name, _ in records)
    names = sorted(dict(records).items(), key=lambda item: -item[1])[:top]
    return dict(file_count=count, total_bytes=libpelmor.get_total_bytes(),
                max_size=libpelmor.max_file(), largest=records[::-1][:top],
                by_top={k: tuple(v) for k, v in by_top.items()},
                histogram={k: tuple(v) for k, v in sorted(histogram.items())},
                largest_names=[(n, s, records_of[n]) for n, s in names])


def surveyed(client, root, top):
    """libpelmor_dask.survey, failing instead of hanging when a cluster stops answering."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        return pool.submit(libpelmor_dask.survey, client, root, top).result(timeout=TIMEOUT)
    finally:
        pool.shutdown(wait=False)


def summary(found):
    return {field: getattr(found, field) for field in
            ("file_count", "total_bytes", "max_size", "largest", "by_top", "histogram",
             "largest_names")}


@pytest.mark.parametrize("top, form", [(1, "path"), (6, "link"), (100, "relative")])
def test_survey_equals_one_scan(client, tree, tmp_path, monkeypatch, top, form):
    """The root as a path, as a link to the tree, and relative to the working directory."""
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    root = tree(LAYOUT)
    if form == "link":
        os.symlink(root, tmp_path / "link")
        root = str(tmp_path / "link")
    elif form == "relative":
        monkeypatch.chdir(tmp_path)
        root = os.path.basename(root)
    expected = reference(root, top)
    found = surveyed(client, root, top)
    assert found.failures == []
    assert summary(found) == expected
    # The wide subtree was split below its own level, so names from parts two levels down
    # were rejoined, those of links out of those parts included.
    assert "wide/w5" in found.parts and "." in found.parts
    assert found.by_top[".."] == (2, 2 * len(OUTSIDE)) and found.by_top[os.fsdecode(b"\xfe-dir")]


@pytest.mark.parametrize("where, loop", [("bad", "bad/loop"), (".", "loop"),
                                         ("wide/w0", "wide/w0/loop")])
def test_failing_part_is_reported_and_the_rest_summed(client, tree, where, loop):
    layout = {f"wide/w{i}/f": sized(10 + i) for i in range(8)}
    root = tree({**layout, "a/f": sized(3), "a/b/g": sized(5), "bad/empty": DIR})
    expected = reference(root, 5)
    os.symlink("loop", os.path.join(root, loop))
    assert libpelmor.populate_data(root) == -3  # a whole scan ends at the loop
    found = surveyed(client, root, 5)
    assert found.failures == [(where, -3)]
    assert summary(found) == expected


@pytest.mark.parametrize("target, status", [("missing", -1), ("file", -2)])
def test_root_that_is_no_directory(client, tree, target, status):
    root = os.path.join(tree({"file": sized(1)}), target)
    found = surveyed(client, root, 10)
    assert (found.failures, found.file_count, found.max_size, found.largest) == (
        [(".", status)], 0, -1, [])


def wrap_scans(client, wrap):
    """Make populate_data in every worker process of client, those started later too,
    wrap(populate_data); wrap runs in the worker."""

    class WrapScans(distributed.WorkerPlugin):
        name = "wrap-scans"

        def setup(self, worker):
            import libpelmor

            libpelmor.populate_data = wrap(libpelmor.populate_data)

    client.register_plugin(WrapScans())


def cluster(workers, threads):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=threads,
                                    processes=True, dashboard_address=":0")


def test_worker_killed_during_its_part_is_retried(tree, tmp_path):
    """The first process to scan a subtree is killed as its scan returns; the scheduler gives the
    part to another, and it is counted once."""
    marker = str(tmp_path / "killed")

    def kill_first(scan):
        def populate_data(root):
            status = scan(root)
            if root is not None:
                try:
                    fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
                except FileExistsError:
                    return status
                os.write(fd, b"%d" % os.getpid())
                os.close(fd)
                os.kill(os.getpid(), signal.SIGKILL)
            return status
        return populate_data

    root = tree({f"d{i}/e{j}/f": sized(i * 10 + j) for i in range(4) for j in range(3)})
    expected = reference(root, 4)
    with cluster(2, 1) as local, distributed.Client(local) as c:
        wrap_scans(c, kill_first)
        found = surveyed(c, root, 4)
    killed = int(Path(marker).read_text())
    assert killed > 0 and killed != os.getpid()
    assert found.failures == []
    assert summary(found) == expected


def test_one_scan_at_a_time_in_a_process(tree, tmp_path):
    """Workers of three threads: a scan that starts while another of its process runs (each held
    a little longer) leaves a mark."""
    marks = str(tmp_path / "overlaps")

    def mark_overlaps(scan):
        inside = []

        def populate_data(root):
            inside.append(root)
            try:
                if len(inside) > 1:
                    with open(marks, "a") as f:
                        f.write(f"{os.getpid()}: {inside}\n")
                time.sleep(0.05)
                return scan(root)
            finally:
                inside.remove(root)
        return populate_data

    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    root = tree(LAYOUT)
    expected = reference(root, 6)
    with cluster(2, 3) as local, distributed.Client(local) as c:
        wrap_scans(c, mark_overlaps)
        found = surveyed(c, root, 6)
    assert not os.path.exists(marks), Path(marks).read_text()
    assert (found.failures, summary(found)) == ([], expected)


def run(argv, cwd):
    return subprocess.run([sys.executable, *argv], cwd=cwd, capture_output=True, text=True,
                          timeout=TIMEOUT)


@pytest.mark.parametrize("target", ["", "missing"], ids=["tree", "missing"])
def test_command_prints_the_report_of_report_py(tree, tmp_path, target):
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    layout = {k: v for k, v in LAYOUT.items() if isinstance(k, str) and "wide/w" not in k}
    root = os.path.join(tree(layout), target)
    one = run([REPORT, root, "--top", "4"], tmp_path)
    spread = run(["-m", "libpelmor_dask", root, "--top", "4", "--workers", "2"], tmp_path)
    assert (spread.returncode, spread.stdout) == (one.returncode, one.stdout)
    if target:
        assert spread.stderr == one.stderr
    else:
        assert one.stdout.count("\n") > 10
        assert re.fullmatch(r"parts (\d+)/\1  files 7  20\.6 KiB", spread.stderr.splitlines()[-1])
