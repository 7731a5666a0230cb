"""pelmor.survey in this process and on a LocalCluster, with links followed and each hard link
counted, against one populate_data of the tree."""

from __future__ import annotations

import collections
import json
import concurrent.futures
import math
import os
import pickle
import time
import signal
import sys
from pathlib import Path

import pytest

import libpelmor
import pelmor
from conftest import DIR, symlink

TIMEOUT = 300  # seconds for a survey on a cluster: CI machines may have two loaded CPUs


def sized(n):
    """Contents of n bytes: every file of the layout has a size of its own."""
    return b"s" * n


# Files at the root and links among them; a wide subtree whose parts hold links that lead out
# of the part (to the root, to another top-level directory, out of the root); a deep subtree;
# names that are not UTF-8, one of them among the largest files.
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
FIELDS = ("file_count", "total_bytes", "max_size", "largest", "by_top", "histogram",
          "largest_names")


def store_names(count):
    """Every name in the store, in the form os.fsdecode gives, for a name that is not UTF-8 too."""
    names = []
    for index in range(count):
        try:
            names.append(libpelmor.get_file_name(index))
        except UnicodeDecodeError as error:
            names.append(os.fsdecode(error.object))
    return names


def reference(root, top, by_place=True):
    """What one populate_data of the whole tree gives, in the fields of a Survey. The groups of
    `by_top` are the directories that hold the files and links, by_place (as the survey in this
    process counts them: each top-level directory's populate_data), or else the first component
    of each record's name (as the cluster's parts count them)."""
    places = {}
    if by_place:
        for name in os.listdir(os.fsencode(root)):
            path = os.path.join(os.fsencode(root), name)
            if os.path.isdir(path) and not os.path.islink(path):
                assert libpelmor.populate_data(path) == 0
                if libpelmor.get_file_count():
                    places[os.fsdecode(name)] = (libpelmor.get_file_count(),
                                                 libpelmor.get_total_bytes())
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
    if by_place:
        own = (count - sum(n for n, _ in places.values()),
               libpelmor.get_total_bytes() - sum(b for _, b in places.values()))
        by_top = {**places, **({"": own} if own[0] else {})}
    records_of = collections.Counter(name for name, _ in records)
    names = sorted(dict(records).items(), key=lambda item: -item[1])[:top]
    return dict(file_count=count, total_bytes=libpelmor.get_total_bytes(),
                max_size=libpelmor.max_file(), largest=tuple(records[::-1][:top]),
                by_top={k: tuple(v) for k, v in by_top.items()},
                histogram={k: tuple(v) for k, v in sorted(histogram.items())},
                largest_names=tuple((n, s, records_of[n]) for n, s in names))


def failed(found):
    """(path, status) of each failure."""
    return [(f.path, f.status) for f in found.failures]


def summary(found):
    return {field: getattr(found, field) for field in FIELDS}


@pytest.fixture
def surveyed_tree(tree, tmp_path):
    """The layout beside a file outside it, with its reference taken before a link loop is
    added at `loop`: returns (root, reference, the directory that then fails), the reference's
    groups by place, or by name for the cluster."""
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)

    def build(top, loop, by_place=True):
        root = tree(LAYOUT)
        expected = reference(root, top, by_place)
        os.symlink("loop", os.path.join(root, loop))
        assert libpelmor.populate_data(root) == -3  # one scan of the tree ends at the loop
        return root, expected, os.path.dirname(loop) or "."

    return build


STORE_RULES = {"follow_links": True, "count_links": True}  # what populate_data counts


def parts_survey(root, top, run_part):
    """The parts of a survey taken one after another in this process, as the cluster takes them
    (each by `run_part`), and their merged summary."""
    from pelmor._part import Part
    from pelmor._summary import merge

    done, queue = [], [Part(b"", ())]
    while queue:
        part = queue.pop(0)
        # The root: its listing, then every subdirectory a part of its own.
        given = {} if part.rel or part.names is not None else dict(budget=0.0, fan=64,
                                                                    expand=False, wide=64)
        outcome = run_part(os.fsencode(root), part, top, **given)
        done.append((part, outcome.summary))
        queue.extend(outcome.more)
    done.sort(key=lambda item: item[0].order)
    total = merge([s for _, s in done], top)
    return [part for part, _ in done], pelmor.Survey(
        root=root, options={}, started=0.0, seconds=0.0, file_count=total.file_count,
        total_bytes=total.total_bytes, max_size=total.max_size,
        largest=tuple((n, s) for n, s, r in total.largest for _ in range(r))[:top],
        by_top=total.by_top, failures=total.failures, largest_names=tuple(total.largest),
        histogram=total.histogram, parts=())


