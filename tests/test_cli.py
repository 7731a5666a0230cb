"""The command `pelmor`: its report, its errors, its progress line and Ctrl-C."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import DIR, symlink

LAYOUT = {
    "notes.txt": b"n" * 10,
    "top.bin": b"t" * 70_000,
    "docs/a": b"a" * 3_000,
    "docs/b": b"b" * 3_500,
    "docs/c": b"c" * 100,
    "src/x/deep.dat": b"d" * 20_000,
    "src/e": b"",
    "src/f": b"",
    "src/g": b"gg",
    "empty": DIR,  # no files: no row
}
NOT_UTF8 = {b"src/\xffbad": b"x" * 5}
# Two more records of top.bin, one of them through docs/, and a file outside the root.
LINKS = {"again": symlink("top.bin"), "docs/again": symlink("../top.bin"), "out": symlink("../outside.bin")}
OUTSIDE = b"o" * 50

LARGEST = [("68.4 KiB", "top.bin"), ("19.5 KiB", "src/x/deep.dat"), ("3.4 KiB", "docs/b"),
           ("2.9 KiB", "docs/a"), ("100 B", "docs/c"), ("10 B", "notes.txt"), ("2 B", "src/g")]
# (sizes, files, bar, bytes, share, bar): bars are lengths, both linear here, scaled to the
# largest row.
HISTOGRAM = [("0 B", 2, 14, "0 B", "0.0", 0), ("1 B – 4 B", 1, 7, "2 B", "0.0", 1),
             ("4 B – 16 B", 2, 14, "15 B", "0.0", 1), ("16 B – 64 B", 0, 0, "0 B", "0.0", 0),
             ("64 B – 256 B", 1, 7, "100 B", "0.1", 1), ("256 B – 1 KiB", 0, 0, "0 B", "0.0", 0),
             ("1 KiB – 4 KiB", 2, 14, "6.3 KiB", "6.7", 1), ("4 KiB – 16 KiB", 0, 0, "0 B", "0.0", 0),
             ("16 KiB – 64 KiB", 1, 7, "19.5 KiB", "20.7", 4),
             ("64 KiB – 256 KiB", 1, 7, "68.4 KiB", "72.5", 14)]
WITH_NOT_UTF8 = dict(
    files="10", total="94.4 KiB (96,617 bytes)",
    largest=LARGEST[:6] + [("5 B", "src/\\xffbad")] + LARGEST[6:],
    directories=[("68.4 KiB", "72.5%", "(files in the root)"), ("19.5 KiB", "20.7%", "src/"),
                 ("6.4 KiB", "6.8%", "docs/")],
    histogram=HISTOGRAM)
WITH_LINKS = dict(
    files="12", total="231.1 KiB (236,662 bytes)",
    largest=[("68.4 KiB", "top.bin", "(3 records)")] + LARGEST[1:5] + [("50 B", "../outside.bin")]
    + LARGEST[5:],
    directories=[("205.1 KiB", "88.7%", "(files in the root)"), ("19.5 KiB", "8.5%", "src/"),
                 ("6.4 KiB", "2.8%", "docs/"), ("50 B", "0.0%", "(outside the directory, through links)")],
    histogram=[("0 B", 2, 9, "0 B", "0.0", 0), ("1 B – 4 B", 1, 5, "2 B", "0.0", 1),
               ("4 B – 16 B", 1, 5, "10 B", "0.0", 1), ("16 B – 64 B", 1, 5, "50 B", "0.0", 1),
               ("64 B – 256 B", 1, 5, "100 B", "0.0", 1), ("256 B – 1 KiB", 0, 0, "0 B", "0.0", 0),
               ("1 KiB – 4 KiB", 2, 9, "6.3 KiB", "2.7", 1), ("4 KiB – 16 KiB", 0, 0, "0 B", "0.0", 0),
               ("16 KiB – 64 KiB", 1, 5, "19.5 KiB", "8.5", 1),
               ("64 KiB – 256 KiB", 3, 14, "205.1 KiB", "88.7", 14)])

# Hides a package from imports, as if it were not installed.
HIDE = """
import importlib.abc, sys
class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {name!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Hide())
"""
RUN = "import sys\nfrom pelmor._cli import run\nsys.argv[0] = 'pelmor'\nrun()\n"


def pelmor(*args, prelude="", cwd=None):
    return subprocess.run([sys.executable, "-c", prelude + RUN, *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def sections(stdout):
    """The report's blank-line separated sections, by their first line; the head under ''."""
    head, *rest = stdout.split("\n\n")
    found = {"": head.splitlines()}
    for section in rest:
        title, *lines = section.splitlines()
        found[title] = lines
    return found


