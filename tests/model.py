"""The walk rules of populate_data, stated in plain Python as the reference for the tests.

1. A root that does not exist (or a path through a non-directory) gives -1; another status
   error gives -3; a root that is not a directory after following links gives -2.
2. The walk is depth-first pre-order, each directory's entries in the order the system lists
   them, a subdirectory's contents right after its entry. A directory that cannot be opened
   for lack of permission, the root included, is skipped silently.
3. An entry is what its listing says it is; where the listing gives no type, or says "regular
   file", it is what it is when measured (lstat). A regular file is recorded under its path
   below the root. A symbolic link is followed for its type: a link to a regular file is
   recorded under its target's real path relative to the real root (starting "../" when the
   target lies outside); a dangling link and a link to anything else are passed over, and
   never descended into.
4. Any other error ends the walk with -3: a link loop, a file that vanished, an entry that
   cannot be measured because its directory can be listed but not searched. (There a
   subdirectory that the listing types as one is not measured but opened, which permission
   refuses: it is skipped.)

Like the module, the model reaches every directory from its parent's descriptor and measures
every entry from its directory's, so no path it uses grows with the depth: a tree without links
has no depth limit. It holds the descriptors of the nearest directories on its way down, and
climbs back to the others through "..". Only a link whose target leaves the root is named
through a path, the root's real path; the README states the module's limit there.
"""

from __future__ import annotations

import errno
import os
import stat

ABSENT = (errno.ENOENT, errno.ENOTDIR)
MAX_LINKS = 40  # links followed for one target, as the system allows
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
KEEP_OPEN = 16  # directory descriptors the walk holds, however deep it goes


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
    try:
        root_fd = os.open(root, _DIR_FLAGS)
    except PermissionError:
        return 0, records
    except OSError:
        return -3, records
    try:
        _walk(root_fd, _linkNamer(root, root_fd), records)
    except _FsError:
        return -3, records
    finally:
        os.close(root_fd)
    return 0, records


# What one entry of a listing gives.
DIR, FAIL = object(), object()


def _walk(root_fd, link_name, records):
    """Appends the records below the directory open on `root_fd`, in walk order; raises _FsError
    at the first failure, with the records before it appended."""
    # Each directory on the path walked: its path below the root, the outcomes of its entries
    # still to take (each looked at while the directory was open), its identity and, for the
    # nearest KEEP_OPEN, its descriptor.
    first = os.dup(root_fd)
    path = [[b"", iter(_outcomes(first, b"", link_name)), os.fstat(first), first]]
    try:
        while path:
            rel, todo, _, fd = path[-1]
            outcome = next(todo, None)
            if outcome is None:
                path.pop()
                if path and path[-1][3] is None:
                    # Back through "..": the directory we leave was searched, as we went below
                    # it, so this needs no path and has no depth limit.
                    parent = os.open(b"..", _DIR_FLAGS, dir_fd=fd)
                    path[-1][3] = parent
                    assert os.path.samestat(os.fstat(parent), path[-1][2]), "the tree moved"
                os.close(fd)
                continue
            if outcome is FAIL:
                raise _FsError
            kind, name, size = outcome
            if kind is not DIR:
                records.append((name, size))
                continue
            try:
                child = os.open(name, _DIR_FLAGS | os.O_NOFOLLOW, dir_fd=fd)
            except PermissionError:
                continue  # closed to us: skipped
            except OSError as e:
                raise _FsError from e
            path.append([rel + name + b"/", None, os.fstat(child), child])
            path[-1][1] = iter(_outcomes(child, rel + name + b"/", link_name))
            if len(path) > KEEP_OPEN and path[-KEEP_OPEN - 1][3] is not None:
                os.close(path[-KEEP_OPEN - 1][3])
                path[-KEEP_OPEN - 1][3] = None
    finally:
        for level in path:
            if level[3] is not None:
                os.close(level[3])


