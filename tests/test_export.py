"""The ncdu export: read back by ncdu and by gdu, it shows the survey's totals; on every CPU it
is the one walk's on one, byte for byte; a write that fails is an error, never a short file;
Ctrl-C stops an export that waits on its reader."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import shutil
import signal
import subprocess
import termios
import threading
import time

import pytest

from conftest import CPUS, FIFO, make_tree, run_python, run_unprivileged, symlink

import pelmor
from pelmor import _engine, _export
from pelmor._version import version

EXCLUDE = ["skip"]


@pytest.fixture
def hostile(open_tmp):
    """A tree with what an export must carry, readable by an unprivileged user but for one
    directory; the export goes to `out/`, which that user may write.

        open_tmp/
        ├── outside.txt     7 bytes
        ├── out/
        └── t/
            ├── a.txt       3 bytes, and its hard link sub/hard
            ├── ln -> a.txt
            ├── far -> ../outside.txt, as sub/far2
            ├── n\\xff\\x01"\\q  2 bytes: not UTF-8
            ├── fifo
            ├── skip/f      5 bytes, excluded
            ├── closed/f    4 bytes, closed to the user
            └── sub/deep/big  5000 bytes
    """
    make_tree(open_tmp, {"outside.txt": b"outside", "out/.keep": b""})
    os.chmod(os.path.join(open_tmp, "out"), 0o777)
    root = make_tree(os.path.join(open_tmp, "t"), {
        "a.txt": b"xyz", "ln": symlink("a.txt"), "far": symlink("../outside.txt"),
        "sub/far2": symlink("../../outside.txt"), b"n\xff\x01\"\\q": b"xx", "fifo": FIFO,
        "skip/f": b"12345", "closed/f": b"1234", "sub/deep/big": b"x" * 5000})
    os.link(os.path.join(root, "a.txt"), os.path.join(root, "sub", "hard"))
    os.chmod(os.path.join(root, "closed"), 0o700)
    return root


def _items(node):
    """The info objects of an export's directory array and everything below it, and how many
    directories it holds."""
    objects, dirs, stack = [], 0, [node]
    while stack:
        entry = stack.pop()
        if isinstance(entry, list):
            dirs += 1
            objects.append(entry[0])
            stack.extend(entry[1:])
        else:
            objects.append(entry)
    return objects, dirs


def _ncdu_totals(export, field):
    """What ncdu counts in the file it read back and wrote again: files and their `field`, each
    hard link (hlnkc) once by device and inode; directories weigh nothing in this export."""
    again = subprocess.run(["ncdu", "-f", export, "-o", "-"], capture_output=True, check=True)
    tree = json.loads(again.stdout.decode("utf-8", "surrogateescape"))[3]
    files = size = 0
    seen = set()
    stack = [(tree, None)]
    while stack:
        entry, dev = stack.pop()
        if isinstance(entry, list):
            dev = entry[0].get("dev", dev)
            stack.extend((e, dev) for e in entry[1:])
            continue
        if entry.get("notreg") or entry.get("excluded") or entry.get("read_error"):
            continue
        if entry.get("hlnkc"):
            key = (entry.get("dev", dev), entry["ino"])
            if key in seen:
                continue
            seen.add(key)
        files += 1
        size += entry.get(field, 0)
    return files, size, tree


def _gdu_total(export, apparent):
    """gdu's total of the file, in bytes; gdu weighs every directory 4096 bytes of its own."""
    shown = subprocess.run(["gdu", "-f", export, "-n", "-p", "-s", "--no-prefix"]
                           + (["-a"] if apparent else []),
                           capture_output=True, check=True, text=True, errors="surrogateescape")
    return int(shown.stdout.split()[0])


OPTIONS = [{}, {"count_links": True}, {"disk_usage": True}, {"follow_links": True},
           {"follow_links": True, "count_links": True}]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "defaults")
