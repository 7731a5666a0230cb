"""The command `pelmor`: its report, its errors, its progress line and Ctrl-C."""

from __future__ import annotations

import fcntl
import json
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

import pelmor as pelmor_package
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
# Links are not followed: the same report as without them.
WITH_LINKS = dict(
    files="9", total="94.3 KiB (96,612 bytes)", largest=LARGEST,
    directories=[("68.4 KiB", "72.5%", "(files in the root)"), ("19.5 KiB", "20.7%", "src/"),
                 ("6.4 KiB", "6.8%", "docs/")],
    histogram=[row if row[0] != "4 B – 16 B" else ("4 B – 16 B", 1, 7, "10 B", "0.0", 1)
               for row in HISTOGRAM])
# Followed, each counting (populate_data's records): a link counts in the directory that holds it.
FOLLOWED = dict(
    files="12", total="231.1 KiB (236,662 bytes)",
    largest=[("68.4 KiB", "top.bin", "(3 records)")] + LARGEST[1:5] + [("50 B", "../outside.bin")]
    + LARGEST[5:],
    directories=[("136.8 KiB", "59.2%", "(files in the root)"), ("74.8 KiB", "32.4%", "docs/"),
                 ("19.5 KiB", "8.5%", "src/")],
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


def pelmor(*args, prelude="", cwd=None, quiet=True, **options):
    """The command's outcome; quiet, so that no progress line comes on a machine slow enough
    for a scan to last a second."""
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **options}
    return subprocess.run([sys.executable, "-c", prelude + RUN, *args, *["--quiet"] * quiet],
                          cwd=cwd, timeout=120, **streams)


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


@pytest.mark.parametrize("extra, flags, expected", [
    (NOT_UTF8, [], WITH_NOT_UTF8), (LINKS, [], WITH_LINKS),
    (LINKS, ["--follow-links", "--count-links"], FOLLOWED)], ids=["not-utf8", "links", "followed"])
@pytest.mark.parametrize("given, top", [(False, 1), (True, 7)], ids=["default-dir", "given-dir"])
def test_report(tree, tmp_path, extra, flags, expected, given, top):
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    root = tree({**LAYOUT, **extra})
    # Without distributed: the command runs in this process unless told otherwise.
    result = pelmor(*([root] if given else []), "--top", str(top), *flags,
                    prelude=HIDE.format(name="distributed"), cwd=root)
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


DASK_MISSING = "needs Dask's distributed, which is not installed: pip install distributed"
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
    (["--plot", ""], None, 2, "pelmor: --plot needs a file name"),
    (["--plot", "{tmp}/sizes.jpg"], None, 2,
     "pelmor: --plot {tmp}/sizes.jpg: the name must end in .png, .svg or .pdf"),
    (["--plot", "{tmp}/missing/sizes.png"], None, 2,
     "pelmor: --plot {tmp}/missing/sizes.png: no such directory"),
    (["--plot", "{tmp}/dir.svg"], None, 2, "pelmor: --plot {tmp}/dir.svg: is a directory"),
    (["--top", "2.5"], None, 2, "pelmor: argument --top: invalid int value: '2.5'"),
    (["\x1b[2J\n"], None, 1, "\\e[2J\\n: does not exist"),
    (["--plot", "a\x1b.jpg"], None, 2,
     "pelmor: --plot a\\e.jpg: the name must end in .png, .svg or .pdf"),
    (["{tmp}/missing"], None, 1, "{tmp}/missing: does not exist"),
    (["--depth", "0"], None, 2, "pelmor: --depth must be at least 1"),
    (["--exclude-from", "{tmp}/missing"], None, 2,
     "pelmor: --exclude-from {tmp}/missing: No such file or directory"),
    (["--workers", "2", "-x"], None, 2,
     "pelmor: --workers and --scheduler survey as libpelmor.populate_data counts (links followed, "
     "each hard link counted): --depth, --disk-usage, --one-file-system and --exclude need a "
     "survey in this process"),
    (["-o", "{tmp}/missing/tree.json"], None, 2, "pelmor: -o {tmp}/missing/tree.json: no such directory"),
    (["-o", "{tmp}/tree.json", "--workers", "2"], None, 2,
     "pelmor: -o writes the export alone, in this process: not with --workers, --scheduler or --plot"),
    (["{tree}/missing", "-o", "{tmp}/tree.json"], None, 1, "{tree}/missing: does not exist"),
    (["-L", "{tree}"], None, 1, "{tree}/bad/loop: cannot access: Too many levels of symbolic "
                                "links\nwarning: partial results follow"),
]


