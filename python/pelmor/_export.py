"""The command's `-o FILE`: the tree's export in ncdu's JSON format, which ncdu and gdu browse
(`ncdu -f FILE`, `gdu -f FILE`), written to a file or to standard output."""

from __future__ import annotations

import os
import stat
import sys
import tempfile
from typing import Any, Mapping, NamedTuple, Tuple

from ._survey import Failure, _walk_failure


class Exported(NamedTuple):
    """What the survey counts by the export's options, and the failures the walk passed."""

    file_count: int
    total_bytes: int
    failures: Tuple[Failure, ...]


def write(path_or_dash: str, root: bytes, options: Mapping[str, Any]) -> Exported:
    """Write the export of the tree at `root` to the file `path_or_dash`, or to standard output
    for "-", walking it by the survey's `options` (follow_links, count_links, disk_usage,
    one_file_system, exclude; other keys are ignored), and return what the survey counts.

    A file is written whole or not at all: the export goes to a new file beside it, which
    replaces it only once complete (a file there keeps its permission bits; a new one has those
    of the umask). A path to something else than a regular file, as a pipe or /dev/stdout, is
    written as it goes. Raises OSError when the root cannot be walked or the output takes no
    more (with the file left as it was), and KeyboardInterrupt as the survey does."""
    if path_or_dash == "-":
        sys.stdout.flush()
        return _export(sys.stdout.fileno(), root, options, "<stdout>")
    path = os.path.realpath(path_or_dash) if os.path.islink(path_or_dash) else path_or_dash
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
        try:
            return _export(fd, root, options, path_or_dash)
        finally:
            os.close(fd)
    folder, name = os.path.split(path)
    fd, part = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder or ".")
    try:
        try:
            os.fchmod(fd, stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~_umask())
            exported = _export(fd, root, options, path_or_dash)
        finally:
            os.close(fd)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise
    return exported


def _export(fd: int, root: bytes, options: Mapping[str, Any], shown: str) -> Exported:
    from . import _engine

    try:
        result = _engine.export_ncdu(
            root, fd, follow_links=bool(options.get("follow_links", False)),
            count_links=bool(options.get("count_links", False)),
            disk_usage=bool(options.get("disk_usage", False)),
            one_file_system=bool(options.get("one_file_system", False)),
            exclude=[os.fsencode(p) for p in options.get("exclude", ())])
    except OSError as e:
        if e.filename is None:  # the output's: named as the caller named it
            raise OSError(e.errno, e.strerror, shown) from None
        raise
    return Exported(result["files"], result["bytes"],
                    tuple(_walk_failure(*f) for f in result["failures"]))


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
