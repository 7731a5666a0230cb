"""pelmor._engine, the survey's walk, against a model of du's rules written here from os.scandir
and os.stat; and pelmor.survey where it adds to the walk."""

from __future__ import annotations

import collections
import errno
import os
import stat
import subprocess
from dataclasses import dataclass
from fnmatch import fnmatchcase

import pytest

import libpelmor
import pelmor
from conftest import DIR, FIFO, make_tree, run_unprivileged, symlink
from pelmor import _engine

OUTSIDE = b"o" * 41  # outside.bin, beside each tree's root
AGGREGATES = ("files", "bytes", "max_size", "largest", "histogram", "dirs", "failures")


@dataclass(frozen=True)
class hardlink:
    """Another name for the file at `target` (a path below the root, made earlier in the layout)."""

    target: str


def build(base, layout, name="root"):
    """The layout at base/name (make_tree's values, and hardlink), beside base/outside.bin;
    returns the root as bytes."""
    with open(os.path.join(base, "outside.bin"), "wb") as f:
        f.write(OUTSIDE)
    root = os.fsencode(os.path.join(base, name))
    make_tree(root, {k: v for k, v in layout.items() if not isinstance(v, hardlink)})
    for rel, value in layout.items():
        if isinstance(value, hardlink):
            path = os.path.join(root, os.fsencode(rel))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.link(os.path.join(root, os.fsencode(value.target)), path)
    return root


def write(path, contents):
    """A file of `contents` at `path`; returns the path as bytes."""
    with open(path, "wb") as f:
        f.write(contents)
    return os.fsencode(path)


def link(base, name, target):
    """A link base/name -> target; returns its path as bytes."""
    os.symlink(target, base / name)
    return os.fsencode(base / name)


def size_class(size):
    """k = 0 for an empty file, else the k with 4**(k-1) <= size < 4**k."""
    k = 0
    while size >= 4**k if k else size > 0:
        k += 1
    return k


