"""The walk rules of populate_data, stated in plain Python as the reference for the tests.

1. A root that does not exist (or a path through a non-directory) gives -1; another status
   error gives -3; a root that is not a directory after following links gives -2.
2. The walk is depth-first pre-order, each directory's entries in the order the system lists
   them, a subdirectory's contents right after its entry. A directory that cannot be opened
   for lack of permission, the root included, is skipped silently.
3. A regular file is recorded under its path below the root. A symbolic link is followed for its
   type: a link to a regular file is recorded under its target's real path relative to the real
   root; a dangling link and a link to anything else are passed over, and never descended into.
4. Any other error (a link loop, a file that vanished) ends the walk with -3.
"""

from __future__ import annotations

import errno
import os
import stat

ABSENT = (errno.ENOENT, errno.ENOTDIR)


class _FsError(Exception):
    pass


def model_scan(root: bytes) -> tuple[int, list[tuple[bytes, int]]]:
    """Return (status, [(name, size), ...]) as populate_data(root) must leave the store."""
    records: list[tuple[bytes, int]] = []
    try:
        st = os.stat(root)
    except OSError as e:
        return (-1 if e.errno in ABSENT else -3), records
    if not stat.S_ISDIR(st.st_mode):
        return -2, records
    real_root = os.path.realpath(root)

    def walk(directory: bytes, rel: bytes) -> None:
        try:
            entries = list(os.scandir(directory))
        except PermissionError:
            return
        except OSError as e:
            raise _FsError from e
        for entry in entries:
            if entry.is_symlink():
                try:
                    target = os.stat(entry.path)
                except OSError as e:
                    if e.errno in ABSENT:
                        continue
                    raise _FsError from e
                if stat.S_ISREG(target.st_mode):
                    name = os.path.relpath(os.path.realpath(entry.path), real_root)
                    records.append((name, target.st_size))
            elif entry.is_dir(follow_symlinks=False):
                walk(entry.path, rel + entry.name + b"/")
            elif entry.is_file(follow_symlinks=False):
                try:
                    records.append((rel + entry.name, os.stat(entry.path).st_size))
                except OSError as e:
                    raise _FsError from e

    try:
        walk(root, b"")
    except _FsError:
        return -3, records
    return 0, records
