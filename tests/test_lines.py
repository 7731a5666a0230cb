"""line_count: exact counts on every path through the counter (read() blocks, mapped windows,
parallel shares, streams), files cut short while counted, signals, threads, and resource hygiene.

The cases that a regression could turn into a crash or a hang (signals, files cut short, many
threads, a scan holding the store) run in a fresh interpreter with a timeout, so that they fail
instead of ending or stalling the run.
"""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import libpelmor as lp
from conftest import HOLDS, run_python, run_unprivileged

MIB = 1 << 20
WINDOW = 8 * MIB  # mapped at a time by each counting thread
PER_THREAD = 64 * MIB  # a counting thread for every this much of a file
CPUS = len(os.sched_getaffinity(0))


def rule(data, pad=0):
    """Lines of `pad` zero bytes followed by `data`: newlines, plus an unterminated last line."""
    last = data[-1:] or (b"\0" if pad else b"")
    return data.count(b"\n") + (last not in (b"", b"\n"))


def write(path, data=b"", pad=0, newlines_at=()):
    """A file of `pad` zero bytes (a hole), `data` after them, and '\\n' at the given offsets."""
    with open(path, "wb") as f:
        f.truncate(pad)
        f.seek(pad)
        f.write(data)
        for at in newlines_at:
            f.seek(at)
            f.write(b"\n")
    return str(path)


def lines_of(size, newlines_at):
    """The count for the first `size` bytes of a file of zero bytes with '\\n' at the offsets."""
    at = {o for o in newlines_at if o < size}
    return len(at) + (size > 0 and size - 1 not in at)


def plain_count(path):
    """The count of what the file holds now, read in chunks."""
    lines, last = 0, b"\n"
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            lines += chunk.count(b"\n")
            last = chunk[-1:]
    return lines + (last != b"\n")