@pytest.mark.parametrize("top, form, loop", [(1, "path", "loop"), (6, "link", "wide/w3/loop"),
                                             (100, "relative", "deep/a/b/c/loop")])
def test_survey_equals_one_scan_but_the_failing_directory(surveyed_tree, tmp_path, monkeypatch,
                                                          top, form, loop):
    """The root as a path, as a link to the tree, and relative to the working directory; the
    loop in the root, in a subtree of the wide directory and deep down: that directory is
    named, and the files beside the loop and everything else are counted."""
    root, expected, failing = surveyed_tree(top, loop)
    if form == "link":
        os.symlink(root, tmp_path / "link")
        root = str(tmp_path / "link")
    elif form == "relative":
        monkeypatch.chdir(tmp_path)
        root = os.path.basename(root)
    found = pelmor.survey(root, top=top, **STORE_RULES)
    assert [(f.path, f.status, f.cause) for f in found.failures] == [
        (loop, -3, "cannot access: Too many levels of symbolic links")]
    assert summary(found) == expected
    assert found.by_top[os.fsdecode(b"\xfe-dir")] and ".." not in found.by_top


@pytest.mark.parametrize("target, failures, largest", [
    ("missing", [(".", -1)], ()),
    ("r1", [], (("r1", 3_000),)),  # a file is its own survey, as du counts it
    ("to-deep", [], (("to-deep", 9_000),)),  # the root itself is followed
])
def test_root_that_is_no_directory(tree, target, failures, largest):
    found = pelmor.survey(os.path.join(tree(LAYOUT), target))
    assert (failed(found), found.file_count, found.largest) == (failures, len(largest), largest)


def test_part_past_its_budget_hands_back_the_rest(surveyed_tree, monkeypatch):
    """With no time to spend, every part scans one subtree (or lists one directory) and hands
    back the others, so the tree is cut into its smallest parts; the totals stay exact."""
    root, expected, failing = surveyed_tree(5, "wide/w7/loop", by_place=False)
    hasty = []

    def run_part(root, part, top, **_):
        outcome = pelmor._part.run_part(root, part, top, budget=0.0, fan=2, expand=True)
        hasty.append(len(outcome.more))
        return outcome

    parts, found = parts_survey(root, 5, run_part)
    assert (found.failures, summary(found)) == ([(failing, -3)], expected)
    # Every part but the first was handed back by another, and parts were cut below the top
    # level (the root has four subdirectories).
    assert len(parts) == len(hasty) and sum(hasty) == len(hasty) - 1
    assert sum(part.rel.count(b"/") >= 1 for part in parts) >= 4


@pytest.mark.parametrize("budget", [20, 60])
def test_part_under_a_budget_goes_through_its_first_subtree(surveyed_tree, monkeypatch, budget):
    """Under a budget a part does not scan the subtree it takes first whole (one large subtree
    met first held the part, and the cluster's end, for its whole scan): it takes that
    directory's own files and scans its subdirectories. Where the first of them shows that all
    would take no more than half the budget left, the subtree is scanned whole instead (many
    scans of a few hundred files cost three times one of them all). On a clock that a scan
    moves on by one, `wide`'s twelve subdirectories would take 12 of the 19 left of a budget of
    20, and of the 59 left of 60. The totals stay exact."""
    from pelmor import _part

    root, expected, failing = surveyed_tree(5, "wide/w7/loop", by_place=False)
    scanned = []
    scan = libpelmor.populate_data
    clock = [0.0]

    class fake_time:  # stands for the time module in _part
        @staticmethod
        def monotonic():
            return clock[0]

    def populate_data(path):
        if path is not None:
            scanned.append(os.path.relpath(os.fsencode(path), os.fsencode(root)))
            clock[0] += 1
        return scan(path)

    def run_part(root, part, top, **given):  # the root's part as it is, the others budgeted
        return _part.run_part(root, part, top, **(given or {"budget": float(budget)}))

    monkeypatch.setattr(libpelmor, "populate_data", populate_data)
    monkeypatch.setattr(_part, "time", fake_time)
    _, found = parts_survey(root, 5, run_part)
    assert (found.failures, summary(found)) == ([(failing, -3)], expected)
    # Each top-level directory is a part of its own and the first subtree it takes: none of
    # the others is scanned whole, the subdirectories of each are.
    assert not {b"deep", b"small", b"\xfe-dir"} & set(scanned)
    assert b"deep/a" in scanned
    if budget == 60:  # `wide` is scanned whole after its first subdirectory (then narrowed)
        whole = scanned.index(b"wide")
        assert len([path for path in scanned[:whole] if path.startswith(b"wide/")]) == 1
    else:
        assert b"wide" not in scanned
    assert {b"wide/w%d" % i for i in range(12)} <= set(scanned)