def model(root, *, follow_links=False, count_links=False, disk_usage=False, one_file_system=False,
          exclude=(), top=10, depth=1):
    """What a walk of `root` must give, in _engine.walk's fields: a walk in listing order, each
    directory's subtree right after its entry."""
    root = os.fsencode(root)
    canonical = os.path.realpath(root)
    device = os.stat(root).st_dev
    seen = set()
    counted = []  # (directory, name, size) in walk order
    failures = []
    dirs = [b""]

    def add(where, name, st):
        if count_links or (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            counted.append((where, name, st.st_blocks * 512 if disk_usage else st.st_size))

    def visit(where):
        try:
            entries = list(os.scandir(os.path.join(root, where)))
        except OSError as e:
            failures.append((where, e.errno, "open"))
            return
        for entry in entries:
            path = os.path.join(where, entry.name)
            if any(fnmatchcase(entry.name, p) or (b"/" in p and fnmatchcase(path, p))
                   for p in exclude):
                continue
            if entry.is_dir(follow_symlinks=False):  # as the listing says: entered, or failed
                if one_file_system and os.lstat(entry.path).st_dev != device:
                    continue
                dirs.append(path)
                visit(path)
                continue
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError as e:
                failures.append((path, e.errno, "entry"))
                continue
            if stat.S_ISDIR(st.st_mode):
                if not (one_file_system and st.st_dev != device):
                    dirs.append(path)
                    visit(path)
            elif stat.S_ISREG(st.st_mode):
                add(where, path, st)
            elif stat.S_ISLNK(st.st_mode) and follow_links:
                try:
                    st = os.stat(entry.path)
                except OSError as e:
                    if e.errno not in (errno.ENOENT, errno.ENOTDIR):  # dangling: passed over
                        failures.append((path, e.errno, "entry"))
                    continue
                if stat.S_ISREG(st.st_mode):
                    name = os.path.relpath(os.path.realpath(entry.path), canonical)
                    if count_links or name.startswith(b"../"):  # else the target counts itself
                        add(where, name, st)

    visit(b"")
    rows = []
    for d in dirs:
        level = d.count(b"/") + 1 if d else 0
        if level <= depth:
            inside = [s for w, _, s in counted if not d or w == d or w.startswith(d + b"/")]
            own = [s for w, _, s in counted if w == d]
            rows.append((d, level, len(inside), sum(inside), len(own), sum(own)))
    names = {}  # name -> [size, records], in the walk order of each name's first record
    for _, name, size in counted:
        names.setdefault(name, [size, 0])[1] += 1
    histogram = collections.defaultdict(lambda: [0, 0])
    for _, _, size in counted:
        histogram[size_class(size)][0] += 1
        histogram[size_class(size)][1] += size
    return {
        "files": len(counted),
        "bytes": sum(s for _, _, s in counted),
        "max_size": max((s for _, _, s in counted), default=-1),
        "largest": [(n, s, records) for n, (s, records) in sorted(
            names.items(), key=lambda item: -item[1][0])][:top],
        "histogram": [(k, *histogram[k]) for k in sorted(histogram)],
        "dirs": rows,
        "failures": failures,
    }


def aggregates(found):
    return {field: found[field] for field in AGGREGATES}


def jsonable(value):
    """`value` with its bytes as str and its tuples as lists, for run_unprivileged."""
    if isinstance(value, bytes):
        return os.fsdecode(value)
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


# Files at the root and below, links among them and out of the root, hard links, a loop, and
# names that are not UTF-8.
#
#   root/
#   ├── r1 (30)  r2 (11)  empty (0)  r\xff (17)  pipe (FIFO)  r1-again = r1 (hard link)
#   ├── in -> a/f   chain -> in   out -> ../outside.bin   out-abs -> /.../outside.bin
#   ├── dangling -> nothing   to-dir -> a   loop -> loop
#   ├── a/        f (5)  up -> ../r1  g.log (7)  b/ x (23)  c/ deep (9)  side -> ../../../r2
#   ├── \xfe-dir/ f (31)  f-again = a/f (hard link)
#   └── small/    only (5)
LAYOUT = {
    "r1": b"1" * 30,
    "r2": b"2" * 11,
    "empty": b"",
    b"r\xff": b"f" * 17,
    "pipe": FIFO,
    "a/f": b"a" * 5,
    "a/up": symlink("../r1"),
    "a/g.log": b"g" * 7,
    "a/b/x": b"x" * 23,
    "a/b/c/deep": b"d" * 9,
    "a/b/c/side": symlink("../../../r2"),
    "in": symlink("a/f"),
    "chain": symlink("in"),
    "out": symlink("../outside.bin"),
    "dangling": symlink("nothing"),
    "to-dir": symlink("a"),
    "loop": symlink("loop"),
    b"\xfe-dir/f": b"e" * 31,
    "small/only": b"o" * 5,
    "r1-again": hardlink("r1"),
    b"\xfe-dir/f-again": hardlink("a/f"),
}


@pytest.fixture
def layout_root(tmp_path):
    root = build(tmp_path, LAYOUT)
    os.symlink(os.path.join(tmp_path, "outside.bin"), os.path.join(root, b"out-abs"))
    return root


@pytest.mark.parametrize("options", [
    {},
    {"count_links": True},
    {"follow_links": True},
    {"follow_links": True, "count_links": True, "top": 3},
    {"disk_usage": True, "top": 1},
    {"exclude": [b"*.log", b"b"], "depth": 3},
    {"exclude": [b"a/b/*", b"r?"], "follow_links": True, "depth": 2},
    {"exclude": [b"*/f*", b"[!a-z]*"], "follow_links": True, "count_links": True},
    {"depth": 2, "top": 100},
    {"depth": 3, "follow_links": True},
], ids=repr)
def test_walk_as_the_model(layout_root, options):
    assert aggregates(_engine.walk(layout_root, **options)) == model(layout_root, **options)


def test_follow_and_count_links_as_populate_data(layout_root):
    os.unlink(os.path.join(layout_root, b"loop"))  # populate_data stops at a loop
    assert libpelmor.populate_data(layout_root) == 0
    found = _engine.walk(layout_root, follow_links=True, count_links=True)
    assert (found["files"], found["bytes"]) == (libpelmor.get_file_count(),
                                                libpelmor.get_total_bytes())


# Each rule with the counts it gives, read off the table (outside.bin is 41 bytes).
@pytest.mark.parametrize("layout, options, files, volume", [
    ({"a": b"xyz", "d/b": b"", "ln": symlink("a")}, {}, 2, 3),
    ({"a": b"xyz", "d/b": b"", "ln": symlink("a")}, {"follow_links": True}, 2, 3),
    ({"a": b"xyz", "d/b": b"", "ln": symlink("d/../a")}, {"follow_links": True, "count_links": True},
     3, 6),
    ({"f": b"1234", "d/hard": hardlink("f")}, {}, 1, 4),
    ({"f": b"1234", "d/hard": hardlink("f")}, {"count_links": True}, 2, 8),
    ({"o1": symlink("../outside.bin"), "d/o2": symlink("../../outside.bin")},
     {"follow_links": True}, 1, 41),
    ({"o1": symlink("../outside.bin"), "d/o2": symlink("../../outside.bin")},
     {"follow_links": True, "count_links": True}, 2, 82),
    ({"gone": symlink("nothing"), "dir": symlink("d"), "d/p": FIFO, "d/e": DIR},
     {"follow_links": True, "count_links": True}, 0, 0),
])
def test_counts_by_rule(tmp_path, layout, options, files, volume):
    found = _engine.walk(build(tmp_path, layout), **options)
    assert (found["files"], found["bytes"], found["failures"]) == (files, volume, [])


def test_hard_link_counts_at_its_first_place_in_walk_order(tmp_path):
    root = build(tmp_path, {"one/f": b"12345", "two/f": hardlink("one/f")})
    first = os.listdir(root)[0]
    found = _engine.walk(root)
    assert found["largest"] == [(first + b"/f", 5, 1)]
    assert [row[:3] for row in found["dirs"]] == [(b"", 0, 1)] + [
        (d, 1, int(d == first)) for d in os.listdir(root)]


def test_link_loop_is_a_failure_naming_the_link(tmp_path):
    found = _engine.walk(build(tmp_path, {"d/f": b"ab", "d/loop": symlink("loop")}),
                         follow_links=True)
    assert (found["files"], found["failures"]) == (1, [(b"d/loop", errno.ELOOP, "entry")])


def test_disk_usage_counts_allocated_blocks(tmp_path):
    root = build(tmp_path, {"dense": b"d" * 10_000})
    with open(os.path.join(root, b"sparse"), "wb") as f:
        f.write(b"s")
        f.truncate(1 << 20)
    blocks = sum(os.stat(os.path.join(root, n)).st_blocks * 512 for n in (b"dense", b"sparse"))
    assert blocks < 1 << 20
    assert _engine.walk(root)["bytes"] == 10_000 + (1 << 20)
    found = _engine.walk(root, disk_usage=True)
    assert (found["bytes"], aggregates(found)) == (blocks, model(root, disk_usage=True))


@pytest.fixture
def mounted(tmp_path):
    """A tree with a tmpfs mounted at mnt/, holding a file; skips where mounting is refused."""
    root = build(tmp_path, {"f": b"ff", "mnt": DIR, "z/g": b"ggg"})
    mnt = os.path.join(root, b"mnt")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", mnt],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount here: {done.stderr.strip()}")
    try:
        make_tree(mnt, {"in-mount": b"m" * 100, "d/deeper": b"m"})
        yield root
    finally:
        subprocess.run(["umount", mnt], check=True)


