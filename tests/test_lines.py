"""line_count: exact counts on every path through the counter, errors, and resource hygiene."""

import os
import signal
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import libpelmor as lp
from conftest import run_python, run_unprivileged

MIB = 1 << 20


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
    "size, newlines_at, lines",
    [
        # read() blocks of 1 MiB: a newline as the last byte of one, or the first of the next
        (MIB, [MIB - 1], 1),
        (MIB + 1, [MIB], 1),
        (MIB + 2, [MIB - 1], 2),
        (2 * MIB, [MIB - 1, MIB], 3),
        # mapped counting from 4 MiB, in 2 MiB windows
        (4 * MIB, [4 * MIB - 1], 1),
        (6 * MIB + 1, [2 * MIB - 1, 2 * MIB, 4 * MIB, 6 * MIB - 1], 5),
        (9 * MIB, [], 1),
    ],
)
def test_block_boundaries(tmp_path, size, newlines_at, lines):
    assert lp.line_count(write(tmp_path / "f", pad=size, newlines_at=newlines_at)) == lines


@settings(max_examples=150, deadline=None)
@given(
    data=st.binary(max_size=3000) | st.lists(st.sampled_from([b"\n", b"x", b"\r", b"\n\n", b"y" * 37])).map(b"".join),
    pad=st.sampled_from([0, 31, MIB - 5, 4 * MIB - 7, 6 * MIB - 1]),
)
def test_counts_follow_the_rule(tmp_path_factory, data, pad):
    path = write(tmp_path_factory.mktemp("p") / "f", data, pad)
    assert lp.line_count(path) == rule(data, pad)


def test_errors(tmp_path):
    assert lp.line_count(str(tmp_path / "missing")) == -1
    assert lp.line_count("") == -1
    assert lp.line_count(None) == -1
    assert lp.line_count(str(tmp_path)) == 0  # opens, cannot be read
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


def test_huge_line_in_flat_memory(tmp_path):
    path = write(tmp_path / "one-line", pad=1 << 30)  # 1 GiB, no newline (a hole: no disk)
    out = run_python(
        f"""
import libpelmor
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
print(libpelmor.line_count({path!r}), hwm() - before)
"""
    )
    assert out.returncode == 0, out.stderr
    lines, growth = map(int, out.stdout.split())
    assert lines == 1
    # Each counting thread maps a window at a time; nothing grows with the length of the line.
    assert growth < 16 * MIB * len(os.sched_getaffinity(0))


def test_file_shrinking_while_counted(tmp_path):
    """A mapped file cut short under the counter must not kill the process with SIGBUS."""
    path = write(tmp_path / "shrinks", b"\n" * (32 * MIB))
    cutter = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"""
import os, time
fd = os.open({path!r}, os.O_WRONLY)
while True:
    os.ftruncate(fd, 0)
    os.ftruncate(fd, {32 * MIB})
""",
        ]
    )
    try:
        counts = [lp.line_count(path) for _ in range(300)]
    finally:
        cutter.kill()
        cutter.wait()
    assert all(0 <= c <= 32 * MIB for c in counts)


def test_previous_sigbus_handler_is_restored(tmp_path):
    big = write(tmp_path / "big", pad=5 * MIB)
    seen = []
    previous = signal.signal(signal.SIGBUS, lambda *a: seen.append(True))
    try:
        assert lp.line_count(big) == 1
        os.kill(os.getpid(), signal.SIGBUS)
    finally:
        # None: the previous handler was not Python's (a sanitizer's, say); the default will do.
        signal.signal(signal.SIGBUS, signal.SIG_DFL if previous is None else previous)
    assert seen == [True]