@pytest.mark.parametrize("args, hide, status, message", ERRORS,
                         ids=[" ".join(row[0]).replace("{", "").replace("}", "") for row in ERRORS])
def test_errors(tree, tmp_path, args, hide, status, message):
    if hide == "distributed?":
        pytest.importorskip("distributed")
        hide = None
    root = tree({"a": b"xx", "bad/loop": symlink("loop"), "good/b": b"yyy"})
    (tmp_path / "bad.json").write_text('{"addr": "tcp://h:1"}')
    (tmp_path / "dir.svg").mkdir()
    given = dict(tmp=str(tmp_path), tree=root, port=unused_port())
    result = pelmor(*(a.format(**given) for a in args),
                    prelude=HIDE.format(name=hide) if hide else "")
    assert (result.returncode, result.stderr) == (status, message.format(**given) + "\n")
    if status == 1 and "partial" in message:
        assert fields(sections(result.stdout)[""]) == [(root,), ("files", "2"), ("total", "5 B (5 bytes)")]
    else:
        assert result.stdout == ""


# The walk tells the test it has begun, then waits for a byte before it walks. Like the engine's
# walk, the wait lets go of the GIL and ends in KeyboardInterrupt on Ctrl-C.
# The walk held until the test lets it go. The hold looks at its gate in short waits, between
# which a signal's handler runs: Ctrl-C may reach the progress line's thread instead of this
# one, and would then never end a read that blocks (a CI run hung so, once).
HOLD = """
import os, select
from pelmor import _engine
walk = _engine.walk
def held(root, **options):
    os.write({ready}, b".")
    while not select.select([{gate}], [], [], 0.05)[0]:
        pass
    os.read({gate}, 1)
    return walk(root, **options)
_engine.walk = held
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
    """The walk is held until it has begun; then Ctrl-C, or the walk goes on to its report."""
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
        output = b""
        if interrupt:
            if terminal:
                os.write(out, b"\x03")
            else:
                os.kill(pid, signal.SIGINT)
        else:
            os.write(gate_w, b".")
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
    lines = screen(text)
    if interrupt:  # after the terminal's echo of Ctrl-C, the message alone
        assert status == 130 and lines == ["^Cinterrupted" if terminal else "interrupted"]
    else:
        assert status == 0
        head = [root, "  files  9", "  total  94.3 KiB (96,612 bytes)"]
        assert lines[:3] == head if terminal else lines[lines.index(root):][:3] == head


# (a name, as the report shows it): each a top-level directory of the root holding a file of its
# own name, and a link loop beside it; the root has the name too.
HOSTILE = [
    (b"t\x1b]0;pwned\x07", r"t\e]0;pwned\a"),
    (b"clear\x1b[2J", r"clear\e[2J"),
    (b"forged\n  99.0 GiB  row", r"forged\n  99.0 GiB  row"),
    (b"cr\rback\x08\x7f", r"cr\rback\b\x7f"),
    ("csi\u009b31m".encode(), r"csi\u009b31m"),
    ("rlo\u202etxt.exe\u2066".encode(), r"rlo\u202etxt.exe\u2066"),
    (b"bad\xff", r"bad\xff"),
    (b"bad\\xff", r"bad\\xff"),
]
# What a terminal would obey: C0 but the newline, DEL, C1 and bidi controls.
OBEYED = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


@pytest.mark.parametrize("name, shown", HOSTILE, ids=[shown for _, shown in HOSTILE])
def test_hostile_names(tree, name, shown):
    """Escaped in the report and its failure lines, one text for one name; exact in JSON."""
    root = tree({name + b"/" + name: b"x" * 5, name + b"/loop": symlink("loop")},
                name=os.fsdecode(name))
    text = pelmor(root, "-L", text=False)
    out, err = text.stdout.decode(), text.stderr.decode()  # strictly UTF-8
    assert text.returncode == 1
    assert not OBEYED.search(out + err), (out, err)
    label = root.replace(os.fsdecode(name), shown)
    assert err == (f"{label}/{shown}/loop: cannot access: Too many levels of symbolic links\n"
                   "warning: partial results follow\n")
    assert out.splitlines()[0] == label
    assert sections(out)["largest files"] == [f"         5 B  {shown}/{shown}"]
    assert sections(out)["top-level directories"] == [f"         5 B  100.0%  {shown}/"]

    found = json.loads(pelmor(root, "--json", "-L").stdout)
    name_of = pelmor_package.name_from_json
    assert name_of(found["root"], found["root_escaped"]) == os.fsencode(root)
    assert [name_of(e["name"], e["name_escaped"]) for e in found["largest"]] == [name + b"/" + name]
    assert [name_of(e["name"], e["name_escaped"]) for e in found["top_level"]] == [name]
    assert [name_of(e["path"], e["path_escaped"]) for e in found["failures"]] == [name + b"/loop"]


def test_json_has_the_fields_of_the_report(tree):
    root = tree({**LAYOUT, **NOT_UTF8, "bad/loop": symlink("loop")})
    result = pelmor(root, "--json", "--top", "3", "-L", "--depth", "2")
    assert result.returncode == 1 and "partial" not in result.stderr
    found = json.loads(result.stdout)
    assert (found["schema"], found["schema_version"], found["pelmor_version"]) == (
        "pelmor-survey", 2, pelmor_package.__version__)
    assert (found["root"], found["options"]) == (root, {
        "top": 3, "depth": 2, "follow_links": True, "count_links": False, "disk_usage": False,
        "one_file_system": False, "exclude": [], "cluster": None})
    assert found["seconds"] >= 0 and found["started"].endswith("Z")
    assert (found["file_count"], found["total_bytes"], found["max_size"]) == (10, 96_617, 70_000)
    assert [(e["name"], e["size"], e["records"]) for e in found["largest"]] == [
        ("top.bin", 70_000, 1), ("src/x/deep.dat", 20_000, 1), ("docs/b", 3_500, 1)]
    assert [(e["kind"], e["name"], e["files"], e["bytes"]) for e in found["top_level"]] == [
        ("root", None, 2, 70_010), ("directory", "src", 5, 20_007),
        ("directory", "docs", 3, 6_600)]
    bins = [(b["low"], b["below"], b["files"], b["bytes"]) for b in found["histogram"]]
    assert bins[:3] == [(0, 1, 2, 0), (1, 4, 1, 2), (4, 16, 2, 15)]
    assert bins[-1] == (65_536, 262_144, 1, 70_000) and len(bins) == 10
    rows = [(d["path"], d["level"], d["files"], d["bytes"]) for d in found["directories"]]
    assert rows[0] == (".", 0, 10, 96_617) and rows.index(("src", 1, 5, 20_007)) + 1 == rows.index(
        ("src/x", 2, 1, 20_000))  # in walk order: a directory's own right after it
    assert sorted(rows[1:]) == [("bad", 1, 0, 0), ("docs", 1, 3, 6_600), ("empty", 1, 0, 0),
                                ("src", 1, 5, 20_007), ("src/x", 2, 1, 20_000)]
    assert found["failures"] == [{"path": "bad/loop", "path_escaped": False, "status": -3,
                                  "cause": "cannot access: Too many levels of symbolic links"}]


def test_json_of_a_missing_root(tmp_path):
    result = pelmor(str(tmp_path / "missing"), "--json")
    assert (result.returncode, result.stderr) == (1, f"{tmp_path}/missing: does not exist\n")
    found = json.loads(result.stdout)
    assert (found["file_count"], found["largest"], found["failures"]) == (
        0, [], [{"path": ".", "path_escaped": False, "status": -1, "cause": "does not exist"}])


def closed(fd):
    return lambda: os.close(fd)


def read_end_closed():
    """A pipe's write end whose reader has gone."""
    r, w = os.pipe()
    os.close(r)
    return w