def test_run_after_siblings_within_the_budget_scans_its_first_subtree_whole(tree, monkeypatch):
    """The runs a part hands back carry the longest time a sibling it took whole took; a run
    whose siblings took no longer than its budget scans its first subtree whole (going through
    such subtrees as directories cut the tree into many small scans), one without that time goes
    through it. Both give the same summary."""
    from pelmor._part import Part, run_part

    root = os.fsencode(tree(LAYOUT))
    scanned = []
    scan = libpelmor.populate_data

    def populate_data(path):
        if path is not None:
            scanned.append(os.path.relpath(os.fsencode(path), root))
        return scan(path)

    monkeypatch.setattr(libpelmor, "populate_data", populate_data)
    names = [b"w0", b"w5"] + [b"w%d" % i for i in range(12) if i not in (0, 5)]
    handed = run_part(root, Part(b"wide", (3, 0), tuple(names)), 5, budget=0.0, fan=2).more
    assert [(p.rel, p.order, len(p.names)) for p in handed] == [(b"wide", (3, 1), 5),
                                                                 (b"wide", (3, 6), 6)]
    assert all(0 <= p.sibling_seconds < 60 for p in handed)
    summaries = []
    for run, whole in ((handed[0], True), (handed[0]._replace(sibling_seconds=math.inf), False)):
        scanned.clear()
        summaries.append(run_part(root, run, 5, budget=60.0).summary)
        assert (b"wide/w5" in scanned, b"wide/w5/sub" in scanned) == (whole, not whole)
    counts = [scan(os.path.join(root, b"wide", name)) or libpelmor.get_file_count()
              for name in handed[0].names]
    assert summaries[0] == summaries[1] and summaries[0].file_count == sum(counts)


def test_survey_on_a_cluster_whose_worker_is_killed_during_a_part(surveyed_tree, tmp_path):
    """The first worker process to scan a subtree is killed as its scan returns; the scheduler
    gives the part to another process, and it is counted once."""
    distributed = pytest.importorskip("distributed")
    import dask

    root, expected, failing = surveyed_tree(6, "wide/w3/loop", by_place=False)
    marker = str(tmp_path / "killed")

    class KillFirst(distributed.WorkerPlugin):
        def setup(self, worker):
            import libpelmor

            scan = libpelmor.populate_data

            def populate_data(path):
                status = scan(path)
                if path is not None and b"/wide/" in os.fsencode(path):
                    try:
                        fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
                    except FileExistsError:
                        return status
                    os.write(fd, b"%d" % os.getpid())
                    os.close(fd)
                    os.kill(os.getpid(), signal.SIGKILL)
                return status

            libpelmor.populate_data = populate_data

    # Every server of the cluster, the scheduler too, keeps its scratch space in the test's own
    # folder instead of the temp dir's dask-scratch-space.
    with dask.config.set({"temporary-directory": str(tmp_path / "dask")}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(KillFirst())
        pool = concurrent.futures.ThreadPoolExecutor(1)  # fails instead of hanging
        try:
            found = pool.submit(pelmor.survey, root, top=6, client=client,
                                **STORE_RULES).result(TIMEOUT)
        finally:
            pool.shutdown(wait=False)
    killed = int(Path(marker).read_text())
    assert killed > 0 and killed != os.getpid()
    assert (failed(found), summary(found)) == ([(failing, -3)], expected)


def test_quiet_wait_on_a_cluster_logs_nothing(tree, tmp_path):
    """Parts that each take a second: the client's waits for their outcomes leave nothing in
    the scheduler's log (a get with a timeout had it log a traceback each quarter second)."""
    distributed = pytest.importorskip("distributed")
    import logging

    import dask

    root = tree({"a/x/y/f": b"x", "b/x/y/g": b"yy"})  # below a/ and b/: scans, not listings

    class Slow(distributed.WorkerPlugin):
        def setup(self, worker):
            import time

            import libpelmor

            scan = libpelmor.populate_data

            def populate_data(path):
                if path is not None:
                    time.sleep(1)
                return scan(path)

            libpelmor.populate_data = populate_data

    logged = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = logged.append
    logging.getLogger("distributed").addHandler(handler)
    try:
        with dask.config.set({"temporary-directory": str(tmp_path / "dask")}), \
                distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                         dashboard_address=":0") as cluster, \
                distributed.Client(cluster) as client:
            client.register_plugin(Slow())
            found = pelmor.survey(root, client=client, **STORE_RULES)
    finally:
        logging.getLogger("distributed").removeHandler(handler)
    assert (found.file_count, found.total_bytes) == (2, 3)
    assert [r.getMessage() for r in logged if "queue" in r.getMessage()] == []