def test_ncdu_and_gdu_show_the_survey_totals(hostile, options):
    tools = [t for t in ("ncdu", "gdu") if shutil.which(t)]
    if not tools:
        pytest.skip("neither ncdu nor gdu is installed")
    export = os.path.join(os.path.dirname(hostile), "out", "export.json")
    opts = dict(options, exclude=EXCLUDE)

    def walk_both():
        found = pelmor.survey(hostile, **opts)
        written = _export.write(export, os.fsencode(hostile), opts)
        return ([found.file_count, found.total_bytes, sorted(f.path for f in found.failures)],
                [written.file_count, written.total_bytes, sorted(f.path for f in written.failures)])

    version()  # the metadata read here: the unprivileged child may not read this interpreter's
    survey, written = run_unprivileged(walk_both)
    assert written == survey
    assert survey[2] == ["closed"]
    field = "dsize" if options.get("disk_usage") else "asize"
    if "ncdu" in tools:
        files, size, tree = _ncdu_totals(export, field)
        assert [files, size] == survey[:2]
        names = {o["name"]: o for o in _items(tree)[0]}
        assert names["n\udcff\x01\"\\q"]["asize"] == 2  # the name's bytes came back as written
        assert names["closed"].get("read_error") and names["skip"]["excluded"] == "pattern"
    if "gdu" in tools:
        with open(export, "rb") as f:
            dirs = _items(json.loads(f.read().decode("utf-8", "surrogateescape"))[3])[1]
        total = _gdu_total(export, apparent=not options.get("disk_usage"))
        assert total == survey[1] + 4096 * dirs


def _exported(root, fd, **options):
    return _engine.export_ncdu(os.fsencode(root), fd, **options)


LONG = 2600  # entries of wide/long/ besides its subdirectories: a listing measured in parts
LONG_DIRS = ("s0100", "s1300", "s2500")


@pytest.fixture
def wide(tmp_path):
    """Enough for an export on every CPU to start its workers, with hard links and link loops
    across its directories, and listings long enough to be measured in parts (the root's too):

        tmp_path/wide/
        ├── d00/ ... d23/
        │   ├── f000 ... f199   0 ... 199 bytes; d00/f001 also as d00/s/h, d03/s/h, ... d21/s/h
        │   └── s/
        │       ├── g           1 byte
        │       └── loop -> loop
        ├── long/
        │   ├── e0000 ... e2599 1 byte
        │   └── s0100/ s1300/ s2500/, each with g (1 byte) and loop -> loop
        ├── r0000 ... r2047     empty
        └── top             4 bytes
    """
    layout = {f"d{d:02d}/f{i:03d}": b"x" * i for d in range(24) for i in range(200)}
    layout.update({f"d{d:02d}/s/g": b"g" for d in range(24)})
    layout.update({f"d{d:02d}/s/loop": symlink("loop") for d in range(24)})
    layout.update({f"long/e{i:04d}": b"e" for i in range(LONG)})
    layout.update({f"long/{s}/g": b"g" for s in LONG_DIRS})
    layout.update({f"long/{s}/loop": symlink("loop") for s in LONG_DIRS})
    layout.update({f"r{i:04d}": b"" for i in range(2048)})
    root = make_tree(tmp_path / "wide", dict(layout, top=b"four"))
    for d in range(0, 24, 3):
        os.link(os.path.join(root, "d00", "f001"), os.path.join(root, f"d{d:02d}", "s", "h"))
    return root


@pytest.mark.skipif(len(CPUS) < 2, reason="one CPU: no workers to list ahead")
@pytest.mark.parametrize("options", [{}, {"follow_links": True}, {"count_links": True}],
                         ids=lambda o: ",".join(o) or "defaults")
def test_the_export_on_every_cpu_is_the_one_walk_on_one(wide, tmp_path, options):
    """On one CPU the calling thread lists every directory itself, in walk order; on all of
    them workers list ahead of it. The bytes (past the first line, whose timestamp moves on),
    the totals and the failures, in order, are the same."""
    def export(cpus):
        target = tmp_path / f"cpus-{len(cpus)}.json"
        before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        try:
            done = _exported(wide, fd, **options)
        finally:
            os.close(fd)
            os.sched_setaffinity(0, before)
        return target.read_bytes().split(b"\n", 1)[1], done

    one, every = export(CPUS[:1]), export(CPUS)
    assert every[0] == one[0]
    assert every[1] == one[1]
    loops = [(os.fsencode(f"d{d:02d}/s/loop"), errno.ELOOP, "entry") for d in range(24)]
    loops += [(os.fsencode(f"long/{s}/loop"), errno.ELOOP, "entry") for s in LONG_DIRS]
    assert sorted(one[1]["failures"]) == (sorted(loops) if options.get("follow_links") else [])
    files = 24 * 201 + 1 + LONG + len(LONG_DIRS) + 2048
    assert one[1]["files"] == files + (8 if options.get("count_links") else 0)
    # A long listing measured in parts is the one listing, in the order the directory lists.
    tree = json.loads(b"[" + one[0])[0]
    names = lambda entries: [(e[0] if isinstance(e, list) else e)["name"] for e in entries]
    assert names(tree[1:]) == os.listdir(wide)
    long = next(e for e in tree[1:] if isinstance(e, list) and e[0]["name"] == "long")
    assert names(long[1:]) == os.listdir(os.path.join(wide, "long"))
    inner = {e[0]["name"]: names(e[1:]) for e in long[1:] if isinstance(e, list)}
    assert inner == {s: os.listdir(os.path.join(wide, "long", s)) for s in LONG_DIRS}