# Writes a line to standard error as soon as a progress line is made.
TELL_PROGRESS = """
import sys, pelmor._cli
class Told:
    def __init__(self, stream):
        stream.write("progress\\n")
    def __call__(self, *state):
        pass
    def close(self):
        pass
pelmor._cli.Progress = Told
"""
# (options for the run, extra arguments, exit status, standard error, what standard output has)
OUTPUTS = [
    (dict(stdout="/dev/full"), [], 1, "pelmor: cannot write the report: No space left on device\n",
     None),
    (dict(stdout=os.devnull + ":r"), [], 1, "pelmor: cannot write the report: Bad file descriptor\n",
     None),
    (dict(stdout="closed-pipe"), [], 1, "", None),
    (dict(preexec_fn=closed(1)), [], 1, "pelmor: standard output is closed\n", None),
    (dict(preexec_fn=closed(2)), [], 0, None, "  files  2"),
    (dict(env={**os.environ, "PYTHONIOENCODING": "ascii"}), [], 0, "", r"\\u00e9"),
    (dict(prelude=TELL_PROGRESS), ["--version"], 0, "", "pelmor " + r"\d+\.\d+"),
    (dict(prelude=TELL_PROGRESS, quiet=False), [], 0, "progress\n", "  files  2"),
    (dict(prelude=TELL_PROGRESS), [], 0, "", "  files  2"),
    (dict(stdout="/dev/full"), ["--version"], 1,
     "pelmor: cannot write the report: No space left on device\n", None),
    (dict(prelude="import os, pelmor._cli\nos.chdir({root!r})\nos.rmdir({root!r})\n"), ["."], 1,
     ".: does not exist\n", None),
]