@pytest.mark.parametrize("one_file_system, files", [(False, 4), (True, 2)])
def test_one_file_system_does_not_enter_a_mount(mounted, one_file_system, files):
    found = _engine.walk(mounted, one_file_system=one_file_system, depth=2)
    assert found["files"] == files
    assert aggregates(found) == model(mounted, one_file_system=one_file_system, depth=2)


@pytest.mark.parametrize("make, root_kind, files, largest", [
    (lambda base: write(base / "f.bin", b"abcd"), "file", 1, [(b"f.bin", 4, 1)]),
    (lambda base: os.fsencode(base / "nothing"), "missing", 0, []),
    (lambda base: link(base, "to-file", write(base / "t.bin", b"xy")), "file", 1,
     [(b"to-file", 2, 1)]),
    (lambda base: link(base, "dangling", base / "nothing"), "missing", 0, []),
    (lambda base: (os.mkfifo(base / "pipe"), os.fsencode(base / "pipe"))[1], "other", 0, []),
])
def test_root_that_is_no_directory(tmp_path, make, root_kind, files, largest):
    found = _engine.walk(make(tmp_path))
    assert (found["root"], found["files"], found["largest"], found["failures"]) == (
        root_kind, files, largest, [])
    assert found["bytes"] == sum(s for _, s, _ in largest)


# Sizes that tie across many directories, which the walk's threads share out; and in one listing
# long enough for them to share, with hard links far apart in it.
SPREAD = {f"d{i}/f{j}": b"t" * ((i + j) % 3) for i in range(40) for j in range(6)}
LONG = {**{f"long/f{i:04d}": b"t" * (i % 3) for i in range(3000)}, "long/sub/x": b"xx",
        "long/z": hardlink("long/f0002"), "a/y": hardlink("long/f2999")}