@pytest.mark.parametrize("output", ["/dev/full", "closed pipe"])
def test_a_write_that_fails_is_an_error(tree, output):
    root = tree({"a": b"x" * 10})
    if output == "/dev/full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        with pytest.raises(OSError) as raised:
            _export.write("/dev/full", os.fsencode(root), {})
        assert raised.value.errno == errno.ENOSPC and raised.value.filename == "/dev/full"
        return
    read, write = os.pipe()
    os.close(read)
    try:
        with pytest.raises(BrokenPipeError):
            _exported(root, write)
    finally:
        os.close(write)


@pytest.mark.parametrize("before", [None, b"the last export\n"])
def test_a_failed_export_leaves_the_file_as_it_was(tmp_path, before):
    target = tmp_path / "export.json"
    if before is not None:
        target.write_bytes(before)
    with pytest.raises(FileNotFoundError):
        _export.write(str(target), os.fsencode(tmp_path / "missing"), {})
    assert sorted(os.listdir(tmp_path)) == ([] if before is None else ["export.json"])
    if before is not None:
        assert target.read_bytes() == before


def test_the_file_is_whole_and_keeps_its_mode(tree, tmp_path):
    root = tree({"a": b"abc", "d/b": b""})
    target = tmp_path / "export.json"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    done = _export.write(str(target), os.fsencode(root), {})
    assert (done.file_count, done.total_bytes) == (2, 3)
    assert os.stat(target).st_mode & 0o777 == 0o640
    top = json.loads(target.read_bytes())
    assert top[:2] == [1, 2] and top[2]["progname"] == "pelmor"
    assert top[3][0]["name"] == os.path.realpath(root)
    assert sorted(os.listdir(tmp_path)) == ["export.json", "t1"]


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's; named in fcntl from Python 3.10


@pytest.mark.parametrize("layout", [
    {f"{i:02d}" + "n" * 200: b"" for i in range(40)},
    {f"d{d:02d}/{i:03d}" + "n" * 200: b"" for d in range(30) for i in range(100)},
], ids=["one-thread", "workers-ahead"])
def test_ctrl_c_stops_an_export_whose_reader_stopped_reading(tree, layout):
    # The export is more than the pipe holds, and nothing reads it: the call cannot end on its
    # own. Once the pipe is full, the call is waiting inside (with workers listing ahead of it,
    # for the larger tree); SIGINT must end it.
    root = tree(layout)
    read, write = os.pipe()
    fcntl.fcntl(write, F_SETPIPE_SZ, 4096)

    def interrupt_once_full():
        size = bytearray(4)
        while True:
            fcntl.ioctl(read, termios.FIONREAD, size)
            if int.from_bytes(size, "little") >= 4096:
                break
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    watcher = threading.Thread(target=interrupt_once_full)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _exported(root, write)
    finally:
        watcher.join()
        os.close(read)
        os.close(write)


def test_a_tree_deeper_than_the_descriptor_limit(tmp_path):
    # 60 levels, each with the next level and three short branches: whatever the listing order,
    # the walk comes back to levels whose descriptors it let go, and reopens them from the root.
    root = tmp_path / "deep"
    level = root
    for i in range(60):
        for side in ("s0", "s1", "s2"):
            make_tree(level / side, {"f": b"x" * (i % 5)})
        level = level / "d"
    level.mkdir(parents=True)
    code = f"""
import json, os, pelmor
from pelmor import _engine
out = open({str(tmp_path / "deep.json")!r}, "wb")
done = _engine.export_ncdu({os.fsencode(root)!r}, out.fileno())
out.close()
found = pelmor.survey({str(root)!r})
print(json.dumps([done["files"], done["bytes"], found.file_count, found.total_bytes,
                  done["failures"] == []]))
"""
    ran = run_python(code, limits={"RLIMIT_NOFILE": 24})
    assert ran.returncode == 0, ran.stderr
    files, size, survey_files, survey_bytes, clean = json.loads(ran.stdout)
    assert (files, size, clean) == (survey_files, survey_bytes, True) == (180, 360, True)
    with open(tmp_path / "deep.json", "rb") as f:
        objects, dirs = _items(json.load(f)[3])
    assert dirs == 1 + 60 * 4 and sum(o.get("asize", 0) for o in objects) == 360
