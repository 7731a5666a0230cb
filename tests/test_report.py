"""examples/report.py run as a program: its report, status messages, live line, Ctrl-C and plot."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from conftest import DIR, symlink

REPORT = str(Path(__file__).resolve().parents[1] / "examples" / "report.py")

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
DIRECTORIES = [("68.4 KiB", "72.5%", "(files in the root)"), ("19.5 KiB", "20.7%", "src/"),
               ("6.4 KiB", "6.8%", "docs/")]
# (sizes, files, bar, bytes, share, bar): bars are lengths, both linear here, scaled to the
# largest row: 2 files, 68.4 KiB.
HISTOGRAM = [("0 B", 2, 14, "0 B", "0.0", 0), ("1 B – 4 B", 1, 7, "2 B", "0.0", 1),
             ("4 B – 16 B", 1, 7, "10 B", "0.0", 1), ("16 B – 64 B", 0, 0, "0 B", "0.0", 0),
             ("64 B – 256 B", 1, 7, "100 B", "0.1", 1), ("256 B – 1 KiB", 0, 0, "0 B", "0.0", 0),
             ("1 KiB – 4 KiB", 2, 14, "6.3 KiB", "6.7", 1), ("4 KiB – 16 KiB", 0, 0, "0 B", "0.0", 0),
             ("16 KiB – 64 KiB", 1, 7, "19.5 KiB", "20.7", 4),
             ("64 KiB – 256 KiB", 1, 7, "68.4 KiB", "72.5", 14)]

PLAIN = dict(files="9", total="94.3 KiB (96,612 bytes)", largest=LARGEST,
             directories=DIRECTORIES, histogram=HISTOGRAM)
WITH_NOT_UTF8 = dict(
    files="10",
    total="94.4 KiB (96,617 bytes)",
    largest=LARGEST[:6] + [("5 B", "<name that is not UTF-8>")] + LARGEST[6:],
    directories=DIRECTORIES + [("5 B", "0.0%", "(names that are not UTF-8)")],
    histogram=[("4 B – 16 B", 2, 14, "15 B", "0.0", 1) if row[0] == "4 B – 16 B" else row
               for row in HISTOGRAM],
)
WITH_LINKS = dict(
    files="12",
    total="231.1 KiB (236,662 bytes)",
    largest=[("68.4 KiB", "top.bin", "(3 records)")] + LARGEST[1:5] + [("50 B", "../outside.bin")]
    + LARGEST[5:],
    directories=[("205.1 KiB", "88.7%", "(files in the root)"), ("19.5 KiB", "8.5%", "src/"),
                 ("6.4 KiB", "2.8%", "docs/"), ("50 B", "0.0%", "(outside the directory, through links)")],
    histogram=[("0 B", 2, 9, "0 B", "0.0", 0), ("1 B – 4 B", 1, 5, "2 B", "0.0", 1),
               ("4 B – 16 B", 1, 5, "10 B", "0.0", 1), ("16 B – 64 B", 1, 5, "50 B", "0.0", 1),
               ("64 B – 256 B", 1, 5, "100 B", "0.0", 1), ("256 B – 1 KiB", 0, 0, "0 B", "0.0", 0),
               ("1 KiB – 4 KiB", 2, 9, "6.3 KiB", "2.7", 1), ("4 KiB – 16 KiB", 0, 0, "0 B", "0.0", 0),
               ("16 KiB – 64 KiB", 1, 5, "19.5 KiB", "8.5", 1),
               ("64 KiB – 256 KiB", 3, 14, "205.1 KiB", "88.7", 14)],
)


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
    """(sizes, files, bar length, bytes, share, bar length) of each histogram row, under its
    line of column names."""
    assert fields(lines[:1]) == [("from – below", "files", "bytes", "share")]
    rows = [re.fullmatch(r" *(.+?) +([\d,]+)  (█*) +(\d\S* \S+) +([\d.]+)%(?:  (█+))?", line).groups()
            for line in lines[1:]]
    return [(sizes, int(files.replace(",", "")), len(bar), volume, share, len(bytes_bar or ""))
            for sizes, files, bar, volume, share, bytes_bar in rows]


@pytest.mark.parametrize("extra, expected", [({}, PLAIN), (NOT_UTF8, WITH_NOT_UTF8), (LINKS, WITH_LINKS)],
                         ids=["utf8", "not-utf8", "links"])
@pytest.mark.parametrize("given, top", [(False, 1), (True, 7)], ids=["default-dir", "given-dir"])
def test_report(tree, tmp_path, extra, expected, given, top):
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    root = tree({**LAYOUT, **extra})
    args = [root] if given else []
    result = subprocess.run([sys.executable, REPORT, *args, "--top", str(top)], cwd=root,
                            capture_output=True, text=True, check=True)
    assert result.stderr == ""
    found = sections(result.stdout)
    assert fields(found[""]) == [(root if given else ".",), ("files", expected["files"]),
                                 ("total", expected["total"])]
    assert fields(found["largest files"]) == expected["largest"][:top]
    assert fields(found["top-level directories"]) == expected["directories"][:top]
    assert histogram(found["size distribution"]) == expected["histogram"]


def test_histogram_of_counts_far_apart(tree):
    """Counts that span two orders of magnitude get bars on a log scale: 200, 14 and 1 files."""
    layout = {f"empty/{i}": b"" for i in range(200)} | {f"ten/{i}": b"t" * 10 for i in range(14)}
    result = subprocess.run([sys.executable, REPORT, tree({**layout, "one": b"o" * 100})],
                            capture_output=True, text=True, check=True)
    rows = histogram(sections(result.stdout)["size distribution (file counts on a log scale)"])
    assert rows == [("0 B", 200, 14, "0 B", "0.0", 0), ("1 B – 4 B", 0, 0, "0 B", "0.0", 0),
                    ("4 B – 16 B", 14, 7, "140 B", "58.3", 14), ("16 B – 64 B", 0, 0, "0 B", "0.0", 0),
                    ("64 B – 256 B", 1, 1, "100 B", "41.7", 10)]


@pytest.mark.parametrize("layout, target, message, partial", [
    ({}, "missing", "does not exist", False),
    ({"file": b"x"}, "file", "is not a directory", False),
    ({"a": b"xx", "loop": symlink("loop")}, "",
     "could not be read completely (file-system error)\nwarning: partial results follow", True),
], ids=["missing", "not-a-directory", "partial"])
def test_status(tree, layout, target, message, partial):
    path = os.path.join(tree(layout), target)
    result = subprocess.run([sys.executable, REPORT, path], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (1, f"{path}: {message}\n")
    if partial:
        assert result.stdout.startswith(f"{path}\n  files  ")
    else:
        assert result.stdout == ""


def command(prelude, *args):
    """Run the report after `prelude`, in a fresh interpreter, with `args`."""
    run = f"import runpy, sys\nsys.argv[0] = {REPORT!r}\n"
    run += "runpy.run_path(sys.argv[0], run_name='__main__')\n"
    return [sys.executable, "-c", prelude + run, *args]


# The scan tells the test it has begun, then waits for a byte before it walks. Like the module's
# walk, the wait lets go of the GIL and ends in KeyboardInterrupt on Ctrl-C.
HOLD = """
import os, libpelmor
walk = libpelmor.populate_data
def held(root):
    os.write({ready}, b".")
    os.read({gate}, 1)
    return walk(root)
