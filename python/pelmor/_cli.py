"""The command `pelmor`: the report of a directory tree (or of one file), counted as du counts
it, surveyed in one walk in this process, on a LocalCluster, or on a running Dask cluster; as
text for people or as JSON for programs.

    pelmor [DIR] [--top N] [--depth N] [--json | -o FILE] [--plot FILE] [--quiet]
           [-L] [-l] [--disk-usage] [-x] [--exclude PATTERN]... [--exclude-from FILE]
           [--workers N | --scheduler ADDRESS]

Exit status: 0 when everything was read; 1 when the directory is missing, when anything could
not be read (each is named on standard error with its cause, and the report of the rest
follows), when the plot or the report cannot be written, or when standard output is closed; 2
for a usage error (one line on standard error); 130 on Ctrl-C.
"""

from __future__ import annotations

import argparse
import errno
import importlib
import io
import os
import select
import signal
import sys
from typing import IO, Any, List, NoReturn, Optional, TextIO

from . import _survey
from ._names import UNSHOWN, escaped, safe_line
from ._progress import Progress
from ._usage import Usage
from .report import PLOT_FORMATS, plot, plot_format, print_report


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Usage(message)

    def _print_message(self, message: str, file: Any = None) -> None:
        # --help and --version, to standard output: a failure to write them is told too.
        if not message:
            return
        if file is None:
            say("pelmor: standard output is closed")
            raise SystemExit(1)
        failed = write(file, message)
        if failed is not None:
            raise SystemExit(failed)


class Formatter(argparse.HelpFormatter):
    """argparse's layout of --help at the width it would take, found without shutil: argparse
    imports shutil (and the compression modules shutil imports) for every parser it makes,
    which is a twentieth of a run on a small tree."""

    def __init__(self, prog: str) -> None:
        try:
            width = int(os.environ.get("COLUMNS", ""))
        except ValueError:
            width = 0
        if width <= 0:
            try:
                width = os.get_terminal_size(sys.__stdout__.fileno()).columns
            except (AttributeError, ValueError, OSError):
                width = 0
        super().__init__(prog, width=(width or 80) - 2)


class VersionAction(argparse.Action):
    """--version, with the version read from the installed metadata only when asked for."""

    def __call__(self, parser, namespace, values, option_string=None):
        from ._version import version

        parser._print_message(f"pelmor {version()}\n", sys.stdout)
        parser.exit()


def parser() -> Parser:
    p = Parser(prog="pelmor", formatter_class=Formatter, description="The report of a directory tree, counted as du counts "
               "it: files, total, the largest files, the largest directories and the size "
               "histogram.")
    p.add_argument("directory", nargs="?", default=".",
                   help="the tree to survey, or one file (default: .)")
    p.add_argument("--top", type=int, default=10, metavar="N",
                   help="how many of the largest files and directories to list (default: 10)")
    p.add_argument("-d", "--depth", type=int, default=1, metavar="N",
                   help="how many levels of directories to total: 1 lists the top-level "
                   "directories, more a tree of the largest (default: 1)")
    p.add_argument("-L", "--follow-links", action="store_true",
                   help="count a link to a file under its target's name (default: links are "
                   "not followed)")
    p.add_argument("-l", "--count-links", action="store_true",
                   help="count each hard link of a file (default: a file counts once)")
    p.add_argument("--disk-usage", action="store_true",
                   help="count the blocks files take on the disk instead of their lengths")
    p.add_argument("-x", "--one-file-system", action="store_true",
                   help="enter no directory on another file system than the root's")
    p.add_argument("--exclude", action="append", default=[], metavar="PATTERN",
                   help="leave out what matches the glob, by its name or its path below the "
                   "root (repeatable)")
    p.add_argument("--exclude-from", metavar="FILE",
                   help="leave out what matches a glob of FILE, one a line")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true",
                     help="print the survey as one JSON document (docs/json.md) instead of the report")
    out.add_argument("-o", "--export", metavar="FILE",
                     help="instead of the report, write the tree in ncdu's JSON export format to "
                     "FILE (- for standard output), for ncdu -f and gdu -f to browse")
    p.add_argument("--plot", metavar="FILE", help="also draw the size histogram to this PNG, SVG "
                   "or PDF file, by its suffix (needs matplotlib)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    p.add_argument("--version", action=VersionAction, nargs=0, help="show program's version number and exit")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="survey on a LocalCluster of N worker processes (needs distributed)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="survey on a running cluster: its scheduler's address "
                       "(tcp://host:8786) or its scheduler file")
    return p