def share_starts(size):
    """Where the second and later shares of a parallel count begin: a share per thread, each a
    whole number of windows."""
    threads = min(CPUS, 64, max(1, size // PER_THREAD))
    share = -(-(size // threads) // WINDOW) * WINDOW
    return list(range(share, size, share))


def run_script(code, timeout=60, **values):
    """Runs `code` in a fresh interpreter with `values` bound as globals; returns the JSON it
    prints last."""
    head = "import collections, json, os, random, signal, sys, threading, time\n"
    head += "import libpelmor as lp\n"
    head += "".join(f"{name} = {value!r}\n" for name, value in values.items())
    try:
        out = run_python(head + textwrap.dedent(code), timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no answer in {timeout} s (a hang); stderr and threads:\n{e.stderr}")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def huge(tmp_path_factory):
    """1 GiB of one line, a hole: long to count, no disk."""
    path = write(tmp_path_factory.mktemp("huge") / "one-line", pad=1 << 30)
    yield path
    os.unlink(path)


# ---------------------------------------------------------------------------------------------
# Counts


@pytest.mark.parametrize(
    "data, lines",
    [
        (b"", 0),
        (b"abc", 1),
        (b"abc\n", 1),
        (b"a\nb", 2),
        (b"a\n\nb\n", 3),
        (b"\n", 1),
        (b"\r\n\r\n", 2),
        (b"\r", 1),
        (b"\n\n\n", 3),
        (bytes(range(256)) * 3, 4),
    ],
)
def test_small_contents(tmp_path, data, lines):
    assert lp.line_count(write(tmp_path / "f", data)) == lines


@pytest.mark.parametrize(
    "size, newlines_at",
    [
        # read() takes 64 KiB, then 1 MiB at a time: a newline as the last byte of a block, or
        # the first of the next
        (64 << 10, [(64 << 10) - 1]),
        ((64 << 10) + 1, [64 << 10]),
        ((64 << 10) + MIB + 1, [(64 << 10) + MIB - 1, (64 << 10) + MIB]),
        (MIB, [MIB - 1]),
        (MIB + 2, [MIB - 1]),
        (2 * MIB, [MIB - 1, MIB]),
        (4 * MIB - 1, [4 * MIB - 2]),
        # mapped from 4 MiB, in windows of 8 MiB counted 1 MiB at a time
        (4 * MIB, [4 * MIB - 1]),
        (6 * MIB + 1, [2 * MIB - 1, 2 * MIB, 4 * MIB, 6 * MIB - 1]),
        (8 * MIB, []),  # ends at a window boundary, without a final newline
        (8 * MIB, [8 * MIB - 1]),  # and with one
        (8 * MIB + 1, [8 * MIB - 1, 8 * MIB]),  # a last window of one byte
        (9 * MIB, []),
        (16 * MIB, [8 * MIB - 1, 8 * MIB, 16 * MIB - 1]),
        (136 * MIB, []),  # parallel shares, the last ending at a window boundary
        (136 * MIB, [136 * MIB - 1]),
    ],
)
def test_block_and_window_boundaries(tmp_path, size, newlines_at):
    path = write(tmp_path / "f", pad=size, newlines_at=newlines_at)
    assert lp.line_count(path) == plain_count(path)


@pytest.mark.skipif(CPUS < 2, reason="one CPU: files are counted in one share")
@pytest.mark.parametrize(
    "size, newlines_at",
    [
        pytest.param(136 * MIB, lambda s: [s[0] - 1], id="newline-last-byte-of-share-0"),
        pytest.param(136 * MIB, lambda s: [s[0]], id="newline-first-byte-of-share-1"),
        pytest.param(
            136 * MIB + 4097, lambda s: [s[0] - 1, s[0], 136 * MIB + 4096], id="newlines-around"
        ),
        pytest.param(136 * MIB, lambda s: [10, 136 * MIB - 1], id="long-line-across"),
        pytest.param(
            200 * MIB + 3, lambda s: [at + d for at in s for d in (-1, 0, 1)], id="every-boundary"
        ),
    ],
)
def test_share_boundaries(tmp_path, size, newlines_at):
    starts = share_starts(size)
    assert starts, "the file must be split"
    path = write(tmp_path / "f", pad=size, newlines_at=newlines_at(starts))
    assert lp.line_count(path) == plain_count(path)


@settings(max_examples=150, deadline=None)
@given(
    data=st.binary(max_size=3000) | st.lists(st.sampled_from([b"\n", b"x", b"\r", b"\n\n", b"y" * 37])).map(b"".join),
    pad=st.sampled_from([0, 31, MIB - 5, 4 * MIB - 7, 6 * MIB - 1, 8 * MIB - 5]),
)
def test_counts_follow_the_rule(tmp_path_factory, data, pad):
    path = write(tmp_path_factory.mktemp("p") / "f", data, pad)
    assert lp.line_count(path) == rule(data, pad)


def test_errors(tmp_path):
    assert lp.line_count(str(tmp_path / "missing")) == -1
    assert lp.line_count("") == -1
    assert lp.line_count(None) == -1
    assert lp.line_count(str(tmp_path)) == 0  # opens, cannot be read
    assert lp.line_count("/dev/null") == 0  # a character device with nothing in it
    assert lp.line_count(os.fsencode(write(tmp_path / "f", b"a\nb"))) == 2
    for path in (str(tmp_path / "f") + "\0junk", b"\0"):
        with pytest.raises(ValueError, match="embedded null byte"):
            lp.line_count(path)


def test_unreadable_file(open_tmp):
    path = write(os.path.join(open_tmp, "secret"), b"a\nb\n")
    os.chmod(path, 0o000)
    assert run_unprivileged(lambda: lp.line_count(path)) == -1


def test_no_descriptor_leaks_and_store_untouched(tree, tmp_path):
    root = tree({"a": b"1\n2\n", "b/c": b"x"})
    assert lp.populate_data(root) == 0
    before = lp.get_files(), lp.get_total_bytes()
    big = write(tmp_path / "big", pad=5 * MIB, newlines_at=[3])
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(100):
        assert lp.line_count(os.path.join(root, "a")) == 2
        assert lp.line_count(big) == 2
        assert lp.line_count(root) == 0
        assert lp.line_count(os.path.join(root, "nope")) == -1
    assert len(os.listdir("/proc/self/fd")) == fds
    assert (lp.get_files(), lp.get_total_bytes()) == before


def test_huge_line_in_flat_memory(huge):
    out = run_python(
        f"""
import libpelmor
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
print(libpelmor.line_count({huge!r}), hwm() - before)
"""
    )
    assert out.returncode == 0, out.stderr
    lines, growth = map(int, out.stdout.split())
    assert lines == 1
    # Each counting thread maps a window at a time; nothing grows with the length of the line.
    assert growth < 16 * MIB * len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------------------------
# Streams: counted by read(), exactly like a file with the same bytes


def feed(fd, data):
    """Writes all of `data` to `fd` and closes it; a reader that went away ends it early."""
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def through_pipe(tmp_path, data):
    """A pipe opened again through /proc/self/fd, a thread writing into it."""
    r, w = os.pipe()
    feeder = threading.Thread(target=feed, args=(w, data))
    feeder.start()
    try:
        return lp.line_count(f"/proc/self/fd/{r}")
    finally:
        os.close(r)  # the last reader: a writer left blocked gets EPIPE
        feeder.join()


def through_fifo(tmp_path, data):
    """A FIFO whose writer opens it once the counter has."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: feed(os.open(fifo, os.O_WRONLY), data))
    feeder.start()
    try:
        return lp.line_count(fifo)
    finally:
        while feeder.is_alive():  # a writer still waiting to open is let through
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            feeder.join(0.05)


def through_stdin(tmp_path, data):
    """/dev/stdin of a child whose input is piped."""
    out = subprocess.run(
        [sys.executable, "-c", "import libpelmor; print(libpelmor.line_count('/dev/stdin'))"],
        input=data,
        capture_output=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"a",
        b"a\n",
        b"a\nb",
        b"\n\n",
        b"x" * 100000 + b"\n",  # more than a pipe holds
        b"x" * 100000,
        b"\n" * 70000,
        b"ab\n" * 400000,  # past the first 1 MiB read
    ],
    ids=["empty", "a", "a-nl", "a-nl-b", "nl-nl", "100k-nl", "100k", "70k-nl", "1.2m"],
)
@pytest.mark.parametrize("through", [through_pipe, through_fifo, through_stdin])
def test_streams_count_like_files(tmp_path, through, data):
    assert through(tmp_path, data) == lp.line_count(write(tmp_path / "f", data)) == rule(data)


# ---------------------------------------------------------------------------------------------
# Interruption: a handler that raises ends the count at once, whatever it is waiting on

# The signal comes while a hold has the process stopped inside the count (Holds): a count that
# waits is woken by it, one that works looks for signals at its first look at the clock once it
# goes on. A count that waits is held once it sleeps in the kernel, after the line the FIFO's
# writer wrote (it then touched `marker`). A finite count that ended before its hold returns its
# result; the signal's exception comes just after, and the count is tried again.
INTERRUPT = """
class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm

def asleep():  # until the count waits: for a writer, or for more to read
    while True:
        if marker is None or os.path.exists(marker):
            with open(f"/proc/self/task/{os.getpid()}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] == "S":
                    return
        time.sleep(0.0005)

signal.signal(signal.SIGALRM, on_alarm)
holds = Holds(f"signal {signal.SIGALRM if how == 'alarm' else signal.SIGINT:d}",
              on_wake=asleep if waits else None)
# Counted before the asker's thread starts: on a free-threaded build it runs beside this one,
# and what it opens for a moment as it starts would be counted.
fds = len(os.listdir("/proc/self/fd"))
holds.start()
sys.setswitchinterval(1000)
for attempt in range(5):
    returned = False
    try:
        holds.ask()
        result = lp.line_count(path)
        returned = True
        holds.wait_signal()
    except BaseException as e:
        result = type(e).__name__
    ended = time.monotonic()
    (sent, _), = holds.answers()  # when the hold let the process go on, the signal sent
    if not returned:
        break
sys.setswitchinterval(0.005)
fds = [fds, len(os.listdir("/proc/self/fd"))]
holds.close()
print(json.dumps({
    "result": result,
    "returned": returned,
    "late": ended - sent,
    "fds": fds,
    "after": [lp.line_count(small), lp.line_count(mapped)],
}))
"""

PTY = """
master, slave = os.openpty()
os.write(master, b"a\\n")  # a line to read, then nothing more
path = os.ttyname(slave)
"""


@pytest.mark.parametrize(
    "source, how",
    [
        ("/dev/zero", "alarm"),
        ("fifo-without-writer", "alarm"),
        ("fifo-without-writer", "sigint"),
        ("fifo-writer-pauses", "alarm"),
        ("pty", "alarm"),
        ("sparse-100-gib", "alarm"),
    ],
)
def test_interrupted(tmp_path, source, how):
    small = write(tmp_path / "small", b"1\n2\n")
    mapped = write(tmp_path / "mapped", pad=5 * MIB, newlines_at=[7])
    setup, path, writer, marker = "", str(tmp_path / source), None, None
    try:
        if source == "/dev/zero":
            path = source
        elif source.startswith("fifo"):
            os.mkfifo(path)
            if source == "fifo-writer-pauses":  # a line, then a long pause with the FIFO open
                marker = str(tmp_path / "written")
                writer = subprocess.Popen(["sh", "-c", 'exec >"$0"; echo a; : >"$1"; exec sleep 60',
                                           path, marker])
        elif source == "pty":
            setup = PTY
        else:
            try:
                write(path, pad=100 << 30)
            except OSError as e:
                pytest.skip(f"no sparse file of 100 GiB here: {e}")
        waits = source.startswith("fifo") or source == "pty"
        out = run_script(HOLDS + setup + INTERRUPT, path=path, how=how, small=small, mapped=mapped,
                         waits=waits, marker=marker)
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
        if source == "sparse-100-gib" and os.path.exists(path):
            os.unlink(path)  # its page cache with it
    assert out["result"] == {"alarm": "Alarm", "sigint": "KeyboardInterrupt"}[how]
    assert not out["returned"], "the count ended before each of its holds"
    assert out["late"] < 2  # not a timing test: a count that ignores signals runs far longer
    fds_before, fds_after = out["fds"]
    assert fds_after == fds_before
    assert out["after"] == [2, 2]


# ---------------------------------------------------------------------------------------------
# Files cut short


def cut_file(path, size, cut):
    """A file of `size` zero bytes with '\\n' 100 bytes into every MiB, as its last two bytes and
    as the last byte before `cut`: a count that takes the zeros past a cut for bytes of the
    file gives one line too many. Returns the path and the newline offsets."""
    offsets = {k * MIB + 100 for k in range(size // MIB)} | {size - 2, size - 1}
    offsets = sorted(offsets | ({cut - 1} if cut else set()))
    return write(path, pad=size, newlines_at=offsets), offsets


def sane_counts(size, cut, offsets):
    """What a count may give when the file is cut to `cut` while it is counted: the count of the
    whole file, of what remains, or of the whole windows that were there when they were read."""
    ends = {size, cut} | {w for w in range(WINDOW, size, WINDOW) if w > cut}
    return {lines_of(end, offsets) for end in ends}


CUTS = [
    (20 * MIB, 20 * MIB - 1000),  # inside the last page of the last window
    (20 * MIB, 16 * MIB),  # at a window boundary
    (20 * MIB, 12 * MIB + 777),  # inside a window: the pages past the cut are gone
    (20 * MIB, 0),
    (136 * MIB, 100 * MIB + 5),  # inside the second share, when there are CPUs for two
]


@pytest.mark.parametrize(
    "size, cut",
    CUTS + [(20 * MIB, 4 * MIB), (20 * MIB, 4 * MIB - 1)],  # mapped, and read(), after the cut
)
def test_cut_before_counting(tmp_path, size, cut):
    path, offsets = cut_file(tmp_path / "f", size, cut)
    assert lp.line_count(path) == lines_of(size, offsets)  # the pages are cached in full
    os.truncate(path, cut)
    assert lp.line_count(path) == plain_count(path)


RACE = """
def restore():
    fd = os.open(path, os.O_WRONLY)
    os.ftruncate(fd, size)
    for at in offsets:
        if at >= cut:
            os.pwrite(fd, b"\\n", at)
    os.close(fd)

def race(rounds):
    '''Counts the file again and again while a thread cuts it to `cut`, at a random moment of a
    count, once a round. Returns the counts seen meanwhile, and right after each cut.'''
    start = time.monotonic()
    lp.line_count(path)
    took = time.monotonic() - start
    during, after = set(), set()
    for _ in range(rounds):
        restore()
        cutter = threading.Timer(random.uniform(0, 1.2 * took), os.truncate, (path, cut))
        cutter.start()
        while cutter.is_alive():
            during.add(lp.line_count(path))
        cutter.join()
        after.add(lp.line_count(path))
    return {"during": sorted(during), "after": sorted(after)}
"""


@pytest.mark.parametrize("size, cut", CUTS)
def test_cut_while_counted(tmp_path, size, cut):
    path, offsets = cut_file(tmp_path / "f", size, cut)
    code = RACE + "print(json.dumps(race(40)))"
    seen = run_script(code, path=path, size=size, cut=cut, offsets=offsets)
    assert seen["after"] == [lines_of(cut, offsets)]
    assert set(seen["during"]) <= sane_counts(size, cut, offsets)


def test_sigbus_sent_during_a_count_reaches_the_python_handler(tmp_path):
    """A SIGBUS sent by another process, not a fault: the count's guard passes it on. It is sent
    while a hold has the process stopped inside the count (Holds)."""
    size, cut = 136 * MIB, 100 * MIB + 5
    path, offsets = cut_file(tmp_path / "f", size, cut)
    code = """
calls = []
signal.signal(signal.SIGBUS, lambda signum, frame: calls.append(signum))
holds = Holds(f"signal {signal.SIGBUS:d}")
sys.setswitchinterval(1000)
holds.ask()
counts = {lp.line_count(path)}
holds.answers()  # the SIGBUS has reached the process, and its handler has had its turn
sys.setswitchinterval(0.005)
holds.close()
sent_during = len(calls)
raced = race(20)  # the protection from a cut stays on
os.kill(os.getpid(), signal.SIGBUS)  # and the Python handler is back after the counts
time.sleep(0.05)
print(json.dumps({"calls": [sent_during, len(calls)], "counts": sorted(counts), **raced}))
"""
    out = run_script(HOLDS + RACE + code, path=path, size=size, cut=cut, offsets=offsets)
    assert out["calls"] == [1, 2]
    assert out["counts"] == [lines_of(size, offsets)]
    assert out["after"] == [lines_of(cut, offsets)]
    assert set(out["during"]) <= sane_counts(size, cut, offsets)


# ---------------------------------------------------------------------------------------------
# Threads


def test_many_threads_while_a_file_is_rewritten(tmp_path):
    shared = [
        (write(tmp_path / "small", b"a\nb\nc"), 3),
        (write(tmp_path / "mapped", pad=5 * MIB, newlines_at=range(0, 5 * MIB, 4096)), 1281),
    ]
    size = 136 * MIB
    at = [0, size // 2, size - 1] + [s + d for s in share_starts(size) for d in (-1, 0)]
    shared.append((write(tmp_path / "shares", pad=size, newlines_at=at), lines_of(size, at)))
    own = []
    for i in range(8):
        size, at = 4 * MIB + 3 * i * MIB + i, range(0, 4 * MIB + 3 * i * MIB, (i + 1) << 18)
        own.append((write(tmp_path / f"own{i}", pad=size, newlines_at=at), lines_of(size, at)))
    churned = str(tmp_path / "churned")
    code = """
content = (b"x" * 99 + b"\\n") * (20 * 2**20 // 100)
full = content.count(b"\\n")
open(churned, "wb").close()
stop = threading.Event()
bad = []

def churn():
    # Every state is a prefix of `content`, and every count from 0 to `full` is some prefix's.
    fd = os.open(churned, os.O_WRONLY)
    while not stop.is_set():
        os.ftruncate(fd, 0)
        os.pwrite(fd, content, 0)
    os.close(fd)

def count(mine):
    try:
        for _ in range(10):
            for path, lines in shared + [mine]:
                got = lp.line_count(path)
                if got != lines:
                    bad.append([path, got, lines])
            got = lp.line_count(churned)
            if not 0 <= got <= full:
                bad.append([churned, got, full])
    except BaseException as e:
        bad.append(repr(e))

counters = [threading.Thread(target=count, args=(mine,)) for mine in own]
churner = threading.Thread(target=churn)
churner.start()
for t in counters:
    t.start()
for t in counters:
    t.join()
stop.set()
churner.join()
print(json.dumps(bad))
"""
    assert run_script(code, shared=shared, own=own, churned=churned) == []


# Another Python thread runs while a count goes on, again after each of the count's looks for
# signals: as in the scan's test in test_threads, the thread that ticks is the asker of Holds,
# woken just before the count and then by the handler of each hold's SIGALRM while it runs
# inside the count (the count cannot have returned: `returned` is still false, and the main
# thread gives the interpreter lock up only where the count lets it go).
GIL_RELEASED = """
ticks = 0
def tick():
    global ticks
    ticks += 1

holds = Holds(f"signal {signal.SIGALRM:d}", on_wake=tick)
returned = False
seen = []  # the ticks so far, at each handler that ran inside the count
def on_alarm(signum, frame):
    if not returned:
        seen.append(ticks)
        if len(seen) < 6:
            holds.ask()

signal.signal(signal.SIGALRM, on_alarm)
sys.setswitchinterval(1000)
counts = []
while len(counts) < 20 and not (counts and counts[-1][1] >= 5):  # one that ended first: again
    seen = []
    returned = False
    holds.ask()
    lines = lp.line_count(path)
    returned = True
    holds.answers()
    counts.append([lines, seen[-1] - seen[0] if seen else 0])
sys.setswitchinterval(0.005)
holds.close()
print(json.dumps(counts))
"""


def test_gil_released_while_counting(huge):
    counts = run_script(HOLDS + GIL_RELEASED, path=huge)
    assert all(lines == 1 for lines, _ in counts), counts
    assert counts[-1][1] >= 5, f"ticks between looks for signals inside each count: {counts}"


def test_counts_while_a_scan_holds_the_store(tree_100k, tmp_path):
    """A count needs neither the store nor its lock: it goes on while scans hold it, and a
    count that waited for the lock with the interpreter lock held would hang here."""
    small = write(tmp_path / "small", b"a\nb\n")
    mapped = write(tmp_path / "mapped", pad=5 * MIB, newlines_at=[1, 2])
    code = """
scans = []
scanner = threading.Thread(target=lambda: scans.extend(lp.populate_data(root) for _ in range(3)))
scanner.start()
counts = set()
while True:
    counts.add((lp.line_count(small), lp.line_count(mapped)))
    if not scanner.is_alive():
        break
scanner.join()
print(json.dumps({"scans": scans, "counts": sorted(counts), "files": lp.get_file_count()}))
"""
    out = run_script(code, root=tree_100k, small=small, mapped=mapped)
    assert out == {"scans": [0, 0, 0], "counts": [[2, 3]], "files": 100000}