def fields(lines):
    """Each line's columns, which are two spaces or more apart."""
    return [tuple(re.split(r"\s{2,}", line.strip())) for line in lines]


def histogram(lines):
    """(sizes, files, bar length, bytes, share, bar length) of each row, under the column names."""
    assert fields(lines[:1]) == [("from – below", "files", "bytes", "share")]
    rows = [re.fullmatch(r" *(.+?) +([\d,]+)  (█*) +(\d\S* \S+) +([\d.]+)%(?:  (█+))?", line).groups()
            for line in lines[1:]]
    return [(sizes, int(files.replace(",", "")), len(bar), volume, share, len(bytes_bar or ""))
            for sizes, files, bar, volume, share, bytes_bar in rows]


@pytest.mark.parametrize("extra, expected", [(NOT_UTF8, WITH_NOT_UTF8), (LINKS, WITH_LINKS)],
                         ids=["not-utf8", "links"])
@pytest.mark.parametrize("given, top", [(False, 1), (True, 7)], ids=["default-dir", "given-dir"])
def test_report(tree, tmp_path, extra, expected, given, top):
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    root = tree({**LAYOUT, **extra})
    # Without distributed: the command runs in this process unless told otherwise.
    result = pelmor(*([root] if given else []), "--top", str(top), prelude=HIDE.format(name="distributed"),
                    cwd=root)
    assert (result.returncode, result.stderr) == (0, "")
    found = sections(result.stdout)
    assert fields(found[""]) == [(root if given else ".",), ("files", expected["files"]),
                                 ("total", expected["total"])]
    assert fields(found["largest files"]) == expected["largest"][:top]
    assert fields(found["top-level directories"]) == expected["directories"][:top]
    assert histogram(found["size distribution"]) == expected["histogram"]


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


DASK_MISSING = 'needs Dask\'s distributed, which is not installed: pip install ".[dask]"'
# (arguments, what to hide, exit status, standard error); {tree} is a tree with a loop at bad/.
ERRORS = [
    (["--bogus"], None, 2, "pelmor: unrecognized arguments: --bogus"),
    (["--top", "x"], None, 2, "pelmor: argument --top: invalid int value: 'x'"),
    (["--top", "0"], None, 2, "pelmor: --top must be at least 1"),
    (["--workers", "0"], None, 2, "pelmor: --workers must be at least 1"),
    (["--workers", "2", "--scheduler", "h:1"], None, 2,
     "pelmor: argument --scheduler: not allowed with argument --workers"),
    (["--scheduler", "{tmp}/missing.json"], None, 2,
     "pelmor: --scheduler {tmp}/missing.json: no such scheduler file"),
    (["--scheduler", "{tmp}/bad.json"], None, 2,
     "pelmor: --scheduler {tmp}/bad.json: not a scheduler file (no address in it)"),
    (["--scheduler", "tcp://host:99999"], None, 2,
     "pelmor: --scheduler tcp://host:99999: not an address (tcp://host:port)"),
    (["--scheduler", "127.0.0.1:{port}"], "distributed?", 2,
     "pelmor: --scheduler tcp://127.0.0.1:{port}: no scheduler answers (Connection refused)"),
    (["--workers", "2"], "distributed", 2, f"pelmor: --workers {DASK_MISSING}"),
    (["--plot", "{tmp}/sizes.png"], "matplotlib", 2,
     "pelmor: --plot needs matplotlib: pip install matplotlib"),
    (["{tmp}/missing"], None, 1, "{tmp}/missing: does not exist"),
    (["{tree}/a"], None, 1, "{tree}/a: is not a directory"),
    (["{tree}"], None, 1, "{tree}/bad: could not be read completely (file-system error)\n"
                          "warning: partial results follow"),
]


@pytest.mark.parametrize("args, hide, status, message", ERRORS,
                         ids=[" ".join(row[0]).replace("{", "").replace("}", "") for row in ERRORS])