def say(line: str, stream: Optional[TextIO] = None) -> None:
    """A line on standard error, where there is one that takes it."""
    stream = stream or sys.stderr
    if stream is None:
        return
    try:
        stream.write(line + "\n")
        stream.flush()
    except (OSError, ValueError):
        pass


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command; returns its exit status."""
    for stream in (sys.stdout, sys.stderr):  # what the terminal cannot show comes as escapes
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors=UNSHOWN)
    try:
        return _main(argv)
    except Usage as error:
        say(f"pelmor: {safe_line(str(error))}")
        return 2
    except KeyboardInterrupt:
        say("interrupted")
        return 130


def _interrupt_quietly(signum, frame) -> None:
    """Ctrl-C with a cluster: the command says its own end, in one line, and what the cluster's
    threads log as their calls are cancelled (a traceback, with some releases) is no news."""
    import logging

    logging.disable(logging.CRITICAL)
    raise KeyboardInterrupt


def check_writable(option: str, path: str) -> None:
    """A file an option writes, as a usage error where it cannot be."""
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise Usage(f"{option} {path}: no such directory")
    if os.path.isdir(path):
        raise Usage(f"{option} {path}: is a directory")
    if not os.access(path if os.path.exists(path) else folder, os.W_OK):
        raise Usage(f"{option} {path}: cannot be written")


def check_plot(path: str) -> None:
    """The plot's file as a usage error, before the scan, where it cannot be written."""
    if not path:
        raise Usage("--plot needs a file name")
    if plot_format(path) is None:
        raise Usage(f"--plot {path}: the name must end in "
                    f"{', '.join('.' + f for f in PLOT_FORMATS[:-1])} or .{PLOT_FORMATS[-1]}")
    check_writable("--plot", path)
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        raise Usage("--plot needs matplotlib: pip install matplotlib") from None


def exclusions(args: argparse.Namespace) -> List[bytes]:
    """The globs of --exclude and --exclude-from, as bytes: any name the command line or a file
    can carry."""
    patterns = [os.fsencode(p) for p in args.exclude]
    if args.exclude_from is not None:
        try:
            with open(args.exclude_from, "rb") as source:
                lines = source.read().splitlines()
        except OSError as error:
            raise Usage(f"--exclude-from {args.exclude_from}: {error.strerror or error}") from None
        patterns += [line for line in lines if line]
    return patterns