def _outcomes(fd, rel, link_name):
    """The entries of the directory open on `fd` (at `rel` below the root), in listing order:
    (kind, name, size) for a record or a directory, and FAIL at the first failure (nothing after
    it is looked at). Passed-over entries give nothing."""
    try:
        with os.scandir(fd) as listing:
            entries = list(listing)
    except OSError:
        return [FAIL]
    out = []
    for entry in entries:
        try:
            outcome = _look(fd, rel, entry, link_name)
        except (OSError, _FsError):
            out.append(FAIL)
            break
        if outcome is not None:
            out.append(outcome)
    return out


def _look(fd, rel, entry, link_name):
    """What `entry` of the directory open on `fd` gives: a record, a directory, or None."""
    name = os.fsencode(entry.name)  # a listing by descriptor gives str names
    # Where the listing gives no type, these ask lstat, which fails in a directory that can be
    # listed but not searched.
    if entry.is_dir(follow_symlinks=False):
        mode = stat.S_IFDIR
    elif entry.is_symlink():
        mode = stat.S_IFLNK
    elif entry.is_file(follow_symlinks=False):
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)  # what it is now
        mode = st.st_mode
        if stat.S_ISREG(mode):
            return ("file", rel + name, st.st_size)
    else:
        return None  # devices, pipes, sockets
    if stat.S_ISDIR(mode):
        return (DIR, name, None)
    if not stat.S_ISLNK(mode):
        return None
    try:
        target = os.stat(name, dir_fd=fd)
    except OSError as e:
        if e.errno in ABSENT:
            return None  # dangling
        raise
    if not stat.S_ISREG(target.st_mode):
        return None
    return ("link", link_name(fd, rel, name), target.st_size)


class _linkNamer:
    """Names a link to a file by its target's real path, relative to the real root."""

    def __init__(self, root, root_fd):
        self.root = root
        self.root_fd = root_fd
        self.real_root = None  # components, made when a target first leaves the root

    def root_parts(self):
        if self.real_root is None:
            real = os.path.realpath(self.root)
            try:
                if not os.path.samestat(os.stat(real), os.fstat(self.root_fd)):
                    raise _FsError  # the root's real path cannot be told
            except OSError as e:
                raise _FsError from e
            self.real_root = [p for p in real.split(b"/") if p]
        return self.real_root

    def __call__(self, fd, rel, name):
        """The name of link `name` in the directory open on `fd`, which lies at `rel` below the
        root. Resolves it as realpath does, one component at a time from descriptors."""
        below = True  # `parts` is a path below the root, else an absolute one
        parts = [p for p in rel.split(b"/") if p]
        pending = [name]  # still to resolve, the next one last
        links = 0
        here = os.dup(fd)
        try:
            while pending:
                part = pending.pop()
                if part in (b"", b"."):
                    continue
                if part == b"..":
                    if below and not parts:
                        below, parts = False, list(self.root_parts())
                    if parts:
                        parts.pop()
                    here = _step(here, b"..")
                    continue
                st = os.stat(part, dir_fd=here, follow_symlinks=False)
                if stat.S_ISLNK(st.st_mode):
                    links += 1
                    if links > MAX_LINKS:
                        raise _FsError
                    text = os.readlink(part, dir_fd=here)
                    if text.startswith(b"/"):
                        below, parts = False, []
                        here = _step(here, b"/")
                    pending.extend(reversed(text.split(b"/")))
                    continue
                parts.append(part)
                if pending:
                    here = _step(here, part)
        finally:
            os.close(here)
        if below:
            return b"/".join(parts)
        root = self.root_parts()
        common = 0
        while common < min(len(parts), len(root)) and parts[common] == root[common]:
            common += 1
        return b"/".join([b".."] * (len(root) - common) + parts[common:])


def _step(fd, name):
    """Opens directory `name` (or "/") from `fd`, closing `fd`."""
    try:
        return os.open(name, _DIR_FLAGS, dir_fd=fd)
    finally:
        os.close(fd)