def test_errors(tree, tmp_path, args, hide, status, message):
    if hide == "distributed?":
        pytest.importorskip("distributed")
        hide = None
    root = tree({"a": b"xx", "bad/loop": symlink("loop"), "good/b": b"yyy"})
    (tmp_path / "bad.json").write_text('{"addr": "tcp://h:1"}')
    given = dict(tmp=str(tmp_path), tree=root, port=unused_port())
    result = pelmor(*(a.format(**given) for a in args),
                    prelude=HIDE.format(name=hide) if hide else "")
    assert (result.returncode, result.stderr) == (status, message.format(**given) + "\n")
    if status == 1 and "partial" in message:
        assert fields(sections(result.stdout)[""]) == [(root,), ("files", "2"), ("total", "5 B (5 bytes)")]
    else:
        assert result.stdout == ""


# Each scan tells the test it has begun, then waits for a byte before it walks. Like the module's
# walk, the wait lets go of the GIL and ends in KeyboardInterrupt on Ctrl-C.
HOLD = """
import os, libpelmor
walk = libpelmor.populate_data
def held(root):
    if root is not None:
        os.write({ready}, b".")
        os.read({gate}, 1)
    return walk(root)
libpelmor.populate_data = held
"""


def read(fd, until=None, wait=60):
    """What `fd` gives until `until` has appeared, or to its end; `wait` only guards a hang."""
    data = b""
    deadline = time.monotonic() + wait
    while until is None or until not in data:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        assert ready, f"no end in {wait} s; the last output: {data[-500:]!r}"
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # a terminal whose other side is closed
            chunk = b""
        if not chunk:
            assert until is None, f"ended before {until!r}: {data!r}"
            break
        data += chunk
    return data


def screen(output):
    """The lines that `output` leaves on a terminal: \\r goes back to the start of the line and
    ESC [ K erases from the cursor on."""
    lines = []
    for raw in output.replace("\r\n", "\n").split("\n"):
        line, column = "", 0
        for part in re.split("(\r|\x1b\\[K)", raw):
            if part == "\r":
                column = 0
            elif part == "\x1b[K":
                line = line[:column]
            else:
                line = line[:column] + part + line[column + len(part):]
                column += len(part)
        if line.strip():
            lines.append(line.rstrip())
    return lines


@pytest.mark.parametrize("interrupt", [False, True], ids=["scan", "ctrl-c"])
@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_and_interrupt(tree, terminal, interrupt):
    """The first scan is held until the progress line shows (on a terminal) or for a second and
    a half (elsewhere, past the first line); then Ctrl-C, or the scans go on."""
    root = tree(LAYOUT)
    ready_r, ready_w = os.pipe()
    gate_r, gate_w = os.pipe()
    argv = [sys.executable, "-c", HOLD.format(ready=ready_w, gate=gate_r) + RUN, root]
    if terminal:
        os.set_inheritable(ready_w, True)
        os.set_inheritable(gate_r, True)
        pid, out = pty.fork()
        if pid == 0:
            try:  # a terminal wide enough for the whole line
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 500, 0, 0))
                os.execv(argv[0], argv)
            finally:
                os._exit(127)

        def wait():
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    else:
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 pass_fds=(ready_w, gate_r))
        pid, out, wait = child.pid, child.stdout.fileno(), child.wait
    os.close(ready_w)
    os.close(gate_r)
    status = None
    try:
        assert read(ready_r, b".")
        output = read(out, b"parts") if terminal else b""
        if not terminal:
            time.sleep(1.5)
        if interrupt:
            if terminal:
                os.write(out, b"\x03")
            else:
                os.kill(pid, signal.SIGINT)
        else:
            os.write(gate_w, b"...")  # the three subdirectories' scans
        output += read(out)
        status = wait()
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            wait()
        os.close(out) if terminal else child.stdout.close()
        os.close(ready_r)
        os.close(gate_w)
    text = output.decode()
    assert "Traceback" not in text
    line = r"\d+\.\d s  parts 1/4  files 2  68\.4 KiB"  # the root's own files are in
    if terminal:
        assert re.search(rf"\r{line}\x1b\[K", text)
    else:
        assert "\r" not in text and re.match(rf"{line}\n", text)
    lines = screen(text)
    if interrupt:  # on a terminal the line is cleared, and the message is alone on the screen
        assert status == 130 and lines[-1] == "interrupted" and (len(lines) == 1 or not terminal)
    else:
        assert status == 0
        head = [root, "  files  9", "  total  94.3 KiB (96,612 bytes)"]
        assert lines[:3] == head if terminal else lines[lines.index(root):][:3] == head