def _main(argv: Optional[List[str]]) -> int:
    args = parser().parse_args(argv)
    if args.top < 1:
        raise Usage("--top must be at least 1")
    if args.depth < 1:
        raise Usage("--depth must be at least 1")
    exclude = exclusions(args)
    on_cluster = args.workers is not None or args.scheduler is not None
    if on_cluster and (args.depth > 1 or args.disk_usage or args.one_file_system or exclude):
        raise Usage("--workers and --scheduler survey as libpelmor.populate_data counts (links "
                    "followed, each hard link counted): --depth, --disk-usage, "
                    "--one-file-system and --exclude need a survey in this process")
    if args.export is not None:
        if on_cluster or args.plot is not None:
            raise Usage("-o writes the export alone, in this process: not with --workers, "
                        "--scheduler or --plot")
        if not args.export:
            raise Usage("-o needs a file name (- for standard output)")
        if args.export != "-":
            check_writable("-o", args.export)
        return export(args, exclude)
    cluster_errors: tuple = ()
    if on_cluster:  # the cluster's checks, only where one is asked for
        from . import _connect
        cluster_errors = (_survey.ClusterError,)
    if args.workers is not None:
        _connect.check_workers(args.workers)
    if args.plot is not None:  # told before the scan, which may take long
        check_plot(args.plot)
    address = _connect.scheduler_address(args.scheduler) if args.scheduler is not None else None
    out = sys.stdout
    if out is None:
        say("pelmor: standard output is closed")
        return 1

    progress = client = cluster = None
    try:
        if args.workers is not None or address is not None:
            if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                signal.signal(signal.SIGINT, _interrupt_quietly)
            client, cluster = _connect.open_cluster(args.workers, address)
            # The client's own account of a scheduler that went away (its tries to reconnect,
            # and its giving up) comes from the command, in one line.
            import logging

            logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
        # The progress line from the survey on: the cluster's start or its answer is not a part.
        progress = None if args.quiet or sys.stderr is None else Progress(sys.stderr)
        root = os.fsencode(args.directory)  # bytes: any name the command line can carry
        try:
            found = _survey.survey(root, top=args.top, client=client, progress=progress,
                                   depth=args.depth, follow_links=args.follow_links or on_cluster,
                                   count_links=args.count_links or on_cluster,
                                   disk_usage=args.disk_usage, one_file_system=args.one_file_system,
                                   exclude=exclude)
        except cluster_errors as error:  # one line, as a cluster that cannot be reached
            raise Usage(str(error)) from None
        except Exception:
            if not on_cluster or _connect.connected(client):
                raise
            # The scheduler went away mid-survey: what the client's comms raise, and what it
            # logs as it gives up, is no news.
            logging.disable(logging.CRITICAL)
            at = f" at {safe_line(address)}" if address is not None else ""
            say(f"pelmor: the scheduler{at} stopped answering during the survey")
            return 1
    finally:
        if progress is not None:
            progress.close()
        if on_cluster:
            _connect.close(client, cluster)

    label = escaped(found.root)
    for failure in found.failures:
        where = label if failure.path == "." else os.path.join(label, escaped(failure.path))
        say(f"{where}: {failure.cause}")
    missing = any(f.path == "." and f.status in (-1, -2) for f in found.failures)
    status = 1 if found.failures else 0
    if missing and not args.json:
        return status
    if found.failures and not args.json:
        say("warning: partial results follow")
    if args.json:
        text = found.to_json() + "\n"
    else:
        report = io.StringIO()
        print_report(found, args.top, report)
        text = report.getvalue()
    failed = write(out, text)
    if failed is not None:
        return failed
    if args.plot is not None and not missing:
        try:
            plot(args.plot, found)
        except OSError as error:
            say(f"pelmor: --plot {escaped(args.plot)}: {error.strerror or error}")
            return 1
        if not args.json:
            failed = write(out, f"\nhistogram drawn to {escaped(args.plot)}\n")
    return status if failed is None else failed


def export(args: argparse.Namespace, exclude: List[bytes]) -> int:
    """-o FILE: the export alone; failures on standard error, as with the report."""
    from . import _export

    options = {"follow_links": args.follow_links, "count_links": args.count_links,
               "disk_usage": args.disk_usage, "one_file_system": args.one_file_system,
               "exclude": exclude}
    root = os.fsencode(args.directory)
    label = escaped(args.directory)
    try:
        exported = _export.write(args.export, root, options)
    except OSError as error:
        if error.filename != root:  # the output's
            say(f"pelmor: cannot write the export: {error.strerror or error}")
        elif error.errno == errno.ENOENT:
            say(f"{label}: does not exist")
        elif error.errno == errno.ENOTDIR:
            say(f"pelmor: -o: {label}: is not a directory (ncdu's format holds a tree)")
        else:
            say(f"{label}: cannot read directory: {error.strerror or error}")
        return 1
    for failure in exported.failures:
        where = label if failure.path == "." else os.path.join(label, escaped(failure.path))
        say(f"{where}: {failure.cause}")
    return 1 if exported.failures else 0


def write(out: IO[str], text: str) -> Optional[int]:
    """Writes text to standard output, every byte of it; the exit status when that failed,
    after one line on standard error (none for a reader that went away, as in pelmor | head).
    The bytes go to the descriptor directly: a text stream's write may drop what a short write
    left (a disk that fills up, a pipe that is not blocking) and say nothing."""
    try:
        out.flush()
        try:
            fd = out.fileno()
        except (AttributeError, OSError, ValueError):  # not a file: a caller's own stream
            out.write(text)
            out.flush()
            return None
        data = memoryview(text.encode(getattr(out, "encoding", None) or "utf-8", UNSHOWN))
        while data:
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                select.select([], [fd], [])
        return None
    except BrokenPipeError:
        pass
    except OSError as error:
        say(f"pelmor: cannot write the report: {error.strerror or error}")
    try:  # what is left of the output goes nowhere, so that the interpreter's own flush at
        # exit does not fail again
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
    except (OSError, ValueError):
        pass
    return 1


def run() -> None:
    """The entry point of the installed command."""
    sys.exit(main())