@pytest.mark.parametrize("layout", [SPREAD, LONG], ids=["spread", "long"])
@pytest.mark.parametrize("top", [1, 7, 30])
def test_walk_order_decides_ties_and_hard_links(tmp_path, cpus, layout, top):
    root = build(tmp_path, layout)
    assert aggregates(_engine.walk(root, top=top, depth=2)) == model(root, top=top, depth=2)


def test_records_of_a_link_target_add_up_across_threads(tmp_path, cpus):
    """A listing long enough for the walk's threads to share, of files as large as the one that
    one entry in 50 links to, the first listed among them: the target's name comes first among
    the largest, with a record for itself and one for each link, whichever thread met them."""
    root = build(tmp_path, {"long/target": b"sss"})
    long = os.path.join(root, b"long")
    for i in range(6000):
        write(os.path.join(long, b"n%05d" % i), b"sss")
    for name in [n for n in os.listdir(long) if n != b"target"][::50]:
        os.unlink(os.path.join(long, name))
        os.symlink(b"target", os.path.join(long, name))
    options = {"follow_links": True, "count_links": True, "top": 1}
    assert aggregates(_engine.walk(root, **options)) == model(root, **options)


@pytest.fixture
def closed_tree(open_tmp):
    """A tree that every user can traverse, but for the directory a test closes."""
    return build(open_tmp, {"seen": b"s", "closed/f": b"hh", "closed/sub/g": b"g", "open/f": b"ff",
                            "open/sub/deep": b"ddd"})


@pytest.mark.parametrize("mode, failures, causes", [
    (0o000, [("closed", errno.EACCES, "open")],
     [["closed", "cannot read directory: Permission denied"]]),
    (0o311, [("closed", errno.EACCES, "open")],  # searchable, not listable
     [["closed", "cannot read directory: Permission denied"]]),
    (0o644, [("closed/f", errno.EACCES, "entry"), ("closed/sub", errno.EACCES, "open")],
     [["closed/f", "cannot access: Permission denied"],
      ["closed/sub", "cannot read directory: Permission denied"]]),
], ids=["unreadable", "unlistable", "unsearchable"])
def test_closed_directory_is_a_failure_and_the_rest_counts(closed_tree, mode, failures, causes):
    os.chmod(os.path.join(closed_tree, b"closed"), mode)

    def walk():
        return [jsonable(aggregates(_engine.walk(closed_tree, depth=2))),
                jsonable(model(closed_tree, depth=2)),
                sorted([f.path, f.cause] for f in pelmor.survey(closed_tree).failures)]

    got, expected, said = run_unprivileged(walk)
    assert got == expected
    assert sorted(map(tuple, got["failures"])) == failures and got["files"] == 3
    assert said == causes


def test_closed_root_is_a_failure(closed_tree):
    os.chmod(closed_tree, 0o000)

    def walk():
        found = _engine.walk(closed_tree)
        return [found["root"], found["files"], jsonable(found["failures"]),
                [list(f) for f in pelmor.survey(closed_tree).failures]]

    assert run_unprivileged(walk) == [
        "failed", 0, [["", errno.EACCES, "open"]],
        [[".", pelmor.Status.READ_ERROR, "cannot read directory: Permission denied"]]]


# Four levels, each file of a size of its own, links within the tree and out of it.
#
#   root/   r (1)  to-c -> a/b/c/f4
#   ├── a/  f1 (2)  b/ f2 (3)  c/ f4 (4)  d/ f5 (5)  up -> ../../../../r
#   │       e/ f6 (6)  empty/
#   └── g/  f7 (7)  h/ i/ f8 (8)  out -> ../../../../outside.bin
FRONTIER_LAYOUT = {
    "r": b"r" * 1, "to-c": symlink("a/b/c/f4"),
    "a/f1": b"1" * 2, "a/b/f2": b"2" * 3, "a/b/c/f4": b"4" * 4, "a/b/c/d/f5": b"5" * 5,
    "a/b/c/d/up": symlink("../../../../r"), "a/e/f6": b"6" * 6, "a/e/empty": DIR,
    "g/f7": b"7" * 7, "g/h/i/f8": b"8" * 8, "g/h/i/out": symlink("../../../../outside.bin"),
}


