"""The split of a tree into parts, in walk order.

A part is either a whole subtree, which one populate_data scans, or the regular files directly in
one directory (the root, or a directory that was split further), which are read here from the
directory's listing: populate_data of that directory would walk everything below it too.
"""

from __future__ import annotations

import errno
import os
import stat
from concurrent.futures import ThreadPoolExecutor
from typing import List, NamedTuple, Tuple

TREE, FILES = "tree", "files"
ABSENT = (errno.ENOENT, errno.ENOTDIR)  # what a path that does not exist gives
SPLIT_FACTOR = 4  # a subtree whose listing is this many times the median one's is split
PARTS_PER_WORKER = 2  # fewer subtrees than this per worker: all are split one level deeper
MAX_DEPTH = 4  # subtrees are never taken deeper than this below the root
FLAT_LIMIT = 4096  # a directory with more files of its own than this is never split
LISTERS = 16  # threads that list directories at once while the parts are planned


class Part(NamedTuple):
    kind: str  # TREE or FILES
    rel: bytes  # the directory below the root, b"" for the root itself


class Plan(NamedTuple):
    status: int  # 0, or populate_data's status for the root (-1, -2, -3)
    parts: List[Part]


def root_status(root: bytes) -> int:
    """What populate_data(root) would return before walking: 0 for a directory, -1 for a path
    that does not exist, -2 for one that is not a directory, -3 for any other error."""
    try:
        st = os.stat(root)
    except OSError as error:
        return -1 if error.errno in ABSENT else -3
    return 0 if stat.S_ISDIR(st.st_mode) else -2


def _join(rel: bytes, name: bytes) -> bytes:
    return rel + b"/" + name if rel else name


def _subdirectories(path: bytes) -> Tuple[List[bytes], int]:
    """The names of the real directories in path's listing (links to directories are not
    walked), in listing order, and the listing's length. A directory that cannot be read gives
    none: its scan reports it."""
    names, length = [], 0
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                length += 1
                try:
                    if entry.is_dir(follow_symlinks=False):
                        names.append(entry.name)
                except OSError:
                    pass
    except OSError:
        pass
    return names, length


def plan(root: bytes, workers: int) -> Plan:
    """The parts of the tree at root (an absolute path), in walk order.

    The root's own files come first, then its subdirectories in listing order. A subdirectory
    is split one level deeper (into its own files and its subdirectories) while it is much
    larger than the median subtree, or while there are fewer than PARTS_PER_WORKER subtrees per
    worker. A directory's size is estimated by the length of its listing, which needs no walk;
    one with more than FLAT_LIMIT files of its own stays whole, as populate_data reads those
    faster than a listing here does."""
    status = root_status(root)
    if status != 0:
        return Plan(status, [])
    with ThreadPoolExecutor(LISTERS) as pool:
        # Walk order: a split directory's own files, then its subtrees in listing order.
        order: List[object] = [Part(FILES, b""), *_weighed(pool, root, b"")]
        for _ in range(MAX_DEPTH - 1):
            trees = [item for item in order if isinstance(item, _Tree)]
            split = set(_to_split(trees, workers))
            if not split:
                break
            nxt: List[object] = []
            for item in order:
                if isinstance(item, _Tree) and item.rel in split:
                    nxt.append(Part(FILES, item.rel))
                    nxt.extend(_weighed(pool, root, item.rel))
                else:
                    nxt.append(item)
            order = nxt
    return Plan(0, [item if isinstance(item, Part) else Part(TREE, item.rel) for item in order])


class _Tree(NamedTuple):
    """A subtree not yet known to be whole: its listing's length and how many directories it
    lists."""

    rel: bytes
    weight: int
    subdirectories: int


def _weighed(pool, root: bytes, rel: bytes) -> List[_Tree]:
    """The subdirectories of rel as subtrees, each weighed by its listing, in listing order."""
    names, _ = _subdirectories(os.path.join(root, rel) if rel else root)
    rels = [_join(rel, name) for name in names]
    listings = pool.map(lambda r: _subdirectories(os.path.join(root, r)), rels)
    return [_Tree(r, 1 + length, len(subdirs)) for r, (subdirs, length) in zip(rels, listings)]


def _to_split(trees: List[_Tree], workers: int) -> List[bytes]:
    """The subtrees to split: all when there are too few for the workers, else those much larger
    than the median; only those that hold directories and not too many files of their own."""
    if not trees:
        return []
    if len(trees) < PARTS_PER_WORKER * workers:
        big = trees
    else:
        median = sorted(t.weight for t in trees)[len(trees) // 2]
        big = [t for t in trees if t.weight > SPLIT_FACTOR * median]
    return [t.rel for t in big if t.subdirectories and t.weight - t.subdirectories <= FLAT_LIMIT]