@pytest.mark.parametrize("options, args, status, stderr, stdout", OUTPUTS,
                         ids=["full", "read-only", "closed-pipe", "no-stdout", "no-stderr", "ascii",
                              "version", "progress", "quiet", "version-full", "cwd-removed"])
def test_output_failures_and_modes(tree, options, args, status, stderr, stdout):
    root = tree({"é": b"xx", "sub/a": b"yyy"})
    if "rmdir" in options.get("prelude", ""):
        root = tree({})
        options["prelude"] = options["prelude"].format(root=root)
        args = args[:]
    target = options.pop("stdout", None)
    if target == "closed-pipe":
        fd = read_end_closed()
    elif target is not None:
        path, _, mode = target.partition(":")
        fd = os.open(path, os.O_RDONLY if mode == "r" else os.O_WRONLY)
    if target is not None:
        options["stdout"] = fd
    try:
        result = pelmor(*(args if args == ["."] else [root, *args]), **options)
    finally:
        if target is not None:
            os.close(fd)
    assert result.returncode == status, result.stderr
    assert stderr is None or result.stderr == stderr
    assert "Traceback" not in (result.stderr or "")
    if stdout is not None:
        assert re.search(stdout, result.stdout), result.stdout


@pytest.mark.parametrize("suffix, magic", [("png", b"\x89PNG"), ("svg", b"<?xml"), ("pdf", b"%PDF")])
def test_plot_in_the_format_of_its_suffix(tree, tmp_path, suffix, magic):
    """Also where the root's name would be TeX to matplotlib."""
    pytest.importorskip("matplotlib")
    path = tmp_path / f"sizes.{suffix.upper()}"
    result = pelmor(tree(LAYOUT, name="m$x^$"), "--plot", str(path))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.endswith(f"\nhistogram drawn to {path}\n")
    assert path.read_bytes().startswith(magic)


@pytest.mark.parametrize("locale", [{}, {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}],
                         ids=["utf-8", "ascii-locale"])
def test_names_do_not_follow_the_locale(tree, locale):
    """A name's bytes decide how it is shown, not the locale that Python decodes them in."""
    root = tree({"é": b"x", b"\xe9": b"yy"})
    env = {**os.environ, **locale, "PYTHONIOENCODING": "utf-8"}
    found = json.loads(pelmor(root, "--json", env=env).stdout)
    assert sorted((e["name"], e["name_escaped"]) for e in found["largest"]) == [
        ("\\xe9", True), ("é", False)]
    assert sections(pelmor(root, env=env).stdout)["largest files"] == [
        "         2 B  \\xe9", "         1 B  é"]


def test_every_byte_reaches_a_pipe_that_does_not_block(tree):
    """A write to such a pipe takes what fits; the rest must follow, not be dropped."""
    names = {f"{i:03d}" + "n" * 240: b"x" * i for i in range(400)}  # some 120 kB of JSON
    root = tree(names)
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        child = subprocess.Popen([sys.executable, "-c", RUN, root, "--json", "--quiet", "--top",
                                  "400"], stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        w = None
        document = read(r)
        assert child.wait(timeout=60) == 0, child.stderr.read()
        child.stderr.close()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
    assert len(json.loads(document)["largest"]) == 400


def test_export_from_the_command(tree, tmp_path):
    """-o FILE writes the export alone: nothing on standard output, the failures on standard
    error as with the report, and the file is ncdu's format."""
    root = tree({"a": b"xx", "bad/loop": symlink("loop"), "good/b": b"yyy"})
    result = pelmor(root, "-L", "-o", str(tmp_path / "tree.json"))
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"{root}/bad/loop: cannot access: Too many levels of symbolic links\n")
    major, minor, meta, top = json.loads((tmp_path / "tree.json").read_text())
    assert (major, minor, meta["progname"], top[0]["name"]) == (1, 2, "pelmor", root)


@pytest.mark.parametrize("depth", ["1", "3"])
def test_a_file_is_its_own_report(tree, depth):
    """As du FILE: the one file, with no table of directories."""
    root = tree(LAYOUT)
    result = pelmor(os.path.join(root, "top.bin"), "--depth", depth)
    assert (result.returncode, result.stderr) == (0, "")
    found = sections(result.stdout)
    assert fields(found[""])[1:] == [("files", "1"), ("total", "68.4 KiB (70,000 bytes)")]
    assert list(found) == ["", "largest files", "size distribution"]
    assert fields(found["largest files"]) == [("68.4 KiB", "top.bin")]
