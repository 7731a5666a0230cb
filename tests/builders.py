"""Builders of the trees the tests scan, and their removal. Large trees are made through
directory descriptors (no path limit, no path lookups) and, where they are big, by several
processes at once: creating files is the slow part of most tests that need many."""

from __future__ import annotations

import os
import subprocess
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class symlink:
    """A symbolic link to `target`, as written (relative to the link's directory, or absolute)."""

    target: str | bytes


DIR = object()  # an empty directory
FIFO = object()  # a named pipe


def _fs(path):
    return os.fsencode(path)


def make_tree(root, layout):
    """Build the tree `layout` below `root` and return `root`.

    Keys are relative paths (str or bytes, "/"-separated); parents are made as needed.
    Values: bytes for a file with those contents, symlink(target), DIR or FIFO.

        {"a.txt": b"xyz", "sub/b": b"", "ln": symlink("a.txt"), "empty": DIR}

        root/
        ├── a.txt      3 bytes
        ├── ln -> a.txt
        ├── empty/
        └── sub/
            └── b      0 bytes
    """
    root = _fs(root)
    os.makedirs(root, exist_ok=True)
    for rel, value in layout.items():
        path = os.path.join(root, _fs(rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if value is DIR:
            os.makedirs(path, exist_ok=True)
        elif value is FIFO:
            os.mkfifo(path)
        elif isinstance(value, symlink):
            os.symlink(_fs(value.target), path)
        else:
            with open(path, "wb") as f:
                f.write(value)
    return os.fsdecode(root)


def _file(name, size, dir_fd):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
    try:
        os.ftruncate(fd, size)  # sparse: sizes cost no disk
    finally:
        os.close(fd)


def make_deep(root, depth, name="d", files=lambda level: {"f": level % 7}, bottom=None):
    """A chain of `depth` directories called `name`, one inside the other, below `root` (made).
    At each level i above the deepest (0 is root itself) go the files files(i) gives,
    {name: size}; in the deepest, those of `bottom`. Built through directory descriptors: the
    whole path may be far beyond PATH_MAX.

        root/            f (0 bytes)
        └── d/           f (1 byte)
            └── d/       ...
                └── d/   `bottom` (level `depth`)
    """
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth + 1):
            for file_name, size in (files(level) if level < depth else bottom or {}).items():
                _file(file_name, size, fd)
            if level == depth:
                break
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)
    return root


def sparse_files(directory, count, size=lambda i: i, name="f{:04d}"):
    """`count` files in `directory` (made), file i called name.format(i), of size(i) bytes."""
    os.makedirs(directory, exist_ok=True)
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(count):
            _file(name.format(i), size(i), dir_fd)
    finally:
        os.close(dir_fd)


_FILL = r"""
import os, sys
count = int(sys.argv[1])
for directory in sys.argv[2:]:
    os.makedirs(directory)
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(count):
        fd = os.open(f"f{i:04d}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
        os.ftruncate(fd, i)
        os.close(fd)
    os.close(dir_fd)
"""


def fill_dirs(directories, count, processes=8):
    """Makes each of `directories` with `count` files f0000, f0001, ..., file i of i bytes,
    shared out among several processes."""
    children = [
        subprocess.Popen([sys.executable, "-c", _FILL, str(count), *directories[k::processes]])
        for k in range(processes)
    ]
    assert [c.wait() for c in children] == [0] * processes


def place_loop(directory):
    """A link to itself in `directory`, under a name the system lists near the middle."""
    for k in range(1000):
        name = f"loop-{k}"
        os.symlink(name, os.path.join(directory, name))
        listing = os.listdir(directory)
        if 0.4 <= listing.index(name) / len(listing) <= 0.6:
            return name
        os.unlink(os.path.join(directory, name))
    raise AssertionError(f"no name lands in the middle of {directory}")


class knownTree:
    """A tree of files of known sizes, {relative name: size}, with what the store must give
    for it."""

    def __init__(self, root, sizes):
        self.root = root
        self.sizes = sizes
        self.count = len(sizes)
        self.total = sum(sizes.values())
        self.largest = max(sizes.values())
        self.by_name = sorted(sizes, key=os.fsencode)
        self.by_size = sorted(sizes, key=sizes.__getitem__)  # one order where sizes all differ
        self.walk = None  # the walk's order, where a test takes it from a scan


def make_known(root, sizes):
    """The files of `sizes` ({relative name: size}) below `root`, as a knownTree."""
    for rel, size in sizes.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
    return knownTree(str(root), sizes)


def remove_tree(path):
    """Remove any tree, however deep (shutil.rmtree recurses on the C stack)."""
    subprocess.run(["rm", "-rf", str(path)], check=True)


_removals = []


def remove_tree_later(path):
    """Starts removing a tree that nothing uses any more, while the tests go on: a file system
    mounted with `discard` takes milliseconds for each block it frees. finish_removals() waits."""
    _removals.append(subprocess.Popen(["rm", "-rf", str(path)]))


def finish_removals():
    """Waits for every removal remove_tree_later started; fails if one failed."""
    codes = [r.wait() for r in _removals]
    _removals.clear()
    assert codes == [0] * len(codes), f"rm -rf exit codes {codes}"