libpelmor.populate_data = held
"""

HIDE_MATPLOTLIB = """
import importlib.abc, sys
class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "matplotlib":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Hide())
"""


def read(fd, until=None, wait=120):
    """What `fd` gives until `until` has appeared, or to its end; `wait` only guards a hang
    (a live line that goes on for ever writes all the while)."""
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


def run_held(args, *, terminal, interrupt):
    """Run the report with its scan held; once the live line shows on a terminal, or a second
    into the scan elsewhere, interrupt it (Ctrl-C) or let the scan go on. Returns the exit
    status and all that the report wrote."""
    ready_r, ready_w = os.pipe()
    gate_r, gate_w = os.pipe()
    argv = command(HOLD.format(ready=ready_w, gate=gate_r), *args)
    if terminal:
        os.set_inheritable(ready_w, True)
        os.set_inheritable(gate_r, True)
        pid, tty = pty.fork()
        if pid == 0:
            try:  # a terminal wide enough for the whole live line
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 500, 0, 0))
                os.execv(argv[0], argv)
            finally:
                os._exit(127)

        def wait():
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    else:
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 pass_fds=(ready_w, gate_r))
        pid, tty, wait = child.pid, child.stdout.fileno(), child.wait
    os.close(ready_w)
    os.close(gate_r)
    status = None
    try:
        assert read(ready_r, b".")
        if terminal:
            output = read(tty, b"scanning")
        else:
            time.sleep(1)  # past the half second after which a terminal shows the live line
            output = b""
        if interrupt and terminal:
            os.write(tty, b"\x03")
        elif interrupt:
            os.kill(pid, signal.SIGINT)
        else:
            os.write(gate_w, b".")
        output += read(tty)
        status = wait()
        return status, output.decode()
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            wait()
        if terminal:
            os.close(tty)
        else:
            child.stdout.close()
        os.close(ready_r)
        os.close(gate_w)


def screen(output):
    """The lines that `output` leaves on a terminal: \r goes back to the start of the line and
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
def test_live_line_and_interrupt(tree, terminal, interrupt):
    root = tree(LAYOUT)
    status, output = run_held([root], terminal=terminal, interrupt=interrupt)
    assert "Traceback" not in output
    if terminal:
        assert re.search(rf"\rscanning {re.escape(root)} … \d+\.\d s", output)
    else:
        assert "\r" not in output
    lines = screen(output)
    if interrupt:  # the live line cleared, the message alone on the screen
        assert (status, lines) == (130, ["interrupted"])
    else:
        assert status == 0
        assert lines[:3] == [root, "  files  9", "  total  94.3 KiB (96,612 bytes)"]
        assert not any("scanning" in line for line in lines)


def test_plot(tree, tmp_path):
    image = pytest.importorskip("matplotlib.image")
    png = tmp_path / "sizes.png"
    result = subprocess.run([sys.executable, REPORT, tree(LAYOUT), "--plot", str(png)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"\nhistogram drawn to {png}\n")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    height, width, channels = image.imread(png).shape
    assert height > 100 and width > 100 and channels in (3, 4)


@pytest.mark.parametrize("plot", [False, True], ids=["report", "plot"])
def test_without_matplotlib(tree, tmp_path, plot):
    """Matplotlib is needed by --plot only, and its absence is told before any scan."""
    png = tmp_path / "sizes.png"
    result = subprocess.run(command(HIDE_MATPLOTLIB, tree(LAYOUT), *(["--plot", str(png)] * plot)),
                            capture_output=True, text=True)
    if plot:
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == "--plot needs matplotlib: pip install matplotlib\n"
        assert not png.exists()
    else:
        assert (result.returncode, result.stderr) == (0, "")
        assert "\n  files  9\n" in result.stdout