def ancestors(path):
    """The directories above `path`, the root (b"") included."""
    parts = path.split(b"/")
    return [b"/".join(parts[:i]) for i in range(len(parts))]


@pytest.mark.parametrize("depth", [1, 3])
@pytest.mark.parametrize("continued", ["one at a time", "all at once", "rest unbudgeted"])
def test_frontier_pieces_add_up_to_the_whole_walk(tmp_path, depth, continued):
    root = build(tmp_path, FRONTIER_LAYOUT)
    options = {"follow_links": True, "count_links": True, "depth": depth, "top": 100}
    whole = _engine.walk(root, **options)
    every = model(root, **dict(options, depth=99))
    below = {row[0]: row[2:4] for row in every["dirs"]}  # each directory's subtree
    files = volume = walks = 0
    histogram = collections.Counter()
    rows = collections.defaultdict(lambda: [0, 0, 0, 0])
    largest = collections.Counter()  # (name, size) -> records
    found = _engine.walk(root, budget=0, **options)
    # The root's own files only, and its directories in listing order, as they are.
    assert [p for p, _, _ in found["frontier"]] == [r[0] for r in every["dirs"] if r[1] == 1]
    first = os.stat(os.path.join(root, found["frontier"][0][0]))
    assert found["files"] == every["dirs"][0][4]
    assert found["frontier"][0][1:] == (first.st_dev, first.st_ino)
    pending, starts = [], set()
    while True:
        walks += 1
        assert found["failures"] == []
        files += found["files"]
        volume += found["bytes"]
        largest.update({(name, size): records for name, size, records in found["largest"]})
        for k, n, b in found["histogram"]:
            histogram[k, "files"] += n
            histogram[k, "bytes"] += b
        for path, _, n, b, own_n, own_b in found["dirs"]:
            for at in [path] + (ancestors(path) if path in starts else []):
                mine = at == path
                rows[at] = [rows[at][0] + n, rows[at][1] + b, rows[at][2] + own_n * mine,
                            rows[at][3] + own_b * mine]
        pending += found["frontier"]
        # At every stop, what is counted and what is left make the whole.
        assert (files + sum(below[p][0] for p, _, _ in pending),
                volume + sum(below[p][1] for p, _, _ in pending)) == (whole["files"],
                                                                       whole["bytes"])
        if not pending:
            break
        batch = pending[:1] if continued == "one at a time" else pending
        pending = pending[len(batch):]
        starts = {p for p, _, _ in batch}
        found = _engine.walk(root, frontier=batch, budget=None if continued == "rest unbudgeted"
                             else 0, **options)
    assert (files, volume) == (whole["files"], whole["bytes"])
    assert [(k, histogram[k, "files"], histogram[k, "bytes"]) for k, _, _ in whole["histogram"]] \
        == whole["histogram"] and sum(histogram.values()) == whole["files"] + whole["bytes"]
    assert {path: rows[path] for path, level, *_ in whole["dirs"]} == {
        path: list(totals) for path, level, *totals in whole["dirs"]}
    assert sorted(((n, s, r) for (n, s), r in largest.items()), key=lambda f: -f[1]) \
        == whole["largest"]
    if continued != "rest unbudgeted":
        assert walks == len(below)  # one directory listed in each


def moved_out(root, away):
    """Moves root/a out of the root, to `away`."""
    os.rename(os.path.join(root, b"a"), away)


def replaced(root, away):
    moved_out(root, away)
    make_tree(os.path.join(root, b"a"), {"new": b"n" * 3, "b/newer": b"n"})


def linked_back(root, away):
    moved_out(root, away)
    os.symlink(away, os.path.join(root, b"a"))


def filed(root, away):
    moved_out(root, away)
    write(os.path.join(root, b"a"), b"file")


# (the entry's path, the directory whose device and inode it carries, what changes then, the
# failure). The tree: root/a/b/f, root/to-out -> ../out; out/sub/g beside it.
@pytest.mark.parametrize("path, identity, change, error, kind", [
    (b"a", b"root/a", replaced, 0, "changed"),
    (b"a", b"root/a", linked_back, errno.ENOTDIR, "open"),  # the same directory, by a link
    (b"a/b", b"root/a/b", linked_back, errno.ELOOP, "open"),  # a link on the way to it
    (b"a", b"root/a", filed, errno.ENOTDIR, "open"),
    (b"../out", b"out", None, ValueError, None),  # refused: not a path a walk hands back
    (b"a/../../out", b"out", None, ValueError, None),
    (None, b"out", None, ValueError, None),  # out's absolute path
    (b"to-out", b"out", None, errno.ENOTDIR, "open"),
    (b"to-out/sub", b"out/sub", None, errno.ELOOP, "open"),
], ids=["replaced", "linked back", "link on the way", "a file", "up", "down and up", "absolute",
        "a link", "below a link"])
