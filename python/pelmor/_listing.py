"""One directory's listing, read with the walk's rules: its regular files as records, and its
subdirectories in listing order.

populate_data of a directory walks everything below it, so where a part takes a directory's
own files without its subtrees, they are read here, as the walk records them: a file under its
path, a link to a regular file under its target's real path relative to the real root ("../x"
for a target outside the root). Dangling links and links to anything else are passed over.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import List, Tuple

ABSENT = (errno.ENOENT, errno.ENOTDIR)  # what a path that does not exist gives


def root_status(root: bytes) -> int:
    """What populate_data(root) gives before it walks: 0 for a directory, -1 for a path that
    does not exist, -2 for one that is not a directory, -3 for any other error."""
    try:
        st = os.stat(root)
    except OSError as error:
        return -1 if error.errno in ABSENT else -3
    return 0 if stat.S_ISDIR(st.st_mode) else -2


def join(rel: bytes, name: bytes) -> bytes:
    return rel + b"/" + name if rel else name


def entries(root: bytes, rel: bytes) -> Tuple[int, List[os.DirEntry]]:
    """The status and the entries of the directory rel below root. A directory closed to the
    caller has none, as the walk skips it; one that vanished gives -1, another error -3."""
    try:
        with os.scandir(os.path.join(root, rel) if rel else root) as found:
            return 0, list(found)
    except PermissionError:
        return 0, []
    except OSError as error:
        return (-1 if error.errno in ABSENT else -3), []


def split(found: List[os.DirEntry]) -> Tuple[List[bytes], List[os.DirEntry]]:
    """The names of the real directories among the entries, and the other entries."""
    subdirectories, others = [], []
    for entry in found:
        try:
            is_dir = entry.is_dir(follow_symlinks=False)
        except OSError:
            is_dir = False
        if is_dir:
            subdirectories.append(entry.name)
        else:
            others.append(entry)
    return subdirectories, others


def records(root: bytes, rel: bytes, others: List[os.DirEntry]) -> Tuple[int, List[Tuple[bytes, int]]]:
    """The records of a directory's entries that are not directories. An entry that cannot be
    measured (a link that loops, a target below a directory closed to the caller, a file that
    vanished) is left out and makes the status -3, as it would end the walk; the others are
    still recorded."""
    prefix = rel + b"/" if rel else b""
    real_root = None
    status = 0
    found: List[Tuple[bytes, int]] = []
    for entry in others:
        try:
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(st.st_mode):
                found.append((prefix + entry.name, st.st_size))
            elif stat.S_ISLNK(st.st_mode):
                try:
                    target = os.stat(entry.path)
                except OSError as error:
                    if error.errno in ABSENT:  # dangling: passed over
                        continue
                    raise
                if stat.S_ISREG(target.st_mode):
                    if real_root is None:
                        real_root = os.path.realpath(root)
                    name = os.path.relpath(os.path.realpath(entry.path), real_root)
                    found.append((name, target.st_size))
        except OSError:
            status = -3
    return status, found