def test_survey_on_a_cluster_raises_what_a_part_raised(tree, tmp_path):
    """An exception in one part's scan ends the survey with that exception instead of leaving it
    waiting for the part, and the cluster is free for the next survey."""
    distributed = pytest.importorskip("distributed")
    import dask

    root = tree(LAYOUT)

    class FailDeep(distributed.WorkerPlugin):
        def setup(self, worker):
            import pelmor._pump

            run_part = pelmor._pump.run_part

            def failing(at, part, *args, **kwargs):
                if part.rel == b"deep":
                    raise ZeroDivisionError("in deep")
                return run_part(at, part, *args, **kwargs)

            pelmor._pump.run_part = failing

        def teardown(self, worker):
            import pelmor._part
            import pelmor._pump

            pelmor._pump.run_part = pelmor._part.run_part

    with dask.config.set({"temporary-directory": str(tmp_path / "dask")}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(FailDeep(), name="fail-deep")
        pool = concurrent.futures.ThreadPoolExecutor(1)  # fails instead of hanging
        try:
            with pytest.raises(ZeroDivisionError, match="in deep"):
                pool.submit(pelmor.survey, root, client=client, **STORE_RULES).result(TIMEOUT)
            client.unregister_worker_plugin("fail-deep")
            # With a client, populate_data's rules are the defaults.
            found = pool.submit(pelmor.survey, root, client=client).result(TIMEOUT)
        finally:
            pool.shutdown(wait=False)
    assert (failed(found), summary(found)) == ([], reference(root, 10, by_place=False))


def test_survey_is_a_value_for_programs(surveyed_tree):
    """Immutable and hashable, with its root, options and time, failures that say what they
    are, the histogram by byte bounds, a one-line repr and its JSON document."""
    root, _, _ = surveyed_tree(3, "wide/w3/loop")
    found = pelmor.survey(root, top=3, follow_links=True)
    with pytest.raises(AttributeError):
        found.file_count = 0
    with pytest.raises(TypeError):
        found.by_top["x"] = (1, 1)
    assert hash(found) == hash(found._replace())
    assert pickle.loads(pickle.dumps(found)) == found  # to and from worker processes
    assert (found.root, dict(found.options)) == (root, {
        "top": 3, "depth": 1, "follow_links": True, "count_links": False, "disk_usage": False,
        "one_file_system": False, "exclude": (), "cluster": None})
    assert found.seconds >= 0 and abs(found.started - time.time()) < 3600
    (failure,) = found.failures
    assert (failure.path, failure.status, failure.status.name, failure.cause) == (
        "wide/w3/loop", -3, "READ_ERROR", "cannot access: Too many levels of symbolic links")
    bins = found.bins
    # The layout's files of 4 to 15 B: the link to one of them adds nothing, as it is in the tree.
    assert bins[0] == pelmor.Bin(low=4, below=16, files=2, bytes=16)
    assert all(a.below == b.low == 4 * a.low for a, b in zip(bins, bins[1:]))
    assert sum(b.files for b in bins) == found.file_count
    assert "\n" not in repr(found) and len(repr(found)) < 200
    document = json.loads(found.to_json())
    assert (document["file_count"], document["failures"][0]["path"]) == (found.file_count,
                                                                         "wide/w3/loop")
    assert pelmor.__version__ == document["pelmor_version"]


@pytest.mark.parametrize("top, error", [(2.5, TypeError), ("3", TypeError), (0, ValueError)])
def test_bad_top_is_told_before_the_scan(monkeypatch, tmp_path, top, error):
    monkeypatch.setattr(libpelmor, "populate_data", None)  # a scan would raise TypeError
    with pytest.raises(error, match="top must"):
        pelmor.survey(tmp_path, top=top)