def test_frontier_entry_never_leaves_the_root(tmp_path, path, identity, change, error, kind):
    base = os.fsencode(tmp_path)
    root = build(tmp_path, {"a/b/f": b"ff", "a/g": b"g", "to-out": symlink("../out")})
    make_tree(os.path.join(base, b"out"), {"sub/g": b"ggg", "h": b"h"})
    path = path or os.path.join(base, b"out")
    st = os.stat(os.path.join(base, identity))
    if change is not None:
        change(root, os.path.join(base, b"out", b"away"))
    if error is ValueError:
        with pytest.raises(ValueError, match="a frontier path is"):
            _engine.walk(root, frontier=[(path, st.st_dev, st.st_ino)], depth=3)
        return
    found = _engine.walk(root, frontier=[(path, st.st_dev, st.st_ino)], depth=3)
    assert (found["files"], found["failures"], found["frontier"]) == (0, [(path, error, kind)], [])


@pytest.mark.parametrize("options", [{}, {"follow_links": True, "count_links": True}], ids=repr)
def test_survey_by_top_groups_files_by_the_directory_that_holds_them(layout_root, options):
    """As du -L counts: a followed link counts in the directory that holds it, whatever its
    target's name; the root's own files are the group ""."""
    os.unlink(os.path.join(layout_root, b"loop"))
    everything = model(layout_root, top=1000, depth=2, **options)
    by_top = {}
    for path, level, n, b, own_n, own_b in everything["dirs"]:
        if level == 0 and own_n:
            by_top[""] = (own_n, own_b)
        elif level == 1 and n:
            by_top[os.fsdecode(path)] = (n, b)
    found = pelmor.survey(layout_root, depth=2, **options)
    assert found.directories == tuple(
        (os.fsdecode(path) or ".", level, n, b)
        for path, level, n, b, _, _ in everything["dirs"])
    assert dict(found.by_top) == by_top


@pytest.mark.parametrize("options", [{}, {"follow_links": True}], ids=["default", "follow-links"])
def test_directory_swapped_for_a_link_during_the_walk_never_leads_out(tmp_path, options):
    """Another process swaps a directory of the tree for a link to a secret outside it, and
    back, again and again while the tree is walked: no walk ever counts the secret. Each
    directory is opened from its parent, following no link, and checked to be the one listed."""
    root = build(tmp_path, {f"victim/d/f{i}": b"x" for i in range(50)}
                 | {f"other/g{i}": b"yy" for i in range(200)})
    secret = os.path.join(os.fsencode(tmp_path), b"secret")
    os.mkdir(secret)
    os.truncate(write(os.path.join(secret, b"SECRET"), b""), 1 << 30)  # sparse: the largest
    d, aside, swap = (os.path.join(root, b"victim", n) for n in (b"d", b"d-aside", b"d-link"))
    os.symlink(secret, swap)
    swapper = os.fork()
    if swapper == 0:  # swaps until killed
        try:
            while True:
                os.rename(d, aside)
                os.rename(swap, d)  # d is the link now
                os.rename(d, swap)
                os.rename(aside, d)
        finally:
            os._exit(0)
    try:
        for _ in range(40):
            found = _engine.walk(root, top=3, **options)
            assert found["max_size"] < 1 << 30
            assert not any(b"SECRET" in name for name, _, _ in found["largest"])
    finally:
        os.kill(swapper, 9)
        os.waitpid(swapper, 0)


@pytest.mark.parametrize("count_links, files, records", [(False, 1, 1), (True, 2, 2)])
def test_absolute_link_into_the_tree_counts_with_its_target(tmp_path, count_links, files, records):
    """A link that names a file of the tree by its absolute path leads into the tree all the
    same: followed, it adds nothing unless each link counts (it was counted as a file outside)."""
    root = build(tmp_path, {"f": b"hello"})
    os.symlink(os.path.join(root, b"f"), os.path.join(root, b"abs"))
    found = _engine.walk(root, follow_links=True, count_links=count_links)
    assert (found["files"], found["bytes"], found["largest"]) == (
        files, 5 * files, [(b"f", 5, records)])
